/* The text format of a view-database dump: one table that lists, for every
 * record keyword, its fields in order, and the token writers that put those
 * fields on a stream. The dump program writes with this table and the loader
 * reads with it, so the two cannot drift apart.
 *
 * A dump is a sequence of parts ("tarn_db.dump_file", then ".1", ".2", ...);
 * each starts with a "Ver" line and holds whole record lines, one record per
 * line, tokens separated by one blank. Field forms:
 *   hex32   lower-case hex without prefix
 *   hex64   the same, 64 bits wide
 *   dec     signed decimal
 *   uuid    the tbs text form of a uuid (one token)
 *   oid     the tbs text form of an oid (one token)
 *   sid     the raw text form of a SID (one token)
 *   text    " <len>:" then exactly len raw bytes (any bytes); len must stay
 *           below the field's limit; the reader appends a NUL
 *   bytes   the same form without a limit, stored without a NUL
 *   pairs   hex count P, then P pairs of uuid and oid
 *   oids    hex count Q, then Q oids
 *   uuids   hex count R, then R uuids
 *   attr_inode  type, mode (hex), owner sid, group sid, size (hex64), then
 *           atime, mtime, ctime, xtime, each as seconds and microseconds (hex)
 *   attr_ns (A11) type, mode, fileid (hex), then atime, mtime, ctime, xtime
 *           as seconds and microseconds (hex): eleven tokens
 * Attribute words that a record does not keep are written as 0. */
#ifndef ODFS_TNADB_TNAGENT_DB_DUMP_FMT_H
#define ODFS_TNADB_TNAGENT_DB_DUMP_FMT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "ks/credutl.h"
#include "tbs/tbs_fstat.h"
#include "tbs/tbs_uuid.h"

/* Names of the parts. Part 0 has the base name; part k adds "." and k. */
#define TNA_DB_DUMP_FILE "tarn_db.dump_file"
/* The format version written into every "Ver" line. */
#define TNA_DB_DUMP_VERSION 1
/* Longest keyword the reader accepts. */
#define TNA_DB_DUMP_KEYWORD_MAX 19
/* Longest uuid / oid and SID token the reader accepts. */
#define TNA_DB_DUMP_ID_TOKEN_MAX 128
#define TNA_DB_DUMP_SID_TOKEN_MAX 184
/* Counted-text limits (exclusive: the length must be smaller). */
#define TNA_DB_DUMP_TEXT_LIMIT 1024u
#define TNA_DB_DUMP_NAME_LIMIT 256u

enum tna_db_dump_kind {
    TNA_DUMP_HEX32,
    TNA_DUMP_HEX64,
    TNA_DUMP_DEC,
    TNA_DUMP_UUID,
    TNA_DUMP_OID,
    TNA_DUMP_SID,
    TNA_DUMP_TEXT,       /* limit in the field */
    TNA_DUMP_BYTES,      /* no limit */
    TNA_DUMP_PAIRS,      /* P (uuid, oid) pairs */
    TNA_DUMP_OIDS,       /* Q oids */
    TNA_DUMP_UUIDS,      /* R uuids */
    TNA_DUMP_ATTR_INODE, /* inode-order attribute block */
    TNA_DUMP_ATTR_NS     /* name-space-order attribute block (A11) */
};

struct tna_db_dump_field {
    tna_db_dump_kind kind;
    uint32_t limit; /* TNA_DUMP_TEXT only: lengths must be smaller */
    const char *name;
};

/* Record kinds, in the order in which the reader searches the table. */
enum tna_db_dump_rec {
    TNA_DUMP_REC_VER,
    TNA_DUMP_REC_VOB,
    TNA_DUMP_REC_INODE,
    TNA_DUMP_REC_NAME,
    TNA_DUMP_REC_CR,
    TNA_DUMP_REC_SETWORK,
    TNA_DUMP_REC_VNS_VIEW,
    TNA_DUMP_REC_LR_SCOPE,
    TNA_DUMP_REC_LR_REFUSALS,
    TNA_DUMP_REC_VNS_ELEMENT,
    TNA_DUMP_REC_VNS_ROOT_DIR,
    TNA_DUMP_REC_VNS_VERSION,
    TNA_DUMP_REC_VNS_SLINK,
    TNA_DUMP_REC_EOF,
    TNA_DUMP_REC_COUNT
};

