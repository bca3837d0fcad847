// The view's config spec as the server keeps it: element
// rules, zpm element rules, load rules, and the load scopes the server has
// frozen for the view.
#ifndef ODFS_REMOTE_CLIENT_GET_CONFIGSPEC_H
#define ODFS_REMOTE_CLIENT_GET_CONFIGSPEC_H

#include <string>
#include <vector>

#include "odfs/remote_client/rclient_abstract_cmd.h"
#include "odfs/xdr/tarn_xdr.h"

class Get_ConfigSpec : public RClient_Abstract_Cmd {
public:
    Get_ConfigSpec(const tbs_uuid_t &view_uuid, bool freeze_load_scopes = false);

    int marshal_request(RClient_Request_Args *args) override;
    int unmarshal_response() override;

    std::string get_elem_rules() const { return m_elem_rules; }
    std::string get_zpm_elem_rules() const { return m_zpm_elem_rules; }
    std::string get_load_rules() const { return m_load_rules; }
    std::vector<tarn_scope_t> get_frozen_scopes() const { return m_frozen_scopes; }

private:
    int read_rules(std::string &rules, const char *what);
    int read_frozen_scope();

    tbs_uuid_t m_view_uuid;
    std::string m_elem_rules;
    std::string m_zpm_elem_rules;
    std::string m_load_rules;
    bool m_freeze_load_scopes;
    std::vector<tarn_scope_t> m_frozen_scopes;
};

#endif
