// The view database's process-wide entry points (oid and id maps, handles by
// kind, directory entries from server records, load-rule scopes) and the
// hooks that start and close the real database for the served view.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_View_db.h"
#include "odfs/tarn_agent/TNAgent_View_db_object.h"
#include "odfs/tarn_agent/TNAgent_msgs.h"
#include "odfs/tarn_agent/TraceScope.h"
#include "odfs/tnadb/tarn_db.h"
#include "odfs/tnadb/tarn_db_vns.h"
#include "odfs/tnadb/tarn_storage.h"
#include "odfs/tnadb/tnagent_orla_db.h"
#include "odfs/tnadb/tnagent_orla_utls.h"
#include "odfs/tnadb/tnagent_vns_db.h"
#include "odfs/xdr/tarn_xdr.h"
#include "tbs/tbs_status.h"

namespace {

const int ST_FAILED = 20001;
const int ST_BAD_ARG = 20031;
const int DB_ST_STALE = 1033;
const int DB_ST_FAILED = 1008;

// What the handles class an object by.
enum class obj_class { element, version, symlink, none };

obj_class class_of(vob_mtype_t mtype)
{
    switch (mtype) {
    case 2:
    case 5:
        return obj_class::element;
    case 3:
    case 6:
    case 8:
        return obj_class::version;
    case 4:
    case 7:
        return obj_class::symlink;
    default:
        return obj_class::none;
    }
}

TNAgent_View_db_object *new_handle(const TraceScope &ts, const tbs_uuid_t &uuid, uint32_t vob, uint32_t dbid,
                                   vob_mtype_t mtype, const char *what)
{
    switch (class_of(mtype)) {
    case obj_class::element:
        return new TNAgent_View_db_element(uuid, vob, dbid);
    case obj_class::version:
        return new TNAgent_View_db_version(uuid, vob, dbid);
    case obj_class::symlink:
        return new TNAgent_View_db_symlink(uuid, vob, dbid);
    case obj_class::none:
        break;
    }
    ts.trace(2, "unexpected mtype %d, getting type of %s", static_cast<int>(mtype), what);
    return nullptr;
}

bool vob_id(const TraceScope &ts, const tbs_uuid_t &uuid, uint32_t *vob)
{
    int st = tarn_db_vob_lookup(&uuid, vob);
    if (st == 0)
        return true;
    // A miss is an ordinary answer (a cleartext cache hit asks for versions
    // the view may not hold): its text is made only for a trace.
    if (ts.is_tracing(2)) {
        char buf[TBS_UUID_STR_SIZE];
        ts.trace(2, "unknown VOB uuid %s: %s", tbs_uuid_to_str(&uuid, buf), tbs_strerror(st));
    }
    return false;
}

} // namespace

// ---------------------------------------------------------------- oid and ids

uint32_t TNAgent_View_db::vob_handle(const tbs_uuid_t &vob_uuid)
{
    uint32_t id = 0;
    if (tarn_db_vob_lookup(&vob_uuid, &id) != 0 || id == 0)
        return 0;
    return id | TNA_DB_DBID_BIT;
}

bool TNAgent_View_db::obj_oid_to_dbid_mtype(const tbs_oid_t *oid, const tbs_uuid_t &vob_uuid, uint32_t *dbid,
                                            vob_mtype_t *mtype)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View_db", "obj_oid_to_dbid_mtype");
    *dbid = 0;
    if (std::memcmp(oid, &TBS_OID_NULL, sizeof *oid) == 0) {
        if (mtype != nullptr)
            *mtype = 0;
        return true;
    }
    uint32_t vob = 0;
    if (!vob_id(ts, vob_uuid, &vob))
        return false;
    uint32_t id = 0;
    vob_mtype_t type = 0;
    int st = tarn_db_obj_lookup(vob, oid, &id, &type);
    if (st != 0) {
        char buf[TBS_UUID_STR_SIZE];
        ts.trace(2, "unknown object OID %s: %s", tbs_oid_to_str(oid, buf), tbs_strerror(st));
        return false;
    }
    *dbid = id;
    if (mtype != nullptr)
        *mtype = type;
    return true;
}

bool TNAgent_View_db::obj_oid_to_dbid(const tbs_oid_t *oid, const tbs_uuid_t &vob_uuid, uint32_t *dbid)
{
    return obj_oid_to_dbid_mtype(oid, vob_uuid, dbid, nullptr);
}

