// The VNS tables' record layer: records, keys, sets, lookups and readers.
#include "odfs/tnadb/tnagent_vns_db.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "dbengine/d_api.h"
#include "odfs/tnadb/tnagent_orla_db.h"
#include "odfs/tnadb/tnagent_orla_utls.h"
#include "tnadb_private.h"

namespace {

// Status codes used here beside 0. 1002 reports a missing record or, in some lookups, one of
// another type, 1008 a rejected argument or inconsistent state, 1067 an object id already taken,
// 1084 text too long for its limit or buffer, and 1087 an address that holds no suitable record.
enum { ST_NOT_FOUND = 1002, ST_FAIL = 1008, ST_EXISTS = 1067, ST_TOO_LONG = 1084, ST_STALE = 1087 };

// Fixed id that tna_db_is_def_scope compares against. tna_db_def_scope_oid hands out its address,
// so callers must not free it.
const tbs_oid_t k_def_scope_oid = {0x7435cff0u, 0x95a8, 0x11e3, 0, 0, {0, 0, 0, 0, 0, 0}};

// Engine calls here share this one task, and with it one current record and one current owner and
// member per set. A call that moves any of these moves it for the code that runs next, so steps
// that act on the current record must follow directly on the step that set it.
DB_TASK_S *T() { return &view_db_task; }

DB_ADDR current_dba()
{
    DB_ADDR dba = 0;
    // The engine status is not passed on: dba starts at 0, the value plausible rejects. The result
    // means something only right after a call that made a record current.
    d_crget(&dba, T(), CURR_DB);
    return dba;
}

// A dba outside every file, or in the system slot, names no record.
bool plausible(DB_ADDR dba) { return dba != 0 && ENGINE_ADDR_FILE(dba) < 6 && ENGINE_ADDR_SLOT(dba) > 0; }

// Makes dba current; *type gets its record type.
int current_at(DB_ADDR dba, int *type, const char *label)
{
    // The check comes before d_crset, so an address such as 0 yields 1087 without an engine call
    // and the current record stays as it was.
    if (!plausible(dba)) return ST_STALE;
    int rc = tna_db_vns_map(d_crset(&dba, T(), CURR_DB), "D_CRSET", label);
    if (rc == 0) rc = tna_db_vns_map(d_crtype(type, T(), CURR_DB), "D_CRTYPE", label);
    return rc;
}

// The VOB record at vob, current; 1087 when vob holds none.
int vob_read(uint32_t vob, tna_db_vob_rec *rec)
{
    int type = 0;
    int rc = current_at(vob, &type, "DB_VOB");
    // An address can be well formed and still hold another kind of record. Testing the type before
    // d_recread keeps a foreign record from being copied into a tna_db_vob_rec.
    if (rc == 0 && type != DB_VOB) rc = ST_STALE;
    if (rc == 0) rc = tna_db_vns_map(d_recread(rec, T(), CURR_DB), "D_RECREAD", "DB_VOB");
    return rc;
}

// Finds the record under a unique key (vob, nodeid) of rectype.
int node_lookup(int key, int rectype, uint32_t vob, uint32_t nodeid, int *found, uint32_t *dba, const char *label)
{
    *found = 0;
    // The engine compares this array as the key itself, so the order must be vob first, then node
    // id.
    uint32_t k[2] = {vob, nodeid};
    int s = d_keyfind(key, k, T(), CURR_DB);
    // A miss is a normal answer here: the result is 0 with *found at 0, and *dba is left
    // untouched. Callers must test both the return code and *found.
    if (s == S_NOTFOUND) return 0;
    int rc = tna_db_vns_map(s, "D_KEYFIND", label);
    if (rc != 0) return rc;
    int type = 0;
    rc = tna_db_vns_map(d_crtype(&type, T(), CURR_DB), "D_CRTYPE", label);
    if (rc != 0) return rc;
    // A key that leads to a record of another type is an error, not a plain miss, so it returns
    // 1002 while *found stays 0.
    if (type != rectype) return ST_NOT_FOUND;
    *found = 1;
    // The hit is still the current record on return. tna_db_obj_lookup relies on this when it
    // calls d_recread without setting the record again.
    if (dba != nullptr) *dba = current_dba();
    return 0;
}

// The records whose duplicate key equals value, in key order.
int key_dups(int key, const void *value, size_t len, std::vector<DB_ADDR> *out, const char *label)
{
    // d_keyread writes a whole key into this buffer, so it must hold the longest key passed to
    // this function. The callers use 4, 8 and 12 bytes; a longer key needs a check against the 32.
    uint8_t got[32];
    int s = d_keyfind(key, value, T(), CURR_DB);
    while (s == 0) {
        int rc = tna_db_vns_map(d_keyread(got, T(), CURR_DB), "D_KEYREAD", label);
        if (rc != 0) return rc;
        // Equal keys lie next to each other, so the first different one ends the run. With keys 5,
        // 7, 7, 9 and a value of 7, the two 7s are collected and the scan stops at 9.
        if (std::memcmp(got, value, len) != 0) break;
        // Addresses are gathered before any record is read, so callers can change the current
        // record while they go through the list without disturbing the key scan.
        out->push_back(current_dba());
        s = d_keynext(key, T(), CURR_DB);
    }
    // No first match and the end of the key are both normal ends. The function then returns 0,
    // with the list possibly empty.
    if (s != 0 && s != S_NOTFOUND && s != S_EOS) return tna_db_vns_map(s, "D_KEYFIND", label);
    return 0;
}

// Full text of a record: inline part, then the owner's stream; terminated.
int text_read(uint32_t owner, const char *inline_buf, uint32_t room, uint32_t bytes, uint32_t len, uint32_t size,
              char *buf)
{
    // The buffer must also hold the closing zero byte: a text of 130 bytes needs a size of at
    // least 131. A shorter buffer gets 1084 and nothing is written to it.
    if (size < len + 1) return ST_TOO_LONG;
    std::memcpy(buf, inline_buf, std::min(len, room));
    // If room were 100 and len 130, the first 100 bytes would come from the record and the other
    // 30 from the stream, placed at buf + 100.
    if (len > room) {
        // A length beyond the inline room promises a stream, so a stream id of 0 contradicts the
        // record and gives 1008 instead of a shortened text.
        if (bytes == 0) return ST_FAIL;
        int rc = tna_db_bytes_read(static_cast<long>(owner), static_cast<long>(bytes), buf + room, len - room);
        if (rc != 0) return rc;
    }
    buf[len] = '\0';
    return 0;
}

// True when the full name of an entry or scope equals name.
int text_equal(const char *inline_buf, uint32_t room, uint32_t bytes, uint32_t stored_len, const char *name,
               uint32_t len, bool *equal)
{
    *equal = false;
    // Length and inline part are compared first, so the stream is read only for names that agree
    // that far. A difference is not an error: it returns 0 with *equal false.
    if (stored_len != len || std::memcmp(inline_buf, name, std::min(len, room)) != 0) return 0;
    if (len > room) {
        int cmp = 0;
        int rc = tna_db_bytes_cmp(bytes, name + room, len - room, &cmp);
        if (rc != 0) return rc;
        if (cmp != 0) return 0;
    }
    *equal = true;
    return 0;
}

// Makes owner the current owner of set, which both d_connect and d_members work from. The
// parameter is a copy, so the engine gets the address of a local value.
int set_owner(int set, DB_ADDR owner, const char *label)
{
    return tna_db_vns_map(d_csoset(set, &owner, T(), CURR_DB), "D_CSOSET", label);
}

// Connects member to set under owner.
int connect(int set, DB_ADDR owner, DB_ADDR member, const char *label)
{
    // d_connect takes no addresses: it joins the current record to the current owner of the set.
    // Both have to be in place before it runs.
    int rc = set_owner(set, owner, label);
    if (rc == 0) rc = tna_db_vns_map(d_crset(&member, T(), CURR_DB), "D_CRSET", label);
    if (rc == 0) rc = tna_db_vns_map(d_connect(set, T(), CURR_DB), "D_CONNECT", label);
    return rc;
}

// A null time is stored as zero seconds and microseconds, so creators can pass on an optional time
// unchecked.
void time_put(tna_db_time_rec *out, const ks_timeval_t *tv)
{
    out->sec = tv != nullptr ? static_cast<uint32_t>(tv->tv_sec) : 0;
    out->usec = tv != nullptr ? static_cast<uint32_t>(tv->tv_usec) : 0;
}

// New record of rectype with fields rec; *dba gets its address.
int fill(int rectype, const void *rec, DB_ADDR *dba, const char *label)
{
    // d_fillnew leaves the new record current, which is why current_dba can fetch its address
    // right afterwards. *dba is untouched on failure.
    int rc = tna_db_vns_map(d_fillnew(rectype, rec, T(), CURR_DB), "D_FILLNEW", label);
    if (rc == 0) *dba = current_dba();
    return rc;
}

} // namespace

