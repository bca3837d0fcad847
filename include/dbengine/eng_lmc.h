/* The client of the lock manager: the process that shares databases between
   engine processes in the modes "s" and "x". Internal to the engine. */
#ifndef DBENGINE_ENG_LMC_H
#define DBENGINE_ENG_LMC_H

#include <cstddef>
#include <cstdint>

/* Message kinds. */
enum {
    LMSG_OPEN = 1,
    LMSG_CLOSE = 2,
    LMSG_LOCK = 3,
    LMSG_FREE = 4,
    LMSG_COMMIT_BEGIN = 5,
    LMSG_COMMIT_END = 6,
    LMSG_TIMEOUT = 7,
    LMSG_RECOVERY_DONE = 8,
    LMSG_LOGIN = 9,
    LMSG_RECOVERY_FAILED = 11,
    LMSG_CHECKPOINT = 13
};

/* The lock-manager fields of a task. */
struct lm_task_state {
    int last_kind = 0;      /* kind of the last message */
    int sock = -1;
    bool connected = false;
    int user = 0;           /* user number given at login */
};

/* Messages without a reply. With the task's lock-manager flag off they only
   record the kind (lm_last_kind) and return 0. */
int lm_checkpoint_request(void);
int lm_recovery_done(void);
int lm_recovery_failed(void);
int lm_commit_begin(const char *log_path);
int lm_commit_end(void);
/* Kind of the last message of the running task (sent or, with the flag off,
   only recorded). */
int lm_last_kind(void);

#endif
