// The buffered paths of the dump: the reader takes a part through a
// read-ahead buffer far smaller than a large part, and the writer counts the
// bytes of the open part itself to decide where the next part starts.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "odfs/tnadb/tnagent_db_dump.h"
#include "odfs/tnadb/tnagent_db_dump_read.h"
#include "support/test_support.h"

namespace {

// A fixed pseudo-random sequence, so a failure can be replayed.
struct lcg {
    uint64_t s = 0x2545F4914F6CDD1Dull;
    uint32_t next()
    {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(s >> 33);
    }
    uint32_t below(uint32_t n) { return next() % n; }
    template <typename T> T id()
    {
        T v;
        unsigned char *p = reinterpret_cast<unsigned char *>(&v);
        for (size_t i = 0; i < sizeof v; ++i) p[i] = static_cast<unsigned char>(next());
        return v;
    }
    // len bytes; texts hold no NUL, raw bodies any byte.
    std::string bytes(size_t len, bool text)
    {
        std::string b(len, '\0');
        for (char &c : b) c = static_cast<char>(text ? 1 + below(255) : below(256));
        return b;
    }
};

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class SpeedPathsTest : public korvid_test::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }
    void TearDown() override
    {
        tna_db_dump_set_part_limit(0);
        ASSERT_EQ(chdir(cwd_), 0);
        SandboxTest::TearDown();
    }
    char cwd_[4096] = "";
};

// Lines of every field form with lengths drawn so that tokens, counted
// lengths and counted bytes fall across the reader's refills; one body is
// larger than the whole read-ahead.
std::vector<std::string> varied_lines(size_t want_bytes)
{
    lcg r;
    std::vector<std::string> lines;
    size_t total = 0;
    std::string text, name, body;
    std::vector<tbs_uuid_t> uuids;
    std::vector<tbs_oid_t> oids;
    credutl_sid_t sid{};
    sid.length = 34;
    sid.type = 1;
    for (int i = 0; i < 32; ++i) sid.data[i] = static_cast<uint8_t>(i + 1);
    for (int n = 0; total < want_bytes; ++n) {
        tna_db_dump_value v[TNA_DB_DUMP_MAX_FIELDS] = {};
        tna_db_dump_rec rec;
        switch (n % 3) {
        case 0: {
            rec = TNA_DUMP_REC_INODE;
            v[TNA_DUMP_INODE_VOB].uuid = r.id<tbs_uuid_t>();
            v[TNA_DUMP_INODE_OID].oid = r.id<tbs_oid_t>();
            v[TNA_DUMP_INODE_MTYPE].u32 = r.next();
            tbs_fstat_db_t &a = v[TNA_DUMP_INODE_ATTR].attr;
            a.type = r.below(8);
            a.mode = r.next();
            a.usid = sid;
            a.size = static_cast<int64_t>((static_cast<uint64_t>(r.next()) << 31) | r.next());
            a.atime = {static_cast<int32_t>(r.next()), static_cast<int32_t>(r.next())};
            a.xtime = {static_cast<int32_t>(r.next()), 0};
            text = r.bytes(r.below(TNA_DB_DUMP_TEXT_LIMIT), true);
            v[TNA_DUMP_INODE_TEXT].bytes = text.data();
            v[TNA_DUMP_INODE_TEXT].len = text.size();
            break;
        }
        case 1: {
            rec = TNA_DUMP_REC_CR;
            v[TNA_DUMP_CR_FORMAT].u32 = r.below(4);
            body = r.bytes(n == 301 ? 600 * 1024 : r.below(3000), false);
            v[TNA_DUMP_CR_BODY].bytes = body.data();
            v[TNA_DUMP_CR_BODY].len = body.size();
            uuids.clear();
            oids.clear();
            for (uint32_t k = r.below(6); k > 0; --k) {
                uuids.push_back(r.id<tbs_uuid_t>());
                oids.push_back(r.id<tbs_oid_t>());
            }
            v[TNA_DUMP_CR_DOS].count = static_cast<uint32_t>(uuids.size());
            v[TNA_DUMP_CR_DOS].uuids = uuids.data();
            v[TNA_DUMP_CR_DOS].oids = oids.data();
            v[TNA_DUMP_CR_SUBS].count = static_cast<uint32_t>(oids.size());
            v[TNA_DUMP_CR_SUBS].oids = oids.data();
            v[TNA_DUMP_CR_VOBS].count = static_cast<uint32_t>(uuids.size());
            v[TNA_DUMP_CR_VOBS].uuids = uuids.data();
            break;
        }
        default: {
            rec = TNA_DUMP_REC_VNS_VERSION;
            for (int f : {TNA_DUMP_VER_PARENT, TNA_DUMP_VER_ELEM_OID, TNA_DUMP_VER_VER_OID, TNA_DUMP_VER_SCOPE})
                v[f].oid = r.id<tbs_oid_t>();
            v[TNA_DUMP_VER_VOB].uuid = r.id<tbs_uuid_t>();
            v[TNA_DUMP_VER_SCOPE_GN].u32 = r.next();
            v[TNA_DUMP_VER_F1].u32 = r.below(2);
            v[TNA_DUMP_VER_SIZE].u64 = (static_cast<uint64_t>(r.next()) << 32) | r.next();
            tbs_fstat_db_t &a = v[TNA_DUMP_VER_ATTR].attr;
            a.type = 2;
            a.mode = 0755;
            a.ino = r.next();
            a.mtime = {static_cast<int32_t>(r.next()), 1};
            name = r.bytes(1 + r.below(TNA_DB_DUMP_NAME_LIMIT - 1), true);
            v[TNA_DUMP_VER_NAME].bytes = name.data();
            v[TNA_DUMP_VER_NAME].len = name.size();
            break;
        }
        }
        std::string line;
        EXPECT_EQ(tna_db_dump_format_record(&line, &tna_db_dump_keywords[rec], v), 0) << n;
        total += line.size();
        lines.push_back(line);
    }
    return lines;
}

