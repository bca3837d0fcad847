/* Lock descriptors of record types, sets and key fields, the lock letters and
   the lock request they produce, the per-task lock tables of the shared modes
   and the lock calls. Internal to the engine but for the API calls. */
#ifndef DBENGINE_ENG_LOCK_H
#define DBENGINE_ENG_LOCK_H

#include <cstdint>
#include <utility>
#include <vector>

#include "dbengine/dbengine.h"

struct lock_descriptor {
    std::vector<int16_t> files;  /* task file indexes, ascending, each once */
    bool kept = false;
    char letter = 'f';
    char previous = 'f';         /* letter before the running lock call */
};

/* Outcomes of applying a letter besides a new letter and an error status. */
enum { LOCK_APPLIED = 0, LOCK_KEEP = 1, LOCK_UNCHANGED = 2 };

/* Applies a requested letter ('r', 'w', 'i', 'x', 'k') to a descriptor: the
   current letter becomes the previous one; LOCK_APPLIED with the new letter
   set, LOCK_KEEP for a keep (the caller counts the kept lock), LOCK_UNCHANGED
   for 'k' on an exclusive lock; -23 on a lock that forbids it, -24 for 'k' on
   a free item, -31 for 'w', 'i' or 'k' outside a transaction, -11 for any
   other letter. The descriptor is unchanged on an error. */
int lock_letter_apply(lock_descriptor *d, char requested, bool in_transaction);

/* State of one file: `lock_count` 0 none, n > 0 read by n, -1 write, -2 write
   intent; `excl_count` exclusive holders. */
struct lock_file_state {
    int lock_count = 0;
    int excl_count = 0;
};
/* A lock request: (lock manager's file number, letter) per file, once each. */
typedef std::vector<std::pair<int16_t, char>> lock_request;
/* Adds a file to the request for a new letter: an entry already there for
   the file takes the stronger letter; a new entry is added only when the file
   needs the lock from the lock manager. */
void lock_request_add(lock_request *req, int16_t lm_number, char letter, const lock_file_state &st);

/* The lock tables of a task (shared modes). Per-file arrays are indexed by
   the task's file index; descriptors by merged record, set and key number. */
struct lock_task_state {
    std::vector<int> lock_count;    /* as lock_file_state::lock_count */
    std::vector<int> excl_count;
    std::vector<int> keep_count;    /* kept locks; never below 0 */
    std::vector<int16_t> lm_number; /* the lock manager's number of each file */
    std::vector<lock_descriptor> recs, sets, keys;
    lock_request req;               /* lock request being built */
    std::vector<int16_t> free_req;  /* files to release */
    uint32_t reply_value = 0;       /* value of the last granted lock reply */
};

/* A caller's lock request entry: item 10000 + n record type, 20000 + n set,
   30000 + f key field (f: field index within the database); letter. */
struct LOCK_REQUEST {
    int item;
    char type;
};

/* Lock calls. Each returns 0 at once while the databases are open
   exclusively. Status 5 when the lock manager does not grant the locks. */
int d_lock(int count, const LOCK_REQUEST *requests, DB_TASK_S *task, int dbn);
int d_reclock(int rectype, const char *lock, DB_TASK_S *task, int dbn);
int d_setlock(int set, const char *lock, DB_TASK_S *task, int dbn);
int d_keylock(int field, const char *lock, DB_TASK_S *task, int dbn);
int d_recfree(int rectype, DB_TASK_S *task, int dbn);
int d_setfree(int set, DB_TASK_S *task, int dbn);
int d_keyfree(int field, DB_TASK_S *task, int dbn);
int d_freeall(DB_TASK_S *task);

/* Engine hooks of the running task. */
/* Builds the descriptors of the databases from first_db on and grows the
   per-file arrays (at an open in the lock-manager modes). */
int lock_tables_init(int first_db);
/* Empties every lock table (last close). */
void lock_tables_free(void);
/* Logs in when not connected and registers the files of the databases from
   first_db on with the lock manager, running the recovery it asks for. */
int lm_open_database(int first_db, char mode);
/* Commit: intent locks become write locks (shared state only). */
int lock_commit_upgrade(void);
/* After a commit: locks not kept are released, kept ones become read locks. */
int lock_trans_end(void);
/* After an abort: every lock of the transaction is released. */
int lock_trans_abort(void);
/* Releases the read and write locks of one database or of all (-1). */
int lock_free_database(int db);
/* Close: the lock manager is told that the task's files are closed. */
int lock_close_files(void);
/* Page access checks of the shared state: reading needs a lock on a
   non-static file (-24); writing needs a transaction or a write lock (-31)
   and a write lock on a read-locked file (-24). */
int lock_check_read(int file);
int lock_check_write(int file);
/* True when the file is write-locked or exclusively locked. */
bool lock_file_written(int file);
/* Lock letter of a record type, set or key descriptor ('s' in static
   files); kind 0 record, 1 set, 2 key number. */
char lock_letter_of(int kind, int index);

#endif
