// The redo journal ("orla.tjf") and its commit file ("orla.tcf"): entries
// written in batches under a lock on the journal's header, roll-forward,
// checkpoint, truncation and the commit check.
#include "dbengine/eng_tjf.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "dbengine/eng_core.h"
#include "dbengine/eng_dio.h"
#include "dbengine/eng_env.h"
#include "dbengine/eng_io.h"
#include "dbengine/eng_lmc.h"
#include "dbengine/eng_path.h"
#include "dbengine/eng_taf.h"
#include "dbengine/eng_util.h"

namespace {

// Commit-file slot whose descriptor the roll-forward closed last, so that
// descriptor shortage closes the slots in turn.
int g_last_closed = 0;

// Resolves to the running task at the moment of the call. A reference kept across a task switch
// still names the earlier task's journal state.
tjf_task_state &J() { return eng_task->tjf; }

bool journal_on() { return (eng_task->options & OPT_JOURNAL) != 0; }
bool trans_active() { return eng_task->trans_id[0] != '\0'; }

// Carries on after short writes: if 200 of 300 bytes go out, the next round writes 100 at off +
// 200. An interrupted write is repeated; a write of zero bytes counts as a full disk, as ENOSPC
// does. After a failure part of the data may be in the file.
int write_all(int fd, int64_t off, const void *bytes, size_t n) {
    const char *p = static_cast<const char *>(bytes);
    while (n > 0) {
        ssize_t w = eio_write_at(fd, off, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno != ENOSPC) return engine_error(S_BADWRITE, 208, "%d", errno);
        if (w <= 0) return engine_error(S_NOSPACE, 207, nullptr);
        p += w;
        off += w;
        n -= static_cast<size_t>(w);
    }
    return S_OKAY;
}

// Reads exactly n bytes: 0, 1 for fewer (end of file), or -1 with errno.
int read_exact(int fd, int64_t off, void *bytes, size_t n) {
    // A single read: anything short of n is taken as the end of the file and is not tried again.
    ssize_t r = eio_read_at(fd, off, bytes, n);
    if (r < 0) return -1;
    return static_cast<size_t>(r) == n ? 0 : 1;
}

// Grows a journal file in whole blocks to at least n bytes.
int grow(int fd, uint64_t n, bool check) {
    // With check set, the length must already be a multiple of TJF_BLOCK, which holds because
    // files are extended here in whole blocks.
    int64_t len = eio_size(fd);
    if (len < 0) return engine_error(S_DBLERR, 209, nullptr);
    if (check && len % TJF_BLOCK != 0)
        return engine_error(S_TJFERR, 210, "The transaction journal file has a suspicious length (%d)", static_cast<int>(len));
    bool grew = false;
    while (static_cast<uint64_t>(len) < n) {
        // Finds the last byte of the next block, which needs a power of two as block size. If the
        // block were 4096 bytes, length 4096 gives 8191; writing that one byte makes the length
        // 8192, and the gap reads as zeros.
        int64_t at = len | (TJF_BLOCK - 1);
        const char zero = 0;
        int rc = write_all(fd, at, &zero, 1);
        if (rc != S_OKAY) return rc;
        len = at + 1;
        grew = true;
    }
    // Only actual growth raises the flag, so a file already past the limit does not ask for a
    // checkpoint on each flush. tjf_checkpoint_if_due acts on it later.
    if (grew && static_cast<uint64_t>(len) >= J().limit) J().checkpoint_due = true;
    return S_OKAY;
}

// Growing first gives even a file with nothing but a header a whole block, which the length test
// in grow expects later. The header is on disk when this returns S_OKAY.
int write_header(int fd, const unsigned char *hdr, size_t len) {
    int rc = grow(fd, len, false);
    if (rc != S_OKAY) return rc;
    if ((rc = write_all(fd, 0, hdr, len)) != S_OKAY) return rc;
    if (eio_sync(fd) != 0) return engine_error(S_BADWRITE, 384, "%d", errno);
    return S_OKAY;
}

void tcf_header_encode(uint32_t end, unsigned char out[TCF_HDR]) {
    put_le32(out, TCF_MAGIC);
    put_le32(out + 4, TJF_VERSION);
    put_le32(out + 8, end);
}

// The descriptor is forgotten even when the close fails, so it cannot be closed twice. One that is
// not open returns 0.
int close_fd(int *fd) {
    int rc = 0;
    if (*fd >= 0) rc = eio_close(*fd);
    *fd = -1;
    return rc;
}

// Opens (creating when missing) both files.
int tjf_open(void) {
    // Descriptors that are already open are kept, so callers use this freely before each journal
    // operation. A read-only task opens existing files but creates none.
    engine_task *t = eng_task;
    tjf_task_state &j = t->tjf;
    bool ro = (t->options & OPT_READONLY) != 0;
    bool made_tcf = false, made_tjf = false;
    int rc = S_OKAY;
    auto open_one = [&](const std::string &path, int *fd, bool *made) -> int {
        if (*fd >= 0) return S_OKAY;
        *fd = eio_open(path.c_str(), ro ? O_RDONLY : O_RDWR, 0600);
        // O_EXCL lets just one opener create the file, so no second one writes a fresh header over
        // entries already added.
        if (*fd < 0 && errno == ENOENT && !ro) {
            *fd = eio_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
            *made = *fd >= 0;
        }
        return *fd >= 0 ? static_cast<int>(S_OKAY) : static_cast<int>(S_NOFILE);
    };
    if ((rc = open_one(tcf_path(), &j.tcf_fd, &made_tcf)) == S_OKAY && made_tcf) {
        unsigned char h[TCF_HDR];
        tcf_header_encode(TCF_HDR, h);
        j.block = TJF_BLOCK;
        if (write_header(j.tcf_fd, h, TCF_HDR) != S_OKAY) rc = engine_error(S_TJFERR, 519, "TCF init hdr failed");
    }
    if (rc == S_OKAY && (rc = open_one(tjf_path(), &j.tjf_fd, &made_tjf)) == S_OKAY && made_tjf) {
        unsigned char h[TJF_HDR];
        tjf_header_encode(tjf_header{}, h);
        j.block = TJF_BLOCK;
        if (write_header(j.tjf_fd, h, TJF_HDR) != S_OKAY) rc = engine_error(S_TJFERR, 520, "TJF init hdr failed");
    }
    if (rc == S_OKAY) {
        if (j.block == 0) j.block = TJF_BLOCK;
        // The buffer holds four of the largest pages, at least 2048 bytes, so a whole-page change
        // with its headers fits. Its size is also the largest entry the readers accept.
        if (j.buf.empty()) {
            int largest = 0;
            for (int i = 0; i < t->file_total; ++i) largest = std::max<int>(largest, t->files[static_cast<size_t>(i)].page_size);
            if (largest < 512) largest = 512;
            j.buf.assign(static_cast<size_t>(4 * largest), 0);
            j.fill = 0;
        }
        return S_OKAY;
    }
    // Both descriptors are closed on failure, but only files created by this call are deleted;
    // existing ones keep their entries.
    close_fd(&j.tcf_fd);
    close_fd(&j.tjf_fd);
    if (made_tcf) eio_unlink(tcf_path().c_str());
    if (made_tjf) eio_unlink(tjf_path().c_str());
    return engine_error(S_TJFERR, 214, nullptr);
}

// The lock covers just the header bytes and does not wait. An OFD lock belongs to the open file,
// so two tasks of one process that opened the journal separately exclude each other too. The
// memset matters: the kernel wants l_pid to be zero for these locks.
int lock_op(int fd, short type) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = TJF_HDR;
    return fcntl(fd, F_OFD_SETLK, &fl);
}

