/*
 * Answers two client requests about the view's caches: one reports their statistics as name and
 * value pairs, the other sets the cache size. In both, process_request parses first and stops if
 * status_ is set, and get_response afterwards builds the reply. The statistics come through a
 * replaceable function pointer shared by the whole process and are kept in stats_ until the reply
 * is written. The new size is checked strictly as text before it is passed to the view.
 */
#include "odfs/tarn_agent/TNAgent_Cache.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "ns_obj.h"
#include "odfs/tarn_agent/TNAgent_Log.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_Handler.h"
#include "odfs/tarn_agent/TraceScope.h"
#include "odfs/xml/qv_xml_doc.h"
#include "odfs/xml/qv_xml_elem.h"

namespace {

// Catalogue row: "Parse error in "%s".\n".
const int kRowParseError = 7;

// Indexed by the statistics type, so the order must follow the numbering of the types. The
// assertion below checks only the count: two names swapped would still compile and label each
// other's values.
const char *const kStatsNames[] = {
    "VIEW_STATS_TYPE_LUP_COUNT",        "VIEW_STATS_TYPE_LUP_SIZE",
    "VIEW_STATS_TYPE_LUP_CAPACITY",     "VIEW_STATS_TYPE_LUP_REQS",
    "VIEW_STATS_TYPE_LUP_HITS",         "VIEW_STATS_TYPE_LUP_REQS_ALL",
    "VIEW_STATS_TYPE_LUP_HITS_ALL",     "VIEW_STATS_TYPE_LUP_MISSBH",
    "VIEW_STATS_TYPE_LUP_MISSBH_ALL",   "VIEW_STATS_TYPE_RDDIR_COUNT",
    "VIEW_STATS_TYPE_RDDIR_SIZE",       "VIEW_STATS_TYPE_RDDIR_CAPACITY",
    "VIEW_STATS_TYPE_RDDIR_REQS",       "VIEW_STATS_TYPE_RDDIR_HITS",
    "VIEW_STATS_TYPE_RDDIR_REQS_ALL",   "VIEW_STATS_TYPE_RDDIR_HITS_ALL",
    "VIEW_STATS_TYPE_FSTAT_COUNT",      "VIEW_STATS_TYPE_FSTAT_SIZE",
    "VIEW_STATS_TYPE_FSTAT_CAPACITY",   "VIEW_STATS_TYPE_FSTAT_REQS",
    "VIEW_STATS_TYPE_FSTAT_HITS",       "VIEW_STATS_TYPE_FSTAT_REQS_ALL",
    "VIEW_STATS_TYPE_FSTAT_HITS_ALL",   "VIEW_STATS_TYPE_OBJ_COUNT",
    "VIEW_STATS_TYPE_OBJ_SIZE",         "VIEW_STATS_TYPE_OBJ_CAPACITY",
    "VIEW_STATS_TYPE_OBJ_REQS",         "VIEW_STATS_TYPE_OBJ_HITS",
    "VIEW_STATS_TYPE_OBJ_REQS_ALL",     "VIEW_STATS_TYPE_OBJ_HITS_ALL",
    "VIEW_STATS_TYPE_OBJ_RECLAIMS",     "VIEW_STATS_TYPE_OBJ_RECLAIMS_ALL",
    "VIEW_STATS_TYPE_LUP_FLUSH",        "VIEW_STATS_TYPE_LUP_EJECT",
    "VIEW_STATS_TYPE_RDDIR_FLUSH",      "VIEW_STATS_TYPE_RDDIR_EJECT",
    "VIEW_STATS_TYPE_FSTAT_FLUSH",      "VIEW_STATS_TYPE_FSTAT_EJECT",
    "VIEW_STATS_TYPE_OBJ_FLUSH",        "VIEW_STATS_TYPE_OBJ_EJECT",
    "VIEW_STATS_TYPE_TOTAL_SIZE",
};
static_assert(sizeof kStatsNames / sizeof kStatsNames[0] == 41, "one name per statistics type");

// Gives ns_cache_get_stats the form of a Stats_Source; it reports success every time.
int name_space_stats(TNAgent_GetCache::Stats *out)
{
    ns_cache_get_stats(out);
    return 0;
}

// Atomic, so that a request which reads it while another thread sets a new source calls either the
// old or the new one. It is never null, which lets process_request call it untested.
std::atomic<TNAgent_GetCache::Stats_Source> g_stats_source{&name_space_stats};

} // namespace

// ---------------------------------------------------------------- GetCache

