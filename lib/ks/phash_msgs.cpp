// Texts of the persistent hash table statistics.
#include "phash_private.h"

namespace phash_msgs {

// Holds the headings and row format that display_area prints to stdout, and the two messages it
// writes to stderr when an area cannot be opened.
const char kRule[] = "\n==========================================================\n";
const char kGlobalBanner[] = "=====================  Global Cache  =====================\n";
const char kPrivateBanner[] = "=====================  Private Cache =====================\n";
const char kRuleEnd[] = "==========================================================\n\n";
const char kTablesBanner[] = "\n------------------- Persistent Hash Table Statistics --------------------------\n";
const char kTablesColumns[] = "      Table Name       Lookups    Hits  Enters Replaces Deletes    Size    Used\n";
// Takes a string, six ints and a double, in the order display_area passes them; the widths line up
// with kTablesColumns.
const char kTableLine[] = "%-22s %7d %7d %7d  %7d %7d %7d %6.2f%%\n";
const char kNoGlobal[] = "Can not attach to the global persistent hash table.\n";
const char kNoPrivate[] = "Can not attach to the private persistent hash table.\n";

} // namespace phash_msgs
