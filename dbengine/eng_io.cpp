// The engine's file gate: every file operation of the engine passes here, over
// the nt library's file calls, so tests can inject failures at chosen points.
#include "dbengine/eng_io.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <ctime>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/uio.h>
#include <unistd.h>

#ifdef KORVID_HAVE_NT
#include "nt/nt_unix.h"
#endif

namespace {

struct fault_plan {
    long nth = 0;
    eio_fault kind = EIO_FAULT_NONE;
    int err = 0;
    bool sticky = false;
};

long g_counts[EIO_OP_COUNT] = {0, 0, 0, 0};
fault_plan g_plans[EIO_OP_COUNT];
eio_write_observer g_observer = nullptr;
eio_sync_observer g_sync_observer = nullptr;

// Files whose every block below `size` was allocated and on disk at their
// last fdatasync through here (no holes then, none allocated later). On a
// file system that overwrites written blocks in place, a later write below
// that size changes no metadata: written out and followed by a cache flush
// of the device (which any fdatasync on it issues) it is durable.
struct settled_file {
    int fd;
    dev_t dev;
    ino_t ino;
    off_t size;
};
std::mutex g_settled_mutex;
std::vector<settled_file> g_settled;

void forget_settled(int fd) {
    std::lock_guard<std::mutex> g(g_settled_mutex);
    for (size_t i = 0; i < g_settled.size(); ++i)
        if (g_settled[i].fd == fd) {
            g_settled[i] = g_settled.back();
            g_settled.pop_back();
            return;
        }
}

bool in_place_fs(int fd);

void note_synced(int fd) {
    struct stat st;
    // Right after the sync nothing waits for allocation: the first hole is
    // the real one (the file offset it moves is never used, transfers are
    // positioned).
    bool whole = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::lseek(fd, 0, SEEK_HOLE) >= st.st_size;
    forget_settled(fd);
    if (!whole || !in_place_fs(fd)) return;
    std::lock_guard<std::mutex> g(g_settled_mutex);
    g_settled.push_back({fd, st.st_dev, st.st_ino, st.st_size});
}

bool in_place_fs(int fd) {
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0) return false;
    const unsigned long ext = 0xEF53, xfs = 0x58465342;  // copy-on-write systems also need their metadata
    unsigned long type = static_cast<unsigned long>(fs.f_type);
    return type == ext || type == xfs;
}

// Whether fd's changes since its last sync are overwrites that the flush of
// a sync on device dev covers (only files of in-place systems are settled).
bool rides_on_flush(int fd, dev_t dev) {
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_dev != dev) return false;
    std::lock_guard<std::mutex> g(g_settled_mutex);
    for (const settled_file &f : g_settled)
        if (f.fd == fd) return f.dev == st.st_dev && f.ino == st.st_ino && st.st_size <= f.size;
    return false;
}


// Lengths of mapped files by descriptor (see eio_map_file): `size` as made
// through the descriptor (-1: not tracked) and growth noted but not made yet
// (`grow_to`, 0: none).
struct fd_length {
    int64_t size = -1;
    int64_t grow_to = 0;
    int64_t dense = -1;  // bytes from 0 without a hole (-1: not looked at)
    // Bytes from 0 with storage behind every one (written, or reserved by
    // growth): a read of them through a mapping never needs a new page, so
    // never faults on a full disk (-1: not looked at).
    int64_t backed = -1;
    int stores = -1;     // 1: a file system that overwrites in place (-1: not looked at)
};
std::mutex g_len_mutex;
std::vector<fd_length> g_lengths;

fd_length *length_of(int fd) {  // the caller holds g_len_mutex
    return fd >= 0 && static_cast<size_t>(fd) < g_lengths.size() ? &g_lengths[static_cast<size_t>(fd)] : nullptr;
}

void forget_length(int fd) {
    std::lock_guard<std::mutex> g(g_len_mutex);
    if (fd_length *l = length_of(fd)) *l = fd_length();
}

