// The request text that all clients' requests hold together, bounded: a
// request reserves its size before its body is read and gives it back when
// its work item is deleted. Requests waiting for room are served in the
// order they came, each for a bounded time; one that the whole bound could
// not hold is refused at once. (A client's small request, no larger than
// the buffer its reader holds anyway, takes no room: see the request
// handler's read_body.) Its mutex is innermost.
#ifndef ODFS_TARN_AGENT_TNAGENT_REQUEST_BUDGET_H
#define ODFS_TARN_AGENT_TNAGENT_REQUEST_BUDGET_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

// The bound when none is set: 256 MiB, or the agent's KORVID_REQUEST_TEXT_BYTES
// (bytes; tests lower it).
size_t tna_request_text_bound();

class TNAgent_Request_Budget {
public:
    explicit TNAgent_Request_Budget(size_t limit = tna_request_text_bound());
    TNAgent_Request_Budget(const TNAgent_Request_Budget &) = delete;
    TNAgent_Request_Budget &operator=(const TNAgent_Request_Budget &) = delete;

    // Reserves the bytes: 0; 20039 when no room came within wait_ms (at
    // once when they pass the bound itself); 20038 once closed.
    int reserve(size_t bytes, int wait_ms);
    void release(size_t bytes);
    // Shutdown: wakes every waiter; later reservations fail with 20038.
    void close();

    size_t held();
    size_t limit();
    // Reservations waiting for room.
    size_t waiters();
    // A new bound; 0 restores tna_request_text_bound(). What is held stays.
    void set_limit(size_t limit);

private:
    std::mutex mutex_;
    std::condition_variable room_;
    size_t limit_;
    size_t held_ = 0;
    bool closed_ = false;
    // Tickets of the waiters in the order they came; the first is served first.
    std::deque<uint64_t> waiting_;
    uint64_t next_ticket_ = 0;
};

#endif
