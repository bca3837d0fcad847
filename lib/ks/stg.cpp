// Memory layer: heap wrappers with an optional checking layout, and storage
// areas (arenas released as a whole).
#include "ks/stg.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "ks/imsg.h"
#include "ks/pfm.h"
#include "ks/qvthread.h"

namespace {

// ---- heap layout -------------------------------------------------------------------

constexpr unsigned char kGuard = 0xAA;
// New blocks in the checking layout start out filled with this byte, so a read before the first
// write meets 0xFF and not leftovers of an earlier block.
constexpr unsigned char kNewFill = 0xFF;
// The little-endian IEEE double of 3735928559, laid over released blocks.
constexpr unsigned char kReleasePattern[8] = {0x00, 0x00, 0xE0, 0xDD, 0xB7, 0xD5, 0xEB, 0x41};
// Room in front of the data in the checking layout: a 32-bit size followed by four zero bytes. It
// must stay a multiple of 8, because the data address is the malloc address plus this.
constexpr size_t kHeader = 8;

// -1 not chosen yet, 0 plain, 1 checking. Chosen once per process: blocks of
// both layouts must never be live together.
int heap_layout = -1;

// Settles the layout on the first call and repeats that answer afterwards. Threads may race here:
// the exchange succeeds only while heap_layout is still -1, so the first thread wins, and a loser
// drops its own choice and returns what the last load finds.
int layout()
{
    int l = __atomic_load_n(&heap_layout, __ATOMIC_ACQUIRE);
    if (l >= 0)
        return l;
    int want = IMSG_TRACING("ks/stg", 1) ? 1 : 0;
    int expected = -1;
    __atomic_compare_exchange_n(&heap_layout, &expected, want, false, __ATOMIC_ACQ_REL,
                                __ATOMIC_ACQUIRE);
    return __atomic_load_n(&heap_layout, __ATOMIC_ACQUIRE);
}

inline bool tracing(int level) { return IMSG_TRACING("ks/stg", level); }

// Checking size of a block of n bytes; 0 when it cannot be represented.
size_t checking_size(size_t n)
{
    // The header holds the size in 32 bits, so a larger block has no checking form. stg_malloc and
    // stg_realloc treat the 0 as a failed allocation.
    if (n > UINT32_MAX)
        return 0;
    // Rounds n up to a multiple of 8, then adds the header and at least 8 guard bytes. For n = 5
    // that gives 8 + 16 = 24: 8 of header, 5 of data and 11 of guard.
    return ((n + 7) & ~(size_t)7) + 2 * kHeader;
}

// Meaningful only in the checking layout; in the plain layout the data pointer is the malloc
// pointer itself.
inline unsigned char *base_of(void *data) { return (unsigned char *)data - kHeader; }

inline uint32_t stored_size(const unsigned char *base)
{
    uint32_t n;
    memcpy(&n, base, sizeof n);
    return n;
}

// Needs checking_size(n) bytes at base. The guard begins directly behind the last data byte,
// rounding bytes included, so an overrun by a single byte is noticed even when n is not a multiple
// of 8.
void lay_header_and_guard(unsigned char *base, size_t n)
{
    uint32_t n32 = (uint32_t)n;
    memcpy(base, &n32, sizeof n32);
    memset(base + 4, 0, 4);
    size_t total = checking_size(n);
    memset(base + kHeader + n, kGuard, total - kHeader - n);
}

// Reports the first overwritten guard byte, once; returns 0 when intact.
int check_guard(void *data)
{
    unsigned char *base = base_of(data);
    size_t n = stored_size(base);
    size_t total = checking_size(n);
    for (size_t i = kHeader + n; i < total; i++) {
        if (base[i] != kGuard) {
            imsg_print(6, _stg_ks_msg_table_adr(), 2, (unsigned long)(uintptr_t)data,
                       (unsigned long)(uintptr_t)(base + i));
            return 1;
        }
    }
    return 0;
}

// Quiet drops the message but not the error code. errno is set last so that printing cannot change
// it.
void report_exhaustion(bool quiet)
{
    if (!quiet)
        imsg_print(6, _stg_ks_msg_table_adr(), 1);
    errno = ENOMEM;
}

// ---- areas -----------------------------------------------------------------------

struct chunk {
    // Bytes handed out so far, counted from the start of data and a multiple of 8; the free part
    // is data[used] up to data[size].
    size_t used;
    chunk *next; // older
    size_t size;
    unsigned char *data;
    // The byte this chunk was filled with. It is kept per chunk because the area's zero setting
    // can change while older chunks still hold the other fill.
    unsigned char fill;
};

} // namespace

