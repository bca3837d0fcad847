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
#include "db_write_fault.h"
#include "update_faults_fixture.h"
#include "update_session.h"

#include "ns/ns_rpc.h"
#include "odfs/tarn_agent/TNAgent_Metadata.h"
#include "odfs/tarn_agent/TNAgent_Thread_Manager_Base.h"
#include "odfs/tarn_agent/TNAgent_View_db_object.h"

namespace {

using namespace update_faults_test;

const char kAdvice[] = "a Restore of the view rebuilds it from the server";
// The meta-type of a view-private file.
const vob_mtype_t kPrivate = 19;

// Bytes written over a file of the database, from a place to its end.
struct Damage {
    const char *name;
    const char *file;
    off_t from;        // bytes from here to the end are written over
    char byte;
    bool truncate;     // the file ends after them
    off_t length = 0;  // written over only so many bytes (0: to the end)
};

class DbDamageTest : public FrozenScopesTest {
protected:
    // Writes the damage with the database closed, as between two runs of
    // the agent, and starts the database again.
    void reopen_damaged(const Damage &d)
    {
        if (d.length == 0) {
            sync_test::reopen_overwritten(storage(), d.file, d.from, d.byte, d.truncate);
            return;
        }
        EXPECT_EQ(0, tna_db_close_db());
        const std::string path = storage() + "/" + d.file;
        const std::string bytes(static_cast<size_t>(d.length), d.byte);
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_LE(0, fd) << path;
        EXPECT_EQ(static_cast<ssize_t>(bytes.size()), pwrite(fd, bytes.data(), bytes.size(), d.from)) << path;
        close(fd);
        int created = 0;
        (void)tarn_db_open_by_state(&created);
    }

    // A view-private file the user makes at name in the directory at dir,
    // holding bytes in its container.
    void make_file(const std::string &dir, const char *name, const std::string &bytes)
    {
        TNAgent_Metadata md(dir, dir, true);
        ASSERT_EQ(0, md.run()) << md.get_error_text();
        view_set_attr_t attrs{};
        attrs.mask = VIEW_SATTR_PERM;
        attrs.type = 1;
        attrs.mode = 0640;
        view_fhandle_t file{};
        view_vstat_t vs, dir_vs;
        bool_t current = 0;
        uint32_t len = 0;
        char path[1024] = "";
        const ks_timeval_t now{0, 0};
        ASSERT_EQ(0, ns_create(&md.get_obj_handle(), name, &attrs, sizeof path - 1, &now, &file, &vs, path, &len,
                               &dir_vs, &current))
            << name;
        korvid_test::write_file(storage() + "/" + path, bytes);
    }

    // Runs a whole-view Restore; the log's trailer status.
    std::string restore()
    {
        Reply r = run_op(korvid_sim::client_restore_xml("41", "master=\"server\" hijack-treatment=\"keep\"", {}, true));
        const std::string log = korvid_test::read_file(r.child("log-file"));
        last_log_ = r.message + "\n" + log;
        return sync_test::session_status(sync_test::last_session(log, sync_test::kRestoreLogHead));
    }

