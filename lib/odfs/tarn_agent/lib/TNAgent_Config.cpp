// Configuration of the agent and its mounted-VOB tables.
#include "odfs/tarn_agent/TNAgent_Config.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>
#include <vector>

#include "ks/fileutl.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_Handler.h"
#include "odfs/tarn_agent/TNAgent_View_Path.h"
#include "odfs/tarn_agent/TraceScope.h"

namespace {

// The settings file is looked for in the user's home directory, the mounted list in the storage
// directory of the view.
const char conf_name[] = "tarn.conf";
const char mounted_name[] = ".mounted_vobs";

// Guards only the creation of the single instance; the mount tables have their own mutex_.
std::mutex g_instance_mutex;
TNAgent_Config *g_instance = nullptr;

// The directory of the mounted list: the served view's storage as the view
// holds it (StartView and MkView name that storage here as they serve the
// view), or, with no view served, the storage as named. An O_PATH
// descriptor, or -1 with errno set.
int open_list_dir(const std::string &storage)
{
    if (TNAgent_View_Handler::has_view())
        return TNAgent_View_Handler::get_view()->open_storage_dir();
    return open(storage.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

const char *flag_text(int flag)
{
    return flag ? "true" : "false";
}

// Reads one line of any length; false at the end or on an error (told
// apart with ferror).
bool read_line(FILE *fp, std::string &line)
{
    // A last line without a newline is still returned, while an empty line gives true with empty
    // text. After a read error the partial line is refused, so a cut record is not taken for a
    // whole one.
    line.clear();
    int c;
    while ((c = getc(fp)) != EOF) {
        if (c == '\n')
            return true;
        line += static_cast<char>(c);
    }
    return !line.empty() && !ferror(fp);
}

} // namespace

TNAgent_Config::TNAgent_Config()
{
    // Defaults are kept as text, like values read from the file, and load overwrites them key by
    // key.
    settings_["tarnNumOpapi"] = "7";
    settings_["tarnNumLyra"] = "5";
    settings_["tarnNumGet"] = "2";
}

TNAgent_Config *TNAgent_Config::getInstance()
{
    // The file is read once, on the first call and under the lock, so concurrent first callers
    // share one object. Later edits to the file do not change it.
    std::lock_guard<std::mutex> hold(g_instance_mutex);
    if (g_instance == nullptr) {
        std::string home = TNAgent_Util::get_user_home();
        g_instance = from_file(home + "/" + conf_name).release();
    }
    return g_instance;
}

std::unique_ptr<TNAgent_Config> TNAgent_Config::from_file(const std::string &path)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_Config", "getInstance");
    std::unique_ptr<TNAgent_Config> config(new TNAgent_Config());
    ts.trace(5, " Opening %s", path.c_str());
    // A missing file is no error and leaves the defaults. A read that fails midway may already
    // have replaced some of them, hence the fresh object.
    if (fileutl_exists(path.c_str(), 1) && config->load(path) != 0)
        config.reset(new TNAgent_Config()); // half-read settings are not trusted
    return config;
}

bool TNAgent_Config::parse_setting_line(const std::string &line, std::string &key,
                                        std::string &value)
{
    // "tarnNumGet = 4" gives the key tarnNumGet and the value 4. Only the first equals sign
    // splits, so "a=b=c" gives the value "b=c". Blank lines, comments and lines lacking a key or
    // value return false, which leaves a default in force.
    std::string trimmed = TNAgent_Util::trim(line);
    if (trimmed.empty() || trimmed[0] == '#')
        return false;
    size_t eq = trimmed.find('=');
    if (eq == std::string::npos)
        return false;
    key = TNAgent_Util::trim(trimmed.substr(0, eq));
    value = TNAgent_Util::trim(trimmed.substr(eq + 1));
    return !key.empty() && !value.empty();
}

int TNAgent_Config::load(const std::string &path)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_Config", "load");
    FILE *fp = fopen(path.c_str(), "re");
    if (fp == nullptr)
        return 0;
    std::string line, key, value;
    while (read_line(fp, line)) {
        ts.trace(5, "Line read in %s", line.c_str());
        ts.trace(5, "Trimmed line read in %s", TNAgent_Util::trim(line).c_str());
        if (parse_setting_line(line, key, value)) {
            ts.trace(5, "Found =");
            ts.trace(5, "Adding key [%s] and value [%s]", key.c_str(), value.c_str());
            // The last line for a key wins.
            settings_[key] = value;
        }
    }
    // Must be read before fclose, after which the stream can no longer be asked; it tells a read
    // error from the normal end.
    bool failed = ferror(fp) != 0;
    fclose(fp);
    return failed ? TNA_E_FAILED : 0;
}

