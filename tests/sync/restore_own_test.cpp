// A whole-view Restore that replaces a damaged view database carries every
// object of the user's into the new one, whatever its kind: an empty
// directory, a symbolic link with its target, a FIFO, and a file with two
// names that stays one file. Wrong values the damage left in the old
// database do not fail the Restore that mends them.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "db_damage.h"
#include "db_write_fault.h"
#include "dbengine/d_api.h"
#include "odfs/tnadb/tnadb_schema.h"
#include "odfs/tnadb/tnagent_orla_utls.h"
#include "update_faults_fixture.h"
#include "update_session.h"

#include "ns/ns_rpc.h"
#include "odfs/tarn_agent/TNAgent_BG_Readdir.h"
#include "odfs/tarn_agent/TNAgent_Log.h"
#include "odfs/tarn_agent/TNAgent_Metadata.h"
#include "odfs/remote_client/rclient_names.h"
#include "odfs/remote_client/rclient_session.h"
#include "odfs/tarn_agent/TNAgent_Restore_Record.h"
#include "odfs/tarn_agent/TNAgent_Server.h"
#include "odfs/tarn_agent/TNAgent_View_Path.h"
#include "odfs/tnadb/tarn_storage.h"

namespace {

using namespace update_faults_test;

// The meta-type of a view-private object.
const vob_mtype_t kPrivate = 19;

// Bytes written over a data file of the database with the engine closed,
// from a place to the file's end, as a crash may leave them.
struct Damage {
    const char *name;
    const char *file;
    off_t from;
};

// What a test does at the Restore's carried step, in a thread of its own
// as another user's request is.
std::function<void()> g_at_carried;
void at_restore_step(const char *step, int)
{
    if (std::strcmp(step, "restore_carried") == 0 && g_at_carried)
        std::thread(g_at_carried).join();
}

class RestoreOwnTest : public FrozenScopesTest {
protected:
    // The Restore, with act run at its carried step.
    std::string restore_acting_when_carried(std::function<void()> act)
    {
        g_at_carried = std::move(act);
        TNAgent_View_Path::set_step_hook(at_restore_step);
        const std::string status = restore();
        TNAgent_View_Path::set_step_hook(nullptr);
        g_at_carried = nullptr;
        return status;
    }

    static std::string src() { return clientops_test::fixture_vobs()[0].tag + "/src"; }

    using Found = sync_test::FoundObject;
    // A link is the object found, not what it leads to.
    static Found find(const std::string &p) { return sync_test::find_object(p, false); }

    // Makes name in the directory at dir: a directory, a file of the given
    // type (its container written with bytes), or a symbolic link to text;
    // want: the status the making is to answer.
    Found make(const std::string &dir, const char *name, int type, unsigned mode, const std::string &bytes = "",
               int want = 0)
    {
        const Found parent = find(dir);
        EXPECT_EQ(0, parent.status) << dir;
        view_set_attr_t attrs{};
        attrs.mask = VIEW_SATTR_PERM;
        attrs.type = type;
        attrs.mode = mode;
        view_fhandle_t made{};
        view_vstat_t vs{}, dir_vs{};
        bool_t current = 0;
        const ks_timeval_t now{0, 0};
        int rc = 0;
        if (type == TBS_FTYPE_DIR) {
            rc = ns_mkdir(&parent.handle, name, &attrs, &now, &made, &vs, &dir_vs, &current);
        } else if (type == TBS_FTYPE_LNK) {
            rc = ns_symlink(&parent.handle, name, &attrs, bytes.c_str(), &now, &made, &vs, &dir_vs, &current);
        } else {
            char path[1024] = "";
            uint32_t len = 0;
            rc = ns_create(&parent.handle, name, &attrs, sizeof path - 1, &now, &made, &vs, path, &len, &dir_vs,
                           &current);
            if (rc == 0 && type == TBS_FTYPE_REG)
                korvid_test::write_file(storage() + "/" + path, bytes);
        }
        EXPECT_EQ(want, rc) << dir << "/" << name;
        return find(dir + "/" + name);
    }

    std::string bytes_of(const std::string &p) { return sync_test::user_bytes(storage(), p); }

    // The container (below the storage) the view gives for the user's file.
    static std::string container_of(const std::string &p)
    {
        const Found f = find(p);
        EXPECT_EQ(0, f.status) << p;
        char container[1024] = "";
        uint32_t len = 0;
        bool_t in_cache = 0;
        EXPECT_EQ(0, ns_get_cltxt(&f.handle, sizeof container - 1, &len, container, &in_cache, nullptr)) << p;
        return container;
    }

    static std::string link_text(const std::string &p)
    {
        const Found f = find(p);
        char text[1024] = "";
        uint32_t len = 0;
        if (f.status != 0 || ns_readlink(&f.handle, sizeof text, &len, text) != 0)
            return "<no link>";
        return text;
    }

    void reopen_damaged(const Damage &d) { sync_test::reopen_overwritten(storage(), d.file, d.from, '\xff', false); }

    // Runs a whole-view Restore quietly; the log's trailer status.
    std::string restore()
    {
        ks_base_test::Capture quiet;
        Reply r = run_op(korvid_sim::client_restore_xml("41", "master=\"server\" hijack-treatment=\"keep\"", {}, true));
        const std::string log = korvid_test::read_file(r.child("log-file"));
        last_log_ = r.message + "\n" + log;
        return sync_test::session_status(sync_test::last_session(log, sync_test::kRestoreLogHead));
    }

    // After a Restore: the view equals the server's, its records are sound,
    // and the next update succeeds.
    void expect_sound_view()
    {
        EXPECT_EQ(server().model().server_gn, db_gn());
        EXPECT_EQ(src_lines(sync_test::vns_lines(vob_)),
                  src_lines(sync_test::vns_model_lines(server().model(), clientops_test::fixture_vobs()[0].replica)));
        EXPECT_EQ(std::string(), vns_check_invariants());
        ks_base_test::Capture quiet;
        EXPECT_EQ("Succeeded", update()) << last_log_;
    }
};

class RestoreOwnKindsTest : public RestoreOwnTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(RestoreOwnKindsTest, EveryKindOfTheUsersObjectsComesBack)
{
    const std::string bytes = "one file, two names\n";
    ASSERT_EQ(0, make(src(), "empty", TBS_FTYPE_DIR, 0750).status);
    const Found mine = make(src(), "mine", TBS_FTYPE_DIR, 0755);
    ASSERT_EQ(0, make(src(), "up", TBS_FTYPE_LNK, 0777, "../" + file_name(1)).status);
    ASSERT_EQ(0, make(src() + "/mine", "far", TBS_FTYPE_LNK, 0777, "/nowhere/at/all").status);
    ASSERT_EQ(0, make(src(), "pipe", TBS_FTYPE_FIFO, 0640).status);
    const Found one = make(src(), "one.txt", TBS_FTYPE_REG, 0644, bytes);
    ASSERT_EQ(0, one.status);
    {
        view_vstat_t dir_vs{};
        bool_t current = 0;
        const ks_timeval_t now{0, 0};
        ASSERT_EQ(0, ns_link(&one.handle, &mine.handle, "two.txt", &now, &dir_vs, &current));
    }
    ASSERT_NO_FATAL_FAILURE(healthy_update());
    ASSERT_EQ(2u, find(src() + "/mine/two.txt").attrs.fstat.nlink);

    ASSERT_NO_FATAL_FAILURE(reopen_damaged(GetParam()));
    ASSERT_EQ("Succeeded", restore()) << last_log_;
    EXPECT_NE(std::string::npos, last_log_.find("The view's database ")) << last_log_;
    // Nothing of the user's had to be kept aside.
    EXPECT_EQ(std::string::npos, last_log_.find("lost+found")) << last_log_;

