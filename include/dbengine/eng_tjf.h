/* The redo journal: after-images of every byte range a transaction changes
   ("orla.tjf") and the names of the files they belong to ("orla.tcf"), shared
   by every process of the activity file's directory; roll-forward, checkpoint
   and the commit check. Internal to the engine but for the two API calls. */
#ifndef DBENGINE_ENG_TJF_H
#define DBENGINE_ENG_TJF_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dbengine/dbengine.h"

enum : uint32_t { TJF_MAGIC = 0xC0C01EAFu, TCF_MAGIC = 0xC0C01EACu };
enum {
    TJF_VERSION = 2,
    TJF_HDR = 28,
    TJF_HDR_V1 = 9,
    TCF_HDR = 12,
    TCF_HDR_V1 = 13,
    TJF_BLOCK = 4096,
    TJF_HEAD = 12,            /* entry head */
    TJF_MAX_FILES = 20,       /* pairs in one files entry */
    TCF_NAME_MAX = 1024,
    TJF_START = 1,
    TJF_ENTRY_CHANGE = 2,
    TJF_ENTRY_FILES = 3,
    TJF_ENTRY_COMMIT = 4,
    TJF_ENTRY_ABORT = 5
};
/* Tags of change entries: the engine operation that made the change. */
enum { TJF_TAG_PAGE = 1, TJF_TAG_MAKENEW = 2, TJF_TAG_HEADER = 39 };
enum : uint32_t { TJF_LIMIT_DEFAULT = 0x10000000u, TJF_LIMIT_MIN = 0x100000u, TJF_LIMIT_MAX = 0x40000000u };
/* Outcome of tjf_committed besides errors. */
enum { TJF_NOT_COMMITTED = 2 };

/* The journal fields of a task. */
struct tjf_task_state {
    int tjf_fd = -1;
    int tcf_fd = -1;
    uint32_t current = 0;                /* journal transaction number, 0 none */
    std::vector<unsigned char> buf;      /* entry buffer (four page sizes) */
    size_t fill = 0;
    int block = 0;                       /* 0 until the files were first opened */
    uint32_t limit = TJF_LIMIT_DEFAULT;  /* checkpoint limit */
    bool checkpoint_due = false;
};

/* Headers. */
struct tjf_header {
    uint32_t magic = TJF_MAGIC, version = TJF_VERSION, end = TJF_HDR, commit_end = 0;
    uint32_t counter = 0, trunc_counter = 0, last_committed = 0;
};
void tjf_header_encode(const tjf_header &h, unsigned char out[TJF_HDR]);
void tjf_header_decode(const unsigned char in[TJF_HDR], tjf_header *h);

/* Checksums. */
uint16_t tjf_body_sum(const unsigned char *body, size_t n);
uint16_t tjf_head_sum(uint32_t number, uint16_t length, uint16_t type, uint16_t body_sum);
uint16_t tcf_checksum(const char *name, size_t max);
/* Encodes one entry (head, body, padding); returns the bytes it occupies. out
   needs (12 + n + 1) bytes. */
size_t tjf_entry_encode(unsigned char *out, uint32_t number, uint16_t type, const unsigned char *body, size_t n);
/* Encodes one commit-file entry; returns the bytes it occupies (4 + len, even). */
size_t tcf_entry_encode(std::vector<unsigned char> *out, const char *name);

/* A journal entry as read. */
struct tjf_entry {
    uint32_t pos = 0;
    uint32_t number = 0;
    uint16_t length = 0, type = 0;
    uint32_t padded = 0;
    std::vector<unsigned char> body;
};
/* Results of the readers besides statuses. */
enum { TJF_READ_END = 1, TJF_READ_JUNK = 2 };

/* File readers (used by roll-forward, checkpoint, the commit check, the files
   entry, and the fuzz targets). Entries run from *start to *end. */
int tcf_read_header(int fd, uint32_t *start, uint32_t *end);
/* Reads the entry at *pos: 0 with the name (and *pos advanced), TJF_READ_END,
   TJF_READ_JUNK (tolerant only), or a status. */
int tcf_read_entry(int fd, uint32_t *pos, uint32_t end, bool tolerant, std::string *name);
int tjf_read_header(int fd, uint32_t *start, uint32_t *end, tjf_header *h);
int tjf_read_entry(int fd, uint32_t *pos, uint32_t end, bool tolerant, size_t bufsize, tjf_entry *e);

/* Paths of the two files (next to the activity file). */
std::string tjf_path(void);
std::string tcf_path(void);

/* Engine hooks. */
void tjf_limit_reset(void);             /* at every d_open */
void tjf_begin(void);                   /* d_trbegin */
int tjf_start(void);                    /* lock grant with files inside a transaction */
int tjf_change(int file, uint32_t offset, const void *bytes, int n, int tag);
int tjf_change_slot(DB_ADDR dba, int offset_in_slot, int n, const void *bytes, int tag);
int tjf_change_page(int file, int32_t page, int offset_in_page, int n, const void *bytes, int tag);
/* A whole changed page leaving the cache inside a transaction. */
int tjf_page(int file, int32_t page, const void *buf);
int tjf_files(void);                    /* d_trend, before the activity-file add */
int tjf_commit(void);                   /* d_trend, after the activity-file add */
int tjf_abort(void);                    /* d_trabort */
void tjf_close(void);                   /* close of any database of the task */
int tjf_checkpoint(void);               /* lock reply -7 */
int tjf_rollforward(void);
/* Roll-forward at open, then the logs named in the activity file are dropped. */
int tjf_open_rollforward(void);
/* 0 committed, 2 not committed, or a status. */
int tjf_committed(uint32_t number);
/* d_trend and d_trabort: a due checkpoint is asked for. */
void tjf_checkpoint_if_due(void);
/* The journal transaction number of the running transaction (0: none). */
uint32_t tjf_current(void);

/* Magic of the activity file: 0x2EAF while the journal option is on. */
uint16_t tjf_taf_magic(void);

/* API. */
int d_checkpoint(DB_TASK_S *task);
int d_checkpointlimit(long limit, DB_TASK_S *task);

/* One-second pauses of the journal lock and the lock-manager client, in
   milliseconds: KORVID_ENGINE_PAUSE_MS when set (tests), else 1000. */
int engine_pause_ms(void);

#endif