struct tna_db_dump_keyword {
    tna_db_dump_rec rec;
    const char *keyword;
    const tna_db_dump_field *fields;
    size_t nfields;
};

/* ---- Field positions within each record (index into its field list). ---- */
enum { TNA_DUMP_VER_VERSION, TNA_DUMP_VER_PART, TNA_DUMP_VER_TIME, TNA_DUMP_VER_NFIELDS };
enum { TNA_DUMP_VOB_UUID, TNA_DUMP_VOB_NAME, TNA_DUMP_VOB_SETWORK, TNA_DUMP_VOB_HLINK, TNA_DUMP_VOB_NFIELDS };
enum {
    TNA_DUMP_INODE_VOB,
    TNA_DUMP_INODE_OID,
    TNA_DUMP_INODE_MTYPE,
    TNA_DUMP_INODE_ATTR, /* type, mode, owner, group, size, times */
    TNA_DUMP_INODE_TEXT,
    TNA_DUMP_INODE_NFIELDS
};
enum {
    TNA_DUMP_NAME_VOB,
    TNA_DUMP_NAME_DIR,
    TNA_DUMP_NAME_NAME,
    TNA_DUMP_NAME_TARGET,  /* null oid for a white-out */
    TNA_DUMP_NAME_FLAG0,   /* entry state 0x800 */
    TNA_DUMP_NAME_FLAG1,   /* entry state 0x20 (checked out) */
    TNA_DUMP_NAME_FLAG2,   /* entry state 0x200000 (hijacked) */
    TNA_DUMP_NAME_HIJACK1, /* hijack record's first oid */
    TNA_DUMP_NAME_HIJACK2, /* and its second */
    TNA_DUMP_NAME_NFIELDS
};
enum { TNA_DUMP_CR_FORMAT, TNA_DUMP_CR_BODY, TNA_DUMP_CR_DOS, TNA_DUMP_CR_SUBS, TNA_DUMP_CR_VOBS, TNA_DUMP_CR_NFIELDS };
enum { TNA_DUMP_SETWORK_VOBS, TNA_DUMP_SETWORK_NFIELDS };
enum { TNA_DUMP_VIEW_UUID, TNA_DUMP_VIEW_GN, TNA_DUMP_VIEW_GN_FIRST, TNA_DUMP_VIEW_NFIELDS };
/* Lr-Scope: the scope record's fields; what gn, done_gn and op_state mean is
   written once, at tna_db_lr_scope_rec in tnadb_schema.h. */
enum {
    TNA_DUMP_SCOPE_OID,
    TNA_DUMP_SCOPE_GN,
    TNA_DUMP_SCOPE_DONE_GN,
    TNA_DUMP_SCOPE_LOAD_FLAGS,
    TNA_DUMP_SCOPE_OP_STATE,
    TNA_DUMP_SCOPE_PATH,
    TNA_DUMP_SCOPE_NFIELDS
};
/* Lr-Refusals: what the scope's last update refused and must ask again (the
   text tna_db_set_lr_scope_refusals keeps), right after its Lr-Scope line,
   whose load flags keep the has-refusals bit to say it follows. The loader
   holds such a scope at gn 0 (asked whole) until this line is in. */
