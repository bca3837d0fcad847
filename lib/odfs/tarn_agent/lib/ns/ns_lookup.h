// The name cache: what each name of a directory resolves to in the view,
// negative answers too; name resolution through the listings, the view
// database and the metadata; parents, paths, ".." and VOB roots. Every
// function requires the name-space mutex.
#ifndef NS_NS_LOOKUP_H
#define NS_NS_LOOKUP_H

#include <stdint.h>
#include <stdio.h>

#include "ns/ns_rpc.h"
#include "ns/tnagent_ns.h"

// Name states.
#define VIEW_NAME_STATE_VIEW 0x1u          // resolved in the view
#define VIEW_NAME_STATE_CO 0x20u           // checked out
#define VIEW_NAME_STATE_NOT_FOUND 0x100u
#define VIEW_NAME_STATE_WO_RECORD 0x400u   // the view entry has no object
#define VIEW_NAME_STATE_WHITEOUT 0x800u
#define VIEW_NAME_STATE_VIEW_ENTRY 0x1000u // the view database holds the name
#define VIEW_NAME_STATE_IN_VOB 0x2000u
#define VIEW_NAME_STATE_HISTORY 0x4000u
#define VIEW_NAME_STATE_HIDDEN 0x8000u     // hidden from parent walks
#define VIEW_NAME_STATE_HIJACKED 0x200000u
#define VIEW_NAME_STATE_NOT_VISIBLE 0x10010eu
#define VIEW_NAME_STATE_DB_MASK 0x201c20u  // bits that travel with view entries

// Flags of a name entry.
#define NAME_FLAG_REFERENCED 0x1u
#define NAME_FLAG_FRESH 0x2u

struct name_entry {
    name_entry *hash_link;
    name_entry *dir_link;    // next of the directory's name_list
    obj_entry *dir;          // the entry holds one reference on it
    name_entry *target_link; // next of the target's parent_list
    obj_entry *ver;          // target; the not-found object for a negative entry
    uint32_t sessions[2];    // 0xFFFFFFFF: none
    uint32_t state;
    uint32_t rule;
    uint16_t ref_cnt;
    uint16_t flags;
    // Back links, so that an entry leaves a directory of many names, or a
    // target of many names, without a walk of the list.
    name_entry *dir_prev;
    name_entry *target_prev;
    char name[1]; // NUL-terminated, allocated to its length
};

// The name budget (bytes).
extern uint32_t lookup_max;

int lookup_cache_init(uint32_t budget);
// Checks that the cache is empty (the process stops otherwise).
void lookup_cache_flush(void);
// The VOB's dbid-1 object of negative names, made on first use; no
// reference is taken for the caller. Null with *status on failure.
obj_entry *lookup_not_found_obj(view_vob *vob, int *status);
obj_entry *lookup_name(obj_entry *dir, const char *name, uint32_t *state, int *fresh, int *status);
// A held entry (lookup_nep_free releases it, and its target's reference).
name_entry *lookup_cm_name(obj_entry *dir, const char *path, const char *name, int *status);
name_entry *cm_name(obj_entry *dir, const char *path, const char *name, uint32_t vob_dbid, uint32_t view_dbid,
                    uint32_t state, int *status);
obj_entry *lookup_hm_name(obj_entry *dir, const char *name, int *status);
obj_entry *lookup_dot_dot(obj_entry *obj, int history, int *fresh, int *status);
// Writes the object's path relative to its VOB root into path (size bytes,
// NUL-terminated) and returns the held entry that names the object.
name_entry *lookup_parent(obj_entry *obj, char *path, uint32_t size, int no_cache, int *status);
// The object's path from its VOB root ("\\"-separated, as lookup_parent
// writes it), NUL-terminated at the start of buf.
int lookup_gpath(obj_entry *obj, int history, uint32_t size, char *buf);
obj_entry *lookup_root_ext(view_vob *vob, view_hm_warp_opt warp, int *status, int *fresh);
obj_entry *lookup_revalidate(obj_entry *obj, int *status);
void lookup_nep_free(name_entry *entry);
// lookup_view_add, lookup_view_rm, lookup_invalidate: ns/tnagent_ns.h.
void lookup_invalidate_oid(view_vob *vob, const tbs_oid_t *dir_oid, const char *name);
void lookup_invalidate_not_found(view_vob *vob);
void lookup_flush_names2obj(obj_entry *obj, int history_only);
void lookup_invalidate_root(view_vob *vob);
void lookup_flush_build_session(uint32_t id);
void lookup_event_flush_dir(view_vob *vob, uint32_t dbid, int history_only);
void print_lookup_cache(FILE *out);
void print_enoents(FILE *out, view_vob *vob);

#endif
