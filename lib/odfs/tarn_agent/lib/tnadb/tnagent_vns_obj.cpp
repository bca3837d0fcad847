// VNS objects: node ids, elements and checkouts, flags, lookups, listings
// and attribute reads over the VNS records.
#include "odfs/tnadb/tnagent_vns_obj.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "dbengine/d_api.h"
#include "ks/imsg.h"
#include "odfs/tnadb/tarn_db.h"
#include "odfs/tnadb/tnadb_schema.h"
#include "odfs/tnadb/tnagent_orla_db.h"
#include "odfs/tnadb/tnagent_orla_utls.h"
#include "odfs/tnadb/tnagent_vns_create.h"
#include "odfs/tnadb/tnagent_vns_db.h"
#include "tbs/tbs_status.h"

namespace {

// Statuses this code hands back itself. 1002 means that nothing is there, 1008 usually that the
// node is of the wrong kind, and 1033 that a record was found but is marked stale or not valid.
// Callers branch on these values, so swapping one for another changes behaviour:
// tna_db_find_checkouts skips an element on 1002 but stops on any other failure.
enum { ST_NOT_FOUND = 1002, ST_FAIL = 1008, ST_NOT_VALID = 1033, ST_BAD_VOB = 1087 };
// Kind and number of the message that log_find_checkouts prints.
enum { KIND_ERR = 6, M_FIND_CHECKOUTS = 94 };
// Room for a leaf name with its terminator.
enum { NAME_ROOM = TNA_VNS_NAME_MAX };

// The one task that the engine calls here run in. Its current record and current sets are
// therefore shared by all helpers, and a helper that looks something up moves the position of a
// caller that is still walking. This is why the walks here collect addresses or records first and
// work on them afterwards.
DB_TASK_S *T() { return &view_db_task; }

// Kinds are compared as plain numbers throughout. Elements are 2 for a directory and 5 for the
// other sort, the one whose node checkout_elem accepts directly.
bool is_elem(uint32_t m) { return m == 2 || m == 5; }
// Version kinds: 3 is a directory version, 6 and 8 are versions without entries of their own. A
// link, 7, is no version, so callers that also accept links test for it separately.
bool is_version(uint32_t m) { return m == 3 || m == 6 || m == 8; }

uint32_t current_dba()
{
    // Gives the address of whatever record is current, so it means something only straight after a
    // call that left the wanted record current.
    DB_ADDR dba = 0;
    d_crget(&dba, T(), CURR_DB);
    return dba;
}

// The members of owner in set, in set order. Collected first so that the
// caller may change or delete them without walking a moving set.
int set_members(int set, uint32_t owner, std::vector<uint32_t> &out, const char *label)
{
    // The owner has to be made current first, because the find calls below walk the set of the
    // current owner.
    DB_ADDR o = owner;
    int s = d_csoset(set, &o, T(), CURR_DB);
    if (s != 0) return tna_db_vns_map(s, "D_CSOSET", label);
    // Members are appended to out, which is not cleared. If the walk fails halfway, the members
    // found so far stay in it, so a caller must check the status before it uses the list.
    for (s = d_findfm(set, T(), CURR_DB); s == 0; s = d_findnm(set, T(), CURR_DB)) out.push_back(current_dba());
    // S_EOS is the normal end of the walk, and also what an empty set gives at once. Both count as
    // success.
    return s == S_EOS ? 0 : tna_db_vns_map(s, "D_FINDNM", label);
}

// The first member of owner in set; 0 with *first 0 when the set is empty.
int set_first(int set, uint32_t owner, uint32_t *first, const char *label)
{
    *first = 0;
    DB_ADDR o = owner;
    int s = d_csoset(set, &o, T(), CURR_DB);
    if (s == 0) s = d_findfm(set, T(), CURR_DB);
    // An empty set is an answer and not an error; *first is still 0 from the top.
    if (s == S_EOS) return 0;
    if (s != 0) return tna_db_vns_map(s, "D_FINDFM", label);
    *first = current_dba();
    return 0;
}

// Counts the members without visiting them. *count is meaningful only when 0 comes back, so
// callers start it at 0.
int set_count(int set, uint32_t owner, long *count, const char *label)
{
    DB_ADDR o = owner;
    int s = d_csoset(set, &o, T(), CURR_DB);
    if (s == 0) s = d_members(set, count, T(), CURR_DB);
    return tna_db_vns_map(s, "D_MEMBERS", label);
}

// The owner of member in set; 0 with *owner 0 when it is not connected.
int set_owner(int set, uint32_t member, uint32_t *owner, const char *label)
{
    *owner = 0;
    // d_crset makes the member the current record, which the membership test and d_setmr below
    // then work on.
    DB_ADDR m = member;
    int s = d_crset(&m, T(), CURR_DB);
    // Asked first: the engine reports a set call on an unconnected record
    // as an error of use, while "not a member" is an ordinary answer here.
    if (s == 0) s = d_ismember(set, T(), CURR_DB);
    if (s == S_EOS) return 0;
    // Makes the owner of the current record the current owner of the set, so that d_csoget can
    // read its address. The two must stay in this order.
    if (s == 0) s = d_setmr(set, T(), CURR_DB);
    // The same answer as a failed membership test: not connected, with *owner left at 0.
    if (s == S_NOTCON) return 0;
    DB_ADDR o = 0;
    if (s == 0) s = d_csoget(set, &o, T(), CURR_DB);
    if (s != 0) return tna_db_vns_map(s, "D_SETMR", label);
    *owner = o;
    return 0;
}

// The shape shared by the lookup primitives: VOB address, node id, found flag, record address.
// With it find_read and across_elem_ver can serve several record types.
typedef int (*lookup_fn)(uint32_t, uint32_t, int *, uint32_t *);

// A record found by (vob, nodeid) through one of the lookup primitives, read
// into rec; 1002 when there is none. A lookup leaves the record it found
// current with its type checked against rectype, so it is read where it
// stands.
int find_read(lookup_fn lookup, uint32_t vob, uint32_t nodeid, void *rec, uint32_t *dba, const char *label)
{
    int found = 0;
    uint32_t at = 0;
    // A caller that wants no address makes the lookup get a null pointer for it.
    int rc = lookup(vob, nodeid, &found, dba != nullptr ? &at : nullptr);
    if (rc == 0 && !found) rc = ST_NOT_FOUND;
    // Reads the current record, the one the lookup has just found. A call put between the two that
    // moves the current record would fill rec from the wrong one.
    if (rc == 0) rc = tna_db_vns_map(d_recread(rec, T(), CURR_DB), "D_RECREAD", label);
    // Written only once the read has succeeded, so a caller's address stays as it was on failure.
    if (rc == 0 && dba != nullptr) *dba = at;
    return rc;
}

// The shape of set_first and set_owner, the two ways to cross a set: down from an owner to its
// first member, or up from a member to its owner.
typedef int (*step_fn)(int, uint32_t, uint32_t *, const char *);

// The node id on the other side of ELEM_VER_SET from nodeid: its record is
// found by lookup, step crosses the set, and the record there is read as Rec.
// 1002 when either side is missing.
template <typename Rec>
int across_elem_ver(uint32_t vob_handle, uint32_t nodeid, lookup_fn lookup, step_fn step, int rectype,
                    uint32_t *out, const char *label)
{
    uint32_t vob = 0;
    int found = 0;
    uint32_t dba = 0;
    uint32_t other = 0;
    int rc = tna_db_vns_vob(vob_handle, &vob);
    if (rc == 0) rc = lookup(vob, nodeid, &found, &dba);
    if (rc == 0 && !found) rc = ST_NOT_FOUND;
    // ELEM_VER_SET has the element as owner and its versions as members. Going from an element
    // takes set_first, going from a version takes set_owner.
    if (rc == 0) rc = step(ELEM_VER_SET, dba, &other, label);
    // Both steps report an empty or unconnected set as success with address 0, which must not
    // reach the read below.
    if (rc == 0 && other == 0) rc = ST_NOT_FOUND;
    Rec r;
    if (rc == 0) rc = tna_db_vns_read(other, rectype, &r, label);
    if (rc == 0) *out = r.nodeid;
    return rc;
}

// Drops the kind argument of tna_db_obj_lookup so that it fits lookup_fn and can be passed to
// find_read.
int obj_find(uint32_t vob, uint32_t nodeid, int *found, uint32_t *dba)
{
    return tna_db_obj_lookup(vob, nodeid, found, dba, nullptr);
}

int obj_read(uint32_t vob, uint32_t nodeid, tna_db_vns_obj_rec *rec, uint32_t *dba = nullptr)
{
    return find_read(obj_find, vob, nodeid, rec, dba, "OBJ_LOOKUP");
}

// Like its neighbours, it pairs one lookup with one record type. find_read takes rec as a void
// pointer, so the compiler does not notice a mismatch, and the pair must be kept together by hand.
int ver_read(uint32_t vob, uint32_t nodeid, tna_db_vns_ver_rec *rec, uint32_t *dba = nullptr)
{
    return find_read(tna_db_ver_lookup, vob, nodeid, rec, dba, "VER_LOOKUP");
}

int elem_read(uint32_t vob, uint32_t nodeid, tna_db_vns_elem_rec *rec, uint32_t *dba = nullptr)
{
    return find_read(tna_db_elem_lookup, vob, nodeid, rec, dba, "ELEM_LOOKUP");
}

int dir_ver_read(uint32_t vob, uint32_t nodeid, tna_db_dir_ver_rec *rec, uint32_t *dba = nullptr)
{
    return find_read(tna_db_dir_ver_lookup, vob, nodeid, rec, dba, "DIR_VER_LOOKUP");
}

int slink_read(uint32_t vob, uint32_t nodeid, tna_db_vns_slink_rec *rec, uint32_t *dba = nullptr)
{
    return find_read(tna_db_slink_lookup, vob, nodeid, rec, dba, "SLINK_LOOKUP");
}

// The kind comes straight from the lookup, without reading the object record. *mtype is untouched
// when the node is not found.
int obj_mtype(uint32_t vob, uint32_t nodeid, uint32_t *mtype)
{
    int found = 0;
    uint32_t dba = 0;
    vob_mtype_t m{};
    int rc = tna_db_obj_lookup(vob, nodeid, &found, &dba, &m);
    if (rc == 0 && !found) rc = ST_NOT_FOUND;
    if (rc == 0) *mtype = static_cast<uint32_t>(m);
    return rc;
}

// The names of a version, directory version or link (the members of its set
// 20007 or 20008); 1008 for other kinds.
int names_of(uint32_t vob, uint32_t nodeid, uint32_t mtype, std::vector<uint32_t> &names)
{
    int found = 0;
    uint32_t owner = 0;
    int rc;
    int set;
    // The kind picks both the lookup and the set, since versions and links hang their names on
    // different sets. Elements have no names of their own; obj_first_name goes through their first
    // version instead.
    if (is_version(mtype)) {
        rc = tna_db_ver_lookup(vob, nodeid, &found, &owner);
        set = VER_NAME_SET;
    } else if (mtype == 7) {
        rc = tna_db_slink_lookup(vob, nodeid, &found, &owner);
        set = SLINK_NAME_SET;
    } else {
        return ST_FAIL;
    }
    if (rc == 0 && !found) rc = ST_NOT_FOUND;
    if (rc == 0) rc = set_members(set, owner, names, "VER_TO_DIR_ENT");
    return rc;
}

// The first name of the object; 0 with *entry 0 when it has none.
int first_name(uint32_t vob, uint32_t nodeid, uint32_t mtype, uint32_t *entry)
{
    *entry = 0;
    std::vector<uint32_t> names;
    // Inherits the 1008 of names_of for kinds that carry no names, so an element has to be turned
    // into a version before this is called.
    int rc = names_of(vob, nodeid, mtype, names);
    if (rc == 0 && !names.empty()) *entry = names.front();
    return rc;
}

int ent_read(uint32_t dba, tna_db_dir_ver_ent_rec *rec)
{
    return tna_db_vns_read(dba, DIR_VER_ENT, rec, "DIR_VER_ENT");
}

// The element a checkout call works on: the element itself (5) or a
// version's (3, 6, 8); other kinds, directory elements among them, are 1008.
int checkout_elem(uint32_t vob_handle, uint32_t vob, uint32_t nodeid, uint32_t *elem)
{
    // The kind is read first because a file element needs no step at all, while a version has to
    // cross to its element. A directory element (2) gives 1008, yet a directory version (3) passes
    // and leads to that same element.
    uint32_t m = 0;
    int rc = obj_mtype(vob, nodeid, &m);
    if (rc != 0) return rc;
    if (m == 5) {
        *elem = nodeid;
        return 0;
    }
    if (!is_version(m)) return ST_FAIL;
    return tna_db_ver_get_elem(vob_handle, nodeid, elem);
}

// Reads the entry and writes it back only when the flag really changes, so repeating a call costs
// no write.
int set_valid(uint32_t dba, uint32_t valid)
{
    tna_db_dir_ver_ent_rec e;
    int rc = ent_read(dba, &e);
    if (rc == 0 && e.valid != valid) {
        e.valid = valid;
        rc = tna_db_vns_write(dba, &e, "SET_VALIDATED");
    }
    return rc;
}

// Every name of one version or link gets valid; with valid 0 a directory
// version's own entries are marked stale too.
int names_set_valid(uint32_t vob, uint32_t nodeid, uint32_t mtype, uint32_t valid)
{
    std::vector<uint32_t> names;
    int rc = names_of(vob, nodeid, mtype, names);
    for (size_t i = 0; rc == 0 && i < names.size(); ++i) rc = set_valid(names[i], valid);
    // Only a directory version going invalid reaches down to its entries; setting it valid again
    // leaves them as they are. A version of kind 3 without a directory record has no entries to
    // mark, which is no failure.
    if (rc == 0 && valid == 0 && mtype == 3) {
        int found = 0;
        uint32_t dir = 0;
        rc = tna_db_dir_ver_lookup(vob, nodeid, &found, &dir);
        if (rc == 0 && found) rc = tna_db_mark_sub_ver_stale(vob, nodeid, 1);
    }
    return rc;
}

// The vob of vob_handle and the kind of nodeid in it.
int node_mtype(uint32_t vob_handle, uint32_t nodeid, uint32_t *vob, uint32_t *mtype)
{
    int rc = tna_db_vns_vob(vob_handle, vob);
    if (rc == 0) rc = obj_mtype(*vob, nodeid, mtype);
    return rc;
}

// The entry of a first name as first_name gives it; 1002 for none (0).
int name_read(uint32_t first, tna_db_dir_ver_ent_rec *ent)
{
    return first == 0 ? ST_NOT_FOUND : ent_read(first, ent);
}

// The first name of nodeid, an element standing for its first version; 0
// with *first 0 when it has none, an element without versions among them.
int obj_first_name(uint32_t vob_handle, uint32_t nodeid, uint32_t *first)
{
    *first = 0;
    uint32_t vob = 0;
    uint32_t m = 0;
    int rc = node_mtype(vob_handle, nodeid, &vob, &m);
    // Elements have no name set, so nodeid is replaced by the first version. The kind has to be
    // read again afterwards, as names_of chooses its set by the kind of the version and would
    // refuse that of the element.
    if (rc == 0 && is_elem(m)) {
        rc = tna_db_elem_get_ver(vob_handle, nodeid, &nodeid);
        if (rc == ST_NOT_FOUND) return 0;
        if (rc == 0) rc = obj_mtype(vob, nodeid, &m);
    }
    return rc != 0 ? rc : first_name(vob, nodeid, m, first);
}

// The entry named name in directory version dir; 1002 when there is none.
int ent_find_name(uint32_t vob_handle, uint32_t dir, const char *name, uint32_t *vob, uint32_t *dba)
{
    int found = 0;
    // The VOB address is handed back as well, so that a caller can go on to other records of the
    // same VOB without resolving the handle again.
    int rc = tna_db_vns_vob(vob_handle, vob);
    if (rc == 0) rc = tna_db_dir_ver_ent_lookup_name(*vob, dir, name, &found, dba);
    if (rc == 0 && !found) rc = ST_NOT_FOUND;
    return rc;
}

// The object oid names in the vob of vob_handle: its node id and kind.
int oid_find(uint32_t vob_handle, const tbs_oid_t *oid, uint32_t *vob, uint32_t *nodeid, vob_mtype_t *m)
{
    int rc = tna_db_vns_vob(vob_handle, vob);
    if (rc == 0) rc = tna_db_vns_obj_lookup(*vob, oid, nodeid, m, nullptr);
    return rc;
}

// The element record a checkout call works on (see checkout_elem).
int checkout_read(uint32_t vob_handle, uint32_t nodeid, tna_db_vns_elem_rec *e, uint32_t *dba = nullptr)
{
    uint32_t vob = 0;
    uint32_t elem = 0;
    int rc = tna_db_vns_vob(vob_handle, &vob);
    // For a version this crosses to its element, so the record read below and its address belong
    // to the element, whichever of the two nodeid named.
    if (rc == 0) rc = checkout_elem(vob_handle, vob, nodeid, &elem);
    if (rc == 0) rc = elem_read(vob, elem, e, dba);
    return rc;
}

// The entries of directory version dir, in set order.
int dir_ents(uint32_t vob, uint32_t dir, std::vector<uint32_t> &ents, const char *label)
{
    tna_db_dir_ver_rec d;
    uint32_t dba = 0;
    // Read for its address, which owns the entry set. A node without a directory record ends here
    // with 1002.
    int rc = dir_ver_read(vob, dir, &d, &dba);
    if (rc == 0) rc = set_members(DIR_VER_ENT_SET, dba, ents, label);
    return rc;
}

int ver_write_stale(uint32_t vob, uint32_t nodeid, uint32_t stale)
{
    tna_db_vns_ver_rec v;
    uint32_t dba = 0;
    int rc = ver_read(vob, nodeid, &v, &dba);
    // An unchanged flag is not written again.
    if (rc == 0 && v.stale != stale) {
        v.stale = stale;
        rc = tna_db_vns_write(dba, &v, "SET_VER_STALE");
    }
    return rc;
}

// Copies the 16 bytes of an oid out of a record. A null out means that the caller does not want
// it, which lets the public calls pass their optional arguments straight through.
void copy_oid(tbs_oid_t *out, const uint8_t *in)
{
    if (out != nullptr) std::memcpy(out, in, 16);
}

// Records keep seconds and microseconds as unsigned 32-bit numbers, while ks_timeval_t is filled
// through signed 32-bit ones.
ks_timeval_t to_tv(uint32_t sec, uint32_t usec)
{
    ks_timeval_t t;
    t.tv_sec = static_cast<int32_t>(sec);
    t.tv_usec = static_cast<int32_t>(usec);
    return t;
}

ks_timeval_t to_tv(const tna_db_time_rec &r) { return to_tv(r.sec, r.usec); }

void log_find_checkouts(int rc)
{
    imsg_print(KIND_ERR, _tnagent_orla_db_tnadb_msg_table_adr(), M_FIND_CHECKOUTS, tbs_strerror(rc));
}

} // namespace

