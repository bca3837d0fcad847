/* Memory layer of the ks library: heap wrappers that report exhaustion, and
 * storage areas (arenas of 8-byte-aligned pieces released together).
 *
 * Heap layout: when "ks/stg" is traced at level 1 or more the first time a
 * heap wrapper runs, every heap block of the process uses the checking layout
 * (size header, guard bytes, fill patterns); the choice is made once per
 * process so that a later change of tracing cannot mix layouts. */
#ifndef KS_STG_H
#define KS_STG_H

#include <stddef.h>
#include <stdint.h>

#include "korvid_export.h"

KORVID_EXTERN_C_BEGIN

typedef struct stg_area *stg_area_t;

#define STG_AREA_NULL ((stg_area_t)0)
/* Stands for the heap itself: allocating from it is a heap allocation. */
#define STG_AREA_HEAP ((stg_area_t)1)

/* Nominal chunk sizes are capped at this value. */
#define STG_CHUNK_CAP 102400

/* Heap. A failure prints "No more memory available." (kind 6), sets errno to
 * ENOMEM and returns null; a size whose rounding would overflow fails too. */
KORVID_EXPORT void *stg_malloc(size_t size);
KORVID_EXPORT void *stg_realloc(void *block, size_t size);
KORVID_EXPORT void stg_free(void *block);
KORVID_EXPORT char *stg_strdup(const char *text);

/* Areas */
KORVID_EXPORT stg_area_t stg_create_area(size_t first_size);
KORVID_EXPORT void stg_set_incr(stg_area_t area, size_t increment);
KORVID_EXPORT void stg_set_growth(stg_area_t area, double factor);
KORVID_EXPORT void stg_set_zero(stg_area_t area);
KORVID_EXPORT void *stg_alloc(stg_area_t area, size_t size);
KORVID_EXPORT char *stg_area_strdup(stg_area_t area, const char *text);
/* keep non-null: the oldest chunk is kept, emptied and refilled. */
KORVID_EXPORT void stg_free_area(stg_area_t area, const void *keep);
KORVID_EXPORT void stg_delete_area(stg_area_t *area);
KORVID_EXPORT void stg_dump_area(stg_area_t area);
KORVID_EXPORT void stg_dump(void);

/* Quiet forms for the thread layer: no trace lines, no reports; quiet areas
 * are private to their thread and not listed by stg_dump. */
KORVID_EXPORT stg_area_t stg_create_area_quiet(size_t first_size);
KORVID_EXPORT void *stg_alloc_quiet(stg_area_t area, size_t size);
KORVID_EXPORT void stg_free_area_quiet(stg_area_t area, const void *keep);
KORVID_EXPORT void stg_delete_area_quiet(stg_area_t *area);

/* 1 when the checking heap layout is in force for this process. */
KORVID_EXPORT int stg_checking_layout(void);

/* Big-endian 32-bit word from four bytes. */
KORVID_EXPORT uint32_t stg_get_be32(const unsigned char *bytes);
/* Walks a chain of nodes whose first word is the next node, from the node
 * *head names; returns the node whose next equals node, or null. */
KORVID_EXPORT void *stg_find_prev(void *head, void *node);

struct imsg_msg_table;
KORVID_EXPORT const struct imsg_msg_table *_stg_ks_msg_table_adr(void);

KORVID_EXTERN_C_END

#endif
