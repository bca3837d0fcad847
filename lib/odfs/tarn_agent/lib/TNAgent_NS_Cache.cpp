/*
 * Forwards the two cache calls to a replaceable table of functions, kept by pointer, so an
 * installed table must outlive its use; passing null brings back the built-in pair, which does
 * nothing and returns 0.
 */
#include "odfs/tarn_agent/TNAgent_NS_Cache.h"

#include <atomic>

namespace {

int stand_in_init()
{
    return 0;
}

int stand_in_set_size(unsigned, bool)
{
    return 0;
}

const TNAgent_NS_Cache_Hooks stand_ins = {stand_in_init, stand_in_set_size};
std::atomic<const TNAgent_NS_Cache_Hooks *> g_hooks{&stand_ins};

} // namespace

void tna_set_ns_cache_hooks(const TNAgent_NS_Cache_Hooks *hooks)
{
    g_hooks.store(hooks != nullptr ? hooks : &stand_ins, std::memory_order_release);
}

int cache_init()
{
    return g_hooks.load(std::memory_order_acquire)->cache_init();
}

int ns_cache_set_size(unsigned size, bool clamp)
{
    return g_hooks.load(std::memory_order_acquire)->set_size(size, clamp);
}
