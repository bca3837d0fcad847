// The ks library's instance of the per-thread block pattern.
#include "ks/ks_tls.h"

#include <stdlib.h>

#include "ks/stg.h"

namespace {

// Fits any group whose heap array has KS_TLS_HEAP_SLOTS entries; the loop also stops there, so too
// large a count does not run past the end. Clearing each slot keeps a second cleanup from freeing
// a block twice.
template <typename Group>
void release_heap(Group &g, int first, int count)
{
    for (int i = first; i < first + count && i < KS_TLS_HEAP_SLOTS; i++) {
        stg_free(g.heap[i]);
        g.heap[i] = nullptr;
    }
}

void release_dates(struct ks_tls *b) { release_heap(b->date, 0, KS_TLS_HEAP_SLOTS); }

void release_catalog_text(struct ks_tls *b)
{
    // The two imsg texts are released with free, not with stg_free like the slot groups, so they
    // must be allocated on the C heap.
    free(b->imsg.catalog_text);
    b->imsg.catalog_text = nullptr;
}

void release_app_name(struct ks_tls *b)
{
    free(b->imsg.app_name);
    b->imsg.app_name = nullptr;
}

void release_file_copy(struct ks_tls *b) { release_heap(b->fileutl, 0, KS_TLS_HEAP_SLOTS); }

void release_sysutl(struct ks_tls *b) { release_heap(b->sysutl, 0, KS_TLS_HEAP_SLOTS); }

// Heap texts of the other groups.
void release_others(struct ks_tls *b)
{
    release_heap(b->strutl, 0, KS_TLS_HEAP_SLOTS);
    release_heap(b->fmt, 0, KS_TLS_HEAP_SLOTS);
    release_heap(b->encoding, 0, KS_TLS_HEAP_SLOTS);
    release_heap(b->clp, 0, KS_TLS_HEAP_SLOTS);
    release_heap(b->credutl, 0, KS_TLS_HEAP_SLOTS);
    release_heap(b->pname, 0, KS_TLS_HEAP_SLOTS);
    release_heap(b->rpc, 0, KS_TLS_HEAP_SLOTS);
    release_heap(b->misc, 0, KS_TLS_HEAP_SLOTS);
}

// New cleanup functions go before the closing nullptr.
void (*const ks_tls_cleanups[])(struct ks_tls *) = {
    release_dates, release_catalog_text, release_app_name, release_file_copy, release_sysutl,
    release_others, nullptr};

} // namespace

TLS_IMPL_DEFINE(ks, struct ks_tls, ks_tls_cleanups)
