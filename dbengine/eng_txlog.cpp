// The transaction log: pages changed in a transaction wait here until the
// commit copies them into their files; an interrupted copy is repeated from
// here by the automatic recovery of the next open.
//
// Layout: u16 file count N, u32 journal number; N file records (u16 page size,
// 1025-byte path); N section records of 16 bytes (pages, position, flags,
// check value); then per changed file a section (bitmap of groups of 256
// pages, one index block of 256 positions per group, the 20-byte header
// image), and the page images the index blocks point at.
//
// The last word of each changed file's section record holds a check value
// over everything the recovery reads of the log (sealed log). With files
// committed to disk a registration that outlived its commit then never copies
// a log that the next commit has overwritten in part. Otherwise the log is
// flagged checked: its value covers all but the page images, which carry
// their own (dio_page_seal), and as no commit writes over a registered log,
// one that fails a check is damage: the recovery writes nothing. (Logs of
// older versions carry no check value where files were not committed to
// disk; they are copied as they read.)
//
// The file is cut only at a task's first transaction: a smaller one later
// leaves the bytes of an earlier one past its end. The end is not stored;
// the records, bitmaps and index blocks that the check value covers name
// every byte a recovery reads, so stale bytes are never read.
#include "dbengine/eng_txlog.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/uio.h>

#include "dbengine/eng_core.h"
#include "dbengine/eng_dio.h"
#include "dbengine/eng_env.h"
#include "dbengine/eng_error.h"
#include "dbengine/eng_io.h"
#include "dbengine/eng_taf.h"
#include "dbengine/eng_tjf.h"
#include "dbengine/eng_util.h"