void unlock_plain(void) {
    if (J().tjf_fd >= 0) lock_op(J().tjf_fd, F_UNLCK);
}

// Takes the lock on the journal's header (polled once a pause, 61 calls of
// ten tries), reading the header when h is given.
int lock_header(tjf_header *h) {
    // On any error the lock is not held on return, so callers unlock only after S_OKAY. Both files
    // must be open, as this one lock also guards changes to the commit file.
    tjf_task_state &j = J();
    if (j.tjf_fd < 0 || j.tcf_fd < 0) return engine_error(S_SYSERR, 215, "journal not open");
    int tries = 0;
    while (lock_op(j.tjf_fd, F_WRLCK) != 0) {
        // Errors other than a held lock or an interruption end the wait at once. Otherwise it
        // gives up at the 610th failure, after 609 pauses: about ten minutes at the default pause
        // of 1000 ms.
        if ((errno != EACCES && errno != EAGAIN && errno != EINTR) || ++tries >= 61 * 10)
            return engine_error(S_DBLACCESS, 216, "tjf lock failed");
        int ms = engine_pause_ms();
        timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
        nanosleep(&ts, nullptr);
    }
    // Without h the lock is taken and the header is neither read nor checked.
    if (h == nullptr) return S_OKAY;
    unsigned char b[TJF_HDR];
    int r = read_exact(j.tjf_fd, 0, b, TJF_HDR);
    int rc = S_OKAY;
    if (r < 0) {
        rc = engine_error(S_BADREAD, 217, "Unable to read the tjf header");
    } else if (r > 0) {
        rc = engine_error(S_TJFERR, 218, "Unable to read the tjf header");
    } else {
        tjf_header_decode(b, h);
        if (h->magic != TJF_MAGIC || h->version != TJF_VERSION || h->end < TJF_HDR)
            rc = engine_error(S_TJFERR, 219, "Invalid TJF file hdr");
    }
    if (rc != S_OKAY) unlock_plain();
    return rc;
}

// The header goes out before the lock is released; afterwards another process could read the old
// one. Nothing is synced here, and the lock is released even if the write fails.
int unlock_header(const tjf_header *h) {
    int rc = S_OKAY;
    if (h != nullptr) {
        unsigned char b[TJF_HDR];
        tjf_header_encode(*h, b);
        rc = write_all(J().tjf_fd, 0, b, TJF_HDR);
    }
    unlock_plain();
    return rc;
}

// Appends the buffered entries at the journal's end under the header lock.
// With `sync` the journal is committed to disk before the lock is released;
// when that fails the header is put back, so that no reader takes the
// entries (a commit entry above all) that may not have reached the disk.
int flush_buffer(uint32_t commit_number, bool sync = false) {
    tjf_task_state &j = J();
    tjf_header h;
    int rc = lock_header(&h);
    if (rc != S_OKAY) return rc;
    const tjf_header before = h;
    if (j.fill > 0) {
        // The entries are written behind the current end and the header after them. Readers stop
        // at the header's end, so a crash in between leaves the new bytes outside the journal.
        // With end 1000 and fill 200, bytes 1000 to 1199 are written and end becomes 1200.
        rc = grow(j.tjf_fd, static_cast<uint64_t>(h.end) + j.fill, true);
        if (rc == S_OKAY) rc = write_all(j.tjf_fd, h.end, j.buf.data(), j.fill);
        h.end += static_cast<uint32_t>(j.fill);
    }
    if (commit_number != 0) {
        h.commit_end = h.end;
        h.last_committed = commit_number;
    }
    unsigned char b[TJF_HDR];
    tjf_header_encode(h, b);
    if (rc == S_OKAY) rc = write_all(j.tjf_fd, 0, b, TJF_HDR);
    if (rc == S_OKAY && sync && eio_sync(j.tjf_fd) != 0) {
        rc = engine_error(S_BADWRITE, 384, "%d", errno);
        // Only the header is restored; the entries stay in the file behind its end, where the next
        // flush writes over them.
        tjf_header_encode(before, b);
        write_all(j.tjf_fd, 0, b, TJF_HDR);
    }
    unlock_plain();
    // After a failure the entries stay in the buffer.
    if (rc == S_OKAY) j.fill = 0;
    return rc;
}

// Room for n bytes in the entry buffer (flushing it when full), or null.
unsigned char *reserve(size_t n, uint32_t commit_number, int *rc) {
    tjf_task_state &j = J();
    *rc = S_OKAY;
    // An entry is never split, so one larger than the whole buffer cannot be stored.
    if (n > j.buf.size()) {
        *rc = engine_error(S_TJFERR, 230, "journal entry of %zu bytes", n);
        return nullptr;
    }
    // With a buffer of 2048 bytes, fill 2000 and n 60, the 2000 bytes are flushed first and the
    // new entry starts at 0.
    if (j.fill + n > j.buf.size()) {
        *rc = flush_buffer(commit_number);
        if (*rc != S_OKAY) return nullptr;
    }
    // The bytes count as filled from here on, so the caller must write them before the next flush.
    // The pointer is good only until the buffer is reused or resized.
    unsigned char *p = j.buf.data() + j.fill;
    j.fill += n;
    return p;
}

// Puts an entry into the buffer only; it reaches the file when the buffer fills up or when a
// commit or an abort flushes it.
int put_entry(uint32_t number, uint16_t type, const unsigned char *body, size_t n, uint32_t commit_number = 0) {
    int rc;
    // Entries take an even number of bytes: a 12-byte head and a body of 7 make 19, rounded up to
    // 20. tjf_entry_encode computes the same size.
    size_t padded = (TJF_HEAD + n + 1) & ~static_cast<size_t>(1);
    unsigned char *p = reserve(padded, commit_number, &rc);
    if (p == nullptr) return rc;
    tjf_entry_encode(p, number, type, body, n);
    return S_OKAY;
}

// A name the roll-forward may write to: relative, without "..".
bool tcf_name_safe(const std::string &name) {
    if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
    if (name.size() >= 2 && name[1] == ':') return false;
    size_t start = 0;
    // Compares whole components between separators of either kind, including the last: "a/../b" is
    // refused, while "a..b" passes because no component equals "..".
    while (start <= name.size()) {
        size_t end = name.find_first_of("/\\", start);
        if (end == std::string::npos) end = name.size();
        if (name.compare(start, end - start, "..") == 0) return false;
        start = end + 1;
    }
    return true;
}

// If the full path cannot be built, the name is used as it stands.
std::string under_workdir(const std::string &name) {
    std::string full;
    if (path_with_workdir(name, &full) != S_OKAY) return name;
    return full;
}

// ctime_r ends its text with a newline, so the fallback is a bare newline and messages end their
// line either way.
std::string now_text(void) {
    time_t now = static_cast<time_t>(eio_time());
    char buf[64];
    if (ctime_r(&now, buf) == nullptr) return "\n";
    return buf;
}

