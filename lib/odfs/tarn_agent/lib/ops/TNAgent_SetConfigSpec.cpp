#include "odfs/tarn_agent/TNAgent_SetConfigSpec.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <new>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "ks/fileutl_name.h"
#include "odfs/remote_client/get_configspec.h"
#include "odfs/remote_client/set_configspec.h"
#include "odfs/tarn_agent/TNAgent_ConfigSpec.h"
#include "odfs/tarn_agent/TNAgent_Log.h"
#include "odfs/tarn_agent/TNAgent_Metadata.h"
#include "odfs/tarn_agent/TNAgent_Mountvob.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_Update.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_View.h"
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
// A cache step that failed; the cache's own message says which.
const int kStatusCacheFailed = 1;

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
    // What the server and the view hold now, put back when a step after the
    // server's change refuses the new rules: a refused config spec changes
    // nothing.
    std::vector<std::string> old_elem;
    std::vector<std::string> old_load;
    if (!read_server_rules(old_elem, old_load))
        return;
    if (!ensure_cache())
        return;
    std::string old_cached;
    const int cached_status = cache_->get_cached_elem_rules(old_cached);
    if (cached_status != 0 && cached_status != TNA_E_NOT_FOUND) {
        status_ = kStatusCacheFailed;
        status_message_ += cache_->get_error_message();
        return;
    }

    Set_ConfigSpec cmd(view_->view_uuid(), elem_list, load_list, force_update_ != 0);
    cmd.run();
    int server_status = 0;
    status_ = cmd.check_rpc_status(TNAgent_Log::get_instance(view_->get_storage_location()), status_message_,
                                   server_status);
    ts.trace(4, "Returning from wan request %d", status_);
    if (status_ == 0)
        vob_tags_ = cmd.get_load_rule_vob_tags();
    if (force_update_ && cmd.view_info_received()) {
        ts.trace(4, "New CUO_GN = %u", cmd.get_current_operation_gn());
        TNAgent_View::set_current_gn(cmd.get_current_operation_gn(), true);
    }
    // What the view showed may have changed whatever the server answered.
    TNAgent_Metadata::view_inval_view(ioctl_, true, true, false);
    if (status_ != 0)
        return;

    // The new scopes are looked up before the view takes any of the rules.
    if (!rules_to_add_.empty()) {
        mount_vobs();
        if (status_ == 0)
            get_metadata(rules_to_add_);
    }
    bool saved = false;
    if (status_ == 0) {
        if (cache_->save_elem_rules(elem_rules_) != 0) {
            status_ = kStatusCacheFailed;
            status_message_ += cache_->get_error_message();
        } else {
            saved = true;
            handle_load_rules();
        }
    }
    if (status_ == 0)
        return;
    if (saved && cache_->save_elem_rules(old_cached) != 0)
        status_message_ += cache_->get_error_message();
    // The VOBs only the new rules brought in leave the view again.
    for (const std::string &tag : mounted_here_) {
        TNAgent_Mountvob op(tag);
        if (op.unmount_vob() != 0)
            status_message_ += op.get_status_message();
    }
    put_back_server_rules(old_elem, old_load);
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

void TNAgent_SetConfigSpec::put_back_server_rules(const std::vector<std::string> &elem,
                                                  const std::vector<std::string> &load)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "put_back_server_rules");
    Set_ConfigSpec cmd(view_->view_uuid(), elem, load, false);
    cmd.run();
    int server_status = 0;
    std::string message;
    const int status = cmd.check_rpc_status(TNAgent_Log::get_instance(view_->get_storage_location()), message,
                                            server_status);
    ts.trace(4, "Status from putting back the rules %d", status);
    // The view shows what the server's rules select again.
    TNAgent_Metadata::view_inval_view(ioctl_, true, true, false);
    if (status != 0)
        status_message_ += message;
    else
        append_message(kRowNotChanged);
}

void TNAgent_SetConfigSpec::handle_load_rules()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "handle_load_rules");
    if (!ensure_cache())
        return;
    // Added first, marked removed after: the added scopes can be taken out
    // again when a later step fails.
    if (!rules_to_add_.empty() && cache_->add_load_rules(rules_to_add_) != 0) {
        status_ = kStatusCacheFailed;
        status_message_ += cache_->get_error_message();
        remove_added_rules();
        return;
    }
    if (!rules_to_delete_.empty() && cache_->delete_load_rules(rules_to_delete_, true, false) != 0) {
        status_ = kStatusCacheFailed;
        status_message_ += cache_->get_error_message();
        remove_added_rules();
    }
}

void TNAgent_SetConfigSpec::remove_added_rules()
{
    TNAgent_ConfigSpec undo(view_);
    if (!rules_to_add_.empty() && undo.delete_load_rules(rules_to_add_, false, false) != 0)
        status_message_ += undo.get_error_message();
}

void TNAgent_SetConfigSpec::mount_vobs()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "mount_vobs");
    for (std::string &tag : vob_tags_) {
        TNAgent_Util::to_forward_slashes(tag);
        ts.trace(4, "Attempting to mount %s", tag.c_str());
        TNAgent_Mountvob op(tag);
        int status = op.process_vob();
        if (status == 0)
            mounted_here_.push_back(tag);
        else if (status != kStatusAlreadyInState)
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
    if (!to_delete.empty() && cache_->delete_load_scopes(to_delete, true) != 0) {
        status_ = kStatusCacheFailed;
        status_message_ += cache_->get_error_message();
        return;
    }
    if (!to_add.empty()) {
        if (cache_->add_load_scopes(to_add) != 0) {
            status_ = kStatusCacheFailed;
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
    if (!to_replace.empty() && cache_->add_load_scopes(to_replace) != 0) {
        status_ = kStatusCacheFailed;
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
        status_ = kStatusCacheFailed;
        status_message_ += cache_->get_error_message();
        return status_;
    }
    handle_load_scopes();
    return status_;
}
