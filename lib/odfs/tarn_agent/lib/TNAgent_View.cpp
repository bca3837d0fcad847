#include "odfs/tarn_agent/TNAgent_View.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "ks/fileutl.h"
#include "ks/imsg.h"
#include "ks/server_lock.h"
#include "lyra/lyra_ioctl.h"
#include "lyra/lyra_query.h"
#include "odfs/tarn_agent/TNAgent_LYRA_Ioctl.h"
#include "odfs/tarn_agent/TNAgent_NS_Cache.h"
#include "odfs/tarn_agent/TNAgent_Server.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_Thread_Manager_Base.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_View_db.h"
#include "odfs/tarn_agent/TNAgent_msgs.h"
#include "odfs/tarn_agent/TraceScope.h"
#include "platform/device.h"
#include "tbs/tbs_status.h"
#include "tbs/tbs_text_mode.h"

namespace {

// Every path the view writes uses '/'; input may use either separator.
const char kSep = '/';
// The view's metadata file in its storage.
const char kMetadataLeaf[] = ".tarn";
const char kMarkerName[] = ".cltxt_cache";
// A ".tarn" holds nine short lines; anything this long is not one.
const off_t kMetadataMax = 65536;

// Catalogue rows used here.
enum {
    ROW_STORAGE_CREATE = 0,
    ROW_NO_UUID = 1,
    ROW_NO_VIEW_TYPE = 2,
    ROW_SERVER_INFO = 4,
    ROW_NO_SERVER_TAG = 5,
    ROW_PARSE_ERROR = 7,
    ROW_NO_TEXT_MODE = 11,
    ROW_BAD_UUID = 21,
    ROW_CACHE_INVALID = 37,
    ROW_CACHE_NESTED = 38,
    ROW_DB_INIT = 42,
    ROW_CACHE_MINIMUM = 115,
    ROW_CACHE_SIZE = 116,
    ROW_CACHE_SAVE = 117,
    ROW_CACHE_CREATE = 122,
};

// The control device the view is registered on (index LYRA_AUVWROOT).
const char kDriverDevice[] = "\\\\.\\lyra_rspecdev";
// What marks a storage under construction: ".<name>" + this + "<pid>".
const char kCreationMark[] = ".mkview.";

// Library status of the name-space caches: size below the minimum.
const int kCacheTooSmall = 1072;
// No view tag to unregister.
const int kNoViewTag = 1001;
// The driver knows no such view tag.
const int kDrvNoSuchName = 1052;

const char *or_empty(const std::string &s)
{
    return s.empty() ? "EMPTY" : s.c_str();
}

std::string forward(std::string s)
{
    TNAgent_Util::to_forward_slashes(s);
    return s;
}

// Whether path, its backslashes read as slashes, is forwarded.
bool same_forward(const std::string &path, const std::string &forwarded)
{
    if (path.size() != forwarded.size())
        return false;
    if (path.compare(forwarded) == 0)
        return true;
    for (size_t i = 0; i < path.size(); ++i)
        if ((path[i] == '\\' ? '/' : path[i]) != forwarded[i])
            return false;
    return true;
}

std::string strip_slashes(std::string s)
{
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return s;
}

// Cache directories a view holds at most: each is an open descriptor, and
// the ones a reader comes back to are few.
const size_t kHeldCacheDirs = 64;

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The path made absolute against the current directory. What the view
// created is kept this way: the database may change the directory before an
// undo removes it.
std::string absolute(const std::string &path)
{
    if (path.empty() || path[0] == '/')
        return path;
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr)
        return std::string();
    return std::string(cwd) + kSep + path;
}

// The directories from dir up that do not exist yet, outermost first and
// absolute: what a mkpath of dir is about to make.
std::vector<std::string> missing_dirs(const std::string &dir)
{
    std::vector<std::string> missing;
    for (std::string d = absolute(dir); !d.empty() && !exists(d); d = TNAgent_Util::parent_path(d))
        missing.insert(missing.begin(), d);
    return missing;
}

// Removes directories made earlier, innermost first; one that is no longer
// empty (someone else put something there) stays.
void remove_empty_dirs(const std::vector<std::string> &made)
{
    for (auto it = made.rbegin(); it != made.rend(); ++it)
        rmdir(it->c_str());
}

// Test seam: ends the process right after that step of a view creation
// (KORVID_KILL_POINT=mkview.<step>).
void kill_point(const char *step)
{
    TNAgent_Util::kill_point((std::string("mkview.") + step).c_str());
}

// A storage path cut after its last slash: head (empty, or ending in a
// slash) and the last component (trailing slashes dropped). Only '/'
// separates here, as for the system calls that use the parts.
void split_storage(std::string path, std::string *head, std::string *leaf)
{
    while (path.size() > 1 && path.back() == kSep)
        path.pop_back();
    size_t cut = path.rfind(kSep);
    *head = cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
    *leaf = path.substr(head->size());
}

// The directory a head of split_storage names.
std::string head_dir(const std::string &head)
{
    if (head.empty())
        return ".";
    return head.size() == 1 ? head : head.substr(0, head.size() - 1);
}

// The process id at the start of a view lock file; 0 when it names none.
long recorded_pid(const std::string &lock_file)
{
    // Only a regular file is read, never through a link, and a pipe put at
    // the name does not hold the look: anything else names no process.
    int fd = open(lock_file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return 0;
    }
    char buf[24];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    long pid = 0;
    for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9' && pid < 0x7fffffffL; ++i)
        pid = pid * 10 + (buf[i] - '0');
    return pid;
}

// Whether the creator of a temporary storage is gone. A creator holds the
// storage's view lock from just after it made the directory until it
// renames or removes it: a lock that names the creator and is free tells a
// dead one. Before the lock exists only the process itself can tell; a
// process id used again since keeps such a storage until that process ends.
bool creator_gone(const std::string &dir, long pid)
{
    std::string lock = dir + kSep + ".pid";
    if (pid == static_cast<long>(getpid()))
        return true; // not ours yet: ours is made after this look
    bool process_gone = kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
    if (!exists(lock))
        return process_gone;
    if (!process_gone && recorded_pid(lock) != pid)
        return false; // being locked right now, or not a lock of this creator
    int cookie = server_lock_set(lock.c_str(), nullptr);
    if (cookie < 0)
        return false; // held: the creator lives (or the lock cannot be tried)
    server_lock_clear(lock.c_str(), cookie);
    return true;
}