// An arena made of a list of chunks, newest first. The mutex guards the chunk list and the
// settings; the slot belongs to the registry and is covered by registry_mutex instead.
struct stg_area {
    chunk *newest;
    size_t first_size;
    size_t increment;
    size_t allocated;
    // Sum of the planned chunk sizes, before a chunk is enlarged for a big request, whereas
    // allocated sums the real sizes.
    size_t nominal_total;
    // Factor applied to the newest chunk's size to get the next one; 0 means no growth, and
    // increment is used.
    float growth;
    int slot;
    int zero;
    int fixed;
    qvthread_mutex_t mutex;
    int quiet;
};

namespace {

// Guards the three registry variables below. When an area mutex is needed as well, as in stg_dump,
// this one is taken first; the reverse order could deadlock.
qvthread_mutex_t registry_mutex = QVTHREAD_MUTEX_INITIALIZER;
stg_area **registry;
// Bit i % 8 of byte i / 8 tells whether registry[i] is in use.
unsigned char *registry_bits;
int registry_slots;

// Heap calls of an area: quiet areas use the C heap directly, without
// reports, so the thread layer never prints or traces through them.
void *area_heap_alloc(const stg_area *a, size_t n)
{
    if (a->quiet)
        return malloc(n ? n : 1);
    return stg_malloc(n);
}

void area_heap_free(const stg_area *a, void *p)
{
    if (a->quiet)
        free(p);
    else
        stg_free(p);
}

// Makes a chunk with room for r bytes and puts it at the head of the list. The caller holds the
// area mutex. On failure it returns null with the list and the totals unchanged.
chunk *make_chunk(stg_area *a, size_t r)
{
    size_t nchunks = 0;
    for (chunk *c = a->newest; c; c = c->next)
        nchunks++;
    size_t c;
    if (a->newest == nullptr)
        c = a->first_size;
    else if (!(a->growth > 0.0f) || (nchunks == 1 && a->fixed))
        c = a->increment;
    else {
        // Compared as a double before the conversion, since turning a double that is too large
        // into size_t is undefined. With growth 1.5 and a newest chunk of 4096 bytes the next plan
        // is 6144 bytes.
        double g = (double)a->growth * (double)a->newest->size;
        c = g > (double)STG_CHUNK_CAP ? STG_CHUNK_CAP + 1 : (size_t)g;
    }
    if (c > STG_CHUNK_CAP - 1)
        c = STG_CHUNK_CAP;
    size_t size = c;
    // r > 0.7 c, in integers; a huge r always qualifies.
    if (r > SIZE_MAX / 10 || r * 10 > c * 7) {
        if (r > SIZE_MAX - c - 7)
            return nullptr;
        // A request above 70 percent of the plan is added to it, so it does not eat up the whole
        // chunk. With c = 1024, r = 800 gives 1824 bytes, while r = 712 still fits a plain chunk
        // of 1024.
        size = c + r;
    }
    if (size > SIZE_MAX - 7)
        return nullptr;
    size = (size + 7) & ~(size_t)7;
    chunk *ch = (chunk *)area_heap_alloc(a, sizeof(chunk));
    if (ch == nullptr)
        return nullptr;
    ch->data = (unsigned char *)area_heap_alloc(a, size ? size : 8);
    if (ch->data == nullptr) {
        area_heap_free(a, ch);
        return nullptr;
    }
    bool first = a->newest == nullptr;
    a->allocated += size;
    if (!(first && a->fixed))
        a->nominal_total += c;
    ch->fill = a->zero ? 0 : 0xFF;
    memset(ch->data, ch->fill, size);
    ch->size = size;
    ch->used = 0;
    if (!a->quiet && tracing(4))
        imsg_print(8, _stg_ks_msg_table_adr(), 6, (unsigned long)(uintptr_t)a,
                   (unsigned long)(uintptr_t)ch, (unsigned)size);
    ch->next = a->newest;
    a->newest = ch;
    return ch;
}

// Hands out pieces rounded to 8 bytes: from the newest chunk, else from the oldest other chunk
// with room, else from a new one. Pieces are not freed singly but live until the area is cleared
// or deleted. A request of 13 bytes takes 16; a request of 0 takes nothing, so its pointer may
// equal that of the next piece.
void *area_alloc(stg_area *a, size_t n)
{
    if (a == STG_AREA_HEAP)
        return stg_malloc(n);
    if (a == nullptr)
        return nullptr;
    // Rounding adds 7, which would wrap a larger n round to a tiny request.
    if (n > SIZE_MAX - 7) {
        report_exhaustion(a->quiet);
        return nullptr;
    }
    size_t r = (n + 7) & ~(size_t)7;
    qvthread_mutex_lock(&a->mutex);
    chunk *use = nullptr;
    if (a->newest && a->newest->used + r <= a->newest->size) {
        use = a->newest;
    } else {
        for (chunk *c = a->newest ? a->newest->next : nullptr; c; c = c->next)
            if (c->used + r <= c->size)
                use = c; // the oldest with room wins
    }
    if (use == nullptr) {
        use = make_chunk(a, r);
        if (use == nullptr) {
            qvthread_mutex_unlock(&a->mutex);
            report_exhaustion(a->quiet);
            return nullptr;
        }
    }
    // One read of the verbosity word serves both checks below.
    int verbosity = a->quiet ? 0 : imsg_get_desired_verbosity();
    if (verbosity >= 1 && tracing(1)) {
        // The free part must still hold the fill byte; anything else means someone wrote past a
        // piece. Level 1 looks only at the bytes about to be handed out, level 2 at the whole rest
        // of the chunk. The first differing byte is reported and the allocation goes on.
        size_t end = tracing(2) ? use->size : use->used + r;
        for (size_t i = use->used; i < end; i++) {
            if (use->data[i] != use->fill) {
                imsg_print(6, _stg_ks_msg_table_adr(), 0, (unsigned long)(uintptr_t)a,
                           (unsigned long)(uintptr_t)(use->data + i));
                break;
            }
        }
    }
    void *piece = use->data + use->used;
    use->used += r;
    if (verbosity >= 5 && tracing(5))
        imsg_print(8, _stg_ks_msg_table_adr(), 5, (unsigned long)(uintptr_t)a,
                   (unsigned long)(uintptr_t)piece, (unsigned)r);
    qvthread_mutex_unlock(&a->mutex);
    return piece;
}

// Releases the chunks from newest to oldest; the caller holds the area mutex. With keep set, the
// oldest chunk survives, emptied and filled again under the present zero setting, and the totals
// are reset to describe it alone. An area without chunks just ends up with zero totals.
void free_chunks(stg_area *a, bool keep)
{
    chunk *c = a->newest;
    while (c) {
        // Read before the chunk is released, since next lives inside it.
        chunk *older = c->next;
        if (keep && older == nullptr) {
            c->used = 0;
            c->fill = a->zero ? 0 : 0xFF;
            memset(c->data, c->fill, c->size);
            a->newest = c;
            a->nominal_total = a->fixed ? 0 : a->first_size;
            a->allocated = c->size;
            return;
        }
        if (!a->quiet && tracing(4))
            imsg_print(8, _stg_ks_msg_table_adr(), 7, (unsigned long)(uintptr_t)a,
                       (unsigned long)(uintptr_t)c);
        area_heap_free(a, c->data);
        area_heap_free(a, c);
        c = older;
    }
    a->newest = nullptr;
    a->allocated = 0;
    a->nominal_total = 0;
}

// Builds an area without chunks; the first one comes with the first allocation. Ordinary areas are
// entered in the registry for stg_dump, while quiet ones return early with slot -1.
stg_area *create_area(size_t first_size, int quiet)
{
    stg_area *a = (stg_area *)(quiet ? calloc(1, sizeof(stg_area)) : stg_malloc(sizeof(stg_area)));
    if (a == nullptr) {
        report_exhaustion(quiet);
        return nullptr;
    }
    memset(a, 0, sizeof *a);
    a->first_size = first_size;
    a->increment = first_size;
    a->quiet = quiet;
    a->slot = -1;
    // Thread-local areas are used by their own thread only; their mutex is
    // noraise so that releasing a thread's block never touches the
    // framework's per-thread state.
    if ((quiet ? qvthread_mutex_init_noraise(&a->mutex) : qvthread_mutex_init(&a->mutex)) != 0) {
        area_heap_free(a, a);
        return nullptr;
    }
    if (quiet) {
        // Thread-local blocks of the thread layer are private to their
        // thread: they stay out of the registry, so stg_dump never locks them
        // (a block may be made while the printer's lock is held).
        return a;
    }
    qvthread_mutex_lock(&registry_mutex);
    int slot = -1;
    for (int i = 0; i < registry_slots; i++) {
        if (!(registry_bits[i / 8] & (1u << (i % 8)))) {
            slot = i;
            break;
        }
    }
    if (slot < 0) {
        // Starts at 512 slots and doubles. The count stays a multiple of 8, so the bitmap is
        // exactly n / 8 bytes: 64 for 512 slots, 128 for 1024.
        int n = registry_slots ? registry_slots * 2 : 512;
        stg_area **t = (stg_area **)realloc(registry, sizeof(stg_area *) * (size_t)n);
        unsigned char *b = t ? (unsigned char *)realloc(registry_bits, (size_t)n / 8) : nullptr;
        // Stored even if the bitmap could not grow, because realloc has already released the old
        // table. registry_slots is still the old count then, so the larger table does no harm.
        if (t)
            registry = t;
        if (t == nullptr || b == nullptr) {
            qvthread_mutex_unlock(&registry_mutex);
            qvthread_mutex_destroy(&a->mutex);
            area_heap_free(a, a);
            report_exhaustion(quiet);
            return nullptr;
        }
        memset(b + registry_slots / 8, 0, (size_t)(n - registry_slots) / 8);
        memset(t + registry_slots, 0, sizeof(stg_area *) * (size_t)(n - registry_slots));
        registry_bits = b;
        slot = registry_slots;
        registry_slots = n;
    }
    registry[slot] = a;
    registry_bits[slot / 8] |= (unsigned char)(1u << (slot % 8));
    a->slot = slot;
    qvthread_mutex_unlock(&registry_mutex);
    if (!quiet && tracing(4))
        imsg_print(8, _stg_ks_msg_table_adr(), 9, (unsigned long)(uintptr_t)a);
    return a;
}

// Deletes the area and clears the caller's pointer. Null and STG_AREA_HEAP are left alone.
void delete_area(stg_area **ap)
{
    if (ap == nullptr || *ap == nullptr || *ap == STG_AREA_HEAP)
        return;
    stg_area *a = *ap;
    if (!a->quiet && tracing(4))
        imsg_print(8, _stg_ks_msg_table_adr(), 10, (unsigned long)(uintptr_t)a);
    // The area leaves the registry before its chunks go. stg_dump holds registry_mutex for its
    // whole walk, so it either finishes with this area first or never sees it.
    qvthread_mutex_lock(&registry_mutex);
    if (a->slot >= 0 && a->slot < registry_slots) {
        registry[a->slot] = nullptr;
        registry_bits[a->slot / 8] &= (unsigned char)~(1u << (a->slot % 8));
    }
    qvthread_mutex_unlock(&registry_mutex);
    qvthread_mutex_lock(&a->mutex);
    free_chunks(a, false);
    qvthread_mutex_unlock(&a->mutex);
    qvthread_mutex_destroy(&a->mutex);
    area_heap_free(a, a);
    *ap = nullptr;
}

void dump_area_locked(stg_area *a)
{
    size_t sum = 0, used = 0;
    int n = 0;
    for (chunk *c = a->newest; c; c = c->next) {
        sum += c->size;
        used += c->used;
        n++;
    }
    imsg_print(0, _stg_ks_msg_table_adr(), 11, (unsigned long)(uintptr_t)a, (unsigned long)sum,
               (unsigned long)used, n, (unsigned long)a->first_size, (unsigned long)a->increment,
               (unsigned long)a->nominal_total, (double)a->growth);
    for (chunk *c = a->newest; c; c = c->next)
        imsg_print(0, _stg_ks_msg_table_adr(), 12, (unsigned long)(uintptr_t)c,
                   (unsigned long)c->size, (unsigned long)c->used,
                   (unsigned long)(uintptr_t)c->data, (unsigned long)(uintptr_t)c->next);
}

} // namespace

