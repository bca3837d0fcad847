// Simulator of the client tools: the first request on the agent's standard
// input, then the agent's pipes. A client announces its process id text on
// the view's listener "\\.\pipe\<view uuid>\rlistener", opens its
// "request_<pid>" pipe (retrying until the agent has made it) and its
// "response_<pid>" pipe, sends framed requests (a length line, then the
// body) and reads framed replies (the length line, the body, "0\n").
#ifndef KORVID_SIM_CLIENT_SIM_H
#define KORVID_SIM_CLIENT_SIM_H

#include <map>
#include <spawn.h>
#include <string>
#include <utility>
#include <vector>

#include "platform/msgchan.h"

namespace korvid_sim {

// Starts a program as a client tool starts the agent: with default signal
// dispositions and an empty signal mask, whatever its parent runs with, and
// the file actions given. 0 or an errno value.
int client_spawn(pid_t *pid, const char *prog, char *const argv[], char *const envp[],
                 const posix_spawn_file_actions_t *actions);

// What a client writes on the agent's standard input for the first request:
// a first line the agent discards, then the document.
std::string client_first_input(const std::string &xml);

// Splits the agent's standard output into the reply body: the length line,
// that many bytes, then "0\n". 0, or EPROTO when the output is not one
// whole framed reply.
int client_parse_stdout(const std::string &out, std::string *body);

// The object names of a view's pipes.
std::string client_listener_name(const std::string &view_uuid);
std::string client_pipe_name(const std::string &view_uuid, const char *kind, const std::string &pid);

class ClientSim {
public:
    // pid: the text announced; empty for this process's id.
    explicit ClientSim(const std::string &view_uuid, const std::string &pid = std::string());
    ~ClientSim();
    ClientSim(const ClientSim &) = delete;
    ClientSim &operator=(const ClientSim &) = delete;

    // Writes one message on the listener (retrying while it is busy or not
    // there yet). 0 or an errno value.
    static int announce(const std::string &view_uuid, const std::string &text, int timeout_ms = 10000);

    // Announces the pid and opens both pipes; 0 or an errno value
    // (ETIMEDOUT when the pipes did not appear in time).
    int connect(int timeout_ms = 10000);
    // Only opens both pipes, for a pid announced already.
    int open_pipes(int timeout_ms = 10000);
    // A framed request; 0 or an errno value.
    int send_request(const std::string &body);
    // One raw message on the request pipe.
    int send_message(const std::string &message);
    // One framed reply; 0, EPROTO for a reply out of frame, or an errno value.
    int read_reply(std::string *body, int timeout_ms = 30000);
    // send_request and read_reply.
    int request(const std::string &body, std::string *reply, int timeout_ms = 30000);
    // Closes the request pipe (the agent then ends the client's thread);
    // the response pipe stays open for replies still owed.
    void close_request();
    void close();