// ------------------------------------------------------------- object records

int tna_db_create_vns_obj(const tbs_oid_t *oid, const tbs_fstat_db_t *fstat, uint32_t vob_dba, vob_mtype_t mtype,
                          uint32_t *nodeid)
{
    // The public calls here begin with a transaction check, a write check for those that change
    // records and a read check for the others. Writers call readers too, so the read check also
    // runs within a write.
    tna_db_trans_write_check();
    return tna_db_vns_obj_create(vob_dba, oid, mtype, fstat, nodeid, nullptr);
}

// Points the object at nodeid to the element at elem_nodeid. The stored value is what
// tna_db_get_obj_info reports as the inode number and what sub_ver_names shows in place of a
// version.
int tna_db_obj_update_nodeid(uint32_t vob_handle, uint32_t nodeid, uint32_t elem_nodeid)
{
    tna_db_trans_write_check();
    uint32_t vob = 0;
    int rc = tna_db_vns_vob(vob_handle, &vob);
    if (rc != 0) return rc;
    int found = 0;
    uint32_t dba = 0;
    // The target has to exist before anything refers to it. A missing target gives 1008, while a
    // missing nodeid gives 1002 from obj_read below, so the caller can tell them apart.
    rc = obj_find(vob, elem_nodeid, &found, &dba);
    if (rc != 0) return rc;
    if (!found) return ST_FAIL;
    tna_db_vns_obj_rec o;
    // dba held the address of the target until now; from here it is that of the object to be
    // written.
    rc = obj_read(vob, nodeid, &o, &dba);
    if (rc == 0 && o.elem_nodeid != elem_nodeid) {
        o.elem_nodeid = elem_nodeid;
        rc = tna_db_vns_write(dba, &o, "OBJ_NODEID");
    }
    return rc;
}