std::string TNAgent_Config::find(const std::string &key) const
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_Config", "find");
    ts.trace(5, "Looking for %s", key.c_str());
    // Empty means not set, since neither the defaults nor parse_setting_line can store an empty
    // value.
    auto it = settings_.find(key);
    if (it == settings_.end())
        return std::string();
    ts.trace(5, "Found value %s", it->second.c_str());
    return it->second;
}

int TNAgent_Config::get_int(const std::string &key) const
{
    // A missing key and text without leading digits both give 0, so a caller cannot tell them from
    // a real 0.
    return atoi(find(key).c_str());
}

bool TNAgent_Config::get_bool(const std::string &key) const
{
    // Only "true", in any letter case, counts; "1", "yes" and a missing key are false.
    return strcasecmp(find(key).c_str(), "true") == 0;
}

int TNAgent_Config::get_trace_level() const
{
    return get_int("tarnTraceLevel");
}

std::string TNAgent_Config::get_trace_subsystem() const
{
    return find("tarnTraceSubsystem");
}

int TNAgent_Config::get_num_opapi() const
{
    return get_int("tarnNumOpapi");
}

VOB_mount_info TNAgent_Config::get_mount_info(const std::string &tag) const
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_Config", "get_mount_info");
    // Returned as a copy made under the lock, so a later set_mount_state cannot change it under
    // the caller.
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = by_tag_.find(tag);
    if (it != by_tag_.end())
        return it->second;
    ts.trace(4, "returned null mount info");
    return VOB_mount_info();
}

VOB_mount_info TNAgent_Config::get_mount_info(const tbs_uuid_t &replica) const
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_Config", "get_mount_info");
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = by_replica_.find(replica);
    if (it != by_replica_.end())
        return it->second;
    ts.trace(4, "returned null mount info");
    return VOB_mount_info();
}

int TNAgent_Config::get_mount_state(const std::string &tag) const
{
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = by_tag_.find(tag);
    // An absent tag reads as 0, the same as not mounted; set_mount_state keeps only records whose
    // mounted value is nonzero.
    return it == by_tag_.end() ? 0 : it->second.mounted;
}

TNAgent_Config::tag_table TNAgent_Config::get_all_mount_info() const
{
    // Copying the table lets callers walk it without holding mutex_.
    std::lock_guard<std::mutex> hold(mutex_);
    return by_tag_;
}

void TNAgent_Config::set_view_storage(const std::string &storage_location)
{
    std::lock_guard<std::mutex> hold(mutex_);
    view_storage_ = storage_location;
    // Only an empty location, which means no view, drops the tables; moving to another location
    // keeps them.
    if (storage_location.empty()) {
        by_tag_.clear();
        by_replica_.clear();
    }
}

std::string TNAgent_Config::get_mounted_file() const
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_Config", "get_mounted_file");
    // Takes mutex_, which is not recursive, so it must not be called by code that already holds
    // it.
    std::lock_guard<std::mutex> hold(mutex_);
    if (view_storage_.empty()) {
        ts.trace(2, " get_view failed ");
        return std::string();
    }
    return view_storage_ + "/" + mounted_name;
}

std::string TNAgent_Config::encode_mount_info(const VOB_mount_info &r)
{
    // One line per VOB, fields parted by equals signs:
    // "/vobs/a=<replica>=<family>=true=false=/st/a". decode_mount_info relies on this order and on
    // storage coming last.
    char replica[TBS_UUID_STR_SIZE], family[TBS_UUID_STR_SIZE];
    tbs_oid_to_str(&r.replica, replica);
    tbs_oid_to_str(&r.family, family);
    return r.tag + "=" + replica + "=" + family + "=" + flag_text(r.is_public) + "=" +
           flag_text(r.is_project_vob) + "=" + r.storage + "\n";
}

