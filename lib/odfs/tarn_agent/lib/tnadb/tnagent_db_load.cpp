// The loader: dump parts back into a fresh view database, record by record,
// through the record layer.
#include "odfs/tnadb/tnagent_db_load.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "dbengine/d_api.h"
#include "ks/credutl.h"
#include "ks/imsg.h"
#include "ks/pfm.h"
#include "odfs/tnadb/tarn_storage.h"
#include "odfs/tnadb/tnadb_schema.h"
#include "odfs/tnadb/tnagent_db_dump_read.h"
#include "odfs/tnadb/tnagent_orla_db.h"
#include "odfs/tnadb/tnagent_orla_utls.h"
#include "odfs/tnadb/tnagent_vns_create.h"
#include "odfs/tnadb/tnagent_vns_db.h"
#include "odfs/tnadb/tnagent_vns_obj.h"
#include "odfs/tnadb/tnagent_vns_scope.h"
#include "tbs/tbs_product.h"
#include "tbs/tbs_status.h"
#include "tnadb_private.h"

namespace {

enum {
    ST_NOT_FOUND = 1002,
    ST_FAIL = 1008,
    ST_NOT_VALID = 1033,
    ST_NO_DUMP = 1052,
    ST_EXISTS = 1067,
    ST_1072 = 1072,
    ST_TOO_LONG = 1084
};
enum { KIND_INFO = 0, KIND_WARN = 4, KIND_ERR = 6 };
// Handler results.
enum { LOADED = 0, SKIPPED = 1, FAILED = 2, HELD = 3 };
// tbs catalogue rows.
enum { TBS_OPEN = 18, TBS_READ = 20, TBS_REMOVE = 23, TBS_OP_FAILED = 46 };
// tnagent_db_utls rows.
enum { U_NO_STORAGE = 0, U_LOADING = 41 };
// tnagent_orla_db rows.
enum {
    M_CR = 27,
    M_DECODE = 33,
    M_VOB = 34,
    M_MODE = 35,
    M_FTYPE = 38,
    M_NO_MODE = 39,
    M_MTYPE = 40,
    M_NO_VOB = 41,
    M_INODE = 42,
    M_NO_DIR = 43,
    M_NO_OBJ = 44,
    M_NAME = 45,
    M_SETWORK = 80,
    M_PART = 87
};

const uint32_t kModeNone = 0xFFFFFFFFu;
const uint32_t kModeBad = 0x7FFFF000u;
const uint32_t kModeSetIds = 0xC00u; // set-user-id and set-group-id
const char kUnknownVob[] = "Unknown:created_by_reformat";

std::atomic<tna_db_load_record_hook_fn> g_hook{nullptr};

DB_TASK_S *T() { return &view_db_task; }

struct vob_node {
    tbs_uuid_t uuid;
    uint32_t id;
};

struct dir_node {
    tbs_oid_t oid;
    uint32_t id;
    const vob_node *vob;
};

// (VOB uuid, oid) as one key.
struct id_key {
    uint8_t bytes[32];
    bool operator==(const id_key &o) const { return std::memcmp(bytes, o.bytes, sizeof bytes) == 0; }
};
struct id_key_hash {
    size_t operator()(const id_key &k) const
    {
        // FNV-1a over the key: uuids and oids share most of their bytes.
        uint64_t h = 1469598103934665603ull;
        for (uint8_t b : k.bytes) h = (h ^ b) * 1099511628211ull;
        return static_cast<size_t>(h);
    }
};
id_key key_of(const tbs_uuid_t &u, const tbs_oid_t *o)
{
    id_key k{};
    std::memcpy(k.bytes, &u, 16);
    if (o != nullptr) std::memcpy(k.bytes + 16, o, 16);
    return k;
}

// A configuration record held back until the records it refers to exist.
struct held_cr {
    uint32_t format;
    std::string body;
    std::vector<tbs_uuid_t> do_vobs;
    std::vector<tbs_oid_t> do_oids;
    std::vector<tbs_oid_t> subs;
    std::vector<tbs_uuid_t> refs;
};

struct loader {
    FILE *fp = nullptr;
    int part = 0;   // index of the open part
    int record = 1; // number of the record within its part
    uint32_t version = 0;
    uint32_t time0 = 0;
    bool end = false;
    int skipped = 0;
    int loaded = 0;
    bool error = false;
    // Lists: later nodes win a lookup, as the first node of a list that
    // grows at its front would. The indexes keep each lookup constant.
    std::vector<std::unique_ptr<vob_node>> vob_store;
    std::unordered_map<id_key, const vob_node *, id_key_hash> vobs;
    std::vector<std::unique_ptr<dir_node>> dir_store;
    std::unordered_map<id_key, const dir_node *, id_key_hash> dirs;
    std::vector<held_cr> held;
    // The scope whose line says refusals follow: it stays asked whole (gn
    // 0) until its Lr-Refusals line is in, which gives its number back.
    // A load stopped between the two lines thus never leaves a scope at
    // its number without what it must ask again.
    bool refusals_due = false;
    tbs_oid_t refusals_scope{};
    uint32_t refusals_gn = 0;
    // VOB handles found by uuid: every tree line names its VOB, and no VOB
    // goes away during a load, so a handle once found stays right.
    std::unordered_map<id_key, uint32_t, id_key_hash> vob_ids;
};

const char *uuid_text(const tbs_uuid_t &u, char *buf) { return tbs_uuid_to_str(&u, buf); }
const char *oid_text(const tbs_oid_t &o, char *buf) { return tbs_oid_to_str(&o, buf); }
bool null_uuid(const tbs_uuid_t &u) { return tbs_uuid_eq(&u, &TBS_UUID_NULL) != 0; }
bool null_oid(const tbs_oid_t &o) { return tbs_oid_eq(&o, &TBS_OID_NULL) != 0; }

void no_storage(int line)
{
    tbs_log_int_error("tnagent_db_load", tnadb_utls_msgs(), U_NO_STORAGE, __FILE__, line, nullptr);
}

void decode_error(const loader &L) { imsg_print(KIND_ERR, tnadb_orla_msgs(), M_DECODE, L.record); }

// The summary row of a record that was skipped (warning) or failed (error).
int summary(int result, int row, const char *a, const char *b = nullptr)
{
    if (result == LOADED) return result;
    int kind = result == SKIPPED ? KIND_WARN : KIND_ERR;
    if (b != nullptr)
        imsg_print(kind, tnadb_orla_msgs(), row, a, b);
    else
        imsg_print(kind, tnadb_orla_msgs(), row, a);
    return result;
}

const tna_db_dump_value &V(const tna_db_dump_record &r, int i) { return r.values[i]; }

// tna_db_vob_lookup, remembered for the rest of the load when it succeeds.
int vob_lookup(loader &L, const tbs_uuid_t &uuid, uint32_t *id)
{
    const id_key k = key_of(uuid, nullptr);
    auto it = L.vob_ids.find(k);
    if (it != L.vob_ids.end()) {
        *id = it->second;
        return 0;
    }
    int rc = tna_db_vob_lookup(&uuid, id);
    if (rc == 0) L.vob_ids.emplace(k, *id);
    return rc;
}

// ---------------------------------------------------------------- handlers

int load_ver(loader &L, const tna_db_dump_record &r)
{
    uint32_t part = V(r, TNA_DUMP_VER_PART).u32, time = V(r, TNA_DUMP_VER_TIME).u32;
    L.version = V(r, TNA_DUMP_VER_VERSION).u32;
    if (L.part == 0) L.time0 = time;
    if (static_cast<int32_t>(part) != L.part || time != L.time0) {
        imsg_print(KIND_ERR, tnadb_orla_msgs(), M_PART, L.part, L.time0, static_cast<int32_t>(part), time);
        decode_error(L);
        return FAILED;
    }
    return LOADED;
}

int add_vob(loader &L, const tbs_uuid_t &uuid, uint32_t id, const vob_node **out)
{
    L.vob_store.push_back(std::unique_ptr<vob_node>(new vob_node{uuid, id}));
    const vob_node *n = L.vob_store.back().get();
    L.vobs[key_of(uuid, nullptr)] = n;
    if (out != nullptr) *out = n;
    return 0;
}

int load_vob(loader &L, const tna_db_dump_record &r)
{
    const tbs_uuid_t &uuid = V(r, TNA_DUMP_VOB_UUID).uuid;
    const char *name = V(r, TNA_DUMP_VOB_NAME).bytes;
    char u[TBS_UUID_STR_SIZE];
    int result = LOADED;
    uint32_t id = 0;
    if (null_uuid(uuid)) {
        result = SKIPPED;
    } else {
        int rc = tna_db_vob_create(&uuid, name, &id);
        if (rc == ST_EXISTS) result = SKIPPED;
        else if (rc != 0) result = FAILED;
        if (result == LOADED && V(r, TNA_DUMP_VOB_SETWORK).u32 != 0 && tna_db_vob_set_setwork_flag(id, 1) != 0)
            result = FAILED;
        if (result == LOADED && V(r, TNA_DUMP_VOB_HLINK).u32 != 0 && tna_db_vob_set_hlink_flag(id, 1) != 0)
            result = FAILED;
        if (result == LOADED) add_vob(L, uuid, id, nullptr);
    }
    return summary(result, M_VOB, uuid_text(uuid, u), name);
}

// Removes the container of an inode whose VOB is gone: nothing else will
// ever name it. 0, or a status after a message.
int remove_stranded(const tbs_fstat_db_t &a, const char *text)
{
    if (text[0] == '\0') return 0;
    // Containers live in the buckets; the root's own entries (the crs file,
    // the buckets, lost+found) are never a container to remove.
    if (std::strchr(text, '/') == nullptr) return ST_FAIL;
    switch (a.type) {
    case TBS_FTYPE_DIR:
        return tarn_storage_remove_dir(text) == 0 ? 0 : ST_FAIL;
    case TBS_FTYPE_REG:
    case TBS_FTYPE_BLK:
    case TBS_FTYPE_CHR:
    case TBS_FTYPE_FIFO:
        return tarn_storage_remove(text);
    default:
        return 0; // a link's text is no container
    }
}

// The inode's text names a container below ".s" for these types; a name
// that leaves it would make later removals reach outside the view.
bool has_container(uint32_t type)
{
    return type == TBS_FTYPE_DIR || type == TBS_FTYPE_REG || type == TBS_FTYPE_BLK || type == TBS_FTYPE_CHR ||
           type == TBS_FTYPE_FIFO;
}

int load_inode(loader &L, const tna_db_dump_record &r)
{
    const tbs_uuid_t &vob_uuid = V(r, TNA_DUMP_INODE_VOB).uuid;
    const tbs_oid_t &oid = V(r, TNA_DUMP_INODE_OID).oid;
    const uint32_t mtype = V(r, TNA_DUMP_INODE_MTYPE).u32;
    const char *text = V(r, TNA_DUMP_INODE_TEXT).bytes;
    tbs_fstat_db_t a = V(r, TNA_DUMP_INODE_ATTR).attr;
    // The summary of a record that did not load as it is; only then is the
    // oid put into text.
    auto not_loaded = [&oid](int result) {
        char o[TBS_UUID_STR_SIZE];
        return summary(result, M_INODE, oid_text(oid, o));
    };
    if (null_oid(oid)) return not_loaded(SKIPPED);
    if (a.mode != kModeNone) {
        if ((a.mode & kModeBad) != 0) {
            imsg_print(KIND_WARN, tnadb_orla_msgs(), M_MODE, static_cast<long>(a.mode));
            return not_loaded(SKIPPED);
        }
        a.mode &= ~kModeSetIds;
    }
    bool dir = false, type_ok = true;
    switch (mtype) {
    case 2:
    case 3:
    case 4:
        type_ok = a.type == TBS_FTYPE_DIR;
        a.size = 0;
        dir = true;
        break;
    case 5:
    case 6:
    case 8:
    case 9:
        type_ok = a.type == TBS_FTYPE_REG;
        break;
    case 7:
        type_ok = a.type == TBS_FTYPE_LNK;
        break;
    case 19:
    case 21:
    case 22:
    case 23:
    case 26:
        type_ok = a.type >= 1 && a.type <= 6;
        if (type_ok && a.mode == kModeNone) {
            imsg_print(KIND_WARN, tnadb_orla_msgs(), M_NO_MODE, static_cast<long>(a.mode));
            return not_loaded(SKIPPED);
        }
        if (a.type == TBS_FTYPE_DIR) {
            dir = true;
            a.nlink = 1;
            a.size = 89;
        }
        break;
    default:
        imsg_print(KIND_WARN, tnadb_orla_msgs(), M_MTYPE, static_cast<long>(mtype));
        return not_loaded(SKIPPED);
    }
    if (!type_ok) {
        imsg_print(KIND_WARN, tnadb_orla_msgs(), M_FTYPE, static_cast<int>(a.type));
        return not_loaded(SKIPPED);
    }
    if (has_container(a.type) && tarn_storage_check_path(text) != 0) return not_loaded(SKIPPED);
    if (null_uuid(vob_uuid)) return not_loaded(remove_stranded(a, text) == 0 ? LOADED : SKIPPED);
    auto vob = L.vobs.find(key_of(vob_uuid, nullptr));
    if (vob == L.vobs.end()) {
        char u[TBS_UUID_STR_SIZE];
        imsg_print(KIND_WARN, tnadb_orla_msgs(), M_NO_VOB, uuid_text(vob_uuid, u));
        return not_loaded(SKIPPED);
    }
    uint32_t id = 0;
    int rc = tna_db_inode_create(vob->second->id, &oid, &a, static_cast<vob_mtype_t>(mtype), &id, nullptr);
    if (rc == ST_EXISTS) return not_loaded(SKIPPED);
    if (rc == 0 && dir) rc = tna_db_dir_create(id);
    if (rc == 0 && text[0] != '\0') rc = tna_db_inode_write_text(id, text);
    if (rc != 0) return not_loaded(FAILED);
    if (dir) {
        L.dir_store.push_back(std::unique_ptr<dir_node>(new dir_node{oid, id, vob->second}));
        L.dirs[key_of(vob_uuid, &oid)] = L.dir_store.back().get();
    }
    return LOADED;
}

int load_name(loader &L, const tna_db_dump_record &r)
{
    const tbs_uuid_t &vob_uuid = V(r, TNA_DUMP_NAME_VOB).uuid;
    const tbs_oid_t &dir_oid = V(r, TNA_DUMP_NAME_DIR).oid, &target = V(r, TNA_DUMP_NAME_TARGET).oid;
    const char *name = V(r, TNA_DUMP_NAME_NAME).bytes;
    char d[TBS_UUID_STR_SIZE], t[TBS_UUID_STR_SIZE];
    auto not_loaded = [&](int result) { return summary(result, M_NAME, oid_text(dir_oid, d), name); };
    auto dir = L.dirs.find(key_of(vob_uuid, &dir_oid));
    if (dir == L.dirs.end()) {
        imsg_print(KIND_ERR, tnadb_orla_msgs(), M_NO_DIR, oid_text(dir_oid, d));
        return not_loaded(SKIPPED);
    }
    uint32_t obj = 0;
    if (!null_oid(target)) {
        int rc = tna_db_inode_lookup(dir->second->vob->id, &target, &obj);
        if (rc != 0) {
            imsg_print(KIND_ERR, tnadb_orla_msgs(), M_NO_OBJ, oid_text(target, t));
            return not_loaded(rc == ST_NOT_FOUND ? SKIPPED : FAILED);
        }
    }
    uint32_t state = 0;
    if (V(r, TNA_DUMP_NAME_FLAG0).u32 != 0) state |= TNA_DB_ENT_RESET;
    if (V(r, TNA_DUMP_NAME_FLAG1).u32 != 0) state |= TNA_DB_ENT_NOPRIV;
    if (V(r, TNA_DUMP_NAME_FLAG2).u32 != 0) state |= TNA_DB_ENT_HIJACKED;
    tbs_fstat_db_t dir_attr, obj_attr;
    int rc = tna_db_link(dir->second->id, name, obj, state, &dir_attr, &obj_attr, 1, nullptr, nullptr);
    if (rc == ST_EXISTS || rc == ST_1072 || rc == ST_TOO_LONG) return not_loaded(SKIPPED);
    if (rc != 0) return not_loaded(FAILED);
    const tbs_oid_t &h1 = V(r, TNA_DUMP_NAME_HIJACK1).oid, &h2 = V(r, TNA_DUMP_NAME_HIJACK2).oid;
    if ((!null_oid(h1) || !null_oid(h2)) && tna_db_hijack(dir->second->id, name, &h1, &h2) != 0)
        return not_loaded(SKIPPED);
    return LOADED;
}

int create_cr(held_cr &c)
{
    char o[TBS_UUID_STR_SIZE];
    const char *what = c.do_oids.empty() ? "" : oid_text(c.do_oids[0], o);
    _tbs_cr_compressed_t vx = {c.format, static_cast<uint32_t>(c.body.size()),
                               reinterpret_cast<unsigned char *>(c.body.empty() ? nullptr : &c.body[0])};
    _tbs_cr_compressed_t *cr = nullptr;
    if (tbs_cr_vx_to_cr_compressed(&vx, &cr) != 0 || cr == nullptr) return summary(FAILED, M_CR, what);
    int result = LOADED;
    int rc = tna_db_cr_create(c.do_oids.data(), c.do_vobs.data(), static_cast<int>(c.do_oids.size()), c.subs.data(),
                              static_cast<int>(c.subs.size()), cr, 0, 1);
    if (rc == 0) {
        for (size_t i = 0; result == LOADED && i < c.refs.size(); ++i) {
            int a = tna_db_cr_add_vob_ref(c.do_oids.data(), static_cast<int>(c.do_oids.size()), &c.refs[i]);
            if (a == ST_EXISTS) result = SKIPPED;
            else if (a != 0) result = FAILED;
        }
    } else if (rc == ST_NOT_FOUND || rc == ST_1072 || rc == ST_EXISTS) {
        result = SKIPPED;
    } else {
        result = FAILED;
    }
    tbs_cr_free_compressed_stg(cr);
    return summary(result, M_CR, what);
}

int load_cr(loader &L, const tna_db_dump_record &r)
{
    held_cr c;
    c.format = V(r, TNA_DUMP_CR_FORMAT).u32;
    c.body.assign(V(r, TNA_DUMP_CR_BODY).bytes, V(r, TNA_DUMP_CR_BODY).len);
    const tna_db_dump_value &dos = V(r, TNA_DUMP_CR_DOS), &subs = V(r, TNA_DUMP_CR_SUBS),
                            &refs = V(r, TNA_DUMP_CR_VOBS);
    c.do_vobs.assign(dos.uuids, dos.uuids + dos.count);
    c.do_oids.assign(dos.oids, dos.oids + dos.count);
    c.subs.assign(subs.oids, subs.oids + subs.count);
    c.refs.assign(refs.uuids, refs.uuids + refs.count);
    // A record that refers to one later in the dump would lose that
    // reference, and the later one could be freed too early: hold it back.
    if (!c.subs.empty()) {
        std::vector<int> found(c.subs.size(), 0);
        if (tna_db_dos_found(c.subs.data(), static_cast<uint32_t>(c.subs.size()), found.data()) != 0) {
            char o[TBS_UUID_STR_SIZE];
            return summary(FAILED, M_CR, c.do_oids.empty() ? "" : oid_text(c.do_oids[0], o));
        }
        for (int f : found)
            if (f == 0) {
                L.held.push_back(std::move(c));
                return HELD;
            }
    }
    return create_cr(c);
}

int load_setwork(loader &, const tna_db_dump_record &r)
{
    const tna_db_dump_value &v = V(r, TNA_DUMP_SETWORK_VOBS);
    for (uint32_t i = 0; i < v.count; ++i) {
        uint32_t id = 0;
        int rc = tna_db_vob_lookup(&v.uuids[i], &id);
        if (rc == ST_NOT_FOUND) rc = tna_db_vob_create(&v.uuids[i], kUnknownVob, &id);
        if (rc == 0) rc = tna_db_vob_set_setwork_flag(id, 1);
        if (rc != 0) {
            imsg_print(KIND_ERR, tnadb_orla_msgs(), M_SETWORK);
            return FAILED;
        }
    }
    return LOADED;
}

int load_view(loader &, const tna_db_dump_record &r)
{
    const char *label = "LOAD_VNS_VIEW";
    int result = LOADED;
    if (tna_db_create_vns_view(&V(r, TNA_DUMP_VIEW_UUID).uuid, V(r, TNA_DUMP_VIEW_GN).u32) != 0) {
        result = FAILED;
    } else {
        tna_db_vns_view_rec v;
        int s = d_recfrst(VNS_VIEW, T(), CURR_DB);
        if (s == S_OKAY) s = d_recread(&v, T(), CURR_DB);
        if (s != S_OKAY) {
            tna_orla_err("D_RECREAD", label, s);
            result = FAILED;
        } else {
            v.view_gn_first = V(r, TNA_DUMP_VIEW_GN_FIRST).u32;
            s = d_recwrite(&v, T(), CURR_DB);
            if (s != S_OKAY) {
                tna_orla_err("D_RECWRITE", label, s);
                result = SKIPPED;
            }
        }
    }
    char u[TBS_UUID_STR_SIZE];
    return summary(result, M_NAME, uuid_text(V(r, TNA_DUMP_VIEW_UUID).uuid, u), "vns-view");
}

int load_scope(loader &L, const tna_db_dump_record &r)
{
    const tbs_oid_t &oid = V(r, TNA_DUMP_SCOPE_OID).oid;
    const char *path = V(r, TNA_DUMP_SCOPE_PATH).bytes;
    const uint32_t gn = V(r, TNA_DUMP_SCOPE_GN).u32, flags = V(r, TNA_DUMP_SCOPE_LOAD_FLAGS).u32;
    // A scope with refusals is asked whole until they are loaded: from an
    // older dump that does not carry them, that is for good, and the whole
    // ask refuses those names anew.
    const bool refused = (flags & TNA_DB_SCOPE_HAS_REFUSALS) != 0;
    L.refusals_due = false;
    int result = LOADED;
    uint32_t dba = 0;
    tna_db_lr_scope_rec s;
    if (tna_db_create_lr_scope(&oid, refused ? 0 : gn, path) != 0 || tna_db_lookup_lr_scope_oid(&oid, &dba) != 0 ||
        tna_db_vns_read(dba, LR_SCOPE, &s, "LOAD_LR_SCOPE") != 0) {
        result = FAILED;
    } else {
        s.done_gn = V(r, TNA_DUMP_SCOPE_DONE_GN).u32;
        // The refusal record itself comes with its own line.
        s.load_flags = static_cast<uint16_t>(flags & ~TNA_DB_SCOPE_HAS_REFUSALS);
        s.op_state = static_cast<uint16_t>(V(r, TNA_DUMP_SCOPE_OP_STATE).u32);
        if (tna_db_vns_write(dba, &s, "LOAD_LR_SCOPE") != 0) result = SKIPPED;
    }
    if (result == LOADED && refused) {
        L.refusals_due = true;
        L.refusals_scope = oid;
        L.refusals_gn = gn;
    }
    char o[TBS_UUID_STR_SIZE];
    return summary(result, M_NAME, oid_text(oid, o), path);
}

// The refusal record of a scope loaded before it. The scope gets back the
// number its line gave only once the record is stored.
int load_refusals(loader &L, const tna_db_dump_record &r)
{
    const tbs_oid_t &oid = V(r, TNA_DUMP_REFUSALS_SCOPE).oid;
    const std::string text(V(r, TNA_DUMP_REFUSALS_TEXT).bytes, V(r, TNA_DUMP_REFUSALS_TEXT).len);
    const bool due = L.refusals_due && tbs_oid_eq(&oid, &L.refusals_scope) != 0;
    L.refusals_due = false;
    int rc = tna_db_set_lr_scope_refusals(&oid, text);
    if (rc == 0 && due) {
        uint32_t dba = 0;
        tna_db_lr_scope_rec s;
        rc = tna_db_lookup_lr_scope_oid(&oid, &dba);
        if (rc == 0) rc = tna_db_vns_read(dba, LR_SCOPE, &s, "LOAD_LR_REFUSALS");
        if (rc == 0) {
            s.gn = L.refusals_gn;
            rc = tna_db_vns_write(dba, &s, "LOAD_LR_REFUSALS");
        }
    }
    if (rc == 0) return LOADED;
    // A line for a scope the dump does not hold is left out; a record that
    // cannot be stored stops the load.
    char o[TBS_UUID_STR_SIZE];
    return summary(rc == ST_NOT_FOUND ? SKIPPED : FAILED, M_NAME, oid_text(oid, o), "refusals");
}

ks_timeval_t time_of(const tna_db_dump_record &r, int sec, int usec)
{
    ks_timeval_t t;
    t.tv_sec = static_cast<int32_t>(V(r, sec).u32);
    t.tv_usec = static_cast<int32_t>(V(r, usec).u32);
    return t;
}

int load_elem(loader &L, const tna_db_dump_record &r)
{
    const tbs_oid_t &oid = V(r, TNA_DUMP_ELEM_OID).oid, &co = V(r, TNA_DUMP_ELEM_CO_OID).oid;
    uint32_t vob = 0, id = 0;
    ks_timeval_t t = time_of(r, TNA_DUMP_ELEM_TIME_SEC, TNA_DUMP_ELEM_TIME_USEC);
    const int checkedout = static_cast<int>(V(r, TNA_DUMP_ELEM_CHECKEDOUT).u32);
    int rc = vob_lookup(L, V(r, TNA_DUMP_ELEM_VOB).uuid, &vob);
    if (rc == 0)
        rc = tna_db_create_vns_elem(vob, &oid, &t, &V(r, TNA_DUMP_ELEM_ATTR).attr,
                                    static_cast<vob_mtype_t>(V(r, TNA_DUMP_ELEM_MTYPE).u32), checkedout, &id);
    // The checked-out version goes straight onto the element's record: the
    // checkout calls refuse a directory element, whose checkout is kept here
    // all the same (set through its versions).
    if (rc == 0 && !null_oid(co)) {
        int found = 0;
        uint32_t dba = 0;
        rc = tna_db_elem_lookup(vob & ~TNA_DB_DBID_BIT, id, &found, &dba);
        if (rc == 0 && found == 0) rc = ST_NOT_FOUND;
        if (rc == 0) rc = tna_db_vns_elem_set_checkedout(dba, checkedout, &co);
    }
    if (rc == 0) return LOADED;
    char o[TBS_UUID_STR_SIZE];
    return summary(FAILED, M_NAME, oid_text(oid, o), "element");
}

// One step of the version flags: read the record at dba, change it, write
// it back. A failure is reported with the step's label.
template <typename Rec, typename Change>
int flag_step(int found_rc, int found, uint32_t dba, int rectype, const char *label, Change change)
{
    if (found_rc != 0) return found_rc;
    if (found == 0) return tna_orla_err("D_KEYFIND", label, S_NOTFOUND);
    Rec rec;
    int rc = tna_db_vns_read(dba, rectype, &rec, label);
    if (rc != 0) return rc;
    change(rec);
    return tna_db_vns_write(dba, &rec, label);
}

// The name entry's valid flag (f1), the directory version's rddir_done and
// saved words (f2, f4) and the version's stale flag (f3). parent_name null:
// the entry is the VOB root's own. 0 or SKIPPED.
int version_flags(uint32_t vob_handle, uint32_t nodeid, uint32_t parent, const char *name, uint32_t f1,
                  uint32_t f2, uint32_t f3, uint32_t f4)
{
    if (f1 != 0 && f2 == 0 && f3 == 0 && f4 == 0) return LOADED;
    const uint32_t vob = vob_handle & ~TNA_DB_DBID_BIT;
    int rc = 0, found = 0;
    uint32_t dba = 0;
    if (f1 == 0) {
        // The entry just created: a second hard link's flags must not land
        // on the first name of the object.
        rc = name != nullptr ? tna_db_dir_ver_ent_lookup_name(vob, parent, name, &found, &dba)
                             : tna_db_dir_ver_ent_lookup(vob, nodeid, &found, &dba);
        rc = flag_step<tna_db_dir_ver_ent_rec>(rc, found, dba, DIR_VER_ENT, "VER_FLAGS",
                                               [](tna_db_dir_ver_ent_rec &e) { e.valid = 0; });
    }
    if (rc == 0 && (f2 != 0 || f4 != 0)) {
        rc = tna_db_dir_ver_lookup(vob, nodeid, &found, &dba);
        rc = flag_step<tna_db_dir_ver_rec>(rc, found, dba, DIR_VER, "VER-FLAGS-2", [&](tna_db_dir_ver_rec &d) {
            d.rddir_done = static_cast<uint16_t>(f2);
            d.saved = static_cast<uint16_t>(f4);
        });
    }
    if (rc == 0 && f3 != 0) {
        rc = tna_db_ver_lookup(vob, nodeid, &found, &dba);
        rc = flag_step<tna_db_vns_ver_rec>(rc, found, dba, VNS_DB_VER, "VER-FLAGS-3",
                                           [&](tna_db_vns_ver_rec &v) { v.stale = f3; });
    }
    return rc == 0 ? LOADED : SKIPPED;
}

int load_root(loader &L, const tna_db_dump_record &r)
{
    const tbs_oid_t &ver = V(r, TNA_DUMP_ROOT_VER_OID).oid;
    uint32_t vob = 0, id = 0;
    ks_timeval_t t = time_of(r, TNA_DUMP_ROOT_TIME_SEC, TNA_DUMP_ROOT_TIME_USEC);
    int rc = vob_lookup(L, V(r, TNA_DUMP_ROOT_VOB).uuid, &vob);
    if (rc == 0)
        rc = tna_db_create_root_dir(vob, &ver, &V(r, TNA_DUMP_ROOT_ELEM_OID).oid, &t, &V(r, TNA_DUMP_ROOT_ATTR).attr,
                                    &V(r, TNA_DUMP_ROOT_SCOPE).oid, V(r, TNA_DUMP_ROOT_SCOPE_GN).u32, 0, &id);
    int result = rc != 0 ? FAILED
                         : version_flags(vob, id, 0, nullptr, V(r, TNA_DUMP_ROOT_F1).u32, V(r, TNA_DUMP_ROOT_F2).u32,
                                         V(r, TNA_DUMP_ROOT_F3).u32, V(r, TNA_DUMP_ROOT_F4).u32);
    if (result == LOADED) return LOADED;
    char o[TBS_UUID_STR_SIZE];
    return summary(result, M_NAME, oid_text(ver, o), "root-dir");
}

// The VOB and the parent directory version of a tree line. A stale parent
// (1033 with its node id) is still the parent.
int tree_parent(loader &L, const tbs_uuid_t &vob_uuid, const tbs_oid_t &parent_oid, uint32_t *vob, uint32_t *parent)
{
    int rc = vob_lookup(L, vob_uuid, vob);
    if (rc != 0) return rc;
    *parent = 0;
    rc = tna_db_vns_ver_lookup(*vob, &parent_oid, parent);
    if (rc == ST_NOT_VALID && *parent != 0) rc = 0;
    return rc;
}

int load_version(loader &L, const tna_db_dump_record &r)
{
    const tbs_oid_t &ver = V(r, TNA_DUMP_VER_VER_OID).oid;
    const char *name = V(r, TNA_DUMP_VER_NAME).bytes;
    uint32_t vob = 0, parent = 0, id = 0;
    int rc = tree_parent(L, V(r, TNA_DUMP_VER_VOB).uuid, V(r, TNA_DUMP_VER_PARENT).oid, &vob, &parent);
    if (rc == 0) {
        ks_timeval_t t = time_of(r, TNA_DUMP_VER_TIME_SEC, TNA_DUMP_VER_TIME_USEC);
        tbs_fstat_db_t a = V(r, TNA_DUMP_VER_ATTR).attr;
        a.size = static_cast<int64_t>(V(r, TNA_DUMP_VER_SIZE).u64);
        rc = tna_db_create_vns_ver(vob, parent, &ver, &V(r, TNA_DUMP_VER_ELEM_OID).oid,
                                   static_cast<vob_mtype_t>(V(r, TNA_DUMP_VER_MTYPE).u32), &t, name, &a,
                                   &V(r, TNA_DUMP_VER_SCOPE).oid, V(r, TNA_DUMP_VER_SCOPE_GN).u32, 0, &id, nullptr,
                                   nullptr);
    }
    int result = rc != 0 ? FAILED
                         : version_flags(vob, id, parent, name, V(r, TNA_DUMP_VER_F1).u32, V(r, TNA_DUMP_VER_F2).u32,
                                         V(r, TNA_DUMP_VER_F3).u32, V(r, TNA_DUMP_VER_F4).u32);
    if (result == LOADED) return LOADED;
    char o[TBS_UUID_STR_SIZE];
    return summary(result, M_NAME, oid_text(ver, o), name);
}

int load_slink(loader &L, const tna_db_dump_record &r)
{
    const tbs_oid_t &oid = V(r, TNA_DUMP_SLINK_OID).oid;
    const char *name = V(r, TNA_DUMP_SLINK_NAME).bytes;
    uint32_t vob = 0, parent = 0, id = 0;
    int rc = tree_parent(L, V(r, TNA_DUMP_SLINK_VOB).uuid, V(r, TNA_DUMP_SLINK_PARENT).oid, &vob, &parent);
    if (rc == 0) {
        ks_timeval_t t = time_of(r, TNA_DUMP_SLINK_TIME_SEC, TNA_DUMP_SLINK_TIME_USEC);
        rc = tna_db_create_vns_slink(vob, parent, &oid, &t, name, V(r, TNA_DUMP_SLINK_TEXT).bytes,
                                     &V(r, TNA_DUMP_SLINK_ATTR).attr, &V(r, TNA_DUMP_SLINK_SCOPE).oid,
                                     V(r, TNA_DUMP_SLINK_SCOPE_GN).u32, &id, nullptr);
    }
    int result = rc != 0 ? FAILED : LOADED;
    if (result == LOADED && V(r, TNA_DUMP_SLINK_VALID).u32 == 0)
        result = version_flags(vob, id, parent, name, 0, 0, 0, 0);
    if (result == LOADED) return LOADED;
    char o[TBS_UUID_STR_SIZE];
    return summary(result, M_NAME, oid_text(oid, o), name);
}

int load_eof(loader &L, const tna_db_dump_record &)
{
    L.end = true;
    return LOADED;
}

typedef int (*handler_fn)(loader &, const tna_db_dump_record &);
const handler_fn kHandlers[TNA_DUMP_REC_COUNT] = {
    load_ver,  load_vob,  load_inode, load_name,    load_cr,      load_setwork, load_view,
    load_scope, load_refusals, load_elem, load_root, load_version, load_slink, load_eof,
};

// A handler's result; storage running out fails the record.
int dispatch(loader &L, const tna_db_dump_record &rec)
{
    try {
        return kHandlers[rec.row->rec](L, rec);
    } catch (const std::bad_alloc &) {
        no_storage(__LINE__);
        return FAILED;
    }
}

void counted(loader &L, int result)
{
    if (result == SKIPPED) ++L.skipped;
    else if (result == LOADED) ++L.loaded;
    tna_db_load_record_hook_fn hook = g_hook.load();
    if (hook != nullptr) hook(L.part, L.record);
    ++L.record;
}

// Reads and loads the records of the open part until its input ends or a
// record stops the load. True when the part ended cleanly.
bool load_part(loader &L, tna_db_dump_reader *reader)
{
    tna_db_dump_record rec;
    for (;;) {
        tna_db_dump_read_result got = tna_db_dump_read_record(reader, &rec);
        if (got == TNA_DUMP_READ_END) return true;
        if (got == TNA_DUMP_READ_IOERR) return false;
        if (got != TNA_DUMP_READ_OK) {
            decode_error(L);
            L.error = true;
            return true;
        }
        int result = dispatch(L, rec);
        if (result == FAILED) {
            L.error = true;
            return true;
        }
        counted(L, result);
    }
}

// The records held back, in rounds while a round loads any: the last held
// first, since references mostly point further down the dump. What is left
// refers to records the dump does not hold: each goes in without them.
void load_held(loader &L)
{
    bool failed = false;
    while (!L.held.empty() && !failed) {
        bool progress = false;
        for (size_t i = L.held.size(); i-- > 0 && !failed;) {
            held_cr &c = L.held[i];
            std::vector<int> found(c.subs.size(), 0);
            if (tna_db_dos_found(c.subs.data(), static_cast<uint32_t>(c.subs.size()), found.data()) != 0) {
                failed = true;
                break;
            }
            bool all = true;
            for (int f : found) all = all && f != 0;
            if (!all) continue;
            int result = create_cr(c);
            failed = result == FAILED;
            if (result == SKIPPED) ++L.skipped;
            if (result == LOADED) ++L.loaded;
            L.held.erase(L.held.begin() + static_cast<long>(i));
            progress = true;
        }
        if (!progress && !failed) {
            int result = create_cr(L.held.front());
            failed = result == FAILED;
            if (result == SKIPPED) ++L.skipped;
            if (result == LOADED) ++L.loaded;
            L.held.erase(L.held.begin());
        }
    }
    if (failed) L.error = true;
}

std::string part_name(int part)
{
    return part == 0 ? std::string(TNA_DB_DUMP_FILE) : std::string(TNA_DB_DUMP_FILE) + "." + std::to_string(part);
}

const char *errtext(int err) { return tbs_strerror(tbs_errno2status(err)); }

// Opens a part for reading with its size; null with errno on failure.
FILE *open_part(const std::string &name, uint64_t *size)
{
    // A link at a part's name names no dump of this view: it is refused.
    FILE *fp = tna_db_fopen_own(name.c_str(), O_RDONLY | O_NONBLOCK, 0, "rb");
    if (fp == nullptr) return nullptr;
    struct stat st;
    if (fstat(fileno(fp), &st) != 0) {
        int err = errno;
        std::fclose(fp);
        errno = err;
        return nullptr;
    }
    *size = static_cast<uint64_t>(st.st_size);
    return fp;
}

// Every part from the open part 0 on, while the input lasts.
void load_parts(loader &L, uint64_t size0)
{
    uint64_t size = size0;
    for (;;) {
        tna_db_dump_reader reader;
        tna_db_dump_reader_init(&reader, L.fp, size);
        bool clean = load_part(L, &reader);
        if (!clean) {
            imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_READ, part_name(L.part).c_str(), errtext(errno ? errno : EIO));
            L.error = true;
        }
        if (L.error || L.end) return;
        std::fclose(L.fp);
        L.fp = nullptr;
        ++L.part;
        L.record = 1;
        std::string name = part_name(L.part);
        L.fp = open_part(name, &size);
        if (L.fp == nullptr) {
            imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_OPEN, name.c_str(), errtext(errno));
            L.error = true;
            return;
        }
    }
}

