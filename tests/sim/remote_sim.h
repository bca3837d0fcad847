// Simulated remote server: HTTP/1.1 with keep-alive (optionally over TLS) on
// 127.0.0.1. It records every request (method, path, headers in order, form
// fields of multipart/form-data posts), keeps sessions by cookie, answers the
// login and logout calls and any RPC given a handler, and writes multipart/
// mixed replies whose last part is the "Status" part. Fault knobs change the
// framing, the HTTP status and the pacing of replies.
//
// Reply framing, written from the protocol's layout and independent of the
// client's reader: optional empty lines, "Content-Type: multipart/mixed;
// boundary=B", then per part "--B", "Name: value" lines with Content-Length in
// every part, an empty line, exactly that many body bytes and CR LF, and the
// closing line "--B--". The "Status" part carries "Content-ID: Status",
// "Status: <int>", "HasNonOkMsg: 0|1" and, with 1, the message as its body.
#ifndef KORVID_SIM_REMOTE_SIM_H
#define KORVID_SIM_REMOTE_SIM_H

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace korvid_sim {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RemoteRequest {
    std::string method;
    std::string path;
    HeaderList headers; // in the order received
    HeaderList form;    // multipart/form-data fields in order
    std::string body;
    // Case-insensitive; "" when missing (libcurl drops empty headers).
    std::string header(const std::string &name) const;
    bool has_header(const std::string &name) const;
    std::string form_field(const std::string &name) const;
    // The value of a cookie of the Cookie header, up to the next ";".
    std::string cookie(const std::string &name) const;
};

struct RemotePart {
    HeaderList headers; // Content-Length is added by the encoder
    std::string body;
};

struct RemoteReply {
    int http_status = 200;
    std::vector<RemotePart> parts; // before the Status part
    int status = 0;
    std::string message;   // sent as the Status part's body (HasNonOkMsg 1) when not empty
    HeaderList http_headers; // extra HTTP headers (Set-Cookie and the like)
};

struct RemoteFaults {
    int status_override = 0;     // HTTP status with an HTML body instead of the reply
    bool override_always = false; // else only the next reply
    size_t block_size = 0;       // write the body in blocks of this size
    int pace_ms = 0;             // pause between blocks
    long cut_after = -1;         // close the connection after this many body bytes
    int stall_ms = 0;            // pause after the HTTP headers before any body byte
    int leading_empty_lines = 0;
    bool wrong_boundary = false; // parts use another boundary than announced
    bool no_status = false;      // no Status part
    bool bad_content_length = false; // first part's Content-Length is not a number
    bool cr_without_lf = false;  // first boundary line ends with CR alone
    bool no_session_cookie = false; // login sets JSESSIONID only
    bool empty_body = false;     // 200 with no body at all
    long split_at = -1;          // write the body in two blocks, split here, with a pause between
    long cut_at_part = -1;       // close the connection just before part N's boundary line
                                 // (0: before the first part; the Status part counts)
    int status_part = 0;         // the Status part carries this status (the other parts kept)
    std::string status_part_message; // and this message
    std::string only_rpc;        // when set, the faults touch only replies to this RPC; a value
                                 // starting with "/" touches only GETs below the base (as
                                 // set_get_handler matches them) that start with it
    int part_pace_ms = 0;        // pause before each part's boundary line (a paced stream)
    long cut_in_part = -1;       // close the connection in the middle of part N's body
    std::string cut_before_text; // close the connection just before the first part whose body
                                 // holds this text (none does: just before the Status part)
    long pad_bytes = 0;          // filler after the closing boundary line, within the
                                 // announced length, written as it goes (never held whole)
    long hold_after_objects = -1; // with part_pace_ms: once this many update objects are
                                  // sent, send nothing more until the client closes the
                                  // connection (a point a killed client never passes)
};

// XDR writer of the simulator: big-endian 4-byte units, strings and opaque
// data padded to a multiple of 4, written from the wire layouts alone.
struct SimXdr {
    std::string out;
    SimXdr &u32(uint32_t v);
    SimXdr &str(const std::string &s);   // length word, bytes, padding
    SimXdr &uuid(const std::string &wire16); // 16 bytes as they travel; "" is the null uuid
    SimXdr &timeval(uint32_t sec, uint32_t usec) { return u32(sec).u32(usec); }
    // A stored-attribute block with empty SIDs.
    SimXdr &fstat(uint32_t type, uint32_t mode, uint32_t nlink, uint64_t size);
};

// The simulator's forms of the exchange records the remote commands decode.
std::string sim_xdr_vstat(uint32_t type, uint32_t mode, uint32_t nlink, uint64_t size,
                          uint32_t mtype, bool checked_out, const std::string &text);
std::string sim_xdr_scope(const std::string &oid16, const std::string &name, uint32_t gn);
std::string sim_xdr_dirent(const std::string &name, uint32_t fileid, uint32_t elem_mtype,
                           uint32_t ver_mtype);
std::string sim_xdr_synceleminfo(const std::string &path, const std::string &replica16,
                                 const std::string &prev_version, const std::string &curr_version);

// View model: what the server holds for one view, stated as a small table.
// Oids and uuids are in their text form ("01020304.05060708.090a.0b:0c:0d:0e:0f:10").
struct SimObject {
    uint32_t type = 1; // file type: 1 regular file, 2 directory, 5 symbolic link
    uint32_t mode = 0644;
    uint32_t nlink = 1;
    uint64_t size = 0;
    uint32_t mtype = 0; // 0: the entry's meta-type (or 2/3 for a VOB root's element/version)
    std::string oid;
    std::string elem_oid;
    bool checked_out = false;
    std::string text; // a symbolic link's target
};

struct SimEntry {
    std::string name;
    // Meta-types: 2 directory element, 3 directory version, 5 element,
    // 6 version, 7 symbolic link, 8 other version.
    uint32_t mtype = 6;      // meta-type of the named object
    std::string scope;       // scope oid; "" takes the VOB's
    uint32_t gn = 0;         // 0 takes the VOB's
    SimObject obj;           // oid "" is derived from the directory and the name
    SimObject elem;          // oid "" is derived the same way
    uint32_t elem_mtype = 5; // sent in the directory entry record
    // History: the server GN of the entry's creation and of its last change
    // (0 stands for 1, as old as the model), its version text ("" sends
    // "/main/<change GN>") and the text it had before the last change.
    uint32_t created_gn = 0;
    uint32_t change_gn = 0;
    std::string version;
    std::string prev_version;
};

// An object the server unloaded from the view at a GN.
struct SimRemoved {
    std::string vob;      // VOB uuid
    std::string dir;      // directory version oid it was listed in
    std::string name;
    std::string obj_oid;  // version oid it had
    std::string elem_oid;
    std::string version;  // version text it had
    uint32_t created_gn = 1;
    uint32_t gn = 0;      // GN of the unload
};

// The default ("Automatic") scope's oid text; the update stream names the
// VOB roots in it.
extern const char kSimDefaultScope[];

struct SimVob {
    std::string uuid; // replica uuid
    // What "Tarn_QVel::getvobinfo_rpc" answers for the VOB's tag (a VOB
    // without a tag is not found by tag).
    std::string tag;
    std::string family;  // family oid; "" sends no family
    std::string storage; // storage path at the server; "" sends none
    bool is_public = false;
    bool is_project = false;
    std::string scope;
    uint32_t gn = 1;
    SimObject root;      // the root directory version (type 2 always, mtype 3 when 0)
    SimObject root_elem; // its element (type 2 always, mtype 2 when 0)
};

// A load scope the config spec freezes.
struct SimScope {
    std::string oid; // scope oid
    std::string name;
    uint32_t gn = 1;
};

// What a checked-out version replaced: restored by a cancelled checkout.
struct SimCheckout {
    SimObject obj;                 // the predecessor version
    std::string version;           // its version text
    std::vector<SimEntry> listing; // a directory's listing then
};

struct SimViewModel {
    std::vector<SimVob> vobs;
    // The view the model stands for (uuid text): "Tarn_QVel::getconfigspec_rpc"
    // for another view answers Status 1002; "" answers any view.
    std::string view_uuid;
    // The config spec: the texts as the server sends them.
    std::string elem_rules;
    std::string zpm_elem_rules;
    std::string load_rules;
    // Sent only to a request that asks for frozen load scopes; the view's
    // updates keep them (sim_model_note_scopes), a new config spec drops
    // those whose rule it no longer holds.
    std::vector<SimScope> frozen_scopes;
    // Directory version oid -> entries in the order the server lists them.
    // A Lookup or listing of a directory not in the map answers Status 1002.
    std::map<std::string, std::vector<SimEntry>> dirs;

    // Server generation number and history. Each helper below raises
    // server_gn (gn 0) or moves it to the gn given, and returns the GN it
    // used (0 when the object is not found).
    uint32_t server_gn = 1;
    // Load-rule name ("/alpha/src") -> GN it was added to the view at; an
    // absent name counts as 1.
    std::map<std::string, uint32_t> load_rule_gn;
    std::vector<SimRemoved> removed;
    // Cleartext size per version oid (text); absent: the object's size.
    std::map<std::string, uint64_t> cltxt_size;
    // Cleartext bytes per version oid (text), before cltxt_size and the
    // generated bytes: the versions the client tools made.
    std::map<std::string, std::string> cltxt_data;
    // Open checkouts: checked-out version oid (text) -> what it replaced.
    std::map<std::string, SimCheckout> checkouts;

    uint32_t add_object(const std::string &dir_oid, const SimEntry &entry, uint32_t gn = 0);
    // A new version: a new object oid unless edit set one (a directory's
    // listing moves to it), the old version text kept as prev_version.
    uint32_t change_object(const std::string &dir_oid, const std::string &name,
                           const std::function<void(SimEntry &)> &edit = {}, uint32_t gn = 0);
    uint32_t remove_object(const std::string &dir_oid, const std::string &name, uint32_t gn = 0);
    // Also add or drop the "load <name>" line of load_rules.
    uint32_t add_load_rule(const std::string &name, uint32_t gn = 0);
    uint32_t remove_load_rule(const std::string &name, uint32_t gn = 0);
    SimEntry *find(const std::string &dir_oid, const std::string &name);
    // The directory version oid (a key of dirs, or a VOB root) a view path
    // ("/alpha/src") names; "" when it names none. vob gets the VOB.
    std::string dir_of_path(const std::string &view_path, const SimVob **vob = nullptr) const;

    // Table helpers. A directory entry's object oid is the key of its own
    // listing in dirs.
    static SimEntry file(const std::string &name, const std::string &oid, const std::string &elem_oid,
                         uint64_t size = 0);
    static SimEntry dir(const std::string &name, const std::string &oid, const std::string &elem_oid);
    static SimEntry link(const std::string &name, const std::string &oid, const std::string &target);
    // The entry with its defaults filled (scope, GN, oids, record meta-types).
    SimEntry resolved(const std::string &dir_oid, const SimEntry &entry) const;
    const SimVob *vob(const std::string &uuid) const; // nullptr when unknown; "" = the first
};

// Wire form (16 bytes, as the XDR codec writes the record the text names) of
// an oid or uuid text; "" gives the null form.
std::string sim_oid_wire(const std::string &text);
// Attribute record of a model object.
std::string sim_xdr_object(const SimObject &obj);
// A model entry's directory entry record.
std::string sim_xdr_model_dirent(const SimEntry &entry, uint32_t fileid);

// The model's answer to one of "Tarn_QVel::lookup_rpc", "Tarn_QVel::getmetadata_rpc"
// and "Tarn_QVel::get_directory_contents_rpc" with the given rpcargs text
// (VobUuid, VersionOid, LeafName as the client sends them). A missing VOB,
// directory or name: Status 1002. A listing carries, per entry, the
// "XdrDirectoryEntry", "Xdr_ObjScope", "Xdr_ObjMetadata" and "Xdr_ElemMetadata"
// parts.
RemoteReply sim_model_answer(const SimViewModel &model, const std::string &rpc, const std::string &rpcargs);

// The model's answer to "Tarn_QVel::getconfigspec_rpc" (parts
// "CspecElementRules", "CspecZpmElementRules", "CspecLoadRules", then one
// "CspecFrzLoadScopes" per frozen scope when FreezeLoadScopes is 1) and to
// "Tarn_QVel::getvobinfo_rpc" (part "VobInfo" whose headers carry
// VobFamilyUuid, VobReplicaUuid, VobStorage, IsPublic and IsProject; an
// unknown tag answers Status 1002).
RemoteReply sim_model_configspec(const SimViewModel &model, const std::string &rpcargs);
RemoteReply sim_model_vobinfo(const SimViewModel &model, const std::string &rpcargs);

// What a "Tarn_QVel::setconfigspec_rpc" request sent, decoded from its
// rpcargs (ViewUuid, ElemRule and LoadRule in order, ForceUpdate).
struct SimSetConfigSpec {
    std::string view_uuid;
    std::vector<std::string> elem_rules;
    std::vector<std::string> load_rules;
    bool force_update = false;
};
SimSetConfigSpec sim_parse_setconfigspec(const std::string &rpcargs);
// The model's answer to "Tarn_QVel::setconfigspec_rpc": the rules are stored
// as the model's texts (one line each), then one "LoadRuleVobTag" part (header
// VobTag) per model VOB, in model order, whose tag is or holds a load rule's
// path, and a "ViewInfo" part (CurrentOperationGN and ViewGN: the server GN).
// Another view answers Status 1002 and stores nothing.
RemoteReply sim_model_setconfigspec(SimViewModel &model, const std::string &rpcargs);

// The model's answer to "Tarn_QVel::syncfetch_rpc". Scope form: per requested
// scope (request order) "ScopeFetchBegin" with the request's oid, the VOB's
// family oid as root oid (the parent a VOB root names), the name and the
// server GN; in the default scope per VOB "VobFetchBegin", its root when
// ViewGn is 0 or with Force, "VobFetchEnd"; in a load-rule scope the unloads
// above ViewGn, then (a whole VOB's rule: its root, then) the top directory
// and its subtree (pre-order) changed above ViewGn (all of it with
// Force, when the rule was added above ViewGn, or when the request's
// ScopeGn is 0: never loaded); "ScopeFetchEnd"; then
// "SyncFetchEnd". An object is "SyncElemInfo" (view path, parent element,
// replica, object oid, previous and current version), "Xdr_ObjMetadata",
// "Xdr_ElemMetadata"; an unload is "SyncElemInfo" with no current version.
// Path form: "SyncFetchBegin", the object (or unload) at each path, then
// "SyncFetchEnd". Another view: Status 1002.
RemoteReply sim_model_syncfetch(const SimViewModel &model, const std::string &rpcargs);
// What a scope-form "Tarn_QVel::syncfetch_rpc" tells the server of the
// view's load rules: each scope it names (the default scope aside) is held
// frozen for the view, by oid, at the server GN the answer carries, so that
// a Restore fetches back the scopes the view was updated with. A request of
// another view, or of the path form, changes nothing.
void sim_model_note_scopes(SimViewModel &model, const std::string &rpcargs);
// A GET below "/cltxt/": the model version whose oid the path holds (text
// form, or its 32 hex digits alone), as one "SyncElemData" part of
// sim_cltxt_bytes (cltxt_size, else the object's size); none: HTTP 404.
RemoteReply sim_model_cltxt(const SimViewModel &model, const std::string &path);
// Cleartext bytes of a version: the same for the same oid and size.
std::string sim_cltxt_bytes(const std::string &oid, uint64_t size);

// ---- The client tools' server work --------------------------------------
// What a client tool changes at the server before it tells the agent:
// checkouts, checkins, cancelled checkouts, new elements, moved, removed and
// merged names. View paths are the model's ("<VOB tag>/dir/leaf"). Each
// raises server_gn and bumps the directories whose names changed (their
// entry's change GN and version text); a directory keeps its listing under
// its oid, so a re-read by oid finds the new names. New oids are derived,
// stable per path and GN.

// Options of sim_make_element.
struct SimMkelem {
    bool dir = false;         // a directory element (an empty listing)
    bool make_path = false;   // missing parent directories are made as elements first
    bool checked_out = false; // left checked out: the oid returned is the checked-out version
    std::string bytes;        // a file's first version's contents
    std::string link_target;  // non-empty: a symbolic link to this text
};

// Checks out; returns the checked-out version oid ("" when the path names
// nothing or is checked out already). The object becomes that version,
// checked_out true, version "<branch>/CHECKEDOUT", with the predecessor's
// cleartext; a directory's (or VOB root's) listing moves to the new oid.
std::string sim_checkout(SimViewModel &model, const std::string &view_path);
// Checks in with these bytes (a file's; ignored otherwise); returns the new
// version oid ("" when not checked out). The version is the predecessor's
// branch and number + 1, its size and cleartext the bytes.
std::string sim_checkin(SimViewModel &model, const std::string &view_path, const std::string &bytes);
// Cancels a checkout: the predecessor is selected again (a directory gets
// the listing it had). Returns its oid, "" when not checked out.
std::string sim_cancel_checkout(SimViewModel &model, const std::string &view_path);
// Makes an element; returns its version oid ("" when the parent is missing
// without make_path, or the name exists).
std::string sim_make_element(SimViewModel &model, const std::string &view_path, const SimMkelem &how = SimMkelem());
// Moves or renames a name (the destination's parent must exist and the name
// be free); the old name is recorded as removed. GN used, 0 on failure.
uint32_t sim_move_name(SimViewModel &model, const std::string &src_path, const std::string &dst_path);
// Removes a name (recorded in removed). GN used, 0 when there is none.
uint32_t sim_remove_name(SimViewModel &model, const std::string &view_path);
// Merges into a directory: removes these names, adds these entries (a name
// that exists, or one to remove that does not, changes nothing: 0).
uint32_t sim_merge_into(SimViewModel &model, const std::string &dir_path, const std::vector<SimEntry> &add,
                        const std::vector<std::string> &remove = {});

// ---- The view model as a fixture file ----------------------------------
// A text file, one record a line ('#' starts a comment line), written by
// sim_model_write and read by sim_model_read (what remote_sim --fixture
// serves). Tokens are separated by spaces; in a token '%', space, '=',
// control and non-ASCII bytes are written %XX and an empty one is "-" (a
// literal "-" is %2D). The last field of elem_rules, zpm_elem_rules,
// load_rules and data lines is the rest of the line, escaped the same way
// except that inner spaces stay. Keys left out keep the struct's default.
//   view <uuid>                         the view the model stands for
//   server_gn <n>
//   elem_rules|zpm_elem_rules|load_rules <text>
//   vob <key=value>...                  uuid tag family storage public project
//                                       scope gn, root.<obj key>, root_elem.<obj key>
//   frozen_scope oid=.. name=.. gn=..
//   load_rule_gn <rule name> <gn>
//   dir <directory version oid>         a listing; the entry lines below belong to it
//   checkout <version oid> <key=value>  an open checkout: version, obj.<obj key>;
//                                       the entry lines below are its listing
//   entry <key=value>...                name mtype scope gn elem_mtype created change
//                                       version prev, obj.<obj key>, elem.<obj key>
//   removed <key=value>...              vob dir name obj elem version created gn
//   cltxt_size <version oid> <n>
//   data <version oid> <bytes>          cleartext bytes of a version
// Object keys: type mode (octal) nlink size mtype oid elem checked_out text.
void sim_model_write(const SimViewModel &model, std::ostream &out);
// Reads a whole file into *model (left as it was on failure). On bad input
// returns false with *error "line N: what is wrong".
bool sim_model_read(std::istream &in, SimViewModel *model, std::string *error);

// Byte offsets in the encoded body (no faults) at which each part's boundary
// line starts, the Status part last; for cuts at and between part boundaries.
std::vector<size_t> remote_sim_part_offsets(const RemoteReply &reply);

// Encodes a reply body with the faults that concern framing.
std::string remote_sim_encode(const RemoteReply &reply, const std::string &boundary,
                              const RemoteFaults &faults);
// Size of the body the simulator sends for a reply without faults.
size_t remote_sim_body_size(const RemoteReply &reply);
// Base64 of the simulator's own, for the credentials header.
std::string remote_sim_base64_decode(const std::string &text, bool *ok);

class RemoteSim {
public:
    using Handler = std::function<RemoteReply(const RemoteRequest &)>;

    RemoteSim();
    ~RemoteSim();
    RemoteSim(const RemoteSim &) = delete;
    RemoteSim &operator=(const RemoteSim &) = delete;

    // Listens on 127.0.0.1 (port 0: any free port). With a certificate and
    // key (PEM files) it speaks HTTPS. Returns 0 or an errno value.
    int start(int port = 0, const std::string &cert_file = "", const std::string &key_file = "");
    void stop();
    int port() const { return m_port; }
    // "http(s)://127.0.0.1:<port>/wan" (the base of every request path). The
    // RPCs are also served at base_path() + "/tarn", where an agent posts.
    std::string url() const;
    std::string base_path() const { return "/wan"; }

    // Accounts: "user:password" or "domain\user:password". With none, any
    // non-empty credentials are accepted.
    void add_account(const std::string &credentials);
    void clear_accounts();
    void set_handler(const std::string &rpc, Handler handler);
    // Answers a GET of base_path() (or base_path() + "/tarn", where an agent
    // sends) + a path that starts with the prefix.
    void set_get_handler(const std::string &path_prefix, Handler handler);
    void set_faults(const RemoteFaults &faults);
    // Replies held by a stall (RemoteFaults::stall_ms) go out now.
    void release_stalls();
    // Every session is forgotten: requests with a cookie get 401.
    void forget_sessions();
    bool session_known(const std::string &jsessionid) const;

    // The view model answers the three metadata RPCs, the config
    // spec (get and set), the VOB information, the update stream and the
    // cleartext GETs (their handlers are set here and may be replaced
    // after). edit_model changes it under the lock.
    void set_model(const SimViewModel &model);
    // The directory the view's files live under at their model paths (the
    // user's hijacked, checked-out and private files): dir + "/alpha/src/f.c".
    // "" (the default): the server moves no bytes of a view.
    void set_view_root(const std::string &dir);
    void edit_model(const std::function<void(SimViewModel &)> &edit);
    SimViewModel model() const;

    // Requests received for one RPC (by the form's "rpc" field) since start
    // or clear_requests().
    int rpc_count(const std::string &rpc) const;
    // GETs received since start or clear_requests() whose path below the
    // base (as set_get_handler) starts with the prefix ("/cltxt/", or one
    // whole cltxt path).
    int get_count(const std::string &path_prefix) const;
    // Logouts (GETs of base_path() + "/logout" or "/tarn/logout") received
    // since start or clear_requests(), whether the session was known or not.
    int logout_count() const;

    // Replies to an RPC wait (after the request is counted) until released.
    void hold(const std::string &rpc);
    // Lets the waiting replies go and stops holding that RPC.
    void release(const std::string &rpc);
    // Replies now waiting on a hold of that RPC.
    int held(const std::string &rpc) const;
    // Waits (bounded) until at least n replies of that RPC are held.
    bool wait_held(const std::string &rpc, int n, int timeout_ms = 10000) const;

    // The client tools' server work on the model (sim_checkout and the
    // rest), each recorded as a request whose form field "rpc" is
    // "Tarn_QVel::checkout_rpc", "checkin_rpc", "uncheckout_rpc",
    // "mkelem_rpc", "move_rpc", "rmname_rpc" or "merge_rpc" (so rpc_count
    // counts them) and "rpcargs" names the paths.
    std::string checkout(const std::string &view_path);
    std::string checkin(const std::string &view_path, const std::string &bytes);
    std::string cancel_checkout(const std::string &view_path);
    std::string make_element(const std::string &view_path, const SimMkelem &how = SimMkelem());
    // A directory moved or renamed with a view root set (set_view_root)
    // takes what the view holds below it along, as a real server's rename
    // does; when that cannot be moved the model stays as it was (0).
    uint32_t move_name(const std::string &src_path, const std::string &dst_path);
    uint32_t remove_name(const std::string &view_path);
    uint32_t merge_into(const std::string &dir_path, const std::vector<SimEntry> &add,
                        const std::vector<std::string> &remove = {});

    // Test-only control request: a form POST (multipart or urlencoded) to
    // "/sim/control", never an RPC, recorded like every request and answered
    // text/plain: 200 "ok" plus the result, or 400 with the reason (the model
    // unchanged). Field "action" with its fields:
    //   checkout path | checkin path bytes | cancel path    -> "ok <version oid>"
    //   mkelem path [dir make_path checked_out: 1] [bytes] [link_target]
    //                                                       -> "ok <version oid>"
    //   move src dst | rmname path                          -> "ok <gn>"
    //   merge path, add (new file name, repeated), remove (name, repeated)
    //                                                       -> "ok <gn>"
    //   pace ms: pause before each part of the update stream -> "ok"
    //   count: update objects (SyncElemInfo parts) sent     -> "ok <n>"
    static constexpr const char *control_path() { return "/sim/control"; }
    // SyncElemInfo parts written to clients since start.
    long update_objects_sent() const { return m_update_objects.load(); }

    // Every "Tarn_QVel::setconfigspec_rpc" request received since start or
    // clear_requests(), decoded, in order.
    std::vector<SimSetConfigSpec> setconfigspec_sent() const;
    std::vector<RemoteRequest> requests() const;
    void clear_requests();
    int connections() const { return m_connections.load(); }

private:
    struct Conn;
    void accept_loop();
    void serve(std::shared_ptr<Conn> conn);
    bool read_request(Conn &conn, RemoteRequest &req);
    RemoteReply answer(const RemoteRequest &req, bool *html);
    void send_reply(Conn &conn, const RemoteReply &reply, bool html, const RemoteFaults &faults);
    bool faults_apply(const RemoteFaults &faults, const RemoteRequest &req) const;
    bool pause(int ms);
    void hold_until_closed(const Conn &conn);

    bool is_rpc_path(const std::string &path) const;
    // The part of a request path below base_path() or base_path() + "/tarn"
    // ("" for a path below neither).
    std::string below_base(const std::string &path) const;
    bool is_logout(const RemoteRequest &req) const;
    // The control request's answer: HTTP status and text.
    std::pair<int, std::string> control(const RemoteRequest &req);
    // Under m_mutex: a client tool's server work, recorded as a request.
    void record_tool(const char *rpc, const std::string &args);

    mutable std::mutex m_mutex;
    std::condition_variable m_stop_cv;
    mutable std::condition_variable m_hold_cv;
    SimViewModel m_model;
    std::string m_view_root;
    std::set<std::string> m_holds;
    std::map<std::string, int> m_held;
    std::vector<RemoteRequest> m_requests;
    std::map<std::string, Handler> m_handlers;
    std::map<std::string, Handler> m_get_handlers;
    std::set<std::string> m_accounts;
    std::map<std::string, std::string> m_sessions; // JSESSIONID -> Session
    RemoteFaults m_faults;
    unsigned m_next_session = 1;
    int m_listen = -1;
    int m_port = 0;
    void *m_tls = nullptr; // SSL_CTX
    std::atomic<bool> m_stopping{false};
    // Counts release_stalls(): a stall that sees it change ends.
    unsigned m_stall_releases = 0;
    std::atomic<int> m_connections{0};
    std::atomic<int> m_update_pace_ms{0};
    std::atomic<long> m_update_objects{0};
    std::thread m_acceptor;
    std::vector<std::thread> m_workers;
    std::vector<std::shared_ptr<Conn>> m_conns;
};

// The standalone simulated server (the remote_sim program) as a child
// process, started with a fixture file. It serves until its standard input
// closes.
class RemoteSimProgram {
public:
    RemoteSimProgram() = default;
    ~RemoteSimProgram(); // stops it
    RemoteSimProgram(const RemoteSimProgram &) = delete;
    RemoteSimProgram &operator=(const RemoteSimProgram &) = delete;
    // Starts it and reads the URL it prints; 0, or an errno value
    // (ETIMEDOUT or EPROTO when no "url " line came within timeout_ms).
    int start(const std::string &program, const std::string &fixture, int timeout_ms = 10000);
    const std::string &url() const { return url_; }
    // What it printed before its URL, for a failure's report.
    const std::string &first_line() const { return line_; }
    // Closes its input and waits for it: its exit status, -1 when it did
    // not exit normally or never started.
    int stop();

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string url_, line_;
};

} // namespace korvid_sim

#endif
