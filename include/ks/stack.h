/* Last-in-first-out stacks of pointers, allocated from a storage area
 * (STG_AREA_HEAP: the heap, and then stack_destroy frees the stack's
 * blocks). The stack grows in segments that double in size; an emptied
 * segment is kept for the next push, so that alternating pushes and pops at
 * a segment's edge allocate nothing. A stack of an area lives until the
 * area is deleted; stack_destroy gives its blocks back only on the heap. */
#ifndef KS_STACK_H
#define KS_STACK_H

#include <stddef.h>

#include "korvid_export.h"
#include "ks/stg.h"

KORVID_EXTERN_C_BEGIN

typedef struct ks_stack ks_stack_t;

/* A stack whose first segment holds initial pointers (at least 1); null
   when the area cannot give the memory. */
KORVID_EXPORT ks_stack_t *stack_create(stg_area_t area, size_t initial);
/* 0, or 1 when no memory is left (the stack is unchanged). */
KORVID_EXPORT int stack_push(ks_stack_t *stack, void *item);
/* 0 with the top item in *item (removed), or 1 when the stack is empty. */
KORVID_EXPORT int stack_pop(ks_stack_t *stack, void **item);
/* Null allowed. */
KORVID_EXPORT void stack_destroy(ks_stack_t *stack);

KORVID_EXTERN_C_END

#endif