void remove_parts(int last)
{
    for (int i = 0; i <= last; ++i) {
        std::string name = part_name(i);
        if (unlink(name.c_str()) != 0 && errno != ENOENT)
            imsg_print(KIND_WARN, tnadb_tbs_msgs(), TBS_REMOVE, name.c_str(), errtext(errno));
    }
}

} // namespace

tna_db_load_record_hook_fn tna_db_load_set_record_hook(tna_db_load_record_hook_fn fn) { return g_hook.exchange(fn); }

int tna_db_load_buffer(const void *data, size_t len, tna_db_load_counts *counts)
{
    loader L;
    if (len > 0) {
        L.fp = fmemopen(const_cast<void *>(data), len, "rb");
        if (L.fp == nullptr) return ST_FAIL;
        tna_db_dump_reader reader;
        tna_db_dump_reader_init(&reader, L.fp, len);
        try {
            if (!load_part(L, &reader)) L.error = true;
            load_held(L);
        } catch (const std::bad_alloc &) {
            no_storage(__LINE__);
            L.error = true;
        }
        std::fclose(L.fp);
    }
    if (counts != nullptr) {
        counts->loaded = L.loaded;
        counts->skipped = L.skipped;
        counts->error = L.error ? 1 : 0;
        counts->eof = L.end ? 1 : 0;
    }
    return L.error ? ST_FAIL : 0;
}

