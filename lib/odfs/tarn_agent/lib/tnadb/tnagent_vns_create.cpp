// Creating and removing VNS objects with their names and subtrees.
#include "odfs/tnadb/tnagent_vns_create.h"

#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "dbengine/d_api.h"
#include "odfs/tnadb/tnadb_schema.h"
#include "odfs/tnadb/tnagent_orla_db.h"
#include "odfs/tnadb/tnagent_orla_utls.h"
#include "odfs/tnadb/tnagent_vns_db.h"
#include "odfs/tnadb/tnagent_vns_obj.h"
#include "odfs/tnadb/tnagent_vns_scope.h"

namespace {

enum { ST_NOT_FOUND = 1002, ST_FAIL = 1008, ST_EXISTS = 1067, ST_TOO_LONG = 1084, ST_STALE = 1087 };
// The load kind of an entry a lookup or a listing brings (an update's are 1,
// a load, and 2).
const int kLoadLookup = 3;

DB_TASK_S *T() { return &view_db_task; }

bool is_version(uint32_t mtype) { return tna_db_vns_is_version(static_cast<vob_mtype_t>(mtype)); }

DB_ADDR cur()
{
    DB_ADDR a = 0;
    d_crget(&a, T(), CURR_DB);
    return a;
}

int read_rec(DB_ADDR a, int type, void *rec, const char *label) { return tna_db_vns_read(a, type, rec, label); }

int write_rec(DB_ADDR a, const void *rec, const char *label) { return tna_db_vns_write(a, rec, label); }

typedef int (*lookup_fn)(uint32_t vob, uint32_t nodeid, int *found, uint32_t *dba);

// A record by (VOB, node id), read when rec is given.
int node_find(lookup_fn fn, int type, uint32_t vob, uint32_t nodeid, const char *label, DB_ADDR *a, void *rec,
              bool *found)
{
    int f = 0;
    uint32_t dba = 0;
    int rc = fn(vob, nodeid, &f, &dba);
    *found = rc == 0 && f != 0;
    if (rc != 0 || !*found) return rc;
    *a = dba;
    return rec != nullptr ? read_rec(dba, type, rec, label) : 0;
}

int obj_find(uint32_t vob, uint32_t nodeid, DB_ADDR *a, tna_db_vns_obj_rec *r, bool *found)
{
    int f = 0;
    uint32_t dba = 0;
    int rc = tna_db_obj_lookup(vob, nodeid, &f, &dba, nullptr);
    *found = rc == 0 && f != 0;
    if (rc != 0 || !*found) return rc;
    *a = dba;
    return r != nullptr ? read_rec(dba, VNS_DB_OBJ, r, "VNS_DB_OBJ") : 0;
}

int obj_find_oid(uint32_t vob, const tbs_oid_t *oid, DB_ADDR *a, tna_db_vns_obj_rec *r, bool *found)
{
    uint32_t dba = 0;
    int rc = tna_db_vns_obj_lookup(vob, oid, nullptr, nullptr, &dba);
    *found = rc == 0;
    if (rc == ST_NOT_FOUND) return 0;
    if (rc != 0) return rc;
    *a = dba;
    return read_rec(dba, VNS_DB_OBJ, r, "VNS_DB_OBJ");
}

int ver_find(uint32_t vob, uint32_t nodeid, DB_ADDR *a, tna_db_vns_ver_rec *r, bool *found)
{
    return node_find(tna_db_ver_lookup, VNS_DB_VER, vob, nodeid, "VNS_DB_VER", a, r, found);
}

int dir_find(uint32_t vob, uint32_t nodeid, DB_ADDR *a, tna_db_dir_ver_rec *r, bool *found)
{
    return node_find(tna_db_dir_ver_lookup, DIR_VER, vob, nodeid, "DIR_VER", a, r, found);
}

int slink_find(uint32_t vob, uint32_t nodeid, DB_ADDR *a, tna_db_vns_slink_rec *r, bool *found)
{
    return node_find(tna_db_slink_lookup, VNS_SLINK, vob, nodeid, "VNS_SLINK", a, r, found);
}

int elem_find(uint32_t vob, uint32_t nodeid, DB_ADDR *a, bool *found)
{
    return node_find(tna_db_elem_lookup, VNS_DB_ELEM, vob, nodeid, "VNS_DB_ELEM", a, nullptr, found);
}

const tbs_oid_t *scope_or_default(const tbs_oid_t *scope_oid)
{
    return scope_oid != nullptr && !tbs_oid_eq(scope_oid, &TBS_OID_NULL) ? scope_oid : tna_db_def_scope_oid();
}

int scope_find(const tbs_oid_t *oid, DB_ADDR *a, tna_db_lr_scope_rec *r, bool *found)
{
    uint32_t dba = 0;
    int rc = tna_db_lookup_lr_scope_oid(oid, &dba);
    *found = rc == 0;
    if (rc == ST_NOT_FOUND) return 0;
    if (rc != 0) return rc;
    *a = dba;
    return r != nullptr ? read_rec(dba, LR_SCOPE, r, "LR_SCOPE") : 0;
}

// A null scope oid: an answer to a lookup or a listing.
bool from_lookup(const tbs_oid_t *scope_oid) { return scope_oid == nullptr || tbs_oid_eq(scope_oid, &TBS_OID_NULL); }

// The scope the entry r takes when its name is reported again (scope_oid as
// the report gives it), in *target. An update's stream names the scope. A
// lookup's or a listing's answer goes to the default scope, but for a name
// of a load rule an update has begun and not ended: that stays in its rule,
// whose end settles it and all below it. Taken to the default scope while
// the update runs, a directory would take its names past that end, and a
// rule sent whole would keep what the server removed below it.
int reported_scope(const tna_db_dir_ver_ent_rec &r, const tbs_oid_t *scope_oid, const tbs_oid_t **target)
{
    *target = scope_or_default(scope_oid);
    const tbs_oid_t *held = reinterpret_cast<const tbs_oid_t *>(r.scope_oid);
    if (!from_lookup(scope_oid) || tna_db_is_def_scope(held)) return 0;
    DB_ADDR a = 0;
    bool found = false;
    tna_db_lr_scope_rec sr;
    const int rc = scope_find(held, &a, &sr, &found);
    if (rc != 0) return rc;
    if (found && sr.op_state == TNA_DB_SCOPE_BUSY) *target = held;
    return 0;
}

// The members of owner's set, in set order; the addresses are collected
// first so that callers may change or delete them.
int members(int set, DB_ADDR owner, std::vector<DB_ADDR> &out, const char *label)
{
    int rc = tna_db_vns_map(d_csoset(set, &owner, T(), CURR_DB), "D_CSOSET", label);
    if (rc != 0) return rc;
    int s = d_findfm(set, T(), CURR_DB);
    while (s == S_OKAY) {
        out.push_back(cur());
        s = d_findnm(set, T(), CURR_DB);
    }
    return s == S_EOS ? 0 : tna_db_vns_map(s, "D_FINDNM", label);
}

int connect(int set, DB_ADDR owner, DB_ADDR member, const char *label)
{
    int rc = tna_db_vns_map(d_csoset(set, &owner, T(), CURR_DB), "D_CSOSET", label);
    if (rc == 0) rc = tna_db_vns_map(d_crset(&member, T(), CURR_DB), "D_CRSET", label);
    if (rc == 0) rc = tna_db_vns_map(d_connect(set, T(), CURR_DB), "D_CONNECT", label);
    return rc;
}

// Disconnects member from set when it is a member.
int disconnect(int set, DB_ADDR member, const char *label)
{
    int rc = tna_db_vns_map(d_crset(&member, T(), CURR_DB), "D_CRSET", label);
    if (rc != 0) return rc;
    int s = d_ismember(set, T(), CURR_DB);
    if (s == S_EOS) return 0;
    if (s != S_OKAY) return tna_db_vns_map(s, "D_ISMEMBER", label);
    s = d_setmr(set, T(), CURR_DB);
    if (s == S_OKAY) s = d_discon(set, T(), CURR_DB);
    return s == S_EOS ? 0 : tna_db_vns_map(s, "D_DISCON", label);
}

int ent_read(DB_ADDR e, tna_db_dir_ver_ent_rec *r) { return read_rec(e, DIR_VER_ENT, r, "DIR_VER_ENT"); }

int ent_write(DB_ADDR e, const tna_db_dir_ver_ent_rec *r) { return write_rec(e, r, "DIR_VER_ENT"); }

// The set that holds the names of an object of this kind, and its owner.
int name_set_owner(uint32_t vob, uint32_t nodeid, uint32_t mtype, int *set, DB_ADDR *owner, bool *found)
{
    if (mtype == TNA_VNS_MT_SLINK) {
        *set = SLINK_NAME_SET;
        return slink_find(vob, nodeid, owner, nullptr, found);
    }
    if (!is_version(mtype)) return ST_FAIL;
    *set = VER_NAME_SET;
    return ver_find(vob, nodeid, owner, nullptr, found);
}

// A name of the object: its first name, or its first name in parent.
int name_of(uint32_t vob, uint32_t nodeid, uint32_t mtype, bool any_parent, uint32_t parent, DB_ADDR *e,
            bool *found)
{
    *found = false;
    int set = 0;
    DB_ADDR owner = 0;
    bool have = false;
    int rc = name_set_owner(vob, nodeid, mtype, &set, &owner, &have);
    if (rc != 0 || !have) return rc;
    std::vector<DB_ADDR> names;
    if ((rc = members(set, owner, names, "VER_TO_DIR_ENT")) != 0) return rc;
    for (DB_ADDR n : names) {
        tna_db_dir_ver_ent_rec r;
        if (!any_parent && (rc = ent_read(n, &r)) != 0) return rc;
        if (any_parent || r.parent_nodeid == parent) {
            *e = n;
            *found = true;
            return 0;
        }
    }
    return 0;
}

// The entry named name in directory parent (0: the VOB root entries).
int ent_lookup_name(uint32_t vob, uint32_t parent, const char *name, DB_ADDR *e, tna_db_dir_ver_ent_rec *r,
                    bool *found)
{
    int f = 0;
    uint32_t dba = 0;
    int rc = tna_db_dir_ver_ent_lookup_name(vob, parent, name, &f, &dba);
    *found = rc == 0 && f != 0;
    if (rc != 0 || !*found) return rc;
    *e = dba;
    return ent_read(dba, r);
}

int obj_oid(uint32_t vob, uint32_t nodeid, tbs_oid_t *oid)
{
    vob_mtype_t mt = 0;
    return tna_db_get_obj_info(&mt, vob, nodeid, oid, nullptr);
}

int set_ver_stale(uint32_t vob, uint32_t nodeid, int stale)
{
    return tna_db_ver_set_stale(vob | TNA_DB_DBID_BIT, nodeid, stale);
}

int set_rddir_done(uint32_t vob, uint32_t dir, int done) { return tna_db_ver_set_readdir_done_only(dir, vob, done); }

// Writes the VOB's root node id; with only_when, only while the root is
// that directory version.
int write_vob_root(uint32_t vob, uint32_t nodeid, uint32_t only_when)
{
    if (only_when != 0) {
        uint32_t root = 0;
        int rc = tna_db_vns_root_nodeid_get(vob, &root);
        if (rc != 0 || root != only_when) return rc;
    }
    return tna_db_vns_root_nodeid_set(vob, nodeid);
}

// An entry the server reports again: valid, and no longer to be removed
// when the update ends (an unload earlier in the stream, or in an update
// that never ended, named it). Written only on a change.
int ent_confirm(DB_ADDR e)
{
    tna_db_dir_ver_ent_rec r;
    int rc = ent_read(e, &r);
    if (rc != 0 || (r.valid == 1 && r.remove_mark == 0)) return rc;
    r.valid = 1;
    r.remove_mark = 0;
    return ent_write(e, &r);
}

// The version record family: object record, version record, its place in
// the element's versions, and a directory version's DIR_VER.
int create_ver_rec(uint32_t vob, const tbs_oid_t *oid, const tbs_oid_t *elem_oid, uint32_t mtype,
                   const ks_timeval_t *time, const tbs_fstat_db_t *fstat, uint32_t parent,
                   const tbs_oid_t *scope_oid, int load_kind, uint32_t *nodeid)
{
    vob_mtype_t mt = static_cast<vob_mtype_t>(mtype);
    int rc = tna_db_create_vns_obj(oid, fstat, vob, mt, nodeid);
    if (rc == 0) rc = tna_db_vns_ver_create(vob, *nodeid, mt, fstat, time, nullptr);
    if (rc != 0) return rc;
    if (elem_oid != nullptr && !tbs_oid_eq(elem_oid, &TBS_OID_NULL)) {
        uint32_t elem = 0;
        vob_mtype_t emt = 0;
        rc = tna_db_vns_obj_lookup(vob, elem_oid, &elem, &emt, nullptr);
        if (rc == ST_NOT_FOUND) {
            rc = 0;
        } else if (rc == 0 && tna_db_vns_is_elem(emt)) {
            rc = tna_db_vns_ver_join_elem(vob, *nodeid, elem);
            if (rc == 0) rc = tna_db_obj_update_nodeid(vob | TNA_DB_DBID_BIT, *nodeid, elem);
        }
        if (rc != 0) return rc;
    }
    if (mtype == TNA_VNS_MT_DIR_VER) {
        uint32_t d = 0;
        tna_db_dir_ver_rec dr;
        rc = tna_db_dir_ver_create(vob, *nodeid, parent, &d);
        if (rc == 0) rc = read_rec(d, DIR_VER, &dr, "CREATE_DIR_VER");
        uint16_t saved = tna_db_new_dir_ver_saved(scope_or_default(scope_oid), load_kind);
        if (rc == 0 && dr.saved != saved) {
            dr.saved = saved;
            rc = write_rec(d, &dr, "CREATE_DIR_VER");
        }
    }
    return rc;
}

// Moves entry e to name new_node (of kind mtype): valid, at gn, under the
// scope, and in the new object's name set.
int ent_move(uint32_t vob, DB_ADDR e, uint32_t new_node, uint32_t mtype, uint32_t gn, const tbs_oid_t *scope_oid,
             int *to_default)
{
    tna_db_dir_ver_ent_rec r;
    int rc = ent_read(e, &r);
    if (rc != 0) return rc;
    int old_set = 0, new_set = 0;
    DB_ADDR old_owner = 0, new_owner = 0;
    bool found = false;
    if ((rc = name_set_owner(vob, r.nodeid, r.mtype, &old_set, &old_owner, &found)) != 0) return rc;
    if ((rc = disconnect(old_set, e, "DIR_VER_ENT_MOVE")) != 0) return rc;
    if ((rc = name_set_owner(vob, new_node, mtype, &new_set, &new_owner, &found)) != 0) return rc;
    if (!found) return ST_FAIL;
    const tbs_oid_t *target = nullptr;
    if ((rc = reported_scope(r, scope_oid, &target)) != 0) return rc;
    if (!tbs_oid_eq(reinterpret_cast<const tbs_oid_t *>(r.scope_oid), target)) {
        if ((rc = tna_db_dir_ver_ent_reconn_scope(e, target)) != 0) return rc;
        std::memcpy(r.scope_oid, target, 16);
        if (to_default != nullptr) *to_default = tna_db_is_def_scope(target) ? 1 : 0;
    }
    r.nodeid = new_node;
    r.mtype = mtype;
    r.valid = 1;
    r.remove_mark = 0;
    // A lookup does not confirm the name (tna_db_dir_ver_ent_update_scope).
    if (!from_lookup(scope_oid)) r.scope_gn = gn;
    if ((rc = ent_write(e, &r)) != 0) return rc;
    return connect(new_set, new_owner, e, "DIR_VER_ENT_MOVE");
}

// Entry e names an object that is reported again: settle its scope and
// flags (a root entry traces differently but works alike).
int same_object(uint32_t vob, DB_ADDR e, uint32_t gn, const tbs_oid_t *scope_oid, int load_kind,
                tbs_oid_t *other_scope, uint32_t *nodeid)
{
    int changed = 0, to_default = 0;
    int rc = tna_db_dir_ver_ent_update_scope(e, gn, other_scope, &changed, scope_oid, &to_default);
    if (rc == 0) rc = ent_confirm(e);
    tna_db_dir_ver_ent_rec r;
    if (rc == 0) rc = ent_read(e, &r);
    if (rc != 0) return rc;
    *nodeid = r.nodeid;
    if (r.mtype == TNA_VNS_MT_SLINK) return 0;
    if ((rc = set_ver_stale(vob, r.nodeid, 0)) != 0) return rc;
    if (r.mtype != TNA_VNS_MT_DIR_VER) return 0;
    if (!changed)
        rc = set_rddir_done(vob, r.nodeid, 0);
    else
        rc = tna_db_mark_saved_readdir_done(vob, r.nodeid, scope_or_default(scope_oid), load_kind);
    if (rc == 0 && to_default) rc = tna_db_dir_ver_reconn_sub_ver_scope(vob, r.nodeid, tna_db_def_scope_oid());
    return rc;
}

int parent_oid_of(uint32_t vob, uint32_t parent, tbs_oid_t *out)
{
    if (out == nullptr) return 0;
    if (parent == 0) {
        *out = TBS_OID_NULL;
        return 0;
    }
    return obj_oid(vob, parent, out);
}

// Marks a directory's entries not valid and the directory incomplete, then
// does the same below it, breadth first, with every version below stale.
int stale_subtree(uint32_t vob, uint32_t top)
{
    std::deque<uint32_t> queue{top};
    std::set<uint32_t> seen{top};
    while (!queue.empty()) {
        uint32_t dir = queue.front();
        queue.pop_front();
        DB_ADDR d = 0;
        bool found = false;
        int rc = dir_find(vob, dir, &d, nullptr, &found);
        if (rc != 0) return rc;
        if (!found) continue;
        std::vector<DB_ADDR> ents;
        if ((rc = members(DIR_VER_ENT_SET, d, ents, "DIR_VER_ENT_SET")) != 0) return rc;
        if ((rc = tna_db_mark_sub_ver_stale(vob, dir, 1)) != 0) return rc;
        for (DB_ADDR e : ents) {
            tna_db_dir_ver_ent_rec r;
            if ((rc = ent_read(e, &r)) != 0) return rc;
            if (is_version(r.mtype) && (rc = set_ver_stale(vob, r.nodeid, 1)) != 0) return rc;
            if (r.mtype == TNA_VNS_MT_DIR_VER && seen.insert(r.nodeid).second) queue.push_back(r.nodeid);
        }
    }
    return 0;
}

// Where a subtree's removal passes over damage: the paths below the
// removed directory of the versions and links whose own records are
// damaged (null: damage fails the removal), and the path of the directory
// being emptied ("" for the removed one).
struct Below {
    std::vector<std::string> *damaged = nullptr;
    std::string at;
};

int remove_version(uint32_t vob, uint32_t nodeid, uint32_t mtype, uint32_t parent, DB_ADDR entry, int *changed,
                   int depth, const Below &below = Below());

// The name of entry e (record r) below the directory at.
std::string path_below(const std::string &at, const tna_db_dir_ver_ent_rec &r, DB_ADDR e)
{
    char name[TNA_VNS_NAME_MAX + 1];
    const std::string leaf = tna_db_get_dir_ver_ent_pname(&r, e, sizeof name, name) == 0 ? name : "...";
    return at.empty() ? leaf : at + "/" + leaf;
}

// A version's or a link's name below a removed directory whose own records
// are damaged: the removal stopped before or after its name, which goes
// now (nothing may serve a name below a directory that is gone); the
// records it could not reach stay, unreachable.
int drop_damaged_below(DB_ADDR e, const std::string &path, const Below &below)
{
    tna_db_dir_ver_ent_rec now;
    int rc = ent_read(e, &now);
    if (rc == 0)
        rc = tna_db_remove_one_dir_ver_ent(e);
    else if (tna_db_is_damage(rc))
        rc = 0;
    if (rc == 0)
        below.damaged->push_back(path);
    return rc;
}

// A directory version's names are gone but one: remove everything below it.
int remove_dir_contents(uint32_t vob, uint32_t dir, int *changed, int depth, const Below &below)
{
    DB_ADDR d = 0;
    bool found = false;
    tna_db_dir_ver_rec dr;
    int rc = dir_find(vob, dir, &d, &dr, &found);
    if (rc != 0 || !found) return rc;
    std::vector<DB_ADDR> ents;
    if ((rc = members(DIR_VER_ENT_SET, d, ents, "DIR_VER_ENT_SET")) != 0) return rc;
    for (DB_ADDR e : ents) {
        tna_db_dir_ver_ent_rec r;
        if ((rc = ent_read(e, &r)) != 0) return rc;
        int sub = 0;
        Below inner;
        if (below.damaged != nullptr) {
            // Read before the removal, which takes the name with it.
            inner.damaged = below.damaged;
            inner.at = path_below(below.at, r, e);
        }
        rc = remove_version(vob, r.nodeid, r.mtype, dir, e, &sub, depth + 1, inner);
        // A directory whose own records are damaged cannot be told to hold
        // no other name: its subtree is not taken on a guess.
        if (rc != 0 && below.damaged != nullptr && tna_db_is_damage(rc) && r.mtype != TNA_VNS_MT_DIR_VER)
            rc = drop_damaged_below(e, inner.at, below);
        if (rc != 0) return rc;
        if (sub) *changed = 1;
    }
    return 0;
}

int remove_version(uint32_t vob, uint32_t nodeid, uint32_t mtype, uint32_t parent, DB_ADDR entry, int *changed,
                   int depth, const Below &below)
{
    // Directory versions only nest as deep as names do; a loop is a fault.
    if (depth > 4096) return ST_FAIL;
    if (mtype == TNA_VNS_MT_VER || mtype == TNA_VNS_MT_VER2) return tna_db_remove_one_ver(vob, nodeid, parent, entry);
    if (mtype == TNA_VNS_MT_SLINK) return tna_db_remove_one_slink(vob, nodeid, parent, entry);
    if (mtype != TNA_VNS_MT_DIR_VER) return ST_FAIL;

    int names = 0, all_default = 1;
    int rc = tna_db_ver_has_hardlink(vob, nodeid, 0, &names, nullptr, nullptr);
    if (rc != 0) return rc;
    if (names < 2) {
        if ((rc = remove_dir_contents(vob, nodeid, changed, depth, below)) != 0) return rc;
        if ((rc = tna_db_remove_one_ver(vob, nodeid, parent, entry)) != 0) return rc;
        return parent == 0 ? write_vob_root(vob, 0, nodeid) : 0;
    }
    DB_ADDR e = entry;
    if (e == 0) {
        bool found = false;
        if ((rc = name_of(vob, nodeid, TNA_VNS_MT_DIR_VER, false, parent, &e, &found)) != 0) return rc;
        if (!found) return 0;
    }
    // The scopes of the names that stay decide whether it survives.
    if ((rc = tna_db_ver_has_hardlink(vob, nodeid, e, &names, nullptr, &all_default)) != 0) return rc;
    if ((rc = tna_db_remove_one_dir_ver_ent(e)) != 0) return rc;
    if (!all_default) return 0;
    // Only default-scope names hold it now: it stays, but nothing in it is
    // known to be current any more.
    *changed = 1;
    if ((rc = set_ver_stale(vob, nodeid, 1)) != 0) return rc;
    if (parent != 0 && (rc = set_rddir_done(vob, parent, 0)) != 0) return rc;
    return stale_subtree(vob, nodeid);
}

// The node id of an object already known by oid; it must be of kind mtype.
int known_node(uint32_t vob, const tbs_oid_t *oid, uint32_t mtype, uint32_t *nodeid, bool *known)
{
    *known = false;
    vob_mtype_t got = 0;
    int rc = tna_db_vns_obj_lookup(vob, oid, nodeid, &got, nullptr);
    if (rc == ST_NOT_FOUND) return 0;
    if (rc != 0) return rc;
    if (static_cast<uint32_t>(got) != mtype) return ST_FAIL;
    *known = true;
    return 0;
}

int too_long(const char *s, size_t limit) { return s != nullptr && std::strlen(s) >= limit ? ST_TOO_LONG : 0; }

// The names on a way up from the directory from to the directory to (from's
// own name first), following every name a directory holds; empty when to is
// not above from.
int way_up(uint32_t vob, uint32_t from, uint32_t to, std::vector<DB_ADDR> *way)
{
    way->clear();
    std::set<uint32_t> seen{from};
    // Depth-first: each level's names, and the one being followed.
    std::vector<std::pair<std::vector<DB_ADDR>, size_t>> levels;
    uint32_t node = from;
    for (;;) {
        DB_ADDR v = 0;
        bool found = false;
        int rc = ver_find(vob, node, &v, nullptr, &found);
        std::vector<DB_ADDR> names;
        if (rc == 0 && found) rc = members(VER_NAME_SET, v, names, "WAY_UP");
        if (rc != 0) return rc;
        levels.emplace_back(std::move(names), 0);
        for (;;) {
            if (levels.empty()) return 0;
            auto &level = levels.back();
            if (level.second == level.first.size()) {
                levels.pop_back();
                continue;
            }
            const DB_ADDR e = level.first[level.second++];
            tna_db_dir_ver_ent_rec r;
            if ((rc = ent_read(e, &r)) != 0) return rc;
            if (r.parent_nodeid == to) {
                for (auto &l : levels) way->push_back(l.first[l.second - 1]);
                return 0;
            }
            if (r.parent_nodeid == 0 || !seen.insert(r.parent_nodeid).second) continue;
            node = r.parent_nodeid;
            break;
        }
    }
}

// Before the directory node is named in parent: the server's tree has no
// directory below itself, so when the database holds parent below node, a
// name on the way up is one the server has moved away and the stream has not
// yet removed (a directory moved before its old place's removal, or one a
// failed update left). It goes now: the name of a directory this update has
// already named elsewhere, else the name just below node.
int unlink_old_way_up(uint32_t vob, uint32_t node, uint32_t parent, uint32_t gn)
{
    if (node == parent) return ST_FAIL;
    std::vector<DB_ADDR> way;
    // Each round removes one name; a database holds far fewer ways.
    for (int round = 0; round < 1000; ++round) {
        int rc = way_up(vob, parent, node, &way);
        if (rc != 0 || way.empty()) return rc;
        DB_ADDR old = way.back();
        for (DB_ADDR e : way) {
            tna_db_dir_ver_ent_rec r;
            if ((rc = ent_read(e, &r)) != 0) return rc;
            if (r.scope_gn == gn) continue;
            DB_ADDR v = 0;
            bool found = false;
            std::vector<DB_ADDR> names;
            if ((rc = ver_find(vob, r.nodeid, &v, nullptr, &found)) == 0 && found)
                rc = members(VER_NAME_SET, v, names, "WAY_UP");
            if (rc != 0) return rc;
            bool renamed = false;
            for (DB_ADDR n : names) {
                tna_db_dir_ver_ent_rec o;
                if (n != e && (rc = ent_read(n, &o)) == 0 && o.scope_gn == gn) renamed = true;
                if (rc != 0) return rc;
            }
            if (renamed) {
                old = e;
                break;
            }
        }
        if ((rc = tna_db_remove_one_dir_ver_ent(old)) != 0) return rc;
    }
    return ST_FAIL;
}

} // namespace