namespace {

const uint64_t kLogLimit = 0xFFFFFFFFull;  // positions are 32-bit

uint32_t groups_of(uint32_t pages) { return (pages + LOG_GROUP - 1) / LOG_GROUP; }
uint32_t bitmap_words(uint32_t groups) { return (groups + 31) / 32; }

int write_all(int fd, uint64_t pos, const void *buf, size_t len, int site, const char *what) {
    ssize_t n = eio_write_at(fd, static_cast<int64_t>(pos), buf, len);
    if (n < 0) return engine_error(S_BADWRITE, site, "%s @ %llu: %d", what, static_cast<unsigned long long>(pos), errno);
    if (static_cast<size_t>(n) != len)
        return engine_error(S_NOSPACE, site, "%s @ %llu", what, static_cast<unsigned long long>(pos));
    return S_OKAY;
}

int read_all(int fd, uint64_t pos, void *buf, size_t len, int site, const char *what) {
    ssize_t n = eio_read_at(fd, static_cast<int64_t>(pos), buf, len);
    if (n < 0) return engine_error(S_BADREAD, site, "%s @ %llu: %d", what, static_cast<unsigned long long>(pos), errno);
    if (static_cast<size_t>(n) != len)
        return engine_error(S_BADREAD, site, "%s @ %llu: short read", what, static_cast<unsigned long long>(pos));
    return S_OKAY;
}

// The 32-bit check value as stored; never 0, which marks an unsealed log.
uint32_t seal_of(uint64_t h) {
    uint32_t v = static_cast<uint32_t>(h ^ (h >> 32));
    return v != 0 ? v : 1;
}

// The start of a log's check value: its header and fixed records (the
// reserved words read as zero).
uint64_t seal_start(uint64_t files_sum, uint32_t n, uint32_t journal, const unsigned char *sections) {
    std::vector<unsigned char> recs(sections, sections + static_cast<size_t>(n) * LOG_SECTION_RECORD);
    for (uint32_t i = 0; i < n; ++i) put_le32(recs.data() + i * LOG_SECTION_RECORD + 12, 0);
    return eng_hash(recs.data(), recs.size(), eng_hash_mix(eng_hash_mix(files_sum, n), journal));
}

const size_t kWriteBehind = 256 * 1024;

// Writes the page images waiting in the write-behind buffer.
int wbuf_flush() {
    engine_txn_state &x = eng_task->txn;
    if (x.wbuf_len == 0) return S_OKAY;
    int rc = x.log_sealed ? S_OKAY : taf_sync_if_due();
    if (rc != S_OKAY) return rc;
    // On a failure the images stay here: their pages left the cache, and a
    // later flush (or a retried commit) must still write them.
    rc = write_all(x.log_fd, x.wbuf_pos, x.wbuf.data(), x.wbuf_len, 634, "transaction log pages");
    if (rc == S_OKAY) x.wbuf_len = 0;
    return rc;
}

// A page image for the log at pos: copied into the buffer when it lies there
// already, else appended to it, else written at once. The buffer may span
// sections allocated between its pages; their bytes stay zero here until
// o_flush lays the sections into it.
int wbuf_put(uint32_t pos, const char *buf, size_t size, bool fresh) {
    engine_txn_state &x = eng_task->txn;
    if (x.wbuf_len != 0 && pos >= x.wbuf_pos && pos + size <= x.wbuf_pos + x.wbuf_len) {
        std::memcpy(x.wbuf.data() + (pos - x.wbuf_pos), buf, size);
        return S_OKAY;
    }
    if (!fresh || size > kWriteBehind) {
        int rc = x.log_sealed ? S_OKAY : taf_sync_if_due();
        if (rc != S_OKAY) return rc;
        return write_all(x.log_fd, pos, buf, size, 635, "transaction log page");
    }
    if (x.wbuf_len != 0 &&
        (pos < x.wbuf_pos + x.wbuf_len || static_cast<uint64_t>(pos) + size - x.wbuf_pos > kWriteBehind)) {
        int rc = wbuf_flush();
        if (rc != S_OKAY) return rc;
    }
    if (x.wbuf.size() < kWriteBehind) x.wbuf.resize(kWriteBehind);
    if (x.wbuf_len == 0) x.wbuf_pos = pos;
    size_t at = pos - x.wbuf_pos;
    if (at > x.wbuf_len) std::memset(x.wbuf.data() + x.wbuf_len, 0, at - x.wbuf_len);
    std::memcpy(x.wbuf.data() + at, buf, size);
    x.wbuf_len = at + size;
    return S_OKAY;
}

// Fixes the section of a file on its first change in the transaction.
int section_start(int file) {
    engine_task *t = eng_task;
    engine_txn_state &x = t->txn;
    log_section &s = x.sections[static_cast<size_t>(file)];
    if (s.active) return S_OKAY;
    page_zero *z = nullptr;
    int rc = dio_zero_get(file, &z);
    if (rc != S_OKAY) return rc;
    file_entry &f = t->files[static_cast<size_t>(file)];
    // The section covers the file as last committed: its header on disk. Pages
    // past that end are new in this transaction and go straight to the file.
    int64_t next = z->next;
    int32_t at_begin = static_cast<size_t>(file) < x.begin_next.size() ? x.begin_next[static_cast<size_t>(file)] : 0;
    if (at_begin > 0) {
        // The header as the transaction found it (written out by its d_trbegin).
        if (at_begin < next) next = at_begin;
    } else {
        rc = dio_file_open(file);
        if (rc != S_OKAY) return rc;
        unsigned char disk[PGZEROSZ];
        if (eio_read_at(f.desc, 0, disk, PGZEROSZ) == PGZEROSZ) {
            int32_t n = get_le32(disk + 4);
            if (n > 0 && n < next) next = n;
        }
    }
    int64_t pages;
    if (f.type == 'd')
        pages = (next - 2) / (f.slots > 0 ? f.slots : 1) + 1;
    else
        pages = next - 1;
    if (pages < 1) pages = 1;
    if (pages > 0xFFFFFF) return engine_error(S_SYSERR, 590, "%s: %lld pages", f.name, static_cast<long long>(pages));
    uint32_t G = groups_of(static_cast<uint32_t>(pages));
    uint32_t W = bitmap_words(G);
    uint64_t end = static_cast<uint64_t>(x.log_next) + W * 4ull + G * static_cast<uint64_t>(LOG_INDEX_BLOCK) + PGZEROSZ;
    if (end > kLogLimit) return engine_error(S_DBLERR, 591, "transaction log full");
    s = log_section{};
    s.active = true;
    s.pages = static_cast<uint32_t>(pages);
    s.pos = x.log_next;
    s.bitmap.assign(W, 0);
    s.index.assign(G, std::vector<uint32_t>());
    if (x.log_sealed) s.sums.assign(G, std::vector<uint64_t>());
    x.log_next = static_cast<uint32_t>(end);
    return S_OKAY;
}

bool db_file(int file) {
    engine_task *t = eng_task;
    return file >= 0 && file < t->file_total && static_cast<size_t>(file) < t->txn.sections.size();
}

int cb_page_out(int file, int32_t page, const char *buf, int size, bool *logged) {
    engine_task *t = eng_task;
    engine_txn_state &x = t->txn;
    *logged = false;
    x.pages_left = true;
    if (!db_file(file) || x.log_fd < 0) return S_OKAY;
    int rc = section_start(file);
    if (rc != S_OKAY) return rc;
    log_section &s = x.sections[static_cast<size_t>(file)];
    // A page beyond the file's committed end goes to its own file: nothing
    // committed refers to it until the header that counts it is copied.
    if (page < 1 || static_cast<uint32_t>(page) > s.pages) {
        s.direct = true;
        return S_OKAY;
    }
    uint32_t g = static_cast<uint32_t>(page - 1) / LOG_GROUP, k = static_cast<uint32_t>(page - 1) % LOG_GROUP;
    std::vector<uint32_t> &blk = s.index[g];
    if (blk.empty()) {
        blk.assign(LOG_GROUP, 0);
        s.bitmap[g / 32] |= 1u << (31 - g % 32);
    }
    bool fresh = blk[k] == 0;
    if (fresh) {
        if (static_cast<uint64_t>(x.log_next) + static_cast<uint64_t>(size) > kLogLimit)
            return engine_error(S_DBLERR, 592, "transaction log full");
        blk[k] = x.log_next;
        x.log_next += static_cast<uint32_t>(size);
    }
    if (x.log_sealed) {
        std::vector<uint64_t> &sums = s.sums[g];
        if (sums.empty()) sums.assign(LOG_GROUP, 0);
        sums[k] = eng_hash(buf, static_cast<size_t>(size), 0);
    }
    rc = wbuf_put(blk[k], buf, static_cast<size_t>(size), fresh);
    if (rc != S_OKAY) return rc;
    *logged = true;
    return S_OKAY;
}

int cb_page_in(int file, int32_t page, char *buf, int size, bool *found) {
    engine_txn_state &x = eng_task->txn;
    *found = false;
    if (!db_file(file) || x.log_fd < 0) return S_OKAY;
    const log_section &s = x.sections[static_cast<size_t>(file)];
    if (!s.active || page < 1 || static_cast<uint32_t>(page) > s.pages) return S_OKAY;
    uint32_t g = static_cast<uint32_t>(page - 1) / LOG_GROUP, k = static_cast<uint32_t>(page - 1) % LOG_GROUP;
    if (s.index[g].empty() || s.index[g][k] == 0) return S_OKAY;
    uint32_t pos = s.index[g][k];
    if (x.wbuf_len != 0 && pos >= x.wbuf_pos && pos + static_cast<uint32_t>(size) <= x.wbuf_pos + x.wbuf_len) {
        std::memcpy(buf, x.wbuf.data() + (pos - x.wbuf_pos), static_cast<size_t>(size));
        *found = true;
        return S_OKAY;
    }
    int rc = read_all(x.log_fd, pos, buf, static_cast<size_t>(size), 594, "transaction log page");
    if (rc != S_OKAY) return rc;
    *found = true;
    return S_OKAY;
}

int cb_header_out(int file, const char header[PGZEROSZ]) {
    engine_txn_state &x = eng_task->txn;
    if (!db_file(file)) return engine_error(S_SYSERR, 595, "header of file %d", file);
    int rc = section_start(file);
    if (rc != S_OKAY) return rc;
    log_section &s = x.sections[static_cast<size_t>(file)];
    std::memcpy(s.header, header, PGZEROSZ);
    s.header_flag = 1;
    return S_OKAY;
}

int cb_on_write(int file, int32_t page, const char *bytes, int len);

const dio_log_ops g_ops = {cb_page_out, cb_page_in, cb_header_out, cb_on_write};

int cb_on_write(int file, int32_t page, const char *bytes, int len) { return write_hook(file, page, bytes, len); }

}  // namespace

