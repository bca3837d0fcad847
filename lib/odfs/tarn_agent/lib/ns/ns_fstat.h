// The attribute (fstat) cache: one entry per object, LRU under its budget,
// read from the metadata for VOB objects and from the view database for view
// objects; each VOB's last view update time (LVUT); view_vstat records.
// Every function requires the name-space mutex.
#ifndef NS_NS_FSTAT_H
#define NS_NS_FSTAT_H

#include <stdint.h>
#include <stdio.h>

#include "ns/tnagent_ns.h"
#include "odfs/xdr/view_xdr.h"

#define NS_FSTAT_ENTRY_SIZE 160u

int fstat_cache_init(uint32_t budget);
// fstat_get, fstat_cached, fstat_cache_update_obj: ns/tnagent_ns.h.
int fstat_vstat(obj_entry *obj, int history, view_vstat_t *vstat);
void fstat_flush(obj_entry *obj);
void fstat_cache_flush(void);
// obj may be null.
void fstat_update_lvut(view_vob *vob, obj_entry *obj, int reason);
void print_fstat_cache(FILE *out);

#endif
