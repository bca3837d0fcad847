// A client operation: one object per XML request, made by the installed
// operation factory, run (process_request), answered (get_response) and
// deleted by its caller. The base keeps what every operation shares: the
// status and its message, the transaction id and versions, the request text
// and its parsed document, the request's path and item lists, the served
// view and its driver control, and the attributes and VOB uuids of the
// object and its parent that the path-based operations resolve.
//
// The request channels only see the virtual operations, the status and the
// operation name, and the factory (tna_set_op_factory) that the program
// installs: the client operations' table, or in frame tests the stand-in
// operations of TNAgent_Test_Op.
//
// The shared functions that reach the name space, the view database and the
// view synchronisation (get_parent_metadata and the following) are defined
// with the client operations; the frame never calls them.
#ifndef ODFS_TARN_AGENT_TNAGENT_ABSTRACTOP_H
#define ODFS_TARN_AGENT_TNAGENT_ABSTRACTOP_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "odfs/tarn_agent/TNAgent_View_Path.h"
#include "odfs/xdr/tarn_xdr.h"
#include "odfs/xdr/view_xdr.h"
#include "tbs/tbs_uuid.h"

class QvXmlDoc;
class QvXmlElem;
class TNAgent_LYRA_Ioctl;
class TNAgent_Metadata;
class TNAgent_Tmp_File;
class TNAgent_View;
class TraceScope;

class TNAgent_AbstractOp {
public:
    // An operation the agent builds itself (no request, no document).
    TNAgent_AbstractOp();
    // An operation for a request: copies the text, takes ownership of the
    // document (may be null) and names the operation by its root element.
    TNAgent_AbstractOp(const std::string &request, QvXmlDoc *doc);
    // Deletes the document and the driver control.
    virtual ~TNAgent_AbstractOp();
    TNAgent_AbstractOp(const TNAgent_AbstractOp &) = delete;
    TNAgent_AbstractOp &operator=(const TNAgent_AbstractOp &) = delete;

    // Runs the operation; the result is left in the status and its message.
    virtual void process_request() = 0;
    // Writes the reply text into out and returns it.
    virtual std::string &get_response(std::string &out) = 0;

    void get_request_name(std::string &out) const { out = op_name_; }
    int get_status() const { return status_; }
    const std::string &get_status_message() const { return status_message_; }
    const std::string &get_tx_id() const { return tx_id_; }
    // The token of the session end announced for this request (0: none),
    // for an operation that waits on its own before it may be refused
    // (tna_restart_end_wait).
    void set_end_token(long long token) { end_token_ = token; }

    // The reply for a request that produced no operation: root "Unknown",
    // "status-code" and, when the message is not empty, "status-message".
    // Invalid UTF-8 in the message is replaced, so the reply is never empty
    // for that reason.
    static std::string &get_error_response(std::string &out, int status, const std::string &message);

    // The text with the contents of every "password" and "proxy-password"
    // element (also as quoted in a status message) replaced by "***": what
    // traces show of requests and replies.
    static std::string mask_passwords(const std::string &text);

    // ---- shared by the operations -------------------------------------
    // Checks the root's "version" (leading digits as atoi reads them: the
    // supported version must be at least the requested one) and, when
    // need_tx_id, its "tx-id". The root element, or null with the status
    // set (20021 or 20024) and message 7 as the status message.
    QvXmlElem *parse_validate_request(bool need_tx_id);

    // The common reply: a document with the root element, "tx-id" when
    // with_tx_id, "status-code" = code and "status-message" when the
    // status message is not empty; extra (when given) adds the operation's
    // own elements after them. Serialised into out (left empty when the
    // document cannot be made); returns out.
    std::string &build_response(std::string &out, const std::string &root, bool with_tx_id, int code,
                                const std::function<void(QvXmlDoc &)> &extra = nullptr);
    // build_response with the operation name, the transaction id and the
    // status.
    std::string &common_response(std::string &out,
                                 const std::function<void(QvXmlDoc &)> &extra = nullptr);