const tbs_oid_t *tna_db_def_scope_oid(void) { return &k_def_scope_oid; }

// A null id is accepted and is simply not a match.
bool tna_db_is_def_scope(const tbs_oid_t *oid) { return oid != nullptr && tbs_oid_eq(oid, &k_def_scope_oid); }

int tna_db_vns_vob(uint32_t vob_handle, uint32_t *vob)
{
    if (vob_handle == 0) return ST_NOT_FOUND;
    // A vob handle is the record address with TNA_DB_DBID_BIT set. Handle 0 gives 1002, a nonzero
    // handle without the bit gives 1008, and otherwise clearing the bit leaves the address that
    // vob_read expects.
    if ((vob_handle & TNA_DB_DBID_BIT) == 0) return ST_FAIL;
    *vob = vob_handle & ~TNA_DB_DBID_BIT;
    return 0;
}

bool tna_db_vns_is_elem(vob_mtype_t mtype) { return mtype == TNA_VNS_MT_DIR_ELEM || mtype == TNA_VNS_MT_ELEM; }

bool tna_db_vns_is_version(vob_mtype_t mtype)
{
    return mtype == TNA_VNS_MT_DIR_VER || mtype == TNA_VNS_MT_VER || mtype == TNA_VNS_MT_VER2;
}

// The accepted types fall into three groups: elements, versions and links. Links belong to neither
// of the other predicates, so code that must treat them like elements or versions has to name
// TNA_VNS_MT_SLINK itself.
bool tna_db_vns_mtype_ok(vob_mtype_t mtype)
{
    return tna_db_vns_is_elem(mtype) || tna_db_vns_is_version(mtype) || mtype == TNA_VNS_MT_SLINK;
}

int tna_db_vns_map(int s, const char *op, const char *label)
{
    return tna_db_map_engine(s, op, label);
}