extern "C" {

// ---- heap -------------------------------------------------------------------------

void *stg_malloc(size_t size)
{
    size_t n = size ? size : 1;
    void *result;
    if (layout()) {
        size_t total = checking_size(n);
        unsigned char *base = total ? (unsigned char *)malloc(total) : nullptr;
        if (base == nullptr) {
            report_exhaustion(false);
            return nullptr;
        }
        lay_header_and_guard(base, n);
        memset(base + kHeader, kNewFill, n);
        result = base + kHeader;
    } else {
        result = malloc(n);
        if (result == nullptr) {
            report_exhaustion(false);
            return nullptr;
        }
    }
    if (tracing(5))
        imsg_print(8, _stg_ks_msg_table_adr(), 3, (unsigned long)(uintptr_t)result, (unsigned)n);
    return result;
}

// A null block makes this a plain allocation, and size 0 counts as 1. On failure the old block
// stays valid and still belongs to the caller. In the checking layout the guard is checked at the
// old size first and then laid again for the new one; added bytes are not filled.
void *stg_realloc(void *block, size_t size)
{
    if (block == nullptr)
        return stg_malloc(size);
    size_t n = size ? size : 1;
    void *result;
    if (layout()) {
        check_guard(block);
        size_t total = checking_size(n);
        unsigned char *base = total ? (unsigned char *)realloc(base_of(block), total) : nullptr;
        if (base == nullptr) {
            report_exhaustion(false);
            return nullptr;
        }
        lay_header_and_guard(base, n);
        result = base + kHeader;
    } else {
        result = realloc(block, n);
        if (result == nullptr) {
            report_exhaustion(false);
            return nullptr;
        }
    }
    if (tracing(5))
        imsg_print(8, _stg_ks_msg_table_adr(), 13, (unsigned long)(uintptr_t)block,
                   (unsigned long)(uintptr_t)result, (unsigned)n);
    return result;
}

// Accepts null. In the checking layout it checks the guard, then lays the release pattern over
// header, data and guard before the block goes back to the C heap.
void stg_free(void *block)
{
    if (tracing(5))
        imsg_print(8, _stg_ks_msg_table_adr(), 4, (unsigned long)(uintptr_t)block);
    if (block == nullptr)
        return;
    if (layout()) {
        check_guard(block);
        unsigned char *base = base_of(block);
        // Must be worked out before the loop, which overwrites the size in the header.
        size_t total = checking_size(stored_size(base));
        for (size_t i = 0; i < total; i++)
            base[i] = kReleasePattern[i % 8];
        free(base);
    } else {
        free(block);
    }
}

char *stg_strdup(const char *text)
{
    if (text == nullptr)
        return nullptr;
    size_t n = strlen(text) + 1;
    char *copy = (char *)stg_malloc(n);
    if (copy)
        memcpy(copy, text, n);
    return copy;
}

int stg_checking_layout(void) { return layout(); }

// ---- areas ------------------------------------------------------------------------

stg_area_t stg_create_area(size_t first_size) { return create_area(first_size, 0); }
stg_area_t stg_create_area_quiet(size_t first_size) { return create_area(first_size, 1); }

// Sets the size of later chunks. It also marks the area fixed, so the first chunk is left out of
// nominal_total and the second uses increment even when a growth factor is set.
void stg_set_incr(stg_area_t area, size_t increment)
{
    if (area == nullptr || area == STG_AREA_HEAP)
        return;
    qvthread_mutex_lock(&area->mutex);
    area->fixed = 1;
    area->increment = increment;
    qvthread_mutex_unlock(&area->mutex);
}

void stg_set_growth(stg_area_t area, double factor)
{
    // Written as a negation so that NaN is refused too; a refused factor leaves the area
    // unchanged.
    if (area == nullptr || area == STG_AREA_HEAP || !(factor > 1.0))
        return;
    qvthread_mutex_lock(&area->mutex);
    area->growth = (float)factor;
    qvthread_mutex_unlock(&area->mutex);
}

// Affects chunks made or refilled from now on; an existing chunk keeps its 0xFF fill, so call this
// before the first allocation if zeroed pieces are needed.
void stg_set_zero(stg_area_t area)
{
    if (area == nullptr || area == STG_AREA_HEAP)
        return;
    qvthread_mutex_lock(&area->mutex);
    area->zero = 1;
    qvthread_mutex_unlock(&area->mutex);
}

void *stg_alloc(stg_area_t area, size_t size) { return area_alloc(area, size); }

void *stg_alloc_quiet(stg_area_t area, size_t size)
{
    // This block comes straight from the C heap without a checking header, so it has to go back
    // through free.
    if (area == STG_AREA_HEAP)
        return malloc(size ? size : 1);
    return area_alloc(area, size);
}

char *stg_area_strdup(stg_area_t area, const char *text)
{
    if (text == nullptr)
        return nullptr;
    size_t n = strlen(text) + 1;
    char *copy = (char *)stg_alloc(area, n);
    if (copy)
        memcpy(copy, text, n);
    return copy;
}

// Empties the area but leaves it usable. keep serves only as a yes or no: any non-null pointer
// retains the oldest chunk, whatever it points to.
void stg_free_area(stg_area_t area, const void *keep)
{
    if (area == nullptr || area == STG_AREA_HEAP)
        return;
    qvthread_mutex_lock(&area->mutex);
    if (!area->quiet && tracing(4))
        imsg_print(8, _stg_ks_msg_table_adr(), 8, (unsigned long)(uintptr_t)area);
    free_chunks(area, keep != nullptr);
    qvthread_mutex_unlock(&area->mutex);
}

void stg_free_area_quiet(stg_area_t area, const void *keep) { stg_free_area(area, keep); }

void stg_delete_area(stg_area_t *area) { delete_area(area); }
void stg_delete_area_quiet(stg_area_t *area) { delete_area(area); }

void stg_dump_area(stg_area_t area)
{
    if (area == nullptr || area == STG_AREA_HEAP)
        return;
    qvthread_mutex_lock(&area->mutex);
    dump_area_locked(area);
    qvthread_mutex_unlock(&area->mutex);
}

void stg_dump(void)
{
    pfm_inhibit();
    qvthread_mutex_lock(&registry_mutex);
    for (int i = 0; i < registry_slots; i++) {
        if (registry_bits[i / 8] & (1u << (i % 8))) {
            stg_area *a = registry[i];
            qvthread_mutex_lock(&a->mutex);
            dump_area_locked(a);
            qvthread_mutex_unlock(&a->mutex);
        }
    }
    qvthread_mutex_unlock(&registry_mutex);
    pfm_enable();
}

uint32_t stg_get_be32(const unsigned char *bytes)
{
    // Widened before shifting, as a byte of 128 or more shifted by 24 would overflow int. The
    // bytes 0, 0, 1, 2 give 258.
    return ((uint32_t)bytes[0] << 24) | ((uint32_t)bytes[1] << 16) | ((uint32_t)bytes[2] << 8) |
           (uint32_t)bytes[3];
}

// Works on nodes whose first member is the next pointer. Returns null when node is the head of a
// list that ends in null or is not in it; a null node yields the last element.
void *stg_find_prev(void *head, void *node)
{
    void *cur = head;
    while (cur != nullptr) {
        void *next = *(void **)cur;
        if (next == node)
            return cur;
        cur = next;
    }
    return nullptr;
}

} // extern "C"