int TNAgent_Config::set_mount_state(const VOB_mount_info &record)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_Config", "set_mount_state");
    // Fetched before the lock below because get_mounted_file takes the same mutex; swapping the
    // two lines would deadlock.
    std::string path = get_mounted_file();
    std::lock_guard<std::mutex> hold(mutex_);
    tbs_uuid_t replica = record.get_replica_uuid();
    auto old = by_tag_.find(record.tag);
    if (old != by_tag_.end()) {
        // A tag mounted again from another replica leaves no stale entry.
        by_replica_.erase(old->second.get_replica_uuid());
        by_tag_.erase(old);
    }
    // Removed first and stored again only if mounted, so an unmount needs no separate path and
    // both tables hold the same record for a mount.
    by_replica_.erase(replica);
    if (record.mounted) {
        by_tag_[record.tag] = record;
        by_replica_[replica] = record;
    }
    // The tables have already changed by now, so this error and a failed write mean that the list
    // on disk was not updated, not that the mount was refused.
    if (path.empty()) {
        ts.trace(2, "get_mounted_file returned empty file name");
        return TNA_E_MISSING;
    }
    return write_mounted_file_locked(path);
}

int TNAgent_Config::write_mounted_file_locked(const std::string &path)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_Config", "set_mount_state");
    // The caller must hold mutex_, as by_tag_ and view_storage_ are read here. The whole list is
    // written anew from the table; path serves only the traces.
    std::string text;
    for (const auto &entry : by_tag_) {
        const VOB_mount_info &r = entry.second;
        if (!r.mounted)
            continue;
        ts.trace(5, "writing %s to file : %s", encode_mount_info(r).c_str(), path.c_str());
        text += encode_mount_info(r);
    }
    // A crash while the list is rewritten must leave the old list or the new
    // one, never a cut one.
    int err = 0;
    TNAgent_View_Path::Fd dir(open_list_dir(view_storage_));
    if (!dir.valid())
        err = errno;
    else
        TNAgent_Util::replace_file(dir.get(), mounted_name, text, 0644, &err);
    if (err != 0) {
        ts.trace(1, "Could not write file : %s", path.c_str());
        return TNA_E_MOUNTED_FILE;
    }
    return 0;
}

std::unique_ptr<VOB_mount_info> TNAgent_Config::decode_mount_info(const std::string &line)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_Config", "decode_mount_info");
    std::string f[6];
    size_t pos = 0;
    // The first five equals signs part the fields and the rest is the storage, so
    // "/vobs/a=R=F=true=false=/st/x=y" keeps "/st/x=y" whole. Fewer signs or any blank field give
    // null.
    for (int i = 0; i < 5; i++) {
        size_t eq = line.find('=', pos);
        if (eq == std::string::npos)
            return nullptr;
        f[i] = TNAgent_Util::trim(line.substr(pos, eq - pos));
        pos = eq + 1;
    }
    f[5] = TNAgent_Util::trim(line.substr(pos));
    for (const std::string &field : f)
        if (field.empty())
            return nullptr;
    ts.trace(4, "vob tag %s, repl oid %s, fam oid %s, storage %s, is_public %s, is_project_vob %s",
             f[0].c_str(), f[1].c_str(), f[2].c_str(), f[5].c_str(), f[3].c_str(), f[4].c_str());
    std::unique_ptr<VOB_mount_info> r(new VOB_mount_info());
    if (tbs_str_to_oid(f[1].c_str(), &r->replica) != 0) {
        ts.trace(4, "Invalid replica OID %s", f[1].c_str());
        return nullptr;
    }
    if (tbs_str_to_oid(f[2].c_str(), &r->family) != 0) {
        ts.trace(4, "Invalid family OID %s", f[2].c_str());
        return nullptr;
    }
    r->tag = f[0];
    // Any text other than exactly "true" reads as false and does not make the line invalid.
    r->is_public = f[3] == "true";
    r->is_project_vob = f[4] == "true";
    r->storage = f[5];
    // The file has no field for this: being listed is what marks a VOB as mounted.
    r->mounted = 1;
    return r;
}

void TNAgent_Config::set_mount_hook(mount_hook hook)
{
    std::lock_guard<std::mutex> hold(mutex_);
    mount_hook_ = std::move(hook);
}

