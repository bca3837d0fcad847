// Internals shared by the view database's sources.
#ifndef TNADB_PRIVATE_H
#define TNADB_PRIVATE_H

#include <sys/types.h>

#include <cstdint>
#include <cstdio>

#include "tbs/tbs_uuid.h"
#include "tls_impl.h"

// The per-thread block: the allocator's word, then two 32-bit words of which
// the second is the calling thread's transaction state.
struct tnadb_tls {
    void *tls_reserved;
    uint32_t tls_word0;
    uint32_t tls_db_trans_state;
};
TLS_IMPL_DECLARE(tnadb, struct tnadb_tls)

// Source word of the view database's assertions.
#define TNADB_ASSERT_SOURCE "tnagent_orla_utls"

// Commits the files the engine's own sync does not cover (its log, its
// activity file and the crs file) before the state may read "in sync".
int tna_db_sync_side_files(void);
// fopen of one of the storage's own files by its own name: only a regular
// file, and a link at that name or on the way to it is refused (ELOOP).
// flags and mode as for open(2).
FILE *tna_db_fopen_own(const char *path, int flags, mode_t mode, const char *fmode);

// Container work queued by this thread's write transaction (removals, moves
// into lost+found): run once its commit has returned, dropped by an abort or
// a failed commit. Called by the transaction calls only.
void tna_db_after_commit(void);
void tna_db_after_abort(void);

// The path in ".s/lost+found" for old_path (its leaf; with fresh, or when
// that is taken, a new uuid's text before the leaf); 1084 when it does not
// fit size.
int tna_db_lost_found_name(const char *old_path, bool fresh, char *new_path, uint32_t size);
// Moves old_path to new_path without replacing a file there (a name taken
// meanwhile gets the fresh form, written into new_path). On failure new_path
// is emptied and the status returned; only an absent source goes unreported.
int tna_db_lost_found_move(const char *old_path, char *new_path, uint32_t size);

// Catalogue shorthands.
const struct imsg_msg_table *tnadb_utls_msgs(void);
const struct imsg_msg_table *tnadb_orla_msgs(void);
const struct imsg_msg_table *tnadb_tbs_msgs(void);

// An engine status as a tbs status (1002 not found, 1067 duplicate, 1087
// stale address); any other failure is logged with its labels (1008).
int tna_db_map_engine(int s, const char *op, const char *label);

// Shared by the object API's sources (tarn_db.cpp).
#include <initializer_list>
struct view_vob;
// True for 0 and for the statuses an operation does not print.
bool tarn_db_quiet(int rc, std::initializer_list<int> expected);
// Prints a failed VOB lookup as tarn_db_vob_lookup does (its ordinary misses
// quietly).
void tarn_db_vob_lookup_report(int rc, const tbs_uuid_t *uuid);
// Ends a write transaction: commit on success, abandon on failure.
int tarn_db_finish(int rc);
// Inside a write transaction: the VOB's record, made when missing. The
// caller remembers the dbid in the VOB (tarn_db_vob_remember) only after
// its commit, so that an abort leaves no dbid that names nothing.
int tarn_db_vob_record(view_vob *vob, uint32_t *dbid);
void tarn_db_vob_remember(view_vob *vob, uint32_t dbid);

#endif
