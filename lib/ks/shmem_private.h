// Texts and names of the shared memory areas (shmem_msgs.cpp).
#ifndef KS_SHMEM_PRIVATE_H
#define KS_SHMEM_PRIVATE_H

#include <cinttypes>
#include <cstdint>

#include "ks/shmem.h"

// Whether a sub-area handle belongs to its area's current opening (an area
// freed and opened again makes older handles stale).
bool shmem_subarea_current(const shmem_subarea_t *handle);

// Little-endian words of the shared layouts.
namespace shmem_le {

inline uint32_t load32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void store32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

} // namespace shmem_le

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