// Reads a record only if it has the expected type; rec must be the structure that belongs to
// rectype. Another type gives 1002, an implausible address 1087. On success the record stays
// current.
int tna_db_vns_read(uint32_t dba, int rectype, void *rec, const char *label)
{
    int type = 0;
    int rc = current_at(dba, &type, label);
    if (rc == 0 && type != rectype) rc = ST_NOT_FOUND;
    if (rc == 0) rc = tna_db_vns_map(d_recread(rec, T(), CURR_DB), "D_RECREAD", label);
    return rc;
}

// Replaces the whole record and does not compare types: rec must have the layout of the record at
// dba. To change one field, read the record first, edit it and write it back, as
// tna_db_vns_elem_set_checkedout does.
int tna_db_vns_write(uint32_t dba, const void *rec, const char *label)
{
    // This check comes before the first engine call in each function here that changes data; a new
    // writing function should begin the same way.
    tna_db_trans_write_check();
    int type = 0;
    int rc = current_at(dba, &type, label);
    if (rc == 0) rc = tna_db_vns_map(d_recwrite(rec, T(), CURR_DB), "D_RECWRITE", label);
    return rc;
}

// ---------------------------------------------------------------- node ids

int tna_db_vns_alloc_nodeid(uint32_t vob, uint32_t *nodeid)
{
    tna_db_trans_write_check();
    tna_db_vob_rec v;
    int rc = vob_read(vob, &v);
    if (rc != 0) return rc;
    // Node ids are never 0: 0 means "none" in every parent and root field.
    uint32_t next = v.node_counter + 1;
    // A counter of 41 hands out 42. A counter of 0xFFFFFFFF wraps to 0, which is refused with 1008
    // before the write, so the stored counter does not change.
    if (next == 0) return ST_FAIL;
    // Writes just this field of the VOB record that vob_read left current. No call that moves the
    // current record may come between the two.
    rc = tna_db_vns_map(d_crwrite(VOB_NODE_COUNTER, &next, T(), CURR_DB), "D_CRWRITE", "VOB_NODE_COUNTER");
    if (rc == 0) *nodeid = next;
    return rc;
}

// After this the next allocation returns 1 again. If the vob still holds objects, their node ids
// would be handed out a second time.
int tna_db_vns_reset_nodeids(uint32_t vob)
{
    tna_db_trans_write_check();
    tna_db_vob_rec v;
    int rc = vob_read(vob, &v);
    uint32_t zero = 0;
    if (rc == 0) rc = tna_db_vns_map(d_crwrite(VOB_NODE_COUNTER, &zero, T(), CURR_DB), "D_CRWRITE", "VOB_NODE_COUNTER");
    return rc;
}

int tna_db_vns_root_nodeid_get(uint32_t vob, uint32_t *nodeid)
{
    tna_db_vob_rec v;
    int rc = vob_read(vob, &v);
    if (rc == 0) *nodeid = v.root_nodeid;
    return rc;
}

// Stores nodeid without looking it up; that the node exists is for the caller to ensure. A value
// of 0 records that there is no root.
int tna_db_vns_root_nodeid_set(uint32_t vob, uint32_t nodeid)
{
    tna_db_trans_write_check();
    tna_db_vob_rec v;
    int rc = vob_read(vob, &v);
    if (rc == 0) rc = tna_db_vns_map(d_crwrite(VOB_ROOT_NODEID, &nodeid, T(), CURR_DB), "D_CRWRITE", "VOB_ROOT_NODEID");
    return rc;
}

// ---------------------------------------------------------------- lookups

int tna_db_obj_lookup(uint32_t vob, uint32_t nodeid, int *found, uint32_t *dba, vob_mtype_t *mtype)
{
    uint32_t at = 0;
    // The address goes to a local first because the caller's dba may be null. When the object is
    // missing, *dba and *mtype keep their old values.
    int rc = node_lookup(VNS_OBJ_NODE_KEY, VNS_DB_OBJ, vob, nodeid, found, &at, "VNS_DB_OBJ");
    if (rc == 0 && *found != 0) {
        if (dba != nullptr) *dba = at;
        if (mtype != nullptr) {
            tna_db_vns_obj_rec o;
            rc = tna_db_vns_map(d_recread(&o, T(), CURR_DB), "D_RECREAD", "VNS_DB_OBJ");
            if (rc == 0) *mtype = static_cast<vob_mtype_t>(o.mtype);
        }
    }
    return rc;
}

// Unlike the lookups by node id, this one has no found flag: a miss comes back as an error code.
// tna_db_vns_obj_create depends on that code being 1002.
int tna_db_vns_obj_lookup(uint32_t vob, const tbs_oid_t *oid, uint32_t *nodeid, vob_mtype_t *mtype, uint32_t *dba)
{
    // The key is the 4 bytes of the vob followed by the 16 bytes of the id, 20 in all. A null oid
    // is looked up as TBS_OID_NULL, the same value that tna_db_vns_obj_create stores for it.
    uint8_t key[20];
    std::memcpy(key, &vob, 4);
    std::memcpy(key + 4, oid != nullptr ? oid : &TBS_OID_NULL, 16);
    int rc = tna_db_vns_map(d_keyfind(VNS_OBJ_OID_KEY, key, T(), CURR_DB), "D_KEYFIND", "VNS_DB_OBJ");
    tna_db_vns_obj_rec o;
    if (rc == 0) rc = tna_db_vns_map(d_recread(&o, T(), CURR_DB), "D_RECREAD", "VNS_DB_OBJ");
    if (rc == 0) {
        if (nodeid != nullptr) *nodeid = o.nodeid;
        if (mtype != nullptr) *mtype = static_cast<vob_mtype_t>(o.mtype);
        if (dba != nullptr) *dba = current_dba();
    }
    return rc;
}

