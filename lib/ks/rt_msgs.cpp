// Catalogue table of the run loop (catalogue "ks_lib", set 15).
#include "ks/imsg.h"
#include "ks/rt.h"

namespace {

// Message formats that the worker-pool settings print when a run-loop control call fails, bundled
// with their ids into one table reached through _rt_ks_msg_table_adr. Callers pick a format by its
// zero-based position, so reordering rows changes which text they print.
const char *const kFormats[] = {
    "%s\n",                                          // 0
    "%s\n",                                          // 1
    "Malloc failed at \"%s\":%d\n",                  // 2
    "%s\n",                                          // 3
    "%s\n",                                          // 4
    "%s\n",                                          // 5
    "%s\n",                                          // 6
    "%s\n",                                          // 7
    "%s\n",                                          // 8
    "Unable to set multithread mode\n",              // 9
    "Unable to set worker threads number\n",         // 10
    "Unable to get current multithread mode\n",      // 11
    "Unable to get current worker threads number\n", // 12
};

// Ids run one ahead of the positions: row 9 has id 10.
const uint16_t kIds[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};

const imsg_msg_table kTable = {"ks_lib", "ks/rt", IMSG_COUNT_SET(13, 15), kFormats, kIds};
// Both arrays must keep the 13 entries that the table declares.
static_assert(sizeof kFormats / sizeof kFormats[0] == 13, "rows");
static_assert(sizeof kIds / sizeof kIds[0] == 13, "ids");

} // namespace

extern "C" KORVID_EXPORT const imsg_msg_table *_rt_ks_msg_table_adr(void) { return &kTable; }