int rename_aside(const std::string &path) {
    unsigned long t = static_cast<unsigned long>(eio_time());
    // The first candidate ends in the time in hex, the following ones add .0 to .8, for files set
    // aside within the same second.
    for (int n = -1; n <= 8; ++n) {
        char cand[ENGINE_PATHLEN + 64];
        if (n < 0)
            std::snprintf(cand, sizeof cand, "%s.%lx", path.c_str(), t);
        else
            std::snprintf(cand, sizeof cand, "%s.%lx.%d", path.c_str(), t, n);
        // Only ENOENT shows that the candidate is free; any other error stops the attempt, as the
        // rename could replace an existing file.
        if (access(cand, F_OK) == 0) continue;
        if (errno != ENOENT || eio_rename(path.c_str(), cand) != 0)
            return engine_error(S_DBLERR, 235, "TJF rename of \"%s\" to \"%s\" failed: errno = %d", path.c_str(), cand, errno);
        return S_OKAY;
    }
    return S_OKAY;
}

// Resets both files to bare headers, the journal before the commit file: its entries refer to
// commit-file slots by position, so they must be gone before the slots are.
int truncate_files(bool rename, uint32_t counter) {
    tjf_task_state &j = J();
    tjf_header fresh;
    // The counter is carried over, so numbering goes on from the transactions before the
    // truncation instead of starting again.
    fresh.counter = counter;
    fresh.trunc_counter = counter;
    unsigned char th[TJF_HDR];
    tjf_header_encode(fresh, th);
    unsigned char ch[TCF_HDR];
    tcf_header_encode(TCF_HDR, ch);
    struct one {
        int *fd;
        std::string path;
        const unsigned char *hdr;
        size_t len;
        int s_pre, s_close, s_open, s_init;
        const char *t_pre, *t_close, *t_open, *t_init;
    } files[2] = {
        {&j.tjf_fd, tjf_path(), th, TJF_HDR, 522, 524, 236, 525, "TJF pre truncate write failed: errno = %d",
         "Tjf_truncate: close of tjf failed, errno=%d", "TJF open failed: errno = %d", "TJF init hdr failed"},
        {&j.tcf_fd, tcf_path(), ch, TCF_HDR, 526, 528, 237, 529, "TCF pre truncate write failed: errno = %d",
         "Tjf_truncate close of tcf failed, errno=%d", "TCF open failed: errno = %d", "TCF init hdr failed"},
    };
    for (one &f : files) {
        // Writing the empty header first means that a crash before the truncation already leaves a
        // file without entries. It is skipped when renaming, so that the file set aside keeps its
        // own header.
        if (!rename && write_all(*f.fd, 0, f.hdr, f.len) != S_OKAY)
            return engine_error(S_TJFERR, f.s_pre, f.t_pre, errno);
        if (close_fd(f.fd) != 0) engine_error(S_TJFERR, f.s_close, f.t_close, errno);
        if (rename) rename_aside(f.path);
        *f.fd = eio_open(f.path.c_str(), O_RDWR | O_TRUNC | (rename ? O_CREAT : 0), 0600);
        if (*f.fd < 0) return engine_error(S_TJFERR, f.s_open, f.t_open, errno);
        if (write_header(*f.fd, f.hdr, f.len) != S_OKAY) return engine_error(S_TJFERR, f.s_init, "%s", f.t_init);
    }
    // Clears the status, since a failed close above is reported but does not stop the truncation.
    return engine_status = S_OKAY;
}

// Descriptors of the commit-file slots during roll-forward.
struct rf_slot {
    std::string path;
    int fd = -1;
};

// Opens a slot's file on first use and keeps it open for later changes. When descriptors run out,
// another slot's file is closed and the open is tried once more; the closed one is reopened here
// when it is needed again.
int rf_fd(std::vector<rf_slot> &slots, int slot, int *fd) {
    rf_slot &s = slots[static_cast<size_t>(slot)];
    if (s.fd >= 0) {
        *fd = s.fd;
        return S_OKAY;
    }
    s.fd = eio_open(s.path.c_str(), O_RDWR, 0600);
    if (s.fd < 0 && (errno == EMFILE || errno == ENFILE)) {
        int n = static_cast<int>(slots.size());
        for (int k = 1; k <= n; ++k) {
            // The search begins behind the slot closed last: with 4 slots and slot 1 closed last,
            // the order is 2, 3, 0, 1. Slots without a descriptor are passed over.
            int i = (g_last_closed + k) % n;
            if (i == slot || slots[static_cast<size_t>(i)].fd < 0) continue;
            // A failed close counts as a write error, because the file may already have taken
            // replayed changes.
            if (close_fd(&slots[static_cast<size_t>(i)].fd) != 0) return engine_error(S_BADWRITE, 241, nullptr);
            g_last_closed = i;
            break;
        }
        s.fd = eio_open(s.path.c_str(), O_RDWR, 0600);
        if (s.fd < 0) return engine_error(S_NOFILE, 242, "%s", s.path.c_str());
    } else if (s.fd < 0) {
        return engine_error(S_TJFERR, 240, "Roll_forward: TCF entry(%d) file \"%s\": error = %d", slot, s.path.c_str(), errno);
    }
    *fd = s.fd;
    return S_OKAY;
}

// A transaction met in the journal but not yet ended. start is the offset of its start entry,
// where replay begins its own walk.
struct rf_trans {
    uint32_t start = 0;
    uint32_t number = 0;
    std::vector<std::pair<uint16_t, uint16_t>> pairs;  /* file_no, tcf_slot */
    bool has_files = false;
};

// Second walk over one transaction, run when the main walk meets its commit entry: from the start
// entry to the commit, writing each change in journal order, so a later change to the same bytes
// wins. resume receives the position behind the commit.
int replay(const rf_trans &tr, uint32_t end, std::vector<rf_slot> &slots, uint32_t *resume) {
    // Skips the start entry: a 12-byte head and its 4-byte time, 16 bytes in all.
    uint32_t pos = tr.start + 16;
    tjf_entry e;
    for (;;) {
        uint32_t at = pos;
        // Read strictly, since the main walk has already accepted these entries; damage or an end
        // before the commit is an error here.
        int rc = tjf_read_entry(J().tjf_fd, &pos, end, false, J().buf.size(), &e);
        if (rc == TJF_READ_END) return engine_error(S_TJFERR, 256, nullptr);
        if (rc != S_OKAY) return rc;
        // Entries of several transactions lie mixed in the journal, so those with another number
        // are passed over.
        if (e.number != tr.number) continue;
        if (e.type == TJF_ENTRY_FILES) continue;
        if (e.type == TJF_ENTRY_COMMIT) {
            *resume = pos;
            return S_OKAY;
        }
        if (e.type != TJF_ENTRY_CHANGE || e.body.size() < 8)
            return engine_error(S_TJFERR, 259, "Unknown tjf entry looking for changes (0x%08X)", at);
        // The body holds the file offset in 4 bytes, the file number in 2 and the tag in 2, then
        // the new bytes from offset 8. The tag is not used in replay.
        uint32_t off = get_le32u(e.body.data());
        uint16_t file_no = get_le16u(e.body.data() + 4);
        int slot = -1;
        // Translates the file number of the task that wrote the journal into a commit-file slot
        // through the pairs of the files entry. Without such an entry no change can be placed.
        for (const auto &p : tr.pairs)
            if (p.first == file_no) slot = p.second;
        if (slot < 0) return engine_error(S_TJFERR, 257, "Invalid file_no in tjf change entry (0x%08X)", at);
        int fd;
        if ((rc = rf_fd(slots, slot, &fd)) != S_OKAY) return rc;
        if ((rc = write_all(fd, off, e.body.data() + 8, e.body.size() - 8)) != S_OKAY) return rc;
    }
}

}  // namespace