int write_hook(int file, int32_t page, const char *bytes, int len) {
    (void)file;
    (void)page;
    (void)bytes;
    (void)len;
    return S_OKAY;
}

int log_setup(void) {
    engine_task *t = eng_task;
    engine_txn_state &x = t->txn;
    if (x.log_path.size() > ENGINE_PATHLEN) return engine_error(S_NAMELEN, 596, "%s", x.log_path.c_str());
    t->files.resize(static_cast<size_t>(t->file_total));
    file_entry log{};
    std::snprintf(log.name, sizeof log.name, "%s", x.log_path.c_str());
    log.desc = -1;
    log.status = 'c';
    log.type = 'o';
    log.page_size = LOG_PAGE_SIZE;
    t->files.push_back(log);
    t->log_file = t->file_total;
    x.sections.assign(static_cast<size_t>(t->file_total), log_section{});
    x.log_ready = false;
    dio_set_log_ops(&g_ops);
    return S_OKAY;
}

void log_reset(void) {
    engine_task *t = eng_task;
    engine_txn_state &x = t->txn;
    // Headers now in memory match their files (the caller flushed them, or
    // dropped them after an abort): note their next numbers.
    x.begin_next.assign(static_cast<size_t>(t->file_total), 0);
    for (int i = 0; i < t->file_total && static_cast<size_t>(i) < t->pgzero.size(); ++i)
        if (!t->pgzero[static_cast<size_t>(i)].changed) x.begin_next[static_cast<size_t>(i)] = t->pgzero[static_cast<size_t>(i)].next;
    for (log_section &s : x.sections) s = log_section{};
    x.log_next = x.log_base;
    x.wbuf_len = 0;
    x.pages_left = false;
    t->log_has_pages = false;
    // The redo journal's logs keep their own commit check.
    x.log_sealed = (t->options & OPT_SYNCFILES) && !(t->options & OPT_JOURNAL);
    x.log_sync_due = false;
}

int log_prepare(void) {
    engine_task *t = eng_task;
    engine_txn_state &x = t->txn;
    if (!x.log_ready || x.log_fd < 0) {
        if (x.log_fd >= 0) log_close();
        int n = t->file_total;
        if (n < 1 || n > 0xFFFF) return engine_error(S_DBLERR, 597, "%d files", n);
        // The log is cut: a registration of an earlier commit must not come
        // back after a power loss to name it.
        int grc = taf_sync_if_due();
        if (grc != S_OKAY) return grc;
        int fd = engine_open(x.log_path.c_str(), O_RDWR | O_CREAT | O_TRUNC);
        if (fd < 0) return engine_error(S_DBLERR, 598, "%s: %d", x.log_path.c_str(), errno);
        std::vector<unsigned char> head(LOG_HEADER + static_cast<size_t>(n) * LOG_FILE_RECORD, 0);
        put_le16(head.data(), n);
        put_le32(head.data() + 2, 0);
        for (int i = 0; i < n; ++i) {
            unsigned char *r = head.data() + LOG_HEADER + static_cast<size_t>(i) * LOG_FILE_RECORD;
            const file_entry &f = t->files[static_cast<size_t>(i)];
            put_le16(r, f.page_size);
            size_t len = strnlen(f.name, LOG_PATHLEN - 1);
            std::memcpy(r + 2, f.name, len);
        }
        int rc = write_all(fd, 0, head.data(), head.size(), 599, x.log_path.c_str());
        if (rc != S_OKAY) {
            eio_close(fd);
            return rc;
        }
        x.log_fd = fd;
        x.log_ready = true;
        x.log_files_sum = eng_hash(head.data() + LOG_HEADER, head.size() - LOG_HEADER, 0);
        x.log_journal = 0;
        x.log_base = static_cast<uint32_t>(LOG_HEADER + static_cast<uint64_t>(n) * (LOG_FILE_RECORD + LOG_SECTION_RECORD));
        if (t->log_file >= 0 && static_cast<size_t>(t->log_file) < t->files.size()) {
            t->files[static_cast<size_t>(t->log_file)].desc = fd;
            t->files[static_cast<size_t>(t->log_file)].status = 'o';
        }
    }
    log_reset();
    return S_OKAY;
}

