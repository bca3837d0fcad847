#include "odfs/tarn_agent/TNAgent_SetConfigSpec.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "ks/fileutl_name.h"
#include "odfs/remote_client/get_configspec.h"
#include "odfs/remote_client/set_configspec.h"
#include "odfs/tarn_agent/TNAgent_Config.h"
#include "odfs/tarn_agent/TNAgent_ConfigSpec.h"
#include "odfs/tarn_agent/TNAgent_ConfigSpec_Record.h"
#include "odfs/tarn_agent/TNAgent_LYRA_Ioctl.h"
#include "odfs/tarn_agent/TNAgent_Log.h"
#include "odfs/tarn_agent/TNAgent_Metadata.h"
#include "odfs/tarn_agent/TNAgent_Mountvob.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_Update.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_Handler.h"
#include "odfs/tarn_agent/TNAgent_View_Path.h"
#include "odfs/tarn_agent/TNAgent_View_db.h"
#include "odfs/tarn_agent/TNAgent_msgs.h"
#include "odfs/tnadb/tarn_db_vns.h"
#include "odfs/tnadb/tnagent_vns_scope.h"
#include "odfs/tarn_agent/TraceScope.h"
#include "odfs/xml/qv_xml_doc.h"
#include "odfs/xml/qv_xml_elem.h"
#include "tbs/tbs_uuid.h"

namespace {

const char kClass[] = "TNAgent_SetConfigSpec";
// Catalogue rows.
const int kRowParseError = 7;      // "Parse error in "%s".\n"
const int kRowLookup = 33;         // "Unable to lookup path "%s": %s\n"
const int kRowLoadRules = 48;      // "Failed to retrieve load rules from cache.\n"
const int kRowInProgress = 74;     // "A view update operation is already in progress.\n"
const int kRowNested = 106;        // "Load rules may not be identical or nested: ..."
const int kRowDotDot = 118;        // "Invalid use of ".." in load rule "%s".\n"
const int kRowComment = 121;       // "Comments are not supported in load rules ..."
const int kRowNotChanged = 126;    // "The configuration specification is not changed: ..."
const int kStatusComment = 20054;
const int kStatusBadRule = 20055;
const int kStatusAlreadyInState = 20032;
const int kRowRemoveLoadRule = 53; // "Failed to remove load rule "%s"\n"
// How long a put-back waits for the server before it is left to the next
// request.
const long kPutBackMs = 10000;

std::atomic<bool> &put_back_pending()
{
    static std::atomic<bool> pending{false};
    return pending;
}

// Whether the view's database is damaged or held read-only: its steps of a
// put-back wait for the Restore that loads it again.
bool takes_no_writes(const TNAgent_View *view)
{
    const TNAgent_View_db *db = view->get_view_db();
    return db != nullptr && db->takes_no_writes();
}

// Rules for a message: one line.
std::string joined(const std::vector<std::string> &rules)
{
    std::string out;
    for (const std::string &r : rules)
        out += (out.empty() ? "" : "; ") + r;
    return out;
}

// The non-blank lines of a rules text, each without its blanks at either end.
std::vector<std::string> rule_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::vector<std::string> out;
    TNAgent_Util::tokenize(text, lines, "\n");
    for (const std::string &line : lines) {
        std::string rule = TNAgent_Util::trim(line);
        if (!rule.empty())
            out.push_back(rule);
    }
    return out;
}

std::string scope_name(const tarn_scope_t &scope)
{
    return std::string(scope.name, strnlen(scope.name, sizeof scope.name));
}

std::string scope_id(const tarn_scope_t &scope)
{
    char buf[TBS_UUID_STR_SIZE];
    return tbs_oid_to_str(&scope.scope_oid, buf);
}

bool ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Whether one of two load-rule scopes equals or contains the other.
bool nested(const std::string &a, const std::string &b)
{
    return fileutl_pname_equal_or_parent(a.c_str(), b.c_str()) || fileutl_pname_equal_or_parent(b.c_str(), a.c_str());
}

// The accepted load-rule scopes as a tree of their components (split at
// every separator, backslashes taken for slashes), so that a new scope is
// checked against all of them in time of its own length: the scopes that
// may equal or contain it lie on its path through the tree, those it may
// contain below that path's end. Those candidates are confirmed with the
// pathname comparison itself; the first of them in rule order is the one
// reported, as comparing with every earlier rule in turn would find.
class LoadRuleTree {
public:
    static const size_t kNone = SIZE_MAX;

