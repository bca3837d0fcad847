// Simulator of the lyra driver's control devices ("\\.\lyra_specdev",
// index 0, dynamic; "\\.\lyra_rspecdev", index 1, automatic) under the
// current KORVID_OBJECT_ROOT. It answers the driver commands the system sends
// from a small model (view tags, mounts, invalidation counts, a configured
// XSTAT answer, the view-tag directory and the extended-naming suffix),
// records every exchange it received, and injects faults.
//
// A view tag belongs to the client connection that registered it: when the
// client closes that connection (or dies), the tag and the mounts of that
// view are dropped, as a driver drops what a closed handle owned. Clients
// keep the control device open for as long as their view is registered.
//
// Exchange layout, independent of the client library: the buffer starts with
// the 44-byte command block (little-endian words: command, argument, two
// pathname descriptors {pointer, length, size}, record size, record pointer,
// status); pointer words are offsets into the same buffer; the reply is the
// whole buffer as the driver left it.
#ifndef KORVID_SIM_LYRA_SIM_H
#define KORVID_SIM_LYRA_SIM_H

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace korvid_sim {

constexpr uint32_t kLyraControlCode = 0x96EE0;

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
    // Text answers fill the whole result buffer without a closing NUL.
    void set_unterminated(bool on);

    std::vector<LyraSimCommand> commands() const;
    void clear_commands();
    std::set<std::string> view_tags() const;
    std::set<std::string> mounts() const; // "view tag|VOB tag"
    int invalidations(uint32_t kind) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Runs the simulator as a program: options -viewtag_dir DIR,
// -dynamic_viewtag_dir DIR, -vxsuffix S, -dynamic_vxsuffix S, -absent N;
// prints "ready" once it listens and runs until SIGTERM or SIGINT.
// Returns the exit status.
int lyra_sim_main(int argc, char **argv);

} // namespace korvid_sim

#endif
