// Message channels over AF_UNIX stream sockets.
#include "platform/msgchan.h"
#include "platform/objname.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>
#include <unordered_map>

namespace {

// How long a connect keeps trying while the listener's queue is full.
constexpr int64_t kConnectBusyMs = 2000;
// How long a listen or a listener's close waits for the socket directory's
// lock (held by others only around a bind or an unlink).
constexpr int64_t kDirLockMs = 5000;

int64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t deadline_of(int timeout_ms)
{
    return timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
}

// Waits until fd is ready for events, the shutdown descriptor is readable
// or the deadline (-1: none) has passed.
int wait_fd(int fd, short events, int shutdown_fd, int64_t deadline)
{
    for (;;) {
        struct pollfd p[2];
        p[0].fd = fd;
        p[0].events = events;
        p[0].revents = 0;
        nfds_t n = 1;
        if (shutdown_fd >= 0) {
            p[1].fd = shutdown_fd;
            p[1].events = POLLIN;
            p[1].revents = 0;
            n = 2;
        }
        int timeout = -1;
        if (deadline >= 0) {
            int64_t left = deadline - now_ms();
            if (left <= 0)
                return ETIMEDOUT;
            timeout = left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left);
        }
        int rc = poll(p, n, timeout);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (rc == 0)
            continue; // the deadline check above ends the wait
        // A shutdown descriptor that was closed under the wait also ends it
        // (poll would otherwise report it at once, for ever).
        if (n == 2 && (p[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)))
            return ECANCELED;
        if (p[0].revents)
            return 0;
    }
}

int check_peer(int fd)
{
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return errno;
    if (cred.uid != geteuid())
        return EACCES;
    return 0;
}

// Reads exactly len bytes; EPIPE when the peer closes first. *done counts
// the bytes read, also on failure.
int read_full(platform_chan_t *c, void *buf, size_t len, int64_t deadline, size_t *done)
{
    char *p = static_cast<char *>(buf);
    *done = 0;
    // Without a shutdown descriptor or time-out the socket's own blocking
    // read is the wait.
    int flags = (c->shutdown_fd < 0 && deadline < 0) ? 0 : MSG_DONTWAIT;
    while (len > 0) {
        ssize_t n = recv(c->fd, p, len, flags);
        if (n > 0) {
            p += n;
            len -= static_cast<size_t>(n);
            *done += static_cast<size_t>(n);
            continue;
        }
        if (n == 0)
            return EPIPE;
        if (errno == EINTR)
            continue;
        if (errno == ECONNRESET)
            return EPIPE;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return errno;
        int rc = wait_fd(c->fd, POLLIN, c->shutdown_fd, deadline);
        if (rc)
            return rc;
    }
    return 0;
}

// Writes the gathered parts; *sent counts the bytes written, also on failure.
int write_iov(platform_chan_t *c, struct iovec *iov, int cnt, int64_t deadline, size_t *sent)
{
    *sent = 0;
    while (cnt > 0 && iov->iov_len == 0) {
        ++iov;
        --cnt;
    }
    while (cnt > 0) {
        struct msghdr mh;
        std::memset(&mh, 0, sizeof mh);
        mh.msg_iov = iov;
        mh.msg_iovlen = static_cast<size_t>(cnt);
        int flags = (c->shutdown_fd < 0 && deadline < 0) ? MSG_NOSIGNAL : (MSG_NOSIGNAL | MSG_DONTWAIT);
        ssize_t n = sendmsg(c->fd, &mh, flags);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == ECONNRESET || errno == EPIPE)
                return EPIPE;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return errno;
            int rc = wait_fd(c->fd, POLLOUT, c->shutdown_fd, deadline);
            if (rc)
                return rc;
            continue;
        }
        size_t done = static_cast<size_t>(n);
        *sent += done;
        while (cnt > 0 && done >= iov->iov_len) {
            done -= iov->iov_len;
            ++iov;
            --cnt;
        }
        if (cnt > 0) {
            iov->iov_base = static_cast<char *>(iov->iov_base) + done;
            iov->iov_len -= done;
        }
    }
    return 0;
}

