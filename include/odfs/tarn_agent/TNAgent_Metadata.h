// Object metadata for the agent. As an object, one path resolution for a
// client operation: the mounted VOB whose tag begins the path, the walk of
// the rest through the name-space service (symbolic links and ".."
// followed), ending with the object's handle, attributes, oid and canonical
// VOB-relative path. As static operations, what the name-space service and
// the update listeners need: a name looked up in a directory (view database
// first, then the server), a VOB root bound, a whole directory read from the
// server into the view database (through the readdir scoreboard, in the
// caller's thread or in the background), the attributes of a database
// object, and the invalidations of the driver, the name-space caches and
// the view database.
#ifndef ODFS_TARN_AGENT_TNAGENT_METADATA_H
#define ODFS_TARN_AGENT_TNAGENT_METADATA_H

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "odfs/remote_client/get_directory_contents_listener.h"
#include "odfs/tnadb/tarn_db_vns.h"
#include "odfs/xdr/tarn_xdr.h"
#include "odfs/xdr/view_xdr.h"
#include "tbs/tbs_uuid.h"

class TNAgent_LYRA_Ioctl;
class TNAgent_Readdir_SB_req;


// Number of lock stripes over directories.
const unsigned tna_metadata_stripes = 1021;

class TNAgent_Metadata {
public:
    TNAgent_Metadata(const std::string &path, const std::string &caller_path, bool follow_final_link);
    virtual ~TNAgent_Metadata();
    TNAgent_Metadata(const TNAgent_Metadata &) = delete;
    TNAgent_Metadata &operator=(const TNAgent_Metadata &) = delete;

    // Resolves the path; the result is also kept (get_result).
    int run();

    // Copies of the record reached; 20001 for a null pointer.
    int get_vstat(view_vstat_t *out) const;
    int get_tarn_vstat(tarn_vstat_t *out) const;

    int get_result() const { return result_; }
    int get_ns_status() const { return ns_status_; }
    const std::string &get_error_text() const { return error_text_; }
    const tbs_uuid_t &get_vob_uuid() const { return vob_uuid_; }
    const tbs_oid_t &get_co_ver_oid() const { return co_ver_oid_; }
    const std::string &get_vob_tag() const { return vob_tag_; }
    const std::string &get_canonical_path() const { return canonical_; }
    const view_fhandle_t &get_dir_handle() const { return dir_handle_; }
    const view_fhandle_t &get_obj_handle() const { return obj_handle_; }
    bool is_at_root() const { return at_root_; }
    bool is_private() const { return private_; }
    bool is_hijacked() const { return hijacked_; }
    bool has_slash() const { return has_slash_; }

    // ------------------------------------------------ static operations
    // Each caller of lookup_obj, bindroot, metadata and readdir_obj on a
    // driver request holds the name-space mutex.

