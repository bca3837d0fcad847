#include "odfs/tarn_agent/TNAgent_Metadata_BG_Flush.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "ns_obj.h"
#include "odfs/tarn_agent/TNAgent_LYRA_Ioctl.h"
#include "odfs/tarn_agent/TNAgent_Log.h"
#include "odfs/tarn_agent/TNAgent_Metadata.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_Handler.h"
#include "odfs/tarn_agent/TNAgent_msgs.h"
#include "odfs/tarn_agent/TraceScope.h"
#include "tbs/tbs_status.h"

namespace {
const char *const flush_class = "TNAgent_Metadata_BG_Flush";
const int flush_failed_row = 124;

// The flushes made by unless_queued that have not started yet, by VOB,
// object and kind.
struct Queued_Flushes {
    std::mutex mutex;
    std::set<std::string> keys;
};

Queued_Flushes &queued_flushes()
{
    static Queued_Flushes *q = new Queued_Flushes; // outlives every worker at exit
    return *q;
}

std::string flush_key(const tbs_uuid_t &vob, const tbs_oid_t &oid, int kind)
{
    char bytes[sizeof vob + sizeof oid + sizeof kind];
    std::memcpy(bytes, &vob, sizeof vob);
    std::memcpy(bytes + sizeof vob, &oid, sizeof oid);
    std::memcpy(bytes + sizeof vob + sizeof oid, &kind, sizeof kind);
    return std::string(bytes, sizeof bytes);
}
} // namespace

TNAgent_Metadata_BG_Flush::TNAgent_Metadata_BG_Flush(const tbs_uuid_t &vob, const tbs_oid_t &oid,
                                                     int kind)
    : TNAgent_Request(TNA_PRIORITY_FOREGROUND), vob_(vob), oid_(oid), kind_(kind)
{
}

TNAgent_Metadata_BG_Flush::~TNAgent_Metadata_BG_Flush()
{
    unmark();
}

TNAgent_Metadata_BG_Flush *TNAgent_Metadata_BG_Flush::unless_queued(const tbs_uuid_t &vob, const tbs_oid_t &oid,
                                                                    int kind)
{
    Queued_Flushes &q = queued_flushes();
    std::lock_guard<std::mutex> g(q.mutex);
    if (!q.keys.insert(flush_key(vob, oid, kind)).second)
        return nullptr;
    TNAgent_Metadata_BG_Flush *flush = new TNAgent_Metadata_BG_Flush(vob, oid, kind);
    flush->marked_ = true;
    return flush;
}

void TNAgent_Metadata_BG_Flush::unmark()
{
    if (!marked_)
        return;
    Queued_Flushes &q = queued_flushes();
    std::lock_guard<std::mutex> g(q.mutex);
    q.keys.erase(flush_key(vob_, oid_, kind_));
    marked_ = false;
}

int TNAgent_Metadata_BG_Flush::handle_request()
{
    TraceScope scope(TNA_SUBSYS_AGENT, flush_class, "handle_request");
    // A change from now on may come after this flush's reads: it queues
    // a flush of its own.
    unmark();
    // Without a served view there is no driver to tell: the invalidation
    // answers 1001 for the missing wrapper and that failure is logged.
    std::unique_ptr<TNAgent_LYRA_Ioctl> ioctl;
    if (TNAgent_View_Handler::has_view())
        ioctl.reset(new TNAgent_LYRA_Ioctl(TNAgent_View_Handler::get_view()));
    // Refreshes the cached attributes when the object is cached (it cannot
    // fail: a failed re-read leaves them for the next request to read).
    (void)ns_fstat_flush(&vob_, &oid_);
    int result = TNAgent_Metadata::view_inval_obj(ioctl.get(), vob_, oid_, kind_, true, true, false);
    scope.trace(4, "view_inval_obj result=%d", result);
    if (result == 0)
        return 0;
    char oid_text[TBS_UUID_STR_SIZE];
    char uuid_text[TBS_UUID_STR_SIZE];
    tbs_oid_to_str(&oid_, oid_text);
    tbs_uuid_to_str(&vob_, uuid_text);
    if (TNAgent_View_Handler::has_view()) {
        TNAgent_Log *log =
            TNAgent_Log::get_instance(TNAgent_View_Handler::get_view()->get_storage_location());
        log->write_log(TNA_LOG_ERROR, _tna_lib_lib_msg_table_adr(), flush_failed_row, oid_text, uuid_text,
                       tbs_strerror(result));
    } else {
        scope.trace(1, "Unable to flush cached entry for oid:%s@replicauuid:%s: %d", oid_text, uuid_text,
                    result);
    }
    return TNAgent_Util::map_db_status(result);
}

void TNAgent_Metadata_BG_Flush::cancel_request()
{
    TraceScope scope(TNA_SUBSYS_AGENT, flush_class, "cancel_request");
}

bool TNAgent_Metadata_BG_Flush::is_equivalent(const TNAgent_Request *) const
{
    return false;
}
