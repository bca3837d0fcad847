// Updates that meet an entry whose own database record is damaged on a
// path other than its removal: the server changes the file, renames it,
// adds a file below the damaged directory, or the load rule holding it was
// dropped. The damaged entry loses its name, the server's takes its place,
// and the update that met it fails naming the entry and advising a Restore;
// it does not hold the view's number back, and the next update succeeds
// with the view equal to the server's.
#include "update_faults_fixture.h"

namespace {

using namespace update_faults_test;

const char kAdvice[] = "a Restore of the view rebuilds it from the server";

class UpdateDamageTest : public UpdateFaultsTest {
protected:
    // Moves the object record of the entry at path (below VOB vob's tag)
    // away, as plant_ghost does to its own: the name stays, its object no
    // longer resolves.
    Ghost damage(size_t vob, const std::string &path)
    {
        Ghost g;
        const clientops_test::FixtureVob &v = clientops_test::fixture_vobs()[vob];
        const SimViewModel m = server().model();
        const size_t slash = path.rfind('/');
        const std::string dir = m.dir_of_path(v.tag + path.substr(0, slash));
        SimViewModel copy = m;
        const korvid_sim::SimEntry *e = copy.find(dir, path.substr(slash + 1));
        if (e == nullptr) {
            ADD_FAILURE() << "no " << path << " in the model";
            return g;
        }
        const tbs_oid_t oid = clientops_test::oid_from_text(copy.resolved(dir, *e).obj.oid);
        tbs_uuid_t uuid{};
        EXPECT_EQ(0, tbs_str_to_uuid(v.replica.c_str(), &uuid));
        vob_mtype_t mtype = 0;
        EXPECT_TRUE(TNAgent_View_db::obj_oid_to_dbid_mtype(&oid, uuid, &g.node, &mtype)) << path;
        g.vob = vob_handle(vob);
        EXPECT_EQ(0, move_object(g.vob, g.node, kNowhere)) << path;
        return g;
    }

