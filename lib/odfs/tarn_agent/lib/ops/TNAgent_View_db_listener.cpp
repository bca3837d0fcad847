#include "odfs/tarn_agent/TNAgent_View_db_listener.h"

#include <algorithm>
#include <cstring>
#include <sys/stat.h>
#include <set>
#include <utility>

#include "ks/fileutl_name.h"
#include "ns/ns_rpc.h"
#include "odfs/remote_client/rclient_codes.h"
#include "odfs/remote_client/rclient_names.h"
#include "odfs/remote_client/rclient_parse_exception.h"
#include "odfs/tarn_agent/TNAgent_Config.h"
#include "odfs/tarn_agent/TNAgent_ConfigSpec.h"
#include "odfs/tarn_agent/TNAgent_LYRA_Ioctl.h"
#include "odfs/tarn_agent/TNAgent_Load_Rule_Refusals.h"
#include "odfs/tarn_agent/TNAgent_Log_Update.h"
#include "odfs/tarn_agent/TNAgent_Metadata.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_Handler.h"
#include "odfs/tarn_agent/TNAgent_View_db.h"
#include "odfs/tarn_agent/TNAgent_View_db_object.h"
#include "odfs/tarn_agent/TNAgent_msgs.h"
#include "odfs/tarn_agent/TraceScope.h"
#include "odfs/tnadb/tarn_db.h"
#include "odfs/tnadb/tarn_db_vns.h"
#include "odfs/tnadb/tnadb_schema.h"
#include "odfs/tnadb/tnagent_vns_create.h"
#include "tbs/tbs_status.h"

namespace {

const char *const kClass = "TNAgent_View_db_listener";

// Catalogue rows of the agent library.
const int kRowSplitPath = 39;
const int kRowAddFailed = 50;
const int kRowUnknownScope = 51;
const int kRowRemoveRule = 53;
const int kRowBeginScope = 54;
const int kRowBeginVob = 55;
const int kRowEndScope = 56;
const int kRowEndVob = 57;
const int kRowMarkRemoved = 58;
const int kRowStartUpdate = 59;
const int kRowTwoScopes = 61;
const int kRowRootDir = 70;
const int kRowHijack = 91;
// Row of the tbs catalogue.
const int kTbsRowOperationFailed = 46;

// Scope lists of get_scopes.
const int kAllScopes = 0;
const int kLoadRuleScopes = 1;
const int kRemovedScopes = 3;

// Scope operations handed to the database.
const int kOpLoad = 1;
const int kOpUpdate = 2;

const int kNotFound = 1002;
// An entry not valid or its version stale: found all the same.
const int kStale = 1033;
// The driver's invalidation kind of a directory whose names changed.
const int kInvalDir = 13;
const vob_mtype_t kMtypeDirVersion = 3;
const vob_mtype_t kMtypeSymlink = 7;

std::string oid_text(const tbs_oid_t &oid)
{
    return TNAgent_Util::oid_text(oid);
}

std::string uuid_text(const tbs_uuid_t &uuid)
{
    return TNAgent_Util::uuid_text(uuid);
}

bool oid_is_null(const tbs_oid_t &oid)
{
    return tbs_oid_cmp(&oid, &TBS_OID_NULL) == 0;
}

bool uuid_is_null(const tbs_uuid_t &uuid)
{
    return tbs_uuid_cmp(&uuid, &TBS_UUID_NULL) == 0;
}

// Splits a server path into directory and leaf; false when it does not
// split or its leaf names no entry ("", "." or ".."), which must never be
// stored as a name.
bool split_path(const std::string &path, std::string &leaf)
{
    char dir[1024];
    char name[1024];
    if (fileutl_strip_leaf(path.c_str(), sizeof dir, dir, sizeof name, name) != 0)
        return false;
    leaf = name;
    return true;
}

// Whether the oid names a directory element the view database holds. A
// scope's root oid may be the parent element of the rule's top directory:
// an object under a stored directory is entered there, never taken for the
// VOB's root (which would replace the VOB's root directory).
bool is_stored_directory(const tbs_uuid_t &vob, const tbs_oid_t &oid)
{
    uint32_t dbid = 0;
    vob_mtype_t mtype = 0;
    return TNAgent_View_db::obj_oid_to_dbid_mtype(&oid, vob, &dbid, &mtype) && dbid != 0 && mtype == 2;
}

bool leaf_is_entry(const std::string &leaf)
{
    return !leaf.empty() && leaf != "." && leaf != "..";
}

// What the database holds of a directory element: a version (or a lookup
// failing otherwise, for the caller's own lookup to report), the element
// without a version (the view refused its name past the path limit, or
// took it out with one, and holds nothing below it), or nothing.
enum class Dir_held { version, refused, unknown };

Dir_held dir_held(const tbs_uuid_t &vob, const tbs_oid_t &elem_oid)
{
    uint32_t vob_dbid = 0;
    uint32_t elem = 0;
    uint32_t ver = 0;
    vob_mtype_t mtype = 0;
    if (tarn_db_vob_lookup(&vob, &vob_dbid) != 0)
        return Dir_held::version;
    const int found = tarn_db_obj_lookup(vob_dbid, &elem_oid, &elem, &mtype);
    if (found != 0)
        return found == kNotFound ? Dir_held::unknown : Dir_held::version;
    return tarn_db_elem_get_ver(vob_dbid, elem, &ver) == kNotFound ? Dir_held::refused : Dir_held::version;
}

// The scope of the name the database holds now for the directory element's
// version, and the version's path: 0, 1002 when it holds no such directory
// or no name of it, or the database's status.
int dir_name_scope(const tbs_uuid_t &vob, const tbs_oid_t &elem_oid, tbs_oid_t *scope, std::string *path)
{
    uint32_t vob_dbid = 0;
    uint32_t elem = 0;
    uint32_t ver = 0;
    uint32_t parent = 0;
    vob_mtype_t mtype = 0;
    std::string leaf;
    int status = tarn_db_vob_lookup(&vob, &vob_dbid);
    if (status == 0)
        status = tarn_db_obj_lookup(vob_dbid, &elem_oid, &elem, &mtype);
    if (status == 0)
        status = tarn_db_elem_get_ver(vob_dbid, elem, &ver);
    if (status == 0)
        status = TNAgent_Metadata::stored_leaf(vob_dbid, ver, &leaf);
    if (status == 0)
        status = tarn_db_get_parent_dir(vob_dbid, ver, &parent);
    if (status != 0)
        return status;
    uint32_t node = 0;
    uint32_t gn = 0;
    status = tarn_db_vns_ver_lookup_name(vob_dbid, parent, leaf.c_str(), &node, &mtype, scope, &gn);
    if (status == kStale)
        status = 0;
    if (status != 0)
        return status;
    std::string below;
    if (node != ver || !TNAgent_Metadata::stored_path_below_root(vob_dbid, ver, &below))
        return kNotFound;
    *path = TNAgent_Metadata::vob_tag_path(vob) + below;
    return 0;
}

} // namespace

// The server names an unloaded entry under its directory's current name: a
// directory renamed in the same update is stored under its new name only
// when the stream reaches it, after the unloads. Such an entry is the
// object's own name in that directory, whatever the path's directory
// component says.
bool TNAgent_View_db_listener::names_entry_of(const tbs_uuid_t &vob, const tbs_oid_t &parent_oid,
                                              const std::string &path, const std::string &leaf,
                                              const tbs_oid_t &object_oid, bool *held)
{
    if (held != nullptr)
        *held = true;
    uint32_t vob_dbid = 0;
    uint32_t parent_elem = 0;
    uint32_t parent_ver = 0;
    std::string err;
    if (tarn_db_vob_lookup(&vob, &vob_dbid) != 0 ||
        TNAgent_Metadata::lookup_parent_dir(vob, parent_oid, path, &parent_elem, &parent_ver, err) != 0)
        return false;
    uint32_t node = 0;
    vob_mtype_t mtype = 0;
    tbs_oid_t scope;
    uint32_t gn = 0;
    const int found = tarn_db_vns_ver_lookup_name(vob_dbid, parent_ver, leaf.c_str(), &node, &mtype, &scope, &gn);
    if (found == kNotFound && held != nullptr)
        *held = false;
    if ((found != 0 && found != kStale) || node == 0)
        return false;
    uint32_t named = 0;
    const int status = mtype == kMtypeSymlink ? tarn_db_slink_lookup(vob_dbid, &object_oid, &named)
                                            : tarn_db_vns_ver_lookup(vob_dbid, &object_oid, &named);
    return status == 0 && named == node;
}

TNAgent_View_db_listener::TNAgent_View_db_listener(TNAgent_Log_Update *log, int hijack_treatment)
    : log_(log), hijack_treatment_(hijack_treatment), damage_(log)
{
    std::memset(&current_scope_, 0, sizeof current_scope_);
    vob_uuid_ = TBS_UUID_NULL;
    vob_family_oid_ = TBS_OID_NULL;
}

TNAgent_View_db_listener::~TNAgent_View_db_listener() = default;

bool TNAgent_View_db_listener::Oid_less::operator()(const tbs_oid_t &a, const tbs_oid_t &b) const
{
    return tbs_oid_cmp(&a, &b) < 0;
}

void TNAgent_View_db_listener::check_stop() const
{
    if (TNAgent_View::should_stop_update())
        throw RClient_Listener_Exception(RCLIENT_LISTENER_STOP);
}

