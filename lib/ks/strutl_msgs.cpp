// Catalogue of the string utilities (catalogue "ks_lib", set 8).
#include "ks/imsg.h"
#include "ks/strutl.h"

namespace {
const char *const fmts[] = {
    "Bad format in control string at or near \"%s\".\n",
    "Supplied buffer too small.\n",
    "No memory available for storage allocation.\n",
    "The string to be converted is null.\n",
    "Invalid multibyte character: %s\n",
    "Error converting string to wide char string: %s\n",
    "Error converting wide char string to string.\n",
};
// Runs parallel to fmts: ids[i] numbers the text fmts[i], so the first text is 2 and the last is
// 8. The table takes its count from ids alone, so add or remove entries in both arrays together.
const uint16_t ids[] = {2, 3, 4, 5, 6, 7, 8};
const imsg_msg_table table = {"ks_lib", "ks/strutl",
                              IMSG_COUNT_SET(sizeof ids / sizeof ids[0], 8), fmts, ids};
} // namespace

extern "C" KORVID_EXPORT const imsg_msg_table *_strutl_ks_msg_table_adr(void)
{
    return &table;
}
