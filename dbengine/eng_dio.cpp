// Page cache and file I/O: on-demand file opening within the open-file limit,
// the page pools with hashing and clock replacement, headers and free chains.
#include "dbengine/eng_dio.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <vector>

#include "dbengine/eng_dict.h"
#include "dbengine/eng_error.h"
#include "dbengine/eng_io.h"
#include "dbengine/eng_tjf.h"
#include "dbengine/eng_util.h"

int dio_db_pages = 100;
int dio_ovfl_pages = 4;
int key_file_working = -1;

namespace {

struct cache_page {
    engine_task *task = nullptr;  // owner; nullptr: free entry
    int file = -1;
    int32_t page = 0;
    int hash_next = -1;
    bool used = false;
    bool changed = false;
    int16_t holds = 0;
    // Place of this entry's note in its owner's changed-page list, or -1:
    // an entry is noted at most once, and leaves the list when it is reused.
    int note = -1;
    int64_t ovfl_pos = 0;
    // Page image: in the pool's slab or in `own`. A linked entry's buffer is
    // copied into its bucket (at the chain's head) and the shortcut, so it
    // changes only while the entry is out of its chain.
    char *buf = nullptr;
    size_t buf_size = 0;
    std::unique_ptr<char[]> own;    // a page larger than the slab's pages
};

// The pool's block of page buffers: anonymous memory, so a large pool can
// take huge pages and its first touches fault in 2 MiB steps, not 4 KiB.
struct slab_unmap {
    size_t len = 0;
    void operator()(char *p) const {
        if (p != nullptr) ::munmap(p, len);
    }
};
using slab_ptr = std::unique_ptr<char, slab_unmap>;

slab_ptr slab_create(size_t len) {
    if (len == 0) return slab_ptr(nullptr, slab_unmap{0});
    void *p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    const size_t huge = size_t(2) << 20;
    if (len >= 2 * huge) (void)::madvise(p, len, MADV_HUGEPAGE);  // advice only: may be refused
    return slab_ptr(static_cast<char *>(p), slab_unmap{len});
}

struct pool {
    std::vector<cache_page> pages;
    // One block of page buffers, touched only as entries come into use.
    slab_ptr slab;
    size_t slab_page = 0;
    // Head of each hash chain, with a copy of the head's owner, file, page
    // and buffer: a lookup that the head answers reads no page entry (one
    // memory access fewer on the way to the page, which a key descent pays
    // at every level). One bucket fills half a cache line.
    struct alignas(32) bucket {
        engine_task *task = nullptr;
        char *buf = nullptr;
        int file = -1;
        int32_t page = 0;
        int head = -1;
    };
    std::vector<bucket> buckets;
    int hand = 0;
    // One-entry shortcut of the last page found.
    engine_task *sc_task = nullptr;
    int sc_file = -1;
    int32_t sc_page = 0;
    int sc_index = -1;
    char *sc_buf = nullptr;
};

bool g_pools = false;
pool g_db;
pool g_ovfl;
dio_stats g_stats = {0, 0, 0};
const dio_log_ops *g_log = nullptr;
dio_trace_hook g_trace = nullptr;

size_t bucket_of(const pool &p, int file, int32_t page) {
    // Below 2^24 + 256, so a 32-bit division (a fraction of a 64-bit one's cost) gives the same bucket.
    uint32_t v = ((static_cast<uint32_t>(page) * 256u) % 16777216u) + (static_cast<uint32_t>(file) % 256u);
    return static_cast<size_t>(v % static_cast<uint32_t>(p.buckets.size()));
}

void pool_create(pool &p, int size, int nbuckets, size_t page_size) {
    p.pages.clear();
    p.pages.resize(static_cast<size_t>(size));
    p.slab = slab_create(page_size * static_cast<size_t>(size));
    p.slab_page = page_size;
    for (size_t i = 0; i < p.pages.size() && p.slab; ++i) {
        p.pages[i].buf = p.slab.get() + i * page_size;
        p.pages[i].buf_size = page_size;
    }
    p.buckets.assign(static_cast<size_t>(nbuckets), pool::bucket{});
    p.hand = 0;
    p.sc_task = nullptr;
    p.sc_index = -1;
}

void set_head(pool &p, pool::bucket &bk, int idx) {
    bk.head = idx;
    if (idx < 0) {
        bk.task = nullptr;
        bk.buf = nullptr;
        bk.file = -1;
        bk.page = 0;
        return;
    }
    const cache_page &h = p.pages[static_cast<size_t>(idx)];
    bk.task = h.task;
    bk.buf = h.buf;
    bk.file = h.file;
    bk.page = h.page;
}

// Whether entry `idx` of the database pool has a note in its owner's list.
bool noted(const cache_page &e, int idx) {
    return e.task != nullptr && e.note >= 0 && static_cast<size_t>(e.note) < e.task->dirty.size() &&
           e.task->dirty[static_cast<size_t>(e.note)] == idx;
}

// Takes the note of entry `idx` out of its owner's list (the last note
// moves into its place).
void drop_note(int idx) {
    cache_page &e = g_db.pages[static_cast<size_t>(idx)];
    if (noted(e, idx)) {
        std::vector<int> &d = e.task->dirty;
        int last = d.back();
        d[static_cast<size_t>(e.note)] = last;
        g_db.pages[static_cast<size_t>(last)].note = e.note;
        d.pop_back();
    }
    e.note = -1;
}

// Empties the task's list, or keeps only the notes of the entries still
// changed.
void clear_notes(engine_task *t, bool keep_changed) {
    std::vector<int> keep;
    for (int i : t->dirty) {
        if (static_cast<size_t>(i) >= g_db.pages.size()) continue;
        cache_page &e = g_db.pages[static_cast<size_t>(i)];
        if (e.task != t) continue;
        e.note = -1;
        if (keep_changed && e.changed) {
            e.note = static_cast<int>(keep.size());
            keep.push_back(i);
        }
    }
    t->dirty.swap(keep);
}

void unlink_entry(pool &p, int idx) {
    cache_page &e = p.pages[static_cast<size_t>(idx)];
    if (e.task == nullptr) return;
    if (&p == &g_db) drop_note(idx);
    pool::bucket &bk = p.buckets[bucket_of(p, e.file, e.page)];
    int *link = &bk.head;
    while (*link != -1 && *link != idx) link = &p.pages[static_cast<size_t>(*link)].hash_next;
    if (*link == idx) *link = e.hash_next;
    if (link == &bk.head) set_head(p, bk, bk.head);
    e.hash_next = -1;
    if (p.sc_index == idx) p.sc_index = -1;
    e.task = nullptr;
    e.file = -1;
    e.page = 0;
    e.used = e.changed = false;
    e.holds = 0;
    e.ovfl_pos = 0;
}

// The entry of (t, file, page) in the pool, or -1; *buf (when not null) gets
// its buffer.
int lookup(pool &p, engine_task *t, int file, int32_t page, char **buf = nullptr) {
    if (p.buckets.empty()) return -1;
    if (&p == &g_db) ++g_stats.lookups;
    if (p.sc_index >= 0 && p.sc_task == t && p.sc_file == file && p.sc_page == page) {
        if (&p == &g_db) ++g_stats.shortcut_hits;
        if (buf != nullptr) *buf = p.sc_buf;
        return p.sc_index;
    }
    const pool::bucket &bk = p.buckets[bucket_of(p, file, page)];
    int i = bk.head;
    if (i < 0) return -1;
    char *b = bk.buf;
    if (bk.task != t || bk.file != file || bk.page != page) {
        for (i = p.pages[static_cast<size_t>(i)].hash_next; i != -1; i = p.pages[static_cast<size_t>(i)].hash_next) {
            const cache_page &e = p.pages[static_cast<size_t>(i)];
            if (e.task == t && e.file == file && e.page == page) break;
        }
        if (i < 0) return -1;
        b = p.pages[static_cast<size_t>(i)].buf;
    }
    p.sc_task = t;
    p.sc_file = file;
    p.sc_page = page;
    p.sc_index = i;
    p.sc_buf = b;
    if (buf != nullptr) *buf = b;
    return i;
}

// Marks a database-pool entry changed and notes it in its task's list
// (once: the list never holds more notes than the pool has entries).
void mark_changed(int idx) {
    cache_page &e = g_db.pages[static_cast<size_t>(idx)];
    if (e.changed) return;
    e.changed = true;
    if (noted(e, idx)) return;
    std::vector<int> &d = e.task->dirty;
    e.note = static_cast<int>(d.size());
    d.push_back(idx);
}

bool file_ok(int file) { return file >= 0 && static_cast<size_t>(file) < eng_task->files.size(); }

void mark_slot_used(int fd) {
    engine_task *t = eng_task;
    if (fd >= 0 && static_cast<size_t>(fd) < t->open_files.size()) t->open_files[static_cast<size_t>(fd)].used = true;
}

bool log_takes_pages(const engine_task *t) {
    return g_log != nullptr && g_log->page_out != nullptr && t->trans_id[0] != '\0' &&
           (t->options & OPT_TRLOGGING) != 0 && !t->committing;
}

// Closes the file after a direct access when the task asks for it.
void maybe_close_after(int file) {
    if (eng_task->options & OPT_CLOSEFILES) dio_close(file);
}

// The read mapping of an open data or key file (made on its first miss;
// `grown`: the file has bytes past the mapped length, look again). None in
// the shared modes (another process may cut a file) or when files are closed
// after each access.
eio_map *map_of(int file, bool grown) {
    engine_task *t = eng_task;
    const file_entry &f = t->files[static_cast<size_t>(file)];
    if (t->lock_mgr || (t->options & OPT_CLOSEFILES) || (f.type != 'd' && f.type != 'k') || f.desc < 0) return nullptr;
    if (t->maps.size() < t->files.size()) t->maps.resize(t->files.size());
    eio_map &m = t->maps[static_cast<size_t>(file)];
    if ((m.base == nullptr || grown) && eio_map_file(f.desc, &m) != 0) return nullptr;
    return m.base != nullptr ? &m : nullptr;
}

void unmap_file(engine_task *t, int file) {
    if (file >= 0 && static_cast<size_t>(file) < t->maps.size()) eio_unmap(&t->maps[static_cast<size_t>(file)]);
}

// How a read of the page verifies it: not at all, unless the file carries
// check values and the page holds a slot or node that was in use when the
// header was read (its header read on first use); then by its check value,
// and where the file's allocated pages are always written, a page of zeros
// (or none at all, past the end) fails too.
enum page_check { CHECK_NONE, CHECK_SUM, CHECK_WRITTEN };

int page_checked(int file, int32_t page, page_check *check) {
    const file_entry &f = eng_task->files[static_cast<size_t>(file)];
    *check = CHECK_NONE;
    if (f.type != 'd' && f.type != 'k') return S_OKAY;
    page_zero *z = nullptr;
    int rc = dio_zero_get(file, &z);
    if (rc != S_OKAY) return rc;
    if (!z->checked || page < 1) return S_OKAY;
    int64_t first = f.type == 'd' ? static_cast<int64_t>(page - 1) * (f.slots > 0 ? f.slots : 1) + 1 : page;
    if (first < z->next_read) *check = z->written ? CHECK_WRITTEN : CHECK_SUM;
    return S_OKAY;
}

bool page_fails(const char *buf, int size, int32_t page, page_check check) {
    return check != CHECK_NONE && !dio_page_sound(buf, size, page, check == CHECK_SUM);
}

// A page whose check value does not hold: damage of its file, named in the
// log with the page (never an error of the device: that read failed).
int page_damaged(const file_entry &f, int32_t page, bool from_log) {
    eng_task->bad_page = f.name;
    engine_message(361, ENGINE_MSG_ERROR, "%s page %d fails its check%s: the file is damaged", f.name, page,
                   from_log ? " (image in the transaction log)" : "");
    return engine_error(S_BADPAGE, 361, "%s page %d", f.name, page);
}

// A page in use that lies past the end of its file: the file was cut.
int page_missing(const file_entry &f, int32_t page) {
    eng_task->bad_page = f.name;
    engine_message(361, ENGINE_MSG_ERROR, "%s page %d is in use but past the end of the file: the file is damaged",
                   f.name, page);
    return engine_error(S_BADPAGE, 361, "%s page %d", f.name, page);
}

int page_in(int file, int32_t page, char *buf) {
    engine_task *t = eng_task;
    file_entry &f = t->files[static_cast<size_t>(file)];
    int P = f.page_size;
    // No page lies beyond the largest file the engine makes (2^31 - 1 bytes).
    if (page < 0 || static_cast<int64_t>(page) * P > 2147483647LL - P)
        return engine_error(S_BADSEEK, 301, "%s page %d", f.name, page);
    page_check check = CHECK_NONE;
    int rc = page_checked(file, page, &check);
    if (rc != S_OKAY) return rc;
    if ((t->trans_id[0] != '\0' || t->log_has_pages) && g_log != nullptr && g_log->page_in != nullptr) {
        bool found = false;
        rc = g_log->page_in(file, page, buf, P, &found);
        if (rc != S_OKAY) return rc;
        if (found) {
            if (page_fails(buf, P, page, check)) return page_damaged(f, page, true);
            return S_OKAY;
        }
    }
    rc = dio_file_open(file);
    if (rc != S_OKAY) return rc;
    int64_t off = static_cast<int64_t>(page) * P;
    // A miss is a copy from the file's mapping where it covers the page;
    // past it a read, and when that finds the whole page the file has grown:
    // the mapping follows it for the next misses.
    const eio_map *m = map_of(file, false);
    if (m != nullptr && !(t->options & OPT_READONLY)) {
        // A mapped file changes length only through this task, so a page at
        // or past its known end is new: zeros, read from nowhere. The file
        // grows to cover it when the page is written, or before anyone can
        // look at the length (flush, sync, close).
        int64_t known = eio_known_size(f.desc);
        if (known >= 0 && off >= known) {
            if (check == CHECK_WRITTEN) return page_missing(f, page);
            std::memset(buf, 0, static_cast<size_t>(P));
            eio_grow_later(f.desc, off + P);
            mark_slot_used(f.desc);
            return S_OKAY;
        }
    }
    ssize_t n = -1;
    for (int tries = 0; tries < 6; ++tries) {
        n = eio_read_mapped(f.desc, m, off, buf, static_cast<size_t>(P));
        if (n >= 0 || errno != EINVAL) break;
    }
    if (m != nullptr && n == P && static_cast<uint64_t>(off) + static_cast<uint64_t>(P) > m->len) map_of(file, true);
    if (n < 0) return engine_error(S_BADREAD, 302, "%s page %d: %d", f.name, page, errno);
    if (n == P && page_fails(buf, P, page, check)) return page_damaged(f, page, false);
    if (n < P && check == CHECK_WRITTEN) return page_missing(f, page);
    if (n < P) {
        // Past the end of the file: a page of zeros, written at its place
        // (a read-only task, whose files are open for reading, only reads).
        std::memset(buf + n, 0, static_cast<size_t>(P - n));
        if (t->options & OPT_READONLY) {
            mark_slot_used(f.desc);
            maybe_close_after(file);
            return S_OKAY;
        }
        ssize_t w = eio_write_at(f.desc, off, buf, static_cast<size_t>(P));
        if (w < 0) return engine_error(S_BADWRITE, 303, "%s page %d: %d", f.name, page, errno);
        if (w != P) return engine_error(S_NOSPACE, 304, "%s page %d", f.name, page);
    }
    mark_slot_used(f.desc);
    maybe_close_after(file);
    return S_OKAY;
}

int page_out(int file, int32_t page, char *buf) {
    engine_task *t = eng_task;
    file_entry &f = t->files[static_cast<size_t>(file)];
    int P = f.page_size;
    if (page < 0 || static_cast<int64_t>(page) * P > 2147483647LL - P)
        return engine_error(S_BADSEEK, 360, "%s page %d", f.name, page);
    int rc = dio_file_open(file);
    if (rc != S_OKAY) return rc;
    dio_page_seal(buf, P, page);
    if ((t->options & OPT_HOOKS) && g_log != nullptr && g_log->on_write != nullptr) {
        rc = g_log->on_write(file, page, buf, P);
        if (rc != S_OKAY) return rc;
    }
    int64_t off = static_cast<int64_t>(page) * P;
    ssize_t n = eio_write_at(f.desc, off, buf, static_cast<size_t>(P));
    if (n < 0) return engine_error(S_BADWRITE, 305, "%s page %d: %d", f.name, page, errno);
    if (n != P) return engine_error(S_NOSPACE, 306, "%s page %d", f.name, page);
    f.flags |= FILE_CHANGED;
    mark_slot_used(f.desc);
    if (g_trace != nullptr) g_trace(file, page, 1);
    maybe_close_after(file);
    return S_OKAY;
}

// Writes a changed entry out of the cache: to the log when the owner's
// transaction holds it (or when forced by overflow), else to its file.
int write_entry(cache_page &e, bool to_log) {
    engine_task *caller = eng_task;
    if (e.task != caller) task_make_running(e.task);
    int rc = S_OKAY;
    bool logged = false;
    // The image the journal and the log keep carries its check value, so a
    // copy of it into the file needs no other.
    if (to_log) {
        dio_page_seal(e.buf, eng_task->files[static_cast<size_t>(e.file)].page_size, e.page);
        rc = tjf_page(e.file, e.page, e.buf);
    }
    if (rc == S_OKAY && to_log && g_log != nullptr && g_log->page_out != nullptr) {
        rc = g_log->page_out(e.file, e.page, e.buf, eng_task->files[static_cast<size_t>(e.file)].page_size,
                             &logged);
        if (rc == S_OKAY && logged) {
            eng_task->log_has_pages = true;
            eng_task->files[static_cast<size_t>(e.file)].flags |= FILE_CHANGED;
        }
    }
    if (rc == S_OKAY && !logged) rc = page_out(e.file, e.page, e.buf);
    if (rc == S_OKAY) e.changed = false;
    if (e.task != caller) task_make_running(caller);
    return rc;
}

// Moves the clock hand one entry on (no division: the scan takes this step
// for every entry it passes).
void clock_advance(pool &p, size_t size) {
    if (static_cast<size_t>(++p.hand) >= size) p.hand = 0;
}

// Takes an entry of the pool for a new page by clock replacement.
int take_entry(pool &p, int *out) {
    size_t size = p.pages.size();
    if (size == 0) return engine_error(S_FAULT, 307, nullptr);
    for (size_t step = 0; step < 2 * size; ++step) {
        int idx = p.hand;
        clock_advance(p, size);
        cache_page &e = p.pages[static_cast<size_t>(idx)];
        if (e.task == nullptr) {
            *out = idx;
            return S_OKAY;
        }
        if (e.holds > 0) continue;
        if (e.used) {
            e.used = false;
            continue;
        }
        if (!e.changed) {
            unlink_entry(p, idx);
            *out = idx;
            return S_OKAY;
        }
        bool in_trans = e.task->trans_id[0] != '\0' && !e.task->committing;
        if (!in_trans || e.task->overflow) {
            // Outside a transaction the page goes to its file; in overflow
            // mode to the transaction log.
            int rc = write_entry(e, in_trans);
            if (rc != S_OKAY) return rc;
            unlink_entry(p, idx);
            *out = idx;
            return S_OKAY;
        }
    }
    // Every page is held or changed inside a transaction: overflow mode, the
    // next changed page goes to the transaction log.
    for (size_t step = 0; step < size; ++step) {
        int idx = p.hand;
        clock_advance(p, size);
        cache_page &e = p.pages[static_cast<size_t>(idx)];
        if (e.task == nullptr || e.holds > 0 || !e.changed) continue;
        e.task->overflow = true;
        int rc = write_entry(e, true);
        if (rc != S_OKAY) return rc;
        unlink_entry(p, idx);
        *out = idx;
        return S_OKAY;
    }
    return engine_error(S_FAULT, 308, nullptr);
}

// Finds or loads a page of the running task in the database pool: its entry
// and buffer.
int page_find(int file, int32_t page, int *out, char **buf) {
    engine_task *t = eng_task;
    if (!g_pools) return engine_error(S_NOWORK, 309, nullptr);
    int idx = lookup(g_db, t, file, page, buf);
    if (idx >= 0) {
        *out = idx;
        return S_OKAY;
    }
    ++g_stats.misses;
    if (g_trace != nullptr) g_trace(file, page, 0);
    int rc = take_entry(g_db, &idx);
    if (rc != S_OKAY) return rc;
    cache_page &e = g_db.pages[static_cast<size_t>(idx)];
    size_t need = static_cast<size_t>(t->page_size > 0 ? t->page_size : t->files[static_cast<size_t>(file)].page_size);
    if (need < static_cast<size_t>(t->files[static_cast<size_t>(file)].page_size))
        need = static_cast<size_t>(t->files[static_cast<size_t>(file)].page_size);
    if (e.buf_size < need) {
        e.own.reset(new char[need]);
        e.buf = e.own.get();
        e.buf_size = need;
    }
    rc = page_in(file, page, e.buf);
    if (rc != S_OKAY) return rc;  // the entry stays free
    e.task = t;
    e.file = file;
    e.page = page;
    e.used = true;
    e.changed = false;
    e.holds = 0;
    pool::bucket &bk = g_db.buckets[bucket_of(g_db, file, page)];
    e.hash_next = bk.head;
    set_head(g_db, bk, idx);
    g_db.sc_task = t;
    g_db.sc_file = file;
    g_db.sc_page = page;
    g_db.sc_index = idx;
    g_db.sc_buf = e.buf;
    *out = idx;
    *buf = e.buf;
    return S_OKAY;
}

// Maps a database-relative file number to the merged index.
int map_file(DB_ADDR dba, int *file) {
    db_entry *db = task_db();
    int rel = ENGINE_ADDR_FILE(dba);
    if (db == nullptr || rel >= db->file_count) return engine_error(S_SYSERR, 310, "file %d", rel);
    *file = db->file_off + rel;
    return S_OKAY;
}

// Lock checks of the shared modes (the lock tables decide).
int check_read_lock(int file) { return lock_check_read(file); }
int check_write_lock(int file) { return lock_check_write(file); }

// Locates a data-file slot: merged file, page and byte offset within the page.
int slot_place_in(int file, DB_ADDR dba, int32_t *page, int *offset);

int slot_place(DB_ADDR dba, int *file, int32_t *page, int *offset) {
    int rc = map_file(dba, file);
    if (rc != S_OKAY) return rc;
    return slot_place_in(*file, dba, page, offset);
}

int slot_place_in(int file, DB_ADDR dba, int32_t *page, int *offset) {
    const file_entry &f = eng_task->files[static_cast<size_t>(file)];
    if (f.type != 'd') return engine_error(S_SYSERR, 314, "%s", f.name);
    int32_t slot = ENGINE_ADDR_SLOT(dba);
    page_zero *pz = nullptr;
    int rc = dio_zero_get(file, &pz);
    if (rc != S_OKAY) return rc;
    if (slot <= 0 || slot >= pz->next) return engine_error(S_INVADDR, 315, "0x%08x", dba);
    *page = (slot - 1) / f.slots + 1;
    *offset = 4 + ((slot - 1) % f.slots) * f.slot_size;
    return S_OKAY;
}

int node_place(int32_t node, int *file) {
    engine_task *t = eng_task;
    if (key_file_working < 0 || !file_ok(key_file_working) || t->files[static_cast<size_t>(key_file_working)].type != 'k')
        return engine_error(S_NOWORK, 316, nullptr);
    *file = key_file_working;
    page_zero *pz = nullptr;
    int rc = dio_zero_get(*file, &pz);
    if (rc != S_OKAY) return rc;
    if (node < 1 || node >= pz->next)
        return engine_error(S_KEYERR, 317, "%s node %d (next %d)", t->files[static_cast<size_t>(*file)].name, node,
                            pz->next);
    return S_OKAY;
}

int zero_write(int file) {
    engine_task *t = eng_task;
    file_entry &f = t->files[static_cast<size_t>(file)];
    page_zero &z = t->pgzero[static_cast<size_t>(file)];
    unsigned char b[PGZEROSZ];
    put_le32(b, static_cast<uint32_t>(z.free_head));
    put_le32(b + 4, static_cast<uint32_t>(z.next));
    put_le32(b + 8, static_cast<uint32_t>(z.ts));
    put_le32(b + 12, static_cast<uint32_t>(z.id_high));
    put_le32(b + 16, static_cast<uint32_t>(z.id_low));
    if (log_takes_pages(t) && g_log->header_out != nullptr) {
        int rc = tjf_change(file, 0, b, PGZEROSZ, TJF_TAG_HEADER);
        if (rc == S_OKAY) rc = g_log->header_out(file, reinterpret_cast<const char *>(b));
        if (rc != S_OKAY) return rc;
        z.changed = false;
        return S_OKAY;
    }
    int rc = dio_file_open(file);
    if (rc != S_OKAY) return rc;
    if ((t->options & OPT_HOOKS) && g_log != nullptr && g_log->on_write != nullptr) {
        rc = g_log->on_write(file, 0, reinterpret_cast<const char *>(b), PGZEROSZ);
        if (rc != S_OKAY) return rc;
    }
    ssize_t n = eio_write_at(f.desc, 0, b, PGZEROSZ);
    if (n < 0) return engine_error(S_BADWRITE, 318, "%s: %d", f.name, errno);
    if (n != PGZEROSZ) return engine_error(S_NOSPACE, 319, "%s", f.name);
    f.flags |= FILE_CHANGED;
    z.changed = false;
    rc = engine_commit(file, f.desc);
    if (rc != S_OKAY) return rc;
    maybe_close_after(file);
    return S_OKAY;
}

}  // namespace