    struct Want {
        std::string path;
        int type;
        unsigned mode;
    };
    const std::vector<Want> wants = {{src() + "/empty", TBS_FTYPE_DIR, 0750},
                                     {src() + "/mine", TBS_FTYPE_DIR, 0755},
                                     {src() + "/up", TBS_FTYPE_LNK, 0},
                                     {src() + "/mine/far", TBS_FTYPE_LNK, 0},
                                     {src() + "/pipe", TBS_FTYPE_FIFO, 0640},
                                     {src() + "/one.txt", TBS_FTYPE_REG, 0644},
                                     {src() + "/mine/two.txt", TBS_FTYPE_REG, 0644}};
    for (const Want &w : wants) {
        const Found f = find(w.path);
        EXPECT_EQ(0, f.status) << w.path << "\n" << last_log_;
        if (f.status != 0)
            continue;
        EXPECT_EQ(kPrivate, f.attrs.mtype) << w.path;
        EXPECT_EQ(w.type, static_cast<int>(f.attrs.fstat.type)) << w.path;
        if (w.mode != 0) {
            EXPECT_EQ(w.mode, f.attrs.fstat.mode & 07777u) << w.path;
        }
    }
    EXPECT_EQ("../" + file_name(1), link_text(src() + "/up"));
    EXPECT_EQ("/nowhere/at/all", link_text(src() + "/mine/far"));
    // One file with two names: one object, one set of bytes.
    const Found a = find(src() + "/one.txt"), b = find(src() + "/mine/two.txt");
    EXPECT_EQ(0, std::memcmp(&a.attrs.obj_oid, &b.attrs.obj_oid, sizeof a.attrs.obj_oid));
    EXPECT_EQ(2u, b.attrs.fstat.nlink);
    EXPECT_EQ(bytes, bytes_of(src() + "/one.txt"));
    EXPECT_EQ(bytes, bytes_of(src() + "/mine/two.txt"));
    expect_sound_view();
}

// The server has since loaded files under the names of a directory, a
// symbolic link and a FIFO of the user's: the server's files take the
// names, the user's directory and link are kept in lost+found, and each is
// named in the reply.
TEST_F(RestoreOwnTest, WhatCannotBePutBackIsKeptAsideAndNamed)
{
    ASSERT_EQ(0, make(src(), "gone", TBS_FTYPE_DIR, 0750).status);
    ASSERT_EQ(0, make(src(), "ln", TBS_FTYPE_LNK, 0777, "../" + file_name(2)).status);
    ASSERT_EQ(0, make(src(), "fifo", TBS_FTYPE_FIFO, 0640).status);
    ASSERT_NO_FATAL_FAILURE(healthy_update());
    server().edit_model([&](SimViewModel &m) {
        const std::string at = m.dir_of_path(src());
        m.add_object(at, SimViewModel::file("gone", "c11e0003.000000c0.0009.0b:0c:0d:0e:0f:81",
                                            "c11e0003.000000c0.0009.0b:0c:0d:0e:0f:82", 5));
        m.add_object(at, SimViewModel::file("ln", "c11e0003.000000c0.0009.0b:0c:0d:0e:0f:83",
                                            "c11e0003.000000c0.0009.0b:0c:0d:0e:0f:84", 6));
        m.add_object(at, SimViewModel::file("fifo", "c11e0003.000000c0.0009.0b:0c:0d:0e:0f:85",
                                            "c11e0003.000000c0.0009.0b:0c:0d:0e:0f:86", 7));
    });
    ASSERT_NO_FATAL_FAILURE(reopen_damaged(Damage{"KeyNodes", "db/tarn_db.k00", 20}));
    ASSERT_EQ("Succeeded", restore()) << last_log_;

    struct Kept {
        std::string what;
        bool dir;
    };
    for (const Kept &k : {Kept{"directory " + src() + "/gone", true},
                          Kept{"symbolic link " + src() + "/ln to ../" + file_name(2), false}}) {
        const std::string said = "The view-private " + k.what + " could not be put back: it was kept as ";
        const size_t at = last_log_.find(said);
        ASSERT_NE(std::string::npos, at) << last_log_;
        const size_t from = at + said.size();
        const std::string kept = last_log_.substr(from, last_log_.find(".\n", from) - from);
        struct stat st {};
        ASSERT_EQ(0, lstat(kept.c_str(), &st)) << kept;
        if (k.dir) {
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << kept;
        } else {
            char target[256] = "";
            ASSERT_TRUE(S_ISLNK(st.st_mode)) << kept;
            const ssize_t n = readlink(kept.c_str(), target, sizeof target);
            ASSERT_LT(0, n) << kept;
            EXPECT_EQ("../" + file_name(2), std::string(target, static_cast<size_t>(n)));
        }
    }
    // A FIFO holds no bytes: it is named.
    EXPECT_NE(std::string::npos,
              last_log_.find("The view-private special file " + src() + "/fifo could not be put back."))
        << last_log_;
    EXPECT_EQ(server().model().server_gn, db_gn());
    EXPECT_EQ(src_lines(sync_test::vns_lines(vob_)),
              src_lines(sync_test::vns_model_lines(server().model(), clientops_test::fixture_vobs()[0].replica)));
}

// The user's hijacked files (their bytes under the view root) at a short
// name and at a long one, whose name the database keeps apart: the damage
// takes the long name's record, so the old database no longer gives its
// mark. The Restore leaves both hijacked with the user's bytes.
TEST_F(RestoreOwnTest, AHijackedFileStaysHijackedWhenItsMarkCannotBeRead)
{
    const std::string long_name = "n_" + std::string(250, 'z');
    server().edit_model([&](SimViewModel &m) {
        m.add_object(m.dir_of_path(src()), SimViewModel::file(long_name, "", "", 11));
    });
    ASSERT_NO_FATAL_FAILURE(healthy_update());
    std::vector<std::string> hijacked;
    for (const std::string &name : {file_name(2), long_name}) {
        const std::string p = src() + "/" + name;
        const Found dir = find(src()), loaded = find(p);
        ASSERT_EQ(0, loaded.status) << p;
        ASSERT_EQ(0, ns_hijack_by_fh(&dir.handle, name.c_str(), &loaded.attrs));
        std::error_code ec;
        std::filesystem::create_directories(view_root() + src(), ec);
        korvid_test::write_file(view_root() + p, "the user's bytes of " + name + "\n");
        hijacked.push_back(p);
    }
    std::sort(hijacked.begin(), hijacked.end());
    // A page of zeros over the file of the long names.
    ASSERT_NO_FATAL_FAILURE(sync_test::reopen_overwritten(storage(), "db/tarn_db.d03", 0, '\0', false));
    ASSERT_EQ("Succeeded", restore()) << last_log_;
    std::vector<std::string> marks;
    EXPECT_EQ(0, ns_view_get_hijacks(&marks));
    std::sort(marks.begin(), marks.end());
    EXPECT_EQ(hijacked, marks) << last_log_;
    // The mark on the name in the directory's version the view loads.
    const auto marked = [](const std::string &p) {
        const Found dir = find(src());
        return ns_lookup_hijack(&dir.handle.vob, dir.handle.dbid, p.substr(p.rfind('/') + 1).c_str()) == 0;
    };
    for (const std::string &p : hijacked) {
        EXPECT_TRUE(marked(p)) << p;
        EXPECT_EQ("the user's bytes of " + p.substr(p.rfind('/') + 1) + "\n",
                  korvid_test::read_file(view_root() + p));
    }
    expect_sound_view();
    for (const std::string &p : hijacked)
        EXPECT_TRUE(marked(p)) << "after the update: " << p;
}

// The user's hijacked file below a directory the server renamed, so that
// the file's path is past the path limit while its directory's is within:
// the update refuses the name and keeps the mark for its return, and so
// must a Restore that replaces the damaged database, whether the old
// database gives the mark or (its record unread, here taken off) only the
// user's file under the view root tells it. Renamed longer still, the
// file's directory is past the limit too: the new database has no place
// for the mark, and the user's file under the view root is all that tells
// it. When the server shortens the directory's name again, the file is the
// user's: marked hijacked, with the user's bytes, and the update says it
// preserved it.
struct PastLimitCase {
    const char *name;
    size_t longer;    // bytes the rename adds to the directory's name
    bool mark_unread; // the old database no longer gives the mark
};

class RestorePastLimitTest : public RestoreOwnTest, public ::testing::WithParamInterface<PastLimitCase> {};

TEST_P(RestorePastLimitTest, AHijackedFilePastThePathLimitKeepsItsMarkThroughARestore)
{
    // src/<a>/<b>/<c>/<d>/deep.cc, 4 bytes within the limit of 1023; the
    // rename makes <a> 255 bytes long.
    const std::string a(255 - GetParam().longer, 'a'), b(254, 'b'), c(254, 'c');
    const std::string d(1019 - src().size() - a.size() - b.size() - c.size() - std::string("/////deep.cc").size(),
                        'd');
    const std::string file = src() + "/" + a + "/" + b + "/" + c + "/" + d + "/deep.cc";
    ASSERT_EQ(1019u, file.size());
    ASSERT_GE(255u, d.size());
    server().edit_model([&](SimViewModel &m) {
        korvid_sim::SimMkelem how;
        how.make_path = true;
        how.bytes = "the server's bytes\n";
        ASSERT_NE("", korvid_sim::sim_make_element(m, file, how));
    });
    ASSERT_NO_FATAL_FAILURE(healthy_update());
    {
        const std::string dir = file.substr(0, file.rfind('/'));
        const Found parent = find(dir), loaded = find(file);
        ASSERT_EQ(0, loaded.status) << last_log_;
        ASSERT_EQ(0, ns_hijack_by_fh(&parent.handle, "deep.cc", &loaded.attrs));
        std::error_code ec;
        std::filesystem::create_directories(view_root() + dir, ec);
        korvid_test::write_file(view_root() + file, "the user's bytes\n");
    }
    // The rename takes the user's file along.
    const auto rename = [&](const std::string &from, const std::string &to) {
        server().edit_model([&](SimViewModel &m) { ASSERT_NE(0u, korvid_sim::sim_move_name(m, from, to)); });
        std::filesystem::rename(view_root() + from, view_root() + to);
    };
    const std::string longer = src() + "/" + a + std::string(GetParam().longer, 'e');
    ASSERT_NO_FATAL_FAILURE(rename(src() + "/" + a, longer));
    const std::string past = longer + file.substr(src().size() + 1 + a.size());
    const bool dir_past = past.size() - std::string("/deep.cc").size() > RCLIENT_PATH_MAX;
    {
        ks_base_test::Capture quiet;
        ASSERT_EQ("Failed", update()) << last_log_;
    }
    const auto marked = [&](const std::string &p) {
        const Found dir = find(p.substr(0, p.rfind('/')));
        return dir.status == 0 && ns_lookup_hijack(&dir.handle.vob, dir.handle.dbid, "deep.cc") == 0;
    };
    if (!dir_past) {
        ASSERT_TRUE(marked(past)) << "the update keeps the mark of the name it refuses";
        if (GetParam().mark_unread) {
            const Found dir = find(past.substr(0, past.rfind('/')));
            ASSERT_EQ(0, ns_unmark_hijack(&dir.handle, "deep.cc"));
        }
    }

    ASSERT_NO_FATAL_FAILURE(reopen_damaged(Damage{"KeyNodes", "db/tarn_db.k00", 20}));
    // The name is still past the limit: the Restore says so.
    EXPECT_EQ("Failed", restore()) << last_log_;
    EXPECT_NE(std::string::npos, last_log_.find("longer than 1023 bytes")) << last_log_;
    if (!dir_past) {
        EXPECT_TRUE(marked(past)) << last_log_;
        std::vector<std::string> marks;
        EXPECT_EQ(0, ns_view_get_hijacks(&marks));
        EXPECT_NE(marks.end(), std::find(marks.begin(), marks.end(), past)) << last_log_;
    }

    ASSERT_NO_FATAL_FAILURE(rename(longer, src() + "/" + a));
    {
        ks_base_test::Capture quiet;
        EXPECT_EQ("Succeeded", update()) << last_log_;
    }
    EXPECT_TRUE(marked(file)) << last_log_;
    EXPECT_NE(std::string::npos, last_log_.find("HijackedPreserved:       " + file)) << last_log_;
    EXPECT_EQ("the user's bytes\n", korvid_test::read_file(view_root() + file));
}

INSTANTIATE_TEST_SUITE_P(Marks, RestorePastLimitTest,
                         ::testing::Values(PastLimitCase{"Carried", 5, false},
                                           PastLimitCase{"ToldByTheUsersFile", 5, true},
                                           PastLimitCase{"DirectoryPastTheLimit", 20, false}),
                         [](const ::testing::TestParamInfo<PastLimitCase> &p) { return std::string(p.param.name); });

INSTANTIATE_TEST_SUITE_P(Damages, RestoreOwnKindsTest,
                         ::testing::Values(Damage{"KeyNodes", "db/tarn_db.k00", 20},
                                           Damage{"ViewRecords", "db/tarn_db.d05", 20}),
                         [](const ::testing::TestParamInfo<Damage> &p) { return std::string(p.param.name); });

// The data file of the objects' records missing or zeroed, while the file
// of their names survives: the Restore cannot put the user's directories,
// link and FIFO back, and names each by its path, in the reply and in
// tna.log, as far as the names go (the VOB directory above them has lost
// its record too).
struct Unread {
    const char *name;
    const char *file;
    off_t from; // where zeros are written from; -1: the file removed
};

class RestoreUnreadOwnTest : public RestoreOwnTest, public ::testing::WithParamInterface<Unread> {
protected:
    // The file of the records taken as the case says: removed, or zeroed
    // from its offset, and the database opened again.
    void lose_records()
    {
        const Unread c = GetParam();
        if (c.from < 0) {
            EXPECT_EQ(0, tna_db_close_db());
            ASSERT_EQ(0, unlink((storage() + "/" + c.file).c_str()));
            int created = 0;
            ks_base_test::Capture quiet;
            (void)tarn_db_open_by_state(&created);
        } else {
            ASSERT_NO_FATAL_FAILURE(sync_test::reopen_overwritten(storage(), c.file, c.from, '\0', false));
        }
    }
    // The user's directories, link and FIFO made and loaded; then the file
    // of their records taken as the case says.
    void make_and_lose()
    {
        ASSERT_EQ(0, make(src(), "mine", TBS_FTYPE_DIR, 0755).status);
        ASSERT_EQ(0, make(src() + "/mine", "far", TBS_FTYPE_LNK, 0777, "/nowhere/at/all").status);
        ASSERT_EQ(0, make(src() + "/mine", "deep", TBS_FTYPE_DIR, 0755).status);
        ASSERT_EQ(0, make(src() + "/mine/deep", "pipe", TBS_FTYPE_FIFO, 0640).status);
        ASSERT_EQ(0, make(src(), "up", TBS_FTYPE_LNK, 0777, "../" + file_name(1)).status);
        ASSERT_NO_FATAL_FAILURE(healthy_update());
        ASSERT_NO_FATAL_FAILURE(lose_records());
    }