    // Room for about n more scopes.
    void reserve(size_t n)
    {
        nodes_.reserve(nodes_.size() + 2 * n);
        children_.reserve(children_.size() + 2 * n);
    }

    // The index of the first accepted scope that equals, contains or lies
    // in scope (the nested test with each), or kNone.
    size_t first_nested(const std::string &scope) const
    {
        size_t candidates[2] = {kNone, kNone}; // on the path, below its end
        uint32_t node = kRoot;
        bool whole = true;
        bool several = false;
        for_each_component(scope, [&](std::string_view component) {
            if (!whole)
                return;
            auto child = children_.find(Edge{node, component});
            if (child == children_.end()) {
                whole = false;
                return;
            }
            node = child->second;
            if (nodes_[node].here == kNoScope)
                return;
            // Accepted scopes never nest, so one at most lies on the path
            // unless the comparison and the tree disagree.
            several = several || candidates[0] != kNone;
            candidates[0] = nodes_[node].here;
        });
        if (whole && nodes_[node].below != kNoScope)
            candidates[1] = nodes_[node].below;
        size_t first = kNone;
        for (size_t i : candidates) {
            if (i == kNone)
                continue;
            // A candidate that the comparison denies (a separator's byte
            // inside a multibyte character) leaves the question to the
            // comparison with every scope.
            if (several || !nested(scope, scopes_[i]))
                return first_by_scan(scope);
            first = std::min(first, i);
        }
        return first;
    }

    // Appends scope as the next accepted one.
    void add(const std::string &scope)
    {
        const uint32_t index = static_cast<uint32_t>(scopes_.size());
        scopes_.push_back(scope); // the tree's edges point into it
        uint32_t node = kRoot;
        for_each_component(scopes_.back(), [&](std::string_view component) {
            if (node != kRoot && nodes_[node].below == kNoScope)
                nodes_[node].below = index;
            auto child = children_.emplace(Edge{node, component}, static_cast<uint32_t>(nodes_.size()));
            if (child.second)
                nodes_.push_back(Node());
            node = child.first->second;
        });
        if (nodes_[node].here == kNoScope)
            nodes_[node].here = index;
    }

private:
    struct Node {
        uint32_t here = kNoScope;  // first scope that ends at this node
        uint32_t below = kNoScope; // first scope that ends below it
    };
    // A node's child by its component.
    struct Edge {
        uint32_t parent;
        std::string_view component;
        bool operator==(const Edge &o) const { return parent == o.parent && component == o.component; }
    };
    struct EdgeHash {
        size_t operator()(const Edge &e) const
        {
            return std::hash<std::string_view>()(e.component) ^ (e.parent * 0x9e3779b97f4a7c15ull);
        }
    };
    static const uint32_t kRoot = 0;
    static const uint32_t kNoScope = UINT32_MAX;

    // Every component of a scope in order, empty ones (before a leading or
    // after a trailing or doubled separator) too; either slash separates.
    template <typename Each> static void for_each_component(std::string_view key, Each each)
    {
        for (;;) {
            size_t end = key.find_first_of("/\\");
            each(key.substr(0, end));
            if (end == std::string_view::npos)
                return;
            key.remove_prefix(end + 1);
        }
    }
    size_t first_by_scan(const std::string &scope) const
    {
        for (size_t i = 0; i < scopes_.size(); ++i)
            if (nested(scope, scopes_[i]))
                return i;
        return kNone;
    }

    std::deque<std::string> scopes_;
    std::vector<Node> nodes_ = std::vector<Node>(1);
    std::unordered_map<Edge, uint32_t, EdgeHash> children_;
};

} // namespace

// ---- TNAgent_Update_Holder -------------------------------------------------

TNAgent_Update_Holder::TNAgent_Update_Holder() : update_(new TNAgent_Update(std::vector<std::string>()))
{
}

TNAgent_Update_Holder::~TNAgent_Update_Holder()
{
    // Releases the slot only when this operation took it.
    TNAgent_View::update_end(update_);
    delete update_;
}

int TNAgent_Update_Holder::start(unsigned *gn, bool wait)
{
    return TNAgent_View::update_start(update_, gn, wait) == 1 ? 0 : TNA_E_IN_PROGRESS;
}

