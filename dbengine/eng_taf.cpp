// The transaction activity file: a header and five checksummed entries, each
// naming a transaction log whose copy may be unfinished.
#include "dbengine/eng_taf.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <time.h>

#include "dbengine/eng_core.h"
#include "dbengine/eng_env.h"
#include "dbengine/eng_error.h"
#include "dbengine/eng_io.h"
#include "dbengine/eng_tjf.h"
#include "dbengine/eng_txlog.h"
#include "dbengine/eng_util.h"

uint16_t taf_checksum(const char *name, size_t max) {
    uint16_t sum = 0xBEEF;
    for (size_t i = 0; i < max && name[i] != '\0'; ++i)
        sum = static_cast<uint16_t>(sum + static_cast<unsigned char>(name[i]));
    return sum;
}

int taf_parse(const unsigned char *data, size_t len, taf_image *out) {
    *out = taf_image{};
    if (len < 2) return engine_error(S_BADTAF, 560, "activity file too short (%zu bytes)", len);
    uint16_t magic = get_le16u(data);
    size_t first;
    if (magic == TAF_MAGIC || magic == TAF_MAGIC_JOURNAL) {
        if (len < TAF_SIZE) return engine_error(S_BADTAF, 561, "activity file too short (%zu bytes)", len);
        out->created = get_le32u(data + 2);
        std::memcpy(out->id, data + 6, 8);
        first = TAF_HEADER;
    } else if (magic == TAF_MAGIC_OLD) {
        if (len < TAF_SIZE_OLD) return engine_error(S_BADTAF, 562, "activity file too short (%zu bytes)", len);
        first = 2;
    } else {
        return engine_error(S_BADTAF, 563, "activity file magic 0x%04x", magic);
    }
    out->magic = magic;
    for (int i = 0; i < TAF_ENTRIES; ++i) {
        const unsigned char *e = data + first + static_cast<size_t>(i) * TAF_ENTRY;
        const char *name = reinterpret_cast<const char *>(e + 2);
        size_t n = strnlen(name, TAF_NAMELEN);
        bool ok = n < TAF_NAMELEN && get_le16u(e) == taf_checksum(name, TAF_NAMELEN);
        if (!ok) {
            out->corrupt[i] = true;
            eng_note("Note:  TAF entry #%d is corrupt, skipping\n", i);
            continue;
        }
        std::memcpy(out->names[i], name, n);
        out->names[i][n] = '\0';
    }
    return S_OKAY;
}

void taf_encode(const taf_image &img, unsigned char *out) {
    std::memset(out, 0, TAF_SIZE);
    put_le16(out, tjf_taf_magic());
    put_le32(out + 2, img.created);
    std::memcpy(out + 6, img.id, 8);
    for (int i = 0; i < TAF_ENTRIES; ++i) {
        unsigned char *e = out + TAF_HEADER + static_cast<size_t>(i) * TAF_ENTRY;
        size_t n = strnlen(img.names[i], TAF_NAMELEN);
        std::memcpy(e + 2, img.names[i], n);
        put_le16(e, taf_checksum(img.names[i], n));
    }
}

namespace {

void new_identity(taf_image *img) {
    img->magic = TAF_MAGIC;
    img->created = static_cast<uint32_t>(eio_time());
    if (getrandom(img->id, sizeof img->id, 0) != static_cast<ssize_t>(sizeof img->id)) {
        // Fall back on the clock: the identity only has to differ between files.
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        put_le32(img->id, static_cast<uint32_t>(ts.tv_nsec));
        put_le32(img->id + 4, static_cast<uint32_t>(ts.tv_sec));
    }
}

// Other tasks of the process that use the same activity file drop their
// copies of it: the next use reads the file again.
void forget_other_copies(const std::string &path) {
    for (engine_task *o = task_first(); o != nullptr; o = o->next_task)
        if (o != eng_task && o->txn.taf_path == path) o->txn.taf_cache.clear();
}

// Writes a fresh file through a temporary name, so a crash never leaves a
// half-created activity file behind.
int taf_create(const std::string &path, taf_image *img) {
    forget_other_copies(path);
    *img = taf_image{};
    new_identity(img);
    unsigned char buf[TAF_SIZE];
    taf_encode(*img, buf);
    std::string tmp = path + ".new";
    int fd = eio_open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return engine_error(S_DBLERR, 564, "create %s: %d", tmp.c_str(), errno);
    ssize_t n = eio_write_at(fd, 0, buf, TAF_SIZE);
    int err = errno;
    if (n != TAF_SIZE || ((eng_task->options & OPT_SYNCFILES) && eio_sync(fd) != 0)) {
        eio_close(fd);
        eio_unlink(tmp.c_str());
        return engine_error(n < 0 ? S_BADWRITE : S_NOSPACE, 565, "%s: %d", tmp.c_str(), err);
    }
    if (eio_close(fd) != 0 || eio_rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        eio_unlink(tmp.c_str());
        return engine_error(S_DBLERR, 566, "%s: %d", path.c_str(), e);
    }
    return S_OKAY;
}

}  // namespace