namespace {

uint32_t page_sum(const char *buf, int size, int32_t page) {
    uint64_t h = eng_hash(buf + 4, static_cast<size_t>(size - 4), static_cast<uint32_t>(page));
    uint32_t v = static_cast<uint32_t>(h ^ (h >> 32));
    return v != 0 ? v : 1;  // 0 is the value of a page of zeros only
}

}  // namespace

void dio_page_seal(char *buf, int size, int32_t page) { put_le32(buf, page_sum(buf, size, page)); }

bool dio_page_sound(const char *buf, int size, int32_t page, bool zeros_sound) {
    uint32_t held = get_le32u(buf);
    if (held == page_sum(buf, size, page)) return true;
    if (held != 0 || !zeros_sound) return false;
    for (int i = 4; i < size; ++i)
        if (buf[i] != 0) return false;
    return true;
}

int dio_verify_file(int file) {
    if (!file_ok(file)) return engine_error(S_SYSERR, 362, "file %d", file);
    engine_task *t = eng_task;
    const file_entry &f = t->files[static_cast<size_t>(file)];
    if (f.type != 'd' && f.type != 'k') return S_OKAY;
    // A file not made yet (a new database's initialisation makes it) holds nothing.
    struct stat st;
    if (f.status != 'o' && ::stat(f.name, &st) != 0 && errno == ENOENT) return S_OKAY;
    page_zero *z = nullptr;
    int rc = dio_zero_get(file, &z);
    if (rc != S_OKAY || !z->checked) return rc;
    const int32_t last = dio_pages_in_use(f.type, f.slots, z->next_read);
    const int P = f.page_size;
    const int kChunk = 64;
    std::vector<char> buf(static_cast<size_t>(kChunk) * static_cast<size_t>(P));
    for (int32_t first = 1; first <= last; first += kChunk) {
        if ((rc = dio_file_open(file)) != S_OKAY) return rc;
        int count = std::min<int32_t>(kChunk, last - first + 1);
        ssize_t n = eio_read_at(f.desc, static_cast<int64_t>(first) * P, buf.data(), static_cast<size_t>(count) * P);
        if (n < 0) return engine_error(S_BADREAD, 302, "%s page %d: %d", f.name, first, errno);
        // Pages past the end of the file are zeros, made when first written
        // (where allocated pages are always written: cut off).
        for (int i = 0; i < count && static_cast<ssize_t>(i + 1) * P <= n; ++i)
            if (!dio_page_sound(buf.data() + static_cast<size_t>(i) * P, P, first + i, !z->written))
                return page_damaged(f, first + i, false);
        if (n < static_cast<ssize_t>(count) * P) {
            if (z->written) return page_missing(f, first + static_cast<int32_t>(n / P));
            break;
        }
    }
    maybe_close_after(file);
    return S_OKAY;
}

