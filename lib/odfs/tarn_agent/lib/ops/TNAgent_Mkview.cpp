/*
 * Creates a new view from a client request and makes it the one this process serves. The request
 * is parsed only after the storage is found free; then the view is built, created on disk, handed
 * to the view handler, logged in to the server and given its config spec. Each step leaves its
 * result in status_, and the first failure ends the run. From the creation step on, a failure also
 * cleans up the storage. The response is built from whatever status_ holds at the end.
 */
#include "odfs/tarn_agent/TNAgent_Mkview.h"

#include <memory>

#include "ks/fileutl.h"
#include "odfs/tarn_agent/TNAgent_Config.h"
#include "odfs/tarn_agent/TNAgent_ConfigSpec.h"
#include "odfs/tarn_agent/TNAgent_Connect.h"
#include "odfs/tarn_agent/TNAgent_GetConfigSpec.h"
#include "odfs/tarn_agent/TNAgent_Server.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_Handler.h"
#include "odfs/tarn_agent/TNAgent_msgs.h"
#include "odfs/tarn_agent/TraceScope.h"
#include "odfs/xml/qv_xml_elem.h"
#include "tbs/tbs_status.h"
#include "tbs/tbs_uuid.h"

namespace {
const char *kClass = "TNAgent_Mkview";
const int kRowViewExists = 6;
const int kRowUuidInvalid = 21;
// Serves only to pick the message text when no view object comes back; the status reported then is
// TNA_E_NO_OBJECT.
const int kNoMemory = 1062;

// The request's text fields in the order they are read; the first one
// missing or empty fails the parse.
struct Field {
    const char *element;
    // A pointer to member lets one reader fill a different string of the operation for each table
    // row.
    std::string TNAgent_Mkview::*member;
    const char *trace;
    int row;
};
} // namespace

TNAgent_Mkview::TNAgent_Mkview(const std::string &request, QvXmlDoc *doc, const std::string &storage)
    : TNAgent_AbstractOp(request, doc), storage_(storage)
{
    supported_version_ = "1";
}

void TNAgent_Mkview::parse_request()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "parse_request");
    QvXmlElem *root = parse_validate_request(false);
    if (root == nullptr)
        return;
    // Two tables, because the optional preserve flag is read between them. Table order decides
    // which fault is reported when several fields are missing.
    static const Field kBefore[] = {
        {"view-uuid", &TNAgent_Mkview::uuid_text_, "View uuid not found", 1},
        {"view-type", &TNAgent_Mkview::view_type_, "View type not found", 2},
        {"cltxt-cache-dir", &TNAgent_Mkview::cache_dir_, "No cache directory", 3},
    };
    static const Field kAfter[] = {
        {"server-tag", &TNAgent_Mkview::server_tag_, "No server tag", 5},
        {"text-mode", &TNAgent_Mkview::text_mode_, "No text mode", 11},
    };
    // Stores the text before testing it, so a failed parse can leave some members filled. Callers
    // must go by status_, not by the members.
    auto read = [&](const Field &f) {
        this->*f.member = qv_xml_get_child_text(root, f.element);
        if ((this->*f.member).empty()) {
            status_ = TNA_E_BAD_REQUEST;
            ts.trace(1, "%s", f.trace);
            append_message(f.row, storage_.c_str());
            return false;
        }
        // A view whose uuid does not parse would be created with a null
        // uuid and could never be started again.
        tbs_uuid_t uuid;
        // Compares the member pointer, so only the view-uuid row gets this check. The parsed value
        // is thrown away: the view is later built from the text.
        if (f.member == &TNAgent_Mkview::uuid_text_ && tbs_str_to_uuid(uuid_text_.c_str(), &uuid) != 0) {
            status_ = TNA_E_VIEW_INVALID;
            ts.trace(1, "Invalid view uuid %s", uuid_text_.c_str());
            append_message(kRowUuidInvalid, uuid_text_.c_str(), storage_.c_str());
            return false;
        }
        return true;
    };
    for (const Field &f : kBefore)
        if (!read(f))
            return;
    // Optional, unlike the table fields: a missing element, or a text other than the exact "true",
    // means 0 and no error.
    preserve_ = qv_xml_get_child_text(root, "preserve-vob-modified-time") == "true" ? 1 : 0;
    for (const Field &f : kAfter)
        if (!read(f))
            return;

    status_ = TNAgent_Server::parse_server_info(root, true, false);
    if (status_ != 0) {
        append_message(TNA_LIB_SERVER_INFO_INVALID, storage_.c_str());
        return;
    }
    // A new view always starts online: the settings must do for a login.
    int was_online = TNAgent_Server::get_online();
    // Set before is_valid so that the settings are judged as online ones. The old value comes back
    // only on failure; after success the online state stays for the login that follows.
    TNAgent_Server::set_online(1);
    if (!TNAgent_Server::is_valid()) {
        TNAgent_Server::set_online(was_online);
        status_ = TNA_E_SERVER_INFO;
        ts.trace(1, "Server information incomplete");
        append_message(TNA_LIB_SERVER_INFO_INVALID, storage_.c_str());
        return;
    }
}