namespace {

// The open activity file of the running task: opened on first use, created
// when missing.
int taf_open(int *fd, taf_image *created, bool *made) {
    if (made != nullptr) *made = false;
    engine_txn_state &x = eng_task->txn;
    if (x.taf_fd >= 0) {
        *fd = x.taf_fd;
        return S_OKAY;
    }
    if (x.taf_path.empty()) return engine_error(S_DBLACCESS, 567, "no activity file");
    int f = engine_open(x.taf_path.c_str(), O_RDWR);
    if (f < 0 && errno == ENOENT && created != nullptr) {
        int rc = taf_create(x.taf_path, created);
        if (rc != S_OKAY) return rc;
        if (made != nullptr) *made = true;
        f = engine_open(x.taf_path.c_str(), O_RDWR);
    }
    if (f < 0) return engine_error(S_DBLERR, 568, "%s: %d", x.taf_path.c_str(), errno);
    x.taf_fd = f;
    *fd = f;
    return S_OKAY;
}

}  // namespace

int taf_sync(void) {
    int fd = -1;
    int rc = taf_open(&fd, nullptr, nullptr);
    if (rc != S_OKAY) return rc;
    if (eio_sync(fd) != 0) return engine_error(S_BADWRITE, 576, "sync of %s: %d", eng_task->txn.taf_path.c_str(), errno);
    eng_task->txn.taf_sync_due = false;
    return S_OKAY;
}

int taf_sync_if_due(void) {
    engine_task *t = eng_task;
    if (!(t->options & OPT_SYNCFILES) || !t->txn.taf_sync_due || (t->options & OPT_READONLY)) return S_OKAY;
    // Not opened by this task: nothing to sync yet, unless a file is there
    // from an earlier process (opening it never creates it here).
    if (t->txn.taf_fd < 0) {
        int f = engine_open(t->txn.taf_path.c_str(), O_RDWR);
        if (f < 0) {
            if (errno == ENOENT) return S_OKAY;
            return engine_error(S_DBLERR, 568, "%s: %d", t->txn.taf_path.c_str(), errno);
        }
        t->txn.taf_fd = f;
    }
    return taf_sync();
}

void taf_close(void) {
    engine_txn_state &x = eng_task->txn;
    if (x.taf_fd >= 0) eio_close(x.taf_fd);
    x.taf_fd = -1;
    x.taf_cache.clear();
    x.taf_sync_due = true;  // the next open knows nothing of its state on disk
}

int taf_read(taf_image *out) {
    int fd = -1;
    taf_image fresh;
    bool made = false;
    int rc = taf_open(&fd, &fresh, &made);
    if (rc != S_OKAY) return rc;
    if (made) {
        *out = fresh;
        return S_OKAY;
    }
    engine_txn_state &x = eng_task->txn;
    // Without a lock manager no other process shares the file: the copy last
    // read or written is the file (another task of this process that writes
    // it drops this copy).
    if (!eng_task->lock_mgr && x.taf_cache.size() == TAF_SIZE) return taf_parse(x.taf_cache.data(), TAF_SIZE, out);
    unsigned char buf[TAF_SIZE];
    ssize_t n = eio_read_at(fd, 0, buf, TAF_SIZE);
    if (n < 0) return engine_error(S_DBLERR, 569, "%s: %d", eng_task->txn.taf_path.c_str(), errno);
    bool cache = n == TAF_SIZE && get_le16u(buf) == TAF_MAGIC;
    if (cache) x.taf_cache.assign(buf, buf + TAF_SIZE);
    // An empty file is one whose creation never completed: make it again.
    if (n == 0) {
        taf_close();
        rc = taf_create(eng_task->txn.taf_path, out);
        if (rc != S_OKAY) return rc;
        return taf_open(&fd, nullptr, nullptr);
    }
    rc = taf_parse(buf, static_cast<size_t>(n), out);
    if (rc != S_OKAY) return rc;
    if (cache) {
        x.taf_cache_clean = true;
        for (bool c : out->corrupt) x.taf_cache_clean = x.taf_cache_clean && !c;
    }
    if (out->magic == TAF_MAGIC_OLD) {
        new_identity(out);
        out->magic = TAF_MAGIC_OLD;  // tells the caller a write-back is due
    }
    return S_OKAY;
}