// ------------------------------------------------------------ creation check

int tna_db_obj_creation_check(const tbs_oid_t *elem_oid, uint32_t vob, const tbs_oid_t *oid, uint32_t parent,
                              vob_mtype_t mtype, const char *name, tna_db_creation_result *out)
{
    tna_db_trans_read_check();
    *out = tna_db_creation_result{};
    uint32_t mt = static_cast<uint32_t>(mtype);
    if (!is_version(mt) && mt != TNA_VNS_MT_SLINK) return ST_FAIL;
    int rc = 0;
    if (name != nullptr) {
        DB_ADDR e = 0;
        bool found = false;
        tna_db_dir_ver_ent_rec r;
        if ((rc = ent_lookup_name(vob, parent, name, &e, &r, &found)) != 0) return rc;
        if (found) {
            out->addr = e;
            out->nodeid = r.nodeid;
            if (r.mtype != mt) {
                out->evil_twin = 1;
                return 0;
            }
            tbs_oid_t have;
            if ((rc = obj_oid(vob, r.nodeid, &have)) != 0) return rc == ST_NOT_FOUND ? ST_FAIL : rc;
            bool same = tbs_oid_eq(&have, oid) != 0;
            if (mt != TNA_VNS_MT_SLINK) {
                DB_ADDR a = 0;
                tna_db_vns_obj_rec vr;
                if ((rc = obj_find(vob, r.nodeid, &a, &vr, &found)) != 0) return rc;
                // Without a known element only the version itself can vouch
                // for the name: anything else is another object.
                tbs_oid_t elem{};
                bool known = vr.elem_nodeid != 0 && obj_oid(vob, vr.elem_nodeid, &elem) == 0;
                bool same_elem = known ? elem_oid != nullptr && tbs_oid_eq(&elem, elem_oid) : same;
                if (!same_elem) {
                    out->evil_twin = 1;
                    return 0;
                }
            }
            out->same_element = 1;
            if (same)
                out->same_object = 1;
            else
                out->replace = 1;
            return 0;
        }
    }

    DB_ADDR a = 0;
    bool found = false;
    tna_db_vns_obj_rec r;
    if ((rc = obj_find_oid(vob, oid, &a, &r, &found)) != 0) return rc;
    if (found) {
        // One object has one kind: an entry naming it as another would
        // disagree with its object.
        if (r.mtype != mt) return ST_FAIL;
        out->nodeid = r.nodeid;
        if (parent == 0 && mt == TNA_VNS_MT_DIR_VER && is_version(r.mtype)) {
            bool has = false;
            DB_ADDR e = 0;
            if ((rc = name_of(vob, r.nodeid, r.mtype, false, 0, &e, &has)) != 0) return rc;
            if (has) {
                out->same_element = out->same_object = 1;
                out->addr = e;
                return 0;
            }
        }
        out->exists_elsewhere = 1;
        out->addr = a;
        return 0;
    }
    if (parent == 0 && mt == TNA_VNS_MT_DIR_VER && elem_oid != nullptr) {
        // A new root version of a known element takes over the old root.
        tna_db_vns_obj_rec er;
        if ((rc = obj_find_oid(vob, elem_oid, &a, &er, &found)) != 0) return rc;
        if (found) {
            DB_ADDR elem = 0;
            if ((rc = elem_find(vob, er.nodeid, &elem, &found)) != 0) return rc;
            std::vector<DB_ADDR> vers;
            if (found && (rc = members(ELEM_VER_SET, elem, vers, "VNS_ELEM_VER_SET")) != 0) return rc;
            for (DB_ADDR v : vers) {
                tna_db_vns_ver_rec vr;
                if ((rc = read_rec(v, VNS_DB_VER, &vr, "VNS_DB_VER")) != 0) return rc;
                DB_ADDR e = 0;
                bool has = false;
                if ((rc = name_of(vob, vr.nodeid, vr.mtype, false, 0, &e, &has)) != 0) return rc;
                if (has) {
                    out->same_element = out->replace = 1;
                    out->addr = e;
                    out->nodeid = vr.nodeid;
                    return 0;
                }
            }
        }
    }
    return 0;
}