// Bytes up to `end` are in the file now (errno is left as it is).
void note_written(int fd, int64_t end) {
    std::lock_guard<std::mutex> g(g_len_mutex);
    fd_length *l = length_of(fd);
    if (l == nullptr) return;
    if (l->size >= 0 && end > l->size) l->size = end;
    if (l->grow_to != 0 && end >= l->grow_to) l->grow_to = 0;
}

// Bytes [offset, end) were written: with no hole before them the file is
// whole up to end.
void note_written(int fd, int64_t offset, int64_t end) {
    {
        std::lock_guard<std::mutex> g(g_len_mutex);
        fd_length *l = length_of(fd);
        if (l != nullptr && l->dense >= offset && end > l->dense) l->dense = end;
        if (l != nullptr && l->backed >= offset && end > l->backed) l->backed = end;
    }
    note_written(fd, end);
}

// Counts one operation of the kind and tells which fault, if any, fires now.
eio_fault next_fault(eio_op op, int *err) {
    long n = ++g_counts[op];
    const fault_plan &p = g_plans[op];
    if (p.kind == EIO_FAULT_NONE || p.nth <= 0) return EIO_FAULT_NONE;
    if (n == p.nth || (p.sticky && n > p.nth)) {
        *err = p.err;
        if (p.kind == EIO_FAULT_EXIT) _exit(p.err);
        return p.kind;
    }
    return EIO_FAULT_NONE;
}

}  // namespace