int taf_write(const taf_image &img, bool sync) {
    engine_task *t = eng_task;
    if (t->options & OPT_READONLY) return S_OKAY;
    const std::string &path = t->txn.taf_path;
    unsigned char buf[TAF_SIZE];
    taf_encode(img, buf);
    int fd = -1;
    int rc = taf_open(&fd, nullptr, nullptr);
    if (rc != S_OKAY) return rc;
    // With the file's bytes known, only the entries that change are written
    // (usually the one entry added or removed); each entry carries its own
    // checksum, so the others stay valid.
    size_t from = 0, to = TAF_SIZE;
    std::vector<unsigned char> &known = t->txn.taf_cache;
    if (known.size() == TAF_SIZE && std::memcmp(known.data(), buf, TAF_HEADER) == 0) {
        int first = -1, last = -1;
        for (int i = 0; i < TAF_ENTRIES; ++i) {
            size_t at = TAF_HEADER + static_cast<size_t>(i) * TAF_ENTRY;
            if (std::memcmp(known.data() + at, buf + at, TAF_ENTRY) == 0) continue;
            if (first < 0) first = i;
            last = i;
        }
        from = first < 0 ? 0 : TAF_HEADER + static_cast<size_t>(first) * TAF_ENTRY;
        to = first < 0 ? 0 : TAF_HEADER + static_cast<size_t>(last + 1) * TAF_ENTRY;
    }
    known.clear();
    forget_other_copies(path);
    ssize_t n = to > from ? eio_write_at(fd, static_cast<int64_t>(from), buf + from, to - from) : 0;
    if (n != static_cast<ssize_t>(to - from))
        return engine_error(n < 0 ? S_BADWRITE : S_NOSPACE, 571, "%s: %d", path.c_str(), n < 0 ? errno : 0);
    if (t->options & OPT_SYNCFILES) {
        if (!sync) {
            t->txn.taf_sync_due = true;
        } else {
            if ((rc = log_sync_with(fd, path.c_str(), 572)) != S_OKAY) return rc;
            t->txn.taf_sync_due = false;
        }
    }
    t->txn.taf_cache.assign(buf, buf + TAF_SIZE);
    t->txn.taf_cache_clean = true;  // encoded whole: every entry is valid
    return S_OKAY;
}

namespace {

// Without a lock manager the cached image is the file; when every entry in it
// is valid, adding or removing a name changes one entry in place, without
// decoding and encoding the whole file.
bool taf_fast(void) {
    const engine_task *t = eng_task;
    return !t->lock_mgr && !(t->options & OPT_READONLY) && t->txn.taf_fd >= 0 && t->txn.taf_cache_clean &&
           t->txn.taf_cache.size() == TAF_SIZE && get_le16u(t->txn.taf_cache.data()) == tjf_taf_magic();
}

// Writes entry i with the name (empty: a free entry), as taf_write would.
int taf_put_entry(int i, const char *name, size_t len, bool sync) {
    engine_task *t = eng_task;
    engine_txn_state &x = t->txn;
    unsigned char e[TAF_ENTRY];
    std::memset(e, 0, sizeof e);
    std::memcpy(e + 2, name, len);
    put_le16(e, taf_checksum(name, len));
    size_t at = TAF_HEADER + static_cast<size_t>(i) * TAF_ENTRY;
    forget_other_copies(x.taf_path);
    ssize_t n = eio_write_at(x.taf_fd, static_cast<int64_t>(at), e, TAF_ENTRY);
    if (n != TAF_ENTRY) {
        x.taf_cache.clear();  // the file's bytes are unknown now
        return engine_error(n < 0 ? S_BADWRITE : S_NOSPACE, 571, "%s: %d", x.taf_path.c_str(), n < 0 ? errno : 0);
    }
    std::memcpy(x.taf_cache.data() + at, e, TAF_ENTRY);
    if (t->options & OPT_SYNCFILES) {
        if (!sync) {
            x.taf_sync_due = true;
        } else {
            int rc = log_sync_with(x.taf_fd, x.taf_path.c_str(), 572);
            if (rc != S_OKAY) return rc;
            x.taf_sync_due = false;
        }
    }
    return S_OKAY;
}

}  // namespace

