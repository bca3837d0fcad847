/*
 * Keeps a view's rules text in two files of its storage directory, and its load rules as scopes in
 * the database. Text is written by save_rules and read back by get_rules, both of which reach the
 * file through a directory descriptor from open_storage. Lists of load rules are worked through in
 * order up to the first failure, and entries already handled stay as they are. Outright removal,
 * by scope or by name, ends in delete_one_load_scope, which can also invalidate the rule's root
 * object. Methods return 0 or a status, and text about failures gathers in error_.
 */
#include "odfs/tarn_agent/TNAgent_ConfigSpec.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "odfs/tarn_agent/TNAgent_LYRA_Ioctl.h"
#include "odfs/tarn_agent/TNAgent_Metadata.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_Handler.h"
#include "odfs/tarn_agent/TNAgent_View_Path.h"
#include "odfs/tarn_agent/TNAgent_View_db.h"
#include "odfs/tarn_agent/TNAgent_msgs.h"
#include "odfs/tarn_agent/TraceScope.h"
#include "odfs/tnadb/tarn_db_vns.h"
#include "tbs/tbs_status.h"

namespace {

const char kClass[] = "TNAgent_ConfigSpec";
const char kElemRulesFile[] = ".config_spec";
const char kZpmElemRulesFile[] = ".config_spec_zpm";

// Catalogue rows of the agent library.
const int kRowCacheWrite = 46;
const int kRowAddLoadRule = 52;
const int kRowRemoveLoadRule = 53;

// The scope list that leaves out the database's first (default) scope.
const int kLoadRuleScopes = 1;
// Invalidation kind of a removed load rule's root.
const int kInvalRemovedLoadRule = 13;
// Rules files are written for the agent's user alone to change.
const int kRulesFileMode = 0644;

using TNAgent_Util::oid_text;
using TNAgent_Util::uuid_text;

// Lets a unique_ptr close the stream on every way out of get_rules. unique_ptr skips its deleter
// for a null pointer, so fclose is not reached when the open failed.
struct File_Closer {
    void operator()(FILE *f) const { std::fclose(f); }
};

} // namespace

// The view is dereferenced here, so it must not be null; the pointer is only borrowed and has to
// outlive this object.
TNAgent_ConfigSpec::TNAgent_ConfigSpec(TNAgent_View *view) : view_(view), storage_(view->get_storage_location()) {}

TNAgent_ConfigSpec::TNAgent_ConfigSpec(const std::string &storage) : storage_(storage) {}

// Gives a descriptor for the caller to own, which both callers do by wrapping it in an Fd. Without
// a view the directory is opened by path with O_PATH, which is enough as a base for opening names
// below it but not for listing it.
int TNAgent_ConfigSpec::open_storage() const
{
    return view_ != nullptr ? view_->open_storage_dir() : open(storage_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

TNAgent_ConfigSpec::~TNAgent_ConfigSpec() = default;

// The result serves only traces and error messages; the files themselves are opened by name below
// the directory descriptor. Storage "/a/b" and "/a/b/" both give "/a/b/.config_spec".
std::string TNAgent_ConfigSpec::path_of(const std::string &file_name) const
{
    if (!storage_.empty() && (storage_.back() == '/' || storage_.back() == '\\'))
        return storage_ + file_name;
    return storage_ + "/" + file_name;
}

int TNAgent_ConfigSpec::get_cached_elem_rules(std::string &text)
{
    return get_rules(kElemRulesFile, text);
}

int TNAgent_ConfigSpec::get_cached_zpm_elem_rules(std::string &text)
{
    return get_rules(kZpmElemRulesFile, text);
}

int TNAgent_ConfigSpec::save_elem_rules(const std::string &text)
{
    return save_rules(kElemRulesFile, text);
}

int TNAgent_ConfigSpec::save_zpm_elem_rules(const std::string &text)
{
    return save_rules(kZpmElemRulesFile, text);
}

// Appends the rules to text, and does so only on success, so a caller's text is unchanged by any
// failure. TNA_E_NOT_FOUND, for no file or no rules in it, adds nothing to error_, while an open
// or read failure does.
int TNAgent_ConfigSpec::get_rules(const std::string &file_name, std::string &text)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "get_rules");
    const std::string path = path_of(file_name);
    // Read only in the storage directory the view holds, and only a file of
    // the agent's own: a link (or a second name) put at the rules' name
    // would make an outside file the view's rules; it is refused, never
    // read through.
    TNAgent_View_Path::Fd dir(open_storage());
    // With no valid directory no file is opened, and the errno of the failed directory open
    // decides below: a missing storage directory counts as missing rules, like a missing file.
    std::unique_ptr<FILE, File_Closer> in(dir.valid() ? TNAgent_Util::fopen_own(dir.get(), file_name) : nullptr);
    if (!in && errno == ENOENT)
        return TNA_E_NOT_FOUND;
    if (!in) {
        // Saved first, since the trace call may change errno before the message is built.
        const int err = errno;
        ts.trace(1, "Could not open file : %s: %s", path.c_str(), std::strerror(err));
        error_ += TNAgent_Util::own_file_refusal(path, err);
        return TNA_E_FAILED;
    }
    // Lines of any length, NUL bytes included: getline gives the length.
    char *buffer = nullptr;
    size_t capacity = 0;
    bool taken = false;
    std::string result;
    for (;;) {
        ssize_t n = ::getline(&buffer, &capacity, in.get());
        if (n < 0)
            break;
        // Built from the length, not as a C string, so a NUL byte does not cut the line.
        std::string line(buffer, static_cast<size_t>(n));
        ts.trace(4, "Line read in %s", line.c_str());
        TNAgent_Util::trim_in_place(line);
        ts.trace(4, "Trimmed line read in %s", line.c_str());
        if (line.empty())
            continue;
        // The separator goes before each line but the first, so none trails the result: the lines
        // "a", blank, "b" come back as "a\r\nb".
        if (taken)
            result += "\r\n";
        result += line;
        taken = true;
    }
    // getline allocates and grows this one buffer across calls, so it is freed once, after the
    // loop, whether that ended at end of file or on an error.
    std::free(buffer);
    // A file that cannot be read is an error even before its first line,
    // not a cache without rules.
    if (std::ferror(in.get()) != 0) {
        const int err = errno;
        ts.trace(1, "Read error in %s", path.c_str());
        error_ += TNAgent_Util::format("Unable to read \"%s\": %s.\n", path.c_str(), std::strerror(err));
        return TNA_E_FAILED;
    }
    // A file of blank lines alone ends here too, so saving an empty text, which writes a single
    // line feed, reads back as not found.
    if (!taken)
        return TNA_E_NOT_FOUND;
    text += result;
    return 0;
}

