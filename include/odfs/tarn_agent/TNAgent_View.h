// The one view an agent process serves: its storage directory and admin
// files (".tarn" metadata, ".pid" lock), its identity (uuid, server tag,
// type, text mode), its cleartext cache directory and cache size; creating
// a new view and starting an existing one; and the update slot and
// generation number shared by the update, load and restore operations.
#ifndef ODFS_TARN_AGENT_TNAGENT_VIEW_H
#define ODFS_TARN_AGENT_TNAGENT_VIEW_H

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "odfs/tarn_agent/TNAgent_Tmp_Record.h"
#include "odfs/tarn_agent/TNAgent_View_Path.h"
#include "tbs/tbs_uuid.h"

class TNAgent_View_db;
struct lyra_handle;

// The view's cleartext cache directory as the view holds it: the cache
// root, resolved once (following a link as its name meant it then) and
// held since, checked afterwards without following a link (see
// Held_Dir::hold_own), and the cache directories below it held last. Every
// directory of the cache is the agent's user's alone (see
// TNAgent_View_Path::own_dir): one that is not is refused (EPERM). Shared
// by the view, the fetches and the clean-ups of the records of temporary
// names, each of which keeps it while it works in the cache.
class TNAgent_Held_Cache
{
  public:
    // The cache directory named root_path (forward slashes), held at its
    // first use.
    explicit TNAgent_Held_Cache(const std::string &root_path);
    TNAgent_Held_Cache(const TNAgent_Held_Cache &) = delete;
    TNAgent_Held_Cache &operator=(const TNAgent_Held_Cache &) = delete;

    const std::string &root_path() const
    {
        return root_path_;
    }
    // Holds the root now (the view starts): 0 or an errno value.
    int hold();
    // The held root, shared (not duplicated), while its name still
    // resolves to it; null with errno set (ESTALE once it resolves to
    // anything else or to nothing, so that nothing is ever done in a
    // directory put in its place).
    std::shared_ptr<const TNAgent_View_Path::Fd> root();
    // The cache directory rel_dir (".c/<vob>/<d1>/<d2>") below the held
    // root, entered through no link (ELOOP), across no mount point (EXDEV)
    // and through directories of the agent's user's alone (EPERM), and
    // held from then on: its descriptor, shared (kept by the caller while
    // it uses it), while the root's name still leads to the held root and
    // the held root still reaches it by rel_dir through no link and across
    // no mount point. The driver reads the cache by
    // that name: a held directory moved away (even with a link to it left
    // at its name), or replaced by a link or another directory, is never
    // used again, and rel_dir is followed anew from the root, with every
    // refusal of that walk (ESTALE for a root that is not the held one).
    // With make the missing directories are made (0700), the root with its
    // parents too while it was never held; missing tells that a look has
    // just found rel_dir missing (the walk makes it either way). Null with
    // errno set.
    std::shared_ptr<const TNAgent_View_Path::Fd> open_dir(const std::string &rel_dir, bool make, bool missing);
    // The cache file leaf of the cache directory rel_dir as a reader of its
    // name finds it: true, with its attributes in *st, when the name leads
    // to a regular file of that directory as open_dir gives it (the file
    // itself no link). The file found there last is known again by one
    // look at its name: the same file (device, inode), unchanged since
    // (change time: no new name, no rename, no write), with no other name.
    // False with errno set otherwise (not_regular's for another kind of
    // file); *dir_missing tells whether the directory itself is missing.
    // *dir, when asked, gets the directory as open_dir gave it to this look
    // (null when the look needed none or found none), for the caller's
    // next steps in it.
    bool stat_file(std::string_view rel_dir, std::string_view leaf, struct stat *st, bool *dir_missing,
                   std::shared_ptr<const TNAgent_View_Path::Fd> *dir = nullptr);

  private:
    // A cache directory held by open_dir, and when it was last used.
    struct Held_Dir_Entry {
        std::shared_ptr<const TNAgent_View_Path::Fd> fd;
        dev_t dev = 0;
        ino_t ino = 0;
        unsigned long used = 0;
        // The file stat_file found in it last, as it was then.
        std::string leaf;
        struct stat leaf_st {};
    };
    // The directory held for rel_dir goes when fd is its descriptor (a
    // newer one is left alone).
    void forget(const std::string &rel_dir, const std::shared_ptr<const TNAgent_View_Path::Fd> &fd);

    const std::string root_path_;
    // root_path_ without its trailing slashes, and one slash: the start of
    // every name stat_file looks at.
    const std::string root_prefix_;
    std::mutex mutex_; // guards root_, dirs_, uses_
    TNAgent_View_Path::Held_Dir root_;
    // The cache directories below root_ held last (a few: each is an open
    // descriptor), by their path below it.
    std::map<std::string, Held_Dir_Entry, std::less<>> dirs_;
    unsigned long uses_ = 0;
};

class TNAgent_View {
public:
    // Cache size of a new view, in bytes.
    static const unsigned default_cache_size = 4194304;

