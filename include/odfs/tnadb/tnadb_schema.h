/* The view database's schema: record, field, key and set numbers, the
 * in-memory layout of every record (as the engine reads and writes it, packed,
 * fields in dictionary order), and the table that builds the dictionary.
 *
 * A dbid is a record's database address with bit 31 set. Timevals and the
 * 64-bit size are stored as two 32-bit fields; compound keys follow the data
 * fields of their record. */
#ifndef ODFS_TNADB_TNADB_SCHEMA_H
#define ODFS_TNADB_TNADB_SCHEMA_H

#include <cstddef>
#include <cstdint>

struct dict_image;

/* Records. */
enum {
    DB_VOB = 10000,
    DB_DIR = 10001,
    DB_DIR_ENT = 10002,
    DB_INODE = 10003,
    DB_CR = 10004,
    DB_DO = 10005,
    DB_SUB_DO = 10006,
    DB_UNELEVATED_REF = 10007,
    DB_CR_FREE = 10008,
    DB_BYTES = 10009,
    DB_BYTES_SMALL = 10010,
    DB_BYTES_MED = 10011,
    VNS_DB_OBJ = 10012,
    DIR_VER = 10013,
    DIR_VER_ENT = 10014,
    VNS_DB_VER = 10015,
    VNS_SLINK = 10016,
    VNS_DB_ELEM = 10017,
    LR_SCOPE = 10018,
    VNS_VIEW = 10019
};

/* Sets. */
enum {
    DO_OID_SET = 20000,
    SUB_DO_SET = 20001,
    UNELEVATED_CR_SET = 20002,
    DB_BYTES_SET = 20003,
    DIR_ENT_SET = 20004,
    INODE_OID_SET = 20005,
    DIR_VER_ENT_SET = 20006,
    VER_NAME_SET = 20007,
    SLINK_NAME_SET = 20008,
    ELEM_VER_SET = 20009,
    LR_SCOPE_ENT_SET = 20010
};

/* Fields and keys the code names. */
enum {
    REPLICA_UUID = 0,
    VOB_REF_CNT = 1,
    VOB_GEN_NUM = 3,
    VOB_DEL_CNT = 4,
    VOB_BYTES_DBA = 5,
    VOB_FLAGS = 6,
    VOB_NODE_COUNTER = 9,
    VOB_ROOT_NODEID = 10,

    DIR_ENT_HASH = 2004,
    DIR_ENT_OFFSET = 2005,
    DIR_ENT_BYTES_DBA = 2006,
    DIR_ENT_NAME_STATE = 2007,
    DIR_ENT_KEY = 2010,
    DIR_ENT_HIJACK_VER = 2011,

    INODE_VOB_DBA = 3000,
    INODE_OID = 3001,
    INODE_FSTAT = 3002,
    INODE_FSTAT_USID_BYTES_DBA = 3017,
    INODE_FSTAT_GSID_BYTES_DBA = 3018,
    INODE_MTYPE = 3023,
    INODE_KEY = 3028,

    CR_PARENT_REF_CNT = 4000,
    DO_OID = 5001,
    DO_SESSION_HOLD = 5002,
    CR_FREE_LEN = 8000,
    CR_FREE_START = 8001,
    OWNER_DBA = 9000,

    VNS_OBJ_NODE_KEY = 12015,
    VNS_OBJ_OID_KEY = 12016,
    DIR_VER_KEY = 13006,
    DIR_VER_ENT_NAME_BYTES = 14001,
    DIR_VER_ENT_NODE_KEY = 14013,
    DIR_VER_ENT_NAME_KEY = 14014,
    VNS_VER_KEY = 15009,
    VNS_SLINK_TEXT_BYTES = 16002,
    VNS_SLINK_KEY = 16007,
    VNS_ELEM_CHECKEDOUT = 17006,
    VNS_ELEM_KEY = 17007,
    LR_SCOPE_OID = 18000,
    LR_SCOPE_NAME_HASH = 18001,
    LR_SCOPE_GN = 18002,
    LR_SCOPE_DONE_GN = 18003,
    LR_SCOPE_NAME_LEN = 18004,
    LR_SCOPE_NAME_BYTES = 18005
};

