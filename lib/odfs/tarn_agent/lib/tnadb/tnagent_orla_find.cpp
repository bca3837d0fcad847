// Record-layer finds (hijacked files, view-private files, derived objects)
// and parking containers in "lost+found".
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dbengine/d_api.h"
#include "ks/imsg.h"
#include "odfs/tnadb/tarn_db.h"
#include "odfs/tnadb/tarn_storage.h"
#include "odfs/tnadb/tnadb_schema.h"
#include "odfs/tnadb/tnagent_orla_db.h"
#include "odfs/tnadb/tnagent_orla_utls.h"
#include "tbs/tbs_status.h"
#include "tnadb_private.h"

namespace
{

enum { ST_NOT_FOUND = 1002, ST_TOO_LONG = 1084, ST_STALE = 1087 };
enum { KIND_WARN = 4, KIND_ERR = 6 };
enum { M_GET_DOS = 90, M_DOS_FOUND = 91 };
enum { TBS_MKDIR = 26, TBS_LINK = 51 };
const vob_mtype_t kPrivate = 19;
const char kLostFound[] = TARN_STORAGE_ROOT "/lost+found";

DB_TASK_S *T()
{
    return &view_db_task;
}

// Engine statuses with a meaning become statuses; the rest are logged.
int map(int s, const char *op, const char *label)
{
    if (s == S_OKAY)
        return 0;
    if (s == S_NOTFOUND)
        return ST_NOT_FOUND;
    return tna_orla_err(op, label, s);
}

bool is_null(const uint8_t *b)
{
    return std::all_of(b, b + 16, [](uint8_t x) { return x == 0; });
}

DB_ADDR current_dba()
{
    DB_ADDR dba = 0;
    d_crget(&dba, T(), CURR_DB);
    return dba;
}

uint32_t to_dbid(DB_ADDR dba)
{
    return dba == 0 ? 0 : (dba | TNA_DB_DBID_BIT);
}

int read_at(DB_ADDR dba, void *rec, const char *label)
{
    int s = d_crset(&dba, T(), CURR_DB);
    if (s == 0)
        s = d_recread(rec, T(), CURR_DB);
    return map(s, "D_RECREAD", label);
}

// Every record of a type after `after` (0: from the first), in record order.
int records_after(int type, DB_ADDR after, std::vector<DB_ADDR> &out, const char *label)
{
    int s;
    if (after == 0) {
        s = d_recfrst(type, T(), CURR_DB);
    } else {
        s = d_crset(&after, T(), CURR_DB);
        if (s == 0)
            s = d_recset(type, T(), CURR_DB);
        if (s == 0)
            s = d_recnext(T(), CURR_DB);
    }
    for (; s == 0; s = d_recnext(T(), CURR_DB))
        out.push_back(current_dba());
    return s == S_NOTFOUND || s == S_EOS ? 0 : map(s, "D_RECNEXT", label);
}

// The owner of the current record in INODE_OID_SET (0 when it has none).
DB_ADDR oid_set_owner()
{
    DB_ADDR owner = 0;
    if (d_ismember(INODE_OID_SET, T(), CURR_DB) != 0)
        return 0;
    if (d_setmr(INODE_OID_SET, T(), CURR_DB) != 0 ||
        d_csoget(INODE_OID_SET, &owner, T(), CURR_DB) != 0)
        return 0;
    return owner;
}

// The entry at dba: its record, full name and the object it names.
int read_entry(DB_ADDR dba, tna_db_dir_ent_rec *e, char *name, DB_ADDR *obj)
{
    int rc = read_at(dba, e, "DB_DIR_ENT");
    if (rc == 0)
        rc = tna_db_dir_string_read(257, name, e);
    if (rc == 0 && obj != nullptr) {
        DB_ADDR a = dba;
        d_crset(&a, T(), CURR_DB);
        *obj = oid_set_owner();
    }
    return rc;
}

// The inode that owns the directory record dir.
int dir_inode(DB_ADDR dir, DB_ADDR *ino)
{
    int s = d_crset(&dir, T(), CURR_DB);
    if (s == 0)
        s = d_setmr(INODE_OID_SET, T(), CURR_DB);
    if (s == 0)
        s = d_csoget(INODE_OID_SET, ino, T(), CURR_DB);
    return map(s, "D_CSOGET", "INODE_OID_SET");
}

int entry_vob_uuid(const tna_db_dir_ent_rec &e, tbs_uuid_t *uuid)
{
    if (e.vob_dba == 0) {
        std::memset(uuid, 0, sizeof *uuid);
        return 0;
    }
    return tna_db_vob_get_uuid(e.vob_dba, uuid);
}

// One view-private element for a passing entry; an entry whose directory no
// longer leads up to a VOB directory is no file of any VOB and is skipped.
int private_element(DB_ADDR dba, const tbs_uuid_t *vob, DB_ADDR want_vob,
                    std::vector<tnagent_hijack_co_info> &out)
{
    tna_db_dir_ent_rec e;
    char name[260];
    DB_ADDR obj = 0;
    int rc = read_entry(dba, &e, name, &obj);
    if (rc != 0)
        return rc;
    if (want_vob != 0 && e.vob_dba != want_vob)
        return 0;
    if ((e.name_state & (2 | 4)) != 0 || obj == 0)
        return 0; // 0x20 or hijacked, or a white-out
    tna_db_inode_rec ino;
    if ((rc = read_at(obj, &ino, "DB_INODE")) != 0)
        return rc;
    if (ino.mtype != static_cast<uint32_t>(kPrivate))
        return 0;
    DB_ADDR dir = 0;
    if ((rc = dir_inode(e.dir_dba, &dir)) != 0)
        return rc;
    tnagent_hijack_co_info info;
    std::string path;
    rc = tna_db_inode_get_dir_name(to_dbid(dir), path, &info.oid);
    if (rc == ST_NOT_FOUND)
        return 0;
    if (rc != 0)
        return rc;
    if (vob != nullptr)
        info.vob_uuid = *vob;
    else if ((rc = entry_vob_uuid(e, &info.vob_uuid)) != 0)
        return rc;
    if (!path.empty())
        path.erase(0, 1); // the walk puts a separator before each component
    info.pathname = path.empty() ? std::string(name) : path + "/" + name;
    out.push_back(std::move(info));
    return 0;
}

// The VOB a search for view-private files keeps to: the nil uuid, like no
// uuid, means every VOB (the null pointer from here on).
const tbs_uuid_t *one_vob(const tbs_uuid_t *vob)
{
    return vob != nullptr && tbs_uuid_eq(vob, &TBS_UUID_NULL) ? nullptr : vob;
}

int wanted_vob(const tbs_uuid_t *vob, DB_ADDR *dba)
{
    *dba = 0;
    if (vob == nullptr)
        return 0;
    uint32_t dbid = 0;
    int rc = tna_db_vob_lookup(vob, &dbid);
    *dba = dbid & ~TNA_DB_DBID_BIT;
    return rc;
}

// A search for view-private files: each(dba, want) for every record of type
// until one fails, where want is the vob the search keeps to (0: any).
template <typename Each>
int privates_scan(const tbs_uuid_t *vob, int type, const char *label, Each each)
{
    DB_ADDR want = 0;
    std::vector<DB_ADDR> found;
    int rc = wanted_vob(vob, &want);
    if (rc == 0)
        rc = records_after(type, 0, found, label);
    for (size_t i = 0; rc == 0 && i < found.size(); ++i)
        rc = each(found[i], want);
    return rc;
}

// Whether a view-private object of this type can be made again in a new
// database: what the user can make in a view.
bool carried_type(uint32_t type)
{
    switch (type) {
    case TBS_FTYPE_REG:
    case TBS_FTYPE_DIR:
    case TBS_FTYPE_LNK:
    case TBS_FTYPE_FIFO:
    case TBS_FTYPE_CHR:
    case TBS_FTYPE_BLK:
        return true;
    default:
        return false;
    }
}

// One object of the view's own at the entry at dba, when it is one: a
// view-private object of a kind a view holds, or a hijack mark without a
// file.
int own_file(DB_ADDR dba, std::vector<tnagent_own_file> &out)
{
    tna_db_dir_ent_rec e;
    char name[260];
    DB_ADDR obj = 0;
    int rc = read_entry(dba, &e, name, &obj);
    if (rc != 0)
        return rc;
    tnagent_own_file f;
    std::memset(&f.fstat, 0, sizeof f.fstat);
    f.is_file = obj != 0;
    if (obj == 0 && (e.name_state & 4) == 0)
        return 0; // a white-out alone: nothing of the user's to carry
    if (obj != 0) {
        vob_mtype_t mtype = 0;
        char text[1024];
        rc = tna_db_inode_read(to_dbid(obj), nullptr, nullptr, &f.fstat, &mtype, nullptr);
        // A record written wrong is carried as it reads and counted as
        // unread: the Restore keeps what can be kept of it, and names it.
        f.damaged = rc == ST_STALE && !tna_db_fstat_sound(&f.fstat);
        if (f.damaged)
            rc = 0;
        if (rc != 0 || mtype != kPrivate || (!f.damaged && !carried_type(f.fstat.type)))
            return rc;
        f.object = to_dbid(obj);
        // A directory has no text; a link's is its target, a file's its
        // container.
        if (f.fstat.type != TBS_FTYPE_DIR) {
            if ((rc = tna_db_inode_read_text(to_dbid(obj), text, sizeof text)) != 0)
                return rc;
            (f.fstat.type == TBS_FTYPE_LNK ? f.link : f.container) = text;
        }
    }
    DB_ADDR dir = 0;
    std::string path;
    if ((rc = dir_inode(e.dir_dba, &dir)) == 0)
        rc = tna_db_inode_get_dir_name(to_dbid(dir), path, &f.where.oid);
    if (rc == ST_NOT_FOUND)
        return 0; // as for private_element: no file of any VOB
    if (rc == 0)
        rc = entry_vob_uuid(e, &f.where.vob_uuid);
    if (rc != 0)
        return rc;
    if (!path.empty())
        path.erase(0, 1); // the walk puts a separator before each component
    f.where.pathname = path.empty() ? std::string(name) : path + "/" + name;
    const bool damaged = f.damaged;
    out.push_back(std::move(f));
    return damaged ? ST_STALE : 0;
}

} // namespace