void TNAgent_Mkview::process_request()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "process_request");
    ts.trace(2, "Checking if storage exists - %s", storage_.c_str());
    // A served view counts as existing too: only the first request may
    // install one.
    if (fileutl_exists(storage_.c_str(), 0) || TNAgent_View_Handler::has_view()) {
        status_ = TNA_E_EXISTS;
        append_message(kRowViewExists, storage_.c_str());
        return;
    }
    ts.trace(4, "Parsing request");
    parse_request();
    if (status_ != 0) {
        ts.trace(1, "Parse failed with %d", status_);
        return;
    }
    ts.trace(4, "uuid = %s", uuid_text_.c_str());
    ts.trace(4, "servertag = %s", server_tag_.c_str());
    ts.trace(4, "textmode = %s", text_mode_.c_str());
    ts.trace(4, "viewtype = %s", view_type_.c_str());
    ts.trace(4, "cachedir = %s", cache_dir_.c_str());

    // The unique_ptr owns the view until creation has succeeded, so both early returns below free
    // the object.
    std::unique_ptr<TNAgent_View> view(TNAgent_View::create_new(storage_, cache_dir_, uuid_text_, server_tag_,
                                                                text_mode_, view_type_, preserve_));
    if (!view) {
        status_ = TNA_E_NO_OBJECT;
        status_message_ = tbs_strerror(kNoMemory);
        return;
    }
    ts.trace(2, "Creating view");
    status_ = view->create();
    ts.trace(2, "Status from create view = %d", status_);
    if (status_ != 0) {
        // The text is copied before the cleanup and before the view object is destroyed on return.
        status_message_ = view->get_message_text();
        ts.trace(2, "Status message from create view = %s", status_message_.c_str());
        // Removes only what this creation made, never an existing storage.
        view->cleanup_storage();
        return;
    }
    // Ownership ends here: later returns no longer delete the view. The handler, view_ and served
    // all point to the same object, so none of the code below may delete it.
    TNAgent_View *served = view.release();
    TNAgent_View_Handler::set_view(served);
    view_ = served;
    TNAgent_Config::getInstance()->set_view_storage(storage_);

    status_ = TNAgent_Connect::connect_to_server(status_message_);
    ts.trace(2, "Status from Login run = %d", status_);
    if (status_ != 0) {
        served->cleanup_storage();
        return;
    }
    TNAgent_GetConfigSpec get_cspec(served);
    TNAgent_ConfigSpec cache(served);
    // The result is fetched into the local cache object, which was built on the served view.
    status_ = get_cspec.get_server_cspec(cache);
    ts.trace(2, "Status from get_server_cspec = %d", status_);
    if (status_ != 0) {
        // Appended, not assigned, so text the login step left in the message is kept.
        status_message_ += get_cspec.get_status_message();
        served->cleanup_storage();
    }
}

std::string &TNAgent_Mkview::get_response(std::string &out)
{
    return build_response(out, "MkView", false, status_);
}
