// Internals shared by the modules of the nt platform library.
#ifndef KORVID_NT_INTERNAL_H
#define KORVID_NT_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "nt/nt.h"

#include <functional>

// Per-thread block: the allocations made from it and the thread's cached
// account records, released at thread exit.
struct nt_thread_alloc_hdr;
struct nt_thread_block {
    nt_thread_alloc_hdr *allocs;
    void *user_sid;
    void *primary_group;
    void *token_groups;
    void *group_list;
    // Account and group records, by name and by SID, and the primary
    // group of the last account record.
    void *pw_by_name;
    void *pw_by_sid;
    void *pw_group_sid[2];
    void *gr_by_name;
    void *gr_by_sid;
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

// The machine-wide caches (nt_cache.cpp). Never called with the library
// lock held: the table provider takes that lock itself.
enum nt_cache_id {
    NT_CACHE_NAME_SID_SHARED,  // product group name -> SID
    NT_CACHE_SID_UID,          // SID -> numeric id
    NT_CACHE_NAME_SID_PRIVATE, // primary-group and group names -> SID
    NT_CACHE_SID_TPO,          // domain SID -> {name, id offset}
    NT_CACHE_TPO_SID,          // id offset -> {name, domain SID}
    NT_CACHE_COUNT
};
enum nt_cache_key { NT_CACHE_KEY_STR, NT_CACHE_KEY_INT, NT_CACHE_KEY_SID };
struct nt_cache_def {
    const char *name;
    unsigned char identifier[16];
    unsigned capacity;
    unsigned key_bytes;
    unsigned data_bytes;
    nt_cache_key key;
    unsigned flags;
};
extern const nt_cache_def nt_cache_defs[NT_CACHE_COUNT];

// A whole value of exactly size bytes under key; false when absent, on any
// failure, or without the table.
bool nt_cache_lookup(nt_cache_id id, const void *key, void *data, unsigned size);
bool nt_cache_enter(nt_cache_id id, const void *key, const void *data, unsigned size);
bool nt_cache_present(nt_cache_id id);
// Operations on one table under its cross-process lock.
struct nt_cache_scan {
    const nt_phash_ops_t &ops;
    nt_phash_table_t *table;
    bool next(nt_phash_cursor_t **cursor, void *key, unsigned key_length, void *data,
              unsigned data_length);
    void term(nt_phash_cursor_t **cursor);
    bool enter(const void *key, const void *data, unsigned size);
};
// Runs body under the table's lock; 0 without the table or when the lock
// fails (body not run), else 1.
int nt_cache_with_lock(nt_cache_id id, const std::function<void(nt_cache_scan &)> &body);
// Prints a table: "%s\n" with its name, one line per entry from line(key,
// data), "    Empty\n" when there is none (or no table), then "\n".
void nt_cache_dump(nt_cache_id id, const std::function<void(const void *, const void *)> &line);

// SIDs (nt_sid.cpp, nt_sid_msgs.cpp). Computed well-known entries have a
// sub-authority count of 0xff in the table.
extern const nt_sid_t nt_well_known_sids[NT_WKSID_COUNT];
// Heap copy of the used part of a SID record.
void *nt_sid_alloc_copy(const nt_sid_t &sid);
// The account domain's Administrator (RID 500), for the process.
const void *nt_account_administrator_sid();

// Accounts (nt_acct.cpp, nt_acct_msgs.cpp).
struct nt_well_known_name {
    int index; // into nt_well_known_sids
    const char *domain;
    const char *name;
    int type;
};
extern const nt_well_known_name nt_well_known_names[];
extern const size_t nt_well_known_name_count;
extern const char *const nt_account_type_names[11];
extern const char nt_gecos_stops[];
extern const char nt_qvgroup_alphabet[65];
extern const unsigned char nt_qvgroup_mix[64];
// Drops the process-wide account answers (part of nt_flush_caches).
void nt_acct_flush_process();

// Milliseconds of a monotonic clock.
uint64_t nt_tick_count();

#endif
