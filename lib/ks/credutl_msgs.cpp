// Catalogue of the credutl module (ks_lib, set 18).
#include <stdint.h>

#include "ks/credutl.h"
#include "ks/imsg.h"

// Supplies the message texts of the credutl module, paired by position with their ids and handed
// out through one accessor. Callers name a row counted from 0: row 7, the overlong machine name,
// has id 8. Arguments must fit that row's conversions.
static const char *const credutl_formats[] = {
    "setgroups failed: %s\n",
    "setgid %d failed: %s\n",
    "setuid %d failed: %s\n",
    "getgroups failed: %s\n",
    "UID: %d GID: %d ",
    "Groups: ",
    "%d ",
    "Combined domain name \"%s\" and host name \"%s\" exceed %d bytes.  Using bogus string \"%s\".\n",
    "UID: %s GID: %s ",
    "%s ",
    "No group list for uid %ld, using gid=NOBODY and empty group list\n",
};
// A new text goes at the end of both arrays, since inserting one would shift the rows callers use.
static const uint16_t credutl_ids[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
static_assert(sizeof credutl_formats / sizeof credutl_formats[0] ==
                  sizeof credutl_ids / sizeof credutl_ids[0],
              "one id a row");

static const imsg_msg_table credutl_table = {
    "ks_lib", "credutl", IMSG_COUNT_SET(sizeof credutl_ids / sizeof credutl_ids[0], 18),
    credutl_formats, credutl_ids};

extern "C" const struct imsg_msg_table *_credutl_ks_msg_table_adr(void) { return &credutl_table; }