int tna_db_obj_get_mtype(uint32_t vob_handle, uint32_t nodeid, vob_mtype_t *mtype)
{
    tna_db_trans_read_check();
    uint32_t vob = 0;
    uint32_t m = 0;
    int rc = node_mtype(vob_handle, nodeid, &vob, &m);
    if (rc == 0) *mtype = static_cast<vob_mtype_t>(m);
    return rc;
}

// Takes the bare VOB address and not a handle, unlike most calls with a vob_handle argument. Each
// output may be null.
int tna_db_get_obj_info(vob_mtype_t *mtype, uint32_t vob_dba, uint32_t nodeid, tbs_oid_t *oid,
                        tbs_fstat_db_t *fstat)
{
    tna_db_trans_read_check();
    tna_db_vns_obj_rec o;
    int rc = obj_read(vob_dba, nodeid, &o);
    if (rc != 0) return rc;
    if (mtype != nullptr) *mtype = static_cast<vob_mtype_t>(o.mtype);
    copy_oid(oid, o.oid);
    // The link count below needs further lookups and, for a directory, a read of each entry, so a
    // caller that wants no fstat is spared them.
    if (fstat == nullptr) return 0;

    uint32_t nlink = 0;
    int found = 0;
    uint32_t owner = 0;
    // Example: a directory version with two files and three subdirectories among its entries gets
    // 2 + 3 = 5. One without a directory record stays at 2.
    if (o.mtype == 3) {
        // Two for the directory itself and its name, one for each
        // subdirectory's "..".
        nlink = 2;
        rc = tna_db_dir_ver_lookup(vob_dba, nodeid, &found, &owner);
        std::vector<uint32_t> ents;
        if (rc == 0 && found) rc = set_members(DIR_VER_ENT_SET, owner, ents, "DIR_VER");
        for (size_t i = 0; rc == 0 && i < ents.size(); ++i) {
            tna_db_dir_ver_ent_rec e;
            rc = ent_read(ents[i], &e);
            if (rc == 0 && e.mtype == 3) ++nlink;
        }
    } else if (o.mtype == 6 || o.mtype == 8 || o.mtype == 7) {
        // For kinds 6, 8 and 7 the link count is the number of names, so a version with two names
        // shows 2 and one without a name shows 0. Elements take neither branch and also show 0.
        bool link = o.mtype == 7;
        rc = link ? tna_db_slink_lookup(vob_dba, nodeid, &found, &owner)
                  : tna_db_ver_lookup(vob_dba, nodeid, &found, &owner);
        long count = 0;
        if (rc == 0 && found)
            rc = set_count(link ? SLINK_NAME_SET : VER_NAME_SET, owner, &count, link ? "VNS_SLINK" : "VNS_DB_VER");
        nlink = static_cast<uint32_t>(count);
    }
    // On a failure here fstat is untouched, but mtype and oid have already been written, so a
    // caller must not take filled outputs as a sign of success.
    if (rc != 0) return rc;

    // Clears the size and spare fields too, which this call does not know. tna_db_get_ver_vstat
    // and tna_db_get_slink_info fill in theirs afterwards and therefore must call this first.
    std::memset(fstat, 0, sizeof *fstat);
    fstat->type = static_cast<decltype(fstat->type)>(o.ftype);
    fstat->mode = static_cast<decltype(fstat->mode)>(o.mode);
    fstat->nlink = nlink;
    // The element's node id serves as inode number, so versions that refer to the same element
    // share one.
    fstat->ino = o.elem_nodeid;
    fstat->atime = to_tv(o.atime);
    fstat->mtime = to_tv(o.mtime);
    fstat->ctime = to_tv(o.ctime);
    fstat->xtime = to_tv(o.xtime);
    return 0;
}

int tna_db_vns_vob_get_uuid(uint32_t vob_handle, tbs_uuid_t *uuid)
{
    tna_db_trans_read_check();
    uint32_t vob = 0;
    int rc = tna_db_vns_vob(vob_handle, &vob);
    tna_db_vob_rec v;
    if (rc == 0) rc = tna_db_vns_read(vob, DB_VOB, &v, "DB_VOB");
    // The 1008 matters to tna_db_find_checkouts, which takes 1002 as an element with nothing to
    // report: a VOB record that cannot be found must stop it and not be skipped.
    if (rc == ST_NOT_FOUND) return ST_FAIL; // another kind of record
    if (rc == 0) std::memcpy(uuid, v.replica_uuid, 16);
    return rc;
}

// ------------------------------------------------------------ root directories

int tna_db_add_vob_root_dir(uint32_t vob_handle, uint32_t nodeid)
{
    tna_db_trans_write_check();
    uint32_t vob = 0;
    int rc = tna_db_vns_vob(vob_handle, &vob);
    return rc != 0 ? rc : tna_db_vns_root_nodeid_set(vob, nodeid);
}

int tna_db_get_vob_root_dir(uint32_t vob_handle, uint32_t *nodeid, uint32_t *gn)
{
    tna_db_trans_read_check();
    uint32_t vob = 0;
    uint32_t root = 0;
    int rc = tna_db_vns_vob(vob_handle, &vob);
    if (rc == 0) rc = tna_db_vns_root_nodeid_get(vob, &root);
    // Node id 0 stands for no root set yet.
    if (rc == 0 && root == 0) rc = ST_NOT_FOUND;
    if (rc != 0) return rc;
    *nodeid = root;
    // The generation comes from the entry that names the root. Without such an entry this gives
    // 1002, although *nodeid has been filled already.
    return tna_db_get_ver_scope(vob_handle, root, nullptr, gn);
}

