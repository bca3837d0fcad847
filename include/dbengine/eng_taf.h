/* The transaction activity file: the list of transaction logs whose copy into
   the database files may be unfinished. Internal to the engine. */
#ifndef DBENGINE_ENG_TAF_H
#define DBENGINE_ENG_TAF_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum {
    TAF_MAGIC = 0x3EAF,
    TAF_MAGIC_OLD = 0x1EAF,      /* older file without time and identity */
    TAF_MAGIC_JOURNAL = 0x2EAF,  /* written while the redo journal is on */
    TAF_ENTRIES = 5,
    TAF_NAMELEN = 1025,
    TAF_ENTRY = 1028,
    TAF_HEADER = 14,
    TAF_SIZE = TAF_HEADER + TAF_ENTRIES * TAF_ENTRY,        /* 5154 */
    TAF_SIZE_OLD = 2 + TAF_ENTRIES * TAF_ENTRY              /* 5142 */
};

struct taf_image {
    uint16_t magic = TAF_MAGIC;
    uint32_t created = 0;
    unsigned char id[8] = {0};
    char names[TAF_ENTRIES][TAF_NAMELEN + 1] = {};
    bool corrupt[TAF_ENTRIES] = {false, false, false, false, false};
};

/* 0xBEEF plus every byte of the name up to its terminator (at most 1025). */
uint16_t taf_checksum(const char *name, size_t max);

/* Decodes a file image: -941 for a short image or an unknown magic (a
   damaged file). An entry whose checksum or terminator is wrong is taken as
   free and flagged corrupt. */
int taf_parse(const unsigned char *data, size_t len, taf_image *out);
/* Encodes the whole file (always with the current magic): TAF_SIZE bytes. */
void taf_encode(const taf_image &img, unsigned char *out);

/* Operations on the running task's activity file (path in txn.taf_path).
   Reading creates a missing (or empty) file. */
int taf_read(taf_image *out);
/* With OPT_SYNCFILES the write is committed to disk unless `sync` is false;
   then taf_sync_due notes it for taf_sync_if_due. */
int taf_write(const taf_image &img, bool sync = true);
/* Adds a name to the first free entry; while all are in use, waits the task's
   pause and tries again up to its attempt count, then -907. */
int taf_add(const char *name);
/* Empties the entry holding the name (none: 0); `sync` as for taf_write. */
int taf_remove(const char *name, bool sync = true);
/* Commits the activity file to disk. */
int taf_sync(void);
/* With OPT_SYNCFILES, commits a write the activity file may still hold in
   memory (the last commit's removal); called before the log is written: a
   registration that comes back after a power loss must find its log whole. */
int taf_sync_if_due(void);
/* Closes the activity file (at the close of the task's databases). */
void taf_close(void);

#endif
