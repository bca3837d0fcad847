// The loader: a hand-written dump with a line of each kind, the reader's
// and the handlers' edge cases as small dumps, parts, and the cases where a
// plain reading of a record would lose or damage data.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbengine/d_api.h"
#include "dumper_fixture.h"
#include "ks/base_capture.h"
#include "odfs/tnadb/tarn_storage.h"
#include "odfs/tnadb/tnagent_db_load.h"
#include "odfs/tnadb/tnagent_vns_obj.h"
#include "odfs/tnadb/tnagent_vns_scope.h"

namespace dumpertest {
namespace {

// ---- Tokens of hand-written dumps.
std::string O(uint32_t n) { return oid_text(tnadbtest::vns_oid(n)); }
// Only time_low is set and the other fields stay zero, so each n gives its own UUID and the tests
// can name a VOB by a small number such as 0x22.
tbs_uuid_t uuid_of(uint32_t n)
{
    tbs_uuid_t u{};
    u.time_low = n;
    return u;
}
std::string U(uint32_t n) { return uuid_text(uuid_of(n)); }
// The null oid as text. The builders pass it where a line must have an oid field but refers to no
// object.
const std::string N = oid_text(TBS_OID_NULL);
// A counted string is its byte length in decimal, a colon and the raw bytes: C("host:/v") gives
// "7:host:/v". The length comes from size(), so a string with a NUL or a newline inside is still
// written whole.
std::string C(const std::string &s) { return std::to_string(s.size()) + ":" + s; }
// Attribute blocks of the name space lines. The first two fields are the pair that inode lines
// also carry as type and mode: 2 with 1ed (octal 755) for a directory, 1 with 1a4 (octal 644) for
// a file.
const char *const kDirA11 = "2 1ed 0 0 0 7d0 0 0 0 0 0";
const char *const kFileA11 = "1 1a4 0 0 0 7d0 0 0 0 0 0";
// The eight time fields of an inode line, all zero for tests that don't look at times.
const char *const kNoTimes = "0 0 0 0 0 0 0 0";

// The VOB that the element and version builders below write into their lines. Tests that need a
// second one pass 0x22 to vob(), inode() or name().
const uint32_t kVob = 0xB0B;
// The part number is written in decimal and the start time in hex, so ver(1, 0x77) gives "Ver 1 1
// 77". All parts of one dump must carry the same time, and the loader's mismatch message prints
// the pair as 1:77l.
std::string ver(int part = 0, uint32_t time = 5)
{
    char b[64];
    std::snprintf(b, sizeof b, "Ver 1 %d %x\n", part, time);
    return b;
}
std::string vob(uint32_t u = kVob) { return "Vob " + U(u) + " " + C("host:/v") + " 0 0\n"; }
// An inode line: mtype and attribute type in hex as the dump has them.
std::string inode(uint32_t u, uint32_t oid, const std::string &mtype, const std::string &type, const std::string &mode,
                  const std::string &text = "")
{
    // The type goes in as text because the field is hex: "13" is 19, and the edge case that passes
    // "63" expects the message to say 99. The text is a container path for a file and the target
    // for a link.
    return "Inode " + U(u) + " " + O(oid) + " " + mtype + " " + type + " " + mode + " SID:1. SID:1. 0 " + kNoTimes +
           " " + C(text) + "\n";
}
std::string name(uint32_t u, uint32_t dir, const std::string &n, const std::string &target)
{
    // The target is a finished token and not a number, so a caller can pass N for a name without
    // an object or O(999) for an object that the dump doesn't hold.
    return "Name " + U(u) + " " + O(dir) + " " + C(n) + " " + target + " 0 0 0 " + N + " " + N + "\n";
}
// The root of the VOB: element 1, directory version 2, in the default scope.
std::string root(const std::string &flags = "1 0 0 0")
{
    // The default scope's oid is asked from the library, as the loaded scope must be the one the
    // database code looks for. The three lines stand in order of reference: the root line names
    // the scope, element 1 and the VOB, and the caller has to put vob() before them.
    const std::string def = oid_text(*tna_db_def_scope_oid());
    return "Lr-Scope " + def + " 1 1 0 0 " + C("Automatic") + "\nVns-Element " + U(kVob) + " " + O(1) + " " + N +
           " 2 bb8 0 0 " + kDirA11 + "\nVns-Root-Dir " + U(kVob) + " " + O(1) + " " + O(2) + " " + def +
           " 1 bb8 0 " + flags + " " + kDirA11 + "\n";
}
std::string elem(uint32_t oid, uint32_t mtype)
{
    // Only type 2 gets directory attributes. Every other value, such as the 5 used for files here,
    // gets the file block.
    return "Vns-Element " + U(kVob) + " " + O(oid) + " " + N + " " + std::to_string(mtype) + " bb8 0 0 " +
           (mtype == 2 ? kDirA11 : kFileA11) + "\n";
}
// A version (mtype 3 or 6) of element e named n under parent, flags f1..f4.
std::string version(uint32_t parent, uint32_t e, uint32_t v, uint32_t mtype, const std::string &n,
                    const std::string &flags = "1 0 0 0")
{
    // The parent is the oid of a directory version, not of its element: the root's children pass
    // 2, not 1. Of the flags, a first one of 0 makes the link entry not valid and a third one of 1
    // makes the version stale, and a lookup then answers 1033 in both cases.
    const std::string def = oid_text(*tna_db_def_scope_oid());
    return "Vns-Version " + U(kVob) + " " + O(parent) + " " + O(e) + " " + O(v) + " " + def + " 1 " +
           std::to_string(mtype) + " bb8 0 " + flags + " 64 " + (mtype == 3 ? kDirA11 : kFileA11) + " " + C(n) +
           "\n";
}

// The first part has the bare file name and the later ones a suffix, so part 1 is
// "tarn_db.dump_file.1". The two literals are joined before the number is added.
std::string part_file(int n) { return n == 0 ? TNA_DB_DUMP_FILE : TNA_DB_DUMP_FILE "." + std::to_string(n); }
bool exists(const std::string &path)
{
    // Any failure of stat counts as absent, not only a missing file. Paths are relative, so the
    // answer depends on the working directory of the test.
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}
void write_part(int n, const std::string &text) { korvid_test::write_file(part_file(n), text); }

// The loader's view of a database: the one under test is closed and set
// aside in state "d", as the reformat leaves it, then loaded; messages are
// kept.
struct LoadRun {
    // Stays -1 until the load has returned, so a run that never got there can't pass for a
    // success.
    int rc = -1;
    std::string messages;
};
LoadRun run_load()
{
    // The state is changed first, while the database is still open; only then is it closed and its
    // directory moved. The dump parts lie outside "db", so the rename leaves them where the loader
    // looks for them.
    EXPECT_EQ(tna_db_state_change('d'), 0);
    tna_db_close_db();
    if (exists("db")) {
        EXPECT_EQ(std::rename("db", "db.dumped"), 0);
    }
    LoadRun r;
    // Capture begins only after the old database is out of the way, so the text holds the load's
    // messages alone. It has to be read while the capture object still exists.
    ks_base_test::Capture cap;
    r.rc = tna_db_load_db();
    r.messages = cap.text();
    return r;
}

// Every test starts with a freshly created database. Tests that loop over cases call TearDown and
// SetUp themselves between cases, so both must work more than once within one test.
class LoadTest : public tnadbtest::ViewDbTest {
protected:
    void SetUp() override
    {
        ViewDbTest::SetUp();
        // A fatal failure in the base SetUp returns only from that function. Without this check,
        // create() would run on a half-made fixture.
        if (HasFatalFailure()) return;
        create();
    }
    void TearDown() override
    {
        // The hook and the part limit are set through plain functions and outlive the fixture
        // object. Left in place, they would change the loads and dumps of the next test or of the
        // next case in a loop.
        tna_db_load_set_record_hook(nullptr);
        tna_db_dump_set_part_limit(0);
        ViewDbTest::TearDown();
    }

public:
    // Public, like inode_of, because the edge cases' checks call it through a LoadTest reference,
    // which protected access would not allow. Callers have a transaction open. A failed lookup is
    // recorded as a test failure here, so a bare call is already a check.
    uint32_t vob_id(uint32_t u = kVob)
    {
        uint32_t id = 0;
        tbs_uuid_t uu = uuid_of(u);
        EXPECT_EQ(tna_db_vob_lookup(&uu, &id), 0);
        return id;
    }
    // The inode of oid: its attributes and text.
    int inode_of(uint32_t oid, tbs_fstat_db_t *f, std::string *text = nullptr, uint32_t u = kVob)
    {
        // The steps run only while rc is 0, and the first error is what the caller gets. The
        // attributes are read before the text, so *f may be filled even when reading the text
        // fails.
        uint32_t id = 0;
        tbs_oid_t o = tnadbtest::vns_oid(oid);
        int rc = tna_db_inode_lookup(vob_id(u), &o, &id);
        if (rc == 0) rc = tna_db_inode_read(id, nullptr, nullptr, f, nullptr, nullptr);
        // Large enough for any text the loader takes: the edge cases show that 1024 bytes are
        // refused, which leaves at most 1023 and the closing NUL.
        char buf[1024];
        if (rc == 0 && text != nullptr && (rc = tna_db_inode_read_text(id, buf, sizeof buf)) == 0) *text = buf;
        return rc;
    }
};

// ---------------------------------------------------------------- golden

std::string golden()
{
    return korvid_test::read_file(std::string(LOAD_SEED_DIR) + "/golden");
}

TEST_F(LoadTest, GoldenDumpLoadsEveryLineKind)
{
    write_part(0, golden());
    LoadRun r = run_load();
    // Fatal, because all later checks read what this load should have stored.
    ASSERT_EQ(r.rc, 0) << r.messages;
    EXPECT_NE(r.messages.find("Loading DB"), std::string::npos);
    // A skipped record doesn't change the status, it only leaves an "Unable to" message. This line
    // is therefore what proves that no golden record was dropped.
    EXPECT_EQ(r.messages.find("Unable"), std::string::npos) << r.messages;
    EXPECT_EQ(state_file().substr(0, 1), "i");
    EXPECT_FALSE(exists(part_file(0))) << "a clean load removes the dump";

    ASSERT_EQ(tna_db_trans_start(0), 0);
    // Vob and Setwork: the VOB with both bits, and one made for the setwork.
    char text[256];
    tbs_uuid_t u1 = uuid_of(kVob), u2 = uuid_of(0xB0B2);
    EXPECT_EQ(tna_db_vob_read(&u1, sizeof text, text, nullptr), 0);
    EXPECT_STREQ(text, "host:/vob");
    EXPECT_EQ(tna_db_vob_read(&u2, sizeof text, text, nullptr), 0);
    EXPECT_STREQ(text, "Unknown:created_by_reformat");

    // Inode: set-id bits dropped, 64-bit size, both SIDs, the times in
    // their places, the container text.
    tbs_fstat_db_t f;
    std::string t;
    ASSERT_EQ(inode_of(501, &f, &t), 0);
    EXPECT_EQ(f.mode, 0x1EDu);
    // 5 GiB doesn't fit in 32 bits. A size cut to that width would read as 1 GiB, so the value
    // shows that the whole width survives.
    EXPECT_EQ(f.size, 5LL << 30);
    EXPECT_EQ(f.usid.type, 2);
    EXPECT_EQ(f.gsid.type, 0);
    EXPECT_EQ(f.atime.tv_sec, 1);
    EXPECT_EQ(f.xtime.tv_usec, 8);
    EXPECT_EQ(t, "ab/c d");
    // Inode lines, as the builder above shows, have no field for a link count, so the number has
    // to come from the names loaded after the inode.
    EXPECT_EQ(f.nlink, 2u) << "two names";
    // A link's text is no container path: absolute and ".." are kept.
    ASSERT_EQ(inode_of(502, &f, &t), 0);
    EXPECT_EQ(t, "/abs/../x");
    // All bits set is kept for a link, while the edge case "cover type without a mode" has the
    // same value refused for a file.
    EXPECT_EQ(f.mode, 0xFFFFFFFFu);

    // Name: flags, hijack, white-out, a name with a newline and one >= 0x80.
    uint32_t dir = 0, obj = 0, state = 0;
    tbs_oid_t d = tnadbtest::vns_oid(500);
    ASSERT_EQ(tna_db_inode_lookup(vob_id(), &d, &dir), 0);
    ASSERT_EQ(tna_db_dir_entry_lookup(dir, "a b\nc", &obj, &state), 0);
    // NOPRIV is in the mask but not in the expected value, so the check also proves that this flag
    // is clear. Other bits of the state are ignored.
    EXPECT_EQ(state & (TNA_DB_ENT_RESET | TNA_DB_ENT_NOPRIV | TNA_DB_ENT_HIJACKED),
              TNA_DB_ENT_RESET | TNA_DB_ENT_HIJACKED);
    tbs_oid_t h1, h2;
    ASSERT_EQ(tna_db_hijack_get(dir, "a b\nc", &h1, &h2), 0);
    EXPECT_EQ(oid_text(h1), O(801));
    EXPECT_EQ(oid_text(h2), O(802));
    ASSERT_EQ(tna_db_dir_entry_lookup(dir, "\xe9t\xe9x", &obj, &state), 0);
    EXPECT_EQ(state & TNA_DB_ENT_NOPRIV, TNA_DB_ENT_NOPRIV);
    // A white-out is an entry that exists without an object: the lookup succeeds and gives object
    // 0. A name that was never there answers 1002 instead.
    ASSERT_EQ(tna_db_dir_entry_lookup(dir, "gone", &obj, &state), 0);
    EXPECT_EQ(obj, 0u);

    // Cr: the body with its NUL and newline.
    _tbs_cr_compressed_t *cr = nullptr;
    tbs_oid_t c1 = tnadbtest::vns_oid(600);
    ASSERT_EQ(tna_db_cr_get(&c1, 1, &cr), 0);
    // The length of 8 is given because the body has a NUL after three bytes, where a plain C
    // string would end. The same holds for cr->data, which is compared through its stored length.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(cr->data), cr->length), std::string("cr\n\0body", 8));
    tna_db_cr_free(cr);

    // View and scope values beyond what their creators take.
    uint32_t gn = 0;
    EXPECT_EQ(tna_db_get_vns_view_gn(&gn), 0);
    EXPECT_EQ(gn, 7u);
    tna_db_vns_view_rec view;
    // The record is read straight through the database engine: the first view record is made the
    // current one, then copied out.
    ASSERT_EQ(d_recfrst(VNS_VIEW, &view_db_task, CURR_DB), 0);
    ASSERT_EQ(d_recread(&view, &view_db_task, CURR_DB), 0);
    EXPECT_EQ(view.view_gn_first, 3u);
    tbs_oid_t s = tnadbtest::vns_oid(10);
    uint32_t sdba = 0;
    tna_db_lr_scope_rec scope;
    // The lookup gives only the record's address. The whole record is then read, so that done_gn,
    // load_flags and op_state can be checked along with the number.
    ASSERT_EQ(tna_db_lookup_lr_scope_oid(&s, &sdba), 0);
    ASSERT_EQ(tna_db_vns_read(sdba, LR_SCOPE, &scope, "test"), 0);
    EXPECT_EQ(scope.gn, 5u);
    EXPECT_EQ(scope.done_gn, 4u);
    EXPECT_EQ(scope.load_flags, TNA_DB_SCOPE_HAS_REFUSALS);
    EXPECT_EQ(scope.op_state, 2);
    std::string refused;
    EXPECT_EQ(tna_db_get_lr_scope_refusals(&s, &refused), 0);
    EXPECT_EQ(refused, "whole=1\nwhy\t/vob/src/q\n");

    // Name space: checked-out element, root's rddir_done, stale version,
    // link entry not valid.
    const uint32_t vob = vob_id(), vdba = vob & ~TNA_DB_DBID_BIT;
    uint32_t e = 0, root_id = 0, v = 0;
    tbs_oid_t eo = tnadbtest::vns_oid(3), co;
    ASSERT_EQ(tna_db_vns_elem_lookup(vob, &eo, &e), 0);
    int flag = 0;
    ASSERT_EQ(tna_db_elem_get_checkedout(vob, e, &co, &flag), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(oid_text(co), O(4));
    tbs_oid_t ro = tnadbtest::vns_oid(2), vo = tnadbtest::vns_oid(4);
    ASSERT_EQ(tna_db_vns_ver_lookup(vob, &ro, &root_id), 0);
    int found = 0;
    uint32_t dba = 0;
    tna_db_dir_ver_rec dv;
    ASSERT_EQ(tna_db_dir_ver_lookup(vdba, root_id, &found, &dba), 0);
    ASSERT_EQ(tna_db_vns_read(dba, DIR_VER, &dv, "test"), 0);
    EXPECT_EQ(dv.rddir_done, 1);
    EXPECT_EQ(tna_db_vns_ver_lookup(vob, &vo, &v), 1033) << "stale";
    uint32_t n = 0;
    EXPECT_EQ(tna_db_vns_ver_lookup_name(vob, root_id, "lnk", &n, nullptr, nullptr, nullptr), 1033) << "not valid";
    EXPECT_EQ(tna_db_trans_end(0), 0);

    // The configuration record that referred forward keeps its reference:
    // dumped again, it still names the second one's derived object.
    ASSERT_EQ(tna_db_dump_write(1), 0);
    // The clean load removed the first dump, so the file read here is the one just written from
    // the loaded database.
    std::string again = korvid_test::read_file(part_file(0));
    EXPECT_NE(again.find(" 1 " + U(kVob) + " " + O(600) + " 1 " + O(700) + " 1 " + U(kVob) + "\n"), std::string::npos)
        << again;
}

// ---------------------------------------------------------------- edge cases

struct EdgeCase {
    const char *what;
    std::string body;       // records between "Ver" and "Eof"
    // 1008 is for a line that can't be decoded, which stops the load. A record that decodes but
    // can't be stored is skipped with a message, and the load still returns 0.
    int rc;                 // the load's status
    const char *message;    // a text the messages must hold ("" none)
    // False with a status of 0 means that something was skipped: the dump is then kept although
    // the load went through.
    bool parts_removed;     // a clean load without skipped records
    // May be null. Otherwise it runs after the load inside an open transaction.
    std::function<void(LoadTest &)> check;
};

TEST_F(LoadTest, EdgeCases)
{
    const std::string base = vob() + inode(kVob, 500, "2", "2", "1ed");
    // Each length is the first one refused: 256 bytes for a name and 1024 for a text. The case
    // just below the limit drops one byte with substr(1) and loads with 255.
    std::string long_name(256, 'n'), long_text(1024, 't');
    // The explicit length keeps the bytes after the NUL; without it the name would be just "a".
    const std::string nul_name("a\0b", 3);
    const std::vector<EdgeCase> cases = {
        {"colon apart from the digits", "Vob " + U(7) + " 4 :abcd 0 0\n", 1008,
         "Unable to decode record at line 4", false, nullptr},
        {"name at its limit", name(kVob, 500, long_name, N), 1008, "Unable to decode record at line 4", false, nullptr},
        {"text at its limit", inode(kVob, 501, "13", "1", "1a4", long_text), 1008, "Unable to decode record", false,
         nullptr},
        {"name just below its limit", name(kVob, 500, long_name.substr(1), N), 0, "", true, nullptr},
        {"keywords are case-sensitive", "vob " + U(7) + " " + C("x") + " 0 0\n", 1008,
         "Unable to decode record at line 4", false, nullptr},
        {"hex wider than 32 bits", "Vob " + U(7) + " " + C("x") + " 100000000 0\n", 1008, "Unable to decode", false,
         nullptr},
        {"uuid that is no uuid", "Vob 1234 " + C("x") + " 0 0\n", 1008, "Unable to decode", false, nullptr},
        {"name whose directory was skipped",
         inode(kVob, 501, "2", "1", "1ed") + name(kVob, 501, "x", N), 0, "Dir not found", false, nullptr},
        {"set-id bits are dropped", inode(kVob, 501, "13", "1", "ded", "c1"), 0, "", true,
         [](LoadTest &t) {
             tbs_fstat_db_t f;
             ASSERT_EQ(t.inode_of(501, &f), 0);
             // 0xded is octal 6755. Taking off the set-uid and set-gid bits, octal 6000 or 0xC00,
             // leaves 0x1ed, octal 755.
             EXPECT_EQ(f.mode, 0x1EDu);
         }},
        {"mode with high bits", inode(kVob, 501, "13", "1", "1000"), 0, "Invalid mode 4096", false, nullptr},
        {"cover type without a mode", inode(kVob, 501, "13", "1", "ffffffff"), 0, "Invalid mode", false, nullptr},
        {"cover directory", inode(kVob, 501, "13", "2", "1ed") + name(kVob, 501, "in", N), 0, "", true,
         [](LoadTest &t) {
             tbs_fstat_db_t f;
             ASSERT_EQ(t.inode_of(501, &f), 0);
             // No field of the inode line holds this sum of 134, so a directory's size is worked
             // out during the load and not taken from the dump.
             EXPECT_EQ(f.size, 89 + 2 + 43);
             EXPECT_EQ(f.nlink, 1u);
         }},
        {"unknown object type", inode(kVob, 501, "63", "1", "1a4"), 0, "Invalid mtype 99", false, nullptr},
        {"wrong attribute type", inode(kVob, 501, "7", "1", "1a4"), 0, "Invalid ftype 1", false, nullptr},
        {"inode of an unknown VOB", inode(0x77, 501, "13", "1", "1a4"), 0, "Unable to find vob", false, nullptr},
        {"null object oid", "Inode " + U(kVob) + " " + N + " 13 1 1a4 SID:1. SID:1. 0 " + kNoTimes + " 0:\n", 0,
         "Unable to load inode", false, nullptr},
        {"setwork of an unknown VOB", "Setwork 2 " + U(kVob) + " " + U(0x99) + "\n", 0, "", true,
         [](LoadTest &) {
             // UUID 0x99 appears in the setwork line alone. The loader makes a VOB for it with a
             // placeholder text instead of skipping the line, so the dump counts as fully loaded.
             char text[64];
             tbs_uuid_t u = uuid_of(0x99);
             ASSERT_EQ(tna_db_vob_read(&u, sizeof text, text, nullptr), 0);
             EXPECT_STREQ(text, "Unknown:created_by_reformat");
         }},
        {"empty setwork", "Setwork 0\n", 0, "", true, nullptr},
        {"target that is not loaded", name(kVob, 500, "x", O(999)), 0, "Object not found", false, nullptr},
        {"duplicate VOB", vob(), 0, "Unable to load vob record", false, nullptr},
        // A scope line saying it has refusals the dump does not carry: the
        // scope is asked whole.
        {"scope whose refusals the dump lacks", "Lr-Scope " + O(10) + " 5 4 1 0 " + C("/vob/src") + "\n", 0, "", true,
         [](LoadTest &) {
             tbs_oid_t s = tnadbtest::vns_oid(10);
             // Starts at 9 so that the 0 expected below must have been written by the call. The
             // scope line itself gives 5, which is not restored without the refusals.
             uint32_t gn = 9;
             ASSERT_EQ(tna_db_get_lr_scope_gn(&s, &gn), 0);
             EXPECT_EQ(gn, 0u);
             std::string refused = "unread";
             EXPECT_EQ(tna_db_get_lr_scope_refusals(&s, &refused), 0);
             EXPECT_EQ(refused, "");
         }},
        {"refusals of a scope the dump does not hold", "Lr-Refusals " + O(12) + " " + C("whole=1\n") + "\n", 0,
         "Unable to load name", false, nullptr},
        // Cover types the object layer makes.
        {"type 3 is a directory", inode(kVob, 501, "3", "2", "1ed") + name(kVob, 501, "in", N), 0, "", true,
         nullptr},
        {"types 6, 8 and 9 are files",
         inode(kVob, 501, "6", "1", "1a4") + inode(kVob, 502, "8", "1", "1a4") + inode(kVob, 503, "9", "1", "1a4") +
             name(kVob, 500, "six", O(501)) + name(kVob, 500, "nine", O(503)),
         0, "", true, nullptr},
        // Unsafe input.
        {"NUL inside a name", name(kVob, 500, nul_name, N), 1008, "Unable to decode", false, nullptr},
        {"huge pair count", "Cr 1 0: ffffffff\n", 1008, "Unable to decode", false, nullptr},
        {"huge setwork count", "Setwork 7fffffff " + U(1) + "\n", 1008, "Unable to decode", false, nullptr},
        {"length past the part", "Vob " + U(7) + " 999999:x 0 0\n", 1008, "Unable to decode", false, nullptr},
        {"absolute container", inode(kVob, 501, "13", "1", "1a4", "/etc/passwd"), 0, "Unable to load inode", false,
         nullptr},
        {"container above the root", inode(kVob, 501, "13", "1", "1a4", "ab/../../x"), 0, "Unable to load inode",
         false, nullptr},
        // Two VOBs with a directory of the same oid: each name finds its own.
        {"same directory oid in two VOBs",
         vob(0x22) + inode(0x22, 500, "2", "2", "1ed") + name(0x22, 500, "only-in-22", N), 0, "", true,
         [](LoadTest &t) {
             // Both directories have oid 500, so only the VOB tells them apart. The name has to be
             // found in the second and answer 1002 in the first, which fails if the loader looks
             // up directories by oid alone.
             uint32_t d1 = 0, d2 = 0, obj = 0, state = 0;
             tbs_oid_t d = tnadbtest::vns_oid(500);
             ASSERT_EQ(tna_db_inode_lookup(t.vob_id(), &d, &d1), 0);
             ASSERT_EQ(tna_db_inode_lookup(t.vob_id(0x22), &d, &d2), 0);
             EXPECT_EQ(tna_db_dir_entry_lookup(d2, "only-in-22", &obj, &state), 0);
             EXPECT_EQ(tna_db_dir_entry_lookup(d1, "only-in-22", &obj, &state), 1002);
         }},
    };
    for (const EdgeCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case in a database of its own.
        TearDown();
        SetUp();
        ASSERT_FALSE(HasFatalFailure());
        write_part(0, ver() + base + c.body + "Eof\n");
        LoadRun r = run_load();
        EXPECT_EQ(r.rc, c.rc) << r.messages;
        if (c.message[0] != '\0') {
            EXPECT_NE(r.messages.find(c.message), std::string::npos) << r.messages;
        }
        if (c.rc == 0 && !c.parts_removed) {
            // Whatever the specific reason, such as "Dir not found", a skipped record must also be
            // reported with an "Unable to" line. This holds the table's messages to that rule.
            EXPECT_NE(r.messages.find("Unable to"), std::string::npos) << r.messages;
        }
        EXPECT_EQ(!exists(part_file(0)), c.parts_removed);
        // Skipped records don't hold the state back: it becomes "i" for any load that returns 0,
        // even when the dump is kept.
        EXPECT_EQ(state_file().substr(0, 1), c.rc == 0 ? "i" : "d") << "a failed load leaves the state as it was";
        if (c.check) {
            ASSERT_EQ(tna_db_trans_start(0), 0);
            // A fatal assertion inside a check returns only from the lambda, so the transaction is
            // still ended below.
            c.check(*this);
            tna_db_trans_end(0);
        }
    }
}

TEST_F(LoadTest, FailedLoadKeepsWhatCameBeforeAndTheState)
{
    write_part(0, ver() + vob() + "Bogus 1\n" + vob(0x22) + "Eof\n");
    LoadRun r = run_load();
    EXPECT_EQ(r.rc, 1008);
    EXPECT_NE(r.messages.find("Unable to decode record at line 3"), std::string::npos) << r.messages;
    EXPECT_EQ(state_file().substr(0, 1), "d");
    EXPECT_TRUE(exists(part_file(0)));
    ASSERT_EQ(tna_db_trans_start(0), 0);
    uint32_t id = 0;
    tbs_uuid_t u1 = uuid_of(kVob), u2 = uuid_of(0x22);
    EXPECT_EQ(tna_db_vob_lookup(&u1, &id), 0) << "committed before the error";
    EXPECT_EQ(tna_db_vob_lookup(&u2, &id), 1002);
    tna_db_trans_end(0);

    tna_db_load_counts counts{};
    tna_db_close_db();
    // The half-loaded database is moved away so that the same dump is loaded again from nothing,
    // this time with counts. It needs a new name because run_load has already used "db.dumped".
    ASSERT_EQ(std::rename("db", "db.again"), 0);
    EXPECT_EQ(tna_db_load_db_counts(&counts), 1008);
    EXPECT_EQ(counts.error, 1);
    // Only two lines come before the bad one, so the Ver line counts as loaded just like the VOB.
    EXPECT_EQ(counts.loaded, 2);
}

TEST_F(LoadTest, NoDumpTouchesNothing)
{
    tna_db_close_db();
    // The database is moved away so that a new "db" could only come from the loader. With no dump
    // to read, it must return 1052 before it creates one.
    ASSERT_EQ(std::rename("db", "db.kept"), 0);
    EXPECT_EQ(tna_db_load_db(), 1052);
    EXPECT_FALSE(exists("db"));
}

// ---------------------------------------------------------------- parts

TEST_F(LoadTest, PartsFollowInOrder)
{
    // Only the last part has an Eof line. A part that ends without one sends the loader to the
    // next number, and each part repeats the start time 0x77.
    write_part(0, ver(0, 0x77) + vob());
    write_part(1, ver(1, 0x77) + vob(0x22));
    write_part(2, ver(2, 0x77) + "Eof\n");
    LoadRun r = run_load();
    ASSERT_EQ(r.rc, 0) << r.messages;
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(exists(part_file(i))) << i;
    ASSERT_EQ(tna_db_trans_start(0), 0);
    // The expectation inside vob_id is the check: the VOB from part 1 must be there.
    vob_id(0x22);
    tna_db_trans_end(0);
}

TEST_F(LoadTest, WrongOrMissingPart)
{
    struct {
        // A part must match in both number and start time. The first two cases each break one of
        // them, and the third leaves the file out.
        const char *what;
        std::string part1; // "" for none
        const char *message;
    } cases[] = {
        {"part number", ver(2, 0x77) + "Eof\n", "Load file number mismatch, expecting 1:77l, got 2:77l"},
        {"start time", ver(1, 0x78) + "Eof\n", "Load file number mismatch, expecting 1:77l, got 1:78l"},
        {"missing part", "", "Unable to open file \"tarn_db.dump_file.1\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        ASSERT_FALSE(HasFatalFailure());
        write_part(0, ver(0, 0x77) + vob());
        if (!c.part1.empty()) write_part(1, c.part1);
        LoadRun r = run_load();
        EXPECT_EQ(r.rc, 1008);
        EXPECT_NE(r.messages.find(c.message), std::string::npos) << r.messages;
        if (!c.part1.empty()) {
            EXPECT_NE(r.messages.find("Unable to decode record at line 1"), std::string::npos) << r.messages;
        }
        EXPECT_TRUE(exists(part_file(0)));
    }
}

// A database with every record kind, dumped in small parts by the writer and
// loaded back; the invariant checker runs at the end of each test.
class LoadPartsTest : public DumpDbTest {
protected:
    void TearDown() override
    {
        tna_db_load_set_record_hook(nullptr);
        DumpDbTest::TearDown();
    }
    int dump_small()
    {
        // The limit is small so that the fixture's database spreads over several files. It stays
        // in force after this call.
        tna_db_dump_set_part_limit(512);
        int rc = tna_db_dump_write(0x5EED);
        // Counts up to the first missing number, so it relies on the writer leaving no gaps and on
        // no older parts lying beyond the last one.
        int n = 0;
        while (part_exists(n)) ++n;
        parts_ = n;
        return rc;
    }
    int parts_ = 0;
};

TEST_F(LoadPartsTest, SmallPartsLoadBack)
{
    ASSERT_EQ(dump_small(), 0);
    // Three parts guarantee one in the middle, which neither begins the dump nor holds its end.
    ASSERT_GE(parts_, 3);
    LoadRun r = run_load();
    ASSERT_EQ(r.rc, 0) << r.messages;
    EXPECT_EQ(r.messages.find("Unable"), std::string::npos) << r.messages;
    for (int i = 0; i < parts_; ++i) EXPECT_FALSE(part_exists(i)) << i;
    // Ids are the new database's own: everything is found by oid.
    ASSERT_EQ(tna_db_trans_start(0), 0);
    tbs_fstat_db_t f;
    uint32_t vob = 0, id = 0, src = 0, n = 0;
    ASSERT_EQ(tna_db_vob_lookup(&vob_uuid_, &vob), 0);
    tbs_oid_t o = tnadbtest::vns_oid(FILE_INODE), so = tnadbtest::vns_oid(SRC_VER);
    ASSERT_EQ(tna_db_inode_lookup(vob, &o, &id), 0);
    ASSERT_EQ(tna_db_inode_read(id, nullptr, nullptr, &f, nullptr, nullptr), 0);
    // The size is above 32 bits, so this also covers the writer and the loader together for wide
    // values.
    EXPECT_EQ(f.size, kFiveGiB);
    ASSERT_EQ(tna_db_vns_ver_lookup(vob, &so, &src), 0);
    EXPECT_EQ(tna_db_vns_ver_lookup_name(vob, src, kOddName, &n, nullptr, nullptr, nullptr), 0);
    tna_db_trans_end(0);
}

TEST_F(LoadPartsTest, WrongPartNumberStopsTheLoad)
{
    ASSERT_EQ(dump_small(), 0);
    ASSERT_GE(parts_, 3);
    std::string p1 = part(1);
    ASSERT_EQ(p1.compare(0, 8, "Ver 1 1 "), 0) << p1;
    // In "Ver 1 1 " the character at index 6 is the part number, which the assertion above has
    // made sure of. One digit replaces another, so nothing else in the part moves.
    p1[6] = '2';
    korvid_test::write_file(part_file(1), p1);
    LoadRun r = run_load();
    EXPECT_EQ(r.rc, 1008);
    EXPECT_NE(r.messages.find("Load file number mismatch, expecting 1:5eedl, got 2:5eedl"), std::string::npos)
        << r.messages;
    EXPECT_NE(r.messages.find("Unable to decode record at line 1"), std::string::npos) << r.messages;
    EXPECT_TRUE(part_exists(1));
}

TEST_F(LoadPartsTest, MissingLastPartStopsTheLoad)
{
    ASSERT_EQ(dump_small(), 0);
    ASSERT_GE(parts_, 3);
    // The part before it ends without an Eof line, so the loader must ask for the missing file by
    // name and fail instead of taking the end of the text as the end of the dump.
    ASSERT_EQ(unlink(part_file(parts_ - 1).c_str()), 0);
    LoadRun r = run_load();
    EXPECT_EQ(r.rc, 1008);
    EXPECT_NE(r.messages.find("Unable to open file \"" + part_file(parts_ - 1) + "\""), std::string::npos)
        << r.messages;
}

// ---------------------------------------------------------------- faults

// A scope with refusals comes back at its number only with them: a load
// that stops between its line and its refusals leaves it asked whole.
// The refusals are the default scope's and two rules', one of them 2 MiB
// holding every byte value, written in small parts.
TEST_F(LoadTest, ScopeGetsItsNumberBackOnlyWithItsRefusals)
{
    std::string big = "whole=0\n";
    // 131 is odd, so i * 131 % 256 takes all 256 values in every run of 256 steps: 0, 131, 6 and
    // so on. The text thus holds NULs, newlines and colons, which only its length prefix can
    // carry.
    for (size_t i = 0; big.size() < (2u << 20); ++i) big.push_back(static_cast<char>(i * 131 % 256));
    const tbs_oid_t def = *tna_db_def_scope_oid(), src = tnadbtest::vns_oid(10), other = tnadbtest::vns_oid(11);
    ASSERT_EQ(tarn_db_create_def_scope(), 0);
    ASSERT_EQ(tarn_db_create_lr_scope(&src, 1, "/vob/src"), 0);
    ASSERT_EQ(tarn_db_begin_lr_scope_update(&src, 4), 0);
    ASSERT_EQ(tarn_db_end_lr_scope_update_since(&src, 4, 1, nullptr, &big), 0);
    ASSERT_EQ(tarn_db_create_lr_scope(&other, 3, "/vob/other"), 0);
    // The three setters below write, so they run in a transaction started with 1, while the read
    // checks in these tests use 0.
    ASSERT_EQ(tna_db_trans_start(1), 0);
    ASSERT_EQ(tna_db_set_def_scope_gn(5), 0);
    ASSERT_EQ(tna_db_set_lr_scope_refusals(&def, "whole=1\n"), 0);
    ASSERT_EQ(tna_db_set_lr_scope_refusals(&other, "whole=0\nwhy\t/vob/other/x\n"), 0);
    ASSERT_EQ(tna_db_trans_end(1), 0);
    struct scope_state {
        tbs_oid_t oid;
        uint32_t gn;
        std::string refused;
    };
    // The numbers 5, 4 and 3 all differ, so each scope can be told apart in a trace and a mixed-up
    // number shows.
    std::vector<scope_state> want = {{def, 5, "whole=1\n"}, {src, 4, big}, {other, 3, "whole=0\nwhy\t/vob/other/x\n"}};

    // The limit does not split a record: a 2 MiB refusals line still goes whole into one part, as
    // checked below.
    tna_db_dump_set_part_limit(512);
    ASSERT_EQ(tna_db_dump_write(0x5EED), 0);
    std::vector<std::string> parts;
    // The parts are kept in memory because each case starts from a new fixture and a clean load
    // removes the files.
    for (int n = 0; exists(part_file(n)); ++n) parts.push_back(korvid_test::read_file(part_file(n)));
    ASSERT_GE(parts.size(), 2u);
    // The part that holds the big scope's refusals, and where they start.
    const std::string line = "Lr-Refusals " + O(10) + " ";
    size_t in = 0, at = std::string::npos;
    // Stops with the index of the part in "in" and the offset of the line in "at". If no part has
    // the line, "in" ends up equal to the number of parts, which the assertion below catches.
    for (; in < parts.size() && (at = parts[in].find(line)) == std::string::npos; ++in) {
    }
    ASSERT_LT(in, parts.size());
    EXPECT_NE(parts[in].find(std::to_string(big.size()) + ":whole=0\n"), std::string::npos) << "whole in its part";

    const struct {
        const char *what;
        // Edits a copy of the parts before they are written. The second case puts a "g" before the
        // oid, which is no hex digit, so that line can't be decoded although its scope line was
        // fine.
        std::function<void(std::vector<std::string> &)> change;
        int rc;
    } cases[] = {
        {"as written", [](std::vector<std::string> &) {}, 0},
        {"refusals line with a bad oid",
         [&](std::vector<std::string> &p) { p[in].insert(at + std::strlen("Lr-Refusals "), "g"); }, 1008},
        {"dump ending after the scope line",
         [&](std::vector<std::string> &p) {
             // Cuts the part where the refusals begin and drops all later parts. The scope line
             // stays, but the dump has no Eof and no next part.
             p[in].erase(at);
             p.resize(in + 1);
         },
         1008},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        ASSERT_FALSE(HasFatalFailure());
        std::vector<std::string> p = parts;
        c.change(p);
        for (size_t n = 0; n < p.size(); ++n) write_part(static_cast<int>(n), p[n]);
        LoadRun r = run_load();
        EXPECT_EQ(r.rc, c.rc) << r.messages;
        ASSERT_EQ(tna_db_trans_start(0), 0);
        for (const scope_state &w : want) {
            SCOPED_TRACE(w.gn);
            // Values that no scope has, so that a call which leaves its output alone is noticed.
            uint32_t gn = 99;
            std::string refused = "unread";
            // Scopes after the stop are not there at all.
            if (tna_db_get_lr_scope_gn(&w.oid, &gn) != 0) {
                // A scope may be missing only after a load that failed; in a full load every one
                // of the three must exist.
                EXPECT_NE(c.rc, 0);
                continue;
            }
            EXPECT_EQ(tna_db_get_lr_scope_refusals(&w.oid, &refused), 0);
            // After a failed load only the big scope was cut off from its refusals, so it alone
            // must come back at 0. The others, where present, must have both their number and
            // their refusals.
            if (c.rc == 0 || tbs_oid_eq(&w.oid, &src) == 0) {
                EXPECT_EQ(gn, w.gn);
                // The texts are compared outside the macro's own comparison so that a mismatch
                // prints a size and not 2 MiB of bytes.
                EXPECT_TRUE(refused == w.refused) << refused.size();
            } else {
                EXPECT_EQ(gn, 0u) << "asked whole";
            }
        }
        tna_db_trans_end(0);
    }
}

TEST_F(LoadTest, StaleDirectoryIsStillAParent)
{
    write_part(0, ver() + vob() + root() + elem(3, 2) + version(2, 3, 4, 3, "src", "1 0 1 0") + elem(5, 5) +
                      version(4, 5, 6, 6, "a.c") + "Eof\n");
    // Directory version 4 hangs under the root version 2 with its third flag set, and file version
    // 6 names 4 as its parent. The load has to attach the file although its directory is stale.
    LoadRun r = run_load();
    ASSERT_EQ(r.rc, 0) << r.messages;
    ASSERT_EQ(tna_db_trans_start(0), 0);
    uint32_t src = 0, a = 0;
    tbs_oid_t so = tnadbtest::vns_oid(4);
    // 1033 reports the version as stale, yet src is still filled in: the next lookup uses it as
    // the directory in which to find "a.c".
    EXPECT_EQ(tna_db_vns_ver_lookup(vob_id(), &so, &src), 1033);
    EXPECT_EQ(tna_db_vns_ver_lookup_name(vob_id(), src, "a.c", &a, nullptr, nullptr, nullptr), 0);
    tna_db_trans_end(0);
}

TEST_F(LoadTest, SecondHardLinkKeepsItsOwnFlags)
{
    // The same version under two names; only the second is not valid.
    write_part(0, ver() + vob() + root() + elem(5, 5) + version(2, 5, 6, 6, "first") +
                      version(2, 5, 6, 6, "second", "0 0 0 0") + "Eof\n");
    LoadRun r = run_load();
    ASSERT_EQ(r.rc, 0) << r.messages;
    ASSERT_EQ(tna_db_trans_start(0), 0);
    uint32_t rootid = 0, n = 0;
    tbs_oid_t ro = tnadbtest::vns_oid(2);
    ASSERT_EQ(tna_db_vns_ver_lookup(vob_id(), &ro, &rootid), 0);
    EXPECT_EQ(tna_db_vns_ver_lookup_name(vob_id(), rootid, "first", &n, nullptr, nullptr, nullptr), 0);
    // The version itself is valid, as "first" shows, so the answer comes from the flags of this
    // one link. Flags kept per version would give both names the same result.
    EXPECT_EQ(tna_db_vns_ver_lookup_name(vob_id(), rootid, "second", &n, nullptr, nullptr, nullptr), 1033);
    tna_db_trans_end(0);
}

TEST_F(LoadTest, ForwardReferencesBetweenRecordsAreKept)
{
    // A chain in which every record refers to the next one down the dump.
    std::string crs;
    // Derived object 600 refers to 601, 601 to 602 and 602 to 603, while the last record has a
    // count of 0. At each of the first three the target has not been read yet.
    for (uint32_t i = 0; i < 4; ++i)
        crs += "Cr 1 " + C("b") + " 1 " + U(kVob) + " " + O(600 + i) + " " + (i < 3 ? "1 " + O(601 + i) : "0") +
               " 0\n";
    write_part(0, ver() + vob() + crs + "Eof\n");
    LoadRun r = run_load();
    ASSERT_EQ(r.rc, 0) << r.messages;
    // The references are checked through a second dump, which writes them out as oids again. A
    // reference dropped during the load would be missing from its line.
    ASSERT_EQ(tna_db_dump_write(1), 0);
    std::string again = korvid_test::read_file(part_file(0));
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_NE(again.find(O(600 + i) + " 1 " + O(601 + i) + " 0\n"), std::string::npos) << i << "\n" << again;
}

TEST_F(LoadTest, StrandedInodeGivesUpItsContainer)
{
    // The container path in the dump starts with this bucket directory, so it has to exist before
    // the files are put in it. The second file shows that only the named container is removed.
    ASSERT_EQ(mkdir(".s/00001", 0777), 0);
    korvid_test::write_file(".s/00001/stranded", "x");
    korvid_test::write_file(".s/00001/kept", "x");
    // The inode is given with VOB number 0, for which there is no Vob line. Unlike the edge case
    // with the unlisted number 0x77, the record counts as loaded and its file is removed.
    write_part(0, ver() + vob() + inode(0, 501, "13", "1", "1a4", "00001/stranded") + "Eof\n");
    LoadRun r = run_load();
    ASSERT_EQ(r.rc, 0) << r.messages;
    EXPECT_FALSE(exists(".s/00001/stranded"));
    EXPECT_TRUE(exists(".s/00001/kept"));
    EXPECT_FALSE(exists(part_file(0))) << "counted as loaded: the dump goes";

    // A name outside the buckets is no container: the crs file stays.
    TearDown();
    SetUp();
    ASSERT_FALSE(HasFatalFailure());
    // The crs file lies directly in ".s" and belongs to the database itself. Removing it as a
    // container would destroy the configuration records.
    write_part(0, ver() + vob() + inode(0, 501, "13", "1", "1a4", "tarn_db.crs_file") + "Eof\n");
    r = run_load();
    EXPECT_EQ(r.rc, 0) << r.messages;
    EXPECT_TRUE(exists(".s/tarn_db.crs_file"));
    // The load returns 0 but the dump stays, so this record was counted as skipped, in contrast to
    // the one above.
    EXPECT_TRUE(exists(part_file(0)));
}

// Kept outside the hook because a plain function can't hold state and the test has to close both
// ends afterwards. -1 means that no pipe has been made.
int g_pipe[2] = {-1, -1};
void break_crs_file(int, int)
{
    // Every later sync of the crs file fails.
    if (g_pipe[0] < 0 && pipe(g_pipe) != 0) return;
    // dup2 closes the real file and puts the pipe's read end under the same descriptor number. The
    // loader goes on using that number, and syncing a pipe fails with an error.
    dup2(g_pipe[0], db_cr_file_fd);
}

TEST_F(LoadTest, FailedCrsSyncIsAFailedLoad)
{
    ASSERT_EQ(tna_db_state_change('d'), 0);
    write_part(0, ver() + vob() + "Eof\n");
    // Loads through the counting call instead of run_load, since the point is to tell a failed
    // sync from a failed record: the status is 1008 while the error count stays 0.
    tna_db_load_set_record_hook(break_crs_file);
    tna_db_load_counts counts{};
    tna_db_close_db();
    ASSERT_EQ(std::rename("db", "db.dumped"), 0);
    EXPECT_EQ(tna_db_load_db_counts(&counts), 1008);
    EXPECT_EQ(counts.error, 0) << "not a record's failure";
    EXPECT_EQ(state_file().substr(0, 1), "d");
    EXPECT_TRUE(exists(part_file(0)));
    for (int &fd : g_pipe) {
        if (fd >= 0) close(fd);
        // Taken by reference so that the globals are reset. With stale numbers left in them, a
        // repeated run in the same process would skip pipe() and duplicate a closed descriptor.
        fd = -1;
    }
}

} // namespace
} // namespace dumpertest
