// The record layer over a fresh database, each test inside one write
// transaction.
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "dbengine/d_api.h"
#include "ks/base_capture.h"
#include "odfs/tnadb/tarn_storage.h"
#include "odfs/tnadb/tnadb_schema.h"
#include "odfs/tnadb/tnagent_orla_db.h"
#include "tnadb_fixture.h"

namespace tnadbtest {
namespace {

// Zeroes the whole struct first, so that the 16-byte memcmp calls in the tests compare known
// bytes. Different n give different uuids, in both time_low and node[5]; n = 1 is taken by the VOB
// that SetUp makes.
tbs_uuid_t uuid_of(uint8_t n)
{
    tbs_uuid_t u;
    std::memset(&u, 0, sizeof u);
    u.node[5] = n;
    u.time_low = 0x01020300u + n;
    return u;
}
// Different n differ in time_low only, so within one VOB a repeated n gives a duplicate key. The
// root directory uses 100.
tbs_oid_t oid_of(uint32_t n)
{
    tbs_oid_t o;
    std::memset(&o, 0, sizeof o);
    o.time_low = n;
    o.node[0] = 0x80; // a byte that compares as negative in a string compare
    return o;
}

// SetUp opens a write transaction that TearDown ends, so the test bodies run entirely inside it.
// The VOB comes before the root directory because make_inode files its inode under vob_.
class RecordTest : public ViewDbTest {
protected:
    void SetUp() override
    {
        ViewDbTest::SetUp();
        create();
        ASSERT_EQ(tna_db_trans_start(1), 0);
        tbs_uuid_t u = uuid_of(1);
        ASSERT_EQ(tna_db_vob_create(&u, "vob text", &vob_), 0);
        root_ = make_inode(100, 2, 2); // a VOB directory
        ASSERT_EQ(tna_db_dir_create(root_), 0);
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown even when an ASSERT in SetUp failed, so the result is not
        // checked here. The transaction has to end before the base fixture takes the database
        // down.
        tna_db_trans_end(1);
        ViewDbTest::TearDown();
    }
    // A complete attribute set that tests adjust as needed. The padding and unused sid bytes are
    // zeroed, which lets whole sids be compared with memcmp.
    tbs_fstat_db_t fstat(uint32_t type) const
    {
        tbs_fstat_db_t f;
        std::memset(&f, 0, sizeof f);
        f.type = static_cast<decltype(f.type)>(type);
        f.mode = static_cast<decltype(f.mode)>(0755);
        f.nlink = 1;
        f.usid.length = 12;
        f.usid.type = 1;
        f.usid.data[0] = 5;
        f.gsid.length = 16;
        f.gsid.type = 2;
        // Needs more than 32 bits, so a size cut to its low word would show up when read back.
        f.size = 0x123456789LL;
        f.mtime = {1000, 5};
        return f;
    }
    // Creates an inode under vob_ and returns its dbid. It uses EXPECT because ASSERT cannot be
    // used in a function that returns a value; after a failure the caller goes on with whatever
    // dbid was left, initially 0.
    uint32_t make_inode(uint32_t n, uint32_t type, vob_mtype_t mtype = 1)
    {
        tbs_oid_t o = oid_of(n);
        tbs_fstat_db_t f = fstat(type);
        uint32_t dbid = 0;
        EXPECT_EQ(tna_db_inode_create(vob_, &o, &f, mtype, &dbid, nullptr), 0);
        return dbid;
    }
    // Reads the names that follow cookie, with 0 meaning from the start. It makes a single call
    // with a 64 KB buffer and expects the end flag, so a directory too big for one batch fails
    // here instead of being cut short.
    std::vector<std::string> list(uint32_t dir, uint32_t cookie = 0)
    {
        std::vector<std::string> names;
        std::vector<char> buf(1 << 16);
        uint32_t used = 0;
        int eof = 0;
        EXPECT_EQ(tna_db_readdir(dir, cookie, reinterpret_cast<view_db_readdir_entry *>(buf.data()),
                                 static_cast<uint32_t>(buf.size()), &used, &eof),
                  0);
        EXPECT_EQ(eof, 1);
        for (uint32_t at = 0; at < used;) {
            auto *e = reinterpret_cast<view_db_readdir_entry *>(buf.data() + at);
            names.emplace_back(e->name, e->name_len);
            // Entries are packed with a size that depends on the name length, so the walk has to
            // step by the macro and not by sizeof.
            at += TNA_DB_READDIR_ENTRY_SIZE(e->name_len);
        }
        return names;
    }
    // Both dbids carry bit 31. Calls that want a bare record address, such as d_crset or
    // tna_db_bytes_create, get them masked with 0x7FFFFFFF.
    uint32_t vob_ = 0;
    uint32_t root_ = 0;
};

TEST_F(RecordTest, VobTextInlineAndStreamed)
{
    // Covers the empty text, the neighbours 208 and 209, and a text well beyond both.
    for (size_t len : {size_t(0), size_t(208), size_t(209), size_t(500)}) {
        SCOPED_TRACE(len);
        // The lengths 0, 208, 209 and 500 give n = 10, 18, 19 and 110, which are distinct, fit a
        // byte and stay clear of the fixture's VOB 1.
        tbs_uuid_t u = uuid_of(static_cast<uint8_t>(10 + len % 200));
        std::string text(len, 'v');
        // A running alphabet instead of one repeated letter, so that lost or swapped pieces change
        // the text.
        for (size_t i = 0; i < len; ++i) text[i] = static_cast<char>('a' + i % 26);
        uint32_t dbid = 0, again = 0;
        ASSERT_EQ(tna_db_vob_create(&u, text.c_str(), &dbid), 0);
        EXPECT_NE(dbid & 0x80000000u, 0u);
        // The smallest size the read accepts: for 208 characters that is 210 bytes, while 209 is
        // refused with 1084 below.
        std::vector<char> out(len + 2);
        ASSERT_EQ(tna_db_vob_read(&u, static_cast<uint32_t>(out.size()), out.data(), &again), 0);
        EXPECT_EQ(std::string(out.data()), text);
        EXPECT_EQ(again, dbid);
        // The buffer must hold the text and the terminator with a byte to spare.
        EXPECT_EQ(tna_db_vob_read(&u, static_cast<uint32_t>(len + 1), out.data(), nullptr), 1084);
        // An update replaces the stream.
        ASSERT_EQ(tna_db_vob_update(dbid, "short"), 0);
        char small[16];
        ASSERT_EQ(tna_db_vob_read(&u, sizeof small, small, nullptr), 0);
        EXPECT_STREQ(small, "short");
        // The uuid alone makes the duplicate; the different text does not matter. The delete that
        // follows succeeds because no inode refers to this VOB, unlike the fixture's VOB in the
        // next test.
        EXPECT_EQ(tna_db_vob_create(&u, "x", &again), 1067);
        EXPECT_EQ(tna_db_vob_delete(&u), 0);
        EXPECT_EQ(tna_db_vob_lookup(&u, &again), 1002);
    }
}

TEST_F(RecordTest, VobReferencesFlagsAndDelete)
{
    tbs_uuid_t u = uuid_of(1);
    EXPECT_EQ(tna_db_vob_delete(&u), 1085); // the root inode counts
    ASSERT_EQ(tna_db_vob_set_setwork_flag(vob_, 1), 0);
    ASSERT_EQ(tna_db_vob_set_hlink_flag(vob_, 0), 0); // one bit carries both
    tna_db_vob_rec v;
    // The database address is the dbid without bit 31. d_crset makes that record current, and
    // d_recread then reads the current record, so the order matters.
    DB_ADDR dba = vob_ & 0x7FFFFFFFu;
    ASSERT_EQ(d_crset(&dba, &view_db_task, CURR_DB), 0);
    ASSERT_EQ(d_recread(&v, &view_db_task, CURR_DB), 0);
    // The hlink call with 0 cleared the bit that the setwork call had just set.
    EXPECT_EQ(v.flags & 1, 0);
    EXPECT_EQ(v.ref_cnt, 1u);
    EXPECT_EQ(v.one, 1u);
    tbs_uuid_t back;
    // This call accepts the bare address, whereas tna_db_vob_update below demands bit 31.
    ASSERT_EQ(tna_db_vob_get_uuid(dba, &back), 0);
    EXPECT_EQ(std::memcmp(&back, &u, 16), 0);
    // A dbid without bit 31 is refused before any record is read; a dbid of
    // another record type is stale.
    EXPECT_EQ(tna_db_vob_update(dba, "x"), 1008);
    EXPECT_EQ(tna_db_vob_update(root_, "x"), 1087);
}

// Writes an inode with all its parts and reads it back, for sid lengths of 12, 30, 31 and 34 and
// texts of 0, 74, 75 and 300 bytes. The cases pair a short sid with a long one in both positions,
// so a mix-up of owner and group would show.
TEST_F(RecordTest, InodeRoundTripAndBoundaries)
{
    const struct {
        int usid_len, gsid_len;
        size_t text_len;
    } cases[] = {{30, 31, 74}, {34, 12, 75}, {31, 34, 0}, {12, 30, 300}};
    // Incremented before use, so the oids are 201 to 204 and do not meet the root's 100.
    uint32_t n = 200;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text_len);
        tbs_fstat_db_t f = fstat(1);
        f.usid.length = static_cast<uint8_t>(c.usid_len);
        f.gsid.length = static_cast<uint8_t>(c.gsid_len);
        // The length counts two bytes more than the data filled in: 34 stands for 32 data bytes,
        // 12 for 10.
        for (int i = 0; i < c.usid_len - 2; ++i) f.usid.data[i] = static_cast<uint8_t>(i + 1);
        for (int i = 0; i < c.gsid_len - 2; ++i) f.gsid.data[i] = static_cast<uint8_t>(0xF0 - i);
        f.atime = {7, 8};
        f.xtime = {9, 10};
        tbs_oid_t o = oid_of(++n);
        uint32_t dbid = 0, gen = 0;
        ASSERT_EQ(tna_db_inode_create(vob_, &o, &f, 6, &dbid, &gen), 0);
        std::string text(c.text_len, 't');
        // Yields bytes 0x80 to 0xE3, so the text has the high bit set throughout but no zero byte
        // that would end it early.
        for (size_t i = 0; i < c.text_len; ++i) text[i] = static_cast<char>(0x80 + i % 100);
        ASSERT_EQ(tna_db_inode_write_text(dbid, text.c_str()), 0);