int log_sync_direct(void) {
    engine_task *t = eng_task;
    std::vector<int> list;
    for (size_t i = 0; i < t->txn.sections.size(); ++i)
        if (t->txn.sections[i].direct) list.push_back(static_cast<int>(i));
    return dio_sync_files(list, false);
}

bool log_has_sections(void) {
    for (const log_section &s : eng_task->txn.sections)
        if (s.active) return true;
    return false;
}

int o_flush(void) {
    engine_task *t = eng_task;
    engine_txn_state &x = t->txn;
    if (t->options & OPT_READONLY) return engine_error(S_READONLY, 600, nullptr);
    if (x.log_fd < 0) return engine_error(S_DBLERR, 601, "transaction log not open");
    if (t->options & OPT_JOURNAL) {
        // The recovery of this log asks the redo journal whether it committed.
        unsigned char jn[4];
        put_le32(jn, tjf_current());
        if (eio_write_at(x.log_fd, 2, jn, sizeof jn) != static_cast<ssize_t>(sizeof jn))
            return engine_error(S_NOSPACE, 601, "%s: %d", x.log_path.c_str(), errno);
        x.log_journal = get_le32u(jn);
    }
    // Options changed inside the transaction: sealed only when all of the
    // log was written in a sealed log's order (its pages carry hashes).
    const bool sealed = x.log_sealed && (t->options & OPT_SYNCFILES) && !(t->options & OPT_JOURNAL);
    const uint32_t flags = sealed ? 0 : LOG_FLAG_CHECKED;
    size_t n = x.sections.size();
    std::vector<unsigned char> recs(n * LOG_SECTION_RECORD, 0);
    // What goes out: the section records, every section (bitmap, index blocks
    // in use, header image; parts less than 16 KiB apart as one piece with
    // zeros between them, blocks the bitmap does not name are never read) and
    // the buffered page images. Pieces that meet go out in one write; the
    // records lie right before the first section, and sections allocated
    // between buffered pages are laid into the buffer, so a small commit
    // writes its log in one call. Blocks written by an earlier, failed
    // attempt of this commit are written again: the zeros between parts
    // would otherwise wipe them.
    struct piece {
        uint64_t at;
        const unsigned char *p;
        size_t len;
    };
    std::vector<piece> pieces;
    std::vector<std::unique_ptr<unsigned char[]>> store;
    pieces.push_back({LOG_HEADER + n * LOG_FILE_RECORD, recs.data(), recs.size()});
    std::vector<uint64_t> section_sums(n, 0);
    for (size_t i = 0; i < n; ++i) {
        log_section &s = x.sections[i];
        if (!s.active) continue;
        uint64_t &sec = section_sums[i];
        sec = i;
        unsigned char *r = recs.data() + i * LOG_SECTION_RECORD;
        put_le32(r, s.pages);
        put_le32(r + 4, s.pos);
        put_le32(r + 8, s.header_flag | flags);
        uint32_t G = static_cast<uint32_t>(s.index.size());
        uint32_t W = static_cast<uint32_t>(s.bitmap.size());
        uint64_t blocks = static_cast<uint64_t>(s.pos) + W * 4ull;
        struct chunk {
            uint64_t at;
            size_t len;
            int group;  // -1 bitmap, -2 header
        };
        std::vector<chunk> chunks;
        chunks.push_back({s.pos, W * 4u, -1});
        for (uint32_t g = 0; g < G; ++g)
            if (!s.index[g].empty())
                chunks.push_back({blocks + static_cast<uint64_t>(g) * LOG_INDEX_BLOCK, LOG_INDEX_BLOCK, static_cast<int>(g)});
        if (s.header_flag) chunks.push_back({blocks + static_cast<uint64_t>(G) * LOG_INDEX_BLOCK, PGZEROSZ, -2});
        for (size_t p = 0; p < chunks.size();) {
            size_t q = p + 1;
            while (q < chunks.size() && chunks[q].at - (chunks[q - 1].at + chunks[q - 1].len) <= 16384) ++q;
            uint64_t from = chunks[p].at, to = chunks[q - 1].at + chunks[q - 1].len;
            size_t len = static_cast<size_t>(to - from);
            unsigned char *d;
            bool inside = x.wbuf_len != 0 && from >= x.wbuf_pos && to <= x.wbuf_pos + x.wbuf_len;
            if (!inside && x.wbuf_len != 0 && from < x.wbuf_pos + x.wbuf_len && to > x.wbuf_pos) {
                // Never laid out so; the buffer goes first, the piece after it.
                int rc = wbuf_flush();
                if (rc != S_OKAY) return rc;
            }
            if (inside) {
                d = reinterpret_cast<unsigned char *>(x.wbuf.data()) + (from - x.wbuf_pos);
            } else {
                store.emplace_back(new unsigned char[len]);
                d = store.back().get();
                pieces.push_back({from, d, len});
            }
            std::memset(d, 0, len);
            for (size_t r2 = p; r2 < q; ++r2) {
                unsigned char *c = d + (chunks[r2].at - from);
                if (chunks[r2].group == -1) {
                    for (uint32_t w = 0; w < W; ++w) put_le32(c + w * 4, s.bitmap[w]);
                } else if (chunks[r2].group == -2) {
                    std::memcpy(c, s.header, PGZEROSZ);
                } else {
                    const std::vector<uint32_t> &blk = s.index[static_cast<size_t>(chunks[r2].group)];
                    for (size_t k = 0; k < LOG_GROUP; ++k) put_le32(c + k * 4, blk[k]);
                }
                sec = eng_hash(c, chunks[r2].len, sec);
            }
            p = q;
        }
    }
    uint64_t h = seal_start(x.log_files_sum, static_cast<uint32_t>(n), x.log_journal, recs.data());
    for (size_t i = 0; i < n; ++i) {
        const log_section &s = x.sections[i];
        if (!s.active) continue;
        h = eng_hash_mix(h, section_sums[i]);
        if (!sealed) continue;  // a checked log's pages carry their own check values
        for (size_t g = 0; g < s.index.size(); ++g) {
            if (s.index[g].empty()) continue;
            for (size_t k = 0; k < LOG_GROUP; ++k)
                if (s.index[g][k] != 0) h = eng_hash_mix(h, s.sums[g][k]);
        }
    }
    uint32_t v = seal_of(h);
    for (size_t i = 0; i < n; ++i)
        if (x.sections[i].active) put_le32(recs.data() + i * LOG_SECTION_RECORD + 12, v);
    if (x.wbuf_len != 0)
        pieces.push_back({x.wbuf_pos, reinterpret_cast<const unsigned char *>(x.wbuf.data()), x.wbuf_len});
    // A sealed log may be written before an earlier registration's removal
    // is on disk: that registration finds a log that fails its check.
    int grc = sealed ? S_OKAY : taf_sync_if_due();
    if (grc != S_OKAY) return grc;
    std::sort(pieces.begin(), pieces.end(), [](const piece &a, const piece &b) { return a.at < b.at; });
    std::vector<iovec> iov;
    for (size_t p = 0; p < pieces.size();) {
        size_t q = p;
        size_t len = 0;
        iov.clear();
        while (q < pieces.size() && iov.size() < 1024 && (q == p || pieces[q].at == pieces[p].at + len)) {
            iov.push_back({const_cast<unsigned char *>(pieces[q].p), pieces[q].len});
            len += pieces[q].len;
            ++q;
        }
        ssize_t w = eio_writev_at(x.log_fd, static_cast<int64_t>(pieces[p].at), iov.data(), static_cast<int>(iov.size()));
        if (w < 0)
            return engine_error(S_BADWRITE, 602, "transaction log @ %llu: %d", static_cast<unsigned long long>(pieces[p].at), errno);
        if (static_cast<size_t>(w) != len)
            return engine_error(S_NOSPACE, 602, "transaction log @ %llu", static_cast<unsigned long long>(pieces[p].at));
        p = q;
    }
    x.wbuf_len = 0;
    if (!(t->options & OPT_SYNCFILES)) return S_OKAY;
    if (sealed) {
        // Synced side by side with the registration: recovery copies a
        // registered log only when its check value holds, and the copy waits
        // for both syncs.
        x.log_sync_due = true;
        return S_OKAY;
    }
    if (eio_sync(x.log_fd) != 0) return engine_error(S_BADWRITE, 607, "sync of %s: %d", x.log_path.c_str(), errno);
    return S_OKAY;
}