// A failure after part of a length word or of a message went through leaves
// the byte stream out of step: the channel is then marked broken.
int out_of_step(platform_chan_t *chan, int rc, size_t moved)
{
    if (moved > 0)
        chan->broken = 1;
    return rc;
}

int begin_message(platform_chan_t *chan, int64_t deadline)
{
    if (chan->in_message)
        return 0;
    uint32_t hdr;
    size_t done = 0;
    int rc = read_full(chan, &hdr, sizeof hdr, deadline, &done);
    if (rc)
        return out_of_step(chan, rc, done);
    chan->pending = hdr;
    chan->in_message = 1;
    return 0;
}

void init_chan(platform_chan_t *chan, int shutdown_fd, int timeout_ms)
{
    chan->fd = -1;
    chan->shutdown_fd = shutdown_fd;
    chan->timeout_ms = timeout_ms;
    chan->pending = 0;
    chan->in_message = 0;
    chan->broken = 0;
}

// The socket file a listener bound, so that its close removes that file
// and no other: a listener's only handle on it is its descriptor.
struct BoundFile {
    std::string path;
    dev_t dev;
    ino_t ino;
    pid_t pid; // a forked child's copy of the descriptor owns nothing
};

std::mutex &bound_mu()
{
    static std::mutex mu;
    return mu;
}

std::unordered_map<int, BoundFile> &bound_files()
{
    static std::unordered_map<int, BoundFile> files;
    return files;
}

// The directory part of a socket path.
std::string dir_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// Holds the lock of a pipe directory: whoever checks, replaces or removes
// a socket file there holds it, so two processes never both take a stale
// name, and a close never removes a successor's file.
class DirLock {
public:
    int take(const std::string &dir)
    {
        fd_ = open((dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0)
            return errno;
        int64_t deadline = now_ms() + kDirLockMs;
        useconds_t pause_us = 500;
        while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR)
                continue;
            if (errno != EWOULDBLOCK)
                return errno;
            if (now_ms() >= deadline)
                return EBUSY;
            usleep(pause_us);
            pause_us = pause_us < 16000 ? pause_us * 2 : 20000;
        }
        return 0;
    }
    ~DirLock()
    {
        if (fd_ >= 0)
            close(fd_);
    }

private:
    int fd_ = -1;
};

// Makes the path free for a bind: absent, or a socket file nobody holds
// (removed). A datagram connect reaches a bound socket without queueing a
// connection on it (a stream socket answers EPROTOTYPE); a file whose
// socket is gone answers ECONNREFUSED.
int free_socket_path(const struct sockaddr_un &sa, socklen_t len)
{
    struct stat st;
    if (lstat(sa.sun_path, &st) != 0)
        return errno == ENOENT ? 0 : errno;
    if (!S_ISSOCK(st.st_mode))
        return EEXIST;
    int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return errno;
    int rc;
    do
        rc = connect(probe, reinterpret_cast<const struct sockaddr *>(&sa), len) == 0 ? 0 : errno;
    while (rc == EINTR);
    close(probe);
    if (rc == 0 || rc == EPROTOTYPE)
        return EADDRINUSE;
    if (rc == ENOENT)
        return 0;
    if (rc != ECONNREFUSED)
        return rc;
    return unlink(sa.sun_path) == 0 || errno == ENOENT ? 0 : errno;
}

int bind_listen(int fd, const struct sockaddr_un &sa, socklen_t len)
{
    if (bind(fd, reinterpret_cast<const struct sockaddr *>(&sa), len) != 0 || listen(fd, 64) != 0)
        return errno;
    return 0;
}

