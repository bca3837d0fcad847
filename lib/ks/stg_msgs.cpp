// Catalogue table: memory layer (catalogue "ks_lib", set 6).
#include "ks/imsg.h"

namespace {

// The row index is the message number that stg.cpp passes to imsg_print, so a row inserted in the
// middle would shift every later message. The conversions must also match the argument types given
// there, such as unsigned long for the addresses.
const char *const kFormats[] = {
    "Storage area 0x%08lX: corrupted at 0x%08lX.\n", // 0
    "No more memory available.\n", // 1
    "Heap block 0x%08lX: end overwritten at 0x%08lX.\n", // 2
    "(stg) Heap block 0x%08lX: allocated (size %u).\n", // 3
    "(stg) Heap block 0x%08lX: freeing block.\n", // 4
    "(stg) Area 0x%08lX: allocated 0x%08lX (size %u).\n", // 5
    "(stg) Area 0x%08lX: created chunk 0x%08lX (size %u).\n", // 6
    "(stg) Area 0x%08lX: freeing chunk 0x%08lX.\n", // 7
    "(stg) Area 0x%08lX: clearing area.\n", // 8
    "(stg) Area 0x%08lX: created area.\n", // 9
    "(stg) Area 0x%08lX: deleting area.\n", // 10
    "(stg) area 0x%08lX: allocd=%lu used=%lu #chks=%d 1st=%lu base=%lu des=%lu gf=%.2f\n", // 11
    "(stg)   chunk 0x%08lX: size=%lu avail=%lu data=0x%08lX prev=0x%08lX\n", // 12
    "(stg) Heap block 0x%08lX: reallocated as 0x%08lX: (size %u).\n", // 13
};

// One entry per format row, in the same order: row 0 has 2 and row 13 has 15.
const uint16_t kIds[] = {
    2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14,
    15,
};

const imsg_msg_table kTable = {"ks_lib", "ks/stg", IMSG_COUNT_SET(14, 6), kFormats, kIds};
// A new row needs both arrays and the count in kTable changed together; these checks stop the
// build if an array differs from 14.
static_assert(sizeof kFormats / sizeof kFormats[0] == 14, "rows");
static_assert(sizeof kIds / sizeof kIds[0] == 14, "ids");

} // namespace

extern "C" KORVID_EXPORT const imsg_msg_table *_stg_ks_msg_table_adr(void) { return &kTable; }
