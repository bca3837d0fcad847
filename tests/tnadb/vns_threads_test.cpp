// Four update threads each fill their own VOB through the one-call VNS
// operations, within a scope of their own, while a reader looks names up
// and lists directories and scopes; every call is one transaction under
// the view-database mutex.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "odfs/tnadb/tarn_db.h"
#include "odfs/tnadb/tarn_db_vns.h"
#include "vns_fixture.h"

namespace tnadbtest {
namespace {

// Must be even for the checkout count at the end: odd numbers are checked out, so 40 names give 20
// per writer.
constexpr int kWriters = 4;
constexpr int kNames = 40;

class VnsThreadsTest : public VnsTest {};

TEST_F(VnsThreadsTest, WritersOnTheirOwnVobsAndOneReader)
{
    // Filled before the threads start. Afterwards a writer's own thread counts in failures, which
    // is read only after the join, while the reader uses just vob and root, so the struct needs no
    // lock.
    struct Writer {
        uint32_t vob = 0, root = 0;
        tbs_oid_t scope{};
        int failures = 0;
    };
    std::vector<Writer> writers(kWriters);
    for (int w = 0; w < kWriters; ++w) {
        tbs_uuid_t u{};
        u.time_low = 0xC000 + w;
        // The tna_db call needs a transaction opened around it; the tarn_db calls below bring
        // their own.
        ASSERT_EQ(tna_db_trans_start(1), 0);
        ASSERT_EQ(tna_db_vob_create(&u, ":", &writers[w].vob), 0);
        ASSERT_EQ(tna_db_trans_end(1), 0);
        writers[w].scope = vns_oid(1000 + w);
        std::string name = "/scope/" + std::to_string(w);
        // The scope starts at generation 1; the thread's update takes it to 2, which the end of
        // the test reads back.
        ASSERT_EQ(tarn_db_create_lr_scope(&writers[w].scope, 1, name.c_str()), 0);
        tbs_oid_t rv = vns_oid(2000 + w), re = vns_oid(3000 + w);
        tbs_fstat_db_t f = vns_attrs(TBS_FTYPE_DIR);
        uint32_t root_elem = 0;
        ASSERT_EQ(tarn_db_create_vns_elem(writers[w].vob, &re, &time_, &f, 2, 0, &root_elem), 0);
        ASSERT_EQ(tarn_db_create_root_dir(writers[w].vob, &rv, &re, &time_, &f, nullptr, def_gn_, 0,
                                          &writers[w].root),
                  0);
    }

    std::atomic<int> running{kWriters};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        // w is captured by value because the loop goes on changing it. The references hold since
        // writers is never resized.
        threads.emplace_back([&, w] {
            Writer &me = writers[w];
            // Failures are counted, not asserted, so a thread always runs on to its decrement of
            // running and the reader can stop.
            auto check = [&](int rc) {
                if (rc != 0) ++me.failures;
            };
            check(tarn_db_begin_lr_scope_update(&me.scope, 2));
            for (int i = 0; i < kNames; ++i) {
                // Keeps the object ids of all writers apart: w = 1, i = 3 gives 20030 to 20032,
                // and the setup's ids stay below 10000.
                uint32_t base = 10000 * (w + 1) + 10 * i;
                tbs_oid_t ver = vns_oid(base), elem = vns_oid(base + 1), link = vns_oid(base + 2);
                tbs_fstat_db_t f = vns_attrs(TBS_FTYPE_REG), lf = vns_attrs(TBS_FTYPE_LNK);
                std::string name = "f" + std::to_string(i), lname = "l" + std::to_string(i);
                uint32_t el = 0, id = 0, lid = 0;
                check(tarn_db_create_vns_elem(me.vob, &elem, &time_, &f, 5, 0, &el));
                check(tarn_db_create_version(me.vob, me.root, &ver, &elem, 6, &time_, name.c_str(), &f, &me.scope, 2,
                                             0, &id, nullptr, nullptr));
                check(tarn_db_create_slink(me.vob, me.root, &link, &time_, lname.c_str(), name.c_str(), &lf,
                                           &me.scope, 2, &lid, nullptr));
                check(tarn_db_ver_set_stale(me.vob, id, 0));
                // Takes the version's id, not el: the element is reached through its version. i %
                // 2 checks out the odd names only.
                check(tarn_db_elem_set_checkedout(me.vob, id, &ver, i % 2));
            }
            check(tarn_db_end_lr_scope_update(&me.scope, 2));
            --running;
        });
    }
    int reads = 0, read_failures = 0;
    std::thread reader([&] {
        // The second condition forces one full pass even if every writer is done before this
        // thread first runs.
        while (running.load() > 0 || reads == 0) {
            for (const Writer &w : writers) {
                uint32_t id = 0;
                vob_mtype_t m = 0;
                int rc = tarn_db_vns_ver_lookup_name(w.vob, w.root, "f0", &id, &m, nullptr, nullptr);
                // 1002 is the ordinary miss while a writer has not yet created its "f0".
                if (rc != 0 && rc != 1002) ++read_failures;
                std::vector<view_db_sub_ver_entry> list;
                if (tarn_db_ver_get_sub_vers(w.vob, w.root, list) != 0) ++read_failures;
            }
            std::vector<tarn_scope_t> scopes;
            if (tarn_db_get_lr_scopes(1, scopes) != 0) ++read_failures;
            bool any = false;
            if (tarn_db_has_checkouts(&any) != 0) ++read_failures;
            ++reads;
        }
    });
    for (std::thread &t : threads) t.join();
    reader.join();

    EXPECT_EQ(read_failures, 0);
    for (const Writer &w : writers) {
        EXPECT_EQ(w.failures, 0);
        std::vector<view_db_sub_ver_entry> list;
        ASSERT_EQ(tarn_db_ver_get_sub_vers(w.vob, w.root, list), 0);
        // Each round adds one version and one link, so 2 * 40 = 80 entries.
        EXPECT_EQ(list.size(), 2u * kNames);
        uint32_t gn = 0;
        EXPECT_EQ(tarn_db_get_lr_scope_gn(&w.scope, &gn), 0);
        EXPECT_EQ(gn, 2u);
    }
    std::vector<tnagent_hijack_co_info> found;
    ASSERT_EQ(tarn_db_find_checkouts(found), 0);
    // 4 writers with 20 odd names each make 80 checkouts.
    EXPECT_EQ(found.size(), static_cast<size_t>(kWriters * kNames / 2));
}

} // namespace
} // namespace tnadbtest