// ---- TNAgent_SetConfigSpec -------------------------------------------------

TNAgent_SetConfigSpec::TNAgent_SetConfigSpec(const std::string &request, QvXmlDoc *doc)
    : TNAgent_AbstractOp(request, doc)
{
    supported_version_ = "1.0";
}

TNAgent_SetConfigSpec::TNAgent_SetConfigSpec(const std::string &elem_rules, const std::vector<tarn_scope_t> &scopes)
    : TNAgent_AbstractOp(), elem_rules_(elem_rules), scopes_(scopes)
{
    supported_version_ = "1.0";
}

TNAgent_SetConfigSpec::~TNAgent_SetConfigSpec() = default;

void TNAgent_SetConfigSpec::parse_request()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "parse_request");
    QvXmlElem *root = parse_validate_request(true);
    if (!root)
        return;
    if (QvXmlElem *e = root->take_child("element-rules"))
        elem_rules_ = e->get_text();
    if (QvXmlElem *e = root->take_child("zpm-element-rules"))
        zpm_elem_rules_ = e->get_text();
    if (elem_rules_.empty() && zpm_elem_rules_.empty()) {
        ts.trace(1, "No element rules");
        status_ = TNA_E_BAD_REQUEST;
        set_message(kRowParseError, request_text_.c_str());
        return;
    }
    // Without load rules every cached load rule is marked removed.
    QvXmlElem *load = root->take_child("load-rules");
    if (!load)
        return;
    force_update_ = load->get_attribute("force-update") == "true" ? 1 : 0;
    load_rules_ = load->get_text();
}

void TNAgent_SetConfigSpec::process_request()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "process_request");
    parse_request();
    if (status_ != 0)
        return;
    int status = get_view();
    if (status != 0) {
        ts.trace(1, "get_view error");
        status_ = status;
        return;
    }
    status = get_ioctl();
    if (status != 0) {
        ts.trace(1, "get_ioctl error");
        status_ = status;
        return;
    }
    // Rules a request left to put back go back before new ones are set. A
    // record that cannot be read is replaced by this request's own.
    bool unreadable = false;
    status = complete_put_back(&status_message_, &unreadable);
    if (status != 0 && !unreadable) {
        status_ = status;
        return;
    }
    set_config_spec();
}

std::string &TNAgent_SetConfigSpec::get_response(std::string &out)
{
    return common_response(out);
}

bool TNAgent_SetConfigSpec::ensure_cache()
{
    if (cache_)
        return true;
    if (get_view() == 0)
        cache_.reset(new (std::nothrow) TNAgent_ConfigSpec(view_));
    if (!cache_) {
        status_ = TNA_E_NO_OBJECT;
        return false;
    }
    return true;
}

void TNAgent_SetConfigSpec::format_element_rules(std::vector<std::string> &out)
{
    if (TNAgent_Util::trim(elem_rules_).empty())
        return;
    std::vector<std::string> lines;
    TNAgent_Util::tokenize(elem_rules_, lines, "\n");
    for (const std::string &line : lines)
        if (!line.empty())
            out.push_back(line);
}

void TNAgent_SetConfigSpec::get_one_scope(std::string &scope, const std::string &rule)
{
    size_t at = rule.find("load");
    scope = at == std::string::npos ? std::string() : TNAgent_Util::trim(rule.substr(at + 4));
}

void TNAgent_SetConfigSpec::sanitize_load_rules(std::string &scope)
{
    TNAgent_Util::to_forward_slashes(scope);
    scope = TNAgent_Util::sanitize_path(scope);
}

