/*
 * Creates the process-wide request handler on first use and hands the same one to every later
 * caller. The fast path is an acquire load without the lock; the mutex lets only one thread build
 * it. If building fails, the process exits.
 */
#include "odfs/tarn_agent/TNAgent_LYRA_Request_Handler.h"

#include <atomic>
#include <new>

#include "ks/pfm.h"
#include "ks/qvthread.h"
#include "odfs/tarn_agent/TraceScope.h"
#include "odfs/tarn_agent/TNAgent_Status.h"

namespace {
qvthread_mutex_t g_mutex = QVTHREAD_MUTEX_INITIALIZER;
std::atomic<TNAgent_LYRA_Request_Handler *> g_instance{nullptr};
std::atomic<TNAgent_LYRA_Request_Handler::maker_fn> g_maker{nullptr};

TNAgent_LYRA_Request_Handler *make_stand_in()
{
    return new (std::nothrow) TNAgent_LYRA_Request_Handler();
}
} // namespace

void TNAgent_LYRA_Request_Handler::set_maker(maker_fn maker)
{
    g_maker.store(maker);
}

TNAgent_LYRA_Request_Handler *TNAgent_LYRA_Request_Handler::get_instance()
{
    TNAgent_LYRA_Request_Handler *h = g_instance.load(std::memory_order_acquire);
    if (h != nullptr)
        return h;
    qvthread_mutex_lock(&g_mutex);
    // Checked again because another thread may have stored the instance while this one waited for
    // the lock.
    h = g_instance.load(std::memory_order_relaxed);
    if (h == nullptr) {
        // A maker set after the first successful call has no effect.
        maker_fn maker = g_maker.load();
        h = maker ? maker() : make_stand_in();
        if (h == nullptr) {
            qvthread_mutex_unlock(&g_mutex);
            TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_LYRA_Request_Handler", "get_instance");
            ts.trace(1, "get_instance returning NULL!");
            pfm_exit(TNA_EXIT_START);
        }
        g_instance.store(h, std::memory_order_release);
    }
    qvthread_mutex_unlock(&g_mutex);
    return h;
}
