// The object cache: one obj_entry per VOB or view object the name space has
// touched, in a dbid table and an oid table, evicted by a clock sweep under
// the object budget. Also the budgets and statistics of every name-space
// cache, the agent's credentials and the mode-based access checks.
//
// Every function but the entry points (ns_caches_set_size,
// ns_cache_get_stats, ns_fstat_flush) requires the caller to hold the
// name-space mutex.
#ifndef NS_NS_OBJ_H
#define NS_NS_OBJ_H

#include <stdint.h>
#include <stdio.h>

#include <utility>
#include <vector>

#include "ns/tnagent_ns.h"
#include "odfs/xdr/view_xdr.h"

// Accounted size of one entry, whatever its real size.
#define NS_OBJ_ENTRY_SIZE 100u
// Smallest total budget.
#define NS_CACHE_MIN_SIZE 0x400000u

// Flags of an obj_entry.
#define OBJ_FLAG_WALK 0x1u       // being walked by lookup_parent
#define OBJ_FLAG_REFERENCED 0x2u // the clock's referenced bit
#define OBJ_FLAG_CHECKEDOUT 0x4u  // an element the metadata last read says is checked out
#define OBJ_FLAG_ACTIVATED 0x8u  // activated from metadata
#define OBJ_FLAG_PASSED 0x10u    // passed over by a running flush walk (its holder keeps it); cleared at the walk's end
#define OBJ_FLAG_FLUSHED 0x20u   // flushed while held: what it read from the metadata is gone until a look-up reads it again

// Meta-types of view-private objects (view database objects of their own),
// and of VOB objects a view object can cover.
inline bool ns_mtype_is_view_private(vob_mtype_t m) { return m == 19 || m == 21 || m == 22 || m == 23 || m == 26; }
inline bool ns_mtype_is_cover(vob_mtype_t m) { return m == 2 || m == 3 || (m >= 5 && m <= 9); }

// Statistics records; each has a copy holding the values at the last print.
struct ns_obj_stats {
    uint32_t requests, hits, reclaims, size, count, flushes, ejects;
};
struct ns_name_stats {
    uint32_t requests, hits, bh_misses, size, count, flushes, ejects;
};
struct ns_cache_stats { // readdir and fstat caches
    uint32_t requests, hits, size, count, flushes, ejects;
};
extern ns_obj_stats obj_cache_stats, last_obj;
extern ns_name_stats lookup_cache_stats, last_name;
extern ns_cache_stats readdir_cache_stats, last_readdir;
extern ns_cache_stats fstat_cache_stats, last_fstat;
// Budgets in bytes (the name budget, lookup_max, is the name cache's).
extern uint32_t obj_cache_max, readdir_max, fstat_max;
// LVUT counters by reason: 0 cached objects removed, 1 cached objects
// updated, 2 non-cached objects updated, 3 VOB flushed, 4 VOB changed.
extern uint32_t lvut_counters[5];
// The size of the evictable part (entries with no reference).
extern uint32_t obj_zero_ref_size;

obj_entry *obj_alloc_rmap(view_vob *vob, uint32_t dbid, const tbs_oid_t *oid, vob_mtype_t mtype,
                          const tbs_oid_t *rmap_oid, uint32_t generation);
obj_entry *obj_alloc(view_vob *vob, uint32_t dbid, const tbs_oid_t *oid, vob_mtype_t mtype, uint32_t generation);
// Each returns the entry with one reference taken, or null.
obj_entry *obj_get(view_vob *vob, uint32_t dbid);
obj_entry *obj_get_by_oid(view_vob *vob, const tbs_oid_t *oid, int want_cover);
// Flushes every cached non-cover entry of the VOB with that oid; one that a
// caller holds stays (see obj_flush).
void obj_flush_oid(view_vob *vob, const tbs_oid_t *oid);
void obj_inc_ref(obj_entry *obj);
// obj_free, obj_flush, obj_2elem, obj_2view_obj: ns/tnagent_ns.h.
const tbs_oid_t *obj_2oid(obj_entry *obj);
vob_mtype_t obj_2mtype(obj_entry *obj);
uint32_t obj_2dbid(obj_entry *obj);
view_vob *obj_2vob(obj_entry *obj);
int obj_isa_view_obj(const obj_entry *obj);
int obj_is_checkedout(const obj_entry *obj);

// Sizes and initialises every cache from the total budget (0: the minimum);
// 1008 when a cache cannot be initialised. The agent's cache_init hook.
int ns_caches_init(void);
// Entry point: sets the total budget and recomputes the four budgets
// without trimming; with clamp a size below the minimum becomes the
// minimum; without it 1..0x3FFFFF gives 1072 and changes nothing. The
// agent's ns_cache_set_size hook.
int ns_caches_set_size(uint32_t size, bool clamp);
// Total budget as set (0 until set).
uint32_t ns_cache_total_size(void);
// Entry point: the 41 (key, value) statistics pairs in key order.
void ns_cache_get_stats(std::vector<std::pair<uint32_t, uint32_t>> *out);
// Entry point: drops and reads again the attributes of a cached object.
int ns_fstat_flush(const tbs_uuid_t *vob, const tbs_oid_t *oid);
// Flushes every cache; then both tables and every size and count must be
// empty (the process stops otherwise).
void cache_flush(void);
// Flushes every entry of one VOB, then counts LVUT reason 3.
void cache_flush_vob(view_vob *vob);
// Number of cached entries (both tables hold each once).
uint32_t obj_cache_count(void);

void cache_print_stats(FILE *out);
void print_object_cache(FILE *out);
void print_cache(FILE *out);

// Access checks by mode bits.
typedef enum {
    ACL_CHECK_NONE = 0,
    ACL_CHECK_EXECUTE = 1,
    ACL_CHECK_WRITE = 2,
    ACL_CHECK_READ = 3,
    ACL_CHECK_SEARCH = 4,
    ACL_CHECK_DIR_ADD = 5,
    ACL_CHECK_DIR_RM = 6,
    ACL_CHECK_READ_ACLS = 7,
} acl_check_mode_t;
int acl_check_ext(obj_entry *obj, int history, view_vstat_t *vstat, uint32_t *rights, acl_check_mode_t mode,
                  int require_dir);
int acl_check(obj_entry *obj, int history, view_vstat_t *vstat, acl_check_mode_t mode, int require_dir);
// Checks (and for a create completes) the owner and group of a set-attribute
// request against the stored attributes (null for a create).
int acl_check_attr(const tbs_fstat_db_t *stored, view_set_attr_t *sattr);
// Sub-authority count of a SID: the count byte of its binary form; the
// don't-care SID counts 1, the nobody SID 0.
unsigned ns_sid_subauth_count(const credutl_sid_t *sid);

// One step of the clock sweep (obj_alloc runs it while over budget): from
// the hand, for at most two revolutions, entries with a reference or the
// referenced bit lose the bit and the others are evicted; the step ends
// after the first bucket that evicted any. The number evicted.
int obj_cache_sweep(void);

#endif