        tbs_fstat_db_t got;
        tbs_oid_t oid;
        vob_mtype_t mtype = 0;
        uint32_t gen2 = 0, vob = 0;
        ASSERT_EQ(tna_db_inode_read(dbid, &gen2, &oid, &got, &mtype, &vob), 0);
        // Compares the full structs, including the zero bytes beyond the sid's length, so the read
        // must clear the unused tail as well.
        EXPECT_EQ(std::memcmp(&got.usid, &f.usid, sizeof f.usid), 0);
        EXPECT_EQ(std::memcmp(&got.gsid, &f.gsid, sizeof f.gsid), 0);
        EXPECT_EQ(got.size, f.size);
        EXPECT_EQ(got.atime.tv_sec, 7);
        EXPECT_EQ(got.xtime.tv_usec, 10);
        // The inode number is not what the caller stored (fstat left it 0): the read fills in the
        // dbid.
        EXPECT_EQ(got.ino, dbid);
        EXPECT_EQ(mtype, 6u);
        EXPECT_EQ(gen2, gen);
        EXPECT_EQ(vob, vob_);
        EXPECT_EQ(std::memcmp(&oid, &o, 16), 0);
        // Text reads follow the same size rule as VOB texts: 74 bytes need a buffer of 76, and 75
        // gives 1084.
        std::vector<char> out(c.text_len + 2);
        ASSERT_EQ(tna_db_inode_read_text(dbid, out.data(), static_cast<uint32_t>(out.size())), 0);
        EXPECT_EQ(std::string(out.data()), text);
        EXPECT_EQ(tna_db_inode_read_text(dbid, out.data(), static_cast<uint32_t>(c.text_len + 1)), 1084);
        uint32_t found = 0;
        ASSERT_EQ(tna_db_inode_lookup(vob_, &o, &found), 0);
        EXPECT_EQ(found, dbid);
        // The same key again is a duplicate.
        EXPECT_EQ(tna_db_inode_create(vob_, &o, &f, 6, &found, nullptr), 1067);
    }
    tbs_oid_t absent = oid_of(9999);
    uint32_t found = 0;
    EXPECT_EQ(tna_db_inode_lookup(vob_, &absent, &found), 1002);
    // A VOB dbid of 0 is an ordinary miss here and not reported as a malformed dbid.
    EXPECT_EQ(tna_db_inode_lookup(0, &absent, &found), 1002);
    // All outputs may be null, which makes the read a plain check of the dbid. With bit 31 but the
    // wrong record type it gives 1087; without bit 31 it gives 1008.
    EXPECT_EQ(tna_db_inode_read(vob_, nullptr, nullptr, nullptr, nullptr, nullptr), 1087);
    EXPECT_EQ(tna_db_inode_read(root_ & 0x7FFFFFFFu, nullptr, nullptr, nullptr, nullptr, nullptr), 1008);
}

