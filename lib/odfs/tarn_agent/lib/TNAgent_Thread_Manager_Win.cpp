// The concrete thread manager: the shutdown event and the wait for input.
#include "odfs/tarn_agent/TNAgent_Thread_Manager_Win.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TraceScope.h"

namespace {
const char *class_name = "TNAgent_Thread_Manager_Win";
}

TNAgent_Thread_Manager_Win::TNAgent_Thread_Manager_Win()
{
    // A manual-reset event: written once, never drained, so it stays set.
    event_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

TNAgent_Thread_Manager_Win::~TNAgent_Thread_Manager_Win()
{
    if (event_fd_ >= 0)
        close(event_fd_);
}

// Wakes waiters by two routes: the event ends each wait_handles() call, current or later, since it
// stays readable, and a single zero byte goes to the pipe's other end. A failure of one route is
// traced and doesn't stop the other.
void TNAgent_Thread_Manager_Win::post_shutdown_notice()
{
    TraceScope ts(TNA_SUBSYS_AGENT, class_name, "post_shutdown_notice");
    uint64_t one = 1;
    if (event_fd_ < 0 || write(event_fd_, &one, sizeof one) != sizeof one)
        ts.trace(1, "SetEvent() failed: %s", strerror(errno));
    // The errno value is saved under the lock and traced after it is released, so tracing never
    // holds up other users of pipe_mutex_.
    int failed = 0;
    {
        std::lock_guard<std::mutex> guard(pipe_mutex_);
        char zero = 0;
        // MSG_DONTWAIT keeps a full buffer from blocking while the mutex is held, and MSG_NOSIGNAL
        // turns a closed peer into an EPIPE error instead of a SIGPIPE.
        if (pipe_write_ >= 0 && send(pipe_write_, &zero, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1)
            failed = errno;
    }
    if (failed != 0)
        ts.trace(1, "pipe send() failed: %s", strerror(failed));
}

void TNAgent_Thread_Manager_Win::count_pipe_event(Pipe_Event event, unsigned n)
{
    pipe_events_[event].fetch_add(n, std::memory_order_relaxed);
}

unsigned TNAgent_Thread_Manager_Win::pipe_events(Pipe_Event event) const
{
    return pipe_events_[event].load(std::memory_order_relaxed);
}

int TNAgent_Thread_Manager_Win::wait_for_input(const int *handles, int count, int *ready,
                                               int timeout_seconds)
{
    // Zero or negative seconds wait without limit; 2 becomes 2000 ms.
    return wait_handles(handles, count, ready, timeout_seconds > 0 ? timeout_seconds * 1000 : -1, TNA_MAX_WAIT_HANDLES);
}

int TNAgent_Thread_Manager_Win::wait_for_input_ms(const int *handles, int count, int *ready, int timeout_ms)
{
    // Unlike the seconds variant, 0 here checks once and returns at once; only a negative value
    // waits without limit.
    return wait_handles(handles, count, ready, timeout_ms < 0 ? -1 : timeout_ms, TNA_MAX_LISTEN_HANDLES);
}

int TNAgent_Thread_Manager_Win::wait_handles(const int *handles, int count, int *ready, int timeout_ms, int max_count)
{
    TraceScope ts(TNA_SUBSYS_AGENT, class_name, "wait_for_input");
    if (count < 0 || count > max_count) {
        ts.trace(1, "Waiting for too many objects (%d), max %d", count, max_count);
        return TNA_E_MISSING;
    }
    // Slot 0 is the shutdown event, so handle i sits in slot i + 1; a count of 0 waits for
    // shutdown alone.
    std::vector<struct pollfd> fds(static_cast<size_t>(count) + 1);
    fds[0].fd = event_fd_;
    fds[0].events = POLLIN;
    for (int i = 0; i < count; i++) {
        fds[i + 1].fd = handles[i];
        fds[i + 1].events = POLLIN;
    }
    int n;
    do {
        // A signal restarts the wait with the full timeout, so it can last longer than asked.
        n = poll(fds.data(), fds.size(), timeout_ms);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        ts.trace(1, "wait: %s", strerror(errno));
        return TNA_E_WAIT_FAILED;
    }
    if (n == 0) {
        ts.trace(4, "timed out waiting for input");
        return TNA_E_WAIT_TIMEOUT;
    }
    // The shutdown event comes first, as it does in the wait's order.
    if (fds[0].revents != 0) {
        ts.trace(4, "exit requested");
        return TNA_E_WAIT_SHUTDOWN;
    }
    // The lowest ready index wins: with handles 1 and 3 ready, *ready becomes 1, and 3 is left for
    // a later call.
    for (int i = 0; i < count; i++) {
        short re = fds[i + 1].revents;
        if (re == 0)
            continue;
        // POLLHUP and POLLERR aren't singled out: they count as ready.
        if (re & POLLNVAL) {
            ts.trace(1, "wait: %s", "invalid handle");
            return TNA_E_WAIT_FAILED;
        }
        ts.trace(4, "client input #%d ready", i);
        if (ready != nullptr)
            *ready = i;
        return 0;
    }
    ts.trace(1, "bad ready index value %d (count %d)?!?!", -1, count);
    return TNA_E_MISSING;
}