// Removes the temporary storages of dead creators of the storage leaf in
// dir; those of live creators stay.
void remove_dead_creations(const TraceScope &ts, const std::string &head, const std::string &leaf)
{
    const std::string prefix = "." + leaf + kCreationMark;
    DIR *d = opendir(head_dir(head).c_str());
    if (d == nullptr)
        return;
    std::vector<std::pair<std::string, long>> found;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        std::string digits = name.substr(prefix.size());
        if (digits.size() > 9 || !TNAgent_Util::is_all_digits(digits))
            continue;
        found.emplace_back(head + name, std::strtol(digits.c_str(), nullptr, 10));
    }
    closedir(d);
    for (const auto &f : found) {
        if (!creator_gone(f.first, f.second)) {
            ts.trace(2, "Creation %s of process %ld is in progress; left alone", f.first.c_str(), f.second);
            continue;
        }
        ts.trace(2, "Removing %s, left by process %ld", f.first.c_str(), f.second);
        fileutl_rm(f.first.c_str(), FILEUTL_WALK_RECURSIVE | FILEUTL_WALK_QUIET);
    }
}

// Makes a rename in dir last; 0 or an errno value.
int sync_dir(const std::string &dir)
{
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int rc = fsync(fd) == 0 ? 0 : errno;
    close(fd);
    return rc;
}

// Why the driver's control device does not open, for the reply.
std::string unreachable_message()
{
    const char *off = std::getenv("KORVID_NO_LYRA");
    std::string reason;
    if (off != nullptr && std::strcmp(off, "TRUE") == 0) {
        reason = "the driver is switched off (KORVID_NO_LYRA=TRUE)";
    } else {
        platform_dev_t *dev = nullptr;
        int rc = platform_dev_open(kDriverDevice, &dev);
        if (rc == 0) {
            platform_dev_close(dev);
            reason = tbs_strerror(1003);
        } else {
            reason = strerror(rc);
        }
    }
    return std::string("Unable to reach the lyra driver's control device ") + kDriverDevice + ": " + reason +
           "\n";
}

// The decimal text of an unsigned 32-bit number, nothing else.
bool parse_size(const std::string &text, unsigned *out)
{
    if (text.empty() || !TNAgent_Util::is_all_digits(text))
        return false;
    unsigned long long v = 0;
    for (char c : text) {
        v = v * 10 + static_cast<unsigned>(c - '0');
        if (v > 0xffffffffULL)
            return false;
    }
    *out = static_cast<unsigned>(v);
    return true;
}

// Process-wide values kept with the view.
std::mutex g_tag_mutex;
std::string *g_server_tag = nullptr; // heap copy, kept until exit
// This process registered the view and holds the registration: only then
// does cleanup unregister the tag (which may be another agent's otherwise).
bool g_registered = false;

void set_registered(bool registered)
{
    std::lock_guard<std::mutex> g(g_tag_mutex);
    g_registered = registered;
}

bool is_registered()
{
    std::lock_guard<std::mutex> g(g_tag_mutex);
    return g_registered;
}

// The update slot.
struct Update_State {
    std::mutex mutex;
    std::condition_variable cond;
    const void *current = nullptr;
    unsigned gn = 0;
    bool running = false;
    bool end_view = false;
};

Update_State &update_state()
{
    static Update_State *s = new Update_State; // outlives every thread at exit
    return *s;
}

} // namespace

// --------------------------------------------------------------------------
// Construction

TNAgent_View::TNAgent_View(const std::string &storage) : storage_(storage), uuid_(TBS_UUID_NULL)
{
    set_paths();
}

TNAgent_View *TNAgent_View::open_storage(const std::string &storage)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View", "ctor-viewstorage");
    return new TNAgent_View(storage);
}

TNAgent_View *TNAgent_View::create_new(const std::string &storage, const std::string &cache_dir,
                                       const std::string &uuid_text, const std::string &server_tag,
                                       const std::string &text_mode, const std::string &view_type,
                                       int preserve_vob_mtime)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View", "ctor-list");
    TNAgent_View *v = new TNAgent_View(storage);
    v->cache_dir_ = cache_dir;
    v->server_tag_ = server_tag;
    v->set_text_mode(text_mode);
    v->view_type_ = view_type;
    v->preserve_vob_mtime_ = preserve_vob_mtime ? 1 : 0;
    v->cache_size_ = default_cache_size;
    v->set_view_uuid(uuid_text);
    set_server_tag_copy(server_tag);
    return v;
}

TNAgent_View::TNAgent_View(const TNAgent_View &other) : uuid_(TBS_UUID_NULL)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View", "ctor-copy");
    copy_settings(other);
}

TNAgent_View &TNAgent_View::operator=(const TNAgent_View &other)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View", "operator=");
    if (this != &other)
        copy_settings(other);
    return *this;
}

void TNAgent_View::copy_settings(const TNAgent_View &other)
{
    storage_ = other.storage_;
    cache_dir_ = other.cache_dir_;
    server_tag_ = other.server_tag_;
    set_text_mode(other.text_mode_);
    uuid_text_ = other.uuid_text_;
    uuid_ = other.uuid_;
    view_type_ = other.view_type_;
    preserve_vob_mtime_ = other.preserve_vob_mtime_;
    cache_size_ = other.cache_size_;
    set_paths();
}

TNAgent_View::~TNAgent_View()
{
    close_database();
    unlock();
    release_driver();
}

void TNAgent_View::set_paths()
{
    lock_path_ = storage_ + kSep + ".pid";
    metadata_path_ = storage_ + kSep + kMetadataLeaf;
    ipc_path_ = storage_ + kSep + ".tipc";
}

void TNAgent_View::set_view_storage(const std::string &storage)
{
    {
        // Another directory: held again at its first use.
        std::lock_guard<std::mutex> g(view_mutex_);
        storage_dir_ = TNAgent_View_Path::Held_Dir();
        record_pool_.reset();
    }
    storage_ = storage;
    set_paths();
}

int TNAgent_View::set_view_uuid(const std::string &text)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View", "set_view_uuid");
    uuid_text_ = text;
    tbs_uuid_t u;
    if (tbs_str_to_uuid(text.c_str(), &u) != 0) {
        ts.trace(1, "Invalid view UUID %s", text.c_str());
        return TNA_E_VIEW_INVALID;
    }
    uuid_ = u;
    return 0;
}

// --------------------------------------------------------------------------
// Create and start