    // A view for an existing storage directory; everything else is read
    // later from its metadata.
    static TNAgent_View *open_storage(const std::string &storage);
    // A new view with these values; an invalid uuid text leaves the uuid
    // null. The server tag also becomes the process-wide copy.
    static TNAgent_View *create_new(const std::string &storage, const std::string &cache_dir,
                                    const std::string &uuid_text, const std::string &server_tag,
                                    const std::string &text_mode, const std::string &view_type,
                                    int preserve_vob_mtime);

    // Copies the identity and the settings, never the lock, the database or
    // what the original created.
    TNAgent_View(const TNAgent_View &other);
    TNAgent_View &operator=(const TNAgent_View &other);
    // Closes the view database and releases the view lock.
    virtual ~TNAgent_View();

    // A new view (MkView): storage, lock, cache directory, metadata, caches,
    // database, driver registration. The storage is built under a
    // temporary name beside it (".<name>.mkview.<pid>") and renamed into
    // place once complete, so a creation cut short leaves no storage behind;
    // temporary storages of dead creators are removed first. 0 or the
    // failing step's status; a failure removes what this call created (never
    // an existing storage: 20018).
    int create();
    // An existing view (StartView): metadata, lock, metadata rewritten,
    // caches, database, driver registration. 0 or the failing step's
    // status; a failure releases the lock and closes the database.
    int start();

    // Reads ".tarn"; with validate, an incomplete view gives 20009.
    int read_metadata_file(int validate);
    // Writes ".tarn" aside, syncs it and renames it into place: 0, or 20008
    // with the old file intact and the file and why added to message.
    int create_metadata_file(std::string &message);
    // The name-space caches set up: 0, or TNA_E_CACHE_INIT with why in the
    // message text.
    int init_caches();
    // 1 when the identity is complete; else 0 with the catalogue texts of
    // what is missing in the message text.
    int is_valid();

    // Takes the view lock ".pid": false when another process holds it or
    // on a system error.
    bool lock();
    void unlock();
    bool is_locked() const { return lock_cookie_ != -2; }

    // Registers the view with the driver: 0, 20002 or 20001 (with the reason
    // in the message text). The driver keeps a registration only while the
    // control-device handle that made it is open: the view holds the device
    // open from here until it is deleted, so the registration goes with the
    // process however it ends.
    int register_lyra();
    // Unregisters the process-wide server tag from the driver: the driver's
    // status, or 1001 when no tag was ever set or this process holds no
    // registration of it (a tag it never registered may be another agent's).
    int cleanup();
    // Undoes a failed creation: leaves the storage directory, closes the
    // database, releases the lock and the driver's device, and removes what
    // this view created (the storage directory, or its temporary one, with
    // its contents, the cache marker, and the directories made for either
    // while they are empty). Removes nothing of a storage that existed.
    void cleanup_storage();

    // 0, or 20009 when the text is no uuid (the uuid is then left alone).
    int set_view_uuid(const std::string &text);
    // Moves the view to another storage directory (the admin file paths
    // follow).
    void set_view_storage(const std::string &storage);

    // The text mode's normalised name; empty when it names no text mode.
    const std::string &get_view_textmode() const { return view_textmode_; }
    // Whether the text mode is a known one that rewrites line ends (any
    // but "transparent"): a cleartext's length may then differ from the
    // version's size.
    bool rewrites_line_ends() const { return rewrites_line_ends_; }
    // The driver's view-tag directory + "/" + server tag, asked once; empty
    // (and asked again next time) when the driver does not answer.
    std::string get_view_root();
    bool is_view_root(const std::string &path);
    // The view root as it was when the view started, held since (resolved
    // then, following a link as its name meant it; a root the driver did
    // not present yet is resolved at its first use): a new O_PATH
    // descriptor while the name still resolves to the held directory, else
    // -1 with errno ESTALE, so that nothing is ever done in a directory put
    // in its place.
    int open_view_root();
    // The view's cleartext cache as it holds it (see TNAgent_Held_Cache):
    // the one held when the view started, or at its first use; a cache
    // directory named otherwise since gets a new one.
    std::shared_ptr<TNAgent_Held_Cache> held_cache();
    // The view root and the held cache's root themselves, shared (not
    // duplicated), on open_view_root's terms: null with errno set.
    std::shared_ptr<const TNAgent_View_Path::Fd> held_view_root();
    std::shared_ptr<const TNAgent_View_Path::Fd> held_cache_root();
    // The view storage directory, held as the view started with it (the
    // records of temporary names and the logs are reached beneath it),
    // as open_view_root gives the root.
    int open_storage_dir();
    // The record files of temporary names kept for the view's storage.
    std::shared_ptr<TNAgent_Tmp_Record::Pool> record_pool();
    // The path without the view root in front of it.
    std::string strip_view_root(const std::string &path);

