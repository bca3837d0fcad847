/* Page cache and file I/O: file headers, pages, record slots, free chains,
   on-demand opening within the open-file limit. Internal to the engine.
   Data-file addresses (dba) are relative to the database in use; `file`
   arguments are merged file indexes. */
#ifndef DBENGINE_ENG_DIO_H
#define DBENGINE_ENG_DIO_H

#include <cstdint>
#include <vector>

#include "dbengine/eng_core.h"

/* Pools (process-wide). Sizes from d_setpages; defaults 100 and 4. */
extern int dio_db_pages;     /* database pool size */
extern int dio_ovfl_pages;   /* overflow pool size */
int dio_init(void);     /* allocate at first open; grow header table / write buffer later. -904 */
void dio_free(void);    /* free the pools (last database of the last task closed) */
bool dio_pools_exist(void);
/* Drops a task's read mappings of its files (its files are being replaced). */
void dio_unmap_all(engine_task *t);
/* Drops every task's mapping of the file at this path (it is about to be cut). */
void dio_unmap_path(const char *name);

/* Record slots. */
int dio_fetch(DB_ADDR dba, char **slot, bool hold);
/* dio_fetch for a caller that has already mapped the address to its merged
   file (the file part checked against the database's files). */
int dio_fetch_in(int file, DB_ADDR dba, char **slot, bool hold);
int dio_store(DB_ADDR dba, const char *image, bool release); /* image nullptr: mark changed only */
int dio_unhold(DB_ADDR dba);

/* Nodes of the working key file (key_file_working). */
extern int key_file_working;  /* merged file index, -1 none */
int dio_node_get(int32_t node, char **page, bool hold);
int dio_node_touch(int32_t node);   /* mark changed */
int dio_node_drop(int32_t node);    /* drop the hold */

/* Free chains. */
int dio_slot_alloc(int file, int32_t *number);
int dio_slot_free(int file, int32_t number);

/* Headers. */
int dio_zero_get(int file, page_zero **hdr);  /* read on first use */
int dio_zero_flush(void);
int dio_file_id(int file, int32_t *high, int32_t *low);

/* Flush: changed pages (to the log while it holds the transaction), then the
   changed headers, then commits changed files when OPT_SYNCFILES is on. */
int dio_flush(void);
/* Makes the growth of the running task's files that pages read past their
   end are due (zeros) real; dio_flush does it after the pages and headers. */
int dio_grow_files(void);
/* Commits every file marked changed (always, or only with OPT_SYNCFILES),
   reopening closed ones, and clears their changed marks. */
int dio_sync_changed(bool always);
/* Commits the listed files, the open ones side by side; with clear_changed
   their changed marks are cleared. */
int dio_sync_files(const std::vector<int> &files, bool clear_changed);

int dio_rid_read(DB_ADDR dba, int16_t *rid);
int dio_rid_write(DB_ADDR dba, int16_t rid);

/* Files. */
int dio_file_open(int file);
int dio_close(int file);
int dio_close_all(void);              /* every open file of the running task */

/* Dropping cached pages of the running task. */
void dio_drop_file(int file);        /* every page of the file, changed or not */
void dio_drop_task(void);            /* every page of the task; headers re-read on next use */
void dio_drop_changed(void);         /* abort: drop changed pages, keep clean ones */

/* Whole pages (for the transaction layer's copy at commit). */
int dio_page_lookup(int file, int32_t page, char **buf);  /* 0 and buf when cached, 2 when not */
int dio_page_out_direct(int file, int32_t page, char *buf); /* seals, writes P bytes */
/* Seals the page unless it is sealed already, calls the write hook. */
int dio_page_stamp(int file, int32_t page, char *buf, bool sealed);
/* Writes count sealed pages, held one after another in bytes, from page first on. */
int dio_pages_write(int file, int32_t first, int count, const char *bytes);
/* The same for the copy of a logged transaction into its files: where the
   file is mapped (one-user modes) and whole there, without a system call. */
int dio_pages_copy(int file, int32_t first, int count, const char *bytes);
int dio_page_get(int file, int32_t page, char **buf, bool hold); /* any page of a file */
int dio_page_drop(int file, int32_t page);                /* drop a hold */
int dio_page_touch(int file, int32_t page);               /* mark changed */

/* Check values of pages: the first 4 bytes of every data and key page from
   page 1 on hold a hash of the rest of the page and its number, set on every
   way a page reaches its file or the transaction log. A page of zeros (grown,
   never written) holds 0: sound only where `zeros_sound` (a file that may
   hold pages in use never written). Reads of a file marked in page zero
   verify them: -940 for a page that fails (its file and page are logged). */
void dio_page_seal(char *buf, int size, int32_t page);
bool dio_page_sound(const char *buf, int size, int32_t page, bool zeros_sound);
/* Verifies every page of the file that holds a slot or node in use, read
   from the file itself (nothing cached); S_OKAY for a file without marks. */
int dio_verify_file(int file);
/* The pages that hold a slot or node in use, 1 to the result, of a data
   ('d', `slots` a page) or key file whose page zero holds `next`. No read
   uses a page past them before it is written; of page zero the reads use
   the header and the two marks only. */
int32_t dio_pages_in_use(char type, int slots, int32_t next);

/* Slot offset of a data-file slot within the file. */
int64_t dio_slot_offset(const file_entry &f, int32_t slot);

/* Statistics. */
struct dio_stats {
    long lookups, shortcut_hits, misses;
};
void dio_stats_get(dio_stats *out);
void dio_stats_reset(void);

/* Process-wide hook through which the page layer hands transaction-log work to
   the transaction layer. Any member may be null (then the page layer behaves
   as without a log). */
struct dio_log_ops {
    /* A changed page of `file` must leave the cache while a transaction runs.
       Set *logged true when it went to the log; false makes the page layer
       write it to its own file (e.g. a page appended in this transaction). */
    int (*page_out)(int file, int32_t page, const char *buf, int size, bool *logged);
    /* On a cache miss inside a transaction: fill buf from the log when it holds
       an image of the page, setting *found. */
    int (*page_in)(int file, int32_t page, char *buf, int size, bool *found);
    /* A changed header while the log holds the transaction (not committing). */
    int (*header_out)(int file, const char header[PGZEROSZ]);
    /* With OPT_HOOKS: told of every page (len = page size) or header
       (page 0, len 20) written to a database file. */
    int (*on_write)(int file, int32_t page, const char *bytes, int len);
};
void dio_set_log_ops(const dio_log_ops *ops);

/* Page-trace hook (called on misses and writes); nullptr removes it. */
typedef void (*dio_trace_hook)(int file, int32_t page, int write);
void dio_set_trace_hook(dio_trace_hook hook);

#endif