// ---------------------------------------------------------------- entries

int tna_db_ver_has_hardlink(uint32_t vob, uint32_t nodeid, uint32_t entry, int *names, tbs_oid_t *other_scope,
                            int *all_default)
{
    tna_db_trans_read_check();
    *names = 0;
    if (all_default != nullptr) *all_default = 1;
    DB_ADDR v = 0;
    bool found = false;
    int rc = ver_find(vob, nodeid, &v, nullptr, &found);
    if (rc != 0 || !found) return rc != 0 ? rc : ST_NOT_FOUND;
    std::vector<DB_ADDR> ents;
    if ((rc = members(VER_NAME_SET, v, ents, "VER_HAS_HARDLINK")) != 0) return rc;
    *names = static_cast<int>(ents.size());
    tbs_oid_t mine = TBS_OID_NULL;
    tna_db_dir_ver_ent_rec r;
    if (entry != 0) {
        if ((rc = ent_read(entry, &r)) != 0) return rc;
        std::memcpy(&mine, r.scope_oid, 16);
    }
    for (DB_ADDR e : ents) {
        if (e == entry) continue;
        if ((rc = ent_read(e, &r)) != 0) return rc;
        const tbs_oid_t *s = reinterpret_cast<const tbs_oid_t *>(r.scope_oid);
        if (all_default != nullptr && !tna_db_is_def_scope(s)) *all_default = 0;
        if (other_scope != nullptr && !tbs_oid_eq(s, &mine)) *other_scope = *s;
    }
    return 0;
}

