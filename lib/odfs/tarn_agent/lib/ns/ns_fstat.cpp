// The attribute (fstat) cache: one entry per object that has been asked for
// its attributes, most recently used first, bounded by fstat_max; each VOB's
// last view update time; the view_vstat records the driver receives.
#include "ns_fstat.h"

#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

#include "ks/pfm.h"
#include "ns/ns_sync.h"
#include "ns_msgs.h"
#include "ns_mutex.h"
#include "ns_obj.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TraceScope.h"
#include "odfs/tnadb/tarn_db.h"

namespace {

struct fstat_entry {
    obj_entry *obj; // whose fep points back here
    tbs_fstat_db_t fstat;
    fstat_entry *next; // towards the tail (least recently used)
    fstat_entry *prev;
};

fstat_entry *lru_head;
fstat_entry *lru_tail;

void lru_remove(fstat_entry *e)
{
    if (e->prev != nullptr) e->prev->next = e->next;
    else lru_head = e->next;
    if (e->next != nullptr) e->next->prev = e->prev;
    else lru_tail = e->prev;
    e->next = e->prev = nullptr;
}

void lru_push_head(fstat_entry *e)
{
    e->prev = nullptr;
    e->next = lru_head;
    if (lru_head != nullptr) lru_head->prev = e;
    else lru_tail = e;
    lru_head = e;
}

// Unlinks an entry from its object; the caller has taken it off the list.
void detach(fstat_entry *e)
{
    PFM_ASSERT(e->obj != nullptr && e->obj->fep == e);
    e->obj->fep = nullptr;
    e->obj = nullptr;
}

void release(fstat_entry *e)
{
    free(e);
    fstat_cache_stats.size -= NS_FSTAT_ENTRY_SIZE;
    fstat_cache_stats.count -= 1;
}

// Attributes of a fresh entry: nothing known, owned by nobody.
void init_entry(fstat_entry *e)
{
    memset(&e->fstat, 0, sizeof e->fstat);
    e->fstat.usid = CREDUTL_SID_NOBODY;
    e->fstat.gsid = CREDUTL_SID_NOBODY;
    e->obj = nullptr;
    e->next = e->prev = nullptr;
}

// An entry for a new attribute record: evicts down to the budget, then
// allocates while under it and reuses the tail otherwise. A budget of 0 with
// an empty list has no tail to reuse: one entry is allocated.
fstat_entry *get_entry(int *status)
{
    while (fstat_cache_stats.size > fstat_max && lru_tail != nullptr) {
        fstat_entry *e = lru_tail;
        lru_remove(e);
        obj_entry *obj = e->obj;
        detach(e);
        if (obj->vob != nullptr) fstat_update_lvut(obj->vob, obj, 0);
        release(e);
        fstat_cache_stats.ejects += 1;
    }
    if (fstat_cache_stats.size < fstat_max || lru_tail == nullptr) {
        fstat_entry *e = static_cast<fstat_entry *>(malloc(sizeof(fstat_entry)));
        if (e == nullptr) {
            ns_error(NS_M_NO_MEMORY);
            *status = 1008;
            return nullptr;
        }
        fstat_cache_stats.size += NS_FSTAT_ENTRY_SIZE;
        fstat_cache_stats.count += 1;
        return e;
    }
    fstat_entry *e = lru_tail;
    lru_remove(e);
    detach(e);
    fstat_cache_stats.ejects += 1;
    return e;
}

// The attributes of an object from where they are kept: the metadata for a
// VOB object, the view database for a view object.
int read_attrs(obj_entry *obj, tbs_fstat_db_t *out)
{
    if (obj_isa_view_obj(obj)) {
        uint32_t generation = 0, vob_dbid = 0;
        tbs_oid_t oid;
        vob_mtype_t mtype = 0;
        return tarn_db_dbid2oid(obj->dbid, &generation, &oid, out, &mtype, &vob_dbid);
    }
    switch (obj->mtype) {
    case 2: case 3: case 5: case 6: case 7: case 8: case 9: case 11:
        break;
    default:
        ns_error(NS_M_UNEXPECTED_MTYPE, (long)obj->mtype, obj_2str(obj));
        return 1008;
    }
    if (obj->vob == nullptr) return 1001;
    uint32_t dbid = obj->dbid, elem_dbid = 0;
    tarn_vstat_t *answer = static_cast<tarn_vstat_t *>(calloc(1, sizeof(tarn_vstat_t)));
    if (answer == nullptr) {
        ns_error(NS_M_NO_MEMORY);
        return 1008;
    }
    int rc = ns_sync_metadata(&obj->vob->replica_uuid, &dbid, &elem_dbid, answer);
    if (rc == 0) *out = answer->vstat.fstat;
    free(answer);
    return rc == 0 ? 0 : 1001;
}

bool later(const ks_timeval_t &a, const ks_timeval_t &b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_usec > b.tv_usec;
}

void take_later(ks_timeval_t *mine, const ks_timeval_t &other)
{
    if (later(other, *mine)) *mine = other;
}

// A version's attributes seen through its element's cover: the cover's mode,
// owner and group where it sets them, links and sizes added, later times.
void merge_cover(tbs_fstat_db_t *f, const tbs_fstat_db_t &cover)
{
    if (cover.mode != 0xFFFFFFFFu) f->mode = cover.mode;
    if (ns_sid_subauth_count(&cover.usid) != 1) f->usid = cover.usid;
    if (ns_sid_subauth_count(&cover.gsid) != 1) f->gsid = cover.gsid;
    f->nlink += cover.nlink;
    f->size += cover.size;
    take_later(&f->xtime, cover.xtime);
    take_later(&f->atime, cover.atime);
    take_later(&f->mtime, cover.mtime);
    take_later(&f->ctime, cover.ctime);
}

} // namespace

