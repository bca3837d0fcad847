// Catalogue of the server file objects and identity files (ks_lib, set 17).
#include <stdint.h>

#include "ks/imsg.h"
#include "ks/server_id_nt.h"

// Supplies the printf-style texts that the server file object and identity file code prints. A
// caller names a message by its zero-based row, so a row number is a position in this array and
// rows must not be reordered, inserted or dropped without changing the matching constants, such as
// the Row enum of the identity code. A parallel array gives each row an id, and one table
// structure ties both arrays to a set number and is handed out by the accessor at the end. The
// arguments of a print call must agree with the row's conversions in number, type and order.
static const char *const server_id_nt_formats[] = {
    "unable to determine type of file system containing %s\n", // 0
    "unable to open security file %s: %s\n", // 1
    "unable to read security file %s: %s\n", // 2
    "unable to get security info for %s: %d\n", // 3
    "file system containing %s has an unknown type of file system\n", // 4
    "unable to read security info for %s: %d\n", // 5
    "unable to set protection on %s: %d\n", // 6
    "unable to create security file %s: %s\n", // 7
    "unable to write security file %s: %s\n", // 8
    "Can't determine if the file system on which \"%s\" lives supports acls.\n", // 9
    "unable to get security descriptor for %s: %s\n", // 10
    "unable to set security descriptor for %s: %s\n", // 11
    "unable to set access control list for %s: %s\n", // 12
    "unable to determine the owner for %s: %s\n", // 13
    "unable to set the owner for %s: %s\n", // 14
    "unable to determine the primary group for %s: %s\n", // 15
    "unable to set the primary group for %s: %s\n", // 16
    "unable to get the supplementary group list for %s: %s\n", // 17
    "unable to create security descriptor for %s: %s\n", // 18
    "unable to get attribute for %s: %s\n", // 19
    "unable to set attribute for %s: %s\n", // 20
    "unable to get process user sid\n", // 21
    "unable to translate Unix UID %d to NT sid\n", // 22
    "unable to translate Unix GID %d to NT sid\n", // 23
    "unable to translate NT sid %s to Unix UID\n", // 24
    "unable to translate NT sid %s to Unix GID\n", // 25
    "protection on %s is out-of-synch with %s and %s\n", // 26
    "unknown style protections on %s: %s\nIf the object is in the VOB's source or derived object pool, please fix it\nwith \"pelltool checkvob -protections -pool\".\nFor other VOB objects, please fix it with \"pelltool protectvob\".\nOtherwise, please fix the storage directory with\n  \"%%QUORVELHOME%%\\etc\\utils\\fix_prot\".\n", // 27
    "unable to create directory %s: %s\n", // 28
    "unable to create file %s: %s\n", // 29
    "unable to remove %s: %s\n", // 30
    "", // 31
    "", // 32
    "", // 33
    "*WRONG*", // 34
    "Expected protections:\n", // 35
    "Actual protections:\n", // 36
    "    owner: %s  %s\n    group: %s  %s\n    mode:  0%.3o  %s\n", // 37
    "Expected ownership:\n", // 38
    "Actual ownership:\n", // 39
    "    owner: %s  %s\n    group: %s  %s\n", // 40
    "Needs readonly attribute set\n", // 41
    "Should not have readonly attribute set\n", // 42
    "Unknown style protections: %s\n", // 43
    "\1\1" "1BPlease re-login as the new owner \"%s\"\1\1" "0B and run \1\1" "1B\"protectvob -force\"\1\1" "0B to complete the protection.\n", // 44
    "No group \"quorvel\" found\n", // 45
    "No owner found in security descriptor\n", // 46
    "No group found in security descriptor\n", // 47
    "No ACL found in security descriptor\n", // 48
    "Wrong type of ACE found in ACL\n", // 49
    "Unable to parse ACL found in security descriptor\n", // 50
    "Bad \"Everyone\" ACE found or missing in ACL\n", // 51
    "Bad \"Creator Owner\" ACE found in ACL\n", // 52
    "Bad \"Administrators\" ACE found in ACL\n", // 53
    "Bad \"quorvel\" ACE found or missing in ACL\n", // 54
    "Bad group ACE found in ACL\n", // 55
    "Bad owner ACE found in ACL\n", // 56
    "unable to read ownership file %s: %s\n", // 57
    "corrupted ownership file %s found\n", // 58
    "unable to convert %s to NT sid\n", // 59
    "misprotected ownership file %s found\n", // 60
    "Protecting \"%s\"...\n", // 61
    "could not get an absolute pathname for %s\n", // 62
    "too many groups: unable to add group \"%s\"\n", // 63
    "group \"%s\" already added\n", // 64
    "group \"%s\" does not exist\n", // 65
    "unable to access file %s: %s\n", // 66
    "unable to retrieve file system ACL for path '%s': %s\n", // 67
    "unable to show ACL: %s\n", // 68
};
// The id is the row plus one: row 0 has id 1 and row 68 has id 69. Code that prints uses the row,
// so the two numbers must not be mixed up; row 44 is the re-login text, while id 44 belongs to row
// 43.
static const uint16_t server_id_nt_ids[] = {
    1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23,
    24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46,
    47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 69};
// A text added or lost by accident stops the build here, before later rows could shift under their
// callers. Swapped rows keep the count and are not noticed.
static_assert(sizeof server_id_nt_formats / sizeof server_id_nt_formats[0] == 69, "69 rows");
// The ids are matched to the texts by position, so both arrays need the same length.
static_assert(sizeof server_id_nt_ids / sizeof server_id_nt_ids[0] == 69, "one id a row");

// The 69 given to IMSG_COUNT_SET is a literal of its own: the assertions compare the arrays with
// 69 but do not look at this value, so a new row means changing it here as well.
static const imsg_msg_table server_id_nt_table = {
    "ks_lib", "server_id_nt", IMSG_COUNT_SET(69, 17), server_id_nt_formats, server_id_nt_ids};

// C linkage keeps the symbol name unmangled. The result points to static constant data, so it
// stays valid for the whole run and the caller must not free it.
extern "C" const struct imsg_msg_table *_server_id_nt_ks_msg_table_adr(void)
{
    return &server_id_nt_table;
}