void TNAgent_SetConfigSpec::format_load_rules(std::vector<std::string> &out)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "format_load_rules");
    if (TNAgent_Util::trim(load_rules_).empty())
        return;
    std::vector<std::string> lines;
    TNAgent_Util::tokenize(load_rules_, lines, "\n");
    // A new rule is checked against every rule in the list, also those it
    // held before, each by the scope it names.
    LoadRuleTree accepted;
    accepted.reserve(out.size() + lines.size());
    auto add_scope_of = [](LoadRuleTree &tree, const std::string &rule) {
        std::string other;
        get_one_scope(other, rule);
        tree.add(other);
    };
    for (const std::string &rule : out)
        add_scope_of(accepted, rule);
    for (const std::string &raw : lines) {
        std::string line = TNAgent_Util::trim(raw);
        if (line.empty())
            continue;
        if (line.find('#') != std::string::npos) {
            status_ = kStatusComment;
            append_message(kRowComment);
            return;
        }
        std::string scope;
        get_one_scope(scope, line);
        sanitize_load_rules(scope);
        if (scope.find("/../") != std::string::npos || scope.compare(0, 3, "../") == 0 || ends_with(scope, "/..") ||
            scope == "..") {
            status_ = kStatusBadRule;
            append_message(kRowDotDot, scope.c_str());
            return;
        }
        const size_t earlier = accepted.first_nested(scope);
        if (earlier != LoadRuleTree::kNone) {
            status_ = kStatusBadRule;
            append_message(kRowNested, out[earlier].c_str(), line.c_str());
            return;
        }
        ts.trace(4, "Load rule %s", scope.c_str());
        out.push_back("load " + scope);
        add_scope_of(accepted, out.back());
    }
}

void TNAgent_SetConfigSpec::get_scopes(std::vector<std::string> &out, const std::vector<std::string> &rules)
{
    for (const std::string &rule : rules) {
        std::string scope;
        get_one_scope(scope, rule);
        if (!scope.empty())
            out.push_back(scope);
    }
}

// The view's cached load-rule scopes; false with the status and row 48 when
// they cannot be read.
bool TNAgent_SetConfigSpec::read_cached_scopes(std::vector<tarn_scope_t> &cached)
{
    if (!ensure_cache())
        return false;
    int status = cache_->get_cached_load_scopes(cached);
    if (status != 0) {
        status_ = status;
        append_message(kRowLoadRules);
        return false;
    }
    return true;
}

void TNAgent_SetConfigSpec::sort_load_rules(const std::vector<std::string> &scopes)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "sort_load_rules");
    // Sorting against a partial list would leave stale scopes unmarked and
    // add every rule again: the caller stops on a failure here.
    std::vector<tarn_scope_t> cached;
    if (!read_cached_scopes(cached))
        return;
    ts.trace(4, "# of new load scopes = %d, # of cached load scopes = %d", static_cast<int>(scopes.size()),
             static_cast<int>(cached.size()));
    const std::unordered_set<std::string> wanted(scopes.begin(), scopes.end());
    std::unordered_set<std::string> known;
    for (const tarn_scope_t &c : cached) {
        std::string name = scope_name(c);
        known.insert(name);
        if (wanted.count(name) == 0) {
            ts.trace(4, "Delete %s", name.c_str());
            rules_to_delete_.push_back(name);
        }
    }
    for (const std::string &s : scopes) {
        if (known.count(s) == 0) {
            ts.trace(4, "Adding %s", s.c_str());
            rules_to_add_.push_back(s);
        }
    }
}

