// Random bytes written into each of the view database's data files, as a
// crash or a failing disk may leave them: each trial ends with the view
// equal to the server's, through the updates that follow or through the
// Restore the failing one advises.
//
// Bytes that land in a page in use fail its check when the database
// starts: the update that follows fails advising the Restore.
// Each trial prints its outcome ("TRIAL ...") for a run by hand:
//   KORVID_DB_DAMAGE_SEEDS=8 sync_db_damage_tests
#include "db_damage.h"
#include "update_faults_fixture.h"

#include "ns/ns_rpc.h"
#include "odfs/tarn_agent/TNAgent_Metadata.h"

namespace {

using namespace update_faults_test;

const char kAdvice[] = "a Restore of the view rebuilds it from the server";

class DbDamageTest : public UpdateFaultsTest {
protected:
    void SetUp() override
    {
        UpdateFaultsTest::SetUp();
        if (HasFatalFailure())
            return;
        // The server froze the view's scopes as the view holds them: a
        // Restore takes them from there.
        const auto frozen = sync_test::view_scopes_to_freeze();
        server().edit_model([&frozen](SimViewModel &m) { m.frozen_scopes = frozen; });
        ASSERT_FALSE(server().model().frozen_scopes.empty());
    }

    // Runs a whole-view Restore; the log's trailer status.
    std::string restore()
    {
        Reply r = run_op(korvid_sim::client_restore_xml("41", "master=\"server\" hijack-treatment=\"keep\"", {}, true));
        const std::string log = korvid_test::read_file(r.child("log-file"));
        last_log_ = r.message + "\n" + log;
        const size_t at = log.rfind("\nStatus:");
        if (at == std::string::npos)
            return "<no trailer>";
        const size_t start = log.find_first_not_of(' ', at + 8);
        return log.substr(start, log.find('\n', start) - start);
    }
};

// The view's lines under "src" equal the server's.
bool equal_to_server(const tbs_uuid_t &vob, const SimViewModel &model)
{
    return src_lines(sync_test::vns_lines(vob)) ==
           src_lines(sync_test::vns_model_lines(model, clientops_test::fixture_vobs()[0].replica));
}

TEST_F(DbDamageTest, RandomBytesInADataFileEndEqualToTheServer)
{
    const int seeds = sync_test::db_damage_seeds(2);
    const std::vector<std::string> files = sync_test::db_data_files(storage());
    ASSERT_FALSE(files.empty());
    int change = 0;
    for (const std::string &file : files) {
        for (size_t n : {6u, 40u}) {
            for (int s = 0; s < seeds; s++) {
                int opened = 0;
                const std::string what = sync_test::reopen_with_random_bytes(
                    storage(), file, n, static_cast<uint32_t>(1000 * n + s), &opened);
                SCOPED_TRACE(what);
                server().edit_model([&](SimViewModel &m) {
                    m.change_object(m.dir_of_path(clientops_test::fixture_vobs()[0].tag + "/src"),
                                    file_name(change++ % kFiles), [](korvid_sim::SimEntry &e) { e.obj.size += 1; });
                });
                // Damage may fail the first update and show at the next.
                std::string trailer;
                for (int u = 0; u < 2 && trailer != "Failed"; u++) {
                    ks_base_test::Capture quiet;
                    trailer = update();
                }
                const bool equal = trailer == "Succeeded" && db_gn() == server().model().server_gn &&
                                   equal_to_server(vob_, server().model());
                std::string restored = "-";
                if (!equal) {
                    const bool advised = last_log_.find(kAdvice) != std::string::npos;
                    EXPECT_TRUE(advised) << "opened " << opened << ", update " << trailer << "\n" << last_log_;
                    {
                        ks_base_test::Capture quiet;
                        restored = restore();
                    }
                    EXPECT_EQ("Succeeded", restored) << last_log_;
                    {
                        ks_base_test::Capture quiet;
                        trailer = update();
                    }
                    EXPECT_EQ("Succeeded", trailer) << last_log_;
                    EXPECT_TRUE(equal_to_server(vob_, server().model()));
                }
                std::printf("TRIAL %s opened=%d equal=%d restore=%s\n", what.c_str(), opened, equal, restored.c_str());
            }
        }
    }
}

// Bytes that land in a file's record fail their page's check when the
// database starts: it is read as far as it reads, the update fails advising
// a Restore, and the Restore rebuilds the database, so the view ends equal
// to the server and no damaged record stays, the old files kept aside, and
// the user's hijack mark is carried into the new one.
TEST_F(DbDamageTest, RestoreRebuildsADatabaseWithDamagedValues)
{
    const std::string src = clientops_test::fixture_vobs()[0].tag + "/src";
    TNAgent_Metadata dir(src, src, true);
    ASSERT_EQ(0, dir.run()) << dir.get_error_text();
    view_vstat_t vs{};
    vs.fstat.type = 1;
    vs.obj_oid.time_low = 0x9001u;
    vs.elem_oid.time_low = 0x9101u;
    ASSERT_EQ(0, ns_hijack_by_fh(&dir.get_obj_handle(), file_name(1).c_str(), &vs));
    const std::vector<std::string> hijacked = {src + "/" + file_name(1)};
    std::vector<std::string> marks;
    ASSERT_EQ(0, ns_view_get_hijacks(&marks));
    ASSERT_EQ(hijacked, marks);

    int opened = 0;
    SCOPED_TRACE(sync_test::reopen_with_random_bytes(storage(), "db/tarn_db.d05", 40, 40000u, &opened));
    ASSERT_EQ(0, opened);
    server().edit_model([&](SimViewModel &m) {
        m.change_object(m.dir_of_path(clientops_test::fixture_vobs()[0].tag + "/src"), file_name(0),
                        [](korvid_sim::SimEntry &e) { e.obj.size += 1; });
    });
    std::string restored;
    {
        ks_base_test::Capture quiet;
        ASSERT_EQ("Failed", update()) << last_log_;
        EXPECT_NE(std::string::npos, last_log_.find(kAdvice)) << last_log_;
        restored = restore();
    }
    ASSERT_EQ("Succeeded", restored) << last_log_;
    EXPECT_EQ(server().model().server_gn, db_gn());
    EXPECT_TRUE(equal_to_server(vob_, server().model()));
    // The damaged files are kept aside, out of the new database.
    EXPECT_NE(std::string::npos, last_log_.find("is damaged: it was kept as " + storage() + "/db.damaged"))
        << last_log_;
    EXPECT_EQ(std::string(), vns_check_invariants());
    marks.clear();
    EXPECT_EQ(0, ns_view_get_hijacks(&marks));
    EXPECT_EQ(hijacked, marks);
}

// A schema file written over keeps the database from opening at all: the
// Restore still makes a new one, loads it from the server, and keeps the
// old one aside, since nothing of the view's own could be read from it.
TEST_F(DbDamageTest, RestoreMakesANewDatabaseWhenTheOldOneDoesNotOpen)
{
    int opened = 0;
    SCOPED_TRACE(sync_test::reopen_with_random_bytes(storage(), "db/tarn_db_schema_version", 40, 40000u, &opened));
    ASSERT_NE(0, opened);
    std::string restored;
    {
        ks_base_test::Capture quiet;
        restored = restore();
    }
    ASSERT_EQ("Succeeded", restored) << last_log_;
    EXPECT_NE(std::string::npos, last_log_.find("could not be opened: it was kept as " + storage() + "/db.damaged"))
        << last_log_;
    struct stat st {};
    EXPECT_EQ(0, stat((storage() + "/db.damaged/tarn_db_schema_version").c_str(), &st));
    EXPECT_EQ(server().model().server_gn, db_gn());
    EXPECT_TRUE(equal_to_server(vob_, server().model()));
    {
        ks_base_test::Capture quiet;
        EXPECT_EQ("Succeeded", update()) << last_log_;
    }
}

// Damage the engine can tell, each where an update meets it first: a
// schema file that holds no version (the database does not start), and key
// nodes that fail their checks. Each update says the view's database is damaged and
// advises a Restore once, and that Restore brings the view back.
struct Damage {
    const char *name;
    const char *file;
    off_t from;        // bytes from here to the end are written over
    char byte;
    bool truncate;     // the file ends after them
};

class DbDamageAdviceTest : public DbDamageTest, public ::testing::WithParamInterface<Damage> {
protected:
    // Writes the damage with the database closed, as between two runs of
    // the agent, and starts the database again.
    void reopen_damaged(const Damage &d)
    {
        EXPECT_EQ(0, tna_db_close_db());
        const std::string path = storage() + "/" + d.file;
        struct stat st {};
        EXPECT_EQ(0, stat(path.c_str(), &st)) << path;
        const off_t end = d.truncate ? d.from + 16 : st.st_size;
        EXPECT_LT(d.from, end) << path;
        const std::string bytes(static_cast<size_t>(end - d.from), d.byte);
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | (d.truncate ? O_TRUNC : 0));
        EXPECT_LE(0, fd) << path;
        if (fd >= 0) {
            EXPECT_EQ(static_cast<ssize_t>(bytes.size()), pwrite(fd, bytes.data(), bytes.size(), d.from));
            close(fd);
        }
        int created = 0;
        (void)tarn_db_open_by_state(&created);
    }
};