    std::string tna_log() const { return korvid_test::read_file(storage() + "/log/tna.log"); }

    // Each object of make_and_lose's is named in said: by its whole path,
    // or below the directory whose record is lost.
    void expect_named(const std::string &said) const
    {
        const std::string tag = src().substr(0, src().find('/', 1));
        for (const char *p : {"mine", "mine/far", "mine/deep", "mine/deep/pipe", "up"}) {
            const std::string whole = src() + "/" + p, lost = tag + "/<a directory whose record is lost>/" + p;
            EXPECT_TRUE(said.find("object " + whole + " could not be read") != std::string::npos ||
                        said.find("object " + lost + " could not be read") != std::string::npos)
                << p << " is not named:\n"
                << said;
        }
    }
};

TEST_P(RestoreUnreadOwnTest, EachObjectWhoseRecordIsLostIsNamedByPath)
{
    ASSERT_NO_FATAL_FAILURE(make_and_lose());
    TNAgent_Log::set_should_log(true);
    const std::string status = restore();
    TNAgent_Log::set_should_log(false);
    ASSERT_EQ("Succeeded", status) << last_log_;
    EXPECT_NE(std::string::npos, last_log_.find("records of the view's own could not be read")) << last_log_;
    expect_named(last_log_);
    expect_named(tna_log());
    // A file the server loaded is not the user's: never named as lost.
    EXPECT_EQ(std::string::npos, last_log_.find(src() + "/" + file_name(1) + " could not be read")) << last_log_;
    expect_sound_view();
}

// A Restore stopped (the agent killed) at each of its write transactions
// in turn, whose reply then never reaches the user: the Restore that
// completes it names the objects whose records were lost, in its reply and
// in tna.log, though the database it reads is no longer the damaged one.
TEST_P(RestoreUnreadOwnTest, TheRestoreThatCompletesAStoppedOneNamesThemAgain)
{
    const int kMost = 100;
    int nth = 1;
    for (; nth <= kMost; nth++) {
        SCOPED_TRACE("killed at write transaction " + std::to_string(nth));
        ASSERT_NO_FATAL_FAILURE(make_and_lose());
        sync_test::kill_db_writes(nth);
        const std::string first = restore();
        if (!sync_test::db_write_failed()) {
            ASSERT_EQ("Succeeded", first) << last_log_;
            break;
        }
        {
            ks_base_test::Capture quiet;
            (void)sync_test::start_db_again(storage(), [] {});
        }
        // Killed at a write after it had done its work and removed its
        // record (a write of the load's that came late): nothing is left to
        // complete.
        if (restore_record_pending(storage()).empty())
            continue;
        const size_t logged = tna_log().size();
        TNAgent_Log::set_should_log(true);
        const std::string status = restore();
        TNAgent_Log::set_should_log(false);
        ASSERT_EQ("Succeeded", status) << "stopped: " << first << "\n" << last_log_;
        EXPECT_NE(std::string::npos, last_log_.find("records of the view's own could not be read")) << last_log_;
        expect_named(last_log_);
        expect_named(tna_log().substr(logged));
        expect_sound_view();
    }
    EXPECT_LT(2, nth);
    EXPECT_GE(kMost, nth);
}

// The name records the walk goes up by, rewritten wrong before the
// objects' records are lost: a directory made to lie inside its own
// child, one inside itself, one in a place no record is at, and a name of
// an absurd length. The walk ends, names no path twice over, and names
// each object whose own name still reads.
TEST_P(RestoreUnreadOwnTest, WrongNameRecordsEndTheWalkAndNameNoDirectoryTwice)
{
    ASSERT_EQ(0, make(src(), "mine", TBS_FTYPE_DIR, 0755).status);
    ASSERT_EQ(0, make(src() + "/mine", "deep", TBS_FTYPE_DIR, 0755).status);
    ASSERT_EQ(0, make(src() + "/mine/deep", "pipe", TBS_FTYPE_FIFO, 0640).status);
    ASSERT_EQ(0, make(src() + "/mine/deep", "inner", TBS_FTYPE_DIR, 0755).status);
    ASSERT_EQ(0, make(src() + "/mine/deep/inner", "leaf", TBS_FTYPE_FIFO, 0640).status);
    ASSERT_EQ(0, make(src(), "stray", TBS_FTYPE_DIR, 0755).status);
    ASSERT_EQ(0, make(src() + "/stray", "kept", TBS_FTYPE_FIFO, 0640).status);
    ASSERT_EQ(0, make(src(), "far", TBS_FTYPE_LNK, 0777, "/nowhere").status);
    ASSERT_NO_FATAL_FAILURE(healthy_update());
    ASSERT_EQ(0, tna_db_trans_start(1));
    std::map<std::string, std::pair<DB_ADDR, tna_db_dir_ent_rec>> at;
    for (int s = d_recfrst(DB_DIR_ENT, &view_db_task, CURR_DB); s == S_OKAY; s = d_recnext(&view_db_task, CURR_DB)) {
        DB_ADDR a = 0;
        tna_db_dir_ent_rec e{};
        char name[260] = "";
        ASSERT_EQ(S_OKAY, d_crget(&a, &view_db_task, CURR_DB));
        ASSERT_EQ(S_OKAY, d_recread(&e, &view_db_task, CURR_DB));
        if (tna_db_dir_string_read(sizeof name, name, &e) == 0)
            at[name] = {a, e};
    }
    for (const char *n : {"mine", "deep", "pipe", "inner", "leaf", "stray", "far"})
        ASSERT_EQ(1u, at.count(n)) << n;
    const auto rewrite = [&](const char *n, const std::function<void(tna_db_dir_ent_rec &)> &change) {
        DB_ADDR a = at[n].first;
        tna_db_dir_ent_rec e = at[n].second;
        change(e);
        ASSERT_EQ(S_OKAY, d_crset(&a, &view_db_task, CURR_DB));
        ASSERT_EQ(S_OKAY, d_recwrite(&e, &view_db_task, CURR_DB));
    };
    // mine in deep (in mine); inner in inner; stray nowhere; far unreadable.
    rewrite("mine", [&](tna_db_dir_ent_rec &e) { e.dir_dba = at["pipe"].second.dir_dba; });
    rewrite("inner", [&](tna_db_dir_ent_rec &e) { e.dir_dba = at["leaf"].second.dir_dba; });
    rewrite("stray", [](tna_db_dir_ent_rec &e) { e.dir_dba = 0xfffffff0u; });
    rewrite("far", [](tna_db_dir_ent_rec &e) { e.name_len = 0xffff; });
    ASSERT_EQ(0, tna_db_trans_end(1));
    ASSERT_NO_FATAL_FAILURE(lose_records());
    const std::string status = restore();
    ASSERT_TRUE(status == "Succeeded" || status == "Failed") << last_log_;
    // The reply's message, before the log the reply names.
    const std::string said = last_log_.substr(0, last_log_.find("\n#"));
    std::vector<std::string> named;
    const std::string head = "The record of the view's own object ";
    for (size_t p = said.find(head); p != std::string::npos; p = said.find(head, p + 1)) {
        const size_t from = p + head.size(), end = said.find(" could not be read", from);
        ASSERT_NE(std::string::npos, end);
        named.push_back(said.substr(from, end - from));
    }
    for (const char *leaf : {"/mine", "/deep", "/pipe", "/inner", "/leaf", "/stray", "/kept"})
        EXPECT_EQ(1, std::count_if(named.begin(), named.end(),
                                   [&](const std::string &n) {
                                       return n.size() >= std::strlen(leaf) &&
                                              n.compare(n.size() - std::strlen(leaf), std::string::npos, leaf) == 0;
                                   }))
            << leaf << " in:\n" << said;
    for (const std::string &n : named) {
        // No directory twice on one path: a walk that went round.
        std::set<std::string> parts;
        size_t count = 0;
        for (size_t p = 0, q; p < n.size(); p = q + 1) {
            q = std::min(n.find('/', p), n.size());
            if (q > p) {
                parts.insert(n.substr(p, q - p));
                ++count;
            }
        }
        EXPECT_EQ(parts.size(), count) << n;
    }
    expect_sound_view();
}

INSTANTIATE_TEST_SUITE_P(Files, RestoreUnreadOwnTest,
                         ::testing::Values(Unread{"RecordsMissing", "db/tarn_db.d01", -1},
                                           Unread{"RecordsZeroed", "db/tarn_db.d01", 4096}),
                         [](const ::testing::TestParamInfo<Unread> &p) { return std::string(p.param.name); });

// Plausible but wrong attributes in the record of a directory of the
// user's, written as the engine writes (its page check stays valid), as
// damage may leave them: a mode that lets no file be made in it, or one that
// is no mode at all. The Restore does not fail on them: the directory comes
// back with its files, and with the mode it recorded where that is a mode,
// else a new directory's.
struct WrongMode {
    const char *name;
    uint32_t mode;
    bool damaged;     // the database is also found damaged: it is replaced
    uint32_t restored; // the user's directory's mode after the Restore
};

class RestoreWrongModeTest : public RestoreOwnTest, public ::testing::WithParamInterface<WrongMode> {
protected:
    // Writes mode into the record of the directory at path, and starts the
    // database and the view's caches again as a new run of the agent does.
    void write_mode(const std::string &path, uint32_t mode)
    {
        TNAgent_Metadata md(path, path, true);
        ASSERT_EQ(0, md.run()) << path;
        const uint32_t dbid = md.get_obj_handle().dbid;
        ASSERT_EQ(0, tna_db_trans_start(1));
        tbs_fstat_db_t fstat{};
        EXPECT_EQ(0, tna_db_inode_read(dbid, nullptr, nullptr, &fstat, nullptr, nullptr));
        fstat.mode = mode;
        EXPECT_EQ(0, tna_db_inode_rewrite(dbid, &fstat));
        ASSERT_EQ(0, tna_db_trans_end(1));
        ASSERT_EQ(0, locate_invalidate(1, nullptr, nullptr, nullptr, true));
    }
};

TEST_P(RestoreWrongModeTest, RestoreSucceedsAndKeepsTheUsersFiles)
{
    const WrongMode c = GetParam();
    const std::string mine = src() + "/mine", top = "in src\n", inner = "in mine\n";
    ASSERT_EQ(0, make(src(), "mine", TBS_FTYPE_DIR, 0750).status);
    ASSERT_EQ(0, make(src(), "top.txt", TBS_FTYPE_REG, 0644, top).status);
    ASSERT_EQ(0, make(mine, "in.txt", TBS_FTYPE_REG, 0644, inner).status);
    ASSERT_NO_FATAL_FAILURE(healthy_update());
    ASSERT_NO_FATAL_FAILURE(write_mode(mine, c.mode));
    if (c.damaged) {
        ASSERT_NO_FATAL_FAILURE(reopen_damaged(Damage{"KeyNodes", "db/tarn_db.k00", 20}));
    }

    ASSERT_EQ("Succeeded", restore()) << last_log_;
    EXPECT_EQ(top, bytes_of(src() + "/top.txt")) << last_log_;
    EXPECT_EQ(inner, bytes_of(mine + "/in.txt")) << last_log_;
    const Found m = find(mine);
    EXPECT_EQ(TBS_FTYPE_DIR, static_cast<int>(m.attrs.fstat.type));
    EXPECT_EQ(c.restored, m.attrs.fstat.mode & 07777u);
    EXPECT_EQ(server().model().server_gn, db_gn());
    EXPECT_EQ(src_lines(sync_test::vns_lines(vob_)),
              src_lines(sync_test::vns_model_lines(server().model(), clientops_test::fixture_vobs()[0].replica)));
    EXPECT_EQ(std::string(), vns_check_invariants());
}

INSTANTIATE_TEST_SUITE_P(
    Modes, RestoreWrongModeTest,
    ::testing::Values(WrongMode{"UnwritableInPlace", 0, false, 0}, WrongMode{"Unwritable", 0, true, 0},
                      WrongMode{"ReadOnly", 0555, true, 0555}, WrongMode{"NoMode", 0xdeadbeef, true, 0755},
                      WrongMode{"NoModeInPlace", 0xdeadbeef, false, 0755}),
    [](const ::testing::TestParamInfo<WrongMode> &p) { return std::string(p.param.name); });

// The record of one of the user's objects written wrong under a sound page
// check: a type that is none of the kinds, or a mode that is no mode. The
// Restore does not carry it as it is: what can be put back comes back (a
// file's bytes, a link's text) with a sane mode, what cannot is not served
// as a kind it never was, and the reply names each.
struct WrongRecord {
    const char *name;
    int type;          // the object the user made
    bool wrong_type;   // its type written wrong, else its mode
    int back;          // its kind after the Restore, 0: not put back
};

class RestoreWrongRecordTest : public RestoreOwnTest, public ::testing::WithParamInterface<WrongRecord> {};

TEST_P(RestoreWrongRecordTest, WhatCanBePutBackComesBackAndEachIsNamed)
{
    const WrongRecord c = GetParam();
    const std::string path = src() + "/mine", bytes = "the user's\n", text = "../" + file_name(1);
    ASSERT_EQ(0, make(src(), "mine", c.type, 0640, c.type == TBS_FTYPE_LNK ? text : bytes).status);
    ASSERT_NO_FATAL_FAILURE(healthy_update());
    const uint32_t dbid = find(path).handle.dbid;
    ASSERT_EQ(0, tna_db_trans_start(1));
    tbs_fstat_db_t fstat{};
    EXPECT_EQ(0, tna_db_inode_read(dbid, nullptr, nullptr, &fstat, nullptr, nullptr));
    (c.wrong_type ? fstat.type : fstat.mode) = c.wrong_type ? 0x5a : 0xdeadbeef;
    EXPECT_EQ(0, tna_db_inode_rewrite(dbid, &fstat));
    ASSERT_EQ(0, tna_db_trans_end(1));
    ASSERT_EQ(0, locate_invalidate(1, nullptr, nullptr, nullptr, true));

    ASSERT_EQ("Succeeded", restore()) << last_log_;
    EXPECT_NE(std::string::npos, last_log_.find("The database record of the view-private object " + path +
                                                " is damaged"))
        << last_log_;
    const Found f = find(path);
    if (c.back == 0) {
        EXPECT_NE(0, f.status) << last_log_;
    } else {
        ASSERT_EQ(0, f.status) << last_log_;
        EXPECT_EQ(c.back, static_cast<int>(f.attrs.fstat.type));
        EXPECT_EQ(0u, f.attrs.fstat.mode & ~07777u);
        if (c.back == TBS_FTYPE_LNK) {
            EXPECT_EQ(text, link_text(path));
        }
        if (c.back == TBS_FTYPE_REG) {
            EXPECT_EQ(bytes, bytes_of(path));
        }
    }
    expect_sound_view();
}

INSTANTIATE_TEST_SUITE_P(
    Records, RestoreWrongRecordTest,
    ::testing::Values(WrongRecord{"FileOfNoKind", TBS_FTYPE_REG, true, TBS_FTYPE_REG},
                      WrongRecord{"FileWithNoMode", TBS_FTYPE_REG, false, TBS_FTYPE_REG},
                      WrongRecord{"LinkWithNoMode", TBS_FTYPE_LNK, false, TBS_FTYPE_LNK},
                      WrongRecord{"FifoOfNoKind", TBS_FTYPE_FIFO, true, 0}),
    [](const ::testing::TestParamInfo<WrongRecord> &p) { return std::string(p.param.name); });

// The old database is evidence while the Restore reads it: the lookups
// that find where each of the user's objects was answer from what it
// holds, and nothing is stored into it or dropped from it until what the
// Restore carries is on disk whole (its record then names those places).
// Here a link's record is wrong and the caches are cold, so the lookups
// walk directories whose listings they would otherwise ask the server for.
struct ReadWatch {
    std::string storage;
    std::atomic<int> while_reading{0}; // the record on disk is the one before the lookups
    std::atomic<int> once_carried{0};  // it names the places the lookups found
};
ReadWatch g_read_watch;

void watch_engine_write(int, int64_t, size_t)
{
    restore_carry carry;
    bool found = false;
    if (restore_record_read(g_read_watch.storage, &carry, &found) != 0 || !found || carry.own.empty())
        return;
    const bool placed = std::any_of(carry.old_paths.begin(), carry.old_paths.end(),
                                    [](const std::string &p) { return !p.empty(); });
    (placed ? g_read_watch.once_carried : g_read_watch.while_reading)++;
}

TEST_F(RestoreOwnTest, ItsReadOfTheOldDatabaseWritesNothingToIt)
{
    const std::string text = "../" + file_name(1);
    ASSERT_EQ(0, make(src(), "mine", TBS_FTYPE_DIR, 0755).status);
    ASSERT_EQ(0, make(src() + "/mine", "far", TBS_FTYPE_LNK, 0777, text).status);
    ASSERT_EQ(0, make(src() + "/mine", "own.txt", TBS_FTYPE_REG, 0600, "the user's\n").status);
    ASSERT_NO_FATAL_FAILURE(healthy_update());
    const uint32_t dbid = find(src() + "/mine/far").handle.dbid;
    ASSERT_EQ(0, tna_db_trans_start(1));
    tbs_fstat_db_t fstat{};
    EXPECT_EQ(0, tna_db_inode_read(dbid, nullptr, nullptr, &fstat, nullptr, nullptr));
    fstat.mode = 0xdeadbeef;
    EXPECT_EQ(0, tna_db_inode_rewrite(dbid, &fstat));
    ASSERT_EQ(0, tna_db_trans_end(1));
    ASSERT_EQ(0, locate_invalidate(1, nullptr, nullptr, nullptr, true));

    g_read_watch.storage = storage();
    g_read_watch.while_reading = 0;
    g_read_watch.once_carried = 0;
    eio_set_write_observer(watch_engine_write);
    const std::string status = restore();
    eio_set_write_observer(nullptr);
    ASSERT_EQ("Succeeded", status) << last_log_;
    EXPECT_EQ(0, g_read_watch.while_reading.load());
    EXPECT_LT(0, g_read_watch.once_carried.load()) << "the carried record names no place the lookups found";
    EXPECT_NE(std::string::npos, last_log_.find("The database record of the view-private object " + src() +
                                                "/mine/far is damaged"))
        << last_log_;
    EXPECT_EQ(text, link_text(src() + "/mine/far"));
    EXPECT_EQ("the user's\n", bytes_of(src() + "/mine/own.txt"));
    expect_sound_view();
}

// While the Restore holds the old database as evidence, other requests
// are answered from what it holds or refused as a refused write (no
// damage): a lookup and a directory's listing answer what the view holds,
// a new directory is refused, and nothing of it is stored. Once the hold
// ends, the same request succeeds.
TEST_F(RestoreOwnTest, RequestsWhileTheDatabaseIsEvidenceAnswerOrAreRefusedTruly)
{
    ASSERT_EQ(0, make(src(), "mine", TBS_FTYPE_DIR, 0755).status);
    ASSERT_NO_FATAL_FAILURE(healthy_update());
    ASSERT_EQ(0, locate_invalidate(1, nullptr, nullptr, nullptr, true));
    const std::string file = src() + "/" + file_name(1);
    {
        const tna_db_evidence_scope evidence;
        ks_base_test::Capture quiet;
        EXPECT_EQ(0, find(file).status);
        EXPECT_EQ(0, run_op(korvid_sim::client_getmetadata_xml("51", file)).status());
        const Reply children = run_op(korvid_sim::client_getchildren_xml("52", src()));
        EXPECT_EQ(0, children.status()) << last_response();
        EXPECT_NE(std::string::npos, last_response().find("mine")) << last_response();
        EXPECT_NE(0, make(src(), "made", TBS_FTYPE_DIR, 0755, "", TBS_ST_EROFS).status);
    }
    EXPECT_NE(0, find(src() + "/made").status);
    EXPECT_EQ(0, make(src(), "made", TBS_FTYPE_DIR, 0755).status);
}

// A whole-view Restore stopped at each of its write transactions in turn,
// by a failing write or by a kill (every write from there on lost), of a
// sound database and of a damaged one (one whose pages fail their check,
// and one that does not open, its schema version file gone): after a new
// start, the next Restore brings back every object of the user's with its
// bytes, kind, mode, link text and hijack mark, and the directory's
// checkout, and the view equals the server's.
enum Harm { kSound, kKeyNodes, kNoSchemaVersion };

struct Stop {
    const char *name;
    bool kill;
    Harm damaged;
    bool only_hijacks; // a view whose own are hijacked files alone, which a
                       // sound database is replaced for too
};

// The view with every kind of the user's objects, the kind of stop set by
// the test (stop_).
class RestoreCarriedTest : public RestoreOwnTest {
protected:
    struct Own {
        std::string path;
        int type;
        unsigned mode;
        std::string text; // a file's bytes, a link's target
    };

