/* Transaction, log, activity-file and auxiliary state of a task. Owned by the
   transaction layer; the core default-constructs it with the task block and
   destroys it with the block. */
#ifndef DBENGINE_ENG_TXN_H
#define DBENGINE_ENG_TXN_H

#include <cstdint>
#include <string>
#include <vector>

struct link_queue;

/* The transaction log's section of one database file. */
struct log_section {
    bool active = false;          /* the file changed in this transaction */
    bool direct = false;          /* pages past its committed end went straight to the file */
    uint32_t pages = 0;           /* pages the section covers */
    uint32_t pos = 0;             /* position of the section in the log */
    uint32_t header_flag = 0;     /* the header image is set */
    std::vector<uint32_t> bitmap; /* one bit per group of 256 pages */
    std::vector<std::vector<uint32_t>> index; /* per group: 256 positions (empty: unused) */
    std::vector<std::vector<uint64_t>> sums;  /* per group: hashes of the images (sealed logs) */
    unsigned char header[20] = {0};
};

struct engine_txn_state {
    /* transaction log */
    std::string log_path;         /* full path of the log */
    int log_fd = -1;
    bool log_ready = false;       /* header and file records written */
    uint32_t log_next = 0;        /* next free position */
    uint32_t log_base = 0;        /* first position after the fixed part */
    std::vector<log_section> sections; /* per database file of the task */
    std::vector<int32_t> begin_next;   /* per file: next number of its header at d_trbegin (0: not read then) */
    bool pages_left = false;      /* a page left the cache during the transaction */
    std::vector<char> wbuf;       /* page images appended to the log, not written yet */
    uint32_t wbuf_pos = 0;        /* log position of wbuf[0] */
    size_t wbuf_len = 0;
    /* With files committed to disk the log carries a check value over all it
       holds (sealed): a log the next commit overwrote in part is never copied,
       so the log may be written again before the activity file's removal is
       on disk, and is synced together with its registration. */
    bool log_sealed = false;
    bool log_sync_due = false;    /* written, its sync rides with the registration's */
    uint64_t log_files_sum = 0;   /* hash of the file records written at creation */
    uint32_t log_journal = 0;     /* journal number last written at offset 2 */

    /* activity file, kept open from its first use to the close */
    std::string taf_path;
    int taf_fd = -1;
    std::vector<unsigned char> taf_cache; /* the file as last read or written (exclusive use) */
    bool taf_cache_clean = false;         /* every entry of taf_cache is valid */
    /* With files committed to disk: the activity file may hold a write not yet
       on disk (a removal, or one of an earlier process) that must be before the
       log is written again. */
    bool taf_sync_due = true;

    /* pending key values and file renames (6.110 lists) */
    link_queue *pending_keys = nullptr;
    link_queue *renames = nullptr;

    /* the country table came from a file ("ignorecase" line seen) */
    bool ctb_ignorecase = false;
};

#endif
