/* Little-endian access, number validation, compares, file open/commit and the
   linked queue of the engine. */
#ifndef DBENGINE_ENG_UTIL_H
#define DBENGINE_ENG_UTIL_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dbengine/eng_core.h"

/* Explicit little-endian reads and writes of unaligned words. */
inline int16_t get_le16(const void *p) {
    const unsigned char *b = static_cast<const unsigned char *>(p);
    return static_cast<int16_t>(static_cast<uint16_t>(b[0] | (b[1] << 8)));
}
inline uint16_t get_le16u(const void *p) { return static_cast<uint16_t>(get_le16(p)); }
inline int32_t get_le32(const void *p) {
    const unsigned char *b = static_cast<const unsigned char *>(p);
    return static_cast<int32_t>(static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
                                (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24));
}
inline uint32_t get_le32u(const void *p) { return static_cast<uint32_t>(get_le32(p)); }
inline void put_le16(void *p, int v) {
    unsigned char *b = static_cast<unsigned char *>(p);
    b[0] = static_cast<unsigned char>(v & 0xFF);
    b[1] = static_cast<unsigned char>((v >> 8) & 0xFF);
}
inline void put_le32(void *p, uint32_t v) {
    unsigned char *b = static_cast<unsigned char *>(p);
    b[0] = static_cast<unsigned char>(v & 0xFF);
    b[1] = static_cast<unsigned char>((v >> 8) & 0xFF);
    b[2] = static_cast<unsigned char>((v >> 16) & 0xFF);
    b[3] = static_cast<unsigned char>((v >> 24) & 0xFF);
}

/* A 64-bit hash of bytes: multiply-xorshift steps, each a bijection of the
   state for a given word, so a change of one word always changes the
   result; four lanes keep the multiplier busy. Used for the check values of
   sealed transaction logs and of pages. The same on every host. */
inline uint64_t eng_hash_mix(uint64_t h, uint64_t w) {
    h = (h ^ w) * 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 32);
}
uint64_t eng_hash(const void *data, size_t n, uint64_t seed);

/* Validation against the database in use. Each reports its error (site given)
   and returns it; on success returns 0 and stores the merged index. */
int check_record(int number, int *rec_index);   /* -3 */
int check_set(int number, int *set_index);      /* -2 */
int check_field(int number, int *fld_index);    /* -5 */
int check_dba(DB_ADDR dba);                     /* -6; file relative to the database in use */

/* Compares (below 0, 0, above 0). field is a merged field index. */
int field_compare(int field, const void *left, const void *right);
int country_compare(const unsigned char *left, const unsigned char *right, int length);
int dba_compare(DB_ADDR a, DB_ADDR b);

/* Opens through the nt file layer (flags of open(2); O_CLOEXEC is added);
   creates when open fails and O_CREAT is set. -1 with errno, and the path
   and errno kept as the task's last failed open (d_openfailure), until the
   same path opens. */
int engine_open(const char *path, int flags, int perm = 0600);
/* Keeps a failed open (err not 0) as the task's last; a path that opened
   (err 0) forgets its own earlier failure. */
void engine_note_open(const char *path, int err);
/* Commits (fsync) when OPT_SYNCFILES is on; engine_commit_always always.
   Failure: -919 reported with the file name. */
int engine_commit(int file, int desc);
int engine_commit_always(int file, int desc);

/* Small linked queue: head with first, last and cursor; nodes (next, value). */
struct link_node {
    link_node *next;
    void *value;
};
struct link_queue {
    link_node *first;
    link_node *last;
    link_node *cursor;
};
int link_queue_create(link_queue **head);              /* -904 on failure */
int link_queue_append(link_queue *head, void *value);  /* -904 */
int link_queue_push(link_queue *head, void *value);    /* -904 */
void *link_queue_first(link_queue *head);              /* cursor to first; its value or nullptr */
void *link_queue_next(link_queue *head);               /* advance; value or nullptr at end */
void link_queue_reset(link_queue *head);               /* cursor to none */
/* Frees all nodes and the head (values are the caller's); *head becomes nullptr. */
void link_queue_free(link_queue **head);

#endif