// Answers yes or no and not with a status. A failed lookup, a missing root and a root whose
// version is stale all give 0.
int tna_db_vob_has_root_dir(uint32_t vob_handle)
{
    tna_db_trans_read_check();
    uint32_t vob = 0;
    uint32_t root = 0;
    if (tna_db_vns_vob(vob_handle, &vob) != 0 || tna_db_vns_root_nodeid_get(vob, &root) != 0 || root == 0) return 0;
    tna_db_vns_ver_rec v;
    return ver_read(vob, root, &v) == 0 && v.stale == 0 ? 1 : 0;
}

// -------------------------------------------------------------- lookups by oid

int tna_db_vns_ver_lookup(uint32_t vob_handle, const tbs_oid_t *oid, uint32_t *nodeid)
{
    tna_db_trans_read_check();
    uint32_t vob = 0;
    uint32_t n = 0;
    vob_mtype_t m{};
    int rc = oid_find(vob_handle, oid, &vob, &n, &m);
    // An oid that exists but names an element or a link counts as not found here.
    if (rc == 0 && !is_version(static_cast<uint32_t>(m))) rc = ST_NOT_FOUND;
    tna_db_vns_ver_rec v;
    if (rc == 0) rc = ver_read(vob, n, &v);
    if (rc != 0) return rc;
    *nodeid = n;
    // 1033 comes with *nodeid filled in, so a caller can tell a version that is known but stale
    // from one that is unknown and still go on with its node.
    return v.stale != 0 ? ST_NOT_VALID : 0;
}

int tna_db_vns_elem_lookup(uint32_t vob_handle, const tbs_oid_t *oid, uint32_t *nodeid)
{
    tna_db_trans_read_check();
    *nodeid = 0;
    uint32_t vob = 0;
    uint32_t n = 0;
    vob_mtype_t m{};
    int rc = oid_find(vob_handle, oid, &vob, &n, &m);
    // Any other kind counts as not found, and *nodeid stays 0 as set above.
    if (rc == 0 && !is_elem(static_cast<uint32_t>(m))) rc = ST_NOT_FOUND;
    if (rc == 0) *nodeid = n;
    return rc;
}

int tna_db_vns_slink_lookup(uint32_t vob_handle, const tbs_oid_t *oid, uint32_t *nodeid)
{
    tna_db_trans_read_check();
    uint32_t vob = 0;
    uint32_t n = 0;
    vob_mtype_t m{};
    int rc = oid_find(vob_handle, oid, &vob, &n, &m);
    // Here an object of another kind gives 1008 and not the 1002 of the version and element
    // lookups, so 1002 means that the oid itself was not found.
    if (rc == 0 && static_cast<uint32_t>(m) != 7) rc = ST_FAIL;
    if (rc == 0) *nodeid = n;
    return rc;
}

int tna_db_vns_ver_lookup_name(uint32_t vob_handle, uint32_t parent, const char *name, uint32_t *nodeid,
                               vob_mtype_t *mtype, tbs_oid_t *scope_oid, uint32_t *scope_gn)
{
    tna_db_trans_read_check();
    uint32_t vob = 0;
    uint32_t dba = 0;
    int rc = ent_find_name(vob_handle, parent, name, &vob, &dba);
    tna_db_dir_ver_ent_rec e;
    if (rc == 0) rc = ent_read(dba, &e);
    if (rc != 0) return rc;
    *nodeid = e.nodeid;
    if (mtype != nullptr) *mtype = static_cast<vob_mtype_t>(e.mtype);
    copy_oid(scope_oid, e.scope_oid);
    if (scope_gn != nullptr) *scope_gn = e.scope_gn;
    // Tested after the outputs are filled, so 1033 still tells the caller which node and scope the
    // name has.
    if (e.valid == 0) return ST_NOT_VALID;
    // Two flags have to agree: the entry must be valid and the version behind it not stale. A link
    // has no version record, so for it the entry alone decides.
    if (is_version(e.mtype)) {
        tna_db_vns_ver_rec v;
        rc = ver_read(vob, e.nodeid, &v);
        if (rc == 0 && v.stale != 0) rc = ST_NOT_VALID;
    }
    return rc;
}

int tna_db_ver_get_parent(uint32_t vob_handle, uint32_t nodeid, uint32_t *parent, tna_db_dir_ver_ent_rec *entry,
                          uint32_t *entry_dba)
{
    tna_db_trans_read_check();
    uint32_t vob = 0;
    uint32_t m = 0;
    uint32_t first = 0;
    int rc = node_mtype(vob_handle, nodeid, &vob, &m);
    if (rc == 0 && !is_version(m) && m != 7) rc = ST_FAIL;
    // A renamed or moved object keeps the entry an unload marked until its
    // scope ends, beside the one the update gave it: its parent is that of
    // the entry that stays (the one its name is read from).
    std::vector<uint32_t> names;
    if (rc == 0) rc = names_of(vob, nodeid, m, names);
    if (rc == 0 && names.empty()) rc = ST_NOT_FOUND;
    tna_db_dir_ver_ent_rec e;
    // Stops at the first name without a mark, or at the last one. With a marked name A followed by
    // an unmarked B, the loop passes A and settles on B.
    for (size_t i = 0; rc == 0 && i < names.size(); ++i) {
        rc = name_read(names[i], &e);
        if (rc == 0 && (e.remove_mark == 0 || i + 1 == names.size())) {
            first = names[i];
            break;
        }
    }
    // Reached with a marked entry only when all the names are marked. The choice then goes back to
    // the first name: with A and B both marked, the loop ended on B and this returns A.
    if (rc == 0 && e.remove_mark != 0) rc = name_read(first = names.front(), &e);
    if (rc != 0) return rc;
    *parent = e.parent_nodeid;
    if (entry != nullptr) *entry = e;
    if (entry_dba != nullptr) *entry_dba = first;
    return 0;
}

// The scope is kept on the entry that names a node and not on the node itself, so a node without
// an entry gives 1002. Either output may be null; tna_db_get_vob_root_dir asks for the generation
// alone.
int tna_db_get_ver_scope(uint32_t vob_handle, uint32_t nodeid, tbs_oid_t *scope_oid, uint32_t *gn)
{
    tna_db_trans_read_check();
    uint32_t vob = 0;
    int found = 0;
    uint32_t dba = 0;
    int rc = tna_db_vns_vob(vob_handle, &vob);
    if (rc == 0) rc = tna_db_dir_ver_ent_lookup(vob, nodeid, &found, &dba);
    if (rc == 0 && !found) rc = ST_NOT_FOUND;
    tna_db_dir_ver_ent_rec e;
    if (rc == 0) rc = ent_read(dba, &e);
    if (rc != 0) return rc;
    copy_oid(scope_oid, e.scope_oid);
    if (gn != nullptr) *gn = e.scope_gn;
    return 0;
}

int tna_db_get_ver_scope_oid(uint32_t vob_handle, const tbs_oid_t *oid, tbs_oid_t *scope_oid, uint32_t *gn)
{
    tna_db_trans_read_check();
    uint32_t nodeid = 0;
    vob_mtype_t m{};
    int rc = tna_db_lookup_obj_oid(vob_handle, oid, &nodeid, &m);
    return rc != 0 ? rc : tna_db_get_ver_scope(vob_handle, nodeid, scope_oid, gn);
}

// ---------------------------------------------------------- elements, checkouts

int tna_db_create_vns_elem(uint32_t vob_handle, const tbs_oid_t *oid, const ks_timeval_t *time,
                           const tbs_fstat_db_t *fstat, vob_mtype_t mtype, int checkedout, uint32_t *nodeid)
{
    tna_db_trans_write_check();
    uint32_t vob = 0;
    int rc = tna_db_vns_vob(vob_handle, &vob);
    if (rc != 0) return rc;
    uint32_t n = 0;
    vob_mtype_t known{};
    // Makes the call repeatable: an element already known by this oid is not created again, and
    // its time and fstat stay as stored.
    rc = tna_db_vns_obj_lookup(vob, oid, &n, &known, nullptr);
    if (rc == 0 && is_elem(static_cast<uint32_t>(known))) {
        *nodeid = n;
        // The element is known: only its checkout state is news. A directory
        // element keeps it on its versions (its refusal is no failure); any
        // other failure is, or the view would forget a checkout.
        rc = tna_db_elem_set_checkedout(vob_handle, n, nullptr, checkedout);
        // A null version oid was passed above, so the stored one is kept. The 1008 forgiven here
        // is the answer of checkout_elem to kind 2; for kind 5 the same status is handed on.
        return rc == ST_FAIL && known == 2 ? 0 : rc;
    }
    if (rc == 0) return 1067; // the oid names an object of another kind
    if (rc != ST_NOT_FOUND) return rc;
    // Tested only now because mtype matters only to a new element. For a known one the stored kind
    // has already decided.
    if (!is_elem(static_cast<uint32_t>(mtype))) return ST_FAIL;
    rc = tna_db_vns_obj_create(vob, oid, mtype, fstat, &n, nullptr);
    // The object record comes first, then the element record under the same node id. The checkout
    // flag is stored as exactly 1 because the searches for checkouts look for that key value.
    // *nodeid is set only when both records exist.
    if (rc == 0) rc = tna_db_vns_elem_create(vob, n, nullptr, time, checkedout != 0 ? 1 : 0, nullptr);
    if (rc == 0) *nodeid = n;
    return rc;
}