enum { TNA_DUMP_REFUSALS_SCOPE, TNA_DUMP_REFUSALS_TEXT, TNA_DUMP_REFUSALS_NFIELDS };
enum {
    TNA_DUMP_ELEM_VOB,
    TNA_DUMP_ELEM_OID,
    TNA_DUMP_ELEM_CO_OID, /* checked-out version, null when none */
    TNA_DUMP_ELEM_MTYPE,  /* value A */
    TNA_DUMP_ELEM_TIME_SEC,
    TNA_DUMP_ELEM_TIME_USEC,
    TNA_DUMP_ELEM_CHECKEDOUT, /* value B */
    TNA_DUMP_ELEM_ATTR,
    TNA_DUMP_ELEM_NFIELDS
};
enum {
    TNA_DUMP_ROOT_VOB,
    TNA_DUMP_ROOT_ELEM_OID, /* OID A */
    TNA_DUMP_ROOT_VER_OID,  /* the object */
    TNA_DUMP_ROOT_SCOPE,    /* OID C */
    TNA_DUMP_ROOT_SCOPE_GN, /* value A */
    TNA_DUMP_ROOT_TIME_SEC,
    TNA_DUMP_ROOT_TIME_USEC,
    TNA_DUMP_ROOT_F1, /* entry valid */
    TNA_DUMP_ROOT_F2, /* rddir_done (0 for a non-directory) */
    TNA_DUMP_ROOT_F3, /* stale */
    TNA_DUMP_ROOT_F4, /* saved (0 for a non-directory) */
    TNA_DUMP_ROOT_ATTR,
    TNA_DUMP_ROOT_NFIELDS
};
enum {
    TNA_DUMP_VER_VOB,
    TNA_DUMP_VER_PARENT,
    TNA_DUMP_VER_ELEM_OID, /* OID B */
    TNA_DUMP_VER_VER_OID,  /* the object */
    TNA_DUMP_VER_SCOPE,    /* OID D */
    TNA_DUMP_VER_SCOPE_GN, /* value A */
    TNA_DUMP_VER_MTYPE,    /* value B */
    TNA_DUMP_VER_TIME_SEC,
    TNA_DUMP_VER_TIME_USEC,
    TNA_DUMP_VER_F1,
    TNA_DUMP_VER_F2,
    TNA_DUMP_VER_F3,
    TNA_DUMP_VER_F4,
    TNA_DUMP_VER_SIZE,
    TNA_DUMP_VER_ATTR,
    TNA_DUMP_VER_NAME,
    TNA_DUMP_VERSION_NFIELDS
};
enum {
    TNA_DUMP_SLINK_VOB,
    TNA_DUMP_SLINK_PARENT,
    TNA_DUMP_SLINK_OID,
    TNA_DUMP_SLINK_SCOPE,    /* OID C */
    TNA_DUMP_SLINK_SCOPE_GN, /* value A */
    TNA_DUMP_SLINK_TIME_SEC,
    TNA_DUMP_SLINK_TIME_USEC,
    TNA_DUMP_SLINK_VALID, /* 0 makes the reader clear the link's flags */
    TNA_DUMP_SLINK_ATTR,
    TNA_DUMP_SLINK_NAME,
    TNA_DUMP_SLINK_TEXT,
    TNA_DUMP_SLINK_NFIELDS
};

