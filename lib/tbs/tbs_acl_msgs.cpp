// Catalogue of the access-control list modules and their constant tables:
// identity kind names and the standard permission names.
#include "tbs_acl_private.h"

namespace {

// Supplies the constant data that the list code prints and parses with: message formats with their
// ids, reached through one accessor, and the name tables for identity kinds and permission bits. A
// message is picked by its position in the format array. The row enum in tbs_acl_private.h repeats
// those positions, so rows can be added at the end but not moved.
const char *const acl_formats[] = {
    "Unrecognized ACL identity type (%d).\n",
    "Unrecognized ACL identity type \"%s\".\n",
    "Unrecognized ACL permission: \"%s\".\n",
    "ACL identity's domain must not be empty.\n",
    "ACL identity's name must not be empty.\n",
    "%s: Problem decoding (possibly corrupt) ACL at or around byte offset %d\n",
    "Excluded ACL permission specified: \"%s\".\n",
    "Syntax error on line %d.\n",
    "Problem parsing identity \"%s\" on line %d.\n",
    "Problem parsing permission set \"%s\" on line %d: %s.\n",
    "Unable to set ACL entry for line %d: %s.\n",
    "Empty permission set.\n",
    "Each ACL entry has the form:\n    identity_type:identity access_type\n",
    "Identity %s must be a role.\n",
    "Role: %s is circularly defined.\n",
    "Unable to set role-identity binding for line %d.\n",
    "The role name \"%s\" is not defined in the specified policy.\n",
    "# <empty acl>\n",
    "    # <empty rolemap>\n",
    "    %s %s\n",
    "    %s\n",
    "      %s\n",
    "ACL identity's role name must not be empty.\n",
    "Unknown ACL identity: %s%s%s.\n",
    "Unable to convert identity \"%s\" to an account/group name.\n",
    "Each rolemap entry has the form: \"Role:identity --> identity_type:identity\"\n",
    "%s %s\n",
    "%*s",
    "      # <empty acl>\n",
    "Invalid role name \"%s\".\n",
};

// Runs parallel to the formats but has gaps, so row and id differ: row 7, the syntax error, has id
// 9.
const uint16_t acl_ids[] = {1,  2,  3,  4,  5,  6,  8,  9,  10, 11, 12, 15, 16, 21, 24,
                            25, 26, 27, 28, 29, 30, 31, 32, 33, 35, 36, 37, 38, 39, 40};

// The count of 30 is also written into acl_table, so a new row changes all of these places
// together.
static_assert(sizeof acl_formats / sizeof acl_formats[0] == 30, "thirty rows");
static_assert(sizeof acl_ids / sizeof acl_ids[0] == 30, "one id a row");

const imsg_msg_table acl_table = {"tbs_lib", "tbs_acl", IMSG_COUNT_SET(30, 4), acl_formats, acl_ids};

} // namespace

extern "C" const imsg_msg_table *_tbs_acl_tbs_msg_table_adr(void) { return &acl_table; }

// Indexed by the kind value, so the order must follow the kind constants. The parser compares with
// the same texts, so a changed name also changes what list files may contain.
const char *const tbs_acl_kind_names[8] = {"<id-kind-none>", "User",     "Group",       "Domain",
                                           "Everyone",       "Owner-User", "Owner-Group", "Role"};

// Single-bit rows stand before the wider rows that include them, such as Delete 0x00010000 before
// StandardOther 0x007F0000. Together the masks cover all 32 bits.
const strutl_flag_item_t tbs_acl_standard_perms[TBS_ACL_STANDARD_PERM_COUNT] = {
    {"SpecificOther", 0x0780FFFFu}, {"Delete", 0x00010000u},  {"AclRead", 0x00020000u},
    {"AclWrite", 0x00040000u},      {"StandardOther", 0x007F0000u}, {"Reserved", 0x08000000u},
    {"Full", 0x10000000u},          {"Execute", 0x20000000u}, {"Read", 0x80000000u},
    {"Change", 0x40000000u},        {"GenericOther", 0xF0000000u},
};

const char tbs_acl_trace_subsys[] = "tbs_acl";
const char tbs_acl_trace_no_usid[] = "Unable to convert \"%s\",\"%s\" to user SID.\n";
const char tbs_acl_trace_no_gsid[] = "Unable to convert \"%s\",\"%s\" to group SID.\n";
const char tbs_acl_trace_granted[] = "ACL permission is %sgranted.\n";
const char tbs_acl_trace_missing[] = "Missing:   0x%.8x.\n";
const char tbs_acl_trace_requested[] = "Requested: 0x%.8x.\n";
const char tbs_acl_trace_allowed[] = "Allowed:   0x%.8x.\n";
const char tbs_acl_trace_client[] = "Client: %s %s,%s";
const char tbs_acl_trace_group[] = ",%s";
const char tbs_acl_no_domain[] = "<<no domain>>";