// Streams of every chunk boundary read back whole and compare like memcmp.
TEST_F(RecordTest, ByteStreamBoundaries)
{
    // The first chunk is full at 90 bytes and the second at 322, so it holds 322 - 90 = 232. The
    // lengths 91 and 323 put a single byte into a new chunk, and 1000 runs over several.
    for (uint32_t len : {1u, 90u, 91u, 322u, 323u, 1000u}) {
        SCOPED_TRACE(len);
        std::string data(len, 0);
        // The pattern contains zero bytes, for example at i = 73, where 73 * 7 + 1 = 512. The
        // stream therefore has to go by its length and not by a terminator.
        for (uint32_t i = 0; i < len; ++i) data[i] = static_cast<char>(i * 7 + 1);
        uint32_t dba = 0;
        // The stream hangs on an owner record, here the root inode, given as a bare address. The
        // returned dba is needed for the later read, compare and delete.
        ASSERT_EQ(tna_db_bytes_create(root_ & 0x7FFFFFFFu, data.data(), len, &dba), 0);
        std::string out(len, 0);
        ASSERT_EQ(tna_db_bytes_read(root_ & 0x7FFFFFFFu, dba, &out[0], len), 0);
        EXPECT_EQ(out, data);
        // Starts at a value the checks do not expect, so a compare that forgets to set its result
        // is noticed.
        int cmp = 9;
        ASSERT_EQ(tna_db_bytes_cmp(dba, data.data(), len, &cmp), 0);
        EXPECT_EQ(cmp, 0);
        std::string bigger = data;
        // None of these lengths ends in byte 255, so adding 1 makes the last byte larger without
        // wrapping. The -1 below means that the stored stream sorts before the caller's bytes.
        bigger[len - 1] = static_cast<char>(bigger[len - 1] + 1);
        ASSERT_EQ(tna_db_bytes_cmp(dba, bigger.data(), len, &cmp), 0);
        EXPECT_EQ(cmp, -1);
        // Asking past a full last chunk is a short stream.
        if (len == 90 || len == 322) {
            std::string more(len + 1, 0);
            EXPECT_EQ(tna_db_bytes_read(root_ & 0x7FFFFFFFu, dba, &more[0], len + 1), 1008);
        }
        ASSERT_EQ(tna_db_bytes_delete(dba), 0);
    }
}

// The lengths 25 and 26 lie on either side of the inline part of an entry. 255 is the longest name
// accepted, 256 gives 1084 and an empty name 1072.
TEST_F(RecordTest, NamesInlineStreamedAndTooLong)
{
    const struct {
        size_t len;
        int rc;
    } cases[] = {{25, 0}, {26, 0}, {255, 0}, {256, 1084}, {0, 1072}};
    std::vector<std::string> made;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        std::string name(c.len, 'n');
        // The pattern depends on the position alone, so each shorter name is a prefix of the
        // longer ones. The 26-byte name must not be mistaken for the 25-byte one although their
        // first 25 bytes agree.
        for (size_t i = 0; i < c.len; ++i) name[i] = static_cast<char>('a' + (i * 5) % 26);
        uint32_t obj = make_inode(static_cast<uint32_t>(300 + c.len), 1);
        tbs_fstat_db_t df, of;
        uint32_t cookie = 0;
        EXPECT_EQ(tna_db_link(root_, name.c_str(), obj, 0, &df, &of, 0, nullptr, &cookie), c.rc);
        // Refused names are left out of made, so the listing below also proves that they left no
        // entry behind.
        if (c.rc != 0) continue;
        made.push_back(name);
        uint32_t found = 0, state = 0;
        ASSERT_EQ(tna_db_dir_entry_lookup(root_, name.c_str(), &found, &state), 0);
        EXPECT_EQ(found, obj);
        EXPECT_EQ(state, 0x1000u);
        uint32_t parent = 0;
        // Room for the longest name, 255 bytes, and its terminator.
        char back[256];
        ASSERT_EQ(tna_db_find_parent(obj, &parent, back), 0);
        EXPECT_EQ(parent, root_);
        EXPECT_EQ(std::string(back), name);
        // A name that differs only past the inline part is another name.
        if (c.len > 25) {
            std::string other = name;
            // Picks a last letter that differs from the real one even when that is already z.
            other.back() = other.back() == 'z' ? 'y' : 'z';
            EXPECT_EQ(tna_db_dir_entry_lookup(root_, other.c_str(), &found, &state), 1002);
        }
    }
    EXPECT_EQ(list(root_), made);
    // The directory grew by each name's length + 43.
    tbs_fstat_db_t df;
    ASSERT_EQ(tna_db_inode_read(root_, nullptr, nullptr, &df, nullptr, nullptr), 0);
    // The three accepted names add 68 + 69 + 298 = 435 bytes to the size the directory started
    // with; the two refused names add nothing.
    EXPECT_EQ(df.size, 0x123456789LL + (25 + 43) + (26 + 43) + (255 + 43));
}

// Two names with one hash are told apart by their bytes; bytes from 0x80 on
// hash as negative values.
// The full name of an entry record just read, with the caller's buffer size.
TEST_F(RecordTest, EntryNameFromTheRecord)
{
    for (size_t len : {25u, 26u, 255u}) {
        SCOPED_TRACE(len);
        std::string name(len, 'q');
        name.back() = 'e';
        ASSERT_EQ(tna_db_dir_entry_create(vob_, root_, name.c_str(), 0, 0, nullptr), 0);
        // The only entry under its hashed key becomes current.
        ASSERT_EQ(tna_db_dir_lookup(root_), 0);
        // DIR_ENT_KEY combines the directory's address with the name's hash. tna_db_dir_lookup has
        // made the directory the owner in DIR_ENT_SET, so d_csoget can supply that address.
        // d_keyfind then makes the entry current for d_recread.
        DB_ADDR dir = 0;
        ASSERT_EQ(d_csoget(DIR_ENT_SET, &dir, &view_db_task, CURR_DB), 0);
        uint32_t key[2] = {dir, tna_db_hash_name(name.c_str())};
        ASSERT_EQ(d_keyfind(DIR_ENT_KEY, key, &view_db_task, CURR_DB), 0);
        tna_db_dir_ent_rec rec;
        ASSERT_EQ(d_recread(&rec, &view_db_task, CURR_DB), 0);
        // Filled with x, so a missing terminator would make the string comparison fail. The reader
        // needs len + 2 bytes, as the text reads do.
        std::vector<char> buf(len + 2, 'x');
        EXPECT_EQ(tna_db_dir_string_read(static_cast<uint32_t>(len + 1), buf.data(), &rec), 1084);
        ASSERT_EQ(tna_db_dir_string_read(static_cast<uint32_t>(len + 2), buf.data(), &rec), 0);
        EXPECT_EQ(std::string(buf.data()), name);
    }
}