void TNAgent_SetConfigSpec::set_config_spec()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "set_config_spec");
    ts.trace(4, "Load rules = %s", load_rules_.c_str());
    ts.trace(4, "Element rules = %s", elem_rules_.c_str());
    std::vector<std::string> elem_list;
    std::vector<std::string> load_list;
    format_element_rules(elem_list);
    format_load_rules(load_list);
    if (status_ != 0)
        return;
    int status = get_view();
    if (status != 0) {
        status_ = status;
        return;
    }
    std::vector<std::string> scopes;
    get_scopes(scopes, load_list);
    sort_load_rules(scopes);
    if (status_ != 0)
        return;
    status_ = get_view();
    if (status_ != 0)
        return;

    // Released by the holder's destructor on every path below.
    TNAgent_Update_Holder holder;
    if (holder.start(nullptr, false) != 0) {
        status_ = TNA_E_IN_PROGRESS;
        append_message(kRowInProgress);
        return;
    }
    // What the server and the view hold now, recorded before the server is
    // changed: a refused config spec changes nothing, also when the agent
    // is stopped before it has put all of it back.
    cspec_put_back record;
    if (!read_server_rules(record.old_elem, record.old_load) || !ensure_cache() || !record_view_state(record))
        return;
    record.new_elem = elem_list;
    record.new_load = load_list;
    TNAgent_View_Path::Fd dir(view_->open_storage_dir());
    const int written = dir.valid() ? cspec_record_write(dir.get(), record) : errno;
    if (written != 0) {
        status_ = TNA_E_WRITE;
        append_message(TNA_LIB_CSPEC_NOT_RECORDED, cspec_record_path(view_->get_storage_location()).c_str(),
                       std::strerror(written));
        return;
    }
    TNAgent_Util::kill_point("setconfigspec.recorded");

    Set_ConfigSpec cmd(view_->view_uuid(), elem_list, load_list, force_update_ != 0);
    cmd.run();
    int server_status = 0;
    status_ = cmd.check_rpc_status(TNAgent_Log::get_instance(view_->get_storage_location()), status_message_,
                                   server_status);
    ts.trace(4, "Returning from wan request %d", status_);
    TNAgent_Util::kill_point("setconfigspec.sent");
    // The server answered that it refused them: it holds its rules still.
    // A call that failed on the way may have reached it all the same.
    const bool server_unchanged = status_ == TNA_E_REMOTE_STATUS;
    if (status_ == 0) {
        vob_tags_ = cmd.get_load_rule_vob_tags();
        if (force_update_ && cmd.view_info_received()) {
            ts.trace(4, "New CUO_GN = %u", cmd.get_current_operation_gn());
            TNAgent_View::set_current_gn(cmd.get_current_operation_gn(), true);
        }
    }
    // What the view showed may have changed whatever the server answered.
    TNAgent_Metadata::view_inval_view(ioctl_, true, true, false);

    // The new scopes are looked up before the view takes any of the rules.
    if (status_ == 0 && !rules_to_add_.empty()) {
        mount_vobs();
        TNAgent_Util::kill_point("setconfigspec.mounted");
        if (status_ == 0)
            get_metadata(rules_to_add_);
    }
    if (status_ == 0) {
        if (cache_->save_elem_rules(elem_rules_) != 0) {
            status_ = TNA_E_WRITE;
            status_message_ += cache_->get_error_message();
        } else {
            handle_load_rules();
        }
    }
    if (status_ == 0) {
        TNAgent_Util::kill_point("setconfigspec.applied");
        const int removed = cspec_record_remove(dir.get());
        if (removed == 0)
            return;
        // Left in place it would take back the new rules at the next start.
        status_ = TNA_E_WRITE;
        status_message_ += TNAgent_Util::format("Unable to remove \"%s\": %s.\n",
                                                cspec_record_path(view_->get_storage_location()).c_str(),
                                                std::strerror(removed));
    }
    if (server_unchanged) {
        TNAgent_View::keep_served_gn(record.gn);
        if (cspec_record_remove(dir.get()) == 0)
            return;
    }
    std::string why;
    const int put = put_back(view_, ioctl_, dir.get(), record, &why);
    status_message_ += why;
    if (put == 0)
        append_message(kRowNotChanged);
    else
        put_back_pending() = true;
}

bool TNAgent_SetConfigSpec::record_view_state(cspec_put_back &record)
{
    const int cached_status = cache_->get_cached_elem_rules(record.cached);
    if (cached_status != 0 && cached_status != TNA_E_NOT_FOUND) {
        status_ = cached_status;
        status_message_ += cache_->get_error_message();
        return false;
    }
    record.had_cached = cached_status == 0;
    record.gn = TNAgent_View::get_current_gn();
    for (const auto &mounted : TNAgent_Config::getInstance()->get_all_mount_info())
        record.mounts.push_back(mounted.first);
    record.added = rules_to_add_;
    for (const std::string &name : rules_to_delete_) {
        tarn_scope_t scope;
        std::memset(&scope, 0, sizeof scope);
        int busy = 0;
        uint32_t done_gn = 0;
        if (tarn_db_get_scope_by_name(name.c_str(), &scope) == 0 &&
            tarn_db_get_lr_scope_done(&scope.scope_oid, &busy, &done_gn) != 0)
            busy = 0;
        record.marked.push_back(name);
        record.marked_states.push_back(busy != 0 ? TNA_DB_SCOPE_BUSY : TNA_DB_SCOPE_IDLE);
    }
    return true;
}

