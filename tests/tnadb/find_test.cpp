// The record layer's finds (hijacks, view-private files, derived objects)
// and parking files in lost+found, over a fresh database.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "ks/base_capture.h"
#include "odfs/tnadb/tarn_db.h"
#include "odfs/tnadb/tnagent_orla_db.h"
#include "tnadb_fixture.h"

namespace tnadbtest
{
namespace
{

// Builds small VOB trees in a newly created view database and checks what the searches report
// about them. Records are written between tna_db_trans_start(1) and tna_db_trans_end(1), then
// searched between tna_db_trans_start(0) and tna_db_trans_end(0). A second start on the same
// thread ends the process, so the helpers that open a transaction themselves, vob(), privates()
// and hijacks(), have to be called outside one, while inode() and link() need a write transaction
// already open. Results are flattened to strings or ids and compared as sets, so the order in
// which a search returns them does not matter.
tbs_oid_t oid_of(uint32_t n)
{
    tbs_oid_t o;
    // Clears the whole struct, so two oids built from the same n are equal byte for byte.
    std::memset(&o, 0, sizeof o);
    o.time_low = n;
    o.node[3] = 0x77;
    return o;
}
tbs_uuid_t uuid_of(uint8_t n)
{
    tbs_uuid_t u;
    std::memset(&u, 0, sizeof u);
    // The byte that text() prints first: uuid_of(1) shows up as "1" in the expected strings.
    u.node[5] = n;
    return u;
}

// Gives "vob oid path", such as "1 10 dir1/dir2". It keeps one byte of the uuid and one field of
// the oid, which tells results apart only because uuid_of() and oid_of() vary nothing else.
std::string text(const tnagent_hijack_co_info &i)
{
    return std::to_string(i.vob_uuid.node[5]) + " " + std::to_string(i.oid.time_low) + " " +
           i.pathname;
}

class FindTest : public ViewDbTest
{
  protected:
    void SetUp() override
    {
        ViewDbTest::SetUp();
        create();
    }
    // A VOB record and its root directory (a VOB directory of oid n).
    uint32_t vob(uint8_t n, uint32_t root_oid, uint32_t *vob_dbid)
    {
        tbs_uuid_t u = uuid_of(n);
        // The VOB record and its root directory are committed together. The checks in this helper
        // are EXPECT, since an ASSERT cannot be used in a function that returns a value.
        EXPECT_EQ(tna_db_trans_start(1), 0);
        EXPECT_EQ(tna_db_vob_create(&u, "h:/p", vob_dbid), 0);
        uint32_t root = inode(*vob_dbid, root_oid, TBS_FTYPE_DIR, 2);
        EXPECT_EQ(tna_db_trans_end(1), 0);
        return root;
    }
    // Inside a write transaction.
    uint32_t inode(uint32_t vob_dbid, uint32_t oid, uint32_t type, vob_mtype_t mtype)
    {
        tbs_oid_t o = oid_of(oid);
        tbs_fstat_db_t f{};
        // The cast follows the field's own type, whatever its width. The other attributes stay
        // zero.
        f.type = static_cast<decltype(f.type)>(type);
        uint32_t dbid = 0;
        EXPECT_EQ(tna_db_inode_create(vob_dbid, &o, &f, mtype, &dbid, nullptr), 0);
        // A directory needs its directory record besides the inode; VOB roots and nested
        // directories both get theirs here.
        if (type == TBS_FTYPE_DIR) {
            EXPECT_EQ(tna_db_dir_create(dbid), 0);
        }
        return dbid;
    }
    // The default state is that of an ordinary name; callers add bits to it, as in 0x1020 for
    // 0x1000 with 0x20. An obj of 0 makes a name without an object.
    void link(uint32_t dir, const char *name, uint32_t obj, uint32_t state = 0x1000)
    {
        tbs_fstat_db_t df, of;
        EXPECT_EQ(tna_db_link(dir, name, obj, state, &df, &of, 1, nullptr, nullptr), 0);
    }
    std::set<std::string> privates(const tbs_uuid_t *vob, int by_entries, int *rc)
    {
        std::vector<tnagent_hijack_co_info> out;
        EXPECT_EQ(tna_db_trans_start(0), 0);
        *rc = tna_db_find_privates(vob, out, by_entries);
        tna_db_trans_end(0);
        std::set<std::string> s;
        for (const auto &i : out)
            s.insert(text(i));
        // The set drops equal strings, so a record reported twice shows only as a difference in
        // size.
        EXPECT_EQ(s.size(), out.size()); // each once
        return s;
    }
    std::set<std::string> hijacks()
    {
        std::vector<tnagent_hijack_co_info> out;
        EXPECT_EQ(tna_db_trans_start(0), 0);
        EXPECT_EQ(tna_db_find_hijacks(out), 0);
        tna_db_trans_end(0);
        std::set<std::string> s;
        for (const auto &i : out)
            s.insert(text(i));
        return s;
    }
};

TEST_F(FindTest, EmptyViewFindsNothing)
{
    EXPECT_TRUE(hijacks().empty());
    // The nil uuid, like no uuid, asks for every VOB.
    for (const tbs_uuid_t *vob : {static_cast<const tbs_uuid_t *>(nullptr), &TBS_UUID_NULL})
        for (int by_entries : {0, 1}) {
            // Preset to a value other than 0, so the success checked below has to come from the
            // search.
            int rc = -1;
            EXPECT_TRUE(privates(vob, by_entries, &rc).empty());
            EXPECT_EQ(rc, 0) << (vob == nullptr ? "no uuid" : "nil uuid") << " " << by_entries;
        }
}

// Private files are listed with their path below the nearest VOB directory
// and that directory's oid, by entries and by inodes alike; names flagged
// 0x20, hijacked names, VOB objects and white-outs are not.
TEST_F(FindTest, PrivatesWithTheirPathBelowTheVobDirectory)
{
    uint32_t v1 = 0, v2 = 0;
    uint32_t r1 = vob(1, 10, &v1);
    uint32_t r2 = vob(2, 20, &v2);
    ASSERT_EQ(tna_db_trans_start(1), 0);
    uint32_t dir1 = inode(v1, 11, TBS_FTYPE_DIR, 19);
    uint32_t dir2 = inode(v1, 12, TBS_FTYPE_DIR, 19);
    uint32_t file = inode(v1, 13, TBS_FTYPE_REG, 19);
    link(r1, "dir1", dir1);
    // Neither dir1 nor dir2 is a VOB directory, so the file's path runs through both and is given
    // below the root: oid 10, not 11 or 12.
    link(dir1, "dir2", dir2);
    link(dir2, "file", file);
    link(r1, "alias", file); // a second name: listed by both walks
    link(r1, "nopriv", inode(v1, 14, TBS_FTYPE_REG, 19), 0x1020);
    // 0x201000 is the ordinary 0x1000 with 0x200000 added, the bit that sets the hijacked names in
    // these tests apart.
    link(r1, "hijacked", inode(v1, 15, TBS_FTYPE_REG, 19), 0x201000);
    link(r1, "element", inode(v1, 16, TBS_FTYPE_REG, 1));
    link(r1, "whiteout", 0, 0x1400);
    link(r2, "other", inode(v2, 21, TBS_FTYPE_REG, 19));
    ASSERT_EQ(tna_db_trans_end(1), 0);

    const std::set<std::string> of_v1 = {"1 10 dir1", "1 10 dir1/dir2", "1 10 dir1/dir2/file",
                                         "1 10 alias"};
    std::set<std::string> all = of_v1;
    all.insert("2 20 other");
    tbs_uuid_t u1 = uuid_of(1), unknown = uuid_of(9);
    for (int by_entries : {0, 1}) {
        SCOPED_TRACE(by_entries);
        int rc = -1;
        EXPECT_EQ(privates(nullptr, by_entries, &rc), all);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(privates(&TBS_UUID_NULL, by_entries, &rc), all);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(privates(&u1, by_entries, &rc), of_v1);
        EXPECT_EQ(rc, 0);
        // A VOB without a record is an error, not an empty success. rc still holds 0 from the call
        // before, so 1002 can only come from this one.
        EXPECT_TRUE(privates(&unknown, by_entries, &rc).empty());
        EXPECT_EQ(rc, 1002);
    }
}

// The user's own objects: view-private files at any depth with their
// containers and attributes, hijacked ones among them, directories,
// symbolic links with their targets, a file's second name with the file's
// object, and hijack marks alone; elements and plain white-outs are not,
// and every record read leaves nothing counted unread.
TEST_F(FindTest, OwnFilesWithTheirContainers)
{
    uint32_t v1 = 0;
    uint32_t r1 = vob(1, 10, &v1);
    ASSERT_EQ(tna_db_trans_start(1), 0);
    uint32_t dir = inode(v1, 11, TBS_FTYPE_DIR, 19);
    uint32_t file = inode(v1, 12, TBS_FTYPE_REG, 19);
    uint32_t mine = inode(v1, 13, TBS_FTYPE_REG, 19);
    // The text of an inode comes back as the container of a regular file and as the target of a
    // symbolic link.
    ASSERT_EQ(tna_db_inode_write_text(file, "00001/file-container"), 0);
    ASSERT_EQ(tna_db_inode_write_text(mine, "00002/mine-container"), 0);
    uint32_t to = inode(v1, 15, TBS_FTYPE_LNK, 19);
    ASSERT_EQ(tna_db_inode_write_text(to, "../elsewhere"), 0);
    link(r1, "dir", dir);
    link(dir, "file", file);
    link(r1, "again", file);
    link(dir, "to", to);
    link(r1, "mine.c", mine, 0x201000);
    // No object, like the white-out below, and both states carry 0x400; this one also has 0x200000
    // and is reported as a mark.
    link(r1, "mark.c", 0, 0x201c00);
    link(r1, "element", inode(v1, 14, TBS_FTYPE_REG, 1));
    link(r1, "whiteout", 0, 0x1400);
    ASSERT_EQ(tna_db_trans_end(1), 0);

    std::vector<tnagent_own_file> out;
    // Starts at a wrong count, so the 0 expected later must have been stored by the search.
    uint32_t unread = 9;
    ASSERT_EQ(tna_db_trans_start(0), 0);
    EXPECT_EQ(tna_db_find_own_files(out, &unread), 0);
    tna_db_trans_end(0);
    EXPECT_EQ(unread, 0u);
    std::set<std::string> found;
    // Container and link are joined because an entry fills at most one of them. A directory has
    // neither, which leaves two spaces in "1 10 dir file  2". The " (file)" suffix shows that
    // "dir/file" and "again" lead to the same object.
    for (const tnagent_own_file &f : out)
        found.insert(text(f.where) + (f.is_file ? " file " + f.container + f.link + " " +
                                                      std::to_string(f.fstat.type) +
                                                      (f.object == file ? " (file)" : "")
                                                : " mark"));
    EXPECT_EQ(found, (std::set<std::string>{"1 10 dir file  2", "1 10 dir/file file 00001/file-container 1 (file)",
                                            "1 10 again file 00001/file-container 1 (file)",
                                            "1 10 dir/to file ../elsewhere 5",
                                            "1 10 mine.c file 00002/mine-container 1", "1 10 mark.c mark"}));
}

// Hijacked names are found with the oid of their directory until an
// unhijack resets their version.
TEST_F(FindTest, HijacksUntilUnhijacked)
{
    uint32_t v1 = 0, v2 = 0;
    uint32_t r1 = vob(1, 10, &v1);
    uint32_t r2 = vob(2, 20, &v2);
    tbs_oid_t ver = oid_of(500), elem = oid_of(501);
    ASSERT_EQ(tna_db_trans_start(1), 0);
    link(r1, "plain", inode(v1, 11, TBS_FTYPE_REG, 1));
    link(r1, "a", inode(v1, 12, TBS_FTYPE_REG, 1), 0x201000);
    link(r2, "b", inode(v2, 22, TBS_FTYPE_REG, 1), 0x201000);
    ASSERT_EQ(tna_db_hijack(r1, "a", &ver, &elem), 0);
    ASSERT_EQ(tna_db_hijack(r2, "b", &ver, &elem), 0);
    ASSERT_EQ(tna_db_trans_end(1), 0);
    EXPECT_EQ(hijacks(), (std::set<std::string>{"1 10 a", "2 20 b"}));

    ASSERT_EQ(tna_db_trans_start(1), 0);
    // Null oids undo the hijack, and the state goes from 0x201000 back to 0x1000 in the same
    // transaction. "b" is left alone to show that only the named entry changes.
    ASSERT_EQ(tna_db_hijack(r1, "a", nullptr, nullptr), 0);
    ASSERT_EQ(tna_db_dir_entry_state_set(r1, "a", 0x1000), 0);
    ASSERT_EQ(tna_db_trans_end(1), 0);
    EXPECT_EQ(hijacks(), (std::set<std::string>{"2 20 b"}));
}

// Derived objects of one VOB and meta-type, two at a time; and which DO
// records exist.
TEST_F(FindTest, DerivedObjectsInBatchesOfTwo)
{
    uint32_t v1 = 0, v2 = 0;
    vob(1, 10, &v1);
    vob(2, 20, &v2);
    tbs_uuid_t u1 = uuid_of(1), u2 = uuid_of(2);
    // Four rows match VOB 1 and meta-type 21: 31, 32, 36 and 37. Of the others, 33 differs in
    // meta-type, 34 in VOB, and 35 has a DO record but no object.
    struct Do {
        uint32_t oid;
        const tbs_uuid_t *vob;
        vob_mtype_t mtype; // 0: no object in the view
    } dos[] = {{31, &u1, 21}, {32, &u1, 21}, {33, &u1, 26}, {34, &u2, 21},
               {35, &u1, 0},  {36, &u1, 21}, {37, &u1, 21}};
    std::string body = "cr body";
    for (const Do &d : dos) {
        tbs_oid_t o = oid_of(d.oid);
        // Points into body, which therefore has to outlive the saves.
        _tbs_cr_compressed_t cr = {1, static_cast<uint32_t>(body.size()),
                                   reinterpret_cast<unsigned char *>(&body[0])};
        ASSERT_EQ(tarn_db_cr_save(&o, d.vob, 1, nullptr, 0, &cr), 0);
    }
    std::set<uint32_t> want_dbids;
    ASSERT_EQ(tna_db_trans_start(1), 0);
    for (const Do &d : dos) {
        if (d.mtype == 0)
            continue;
        uint32_t dbid = inode(d.vob == &u1 ? v1 : v2, d.oid, TBS_FTYPE_REG, d.mtype);
        if (d.vob == &u1 && d.mtype == 21)
            want_dbids.insert(dbid);
    }
    ASSERT_EQ(tna_db_trans_end(1), 0);

    std::set<uint32_t> got_oids, got_dbids;
    uint32_t after = 0;
    int end = 0, calls = 0;
    ASSERT_EQ(tna_db_trans_start(0), 0);
    // Each call resumes after the last position of the one before, starting from 0. The count
    // stops the loop after nine calls should the end never be reported.
    while (!end && ++calls < 10) {
        tbs_oid_t oids[2];
        uint32_t dbids[2], nlinks[2], found = 9, last = 0;
        ASSERT_EQ(tna_db_get_dos(after, 21, &u1, 2, oids, dbids, nlinks, &found, &last, &end), 0);
        // The arrays hold two entries, so the count is checked before it is used as an index
        // limit; its preset of 9 fails here if the call does not store one.
        ASSERT_LE(found, 2u);
        // Only the final batch may be short.
        if (!end) {
            EXPECT_EQ(found, 2u);
        }
        for (uint32_t i = 0; i < found; ++i) {
            got_oids.insert(oids[i].time_low);
            got_dbids.insert(dbids[i]);
        }
        after = last;
    }
    EXPECT_EQ(got_oids, (std::set<uint32_t>{31, 32, 36, 37}));
    EXPECT_EQ(got_dbids, want_dbids);

    // The probe goes by oid alone: 35 is found without an object in the view, 34 although it
    // belongs to the other VOB, and 99 was never saved.
    tbs_oid_t probe[3] = {oid_of(35), oid_of(99), oid_of(34)};
    int found[3] = {-1, -1, -1};
    ASSERT_EQ(tna_db_dos_found(probe, 3, found), 0);
    EXPECT_EQ(std::vector<int>(found, found + 3), (std::vector<int>{1, 0, 1}));
    tna_db_trans_end(0);
}

// Moves into lost+found never replace a file there; an absent source leaves
// the name empty without a word.
TEST_F(FindTest, LostFoundNeverReplaces)
{
    // Two directories, so that two files with the same leaf name compete for one name in
    // lost+found.
    ASSERT_EQ(mkdir(".s/00001", 0777), 0);
    ASSERT_EQ(mkdir(".s/00002", 0777), 0);
    korvid_test::write_file(".s/00001/leaf", "one");
    korvid_test::write_file(".s/00002/leaf", "two");
    // The "x" shows that the last call really empties the buffer.
    char first[1024], second[1024], none[1024] = "x";
    tarn_db_move_to_lost_found(".s/00001/leaf", first, sizeof first);
    EXPECT_EQ(std::string(first), ".s/lost+found/leaf");
    tarn_db_move_to_lost_found(".s/00002/leaf", second, sizeof second);
    std::string s = second;
    // The second name is not fixed exactly: it must lie in lost+found, differ from the first and
    // still end in "leaf".
    EXPECT_EQ(s.rfind(".s/lost+found/", 0), 0u);
    EXPECT_NE(s, first);
    EXPECT_EQ(s.substr(s.size() - 4), "leaf");
    EXPECT_EQ(korvid_test::read_file(first), "one");
    EXPECT_EQ(korvid_test::read_file(second), "two");
    // Both sources are gone, so the files were moved, not copied.
    EXPECT_NE(access(".s/00001/leaf", F_OK), 0);
    EXPECT_NE(access(".s/00002/leaf", F_OK), 0);
    // Started only now, so that it records the output of the absent source alone.
    ks_base_test::Capture capture;
    tarn_db_move_to_lost_found(".s/00001/leaf", none, sizeof none);
    EXPECT_EQ(std::string(none), "");
    EXPECT_EQ(capture.text(), "");
}

} // namespace
} // namespace tnadbtest