bool TNAgent_View_db::elem_oid_to_dbid(const tbs_oid_t *oid, const tbs_uuid_t &vob_uuid, uint32_t *dbid)
{
    vob_mtype_t type = 0;
    if (!obj_oid_to_dbid_mtype(oid, vob_uuid, dbid, &type))
        return false;
    return *dbid == 0 || class_of(type) == obj_class::element;
}

bool TNAgent_View_db::elem_dbid_to_oid(uint32_t elem_dbid, const tbs_uuid_t &vob_uuid, tbs_oid_t *oid,
                                       int *db_status)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View_db", "elem_dbid_to_oid");
    uint32_t vob = 0;
    int st = tarn_db_vob_lookup(&vob_uuid, &vob);
    if (st != 0) {
        ts.trace(2, "can't resolve vob.");
    } else {
        vob_mtype_t type = 0;
        int co = 0;
        ks_timeval_t time;
        tbs_fstat_db_t fstat;
        st = tarn_db_get_vns_elem_info(vob, elem_dbid, oid, &type, &co, &time, &fstat);
        if (st != 0)
            ts.trace(2, "can't get element info.");
    }
    if (db_status != nullptr)
        *db_status = st;
    return st == 0;
}

bool TNAgent_View_db::obj_dbid_to_oid(uint32_t dbid, const tbs_uuid_t &vob_uuid, tbs_oid_t *oid, int64_t *ver_size,
                                      int *db_status)
{
    if (ver_size != nullptr)
        *ver_size = -1;
    if (db_status != nullptr)
        *db_status = 0;
    // The database's own status goes to the caller: a damaged record
    // (1087) is told apart from an id it does not know.
    const auto fail = [db_status](int st) {
        if (db_status != nullptr)
            *db_status = st;
        return false;
    };
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View_db", "obj_dbid_to_oid");
    char buf[TBS_UUID_STR_SIZE];
    if (dbid == 1) {
        // The VOB's root directory, whatever its generation.
        TNAgent_View_db_root_dir root(vob_uuid);
        uint32_t id = 0;
        int st = root.get_root_dir(&id);
        if (st != 0 && st != DB_ST_STALE) {
            ts.trace(2, "error getting VOB root dir for %s: %s", tbs_uuid_to_str(&vob_uuid, buf),
                     tbs_strerror(st));
            return fail(st);
        }
        dbid = id;
    }
    uint32_t vob = 0;
    int st = tarn_db_vob_lookup(&vob_uuid, &vob);
    if (st != 0) {
        ts.trace(2, "error getting VOB object dbid for oid %s: %s", tbs_uuid_to_str(&vob_uuid, buf),
                 tbs_strerror(st));
        return fail(st);
    }
    vob_mtype_t type = 0;
    st = tarn_db_obj_get_mtype(vob, dbid, &type);
    if (st != 0) {
        ts.trace(2, "error getting type of vob %s dbid %d %s", tbs_uuid_to_str(&vob_uuid, buf),
                 static_cast<int>(dbid), tbs_strerror(st));
        return fail(st);
    }
    tbs_fstat_db_t fstat;
    ks_timeval_t time;
    switch (type) {
    case 2:
    case 5:
        ts.trace(2, "redirecting elem dbid (unexpected)!");
        return elem_dbid_to_oid(dbid, vob_uuid, oid, db_status);
    case 3:
    case 6:
    case 8: {
        vob_mtype_t mtype = 0;
        int co = 0;
        tbs_pname_t name;
        tbs_oid_t elem_oid;
        st = tarn_db_ver_get_info(vob, dbid, sizeof name, oid, &mtype, &co, &time, name, &fstat, &elem_oid);
        if (st != 0) {
            ts.trace(2, "can't get version info: %s", tbs_strerror(st));
            return fail(st);
        }
        ts.trace(3, "version dbid %d link count %u", static_cast<int>(dbid), fstat.nlink);
        if (ver_size != nullptr)
            *ver_size = fstat.size;
        return true;
    }
    case 7: {
        tbs_pname_t name;
        tbs_pname_t text;
        st = tarn_db_slink_get_info(vob, dbid, sizeof name, oid, &time, name, text, &fstat);
        if (st != 0) {
            ts.trace(2, "can't get symlink info.");
            return fail(st);
        }
        return true;
    }
    default:
        ts.trace(2, "unexpected mtype %d, getting type of %s", static_cast<int>(type), tbs_uuid_to_str(&vob_uuid, buf));
        return fail(DB_ST_FAILED);
    }
}

