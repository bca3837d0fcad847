#include "odfs/tarn_agent/TNAgent_Tmp_File.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "ks/fileutl.h"
#include "ks/imsg.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_View_Path.h"
#include "odfs/tarn_agent/TraceScope.h"

namespace
{

const char kClass[] = "TNAgent_Tmp_File";
const size_t kDigits = 5;
const unsigned kNames = 100000;
// How many taken names are passed over before giving up.
const int kTries = 64;

// The next candidate number: a process-wide sequence that starts where the
// process id and the time put it, so that two agents on one directory
// rarely meet.
unsigned next_number()
{
    static std::atomic<unsigned> seq{static_cast<unsigned>(getpid()) * 7919u +
                                     static_cast<unsigned>(std::time(nullptr))};
    return seq.fetch_add(1, std::memory_order_relaxed) % kNames;
}

// A lock of the whole open file description: F_WRLCK is the holder's,
// F_RDLCK a cleaner's test. 0 or an errno value (EAGAIN or EACCES: held
// elsewhere).
int lock_file(int fd, short type)
{
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_SETLK, &fl) == 0 ? 0 : errno;
}

// The agent's second mark on its temporary files, one that outlives the
// mode: a copy killed after it gave its file its final mode (and before the
// rename) leaves a file the clean-up still knows as its own. Where the file
// system keeps no such attributes only the mode marks the file.
const char kOwnAttr[] = "user.korvid.copy";

bool has_own_attr(int fd)
{
    char v;
    return fgetxattr(fd, kOwnAttr, &v, sizeof v) >= 0;
}

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the open file fd is still the one named name in dirfd.
bool still_named(int dirfd, const char *name, int fd)
{
    struct stat by_fd, by_name;
    return fstat(fd, &by_fd) == 0 && fstatat(dirfd, name, &by_name, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_file(by_fd, by_name);
}

} // namespace

TNAgent_Tmp_File::TNAgent_Tmp_File() = default;

TNAgent_Tmp_File::~TNAgent_Tmp_File()
{
    discard();
}

bool TNAgent_Tmp_File::is_tmp_name(const char *name, const char *prefix)
{
    const size_t plen = std::strlen(prefix);
    if (std::strncmp(name, prefix, plen) != 0 || std::strlen(name) != plen + kDigits)
        return false;
    for (size_t i = plen; i < plen + kDigits; ++i)
        if (name[i] < '0' || name[i] > '9')
            return false;
    return true;
}

int TNAgent_Tmp_File::create(int dirfd, const char *prefix)
{
    discard();
    TNAgent_View_Path::at_step("create", dirfd);
    dir_fd_ = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (dir_fd_ < 0)
        return errno;
    int err = EEXIST;
    for (int attempt = 0; attempt < kTries && err == EEXIST; ++attempt) {
        char name[64];
        std::snprintf(name, sizeof name, "%s%0*u", prefix, static_cast<int>(kDigits), next_number());
        fd_ = openat(dir_fd_, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
        if (fd_ < 0) {
            err = errno;
            continue;
        }
        name_ = name;
        err = 0;
    }
    if (err != 0) {
        release();
        return err;
    }
    // Held first, marked second: a cleaner never meets a live file that
    // is marked and not held. Where the file system has no such locks no
    // cleaner can test the file either, and the copy goes on unheld.
    err = lock_file(fd_, F_WRLCK);
    if (err == 0 || err == ENOLCK || err == EINVAL || err == ENOTSUP)
        err = fchmod(fd_, kMarkMode) == 0 ? 0 : errno;
    if (err == 0 && fsetxattr(fd_, kOwnAttr, "1", 1, XATTR_CREATE) != 0) {
        TraceScope ts(TNA_SUBSYS_AGENT, kClass, "create");
        ts.trace(3, "%s marked by its mode only: %s", name_.c_str(), imsg_strerror(errno));
    }
    if (err != 0) {
        discard();
        return err;
    }
    marked_ = true;
    return 0;
}

int TNAgent_Tmp_File::keep(int dirfd, const char *prefix, const std::string &leaf)
{
    discard();
    dir_fd_ = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (dir_fd_ < 0)
        return errno;
    int err = EEXIST;
    std::string name;
    for (int attempt = 0; attempt < kTries && err == EEXIST; ++attempt) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s%0*u", prefix, static_cast<int>(kDigits), next_number());
        err = linkat(dir_fd_, leaf.c_str(), dir_fd_, buf, 0) == 0 ? 0 : errno;
        if (err == 0)
            name = buf;
    }
    if (err != 0) {
        release();
        return err;
    }
    name_ = name;
    // Opened for writing to hold it: a file its owner may not write goes
    // on unheld (a write lock needs a writable descriptor) and is never
    // marked.
    fd_ = openat(dir_fd_, name_.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0 && errno == EACCES)
        fd_ = openat(dir_fd_, name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        err = errno;
        // Nothing to check it through: only the name made here goes.
        unlinkat(dir_fd_, name_.c_str(), 0);
        name_.clear();
        release();
        return err;
    }
    struct stat st;
    err = fstat(fd_, &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : ENOTSUP);
    if (err != 0) {
        discard();
        return err;
    }
    held_ = (fcntl(fd_, F_GETFL) & O_ACCMODE) == O_RDWR && lock_file(fd_, F_WRLCK) == 0;
    // Marked by the attribute only while held (a cleaner must never take a
    // live second name) and while its names are the two in this directory:
    // a kill before the replace leaves the second name to the clean-up.
    // The attribute goes with the holder, or with the place.
    kept_attr_ = held_ && st.st_nlink == 2 && fsetxattr(fd_, kOwnAttr, "1", 1, XATTR_CREATE) == 0;
    return 0;
}