int tna_db_lookup_obj_oid(uint32_t vob_handle, const tbs_oid_t *oid, uint32_t *nodeid, vob_mtype_t *mtype)
{
    uint32_t vob = 0;
    int rc = tna_db_vns_vob(vob_handle, &vob);
    return rc != 0 ? rc : tna_db_vns_obj_lookup(vob, oid, nodeid, mtype, nullptr);
}

// This and the next three lookups differ only in key and record type. A missing record is a return
// of 0 with *found at 0; a hit stays current.
int tna_db_elem_lookup(uint32_t vob, uint32_t nodeid, int *found, uint32_t *dba)
{
    return node_lookup(VNS_ELEM_KEY, VNS_DB_ELEM, vob, nodeid, found, dba, "ELEM_LOOKUP");
}

int tna_db_slink_lookup(uint32_t vob, uint32_t nodeid, int *found, uint32_t *dba)
{
    return node_lookup(VNS_SLINK_KEY, VNS_SLINK, vob, nodeid, found, dba, "SLINK_LOOKUP");
}

int tna_db_ver_lookup(uint32_t vob, uint32_t nodeid, int *found, uint32_t *dba)
{
    return node_lookup(VNS_VER_KEY, VNS_DB_VER, vob, nodeid, found, dba, "VER_LOOKUP");
}

int tna_db_dir_ver_lookup(uint32_t vob, uint32_t nodeid, int *found, uint32_t *dba)
{
    return node_lookup(DIR_VER_KEY, DIR_VER, vob, nodeid, found, dba, "DIR_VER_LOOKUP");
}

int tna_db_dir_ver_ent_lookup(uint32_t vob, uint32_t nodeid, int *found, uint32_t *dba)
{
    uint32_t at = 0;
    int rc = node_lookup(DIR_VER_ENT_NODE_KEY, DIR_VER_ENT, vob, nodeid, found, &at, "DIR_VER_ENT_LOOKUP");
    tna_db_dir_ver_ent_rec e;
    if (rc == 0 && *found != 0)
        rc = tna_db_vns_read(at, DIR_VER_ENT, &e, "DIR_VER_ENT_LOOKUP");
    // Several entries can share one node id, and node_lookup yields just the first. The search
    // goes on only if that one carries a remove mark.
    if (rc == 0 && *found != 0 && e.remove_mark != 0) {
        // A renamed or moved object keeps the entry an unload marked until
        // its scope ends, beside the one the update gave it: its name and
        // place are those of the entry that stays.
        uint32_t key[2] = {vob, nodeid};
        std::vector<DB_ADDR> same;
        rc = key_dups(DIR_VER_ENT_NODE_KEY, key, sizeof key, &same, "DIR_VER_ENT_LOOKUP");
        for (size_t i = 0; rc == 0 && i < same.size(); ++i) {
            rc = tna_db_vns_read(same[i], DIR_VER_ENT, &e, "DIR_VER_ENT_LOOKUP");
            // Takes the first entry without a mark. With a marked entry A and an unmarked entry B,
            // the result is B; if every entry is marked, at still holds the one found first, and
            // that is returned.
            if (rc == 0 && e.remove_mark == 0) {
                at = same[i];
                break;
            }
        }
    }
    // Leave the entry found current for the caller.
    if (rc == 0 && *found != 0) {
        DB_ADDR hit = at;
        rc = tna_db_vns_map(d_crset(&hit, T(), CURR_DB), "D_CRSET", "DIR_VER_ENT");
        if (rc == 0 && dba != nullptr)
            *dba = at;
    }
    return rc;
}

int tna_db_dir_ver_ent_lookup_name(uint32_t vob, uint32_t parent_nodeid, const char *name, int *found,
                                   uint32_t *dba)
{
    *found = 0;
    uint32_t len = static_cast<uint32_t>(std::strlen(name));
    // The key narrows the search to one directory version and one name hash. Different names can
    // share a hash, so each candidate's full text is compared as well.
    uint32_t key[3] = {vob, parent_nodeid, tna_db_hash_name(name)};
    std::vector<DB_ADDR> same;
    int rc = key_dups(DIR_VER_ENT_NAME_KEY, key, sizeof key, &same, "DIR_VER_ENT_NAME_LOOKUP");
    DB_ADDR hit = 0;
    for (size_t i = 0; rc == 0 && i < same.size() && hit == 0; ++i) {
        tna_db_dir_ver_ent_rec e;
        rc = tna_db_vns_read(same[i], DIR_VER_ENT, &e, "DIR_VER_ENT_NAME_LOOKUP");
        bool equal = false;
        if (rc == 0)
            rc = text_equal(e.name, TNA_DB_DIR_VER_ENT_NAME_INLINE, e.name_bytes, e.name_len, name, len, &equal);
        if (rc == 0 && equal) hit = same[i];
    }
    // Leave the entry found current for the caller.
    if (rc == 0 && hit != 0) {
        rc = tna_db_vns_map(d_crset(&hit, T(), CURR_DB), "D_CRSET", "DIR_VER_ENT");
        if (rc == 0) {
            *found = 1;
            if (dba != nullptr) *dba = hit;
        }
    }
    return rc;
}

