// "InvalidateCheckouts": recorded checkouts cleared.
#include "odfs/tarn_agent/TNAgent_InvalidateCheckouts.h"

#include <cstring>

#include "odfs/tarn_agent/TNAgent_Metadata.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_View_db_object.h"
#include "odfs/tarn_agent/TraceScope.h"
#include "odfs/tnadb/tarn_db_vns.h"
#include "tbs/tbs_status.h"

namespace {

const char kClass[] = "TNAgent_InvalidateCheckouts";

// Rows of the agent library's catalogue.
const int kRowParseError = 7;
const int kRowClearFailed = 100;

// The kind of invalidation a cancelled checkout causes.
const int kInvalUncheckout = 27;

// Object kind of a directory element.
const vob_mtype_t kDirElement = 2;

} // namespace

TNAgent_InvalidateCheckouts::TNAgent_InvalidateCheckouts(const std::string &request, QvXmlDoc *doc)
    : TNAgent_AbstractOp(request, doc)
{
    supported_version_ = "1";
}

// Turns the request's items into elements_. The list is built in a local vector and swapped in at
// the end, so a malformed item leaves elements_ as it was.
void TNAgent_InvalidateCheckouts::parse_request()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "parse_request");
    QvXmlElem *root = parse_validate_request(true);
    if (!root)
        return;
    std::vector<std::string> items;
    parse_sub_list(root, "invalid-checkouts", "element", items, false, true);
    if (status_ != 0)
        return;
    // An empty list is a bad request, not a successful run that does nothing.
    if (items.empty()) {
        ts.trace(1, "Empty element list");
        status_ = TNA_E_BAD_REQUEST;
        append_message(kRowParseError, request_text_.c_str());
        return;
    }
    // Nothing is touched unless every item is well formed.
    std::vector<Element_Ref> refs;
    for (const std::string &item : items) {
        // An item reads element oid, "@", replica uuid. The pair holds them the other way round:
        // first is the replica, second the element.
        const size_t at = item.find('@');
        Element_Ref ref;
        std::memset(&ref.first, 0, sizeof ref.first);
        std::memset(&ref.second, 0, sizeof ref.second);
        // The missing "@" must be tested first: with npos, at + 1 would wrap to 0 and the whole
        // item would be parsed as the uuid.
        if (at == std::string::npos || tbs_str_to_oid(item.substr(0, at).c_str(), &ref.second) != 0 ||
            tbs_str_to_uuid(item.substr(at + 1).c_str(), &ref.first) != 0) {
            ts.trace(1, "Invalid element string %s", item.c_str());
            status_ = TNA_E_BAD_REQUEST;
            append_message(kRowParseError, request_text_.c_str());
            return;
        }
        refs.push_back(ref);
    }
    elements_.swap(refs);
}

// Clears the elements one by one. A failure does not stop the loop: each failed element adds its
// own message, and status_ keeps the last failure, which later successes do not reset.
void TNAgent_InvalidateCheckouts::process_request()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "process_request");
    parse_request();
    if (status_ != 0)
        return;
    // Done before the loop, so that a failure here ends the request with no record changed. The
    // flushes below need ioctl_.
    status_ = get_ioctl();
    if (status_ != 0)
        return;
    for (const Element_Ref &ref : elements_) {
        bool absent = false;
        int st = clear_checkout(ref.first, ref.second, &absent);
        // An element the view does not hold has no checkout to clear, so it is skipped and status_
        // stays as it is.
        if (absent) {
            ts.trace(3, "element %s not in the view", TNAgent_Util::oid_text(ref.second).c_str());
            continue;
        }
        if (st != 0) {
            char uuid[TBS_UUID_STR_SIZE];
            tbs_uuid_to_str(&ref.first, uuid);
            append_message(kRowClearFailed, TNAgent_Util::oid_text(ref.second).c_str(), uuid);
            status_ = st;
            // The flush is left out for this element, as its record was not cleared.
            continue;
        }
        // Best effort: the record is already right, and the driver asks
        // again on its next lookup.
        st = TNAgent_Metadata::view_inval_obj(ioctl_, ref.first, ref.second, kInvalUncheckout, true, true, false);
        if (st != 0)
            ts.trace(1, "flush of element %s failed: %s", TNAgent_Util::oid_text(ref.second).c_str(),
                     tbs_strerror(st));
    }
}

std::string &TNAgent_InvalidateCheckouts::get_response(std::string &out)
{
    return common_response(out);
}

// Clears the checkout recorded for one element. When the element's info cannot be had, it returns
// 0 with *absent set, so the caller has to look at absent before the status.
int TNAgent_InvalidateCheckouts::clear_checkout(const tbs_uuid_t &replica, const tbs_oid_t &elem, bool *absent)
{
    TNAgent_View_db_element element(replica);
    uint32_t dbid = 0;
    tarn_vstat_t info;
    if (element.get_info_oid(&elem, &dbid, &info) != 0) {
        *absent = true;
        return 0;
    }
    *absent = false;
    // For other kinds, the checkout is cleared on the element itself by setting its checked-out
    // version to the null oid.
    if (info.vstat.mtype != kDirElement)
        return element.set_co_ver_oid(&TBS_OID_NULL);
    // The view database keeps a directory element's checkout by way of one
    // of its versions.
    uint32_t ver = 0;
    tarn_vstat_t ver_info;
    // Any version will do as the handle; its number is what the call below needs beside the VOB's
    // database id.
    int st = element.get_any_version(&ver, &ver_info);
    if (st != 0)
        return st;
    st = tarn_db_elem_set_checkedout(element.vob_dbid(), ver, &TBS_OID_NULL, 0);
    // The database's own status is replaced by an agent status, since the caller puts this value
    // straight into status_.
    return st == 0 ? 0 : TNA_E_FAILED;
}