int fstat_cache_init(uint32_t budget)
{
    NS_ASSERT_LOCKED();
    // Entries already cached stay: their objects point at them.
    fstat_max = budget;
    return 0;
}

int fstat_get(obj_entry *obj)
{
    NS_ASSERT_LOCKED();
    fstat_cache_stats.requests += 1;
    if (obj->fep != nullptr) {
        fstat_entry *e = static_cast<fstat_entry *>(obj->fep);
        PFM_ASSERT(e->obj == obj);
        fstat_cache_stats.hits += 1;
        lru_remove(e);
        lru_push_head(e);
        return 0;
    }
    int status = 0;
    fstat_entry *e = get_entry(&status);
    if (e == nullptr) return status;
    init_entry(e);
    status = read_attrs(obj, &e->fstat);
    if (status != 0) {
        release(e);
        return status;
    }
    e->obj = obj;
    obj->fep = e;
    lru_push_head(e);
    return 0;
}

const tbs_fstat_db_t *fstat_cached(obj_entry *obj)
{
    NS_ASSERT_LOCKED();
    fstat_entry *e = static_cast<fstat_entry *>(obj->fep);
    return e != nullptr ? &e->fstat : nullptr;
}

void fstat_cache_update_obj(obj_entry *obj, const tbs_fstat_db_t *fstat)
{
    NS_ASSERT_LOCKED();
    fstat_entry *e = static_cast<fstat_entry *>(obj->fep);
    bool existed = e != nullptr;
    if (existed) {
        PFM_ASSERT(e->obj == obj);
        lru_remove(e);
    } else {
        int status = 0;
        e = get_entry(&status);
        if (e == nullptr) return; // reported; the next fstat_get reads them
        init_entry(e);
        e->obj = obj;
        obj->fep = e;
    }
    e->fstat = *fstat;
    lru_push_head(e);
    if (existed && obj->mtype != 2 && obj->mtype != 3 && obj->vob != nullptr) fstat_update_lvut(obj->vob, obj, 1);
}