int tna_db_create_dir_ver_ent_rec(const tbs_oid_t *scope_oid, uint32_t *entry, uint32_t vob, uint32_t nodeid,
                                  uint32_t parent, vob_mtype_t mtype, uint32_t scope_gn, const char *name,
                                  tbs_oid_t *other_scope)
{
    tna_db_trans_write_check();
    const char *nm = name != nullptr ? name : "";
    uint32_t len = static_cast<uint32_t>(std::strlen(nm));
    if (len >= TNA_VNS_NAME_MAX) return ST_TOO_LONG;
    uint32_t mt = static_cast<uint32_t>(mtype);
    bool use_default = from_lookup(scope_oid);
    const tbs_oid_t *sc = use_default ? tna_db_def_scope_oid() : scope_oid;
    DB_ADDR scope = 0;
    bool found = false;
    tna_db_lr_scope_rec sr;
    int rc = scope_find(sc, &scope, &sr, &found);
    if (rc != 0) return rc;
    if (!found) return ST_FAIL;
    // A lookup's or a listing's name goes to the default scope at its
    // current gn, whatever gn came with it: the server's may be older than
    // the view's, and an entry written below the view's gn is stale at
    // once, so every later lookup of it and of the names below it would go
    // back to the server. After an update that did not commit, the default
    // scope holds that update's number, above the view's: a name a lookup
    // brings then may be one the server made after the view's number, and
    // it stays unconfirmed until an update sends it.
    if (use_default) scope_gn = sr.gn;

    // The named object must be there (a missing parent is the record
    // layer's 1002).
    DB_ADDR owner = 0;
    int name_set = 0;
    if ((rc = name_set_owner(vob, nodeid, mt, &name_set, &owner, &found)) != 0) return rc;
    if (!found) return ST_FAIL;

    uint32_t e = 0;
    if ((rc = tna_db_dir_ver_ent_create(vob, parent, nm, nodeid, mtype, sc, scope_gn, 1, &e)) != 0) return rc;
    if (entry != nullptr) *entry = e;
    if (mt == TNA_VNS_MT_DIR_VER && other_scope != nullptr) {
        int names = 0;
        rc = tna_db_ver_has_hardlink(vob, nodeid, e, &names, other_scope, nullptr);
    }
    return rc;
}