// Adds one line feed after the text, which get_rules trims away again.
int TNAgent_ConfigSpec::save_rules(const std::string &file_name, const std::string &text)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "save_rules");
    const std::string path = path_of(file_name);
    ts.trace(4, "Writing [%s] to %s", text.c_str(), path.c_str());
    // Replaced whole (temporary file, sync, rename): a failed write leaves
    // the old rules, never a cut file.
    int err = 0;
    TNAgent_View_Path::Fd dir(open_storage());
    if (!dir.valid())
        err = errno;
    else
        TNAgent_Util::replace_file(dir.get(), file_name, text + "\n", kRulesFileMode, &err);
    if (err != 0) {
        ts.trace(1, "Could not write file : %s: %s", path.c_str(), std::strerror(err));
        // Which file refused, and why: a directory at its name, a full disk.
        error_ = TNAgent_Util::lib_format(kRowCacheWrite) +
                 TNAgent_Util::format("Unable to write \"%s\": %s.\n", path.c_str(), std::strerror(err));
        return TNA_E_WRITE;
    }
    return 0;
}

int TNAgent_ConfigSpec::get_cached_load_scopes(std::vector<tarn_scope_t> &scopes)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "get_cached_load_scopes");
    return TNAgent_View_db::get_scopes(kLoadRuleScopes, scopes);
}

// Rules added before a failing one are not taken back.
int TNAgent_ConfigSpec::add_load_rules(const std::vector<std::string> &rules)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "add_load_rules");
    for (const std::string &rule : rules) {
        int status = TNAgent_View_db::add_lr_scope(rule);
        if (status != 0) {
            ts.trace(1, "add_lr_scope %s failed with status %d", rule.c_str(), status);
            error_ += TNAgent_Util::lib_format(kRowAddLoadRule, rule.c_str());
            return status;
        }
    }
    return 0;
}

int TNAgent_ConfigSpec::add_load_scopes(std::vector<tarn_scope_t> &scopes)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "add_load_scopes");
    for (tarn_scope_t &scope : scopes) {
        int status = TNAgent_View_db::add_lr_scope(scope);
        if (status != 0) {
            ts.trace(1, "add_lr_scope %s failed with status %d", scope.name, status);
            error_ += TNAgent_Util::lib_format(kRowAddLoadRule, scope.name);
            return status;
        }
    }
    return 0;
}

// Passes no object or replica identifiers, so with invalidate set each scope's root is resolved
// from its name.
int TNAgent_ConfigSpec::delete_load_scopes(const std::vector<tarn_scope_t> &scopes, bool invalidate)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "delete_load_scopes");
    for (const tarn_scope_t &scope : scopes) {
        int status = delete_one_load_scope(scope, invalidate, nullptr, nullptr);
        if (status != 0) {
            error_ += TNAgent_Util::lib_format(kRowRemoveLoadRule, scope.name);
            return status;
        }
    }
    return 0;
}

