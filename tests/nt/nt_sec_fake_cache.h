// An in-process stand-in for the persistent hash tables that ks installs:
// one std::map per table identity, with counters.
#ifndef KORVID_NT_SEC_FAKE_CACHE_H
#define KORVID_NT_SEC_FAKE_CACHE_H

#include <map>
#include <string>

#include "nt/nt_cache.h"

namespace nt_test
{

struct fake_table {
    std::string name;
    unsigned capacity = 0;
    unsigned key_bytes = 0;
    unsigned data_bytes = 0;
    unsigned flags = 0;
    std::map<std::string, std::string> entries;
    int lookups = 0;
    int hits = 0;
    int enters = 0;
    int lock_depth = 0;
};

// The operations over the fake tables; reset() empties every table.
const nt_phash_ops_t &fake_cache_ops();
void fake_cache_reset();
// The table created under that name and flags, or null.
fake_table *fake_cache_table(const std::string &name, unsigned flags);

} // namespace nt_test

#endif
