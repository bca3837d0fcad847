// The simulated server's view history read by the real commands: a first
// load, net changes above a GN (a change, an addition, an unload), a forced
// stream, a load rule added later, the path form; cleartext GETs counted per
// URL, sized per version, faults aimed at GETs alone; a part cut in its middle.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "odfs/remote_client/get_cleartext.h"
#include "odfs/remote_client/rclient_parse_exception.h"
#include "odfs/remote_client/view_update.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "remote_client/rclient2_test_util.h"

using korvid_sim::RemoteFaults;
using korvid_sim::SimViewModel;

namespace {

const char kVob[] = "0a0a0a0a.0b0b0b0b.0c0c.0d:0d:0d:0d:0d:0d";
const char kFamily[] = "1f1f1f1f.2f2f2f2f.3f3f.4f:4f:4f:4f:4f:4f";
const char kRoot[] = "30000000.00000000.0000.00:00:00:00:00:01";
const char kRootElem[] = "40000000.00000000.0000.00:00:00:00:00:01";
const char kSrc[] = "30000000.00000000.0000.00:00:00:00:00:02";
const char kSrcElem[] = "40000000.00000000.0000.00:00:00:00:00:02";
const char kRuleOid[] = "50000000.00000000.0000.00:00:00:00:00:01";

std::string text(const tbs_oid_t &oid)
{
    char buf[TBS_UUID_STR_SIZE];
    return tbs_oid_to_str(&oid, buf);
}

// Records the calls with what the tests check: paths, versions, parents.
struct Recorder : RClient_Update_Listener {
    std::vector<std::string> calls;
    std::string throw_at; // a call that stops the stream
    bool note(const std::string &c)
    {
        calls.push_back(c);
        if (!throw_at.empty() && c.rfind(throw_at, 0) == 0)
            throw RClient_Listener_Exception(RCLIENT_LISTENER_STOP);
        return true;
    }
    bool begin_operation(uint32_t gn) override { return note("op " + std::to_string(gn)); }
    bool begin_scope(const tarn_scope_t &s) override
    {
        return note("scope " + std::string(s.name) + " root " + text(s.root_oid) + " gn " + std::to_string(s.gn));
    }
    bool begin_vob(const tbs_uuid_t &, const tbs_oid_t &family) override { return note("vob " + text(family)); }
    bool update_object(const tbs_uuid_t &, const tbs_oid_t &parent, const std::string &path, const std::string &prev,
                       const std::string &curr, const tarn_vstat_t &obj, const tarn_vstat_t &) override
    {
        return note("update " + path + " [" + prev + "->" + curr + "] parent " + text(parent) + " mtype " +
                    std::to_string(obj.vstat.mtype));
    }
    bool unload_object(const tbs_uuid_t &, const tbs_oid_t &, const std::string &path, const tbs_oid_t &) override
    {
        return note("unload " + path);
    }
    bool end_scope() override { return note("end_scope"); }
    bool end_vob() override { return note("end_vob"); }
    bool end_operation() override { return note("end_op"); }
};

SimViewModel model()
{
    SimViewModel m;
    m.view_uuid = rclient_test::view_text;
    korvid_sim::SimVob v;
    v.uuid = kVob;
    v.tag = "/alpha";
    v.family = kFamily;
    v.root.oid = kRoot;
    v.root_elem.oid = kRootElem;
    m.vobs.push_back(v);
    m.dirs[kRoot] = {SimViewModel::dir("src", kSrc, kSrcElem), SimViewModel::file("README", "", "", 5)};
    m.dirs[kSrc] = {SimViewModel::file("a.c", "", "", 100), SimViewModel::file("b.c", "", "", 7)};
    m.load_rules = "load /alpha/src\n";
    return m;
}

// A scope the view has loaded (GN 1): a never loaded one (GN 0) is sent whole.
tarn_scope_t scope(const char *oid, const char *name, uint32_t gn = 1)
{
    tarn_scope_t s{};
    s.gn = gn;
    EXPECT_EQ(tbs_str_to_oid(oid, &s.scope_oid), 0);
    std::snprintf(s.name, sizeof s.name, "%s", name);
    return s;
}

class SimSync : public rclient_test::RemoteTest {
protected:
    void SetUp() override
    {
        RemoteTest::SetUp();
        sim.set_model(model());
        ASSERT_EQ(login(), 0);
    }
    std::vector<std::string> update(uint32_t view_gn, bool force, const std::vector<tarn_scope_t> &scopes,
                                    int *rc = nullptr)
    {
        Recorder r;
        View_Update cmd(rclient_test::uuid(rclient_test::view_text), view_gn, force, false, false, scopes, &r);
        int st = cmd.run();
        std::string message;
        int server = 0;
        // A failure shows in the command's status or in the reply's.
        if (st == 0)
            st = cmd.check_rpc_status(nullptr, message, server);
        if (rc)
            *rc = st;
        else
            EXPECT_EQ(st, 0) << message;
        return r.calls;
    }
    std::vector<std::string> by_path(const std::vector<std::string> &paths)
    {
        Recorder r;
        View_Update cmd(rclient_test::uuid(rclient_test::view_text), 9, paths, &r);
        EXPECT_EQ(cmd.run(), 0);
        return r.calls;
    }
};

TEST_F(SimSync, HistoryGivesFirstLoadNetChangesForcedStreamsAndNewRules)
{
    const std::vector<tarn_scope_t> scopes = {scope(korvid_sim::kSimDefaultScope, "Automatic"),
                                              scope(kRuleOid, "/alpha/src")};
    const std::string src_parent = std::string(" parent ") + kRootElem + " mtype ";
    const std::string in_src = std::string(" parent ") + kSrcElem + " mtype 6";
    // A fresh view: the VOB root under its family (the scope's root oid),
    // the rule's top directory under the root element, then its contents.
    std::vector<std::string> first = {"op 1",
                                      std::string("scope Automatic root 00000000.00000000.0000.00:00:00:00:00:00 gn 1"),
                                      std::string("vob ") + kFamily,
                                      std::string("update /alpha [->/main/1] parent ") + kFamily + " mtype 3",
                                      "end_vob",
                                      "end_scope",
                                      std::string("scope /alpha/src root ") + kFamily + " gn 1",
                                      "update /alpha/src [->/main/1]" + src_parent + "3",
                                      "update /alpha/src/a.c [->/main/1]" + in_src,
                                      "update /alpha/src/b.c [->/main/1]" + in_src,
                                      "end_scope",
                                      "end_op"};
    EXPECT_EQ(update(0, false, scopes), first);

    uint32_t changed = 0, added = 0, gone = 0, again = 0;
    sim.edit_model([&](SimViewModel &m) {
        changed = m.change_object(kSrc, "a.c");
        added = m.add_object(kSrc, SimViewModel::file("c.c", "", "", 3));
        gone = m.remove_object(kSrc, "b.c");
        // Added and removed after the view's GN: nothing to send.
        m.add_object(kSrc, SimViewModel::file("tmp", "", "", 1));
        again = m.remove_object(kSrc, "tmp");
    });
    EXPECT_EQ(std::vector<uint32_t>({changed, added, gone, again}), std::vector<uint32_t>({2, 3, 4, 6}));
    std::vector<std::string> net = {"op 6",
                                    "scope /alpha/src root " + std::string(kFamily) + " gn 6",
                                    "unload /alpha/src/b.c",
                                    "update /alpha/src/a.c [/main/1->/main/2]" + in_src,
                                    "update /alpha/src/c.c [->/main/3]" + in_src,
                                    "end_scope",
                                    "end_op"};
    EXPECT_EQ(update(1, false, {scopes[1]}), net);
    // Up to date: the brackets alone; forced: everything there is.
    EXPECT_EQ(update(6, false, {scopes[1]}),
              std::vector<std::string>({"op 6", net[1], "end_scope", "end_op"}));
    std::vector<std::string> forced = update(6, true, {scopes[1]});
    ASSERT_EQ(forced.size(), 7u);
    EXPECT_EQ(forced[3], "update /alpha/src/a.c [/main/2->/main/2]" + in_src);

    // A rule added above the view's GN is loaded whole, the unloads left
    // out; a whole VOB's rule names its root too.
    sim.edit_model([](SimViewModel &m) { m.add_load_rule("/alpha"); });
    EXPECT_EQ(sim.model().load_rules, "load /alpha/src\nload /alpha\n");
    std::vector<std::string> whole = update(6, false, {scope(kRuleOid, "/alpha")});
    std::vector<std::string> expected = {"op 7",
                                         std::string("scope /alpha root ") + kFamily + " gn 7",
                                         std::string("update /alpha [/main/1->/main/1] parent ") + kFamily + " mtype 3",
                                         "update /alpha/src [/main/1->/main/1]" + src_parent + "3",
                                         "update /alpha/src/a.c [/main/2->/main/2]" + in_src,
                                         "update /alpha/src/c.c [/main/3->/main/3]" + in_src,
                                         "update /alpha/README [/main/1->/main/1]" + src_parent + "6",
                                         "end_scope",
                                         "end_op"};
    EXPECT_EQ(whole, expected);
    // A scope the view never loaded is sent whole as well.
    EXPECT_EQ(update(6, false, {scope(kRuleOid, "/alpha/src", 0)}).size(), forced.size());
    // A rule the model does not hold: an empty bracket.
    EXPECT_EQ(update(0, false, {scope(kRuleOid, "/nowhere")}).size(), 4u);
}

TEST_F(SimSync, ChangedDirectoryKeepsItsListingAndPathFormNamesSingleObjects)
{
    sim.edit_model([](SimViewModel &m) {
        m.change_object(kRoot, "src");
        m.remove_object(m.dir_of_path("/alpha/src"), "b.c");
    });
    SimViewModel m = sim.model();
    std::string src = m.dir_of_path("/alpha/src");
    ASSERT_NE(src, "");
    EXPECT_NE(src, kSrc);
    EXPECT_EQ(m.dirs.count(kSrc), 0u);
    ASSERT_NE(m.find(src, "a.c"), nullptr);
    // The children keep their oids under the new directory version.
    EXPECT_EQ(m.resolved(src, *m.find(src, "a.c")).obj.oid, model().resolved(kSrc, model().dirs[kSrc][0]).obj.oid);

    std::vector<std::string> calls = by_path({"/alpha/src/a.c", "/alpha/src/b.c", "/alpha/none"});
    EXPECT_EQ(calls, std::vector<std::string>({"op 3",
                                               "update /alpha/src/a.c [/main/1->/main/1] parent " +
                                                   std::string(kSrcElem) + " mtype 6",
                                               "unload /alpha/src/b.c", "end_op"}));
}

TEST_F(SimSync, CleartextGetsAreSizedPerVersionCountedPerUrlAndFaultsCanAimAtThem)
{
    SimViewModel m = sim.model();
    const std::string a = m.resolved(kSrc, m.dirs[kSrc][0]).obj.oid;
    const std::string url = std::string("/cltxt/") + kVob + "/" + a + "/x";
    const std::string out = path("a.ct");
    auto fetch = [&](const std::string &u) {
        std::remove(out.c_str());
        Get_ClearText cmd(u, out);
        int rc = cmd.run();
        return rc == 0 && !cmd.get_write_error() ? korvid_test::read_file(out) : std::string("failed");
    };
    EXPECT_EQ(fetch(url), korvid_sim::sim_cltxt_bytes(a, 100));
    EXPECT_EQ(korvid_sim::sim_cltxt_bytes(a, 100).size(), 100u);
    EXPECT_NE(korvid_sim::sim_cltxt_bytes(a, 100), korvid_sim::sim_cltxt_bytes(kSrc, 100));
    sim.edit_model([&](SimViewModel &mm) { mm.cltxt_size[a] = 70000; });
    EXPECT_EQ(fetch(url), korvid_sim::sim_cltxt_bytes(a, 70000));
    EXPECT_EQ(sim.get_count(url), 2);
    // The agent's form: hex digits alone.
    std::string compact;
    for (char c : a)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            compact += c;
    EXPECT_EQ(fetch("/cltxt/0a0a/" + compact + "/lf"), korvid_sim::sim_cltxt_bytes(a, 70000));
    EXPECT_EQ(fetch(std::string("/cltxt/") + kVob + "/" + kRuleOid), "failed");
    EXPECT_EQ(sim.get_count("/cltxt/"), 4);

    // Faults aimed at the GETs leave the RPCs alone, and the other way round.
    RemoteFaults faults;
    faults.only_rpc = "/cltxt/";
    faults.status_override = 500;
    faults.override_always = true;
    sim.set_faults(faults);
    EXPECT_EQ(fetch(url), "failed");
    EXPECT_EQ(update(0, false, {scope(kRuleOid, "/alpha/src")}).size(), 7u);
    faults.only_rpc = "Tarn_QVel::syncfetch_rpc";
    sim.set_faults(faults);
    EXPECT_EQ(fetch(url), korvid_sim::sim_cltxt_bytes(a, 70000));
}

TEST_F(SimSync, CutInsideAPartDeliversOnlyWholeEarlierParts)
{
    const std::vector<tarn_scope_t> scopes = {scope(kRuleOid, "/alpha/src")};
    std::vector<std::string> all = update(0, false, scopes);
    ASSERT_EQ(all.size(), 7u);
    // Parts: begin, scope, 3 x (info, obj, elem), scope end, end, status.
    RemoteFaults faults;
    faults.cut_in_part = 3; // the first object's object record
    sim.set_faults(faults);
    int rc = 0;
    std::vector<std::string> cut = update(0, false, scopes, &rc);
    EXPECT_NE(rc, 0);
    EXPECT_EQ(cut, std::vector<std::string>(all.begin(), all.begin() + 2));
    // A paced stream is the same stream.
    faults = RemoteFaults();
    faults.part_pace_ms = 2;
    sim.set_faults(faults);
    EXPECT_EQ(update(0, false, scopes), all);
}

TEST_F(SimSync, ReplyFromMemoryReadsAsOverTheWire)
{
    const std::vector<tarn_scope_t> scopes = {scope(kRuleOid, "/alpha/src", 0)};
    const std::vector<std::string> wire = update(0, false, scopes);
    const std::string rpcargs = sim.requests().back().form_field("rpcargs");
    korvid_sim::RemoteReply reply = korvid_sim::sim_model_syncfetch(sim.model(), rpcargs);
    const std::string body = korvid_sim::remote_sim_encode(reply, "b0", RemoteFaults());
    const size_t requests = sim.requests().size();
    for (size_t block : {size_t(0), size_t(1), size_t(7), size_t(100)}) {
        SCOPED_TRACE("block " + std::to_string(block));
        Recorder r;
        View_Update cmd(rclient_test::uuid(rclient_test::view_text), 0, false, false, false, scopes, &r);
        ASSERT_EQ(cmd.run_from_memory(body, block), 0);
        std::string message;
        int server = -1;
        EXPECT_EQ(cmd.check_rpc_status(nullptr, message, server), 0);
        EXPECT_EQ(r.calls, wire);
        // A listener that stops the stream aborts the transfer.
        Recorder stop;
        stop.throw_at = "update /alpha/src/a.c";
        View_Update stopped(rclient_test::uuid(rclient_test::view_text), 0, false, false, false, scopes, &stop);
        EXPECT_EQ(stopped.run_from_memory(body, block), RCLIENT_REQUEST_FAILED);
        EXPECT_EQ(stop.calls.back(), stop.throw_at + " [->/main/1] parent " + kSrcElem + " mtype 6");
        // A body cut before its status is a failed transfer that says so.
        Recorder cut;
        View_Update short_body(rclient_test::uuid(rclient_test::view_text), 0, false, false, false, scopes, &cut);
        ASSERT_EQ(short_body.run_from_memory(body.substr(0, body.rfind("--b0\r\nContent-ID: Status")), block),
                  RCLIENT_INCOMPLETE);
        message.clear();
        EXPECT_EQ(short_body.check_rpc_status(nullptr, message, server), TNA_E_REMOTE_TRANSPORT);
        EXPECT_NE(message.find("without its trailer"), std::string::npos) << message;
        EXPECT_EQ(cut.calls, wire);
    }
    EXPECT_EQ(sim.requests().size(), requests);
}

// Among many versions with their own bytes, a GET names one by its oid's
// text form or its hex digits behind the VOB's: each gets its own bytes,
// never a neighbour's; a key written in capitals is still found, and an oid
// the model lacks gets 404.
TEST(SimCleartext, EachOfManyVersionsIsFoundByItsOwnOid)
{
    SimViewModel m;
    char oid[64];
    std::vector<std::string> oids;
    for (unsigned i = 0; i < 300; i++) {
        std::snprintf(oid, sizeof oid, "3%07x.0000de30.0000.00:00:00:00:%02x:%02x", i, i >> 8, i & 0xff);
        oids.push_back(oid);
        m.cltxt_data[oid] = "bytes of " + std::to_string(i);
    }
    const std::string upper = "ABCDEF01.0000DE30.0000.00:00:00:00:0A:0B";
    m.cltxt_data[upper] = "upper";
    auto compact = [](const std::string &text) {
        std::string out;
        for (char c : text)
            if (std::isxdigit(static_cast<unsigned char>(c)))
                out += c;
        return out;
    };
    auto get = [&m](const std::string &path) {
        korvid_sim::RemoteReply r = korvid_sim::sim_model_cltxt(m, path);
        return r.http_status == 200 && r.parts.size() == 1 ? r.parts[0].body : "<" + std::to_string(r.http_status) + ">";
    };
    const std::string vob = compact(kVob);
    for (unsigned i : {0u, 1u, 17u, 255u, 256u, 299u}) {
        const std::string want = "bytes of " + std::to_string(i);
        EXPECT_EQ(get("/wan/tarn/cltxt/" + vob + "/" + compact(oids[i]) + "/lf"), want) << i;
        EXPECT_EQ(get("/cltxt/" + std::string(kVob) + "/" + oids[i] + "/x"), want) << i;
    }
    EXPECT_EQ(get("/cltxt/" + vob + "/" + compact(upper) + "/lf"), "upper");
    EXPECT_EQ(get("/cltxt/" + vob + "/" + compact("3fffffff.0000de30.0000.00:00:00:00:ff:ff") + "/lf"), "<404>");
}

} // namespace