int tna_db_load_db(void) { return tna_db_load_db_counts(nullptr); }

int tna_db_load_db_counts(tna_db_load_counts *counts)
{
    if (counts != nullptr) *counts = tna_db_load_counts{};
    credutl_sid_credentials_t creds;
    if (credutl_get_sid_credentials(&creds) != 0) {
        imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_OP_FAILED, "credutl_get_sid_credentials", errtext(EPERM));
        return ST_FAIL;
    }
    loader L;
    uint64_t size0 = 0;
    L.fp = open_part(TNA_DB_DUMP_FILE, &size0);
    if (L.fp == nullptr) {
        if (errno == ENOENT) return ST_NO_DUMP;
        imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_OPEN, TNA_DB_DUMP_FILE, errtext(errno));
        return ST_FAIL;
    }
    // A fresh, empty database of the current schema.
    int rc = tna_db_close_db();
    if (rc == 0) rc = tna_db_state_file_open();
    if (rc == 0) rc = tna_db_init_schema();
    if (rc == 0) rc = tna_db_open_db(1, 512);
    if (rc == 0) rc = tna_db_init_db();
    if (rc != 0) {
        std::fclose(L.fp);
        return rc;
    }
    imsg_print(KIND_INFO, tnadb_utls_msgs(), U_LOADING, view_home);
    if (tna_orla_db_trans_state != DB_TRANS_NULL)
        pfm_assert_fail("tna_orla_db_trans_state == DB_TRANS_NULL", "tnagent_db_load", 1624);
    rc = tna_db_trans_start_int(1, 0);
    if (rc != 0) {
        std::fclose(L.fp);
        return rc;
    }
    try {
        load_parts(L, size0);
        // Records held back were read whole: they go in also after an error,
        // so that what the dump held before the error is all there.
        load_held(L);
    } catch (const std::bad_alloc &) {
        no_storage(__LINE__);
        L.error = true;
    }
    if (L.fp != nullptr) std::fclose(L.fp);
    L.fp = nullptr;
    if (counts != nullptr) {
        counts->loaded = L.loaded;
        counts->skipped = L.skipped;
        counts->eof = L.end ? 1 : 0;
    }
    // Committed also after an error: what loaded stays.
    rc = tna_db_trans_end(1);
    if (rc != 0) return rc;
    int s = d_syncfiles(T());
    if (s != 0) return tna_orla_err("D_SYNCFILES", "tarn_db", s);
    // The crs file holds the configuration records' bodies: a load whose
    // bodies may not be on disk is no clean load.
    if (tna_db_sync_side_files() != 0) return ST_FAIL;
    if (L.error) {
        if (counts != nullptr) counts->error = 1;
        return ST_FAIL;
    }
    rc = tna_db_state_change('i');
    if (rc != 0) return rc;
    if (L.skipped == 0) remove_parts(L.part);
    return 0;
}