namespace {

// In the shared modes other processes change the file too: each change is
// read, made and written back under a lock of the entries (an OFD lock,
// polled at the task's retry pause up to its retry count), held while the
// guard lives.
struct taf_lock_guard {
    int status = S_OKAY;
    int fd = -1;
    taf_lock_guard() {
        engine_task *t = eng_task;
        if (!t->lock_mgr) return;
        taf_image fresh;
        bool made = false;
        int f = -1;
        if ((status = taf_open(&f, &fresh, &made)) != S_OKAY) return;
        struct flock fl = range(F_WRLCK);
        int attempts = t->taf_attempts > 0 ? t->taf_attempts : 1;
        for (int a = 0;; ++a) {
            if (fcntl(f, F_OFD_SETLK, &fl) == 0) {
                fd = f;
                return;
            }
            if ((errno != EAGAIN && errno != EACCES && errno != EINTR) || a + 1 >= attempts) {
                status = engine_error(S_DBLACCESS, 577, "taf lock failed");
                return;
            }
            timespec ts{t->taf_pause_ms / 1000, static_cast<long>(t->taf_pause_ms % 1000) * 1000000L};
            nanosleep(&ts, nullptr);
        }
    }
    ~taf_lock_guard() {
        // The descriptor may have been replaced meanwhile (a file found
        // empty is made again): its lock went with it.
        if (fd < 0 || fd != eng_task->txn.taf_fd) return;
        struct flock fl = range(F_UNLCK);
        fcntl(fd, F_OFD_SETLK, &fl);
    }
    static struct flock range(short type) {
        struct flock fl {};
        fl.l_type = type;
        fl.l_whence = SEEK_SET;
        fl.l_len = TAF_ENTRIES * TAF_ENTRY;
        return fl;
    }
};

}  // namespace

int taf_add(const char *name) {
    engine_task *t = eng_task;
    size_t len = std::strlen(name);
    if (len == 0 || len >= TAF_NAMELEN) return engine_error(S_NAMELEN, 574, "%s", name);
    if (taf_fast()) {
        std::vector<unsigned char> &c = t->txn.taf_cache;
        for (int i = 0; i < TAF_ENTRIES; ++i) {
            if (c[TAF_HEADER + static_cast<size_t>(i) * TAF_ENTRY + 2] != 0) continue;
            return taf_put_entry(i, name, len, true);
        }
    }
    int attempts = t->taf_attempts > 0 ? t->taf_attempts : 1;
    for (int a = 0; a < attempts; ++a) {
        taf_lock_guard lock;
        if (lock.status != S_OKAY) return lock.status;
        taf_image img;
        int rc = taf_read(&img);
        if (rc != S_OKAY) return rc;
        for (int i = 0; i < TAF_ENTRIES; ++i) {
            if (img.names[i][0] != '\0') continue;
            std::memcpy(img.names[i], name, len + 1);
            return taf_write(img);
        }
        if (a + 1 < attempts && t->taf_pause_ms > 0) {
            timespec ts{t->taf_pause_ms / 1000, static_cast<long>(t->taf_pause_ms % 1000) * 1000000L};
            nanosleep(&ts, nullptr);
        }
    }
    return engine_error(S_DBLERR, 575, "activity file full, %s not added", name);
}

int taf_remove(const char *name, bool sync) {
    // An earlier removal of the same name may not be on disk yet: a synced
    // removal that finds nothing to change syncs it.
    auto done = [sync]() { return sync ? taf_sync_if_due() : static_cast<int>(S_OKAY); };
    if (taf_fast()) {
        engine_txn_state &x = eng_task->txn;
        for (int i = 0; i < TAF_ENTRIES; ++i) {
            if (x.taf_cache.size() != TAF_SIZE) break;  // a failed write dropped the image
            unsigned char *e = x.taf_cache.data() + TAF_HEADER + static_cast<size_t>(i) * TAF_ENTRY;
            if (e[2] == 0 || std::strcmp(reinterpret_cast<const char *>(e + 2), name) != 0) continue;
            int rc = taf_put_entry(i, "", 0, sync);
            if (rc != S_OKAY) return rc;
        }
        if (x.taf_cache.size() == TAF_SIZE) return done();
    }
    taf_lock_guard lock;
    if (lock.status != S_OKAY) return lock.status;
    taf_image img;
    int rc = taf_read(&img);
    if (rc != S_OKAY) return rc;
    bool changed = img.magic == TAF_MAGIC_OLD;
    for (int i = 0; i < TAF_ENTRIES; ++i) {
        if (img.corrupt[i]) changed = true;
        if (img.names[i][0] != '\0' && std::strcmp(img.names[i], name) == 0) {
            img.names[i][0] = '\0';
            changed = true;
        }
    }
    return changed ? taf_write(img, sync) : done();
}