TNAgent_View_db_object *TNAgent_View_db::get_object(const tbs_uuid_t &vob_uuid, uint32_t dbid, vob_mtype_t *mtype)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View_db", "get_object");
    uint32_t vob = 0;
    if (!vob_id(ts, vob_uuid, &vob))
        return nullptr;
    vob_mtype_t type = 0;
    int st = tarn_db_obj_get_mtype(vob, dbid, &type);
    char buf[TBS_UUID_STR_SIZE];
    std::string what = std::to_string(dbid) + "@" + tbs_uuid_to_str(&vob_uuid, buf);
    if (st != 0) {
        ts.trace(2, "error getting type of %s: %s", what.c_str(), tbs_strerror(st));
        return nullptr;
    }
    if (mtype != nullptr)
        *mtype = type;
    return new_handle(ts, vob_uuid, vob, dbid, type, what.c_str());
}

TNAgent_View_db_object *TNAgent_View_db::get_object_oid(const tbs_uuid_t &vob_uuid, const tbs_oid_t *oid,
                                                        vob_mtype_t *mtype)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View_db", "get_object_oid");
    uint32_t vob = 0;
    if (!vob_id(ts, vob_uuid, &vob))
        return nullptr;
    uint32_t id = 0;
    vob_mtype_t type = 0;
    char buf[TBS_UUID_STR_SIZE];
    int st = tarn_db_obj_lookup(vob, oid, &id, &type);
    if (st != 0) {
        if (ts.is_tracing(2))
            ts.trace(2, "error getting dbid/type of %s: %s", tbs_oid_to_str(oid, buf), tbs_strerror(st));
        return nullptr;
    }
    if (mtype != nullptr)
        *mtype = type;
    return new_handle(ts, vob_uuid, vob, id, type, tbs_oid_to_str(oid, buf));
}

int64_t TNAgent_View_db::version_size(const tbs_uuid_t &vob_uuid, const tbs_oid_t &oid)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View_db", "version_size");
    int64_t size = -1;
    int st = tarn_db_ver_get_size_uuid(&vob_uuid, &oid, &size);
    if (st != 0) {
        // A miss is an ordinary answer (a cleartext cache hit asks for
        // versions the view may not hold): its text is made only for a trace.
        if (ts.is_tracing(2)) {
            char o[TBS_UUID_STR_SIZE];
            char u[TBS_UUID_STR_SIZE];
            ts.trace(2, "no version size for %s in VOB %s: %s", tbs_oid_to_str(&oid, o), tbs_uuid_to_str(&vob_uuid, u),
                     tbs_strerror(st));
        }
        return -1;
    }
    return size < 0 ? -1 : size;
}

// ------------------------------------------------------- entries from records

std::string TNAgent_View_db::status_text(int status)
{
    return tna_db_is_refused_write(status) ? std::string(tbs_strerror(status)) : std::to_string(status);
}

int TNAgent_View_db::add_db_entry(const tbs_uuid_t &vob_uuid, vob_mtype_t mtype, const char *name,
                                  uint32_t dir_dbid, const tbs_oid_t *scope, uint32_t gn, int operation,
                                  bool flush_parent, tarn_vstat_t *object, tarn_vstat_t *element, uint32_t *dbid,
                                  uint32_t *elem_dbid, tbs_oid_t *other_scope, const tna_db_asked *asked)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View_db", "add_db_entry");
    char buf[TBS_UUID_STR_SIZE];
    if (ts.is_tracing(4))
        ts.trace(4, "creating %d:'%s' mtype=%d co=%d gn=%u scope=%s", static_cast<int>(dir_dbid), name,
                 static_cast<int>(mtype), static_cast<int>(object->checked_out), gn, tbs_oid_to_str(scope, buf));
    switch (mtype) {
    case 3:
    case 6:
    case 8: {
        TNAgent_View_db_version version(vob_uuid);
        return version.create(dir_dbid, scope, gn, operation, flush_parent, object, element, name, dbid, elem_dbid,
                              other_scope, asked);
    }
    case 7: {
        *elem_dbid = 0;
        TNAgent_View_db_symlink link(vob_uuid);
        int st = link.create(dir_dbid, scope, gn, object, name, flush_parent, dbid, asked);
        if (st != 0)
            return st;
        // A link is its own element.
        *elem_dbid = *dbid;
        element->vstat = object->vstat;
        if (other_scope != nullptr)
            *other_scope = TBS_OID_NULL;
        return 0;
    }
    default:
        ts.trace(1, "Unexpected mtype %d for name %s oid %s\n", static_cast<int>(mtype), name,
                 tbs_oid_to_str(&element->vstat.elem_oid, buf));
        return ST_FAILED;
    }
}