// A null id and TBS_OID_NULL both give 1002 without a search. tna_db_dir_ver_ent_create relies on
// this to turn down a missing scope id.
int tna_db_lookup_lr_scope_oid(const tbs_oid_t *oid, uint32_t *dba)
{
    if (oid == nullptr || tbs_oid_eq(oid, &TBS_OID_NULL)) return ST_NOT_FOUND;
    int rc = tna_db_vns_map(d_keyfind(LR_SCOPE_OID, oid, T(), CURR_DB), "D_KEYFIND", "LR_SCOPE");
    if (rc == 0 && dba != nullptr) *dba = current_dba();
    return rc;
}

int tna_db_lookup_lr_scope_name(const char *name, int *found, uint32_t *dba)
{
    *found = 0;
    uint32_t len = static_cast<uint32_t>(std::strlen(name));
    uint32_t hash = tna_db_hash_name(name);
    std::vector<DB_ADDR> same;
    // The hash alone does not identify a scope. The candidates are compared by full name, and the
    // loop ends at the first that matches.
    int rc = key_dups(LR_SCOPE_NAME_HASH, &hash, sizeof hash, &same, "LR_SCOPE");
    DB_ADDR hit = 0;
    for (size_t i = 0; rc == 0 && i < same.size() && hit == 0; ++i) {
        tna_db_lr_scope_rec s;
        rc = tna_db_vns_read(same[i], LR_SCOPE, &s, "LR_SCOPE");
        bool equal = false;
        if (rc == 0)
            rc = text_equal(s.name, TNA_DB_LR_SCOPE_NAME_INLINE, s.name_bytes, s.name_len, name, len, &equal);
        if (rc == 0 && equal) hit = same[i];
    }
    if (rc == 0 && hit != 0) {
        rc = tna_db_vns_map(d_crset(&hit, T(), CURR_DB), "D_CRSET", "LR_SCOPE");
        if (rc == 0) {
            *found = 1;
            if (dba != nullptr) *dba = hit;
        }
    }
    return rc;
}

// ---------------------------------------------------------------- readers

int tna_db_get_dir_ver_ent_pname(const tna_db_dir_ver_ent_rec *rec, uint32_t dba, uint32_t size, char *buf)
{
    // dba must be the address of the record that rec was read from, since a long name's stream is
    // read under that owner.
    return text_read(dba, rec->name, TNA_DB_DIR_VER_ENT_NAME_INLINE, rec->name_bytes, rec->name_len, size, buf);
}

int tna_db_get_lr_scope_name(const tna_db_lr_scope_rec *rec, uint32_t dba, uint32_t size, char *buf)
{
    return text_read(dba, rec->name, TNA_DB_LR_SCOPE_NAME_INLINE, rec->name_bytes, rec->name_len, size, buf);
}

int tna_db_get_slink_text(const tna_db_vns_slink_rec *rec, uint32_t dba, uint32_t size, char *buf)
{
    return text_read(dba, rec->text, TNA_DB_SLINK_TEXT_INLINE, rec->text_bytes, rec->text_len, size, buf);
}

int tna_db_dir_ver_ent_get_name(uint32_t vob, uint32_t nodeid, uint32_t size, char *buf)
{
    int found = 0;
    uint32_t dba = 0;
    int rc = tna_db_dir_ver_ent_lookup(vob, nodeid, &found, &dba);
    if (rc == 0 && found == 0) rc = ST_NOT_FOUND;
    tna_db_dir_ver_ent_rec e;
    // No d_crset is needed, because tna_db_dir_ver_ent_lookup leaves the chosen entry current.
    if (rc == 0) rc = tna_db_vns_map(d_recread(&e, T(), CURR_DB), "D_RECREAD", "DIR_VER_ENT");
    if (rc == 0) rc = tna_db_get_dir_ver_ent_pname(&e, dba, size, buf);
    return rc;
}

// ---------------------------------------------------------------- creation

int tna_db_vns_obj_create(uint32_t vob, const tbs_oid_t *oid, vob_mtype_t mtype, const tbs_fstat_db_t *fstat,
                          uint32_t *nodeid, uint32_t *dba)
{
    tna_db_trans_write_check();
    if (!tna_db_vns_mtype_ok(mtype)) return ST_FAIL;
    // The oid key is checked first so that a duplicate spends no node id.
    int rc = tna_db_vns_obj_lookup(vob, oid, nullptr, nullptr, nullptr);
    if (rc == 0) return ST_EXISTS;
    // Only 1002 means the id is free. Any other error stops here, so a failed search is not
    // mistaken for an unused id.
    if (rc != ST_NOT_FOUND) return rc;
    tna_db_vns_obj_rec o{};
    rc = tna_db_vns_alloc_nodeid(vob, &o.nodeid);
    if (rc != 0) return rc;
    o.vob_dbid = vob;
    std::memcpy(o.oid, oid != nullptr ? oid : &TBS_OID_NULL, 16);
    o.mtype = static_cast<uint32_t>(mtype);
    if (fstat != nullptr) {
        o.ftype = static_cast<uint32_t>(fstat->type);
        o.mode = static_cast<uint32_t>(fstat->mode);
        time_put(&o.atime, &fstat->atime);
        time_put(&o.mtime, &fstat->mtime);
        time_put(&o.ctime, &fstat->ctime);
        time_put(&o.xtime, &fstat->xtime);
    }
    // Elements and links refer to themselves. A version keeps 0 here until
    // tna_db_vns_ver_join_elem writes the node id of its element.
    if (tna_db_vns_is_elem(mtype) || mtype == TNA_VNS_MT_SLINK) o.elem_nodeid = o.nodeid;
    DB_ADDR at = 0;
    rc = fill(VNS_DB_OBJ, &o, &at, "VNS_DB_OBJ");
    if (rc == 0) {
        *nodeid = o.nodeid;
        if (dba != nullptr) *dba = at;
    }
    return rc;
}

