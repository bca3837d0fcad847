// Stores a new config spec (the view's rules) on the server; the reply names
// the VOBs the load rules need and the view's generation numbers.
#ifndef ODFS_REMOTE_CLIENT_SET_CONFIGSPEC_H
#define ODFS_REMOTE_CLIENT_SET_CONFIGSPEC_H

#include <cstdint>
#include <string>
#include <vector>

#include "odfs/remote_client/rclient_abstract_cmd.h"

class Set_ConfigSpec : public RClient_Abstract_Cmd {
public:
    Set_ConfigSpec(const tbs_uuid_t &view_uuid, const std::vector<std::string> &elem_rules,
                   const std::vector<std::string> &load_rules, bool force_update);

    int marshal_request(RClient_Request_Args *args) override;
    int unmarshal_response() override;

    std::vector<std::string> get_load_rule_vob_tags() const { return m_load_rule_vob_tags; }
    // Meaningful only when the view info arrived.
    uint32_t get_current_operation_gn() const { return m_current_operation_gn; }
    uint32_t get_view_gn() const { return m_view_gn; }
    bool view_info_received() const { return m_view_info_received; }

private:
    int handle_part(const std::string &id);

    tbs_uuid_t m_view_uuid;
    std::vector<std::string> m_elem_rules;
    std::vector<std::string> m_load_rules;
    std::vector<std::string> m_load_rule_vob_tags;
    bool m_force_update;
    uint32_t m_current_operation_gn = 0;
    uint32_t m_view_gn = 0;
    bool m_view_info_received = false;
};

#endif
