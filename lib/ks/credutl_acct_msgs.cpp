// Tables and texts of the account name services.
#include "credutl_acct_private.h"

namespace credutl_acct {

// {identifier, capacity, key bytes, value bytes, description, flags}; the
// identifiers are the GUIDs in their memory form.
const TableDef kTables[kTableCount] = {
    {{0x6B496F5B, 0x0247, 0x4B96, 0x91, 0x49, {0x84, 0xBE, 0xD8, 0x51, 0xAD, 0x93}},
     200, kNameKeyBytes, kAccountValueBytes, KeyKind::name, "User name->Passwd info", 0},
    {{0x4B302F4C, 0x4B5F, 0x4936, 0x8F, 0xEB, {0x98, 0xBD, 0x5F, 0x54, 0xB2, 0x63}},
     200, 4, kAccountValueBytes, KeyKind::id, "Uid->Passwd info", 1},
    {{0xA0DBCC4E, 0x2900, 0x46DA, 0x8A, 0x12, {0x8F, 0x73, 0x09, 0x15, 0xC2, 0x16}},
     200, kSidKeyBytes, kAccountValueBytes, KeyKind::sid, "Sid->Passwd info", 1},
    {{0xE529FE90, 0x033B, 0x11D3, 0x9F, 0x13, {0x00, 0x60, 0x08, 0x33, 0x15, 0x48}},
     200, 4, kGroupValueBytes, KeyKind::id, "Gid->Group info", 1},
    {{0x02680A20, 0x033C, 0x11D3, 0x9F, 0x13, {0x00, 0x60, 0x08, 0x33, 0x15, 0x48}},
     200, kNameKeyBytes, kGroupValueBytes, KeyKind::name, "Group name->Group info", 0},
    {{0x815C082D, 0x015C, 0x429C, 0x8E, 0x7F, {0x57, 0x29, 0xEF, 0xF2, 0xB4, 0xC5}},
     300, kSidKeyBytes, kGroupValueBytes, KeyKind::sid, "Sid->Group info", 1},
};

// Order of the cache listing.
const Table kDumpOrder[kTableCount] = {Table::uid_passwd, Table::name_passwd, Table::sid_passwd,
                                       Table::gid_group,  Table::name_group,  Table::sid_group};

// A plain name with no conversions or newline, unlike the listing formats below, whose conversions
// must match the printing call in number, order and type.
const char kNobody[] = "nobody";
const char kDumpTitle[] = "%s\n";
const char kDumpEmpty[] = "    Empty\n";
const char kDumpEnd[] = "\n";
// Needs the same id twice, for %d and for %x: id 1000 gives "1000 (0x3e8) -> ", and 0xFFFFFFFE
// shows as -2 (0xfffffffe). There is no newline, which leaves the line open for a record text.
const char kDumpIdKey[] = "    %d (0x%x) -> ";
const char kDumpTextKey[] = "    %s -> ";
// Takes ten arguments: the UID and the GID each go in twice, and a free text follows each pair.
const char kDumpAccount[] = "User: %s UID: %d (0x%x) %s Group: %s GID: %d (0x%x) %s Gecos: %s Home: %s\n";
// Key and record share one line here, with six arguments; kDumpGroup takes five, as its key is a
// text.
const char kDumpGidGroup[] = "    %d (0x%x) -> %s GID: %d (0x%x) %s\n";
const char kDumpGroup[] = "    %s -> %s GID: %d (0x%x) %s\n";

} // namespace credutl_acct
