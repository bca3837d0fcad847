// Driver commands the agent sends on the lyra control device for its one
// view: register and unregister it, mount and unmount a VOB in it,
// invalidate the driver's caches, and ask an object's attributes by path.
// Each command is the 44-byte block of the lyra library with a
// command-specific record; the records are the driver's wire formats.
#ifndef ODFS_TARN_AGENT_TNAGENT_LYRA_IOCTL_H
#define ODFS_TARN_AGENT_TNAGENT_LYRA_IOCTL_H

#include <cstdint>
#include <string>

#include "lyra/lyra_ioctl.h"
#include "tbs/tbs_uuid.h"

class TNAgent_View;

// Sizes of the command records.
const uint32_t tna_mkviewtag_size = 108;
const uint32_t tna_rmviewtag_size = 12;
const uint32_t tna_mount_size = 248;
const uint32_t tna_unmount_size = 28;
const uint32_t tna_ioinval_size = 52;
const uint32_t tna_xstat_size = 88;
const uint32_t tna_xstat_attr_size = 208;

// Invalidation kinds of the IOINVAL record.
enum { TNA_INVAL_NAME = 1, TNA_INVAL_OBJ = 2, TNA_INVAL_VIEW = 3 };

class TNAgent_LYRA_Ioctl {
public:
    explicit TNAgent_LYRA_Ioctl(const TNAgent_View *view);
    virtual ~TNAgent_LYRA_Ioctl();

    // Sends the block (and the regions after it) in place; the exchange
    // status (1003 when the device does not open, a mapped system error),
    // else the driver's status from the block. Interrupted exchanges are
    // sent again.
    int lyra_ioctl(lyra_xbuf_t *block);

    int register_view();
    int unregister_view();
    // 0, 20046 (already mounted), 20002 (1002, 1052) or 20001.
    int mount_vob(const std::string &vob_tag, const std::string &vob_storage,
                  const tbs_oid_t &replica_oid, const tbs_oid_t &family_oid);
    // As mount_vob, but 20047 for a VOB not mounted; *raw gets the driver's
    // own status (1088 tells a busy VOB).
    int umount_vob(const std::string &vob_tag, const tbs_oid_t &replica_oid, int *raw);
    int invalidate_view();
    int invalidate_obj(const tbs_uuid_t &vob_uuid, const tbs_oid_t &oid, int obj_type);
    int invalidate_name(const tbs_uuid_t &vob_uuid, const tbs_oid_t &dir_oid, const std::string &name);
    // XSTAT; the outputs the caller gives (null: not wanted) are filled only
    // when the exchange and the driver both succeed. attrs holds 208 bytes,
    // id1, id2 and uuid 16 each.
    int get_obj_metadata(const std::string &pathname, unsigned char *attrs, unsigned char *id1,
                         unsigned char *id2, uint32_t *value, unsigned char *uuid);

    // Traces a MKVIEWTAG record held in an exchange buffer at rec.
    void print_mkview(const lyra_xbuf_t *xb, uint32_t rec) const;

    // The invalidation kind of an object type number.
    static uint32_t obj_kind(int obj_type);
    // The argument word of MKVIEWTAG, IOINVAL and XSTAT.
    static uint32_t case_arg();

private:
    const TNAgent_View *view_;
};

#endif
