/* The lock manager's wire format: requests with their 16-byte header and the
   three replies, all little-endian and preceded by a length word (the number
   of bytes that follow it). Internal to the engine. */
#ifndef DBENGINE_ENG_LMMSG_H
#define DBENGINE_ENG_LMMSG_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

enum {
    LM_HEADER = 16,
    LM_LOGIN_SIZE = 108,
    LM_USERID_FIELD = 80,      /* user id of the login, with its terminator */
    LM_COMMIT_BEGIN_SIZE = 1044,
    LM_PATH_FIELD = 1025,
    LM_LOGIN_REPLY_SIZE = 12,
    LM_OPEN_REPLY_NAME = 10,   /* user name of a -5 open reply, up to the recovery kind */
    LM_OPEN_REPLY_RECOVERY = 1036,
    LM_OPEN_REPLY_FILES = 1040,
    LM_LOCK_REPLY_VALUE = 12,
    LM_LOCK_REPLY_COUNT = 16,
    LM_LOCK_REPLY_ENTRIES = 20
};

/* Requests: out receives the whole message (length word set). */
std::vector<unsigned char> lm_encode_plain(int kind, int user);
/* -42 for a user id over 79 characters. */
int lm_encode_login(int pid, const char *user_id, const unsigned char taf_id[8], uint32_t taf_time,
                    std::vector<unsigned char> *out);
std::vector<unsigned char> lm_encode_open(int user, char mode, const std::vector<std::pair<uint32_t, uint32_t>> &ids);
/* LMSG_CLOSE and LMSG_FREE: the lock manager's file numbers. */
std::vector<unsigned char> lm_encode_files(int kind, int user, const std::vector<int16_t> &numbers);
std::vector<unsigned char> lm_encode_lock(int user, const std::vector<std::pair<int16_t, char>> &entries);
std::vector<unsigned char> lm_encode_commit_begin(int user, const char *log_path);
std::vector<unsigned char> lm_encode_timeout(int user, int seconds);

/* Replies, decoded from the whole message (length word included). Every
   field is bounded by the message: a reply too short for what its status
   promises, or whose length word disagrees with its size, is -917; a reply
   to another kind -915. */
struct lm_login_reply {
    int16_t status = 0;
    int16_t user = 0;
};
struct lm_open_reply {
    int16_t status = 0;
    std::string user;          /* status -5 */
    int16_t recovery = -1;
    std::vector<int16_t> numbers;
};
struct lm_lock_reply {
    int16_t status = 0;
    uint32_t value = 0;
    std::string user;          /* status -5 */
    std::vector<std::pair<int16_t, int32_t>> entries;  /* file number, change sequence */
};
int lm_decode_login(const unsigned char *p, size_t n, lm_login_reply *out);
/* files: the number of files of the open request (numbers expected with status 0). */
int lm_decode_open(const unsigned char *p, size_t n, size_t files, lm_open_reply *out);
int lm_decode_lock(const unsigned char *p, size_t n, lm_lock_reply *out);

#endif