int log_sync_with(int fd, const char *path, int site) {
    engine_txn_state &x = eng_task->txn;
    if (!x.log_sync_due || x.log_fd < 0) {
        if (eio_sync(fd) != 0) return engine_error(S_BADWRITE, site, "sync of %s: %d", path, errno);
        return S_OKAY;
    }
    int fds[2] = {x.log_fd, fd}, errs[2] = {0, 0};
    eio_sync_many(fds, 2, errs);
    if (errs[0] != 0) return engine_error(S_BADWRITE, 607, "sync of %s: %d", x.log_path.c_str(), errs[0]);
    x.log_sync_due = false;
    if (errs[1] != 0) return engine_error(S_BADWRITE, site, "sync of %s: %d", path, errs[1]);
    return S_OKAY;
}

int o_update(void) {
    engine_task *t = eng_task;
    engine_txn_state &x = t->txn;
    if (t->options & OPT_READONLY) return engine_error(S_READONLY, 608, nullptr);
    int wrc = wbuf_flush();  // the copy reads images back from the log
    if (wrc != S_OKAY) return wrc;
    // The log must be on disk before its pages reach their files (normally
    // synced with the registration already).
    if (x.log_sync_due) {
        if (eio_sync(x.log_fd) != 0) return engine_error(S_BADWRITE, 607, "sync of %s: %d", x.log_path.c_str(), errno);
        x.log_sync_due = false;
    }
    // Pages that follow one another in a file go out in one write of up to
    // kRunPages pages, in the same page order.
    const int kRunPages = 64;
    std::vector<char> run;
    for (size_t i = 0; i < x.sections.size(); ++i) {
        log_section &s = x.sections[i];
        if (!s.active) continue;
        int file = static_cast<int>(i);
        file_entry &f = t->files[i];
        int P = f.page_size;
        int32_t run_first = 0;
        int run_count = 0;
        // A run's first page while it is alone: written from the cache
        // without a copy unless a following page joins it.
        const char *alone = nullptr;
        auto flush_run = [&]() -> int {
            int rc = dio_pages_copy(file, run_first, run_count, alone != nullptr ? alone : run.data());
            run_count = 0;
            alone = nullptr;
            return rc;
        };
        for (size_t g = 0; g < s.index.size(); ++g) {
            if (s.index[g].empty()) continue;
            for (size_t k = 0; k < LOG_GROUP; ++k) {
                uint32_t pos = s.index[g][k];
                if (pos == 0) continue;
                int32_t page = static_cast<int32_t>(g * LOG_GROUP + k + 1);
                int rc;
                if (run_count > 0 && (page != run_first + run_count || run_count >= kRunPages)) {
                    if ((rc = flush_run()) != S_OKAY) return rc;
                }
                if (run_count == 0) run_first = page;
                // Grown page by page: a short run zeroes no room it does not use.
                size_t need = static_cast<size_t>(run_count + 1) * static_cast<size_t>(P);
                if (run.size() < need) run.resize(need);
                if (alone != nullptr) {
                    std::memcpy(run.data(), alone, static_cast<size_t>(P));
                    alone = nullptr;
                }
                char *dst = run.data() + static_cast<size_t>(run_count) * static_cast<size_t>(P);
                char *buf = nullptr;
                // Every page of a section was sealed when it went to the log
                // (its cached copy is that image: the commit changes none).
                if (dio_page_lookup(file, page, &buf) == S_OKAY) {
                    if ((rc = dio_page_stamp(file, page, buf, true)) != S_OKAY) return rc;
                    if (run_count == 0)
                        alone = buf;
                    else
                        std::memcpy(dst, buf, static_cast<size_t>(P));
                } else {
                    rc = read_all(x.log_fd, pos, dst, static_cast<size_t>(P), 609, "transaction log page");
                    if (rc != S_OKAY) return rc;
                    if ((rc = dio_page_stamp(file, page, dst, true)) != S_OKAY) return rc;
                }
                ++run_count;
            }
        }
        if (run_count > 0) {
            int rc = flush_run();
            if (rc != S_OKAY) return rc;
        }
        if (s.header_flag) {
            int rc = dio_file_open(file);
            if (rc != S_OKAY) return rc;
            if (t->options & OPT_HOOKS) {
                rc = write_hook(file, 0, reinterpret_cast<const char *>(s.header), PGZEROSZ);
                if (rc != S_OKAY) return rc;
            }
            ssize_t n = eio_write_at(f.desc, 0, s.header, PGZEROSZ);
            if (n != PGZEROSZ)
                return engine_error(n < 0 ? S_BADWRITE : S_NOSPACE, 611, "O_update: write of %s @ 0 failed: %d", f.name,
                                    n < 0 ? errno : 0);
            f.flags |= FILE_CHANGED;
        }
    }
    return S_OKAY;
}