namespace {

void close_keeping_errno(int fd) {
    int err = errno;
    ::close(fd);
    errno = err;
}

// A relative name is reached from the working directory one component at a
// time, never through a link (ELOOP): a directory of the database swapped
// for a link leads nowhere else.
int open_below_cwd(const char *path, int flags, int perm) {
    std::string name(path);
    std::replace(name.begin(), name.end(), '\\', '/');
    int dir = AT_FDCWD;
    size_t start = 0;
    for (size_t slash; (slash = name.find('/', start)) != std::string::npos; start = slash + 1) {
        std::string part = name.substr(start, slash - start);
        if (part.empty() || part == ".") continue;
        int next = ::openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // O_DIRECTORY answers a link with ENOTDIR: said as what it is.
        struct stat st;
        if (next < 0 && errno == ENOTDIR &&
            ::fstatat(dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            errno = ELOOP;
        if (dir != AT_FDCWD) close_keeping_errno(dir);
        if (next < 0) return -1;
        dir = next;
    }
    int fd = ::openat(dir, name.c_str() + start, flags, perm);
    if (dir != AT_FDCWD) close_keeping_errno(dir);
    return fd;
}

}  // namespace

int eio_open_own(const char *path, int flags, int perm) {
    // The database's files are reached only under their own names and only
    // when they are regular files: a link put at a name (or on the way to
    // it) is refused (ELOOP), never read, written, truncated or created
    // through; a pipe or a device is refused too, without waiting for a
    // writer to appear (O_NONBLOCK until the file is known). A file opened
    // for writing has no other name (EMLINK): a hard link put at a name
    // would carry the writes into a file elsewhere. Truncation waits until
    // the file is known.
    const int asked = flags | O_CLOEXEC | O_NOFOLLOW;
    const bool writing = (asked & O_ACCMODE) != O_RDONLY;
    flags = (asked | O_NONBLOCK) & ~O_TRUNC;
    int fd;
    if (path != nullptr && path[0] != '/' && path[0] != '\\') {
        fd = open_below_cwd(path, flags, perm);
    } else {
#ifdef KORVID_HAVE_NT
        fd = unix_nt_open(path, flags, perm);
#else
        fd = ::open(path, flags, perm);
#endif
    }
    if (fd < 0) return -1;
    struct stat st;
    int err = 0;
    if (::fstat(fd, &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
    else if ((writing || (asked & O_TRUNC) != 0) && st.st_nlink != 1)
        err = st.st_nlink == 0 ? ENOENT : EMLINK;  // none: removed since the open
    if (err == 0 && (asked & O_TRUNC) != 0 && st.st_size != 0 && ::ftruncate(fd, 0) != 0)
        err = errno;
    if (err == 0 && (asked & O_NONBLOCK) == 0) {
        int now = ::fcntl(fd, F_GETFL);
        if (now < 0 || ::fcntl(fd, F_SETFL, now & ~O_NONBLOCK) != 0) err = errno;
    }
    if (err != 0) {
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

int eio_open(const char *path, int flags, int perm) {
    int err = 0;
    eio_fault f = next_fault(EIO_OP_OPEN, &err);
    if (f != EIO_FAULT_NONE) {
        errno = err != 0 ? err : EIO;
        return -1;
    }
    int fd = eio_open_own(path, flags, perm);
    // A number closed behind our back may come back: its old notes are void.
    if (fd >= 0) {
        forget_settled(fd);
        forget_length(fd);
    }
    return fd;
}

int eio_close(int fd) {
    // Growth still due is made first: the file's length is what a later
    // opener sees.
    int grown = eio_grow_now(fd);
    int err = errno;
    forget_settled(fd);
    forget_length(fd);
#ifdef KORVID_HAVE_NT
    int rc = unix_nt_close(fd);
#else
    int rc = ::close(fd);
#endif
    if (grown != 0) {
        errno = err;
        return -1;
    }
    return rc;
}

ssize_t eio_read_at(int fd, int64_t offset, void *buf, size_t len) {
    int err = 0;
    eio_fault f = next_fault(EIO_OP_READ, &err);
    if (f == EIO_FAULT_FAIL) {
        errno = err != 0 ? err : EIO;
        return -1;
    }
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    size_t want = f == EIO_FAULT_SHORT ? len / 2 : len;
    size_t done = 0;
    while (done < want) {
        size_t ask = f == EIO_FAULT_PARTIAL && done < len / 2 ? len / 2 - done : want - done;
        ssize_t n;
        if (f == EIO_FAULT_PARTIAL && done >= len / 2) {
            errno = err != 0 && err != EINTR ? err : EIO;
            n = -1;
        } else {
            n = ::pread(fd, static_cast<char *>(buf) + done, ask, static_cast<off_t>(offset + done));
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            // Bytes read before a failure are not a page to trust: callers
            // take a short count for the end of the file.
            return -1;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

namespace {

// From here the file's length is the one looked at now plus what this
// process writes through fd.
void track_length(int fd, int64_t size) {
    std::lock_guard<std::mutex> g(g_len_mutex);
    if (fd < 0) return;
    if (static_cast<size_t>(fd) >= g_lengths.size()) g_lengths.resize(static_cast<size_t>(fd) + 8);
    fd_length &l = g_lengths[static_cast<size_t>(fd)];
    l.size = size;
    if (l.grow_to != 0 && l.grow_to <= size) l.grow_to = 0;
    // Where the first hole from the known whole part starts (data written
    // since, even still in memory, counts as no hole).
    off_t hole = ::lseek(fd, static_cast<off_t>(l.dense > 0 ? l.dense : 0), SEEK_HOLE);
    l.dense = hole < 0 ? 0 : std::min<int64_t>(hole, size);
    // Space reserved by growth may look like a hole (nothing written yet):
    // what is known backed stays so.
    l.backed = std::min<int64_t>(std::max(l.backed, l.dense), size);
    if (l.stores < 0) l.stores = in_place_fs(fd) ? 1 : 0;
}

// The bytes of fd a mapping of it may be read at: those with storage behind
// them, at most `size`.
size_t backed_length(int fd, int64_t size) {
    std::lock_guard<std::mutex> g(g_len_mutex);
    const fd_length *l = length_of(fd);
    int64_t b = l != nullptr && l->backed >= 0 ? std::min(l->backed, size) : 0;
    return static_cast<size_t>(b);
}

}  // namespace

int eio_map_file(int fd, eio_map *m) {
    if (m->base != nullptr && m->fd != fd) eio_unmap(m);
    int64_t size = eio_size(fd);
    if (size < 0) {
        eio_unmap(m);
        return -1;
    }
    size_t want = static_cast<size_t>(size);
    if (m->base != nullptr && want <= m->reserved) {
        // The file may have grown within the reserve; it never shrinks here.
        track_length(fd, size);
        m->len = std::max(m->len, backed_length(fd, size));
        return 0;
    }
    eio_unmap(m);
    if (want == 0) return 0;
    // Room to grow to twice the size (at least 1 MiB) before mapping again.
    size_t reserve = want * 2 < (size_t(1) << 20) ? (size_t(1) << 20) : want * 2;
    reserve = (reserve + 0xFFFF) & ~size_t(0xFFFF);
    void *p = ::mmap(nullptr, reserve, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return -1;
    m->base = p;
    m->reserved = reserve;
    m->fd = fd;
    track_length(fd, size);
    // Reads through the mapping stop at the first byte without storage (a
    // hole): past it they are plain reads, which find zeros there without
    // needing room.
    m->len = backed_length(fd, size);
    return 0;
}

void eio_unmap(eio_map *m) {
    if (m->base != nullptr) ::munmap(m->base, m->reserved);
    if (m->wbase != nullptr) ::munmap(m->wbase, m->reserved);
    if (m->fd >= 0) {
        std::lock_guard<std::mutex> g(g_len_mutex);
        if (fd_length *l = length_of(m->fd)) {
            l->size = -1;
            l->dense = -1;
            l->backed = -1;
            l->stores = -1;
        }
    }
    *m = eio_map();
}

ssize_t eio_write_mapped(int fd, eio_map *m, int64_t offset, const void *buf, size_t len) {
    if (m == nullptr || m->base == nullptr || m->fd != fd || len == 0 || offset < 0 ||
        static_cast<uint64_t>(offset) > m->reserved || len > m->reserved - static_cast<size_t>(offset))
        return -2;
    // Faults that make a write fail or fall short are the plain write's to
    // make; a kill point fires here as it would there.
    const fault_plan &p = g_plans[EIO_OP_WRITE];
    if (p.kind != EIO_FAULT_NONE && p.kind != EIO_FAULT_EXIT) return -2;
    {
        // Only bytes the file holds already, with no hole before them, on a
        // file system that overwrites in place: a store into them allocates
        // nothing, so it cannot fail for want of space (which through a
        // mapping would be a signal, not a status).
        std::lock_guard<std::mutex> g(g_len_mutex);
        const fd_length *l = length_of(fd);
        int64_t end = offset + static_cast<int64_t>(len);
        if (l == nullptr || l->stores != 1 || l->size < end || l->dense < end) return -2;
        // The file grew through this descriptor since it was mapped: the
        // mapping covers what it holds now, as far as storage backs it.
        int64_t backed = std::min(l->size, l->backed);
        if (backed > 0 && static_cast<uint64_t>(backed) > m->len) m->len = std::min(static_cast<size_t>(backed), m->reserved);
    }
    if (m->wbase == nullptr) {
        void *w = ::mmap(nullptr, m->reserved, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (w == MAP_FAILED) return -2;  // e.g. a file open for reading only
        m->wbase = w;
    }
    if (g_observer != nullptr) g_observer(fd, offset, len);
    int err = 0;
    (void)next_fault(EIO_OP_WRITE, &err);
    std::memcpy(static_cast<char *>(m->wbase) + offset, buf, len);
    return static_cast<ssize_t>(len);
}

int64_t eio_known_size(int fd) {
    std::lock_guard<std::mutex> g(g_len_mutex);
    const fd_length *l = length_of(fd);
    return l != nullptr ? l->size : -1;
}

void eio_grow_later(int fd, int64_t length) {
    std::lock_guard<std::mutex> g(g_len_mutex);
    fd_length *l = length_of(fd);
    if (l == nullptr || l->size < 0 || length <= l->size || length <= l->grow_to) return;
    l->grow_to = length;
}

namespace {

// Adds bytes [from, to) to the end of fd as zeros with storage behind them,
// so that no later access finds a hole it needs room for (through a mapping
// that would be a signal, not a status): 0, or -1 with errno. After a
// failure the length may have grown in part, with storage behind it.
int reserve(int fd, int64_t from, int64_t to) {
    int rc;
    do {
        rc = ::fallocate(fd, 0, static_cast<off_t>(from), static_cast<off_t>(to - from));
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        note_written(fd, to);
        std::lock_guard<std::mutex> g(g_len_mutex);
        fd_length *l = length_of(fd);
        if (l != nullptr && l->backed >= from && to > l->backed) l->backed = to;
        return 0;
    }
    int err = errno;
    if (err != EOPNOTSUPP && err != EINVAL && err != ENOSYS) {
        int64_t now = eio_size(fd);
        if (now > from) note_written(fd, std::min(now, to));
        errno = err;
        return -1;
    }
    // A file system without reservation: zeros written past what the file
    // holds (never over bytes it has).
    int64_t at = std::max(from, eio_size(fd));
    static const char zeros[65536] = {};
    while (at < to) {
        size_t n = static_cast<size_t>(std::min<int64_t>(to - at, static_cast<int64_t>(sizeof zeros)));
        ssize_t w = ::pwrite(fd, zeros, n, static_cast<off_t>(at));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w == 0) errno = ENOSPC;
            return -1;
        }
        note_written(fd, at, at + w);
        at += w;
    }
    note_written(fd, to);
    return 0;
}

int grow_range(int fd, int64_t from, int64_t to);

}  // namespace

int eio_grow_now(int fd) {
    int64_t from, to;
    {
        std::lock_guard<std::mutex> g(g_len_mutex);
        fd_length *l = length_of(fd);
        if (l == nullptr || l->grow_to == 0) return 0;
        if (l->size >= l->grow_to) {
            l->grow_to = 0;
            return 0;
        }
        from = l->size;
        to = l->grow_to;
    }
    if (from < 0) {
        // No longer tracked: the file's length decides (never cut here).
        from = eio_size(fd);
        if (from < 0) return -1;
        if (from >= to) {
            note_written(fd, from);
            return 0;
        }
    }
    return grow_range(fd, from, to);
}

namespace {

// Grows fd from `from` (its length) to `to` as one write operation.
int grow_range(int fd, int64_t from, int64_t to) {
    size_t len = static_cast<size_t>(to - from);
    if (g_observer != nullptr) g_observer(fd, from, len);
    int err = 0;
    eio_fault f = next_fault(EIO_OP_WRITE, &err);
    if (f == EIO_FAULT_FAIL) {
        errno = err != 0 ? err : EIO;
        return -1;
    }
    int64_t target = f == EIO_FAULT_SHORT || f == EIO_FAULT_PARTIAL ? from + static_cast<int64_t>(len / 2) : to;
    if (reserve(fd, from, target) != 0) return -1;
    if (f == EIO_FAULT_SHORT) {
        errno = ENOSPC;
        return -1;
    }
    if (f == EIO_FAULT_PARTIAL) {
        errno = err != 0 && err != EINTR ? err : EIO;
        return -1;
    }
    return 0;
}

// A write at `offset` past the known end of a tracked file would leave a
// hole before it: the bytes between get storage first. 0, or -1 with errno.
int fill_gap(int fd, int64_t offset) {
    int64_t from;
    {
        std::lock_guard<std::mutex> g(g_len_mutex);
        const fd_length *l = length_of(fd);
        if (l == nullptr || l->size < 0 || offset <= l->size) return 0;
        from = l->size;
    }
    return reserve(fd, from, offset);
}

}  // namespace

ssize_t eio_read_mapped(int fd, const eio_map *m, int64_t offset, void *buf, size_t len) {
    if (m == nullptr || m->base == nullptr || offset < 0 || static_cast<uint64_t>(offset) > m->len ||
        len > m->len - static_cast<size_t>(offset))
        return eio_read_at(fd, offset, buf, len);
    int err = 0;
    eio_fault f = next_fault(EIO_OP_READ, &err);
    if (f == EIO_FAULT_FAIL || f == EIO_FAULT_PARTIAL) {
        errno = err != 0 ? err : EIO;
        return -1;
    }
    size_t n = f == EIO_FAULT_SHORT ? len / 2 : len;
    std::memcpy(buf, static_cast<const char *>(m->base) + offset, n);
    return static_cast<ssize_t>(n);
}

ssize_t eio_write_at(int fd, int64_t offset, const void *buf, size_t len) {
    if (g_observer != nullptr) g_observer(fd, offset, len);
    int err = 0;
    eio_fault f = next_fault(EIO_OP_WRITE, &err);
    if (f == EIO_FAULT_FAIL) {
        errno = err != 0 ? err : EIO;
        return -1;
    }
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    if (fill_gap(fd, offset) != 0) return errno == ENOSPC ? 0 : -1;
    size_t want = f == EIO_FAULT_SHORT ? len / 2 : len;
    size_t done = 0;
    while (done < want) {
        size_t ask = f == EIO_FAULT_PARTIAL && done < len / 2 ? len / 2 - done : want - done;
        ssize_t n;
        if (f == EIO_FAULT_PARTIAL && done >= len / 2) {
            errno = err != 0 && err != EINTR ? err : EIO;
            n = -1;
        } else {
            n = ::pwrite(fd, static_cast<const char *>(buf) + done, ask, static_cast<off_t>(offset + done));
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            if (done == 0) return -1;
            break;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    if (done > 0) note_written(fd, offset, offset + static_cast<int64_t>(done));
    return static_cast<ssize_t>(done);
}

ssize_t eio_writev_at(int fd, int64_t offset, const struct iovec *iov, int count) {
    size_t len = 0;
    for (int i = 0; i < count; ++i) len += iov[i].iov_len;
    if (g_observer != nullptr) g_observer(fd, offset, len);
    int err = 0;
    eio_fault f = next_fault(EIO_OP_WRITE, &err);
    if (f == EIO_FAULT_FAIL) {
        errno = err != 0 ? err : EIO;
        return -1;
    }
    if (offset < 0 || count < 0 || count > 1024) {
        errno = EINVAL;
        return -1;
    }
    if (fill_gap(fd, offset) != 0) return errno == ENOSPC ? 0 : -1;
    // A fault that moves half the bytes: the vector cut at that length.
    size_t want = f == EIO_FAULT_SHORT || f == EIO_FAULT_PARTIAL ? len / 2 : len;
    struct iovec v[1024];
    int n = 0;
    for (size_t left = want; n < count && left > 0; ++n) {
        v[n] = iov[n];
        if (v[n].iov_len > left) v[n].iov_len = left;
        left -= v[n].iov_len;
    }
    size_t done = 0;
    int first = 0;
    while (done < want) {
        ssize_t r = ::pwritev(fd, v + first, n - first, static_cast<off_t>(offset + done));
        if (r < 0) {
            if (errno == EINTR) continue;
            if (done == 0) return -1;
            break;
        }
        if (r == 0) break;
        done += static_cast<size_t>(r);
        // Skip what went out; a buffer written in part continues where it stopped.
        size_t moved = static_cast<size_t>(r);
        while (first < n && moved >= v[first].iov_len) moved -= v[first++].iov_len;
        if (first < n) {
            v[first].iov_base = static_cast<char *>(v[first].iov_base) + moved;
            v[first].iov_len -= moved;
        }
    }
    if (done > 0) note_written(fd, offset, offset + static_cast<int64_t>(done));
    if (f == EIO_FAULT_PARTIAL) {
        errno = err != 0 && err != EINTR ? err : EIO;
        return done > 0 ? static_cast<ssize_t>(done) : -1;
    }
    return static_cast<ssize_t>(done);
}

int eio_sync(int fd) {
    // The length the file is due to have is part of what lasts.
    if (eio_grow_now(fd) != 0) return -1;
    if (g_sync_observer != nullptr) g_sync_observer(fd);
    int err = 0;
    eio_fault f = next_fault(EIO_OP_SYNC, &err);
    if (f != EIO_FAULT_NONE) {
        errno = err != 0 ? err : EIO;
        return -1;
    }
    // The data and what reading it back needs (the length among it): the
    // file's times are not worth a journal commit per sync.
    if (::fdatasync(fd) != 0) return -1;
    note_synced(fd);
    return 0;
}

namespace {

// Threads that sync files for eio_sync_many, kept alive between calls:
// starting a thread per sync costs about as much as a fast sync. Each waits
// for one descriptor at a time; callers take idle ones from the pool.
struct sync_helper {
    std::mutex m;
    std::condition_variable cv;
    int fd = -1;     // the descriptor to sync; -1: none yet
    int err = 0;
    bool done = false;
};

struct sync_pool {
    pid_t pid = 0;
    std::mutex m;
    std::vector<sync_helper *> idle;
    sync_pool *earlier = nullptr;  // a parent's pool, left alone after a fork
};

std::mutex g_pool_mutex;
sync_pool *g_pool = nullptr;  // never freed: its threads live to the end of the process

void helper_main(sync_helper *h) {
    std::unique_lock<std::mutex> lk(h->m);
    for (;;) {
        h->cv.wait(lk, [h] { return h->fd >= 0; });
        int fd = h->fd;
        lk.unlock();
        int err = ::fdatasync(fd) != 0 ? errno : 0;
        lk.lock();
        h->err = err;
        h->fd = -1;
        h->done = true;
        lk.unlock();
        h->cv.notify_all();
        lk.lock();
    }
}

// The pool of this process (a child of fork has none of its parent's threads).
sync_pool *pool_of_process() {
    std::lock_guard<std::mutex> g(g_pool_mutex);
    pid_t me = getpid();
    if (g_pool == nullptr || g_pool->pid != me) {
        sync_pool *p = new sync_pool;
        p->pid = me;
        p->earlier = g_pool;
        g_pool = p;
    }
    return g_pool;
}

// An idle helper, or a new one; nullptr when no thread can be started.
sync_helper *take_helper(sync_pool *p) {
    {
        std::lock_guard<std::mutex> g(p->m);
        if (!p->idle.empty()) {
            sync_helper *h = p->idle.back();
            p->idle.pop_back();
            return h;
        }
    }
    sync_helper *h = new sync_helper;
    try {
        std::thread(helper_main, h).detach();
    } catch (...) {
        delete h;
        return nullptr;
    }
    return h;
}

}  // namespace


int eio_sync_many(const int *fds, int n, int *errs) {
    // The fault plan decides in the caller's thread, in file order.
    std::vector<int> todo;
    for (int i = 0; i < n; ++i) {
        errs[i] = 0;
        if (eio_grow_now(fds[i]) != 0) {
            errs[i] = errno != 0 ? errno : EIO;
            continue;
        }
        if (g_sync_observer != nullptr) g_sync_observer(fds[i]);
        int err = 0;
        if (next_fault(EIO_OP_SYNC, &err) != EIO_FAULT_NONE)
            errs[i] = err != 0 ? err : EIO;
        else
            todo.push_back(i);
    }
    // Files after the first whose changes are overwrites that ride on the
    // first file's flush (same device) are written out and waited for, then
    // the first is synced: one cache flush of the device instead of one per
    // file, which side-by-side syncs do not save (the device serves its
    // flushes one after the other).
    struct stat first;
    if (todo.size() > 1 && fstat(fds[todo[0]], &first) == 0) {  // same device: same file system
        std::vector<int> rest{todo[0]}, riders;
        for (size_t k = 1; k < todo.size(); ++k)
            (rides_on_flush(fds[todo[k]], first.st_dev) ? riders : rest).push_back(todo[k]);
        if (!riders.empty()) {
            // Every write is started before any is waited for (the first
            // file's too: its sync then finds them under way).
            ::sync_file_range(fds[todo[0]], 0, 0, SYNC_FILE_RANGE_WRITE);
            for (int i : riders) ::sync_file_range(fds[i], 0, 0, SYNC_FILE_RANGE_WRITE);
            for (int i : riders)
                if (::sync_file_range(fds[i], 0, 0,
                                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0)
                    errs[i] = errno;
        }
        todo.swap(rest);
    }
    // The syncs that remain run side by side, the first on the caller's thread.
    std::vector<std::pair<sync_helper *, int>> helpers;
    size_t started = 1;
    sync_pool *pool = todo.size() > 1 ? pool_of_process() : nullptr;
    for (; started < todo.size(); ++started) {
        sync_helper *h = take_helper(pool);
        if (h == nullptr) break;  // no thread: the rest run here, one after the other
        int i = todo[started];
        {
            std::lock_guard<std::mutex> g(h->m);
            h->done = false;
            h->fd = fds[i];
        }
        h->cv.notify_all();
        helpers.emplace_back(h, i);
    }
    if (!todo.empty()) errs[todo[0]] = ::fdatasync(fds[todo[0]]) != 0 ? errno : 0;
    for (size_t k = started; k < todo.size(); ++k) errs[todo[k]] = ::fdatasync(fds[todo[k]]) != 0 ? errno : 0;
    for (auto &hp : helpers) {
        sync_helper *h = hp.first;
        {
            std::unique_lock<std::mutex> lk(h->m);
            h->cv.wait(lk, [h] { return h->done; });
            errs[hp.second] = h->err;
        }
        std::lock_guard<std::mutex> g(pool->m);
        pool->idle.push_back(h);
    }
    for (int i : todo)
        if (errs[i] == 0) note_synced(fds[i]);
    for (int i = 0; i < n; ++i)
        if (errs[i] != 0) return -1;
    return 0;
}

int eio_truncate(int fd, int64_t length) {
    forget_settled(fd);
    if (::ftruncate(fd, static_cast<off_t>(length)) != 0) return -1;
    // The length is set: growth noted before is void.
    std::lock_guard<std::mutex> g(g_len_mutex);
    if (fd_length *l = length_of(fd)) {
        if (l->size >= 0) l->size = length;
        if (l->dense > length) l->dense = length;
        if (l->backed > length) l->backed = length;
        l->grow_to = 0;
    }
    return 0;
}

int64_t eio_size(int fd) {
    struct stat st;
#ifdef KORVID_HAVE_NT
    if (unix_nt_fstati64(fd, &st) != 0) return -1;
#else
    if (::fstat(fd, &st) != 0) return -1;
#endif
    return static_cast<int64_t>(st.st_size);
}

int eio_unlink(const char *path) {
#ifdef KORVID_HAVE_NT
    return unix_nt_unlink(path);
#else
    return ::unlink(path);
#endif
}

int eio_rename(const char *from, const char *to) {
#ifdef KORVID_HAVE_NT
    return unix_nt_rename(from, to);
#else
    return ::rename(from, to);
#endif
}

int64_t eio_time(void) {
#ifdef KORVID_HAVE_NT
    return unix_nt_time(nullptr);
#else
    return static_cast<int64_t>(::time(nullptr));
#endif
}

void eio_fault_set(eio_op op, long nth, eio_fault kind, int err, bool sticky) {
    if (op < 0 || op >= EIO_OP_COUNT) return;
    g_plans[op].nth = nth;
    g_plans[op].kind = kind;
    g_plans[op].err = err;
    g_plans[op].sticky = sticky;
}

void eio_fault_reset(void) {
    for (int i = 0; i < EIO_OP_COUNT; ++i) {
        g_counts[i] = 0;
        g_plans[i] = fault_plan();
    }
    g_observer = nullptr;
    g_sync_observer = nullptr;
}

long eio_op_count(eio_op op) { return op >= 0 && op < EIO_OP_COUNT ? g_counts[op] : 0; }

void eio_set_write_observer(eio_write_observer obs) { g_observer = obs; }

void eio_set_sync_observer(eio_sync_observer obs) { g_sync_observer = obs; }