    void make_every_kind()
    {
        if (stop_.only_hijacks)
            return make_hijacks();
        const std::string two = "one file, two names\n";
        // A mode the put-back's own (with the owner's bits) differs from.
        own_ = {{src() + "/empty", TBS_FTYPE_DIR, 0550, ""},
                {src() + "/mine", TBS_FTYPE_DIR, 0755, ""},
                {src() + "/up", TBS_FTYPE_LNK, 0, "../" + file_name(1)},
                {src() + "/mine/far", TBS_FTYPE_LNK, 0, "/nowhere/at/all"},
                {src() + "/pipe", TBS_FTYPE_FIFO, 0640, ""},
                {src() + "/one.txt", TBS_FTYPE_REG, 0644, two},
                {src() + "/mine/own.txt", TBS_FTYPE_REG, 0600, "the user's own file\n"}};
        for (const Own &o : own_) {
            const size_t slash = o.path.rfind('/');
            ASSERT_EQ(0, make(o.path.substr(0, slash), o.path.substr(slash + 1).c_str(), o.type,
                              o.type == TBS_FTYPE_LNK ? 0777 : o.mode, o.text)
                             .status)
                << o.path;
        }
        const Found one = find(src() + "/one.txt"), mine = find(src() + "/mine");
        view_vstat_t dir_vs{};
        bool_t current = 0;
        const ks_timeval_t now{0, 0};
        ASSERT_EQ(0, ns_link(&one.handle, &mine.handle, "two.txt", &now, &dir_vs, &current));
        own_.push_back({src() + "/mine/two.txt", TBS_FTYPE_REG, 0644, two});
        ASSERT_NO_FATAL_FAILURE(make_hijacks());
        ASSERT_EQ(0, run_op(korvid_sim::client_checkout_xml("31", src(), clientops_test::fixture_vobs()[0].replica,
                                                            kCheckout))
                         .status());
        ASSERT_NO_FATAL_FAILURE(expect_every_kind("made"));
    }