TNAgent_GetCache::TNAgent_GetCache(const std::string &request, QvXmlDoc *doc) : TNAgent_AbstractOp(request, doc)
{
    supported_version_ = "1";
}

// Null brings back the name-space source.
void TNAgent_GetCache::set_stats_source(Stats_Source source)
{
    g_stats_source.store(source != nullptr ? source : &name_space_stats);
}

// Type 40 is the last one with a name; 41 and above give "Unknown". The unknown type is logged
// only while a view is served, since the log is found through that view's storage location.
const char *TNAgent_GetCache::view_stats_type_name(uint32_t type)
{
    if (type < sizeof kStatsNames / sizeof kStatsNames[0])
        return kStatsNames[type];
    if (TNAgent_View_Handler::has_view()) {
        TNAgent_Log *log = TNAgent_Log::get_instance(TNAgent_View_Handler::get_view()->get_storage_location());
        log->write_log(TNA_LOG_ERROR, "Unknown cache value %d\n", static_cast<int>(type));
    }
    return "Unknown";
}

void TNAgent_GetCache::parse_request()
{
    // The returned element is not needed, as the request carries no further values;
    // process_request looks at status_ instead.
    parse_validate_request(true);
}

void TNAgent_GetCache::process_request()
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_GetCache", "process_request");
    parse_request();
    if (status_ != 0)
        return;
    int status = g_stats_source.load()(&stats_);
    if (status != 0) {
        ts.trace(1, "statistics not read: %d", status);
        // A source may fail after filling part of the list, so the list is emptied to keep half a
        // set of values out of the reply.
        stats_.clear();
        status_ = TNAgent_Util::map_db_status(status);
    }
}

std::string &TNAgent_GetCache::get_response(std::string &out)
{
    // An empty stats_ gives a cache element without children.
    return common_response(out, [this](QvXmlDoc &doc) {
        doc.start_element("cache");
        for (const auto &stat : stats_) {
            doc.start_element("cache-value");
            doc.set_attribute("name", view_stats_type_name(stat.first));
            doc.set_attribute("value", std::to_string(stat.second));
            doc.end_element();
        }
        doc.end_element();
    });
}

// ---------------------------------------------------------------- SetCache

TNAgent_SetCache::TNAgent_SetCache(const std::string &request, QvXmlDoc *doc) : TNAgent_AbstractOp(request, doc)
{
    supported_version_ = "1";
}

void TNAgent_SetCache::parse_request()
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_SetCache", "parse_request");
    QvXmlElem *root = parse_validate_request(true);
    if (root == nullptr)
        return;
    QvXmlElem *size = root->take_child("cache-size");
    if (size == nullptr) {
        status_ = TNA_E_BAD_REQUEST;
        ts.trace(1, "No cache_size");
        append_message(kRowParseError, request_text_.c_str());
        return;
    }
    // Only plain decimal digits that fit 32 bits: strtoul alone would take
    // a sign, skip blanks, ignore a tail and saturate a large value, and so
    // set a size the client never asked for.
    const std::string text = size->get_attribute("value");
    // Ten digits are enough for the largest 32-bit value, 4294967295. "+5", " 5", "5k" and an
    // empty value fail here. "4294967296" passes and is refused by the range test below, which is
    // why the number is read into 64 bits.
    bool good = !text.empty() && text.size() <= 10 && text.find_first_not_of("0123456789") == std::string::npos;
    unsigned long long value = 0;
    if (good) {
        errno = 0;
        value = std::strtoull(text.c_str(), nullptr, 10);
        good = errno == 0 && value <= 0xFFFFFFFFull;
    }
    if (!good) {
        status_ = TNA_E_BAD_REQUEST;
        ts.trace(1, "missing/bad cache_size");
        append_message(kRowParseError, request_text_.c_str());
        return;
    }
    // The range test has passed, so the cast loses nothing. A value of 0 is accepted and left to
    // the view to judge.
    cache_size_ = static_cast<uint32_t>(value);
}

void TNAgent_SetCache::process_request()
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_SetCache", "process_request");
    parse_request();
    if (status_ != 0)
        return;
    // Done after parsing, so a malformed request is refused as such even when there is no view.
    int status = get_view();
    if (status != 0) {
        status_ = status;
        return;
    }
    ts.trace(2, "Setting cache size to %u", cache_size_);
    status_ = view_->set_cache_size(cache_size_, status_message_, true);
}

std::string &TNAgent_SetCache::get_response(std::string &out)
{
    return common_response(out);
}