int32_t dio_pages_in_use(char type, int slots, int32_t next) {
    if (type == 'd') return next > 1 ? (next - 2) / (slots > 0 ? slots : 1) + 1 : 0;
    return next > 1 ? next - 1 : 0;
}

bool dio_pools_exist(void) { return g_pools; }

int dio_init(void) {
    if (!g_pools) {
        try {
            // 1021 buckets, or a prime near the pool size for larger pools so
            // that chains stay short.
            int buckets = 1021;
            if (dio_db_pages > buckets) {
                buckets = dio_db_pages | 1;
                for (;;) {
                    bool prime = true;
                    for (int d = 3; d * d <= buckets && prime; d += 2) prime = buckets % d != 0;
                    if (prime) break;
                    buckets += 2;
                }
            }
            size_t psize = static_cast<size_t>(eng_task->page_size > 0 ? eng_task->page_size : 0);
            pool_create(g_db, dio_db_pages, buckets, psize);
            pool_create(g_ovfl, dio_ovfl_pages, 3, psize);
        } catch (...) {
            g_db = pool();
            g_ovfl = pool();
            return engine_error(S_NOMEMORY, 320, nullptr);
        }
        g_pools = true;
        g_stats = dio_stats{0, 0, 0};
    }
    engine_task *t = eng_task;
    if (t->pgzero.size() < t->files.size() + 1) t->pgzero.resize(t->files.size() + 1, page_zero{0, 0, 0, 0, 0, false});
    return S_OKAY;
}