    // Two files of the server's the user hijacked with bytes of their own.
    void make_hijacks()
    {
        const Found dir = find(src());
        for (int i : {2, 3}) {
            const std::string name = file_name(i);
            const Found loaded = find(src() + "/" + name);
            ASSERT_EQ(0, ns_hijack_by_fh(&dir.handle, name.c_str(), &loaded.attrs));
            ASSERT_EQ(0, make(src(), name.c_str(), TBS_FTYPE_REG, 0644, "the user's edit of " + name + "\n").status);
            ASSERT_EQ(0, ns_hijack_by_fh(&dir.handle, name.c_str(), &loaded.attrs));
            hijacked_.push_back(src() + "/" + name);
        }
        ASSERT_NO_FATAL_FAILURE(healthy_update());
    }

    void expect_every_kind(const std::string &when)
    {
        SCOPED_TRACE(when + "\n" + last_log_);
        for (const Own &o : own_) {
            const Found f = find(o.path);
            ASSERT_EQ(0, f.status) << o.path;
            EXPECT_EQ(kPrivate, f.attrs.mtype) << o.path;
            EXPECT_EQ(o.type, static_cast<int>(f.attrs.fstat.type)) << o.path;
            if (o.mode != 0) {
                EXPECT_EQ(o.mode, f.attrs.fstat.mode & 07777u) << o.path;
            }
            if (o.type == TBS_FTYPE_LNK) {
                EXPECT_EQ(o.text, link_text(o.path));
            }
            if (o.type == TBS_FTYPE_REG) {
                EXPECT_EQ(o.text, bytes_of(o.path));
            }
        }
        if (!own_.empty()) {
            const Found a = find(src() + "/one.txt"), b = find(src() + "/mine/two.txt");
            EXPECT_EQ(0, std::memcmp(&a.attrs.obj_oid, &b.attrs.obj_oid, sizeof a.attrs.obj_oid));
            EXPECT_EQ(2u, b.attrs.fstat.nlink);
        }
        std::vector<std::string> marks;
        EXPECT_EQ(0, ns_view_get_hijacks(&marks));
        std::sort(marks.begin(), marks.end());
        EXPECT_EQ(hijacked_, marks);
        for (const std::string &p : hijacked_) {
            EXPECT_TRUE(find(p).hijacked) << p;
            EXPECT_EQ("the user's edit of " + p.substr(p.rfind('/') + 1) + "\n", bytes_of(p));
        }
        // A directory's checkout, also where the damage took its key.
        if (!stop_.only_hijacks) {
            std::vector<std::string> checkouts;
            EXPECT_EQ(0, ns_view_get_checkouts(&checkouts));
            EXPECT_EQ(std::vector<std::string>{src()}, checkouts);
            EXPECT_EQ(kCheckout, sync_test::checked_out_version(src()));
        }
    }

    static constexpr const char *kCheckout = "c11e0003.000000c0.0009.0b:0c:0d:0e:0f:0c";
    Stop stop_{"", false, kSound, false};
    std::vector<Own> own_;
    std::vector<std::string> hijacked_;
};

class RestoreStoppedTest : public RestoreCarriedTest, public ::testing::WithParamInterface<Stop> {
protected:
    void SetUp() override
    {
        stop_ = GetParam();
        RestoreCarriedTest::SetUp();
    }
};

TEST_P(RestoreStoppedTest, TheNextRestoreBringsBackEveryObjectOfTheUsers)
{
    const Stop c = stop_;
    ASSERT_NO_FATAL_FAILURE(make_every_kind());
    const int kMost = 400;
    int nth = 1;
    for (; nth <= kMost; nth++) {
        SCOPED_TRACE("write transaction " + std::to_string(nth));
        if (c.damaged == kKeyNodes) {
            ASSERT_NO_FATAL_FAILURE(reopen_damaged(Damage{"KeyNodes", "db/tarn_db.k00", 20}));
        } else if (c.damaged == kNoSchemaVersion) {
            // The database then does not open at all.
            ASSERT_EQ(0, tna_db_close_db());
            ASSERT_EQ(0, unlink((storage() + "/db/tarn_db_schema_version").c_str()));
            int created = 0;
            ks_base_test::Capture quiet;
            ASSERT_NE(0, tarn_db_open_by_state(&created));
            ASSERT_FALSE(tna_db_is_open());
        }
        if (c.kill)
            sync_test::kill_db_writes(nth);
        else
            sync_test::fail_db_write(nth, EIO);
        const std::string first = restore();
        const std::string first_log = last_log_;
        if (!sync_test::db_write_failed()) {
            // Past the Restore's last write transaction: it ran whole.
            ASSERT_EQ("Succeeded", first) << first_log;
            ASSERT_NO_FATAL_FAILURE(expect_every_kind("a Restore not stopped"));
            break;
        }
        std::string started;
        {
            ks_base_test::Capture quiet;
            started = sync_test::start_db_again(storage(), [] {});
        }
        // The Restore that completes the first is stopped too, at every
        // other place: the third completes both.
        if (nth % 2 == 0) {
            if (c.kill)
                sync_test::kill_db_writes(nth / 2);
            else
                sync_test::fail_db_write(nth / 2, EIO);
            const std::string second = restore();
            if (sync_test::db_write_failed()) {
                ks_base_test::Capture quiet;
                started += "; stopped again: " + second + sync_test::start_db_again(storage(), [] {});
            }
        }
        ASSERT_EQ("Succeeded", restore()) << "stopped: " << first << started << "\n" << first_log;
        ASSERT_NO_FATAL_FAILURE(expect_every_kind("stopped: " + first + started + "\n" + first_log));
        EXPECT_EQ(src_lines(sync_test::vns_lines(vob_)),
                  src_lines(sync_test::vns_model_lines(server().model(), clientops_test::fixture_vobs()[0].replica)));
    }
    EXPECT_LT(2, nth);
    EXPECT_GE(kMost, nth);
}

// A database whose start's recovery failed on a write is sound: an agent
// killed leaves it to the next start's recovery, whose dump the disk
// refuses. The start opens it for reading only, no damage, and every write
// answers the refused write. Once writes work again, the Restore reads the
// user's objects from it before it sets it aside, and every one comes back;
// or a start completes the recovery and the view is whole as it was.
TEST_F(RestoreCarriedTest, ADatabaseThatDidNotOpenForAFailedWriteIsReadFirst)
{
    for (const bool restore_it : {true, false}) {
        SCOPED_TRACE(restore_it ? "then a Restore" : "then a start");
        // The Restore brings every one back for the start's turn.
        if (restore_it) {
            ASSERT_NO_FATAL_FAILURE(make_every_kind());
        }
        // The agent's work ends with it, as a kill ends it.
        sync_test::settle_pool();
        char here[4096];
        ASSERT_NE(nullptr, getcwd(here, sizeof here));
        ASSERT_EQ(0, chdir(storage().c_str()));
        ASSERT_EQ(0, tarn_db_close());
        // As a killed agent leaves the state.
        ASSERT_EQ(0, tna_db_state_file_open());
        ASSERT_EQ(0, tna_db_state_change('m'));
        ASSERT_EQ(0, tna_db_state_file_close());
        const tarn_db_reformat_fn dump = tarn_db_set_reformat([](int) { return tbs_errno2status(EIO); });
        int created = 0;
        {
            ks_base_test::Capture quiet;
            EXPECT_EQ(0, tarn_db_init(&created));
        }
        tarn_db_set_reformat(dump);
        EXPECT_TRUE(tna_db_is_open());
        EXPECT_EQ(tbs_errno2status(EIO), tna_db_start_unwritten());
        char file[256], why[256];
        EXPECT_EQ(0, tna_db_start_damage(file, sizeof file, why, sizeof why));
        EXPECT_EQ(tbs_errno2status(EIO), tna_db_trans_start(1));
        if (restore_it) {
            ASSERT_EQ(0, chdir(here));
            ASSERT_EQ("Succeeded", restore()) << last_log_;
            // Nothing of the user's had to be kept aside.
            EXPECT_EQ(std::string::npos, last_log_.find("lost+found")) << last_log_;
        } else {
            ASSERT_EQ(0, chdir(here));
            ks_base_test::Capture quiet;
            EXPECT_EQ("", sync_test::start_db_again(storage(), [] {}));
            EXPECT_EQ(0, tna_db_start_unwritten());
        }
        ASSERT_NO_FATAL_FAILURE(expect_every_kind(restore_it ? "after the Restore" : "after the start"));
        expect_sound_view();
    }
}

// A view's own carried across a Restore is read back from its record
// whole; a record cut short or with any byte changed is refused, never
// read in part.
TEST(RestoreRecord, ReadsBackWholeAndRefusesACutOrAChangedByte)
{
    const std::string dir = korvid_test::make_temp_dir("restore-record");
    restore_carry c;
    c.rebuild = true;
    c.hijacked = {"alpha/src/f1.c", "alpha/src/f2.c"};
    c.held = {"alpha/src/f2.c"};
    tnagent_own_file f;
    std::memset(&f.fstat, 0, sizeof f.fstat);
    f.where.vob_uuid = TBS_UUID_NULL;
    f.where.oid = TBS_OID_NULL;
    f.where.oid.time_low = 7;
    f.where.pathname = "mine/one.txt";
    f.is_file = true;
    f.container = "00012/0000001234abcd";
    f.object = 0x80000012u;
    f.fstat.type = TBS_FTYPE_REG;
    f.fstat.mode = 0640;
    f.fstat.size = 42;
    tnagent_own_file l = f;
    l.where.pathname = "up";
    l.container.clear();
    l.link = "../f1.c";
    l.object = 0x80000013u;
    l.fstat.type = TBS_FTYPE_LNK;
    c.own = {f, l};
    c.old_paths = {"alpha/src/mine/one.txt", ""};
    tbs_oid_t version = TBS_OID_NULL;
    version.time_low = 99;
    c.checkouts = {{"alpha/src", version}};
    c.lost = {"1 records of the view's own could not be read.", "The object alpha/src/mine could not be read."};
    ASSERT_EQ(0, restore_record_write(dir, c));

    restore_carry back;
    bool found = false;
    ASSERT_EQ(0, restore_record_read(dir, &back, &found));
    ASSERT_TRUE(found);
    EXPECT_TRUE(back.rebuild);
    EXPECT_EQ(c.hijacked, back.hijacked);
    EXPECT_EQ(c.held, back.held);
    EXPECT_EQ(c.old_paths, back.old_paths);
    ASSERT_EQ(2u, back.own.size());
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(c.own[i].where.pathname, back.own[i].where.pathname);
        EXPECT_EQ(0, tbs_oid_cmp(&c.own[i].where.oid, &back.own[i].where.oid));
        EXPECT_EQ(c.own[i].is_file, back.own[i].is_file);
        EXPECT_EQ(c.own[i].container, back.own[i].container);
        EXPECT_EQ(c.own[i].link, back.own[i].link);
        EXPECT_EQ(c.own[i].object, back.own[i].object);
        EXPECT_EQ(0, std::memcmp(&c.own[i].fstat, &back.own[i].fstat, sizeof c.own[i].fstat));
    }
    ASSERT_EQ(1u, back.checkouts.size());
    EXPECT_EQ("alpha/src", back.checkouts[0].path);
    EXPECT_EQ(0, tbs_oid_cmp(&version, &back.checkouts[0].version));
    EXPECT_EQ(c.lost, back.lost);

