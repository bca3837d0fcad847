// Activity file and transaction log formats, the automatic recovery of a
// log, and the table helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "dbengine/eng_io.h"
#include "dbengine/eng_table.h"
#include "dbengine/eng_taf.h"
#include "dbengine/eng_txlog.h"
#include "dbengine/eng_util.h"
#include "txn_fixture.h"

namespace {

using txntest::TxnTest;

std::vector<std::string> g_lines;
void capture_line(const char *line) { g_lines.push_back(line); }

// Opens the test database, its recovery's notes kept off the output.
int open_quietly(DB_TASK_S *task) {
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    int rc = d_open("vw", "o", task);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    return rc;
}


TEST(TafFormat, GoldenBytes) {
    taf_image img;
    img.created = 0x01020304;
    for (int i = 0; i < 8; ++i) img.id[i] = static_cast<unsigned char>(i + 1);
    std::strcpy(img.names[0], "db/orla.log");
    std::vector<unsigned char> out(TAF_SIZE);
    taf_encode(img, out.data());
    ASSERT_EQ(TAF_SIZE, 5154);
    const unsigned char head[] = {0xAF, 0x3E, 0x04, 0x03, 0x02, 0x01, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(std::memcmp(out.data(), head, sizeof head), 0);
    // 0xBEEF + the name's bytes (1043) = 0xC302.
    EXPECT_EQ(out[14], 0x02);
    EXPECT_EQ(out[15], 0xC3);
    EXPECT_EQ(std::memcmp(out.data() + 16, "db/orla.log", 11), 0);
    for (int i = 16 + 11; i < 14 + 1028; ++i) ASSERT_EQ(out[static_cast<size_t>(i)], 0) << i;
    for (int e = 1; e < 5; ++e) {  // free entries: checksum of the empty name
        EXPECT_EQ(out[14 + static_cast<size_t>(e) * 1028], 0xEF);
        EXPECT_EQ(out[15 + static_cast<size_t>(e) * 1028], 0xBE);
    }
    taf_image back;
    ASSERT_EQ(taf_parse(out.data(), out.size(), &back), S_OKAY);
    EXPECT_STREQ(back.names[0], "db/orla.log");
    EXPECT_EQ(back.created, 0x01020304u);
}

TEST(TafFormat, CorruptEntryIsNotedAndSkipped) {
    taf_image img;
    std::strcpy(img.names[0], "a.log");
    std::strcpy(img.names[2], "c.log");
    std::vector<unsigned char> out(TAF_SIZE);
    taf_encode(img, out.data());
    out[14] ^= 0x01;                    // checksum of entry 0
    std::memset(out.data() + 14 + 4 * 1028 + 2, 'x', TAF_NAMELEN);  // entry 4 without terminator
    g_lines.clear();
    engine_set_message_hook(capture_line);
    taf_image back;
    EXPECT_EQ(taf_parse(out.data(), out.size(), &back), S_OKAY);
    engine_set_message_hook(nullptr);
    EXPECT_EQ(back.names[0][0], '\0');
    EXPECT_TRUE(back.corrupt[0]);
    EXPECT_STREQ(back.names[2], "c.log");
    EXPECT_TRUE(back.corrupt[4]);
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[0], "Note:  TAF entry #0 is corrupt, skipping");
}

TEST(TafFormat, BadImagesFailWithAStatus) {
    std::vector<unsigned char> out(TAF_SIZE, 0);
    taf_image back;
    testing::internal::CaptureStderr();
    put_le16(out.data(), 0x4EAF);
    EXPECT_EQ(taf_parse(out.data(), out.size(), &back), S_BADTAF);
    put_le16(out.data(), TAF_MAGIC);
    EXPECT_EQ(taf_parse(out.data(), TAF_SIZE - 1, &back), S_BADTAF);
    EXPECT_EQ(taf_parse(out.data(), 1, &back), S_BADTAF);
    testing::internal::GetCapturedStderr();
}

// An older file (magic 0x1EAF, entries right after the magic) is read and
// written back in the current form at the next open.
TEST_F(TxnTest, OldActivityFileIsRewritten) {
    std::string old(TAF_SIZE_OLD, '\0');
    put_le16(&old[0], TAF_MAGIC_OLD);
    for (int e = 0; e < 5; ++e) put_le16(&old[2 + static_cast<size_t>(e) * 1028], 0xBEEF);
    korvid_test::write_file(dbdir() + "orla.taf", old);
    ASSERT_EQ(open(), S_OKAY);
    std::string now = korvid_test::read_file(dbdir() + "orla.taf");
    ASSERT_EQ(now.size(), static_cast<size_t>(TAF_SIZE));
    EXPECT_EQ(get_le16u(now.data()), TAF_MAGIC);
}

// Two tasks of one process under different user ids share the activity
// file: a name one of them registers is kept by the other's registration.
TEST_F(TxnTest, TasksSharingTheActivityFileKeepEachOthersNames) {
    ASSERT_EQ(open(), S_OKAY);
    DB_TASK_S other{nullptr};
    ASSERT_EQ(d_opentask(&other), S_OKAY);
    ASSERT_EQ(d_dbwdir(dbdir().c_str(), &other), S_OKAY);
    setenv("DBUSERID", "second", 1);
    ASSERT_EQ(d_open("vw", "o", &other), S_OKAY);
    unsetenv("DBUSERID");
    task_enter(TASK_NODB, &task_);
    ASSERT_EQ(taf_add("first.log"), S_OKAY);
    task_enter(TASK_NODB, &other);
    ASSERT_EQ(taf_add("second.log"), S_OKAY);
    task_enter(TASK_NODB, &task_);
    ASSERT_EQ(taf_remove("first.log"), S_OKAY);
    taf_image img;
    std::string taf = korvid_test::read_file(dbdir() + "orla.taf");
    ASSERT_EQ(taf_parse(reinterpret_cast<const unsigned char *>(taf.data()), taf.size(), &img), S_OKAY);
    int named = 0;
    for (auto &n : img.names) named += std::strcmp(n, "second.log") == 0;
    EXPECT_EQ(named, 1);
    task_enter(TASK_NODB, &other);
    ASSERT_EQ(taf_remove("second.log"), S_OKAY);
    EXPECT_EQ(d_close(&other), S_OKAY);
    EXPECT_EQ(d_closetask(&other), S_OKAY);
}

// A small commit writes its log in one call and touches only the activity
// file's entry that it uses; every entry keeps a valid checksum.
struct WriteSeen {
    int fd;
    int64_t offset;
    size_t len;
};
std::vector<WriteSeen> g_writes;
void see_write(int fd, int64_t offset, size_t len) { g_writes.push_back({fd, offset, len}); }

std::string fd_path(int fd) {
    char link[4096];
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
    return n < 0 ? std::string() : std::string(link, static_cast<size_t>(n));
}

TEST_F(TxnTest, SmallCommitWritesTheLogOnceAndOneActivityEntry) {
    ASSERT_EQ(open(), S_OKAY);
    // Another name in entry 0, so the commit's entry is entry 1.
    ASSERT_EQ(taf_add("other.log"), S_OKAY);
    ASSERT_EQ(d_trbegin("one", &task_), S_OKAY);
    txntest::ObjRec o = txntest::make_obj(1, 1);
    ASSERT_EQ(d_fillnew(s_.obj, &o, &task_, CURR_DB), S_OKAY);
    g_writes.clear();
    eio_set_write_observer(see_write);
    ASSERT_EQ(d_trend(&task_), S_OKAY);
    eio_set_write_observer(nullptr);
    int log_writes = 0, taf_writes = 0;
    for (const WriteSeen &w : g_writes) {
        std::string p = fd_path(w.fd);
        if (p == dbdir() + "orla.log") ++log_writes;
        if (p == dbdir() + "orla.taf") {
            ++taf_writes;
            EXPECT_EQ(w.offset, TAF_HEADER + TAF_ENTRY);
            EXPECT_EQ(w.len, static_cast<size_t>(TAF_ENTRY));
        }
    }
    EXPECT_EQ(log_writes, 1);
    EXPECT_EQ(taf_writes, 2);  // the registration and its removal
    ASSERT_EQ(taf_remove("other.log"), S_OKAY);
    std::string taf = korvid_test::read_file(dbdir() + "orla.taf");
    ASSERT_EQ(taf.size(), static_cast<size_t>(TAF_SIZE));
    g_lines.clear();
    engine_set_message_hook(capture_line);
    taf_image img;
    ASSERT_EQ(taf_parse(reinterpret_cast<const unsigned char *>(taf.data()), taf.size(), &img), S_OKAY);
    engine_set_message_hook(nullptr);
    EXPECT_TRUE(g_lines.empty());
    for (int i = 0; i < TAF_ENTRIES; ++i) {
        EXPECT_EQ(img.names[i][0], '\0');
        EXPECT_EQ(get_le16u(taf.data() + TAF_HEADER + i * TAF_ENTRY), 0xBEEF);
    }
}

// The database on a small tmpfs with no room left. A commit whose pages
// need the files to grow fails before its log is registered (once it is,
// the copy into the files must not fail: that ends the process); its abort
// leaves the database as the last commit did (the growth its reads made
// stays due and is reported), and with room again it succeeds.
TEST_F(TxnTest, OnAFullDiskACommitFailsBeforeItsCopyAndSucceedsWithRoom) {
    korvid_test::ScopedTmpfs disk(path("disk"), 2u << 20);
    if (!disk.ok()) GTEST_SKIP() << disk.why();
    s_ = txntest::write_schema(disk.path());
    ASSERT_EQ(d_dbwdir((disk.path() + "/").c_str(), &task_), S_OKAY);
    ASSERT_EQ(open(), S_OKAY);
    auto insert = [this](int from, int count) {
        for (int n = from; n < from + count; ++n) {
            txntest::ObjRec o = txntest::make_obj(1, n);
            ASSERT_EQ(d_fillnew(s_.obj, &o, &task_, CURR_DB), S_OKAY) << n;
        }
    };
    // A large first commit: the log keeps the room it took.
    ASSERT_EQ(d_trbegin("big", &task_), S_OKAY);
    insert(0, 400);
    ASSERT_EQ(d_trend(&task_), S_OKAY);
    const std::string before = txntest::dump(&task_, s_);
    ASSERT_TRUE(disk.fill_to(0));
    ASSERT_EQ(d_trbegin("grow", &task_), S_OKAY);
    insert(400, 100);
    testing::internal::CaptureStderr();
    int rc = d_trend(&task_);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(rc == S_NOSPACE || rc == S_BADWRITE) << rc << err;
    testing::internal::CaptureStderr();
    rc = d_trabort(&task_);
    err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(rc == S_OKAY || rc == S_NOSPACE) << rc << err;
    EXPECT_EQ(d_trend(&task_), S_TRNOTACT);
    EXPECT_EQ(txntest::check(&task_), "");
    EXPECT_EQ(txntest::dump(&task_, s_), before);
    disk.free_space();
    ASSERT_EQ(d_trbegin("grow", &task_), S_OKAY);
    insert(400, 100);
    ASSERT_EQ(d_trend(&task_), S_OKAY);
    EXPECT_EQ(txntest::check(&task_), "");
    ASSERT_EQ(close(), S_OKAY);
    ASSERT_EQ(open(), S_OKAY);
    int32_t key[2] = {1, 499};
    EXPECT_EQ(d_keyfind(s_.obj_key_node, key, &task_, CURR_DB), S_OKAY);
    ASSERT_EQ(close(), S_OKAY);
}

// The log as a small commit leaves it, read back by its layout.
TEST_F(TxnTest, LogLayoutAfterACommit) {
    ASSERT_EQ(open(), S_OKAY);
    ASSERT_EQ(d_trbegin("one", &task_), S_OKAY);
    txntest::ObjRec o = txntest::make_obj(1, 1);
    ASSERT_EQ(d_fillnew(s_.obj, &o, &task_, CURR_DB), S_OKAY);
    ASSERT_EQ(d_trend(&task_), S_OKAY);
    ASSERT_EQ(close(), S_OKAY);
    std::string log = korvid_test::read_file(dbdir() + "orla.log");
    const int n = 3;  // vw.d01, vw.d02, vw.k01
    const size_t fixed = 6 + 1043 * n;
    ASSERT_GT(log.size(), fixed);
    EXPECT_EQ(get_le16u(log.data()), n);
    EXPECT_EQ(get_le32u(log.data() + 2), 0u);
    EXPECT_EQ(get_le16u(log.data() + 6), 1024);
    EXPECT_EQ(std::string(log.data() + 8), dbdir() + "vw.d01");
    EXPECT_EQ(std::string(log.data() + 6 + 1027 * 2 + 2), dbdir() + "vw.k01");
    const char *rec = log.data() + 6 + 1027 * n;
    // vw.d01 changed: one page (slot 1 system record, slot 2 the new object), header flagged.
    EXPECT_EQ(get_le32u(rec), 1u);
    uint32_t pos = get_le32u(rec + 4);
    EXPECT_GE(pos, fixed);  // sections follow in the order the files first changed
    // Checked (files not committed to disk: a log failing its check is damage).
    EXPECT_EQ(get_le32u(rec + 8), LOG_FLAG_HEADER | LOG_FLAG_CHECKED);
    EXPECT_NE(get_le32u(rec + 12), 0u);
    EXPECT_EQ(get_le32u(rec + 16 + 4), 0u);  // vw.d02 untouched
    EXPECT_EQ(get_le32u(log.data() + pos), 0x80000000u);  // group 0
    uint32_t image = get_le32u(log.data() + pos + 4);     // page 1
    EXPECT_GE(image, pos + 4 + 1024 + 20);
    // The header image is the data file's header now on disk.
    std::string d01 = korvid_test::read_file(dbdir() + "vw.d01");
    EXPECT_EQ(log.substr(pos + 4 + 1024, 20), d01.substr(0, 20));
    EXPECT_EQ(log.substr(image + 4, 1020), d01.substr(1024 + 4, 1020));  // page 1 after its time stamp
    int fd = eio_open((dbdir() + "orla.log").c_str(), O_RDONLY, 0600);
    log_plan plan;
    EXPECT_EQ(log_read_plan(fd, &plan), S_OKAY);
    eio_close(fd);
    ASSERT_EQ(plan.files.size(), 3u);
    EXPECT_TRUE(plan.files[0].header);
}

// With files committed to disk every changed file's record carries the check
// value of the whole log; a change anywhere the recovery reads makes the log
// not whole (nothing to copy), and zeroed check words read as an old log.
TEST_F(TxnTest, SealedLogIsCheckedWhole) {
    ASSERT_EQ(open(), S_OKAY);
    ASSERT_EQ(d_on_opt(OPT_SYNCFILES, &task_), S_OKAY);
    ASSERT_EQ(d_trbegin("one", &task_), S_OKAY);
    for (int i = 1; i <= 40; ++i) {
        txntest::ObjRec o = txntest::make_obj(1, i);
        ASSERT_EQ(d_fillnew(s_.obj, &o, &task_, CURR_DB), S_OKAY);
    }
    ASSERT_EQ(d_trend(&task_), S_OKAY);
    ASSERT_EQ(close(), S_OKAY);
    const std::string good = korvid_test::read_file(dbdir() + "orla.log");
    const size_t recs = 6 + 1027 * 3;
    std::vector<size_t> active;
    for (size_t i = 0; i < 3; ++i)
        if (get_le32u(good.data() + recs + i * 16 + 4) != 0) active.push_back(i);
    ASSERT_GE(active.size(), 2u);
    const uint32_t seal = get_le32u(good.data() + recs + active[0] * 16 + 12);
    EXPECT_NE(seal, 0u);
    for (size_t i : active) EXPECT_EQ(get_le32u(good.data() + recs + i * 16 + 12), seal);
    const uint32_t pos = get_le32u(good.data() + recs + active[0] * 16 + 4);
    const uint32_t image = get_le32u(good.data() + pos + 4);  // page 1 of the first changed file
    auto plan_of = [&](const std::string &bytes, log_plan *plan) {
        korvid_test::write_file(path("t.log"), bytes);
        int fd = eio_open(path("t.log").c_str(), O_RDONLY, 0600);
        int rc = log_read_plan(fd, plan);
        eio_close(fd);
        return rc;
    };
    log_plan plan;
    ASSERT_EQ(plan_of(good, &plan), S_OKAY);
    EXPECT_TRUE(plan.sealed);
    EXPECT_TRUE(plan.whole);
    const size_t copies = plan.copies.size();
    EXPECT_GT(copies, 1u);
    struct Case {
        const char *what;
        size_t at;
    } cases[] = {
        {"journal number", 2},
        {"file path", 6 + 2 + 3},
        {"page count", recs + active[0] * 16},
        {"check word", recs + active[1] * 16 + 12},
        {"bitmap", pos + 1},
        {"index block", pos + 4 + 8},
        {"page image", image + 100},
        {"last byte", good.size() - 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string bad = good;
        bad[c.at] = static_cast<char>(bad[c.at] ^ 0x40);
        ASSERT_EQ(plan_of(bad, &plan), S_OKAY);
        EXPECT_TRUE(plan.sealed);
        EXPECT_FALSE(plan.whole);
        EXPECT_TRUE(plan.copies.empty());
    }
    // Cut short (a later log written in part over a shorter one).
    ASSERT_EQ(plan_of(good.substr(0, image + 10), &plan), S_OKAY);
    EXPECT_FALSE(plan.whole);
    std::string old = good;
    for (size_t i : active) put_le32(&old[recs + i * 16 + 12], 0);
    ASSERT_EQ(plan_of(old, &plan), S_OKAY);
    EXPECT_FALSE(plan.sealed);
    EXPECT_TRUE(plan.whole);
    EXPECT_EQ(plan.copies.size(), copies);
}

// A hostile disk: one byte of a registered log changed, or the log cut,
// anywhere. The open then either completes the copy (every file as the
// undamaged log's copy leaves it) or leaves every file as it found them:
// after a failure as damage (-942), or, for a sealed log, which a later
// commit may have written over, by copying nothing when the copy had not
// begun. Fixed seeds here; KORVID_LOG_DAMAGE_SEED replays another.
TEST_F(TxnTest, DamagedRegisteredLogLeavesEveryFileSound) {
    const char *names[] = {"vw.d01", "vw.d02", "vw.k01"};
    using Files = std::vector<std::string>;
    auto read_files = [&] {
        Files f;
        for (const char *n : names) f.push_back(korvid_test::read_file(dbdir() + n));
        return f;
    };
    auto write_files = [&](const Files &f) {
        for (size_t i = 0; i < f.size(); ++i) korvid_test::write_file(dbdir() + names[i], f[i]);
    };
    std::vector<unsigned> seeds = {1};
    if (const char *e = std::getenv("KORVID_LOG_DAMAGE_SEED")) seeds = {static_cast<unsigned>(std::strtoul(e, nullptr, 10))};
    int round = 0;
    for (bool synced : {false, true}) {
        SCOPED_TRACE(synced ? "sealed log" : "checked log");
        ASSERT_EQ(open(), S_OKAY);
        if (synced) {
            ASSERT_EQ(d_on_opt(OPT_SYNCFILES, &task_), S_OKAY);
        }
        // Committed contents first, so that the commit under test changes
        // pages inside the files' committed ends and adds pages past them.
        for (int t = 0; t < 2; ++t) {
            ASSERT_EQ(d_trbegin("t", &task_), S_OKAY);
            for (int i = 1; i <= 30; ++i) {
                txntest::ObjRec o = txntest::make_obj(10 * ++round, i);
                ASSERT_EQ(d_fillnew(s_.obj, &o, &task_, CURR_DB), S_OKAY);
                txntest::EntRec e = txntest::make_ent(10 * round, 1, i, i % 5);
                ASSERT_EQ(d_fillnew(s_.ent, &e, &task_, CURR_DB), S_OKAY);
                ASSERT_EQ(d_connect(s_.set_rank, &task_, CURR_DB), S_OKAY);
            }
            if (t == 0) {
                ASSERT_EQ(d_trend(&task_), S_OKAY);
                ASSERT_EQ(close(), S_OKAY);
                ASSERT_EQ(open(), S_OKAY);
                if (synced) {
                    ASSERT_EQ(d_on_opt(OPT_SYNCFILES, &task_), S_OKAY);
                }
            }
        }
        const Files before = read_files();
        ASSERT_EQ(d_trend(&task_), S_OKAY);
        const std::string committed = txntest::dump(&task_, s_);
        const std::string log_path = task_.state->txn.log_path;
        ASSERT_EQ(close(), S_OKAY);
        const std::string good = korvid_test::read_file(log_path);
        const Files done = read_files();
        // The files as the commit leaves them between its registration and
        // its copy: pages past the committed ends are there already.
        Files not_begun = done;
        for (size_t i = 0; i < done.size(); ++i) not_begun[i].replace(0, before[i].size(), before[i]);
        taf_image img;
        std::snprintf(img.names[0], sizeof img.names[0], "%s", log_path.c_str());
        std::string named(TAF_SIZE, '\0');
        taf_encode(img, reinterpret_cast<unsigned char *>(&named[0]));
        const std::string taf = dbdir() + "orla.taf";
        // An empty file stands for one that is gone.
        auto recover = [&](const Files &files, const std::string &log) {
            write_files(files);
            for (size_t i = 0; i < files.size(); ++i)
                if (files[i].empty()) ::unlink((dbdir() + names[i]).c_str());
            korvid_test::write_file(log_path, log);
            korvid_test::write_file(taf, named);
            int rc = open_quietly(&task_);
            if (rc == S_OKAY) rc = close();
            return rc;
        };
        ASSERT_EQ(recover(not_begun, good), S_OKAY);
        const Files copied = read_files();
        ASSERT_EQ(open(), S_OKAY);
        ASSERT_EQ(txntest::dump(&task_, s_), committed);
        ASSERT_EQ(close(), S_OKAY);
        ASSERT_NE(copied, not_begun);
        // The copy cut after its first file (vw.d01).
        Files partway = not_begun;
        partway[0] = copied[0];
        ASSERT_NE(partway, not_begun);
        struct State {
            const char *what;
            const Files *files;
        };
        std::vector<State> states = {{"copy not begun", &not_begun}};
        // A sealed log that does not add up reads as written over by a later
        // commit, whose copy never begins before this one's ended.
        if (!synced) states.push_back({"copy cut partway", &partway});
        const size_t fixed = 6 + 1043 * 3;
        ASSERT_GT(good.size(), fixed + 4096);
        for (unsigned seed : seeds) {
            SCOPED_TRACE("seed " + std::to_string(seed));
            std::srand(seed);
            // Every byte of the header, the page sizes, the file names with
            // their terminators and the section records; a sample of the rest.
            std::vector<size_t> at;
            for (size_t b = 0; b < 6; ++b) at.push_back(b);
            for (size_t i = 0; i < 3; ++i) {
                const size_t rec = 6 + i * 1027, end = rec + 2 + (dbdir() + names[i]).size();
                for (size_t b = rec; b < rec + 3; ++b) at.push_back(b);
                for (size_t b = end - 6; b <= end; ++b) at.push_back(b);
            }
            for (size_t b = 6 + 1027 * 3; b < fixed; ++b) at.push_back(b);
            for (int k = 0; k < 40; ++k) at.push_back(fixed + static_cast<size_t>(std::rand()) % (good.size() - fixed));
            struct Damage {
                std::string log;
                std::string what;
            };
            std::vector<Damage> damages;
            for (size_t a : at) {
                std::string bad = good;
                bad[a] = static_cast<char>(bad[a] ^ (1 + std::rand() % 255));
                damages.push_back({bad, "byte " + std::to_string(a)});
            }
            for (int k = 0; k < 6; ++k) {
                size_t cut = static_cast<size_t>(std::rand()) % good.size();
                damages.push_back({good.substr(0, cut), "cut at " + std::to_string(cut)});
            }
            for (const Damage &d : damages) {
                for (const State &s : states) {
                    SCOPED_TRACE(d.what + ", " + s.what);
                    int rc = recover(*s.files, d.log);
                    Files now = read_files();
                    if (rc == S_OKAY) {
                        EXPECT_TRUE(now == copied || (synced && now == *s.files)) << "the open copied a damaged log";
                    } else {
                        EXPECT_EQ(rc, S_BADLOG);
                        EXPECT_TRUE(now == *s.files) << "a failed recovery changed a file";
                    }
                    if (HasFailure()) return;
                }
            }
        }
        // A whole log naming a file that is gone: the files before it in the
        // log are not written either.
        for (const State &s : states) {
            SCOPED_TRACE(std::string("vw.k01 gone, ") + s.what);
            Files gone = *s.files;
            gone[2].clear();
            EXPECT_EQ(recover(gone, good), S_BADLOG);
            EXPECT_EQ(read_files(), gone);
        }
        korvid_test::write_file(taf, std::string());
        for (const char *n : names) ::unlink((dbdir() + n).c_str());
        ::unlink(log_path.c_str());
        created_ = false;
    }
}

// The log of a small commit after a larger one of the same task ends before
// the file does: the larger one's bytes stay past it. The reading names the
// bytes it uses; a changed byte among them is damage and nothing is copied,
// one anywhere else (a gap, the tail) changes nothing the copy writes.
TEST_F(TxnTest, RecoveryUsesTheBytesItsLogNamesAndNoOthers) {
    const char *names[] = {"vw.d01", "vw.d02", "vw.k01"};
    auto read_files = [&] {
        std::vector<std::string> f;
        for (const char *n : names) f.push_back(korvid_test::read_file(dbdir() + n));
        return f;
    };
    ASSERT_EQ(open(), S_OKAY);
    // Made (their pages go straight to the file), then every one rewritten
    // (the larger log), then one (the smaller).
    for (int count : {0, 60, 1}) {
        ASSERT_EQ(d_trbegin("t", &task_), S_OKAY);
        for (int i = 1; i <= (count == 0 ? 60 : count); ++i) {
            txntest::ObjRec o = txntest::make_obj(1, i);
            if (count == 0) {
                ASSERT_EQ(d_fillnew(s_.obj, &o, &task_, CURR_DB), S_OKAY);
                continue;
            }
            int32_t key[2] = {1, i};
            ASSERT_EQ(d_keyfind(s_.obj_key_node, key, &task_, CURR_DB), S_OKAY);
            o.mtype = count;
            ASSERT_EQ(d_recwrite(&o, &task_, CURR_DB), S_OKAY);
        }
        ASSERT_EQ(d_trend(&task_), S_OKAY);
    }
    const std::string log_path = task_.state->txn.log_path;
    ASSERT_EQ(close(), S_OKAY);
    const std::string good = korvid_test::read_file(log_path);
    const std::vector<std::string> done = read_files();
    log_plan plan;
    int fd = eio_open(log_path.c_str(), O_RDONLY, 0600);
    ASSERT_EQ(log_read_plan(fd, &plan), S_OKAY);
    eio_close(fd);
    ASSERT_TRUE(plan.checked);
    ASSERT_FALSE(plan.copies.empty());
    std::vector<std::pair<uint64_t, uint64_t>> spans = plan.spans;
    std::sort(spans.begin(), spans.end());
    const uint64_t end = spans.back().second;
    ASSERT_LT(end + 1024, good.size()) << "no bytes of the larger commit past the log's end";
    auto used = [&](uint64_t at) {
        for (const auto &s : spans)
            if (at >= s.first && at < s.second) return true;
        return false;
    };
    // Both ends of every span, every gap between spans, the log's end, the
    // tail and the file's last byte.
    std::vector<uint64_t> at = {end, end + 1, (end + good.size()) / 2, good.size() - 1};
    for (size_t i = 0; i < spans.size(); ++i) {
        at.push_back(spans[i].first);
        at.push_back(spans[i].second - 1);
        if (i > 0 && spans[i - 1].second < spans[i].first) at.push_back(spans[i - 1].second);
    }
    taf_image img;
    std::snprintf(img.names[0], sizeof img.names[0], "%s", log_path.c_str());
    std::string named(TAF_SIZE, '\0');
    taf_encode(img, reinterpret_cast<unsigned char *>(&named[0]));
    int refused = 0, copied = 0;
    for (uint64_t a : at) {
        SCOPED_TRACE("byte " + std::to_string(a) + " of " + std::to_string(good.size()));
        std::string bad = good;
        bad[a] = static_cast<char>(bad[a] ^ 0x5A);
        korvid_test::write_file(log_path, bad);
        korvid_test::write_file(dbdir() + "orla.taf", named);
        int rc = open_quietly(&task_);
        if (rc == S_OKAY) rc = close();
        if (used(a)) {
            EXPECT_EQ(rc, S_BADLOG) << "a damaged byte the recovery reads was not refused";
            ++refused;
        } else {
            EXPECT_EQ(rc, S_OKAY) << "a byte the recovery never reads was taken for damage";
            ++copied;
        }
        EXPECT_TRUE(read_files() == done) << "the recovery wrote damaged bytes";
        if (HasFailure()) return;
    }
    EXPECT_GT(refused, 0);
    EXPECT_GT(copied, 0);
    korvid_test::write_file(dbdir() + "orla.taf", std::string());
}

// Hand-made logs for one file of 64-byte pages.
class RecoverTest : public korvid_test::SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        ASSERT_EQ(d_opentask(&task_), S_OKAY);
        task_enter(TASK_NODB, &task_);
        eng_task->txn.taf_path = path("orla.taf");
        target_ = path("x.dat");
        korvid_test::write_file(target_, std::string(3 * 64, '\0'));
    }
    void TearDown() override {
        task_enter(TASK_NODB, &task_);
        taf_close();
        d_closetask(&task_);
        SandboxTest::TearDown();
    }
    // N = 1; section at 1049: bitmap (1 word), one index block, header image;
    // the image of page 2 at 2097.
    std::string make_log(bool with_page) {
        std::string log(2097 + (with_page ? 64 : 0), '\0');
        put_le16(&log[0], 1);
        put_le16(&log[6], 64);
        std::memcpy(&log[8], target_.data(), target_.size());
        size_t rec = 6 + 1027;
        put_le32(&log[rec], 2);
        put_le32(&log[rec + 4], 1049);
        put_le32(&log[rec + 8], 1);
        if (with_page) {
            put_le32(&log[1049], 0x80000000u);
            put_le32(&log[1053 + 4], 2097);  // slot 1 of group 0: page 2
            std::memset(&log[2097], 0xAB, 64);
        }
        std::memset(&log[1053 + 1024], 0x5C, 20);
        return log;
    }
    int recover(const std::string &log) {
        korvid_test::write_file(path("u.log"), log);
        task_enter(TASK_NODB, &task_);
        return o_recover(path("u.log").c_str());
    }
    DB_TASK_S task_{nullptr};
    std::string target_;
};

