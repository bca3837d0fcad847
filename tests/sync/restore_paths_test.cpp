// Restore of a list of paths: a name gone on the server has its parent
// read again and the user's hijacked file under it handled by treatment; a
// hijacked file under a path that still resolves is removed or renamed with
// its log line; a path whose directory read fails is reported while the
// next path is still restored.
#include <algorithm>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "clientops_fixture.h"
#include "ns/ns_rpc.h"
#include "odfs/tarn_agent/TNAgent_Metadata.h"
#include "odfs/tarn_agent/TNAgent_Scoreboard.h"
#include "odfs/tarn_agent/TNAgent_Thread_Manager_Base.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_msgs.h"
#include "sim/client_sim.h"
#include "support/test_support.h"
#include "vns_lines.h"

namespace {

using clientops_test::ClientOpsTest;
using clientops_test::Reply;

class RestorePathsTest : public ClientOpsTest {
protected:
    void SetUp() override
    {
        ClientOpsTest::SetUp();
        if (HasFatalFailure())
            return;
        Reply r = make_view(true);
        ASSERT_EQ(0, r.status()) << last_response();
        ASSERT_EQ(0, mount_vobs());
        ASSERT_EQ(0, add_db_vobs());
        korvid_sim::view_wire::GetattrReply root;
        ASSERT_EQ(0, driver_root(0, &root));
        ASSERT_EQ(0, tbs_str_to_uuid(vob().replica.c_str(), &vob_));
        const std::string file = vob().tag + "/src/main.c";
        TNAgent_Metadata md(file, file, false);
        ASSERT_EQ(0, md.run()) << md.get_error_text();
        const std::vector<std::string> whole = sync_test::vns_model_lines(server().model(), vob().replica);
        ASSERT_TRUE(wait_for([&] { return sync_test::vns_lines(vob_) == whole; }));
        settle();
    }

    // The background reads are over and have left the board: a read of the
    // restore must not follow one of them, nor one of them take a fault
    // meant for the restore's read.
    void settle()
    {
        TNAgent_Thread_Manager_Base::get_instance()->wait_for_background();
        ASSERT_TRUE(wait_for([] { return TNAgent_Readdir_Scoreboard::board_size() == 0; }));
    }

    static const clientops_test::FixtureVob &vob() { return clientops_test::fixture_vobs()[0]; }