// Binds a path socket in its private directory, replacing a stale file.
int bind_path(int fd, const char *name, const struct sockaddr_un &sa, socklen_t len)
{
    int rc = platform_object_dir(name, 1);
    if (rc)
        return rc;
    std::string path = sa.sun_path;
    DirLock lock;
    rc = lock.take(dir_of(path));
    if (rc)
        return rc;
    rc = free_socket_path(sa, len);
    if (rc)
        return rc;
    if (bind(fd, reinterpret_cast<const struct sockaddr *>(&sa), len) != 0)
        return errno;
    struct stat st;
    if (listen(fd, 64) != 0 || lstat(path.c_str(), &st) != 0) {
        rc = errno;
        unlink(path.c_str());
        return rc;
    }
    std::lock_guard<std::mutex> g(bound_mu());
    bound_files()[fd] = BoundFile{path, st.st_dev, st.st_ino, getpid()};
    return 0;
}

// Removes the socket file of the listener's descriptor when it is still
// the one it bound.
void unbind_path(int fd)
{
    BoundFile bf;
    {
        std::lock_guard<std::mutex> g(bound_mu());
        auto it = bound_files().find(fd);
        if (it == bound_files().end())
            return;
        bf = it->second;
        bound_files().erase(it);
    }
    if (bf.pid != getpid())
        return;
    // Without the lock the file stays: the next listen replaces it as stale.
    DirLock lock;
    if (lock.take(dir_of(bf.path)) != 0)
        return;
    struct stat st;
    if (lstat(bf.path.c_str(), &st) == 0 && st.st_dev == bf.dev && st.st_ino == bf.ino)
        unlink(bf.path.c_str());
}

} // namespace

extern "C" int platform_listen(const char *name, platform_listener_t *lst)
{
    lst->fd = -1;
    lst->shutdown_fd = -1;
    lst->timeout_ms = -1;
    lst->refused = 0;
    struct sockaddr_un sa;
    socklen_t len;
    int rc = platform_object_addr(name, &sa, &len);
    if (rc)
        return rc;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return errno;
    {
        // A descriptor number closed without platform_listener_close may
        // come back: its old file is not this listener's.
        std::lock_guard<std::mutex> g(bound_mu());
        bound_files().erase(fd);
    }
    // An abstract name is freed by the kernel with its socket; a path
    // socket's file outlives it.
    rc = sa.sun_path[0] ? bind_path(fd, name, sa, len) : bind_listen(fd, sa, len);
    if (rc) {
        close(fd);
        return rc;
    }
    lst->fd = fd;
    return 0;
}

extern "C" int platform_accept(platform_listener_t *lst, platform_chan_t *chan)
{
    init_chan(chan, lst->shutdown_fd, lst->timeout_ms);
    int64_t deadline = deadline_of(lst->timeout_ms);
    for (;;) {
        // The channel itself is blocking; waits that must watch a shutdown
        // descriptor or a time-out use non-blocking calls.
        int fd = accept4(lst->fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            int rc = check_peer(fd);
            if (rc == 0) {
                chan->fd = fd;
                return 0;
            }
            close(fd);
            // A peer of another user never takes the rightful client's
            // place: it is dropped and the wait goes on.
            if (rc != EACCES)
                return rc;
            ++lst->refused;
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return errno;
        int rc = wait_fd(lst->fd, POLLIN, lst->shutdown_fd, deadline);
        if (rc)
            return rc;
    }
}

extern "C" void platform_listener_close(platform_listener_t *lst)
{
    if (lst->fd >= 0) {
        unbind_path(lst->fd);
        close(lst->fd);
    }
    lst->fd = -1;
}

extern "C" int platform_connect(const char *name, platform_chan_t *chan)
{
    init_chan(chan, -1, -1);
    struct sockaddr_un sa;
    socklen_t len;
    int rc = platform_object_addr(name, &sa, &len);
    if (rc)
        return rc;
    // A pipe's directory must be the user's own, or whoever could write
    // there could stand in for the listener.
    rc = platform_object_dir(name, 0);
    if (rc)
        return rc;
    // A blocking connect would wait for as long as the listener's queue
    // stays full; the non-blocking one is retried for a bounded time.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return errno;
    int64_t deadline = now_ms() + kConnectBusyMs;
    useconds_t pause_us = 1000;
    while (connect(fd, reinterpret_cast<struct sockaddr *>(&sa), len) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN && now_ms() < deadline) {
            usleep(pause_us);
            pause_us = pause_us < 32000 ? pause_us * 2 : 50000;
            continue;
        }
        rc = errno == ECONNREFUSED ? ENOENT : errno;
        close(fd);
        return rc;
    }
    // The channel itself blocks; waits with a time-out use MSG_DONTWAIT.
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
        rc = errno;
        close(fd);
        return rc;
    }
    rc = check_peer(fd);
    if (rc) {
        close(fd);
        return rc;
    }
    chan->fd = fd;
    return 0;
}

