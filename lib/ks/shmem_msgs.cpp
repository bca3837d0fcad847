// Texts and names of the shared memory areas.
#include "shmem_private.h"

namespace shmem_msgs {

const char kGlobalSection[] = "Global\\QVshmemV3_area";
const char kGlobalMutex[] = "Global\\QVshmemV3_mutex";
const char kPrivateSection[] = "QVshmemV3_area";
const char kPrivateMutex[] = "QVshmemV3_mutex";
const char kBackingFile[] = "var/cache/QVshmemV3";

const char kDebugFile[] = "Debug Shmem File: %s\n\n";
const char kIntegrity[] = "Internal error: Data integrity check failed on \"%s\".\n";
const char kLockTimeout[] = "Internal error: shmem_win32_lock_area_mutex(%s) timed out waiting for mutex.\n"
                            "Reboot if this problem persists.\n";
const char kSubareaFailed[] = "Failed to create shmem subarea for sub-area with id %s\n";

const char kStatsBanner[] = "--------------------- Shared Memory Area Statistics ---------------------------\n";
const char kStatsNames[] = "  Section: %s\n  Mutex: %s\n  File: %s\n";
const char kStatsHeader[] = "  Version: %-6d           Last Update: 0x%" PRIx64 " %s"
                            "  # of Sub-Areas: %3d/%-3d          Size: 0x%08X/0x%08X (Used/Total)\n\n";
const char kStatsColumns[] = "Sec.       UUID                                   Offset       Size\n";
// Takes fourteen arguments: the number, eleven for the UUID (one of 8 digits, two of 4, eight of
// 2), then offset and size.
const char kStatsLine[] = "%3d  %08X.%04X%04X.%02X%02X.%02X:%02X:%02X:%02X:%02X:%02X 0x%08X 0x%08X\n";
const char kStatsNotOpen[] = "Can not attach to the shared memory\n";
const char kStatsDamaged[] = "Data integrity check failed on the shared memory.\nPlease remove \"%s\" and reboot.\n";
const char kStatsNoLock[] = "Can not lock the shared memory.\n";

} // namespace shmem_msgs