    // The child "path" of element (taken), backslashes turned into slashes.
    void parse_path(QvXmlElem *element, std::string &out, bool required);
    void parse_m_path(QvXmlElem *element, bool required) { parse_path(element, path_, required); }
    void parse_sub_list(QvXmlElem *element, const std::string &list_tag, const std::string &item_tag,
                        std::vector<std::string> &out, bool normalise_slashes, bool required);
    void parse_removed_load_rules(QvXmlElem *element, bool required);
    void parse_removed_leaves(QvXmlElem *element, bool required);
    void parse_new_leaves(QvXmlElem *element, bool required);
    void parse_namespace_items(QvXmlElem *element, bool required, bool path_is_ops_path, bool rules_required,
                               bool removed_required, bool new_required);
    void check_no_separators(const std::vector<std::string> &names);
    // The "hijack-treatment" attribute of a flags element: "keep" (0),
    // "overwrite" (1) or "rename" (2); an absent or empty text is keep when
    // empty_is_keep. Anything else: status 20021 with the parse-error message
    // and false.
    bool parse_hijack_treatment(QvXmlElem *flags, bool empty_is_keep, int *out);

    // These return a status and leave the status member alone: callers
    // store it.
    // Splits the path into parent directory and leaf and forms both full
    // paths under the view root. The path is normalised first; one that
    // climbs above the view root is 20021 (message 7 appended).
    int divide_path();
    // 20031 (message 14 appended) when no view is served yet.
    int get_view();
    int get_ioctl();
    int check_is_vobroot(bool *is_root);
    int get_parent_metadata();
    int get_obj_metadata_lyra();
    // 0 with a zeroed record for a name the view database lacks.
    int get_obj_metadata_db(tarn_vstat_t *out);
    int flush_obj_leaf();
    int flush_parent_elem(int kind);
    int flush_metadata(int kind);
    int get_readdir_done(const tbs_uuid_t &vob, const tbs_oid_t &ver_oid, const std::string &path, bool *done);
    int get_obj_readdir_done(bool *done);
    int get_parent_readdir_done(bool *done);
    // Result in the status.
    void clean_removed_load_rules();
    // After a name-space change on the server: reads the directory dir_dbid
    // of vob again (failure: row 102 with path) and, when surgical and the
    // directory belongs to a load scope, runs a surgical update of path into
    // that scope. Result in the status; messages appended.
    void namespace_change_dir_update(const tbs_uuid_t &vob, uint32_t dir_dbid, const std::string &path,
                                     bool surgical);
    // Records (co_ver_oid not null) or clears the checked-out version of a
    // directory element, reached through its directory version dir_ver_oid:
    // the view database keeps a directory element's checkout only by way of
    // one of its versions. 0, or 20001 with row 98 or 99 appended.
    int set_dir_co_ver_oid(const tbs_uuid_t &vob, const tbs_oid_t &dir_ver_oid, const tbs_oid_t &co_ver_oid);

    // The online test of the operations that need the server: false (with
    // 20033 and row 16 appended) when the agent is offline.
    bool require_online();

    // Appends a catalogue row of the agent library, formatted.
    void append_message(int row, ...);
    // Replaces the status message with a catalogue row.
    void set_message(int row, ...);

    // Read access for tests and the operations' callers.
    const std::string &get_path() const { return path_; }
    const std::string &get_leaf() const { return leaf_; }
    const std::string &get_parent_dir() const { return parent_dir_; }
    const std::string &get_parent_full_path() const { return parent_full_path_; }
    const std::string &get_obj_full_path() const { return obj_full_path_; }
    const std::vector<std::string> &get_removed_load_rules() const { return removed_load_rules_; }
    const std::vector<std::string> &get_removed_leaves() const { return removed_leaves_; }
    const std::vector<std::string> &get_new_leaves() const { return new_leaves_; }
    const view_vstat_t &get_parent_attrs() const { return parent_attrs_; }
    const view_vstat_t &get_obj_attrs() const { return obj_attrs_; }
    const tbs_uuid_t &get_parent_vob_uuid() const { return parent_vob_uuid_; }
    const tbs_uuid_t &get_obj_vob_uuid() const { return obj_vob_uuid_; }
    QvXmlDoc *get_request_doc() const { return request_doc_; }
    const std::string &get_requested_version() const { return requested_version_; }
    const std::string &get_supported_version() const { return supported_version_; }

protected:
    // ---- steps the path-based client operations share -----------------
    // parse_validate_request(true) and the required "path": the root
    // element, or null with the status set.
    QvXmlElem *parse_path_request();
    // A request's path may name the object from the view root
    // ("/alpha/README") or by its full path under it, as GetMetadata
    // accepts: a leading view root is dropped from path_ (nothing without a
    // served view or path). The first call asks the driver for the view
    // root.
    void drop_leading_view_root();
    // Refuses the request being parsed: the fault traced on ts, 20021 and
    // the parse-error message as the status message.
    void refuse_request(const TraceScope &ts, const char *fault);
    // The child "replica-uuid" (taken) into replica_uuid_; the child tag
    // (taken) as an oid into *out. "" or the fault ("No replica uuid",
    // "Malformed <what>" ...) for refuse_request.
    std::string take_replica_uuid(QvXmlElem *root);
    static std::string take_oid_child(QvXmlElem *root, const char *tag, const std::string &what, tbs_oid_t *out);
    // The parent's full path: dir (from the view root) under the view root
    // (view_ set). The path's status: one outside the view root appends the
    // parse-error message and changes nothing.
    int set_parent_full_path(const std::string &dir);
    // set_parent_full_path(dir), then the object's full path and leaf at its
    // entry name.
    int set_entry(const std::string &dir, const std::string &name);