bool TNAgent_View_db_listener::in_default_scope() const
{
    return tbs_oid_cmp(&current_scope_.scope_oid, &TNAgent_View_db::default_scope_oid()) == 0;
}

bool TNAgent_View_db_listener::old_place(const tbs_oid_t &elem, uint32_t dir, const std::string &leaf) const
{
    auto placed = stream_dir_places_.find(elem);
    return placed != stream_dir_places_.end() && (placed->second.parent != dir || placed->second.leaf != leaf);
}

std::string TNAgent_View_db_listener::scope_name(const tbs_oid_t &scope_oid) const
{
    auto it = scope_names_.find(scope_oid);
    return it != scope_names_.end() ? it->second : oid_text(scope_oid);
}

void TNAgent_View_db_listener::log_line(const char *label, const std::string &path,
                                        const std::vector<std::string> &values, bool symlink)
{
    if (log_ != nullptr)
        log_->log_action(label, path, values, symlink);
}

bool TNAgent_View_db_listener::prepare_operation()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "prepare_operation");
    if (TNAgent_View::should_stop_update()) {
        m_status = RCLIENT_LISTENER_STOP;
        return false;
    }
    std::vector<tarn_scope_t> removed;
    int status = TNAgent_View_db::get_scopes(kRemovedScopes, removed);
    if (status != 0) {
        m_status = status;
        return false;
    }
    for (const tarn_scope_t &scope : removed) {
        if (tbs_oid_cmp(&scope.scope_oid, &TNAgent_View_db::default_scope_oid()) == 0)
            continue;
        Dropped_rule rule;
        rule.scope = scope;
        rule.object_oid = TBS_OID_NULL;
        rule.vob_uuid = TBS_UUID_NULL;
        TNAgent_Metadata resolver(scope.name, scope.name, false);
        status = resolver.run();
        view_vstat_t vstat;
        std::memset(&vstat, 0, sizeof vstat);
        if (status == 0)
            status = resolver.get_vstat(&vstat);
        if (status == TNA_E_NOT_FOUND || status == TNA_E_NOT_MOUNTED) {
            // The rule's directory is gone (or its VOB): nothing of it can
            // be shown by the driver any more, and the update's view-wide
            // invalidation covers what it still caches. Keeping the scope
            // would fail every later update.
            ts.trace(2, "Load scope %s no longer resolves (%d); dropped without invalidation", scope.name,
                     status);
            dropped_rules_.push_back(rule);
            continue;
        }
        if (status != 0) {
            ts.trace(1, "Metadata failed with status %d", status);
            m_status = status;
            m_message += resolver.get_error_text();
            return false;
        }
        rule.object_oid = vstat.obj_oid;
        rule.vob_uuid = resolver.get_vob_uuid();
        dropped_rules_.push_back(rule);
    }
    return true;
}

int TNAgent_View_db_listener::decide_from_gn(const tbs_oid_t &scope_oid, uint32_t record_gn, uint32_t *from_gn)
{
    *from_gn = record_gn;
    if (tbs_oid_cmp(&scope_oid, &TNAgent_View_db::default_scope_oid()) == 0) {
        // The default scope has no busy state: its begin writes the new
        // number at once, which an update that never ends leaves behind.
        // Only the view's number is one the view completed.
        uint32_t view_gn = 0;
        int status = tarn_db_get_vns_view_gn(&view_gn);
        if (status == 0 && record_gn > view_gn)
            *from_gn = view_gn;
        return status;
    }
    int busy = 0;
    uint32_t done_gn = 0;
    int status = tarn_db_get_lr_scope_done(&scope_oid, &busy, &done_gn);
    if (status == 0 && busy)
        *from_gn = done_gn;
    // The server answers a rule from the view's number (whole when the
    // rule's is 0), and the end counts as unconfirmed what was written
    // after the number the rule was asked from: the two must be one. A rule
    // whose end committed in an update that stored no view number holds
    // every name stamped with its own: the stream from the view's number
    // neither sends nor unloads a name made after it and removed since, and
    // no stamp tells such a name from one the rule held before. A rule
    // behind the view's number would miss what changed in between. Either
    // is asked whole: what the stream does not send is gone.
    uint32_t view_gn = 0;
    if (status == 0 && *from_gn != 0)
        status = tarn_db_get_vns_view_gn(&view_gn);
    if (status == 0 && *from_gn != 0 && *from_gn != view_gn) {
        TraceScope ts(TNA_SUBSYS_AGENT, kClass, "decide_from_gn");
        ts.trace(2, "Scope %s is at generation %u, the view at %u: asked whole", oid_text(scope_oid).c_str(),
                 *from_gn, view_gn);
        *from_gn = 0;
    }
    return status;
}

int TNAgent_View_db_listener::asked_scope(const tbs_oid_t &scope_oid, uint32_t record_gn, Asked_scope **out)
{
    auto it = asked_.find(scope_oid);
    if (it == asked_.end()) {
        Asked_scope asked;
        int status = decide_from_gn(scope_oid, record_gn, &asked.request_gn);
        if (status != 0)
            return status;
        // A stream that holds the scope whole and no unloads: whatever the
        // view holds of it and the stream does not send again is gone from
        // the server, however old.
        asked.from_gn = every_scope_whole_ ? 0 : asked.request_gn;
        it = asked_.emplace(scope_oid, asked).first;
    }
    *out = &it->second;
    return 0;
}

int TNAgent_View_db_listener::ask_unfinished_scopes_again(std::vector<tarn_scope_t> &scopes)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "ask_unfinished_scopes_again");
    for (tarn_scope_t &scope : scopes) {
        Asked_scope *asked = nullptr;
        int status = asked_scope(scope.scope_oid, scope.gn, &asked);
        if (status != 0)
            return status;
        if (asked->request_gn != scope.gn)
            ts.trace(2, "Scope %s was left unfinished at generation %u: asked from %u", scope.name, scope.gn,
                     asked->request_gn);
        scope.gn = asked->request_gn;
    }
    return read_refusals(scopes);
}

int TNAgent_View_db_listener::read_refusals(std::vector<tarn_scope_t> &scopes)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "read_refusals");
    for (tarn_scope_t &scope : scopes) {
        if (tbs_oid_cmp(&scope.scope_oid, &TNAgent_View_db::default_scope_oid()) == 0)
            continue;
        bool dropped = false;
        for (const Dropped_rule &rule : dropped_rules_)
            dropped = dropped || tbs_oid_cmp(&rule.scope.scope_oid, &scope.scope_oid) == 0;
        if (dropped)
            continue;
        std::string text;
        const int status = tarn_db_get_lr_scope_refusals(&scope.scope_oid, &text);
        // A record that cannot be read says nothing of what was refused:
        // the rule is asked whole, which refuses those names again, and its
        // end writes a new record in its place. Damage of one rule's record
        // never stops the updates after it.
        const bool unread = tna_db_is_damage(status);
        if (status != 0 && !unread)
            return status;
        if (unread)
            ts.trace(1, "scope %s: its refusal record cannot be read (%s): asked whole", scope.name,
                     tbs_strerror(status));
        else if (text.empty())
            continue;
        const bool whole = refusals_.load(scope.scope_oid, text, unread || scope.gn == 0);
        ts.trace(2, "scope %s: %zu names refused%s", scope.name, refusals_.stored(scope.scope_oid).size(),
                 whole ? ", asked whole" : "");
        if (whole) {
            Asked_scope *asked = nullptr;
            const int found = asked_scope(scope.scope_oid, scope.gn, &asked);
            if (found != 0)
                return found;
            asked->from_gn = 0;
            asked->record_whole = true;
            scope.gn = 0;
        }
    }
    return 0;
}

bool TNAgent_View_db_listener::sent_stored_refusal(const std::string &path, bool served)
{
    // A long path is shown by its start, which other names share: one of
    // them served may be the refused name come back or another beside it.
    // Which, only the rule sent whole tells: it is asked so at once, and
    // this update answers with what that names, never with the stored
    // refusal dropped unnamed.
    const bool cut = path.size() >= 3 && path.compare(path.size() - 3, 3, "...") == 0;
    if (cut && !served)
        return false;
    tbs_oid_t scope = TBS_OID_NULL;
    if (!refusals_.take_stored(path, &scope))
        return false;
    if (cut)
        ask_refusals_whole(scope, "The names refused as \"" + path + "\" in the load rule \"" + scope_name(scope) +
                                      "\" cannot be told from a name the server sent");
    return true;
}

void TNAgent_View_db_listener::settle_stored_refusals(const std::string &path, const tbs_uuid_t *vob,
                                                      const tbs_oid_t *dir_oid)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "settle_stored_refusals");
    const std::string shown = rclient_printable_name(path.data(), path.size());
    const std::vector<tbs_oid_t> settled = refusals_.settle_at(path, shown);
    for (const tbs_oid_t &scope : settled) {
        ts.trace(2, "names refused below %s: scope %s asked whole next time", path.c_str(),
                 scope_name(scope).c_str());
        ask_refusals_whole(scope, "The names refused below \"" + shown + "\" in the load rule \"" +
                                      scope_name(scope) + "\" changed place");
    }
    // The rule asked whole no longer sends what the directory took along
    // to another rule: that rule is found at the end.
    if (settled.empty() || vob == nullptr || dir_oid == nullptr)
        return;
    uint32_t vob_dbid = 0;
    uint32_t node = 0;
    std::string leaf;
    tbs_oid_t elem = TBS_OID_NULL;
    int status = tarn_db_vob_lookup(vob, &vob_dbid);
    if (status == 0)
        status = tarn_db_vns_ver_lookup(vob_dbid, dir_oid, &node);
    if (status == 0)
        status = TNAgent_Metadata::stored_leaf(vob_dbid, node, &leaf, nullptr, &elem);
    if (status == 0)
        settled_dirs_.push_back({*vob, elem});
    else if (status != kNotFound) {
        m_message += TNAgent_Util::format(_tbs_cmsg_tbs_msg_table_adr(), kTbsRowOperationFailed,
                                          "read a moved directory", tbs_strerror(status));
        m_status = TNAgent_Util::map_db_status(status);
    }
}

