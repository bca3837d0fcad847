// The name-space service as the view database tests see it: a recording fake
// of every callback in ns/tnagent_ns.h, with simple objects for tests to hand
// in. One mutex guards it, so threads may call it together.
#ifndef TNADB_FAKE_NS_H
#define TNADB_FAKE_NS_H

#include <stdint.h>

#include <string>
#include <vector>

#include "ks/credutl.h"
#include "ns/tnagent_ns.h"

namespace tnadbtest {

// Makes tnagent_my_creds answer creds (null: the process's own again).
void set_my_creds(const credutl_sid_credentials_t *creds);

// One recorded callback. Fields a callback does not take stay zero/empty.
// Recorded: fstat_cache_update_obj, fstat_get, locate_activate_view_obj,
// locate_cache_update, locate_cover_set, lookup_invalidate, lookup_view_add,
// lookup_view_rm, obj_flush, obj_free. Pure queries (obj_2elem,
// obj_2view_obj, fstat_cached) and the credential calls are not.
struct FakeCall {
    std::string fn;
    obj_entry *obj = nullptr;   // the object, or the directory of lookup_*
    obj_entry *obj2 = nullptr;  // lookup_view_add: the named object
    view_vob *vob = nullptr;    // locate_*
    std::string name;           // lookup_*
    uint32_t dbid = 0;          // object's dbid at the call, or the dbid argument
    uint32_t state = 0;         // lookup_view_add
    uint32_t cookie = 0;        // lookup_view_add
    uint32_t flags = 0;         // lookup_view_rm flags, locate_cover_set generation
    bool has_fstat = false;
    tbs_fstat_db_t fstat{};
};

std::vector<FakeCall> calls();
// Just the callback names, in order.
std::vector<std::string> call_names();
// The recorded calls of one callback.
std::vector<FakeCall> calls_of(const std::string &fn);
void clear_calls();

// A VOB record; freed by reset_fake.
view_vob *make_vob(const tbs_uuid_t &uuid, const char *name);
// An object with one reference; otype CACHE_*.
obj_entry *make_obj(view_vob *vob, uint32_t dbid, const tbs_oid_t &oid, vob_mtype_t mtype,
                    uint32_t otype = CACHE_ELEM_OBJ);
// Objects allocated and not yet freed (made, activated or covers).
int live_objects();
bool is_live(const obj_entry *obj);

// The cached attributes of obj (fstat_get then hits); forget_attrs drops them
// so the next fstat_get misses.
void set_attrs(obj_entry *obj, const tbs_fstat_db_t &fstat);
void forget_attrs(obj_entry *obj);
// What fstat_get answers on a miss for a VOB object with no view record.
void set_vob_attrs(obj_entry *obj, const tbs_fstat_db_t &fstat);

// The next call of that callback fails with status (and records nothing new
// beyond the call itself).
void fail_next_fstat_get(int status);
void fail_next_activate(int status);
void fail_next_cover_set(int status);

// Frees every object and VOB, clears attributes, failures and the record.
void reset_fake();

} // namespace tnadbtest

#endif