    // Sizes the name-space caches; with persist the metadata is rewritten.
    // 0 or a status, with the catalogue text appended to message.
    int set_cache_size(unsigned size, std::string &message, bool persist);
    unsigned get_cache_size() const { return cache_size_; }

    std::string get_storage_location() const { return storage_; }
    std::string get_server_tag() const { return server_tag_; }
    std::string get_view_uuid() const { return uuid_text_; }
    std::string get_view_type() const { return view_type_; }
    // A view whose type is exactly "zpm".
    bool is_zpm_view() const;
    std::string get_cache_dir() const { return cache_dir_; }
    std::string get_cltxt_cache_dir() const { return cache_dir_; }
    std::string get_text_mode() const { return text_mode_; }
    std::string get_message_text() const { return message_; }
    std::string get_lock_path() const { return lock_path_; }
    std::string get_metadata_path() const { return metadata_path_; }
    int get_preserve_vob_mtime() const { return preserve_vob_mtime_; }
    const tbs_uuid_t &view_uuid() const { return uuid_; }
    TNAgent_View_db *get_view_db() const { return db_; }

    // The process-wide copy of the server tag (what cleanup unregisters);
    // an empty text clears it.
    static std::string get_server_tag_copy();
    static void set_server_tag_copy(const std::string &tag);

    // The update slot (process-wide, under the update mutex). owner is the
    // running update's object.
    // 1 with the slot taken and *gn the current generation number; 0 at
    // once when an update runs and wait is false (with wait, waits for it).
    static int update_start(const void *owner, unsigned *gn, bool wait);
    // Frees the slot when owner holds it; wakes the waiters.
    static void update_end(const void *owner);
    static bool update_in_progress();
    // 1 when the thread manager is exiting or an end view asked to stop.
    static int should_stop_update();
    // The served view has ended: its EndView no longer stops the updates
    // of a view served after it.
    static void clear_update_stop();
    // Asks every update to stop; never undone.
    static void abort_update();
    static const void *get_update();
    static unsigned get_current_gn();
    static void set_current_gn(unsigned gn, bool running);
    // After an operation that moved the current number and committed
    // nothing at it (a failed update, a refused config spec): the view is
    // served at served again, so that what it holds stays current. True
    // when the number had moved. The operation's running mark stays: it
    // did begin, and a request waiting for that must not wait on for its
    // end.
    static bool keep_served_gn(unsigned served);
    // Waits while an update holds the slot and has not set its running mark.
    static void wait_for_running_update();
    // Waits while an update holds the slot.
    static void wait_for_finished_update();

protected:
    explicit TNAgent_View(const std::string &storage);

private:
    void set_paths();
    void copy_settings(const TNAgent_View &other);
    // text_mode_, with its normalised name and kind.
    void set_text_mode(const std::string &text);
    int create_view_storage();
    int publish_storage();
    int validate_create_cache_dir();
    int start_database();
    // The database of the held storage, named storage.
    int start_database_in(const std::string &storage);
    void close_database();
    void release_driver();
    void undo_create();
    // Holds the view root and the cache directory once the view is started.
    void hold_roots();
    static std::shared_ptr<const TNAgent_View_Path::Fd> check_held(TNAgent_View_Path::Held_Dir *dir,
                                                                   const std::string &path);
    static int open_held(TNAgent_View_Path::Held_Dir *dir, const std::string &path);
    void append_message(const std::string &text) { message_ += text; }

    std::string lock_path_;
    std::string storage_;
    std::string cache_dir_;
    std::string metadata_path_;
    std::string ipc_path_;
    std::string server_tag_;
    std::string text_mode_;
    std::string view_textmode_;
    bool rewrites_line_ends_ = false;
    std::string uuid_text_;
    tbs_uuid_t uuid_;
    std::string view_type_;
    std::string view_root_;
    std::mutex view_mutex_; // guards view_root_, root_dir_, cache_, storage_dir_, record_pool_
    TNAgent_View_Path::Held_Dir root_dir_;
    std::shared_ptr<TNAgent_Held_Cache> cache_;
    TNAgent_View_Path::Held_Dir storage_dir_;
    std::shared_ptr<TNAgent_Tmp_Record::Pool> record_pool_; // under view_mutex_
    std::string message_;
    int lock_cookie_ = -2;
    TNAgent_View_db *db_ = nullptr;
    int preserve_vob_mtime_ = 0;
    unsigned cache_size_ = 0;

    // The control device held while the view is registered.
    struct lyra_handle *driver_ = nullptr;

    // A creation in progress: the storage as given, and its final place as
    // an absolute path (the database may change the directory meanwhile).
    std::string target_;
    std::string target_abs_;
    // What this object created on disk, for cleanup_storage; absolute
    // paths, empty when nothing was made.
    std::string made_storage_;
    std::vector<std::string> made_storage_parents_; // outermost first
    std::string marker_path_;
    std::vector<std::string> made_cache_dirs_; // outermost first
    // Set when the storage existed before: it belongs to someone else.
    bool keep_storage_ = false;
};

#endif