/* Inline room of texts kept in their record. */
enum {
    TNA_DB_VOB_TEXT_INLINE = 208,
    TNA_DB_NAME_INLINE = 25,
    TNA_DB_INODE_TEXT_INLINE = 74,
    TNA_DB_SID_INLINE = 30,
    TNA_DB_SID_MAX = 34,
    TNA_DB_BYTES_CHUNK = 90,
    TNA_DB_BYTES_MED_CHUNK = 232,
    TNA_DB_DIR_VER_ENT_NAME_INLINE = 144,
    TNA_DB_SLINK_TEXT_INLINE = 72,
    TNA_DB_LR_SCOPE_NAME_INLINE = 54,
    TNA_DB_SUB_DO_SLOTS = 14
};

#define TNA_DB_DBID_BIT 0x80000000u
#define TNA_DB_SCHEMA_VERSION 1

#pragma pack(push, 1)

struct tna_db_time_rec {
    uint32_t sec;
    uint32_t usec;
};

struct tna_db_vob_rec {
    uint8_t replica_uuid[16];
    uint32_t ref_cnt;
    uint32_t one;
    uint32_t gen_num;
    uint32_t del_cnt; /* must be 0 for the record to be deleted */
    uint32_t bytes_dba;
    uint16_t flags;
    uint16_t text_len;
    char text[TNA_DB_VOB_TEXT_INLINE];
    uint32_t node_counter;
    uint32_t root_nodeid;
};

struct tna_db_dir_rec {
    uint32_t zero;
};

struct tna_db_dir_ent_rec {
    uint32_t dir_dba;
    uint32_t vob_dba;
    uint8_t hijack_ver[16];
    uint8_t hijack_second[16];
    uint32_t name_hash;
    uint32_t offset;
    uint32_t bytes_dba;
    uint8_t name_state;
    uint16_t name_len;
    char name[TNA_DB_NAME_INLINE];
};

struct tna_db_fstat_rec {
    uint32_t type;
    uint32_t mode;
    uint32_t nlink;
    uint32_t fourth;
    uint32_t size_lo;
    uint32_t size_hi;
    tna_db_time_rec atime;
    tna_db_time_rec mtime;
    tna_db_time_rec ctime;
    tna_db_time_rec xtime;
};

struct tna_db_inode_rec {
    uint32_t vob_dba;
    uint8_t oid[16];
    tna_db_fstat_rec fstat;
    uint32_t usid_bytes_dba;
    uint32_t gsid_bytes_dba;
    uint16_t usid_len;
    uint16_t gsid_len;
    uint8_t usid[TNA_DB_SID_INLINE];
    uint8_t gsid[TNA_DB_SID_INLINE];
    uint32_t mtype;
    uint32_t generation;
    uint32_t text_bytes_dba;
    uint16_t text_len;
    char text[TNA_DB_INODE_TEXT_INLINE];
};

struct tna_db_cr_rec {
    uint32_t parent_ref_cnt;
    uint32_t crc;
    uint32_t offset;
    uint32_t length;
    uint32_t format;
};

struct tna_db_do_rec {
    uint8_t vob_uuid[16];
    uint8_t do_oid[16];
    uint32_t session_hold;
};

struct tna_db_sub_do_rec {
    uint8_t oids[TNA_DB_SUB_DO_SLOTS][16];
};

struct tna_db_unelevated_ref_rec {
    uint8_t vob_uuid[16];
};

struct tna_db_cr_free_rec {
    uint32_t len;
    uint32_t start;
};

struct tna_db_bytes_rec {
    uint32_t owner_dba;
    char data[TNA_DB_BYTES_CHUNK];
};

struct tna_db_bytes_med_rec {
    uint32_t owner_dba;
    char data[TNA_DB_BYTES_MED_CHUNK];
};

