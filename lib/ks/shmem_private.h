// Texts and names of the shared memory areas (shmem_msgs.cpp).
#ifndef KS_SHMEM_PRIVATE_H
#define KS_SHMEM_PRIVATE_H

#include <cinttypes>

namespace shmem_msgs {

extern const char kGlobalSection[];
extern const char kGlobalMutex[];
extern const char kPrivateSection[];
extern const char kPrivateMutex[];
extern const char kBackingFile[];

extern const char kDebugFile[];
extern const char kIntegrity[];
extern const char kLockTimeout[];
extern const char kSubareaFailed[];

extern const char kStatsBanner[];
extern const char kStatsNames[];
extern const char kStatsHeader[];
extern const char kStatsColumns[];
extern const char kStatsLine[];
extern const char kStatsNotOpen[];
extern const char kStatsDamaged[];
extern const char kStatsNoLock[];

} // namespace shmem_msgs

#endif
