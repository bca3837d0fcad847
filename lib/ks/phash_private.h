// Texts of the persistent hash table statistics (phash_msgs.cpp).
#ifndef KS_PHASH_PRIVATE_H
#define KS_PHASH_PRIVATE_H

#include "ks/phash.h"

// Whether a table handle still reaches its table (its area was not freed
// and opened again since).
bool phash_current(const phash_table_t *table);

namespace phash_msgs {

extern const char kRule[];
extern const char kGlobalBanner[];
extern const char kPrivateBanner[];
extern const char kRuleEnd[];
extern const char kTablesBanner[];
extern const char kTablesColumns[];
extern const char kTableLine[];
extern const char kNoGlobal[];
extern const char kNoPrivate[];

} // namespace phash_msgs

#endif
