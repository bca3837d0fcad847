// The name-space entry points on several threads at once while another
// thread changes the view database as the agent does (view-private names
// created, linked and unlinked under the name-space mutex): directory reads
// of both kinds in small replies, invalidations of every type, statistics and
// budget changes (a budget of 0 evicts at every allocation). Checks: every
// status is one the call may answer, each pass lists every VOB name once in
// cookie order, and the fixture's cache_flush finds nothing left behind.
// Meant for the ThreadSanitizer stage as well (label "threads").
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ns/ns_rpc.h"
#include "ns_fixture.h"
#include "ns_locate.h"
#include "ns_lookup.h"
#include "odfs/tnadb/tarn_db.h"
#include "odfs/tnadb/tarn_storage.h"

namespace nstest {
namespace {

const int kVobNames = 40;
const int kChanges = 600; // writer iterations
// The other threads go on while the writer works, between these bounds.
const int kPasses[2] = {8, 200}; // per reader and kind of read
const int kInvalidates[2] = {60, 2000};
const int kStatsRounds[2] = {60, 2000};

// Round i of a thread bounded by b goes on?
bool more(int i, const int (&b)[2], const std::atomic<bool> &writer_done)
{
    return i < b[1] && (i < b[0] || !writer_done);
}

std::string vob_name(int i) { return "vob" + std::to_string(100 + i); }

// Failures seen on the worker threads, reported by the test's thread.
class Problems {
public:
    void add(const std::string &what)
    {
        std::lock_guard<std::mutex> g(m_);
        if (list_.size() < 20) list_.push_back(what);
        ++count_;
    }
    void check() const
    {
        EXPECT_EQ(count_, 0u);
        for (const std::string &p : list_) ADD_FAILURE() << p;
    }

private:
    std::mutex m_;
    std::vector<std::string> list_;
    size_t count_ = 0;
};

// Releases the fixture's hold of the mutex for the threads; takes it back.
class Unlocked {
public:
    Unlocked() { ns_mutex_unlock(); }
    ~Unlocked() { ns_mutex_lock(); }
};

uint16_t u16_at(const char *p)
{
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
uint32_t u32_at(const char *p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// One record of a pass: its cookie, name and (ns_readdir_ext) flags.
struct Listed {
    uint32_t cookie;
    std::string name;
    uint32_t flags;
};

// vob_names_wanted VOB names, each once, cookies ascending, "." and ".."
// first.
void check_pass(const std::vector<Listed> &got, const char *kind, int vob_names_wanted, Problems &p)
{
    if (got.size() < 2 || got[0].name != "." || got[1].name != "..") {
        p.add(std::string(kind) + ": a pass without \".\" and \"..\" first");
        return;
    }
    std::set<std::string> vob_names;
    for (size_t i = 0; i < got.size(); ++i) {
        if (i > 0 && got[i].cookie <= got[i - 1].cookie) p.add(std::string(kind) + ": cookies out of order");
        if (got[i].name.compare(0, 3, "vob") == 0 && !vob_names.insert(got[i].name).second)
            p.add(std::string(kind) + ": " + got[i].name + " listed twice");
        if (got[i].flags & 0x8) p.add(std::string(kind) + ": " + got[i].name + " could not be resolved");
    }
    if (vob_names.size() != static_cast<size_t>(vob_names_wanted))
        p.add(std::string(kind) + ": " + std::to_string(vob_names.size()) + " VOB names listed");
}

// Runs before a pass's first reply, under the mutex held through that reply.
using Prepare = std::function<bool(Problems &)>;

// A whole pass of ns_readdir in small replies, each resuming at the cookie
// returned; false after a failure. The records go to got.
bool readdir_pass(const view_fhandle_t &h, const Prepare &prepare, int vob_names, Problems &p,
                  std::vector<Listed> &got)
{
    got.clear();
    char buf[256];
    uint32_t cookie = 0;
    for (int replies = 0; replies < 10000; ++replies) {
        view_fhandle_t fh = h;
        uint32_t next = 0, used = 0;
        bool_t eof = 0;
        std::unique_ptr<ns_lock_guard> held;
        if (replies == 0 && prepare) {
            held.reset(new ns_lock_guard);
            if (!prepare(p)) return false;
        }
        int st = ns_readdir(&fh, cookie, sizeof buf, &next, &used, &eof, buf);
        held.reset();
        if (st != 0) {
            p.add("ns_readdir: " + std::to_string(st));
            return false;
        }
        for (uint32_t at = 0; at + 12 <= used;) {
            uint16_t reclen = u16_at(buf + at + 8), namelen = u16_at(buf + at + 10);
            if (reclen < 16 || at + reclen > used || 12u + namelen >= reclen) {
                p.add("ns_readdir: a malformed record");
                return false;
            }
            got.push_back({u32_at(buf + at + 4), std::string(buf + at + 12, namelen), 0});
            at += reclen;
        }
        if (eof) {
            check_pass(got, "ns_readdir", vob_names, p);
            return true;
        }
        if (used == 0) {
            p.add("ns_readdir: an empty reply before the end");
            return false;
        }
        cookie = next;
    }
    p.add("ns_readdir: no end");
    return false;
}

// The same with ns_readdir_ext resolving every name (want bits 0x3).
bool readdir_ext_pass(const view_fhandle_t &h, int vob_names, Problems &p)
{
    std::vector<Listed> got;
    char buf[512];
    uint32_t cookie = 0;
    for (int replies = 0; replies < 10000; ++replies) {
        view_fhandle_t fh = h;
        uint32_t next = 0, used = 0;
        bool_t eof = 0;
        int st = ns_readdir_ext(&fh, cookie, "", 0x3, sizeof buf, &next, &used, &eof, buf);
        if (st != 0) {
            p.add("ns_readdir_ext: " + std::to_string(st));
            return false;
        }
        for (uint32_t at = 0; at + 58 <= used;) {
            uint16_t namelen = u16_at(buf + at + 56);
            uint32_t reclen = (namelen + 62u) & ~3u;
            if (at + reclen > used) {
                p.add("ns_readdir_ext: a malformed record");
                return false;
            }
            got.push_back({u32_at(buf + at + 4), std::string(buf + at + 58, namelen), u32_at(buf + at + 8)});
            at += reclen;
        }
        if (eof) {
            check_pass(got, "ns_readdir_ext", vob_names, p);
            return true;
        }
        if (used == 0) {
            p.add("ns_readdir_ext: an empty reply before the end");
            return false;
        }
        cookie = next;
    }
    p.add("ns_readdir_ext: no end");
    return false;
}

class NsStressTest : public NsTest {};

TEST_F(NsStressTest, EntryPointsRaceViewDatabaseChanges)
{
    ASSERT_EQ(tarn_storage_init(), 0);
    const uint32_t root = fake_.root_ver();
    for (int i = 0; i < kVobNames; ++i) fake_.make_file(root, vob_name(i).c_str());
    const uint32_t sub = fake_.make_dir(root, "sub");
    fake_.make_file(sub, "inner");

    view_fhandle_t h{}, sub_h{};
    tbs_oid_t root_oid{}, file_oid{};
    {
        int st = 0;
        obj_entry *dir = locate_dbid(vob(), root, 0, &st);
        ASSERT_NE(dir, nullptr) << st;
        makehandle(dir, 0, &h);
        root_oid = dir->oid;
        obj_free(dir);
        obj_entry *s = locate_dbid(vob(), sub, 0, &st);
        ASSERT_NE(s, nullptr) << st;
        makehandle(s, 0, &sub_h);
        obj_free(s);
        file_oid = fake_.obj(fake_.names(root)[0].dbid).oid;
    }
    tbs_oid_t vob_as_oid{};
    static_assert(sizeof vob_as_oid >= sizeof(tbs_uuid_t), "a VOB uuid travels in an oid");
    std::memcpy(&vob_as_oid, &fake_.uuid(), sizeof(tbs_uuid_t));

    // ".." of "sub" is found through its name in the root, which the
    // invalidations drop: the driver looks the directory up before reading
    // it, so each pass of it starts with that lookup.
    Prepare lookup_sub = [&](Problems &p) {
        int st = 0, fresh = 0;
        uint32_t state = 0;
        obj_entry *dir = locate_dbid(vob(), root, 0, &st);
        obj_entry *s = dir != nullptr ? lookup_name(dir, "sub", &state, &fresh, &st) : nullptr;
        obj_free(dir);
        obj_free(s);
        if (st != 0) p.add("lookup of sub: " + std::to_string(st));
        return st == 0;
    };

    Problems problems;
    std::atomic<bool> writer_done{false};
    std::atomic<int> created{0};
    {
        Unlocked unlocked;
        std::vector<std::thread> threads;

        // Readers: whole passes of both kinds over the changing directory,
        // and of a second, unchanging one.
        for (int r = 0; r < 2; ++r)
            threads.emplace_back([&, r] {
                std::vector<Listed> got;
                for (int i = 0; more(i, kPasses, writer_done); ++i) {
                    bool ok = r == 0 ? readdir_pass(h, nullptr, kVobNames, problems, got)
                                     : readdir_pass(sub_h, lookup_sub, 0, problems, got);
                    if (!ok || !readdir_ext_pass(h, kVobNames, problems)) return;
                }
            });

        // The view database's changes, under the mutex as the agent makes
        // them: a file created and a second name linked to it; both names
        // unlinked a few rounds later.
        threads.emplace_back([&] {
            view_build_rec build{};
            view_set_attr_t attr{};
            attr.mask = VIEW_SATTR_TYPE | VIEW_SATTR_PERM;
            attr.type = 1;
            attr.mode = 0644;
            const int kLive = 6;
            auto step = [&](const char *what, int st) {
                if (st != 0) problems.add(std::string(what) + ": " + std::to_string(st));
                return st == 0;
            };
            for (int i = 0; i < kChanges + kLive; ++i) {
                ns_lock_guard lock;
                int st = 0;
                obj_entry *dir = locate_dbid(vob(), root, 0, &st);
                if (!step("locate_dbid", st) || dir == nullptr) break;
                if (i < kChanges) {
                    std::string name = "vp" + std::to_string(i);
                    tbs_oid_t oid = test_oid(0x50000 + static_cast<uint32_t>(i));
                    obj_entry *obj = tarn_db_create(&build, dir, name.c_str(), &oid, &attr, 0, 0, nullptr, &st);
                    if (step("tarn_db_create", st) && obj != nullptr) {
                        ++created;
                        step("tarn_db_link", tarn_db_link(&build, dir, (name + ".ln").c_str(), obj, 0));
                        obj_free(obj);
                    }
                }
                if (i >= kLive) {
                    std::string old = "vp" + std::to_string(i - kLive);
                    step("tarn_db_unlink", tarn_db_unlink(&build, dir, old.c_str(), 0));
                    step("tarn_db_unlink", tarn_db_unlink(&build, dir, (old + ".ln").c_str(), 0));
                }
                obj_free(dir);
            }
            writer_done = true;
        });

        // Invalidations of every type, with and without the metadata.
        threads.emplace_back([&] {
            for (int i = 0; more(i, kInvalidates, writer_done); ++i) {
                // Each round of the six calls with or without the metadata, and
                // a VOB name or a view-private one that may come and go.
                const int round = i / 6;
                const bool meta = (round & 1) != 0;
                std::string leaf = (round & 2) != 0 ? vob_name(i % kVobNames) : "vp" + std::to_string(i % kChanges);
                const struct {
                    view_invalidate_type type;
                    const tbs_oid_t *oid;
                    const char *leaf;
                    int want;
                } calls[] = {
                    {1, nullptr, nullptr, 0},         {2, nullptr, nullptr, 0},
                    {3, &file_oid, nullptr, 0},       {3, &root_oid, nullptr, 0},
                    {4, &root_oid, leaf.c_str(), 0},  {5, &root_oid, nullptr, 1072},
                };
                const auto &c = calls[i % 6];
                int st = locate_invalidate(c.type, &vob_as_oid, c.oid, c.leaf, meta);
                if (st != c.want)
                    problems.add("locate_invalidate " + std::to_string(c.type) + ": " + std::to_string(st));
                std::this_thread::yield();
            }
        });

        // Statistics and budgets: 0 evicts every unreferenced object at the
        // next allocation; sizes below the minimum are refused without clamp.
        threads.emplace_back([&] {
            const struct {
                uint32_t size;
                bool clamp;
                int want;
            } sizes[] = {{0, false, 0}, {1, true, 0}, {0x3FFFFF, false, 1072}, {64u << 20, false, 0},
                         {0x400000, false, 0}};
            for (int i = 0; more(i, kStatsRounds, writer_done); ++i) {
                std::vector<std::pair<uint32_t, uint32_t>> stats;
                ns_cache_get_stats(&stats);
                if (stats.size() != 41) problems.add("ns_cache_get_stats: " + std::to_string(stats.size()) + " pairs");
                const auto &s = sizes[i % (sizeof sizes / sizeof sizes[0])];
                int st = ns_caches_set_size(s.size, s.clamp);
                if (st != s.want) problems.add("ns_caches_set_size: " + std::to_string(st));
                std::this_thread::yield();
            }
        });

        for (std::thread &t : threads) t.join();
    }
    EXPECT_TRUE(writer_done);
    EXPECT_EQ(created, kChanges);
    problems.check();

    // Every name the writer left is gone from the view database and the
    // directory lists only the VOB's names once more.
    int st = 0;
    obj_entry *dir = locate_dbid(vob(), root, 0, &st);
    ASSERT_NE(dir, nullptr) << st;
    for (int i = 0; i < kChanges; ++i) {
        uint32_t dbid = 0, state = 0;
        std::string name = "vp" + std::to_string(i);
        EXPECT_EQ(tarn_db_lookup(dir, name.c_str(), &dbid, &state), 1002) << name;
    }
    obj_free(dir);
    Problems after;
    std::vector<Listed> got;
    EXPECT_TRUE(readdir_pass(h, nullptr, kVobNames, after, got));
    after.check();
    EXPECT_EQ(got.size(), static_cast<size_t>(kVobNames) + 3); // with ".", ".." and "sub"
}

} // namespace
} // namespace nstest