// Every record of a part several times the read-ahead comes back with the
// values it was written with: written again, it gives the same line.
TEST_F(SpeedPathsTest, LargePartReadsBackRecordForRecord)
{
    std::vector<std::string> lines = varied_lines(3 << 20);
    std::string all;
    for (const std::string &l : lines) all += l;
    {
        std::ofstream out("part", std::ios::binary);
        out << all;
    }
    FILE *fp = std::fopen("part", "rb");
    ASSERT_NE(fp, nullptr);
    tna_db_dump_reader reader;
    tna_db_dump_reader_init(&reader, fp, all.size());
    tna_db_dump_record rec;
    size_t i = 0;
    for (; i < lines.size(); ++i) {
        ASSERT_EQ(tna_db_dump_read_record(&reader, &rec), TNA_DUMP_READ_OK) << "record " << i;
        std::string again;
        ASSERT_EQ(tna_db_dump_format_record(&again, rec.row, rec.values), 0) << "record " << i;
        ASSERT_EQ(again, lines[i]) << "record " << i;
    }
    EXPECT_EQ(tna_db_dump_read_record(&reader, &rec), TNA_DUMP_READ_END);
    std::fclose(fp);

    // The same part cut inside its last record: the counted text runs past
    // the end, which the reader refuses.
    std::string cut = all.substr(0, all.size() - 2);
    FILE *mem = fmemopen(&cut[0], cut.size(), "rb");
    ASSERT_NE(mem, nullptr);
    tna_db_dump_reader_init(&reader, mem, cut.size());
    size_t ok = 0;
    tna_db_dump_read_result got;
    while ((got = tna_db_dump_read_record(&reader, &rec)) == TNA_DUMP_READ_OK) ++ok;
    EXPECT_EQ(got, TNA_DUMP_READ_BAD);
    EXPECT_EQ(ok, lines.size() - 1);
    std::fclose(mem);
}

// A part is closed at the first whole line that takes it to the limit: the
// writer's own count of the part's bytes must match what is in the file.
TEST_F(SpeedPathsTest, PartsSwitchAtTheFirstLineThatReachesTheLimit)
{
    const uint64_t limit = 5000;
    tna_db_dump_set_part_limit(limit);
    tna_db_dump_writer w;
    ASSERT_EQ(tna_db_dump_open(&w, 0x77), 0);
    lcg r;
    std::vector<std::string> written;
    std::string path;
    for (int n = 0; n < 300; ++n) {
        tna_db_dump_value v[TNA_DUMP_SCOPE_NFIELDS] = {};
        v[TNA_DUMP_SCOPE_OID].oid = r.id<tbs_oid_t>();
        v[TNA_DUMP_SCOPE_GN].u32 = r.next();
        path = r.bytes(r.below(TNA_DB_DUMP_TEXT_LIMIT), true);
        v[TNA_DUMP_SCOPE_PATH].bytes = path.data();
        v[TNA_DUMP_SCOPE_PATH].len = path.size();
        const tna_db_dump_keyword *row = &tna_db_dump_keywords[TNA_DUMP_REC_LR_SCOPE];
        std::string line;
        ASSERT_EQ(tna_db_dump_format_record(&line, row, v), 0);
        written.push_back(line);
        ASSERT_EQ(tna_db_dump_put(&w, row, v), 0) << n;
    }
    ASSERT_EQ(tna_db_dump_finish(&w), 0);
    written.push_back("Eof\n");

    // The parts the rule gives: each starts with its header and ends with
    // the first line that takes it to the limit; "Eof" closes the last.
    std::vector<std::string> expected(1, "Ver 1 0 77\n");
    for (size_t i = 0; i < written.size(); ++i) {
        expected.back() += written[i];
        if (i + 1 < written.size() && expected.back().size() >= limit)
            expected.push_back("Ver 1 " + std::to_string(expected.size()) + " 77\n");
    }
    ASSERT_GT(expected.size(), 20u);
    for (size_t k = 0; k <= expected.size(); ++k) {
        std::string name = k == 0 ? TNA_DB_DUMP_FILE : TNA_DB_DUMP_FILE "." + std::to_string(k);
        struct stat st;
        if (k == expected.size()) {
            EXPECT_NE(stat(name.c_str(), &st), 0) << name << " is one part too many";
            break;
        }
        ASSERT_EQ(stat(name.c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
        EXPECT_EQ(slurp(name), expected[k]) << name;
    }
}

} // namespace
