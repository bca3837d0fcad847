// Server lock over an open-file-description lock on the lock file.
#include "ks/server_lock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int whole_file_lock(int fd, short type)
{
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    int rc;
    do
        rc = fcntl(fd, F_OFD_SETLK, &fl);
    while (rc != 0 && errno == EINTR);
    return rc;
}

// The decimal process id at the start of the file; 0 when there is none.
int read_owner(int fd)
{
    char buf[24];
    ssize_t n;
    do
        n = pread(fd, buf, sizeof buf - 1, 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0)
        return 0;
    long pid = 0;
    for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) {
        pid = pid * 10 + (buf[i] - '0');
        if (pid > 0x7fffffffL)
            return 0;
    }
    return static_cast<int>(pid);
}

// Replaces the file's text with "<pid>\n".
bool write_owner(int fd)
{
    char text[24];
    char digits[16];
    int nd = 0;
    for (unsigned long v = static_cast<unsigned long>(getpid()); nd == 0 || v != 0; v /= 10)
        digits[nd++] = static_cast<char>('0' + v % 10);
    int len = 0;
    while (nd > 0)
        text[len++] = digits[--nd];
    text[len++] = '\n';
    if (ftruncate(fd, 0) != 0)
        return false;
    ssize_t w;
    do
        w = pwrite(fd, text, static_cast<size_t>(len), 0);
    while (w < 0 && errno == EINTR);
    return w == len;
}

} // namespace

extern "C" int server_lock_set(const char *path, int *owner_pid)
{
    if (owner_pid != nullptr)
        *owner_pid = 0;
    if (path == nullptr || *path == '\0') {
        errno = EINVAL;
        return SERVER_LOCK_ERROR;
    }
    // The lock file is rewritten with the holder's id: only a regular file
    // with this one name, never one a link or a second name leads to
    // elsewhere (ELOOP, EMLINK), nor a pipe or a device.
    int fd;
    do
        fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return SERVER_LOCK_ERROR;
    struct stat st;
    int bad = fstat(fd, &st) != 0 ? errno : !S_ISREG(st.st_mode) ? ENXIO : st.st_nlink != 1 ? EMLINK : 0;
    if (bad != 0) {
        close(fd);
        errno = bad;
        return SERVER_LOCK_ERROR;
    }
    if (whole_file_lock(fd, F_WRLCK) != 0) {
        int err = errno;
        if (err == EAGAIN || err == EACCES) {
            if (owner_pid != nullptr)
                *owner_pid = read_owner(fd);
            close(fd);
            return SERVER_LOCK_HELD;
        }
        close(fd);
        errno = err;
        return SERVER_LOCK_ERROR;
    }
    if (!write_owner(fd)) {
        int err = errno;
        close(fd);
        errno = err;
        return SERVER_LOCK_ERROR;
    }
    return fd;
}

extern "C" int server_lock_clear(const char *path, int cookie)
{
    // The cookie is a descriptor: close it only when it is this path's lock
    // file, so a stale cookie never closes an unrelated descriptor.
    struct stat by_fd, by_path;
    if (cookie < 0 || path == nullptr || fstat(cookie, &by_fd) != 0 || stat(path, &by_path) != 0 ||
        by_fd.st_dev != by_path.st_dev || by_fd.st_ino != by_path.st_ino) {
        errno = EINVAL;
        return -1;
    }
    whole_file_lock(cookie, F_UNLCK);
    close(cookie);
    return 0;
}