int tna_db_elem_get_ver(uint32_t vob_handle, uint32_t elem, uint32_t *ver)
{
    tna_db_trans_read_check();
    // Goes down from the element to its first version. An element without versions gives 1002.
    return across_elem_ver<tna_db_vns_ver_rec>(vob_handle, elem, tna_db_elem_lookup, set_first, VNS_DB_VER, ver,
                                               "ELEM_GET_VER");
}

int tna_db_ver_get_elem(uint32_t vob_handle, uint32_t ver, uint32_t *elem)
{
    tna_db_trans_read_check();
    // Goes up from the version to the element that owns it. A version connected to no element
    // gives 1002.
    return across_elem_ver<tna_db_vns_elem_rec>(vob_handle, ver, tna_db_ver_lookup, set_owner, VNS_DB_ELEM, elem,
                                                "VNS_VER_ELEM");
}

int tna_db_elem_set_checkedout(uint32_t vob_handle, uint32_t nodeid, const tbs_oid_t *ver_oid, int flag)
{
    tna_db_trans_write_check();
    uint32_t dba = 0;
    tna_db_vns_elem_rec e;
    int rc = checkout_read(vob_handle, nodeid, &e, &dba);
    if (rc != 0) return rc;
    // The element write below always takes an oid, so a null ver_oid has to hand back the one
    // already stored. It is copied out of the record, and so clearing the flag alone does not lose
    // it.
    tbs_oid_t keep;
    std::memcpy(&keep, e.co_ver_oid, 16);
    // Any nonzero flag becomes 1, the value the checkout key is searched by.
    return tna_db_vns_elem_set_checkedout(dba, flag != 0 ? 1 : 0, ver_oid != nullptr ? ver_oid : &keep);
}

int tna_db_elem_get_checkedout(uint32_t vob_handle, uint32_t nodeid, tbs_oid_t *ver_oid, int *flag)
{
    tna_db_trans_read_check();
    tna_db_vns_elem_rec e;
    int rc = checkout_read(vob_handle, nodeid, &e);
    if (rc != 0) return rc;
    copy_oid(ver_oid, e.co_ver_oid);
    // For a version this is the flag of its element, as checkout_read has crossed to it.
    if (flag != nullptr) *flag = static_cast<int>(e.checkedout);
    return 0;
}

int tna_db_has_checkouts(bool *any)
{
    tna_db_trans_read_check();
    *any = false;
    // The key is built on the checkout flag, so finding the value 1 once is enough to know that
    // something is checked out; no element is read.
    uint32_t one = 1;
    int s = d_keyfind(VNS_ELEM_CHECKEDOUT, &one, T(), CURR_DB);
    // No such key is the ordinary answer of no checkouts. Other failures are logged and returned,
    // with *any still false.
    if (s == S_NOTFOUND) return 0;
    int rc = tna_db_vns_map(s, "D_KEYFIND", "FIND-CO");
    if (rc != 0) {
        log_find_checkouts(rc);
        return rc;
    }
    *any = true;
    return 0;
}

int tna_db_find_checkouts(std::vector<tnagent_hijack_co_info> &out)
{
    tna_db_trans_read_check();
    // The checked-out elements first: the lookups below move the key's
    // currency.
    std::vector<tna_db_vns_elem_rec> elems;
    uint32_t one = 1;
    int s = d_keyfind(VNS_ELEM_CHECKEDOUT, &one, T(), CURR_DB);
    int rc = 0;
    for (; s == 0; s = d_keynext(VNS_ELEM_CHECKEDOUT, T(), CURR_DB)) {
        tna_db_vns_elem_rec e;
        // A failed read leaves the loop with rc set and s still 0, so the test after the loop does
        // not replace the error by a status of the walk.
        if ((rc = tna_db_vns_read(current_dba(), VNS_DB_ELEM, &e, "FIND-CO")) != 0) break;
        if (e.checkedout == 0) break;
        elems.push_back(e);
    }
    // S_NOTFOUND means that there was no checkout at all, S_EOS that the walk reached its end.
    // Neither is an error.
    if (rc == 0 && s != 0 && s != S_NOTFOUND && s != S_EOS) rc = tna_db_vns_map(s, "D_KEYNEXT", "FIND-CO");

    for (size_t i = 0; rc == 0 && i < elems.size(); ++i) {
        const tna_db_vns_elem_rec &e = elems[i];
        // The record keeps the bare VOB address, while the calls that take a handle want
        // TNA_DB_DBID_BIT set. Calls such as tna_db_get_obj_info below get e.vob_dbid itself.
        uint32_t vob_handle = e.vob_dbid | TNA_DB_DBID_BIT;
        tnagent_hijack_co_info info;
        // The root directory has no parent whose oid could be filled in, so its oid stays all
        // zero.
        std::memset(&info.oid, 0, sizeof info.oid);
        uint32_t ver = 0;
        uint32_t parent = 0;
        rc = tna_db_vns_vob_get_uuid(vob_handle, &info.vob_uuid);
        if (rc == 0) rc = tna_db_elem_get_ver(vob_handle, e.nodeid, &ver);
        if (rc == 0) rc = tna_db_obj_get_parent_elem(vob_handle, ver, &parent);
        // A parent of 0 means that the version has no name or that its name has no parent, and it
        // is reported under a fixed name. Otherwise oid is that of the parent element and pathname
        // only the leaf name below it, not a whole path.
        if (rc == 0 && parent == 0) {
            info.pathname = "RootDir";
        } else if (rc == 0) {
            char name[NAME_ROOM];
            rc = tna_db_get_obj_info(nullptr, e.vob_dbid, parent, &info.oid, nullptr);
            if (rc == 0) rc = tna_db_dir_ver_ent_get_name(e.vob_dbid, ver, sizeof name, name);
            if (rc == 0) info.pathname = name;
        }
        if (rc == ST_NOT_FOUND) {
            rc = 0; // no version or no name yet: nothing to report for it
            continue;
        }
        if (rc == 0) out.push_back(info);
    }
    // Checkouts added before the failure stay in out, so only a return of 0 means that the list is
    // whole.
    if (rc != 0) log_find_checkouts(rc);
    return rc;
}

namespace {

// Every record of a type, in record order; 0 also when a walk that breaks
// off keeps the records before it (*broken set).
void walk_records(int type, std::vector<uint32_t> &out, bool *broken)
{
    // Visits the records by type and not through a key. A type without records gives S_NOTFOUND,
    // which is a normal end just as S_EOS is.
    int s = d_recfrst(type, T(), CURR_DB);
    for (; s == 0; s = d_recnext(T(), CURR_DB)) out.push_back(current_dba());
    if (s != S_NOTFOUND && s != S_EOS) *broken = true;
}

// The path below its VOB's root of the version record at ver, by the names
// of it and of the directory versions above it (vers: each version's record
// by node id). False when a record on the way cannot be read.
bool walked_path(uint32_t ver, const std::map<uint32_t, uint32_t> &vers, std::string *path)
{
    path->clear();
    // A directory nests no deeper than its names can reach.
    for (size_t depth = 0; depth < vers.size() + 1; ++depth) {
        uint32_t first = 0;
        if (set_first(VER_NAME_SET, ver, &first, "WALK_CO") != 0) return false;
        // Ends the walk with the path built so far. For the root itself that is the empty string.
        if (first == 0) return true; // the root has no name
        tna_db_dir_ver_ent_rec e;
        char name[NAME_ROOM];
        if (ent_read(first, &e) != 0) return false;
        if (e.parent_nodeid == 0) return true;
        if (tna_db_get_dir_ver_ent_pname(&e, first, sizeof name, name) != 0) return false;
        *path = path->empty() ? std::string(name) : std::string(name) + "/" + *path;
        // The path grows from the leaf upward: first c, then b/c, then a/b/c. A parent missing
        // from vers breaks the chain, and half a path is not reported.
        const auto up = vers.find(e.parent_nodeid);
        if (up == vers.end()) return false;
        ver = up->second;
    }
    return false; // the names go round
}

} // namespace