TEST_F(RecordTest, NamesWithTheSameHash)
{
    // Search two-byte names for a collision.
    std::map<uint32_t, std::string> seen;
    std::string a, b;
    // Tries up to 223 * 223 = 49729 names. Zero bytes are excluded because the hash takes a C
    // string. The inner break leaves one loop only; the test on a ends the outer one.
    for (int x = 0x21; x < 0x100 && a.empty(); ++x)
        for (int y = 0x21; y < 0x100; ++y) {
            std::string n{static_cast<char>(x), static_cast<char>(y)};
            // emplace does not overwrite: when the hash is already there, it returns the older
            // name's position, which supplies the first half of the pair.
            auto it = seen.emplace(tna_db_hash_name(n.c_str()), n);
            if (!it.second) {
                a = it.first->second;
                b = n;
                break;
            }
        }
    // Without a collision the rest would pass while testing nothing, so the search has to succeed.
    ASSERT_FALSE(a.empty());
    ASSERT_EQ(tna_db_hash_name(a.c_str()), tna_db_hash_name(b.c_str()));
    // Two different objects, so a lookup that stopped at the first entry with the right hash would
    // return the wrong one for one of the names.
    uint32_t oa = make_inode(401, 1), ob = make_inode(402, 1);
    ASSERT_EQ(tna_db_dir_entry_create(vob_, root_, a.c_str(), oa, 0, nullptr), 0);
    ASSERT_EQ(tna_db_dir_entry_create(vob_, root_, b.c_str(), ob, 0, nullptr), 0);
    uint32_t found = 0;
    ASSERT_EQ(tna_db_dir_entry_lookup(root_, a.c_str(), &found, nullptr), 0);
    EXPECT_EQ(found, oa);
    ASSERT_EQ(tna_db_dir_entry_lookup(root_, b.c_str(), &found, nullptr), 0);
    EXPECT_EQ(found, ob);
}

TEST_F(RecordTest, CookiesWhiteOutsAndState)
{
    uint32_t o1 = make_inode(501, 1), o2 = make_inode(502, 1);
    uint32_t c1 = 0, c2 = 0;
    ASSERT_EQ(tna_db_dir_entry_create(vob_, root_, "one", o1, 0x20, &c1), 0);
    ASSERT_EQ(tna_db_dir_entry_create(vob_, root_, "two", o2, 0, &c2), 0);
    // A cookie is 0x40000000 plus the entry's offset in the directory, and the first entry gets
    // offset 2.
    EXPECT_EQ(c1, 0x40000002u);
    EXPECT_EQ(c2, 0x40000003u);
    // A cookie names the last entry already seen, so the listing starts after it.
    EXPECT_EQ(list(root_, c1), std::vector<std::string>{"two"});
    EXPECT_EQ(tna_db_dir_entry_create(vob_, root_, "one", o2, 0, nullptr), 1067);
    // Keeping the entry makes it a white-out; a new object reuses it.
    uint32_t obj = 0, state = 0;
    // The third argument asks to keep the entry. The call hands back the object that the name
    // pointed to before it was cleared.
    ASSERT_EQ(tna_db_dir_entry_delete(root_, "one", 1, &obj), 0);
    EXPECT_EQ(obj, o1);
    ASSERT_EQ(tna_db_dir_entry_lookup(root_, "one", &obj, &state), 0);
    EXPECT_EQ(obj, 0u);
    // The white-out bit 0x400 is added, and the 0x20 given at creation survives.
    EXPECT_EQ(state, 0x1000u | 0x400u | 0x20u);
    uint32_t again = 0;
    ASSERT_EQ(tna_db_dir_entry_create(vob_, root_, "one", o2, 0, &again), 0);
    // The name gets its old entry back, so its cookie and its place in the listing do not change.
    EXPECT_EQ(again, c1);
    ASSERT_EQ(tna_db_dir_entry_state_set(root_, "one", 0x200000u | 0x800u | 0x1u), 0);
    ASSERT_EQ(tna_db_dir_entry_lookup(root_, "one", &obj, &state), 0);
    EXPECT_EQ(obj, o2);
    // Of the bits passed in, 0x200000 and 0x800 are stored and 0x1 is dropped. 0x1000 is reported
    // although it was not passed.
    EXPECT_EQ(state, 0x1000u | 0x200000u | 0x800u);
    EXPECT_EQ(tna_db_dir_empty(root_), 1085);
    // With 0 as the third argument the entry itself goes, so no white-out is left and the
    // directory can become empty.
    ASSERT_EQ(tna_db_dir_entry_delete(root_, "one", 0, nullptr), 0);
    ASSERT_EQ(tna_db_dir_entry_delete(root_, "two", 0, nullptr), 0);
    EXPECT_EQ(tna_db_dir_empty(root_), 0);
    // A later entry never reuses an offset while later entries exist.
    ASSERT_EQ(tna_db_dir_entry_create(vob_, root_, "three", o1, 0, &again), 0);
    // With the directory empty, numbering begins again at offset 2.
    EXPECT_EQ(again, 0x40000002u);
}

