// What the client-operation tests share: a sandbox, the driver simulator
// (control and request devices, its view-tag directory inside the sandbox),
// the simulated remote server in-process with a small fixture model, the
// operation table installed as the agent's factory with the mount hook, and
// a view made by an in-process MkView and served by its driver threads.
//
// One test per process: the view handler, the thread manager and the
// name-space service are singletons. CTest runs every test case of an
// executable in a process of its own (gtest_discover_tests); run by hand
// with --gtest_filter=Suite.Case, one case at a time.
//
// Fatal failures in the fixture's helpers are reported through the calling
// test (check HasFatalFailure after the call where it matters).
#ifndef CLIENTOPS_FIXTURE_H
#define CLIENTOPS_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sim/client_sim.h"
#include "sim/lyra_sim.h"
#include "sim/remote_sim.h"
#include "sim/view_wire.h"
#include "support/test_support.h"
#include "tbs/tbs_uuid.h"

class TNAgent_LYRA_Request_Handler;

namespace clientops_test {

// A parsed reply: root name, root attributes, the "status-message" text and
// the other child elements (name, text) in order. parsed is false when the
// text is not one well-formed document.
using Reply = korvid_sim::ClientReply;
Reply parse_reply(const std::string &xml);

// ---- the fixture model ----------------------------------------------------
// Names and texts of the model every test starts from. Oids and uuids are in
// their text form.
struct FixtureVob {
    std::string tag;       // VOB tag, as mounted in the view ("/alpha", "/beta")
    std::string family;    // family oid
    std::string replica;   // replica oid (= the model's VOB uuid)
    std::string storage;   // the VOB's storage path at the server
    std::string root;      // root directory version oid
    std::string root_elem; // its element oid
};

extern const char *const kViewUuid;   // the view made by make_view()
extern const char *const kServerTag;  // its server tag
extern const char *const kUser;       // the account at the simulated server
extern const char *const kPassword;
extern const char *const kElemRules;  // element rules the server answers (LF-separated lines)
extern const char *const kZpmRules;   // zpm element rules the server answers
// The two VOBs: [0] holds "src" (a directory with "main.c" and "util.h"),
// "README" (a file) and "link" (a symbolic link to "README"); [1] holds
// "docs" (a directory with "guide.txt") and "notes.txt".
const std::vector<FixtureVob> &fixture_vobs();
// Load rules the server answers ("load /alpha/src", "load /beta").
const std::vector<std::string> &fixture_load_rules();
// The model above, with the rules and the per-VOB information.
korvid_sim::SimViewModel fixture_model();

// The driver's form of fixture VOB i's replica uuid, and a request header
// with that xid.
korvid_sim::view_wire::Uuid vob_replica_wire(size_t i);
korvid_sim::view_wire::ReqHeader driver_header(uint32_t xid);

// ---- request builders -----------------------------------------------------
// The "server" element: attribute online, server-url, username, password,
// qv-primary-group and qv-groups ("grp", "g1,g2").
std::string server_xml(const std::string &url, bool online, const std::string &user,
                       const std::string &password);

class ClientOpsTest : public korvid_test::SandboxTest {
protected:
    // Product home (the build dir, for the catalogues and the dictionary),
    // LyraSim started with its view-tag directory path("view"), RemoteSim
    // started with fixture_model() and the account kUser:kPassword, the
    // what the program installs before its first request (the operation
    // table as the agent's factory, the mount hook, the driver request
    // handler's maker, the view-database, name-space cache and view
    // synchronisation hooks, the storage location). No view yet: make_view()
    // makes one.
    void SetUp() override;
    // Stops the driver threads and the pool, ends the served view (deleting
    // the view handler), stops the simulators.
    void TearDown() override;

    // Builders with the fixture's values (url of the simulated server).
    std::string server_xml(bool online = true, const std::string &user = kUser,
                           const std::string &password = kPassword) const;
    // MkView for kViewUuid (type "tarn", text mode "unix", cache path("cache"),
    // server tag kServerTag) with server_xml(online).
    std::string mkview_xml(bool online = true) const;
    std::string startview_xml(bool online = true) const;

    // Runs the MkView of mkview_xml() through create_xml_request_handler on
    // storage() (as the agent's first request), then, when it answered 0,
    // starts the pool (initialize(3)) and the view's driver request threads,
    // and waits until they are all waiting at the request device.
    Reply make_view(bool online = true);
    // Runs one request as a pool worker does: create_xml_request_handler on
    // storage(), process_request, get_response; the reply parsed. When no
    // operation is made, the factory's error reply for the status.
    Reply run_op(const std::string &xml);
    // The raw reply text of the last run_op or make_view.
    const std::string &last_response() const { return last_response_; }
    // The operation's status of the last run_op or make_view (the factory's
    // status when no operation was made).
    int last_status() const { return last_status_; }

