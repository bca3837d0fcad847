// Every entry of a directory, streamed to a listener. An entry is delivered
// when the next entry or the status arrives; an entry without its own scope
// part carries the scope of the entry before it.
#ifndef ODFS_REMOTE_CLIENT_GET_DIRECTORY_CONTENTS_H
#define ODFS_REMOTE_CLIENT_GET_DIRECTORY_CONTENTS_H

#include "odfs/remote_client/get_directory_contents_listener.h"
#include "odfs/remote_client/metadata_reply_base.h"

class Get_Directory_Contents : public Metadata_Reply_Base {
public:
    // The listener is not owned and must outlive run().
    Get_Directory_Contents(const tbs_uuid_t &view_uuid, const tbs_uuid_t &vob_uuid,
                           const tbs_oid_t &dir_version_oid, const tbs_oid_t &dir_element_oid,
                           Get_Directory_Contents_Listener *listener);
    Get_Directory_Contents(const tbs_uuid_t &view_uuid, const std::string &path_name,
                           Get_Directory_Contents_Listener *listener);

    int marshal_request(RClient_Request_Args *args) override;
    int unmarshal_response() override;

private:
    int handle_part(const std::string &id);
    void deliver();
    // Tells the listener of an entry whose name cannot be taken.
    void refuse(const char *name, size_t len, const char *why);

    Get_Directory_Contents_Listener *m_listener;
    tarn_dirent_t m_entry;
};

#endif