int tna_db_find_hijacks(std::vector<tnagent_hijack_co_info> &out)
{
    tna_db_trans_read_check();
    // Null versions (entries never hijacked, or unhijacked) sort first: start
    // after them at the smallest non-null key.
    uint8_t key[16] = {0};
    key[15] = 1;
    std::vector<DB_ADDR> found;
    int s = d_keyfind(DIR_ENT_HIJACK_VER, key, T(), CURR_DB);
    if (s == S_NOTFOUND)
        s = d_keynext(DIR_ENT_HIJACK_VER, T(), CURR_DB);
    for (; s == 0; s = d_keynext(DIR_ENT_HIJACK_VER, T(), CURR_DB)) {
        if ((s = d_keyread(key, T(), CURR_DB)) != 0)
            break;
        if (!is_null(key))
            found.push_back(current_dba());
    }
    int rc = s == S_NOTFOUND || s == S_EOS ? 0 : map(s, "D_KEYNEXT", "FIND_HIJACKS");
    for (DB_ADDR dba : found) {
        if (rc != 0)
            break;
        tna_db_dir_ent_rec e;
        char name[260];
        DB_ADDR dir = 0;
        tna_db_inode_rec ino;
        tnagent_hijack_co_info info;
        rc = read_entry(dba, &e, name, nullptr);
        if (rc == 0)
            rc = entry_vob_uuid(e, &info.vob_uuid);
        if (rc == 0)
            rc = dir_inode(e.dir_dba, &dir);
        if (rc == 0)
            rc = read_at(dir, &ino, "FIND_HIJACKS");
        if (rc == 0) {
            std::memcpy(&info.oid, ino.oid, 16);
            info.pathname = name;
            out.push_back(std::move(info));
        }
    }
    return rc;
}