struct tna_db_vns_obj_rec {
    uint32_t vob_dbid;
    uint8_t oid[16];
    uint32_t mtype;
    uint32_t nodeid;
    uint32_t ftype;
    uint32_t mode;
    uint32_t elem_nodeid;
    tna_db_time_rec atime;
    tna_db_time_rec mtime;
    tna_db_time_rec ctime;
    tna_db_time_rec xtime;
};

struct tna_db_dir_ver_rec {
    uint32_t vob_dbid;
    uint32_t nodeid;
    uint32_t parent_nodeid;
    uint32_t mtype;
    uint16_t rddir_done;
    uint16_t saved;
};

struct tna_db_dir_ver_ent_rec {
    uint32_t vob_dbid;
    uint32_t name_bytes;
    uint32_t nodeid;
    uint32_t parent_nodeid;
    uint8_t scope_oid[16];
    uint32_t name_hash;
    uint32_t zero;
    uint32_t mtype;
    uint32_t valid;
    uint32_t scope_gn;
    uint16_t name_len;
    uint16_t remove_mark;
    char name[TNA_DB_DIR_VER_ENT_NAME_INLINE];
};

struct tna_db_vns_ver_rec {
    uint32_t vob_dbid;
    uint32_t nodeid;
    uint32_t ver_time_sec;
    uint32_t size_lo;
    uint32_t size_hi;
    uint32_t ver_time_usec;
    uint32_t fourth;
    uint32_t mtype;
    uint32_t stale;
};

struct tna_db_vns_slink_rec {
    uint32_t vob_dbid;
    uint32_t nodeid;
    uint32_t text_bytes;
    tna_db_time_rec link_time;
    uint16_t text_len;
    char text[TNA_DB_SLINK_TEXT_INLINE];
    uint8_t pad[2];
};

struct tna_db_vns_elem_rec {
    uint32_t vob_dbid;
    uint32_t nodeid;
    uint8_t co_ver_oid[16];
    tna_db_time_rec elem_time;
    uint32_t zero;
    uint32_t checkedout;
};

/* A load-rule scope (the default scope, "Automatic", included). What its
 * numbers mean -- the dump's Lr-Scope line carries them as they are:
 *
 * Invariant: an idle scope's gn is a number whose whole content the view
 * holds. Every object the server had in the scope at gn is in the view;
 * entries newer than gn may be there too (written by an update that never
 * committed), and the next update confirms or removes them. 0 means the
 * scope was never loaded whole: the next update asks for it whole.
 *
 * op_state 0 (idle): the next update asks the scope from gn.
 * op_state 2 (busy): an update or load began the scope and has neither
 *   ended it nor put it back -- its agent was killed, or a full disk
 *   refused the put-back. gn is then that update's number and says nothing
 *   about what the view holds: the next update asks from done_gn.
 * op_state 1 (removed): the configuration dropped the rule; the next update
 *   that commits deletes the scope.
 * done_gn: the number of the last update or load of the scope that ended
 *   (its entries were all settled at it); 0 - 1 while none has. A begin
 *   writes gn and the busy state only, never done_gn, so a scope left busy
 *   still names the last number the view completed. (Creating a scope, or
 *   setting the default scope's number, writes done_gn = gn - 1.)
 *
 * An update decides, once for each scope before its request, the number
 * it asks the scope from (0, done_gn or gn as above; never more than the
 * view's number for the default scope, which has no busy state). Its
 * commit ends each scope in a transaction of its own: the end removes what
 * was written after that number and not sent again, and leaves the scope
 * idle at the update's number with done_gn equal to it -- the scope now
 * holds that number's content whole, whatever later step of the commit
 * fails, and is never put back. If the update does not store its number,
 * every scope it began and did not end is put back to the number it was
 * asked from and made idle, which keeps the invariant however many updates
 * fail in a row. The default scope ends only in the transaction that
 * stores the view's number. */