// The environment is read on each call. Values from 0 to 60000 are taken, and anything outside
// that range gives 1000.
int engine_pause_ms(void) {
    const char *v = std::getenv("KORVID_ENGINE_PAUSE_MS");
    if (v != nullptr && *v != '\0') {
        long ms = std::strtol(v, nullptr, 10);
        if (ms >= 0 && ms <= 60000) return static_cast<int>(ms);
    }
    return 1000;
}

// Seven little-endian words at fixed offsets, 28 bytes; tjf_header_decode must keep the same
// order.
void tjf_header_encode(const tjf_header &h, unsigned char out[TJF_HDR]) {
    put_le32(out, h.magic);
    put_le32(out + 4, h.version);
    put_le32(out + 8, h.end);
    put_le32(out + 12, h.commit_end);
    put_le32(out + 16, h.counter);
    put_le32(out + 20, h.trunc_counter);
    put_le32(out + 24, h.last_committed);
}

// Decodes without checking; lock_header and tjf_read_header test magic, version and end
// afterwards.
void tjf_header_decode(const unsigned char in[TJF_HDR], tjf_header *h) {
    h->magic = get_le32u(in);
    h->version = get_le32u(in + 4);
    h->end = get_le32u(in + 8);
    h->commit_end = get_le32u(in + 12);
    h->counter = get_le32u(in + 16);
    h->trunc_counter = get_le32u(in + 20);
    h->last_committed = get_le32u(in + 24);
}

// The sum keeps its low 16 bits. An empty body gives 0x1EAF, and the bytes 1 and 2 give 0x1EB2.
uint16_t tjf_body_sum(const unsigned char *body, size_t n) {
    uint32_t s = 0x1EAF;
    for (size_t i = 0; i < n; ++i) s += body[i];
    return static_cast<uint16_t>(s);
}

// Includes the body's sum, so the head vouches for it too. A head of zeros fails, as its sum would
// be 0x1EAF and not 0; the zeros that fill a grown block therefore do not pass as an entry.
uint16_t tjf_head_sum(uint32_t number, uint16_t length, uint16_t type, uint16_t body_sum) {
    return static_cast<uint16_t>(number + length + type + body_sum + 0x1EAF);
}

// Stops at the terminator, so passing a length with or without it gives the same sum: "ab" gives
// 0xBEEF + 0x61 + 0x62 = 0xBFB2.
uint16_t tcf_checksum(const char *name, size_t max) {
    uint32_t s = 0xBEEF;
    for (size_t i = 0; i < max && name[i] != '\0'; ++i) s += static_cast<unsigned char>(name[i]);
    return static_cast<uint16_t>(s);
}

// out needs room for the padded size, which is returned. The stored length leaves the padding out
// and has 16 bits, so head and body together must stay below 65536 bytes.
size_t tjf_entry_encode(unsigned char *out, uint32_t number, uint16_t type, const unsigned char *body, size_t n) {
    uint16_t length = static_cast<uint16_t>(TJF_HEAD + n);
    uint16_t bsum = tjf_body_sum(body, n);
    put_le32(out, number);
    put_le16(out + 4, length);
    put_le16(out + 6, type);
    put_le16(out + 8, bsum);
    put_le16(out + 10, tjf_head_sum(number, length, type, bsum));
    if (n > 0) std::memcpy(out + TJF_HEAD, body, n);
    size_t padded = (TJF_HEAD + n + 1) & ~static_cast<size_t>(1);
    if (padded > TJF_HEAD + n) out[TJF_HEAD + n] = 0;
    return padded;
}

// Appends a 2-byte length, a 2-byte checksum and the name with its terminator, padded to an even
// size. A name of 8 characters has length 9 and takes 4 + 9 = 13, rounded up to 14; resize has
// already zeroed the padding.
size_t tcf_entry_encode(std::vector<unsigned char> *out, const char *name) {
    size_t len = std::strlen(name) + 1;
    size_t total = (4 + len + 1) & ~static_cast<size_t>(1);
    size_t at = out->size();
    out->resize(at + total, 0);
    put_le16(out->data() + at, static_cast<int>(len));
    put_le16(out->data() + at + 2, tcf_checksum(name, len));
    std::memcpy(out->data() + at + 4, name, len);
    return total;
}

// The journal lies beside the activity file, so tasks that share an activity file also share a
// journal. When taf_path yields no directory, the bare file name is used.
std::string tjf_path(void) {
    std::string dir;
    const std::string &taf = eng_task->txn.taf_path;
    if (!path_directory(taf, &dir)) dir.clear();
    return dir + "orla.tjf";
}

std::string tcf_path(void) {
    std::string dir;
    const std::string &taf = eng_task->txn.taf_path;
    if (!path_directory(taf, &dir)) dir.clear();
    return dir + "orla.tcf";
}

int tcf_read_header(int fd, uint32_t *start, uint32_t *end) {
    int64_t size = eio_size(fd);
    if (size < 0) return engine_error(S_DBLERR, 220, nullptr);
    unsigned char b[TCF_HDR];
    ssize_t n = eio_read_at(fd, 0, b, TCF_HDR);
    if (n < 0) return engine_error(S_BADREAD, 222, "Unable to read the tcf header");
    // Fields a short read did not reach count as 0 and so fail the tests below.
    uint32_t magic = n >= 4 ? get_le32u(b) : 0, version = n >= 8 ? get_le32u(b + 4) : 0;
    if (magic == TCF_MAGIC && version == TJF_VERSION && n == TCF_HDR && get_le32u(b + 8) >= TCF_HDR) {
        *start = TCF_HDR;
        *end = get_le32u(b + 8);
        // A stored end behind the real end of the file is cut back to the file size. The problem
        // is reported, but the status is cleared, as reading can go on.
        if (static_cast<int64_t>(*end) > size) {
            engine_error(S_TJFERR, 521, "TCF file hdr read error, file_length (0x%08X) less than actual size (0x%08X)", *end,
                         static_cast<unsigned>(size));
            *end = static_cast<uint32_t>(size);
            engine_status = S_OKAY;
        }
        return S_OKAY;
    }
    // Version 1 is accepted without an end field, so its entries run to the end of the file. The
    // size must fit the 32-bit positions used here.
    if (magic == TCF_MAGIC && version == 1 && size >= TCF_HDR_V1 && size <= 0xFFFFFFFFLL) {
        *start = TCF_HDR_V1;
        *end = static_cast<uint32_t>(size);
        return S_OKAY;
    }
    return engine_error(S_TJFERR, 224, "Invalid TCF file hdr");
}