int tna_db_find_privates_dir_ent(const tbs_uuid_t *vob, std::vector<tnagent_hijack_co_info> &out)
{
    tna_db_trans_read_check();
    vob = one_vob(vob);
    return privates_scan(vob, DB_DIR_ENT, "DB_DIR_ENT", [&](DB_ADDR dba, DB_ADDR want) {
        return private_element(dba, vob, want, out);
    });
}

int tna_db_find_privates_inode(const tbs_uuid_t *vob, std::vector<tnagent_hijack_co_info> &out)
{
    tna_db_trans_read_check();
    vob = one_vob(vob);
    return privates_scan(vob, DB_INODE, "DB_INODE", [&](DB_ADDR dba, DB_ADDR want) {
        tna_db_inode_rec ino;
        int rc = read_at(dba, &ino, "DB_INODE");
        if (rc != 0 || ino.mtype != static_cast<uint32_t>(kPrivate))
            return rc;
        // The names of the object: the entries among its INODE_OID_SET members.
        std::vector<DB_ADDR> names;
        DB_ADDR a = dba;
        int s = d_crset(&a, T(), CURR_DB);
        if (s == 0)
            s = d_setor(INODE_OID_SET, T(), CURR_DB);
        if (s == 0)
            s = d_findfm(INODE_OID_SET, T(), CURR_DB);
        for (; s == 0; s = d_findnm(INODE_OID_SET, T(), CURR_DB)) {
            int type = 0;
            d_crtype(&type, T(), CURR_DB);
            if (type == DB_DIR_ENT)
                names.push_back(current_dba());
        }
        if (s != S_EOS && s != S_NOTFOUND)
            rc = map(s, "D_FINDNM", "INODE_OID_SET");
        for (size_t j = 0; rc == 0 && j < names.size(); ++j)
            rc = private_element(names[j], vob, want, out);
        return rc;
    });
}