// Takes the node id as given; neither the object nor an element is looked up. The link to an
// element is made separately by tna_db_vns_ver_join_elem.
int tna_db_vns_ver_create(uint32_t vob, uint32_t nodeid, vob_mtype_t mtype, const tbs_fstat_db_t *fstat,
                          const ks_timeval_t *ver_time, uint32_t *dba)
{
    tna_db_trans_write_check();
    if (!tna_db_vns_is_version(mtype)) return ST_FAIL;
    tna_db_vns_ver_rec v{};
    v.vob_dbid = vob;
    v.nodeid = nodeid;
    tna_db_time_rec t{};
    time_put(&t, ver_time);
    v.ver_time_sec = t.sec;
    v.ver_time_usec = t.usec;
    if (fstat != nullptr) {
        // The 64-bit size is stored as two 32-bit halves: 0x100000005 becomes size_lo 5 and
        // size_hi 1.
        uint64_t size = static_cast<uint64_t>(fstat->size);
        v.size_lo = static_cast<uint32_t>(size);
        v.size_hi = static_cast<uint32_t>(size >> 32);
        v.fourth = fstat->spare;
    }
    v.mtype = static_cast<uint32_t>(mtype);
    DB_ADDR at = 0;
    int rc = fill(VNS_DB_VER, &v, &at, "VNS_DB_VER");
    if (rc == 0 && dba != nullptr) *dba = at;
    return rc;
}

// Adds the record that owns a directory version's entries. Naming a directory version also takes a
// VNS_DB_VER record with the same node id, because tna_db_dir_ver_ent_create looks for the name's
// owner there.
int tna_db_dir_ver_create(uint32_t vob, uint32_t nodeid, uint32_t parent_nodeid, uint32_t *dba)
{
    tna_db_trans_write_check();
    tna_db_dir_ver_rec d{};
    d.vob_dbid = vob;
    d.nodeid = nodeid;
    d.parent_nodeid = parent_nodeid;
    d.mtype = TNA_VNS_MT_DIR_VER;
    DB_ADDR at = 0;
    int rc = fill(DIR_VER, &d, &at, "DIR_VER");
    if (rc == 0 && dba != nullptr) *dba = at;
    return rc;
}

int tna_db_vns_slink_create(uint32_t vob, uint32_t nodeid, const char *text, const ks_timeval_t *link_time,
                            uint32_t *dba)
{
    tna_db_trans_write_check();
    size_t len = std::strlen(text);
    // The limit is exclusive: a text of exactly TNA_VNS_TEXT_MAX bytes is refused. The test comes
    // before the length is narrowed to 16 bits.
    if (len >= TNA_VNS_TEXT_MAX) return ST_TOO_LONG;
    tna_db_vns_slink_rec l{};
    l.vob_dbid = vob;
    l.nodeid = nodeid;
    time_put(&l.link_time, link_time);
    l.text_len = static_cast<uint16_t>(len);
    std::memcpy(l.text, text, std::min<size_t>(len, TNA_DB_SLINK_TEXT_INLINE));
    DB_ADDR at = 0;
    // The record has to exist before its stream, which is created under the record's address. The
    // stream id is known only afterwards, so a long text needs a second write of the record.
    int rc = fill(VNS_SLINK, &l, &at, "VNS_SLINK");
    if (rc == 0 && len > TNA_DB_SLINK_TEXT_INLINE) {
        rc = tna_db_bytes_create(at, text + TNA_DB_SLINK_TEXT_INLINE,
                                 static_cast<uint32_t>(len - TNA_DB_SLINK_TEXT_INLINE), &l.text_bytes);
        if (rc == 0) rc = tna_db_vns_write(at, &l, "VNS_SLINK");
    }
    if (rc == 0 && dba != nullptr) *dba = at;
    return rc;
}

int tna_db_vns_elem_create(uint32_t vob, uint32_t nodeid, const tbs_oid_t *co_ver_oid,
                           const ks_timeval_t *elem_time, int checkedout, uint32_t *dba)
{
    tna_db_trans_write_check();
    tna_db_vns_elem_rec e{};
    e.vob_dbid = vob;
    e.nodeid = nodeid;
    std::memcpy(e.co_ver_oid, co_ver_oid != nullptr ? co_ver_oid : &TBS_OID_NULL, 16);
    time_put(&e.elem_time, elem_time);
    // Only the value 1 counts as checked out; a 2, for example, is stored as 0.
    e.checkedout = checkedout == 1 ? 1 : 0;
    DB_ADDR at = 0;
    int rc = fill(VNS_DB_ELEM, &e, &at, "VNS_DB_ELEM");
    // VNS_ELEM_CHECKEDOUT is an optional key, which the engine does not store by itself with a new
    // record. It is added only for checked-out elements, so the key lists just those.
    if (rc == 0 && e.checkedout == 1)
        rc = tna_db_vns_map(d_keystore(VNS_ELEM_CHECKEDOUT, T(), CURR_DB), "D_KEYSTORE", "VNS_DB_ELEM");
    if (rc == 0 && dba != nullptr) *dba = at;
    return rc;
}