// Reads the entry at pos and moves pos only on success. Damage is TJF_READ_JUNK for a tolerant
// caller and an error for a strict one; a failed read is an error for both.
int tcf_read_entry(int fd, uint32_t *pos, uint32_t end, bool tolerant, std::string *name) {
    uint32_t at = *pos;
    if (at >= end) return TJF_READ_END;
    auto junk = [&](int site, const char *text) -> int {
        if (tolerant) return TJF_READ_JUNK;
        return engine_error(S_TJFERR, site, text, static_cast<unsigned long>(at));
    };
    if (end - at < 4) return junk(225, "TCF entry (0x%08lX), premature EOF");
    unsigned char h[4];
    int r = read_exact(fd, at, h, 4);
    if (r < 0) return engine_error(S_BADREAD, 226, "TCF entry (0x%08lX) hdr: errno = %d", static_cast<unsigned long>(at), errno);
    if (r > 0) return junk(225, "TCF entry (0x%08lX), premature EOF");
    uint16_t len = get_le16u(h), sum = get_le16u(h + 2);
    if (len < 1 || len > TCF_NAME_MAX) return junk(229, "TCF entry (0x%08lX) checksum");
    // Added up in 64 bits, so an entry near the top of the 32-bit range cannot wrap and seem to
    // fit.
    if (static_cast<uint64_t>(at) + 4 + len > end) return junk(227, "TCF entry (0x%08lX), premature EOF");
    std::vector<char> b(len);
    r = read_exact(fd, static_cast<int64_t>(at) + 4, b.data(), len);
    if (r < 0)
        return engine_error(S_BADREAD, 228, "TCF entry (0x%08lX) name read failed: error = %d", static_cast<unsigned long>(at), errno);
    if (r > 0) return junk(227, "TCF entry (0x%08lX), premature EOF");
    // The terminator is checked as well as the sum, because the checksum stops at the first zero
    // byte and the name is then taken as a C string.
    if (b[len - 1] != '\0' || tcf_checksum(b.data(), len) != sum) return junk(229, "TCF entry (0x%08lX) checksum");
    name->assign(b.data());
    *pos = at + ((4u + len + 1u) & ~1u);
    return S_OKAY;
}

int tjf_read_header(int fd, uint32_t *start, uint32_t *end, tjf_header *h) {
    int64_t size = eio_size(fd);
    if (size < 0) return engine_error(S_DBLERR, 243, nullptr);
    eio_sync(fd);
    unsigned char b[TJF_HDR];
    // After a short read the missing fields decode as zero and fail the tests below.
    std::memset(b, 0, sizeof b);
    ssize_t n = eio_read_at(fd, 0, b, TJF_HDR);
    if (n < 0) return engine_error(S_BADREAD, 245, "TJF file hdr read error");
    tjf_header_decode(b, h);
    if (h->magic == TJF_MAGIC && h->version == TJF_VERSION && n == TJF_HDR && h->end >= TJF_HDR) {
        *start = TJF_HDR;
        *end = h->end;
        // Unlike in the commit file, end is left as stored: tjf_read_entry finds a short read at
        // the real end of the file and treats the rest as junk.
        if (static_cast<int64_t>(h->end) > size) {
            engine_error(S_TJFERR, 531, "TJF file hdr read error, file_length (0x%08X) less than actual size (0x%08X)", h->end,
                         static_cast<unsigned>(size));
            engine_status = S_OKAY;
        }
        return S_OKAY;
    }
    // In version 1 the bytes behind the version are not these fields, so what was decoded from
    // them is set to zero and the file size serves as the end.
    if (h->magic == TJF_MAGIC && h->version == 1 && size >= TJF_HDR_V1 && size <= 0xFFFFFFFFLL) {
        *start = TJF_HDR_V1;
        *end = static_cast<uint32_t>(size);
        h->end = h->commit_end = h->counter = h->trunc_counter = h->last_committed = 0;
        return S_OKAY;
    }
    return engine_error(S_TJFERR, 247, "Invalid TJF file hdr");
}

// Reads one entry and moves pos behind its padding only on success. The tolerant mode turns a torn
// or damaged tail into TJF_READ_JUNK; a strict caller gets an error for the same bytes.
int tjf_read_entry(int fd, uint32_t *pos, uint32_t end, bool tolerant, size_t bufsize, tjf_entry *e) {
    uint32_t at = *pos;
    if (at >= end) return TJF_READ_END;
    auto junk = [&](int site, const char *text) -> int {
        if (!tolerant) return engine_error(S_TJFERR, site, text, static_cast<unsigned long>(at));
        eng_note("Ignoring remaining bytes (0x%08lX) of TJF\n", static_cast<unsigned long>(end - at));
        return TJF_READ_JUNK;
    };
    if (end - at < TJF_HEAD) return junk(248, "Unable to read tjf entry (0x%08lX), junk on end");
    unsigned char h[TJF_HEAD];
    int r = read_exact(fd, at, h, TJF_HEAD);
    if (r < 0) return engine_error(S_BADREAD, 249, "TJF entry (0x%08lX) hdr: errno = %d\n", static_cast<unsigned long>(at), errno);
    if (r > 0) return junk(248, "Unable to read tjf entry (0x%08lX), junk on end");
    e->pos = at;
    e->number = get_le32u(h);
    e->length = get_le16u(h + 4);
    e->type = get_le16u(h + 6);
    uint16_t bsum = get_le16u(h + 8), hsum = get_le16u(h + 10);
    // The head's sum is tested before its length is used, so random bytes do not decide how much
    // is read.
    if (tjf_head_sum(e->number, e->length, e->type, bsum) != hsum) return junk(250, "tjf hdr checksum error (0x%08lX)\n");
    // Rounded up in 32 bits: a length of 65535 becomes 65536, where 16 bits would wrap to 0.
    e->padded = (static_cast<uint32_t>(e->length) + 1u) & ~1u;
    // An odd length one below the header's rounds up to a whole header: it
    // is refused by the length itself, or the body size would wrap.
    if (e->number == 0 || e->length < TJF_HEAD || e->padded > bufsize)
        return engine_error(S_TJFERR, 251, "Suspicious tjf entry looking for changes (0x%08lX)", static_cast<unsigned long>(at));
    if (static_cast<uint64_t>(at) + e->length > end) return junk(252, "Unable to read tjf entry (0x%08lX), junk on end");
    e->body.resize(e->length - TJF_HEAD);
    if (!e->body.empty()) {
        r = read_exact(fd, static_cast<int64_t>(at) + TJF_HEAD, e->body.data(), e->body.size());
        if (r < 0)
            return engine_error(S_BADREAD, 253, "Unable to read tjf entry (0x%08lX): error = %d", static_cast<unsigned long>(at), errno);
        if (r > 0) return junk(252, "Unable to read tjf entry (0x%08lX), junk on end");
    }
    if (tjf_body_sum(e->body.data(), e->body.size()) != bsum) return junk(254, "tjf entry checksum error (0x%08lX)\n");
    *pos = at + e->padded;
    return S_OKAY;
}

void tjf_limit_reset(void) {
    J().limit = TJF_LIMIT_DEFAULT;
    J().checkpoint_due = false;
}

// A new transaction starts without file marks and without a number. While the number is 0,
// tjf_change records nothing; tjf_start assigns one.
void tjf_begin(void) {
    engine_task *t = eng_task;
    for (file_entry &f : t->files) f.flags = static_cast<uint16_t>(f.flags & ~FILE_JOURNAL);
    t->tjf.current = 0;
}

uint32_t tjf_current(void) { return J().current; }

// Does nothing if the transaction already has a number, so it can be called again within the same
// transaction.
int tjf_start(void) {
    tjf_task_state &j = J();
    if (!journal_on() || !trans_active() || j.current != 0) return S_OKAY;
    int rc = tjf_open();
    if (rc != S_OKAY) return rc;
    tjf_header h;
    if ((rc = lock_header(&h)) != S_OKAY) return rc;
    // Zero means "no journal transaction", so the counter goes from 0xFFFFFFFF to 1. It is raised
    // and written back under one lock, so two tasks cannot draw the same number.
    h.counter = h.counter + 1 == 0 ? 1 : h.counter + 1;
    if ((rc = unlock_header(&h)) != S_OKAY) return rc;
    // Drops whatever an earlier transaction left in the buffer after a failed flush.
    j.fill = 0;
    unsigned char body[4];
    put_le32(body, static_cast<uint32_t>(eio_time()));
    if ((rc = put_entry(h.counter, TJF_START, body, 4)) != S_OKAY) return rc;
    // Set only once the start entry is in the buffer, as roll-forward refuses changes whose
    // transaction has no start.
    j.current = h.counter;
    return S_OKAY;
}