int tna_db_walk_dir_checkouts(std::vector<tnagent_walked_checkout> &out, uint32_t *unread)
{
    // Does without the checkout key: it reads the element records themselves and tests the flag in
    // each. The status is 0 even when records could not be read, so a caller must look at *unread
    // to know whether the list is complete.
    tna_db_trans_read_check();
    *unread = 0;
    bool broken = false;
    std::vector<uint32_t> elems, ver_dbas;
    walk_records(VNS_DB_ELEM, elems, &broken);
    std::vector<std::pair<uint32_t, tna_db_vns_elem_rec>> checked_out;
    for (uint32_t dba : elems) {
        tna_db_vns_elem_rec e;
        if (tna_db_vns_read(dba, VNS_DB_ELEM, &e, "WALK_CO") != 0) {
            ++*unread;
            continue;
        }
        // The address is kept beside the record because set_first needs it later as the owner of
        // the versions.
        if (e.checkedout != 0) checked_out.emplace_back(dba, e);
    }
    // A walk that broke off counts as one, as the number of records behind the break is unknown.
    if (broken) ++*unread;
    // Saves reading the version records when there is nothing to report.
    if (checked_out.empty()) return 0;
    // Directory versions by VOB and node id: the names above a version are
    // those of directory versions of its VOB.
    broken = false;
    walk_records(VNS_DB_VER, ver_dbas, &broken);
    std::map<uint32_t, std::map<uint32_t, uint32_t>> vers; // vob -> nodeid -> record
    for (uint32_t dba : ver_dbas) {
        tna_db_vns_ver_rec v;
        // A version that cannot be read is not counted here. If it lies on the way to a checkout,
        // walked_path finds no parent and that checkout is counted instead.
        if (tna_db_vns_read(dba, VNS_DB_VER, &v, "WALK_CO") == 0 && v.mtype == 3)
            vers[v.vob_dbid][v.nodeid] = dba;
    }
    if (broken) ++*unread;
    for (const auto &co : checked_out) {
        const tna_db_vns_elem_rec &e = co.second;
        uint32_t ver = 0;
        tna_db_vns_ver_rec v;
        // An element without a version counts as unread here, whereas tna_db_find_checkouts passes
        // over it in silence.
        if (set_first(ELEM_VER_SET, co.first, &ver, "WALK_CO") != 0 || ver == 0 ||
            tna_db_vns_read(ver, VNS_DB_VER, &v, "WALK_CO") != 0) {
            ++*unread;
            continue;
        }
        if (v.mtype != 3) continue; // a file's checkout comes from the server
        tnagent_walked_checkout found;
        // The oid recorded with the checkout, and not that of the first version, which serves only
        // to find the kind and the path.
        copy_oid(&found.version, e.co_ver_oid);
        if (tna_db_vns_vob_get_uuid(e.vob_dbid | TNA_DB_DBID_BIT, &found.vob_uuid) != 0 ||
            !walked_path(ver, vers[e.vob_dbid], &found.path)) {
            ++*unread;
            continue;
        }
        out.push_back(found);
    }
    return 0;
}

int tna_db_get_vns_elem_info(uint32_t vob_handle, uint32_t elem, tbs_oid_t *oid, vob_mtype_t *mtype,
                             int *checkedout, ks_timeval_t *time, tbs_fstat_db_t *fstat)
{
    tna_db_trans_read_check();
    uint32_t vob = 0;
    tna_db_vns_elem_rec e;
    int rc = tna_db_vns_vob(vob_handle, &vob);
    if (rc != 0) return rc; // the handle's own status (1002 for none, 1008 without bit 31)
    // The element is read before the object so that a node which is no element gets its own
    // status. The oid, kind and fstat then come from the object record, the checkout flag and time
    // from the element.
    rc = elem_read(vob, elem, &e);
    if (rc == ST_NOT_FOUND) rc = ST_BAD_VOB; // no element record under that node id
    if (rc == 0) rc = tna_db_get_obj_info(mtype, vob, elem, oid, fstat);
    if (rc != 0) return rc;
    if (checkedout != nullptr) *checkedout = static_cast<int>(e.checkedout);
    if (time != nullptr) *time = to_tv(e.elem_time);
    return 0;
}

int tna_db_get_ver_elem_info(uint32_t vob_handle, uint32_t ver, uint32_t *elem, tbs_oid_t *elem_oid,
                             tbs_fstat_db_t *fstat, int *checkedout)
{
    tna_db_trans_read_check();
    uint32_t e = 0;
    int rc = tna_db_ver_get_elem(vob_handle, ver, &e);
    // The fstat and oid are those of the element and not of the version. *elem is written last,
    // only when all went well.
    if (rc == 0) rc = tna_db_get_vns_elem_info(vob_handle, e, elem_oid, nullptr, checkedout, nullptr, fstat);
    if (rc == 0 && elem != nullptr) *elem = e;
    return rc;
}

int tna_db_obj_get_parent_elem(uint32_t vob_handle, uint32_t nodeid, uint32_t *parent_elem)
{
    tna_db_trans_read_check();
    *parent_elem = 0;
    uint32_t first = 0;
    // An element is followed through its first version, whose first name tells the parent
    // directory version.
    int rc = obj_first_name(vob_handle, nodeid, &first);
    if (rc != 0 || first == 0) return rc; // no name, no parent
    tna_db_dir_ver_ent_rec ent;
    rc = ent_read(first, &ent);
    // A name with parent 0 belongs to the top, so the answer is success with *parent_elem still 0.
    // tna_db_find_checkouts takes that as the root directory.
    if (rc != 0 || ent.parent_nodeid == 0) return rc;
    return tna_db_ver_get_elem(vob_handle, ent.parent_nodeid, parent_elem);
}

// Takes the record address of the element and not a node id, as set_count wants the owner itself.
int tna_db_elem_is_unused(uint32_t elem_dba, int *no_versions)
{
    tna_db_trans_read_check();
    long count = 0;
    int rc = set_count(ELEM_VER_SET, elem_dba, &count, "VNS_DB_ELEM");
    if (rc == 0) *no_versions = count == 0 ? 1 : 0;
    return rc;
}

int tna_db_remove_one_unused_elem(uint32_t elem_dba)
{
    tna_db_trans_write_check();
    tna_db_vns_elem_rec e;
    // The element is read first because its VOB and node id lead to the object record. Both
    // addresses are in hand before the first delete, so a missing object gives 1002 with nothing
    // removed. Whether versions remain is not tested here; tna_db_elem_is_unused answers that.
    int rc = tna_db_vns_read(elem_dba, VNS_DB_ELEM, &e, "DEL_ELEM");
    int found = 0;
    uint32_t obj = 0;
    if (rc == 0) rc = obj_find(e.vob_dbid, e.nodeid, &found, &obj);
    if (rc == 0 && !found) rc = ST_NOT_FOUND;
    if (rc == 0) rc = tna_db_vns_rec_delete(elem_dba);
    if (rc == 0) rc = tna_db_vns_rec_delete(obj);
    return rc;
}

// ------------------------------------------------------------------------ flags

int tna_db_ver_set_readdir_done_only(uint32_t dir, uint32_t vob_dba, int done)
{
    tna_db_trans_write_check();
    // No directory, nothing to mark: success, so callers need not test for 0 themselves.
    if (dir == 0) return 0;
    tna_db_dir_ver_rec d;
    uint32_t dba = 0;
    int rc = dir_ver_read(vob_dba, dir, &d, &dba);
    // Brought to 0 or 1 so that the comparison below sees a change only when there is one.
    uint16_t want = done != 0 ? 1 : 0;
    if (rc == 0 && d.rddir_done != want) {
        d.rddir_done = want;
        rc = tna_db_vns_write(dba, &d, "DIR_VER");
    }
    return rc;
}

int tna_db_ver_set_readdir_done(uint32_t vob_handle, uint32_t dir, int done, int *removed, tbs_oid_t *oid)
{
    tna_db_trans_write_check();
    if (removed != nullptr) *removed = 0;
    uint32_t vob = 0;
    int rc = tna_db_vns_vob(vob_handle, &vob);
    if (rc == 0) rc = tna_db_ver_set_readdir_done_only(dir, vob, done);
    // The sweep follows the flag write and runs only for a done of exactly 1. Clearing the flag
    // removes nothing.
    if (rc == 0 && done == 1) {
        int changed = 0;
        rc = tna_db_remove_not_validated_sub_vers(&changed, vob, dir);
        if (rc == 0 && removed != nullptr) *removed = changed != 0 ? 1 : 0;
    }
    if (rc == 0 && oid != nullptr) rc = tna_db_get_obj_info(nullptr, vob, dir, oid, nullptr);
    return rc;
}

