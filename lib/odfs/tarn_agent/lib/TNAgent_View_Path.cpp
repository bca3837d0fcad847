#include "odfs/tarn_agent/TNAgent_View_Path.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ks/fileutl.h"
#include "odfs/tarn_agent/TNAgent_Status.h"

namespace TNAgent_View_Path {

namespace {

std::atomic<Step_Hook> step_hook{nullptr};

void close_keeping_errno(int fd)
{
    int err = errno;
    close(fd);
    errno = err;
}

// The path of full below root ("a/b/leaf", no leading slash); false when
// full is the root itself or not below it.
bool below_root(const std::string &root, const std::string &full, std::string *rel)
{
    std::string base = root;
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    const size_t skip = base == "/" ? 1 : base.size() + 1;
    if (base.empty() || full.size() <= skip || full.compare(0, base.size(), base) != 0 ||
        full[skip - 1] != '/')
        return false;
    *rel = full.substr(skip);
    return !rel->empty() && rel->back() != '/';
}

// One directory below dirfd, entered only when it is a directory itself;
// a symbolic link there gives ELOOP.
int open_component(int dirfd, const std::string &name)
{
    int fd = openat(dirfd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0)
        return fd;
    int err = errno;
    struct stat st;
    if (err == ENOTDIR && fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        err = ELOOP;
    errno = err;
    return -1;
}

// The directory name made in dirfd (mode 0700) unless something has the
// name already, then entered as open_component enters it.
int make_component(int dirfd, const std::string &name)
{
    if (mkdirat(dirfd, name.c_str(), 0700) != 0 && errno != EEXIST)
        return -1;
    return open_component(dirfd, name);
}

// Walks rel_dir ("a/b") below dirfd one directory at a time, each entered
// with open_component (made first, mode 0700, when make is set); "." and
// empty components are passed over, ".." is refused (EXDEV) so that the
// walk never climbs above where it began. The last directory's descriptor,
// or -1 with errno set.
int walk(int dirfd, const std::string &rel_dir, bool make)
{
    int fd = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    size_t pos = 0;
    while (fd >= 0 && pos < rel_dir.size()) {
        size_t next = rel_dir.find('/', pos);
        if (next == std::string::npos)
            next = rel_dir.size();
        const std::string name = rel_dir.substr(pos, next - pos);
        pos = next + 1;
        if (name.empty() || name == ".")
            continue;
        int sub = -1;
        if (name == "..")
            errno = EXDEV;
        else {
            // Made only when missing: most walks find every directory there.
            sub = open_component(fd, name);
            if (sub < 0 && make && errno == ENOENT)
                sub = make_component(fd, name);
        }
        close_keeping_errno(fd);
        fd = sub;
    }
    return fd;
}

// The kernel's lookup of rel_dir beneath dirfd, refusing every link.
int resolve_beneath(int dirfd, const std::string &rel_dir)
{
    struct open_how how;
    std::memset(&how, 0, sizeof how);
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    return static_cast<int>(syscall(SYS_openat2, dirfd, rel_dir.empty() ? "." : rel_dir.c_str(), &how, sizeof how));
}

// The kernel's lookup of rel below dirfd for the cache's own directories:
// no link, no "..", no mount crossed.
int resolve_own(int dirfd, const char *rel)
{
    struct open_how how;
    std::memset(&how, 0, sizeof how);
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV;
    return static_cast<int>(syscall(SYS_openat2, dirfd, rel, &how, sizeof how));
}

// The absolute path with no link followed anywhere on it.
int open_no_links(const std::string &path)
{
    struct open_how how;
    std::memset(&how, 0, sizeof how);
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    return static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
}

// Whether err is the kernel's way of saying it cannot make the lookup at
// all: a kernel without openat2 or without its resolve flags, or a sandbox
// that refuses the call.
bool lookup_unavailable(int err)
{
    return err == ENOSYS || err == EPERM || err == EINVAL || err == E2BIG;
}

// True when a component of rel ("a/b") is "..".
bool has_dot_dot(const std::string &rel)
{
    for (size_t pos = rel.find(".."); pos != std::string::npos; pos = rel.find("..", pos + 1))
        if ((pos == 0 || rel[pos - 1] == '/') && (pos + 2 == rel.size() || rel[pos + 2] == '/'))
            return true;
    return false;
}

} // namespace

int normalise(const std::string &client_path, std::string &out)
{
    std::vector<std::string> parts;
    size_t i = 0;
    const size_t n = client_path.size();
    while (i < n) {
        while (i < n && (client_path[i] == '/' || client_path[i] == '\\'))
            i++;
        size_t start = i;
        while (i < n && client_path[i] != '/' && client_path[i] != '\\')
            i++;
        if (i == start)
            break;
        std::string part = client_path.substr(start, i - start);
        if (part == ".")
            continue;
        if (part == "..") {
            if (parts.empty())
                return TNA_E_BAD_REQUEST;
            parts.pop_back();
            continue;
        }
        parts.push_back(std::move(part));
    }
    std::string result;
    for (const std::string &p : parts)
        result += "/" + p;
    out = result.empty() ? "/" : result;
    return 0;
}

int join(const std::string &root, const std::string &client_path, std::string &out)
{
    if (root.empty())
        return TNA_E_MISSING;
    std::string rel;
    int status = normalise(client_path, rel);
    if (status != 0)
        return status;
    std::string base = root;
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    if (rel == "/")
        out = base;
    else
        out = (base == "/" ? std::string() : base) + rel;
    return 0;
}

Fd::~Fd()
{
    if (fd_ >= 0)
        close_keeping_errno(fd_);
}

Fd &Fd::operator=(Fd &&other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0)
            close_keeping_errno(fd_);
        fd_ = other.release();
    }
    return *this;
}