    // One with nothing lost is written as a record without those lines
    // always was, and reads back with none.
    const std::string path = restore_record_path(dir);
    restore_carry none = c;
    none.lost.clear();
    ASSERT_EQ(0, restore_record_write(dir, none));
    ASSERT_EQ(0, restore_record_read(dir, &back, &found));
    EXPECT_TRUE(back.lost.empty());
    EXPECT_EQ(c.checkouts.size(), back.checkouts.size());

    ASSERT_EQ(0, restore_record_write(dir, c));
    const std::string whole = korvid_test::read_file(path);
    for (size_t cut : {size_t{0}, size_t{7}, size_t{15}, size_t{17}, whole.size() / 2, whole.size() - 1}) {
        korvid_test::write_file(path, whole.substr(0, cut));
        EXPECT_EQ(EBADMSG, restore_record_read(dir, &back, &found)) << "cut at " << cut;
        EXPECT_TRUE(found);
        EXPECT_TRUE(back.own.empty() && back.hijacked.empty()) << "cut at " << cut;
    }
    for (size_t at = 0; at < whole.size(); at += 7) {
        std::string changed = whole;
        changed[at] = static_cast<char>(changed[at] ^ 0x20);
        korvid_test::write_file(path, changed);
        EXPECT_EQ(EBADMSG, restore_record_read(dir, &back, &found)) << "byte " << at;
    }
    korvid_test::write_file(path, whole + "x");
    EXPECT_EQ(EBADMSG, restore_record_read(dir, &back, &found));
    ASSERT_EQ(0, restore_record_remove(dir));
    EXPECT_EQ(0, restore_record_read(dir, &back, &found));
    EXPECT_FALSE(found);
    korvid_test::remove_tree(dir);
}

// The lines of what could not be carried are read back byte for byte
// (a path may hold any byte), and a record whose count of them is absurd,
// though its check value adds up, is refused before memory is asked for.
TEST(RestoreRecord, LostLinesReadBackAsWrittenAndAnAbsurdCountIsRefused)
{
    const std::string dir = korvid_test::make_temp_dir("restore-record-lost");
    restore_carry c;
    c.lost = {std::string("a\nStatus: Succeeded\n"), std::string("\xff\xfe not text\0inside", 18), ""};
    ASSERT_EQ(0, restore_record_write(dir, c));
    restore_carry back;
    bool found = false;
    ASSERT_EQ(0, restore_record_read(dir, &back, &found));
    EXPECT_EQ(c.lost, back.lost);

    const std::string path = restore_record_path(dir);
    std::string whole = korvid_test::read_file(path);
    // The count follows the section tag, after the body's fixed head of 16
    // bytes and its five empty lists (4 bytes each, one more for the size).
    const size_t head = 16, count_at = head + 4 * 6 + 4;
    ASSERT_LT(count_at + 4, whole.size());
    ASSERT_EQ(3, whole[count_at]);
    for (size_t i = 0; i < 4; i++)
        whole[count_at + i] = '\xff';
    uint32_t h = 2166136261u;
    for (size_t i = head; i < whole.size(); i++) {
        h ^= static_cast<unsigned char>(whole[i]);
        h *= 16777619u;
    }
    for (size_t i = 0; i < 4; i++)
        whole[12 + i] = static_cast<char>((h >> (8 * i)) & 0xff);
    korvid_test::write_file(path, whole);
    EXPECT_EQ(EBADMSG, restore_record_read(dir, &back, &found));
    EXPECT_TRUE(back.lost.empty());
    korvid_test::remove_tree(dir);
}

// A record an unfinished Restore left that does not read whole is not
// trusted: the Restore names it, keeps it aside, and restores the view from
// what the database holds.
TEST_F(RestoreCarriedTest, ARecordThatDoesNotReadWholeIsNamedAndNotUsed)
{
    ASSERT_NO_FATAL_FAILURE(make_every_kind());
    const std::string record = restore_record_path(storage());
    korvid_test::write_file(record, "TNRSTR01 and then nothing that adds up");
    ASSERT_EQ("Succeeded", restore()) << last_log_;
    EXPECT_NE(std::string::npos, last_log_.find("The record an unfinished Restore left, " + record +
                                                ", could not be read"))
        << last_log_;
    EXPECT_NE(std::string::npos, last_log_.find("it was not used and was kept as " + record + ".damaged"))
        << last_log_;
    struct stat st {};
    EXPECT_EQ(0, stat((record + ".damaged").c_str(), &st));
    EXPECT_NE(0, stat(record.c_str(), &st));
    ASSERT_NO_FATAL_FAILURE(expect_every_kind("after the Restore"));
}

// A directory's checkout is found by its key, which damage of the key file
// takes away: the Restore reads it from the element records themselves, and
// the checkout comes back with everything else of the user's.
TEST_F(RestoreCarriedTest, ADirectorysCheckoutComesBackWhenItsKeyIsDamaged)
{
    ASSERT_NO_FATAL_FAILURE(make_every_kind());
    ASSERT_NO_FATAL_FAILURE(reopen_damaged(Damage{"KeyNodes", "db/tarn_db.k00", 20}));
    ASSERT_EQ("Succeeded", restore()) << last_log_;
    ASSERT_NO_FATAL_FAILURE(expect_every_kind("after the Restore"));
    expect_sound_view();
}

// Of a file with two names, the name whose container holds the bytes goes
// back first, also where it sits in a directory of the user's that comes
// back only after the other name (a Restore stopped after moving the bytes
// left them with that name): the directory made for it then takes the mode
// it recorded all the same. The record is what such a Restore leaves: the
// view holds none of the three any more.
TEST_F(RestoreOwnTest, ADirectoryMadeForTheBytesFirstTakesItsRecordedMode)
{
    const std::string bytes = "held by the name in the directory\n";
    const Found zdir = make(src(), "zdir", TBS_FTYPE_DIR, 0750);
    const Found b = make(src() + "/zdir", "b.txt", TBS_FTYPE_REG, 0644, bytes);
    const Found dir = find(src());
    view_vstat_t dir_vs{};
    bool_t current = 0;
    const ks_timeval_t now{0, 0};
    ASSERT_EQ(0, ns_link(&b.handle, &dir.handle, "a.txt", &now, &dir_vs, &current));
    ASSERT_NO_FATAL_FAILURE(healthy_update());

    restore_carry carry;
    carry.rebuild = true;
    uint32_t unread = 0;
    ASSERT_EQ(0, tarn_db_find_own_files(carry.own, &unread));
    ASSERT_EQ(3u, carry.own.size());
    carry.old_paths.assign(carry.own.size(), std::string());
    const std::string held = "00000/held-by-b";
    for (tnagent_own_file &f : carry.own) {
        if (f.where.pathname == "zdir/b.txt") {
            korvid_test::write_file(storage() + "/" TARN_STORAGE_ROOT "/" + held,
                                    korvid_test::read_file(storage() + "/" TARN_STORAGE_ROOT "/" + f.container));
            f.container = held;
        } else if (f.where.pathname == "a.txt") {
            f.container = "00000/moved-away";
        }
    }
    ASSERT_EQ(0, ns_remove(&dir.handle, "a.txt", &now, &dir_vs, &current));
    ASSERT_EQ(0, ns_remove(&zdir.handle, "b.txt", &now, &dir_vs, &current));
    ASSERT_EQ(0, ns_rmdir(&dir.handle, "zdir", &now, &dir_vs, &current));
    ASSERT_EQ(0, restore_record_write(storage(), carry));

    ASSERT_EQ("Succeeded", restore()) << last_log_;
    const Found back = find(src() + "/zdir");
    ASSERT_EQ(0, back.status) << last_log_;
    EXPECT_EQ(0750u, back.attrs.fstat.mode & 07777u) << last_log_;
    EXPECT_EQ(bytes, bytes_of(src() + "/zdir/b.txt")) << last_log_;
    EXPECT_EQ(bytes, bytes_of(src() + "/a.txt")) << last_log_;
    EXPECT_EQ(2u, find(src() + "/a.txt").attrs.fstat.nlink);
}