    // After parse_request: false when the parse failed or the agent is
    // offline (as require_online); then drop_leading_view_root and, when
    // is_root is given, whether the path names a VOB root (check_is_vobroot;
    // its block in the parent fields). False leaves the status set.
    bool parsed_and_online(bool *is_root = nullptr);
    // The root step of a checkout, check-in or cancelled checkout:
    // records co_ver_oid (null: clears) through the root's version, then
    // flushes the root element with that kind.
    int set_root_checkout(const tbs_oid_t &co_ver_oid, int kind);
    // divide_path, get_parent_metadata and get_obj_metadata_db: the object
    // as the view database holds it.
    int resolve_object_db();
    // Runs the resolver; its error text appended on failure.
    int run_resolver(TNAgent_Metadata &md);
    // Invalidates the object's name in its parent in the targets selected
    // (after get_ioctl); row 34 appended on failure.
    int flush_obj_name(bool caches, bool driver, bool database);
    // Traces and flushes the parent element after a change of its names;
    // false (status 1) when the flush fails.
    bool flush_changed_parent(const TraceScope &ts, int kind);
    // namespace_change_dir_update of a resolved directory.
    void namespace_change_dir_update(const TNAgent_Metadata &dir, const std::string &path, bool surgical);
    // Resolves the request's path (following a last link when follow) and
    // runs namespace_change_dir_update on it with its view path.
    void path_dir_update(bool follow, bool surgical);
    // The path from the view root of a resolved directory: its VOB's tag
    // and its canonical VOB-relative path.
    static std::string view_path_of(const TNAgent_Metadata &dir);
    // Queues a fetch of that version into the view's cache (view_ set);
    // no one waits for it. The fetch's status.
    int queue_background_fetch(const tbs_uuid_t &vob, const tbs_oid_t &ver_oid);
    // The object's directory in the view, opened below the view root and
    // through no link (made where missing when make), and the object's
    // leaf: every later step on the object's file acts through it. 0, or
    // an errno value (ELOOP for a link on the way).
    int open_obj_dir(bool make, TNAgent_View_Path::Fd *dir, std::string *leaf);
    // With a failure of open_obj_dir: status 20001 and tbs row 47 (the
    // operation, the path and the reason); true. False for 0.
    bool refused_obj_dir(int err);
    // Takes the view's file leaf of dirfd (as seen at the operation's
    // look) out of the view as the server's version ver_oid of
    // replica_uuid_ (selected: the attributes of the version the view now
    // selects, which give its size when it is that version): the version is
    // fetched into the cache from the server (or found there), and the file
    // is removed only while it holds those very bytes, unchanged since the
    // look, and nobody writes it (TNAgent_View_Path::remove_seen_at, its
    // aside name recorded). 0 when removed, ENOENT when nothing was there;
    // otherwise the file stays, status_ is set and the message says why: a
    // fetch that failed (its status and text), or tbs row row with the
    // object's path and the reason (the file changed during the operation
    // (what: "check-in"), the system's, or no version to compare with).
    int remove_as_version(int dirfd, const std::string &leaf, const struct stat &seen, const tbs_oid_t &ver_oid,
                          const view_vstat_t &selected, const char *what, int row);
    // Copies a cached version into a new temporary file in the object's
    // directory of the view (made where missing), after the temporary files
    // of killed copies there went; *source gets the cache file's
    // attributes. The file keeps the holder's mark until the caller gives
    // it its mode. 0, or 20001 with tbs row 116 appended and nothing left.
    int copy_cached_to_tmp(const std::string &cache_path, TNAgent_Tmp_File *tmp, struct stat *source);
    // Places the finished temporary file at the object's name in the
    // directory it was made in (over the file kept holds, or never over a
    // name) and runs record, the view's record of the change, which
    // appends its own message; when record fails the placed file is taken
    // back and the kept one put back, or kept beside the path (the message
    // names where). 0; 20001 with tbs row 116 appended and the temporary
    // file gone when the place fails; else record's status.
    int place_tmp_copy(TNAgent_Tmp_File *tmp, TNAgent_Tmp_File *kept, const std::string &cache_path,
                       const std::function<int()> &record);
    // Keeps the file at the path reachable beside it, under a temporary
    // file's name, before a copy replaces it. 0 or TNA_E_FAILED with the
    // message.
    int keep_replaced(int dirfd, TNAgent_Tmp_File *kept, const std::string &cache_path);
    // Appends a catalogue row of tbs, formatted.
    void append_tbs_message(int row, ...);
    static bool is_oid_null(const tbs_oid_t &oid);
    // Kinds only version-controlled objects have.
    static bool is_versioned_mtype(vob_mtype_t mtype);

