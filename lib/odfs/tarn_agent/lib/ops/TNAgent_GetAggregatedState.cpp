/*
 * Answers a request for one kind of file state in the view, HIJACKS, CHECKOUTS or OTHERS, either
 * as a list of paths or as a plain yes or no. Parsing turns the request into flags,
 * process_request uses them to pick a single name-space query, and get_response uses the same
 * get-paths flag to pick which result to write. The request must therefore be processed before the
 * response is built. OTHERS is the odd one: it has only the list form and can be narrowed to one
 * VOB by its root path.
 */
#include "odfs/tarn_agent/TNAgent_GetAggregatedState.h"

#include "ns/ns_rpc.h"
#include "odfs/tarn_agent/TNAgent_Metadata.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TraceScope.h"
#include "odfs/xml/qv_xml_doc.h"
#include "odfs/xml/qv_xml_elem.h"
#include "tbs/tbs_status.h"

namespace {

const char kClass[] = "TNAgent_GetAggregatedState";

// Catalogue rows.
const int kRowParseError = 7;      // "Parse error in "%s".\n"
const int kRowNotFound = 27;       // ""%s" not found in XML request.\n"
const int kRowInvalidState = 90;   // "Invalid aggregated state request "%s".\n"
const int kRowHijackPaths = 93;
const int kRowHasHijacks = 94;
const int kRowCheckoutPaths = 95;
const int kRowHasCheckouts = 96;
const int kRowPrivatePaths = 119;
const int kRowNotVobRoot = 120;    // "Specified path "%s" is not a VOB root.\n"

} // namespace

TNAgent_GetAggregatedState::TNAgent_GetAggregatedState(const std::string &request, QvXmlDoc *doc)
    : TNAgent_AbstractOp(request, doc)
{
    supported_version_ = "1";
}

void TNAgent_GetAggregatedState::parse_request()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "parse_request");
    QvXmlElem *root = parse_validate_request(true);
    // process_request looks at status_ alone after parsing, so it relies on the base class having
    // set it when there is no root.
    if (root == nullptr)
        return;
    const std::string state = qv_xml_get_child_text(root, "state");
    if (state.empty()) {
        status_ = TNA_E_BAD_REQUEST;
        append_message(kRowNotFound, "state");
        ts.trace(1, "%s not found", "state");
        return;
    }
    // The match is exact and case-sensitive, so at most one flag ends up set; "hijacks" in lower
    // case is refused below.
    hijacks_ = state == "HIJACKS";
    checkouts_ = state == "CHECKOUTS";
    others_ = state == "OTHERS";
    if (!hijacks_ && !checkouts_ && !others_) {
        status_ = TNA_E_BAD_REQUEST;
        append_message(kRowInvalidState, state.c_str());
        ts.trace(1, "%s not valid: %s", "state", state.c_str());
        return;
    }
    const std::string get_paths = qv_xml_get_child_text(root, "get-paths");
    if (get_paths.empty()) {
        status_ = TNA_E_BAD_REQUEST;
        append_message(kRowNotFound, "get-paths");
        ts.trace(1, "%s not found", "get-paths");
        return;
    }
    // Any text other than exactly "true" counts as false: "TRUE" or "yes" gets the has-state
    // answer, not an error.
    get_paths_ = get_paths == "true";
    if (others_) {
        // There is no yes-or-no query for this state, so a request without paths could not be
        // answered.
        if (!get_paths_) {
            status_ = TNA_E_BAD_REQUEST;
            ts.trace(1, "OTHERS requires get-paths");
            append_message(kRowParseError, request_text_.c_str());
            return;
        }
        parse_m_path(root, false);
    }
}

void TNAgent_GetAggregatedState::process_request()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "process_request");
    parse_request();
    if (status_ != 0)
        return;
    int result = 0;
    // Remembers which catalogue row belongs to the chosen query, so one failure branch serves all
    // five.
    int row = 0;
    if (checkouts_) {
        if (get_paths_) {
            result = ns_view_get_checkouts(&paths_);
            row = kRowCheckoutPaths;
        } else {
            result = ns_view_has_checkouts(&has_state_);
            row = kRowHasCheckouts;
        }
    } else if (hijacks_) {
        if (get_paths_) {
            result = ns_view_get_hijacks(&paths_);
            row = kRowHijackPaths;
        } else {
            result = ns_view_has_hijacks(&has_state_);
            row = kRowHasHijacks;
        }
    } else {
        // Without a path the query gets the null uuid; with one, the uuid of the VOB whose root
        // the path names.
        tbs_uuid_t vob = TBS_UUID_NULL;
        if (!path_.empty()) {
            TNAgent_Metadata md(path_, path_, true);
            int status = md.run();
            if (status != 0) {
                status_message_ += md.get_error_text();
                status_ = status;
                return;
            }
            // The query takes a VOB, not a directory. A path below the root is refused, as its
            // result would cover more than was asked for.
            if (!md.is_at_root()) {
                status_ = TNA_E_BAD_REQUEST;
                append_message(kRowNotVobRoot, path_.c_str());
                return;
            }
            vob = md.get_vob_uuid();
        }
        result = ns_view_get_privates(&vob, &paths_);
        row = kRowPrivatePaths;
    }
    if (result != 0) {
        ts.trace(1, "name-space query failed: %d", result);
        append_message(row, tbs_strerror(result));
        // The paths the name space could still build stay in the reply:
        // with the status they tell the client what was found.
        status_ = TNAgent_Util::map_db_status(result);
    }
}

std::string &TNAgent_GetAggregatedState::get_response(std::string &out)
{
    return common_response(out, [this](QvXmlDoc &doc) {
        // Must test the same flag as process_request, which fills either paths_ or has_state_, not
        // both. An empty list adds no path element.
        if (get_paths_) {
            for (const std::string &p : paths_)
                doc.add_text_element("path", p);
        } else {
            doc.add_text_element("has-state", has_state_ ? "true" : "false");
        }
    });
}