// Something else than a file at the record's name, as a hostile disk or
// user may leave it: the Restore does not wait on it nor take it, names it,
// keeps it aside, and restores the view from what the database holds.
TEST_F(RestoreCarriedTest, ARecordThatIsNoFileIsNamedAndNotUsed)
{
    ASSERT_NO_FATAL_FAILURE(make_every_kind());
    const std::string record = restore_record_path(storage());
    struct Kind {
        const char *name;
        std::function<void()> make;
    };
    const std::vector<Kind> kinds = {
        {"a directory",
         [&] {
             ASSERT_EQ(0, mkdir(record.c_str(), 0755));
             korvid_test::write_file(record + "/inside", "x");
         }},
        {"a FIFO", [&] { ASSERT_EQ(0, mkfifo(record.c_str(), 0600)); }},
        {"a symbolic link", [&] {
             ASSERT_EQ(0, restore_record_write(storage() + "/db", restore_carry()));
             ASSERT_EQ(0, symlink((storage() + "/db/restore.carry").c_str(), record.c_str()));
         }}};
    for (const Kind &k : kinds) {
        SCOPED_TRACE(k.name);
        ASSERT_NO_FATAL_FAILURE(k.make());
        ASSERT_EQ("Succeeded", restore()) << last_log_;
        EXPECT_NE(std::string::npos, last_log_.find("The record an unfinished Restore left, " + record +
                                                    ", could not be read"))
            << last_log_;
        struct stat st {};
        EXPECT_NE(0, lstat(record.c_str(), &st));
        ASSERT_NO_FATAL_FAILURE(expect_every_kind(k.name));
    }
}

// A record left by a much older Restore names a container the storage has
// since given to another file of the user's: that file keeps its bytes,
// and the record's file is named as coming back without them.
TEST_F(RestoreCarriedTest, AStaleRecordDoesNotTakeAnotherFilesBytes)
{
    ASSERT_NO_FATAL_FAILURE(make_every_kind());
    restore_carry carry;
    carry.rebuild = true;
    uint32_t unread = 0;
    std::vector<tnagent_own_file> own;
    ASSERT_EQ(0, tarn_db_find_own_files(own, &unread));
    for (const tnagent_own_file &f : own)
        if (f.where.pathname == "mine/own.txt") {
            tnagent_own_file old = f;
            old.where.pathname = "long-gone.txt";
            old.object = 1;
            carry.own.push_back(old);
        }
    ASSERT_EQ(1u, carry.own.size());
    carry.old_paths = {src() + "/long-gone.txt"};
    ASSERT_EQ(0, restore_record_write(storage(), carry));
    ASSERT_EQ("Succeeded", restore()) << last_log_;
    ASSERT_NO_FATAL_FAILURE(expect_every_kind("after the Restore"));
    EXPECT_NE(std::string::npos, last_log_.find("names bytes of the view-private file " + src() +
                                                "/long-gone.txt that another file of the view now holds"))
        << last_log_;
}

// A Restore completing a killed one runs in a new process, whose counter of
// container names starts at the clock where an earlier process's ran, and
// its new database gives dbids from the start again: names the user's old
// containers hold come up for the files it puts back. They are passed over,
// and every object comes back.
TEST_F(RestoreCarriedTest, AContainerNameAnEarlierProcessHoldsIsPassedOver)
{
    ASSERT_NO_FATAL_FAILURE(make_every_kind());
    std::vector<tnagent_own_file> own;
    uint32_t unread = 0;
    ASSERT_EQ(0, tarn_db_find_own_files(own, &unread));
    // The names this process's counter gives next, for each file the
    // server's directory holds and each dbid the new database may give it,
    // taken by files of the storage, as a new process started then would
    // meet them.
    char probe[1024] = "";
    tbs_oid_t oid{};
    ASSERT_EQ(0, tarn_storage_create(&oid, &oid, "", 1, probe, sizeof probe));
    const size_t head = 14; // bucket, separator, dbid
    const std::string counter_text = std::string(probe).substr(head);
    const unsigned long counter = std::stoul(counter_text, nullptr, 16);
    std::set<std::string> planted;
    for (const tnagent_own_file &f : own) {
        if (f.container.size() <= head + counter_text.size() || f.where.pathname.find('/') != std::string::npos)
            continue;
        const std::string bucket = f.container.substr(0, 6);
        const unsigned long dbid = std::stoul(f.container.substr(6, 8), nullptr, 16);
        const std::string suffix = f.container.substr(head + counter_text.size());
        for (unsigned long d = dbid & ~0xffffUL; d <= (dbid & ~0xffffUL) + 32; d++)
            for (unsigned long i = 1; i <= 16; i++) {
                char name[64];
                std::snprintf(name, sizeof name, "%08lx%06lx", d, counter + i);
                planted.insert(bucket + name + suffix);
            }
    }
    ASSERT_FALSE(planted.empty());
    for (const std::string &name : planted)
        korvid_test::write_file(storage() + "/" TARN_STORAGE_ROOT "/" + name, "");
    // Damage the Restore replaces the database for.
    ASSERT_NO_FATAL_FAILURE(reopen_damaged(Damage{"KeyNodes", "db/tarn_db.k00", 20}));
    ASSERT_EQ("Succeeded", restore()) << last_log_;
    ASSERT_NO_FATAL_FAILURE(expect_every_kind("after the Restore"));
}

// What the user makes while a Restore replaces a sound database (what it
// carries on disk, the old database not yet set aside) is refused as
// read-only, never stored into the database the Restore then drops: a
// directory, a link and a FIFO made from another thread are each refused,
// a lookup of that thread answers from the database, and once the Restore
// is done each can be made and stays.
TEST_F(RestoreCarriedTest, WhatTheUserMakesWhileItRunsIsRefusedAsReadOnlyNotLost)
{
    // Hijacked files alone: the sound database is replaced.
    stop_.only_hijacks = true;
    ASSERT_NO_FATAL_FAILURE(make_hijacks());
    struct Made {
        const char *name;
        int type;
        unsigned mode;
        std::string text;
    };
    const std::vector<Made> made = {{"made_dir", TBS_FTYPE_DIR, 0755, ""},
                                    {"made_link", TBS_FTYPE_LNK, 0777, "../" + file_name(1)},
                                    {"made_pipe", TBS_FTYPE_FIFO, 0640, ""}};
    int looked = -1, reached = 0;
    const std::string status = restore_acting_when_carried([&] {
        reached++;
        looked = find(src() + "/" + file_name(1)).status;
        for (const Made &m : made)
            EXPECT_NE(0, make(src(), m.name, m.type, m.mode, m.text, TBS_ST_EROFS).status) << m.name;
    });
    ASSERT_EQ("Succeeded", status) << last_log_;
    ASSERT_EQ(1, reached);
    EXPECT_EQ(0, looked);
    for (const Made &m : made)
        EXPECT_NE(0, find(src() + "/" + m.name).status) << m.name << "\n" << last_log_;
    ASSERT_NO_FATAL_FAILURE(expect_every_kind("after the Restore"));
    expect_sound_view();
    for (const Made &m : made) {
        const Found f = make(src(), m.name, m.type, m.mode, m.text);
        ASSERT_EQ(0, f.status) << m.name;
        EXPECT_EQ(m.type, static_cast<int>(f.attrs.fstat.type)) << m.name;
    }
    EXPECT_EQ("../" + file_name(1), link_text(src() + "/made_link"));
}

// While a Restore runs, what another thread asks is refused as read-only
// for every kind of change, and nothing of it is half done; the bytes the
// user writes meanwhile into a file of their own (the view takes no part in
// that) are the file's bytes after the Restore.
TEST_F(RestoreCarriedTest, ChangesWhileItRunsAreRefusedWholeAndWrittenBytesStay)
{
    ASSERT_NO_FATAL_FAILURE(make_every_kind());
    const std::string kEdit = "written while the Restore ran\n";
    int reached = 0;
    std::map<std::string, int> answered;
    const std::string status = restore_acting_when_carried([&] {
        reached++;
        const ks_timeval_t now{0, 0};
        view_vstat_t vs{};
        bool_t current = 0;
        const Found dir = find(src()), mine = find(src() + "/mine"), own = find(src() + "/mine/own.txt");
        view_set_attr_t mode{};
        mode.mask = VIEW_SATTR_PERM;
        mode.mode = 0666;
        answered["setattr"] = ns_setattr(&own.handle, &mode, &vs);
        answered["rename"] = ns_rename(&dir.handle, "one.txt", &mine.handle, "moved.txt", &now, &vs, &current);
        answered["remove"] = ns_remove(&dir.handle, "pipe", &now, &vs, &current);
        answered["rmdir"] = ns_rmdir(&dir.handle, "empty", &now, &vs, &current);
        answered["link"] = ns_link(&own.handle, &dir.handle, "third.txt", &now, &vs, &current);
        const std::string loaded = file_name(1);
        const Found server_file = find(src() + "/" + loaded);
        answered["hijack"] = ns_hijack_by_fh(&dir.handle, loaded.c_str(), &server_file.attrs);
        answered["unhijack"] = ns_unhijack_by_fh(&dir.handle, file_name(2).c_str());
        // The user's writes through the containers the view gave them.
        for (const std::string &p : {src() + "/mine/own.txt", hijacked_[0]}) {
            const int fd = open((storage() + "/" + container_of(p)).c_str(), O_WRONLY | O_TRUNC);
            ASSERT_LE(0, fd) << p;
            EXPECT_EQ(static_cast<ssize_t>(kEdit.size()), write(fd, kEdit.data(), kEdit.size()));
            close(fd);
        }
    });
    ASSERT_EQ("Succeeded", status) << last_log_;
    ASSERT_EQ(1, reached);
    for (const auto &a : answered)
        EXPECT_EQ(TBS_ST_EROFS, a.second) << a.first;
    for (Own &o : own_)
        if (o.path == src() + "/mine/own.txt")
            o.text = kEdit;
    for (const char *gone : {"/mine/moved.txt", "/third.txt"})
        EXPECT_NE(0, find(src() + gone).status) << gone;
    EXPECT_FALSE(find(src() + "/" + file_name(1)).hijacked);
    EXPECT_EQ(kEdit, bytes_of(hijacked_[0]));
    // Its edit put back as the checks below know it.
    korvid_test::write_file(storage() + "/" + container_of(hijacked_[0]),
                            "the user's edit of " + file_name(2) + "\n");
    ASSERT_NO_FATAL_FAILURE(expect_every_kind("after the Restore"));
    expect_sound_view();
}