int tna_db_dir_ver_ent_reconn_scope(uint32_t entry, const tbs_oid_t *scope_oid)
{
    tna_db_trans_write_check();
    DB_ADDR scope = 0;
    bool found = false;
    int rc = scope_oid == nullptr ? ST_NOT_FOUND : scope_find(scope_oid, &scope, nullptr, &found);
    if (rc == 0 && !found) rc = ST_NOT_FOUND;
    if (rc == 0) rc = disconnect(LR_SCOPE_ENT_SET, entry, "RECONN_SCOPE");
    if (rc == 0) rc = connect(LR_SCOPE_ENT_SET, scope, entry, "RECONN_SCOPE");
    return rc;
}

int tna_db_dir_ver_ent_update_scope(uint32_t entry, uint32_t gn, tbs_oid_t *other_scope, int *changed,
                                    const tbs_oid_t *scope_oid, int *to_default)
{
    tna_db_trans_write_check();
    if (changed != nullptr) *changed = 0;
    if (to_default != nullptr) *to_default = 0;
    tna_db_dir_ver_ent_rec r;
    int rc = ent_read(entry, &r);
    if (rc != 0) return rc;
    const tbs_oid_t *target = nullptr;
    if ((rc = reported_scope(r, scope_oid, &target)) != 0) return rc;
    bool moved = !tbs_oid_eq(reinterpret_cast<const tbs_oid_t *>(r.scope_oid), target);
    const bool from_default = moved && tna_db_is_def_scope(reinterpret_cast<const tbs_oid_t *>(r.scope_oid));
    // Only an update confirms a name: a lookup answers at the server's
    // present, which may be past the number the view holds, so the name
    // keeps its number (and, while an update runs, its rule: reported_scope).
    // One an update wrote and never committed stays unconfirmed, and goes
    // at the next end unless that update sends it.
    const bool confirm = !from_lookup(scope_oid);
    if (moved) {
        if (changed != nullptr) *changed = 1;
        if (to_default != nullptr) *to_default = tna_db_is_def_scope(target) ? 1 : 0;
        if ((rc = tna_db_dir_ver_ent_reconn_scope(entry, target)) != 0) return rc;
        std::memcpy(r.scope_oid, target, 16);
    } else if (!confirm || r.scope_gn == gn) {
        return 0;
    }
    if (confirm) r.scope_gn = gn;
    if ((rc = ent_write(entry, &r)) != 0) return rc;
    if (moved && r.mtype == TNA_VNS_MT_DIR_VER && other_scope != nullptr) {
        int names = 0;
        rc = tna_db_ver_has_hardlink(r.vob_dbid, r.nodeid, entry, &names, other_scope, nullptr);
        // A directory a lookup or a listing named here holds no more of its
        // entries than those brought it: the caller is told where it came
        // from, as for a directory that came from another name.
        if (rc == 0 && from_default && tbs_oid_eq(other_scope, &TBS_OID_NULL)) *other_scope = *tna_db_def_scope_oid();
    }
    return rc;
}

int tna_db_dir_ver_reconn_sub_ver_scope(uint32_t vob, uint32_t dir, const tbs_oid_t *scope_oid)
{
    tna_db_trans_write_check();
    const tbs_oid_t *target = scope_or_default(scope_oid);
    // Depth first, with a visited set so that a directory reachable twice is
    // walked once.
    std::vector<uint32_t> stack{dir};
    std::set<uint32_t> seen{dir};
    while (!stack.empty()) {
        uint32_t d = stack.back();
        stack.pop_back();
        DB_ADDR da = 0;
        bool found = false;
        int rc = dir_find(vob, d, &da, nullptr, &found);
        if (rc != 0) return rc;
        if (!found) continue;
        std::vector<DB_ADDR> ents;
        if ((rc = members(DIR_VER_ENT_SET, da, ents, "DIR_VER_ENT_SET")) != 0) return rc;
        std::vector<uint32_t> subdirs;
        for (DB_ADDR e : ents) {
            tna_db_dir_ver_ent_rec r;
            if ((rc = ent_read(e, &r)) != 0) return rc;
            if (!tbs_oid_eq(reinterpret_cast<const tbs_oid_t *>(r.scope_oid), target)) {
                if ((rc = tna_db_dir_ver_ent_reconn_scope(e, target)) != 0) return rc;
                std::memcpy(r.scope_oid, target, 16);
                if ((rc = ent_write(e, &r)) != 0) return rc;
            }
            if (r.mtype == TNA_VNS_MT_DIR_VER && seen.insert(r.nodeid).second) subdirs.push_back(r.nodeid);
        }
        stack.insert(stack.end(), subdirs.rbegin(), subdirs.rend());
    }
    return 0;
}

int tna_db_dir_ver_update_dbid(uint32_t vob, uint32_t old_dir, uint32_t new_dir, int keep)
{
    tna_db_trans_write_check();
    DB_ADDR oa = 0, na = 0;
    bool found = false;
    tna_db_dir_ver_rec od, nd;
    int rc = dir_find(vob, old_dir, &oa, &od, &found);
    if (rc == 0 && !found) rc = ST_NOT_FOUND;
    if (rc == 0) rc = dir_find(vob, new_dir, &na, &nd, &found);
    if (rc == 0 && !found) rc = ST_NOT_FOUND;
    std::vector<DB_ADDR> ents;
    if (rc == 0) rc = members(DIR_VER_ENT_SET, oa, ents, "DIR_VER_UPDATE_OLD");
    for (size_t i = 0; rc == 0 && i < ents.size(); ++i) {
        tna_db_dir_ver_ent_rec r;
        rc = ent_read(ents[i], &r);
        if (rc == 0) {
            r.parent_nodeid = new_dir;
            r.valid = 0;
            rc = ent_write(ents[i], &r);
        }
        if (rc == 0) rc = disconnect(DIR_VER_ENT_SET, ents[i], "DIR_VER_UPDATE");
    }
    for (size_t i = 0; rc == 0 && i < ents.size(); ++i) rc = connect(DIR_VER_ENT_SET, na, ents[i], "DIR_VER_UPDATE_NEW");
    if (rc == 0 && keep) {
        nd.saved = od.rddir_done == 0 ? 1 : 2;
        rc = write_rec(na, &nd, "DIR_VER_UPDATE_2");
    }
    return rc;
}

// ---------------------------------------------------------------- creators

int tna_db_create_vns_ver(uint32_t vob_handle, uint32_t parent, const tbs_oid_t *ver_oid, const tbs_oid_t *elem_oid,
                          vob_mtype_t mtype, const ks_timeval_t *time, const char *name, const tbs_fstat_db_t *fstat,
                          const tbs_oid_t *scope_oid, uint32_t scope_gn, int load_kind, uint32_t *nodeid,
                          tbs_oid_t *other_scope, tbs_oid_t *parent_oid)
{
    tna_db_trans_write_check();
    uint32_t vob = 0;
    int rc = tna_db_vns_vob(vob_handle, &vob);
    if (rc != 0) return rc;
    if ((rc = too_long(name, TNA_VNS_NAME_MAX)) != 0) return rc;
    uint32_t mt = static_cast<uint32_t>(mtype);
    if (!is_version(mt) || ver_oid == nullptr) return ST_FAIL;
    uint32_t id = 0;
    tna_db_creation_result c{};
    // Each pass removes the object under the name, so the second pass finds
    // none; a third would mean the removal did not take.
    for (int pass = 0;; ++pass) {
        if ((rc = tna_db_obj_creation_check(elem_oid, vob, ver_oid, parent, mtype, name, &c)) != 0) return rc;
        if (!c.evil_twin) break;
        if (pass == 2) return ST_FAIL;
        if ((rc = tna_db_handle_evil_twins(parent, c.addr)) != 0) return rc;
    }
    if (c.same_object) {
        rc = same_object(vob, c.addr, scope_gn, scope_oid, load_kind, other_scope, &id);
    } else if (c.exists_elsewhere) {
        id = c.nodeid;
        if (mt == TNA_VNS_MT_DIR_VER && load_kind == kLoadLookup) {
            // A lookup or a listing is answered at the server's present: a
            // directory the view holds under another name has moved, and
            // only an update brings it to its new name, checking the names
            // below it at their new paths. A second name beside the old
            // would serve them, and measure the paths asked of the server
            // below it, through the old one.
            int names = 0;
            if ((rc = tna_db_ver_has_hardlink(vob, id, 0, &names, nullptr, nullptr)) != 0) return rc;
            if (names > 0) return ST_EXISTS;
        }
        if (mt == TNA_VNS_MT_DIR_VER) rc = unlink_old_way_up(vob, id, parent, scope_gn);
        // Read whole at its old place, it may lack names that fit only at
        // the new one (refused there for the path limit): until the stream
        // has sent them, a lookup of a name it lacks asks the server. A
        // rule sent whole marks it read again at its end.
        if (rc == 0 && mt == TNA_VNS_MT_DIR_VER && load_kind != kLoadLookup)
            rc = tna_db_mark_saved_readdir_done(vob, id, scope_or_default(scope_oid), load_kind);
        if (rc == 0)
            rc = tna_db_create_dir_ver_ent_rec(scope_oid, nullptr, vob, id, parent, mtype, scope_gn, name,
                                               other_scope);
    } else {
        // A replacing version may already be known under another name: the
        // entry then moves to it rather than to a second copy (1067).
        bool known = false;
        if (c.replace && (rc = known_node(vob, ver_oid, mt, &id, &known)) != 0) return rc;
        if (!known) rc = create_ver_rec(vob, ver_oid, elem_oid, mt, time, fstat, parent, scope_oid, load_kind, &id);
        if (rc == 0 && known && mt == TNA_VNS_MT_DIR_VER) rc = unlink_old_way_up(vob, id, parent, scope_gn);
        if (rc == 0 && c.replace) {
            int to_default = 0;
            rc = ent_move(vob, c.addr, id, mt, scope_gn, scope_oid, &to_default);
            if (rc == 0 && mt == TNA_VNS_MT_DIR_VER)
                rc = tna_db_dir_ver_update_dbid(vob, c.nodeid, id, load_kind == 2 ? 1 : 0);
            if (rc == 0 && mt == TNA_VNS_MT_DIR_VER && to_default)
                rc = tna_db_dir_ver_reconn_sub_ver_scope(vob, id, tna_db_def_scope_oid());
            if (rc == 0) rc = tna_db_remove_one_ver(vob, c.nodeid, 0, 0);
        } else if (rc == 0) {
            rc = tna_db_create_dir_ver_ent_rec(scope_oid, nullptr, vob, id, parent, mtype, scope_gn, name,
                                               other_scope);
        }
    }
    if (rc == 0) rc = parent_oid_of(vob, parent, parent_oid);
    if (nodeid != nullptr) *nodeid = id;
    return rc;
}

