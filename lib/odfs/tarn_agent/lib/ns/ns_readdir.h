// The directory listing cache: one merged listing (VOB side and view side)
// per directory, LRU under its budget; the driver's directory reads
// (ns_readdir, ns_readdir_ext in ns/ns_rpc.h). Every function but the entry
// points requires the name-space mutex.
#ifndef NS_NS_READDIR_H
#define NS_NS_READDIR_H

#include <stdint.h>
#include <stdio.h>

#include "ns/tnagent_ns.h"

// Listing flags.
#define READDIR_VOB_LOADED 0x1u
#define READDIR_VIEW_LOADED 0x2u
#define READDIR_MERGED 0x4u
// Sides named to readdir_invalidate_name.
#define READDIR_SIDE_VIEW 0x1u
#define READDIR_SIDE_VOB 0x2u
// Node flags that mean something only in a listing.
#define READDIR_NODE_VISIBLE 0x8000u
#define READDIR_NODE_HIDDEN 0x2u
// Highest VOB-side cookie.
#define READDIR_VOB_COOKIE_MAX 0x3FFFFFFFu

struct readdir_root;

int readdir_cache_init(uint32_t budget);
void readdir_cache_flush(void);
// Frees a listing and releases its directory (null accepted); counts
// nothing, the caller counts its flush or eject. A listing being read is
// emptied at once and freed when the read lets go of it.
void readdir_dispose(readdir_root *root);
// The loaded-side bits (0 without a listing or a loaded side). Writes the
// dbids of the names it finds and ORs their state bits into *state.
uint32_t readdir_lookup_name(obj_entry *dir, const char *name, uint32_t *vob_dbid, uint32_t *view_dbid,
                             uint32_t *state);
// name "" for every name.
void readdir_invalidate_name(obj_entry *dir, const char *name, uint32_t sides);
int readdir_view_add(obj_entry *dir, uint32_t dbid, const char *name, uint32_t cookie, uint32_t state);
void readdir_view_rm(obj_entry *dir, const char *name, uint32_t state);
int ns_readdir_get_parent_name(obj_entry *dir, obj_entry *obj, uint32_t size, char *buf);
void print_dir_cache(FILE *out);

// Reading the view database's side of a listing. The view database answers
// in chunks of packed records (view_db_readdir_entry); the chunks come from
// disk, so every record is checked against its chunk before use.
#define READDIR_CHUNK_SIZE 4096u

// One record of a chunk; name points into the chunk and is not
// NUL-terminated.
struct readdir_db_rec {
    uint32_t dbid;
    uint32_t mtype;
    uint32_t cookie;
    uint32_t state;
    const char *name;
    uint32_t name_len;
};
// Takes one record; a non-zero status ends the read with that status.
typedef int (*readdir_rec_fn)(void *arg, const readdir_db_rec *rec);
// Reads the chunk that follows cookie into buf (size bytes): bytes used and
// whether the listing ended there.
typedef int (*readdir_chunk_fn)(void *arg, uint32_t cookie, char *buf, uint32_t size, uint32_t *used, int *eof);

// Parses the used bytes of one chunk (at most READDIR_CHUNK_SIZE), giving
// each record to fn. Every record must lie inside the chunk, hold a
// non-empty name without NUL bytes, and carry a view-side cookie above after
// and above the record before it: 1008 otherwise. *last receives the last
// record's cookie (after when there is none).
int readdir_parse_chunk(const char *buf, uint32_t used, uint32_t after, uint32_t *last, readdir_rec_fn fn,
                        void *arg);
// Reads a whole view-side listing from cookie 2, chunk by chunk, until a
// chunk reports the end. A chunk larger than READDIR_CHUNK_SIZE, or one that
// neither advances nor ends, gives 1008; the reader's failures are returned.
int readdir_read_chunks(readdir_chunk_fn read, void *read_arg, readdir_rec_fn fn, void *arg);

#endif