    // The last update's log names the entry at path (from the VOB's tag)
    // as damaged and advises a Restore. Once the directories above it are
    // gone from the database, ".../" stands for them.
    void expect_damage_advised(const std::string &path)
    {
        const std::string leaf = path.substr(path.rfind('/') + 1);
        EXPECT_TRUE(std::regex_search(last_log_, std::regex("\nErrorMessage: +[^\n]*\"(" + path + "|\\.\\.\\./" +
                                                            leaf + ")\" is damaged")))
            << last_log_;
        EXPECT_NE(std::string::npos, last_log_.find(kAdvice)) << last_log_;
    }
};

// One path an update takes to a damaged entry.
struct DamageCase {
    const char *name;
    size_t vob;
    std::string damaged;                        // below the VOB's tag
    std::function<void(SimViewModel &)> before; // the server, before the damage
    std::function<void(SimViewModel &)> after;  // the server's change that meets it
    bool drop_rule;
};

const std::string kAlpha = "/alpha";
const std::string kBeta = "/beta";
const std::string kSrc = kAlpha + "/src";
const std::string kRule = kBeta + "/gone";

std::function<void(SimViewModel &)> add_file(const std::string &dir, const std::string &name)
{
    return [dir, name](SimViewModel &m) { m.add_object(m.dir_of_path(dir), SimViewModel::file(name, "", "", 3)); };
}

std::function<void(SimViewModel &)> add_dir(const std::string &parent, const std::string &name, unsigned n)
{
    return [parent, name, n](SimViewModel &m) {
        char ver[64], elem[64];
        std::snprintf(ver, sizeof ver, "c11e0003.%08x.0009.0b:0c:0d:0e:0f:09", n);
        std::snprintf(elem, sizeof elem, "c11e0004.%08x.0009.0b:0c:0d:0e:0f:09", n);
        m.add_object(m.dir_of_path(parent), SimViewModel::dir(name, ver, elem));
    };
}

const DamageCase kCases[] = {
    {"Change", 0, "/src/f3.c", nullptr,
     [](SimViewModel &m) {
         m.change_object(m.dir_of_path(kSrc), "f3.c", [](korvid_sim::SimEntry &e) { e.obj.size += 1; });
     },
     false},
    {"Rename", 0, "/src/f4.c", nullptr,
     [](SimViewModel &m) { ASSERT_NE(0u, korvid_sim::sim_move_name(m, kSrc + "/f4.c", kSrc + "/f4-moved.c")); },
     false},
    {"AddBelow", 0, "/src/sub",
     [](SimViewModel &m) {
         add_dir(kSrc, "sub", 0xd01)(m);
         add_file(kSrc + "/sub", "a.c")(m);
     },
     add_file(kSrc + "/sub", "b.c"), false},
    {"DroppedRule", 1, "/gone/kept.txt",
     [](SimViewModel &m) {
         add_dir(kBeta, "gone", 0xc01)(m);
         add_file(kRule, "kept.txt")(m);
     },
     nullptr, true},
};

class UpdateDamagePathTest : public UpdateDamageTest, public ::testing::WithParamInterface<size_t> {};

// The update that meets the damage commits the server's state but for what
// the damage hides, and fails naming it; the next one succeeds and leaves
// the server's view, and a later change there goes as any other.
TEST_P(UpdateDamagePathTest, ADamagedEntryHoldsNoLaterUpdate)
{
    const DamageCase &c = kCases[GetParam()];
    ASSERT_EQ(kAlpha, clientops_test::fixture_vobs()[0].tag);
    ASSERT_EQ(kBeta, clientops_test::fixture_vobs()[1].tag);
    TNAgent_ConfigSpec cache(storage());
    if (c.before) {
        server().edit_model(c.before);
        if (c.drop_rule) {
            ASSERT_EQ(0, cache.add_load_rules({kRule}));
        }
        ASSERT_NO_FATAL_FAILURE(healthy_update());
    }
    damage(c.vob, c.damaged);
    if (c.drop_rule) {
        ASSERT_EQ(0, cache.delete_load_rules({kRule}, true, false));
    }
    if (c.after)
        server().edit_model(c.after);
    // Another change beside it, which the failed update must bring.
    auto change_src = [this](int i) {
        server().edit_model([i](SimViewModel &m) {
            m.change_object(m.dir_of_path(kSrc), file_name(i), [](korvid_sim::SimEntry &e) { e.obj.size += 1; });
        });
    };
    change_src(1);
    {
        ks_base_test::Capture quiet;
        ASSERT_EQ("Failed", update()) << last_log_;
    }
    expect_damage_advised(clientops_test::fixture_vobs()[c.vob].tag + c.damaged);
    EXPECT_EQ(server().model().server_gn, db_gn()) << "the damage held the view's number";

    ASSERT_NO_FATAL_FAILURE(healthy_update());
    if (c.drop_rule) {
        tarn_scope_t scope{};
        EXPECT_EQ(1002, tarn_db_get_scope_by_name(kRule.c_str(), &scope)) << "the dropped rule stays";
    }
    change_src(2);
    ASSERT_NO_FATAL_FAILURE(healthy_update());
    // The damaged record itself may stay, unreachable; the rest is whole.
    const int gone = delete_object(vob_handle(c.vob), kNowhere);
    EXPECT_TRUE(gone == 0 || gone == 1002) << gone;
    EXPECT_EQ(std::string(), vns_check_invariants());
}

INSTANTIATE_TEST_SUITE_P(Paths, UpdateDamagePathTest, ::testing::Range<size_t>(0, sizeof kCases / sizeof kCases[0]),
                         [](const ::testing::TestParamInfo<size_t> &info) { return kCases[info.param].name; });

// A rename brings names refused past the path limit back under it, and
// the first pass, which commits, leaves their rule to be asked whole: a
// second pass does so at once and serves them. The damaged entry the first
// pass dropped still fails the update, which names it and advises a
// Restore once; the next update succeeds.
TEST_F(UpdateDamageTest, ADamagedEntryFailsTheUpdateWhoseSecondPassSucceeds)
{
    std::string deepest = kSrc;
    server().edit_model([&](SimViewModel &m) {
        for (unsigned level = 1; level <= 4; ++level) {
            const std::string name(250, static_cast<char>('a' + level));
            add_dir(deepest, name, 0xe00 + level)(m);
            deepest += "/" + name;
        }
        add_file(deepest, "deep.cc")(m);
    });
    ASSERT_EQ(1022u, (deepest + "/deep.cc").size());
    ASSERT_NO_FATAL_FAILURE(healthy_update());
    auto holds = [this](const std::string &path) {
        for (const std::string &line : sync_test::vns_lines(vob_))
            if (kAlpha + path_of(line) == path)
                return true;
        return false;
    };
    ASSERT_TRUE(holds(deepest + "/deep.cc"));
    const std::string parent = deepest.substr(0, deepest.rfind('/'));
    const std::string away = parent + "/" + std::string(255, 'e'), back = parent + "/" + std::string(240, 'e');
    server().edit_model([&](SimViewModel &m) { ASSERT_NE(0u, korvid_sim::sim_move_name(m, deepest, away)); });
    // The first refuses deep.cc and asks the rule whole next time; the
    // second, sent it whole, stores the refusal, which the rename back then
    // settles by asking the rule whole again.
    for (int round = 0; round < 2; ++round) {
        ks_base_test::Capture quiet;
        ASSERT_EQ("Failed", update()) << last_log_;
        ASSERT_FALSE(holds(away + "/deep.cc")) << "past the limit";
    }

    damage(0, "/src/f3.c");
    server().edit_model([&](SimViewModel &m) {
        m.change_object(m.dir_of_path(kSrc), "f3.c", [](korvid_sim::SimEntry &e) { e.obj.size += 1; });
        ASSERT_NE(0u, korvid_sim::sim_move_name(m, away, back));
    });
    {
        ks_base_test::Capture quiet;
        EXPECT_EQ("Failed", update()) << last_log_;
    }
    const size_t start = last_log_.rfind("\nStartTime:");
    ASSERT_NE(std::string::npos, start) << last_log_;
    const std::string session = last_log_.substr(start);
    expect_damage_advised(kSrc + "/f3.c");
    size_t advised = 0;
    for (size_t at = session.find(kAdvice); at != std::string::npos; at = session.find(kAdvice, at + 1))
        ++advised;
    EXPECT_EQ(1u, advised) << session;
    EXPECT_TRUE(holds(back + "/deep.cc")) << "the second pass serves it\n" << session;
    // The reply promises no later ask: the second pass made it.
    const std::string status = session.substr(std::min(session.size(), session.find("\nEndTime:")));
    EXPECT_EQ(std::string::npos, status.find("asked at the next update")) << session;
    EXPECT_EQ(server().model().server_gn, db_gn());

    ASSERT_NO_FATAL_FAILURE(healthy_update());
    EXPECT_TRUE(holds(back + "/deep.cc"));
    EXPECT_EQ(std::string(), vns_check_invariants());
}

// A write that fails with EIO or ENOSPC while an object is added is no
// damage: the update fails naming the add, without a word of damage or of
// a Restore, and the next one brings the object.
TEST_F(UpdateDamageTest, AFailingWriteIsNoDamage)
{
    for (int err : {EIO, ENOSPC}) {
        SCOPED_TRACE(err);
        tbs_oid_t elem{};
        server().edit_model([&](SimViewModel &m) {
            const std::string src = m.dir_of_path(kSrc);
            m.change_object(src, "f3.c", [](korvid_sim::SimEntry &e) { e.obj.size += 1; });
            elem = clientops_test::oid_from_text(m.resolved(src, *m.find(src, "f3.c")).elem.oid);
        });
        fail_commit(elem, 1, 1, err);
        {
            ks_base_test::Capture quiet;
            EXPECT_EQ("Failed", update()) << last_log_;
        }
        EXPECT_TRUE(commit_fault_fired());
        EXPECT_NE(std::string::npos, last_log_.find("Unable to add \"" + kSrc + "/f3.c\"")) << last_log_;
        EXPECT_EQ(std::string::npos, last_log_.find("is damaged")) << last_log_;
        EXPECT_EQ(std::string::npos, last_log_.find(kAdvice)) << last_log_;
        ASSERT_NO_FATAL_FAILURE(healthy_update());
    }
}

// A write the system refuses at any commit of an update (the begin of each
// scope, an add, the end of each scope, the end of the update): the update
// fails naming the errno, with no word of damage or of a Restore, and the
// next one, its writes working again, succeeds.
TEST_F(UpdateDamageTest, ACommitWhoseWriteIsRefusedNamesTheErrno)
{
    for (int err : {EIO, ENOSPC, EROFS, EDQUOT}) {
        int nth = 1;
        for (;; nth++) {
            SCOPED_TRACE(std::string(std::strerror(err)) + " at write transaction " + std::to_string(nth));
            server().edit_model([](SimViewModel &m) {
                m.change_object(m.dir_of_path(kSrc), "f3.c", [](korvid_sim::SimEntry &e) { e.obj.size += 1; });
            });
            std::string first;
            {
                ks_base_test::Capture quiet;
                sync_test::fail_db_write(nth, err);
                first = update();
            }
            if (!sync_test::db_write_failed()) {
                EXPECT_EQ("Succeeded", first) << last_log_;
                break;
            }
            EXPECT_EQ("Failed", first) << last_log_;
            EXPECT_TRUE(std::regex_search(last_log_, std::regex("\nErrorMessage: +[^\n]*: " +
                                                                std::string(std::strerror(err)) + "[.]")))
                << last_log_;
            EXPECT_EQ(std::string::npos, last_log_.find("unknown error")) << last_log_;
            EXPECT_EQ(std::string::npos, last_log_.find("is damaged")) << last_log_;
            EXPECT_EQ(std::string::npos, last_log_.find(kAdvice)) << last_log_;
            ASSERT_NO_FATAL_FAILURE(healthy_update());
        }
        // The begin and end of each scope, an add and the update's end.
        EXPECT_GE(nth, 6) << std::strerror(err);
    }
    EXPECT_EQ(std::string(), vns_check_invariants());
}

} // namespace