int tna_db_find_privates(const tbs_uuid_t *vob, std::vector<tnagent_hijack_co_info> &out,
                         int by_entries)
{
    return by_entries ? tna_db_find_privates_dir_ent(vob, out)
                      : tna_db_find_privates_inode(vob, out);
}

int tna_db_find_own_files(std::vector<tnagent_own_file> &out, uint32_t *unread)
{
    tna_db_trans_read_check();
    *unread = 0;
    std::vector<DB_ADDR> entries;
    // A walk of the records that breaks off keeps the entries before it.
    if (records_after(DB_DIR_ENT, 0, entries, "DB_DIR_ENT") != 0)
        ++*unread;
    for (DB_ADDR dba : entries)
        if (own_file(dba, out) != 0)
            ++*unread;
    return 0;
}

namespace
{

// The name an entry gives (its leaf, the directory record it is in), or
// false when it cannot be read.
bool entry_name(DB_ADDR dba, std::string *name, DB_ADDR *dir, DB_ADDR *vob)
{
    tna_db_dir_ent_rec e;
    char text[260];
    if (read_entry(dba, &e, text, nullptr) != 0 || text[0] == '\0')
        return false;
    *name = text;
    *dir = e.dir_dba;
    *vob = e.vob_dba;
    return true;
}

// Names the unread entry at dba as far up as the records allow: its path
// below the VOB directory it is in (anchored), or below the first directory
// whose records are lost. dir_owner and name_of come from the name records
// alone, for when the directories' own records cannot be read.
tnagent_unread_own name_unread(DB_ADDR dba, const std::map<DB_ADDR, DB_ADDR> &dir_owner,
                               const std::map<DB_ADDR, DB_ADDR> &name_of, size_t most_depth)
{
    tnagent_unread_own out;
    std::memset(&out.where.vob_uuid, 0, sizeof out.where.vob_uuid);
    std::memset(&out.where.oid, 0, sizeof out.where.oid);
    DB_ADDR dir = 0, vob = 0;
    if (!entry_name(dba, &out.where.pathname, &dir, &vob))
        return out;
    tna_db_dir_ent_rec e{};
    e.vob_dba = vob;
    if (entry_vob_uuid(e, &out.where.vob_uuid) != 0)
        std::memset(&out.where.vob_uuid, 0, sizeof out.where.vob_uuid);
    // Damage may leave a chain of names that goes round or never ends: it
    // stops before a name already on the path, the object's own included.
    std::set<DB_ADDR> seen, named_already{dba};
    for (size_t depth = 0; depth < most_depth && seen.insert(dir).second; ++depth) {
        DB_ADDR ino = 0;
        if (dir_inode(dir, &ino) != 0 || ino == 0) {
            const auto found = dir_owner.find(dir);
            if (found == dir_owner.end())
                break;
            ino = found->second;
        }
        tna_db_inode_rec r;
        if (read_at(ino, &r, "DB_INODE") == 0 && r.mtype == 2) {
            std::memcpy(&out.where.oid, r.oid, 16);
            out.anchored = true;
            break;
        }
        const auto named = name_of.find(ino);
        std::string name;
        DB_ADDR up = 0, up_vob = 0;
        if (named == name_of.end() || !named_already.insert(named->second).second ||
            !entry_name(named->second, &name, &up, &up_vob))
            break;
        out.where.pathname = name + "/" + out.where.pathname;
        if (out.where.pathname.size() > 4096)
            break; // no path of a view is that long: garbage
        dir = up;
    }
    return out;
}

} // namespace

