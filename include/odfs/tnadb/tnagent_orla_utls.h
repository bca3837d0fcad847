/* The view database's life: the state file, opening by state, the one
 * process-wide transaction under the view-database mutex, the state sync
 * timer, closing, and the mapping of engine failures to statuses.
 *
 * The process works in the view storage directory; every name is relative to
 * it: "db" (the engine's directory), "tarn_db.state", ".new_db" and
 * ".s/tarn_db.crs_file". */
#ifndef ODFS_TNADB_TNAGENT_ORLA_UTLS_H
#define ODFS_TNADB_TNAGENT_ORLA_UTLS_H

#include <cstddef>
#include <cstdint>

#include "dbengine/dbengine.h"
#include "tbs/tbs_cr.h"

struct imsg_msg_table;

typedef enum db_trans_state { DB_TRANS_NULL = 0, DB_TRANS_WRITE = 1, DB_TRANS_READ = 2 } db_trans_state;

/* Current state letter in its first byte (0: none). */
extern char db_state[4];
/* The one engine task; every engine call passes it with database -1. */
extern DB_TASK_S view_db_task;
/* ".s/tarn_db.crs_file", -1 when closed. */
extern int db_cr_file_fd;
extern db_trans_state tna_orla_db_trans_state;
/* The view storage directory as text, for messages. */
extern const char *view_home;

/* Start and stop. */
int tarn_db_init(int *created);
int tarn_db_reset(void);
int tarn_db_close(void);
void tarn_db_close_at_exit(int status, void *unused);
int tarn_db_open_by_state(int *created);
/* After a start failed: the last of the database's own names (below the
   working directory, the storage) that an open refused while the database
   was made ready, as that open recorded it: "db" or ".s" that is a link or
   no directory, a file that is a link or no regular file, one it writes
   that has a second name (a hard link) or one it cannot open. With the
   database open, a file the engine could not open when first used. Its
   name relative to the storage goes into path (size bytes) and the errno
   value of the refusal is returned; 0 when no open was refused. */
int tna_db_refused_open(char *path, size_t size);
/* Records a refused open for tna_db_refused_open (a link or a file at a
   directory's name on the path is what is recorded); forgets the record. */
void tna_db_note_refused_open(const char *path, int err);
void tna_db_forget_refused_open(void);

/* Transactions. */
/* Whether write transactions are refused now because a file the database
   holds open has a second name (a copy of the storage made of hard links
   shares it): EMLINK, or has lost its name (renamed over or removed while
   held): ENOENT, with the file's path (below view_home) in path; or 0. The
   same look a write transaction takes. */
int tna_db_write_refusal(char *path, size_t size);
int tna_db_trans_start(int write);
int tna_db_trans_start_int(int write, int check_state);
// 1 when the calling thread is inside a transaction of the view database
// (the process-wide state says only that some thread is).
int tna_db_trans_held(void);
// Inside a read transaction of the calling thread: a number that stays
// while the database stays as it is (it moves with every write transaction,
// open, close and initialisation), for what a lookup may keep from one
// read transaction to the next. 0 outside a read transaction (keep nothing).
unsigned tna_db_read_epoch(void);
/* While on (nonzero), the database is evidence being read (the Restore's
   read of the old one): every write transaction, of any thread, is refused
   (1080, as a refused write: no damage), and the lookups and directory
   reads answer from what it holds without asking the server, so that
   nothing they would store or sweep changes it. The former setting is
   returned, for the caller to put back. */
int tna_db_hold_as_evidence(int on);
/* Whether the database is held as evidence now (lock-free). */
bool tna_db_held_as_evidence(void);
/* tna_db_hold_as_evidence(1) for the life of the object. */
class tna_db_evidence_scope {
public:
    tna_db_evidence_scope() : was_(tna_db_hold_as_evidence(1)) {}
    ~tna_db_evidence_scope() { (void)tna_db_hold_as_evidence(was_); }
    tna_db_evidence_scope(const tna_db_evidence_scope &) = delete;
    tna_db_evidence_scope &operator=(const tna_db_evidence_scope &) = delete;

private:
    int was_;
};
/* While on (nonzero), the database is held by the calling thread (a
   Restore, from its read of the old database until the new one is loaded
   and the user's objects are back): a write transaction of any other
   thread is refused as held as evidence (1080), and that thread's lookups
   and directory reads answer from what the database holds, so that
   nothing of the user's goes into a database about to be set aside. The
   holding thread writes as usual. The former setting is returned. */
