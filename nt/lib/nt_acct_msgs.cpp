// Constant tables of the account services: the names of the well-known
// accounts, the account type names and the group-name encoding.
#include "nt_internal.h"

// Read-only data that ties well-known SIDs to their names, gives account types a printable form
// and supplies the symbols and numbers of the group-name encoding. Each row here holds a SID id,
// the domain part, the account name and the SID type. The domain part is an empty string, not
// null, for the universal SIDs such as Everyone. BUILTIN is the one row typed as a domain, and it
// carries the same text in both name columns. The count below is derived with sizeof, so it
// follows when rows are added or removed.
const nt_well_known_name nt_well_known_names[] = {
    {NT_WKSID_EVERYONE, "", "Everyone", NT_SID_TYPE_WELL_KNOWN_GROUP},
    {NT_WKSID_CREATOR_OWNER, "", "CREATOR OWNER", NT_SID_TYPE_WELL_KNOWN_GROUP},
    {NT_WKSID_CREATOR_GROUP, "", "CREATOR GROUP", NT_SID_TYPE_WELL_KNOWN_GROUP},
    {NT_WKSID_LOCAL, "", "LOCAL", NT_SID_TYPE_WELL_KNOWN_GROUP},
    {NT_WKSID_NULL, "", "NULL SID", NT_SID_TYPE_WELL_KNOWN_GROUP},
    {NT_WKSID_LOCAL_SYSTEM, "NT AUTHORITY", "SYSTEM", NT_SID_TYPE_WELL_KNOWN_GROUP},
    {NT_WKSID_NETWORK, "NT AUTHORITY", "NETWORK", NT_SID_TYPE_WELL_KNOWN_GROUP},
    {NT_WKSID_BATCH, "NT AUTHORITY", "BATCH", NT_SID_TYPE_WELL_KNOWN_GROUP},
    {NT_WKSID_INTERACTIVE, "NT AUTHORITY", "INTERACTIVE", NT_SID_TYPE_WELL_KNOWN_GROUP},
    {NT_WKSID_SERVICE, "NT AUTHORITY", "SERVICE", NT_SID_TYPE_WELL_KNOWN_GROUP},
    {NT_WKSID_AUTHENTICATED_USERS, "NT AUTHORITY", "Authenticated Users",
     NT_SID_TYPE_WELL_KNOWN_GROUP},
    {NT_WKSID_ANONYMOUS, "NT AUTHORITY", "ANONYMOUS LOGON", NT_SID_TYPE_WELL_KNOWN_GROUP},
    {NT_WKSID_PROXY, "NT AUTHORITY", "PROXY", NT_SID_TYPE_WELL_KNOWN_GROUP},
    {NT_WKSID_ENTERPRISE_DCS, "NT AUTHORITY", "ENTERPRISE DOMAIN CONTROLLERS",
     NT_SID_TYPE_WELL_KNOWN_GROUP},
    {NT_WKSID_SELF, "NT AUTHORITY", "SELF", NT_SID_TYPE_WELL_KNOWN_GROUP},
    {NT_WKSID_RESTRICTED, "NT AUTHORITY", "RESTRICTED", NT_SID_TYPE_WELL_KNOWN_GROUP},
    {NT_WKSID_TERMINAL_SERVER_USER, "NT AUTHORITY", "TERMINAL SERVER USER",
     NT_SID_TYPE_WELL_KNOWN_GROUP},
    {NT_WKSID_ADMINISTRATORS, "BUILTIN", "Administrators", NT_SID_TYPE_ALIAS},
    {NT_WKSID_POWER_USERS, "BUILTIN", "Power Users", NT_SID_TYPE_ALIAS},
    {NT_WKSID_BUILTIN_DOMAIN, "BUILTIN", "BUILTIN", NT_SID_TYPE_DOMAIN},
};
const size_t nt_well_known_name_count = sizeof nt_well_known_names / sizeof nt_well_known_names[0];

// Position is meaning here: the order follows the Windows SID_NAME_USE values, so 1 gives "User"
// and 5 gives "Well known group". Slots 0 and 8 share the text "Unknown", so a name cannot always
// be turned back into its number. With the bound fixed at 11, the last valid index is 10, and
// dropping a string would shift the later names and leave a null pointer at the end.
const char *const nt_account_type_names[11] = {
    "Unknown", "User", "Group", "Domain", "Alias", "Well known group", "Deleted account",
    "Invalid", "Unknown", "Computer", "Integrity level",
};

// The full name is the gecos text up to the first of these.
const char nt_gecos_stops[] = ",;:([<{";

// Group-name encoding: 64 symbols and the values mixed into them.
const char nt_qvgroup_alphabet[65] =
    "QxA7mZ2kR9vLbT4pWc0hN6sYf3jD8gKe1uHq5rUa_iVoXn-MtCwGzBlEySdFPJOI";
// Each value from 0 to 63 occurs exactly once, one entry for each symbol of the alphabet above.
// Changing a single number would repeat one value and lose another.
const unsigned char nt_qvgroup_mix[64] = {
    41, 7,  58, 22, 13, 60, 35, 2,  49, 27, 16, 63, 9,  30, 52, 44, 5,  38, 19, 57, 11, 33,
    0,  47, 24, 61, 14, 39, 28, 3,  55, 20, 46, 8,  31, 62, 17, 50, 25, 1,  42, 34, 12, 59,
    6,  37, 21, 53, 29, 4,  45, 18, 56, 10, 40, 26, 48, 15, 36, 23, 54, 32, 43, 51,
};