int tna_db_vns_elem_set_checkedout(uint32_t elem_dba, int checkedout, const tbs_oid_t *co_ver_oid)
{
    tna_db_trans_write_check();
    tna_db_vns_elem_rec e;
    int rc = tna_db_vns_read(elem_dba, VNS_DB_ELEM, &e, "VNS_DB_ELEM");
    if (rc != 0) return rc;
    uint32_t was = e.checkedout;
    // The optional key leaves while the old value is still in the record.
    if (was == 1) {
        // Works on the element that tna_db_vns_read left current. A key entry that is already gone
        // is accepted, as its absence is what this step is after.
        int s = d_keydel(VNS_ELEM_CHECKEDOUT, T(), CURR_DB);
        if (s != S_NOTFOUND) rc = tna_db_vns_map(s, "D_KEYDEL", "VNS_DB_ELEM");
    }
    e.checkedout = checkedout == 1 ? 1 : 0;
    // The version id is replaced on every call, so passing null clears it to TBS_OID_NULL even if
    // the element stays checked out.
    std::memcpy(e.co_ver_oid, co_ver_oid != nullptr ? co_ver_oid : &TBS_OID_NULL, 16);
    if (rc == 0) rc = tna_db_vns_write(elem_dba, &e, "VNS_DB_ELEM");
    // Storing the key has to follow the write, so that it is built from the new record. Going from
    // 1 to 1 also removes the key and stores it again.
    if (rc == 0 && e.checkedout == 1)
        rc = tna_db_vns_map(d_keystore(VNS_ELEM_CHECKEDOUT, T(), CURR_DB), "D_KEYSTORE", "VNS_DB_ELEM");
    return rc;
}

int tna_db_dir_ver_ent_create(uint32_t vob, uint32_t parent_nodeid, const char *name, uint32_t nodeid,
                              vob_mtype_t mtype, const tbs_oid_t *scope_oid, uint32_t scope_gn, int valid,
                              uint32_t *dba)
{
    tna_db_trans_write_check();
    size_t len = std::strlen(name);
    if (len >= TNA_VNS_NAME_MAX) return ST_TOO_LONG;
    // Names are of versions, directory versions and links, never of elements.
    if (!tna_db_vns_mtype_ok(mtype) || tna_db_vns_is_elem(mtype)) return ST_FAIL;
    // The owners first: a missing one leaves nothing behind.
    int found = 0;
    uint32_t name_owner = 0, dir_owner = 0, scope_owner = 0;
    // A link's name belongs to its VNS_SLINK record, the name of any version, directory versions
    // included, to its VNS_DB_VER record. The same choice decides below which set the entry joins.
    int rc = mtype == TNA_VNS_MT_SLINK ? tna_db_slink_lookup(vob, nodeid, &found, &name_owner)
                                       : tna_db_ver_lookup(vob, nodeid, &found, &name_owner);
    if (rc == 0 && found == 0) rc = ST_NOT_FOUND;
    // A parent of 0 means the entry lies in no directory. It then has no directory owner and is
    // not connected to DIR_VER_ENT_SET.
    if (rc == 0 && parent_nodeid != 0) {
        rc = tna_db_dir_ver_lookup(vob, parent_nodeid, &found, &dir_owner);
        if (rc == 0 && found == 0) rc = ST_NOT_FOUND;
    }
    if (rc == 0) rc = tna_db_lookup_lr_scope_oid(scope_oid, &scope_owner);
    if (rc != 0) return rc;

    tna_db_dir_ver_ent_rec e{};
    e.vob_dbid = vob;
    e.nodeid = nodeid;
    e.parent_nodeid = parent_nodeid;
    // scope_oid cannot be null here, since the scope lookup above would have ended the call with
    // 1002.
    std::memcpy(e.scope_oid, scope_oid, 16);
    e.name_hash = tna_db_hash_name(name);
    e.mtype = static_cast<uint32_t>(mtype);
    e.valid = valid != 0 ? 1 : 0;
    e.scope_gn = scope_gn;
    e.name_len = static_cast<uint16_t>(len);
    std::memcpy(e.name, name, std::min<size_t>(len, TNA_DB_DIR_VER_ENT_NAME_INLINE));
    DB_ADDR at = 0;
    // The owners' addresses were saved in locals because creating the entry moves the current
    // record. A failure from here on does not remove the new entry; undoing it is left to the
    // caller.
    rc = fill(DIR_VER_ENT, &e, &at, "DIR_VER_ENT");
    if (rc == 0 && len > TNA_DB_DIR_VER_ENT_NAME_INLINE) {
        rc = tna_db_bytes_create(at, name + TNA_DB_DIR_VER_ENT_NAME_INLINE,
                                 static_cast<uint32_t>(len - TNA_DB_DIR_VER_ENT_NAME_INLINE), &e.name_bytes);
        if (rc == 0) rc = tna_db_vns_write(at, &e, "DIR_VER_ENT");
    }
    if (rc == 0)
        rc = connect(mtype == TNA_VNS_MT_SLINK ? SLINK_NAME_SET : VER_NAME_SET, name_owner, at, "DIR_VER_ENT");
    if (rc == 0 && parent_nodeid != 0) rc = connect(DIR_VER_ENT_SET, dir_owner, at, "DIR_VER_ENT_SET");
    if (rc == 0) rc = connect(LR_SCOPE_ENT_SET, scope_owner, at, "LR_SCOPE_ENT_SET");
    if (rc == 0) {
        // Connecting changes engine positions, so the entry is made current once more, as the
        // entry lookups do for their callers.
        rc = tna_db_vns_map(d_crset(&at, T(), CURR_DB), "D_CRSET", "DIR_VER_ENT");
        if (rc == 0 && dba != nullptr) *dba = at;
    }
    return rc;
}

