/* The transaction log: the per-user file in which the pages of a transaction
   wait until the commit copies them into the database files, and the
   automatic recovery that repeats an interrupted copy. Internal to the engine. */
#ifndef DBENGINE_ENG_TXLOG_H
#define DBENGINE_ENG_TXLOG_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

enum {
    LOG_HEADER = 6,          /* u16 file count, u32 journal transaction number */
    LOG_FILE_RECORD = 1027,  /* u16 page size, 1025-byte path */
    LOG_PATHLEN = 1025,
    LOG_SECTION_RECORD = 16, /* u32 pages, u32 position, u32 flags, u32 check value */
    LOG_GROUP = 256,         /* pages per index block */
    LOG_INDEX_BLOCK = 1024,
    LOG_PAGE_SIZE = 1024     /* page size of the log's file-table entry */
};

/* Flags of a section record: the header image is there; the log is checked
   (its check value, which leaves out the page images, and the images' own
   must hold, else it is damage). Logs of files committed to disk carry a
   check value over all of them without the second flag: one that fails it
   was written over by a later commit. */
const uint32_t LOG_FLAG_HEADER = 1u;
const uint32_t LOG_FLAG_CHECKED = 0x5C3A0000u;

/* Enters the log in the running task's file table after the database files
   (called by the open once the files are known). */
int log_setup(void);
/* Prepares the log for a transaction: created with its header and file records
   on the task's first transaction; positions and section maps reset. */
int log_prepare(void);
/* Completes the log at commit: section records, bitmaps, index blocks, headers. */
int o_flush(void);
/* Copies the transaction's pages (and headers) from the cache or the log into
   the database files. */
int o_update(void);
/* Commits to disk the files that received pages straight (pages past their
   committed end), so that they last before the log is registered. */
int log_sync_direct(void);
/* Commits fd to disk, side by side with the log when the log's sync is due
   (a sealed log is synced with its registration); failures -900 with `site`
   for fd. */
int log_sync_with(int fd, const char *path, int site);
/* True when the transaction changed any file through the log. */
bool log_has_sections(void);
/* Forgets the sections of the transaction (after commit or abort). */
void log_reset(void);

/* The number of pages the log's section of a file covers. */
uint32_t log_page_count(int file);
/* Closes the log file and forgets the sections of a database's files (-1: all). */
int log_close_database(int dbn);
/* Closes the log file. */
int log_close(void);

/* A page image to copy back, found by the recovery's reading of a log. */
struct log_copy {
    int file;          /* index in log_plan::files */
    uint32_t page;
    uint32_t pos;      /* position of the image in the log */
};
struct log_plan_file {
    std::string path;
    uint32_t page_size = 0;
    uint32_t pages = 0;
    bool header = false;
    unsigned char header_image[20] = {0};
};
struct log_plan {
    uint32_t journal = 0;
    bool sealed = false;   /* the records carry a check value */
    bool checked = false;  /* ... and one that fails it is damage */
    bool whole = true;     /* false: a sealed log, not checked, that fails its check (nothing to copy) */
    std::vector<log_plan_file> files;
    std::vector<log_copy> copies;
    /* The byte ranges [first, second) of the log the reading used, in the
       order read. The log ends with the last of them: bytes past it (left by
       an earlier, larger transaction of the task, as the log is cut only at
       its first) and the gaps between them are never read. */
    std::vector<std::pair<uint64_t, uint64_t>> spans;
};
/* Reads and checks a whole log (open descriptor) without writing anything:
   -914 for a log that cannot be read, -942 for contents that do not add up;
   a sealed log, not checked, that does not add up or fails its check value
   is S_OKAY with `whole` false and nothing to copy. */
int log_read_plan(int fd, log_plan *plan);

/* The hook of option 0x4, told of every page and header written to a
   database file; it does nothing. */
int write_hook(int file, int32_t page, const char *bytes, int len);

/* Automatic recovery of one log named in the activity file: copies its pages
   and headers into their files, syncs and closes them, removes the name from
   the activity file. Returns the status; the caller decides what a failure
   means (the open ends the process). */
int o_recover(const char *log_path);

#endif