uint32_t log_page_count(int file) {
    const engine_txn_state &x = eng_task->txn;
    if (file < 0 || static_cast<size_t>(file) >= x.sections.size()) return 0;
    return x.sections[static_cast<size_t>(file)].active ? x.sections[static_cast<size_t>(file)].pages : 0;
}

int log_close(void) {
    engine_task *t = eng_task;
    engine_txn_state &x = t->txn;
    int rc = S_OKAY;
    if (x.log_fd >= 0 && eio_close(x.log_fd) != 0)
        rc = engine_error(S_BADWRITE, 612, "close of %s: %d", x.log_path.c_str(), errno);
    x.log_fd = -1;
    x.log_ready = false;
    x.wbuf_len = 0;
    if (t->log_file >= 0 && static_cast<size_t>(t->log_file) < t->files.size()) {
        t->files[static_cast<size_t>(t->log_file)].desc = -1;
        t->files[static_cast<size_t>(t->log_file)].status = 'c';
    }
    return rc;
}

int log_close_database(int dbn) {
    engine_task *t = eng_task;
    int rc = log_close();
    t->log_has_pages = false;
    engine_txn_state &x = t->txn;
    if (dbn < 0 || dbn >= t->db_count) {
        x.sections.clear();
        if (t->log_file >= 0) t->files.resize(static_cast<size_t>(t->file_total));
        t->log_file = -1;
        return rc;
    }
    const db_entry &d = t->dbs[static_cast<size_t>(dbn)];
    size_t first = static_cast<size_t>(d.file_off), count = static_cast<size_t>(d.file_count);
    if (first + count <= x.sections.size())
        x.sections.erase(x.sections.begin() + static_cast<long>(first), x.sections.begin() + static_cast<long>(first + count));
    if (t->log_file >= 0) t->log_file -= d.file_count;
    return rc;
}

