// Catalogue table of command-line parsing (catalogue "ks_lib", set 13).
#include "ks/clp.h"
#include "ks/imsg.h"

namespace {

// The position is the row number that the parser passes to imsg_print and fatal, so rows must keep
// their order and their arguments. Row 6 takes two strings, for instance, and row 17 an int.
const char *const kFormats[] = {
    "Bad flag descriptors - cannot have nested CLP_START_MUTUAL_EXCLUSIONs\n", // 0
    "Bad flag descriptors - CLP_END_MUTUAL_EXCLUSION without matching "
    "CLP_START_MUTUAL_EXCLUSION\n", // 1
    "Bad flag descriptors: \"%s\" and \"%s\" have the same value. Define one as "
    "CLP_ALIAS_FLAG\n", // 2
    "Bad flag descriptors - alias flag \"%s\" defined without a non-alias flag with the same "
    "value\n",                                             // 3
    "Bad command line: unterminated quoted string\n",      // 4
    "Illegal duplicate use of flag \"%s\"\n",              // 5
    "Illegal use of mutually exclusive flags \"%s\" and \"%s\"\n", // 6
    "BAD MAGIC: Command line parsing handle\n",            // 7
    "NULL HANDLE: Command line parsing handle\n",          // 8
    "BAD FLAGS PTR: Command line parsing handle\n",        // 9
    "BAD CONSTRAINTS PTR: Command line parsing handle\n",  // 10
    "BAD ARGV PTR: Command line parsing handle\n",         // 11
    "BAD ARGV ARRAY: Command line parsing handle\n",       // 12
    "NULL STORAGE AREA: Cannot switch parsing flags\n",    // 13
    "Unrecognized option \"%s\"\n",                        // 14
    "Obsolete command or flag: \"%s\"\n",                  // 15
    "Obsolete syntax was used.\n",                         // 16
    "Token buffer overflow, max size is %d.\n",            // 17
};

// Message ids run one ahead of the row index: row 0 has id 1 and row 17 has id 18.
const uint16_t kIds[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};

// The count 18 given here must agree with both arrays. The assertions below stop the build if an
// array changes its length, so a new row means changing the formats, the ids, this count and both
// assertions.
const imsg_msg_table kTable = {"ks_lib", "ks/clp", IMSG_COUNT_SET(18, 13), kFormats, kIds};
static_assert(sizeof kFormats / sizeof kFormats[0] == 18, "rows");
static_assert(sizeof kIds / sizeof kIds[0] == 18, "ids");

} // namespace

// The table has static storage, so callers may keep the address.
extern "C" KORVID_EXPORT const imsg_msg_table *_clp_ks_msg_table_adr(void) { return &kTable; }