int tna_db_vns_ver_join_elem(uint32_t vob, uint32_t ver_nodeid, uint32_t elem_nodeid)
{
    tna_db_trans_write_check();
    int found = 0;
    uint32_t elem = 0, ver = 0, obj = 0;
    // All three records are found before anything changes, so a missing element, version or object
    // returns 1002 with the old membership intact.
    int rc = tna_db_elem_lookup(vob, elem_nodeid, &found, &elem);
    if (rc == 0 && found == 0) rc = ST_NOT_FOUND;
    if (rc == 0) rc = tna_db_ver_lookup(vob, ver_nodeid, &found, &ver);
    if (rc == 0 && found == 0) rc = ST_NOT_FOUND;
    if (rc == 0) rc = tna_db_obj_lookup(vob, ver_nodeid, &found, &obj, nullptr);
    if (rc == 0 && found == 0) rc = ST_NOT_FOUND;
    if (rc != 0) return rc;
    // A version joins one element: leave a previous one first.
    DB_ADDR v = ver;
    rc = tna_db_vns_map(d_crset(&v, T(), CURR_DB), "D_CRSET", "VNS_DB_VER");
    if (rc == 0) {
        int s = d_ismember(ELEM_VER_SET, T(), CURR_DB);
        if (s == S_OKAY) {
            // d_discon removes the set's current member. d_setmr first makes this version that
            // member, with its present owner as the current owner.
            rc = tna_db_vns_map(d_setmr(ELEM_VER_SET, T(), CURR_DB), "D_SETMR", "ELEM_VER_SET");
            if (rc == 0) {
                // The end of the set after the member is no failure.
                int d = d_discon(ELEM_VER_SET, T(), CURR_DB);
                rc = d == S_EOS ? 0 : tna_db_vns_map(d, "D_DISCON", "ELEM_VER_SET");
            }
        } else if (s != S_EOS) {
            rc = tna_db_vns_map(s, "D_ISMEMBER", "ELEM_VER_SET");
        }
    }
    if (rc == 0) rc = connect(ELEM_VER_SET, elem, ver, "ELEM_VER_SET");
    if (rc == 0) {
        DB_ADDR o = obj;
        rc = tna_db_vns_map(d_crset(&o, T(), CURR_DB), "D_CRSET", "VNS_DB_OBJ");
        // The object record repeats the element's node id, so it must change together with the set
        // membership or the two would disagree.
        if (rc == 0) rc = tna_db_vns_map(d_crwrite(12006, &elem_nodeid, T(), CURR_DB), "D_CRWRITE", "VNS_DB_OBJ");
    }
    return rc;
}

// ---------------------------------------------------------------- removal

int tna_db_vns_rec_delete(uint32_t dba)
{
    tna_db_trans_write_check();
    int type = 0;
    int rc = current_at(dba, &type, "VNS_DELETE");
    if (rc != 0) return rc;
    // The test relies on the record types handled here being numbered without gaps from VNS_DB_OBJ
    // to VNS_VIEW. Records outside that range, such as the VOB itself, give 1008.
    if (type < VNS_DB_OBJ || type > VNS_VIEW) return ST_FAIL;
    static const struct {
        int rec;
        int set;
    } owned[] = {{DIR_VER, DIR_VER_ENT_SET},   {VNS_DB_VER, VER_NAME_SET},     {VNS_SLINK, SLINK_NAME_SET},
                 {VNS_DB_ELEM, ELEM_VER_SET}, {LR_SCOPE, LR_SCOPE_ENT_SET}};
    // Removing an owner with members would cut them loose silently.
    for (const auto &o : owned) {
        if (o.rec != type) continue;
        long count = 0;
        DB_ADDR a = dba;
        rc = set_owner(o.set, a, "VNS_DELETE");
        // Counts the members of the current owner, hence the set_owner call before it. A directory
        // version with 3 entries is refused with 1008; its entries must be deleted first.
        if (rc == 0) rc = tna_db_vns_map(d_members(o.set, &count, T(), CURR_DB), "D_MEMBERS", "VNS_DELETE");
        if (rc == 0 && count != 0) rc = ST_FAIL;
        if (rc != 0) return rc;
    }
    uint32_t bytes = 0;
    if (type == DIR_VER_ENT) {
        tna_db_dir_ver_ent_rec e;
        rc = tna_db_vns_read(dba, type, &e, "DIR_VER_ENT");
        bytes = e.name_bytes;
    } else if (type == VNS_SLINK) {
        tna_db_vns_slink_rec l;
        rc = tna_db_vns_read(dba, type, &l, "VNS_SLINK");
        bytes = l.text_bytes;
    } else if (type == LR_SCOPE) {
        tna_db_lr_scope_rec s;
        rc = tna_db_vns_read(dba, type, &s, "LR_SCOPE");
        bytes = s.name_bytes;
    }
    // The stream goes before its record, because the record holds the only id used here to find
    // it. An id of 0 means the whole text was inline.
    if (rc == 0 && bytes != 0) rc = tna_db_bytes_delete(bytes);
    if (rc == 0) {
        DB_ADDR a = dba;
        // d_disdel acts on the current record, and the steps before it may have moved that.
        // Without this step another record could be deleted.
        rc = tna_db_vns_map(d_crset(&a, T(), CURR_DB), "D_CRSET", "VNS_DELETE");
    }
    if (rc == 0) rc = tna_db_vns_map(d_disdel(T(), CURR_DB), "D_DISDEL", "VNS_DELETE");
    return rc;
}
