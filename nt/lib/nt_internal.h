// Internals shared by the modules of the nt platform library.
#ifndef KORVID_NT_INTERNAL_H
#define KORVID_NT_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "nt/nt.h"

// Per-thread block: the allocations made from it and the thread's cached
// account records, released at thread exit.
struct nt_thread_alloc_hdr;
struct nt_thread_block {
    nt_thread_alloc_hdr *allocs;
    void *user_sid;
    void *primary_group;
    void *token_groups;
    void *group_list;
};

// Lock guard over the library lock.
struct nt_lock_guard {
    nt_lock_guard()
    {
        nt_enter_lock();
    }
    ~nt_lock_guard()
    {
        nt_leave_lock();
    }
    nt_lock_guard(const nt_lock_guard &) = delete;
    nt_lock_guard &operator=(const nt_lock_guard &) = delete;
};

// Full, normalised multibyte path ('/' separators) within the current
// long-path limit; 0, or -1 with errno (ENAMETOOLONG when too long).
int nt_full_path_mb(const char *path, char *out, size_t out_bytes);

// statfs of a full path, or of its nearest existing ancestor; 0 or -1.
struct statfs;
int nt_statfs_nearest(const char *full, struct statfs *fs);

// Product home built into the library (the install prefix).
const char *nt_builtin_product_home();

// Text of a Windows error from the library's table, or null.
const char *nt_win32_error_text(DWORD code);

// Registry tables.
struct ntregy_param_def {
    const char *name; // null for a reserved row
    HKEY root;
    DWORD type;
};
struct ntregy_lyra_def {
    const char *name;
    DWORD type;
    DWORD number;     // default of a number row
    const char *text; // default of a text row
    int install;
};
extern const ntregy_param_def ntregy_param_table[NTREGY_PARAM_ROWS];
extern const ntregy_lyra_def ntregy_lyra_table[NTREGY_LYRA_ROWS];

// Milliseconds of a monotonic clock.
uint64_t nt_tick_count();

#endif