TEST_F(RecordTest, ReaddirBatches)
{
    uint32_t obj = make_inode(600, 1, 7);
    // e0 gets object 0 and is thus created directly as a white-out. The other four names share one
    // inode. Their cookies run from 0x40000002 to 0x40000006.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(tna_db_dir_entry_create(vob_, root_, ("e" + std::to_string(i)).c_str(), i ? obj : 0, 0, nullptr), 0);
    // Aligned for the entry structs laid over it. At 24 bytes an entry, 64 bytes hold two (48),
    // since a third would need 72.
    alignas(4) char buf[64];
    uint32_t used = 0;
    int eof = 0;
    auto *out = reinterpret_cast<view_db_readdir_entry *>(buf);
    // Too small for the first entry (2-byte name: 24 bytes).
    EXPECT_EQ(tna_db_readdir(root_, 0, out, 23, &used, &eof), 1084);
    // Room for two: a partial batch without the end flag.
    ASSERT_EQ(tna_db_readdir(root_, 0, out, 48, &used, &eof), 0);
    EXPECT_EQ(used, 48u);
    EXPECT_EQ(eof, 0);
    EXPECT_EQ(out->dbid, 0u); // the white-out
    EXPECT_EQ(out->state, 0x1400u);
    EXPECT_EQ(out->cookie, 0x40000002u);
    auto *second = reinterpret_cast<view_db_readdir_entry *>(buf + 24);
    EXPECT_EQ(second->dbid, obj);
    EXPECT_EQ(second->mtype, 7u);
    EXPECT_STREQ(second->name, "e1");
    // The next batch goes on from the last cookie.
    ASSERT_EQ(tna_db_readdir(root_, second->cookie, out, 64, &used, &eof), 0);
    EXPECT_EQ(used, 48u);
    EXPECT_EQ(eof, 0);
    EXPECT_STREQ(out->name, "e2");
    EXPECT_EQ(list(root_, 0x40000005u), std::vector<std::string>{"e4"});
    // The entry a batch stopped at may go before the next batch.
    ASSERT_EQ(tna_db_readdir(root_, 0, out, 48, &used, &eof), 0);
    ASSERT_EQ(tna_db_dir_entry_delete(root_, "e1", 0, nullptr), 0);
    // 0x40000003 was the cookie of e1, which is gone. Reading still resumes at the next higher
    // offset, that of e2.
    EXPECT_EQ(list(root_, 0x40000003u), (std::vector<std::string>{"e2", "e3", "e4"}));
    // Batches of one entry list the whole directory in order.
    std::vector<std::string> names;
    uint32_t cookie = 0;
    // 24 bytes take exactly one entry, so each round feeds the cookie of the entry just read into
    // the next call. The check for an empty batch prevents an endless loop and keeps a stale name
    // from being added.
    for (eof = 0; !eof;) {
        ASSERT_EQ(tna_db_readdir(root_, cookie, out, 24, &used, &eof), 0);
        if (used == 0) break;
        names.emplace_back(out->name);
        cookie = out->cookie;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"e0", "e2", "e3", "e4"}));
}

// Builds root/sub/leaf, derives the path from the leaf upwards and then deletes the middle
// directory to see what remains on either side.
TEST_F(RecordTest, DirectoryPathAndDelete)
{
    uint32_t sub = make_inode(700, 2, 1);
    ASSERT_EQ(tna_db_dir_create(sub), 0);
    tbs_fstat_db_t df, of;
    ASSERT_EQ(tna_db_link(root_, "sub", sub, 0, &df, &of, 1, nullptr, nullptr), 0);
    EXPECT_EQ(df.nlink, 2u); // a directory object raises the parent's count
    uint32_t leaf = make_inode(701, 1);
    ASSERT_EQ(tna_db_link(sub, "leaf", leaf, 0, &df, &of, 1, nullptr, nullptr), 0);
    std::string path;
    tbs_oid_t anchor;
    // The top directory has no name of its own, so the path begins with a slash and the anchor oid
    // tells which directory it starts from.
    ASSERT_EQ(tna_db_inode_get_dir_name(leaf, path, &anchor), 0);
    EXPECT_EQ(path, "/sub/leaf");
    tbs_oid_t root_oid = oid_of(100);
    EXPECT_EQ(std::memcmp(&anchor, &root_oid, 16), 0);
    // Deleting the directory inode drops its entries; its own name stays as a white-out.
    ASSERT_EQ(tna_db_inode_delete(sub, 0), 0);
    // Starts at 1, so the 0 expected below must have been written by the lookup.
    uint32_t obj = 1, state = 0;
    ASSERT_EQ(tna_db_dir_entry_lookup(root_, "sub", &obj, &state), 0);
    EXPECT_EQ(obj, 0u);
    EXPECT_EQ(tna_db_inode_read(sub, nullptr, nullptr, nullptr, nullptr, nullptr), 1087);
    uint32_t parent = 0;
    char name[256];
    // The leaf's one name was an entry of sub and went with it, so no parent can be found.
    EXPECT_EQ(tna_db_find_parent(leaf, &parent, name), 1002);
}

// Returns the same time on each call, which makes the stamps in the next test predictable.
void fixed_stamp(ks_timeval_t *out) { *out = {1700000000, 42}; }

// Stamps come from the generator the agent installs.
TEST(ModTimeTest, TimeStampsFromTheInstalledGenerator)
{
    ks_timeval_t a, b;
    tna_db_timestamp(&a);
    tna_db_timestamp(&b);
    // Two stamps in quick succession must still differ and rise, even when the clock has not moved
    // between them.
    EXPECT_TRUE(a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec < b.tv_usec));
    // Installing a generator returns the previous one, here the built-in default.
    EXPECT_NE(tna_db_set_timestamp(fixed_stamp), nullptr);
    ks_timeval_t m = {5, 0};
    // With no VOB time to compare against, the passed time is simply replaced by a new stamp.
    tna_db_fix_dir_modtime(nullptr, &m);
    EXPECT_EQ(m.tv_sec, 1700000000);
    EXPECT_EQ(m.tv_usec, 42);
    // Null brings the default back. Without this the fixed generator would stay installed for the
    // tests that run after this one.
    EXPECT_EQ(tna_db_set_timestamp(nullptr), fixed_stamp);
    tna_db_timestamp(&a);
    EXPECT_GT(a.tv_sec, 1700000000);
}

// A VOB clock ahead of ours: the time moves just past the VOB's.
TEST(ModTimeTest, FutureVobTime)
{
    // The microseconds are at their maximum, so one step past this time has to carry: seconds + 1
    // and microseconds 0.
    ks_timeval_t vob = {static_cast<int32_t>(time(nullptr) + 3600), 999999};
    ks_timeval_t m = {5, 0};
    tna_db_fix_dir_modtime(&vob, &m);
    EXPECT_EQ(m.tv_sec, vob.tv_sec + 1);
    EXPECT_EQ(m.tv_usec, 0);
    // Already ahead of the VOB's time, so it keeps its second and advances by a single
    // microsecond, from 3 to 4.
    ks_timeval_t later = {vob.tv_sec + 10, 3};
    tna_db_fix_dir_modtime(&vob, &later);
    EXPECT_EQ(later.tv_sec, vob.tv_sec + 10);
    EXPECT_EQ(later.tv_usec, 4);
    ks_timeval_t past = {1000, 0};
    ks_timeval_t now = {0, 0};
    tna_db_fix_dir_modtime(&past, &now);
    // A VOB time in the past has no influence and the result is the current time. The five seconds
    // allow for a small difference between the two clock readings.
    EXPECT_GE(now.tv_sec, static_cast<int32_t>(time(nullptr) - 5));
}

} // namespace
} // namespace tnadbtest

