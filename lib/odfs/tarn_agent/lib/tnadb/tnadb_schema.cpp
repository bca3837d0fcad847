// The reviewed schema table of the view database and its dictionary build.
#include "odfs/tnadb/tnadb_schema.h"

#include <utility>
#include <vector>

#include "dbengine/eng_dict.h"

namespace {

// Files: the engine opens at most eight at once, so related records share.
enum { F_VOB = 0, F_INODE, F_DIR_ENT, F_BYTES, F_CR, F_VNS, F_KEYS };

// No file row carries a page size; the builder takes this one value for the whole dictionary.
const int kPageSize = 4096;
const int kKeysPerNode = 100;

} // namespace

// Each macro fills one row in the order kind, name, number, arg, type, len, key, optional,
// is_unsigned, comps. The number is what the builder must hand back for that row, and arg changes
// meaning with the kind: keys per node, file, set owner or member record.
#define FILE_D(name, n) {'D', name, n, 0, 0, 0, 'n', 0, false, {0, 0, 0}}
#define FILE_K(name, n) {'K', name, n, kKeysPerNode, 0, 0, 'n', 0, false, {0, 0, 0}}
#define REC(name, n, file) {'R', name, n, file, 0, 0, 'n', 0, false, {0, 0, 0}}
#define FLD(name, n, type, len) {'F', name, n, 0, type, len, 'n', 0, true, {0, 0, 0}}
#define KEY(name, n, type, len, key) {'F', name, n, 0, type, len, key, 0, true, {0, 0, 0}}
// The bit is stored plus one, so that 0 in the optional slot can mean a field that is no optional
// key; bit 0 is therefore stored as 1.
#define OPTKEY(name, n, type, len, key, bit) {'F', name, n, 0, type, len, key, (bit) + 1, true, {0, 0, 0}}
// The length must equal the total of the MEM rows that follow, 4 bytes each: INODE_FSTAT has 14 of
// them, 14 * 4 = 56. The build moves all later fields of the record back by this length, so a
// wrong value would misplace them.
#define GRP(name, n, len) {'G', name, n, 0, 'g', len, 'n', 0, false, {0, 0, 0}}
#define MEM(name, n) {'M', name, n, 0, 'i', 4, 'n', 0, true, {0, 0, 0}}
// The components a, b and c are field numbers of the record, with 0 for an unused slot.
#define CMP(name, n, key, a, b, c) {'C', name, n, 0, 'k', 0, key, 0, false, {a, b, c}}
#define SET(name, n, owner) {'S', name, n, owner, 0, 0, 'n', 0, false, {0, 0, 0}}
// A membership has no number of its own: the number slot holds the set and arg the member record.
#define MBR(set, rec) {'E', #set, set, rec, 0, 0, 'n', 0, false, {0, 0, 0}}
#define U32(name, n) FLD(name, n, 'i', 4)
#define U16(name, n) FLD(name, n, 's', 2)
// In field rows comps names no key components; the build passes it to the builder's field call as
// it stands. BYTES and TEXT rows differ only in its second value, 1 against 0.
#define BYTES(name, n, len) {'F', name, n, 0, 'c', len, 'n', 0, false, {len, 1, 0}}
#define TEXT(name, n, len) {'F', name, n, 0, 'c', len, 'n', 0, false, {len, 0, 0}}
#define OID16(name, n) BYTES(name, n, 16)
#define OIDKEY(name, n, key) {'F', name, n, 0, 'c', 16, key, 0, false, {16, 1, 0}}
// Expands to two rows and uses up two field numbers: OBJ_ATIME at 12007 also takes 12008, so the
// next field starts at 12009.
#define TIME(name, n) U32(name "_SEC", n), U32(name "_USEC", n + 1)