    static bool wait_for(const std::function<bool()> &condition)
    {
        for (int i = 0; i < 2000; i++) {
            if (condition())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return condition();
    }

    view_fhandle_t dir_handle(const std::string &dir)
    {
        TNAgent_Metadata md(dir, dir, true);
        EXPECT_EQ(0, md.run()) << dir << ": " << md.get_error_text();
        return md.get_obj_handle();
    }

    // Hijacks a name of the directory; over a loaded name the record hides
    // the loaded version.
    void hijack(const std::string &dir, const char *name)
    {
        view_fhandle_t fh = dir_handle(dir);
        view_vstat_t vs{};
        vs.fstat.type = 1;
        vs.obj_oid.time_low = 0x9001u;
        vs.elem_oid.time_low = 0x9101u;
        ASSERT_EQ(0, ns_hijack_by_fh(&fh, name, &vs)) << dir << "/" << name;
    }

    // A view-private file in the directory, hijacked: what the user's
    // modified copy of a file looks like.
    void hijacked_private(const std::string &dir, const char *name)
    {
        view_fhandle_t fh = dir_handle(dir);
        view_set_attr_t attrs{};
        attrs.mask = VIEW_SATTR_PERM;
        attrs.type = 1;
        attrs.mode = 0644;
        view_fhandle_t file{};
        view_vstat_t vs, dir_vs;
        bool_t current = 0;
        uint32_t len = 0;
        const ks_timeval_t now{0, 0};
        ASSERT_EQ(0, ns_create(&fh, name, &attrs, 0, &now, &file, &vs, nullptr, &len, &dir_vs, &current));
        hijack(dir, name);
    }

    int resolve(const std::string &p)
    {
        TNAgent_Metadata md(p, p, false);
        return md.run();
    }

    void drop_on_server(const std::string &dir, const std::string &name)
    {
        server().edit_model([&](korvid_sim::SimViewModel &m) {
            std::vector<korvid_sim::SimEntry> &list = m.dirs[m.dir_of_path(dir)];
            list.erase(std::remove_if(list.begin(), list.end(),
                                      [&](const korvid_sim::SimEntry &e) { return e.name == name; }),
                       list.end());
        });
    }

    Reply restore(const char *treatment, const std::vector<std::string> &paths)
    {
        return run_op(korvid_sim::client_restore_xml(
            "9", std::string("master=\"server\" hijack-treatment=\"") + treatment + "\"", paths));
    }

    int readdirs() { return server().rpc_count(kContents); }

    static std::vector<std::string> hijacks()
    {
        std::vector<std::string> out;
        EXPECT_EQ(0, ns_view_get_hijacks(&out));
        return out;
    }

    std::vector<std::string> privates()
    {
        std::vector<std::string> out;
        EXPECT_EQ(0, ns_view_get_privates(&vob_, &out));
        return out;
    }

    // The values of every log line with this label (the text after the
    // label's padding, trailing blanks kept).
    static std::vector<std::string> log_values(const std::string &log, const std::string &label)
    {
        std::vector<std::string> out;
        size_t at = 0;
        while ((at = log.find("\n" + label, at)) != std::string::npos) {
            size_t start = log.find_first_not_of(' ', at + 1 + label.size());
            size_t end = log.find('\n', start);
            out.push_back(log.substr(start, end - start));
            at = end;
        }
        return out;
    }

    static constexpr const char *kContents = "Tarn_QVel::get_directory_contents_rpc";

    tbs_uuid_t vob_{};
};

std::string row(int r, const char *arg)
{
    return TNAgent_Util::format(_tna_lib_lib_msg_table_adr(), r, arg);
}

struct TreatmentCase {
    const char *treatment;
    const char *label; // the line written, null: none
    bool hijack_kept;
};

void PrintTo(const TreatmentCase &c, std::ostream *os)
{
    *os << c.treatment;
}

std::string case_name(const testing::TestParamInfo<TreatmentCase> &info)
{
    return info.param.treatment;
}

const TreatmentCase kTreatments[] = {
    {"keep", nullptr, true},
    {"overwrite", "HijackedDeleted:", false},
    {"rename", "HijackedRenamed:", false},
};

class RestoreGoneTest : public RestorePathsTest, public testing::WithParamInterface<TreatmentCase> {};

// The user hijacked a loaded file that the server has since removed: the
// name no longer resolves, its directory is read again from the server,
// and the hijacked file there is removed or renamed (its line with empty
// version values), or left alone under keep.
TEST_P(RestoreGoneTest, ParentReadAgainAndTheHijackHandled)
{
    const TreatmentCase &c = GetParam();
    const std::string src = vob().tag + "/src";
    const std::string path = src + "/main.c";
    hijack(src, "main.c");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(std::vector<std::string>{path}, hijacks());
    drop_on_server(src, "main.c");
    const int reads = readdirs();

    Reply r = restore(c.treatment, {path});
    EXPECT_EQ(0, r.status()) << last_response();
    EXPECT_LT(reads, readdirs()) << "the parent was not read from the server again";
    const std::string log = korvid_test::read_file(r.child("log-file"));
    if (c.hijack_kept) {
        EXPECT_EQ(std::vector<std::string>{path}, hijacks());
        EXPECT_EQ(std::string::npos, log.find("\nHijacked")) << log;
    } else {
        EXPECT_TRUE(hijacks().empty());
        // The hijack hid a loaded version: renaming it only lifts that.
        const std::string value =
            std::string(c.label) == "HijackedRenamed:" ? path + "   (whiteout removed) " : path + "   ";
        EXPECT_EQ(std::vector<std::string>{value}, log_values(log, c.label)) << log;
        // Nothing of the name is left: the directory is the server's.
        EXPECT_EQ(sync_test::vns_model_lines(server().model(), vob().replica), sync_test::vns_lines(vob_));
    }
    EXPECT_EQ(20002, resolve(path));
    EXPECT_EQ(std::vector<std::string>{"Succeeded"}, log_values(log, "Status:")) << log;
}

INSTANTIATE_TEST_SUITE_P(Treatments, RestoreGoneTest, testing::ValuesIn(kTreatments), case_name);

class RestoreHijackedTest : public RestorePathsTest, public testing::WithParamInterface<TreatmentCase> {};

// The user's hijacked file under a path that still resolves: overwrite
// removes it, rename keeps its contents under a new name, each with its
// line and empty version values; keep leaves it.
TEST_P(RestoreHijackedTest, HandledWithItsLine)
{
    const TreatmentCase &c = GetParam();
    const std::string src = vob().tag + "/src";
    const std::string path = src + "/mine.c";
    hijacked_private(src, "mine.c");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(std::vector<std::string>{path}, hijacks());

    Reply r = restore(c.treatment, {path});
    EXPECT_EQ(0, r.status()) << last_response();
    const std::string log = korvid_test::read_file(r.child("log-file"));
    if (c.hijack_kept) {
        EXPECT_EQ(std::vector<std::string>{path}, hijacks());
        EXPECT_EQ(0, resolve(path));
        EXPECT_EQ(std::string::npos, log.find("\nHijacked")) << log;
    } else if (std::string(c.label) == "HijackedDeleted:") {
        EXPECT_TRUE(hijacks().empty());
        EXPECT_TRUE(privates().empty());
        EXPECT_EQ(20002, resolve(path));
        EXPECT_EQ(std::vector<std::string>{path + "   "}, log_values(log, c.label)) << log;
    } else {
        EXPECT_TRUE(hijacks().empty());
        EXPECT_EQ(20002, resolve(path));
        // The line names the new name, which holds the user's file.
        const std::vector<std::string> lines = log_values(log, c.label);
        ASSERT_EQ(1u, lines.size()) << log;
        const std::string head = path + "   ";
        ASSERT_EQ(0u, lines[0].rfind(head, 0)) << lines[0];
        ASSERT_EQ(' ', lines[0].back()) << lines[0];
        const std::string new_name = lines[0].substr(head.size(), lines[0].size() - head.size() - 1);
        EXPECT_NE("", new_name);
        EXPECT_EQ(std::vector<std::string>{src + "/" + new_name}, privates());
        EXPECT_EQ(0, resolve(src + "/" + new_name));
    }
    EXPECT_EQ(std::vector<std::string>{"Succeeded"}, log_values(log, "Status:")) << log;
}

INSTANTIATE_TEST_SUITE_P(Treatments, RestoreHijackedTest, testing::ValuesIn(kTreatments), case_name);

// A directory path (a VOB root too) is read again from the server: names
// added and removed there since the view read it show afterwards.
TEST_F(RestorePathsTest, DirectoryPathIsReadAgain)
{
    const std::string src = vob().tag + "/src";
    server().edit_model([&](korvid_sim::SimViewModel &m) {
        m.add_object(m.dir_of_path(src), korvid_sim::SimViewModel::file("new.c", "", "", 10));
        m.add_object(m.dir_of_path(vob().tag), korvid_sim::SimViewModel::file("NEWS", "", "", 20));
    });
    drop_on_server(src, "util.h");
    drop_on_server(vob().tag, "link");
    for (const std::string &path : {src, vob().tag}) {
        SCOPED_TRACE(path);
        const int reads = readdirs();
        Reply r = restore("keep", {path});
        EXPECT_EQ(0, r.status()) << last_response();
        EXPECT_LT(reads, readdirs());
    }
    const std::vector<std::string> model = sync_test::vns_model_lines(server().model(), vob().replica);
    const std::vector<std::string> stored = sync_test::vns_lines(vob_);
    EXPECT_EQ(model, stored) << testing::PrintToString(sync_test::vns_lines_missing(model, stored)) << " missing, "
                             << testing::PrintToString(sync_test::vns_lines_missing(stored, model)) << " extra";
    EXPECT_EQ(0, resolve(src + "/new.c"));
    EXPECT_EQ(0, resolve(vob().tag + "/NEWS"));
}

// The first path's directory read is cut: its failure is reported with the
// directory named, the second path is still restored, and the whole answer
// is a failure.
TEST_F(RestorePathsTest, FailingPathDoesNotStopTheNext)
{
    const std::string src = vob().tag + "/src";
    hijacked_private(src, "mine.c");
    ASSERT_FALSE(HasFatalFailure());
    drop_on_server(src, "main.c");
    settle();
    korvid_sim::RemoteFaults faults;
    faults.only_rpc = kContents;
    faults.cut_at_part = 1;
    server().set_faults(faults);
    const int reads = readdirs();

    Reply r = restore("overwrite", {src + "/main.c", src + "/mine.c"});
    EXPECT_EQ(20001, r.status()) << last_response();
    EXPECT_LT(reads, readdirs()) << "the parent was not read from the server again";
    EXPECT_NE(std::string::npos, r.message.find(row(101, src.c_str()))) << r.message;
    // The second path ran: its hijacked file is gone, with its line.
    EXPECT_TRUE(hijacks().empty());
    EXPECT_EQ(20002, resolve(src + "/mine.c"));
    const std::string log = korvid_test::read_file(r.child("log-file"));
    EXPECT_EQ(std::vector<std::string>{src + "/mine.c   "}, log_values(log, "HijackedDeleted:")) << log;
    EXPECT_EQ(std::vector<std::string>{"Failed"}, log_values(log, "Status:")) << log;
}

} // namespace
