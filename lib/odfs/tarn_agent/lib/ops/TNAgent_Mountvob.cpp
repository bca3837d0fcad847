#include "odfs/tarn_agent/TNAgent_Mountvob.h"

#include "odfs/tarn_agent/TNAgent_Config.h"
#include "odfs/tarn_agent/TNAgent_LYRA_Ioctl.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_View_Handler.h"
#include "odfs/tarn_agent/TraceScope.h"

namespace {
const char *kClass = "TNAgent_Mountvob";
const int kMountTableFailed = 20037;
} // namespace

int TNAgent_Mountvob::do_mount(const VOB_mount_info &record)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "do_mount");
    if (!TNAgent_View_Handler::has_view()) {
        ts.trace(1, "No view to mount %s into", record.tag.c_str());
        return TNA_E_MISSING;
    }
    TNAgent_LYRA_Ioctl ioctl(TNAgent_View_Handler::get_view());
    int status = ioctl.mount_vob(record.tag, record.storage, record.replica, record.family);
    ts.trace(2, "Status from mount_vob = %d", status);
    if (status == TNA_E_ALREADY_MOUNTED) {
        ts.trace(2, "VOB already mounted,,setting status to OK");
        status = 0;
    }
    if (status != 0)
        return status;
    // Recorded as mounted whatever flag the caller's copy carried: the driver
    // now has it.
    VOB_mount_info mounted = record;
    mounted.mounted = 1;
    if (TNAgent_Config::getInstance()->set_mount_state(mounted) != 0)
        return kMountTableFailed;
    return 0;
}

void TNAgent_Mountvob::install_mount_hook()
{
    TNAgent_Config::getInstance()->set_mount_hook(&TNAgent_Mountvob::do_mount);
}