int tjf_change(int file, uint32_t offset, const void *bytes, int n, int tag) {
    engine_task *t = eng_task;
    // Without a journal transaction (no lock grant with files yet, or the
    // journal option outside the shared mode) there is nothing to attach the
    // change to.
    if (!journal_on() || !trans_active() || t->tjf.current == 0) return S_OKAY;
    if (file < 0 || file >= t->file_total || n < 0) return engine_error(S_SYSERR, 232, "file %d", file);
    // The mark tells tjf_files which names the files entry of this transaction must list.
    t->files[static_cast<size_t>(file)].flags |= FILE_JOURNAL;
    // Eight bytes of offset, file number and tag precede the data: a change of 4 bytes has a body
    // of 12 and an entry of 24.
    std::vector<unsigned char> body(8 + static_cast<size_t>(n));
    put_le32(body.data(), offset);
    put_le16(body.data() + 4, file);
    put_le16(body.data() + 6, tag);
    if (n > 0) std::memcpy(body.data() + 8, bytes, static_cast<size_t>(n));
    return put_entry(t->tjf.current, TJF_ENTRY_CHANGE, body.data(), body.size());
}

int tjf_change_slot(DB_ADDR dba, int offset_in_slot, int n, const void *bytes, int tag) {
    engine_task *t = eng_task;
    if (!journal_on() || !trans_active() || t->tjf.current == 0) return S_OKAY;
    const db_entry *db = task_db();
    int fno = ENGINE_ADDR_FILE(dba);
    if (db == nullptr || fno >= db->file_count) return engine_error(S_SYSERR, 231, "dba 0x%08x", dba);
    // The address carries a file number relative to its database; the journal uses the task's
    // joint file table, so file_off is added.
    int file = fno + db->file_off;
    int64_t off = dio_slot_offset(t->files[static_cast<size_t>(file)], ENGINE_ADDR_SLOT(dba)) + offset_in_slot;
    return tjf_change(file, static_cast<uint32_t>(off), bytes, n, tag);
}

int tjf_change_page(int file, int32_t page, int offset_in_page, int n, const void *bytes, int tag) {
    engine_task *t = eng_task;
    if (!journal_on() || !trans_active() || t->tjf.current == 0) return S_OKAY;
    if (file < 0 || file >= t->file_total) return engine_error(S_SYSERR, 232, "file %d", file);
    // Multiplied in 64 bits: page 3 of a file with 1024-byte pages, offset 20, gives 3092.
    int64_t off = static_cast<int64_t>(page) * t->files[static_cast<size_t>(file)].page_size + offset_in_page;
    return tjf_change(file, static_cast<uint32_t>(off), bytes, n, tag);
}

int tjf_page(int file, int32_t page, const void *buf) {
    engine_task *t = eng_task;
    if (file < 0 || file >= t->file_total) return S_OKAY;
    return tjf_change_page(file, page, 0, t->files[static_cast<size_t>(file)].page_size, buf, TJF_TAG_PAGE);
}

// A task with the journal option marks its activity file with another magic number. taf_encode
// writes this value, and taf_fast trusts its cached image only when that image carries it.
uint16_t tjf_taf_magic(void) {
    return eng_task != nullptr && (eng_task->options & OPT_JOURNAL) ? static_cast<uint16_t>(TAF_MAGIC_JOURNAL)
                                                                      : static_cast<uint16_t>(TAF_MAGIC);
}

// Records which files the transaction changed: names missing from the commit file are added, then
// one files entry maps file numbers to slots. It belongs after the last change and before the
// commit, since roll-forward refuses a second files entry for the same transaction.
int tjf_files(void) {
    engine_task *t = eng_task;
    tjf_task_state &j = t->tjf;
    if (!journal_on() || !trans_active()) return S_OKAY;
    std::vector<int> marked;
    for (int i = 0; i < t->file_total; ++i)
        if (t->files[static_cast<size_t>(i)].flags & FILE_JOURNAL) marked.push_back(i);
    if (marked.empty()) return S_OKAY;
    // One files entry names at most 20 files and roll-forward refuses more:
    // such a transaction could never be replayed, so it must not commit.
    if (marked.size() > TJF_MAX_FILES)
        return engine_error(S_TJFERR, 265, "Too many files in the transaction (%zu)", marked.size());
    // Names are stored relative to the working directory and tested as roll-forward will test
    // them, so a file it would refuse stops the transaction here.
    std::vector<std::string> names(marked.size());
    for (size_t k = 0; k < marked.size(); ++k) {
        int rc = path_strip_workdir(t->files[static_cast<size_t>(marked[k])].name, &names[k]);
        if (rc != S_OKAY) return rc;
        if (!tcf_name_safe(names[k]) || names[k].size() + 1 > TCF_NAME_MAX)
            return engine_error(S_TJFERR, 233, "file \"%s\" cannot be journaled", names[k].c_str());
    }
    int rc = tjf_open();
    if (rc != S_OKAY) return rc;
    // The lock on the journal's header serves for the commit file too; from here to the unlock no
    // other task adds names, so slot numbers stay valid.
    if ((rc = lock_header(nullptr)) != S_OKAY) return rc;
    std::vector<std::pair<int, int>> pairs;
    std::vector<bool> done(marked.size(), false);
    size_t left = marked.size();
    uint32_t pos = 0, end = 0;
    int slot = 0;
    rc = tcf_read_header(j.tcf_fd, &pos, &end);
    // A slot is the position of a name in the commit file, so slot counts each entry passed,
    // whether this transaction uses it or not. The walk ends early once all names are found.
    while (rc == S_OKAY && left > 0) {
        std::string name;
        int r = tcf_read_entry(j.tcf_fd, &pos, end, false, &name);
        if (r == TJF_READ_END) break;
        if (r != S_OKAY) {
            rc = r;
            break;
        }
        for (size_t k = 0; k < marked.size(); ++k) {
            if (done[k] || names[k] != name) continue;
            done[k] = true;
            --left;
            pairs.emplace_back(marked[k], slot);
            break;
        }
        ++slot;
    }
    if (rc == S_OKAY && left > 0) {
        // The new names go behind the end of the entries (the walk stopped
        // there when any name is left).
        std::vector<unsigned char> add;
        for (size_t k = 0; k < marked.size(); ++k) {
            if (done[k]) continue;
            tcf_entry_encode(&add, names[k].c_str());
            pairs.emplace_back(marked[k], slot++);
        }
        rc = grow(j.tcf_fd, static_cast<uint64_t>(end) + add.size(), true);
        // Entries first, then the header with the new end, then the sync: a name has to be on disk
        // before a journal entry refers to its slot.
        if (rc == S_OKAY) rc = write_all(j.tcf_fd, end, add.data(), add.size());
        if (rc == S_OKAY) {
            unsigned char h[TCF_HDR];
            tcf_header_encode(end + static_cast<uint32_t>(add.size()), h);
            rc = write_all(j.tcf_fd, 0, h, TCF_HDR);
        }
        if (rc == S_OKAY && eio_sync(j.tcf_fd) != 0) rc = engine_error(S_BADWRITE, 384, "%d", errno);
    }
    unlock_plain();
    if (rc != S_OKAY) return rc;
    // The marks are cleared only after the names are recorded, so a failure above leaves them in
    // place.
    for (int f : marked) t->files[static_cast<size_t>(f)].flags = static_cast<uint16_t>(t->files[static_cast<size_t>(f)].flags & ~FILE_JOURNAL);
    if (j.current == 0) return S_OKAY;
    // A count of 2 bytes, then 4 bytes for each file: number and slot. Three files take 14 bytes.
    std::vector<unsigned char> body(2 + 4 * pairs.size());
    put_le16(body.data(), static_cast<int>(pairs.size()));
    for (size_t k = 0; k < pairs.size(); ++k) {
        put_le16(body.data() + 2 + 4 * k, pairs[k].first);
        put_le16(body.data() + 4 + 4 * k, pairs[k].second);
    }
    return put_entry(j.current, TJF_ENTRY_FILES, body.data(), body.size());
}

