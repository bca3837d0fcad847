// VOB information command.
#include "odfs/remote_client/get_vobinfo.h"

#include "odfs/remote_client/rclient_msgs.h"
#include "odfs/remote_client/rclient_parse_exception.h"
#include "odfs/tarn_agent/TraceScope.h"

// Looks up a VOB by its tag and keeps its storage path, two flags and the family and replica oids.
// marshal_request sends the tag, and unmarshal_response passes the "VobInfo" part to
// parse_vob_info, which reads the values from that part's headers. A reply lacking a usable oid or
// a storage path is rejected as malformed.
Get_VOBInfo::Get_VOBInfo(const std::string &tag)
    : RClient_Abstract_Cmd("Tarn_QVel::getvobinfo_rpc", true), m_tag(tag),
      m_family_oid(TBS_OID_NULL), m_replica_oid(TBS_OID_NULL)
{
}

int Get_VOBInfo::marshal_request(RClient_Request_Args *)
{
    marshal_arg("VobTag", m_tag);
    return 0;
}

int Get_VOBInfo::parse_vob_info()
{
    TraceScope ts("RCLIENT", "Get_VOBInfo", "parse_vob_info");
    // The data travel in the part's headers.
    m_storage = reader().get_header_value("VobStorage");
    // Exactly "1" means true; any other text, such as "true", counts as false.
    m_public = reader().get_header_value("IsPublic") == "1";
    m_project = reader().get_header_value("IsProject") == "1";
    std::string family = reader().get_header_value("VobFamilyUuid");
    std::string replica = reader().get_header_value("VobReplicaUuid");
    std::string message;
    // An unparsable family oid is refused like the replica's: it would
    // otherwise reach the mount table as garbage.
    if (family.empty())
        message = rclient_format_message(RCLIENT_MSG_NO_FAMILY, m_tag.c_str());
    else if (tbs_str_to_oid(family.c_str(), &m_family_oid) != 0)
        message = rclient_format_message(RCLIENT_MSG_BAD_VOB_OID, family.c_str());
    else if (replica.empty())
        message = rclient_format_message(RCLIENT_MSG_NO_REPLICA, m_tag.c_str());
    else if (tbs_str_to_oid(replica.c_str(), &m_replica_oid) != 0)
        message = rclient_format_message(RCLIENT_MSG_BAD_VOB_OID, replica.c_str());
    else if (m_storage.empty())
        message = rclient_format_message(RCLIENT_MSG_NO_STORAGE, m_tag.c_str());
    if (!message.empty()) {
        // Both oids are reset together, so a valid family oid is not left beside a replica that
        // failed to parse.
        m_family_oid = TBS_OID_NULL;
        m_replica_oid = TBS_OID_NULL;
        ts.trace(2, "%s", message.c_str());
        // The message must be stored before the throw, which skips the rest of this method.
        status().set_message(message);
        throw RClient_Malformed_Response_Exception();
    }
    return 0;
}

int Get_VOBInfo::unmarshal_response()
{
    // Parts with other ids are accepted and ignored.
    return read_parts([this](const std::string &id) { return id == "VobInfo" ? parse_vob_info() : 0; });
}
