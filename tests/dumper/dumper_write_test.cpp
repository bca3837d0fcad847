// The dump writer in process: the token forms of every line kind, whole
// records over a populated database in the order the loader needs, parts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "dbengine/d_api.h"
#include "dump_parse.h"
#include "dumper_fixture.h"
#include "odfs/tnadb/tnadb_schema.h"
#include "odfs/tnadb/tnagent_orla_db.h"

namespace dumpertest {
namespace {

// Checks the dump writer at three levels: single lines put into a memory stream, whole dumps of
// the populated database read back through parse(), and failures of the output file. row_of()
// indexes the keyword table by the record enum, so the table must keep the enum's order. line_of()
// turns one array of values into the text of its line, or into a refusal carrying errno. The
// database tests flatten records or key them by OID or name, then compare them with what the
// fixture stored. The part tests shrink the part limit so that a small database fills several
// files.
const tna_db_dump_keyword &row_of(tna_db_dump_rec rec) { return tna_db_dump_keywords[rec]; }

// The text one record line gets (or "<refused errno>").
std::string line_of(tna_db_dump_rec rec, const tna_db_dump_value *v)
{
    char *buf = nullptr;
    size_t size = 0;
    // buf and size are only settled once the stream is flushed or closed, so the string is built
    // after fclose; the buffer then belongs to the caller, who must free it.
    FILE *f = open_memstream(&buf, &size);
    errno = 0;
    int rc = tna_db_dump_put_record(f, &row_of(rec), v);
    // Saved before fclose, which may change errno.
    int err = errno;
    std::fclose(f);
    // Built from the size, not up to a NUL, because a record body may hold NUL bytes.
    std::string out(buf, size);
    std::free(buf);
    if (rc != 0) return "<refused " + std::to_string(err) + ">";
    return out;
}

tbs_fstat_db_t attrs_1_to_8()
{
    // The eight time values are all different, so two swapped fields show up in the line. Mode
    // 0755 is written as 1ed.
    tbs_fstat_db_t a{};
    a.type = 2;
    a.mode = 0755;
    a.ino = 0x2a;
    a.atime = {1, 2};
    a.mtime = {3, 4};
    a.ctime = {5, 6};
    a.xtime = {7, 8};
    return a;
}

TEST(DumpFormat, LinesCarryTheirTokensInOrder)
{
    const tbs_oid_t o1 = tnadbtest::vns_oid(1), o2 = tnadbtest::vns_oid(2), o3 = tnadbtest::vns_oid(3);
    tbs_uuid_t u{};
    u.time_low = 0xAB;
    // The expected UUID and OID texts come from the library's own conversions, so the cases test
    // order and separators and not the text form of an id.
    const std::string U = uuid_text(u), O1 = oid_text(o1), O2 = oid_text(o2), O3 = oid_text(o3),
                      NU = uuid_text(TBS_UUID_NULL);

    tna_db_dump_value ver[TNA_DUMP_VER_NFIELDS] = {};
    ver[TNA_DUMP_VER_VERSION].u32 = 1;
    ver[TNA_DUMP_VER_PART].u32 = 3;
    ver[TNA_DUMP_VER_TIME].u32 = 0x5F5E100;

    // Fields not set here stay zero: the UUID then prints as NU and the flag before the last one
    // as 0.
    tna_db_dump_value vob[TNA_DUMP_VOB_NFIELDS] = {};
    // The length stays 0, so the field becomes "0:" with nothing behind the colon, and the next
    // blank follows at once.
    vob[TNA_DUMP_VOB_NAME].bytes = "";
    vob[TNA_DUMP_VOB_HLINK].u32 = 1;

    tna_db_dump_value ino[TNA_DUMP_INODE_NFIELDS] = {};
    ino[TNA_DUMP_INODE_VOB].uuid = u;
    ino[TNA_DUMP_INODE_OID].oid = o1;
    ino[TNA_DUMP_INODE_MTYPE].u32 = 0x13;
    ino[TNA_DUMP_INODE_ATTR].attr = attrs_1_to_8();
    // 5 << 30 is 0x140000000, nine hex digits. A size cut to 32 bits would print as 40000000 and
    // fail the comparison.
    ino[TNA_DUMP_INODE_ATTR].attr.size = 5LL << 30;
    ino[TNA_DUMP_INODE_ATTR].attr.usid = CREDUTL_SID_DONTCARE;
    ino[TNA_DUMP_INODE_ATTR].attr.gsid = CREDUTL_SID_NOBODY;
    // The newline and the blank lie inside the counted bytes. The reader must take 5 bytes after
    // the colon and not stop at either of them.
    ino[TNA_DUMP_INODE_TEXT].bytes = "a\nb c";
    ino[TNA_DUMP_INODE_TEXT].len = 5;
    char s1[CREDUTL_SID_STR_SIZE], s2[CREDUTL_SID_STR_SIZE];
    credutl_sid_to_str_raw(&CREDUTL_SID_DONTCARE, s1);
    credutl_sid_to_str_raw(&CREDUTL_SID_NOBODY, s2);

    tna_db_dump_value cr[TNA_DUMP_CR_NFIELDS] = {};
    cr[TNA_DUMP_CR_FORMAT].u32 = 1;
    // The body starts with a NUL, so its length must be given; measured as a C string it would be
    // 0.
    cr[TNA_DUMP_CR_BODY].bytes = "\0\n";
    cr[TNA_DUMP_CR_BODY].len = 2;
    const tbs_uuid_t uu[2] = {u, TBS_UUID_NULL};
    const tbs_oid_t oo[2] = {o1, o2};
    // One count covers both arrays, which run in parallel: entry i is written as uuids[i] followed
    // by oids[i], giving "2 U O1 NU O2".
    cr[TNA_DUMP_CR_DOS].count = 2;
    cr[TNA_DUMP_CR_DOS].uuids = uu;
    cr[TNA_DUMP_CR_DOS].oids = oo;
    cr[TNA_DUMP_CR_SUBS].count = 1;
    // A list of one can point straight at o3. The values only borrow their arrays, which must
    // outlive the call to line_of().
    cr[TNA_DUMP_CR_SUBS].oids = &o3;
    // An empty list is written as its count alone, and its array pointers may stay null.
    cr[TNA_DUMP_CR_VOBS].count = 0;

    // The field names of this row share the prefix TNA_DUMP_VER_ with the header row above, but
    // the array size is TNA_DUMP_VERSION_NFIELDS. Taking TNA_DUMP_VER_NFIELDS here would size the
    // array for the wrong row.
    tna_db_dump_value vv[TNA_DUMP_VERSION_NFIELDS] = {};
    vv[TNA_DUMP_VER_VOB].uuid = u;
    vv[TNA_DUMP_VER_PARENT].oid = o1;
    vv[TNA_DUMP_VER_ELEM_OID].oid = o2;
    vv[TNA_DUMP_VER_VER_OID].oid = o3;
    vv[TNA_DUMP_VER_SCOPE].oid = TBS_OID_NULL;
    vv[TNA_DUMP_VER_SCOPE_GN].u32 = 0x10;
    vv[TNA_DUMP_VER_MTYPE].u32 = 6;
    vv[TNA_DUMP_VER_TIME_SEC].u32 = 0xABCDEF01;
    vv[TNA_DUMP_VER_TIME_USEC].u32 = 2;
    // Setting the first and third of four neighbouring flags gives "1 0 1 0", so a shift by one
    // place would be seen.
    vv[TNA_DUMP_VER_F1].u32 = 1;
    vv[TNA_DUMP_VER_F3].u32 = 1;
    // Here the size is a field of its own in front of the attributes. The attribute block of this
    // row has 11 tokens, type, mode, ino and eight time values, with no size or SIDs.
    vv[TNA_DUMP_VER_SIZE].u64 = 5ull << 30;
    vv[TNA_DUMP_VER_ATTR].attr = attrs_1_to_8();
    vv[TNA_DUMP_VER_NAME].bytes = "n m";
    vv[TNA_DUMP_VER_NAME].len = 3;

    // The end record has no fields; the array has one element only because C++ allows no array of
    // length zero.
    tna_db_dump_value eof[1] = {};

    struct Case {
        const char *what;
        tna_db_dump_rec rec;
        const tna_db_dump_value *v;
        std::string want;
    } cases[] = {
        {"header", TNA_DUMP_REC_VER, ver, "Ver 1 3 5f5e100\n"},
        {"empty counted text", TNA_DUMP_REC_VOB, vob, "Vob " + NU + " 0: 0 1\n"},
        {"inode order, 64-bit size, raw bytes", TNA_DUMP_REC_INODE, ino,
         "Inode " + U + " " + O1 + " 13 2 1ed " + s1 + " " + s2 + " 140000000 1 2 3 4 5 6 7 8 5:a\nb c\n"},
        {"counted bytes and lists", TNA_DUMP_REC_CR, cr,
         "Cr 1 2:" + std::string("\0\n", 2) + " 2 " + U + " " + O1 + " " + NU + " " + O2 + " 1 " + O3 + " 0\n"},
        {"element oid before version oid, A11", TNA_DUMP_REC_VNS_VERSION, vv,
         "Vns-Version " + U + " " + O1 + " " + O2 + " " + O3 + " " + oid_text(TBS_OID_NULL) +
             " 10 6 abcdef01 2 1 0 1 0 140000000 2 1ed 2a 1 2 3 4 5 6 7 8 3:n m\n"},
        {"end", TNA_DUMP_REC_EOF, eof, "Eof\n"},
    };
    for (const Case &c : cases) {
        std::string got = line_of(c.rec, c.v);
        EXPECT_EQ(got, c.want) << c.what;
        // The test reader takes back exactly one record of the kind.
        std::string err;
        std::vector<record> back = parse(got, &err);
        ASSERT_EQ(back.size(), 1u) << c.what << ": " << err;
        // Needed besides the size check: parse() reports a failure as one record with the keyword
        // "<error>", which also has size 1.
        EXPECT_EQ(back[0].keyword, row_of(c.rec).keyword) << c.what;
    }
}

TEST(DumpFormat, TextsUpToTheReadersLimitAreWrittenLongerOnesRefusedWhole)
{
    tna_db_dump_value n[TNA_DUMP_NAME_NFIELDS] = {};
    // 255 bytes is the longest name that passes. The reader refuses a length equal to its limit,
    // so the writer has to stop one byte short of it too.
    std::string name(255, 'n');
    n[TNA_DUMP_NAME_NAME].bytes = name.data();
    n[TNA_DUMP_NAME_NAME].len = name.size();
    EXPECT_NE(line_of(TNA_DUMP_REC_NAME, n).find(" 255:" + name + " "), std::string::npos);
    name += 'n';
    // Appending may move the string's storage, so the pointer is taken again along with the
    // length.
    n[TNA_DUMP_NAME_NAME].bytes = name.data();
    n[TNA_DUMP_NAME_NAME].len = name.size();
    // The refusal must come back as EOVERFLOW with a failing return code; the name is not
    // shortened to fit.
    EXPECT_EQ(line_of(TNA_DUMP_REC_NAME, n), "<refused " + std::to_string(EOVERFLOW) + ">");

    tna_db_dump_value s[TNA_DUMP_SLINK_NFIELDS] = {};
    std::string text(1023, 't');
    s[TNA_DUMP_SLINK_NAME].bytes = "l";
    s[TNA_DUMP_SLINK_NAME].len = 1;
    s[TNA_DUMP_SLINK_TEXT].bytes = text.data();
    s[TNA_DUMP_SLINK_TEXT].len = text.size();
    std::string line = line_of(TNA_DUMP_REC_VNS_SLINK, s);
    // The text is the last field, so the tail can be cut by length: a blank, four digits, a colon,
    // 1023 bytes and a newline make 1030.
    EXPECT_EQ(line.substr(line.size() - 1030), " 1023:" + text + "\n");
    text += 't';
    s[TNA_DUMP_SLINK_TEXT].bytes = text.data();
    s[TNA_DUMP_SLINK_TEXT].len = text.size();
    EXPECT_EQ(line_of(TNA_DUMP_REC_VNS_SLINK, s), "<refused " + std::to_string(EOVERFLOW) + ">");
}

// ---------------------------------------------------------------- database

std::string flat(const record &r)
{
    // Joins the keyword and the tokens with bars, for comparison only: a bar inside a token is not
    // marked. An empty token shows as two bars in a row, and a list's count is a token like any
    // other.
    std::string s = r.keyword;
    for (const auto &f : r.fields)
        for (const auto &t : f) s += "|" + t;
    return s;
}

// Records of kind keyword, in order.
std::vector<record> of_kind(const std::vector<record> &all, const std::string &keyword)
{
    std::vector<record> out;
    for (const record &r : all)
        if (r.keyword == keyword) out.push_back(r);
    return out;
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class DumpWriteTest : public DumpDbTest {};

TEST_F(DumpWriteTest, PopulatedDatabaseGivesEveryRecordWholeInLoadOrder)
{
    ASSERT_EQ(tna_db_dump_write(0x5F5E100), 0);
    EXPECT_FALSE(part_exists(1));
    struct stat st;
    ASSERT_EQ(stat(TNA_DB_DUMP_FILE, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string err;
    std::vector<record> recs = parse(part(0), &err);
    ASSERT_EQ(err, "");
    // Makes sure that front() and back() below look at real, separate records.
    ASSERT_GE(recs.size(), 3u);
    EXPECT_EQ(flat(recs.front()), "Ver|1|0|5f5e100");
    EXPECT_EQ(recs.back().keyword, "Eof");

    // Kinds come in the loader's order, each kind as one run.
    const std::vector<std::string> order = {"Ver", "Vob", "Inode", "Name", "Cr", "Vns-View", "Lr-Scope",
                                            "Vns-Element", "Vns-Tree", "Eof"};
    std::vector<std::string> runs;
    for (const record &r : recs) {
        std::string k = r.keyword;
        // Versions, links and the root directory mix freely in tree order, so they count as one
        // kind. Without this, each change between them would start a new run.
        if (k == "Vns-Version" || k == "Vns-Root-Dir" || k == "Vns-Slink") k = "Vns-Tree";
        // A kind that turns up again after another one adds a second run, so the comparison finds
        // wrong order as well as kinds that are split up.
        if (runs.empty() || runs.back() != k) runs.push_back(k);
    }
    EXPECT_EQ(runs, order);

    // VOBs: both, with their texts and flags.
    std::vector<record> vobs = of_kind(recs, "Vob");
    ASSERT_EQ(vobs.size(), 2u);
    EXPECT_EQ(flat(vobs[0]), "Vob|" + uuid_text(vob_uuid_) + "|:|0|0");
    EXPECT_EQ(flat(vobs[1]), "Vob|" + uuid_text(vob2_uuid_) + "|host2:/vobs/two|1|1");

    // Inodes: long texts and SIDs whole, the 5 GiB size whole.
    std::map<std::string, record> inodes;
    for (const record &r : of_kind(recs, "Inode")) inodes[r.at(TNA_DUMP_INODE_OID)] = r;
    // Asserted first because operator[] on the map adds an empty record for a missing key, and
    // indexing its fields would then run past the end.
    ASSERT_EQ(inodes.count(oid_text(tnadbtest::vns_oid(FILE_INODE))), 1u);
    const record &file = inodes[oid_text(tnadbtest::vns_oid(FILE_INODE))];
    EXPECT_EQ(file.at(TNA_DUMP_INODE_VOB), uuid_text(vob_uuid_));
    // The fixture creates this inode with type 19, which is 13 in hex.
    EXPECT_EQ(file.at(TNA_DUMP_INODE_MTYPE), "13");
    const std::vector<std::string> &fa = file.fields[TNA_DUMP_INODE_ATTR];
    tbs_fstat_db_t f = {};
    ASSERT_EQ(tna_db_trans_start(0), 0);
    // Reads the stored attributes back for the two SIDs, whose text is not spelled out in this
    // test.
    ASSERT_EQ(tna_db_inode_read(file_, nullptr, nullptr, &f, nullptr, nullptr), 0);
    ASSERT_EQ(tna_db_trans_end(0), 0);
    char sid[CREDUTL_SID_STR_SIZE];
    // 0640 is 1a0, and the fixture's atime and xtime show as "1234 5" and "7777 9". Both SID calls
    // share one buffer; that works because a braced list is evaluated from left to right, and each
    // result becomes a string before the next call overwrites it.
    EXPECT_EQ(fa, (std::vector<std::string>{"1", "1a0", credutl_sid_to_str_raw(&f.usid, sid),
                                            credutl_sid_to_str_raw(&f.gsid, sid), "140000000", "1234", "5", "7d0",
                                            "0", "0", "0", "7777", "9"}));
    EXPECT_EQ(file.at(TNA_DUMP_INODE_TEXT), container_);
    // This text is 1023 bytes with a blank at position 500, so only its count tells the reader
    // where it ends.
    EXPECT_EQ(inodes[oid_text(tnadbtest::vns_oid(LINK_INODE))].at(TNA_DUMP_INODE_TEXT), long_text_);

    // Names: odd bytes whole, flags as bits, hijack oids, the white-out's
    // null target, the hard link's own line.
    std::map<std::string, record> names;
    for (const record &r : of_kind(recs, "Name")) names[r.at(TNA_DUMP_NAME_NAME)] = r;
    const std::string D = oid_text(tnadbtest::vns_oid(DIR_INODE)), F = oid_text(tnadbtest::vns_oid(FILE_INODE));
    const std::string NO = oid_text(TBS_OID_NULL);
    ASSERT_EQ(names.size(), 4u);
    // The three tokens after the target are flags taken from the entry's bits. The entry created
    // with 0x800 shows 1|0|0, the one with 0x20 shows 0|1|0, and this one, created with 0x200000
    // and then hijacked, shows 0|0|1 and both hijack OIDs.
    EXPECT_EQ(flat(names["a b"]), "Name|" + uuid_text(vob_uuid_) + "|" + D + "|a b|" + F + "|0|0|1|" +
                                      oid_text(hijack1_) + "|" + oid_text(hijack2_));
    EXPECT_EQ(flat(names["new\nline"]), "Name|" + uuid_text(vob_uuid_) + "|" + D + "|new\nline|" +
                                            oid_text(tnadbtest::vns_oid(LINK_INODE)) + "|0|1|0|" + NO + "|" + NO);
    EXPECT_EQ(flat(names["\xe9t\xe9"]),
              "Name|" + uuid_text(vob_uuid_) + "|" + D + "|\xe9t\xe9|" + F + "|1|0|0|" + NO + "|" + NO);
    // The fixture creates this entry with target 0, which the dump writes as the null OID.
    EXPECT_EQ(names["gone"].at(TNA_DUMP_NAME_TARGET), NO);

    // Configuration records: body bytes whole, members listed.
    std::vector<record> crs = of_kind(recs, "Cr");
    ASSERT_EQ(crs.size(), 2u);
    // Held as a set because the test does not fix the order of the two records.
    std::set<std::string> cr_lines = {flat(crs[0]), flat(crs[1])};
    const std::string C1 = oid_text(tnadbtest::vns_oid(CR1_DO));
    // The 8-byte body contains a newline and a NUL and must come back unchanged. Then follow one
    // pair of VOB and object, and two empty lists written as 0.
    EXPECT_EQ(cr_lines.count("Cr|1|" + cr_body_ + "|1|" + uuid_text(vob_uuid_) + "|" + C1 + "|0|0"), 1u);
    // The empty body shows as two bars. The two objects each come with their own VOB, then one
    // reference to the first record and one to the second VOB.
    EXPECT_EQ(cr_lines.count("Cr|1||2|" + uuid_text(vob_uuid_) + "|" + oid_text(tnadbtest::vns_oid(CR2_DO1)) + "|" +
                             uuid_text(vob2_uuid_) + "|" + oid_text(tnadbtest::vns_oid(CR2_DO2)) + "|1|" + C1 + "|1|" +
                             uuid_text(vob2_uuid_)),
              1u);

    std::vector<record> views = of_kind(recs, "Vns-View");
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].at(TNA_DUMP_VIEW_UUID), uuid_text(view_uuid_));
    EXPECT_EQ(views[0].at(TNA_DUMP_VIEW_GN), "7");

    std::map<std::string, record> scopes;
    for (const record &r : of_kind(recs, "Lr-Scope")) scopes[r.at(TNA_DUMP_SCOPE_OID)] = r;
    ASSERT_EQ(scopes.count(oid_text(scope2_)), 1u);
    EXPECT_EQ(scopes[oid_text(scope2_)].at(TNA_DUMP_SCOPE_PATH), "/vob/src");
    EXPECT_EQ(scopes.count(oid_text(*tna_db_def_scope_oid())), 1u);

    std::map<std::string, record> elems;
    for (const record &r : of_kind(recs, "Vns-Element")) elems[r.at(TNA_DUMP_ELEM_OID)] = r;
    // Two of the six, BIG_ELEM and ODD_ELEM, are added by this suite's fixture; the other four
    // come from the fixture below it.
    EXPECT_EQ(elems.size(), 6u);
    const record &a = elems[oid_text(tnadbtest::vns_oid(A_ELEM))];
    // The fixture checks out A_ELEM with A_VER, so the line carries that version's OID along with
    // the flag. SRC_ELEM below is not checked out and has the null OID.
    EXPECT_EQ(a.at(TNA_DUMP_ELEM_CO_OID), oid_text(tnadbtest::vns_oid(A_VER)));
    EXPECT_EQ(a.at(TNA_DUMP_ELEM_CHECKEDOUT), "1");
    EXPECT_EQ(a.at(TNA_DUMP_ELEM_MTYPE), "5");
    EXPECT_EQ(elems[oid_text(tnadbtest::vns_oid(SRC_ELEM))].at(TNA_DUMP_ELEM_CO_OID), NO);

    // The version tree: the root first, then depth first, each line after
    // the line of its parent directory; every name has its line.
    std::vector<record> tree;
    for (const record &r : recs)
        if (r.keyword.rfind("Vns-", 0) == 0 && r.keyword != "Vns-View" && r.keyword != "Vns-Element")
            tree.push_back(r);
    ASSERT_FALSE(tree.empty());
    ASSERT_EQ(tree[0].keyword, "Vns-Root-Dir");
    EXPECT_EQ(tree[0].at(TNA_DUMP_ROOT_ELEM_OID), oid_text(tnadbtest::vns_oid(ROOT_ELEM)));
    EXPECT_EQ(tree[0].at(TNA_DUMP_ROOT_VER_OID), oid_text(tnadbtest::vns_oid(ROOT_VER)));
    EXPECT_EQ(tree[0].at(TNA_DUMP_ROOT_F1), "1");
    // A stack of the version OIDs on the path from the root to the current directory. A line whose
    // parent is not on top closes directories until it is. If the stack runs empty, the parent was
    // closed earlier or never written, so the order is wrong. For example, a line under the root
    // after the contents of src pops src.
    std::vector<std::string> open_dirs = {tree[0].at(TNA_DUMP_ROOT_VER_OID)};
    std::map<std::string, record> by_name;
    for (size_t i = 1; i < tree.size(); ++i) {
        const record &r = tree[i];
        ASSERT_NE(r.keyword, "Vns-Root-Dir");
        const std::string &parent = r.at(TNA_DUMP_VER_PARENT); // same place in both kinds
        while (!open_dirs.empty() && open_dirs.back() != parent) open_dirs.pop_back();
        ASSERT_FALSE(open_dirs.empty()) << "line " << i << " out of depth-first order";
        // Type 3 marks a directory version, as the check on src below confirms. Its version OID is
        // pushed, not its element OID, because children name their parent by version.
        if (r.keyword == "Vns-Version" && r.at(TNA_DUMP_VER_MTYPE) == "3")
            open_dirs.push_back(r.at(TNA_DUMP_VER_VER_OID));
        // The name is a different field in each of the two rows, so the keyword decides which
        // index is used.
        by_name[r.keyword == "Vns-Slink" ? r.at(TNA_DUMP_SLINK_NAME) : r.at(TNA_DUMP_VER_NAME)] = r;
    }
    EXPECT_EQ(by_name.size(), 8u); // src a.c b.c lnk a_hard "big file" odd "long link"
    // A hard link is a second line with its own name and the same version OID.
    EXPECT_EQ(by_name["a_hard"].at(TNA_DUMP_VER_VER_OID), by_name["a.c"].at(TNA_DUMP_VER_VER_OID));
    EXPECT_EQ(by_name["a.c"].at(TNA_DUMP_VER_ELEM_OID), oid_text(tnadbtest::vns_oid(A_ELEM)));
    EXPECT_EQ(by_name["a.c"].at(TNA_DUMP_VER_SCOPE), oid_text(scope2_));
    EXPECT_EQ(by_name["b.c"].at(TNA_DUMP_VER_F3), "1");
    EXPECT_EQ(by_name["big file"].at(TNA_DUMP_VER_SIZE), "140000000");
    EXPECT_EQ(by_name.count(kOddName), 1u);
    EXPECT_EQ(by_name["long link"].at(TNA_DUMP_SLINK_TEXT), long_text_);
    EXPECT_EQ(by_name["lnk"].at(TNA_DUMP_SLINK_TEXT), "a.c");
    EXPECT_EQ(by_name["src"].at(TNA_DUMP_VER_MTYPE), "3");
    // The attribute block starts with the file type; 2 is the value for a directory.
    EXPECT_EQ(by_name["src"].fields[TNA_DUMP_VER_ATTR].at(0), "2");
}

// The head record of a scope's refusal record (0 when it has none).
uint32_t refusal_head(const tbs_oid_t &scope)
{
    uint32_t dba = 0, head = 0;
    tna_db_lr_scope_rec rec;
    EXPECT_EQ(tna_db_lookup_lr_scope_oid(&scope, &dba), 0);
    EXPECT_EQ(tna_db_vns_read(dba, LR_SCOPE, &rec, "test"), 0);
    // Walks the records of this type until one fits. Each step moves the database's current
    // record, which d_crget and d_recread then work on, so no other call that moves it may come in
    // between.
    for (int s = d_recfrst(DB_BYTES, &view_db_task, CURR_DB); s == S_OKAY && head == 0;
         s = d_recnext(&view_db_task, CURR_DB)) {
        DB_ADDR a = 0;
        tna_db_bytes_rec b;
        EXPECT_EQ(d_crget(&a, &view_db_task, CURR_DB), S_OKAY);
        EXPECT_EQ(d_recread(&b, &view_db_task, CURR_DB), S_OKAY);
        // The scope's path is stored in the same record type under the same owner, so the record
        // that name_bytes points to is left out.
        if (b.owner_dba == dba && a != rec.name_bytes) head = a;
    }
    return head;
}

// A refusal record the dump cannot read has its scope written as asked
// whole (gn 0, without the flag or a refusals line), named in the log; the
// dump goes on.
TEST_F(DumpWriteTest, UnreadableRefusalsHaveTheScopeAskedWhole)
{
    const struct {
        const char *what;
        std::function<void(uint32_t head)> damage;
    } cases[] = {
        {"record gone, flag kept", [](uint32_t head) { EXPECT_EQ(tna_db_bytes_delete(head), 0); }},
        {"length past the record",
         [](uint32_t head) {
             // Makes the head the current record, since both the read and the write below act on
             // that one.
             DB_ADDR a = head;
             tna_db_bytes_rec b;
             ASSERT_EQ(d_crset(&a, &view_db_task, CURR_DB), S_OKAY);
             ASSERT_EQ(d_recread(&b, &view_db_task, CURR_DB), S_OKAY);
             // Replaces the start of the data with a length far beyond the stored text. Exactly 10
             // bytes are copied, nine digits and the newline, without the closing NUL.
             std::memcpy(b.data, "999999999\n", 10);
             ASSERT_EQ(d_recwrite(&b, &view_db_task, CURR_DB), S_OKAY);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Gives each case a fresh database, so the damage done by the first does not reach the
        // second. The first pass rebuilds the one the framework has just set up.
        TearDown();
        SetUp();
        // A fatal failure inside SetUp() only returns from SetUp(), so it has to be checked here
        // before going on.
        ASSERT_FALSE(HasFatalFailure());
        const std::string refused = "whole=0\nwhy\t/vob/src/" + std::string(400, 'r') + "\n";
        ASSERT_EQ(tarn_db_begin_lr_scope_update(&scope2_, 4), 0);
        ASSERT_EQ(tarn_db_end_lr_scope_update_since(&scope2_, 4, scope2_gn_, nullptr, &refused), 0);
        // The damage is done and committed in a write transaction of its own, so the dump below
        // starts from the stored state.
        ASSERT_EQ(tna_db_trans_start(1), 0);
        const uint32_t head = refusal_head(scope2_);
        ASSERT_NE(head, 0u);
        c.damage(head);
        ASSERT_EQ(tna_db_trans_end(1), 0);

        testing::internal::CaptureStderr();
        // Still 0: one scope with unreadable refusals must not fail the whole dump.
        EXPECT_EQ(tna_db_dump_write(1), 0);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(oid_text(scope2_) + " (the refusals of \"/vob/src\")"), std::string::npos) << err;
        std::string perr;
        std::vector<record> recs = parse(part(0), &perr);
        ASSERT_EQ(perr, "");
        EXPECT_EQ(recs.back().keyword, "Eof");
        EXPECT_TRUE(of_kind(recs, "Lr-Refusals").empty());
        std::map<std::string, record> scopes;
        for (const record &r : of_kind(recs, "Lr-Scope")) scopes[r.at(TNA_DUMP_SCOPE_OID)] = r;
        ASSERT_EQ(scopes.count(oid_text(scope2_)), 1u);
        // The update above ended with generation 4, so a 0 here is the dump's own choice and not
        // the stored value.
        EXPECT_EQ(scopes[oid_text(scope2_)].at(TNA_DUMP_SCOPE_GN), "0");
        EXPECT_EQ(scopes[oid_text(scope2_)].at(TNA_DUMP_SCOPE_LOAD_FLAGS), "0");
        EXPECT_EQ(scopes.count(oid_text(*tna_db_def_scope_oid())), 1u);
        // Removed so that the next case cannot pass by reading this dump.
        EXPECT_EQ(unlink(TNA_DB_DUMP_FILE), 0);
    }
}

TEST_F(DumpWriteTest, SmallPartsSplitOnlyBetweenLinesWithOneTimeInEveryHeader)
{
    ASSERT_EQ(tna_db_dump_write(0x1234), 0);
    std::vector<record> whole = parse(part(0));
    // Renamed so that the loop over part names below does not pick up this dump. It uses the same
    // time, 0x1234, as the split one.
    ASSERT_EQ(rename(TNA_DB_DUMP_FILE, "whole"), 0);

    // The limit outlives the call and also holds for later dumps in this process; the fixture's
    // TearDown() sets it back with 0.
    tna_db_dump_set_part_limit(300);
    ASSERT_EQ(tna_db_dump_write(0x1234), 0);
    std::vector<record> joined;
    int n = 0;
    for (; part_exists(n); ++n) {
        std::string err;
        std::vector<record> recs = parse(part(n), &err);
        ASSERT_EQ(err, "") << "part " << n;
        ASSERT_FALSE(recs.empty());
        EXPECT_EQ(flat(recs[0]), "Ver|1|" + std::to_string(n) + "|1234") << "part " << n;
        // A part is closed only once it has reached the limit.
        if (part_exists(n + 1)) {
            // Only parts with a successor are checked, because the last one ends with the data and
            // may be shorter.
            EXPECT_GE(part(n).size(), 300u) << "part " << n;
        }
        // Drops each part's header, so that joined holds only the records themselves.
        joined.insert(joined.end(), recs.begin() + 1, recs.end());
    }
    // Ensures that the split really happened; with a single part the comparison below would prove
    // little.
    EXPECT_GT(n, 5);
    ASSERT_FALSE(joined.empty());
    EXPECT_EQ(joined.back().keyword, "Eof");
    // Nothing lost, nothing doubled, same order.
    ASSERT_EQ(joined.size() + 1, whole.size());
    // Shifted by one because whole still has its header at index 0.
    for (size_t i = 0; i < joined.size(); ++i) EXPECT_EQ(flat(joined[i]), flat(whole[i + 1])) << i;
}

TEST_F(DumpWriteTest, PartThatCannotBeCreatedFailsTheDump)
{
    // A directory where part 0 belongs.
    ASSERT_EQ(mkdir(TNA_DB_DUMP_FILE, 0700), 0);
    testing::internal::CaptureStderr();
    // Opening a directory for writing fails, and the dump must hand that on as a status instead of
    // carrying on without a file.
    EXPECT_EQ(tna_db_dump_write(1), 1008);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Unable to open file \"tarn_db.dump_file\""), std::string::npos) << err;
}

TEST_F(DumpWriteTest, FailedSwitchLeavesWholeLinesAndNoEof)
{
    // The last part of a dump in small parts holds the version tree's end;
    // a directory takes its name in the second run.
    tna_db_dump_set_part_limit(300);
    // The first run only finds out how many parts there are. The second run writes the same data
    // with the same limit, so it needs the same names, and part n - 1 is the last one it opens.
    ASSERT_EQ(tna_db_dump_write(1), 0);
    int n = 0;
    while (part_exists(n)) ++n;
    ASSERT_GT(n, 2);
    // Clears the first run's files, so that the parts read below were written by the second.
    for (int i = 0; i < n; ++i) ASSERT_EQ(unlink(part_file(i).c_str()), 0);
    const std::string last = part_file(n - 1);
    ASSERT_EQ(mkdir(last.c_str(), 0700), 0);

    testing::internal::CaptureStderr();
    EXPECT_EQ(tna_db_dump_write(1), 1008);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Unable to open file \"" + last + "\""), std::string::npos) << err;
    // Stops before the blocked name. The empty perr shows that each earlier part ends on a whole
    // line. The missing Eof is what tells a reader that the dump is incomplete.
    for (int i = 0; i < n - 1; ++i) {
        std::string perr;
        std::vector<record> recs = parse(part(i), &perr);
        EXPECT_EQ(perr, "") << "part " << i;
        for (const record &r : recs) EXPECT_NE(r.keyword, "Eof") << "part " << i;
    }
}

TEST(DumpWriter, WriteFailureIsReportedWithItsStatus)
{
    tna_db_dump_writer w{};
    // The writer is filled in by hand, without its usual opening step. The name is needed because
    // the error message quotes it.
    std::snprintf(w.name, sizeof w.name, "%s", "/dev/full");
    // On Linux each write to this device fails with ENOSPC, which gives a full disk without
    // filling one.
    w.fp = std::fopen("/dev/full", "w");
    ASSERT_NE(w.fp, nullptr);
    // Without buffering the write reaches the device inside tna_db_dump_put(). With a buffer the
    // short line would be accepted, and the error would only show at a later flush.
    setvbuf(w.fp, nullptr, _IONBF, 0);
    w.limit = TNA_DB_DUMP_PART_LIMIT;
    tna_db_dump_value v[TNA_DUMP_VIEW_NFIELDS] = {};
    testing::internal::CaptureStderr();
    EXPECT_EQ(tna_db_dump_put(&w, &tna_db_dump_keywords[TNA_DUMP_REC_VNS_VIEW], v), tbs_errno2status(ENOSPC));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Unable to write file \"/dev/full\""), std::string::npos) << err;
    tna_db_dump_abandon(&w);
}

} // namespace
} // namespace dumpertest
