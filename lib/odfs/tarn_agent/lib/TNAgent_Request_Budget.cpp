/*
 * Limits how many bytes of request text may be held at once. A caller reserves its bytes first and
 * releases the same number later; one that does not fit waits in order of arrival until there is
 * room, its time runs out or the budget is closed. One mutex guards the count, the limit and the
 * queue, and a change that could let a waiter go on wakes them all.
 */
#include "odfs/tarn_agent/TNAgent_Request_Budget.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_Util.h"

namespace {
// Four requests of the largest size a client may send.
const size_t kDefaultBound = 256u << 20;

size_t bound_from_environment()
{
    const char *text = std::getenv("KORVID_REQUEST_TEXT_BYTES");
    // With at most 15 digits strtoull cannot overflow.
    if (!text || !*text || !TNAgent_Util::is_all_digits(text) || std::strlen(text) > 15)
        return kDefaultBound;
    size_t bytes = static_cast<size_t>(std::strtoull(text, nullptr, 10));
    return bytes > 0 ? bytes : kDefaultBound;
}
} // namespace

size_t tna_request_text_bound()
{
    static const size_t bound = bound_from_environment();
    return bound;
}

TNAgent_Request_Budget::TNAgent_Request_Budget(size_t limit) : limit_(limit > 0 ? limit : tna_request_text_bound())
{
}

int TNAgent_Request_Budget::reserve(size_t bytes, int wait_ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (closed_)
        return TNA_E_WAIT_SHUTDOWN;
    if (bytes > limit_)
        return TNA_E_WAIT_TIMEOUT;
    // A newcomer never passes a waiter, even if it would fit. set_limit may put the limit below
    // held_: with 100 held and a limit of 60, limit_ - held_ would wrap to a huge number, hence
    // the comparison before it.
    if (waiting_.empty() && held_ <= limit_ && limit_ - held_ >= bytes) {
        held_ += bytes;
        return 0;
    }
    const uint64_t ticket = next_ticket_++;
    waiting_.push_back(ticket);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(wait_ms, 0));
    auto my_turn = [&] {
        return closed_ || (waiting_.front() == ticket && held_ <= limit_ && limit_ - held_ >= bytes);
    };
    const bool served = room_.wait_until(lock, deadline, my_turn);
    // A waiter that timed out may stand anywhere in the queue, so its ticket is looked up rather
    // than popped from the front.
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
    // The next waiter may now be first, or fit where this one did not.
    room_.notify_all();
    if (closed_)
        return TNA_E_WAIT_SHUTDOWN;
    if (!served)
        return TNA_E_WAIT_TIMEOUT;
    held_ += bytes;
    return 0;
}

void TNAgent_Request_Budget::release(size_t bytes)
{
    if (bytes == 0)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    held_ -= std::min(bytes, held_);
    room_.notify_all();
}

void TNAgent_Request_Budget::close()
{
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    room_.notify_all();
}

size_t TNAgent_Request_Budget::held()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
}

size_t TNAgent_Request_Budget::waiters()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_.size();
}

size_t TNAgent_Request_Budget::limit()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return limit_;
}

void TNAgent_Request_Budget::set_limit(size_t limit)
{
    std::lock_guard<std::mutex> lock(mutex_);
    limit_ = limit > 0 ? limit : tna_request_text_bound();
    room_.notify_all();
}