/* ---- The table. ---- */
inline constexpr tna_db_dump_field tna_db_dump_ver_fields[] = {
    {TNA_DUMP_DEC, 0, "version"},
    {TNA_DUMP_DEC, 0, "part"},
    {TNA_DUMP_HEX32, 0, "start time"},
};
inline constexpr tna_db_dump_field tna_db_dump_vob_fields[] = {
    {TNA_DUMP_UUID, 0, "replica uuid"},
    {TNA_DUMP_TEXT, TNA_DB_DUMP_TEXT_LIMIT, "vob text"},
    {TNA_DUMP_HEX32, 0, "setwork flag"},
    {TNA_DUMP_HEX32, 0, "hlink flag"},
};
inline constexpr tna_db_dump_field tna_db_dump_inode_fields[] = {
    {TNA_DUMP_UUID, 0, "vob uuid"},
    {TNA_DUMP_OID, 0, "oid"},
    {TNA_DUMP_HEX32, 0, "mtype"},
    {TNA_DUMP_ATTR_INODE, 0, "attributes"},
    {TNA_DUMP_TEXT, TNA_DB_DUMP_TEXT_LIMIT, "text"},
};
inline constexpr tna_db_dump_field tna_db_dump_name_fields[] = {
    {TNA_DUMP_UUID, 0, "vob uuid"},
    {TNA_DUMP_OID, 0, "directory oid"},
    {TNA_DUMP_TEXT, TNA_DB_DUMP_NAME_LIMIT, "name"},
    {TNA_DUMP_OID, 0, "target oid"},
    {TNA_DUMP_HEX32, 0, "flag 0x800"},
    {TNA_DUMP_HEX32, 0, "flag checked out"},
    {TNA_DUMP_HEX32, 0, "flag hijacked"},
    {TNA_DUMP_OID, 0, "hijack oid"},
    {TNA_DUMP_OID, 0, "hijack second oid"},
};
inline constexpr tna_db_dump_field tna_db_dump_cr_fields[] = {
    {TNA_DUMP_HEX32, 0, "format"},
    {TNA_DUMP_BYTES, 0, "body"},
    {TNA_DUMP_PAIRS, 0, "derived objects"},
    {TNA_DUMP_OIDS, 0, "sub-derived objects"},
    {TNA_DUMP_UUIDS, 0, "vob references"},
};
inline constexpr tna_db_dump_field tna_db_dump_setwork_fields[] = {
    {TNA_DUMP_UUIDS, 0, "vobs"},
};
inline constexpr tna_db_dump_field tna_db_dump_view_fields[] = {
    {TNA_DUMP_UUID, 0, "view uuid"},
    {TNA_DUMP_HEX32, 0, "gn"},
    {TNA_DUMP_HEX32, 0, "first gn"},
};
inline constexpr tna_db_dump_field tna_db_dump_scope_fields[] = {
    {TNA_DUMP_OID, 0, "scope oid"},
    {TNA_DUMP_HEX32, 0, "gn"},
    {TNA_DUMP_HEX32, 0, "done gn"},
    {TNA_DUMP_HEX32, 0, "load flags"},
    {TNA_DUMP_HEX32, 0, "op state"},
    {TNA_DUMP_TEXT, TNA_DB_DUMP_TEXT_LIMIT, "path"},
};
inline constexpr tna_db_dump_field tna_db_dump_refusals_fields[] = {
    {TNA_DUMP_OID, 0, "scope oid"},
    {TNA_DUMP_BYTES, 0, "refusals"},
};
inline constexpr tna_db_dump_field tna_db_dump_elem_fields[] = {
    {TNA_DUMP_UUID, 0, "vob uuid"},
    {TNA_DUMP_OID, 0, "element oid"},
    {TNA_DUMP_OID, 0, "checked-out oid"},
    {TNA_DUMP_HEX32, 0, "mtype"},
    {TNA_DUMP_HEX32, 0, "time sec"},
    {TNA_DUMP_HEX32, 0, "time usec"},
    {TNA_DUMP_HEX32, 0, "checkedout"},
    {TNA_DUMP_ATTR_NS, 0, "attributes"},
};
inline constexpr tna_db_dump_field tna_db_dump_root_fields[] = {
    {TNA_DUMP_UUID, 0, "vob uuid"},
    {TNA_DUMP_OID, 0, "element oid"},
    {TNA_DUMP_OID, 0, "version oid"},
    {TNA_DUMP_OID, 0, "scope oid"},
    {TNA_DUMP_HEX32, 0, "scope gn"},
    {TNA_DUMP_HEX32, 0, "time sec"},
    {TNA_DUMP_HEX32, 0, "time usec"},
    {TNA_DUMP_HEX32, 0, "valid"},
    {TNA_DUMP_HEX32, 0, "rddir done"},
    {TNA_DUMP_HEX32, 0, "stale"},
    {TNA_DUMP_HEX32, 0, "saved"},
    {TNA_DUMP_ATTR_NS, 0, "attributes"},
};
inline constexpr tna_db_dump_field tna_db_dump_version_fields[] = {
    {TNA_DUMP_UUID, 0, "vob uuid"},
    {TNA_DUMP_OID, 0, "parent oid"},
    {TNA_DUMP_OID, 0, "element oid"},
    {TNA_DUMP_OID, 0, "version oid"},
    {TNA_DUMP_OID, 0, "scope oid"},
    {TNA_DUMP_HEX32, 0, "scope gn"},
    {TNA_DUMP_HEX32, 0, "mtype"},
    {TNA_DUMP_HEX32, 0, "time sec"},
    {TNA_DUMP_HEX32, 0, "time usec"},
    {TNA_DUMP_HEX32, 0, "valid"},
    {TNA_DUMP_HEX32, 0, "rddir done"},
    {TNA_DUMP_HEX32, 0, "stale"},
    {TNA_DUMP_HEX32, 0, "saved"},
    {TNA_DUMP_HEX64, 0, "size"},
    {TNA_DUMP_ATTR_NS, 0, "attributes"},
    {TNA_DUMP_TEXT, TNA_DB_DUMP_NAME_LIMIT, "name"},
};
inline constexpr tna_db_dump_field tna_db_dump_slink_fields[] = {
    {TNA_DUMP_UUID, 0, "vob uuid"},
    {TNA_DUMP_OID, 0, "parent oid"},
    {TNA_DUMP_OID, 0, "link oid"},
    {TNA_DUMP_OID, 0, "scope oid"},
    {TNA_DUMP_HEX32, 0, "scope gn"},
    {TNA_DUMP_HEX32, 0, "time sec"},
    {TNA_DUMP_HEX32, 0, "time usec"},
    {TNA_DUMP_HEX32, 0, "valid"},
    {TNA_DUMP_ATTR_NS, 0, "attributes"},
    {TNA_DUMP_TEXT, TNA_DB_DUMP_NAME_LIMIT, "name"},
    {TNA_DUMP_TEXT, TNA_DB_DUMP_TEXT_LIMIT, "link text"},
};