int TNAgent_View::create()
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View", "create");
    int status = create_view_storage();
    if (status != 0)
        return status;
    kill_point("storage");
    // Taken at once: the lock is what tells a live creation from a dead one.
    if (!lock()) {
        undo_create();
        return 3;
    }
    kill_point("lock");
    status = validate_create_cache_dir();
    // The host-name file of other platforms is not kept here.
    if (status == 0) {
        kill_point("cache");
        status = create_metadata_file(message_);
    }
    if (status == 0) {
        kill_point("metadata");
        status = init_caches();
    }
    if (status == 0)
        status = start_database();
    if (status == 0) {
        kill_point("database");
        if (db_->create_vns_view(uuid_, 1) != 0) {
            ts.trace(2, "Failed to create vns entry for view.");
            status = TNA_E_FAILED;
        }
    }
    if (status == 0) {
        kill_point("vns");
        status = publish_storage();
    }
    if (status == 0) {
        kill_point("rename");
        set_current_gn(1, false);
        status = register_lyra();
    }
    if (status == 0) {
        kill_point("register");
        hold_roots();
    }
    else
        undo_create();
    return status;
}

int TNAgent_View::start()
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View", "start");
    {
        // A start takes the storage as its name leads now, once: held at its
        // first use below and kept to the end of the start (the records'
        // pool with it).
        std::lock_guard<std::mutex> g(view_mutex_);
        storage_dir_ = TNAgent_View_Path::Held_Dir();
        record_pool_.reset();
    }
    int status = read_metadata_file(1);
    if (status != 0)
        return status;
    // The host check of other platforms is not made here.
    if (!lock())
        return 3;
    status = create_metadata_file(message_);
    if (status == 0)
        status = init_caches();
    if (status == 0) {
        status = start_database();
        if (status != 0) {
            append_message(TNAgent_Util::lib_format(ROW_DB_INIT, status));
            // The file the database refused, and why.
            if (db_ != nullptr)
                append_message(db_->message());
        }
    }
    unsigned gn = 0;
    // A damaged database takes no writes: the view is served at the number
    // it still reads, or 0, until the Restore it advises; so is one whose
    // recovery the disk refused, until a start that can write.
    if (status == 0 && db_->takes_no_writes()) {
        if (db_->get_vns_view_gn(&gn) != 0)
            gn = 0;
    } else if (status == 0 && db_->get_vns_view_gn(&gn) != 0) {
        gn = 0;
        if (db_->create_vns_view(uuid_, 0) != 0) {
            ts.trace(2, "Failed to create vns entry for view.");
            append_message(db_->message());
            status = TNA_E_FAILED;
        }
    }
    if (status == 0) {
        set_current_gn(gn, false);
        status = register_lyra();
    }
    if (status == 0)
        hold_roots();
    if (status != 0) {
        // The caller deletes a view that did not start; do not keep the
        // lock or the database until then.
        close_database();
        unlock();
    }
    return status;
}

// The view lock, the database and what this view made are dropped; the
// view names its storage as given again.
void TNAgent_View::undo_create()
{
    cleanup_storage();
    if (!target_.empty())
        set_view_storage(target_);
}

int TNAgent_View::create_view_storage()
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View", "create_view_storage");
    if (exists(storage_)) {
        ts.trace(1, "View storage %s exists", storage_.c_str());
        keep_storage_ = true;
        return TNA_E_EXISTS;
    }
    std::string head, leaf;
    split_storage(storage_, &head, &leaf);
    const std::string temp = head + "." + leaf + kCreationMark + std::to_string(getpid());
    std::vector<std::string> missing = missing_dirs(TNAgent_Util::parent_path(storage_));
    int err = 0;
    if (leaf.empty() || leaf == "." || leaf == ".." || leaf == "/")
        err = EINVAL;
    else if (fileutl_mkpath(temp.c_str(), 0700, 0) != 0)
        err = errno;
    if (err == 0) {
        remove_dead_creations(ts, head, leaf);
        if (mkdir(temp.c_str(), 0700) != 0)
            err = errno;
    }
    if (err != 0) {
        message_ = TNAgent_Util::lib_format(ROW_STORAGE_CREATE, static_cast<int>(TNA_E_CREATE), storage_.c_str());
        ts.trace(1, "Cannot create %s: %s", temp.c_str(), strerror(err));
        remove_empty_dirs(missing);
        return TNA_E_CREATE;
    }
    target_ = storage_;
    target_abs_ = absolute(head + leaf);
    made_storage_ = absolute(temp);
    made_storage_parents_ = missing;
    ts.trace(2, "Building %s as %s", storage_.c_str(), temp.c_str());
    set_view_storage(temp);
    return 0;
}

// Renames the complete storage into place and opens its database there.
int TNAgent_View::publish_storage()
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View", "publish_storage");
    // The database is opened again at the final place, so that nothing it
    // keeps names the temporary one.
    close_database();
    const char *from = made_storage_.c_str();
    const char *to = target_abs_.c_str();
    int err = fileutl_renameat_noreplace(AT_FDCWD, from, AT_FDCWD, to) == 0 ? 0 : errno;
    if (err != 0) {
        ts.trace(1, "Cannot rename %s to %s: %s", from, to, strerror(err));
        if (err == EEXIST || err == ENOTEMPTY)
            return TNA_E_EXISTS; // made meanwhile by someone else: left alone
        message_ = TNAgent_Util::lib_format(ROW_STORAGE_CREATE, static_cast<int>(TNA_E_CREATE), target_.c_str());
        return TNA_E_CREATE;
    }
    made_storage_ = target_abs_;
    set_view_storage(target_);
    {
        // Held at once by its whole name: the process has entered the
        // temporary storage (the database), where a relative one leads
        // nowhere.
        std::lock_guard<std::mutex> g(view_mutex_);
        storage_dir_.hold(target_abs_);
    }
    std::string head, leaf;
    split_storage(target_abs_, &head, &leaf);
    err = sync_dir(head_dir(head));
    if (err != 0)
        ts.trace(1, "Cannot sync the directory of %s: %s", to, strerror(err));
    return start_database_in(target_abs_);
}

