// The redo journal: entry and header layouts, growth, batching, the commit
// check, checkpoint and roll-forward over journals written by a small fixture
// writer, and the engine's own journal of a committed transaction.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dbengine/eng_dio.h"
#include "dbengine/eng_taf.h"
#include "dbengine/eng_tjf.h"
#include "dbengine/eng_txlog.h"
#include "txn_fixture.h"

namespace {

using txntest::TxnTest;

// Messages from every test in the process gather here, because the hook function has no fixture to
// reach. Nothing empties the list between tests, so a test that reads it must clear it before
// installing capture().
std::vector<std::string> g_lines;
void capture(const char *line) { g_lines.emplace_back(line); }

// Little-endian pieces, written here from the layout (not with the engine's
// encoders).
void le16(std::string *s, unsigned v) {
    s->push_back(static_cast<char>(v & 0xFF));
    s->push_back(static_cast<char>((v >> 8) & 0xFF));
}
void le32(std::string *s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// Reads from the highest byte down, undoing le32(): the bytes 1C 00 00 00 give 28. There is no
// bounds check, so the string must hold at least four bytes from `at`.
uint32_t rd32(const std::string &s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
    return v;
}

// Journal fixture writer: entries appended to a body, then the file made of
// the 28-byte header, the entries and zeros up to a 4096-byte block.
struct Journal {
    // Raw entry bytes without the file header. A test may change them before put(), for example to
    // damage one checksum.
    std::string entries;
    // Goes into the header at offset 16 as it stands. It is independent of the numbers given to
    // the entries, so a test must set it itself.
    uint32_t counter = 0;

    // Builds the 12-byte entry header and then the body. The body checksum starts at 0x1EAF and
    // adds each byte; the head checksum adds number, length, type and body checksum to the same
    // start. For start(1) the body E8 03 00 00 gives 0x1F9A, and 1 + 16 + 1 + 0x1F9A + 0x1EAF
    // gives 0x3E5B.
    void entry(uint32_t number, unsigned type, const std::string &body) {
        unsigned length = 12 + static_cast<unsigned>(body.size());
        unsigned bsum = 0x1EAF;
        for (unsigned char c : body) bsum += c;
        bsum &= 0xFFFF;
        unsigned hsum = (number + length + type + bsum + 0x1EAF) & 0xFFFF;
        le32(&entries, number);
        le16(&entries, length);
        le16(&entries, type);
        le16(&entries, bsum);
        le16(&entries, hsum);
        entries += body;
        // The padding keeps the next entry at an even distance from this one. It is left out of
        // both the length field and the checksum, so a reader has to round the length up to find
        // the next entry.
        if (length % 2) entries.push_back('\0');
    }
    void start(uint32_t n) {
        std::string b;
        le32(&b, 1000);
        entry(n, 1, b);
    }
    // The body is 8 bytes and then the new data, so "AAAA" makes a 24-byte entry. `file_no` is not
    // a position in the commit file; the transaction's files() entry gives that mapping.
    void change(uint32_t n, uint32_t offset, unsigned file_no, const std::string &bytes) {
        std::string b;
        le32(&b, offset);
        le16(&b, file_no);
        le16(&b, 7);
        entry(n, 2, b + bytes);
    }
    // Each pair maps the file number used by change() to the position of a name in the commit
    // file. {{4, 0}} says that changes to file 4 belong to the first name passed to put().
    void files(uint32_t n, const std::vector<std::pair<unsigned, unsigned>> &pairs) {
        std::string b;
        le16(&b, static_cast<unsigned>(pairs.size()));
        for (auto &p : pairs) {
            le16(&b, p.first);
            le16(&b, p.second);
        }
        entry(n, 3, b);
    }
    void commit(uint32_t n) { entry(n, 4, ""); }
    void abort(uint32_t n) { entry(n, 5, ""); }
    // The words at offsets 12 and 24, where the engine keeps its last commit, stay zero. Tests
    // over such a file therefore show what the engine learns from the entries themselves.
    std::string file() const {
        std::string s;
        le32(&s, 0xC0C01EAF);
        le32(&s, 2);
        // The used length counts the header but not the zero fill, so it marks where the entries
        // end. A journal without entries has 28 here, the value tests look for after a truncation.
        le32(&s, 28 + static_cast<uint32_t>(entries.size()));
        le32(&s, 0);
        le32(&s, counter);
        le32(&s, 0);
        le32(&s, 0);
        s += entries;
        // Rounds up to whole blocks: 28 bytes become 4096 and 4097 would become 8192, while an
        // exact multiple stays as it is.
        s.resize((s.size() + 4095) / 4096 * 4096, '\0');
        return s;
    }
};

// A name's place in `names` is the slot number that files() refers to. Each entry holds the length
// with the terminator, a checksum, the name and its NUL, padded to an even size: "target.bin"
// takes 4 + 11 + 1 = 16 bytes.
std::string commit_file(const std::vector<std::string> &names) {
    std::string e;
    for (const std::string &n : names) {
        unsigned sum = 0xBEEF;
        for (unsigned char c : n) sum += c;
        le16(&e, static_cast<unsigned>(n.size() + 1));
        le16(&e, sum & 0xFFFF);
        e += n;
        e.push_back('\0');
        if ((n.size() + 1) % 2) e.push_back('\0');
    }
    std::string s;
    le32(&s, 0xC0C01EAC);
    le32(&s, 2);
    // With no names this is 12, the header alone. Tests expect the same value once the engine has
    // emptied the commit file.
    le32(&s, 12 + static_cast<uint32_t>(e.size()));
    s += e;
    // The file is one fixed block, so the header and all entries together must fit in 4096 bytes.
    s.resize(4096, '\0');
    return s;
}

struct TjfTest : TxnTest {
    void TearDown() override {
        // The hook is not tied to a task, so it would stay installed for the tests that follow.
        engine_set_message_hook(nullptr);
        TxnTest::TearDown();
    }
    // Reads the file from disk at each call, so it shows what has been written and not what still
    // waits in the journal's buffer.
    std::string tjf() { return korvid_test::read_file(dbdir() + "orla.tjf"); }
    std::string tcf() { return korvid_test::read_file(dbdir() + "orla.tcf"); }
    // Replaces both files together, since the slots in the journal's files entries count into the
    // names of the commit file.
    void put(const Journal &j, const std::vector<std::string> &names) {
        tjf_close();  // the task reads the new files from the start
        korvid_test::write_file(dbdir() + "orla.tjf", j.file());
        korvid_test::write_file(dbdir() + "orla.tcf", commit_file(names));
    }
    bool exists(const std::string &rel) {
        struct stat st;
        return ::stat((dbdir() + rel).c_str(), &st) == 0;
    }
    // Counts journal and commit files that were renamed aside. The dot at the end of each prefix
    // leaves out the live orla.tjf and orla.tcf, so renaming the pair once gives 2.
    int aside_count() {
        int n = 0;
        for (const char *base : {"orla.tjf.", "orla.tcf."}) {
            for (const std::string &f : list()) n += f.compare(0, std::strlen(base), base) == 0;
        }
        return n;
    }
    std::vector<std::string> list();
};

}  // namespace

#include <dirent.h>

namespace {

// The result includes the "." and ".." entries, and is empty when the directory cannot be opened.
std::vector<std::string> TjfTest::list() {
    std::vector<std::string> out;
    DIR *d = opendir(dir_.c_str());
    if (d == nullptr) return out;
    while (dirent *e = readdir(d)) out.emplace_back(e->d_name);
    closedir(d);
    return out;
}

TEST(TjfLayout, EntryAndCommitFileBytes) {
    // A change of 3 bytes: length 23, 24 bytes with the padding.
    unsigned char body[11] = {0x10, 0, 0, 0, 1, 0, 39, 0, 'a', 'b', 'c'};
    unsigned char out[32];
    // With a fill that is not zero, the comparison below also proves that the encoder writes the
    // padding byte itself.
    std::memset(out, 0xEE, sizeof out);
    // The body bytes add up to 0x15E, so the body checksum is 0x1EAF + 0x15E = 0x200D. The head
    // checksum is 7 + 23 + 2 + 0x200D + 0x1EAF = 0x3EDC. Both appear low byte first in `want`.
    ASSERT_EQ(tjf_entry_encode(out, 7, TJF_ENTRY_CHANGE, body, sizeof body), 24u);
    const unsigned char want[24] = {7, 0, 0, 0, 23, 0, 2, 0, 0x0D, 0x20, 0xDC, 0x3E,
                                    0x10, 0, 0, 0, 1, 0, 39, 0, 'a', 'b', 'c', 0};
    EXPECT_EQ(0, std::memcmp(out, want, sizeof want));
    // A files entry for two files is 22 bytes long; a commit entry 12 with
    // the body checksum 0x1EAF.
    unsigned char two[10] = {2, 0, 0, 0, 0, 0, 1, 0, 1, 0};
    EXPECT_EQ(tjf_entry_encode(out, 9, TJF_ENTRY_FILES, two, sizeof two), 22u);
    EXPECT_EQ(out[4], 22);
    EXPECT_EQ(tjf_entry_encode(out, 9, TJF_ENTRY_COMMIT, nullptr, 0), 12u);
    EXPECT_EQ(out[8], 0xAF);
    EXPECT_EQ(out[9], 0x1E);
    // Commit-file entry: length with the terminator, checksum 0xBEEF + bytes.
    std::vector<unsigned char> e;
    // The name's bytes add up to 0x1E0, and 0xBEEF + 0x1E0 = 0xC0CF. The size is 4 bytes of
    // header, 7 of name with terminator and 1 of padding.
    ASSERT_EQ(tcf_entry_encode(&e, "vw.d01"), 12u);
    const unsigned char want_tcf[12] = {7, 0, 0xCF, 0xC0, 'v', 'w', '.', 'd', '0', '1', 0, 0};
    EXPECT_EQ(0, std::memcmp(e.data(), want_tcf, sizeof want_tcf));
}

TEST_F(TjfTest, FreshFilesGrowInBlocksAndTakeBatches) {
    ASSERT_EQ(open(), S_OKAY);
    ASSERT_EQ(d_on_opt(OPT_JOURNAL, &task_), S_OKAY);
    ASSERT_EQ(d_trbegin("t1", &task_), S_OKAY);
    ASSERT_EQ(tjf_start(), S_OKAY);
    EXPECT_EQ(tjf().size(), 4096u);
    EXPECT_EQ(tcf().size(), 4096u);
    EXPECT_EQ(rd32(tjf(), 8), 28u);  // the start entry waits in the buffer
    EXPECT_EQ(rd32(tjf(), 16), 1u);  // counter
    // 16 + 2 x 2486 + 12 = 5000 bytes of entries.
    std::string bytes(2466, 'x');
    ASSERT_EQ(tjf_change(0, 1024, bytes.data(), 2466, 1), S_OKAY);
    ASSERT_EQ(tjf_change(0, 4096, bytes.data(), 2466, 1), S_OKAY);
    ASSERT_EQ(tjf_commit(), S_OKAY);
    std::string j = tjf();
    EXPECT_EQ(j.size(), 8192u);
    EXPECT_EQ(rd32(j, 8), 5028u);
    EXPECT_EQ(rd32(j, 12), 5028u);  // end at the last commit
    EXPECT_EQ(rd32(j, 24), 1u);     // last committed
    EXPECT_EQ(tjf_committed(1), S_OKAY);
    // The journal was committed directly and not through d_trend(), so the database transaction is
    // still open and has to be ended here.
    ASSERT_EQ(d_trabort(&task_), S_OKAY);
}

TEST_F(TjfTest, CounterSkipsZero) {
    ASSERT_EQ(open(), S_OKAY);
    Journal j;
    // The next number would wrap to 0, which stands for no journal transaction: tjf_committed(0)
    // succeeds without looking. The engine must go on to 1.
    j.counter = 0xFFFFFFFFu;
    put(j, {});
    ASSERT_EQ(d_on_opt(OPT_JOURNAL, &task_), S_OKAY);
    ASSERT_EQ(d_trbegin("t1", &task_), S_OKAY);
    ASSERT_EQ(tjf_start(), S_OKAY);
    EXPECT_EQ(tjf_current(), 1u);
    ASSERT_EQ(d_trabort(&task_), S_OKAY);
    EXPECT_EQ(tjf_committed(1), TJF_NOT_COMMITTED);  // the abort entry
}

TEST_F(TjfTest, CommitCheck) {
    ASSERT_EQ(open(), S_OKAY);
    EXPECT_EQ(tjf_committed(0), S_OKAY);
    EXPECT_FALSE(exists("orla.tjf"));  // number 0 never opens the journal
    Journal j;
    j.start(5);
    j.start(6);
    j.commit(5);
    j.abort(6);
    // A start with no commit or abort after it, as a transaction cut off midway leaves it.
    j.start(8);
    put(j, {});
    EXPECT_EQ(tjf_committed(5), S_OKAY);
    EXPECT_EQ(tjf_committed(6), TJF_NOT_COMMITTED);
    EXPECT_EQ(tjf_committed(8), TJF_NOT_COMMITTED);
    // Type 17 is none of the five types the fixture writes. The check must report a journal error
    // here and not answer that 9 is uncommitted.
    j.entry(9, 17, "");
    put(j, {});
    EXPECT_EQ(tjf_committed(9), S_TJFERR);
}

TEST_F(TjfTest, CheckpointLimitAndEmptyCheckpoint) {
    EXPECT_EQ(d_checkpointlimit(5, &task_), S_DBOPEN);
    ASSERT_EQ(open(), S_OKAY);
    // Small values are raised to 0x100000 and large ones lowered to 0x40000000, values between are
    // kept, and 0 selects the default of 0x10000000.
    struct Case {
        long set;
        uint32_t want;
    } cases[] = {{5, 0x100000}, {0x7FFFFFFF, 0x40000000}, {0x200000, 0x200000}, {0, 0x10000000}};
    for (const Case &c : cases) {
        ASSERT_EQ(d_checkpointlimit(c.set, &task_), S_OKAY);
        EXPECT_EQ(task_.state->tjf.limit, c.want) << c.set;
    }
    // Moves the limit away from the default left by the last case, so the check after the refused
    // -1 can tell an unchanged limit from a reset one.
    ASSERT_EQ(d_checkpointlimit(5, &task_), S_OKAY);
    EXPECT_EQ(d_checkpointlimit(-1, &task_), S_TJFERR);
    EXPECT_EQ(task_.state->tjf.limit, 0x100000u);
    // Without a lock manager the request is only recorded.
    EXPECT_EQ(d_checkpoint(&task_), S_OKAY);
    EXPECT_EQ(lm_last_kind(), LMSG_CHECKPOINT);
    // Nothing journaled: both files stay as they are.
    Journal j;
    j.counter = 41;
    put(j, {});
    std::string before = tjf();
    EXPECT_EQ(tjf_checkpoint(), S_OKAY);
    EXPECT_EQ(tjf(), before);
}

TEST_F(TjfTest, CheckpointSyncsNamedFilesAndTruncatesKeepingTheCounter) {
    ASSERT_EQ(open(), S_OKAY);
    korvid_test::write_file(dbdir() + "target.bin", std::string(64, '\0'));
    Journal j;
    j.counter = 12;
    j.start(12);
    j.change(12, 0, 0, "AAAA");
    j.files(12, {{0, 0}});
    j.commit(12);
    put(j, {"target.bin"});
    EXPECT_EQ(tjf_checkpoint(), S_OKAY);
    std::string t = tjf();
    EXPECT_EQ(t.size(), 4096u);
    EXPECT_EQ(rd32(t, 8), 28u);
    EXPECT_EQ(rd32(t, 16), 12u);
    // The fixture wrote 0 at this offset, so the 12 comes from the checkpoint.
    EXPECT_EQ(rd32(t, 20), 12u);
    EXPECT_EQ(rd32(tcf(), 8), 12u);
    // A name that cannot be opened fails the checkpoint.
    put(j, {"missing.bin"});
    EXPECT_EQ(tjf_checkpoint(), S_TJFERR);
}

// The three transactions are interleaved and write to separate places: 1 at offset 0, 2 at 8 and 3
// at 16. Whatever is replayed wrongly would show as letters among the dots. Transaction 2 has no
// end and 3 is aborted, so just "AAAA" may arrive.
TEST_F(TjfTest, RollforwardReplaysCommittedTransactionsOnly) {
    ASSERT_EQ(open(), S_OKAY);
    korvid_test::write_file(dbdir() + "target.bin", std::string(32, '.'));
    Journal j;
    j.counter = 3;
    j.start(1);
    j.start(2);
    j.change(1, 0, 4, "AAAA");
    j.change(2, 8, 4, "BBBB");  // never committed
    j.files(1, {{4, 0}});
    j.files(2, {{4, 0}});
    j.commit(1);
    j.start(3);
    j.change(3, 16, 4, "CC");
    j.files(3, {{4, 0}});
    j.abort(3);
    put(j, {"target.bin"});
    g_lines.clear();
    engine_set_message_hook(capture);
    ASSERT_EQ(tjf_rollforward(), S_OKAY);
    EXPECT_EQ(korvid_test::read_file(dbdir() + "target.bin"), "AAAA............................");
    EXPECT_EQ(tjf().size(), 4096u);
    EXPECT_EQ(rd32(tjf(), 8), 28u);
    EXPECT_EQ(rd32(tjf(), 16), 3u);
    // An undamaged journal is truncated in place; compare the damaged one in the next test, which
    // is kept under another name.
    EXPECT_EQ(aside_count(), 0);
    ASSERT_GE(g_lines.size(), 2u);
    EXPECT_NE(g_lines.front().find("Rollforward recovery using"), std::string::npos);
    EXPECT_NE(g_lines.back().find("finished"), std::string::npos);
}

TEST_F(TjfTest, RollforwardStopsAtDamageAndRenamesTheFilesAside) {
    ASSERT_EQ(open(), S_OKAY);
    korvid_test::write_file(dbdir() + "target.bin", std::string(16, '.'));
    Journal j;
    j.counter = 3;
    j.start(1);
    j.change(1, 0, 0, "AA");
    j.files(1, {{0, 0}});
    j.commit(1);
    // Remembers where the second transaction begins, so its start entry can be damaged once
    // everything is written.
    size_t bad = j.entries.size();
    j.start(2);
    j.change(2, 4, 0, "BB");
    j.files(2, {{0, 0}});
    j.commit(2);
    // The head checksum follows number, length, type and body checksum: 4 + 2 + 2 + 2 = 10.
    // Transaction 2 is complete up to its commit, but it lies behind the damage and must not be
    // replayed.
    j.entries[bad + 10] ^= 0x40;  // head checksum of the second start entry
    put(j, {"target.bin"});
    g_lines.clear();
    engine_set_message_hook(capture);
    ASSERT_EQ(tjf_rollforward(), S_OKAY);
    EXPECT_EQ(korvid_test::read_file(dbdir() + "target.bin"), "AA..............");
    bool ignoring = false;
    for (const std::string &l : g_lines) ignoring = ignoring || l.find("Ignoring remaining bytes") != std::string::npos;
    EXPECT_TRUE(ignoring);
    // Both files were moved aside, and the checks that follow look at the new, empty pair made in
    // their place. The counter must carry over to it.
    EXPECT_EQ(aside_count(), 2);
    EXPECT_EQ(tjf().size(), 4096u);
    EXPECT_EQ(rd32(tjf(), 16), 3u);
    EXPECT_EQ(rd32(tcf(), 8), 12u);
}

TEST_F(TjfTest, RollforwardNeverWritesOutsideTheDatabaseDirectory) {
    ASSERT_EQ(open(), S_OKAY);
    std::string sub = dbdir() + "inner/";
    // The directory must exist for "inner/../victim.bin" to lead to a real file. Otherwise a
    // failed open could hide a name that was accepted.
    ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
    korvid_test::write_file(dbdir() + "target.bin", std::string(8, '.'));
    korvid_test::write_file(dbdir() + "victim.bin", std::string(8, '.'));
    Journal j;
    j.counter = 2;
    j.start(1);
    j.change(1, 0, 0, "AA");
    j.files(1, {{0, 0}});
    j.commit(1);
    // The transaction refers to slot 0 alone, so the two unusable names do not stop its replay.
    // They count as junk, and the files are kept aside.
    put(j, {"target.bin", "inner/../victim.bin", "/tmp/x"});
    engine_set_message_hook(capture);
    ASSERT_EQ(tjf_rollforward(), S_OKAY);
    EXPECT_EQ(korvid_test::read_file(dbdir() + "target.bin"), "AA......");
    EXPECT_EQ(aside_count(), 2);  // junk in the commit file
    // A committed transaction naming such a slot is refused, nothing written.
    Journal k;
    k.counter = 2;
    k.start(1);
    k.change(1, 0, 0, "ZZ");
    // This time the committed transaction itself points at slot 1, the name that climbs out of the
    // directory, so the roll-forward must fail as a whole.
    k.files(1, {{0, 1}});
    k.commit(1);
    put(k, {"target.bin", "../victim.bin"});
    EXPECT_EQ(tjf_rollforward(), S_TJFERR);
    EXPECT_EQ(korvid_test::read_file(dbdir() + "victim.bin"), "........");
}

// Saves the database files, runs a journaled transaction and dumps the result. It then puts the
// saved files back and rolls forward, which must give the same dump. The first part shows that a
// transaction without tjf_start() leaves no journal at all.
TEST_F(TjfTest, EngineJournalRollsADatabaseForward) {
    ASSERT_EQ(open(), S_OKAY);
    ASSERT_EQ(d_trbegin("seed", &task_), S_OKAY);
    for (int i = 1; i <= 5; ++i) {
        txntest::ObjRec o = txntest::make_obj(1, i);
        ASSERT_EQ(d_fillnew(s_.obj, &o, &task_, CURR_DB), S_OKAY);
    }
    ASSERT_EQ(d_trend(&task_), S_OKAY);
    // Without a journal transaction (no lock grant) nothing is journaled.
    ASSERT_EQ(d_on_opt(OPT_JOURNAL, &task_), S_OKAY);
    ASSERT_EQ(d_trbegin("plain", &task_), S_OKAY);
    txntest::ObjRec o = txntest::make_obj(2, 1);
    ASSERT_EQ(d_fillnew(s_.obj, &o, &task_, CURR_DB), S_OKAY);
    ASSERT_EQ(d_trend(&task_), S_OKAY);
    EXPECT_FALSE(exists("orla.tjf"));
    ASSERT_EQ(d_off_opt(OPT_JOURNAL, &task_), S_OKAY);
    ASSERT_EQ(close(), S_OKAY);
    // The activity file names no log but carries the journal's magic now,
    // which refuses an open without lock manager: start a fresh one.
    ASSERT_EQ(::unlink((dbdir() + "orla.taf").c_str()), 0);
    // The journal and the commit file are left out on purpose: they must outlive the restore,
    // since the roll-forward reads them.
    const char *names[] = {"vw.d01", "vw.d02", "vw.k01", "orla.taf"};
    std::vector<std::string> before;
    for (const char *n : names) before.push_back(korvid_test::read_file(dbdir() + n));

    // With one, every change, the files and the commit mark go to the journal.
    ASSERT_EQ(open(), S_OKAY);
    ASSERT_EQ(d_on_opt(OPT_JOURNAL, &task_), S_OKAY);
    ASSERT_EQ(d_trbegin("journaled", &task_), S_OKAY);
    ASSERT_EQ(tjf_start(), S_OKAY);
    for (int i = 10; i < 60; ++i) {
        txntest::ObjRec r = txntest::make_obj(3, i);
        ASSERT_EQ(d_fillnew(s_.obj, &r, &task_, CURR_DB), S_OKAY);
        txntest::EntRec e = txntest::make_ent(3, 0, i, i);
        ASSERT_EQ(d_fillnew(s_.ent, &e, &task_, CURR_DB), S_OKAY);
    }
    // Taken while the transaction is open, for the check after d_trend().
    uint32_t number = tjf_current();
    ASSERT_EQ(d_trend(&task_), S_OKAY);
    EXPECT_EQ(tjf_committed(number), S_OKAY);
    std::string after = txntest::dump(&task_, s_);
    ASSERT_EQ(close(), S_OKAY);
    std::string taf = korvid_test::read_file(dbdir() + "orla.taf");
    // The casts keep bytes such as 0xAF from being sign-extended where char is signed, which would
    // spoil the combined value.
    EXPECT_EQ(static_cast<unsigned char>(taf[0]) | (static_cast<unsigned char>(taf[1]) << 8), 0x2EAF);
    EXPECT_EQ(d_open("vw", "o", &task_), S_NOLOCKMGR);  // roll forward may be needed
    EXPECT_NE(tcf().find("vw.d01"), std::string::npos);

    // The files as they were before the journaled transaction, rolled forward.
    for (size_t i = 0; i < before.size(); ++i) korvid_test::write_file(dbdir() + names[i], before[i]);
    ASSERT_EQ(d_off_opt(OPT_JOURNAL, &task_), S_OKAY);
    ASSERT_EQ(open(), S_OKAY);
    ASSERT_EQ(tjf_open_rollforward(), S_OKAY);
    ASSERT_EQ(close(), S_OKAY);
    ASSERT_EQ(open(), S_OKAY);
    EXPECT_EQ(txntest::check(&task_), "");
    EXPECT_EQ(txntest::dump(&task_, s_), after);
    EXPECT_EQ(rd32(tjf(), 8), 28u);
}

}  // namespace

namespace {

TEST_F(TjfTest, FailedCommitEntryWithdrawsTheLogAndFailsTheCommit) {
    ASSERT_EQ(open(), S_OKAY);
    ASSERT_EQ(d_on_opt(OPT_JOURNAL, &task_), S_OKAY);
    // Leaves its transaction open for the caller to end. A failed ASSERT in here leaves the
    // lambda, not the test.
    auto journaled = [&](int vob) {
        ASSERT_EQ(d_trbegin("j", &task_), S_OKAY);
        ASSERT_EQ(tjf_start(), S_OKAY);
        txntest::ObjRec o = txntest::make_obj(vob, 1);
        ASSERT_EQ(d_fillnew(s_.obj, &o, &task_, CURR_DB), S_OKAY);
    };
    journaled(1);
    ASSERT_EQ(d_trend(&task_), S_OKAY);  // the commit file names the files now
    journaled(2);
    uint32_t number = tjf_current();
    // The journal's sync at the commit entry fails.
    eio_fault_set(EIO_OP_SYNC, eio_op_count(EIO_OP_SYNC) + 1, EIO_FAULT_FAIL, EIO, true);
    EXPECT_EQ(d_trend(&task_), S_BADWRITE);
    // Lifted before the checks, because reading the activity file and aborting do file work of
    // their own.
    eio_fault_reset();
    EXPECT_FALSE(task_.state->committing);
    taf_image img;
    ASSERT_EQ(taf_read(&img), S_OKAY);
    // With no log named there, a later open has nothing to recover, so the failed commit cannot
    // come back.
    for (auto &n : img.names) EXPECT_STREQ(n, "");
    ASSERT_EQ(d_trabort(&task_), S_OKAY);
    int32_t key[2] = {2, 1};
    // Object {2, 1} was the second transaction's own insert and must be gone after the abort.
    EXPECT_EQ(d_keyfind(s_.obj_key_node, key, &task_, CURR_DB), S_NOTFOUND);
    EXPECT_EQ(tjf_committed(number), TJF_NOT_COMMITTED);
}

}  // namespace

namespace {

TEST_F(TjfTest, AutoRecoveryAppliesALogOnlyWhenItsJournalTransactionCommitted) {
    ASSERT_EQ(open(), S_OKAY);
    ASSERT_EQ(d_on_opt(OPT_JOURNAL, &task_), S_OKAY);
    ASSERT_EQ(d_trbegin("j", &task_), S_OKAY);
    ASSERT_EQ(tjf_start(), S_OKAY);
    for (int i = 1; i <= 8; ++i) {
        txntest::ObjRec o = txntest::make_obj(4, i);
        ASSERT_EQ(d_fillnew(s_.obj, &o, &task_, CURR_DB), S_OKAY);
    }
    uint32_t number = tjf_current();
    ASSERT_EQ(d_trend(&task_), S_OKAY);
    // The log file outlives its commit, which lets the test register it again below.
    const std::string log = task_.state->txn.log_path;
    EXPECT_EQ(rd32(korvid_test::read_file(log), 2), number);  // the log names its journal transaction
    std::string good = korvid_test::read_file(dbdir() + "vw.d01");
    // Zeroes 1024 bytes of the data file from offset 1024. It starts from the committed image each
    // time, so both halves of the test begin with the same damage.
    auto wipe = [&] {
        std::string d = good;
        std::fill(d.begin() + 1024, d.begin() + 2048, '\0');
        korvid_test::write_file(dbdir() + "vw.d01", d);
    };
    g_lines.clear();
    engine_set_message_hook(capture);
    // Committed in the journal: the log's pages are copied.
    wipe();
    // The commit took the log out of the activity file. Adding it again gives the state of a
    // process that died before its copy was finished.
    ASSERT_EQ(taf_add(log.c_str()), S_OKAY);
    ASSERT_EQ(o_recover(log.c_str()), S_OKAY);
    EXPECT_EQ(korvid_test::read_file(dbdir() + "vw.d01").substr(1028, 1020), good.substr(1028, 1020));
    // Aborted there: the log is dropped from the activity file, not applied.
    Journal j;
    j.counter = number;
    j.start(number);
    j.abort(number);
    // Replaces the engine's own journal by one in which the same number ended in an abort.
    put(j, {});
    wipe();
    ASSERT_EQ(taf_add(log.c_str()), S_OKAY);
    ASSERT_EQ(o_recover(log.c_str()), S_OKAY);
    EXPECT_EQ(korvid_test::read_file(dbdir() + "vw.d01").substr(1024, 1024), std::string(1024, '\0'));
    bool noted = false;
    // The text has to match the engine's message letter for letter, including its spelling.
    for (const std::string &l : g_lines) noted = noted || l.find("not commited") != std::string::npos;
    EXPECT_TRUE(noted);
    taf_image img;
    ASSERT_EQ(taf_read(&img), S_OKAY);
    for (auto &n : img.names) EXPECT_STREQ(n, "");
}

}  // namespace

#include "dbengine/eng_dict.h"

namespace {

// A database of 21 data files, one record type in each.
struct TjfWideTest : korvid_test::SandboxTest {
    DB_TASK_S task{nullptr};
    // Record type ids by position: recs[i] lives in data file w.d followed by i in two digits.
    std::vector<int> recs;
    void SetUp() override {
        SandboxTest::SetUp();
        // Settings from the shell that runs the test must not reach the engine.
        for (const char *v : {"DBUSERID", "DBLOG", "DBTAF", "DBDPATH", "DBFPATH", "DBWDIR", "CTBPATH", "DEZAVER"}) unsetenv(v);
        dict_builder b(512);
        for (int i = 0; i < 21; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "w.d%02d", i);
            int f = b.data_file(name);
            // The system record is added once, to the first file, before that file's own record
            // type.
            if (i == 0) b.system_record(f);
            int r = b.record(f);
            b.field(r, 'i', 4);
            recs.push_back(r);
        }
        dict_image img;
        ASSERT_EQ(b.build(&img), S_OKAY);
        ASSERT_EQ(dict_write_file(img, path("w.dbd").c_str()), S_OKAY);
        ASSERT_EQ(d_opentask(&task), S_OKAY);
        ASSERT_EQ(d_dbwdir((dir_ + "/").c_str(), &task), S_OKAY);
    }
    void TearDown() override {
        // SetUp() may have stopped before the task was opened, and a test may have stopped before
        // or after d_open(). Each step is undone just if it was reached, the database before its
        // task.
        if (task.state != nullptr) {
            if (task.state->open_state != 0) d_close(&task);
            d_closetask(&task);
        }
        SandboxTest::TearDown();
    }
};

TEST_F(TjfWideTest, TwentyFirstJournaledFileFailsBeforeTheActivityFile) {
    ASSERT_EQ(d_open("w", "o", &task), S_OKAY);
    ASSERT_EQ(d_init(&task, CURR_DB), S_OKAY);
    ASSERT_EQ(d_on_opt(OPT_JOURNAL, &task), S_OKAY);
    // Adds one record to each of the first `files` data files, with the file's index as its value,
    // and leaves the transaction open.
    auto fill = [&](size_t files) {
        ASSERT_EQ(d_trbegin("wide", &task), S_OKAY);
        ASSERT_EQ(tjf_start(), S_OKAY);
        for (size_t i = 0; i < files; ++i) {
            int v = static_cast<int>(i);
            ASSERT_EQ(d_fillnew(recs[i], &v, &task, CURR_DB), S_OKAY);
        }
    };
    // One file more than a journaled commit accepts. The refusal must come before a log is
    // registered, so the activity file stays empty and the transaction can still be aborted.
    fill(21);
    EXPECT_EQ(d_trend(&task), S_TJFERR);
    EXPECT_FALSE(task.state->committing);
    taf_image img;
    ASSERT_EQ(taf_read(&img), S_OKAY);
    for (auto &n : img.names) EXPECT_STREQ(n, "");
    ASSERT_EQ(d_trabort(&task), S_OKAY);
    // Twenty files commit.
    fill(20);
    EXPECT_EQ(d_trend(&task), S_OKAY);
    // fill(20) stored 19 in the last file it touched, and the record of the aborted round must not
    // be found there.
    int v = 19;
    ASSERT_EQ(d_recfrst(recs[19], &task, CURR_DB), S_OKAY);
    int got = -1;
    // Derives the id of the record's first field from the record id: 10020 would give 20 * 1000 =
    // 20000.
    ASSERT_EQ(d_crread(recs[19] % 10000 * 1000, &got, &task, CURR_DB), S_OKAY);
    EXPECT_EQ(got, v);
}

}  // namespace
