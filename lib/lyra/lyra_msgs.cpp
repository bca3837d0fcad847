// Texts of the lyra client library: its message catalogue and the names of
// the driver commands.
#include "lyra/lyra_ioctl.h"

namespace {

// Supplies the text tables of the library through two exported functions: one returns a message
// table that pairs format strings with numeric ids, the other turns a driver command number into a
// printable name. The tables are constant and have static storage, so callers get pointers they
// must not free. In both, meaning hangs on position.
const char kNotLoaded[] = "The LYRA file system is not installed or not loaded,\nor the 'viewroot' is not "
                         "mounted or is inaccessible: %s.\n";

const char *const kFormats[] = {
    kNotLoaded,
    "%s called\n",
    "lyra_cmd called; cmd=%s (%d), pname=(%s, %s)\n",
    "lyra_mcb_cmd called; cmd=%s (%d), pname=(%s, %s)\n",
    "lyra_cmd called; cmd=%s (%d), pname=%s\n",
    "lyra_mcb_cmd called; cmd=%s (%d), pname=%s\n",
};
// Entry i numbers kFormats[i], and kTable takes its count from this array, so a message added to
// one array needs its partner in the other.
const uint16_t kIds[] = {1, 2, 3, 4, 5, 6};
const imsg_msg_table kTable = {"lyra_lib", "lyra", IMSG_COUNT_SET(sizeof kIds / sizeof kIds[0], 1), kFormats,
                               kIds};

// Indexed by command number: GET_VIEWINFO is 1, XSTAT is 2. "(RETIRED)" holds a slot so that the
// names after it keep their numbers.
const char *const kCmdNames[LYRA_CMD_MAX + 1] = {
    "(invalid)",
    "GET_VIEWINFO", "XSTAT", "GET_CLRNAME", "GET_VFH", "IOINVAL", "REVALIDATE", "MKVIEWTAG",
    "RMVIEWTAG", "GET_VIEWADDR", "GET_VOBINFO", "GET_VIEWTAG_DIR", "CHANGE_MTYPE", "GET_AFILE",
    "SET_AFILE", "GET_PROCF", "SET_PROCF", "START_AUDIT", "STOP_AUDIT", "SYNC_AUDIT", "GET_VXSUFFIX",
    "GET_CACHE_ENB", "SET_CACHE_ENB", "FLUSH_CACHE", "READ_DNC", "GET_RCSID", "GET_SCCSID",
    "GET_LOGINFO", "SET_LOGINFO", "GET_BH", "SET_BH", "GET_STATS", "SETPROCVIEW", "GET_PROCVIEWINFO",
    "GET_XATTR", "SET_XATTR", "MOUNT", "UNMOUNT", "RMALLVIEWTAGS", "UNMOUNTALL", "GET_POOLMAPS", "VDM",
    "ABORT", "EXPORTVIEWTAG", "UNEXPORTVIEWTAG", "ZERO_STATS", "GET_CACHE_USAGE", "SET_CACHE_SIZES",
    "AUDIT_MARKER", "IOD_NULL", "GET_VIEW_STATS", "ZERO_VIEW_STATS", "SIDHOST_CREDMAPPING",
    "DELETE_SIDHOST_CREDMAPPING", "GET_VIEWTAG_EXPORT", "(RETIRED)", "SET_VOBRT_VFSMNT",
    "GET_CACHE_SIZES", "REG_GRPLIST_ORDER", "UNREG_GRPLIST_ORDER", "COMPUTE_CACHE_DEFAULTS",
    "GRPLIST_READ", "MKVIEWTAG_EX", "ENABLE_PVIEW_STATS", "DISABLE_PVIEW_STATS", "LPC_MESSAGE",
};

} // namespace

extern "C" KORVID_EXPORT const imsg_msg_table *_lyra_lyra_msg_table_adr(void)
{
    return &kTable;
}

extern "C" KORVID_EXPORT const char *lyra_cmd_name(int cmd)
{
    // Zero, negative numbers and numbers above LYRA_CMD_MAX all give "(invalid)", so the table is
    // not indexed out of range.
    return cmd >= 1 && cmd <= LYRA_CMD_MAX ? kCmdNames[cmd] : kCmdNames[0];
}
