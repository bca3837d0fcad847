// Config-spec fetch command.
#include "odfs/remote_client/get_configspec.h"

#include <cstring>

#include "ks/stg.h"
#include "odfs/remote_client/rclient_codes.h"
#include "odfs/tarn_agent/TraceScope.h"

// Asks the server for a view's config spec and collects the reply in three rule texts and a list
// of frozen load scopes. marshal_request refuses a null view and empties the results, then
// unmarshal_response hands each part to a reader chosen by its content id. Rule parts are joined
// in reverse order of arrival, whereas scopes keep the order in which they came.
static const char subsys[] = "RCLIENT";
static const char class_name[] = "Get_ConfigSpec";

Get_ConfigSpec::Get_ConfigSpec(const tbs_uuid_t &view_uuid, bool freeze_load_scopes)
    : RClient_Abstract_Cmd("Tarn_QVel::getconfigspec_rpc", true), m_view_uuid(view_uuid),
      m_freeze_load_scopes(freeze_load_scopes)
{
}

int Get_ConfigSpec::marshal_request(RClient_Request_Args *)
{
    // Refused before any argument is marshalled. The code is set in the status as well as
    // returned, so both tell the same story.
    if (tbs_uuid_eq(&m_view_uuid, &TBS_UUID_NULL)) {
        status().set_code(RCLIENT_NO_VIEW_UUID);
        return RCLIENT_NO_VIEW_UUID;
    }
    // Each send starts a new reply.
    m_elem_rules.clear();
    m_zpm_elem_rules.clear();
    m_load_rules.clear();
    m_frozen_scopes.clear();
    marshal_arg("ViewUuid", m_view_uuid);
    marshal_arg("FreezeLoadScopes", m_freeze_load_scopes);
    return 0;
}

// Shared by the three rule texts; what serves only the trace. If parts "A" and then "B" arrive for
// one text, the result is "BA".
int Get_ConfigSpec::read_rules(std::string &rules, const char *what)
{
    TraceScope ts(subsys, class_name, "read_rules");
    long length = 0;
    char *data = nullptr;
    int rc = parse_content_with_len(length, data);
    if (rc != 0)
        return rc;
    ts.trace(5, "Got %s of len %ld", what, length);
    // A later part stands before the earlier ones.
    rules.insert(0, data ? data : "", static_cast<size_t>(length));
    stg_free(data);
    return 0;
}

int Get_ConfigSpec::read_frozen_scope()
{
    TraceScope ts(subsys, class_name, "read_frozen_scope");
    long length = 0;
    char *data = nullptr;
    int rc = parse_content_with_len(length, data);
    if (rc != 0)
        return rc;
    ts.trace(5, "Got freeze load scopes of len %ld", length);
    tarn_scope_t scope;
    // Fields that the decoder does not fill in are left as zero, not as stack contents.
    std::memset(&scope, 0, sizeof scope);
    rc = tarn_scope_decode(static_cast<u_int>(length), data, &scope);
    // Freed before rc is tested, so that the good and the failed decode both release the buffer.
    stg_free(data);
    // A scope that does not decode is reported, never kept half filled.
    if (rc != 0) {
        ts.trace(1, "Frozen scope does not decode: %d", rc);
        return rc;
    }
    m_frozen_scopes.push_back(scope);
    return 0;
}

int Get_ConfigSpec::unmarshal_response()
{
    TraceScope ts(subsys, class_name, "unmarshal_response");
    int rc = read_parts([this](const std::string &id) {
        if (id == "CspecElementRules")
            return read_rules(m_elem_rules, "elem rules");
        if (id == "CspecZpmElementRules")
            return read_rules(m_zpm_elem_rules, "ZPM elem rules");
        if (id == "CspecLoadRules")
            return read_rules(m_load_rules, "load rules");
        if (id == "CspecFrzLoadScopes")
            return read_frozen_scope();
        // Parts with other ids are passed over without error.
        return 0;
    });
    ts.trace(5, "Element rules = [%s]", m_elem_rules.c_str());
    ts.trace(5, "ZPM element rules = [%s]", m_zpm_elem_rules.c_str());
    return rc;
}
