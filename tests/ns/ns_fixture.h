// A name-space test: a sandbox with a new view database, a fake VOB with a
// root directory known to the view database, the caches initialised and the
// name-space mutex held by the test's thread. Every test ends with
// cache_flush, whose emptiness checks stop the process when an entry, a
// name, a listing or an attribute entry is left behind (the leak oracle).
#ifndef NS_FIXTURE_H
#define NS_FIXTURE_H

#include "ns_fake_vob.h"
#include "ns_mutex.h"
#include "ns_obj.h"
#include "ns_vob.h"
#include "tnadb/tnadb_fixture.h"

namespace nstest {

class NsTest : public tnadbtest::ViewDbTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // The VOB's record (vob_find), made on first use.
    view_vob *vob();

    FakeVob fake_;
    bool locked_ = false;
};

} // namespace nstest

#endif