int tna_db_ver_set_readdir_listed(uint32_t vob_handle, uint32_t dir, const std::vector<uint32_t> &listed,
                                  int *removed, int *complete, tbs_oid_t *oid)
{
    tna_db_trans_write_check();
    if (removed != nullptr) *removed = 0;
    if (complete != nullptr) *complete = 0;
    uint32_t vob = 0;
    std::vector<uint32_t> ents;
    int rc = tna_db_vns_vob(vob_handle, &vob);
    if (rc == 0) rc = dir_ents(vob, dir, ents, "SWEEP_UNLISTED");
    if (rc != 0) return rc;
    // A sorted copy, because the binary search below needs order and the caller's list is to stay
    // as it is.
    std::vector<uint32_t> seen(listed);
    std::sort(seen.begin(), seen.end());
    // What is to be removed, gathered before the first removal. An entry that cannot be read thus
    // ends the call while the directory is still whole.
    struct gone {
        uint32_t e, nodeid, mtype;
    };
    std::vector<gone> todo;
    // A listed name made unconfirmed since the server listed it: its
    // invalidation is newer than this listing, so the name stays and the
    // directory waits for a read that confirms it.
    bool unconfirmed = false;
    for (uint32_t e : ents) {
        tna_db_dir_ver_ent_rec r;
        if ((rc = ent_read(e, &r)) != 0) return rc;
        // A valid entry is kept whether it was listed or not. Example: with 10 valid, 11 invalid
        // but listed and 12 invalid and unlisted, 12 is removed, 11 stays and *complete becomes 0.
        if (r.valid != 0) continue;
        if (std::binary_search(seen.begin(), seen.end(), r.nodeid))
            unconfirmed = true;
        else
            todo.push_back({e, r.nodeid, r.mtype});
    }
    int changed = 0;
    for (const gone &g : todo) {
        if ((rc = tna_db_remove_version(vob, g.nodeid, static_cast<vob_mtype_t>(g.mtype), dir, g.e, &changed)) != 0)
            return rc;
        changed = 1;
    }
    // Written after the removals, so a removal that fails leaves the done flag as it was. While a
    // listed name is unconfirmed the flag is cleared, not merely left alone.
    if ((rc = tna_db_ver_set_readdir_done_only(dir, vob, unconfirmed ? 0 : 1)) != 0) return rc;
    if (removed != nullptr) *removed = changed;
    if (complete != nullptr) *complete = unconfirmed ? 0 : 1;
    if (oid != nullptr) rc = tna_db_get_obj_info(nullptr, vob, dir, oid, nullptr);
    return rc;
}

int tna_db_ver_get_readdir_done(uint32_t vob_handle, uint32_t dir, int *done, tbs_oid_t *scope_oid, uint32_t *gn)
{
    tna_db_trans_read_check();
    uint32_t vob = 0;
    tna_db_dir_ver_rec d;
    int rc = tna_db_vns_vob(vob_handle, &vob);
    if (rc == 0) rc = dir_ver_read(vob, dir, &d);
    if (rc != 0) return rc;
    *done = d.rddir_done;
    // A directory without a name (none yet) still has its done flag.
    (void)tna_db_get_ver_scope(vob_handle, dir, scope_oid, gn);
    return 0;
}

int tna_db_ver_set_load_done(uint32_t vob_handle, uint32_t dir, int mark)
{
    tna_db_trans_write_check();
    uint32_t vob = 0;
    int rc = tna_db_vns_vob(vob_handle, &vob);
    // The stale argument 0 makes every entry of the directory valid. With mark 0 the entries are
    // left alone and only the done flag is set.
    if (rc == 0 && mark) rc = tna_db_mark_sub_ver_stale(vob, dir, 0);
    if (rc == 0) rc = tna_db_ver_set_readdir_done_only(dir, vob, 1);
    return rc;
}

int tna_db_mark_sub_ver_stale(uint32_t vob_dba, uint32_t dir, int stale)
{
    tna_db_trans_write_check();
    std::vector<uint32_t> ents;
    int rc = dir_ents(vob_dba, dir, ents, "MARK_VER_SATLE");
    // The sense turns round here: stale is kept on entries as valid, so a nonzero stale writes 0.
    for (size_t i = 0; rc == 0 && i < ents.size(); ++i) rc = set_valid(ents[i], stale != 0 ? 0 : 1);
    // With its entries in doubt the directory no longer counts as fully read. The other direction
    // does not set the flag; tna_db_ver_set_load_done does that itself.
    if (rc == 0 && stale != 0) rc = tna_db_ver_set_readdir_done_only(dir, vob_dba, 0);
    return rc;
}

// Changes one name of the directory only; neither the version behind it nor the done flag is
// touched.
int tna_db_ver_set_validated(uint32_t vob_handle, uint32_t dir, const char *name, int valid)
{
    tna_db_trans_write_check();
    uint32_t vob = 0;
    uint32_t dba = 0;
    int rc = ent_find_name(vob_handle, dir, name, &vob, &dba);
    if (rc == 0) rc = set_valid(dba, valid != 0 ? 1 : 0);
    return rc;
}

int tna_db_ver_get_validated(uint32_t vob_handle, uint32_t dir, const char *name, int *valid)
{
    tna_db_trans_read_check();
    uint32_t vob = 0;
    uint32_t dba = 0;
    tna_db_dir_ver_ent_rec e;
    int rc = ent_find_name(vob_handle, dir, name, &vob, &dba);
    if (rc == 0) rc = ent_read(dba, &e);
    if (rc == 0) *valid = static_cast<int>(e.valid);
    return rc;
}

int tna_db_obj_set_validated(uint32_t vob_handle, uint32_t nodeid, int valid)
{
    tna_db_trans_write_check();
    uint32_t vob = 0;
    uint32_t m = 0;
    uint32_t v = valid != 0 ? 1 : 0;
    int rc = node_mtype(vob_handle, nodeid, &vob, &m);
    if (rc != 0) return rc;
    // For a version or a link only names change. The stale flag of the version record is written
    // only on the way through an element below.
    if (!is_elem(m)) return is_version(m) || m == 7 ? names_set_valid(vob, nodeid, m, v) : ST_FAIL;

    tna_db_vns_elem_rec e;
    uint32_t dba = 0;
    std::vector<uint32_t> vers;
    rc = elem_read(vob, nodeid, &e, &dba);
    // The versions are collected before any is changed, because names_set_valid and the stale
    // write move the current records.
    if (rc == 0) rc = set_members(ELEM_VER_SET, dba, vers, "OBJ_SET_VALIDATE");
    for (size_t i = 0; rc == 0 && i < vers.size(); ++i) {
        tna_db_vns_ver_rec ver;
        rc = tna_db_vns_read(vers[i], VNS_DB_VER, &ver, "OBJ_SET_VALIDATE");
        if (rc == 0) rc = names_set_valid(vob, ver.nodeid, ver.mtype, v);
        // Works one way only: an invalid element makes its versions stale, but setting it valid
        // again does not clear that. tna_db_ver_set_stale does so for a single version.
        if (rc == 0 && v == 0) rc = ver_write_stale(vob, ver.nodeid, 1);
    }
    return rc;
}

int tna_db_obj_get_validated(uint32_t vob_handle, uint32_t nodeid, int *valid)
{
    tna_db_trans_read_check();
    uint32_t first = 0;
    tna_db_dir_ver_ent_rec ent;
    int rc = obj_first_name(vob_handle, nodeid, &first);
    // obj_first_name reports a missing name as success with 0; name_read turns that into 1002, so
    // *valid is never filled from nothing.
    if (rc == 0) rc = name_read(first, &ent);
    if (rc == 0) *valid = static_cast<int>(ent.valid);
    return rc;
}

int tna_db_ver_set_stale(uint32_t vob_handle, uint32_t nodeid, int stale)
{
    tna_db_trans_write_check();
    uint32_t vob = 0;
    int rc = tna_db_vns_vob(vob_handle, &vob);
    // Any nonzero stale is stored as 1. The names of the version keep their valid flag.
    return rc != 0 ? rc : ver_write_stale(vob, nodeid, stale != 0 ? 1 : 0);
}

int tna_db_ver_get_stale(uint32_t vob_handle, uint32_t nodeid, int *stale)
{
    tna_db_trans_read_check();
    uint32_t vob = 0;
    tna_db_vns_ver_rec v;
    int rc = tna_db_vns_vob(vob_handle, &vob);
    if (rc == 0) rc = ver_read(vob, nodeid, &v);
    if (rc == 0) *stale = static_cast<int>(v.stale);
    return rc;
}

// ----------------------------------------------------------- directory contents

