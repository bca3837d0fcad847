// Texts of the engine's error tables, indexed by -1 - code and -900 - code.
#include <cstddef>

namespace {
// Maps error codes to fixed texts through two tables private to the file, each read by one
// bounds-checked lookup. Callers turn the code into an index first, and an index outside the table
// gives a null pointer instead of a text. Position is the only link between code and text, so an
// entry inserted or removed in the middle shifts every later message. Code -7 gives index 6, "no
// current record"; the last entry, index 49, belongs to -50.
const char *const user_errors[] = {
    "database not opened",
    "invalid set",
    "invalid record",
    "invalid database",
    "invalid field name",
    "invalid db_address",
    "no current record",
    "set has no current owner",
    "set has no current member",
    "key value required",
    "invalid lock value",
    "record is owner of non-empty set(s)",
    "record is member of set(s)",
    "member already owned",
    "field is a compound key",
    "record not connected to set",
    "field is not a valid key",
    "record not legal owner of set",
    "record not legal member of set",
    "error in d_setpages (database open or bad param)",
    "incompatible dictionary file",
    "illegal attempt to delete system record",
    "illegal attempt to lock locked set/record",
    "attempt to access unlocked set/record",
    "transaction id not supplied",
    "transaction already active",
    "transaction not active",
    "transaction cannot begin due to locked files",
    "cannot free locks within a transaction",
    "too many changed database pages",
    "cannot update database outside a transaction",
    "exclusive access required",
    "write locks not allowed on static files",
    "unspecified or duplicate user id",
    "database, path or file name too long",
    "invalid file number was passed to d_renfile",
    "field is not an optional key field",
    "field is not defined in current record type",
    "record/field has/in a compound key",
    "invalid record or set number",
    "record/set not timestamped",
    "bad DBUSERID (contains non-alphanumeric)",
    "NetBIOS has not been installed on machine",
    "wrong # of elements in DBDPATH",
    "wrong # of elements in DBFPATH",
    "no current record type",
    "invalid country table sort string",
    "database not closed",
    "invalid pointer",
    "invalid internal ID",
};

// Order matters here too: -905 gives index 5, "error opening file", and the last entry, index 26,
// belongs to -926.
const char *const system_errors[] = {
    "no more space on file",
    "system error",
    "page fault",
    "no working file in dio",
    "unable to allocate sufficient memory",
    "error opening file",
    "unable to get access to database taf file",
    "database taf/log file error",
    "inconsistent database locks",
    "file record limit exceeded",
    "key file inconsistency",
    "maximum concurrent user limit exceeded",
    "error seeking in database file",
    "invalid file specified",
    "error reading from a database/overflow file",
    "lock manager synchronization error",
    "debug check interrupt",
    "network communications error",
    "auto-recovery in process",
    "error writing to a database/overflow file",
    "no lock manager is installed",
    "DBUSERID is already being used",
    "the lock manager is busy",
    "attempt to lock discarded memory",
    "db_ORLA Semaphore error",
    "error in Transaction Journaling File",
    "problem in shared memory lock manager",
};
}  // namespace

const char *engine_msgs_user(int index) {
    // The limit comes from the array itself, so a text appended at the end is reachable without a
    // change here. Code 0 gives index -1 and so null.
    if (index < 0 || static_cast<size_t>(index) >= sizeof user_errors / sizeof user_errors[0]) return nullptr;
    // The text is a string literal: it lasts for the whole run and must not be freed.
    return user_errors[index];
}

const char *engine_msgs_system(int index) {
    // Codes below -926 have no text: -942 gives index 42 and returns null, so the caller needs its
    // own fallback.
    if (index < 0 || static_cast<size_t>(index) >= sizeof system_errors / sizeof system_errors[0]) return nullptr;
    return system_errors[index];
}