namespace tnadbtest {
namespace {

TEST_F(RecordTest, HijacksOidsStrandingAndVobInventory)
{
    uint32_t obj = make_inode(800, 1);
    ASSERT_EQ(tna_db_dir_entry_create(vob_, root_, "h", obj, 0, nullptr), 0);
    tbs_oid_t ver = oid_of(801), second = oid_of(802), got;
    // Starts as true so that the false below has to come from the call.
    bool any = true;
    ASSERT_EQ(tna_db_has_hijacks(&any), 0);
    EXPECT_FALSE(any);
    EXPECT_EQ(tna_db_hijack(root_, "h", &ver, &second), 1072); // not hijacked
    EXPECT_EQ(tna_db_hijack_get(root_, "h", &got, nullptr), 1072);
    // Bit 0x200000 marks the entry as hijacked. Both hijack calls refuse an entry without it, so
    // it must be set before the oids are stored.
    ASSERT_EQ(tna_db_dir_entry_state_set(root_, "h", 0x200000u), 0);
    ASSERT_EQ(tna_db_hijack(root_, "h", &ver, &second), 0);
    ASSERT_EQ(tna_db_hijack_get(root_, "h", &got, nullptr), 0);
    EXPECT_EQ(std::memcmp(&got, &ver, 16), 0);
    ASSERT_EQ(tna_db_has_hijacks(&any), 0);
    EXPECT_TRUE(any);

    // A new oid moves the inode's key.
    tbs_oid_t moved = oid_of(850);
    // The dbid stays the same while the lookup key changes: the new oid finds the inode and the
    // old one no longer does.
    ASSERT_EQ(tna_db_inode_set_oid(obj, &moved, 8, 0), 0);
    uint32_t found = 0;
    ASSERT_EQ(tna_db_inode_lookup(vob_, &moved, &found), 0);
    EXPECT_EQ(found, obj);
    tbs_oid_t was = oid_of(800);
    EXPECT_EQ(tna_db_inode_lookup(vob_, &was, &found), 1002);

    // A stranded inode leaves its VOB: the VOB's count goes down.
    tna_db_vob_rec v;
    DB_ADDR vdba = vob_ & 0x7FFFFFFFu;
    ASSERT_EQ(d_crset(&vdba, &view_db_task, CURR_DB), 0);
    ASSERT_EQ(d_recread(&v, &view_db_task, CURR_DB), 0);
    uint32_t refs = v.ref_cnt;
    ASSERT_EQ(tna_db_mark_inode_stranded(obj, ks_timeval_t{4242, 0}), 0);
    // The record is selected and read afresh, because v is a copy and the calls in between may
    // have moved the current record.
    ASSERT_EQ(d_crset(&vdba, &view_db_task, CURR_DB), 0);
    ASSERT_EQ(d_recread(&v, &view_db_task, CURR_DB), 0);
    EXPECT_EQ(v.ref_cnt, refs - 1);
    tbs_fstat_db_t f;
    uint32_t vob = 1;
    ASSERT_EQ(tna_db_inode_read(obj, nullptr, nullptr, &f, nullptr, &vob), 0);
    EXPECT_EQ(vob, 0u);
    // The time passed to the stranding call is kept in the inode's xtime, and its VOB now reads as
    // 0.
    EXPECT_EQ(f.xtime.tv_sec, 4242);

    // VOB inventory in batches, with the flag selection.
    for (uint8_t n = 2; n <= 4; ++n) {
        tbs_uuid_t u = uuid_of(n);
        uint32_t d = 0;
        ASSERT_EQ(tna_db_vob_create(&u, "v", &d), 0);
        if (n == 3) {
            ASSERT_EQ(tna_db_vob_set_setwork_flag(d, 1), 0);
        }
    }
    tbs_uuid_t uu[4];
    uint32_t n = 0, last = 0;
    int end = 0;
    // Half of the four VOBs fit, so the end flag stays 0 and last tells the next call where to go
    // on.
    ASSERT_EQ(tna_db_inventory_vobs(0, 0, 2, uu, &n, &last, &end), 0);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(end, 0);
    ASSERT_EQ(tna_db_inventory_vobs(last, 0, 4, uu, &n, &last, &end), 0);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(end, 1);
    ASSERT_EQ(tna_db_inventory_vobs(0, 1, 4, uu, &n, &last, &end), 0);
    // An ASSERT because uu[0] is looked at next and would hold an older result if nothing had been
    // returned.
    ASSERT_EQ(n, 1u);
    tbs_uuid_t three = uuid_of(3);
    EXPECT_EQ(std::memcmp(&uu[0], &three, 16), 0);
}

} // namespace
} // namespace tnadbtest