// --------------------------------------------------------------------- scopes

const tbs_oid_t &TNAgent_View_db::default_scope_oid()
{
    // Fixed in memory order: the update stream names the scope by it.
    static const tbs_oid_t oid = [] {
        static const unsigned char bytes[16] = {0xf0, 0xcf, 0x35, 0x74, 0xa8, 0x95, 0xe3, 0x11};
        tbs_oid_t o;
        std::memcpy(&o, bytes, sizeof o);
        return o;
    }();
    return oid;
}

int TNAgent_View_db::add_lr_scope(const std::string &path)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View_db", "add_lr_scope");
    tbs_uuid_t uuid;
    int st = tbs_uuid_gen(&uuid);
    if (st != 0)
        return TNAgent_Util::map_db_status(st);
    tbs_oid_t oid;
    std::memcpy(&oid, &uuid, sizeof oid);
    return TNAgent_Util::map_db_status(tarn_db_create_lr_scope(&oid, 0, path.c_str()));
}

int TNAgent_View_db::add_lr_scope(tarn_scope_t &scope)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View_db", "add_lr_scope");
    return TNAgent_Util::map_db_status(tarn_db_create_lr_scope(&scope.scope_oid, 0, scope.name));
}

int TNAgent_View_db::delete_lr_scope(const tbs_oid_t *scope, std::vector<tna_db_removed_name> *damaged)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View_db", "delete_lr_scope");
    return TNAgent_Util::map_db_status(tarn_db_delete_lr_scope(scope, damaged));
}

int TNAgent_View_db::get_scopes(int list_type, std::vector<tarn_scope_t> &scopes, int *db_status)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View_db", "get_scopes");
    int st = 0;
    switch (list_type) {
    case 0:
        st = tarn_db_get_lr_scopes(1, scopes);
        break;
    case 1:
        st = tarn_db_get_lr_scopes(0, scopes);
        break;
    case 2: {
        uint32_t gn = 0;
        st = tarn_db_get_def_scope_gn(&gn);
        if (st != 0)
            break;
        tarn_scope_t scope;
        std::memset(&scope, 0, sizeof scope);
        scope.scope_oid = default_scope_oid();
        std::snprintf(scope.name, sizeof scope.name, "%s", TNA_VNS_DEF_SCOPE_NAME);
        scope.gn = gn;
        scopes.push_back(scope);
        break;
    }
    case 3:
        st = tarn_db_get_removed_lr_scopes(scopes);
        break;
    default:
        ts.trace(2, "invalid list type %d", list_type);
        return ST_BAD_ARG;
    }
    if (db_status != nullptr)
        *db_status = st;
    return TNAgent_Util::map_db_status(st);
}

int TNAgent_View_db::get_view_gn(uint32_t *gn)
{
    return tarn_db_get_vns_view_gn(gn);
}

void TNAgent_View_db::reset_db()
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View_db", "reset_db");
    if (tarn_db_reset() != 0)
        set_opened(false);
}

// ---------------------------------------------------------------------- hooks

