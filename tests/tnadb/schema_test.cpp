// The schema: every number the view database names resolves to the field,
// offset and key kind of the record layout, the generated dictionary is the
// table's, and each record type survives a store and a read.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "dbengine/d_api.h"
#include "dbengine/eng_dict.h"
#include "odfs/tnadb/tnadb_schema.h"
#include "support/test_support.h"

namespace {

// Checks the schema table from three sides: its contents, the file generated from it, and the
// engine's use of that file. The fixture builds a fresh in-memory image before each test, and
// field() and offset() translate a database number into an entry of that image. Thousands in a
// field number pick the record and the remainder the field within it, while record and set types
// count from 10000 and 20000. Two tests hold the image against literal tables and the C structs,
// one compares its serialized bytes with the built file, and the last opens those bytes as a
// database.
class SchemaTest : public korvid_test::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        // A fatal assertion here keeps the test body from running, so no test indexes into an
        // image whose build failed.
        ASSERT_EQ(tna_db_schema_build(&img_), 0);
    }
    // Resolves a field number in two steps: 3016 takes records[3], then adds 16 to that record's
    // first_fld to index the flat field list. Nothing is range-checked, so the number must belong
    // to the schema; the reference points into img_ and lasts as long as the fixture.
    const field_entry &field(int number) const
    {
        const record_entry &r = img_.records[static_cast<size_t>(number / 1000)];
        return img_.fields[static_cast<size_t>(r.first_fld + number % 1000)];
    }
    // Field pointers are positions within the record slot, so the start of the record's data is
    // subtracted to get an offset comparable with offsetof.
    int offset(int number) const
    {
        return field(number).ptr - img_.records[static_cast<size_t>(number / 1000)].data;
    }
    dict_image img_;
};

// One expected row: the number under test, the record type it must belong to, and the attributes
// its dictionary entry must carry.
struct field_case {
    const char *name;
    int number;
    int record;
    int offset; // -1 for a compound key
    // In the rows below 'n' marks a field that is no key, and 'u' or 'd' one that is; compound
    // keys have type 'k'.
    char key;
    char type;
};

// The cast turns the size_t of offsetof into the int that offset() returns, and lets real offsets
// share a column with the -1 of compound keys. Nested members such as fstat.type work as the
// second argument.
#define AT(s, m) static_cast<int>(offsetof(s, m))

