#include "odfs/tarn_agent/TNAgent_View_Path.h"

#include <atomic>
#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "ks/fileutl.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_Handler.h"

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

// The served view's root is the directory it was when the view started,
// held since (a root that was a link then stays the directory it named):
// once its name resolves to another directory, or to nothing, nothing is
// done below it (ESTALE).
int open_root(const std::string &root)
{
    return open_served_dir(root);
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
        else if (!make || mkdirat(fd, name.c_str(), 0700) == 0 || errno == EEXIST)
            sub = open_component(fd, name);
        close_keeping_errno(fd);
        fd = sub;
    }
    return fd;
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
    Fd fd(open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) != 0)
        return errno;
    path_ = path;
    fd_ = std::move(fd);
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    return 0;
}

int Held_Dir::open_checked() const
{
    if (!fd_.valid()) {
        errno = EBADF;
        return -1;
    }
    // The name resolved as it was when held: a link there now (or the
    // directory moved away and another put in its place) gives another
    // directory, never the held one.
    struct stat now;
    if (stat(path_.c_str(), &now) != 0 || !S_ISDIR(now.st_mode) || now.st_dev != dev_ ||
        now.st_ino != ino_) {
        errno = ESTALE;
        return -1;
    }
    return fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
}

int open_served_dir(const std::string &path)
{
    if (TNAgent_View_Handler::has_view()) {
        TNAgent_View *view = TNAgent_View_Handler::get_view();
        // The cache directory first: a known string, where the root may
        // have to be asked of the driver.
        if (path == view->get_cltxt_cache_dir())
            return view->open_cache_root();
        if (path == view->get_view_root())
            return view->open_view_root();
    }
    return open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

int open_beneath(int dirfd, const std::string &rel_dir, bool make)
{
    return walk(dirfd, rel_dir, make);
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

int make_parents(const std::string &root, const std::string &full)
{
    std::string rel;
    if (!below_root(root, full, &rel)) {
        errno = EINVAL;
        return TNA_E_CREATE;
    }
    std::string leaf;
    int fd = open_made_parent(root, full, &leaf);
    if (fd < 0)
        return TNA_E_CREATE;
    close(fd);
    return 0;
}

int open_made_parent(const std::string &root, const std::string &full, std::string *leaf)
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
    int rootfd = open_root(root);
    if (rootfd < 0 || last == std::string::npos)
        return rootfd;
    // Each directory below the root, in order, made where missing and
    // entered without following a link: a link on the way (to a directory
    // elsewhere) is refused, never made into a directory there.
    int fd = walk(rootfd, rel.substr(0, last), true);
    close_keeping_errno(rootfd);
    return fd;
}

int open_regular_at(int dirfd, const std::string &leaf, struct stat *st)
{
    // O_NONBLOCK: a pipe put there must not stall the open.
    int fd = openat(dirfd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int err = 0;
    if (fstat(fd, st) != 0)
        err = errno;
    else if (!S_ISREG(st->st_mode))
        err = S_ISDIR(st->st_mode) ? EISDIR : ENOTSUP;
    if (err == 0)
        return fd;
    close(fd);
    errno = err;
    return -1;
}

int unlink_same_at(int dirfd, const std::string &leaf, const struct stat &st)
{
    struct stat now;
    if (fstatat(dirfd, leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
        errno = ESTALE;
        return -1;
    }
    return unlinkat(dirfd, leaf.c_str(), 0);
}

int walk_beneath(int dirfd, const std::string &rel_dir)
{
    return walk(dirfd, rel_dir, false);
}

int open_parent(const std::string &root, const std::string &full, std::string *leaf)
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
    int rootfd = open_root(root);
    if (rootfd < 0)
        return -1;
    if (dir.empty())
        return rootfd;
    struct open_how how;
    std::memset(&how, 0, sizeof how);
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    int fd = static_cast<int>(syscall(SYS_openat2, rootfd, dir.c_str(), &how, sizeof how));
    // A kernel without openat2 (or a sandbox that filters it) gets the same
    // rule from a walk of its own.
    if (fd < 0 && (errno == ENOSYS || errno == EPERM))
        fd = walk_beneath(rootfd, dir);
    close_keeping_errno(rootfd);
    return fd;
}

int stat_entry(const std::string &root, const std::string &full, struct stat *out)
{
    std::string leaf;
    int dirfd = open_parent(root, full, &leaf);
    if (dirfd < 0)
        return -1;
    int rc = fstatat(dirfd, leaf.c_str(), out, AT_SYMLINK_NOFOLLOW);
    close_keeping_errno(dirfd);
    return rc;
}

int open_entry(const std::string &root, const std::string &full, int flags, int mode)
{
    std::string leaf;
    int dirfd = open_parent(root, full, &leaf);
    if (dirfd < 0)
        return -1;
    int fd = openat(dirfd, leaf.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    close_keeping_errno(dirfd);
    return fd;
}

int stat_regular(const std::string &root, const std::string &full, struct stat *out)
{
    if (stat_entry(root, full, out) != 0)
        return -1;
    if (S_ISREG(out->st_mode))
        return 0;
    // As the copy refuses them: a directory, a device, a pipe or a socket
    // holds no file's contents.
    errno = S_ISLNK(out->st_mode) ? ELOOP : S_ISDIR(out->st_mode) ? EISDIR : ENOTSUP;
    return -1;
}

int unlink_entry(const std::string &root, const std::string &full)
{
    std::string leaf;
    int dirfd = open_parent(root, full, &leaf);
    if (dirfd < 0)
        return -1;
    int rc = unlinkat(dirfd, leaf.c_str(), 0);
    close_keeping_errno(dirfd);
    return rc;
}

int rename_entry(const std::string &root, const std::string &from, const std::string &to)
{
    std::string from_leaf;
    std::string to_leaf;
    int from_dir = open_parent(root, from, &from_leaf);
    if (from_dir < 0)
        return -1;
    int to_dir = open_parent(root, to, &to_leaf);
    int rc = -1;
    if (to_dir >= 0) {
        rc = fileutl_renameat_noreplace(from_dir, from_leaf.c_str(), to_dir, to_leaf.c_str());
        close_keeping_errno(to_dir);
    }
    close_keeping_errno(from_dir);
    return rc;
}

int touch_entry(const std::string &root, const std::string &full, const struct timeval times[2])
{
    struct timespec ts[2];
    for (int i = 0; times != nullptr && i < 2; ++i) {
        if (times[i].tv_usec < 0 || times[i].tv_usec > 999999) {
            errno = EINVAL;
            return -1;
        }
        ts[i].tv_sec = times[i].tv_sec;
        ts[i].tv_nsec = times[i].tv_usec * 1000;
    }
    std::string leaf;
    int dirfd = open_parent(root, full, &leaf);
    if (dirfd < 0)
        return -1;
    int rc = utimensat(dirfd, leaf.c_str(), times != nullptr ? ts : nullptr, AT_SYMLINK_NOFOLLOW);
    close_keeping_errno(dirfd);
    return rc;
}

int chmod_entry(const std::string &root, const std::string &full, int mode)
{
    std::string leaf;
    int dirfd = open_parent(root, full, &leaf);
    if (dirfd < 0)
        return -1;
    // A link has no mode of its own to change: refused (O_PATH with
    // O_NOFOLLOW opens the link itself), never followed. The mode is set
    // through the descriptor's own name in /proc, which is the opened
    // inode whatever happens to the name meanwhile.
    int fd = openat(dirfd, leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    close_keeping_errno(dirfd);
    if (fd < 0)
        return -1;
    struct stat st;
    int rc = fstat(fd, &st);
    if (rc == 0 && S_ISLNK(st.st_mode)) {
        errno = ELOOP;
        rc = -1;
    }
    if (rc == 0) {
        char self[64];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        rc = chmod(self, static_cast<mode_t>(mode) & 07777);
    }
    close_keeping_errno(fd);
    return rc;
}

int stat_entry(const std::string &full, struct stat *out)
{
    return lstat(full.c_str(), out);
}

int open_entry(const std::string &full, int flags, int mode)
{
    return open(full.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

} // namespace TNAgent_View_Path