void dio_free(void) {
    for (engine_task *t = task_first(); t != nullptr; t = t->next_task) t->dirty.clear();
    eng_task->dirty.clear();
    g_db = pool();
    g_ovfl = pool();
    g_pools = false;
}

int d_setpages(int dbpgs, int ixpgs, DB_TASK_S *task) {
    int rc = task_enter(TASK_NODB, task);
    if (rc != S_OKAY) return rc;
    if (engine_any_open() || g_pools) return engine_error(S_SETPAGES, 321, nullptr);
    if (dbpgs > 32766 || ixpgs > 32766) return engine_error(S_SETPAGES, 322, nullptr);
    dio_db_pages = dbpgs < 8 ? 8 : dbpgs;
    dio_ovfl_pages = ixpgs < 2 ? 2 : ixpgs;
    return S_OKAY;
}

int dio_file_open(int file) {
    engine_task *t = eng_task;
    if (!file_ok(file)) return engine_error(S_SYSERR, 323, "file %d", file);
    file_entry &f = t->files[static_cast<size_t>(file)];
    if (f.status == 'o' && f.desc >= 0) {
        mark_slot_used(f.desc);
        return S_OKAY;
    }
    while (t->open_count >= t->max_open) {
        int before = t->open_count;
        int victim = -1;
        size_t n = t->open_files.size();
        for (size_t step = 0; step < 2 * n && victim < 0; ++step) {
            size_t i = static_cast<size_t>(t->clock_hand) % n;
            t->clock_hand = static_cast<int>((i + 1) % n);
            open_file_slot &s = t->open_files[i];
            if (s.file < 0) continue;
            if (s.used) {
                s.used = false;
                continue;
            }
            victim = s.file;
        }
        if (victim < 0) break;
        int rc = dio_close(victim);
        if (rc != S_OKAY) return rc;
        if (t->open_count >= before) break;
    }
    int flags = (t->options & OPT_READONLY) ? O_RDONLY : O_RDWR;
    int fd;
    for (;;) {
        fd = engine_open(f.name, flags);
        if (fd >= 0) break;
        int err = errno;
        // Out of descriptors: close another file and try again.
        if ((err == EMFILE || err == ENFILE) && t->open_count > 0) {
            bool closed = false;
            for (size_t i = 0; i < t->open_files.size(); ++i)
                if (t->open_files[i].file >= 0 && t->open_files[i].file != file) {
                    if (dio_close(t->open_files[i].file) != S_OKAY) break;
                    closed = true;
                    break;
                }
            if (closed) continue;
        }
        return engine_error(S_NOFILE, 324, "%s: %d", f.name, err);
    }
    if (static_cast<size_t>(fd) >= t->open_files.size()) t->open_files.resize(static_cast<size_t>(fd) + 5);
    t->open_files[static_cast<size_t>(fd)].file = file;
    t->open_files[static_cast<size_t>(fd)].used = true;
    t->last_slot_index = static_cast<int>(t->open_files.size()) - 1;
    f.desc = fd;
    f.status = 'o';
    ++t->open_count;
    return S_OKAY;
}

