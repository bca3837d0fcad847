// The name-space fixture: the view database and the fake VOB first, then the
// caches under the mutex; torn down in the reverse order, the cache flush
// first so that a leak stops the test where it happened.
#include "ns_fixture.h"

#include "ks/pfm.h"
#include "odfs/tnadb/tnagent_orla_db.h"
#include "odfs/tnadb/tnagent_orla_utls.h"

namespace nstest {

void NsTest::SetUp()
{
    // Assertions stop the process through the framework; death tests
    // re-execute the binary since the framework runs threads.
    pfm_init();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ViewDbTest::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    create();
    ASSERT_FALSE(HasFatalFailure());
    uint32_t vob_dbid = 0;
    ASSERT_EQ(tna_db_trans_start(1), 0);
    ASSERT_EQ(tna_db_vob_create(&fake_.uuid(), ":", &vob_dbid), 0);
    ASSERT_EQ(tna_db_trans_end(1), 0);
    fake_.make_dir(0, ""); // the root
    fake_.install();
    ns_mutex_lock();
    locked_ = true;
    ASSERT_EQ(ns_caches_init(), 0);
}

void NsTest::TearDown()
{
    if (locked_) {
        cache_flush(); // stops the process when anything is left behind
        vob_cache_destroy_all();
        ns_mutex_unlock();
        locked_ = false;
    }
    fake_.uninstall();
    ViewDbTest::TearDown();
}

view_vob *NsTest::vob()
{
    int status = 0;
    view_vob *v = vob_find(&fake_.uuid(), &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(v, nullptr);
    return v;
}

} // namespace nstest