    const std::string &pid() const { return pid_; }

private:
    std::string uuid_;
    std::string pid_;
    platform_chan_t req_;
    platform_chan_t rsp_;
};

// Bytes written on a channel outside its framing, as a client that stalls
// inside a length word or a message does. 0 or an errno value.
int client_send_raw(platform_chan_t *chan, const std::string &bytes);

// A connect to the object name's socket with no check of its listener
// (closed at once), and a bind of it (kept in *fd). 0 or an errno value.
int client_raw_connect(const std::string &name);
int client_raw_bind(const std::string &name, int *fd);

// ---- Client-operation documents ----------------------------------------
// One element of a reply document: its name, attributes, character data
// (entities decoded, CDATA kept, child elements' text not included) and
// child elements in order.
struct ClientXmlNode {
    std::string name;
    std::map<std::string, std::string> attrs;
    std::string text;
    std::vector<ClientXmlNode> children;
    // The first child of that name, or null.
    const ClientXmlNode *child(const char *child_name) const;
};

// A reply as a client tool reads it: the root's name and attributes, the
// text of its "status-message" child and the other children (name, text) in
// order. parsed is false when the text is not one well-formed document
// (a declaration, comments and blanks around the root are allowed).
struct ClientReply {
    bool parsed = false;
    std::string root;
    std::map<std::string, std::string> attrs;
    std::string message;
    std::vector<std::pair<std::string, std::string>> children;
    ClientXmlNode tree; // the whole root element
    // "status-code" as a number; -1 when absent or not a number.
    int status() const;
    // An attribute of the root, "" when absent.
    std::string attr(const char *name) const;
    // The text of the first child of that name (not "status-message"),
    // "" when absent.
    std::string child(const char *name) const;
    bool has_child(const char *name) const;
    bool has_message() const;
};

// The reply reader of the simulated client tools (independent of the
// system's XML codec).
ClientReply client_parse_reply(const std::string &xml);

// Text and attribute values escaped for a document.
std::string client_xml_escape(const std::string &text);

// A request: <root version=".." tx-id="..">inner</root>; an empty version
// or tx-id leaves that attribute out (inner is put in as it is).
std::string client_request_xml(const std::string &root, const std::string &tx_id = "1",
                               const std::string &inner = std::string(), const std::string &version = "1");

// The "server" element the operations read their settings from. online:
// "true", "false" or "" for no attribute; empty texts leave their child out.
struct ClientServerFields {
    std::string online = "true";
    std::string url;
    std::string username;
    std::string domain;
    std::string password;
    std::string proxy_username;
    std::string proxy_password;
    std::string proxy_host;
    std::string proxy_port;
    std::string primary_group;
    std::string groups;
};
std::string client_server_xml(const ClientServerFields &fields);

// MkView's fields; an empty text leaves its child out.
struct ClientMkviewFields {
    std::string view_uuid;
    std::string view_type = "tarn";
    std::string cache_dir;
    std::string preserve; // "true", "false" or "" for no element
    std::string server_tag;
    std::string text_mode = "unix";
    std::string server; // the "server" element (client_server_xml)
    std::string version = "1";
};
std::string client_mkview_xml(const ClientMkviewFields &fields);
// StartView with its "server" element (no tx-id).
std::string client_startview_xml(const std::string &server, const std::string &version = "1");
std::string client_connect_xml(const std::string &tx_id, const std::string &server);
std::string client_disconnect_xml(const std::string &tx_id);
std::string client_endview_xml(const std::string &tx_id);
std::string client_getconfigspec_xml(const std::string &tx_id);

// Requests of the configuration, mount, state and listing operations. Each
// builder leaves out an element whose text is empty unless said otherwise.
// MountVob: "vob-tag" with its "mount-state" attribute (empty: none).
std::string client_mountvob_xml(const std::string &tx_id, const std::string &vob_tag,
                                const std::string &mount_state = "true");
// SetConfigSpec (version "1.0"). load_rules_present false leaves
// "load-rules" out altogether (an empty text keeps an empty element);
// force_update: the attribute's value, empty for none.
struct ClientConfigSpecFields {
    std::string element_rules;
    std::string zpm_element_rules;
    std::string load_rules;
    bool load_rules_present = true;
    std::string force_update;
    std::string version = "1.0";
};
std::string client_setconfigspec_xml(const std::string &tx_id, const ClientConfigSpecFields &fields);
// IsVobMounted, IsVobPublic, IsProjectVob: root is the operation's name.
std::string client_vob_query_xml(const std::string &root, const std::string &tx_id, const std::string &vob_tag);
std::string client_isupdateinprogress_xml(const std::string &tx_id);
std::string client_getmountedvoblist_xml(const std::string &tx_id);
// GetMetadata: "path", and the root's "follow" attribute (empty: none).
std::string client_getmetadata_xml(const std::string &tx_id, const std::string &path,
                                   const std::string &follow = std::string());
std::string client_getchildren_xml(const std::string &tx_id, const std::string &path);
// GetAggregatedState: "state", "get-paths" and the optional "path".
std::string client_getaggregatedstate_xml(const std::string &tx_id, const std::string &state,
                                          const std::string &get_paths,
                                          const std::string &path = std::string());
std::string client_getcache_xml(const std::string &tx_id);
// SetCache: "cache-size" with its "value" attribute (always written).
std::string client_setcache_xml(const std::string &tx_id, const std::string &value);
// Update: flag_attrs is the attribute text of "update-flags" (empty: no
// element); paths become the items of "update-paths" (none: no element).
std::string client_update_xml(const std::string &tx_id, const std::string &flag_attrs = std::string(),
                              const std::vector<std::string> &paths = {});
// Restore: "restore-flags" with flag_attrs as its attribute text, put in as
// it is (e.g. `master="server" hijack-treatment="rename" ptime="true"`);
// with_flags false leaves the element out. paths become the "path" items of
// "repair-paths" (none: no element).
std::string client_restore_xml(const std::string &tx_id, const std::string &flag_attrs = "master=\"server\"",
                               const std::vector<std::string> &paths = {}, bool with_flags = true);
// Load: "path" (empty: none) and "load-flags" with flag_attrs as its
// attribute text; with_flags false leaves the element out.
std::string client_load_xml(const std::string &tx_id, const std::string &path,
                            const std::string &flag_attrs = "hijack-treatment=\"keep\"", bool with_flags = true);

// Requests of the operations that follow a client tool's server work. Each
// builder leaves out an element whose text is empty; flag texts are the
// attribute text of their element, put in as they are.
// Checkin: "path", "replica-uuid", "new-ver-oid".
std::string client_checkin_xml(const std::string &tx_id, const std::string &path, const std::string &replica_uuid,
                               const std::string &new_ver_oid);
// Checkout: "path", "replica-uuid", "co-ver-oid" and "co-flags" (with_flags
// false leaves it out).
std::string client_checkout_xml(const std::string &tx_id, const std::string &path, const std::string &replica_uuid,
                                const std::string &co_ver_oid,
                                const std::string &co_flags = "ptime=\"false\" preserve-hijack=\"false\" whiteout=\"false\"",
                                bool with_flags = true);
std::string client_hijack_xml(const std::string &tx_id, const std::string &path);
std::string client_unhijack_xml(const std::string &tx_id, const std::string &path);
// InvalidateCheckouts: the "element" items of "invalid-checkouts" ("oid@uuid"
// texts, escaped but otherwise as given); none: an empty list element.
std::string client_invalidatecheckouts_xml(const std::string &tx_id, const std::vector<std::string> &items);
// Mkelem: "path", "replica-uuid", "mkelem-flags" (with_flags false leaves
// it out) and "new-ver-oid".
std::string client_mkelem_xml(const std::string &tx_id, const std::string &path, const std::string &replica_uuid,
                              const std::string &new_ver_oid,
                              const std::string &mkelem_flags =
                                  "make-path=\"false\" is-checked-out=\"false\" is-link=\"false\"",
                              bool with_flags = true);
// "namespace-modified": "path" (empty: none) and the lists "removed-load-rules"
// ("path" items), "removed-leaves" and "new-leaves" ("leaf" items). A null
// list is left out; an empty one is written as an empty element.
struct ClientNamespaceFields {
    std::string path;
    const std::vector<std::string> *removed_load_rules = nullptr;
    const std::vector<std::string> *removed_leaves = nullptr;
    const std::vector<std::string> *new_leaves = nullptr;
};
std::string client_namespace_xml(const ClientNamespaceFields &ns);
// Move: "src-path", "dst-path", "old-name", "new-name", then ns_xml
// (client_namespace_xml, or "" for none) as it is.
struct ClientMoveFields {
    std::string src_path;
    std::string dst_path;
    std::string old_name;
    std::string new_name;
    std::string ns_xml;
};
std::string client_move_xml(const std::string &tx_id, const ClientMoveFields &fields);
// Rmname and MergeDirectory: ns_xml as it is ("" leaves it out).
std::string client_rmname_xml(const std::string &tx_id, const std::string &ns_xml);
std::string client_mergedirectory_xml(const std::string &tx_id, const std::string &ns_xml);
// Uncheckout (version "2" unless given): "path", then ns_xml as it is.
std::string client_uncheckout_xml(const std::string &tx_id, const std::string &path,
                                  const std::string &ns_xml = std::string(), const std::string &version = "2");

// What a client tool does with the checked-out copy once Uncheckout has
// answered 0 (the agent leaves the copy at the view path, where it would
// hide the version the view selects and stop the next Checkout): kept, the
// copy is renamed to "<file>.keep" (or "<file>.keep.N", the first free N;
// never over another file) and *kept_as names it; removed, it is deleted.
// No copy there (a white-out checkout) is 0. 0 or an errno value.
int client_release_copy(const std::string &view_file, bool keep, std::string *kept_as = nullptr);

// The program:
//   client_sim -view UUID [-pid TEXT] [-timeout S] -request XML ...
// sends each request in turn and prints each reply on its own line;
//   client_sim -probe NAME ... [-for MS] [-connect-only]
// tries to reach each object name (client_raw_connect) and, without
// -connect-only, to take it (client_raw_bind), once or again and again for
// MS milliseconds; prints "NAME connected N bound M" per name and exits 0
// when nothing was reached or taken, 3 otherwise.
int client_sim_main(int argc, char **argv);

} // namespace korvid_sim

#endif
