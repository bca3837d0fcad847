// "Restore": repairs a view from the server. Without paths the whole view
// is fetched again (configuration, generation numbers reset, a full update
// in the request thread); with "repair-paths" each path's cached metadata
// is dropped and read again, and a hijacked file there is kept, removed
// or renamed as the request asks. Writes an update log like Update.
#ifndef ODFS_TARN_AGENT_TNAGENT_RESTORE_H
#define ODFS_TARN_AGENT_TNAGENT_RESTORE_H

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "odfs/tarn_agent/TNAgent_Update.h"

class TNAgent_Metadata;
struct tnagent_own_file;
struct kept_checkout;
struct restore_carry;

class TNAgent_Restore : public TNAgent_Update {
public:
    TNAgent_Restore(const std::string &request, QvXmlDoc *doc);
    ~TNAgent_Restore() override;

    void parse_request();
    void process_request() override;
    std::string &get_response(std::string &out) override;

    // The whole view; sets the status on failure. A failure before the
    // configuration is back from the server leaves the view untouched.
    void restore_from_server();
    // One repair path (view-relative, "tag/dir/name"); returns 0 or the
    // path's status, with its messages appended.
    int restore_single_path(const std::string &path);
    // Reads a directory's entries again from the server; 0 or a status.
    int refill_readdir(const std::string &dir_path);

    // 1 when "master" is "server" (also without "restore-flags"), 0 for
    // "client".
    int get_master() const { return master_; }
    int get_ptime() const { return preserve_; }
    const std::vector<std::string> &get_repair_paths() const { return repair_paths_; }

private:
    int refill_resolved(const TNAgent_Metadata &dir, const std::string &dir_path);

    // The whole view, one step each, restore_from_server in this order.
    // The configuration from the server; false with the status set.
    bool fetch_configuration(std::string *elem_rules, std::vector<tarn_scope_t> *scopes);
    // What the view's own the database holds, as far as it can be read (a
    // database whose start failed on a write opened for reading only), and
    // what the record of an unfinished Restore carries, merged; whether the
    // database is replaced. Why it could not be read whole (it is then
    // kept aside), or nullptr.
    const char *read_own(restore_carry *carry);
    // Writes the carry to its record in the storage; false with the status
    // set, before anything was changed.
    bool carry_durably(const restore_carry &carry);
    // Clears the database in place, or replaces it (containers: those in
    // the storage before, which the put-back moves from); a database that
    // cannot be cleared is replaced. False with the status set.
    bool clear_or_replace(restore_carry *carry, const char *unread, std::vector<std::string> *containers);
    // reload, and once more into a new database when the update met damage
    // a cleared database hid. False when a step before an update failed.
    bool reload_sound(const std::string &elem_rules, const std::vector<tarn_scope_t> &scopes, restore_carry *carry,
                      std::vector<std::string> *containers);
    // Puts the view-private objects and the marks back into a new database,
    // and keeps aside (and names) what could not go back.
    void put_back_own(const restore_carry &carry, const std::vector<std::string> &containers);
    // Says why an object of the user's could not be put back.
    void name_not_put_back(const std::string &path, const tnagent_own_file &file,
                           const std::map<uint32_t, view_fhandle_t> &made);
    // Removes the record once all it carried is back; or says that it
    // stays for the next Restore.
    void finish_carry();
    void keep_carry();
    // Removes (overwrite) or renames (rename) the hijacked file leaf_ under
    // the resolved parent and writes its log line. 1002 when there is none.
    int treat_hijack(const TNAgent_Metadata &parent, bool symlink);
    // Reads what the old database holds of the view's own, as far as it can
    // be read: the hijack marks (paths into *hijacked) and the view-private
    // and hijacked files (into *own). Whether these are all it holds of the
    // view's own: no other view-private file, no checkout, no hijacked name
    // with anything else behind it. *damaged tells that a part could not be
    // read because the database is damaged. What it says of records it
    // could not read is added to *lost too, a line each.
    bool only_marks_to_keep(std::vector<std::string> *hijacked, std::vector<tnagent_own_file> *own, bool *damaged,
                            std::vector<std::string> *lost);
    // Replaces the view database with a new one holding the view's entry and
    // its default scope, and makes the caches and the driver forget what
    // they read of the old one; 0 or a status, with its message appended.
    // unread: why the old database could not be read ("could not be
    // opened", "is damaged"), which keeps it aside; nullptr when it was.
    int rebuild_database(const char *unread);
    // Loads the view from the server into a cleared or new database: the
    // default scope and the view's number reset, the configuration applied
    // and a full update run. False when a step before the update failed
    // (status set); the update's own failure is in the status.
    bool reload(const std::string &elem_rules, const std::vector<tarn_scope_t> &scopes);
    // Records again each directory's checkout, which the reload does not
    // give back; a failure sets the status, with its message appended.
    void put_back_checkouts(const std::vector<kept_checkout> &checkouts);
    // Marks the file at a view-relative path hijacked again once the server
    // has given back its element; 0 or a status, with its message appended.
    int remark_hijack(const std::string &path);
    // Marks hijacked every plain file of the user's under the view root at
    // a name where the server loads an element's regular file, not checked
    // out and not marked: the user's bytes are there whatever the old
    // database kept of the mark. A failure sets the status.
    void remark_user_files();
    // Puts an object of the old database's back into the new one at
    // view_path, a file's bytes moved from its old container into the new
    // one: a regular file hijacked where the server names an element's
    // regular file there that is not checked out (the bytes are the user's,
    // whatever the old mark said), view-private where it names none; a
    // directory the view has there already is kept as it is. made: what was
    // made, by the old object's record, which another name of the same
    // file joins. 0, or a status when it could not be put back (its old
    // container is then still where it was).
    int put_back(const std::string &view_path, const tnagent_own_file &file,
                 std::map<uint32_t, view_fhandle_t> *made);
    // Sets the mode and times of a directory put back (its handle dir) to
    // those of the old database, once what it holds is back; says so when
    // that fails.
    void set_dir_mode(const std::string &path, const view_fhandle_t &dir, const tnagent_own_file &file);
    // Keeps a directory or symbolic link that could not be put back in the
    // storage's lost+found, and says where.
    void keep_aside(const std::string &view_path, const tnagent_own_file &file);
    // The directory at a view-relative path, made as a view-private
    // directory (and its missing parents) when the server names none there.
    int private_dir(const std::string &path, view_fhandle_t *handle);
    // Moves every container of the old database that is still in its place
    // (no file took its bytes) into the storage's lost+found, and says so:
    // a container of a file that could not be put back, or that the damaged
    // database no longer named. named: the path of each container's file,
    // where it was read.
    void keep_left_containers(const std::vector<std::string> &containers,
                              const std::vector<std::pair<std::string, std::string>> &named);

    int master_ = 1;
    std::vector<std::string> repair_paths_;
};

#endif
