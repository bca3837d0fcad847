// Simulator of the lyra driver's control devices ("\\.\lyra_specdev",
// index 0, dynamic; "\\.\lyra_rspecdev", index 1, automatic) under the
// current KORVID_OBJECT_ROOT. It answers the driver commands the system sends
// from a small model (view tags, mounts, invalidation counts, XSTAT answers
// by path, configured or asked of the view's request device, the view-tag
// directory and the extended-naming suffix),
// records every exchange it received, and injects faults.
//
// A view tag belongs to the client connection that registered it: when the
// client closes that connection (or dies), the tag and the mounts of that
// view are dropped, as a driver drops what a closed handle owned. Clients
// keep the control device open for as long as their view is registered.
//
// MKVIEWTAG also creates the view's request device ("\\.\lyra_lpc\" and the
// text form of the view uuid at record offset 60); RMVIEWTAG, the loss of the
// registering connection, or remove_request_device removes it. See "Request
// devices" below.
//
// Exchange layout, independent of the client library: the buffer starts with
// the 44-byte command block (little-endian words: command, argument, two
// pathname descriptors {pointer, length, size}, record size, record pointer,
// status); pointer words are offsets into the same buffer; the reply is the
// whole buffer as the driver left it.
#ifndef KORVID_SIM_LYRA_SIM_H
#define KORVID_SIM_LYRA_SIM_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sim/view_wire.h"

namespace korvid_sim {

constexpr uint32_t kLyraControlCode = 0x96EE0;
// Control code of the exchanges on a request device (platform_dev_ioctl_direct).
constexpr uint32_t kLyraRequestCode = 0x222002;

struct LyraSimCommand {
    int device;        // 0 dynamic, 1 automatic
    uint32_t code;     // I/O control code
    std::string bytes; // the exchange buffer as received
    uint32_t word(size_t off) const;
};

struct LyraSimXstat {
    std::string attrs;  // written into the 208-byte attribute buffer
    std::string id1, id2, uuid; // 16 bytes each
    uint32_t value = 0;
    uint32_t status = 0;
};

// Request devices. A client exchange (platform_dev_ioctl_direct) carries the
// reply to its previous request and waits until a request is queued; the
// request then lands in the exchange's buffer. Request header, native order:
// word 0 total size, 1 header length, 2 RPC, 3 body length, 4 reply room, and
// with a header length of 24 or more word 5, a tag that matches the reply to
// its request (bytes past word 5 are a pattern that must come back as sent).
// Untagged requests (header length 20, raw bytes) are sent one at a time.
// A request larger than the exchange's buffer is answered with EOVERFLOW and
// word 0 = the size needed; it stays queued for the next exchange. A reply
// whose words 0, 1, 4 or tag differ from the request's, that matches no
// request, or whose body runs past the bytes sent, is a protocol error.
// An exchange whose header words 0-4 are all zero carries no reply.
struct LyraSimRequest {
    uint32_t rpc = 0;
    std::string body;            // the XDR request body
    uint32_t header_length = 24; // 20: untagged; above 24: pattern bytes follow the tag; below 20: use raw
    uint32_t reply_room = 8192;  // word 4
    bool set_size = false;       // word 0 = size instead of the real total
    uint32_t size = 0;
    // Non-zero: the first exchange offered this request gets EOVERFLOW with
    // word 0 = overflow_size (whatever its buffer), once; then as usual.
    uint32_t overflow_size = 0;
    // Non-empty: the whole buffer sent as it is (header, body and all); untagged.
    std::string raw;
};

struct LyraSimReply {
    uint32_t problem = 0; // reply word 2
    uint32_t length = 0;  // reply word 3
    std::string header;   // the reply's header bytes (its word 1, at least 20, as far as sent)
    std::string body;     // the reply body (length bytes after the header, as far as sent)
    std::string bytes;    // every byte the exchange carried
};

struct LyraSimExchange {
    uint32_t code = 0;  // control code
    uint64_t size = 0;  // the client's buffer size
    std::string bytes;  // the bytes it carried (its previous reply, or zeros)
};

class LyraSim {
public:
    LyraSim();
    ~LyraSim();
    LyraSim(const LyraSim &) = delete;
    LyraSim &operator=(const LyraSim &) = delete;

    // Listens on every device that is not absent; returns 0 or an errno value.
    int start();
    void stop();