int TNAgent_View::validate_create_cache_dir()
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View", "validate_create_cache_dir");
    std::string dir = forward(cache_dir_);
    std::string marker = dir + kSep + kMarkerName;
    if (dir.empty()) {
        // Without a directory the marker would land in the file-system root.
        ts.trace(1, "No cache directory given");
        message_ = TNAgent_Util::lib_format(ROW_CACHE_INVALID, cache_dir_.c_str());
        return TNA_E_CREATE;
    }
    if (exists(marker)) {
        ts.trace(2, "Cache directory %s validated", dir.c_str());
        return 0;
    }
    if (TNAgent_Util::find_in_ancestors(kMarkerName, TNAgent_Util::parent_path(dir))) {
        ts.trace(1, "Cache directory %s child of another valid cache location", dir.c_str());
        message_ = TNAgent_Util::lib_format(ROW_CACHE_NESTED, dir.c_str());
        return TNA_E_CACHE_NESTED;
    }
    if (exists(dir)) {
        bool empty = false;
        int status = TNAgent_Util::dir_is_empty(dir, &empty);
        if (status != 0) {
            ts.trace(1, "Error checking if %s is empty", dir.c_str());
            message_ = TNAgent_Util::lib_format(ROW_CACHE_INVALID, dir.c_str());
            return status;
        }
        if (!empty) {
            ts.trace(1, "Cache directory %s is not empty", dir.c_str());
            message_ = TNAgent_Util::lib_format(ROW_CACHE_INVALID, dir.c_str());
            return TNA_E_CACHE_NOT_EMPTY;
        }
    }
    std::vector<std::string> missing = missing_dirs(dir);
    if (fileutl_mkpath(marker.c_str(), 0700, 0) != 0) {
        int err = errno;
        ts.trace(1, "Error creating parent directory for %s: %s", marker.c_str(), strerror(err));
        message_ = TNAgent_Util::lib_format(ROW_CACHE_CREATE, strerror(err), marker.c_str());
        remove_empty_dirs(missing);
        return TNA_E_CREATE;
    }
    made_cache_dirs_ = missing;
    // Made new: a name that appeared since the check above (a link among
    // them) is refused rather than opened.
    int fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        int err = errno;
        ts.trace(1, "Error Creating %s", marker.c_str());
        message_ = TNAgent_Util::lib_format(ROW_CACHE_CREATE, strerror(err), marker.c_str());
        return TNA_E_CREATE;
    }
    close(fd);
    marker_path_ = absolute(marker);
    return 0;
}

int TNAgent_View::start_database()
{
    close_database();
    return start_database_in(storage_);
}

int TNAgent_View::start_database_in(const std::string &storage)
{
    // Entered through the storage the view holds, never found again by its
    // name.
    TNAgent_View_Path::Fd dir(open_storage_dir());
    if (!dir.valid()) {
        const int err = errno;
        TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View", "start_database");
        ts.trace(1, "Cannot enter %s: %s", storage.c_str(), strerror(err));
        append_message(TNAgent_Util::own_file_refusal(storage, err));
        return TNA_E_FAILED;
    }
    db_ = new TNAgent_View_db(storage, uuid_text_);
    db_->set_storage_dir(std::move(dir));
    return db_->start_db();
}

void TNAgent_View::close_database()
{
    if (db_ == nullptr)
        return;
    db_->close_db();
    delete db_;
    db_ = nullptr;
}

void TNAgent_View::release_driver()
{
    if (driver_ == nullptr)
        return;
    // The registration goes with the handle that made it.
    lyra_view_root_close_type(LYRA_AUVWROOT, driver_);
    driver_ = nullptr;
    set_registered(false);
}

void TNAgent_View::cleanup_storage()
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View", "cleanup_storage");
    // The view database works in the storage directory (its files are
    // named relative to it): leave it before the directory may go.
    if (chdir("/") != 0)
        ts.trace(1, "Cannot change to /: %s", strerror(errno));
    close_database();
    unlock();
    release_driver();
    if (keep_storage_) {
        ts.trace(2, "Storage %s is not this view's; nothing removed", storage_.c_str());
        return;
    }
    if (!marker_path_.empty()) {
        unlink(marker_path_.c_str());
        marker_path_.clear();
    }
    remove_empty_dirs(made_cache_dirs_);
    made_cache_dirs_.clear();
    if (!made_storage_.empty()) {
        ts.trace(2, "Removing %s", made_storage_.c_str());
        fileutl_rm(made_storage_.c_str(), FILEUTL_WALK_RECURSIVE | FILEUTL_WALK_QUIET);
        made_storage_.clear();
        remove_empty_dirs(made_storage_parents_);
        made_storage_parents_.clear();
    }
}

// --------------------------------------------------------------------------
// Metadata

int TNAgent_View::read_metadata_file(int validate)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View", "read_metadata_file");
    // Read only as a file of the storage's own, beneath the storage the
    // view holds: a link or a second name put there is no metadata.
    TNAgent_View_Path::Fd dir(open_storage_dir());
    int fd = dir.valid() ? TNAgent_Util::open_own_at(dir.get(), kMetadataLeaf, O_RDONLY) : -1;
    if (fd < 0) {
        const int err = errno;
        ts.trace(1, "%s open failed. errno: %d", metadata_path_.c_str(), err);
        message_ = dir.valid() ? TNAgent_Util::own_file_refusal(metadata_path_, err)
                               : TNAgent_Util::own_file_refusal(storage_, err);
        return TNA_E_UNREADABLE;
    }
    std::string text;
    char buf[4096];
    ssize_t n;
    bool too_long = false;
    while ((n = read(fd, buf, sizeof buf)) != 0) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        text.append(buf, static_cast<size_t>(n));
        if (static_cast<off_t>(text.size()) > kMetadataMax) {
            too_long = true;
            break;
        }
    }
    int read_errno = n < 0 ? errno : 0;
    close(fd);
    if (read_errno != 0) {
        ts.trace(1, "%s read failed. errno: %d", metadata_path_.c_str(), read_errno);
        message_ = TNAgent_Util::format("Unable to read \"%s\": %s.\n", metadata_path_.c_str(), strerror(read_errno));
        return TNA_E_UNREADABLE;
    }
    int status = 0;
    bool size_seen = false;
    if (too_long) {
        ts.trace(1, "%s is longer than %ld bytes", metadata_path_.c_str(), static_cast<long>(kMetadataMax));
        message_ = TNAgent_Util::lib_format(ROW_PARSE_ERROR, metadata_path_.c_str());
        status = TNA_E_PARSE;
    }
    size_t pos = 0;
    while (status == 0 && pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        ts.trace(4, "Read line [%s]", line.c_str());
        if (line.empty())
            continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            message_ = TNAgent_Util::lib_format(ROW_PARSE_ERROR, metadata_path_.c_str());
            status = TNA_E_PARSE;
            break;
        }
        std::string key = TNAgent_Util::trim(line.substr(0, eq));
        std::string value = TNAgent_Util::trim(line.substr(eq + 1));
        if (key == "view-uuid") {
            status = set_view_uuid(value);
        } else if (key == "server-tag") {
            server_tag_ = value;
            set_server_tag_copy(value);
            ts.trace(4, "this=%016" PRIxPTR " server tag=%s", reinterpret_cast<uintptr_t>(this),
                     value.c_str());
        } else if (key == "text-mode") {
            set_text_mode(value);
        } else if (key == "view-type") {
            view_type_ = value;
        } else if (key == "cltxt-cache-dir") {
            cache_dir_ = value;
        } else if (key == "preserve-vob-modified-time") {
            preserve_vob_mtime_ = TNAgent_Util::is_true_string(value) ? 1 : 0;
        } else if (key == "cache-size") {
            std::string msg;
            unsigned size = 0;
            if (!parse_size(value, &size))
                msg = TNAgent_Util::lib_format(ROW_PARSE_ERROR, metadata_path_.c_str());
            else if (set_cache_size(size, msg, false) == 0) {
                size_seen = true;
                continue;
            }
            imsg_print(IMSG_KIND_ERROR, "%s", -1, msg.c_str());
            message_ += msg;
            status = TNA_E_PARSE;
        }
    }
    if (status == 0 && !size_seen && cache_size_ == 0) {
        // Start rewrites the file: a 0 written now would be refused as
        // below the minimum at the next start, and the view could not start
        // again. A file without a size gets the size of a new view.
        cache_size_ = default_cache_size;
        ts.trace(4, "No cache size in %s; using %u", metadata_path_.c_str(), cache_size_);
    }
    ts.trace(2, "Status from reading metadata file = %d", status);
    if (validate && status == 0 && !is_valid())
        status = TNA_E_VIEW_INVALID;
    return status;
}

