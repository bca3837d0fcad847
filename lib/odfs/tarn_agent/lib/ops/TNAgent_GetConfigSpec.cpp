#include "odfs/tarn_agent/TNAgent_GetConfigSpec.h"

#include <cstring>

#include "odfs/remote_client/get_configspec.h"
#include "odfs/tarn_agent/TNAgent_ConfigSpec.h"
#include "odfs/tarn_agent/TNAgent_Log.h"
#include "odfs/tarn_agent/TNAgent_Server.h"
#include "odfs/tarn_agent/TNAgent_SetConfigSpec.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TraceScope.h"
#include "odfs/xml/qv_xml_doc.h"

namespace {

const char kClass[] = "TNAgent_GetConfigSpec";
// Catalogue row: "Failed to retrieve load rules from cache.\n".
const int kRowLoadRules = 48;

} // namespace

TNAgent_GetConfigSpec::TNAgent_GetConfigSpec(const std::string &request, QvXmlDoc *doc)
    : TNAgent_AbstractOp(request, doc)
{
    supported_version_ = "1";
}

TNAgent_GetConfigSpec::TNAgent_GetConfigSpec(TNAgent_View *view) : TNAgent_AbstractOp()
{
    supported_version_ = "1";
    view_ = view;
}

void TNAgent_GetConfigSpec::parse_request()
{
    parse_validate_request(true);
}

void TNAgent_GetConfigSpec::process_request()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "process_request");
    parse_request();
    if (status_ != 0) {
        ts.trace(1, "parse_request error");
        return;
    }
    int status = get_view();
    if (status != 0) {
        ts.trace(1, "get_view error");
        status_ = status;
        return;
    }
    // The rules a refused SetConfigSpec left on the server are not the
    // view's: they are put back first, or the reply says why not.
    status = TNAgent_SetConfigSpec::complete_put_back(&status_message_);
    if (status != 0) {
        status_ = status;
        return;
    }
    TNAgent_ConfigSpec cache(view_);
    if (!TNAgent_Server::get_online()) {
        ts.trace(4, "Calling get_cached_elem_rules");
        // Each file on its own: an empty or missing zpm file must not hide
        // the element rules.
        int zpm = view_->is_zpm_view() ? cache.get_cached_zpm_elem_rules(zpm_elem_rules_) : 0;
        int elem = cache.get_cached_elem_rules(elem_rules_);
        if (zpm != 0 || elem != 0)
            ts.trace(2, "Need to ask the server");
        // A missing cache answers empty rules; an unreadable one is an error.
        status_ = (zpm == TNA_E_FAILED || elem == TNA_E_FAILED) ? TNA_E_FAILED : 0;
        if (status_ != 0)
            status_message_ += cache.get_error_message();
    } else {
        get_server_cspec(cache);
    }
    ts.trace(4, "Status from getting element rules %d", status_);
    if (status_ != 0)
        return;
    ts.trace(4, "Getting cached load rules");
    status = cache.get_cached_load_scopes(scopes_);
    if (status != 0) {
        append_message(kRowLoadRules);
        status_ = status;
    }
}

int TNAgent_GetConfigSpec::get_server_cspec(TNAgent_ConfigSpec &cache)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "get_server_cspec");
    int status = get_view();
    if (status != 0) {
        status_ = status;
        return status_;
    }
    Get_ConfigSpec cmd(view_->view_uuid());
    ts.trace(4, "Calling Get_ConfigSpec");
    cmd.run();
    int server_status = 0;
    status_ = cmd.check_rpc_status(TNAgent_Log::get_instance(view_->get_storage_location()), status_message_,
                                   server_status);
    ts.trace(4, "Returning from wan request %d", status_);
    if (status_ != 0)
        return status_;
    zpm_elem_rules_ = cmd.get_zpm_elem_rules();
    elem_rules_ = cmd.get_elem_rules();
    status_ = cache.save_elem_rules(elem_rules_);
    // A zpm file that failed to save would serve stale rules offline: both
    // failures are reported.
    if (status_ == 0)
        status_ = cache.save_zpm_elem_rules(zpm_elem_rules_);
    if (status_ != 0)
        status_message_ += cache.get_error_message();
    return status_;
}

std::string &TNAgent_GetConfigSpec::get_response(std::string &out)
{
    return common_response(out, [this](QvXmlDoc &doc) {
        std::string load_rules;
        for (const tarn_scope_t &scope : scopes_) {
            load_rules += "load ";
            load_rules.append(scope.name, strnlen(scope.name, sizeof scope.name));
            load_rules += "\n";
        }
        doc.add_text_element("element-rules", elem_rules_);
        doc.add_text_element("zpm-element-rules", zpm_elem_rules_);
        doc.add_text_element("load-rules", load_rules);
    });
}