int fstat_vstat(obj_entry *obj, int history, view_vstat_t *vstat)
{
    NS_ASSERT_LOCKED();
    int rc = fstat_get(obj);
    if (rc != 0) return rc;
    memset(vstat, 0, sizeof *vstat);
    vstat->fstat = *fstat_cached(obj);

    // A cover has no element of its own: it is presented as it is.
    obj_entry *elem = obj->otype == CACHE_COVER_OBJ ? obj : obj_2elem(obj);
    if (!history && elem != nullptr && elem->otype != CACHE_COVER_OBJ && elem->cover_obj != nullptr) {
        obj_entry *cover = elem->cover_obj;
        rc = fstat_get(cover);
        if (rc != 0) return rc;
        merge_cover(&vstat->fstat, *fstat_cached(cover));
    }

    vstat->mtype = obj->mtype;
    vstat->elem_oid = elem != nullptr && elem != obj ? elem->oid : TBS_OID_NULL;
    vstat->obj_oid = obj->oid;
    vstat->event_time = obj->event_time;
    vstat->rmap_oid = obj->rmap_oid;

    switch (obj->mtype) {
    case 2: case 5: case 11:
        if (history) {
            // History mode shows elements as directories of their versions:
            // whoever may read one may search it.
            tbs_fstat_db_t *f = &vstat->fstat;
            f->type = TBS_FTYPE_DIR;
            if (f->mode & 0x100u) f->mode |= 0x40u;
            if (f->mode & 0x20u) f->mode |= 0x8u;
            if (f->mode & 0x4u) f->mode |= 0x1u;
        }
        break;
    case 3: case 6: case 8:
        // The file id a history-mode directory read reports for a version.
        if (history) vstat->fstat.ino = obj->dbid;
        break;
    case 7: case 9: case 19: case 21: case 22: case 23: case 26:
        break;
    default:
        ns_error(NS_M_UNEXPECTED_MTYPE, (long)obj->mtype, obj_2str(obj));
        return 1008;
    }
    return 0;
}

void fstat_flush(obj_entry *obj)
{
    NS_ASSERT_LOCKED();
    fstat_entry *e = static_cast<fstat_entry *>(obj->fep);
    if (e == nullptr) return;
    PFM_ASSERT(e->obj == obj);
    lru_remove(e);
    detach(e);
    if (obj->vob != nullptr) fstat_update_lvut(obj->vob, obj, 0);
    release(e);
    fstat_cache_stats.flushes += 1;
}

void fstat_cache_flush(void)
{
    NS_ASSERT_LOCKED();
    while (lru_head != nullptr) fstat_flush(lru_head->obj);
    PFM_ASSERT(fstat_cache_stats.size == 0 && fstat_cache_stats.count == 0);
}

void fstat_update_lvut(view_vob *vob, obj_entry *obj, int reason)
{
    NS_ASSERT_LOCKED();
    if (vob == nullptr) return;
    if (obj != nullptr && ns_mtype_is_view_private(obj->mtype)) return;
    TraceScope ts(TNA_SUBSYS_LYRA, "ns_fstat", "fstat_update_lvut");
    TNAgent_Util::unique_timestamp(&vob->lvut);
    ts.trace(4, "new LVUT reason %d: %ld.%06ld", reason, (long)vob->lvut.tv_sec, (long)vob->lvut.tv_usec);
    if (reason >= 0 && reason < 5) lvut_counters[reason] += 1;
    const char *name = vob->name != nullptr ? vob->name : "";
    if (obj != nullptr) ns_trace(4, NS_M_LVUT_OBJ, (int)obj->mtype, (int)obj->otype, name, reason);
    else ns_trace(4, NS_M_LVUT_VOB, name, reason);
}

void print_fstat_cache(FILE *out)
{
    NS_ASSERT_LOCKED();
    fprintf(out, "\n========================================\n");
    fprintf(out, "fstat cache \n");
    fprintf(out, "========================================\n");
    fprintf(out, "%4s %6s %6s %16s \n", "lru ", "fep", "object", "size");
    int position = 0;
    for (fstat_entry *e = lru_head; e != nullptr; e = e->next)
        fprintf(out, "%04d %6p %6p %016" PRIu64 "\n", position++, static_cast<void *>(e), static_cast<void *>(e->obj),
                static_cast<uint64_t>(e->fstat.size));
}
