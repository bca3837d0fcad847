/* Shared memory areas: a file-backed map shared by the processes of the
 * machine (global area) or of one user (private area), divided into
 * sub-areas found again by a 16-byte identifier.
 *
 * The backing file lives under the host-data directory (registry HostData,
 * else ProductHome; without either the areas stay closed) as
 * "var/cache/QVshmemV3" (global) or "var/cache/QVshmemV3.<user SID>"
 * (private). One lock per area serialises processes and threads: a
 * recursive in-process mutex plus a process-owned record lock on the
 * backing file, which the kernel drops when its holder dies. An area whose
 * last update is not later than the machine's boot time is renewed (zeroed)
 * by the next read-write opener. Results are 1 (or a pointer) for success
 * and 0 (or null) for failure. */
#ifndef KS_SHMEM_H
#define KS_SHMEM_H

#include <stddef.h>
#include <stdint.h>

#include "korvid_export.h"
#include "tbs/tbs_uuid.h"

KORVID_EXTERN_C_BEGIN

#define SHMEM_HEADER_SIZE 616
#define SHMEM_MAX_SUBAREAS 24
#define SHMEM_DEFAULT_SIZE 3145728u
#define SHMEM_MAX_SIZE 1073741823u

typedef struct shmem_area shmem_area_t;
typedef struct shmem_subarea shmem_subarea_t;

/* Opens the global area (global non-zero, or KORVID_DEBUG_SHMEM_FILE set
 * and not empty: that file, read-only) or the user's private area, once per
 * process and kind; later calls return the recorded result. *area is set to
 * the descriptor even when it could not be opened, so that shmem_free_area
 * can reset it for another try. */
KORVID_EXPORT int shmem_create_area(int ignored, int global, shmem_area_t **area);
/* Finds or creates the sub-area of the identifier; size is rounded up to a
 * multiple of 8 and must equal the size of a found sub-area. A null area
 * means the private (or forced global) area. */
KORVID_EXPORT int shmem_create_subarea(shmem_area_t *area, uint32_t size, const tbs_uuid_t *id,
                                       shmem_subarea_t **handle);
KORVID_EXPORT void *shmem_get_subarea_addr(const shmem_subarea_t *handle);
KORVID_EXPORT uint32_t shmem_get_subarea_size(const shmem_subarea_t *handle);
/* The sub-area at *index (address and size) and advances *index; at the
 * end, or for a negative index, sets *index to -1 and returns 0. */
KORVID_EXPORT int shmem_walk_subarea_info(shmem_area_t *area, int *index, void **address,
                                          uint32_t *size);
KORVID_EXPORT void shmem_commit_subarea(shmem_subarea_t *handle);
KORVID_EXPORT void shmem_commit_area(shmem_area_t *area);
/* Waits at most 30 seconds; 1 when held. Recursive within a thread. */
KORVID_EXPORT int shmem_lock_area_mutex(shmem_area_t *area);
KORVID_EXPORT int shmem_lock_mutex(shmem_subarea_t *handle);
KORVID_EXPORT int shmem_unlock_area_mutex(shmem_area_t *area);
KORVID_EXPORT int shmem_unlock_mutex(shmem_subarea_t *handle);
KORVID_EXPORT int shmem_is_area_readonly(const shmem_area_t *area);
KORVID_EXPORT shmem_area_t *shmem_subarea_area(const shmem_subarea_t *handle);
KORVID_EXPORT void shmem_free_subarea(shmem_subarea_t *handle);
/* Unmaps and closes; the descriptor can be opened again. 1 when it was
 * open. */
KORVID_EXPORT int shmem_free_area(shmem_area_t *area);
/* Prints the area's header and sub-area directory to standard output. */
KORVID_EXPORT void shmem_display_area_stats(shmem_area_t *area);

/* The machine's boot time in seconds since 1970: the kernel's unless one
 * was set (a non-zero value; 0 returns to the kernel's). */
KORVID_EXPORT int64_t shmem_boot_time(void);
KORVID_EXPORT void shmem_set_boot_time(int64_t seconds);

KORVID_EXTERN_C_END

#endif