int TNAgent_View::create_metadata_file(std::string &message)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View", "create_metadata_file");
    std::string text;
    text += "versionid=1.0\n";
    text += "view-uuid=" + uuid_text_ + "\n";
    text += "server-tag=" + server_tag_ + "\n";
    text += "text-mode=" + text_mode_ + "\n";
    text += "view-type=" + view_type_ + "\n";
    text += std::string("preserve-vob-modified-time=") + (preserve_vob_mtime_ ? "true" : "false") + "\n";
    text += "server-url=" + TNAgent_Server::get_server_url() + "\n";
    text += "cltxt-cache-dir=" + cache_dir_ + "\n";
    text += "cache-size=" + std::to_string(cache_size_) + "\n";

    // A full disk or a crash must leave the old file or the new one, never
    // a cut one reported as written.
    int err = 0;
    TNAgent_View_Path::Fd dir(open_storage_dir());
    if (!dir.valid())
        err = errno;
    else
        TNAgent_Util::replace_file(dir.get(), kMetadataLeaf, text, 0644, &err);
    if (err != 0) {
        ts.trace(1, "Cannot write %s: %s", metadata_path_.c_str(), strerror(err));
        const std::string &named = dir.valid() ? metadata_path_ : storage_;
        message += (err == EISDIR || err == ENOTDIR || err == ELOOP || err == EMLINK
                           ? TNAgent_Util::own_file_refusal(named, err)
                           : TNAgent_Util::format("Unable to write \"%s\": %s.\n", named.c_str(), strerror(err)));
        return TNA_E_WRITE;
    }
    return 0;
}

int TNAgent_View::init_caches()
{
    const int rc = cache_init();
    if (rc == 0)
        return 0;
    append_message(TNAgent_Util::format("Unable to set up the view's name-space caches: %s.\n", tbs_strerror(rc)));
    return TNA_E_CACHE_INIT;
}

int TNAgent_View::is_valid()
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View", "is_valid");
    std::string url = TNAgent_Server::get_server_url();
    ts.trace(4, "server tag = %s, text mode = %s, uuid = %s, type = %s, server url = %s",
             or_empty(server_tag_), or_empty(text_mode_), or_empty(uuid_text_), or_empty(view_type_),
             or_empty(url));
    const char *stg = storage_.c_str();
    int valid = 1;
    if (server_tag_.empty()) {
        message_ = TNAgent_Util::lib_format(ROW_NO_SERVER_TAG, stg);
        valid = 0;
    }
    if (text_mode_.empty()) {
        message_ = TNAgent_Util::lib_format(ROW_NO_TEXT_MODE, stg);
        valid = 0;
    }
    if (uuid_text_.empty()) {
        append_message(TNAgent_Util::lib_format(ROW_NO_UUID, stg));
        valid = 0;
    }
    if (tbs_uuid_eq(&uuid_, &TBS_UUID_NULL)) {
        append_message(TNAgent_Util::lib_format(ROW_BAD_UUID, uuid_text_.c_str(), stg));
        valid = 0;
    }
    if (url.empty()) {
        append_message(TNAgent_Util::lib_format(ROW_SERVER_INFO, stg));
        valid = 0;
    }
    if (view_type_.empty()) {
        append_message(TNAgent_Util::lib_format(ROW_NO_VIEW_TYPE, stg));
        valid = 0;
    }
    return valid;
}

// --------------------------------------------------------------------------
// Lock, driver

bool TNAgent_View::lock()
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View", "lock");
    if (is_locked())
        return true;
    int pid = 0;
    int cookie = server_lock_set(lock_path_.c_str(), &pid);
    if (cookie == SERVER_LOCK_HELD) {
        ts.trace(1, "PID %d owns view lock %s", pid, lock_path_.c_str());
        message_ = pid > 0 ? TNAgent_Util::format("The view is served by another agent (process %d).\n", pid)
                           : std::string("The view is served by another agent.\n");
        return false;
    }
    if (cookie == SERVER_LOCK_ERROR) {
        const int err = errno;
        ts.trace(1, "system error trying to get view lock %s", lock_path_.c_str());
        message_ = TNAgent_Util::own_file_refusal(lock_path_, err);
        return false;
    }
    ts.trace(4, "lock cookie %d for lock file %s", cookie, lock_path_.c_str());
    lock_cookie_ = cookie;
    return true;
}

void TNAgent_View::unlock()
{
    if (!is_locked())
        return;
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View", "unlock");
    if (server_lock_clear(lock_path_.c_str(), lock_cookie_) != 0)
        ts.trace(1, "Cannot release view lock %s", lock_path_.c_str());
    lock_cookie_ = -2;
}

