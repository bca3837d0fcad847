// Mounting VOBs into the served view through the driver, keeping the
// configuration's mounted-VOB table and file in step. do_mount is what the
// configuration's remount calls (installed with TNAgent_Config::
// set_mount_hook).
#ifndef ODFS_TARN_AGENT_TNAGENT_MOUNTVOB_H
#define ODFS_TARN_AGENT_TNAGENT_MOUNTVOB_H

#include "odfs/tarn_agent/TNAgent_AbstractOp.h"
#include "odfs/tarn_agent/VOB_mount_info.h"

class TNAgent_Mountvob : public TNAgent_AbstractOp {
public:
    // Mounts the VOB through the driver (already mounted counts as done)
    // and records it as mounted: 0, the driver's status, or 20037.
    static int do_mount(const VOB_mount_info &record);
    // Installs do_mount as the configuration's mount hook.
    static void install_mount_hook();
};

#endif