// The user's own objects in a directory the view has not read whole are
// found from what the database holds when the server cannot be asked:
// offline, and from any other thread while a Restore holds the database.
TEST_F(RestoreCarriedTest, TheUsersOwnAreFoundWhenTheServerCannotBeAsked)
{
    ASSERT_NO_FATAL_FAILURE(make_every_kind());
    sync_test::settle_pool();
    // Their directory not read whole, and no name of it in the caches.
    const auto unread = [&] {
        uint32_t vob_dbid = 0;
        ASSERT_EQ(0, tarn_db_vob_lookup(&vob_, &vob_dbid));
        int removed = 0;
        tbs_oid_t oid;
        ASSERT_EQ(0, tarn_db_ver_set_readdir_done(vob_dbid, find(src()).handle.dbid, 0, &removed, &oid));
    };
    const auto expect_found = [&](const char *when) {
        ASSERT_EQ(0, locate_invalidate(1, nullptr, nullptr, "", false));
        for (const Own &o : own_) {
            const Found f = find(o.path);
            EXPECT_EQ(0, f.status) << when << ": " << o.path;
            EXPECT_EQ(o.type, static_cast<int>(f.attrs.fstat.type)) << when << ": " << o.path;
        }
    };
    ASSERT_NO_FATAL_FAILURE(unread());
    TNAgent_Server::set_online(0);
    expect_found("offline");
    TNAgent_Server::set_online(1);
    int reached = 0;
    const std::string status = restore_acting_when_carried([&] {
        reached++;
        expect_found("while a Restore runs");
    });
    ASSERT_EQ("Succeeded", status) << last_log_;
    EXPECT_EQ(1, reached);
    ASSERT_NO_FATAL_FAILURE(expect_every_kind("after the Restore"));
}

// A Restore ends its hold of the database on every road out: stopped by a
// write the disk refuses at each of its first write transactions, and run
// whole, no thread is refused for it afterwards.
TEST_F(RestoreCarriedTest, TheHoldEndsOnEveryRoadOut)
{
    stop_.only_hijacks = true;
    ASSERT_NO_FATAL_FAILURE(make_hijacks());
    const auto expect_free = [](const std::string &when) {
        EXPECT_FALSE(tna_db_held()) << when;
        bool from_other = true;
        std::thread([&] { from_other = tna_db_held_from_here(); }).join();
        EXPECT_FALSE(from_other) << when;
    };
    for (int nth = 1; nth <= 6; nth++) {
        sync_test::fail_db_write(nth, EIO);
        const std::string status = restore();
        const bool stopped = sync_test::db_write_failed();
        expect_free("write transaction " + std::to_string(nth) + ": " + status);
        if (stopped) {
            ks_base_test::Capture quiet;
            (void)sync_test::start_db_again(storage(), [] {});
        }
    }
    ASSERT_EQ("Succeeded", restore()) << last_log_;
    expect_free("a Restore run whole");
    ASSERT_NO_FATAL_FAILURE(expect_every_kind("after the Restore"));
}

// Directory reads the Restore put in the background before the old
// database was replaced name directories by that database's ids; run late,
// against the new one (the hold over), whatever each id names there now,
// they leave it sound and the user's objects as they were.
TEST_F(RestoreCarriedTest, ReadsQueuedBeforeTheRebuildRunLateWithOldIds)
{
    stop_.only_hijacks = true;
    ASSERT_NO_FATAL_FAILURE(make_hijacks());
    unsigned token = 0;
    std::set<uint32_t> ids;
    for (uint32_t id = 1; id <= 48; id++)
        ids.insert(id);
    g_at_carried = nullptr;
    TNAgent_View_Path::set_step_hook([](const char *step, int) {
        if (std::strcmp(step, "restore_carried") == 0 && g_at_carried)
            g_at_carried();
    });
    g_at_carried = [&] {
        token = tna_db_hold_token();
        ids.insert(find(src()).handle.dbid);
    };
    const std::string status = restore();
    TNAgent_View_Path::set_step_hook(nullptr);
    g_at_carried = nullptr;
    ASSERT_EQ("Succeeded", status) << last_log_;
    ASSERT_NE(0u, token);
    sync_test::settle_pool();
    uint32_t vob_dbid = 0;
    ASSERT_EQ(0, tarn_db_vob_lookup(&vob_, &vob_dbid));
    int listed = 0;
    for (uint32_t id : ids) {
        // As the reload finds it, before it has read the directory.
        int removed = 0;
        tbs_oid_t oid;
        (void)tarn_db_ver_set_readdir_done(vob_dbid, id, 0, &removed, &oid);
        TNAgent_Readdir_Scoreboard *entry =
            TNAgent_Readdir_Scoreboard::create(new TNAgent_Readdir_SB_req(vob_, id, true), true);
        ASSERT_NE(nullptr, entry) << id;
        TNAgent_BG_Readdir late(entry, vob_, id, token);
        if (late.handle_request() == 0)
            listed++;
    }
    // The directories among them were read again.
    EXPECT_LE(2, listed);
    sync_test::settle_pool();
    EXPECT_EQ(std::string(), vns_check_invariants());
    ASSERT_NO_FATAL_FAILURE(expect_every_kind("after the late reads"));
    expect_sound_view();
}

// An EndView while a Restore runs is not held up by it: it answers, the
// Restore then stops with what it carries kept on disk for the next one,
// and the database is held by no one.
TEST_F(RestoreCarriedTest, AnEndViewWhileItRunsEndsTheViewAndLeavesNoHold)
{
    stop_.only_hijacks = true;
    ASSERT_NO_FATAL_FAILURE(make_hijacks());
    TNAgent_Thread_Manager_Base *manager = TNAgent_Thread_Manager_Base::get_instance();
    std::atomic<bool> ended{false};
    int end_status = -1;
    const std::string status = restore_acting_when_carried([&] {
        // The EndView as a pool worker runs it; the connection handler's
        // part, terminating the manager once told to, stood in for.
        std::thread end([&] {
            end_status = run_op(korvid_sim::client_endview_xml("42")).status();
            ended = true;
        });
        for (int i = 0; i < 2000 && !ended; i++) {
            if (manager->should_exit())
                manager->terminate();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(ended.load()) << "the EndView waits for the Restore";
        end.join();
    });
    EXPECT_EQ(0, end_status);
    EXPECT_NE("Succeeded", status) << last_log_;
    EXPECT_FALSE(restore_record_pending(storage()).empty()) << last_log_;
    EXPECT_FALSE(tna_db_held());
    // The EndView holds the server's transfers for the rest of the agent's
    // life: the next test's agent begins without that hold.
    RClient_Session::get_session()->release_transfers();
}

// A directory read another thread put in the background before the
// Restore, its reply slow to come: the Restore's own reads and other
// threads' lookups meanwhile do not wait for it, its stores are refused,
// and the Restore, which replaces the database once that read is over,
// completes with every object of the user's back.
TEST_F(RestoreCarriedTest, AReadBegunBeforeItDoesNotHoldItUp)
{
    const char kContents[] = "Tarn_QVel::get_directory_contents_rpc";
    stop_.only_hijacks = true;
    ASSERT_NO_FATAL_FAILURE(make_hijacks());
    sync_test::settle_pool();
    const uint32_t dir = find(src()).handle.dbid;
    uint32_t vob_dbid = 0;
    ASSERT_EQ(0, tarn_db_vob_lookup(&vob_, &vob_dbid));
    int removed = 0;
    tbs_oid_t oid;
    ASSERT_EQ(0, tarn_db_ver_set_readdir_done(vob_dbid, dir, 0, &removed, &oid));
    server().hold(kContents);
    struct Release {
        korvid_sim::RemoteSim &sim;
        const char *rpc;
        ~Release() { sim.release(rpc); }
    } release{server(), kContents};
    std::thread([&] { TNAgent_Metadata::readdir_in_background(vob_, dir); }).join();
    ASSERT_TRUE(server().wait_held(kContents, 1));
    int looked = -1;
    g_at_carried = [&] {
        looked = find(src() + "/absent.c").status;
        // The reply comes while the Restore holds the database.
        server().release(kContents);
    };
    std::atomic<bool> done{false};
    std::string status;
    std::thread restoring([&] {
        TNAgent_View_Path::set_step_hook(at_restore_step);
        status = restore();
        TNAgent_View_Path::set_step_hook(nullptr);
        done = true;
    });
    for (int i = 0; i < 4000 && !done; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!done) {
        ADD_FAILURE() << "the Restore hangs";
        std::_Exit(1);
    }
    restoring.join();
    g_at_carried = nullptr;
    ASSERT_EQ("Succeeded", status) << last_log_;
    EXPECT_NE(0, looked);
    sync_test::settle_pool();
    ASSERT_NO_FATAL_FAILURE(expect_every_kind("after the Restore"));
    expect_sound_view();
}

INSTANTIATE_TEST_SUITE_P(Stops, RestoreStoppedTest,
                         ::testing::Values(Stop{"FailingWriteSound", false, kSound, false},
                                           Stop{"FailingWriteDamaged", false, kKeyNodes, false},
                                           Stop{"FailingWriteUnopened", false, kNoSchemaVersion, false},
                                           Stop{"FailingWriteHijacksOnly", false, kSound, true},
                                           Stop{"KillSound", true, kSound, false},
                                           Stop{"KillDamaged", true, kKeyNodes, false},
                                           Stop{"KillUnopened", true, kNoSchemaVersion, false},
                                           Stop{"KillHijacksOnly", true, kSound, true}),
                         [](const ::testing::TestParamInfo<Stop> &p) { return std::string(p.param.name); });

} // namespace