int TNAgent_View::register_lyra()
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View", "register_lyra");
    int status = 0;
    if (driver_ == nullptr)
        driver_ = lyra_view_root_open_type(LYRA_AUVWROOT, &status);
    if (driver_ == nullptr) {
        message_ = unreachable_message();
        ts.trace(1, "%s", message_.c_str());
        return TNAgent_Util::map_db_status(status);
    }
    TNAgent_LYRA_Ioctl io(this);
    status = io.register_view();
    ts.trace(2, "Status from register_view = %d (%s)", status, tbs_strerror(status));
    if (status == 0) {
        set_registered(true);
    } else {
        message_ = TNAgent_Util::format("Unable to register view tag \"%s\" with the lyra driver: %s\n",
                                        server_tag_.c_str(), tbs_strerror(status));
        release_driver();
    }
    return TNAgent_Util::map_db_status(status);
}

int TNAgent_View::cleanup()
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View", "cleanup");
    std::string tag = get_server_tag_copy();
    if (tag.empty()) {
        ts.trace(2, "No view tag found to unregister");
        return kNoViewTag;
    }
    if (!is_registered()) {
        ts.trace(2, "View tag %s is not registered by this process", tag.c_str());
        return kNoViewTag;
    }
    server_tag_ = tag;
    TNAgent_LYRA_Ioctl io(this);
    ts.trace(2, "Calling unregister_view for server tag: %s", tag.c_str());
    int status = io.unregister_view();
    ts.trace(2, "Status from unregister_view = %d", status);
    if (status == 0 || status == kDrvNoSuchName)
        set_registered(false);
    return status;
}

std::string TNAgent_View::get_server_tag_copy()
{
    std::lock_guard<std::mutex> g(g_tag_mutex);
    return g_server_tag != nullptr ? *g_server_tag : std::string();
}

void TNAgent_View::set_server_tag_copy(const std::string &tag)
{
    std::lock_guard<std::mutex> g(g_tag_mutex);
    if (g_server_tag == nullptr)
        g_server_tag = new std::string;
    *g_server_tag = tag;
}

// --------------------------------------------------------------------------
// Text mode, view root, cache size

bool TNAgent_View::is_zpm_view() const
{
    return view_type_ == "zpm";
}

void TNAgent_View::set_text_mode(const std::string &text)
{
    text_mode_ = text;
    // Named once: every cache hit asks.
    tbs_text_mode_t mode;
    const bool known = tbs_str_to_text_mode(text_mode_.c_str(), &mode) != 0;
    const char *name = known ? tbs_text_mode_to_str(mode) : nullptr;
    view_textmode_ = name != nullptr ? name : std::string();
    rewrites_line_ends_ = known && mode != TBS_TEXT_MODE_TRANSPARENT;
}

std::string TNAgent_View::get_view_root()
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View", "get_view_root");
    std::lock_guard<std::mutex> g(view_mutex_);
    if (view_root_.empty()) {
        std::string dir;
        int status = lyra_get_viewtag_dir(1, &dir);
        if (status != 0) {
            ts.trace(1, "No view-tag directory from the driver: %d", status);
            return std::string();
        }
        view_root_ = dir + kSep + server_tag_;
        ts.trace(4, "Root is %s", view_root_.c_str());
    }
    return view_root_;
}

void TNAgent_View::hold_roots()
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View", "hold_roots");
    const std::string root = get_view_root();
    std::lock_guard<std::mutex> g(view_mutex_);
    // A root the driver does not present yet is held at its first use.
    int err = root.empty() ? ENOENT : root_dir_.hold(root);
    ts.trace(err == 0 ? 4 : 2, "View root %s: %s", root.c_str(), err == 0 ? "held" : strerror(err));
    cache_ = std::make_shared<TNAgent_Held_Cache>(forward(cache_dir_));
    err = cache_->hold();
    ts.trace(err == 0 ? 4 : 2, "Cache directory %s: %s", cache_dir_.c_str(), err == 0 ? "held" : strerror(err));
    if (record_pool_)
        record_pool_->set_cache(cache_);
    // Held already when the start used it (its metadata, its database): the
    // name is not resolved again, so that a link put there since is never
    // the view's storage.
    err = storage_dir_.held() ? 0 : storage_dir_.hold(storage_);
    ts.trace(err == 0 ? 4 : 2, "Storage %s: %s", storage_.c_str(), err == 0 ? "held" : strerror(err));
}

std::shared_ptr<const TNAgent_View_Path::Fd> TNAgent_View::check_held(TNAgent_View_Path::Held_Dir *dir,
                                                                      const std::string &path)
{
    if (!dir->held()) {
        int err = path.empty() ? ENOENT : dir->hold(path);
        if (err != 0) {
            errno = err;
            return nullptr;
        }
    }
    return dir->checked();
}

int TNAgent_View::open_held(TNAgent_View_Path::Held_Dir *dir, const std::string &path)
{
    const std::shared_ptr<const TNAgent_View_Path::Fd> fd = check_held(dir, path);
    return fd ? fcntl(fd->get(), F_DUPFD_CLOEXEC, 0) : -1;
}

int TNAgent_View::open_view_root()
{
    const std::string root = get_view_root();
    std::lock_guard<std::mutex> g(view_mutex_);
    return open_held(&root_dir_, root);
}

std::shared_ptr<const TNAgent_View_Path::Fd> TNAgent_View::held_view_root()
{
    const std::string root = get_view_root();
    std::lock_guard<std::mutex> g(view_mutex_);
    return check_held(&root_dir_, root);
}

std::shared_ptr<TNAgent_Held_Cache> TNAgent_View::held_cache()
{
    std::lock_guard<std::mutex> g(view_mutex_);
    // A cache directory named otherwise since is another cache: the one
    // held goes on for those that have it. Compared in place: every cache
    // hit asks.
    if (!cache_ || !same_forward(cache_dir_, cache_->root_path())) {
        cache_ = std::make_shared<TNAgent_Held_Cache>(forward(cache_dir_));
        if (record_pool_)
            record_pool_->set_cache(cache_);
    }
    return cache_;
}

std::shared_ptr<const TNAgent_View_Path::Fd> TNAgent_View::held_cache_root()
{
    return held_cache()->root();
}

// ---------------------------------------------------------- the held cache

TNAgent_Held_Cache::TNAgent_Held_Cache(const std::string &root_path)
    : root_path_(root_path), root_prefix_(strip_slashes(root_path) + "/")
{
}