    // The object name selects in the directory version *dir_dbid (1 with an
    // empty name: the VOB root); 20002 when it does not exist, 20033 when
    // the server would be needed while offline.
    static int lookup_obj(const tbs_uuid_t &vob, uint32_t *dir_dbid, uint32_t *dir_elem_dbid, const std::string &name,
                          uint32_t *elem_dbid, uint32_t *obj_dbid, tarn_vstat_t *out);
    // The VOB's root directory, created from the server when the view
    // database does not hold it.
    static int bindroot(const tbs_uuid_t &vob, uint32_t *elem_dbid, uint32_t *root_dbid, tarn_vstat_t *out);
    // Attributes of the database object *dbid (of element *elem_dbid).
    static int metadata(const tbs_uuid_t &vob, uint32_t *dbid, uint32_t *elem_dbid, tarn_vstat_t *out);
    // Every name of the directory version *dir_dbid, read from the server
    // unless the view database holds it completely (or the agent is
    // offline); equal reads share one exchange. A caller that holds the
    // name-space mutex says so (holds_ns): an equal read still queued for
    // a pool worker is then run in the caller, since the workers may be
    // waiting for that mutex.
    static int readdir_obj(const tbs_uuid_t &vob, uint32_t *dir_dbid, std::vector<view_db_sub_ver_entry> *out,
                           bool holds_ns = false);
    // The work of one readdir request. Invalidations it decides on are
    // handed to req (null: carried out before returning, once the stripe is
    // released), which carries them out after its board entry published.
    static int do_readdir_obj(const tbs_uuid_t &vob, uint32_t *dir_dbid, std::vector<view_db_sub_ver_entry> *out,
                              TNAgent_Readdir_SB_req *req = nullptr);
    // Queues a read of the directory on the background list unless an equal
    // read is on the board.
    static void readdir_in_background(const tbs_uuid_t &vob, uint32_t dir_dbid);
    static void readdir_in_background(const tbs_uuid_t &vob, const tbs_oid_t &dir_ver_oid);
    // Element and selected version of the directory element parent_oid;
    // 20031 and a catalogue line in err when either is unknown.
    // Whether the path's directory part ends in parent_name, the name the
    // view database holds for the directory the path is entered in: a
    // server name that holds a '/' makes a path deeper than its parent.
    // True when there is no name to compare (parent_name empty). With whole,
    // parent_name is the parent's whole path (a VOB root's tag), which the
    // path's directory part must be.
    static bool path_fits_parent(const std::string &path, const std::string &parent_name, bool whole = false);
    // The name the view database holds for the version (or link) node
    // ("" for a VOB's root), with its object's and its element's oids when
    // asked for (null: not wanted). 0 or the database's status.
    static int stored_leaf(uint32_t vob_dbid, uint32_t node, std::string *leaf, tbs_oid_t *oid = nullptr,
                           tbs_oid_t *elem_oid = nullptr);
    // The path of the directory version node below its VOB's root as the
    // view database holds it now ("/name/..."; "" for the root itself);
    // false when a step cannot be read.
    static bool stored_path_below_root(uint32_t vob_dbid, uint32_t node, std::string *path);
    // The VOB's tag as a path with '/' separators; "" when it is not mounted.
    static std::string vob_tag_path(const tbs_uuid_t &replica_uuid);
    // The length of the view path of the directory version dir_dbid: the
    // VOB's tag and the names the database holds above it, as an update's
    // stream names it. False when a step cannot be read.
    static bool dir_view_path_length(const tbs_uuid_t &vob, uint32_t vob_dbid, uint32_t dir_dbid, size_t *length);
    // Raised by an update from before it writes a directory's new name or
    // place that may put names below it past the path limit until it has
    // taken those names out: meanwhile the lookups and listings the view
    // database answers measure their paths and leave out those past the
    // limit. Counted, so that each raise is lowered once.
    static void raise_paths_to_measure();
    static void lower_paths_to_measure();
    // The name the view database holds for a directory element's version
    // ("" for a VOB root); false when it holds no such directory.
    static bool stored_dir_name(const tbs_uuid_t &vob, const tbs_oid_t &elem_oid, std::string *name);
    static int lookup_parent_dir(const tbs_uuid_t &vob, const tbs_oid_t &parent_oid, const std::string &path_text,
                                 uint32_t *elem_dbid, uint32_t *ver_dbid, std::string &err);
    // Drops an object (oid not null) and a name of a directory (name not
    // empty) from the driver and the name-space caches.
    static int flush_entry(TNAgent_LYRA_Ioctl *ioctl, const tbs_uuid_t &vob, const tbs_oid_t &oid,
                           const tbs_oid_t &dir_oid, const std::string &name, const std::string &path_text,
                           std::string &err);
    // A status of the view database, the name space or the agent as a
    // refusal's text: a failure while the view's database is damaged (as
    // the start found it, or a check met since: 1087) also says that, with
    // the file the start named (kDbDamagedNote); a name not found does not.
    static std::string status_text(int status);
    // Invalidations in the targets selected; 1001 for a null wrapper; the
    // first non-zero status of the targets.
    static int view_inval_name(TNAgent_LYRA_Ioctl *ioctl, const tbs_uuid_t &vob, const tbs_oid_t &dir_oid,
                               const std::string &name, bool caches, bool driver, bool database = false);
    static int view_inval_obj(TNAgent_LYRA_Ioctl *ioctl, const tbs_uuid_t &vob, const tbs_oid_t &oid, int kind,
                              bool caches, bool driver, bool database = false);
    static int view_inval_view(TNAgent_LYRA_Ioctl *ioctl, bool caches, bool driver, bool database);
    // Queues a flush of the directory in the driver on the foreground queue.
    static void view_inval_parent(const tbs_uuid_t &vob, const tbs_oid_t &dir_oid, int kind);
    // The view database's knowledge of an object made stale (0 as well for
    // an object it does not hold); of one name of a directory made not
    // validated (20021 for an unknown directory).
    static int invalidate_obj(const tbs_uuid_t &vob, const tbs_oid_t &oid);
    static int invalidate_name(const tbs_uuid_t &vob, const tbs_oid_t &dir_oid, const std::string &name);

