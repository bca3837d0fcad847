// A VOB's identity and storage, by its tag.
#ifndef ODFS_REMOTE_CLIENT_GET_VOBINFO_H
#define ODFS_REMOTE_CLIENT_GET_VOBINFO_H

#include <string>

#include "odfs/remote_client/rclient_abstract_cmd.h"
#include "tbs/tbs_uuid.h"

// A command object built for one tag: the marshal and unmarshal overrides handle request and
// reply, and the getters expose the stored results afterwards.
class Get_VOBInfo : public RClient_Abstract_Cmd {
public:
    explicit Get_VOBInfo(const std::string &tag);

    int marshal_request(RClient_Request_Args *args) override;
    int unmarshal_response() override;

    // Returned by reference into this command, so copy it if it must outlive the object.
    const tbs_oid_t &get_family_oid() const { return m_family_oid; }
    const tbs_oid_t &get_replica_oid() const { return m_replica_oid; }
    const std::string &get_storage() const { return m_storage; }
    bool is_public() const { return m_public; }
    bool is_project() const { return m_project; }

private:
    int parse_vob_info();

    std::string m_tag;
    tbs_oid_t m_family_oid;
    tbs_oid_t m_replica_oid;
    std::string m_storage;
    // Starts false, so false alone does not prove a reply was read.
    bool m_public = false;
    bool m_project = false;
};

#endif