namespace tnadbtest {
namespace {

// The counterpart of RecordTest::list for inventory elements, which have their own layout and size
// macro.
std::vector<std::string> inv_names(const std::vector<char> &buf, uint32_t used)
{
    std::vector<std::string> names;
    for (uint32_t at = 0; at < used;) {
        auto *e = reinterpret_cast<const view_inv_entry *>(buf.data() + at);
        names.emplace_back(e->name, e->name_len);
        at += TNA_DB_INV_ENTRY_SIZE(e->name_len);
    }
    return names;
}

TEST_F(RecordTest, FilteredInventory)
{
    // The two inodes differ in mtype alone; 6 is what the derived filter selects, as the cases
    // below show.
    uint32_t plain = make_inode(900, 1, 1), derived = make_inode(901, 1, 6);
    ASSERT_EQ(tna_db_dir_entry_create(vob_, root_, "plain", plain, 0, nullptr), 0);
    ASSERT_EQ(tna_db_dir_entry_create(vob_, root_, "derived", derived, 0, nullptr), 0);
    ASSERT_EQ(tna_db_dir_entry_create(vob_, root_, "nopriv", plain, 0x20, nullptr), 0);
    ASSERT_EQ(tna_db_dir_entry_create(vob_, root_, "hijacked", plain, 0x200000, nullptr), 0);
    ASSERT_EQ(tna_db_dir_entry_create(vob_, root_, "gone", 0, 0, nullptr), 0);
    std::vector<char> buf(4096);
    auto *out = reinterpret_cast<view_inv_entry *>(buf.data());
    uint32_t last = 0, used = 0;
    int end = 0;
    const struct {
        uint32_t filter;
        std::vector<std::string> names;
    } cases[] = {
        {0, {"plain", "derived", "nopriv", "hijacked", "gone"}},
        {TNA_DB_INV_NOPRIV, {"nopriv"}},
        {TNA_DB_INV_HIJACKED, {"hijacked"}},
        {TNA_DB_INV_DERIVED, {"derived"}},
        {TNA_DB_INV_OTHER, {"plain", "gone"}},
    };
    for (const auto &c : cases) {
        // Null uuid and directory select entries across the whole database. The 0 in front starts
        // from the beginning, whatever the previous case left in last.
        ASSERT_EQ(tna_db_inventory(0, nullptr, nullptr, c.filter, 4096, out, &last, &used, &end), 0);
        EXPECT_EQ(inv_names(buf, used), c.names) << c.filter;
        EXPECT_EQ(end, 1);
    }
    // The element of a white-out has no object and bit 0x400.
    ASSERT_EQ(tna_db_inventory(0, nullptr, nullptr, TNA_DB_INV_OTHER, 4096, out, &last, &used, &end), 0);
    // The second element starts after that of plain, whose name has 5 bytes.
    auto *gone = reinterpret_cast<view_inv_entry *>(buf.data() + TNA_DB_INV_ENTRY_SIZE(5));
    EXPECT_EQ(gone->state, 0x1400u);
    tbs_oid_t root_oid = oid_of(100);
    EXPECT_EQ(std::memcmp(gone->dir_oid, &root_oid, 16), 0);
    // By VOB and directory, in batches; too small for one element is 1084.
    tbs_uuid_t u = uuid_of(1);
    EXPECT_EQ(tna_db_inventory(0, &u, &root_oid, 0, 60, out, &last, &used, &end), 1084);
    std::vector<std::string> all;
    // last is both the starting point and the output, so each batch continues where the previous
    // one stopped, until end is set.
    for (last = 0, end = 0; !end;) {
        ASSERT_EQ(tna_db_inventory(last, &u, &root_oid, 0, 160, out, &last, &used, &end), 0);
        auto part = inv_names(buf, used);
        all.insert(all.end(), part.begin(), part.end());
    }
    // Sorted because this check is about completeness across batches and not about their order.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<std::string>{"derived", "gone", "hijacked", "nopriv", "plain"}));
}

} // namespace
} // namespace tnadbtest

namespace tnadbtest {
namespace {

// The inventory follows the inode key, VOB first and oid second, and starts after the given pair.
// The last argument decides whether it stops at the end of that VOB.
TEST_F(RecordTest, InodeInventoryByKey)
{
    uint32_t a = make_inode(1001, 1), b = make_inode(1002, 1);
    tbs_uuid_t u2 = uuid_of(2);
    uint32_t vob2 = 0, other = 0;
    ASSERT_EQ(tna_db_vob_create(&u2, "two", &vob2), 0);
    // Smaller than the starting oid 100, yet it is still listed in the second call, because the
    // oid is compared only within the same VOB.
    tbs_oid_t o = oid_of(5);
    tbs_fstat_db_t f = fstat(1);
    ASSERT_EQ(tna_db_inode_create(vob2, &o, &f, 1, &other, nullptr), 0);
    uint32_t got[8];
    int n = 0;
    tbs_oid_t from = oid_of(100); // the root: not listed itself
    ASSERT_EQ(tna_db_inode_inventory(vob_, &from, got, 8, &n, 1), 0);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(got[0], a);
    EXPECT_EQ(got[1], b);
    ASSERT_EQ(tna_db_inode_inventory(vob_, &from, got, 8, &n, 0), 0);
    ASSERT_EQ(n, 3); // goes on into the next VOB
    EXPECT_EQ(got[2], other);
}

} // namespace

// The VOB's uuid changes with the DOs and references that carry it.
TEST_F(ViewDbTest, ChangeOfAVobUuid)
{
    create();
    tbs_uuid_t old_u;
    std::memset(&old_u, 0, sizeof old_u);
    old_u.time_low = 1;
    tbs_uuid_t new_u = old_u;
    new_u.time_low = 2;
    // This test uses the base fixture, so no transaction is open around it. The one started here
    // is ended before the CR and uuid calls, which are made outside it.
    ASSERT_EQ(tna_db_trans_start(1), 0);
    uint32_t vob = 0;
    ASSERT_EQ(tna_db_vob_create(&old_u, "v", &vob), 0);
    ASSERT_EQ(tna_db_trans_end(1), 0);
    tbs_oid_t d;
    std::memset(&d, 0, sizeof d);
    d.time_low = 77;
    unsigned char byte = 1;
    _tbs_cr_compressed_t body = {1, 1, &byte};
    ASSERT_EQ(tarn_db_cr_save(&d, &old_u, 1, nullptr, 0, &body), 0);
    // The call takes the old identity as an oid, so the uuid's 16 bytes are copied over unchanged.
    tbs_oid_t as_oid;
    std::memcpy(&as_oid, &old_u, 16);
    ASSERT_EQ(tna_db_change_vob_oid(&as_oid, &new_u), 0);
    ASSERT_EQ(tna_db_trans_start(0), 0);
    uint32_t found = 0;
    EXPECT_EQ(tna_db_vob_lookup(&old_u, &found), 1002);
    EXPECT_EQ(tna_db_vob_lookup(&new_u, &found), 0);
    // The record is the same one under a new uuid, so dbids held elsewhere stay valid.
    EXPECT_EQ(found, vob);
    ASSERT_EQ(tna_db_trans_end(0), 0);
    // The CR's VOB reference follows: removing it by the new uuid deletes the CR.
    ASSERT_EQ(tarn_db_cr_rm_vob_ref(&d, 1, &new_u), 0);
    _tbs_cr_compressed_t *got = nullptr;
    EXPECT_EQ(tarn_db_cr_get(&d, 1, &got), 1002);
    // The old uuid is no longer on record, so there is nothing to move.
    EXPECT_EQ(tna_db_reparent_replica_uuid(&old_u, &new_u), 1002);
}

} // namespace tnadbtest