#define TNA_DB_DUMP_ROW(rec, kw, fields) {rec, kw, fields, sizeof(fields) / sizeof(fields[0])}
/* Searched in this order; keywords compare case-sensitively. */
inline constexpr tna_db_dump_keyword tna_db_dump_keywords[TNA_DUMP_REC_COUNT] = {
    TNA_DB_DUMP_ROW(TNA_DUMP_REC_VER, "Ver", tna_db_dump_ver_fields),
    TNA_DB_DUMP_ROW(TNA_DUMP_REC_VOB, "Vob", tna_db_dump_vob_fields),
    TNA_DB_DUMP_ROW(TNA_DUMP_REC_INODE, "Inode", tna_db_dump_inode_fields),
    TNA_DB_DUMP_ROW(TNA_DUMP_REC_NAME, "Name", tna_db_dump_name_fields),
    TNA_DB_DUMP_ROW(TNA_DUMP_REC_CR, "Cr", tna_db_dump_cr_fields),
    TNA_DB_DUMP_ROW(TNA_DUMP_REC_SETWORK, "Setwork", tna_db_dump_setwork_fields),
    TNA_DB_DUMP_ROW(TNA_DUMP_REC_VNS_VIEW, "Vns-View", tna_db_dump_view_fields),
    TNA_DB_DUMP_ROW(TNA_DUMP_REC_LR_SCOPE, "Lr-Scope", tna_db_dump_scope_fields),
    TNA_DB_DUMP_ROW(TNA_DUMP_REC_LR_REFUSALS, "Lr-Refusals", tna_db_dump_refusals_fields),
    TNA_DB_DUMP_ROW(TNA_DUMP_REC_VNS_ELEMENT, "Vns-Element", tna_db_dump_elem_fields),
    TNA_DB_DUMP_ROW(TNA_DUMP_REC_VNS_ROOT_DIR, "Vns-Root-Dir", tna_db_dump_root_fields),
    TNA_DB_DUMP_ROW(TNA_DUMP_REC_VNS_VERSION, "Vns-Version", tna_db_dump_version_fields),
    TNA_DB_DUMP_ROW(TNA_DUMP_REC_VNS_SLINK, "Vns-Slink", tna_db_dump_slink_fields),
    {TNA_DUMP_REC_EOF, "Eof", nullptr, 0},
};
#undef TNA_DB_DUMP_ROW

static_assert(sizeof(tna_db_dump_ver_fields) / sizeof(tna_db_dump_field) == TNA_DUMP_VER_NFIELDS, "Ver");
static_assert(sizeof(tna_db_dump_vob_fields) / sizeof(tna_db_dump_field) == TNA_DUMP_VOB_NFIELDS, "Vob");
static_assert(sizeof(tna_db_dump_inode_fields) / sizeof(tna_db_dump_field) == TNA_DUMP_INODE_NFIELDS, "Inode");
static_assert(sizeof(tna_db_dump_name_fields) / sizeof(tna_db_dump_field) == TNA_DUMP_NAME_NFIELDS, "Name");
static_assert(sizeof(tna_db_dump_cr_fields) / sizeof(tna_db_dump_field) == TNA_DUMP_CR_NFIELDS, "Cr");
static_assert(sizeof(tna_db_dump_setwork_fields) / sizeof(tna_db_dump_field) == TNA_DUMP_SETWORK_NFIELDS, "Setwork");
static_assert(sizeof(tna_db_dump_view_fields) / sizeof(tna_db_dump_field) == TNA_DUMP_VIEW_NFIELDS, "Vns-View");
static_assert(sizeof(tna_db_dump_scope_fields) / sizeof(tna_db_dump_field) == TNA_DUMP_SCOPE_NFIELDS, "Lr-Scope");
static_assert(sizeof(tna_db_dump_refusals_fields) / sizeof(tna_db_dump_field) == TNA_DUMP_REFUSALS_NFIELDS,
              "Lr-Refusals");
