/* Opening and closing databases, options, and transactions with the commit
   over the transaction log and the activity file. Every call returns the
   engine status and leaves it in engine_status. */
#ifndef DBENGINE_ENG_OPEN_H
#define DBENGINE_ENG_OPEN_H

#include <cstddef>

#include "dbengine/dbengine.h"

/* Open, close, options, transactions. */
int d_open(const char *names, const char *mode, DB_TASK_S *task);
int d_close(DB_TASK_S *task);
int d_on_opt(int bits, DB_TASK_S *task);
int d_off_opt(int bits, DB_TASK_S *task);
int d_trbegin(const char *id, DB_TASK_S *task);
int d_trend(DB_TASK_S *task);
/* Whether a file the task holds open (a database file, the log, the
   activity file, the journal) has a name besides its own, as a copy made of
   hard links gives it (EMLINK), or none left, its name replaced or removed
   while held (ENOENT): 0, or the errno with the first such file's path in
   name. One fstat per held file; nothing is written. */
int d_sharedfile(char *name, size_t size, DB_TASK_S *task);
/* The last open of one of the task's files that failed since its d_open
   (a database file, the dictionary, the log, the activity file): its
   errno, with the path as opened in name; 0 when none did. What a failed
   d_open or a later call that could not open its file refused. */
int d_openfailure(char *name, size_t size, DB_TASK_S *task);
/* The file of the last page that failed its check since the task's d_open
   (its check value does not hold, or it is in use past the file's end): 1
   with the file's name as the engine names it in name; 0 when none did. */
int d_badpage(char *name, size_t size, DB_TASK_S *task);
int d_trabort(DB_TASK_S *task);
int d_syncfiles(DB_TASK_S *task);

/* The view database's name for d_init: empties the open database. */
int d_initialize(DB_TASK_S *task, int dbn);

/* Open-time recovery check: every log the activity file names is recovered
   (-920 for a journal's activity file without a lock manager). */
int recovery_check(void);
/* Recovery of one user's unfinished work, asked for by the lock manager: the
   user's log named in the activity file is recovered; a failure ends the
   process. */
int recover_user(const char *user);

/* The two commit hooks of option 0x4 (they do nothing). */
int commit_hook_before(void);
int commit_hook_after(void);

#endif
