// Tables and texts of the account name services (credutl_acct_msgs.cpp).
#ifndef KS_CREDUTL_ACCT_PRIVATE_H
#define KS_CREDUTL_ACCT_PRIVATE_H

#include <cstdint>

#include "tbs/tbs_uuid.h"

namespace credutl_acct {

// Declares the sizes, row layout and texts shared by the six lookup tables and their listing. Each
// row of kTables pairs a key of some KeyKind with an account or group value of fixed size.
const uint32_t kNameKeyBytes = 257;
const uint32_t kSidKeyBytes = 34;
const uint32_t kAccountValueBytes = 1036;
const uint32_t kGroupValueBytes = 364;
const int kTableCount = 6;

enum class KeyKind { name, id, sid };
// The enumerators stand in the row order of kTables, so a change to either needs the other;
// kDumpOrder is a separate order.
enum class Table { name_passwd, uid_passwd, sid_passwd, gid_group, name_group, sid_group };

struct TableDef {
    tbs_uuid_t id;
    uint32_t capacity, key_bytes, value_bytes;
    KeyKind key;
    const char *description;
    uint32_t flags;
};

extern const TableDef kTables[kTableCount];
extern const Table kDumpOrder[kTableCount];

extern const char kNobody[];
extern const char kDumpTitle[];
extern const char kDumpEmpty[];
extern const char kDumpEnd[];
extern const char kDumpIdKey[];
extern const char kDumpTextKey[];
extern const char kDumpAccount[];
extern const char kDumpGidGroup[];
extern const char kDumpGroup[];

} // namespace credutl_acct

#endif
