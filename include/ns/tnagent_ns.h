/* Records and services of the name-space service that the view database
 * uses. The view database never links the name-space library: each program
 * links exactly one provider of the calls below (the name-space service in
 * tarn_agent, the dump program's own layer in tarn_dumper_1, a recording
 * fake in the view database's tests). */
#ifndef NS_TNAGENT_NS_H
#define NS_TNAGENT_NS_H

#include <stdint.h>

#include "ks/credutl.h"
#include "ks/ks_timeval.h"
#include "tbs/tbs_fstat.h"
#include "tbs/tbs_uuid.h"
#include "tbs/tbs_xdr.h"

struct obj_entry;

/* Database ids at or above this are view objects (view-database inodes);
   below it, VOB objects. */
#define VIEW_DB_INODE_OFFSET 0x80000000u

/* Cache kinds of an obj_entry. */
#define CACHE_ELEM_OBJ 1u
#define CACHE_VER_OBJ 2u
#define CACHE_ELEM_BOUND_OBJ 3u
#define CACHE_COVER_OBJ 4u

/* One VOB known to the view; one zero-filled allocation per VOB. */
typedef struct view_vob {
    struct view_vob *next;           /* process-wide list, newest first */
    struct obj_entry *not_found;     /* negative names' object; dbid 1, never found by it */
    struct obj_entry *root_elem;     /* root directory element once bound */
    tbs_oid_t vob_oid;
    tbs_uuid_t replica_uuid;         /* key of the VOB record */
    uint32_t generation;             /* 0xFFFFFFFF when created */
    char *host;                      /* host of the VOB's storage; empty when created */
    char *path;                      /* storage path; empty when created */
    char *name;                      /* the VOB's name (tag) in messages */
    uint32_t dbid;                   /* the VOB record in the view database; 0 while none */
    uint32_t in_use;
    ks_timeval_t lvut;               /* last view update time */
    int32_t cached_objects;          /* obj_entry records that point at it */
    uint32_t flushed;
    void *alloc_list;                /* blocks owned by the VOB, freed with it */
} view_vob;

/* One cached object of the name space. */
typedef struct obj_entry {
    struct obj_entry *oid_link;      /* next in the oid table's bucket */
    tbs_oid_t oid;
    struct obj_entry *dbid_link;     /* next in the dbid table's bucket */
    uint32_t dbid;                   /* view object when >= VIEW_DB_INODE_OFFSET */
    tbs_oid_t rmap_oid;
    view_vob *vob;                   /* owning VOB; null once flushed */
    void *fep;                       /* attribute entry, or null */
    struct obj_entry *cover_obj;     /* the partner of a cover pair */
    ks_timeval_t event_time;
    void *parent_list;               /* name entries whose target is this object */
    void *name_list;                 /* name entries of this object as a directory */
    void *readdir_list;              /* directory listing, or null */
    uint32_t generation;
    vob_mtype_t mtype;
    uint32_t ref_cnt;                /* 32 bits: every cached name holds one on its directory */
    uint16_t flags;
    struct obj_entry *sibling;       /* next in its element's child list */
    uint32_t otype;                  /* CACHE_* */
    struct obj_entry *child;         /* element: first child; child: its element */
} obj_entry;

/* The build-session record a caller builds from a driver request. */
typedef struct view_build_rec {
    uint32_t session;                /* 0: no build session */
    uint32_t flags;                  /* bit 0: a derived object of the session */
} view_build_rec;

/* The agent process's SID credentials (user and group SIDs), read once; the
   process ends when they cannot be read. */
const credutl_sid_credentials_t *tnagent_my_creds(void);

/* Fills the process's own credentials into the owner and group of fstat. */
void fstat_set_my_creds(tbs_fstat_db_t *fstat);

/* Callbacks into the name-space caches. All are called under the caller's
   name-space mutex and never inside a view-database transaction unless
   said otherwise. */
void fstat_cache_update_obj(obj_entry *obj, const tbs_fstat_db_t *fstat);
int fstat_get(obj_entry *obj);
/* The cached attributes fstat_get made sure of; null when none. */
const tbs_fstat_db_t *fstat_cached(obj_entry *obj);
obj_entry *locate_activate_view_obj(view_vob *vob, uint32_t dbid, const tbs_oid_t *oid, vob_mtype_t mtype,
                                    uint32_t generation, const tbs_fstat_db_t *fstat, int *status);
void locate_cache_update(view_vob *vob, uint32_t dbid, const tbs_fstat_db_t *fstat);
int locate_cover_set(obj_entry *obj, uint32_t dbid, uint32_t generation);
void lookup_invalidate(obj_entry *dir, const char *name);
void lookup_view_add(int unused1, int unused2, const char *name, obj_entry *dir, const char *name2, obj_entry *obj,
                     uint32_t state, uint32_t cookie, uint32_t dbid);
void lookup_view_rm(obj_entry *dir, const char *name, unsigned flags);
obj_entry *obj_2elem(obj_entry *obj);
obj_entry *obj_2view_obj(obj_entry *obj);
// Flushes an entry, taking the caller's reference with it. An entry that
// another caller still holds loses what is cached about it and stays for
// its holders.
void obj_flush(obj_entry *obj);
void obj_free(obj_entry *obj);

#endif
