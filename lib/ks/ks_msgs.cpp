// Catalogue table: general messages (catalogue "ks_lib", set 9).
#include "ks/imsg.h"

namespace {

// Row n belongs to the number at position n of kIds, so rows must not be reordered or inserted in
// one table alone. The conversions in each text have to match the arguments its users pass. Row 8
// is split into several literals because an octal escape takes up to three digits: joined, the
// second \1 and the digit after it would become one character.
const char *const kFormats[] = {
    "%s\n", // 0
    "\n", // 1
    "Operation %s: %s\n", // 2
    "Operation %s, %s: %s\n", // 3
    "Unable to open %s: %s\n", // 4
    "%s: %s\n", // 5
    "Unexpected error.\n", // 6
    "%s", // 7
    "\1\1" "1B" "This product is not installed correctly." "\1\1" "0B" "\n", // 8
    "Can't find host data directory, tried: \"%s\".\n", // 9
    "Could not chown file \"%s\": %s\n", // 10
    "Could not chmod file \"%s\": %s\n", // 11
    "Protecting \"%s\"...\n", // 12
    "Bad format number for \"%s\"\n", // 13
    "Could not get an absolute pathname for \"%s\".\n", // 14
    "Unable to allocate storage.\n", // 15
    "Unable to get Ethernet address for this computer.\n", // 16
    "Can not find a group named \"quorvel\".\n", // 17
    "Unable to read file \"%s\": %s.\n", // 18
    "Bad option", // 19
    "Duplicate or conflicting option", // 20
    "Bad argument", // 21
    "Unknown error", // 22
    "Out of memory", // 23
    "Unexpected error in hash package.\n", // 24
    "hash_str_free on a hash table with copied keys. Memory leak.\n", // 25
    "Internal error: fileutl_make_unique_pn: bad suffix control value '%d'\n", // 26
    "The application will exit ... ", // 27
    "Operation %s: %d\n", // 28
    "Operation %s, %s: %d\n", // 29
    "The BROKD server on host \"%s\" must be updated to be\ncompatible with this product version.\n", // 30
    "Can not find a group named \"%s\".\n", // 31
    "Unable to open server lock file \"%s\": pathname must not be a symbolic link.\n", // 32
    "File \"%s\" changed size during read.\n", // 33
    "Unable to create pipe to subprocess:  %s\n", // 34
    "Unable to get %s handle:  %s\n", // 35
    "Unable to create new process, fork() failed:  %s\n", // 36
    "Unable to exec \"%s\":  %s\n", // 37
    "Unable to dup() pipe in subprocess:  %s\n", // 38
    "Unable to set process group id in child [%d]: %s\n", // 39
    "Unable to change directory to \"%s\": %s\n", // 40
    "Unable to create process: %s\n", // 41
    "File \"%s\" is larger than 2GB and cannot be handled by Quorvel.\n", // 42
    "Unexpected size difference while comparing files \"%s\" and \"%s\"\n", // 43
};

// Numbers of the rows above, position by position, with gaps: row 22 has 24, row 23 ("Out of
// memory") has 26 and row 30 has 37. The row index can therefore not stand in for the number.
const uint16_t kIds[] = {
    2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14,
    15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 26, 28, 29,
    30, 31, 32, 33, 37, 39, 40, 41, 43, 44, 45, 46, 47,
    48, 49, 50, 51, 52,
};

const imsg_msg_table kTable = {"ks_lib", "ks", IMSG_COUNT_SET(44, 9), kFormats, kIds};
// A new message needs a text, a number and the new count here, below and in kTable. The checks
// catch differing lengths, but not two rows that were swapped.
static_assert(sizeof kFormats / sizeof kFormats[0] == 44, "rows");
static_assert(sizeof kIds / sizeof kIds[0] == 44, "ids");

} // namespace

// Sole symbol visible outside, with C linkage so that its name is not mangled. The table has
// static storage: the pointer stays valid and must not be freed.
extern "C" KORVID_EXPORT const imsg_msg_table *_ks_ks_msg_table_adr(void) { return &kTable; }
