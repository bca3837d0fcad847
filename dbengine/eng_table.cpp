// Raw table helpers of the engine.
#include "dbengine/eng_table.h"

#include <cstdlib>
#include <cstring>

#include "dbengine/eng_core.h"
#include "dbengine/eng_error.h"
#include "dbengine/eng_util.h"

// Resizes malloc-owned arrays and cuts runs of entries out of them, through a pointer to the
// caller's table pointer. Both functions finish the new block before they free the old one, so a
// failed allocation leaves the table as it was.
int table_grow(void **table, size_t new_size, size_t old_size) {
    if (table == nullptr) return engine_error(S_INVPTR, 154, nullptr);
    // Shrinking from 100 to 60 bytes copies 60 and leaves no tail to zero.
    if (new_size < old_size) old_size = new_size;
    void *t = std::malloc(new_size == 0 ? 1 : new_size);
    if (t == nullptr) return engine_error(S_NOMEMORY, 153, nullptr);
    std::memset(static_cast<char *>(t) + old_size, 0, new_size - old_size);
    if (old_size != 0) {
        if (*table != nullptr) std::memcpy(t, *table, old_size);
        std::free(*table);
    }
    *table = t;
    return S_OKAY;
}

int table_cut(void **table, int first, int last, int count, size_t entry_size) {
    if (table == nullptr || *table == nullptr) return engine_error(S_INVPTR, 154, nullptr);
    if (first == count || last < 0) return S_OKAY;
    if (entry_size == 0 || first < 0 || first > last || last >= count || count < last - first)
        return engine_error(S_SYSERR, 155, nullptr);
    // The range is inclusive: count 5, first 1, last 2 keeps 3, namely entry 0 followed by entries
    // 3 and 4.
    int keep = count - (last - first + 1);
    if (keep == 0) {
        // An emptied table becomes a null pointer, which table_grow accepts as a start.
        std::free(*table);
        *table = nullptr;
        return S_OKAY;
    }
    char *t = static_cast<char *>(std::malloc(static_cast<size_t>(keep) * entry_size));
    if (t == nullptr) return engine_error(S_NOMEMORY, 156, nullptr);
    const char *old = static_cast<const char *>(*table);
    std::memcpy(t, old, static_cast<size_t>(first) * entry_size);
    std::memcpy(t + static_cast<size_t>(first) * entry_size, old + static_cast<size_t>(last + 1) * entry_size,
                static_cast<size_t>(count - last - 1) * entry_size);
    std::free(*table);
    *table = t;
    return S_OKAY;
}