void TNAgent_Tmp_File::mark_kept()
{
    struct stat st;
    if (fd_ >= 0 && held_ && fstat(fd_, &st) == 0 && st.st_nlink == 1 && fchmod(fd_, kMarkMode) == 0)
        marked_ = true;
}

int TNAgent_Tmp_File::copy_from(int src_fd)
{
    if (fd_ < 0)
        return EBADF;
    TNAgent_View_Path::at_step("copy", dir_fd_);
    return fileutl_copy_fd(src_fd, fd_, nullptr);
}

int TNAgent_Tmp_File::set_mode(mode_t mode)
{
    if (fd_ < 0)
        return EBADF;
    if (fchmod(fd_, mode & 07777) != 0)
        return errno;
    marked_ = false;
    return 0;
}

int TNAgent_Tmp_File::set_times(const struct timespec times[2])
{
    if (fd_ < 0)
        return EBADF;
    return futimens(fd_, times) == 0 ? 0 : errno;
}

int TNAgent_Tmp_File::sync()
{
    if (fd_ < 0)
        return EBADF;
    return fsync(fd_) == 0 ? 0 : errno;
}

int TNAgent_Tmp_File::sync_dir()
{
    if (dir_fd_ < 0)
        return EBADF;
    // An O_PATH descriptor cannot be synced: the directory is opened again
    // through it, never by its path.
    int fd = openat(dir_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int err = fsync(fd) == 0 ? 0 : errno;
    close(fd);
    return err;
}

int TNAgent_Tmp_File::place(const std::string &leaf, bool replace)
{
    if (fd_ < 0)
        return EBADF;
    if (marked_)
        return EINVAL;
    TNAgent_View_Path::at_step("place", dir_fd_);
    const int rc = replace ? renameat(dir_fd_, name_.c_str(), dir_fd_, leaf.c_str())
                           : fileutl_renameat_noreplace(dir_fd_, name_.c_str(), dir_fd_, leaf.c_str());
    if (rc != 0)
        return errno;
    // The placed file is no temporary any more; a kill before this leaves
    // the attribute on it, which nothing but the clean-up of temporary
    // names reads.
    if (fremovexattr(fd_, kOwnAttr) != 0 && errno != ENODATA && errno != ENOTSUP) {
        TraceScope ts(TNA_SUBSYS_AGENT, kClass, "place");
        ts.trace(1, "%s keeps the temporary mark: %s", leaf.c_str(), imsg_strerror(errno));
    }
    name_.clear();
    release();
    return 0;
}

void TNAgent_Tmp_File::discard()
{
    // The name goes before the hold, so that no cleaner finds it unheld;
    // and only while it is still this file.
    if (fd_ >= 0 && !name_.empty() && still_named(dir_fd_, name_.c_str(), fd_) &&
        unlinkat(dir_fd_, name_.c_str(), 0) != 0 && errno != ENOENT) {
        TraceScope ts(TNA_SUBSYS_AGENT, kClass, "discard");
        ts.trace(1, "cannot remove %s: %s", name_.c_str(), imsg_strerror(errno));
    }
    // A kept file that still has its first name loses the mark.
    if (fd_ >= 0 && kept_attr_ && fremovexattr(fd_, kOwnAttr) != 0 && errno != ENODATA) {
        TraceScope ts(TNA_SUBSYS_AGENT, kClass, "discard");
        ts.trace(1, "cannot unmark a kept file: %s", imsg_strerror(errno));
    }
    name_.clear();
    release();
}

void TNAgent_Tmp_File::release()
{
    if (fd_ >= 0)
        close(fd_);
    if (dir_fd_ >= 0)
        close(dir_fd_);
    fd_ = -1;
    dir_fd_ = -1;
    marked_ = false;
    held_ = false;
    kept_attr_ = false;
}

void TNAgent_Tmp_File::remove_dead(int dirfd, const char *prefix)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "remove_dead");
    TNAgent_View_Path::at_step("clean", dirfd);
    // The listing reads the directory already opened (a duplicate of its
    // own: closedir closes it), never the path again.
    int listfd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *d = listfd < 0 ? nullptr : fdopendir(listfd);
    if (d == nullptr) {
        if (listfd >= 0)
            close(listfd);
        return;
    }
    while (struct dirent *e = readdir(d)) {
        if (!is_tmp_name(e->d_name, prefix))
            continue;
        int fd = openat(dirfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        // Marked and unheld: a copy that is gone for good made it. A user's
        // file of such a name has no mark and stays.
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ((st.st_mode & 07777) == kMarkMode || has_own_attr(fd)) &&
            lock_file(fd, F_RDLCK) == 0 && still_named(dirfd, e->d_name, fd)) {
            if (unlinkat(dirfd, e->d_name, 0) == 0)
                ts.trace(2, "removed %s, left by a dead copy", e->d_name);
            else
                ts.trace(1, "cannot remove %s: %s", e->d_name, imsg_strerror(errno));
        }
        close(fd);
    }
    closedir(d);
}
