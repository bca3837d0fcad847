/*
 * Answers five read-only questions about mounted VOBs and about a running update. Three of them
 * ask one thing about one tag and share a base class, which parses the tag, calls the subclass's
 * answer() while the request is processed and keeps the result for the reply. The other two carry
 * no argument: processing them just validates the request, and their data is gathered when the
 * reply is written.
 */
#include "odfs/tarn_agent/TNAgent_Queries.h"

#include "odfs/tarn_agent/TNAgent_Config.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TraceScope.h"
#include "odfs/xml/qv_xml_doc.h"
#include "odfs/xml/qv_xml_elem.h"

namespace {

// Catalogue row: "Parse error in "%s".\n".
const int kRowParseError = 7;

const char *bool_text(bool value)
{
    return value ? "true" : "false";
}

} // namespace

// ---- the three tag queries --------------------------------------------------

TNAgent_VobTagQuery::TNAgent_VobTagQuery(const std::string &request, QvXmlDoc *doc, const char *answer_element)
    : TNAgent_AbstractOp(request, doc), answer_element_(answer_element)
{
    supported_version_ = "1";
}

// A missing "vob-tag" element and an empty one are refused alike, because vob_tag_ is empty in
// both cases. The trace uses op_name_ since three operations share this code.
void TNAgent_VobTagQuery::parse_request()
{
    TraceScope ts(TNA_SUBSYS_AGENT, op_name_.c_str(), "parse_request");
    QvXmlElem *root = parse_validate_request(true);
    if (!root)
        return;
    QvXmlElem *tag = root->take_child("vob-tag");
    if (tag)
        vob_tag_ = tag->get_text();
    if (vob_tag_.empty()) {
        status_ = TNA_E_BAD_REQUEST;
        ts.trace(1, "No vob_tag");
        set_message(kRowParseError, request_text_.c_str());
    }
}

// answer() is called only for a request that parsed, so a subclass may count on a tag that is not
// empty. After a refusal answer_ keeps its earlier value.
void TNAgent_VobTagQuery::process_request()
{
    parse_request();
    if (status_ != 0)
        return;
    answer_ = answer();
    status_ = 0;
}

std::string &TNAgent_VobTagQuery::get_response(std::string &out)
{
    // The answer element is written whatever the status: false when
    // nothing was asked.
    return common_response(out, [this](QvXmlDoc &doc) { doc.add_text_element(answer_element_, bool_text(answer_)); });
}

TNAgent_Isvobmounted::TNAgent_Isvobmounted(const std::string &request, QvXmlDoc *doc)
    : TNAgent_VobTagQuery(request, doc, "mount-state")
{
}

bool TNAgent_Isvobmounted::answer()
{
    return TNAgent_Config::getInstance()->get_mount_state(vob_tag_) != 0;
}

TNAgent_IsVobPublic::TNAgent_IsVobPublic(const std::string &request, QvXmlDoc *doc)
    : TNAgent_VobTagQuery(request, doc, "is-public")
{
}

// Both flags must be set: a tag recorded as public but not mounted is answered false.
bool TNAgent_IsVobPublic::answer()
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_IsVobPublic", "answer");
    VOB_mount_info info = TNAgent_Config::getInstance()->get_mount_info(vob_tag_);
    ts.trace(4, "isvobpublic ipc says mounted: [%d] public: [%d]", info.mounted, info.is_public);
    return info.mounted != 0 && info.is_public != 0;
}

TNAgent_IsProjectVob::TNAgent_IsProjectVob(const std::string &request, QvXmlDoc *doc)
    : TNAgent_VobTagQuery(request, doc, "is-project-vob")
{
}

// As with the public query, the project flag counts only while the VOB is mounted.
bool TNAgent_IsProjectVob::answer()
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_IsProjectVob", "answer");
    VOB_mount_info info = TNAgent_Config::getInstance()->get_mount_info(vob_tag_);
    ts.trace(4, "isvobpublic ipc says mounted: [%d] project: [%d]", info.mounted, info.is_project_vob);
    return info.mounted != 0 && info.is_project_vob != 0;
}

// ---- IsUpdateInProgress -----------------------------------------------------

TNAgent_IsUpdateInProgress::TNAgent_IsUpdateInProgress(const std::string &request, QvXmlDoc *doc)
    : TNAgent_AbstractOp(request, doc)
{
    supported_version_ = "1";
}

// A null result leaves status_ as the validation set it, so the refusal reaches the reply.
void TNAgent_IsUpdateInProgress::process_request()
{
    if (parse_validate_request(true))
        status_ = 0;
}

std::string &TNAgent_IsUpdateInProgress::get_response(std::string &out)
{
    // Read at reply time: the state the client sees is the freshest.
    bool running = TNAgent_View::update_in_progress();
    return common_response(out,
                           [running](QvXmlDoc &doc) { doc.add_text_element("is-update-in-progress", bool_text(running)); });
}

// ---- GetMountedVobList ------------------------------------------------------

TNAgent_Getmountedvoblist::TNAgent_Getmountedvoblist(const std::string &request, QvXmlDoc *doc)
    : TNAgent_AbstractOp(request, doc)
{
    supported_version_ = "1";
}

// Nothing is collected here; the list belongs to get_response, so mounts that change between the
// two calls show in the reply.
void TNAgent_Getmountedvoblist::process_request()
{
    if (parse_validate_request(true))
        status_ = 0;
}

std::string &TNAgent_Getmountedvoblist::get_response(std::string &out)
{
    // A copy taken at reply time; the table is keyed by tag, so its order
    // is ascending byte order.
    TNAgent_Config::tag_table table = TNAgent_Config::getInstance()->get_all_mount_info();
    return common_response(out, [&table](QvXmlDoc &doc) {
        // Opened before the loop, so a view without mounted VOBs still gets the list element, with
        // nothing in it. Table entries that are not mounted are passed over.
        doc.start_element("mounted-vob-list");
        for (const auto &entry : table)
            if (entry.second.mounted)
                doc.add_text_element("vob-tag", entry.first);
        doc.end_element();
    });
}