    // A device that is absent does not exist for clients (open gives ENOENT);
    // its open connections are dropped.
    int set_absent(int device, bool absent);
    void set_viewtag_dir(int device, const std::string &dir);
    void set_vxsuffix(int device, const std::string &suffix);
    // The next `count` commands numbered cmd (-1: any) get this driver status
    // without being carried out; count -1 for every one.
    void inject_status(int cmd, uint32_t status, int count = 1);
    // The next `count` exchanges fail with this errno (EINTR: the command is
    // not carried out).
    void inject_errno(int err, int count = 1);
    // Unmounting this VOB tag gives 1088 (busy) until cleared.
    void set_busy(const std::string &vob_tag, bool busy);
    void set_xstat(const LyraSimXstat &x);
    // XSTAT by path. The key is the path as the client sends it, or a tail
    // of it that starts with "/" at a component boundary ("/alpha/src/f.c",
    // backslashes read as slashes); the longest matching key answers. A
    // path no key matches gets the set_xstat answer, or, with resolving on,
    // the answer of the view's request device: Root with the replica of the
    // VOB's mount record (the mounted VOB tag that appears in the path),
    // then Lookup per component after it; the attributes, and the VOB of
    // the handle as the uuid, are the agent's (id1, id2 and value zero). A
    // lookup's non-zero status is the command's status; a path with no
    // mounted VOB tag, or a request the agent did not answer, gives 1072.
    void set_xstat_path(const std::string &path, const LyraSimXstat &x);
    void clear_xstat_paths();
    void set_xstat_resolve(bool on);
    // Text answers fill the whole result buffer without a closing NUL.
    void set_unterminated(bool on);

    // The mount record a path falls under, as XSTAT resolving finds it: the
    // longest mounted VOB tag that appears in the path at a component
    // boundary. False when none does.
    struct MountedPath {
        std::string view_tag, vob_tag;  // the mount record's
        std::string view;               // the view's request device ("" when unknown)
        view_wire::Uuid replica;        // the replica uuid the MOUNT carried
        std::vector<std::string> names; // components after the VOB tag
    };
    bool mounted_path(const std::string &path, MountedPath *out) const;

    std::vector<LyraSimCommand> commands() const;
    void clear_commands();
    // Called with each command as it arrives, before it is carried out and
    // answered (the client waits for the answer meanwhile), on the thread
    // serving the client, without the simulator's lock. Null removes it.
    void set_command_hook(std::function<void(const LyraSimCommand &)> hook);
    std::set<std::string> view_tags() const;
    std::set<std::string> mounts() const; // "view tag|VOB tag"
    int invalidations(uint32_t kind) const;

    // --- Request devices ---------------------------------------------------
    // `view` is the uuid text of a request device ("" names the only one).
    // Creates (0, or an errno value; EEXIST when present) or removes (ENOENT
    // when absent) a request device as MKVIEWTAG / RMVIEWTAG do. Removal
    // answers waiting exchanges with ECANCELED, closes the device's
    // connections (later exchanges fail as on a closed handle) and fails
    // the pending waits with ECANCELED; the name is gone when it returns.
    int add_request_device(const std::string &view);
    int remove_request_device(const std::string &view = "");
    std::set<std::string> request_devices() const;
    // Queues a request; returns its ticket (non-zero), or 0 when there is no
    // such device.
    uint64_t send(const LyraSimRequest &req, const std::string &view = "");
    // Waits up to timeout_ms for the reply of a ticket: 0, ETIMEDOUT,
    // ECANCELED (device removed), ENOENT (unknown or already collected).
    int wait(uint64_t ticket, int timeout_ms, LyraSimReply *reply);
    // send, then wait.
    int call(const LyraSimRequest &req, int timeout_ms, LyraSimReply *reply, const std::string &view = "");
    // Exchanges received so far, in arrival order (the latest 4096).
    std::vector<LyraSimExchange> exchanges(const std::string &view = "") const;
    void clear_exchanges(const std::string &view = "");
    // Exchanges now waiting for a request; wait_waiting waits until at
    // least n wait (false on time-out).
    int waiting(const std::string &view = "") const;
    bool wait_waiting(int n, int timeout_ms, const std::string &view = "") const;
    // Open client connections of the device.
    int connections(const std::string &view = "") const;
    // Protocol errors seen, one line each.
    std::vector<std::string> protocol_errors(const std::string &view = "") const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// One command line of the program, carried out on sim; returns what the
// program prints for it ("" for a blank line). The one command is the file
// walker:
//   walk list|stat|read [-view_root DIR] [-cleartext_dir DIR] PATH
// (the options override the defaults given; PATH is the rest of the line).
// Its result, then "ok":
//   list: "names N", then the N names one a line;
//   stat: "stat type=T mode=M nlink=L size=S ino=I mtype=Y" (mode in octal);
//   read: "bytes N FROM" (FROM: view, cache or container), the N bytes and
//         a newline.
// A failure is the one line "error ERR STATUS WHAT" (ERR an errno value,
// STATUS the agent's reply status, as ViewWalkStatus has them; a bad
// command gives EINVAL).
std::string lyra_sim_command(LyraSim &sim, const std::string &line, const std::string &view_root,
                             const std::string &cleartext_dir);

// Runs the simulator as a program: options -viewtag_dir DIR,
// -dynamic_viewtag_dir DIR, -vxsuffix S, -dynamic_vxsuffix S, -absent N,
// and the walk command's defaults -view_root DIR, -cleartext_dir DIR;
// prints "ready" once it listens and runs until SIGTERM or SIGINT, reading
// command lines (lyra_sim_command) on its standard input meanwhile; the end
// of the input ends only the reading. Returns the exit status.
int lyra_sim_main(int argc, char **argv);

} // namespace korvid_sim

#endif