int dio_close(int file) {
    engine_task *t = eng_task;
    if (!file_ok(file)) return engine_error(S_SYSERR, 325, "file %d", file);
    file_entry &f = t->files[static_cast<size_t>(file)];
    if (f.status != 'o' || f.desc < 0) {
        f.status = 'c';
        f.desc = -1;
        return S_OKAY;
    }
    int rc = S_OKAY;
    if ((f.flags & FILE_CHANGED) && (t->options & OPT_SYNCFILES)) {
        rc = engine_commit(file, f.desc);
        if (rc == S_OKAY) f.flags = static_cast<uint16_t>(f.flags & ~FILE_CHANGED);
    }
    int fd = f.desc;
    unmap_file(t, file);
    if (static_cast<size_t>(fd) < t->open_files.size()) t->open_files[static_cast<size_t>(fd)] = open_file_slot();
    f.desc = -1;
    f.status = 'c';
    --t->open_count;
    if (eio_close(fd) != 0) {
        int err = errno;
        std::fprintf(stderr, "dio_close() of %s failed: %d\n", f.name, err);
        return engine_error(S_BADWRITE, 326, nullptr);
    }
    return rc;
}

int dio_close_all(void) {
    engine_task *t = eng_task;
    int first = S_OKAY;
    for (int i = 0; i < t->file_total && static_cast<size_t>(i) < t->files.size(); ++i) {
        int rc = dio_close(i);
        if (rc != S_OKAY && first == S_OKAY) first = rc;
    }
    return first;
}

int dio_zero_get(int file, page_zero **hdr) {
    engine_task *t = eng_task;
    if (!file_ok(file)) return engine_error(S_SYSERR, 327, "file %d", file);
    if (t->pgzero.size() <= static_cast<size_t>(file)) t->pgzero.resize(t->files.size() + 1, page_zero{0, 0, 0, 0, 0, false});
    page_zero &z = t->pgzero[static_cast<size_t>(file)];
    if (z.next == 0) {
        file_entry &f = t->files[static_cast<size_t>(file)];
        int rc = dio_file_open(file);
        if (rc != S_OKAY) return rc;
        unsigned char b[PGZERO_WRITTEN_AT + 4];
        ssize_t n = eio_read_at(f.desc, 0, b, sizeof b);
        if (n < 0) return engine_error(S_BADREAD, 328, "%s: %d", f.name, errno);
        // The header and the mark after it (a page too small to hold the
        // mark has the header alone).
        ssize_t want = std::min(static_cast<ssize_t>(sizeof b), static_cast<ssize_t>(f.page_size));
        if (n < want || n < PGZEROSZ) return engine_error(S_BADREAD, 329, "%s: short header", f.name);
        page_zero nz;
        rc = dict_zero_check(b, PGZEROSZ, f.type, f.page_size, f.slots, &nz);
        if (rc != S_OKAY) return engine_error(rc, 330, "%s: bad header", f.name);
        // (A page too small for a mark has none: the bytes are the next page's.)
        const bool marks = f.page_size >= PGZERO_MARK_AT + 4 && n >= PGZERO_MARK_AT + 4;
        nz.checked = marks && get_le32u(b + PGZERO_MARK_AT) == PGZERO_MARK;
        // A file made before check values has zeros where the mark goes;
        // anything else there is the mark written over, and a file read
        // unchecked after it would let every later damage of its pages pass.
        if (!nz.checked && marks && get_le32u(b + PGZERO_MARK_AT) != 0) return page_damaged(f, 0, false);
        // The same for the second mark: zeros in a file made before every
        // allocated page was written; it goes only with the first.
        const uint32_t written =
            f.page_size >= PGZERO_WRITTEN_AT + 4 && n >= PGZERO_WRITTEN_AT + 4 ? get_le32u(b + PGZERO_WRITTEN_AT) : 0;
        nz.written = nz.checked && written == PGZERO_WRITTEN;
        if (!nz.written && written != 0) return page_damaged(f, 0, false);
        nz.next_read = nz.next;
        z = nz;
        mark_slot_used(f.desc);
        maybe_close_after(file);
    }
    *hdr = &z;
    return S_OKAY;
}

int dio_zero_flush(void) {
    engine_task *t = eng_task;
    for (size_t i = 0; i < t->pgzero.size() && i < t->files.size(); ++i) {
        if (!t->pgzero[i].changed) continue;
        int rc = zero_write(static_cast<int>(i));
        if (rc != S_OKAY) return rc;
    }
    return S_OKAY;
}

int dio_file_id(int file, int32_t *high, int32_t *low) {
    page_zero *z = nullptr;
    int rc = dio_zero_get(file, &z);
    if (rc != S_OKAY) return rc;
    if (z->id_low == 0) {
        unsigned char u[16] = {0};
        if (getrandom(u, sizeof u, 0) != static_cast<ssize_t>(sizeof u)) return engine_error(S_SYSERR, 331, nullptr);
        uint32_t data1 = get_le32u(u);
        if (data1 == 0) data1 = 1;
        uint32_t data2 = get_le16u(u + 4), data3 = get_le16u(u + 6);
        z->id_low = static_cast<int32_t>(data1);
        z->id_high = static_cast<int32_t>(data2 * 65536u + data3);
        z->changed = true;
        rc = zero_write(file);
        if (rc != S_OKAY) return rc;
        rc = dio_close(file);
        if (rc != S_OKAY) return rc;
    }
    *high = z->id_high;
    *low = z->id_low;
    return S_OKAY;
}

int dio_fetch(DB_ADDR dba, char **slot, bool hold) {
    int file = -1;
    int rc = map_file(dba, &file);
    if (rc != S_OKAY) return rc;
    return dio_fetch_in(file, dba, slot, hold);
}

int dio_fetch_in(int file, DB_ADDR dba, char **slot, bool hold) {
    int off = 0;
    int32_t page = 0;
    int rc = slot_place_in(file, dba, &page, &off);
    if (rc != S_OKAY) return rc;
    rc = check_read_lock(file);
    if (rc != S_OKAY) return rc;
    int idx;
    char *buf = nullptr;
    rc = page_find(file, page, &idx, &buf);
    if (rc != S_OKAY) return rc;
    cache_page &e = g_db.pages[static_cast<size_t>(idx)];
    e.used = true;
    if (hold) ++e.holds;
    *slot = buf + off;
    eng_last_slot = *slot;
    return S_OKAY;
}

int dio_store(DB_ADDR dba, const char *image, bool release) {
    int file = -1, off = 0;
    int32_t page = 0;
    int rc = slot_place(dba, &file, &page, &off);
    if (rc != S_OKAY) return rc;
    rc = check_write_lock(file);
    if (rc != S_OKAY) return rc;
    int idx;
    char *buf = nullptr;
    rc = page_find(file, page, &idx, &buf);
    if (rc != S_OKAY) return rc;
    cache_page &e = g_db.pages[static_cast<size_t>(idx)];
    mark_changed(idx);
    e.used = true;
    if (image != nullptr) {
        char *dst = buf + off;
        if (dst != image)
            std::memmove(dst, image, static_cast<size_t>(eng_task->files[static_cast<size_t>(file)].slot_size));
    }
    if (release) {
        if (--e.holds < 0) {
            e.holds = 0;
            return engine_error(S_SYSERR, 332, "hold count");
        }
    }
    return S_OKAY;
}