namespace {

// The database's home for its messages; kept for as long as it is open.
std::string g_view_home;

// Names the database's own file whose open the start refused, and why, for
// the view's reply, as the failed open recorded it; the storage is the
// working directory.
void explain_refusal(TNAgent_View_db *db)
{
    char rel[1024];
    const int err = tna_db_refused_open(rel, sizeof rel);
    if (err != 0)
        db->set_message(TNAgent_Util::own_file_refusal(rel[0] == '/' ? rel : db->storage() + "/" + rel, err));
}

int real_start_db(TNAgent_View_db *db)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View_db", "start_db");
    // The database's files are named relative to the storage: entered
    // through the directory the view holds, so that a link put at the
    // storage's name since leads its reads nowhere else.
    if (db->enter_storage() != 0) {
        const int err = errno;
        ts.trace(1, "Cannot enter %s: %s", db->storage().c_str(), strerror(err));
        db->set_message(TNAgent_Util::own_file_refusal(db->storage(), err));
        return ST_FAILED;
    }
    g_view_home = db->storage();
    view_home = g_view_home.c_str();
    // Times the database stamps must order with the agent's own.
    tna_db_set_timestamp(TNAgent_Util::unique_timestamp);
    if (tarn_storage_init() != 0) {
        ts.trace(2, "Fails to init db storage.");
        explain_refusal(db);
        return ST_FAILED;
    }
    int created = 0;
    const int init = tarn_db_init(&created);
    // Damage found at the start leaves the view served from what of the
    // database reads, taking no writes, so that the Restore it advises
    // can be asked of it; a file of the database refused is no damage, and
    // refuses the start.
    char file[1024] = "";
    char why[256] = "";
    if (tna_db_start_damage(file, sizeof file, why, sizeof why) != 0) {
        ts.trace(1, "database damaged at the start (%d): %s: %s", init, file, why);
        db->set_damaged(true);
        db->set_message(
            TNAgent_Util::lib_format(TNA_LIB_DB_DAMAGED_AT_START, db->storage().c_str(), file, why) +
            kRestoreAdvice);
        db->set_opened(true);
        return 0;
    }
    if (init != 0) {
        ts.trace(2, "fails to init database.");
        explain_refusal(db);
        return ST_FAILED;
    }
    // A sound database whose recovery the disk refused is served as it
    // was until a start with writes working completes the recovery.
    const int unwritten = tna_db_start_unwritten();
    if (unwritten != 0) {
        ts.trace(1, "the recovery could not be written: %s", tbs_strerror(unwritten));
        db->set_unwritten(true);
        db->set_message(TNAgent_Util::lib_format(TNA_LIB_DB_RECOVERY_UNWRITTEN, db->storage().c_str(),
                                                 TNAgent_View_db::status_text(unwritten).c_str()));
        db->set_opened(true);
        return 0;
    }
    if (tarn_db_create_def_scope() != 0) {
        ts.trace(2, "fails to create default lr scope.");
        explain_refusal(db);
        return ST_FAILED;
    }
    db->set_opened(true);
    return 0;
}

int real_close_db(TNAgent_View_db *db)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View_db", "close_db");
    int st = tarn_db_close();
    if (st == 0)
        db->set_opened(false);
    else
        ts.trace(2, "can't close database: %s", tbs_strerror(st));
    return st;
}

int real_create_vns_view(TNAgent_View_db *db, const tbs_uuid_t *uuid, unsigned gn)
{
    const int st = tarn_db_create_vns_view(uuid, gn);
    if (st != 0)
        explain_refusal(db);
    return st;
}

int real_get_vns_view_gn(TNAgent_View_db *, unsigned *gn)
{
    uint32_t value = 0;
    int st = tarn_db_get_vns_view_gn(&value);
    if (st == 0)
        *gn = value;
    return st;
}

// A copy of the storage made of hard links while the view is served, or a
// held file losing its name, stops the database's writes: every refused
// request says so.
std::string real_write_refusal()
{
    char path[1024];
    const int err = tna_db_write_refusal(path, sizeof path);
    if (err == 0) {
        // Nor does the database write while its recovery waits for a disk
        // that writes.
        const int unwritten = tna_db_start_unwritten();
        if (unwritten == 0)
            return std::string();
        return TNAgent_Util::lib_format(TNA_LIB_DB_RECOVERY_UNWRITTEN, g_view_home.c_str(),
                                        TNAgent_View_db::status_text(unwritten).c_str());
    }
    // A held file that lost its name is no copy.
    if (err == ENOENT)
        return TNAgent_Util::format(_tnagent_db_utls_tnadb_msg_table_adr(), TNA_DB_ROW_NAME_LOST, path);
    return TNAgent_Util::own_file_refusal(path, err);
}

const TNAgent_View_db_Hooks real_hooks = {real_start_db, real_close_db, real_create_vns_view, real_get_vns_view_gn,
                                          real_write_refusal};

} // namespace

void tna_view_db_install_hooks(void)
{
    tna_set_view_db_hooks(&real_hooks);
}
