// The name-space caches as the served view starts them: initialisation and
// the cache size. The name-space service installs its own pair here; until
// then both answer 0.
#ifndef ODFS_TARN_AGENT_TNAGENT_NS_CACHE_H
#define ODFS_TARN_AGENT_TNAGENT_NS_CACHE_H

// Smallest cache size, in bytes.
const unsigned tna_ns_cache_min_size = 4194304;

struct TNAgent_NS_Cache_Hooks {
    // 0, or non-zero when the caches cannot be sized and initialised.
    int (*cache_init)();
    // Sets the total cache size: with clamp a size below the minimum becomes
    // the minimum; without it a size from 1 to the minimum less one gives
    // 1072 (0 is accepted). 0 or a status.
    int (*set_size)(unsigned size, bool clamp);
};

// Installs the pair (null: the stand-ins). Called at start-up, before the
// view starts.
void tna_set_ns_cache_hooks(const TNAgent_NS_Cache_Hooks *hooks);

int cache_init();
int ns_cache_set_size(unsigned size, bool clamp);

#endif