int dio_unhold(DB_ADDR dba) {
    int file = -1, off = 0;
    int32_t page = 0;
    int rc = slot_place(dba, &file, &page, &off);
    if (rc != S_OKAY) return rc;
    int idx = lookup(g_db, eng_task, file, page);
    if (idx < 0) return engine_error(S_SYSERR, 333, "unhold of an uncached page");
    cache_page &e = g_db.pages[static_cast<size_t>(idx)];
    if (--e.holds < 0) {
        e.holds = 0;
        return engine_error(S_SYSERR, 334, "hold count");
    }
    return S_OKAY;
}

int dio_node_get(int32_t node, char **page, bool hold) {
    int file = -1;
    int rc = node_place(node, &file);
    if (rc != S_OKAY) return rc;
    rc = check_read_lock(file);
    if (rc != S_OKAY) return rc;
    int idx;
    char *buf = nullptr;
    rc = page_find(file, node, &idx, &buf);
    if (rc != S_OKAY) return rc;
    cache_page &e = g_db.pages[static_cast<size_t>(idx)];
    e.used = true;
    if (hold) {
        if (e.holds > 0) return engine_error(S_SYSERR, 335, "node %d held twice", node);
        ++e.holds;
    }
    *page = buf;
    return S_OKAY;
}

int dio_node_touch(int32_t node) {
    int file = -1;
    int rc = node_place(node, &file);
    if (rc != S_OKAY) return rc;
    rc = check_write_lock(file);
    if (rc != S_OKAY) return rc;
    int idx;
    char *buf = nullptr;
    rc = page_find(file, node, &idx, &buf);
    if (rc != S_OKAY) return rc;
    mark_changed(idx);
    return S_OKAY;
}

int dio_node_drop(int32_t node) {
    if (key_file_working < 0) return engine_error(S_NOWORK, 336, nullptr);
    int idx = lookup(g_db, eng_task, key_file_working, node);
    if (idx < 0) return engine_error(S_SYSERR, 337, "drop of an uncached node %d", node);
    cache_page &e = g_db.pages[static_cast<size_t>(idx)];
    if (--e.holds < 0) {
        e.holds = 0;
        return engine_error(S_SYSERR, 338, "hold count");
    }
    return S_OKAY;
}

int64_t dio_slot_offset(const file_entry &f, int32_t slot) {
    return static_cast<int64_t>((slot - 1) / f.slots + 1) * f.page_size + 4 +
           static_cast<int64_t>((slot - 1) % f.slots) * f.slot_size;
}

int dio_slot_alloc(int file, int32_t *number) {
    engine_task *t = eng_task;
    if (!file_ok(file)) return engine_error(S_SYSERR, 340, "file %d", file);
    file_entry &f = t->files[static_cast<size_t>(file)];
    page_zero *z = nullptr;
    int rc = dio_zero_get(file, &z);
    if (rc != S_OKAY) return rc;
    int32_t n;
    int32_t fresh = 0;  // a page the allocation takes first
    if (f.type == 'k') {
        if (file != key_file_working) return engine_error(S_NOWORK, 341, nullptr);
        if (z->free_head != -1 && (t->options & OPT_DCHAINUSE)) {
            int32_t head = z->free_head;
            if (head <= 0 || head >= z->next) return engine_error(S_SYSERR, 342, "%s free node %d", f.name, head);
            char *p = nullptr;
            rc = dio_node_get(head, &p, false);
            if (rc != S_OKAY) return rc;
            int32_t succ = get_le32(p + 6);
            if (succ != -1 && (succ <= 0 || succ >= z->next))
                return engine_error(S_SYSERR, 343, "%s free node %d -> %d", f.name, head, succ);
            n = head;
            z->free_head = succ;
        } else {
            long limit = 2147483647L / f.page_size;
            if (z->next > 0xFFFFFD || z->next >= limit) return engine_error(S_RECLIMIT, 344, "%s", f.name);
            n = z->next;
            fresh = n;
        }
    } else {
        if (z->free_head != 0 && (t->options & OPT_DCHAINUSE)) {
            int32_t head = z->free_head;
            DB_ADDR a = ENGINE_ADDR(file - task_db()->file_off, head);
            char *s = nullptr;
            rc = dio_fetch(a, &s, false);
            if (rc != S_OKAY) return rc;
            int16_t id = get_le16(s);
            int32_t succ = get_le32(s + 2);
            if (id >= 0 || succ < 0 || succ >= z->next || succ == head)
                return engine_error(S_SYSERR, 345, "%s free slot %d -> %d", f.name, head, succ);
            n = head;
            z->free_head = succ;
        } else {
            long limit = static_cast<long>(f.slots) * (2147483647L / f.page_size - 1) + 1;
            if (z->next > 0xFFFFFD || z->next >= limit) return engine_error(S_RECLIMIT, 346, "%s", f.name);
            n = z->next;
            // The first slot of a page takes the page.
            if ((n - 1) % (f.slots > 0 ? f.slots : 1) == 0) fresh = (n - 1) / (f.slots > 0 ? f.slots : 1) + 1;
        }
    }
    if (n <= 0) return engine_error(S_SYSERR, 347, "%s slot %d", f.name, n);
    if (n == z->next) {
        // A page taken is written with the header that counts it, whatever
        // its caller stores there, so that no page in use is one never
        // written (such a page reading as zeros is a lost write).
        if (fresh > 0) {
            int idx;
            char *buf = nullptr;
            if ((rc = page_find(file, fresh, &idx, &buf)) != S_OKAY) return rc;
            mark_changed(idx);
        }
        ++z->next;
    }
    z->changed = true;
    *number = n;
    return S_OKAY;
}

int dio_slot_free(int file, int32_t number) {
    engine_task *t = eng_task;
    if (!file_ok(file)) return engine_error(S_SYSERR, 348, "file %d", file);
    file_entry &f = t->files[static_cast<size_t>(file)];
    page_zero *z = nullptr;
    int rc = dio_zero_get(file, &z);
    if (rc != S_OKAY) return rc;
    if (f.type == 'k') {
        if (file != key_file_working) return engine_error(S_NOWORK, 349, nullptr);
        char *p = nullptr;
        rc = dio_node_get(number, &p, false);
        if (rc != S_OKAY) return rc;
        put_le32(p + 6, static_cast<uint32_t>(z->free_head));
        rc = dio_node_touch(number);
        if (rc != S_OKAY) return rc;
        z->free_head = number;
        z->changed = true;
        return S_OKAY;
    }
    db_entry *db = task_db();
    DB_ADDR a = ENGINE_ADDR(file - db->file_off, number);
    char *s = nullptr;
    rc = dio_fetch(a, &s, true);
    if (rc != S_OKAY) return rc;
    int16_t id = get_le16(s);
    if (id < 0) {
        dio_unhold(a);
        return engine_error(S_SYSERR, 350, "%s slot %d already free", f.name, number);
    }
    put_le16(s, ~(id & ~RLBMASK));
    // Another deleted slot of the same page takes the freed one after it. Slots
    // at or above the next number hold stale ids and are not looked at.
    int32_t first = ((number - 1) / f.slots) * f.slots + 1;
    char *page_base = s - (4 + ((number - 1) % f.slots) * f.slot_size);
    bool linked = false;
    for (int32_t k = first; k < first + f.slots && k < z->next; ++k) {
        if (k == number) continue;
        char *o = page_base + 4 + (k - first) * f.slot_size;
        if (get_le16(o) < 0) {
            put_le32(s + 2, get_le32u(o + 2));
            put_le32(o + 2, static_cast<uint32_t>(number));
            linked = true;
            break;
        }
    }
    if (!linked) {
        put_le32(s + 2, static_cast<uint32_t>(z->free_head));
        z->free_head = number;
        z->changed = true;
    }
    return dio_store(a, nullptr, true);
}

