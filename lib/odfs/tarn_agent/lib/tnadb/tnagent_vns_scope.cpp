// Load-rule scopes, the view record and the clean-up of the VNS tables.
#include "odfs/tnadb/tnagent_vns_scope.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "dbengine/d_api.h"
#include "ks/imsg.h"
#include "odfs/tnadb/tarn_db_vns.h"
#include "odfs/tnadb/tnadb_schema.h"
#include "odfs/tnadb/tnagent_orla_db.h"
#include "odfs/tnadb/tnagent_orla_utls.h"
#include "odfs/tnadb/tnagent_vns_create.h"
#include "odfs/tnadb/tnagent_vns_db.h"
#include "odfs/tnadb/tnagent_vns_obj.h"

namespace
{

enum { ST_NOT_FOUND = 1002, ST_FAIL = 1008, ST_TOO_LONG = 1084, ST_STALE = 1087 };

// The trace subsystem of the agent's database layer.
const char kTraceSubsys[] = "TNAGENT_DB";

// tna_db_path_moves.
std::atomic<uint32_t> path_moves{0};

// Every name a scope record holds fits the scope descriptor with its NUL.
static_assert(sizeof(tarn_scope_t::name) >= TNA_VNS_SCOPE_NAME_MAX, "scope name");

DB_TASK_S *T()
{
    return &view_db_task;
}

const tbs_oid_t *def_oid()
{
    return tna_db_def_scope_oid();
}

// A null scope oid stands for the default scope wherever entries are written.
bool is_def(const tbs_oid_t *oid)
{
    return oid == nullptr || tna_db_is_def_scope(oid);
}

int scope_find(const tbs_oid_t *oid, uint32_t *dba, tna_db_lr_scope_rec *rec, const char *label)
{
    int rc = tna_db_lookup_lr_scope_oid(oid, dba);
    if (rc == 0)
        rc = tna_db_vns_read(*dba, LR_SCOPE, rec, label);
    return rc;
}

// The scope named name, read; 1002 when there is none.
int scope_find_name(const char *name, uint32_t *dba, tna_db_lr_scope_rec *rec, const char *label)
{
    int found = 0;
    int rc = tna_db_lookup_lr_scope_name(name, &found, dba);
    if (rc == 0 && !found)
        rc = ST_NOT_FOUND;
    if (rc == 0)
        rc = tna_db_vns_read(*dba, LR_SCOPE, rec, label);
    return rc;
}

// The gn of the scope find looks up by key; 0 when there is none.
template <typename Key>
int scope_gn(int (*find)(Key, uint32_t *, tna_db_lr_scope_rec *, const char *), Key key,
             uint32_t *gn)
{
    *gn = 0;
    uint32_t dba = 0;
    tna_db_lr_scope_rec rec;
    int rc = find(key, &dba, &rec, "GET_SCOPE_GN");
    if (rc == 0)
        *gn = rec.gn;
    return rc;
}

void set_gn(tna_db_lr_scope_rec *rec, uint32_t gn)
{
    rec->gn = gn;
    rec->done_gn = gn - 1;
}

// Makes owner the current owner of set; the engine's status.
int owner_current(int set, uint32_t owner)
{
    DB_ADDR a = owner;
    int s = d_crset(&a, T(), CURR_DB);
    if (s == 0)
        s = d_setor(set, T(), CURR_DB);
    return s;
}

// The members of owner's set, in set order. Walks that change or delete
// members work on this copy, so the engine's currency does not matter.
int set_members(int set, uint32_t owner, std::vector<uint32_t> &out, const char *label)
{
    int s = owner_current(set, owner);
    if (s == 0)
        s = d_findfm(set, T(), CURR_DB);
    while (s == 0) {
        DB_ADDR m = 0;
        s = d_crget(&m, T(), CURR_DB);
        if (s != 0)
            break;
        out.push_back(m);
        s = d_findnm(set, T(), CURR_DB);
    }
    return s == S_EOS ? 0 : tna_db_vns_map(s, "D_FINDNM", label);
}

// Every record of a type, in scan order.
int scan_all(int rectype, std::vector<uint32_t> &out, const char *label)
{
    int s = d_recfrst(rectype, T(), CURR_DB);
    while (s == 0) {
        DB_ADDR m = 0;
        s = d_crget(&m, T(), CURR_DB);
        if (s != 0)
            break;
        out.push_back(m);
        s = d_recnext(T(), CURR_DB);
    }
    return s == S_NOTFOUND ? 0 : tna_db_vns_map(s, "D_RECNEXT", label);
}

// An entry that an earlier removal of the same walk already deleted (its
// slot is free or holds another record type now) is skipped.
int read_entry(uint32_t dba, tna_db_dir_ver_ent_rec *e, bool *gone, const char *label)
{
    int rc = tna_db_vns_read(dba, DIR_VER_ENT, e, label);
    *gone = rc == ST_NOT_FOUND || rc == ST_STALE;
    return *gone ? 0 : rc;
}

int fill_scope(const tna_db_lr_scope_rec &rec, uint32_t dba, tarn_scope_t *out)
{
    std::memset(out, 0, sizeof *out);
    std::memcpy(&out->scope_oid, rec.oid, sizeof out->scope_oid);
    out->gn = rec.gn;
    return tna_db_get_lr_scope_name(&rec, dba, sizeof out->name, out->name);
}

// Clears the readdir-done of the directory that held a removed name; the
// directory may itself be gone by then.
int reset_parent_done(uint32_t vob, uint32_t parent)
{
    if (parent == 0)
        return 0;
    int rc = tna_db_ver_set_readdir_done_only(parent, vob, 0);
    return rc == ST_NOT_FOUND ? 0 : rc;
}

int dir_ver_find(uint32_t vob, uint32_t dir, uint32_t *dba, tna_db_dir_ver_rec *d, int *found,
                 const char *label)
{
    int rc = tna_db_dir_ver_lookup(vob, dir, found, dba);
    if (rc == 0 && *found)
        rc = tna_db_vns_read(*dba, DIR_VER, d, label);
    return rc;
}

int view_first(uint32_t *dba, tna_db_vns_view_rec *rec, int *found)
{
    *found = 0;
    int s = d_recfrst(VNS_VIEW, T(), CURR_DB);
    if (s == S_NOTFOUND)
        return 0;
    if (s != 0)
        return tna_db_vns_map(s, "D_RECFRST", "VNS_VIEW");
    DB_ADDR a = 0;
    s = d_crget(&a, T(), CURR_DB);
    if (s != 0)
        return tna_db_vns_map(s, "D_CRGET", "VNS_VIEW");
    *dba = a;
    *found = 1;
    return tna_db_vns_read(a, VNS_VIEW, rec, "VNS_VIEW");
}

// The scope oid names, read, and its entries in set order.
int scope_entries(const tbs_oid_t *oid, uint32_t *dba, tna_db_lr_scope_rec *rec,
                  std::vector<uint32_t> &entries, const char *label)
{
    int rc = scope_find(oid, dba, rec, label);
    if (rc == 0)
        rc = set_members(LR_SCOPE_ENT_SET, *dba, entries, label);
    return rc;
}

// f(dba, entry) for each of the entries, read, until one fails.
template <typename F> int each_entry(const std::vector<uint32_t> &entries, const char *label, F f)
{
    for (uint32_t e : entries) {
        tna_db_dir_ver_ent_rec ent;
        int rc = tna_db_vns_read(e, DIR_VER_ENT, &ent, label);
        if (rc == 0)
            rc = f(e, ent);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// Brings an entry to gn; written only when that changes it.
int entry_set_gn(uint32_t dba, tna_db_dir_ver_ent_rec &ent, uint32_t gn, const char *label)
{
    if (ent.scope_gn == gn)
        return 0;
    ent.scope_gn = gn;
    return tna_db_vns_write(dba, &ent, label);
}

// Marks the scope's operation at gn finished.
// The head of the scope record's refusal stream, 0 when it has none. The
// record has no field for a second stream (its layout is that of the views
// already made): the stream is the one byte stream the scope record owns
// beside its name's, found among the streams' heads when the record's flag
// says it has one.
int refusal_stream(uint32_t dba, const tna_db_lr_scope_rec &rec, uint32_t *head, const char *label)
{
    *head = 0;
    if ((rec.load_flags & TNA_DB_SCOPE_HAS_REFUSALS) == 0)
        return 0;
    std::vector<uint32_t> heads;
    int rc = scan_all(DB_BYTES, heads, label);
    for (uint32_t h : heads) {
        if (rc != 0)
            break;
        if (h == rec.name_bytes)
            continue;
        tna_db_bytes_rec b;
        rc = tna_db_vns_read(h, DB_BYTES, &b, label);
        if (rc == 0 && b.owner_dba == dba) {
            *head = h;
            break;
        }
    }
    return rc;
}

// Replaces the scope record's refusal record (see
// tna_db_set_lr_scope_refusals) by text; the record is written back. When
// the scope stays (keep), an old stream too damaged to delete is left with
// the flag: its reader finds it unreadable and has the scope asked whole,
// which names the refused names again, rather than every end failing on it.
int write_refusals(uint32_t dba, tna_db_lr_scope_rec &rec, const std::string &text, const char *label,
                   bool keep = true)
{
    uint32_t head = 0;
    int rc = refusal_stream(dba, rec, &head, label);
    if (rc == 0 && head != 0)
        rc = tna_db_bytes_delete(head);
    if (rc != 0 && keep && head != 0 && tna_db_is_damage(rc)) {
        rec.load_flags = static_cast<uint16_t>(rec.load_flags | TNA_DB_SCOPE_HAS_REFUSALS);
        return tna_db_vns_write(dba, &rec, label);
    }
    if (rc != 0)
        return rc;
    rec.load_flags = static_cast<uint16_t>(rec.load_flags & ~TNA_DB_SCOPE_HAS_REFUSALS);
    if (!text.empty()) {
        // Its length first, so that a reader knows how much to read.
        char size[32];
        std::snprintf(size, sizeof size, "%09zu\n", text.size());
        const std::string all = size + text;
        rc = tna_db_bytes_create(dba, all.data(), static_cast<uint32_t>(all.size()), &head);
        if (rc != 0)
            return rc;
        rec.load_flags = static_cast<uint16_t>(rec.load_flags | TNA_DB_SCOPE_HAS_REFUSALS);
    }
    return tna_db_vns_write(dba, &rec, label);
}

int scope_settle(uint32_t dba, tna_db_lr_scope_rec &rec, uint32_t gn, const char *label)
{
    rec.done_gn = gn;
    rec.op_state = TNA_DB_SCOPE_IDLE;
    return tna_db_vns_write(dba, &rec, label);
}

// Appends what the name-space caches and the driver must forget of an
// entry that is about to be removed. The report only lets the caches drop
// names: a part of it that does not resolve (a damaged object, directory
// or name record) is left out and never fails the end, which would then
// fail at every later update and hold the view at its number. A part left
// out is null (oid) or empty (name), and traced (database subsystem, level
// 1) with the entry and what of it did resolve; an entry of which nothing
// that names it resolves is not reported.
void removed_name(const tna_db_dir_ver_ent_rec &ent, uint32_t dba, std::vector<tna_db_removed_name> &out)
{
    tna_db_removed_name r;
    std::string skipped;
    auto unresolved = [&skipped](const char *what, int rc) {
        skipped += std::string(skipped.empty() ? "" : ", ") + what + " (status " + std::to_string(rc) + ")";
    };
    r.dir_oid = TBS_OID_NULL;
    r.obj_oid = TBS_OID_NULL;
    int rc = tna_db_vns_vob_get_uuid(ent.vob_dbid | TNA_DB_DBID_BIT, &r.vob);
    const bool vob = rc == 0;
    if (!vob) {
        unresolved("VOB", rc);
    } else {
        if ((rc = tna_db_get_obj_info(nullptr, ent.vob_dbid, ent.parent_nodeid, &r.dir_oid, nullptr)) != 0) {
            unresolved("directory", rc);
            r.dir_oid = TBS_OID_NULL;
        }
        if ((rc = tna_db_get_obj_info(nullptr, ent.vob_dbid, ent.nodeid, &r.obj_oid, nullptr)) != 0) {
            unresolved("object", rc);
            r.obj_oid = TBS_OID_NULL;
        }
    }
    char name[TNA_VNS_NAME_MAX + 1];
    if ((rc = tna_db_get_dir_ver_ent_pname(&ent, dba, sizeof name, name)) == 0)
        r.name = name;
    else
        unresolved("name", rc);
    if (!skipped.empty() && IMSG_TRACING(kTraceSubsys, 1))
        imsg_print(IMSG_KIND_TRACE,
                   "removed entry dbid %u (\"%s\", directory node %u, object node %u): not reported: %s\n", -1,
                   static_cast<unsigned>(dba), r.name.c_str(), static_cast<unsigned>(ent.parent_nodeid),
                   static_cast<unsigned>(ent.nodeid), skipped.c_str());
    // Without its VOB nothing of the entry can be told to the caches.
    if (!vob)
        return;
    // A name is only of use with the directory that held it.
    if (tbs_oid_eq(&r.dir_oid, &TBS_OID_NULL))
        r.name.clear();
    if (!r.name.empty() || !tbs_oid_eq(&r.obj_oid, &TBS_OID_NULL))
        out.push_back(r);
}

// What is left of a version's or a link's entry whose own records did not
// all resolve (status why) goes: its name, so that nothing serves it. The
// removal may have stopped before or after the name; the records it could
// not reach stay, unreachable.
int drop_damaged(uint32_t e, const tna_db_dir_ver_ent_rec &ent, int why, int reset_parent, const char *label)
{
    if (IMSG_TRACING(kTraceSubsys, 1))
        imsg_print(IMSG_KIND_TRACE,
                   "removed entry dbid %u (directory node %u, object node %u): its records are damaged "
                   "(status %d): only its name is removed\n",
                   -1, static_cast<unsigned>(e), static_cast<unsigned>(ent.parent_nodeid),
                   static_cast<unsigned>(ent.nodeid), why);
    tna_db_dir_ver_ent_rec now;
    bool gone = false;
    int rc = read_entry(e, &now, &gone, label);
    if (rc == 0 && !gone)
        rc = tna_db_remove_one_dir_ver_ent(e);
    if (rc == 0 && reset_parent)
        rc = reset_parent_done(ent.vob_dbid, ent.parent_nodeid);
    return rc;
}

// A damaged entry a removal passed over: the scope's entry, and where the
// damage lies below it when that is a directory ("" for the entry itself).
struct damaged_entry {
    uint32_t entry;
    std::string below;
};

int remove_named(const tna_db_dir_ver_ent_rec &ent, uint32_t entry, int reset_parent,
                 std::vector<damaged_entry> *damaged = nullptr);

// Removes the directories' entries last first, with their subtrees; with
// damaged, as remove_entries.
int remove_dirs(const std::vector<uint32_t> &dirs, int reset_parent, std::vector<damaged_entry> *damaged)
{
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
        tna_db_dir_ver_ent_rec ent;
        bool gone = false;
        int rc = read_entry(*it, &ent, &gone, "SCOPE_REMOVE_VER");
        if (rc != 0)
            return rc;
        if (gone)
            continue;
        rc = remove_named(ent, *it, reset_parent, damaged);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// Removes the entries' names and versions (those already gone aside), then
// the directories among them with their subtrees. With damaged, a version
// or a link whose own records are damaged, as an entry or anywhere below a
// directory among them, loses its name only and is appended there, and
// the removal goes on: every other name goes, so nothing half removed is
// served again. Without it, damage fails the removal as any failure does.
// Damage to a directory's own records always fails it: whether another
// name still holds its subtree cannot be told.
int remove_entries(const std::vector<uint32_t> &entries, int reset_parent, const char *label,
                   std::vector<damaged_entry> *damaged = nullptr)
{
    std::vector<uint32_t> dirs;
    int rc = 0;
    for (uint32_t e : entries) {
        tna_db_dir_ver_ent_rec ent;
        bool gone = false;
        rc = read_entry(e, &ent, &gone, label);
        if (rc == 0 && !gone) {
            rc = tna_db_lr_scope_remove_ver(e, reset_parent, dirs);
            if (damaged != nullptr && tna_db_is_damage(rc) && ent.mtype != TNA_VNS_MT_DIR_VER) {
                rc = drop_damaged(e, ent, rc, reset_parent, label);
                if (rc == 0)
                    damaged->push_back(damaged_entry{e, std::string()});
            }
        }
        if (rc != 0)
            return rc;
    }
    return remove_dirs(dirs, reset_parent, damaged);
}

// The report of a damaged entry: that of the scope's entry it was found
// at (null when nothing of it resolved), marked, and where below it.
tna_db_removed_name damaged_report(const tna_db_removed_name *at, const std::string &below)
{
    tna_db_removed_name r;
    if (at != nullptr) {
        r = *at;
    } else {
        r.vob = TBS_UUID_NULL;
        r.dir_oid = TBS_OID_NULL;
        r.obj_oid = TBS_OID_NULL;
    }
    // Below a directory, the object is not the directory's.
    if (!below.empty())
        r.obj_oid = TBS_OID_NULL;
    r.below = below;
    r.damaged = true;
    return r;
}

// The reports of the entries, each appended to out when it resolves;
// at[i] is the place of entries[i]'s (SIZE_MAX: none).
int report_entries(const std::vector<uint32_t> &entries, std::vector<tna_db_removed_name> &out,
                   std::vector<size_t> &at, const char *label)
{
    for (uint32_t e : entries) {
        tna_db_dir_ver_ent_rec ent;
        bool gone = false;
        const int rc = read_entry(e, &ent, &gone, label);
        if (rc != 0)
            return rc;
        const size_t before = out.size();
        if (!gone)
            removed_name(ent, e, out);
        at.push_back(out.size() > before ? before : SIZE_MAX);
    }
    return 0;
}

// The place in entries' reports (at, as report_entries gives it) of a
// damaged entry's.
size_t report_of(const std::vector<uint32_t> &entries, const std::vector<size_t> &at, const damaged_entry &d)
{
    return at[static_cast<size_t>(std::find(entries.begin(), entries.end(), d.entry) - entries.begin())];
}

// What an end of a scope takes out: the entries it marked and, when the
// caller takes reports (removed), each one's report. Only such an end may
// pass over a damaged entry, since its report names it.
struct scope_removal {
    std::vector<tna_db_removed_name> *removed;
    std::vector<uint32_t> marked;
    // For each marked entry, its report's place in removed (SIZE_MAX: none).
    std::vector<size_t> reported;

    void mark(uint32_t e, const tna_db_dir_ver_ent_rec &ent)
    {
        marked.push_back(e);
        if (removed != nullptr) {
            const size_t before = removed->size();
            removed_name(ent, e, *removed);
            reported.push_back(removed->size() > before ? before : SIZE_MAX);
        }
    }

    // Removes the marked entries; what was passed over as damaged is
    // reported so (its entry's report marked, or one of its own for what
    // lay below it).
    int remove(const char *label)
    {
        std::vector<damaged_entry> damaged;
        const int rc = remove_entries(marked, 0, label, removed != nullptr ? &damaged : nullptr);
        for (const damaged_entry &d : damaged) {
            const size_t at = report_of(marked, reported, d);
            if (at != SIZE_MAX && d.below.empty())
                (*removed)[at].damaged = true;
            else
                removed->push_back(damaged_report(at != SIZE_MAX ? &(*removed)[at] : nullptr, d.below));
        }
        return rc;
    }
};

// Removes the version an entry names; reset_parent clears the readdir-done
// of the directory that held it. With damaged, damage below a directory
// is passed over (tna_db_remove_version) and appended there.
int remove_named(const tna_db_dir_ver_ent_rec &ent, uint32_t entry, int reset_parent,
                 std::vector<damaged_entry> *damaged)
{
    int changed = 0;
    std::vector<std::string> below;
    int rc = tna_db_remove_version(ent.vob_dbid, ent.nodeid, static_cast<vob_mtype_t>(ent.mtype),
                                   ent.parent_nodeid, entry, &changed, damaged != nullptr ? &below : nullptr);
    for (size_t i = 0; damaged != nullptr && i < below.size(); i++)
        damaged->push_back(damaged_entry{entry, std::move(below[i])});
    if (rc == 0 && reset_parent)
        rc = reset_parent_done(ent.vob_dbid, ent.parent_nodeid);
    return rc;
}

// The view record; 1002 when there is none.
int view_read(uint32_t *dba, tna_db_vns_view_rec *rec)
{
    int found = 0;
    int rc = view_first(dba, rec, &found);
    if (rc == 0 && !found)
        rc = ST_NOT_FOUND;
    return rc;
}

// Deletes (by del) every record of rectype for which keep is false;
// *deleted (when given) gets their addresses.
template <typename Keep>
int delete_all(int rectype, size_t rec_size, const char *label, Keep keep, std::set<uint32_t> *deleted = nullptr,
               int (*del)(uint32_t) = tna_db_vns_rec_delete)
{
    std::vector<uint32_t> all;
    int rc = scan_all(rectype, all, label);
    std::vector<char> buf(rec_size);
    for (uint32_t dba : all) {
        if (rc != 0)
            break;
        rc = tna_db_vns_read(dba, rectype, buf.data(), label);
        if (rc != 0 || keep(buf.data()))
            continue;
        rc = del(dba);
        if (rc == 0 && deleted != nullptr)
            deleted->insert(dba);
    }
    return rc;
}

// Deletes the byte streams whose head names one of owners. A scope record's
// refusal stream is found by its owner alone: one left behind by a deleted
// scope would be read, or replaced, in place of the record of the next scope
// made at that address.
int delete_owned_streams(const std::set<uint32_t> &owners, const char *label)
{
    if (owners.empty())
        return 0;
    return delete_all(
        DB_BYTES, sizeof(tna_db_bytes_rec), label,
        [&owners](const void *r) { return owners.count(static_cast<const tna_db_bytes_rec *>(r)->owner_dba) == 0; },
        nullptr, tna_db_bytes_delete);
}

// A rule sent whole (an update or a load asked from 0) has sent every name
// of the directories sent_dirs (VOB, directory version): one they hold in the
// default scope that the update did not write (a lookup or a listing took
// it there, whatever it took along) is gone from the server as well, and
// mark(entry address, entry) is called for it. gn_committed: see
// tna_db_end_lr_scope_update_since.
template <typename Mark>
int mark_unsent_default_names(const std::set<std::pair<uint32_t, uint32_t>> &sent_dirs, uint32_t gn,
                              bool gn_committed, const char *label, Mark mark)
{
    for (const auto &dir : sent_dirs) {
        uint32_t at = 0;
        int found = 0;
        tna_db_dir_ver_rec d;
        std::vector<uint32_t> names;
        int rc = dir_ver_find(dir.first, dir.second, &at, &d, &found, label);
        if (rc == 0 && found)
            rc = set_members(DIR_VER_ENT_SET, at, names, label);
        if (rc == 0)
            rc = each_entry(names, label, [&](uint32_t e, tna_db_dir_ver_ent_rec &ent) {
                if (is_def(reinterpret_cast<const tbs_oid_t *>(ent.scope_oid)) &&
                    (ent.scope_gn < gn || (gn_committed && ent.scope_gn == gn)) && ent.remove_mark == 0)
                    mark(e, ent);
                return 0;
            });
        if (rc != 0)
            return rc;
    }
    return 0;
}

} // namespace

// ------------------------------------------------------------- scope records

int tna_db_create_lr_scope(const tbs_oid_t *oid, uint32_t gn, const char *name)
{
    tna_db_trans_write_check();
    if (name == nullptr)
        return ST_FAIL;
    uint32_t len = static_cast<uint32_t>(std::strlen(name));
    if (len >= TNA_VNS_SCOPE_NAME_MAX)
        return ST_TOO_LONG;
    uint32_t dba = 0;
    tna_db_lr_scope_rec rec{};
    int rc = oid == nullptr || tbs_oid_eq(oid, &TBS_OID_NULL)
                 ? ST_NOT_FOUND
                 : scope_find(oid, &dba, &rec, "CREATE-LR-SCOPE");
    if (rc == 0) {
        // An existing scope keeps its name; gn 1 starts it afresh.
        set_gn(&rec, gn);
        if (gn == 1)
            rec.op_state = TNA_DB_SCOPE_IDLE;
        return tna_db_vns_write(dba, &rec, "CREATE-LR-SCOPE");
    }
    if (rc != ST_NOT_FOUND)
        return rc;
    rec = tna_db_lr_scope_rec{};
    if (oid != nullptr)
        std::memcpy(rec.oid, oid, sizeof rec.oid);
    rec.name_hash = tna_db_hash_name(name);
    set_gn(&rec, gn);
    rec.name_len = len;
    std::memcpy(rec.name, name, std::min<uint32_t>(len, TNA_DB_LR_SCOPE_NAME_INLINE));
    int s = d_fillnew(LR_SCOPE, &rec, T(), CURR_DB);
    if (s != 0)
        return tna_db_vns_map(s, "D_FILLNEW", "CREATE-LR-SCOPE");
    DB_ADDR a = 0;
    if ((s = d_crget(&a, T(), CURR_DB)) != 0)
        return tna_db_vns_map(s, "D_CRGET", "CREATE-LR-SCOPE");
    // A new record owns no stream: one a clean-up of an earlier build left
    // at this address is not its refusal record.
    rc = delete_owned_streams({static_cast<uint32_t>(a)}, "CREATE-LR-SCOPE");
    if (rc != 0 || len <= TNA_DB_LR_SCOPE_NAME_INLINE)
        return rc;
    rc = tna_db_bytes_create(a, name + TNA_DB_LR_SCOPE_NAME_INLINE,
                             len - TNA_DB_LR_SCOPE_NAME_INLINE, &rec.name_bytes);
    if (rc == 0)
        rc = tna_db_vns_write(a, &rec, "CREATE-LR-SCOPE");
    return rc;
}

int tna_db_create_def_scope(void)
{
    tna_db_trans_write_check();
    uint32_t dba = 0;
    int rc = tna_db_lookup_lr_scope_oid(def_oid(), &dba);
    if (rc != ST_NOT_FOUND)
        return rc;
    return tna_db_create_lr_scope(def_oid(), 1, TNA_VNS_DEF_SCOPE_NAME);
}

int tna_db_get_def_scope_gn(uint32_t *gn)
{
    return tna_db_get_lr_scope_gn(def_oid(), gn);
}

int tna_db_set_def_scope_gn(uint32_t gn)
{
    tna_db_trans_write_check();
    uint32_t dba = 0;
    tna_db_lr_scope_rec rec;
    int rc = scope_find(def_oid(), &dba, &rec, "SET_LR_SCOPE");
    if (rc != 0)
        return rc;
    set_gn(&rec, gn);
    return tna_db_vns_write(dba, &rec, "SET_LR_SCOPE");
}

uint32_t tna_db_path_moves(void)
{
    return path_moves.load(std::memory_order_relaxed);
}

void tna_db_raise_path_moves(void)
{
    path_moves.fetch_add(1, std::memory_order_relaxed);
}

int tna_db_answer_current(const tna_db_asked *asked)
{
    if (asked == nullptr)
        return 0;
    // A raise made before a write transaction that ended before this one
    // began is seen here: the transactions order the two threads.
    if (path_moves.load(std::memory_order_relaxed) != asked->moves)
        return TNA_DB_ST_ASKED_BEFORE;
    uint32_t gn = 0;
    const int rc = tna_db_get_def_scope_gn(&gn);
    return rc != 0 ? rc : gn == asked->gn ? 0 : TNA_DB_ST_ASKED_BEFORE;
}

int tna_db_get_lr_scope_gn(const tbs_oid_t *oid, uint32_t *gn)
{
    tna_db_trans_read_check();
    return scope_gn(scope_find, oid, gn);
}

int tna_db_get_lr_scope_gn_name(const char *name, uint32_t *gn)
{
    tna_db_trans_read_check();
    return scope_gn(scope_find_name, name, gn);
}

// ----------------------------------------------------- updates and loads

int tna_db_set_lr_scope_op_begin(const tbs_oid_t *oid, uint32_t gn, int state)
{
    tna_db_trans_write_check();
    uint32_t dba = 0;
    tna_db_lr_scope_rec rec;
    int rc = scope_find(oid, &dba, &rec, "SET_LR_SCOPE");
    if (rc != 0)
        return rc;
    // done_gn stays the number of the last update or load that ended: an
    // update that never ends (its agent killed, or a full disk refusing the
    // write that would put the scope back) leaves the scope at its begin's
    // number, and the next update asks from done_gn instead.
    rec.gn = gn;
    rec.op_state = static_cast<uint16_t>(state);
    return tna_db_vns_write(dba, &rec, "SET_LR_SCOPE");
}

int tna_db_begin_lr_scope_update(const tbs_oid_t *oid, uint32_t gn)
{
    return tna_db_set_lr_scope_op_begin(oid, gn, TNA_DB_SCOPE_BUSY);
}

int tna_db_end_lr_scope_update(const tbs_oid_t *oid, uint32_t gn)
{
    return tna_db_end_lr_scope_update_since(oid, gn, gn);
}

int tna_db_end_lr_scope_update_since(const tbs_oid_t *oid, uint32_t gn, uint32_t since,
                                     std::vector<tna_db_removed_name> *removed, const std::string *refusals,
                                     bool gn_committed)
{
    tna_db_trans_write_check();
    uint32_t dba = 0;
    tna_db_lr_scope_rec rec;
    std::vector<uint32_t> entries;
    scope_removal out{removed, {}, {}};
    int rc = scope_entries(oid, &dba, &rec, entries, "END_LR_SCOPE_UPDATE");
    int apply = is_def(oid) ? 0 : 1;
    auto mark = [&](uint32_t e, const tna_db_dir_ver_ent_rec &ent) { out.mark(e, ent); };
    // A rule sent whole has sent every name of its directories: one they
    // hold in the default scope (a lookup or a listing took it there) that
    // this update did not write is gone from the server as well.
    const bool whole = since == 0 && !is_def(oid);
    std::set<std::pair<uint32_t, uint32_t>> sent_dirs;
    // No update sends the default scope's names: one it takes out as
    // unconfirmed may still be on the server (a listing after an update
    // that did not commit brought it), so its directory is listed again
    // instead of answering without it.
    std::set<std::pair<uint32_t, uint32_t>> relist;
    if (rc == 0)
        rc = each_entry(entries, "END_LR_SCOPE_UPDATE",
                        [&](uint32_t e, tna_db_dir_ver_ent_rec &ent) {
                            // Written by an update that never committed and
                            // not sent again by this one: the server no
                            // longer has it. A VOB's root is sent only to an
                            // update asked whole (a forced one rewrites it at
                            // its number, and may not commit), never as a
                            // change: it is the VOB's as long as the VOB is
                            // mounted, and never unconfirmed.
                            const bool unconfirmed =
                                ent.parent_nodeid != 0 && ent.scope_gn > since && ent.scope_gn < gn;
                            if (ent.remove_mark != 0 || unconfirmed) {
                                if (unconfirmed && is_def(oid))
                                    relist.emplace(ent.vob_dbid, ent.parent_nodeid);
                                mark(e, ent);
                                return 0;
                            }
                            int r = entry_set_gn(e, ent, gn, "END_LR_SCOPE_UPDATE");
                            if (r == 0 && ent.mtype == TNA_VNS_MT_DIR_VER)
                                r = tna_db_move_saved_readdir(ent.vob_dbid, ent.nodeid, apply);
                            if (r == 0 && whole && ent.mtype == TNA_VNS_MT_DIR_VER)
                                sent_dirs.emplace(ent.vob_dbid, ent.nodeid);
                            return r;
                        });
    if (rc == 0)
        rc = mark_unsent_default_names(sent_dirs, gn, gn_committed, "END_LR_SCOPE_UPDATE", mark);
    if (rc == 0)
        rc = out.remove("END_LR_SCOPE_UPDATE");
    for (const auto &dir : relist) {
        if (rc != 0)
            break;
        rc = reset_parent_done(dir.first, dir.second);
    }
    if (rc == 0)
        rc = tna_db_vns_read(dba, LR_SCOPE, &rec, "END_LR_SCOPE_UPDATE");
    if (rc == 0)
        rc = scope_settle(dba, rec, gn, "END_LR_SCOPE_UPDATE");
    if (rc == 0 && refusals != nullptr)
        rc = write_refusals(dba, rec, *refusals, "END_LR_SCOPE_UPDATE");
    return rc;
}

int tna_db_keep_lr_scope_update(const tbs_oid_t *oid, uint32_t prior_gn)
{
    tna_db_trans_write_check();
    // The default scope keeps the begin's number, as an update that never
    // ends leaves it: it is asked from the view's number, which says what
    // the view completed, and the names a lookup brings from the server
    // meanwhile are written at the begin's, which says they are newer than
    // the view's and unconfirmed until an update sends them (its parked
    // states are never applied, as at its end).
    if (is_def(oid))
        return 0;
    uint32_t dba = 0;
    tna_db_lr_scope_rec rec;
    std::vector<uint32_t> entries;
    int rc = scope_entries(oid, &dba, &rec, entries, "KEEP_LR_SCOPE_UPDATE");
    if (rc != 0)
        return rc;
    // The server sends a scope from the number the view gives for it: the
    // begin's number would say it holds what this update never completed.
    rec.gn = prior_gn;
    if (rec.op_state == TNA_DB_SCOPE_BUSY)
        rec.op_state = TNA_DB_SCOPE_IDLE;
    rc = tna_db_vns_write(dba, &rec, "KEEP_LR_SCOPE_UPDATE");
    if (rc != 0)
        return rc;
    return each_entry(entries, "KEEP_LR_SCOPE_UPDATE", [&](uint32_t, tna_db_dir_ver_ent_rec &ent) {
        if (ent.mtype != TNA_VNS_MT_DIR_VER)
            return 0;
        uint32_t at = 0;
        int found = 0;
        tna_db_dir_ver_rec d;
        int r = dir_ver_find(ent.vob_dbid, ent.nodeid, &at, &d, &found, "KEEP_LR_SCOPE_UPDATE");
        // Only a replaced directory's state is parked as 1 or 2; a first
        // load's (3) was never held and waits for a load that ends.
        if (r != 0 || !found || (d.saved != 1 && d.saved != 2))
            return r;
        d.rddir_done = d.saved == 2 ? 1 : 0;
        d.saved = 0;
        r = tna_db_vns_write(at, &d, "KEEP_LR_SCOPE_UPDATE");
        // The names moved over from the replaced directory are what the
        // view held: served again, complete or not.
        if (r == 0)
            r = tna_db_mark_sub_ver_stale(ent.vob_dbid, ent.nodeid, 0);
        return r;
    });
}

namespace {

// The entry of a name of a directory version: 0 in *dba when there is none.
int entry_of(const tna_db_dir_name &n, uint32_t *vob, uint32_t *dba, tna_db_dir_ver_ent_rec *ent)
{
    *dba = 0;
    int found = 0;
    uint32_t at = 0;
    int rc = tna_db_vns_vob(n.vob, vob);
    if (rc == 0) rc = tna_db_dir_ver_ent_lookup_name(*vob, n.dir, n.name.c_str(), &found, &at);
    if (rc != 0 || found == 0) return rc;
    rc = tna_db_vns_read(at, DIR_VER_ENT, ent, "KEEP_LR_SCOPE_UPDATE");
    if (rc == 0) *dba = at;
    return rc;
}

} // namespace

int tna_db_keep_lr_scope_update(const tbs_oid_t *oid, uint32_t prior_gn, const std::vector<tna_db_dir_name> &take_out,
                                const std::vector<tna_db_dir_name> &sole, const std::string *refusals,
                                std::vector<tna_db_removed_name> *removed)
{
    tna_db_trans_write_check();
    const int rc = tna_db_keep_lr_scope_update(oid, prior_gn);
    return rc != 0 ? rc : tna_db_keep_placed_names(oid, take_out, sole, refusals, removed);
}

int tna_db_keep_placed_names(const tbs_oid_t *oid, const std::vector<tna_db_dir_name> &take_out,
                             const std::vector<tna_db_dir_name> &sole, const std::string *refusals,
                             std::vector<tna_db_removed_name> *removed)
{
    tna_db_trans_write_check();
    int rc = 0;
    // The directory keeps its newest name first: a name past the limit
    // among take_out may be that one, and then no name of it stays.
    for (size_t i = 0; rc == 0 && i < sole.size(); ++i) {
        uint32_t vob = 0, dba = 0;
        tna_db_dir_ver_ent_rec ent;
        rc = entry_of(sole[i], &vob, &dba, &ent);
        if (rc == 0 && dba != 0 && ent.mtype == TNA_VNS_MT_DIR_VER)
            rc = tna_db_dir_ver_keep_name(vob, ent.nodeid, dba, [&](uint32_t at, const tna_db_dir_ver_ent_rec &other) {
                if (removed != nullptr)
                    removed_name(other, at, *removed);
            });
    }
    for (size_t i = 0; rc == 0 && i < take_out.size(); ++i) {
        uint32_t vob = 0, dba = 0;
        tna_db_dir_ver_ent_rec ent;
        int changed = 0;
        rc = entry_of(take_out[i], &vob, &dba, &ent);
        if (rc == 0 && dba != 0)
            rc = tna_db_remove_version(vob, ent.nodeid, static_cast<vob_mtype_t>(ent.mtype), take_out[i].dir, dba,
                                       &changed);
    }
    if (rc == 0 && refusals != nullptr)
        rc = tna_db_set_lr_scope_refusals(oid, *refusals);
    return rc;
}

int tna_db_set_lr_scope_refusals(const tbs_oid_t *oid, const std::string &text)
{
    tna_db_trans_write_check();
    uint32_t dba = 0;
    tna_db_lr_scope_rec rec;
    int rc = scope_find(oid, &dba, &rec, "SET_LR_SCOPE_REFUSALS");
    return rc != 0 ? rc : write_refusals(dba, rec, text, "SET_LR_SCOPE_REFUSALS");
}

int tna_db_get_lr_scope_refusals(const tbs_oid_t *oid, std::string *text)
{
    tna_db_trans_read_check();
    text->clear();
    uint32_t dba = 0, head = 0;
    tna_db_lr_scope_rec rec;
    int rc = scope_find(oid, &dba, &rec, "GET_LR_SCOPE_REFUSALS");
    if (rc == 0)
        rc = refusal_stream(dba, rec, &head, "GET_LR_SCOPE_REFUSALS");
    if (rc != 0)
        return rc;
    // The flag without its stream is damage: the record is gone.
    if (head == 0)
        return (rec.load_flags & TNA_DB_SCOPE_HAS_REFUSALS) != 0 ? ST_NOT_FOUND : 0;
    // The length leads the stream, within its head record.
    tna_db_bytes_rec first;
    rc = tna_db_vns_read(head, DB_BYTES, &first, "GET_LR_SCOPE_REFUSALS");
    if (rc != 0)
        return rc;
    char size[11] = {0};
    std::memcpy(size, first.data, 10);
    char *end = nullptr;
    const unsigned long len = std::strtoul(size, &end, 10);
    if (end != size + 9 || *end != '\n')
        return ST_NOT_FOUND;
    // A length the stream's records cannot hold is damage, found before
    // room is made for it.
    long chunks = 0;
    DB_ADDR at = head;
    int s = d_csoset(DB_BYTES_SET, &at, T(), CURR_DB);
    if (s == 0)
        s = d_members(DB_BYTES_SET, &chunks, T(), CURR_DB);
    if (s != 0)
        return tna_db_vns_map(s, "D_MEMBERS", "GET_LR_SCOPE_REFUSALS");
    if (10 + len > TNA_DB_BYTES_CHUNK + static_cast<unsigned long>(chunks) * TNA_DB_BYTES_MED_CHUNK)
        return ST_NOT_FOUND;
    std::string all(10 + len, '\0');
    if (rc == 0)
        rc = tna_db_bytes_read(static_cast<long>(dba), static_cast<long>(head), &all[0],
                               static_cast<unsigned>(all.size()));
    if (rc == 0)
        *text = all.substr(10);
    return rc;
}

int tna_db_end_lr_scope_load(const tbs_oid_t *oid, uint32_t gn, int settle, int restore,
                             std::vector<tna_db_removed_name> *removed, bool sent_whole)
{
    tna_db_trans_write_check();
    uint32_t dba = 0;
    tna_db_lr_scope_rec rec;
    std::vector<uint32_t> entries;
    // A rule's scope may hold no name while the view holds the rule's tree
    // (a listing took it to the default scope): a load of it sent whole has
    // sent every name of its directories, and what of the tree it did not
    // send again is gone from the server.
    std::set<std::pair<uint32_t, uint32_t>> sent_dirs;
    int rc = scope_entries(oid, &dba, &rec, entries, "END_LR_SCOPE_LOAD");
    if (rc == 0)
        rc = each_entry(entries, "END_LR_SCOPE_LOAD", [&](uint32_t e, tna_db_dir_ver_ent_rec &ent) {
            int r = settle ? entry_set_gn(e, ent, gn, "END_LR_SCOPE_LOAD") : 0;
            if (r == 0 && restore && ent.mtype == TNA_VNS_MT_DIR_VER)
                r = tna_db_load_saved_readdir_done(ent.vob_dbid, ent.nodeid);
            if (r == 0 && settle && sent_whole && ent.mtype == TNA_VNS_MT_DIR_VER)
                sent_dirs.emplace(ent.vob_dbid, ent.nodeid);
            return r;
        });
    scope_removal out{removed, {}, {}};
    if (rc == 0)
        rc = mark_unsent_default_names(sent_dirs, gn, false, "END_LR_SCOPE_LOAD",
                                       [&](uint32_t e, const tna_db_dir_ver_ent_rec &ent) { out.mark(e, ent); });
    if (rc == 0)
        rc = out.remove("END_LR_SCOPE_LOAD");
    if (rc == 0 && settle)
        rc = scope_settle(dba, rec, gn, "END_LR_SCOPE_LOAD");
    return rc;
}

int tna_db_is_lr_scope_empty(const tbs_oid_t *oid, int *empty)
{
    tna_db_trans_read_check();
    *empty = 1;
    uint32_t dba = 0;
    int rc = tna_db_lookup_lr_scope_oid(oid, &dba);
    if (rc != 0)
        return rc;
    long count = 0;
    int s = owner_current(LR_SCOPE_ENT_SET, dba);
    if (s == 0)
        s = d_members(LR_SCOPE_ENT_SET, &count, T(), CURR_DB);
    if (s != 0)
        return tna_db_vns_map(s, "D_MEMBERS", "IS_LR_SCOPE_EMPTY");
    *empty = count == 0 ? 1 : 0;
    return 0;
}

int tna_db_begin_def_scope(uint32_t gn)
{
    return tna_db_set_def_scope_gn(gn);
}

int tna_db_end_def_scope(uint32_t gn, std::vector<tna_db_removed_name> *removed)
{
    return tna_db_end_def_scope_since(gn, gn, removed);
}

int tna_db_end_def_scope_since(uint32_t gn, uint32_t since, std::vector<tna_db_removed_name> *removed)
{
    return tna_db_end_lr_scope_update_since(def_oid(), gn, since, removed);
}

int tna_db_begin_def_scope_vob_update(uint32_t, uint32_t)
{
    return 0;
}
int tna_db_end_def_scope_vob_update(uint32_t, uint32_t)
{
    return 0;
}
int tna_db_begin_def_scope_vob_load(uint32_t, uint32_t)
{
    return 0;
}
int tna_db_end_def_scope_vob_load(uint32_t, uint32_t)
{
    return 0;
}

int tna_db_is_def_scope_vob_empty(uint32_t, int *empty)
{
    return tna_db_is_lr_scope_empty(def_oid(), empty);
}

// ------------------------------------------------------- removed scopes, lists

int tna_db_mark_lr_scope_removed(const tbs_oid_t *oid)
{
    tna_db_trans_write_check();
    if (oid != nullptr && tna_db_is_def_scope(oid))
        return 0;
    uint32_t dba = 0;
    tna_db_lr_scope_rec rec;
    int rc = scope_find(oid, &dba, &rec, "LR_SCOPE_MARK_REMOVED");
    if (rc != 0)
        return rc;
    rec.op_state = TNA_DB_SCOPE_REMOVED;
    return tna_db_vns_write(dba, &rec, "LR_SCOPE_MARK_REMOVED");
}

int tna_db_unmark_lr_scope_removed(const tbs_oid_t *oid, int state)
{
    tna_db_trans_write_check();
    if (oid != nullptr && tna_db_is_def_scope(oid))
        return 0;
    uint32_t dba = 0;
    tna_db_lr_scope_rec rec;
    int rc = scope_find(oid, &dba, &rec, "LR_SCOPE_UNMARK_REMOVED");
    if (rc != 0 || rec.op_state != TNA_DB_SCOPE_REMOVED)
        return rc;
    rec.op_state = static_cast<uint16_t>(state);
    return tna_db_vns_write(dba, &rec, "LR_SCOPE_UNMARK_REMOVED");
}

int tna_db_get_lr_scope_removed_flag(const tbs_oid_t *oid, int *removed)
{
    tna_db_trans_read_check();
    *removed = 0;
    if (oid != nullptr && tna_db_is_def_scope(oid))
        return 0;
    uint32_t dba = 0;
    tna_db_lr_scope_rec rec;
    int rc = scope_find(oid, &dba, &rec, "LR_SCOPE_GET_REMOVED_FLAG");
    if (rc == 0)
        *removed = rec.op_state == TNA_DB_SCOPE_REMOVED ? 1 : 0;
    return rc;
}

int tna_db_get_lr_scope_done(const tbs_oid_t *oid, int *busy, uint32_t *done_gn)
{
    tna_db_trans_read_check();
    *busy = 0;
    *done_gn = 0;
    if (oid != nullptr && tna_db_is_def_scope(oid))
        return 0;
    uint32_t dba = 0;
    tna_db_lr_scope_rec rec;
    int rc = scope_find(oid, &dba, &rec, "LR_SCOPE_GET_DONE");
    if (rc == 0) {
        *busy = rec.op_state == TNA_DB_SCOPE_BUSY ? 1 : 0;
        // A scope made at 0 holds 0 - 1 until its first load ends.
        *done_gn = rec.done_gn == UINT32_MAX ? 0 : rec.done_gn;
    }
    return rc;
}

namespace
{

// Appends the scopes that pick() accepts, in scan order.
template <typename Pick>
int list_scopes(std::vector<tarn_scope_t> &list, const char *label, Pick pick)
{
    std::vector<uint32_t> all;
    int rc = scan_all(LR_SCOPE, all, label);
    for (uint32_t dba : all) {
        if (rc != 0)
            break;
        tna_db_lr_scope_rec rec;
        rc = tna_db_vns_read(dba, LR_SCOPE, &rec, label);
        if (rc != 0 || !pick(rec))
            continue;
        tarn_scope_t sc;
        rc = fill_scope(rec, dba, &sc);
        if (rc == 0)
            list.push_back(sc);
    }
    return rc;
}

bool rec_is_def(const tna_db_lr_scope_rec &rec)
{
    tbs_oid_t oid;
    std::memcpy(&oid, rec.oid, sizeof oid);
    return tna_db_is_def_scope(&oid);
}

} // namespace

int tna_db_get_busy_lr_scopes(std::vector<tna_db_busy_scope> &list)
{
    tna_db_trans_read_check();
    std::vector<tarn_scope_t> busy;
    int rc = list_scopes(busy, "GET_BUSY_LR_SCOPES", [](const tna_db_lr_scope_rec &rec) {
        return rec.op_state == TNA_DB_SCOPE_BUSY && !rec_is_def(rec);
    });
    for (const tarn_scope_t &scope : busy) {
        if (rc != 0)
            break;
        tna_db_busy_scope out{scope.scope_oid, 0};
        int is_busy = 0;
        rc = tna_db_get_lr_scope_done(&scope.scope_oid, &is_busy, &out.done_gn);
        if (rc == 0)
            list.push_back(out);
    }
    return rc;
}

int tna_db_get_removed_lr_scopes(std::vector<tarn_scope_t> &list)
{
    tna_db_trans_read_check();
    return list_scopes(list, "GET_REMOVED_LR_SCOPES", [](const tna_db_lr_scope_rec &r) {
        return r.op_state == TNA_DB_SCOPE_REMOVED;
    });
}

int tna_db_get_lr_scopes(int with_first, std::vector<tarn_scope_t> &list)
{
    tna_db_trans_read_check();
    // The default scope is known by its oid, not by its place in the scan:
    // a reused slot can put another scope first. It leads the list.
    std::vector<tarn_scope_t> def, rest;
    int rc = list_scopes(def, "GET_LR_SCOPES",
                         [](const tna_db_lr_scope_rec &r) { return rec_is_def(r); });
    if (rc == 0)
        rc = list_scopes(rest, "GET_LR_SCOPES", [](const tna_db_lr_scope_rec &r) {
            return !rec_is_def(r) && r.op_state != TNA_DB_SCOPE_REMOVED;
        });
    if (rc != 0)
        return rc;
    if (with_first)
        list.insert(list.end(), def.begin(), def.end());
    list.insert(list.end(), rest.begin(), rest.end());
    return 0;
}

int tna_db_get_scope_by_name(const char *name, tarn_scope_t *scope)
{
    tna_db_trans_read_check();
    uint32_t dba = 0;
    tna_db_lr_scope_rec rec;
    int rc = scope_find_name(name, &dba, &rec, "GET_SCOPE_BY_NAME");
    if (rc == 0)
        rc = fill_scope(rec, dba, scope);
    return rc;
}

int tna_db_scope_get_versions(const tbs_oid_t *oid, std::vector<tna_db_scope_ver> &list)
{
    tna_db_trans_read_check();
    uint32_t dba = 0;
    int rc = tna_db_lookup_lr_scope_oid(oid, &dba);
    std::vector<uint32_t> entries;
    if (rc == 0)
        rc = set_members(LR_SCOPE_ENT_SET, dba, entries, "SCOPE_GET_VERS");
    if (rc == 0)
        rc = each_entry(entries, "SCOPE_GET_VERS", [&](uint32_t, tna_db_dir_ver_ent_rec &ent) {
            list.push_back(tna_db_scope_ver{ent.vob_dbid | TNA_DB_DBID_BIT, ent.nodeid});
            return 0;
        });
    return rc;
}

int tna_db_scope_get_elements(const tbs_oid_t *oid, std::vector<tarn_db_scope_elem> &list)
{
    tna_db_trans_read_check();
    std::vector<tna_db_scope_ver> vers;
    int rc = tna_db_scope_get_versions(oid, vers);
    uint32_t last_vob = 0;
    tbs_uuid_t uuid{};
    for (const tna_db_scope_ver &v : vers) {
        if (rc != 0)
            break;
        uint32_t vob = v.vob & ~TNA_DB_DBID_BIT;
        if (vob != last_vob) {
            rc = tna_db_vob_get_uuid(vob, &uuid);
            if (rc != 0)
                break;
            last_vob = vob;
        }
        vob_mtype_t mtype{};
        tbs_fstat_db_t fs{};
        rc = tna_db_get_obj_info(&mtype, vob, v.nodeid, nullptr, &fs);
        // A version that has not joined an element yet has none to list.
        if (rc != 0 || fs.ino == 0)
            continue;
        tarn_db_scope_elem el{};
        el.vob_uuid = uuid;
        rc = tna_db_get_obj_info(&mtype, vob, fs.ino, &el.elem_oid, &el.fstat);
        if (rc == 0)
            list.push_back(el);
    }
    return rc;
}

// ----------------------------------------------------- hand-over and deletion

int tna_db_lr_scope_remove_ver(uint32_t entry, int reset_parent, std::vector<uint32_t> &dirs)
{
    tna_db_trans_write_check();
    tna_db_dir_ver_ent_rec ent;
    int rc = tna_db_vns_read(entry, DIR_VER_ENT, &ent, "SCOPE_REMOVE_VER");
    if (rc != 0)
        return rc == ST_NOT_FOUND ? ST_FAIL : rc;
    switch (ent.mtype) {
    case TNA_VNS_MT_DIR_VER:
        dirs.push_back(entry);
        return 0;
    case TNA_VNS_MT_VER:
    case TNA_VNS_MT_SLINK:
    case TNA_VNS_MT_VER2:
        return remove_named(ent, entry, reset_parent);
    default:
        return 0;
    }
}

int tna_db_lr_scope_remove_dir(const std::vector<uint32_t> &dirs, int reset_parent)
{
    tna_db_trans_write_check();
    return remove_dirs(dirs, reset_parent, nullptr);
}

int tna_db_remove_lr_scope(const tbs_oid_t *oid, int del, const tbs_oid_t *target)
{
    tna_db_trans_write_check();
    const tbs_oid_t *to = target != nullptr ? target : def_oid();
    uint32_t to_dba = 0, dba = 0;
    tna_db_lr_scope_rec to_rec, rec;
    int rc = scope_find(to, &to_dba, &to_rec, "REMOVE_LR_SCOPE");
    if (rc == 0)
        rc = scope_find(oid, &dba, &rec, "REMOVE_LR_SCOPE");
    if (rc != 0)
        return rc;
    if (to_dba == dba)
        return 0;
    std::vector<uint32_t> entries;
    rc = set_members(LR_SCOPE_ENT_SET, dba, entries, "REMOVE_LR_SCOPE");
    for (uint32_t e : entries) {
        if (rc != 0)
            break;
        DB_ADDR a = e;
        int s = d_crset(&a, T(), CURR_DB);
        if (s == 0)
            s = d_setmr(LR_SCOPE_ENT_SET, T(), CURR_DB);
        if (s == 0)
            s = d_discon(LR_SCOPE_ENT_SET, T(), CURR_DB);
        if (s != 0 && s != S_EOS)
            rc = tna_db_vns_map(s, "D_DISCON", "REMOVE_LR_SCOPE");
    }
    if (rc == 0)
        rc = each_entry(entries, "REMOVE_LR_SCOPE", [&](uint32_t e, tna_db_dir_ver_ent_rec &ent) {
            std::memcpy(ent.scope_oid, to_rec.oid, sizeof ent.scope_oid);
            ent.scope_gn = to_rec.gn;
            int r = tna_db_vns_write(e, &ent, "REMOVE_LR_SCOPE");
            if (r != 0)
                return r;
            DB_ADDR a = e;
            int s = owner_current(LR_SCOPE_ENT_SET, to_dba);
            if (s == 0)
                s = d_crset(&a, T(), CURR_DB);
            if (s == 0)
                s = d_connect(LR_SCOPE_ENT_SET, T(), CURR_DB);
            return s != 0 ? tna_db_vns_map(s, "D_CONNECT", "REMOVE_LR_SCOPE") : 0;
        });
    if (rc == 0 && del && !tna_db_is_def_scope(oid))
        rc = write_refusals(dba, rec, std::string(), "REMOVE_LR_SCOPE", false);
    if (rc == 0 && del && !tna_db_is_def_scope(oid))
        rc = tna_db_vns_rec_delete(dba);
    return rc;
}

int tna_db_delete_lr_scope(const tbs_oid_t *oid, std::vector<tna_db_removed_name> *damaged)
{
    tna_db_trans_write_check();
    uint32_t dba = 0;
    tna_db_lr_scope_rec rec;
    std::vector<uint32_t> entries;
    std::vector<damaged_entry> passed;
    // What the entries are, read before they go: only a damaged one is
    // reported.
    std::vector<tna_db_removed_name> reports;
    std::vector<size_t> reported;
    int rc = scope_entries(oid, &dba, &rec, entries, "DELETE_LR_SCOPE");
    if (rc == 0 && damaged != nullptr)
        rc = report_entries(entries, reports, reported, "DELETE_LR_SCOPE");
    if (rc == 0)
        rc = remove_entries(entries, 1, "DELETE_LR_SCOPE", damaged != nullptr ? &passed : nullptr);
    for (size_t i = 0; damaged != nullptr && i < passed.size(); i++) {
        const size_t at = report_of(entries, reported, passed[i]);
        damaged->push_back(damaged_report(at != SIZE_MAX ? &reports[at] : nullptr, passed[i].below));
    }
    if (rc == 0 && !tna_db_is_def_scope(oid))
        rc = tna_db_vns_read(dba, LR_SCOPE, &rec, "DELETE_LR_SCOPE");
    if (rc == 0 && !tna_db_is_def_scope(oid))
        rc = write_refusals(dba, rec, std::string(), "DELETE_LR_SCOPE", false);
    if (rc == 0 && !tna_db_is_def_scope(oid))
        rc = tna_db_vns_rec_delete(dba);
    return rc;
}

int tna_db_mark_dir_ent_remove(const tbs_uuid_t *vob_uuid, const tbs_oid_t *dir_elem_oid,
                               const tbs_oid_t *obj_oid, const char *name)
{
    tna_db_trans_write_check();
    uint32_t handle = 0;
    int rc = tna_db_vob_lookup(vob_uuid, &handle);
    if (rc != 0)
        return rc;
    uint32_t vob = 0;
    if ((rc = tna_db_vns_vob(handle, &vob)) != 0)
        return rc;
    uint32_t elem = 0, dir = 0, obj = 0, ent_dba = 0;
    vob_mtype_t mtype{};
    if ((rc = tna_db_vns_obj_lookup(vob, dir_elem_oid, &elem, &mtype, nullptr)) != 0)
        return rc;
    if (mtype != TNA_VNS_MT_DIR_ELEM)
        return ST_FAIL;
    if ((rc = tna_db_elem_get_ver(handle, elem, &dir)) != 0)
        return rc;
    // A version the view never loaded (an update after an interrupted load
    // unloads names the view may not have): the name alone decides.
    rc = tna_db_vns_obj_lookup(vob, obj_oid, &obj, &mtype, nullptr);
    if (rc != 0 && rc != ST_NOT_FOUND)
        return rc;
    if (rc == 0 && mtype != TNA_VNS_MT_DIR_VER && mtype != TNA_VNS_MT_VER && mtype != TNA_VNS_MT_SLINK &&
        mtype != TNA_VNS_MT_VER2)
        return ST_FAIL;
    int found = 0;
    if ((rc = tna_db_dir_ver_ent_lookup_name(vob, dir, name, &found, &ent_dba)) != 0)
        return rc;
    if (!found)
        return ST_NOT_FOUND;
    tna_db_dir_ver_ent_rec ent;
    if ((rc = tna_db_vns_read(ent_dba, DIR_VER_ENT, &ent, "MARK_REMOVE")) != 0)
        return rc;
    ent.remove_mark = 1;
    return tna_db_vns_write(ent_dba, &ent, "MARK_REMOVE");
}

int tna_db_mark_unsent_names(const tbs_oid_t *oid, const std::vector<std::pair<uint32_t, uint32_t>> &dirs)
{
    tna_db_trans_write_check();
    int rc = 0;
    for (const auto &dir : dirs) {
        uint32_t vob = 0;
        uint32_t at = 0;
        int found = 0;
        tna_db_dir_ver_rec d;
        std::vector<uint32_t> names;
        rc = tna_db_vns_vob(dir.first, &vob);
        if (rc == 0)
            rc = dir_ver_find(vob, dir.second, &at, &d, &found, "MARK_UNSENT");
        if (rc == 0 && found)
            rc = set_members(DIR_VER_ENT_SET, at, names, "MARK_UNSENT");
        if (rc == 0)
            rc = each_entry(names, "MARK_UNSENT", [&](uint32_t e, tna_db_dir_ver_ent_rec &ent) {
                const tbs_oid_t *held = reinterpret_cast<const tbs_oid_t *>(ent.scope_oid);
                if (tbs_oid_eq(held, oid) || is_def(held) || ent.remove_mark != 0)
                    return 0;
                ent.remove_mark = 1;
                return tna_db_vns_write(e, &ent, "MARK_UNSENT");
            });
        if (rc != 0)
            break;
    }
    return rc;
}

// ---------------------------------------------------- parked readdir states

uint16_t tna_db_new_dir_ver_saved(const tbs_oid_t *scope_oid, int load_kind)
{
    return !is_def(scope_oid) && (load_kind == 1 || load_kind == 2) ? 3 : 0;
}

int tna_db_mark_saved_readdir_done(uint32_t vob_dba, uint32_t dir, const tbs_oid_t *scope_oid,
                                   int load_kind)
{
    tna_db_trans_write_check();
    uint32_t dba = 0;
    int found = 0;
    tna_db_dir_ver_rec d;
    int rc = dir_ver_find(vob_dba, dir, &dba, &d, &found, "MARK_SAVED_READDIR");
    if (rc != 0)
        return rc;
    if (!found)
        return ST_NOT_FOUND;
    if (!is_def(scope_oid) && load_kind == 1)
        d.saved = 3;
    d.rddir_done = 0;
    return tna_db_vns_write(dba, &d, "MARK_SAVED_READDIR");
}

int tna_db_move_saved_readdir(uint32_t vob_dba, uint32_t dir, int apply)
{
    tna_db_trans_write_check();
    if (!apply)
        return 0;
    uint32_t dba = 0;
    int found = 0;
    tna_db_dir_ver_rec d;
    int rc = dir_ver_find(vob_dba, dir, &dba, &d, &found, "MOVE_SAVED_READDIR");
    if (rc != 0 || !found || d.saved == 0)
        return rc;
    d.rddir_done = d.saved == 1 ? 0 : 1;
    d.saved = 0;
    rc = tna_db_vns_write(dba, &d, "MOVE_SAVED_READDIR");
    // A directory that is complete again has every name confirmed.
    if (rc == 0 && d.rddir_done == 1)
        rc = tna_db_mark_sub_ver_stale(vob_dba, dir, 0);
    return rc;
}

int tna_db_load_saved_readdir_done(uint32_t vob_dba, uint32_t dir)
{
    tna_db_trans_write_check();
    uint32_t dba = 0;
    int found = 0;
    tna_db_dir_ver_rec d;
    int rc = dir_ver_find(vob_dba, dir, &dba, &d, &found, "LOAD_SAVED_READDIR");
    if (rc != 0 || !found)
        return rc;
    if (d.saved == 3)
        d.rddir_done = 1;
    d.saved = 0;
    return tna_db_vns_write(dba, &d, "LOAD_SAVED_READDIR");
}

// ---------------------------------------------------------------- view record

int tna_db_vns_view_exist(void)
{
    tna_db_trans_read_check();
    uint32_t dba = 0;
    int found = 0;
    tna_db_vns_view_rec rec;
    return view_first(&dba, &rec, &found) == 0 && found ? 1 : 0;
}

int tna_db_create_vns_view(const tbs_uuid_t *uuid, uint32_t gn)
{
    tna_db_trans_write_check();
    uint32_t dba = 0;
    int found = 0;
    tna_db_vns_view_rec rec{};
    int rc = view_first(&dba, &rec, &found);
    if (rc != 0)
        return rc;
    // One record only: the readers take the first, so a second would be lost.
    if (found) {
        if (uuid != nullptr)
            std::memcpy(rec.view_uuid, uuid, sizeof rec.view_uuid);
        rec.view_gn = gn;
        return tna_db_vns_write(dba, &rec, "CREATE_VNS_VIEW");
    }
    rec = tna_db_vns_view_rec{};
    if (uuid != nullptr)
        std::memcpy(rec.view_uuid, uuid, sizeof rec.view_uuid);
    rec.view_gn = gn;
    rec.view_gn_first = gn;
    return tna_db_vns_map(d_fillnew(VNS_VIEW, &rec, T(), CURR_DB), "D_FILLNEW", "CREATE_VNS_VIEW");
}

int tna_db_get_vns_view_gn(uint32_t *gn)
{
    tna_db_trans_read_check();
    *gn = 0;
    uint32_t dba = 0;
    tna_db_vns_view_rec rec;
    int rc = view_read(&dba, &rec);
    if (rc == 0)
        *gn = rec.view_gn;
    return rc;
}

int tna_db_set_vns_view_gn(uint32_t gn)
{
    tna_db_trans_write_check();
    uint32_t dba = 0;
    tna_db_vns_view_rec rec;
    int rc = view_read(&dba, &rec);
    if (rc != 0)
        return rc;
    rec.view_gn = gn;
    return tna_db_vns_write(dba, &rec, "SET_VIEW_GN");
}

// ------------------------------------------------------------------ clean-ups

int tna_db_cleanup_vns_recs(int all)
{
    tna_db_trans_write_check();
    auto none = [](const void *) { return false; };
    // Members before their owners: an owner with members cannot go.
    int rc = delete_all(DIR_VER_ENT, sizeof(tna_db_dir_ver_ent_rec), "CLNUP-DIR-VER-ENT", none);
    if (rc == 0)
        rc = delete_all(DIR_VER, sizeof(tna_db_dir_ver_rec), "CLNUP-DIR-VER", none);
    if (rc == 0)
        rc = delete_all(VNS_DB_VER, sizeof(tna_db_vns_ver_rec), "CLNUP-VERSION", none);
    if (rc == 0)
        rc = delete_all(VNS_SLINK, sizeof(tna_db_vns_slink_rec), "CLNUP-SLINK", none);
    if (rc == 0)
        rc = delete_all(VNS_DB_OBJ, sizeof(tna_db_vns_obj_rec), "VNS_DB_OBJ", [all](const void *r) {
            uint32_t mt = static_cast<const tna_db_vns_obj_rec *>(r)->mtype;
            return !all && (mt == TNA_VNS_MT_DIR_ELEM || mt == TNA_VNS_MT_ELEM);
        });
    if (rc == 0 && all)
        rc = delete_all(VNS_DB_ELEM, sizeof(tna_db_vns_elem_rec), "CLNUP-ELEMENT", none);
    // A scope's refusal record goes with it, as its name does.
    std::set<uint32_t> scopes;
    if (rc == 0)
        rc = delete_all(
            LR_SCOPE, sizeof(tna_db_lr_scope_rec), "CLNUP-LR-SCOPE",
            [](const void *r) { return rec_is_def(*static_cast<const tna_db_lr_scope_rec *>(r)); }, &scopes);
    if (rc == 0)
        rc = delete_owned_streams(scopes, "CLNUP-LR-SCOPE");
    std::vector<uint32_t> vobs;
    if (rc == 0)
        rc = scan_all(DB_VOB, vobs, "CLNUP-VOB");
    for (uint32_t v : vobs) {
        if (rc != 0)
            break;
        rc = tna_db_vns_root_nodeid_set(v, 0);
        if (rc == 0 && all)
            rc = tna_db_vns_reset_nodeids(v);
    }
    return rc;
}

int tna_db_cleanup_unused_elem(void)
{
    tna_db_trans_write_check();
    std::vector<uint32_t> elems, unused;
    int rc = scan_all(VNS_DB_ELEM, elems, "DEL_ELEM");
    for (uint32_t e : elems) {
        if (rc != 0)
            break;
        int none = 0;
        rc = tna_db_elem_is_unused(e, &none);
        if (rc == 0 && none)
            unused.push_back(e);
    }
    // A failed deletion is returned, so that the wrapper rolls back the
    // whole pass instead of committing an element without its object.
    for (uint32_t e : unused) {
        if (rc != 0)
            break;
        rc = tna_db_remove_one_unused_elem(e);
    }
    return rc;
}