TEST_P(DbDamageAdviceTest, UpdateAdvisesARestoreThatBringsTheViewBack)
{
    const Damage d = GetParam();
    SCOPED_TRACE(d.file);
    reopen_damaged(d);
    change_every_file();
    std::string updated, restored;
    {
        ks_base_test::Capture quiet;
        updated = update();
    }
    EXPECT_EQ("Failed", updated) << last_log_;
    const size_t at = last_log_.find(kAdvice);
    EXPECT_NE(std::string::npos, at) << last_log_;
    EXPECT_EQ(std::string::npos, last_log_.find(kAdvice, at + 1)) << "advised twice:\n" << last_log_;
    {
        ks_base_test::Capture quiet;
        restored = restore();
    }
    ASSERT_EQ("Succeeded", restored) << last_log_;
    EXPECT_EQ(server().model().server_gn, db_gn());
    EXPECT_TRUE(equal_to_server(vob_, server().model()));
    {
        ks_base_test::Capture quiet;
        EXPECT_EQ("Succeeded", update()) << last_log_;
    }
}

INSTANTIATE_TEST_SUITE_P(Files, DbDamageAdviceTest,
                         ::testing::Values(Damage{"SchemaNotAVersion", "db/tarn_db_schema_version", 0, 'x', true},
                                           Damage{"KeyNodes", "db/tarn_db.k00", 20, '\xff', false}),
                         [](const ::testing::TestParamInfo<Damage> &p) { return std::string(p.param.name); });

} // namespace
