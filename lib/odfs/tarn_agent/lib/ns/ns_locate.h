// Locating objects: from driver handles, database ids and oids to referenced
// obj_entry records, activating them from the view database or the metadata;
// cover pairs; the handles that go back to the driver. Every function but
// locate_invalidate (ns/ns_rpc.h) requires the name-space mutex. Every entry
// returned carries one reference for the caller (obj_free).
#ifndef NS_NS_LOCATE_H
#define NS_NS_LOCATE_H

#include <stdint.h>

#include "ns/tnagent_ns.h"
#include "odfs/xdr/view_xdr.h"

// view_fhandle flags.
#define VIEW_FHANDLE_HISTORY 0x1u
#define VIEW_FHANDLE_VIEW_OBJ 0x2u

void makehandle(obj_entry *obj, int history, view_fhandle_t *handle);
// A handle generation of 0 or 0xFFFFFFFF takes the entry's (written back).
obj_entry *locate_validate_fhandle(view_fhandle_t *handle, int *history, int *status);
obj_entry *locate_revalidate_fhandle(view_fhandle_t *handle, int *status);
obj_entry *locate_fhandle(view_vob *vob, const view_fhandle_t *handle, int *status);
obj_entry *locate_dbid(view_vob *vob, uint32_t dbid, int unused, int *status);
obj_entry *locate_oid(view_vob *vob, const tbs_oid_t *oid, int unused, int *status);
// locate_activate_view_obj, locate_cover_set, locate_cache_update:
// ns/tnagent_ns.h.
int locate_cover_get(obj_entry *obj);
// Reads again what a flush dropped from an entry it left to a holder (an
// element's checked-out state); 0 at once for an entry not so flushed, else
// 0 or the failure (the entry then stays flushed). Every look-up here does
// it for the entries it finds; one who reaches an entry some other way
// (a VOB's root element) calls it before trusting that state.
int locate_refresh(obj_entry *obj);
void locate_invalidate_oid(view_vob *vob, const tbs_oid_t *oid, int flush);
void locate_event_flush(view_vob *vob, uint32_t dbid);
void locate_event_flush_oid(view_vob *vob, const tbs_oid_t *oid);

#endif