void TNAgent_View_db_listener::ask_refusals_whole(const tbs_oid_t &scope_oid, const std::string &why)
{
    // Counted with the directories brought without their entries: an update
    // that commits asks the rule whole again at once, and answers with the
    // names that pass refuses.
    note_refused_scope(scope_oid);
    const std::string text = why + ": they are asked at the next update.";
    if (log_ != nullptr)
        log_->log_error(text);
    m_message += text + "\n";
    ++incomplete_;
}

void TNAgent_View_db_listener::name_stored_refusals()
{
    for (const tbs_oid_t &scope : refusals_.rules()) {
        auto asked = asked_.find(scope);
        if (asked == asked_.end() || !asked->second.begun || asked->second.from_gn == 0) {
            // Asked whole, the stream refused again what still does not fit.
            refusals_.clear_stored(scope);
            continue;
        }
        const TNAgent_Load_Rule_Refusals::Stored left = refusals_.stored(scope);
        refusing_scope_ = scope;
        naming_stored_ = true;
        for (const auto &name : left)
            refuse_object(name.first, name.second);
        naming_stored_ = false;
        refusing_scope_ = TBS_OID_NULL;
    }
}

bool TNAgent_View_db_listener::begin_operation(uint32_t operation_gn)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "begin_operation");
    check_stop();
    new_gn_ = operation_gn;
    int status = tarn_db_get_vns_view_gn(&old_gn_);
    if (status != 0) {
        m_message += TNAgent_Util::lib_format(kRowStartUpdate, tbs_strerror(status));
        m_status = TNAgent_Util::map_db_status(status);
        return false;
    }
    ts.trace(2, "old gn %u new gn %u", old_gn_, new_gn_);
    view_ = TNAgent_View_Handler::get_view();
    if (view_ == nullptr) {
        ts.trace(1, "no view is served");
        m_status = TNA_E_MISSING;
        return false;
    }
    ioctl_.reset(new TNAgent_LYRA_Ioctl(view_));
    std::vector<tarn_scope_t> scopes;
    status = TNAgent_View_db::get_scopes(kAllScopes, scopes);
    if (status != 0) {
        m_status = status;
        return false;
    }
    for (const tarn_scope_t &scope : scopes)
        scope_names_[scope.scope_oid] = scope.name;
    return true;
}

bool TNAgent_View_db_listener::begin_scope(const tarn_scope_t &scope)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "begin_scope");
    check_stop();
    ts.trace(2, "scope %s", TNAgent_Util::scope_to_string(scope).c_str());
    current_scope_ = scope;
    current_scope_.gn = new_gn_;
    int status;
    uint32_t gn = 0;
    Asked_scope *asked = nullptr;
    if (in_default_scope()) {
        scope_empty_ = false;
        status = tarn_db_get_def_scope_gn(&gn);
        if (status == 0)
            status = asked_scope(scope.scope_oid, gn, &asked);
        if (status == 0) {
            asked->begun = true;
            status = tarn_db_begin_def_scope(new_gn_);
        }
    } else {
        status = tarn_db_get_lr_scope_gn(&scope.scope_oid, &gn);
        if (status == kNotFound) {
            m_message += TNAgent_Util::lib_format(kRowUnknownScope, oid_text(scope.scope_oid).c_str());
            m_status = TNAgent_Util::map_db_status(status);
            return false;
        }
        int empty = 1;
        if (status == 0)
            status = asked_scope(scope.scope_oid, gn, &asked);
        if (status == 0)
            status = tarn_db_is_lr_scope_empty(&scope.scope_oid, &empty);
        if (status == 0) {
            // From here on the record may hold this update's number: a
            // failure puts back the number the scope was asked from.
            asked->begun = true;
            scope_empty_ = empty != 0;
            // A rule the view holds asked from 0: refused names (or a load
            // cut short) have it sent whole again. One it loaded before may
            // hold no names of its own: listings take them to the default
            // scope.
            // So is one put back to 0 after an update that asked it whole
            // stopped: its record still asks it whole.
            asked->whole_again = asked->from_gn == 0 && (!scope_empty_ || gn != 0 || asked->record_whole);
            status = scope_empty_ ? tarn_db_begin_lr_scope_load(&scope.scope_oid, new_gn_)
                                  : tarn_db_begin_lr_scope_update(&scope.scope_oid, new_gn_);
        }
    }
    if (status != 0) {
        m_message += TNAgent_Util::lib_format(kRowBeginScope, oid_text(scope.scope_oid).c_str(), tbs_strerror(status));
        if (tna_db_is_damage(status) && m_message.find(kRestoreAdvice) == std::string::npos)
            m_message += kRestoreAdvice;
        m_status = TNAgent_Util::map_db_status(status);
        return false;
    }
    return true;
}

bool TNAgent_View_db_listener::begin_vob(const tbs_uuid_t &replica_uuid, const tbs_oid_t &family_oid)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "begin_vob");
    check_stop();
    vob_uuid_ = replica_uuid;
    vob_family_oid_ = family_oid;
    ts.trace(2, "vob_uuid=%s   family_oid=%s", uuid_text(replica_uuid).c_str(), oid_text(family_oid).c_str());
    const uint32_t vob = TNAgent_View_db::vob_handle(replica_uuid);
    int empty = 1;
    int status = tarn_db_is_def_scope_vob_empty(vob, &empty);
    if (status == 0) {
        vob_empty_ = empty != 0;
        status = vob_empty_ ? tarn_db_begin_def_scope_vob_load(vob, new_gn_)
                            : tarn_db_begin_def_scope_vob_update(vob, new_gn_);
    }
    if (status != 0) {
        m_message += TNAgent_Util::lib_format(kRowBeginVob, oid_text(current_scope_.scope_oid).c_str(), uuid_text(replica_uuid).c_str(),
                         tbs_strerror(status));
        m_status = TNAgent_Util::map_db_status(status);
        return false;
    }
    return true;
}

bool TNAgent_View_db_listener::end_vob()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "end_vob");
    check_stop();
    const uint32_t vob = TNAgent_View_db::vob_handle(vob_uuid_);
    int status = vob_empty_ ? tarn_db_end_def_scope_vob_load(vob, new_gn_)
                            : tarn_db_end_def_scope_vob_update(vob, new_gn_);
    if (status != 0) {
        m_message += TNAgent_Util::lib_format(kRowEndVob, oid_text(current_scope_.scope_oid).c_str(), uuid_text(vob_uuid_).c_str(),
                         tbs_strerror(status));
        m_status = TNAgent_Util::map_db_status(status);
    }
    vob_uuid_ = TBS_UUID_NULL;
    return true;
}

bool TNAgent_View_db_listener::end_scope()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "end_scope");
    check_stop();
    // A rule sent whole sent every name of its directories: a name that
    // another rule holds there (below a directory the server moved into
    // this rule) is no longer the server's. The other rule's stream sends
    // no unload of it (its path is no longer that rule's) and its end would
    // confirm it, so it is marked now, before any end, and that end
    // removes it.
    if (!scope_whole_dirs_.empty()) {
        const int status = tarn_db_mark_unsent_names(&current_scope_.scope_oid, scope_whole_dirs_);
        scope_whole_dirs_.clear();
        if (status != 0) {
            m_message += TNAgent_Util::lib_format(kRowEndScope, oid_text(current_scope_.scope_oid).c_str(),
                                                  tbs_strerror(status));
            if (tna_db_is_damage(status))
                m_message += kRestoreAdvice;
            m_status = TNAgent_Util::map_db_status(status);
        }
    }
    finished_scopes_.push_back({current_scope_, scope_empty_});
    std::memset(&current_scope_, 0, sizeof current_scope_);
    return true;
}

// The hijacked file under a name, by treatment: removed, renamed (its new
// name out) or kept (an update leaves it hijacked; an unload makes it a
// view-private file). 0 when there was one, 1002 when there was none.
int TNAgent_View_db_listener::treat_hijack(const tbs_uuid_t &replica_uuid, uint32_t dir_dbid,
                                           const std::string &leaf, bool unload, char *new_name)
{
    new_name[0] = '\0';
    switch (hijack_treatment_) {
    case TNAgent_Util::CONFLICT_OVERWRITE:
        return ns_remove_hijack(&replica_uuid, dir_dbid, leaf.c_str());
    case TNAgent_Util::CONFLICT_RENAME:
        return ns_rename_hijack(&replica_uuid, dir_dbid, leaf.c_str(), new_name);
    default:
        return unload ? ns_unhijack_by_dbid(&replica_uuid, dir_dbid, leaf.c_str())
                      : ns_lookup_hijack(&replica_uuid, dir_dbid, leaf.c_str());
    }
}