int tna_db_create_root_dir(uint32_t vob_handle, const tbs_oid_t *ver_oid, const tbs_oid_t *elem_oid,
                           const ks_timeval_t *time, const tbs_fstat_db_t *fstat, const tbs_oid_t *scope_oid,
                           uint32_t scope_gn, int load_kind, uint32_t *nodeid)
{
    tna_db_trans_write_check();
    uint32_t vob = 0;
    int rc = tna_db_vns_vob(vob_handle, &vob);
    if (rc != 0) return rc;
    if (ver_oid == nullptr) return ST_FAIL;
    tna_db_creation_result c{};
    if ((rc = tna_db_obj_creation_check(elem_oid, vob, ver_oid, 0, TNA_VNS_MT_DIR_VER, nullptr, &c)) != 0) return rc;
    uint32_t id = 0;
    if (c.same_object) {
        rc = same_object(vob, c.addr, scope_gn, scope_oid, load_kind, nullptr, &id);
    } else {
        if (c.exists_elsewhere)
            id = c.nodeid;
        else
            rc = create_ver_rec(vob, ver_oid, elem_oid, TNA_VNS_MT_DIR_VER, time, fstat, 0, scope_oid, load_kind, &id);
        if (rc == 0 && c.replace) {
            int to_default = 0;
            rc = ent_move(vob, c.addr, id, TNA_VNS_MT_DIR_VER, scope_gn, scope_oid, &to_default);
            if (rc == 0) rc = tna_db_dir_ver_update_dbid(vob, c.nodeid, id, load_kind == 2 ? 1 : 0);
            if (rc == 0 && to_default) rc = tna_db_dir_ver_reconn_sub_ver_scope(vob, id, tna_db_def_scope_oid());
            if (rc == 0) rc = tna_db_remove_one_ver(vob, c.nodeid, 0, 0);
        } else if (rc == 0) {
            rc = tna_db_create_dir_ver_ent_rec(scope_oid, nullptr, vob, id, 0, TNA_VNS_MT_DIR_VER, scope_gn, "", nullptr);
        }
        if (rc == 0) rc = write_vob_root(vob, id, 0);
    }
    if (nodeid != nullptr) *nodeid = id;
    return rc;
}

int tna_db_create_vns_slink(uint32_t vob_handle, uint32_t parent, const tbs_oid_t *link_oid, const ks_timeval_t *time,
                            const char *name, const char *text, const tbs_fstat_db_t *fstat,
                            const tbs_oid_t *scope_oid, uint32_t scope_gn, uint32_t *nodeid, tbs_oid_t *parent_oid)
{
    tna_db_trans_write_check();
    uint32_t vob = 0;
    int rc = tna_db_vns_vob(vob_handle, &vob);
    if (rc != 0) return rc;
    if ((rc = too_long(name, TNA_VNS_NAME_MAX)) != 0 || (rc = too_long(text, TNA_VNS_TEXT_MAX)) != 0) return rc;
    if (link_oid == nullptr) return ST_FAIL;
    uint32_t id = 0;
    tna_db_creation_result c{};
    for (int pass = 0;; ++pass) {
        if ((rc = tna_db_obj_creation_check(nullptr, vob, link_oid, parent, TNA_VNS_MT_SLINK, name, &c)) != 0) return rc;
        if (!c.evil_twin) break;
        if (pass == 2) return ST_FAIL;
        if ((rc = tna_db_handle_evil_twins(parent, c.addr)) != 0) return rc;
    }
    if (c.same_object) {
        rc = same_object(vob, c.addr, scope_gn, scope_oid, 0, nullptr, &id);
    } else if (c.exists_elsewhere) {
        id = c.nodeid;
        rc = tna_db_create_dir_ver_ent_rec(scope_oid, nullptr, vob, id, parent, TNA_VNS_MT_SLINK, scope_gn, name, nullptr);
    } else {
        // A link's own attributes are fixed, whatever the server sent.
        tbs_fstat_db_t f{};
        if (fstat != nullptr) f = *fstat;
        f.type = 5;
        f.mode = 0777;
        f.nlink = 1;
        f.spare = 0;
        bool known = false;
        if (c.replace && (rc = known_node(vob, link_oid, TNA_VNS_MT_SLINK, &id, &known)) != 0) return rc;
        if (!known) rc = tna_db_create_vns_obj(link_oid, &f, vob, TNA_VNS_MT_SLINK, &id);
        if (rc == 0 && !known) rc = tna_db_vns_slink_create(vob, id, text != nullptr ? text : "", time, nullptr);
        if (rc == 0 && c.replace) {
            rc = ent_move(vob, c.addr, id, TNA_VNS_MT_SLINK, scope_gn, scope_oid, nullptr);
            if (rc == 0) rc = tna_db_remove_one_slink(vob, c.nodeid, 0, 0);
        } else if (rc == 0) {
            rc = tna_db_create_dir_ver_ent_rec(scope_oid, nullptr, vob, id, parent, TNA_VNS_MT_SLINK, scope_gn, name,
                                               nullptr);
        }
    }
    if (rc == 0) rc = parent_oid_of(vob, parent, parent_oid);
    if (nodeid != nullptr) *nodeid = id;
    return rc;
}

// ---------------------------------------------------------------- removal

bool tna_db_is_damage(int rc)
{
    return rc == ST_NOT_FOUND || rc == ST_STALE;
}

int tna_db_remove_one_dir_ver_ent(uint32_t entry)
{
    tna_db_trans_write_check();
    tna_db_dir_ver_ent_rec r;
    int rc = ent_read(entry, &r);
    if (rc == 0) rc = tna_db_vns_rec_delete(entry);
    return rc;
}

int tna_db_dir_ver_keep_name(uint32_t vob, uint32_t nodeid, uint32_t keep,
                             const std::function<void(uint32_t, const tna_db_dir_ver_ent_rec &)> &before)
{
    tna_db_trans_write_check();
    DB_ADDR v = 0;
    bool found = false;
    std::vector<DB_ADDR> names;
    int rc = ver_find(vob, nodeid, &v, nullptr, &found);
    if (rc == 0 && found) rc = members(VER_NAME_SET, v, names, "DIR_VER_KEEP_NAME");
    for (size_t i = 0; rc == 0 && i < names.size(); ++i) {
        tna_db_dir_ver_ent_rec r;
        if (names[i] == keep || (rc = ent_read(names[i], &r)) != 0) continue;
        if (before) before(names[i], r);
        rc = tna_db_remove_one_dir_ver_ent(names[i]);
    }
    return rc;
}

