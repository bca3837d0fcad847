// The name-space mutex. A recursive mutex with its owner and depth kept
// beside it, so that any thread can ask whether it is the holder.
#include "ns_mutex.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "ns/ns_rpc.h"

namespace {

std::recursive_mutex g_mutex;
// The holder's id (default-constructed: nobody) and its lock depth; both
// change only while g_mutex is held by the thread that changes them.
std::atomic<std::thread::id> g_owner{std::thread::id()};
unsigned g_depth = 0;

} // namespace

void ns_mutex_lock(void)
{
    g_mutex.lock();
    if (g_depth++ == 0) g_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void ns_mutex_unlock(void)
{
    if (!ns_mutex_held()) pfm_assert_fail("name-space mutex unlocked by its holder", __FILE__, __LINE__);
    if (--g_depth == 0) g_owner.store(std::thread::id(), std::memory_order_relaxed);
    g_mutex.unlock();
}

bool ns_mutex_held(void) { return g_owner.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

void ns_hold(void) { ns_mutex_lock(); }

void ns_release(void) { ns_mutex_unlock(); }