    // Writes the view storage's ".mounted_vobs" with a line for each fixture
    // VOB named (indices into fixture_vobs(); empty: all), as a restarted
    // agent finds it.
    void write_mounted_vobs(const std::vector<size_t> &which = {});
    // Mounts the fixture VOBs through the mount hook (TNAgent_Mountvob::do_mount).
    int mount_vobs(const std::vector<size_t> &which = {});

    // Enters the fixture VOBs in the view database, as a VOB's first root
    // lookup does, for tests that work on the database before any lookup.
    // 0 or the database's status.
    int add_db_vobs(const std::vector<size_t> &which = {});

    // A driver request on the view's request device (after make_view):
    // 0 or an errno value; the reply in *reply.
    int driver_call(uint32_t rpc, const std::string &body, korvid_sim::LyraSimReply *reply,
                    int timeout_ms = 20000);

    // The driver's Root of fixture VOB i (mounted first): 0 with the decoded
    // reply, an errno value of the exchange, or EPROTO when the reply does
    // not decode (or its problem word is not 0).
    int driver_root(size_t vob, korvid_sim::view_wire::GetattrReply *reply);

    korvid_sim::LyraSim &lyra() { return lyra_; }
    korvid_sim::RemoteSim &server() { return server_; }
    std::string storage() const { return path("stg"); }
    std::string cache_dir() const { return path("cache"); }
    std::string viewtag_dir() const { return path("view"); }
    // The view root the operations use: viewtag_dir() + "/" + kServerTag.
    std::string view_root() const;
    // True once make_view() made and served the view.
    bool view_made() const { return view_made_; }

private:
    void stop_driver();

    korvid_sim::LyraSim lyra_;
    korvid_sim::RemoteSim server_;
    TNAgent_LYRA_Request_Handler *handler_ = nullptr; // the process's, not owned
    std::string last_response_;
    int last_status_ = 0;
    bool view_made_ = false;
    uint32_t xid_ = 0;
    bool pool_started_ = false;
};

// ---- helpers of the file and name operations' tests -------------------------
// "<name>text</name>", the text escaped.
std::string text_element(const std::string &name, const std::string &text);
// The null oid's text; an oid from its text (a failure reported).
std::string null_oid_text();
tbs_oid_t oid_from_text(const std::string &text);
std::string lowercase(std::string s);
// Invalidations of a kind (1 a name of a directory, 2 an element, 5 an
// element whose names or checkout changed) naming that oid, as the driver
// received them.
int driver_invalidations(korvid_sim::LyraSim &lyra, uint32_t kind, const tbs_oid_t &oid);
// Each entry of dir (not below it), read without following a link: its
// name, and its mode, modification time and bytes as one text, so that a
// test sees any file made, changed or removed there.
std::map<std::string, std::string> dir_state(const std::string &dir);
// dir_state of every entry below dir, at any depth, by its full path.
std::map<std::string, std::string> tree_state(const std::string &dir);
// Copies the tree at from to to as "cp -al" does: directories made anew,
// every other file a second name of the original's, links copied as links
// (failures reported through the test).
void copy_with_hard_links(const std::string &from, const std::string &to);
// How long a copy made while the view is served may take the database's
// writes before the agent sees it (it looks at most every tenth of a
// second); a test waits this long after such a copy.
constexpr int kCopySeenMs = 150;
// The regular files below dir (at any depth) that hold exactly bytes, each
// path followed by a space.
std::string files_holding(const std::string &dir, const std::string &bytes);

// A served view with the fixture VOBs mounted and in the view database, and
// the view root the driver would present made; the user's files are plain
// files under it.
class ClientOpsViewTest : public ClientOpsTest {
protected:
    void SetUp() override;

    const FixtureVob &alpha() const { return fixture_vobs()[0]; }
    std::string in_view(const std::string &p) const { return view_root() + p; }

    // Lists a directory in full, so that the view database holds it and no
    // background read started by a lookup is still running when the test
    // changes the server's model.
    void settle(const std::string &dir);
    // A file of the user's under the view root, as the editor leaves it.
    void write_view_file(const std::string &p, const std::string &bytes);
    static bool exists(const std::string &full);
    static std::string read(const std::string &full);
    // The cache file of a version of fixture VOB 0 (whether it is there).
    std::string cache_file(const std::string &oid, bool *there);
    // Requests of an RPC naming that oid in their arguments.
    int rpc_naming(const std::string &rpc, const std::string &oid);
    // The driver's XSTAT answers an element of fixture VOB 0 of that type
    // (1 file, 2 directory), version and element oid at any path.
    void driver_knows(uint32_t type, const std::string &ver, const std::string &elem);

    // Bounded wait for background work the server sees.
    template <class Pred>
    bool eventually(Pred pred)
    {
        for (int i = 0; i < 1000; ++i) {
            if (pred())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return pred();
    }
};

} // namespace clientops_test

#endif
