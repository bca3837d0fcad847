// Catalogue of the system utilities (ks_lib, set 14).
#include <stdint.h>

#include "ks/imsg.h"
#include "ks/sysutl.h"
#include "sysutl_private.h"

// Holds the printf-style message texts of the system utilities and hands them out as one constant
// table. Texts and numbers stand in two parallel arrays, so a text and its number share an index.
// The table joins both arrays with their row count and set number, and one exported C function
// returns its address; the table is static, so callers must not free it. The trace formats and
// placeholder texts at the end stay outside the table and are reached by name.
static const char *const sysutl_formats[] = {
    "Can't exec \"%s\": %s\n",
    "Unable to change process signal mask: %s\n",
    "Unable to change signal set: %s\n",
    "Wait for child process failed: %s\n",
    "Child process exited unexpectedly.\n",
    "Child process aborted with signal %d\n",
    "Unknown user name: \"%s\".\n",
    "Unknown group name: \"%s\".\n",
    "Quorvel requires world read access to the device \"%s\" .\n",
    "Please reprotect \"%s\" to add world read access.\n",
    "%s\n",
    "accept failed: %s (sysutl_pipe)\n",
    "socket: %s (sysutl_pipe)\n",
    "bind: %s (sysutl_pipe)\n",
    "getsockname: %s (sysutl_pipe)\n",
    "connect failed: %s (sysutl_pipe)\n",
    "listen failed: %s (sysutl_pipe)\n",
    "Cannot determine currently installed system security level.\n",
    "sysutl_myloginname not implemented for Win32s\n",
    "sysutl_get_homedir not implemented for Win32s\n",
    "GUI applications cannot be run via the Web interface\n",
    "The '%s' operation failed.\n",
    "sysutl_myloginname is returning NULL\n\tOn a 64 bit HP11 system, this may be due to NIS mapping.\n"
    "\tPlease configure your system's nsswitch.conf file with a + account for NIS mapping.\n",
    "sysutl_get_homedir is returning NULL\n\tOn a 64 bit HP11 system, this may be due to NIS mapping.\n"
    "\tPlease configure your system's nsswitch.conf file with a + account for NIS mapping.\n",
    "sysutl_socket returned %d\n",
    "Connect failed.\n",
    "clnttcp_create returned NULL.\n",
    "sysutl_socket returned %d\n",
    "Socket operation failed.\n",
    "clntudp_create returned NULL.\n",
    "Running editor \"%s\" resulted in exit status: %d.\n",
    "Unable to create temporary file: %s.\n",
    "Unable to set interval timer using setitimer: %s\n",
    "Skipping NFS4 ACL entry with unrecognized domain '%s'\n",
    "Skipping NFS4 ACL entry with unrecognized user '%s'\n",
    "Skipping NFS4 ACL entry with unrecognized group '%s'\n",
    "Unable to prepare or create thread to wait for child: %s\n",
    "Unable to wait for thread to check child process: %s\n",
    "Internal error: improper use of sysutl_get_umask()\n",
    "Internal error: improper use of sysutl_set_umask()\n",
    "Quorvel configured to use getgrouplist() but it is not available\n",
    "getgrouplist() failure: ngroups=%d required=%d\n",
    "%s buffer overflow.\n",
};
// Numbers run from 1 to 33 and then jump to 37, so a number is not always its index plus one:
// index 32 holds 33, index 33 (the unrecognized domain text) holds 37 and index 42 holds 46.
// Insert a text and its number at the same index, or later rows get wrong numbers.
static const uint16_t sysutl_ids[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                      16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30,
                                      31, 32, 33, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46};
// Adjacent string literals join, so a lost comma would silently merge two rows; this count catches
// it. The 43 in IMSG_COUNT_SET must change along with both checks.
static_assert(sizeof sysutl_formats / sizeof sysutl_formats[0] == 43, "43 rows");
static_assert(sizeof sysutl_ids / sizeof sysutl_ids[0] == 43, "one id a row");

static const imsg_msg_table sysutl_table = {"ks_lib", "ks/sysutl", IMSG_COUNT_SET(43, 14), sysutl_formats,
                                            sysutl_ids};

extern "C" KORVID_EXPORT const struct imsg_msg_table *_sysutl_ks_msg_table_adr(void) { return &sysutl_table; }

// Texts of the traces of the name functions.
extern const char sysutl_trace_user[] = "Fully-Qualified User Name: %s -> %s\n";
// A namespace-scope const is local to its file in C++ unless declared extern, which is what lets
// other files link to these texts.
extern const char sysutl_trace_group[] = "Fully-Qualified Group Name: %s -> %s\n";
extern const char sysutl_unknown_host[] = "UnknownHost";
extern const char sysutl_unresolvable_canonical[] = "<unresolvable canonical name>";
extern const char sysutl_unresolvable_numeric[] = "<unresolvable numeric address>";
extern const char sysutl_unresolvable_address[] = "<unresolvable address>";
extern const char sysutl_unknown_platform[] = "UNKNOWN_HW_PLATFORM";
