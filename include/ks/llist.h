/* Intrusive circular doubly linked lists. An element is embedded in the
 * user's record; a list head is the first two words of an element (next =
 * first, prev = last). An all-zero head is an empty list. */
#ifndef KS_LLIST_H
#define KS_LLIST_H

#include "korvid_export.h"

KORVID_EXTERN_C_BEGIN

typedef struct llist_d {
    struct llist_d *next;
    struct llist_d *prev;
    void *data;
} llist_d_t;

/* Order routine: (new data, element data); the new element goes before the
 * first element for which it is not positive. LLIST_D_FRONT puts it first. */
typedef int (*llist_d_order_fn)(void *new_data, void *elem_data);
#define LLIST_D_FRONT ((llist_d_order_fn)1)

KORVID_EXPORT void llist_d_insert(llist_d_t *head, void *data, llist_d_t *elem,
                                  llist_d_order_fn order);
KORVID_EXPORT void llist_d_insert_before(llist_d_t *head, void *data, llist_d_t *elem,
                                         llist_d_t *before);
KORVID_EXPORT void *llist_d_remove(llist_d_t *elem);
KORVID_EXPORT void llist_d_remove_list(llist_d_t *head);

KORVID_EXTERN_C_END

#endif