int tna_db_get_dirs_of_two_names(std::vector<tna_db_placed_dir> &list, uint32_t placed_after)
{
    tna_db_trans_read_check();
    std::vector<DB_ADDR> dirs;
    int s = d_recfrst(DIR_VER, T(), CURR_DB);
    while (s == S_OKAY) {
        dirs.push_back(cur());
        s = d_recnext(T(), CURR_DB);
    }
    int rc = s == S_NOTFOUND ? 0 : tna_db_vns_map(s, "D_RECNEXT", "DIRS_OF_TWO_NAMES");
    for (size_t i = 0; rc == 0 && i < dirs.size(); ++i) {
        tna_db_dir_ver_rec d;
        DB_ADDR v = 0;
        bool found = false;
        std::vector<DB_ADDR> names;
        rc = read_rec(dirs[i], DIR_VER, &d, "DIRS_OF_TWO_NAMES");
        if (rc == 0) rc = ver_find(d.vob_dbid, d.nodeid, &v, nullptr, &found);
        if (rc == 0 && found) rc = members(VER_NAME_SET, v, names, "DIRS_OF_TWO_NAMES");
        if (rc != 0 || names.empty() || (names.size() < 2 && placed_after == 0)) continue;
        // The newest name is the server's last word on the directory's
        // place; two names of that number tell no place.
        DB_ADDR newest = 0;
        tna_db_dir_ver_ent_rec best;
        bool tie = false;
        for (size_t n = 0; rc == 0 && n < names.size(); ++n) {
            tna_db_dir_ver_ent_rec r;
            if ((rc = ent_read(names[n], &r)) != 0) break;
            if (newest != 0 && r.scope_gn == best.scope_gn) {
                tie = true;
            } else if (newest == 0 || r.scope_gn > best.scope_gn) {
                newest = names[n];
                best = r;
                tie = false;
            }
        }
        if (rc != 0 || tie) continue;
        if (names.size() < 2 && best.scope_gn <= placed_after) continue;
        char name[TNA_VNS_NAME_MAX + 1];
        rc = tna_db_get_dir_ver_ent_pname(&best, newest, sizeof name, name);
        if (rc != 0) break;
        tna_db_placed_dir out{{best.vob_dbid | TNA_DB_DBID_BIT, best.parent_nodeid, name}, best.nodeid, TBS_OID_NULL};
        std::memcpy(&out.scope, best.scope_oid, sizeof out.scope);
        out.one_name = names.size() < 2;
        list.push_back(std::move(out));
    }
    return rc;
}

namespace {

// The shared steps of removing one version or link: drop the given name (or
// the one in parent), and delete the object once no other name holds it.
int remove_one(uint32_t vob, uint32_t nodeid, uint32_t parent, uint32_t entry, DB_ADDR owner, int set,
               bool *delete_it)
{
    *delete_it = false;
    std::vector<DB_ADDR> names;
    int rc = members(set, owner, names, "VER_ONE_DEL");
    if (rc != 0) return rc;
    DB_ADDR e = entry;
    if (e == 0 && parent != 0) {
        for (DB_ADDR n : names) {
            tna_db_dir_ver_ent_rec r;
            if ((rc = ent_read(n, &r)) != 0) return rc;
            if (r.parent_nodeid == parent) {
                e = n;
                break;
            }
        }
    }
    if (e == 0 && parent == 0 && !names.empty()) return 0;
    if (e != 0 && (rc = tna_db_remove_one_dir_ver_ent(e)) != 0) return rc;
    *delete_it = names.size() < 2;
    (void)vob;
    (void)nodeid;
    return 0;
}

int delete_obj(uint32_t vob, uint32_t nodeid)
{
    DB_ADDR a = 0;
    bool found = false;
    int rc = obj_find(vob, nodeid, &a, nullptr, &found);
    if (rc == 0 && !found) rc = ST_NOT_FOUND;
    if (rc == 0) rc = tna_db_vns_rec_delete(a);
    return rc;
}

} // namespace

int tna_db_remove_one_ver(uint32_t vob, uint32_t nodeid, uint32_t parent, uint32_t entry)
{
    tna_db_trans_write_check();
    DB_ADDR v = 0, d = 0;
    bool found = false;
    tna_db_vns_ver_rec vr;
    int rc = ver_find(vob, nodeid, &v, &vr, &found);
    if (rc == 0 && !found) rc = ST_NOT_FOUND;
    if (rc != 0) return rc;
    if (vr.mtype == TNA_VNS_MT_DIR_VER) {
        if ((rc = dir_find(vob, nodeid, &d, nullptr, &found)) != 0) return rc;
        if (found) {
            long n = 0;
            rc = tna_db_vns_map(d_csoset(DIR_VER_ENT_SET, &d, T(), CURR_DB), "D_CSOSET", "DIR_ONE_DEL");
            if (rc == 0) rc = tna_db_vns_map(d_members(DIR_VER_ENT_SET, &n, T(), CURR_DB), "D_MEMBERS", "DIR_ONE_DEL");
            if (rc != 0) return rc;
            // Its contents go first (tna_db_remove_version); never orphan them.
            if (n != 0) return ST_FAIL;
        }
    }
    bool delete_it = false;
    if ((rc = remove_one(vob, nodeid, parent, entry, v, VER_NAME_SET, &delete_it)) != 0 || !delete_it) return rc;
    if ((rc = tna_db_vns_rec_delete(v)) != 0) return rc;
    if (d != 0 && (rc = tna_db_vns_rec_delete(d)) != 0) return rc;
    return delete_obj(vob, nodeid);
}

int tna_db_remove_one_slink(uint32_t vob, uint32_t nodeid, uint32_t parent, uint32_t entry)
{
    tna_db_trans_write_check();
    DB_ADDR s = 0;
    bool found = false;
    tna_db_vns_slink_rec sr;
    int rc = slink_find(vob, nodeid, &s, &sr, &found);
    if (rc == 0 && !found) rc = ST_NOT_FOUND;
    if (rc != 0) return rc;
    bool delete_it = false;
    if ((rc = remove_one(vob, nodeid, parent, entry, s, SLINK_NAME_SET, &delete_it)) != 0 || !delete_it) return rc;
    if ((rc = tna_db_vns_rec_delete(s)) != 0) return rc;
    return delete_obj(vob, nodeid);
}

int tna_db_remove_version(uint32_t vob, uint32_t nodeid, vob_mtype_t mtype, uint32_t parent, uint32_t entry,
                          int *changed, std::vector<std::string> *damaged)
{
    tna_db_trans_write_check();
    int local = 0;
    Below below;
    below.damaged = damaged;
    return remove_version(vob, nodeid, static_cast<uint32_t>(mtype), parent, entry,
                          changed != nullptr ? changed : &local, 0, below);
}

