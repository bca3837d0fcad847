// Pointer stacks in segments taken from a storage area.
#include "ks/stack.h"

#include <cstdint>

namespace {

struct segment {
    segment *below; // the segment filled before this one
    size_t cap;
    size_t used;
    void *items[1]; // cap items
};

void *mem(stg_area_t area, size_t n)
{
    return area == STG_AREA_HEAP ? stg_malloc(n) : stg_alloc(area, n);
}

segment *new_segment(stg_area_t area, size_t cap, segment *below)
{
    // Bound the capacity so that the size computation cannot wrap.
    if (cap == 0 || cap > (SIZE_MAX - sizeof(segment)) / sizeof(void *)) return nullptr;
    segment *s = static_cast<segment *>(mem(area, sizeof(segment) + (cap - 1) * sizeof(void *)));
    if (s == nullptr) return nullptr;
    s->below = below;
    s->cap = cap;
    s->used = 0;
    return s;
}

void release(stg_area_t area, segment *s)
{
    if (area == STG_AREA_HEAP) stg_free(s);
}

} // namespace

struct ks_stack {
    stg_area_t area;
    segment *top;   // never null
    segment *spare; // an emptied segment above top, kept for reuse
};

ks_stack_t *stack_create(stg_area_t area, size_t initial)
{
    if (area == STG_AREA_NULL) return nullptr;
    ks_stack_t *st = static_cast<ks_stack_t *>(mem(area, sizeof(ks_stack_t)));
    if (st == nullptr) return nullptr;
    st->area = area;
    st->spare = nullptr;
    st->top = new_segment(area, initial == 0 ? 1 : initial, nullptr);
    if (st->top == nullptr) {
        if (area == STG_AREA_HEAP) stg_free(st);
        return nullptr;
    }
    return st;
}

int stack_push(ks_stack_t *st, void *item)
{
    segment *s = st->top;
    if (s->used == s->cap) {
        if (st->spare != nullptr) {
            s = st->spare;
            st->spare = nullptr;
        } else {
            size_t cap = s->cap <= SIZE_MAX / 2 ? s->cap * 2 : s->cap;
            s = new_segment(st->area, cap, st->top);
            if (s == nullptr) return 1;
        }
        st->top = s;
    }
    s->items[s->used++] = item;
    return 0;
}

int stack_pop(ks_stack_t *st, void **item)
{
    segment *s = st->top;
    if (s->used == 0 && s->below != nullptr) {
        // Keep one emptied segment; a second one is given back.
        if (st->spare != nullptr) release(st->area, st->spare);
        st->spare = s;
        st->top = s = s->below;
    }
    if (s->used == 0) return 1;
    *item = s->items[--s->used];
    return 0;
}

void stack_destroy(ks_stack_t *st)
{
    if (st == nullptr || st->area != STG_AREA_HEAP) return;
    release(st->area, st->spare);
    for (segment *s = st->top; s != nullptr;) {
        segment *below = s->below;
        release(st->area, s);
        s = below;
    }
    stg_free(st);
}