int tna_db_hold_for_this_thread(int on);
/* Whether the database is held, as evidence or by a thread (lock-free):
   directory reads are then not shared between threads. */
bool tna_db_held(void);
/* Whether the calling thread may not write the database now: it is held
   as evidence, or by another thread (lock-free, one load when not held). */
bool tna_db_held_from_here(void);
/* The token of the hold by a thread when the calling thread is that
   thread or acts for it, else 0. A thread given it (tna_db_act_for_hold)
   writes as the holder does: for work the holder began elsewhere (a
   directory read it put in the background). */
unsigned tna_db_hold_token(void);
/* The calling thread acts for the hold of token (0: for none) while that
   hold lasts; the former token is returned. */
unsigned tna_db_act_for_hold(unsigned token);
/* tna_db_act_for_hold(token) for the life of the object. */
class tna_db_act_for_hold_scope {
public:
    explicit tna_db_act_for_hold_scope(unsigned token) : was_(tna_db_act_for_hold(token)) {}
    ~tna_db_act_for_hold_scope() { (void)tna_db_act_for_hold(was_); }
    tna_db_act_for_hold_scope(const tna_db_act_for_hold_scope &) = delete;
    tna_db_act_for_hold_scope &operator=(const tna_db_act_for_hold_scope &) = delete;

private:
    unsigned was_;
};
/* tna_db_hold_for_this_thread(1) for the life of the object. */
class tna_db_thread_hold_scope {
public:
    tna_db_thread_hold_scope() : was_(tna_db_hold_for_this_thread(1)) {}
    ~tna_db_thread_hold_scope() { (void)tna_db_hold_for_this_thread(was_); }
    tna_db_thread_hold_scope(const tna_db_thread_hold_scope &) = delete;
    tna_db_thread_hold_scope &operator=(const tna_db_thread_hold_scope &) = delete;

private:
    int was_;
};
/* A write commit the system refused answers the status of its errno
   (tna_db_is_refused_write), any other failure 1008. */
int tna_db_trans_end(int write);
/* Whether status is that of a write the system refused (EIO, ENOSPC, EROFS,
   EFBIG, or an errno below 1000 standing as itself): it names the errno,
   and is no damage of the database. */
bool tna_db_is_refused_write(int status);
/* The status of a write the system refused with err, as
   tna_db_is_refused_write takes it; 1008 for no errno (0, or 1000 on). */
int tna_db_write_error_status(int err);
int tna_db_trans_abort(int write);
void tna_db_trans_write_check(void);
void tna_db_trans_read_check(void);

/* Database files. */
int tna_db_open_db(int quiet_schema, int cache_pages);
/* tna_db_open_db of a database that was made: each of its files must be
   there and hold what its header says (one gone or cut short is damage,
   see tna_db_found_damaged). */
int tna_db_open_made_db(int quiet_schema, int cache_pages);
int tna_db_close_db(void);
/* Whether the engine holds the database open (a start that failed on its
   files leaves it closed). */
bool tna_db_is_open(void);
/* Opens the database, when it is not open, for reading only: the engine
   writes none of its files and every write transaction is refused (1087),
   so that a database whose start failed on a write (EIO, ENOSPC) can still
   be read. A close ends it. 0 or the open's status. */
int tna_db_open_for_reading(void);
/* tna_db_open_for_reading, and where that fails for a schema version file
   or dictionary gone or damaged (of a database of this schema version, or
   whose version is what is lost), the same once those are made again as a
   new database's are, the damaged ones kept beside them (".damaged"): the
   data files then read as they were written (*remade). 0 or the open's
   status. */