// Order matters throughout. Fields belong to the REC row above them, MEM rows must directly follow
// their GRP row, and numbers run upwards without gaps, in steps of 1000 from record to record.
// Inserting a field in the middle of a record means renumbering the ones after it, together with
// the CMP rows that name them.
const tna_db_schema_row tna_db_schema_table[] = {
    FILE_D("tarn_db.d00", F_VOB),
    FILE_D("tarn_db.d01", F_INODE),
    FILE_D("tarn_db.d02", F_DIR_ENT),
    FILE_D("tarn_db.d03", F_BYTES),
    FILE_D("tarn_db.d04", F_CR),
    FILE_D("tarn_db.d05", F_VNS),
    FILE_K("tarn_db.k00", F_KEYS),

    REC("DB_VOB", DB_VOB, F_VOB),
    OIDKEY("REPLICA_UUID", 0, 'u'),
    U32("VOB_REF_CNT", 1),
    U32("VOB_ONE", 2),
    U32("VOB_GEN_NUM", 3),
    U32("VOB_DEL_CNT", 4),
    U32("VOB_BYTES_DBA", 5),
    U16("VOB_FLAGS", 6),
    U16("VOB_TEXT_LEN", 7),
    TEXT("VOB_TEXT", 8, TNA_DB_VOB_TEXT_INLINE),
    U32("VOB_NODE_COUNTER", 9),
    U32("VOB_ROOT_NODEID", 10),

    REC("DB_DIR", DB_DIR, F_INODE),
    U32("DIR_ZERO", 1000),

    REC("DB_DIR_ENT", DB_DIR_ENT, F_DIR_ENT),
    U32("DIR_ENT_DIR_DBA", 2000),
    U32("DIR_ENT_VOB_DBA", 2001),
    OID16("DIR_ENT_HIJACK_OID", 2002),
    OID16("DIR_ENT_HIJACK_SECOND", 2003),
    U32("DIR_ENT_HASH", 2004),
    U32("DIR_ENT_OFFSET", 2005),
    U32("DIR_ENT_BYTES_DBA", 2006),
    BYTES("DIR_ENT_NAME_STATE", 2007, 1),
    U16("DIR_ENT_NAME_LEN", 2008),
    TEXT("DIR_ENT_NAME", 2009, TNA_DB_NAME_INLINE),
    CMP("DIR_ENT_KEY", 2010, 'd', 2000, 2004, 0),
    CMP("DIR_ENT_HIJACK_VER", 2011, 'd', 2002, 0, 0),

    REC("DB_INODE", DB_INODE, F_INODE),
    U32("INODE_VOB_DBA", 3000),
    OID16("INODE_OID", 3001),
    GRP("INODE_FSTAT", 3002, 56),
    MEM("INODE_FSTAT_TYPE", 3003),
    MEM("INODE_FSTAT_MODE", 3004),
    MEM("INODE_FSTAT_NLINK", 3005),
    MEM("INODE_FSTAT_FOURTH", 3006),
    MEM("INODE_FSTAT_SIZE_LO", 3007),
    MEM("INODE_FSTAT_SIZE_HI", 3008),
    MEM("INODE_FSTAT_ATIME_SEC", 3009),
    MEM("INODE_FSTAT_ATIME_USEC", 3010),
    MEM("INODE_FSTAT_MTIME_SEC", 3011),
    MEM("INODE_FSTAT_MTIME_USEC", 3012),
    MEM("INODE_FSTAT_CTIME_SEC", 3013),
    MEM("INODE_FSTAT_CTIME_USEC", 3014),
    MEM("INODE_FSTAT_XTIME_SEC", 3015),
    MEM("INODE_FSTAT_XTIME_USEC", 3016),
    U32("INODE_FSTAT_USID_BYTES_DBA", 3017),
    U32("INODE_FSTAT_GSID_BYTES_DBA", 3018),
    U16("INODE_USID_LEN", 3019),
    U16("INODE_GSID_LEN", 3020),
    BYTES("INODE_USID", 3021, TNA_DB_SID_INLINE),
    BYTES("INODE_GSID", 3022, TNA_DB_SID_INLINE),
    U32("INODE_MTYPE", 3023),
    U32("INODE_GENERATION", 3024),
    U32("INODE_TEXT_BYTES_DBA", 3025),
    U16("INODE_TEXT_LEN", 3026),
    TEXT("INODE_TEXT", 3027, TNA_DB_INODE_TEXT_INLINE),
    CMP("INODE_KEY", 3028, 'u', 3000, 3001, 0),

    REC("DB_CR", DB_CR, F_CR),
    U32("CR_PARENT_REF_CNT", 4000),
    U32("CR_CRC", 4001),
    U32("CR_OFFSET", 4002),
    U32("CR_LENGTH", 4003),
    U32("CR_FORMAT", 4004),

    REC("DB_DO", DB_DO, F_CR),
    OID16("DO_VOB_UUID", 5000),
    OIDKEY("DO_OID", 5001, 'u'),
    OPTKEY("DO_SESSION_HOLD", 5002, 'i', 4, 'd', 0),

    REC("DB_SUB_DO", DB_SUB_DO, F_CR),
    BYTES("SUB_DO_OIDS", 6000, 16 * TNA_DB_SUB_DO_SLOTS),

    REC("DB_UNELEVATED_REF", DB_UNELEVATED_REF, F_CR),
    OID16("UNELEVATED_VOB_UUID", 7000),

    REC("DB_CR_FREE", DB_CR_FREE, F_CR),
    KEY("CR_FREE_LEN", 8000, 'i', 4, 'd'),
    KEY("CR_FREE_START", 8001, 'i', 4, 'u'),

    REC("DB_BYTES", DB_BYTES, F_BYTES),
    U32("OWNER_DBA", 9000),
    BYTES("BYTES_DATA", 9001, TNA_DB_BYTES_CHUNK),
    REC("DB_BYTES_SMALL", DB_BYTES_SMALL, F_BYTES),
    U32("SMALL_OWNER_DBA", 10000),
    BYTES("SMALL_DATA", 10001, TNA_DB_BYTES_CHUNK),
    REC("DB_BYTES_MED", DB_BYTES_MED, F_BYTES),
    U32("MED_OWNER_DBA", 11000),
    BYTES("MED_DATA", 11001, TNA_DB_BYTES_MED_CHUNK),

    REC("VNS_DB_OBJ", VNS_DB_OBJ, F_VNS),
    U32("OBJ_VOB_DBID", 12000),
    OID16("OBJ_OID", 12001),
    U32("OBJ_MTYPE", 12002),
    U32("OBJ_NODEID", 12003),
    U32("OBJ_FTYPE", 12004),
    U32("OBJ_MODE", 12005),
    U32("OBJ_ELEM_NODEID", 12006),
    TIME("OBJ_ATIME", 12007),
    TIME("OBJ_MTIME", 12009),
    TIME("OBJ_CTIME", 12011),
    TIME("OBJ_XTIME", 12013),
    CMP("VNS_OBJ_NODE_KEY", 12015, 'u', 12000, 12003, 0),
    CMP("VNS_OBJ_OID_KEY", 12016, 'u', 12000, 12001, 0),

    REC("DIR_VER", DIR_VER, F_VNS),
    U32("DIR_VER_VOB_DBID", 13000),
    U32("DIR_VER_NODEID", 13001),
    U32("DIR_VER_PARENT_NODEID", 13002),
    U32("DIR_VER_MTYPE", 13003),
    U16("DIR_VER_RDDIR_DONE", 13004),
    U16("DIR_VER_SAVED", 13005),
    CMP("DIR_VER_KEY", 13006, 'u', 13000, 13001, 0),

    REC("DIR_VER_ENT", DIR_VER_ENT, F_VNS),
    U32("DVE_VOB_DBID", 14000),
    U32("DVE_NAME_BYTES", 14001),
    U32("DVE_NODEID", 14002),
    U32("DVE_PARENT_NODEID", 14003),
    OID16("DVE_SCOPE_OID", 14004),
    U32("DVE_NAME_HASH", 14005),
    U32("DVE_ZERO", 14006),
    U32("DVE_MTYPE", 14007),
    U32("DVE_VALID", 14008),
    U32("DVE_SCOPE_GN", 14009),
    U16("DVE_NAME_LEN", 14010),
    U16("DVE_REMOVE_MARK", 14011),
    TEXT("DVE_NAME", 14012, TNA_DB_DIR_VER_ENT_NAME_INLINE),
    CMP("DIR_VER_ENT_NODE_KEY", 14013, 'd', 14000, 14002, 0),
    CMP("DIR_VER_ENT_NAME_KEY", 14014, 'd', 14000, 14003, 14005),

    REC("VNS_DB_VER", VNS_DB_VER, F_VNS),
    U32("VER_VOB_DBID", 15000),
    U32("VER_NODEID", 15001),
    U32("VER_TIME_SEC", 15002),
    U32("VER_SIZE_LO", 15003),
    U32("VER_SIZE_HI", 15004),
    U32("VER_TIME_USEC", 15005),
    U32("VER_FOURTH", 15006),
    U32("VER_MTYPE", 15007),
    U32("VER_STALE", 15008),
    CMP("VNS_VER_KEY", 15009, 'u', 15000, 15001, 0),

    REC("VNS_SLINK", VNS_SLINK, F_VNS),
    U32("SLINK_VOB_DBID", 16000),
    U32("SLINK_NODEID", 16001),
    U32("SLINK_TEXT_BYTES", 16002),
    TIME("SLINK_TIME", 16003),
    U16("SLINK_TEXT_LEN", 16005),
    TEXT("SLINK_TEXT", 16006, TNA_DB_SLINK_TEXT_INLINE + 2),
    CMP("VNS_SLINK_KEY", 16007, 'u', 16000, 16001, 0),

    REC("VNS_DB_ELEM", VNS_DB_ELEM, F_VNS),
    U32("ELEM_VOB_DBID", 17000),
    U32("ELEM_NODEID", 17001),
    OID16("ELEM_CO_VER_OID", 17002),
    TIME("ELEM_TIME", 17003),
    U32("ELEM_ZERO", 17005),
    OPTKEY("VNS_ELEM_CHECKEDOUT", 17006, 'i', 4, 'd', 0),
    CMP("VNS_ELEM_KEY", 17007, 'u', 17000, 17001, 0),

    REC("LR_SCOPE", LR_SCOPE, F_VOB),
    OIDKEY("LR_SCOPE_OID", 18000, 'u'),
    KEY("LR_SCOPE_NAME_HASH", 18001, 'i', 4, 'd'),
    U32("LR_SCOPE_GN", 18002),
    U32("LR_SCOPE_DONE_GN", 18003),
    U32("LR_SCOPE_NAME_LEN", 18004),
    U32("LR_SCOPE_NAME_BYTES", 18005),
    U16("LR_SCOPE_LOAD_FLAGS", 18006),
    U16("LR_SCOPE_OP_STATE", 18007),
    TEXT("LR_SCOPE_NAME", 18008, TNA_DB_LR_SCOPE_NAME_INLINE + 2),

    REC("VNS_VIEW", VNS_VIEW, F_VOB),
    OID16("VIEW_UUID", 19000),
    U32("VIEW_GN", 19001),
    U32("VIEW_GN_FIRST", 19002),

    SET("DO_OID_SET", DO_OID_SET, DB_CR),
    SET("SUB_DO_SET", SUB_DO_SET, DB_CR),
    SET("UNELEVATED_CR_SET", UNELEVATED_CR_SET, DB_CR),
    SET("DB_BYTES_SET", DB_BYTES_SET, DB_BYTES),
    SET("DIR_ENT_SET", DIR_ENT_SET, DB_DIR),
    SET("INODE_OID_SET", INODE_OID_SET, DB_INODE),
    SET("DIR_VER_ENT_SET", DIR_VER_ENT_SET, DIR_VER),
    SET("VER_NAME_SET", VER_NAME_SET, VNS_DB_VER),
    SET("SLINK_NAME_SET", SLINK_NAME_SET, VNS_SLINK),
    SET("ELEM_VER_SET", ELEM_VER_SET, VNS_DB_ELEM),
    SET("LR_SCOPE_ENT_SET", LR_SCOPE_ENT_SET, LR_SCOPE),
    MBR(DO_OID_SET, DB_DO),
    MBR(SUB_DO_SET, DB_SUB_DO),
    MBR(UNELEVATED_CR_SET, DB_UNELEVATED_REF),
    MBR(DB_BYTES_SET, DB_BYTES_SMALL),
    MBR(DB_BYTES_SET, DB_BYTES_MED),
    MBR(DIR_ENT_SET, DB_DIR_ENT),
    MBR(INODE_OID_SET, DB_DIR),
    MBR(INODE_OID_SET, DB_DIR_ENT),
    MBR(DIR_VER_ENT_SET, DIR_VER_ENT),
    MBR(VER_NAME_SET, DIR_VER_ENT),
    MBR(SLINK_NAME_SET, DIR_VER_ENT),
    MBR(ELEM_VER_SET, VNS_DB_VER),
    MBR(LR_SCOPE_ENT_SET, DIR_VER_ENT),
};