TEST_F(RecoverTest, CopiesPagesAndHeader) {
    ASSERT_EQ(taf_add(path("u.log").c_str()), S_OKAY);
    g_lines.clear();
    engine_set_message_hook(capture_line);
    EXPECT_EQ(recover(make_log(true)), S_OKAY);
    engine_set_message_hook(nullptr);
    std::string d = korvid_test::read_file(target_);
    EXPECT_EQ(d.substr(0, 20), std::string(20, '\x5C'));
    EXPECT_EQ(d.substr(20, 108), std::string(108, '\0'));
    EXPECT_EQ(d.substr(128, 64), std::string(64, '\xAB'));
    ASSERT_FALSE(g_lines.empty());
    EXPECT_EQ(g_lines[0], "Auto-recovery of " + path("u.log"));
    // The name left the activity file.
    taf_image img;
    ASSERT_EQ(taf_read(&img), S_OKAY);
    for (auto &n : img.names) EXPECT_EQ(n[0], '\0');
}

TEST_F(RecoverTest, SectionWithoutGroupsCopiesOnlyTheHeader) {
    EXPECT_EQ(recover(make_log(false)), S_OKAY);
    std::string d = korvid_test::read_file(target_);
    EXPECT_EQ(d.substr(0, 20), std::string(20, '\x5C'));
    EXPECT_EQ(d.substr(20), std::string(3 * 64 - 20, '\0'));
}

