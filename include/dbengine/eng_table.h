/* Growing and cutting the engine's raw tables. */
#ifndef DBENGINE_ENG_TABLE_H
#define DBENGINE_ENG_TABLE_H

#include <cstddef>

/* Replaces *table by a table of new_size bytes holding the old bytes, the rest
   zero; the old table is freed when old_size is not 0. -904 on failure. */
int table_grow(void **table, size_t new_size, size_t old_size);
/* Removes entries first..last of a table of count entries of entry_size bytes.
   -49 without a table; -901 for entry size 0 or a count below last - first;
   nothing happens when first equals count or last is below 0. An emptied table
   is freed and *table becomes null. */
int table_cut(void **table, int first, int last, int count, size_t entry_size);

/* Frees the key values registered for record creation (run by every close). */
void pending_keys_free(void);

#endif
