// tarn_agent as a process while a client tool changes elements: the tool's
// server work is done at the simulated server, the agent is told over its
// pipes, and the driver simulator then reads the view through the agent's
// request device. Checkout, an edit and Checkin leave the edited bytes as
// the new version's contents; a hijack and its undo; a new element made
// from a private file; a move across directories.
#include "agent_model_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent_test_util.h"
#include "clientops_fixture.h"
#include "ns/ns_wire_native.h"
#include "odfs/xdr/view_xdr.h"
#include "sim/view_wire.h"
#include "tbs/tbs_uuid.h"

namespace {

using agent_proc::Agent;
using korvid_sim::ClientReply;
using korvid_sim::ClientSim;
using korvid_sim::LyraSimReply;
using clientops_test::fixture_mounts;
namespace vw = korvid_sim::view_wire;

const char kTxId[] = "51";

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The oid text of a driver reply's uuid field, for comparing with the
// model's texts.
std::string text_of(const vw::Uuid &u)
{
    const tbs_uuid_t native = nswire::native_uuid(u);
    tbs_oid_t o;
    std::memcpy(&o, &native, sizeof o);
    char text[TBS_UUID_STR_SIZE];
    tbs_oid_to_str(&o, text);
    return lower(text);
}

// getcleartext's reply: a path and the in-cache flag.
struct CleartextReply {
    uint32_t xid = 0;
    int32_t status = 0;
    uint32_t len = 0;
    vw::Path path;
    bool in_cache = false;
};

bool decode_cleartext(const std::string &b, CleartextReply *r)
{
    vw::Reader rd(b);
    if (!rd.reply_header(&r->xid, &r->status))
        return false;
    if (r->status != 0)
        return rd.at_end();
    return rd.u32(&r->len) && rd.path(&r->path) && rd.boolean(&r->in_cache) && rd.at_end();
}

class E2eFiles : public clientops_test::AgentWithClient {
protected:
    E2eFiles() { xid_ = 200; }

    ClientReply metadata(const std::string &vob_path)
    {
        return ask(*client_, korvid_sim::client_getmetadata_xml(kTxId, in_view(vob_path)));
    }
    std::vector<std::string> children(const std::string &vob_path)
    {
        ClientReply r = ask(*client_, korvid_sim::client_getchildren_xml(kTxId, in_view(vob_path)));
        EXPECT_EQ(r.status(), 0) << r.message;
        std::vector<std::string> out;
        for (const auto &c : r.tree.children)
            if (c.name == "child")
                out.push_back(c.text);
        std::sort(out.begin(), out.end());
        return out;
    }

    // ---- the driver's side ------------------------------------------------
    // The handle of a directory reached from fixture VOB 0's root through
    // the names given.
    vw::Fhandle driver_dir(const std::vector<std::string> &names)
    {
        tbs_uuid_t replica;
        EXPECT_EQ(tbs_str_to_uuid(alpha().replica.c_str(), &replica), 0);
        LyraSimReply r = driver(105, vw::replica_root_req(header(), vw::Uuid{}, nswire::wire_uuid(replica), "", "", 0,
                                                          std::string("")));
        vw::GetattrReply root;
        EXPECT_TRUE(vw::decode_getattr_reply(r.body, &root)) << vw::hex(r.body);
        EXPECT_EQ(root.status, 0);
        vw::Fhandle fh = root.fh;
        for (const std::string &n : names) {
            vw::LookupReply l = driver_lookup(fh, n);
            EXPECT_EQ(l.status, 0) << n;
            fh = l.fh;
        }
        return fh;
    }
    vw::LookupReply driver_lookup(const vw::Fhandle &dir, const std::string &name)
    {
        LyraSimReply r = driver(107, vw::lookup_req(header(), dir, name, 0, std::string("")));
        vw::LookupReply l;
        EXPECT_TRUE(vw::decode_lookup_reply(r.body, &l)) << vw::hex(r.body);
        return l;
    }
    // The bytes the driver gets for a file: getcleartext, then the file it
    // names in the view's cleartext cache. "<status N>" when refused.
    std::string driver_bytes(const vw::Fhandle &file)
    {
        LyraSimReply r = driver(12, vw::readlink_req(header(), file, 1024));
        CleartextReply c;
        EXPECT_TRUE(decode_cleartext(r.body, &c)) << vw::hex(r.body);
        if (c.status != 0 || !c.path)
            return "<status " + std::to_string(c.status) + ">";
        const std::string &p = *c.path;
        return korvid_test::read_file(p.empty() || p[0] == '/' ? p : path("cache") + "/" + p);
    }