extern "C" void platform_chan_set_wait(platform_chan_t *chan, int shutdown_fd, int timeout_ms)
{
    chan->shutdown_fd = shutdown_fd;
    chan->timeout_ms = timeout_ms;
}

extern "C" int platform_chan_write2(platform_chan_t *chan, const void *a, size_t alen, const void *b, size_t blen)
{
    if (chan->fd < 0)
        return EBADF;
    if (chan->broken)
        return EPROTO;
    if (alen > PLATFORM_MSG_MAX || blen > PLATFORM_MSG_MAX - alen)
        return EMSGSIZE;
    uint32_t hdr = static_cast<uint32_t>(alen + blen);
    struct iovec iov[3];
    iov[0].iov_base = &hdr;
    iov[0].iov_len = sizeof hdr;
    iov[1].iov_base = const_cast<void *>(a);
    iov[1].iov_len = alen;
    iov[2].iov_base = const_cast<void *>(b);
    iov[2].iov_len = blen;
    size_t sent = 0;
    int rc = write_iov(chan, iov, 3, deadline_of(chan->timeout_ms), &sent);
    return rc ? out_of_step(chan, rc, sent) : 0;
}

extern "C" int platform_chan_write_msgs(platform_chan_t *chan, const platform_msg_t *msgs, size_t count)
{
    if (chan->fd < 0)
        return EBADF;
    if (chan->broken)
        return EPROTO;
    if (count > PLATFORM_MSGS_MAX)
        return EINVAL;
    uint32_t hdr[PLATFORM_MSGS_MAX];
    struct iovec iov[2 * PLATFORM_MSGS_MAX];
    for (size_t i = 0; i < count; i++) {
        if (msgs[i].len > PLATFORM_MSG_MAX)
            return EMSGSIZE;
        hdr[i] = static_cast<uint32_t>(msgs[i].len);
        iov[2 * i].iov_base = &hdr[i];
        iov[2 * i].iov_len = sizeof hdr[i];
        iov[2 * i + 1].iov_base = const_cast<void *>(msgs[i].data);
        iov[2 * i + 1].iov_len = msgs[i].len;
    }
    size_t sent = 0;
    int rc = write_iov(chan, iov, static_cast<int>(2 * count), deadline_of(chan->timeout_ms), &sent);
    return rc ? out_of_step(chan, rc, sent) : 0;
}

extern "C" int platform_chan_write(platform_chan_t *chan, const void *data, size_t len)
{
    return platform_chan_write2(chan, data, len, nullptr, 0);
}

extern "C" int platform_chan_read(platform_chan_t *chan, void *buf, size_t size, size_t *got)
{
    *got = 0;
    if (chan->fd < 0)
        return EBADF;
    if (chan->broken)
        return EPROTO;
    int64_t deadline = deadline_of(chan->timeout_ms);
    int rc = begin_message(chan, deadline);
    if (rc)
        return rc;
    size_t n = chan->pending < size ? static_cast<size_t>(chan->pending) : size;
    size_t done = 0;
    rc = read_full(chan, buf, n, deadline, &done);
    if (rc)
        return out_of_step(chan, rc, done);
    *got = n;
    chan->pending -= n;
    if (chan->pending > 0)
        return PLATFORM_MORE_DATA;
    chan->in_message = 0;
    return 0;
}