int dio_flush(void) {
    engine_task *t = eng_task;
    if (g_pools && !t->dirty.empty()) {
        bool to_log = log_takes_pages(t);
        // The task's changed pages, written in file and page order (sorted
        // by a key made of both, so the sort reads no page entries).
        std::vector<std::pair<uint64_t, int>> order;
        order.reserve(t->dirty.size());
        for (int i : t->dirty) {
            if (static_cast<size_t>(i) >= g_db.pages.size()) continue;
            const cache_page &e = g_db.pages[static_cast<size_t>(i)];
            if (e.task == t && e.changed)
                order.emplace_back((static_cast<uint64_t>(static_cast<uint32_t>(e.file)) << 32) | static_cast<uint32_t>(e.page), i);
        }
        std::sort(order.begin(), order.end());
        std::vector<int> list;
        list.reserve(order.size());
        for (const auto &o : order)
            if (list.empty() || list.back() != o.second) list.push_back(o.second);
        // Pages the log does not take that follow one another in a file go
        // out in one write of up to kRunPages pages.
        const int kRunPages = 64;
        std::vector<char> run;
        std::vector<int> run_entries;
        auto flush_run = [&]() -> int {
            if (run_entries.empty()) return S_OKAY;
            const cache_page &first = g_db.pages[static_cast<size_t>(run_entries.front())];
            int rc = dio_pages_write(first.file, first.page, static_cast<int>(run_entries.size()), run.data());
            if (rc == S_OKAY)
                for (int j : run_entries) g_db.pages[static_cast<size_t>(j)].changed = false;
            run_entries.clear();
            return rc;
        };
        auto put = [&](cache_page &e, int i) -> int {
            int rc;
            bool logged = false;
            if (to_log) dio_page_seal(e.buf, t->files[static_cast<size_t>(e.file)].page_size, e.page);
            if (to_log && (rc = tjf_page(e.file, e.page, e.buf)) != S_OKAY) return rc;
            if (to_log && g_log != nullptr && g_log->page_out != nullptr) {
                rc = g_log->page_out(e.file, e.page, e.buf, t->files[static_cast<size_t>(e.file)].page_size, &logged);
                if (rc != S_OKAY) return rc;
                if (logged) {
                    t->log_has_pages = true;
                    t->files[static_cast<size_t>(e.file)].flags |= FILE_CHANGED;
                    e.changed = false;
                    return flush_run();
                }
            }
            if (!run_entries.empty()) {
                const cache_page &last = g_db.pages[static_cast<size_t>(run_entries.back())];
                if (last.file != e.file || last.page + 1 != e.page || static_cast<int>(run_entries.size()) >= kRunPages)
                    if ((rc = flush_run()) != S_OKAY) return rc;
            }
            if ((rc = dio_file_open(e.file)) != S_OKAY) return rc;
            // Sealed above when it was offered to the log.
            if ((rc = dio_page_stamp(e.file, e.page, e.buf, to_log)) != S_OKAY) return rc;
            size_t P = static_cast<size_t>(t->files[static_cast<size_t>(e.file)].page_size);
            // Grown page by page: a short run zeroes no room it does not use.
            if (run.size() < (run_entries.size() + 1) * P) run.resize((run_entries.size() + 1) * P);
            std::memcpy(run.data() + run_entries.size() * P, e.buf, P);
            run_entries.push_back(i);
            return S_OKAY;
        };
        for (size_t n = 0; n <= list.size(); ++n) {
            int rc;
            if (n == list.size()) {
                rc = flush_run();
            } else {
                cache_page &e = g_db.pages[static_cast<size_t>(list[n])];
                if (!e.changed) continue;
                rc = put(e, list[n]);
            }
            if (rc != S_OKAY) {
                run_entries.clear();
                // Keep the notes of the pages still changed.
                clear_notes(t, true);
                return rc;
            }
        }
        clear_notes(t, false);
    }
    int rc = dio_zero_flush();
    if (rc == S_OKAY) rc = dio_grow_files();
    if (rc != S_OKAY) return rc;
    if (t->options & OPT_SYNCFILES) return dio_sync_changed(true);
    return S_OKAY;
}

namespace {

// The status of a growth of f that failed with errno.
int growth_failed(const file_entry &f) {
    int err = errno;
    if (err == ENOSPC) return engine_error(S_NOSPACE, 304, "%s: growth", f.name);
    return engine_error(S_BADWRITE, 303, "%s: growth: %d", f.name, err);
}

}  // namespace

int dio_grow_files(void) {
    engine_task *t = eng_task;
    for (size_t i = 0; i < t->files.size() && static_cast<int>(i) < t->file_total; ++i) {
        const file_entry &f = t->files[i];
        if (f.desc < 0 || (f.type != 'd' && f.type != 'k')) continue;
        if (eio_grow_now(f.desc) != 0) return growth_failed(f);
    }
    return S_OKAY;
}

int dio_sync_files(const std::vector<int> &list, bool clear_changed) {
    engine_task *t = eng_task;
    // The files that are open are synced side by side: one wait for all of
    // them instead of one after the other (opening one could close another).
    std::vector<int> open_list, fds, rest;
    for (int i : list) {
        if (!file_ok(i)) return engine_error(S_SYSERR, 323, "file %d", i);
        const file_entry &f = t->files[static_cast<size_t>(i)];
        if (f.status == 'o' && f.desc >= 0) {
            open_list.push_back(i);
            fds.push_back(f.desc);
        } else {
            rest.push_back(i);
        }
    }
    if (open_list.size() > 1) {
        std::vector<int> errs(open_list.size(), 0);
        eio_sync_many(fds.data(), static_cast<int>(fds.size()), errs.data());
        for (size_t k = 0; k < open_list.size(); ++k) {
            file_entry &f = t->files[static_cast<size_t>(open_list[k])];
            if (errs[k] != 0) return engine_error(S_BADWRITE, 205, "commit of %s failed: %d", f.name, errs[k]);
            if (clear_changed) f.flags = static_cast<uint16_t>(f.flags & ~FILE_CHANGED);
        }
    } else {
        rest.insert(rest.begin(), open_list.begin(), open_list.end());
    }
    for (int i : rest) {
        file_entry &f = t->files[static_cast<size_t>(i)];
        int rc = dio_file_open(i);
        if (rc != S_OKAY) return rc;
        rc = engine_commit_always(i, f.desc);
        if (rc != S_OKAY) return rc;
        if (clear_changed) f.flags = static_cast<uint16_t>(f.flags & ~FILE_CHANGED);
    }
    return S_OKAY;
}

int dio_sync_changed(bool always) {
    engine_task *t = eng_task;
    if (!always && !(t->options & OPT_SYNCFILES)) return S_OKAY;
    std::vector<int> list;
    for (int i = 0; i < t->file_total && static_cast<size_t>(i) < t->files.size(); ++i)
        if (t->files[static_cast<size_t>(i)].flags & FILE_CHANGED) list.push_back(i);
    return dio_sync_files(list, true);
}

int dio_rid_read(DB_ADDR dba, int16_t *rid) {
    int file = -1, off = 0;
    int32_t page = 0;
    int rc = slot_place(dba, &file, &page, &off);
    if (rc != S_OKAY) return rc;
    file_entry &f = eng_task->files[static_cast<size_t>(file)];
    rc = dio_file_open(file);
    if (rc != S_OKAY) return rc;
    unsigned char b[2];
    ssize_t n = eio_read_at(f.desc, static_cast<int64_t>(page) * f.page_size + off, b, 2);
    if (n < 0) return engine_error(S_BADREAD, 351, "%s: %d", f.name, errno);
    if (n != 2) return engine_error(S_BADREAD, 352, "%s", f.name);
    *rid = get_le16(b);
    return S_OKAY;
}