// The commit entry decides whether roll-forward applies the transaction, so S_OKAY is returned
// only once the journal has been synced with it.
int tjf_commit(void) {
    tjf_task_state &j = J();
    // Nothing to mark without a journal transaction, as for the abort entry.
    if (!journal_on() || j.current == 0) return S_OKAY;
    uint32_t number = j.current;
    // Cleared before writing, so after a failed commit there is no current transaction left and a
    // following tjf_abort does nothing.
    j.current = 0;
    int rc = put_entry(number, TJF_ENTRY_COMMIT, nullptr, 0, number);
    if (rc == S_OKAY) rc = flush_buffer(number, true);
    return rc;
}

int tjf_abort(void) {
    tjf_task_state &j = J();
    if (!journal_on() || j.current == 0) return S_OKAY;
    uint32_t number = j.current;
    j.current = 0;
    int rc = put_entry(number, TJF_ENTRY_ABORT, nullptr, 0);
    // No sync is needed: if the abort entry is lost, the transaction still has no commit entry and
    // is not replayed.
    if (rc == S_OKAY) rc = flush_buffer(0);
    return rc;
}

// Entries still in the buffer are discarded. Since the buffer is freed, the next tjf_open sizes it
// again for the files open then.
void tjf_close(void) {
    tjf_task_state &j = J();
    close_fd(&j.tjf_fd);
    close_fd(&j.tcf_fd);
    j.buf.clear();
    j.buf.shrink_to_fit();
    j.fill = 0;
    j.current = 0;
}

void tjf_checkpoint_if_due(void) {
    if (!J().checkpoint_due) return;
    // Cleared before the request, so one crossing of the limit asks once; the next growth can
    // raise it again.
    J().checkpoint_due = false;
    lm_checkpoint_request();
}

// Empties the journal after syncing each database file the commit file names. A file that cannot
// be opened, synced or closed ends the call before the truncation, so the journal keeps the
// changes that may not be on disk.
int tjf_checkpoint(void) {
    tjf_task_state &j = J();
    int rc = tjf_open();
    if (rc != S_OKAY) return rc;
    uint32_t pos = 0, end = 0;
    if ((rc = tcf_read_header(j.tcf_fd, &pos, &end)) != S_OKAY) return rc;
    int slot = 0;
    bool any = false;
    for (;; ++slot) {
        std::string name;
        int r = tcf_read_entry(j.tcf_fd, &pos, end, true, &name);
        if (r == TJF_READ_END || r == TJF_READ_JUNK) break;
        if (r != S_OKAY) return r;
        any = true;
        if (!tcf_name_safe(name)) break;
        std::string full = under_workdir(name);
        int fd = eio_open(full.c_str(), O_RDWR, 0600);
        if (fd < 0) return engine_error(S_TJFERR, 238, "TCF entry(%d) open of %s failed, errno=%d", slot, full.c_str(), errno);
        if (eio_sync(fd) != 0) {
            int e = errno;
            eio_close(fd);
            return engine_error(S_TJFERR, 530, "TCF entry(%d) sync of %s failed, errno=%d", slot, full.c_str(), e);
        }
        if (eio_close(fd) != 0) return engine_error(S_TJFERR, 239, nullptr);
    }
    tjf_header h;
    if ((rc = lock_header(&h)) != S_OKAY) return rc;
    unlock_plain();
    // With no names and no entries there is nothing to empty, and both files are left as they are.
    if (!any && h.end == TJF_HDR) return S_OKAY;
    return truncate_files(false, h.counter);
}