// Counts rows after macro expansion, so each TIME contributes two.
const size_t tna_db_schema_rows = sizeof tna_db_schema_table / sizeof tna_db_schema_table[0];

// Feeds the table to the builder row by row, corrects the layout of groups in the finished image,
// then validates it. Returns 0, -21 when a row does not get its declared number, or the status of
// the failed build or validation. The caller's image is assigned only at the very end, so a
// failure leaves it untouched.
int tna_db_schema_build(dict_image *out)
{
    dict_builder b(kPageSize);
    // The builder lays a group's members after the group's own bytes; they
    // belong inside it, so the layout is moved back once the image is built.
    struct group_fix {
        int field;   // the group's field number
        int members; // how many member fields follow
        int len;
    };
    std::vector<group_fix> groups;
    // Number of the latest record row; the field, group, member and compound rows that follow
    // attach to it.
    int rec = -1;
    for (size_t i = 0; i < tna_db_schema_rows; ++i) {
        const tna_db_schema_row &r = tna_db_schema_table[i];
        // A row of unknown kind leaves this at -1, which matches no row's number, so the check
        // after the switch rejects it.
        int got = -1;
        switch (r.kind) {
        case 'D':
            got = b.data_file(r.name);
            break;
        case 'K':
            got = b.key_file(r.name, r.arg);
            break;
        case 'R':
            got = rec = b.record(r.arg);
            break;
        case 'F':
        case 'G':
        case 'M': {
            // Plain fields have 0 here and add nothing; DO_SESSION_HOLD, declared with bit 0, has
            // 1 and so adds FLD_OPTKEY_DIV once.
            uint16_t flags = static_cast<uint16_t>(r.optional * FLD_OPTKEY_DIV);
            if (r.is_unsigned) flags |= FLD_UNSIGNED;
            // Every keyed field goes into the single key file; -1 stands for a field without a
            // key.
            int keyfile = r.key != 'n' ? F_KEYS : -1;
            got = b.field(rec, r.type, r.len, r.key, keyfile, flags, r.comps[0], r.comps[1], r.comps[2]);
            // Remembered for the correction after the build, which needs the image's final
            // offsets. The member count starts at 0 and grows with each MEM row that follows.
            if (r.kind == 'G') groups.push_back(group_fix{got, 0, r.len});
            if (r.kind == 'M' && !groups.empty()) groups.back().members++;
            break;
        }
        case 'C': {
            std::vector<std::pair<int, char>> comps;
            // Unused zero slots are dropped, so {2000, 2004, 0} gives two components and {2002, 0,
            // 0} one. The first slot is kept even when it is 0, because 0 is also a valid field
            // number (REPLICA_UUID), and a key thus has at least one component.
            for (int c : r.comps)
                if (c != 0 || comps.empty()) comps.emplace_back(c, 'a');
            got = b.compound(rec, r.key, F_KEYS, comps);
            break;
        }
        case 'S':
            got = b.set('l', r.arg);
            break;
        case 'E':
            // The member call returns a status and not a number, so success is turned into the
            // set's number to satisfy the check below.
            got = b.member(r.number, r.arg) == 0 ? r.number : -1;
            break;
        default:
            break;
        }
        // Other code names records, fields and sets by these constants. A row moved, added or left
        // out would shift the builder's numbering against them, so the build stops here instead of
        // producing a dictionary in which a constant means another field.
        if (got != r.number) return -21;
    }
    dict_image img;
    int rc = b.build(&img);
    if (rc != 0) return rc;
    // Groups are handled in table order, and each pass works on offsets already corrected by the
    // earlier ones. Both a group and its members move together when an earlier group of the same
    // record shrinks, so their distance stays right.
    for (const group_fix &g : groups) {
        size_t gi = static_cast<size_t>(g.field);
        // Field table index: records are declared in order, so count fields.
        size_t index = 0;
        int r = g.field / FLDMARK;
        // The quotient picks the record and the remainder the place within it: 3002 is entry 2
        // after the first field of record 3. Groups, members and compound keys each take an entry,
        // so the members sit directly behind their group.
        index = static_cast<size_t>(img.records[static_cast<size_t>(r)].first_fld) + gi % FLDMARK;
        field_entry &grp = img.fields[index];
        for (int m = 1; m <= g.members; ++m) {
            field_entry &f = img.fields[index + static_cast<size_t>(m)];
            // With the group at offset P and length 56, the builder puts the first member at P +
            // 56 and the second at P + 60; they become P and P + 4. The group's own offset does
            // not change.
            f.ptr = static_cast<int16_t>(grp.ptr + (f.ptr - grp.ptr - g.len));
            f.flags |= FLD_STRUCT;
        }
        record_entry &re = img.records[static_cast<size_t>(r)];
        // Everything behind the last member closes the gap as well: for INODE_FSTAT that starts at
        // entry 3017. Entries of type 'k', the compound keys, keep their ptr.
        for (size_t f = index + static_cast<size_t>(g.members) + 1;
             f < static_cast<size_t>(re.first_fld + re.field_count); ++f)
            if (img.fields[f].type != 'k') img.fields[f].ptr = static_cast<int16_t>(img.fields[f].ptr - g.len);
        // The group's bytes were counted twice, once for itself and once for its members.
        re.slot_len = static_cast<int16_t>(re.slot_len - g.len);
        // The file's slot must hold its longest record, and the one just shortened may have been
        // that. All records sharing the file are measured again, as DB_DIR and DB_INODE do, with 6
        // as the lower bound.
        int L = 6;
        for (const record_entry &o : img.records)
            if (o.file == re.file && o.slot_len > L) L = o.slot_len;
        img.files[static_cast<size_t>(re.file)].slot_size = static_cast<int16_t>(L);
    }
    // Runs after the corrections, so that the layout checked is the one handed out.
    rc = dict_validate(img);
    if (rc != 0) return rc;
    *out = std::move(img);
    return 0;
}