int Held_Dir::hold(const std::string &path)
{
    return hold_at(Fd(open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)), path);
}

int Held_Dir::hold_at(Fd fd, const std::string &path)
{
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) != 0)
        return errno;
    if (!S_ISDIR(st.st_mode))
        return ENOTDIR;
    path_ = path;
    fd_ = std::make_shared<const Fd>(std::move(fd));
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    return 0;
}

int Held_Dir::hold_own(const std::string &path)
{
    Fd fd(open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) != 0)
        return errno;
    int err = own_dir(st);
    if (err != 0)
        return err;
    char *real = realpath(path.c_str(), nullptr);
    if (real == nullptr)
        return errno;
    const std::string real_path(real);
    free(real);
    err = hold_at(std::move(fd), path);
    if (err != 0)
        return err;
    real_path_ = real_path;
    no_links_ = true;
    // The name without links must lead to the directory opened by it.
    if (!checked()) {
        err = errno;
        fd_.reset();
        no_links_ = false;
        return err;
    }
    return 0;
}

std::shared_ptr<const Fd> Held_Dir::checked() const
{
    if (!fd_) {
        errno = EBADF;
        return nullptr;
    }
    struct stat now;
    if (no_links_) {
        // Resolved with no link anywhere on the way, as the directories
        // below are: the directory moved elsewhere with a link left at its
        // name is not reached.
        int fd = open_no_links(real_path_);
        if (fd < 0 && lookup_unavailable(errno)) {
            const Fd top(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
            fd = top.valid() ? walk(top.get(), real_path_, false) : -1;
        }
        const Fd own(fd);
        if (!own.valid() || fstat(own.get(), &now) != 0 || now.st_dev != dev_ || now.st_ino != ino_) {
            errno = ESTALE;
            return nullptr;
        }
        // Its owner and mode as they are now come with the look.
        const int err = own_dir(now);
        if (err != 0) {
            errno = err;
            return nullptr;
        }
        if (real_path_ == path_)
            return fd_;
    }
    // The name resolved as it resolves for anyone else now: a link there
    // (or the directory moved away and another put in its place, here or
    // at any name on the way) gives another directory, never the held one.
    if (stat(path_.c_str(), &now) != 0 || !S_ISDIR(now.st_mode) || now.st_dev != dev_ ||
        now.st_ino != ino_) {
        errno = ESTALE;
        return nullptr;
    }
    return fd_;
}

int Held_Dir::open_checked() const
{
    const std::shared_ptr<const Fd> fd = checked();
    return fd ? fcntl(fd->get(), F_DUPFD_CLOEXEC, 0) : -1;
}

namespace {

// open_beneath with make for a directory a look has just found missing:
// its parent is opened (made where missing) and the directory made in it,
// without looking for the directory itself first.
int make_beneath(int dirfd, const std::string &rel_dir);

} // namespace

int open_beneath(int dirfd, const std::string &rel_dir, bool make)
{
    // ".." goes to the walk, which refuses it where it stands: the kernel
    // would allow one that stays below dirfd.
    if (has_dot_dot(rel_dir))
        return walk(dirfd, rel_dir, make);
    // The kernel's lookup follows the walk's rule in one call, and its
    // answer is the walk's: ELOOP, ENOTDIR, ENOENT, EACCES alike. Only a
    // kernel (or a sandbox) that cannot make it leaves the lookup to the
    // walk. It never answers EAGAIN here: it does so only for a ".." it
    // cannot vouch for while names are renamed elsewhere, and none reaches
    // it.
    const int fd = resolve_beneath(dirfd, rel_dir);
    if (fd >= 0)
        return fd;
    if (lookup_unavailable(errno))
        return walk(dirfd, rel_dir, make);
    // A missing directory to make: made below the deepest one there.
    return errno == ENOENT && make ? make_beneath(dirfd, rel_dir) : -1;
}

namespace {

int make_beneath(int dirfd, const std::string &rel_dir)
{
    if (has_dot_dot(rel_dir))
        return walk(dirfd, rel_dir, true);
    const size_t slash = rel_dir.rfind('/');
    const std::string name = rel_dir.substr(slash == std::string::npos ? 0 : slash + 1);
    Fd parent(slash == std::string::npos ? fcntl(dirfd, F_DUPFD_CLOEXEC, 0)
                                         : open_beneath(dirfd, rel_dir.substr(0, slash), true));
    if (!parent.valid() || name.empty() || name == ".")
        return parent.release();
    return make_component(parent.get(), name);
}

} // namespace

int own_dir(const struct stat &st)
{
    if (!S_ISDIR(st.st_mode))
        return ENOTDIR;
    return st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 ? 0 : EPERM;
}

namespace {

// One component below dirfd (on device dev) as open_own_beneath enters it.
int own_component(int dirfd, const std::string &name, dev_t dev)
{
    int fd = resolve_own(dirfd, name.c_str());
    // Without the kernel's lookup, a component on another device is taken
    // for a mount point (a bind mount of the same file system then passes).
    if (fd < 0 && lookup_unavailable(errno))
        fd = open_component(dirfd, name);
    if (fd < 0)
        return -1;
    struct stat st;
    int err = fstat(fd, &st) != 0 ? errno : st.st_dev != dev ? EXDEV : own_dir(st);
    if (err == 0)
        return fd;
    close(fd);
    errno = err;
    return -1;
}

} // namespace

int open_own_beneath(int dirfd, const std::string &rel_dir, bool make)
{
    struct stat top;
    if (fstat(dirfd, &top) != 0)
        return -1;
    Fd fd(fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
    size_t pos = 0;
    while (fd.valid() && pos < rel_dir.size()) {
        size_t next = rel_dir.find('/', pos);
        if (next == std::string::npos)
            next = rel_dir.size();
        const std::string name = rel_dir.substr(pos, next - pos);
        pos = next + 1;
        if (name.empty() || name == ".")
            continue;
        if (name == "..") {
            errno = EXDEV;
            return -1;
        }
        Fd sub(own_component(fd.get(), name, top.st_dev));
        if (!sub.valid() && make && errno == ENOENT) {
            if (mkdirat(fd.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
                return -1;
            sub = Fd(own_component(fd.get(), name, top.st_dev));
        }
        fd = std::move(sub);
    }
    return fd.release();
}

int reach_own_beneath(int dirfd, const std::string &rel_dir)
{
    if (!has_dot_dot(rel_dir)) {
        const int fd = resolve_own(dirfd, rel_dir.empty() ? "." : rel_dir.c_str());
        if (fd >= 0 || !lookup_unavailable(errno))
            return fd;
    }
    return open_own_beneath(dirfd, rel_dir, false);
}

int sync_dir(int dirfd)
{
    // An O_PATH descriptor cannot be synced: the directory is opened again
    // through it, never by its path.
    int fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int err = fsync(fd) == 0 ? 0 : errno;
    close(fd);
    return err;
}

void set_step_hook(Step_Hook hook)
{
    step_hook.store(hook);
}

void at_step(const char *step, int dirfd)
{
    Step_Hook hook = step_hook.load(std::memory_order_relaxed);
    if (hook != nullptr)
        hook(step, dirfd);
}

int make_parents(int rootfd, const std::string &root, const std::string &full)
{
    std::string rel;
    if (!below_root(root, full, &rel)) {
        errno = EINVAL;
        return TNA_E_CREATE;
    }
    std::string leaf;
    int fd = open_made_parent(rootfd, root, full, &leaf);
    if (fd < 0)
        return TNA_E_CREATE;
    close(fd);
    return 0;
}

int open_made_parent(int rootfd, const std::string &root, const std::string &full, std::string *leaf)
{
    std::string rel;
    if (!below_root(root, full, &rel)) {
        errno = EXDEV;
        return -1;
    }
    const size_t last = rel.rfind('/');
    *leaf = rel.substr(last == std::string::npos ? 0 : last + 1);
    if (*leaf == "." || *leaf == "..") {
        errno = EXDEV;
        return -1;
    }
    if (last == std::string::npos)
        return fcntl(rootfd, F_DUPFD_CLOEXEC, 0);
    // Each directory below the root, in order, made where missing and
    // entered without following a link: a link on the way (to a directory
    // elsewhere) is refused, never made into a directory there.
    return open_beneath(rootfd, rel.substr(0, last), true);
}

int not_regular(mode_t mode)
{
    return S_ISREG(mode) ? 0 : S_ISLNK(mode) ? ELOOP : S_ISDIR(mode) ? EISDIR : ENOTSUP;
}

int open_regular_at(int dirfd, const std::string &leaf, struct stat *st)
{
    // O_NONBLOCK: a pipe put there must not stall the open.
    int fd = openat(dirfd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const int err = fstat(fd, st) != 0 ? errno : not_regular(st->st_mode);
    if (err == 0)
        return fd;
    close(fd);
    errno = err;
    return -1;
}

namespace {

// The name a removal moves its file aside to: the agent's prefix and random
// digits, in the same directory.
const char kAsidePrefix[] = ".tna_gone";
const int kAsideTries = 16;

// How long see_at waits at most for the clock of file times to move on: a
// tick of the coarse clock, or the span of times a file system keeps in
// whole seconds (FAT keeps modification times in two) and the second they
// may be ahead of the clock.
const int kTickWaitMs = 50;
const int kWholeSecondsWaitMs = 3100;
const time_t kWholeSecondsSpan = 2;

bool same_time(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool later(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

// The piece same_bytes reads of each file at once, for files larger than
// a few of them.
const size_t kComparePiece = 128 * 1024;

// A new name for the aside file; false when the random source fails.
bool aside_name(std::string *out)
{
    unsigned char r[6];
    if (getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r))
        return false;
    char name[64];
    std::snprintf(name, sizeof name, "%s%02x%02x%02x%02x%02x%02x", kAsidePrefix, r[0], r[1], r[2], r[3], r[4], r[5]);
    *out = name;
    return true;
}

// The record of an aside name goes, errno kept.
void drop_record(Aside_Record *record)
{
    const int err = errno;
    if (record != nullptr)
        record->drop();
    errno = err;
}

// Times with no fraction of a second come from a file system that keeps
// whole seconds (a finer one carries a fraction but for one time in a
// billion): a change within the same span leaves them as they are.
bool whole_seconds(const struct stat &st)
{
    return st.st_ctim.tv_nsec == 0 && st.st_mtim.tv_nsec == 0;
}

// Whether a write from now on carries another modification time than
// seen's: the one thing that tells such a write while the file is aside.
// Only whole seconds can meet it again, and only where it was set later
// than the change that set it (ahead of the clock) and the clock has not
// passed it yet; waiting for that could take any time.
bool mtime_passed(const struct stat &seen)
{
    struct timespec now;
    return !whole_seconds(seen) || seen.st_mtim.tv_sec <= seen.st_ctim.tv_sec ||
           (clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 &&
            now.tv_sec >= seen.st_mtim.tv_sec + kWholeSecondsSpan);
}

// 0 while file (open, the one at aside in dirfd) is the one seen, as a
// write changes it (its size and modification time: the rename aside
// changed its change time), with no name it did not have then (a link
// made since would outlive the unlink with bytes the removal never
// checked), and, with holds, holds the same bytes as holds; ESTALE once it
// is not, or once a writer's open waits to break lease; or the errno of a
// look or a read that failed.
int still_seen(int dirfd, const std::string &aside, int file, const struct stat &seen, int holds,
               const Lease &lease)
{
    struct stat now;
    struct stat by_name;
    if (fstat(file, &now) != 0)
        return errno;
    if (fstatat(dirfd, aside.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? ESTALE : errno;
    if (!same_file(by_name, now) || !unchanged_from(now, seen, false) || now.st_nlink != seen.st_nlink)
        return ESTALE;
    if (holds < 0)
        return 0;
    struct stat held;
    if (fstat(holds, &held) != 0)
        return errno;
    if (held.st_size != now.st_size)
        return ESTALE;
    bool same = false;
    const int err = same_bytes(file, holds, now.st_size, &same, nullptr, &lease);
    return err != 0 ? err : same ? 0 : ESTALE;
}

// The file at name in dirfd opened read-only for the lease and the checks,
// while it is the file seen (ESTALE otherwise: another file, or none of a
// regular file's kind).
int open_seen(int dirfd, const std::string &name, const struct stat &seen, Fd *file)
{
    struct stat st;
    *file = Fd(open_regular_at(dirfd, name, &st));
    if (!file->valid())
        return errno == ELOOP || errno == ENOTSUP ? ESTALE : errno;
    return same_file(st, seen) ? 0 : ESTALE;
}

// The decision on a file aside (file: it, opened; leased when the file
// system grants leases): unlinked while it is still seen, holds holds'
// bytes and the lease holds; otherwise given back the name leaf.
// *writer_came as remove_seen_at has it.
int leave_or_give_back(int dirfd, const std::string &aside, const std::string &leaf, int file,
                       const struct stat &seen, int holds, Lease &lease, std::string *left_as,
                       Aside_Record *record, bool *writer_came)
{
    int err = still_seen(dirfd, aside, file, seen, holds, lease);
    // A writer's open that came since the checks began waits for the
    // lease: the file is theirs, and stays.
    if (err == 0 && !lease.holds())
        err = ESTALE;
    if (err == 0) {
        at_step("unlink", dirfd);
        if (unlinkat(dirfd, aside.c_str(), 0) == 0) {
            drop_record(record);
            // An open for writing that came after the last look waits for
            // the lease still, and goes on into the file once it is let
            // go: where no other name keeps the file, whatever it writes
            // is in no file, which the caller must say.
            struct stat gone;
            if (writer_came != nullptr && !lease.holds() && fstat(file, &gone) == 0 && gone.st_nlink == 0)
                *writer_came = true;
            return 0;
        }
        err = errno;
    }
    // Another file, this one written meanwhile, or one that cannot be read
    // or removed: the file stays, so a writer waiting for the lease goes on
    // at once; then back under its name, unless a newer one has taken the
    // name since, and then it stays aside.
    lease.release();
    give_back(dirfd, aside, leaf, left_as);
    // What stays aside is a file the user's work made: never the clean-up's.
    drop_record(record);
    errno = err;
    return -1;
}

} // namespace

bool same_file(const struct stat &a, const struct stat &b)
{
    return same_file(a, b.st_dev, b.st_ino);
}

bool same_file(const struct stat &a, dev_t dev, ino_t ino)
{
    return a.st_dev == dev && a.st_ino == ino;
}

bool unchanged_from(const struct stat &st, const struct stat &seen, bool with_ctime)
{
    return same_file(st, seen) && st.st_size == seen.st_size && same_time(st.st_mtim, seen.st_mtim) &&
           (!with_ctime || same_time(st.st_ctim, seen.st_ctim));
}

bool times_moved_on(const struct stat &st)
{
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0)
        return true;
    // Whole seconds a little ahead of the clock (a disk written under a
    // clock ahead, or this one set back) are met by a change once the clock
    // reaches them: waited past as well. Farther ahead, no wait within
    // bounds would reach them.
    if (whole_seconds(st))
        return now.tv_sec >= st.st_ctim.tv_sec + kWholeSecondsSpan || now.tv_sec + 1 < st.st_ctim.tv_sec;
    return later(now, st.st_ctim) || later(st.st_ctim, now);
}

int same_bytes(int a, int b, off_t size, bool *same, int *failed, const Lease *lease)
{
    *same = false;
    // Large reads (a version's whole file is compared at every check-in),
    // in buffers each thread keeps: a few system calls a megabyte, and no
    // new pages to fault in for each comparison.
    static thread_local std::vector<char> buffers;
    const size_t piece = size > 65536 ? kComparePiece : 16384;
    if (buffers.size() < 2 * piece)
        buffers.resize(2 * piece);
    char *in_a = buffers.data();
    char *in_b = in_a + piece;
    for (off_t at = 0; at < size;) {
        // A writer waiting for the lease is let in as soon as the caller
        // gives the file back: no further piece is read for it.
        if (lease != nullptr && !lease->holds())
            return 0;
        const size_t want = static_cast<size_t>(std::min<off_t>(size - at, static_cast<off_t>(piece)));
        const ssize_t n = pread(a, in_a, want, at);
        if (n <= 0) {
            // A file cut short meanwhile holds other bytes.
            if (n < 0 && failed != nullptr)
                *failed = a;
            return n < 0 ? errno : 0;
        }
        ssize_t m = 0;
        while (m < n) {
            const ssize_t k = pread(b, in_b + m, static_cast<size_t>(n - m), at + m);
            if (k <= 0) {
                if (k < 0 && failed != nullptr)
                    *failed = b;
                return k < 0 ? errno : 0;
            }
            m += k;
        }
        if (std::memcmp(in_a, in_b, static_cast<size_t>(n)) != 0)
            return 0;
        at += n;
    }
    // Nor does one that runs on past size.
    for (const int fd : {a, b}) {
        const ssize_t n = pread(fd, in_a, 1, size);
        if (n != 0) {
            if (n < 0 && failed != nullptr)
                *failed = fd;
            return n < 0 ? errno : 0;
        }
    }
    *same = true;
    return 0;
}

int see_at(int dirfd, const std::string &leaf, struct stat *seen)
{
    if (fstatat(dirfd, leaf.c_str(), seen, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    // Times are taken from the coarse clock (finer only on some file
    // systems): a change within the tick of the last one would leave them
    // as they are. Once the clock has passed the change time, every later
    // change carries a later one. A change time ahead of the coarse clock
    // was taken from a finer one, as a file system does for a change made
    // after its times were looked at: the next change, after this look,
    // carries a later time too, and there is nothing to wait for. On a file
    // system that keeps whole seconds the wait is for the span it keeps to
    // pass instead.
    // A file written all through the wait shows times a write right after
    // the look may carry again: it is busy, and taken for nothing seen.
    for (int waited = 0; !times_moved_on(*seen); ++waited) {
        if (waited >= (whole_seconds(*seen) ? kWholeSecondsWaitMs : kTickWaitMs)) {
            errno = EBUSY;
            return -1;
        }
        struct timespec ms = {0, 1000000};
        nanosleep(&ms, nullptr);
        if (fstatat(dirfd, leaf.c_str(), seen, AT_SYMLINK_NOFOLLOW) != 0)
            return -1;
    }
    return 0;
}

bool is_aside_name(const std::string &name)
{
    const size_t plen = sizeof kAsidePrefix - 1;
    if (name.size() != plen + 12 || name.compare(0, plen, kAsidePrefix) != 0)
        return false;
    for (size_t i = plen; i < name.size(); ++i)
        if (!std::isxdigit(static_cast<unsigned char>(name[i])) || std::isupper(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

Lease::~Lease()
{
    release();
}

int Lease::take(int fd)
{
    release();
    // A writer's open that breaks the lease would signal the agent: a
    // signal nobody handles and whose default is to be ignored, and, once
    // the lease is held, none at all (the owner cleared). The lease is
    // looked at instead (holds).
    if (fcntl(fd, F_SETSIG, SIGWINCH) != 0)
        return errno;
    if (fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
        // A file the agent may not lease (another user's, the agent short
        // of the right to lease any) is one it cannot tell unwritten: as
        // refused as one a writer holds. Only a file system that grants no
        // lease at all leaves the checks alone to decide.
        return errno == EACCES || errno == EPERM ? EAGAIN : errno;
    }
    fcntl(fd, F_SETOWN, 0);
    fd_ = fd;
    return 0;
}

bool Lease::holds() const
{
    // While a break is pending the lease reads as the type it is to become.
    return fd_ < 0 || fcntl(fd_, F_GETLEASE) == F_RDLCK;
}

void Lease::release()
{
    if (fd_ < 0)
        return;
    const int err = errno;
    fcntl(fd_, F_SETLEASE, F_UNLCK);
    fd_ = -1;
    errno = err;
}

int give_back(int dirfd, const std::string &aside, const std::string &leaf, std::string *left_as)
{
    if (left_as != nullptr)
        left_as->clear();
    at_step("give_back", dirfd);
    if (fileutl_renameat_noreplace(dirfd, aside.c_str(), dirfd, leaf.c_str()) == 0)
        return 0;
    const int err = errno;
    if (err == EEXIST && left_as != nullptr)
        *left_as = aside;
    return err;
}

int remove_seen_at(int dirfd, const std::string &leaf, const struct stat &seen, std::string *left_as,
                   Aside_Record *record, int holds, Whose_Name whose, bool *writer_came)
{
    if (left_as != nullptr)
        left_as->clear();
    if (writer_came != nullptr)
        *writer_came = false;
    at_step("remove", dirfd);
    struct stat now;
    if (fstatat(dirfd, leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    if (S_ISDIR(now.st_mode)) {
        errno = EISDIR;
        return -1;
    }
    if (!unchanged_from(now, seen, true) || !mtime_passed(seen)) {
        errno = ESTALE;
        return -1;
    }
    // Nobody may write the file from the lease on; a writer that holds it
    // open or mapped now keeps it. A name in the view so at any count of
    // names: another name keeps the bytes only while it stays, and the user
    // may remove it between the last check and the unlink, then write
    // through a descriptor held all along.
    Fd file;
    int err = open_seen(dirfd, leaf, seen, &file);
    Lease lease;
    const bool leased = whose == Whose_Name::users || (whose == Whose_Name::agents && seen.st_nlink < 2);
    if (err == 0 && leased && lease.take(file.get()) == EAGAIN)
        err = ESTALE;
    if (err != 0) {
        errno = err;
        return -1;
    }
    at_step("leased", dirfd);
    // Moved aside first: from here a save renamed over leaf lands beside
    // the file, and a write in place that began before shows in the check
    // below.
    std::string aside;
    int rc = -1;
    errno = EEXIST;
    for (int i = 0; i < kAsideTries && rc != 0 && errno == EEXIST; ++i) {
        if (!aside_name(&aside))
            return -1;
        // The aside name is the agent's own before the file takes it: a
        // kill from here on leaves a file the clean-up knows, and knows
        // as the one seen.
        err = record != nullptr ? record->write_aside(dirfd, aside, leaf, seen) : 0;
        if (err != 0) {
            errno = err;
            return -1;
        }
        rc = fileutl_renameat_noreplace(dirfd, leaf.c_str(), dirfd, aside.c_str());
    }
    if (rc != 0) {
        drop_record(record);
        return -1;
    }
    at_step("remove_aside", dirfd);
    return leave_or_give_back(dirfd, aside, leaf, file.get(), seen, holds, lease, left_as, record, writer_came);
}

int settle_seen_aside(int dirfd, const std::string &aside, const std::string &leaf, const struct stat &seen,
                      std::string *left_as, int holds, bool *writer_came)
{
    if (left_as != nullptr)
        left_as->clear();
    if (writer_came != nullptr)
        *writer_came = false;
    Fd file;
    int err = open_seen(dirfd, aside, seen, &file);
    // Gone, or the name is another file's now: nothing of this removal's
    // is there.
    if (err == ENOENT || err == ESTALE)
        return 0;
    if (err != 0) {
        errno = err;
        return -1;
    }
    // Somebody writes it: the user's, back under its name.
    Lease lease;
    if (lease.take(file.get()) == EAGAIN) {
        give_back(dirfd, aside, leaf, left_as);
        errno = ESTALE;
        return -1;
    }
    at_step("settle", dirfd);
    return leave_or_give_back(dirfd, aside, leaf, file.get(), seen, holds, lease, left_as, nullptr, writer_came);
}

std::string kept_text(const char *what, const std::string &full, const std::string &left_as)
{
    std::string text = std::string("it changed during the ") + what + " and was kept";
    if (!left_as.empty())
        text += " as \"" + full.substr(0, full.rfind('/') + 1) + left_as + "\"";
    return text;
}

namespace {

// open_parent's work; with own, the directory is entered as the cleartext
// cache's own (open_own_beneath).
int parent_below(int rootfd, const std::string &root, const std::string &full, std::string *leaf, bool own)
{
    std::string rel;
    if (!below_root(root, full, &rel)) {
        errno = EXDEV;
        return -1;
    }
    const size_t slash = rel.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : rel.substr(0, slash);
    *leaf = rel.substr(slash == std::string::npos ? 0 : slash + 1);
    if (*leaf == "." || *leaf == "..") {
        errno = EXDEV; // a path as join makes it has neither
        return -1;
    }
    if (dir.empty())
        return fcntl(rootfd, F_DUPFD_CLOEXEC, 0);
    return own ? open_own_beneath(rootfd, dir, false) : open_beneath(rootfd, dir, false);
}

} // namespace

int open_parent(int rootfd, const std::string &root, const std::string &full, std::string *leaf)
{
    return parent_below(rootfd, root, full, leaf, false);
}

int open_own_parent(int rootfd, const std::string &root, const std::string &full, std::string *leaf)
{
    return parent_below(rootfd, root, full, leaf, true);
}

int stat_entry(int rootfd, const std::string &root, const std::string &full, struct stat *out)
{
    std::string leaf;
    int dirfd = open_parent(rootfd, root, full, &leaf);
    if (dirfd < 0)
        return -1;
    int rc = fstatat(dirfd, leaf.c_str(), out, AT_SYMLINK_NOFOLLOW);
    close_keeping_errno(dirfd);
    return rc;
}

int rename_entry(int rootfd, const std::string &root, const std::string &from, const std::string &to)
{
    std::string from_leaf;
    std::string to_leaf;
    int from_dir = open_parent(rootfd, root, from, &from_leaf);
    if (from_dir < 0)
        return -1;
    int to_dir = open_parent(rootfd, root, to, &to_leaf);
    int rc = -1;
    if (to_dir >= 0) {
        rc = fileutl_renameat_noreplace(from_dir, from_leaf.c_str(), to_dir, to_leaf.c_str());
        close_keeping_errno(to_dir);
    }
    close_keeping_errno(from_dir);
    return rc;
}

} // namespace TNAgent_View_Path