int log_read_plan(int fd, log_plan *plan) {
    *plan = log_plan{};
    int64_t size = eio_size(fd);
    if (size < 0) return engine_error(S_BADREAD, 613, "transaction log size: %d", errno);
    uint64_t usize = static_cast<uint64_t>(size);
    unsigned char head[LOG_HEADER];
    if (usize < LOG_HEADER) return engine_error(S_BADLOG, 614, "transaction log too short");
    int rc = read_all(fd, 0, head, sizeof head, 615, "transaction log header");
    if (rc != S_OKAY) return rc;
    auto used = [plan](uint64_t at, uint64_t len) { plan->spans.emplace_back(at, at + len); };
    used(0, sizeof head);
    uint32_t n = get_le16u(head);
    plan->journal = get_le32u(head + 2);
    uint64_t fixed = LOG_HEADER + static_cast<uint64_t>(n) * (LOG_FILE_RECORD + LOG_SECTION_RECORD);
    if (n == 0 || fixed > usize) return engine_error(S_BADLOG, 616, "transaction log of %u files, %llu bytes", n,
                                                     static_cast<unsigned long long>(usize));
    std::vector<unsigned char> recs(static_cast<size_t>(fixed - LOG_HEADER));
    rc = read_all(fd, LOG_HEADER, recs.data(), recs.size(), 617, "transaction log records");
    if (rc != S_OKAY) return rc;
    used(LOG_HEADER, recs.size());
    const unsigned char *sections = recs.data() + static_cast<size_t>(n) * LOG_FILE_RECORD;
    for (uint32_t i = 0; i < n; ++i) {
        const unsigned char *sr = sections + i * LOG_SECTION_RECORD;
        if (get_le32u(sr + 4) == 0) continue;
        if (get_le32u(sr + 12) != 0) plan->sealed = true;
        if ((get_le32u(sr + 8) & ~LOG_FLAG_HEADER) != 0) plan->checked = true;
    }
    // A sealed log that does not add up was overwritten in part by a later
    // transaction: nothing of it is copied (its own copy finished before).
    // An unsealed or checked one that does not is damaged.
    auto not_whole = [plan](int site, uint32_t rec) {
        if (!plan->sealed || plan->checked)
            return engine_error(S_BADLOG, site, "transaction log record %u is not valid", rec);
        plan->whole = false;
        plan->files.clear();
        plan->copies.clear();
        return static_cast<int>(S_OKAY);
    };
    std::vector<uint64_t> section_sums(n, 0);
    plan->files.resize(n);
    std::vector<unsigned char> bitmap, block(LOG_INDEX_BLOCK);
    // Sections of a log never share bytes: together they fit in what follows
    // the records. (Sections laid over each other would let a small log plan
    // copies without end.)
    uint64_t claimed = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const unsigned char *fr = recs.data() + static_cast<size_t>(i) * LOG_FILE_RECORD;
        const unsigned char *sr = recs.data() + static_cast<size_t>(n) * LOG_FILE_RECORD + static_cast<size_t>(i) * LOG_SECTION_RECORD;
        log_plan_file &pf = plan->files[i];
        uint32_t pages = get_le32u(sr), pos = get_le32u(sr + 4), flag = get_le32u(sr + 8);
        // The file did not change: its record holds no check value, and
        // one there is a byte of the log that is not what was written.
        if (pos == 0) {
            if (plan->sealed && get_le32u(sr + 12) != 0) return not_whole(618, i);
            continue;
        }
        const char *path = reinterpret_cast<const char *>(fr + 2);
        size_t plen = strnlen(path, LOG_PATHLEN);
        uint32_t ps = get_le16u(fr);
        // Every changed file's record of a checked log says so, with its check value.
        const uint32_t kind = plan->checked ? LOG_FLAG_CHECKED : 0;
        if (plen == 0 || plen >= LOG_PATHLEN || ps < 24 || ps > 32767 || pages < 1 || pages > 0xFFFFFF ||
            (flag & ~LOG_FLAG_HEADER) != kind || (plan->checked && get_le32u(sr + 12) == 0) || pos < fixed)
            return not_whole(618, i);
        uint32_t G = groups_of(pages), W = bitmap_words(G);
        uint64_t blocks = static_cast<uint64_t>(pos) + W * 4ull;
        uint64_t end = blocks + static_cast<uint64_t>(G) * LOG_INDEX_BLOCK + ((flag & LOG_FLAG_HEADER) ? PGZEROSZ : 0);
        if (end > usize) return not_whole(619, i);
        claimed += end - pos;
        if (claimed > usize - fixed) return not_whole(619, i);
        uint64_t &sec = section_sums[i];
        sec = i;
        pf.path.assign(path, plen);
        pf.page_size = ps;
        pf.pages = pages;
        pf.header = (flag & LOG_FLAG_HEADER) != 0;
        bitmap.resize(W * 4);
        rc = read_all(fd, pos, bitmap.data(), bitmap.size(), 620, "transaction log bitmap");
        if (rc != S_OKAY) return rc;
        used(pos, bitmap.size());
        sec = eng_hash(bitmap.data(), bitmap.size(), sec);
        for (uint32_t w = 0; w < W; ++w) {
            uint32_t word = get_le32u(bitmap.data() + w * 4);
            for (uint32_t bit = 0; bit < 32; ++bit) {
                if (!(word & (1u << (31 - bit)))) continue;
                uint32_t g = w * 32 + bit;
                if (g >= G) return not_whole(621, i);
                rc = read_all(fd, blocks + static_cast<uint64_t>(g) * LOG_INDEX_BLOCK, block.data(), block.size(), 622,
                              "transaction log index");
                if (rc != S_OKAY) return rc;
                used(blocks + static_cast<uint64_t>(g) * LOG_INDEX_BLOCK, block.size());
                sec = eng_hash(block.data(), block.size(), sec);
                for (uint32_t k = 0; k < LOG_GROUP; ++k) {
                    uint32_t p = get_le32u(block.data() + k * 4);
                    if (p == 0) continue;
                    uint32_t page = g * LOG_GROUP + k + 1;
                    if (page > pages || p < fixed || static_cast<uint64_t>(p) + ps > usize)
                        return not_whole(623, i);
                    plan->copies.push_back(log_copy{static_cast<int>(i), page, p});
                    used(p, ps);  // checked here or by the copy
                }
            }
        }
        if (pf.header) {
            rc = read_all(fd, blocks + static_cast<uint64_t>(G) * LOG_INDEX_BLOCK, pf.header_image, PGZEROSZ, 624,
                          "transaction log header image");
            if (rc != S_OKAY) return rc;
            used(blocks + static_cast<uint64_t>(G) * LOG_INDEX_BLOCK, PGZEROSZ);
            sec = eng_hash(pf.header_image, PGZEROSZ, sec);
        }
    }
    if (!plan->sealed) return S_OKAY;
    // Every changed file's record holds the check value of the whole log.
    uint64_t h = seal_start(eng_hash(recs.data(), static_cast<size_t>(n) * LOG_FILE_RECORD, 0), n, plan->journal, sections);
    std::vector<unsigned char> img;
    size_t c = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (plan->files[i].path.empty()) continue;
        h = eng_hash_mix(h, section_sums[i]);
        img.resize(plan->files[i].page_size);
        for (; c < plan->copies.size() && plan->copies[c].file == static_cast<int>(i); ++c) {
            rc = read_all(fd, plan->copies[c].pos, img.data(), img.size(), 627, "transaction log page");
            if (rc != S_OKAY) return rc;
            // Every image went to the log with its page's check value (never 0).
            if (!plan->checked)
                h = eng_hash_mix(h, eng_hash(img.data(), img.size(), 0));
            else if (get_le32u(img.data()) == 0 ||
                     !dio_page_sound(reinterpret_cast<const char *>(img.data()), static_cast<int>(img.size()),
                                     static_cast<int32_t>(plan->copies[c].page), false))
                return not_whole(627, i);
        }
    }
    uint32_t v = seal_of(h);
    for (uint32_t i = 0; i < n; ++i)
        if (get_le32u(sections + i * LOG_SECTION_RECORD + 4) != 0 && get_le32u(sections + i * LOG_SECTION_RECORD + 12) != v)
            return not_whole(618, i);
    return S_OKAY;
}