static_assert(sizeof(tna_db_dump_elem_fields) / sizeof(tna_db_dump_field) == TNA_DUMP_ELEM_NFIELDS, "Vns-Element");
static_assert(sizeof(tna_db_dump_root_fields) / sizeof(tna_db_dump_field) == TNA_DUMP_ROOT_NFIELDS, "Vns-Root-Dir");
static_assert(sizeof(tna_db_dump_version_fields) / sizeof(tna_db_dump_field) == TNA_DUMP_VERSION_NFIELDS,
              "Vns-Version");
static_assert(sizeof(tna_db_dump_slink_fields) / sizeof(tna_db_dump_field) == TNA_DUMP_SLINK_NFIELDS, "Vns-Slink");

/* The row of a keyword (exact, case-sensitive match), or null. */
const tna_db_dump_keyword *tna_db_dump_find_keyword(const char *word);

/* ---- Values of one record, in table order. ----
 * One value per field; the field's kind says which members count:
 *   hex32, dec: u32 (dec as its two's-complement bits); hex64: u64;
 *   uuid: uuid; oid: oid; sid: sid;
 *   text, bytes: bytes and len (not NUL-terminated on the writer's side);
 *   pairs: count, uuids[count], oids[count]; oids: count, oids;
 *   uuids: count, uuids;
 *   attr_inode: attr.type, mode, usid, gsid, size and the four times;
 *   attr_ns: attr.type, mode, ino (the fileid) and the four times. */
struct tna_db_dump_value {
    uint32_t u32;
    uint64_t u64;
    tbs_uuid_t uuid;
    tbs_oid_t oid;
    credutl_sid_t sid;
    const char *bytes;
    size_t len;
    uint32_t count;
    const tbs_uuid_t *uuids;
    const tbs_oid_t *oids;
    tbs_fstat_db_t attr;
};

/* ---- Token writers. ----
 * Each writes one field with its leading blank (the keyword comes first
 * without one) and returns 0, or -1 with errno set when the stream failed. */
int tna_db_dump_put_keyword(FILE *f, const char *keyword);
int tna_db_dump_put_hex32(FILE *f, uint32_t v);
int tna_db_dump_put_hex64(FILE *f, uint64_t v);
int tna_db_dump_put_dec(FILE *f, int32_t v);
int tna_db_dump_put_uuid(FILE *f, const tbs_uuid_t *uuid);
int tna_db_dump_put_oid(FILE *f, const tbs_oid_t *oid);
int tna_db_dump_put_sid(FILE *f, const credutl_sid_t *sid);
/* " <len>:" and the bytes in one write (none when len is 0). */
int tna_db_dump_put_counted(FILE *f, const void *bytes, size_t len);
int tna_db_dump_put_attr_inode(FILE *f, const tbs_fstat_db_t *attr);
int tna_db_dump_put_attr_ns(FILE *f, const tbs_fstat_db_t *attr);
int tna_db_dump_put_end(FILE *f);

/* One whole record line appended to *out: the keyword, every field of row
 * with its value and the newline. -1 with errno EOVERFLOW, and *out as it
 * was, when a text is longer than its field allows. */
int tna_db_dump_format_record(std::string *out, const tna_db_dump_keyword *row, const tna_db_dump_value *values);
/* One whole record line: the keyword, every field of row with its value
 * (values[i] for row->fields[i]) and the newline. A text longer than its
 * field allows is refused with errno EOVERFLOW before anything is written.
 * The line goes out with one write. */
int tna_db_dump_put_record(FILE *f, const tna_db_dump_keyword *row, const tna_db_dump_value *values);

#endif
