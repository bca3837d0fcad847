// Update threads create and unlink view-private files while the scrubber and
// the state sync timer run on the main thread; some containers are busy at
// first, so their inodes are stranded and left to the scrubber.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "odfs/tnadb/tarn_db.h"
#include "odfs/tnadb/tarn_storage.h"
#include "odfs/tnadb/tnagent_orla_db.h"
#include "odfs/tnadb/tnagent_orla_utls.h"
#include "tnadb_fake_ns.h"
#include "tnadb_fixture.h"

namespace tnadbtest {
namespace {

constexpr int kThreads = 8;
constexpr int kFiles = 50;

std::mutex g_busy_mutex;
std::set<std::string> g_busy_seen;

// Containers of names with "busy" are in use at the first try only.
int unlink_busy_once(const char *path)
{
    if (std::strstr(path, "busy") != nullptr) {
        std::lock_guard<std::mutex> hold(g_busy_mutex);
        if (g_busy_seen.insert(path).second) {
            errno = EBUSY;
            return -1;
        }
    }
    return unlink(path);
}

class ThreadsTest : public ViewDbTest {
protected:
    void SetUp() override
    {
        ViewDbTest::SetUp();
        create();
        ASSERT_EQ(tarn_storage_init(), 0);
        g_busy_seen.clear();
        tarn_storage_set_unlink(unlink_busy_once);
    }
    void TearDown() override
    {
        tarn_storage_set_unlink(nullptr);
        reset_fake();
        ViewDbTest::TearDown();
    }
    int inodes_of(uint32_t vob_dbid)
    {
        std::vector<uint32_t> ids(4 * kThreads * kFiles);
        int found = -1;
        EXPECT_EQ(tna_db_trans_start(0), 0);
        EXPECT_EQ(tna_db_inode_inventory(vob_dbid, nullptr, ids.data(), static_cast<int>(ids.size()), &found, 1), 0);
        EXPECT_EQ(tna_db_trans_end(0), 0);
        return found;
    }
};

void worker(obj_entry *dir, int t, std::atomic<int> *failures)
{
    view_build_rec build{};
    view_set_attr_t attr{};
    attr.mask = VIEW_SATTR_TYPE | VIEW_SATTR_PERM;
    attr.type = 1;
    attr.mode = 0644;
    std::vector<std::string> names;
    for (int i = 0; i < kFiles; ++i) names.push_back((i % 5 == 0 ? "busy" : "f") + std::to_string(i));
    for (int i = 0; i < kFiles; ++i) {
        tbs_oid_t oid{};
        oid.time_low = static_cast<uint32_t>(0x100000 + t * 1000 + i);
        int st = -1;
        obj_entry *o = tarn_db_create(&build, dir, names[i].c_str(), &oid, &attr, 0, 0, nullptr, &st);
        if (o == nullptr || st != 0) {
            ++*failures;
            continue;
        }
        obj_free(o);
        // Every other file goes at once, the rest after the whole batch.
        if (i % 2 == 1 && tarn_db_unlink(&build, dir, names[i].c_str(), 0) != 0) ++*failures;
    }
    for (int i = 0; i < kFiles; i += 2)
        if (tarn_db_unlink(&build, dir, names[i].c_str(), 0) != 0) ++*failures;
}

TEST_F(ThreadsTest, CreateAndUnlinkWhileScrubbingAndSyncing)
{
    // Name-space records are the name space's to share (under its mutex):
    // each thread works in a directory of a VOB of its own.
    std::vector<view_vob *> vobs;
    std::vector<obj_entry *> dirs;
    for (int t = 0; t < kThreads; ++t) {
        tbs_uuid_t u{};
        u.time_low = static_cast<uint32_t>(0xabc + t);
        view_vob *vob = make_vob(u, ("vob" + std::to_string(t)).c_str());
        vobs.push_back(vob);
        tbs_oid_t o{};
        o.time_low = static_cast<uint32_t>(10 + t);
        obj_entry *d = make_obj(vob, static_cast<uint32_t>(100 + t), o, 2);
        tbs_fstat_db_t f{};
        f.type = static_cast<decltype(f.type)>(2);
        f.nlink = 2;
        set_attrs(d, f);
        dirs.push_back(d);
    }
    std::atomic<int> failures{0};
    std::atomic<int> running{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            worker(dirs[t], t, &failures);
            --running;
        });
    // Bounded by the workers' fixed amount of work.
    while (running.load() > 0) {
        tarn_db_scrub_stranded(nullptr);
        tna_db_state_sync_timer(nullptr);
        std::this_thread::yield();
    }
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);

    // Every busy container was met once and stranded; the scrubber now
    // clears what is left (the busy ones no longer are).
    {
        std::lock_guard<std::mutex> hold(g_busy_mutex);
        EXPECT_EQ(g_busy_seen.size(), static_cast<size_t>(kThreads * kFiles / 5));
    }
    for (int pass = 0; pass < 3 && inodes_of(0) > 0; ++pass) tarn_db_scrub_stranded(nullptr);
    EXPECT_EQ(inodes_of(0), 0);
    // Only the directory's cover is left in each VOB, and it is empty.
    for (view_vob *vob : vobs) {
        ASSERT_NE(vob->dbid, 0u);
        EXPECT_EQ(inodes_of(vob->dbid), 1);
    }
    for (obj_entry *d : dirs) EXPECT_EQ(tarn_db_dir_empty(d), 0);
    // Nothing but the directories and their covers is still referenced.
    EXPECT_EQ(live_objects(), 2 * kThreads);
}

} // namespace
} // namespace tnadbtest
