// One object's attributes and load scope, by VOB and oids or by path name.
#ifndef ODFS_REMOTE_CLIENT_GET_METADATA_H
#define ODFS_REMOTE_CLIENT_GET_METADATA_H

#include "odfs/remote_client/metadata_reply_base.h"

class Get_Metadata : public Metadata_Reply_Base {
public:
    Get_Metadata(const tbs_uuid_t &view_uuid, const tbs_uuid_t &vob_uuid, const tbs_oid_t &version_oid,
                 const tbs_oid_t &element_oid);
    Get_Metadata(const tbs_uuid_t &view_uuid, const std::string &path_name);

    int marshal_request(RClient_Request_Args *args) override;
};

#endif
