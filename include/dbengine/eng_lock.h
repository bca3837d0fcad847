/* Lock descriptors of record types, sets and key fields, the lock letters and
   the lock request they produce. Internal to the engine. */
#ifndef DBENGINE_ENG_LOCK_H
#define DBENGINE_ENG_LOCK_H

#include <cstdint>
#include <utility>
#include <vector>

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

#endif