bool TNAgent_SetConfigSpec::read_server_rules(std::vector<std::string> &elem, std::vector<std::string> &load)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "read_server_rules");
    Get_ConfigSpec cmd(view_->view_uuid());
    cmd.run();
    int server_status = 0;
    status_ = cmd.check_rpc_status(TNAgent_Log::get_instance(view_->get_storage_location()), status_message_,
                                   server_status);
    ts.trace(4, "Status from Get_ConfigSpec %d", status_);
    if (status_ != 0)
        return false;
    elem = rule_lines(cmd.get_elem_rules());
    load = rule_lines(cmd.get_load_rules());
    return true;
}

int TNAgent_SetConfigSpec::put_back(TNAgent_View *view, TNAgent_LYRA_Ioctl *ioctl, int dirfd,
                                    const cspec_put_back &record, std::string *message, Put_Back_Db db)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "put_back");
    // A database about to be loaded again, or one that takes no writes, is
    // not written: the rest is put back all the same, so that the Restore
    // loads the earlier rules.
    const bool keep_db = db == Put_Back_Db::rebuilt || takes_no_writes(view);
    // The view's side first: it needs no server.
    std::string view_why;
    int view_status = 0;
    TNAgent_ConfigSpec cache(view);
    std::string now;
    const int now_status = record.server_back ? 0 : cache.get_cached_elem_rules(now);
    if (!record.server_back && ((now_status == 0 && (!record.had_cached || now != record.cached)) ||
                                (now_status != 0 && record.had_cached))) {
        if (cache.save_elem_rules(record.cached) != 0)
            view_status = TNA_E_WRITE;
    }
    if (!keep_db && !record.added.empty() && cache.delete_load_rules(record.added, false, false) != 0 &&
        view_status == 0)
        view_status = TNA_E_FAILED;
    for (size_t i = 0; !keep_db && i < record.marked.size(); i++) {
        tarn_scope_t scope;
        std::memset(&scope, 0, sizeof scope);
        if (tarn_db_get_scope_by_name(record.marked[i].c_str(), &scope) != 0)
            continue;
        const int rc = tarn_db_unmark_lr_scope_removed(&scope.scope_oid, record.marked_states[i]);
        if (rc != 0) {
            view_why += TNAgent_Util::lib_format(kRowRemoveLoadRule, record.marked[i].c_str());
            if (view_status == 0)
                view_status = TNAgent_Util::map_db_status(rc);
        }
    }
    view_why += cache.get_error_message();
    // The VOBs only the refused rules brought in leave the view again.
    const std::unordered_set<std::string> before(record.mounts.begin(), record.mounts.end());
    for (const auto &mounted : TNAgent_Config::getInstance()->get_all_mount_info()) {
        if (record.server_back || before.count(mounted.first) != 0)
            continue;
        TNAgent_Mountvob op(mounted.first);
        if (op.unmount_vob() != 0) {
            view_why += op.get_status_message();
            if (view_status == 0)
                view_status = op.get_status();
        }
    }
    if (!record.server_back)
        TNAgent_View::keep_served_gn(record.gn);

    // Bounded: a server that stalls leaves the put-back to the next request
    // instead of holding the view's update slot.
    int status = 0;
    std::string server_why;
    TNAgent_Log *log = TNAgent_Log::get_instance(view->get_storage_location());
    if (!record.server_back) {
        Set_ConfigSpec cmd(view->view_uuid(), record.old_elem, record.old_load, false);
        cmd.set_closing_limit(kPutBackMs);
        cmd.run();
        int server_status = 0;
        status = cmd.check_rpc_status(log, server_why, server_status);
        ts.trace(4, "Status from putting back the rules %d", status);
    }
    // The view shows what the server's rules select again.
    TNAgent_Metadata::view_inval_view(ioctl, true, true, false);
    if (status == 0 && view_status == 0) {
        // What is left for a database that takes no writes stays recorded.
        const bool whole = !keep_db || db == Put_Back_Db::rebuilt;
        cspec_put_back left = record;
        left.server_back = true;
        const int kept = whole ? cspec_record_remove(dirfd) : cspec_record_write(dirfd, left);
        if (kept == 0)
            return 0;
        view_status = TNA_E_WRITE;
        view_why += TNAgent_Util::format(whole ? "Unable to remove \"%s\": %s.\n" : "Unable to write \"%s\": %s.\n",
                                         cspec_record_path(view->get_storage_location()).c_str(),
                                         std::strerror(kept));
    }
    std::string said;
    if (status != 0) {
        std::string reason = TNAgent_Util::trim(server_why);
        if (reason.empty())
            reason = TNAgent_Util::format("status %d", status);
        said += TNAgent_Util::lib_format(TNA_LIB_CSPEC_SERVER_HOLDS_REFUSED, joined(record.new_elem).c_str(),
                                         joined(record.new_load).c_str(), reason.c_str());
    }
    if (view_status != 0)
        said += TNAgent_Util::lib_format(TNA_LIB_CSPEC_VIEW_NOT_PUT_BACK, TNAgent_Util::trim(view_why).c_str());
    log->write_log(TNA_LOG_ERROR, "%s", said.c_str());
    *message += said;
    return status != 0 ? status : view_status;
}