TEST_F(RecoverTest, BadLogsFailWithoutWriting) {
    struct Case {
        const char *what;
        void (*spoil)(std::string *);
    } cases[] = {
        {"no files", [](std::string *l) { put_le16(&(*l)[0], 0); }},
        {"shorter than its records", [](std::string *l) { l->resize(1000); }},
        {"section past the end", [](std::string *l) { put_le32(&(*l)[6 + 1027 + 4], 5000); }},
        {"section inside the records", [](std::string *l) { put_le32(&(*l)[6 + 1027 + 4], 100); }},
        {"group beyond the pages", [](std::string *l) { put_le32(&(*l)[1049], 0x40000000u); }},
        {"image past the end", [](std::string *l) { put_le32(&(*l)[1053 + 4], 2150); }},
        {"page beyond the count", [](std::string *l) { put_le32(&(*l)[1053 + 8], 2097); }},
        {"path without terminator", [](std::string *l) { std::memset(&(*l)[8], 'p', 1025); }},
        {"page size too small", [](std::string *l) { put_le16(&(*l)[6], 8); }},
        {"header flag", [](std::string *l) { put_le32(&(*l)[6 + 1027 + 8], 7); }},
        // A second file whose section is the first one's.
        {"sections laid over each other",
         [](std::string *l) {
             std::string two(6 + 2 * 1043, '\0');
             put_le16(&two[0], 2);
             for (int i = 0; i < 2; ++i) {
                 std::memcpy(&two[6 + i * 1027], &(*l)[6], 1027);
                 put_le32(&two[6 + 2 * 1027 + i * 16], 2);
                 put_le32(&two[6 + 2 * 1027 + i * 16 + 4], 6 + 2 * 1043);
             }
             size_t sec = 6 + 2 * 1043;
             std::string rest(4 + 1024 + 64, '\0');
             put_le32(&rest[0], 0x80000000u);
             put_le32(&rest[4 + 4], static_cast<uint32_t>(sec + 4 + 1024));  // page 2
             *l = two + rest;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string log = make_log(true);
        c.spoil(&log);
        testing::internal::CaptureStderr();
        EXPECT_LT(recover(log), 0);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(korvid_test::read_file(target_), std::string(3 * 64, '\0'));
    }
}

TEST(TableHelpers, GrowAndCut) {
    void *t = nullptr;
    ASSERT_EQ(table_grow(&t, 8, 0), S_OKAY);
    std::memcpy(t, "abcdefgh", 8);
    ASSERT_EQ(table_grow(&t, 16, 8), S_OKAY);
    EXPECT_EQ(std::memcmp(t, "abcdefgh\0\0\0\0\0\0\0\0", 16), 0);
    std::memcpy(t, "aaaabbbbcccc", 12);
    ASSERT_EQ(table_cut(&t, 1, 1, 3, 4), S_OKAY);  // keeps entries 0 and 2 in order
    EXPECT_EQ(std::memcmp(t, "aaaacccc", 8), 0);
    EXPECT_EQ(table_cut(&t, 2, 3, 2, 4), S_OKAY);  // first == count: nothing
    EXPECT_EQ(table_cut(&t, 0, -1, 2, 4), S_OKAY);  // last < 0: nothing
    testing::internal::CaptureStderr();
    EXPECT_EQ(table_cut(&t, 0, 1, 2, 0), S_SYSERR);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(table_cut(&t, 0, 1, 2, 4), S_OKAY);  // every entry: the table goes
    EXPECT_EQ(t, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(table_cut(&t, 0, 0, 1, 4), S_INVPTR);
    testing::internal::GetCapturedStderr();
}

}  // namespace
