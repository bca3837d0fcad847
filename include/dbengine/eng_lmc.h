/* The client of the lock manager: the process that shares databases between
   engine processes in the modes "s" and "x". Internal to the engine. */
#ifndef DBENGINE_ENG_LMC_H
#define DBENGINE_ENG_LMC_H

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "dbengine/eng_lmmsg.h"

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
   record the kind (lm_last_kind) and return 0; a failed send is -917. */
int lm_checkpoint_request(void);
int lm_recovery_done(void);
int lm_recovery_failed(void);
int lm_commit_begin(const char *log_path);
int lm_commit_end(void);
int lm_set_timeout(int seconds);
/* LMSG_CLOSE and LMSG_FREE with the lock manager's file numbers. */
int lm_close_request(const std::vector<int16_t> &numbers);
int lm_free_request(const std::vector<int16_t> &numbers);
/* Sends a message (user number and length word set here) and, with a reply
   buffer, reads the reply of at most `capacity` bytes after its length word:
   -917 for a failed exchange, -915 for a reply to another kind. With the flag
   off nothing is sent and a neutral reply is supplied (granted; recovery kind
   1 for an open). */
int lm_transact(std::vector<unsigned char> *msg, std::vector<unsigned char> *reply, size_t capacity);
/* The open and lock requests with their decoded replies. */
int lm_open_request(char mode, const std::vector<std::pair<uint32_t, uint32_t>> &ids, size_t total_files,
                    lm_open_reply *out);
int lm_lock_request(const std::vector<std::pair<int16_t, char>> &entries, size_t total_files, lm_lock_reply *out);
/* Connects to the lock manager published under "/dezaver_<name>" and logs
   the user in (the task's socket is kept open on success): -920 when it
   cannot be reached, -917 for a failed exchange or ten unanswered logins,
   -921 (user id in use), -922 (busy), -901 (refused) from the reply, -42 for
   a user id over 79 characters. */
int lm_login(const char *lm_name, const char *user_id, int *user_number);
/* Closes the task's connection. */
void lm_close(void);
/* Waits up to ms milliseconds (0: no limit) for a message and receives it:
   the count of bytes after the length word, -1 on failure (or a message over
   the capacity), -2 on time-out. buf receives the whole message. */
int lmsgrcv(unsigned char *buf, int sock, size_t capacity, int ms);
/* The login wait in milliseconds: KORVID_LM_LOGIN_WAIT_MS when set (tests),
   else 10000. */
int lm_login_wait_ms(void);

/* Kind of the last message of the running task (sent or, with the flag off,
   only recorded). */
int lm_last_kind(void);

#endif
