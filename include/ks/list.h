/* Singly linked lists of data pointers with a fixed number of attribute
 * bytes per element, allocated from a storage area (STG_AREA_HEAP: the
 * heap, and then the list frees its own elements). */
#ifndef KS_LIST_H
#define KS_LIST_H

#include <stddef.h>

#include "korvid_export.h"
#include "ks/stg.h"

KORVID_EXTERN_C_BEGIN

typedef struct list_elem {
    struct list_elem *next;
    void *data;
    /* attribute bytes follow */
} list_elem_t;

typedef struct list_header {
    list_elem_t *first;
    list_elem_t *last;
    stg_area_t area;
    size_t attr_bytes;
} list_t;

struct imsg_msg_table;
KORVID_EXPORT const struct imsg_msg_table *_list_ks_msg_table_adr(void);

KORVID_EXPORT list_t *list_create(stg_area_t area, size_t attr_bytes);
KORVID_EXPORT void list_destroy(list_t *list);
KORVID_EXPORT int list_is_empty(const list_t *list);
KORVID_EXPORT int list_length(const list_t *list);
KORVID_EXPORT list_elem_t *list_append(list_t *list, void *data);
KORVID_EXPORT list_elem_t *list_insert(list_t *list, list_elem_t *after, void *data);
KORVID_EXPORT void list_remove(list_t *list, list_elem_t *elem);
KORVID_EXPORT void list_concat(list_t *dst, const list_t *src);
KORVID_EXPORT list_elem_t *list_next(const list_t *list, const list_elem_t *elem, void **data);
KORVID_EXPORT void *list_final(const list_t *list, void **data);
KORVID_EXPORT void list_set_attrs(list_t *list, list_elem_t *elem, size_t length,
                                  const void *source);
KORVID_EXPORT void *list_get_attrs(const list_t *list, list_elem_t *elem, size_t *size);
KORVID_EXPORT void list_set_data(list_elem_t *elem, void *data);
KORVID_EXPORT void *list_get_data(const list_elem_t *elem);

KORVID_EXTERN_C_END

#endif