int TNAgent_Held_Cache::hold()
{
    std::lock_guard<std::mutex> g(mutex_);
    // What was held below another root is not this one's.
    dirs_.clear();
    return root_.hold_own(root_path_);
}

std::shared_ptr<const TNAgent_View_Path::Fd> TNAgent_Held_Cache::root()
{
    std::lock_guard<std::mutex> g(mutex_);
    if (!root_.held()) {
        const int err = root_path_.empty() ? ENOENT : root_.hold_own(root_path_);
        if (err != 0) {
            errno = err;
            return nullptr;
        }
    }
    return root_.checked();
}

std::shared_ptr<const TNAgent_View_Path::Fd> TNAgent_Held_Cache::open_dir(const std::string &rel_dir, bool make,
                                                                          bool /*missing*/)
{
    std::shared_ptr<const TNAgent_View_Path::Fd> held;
    dev_t held_dev = 0;
    ino_t held_ino = 0;
    {
        std::lock_guard<std::mutex> g(mutex_);
        auto it = dirs_.find(rel_dir);
        if (it != dirs_.end()) {
            it->second.used = ++uses_;
            held = it->second.fd;
            held_dev = it->second.dev;
            held_ino = it->second.ino;
        }
    }
    std::shared_ptr<const TNAgent_View_Path::Fd> root = this->root();
    // A cache root not there yet (never held) is made with its parents, as
    // the directories below it are; one held and gone since stays refused.
    if (!root && errno == ENOENT && make && (fileutl_mkpath(root_path_.c_str(), 0700, 1) == 0 || errno == EEXIST))
        root = this->root();
    if (!root)
        return nullptr;
    if (held) {
        // A held directory is used only while the held root still reaches
        // it by rel_dir through no link and across no mount point. Its name
        // resolved as a path would follow a link: a directory moved out of
        // the cache with a link to it left at its name would still pass,
        // and the cache's files would be written wherever it was moved to.
        // The directories on the way were the agent's user's alone when it
        // was held: no other user can change that since; its own owner and
        // mode come with the look. Checked outside the lock: one lookup,
        // which every reader of the cache makes at once.
        const TNAgent_View_Path::Fd fd(TNAgent_View_Path::reach_own_beneath(root->get(), rel_dir));
        struct stat st;
        if (fd.valid() && fstat(fd.get(), &st) == 0 && TNAgent_View_Path::same_file(st, held_dev, held_ino) &&
            TNAgent_View_Path::own_dir(st) == 0)
            return held;
        forget(rel_dir, held);
    }
    // Walked from the root, whatever the look above found (a directory
    // other than the held one is checked afresh), each directory checked
    // on the way: a link refused with ELOOP, a mount point with EXDEV, a
    // directory not the agent's user's alone with EPERM. The walk makes
    // what it finds missing, so a look's finding (the last parameter)
    // saves it nothing.
    TNAgent_View_Path::Fd fd(TNAgent_View_Path::open_own_beneath(root->get(), rel_dir, make));
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) != 0)
        return nullptr;
    auto dir = std::make_shared<const TNAgent_View_Path::Fd>(std::move(fd));
    std::lock_guard<std::mutex> g(mutex_);
    if (dirs_.size() >= kHeldCacheDirs && dirs_.find(rel_dir) == dirs_.end()) {
        auto oldest = dirs_.begin();
        for (auto it = dirs_.begin(); it != dirs_.end(); ++it)
            if (it->second.used < oldest->second.used)
                oldest = it;
        dirs_.erase(oldest);
    }
    Held_Dir_Entry &entry = dirs_[rel_dir];
    entry.fd = dir;
    entry.dev = st.st_dev;
    entry.ino = st.st_ino;
    entry.used = ++uses_;
    return dir;
}