namespace tnadbtest {
namespace {

// Stranded inodes and the scrubber; each pass is called directly.
class ScrubTest : public RecordTest {
protected:
    void SetUp() override
    {
        RecordTest::SetUp();
        ASSERT_EQ(tarn_storage_init(), 0);
    }
    void TearDown() override
    {
        // Puts the normal unlink back before the rest is taken down, even when a test ended early
        // with its own function installed.
        tarn_storage_set_unlink(nullptr);
        RecordTest::TearDown();
    }
    // A stranded inode whose container (when named) exists.
    uint32_t strand(uint32_t n, const char *container, int64_t deadline)
    {
        uint32_t dbid = make_inode(n, 1);
        if (container != nullptr) {
            // The text is the container's path below .s/, where the matching file is created. It
            // is written before the inode is stranded.
            EXPECT_EQ(tna_db_inode_write_text(dbid, container), 0);
            korvid_test::write_file(std::string(".s/") + container, "data");
        }
        EXPECT_EQ(tna_db_mark_inode_stranded(dbid, ks_timeval_t{static_cast<int32_t>(deadline), 0}), 0);
        return dbid;
    }
    // Stranded inodes have VOB 0, so an inventory limited to that VOB counts them. The limit of
    // 5000 is above the largest backlog used here.
    int stranded_count()
    {
        std::vector<uint32_t> ids(5000);
        int found = 0;
        EXPECT_EQ(tna_db_inode_inventory(0, nullptr, ids.data(), 5000, &found, 1), 0);
        return found;
    }
    // Runs one pass outside the test's own transaction.
    void pass()
    {
        // The scrubber runs outside the test's transaction, so the stranded inodes have to be
        // committed first. A new transaction is then opened for the checks that follow and for
        // TearDown to end.
        ASSERT_EQ(tna_db_trans_end(1), 0);
        tarn_db_scrub_stranded(nullptr);
        ASSERT_EQ(tna_db_trans_start(1), 0);
    }
};

// Stands in for unlink and fails with EBUSY for paths containing "busy", as if the container were
// in use. Other paths are really removed.
int unlink_busy(const char *path)
{
    if (std::strstr(path, "busy") != nullptr) {
        errno = EBUSY;
        return -1;
    }
    return unlink(path);
}

// Four stranded inodes cover the outcomes of a pass: removable, busy before its deadline, busy
// after it, and without a container.
TEST_F(ScrubTest, StartSchedulesItAndInUseContainersWaitForTheirDeadline)
{
    EXPECT_TRUE(tarn_db_scrubber_scheduled()); // by the start
    const int64_t now = time(nullptr);
    uint32_t plain = strand(1, "00001/plain", now - 10);
    uint32_t waiting = strand(2, "00001/busy_waiting", now + 86400);
    uint32_t overdue = strand(3, "00001/busy_overdue", now - 10);
    uint32_t bare = strand(4, nullptr, now - 10);
    tarn_storage_set_unlink(unlink_busy);
    ks_base_test::Capture capture;
    pass();
    EXPECT_NE(access(".s/00001/plain", F_OK), 0);
    for (uint32_t gone : {plain, overdue, bare}) EXPECT_EQ(tna_db_inode_read(gone, nullptr, nullptr, nullptr, nullptr, nullptr), 1087);
    EXPECT_EQ(tna_db_inode_read(waiting, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(stranded_count(), 1);
    // The overdue one goes anyway, with a warning; the waiting one is retried.
    EXPECT_NE(capture.text().find("Unable to unlink file \".s/00001/busy_overdue\""), std::string::npos);
    EXPECT_EQ(capture.text().find("busy_waiting"), std::string::npos);
    EXPECT_TRUE(tarn_db_scrubber_scheduled());
    tarn_storage_set_unlink(nullptr);
    // The deadline of the waiting inode is still a day away, but its container can now be removed.
    // The deadline matters only while unlinking fails.
    pass();
    EXPECT_EQ(stranded_count(), 0);
    EXPECT_NE(access(".s/00001/busy_waiting", F_OK), 0);
    pass(); // nothing left: no further pass
    EXPECT_FALSE(tarn_db_scrubber_scheduled());
    // Only a stranding (inside a transaction) schedules it again.
    tarn_db_sched_scrubber();
    // The explicit call works here because pass() has opened a transaction again.
    EXPECT_TRUE(tarn_db_scrubber_scheduled());
}

// A backlog is worked off a thousand at a time.
TEST_F(ScrubTest, BacklogInPassesOfAThousand)
{
    // Without a container and with a deadline of 0, these inodes can go at the first attempt, so
    // the size of a pass alone limits progress.
    for (uint32_t n = 0; n < 2500; ++n) strand(10000 + n, nullptr, 0);
    for (int left : {1500, 500, 0}) {
        pass();
        EXPECT_EQ(stranded_count(), left);
        // Still scheduled even when 0 are left, because that pass had work to do. It takes one
        // more, empty pass to stop the schedule.
        EXPECT_TRUE(tarn_db_scrubber_scheduled());
    }
    pass();
    EXPECT_FALSE(tarn_db_scrubber_scheduled());
}

// A pass with nothing stranded writes nothing: the database stays in sync.
TEST_F(ViewDbTest, IdlePassLeavesTheStateInSync)
{
    create();
    // Closing and opening again brings the state file to its in-sync content, which is the
    // starting point the idle pass must not disturb.
    ASSERT_EQ(tarn_db_close(), 0);
    int created = 0;
    ASSERT_EQ(tarn_db_init(&created), 0);
    ASSERT_EQ(state_file(), "i\n");
    tarn_db_scrub_stranded(nullptr);
    EXPECT_EQ(state_file(), "i\n");
    EXPECT_FALSE(tarn_db_scrubber_scheduled());
}

// A stranded inode's text that is no container is never removed.
TEST_F(ScrubTest, TextsOutsideTheContainerRootAreKept)
{
    korvid_test::write_file("outside", "keep");
    uint32_t dbid = strand(5, nullptr, 0);
    // Written after stranding and not passed to strand(), which would have overwritten the file
    // with its own data. Taken relative to .s/, this text would lead to the file created above.
    ASSERT_EQ(tna_db_inode_write_text(dbid, "../outside"), 0);
    pass();
    EXPECT_EQ(korvid_test::read_file("outside"), "keep");
    // The inode is still cleared away; it is just the file that stays.
    EXPECT_EQ(stranded_count(), 0);
}

} // namespace
} // namespace tnadbtest