TEST_F(SchemaTest, NumbersResolveToTheRecordLayout)
{
    // The expected numbers are mostly literals, so inserting a field in the middle of a record
    // shifts the later ones and fails here. A struct field takes a number of its own and its
    // members take the following ones: INODE_FSTAT is 3002, its type 3003, its last member 3016,
    // and the next plain field 3017.
    const field_case cases[] = {
        {"REPLICA_UUID", REPLICA_UUID, DB_VOB, AT(tna_db_vob_rec, replica_uuid), 'u', 'c'},
        {"VOB_FLAGS", VOB_FLAGS, DB_VOB, AT(tna_db_vob_rec, flags), 'n', 's'},
        {"VOB_NODE_COUNTER", VOB_NODE_COUNTER, DB_VOB, AT(tna_db_vob_rec, node_counter), 'n', 'i'},
        {"VOB_ROOT_NODEID", VOB_ROOT_NODEID, DB_VOB, AT(tna_db_vob_rec, root_nodeid), 'n', 'i'},
        {"DIR_ENT_OFFSET", 2005, DB_DIR_ENT, AT(tna_db_dir_ent_rec, offset), 'n', 'i'},
        {"DIR_ENT_BYTES_DBA", 2006, DB_DIR_ENT, AT(tna_db_dir_ent_rec, bytes_dba), 'n', 'i'},
        {"DIR_ENT_NAME_STATE", 2007, DB_DIR_ENT, AT(tna_db_dir_ent_rec, name_state), 'n', 'c'},
        {"name length", 2008, DB_DIR_ENT, AT(tna_db_dir_ent_rec, name_len), 'n', 's'},
        {"name", 2009, DB_DIR_ENT, AT(tna_db_dir_ent_rec, name), 'n', 'c'},
        {"DIR_ENT_KEY", 2010, DB_DIR_ENT, -1, 'd', 'k'},
        {"DIR_ENT_HIJACK_VER", 2011, DB_DIR_ENT, -1, 'd', 'k'},
        {"INODE_VOB_DBA", 3000, DB_INODE, AT(tna_db_inode_rec, vob_dba), 'n', 'i'},
        {"INODE_OID", 3001, DB_INODE, AT(tna_db_inode_rec, oid), 'n', 'c'},
        {"INODE_FSTAT", 3002, DB_INODE, AT(tna_db_inode_rec, fstat), 'n', 'g'},
        {"fstat type", 3003, DB_INODE, AT(tna_db_inode_rec, fstat.type), 'n', 'i'},
        {"fstat xtime usec", 3016, DB_INODE, AT(tna_db_inode_rec, fstat.xtime.usec), 'n', 'i'},
        {"INODE_FSTAT_USID_BYTES_DBA", 3017, DB_INODE, AT(tna_db_inode_rec, usid_bytes_dba), 'n', 'i'},
        {"INODE_FSTAT_GSID_BYTES_DBA", 3018, DB_INODE, AT(tna_db_inode_rec, gsid_bytes_dba), 'n', 'i'},
        {"INODE_MTYPE", 3023, DB_INODE, AT(tna_db_inode_rec, mtype), 'n', 'i'},
        {"inode text", 3027, DB_INODE, AT(tna_db_inode_rec, text), 'n', 'c'},
        {"INODE_KEY", 3028, DB_INODE, -1, 'u', 'k'},
        {"CR_PARENT_REF_CNT", 4000, DB_CR, AT(tna_db_cr_rec, parent_ref_cnt), 'n', 'i'},
        {"DO_OID", 5001, DB_DO, AT(tna_db_do_rec, do_oid), 'u', 'c'},
        {"DO_SESSION_HOLD", 5002, DB_DO, AT(tna_db_do_rec, session_hold), 'd', 'i'},
        {"CR_FREE_LEN", 8000, DB_CR_FREE, AT(tna_db_cr_free_rec, len), 'd', 'i'},
        {"CR_FREE_START", 8001, DB_CR_FREE, AT(tna_db_cr_free_rec, start), 'u', 'i'},
        {"OWNER_DBA", 9000, DB_BYTES, AT(tna_db_bytes_rec, owner_dba), 'n', 'i'},
        {"VNS_DB_OBJ node key", 12015, VNS_DB_OBJ, -1, 'u', 'k'},
        {"VNS_DB_OBJ oid key", 12016, VNS_DB_OBJ, -1, 'u', 'k'},
        {"VNS_DB_OBJ xtime usec", 12014, VNS_DB_OBJ, AT(tna_db_vns_obj_rec, xtime.usec), 'n', 'i'},
        {"DIR_VER key", 13006, DIR_VER, -1, 'u', 'k'},
        {"DIR_VER saved", 13005, DIR_VER, AT(tna_db_dir_ver_rec, saved), 'n', 's'},
        {"DIR_VER_ENT name_bytes", 14001, DIR_VER_ENT, AT(tna_db_dir_ver_ent_rec, name_bytes), 'n', 'i'},
        {"DIR_VER_ENT name", 14012, DIR_VER_ENT, AT(tna_db_dir_ver_ent_rec, name), 'n', 'c'},
        {"DIR_VER_ENT node key", 14013, DIR_VER_ENT, -1, 'd', 'k'},
        {"DIR_VER_ENT name key", 14014, DIR_VER_ENT, -1, 'd', 'k'},
        {"VNS_DB_VER key", 15009, VNS_DB_VER, -1, 'u', 'k'},
        {"VNS_DB_VER stale", 15008, VNS_DB_VER, AT(tna_db_vns_ver_rec, stale), 'n', 'i'},
        {"VNS_SLINK text_bytes", 16002, VNS_SLINK, AT(tna_db_vns_slink_rec, text_bytes), 'n', 'i'},
        {"VNS_SLINK text", 16006, VNS_SLINK, AT(tna_db_vns_slink_rec, text), 'n', 'c'},
        {"VNS_SLINK key", 16007, VNS_SLINK, -1, 'u', 'k'},
        {"VNS_DB_ELEM checkedout", 17006, VNS_DB_ELEM, AT(tna_db_vns_elem_rec, checkedout), 'd', 'i'},
        {"VNS_DB_ELEM key", 17007, VNS_DB_ELEM, -1, 'u', 'k'},
        {"LR_SCOPE oid", 18000, LR_SCOPE, AT(tna_db_lr_scope_rec, oid), 'u', 'c'},
        {"LR_SCOPE name_hash", 18001, LR_SCOPE, AT(tna_db_lr_scope_rec, name_hash), 'd', 'i'},
        {"LR_SCOPE gn", 18002, LR_SCOPE, AT(tna_db_lr_scope_rec, gn), 'n', 'i'},
        {"LR_SCOPE done_gn", 18003, LR_SCOPE, AT(tna_db_lr_scope_rec, done_gn), 'n', 'i'},
        {"LR_SCOPE name_len", 18004, LR_SCOPE, AT(tna_db_lr_scope_rec, name_len), 'n', 'i'},
        {"LR_SCOPE name_bytes", 18005, LR_SCOPE, AT(tna_db_lr_scope_rec, name_bytes), 'n', 'i'},
        {"LR_SCOPE name", 18008, LR_SCOPE, AT(tna_db_lr_scope_rec, name), 'n', 'c'},
    };
    for (const field_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Checks the row itself before it is used as an index: 5002 / 1000 + 10000 gives 10005,
        // which must be DB_DO. A mismatch ends the test rather than comparing with the wrong
        // record.
        ASSERT_EQ(c.number / 1000 + 10000, c.record);
        const field_entry &f = field(c.number);
        // Entries hold the record as a zero-based index, hence the 10000 taken off the record
        // type.
        EXPECT_EQ(f.rec, c.record - 10000);
        EXPECT_EQ(f.type, c.type);
        EXPECT_EQ(f.key, c.key);
        // A compound key is made of other fields and has no struct member to compare with, so its
        // rows skip the offset.
        if (c.offset >= 0) {
            EXPECT_EQ(offset(c.number), c.offset);
        }
    }
    // The optional keys are stored only when their bit is set.
    EXPECT_NE(field(DO_SESSION_HOLD).flags / FLD_OPTKEY_DIV, 0);
    // The optional-key part of flags sits above FLD_OPTKEY_DIV, so the integer division drops the
    // lower flags and is nonzero just when that part is set.
    EXPECT_NE(field(VNS_ELEM_CHECKEDOUT).flags / FLD_OPTKEY_DIV, 0);
    // The compound keys have the components the lookups build.
    EXPECT_EQ(field(DIR_ENT_KEY).len, 8);
    EXPECT_EQ(field(INODE_KEY).len, 20);
    EXPECT_EQ(field(DIR_VER_ENT_NAME_KEY).len, 12);
}