int tna_db_name_unread_own(std::vector<tnagent_unread_own> &out)
{
    tna_db_trans_read_check();
    std::vector<DB_ADDR> entries;
    // A walk that breaks off names what it found before.
    (void)records_after(DB_DIR_ENT, 0, entries, "DB_DIR_ENT");
    // From the name records alone: the object each names, and the directory
    // record beside a directory's name in the object's set, which is that
    // directory's own (the set holds only the two kinds, in their own
    // files).
    std::map<DB_ADDR, DB_ADDR> dir_owner, name_of;
    for (DB_ADDR dba : entries) {
        DB_ADDR owner = 0, prev = 0, next = 0;
        DB_ADDR at = dba;
        if (d_crset(&at, T(), CURR_DB) != 0 || d_crmemptr(INODE_OID_SET, &owner, &prev, &next, T(), CURR_DB) != 0 ||
            owner == 0)
            continue;
        name_of.emplace(owner, dba);
        for (DB_ADDR n : {prev, next})
            if (n != 0 && ENGINE_ADDR_FILE(n) != ENGINE_ADDR_FILE(dba))
                dir_owner.emplace(n, owner);
    }
    for (DB_ADDR dba : entries) {
        std::vector<tnagent_own_file> read;
        // Read whole, or read as damaged and named with its path already.
        if (own_file(dba, read) == 0 || !read.empty())
            continue;
        tnagent_unread_own named = name_unread(dba, dir_owner, name_of, entries.size() + 1);
        if (!named.where.pathname.empty())
            out.push_back(std::move(named));
    }
    return 0;
}

int tna_db_get_dos(uint32_t after, vob_mtype_t mtype, const tbs_uuid_t *vob, uint32_t count,
                   tbs_oid_t *oids, uint32_t *dbids, uint32_t *nlinks, uint32_t *found,
                   uint32_t *last, int *end)
{
    tna_db_trans_read_check();
    *found = 0;
    *last = after;
    *end = 0;
    uint32_t vob_dbid = 0;
    int rc = tna_db_vob_lookup(vob, &vob_dbid);
    std::vector<DB_ADDR> dos;
    if (rc == 0)
        rc = records_after(DB_DO, after, dos, "DB_DO");
    size_t i = 0;
    for (; rc == 0 && i < dos.size() && *found < count; ++i) {
        tna_db_do_rec d;
        if ((rc = read_at(dos[i], &d, "DB_DO")) != 0)
            break;
        *last = dos[i];
        if (std::memcmp(d.vob_uuid, vob, 16) != 0)
            continue;
        tbs_oid_t oid;
        std::memcpy(&oid, d.do_oid, 16);
        uint32_t ino = 0;
        rc = tna_db_inode_lookup(vob_dbid, &oid, &ino);
        if (rc == ST_NOT_FOUND) {
            rc = 0; // no object in the view for this derived object
            continue;
        }
        tbs_fstat_db_t st;
        vob_mtype_t mt = 0;
        if (rc == 0)
            rc = tna_db_inode_read(ino, nullptr, nullptr, &st, &mt, nullptr);
        if (rc == 0 && mt == mtype) {
            oids[*found] = oid;
            dbids[*found] = ino;
            nlinks[*found] = st.nlink;
            ++*found;
        }
    }
    if (rc == 0 && i == dos.size())
        *end = 1;
    if (rc != 0) {
        imsg_print(KIND_ERR, tnadb_orla_msgs(), M_GET_DOS, static_cast<unsigned long>(after),
                   tbs_strerror(rc));
        *found = 0;
        *end = 1;
    }
    return rc;
}

