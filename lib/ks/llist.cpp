// Intrusive circular doubly linked lists.
#include "ks/llist.h"

#include "ks/pfm.h"

namespace {

// A zeroed head turns into an empty ring on first use, so heads need no separate initialisation.
void make_circular(llist_d_t *head)
{
    if (!head->next || !head->prev)
        head->next = head->prev = head;
}

void link_before(llist_d_t *elem, llist_d_t *before)
{
    elem->next = before;
    elem->prev = before->prev;
    before->prev->next = elem;
    before->prev = elem;
}

} // namespace

extern "C" {

void llist_d_insert(llist_d_t *head, void *data, llist_d_t *elem, llist_d_order_fn order)
{
    make_circular(head);
    elem->data = data;
    // A null order appends: the slot before the head is the tail.
    if (!order) {
        link_before(elem, head); // tail
        return;
    }
    // LLIST_D_FRONT is a marker compared by value, so it is tested before the loop calls order.
    if (order == LLIST_D_FRONT) {
        link_before(elem, head->next);
        return;
    }
    llist_d_t *e = head->next;
    // Stops at the first element that is not smaller: 5 put into 3, 5, 9 lands before the old 5.
    while (e != head && order(data, e->data) > 0)
        e = e->next;
    link_before(elem, e);
}

void llist_d_insert_before(llist_d_t *head, void *data, llist_d_t *elem, llist_d_t *before)
{
    make_circular(head);
    elem->data = data;
    link_before(elem, before);
}

void *llist_d_remove(llist_d_t *elem)
{
    if (!(elem->next != nullptr && elem->prev != nullptr))
        pfm_assert_fail("elem->next != NULL && elem->prev != NULL", "lib/ks/llist", __LINE__);
    elem->prev->next = elem->next;
    elem->next->prev = elem->prev;
    void *data = elem->data;
    // Null links mark the element as unlinked, so removing it twice trips the assertion above.
    elem->next = elem->prev = nullptr;
    elem->data = nullptr;
    return data;
}

// Unlinks without freeing; the head stays a usable empty ring.
void llist_d_remove_list(llist_d_t *head)
{
    if (!head->next || !head->prev)
        return;
    while (head->next != head)
        llist_d_remove(head->next);
}

} // extern "C"
