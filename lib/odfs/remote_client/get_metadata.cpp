// Metadata command.
#include "odfs/remote_client/get_metadata.h"

#include "odfs/remote_client/rclient_codes.h"

// Requests the metadata of one object, named either by its oids or by a path within a view;
// reading the reply is left to the base class.
static const char rpc_name[] = "Tarn_QVel::getmetadata_rpc";

Get_Metadata::Get_Metadata(const tbs_uuid_t &view_uuid, const tbs_uuid_t &vob_uuid,
                           const tbs_oid_t &version_oid, const tbs_oid_t &element_oid)
    : Metadata_Reply_Base(rpc_name, view_uuid, vob_uuid, version_oid, element_oid, "")
{
}

Get_Metadata::Get_Metadata(const tbs_uuid_t &view_uuid, const std::string &path_name)
    : Metadata_Reply_Base(rpc_name, view_uuid, TBS_UUID_NULL, TBS_OID_NULL, TBS_OID_NULL, path_name)
{
}

int Get_Metadata::marshal_request(RClient_Request_Args *)
{
    // Unlike the directory listing, this request cannot go out without a view.
    if (refuse_null_view())
        return RCLIENT_NO_VIEW_UUID;
    marshal_arg("ViewUuid", m_view_uuid);
    marshal_object_args();
    if (!m_path_name.empty())
        marshal_arg("PathName", m_path_name);
    return 0;
}