    // Every file changed on the server: the update fails advising a Restore
    // once, the Restore succeeds, and the view ends as the server's.
    void expect_advised_restore();
};

// The view's lines under "src" equal the server's.
bool equal_to_server(const tbs_uuid_t &vob, const SimViewModel &model)
{
    return src_lines(sync_test::vns_lines(vob)) ==
           src_lines(sync_test::vns_model_lines(model, clientops_test::fixture_vobs()[0].replica));
}

void DbDamageTest::expect_advised_restore()
{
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
    // The damage is told by the advice, not again as a failed listing.
    EXPECT_EQ(std::string::npos, last_log_.find("list the directories an update placed")) << last_log_;
    // A database that did not open is the whole answer: no later step of
    // the update adds a failure of its own on it.
    if (!tna_db_is_open()) {
        EXPECT_EQ(std::string::npos, last_log_.find("Operation \"")) << last_log_;
    }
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

// An activity file written over keeps the database from opening at all:
// the Restore still makes a new one, loads it from the server, and keeps the
// old one aside, since nothing of the view's own could be read from it.
TEST_F(DbDamageTest, RestoreMakesANewDatabaseWhenTheOldOneDoesNotOpen)
{
    sync_test::reopen_overwritten(storage(), "db/orla.taf", 0, 'x', false);
    ASSERT_FALSE(tna_db_is_open());
    std::string restored;
    {
        ks_base_test::Capture quiet;
        restored = restore();
    }
    ASSERT_EQ("Succeeded", restored) << last_log_;
    EXPECT_NE(std::string::npos, last_log_.find("could not be opened: it was kept as " + storage() + "/db.damaged"))
        << last_log_;
    struct stat st {};
    EXPECT_EQ(0, stat((storage() + "/db.damaged/orla.taf").c_str(), &st));
    EXPECT_EQ(server().model().server_gn, db_gn());
    EXPECT_TRUE(equal_to_server(vob_, server().model()));
    {
        ks_base_test::Capture quiet;
        EXPECT_EQ("Succeeded", update()) << last_log_;
    }
}

// Damage the engine can tell, each where an update meets it first: a
// schema file that holds no version or an activity file that does not read
// as one (the database does not start), key nodes that fail their checks,
// a page in use that reads as zeros (a lost write), and one byte of a stored
// record that no read of the record can tell from a sound one (the page's
// check value alone finds it). Each update says the view's database is
// damaged and advises a Restore once, and that Restore brings the view back.
class DbDamageAdviceTest : public DbDamageTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(DbDamageAdviceTest, UpdateAdvisesARestoreThatBringsTheViewBack)
{
    const Damage d = GetParam();
    SCOPED_TRACE(d.file);
    reopen_damaged(d);
    expect_advised_restore();
}

INSTANTIATE_TEST_SUITE_P(Files, DbDamageAdviceTest,
                         ::testing::Values(Damage{"SchemaNotAVersion", "db/tarn_db_schema_version", 0, 'x', true},
                                           Damage{"ActivityFile", "db/orla.taf", 0, 'x', false},
                                           Damage{"KeyNodes", "db/tarn_db.k00", 20, '\xff', false},
                                           Damage{"ZerosOverAnObjectPage", "db/tarn_db.d01", 4096, '\0', false, 4096},
                                           Damage{"ZerosOverANamePage", "db/tarn_db.d05", 8192, '\0', false, 4096},
                                           Damage{"AByteOfAStoredRecord", "db/tarn_db.d01", 4096 + 84, 'Z', false, 1}),
                         [](const ::testing::TestParamInfo<Damage> &p) { return std::string(p.param.name); });

// A schema file that names a version no dump program reads: the start's
// reformat fails, and every later use of the database says that it needs
// one (not an unknown failure), so the update advises the Restore, which
// makes a new database.
TEST_F(DbDamageTest, AVersionNoReformatReadsIsAdvisedARestore)
{
    EXPECT_EQ(0, tna_db_close_db());
    korvid_test::write_file(storage() + "/db/tarn_db_schema_version", "7\n");
    int created = 0;
    {
        ks_base_test::Capture quiet;
        ASSERT_EQ(1023, tarn_db_open_by_state(&created));
    }
    uint32_t gn = 0;
    EXPECT_EQ(1023, tarn_db_get_vns_view_gn(&gn));
    expect_advised_restore();
}

// A schema file that begins as a version and goes on with other bytes (or
// that carries a sign) holds no version: it is damage like a file with no
// digits at all, reported naming the file, never a version the database is
// taken for (a healthy one) or reformatted from (the dump program of "2"
// reading a database of another schema).
TEST_F(DbDamageTest, ASchemaFileWithMoreThanItsVersionIsDamage)
{
    const std::string path = storage() + "/db/tarn_db_schema_version";
    for (const std::string &text :
         {std::string("1\xff\x80 7", 5), std::string("2\x01\x9c\n", 4), std::string("1\n\0\0", 4),
          std::string("+1\n"), std::string("-2\n")}) {
        SCOPED_TRACE(::testing::PrintToString(text));
        EXPECT_EQ(0, tna_db_close_db());
        korvid_test::write_file(path, text);
        int created = 0;
        ks_base_test::Capture log;
        EXPECT_EQ(1087, tarn_db_open_by_state(&created));
        EXPECT_NE(std::string::npos,
                  log.text().find("db/tarn_db_schema_version\": it holds no schema version"))
            << log.text();
    }
    expect_advised_restore();
}

// An agent killed while a commit was copied into the files leaves the
// activity file naming the log, the next start completing the copy from it.
// Bytes written over that log's records leave a commit no start can
// complete: the database does not open (no start ends the process), the
// log names the file, every update advises the Restore, and the Restore
// sets the database aside with the log and makes a new one.
TEST_F(DbDamageTest, ADamagedLogOfAnUnfinishedCommitIsAdvisedARestore)
{
    EXPECT_EQ(0, tna_db_close_db());
    ASSERT_NO_FATAL_FAILURE(sync_test::name_log_as_unfinished(storage()));
    for (int start = 0; start < 2; start++) {
        ks_base_test::Capture log;
        sync_test::reopen_overwritten(storage(), "db/orla.log", 0, '\xff', true);
        EXPECT_FALSE(tna_db_is_open());
        EXPECT_NE(std::string::npos, log.text().find("\"db/orla.log\": the commit db/orla.taf names cannot be "
                                                     "completed"))
            << log.text();
    }
    expect_advised_restore();
    struct stat st {};
    EXPECT_EQ(0, stat((storage() + "/db.damaged/orla.log").c_str(), &st));
}

// The user's own in a damaged database: a view-private file and a file
// hijacked over a loaded one (their bytes in their containers), and a
// checkout made on the server. Whatever the damage, the Restore succeeds,
// the view ends equal to the server's with the server's checkout, and no
// byte of the user's is lost: both files are back in their places, the
// hijacked one still hijacked although the index of the marks is what
// was damaged, or, where the database could not be read at all, their
// bytes are kept aside and the reply says where.
struct OwnDamage {
    Damage damage;
    bool put_back; // the files are found in what can be read of the database
};

class DbDamageOwnFilesTest : public DbDamageTest, public ::testing::WithParamInterface<OwnDamage> {
protected:
    static std::string src() { return clientops_test::fixture_vobs()[0].tag + "/src"; }

    using Found = sync_test::FoundObject;
    static Found find(const std::string &p) { return sync_test::find_object(p); }

    // The bytes the view gives for the file at p.
    std::string bytes_of(const std::string &p) { return sync_test::user_bytes(storage(), p); }

    // A view-private directory the user makes at name in the directory at dir.
    static void make_dir(const std::string &dir, const char *name)
    {
        const Found parent = find(dir);
        ASSERT_EQ(0, parent.status) << dir;
        view_set_attr_t attrs{};
        attrs.mask = VIEW_SATTR_PERM;
        attrs.mode = 0755;
        view_fhandle_t made{};
        view_vstat_t vs{}, dir_vs{};
        bool_t current = 0;
        const ks_timeval_t now{0, 0};
        ASSERT_EQ(0, ns_mkdir(&parent.handle, name, &attrs, &now, &made, &vs, &dir_vs, &current)) << name;
    }
    // A view-private file made and never written: no container on disk.
    void make_empty(const std::string &dir, const char *name)
    {
        ASSERT_NO_FATAL_FAILURE(make_file(dir, name, ""));
        const Found f = find(dir + "/" + name);
        char path[1024] = "";
        uint32_t len = 0;
        bool_t in_cache = 0;
        ASSERT_EQ(0, ns_get_cltxt(&f.handle, sizeof path - 1, &len, path, &in_cache, nullptr));
        ASSERT_EQ(0, unlink((storage() + "/" + path).c_str()));
    }

    // Writes the damage, and runs a Restore that must succeed and bring the
    // view to the server's generation.
    void restore_damaged(const Damage &d)
    {
        reopen_damaged(d);
        std::string restored;
        {
            ks_base_test::Capture quiet;
            restored = restore();
        }
        ASSERT_EQ("Succeeded", restored) << last_log_;
        EXPECT_EQ(server().model().server_gn, db_gn());
    }

    // A loaded directory "sub" in src with a file "g.c" the user hijacked
    // with bytes.
    void hijack_in_sub(const std::string &bytes)
    {
        const std::string sub_oid = "c11e0003.000000c0.0009.0b:0c:0d:0e:0f:73";
        server().edit_model([&](SimViewModel &m) {
            m.add_object(m.dir_of_path(src()),
                         SimViewModel::dir("sub", sub_oid, "c11e0003.000000c0.0009.0b:0c:0d:0e:0f:74"));
            m.add_object(sub_oid, SimViewModel::file("g.c", "", "", 9));
        });
        ASSERT_NO_FATAL_FAILURE(healthy_update());
        const std::string sub = src() + "/sub";
        const Found loaded = find(sub + "/g.c");
        ASSERT_EQ(0, loaded.status);
        const Found dir = find(sub);
        ASSERT_EQ(0, ns_hijack_by_fh(&dir.handle, "g.c", &loaded.attrs));
        ASSERT_NO_FATAL_FAILURE(make_file(sub, "g.c", bytes));
        ASSERT_EQ(0, ns_hijack_by_fh(&dir.handle, "g.c", &loaded.attrs));
        ASSERT_NO_FATAL_FAILURE(healthy_update());
        ASSERT_EQ(bytes, bytes_of(sub + "/g.c"));
    }

    static std::vector<std::string> hijacks()
    {
        std::vector<std::string> out;
        EXPECT_EQ(0, ns_view_get_hijacks(&out));
        return out;
    }
    static std::vector<std::string> checkouts()
    {
        std::vector<std::string> out;
        EXPECT_EQ(0, ns_view_get_checkouts(&out));
        return out;
    }
};

TEST_P(DbDamageOwnFilesTest, RestoreKeepsTheUsersFilesAndEndsEqualToTheServer)
{
    const OwnDamage c = GetParam();
    const std::string mine = src() + "/mine.txt", hijacked = src() + "/" + file_name(1);
    const std::string private_bytes = "the user's own file\n", hijacked_bytes = "the user's edit of f1\n";
    ASSERT_NO_FATAL_FAILURE(make_file(src(), "mine.txt", private_bytes));
    // A hijack: the loaded file gives way to one of the user's under its name.
    const Found loaded = find(hijacked);
    const Found dir = find(src());
    ASSERT_EQ(0, ns_hijack_by_fh(&dir.handle, file_name(1).c_str(), &loaded.attrs));
    ASSERT_NO_FATAL_FAILURE(make_file(src(), file_name(1).c_str(), hijacked_bytes));
    ASSERT_EQ(0, ns_hijack_by_fh(&dir.handle, file_name(1).c_str(), &loaded.attrs));
    server().edit_model([&](SimViewModel &m) {
        m.change_object(m.dir_of_path(src()), file_name(2), [](korvid_sim::SimEntry &e) { e.obj.checked_out = true; });
    });
    ASSERT_NO_FATAL_FAILURE(healthy_update());
    const std::vector<std::string> checked_out = {src() + "/" + file_name(2)};
    ASSERT_EQ(checked_out, checkouts());
    ASSERT_EQ(std::vector<std::string>{hijacked}, hijacks());
    ASSERT_EQ(private_bytes, bytes_of(mine));
    ASSERT_EQ(hijacked_bytes, bytes_of(hijacked));

    ASSERT_NO_FATAL_FAILURE(restore_damaged(c.damage));
    EXPECT_TRUE(equal_to_server(vob_, server().model()));
    EXPECT_EQ(checked_out, checkouts());
    EXPECT_NE(std::string::npos, last_log_.find("The view's database ")) << last_log_;
    if (c.put_back) {
        EXPECT_EQ(private_bytes, bytes_of(mine));
        EXPECT_EQ(kPrivate, find(mine).attrs.mtype);
        EXPECT_EQ(hijacked_bytes, bytes_of(hijacked));
        EXPECT_TRUE(find(hijacked).hijacked);
        EXPECT_EQ(std::vector<std::string>{hijacked}, hijacks());
    } else {
        // Nothing tells where they were: their bytes stay aside, named.
        for (const std::string &bytes : {private_bytes, hijacked_bytes}) {
            const std::string kept = clientops_test::files_holding(storage() + "/.s/lost+found", bytes);
            ASSERT_NE("", kept) << bytes;
            EXPECT_NE(std::string::npos, last_log_.find("kept as " + kept.substr(0, kept.size() - 1))) << last_log_;
        }
    }
    EXPECT_EQ(std::string(), vns_check_invariants());
    {
        ks_base_test::Capture quiet;
        EXPECT_EQ("Succeeded", update()) << last_log_;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, DbDamageOwnFilesTest,
    ::testing::Values(OwnDamage{{"KeyNodes", "db/tarn_db.k00", 20, '\xff', false}, true},
                      OwnDamage{{"ViewRecords", "db/tarn_db.d05", 20, '\xff', false}, true},
                      // Read with the schema version file and dictionary this
                      // version makes: every object of the user's comes back.
                      OwnDamage{{"SchemaNotAVersion", "db/tarn_db_schema_version", 0, 'x', true}, true},
                      OwnDamage{{"ActivityFile", "db/orla.taf", 0, 'x', false}, false}),
    [](const ::testing::TestParamInfo<OwnDamage> &p) { return std::string(p.param.damage.name); });

// More of the user's own in a damaged database: a view-private directory
// with a file of the same name as one in its loaded parent, a file in a
// private directory nested in it, and a file never written. Each comes back
// at its path with its bytes (or, where nothing can be read, its bytes are
// kept aside), and the view otherwise equals the server's.
TEST_P(DbDamageOwnFilesTest, RestoreKeepsFilesInPrivateDirectories)
{
    const OwnDamage c = GetParam();
    ASSERT_NO_FATAL_FAILURE(make_dir(src(), "mine"));
    ASSERT_NO_FATAL_FAILURE(make_dir(src() + "/mine", "deeper"));
    struct File {
        std::string dir;
        const char *name;
        std::string bytes;
    };
    const std::vector<File> files = {{src(), "same.txt", "the one in src\n"},
                                     {src() + "/mine", "same.txt", "the one in mine\n"},
                                     {src() + "/mine/deeper", "deep.txt", "the one deeper down\n"}};
    for (const File &f : files)
        ASSERT_NO_FATAL_FAILURE(make_file(f.dir, f.name, f.bytes));
    ASSERT_NO_FATAL_FAILURE(make_empty(src() + "/mine", "empty.txt"));
    ASSERT_NO_FATAL_FAILURE(healthy_update());
    for (const File &f : files)
        ASSERT_EQ(f.bytes, bytes_of(f.dir + "/" + f.name));

    ASSERT_NO_FATAL_FAILURE(restore_damaged(c.damage));
    EXPECT_TRUE(equal_to_server(vob_, server().model()));
    for (const File &f : files) {
        if (c.put_back) {
            EXPECT_EQ(f.bytes, bytes_of(f.dir + "/" + f.name)) << f.dir << "/" << f.name << "\n" << last_log_;
            EXPECT_EQ(kPrivate, find(f.dir + "/" + f.name).attrs.mtype) << f.name;
        } else {
            const std::string kept = clientops_test::files_holding(storage() + "/.s/lost+found", f.bytes);
            ASSERT_NE("", kept) << f.bytes;
            EXPECT_NE(std::string::npos, last_log_.find("kept as " + kept.substr(0, kept.size() - 1))) << last_log_;
        }
    }
    if (c.put_back) {
        const Found empty = find(src() + "/mine/empty.txt");
        EXPECT_EQ(0, empty.status) << last_log_;
        EXPECT_EQ(kPrivate, empty.attrs.mtype);
        EXPECT_EQ(0u, empty.attrs.fstat.size);
        // Nothing of the user's was left over to keep aside.
        EXPECT_EQ(std::string::npos, last_log_.find("lost+found")) << last_log_;
    }
    EXPECT_EQ(std::string(), vns_check_invariants());
    {
        ks_base_test::Capture quiet;
        EXPECT_EQ("Succeeded", update()) << last_log_;
    }
}

// The server has since loaded an element under a private file's name, and
// removed the directory that held a hijacked file: the user's bytes win the
// first name (hijacked over the loaded one), and those of the second are
// kept, at its place or, where the damage hides that place, aside and named.
TEST_P(DbDamageOwnFilesTest, RestoreKeepsFilesWhoseNamesTheServerChanged)
{
    const OwnDamage c = GetParam();
    const std::string taken = src() + "/taken.txt", mine = "mine before the server's\n";
    ASSERT_NO_FATAL_FAILURE(make_file(src(), "taken.txt", mine));
    const std::string edit = "my edit in a gone directory\n";
    ASSERT_NO_FATAL_FAILURE(hijack_in_sub(edit));

    server().edit_model([&](SimViewModel &m) {
        const std::string at = m.dir_of_path(src());
        m.add_object(at, SimViewModel::file("taken.txt", "c11e0003.000000c0.0009.0b:0c:0d:0e:0f:71",
                                            "c11e0003.000000c0.0009.0b:0c:0d:0e:0f:72", 7));
        m.remove_object(at, "sub");
    });
    ASSERT_NO_FATAL_FAILURE(restore_damaged(c.damage));
    if (c.put_back) {
        EXPECT_EQ(mine, bytes_of(taken)) << last_log_;
        EXPECT_TRUE(find(taken).hijacked);
    } else {
        EXPECT_NE("", clientops_test::files_holding(storage() + "/.s/lost+found", mine));
    }
    if (bytes_of(src() + "/sub/g.c") != edit) {
        const std::string kept = clientops_test::files_holding(storage() + "/.s/lost+found", edit);
        ASSERT_NE("", kept) << last_log_;
        EXPECT_NE(std::string::npos, last_log_.find("kept as " + kept.substr(0, kept.size() - 1))) << last_log_;
    }
    EXPECT_EQ(std::string(), vns_check_invariants());
    {
        ks_base_test::Capture quiet;
        EXPECT_EQ("Succeeded", update()) << last_log_;
    }
    if (c.put_back) {
        EXPECT_EQ(mine, bytes_of(taken)) << last_log_;
    }
}

// A healthy database holding hijacks alone is replaced whole: a hijacked
// file whose directory the server removed since goes back where it was, a
// view-private file in a directory of the view's own, rather than aside.
TEST_F(DbDamageOwnFilesTest, RestoreKeepsAHijackedFileWhoseDirectoryTheServerRemoved)
{
    const std::string edit = "my edit in a gone directory\n";
    ASSERT_NO_FATAL_FAILURE(hijack_in_sub(edit));
    server().edit_model([&](SimViewModel &m) { m.remove_object(m.dir_of_path(src()), "sub"); });
    std::string restored;
    {
        ks_base_test::Capture quiet;
        restored = restore();
    }
    ASSERT_EQ("Succeeded", restored) << last_log_;
    EXPECT_EQ(server().model().server_gn, db_gn());
    EXPECT_EQ(edit, bytes_of(src() + "/sub/g.c")) << last_log_;
    EXPECT_EQ(kPrivate, find(src() + "/sub/g.c").attrs.mtype);
    EXPECT_EQ(std::string::npos, last_log_.find("lost+found")) << last_log_;
    EXPECT_TRUE(hijacks().empty());
    EXPECT_EQ(std::string(), vns_check_invariants());
    {
        ks_base_test::Capture quiet;
        EXPECT_EQ("Succeeded", update()) << last_log_;
    }
    EXPECT_EQ(edit, bytes_of(src() + "/sub/g.c")) << last_log_;
}

// A database that does not open, twice in a row: the second one set aside
// keeps the first, and bytes kept aside never take the name of a file
// already in lost+found (the first Restore's, or one of the user's).
TEST_F(DbDamageOwnFilesTest, RestoreOfAnUnopenableDatabaseTwiceKeepsBoth)
{
    const Damage schema{"ActivityFile", "db/orla.taf", 0, 'x', false};
    const std::string lost = storage() + "/.s/lost+found";
    ASSERT_NO_FATAL_FAILURE(make_file(src(), "a.txt", "the first file\n"));
    // A file of the user's already in lost+found under the name the
    // container would take there.
    {
        const Found f = find(src() + "/a.txt");
        char path[1024] = "";
        uint32_t len = 0;
        bool_t in_cache = 0;
        ASSERT_EQ(0, ns_get_cltxt(&f.handle, sizeof path - 1, &len, path, &in_cache, nullptr));
        const std::string leaf = std::string(path).substr(std::string(path).rfind('/') + 1);
        ASSERT_EQ(0, mkdir(lost.c_str(), 0777));
        korvid_test::write_file(lost + "/" + leaf, "already in lost+found\n");
    }
    ASSERT_NO_FATAL_FAILURE(restore_damaged(schema));
    EXPECT_NE(std::string::npos, last_log_.find("kept as " + storage() + "/db.damaged and")) << last_log_;

    ASSERT_NO_FATAL_FAILURE(make_file(src(), "b.txt", "the second file\n"));
    ASSERT_NO_FATAL_FAILURE(healthy_update());
    ASSERT_NO_FATAL_FAILURE(restore_damaged(schema));
    const size_t at = last_log_.find("kept as " + storage() + "/db.damaged.");
    EXPECT_NE(std::string::npos, at) << last_log_;
    for (const char *bytes : {"already in lost+found\n", "the first file\n", "the second file\n"}) {
        const std::string kept = clientops_test::files_holding(lost, bytes);
        EXPECT_NE("", kept) << bytes;
    }
    const std::string second = clientops_test::files_holding(lost, "the second file\n");
    EXPECT_NE(std::string::npos, last_log_.find("kept as " + second.substr(0, second.size() - 1))) << last_log_;
    struct stat st {};
    EXPECT_EQ(0, stat((storage() + "/db.damaged/orla.taf").c_str(), &st));
    EXPECT_TRUE(equal_to_server(vob_, server().model()));
}

// A Restore whose write to the database fails part way (a failing disk)
// may fail, and says so; the next one succeeds, and the user's files are
// still all there, in place or kept aside and named.
TEST_F(DbDamageOwnFilesTest, RestoreInterruptedByAFailingWriteSucceedsWhenRunAgain)
{
    const Damage keys{"KeyNodes", "db/tarn_db.k00", 20, '\xff', false};
    const std::vector<std::pair<std::string, std::string>> files = {{"mine.txt", "the user's own file\n"},
                                                                    {"more.txt", "and another one\n"}};
    for (int nth = 1; nth <= 6; nth++) {
        SCOPED_TRACE("write transaction " + std::to_string(nth));
        for (const auto &f : files)
            ASSERT_NO_FATAL_FAILURE(make_file(src(), (std::to_string(nth) + f.first).c_str(), f.second));
        ASSERT_NO_FATAL_FAILURE(healthy_update());
        reopen_damaged(keys);
        std::string first;
        {
            ks_base_test::Capture quiet;
            sync_test::fail_db_write(nth, EIO);
            first = restore();
            (void)sync_test::db_write_failed();
        }
        const std::string first_log = last_log_;
        std::string again;
        {
            ks_base_test::Capture quiet;
            again = restore();
        }
        ASSERT_EQ("Succeeded", again) << first << "\n" << first_log << "\n" << last_log_;
        EXPECT_TRUE(equal_to_server(vob_, server().model())) << last_log_;
        for (const auto &f : files) {
            const std::string path = src() + "/" + std::to_string(nth) + f.first;
            if (bytes_of(path) == f.second)
                continue;
            EXPECT_NE("", clientops_test::files_holding(storage() + "/.s/lost+found", f.second))
                << path << "\n" << first_log << "\n" << last_log_;
        }
        EXPECT_EQ(std::string(), vns_check_invariants());
    }
}

// Random bytes in each data file of the database in turn, a few seeds
// each: every Restore succeeds, the view ends equal to the server's, and the
// user's files (a view-private one and a hijacked one) are back in place
// with their bytes or kept aside and named in the reply. More seeds:
//   KORVID_DB_DAMAGE_SEEDS=20 sync_db_damage_tests --gtest_filter='*RandomBytesInEach*'
TEST_F(DbDamageOwnFilesTest, RestoreAfterRandomBytesInEachDataFileKeepsTheUsersBytes)
{
    const std::vector<std::string> data = sync_test::db_data_files(storage());
    ASSERT_FALSE(data.empty());
    const int seeds = sync_test::db_damage_seeds(2);
    int trial = 0;
    for (size_t at = 0; at < data.size(); at++) {
        const std::string &file = data[at];
        for (int seed = 1; seed <= seeds; seed++, trial++) {
            const std::string own = "own" + std::to_string(trial) + ".txt";
            const std::string own_bytes = "view-private bytes of trial " + std::to_string(trial) + "\n";
            const std::string edit_bytes = "hijacked bytes of trial " + std::to_string(trial) + "\n";
            const std::string hijacked = src() + "/" + file_name(trial % kFiles);
            ASSERT_NO_FATAL_FAILURE(make_file(src(), own.c_str(), own_bytes));
            const Found loaded = find(hijacked);
            const Found dir = find(src());
            ASSERT_EQ(0, loaded.status) << hijacked;
            if (!loaded.hijacked) {
                ASSERT_EQ(0, ns_hijack_by_fh(&dir.handle, file_name(trial % kFiles).c_str(), &loaded.attrs));
                ASSERT_NO_FATAL_FAILURE(make_file(src(), file_name(trial % kFiles).c_str(), edit_bytes));
                ASSERT_EQ(0, ns_hijack_by_fh(&dir.handle, file_name(trial % kFiles).c_str(), &loaded.attrs));
            }
            const std::string hijack_bytes = bytes_of(hijacked);
            int opened = 0;
            const std::string what = sync_test::reopen_with_random_bytes(
                storage(), file, 64, static_cast<uint32_t>(at * 1000 + seed), &opened);
            SCOPED_TRACE(what);
            std::string restored;
            {
                ks_base_test::Capture quiet;
                restored = restore();
            }
            ASSERT_EQ("Succeeded", restored) << last_log_;
            EXPECT_TRUE(equal_to_server(vob_, server().model())) << last_log_;
            for (const auto &f : {std::make_pair(src() + "/" + own, own_bytes), std::make_pair(hijacked, hijack_bytes)}) {
                if (bytes_of(f.first) == f.second)
                    continue;
                const std::string kept = clientops_test::files_holding(storage() + "/.s/lost+found", f.second);
                ASSERT_NE("", kept) << f.first << "\n" << last_log_;
                EXPECT_NE(std::string::npos, last_log_.find(kept.substr(0, kept.find(' '))))
                    << f.first << "\n" << last_log_;
            }
            // No mark left without its file hides the server's.
            for (int i = 0; i < kFiles; i++)
                EXPECT_EQ(0, find(src() + "/" + file_name(i)).status) << file_name(i) << "\n" << last_log_;
            EXPECT_EQ(std::string(), vns_check_invariants());
        }
    }
}

// A view that holds a file of the user's is cleared in place, and no value
// of the old database stays there: an element record whose object was
// moved away, as damage leaves it, is entered again from the server
// instead of failing the Restore. The checkout of a directory, which the
// server does not give back, stays with its version.
TEST_F(DbDamageTest, RestoreInPlaceKeepsNoDamagedElementAndKeepsACheckedOutDirectory)
{
    const std::string src = clientops_test::fixture_vobs()[0].tag + "/src";
    ASSERT_NO_FATAL_FAILURE(make_file(src, "mine.txt", "the user's own file\n"));
    const std::string co = "c11e0003.000000c0.0009.0b:0c:0d:0e:0f:0c";
    ASSERT_EQ(0, run_op(korvid_sim::client_checkout_xml("31", src, clientops_test::fixture_vobs()[0].replica, co))
                     .status());
    std::vector<std::string> checkouts;
    ASSERT_EQ(0, ns_view_get_checkouts(&checkouts));
    ASSERT_EQ(std::vector<std::string>{src}, checkouts);
    ASSERT_EQ(co, sync_test::checked_out_version(src));
    const std::string f3 = src + "/" + file_name(3);
    TNAgent_Metadata loaded(f3, f3, true);
    ASSERT_EQ(0, loaded.run()) << loaded.get_error_text();
    view_vstat_t element{};
    loaded.get_vstat(&element);
    uint32_t node = 0;
    ASSERT_EQ(0, tarn_db_vns_elem_lookup(vob_handle(0), &element.elem_oid, &node));
    ASSERT_EQ(0, move_object(vob_handle(0), node, kNowhere));

    std::string restored;
    {
        ks_base_test::Capture quiet;
        restored = restore();
    }
    ASSERT_EQ("Succeeded", restored) << last_log_;
    EXPECT_TRUE(equal_to_server(vob_, server().model()));
    std::vector<std::string> privates;
    EXPECT_EQ(0, ns_view_get_privates(&vob_, &privates));
    EXPECT_EQ(std::vector<std::string>{src + "/mine.txt"}, privates);
    checkouts.clear();
    EXPECT_EQ(0, ns_view_get_checkouts(&checkouts));
    EXPECT_EQ(std::vector<std::string>{src}, checkouts);
    EXPECT_EQ(co, sync_test::checked_out_version(src));
    EXPECT_EQ(std::string(), vns_check_invariants());
}

// A listing of the VOB's root that a lookup started before the Restore and
// the server answers only after the Restore began: the Restore empties the
// database once the listing is stored, never under it, so the listing
// names nothing in the emptied database and the reload finds every
// directory where the server has it.
TEST_F(DbDamageTest, RestoreInPlaceWaitsForADirectoryReadBegunBeforeIt)
{
    const char kContents[] = "Tarn_QVel::get_directory_contents_rpc";
    const char kMetadata[] = "Tarn_QVel::getmetadata_rpc";
    const std::string src = clientops_test::fixture_vobs()[0].tag + "/src";
    ASSERT_NO_FATAL_FAILURE(make_file(src, "mine.txt", "the user's own file\n"));
    server().hold(kContents);
    server().hold(kMetadata);
    // The checkout lists the directory's parent, the VOB's root, in the
    // background.
    ASSERT_EQ(0, run_op(korvid_sim::client_checkout_xml("31", src, clientops_test::fixture_vobs()[0].replica,
                                                        "c11e0003.000000c0.0009.0b:0c:0d:0e:0f:0c"))
                     .status());
    ASSERT_TRUE(server().wait_held(kContents, 1, 2000));
    std::string restored;
    std::thread restore_thread([&] {
        ks_base_test::Capture quiet;
        restored = restore();
    });
    // The Restore asks for the emptied database's root first: the listing
    // is let go after that, or after a while when the Restore waits for it.
    server().wait_held(kMetadata, 1, 1000);
    server().release(kContents);
    TNAgent_Thread_Manager_Base::get_instance()->wait_for_background();
    server().release(kMetadata);
    restore_thread.join();

    ASSERT_EQ("Succeeded", restored) << last_log_;
    EXPECT_TRUE(equal_to_server(vob_, server().model()));
    EXPECT_EQ(std::string(), vns_check_invariants());
}

// A read of a file whose version record is damaged fails as any read the
// view cannot give (the driver's status), and the agent's log says the
// damage and advises the Restore that mends it; a version the database
// does not know advises nothing.
TEST_F(DbDamageTest, ReadOfAFileWhoseRecordIsDamagedFailsWithTheDamage)
{
    const std::string src = clientops_test::fixture_vobs()[0].tag + "/src";
    const sync_test::FoundObject file = sync_test::find_object(src + "/" + file_name(0));
    ASSERT_EQ(0, file.status);
    const std::string oid(reinterpret_cast<const char *>(&file.attrs.obj_oid), sizeof file.attrs.obj_oid);
    ASSERT_LT(0, sync_test::reopen_with_bytes_inverted(storage(), "db/tarn_db.d05", oid));

    char path[1024] = "";
    uint32_t len = 0;
    bool_t in_cache = 0;
    {
        ks_base_test::Capture log;
        EXPECT_EQ(1015, ns_get_cltxt(&file.handle, sizeof path - 1, &len, path, &in_cache, nullptr));
        EXPECT_NE(std::string::npos, log.text().find(kAdvice)) << log.text();
    }
    view_fhandle_t unknown = file.handle;
    unknown.dbid = 987654;
    std::string rel;
    ks_base_test::Capture log;
    EXPECT_EQ(1015, ns_get_vob_cltxt(&unknown, unknown.dbid, &rel));
    EXPECT_EQ(std::string::npos, log.text().find(kAdvice)) << log.text();
}

// Bytes written over a file of the closed database are damage the start
// finds exactly where a read uses them: page zero's numbers and marks and
// the pages in use, not the rest of page zero (its time and identity
// numbers, version text and tail) nor the pages past those in use.
TEST_F(DbDamageTest, TheStartFindsDamageExactlyInTheBytesAReadUses)
{
    const off_t page = 4096;
    struct Case {
        const char *leaf;
        off_t at;
        bool used;
    } cases[] = {
        {"tarn_db.d01", 4, true},           {"tarn_db.d01", 44, true},
        {"tarn_db.d01", page + 100, true},  {"tarn_db.k00", page + 3000, true},
        {"tarn_db.d01", 12, false},         {"tarn_db.d01", 22, false},
        {"tarn_db.d04", 232, false},        {"tarn_db.k00", 1185, false},
        {"tarn_db.d00", 3124, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.leaf) + " at " + std::to_string(c.at));
        EXPECT_EQ(0, tna_db_close_db());
        const std::string path = storage() + "/db/" + c.leaf;
        const std::string was = korvid_test::read_file(path);
        ASSERT_LT(static_cast<size_t>(c.at) + 6, was.size());
        EXPECT_EQ(c.used, sync_test::db_bytes_used(storage(), c.leaf, c.at, 6));
        std::string bad = was;
        for (off_t i = c.at; i < c.at + 6; ++i)
            bad[static_cast<size_t>(i)] = static_cast<char>(bad[static_cast<size_t>(i)] ^ 0x5A);
        korvid_test::write_file(path, bad);
        int created = 0;
        {
            ks_base_test::Capture quiet;
            (void)tarn_db_open_by_state(&created);
        }
        EXPECT_EQ(c.used, tna_db_found_damaged());
        EXPECT_EQ(0, tna_db_close_db());
        korvid_test::write_file(path, was);
        {
            ks_base_test::Capture quiet;
            ASSERT_EQ(0, tarn_db_open_by_state(&created));
        }
        ASSERT_FALSE(tna_db_found_damaged());
    }
    // The pages past those in use: none here but what a file may hold.
    const std::string d01 = korvid_test::read_file(storage() + "/db/tarn_db.d01");
    EXPECT_FALSE(sync_test::db_bytes_used(storage(), "tarn_db.d01", static_cast<off_t>(d01.size()) + page, 6));
}

} // namespace