int tna_db_dos_found(const tbs_oid_t *oids, uint32_t count, int *found)
{
    tna_db_trans_read_check();
    for (uint32_t i = 0; i < count; ++i) {
        int s = d_keyfind(DO_OID, &oids[i], T(), CURR_DB);
        if (s != 0 && s != S_NOTFOUND) {
            int rc = map(s, "D_KEYFIND", "DO_OID");
            char o[TBS_UUID_STR_SIZE];
            imsg_print(KIND_ERR, tnadb_orla_msgs(), M_DOS_FOUND, tbs_oid_to_str(&oids[i], o),
                       tbs_strerror(rc));
            return rc;
        }
        found[i] = s == 0 ? 1 : 0;
    }
    return 0;
}

// ------------------------------------------------------------------ lost+found

int tna_db_lost_found_name(const char *old_path, bool fresh, char *new_path, uint32_t size)
{
    const char *slash = std::strrchr(old_path, '/');
    std::string leaf = slash != nullptr ? slash + 1 : old_path;
    std::string target = std::string(kLostFound) + "/" + leaf;
    struct stat st;
    if (fresh || lstat(target.c_str(), &st) == 0) {
        tbs_uuid_t u;
        char text[TBS_UUID_STR_SIZE];
        tbs_uuid_gen(&u);
        target = std::string(kLostFound) + "/" +
                 tbs_oid_to_str(reinterpret_cast<const tbs_oid_t *>(&u), text) + leaf;
    }
    if (target.size() + 1 > size)
        return ST_TOO_LONG;
    std::memcpy(new_path, target.c_str(), target.size() + 1);
    return 0;
}

int tna_db_lost_found_move(const char *old_path, char *new_path, uint32_t size)
{
    if (mkdir(kLostFound, 0777) != 0 && errno != EEXIST)
        imsg_print(KIND_WARN, tnadb_tbs_msgs(), TBS_MKDIR, kLostFound,
                   tbs_strerror(tbs_errno2status(errno)));
    // A link never replaces an existing file; a name taken since it was
    // chosen gets the fresh form once.
    int err = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (link(old_path, new_path) == 0) {
            if (unlink(old_path) == 0)
                return 0;
            err = errno;
            unlink(new_path);
            break;
        }
        err = errno;
        if (err != EEXIST || attempt == 1)
            break;
        int rc = tna_db_lost_found_name(old_path, true, new_path, size);
        if (rc != 0) {
            err = ENAMETOOLONG;
            break;
        }
    }
    if (err != ENOENT)
        imsg_print(KIND_WARN, tnadb_tbs_msgs(), TBS_LINK, old_path,
                   tbs_strerror(tbs_errno2status(err)));
    if (size > 0)
        new_path[0] = '\0';
    return tbs_errno2status(err);
}

int tarn_db_keep_in_lost_found(const char *old_path, const char *link_text, char *new_path, uint32_t size)
{
    if (mkdir(kLostFound, 0777) != 0 && errno != EEXIST)
        return tbs_errno2status(errno);
    // A name taken since it was chosen gets the fresh form once.
    int err = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int rc = tna_db_lost_found_name(old_path, attempt > 0, new_path, size);
        if (rc != 0)
            return rc;
        if ((link_text != nullptr ? symlink(link_text, new_path) : mkdir(new_path, 0777)) == 0)
            return 0;
        err = errno;
        if (err != EEXIST)
            break;
    }
    new_path[0] = '\0';
    return tbs_errno2status(err);
}

void tarn_db_move_to_lost_found(const char *old_path, char *new_path, uint32_t size)
{
    if (tna_db_lost_found_name(old_path, false, new_path, size) != 0) {
        imsg_print(KIND_WARN, tnadb_tbs_msgs(), TBS_LINK, old_path, tbs_strerror(ST_TOO_LONG));
        if (size > 0)
            new_path[0] = '\0';
        return;
    }
    (void)tna_db_lost_found_move(old_path, new_path, size);
}
