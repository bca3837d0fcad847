// A VOB the view has mounted: its tag, family and replica oids, the mounted
// flag, the public and project-VOB flags and its storage path. Copies are
// deep; the default record has empty texts, null oids and flags 0.
#ifndef ODFS_TARN_AGENT_VOB_MOUNT_INFO_H
#define ODFS_TARN_AGENT_VOB_MOUNT_INFO_H

#include <string>

#include "tbs/tbs_uuid.h"

class VOB_mount_info {
public:
    VOB_mount_info() : family(TBS_OID_NULL), replica(TBS_OID_NULL) {}
    VOB_mount_info(const std::string &vob_tag, const tbs_oid_t &family_oid,
                   const tbs_oid_t &replica_oid, int is_mounted, int public_flag,
                   int project_flag, const std::string &storage_path)
        : tag(vob_tag), family(family_oid), replica(replica_oid), mounted(is_mounted),
          is_public(public_flag), is_project_vob(project_flag), storage(storage_path)
    {
    }
    virtual ~VOB_mount_info() = default;
    VOB_mount_info(const VOB_mount_info &) = default;
    VOB_mount_info &operator=(const VOB_mount_info &) = default;

    std::string get_vob_tag() const { return tag; }
    std::string get_storage() const { return storage; }
    // The replica oid as the uuid the driver and the mount table key use.
    tbs_uuid_t get_replica_uuid() const
    {
        tbs_uuid_t u;
        tbs_oid_to_uuid(&replica, &u);
        return u;
    }

    std::string tag;
    tbs_oid_t family;
    tbs_oid_t replica;
    int mounted = 0;
    int is_public = 0;
    int is_project_vob = 0;
    std::string storage;
};

#endif