int TNAgent_SetConfigSpec::complete_put_back(std::string *message, bool *unreadable, Put_Back_Db db)
{
    // A database loaded again looks for a record also when none is pending:
    // one whose database steps were left to it is removed.
    const bool rebuilt = db == Put_Back_Db::rebuilt;
    if (!rebuilt && !put_back_pending().load(std::memory_order_acquire))
        return 0;
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "complete_put_back");
    // One request puts back; the others wait for it (its server call is
    // bounded) and find it done, or say why not.
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    if ((!rebuilt && !put_back_pending().load()) || !TNAgent_View_Handler::has_view())
        return 0;
    TNAgent_View *view = TNAgent_View_Handler::get_view();
    const std::string path = cspec_record_path(view->get_storage_location());
    TNAgent_View_Path::Fd dir(view->open_storage_dir());
    cspec_put_back record;
    bool found = false;
    const int read = dir.valid() ? cspec_record_read(dir.get(), &record, &found) : errno;
    if (read == 0 && !found) {
        put_back_pending() = false;
        return 0;
    }
    if (read != 0) {
        *message += TNAgent_Util::lib_format(TNA_LIB_CSPEC_RECORD_UNREADABLE, path.c_str(), std::strerror(read));
        if (unreadable != nullptr)
            *unreadable = true;
        return TNA_E_FAILED;
    }
    // Only the database's steps are left, and the database takes no writes:
    // they wait for the Restore, or a start that finds it writable.
    if (record.server_back && !rebuilt && takes_no_writes(view)) {
        put_back_pending() = false;
        return 0;
    }
    TNAgent_Update_Holder holder;
    if (holder.start(nullptr, false) != 0) {
        *message += TNAgent_Util::lib_format(kRowInProgress);
        return TNA_E_IN_PROGRESS;
    }
    TNAgent_LYRA_Ioctl ioctl(view);
    const int status = put_back(view, &ioctl, dir.get(), record, message, db);
    ts.trace(2, "Status from the put-back %d", status);
    if (status != 0)
        return status;
    put_back_pending() = false;
    // Said when the server's rules went back.
    if (record.server_back)
        return 0;
    // A request stopped by a kill never replied: the user and the log learn
    // here what became of it.
    const std::string done = TNAgent_Util::format(
        "A config spec that did not succeed is put back: the server holds the earlier rules "
        "again (element rules \"%s\"; load rules \"%s\"), not those it was sent (element rules \"%s\"; load "
        "rules \"%s\").\n",
        joined(record.old_elem).c_str(), joined(record.old_load).c_str(), joined(record.new_elem).c_str(),
        joined(record.new_load).c_str());
    TNAgent_Log::get_instance(view->get_storage_location())->write_log(TNA_LOG_WARN, "%s", done.c_str());
    *message += done;
    return 0;
}

void TNAgent_SetConfigSpec::put_back_at_start(std::string *message)
{
    // Only a record left by a stopped agent can be in the storage now.
    put_back_pending() = true;
    complete_put_back(message);
}

void TNAgent_SetConfigSpec::handle_load_rules()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "handle_load_rules");
    if (!ensure_cache())
        return;
    // Added first, marked removed after: the added scopes can be taken out
    // again when a later step fails.
    // What they change is put back from the record when a step fails.
    int status = rules_to_add_.empty() ? 0 : cache_->add_load_rules(rules_to_add_);
    if (status == 0 && !rules_to_delete_.empty())
        status = cache_->delete_load_rules(rules_to_delete_, true, false);
    if (status != 0) {
        status_ = status;
        status_message_ += cache_->get_error_message();
    }
}