int TNAgent_Config::remount_vobs(std::string *why)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_Config", "remount_vobs");
    mount_hook hook;
    {
        // A table with entries means that mounting has begun or is done, so the list is not
        // replayed over it. The hook is copied out and later called without the lock; otherwise
        // one that reaches set_mount_state would block on mutex_.
        std::lock_guard<std::mutex> hold(mutex_);
        if (!by_tag_.empty())
            return TNA_E_IN_PROGRESS;
        hook = mount_hook_;
    }
    std::string path = get_mounted_file();
    if (path.empty()) {
        ts.trace(2, "get_mounted_file returned empty file name");
        return TNA_E_MISSING;
    }
    // Only the view's own list: a link or a second name put at its name
    // would mount what an outside file lists.
    TNAgent_View_Path::Fd dir(open_list_dir(path.substr(0, path.rfind('/'))));
    FILE *fp = dir.valid() ? TNAgent_Util::fopen_own(dir.get(), mounted_name) : nullptr;
    if (fp == nullptr && errno == ENOENT) {
        ts.trace(4, "File does not exist..nothing to remount");
        return 0;
    }
    if (fp == nullptr) {
        // Saved at once, since tracing may change errno before the refusal text is made.
        const int err = errno;
        ts.trace(1, "Could not open file : %s: %s", path.c_str(), strerror(err));
        if (why != nullptr)
            *why = TNAgent_Util::own_file_refusal(path, err);
        return TNA_E_MOUNTED_FILE;
    }
    // The file is read to its end and closed before any mount starts, because a hook that calls
    // set_mount_state replaces that same file.
    std::vector<VOB_mount_info> records;
    bool bad_line = false;
    std::string line;
    while (read_line(fp, line)) {
        ts.trace(4, "line [%s]", line.c_str());
        if (TNAgent_Util::trim(line).empty())
            continue;
        std::unique_ptr<VOB_mount_info> r = decode_mount_info(line);
        if (!r) {
            ts.trace(1, "Error decoding [%s]", line.c_str());
            // A bad line does not stop the others from being mounted; it is reported at the end,
            // and only if every mount succeeded.
            bad_line = true;
            continue;
        }
        records.push_back(*r);
    }
    bool failed = ferror(fp) != 0;
    fclose(fp);
    if (failed)
        return TNA_E_MOUNTED_FILE;

    // Every record is tried; an earlier failure is not hidden by a later
    // success.
    int status = 0;
    for (const VOB_mount_info &r : records) {
        // With no hook set, each record counts as a failure. When several fail, the last failure's
        // code is returned.
        int st = hook ? hook(r) : TNA_E_MISSING;
        if (st != 0)
            status = st;
    }
    if (status != 0)
        return status;
    return bad_line ? TNA_E_MOUNT_LINE : 0;
}

int TNAgent_Config::get_vob_info_and_path(const std::string &path, VOB_mount_info &info,
                                          std::string &path_in_vob) const
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_Config", "get_vob_info_and_path");
    std::string p = path;
    TNAgent_Util::to_forward_slashes(p);
    ts.trace(5, "Globalized path is %s", p.c_str());
    // Both sides end in a slash before they are compared, so the tag "/vobs/a" matches "/vobs/a"
    // and "/vobs/a/src" but not "/vobs/ab".
    if (p.empty() || p.back() != '/')
        p += '/';
    for (const auto &entry : get_all_mount_info()) {
        std::string tag = entry.first;
        ts.trace(5, "vobtag before modification is %s", tag.c_str());
        TNAgent_Util::to_forward_slashes(tag);
        if (tag.empty() || tag.back() != '/')
            tag += '/';
        ts.trace(5, "vobtag after modification is %s", tag.c_str());
        if (p.compare(0, tag.size(), tag) == 0) {
            ts.trace(4, "Matched %s", tag.c_str());
            // The remainder keeps the added slash: "/vobs/a/src" gives "src/", and the VOB's own
            // root gives an empty string.
            path_in_vob = p.substr(tag.size());
            ts.trace(4, "New path %s", path_in_vob.c_str());
            info = entry.second;
            return 0;
        }
    }
    // info and path_in_vob are left untouched when no tag matches.
    return TNA_E_NOT_MOUNTED;
}

int TNAgent_Config::get_vob_info_and_path(std::string &path, VOB_mount_info &info) const
{
    // The remainder goes to a separate string, so path is rewritten only on a match and still
    // holds the full name after a failure.
    std::string rest;
    int st = get_vob_info_and_path(path, info, rest);
    if (st == 0)
        path = rest;
    return st;
}