extern "C" int platform_chan_read_alloc(platform_chan_t *chan, size_t max, void **buf, size_t *len)
{
    *buf = nullptr;
    *len = 0;
    if (chan->fd < 0)
        return EBADF;
    if (chan->broken)
        return EPROTO;
    int rc = begin_message(chan, deadline_of(chan->timeout_ms));
    if (rc)
        return rc;
    if (chan->pending > max) {
        rc = platform_chan_skip(chan);
        return rc ? rc : EMSGSIZE;
    }
    size_t want = static_cast<size_t>(chan->pending);
    char *p = static_cast<char *>(std::malloc(want ? want : 1));
    if (!p)
        return ENOMEM;
    size_t got = 0;
    rc = platform_chan_read(chan, p, want, &got);
    if (rc) {
        std::free(p);
        return rc == PLATFORM_MORE_DATA ? EIO : rc;
    }
    *buf = p;
    *len = got;
    return 0;
}

extern "C" int platform_chan_read_nowait(platform_chan_t *chan, void *buf, size_t size, size_t *have)
{
    if (chan->fd < 0)
        return EBADF;
    if (chan->broken)
        return EPROTO;
    if (*have > size || (!chan->in_message && *have != 0))
        return EINVAL;
    if (!chan->in_message) {
        // The length word is taken only once it is whole, so a word that
        // arrives in pieces stays in the socket until then.
        uint32_t hdr;
        ssize_t n;
        do
            n = recv(chan->fd, &hdr, sizeof hdr, MSG_PEEK | MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
        if (n == 0)
            return EPIPE;
        if (n < 0)
            return (errno == ECONNRESET) ? EPIPE : errno == EWOULDBLOCK ? EAGAIN : errno;
        if (n < static_cast<ssize_t>(sizeof hdr)) {
            // No more bytes will come after a hang-up: the peer closed
            // inside the word.
            struct pollfd pf = {chan->fd, POLLRDHUP, 0};
            if (poll(&pf, 1, 0) > 0 && (pf.revents & (POLLRDHUP | POLLHUP)))
                return EPIPE;
            return EAGAIN;
        }
        do
            n = recv(chan->fd, &hdr, sizeof hdr, MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
        if (n != static_cast<ssize_t>(sizeof hdr))
            return out_of_step(chan, n < 0 ? errno : EIO, 1);
        chan->pending = hdr;
        chan->in_message = 1;
    }
    char *p = static_cast<char *>(buf);
    while (chan->pending > 0) {
        if (*have == size)
            return PLATFORM_MORE_DATA;
        size_t want = size - *have;
        if (chan->pending < want)
            want = static_cast<size_t>(chan->pending);
        ssize_t n = recv(chan->fd, p + *have, want, MSG_DONTWAIT);
        if (n > 0) {
            *have += static_cast<size_t>(n);
            chan->pending -= static_cast<uint64_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return EAGAIN;
        // The peer left inside the message: what was read of it is lost.
        return out_of_step(chan, n == 0 || errno == ECONNRESET ? EPIPE : errno, 1);
    }
    chan->in_message = 0;
    return 0;
}

extern "C" int platform_chan_skip(platform_chan_t *chan)
{
    char buf[4096];
    while (chan->in_message) {
        size_t got;
        int rc = platform_chan_read(chan, buf, sizeof buf, &got);
        if (rc != 0 && rc != PLATFORM_MORE_DATA)
            return rc;
    }
    return 0;
}

extern "C" void platform_chan_shutdown(platform_chan_t *chan)
{
    if (chan->fd >= 0)
        shutdown(chan->fd, SHUT_RDWR);
}

extern "C" void platform_chan_close(platform_chan_t *chan)
{
    if (chan->fd >= 0)
        close(chan->fd);
    chan->fd = -1;
    chan->pending = 0;
    chan->in_message = 0;
    chan->broken = 0;
}