// Nothing is added unless every scope was deleted first. If an add then fails, the scopes from
// that one on remain deleted.
int TNAgent_ConfigSpec::reload_load_scopes(std::vector<tarn_scope_t> &scopes)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "reload_load_scopes");
    int status = delete_load_scopes(scopes, true);
    if (status != 0)
        return status;
    return add_load_scopes(scopes);
}

int TNAgent_ConfigSpec::delete_load_rules(const std::vector<std::string> &names, bool mark_only, bool invalidate)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "delete_load_rules");
    for (const std::string &name : names) {
        ts.trace(2, "Removing load rule %s", name.c_str());
        tarn_scope_t scope;
        std::memset(&scope, 0, sizeof scope);
        int found = tarn_db_get_scope_by_name(name.c_str(), &scope);
        if (found != 0) {
            // Already gone: nothing to remove.
            ts.trace(2, "deleted LR scope %s not in local DB: %s", name.c_str(), tbs_strerror(found));
            continue;
        }
        ts.trace(2, "Considering removal of load rule %s (%s)", name.c_str(), scope.name);
        int status;
        // Marking leaves the scope in the database and ignores invalidate; only the other branch
        // deletes and can invalidate.
        if (mark_only) {
            ts.trace(2, "Marking for delete load rule %s", name.c_str());
            status = TNAgent_Util::map_db_status(tarn_db_mark_lr_scope_removed(&scope.scope_oid));
        } else {
            ts.trace(2, "Deleting load rule %s", name.c_str());
            status = delete_one_load_scope(scope, invalidate, nullptr, nullptr);
        }
        ts.trace(4, "Status from delete = %d", status);
        if (status != 0) {
            error_ += TNAgent_Util::lib_format(kRowRemoveLoadRule, name.c_str());
            return status;
        }
    }
    return 0;
}

// The identifiers may be null, but they spare the look-up only as a pair: with invalidate set and
// one missing, both are resolved from the scope's name. Without invalidate they are not used.
// damaged is handed on to the database deletion.
int TNAgent_ConfigSpec::delete_one_load_scope(const tarn_scope_t &scope, bool invalidate, const tbs_oid_t *oid,
                                              const tbs_uuid_t *replica, std::vector<tna_db_removed_name> *damaged)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "delete_one_load_scope");
    tbs_oid_t obj_oid = oid != nullptr ? *oid : TBS_OID_NULL;
    tbs_uuid_t replica_uuid = replica != nullptr ? *replica : TBS_UUID_NULL;
    if (invalidate && (oid == nullptr || replica == nullptr)) {
        // The rule's root has to be known before its scope goes away.
        TNAgent_Metadata resolver(scope.name, scope.name, false);
        int status = resolver.run();
        if (status != 0) {
            ts.trace(1, "Metadata failed with status %d", status);
            return status;
        }
        view_vstat_t vstat;
        std::memset(&vstat, 0, sizeof vstat);
        status = resolver.get_vstat(&vstat);
        if (status != 0) {
            ts.trace(1, "Metadata failed with status %d", status);
            return status;
        }
        obj_oid = vstat.obj_oid;
        replica_uuid = resolver.get_vob_uuid();
    }
    // A failed look-up above has already returned, so the scope is still in place then.
    int status = TNAgent_View_db::delete_lr_scope(&scope.scope_oid, damaged);
    if (status != 0) {
        ts.trace(1, "delete_lr_scope failed with status %d", status);
        return status;
    }
    if (invalidate) {
        ts.trace(2, "Flushing load rule %s", scope.name);
        ts.trace(4, "Invalidating replica uuid %s, obj oid %s", uuid_text(replica_uuid).c_str(),
                 oid_text(obj_oid).c_str());
        // get_view is asked for only when a view exists; otherwise the invalidation below gets a
        // null ioctl.
        TNAgent_View *view = TNAgent_View_Handler::has_view() ? TNAgent_View_Handler::get_view() : nullptr;
        std::unique_ptr<TNAgent_LYRA_Ioctl> ioctl(view != nullptr ? new TNAgent_LYRA_Ioctl(view) : nullptr);
        status = TNAgent_Metadata::view_inval_obj(ioctl.get(), replica_uuid, obj_oid, kInvalRemovedLoadRule, true,
                                                  true, false);
        // The scope is already deleted at this point, so this status reports a failed
        // invalidation, not a rule still in place.
        if (status != 0) {
            ts.trace(1, "Error invalidating removed load rule %s", scope.name);
            return TNAgent_Util::map_db_status(status);
        }
    }
    return 0;
}