// Ties the length the dictionary gives each record to the C struct, or to a fixed byte count, and
// checks the owner and order code of each set.
TEST_F(SchemaTest, RecordSizesAndSets)
{
    // Types listed with a plain number are pinned to that many bytes: a struct edit that changes
    // the record length fails here instead of following sizeof along. DB_BYTES and DB_BYTES_SMALL
    // share one struct and therefore one size.
    const struct {
        int record;
        size_t size;
    } sizes[] = {
        {DB_VOB, sizeof(tna_db_vob_rec)},           {DB_DIR, sizeof(tna_db_dir_rec)},
        {DB_DIR_ENT, sizeof(tna_db_dir_ent_rec)},   {DB_INODE, sizeof(tna_db_inode_rec)},
        {DB_CR, sizeof(tna_db_cr_rec)},             {DB_DO, sizeof(tna_db_do_rec)},
        {DB_SUB_DO, sizeof(tna_db_sub_do_rec)},     {DB_UNELEVATED_REF, sizeof(tna_db_unelevated_ref_rec)},
        {DB_CR_FREE, sizeof(tna_db_cr_free_rec)},   {DB_BYTES, sizeof(tna_db_bytes_rec)},
        {DB_BYTES_SMALL, sizeof(tna_db_bytes_rec)}, {DB_BYTES_MED, sizeof(tna_db_bytes_med_rec)},
        {VNS_DB_OBJ, 72},                           {DIR_VER, 20},
        {DIR_VER_ENT, 200},                         {VNS_DB_VER, 36},
        {VNS_SLINK, 96},                            {VNS_DB_ELEM, 40},
        {LR_SCOPE, 96},                             {VNS_VIEW, sizeof(tna_db_vns_view_rec)},
    };
    // The count is fatal because the loop below indexes by record type; it also makes a newly
    // added record fail until it gets a row here.
    ASSERT_EQ(img_.records.size(), 20u);
    for (const auto &s : sizes) {
        const record_entry &r = img_.records[static_cast<size_t>(s.record - 10000)];
        // The slot is longer than the user data by whatever precedes it, so the data start is
        // subtracted to leave the length that a struct must fill.
        EXPECT_EQ(static_cast<size_t>(r.slot_len - r.data), s.size) << s.record;
    }
    ASSERT_EQ(img_.sets.size(), 11u);
    const struct {
        int set, owner;
    } owners[] = {{DO_OID_SET, DB_CR},           {SUB_DO_SET, DB_CR},       {UNELEVATED_CR_SET, DB_CR},
                  {DB_BYTES_SET, DB_BYTES},      {DIR_ENT_SET, DB_DIR},     {INODE_OID_SET, DB_INODE},
                  {DIR_VER_ENT_SET, DIR_VER},    {VER_NAME_SET, VNS_DB_VER}, {SLINK_NAME_SET, VNS_SLINK},
                  {ELEM_VER_SET, VNS_DB_ELEM},   {LR_SCOPE_ENT_SET, LR_SCOPE}};
    for (const auto &o : owners) {
        // Set types are turned into indexes the same way as records, with 20000 as their base, so
        // the order of sets in the table is part of what is checked.
        const set_entry &s = img_.sets[static_cast<size_t>(o.set - 20000)];
        EXPECT_EQ(s.own_rt, o.owner - 10000) << o.set;
        EXPECT_EQ(s.order, 'l') << o.set;
    }
    // At most six data files and one key file: the engine keeps eight open.
    EXPECT_LE(img_.files.size(), 7u);
}

