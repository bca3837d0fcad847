// Config-spec store command.
#include "odfs/remote_client/set_configspec.h"

#include "odfs/remote_client/rclient_codes.h"
#include "odfs/remote_client/rclient_parse_exception.h"
#include "odfs/tarn_agent/TraceScope.h"

// Sends a view's element rules and load rules to the server and gathers what the reply says about
// them. marshal_request resets the reply fields and writes the arguments, then unmarshal_response
// passes the reply's parts to handle_part, which fills those fields. Reply data therefore belongs
// to the latest send only.
static const char subsys[] = "RCLIENT";
static const char class_name[] = "Set_ConfigSpec";

Set_ConfigSpec::Set_ConfigSpec(const tbs_uuid_t &view_uuid, const std::vector<std::string> &elem_rules,
                               const std::vector<std::string> &load_rules, bool force_update)
    : RClient_Abstract_Cmd("Tarn_QVel::setconfigspec_rpc", true), m_view_uuid(view_uuid),
      m_elem_rules(elem_rules), m_load_rules(load_rules), m_force_update(force_update)
{
    TraceScope ts(subsys, class_name, "Set_ConfigSpec");
    ts.trace(4, "force update = %d", force_update ? 1 : 0);
}

int Set_ConfigSpec::marshal_request(RClient_Request_Args *)
{
    TraceScope ts(subsys, class_name, "marshal_request");
    // A null view uuid ends the request before any argument is written or any earlier reply is
    // cleared.
    if (tbs_uuid_eq(&m_view_uuid, &TBS_UUID_NULL)) {
        status().set_code(RCLIENT_NO_VIEW_UUID);
        return RCLIENT_NO_VIEW_UUID;
    }
    // Each send starts a new reply.
    m_load_rule_vob_tags.clear();
    // The generation numbers keep their old values here, so they count only while this flag is
    // true.
    m_view_info_received = false;
    ts.trace(4, "Calling Set_ConfigSpec with force= %d", m_force_update ? 1 : 0);
    for (size_t i = 0; i < m_elem_rules.size(); i++)
        ts.trace(4, "Elem rule[%zu] = %s", i, m_elem_rules[i].c_str());
    for (size_t i = 0; i < m_load_rules.size(); i++)
        ts.trace(4, "Load rule[%zu] = %s", i, m_load_rules[i].c_str());
    marshal_arg("ViewUuid", m_view_uuid);
    // The count goes ahead of its rules: two rules give NumElemRules 2, then two ElemRule
    // arguments in vector order.
    marshal_arg("NumElemRules", static_cast<unsigned long>(m_elem_rules.size()));
    for (const std::string &rule : m_elem_rules)
        marshal_arg("ElemRule", rule);
    marshal_arg("NumLoadRules", static_cast<unsigned long>(m_load_rules.size()));
    for (const std::string &rule : m_load_rules)
        marshal_arg("LoadRule", rule);
    marshal_arg("ForceUpdate", m_force_update);
    return 0;
}

// A part with any other id is skipped and still returns 0.
int Set_ConfigSpec::handle_part(const std::string &id)
{
    TraceScope ts(subsys, class_name, "handle_part");
    ts.trace(5, "Size of string buffer = %zu", reply_size());
    ts.trace(5, "Got content id = %s", id.c_str());
    if (id == "LoadRuleVobTag") {
        m_load_rule_vob_tags.push_back(reader().get_header_value("VobTag"));
    } else if (id == "ViewInfo") {
        unsigned long op_gn = unmarshal_item("CurrentOperationGN");
        unsigned long view_gn = unmarshal_item("ViewGN");
        // A generation number is 32 bits; a larger one is not a generation number.
        if (op_gn > UINT32_MAX || view_gn > UINT32_MAX)
            throw RClient_Malformed_Response_Exception();
        // Both numbers are stored only after both passed the range check, so a malformed part
        // leaves neither changed and the flag unset by it.
        m_current_operation_gn = static_cast<uint32_t>(op_gn);
        m_view_gn = static_cast<uint32_t>(view_gn);
        m_view_info_received = true;
    }
    return 0;
}

int Set_ConfigSpec::unmarshal_response()
{
    return read_parts([this](const std::string &id) { return handle_part(id); });
}