bool TNAgent_View_db_listener::mark_returned_hijack(const tbs_uuid_t &replica_uuid, const tbs_oid_t &parent_oid,
                                                    uint32_t dir_dbid, const std::string &leaf,
                                                    const tarn_vstat_t &obj_vstat, const tarn_vstat_t &elem_vstat)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "mark_returned_hijack");
    // A Restore that rebuilt the database while a file's directory was
    // refused past the path limit had no place for the mark of the file the
    // user hijacked there: the user's plain file under the view root tells
    // it, as it tells a Restore. Marked now, the name comes back as the
    // user's, never with the server's version served over the user's bytes.
    if (view_ == nullptr || obj_vstat.vstat.fstat.type != TBS_FTYPE_REG || obj_vstat.checked_out ||
        elem_vstat.checked_out)
        return false;
    uint32_t vob_dbid = 0;
    std::string below;
    if (tarn_db_vob_lookup(&replica_uuid, &vob_dbid) != 0 ||
        !TNAgent_Metadata::stored_path_below_root(vob_dbid, dir_dbid, &below))
        return false;
    const std::string path = TNAgent_Metadata::vob_tag_path(replica_uuid) + below + "/" + leaf;
    struct stat st;
    if (lstat((view_->get_view_root() + path).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    ts.trace(2, "%s: the user's file, back within the path limit, hijacked again", path.c_str());
    const int status = ns_hijack_by_dbid(&replica_uuid, dir_dbid, leaf.c_str(), &obj_vstat.vstat);
    if (status != 0) {
        m_message += TNAgent_Util::lib_format(kRowHijack, path.c_str(), oid_text(parent_oid).c_str(),
                                              tbs_strerror(status));
        m_status = TNAgent_Util::map_db_status(status);
        return false;
    }
    return true;
}

bool TNAgent_View_db_listener::update_object(const tbs_uuid_t &replica_uuid, const tbs_oid_t &parent_oid,
                                             const std::string &object_path, const std::string &prev_version,
                                             const std::string &curr_version, const tarn_vstat_t &obj_vstat,
                                             const tarn_vstat_t &elem_vstat)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "update_object");
    check_stop();
    std::string leaf;
    if (!split_path(object_path, leaf)) {
        m_message += TNAgent_Util::lib_format(kRowSplitPath, object_path.c_str());
        m_status = TNA_E_FAILED;
        return true;
    }
    const view_vstat_t &vs = obj_vstat.vstat;
    ts.trace(2, "update vob %s parent elem %s name \"%s\" obj_oid %s elem_oid (obj) %s elem_oid %s ver-co %d "
                "elem-co %d",
             uuid_text(replica_uuid).c_str(), oid_text(parent_oid).c_str(), leaf.c_str(),
             oid_text(vs.obj_oid).c_str(), oid_text(vs.elem_oid).c_str(), oid_text(elem_vstat.vstat.elem_oid).c_str(),
             static_cast<int>(obj_vstat.checked_out), static_cast<int>(elem_vstat.checked_out));
    const int operation = scope_empty_ ? kOpLoad : kOpUpdate;
    tarn_vstat_t object = obj_vstat;
    tarn_vstat_t element = elem_vstat;
    const tbs_oid_t &scope_parent = in_default_scope() ? vob_family_oid_ : current_scope_.root_oid;
    std::string flush_err;

    if (tbs_oid_cmp(&parent_oid, &scope_parent) == 0 && !is_stored_directory(replica_uuid, parent_oid)) {
        // The VOB's root directory: its leaf is never stored, so only a
        // usable name is flushed.
        const std::string name = leaf_is_entry(leaf) ? leaf : std::string();
        TNAgent_Metadata::flush_entry(ioctl_.get(), replica_uuid, vs.elem_oid, parent_oid, name, object_path,
                                      m_message);
        root_paths_[vs.elem_oid] = object_path.substr(0, object_path.find_last_not_of('/') + 1);
        fit_known_ = false;
        TNAgent_View_db_root_dir root(replica_uuid);
        uint32_t root_dbid = 0;
        uint32_t elem_dbid = 0;
        int status = root.create(&current_scope_.scope_oid, current_scope_.gn, operation, &object, &element,
                                 &root_dbid, &elem_dbid);
        if (status != 0) {
            m_message += TNAgent_Util::lib_format(kRowRootDir, object_path.c_str());
            m_status = status;
            return true;
        }
        ts.trace(2, "new rootdir ver dbid %d elem dbid %d", static_cast<int>(root_dbid),
                 static_cast<int>(elem_dbid));
        if (!prev_version.empty())
            log_line("Updated:", object_path, {prev_version, curr_version}, false);
        else
            log_line("New:", object_path, {curr_version}, false);
        return true;
    }

    if (!leaf_is_entry(leaf)) {
        m_message += TNAgent_Util::lib_format(kRowSplitPath, object_path.c_str());
        m_status = TNA_E_FAILED;
        return true;
    }
    if (refusals_.stored_left() != 0)
        sent_stored_refusal(rclient_printable_name(object_path.data(), object_path.size()), true);
    if (refuse_misplaced(replica_uuid, parent_oid, object_path))
        return true;
    // A directory entered again may change the name its children are
    // checked against.
    if (vs.mtype == kMtypeDirVersion)
        fit_known_ = false;
    uint32_t parent_elem_dbid = 0;
    uint32_t parent_ver_dbid = 0;
    std::string parent_err;
    int status = TNAgent_Metadata::lookup_parent_dir(replica_uuid, parent_oid, object_path, &parent_elem_dbid,
                                                     &parent_ver_dbid, parent_err);
    if (status != 0) {
        // A directory the view refused (its path did not fit) holds none of
        // its entries: once the rule is asked whole (a move made its names
        // fit, or it was refused again), that pass brings it with them. A
        // stream from a number sends no directory that did not change: one
        // the view does not hold (refused under another rule, which a move
        // of a directory above it left behind) comes only so. A directory
        // refused as it first came leaves the database no trace of it: one
        // it never knew is such a directory only while the view leaves out
        // names of the server's; otherwise its record is lost.
        auto asked = asked_.find(current_scope_.scope_oid);
        auto not_held = [&]() {
            const Dir_held held = dir_held(replica_uuid, parent_oid);
            return held == Dir_held::refused || (held == Dir_held::unknown && leaves_out_names());
        };
        if (status == TNA_E_MISSING &&
            (refusals_.asks_whole(current_scope_.scope_oid) ||
             (!in_default_scope() && asked != asked_.end() && asked->second.from_gn != 0 && not_held()))) {
            ts.trace(2, "%s: its directory is not in the view; the rule is asked whole", object_path.c_str());
            note_refused_scope(current_scope_.scope_oid);
            const std::string text = "\"" + object_path + "\" came without its directory, which the view " +
                                     "refused before: they are asked at the next update.";
            if (log_ != nullptr)
                log_->log_error(text);
            m_message += text + "\n";
            ++incomplete_;
            return true;
        }
        m_message += parent_err;
        m_status = status;
        return true;
    }
    ts.trace(4, "parent ver dbid %d elem dbid %d", static_cast<int>(parent_ver_dbid),
             static_cast<int>(parent_elem_dbid));

    char new_name[256];
    int hijack = treat_hijack(replica_uuid, parent_ver_dbid, leaf, false, new_name);
    if (hijack == kNotFound && refusals_.any_rule() &&
        mark_returned_hijack(replica_uuid, parent_oid, parent_ver_dbid, leaf, obj_vstat, elem_vstat))
        hijack = treat_hijack(replica_uuid, parent_ver_dbid, leaf, false, new_name);
    const bool symlink = vs.mtype == kMtypeSymlink;
    if (hijack == 0) {
        switch (hijack_treatment_) {
        case TNAgent_Util::CONFLICT_OVERWRITE:
            log_line("HijackedDeleted:", object_path, {prev_version, curr_version}, symlink);
            break;
        case TNAgent_Util::CONFLICT_RENAME:
            if (log_ != nullptr)
                log_->log_action("HijackedRenamed:", object_path, {prev_version, curr_version}, symlink, new_name);
            break;
        default:
            log_line("HijackedPreserved:", object_path, {prev_version, curr_version}, symlink);
            break;
        }
    } else if (hijack == kNotFound) {
        if (!prev_version.empty())
            log_line("Updated:", object_path, {prev_version, curr_version}, symlink);
        else
            log_line("New:", object_path, {curr_version}, symlink);
    } else {
        // Damage in the way goes first; the add then tries its luck.
        const TNAgent_Update_Damage::In_way damage = drop_damage_in_way(replica_uuid, parent_ver_dbid, leaf, object_path, vs.obj_oid);
        if (damage == TNAgent_Update_Damage::In_way::parent_gone)
            return true;
        if (damage == TNAgent_Update_Damage::In_way::none) {
            m_message += TNAgent_Util::lib_format(kRowHijack, object_path.c_str(), oid_text(parent_oid).c_str(),
                                                  tbs_strerror(hijack));
            m_status = TNA_E_MISSING;
            return true;
        }
    }

    TNAgent_Metadata::flush_entry(ioctl_.get(), replica_uuid, vs.elem_oid, parent_oid, leaf, object_path,
                                  m_message);
    ts.trace(4, "add '%s' parent-ver-dbid %d", leaf.c_str(), static_cast<int>(parent_ver_dbid));
    // A rule asked from a number is sent a directory the server moved
    // alone. Whether the view held its version is read before the add, for
    // such a directory only: the stream brings none of the entries of one
    // it never held.
    auto asked = asked_.find(current_scope_.scope_oid);
    const bool from_number = vs.mtype == kMtypeDirVersion && !in_default_scope() && asked != asked_.end() &&
                             asked->second.from_gn != 0;
    uint32_t held_dbid = 0;
    const bool moved_unheld = from_number && !prev_version.empty() &&
                              !(TNAgent_View_db::obj_oid_to_dbid(&vs.obj_oid, replica_uuid, &held_dbid) &&
                                held_dbid != 0);
    uint32_t dbid = 0;
    uint32_t elem_dbid = 0;
    tbs_oid_t other_scope = TBS_OID_NULL;
    status = TNAgent_View_db::add_db_entry(replica_uuid, vs.mtype, leaf.c_str(), parent_ver_dbid,
                                           &current_scope_.scope_oid, current_scope_.gn, operation, true, &object,
                                           &element, &dbid, &elem_dbid, &other_scope);
    if (status != 0 && !add_over_damage(replica_uuid, parent_oid, parent_ver_dbid, leaf, object_path, operation,
                                        status, &object, &element, &dbid, &elem_dbid, &other_scope))
        return true;
    ts.trace(4, "new object dbid %d elem dbid %d", static_cast<int>(dbid), static_cast<int>(elem_dbid));
    if (vs.mtype == kMtypeDirVersion && !in_default_scope()) {
        if (asked != asked_.end() && asked->second.from_gn == 0) {
            whole_dirs_.emplace(TNAgent_View_db::vob_handle(replica_uuid), dbid);
            scope_whole_dirs_.emplace_back(TNAgent_View_db::vob_handle(replica_uuid), dbid);
        }
    }
    // A directory renamed or moved holds its old name too until the end of
    // the rule that loaded it, and its record may give either.
    if (vs.mtype == kMtypeDirVersion)
        stream_dir_places_[vs.elem_oid] = {parent_ver_dbid, leaf};
    // The default scope is no load rule: a name a lookup brought there is
    // no fault of the configuration.
    if (vs.mtype == kMtypeDirVersion && !oid_is_null(other_scope) &&
        tbs_oid_cmp(&other_scope, &current_scope_.scope_oid) != 0 &&
        tbs_oid_cmp(&other_scope, &TNAgent_View_db::default_scope_oid()) != 0) {
        // Two rules selecting it is a configuration fault the user must
        // repair; a directory the server moved from one rule to the other
        // is none, and the other rule's end removes its old name. Which of
        // the two is known once the scopes have ended (advise_two_scopes).
        two_scopes_.push_back({replica_uuid, dbid, object_path, other_scope, current_scope_.scope_oid, false,
                               vs.obj_oid});
    }
    // One without another name in the view may have come without its
    // entries: new to the server, or moved from a place the view never held
    // (such as one past the path limit, or a rule the configuration had
    // dropped). came_without_entries decides. A moved one the default scope
    // named (a lookup or a listing brought it, here or at its old place)
    // holds only what those brought: the stream adds none of its entries.
    const bool named_by_lookups =
        from_number && !prev_version.empty() &&
        tbs_oid_cmp(&other_scope, &TNAgent_View_db::default_scope_oid()) == 0;
    if (from_number && (!oid_is_null(other_scope) ? tbs_oid_cmp(&other_scope, &current_scope_.scope_oid) != 0
                                                  : prev_version.empty() || moved_unheld))
        entered_dirs_.push_back({replica_uuid, dbid, object_path, other_scope, current_scope_.scope_oid,
                                 moved_unheld || named_by_lookups, vs.obj_oid});
    return true;
}