bool TNAgent_Held_Cache::stat_file(std::string_view rel_dir, std::string_view leaf, struct stat *st,
                                   bool *dir_missing, std::shared_ptr<const TNAgent_View_Path::Fd> *dir_out)
{
    *dir_missing = false;
    if (dir_out != nullptr)
        dir_out->reset();
    struct stat known {};
    {
        std::lock_guard<std::mutex> g(mutex_);
        auto it = dirs_.find(rel_dir);
        if (it != dirs_.end() && it->second.leaf == leaf)
            known = it->second.leaf_st;
    }
    // The file found last: its name looked at once, as the reader will.
    // That look follows a link on the way, as the reader's does, and only
    // answers whether the version's bytes are there to read: what it
    // accepts is the very file the cache placed and found last (same file,
    // unchanged since, no other name), which holds what the server sent.
    // It hands out no directory: every step that writes or removes in the
    // cache reaches its directory through open_dir, beneath the held
    // root and through no link, so it can never lead to a write outside
    // the cache.
    const size_t path_len = root_prefix_.size() + rel_dir.size() + 1 + leaf.size();
    if (known.st_ino != 0 && path_len < PATH_MAX) {
        // Put together on the stack: every cache hit looks.
        char path[PATH_MAX];
        char *at = path;
        at = std::copy(root_prefix_.begin(), root_prefix_.end(), at);
        at = std::copy(rel_dir.begin(), rel_dir.end(), at);
        *at++ = '/';
        at = std::copy(leaf.begin(), leaf.end(), at);
        *at = '\0';
        if (lstat(path, st) == 0 && S_ISREG(st->st_mode) && st->st_nlink == 1 &&
            st->st_dev == known.st_dev && st->st_ino == known.st_ino && st->st_ctim.tv_sec == known.st_ctim.tv_sec &&
            st->st_ctim.tv_nsec == known.st_ctim.tv_nsec)
            return true;
    }
    const std::string rel(rel_dir);
    const std::shared_ptr<const TNAgent_View_Path::Fd> dir = open_dir(rel, false, false);
    if (!dir) {
        *dir_missing = errno == ENOENT;
        return false;
    }
    if (dir_out != nullptr)
        *dir_out = dir;
    const std::string name(leaf);
    if (fstatat(dir->get(), name.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    const int err = TNAgent_View_Path::not_regular(st->st_mode);
    if (err != 0) {
        errno = err;
        return false;
    }
    std::lock_guard<std::mutex> g(mutex_);
    auto it = dirs_.find(rel);
    if (it != dirs_.end() && it->second.fd == dir) {
        it->second.leaf = name;
        it->second.leaf_st = *st;
    }
    return true;
}

void TNAgent_Held_Cache::forget(const std::string &rel_dir, const std::shared_ptr<const TNAgent_View_Path::Fd> &fd)
{
    std::lock_guard<std::mutex> g(mutex_);
    auto it = dirs_.find(rel_dir);
    if (it != dirs_.end() && it->second.fd == fd)
        dirs_.erase(it);
}

int TNAgent_View::open_storage_dir()
{
    std::lock_guard<std::mutex> g(view_mutex_);
    return open_held(&storage_dir_, storage_);
}

std::shared_ptr<TNAgent_Tmp_Record::Pool> TNAgent_View::record_pool()
{
    {
        // The pool, and the cache it compares with, as held_cache would
        // leave them: answered at once (every fetch asks).
        std::lock_guard<std::mutex> g(view_mutex_);
        if (record_pool_ && cache_ && same_forward(cache_dir_, cache_->root_path()))
            return record_pool_;
    }
    // The cache the records' clean-ups compare with: the one the view holds.
    held_cache();
    std::lock_guard<std::mutex> g(view_mutex_);
    if (!record_pool_) {
        // The records go beneath the storage the view holds: held now when
        // nothing used it yet. A storage that cannot be held gives a pool
        // that makes no record (EBADF).
        if (!storage_dir_.held() && !storage_.empty())
            storage_dir_.hold(storage_);
        record_pool_ = std::make_shared<TNAgent_Tmp_Record::Pool>(storage_, storage_dir_, cache_);
    }
    return record_pool_;
}

bool TNAgent_View::is_view_root(const std::string &path)
{
    return forward(get_view_root()) == forward(path);
}

std::string TNAgent_View::strip_view_root(const std::string &path)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View", "strip_view_root");
    std::string root = get_view_root();
    ts.trace(4, "root = %s, path = %s (%s) ", root.c_str(), path.c_str(), path.c_str());
    std::string g_root = forward(root);
    std::string g_path = forward(path);
    ts.trace(4, "globalized root = %s, path = %s ", g_root.c_str(), g_path.c_str());
    if (g_root.empty())
        return path;
    size_t p = g_path.find(g_root);
    if (p == std::string::npos)
        return path;
    std::string rest = path.substr(p + g_root.size());
    ts.trace(4, "Found view_root, new path = %s", rest.c_str());
    return rest;
}

int TNAgent_View::set_cache_size(unsigned size, std::string &message, bool persist)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View", "set_cache_size");
    // A size kept in the view's metadata must be valid as it stands; one for
    // this run only is clamped to the minimum.
    int status = ns_cache_set_size(size, !persist);
    if (status == 0) {
        cache_size_ = size;
        if (persist) {
            std::string why;
            status = create_metadata_file(why);
            if (status != 0)
                message += TNAgent_Util::lib_format(ROW_CACHE_SAVE) + why;
        }
        return status;
    }
    if (status == kCacheTooSmall) {
        message += TNAgent_Util::lib_format(ROW_CACHE_MINIMUM, size, tna_ns_cache_min_size);
        return TNA_E_FAILED;
    }
    message += TNAgent_Util::lib_format(ROW_CACHE_SIZE, size, tbs_strerror(status));
    return TNAgent_Util::map_db_status(status);
}

// --------------------------------------------------------------------------
// Update slot

int TNAgent_View::update_start(const void *owner, unsigned *gn, bool wait)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View", "update_start");
    Update_State &s = update_state();
    std::unique_lock<std::mutex> g(s.mutex);
    ts.trace(4, "current GN %u", s.gn);
    if (s.current != nullptr) {
        if (!wait)
            return 0;
        s.cond.wait(g, [&s] { return s.current == nullptr; });
    }
    if (gn != nullptr)
        *gn = s.gn;
    s.current = owner;
    s.running = false;
    return 1;
}

void TNAgent_View::update_end(const void *owner)
{
    Update_State &s = update_state();
    std::lock_guard<std::mutex> g(s.mutex);
    if (s.current == owner)
        s.current = nullptr;
    s.cond.notify_all();
}

bool TNAgent_View::update_in_progress()
{
    Update_State &s = update_state();
    std::lock_guard<std::mutex> g(s.mutex);
    return s.current != nullptr;
}

int TNAgent_View::should_stop_update()
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View", "should_stop_update");
    if (TNAgent_Thread_Manager_Base::get_instance()->should_exit()) {
        ts.trace(2, "thread manager tells us to exit");
        return 1;
    }
    Update_State &s = update_state();
    std::lock_guard<std::mutex> g(s.mutex);
    if (s.end_view) {
        ts.trace(2, "endview tells us to exit");
        return 1;
    }
    return 0;
}

void TNAgent_View::abort_update()
{
    Update_State &s = update_state();
    std::lock_guard<std::mutex> g(s.mutex);
    s.end_view = true;
}

void TNAgent_View::clear_update_stop()
{
    Update_State &s = update_state();
    std::lock_guard<std::mutex> g(s.mutex);
    s.end_view = false;
}

const void *TNAgent_View::get_update()
{
    Update_State &s = update_state();
    std::lock_guard<std::mutex> g(s.mutex);
    return s.current;
}

unsigned TNAgent_View::get_current_gn()
{
    Update_State &s = update_state();
    std::lock_guard<std::mutex> g(s.mutex);
    return s.gn;
}

void TNAgent_View::set_current_gn(unsigned gn, bool running)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View", "set_current_gn");
    Update_State &s = update_state();
    std::lock_guard<std::mutex> g(s.mutex);
    ts.trace(4, "new GN %u", gn);
    s.gn = gn;
    s.running = running;
    s.cond.notify_all();
}

bool TNAgent_View::keep_served_gn(unsigned served)
{
    Update_State &s = update_state();
    std::lock_guard<std::mutex> g(s.mutex);
    if (s.gn == served)
        return false;
    // The running mark is left set: the request that queued the update
    // answers once it began, and may look only now (an update that fails
    // at once ends its operation before that request wakes); its end may
    // wait long for the prefetches it queued.
    s.gn = served;
    s.cond.notify_all();
    return true;
}

void TNAgent_View::wait_for_running_update()
{
    Update_State &s = update_state();
    std::unique_lock<std::mutex> g(s.mutex);
    s.cond.wait(g, [&s] { return s.current == nullptr || s.running; });
}

void TNAgent_View::wait_for_finished_update()
{
    Update_State &s = update_state();
    std::unique_lock<std::mutex> g(s.mutex);
    s.cond.wait(g, [&s] { return s.current == nullptr; });
}
