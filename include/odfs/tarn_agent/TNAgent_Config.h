// The agent's configuration: the key=value settings of "tarn.conf" in the
// user's home with built-in defaults, and the tables of mounted VOBs (by
// tag and by replica), mirrored in the view storage's ".mounted_vobs" so a
// restarted agent can mount them again.
#ifndef ODFS_TARN_AGENT_TNAGENT_CONFIG_H
#define ODFS_TARN_AGENT_TNAGENT_CONFIG_H

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "odfs/tarn_agent/VOB_mount_info.h"
#include "tbs/tbs_uuid.h"

class TNAgent_Config {
public:
    // Mounts one VOB through the driver and records it with set_mount_state;
    // 0 or a status. Installed by the client operations (their mount-VOB
    // operation); tests install their own.
    using mount_hook = std::function<int(const VOB_mount_info &)>;

    struct uuid_less {
        bool operator()(const tbs_uuid_t &a, const tbs_uuid_t &b) const
        {
            return tbs_uuid_cmp(&a, &b) < 0;
        }
    };
    using tag_table = std::map<std::string, VOB_mount_info>;
    using replica_table = std::map<tbs_uuid_t, VOB_mount_info, uuid_less>;

    // The process-wide configuration, made on the first call from
    // $HOME/tarn.conf; a file that fails with an input or output error is
    // discarded whole (defaults only). Never deleted.
    static TNAgent_Config *getInstance();
    // A configuration read from the given file the same way (tools, tests).
    static std::unique_ptr<TNAgent_Config> from_file(const std::string &path);

    // Defaults only, empty mount tables.
    TNAgent_Config();
    TNAgent_Config(const TNAgent_Config &) = delete;
    TNAgent_Config &operator=(const TNAgent_Config &) = delete;

    // Adds the file's settings: 0, also for an absent or unopenable file; 20001
    // when reading fails with an input or output error.
    int load(const std::string &path);
    // One line of "tarn.conf": true with the key and value of a setting, false
    // for a comment, a blank line or a line without both sides.
    static bool parse_setting_line(const std::string &line, std::string &key, std::string &value);

    std::string find(const std::string &key) const;
    int get_int(const std::string &key) const;
    bool get_bool(const std::string &key) const;
    int get_trace_level() const;
    std::string get_trace_subsystem() const;
    int get_num_opapi() const;

    // Copies of a record; a default record (and the trace "returned null
    // mount info") when there is none.
    VOB_mount_info get_mount_info(const std::string &tag) const;
    VOB_mount_info get_mount_info(const tbs_uuid_t &replica) const;
    int get_mount_state(const std::string &tag) const;
    tag_table get_all_mount_info() const;

    // The view storage whose ".mounted_vobs" mirrors the tables; set when the
    // served view is installed, empty while there is none. Emptying it (the
    // view has ended) empties the tables too: they are that view's.
    void set_view_storage(const std::string &storage_location);
    // storage + "/.mounted_vobs", or empty (trace " get_view failed ").
    std::string get_mounted_file() const;

    // Records a VOB's state (mounted records enter both tables, others leave
    // them) and rewrites ".mounted_vobs" through a temporary file: 0, 20031
    // without a view storage, 20043 when the file cannot be written. The
    // tables change in every case.
    int set_mount_state(const VOB_mount_info &record);
    // A record from one ".mounted_vobs" line (mounted set), or null.
    static std::unique_ptr<VOB_mount_info> decode_mount_info(const std::string &line);
    // The line written for a record, newline included.
    static std::string encode_mount_info(const VOB_mount_info &record);

    void set_mount_hook(mount_hook hook);
    // Mounts every record of ".mounted_vobs" in file order: 20044 while VOBs
    // are mounted, 20031 without a view storage, 0 when there is no file,
    // 20043 when it cannot be read; otherwise the last failing mount's
    // status, else 20045 when a line did not decode, else 0. A list that
    // cannot be read puts why (the file and the reason) into *why when given.
    int remount_vobs(std::string *why = nullptr);

    // The mounted VOB whose tag begins the path: 0 with its record and the
    // path below the tag, or 20047.
    int get_vob_info_and_path(const std::string &path, VOB_mount_info &info,
                              std::string &path_in_vob) const;
    // The same with the path replaced by the part below the tag.
    int get_vob_info_and_path(std::string &path, VOB_mount_info &info) const;

private:
    int write_mounted_file_locked(const std::string &path);

    std::map<std::string, std::string> settings_;
    // Guards both mount tables, the view storage, the hook and the rewrite of
    // ".mounted_vobs". The settings are fixed once made and read unlocked.
    mutable std::mutex mutex_;
    tag_table by_tag_;
    replica_table by_replica_;
    std::string view_storage_;
    mount_hook mount_hook_;
};

#endif