namespace {

// Whether the object an entry names (node id, kind) has its own records:
// its object record, of that kind, and the typed records of the kind.
// Damage answers false; any other failure of a read is returned.
int resolves(uint32_t vob, uint32_t nodeid, uint32_t mtype, bool *ok)
{
    *ok = false;
    DB_ADDR a = 0;
    bool found = false;
    tna_db_vns_obj_rec o;
    int rc = obj_find(vob, nodeid, &a, &o, &found);
    found = found && o.mtype == mtype;
    if (rc == 0 && found)
        rc = mtype == TNA_VNS_MT_SLINK ? slink_find(vob, nodeid, &a, nullptr, &found)
                                       : ver_find(vob, nodeid, &a, nullptr, &found);
    if (rc == 0 && found && mtype == TNA_VNS_MT_DIR_VER) rc = dir_find(vob, nodeid, &a, nullptr, &found);
    if (tna_db_is_damage(rc)) return 0;
    *ok = rc == 0 && found;
    return rc;
}

// Whether object record o has the records its kind calls for at its node
// id; damage answers false.
int typed_records(uint32_t vob, const tna_db_vns_obj_rec &o, bool *ok)
{
    *ok = true;
    DB_ADDR a = 0;
    bool found = true;
    int rc = 0;
    if (is_version(o.mtype)) {
        rc = ver_find(vob, o.nodeid, &a, nullptr, &found);
        if (rc == 0 && found && o.mtype == TNA_VNS_MT_DIR_VER) rc = dir_find(vob, o.nodeid, &a, nullptr, &found);
    } else if (o.mtype == TNA_VNS_MT_SLINK) {
        rc = slink_find(vob, o.nodeid, &a, nullptr, &found);
    } else if (tna_db_vns_is_elem(static_cast<vob_mtype_t>(o.mtype))) {
        rc = elem_find(vob, o.nodeid, &a, &found);
    }
    if (tna_db_is_damage(rc)) return *ok = false, 0;
    *ok = rc == 0 && found;
    return rc;
}

// Deletes the VOB's object records that lack the records of their kind:
// left by damage, no name reaches them, and the server's object of the
// same oid could not take their place.
int sweep_objects(uint32_t vob)
{
    std::vector<DB_ADDR> objs;
    int s = d_recfrst(VNS_DB_OBJ, T(), CURR_DB);
    while (s == 0) {
        objs.push_back(cur());
        s = d_recnext(T(), CURR_DB);
    }
    int rc = s == S_NOTFOUND ? 0 : tna_db_vns_map(s, "D_RECNEXT", "SWEEP_OBJECTS");
    for (size_t i = 0; rc == 0 && i < objs.size(); i++) {
        tna_db_vns_obj_rec o;
        bool ok = true;
        rc = read_rec(objs[i], VNS_DB_OBJ, &o, "SWEEP_OBJECTS");
        if (tna_db_is_damage(rc)) {
            rc = 0;
            continue;
        }
        if (rc == 0 && o.vob_dbid == vob) rc = typed_records(vob, o, &ok);
        if (rc == 0 && !ok) rc = tna_db_vns_rec_delete(objs[i]);
    }
    return rc;
}

// Entry e (record r), whose object does not resolve, loses its name; when
// no other name holds the object, its subtree goes (damage below it passed
// over and appended to below) and so do what records of it are left.
int drop_unresolved(uint32_t vob, DB_ADDR e, const tna_db_dir_ver_ent_rec &r, std::vector<std::string> *below)
{
    int set = 0;
    DB_ADDR owner = 0;
    bool have = false;
    int rc = name_set_owner(vob, r.nodeid, r.mtype, &set, &owner, &have);
    if (tna_db_is_damage(rc)) {
        rc = 0;
        have = false;
    }
    std::vector<DB_ADDR> names;
    if (rc == 0 && have) rc = members(set, owner, names, "DAMAGED_NAMES");
    if (rc != 0) return rc;
    const bool last = names.size() < 2;
    if (last && r.mtype == TNA_VNS_MT_DIR_VER) {
        int changed = 0;
        Below b;
        b.damaged = below;
        if ((rc = remove_dir_contents(vob, r.nodeid, &changed, 0, b)) != 0) return rc;
    }
    if ((rc = tna_db_remove_one_dir_ver_ent(e)) != 0) return rc;
    if (r.parent_nodeid != 0 && (rc = set_rddir_done(vob, r.parent_nodeid, 0)) != 0) return rc;
    if (!last) return 0;
    if (have && (rc = tna_db_vns_rec_delete(owner)) != 0) return rc;
    DB_ADDR a = 0;
    bool found = false;
    if (r.mtype == TNA_VNS_MT_DIR_VER && (rc = dir_find(vob, r.nodeid, &a, nullptr, &found)) == 0 && found)
        rc = tna_db_vns_rec_delete(a);
    found = false;
    if (rc == 0 && (rc = obj_find(vob, r.nodeid, &a, nullptr, &found)) == 0 && found) rc = tna_db_vns_rec_delete(a);
    return tna_db_is_damage(rc) ? 0 : rc;
}

// Drops entry e (record r) as drop_unresolved does and reports it, and
// what below it was passed over, in out.
int drop_reported(uint32_t vob, DB_ADDR e, const tna_db_dir_ver_ent_rec &r,
                  std::vector<tna_db_removed_name> *out)
{
    tna_db_removed_name named;
    named.vob = TBS_UUID_NULL;
    named.dir_oid = TBS_OID_NULL;
    named.obj_oid = TBS_OID_NULL;
    named.damaged = true;
    char name[TNA_VNS_NAME_MAX + 1];
    if (tna_db_get_dir_ver_ent_pname(&r, e, sizeof name, name) == 0) named.name = name;
    if (tna_db_vns_vob_get_uuid(vob | TNA_DB_DBID_BIT, &named.vob) != 0) named.vob = TBS_UUID_NULL;
    if (r.parent_nodeid != 0 && obj_oid(vob, r.parent_nodeid, &named.dir_oid) != 0) named.dir_oid = TBS_OID_NULL;
    std::vector<std::string> below;
    const int rc = drop_unresolved(vob, e, r, &below);
    if (rc != 0) return rc;
    out->push_back(named);
    for (std::string &path : below) {
        tna_db_removed_name inner = named;
        inner.below = std::move(path);
        out->push_back(inner);
    }
    return 0;
}

} // namespace

int tna_db_drop_damaged_in_way(uint32_t vob_handle, uint32_t parent, const char *name, const tbs_oid_t *oid,
                               std::vector<tna_db_removed_name> *dropped, int *parent_gone)
{
    tna_db_trans_write_check();
    *parent_gone = 0;
    const size_t before = dropped->size();
    uint32_t vob = 0;
    int rc = tna_db_vns_vob(vob_handle, &vob);
    if (rc != 0) return rc;
    bool ok = true;
    if (parent != 0 && (rc = resolves(vob, parent, TNA_VNS_MT_DIR_VER, &ok)) != 0) return rc;
    if (!ok) {
        // Every name of the directory goes; each pass takes one.
        for (int pass = 0; pass < 1024; pass++) {
            DB_ADDR e = 0;
            bool found = false;
            if ((rc = name_of(vob, parent, TNA_VNS_MT_DIR_VER, true, 0, &e, &found)) != 0)
                return tna_db_is_damage(rc) ? 0 : rc;
            if (!found) break;
            tna_db_dir_ver_ent_rec r;
            if ((rc = ent_read(e, &r)) != 0 || (rc = drop_reported(vob, e, r, dropped)) != 0) return rc;
            *parent_gone = 1;
        }
        return dropped->size() > before ? sweep_objects(vob) : 0;
    }
    if (name != nullptr) {
        DB_ADDR e = 0;
        bool found = false;
        tna_db_dir_ver_ent_rec r;
        if ((rc = ent_lookup_name(vob, parent, name, &e, &r, &found)) != 0) return rc;
        if (found && (rc = resolves(vob, r.nodeid, r.mtype, &ok)) != 0) return rc;
        if (found && !ok && (rc = drop_reported(vob, e, r, dropped)) != 0) return rc;
    }
    if (oid != nullptr) {
        // The object record the server's oid finds, when it lacks the
        // records of its kind, is no record of any name: it goes.
        DB_ADDR a = 0;
        bool found = false;
        tna_db_vns_obj_rec o;
        if ((rc = obj_find_oid(vob, oid, &a, &o, &found)) != 0) return tna_db_is_damage(rc) ? 0 : rc;
        if (found && (rc = typed_records(vob, o, &ok)) != 0) return rc;
        if (found && !ok) {
            tna_db_removed_name stray;
            if (tna_db_vns_vob_get_uuid(vob_handle, &stray.vob) != 0) stray.vob = TBS_UUID_NULL;
            stray.dir_oid = TBS_OID_NULL;
            stray.obj_oid = *oid;
            stray.damaged = true;
            dropped->push_back(stray);
        }
    }
    // What a dropped name left behind, and any record like the one found,
    // would be met again by a later update.
    return dropped->size() > before ? sweep_objects(vob) : 0;
}

int tna_db_remove_not_validated_sub_vers(int *changed, uint32_t vob, uint32_t dir)
{
    tna_db_trans_write_check();
    int local = 0;
    int *ch = changed != nullptr ? changed : &local;
    DB_ADDR d = 0;
    bool found = false;
    int rc = dir_find(vob, dir, &d, nullptr, &found);
    if (rc != 0) return rc;
    if (!found) return ST_NOT_FOUND;
    std::vector<DB_ADDR> ents;
    if ((rc = members(DIR_VER_ENT_SET, d, ents, "CHECK_VALIDATE")) != 0) return rc;
    struct gone {
        DB_ADDR e;
        uint32_t nodeid, mtype;
    };
    std::vector<gone> todo;
    for (DB_ADDR e : ents) {
        tna_db_dir_ver_ent_rec r;
        if ((rc = ent_read(e, &r)) != 0) return rc;
        if (r.valid == 0) todo.push_back({e, r.nodeid, r.mtype});
    }
    for (const gone &g : todo) {
        if ((rc = remove_version(vob, g.nodeid, g.mtype, dir, g.e, ch, 0)) != 0) return rc;
        *ch = 1;
    }
    return 0;
}

int tna_db_delete_vns_ver(uint32_t vob_handle, uint32_t nodeid)
{
    tna_db_trans_write_check();
    uint32_t vob = 0;
    int rc = tna_db_vns_vob(vob_handle, &vob);
    if (rc != 0) return rc;
    DB_ADDR a = 0;
    bool found = false;
    tna_db_vns_obj_rec r;
    if ((rc = obj_find(vob, nodeid, &a, &r, &found)) != 0) return rc;
    if (!found || r.mtype == TNA_VNS_MT_DIR_ELEM || r.mtype == TNA_VNS_MT_ELEM) return ST_NOT_FOUND;
    DB_ADDR e = 0;
    uint32_t parent = 0;
    if ((rc = name_of(vob, nodeid, r.mtype, true, 0, &e, &found)) != 0) return rc;
    if (found) {
        tna_db_dir_ver_ent_rec er;
        if ((rc = ent_read(e, &er)) != 0) return rc;
        parent = er.parent_nodeid;
    } else {
        e = 0;
    }
    int changed = 0;
    return remove_version(vob, nodeid, r.mtype, parent, e, &changed, 0);
}

int tna_db_handle_evil_twins(uint32_t parent, uint32_t entry)
{
    tna_db_trans_write_check();
    tna_db_dir_ver_ent_rec r;
    int rc = ent_read(entry, &r);
    if (rc != 0) return rc;
    int changed = 0;
    return remove_version(r.vob_dbid, r.nodeid, r.mtype, parent, entry, &changed, 0);
}