// Serializes the table now and compares it with the dictionary in the build tree, so a generated
// file left over from an earlier table fails.
TEST_F(SchemaTest, GeneratedFilesAreTheTables)
{
    std::vector<unsigned char> want;
    ASSERT_EQ(dict_write_image(img_, &want), 0);
    std::string bin = korvid_test::build_dir() + "/bin/";
    // The string is built from a pair of iterators, so zero bytes inside the image are compared
    // too and do not end it early.
    EXPECT_EQ(korvid_test::read_file(bin + "tarn_db.dbd"), std::string(want.begin(), want.end()));
    EXPECT_EQ(korvid_test::read_file(bin + "tarn_db_schema_version"), "1\n");
}

// Every record type is stored and read back byte for byte through the engine.
TEST_F(SchemaTest, FillAndReadEveryRecordType)
{
    std::vector<unsigned char> image;
    ASSERT_EQ(dict_write_image(img_, &image), 0);
    // The engine opens the dictionary by name from the sandbox, so the image is written there
    // before d_open looks for it.
    korvid_test::write_file(path("tarn_db.dbd"), std::string(image.begin(), image.end()));
    // Settings inherited from the calling shell are removed, so that the run does not depend on
    // them.
    for (const char *v : {"DBUSERID", "DBLOG", "DBTAF", "DBDPATH", "DBFPATH", "DBWDIR", "CTBPATH"}) unsetenv(v);
    DB_TASK_S task{};
    ASSERT_EQ(d_opentask(&task), 0);
    // The working directory, with its trailing slash, has to be in place before d_open; d_init
    // then prepares the files of the opened database.
    ASSERT_EQ(d_dbwdir((dir_ + "/").c_str(), &task), 0);
    ASSERT_EQ(d_open("tarn_db", "o", &task), 0);
    ASSERT_EQ(d_init(&task, CURR_DB), 0);
    ASSERT_EQ(d_trbegin("tid", &task), 0);
    // Relies on the record types being consecutive from DB_VOB to VNS_VIEW. One record per type is
    // stored, so unique keys meet no duplicates.
    for (int rec = DB_VOB; rec <= VNS_VIEW; ++rec) {
        SCOPED_TRACE(rec);
        const record_entry &r = img_.records[static_cast<size_t>(rec - 10000)];
        size_t len = static_cast<size_t>(r.slot_len - r.data);
        std::vector<unsigned char> in(len), out(len, 0);
        // Neighbouring bytes differ by 13 modulo 256 and the same byte of the next type by 7, so
        // shifted data or another type's data does not compare equal. For type 10000 the first
        // bytes are 113 and 126.
        for (size_t i = 0; i < len; ++i) in[i] = static_cast<unsigned char>(rec * 7 + i * 13 + 1);
        ASSERT_EQ(d_fillnew(rec, in.data(), &task, CURR_DB), 0);
        DB_ADDR dba = 0;
        // The new record's address is fetched and made current again, so the read goes through its
        // database address; out starts as zeros and must be filled by that read.
        ASSERT_EQ(d_crget(&dba, &task, CURR_DB), 0);
        ASSERT_EQ(d_crset(&dba, &task, CURR_DB), 0);
        ASSERT_EQ(d_recread(out.data(), &task, CURR_DB), 0);
        EXPECT_EQ(in, out);
    }
    ASSERT_EQ(d_trend(&task), 0);
    EXPECT_EQ(d_close(&task), 0);
    EXPECT_EQ(d_closetask(&task), 0);
}

} // namespace