    // ---- the user's files -------------------------------------------------
    static bool exists(const std::string &full)
    {
        struct stat st;
        return ::lstat(full.c_str(), &st) == 0;
    }
    void write_view_file(const std::string &vob_path, const std::string &bytes)
    {
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(in_view(vob_path)).parent_path(), ec);
        ASSERT_FALSE(ec) << vob_path;
        korvid_test::write_file(in_view(vob_path), bytes);
    }

    int cltxt_gets(const std::string &oid) { return remote_.get_count("/cltxt/" + oid); }

    // A driver's cleartext fetch that the server stalls (no byte for two
    // minutes, far below the agent's stall limit), then how ("EndView",
    // "Disconnect" or "SIGTERM"): that ends, and so does the driver's
    // request, answered with a failure, or cancelled by the driver when the
    // view goes.
    void stalled_fetch_case(const std::string &how)
    {
        start();
        ASSERT_FALSE(HasFatalFailure());
        vw::LookupReply l = driver_lookup(driver_dir({}), "README");
        ASSERT_EQ(l.status, 0);
        korvid_sim::RemoteFaults stalled;
        stalled.only_rpc = "/cltxt/";
        stalled.stall_ms = 120000;
        remote_.set_faults(stalled);
        korvid_sim::LyraSimRequest req;
        req.rpc = 12;
        req.body = vw::readlink_req(header(), l.fh, 1024);
        korvid_sim::LyraSimReply reply;
        int called = -1;
        std::thread reader([&] { called = sim_.call(req, kWaitMs, &reply, agent_proc::kUuid); });
        const bool asked = agent_test::eventually([&] { return remote_.get_count("/cltxt/") > 0; }, kWaitMs);
        const auto t0 = std::chrono::steady_clock::now();
        const bool ends_agent = how != "Disconnect";
        ClientReply r;
        if (how == "SIGTERM") {
            EXPECT_EQ(agent_->signal(SIGTERM), 0);
        } else {
            r = request(how == "EndView" ? korvid_sim::client_endview_xml(kTxId)
                                         : korvid_sim::client_disconnect_xml(kTxId));
        }
        if (ends_agent) {
            EXPECT_EQ(agent_->wait(), 0) << agent_->err();
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        reader.join();
        ASSERT_TRUE(asked);
        std::cout << how << " with a stalled cleartext fetch done after " << ms.count() << " ms\n";
        if (how != "SIGTERM") {
            EXPECT_EQ(r.root, how);
            EXPECT_EQ(r.status(), 0) << r.message;
        }
        CleartextReply c;
        EXPECT_TRUE((ends_agent && called == ECANCELED) ||
                    (called == 0 && decode_cleartext(reply.body, &c) && c.status != 0))
            << called;
    }
};

// Checked out, edited and checked in through the client: the driver then
// finds the new version under the name and reads the edited bytes from the
// cleartext cache, which the agent filled from the user's copy.
TEST_F(E2eFiles, CheckoutEditCheckinReachesTheDriver)
{
    start();
    ASSERT_FALSE(HasFatalFailure());
    const std::string p = alpha().tag + "/README";
    const korvid_sim::SimEntry readme = *model_.find(alpha().root, "README");
    {
        SCOPED_TRACE("before: the driver reads the loaded version");
        vw::LookupReply l = driver_lookup(driver_dir({}), "README");
        ASSERT_EQ(l.status, 0);
        EXPECT_EQ(driver_bytes(l.fh), korvid_sim::sim_cltxt_bytes(readme.obj.oid, readme.obj.size));
    }
    const std::string co = remote_.checkout(p);
    ASSERT_FALSE(co.empty());
    {
        SCOPED_TRACE("Checkout: a writable copy of the checked-out version");
        ClientReply r = request(korvid_sim::client_checkout_xml(kTxId, p, alpha().replica, co));
        EXPECT_EQ(r.root, "Checkout");
        EXPECT_EQ(r.attr("tx-id"), kTxId);
        ASSERT_EQ(r.status(), 0) << r.message << agent_->err();
        struct stat st;
        ASSERT_EQ(::stat(in_view(p).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_NE(st.st_mode & S_IWUSR, 0u);
        // The checked-out version holds its predecessor's bytes.
        EXPECT_EQ(korvid_test::read_file(in_view(p)), korvid_sim::sim_cltxt_bytes(readme.obj.oid, readme.obj.size));
        ClientReply md = metadata(p);
        EXPECT_EQ(md.status(), 0) << md.message;
        EXPECT_EQ(md.child("is-checked-out"), "true");
    }
    const std::string edited = "edited through the view\nsecond line\n";
    write_view_file(p, edited);
    ASSERT_FALSE(HasFatalFailure());
    const std::string v2 = remote_.checkin(p, edited);
    ASSERT_FALSE(v2.empty());
    {
        SCOPED_TRACE("Checkin: the copy becomes the new version's contents and leaves the view");
        ClientReply r = request(korvid_sim::client_checkin_xml(kTxId, p, alpha().replica, v2));
        EXPECT_EQ(r.root, "Checkin");
        ASSERT_EQ(r.status(), 0) << r.message << agent_->err();
        EXPECT_FALSE(exists(in_view(p)));
        ClientReply md = metadata(p);
        EXPECT_EQ(md.status(), 0) << md.message;
        EXPECT_EQ(md.child("is-checked-out"), "false");
        EXPECT_EQ(lower(md.child("object-oid")), lower(v2));
    }
    {
        SCOPED_TRACE("after: the driver finds the new version and reads the edit");
        vw::LookupReply l = driver_lookup(driver_dir({}), "README");
        ASSERT_EQ(l.status, 0);
        EXPECT_EQ(text_of(l.vstat.obj), lower(v2));
        EXPECT_EQ(l.vstat.fstat.type, 1u);
        EXPECT_EQ(driver_bytes(l.fh), edited);
        // The contents came from the user's copy, not from the server.
        EXPECT_EQ(cltxt_gets(v2), 0);
    }
}

// A server that sends a version's contents with another length than the
// version's size: the driver is refused, the cache keeps neither a file nor
// a temporary one, the agent's log names the refusal; once the server sends
// the right bytes, the driver reads them.
TEST_F(E2eFiles, CleartextOfAnotherLengthThanTheVersionIsNotServed)
{
    start();
    ASSERT_FALSE(HasFatalFailure());
    const korvid_sim::SimEntry readme = *model_.find(alpha().root, "README");
    vw::LookupReply l = driver_lookup(driver_dir({}), "README");
    ASSERT_EQ(l.status, 0);
    for (uint64_t lie : {readme.obj.size + 1000, readme.obj.size - 1}) {
        SCOPED_TRACE(lie);
        remote_.edit_model([&](korvid_sim::SimViewModel &m) { m.cltxt_size[readme.obj.oid] = lie; });
        EXPECT_EQ(driver_bytes(l.fh).rfind("<status ", 0), 0u);
        std::vector<std::string> files;
        for (const auto &e : std::filesystem::recursive_directory_iterator(path("cache")))
            if (e.is_regular_file() && e.path().filename() != ".cltxt_cache")
                files.push_back(e.path().string());
        EXPECT_TRUE(files.empty()) << files.front();
    }
    EXPECT_NE(korvid_test::read_file(path("stg") + "/log/tna.log").find("The cleartext announces"), std::string::npos);
    remote_.edit_model([&](korvid_sim::SimViewModel &m) { m.cltxt_size.clear(); });
    EXPECT_EQ(driver_bytes(l.fh), korvid_sim::sim_cltxt_bytes(readme.obj.oid, readme.obj.size));
}

// A server that stalls a transfer (no byte for two minutes, far below the
// agent's stall limit) does not hold EndView: the stalled transfer is
// cancelled, its caller answered with a failure, and the agent ends. First
// a driver's cleartext fetch, then the update stream of a running Update,
// whose log then reports the cancellation.
TEST_F(E2eFiles, EndViewEndsAStalledFetch)
{
    stalled_fetch_case("EndView");
}

TEST_F(E2eFiles, DisconnectEndsAStalledFetch)
{
    stalled_fetch_case("Disconnect");
}

TEST_F(E2eFiles, SigtermEndsAStalledFetch)
{
    stalled_fetch_case("SIGTERM");
}

TEST_F(E2eFiles, EndViewEndsAStalledUpdateWhichReportsIt)
{
    start();
    ASSERT_FALSE(HasFatalFailure());
    korvid_sim::RemoteFaults stalled;
    stalled.only_rpc = "Tarn_QVel::syncfetch_rpc";
    stalled.stall_ms = 120000;
    remote_.set_faults(stalled);
    const int fetches = remote_.rpc_count("Tarn_QVel::syncfetch_rpc");
    // A second client, under another (living) process's id.
    ClientSim updater_client(agent_proc::kUuid, std::to_string(getppid()));
    ASSERT_EQ(updater_client.connect(kWaitMs), 0);
    ClientReply update;
    std::thread updater([&] { update = ask(updater_client, korvid_sim::client_update_xml(kTxId)); });
    const bool asked = agent_test::eventually([&] { return remote_.rpc_count("Tarn_QVel::syncfetch_rpc") > fetches; }, kWaitMs);
    const auto start = std::chrono::steady_clock::now();
    ClientReply r = request(korvid_sim::client_endview_xml(kTxId));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    updater.join();
    ASSERT_TRUE(asked);
    std::cout << "EndView with a stalled update stream answered after " << ms.count() << " ms\n";
    EXPECT_EQ(r.root, "EndView");
    EXPECT_EQ(r.status(), 0) << r.message;
    EXPECT_EQ(update.root, "Update");
    const std::string log = korvid_test::read_file(update.child("log-file"));
    EXPECT_NE(log.find("Failed"), std::string::npos) << log;
    EXPECT_NE(log.find("Transfer cancelled"), std::string::npos) << log;
    EXPECT_EQ(agent_->wait(), 0) << agent_->err();
}

// A hijacked file is the user's writable copy and the name space says so;
// Unhijack hands the name back to the loaded version, which the driver
// reads again.
TEST_F(E2eFiles, HijackThenUnhijack)
{
    start();
    ASSERT_FALSE(HasFatalFailure());
    const std::string p = alpha().tag + "/src/main.c";
    const korvid_sim::SimEntry main_c = *model_.find(model_.dir_of_path(alpha().tag + "/src"), "main.c");
    const std::string loaded = korvid_sim::sim_cltxt_bytes(main_c.obj.oid, main_c.obj.size);
    {
        SCOPED_TRACE("Hijack");
        ClientReply r = request(korvid_sim::client_hijack_xml(kTxId, p));
        EXPECT_EQ(r.root, "Hijack");
        ASSERT_EQ(r.status(), 0) << r.message << agent_->err();
        struct stat st;
        ASSERT_EQ(::stat(in_view(p).c_str(), &st), 0);
        EXPECT_NE(st.st_mode & S_IWUSR, 0u);
        EXPECT_EQ(korvid_test::read_file(in_view(p)), loaded);
        ClientReply md = metadata(p);
        EXPECT_EQ(md.status(), 0) << md.message;
        EXPECT_EQ(md.child("is-hijacked"), "true");
    }
    write_view_file(p, "the user's own main.c\n");
    ASSERT_FALSE(HasFatalFailure());
    {
        SCOPED_TRACE("a second Hijack only touches the times");
        const struct timeval old_times[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(::utimes(in_view(p).c_str(), old_times), 0);
        ClientReply r = request(korvid_sim::client_hijack_xml(kTxId, p));
        ASSERT_EQ(r.status(), 0) << r.message;
        EXPECT_EQ(korvid_test::read_file(in_view(p)), "the user's own main.c\n");
        struct stat st;
        ASSERT_EQ(::stat(in_view(p).c_str(), &st), 0);
        EXPECT_GT(st.st_mtime, old_times[1].tv_sec);
    }
    {
        SCOPED_TRACE("Unhijack");
        ClientReply r = request(korvid_sim::client_unhijack_xml(kTxId, p));
        EXPECT_EQ(r.root, "Unhijack");
        ASSERT_EQ(r.status(), 0) << r.message << agent_->err();
        ClientReply md = metadata(p);
        EXPECT_EQ(md.status(), 0) << md.message;
        EXPECT_EQ(md.child("is-hijacked"), "false");
        EXPECT_EQ(lower(md.child("object-oid")), lower(main_c.obj.oid));
        vw::LookupReply l = driver_lookup(driver_dir({"src"}), "main.c");
        ASSERT_EQ(l.status, 0);
        EXPECT_EQ(text_of(l.vstat.obj), lower(main_c.obj.oid));
        EXPECT_EQ(driver_bytes(l.fh), loaded);
    }
    {
        SCOPED_TRACE("a VOB root is refused and nothing changes");
        ClientReply r = request(korvid_sim::client_unhijack_xml(kTxId, alpha().tag));
        EXPECT_EQ(r.status(), 20001) << r.message;
        EXPECT_EQ(children(alpha().tag), (std::vector<std::string>{"README", "link", "src"}));
    }
}

// A private file made an element: the agent moves its bytes into the
// cleartext cache as the new version's, and the driver finds the element.
TEST_F(E2eFiles, MkelemAdoptsThePrivateFile)
{
    start();
    ASSERT_FALSE(HasFatalFailure());
    const std::string dir = alpha().tag + "/src";
    const std::string p = dir + "/new.c";
    // The directory is read before, as the user's tool would have.
    EXPECT_EQ(children(dir), (std::vector<std::string>{"main.c", "util.h"}));
    const std::string bytes = "int made_here;\n";
    write_view_file(p, bytes);
    ASSERT_FALSE(HasFatalFailure());
    // What the driver knows of the user's new file: a private regular file.
    sim_.set_xstat_path(p, private_file_xstat(bytes.size()));
    korvid_sim::SimMkelem how;
    how.bytes = bytes;
    const std::string v = remote_.make_element(p, how);
    ASSERT_FALSE(v.empty());

    ClientReply r = request(korvid_sim::client_mkelem_xml(kTxId, p, alpha().replica, v));
    EXPECT_EQ(r.root, "Mkelem");
    ASSERT_EQ(r.status(), 0) << r.message << agent_->err();
    EXPECT_FALSE(exists(in_view(p)));

    ClientReply md = metadata(p);
    EXPECT_EQ(md.status(), 0) << md.message;
    EXPECT_EQ(md.child("is-version-controlled"), "true");
    EXPECT_EQ(lower(md.child("object-oid")), lower(v));
    vw::LookupReply l = driver_lookup(driver_dir({"src"}), "new.c");
    ASSERT_EQ(l.status, 0);
    EXPECT_EQ(text_of(l.vstat.obj), lower(v));
    EXPECT_EQ(driver_bytes(l.fh), bytes);
    EXPECT_EQ(cltxt_gets(v), 0);
}

// A name moved to another directory: both listings and the driver follow,
// and the user's working copy moves with the name.
TEST_F(E2eFiles, MoveAcrossDirectories)
{
    start();
    ASSERT_FALSE(HasFatalFailure());
    const std::string from = alpha().tag;
    const std::string to = alpha().tag + "/src";
    const korvid_sim::SimEntry readme = *model_.find(alpha().root, "README");
    // Both directories known to the view (and the driver) before.
    EXPECT_EQ(children(from), (std::vector<std::string>{"README", "link", "src"}));
    EXPECT_EQ(children(to), (std::vector<std::string>{"main.c", "util.h"}));
    ASSERT_EQ(driver_lookup(driver_dir({}), "README").status, 0);
    write_view_file(from + "/README", "working copy\n");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NE(remote_.move_name(from + "/README", to + "/README.txt"), 0u);

    korvid_sim::ClientMoveFields move;
    move.src_path = from;
    move.dst_path = to;
    move.old_name = "README";
    move.new_name = "README.txt";
    ClientReply r = request(korvid_sim::client_move_xml(kTxId, move));
    EXPECT_EQ(r.root, "Move");
    ASSERT_EQ(r.status(), 0) << r.message << agent_->err();

    EXPECT_EQ(children(from), (std::vector<std::string>{"link", "src"}));
    EXPECT_EQ(children(to), (std::vector<std::string>{"README.txt", "main.c", "util.h"}));
    EXPECT_NE(driver_lookup(driver_dir({}), "README").status, 0);
    vw::LookupReply l = driver_lookup(driver_dir({"src"}), "README.txt");
    ASSERT_EQ(l.status, 0);
    EXPECT_EQ(text_of(l.vstat.elem), lower(readme.elem.oid));
    EXPECT_EQ(driver_bytes(l.fh), korvid_sim::sim_cltxt_bytes(readme.obj.oid, readme.obj.size));
    EXPECT_FALSE(exists(in_view(from + "/README")));
    EXPECT_EQ(korvid_test::read_file(in_view(to + "/README.txt")), "working copy\n");
}

} // namespace