bool TNAgent_View_db_listener::unload_object(const tbs_uuid_t &replica_uuid, const tbs_oid_t &parent_oid,
                                             const std::string &object_path, const tbs_oid_t &object_oid)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "unload_object");
    check_stop();
    if (oid_is_null(current_scope_.scope_oid))
        ts.trace(1, "Unloading while inside valid scope--not expected!?!");
    std::string leaf;
    if (!split_path(object_path, leaf) || !leaf_is_entry(leaf)) {
        m_message += TNAgent_Util::lib_format(kRowSplitPath, object_path.c_str());
        m_status = TNA_E_FAILED;
        return true;
    }
    if (refusals_.stored_left() != 0)
        settle_stored_refusals(object_path.substr(0, object_path.find_last_not_of('/') + 1), &replica_uuid,
                               &object_oid);
    // A name the directory does not hold (an update that did not commit
    // took it out already) is no place of the view's to refuse.
    bool held = true;
    if (!names_entry_of(replica_uuid, parent_oid, object_path, leaf, object_oid, &held) && held &&
        refuse_misplaced(replica_uuid, parent_oid, object_path))
        return true;
    fit_known_ = false;
    ts.trace(2, "unload vob %s parent elem %s name \"%s\" old_obj_oid %s", uuid_text(replica_uuid).c_str(),
             oid_text(parent_oid).c_str(), leaf.c_str(), oid_text(object_oid).c_str());
    // The server unloads a name below a directory before it sends the
    // directory's rename: one the view does not hold has nothing to unload,
    // and its failed lookup must not hold the whole update back.
    if (dir_held(replica_uuid, parent_oid) != Dir_held::version) {
        ts.trace(2, "the view holds no directory %s: nothing to unload", oid_text(parent_oid).c_str());
        return true;
    }
    TNAgent_Metadata::flush_entry(ioctl_.get(), replica_uuid, object_oid, parent_oid, leaf, object_path, m_message);

    int status = tarn_db_mark_dir_ent_remove(&replica_uuid, &parent_oid, &object_oid, leaf.c_str());
    if (status != 0 && status != kNotFound) {
        m_message += TNAgent_Util::lib_format(kRowMarkRemoved, uuid_text(replica_uuid).c_str(), oid_text(parent_oid).c_str(),
                         object_path.c_str(), tbs_strerror(status));
        m_status = TNAgent_Util::map_db_status(status);
        return true;
    }
    uint32_t parent_elem_dbid = 0;
    uint32_t parent_ver_dbid = 0;
    status = TNAgent_Metadata::lookup_parent_dir(replica_uuid, parent_oid, object_path, &parent_elem_dbid,
                                                 &parent_ver_dbid, m_message);
    if (status != 0) {
        m_status = status;
        return true;
    }
    unloaded_.emplace(parent_ver_dbid, leaf);

    char new_name[256];
    const int hijack = treat_hijack(replica_uuid, parent_ver_dbid, leaf, true, new_name);
    if (hijack == 0) {
        if (log_ != nullptr) {
            switch (hijack_treatment_) {
            case TNAgent_Util::CONFLICT_OVERWRITE:
                log_->log_unload("UnloadDeleted:", object_path);
                break;
            case TNAgent_Util::CONFLICT_RENAME:
                log_->log_unload("UnloadRenamed:", object_path, new_name);
                break;
            default:
                log_->log_unload("UnloadPreserved:", object_path);
                break;
            }
        }
    } else if (hijack == kNotFound) {
        if (log_ != nullptr)
            log_->log_unload("UnloadDeleted:", object_path);
    } else {
        m_message += TNAgent_Util::lib_format(kRowHijack, object_path.c_str(), oid_text(parent_oid).c_str(), tbs_strerror(hijack));
        m_status = TNA_E_MISSING;
    }
    return true;
}

void TNAgent_View_db_listener::process_finished_scope(const tarn_scope_t &scope, bool empty)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "process_finished_scope");
    int status;
    std::vector<tna_db_removed_name> removed;
    if (tbs_oid_cmp(&scope.scope_oid, &TNAgent_View_db::default_scope_oid()) == 0) {
        // Ended with the view's new number (store_view_gn).
        default_ended_ = true;
        return;
    }
    // What this update refused of the rule is stored by its end, in the
    // same transaction: no failure after it can lose it.
    const std::string refused = refusals_.record(scope.scope_oid);
    auto asked = asked_.find(scope.scope_oid);
    if (empty) {
        // A rule the view holds may have come to an empty scope (a listing
        // took its tree to the default scope): asked whole, its load ends as
        // a rule's end sent whole does.
        const bool whole = asked != asked_.end() && asked->second.from_gn == 0;
        status = tarn_db_end_lr_scope_load(&scope.scope_oid, scope.gn, 1, 1, &refused, &removed, whole);
    } else {
        // What was written after the number the scope was asked from and
        // not sent again is gone from the server.
        // A pass at the number the view committed already (the rules
        // asked whole again at once) finds the default scope's names
        // confirmed at that number by the pass before: that confirms no
        // name a rule sent whole no longer holds. A forced or restoring
        // update may be sent the default scope's names again at it.
        const bool gn_committed = old_gn_ == new_gn_ && !every_scope_whole_ && !whole_default_;
        status = tarn_db_end_lr_scope_update_since(&scope.scope_oid, scope.gn,
                                                   asked != asked_.end() ? asked->second.from_gn : old_gn_,
                                                   &removed, &refused, gn_committed);
    }
    if (status != 0) {
        m_message += TNAgent_Util::lib_format(kRowEndScope, oid_text(scope.scope_oid).c_str(), tbs_strerror(status));
        // One damaged entry does not fail an end (forget_removed names it):
        // this is damage no update can pass over.
        if (tna_db_is_damage(status))
            m_message += kRestoreAdvice;
        m_status = TNAgent_Util::map_db_status(status);
    } else {
        // The end committed: the scope is idle at this update's number and
        // holds that number's content whole, whatever fails after it.
        if (asked != asked_.end())
            asked->second.ended = true;
    }
    // Only the directories this stream entered are checked against them
    // (note_dirs_emptied).
    if (!entered_dirs_.empty())
        for (const tna_db_removed_name &r : removed)
            if (r.below.empty() && !uuid_is_null(r.vob))
                emptied_.push_back({r.vob, r.dir_oid, r.name});
    forget_removed(removed);
}

