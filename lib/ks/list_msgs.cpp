// Catalogue of the list module (catalogue "ks_lib", set 7).
#include "ks/imsg.h"
#include "ks/list.h"

namespace {
const char *const fmts[] = {
    "%s", /* not used by this library */
    "Attempt to store %d attribute bytes in list providing %d bytes.\n",
    "Unable to allocate storage\n",
};
const uint16_t ids[] = {2, 3, 4};
const imsg_msg_table table = {"ks_lib", "ks/list",
                              IMSG_COUNT_SET(sizeof ids / sizeof ids[0], 7), fmts, ids};
} // namespace

extern "C" KORVID_EXPORT const imsg_msg_table *_list_ks_msg_table_adr(void)
{
    return &table;
}
