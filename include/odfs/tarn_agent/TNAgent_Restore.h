// "Restore": repairs a view from the server. Without paths the whole view
// is fetched again (configuration, generation numbers reset, a full update
// in the request thread); with "repair-paths" each path's cached metadata
// is dropped and read again, and a hijacked file there is kept, removed
// or renamed as the request asks. Writes an update log like Update.
#ifndef ODFS_TARN_AGENT_TNAGENT_RESTORE_H
#define ODFS_TARN_AGENT_TNAGENT_RESTORE_H

#include <string>
#include <vector>

#include "odfs/tarn_agent/TNAgent_Update.h"

class TNAgent_Metadata;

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
    // Removes (overwrite) or renames (rename) the hijacked file leaf_ under
    // the resolved parent and writes its log line. 1002 when there is none.
    int treat_hijack(const TNAgent_Metadata &parent, bool symlink);
    // Whether the hijack marks (their paths into *hijacked) are all the old
    // database holds of the view's own: no view-private file, no checkout,
    // no hijacked name with a file behind it. *damaged tells that the
    // database failed to answer because it is damaged.
    bool only_marks_to_keep(std::vector<std::string> *hijacked, bool *damaged);
    // Replaces the view database with a new one holding the view's entry and
    // its default scope, and makes the caches and the driver forget what
    // they read of the old one; 0 or a status, with its message appended.
    // unread: why the old database could not be read ("could not be
    // opened", "is damaged"), which keeps it aside; nullptr when it was.
    int rebuild_database(const char *unread);
    // Marks the file at a view-relative path hijacked again once the server
    // has given back its element; 0 or a status, with its message appended.
    int remark_hijack(const std::string &path);

    int master_ = 1;
    std::vector<std::string> repair_paths_;
};

#endif