int TNAgent_View_db_listener::store_view_gn()
{
    if (!default_ended_)
        return tarn_db_set_vns_view_gn(new_gn_);
    // The default scope has no number of its own that an update leaves
    // behind: only the view's number says what it holds whole. Its entries
    // written after the number it was asked from and not sent again (a
    // failed update brought them, the server has dropped them since) go,
    // in the transaction that stores the view's number, so that no kill
    // leaves its entries confirmed at a number the view never reached. A
    // restore reloads a view whose numbers it no longer trusts: nothing is
    // taken for unconfirmed there.
    uint32_t since = new_gn_;
    if (!whole_default_) {
        auto asked = asked_.find(TNAgent_View_db::default_scope_oid());
        since = asked != asked_.end() ? asked->second.from_gn : old_gn_;
    }
    std::vector<tna_db_removed_name> removed;
    int status = tarn_db_end_def_scope_set_view_gn(new_gn_, since, &removed);
    forget_removed(removed);
    if (tna_db_is_damage(status))
        m_message += kRestoreAdvice;
    return status;
}

TNAgent_Update_Damage::In_way TNAgent_View_db_listener::drop_damage_in_way(const tbs_uuid_t &replica_uuid,
                                                                           uint32_t parent_ver_dbid,
                                                                           const std::string &leaf,
                                                                           const std::string &object_path,
                                                                           const tbs_oid_t &obj_oid)
{
    std::vector<tna_db_removed_name> dropped;
    const TNAgent_Update_Damage::In_way damage = damage_.drop_in_way(
        replica_uuid, parent_ver_dbid, leaf, object_path, obj_oid, !in_default_scope(), &m_message, &dropped);
    forget_removed(dropped);
    // Nothing can go below a directory that is gone: its rule is asked
    // whole at the next update, which brings it back with its entries.
    if (damage == TNAgent_Update_Damage::In_way::parent_gone)
        note_refused_scope(current_scope_.scope_oid);
    return damage;
}

bool TNAgent_View_db_listener::add_over_damage(const tbs_uuid_t &replica_uuid, const tbs_oid_t &parent_oid,
                                               uint32_t parent_ver_dbid, const std::string &leaf,
                                               const std::string &object_path, int operation, int status,
                                               tarn_vstat_t *object, tarn_vstat_t *element, uint32_t *dbid,
                                               uint32_t *elem_dbid, tbs_oid_t *other_scope)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "add_over_damage");
    // The add's own status says only that it failed: whether damage was in
    // its way is asked of the records themselves.
    const TNAgent_Update_Damage::In_way damage =
        drop_damage_in_way(replica_uuid, parent_ver_dbid, leaf, object_path, object->vstat.obj_oid);
    if (damage == TNAgent_Update_Damage::In_way::parent_gone)
        return false;
    if (damage == TNAgent_Update_Damage::In_way::dropped) {
        status = TNAgent_View_db::add_db_entry(replica_uuid, object->vstat.mtype, leaf.c_str(), parent_ver_dbid,
                                               &current_scope_.scope_oid, current_scope_.gn, operation, true, object,
                                               element, dbid, elem_dbid, other_scope);
        if (status == 0)
            return true;
    }
    ts.trace(1, "Can't add db entry %s/%s (%s): error %d", oid_text(parent_oid).c_str(), leaf.c_str(),
             object_path.c_str(), status);
    m_message += TNAgent_Util::lib_format(kRowAddFailed, object_path.c_str(), oid_text(parent_oid).c_str(),
                                          TNAgent_View_db::status_text(status).c_str());
    m_status = status;
    return false;
}

void TNAgent_View_db_listener::forget_removed(const std::vector<tna_db_removed_name> &removed)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "forget_removed");
    // A listing or a lookup may have read these names while the update ran
    // (after its start dropped the caches): the caches and the driver must
    // forget them and re-read the directories, as for an unloaded name. A
    // failure is reported in the message; the database's removal stands.
    std::set<std::pair<std::string, std::string>> dirs;
    for (const tna_db_removed_name &r : removed) {
        ts.trace(2, "removed at the end: vob %s dir %s name \"%s\"%s", uuid_text(r.vob).c_str(),
                 oid_text(r.dir_oid).c_str(), r.name.c_str(), r.damaged ? " (damaged)" : "");
        if (r.damaged)
            damage_.name_removed(r, &m_message);
        // Below a removed directory: the directory's own report drops it.
        if (uuid_is_null(r.vob) || !r.below.empty())
            continue;
        // A part the database could not resolve is null or empty: only
        // what is known is dropped (the update's start dropped the view's
        // caches whole).
        TNAgent_Metadata::flush_entry(ioctl_.get(), r.vob, r.obj_oid, r.dir_oid, r.name, r.name, m_message);
        if (!oid_is_null(r.dir_oid) && dirs.emplace(uuid_text(r.vob), oid_text(r.dir_oid)).second)
            TNAgent_Metadata::view_inval_parent(r.vob, r.dir_oid, kInvalDir);
    }
}

void TNAgent_View_db_listener::keep_operation()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "keep_operation");
    // A directory this stream brought into a rule without its entries
    // keeps that place (the server's) when the rule is put back, while the
    // stream from the old number does not send those entries again: the
    // rule is asked whole, as a commit would have asked it.
    for (const Entered_dir &dir : entered_dirs_)
        if (came_without_entries(dir)) {
            ts.trace(2, "%s entered %s without its entries: asked whole", dir.path.c_str(),
                     scope_name(dir.scope).c_str());
            whole_at_end_.insert(dir.scope);
        }
    entered_dirs_.clear();
    for (const auto &asked : asked_) {
        // A scope whose end committed holds this update's number whole:
        // put back, the next update would ask it from the old number and
        // take every entry it does not send again for one never confirmed.
        if (!asked.second.begun || asked.second.ended)
            continue;
        const tbs_oid_t &scope = asked.first;
        // What it must not serve leaves with the number put back; a rule
        // whose names past the limit left is asked whole, which refuses and
        // names them again. So is one the commit asked whole for names
        // another rule refused: that rule's end may have committed, and the
        // stream from the old number does not tell them again.
        static const std::vector<tna_db_dir_name> kNone;
        auto out = kept_out_.find(scope);
        const bool rule = tbs_oid_cmp(&scope, &TNAgent_View_db::default_scope_oid()) != 0;
        const bool whole = rule && ((out != kept_out_.end() && !out->second.take_out.empty()) ||
                                    whole_at_end_.count(scope) != 0);
        std::vector<tna_db_removed_name> removed;
        int status = out == kept_out_.end() && !whole
                         ? tarn_db_keep_lr_scope_update(&scope, asked.second.from_gn)
                         : tarn_db_keep_lr_scope_update(&scope, asked.second.from_gn,
                                                        out != kept_out_.end() ? out->second.take_out : kNone,
                                                        out != kept_out_.end() ? out->second.sole : kNone,
                                                        whole ? &TNAgent_Load_Rule_Refusals::whole_record() : nullptr,
                                                        &removed);
        forget_removed(removed);
        if (status != 0) {
            ts.trace(1, "Can't keep scope %s: %s", oid_text(scope).c_str(), tbs_strerror(status));
            m_message += TNAgent_Util::lib_format(kRowEndScope, oid_text(scope).c_str(), tbs_strerror(status));
            if (m_status == 0)
                m_status = TNAgent_Util::map_db_status(status);
        }
    }
}

bool TNAgent_View_db_listener::advise_two_scopes()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "advise_two_scopes");
    // The versions each other rule still holds, read once per rule.
    std::map<tbs_oid_t, std::set<std::pair<uint32_t, uint32_t>>, Oid_less> held;
    for (const Entered_dir &two : two_scopes_) {
        auto it = held.find(two.other);
        if (it == held.end()) {
            std::vector<tna_db_scope_ver> versions;
            const int status = tarn_db_scope_get_versions(&two.other, versions);
            if (status != 0 && status != kNotFound) {
                m_message += TNAgent_Util::format(_tbs_cmsg_tbs_msg_table_adr(), kTbsRowOperationFailed,
                                                  "list a load rule's names", tbs_strerror(status));
                m_status = TNAgent_Util::map_db_status(status);
                return false;
            }
            it = held.emplace(two.other, std::set<std::pair<uint32_t, uint32_t>>()).first;
            for (const tna_db_scope_ver &v : versions)
                it->second.emplace(v.vob, v.nodeid);
        }
        if (it->second.count({TNAgent_View_db::vob_handle(two.vob), two.node}) == 0) {
            ts.trace(2, "%s left %s for %s", two.path.c_str(), scope_name(two.other).c_str(),
                     scope_name(two.scope).c_str());
            continue;
        }
        m_message += TNAgent_Util::lib_format(kRowTwoScopes, two.path.c_str(), scope_name(two.other).c_str(),
                                              scope_name(two.scope).c_str());
    }
    two_scopes_.clear();
    return true;
}