void TNAgent_SetConfigSpec::mount_vobs()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "mount_vobs");
    for (std::string &tag : vob_tags_) {
        TNAgent_Util::to_forward_slashes(tag);
        ts.trace(4, "Attempting to mount %s", tag.c_str());
        TNAgent_Mountvob op(tag);
        int status = op.process_vob();
        if (status != 0 && status != kStatusAlreadyInState)
            status_ = status;
    }
}

void TNAgent_SetConfigSpec::get_metadata(const std::vector<std::string> &paths)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "get_metadata");
    for (const std::string &path : paths) {
        ts.trace(4, "Lookup load scope %s", path.c_str());
        TNAgent_Metadata md(path, path, false);
        int status = md.run();
        if (status != 0) {
            status_ = status;
            append_message(kRowLookup, path.c_str(), md.get_error_text().c_str());
            ts.trace(2, "Message = %s", status_message_.c_str());
        }
    }
}

void TNAgent_SetConfigSpec::get_metadata(const std::vector<tarn_scope_t> &scopes)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "get_metadata(scope)");
    std::vector<std::string> paths;
    for (const tarn_scope_t &scope : scopes) {
        ts.trace(4, "Get metadata for %s", scope_name(scope).c_str());
        paths.push_back(scope_name(scope));
    }
    get_metadata(paths);
}

void TNAgent_SetConfigSpec::handle_load_scopes()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "handle_load_scopes");
    std::vector<tarn_scope_t> cached;
    if (!read_cached_scopes(cached))
        return;
    ts.trace(4, "# of frz load scopes = %d, # of cached load scopes = %d", static_cast<int>(scopes_.size()),
             static_cast<int>(cached.size()));
    std::vector<tarn_scope_t> to_delete;
    std::vector<tarn_scope_t> to_add;
    std::vector<tarn_scope_t> to_replace;
    // The first record of the scope list under each path.
    std::unordered_map<std::string, const tarn_scope_t *> wanted;
    for (const tarn_scope_t &s : scopes_)
        wanted.emplace(scope_name(s), &s);
    std::unordered_set<std::string> known;
    for (const tarn_scope_t &c : cached) {
        std::string name = scope_name(c);
        ts.trace(4, "Looking for %s (%s) in new list", name.c_str(), scope_id(c).c_str());
        auto found = wanted.find(name);
        if (found == wanted.end()) {
            to_delete.push_back(c);
        } else if (!tbs_oid_eq(&found->second->scope_oid, &c.scope_oid)) {
            to_delete.push_back(c);
            to_replace.push_back(*found->second);
        }
        known.insert(std::move(name));
    }
    for (const tarn_scope_t &s : scopes_) {
        std::string name = scope_name(s);
        ts.trace(4, "Looking for %s (%s) in cached list", name.c_str(), scope_id(s).c_str());
        if (known.count(name) == 0)
            to_add.push_back(s);
    }
    int status = 0;
    if (!to_delete.empty() && (status = cache_->delete_load_scopes(to_delete, true)) != 0) {
        status_ = status;
        status_message_ += cache_->get_error_message();
        return;
    }
    if (!to_add.empty()) {
        if ((status = cache_->add_load_scopes(to_add)) != 0) {
            status_ = status;
            status_message_ += cache_->get_error_message();
        } else {
            mount_vobs();
            if (status_ == 0)
                get_metadata(to_add);
        }
    }
    // The old records left through the delete list by their old ids; the
    // new ones are only added (removing them first would fail on an id the
    // database does not hold and lose the scope).
    if (!to_replace.empty() && (status = cache_->add_load_scopes(to_replace)) != 0) {
        status_ = status;
        status_message_ += cache_->get_error_message();
    }
}

int TNAgent_SetConfigSpec::restore_config_spec()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "restore_config_spec");
    for (const tarn_scope_t &s : scopes_)
        ts.trace(4, "Load rule = [%s][%s]", scope_name(s).c_str(), scope_id(s).c_str());
    ts.trace(4, "Elem rule string = [%s]", elem_rules_.c_str());
    int status = get_view();
    if (status != 0) {
        status_ = status;
        return status_;
    }
    if (!ensure_cache())
        return status_;
    if (cache_->save_elem_rules(elem_rules_) != 0) {
        status_ = TNA_E_WRITE;
        status_message_ += cache_->get_error_message();
        return status_;
    }
    handle_load_scopes();
    return status_;
}