int tna_db_open_for_reading_own_schema(bool *remade);
/* Whether the database is open for reading only (tna_db_open_for_reading):
   its refusal of a write (1087) is then no damage. */
bool tna_db_is_read_only(void);
/* Whether the open database's start found a page that fails its check: it
   is read as far as it reads, and every write is refused with 1087. */
bool tna_db_found_damaged(void);
/* Whether the last start found the database damaged: open for reading only
   (a page failing its check, a data or key file gone or cut short) or not
   open at all (its schema version file, dictionary, activity file or
   transaction log damaged). 1 with the damaged file's name (relative to the
   storage) in path and what is wrong with it in why; else 0. */
int tna_db_start_damage(char *path, size_t size, char *why, size_t why_size);
/* Whether the last start opened the database for reading only because the
   recovery after an agent stopped while writing it could not be written
   (its dump or its state refused a write): the status of that write, which
   every write transaction answers until the next start; else 0. The
   database is sound: a start once writes work completes the recovery. */
int tna_db_start_unwritten(void);
int tna_db_init_db(void);
int tna_db_init_schema(void);
int tna_db_mkdb_dir(void);
int tna_db_read_schema(int *version);
int tna_db_get_mtime(long long *seconds);
/* The engine cache pages for a request: QVEL_VIEW_CACHE_SIZE_EV, when it is
   one decimal integer, clamped to 64 ... 32766; else the request. */
int tna_db_cache_pages(int requested);

/* State file. */
int tna_db_state_file_open(void);
int tna_db_state_change(int letter);
int tna_db_state_file_close(void);
int tna_db_state_purify(void);
void tna_db_state_sync_timer(void *unused);
/* True while a sync timer is scheduled. */
int tna_db_state_sync_scheduled(void);

/* Readers used by the record layer. */
int tna_db_bytes_read(long owner, long dba, char *buf, unsigned len);
int tna_db_cr_read(_tbs_cr_compressed_t **out);
void tna_db_cr_free(_tbs_cr_compressed_t *cr);

/* Errors and names. */
int tna_orla_err(const char *operation, const char *object, int engine_status);
uint32_t tna_db_hash_name(const char *name);

/* Test seam: the engine call that opens the database (d_open by default;
   null puts it back). */
typedef int (*tna_db_engine_open_fn)(const char *name, const char *mode, DB_TASK_S *task);
tna_db_engine_open_fn tna_db_set_engine_open(tna_db_engine_open_fn fn);

/* Reformat (the dump and reload path, tnagent_db_reformat.h) by the state
   letter: `r` or none dumps and loads, `d` loads the dump already there, `i`
   and `n` do so only with force (else 1013). Returns 0 or a status. */
int tarn_db_reformat(int force);
/* Test seam: a function that tarn_db_reformat runs instead of the sequence
   (null removes it). Returns the previous one. */
typedef int (*tarn_db_reformat_fn)(int force);
tarn_db_reformat_fn tarn_db_set_reformat(tarn_db_reformat_fn fn);

/* Ends every build session's held releases (0: all of them). */
int tarn_db_rm_build_session(uint32_t session);

/* The two catalogues. */
/* Row of the first: a file of the view storage has a second name (a hard
   link), as a copy of the storage made of hard links gives it; one
   argument, the file's path. Said by the database and by the agent alike. */
enum { TNA_DB_ROW_SHARED_WITH_COPY = 60 };
/* Row of the first: a file the database holds lost its name (renamed over
   or removed while the view held it); one argument, the file's path. */
enum { TNA_DB_ROW_NAME_LOST = 62 };
/* Row of the first: the start's recovery could not be written; the
   storage and the refused write's status text. */
enum { TNA_DB_ROW_RECOVERY_UNWRITTEN = 63 };
extern "C" const imsg_msg_table *_tnagent_db_utls_tnadb_msg_table_adr(void);
extern "C" const imsg_msg_table *_tnagent_orla_db_tnadb_msg_table_adr(void);

#endif