int dio_rid_write(DB_ADDR dba, int16_t rid) {
    int file = -1, off = 0;
    int32_t page = 0;
    int rc = slot_place(dba, &file, &page, &off);
    if (rc != S_OKAY) return rc;
    int idx = lookup(g_db, eng_task, file, page);
    if (idx >= 0) put_le16(g_db.pages[static_cast<size_t>(idx)].buf + off, rid);
    file_entry &f = eng_task->files[static_cast<size_t>(file)];
    rc = dio_file_open(file);
    if (rc != S_OKAY) return rc;
    // The page on disk is read, changed and written whole: its check value
    // must follow the new id (and damage it held is not sealed over).
    page_check check = CHECK_NONE;
    if ((rc = page_checked(file, page, &check)) != S_OKAY) return rc;
    std::vector<char> b(static_cast<size_t>(f.page_size));
    int64_t at = static_cast<int64_t>(page) * f.page_size;
    ssize_t n = eio_read_at(f.desc, at, b.data(), b.size());
    if (n < 0) return engine_error(S_BADREAD, 351, "%s: %d", f.name, errno);
    if (n != f.page_size) return engine_error(S_BADREAD, 352, "%s", f.name);
    if (page_fails(b.data(), f.page_size, page, check)) return page_damaged(f, page, false);
    put_le16(b.data() + off, rid);
    dio_page_seal(b.data(), f.page_size, page);
    n = eio_write_at(f.desc, at, b.data(), b.size());
    if (n < 0) return engine_error(S_BADWRITE, 353, "%s: %d", f.name, errno);
    if (n != f.page_size) return engine_error(S_NOSPACE, 354, "%s", f.name);
    f.flags |= FILE_CHANGED;
    return S_OKAY;
}

void dio_unmap_all(engine_task *t) {
    for (eio_map &m : t->maps) eio_unmap(&m);
    t->maps.clear();
}

void dio_unmap_path(const char *name) {
    for (engine_task *o = task_first(); o != nullptr; o = o->next_task)
        for (size_t i = 0; i < o->maps.size() && i < o->files.size(); ++i)
            if (std::strcmp(o->files[i].name, name) == 0) eio_unmap(&o->maps[i]);
}

void dio_drop_file(int file) {
    for (size_t i = 0; i < g_db.pages.size(); ++i)
        if (g_db.pages[i].task == eng_task && g_db.pages[i].file == file) unlink_entry(g_db, static_cast<int>(i));
    for (size_t i = 0; i < g_ovfl.pages.size(); ++i)
        if (g_ovfl.pages[i].task == eng_task && g_ovfl.pages[i].file == file) unlink_entry(g_ovfl, static_cast<int>(i));
}

void dio_drop_task(void) {
    engine_task *t = eng_task;
    for (size_t i = 0; i < g_db.pages.size(); ++i)
        if (g_db.pages[i].task == t) unlink_entry(g_db, static_cast<int>(i));
    for (size_t i = 0; i < g_ovfl.pages.size(); ++i)
        if (g_ovfl.pages[i].task == t) unlink_entry(g_ovfl, static_cast<int>(i));
    clear_notes(t, false);
    // Headers are read again from their files.
    for (page_zero &z : t->pgzero) z = page_zero{0, 0, 0, 0, 0, false};
    t->overflow = false;
}

void dio_drop_changed(void) {
    engine_task *t = eng_task;
    // Unlinking takes an entry's note out of the list: walk a copy.
    std::vector<int> list;
    list.swap(t->dirty);
    for (int i : list)
        if (static_cast<size_t>(i) < g_db.pages.size() && g_db.pages[static_cast<size_t>(i)].task == t) {
            g_db.pages[static_cast<size_t>(i)].note = -1;
            if (g_db.pages[static_cast<size_t>(i)].changed) unlink_entry(g_db, i);
        }
    // Headers are read again from their files.
    for (page_zero &z : t->pgzero) z = page_zero{0, 0, 0, 0, 0, false};
    t->overflow = false;
}

int dio_page_lookup(int file, int32_t page, char **buf) {
    return lookup(g_db, eng_task, file, page, buf) < 0 ? S_NOTFOUND : S_OKAY;
}

int dio_page_out_direct(int file, int32_t page, char *buf) {
    if (!file_ok(file)) return engine_error(S_SYSERR, 355, "file %d", file);
    return page_out(file, page, buf);
}

int dio_page_stamp(int file, int32_t page, char *buf, bool sealed) {
    if (!file_ok(file)) return engine_error(S_SYSERR, 355, "file %d", file);
    engine_task *t = eng_task;
    if (!sealed) dio_page_seal(buf, t->files[static_cast<size_t>(file)].page_size, page);
    if ((t->options & OPT_HOOKS) && g_log != nullptr && g_log->on_write != nullptr)
        return g_log->on_write(file, page, buf, t->files[static_cast<size_t>(file)].page_size);
    return S_OKAY;
}

namespace {

int pages_write(int file, int32_t first, int count, const char *bytes, bool via_map) {
    if (!file_ok(file)) return engine_error(S_SYSERR, 355, "file %d", file);
    if (count <= 0) return S_OKAY;
    engine_task *t = eng_task;
    file_entry &f = t->files[static_cast<size_t>(file)];
    int P = f.page_size;
    int64_t last = static_cast<int64_t>(first) + count - 1;
    if (first < 0 || last * P > 2147483647LL - P) return engine_error(S_BADSEEK, 360, "%s page %lld", f.name, static_cast<long long>(last));
    int rc = dio_file_open(file);
    if (rc != S_OKAY) return rc;
    size_t len = static_cast<size_t>(count) * static_cast<size_t>(P);
    int64_t off = static_cast<int64_t>(first) * P;
    ssize_t n = -2;
    if (via_map) {
        eio_map *m = map_of(file, false);
        // Grown past the address space the mapping holds: mapped anew (the
        // reserve doubles, so this is rare).
        int64_t end = off + static_cast<int64_t>(len);
        if (m != nullptr && static_cast<uint64_t>(end) > m->reserved && eio_known_size(f.desc) >= end)
            m = map_of(file, true);
        n = eio_write_mapped(f.desc, m, off, bytes, len);
    }
    if (n == -2) n = eio_write_at(f.desc, off, bytes, len);
    if (n < 0) return engine_error(S_BADWRITE, 305, "%s page %d: %d", f.name, first, errno);
    if (static_cast<size_t>(n) != len) return engine_error(S_NOSPACE, 306, "%s page %d", f.name, first);
    f.flags |= FILE_CHANGED;
    mark_slot_used(f.desc);
    if (g_trace != nullptr)
        for (int i = 0; i < count; ++i) g_trace(file, first + i, 1);
    maybe_close_after(file);
    return S_OKAY;
}

}  // namespace

int dio_pages_write(int file, int32_t first, int count, const char *bytes) {
    return pages_write(file, first, count, bytes, false);
}

int dio_pages_copy(int file, int32_t first, int count, const char *bytes) {
    // Stores into the file's mapping cost no system call; a synced commit
    // writes instead (its pages would be write-protected again by every
    // flush, and a fault on each store costs more than the write).
    return pages_write(file, first, count, bytes, (eng_task->options & OPT_SYNCFILES) == 0);
}

int dio_page_get(int file, int32_t page, char **buf, bool hold) {
    if (!file_ok(file)) return engine_error(S_SYSERR, 356, "file %d", file);
    int idx;
    int rc = page_find(file, page, &idx, buf);
    if (rc != S_OKAY) return rc;
    cache_page &e = g_db.pages[static_cast<size_t>(idx)];
    e.used = true;
    if (hold) ++e.holds;
    return S_OKAY;
}

int dio_page_drop(int file, int32_t page) {
    int idx = lookup(g_db, eng_task, file, page);
    if (idx < 0) return engine_error(S_SYSERR, 357, "drop of an uncached page");
    cache_page &e = g_db.pages[static_cast<size_t>(idx)];
    if (--e.holds < 0) {
        e.holds = 0;
        return engine_error(S_SYSERR, 358, "hold count");
    }
    return S_OKAY;
}

int dio_page_touch(int file, int32_t page) {
    int idx = lookup(g_db, eng_task, file, page);
    if (idx < 0) return engine_error(S_SYSERR, 359, "touch of an uncached page");
    mark_changed(idx);
    return S_OKAY;
}

void dio_stats_get(dio_stats *out) { *out = g_stats; }
void dio_stats_reset(void) { g_stats = dio_stats{0, 0, 0}; }
void dio_set_log_ops(const dio_log_ops *ops) { g_log = ops; }
void dio_set_trace_hook(dio_trace_hook hook) { g_trace = hook; }
