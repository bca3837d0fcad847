// "MountVob": mounts a VOB into the served view, or unmounts it, through the
// driver, keeping the configuration's mounted-VOB table and its
// ".mounted_vobs" file in step so the view mounts it again when it next
// starts. do_mount is also what the configuration's remount calls
// (installed with TNAgent_Config::set_mount_hook).
#ifndef ODFS_TARN_AGENT_TNAGENT_MOUNTVOB_H
#define ODFS_TARN_AGENT_TNAGENT_MOUNTVOB_H

#include <string>

#include "odfs/tarn_agent/TNAgent_AbstractOp.h"
#include "odfs/tarn_agent/VOB_mount_info.h"

class TNAgent_Mountvob : public TNAgent_AbstractOp {
public:
    TNAgent_Mountvob(const std::string &request, QvXmlDoc *doc);
    // Without a request: mounts the tag when process_vob is called (what
    // setting a config spec does for each VOB it names).
    explicit TNAgent_Mountvob(const std::string &vob_tag);

    void parse_request();
    void process_request() override;
    std::string &get_response(std::string &out) override;

    // Compares the recorded state with the requested one and mounts or
    // unmounts; the result is left in the status (and returned).
    int process_vob();
    int mount_vob();
    int unmount_vob();

    // Mounts the VOB through the driver (already mounted counts as done)
    // and records it as mounted: 0, the driver's status, or 20037.
    static int do_mount(const VOB_mount_info &record);
    // Installs do_mount as the configuration's mount hook.
    static void install_mount_hook();

    const std::string &get_vob_tag() const { return vob_tag_; }
    bool get_mount_requested() const { return mount_requested_; }

private:
    std::string vob_tag_;
    bool mount_requested_ = false;
};

#endif