bool TNAgent_View_db_listener::unload_dropped_hijacks()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "unload_dropped_hijacks");
    // A hijacked file whose name left the view unsent (refused, or in a
    // directory refused) keeps its mark for the name's return. A scope
    // asked whole sends every name it holds: one of its directories that
    // holds a mark without the name was sent, without that name, and the
    // scope's end took it out.
    if (whole_dirs_.empty())
        return true;
    std::vector<tnagent_hijack_co_info> found;
    int status = tarn_db_find_hijacks(found);
    if (status != 0) {
        m_message += TNAgent_Util::format(_tbs_cmsg_tbs_msg_table_adr(), kTbsRowOperationFailed,
                                          "list the hijacked files", tbs_strerror(status));
        m_status = TNAgent_Util::map_db_status(status);
        return false;
    }
    for (const tnagent_hijack_co_info &rec : found) {
        const uint32_t vob = TNAgent_View_db::vob_handle(rec.vob_uuid);
        uint32_t dir = 0;
        uint32_t vob_dbid = 0;
        vob_mtype_t mtype = 0;
        if (vob == 0 || tarn_db_vob_lookup(&rec.vob_uuid, &vob_dbid) != 0 ||
            !TNAgent_View_db::obj_oid_to_dbid_mtype(&rec.oid, rec.vob_uuid, &dir, &mtype) || dir == 0)
            continue;
        if (mtype != kMtypeDirVersion && tarn_db_elem_get_ver(vob_dbid, dir, &dir) != 0)
            continue;
        if (whole_dirs_.count({vob, dir}) == 0 || left_view_.count({dir, rec.pathname}) != 0)
            continue;
        uint32_t node = 0;
        tbs_oid_t scope;
        uint32_t gn = 0;
        status = tarn_db_vns_ver_lookup_name(vob_dbid, dir, rec.pathname.c_str(), &node, &mtype, &scope, &gn);
        if (status != kNotFound)
            continue;
        std::string below;
        const std::string path = TNAgent_Metadata::vob_tag_path(rec.vob_uuid) +
                                 (TNAgent_Metadata::stored_path_below_root(vob_dbid, dir, &below) ? below : "/...") +
                                 "/" + rec.pathname;
        ts.trace(2, "hijacked \"%s\": the server no longer holds the name", path.c_str());
        char new_name[256];
        const int hijack = treat_hijack(rec.vob_uuid, dir, rec.pathname, true, new_name);
        if (hijack != 0 && hijack != kNotFound) {
            m_message += TNAgent_Util::lib_format(kRowHijack, path.c_str(), oid_text(rec.oid).c_str(),
                                                  tbs_strerror(hijack));
            m_status = TNA_E_MISSING;
            return false;
        }
        if (hijack == 0 && log_ != nullptr) {
            if (hijack_treatment_ == TNAgent_Util::CONFLICT_OVERWRITE)
                log_->log_unload("UnloadDeleted:", path);
            else if (hijack_treatment_ == TNAgent_Util::CONFLICT_RENAME)
                log_->log_unload("UnloadRenamed:", path, new_name);
            else
                log_->log_unload("UnloadPreserved:", path);
        }
    }
    return true;
}

bool TNAgent_View_db_listener::came_without_entries(const Entered_dir &dir) const
{
    // The stream sent such a directory with what changed in it alone: the
    // rest of its entries the view never held, whatever was refused.
    if (dir.unheld)
        return true;
    // A rule asked whole lost names: an update that stopped may not have
    // begun it yet.
    auto whole_again = [](const Asked_scope &asked) {
        return asked.whole_again || (!asked.begun && asked.from_gn == 0);
    };
    // Without names refused or a rule asked whole, every entry came with
    // its directory.
    bool any = refusals_.any_refuses();
    for (const auto &asked : asked_)
        any = any || whole_again(asked.second);
    if (!any)
        return false;
    // One whose other name the default scope held (lookups and listings
    // take names there) left a tree no rule tells, where names below it may
    // have been refused: with a rule asked whole or names refused in this
    // update, its entries are asked whole too.
    const bool from_default = tbs_oid_cmp(&dir.other, &TNAgent_View_db::default_scope_oid()) == 0;
    if (!from_default && !oid_is_null(dir.other)) {
        auto asked = asked_.find(dir.other);
        return (asked != asked_.end() && whole_again(asked->second)) || refusals_.refuses(dir.other);
    }
    if (from_default)
        return true;
    // A directory new to the view: one the server made sends its entries
    // with it. One whose entries this update took out (a rename put them
    // past the limit) has its refusals stored.
    auto left = left_view_.lower_bound({dir.node, std::string()});
    if (left != left_view_.end() && left->first == dir.node)
        return false;
    uint32_t vob_dbid = 0;
    std::vector<tna_db_sub_ver_name> names;
    return tarn_db_vob_lookup(&dir.vob, &vob_dbid) == 0 && tarn_db_ver_get_sub_names(vob_dbid, dir.node, names) == 0 &&
           names.empty();
}

void TNAgent_View_db_listener::note_dirs_without_entries()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "note_dirs_without_entries");
    // Names a rule refused below a directory that left it were never in the
    // view: only the rule that holds the directory now, sent whole, names
    // them. Where it stands is read at the end, whatever the order of its
    // unload and its new place in the stream, and even when an update that
    // did not commit put it there before (its record then shows no move).
    for (const Settled_dir &dir : settled_dirs_) {
        tbs_oid_t scope = TBS_OID_NULL;
        std::string path;
        const int status = dir_name_scope(dir.vob, dir.elem_oid, &scope, &path);
        if (status == kNotFound)
            continue;
        if (status != 0) {
            m_message += TNAgent_Util::format(_tbs_cmsg_tbs_msg_table_adr(), kTbsRowOperationFailed,
                                              "find the place of a moved directory", tbs_strerror(status));
            m_status = TNAgent_Util::map_db_status(status);
            return;
        }
        if (oid_is_null(scope) || tbs_oid_cmp(&scope, &TNAgent_View_db::default_scope_oid()) == 0)
            continue;
        whole_at_end_.insert(scope);
        if (refusals_.asks_whole(scope))
            continue;
        ts.trace(2, "%s took names refused below it into %s", path.c_str(), scope_name(scope).c_str());
        note_refused_scope(scope);
        const std::string text = "The directory \"" + path + "\" came into the load rule \"" + scope_name(scope) +
                                 "\" with names refused below it: they are asked at the next update.";
        if (log_ != nullptr)
            log_->log_error(text);
        m_message += text + "\n";
        ++incomplete_;
    }
    settled_dirs_.clear();
    // The server sends a directory it moved into a rule alone: its entries
    // did not change. Those of one moved out of a rule with refused names
    // were never in the view, or left it with the rule's end, and are
    // missing until this rule too is asked whole, at the next update.
    // A rule already asked whole next time is noted all the same: a name
    // below the directory that the view never held (refused before) is
    // named only by the rule sent whole, and this update must name it, so
    // the rule is asked whole at once.
    // Those found with their entries stay for note_dirs_emptied.
    std::vector<Entered_dir> with_entries;
    for (const Entered_dir &dir : entered_dirs_) {
        if (came_without_entries(dir))
            note_dir_without_entries(dir);
        else
            with_entries.push_back(dir);
    }
    entered_dirs_.swap(with_entries);
}

void TNAgent_View_db_listener::note_dir_without_entries(const Entered_dir &dir)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "note_dir_without_entries");
    ts.trace(2, "%s entered %s without its entries", dir.path.c_str(), scope_name(dir.scope).c_str());
    note_refused_scope(dir.scope);
    whole_at_end_.insert(dir.scope);
    const std::string text = "The directory \"" + dir.path + "\" came into the load rule \"" +
                             scope_name(dir.scope) + "\" without its entries: they are asked at the next update.";
    if (log_ != nullptr)
        log_->log_error(text);
    m_message += text + "\n";
    ++incomplete_;
}

bool TNAgent_View_db_listener::note_dirs_emptied()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "note_dirs_emptied");
    // The end of the rule a directory left may remove the entries it took
    // along, after note_dirs_without_entries found them. The ends report
    // each name they removed: a directory none of them emptied costs
    // nothing here.
    std::set<tbs_oid_t, Oid_less> asked;
    for (const Entered_dir &dir : entered_dirs_) {
        bool lost = false;
        // A name the stream unloaded or took out went as the server said.
        for (const Emptied &gone : emptied_)
            lost = lost || (tbs_uuid_cmp(&gone.vob, &dir.vob) == 0 && tbs_oid_cmp(&gone.dir, &dir.version) == 0 &&
                            left_view_.count({dir.node, gone.name}) == 0 &&
                            unloaded_.count({dir.node, gone.name}) == 0);
        if (!lost)
            continue;
        note_dir_without_entries(dir);
        asked.insert(dir.scope);
    }
    entered_dirs_.clear();
    emptied_.clear();
    // The rule's end has committed: its record asks it whole now, in a
    // transaction of its own. A kill before it leaves the rule at a number
    // the view never reached, which asks it whole all the same.
    static const std::vector<tna_db_dir_name> kNone;
    for (const tbs_oid_t &scope : asked) {
        const std::string record = refusals_.record(scope);
        const int status = tarn_db_keep_placed_names(&scope, kNone, kNone, &record, nullptr);
        if (status != 0) {
            m_message += TNAgent_Util::lib_format(kRowEndScope, oid_text(scope).c_str(), tbs_strerror(status));
            m_status = TNAgent_Util::map_db_status(status);
            return false;
        }
    }
    return true;
}