int o_recover(const char *log_path) {
    eng_note("Auto-recovery of %s\n", log_path);
    // A log the activity file names that is gone, or a file the log names
    // that is gone, leaves a commit that cannot be completed: damage, not a
    // file out of reach (which the open names).
    auto missing = [](const char *path, int site) {
        const int err = errno;
        if (err != ENOENT) return engine_error(S_NOFILE, site, "%s: %d", path, err);
        engine_note_open(path, 0);
        return engine_error(S_BADLOG, site, "%s: %d", path, err);
    };
    int lfd = engine_open(log_path, O_RDONLY);
    if (lfd < 0) return missing(log_path, 625);
    log_plan plan;
    int rc = log_read_plan(lfd, &plan);
    if (rc == S_OKAY && !plan.whole) {
        eio_close(lfd);
        eng_note("Auto-recovery of %s: the log is not whole, nothing copied\n", log_path);
        rc = taf_remove(log_path);
        return rc == S_OKAY ? taf_sync() : rc;
    }
    if (rc == S_OKAY && plan.journal != 0) {
        rc = tjf_committed(plan.journal);
        if (rc == TJF_NOT_COMMITTED) {
            eio_close(lfd);
            eng_note("Auto-recovery of %s: tfj_tid %ld not commited\n", log_path, static_cast<long>(plan.journal));
            rc = taf_remove(log_path);
            return rc == S_OKAY ? taf_sync() : rc;
        }
    }
    // Every file the log names is opened before anything is written: a
    // recovery that fails leaves every file as it found them.
    std::vector<int> fds(plan.files.size(), -1);
    for (size_t i = 0; rc == S_OKAY && i < plan.files.size(); ++i) {
        const log_plan_file &pf = plan.files[i];
        if (pf.path.empty()) continue;
        // Written through a descriptor of its own: a mapping's tracked length
        // would miss what the copy adds.
        dio_unmap_path(pf.path.c_str());
        fds[i] = engine_open(pf.path.c_str(), O_RDWR);
        if (fds[i] < 0) rc = missing(pf.path.c_str(), 626);
    }
    std::vector<char> img;
    for (size_t i = 0; rc == S_OKAY && i < plan.files.size(); ++i) {
        const log_plan_file &pf = plan.files[i];
        const int fd = fds[i];
        if (fd < 0) continue;
        fds[i] = -1;
        img.resize(pf.page_size);
        for (const log_copy &c : plan.copies) {
            if (c.file != static_cast<int>(i)) continue;
            rc = read_all(lfd, c.pos, img.data(), img.size(), 627, log_path);
            if (rc != S_OKAY) break;
            int64_t off = static_cast<int64_t>(c.page) * pf.page_size;
            ssize_t n = eio_write_at(fd, off, img.data(), img.size());
            if (n != static_cast<ssize_t>(img.size())) {
                eng_note("Auto-recovery: write of %s @ %lld failed: %d\n", pf.path.c_str(), static_cast<long long>(off),
                         n < 0 ? errno : 0);
                rc = engine_error(S_NOSPACE, 628, nullptr);
                break;
            }
        }
        if (rc == S_OKAY && pf.header) {
            ssize_t n = eio_write_at(fd, 0, pf.header_image, PGZEROSZ);
            if (n != PGZEROSZ) {
                eng_note("Auto-recovery: write of %s @ 0 failed: %d\n", pf.path.c_str(), n < 0 ? errno : 0);
                rc = engine_error(S_NOSPACE, 629, nullptr);
            }
        }
        if (rc == S_OKAY && eio_sync(fd) != 0) {
            eng_note("Auto-recovery: sync_file of %s failed: %d\n", pf.path.c_str(), errno);
            rc = engine_error(S_BADWRITE, 630, nullptr);
        }
        if (eio_close(fd) != 0 && rc == S_OKAY) {
            eng_note("Auto-recovery: DB_CLOSE of %s failed: %d\n", pf.path.c_str(), errno);
            rc = engine_error(S_BADWRITE, 631, nullptr);
        }
    }
    // Left open by a failure, which the status reports.
    for (int fd : fds)
        if (fd >= 0) eio_close(fd);
    eio_close(lfd);
    if (rc != S_OKAY) return rc;
    rc = taf_remove(log_path);
    if (rc != S_OKAY) return rc;
    // The removal must last: the copy it vouches for is already on disk.
    rc = taf_sync();
    if (rc != S_OKAY) return rc;
    return S_OKAY;
}