struct tna_db_lr_scope_rec {
    uint8_t oid[16];
    uint32_t name_hash;
    uint32_t gn;
    uint32_t done_gn;
    uint32_t name_len;
    uint32_t name_bytes;
    uint16_t load_flags;
    uint16_t op_state;
    char name[TNA_DB_LR_SCOPE_NAME_INLINE];
    uint8_t pad[2];
};

struct tna_db_vns_view_rec {
    uint8_t view_uuid[16];
    uint32_t view_gn;
    uint32_t view_gn_first;
};

#pragma pack(pop)

/* Sizes fixed by the stored layout. */
static_assert(sizeof(tna_db_vob_rec) == 256, "DB_VOB");
static_assert(offsetof(tna_db_vob_rec, text) == 40, "DB_VOB text");
static_assert(sizeof(tna_db_dir_ent_rec) == 80, "DB_DIR_ENT");
static_assert(offsetof(tna_db_dir_ent_rec, offset) == 44, "DIR_ENT_OFFSET");
static_assert(offsetof(tna_db_dir_ent_rec, name) == 55, "DB_DIR_ENT name");
static_assert(sizeof(tna_db_fstat_rec) == 56, "stored attributes");
static_assert(sizeof(tna_db_inode_rec) == 236, "DB_INODE");
static_assert(offsetof(tna_db_inode_rec, usid_bytes_dba) == 76, "INODE_FSTAT_USID_BYTES_DBA");
static_assert(offsetof(tna_db_inode_rec, mtype) == 148, "INODE_MTYPE");
static_assert(sizeof(tna_db_cr_rec) == 20, "DB_CR");
static_assert(sizeof(tna_db_do_rec) == 36, "DB_DO");
static_assert(sizeof(tna_db_sub_do_rec) == 224, "DB_SUB_DO");
static_assert(sizeof(tna_db_bytes_rec) == 94, "DB_BYTES");
static_assert(sizeof(tna_db_bytes_med_rec) == 236, "DB_BYTES_MED");
static_assert(sizeof(tna_db_vns_obj_rec) == 72, "VNS_DB_OBJ");
static_assert(sizeof(tna_db_dir_ver_rec) == 20, "DIR_VER");
static_assert(sizeof(tna_db_dir_ver_ent_rec) == 200, "DIR_VER_ENT");
static_assert(offsetof(tna_db_dir_ver_ent_rec, name) == 56, "DIR_VER_ENT name");
static_assert(sizeof(tna_db_vns_ver_rec) == 36, "VNS_DB_VER");
static_assert(sizeof(tna_db_vns_slink_rec) == 96, "VNS_SLINK");
static_assert(sizeof(tna_db_vns_elem_rec) == 40, "VNS_DB_ELEM");
static_assert(offsetof(tna_db_vns_elem_rec, checkedout) == 36, "VNS_DB_ELEM checkedout");
static_assert(sizeof(tna_db_lr_scope_rec) == 96, "LR_SCOPE");
static_assert(sizeof(tna_db_vns_view_rec) == 24, "VNS_VIEW");

/* One row of the schema table. Kinds: 'D' data file, 'K' key file, 'R'
 * record (arg: file), 'F' field, 'G' group of the fields 'M' that follow it,
 * 'C' compound key (comps: field numbers), 'S' set (arg: owner record), 'E'
 * member (number: set, arg: record). key: 'n', 'u' unique or 'd' duplicates;
 * optional: optional-key bit + 1 (0 for an ordinary key). */
struct tna_db_schema_row {
    char kind;
    const char *name;
    int number;
    int arg;
    char type;
    int len;
    char key;
    int optional;
    bool is_unsigned;
    int comps[3];
};

extern const tna_db_schema_row tna_db_schema_table[];
extern const size_t tna_db_schema_rows;

/* Builds the dictionary from the table; every declaration must yield the
 * number its row gives. 0 or a negative status (the row's failure). */
int tna_db_schema_build(dict_image *out);

#endif
