// The readdir board's request: one directory version read from the server
// into the view database, shared by every concurrent reader of it.
#include "odfs/tarn_agent/TNAgent_Scoreboard.h"

#include <memory>

#include "odfs/tarn_agent/TNAgent_LYRA_Ioctl.h"
#include "odfs/tarn_agent/TNAgent_Metadata.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_View_Handler.h"
#include "odfs/tarn_agent/TNAgent_msgs.h"
#include "odfs/tarn_agent/TraceScope.h"

namespace {
const char *const req_class = "TNAgent_Readdir_SB_req";
}

// Requests for the same directory get the same key_, because it depends only on vob_ and
// dir_dbid_. Different directories can share a key too, so a key match still has to pass
// equivalent().
TNAgent_Readdir_SB_req::TNAgent_Readdir_SB_req(const tbs_uuid_t &vob, uint32_t dir_dbid, bool background)
    : TNAgent_Scoreboard_Request(background ? 1 : 0), vob_(vob), dir_dbid_(dir_dbid)
{
    TraceScope scope(TNA_SUBSYS_AGENT, req_class, "TNAgent_Readdir_SB_req");
    // Unsigned wrap-around is the intended modulo 2^32.
    key_ = tbs_uuid_to_hash32(&vob_) + dir_dbid_;
    scope.trace(3, "returning %p", static_cast<void *>(this));
}

TNAgent_Readdir_SB_req::~TNAgent_Readdir_SB_req()
{
    TraceScope scope(TNA_SUBSYS_AGENT, req_class, "~TNAgent_Readdir_SB_req");
    scope.trace(3, "destroying %p", static_cast<void *>(this));
}

// The read's own status goes to status_ and *status, while the return value only tells success
// from failure. On failure the message is appended to *text, so anything the caller already had
// there stays in front.
int TNAgent_Readdir_SB_req::execute(int *status, std::string *text)
{
    TraceScope scope(TNA_SUBSYS_AGENT, req_class, "execute");
    // The read takes the dbid by pointer, so it gets a copy; equivalent() and the messages need
    // dir_dbid_ unchanged.
    uint32_t dir = dir_dbid_;
    status_ = TNAgent_Metadata::do_readdir_obj(vob_, &dir, &entries_, this);
    *status = status_;
    if (status_ == 0)
        return TNA_SB_SUCCESS;
    char uuid_text[TBS_UUID_STR_SIZE];
    tbs_uuid_to_str(&vob_, uuid_text);
    text_ += TNAgent_Util::format(_tna_lib_lib_msg_table_adr(), 45, uuid_text, static_cast<int>(dir_dbid_));
    *text += text_;
    return TNA_SB_FAILURE;
}

bool TNAgent_Readdir_SB_req::equivalent(const TNAgent_Scoreboard_Request *other) const
{
    // Only readdir requests live on this board.
    const TNAgent_Readdir_SB_req *o = static_cast<const TNAgent_Readdir_SB_req *>(other);
    // Both fields are compared because sums can coincide: hash 10 with dbid 5 and hash 11 with
    // dbid 4 both give key 15.
    return o->dir_dbid_ == dir_dbid_ && tbs_uuid_eq(&o->vob_, &vob_);
}

// Only records the arguments; after_publish() makes the call later and supplies vob_ itself, so
// the entry carries no VOB.
void TNAgent_Readdir_SB_req::defer_inval_obj(const tbs_oid_t &oid, int kind, bool caches, bool driver,
                                             bool database)
{
    deferred_.push_back(Deferred{false, oid, kind, caches, driver, database});
}

void TNAgent_Readdir_SB_req::defer_inval_view(bool caches, bool driver, bool database)
{
    // The null oid and kind 0 are fillers, as after_publish() passes neither on for a whole-view
    // entry.
    deferred_.push_back(Deferred{true, TBS_OID_NULL, 0, caches, driver, database});
}

void TNAgent_Readdir_SB_req::after_publish()
{
    TraceScope scope(TNA_SUBSYS_AGENT, req_class, "after_publish");
    deferred_status_ = 0;
    if (deferred_.empty())
        return;
    std::vector<Deferred> todo;
    // Swapping empties deferred_ before the first invalidation runs, so a second call replays
    // nothing.
    todo.swap(deferred_);
    // One driver wrapper for all of them, owned here; without a served view
    // the invalidations answer 1001 for the missing wrapper.
    std::unique_ptr<TNAgent_LYRA_Ioctl> ioctl;
    if (TNAgent_View_Handler::has_view())
        ioctl.reset(new TNAgent_LYRA_Ioctl(TNAgent_View_Handler::get_view()));
    else
        scope.trace(4, "No view object available");
    // A failure does not stop the loop, and the first nonzero status is kept: results 0, 1001, 5
    // leave 1001 in deferred_status_.
    for (const Deferred &d : todo) {
        int rc = d.whole_view
                     ? TNAgent_Metadata::view_inval_view(ioctl.get(), d.caches, d.driver, d.database)
                     : TNAgent_Metadata::view_inval_obj(ioctl.get(), vob_, d.oid, d.kind, d.caches, d.driver,
                                                        d.database);
        if (rc != 0) {
            char uuid_text[TBS_UUID_STR_SIZE];
            tbs_uuid_to_str(&vob_, uuid_text);
            scope.trace(1, "invalidation after readdir(%s:%u) failed = %d", uuid_text, dir_dbid_, rc);
            if (deferred_status_ == 0)
                deferred_status_ = rc;
        }
    }
}