    int status_ = 0;
    long long end_token_ = 0;
    std::string status_message_;
    std::string tx_id_;
    std::string requested_version_;
    std::string supported_version_;
    // The most of a request that its messages quote: a longer one is
    // quoted by its start, up to the end of a character, and a mark that
    // says how much was left out.
    static constexpr size_t quoted_request_bytes = 4096;
    // The request as the messages quote it.
    std::string request_text_;
    std::string op_name_;
    QvXmlDoc *request_doc_ = nullptr;
    std::string path_;
    std::vector<std::string> removed_load_rules_;
    std::vector<std::string> removed_leaves_;
    std::vector<std::string> new_leaves_;
    TNAgent_View *view_ = nullptr;
    std::string leaf_;
    std::string parent_dir_;
    std::string parent_full_path_;
    std::string obj_full_path_;
    view_vstat_t parent_attrs_;
    view_vstat_t obj_attrs_;
    tbs_uuid_t parent_vob_uuid_;
    tbs_uuid_t obj_vob_uuid_;
    tbs_uuid_t replica_uuid_;
    TNAgent_LYRA_Ioctl *ioctl_ = nullptr;
};

// The operation factory, its error reply and its end view.
struct TNAgent_Op_Factory {
    TNAgent_AbstractOp *(*create)(const std::string &request, const std::string &storage, int *status);
    std::string (*error_response)(int status, const std::string &request);
    // Ends the view: unregisters it, stops the run loop and answers the
    // queued requests. 0 when the agent is stopping; a failure leaves it
    // running.
    int (*perform_endview)(int signal_triggered);
    // Whether a request text names an operation that ends the server
    // session (the view, or the agent's use of the server), told from its
    // root element's name alone.
    bool (*ends_session)(const std::string &request);
    // Holds (1) or releases (0) the server's transfers (counted holds): an
    // ending session neither waits on the server nor starts anything new.
    void (*hold_transfers)(int hold);
    // Whether a request will end the session when it runs, unless refused
    // then: a well-formed EndView of the served view, or a Disconnect while
    // online, in a version the agent supports. Asked where the request is
    // read, before any worker parses it; a text longer than an ending
    // request needs is not parsed there and counts as not ending.
    bool (*will_end_session)(const std::string &request) = nullptr;
    // Announces such a request (a token for settle_end), and settles one
    // announced once it was carried out or refused: meanwhile the
    // transfers run on, unless the server stalls while the end waits
    // (RClient_Session::announce_end).
    long long (*announce_end)() = nullptr;
    void (*settle_end)(long long token) = nullptr;
    // The announced request's operation runs and waits for no worker and
    // no lock now (RClient_Session::restart_end_wait).
    void (*restart_end_wait)(long long token) = nullptr;
};

// Installs the factory (null: none; requests then fail with 20031 and get
// an empty error reply). Called once at start-up, before any request.
void tna_set_op_factory(const TNAgent_Op_Factory *factory);

// The operation for a request text, or null with a non-zero *status.
TNAgent_AbstractOp *create_xml_request_handler(const std::string &request, const std::string &storage,
                                               int *status);

// The factory's error reply for a request that produced no operation.
std::string tna_error_response(int status, const std::string &request);

// The factory's end view (signal_triggered: started by a shutdown request
// of the system, not by a client); 20031 without one.
int tna_perform_endview(int signal_triggered);

// The factory's will_end_session (false without one), hold_transfers,
// announce_end (0 without one), settle_end and restart_end_wait (nothing
// without one).
bool tna_request_will_end_session(const std::string &request);
void tna_hold_transfers(int hold);
long long tna_announce_end();
void tna_settle_end(long long token);
void tna_restart_end_wait(long long token);

#endif