int tna_db_get_sub_vers(uint32_t vob_dba, uint32_t dir, std::vector<tna_db_sub_ver> &list)
{
    tna_db_trans_read_check();
    std::vector<uint32_t> ents;
    int rc = dir_ents(vob_dba, dir, ents, "SUB_DIR_ENT");
    for (size_t i = 0; rc == 0 && i < ents.size(); ++i) {
        tna_db_dir_ver_ent_rec e;
        rc = ent_read(ents[i], &e);
        // The address of the entry goes along so that sub_ver_names can read the name later
        // without another lookup. Entries are appended, and those before a failed read stay in
        // list.
        if (rc == 0) list.push_back({e.nodeid, e.mtype, ents[i]});
    }
    return rc;
}

int tna_db_ver_get_sub_vers_dbid(uint32_t vob_handle, uint32_t dir, std::vector<tna_db_sub_ver> &list)
{
    tna_db_trans_read_check();
    uint32_t vob = 0;
    int rc = tna_db_vns_vob(vob_handle, &vob);
    return rc != 0 ? rc : tna_db_get_sub_vers(vob, dir, list);
}

// The names of a directory version with the node each shows (a version's
// element when as_element, else the named node); without the names an
// unload marked removed when !with_removed.
static int sub_ver_names(uint32_t vob_handle, uint32_t dir, bool as_element, bool with_removed,
                         std::vector<tna_db_sub_ver_name> &list)
{
    tna_db_trans_read_check();
    uint32_t vob = 0;
    std::vector<tna_db_sub_ver> subs;
    int rc = tna_db_vns_vob(vob_handle, &vob);
    if (rc == 0) rc = tna_db_get_sub_vers(vob, dir, subs);
    // Positions count the names put in the list: the first gets 3, the next 4. A marked name that
    // is left out uses up no number, so the positions have no gap.
    uint32_t position = 3;
    for (size_t i = 0; rc == 0 && i < subs.size(); ++i) {
        tna_db_dir_ver_ent_rec e;
        char name[NAME_ROOM];
        rc = ent_read(subs[i].entry_dba, &e);
        if (rc == 0 && !with_removed && e.remove_mark != 0) continue;
        if (rc == 0) rc = tna_db_get_dir_ver_ent_pname(&e, subs[i].entry_dba, sizeof name, name);
        uint32_t shown = subs[i].nodeid;
        // Only kinds 6 and 8 are replaced; directory versions and links keep their own node id.
        // The entry in the list still carries the kind of the version.
        if (rc == 0 && as_element && (subs[i].mtype == 6 || subs[i].mtype == 8)) {
            // A version shows as its element.
            tna_db_vns_obj_rec o;
            rc = obj_read(vob, subs[i].nodeid, &o);
            // An object without an element node id is shown under its own.
            if (rc == 0 && o.elem_nodeid != 0) shown = o.elem_nodeid;
        }
        if (rc == 0) list.push_back({shown, subs[i].mtype, position++, name});
    }
    return rc;
}

int tna_db_ver_get_sub_vers(uint32_t vob_handle, uint32_t dir, std::vector<tna_db_sub_ver_name> &list)
{
    return sub_ver_names(vob_handle, dir, true, true, list);
}

int tna_db_ver_get_sub_names(uint32_t vob_handle, uint32_t dir, std::vector<tna_db_sub_ver_name> &list,
                             bool with_removed)
{
    return sub_ver_names(vob_handle, dir, false, with_removed, list);
}

// ------------------------------------------------------------- attribute reads

int tna_db_get_ver_vstat(uint32_t vob_handle, uint32_t nodeid, tbs_oid_t *oid, vob_mtype_t *mtype,
                         ks_timeval_t *time, tbs_fstat_db_t *fstat, int *checkedout, tbs_oid_t *elem_oid)
{
    tna_db_trans_read_check();
    uint32_t vob = 0;
    vob_mtype_t m{};
    tna_db_vns_ver_rec v;
    int rc = tna_db_vns_vob(vob_handle, &vob);
    // Has to come before the size is filled in, since it clears the whole fstat. It also fills oid
    // and fstat before the kind is tested, so a 1008 can come with those outputs written.
    if (rc == 0) rc = tna_db_get_obj_info(&m, vob, nodeid, oid, fstat);
    if (rc == 0 && !is_version(static_cast<uint32_t>(m))) rc = ST_FAIL;
    if (rc == 0) rc = ver_read(vob, nodeid, &v);
    // Null is passed for the fstat so that the element's does not overwrite that of the version
    // read above.
    if (rc == 0) rc = tna_db_get_ver_elem_info(vob_handle, nodeid, nullptr, elem_oid, nullptr, checkedout);
    if (rc != 0) return rc;
    if (mtype != nullptr) *mtype = m;
    if (time != nullptr) *time = to_tv(v.ver_time_sec, v.ver_time_usec);
    if (fstat != nullptr) {
        // Joins the two halves of the size. Widening before the shift is necessary, as a 32-bit
        // value cannot be shifted by 32. Example: size_hi 1 and size_lo 5 give 4294967296 + 5 =
        // 4294967301.
        fstat->size = static_cast<int64_t>((static_cast<uint64_t>(v.size_hi) << 32) | v.size_lo);
        fstat->spare = v.fourth;
    }
    return 0;
}

int tna_db_get_ver_size_oid(uint32_t vob_handle, const tbs_oid_t *oid, int64_t *size)
{
    tna_db_trans_read_check();
    uint32_t vob = 0;
    uint32_t nodeid = 0;
    vob_mtype_t m{};
    tna_db_vns_ver_rec v;
    int rc = tna_db_vns_vob(vob_handle, &vob);
    if (rc == 0) rc = tna_db_vns_obj_lookup(vob, oid, &nodeid, &m, nullptr);
    if (rc == 0 && !is_version(static_cast<uint32_t>(m))) rc = ST_FAIL;
    if (rc == 0) rc = ver_read(vob, nodeid, &v);
    // Put together as in tna_db_get_ver_vstat; the two must stay alike.
    if (rc == 0) *size = static_cast<int64_t>((static_cast<uint64_t>(v.size_hi) << 32) | v.size_lo);
    return rc;
}

int tna_db_get_ver_info(uint32_t vob_handle, uint32_t nodeid, uint32_t name_size, tbs_oid_t *oid,
                        vob_mtype_t *mtype, int *checkedout, ks_timeval_t *time, char *name,
                        tbs_fstat_db_t *fstat, tbs_oid_t *elem_oid)
{
    tna_db_trans_read_check();
    int rc = tna_db_get_ver_vstat(vob_handle, nodeid, oid, mtype, time, fstat, checkedout, elem_oid);
    // The name lookup wants the bare VOB address, so the handle bit is taken off, the reverse of
    // what tna_db_find_checkouts does. A null name skips the lookup, so a version without a name
    // can still be read.
    if (rc == 0 && name != nullptr)
        rc = tna_db_dir_ver_ent_get_name(vob_handle & ~TNA_DB_DBID_BIT, nodeid, name_size, name);
    return rc;
}

int tna_db_get_slink_info(uint32_t vob_handle, uint32_t nodeid, uint32_t size, tbs_oid_t *oid, ks_timeval_t *time,
                          char *name, char *text, tbs_fstat_db_t *fstat)
{
    tna_db_trans_read_check();
    uint32_t vob = 0;
    vob_mtype_t m{};
    tna_db_vns_slink_rec l;
    uint32_t dba = 0;
    int rc = tna_db_vns_vob(vob_handle, &vob);
    if (rc == 0) rc = tna_db_get_obj_info(&m, vob, nodeid, oid, fstat);
    if (rc == 0 && static_cast<uint32_t>(m) != 7) rc = ST_FAIL;
    if (rc == 0) rc = slink_read(vob, nodeid, &l, &dba);
    // One size bounds both buffers, text and name, so it must not exceed the smaller of the two.
    // Either pointer may be null.
    if (rc == 0 && text != nullptr) rc = tna_db_get_slink_text(&l, dba, size, text);
    if (rc == 0 && name != nullptr) rc = tna_db_dir_ver_ent_get_name(vob, nodeid, size, name);
    if (rc != 0) return rc;
    if (time != nullptr) *time = to_tv(l.link_time);
    // The size of a link is the length of its text. It is set last because tna_db_get_obj_info has
    // cleared the field.
    if (fstat != nullptr) fstat->size = l.text_len;
    return 0;
}

int tna_db_get_root_dir_info(uint32_t vob_handle, tbs_oid_t *oid, int *checkedout, ks_timeval_t *time,
                             tbs_fstat_db_t *fstat, tbs_oid_t *elem_oid, uint32_t *gn)
{
    tna_db_trans_read_check();
    uint32_t root = 0;
    uint32_t g = 0;
    int rc = tna_db_get_vob_root_dir(vob_handle, &root, &g);
    // The root is read as an ordinary version. The generation waits in g and is written only when
    // everything has succeeded.
    if (rc == 0) rc = tna_db_get_ver_vstat(vob_handle, root, oid, nullptr, time, fstat, checkedout, elem_oid);
    if (rc == 0 && gn != nullptr) *gn = g;
    return rc;
}
