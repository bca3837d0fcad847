// A name in a directory: the named object's attributes and load scope.
#ifndef ODFS_REMOTE_CLIENT_LOOKUP_H
#define ODFS_REMOTE_CLIENT_LOOKUP_H

#include "odfs/remote_client/metadata_reply_base.h"

class Lookup : public Metadata_Reply_Base {
public:
    Lookup(const tbs_uuid_t &view_uuid, const tbs_uuid_t &vob_uuid, const tbs_oid_t &dir_version_oid,
           const tbs_oid_t &dir_element_oid, const std::string &leaf_name);

    int marshal_request(RClient_Request_Args *args) override;

private:
    std::string m_leaf_name;
};

#endif
