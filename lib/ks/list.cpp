// Singly linked lists of data pointers with attribute bytes.
#include "ks/list.h"

#include <cstring>

#include "ks/imsg.h"
#include "ks/pfm.h"

namespace {

// True when elements and list header came from stg_malloc one block at a time. Only then do
// list_destroy and list_remove free anything; for any other area they leave the memory alone.
bool in_heap(const list_t *list)
{
    return list->area == STG_AREA_HEAP;
}

// Callers use the result unchecked, because a failed allocation prints its message and goes to
// pfm_panic here.
void *list_mem(stg_area_t area, size_t n)
{
    void *p = area == STG_AREA_HEAP ? stg_malloc(n) : stg_alloc(area, n);
    if (!p) {
        imsg_print_shared(6, "ks/list", _list_ks_msg_table_adr(), 2);
        pfm_panic("lib/ks/list", __LINE__);
    }
    return p;
}

list_elem_t *new_elem(list_t *list, void *data)
{
    // Element and attribute bytes share one block, so one stg_free releases both, and attrs_of
    // finds the bytes right behind the struct.
    list_elem_t *e = (list_elem_t *)list_mem(list->area, sizeof(list_elem_t) + list->attr_bytes);
    memset(e, 0, sizeof(list_elem_t) + list->attr_bytes);
    e->data = data;
    return e;
}

unsigned char *attrs_of(list_elem_t *e)
{
    return reinterpret_cast<unsigned char *>(e + 1);
}

} // namespace

extern "C" {

list_t *list_create(stg_area_t area, size_t attr_bytes)
{
    list_t *l = (list_t *)list_mem(area, sizeof(list_t));
    l->first = l->last = nullptr;
    l->area = area;
    l->attr_bytes = attr_bytes;
    return l;
}

void list_destroy(list_t *list)
{
    if (!list || !in_heap(list))
        return;
    for (list_elem_t *e = list->first; e;) {
        // The link is read before the element holding it is freed. The data pointers stay the
        // caller's.
        list_elem_t *n = e->next;
        stg_free(e);
        e = n;
    }
    stg_free(list);
}

int list_is_empty(const list_t *list)
{
    return !list || !list->first;
}

int list_length(const list_t *list)
{
    int n = 0;
    if (list)
        for (const list_elem_t *e = list->first; e; e = e->next)
            n++;
    return n;
}

list_elem_t *list_append(list_t *list, void *data)
{
    list_elem_t *e = new_elem(list, data);
    // Allocation comes first, so only the relinking runs between pfm_inhibit and pfm_enable.
    pfm_inhibit();
    if (list->last)
        list->last->next = e;
    else
        list->first = e;
    list->last = e;
    pfm_enable();
    return e;
}

list_elem_t *list_insert(list_t *list, list_elem_t *after, void *data)
{
    list_elem_t *e = new_elem(list, data);
    pfm_inhibit();
    // A null position means the front.
    if (!after) {
        e->next = list->first;
        list->first = e;
    } else {
        e->next = after->next;
        after->next = e;
    }
    // Nothing follows the new element when the list was empty or it went in after the last one;
    // list_append relies on this pointer.
    if (!e->next)
        list->last = e;
    pfm_enable();
    return e;
}

void list_remove(list_t *list, list_elem_t *elem)
{
    // Links run forward only, so the walk has to find the predecessor. An element that is not in
    // the list changes nothing and is not freed.
    pfm_inhibit();
    list_elem_t *prev = nullptr;
    list_elem_t *e = list->first;
    while (e && e != elem) {
        prev = e;
        e = e->next;
    }
    if (e) {
        if (prev)
            prev->next = e->next;
        else
            list->first = e->next;
        if (list->last == e)
            list->last = prev;
    }
    pfm_enable();
    if (e && in_heap(list))
        stg_free(e);
}

void list_concat(list_t *dst, const list_t *src)
{
    if (!src)
        return;
    // Only the attribute bytes both lists have are copied: with 8 in dst and 4 in src, 4 are
    // copied and the rest stay zero from new_elem.
    size_t n = dst->attr_bytes < src->attr_bytes ? dst->attr_bytes : src->attr_bytes;
    // The walk ends at the source's present last element, so that a list
    // appended to itself is doubled rather than walked for ever.
    const list_elem_t *last = src->last;
    for (list_elem_t *s = src->first; s; s = s->next) {
        list_elem_t *e = list_append(dst, s->data);
        if (n)
            memcpy(attrs_of(e), attrs_of(s), n);
        if (s == last)
            break;
    }
}

// A null elem starts the walk at the front. Test the returned element for the end, since *data is
// also null for an element that holds null.
list_elem_t *list_next(const list_t *list, const list_elem_t *elem, void **data)
{
    list_elem_t *n = elem ? elem->next : (list ? list->first : nullptr);
    if (data)
        *data = n ? n->data : nullptr;
    return n;
}

void *list_final(const list_t *list, void **data)
{
    void *d = (list && list->last) ? list->last->data : nullptr;
    if (data)
        *data = d;
    return d;
}

void list_set_attrs(list_t *list, list_elem_t *elem, size_t length, const void *source)
{
    if (length > list->attr_bytes) {
        imsg_print_shared(6, "ks/list", _list_ks_msg_table_adr(), 1, (int)length,
                          (int)list->attr_bytes);
        pfm_panic("lib/ks/list", __LINE__);
    }
    // A source shorter than the list's attribute size leaves the remaining bytes as they were.
    memcpy(attrs_of(elem), source, length);
}

void *list_get_attrs(const list_t *list, list_elem_t *elem, size_t *size)
{
    if (size)
        *size = list->attr_bytes;
    return attrs_of(elem);
}

void list_set_data(list_elem_t *elem, void *data)
{
    elem->data = data;
}

void *list_get_data(const list_elem_t *elem)
{
    return elem->data;
}

} // extern "C"