int TNAgent_View_db_listener::cleanup_deleted_load_rules()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "cleanup_deleted_load_rules");
    if (dropped_rules_.empty())
        return 0;
    TNAgent_View *view = view_ != nullptr ? view_ : TNAgent_View_Handler::get_view();
    TNAgent_ConfigSpec cache(view != nullptr ? view->get_storage_location() : std::string());
    for (const Dropped_rule &rule : dropped_rules_) {
        ts.trace(2, "Deleting load scope %s", rule.scope.name);
        // A rule whose directory no longer resolves has no root to
        // invalidate: the view-wide invalidation of the update covers it.
        const bool resolved = !oid_is_null(rule.object_oid) && !uuid_is_null(rule.vob_uuid);
        // A damaged entry of the rule's loses its name and the deletion goes
        // on: it would otherwise fail every later update's clean-up.
        std::vector<tna_db_removed_name> damaged;
        int status = resolved ? cache.delete_one_load_scope(rule.scope, true, &rule.object_oid, &rule.vob_uuid,
                                                            &damaged)
                              : cache.delete_one_load_scope(rule.scope, false, nullptr, nullptr, &damaged);
        forget_removed(damaged);
        if (status != 0) {
            ts.trace(1, "Can't delete load scope %s = %d", rule.scope.name, status);
            m_message += TNAgent_Util::lib_format(kRowRemoveRule, rule.scope.name);
            return status;
        }
    }
    dropped_rules_.clear();
    return 0;
}

int TNAgent_View_db_listener::get_lr_metadata()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "get_lr_metadata");
    std::vector<tarn_scope_t> scopes;
    int status = TNAgent_View_db::get_scopes(kLoadRuleScopes, scopes);
    if (status != 0) {
        ts.trace(1, "Can't get load scopes from db");
        return status;
    }
    for (const tarn_scope_t &scope : scopes) {
        ts.trace(4, "Getting metadata for %s", scope.name);
        TNAgent_Metadata resolver(scope.name, scope.name, false);
        status = resolver.run();
        if (status != 0)
            ts.trace(2, "Metadata failed with status %d", status);
    }
    return 0;
}

bool TNAgent_View_db_listener::refuse_object(const std::string &path, const std::string &why)
{
    if (log_ != nullptr)
        log_->log_error("Refused \"" + path + "\" from the server: the name " + why + ".");
    // A refused name is refused again by every later update: it must not
    // keep the rest of this one from committing, or a server that insists
    // on it would hold the view at its old generation for good. The update
    // still answers a failure naming it once it has committed.
    const int status = m_status;
    RClient_Update_Listener::refuse_object(path, why);
    m_status = status;
    // The server sends a name again only when it changes: one refused for
    // any reason (a length, a name the view cannot hold, a path that does
    // not fit its parent) would be missing without a word while every later
    // update succeeds. The scope's end stores it, and each later update
    // names it until the server's names settle it.
    const tbs_oid_t &scope = oid_is_null(current_scope_.scope_oid) ? refusing_scope_ : current_scope_.scope_oid;
    const bool known = naming_stored_ || (refusals_.stored_left() != 0 && sent_stored_refusal(path, false));
    if (!oid_is_null(scope) && tbs_oid_cmp(&scope, &TNAgent_View_db::default_scope_oid()) != 0) {
        refusals_.add_found(scope, path, why);
        // A name newly refused by a stream not sent whole (a rename put it
        // past the limit) may be one of several the server does not send
        // again: the rule is asked whole once, which refuses them all and
        // serves what fits. A rule sent whole has told every name.
        auto asked = asked_.find(scope);
        if (!known && (asked == asked_.end() || asked->second.from_gn != 0))
            refusals_.ask_whole(scope);
        // A name refused for another reason than its path (its version
        // name, its link text) comes back only with the rule sent whole: a
        // stream from a number sends its old version name with it.
        if (why != RCLIENT_PATH_TOO_LONG)
            refusals_.ask_whole(scope);
    }
    return true;
}

bool TNAgent_View_db_listener::leaves_out_names() const
{
    // A rule is kept here once its record named refusals at the start
    // (settled since or asked whole), or this update refused or asks it.
    return refusals_.any_rule();
}

void TNAgent_View_db_listener::note_refused_scope(const tbs_oid_t &scope_oid)
{
    // The default scope is asked from the view's number alone; outside a
    // scope nothing is known to ask again.
    if (!oid_is_null(scope_oid) && tbs_oid_cmp(&scope_oid, &TNAgent_View_db::default_scope_oid()) != 0)
        refusals_.ask_whole(scope_oid);
}

bool TNAgent_View_db_listener::parent_path_name(const tbs_uuid_t &replica_uuid, const tbs_oid_t &parent_oid,
                                                const std::string **name, bool *root)
{
    // Objects of one directory come together: its name is read once.
    if (!fit_known_ || tbs_oid_cmp(&fit_parent_, &parent_oid) != 0 || tbs_uuid_cmp(&fit_vob_, &replica_uuid) != 0) {
        // A VOB root has no name of its own: its path is the one this
        // stream gave it, else the VOB's tag.
        fit_stored_ = TNAgent_Metadata::stored_dir_name(replica_uuid, parent_oid, &fit_parent_name_);
        // A directory this stream renamed carries its new name in its
        // entries' paths, while its record may still give the old one.
        auto placed = stream_dir_places_.find(parent_oid);
        if (fit_stored_ && placed != stream_dir_places_.end())
            fit_parent_name_ = placed->second.leaf;
        fit_root_ = fit_stored_ && fit_parent_name_.empty();
        if (fit_root_) {
            auto it = root_paths_.find(parent_oid);
            fit_parent_name_ = it != root_paths_.end() ? it->second : TNAgent_Metadata::vob_tag_path(replica_uuid);
        }
        fit_parent_ = parent_oid;
        fit_vob_ = replica_uuid;
        fit_known_ = true;
    }
    *name = &fit_parent_name_;
    *root = fit_root_;
    return fit_stored_;
}

bool TNAgent_View_db_listener::refuse_misplaced(const tbs_uuid_t &replica_uuid, const tbs_oid_t &parent_oid,
                                                const std::string &path)
{
    // A parent the database does not hold fails on its own lookup.
    const std::string *name = nullptr;
    bool root = false;
    (void)parent_path_name(replica_uuid, parent_oid, &name, &root);
    if (TNAgent_Metadata::path_fits_parent(path, *name, root))
        return false;
    refuse_object(rclient_printable_name(path.data(), path.size()),
                  RCLIENT_NAME_MISPLACED);
    return true;
}

bool TNAgent_View_db_listener::end_operation()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "end_operation");
    check_stop();
    name_stored_refusals();
    if (m_refused > 0)
        m_message += std::to_string(m_refused) + " objects from the server were refused for their names.\n";
    // The final status of the reply is still to come: the scopes are ended
    // and the new generation number stored by commit_operation, so that a
    // failing status leaves the scopes as an update cut short does.
    ended_ok_ = true;
    return true;
}

bool TNAgent_View_db_listener::commit_operation()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "commit_operation");
    if (gn_stored_)
        return true;
    if (!ended_ok_ || m_status != 0) {
        // What failed or was not delivered must be asked for again.
        ts.trace(1, "update incomplete (status %d); generation number %u kept", m_status, old_gn_);
        if (m_status == 0)
            m_status = TNA_E_FAILED;
        return false;
    }
    // Before the ends: which rules are asked whole next time goes into
    // their ends' refusal records.
    note_dirs_without_entries();
    if (m_status != 0)
        return false;
    for (const Finished_scope &done : finished_scopes_)
        process_finished_scope(done.scope, done.empty);
    finished_scopes_.clear();
    if (m_status != 0 || !note_dirs_emptied())
        return false;
    if (!advise_two_scopes() || !unload_dropped_hijacks())
        return false;
    int status = cleanup_deleted_load_rules();
    if (status != 0) {
        ts.trace(1, "Can't cleanup load scopes marked for deletion %d", status);
        m_status = status;
        return false;
    }
    status = get_lr_metadata();
    if (status != 0) {
        ts.trace(1, "Can't get metadata for load scopes %d", status);
        m_status = status;
        return false;
    }
    status = store_view_gn();
    if (status != 0) {
        ts.trace(1, "Can't end update operation: %s", tbs_strerror(status));
        m_status = TNAgent_Util::map_db_status(status);
        m_message += TNAgent_Util::format(_tbs_cmsg_tbs_msg_table_adr(), kTbsRowOperationFailed, "end update",
                                          tbs_strerror(status));
        return false;
    }
    gn_stored_ = true;
    if (hijack_treatment_ == TNAgent_Util::CONFLICT_OVERWRITE || hijack_treatment_ == TNAgent_Util::CONFLICT_RENAME) {
        status = ns_view_sweep_hijacks(hijack_treatment_, log_);
        if (status != 0) {
            ts.trace(1, "hijack sweep failed with status %d", status);
            m_status = TNAgent_Util::map_db_status(status);
            return false;
        }
    }
    return true;
}
