// "Load": only the request is checked; the answer is the parse's status.
#include "odfs/tarn_agent/TNAgent_Load.h"

#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TraceScope.h"
#include "odfs/xml/qv_xml_elem.h"

namespace {

const char kClass[] = "TNAgent_Load";
// Catalogue row: "Parse error in "%s".\n".
const int kRowParseError = 7;

} // namespace

TNAgent_Load::TNAgent_Load(const std::string &request, QvXmlDoc *doc) : TNAgent_AbstractOp(request, doc)
{
    supported_version_ = "1";
}

void TNAgent_Load::parse_request()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "parse_request");
    QvXmlElem *root = parse_validate_request(true);
    if (!root)
        return;
    parse_m_path(root, true);
    if (status_ != 0)
        return;
    QvXmlElem *flags = root->take_child("load-flags");
    if (!flags) {
        status_ = TNA_E_BAD_REQUEST;
        ts.trace(1, "No load flags");
        set_message(kRowParseError, request_text_.c_str());
        return;
    }
    // Unlike Update and Restore there is no default: the treatment must be
    // named.
    if (!parse_hijack_treatment(flags, false, &hijack_treatment_))
        return;
    preserve_ = flags->get_attribute("ptime") == "true" ? 1 : 0;
}

void TNAgent_Load::process_request()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "process_request");
    parse_request();
    if (status_ != 0)
        ts.trace(1, "parse_request error");
}

std::string &TNAgent_Load::get_response(std::string &out)
{
    return common_response(out);
}
