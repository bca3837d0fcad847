// Catalogue table of the process framework (catalogue "ks_lib", set 19).
#include "ks/imsg.h"
#include "ks/pfm.h"

namespace {

const char *const kFormats[] = {
    "***ABORT***  '%s':%d\n",            // 0
    "PFM_ASSERT:(%s) failed: '%s':%d\n", // 1
};

const uint16_t kIds[] = {2, 3};

const imsg_msg_table kTable = {"ks_lib", "pfm", IMSG_COUNT_SET(2, 19), kFormats, kIds};

} // namespace

extern "C" KORVID_EXPORT const imsg_msg_table *_pfm_ks_msg_table_adr(void) { return &kTable; }