    // The recursive mutex guarding reads and name invalidations of the
    // directory of oid; directories share the fixed set of stripes.
    static std::recursive_mutex &stripe(const tbs_oid_t &dir_oid);
    // Held shared by a directory read from the moment it takes up its
    // directory's dbid until its listing is stored, and exclusively by
    // whatever empties or replaces the view database (whose node ids may
    // then start again): a read begun against the old database can neither
    // store its names nor mark its directory read under a dbid that by then
    // names another directory, or none.
    static std::shared_mutex &node_ids();

private:
    // Steps of run.
    int parse_vobroot();
    int handle_dotdot(view_fhandle_t *cur_dir, view_fhandle_t *root_copy);
    int substitute_symlink();
    int trim_canonical_tail();
    int lookup_failure(int status);

    std::string path_;
    std::string caller_path_;
    int ns_status_ = 0;
    int result_ = 0;
    std::string error_text_;
    tarn_vstat_t vstat_;
    tbs_oid_t co_ver_oid_;
    tbs_uuid_t vob_uuid_;
    view_fhandle_t dir_handle_;
    view_fhandle_t obj_handle_;
    std::string vob_tag_;
    std::string canonical_;
    bool at_root_ = false;
    bool private_ = false;
    bool hijacked_ = false;
    bool has_slash_ = false;
    bool follow_final_link_ = false;
    int link_count_ = 0;
    uint32_t consumed_ = 0;
};

// Receives the entries of one directory-contents reply into the view
// database.
class TNAgent_Metadata_GDC_Listener : public Get_Directory_Contents_Listener {
public:
    // asked: what the listing was asked at, the path moves read before the
    // directory's path is measured (its names are entered only while
    // neither moved: error() then TNA_DB_ST_ASKED_BEFORE); null enters
    // them whatever they are.
    TNAgent_Metadata_GDC_Listener(uint32_t dir_dbid, const tbs_uuid_t &vob, const tna_db_asked *asked = nullptr);
    ~TNAgent_Metadata_GDC_Listener() override;

    int process_dirent(const Directory_Entry_Metadata &entry) override;
    void refuse_entry(const std::string &name, const std::string &why) override;
    // One line in the agent log for the entries refused, if any.
    void log_refused() const;

    int count() const { return count_; }
    int refused() const { return refused_; }
    int error() const { return error_; }
    // The objects the listing named, as stored.
    const std::vector<uint32_t> &listed() const { return listed_; }

private:
    std::vector<uint32_t> listed_;
    int count_ = 0;
    int error_ = 0;
    uint32_t dir_dbid_;
    tbs_uuid_t vob_;
    const tna_db_asked *asked_;
    // The length of the directory's view path, read at the first entry
    // (0 when it cannot be read: only the name is checked then).
    bool dir_length_known_ = false;
    size_t dir_length_ = 0;
    int refused_ = 0;
    std::string first_refused_;
};

// Installs this layer's entries in the name-space service's table.
void tna_sync_install(void);

#endif