int tjf_rollforward(void) {
    engine_task *t = eng_task;
    tjf_task_state &j = t->tjf;
    std::string shown = tjf_path();
    // The common exit once the recovery has a result: closes both files, reports the outcome and
    // sets engine_status last, so nothing done while reporting replaces rc. The flushes keep
    // stderr and stdout output in order.
    auto finish = [&](int rc) -> int {
        close_fd(&j.tjf_fd);
        close_fd(&j.tcf_fd);
        std::fflush(stderr);
        if (rc == S_OKAY)
            engine_message(605, ENGINE_MSG_INFO, "Rollforward recovery using \"%s\" finished %s", shown.c_str(), now_text().c_str());
        else
            engine_message(533, ENGINE_MSG_ERROR, "Rollforward recovery using \"%s\" failed %s: status %d", shown.c_str(),
                           now_text().c_str(), rc);
        std::fflush(stdout);
        engine_status = rc;
        return rc;
    };
    if (t->options & OPT_READONLY) return finish(engine_error(S_READONLY, 260, nullptr));
    std::fflush(stderr);
    engine_message(532, ENGINE_MSG_INFO, "Rollforward recovery using \"%s\" started %s", shown.c_str(), now_text().c_str());
    std::fflush(stdout);
    int rc = tjf_open();
    if (rc != S_OKAY) return finish(rc);
    if ((rc = lock_header(nullptr)) != S_OKAY) return finish(rc);
    // The vector index is the slot number used in files entries, so each accepted name must be
    // pushed in the order of the file.
    std::vector<rf_slot> slots;
    bool junk = false;
    uint32_t pos = 0, end = 0;
    rc = tcf_read_header(j.tcf_fd, &pos, &end);
    while (rc == S_OKAY) {
        std::string name;
        int r = tcf_read_entry(j.tcf_fd, &pos, end, true, &name);
        if (r == TJF_READ_END) break;
        // A name that leaves the database directory is never written to.
        if (r == TJF_READ_JUNK || (r == S_OKAY && !tcf_name_safe(name))) {
            junk = true;
            break;
        }
        if (r != S_OKAY) {
            rc = r;
            break;
        }
        rf_slot s;
        s.path = under_workdir(name);
        slots.push_back(s);
    }
    tjf_header h;
    // Transactions begun but not yet ended in the walk. Those still here when it finishes had
    // neither commit nor abort, and none of their changes is written.
    std::vector<rf_trans> open;
    if (rc == S_OKAY) rc = tjf_read_header(j.tjf_fd, &pos, &end, &h);
    tjf_entry e;
    // The main walk checks the order of entries and writes nothing itself; a transaction's changes
    // are applied when its commit is met, so transactions take effect in commit order.
    while (rc == S_OKAY) {
        uint32_t at = pos;
        int r = tjf_read_entry(j.tjf_fd, &pos, end, true, j.buf.size(), &e);
        if (r == TJF_READ_END) break;
        if (r == TJF_READ_JUNK) {
            junk = true;
            break;
        }
        if (r != S_OKAY) {
            rc = r;
            break;
        }
        auto it = open.begin();
        while (it != open.end() && it->number != e.number) ++it;
        switch (e.type) {
        case TJF_START:
            if (it != open.end()) {
                rc = engine_error(S_TJFERR, 261, "Duplicate TJF_START found (0x%08X) for 0x%08X", at, it->start);
            } else {
                rf_trans tr;
                tr.start = at;
                tr.number = e.number;
                open.push_back(tr);
            }
            break;
        case TJF_ENTRY_CHANGE:
            if (it == open.end()) rc = engine_error(S_TJFERR, 262, "TJF_START missing for TJF_ENTRY_CHANGE (0x%08X)", at);
            break;
        case TJF_ENTRY_FILES: {
            if (it == open.end()) {
                rc = engine_error(S_TJFERR, 263, "TJF_START missing for TJF_ENTRY_FILES (0x%08X)\n", at);
                break;
            }
            if (it->has_files) {
                rc = engine_error(S_TJFERR, 264, "Duplicate TJF_ENTRY_FILES found (0x%08X) for 0x%08X", at, it->start);
                break;
            }
            // The count is checked against the limit and the actual body before any pair is read:
            // 3 pairs need at least 14 bytes.
            size_t k = e.body.size() >= 2 ? get_le16u(e.body.data()) : 0;
            if (e.body.size() < 2 || k > TJF_MAX_FILES || e.body.size() < 2 + 4 * k) {
                rc = engine_error(S_TJFERR, 265, "Too many files in TJF_ENTRY_FILES found (0x%08X)", at);
                break;
            }
            for (size_t p = 0; p < k && rc == S_OKAY; ++p) {
                uint16_t fno = get_le16u(e.body.data() + 2 + 4 * p), slot = get_le16u(e.body.data() + 4 + 4 * p);
                if (slot >= slots.size())
                    rc = engine_error(S_TJFERR, 266, "tjf files tcf_slot %d out of range (0x%08X)", slot, at);
                it->pairs.emplace_back(fno, slot);
            }
            it->has_files = true;
            break;
        }
        case TJF_ENTRY_COMMIT:
        case TJF_ENTRY_ABORT:
            if (it == open.end()) {
                rc = engine_error(S_TJFERR, 267, "TJF_START missing for TJF_ENTRY_COMMIT/ABORT (0x%08X)", at);
                break;
            }
            if (e.type == TJF_ENTRY_COMMIT) {
                uint32_t resume = pos;
                rc = replay(*it, end, slots, &resume);
                pos = resume;
            }
            // Forgetting the ended transaction means that any further entry with its number, other
            // than a new start, is an error.
            open.erase(it);
            break;
        default:
            eng_note("Unknown tjf entry type (0x%08X)\n", at);
            rc = engine_error(S_TJFERR, 268, nullptr);
            break;
        }
    }
    // Each file is synced before the journal is emptied below. Files closed earlier for lack of
    // descriptors are opened again for this.
    for (size_t i = 0; rc == S_OKAY && i < slots.size(); ++i) {
        int fd;
        rc = rf_fd(slots, static_cast<int>(i), &fd);
        if (rc == S_OKAY && eio_sync(fd) != 0) rc = engine_error(S_BADWRITE, 269, "%s: %d", slots[i].path.c_str(), errno);
        if (close_fd(&slots[i].fd) != 0 && rc == S_OKAY) rc = engine_error(S_BADWRITE, 269, "%s", slots[i].path.c_str());
    }
    // Closes what an error above left open; slots already closed are skipped by close_fd.
    for (rf_slot &s : slots) close_fd(&s.fd);
    if (rc == S_OKAY) {
        // Reached only on success, so a failed run keeps its journal and can be repeated: replay
        // writes the same bytes to the same offsets. If junk was met, the old files are renamed
        // rather than cut.
        truncate_files(junk, h.counter);
        engine_status = S_OKAY;
    }
    unlock_plain();
    return finish(rc);
}

// After a successful roll-forward the journal has supplied the committed changes, so the names in
// the activity file are removed. An activity file that cannot be read does not count as a failure.
int tjf_open_rollforward(void) {
    int rc = tjf_rollforward();
    if (rc != S_OKAY) return rc;
    taf_image img;
    if (taf_read(&img) != S_OKAY) return engine_status = S_OKAY;
    for (int i = 0; i < TAF_ENTRIES; ++i) {
        if (img.names[i][0] == '\0') continue;
        if ((rc = taf_remove(img.names[i])) != S_OKAY) return rc;
    }
    return S_OKAY;
}

// Looks for the end of transaction number in the journal: S_OKAY for a commit, TJF_NOT_COMMITTED
// for an abort or no end at all, otherwise an error. Number 0 means there was no journal
// transaction and returns S_OKAY at once.
int tjf_committed(uint32_t number) {
    if (number == 0) return S_OKAY;
    tjf_task_state &j = J();
    int rc = tjf_open();
    if (rc != S_OKAY) return rc;
    tjf_header h;
    // The lock is held for the whole search, so the end read here stays valid.
    if ((rc = lock_header(&h)) != S_OKAY) return rc;
    uint32_t pos = TJF_HDR;
    int result = TJF_NOT_COMMITTED;
    tjf_entry e;
    for (;;) {
        uint32_t at = pos;
        int r = tjf_read_entry(j.tjf_fd, &pos, h.end, true, j.buf.size(), &e);
        if (r == TJF_READ_END || r == TJF_READ_JUNK) break;
        if (r != S_OKAY) {
            result = r;
            break;
        }
        if (e.type < TJF_START || e.type > TJF_ENTRY_ABORT) {
            result = engine_error(S_TJFERR, 271, "Unknown tjf entry type (0x%08lX)", static_cast<unsigned long>(at));
            break;
        }
        if (e.number != number) continue;
        if (e.type == TJF_ENTRY_COMMIT) {
            result = S_OKAY;
            break;
        }
        if (e.type == TJF_ENTRY_ABORT) break;
    }
    unlock_plain();
    // Only negative results are errors; "not committed" is an answer and leaves the status at
    // S_OKAY.
    engine_status = result < 0 ? result : S_OKAY;
    return result;
}

int d_checkpoint(DB_TASK_S *task) {
    int rc = task_enter(TASK_NODB, task);
    if (rc != S_OKAY) return rc;
    if (eng_task->open_state == 0) return engine_error(S_DBOPEN, 152, nullptr);
    // The checkpoint is requested through the lock manager interface, not run here directly.
    rc = lm_checkpoint_request();
    if (rc != S_OKAY) return engine_error(rc, 515, "Checkpoint failed\n");
    return S_OKAY;
}

// Zero selects the default, and other values are clamped to the minimum and maximum instead of
// refused; only negative ones are an error. A lower limit has no effect by itself: grow compares
// against it the next time a journal file is extended.
int d_checkpointlimit(long limit, DB_TASK_S *task) {
    int rc = task_enter(TASK_NODB, task);
    if (rc != S_OKAY) return rc;
    if (eng_task->open_state == 0) return engine_error(S_DBOPEN, 158, nullptr);
    if (limit < 0) return engine_error(S_TJFERR, 206, "Invalid TJF checkpoint limit %ld", limit);
    uint32_t v;
    if (limit == 0)
        v = TJF_LIMIT_DEFAULT;
    else if (limit < static_cast<long>(TJF_LIMIT_MIN))
        v = TJF_LIMIT_MIN;
    else if (limit > static_cast<long>(TJF_LIMIT_MAX))
        v = TJF_LIMIT_MAX;
    else
        v = static_cast<uint32_t>(limit);
    J().limit = v;
    return S_OKAY;
}
