// Catalogue texts of the agent: the program catalogue "bin_tarn_agent"
// (tna_bin, set 1) and the library catalogue "lib_tarn_agent" (tna_lib,
// set 111).
#include "odfs/tarn_agent/TNAgent_msgs.h"

namespace {

// Formats of the program catalogue, paired by position with bin_ids below: the fifth text, which
// takes the status as %d, has id 5. The conversions are a contract with the callers, since
// printf-style arguments are matched by order and type; the first row needs two strings, the view
// and then the host. Changing a conversion or swapping the two names still compiles here, but the
// callers' arguments would then land in the wrong place.
const char *const bin_fmts[] = {
    "Using view \"%s\", on host \"%s\".\n",
    "Not enough memory!\n",
    "Another instance of the Tarn Agent found!\n",
    "Prepare view failed!\n",
    "Exiting, status = %d.\n",
    "Interrupted...exiting.\n",
};
// The ids run from 1 to 6 without a gap, so here an id is its index plus one. The library table
// below breaks that pattern from row 16 on, so it is no general rule. The element type caps an id
// at 65535; a larger constant inside the braces is a narrowing error.
const uint16_t bin_ids[] = {1, 2, 3, 4, 5, 6};
// The arrays take their length from their initialisers, so this division gives the real number of
// rows, 6, and the build stops if TNA_BIN_ROWS differs. With the bound written in the brackets, a
// forgotten text would silently become a null pointer. A lost comma is caught too: it would join
// two neighbouring literals and leave 5 rows.
static_assert(sizeof bin_fmts / sizeof bin_fmts[0] == TNA_BIN_ROWS, "rows of tna_bin");
// With the check above, both arrays are equally long, so an index valid in one is valid in the
// other. Only counts are compared: two exchanged ids still pass and would attach each number to
// the wrong text.
static_assert(sizeof bin_ids / sizeof bin_ids[0] == TNA_BIN_ROWS, "one id a row");
// The arrays go in as bare pointers and carry no length, so the count must come along. It uses the
// same constant the assertions test, which keeps it from drifting away from the arrays.
const imsg_msg_table bin_table = {"bin_tarn_agent", "tna_bin", IMSG_COUNT_SET(TNA_BIN_ROWS, 1),
                                  bin_fmts, bin_ids};

// The number before each text is its row index from 0, not its message id: row 16, the
// disconnected client, has id 18. Arguments follow the conversions in order, so row 69 takes three
// strings and then an int. Some texts end in a newline (row 13) and some do not (row 14), so
// output code cannot assume either. The long texts near the end are adjacent literals joined into
// one row; no comma may stand between the pieces, and the space between words has to be inside one
// of them.
const char *const lib_fmts[] = {
    /*   0 */ "Error \"%d\" creating view storage directory \"%s\".\n",
    /*   1 */ "View uuid not found for \"%s\".\n",
    /*   2 */ "View type not found for \"%s\".\n",
    /*   3 */ "Cleartext cache directory not found for \"%s\".\n",
    /*   4 */ "Server information is incomplete or invalid for \"%s\".\n",
    /*   5 */ "Server view tag not found for \"%s\".\n",
    /*   6 */ "View at \"%s\" exists.\n",
    /*   7 */ "Parse error in \"%s\".\n",
    /*   8 */ "Error parsing LYRA request \"%d\".\n",
    /*   9 */ "Error sending reply to LYRA request \"%d\".\n",
    /*  10 */ "Out of memory.\n",
    /*  11 */ "Interop textmode not found for \"%s\".\n",
    /*  12 */ "%s is already mounted.\n",
    /*  13 */ "%s is not currently mounted.\n",
    /*  14 */ "View information not found.",
    /*  15 */ "Error fetching cleartext for \"%s\".\n",
    /*  16 */ "Client is disconnected from the server.\n",
    /*  17 */ "Unable to connect to server :\"%s\".\n",
    /*  18 */ "Failed to mount VOB %s.\n",
    /*  19 */ "File \"%s\" already exists.",
    /*  20 */ "Unable to complete RPC to WAN server.\n",
    /*  21 */ "View uuid \"%s\" not valid for \"%s\".\n",
    /*  22 */ "Unrecognized IPC: \"%s\".\n",
    /*  23 */ "VOB remount failed.\n",
    /*  24 */ "XML document not found in request.\n",
    /*  25 */ "Root element not found in XML request.\n",
    /*  26 */ "Version not found in XML request.\n",
    /*  27 */ "\"%s\" not found in XML request.\n",
    /*  28 */ "No known mounted VOB found in \"%s\" (original pathname \"%s\")\n",
    /*  29 */ "Cannot resolve VOB root \"%s\" for \"%s\": %s\n",
    /*  30 */ "Cannot look up object \"%s\" in VOB \"%s\": %s\n",
    /*  31 */ "Lookup of \"%s\" incomplete; could not look up \"%s\"\n",
    /*  32 */ "Readlink of \"%s\" failed: %s\n",
    /*  33 */ "Unable to lookup path \"%s\": %s\n",
    /*  34 */ "Unable to flush cached entry for \"%s\": %s\n",
    /*  35 */ "Unable to create temporary file in directory \"%s\" for cleartext: %s.\n",
    /*  36 */ "Unable to rename temporary file \"%s\" to cleartext file \"%s\": %s.\n",
    /*  37 */ "Validation failed for cleartext cache directory \"%s\".\n",
    /*  38 */ "Cleartext cache directories may not be nested. Ancestor of  \"%s\" is a cleartext cache location.\n",
    /*  39 */ "Unable to split path \"%s\" into parent and leaf.\n",
    /*  40 */ "Can't find dbid of parent dir \"%s\"\n",
    /*  41 */ "Object \"%s\" not a version: mtype %d\n",
    /*  42 */ "View database initialization failed (%d).\n",
    /*  43 */ "Can't convert view-private directory \"%s\" to an element: %s\n",
    /*  44 */ "Unable to convert element DBID to OID for path \"%s\".\n",
    /*  45 */ "Background directory read of vobuuid:%s dbid %d failed.\n",
    /*  46 */ "Error caching element rules.\n",
    /*  47 */ "placeholder for message of set load rules fails TBD",
    /*  48 */ "Failed to retrieve load rules from cache.\n",
    /*  49 */ "Unknown object OID \"%s\" (VOB \"%s\")\n",
    /*  50 */ "Unable to add \"%s\" (in directory OID \"%s\"): %s.\n",
    /*  51 */ "Unknown scope OID \"%s\" in update stream.\n",
    /*  52 */ "Failed to add load rule \"%s\"\n",
    /*  53 */ "Failed to remove load rule \"%s\"\n",
    /*  54 */ "Unable to start update of scope \"%s\": %s.\n",
    /*  55 */ "Unable to start update of scope \"%s\", VOB \"%s\": %s.\n",
    /*  56 */ "Unable to finish update of scope \"%s\": %s.\n",
    /*  57 */ "Unable to finish update of scope \"%s\", VOB \"%s\": %s.\n",
    /*  58 */ "Unable to mark vobuuid:%s diroid:%s (pathname:\"%s\") as removed: %s.\n",
    /*  59 */ "Unable to start update operation (fetch old generation number): %s\n",
    /*  60 */ "Internal error during surgical update (invalid end scope %s)\n",
    /*  61 */ "Directory element \"%s\" is loaded in at least two different load rules (\"%s\" and \"%s\").  Change your configuration to select it only once, then restore the view.",
    /*  62 */ "Error %d (%s) starting view update.\n",
    /*  63 */ "View update RPC failed, status = %d (%s)",
    /*  64 */ "View update failed, status = %d (%s)\n",
    /*  65 */ "Update log for Quorvel automatic view",
    /*  66 */ "Error accessing view database.\n",
    /*  67 */ "Failed to retried load scopes from cache.\n",
    /*  68 */ "Unable to lookup old entry for \"%s\" in directory OID \"%s\": %s.\n",
    /*  69 */ "Unable to queue background cleartext fetch for version \"%s\" (oid:%s@vobuuid:%s): Error code %d\n",
    /*  70 */ "Unable to update VOB root directory \"%s\".\n",
    /*  71 */ "Unable to find parent version for \"%s\" (parent element oid %s): %s.\n",
    /*  72 */ "Unable to find VOB %s obj %d elem %d in database\n",
    /*  73 */ "tarn_agent is shutting down; no new requests can be processed.\n",
    /*  74 */ "A view update operation is already in progress.\n",
    /*  75 */ "Unable to unmount VOB \"%s\": %s.\n",
    /*  76 */ "Unmounted VOB \"%s\".\n",
    /*  77 */ "Some VOB(s) could not be unmounted.  Check for processes using these VOB(s).\n",
    /*  78 */ "Unable to preserve time on \"%s\": %s.\n",
    /*  79 */ "Cannot hijack \"%s\": object is not version controlled.\n",
    /*  80 */ "Cannot hijack \"%s\": object is already hijacked.\n",
    /*  81 */ "Cannot hijack \"%s\": object is checked out.\n",
    /*  82 */ "Cannot hijack \"%s\": object is not a plain file.\n",
    /*  83 */ "Unable to hijack \"%s\": %s.\n",
    /*  84 */ "Cannot unhijack VOB root element \"%s\".",
    /*  85 */ "Unable to unhijack \"%s\": %s.\n",
    /*  86 */ "Unable to unregister view from LYRA: %s\n",
    /*  87 */ "Unable to remount VOB \"%s\": error %d\n",
    /*  88 */ "Remounted VOB \"%s\" (to restore mounted state after unmount failure of another VOB)\n",
    /*  89 */ "Internal error retrieving dbid for path '%s'",
    /*  90 */ "Invalid aggregated state request \"%s\".\n",
    /*  91 */ "Can't handle hijack for %s (parent %s): %s.\n",
    /*  92 */ "Unable to get metadata on view-hidden file at '%s': %s\n",
    /*  93 */ "Unable to get list of hijack paths: %s.\n",
    /*  94 */ "Unable to determine whether view has hijacks: %s.\n",
    /*  95 */ "Unable to get list of checkout paths: %s.\n",
    /*  96 */ "Unable to determine whether view has checkouts: %s.\n",
    /*  97 */ "Unknown VOB %s during update (internal error)\n",
    /*  98 */ "Internal error retrieving element information",
    /*  99 */ "Internal error saving element checkout version information",
    /* 100 */ "Unable to remove checkout state for element \"%s\" in replica \"%s\"",
    /* 101 */ "Readdir on \"%s\" during restore operation failed",
    /* 102 */ "Readdir on \"%s\" after namespace change operation failed",
    /* 103 */ "Readdir on source parent \"%s\" after move operation failed",
    /* 104 */ "Restore log for Quorvel automatic view",
    /* 105 */ "Restore status",
    /* 106 */ "Load rules may not be identical or nested: \"%s\" and \"%s\".\n",
    /* 107 */ "Internal error flushing LYRA metadata (ioctl unavailable)",
    /* 108 */ "Unable to flush entire view cache: %s\n",
    /* 109 */ "Failed to validate load rule \"%s\" (one of the components may be a symbolic link)\n",
    /* 110 */ "Background cleartext fetch failed (%d): %s\n",
    /* 111 */ "I/O error saving cleartext \"%s\".\n",
    /* 112 */ "Cannot create event for overlapped LYRA IO: %s\n",
    /* 113 */ "Failure processing LPC via LYRA: (%d) %s\n",
    /* 114 */ "No cached cleartext available for \"%s\".\n",
    /* 115 */ "Unable to set cache size to %u: minimum size is %u\n",
    /* 116 */ "Unable to set cache size to %u: %s\n",
    /* 117 */ "Unable to save cache size to metadata file\n",
    /* 118 */ "Invalid use of \"..\" in load rule \"%s\".\n",
    /* 119 */ "Unable to get list of view private paths: %s.\n",
    /* 120 */ "Specified path \"%s\" is not a VOB root.\n",
    /* 121 */ "Comments are not supported in load rules for automatic views.\n",
    /* 122 */ "Error \"%s\" creating cleartext cache directory \"%s\".\n",
    /* 123 */ "View started on wrong host.  This view is registered on host \"%s\".",
    /* 124 */ "Unable to flush cached entry for oid:%s@replicauuid:%s: %s\n",
    /* 125 */ "The view is served without its log: nothing is written to \"%s\", and updates are refused, "
              "until that is put right.\n",
    /* 126 */ "The configuration specification is not changed: the server and the view keep their earlier "
              "rules.\n",
    /* 127 */ "The view's database file \"%s/%s\" is damaged (%s): the view is served from what of the "
              "database can be read, and takes no changes.\n",
    /* 128 */ "The recovery of the view's database \"%s/db\" after the agent stopped while writing it could not be "
              "written (%s): the view is served from what the database holds, and it takes no changes until the "
              "view starts again with writes working.\n",
    /* 129 */ "The server still holds the refused config spec (element rules \"%s\"; load rules "
              "\"%s\"): its earlier rules could not be put back yet (%s). The next request puts them back; until "
              "then updates, Restores and config spec requests are refused.\n",
    /* 130 */ "The config spec is not changed: what to put back should it fail could not be "
              "recorded in \"%s\": %s.\n",
    /* 131 */ "What a refused config spec changed in the view could not all be put back yet (%s). "
              "The next request puts it back.\n",
    /* 132 */ "The record of a config spec to put back, \"%s\", cannot be read (%s): the server "
              "may hold rules that were refused. Setting the config spec again replaces it.\n",
    /* 133 */ "A program opened \"%s\" for writing while it was being taken out of the view: what it wrote "
              "after that may be in no file.\n",
};
// Ids jump where retired messages left gaps (17, 49, 70-72, 81, 96).
const uint16_t lib_ids[] = {
    1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27,
    28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 50, 51, 52,
    53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 69, 73, 74, 75, 76, 77, 78, 79,
    80, 82, 83, 84, 85, 86, 87, 88, 89, 90, 91, 92, 93, 94, 95, 97, 98, 99, 100, 101, 102, 103,
    104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122,
    123, 124, 125, 126, 127, 128, 129, 130, 131, 132, 133, 134, 135, 136, 137, 138, 139, 140, 141
};
// A new text goes in together with its id and a raised TNA_LIB_ROWS, or one of these two checks
// stops the build. Appending is the simplest change: the next text would be row 134 and the
// constant 135. Inserting in the middle shifts every later row, so the id must go in at the same
// position and the row numbers in the comments must move too.
static_assert(sizeof lib_fmts / sizeof lib_fmts[0] == TNA_LIB_ROWS, "rows of tna_lib");
// The distance between id and row grows at each gap: 1 up to row 15, 2 from row 16 (id 18), 3 from
// row 47 (id 50), 6 from row 67 (id 73), 7 from row 75 (id 82) and 8 from row 89 (id 97). The last
// is row 133 with id 141: 134 rows plus 7 skipped numbers. An id therefore has to be read from
// lib_ids, not computed from the row.
static_assert(sizeof lib_ids / sizeof lib_ids[0] == TNA_LIB_ROWS, "one id a row");
// Ids start at 1 in both tables, so an id alone is ambiguous: 2 is the memory shortage in the
// program catalogue and the missing view uuid in this one. The set number, 111 here, tells them
// apart.
const imsg_msg_table lib_table = {"lib_tarn_agent", "tna_lib", IMSG_COUNT_SET(TNA_LIB_ROWS, 111),
                                  lib_fmts, lib_ids};

} // namespace

// The table itself has internal linkage, so other sources reach it through this function. C
// linkage keeps the symbol name unmangled; a rename would show up where the name is linked or
// looked up, not while compiling this code. The result is never null, points to static storage and
// must not be freed.
extern "C" const imsg_msg_table *_tna_bin_bin_msg_table_adr(void)
{
    return &bin_table;
}

// Follows the same contract as the accessor above. Repeated calls return the same address, and the
// table is const, so callers may keep the pointer and read through it from several threads without
// a lock.
extern "C" const imsg_msg_table *_tna_lib_lib_msg_table_adr(void)
{
    return &lib_table;
}

// Stands outside both tables, so it has no id and no row count covers it. It ends in a newline and
// makes a line of its own after another message. A const array at namespace scope has internal
// linkage unless an earlier declaration says extern, so other sources can link to it only if the
// header included above declares it that way.
const char kRestoreAdvice[] =
    "The view's database is damaged: a Restore of the view rebuilds it from the server.\n";
// A clause, not a full message: it starts in lower case and has no full stop or newline, so it
// fits where a text expects a reason, such as the %s after the colon in row 108. A newline added
// here would break such a line in two.
const char kDbDamagedNote[] = "the view's database is damaged";
