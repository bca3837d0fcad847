// View update command.
#include "odfs/remote_client/view_update.h"

#include <algorithm>
#include <cstring>

#include "ks/stg.h"
#include "ks/strutl.h"
#include "odfs/remote_client/rclient_codes.h"
#include "odfs/remote_client/rclient_msgs.h"
#include "odfs/remote_client/rclient_names.h"
#include "odfs/remote_client/rclient_parse_exception.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TraceScope.h"
#include "tbs/tbs_xdr.h"

static const char subsys[] = "RCLIENT";
static const char class_name[] = "View_Update";
static const char rpc_name[] = "Tarn_QVel::syncfetch_rpc";

static_assert(RCLIENT_PATH_MAX == TBS_PNAME_MAX, "the name check's path limit is what the element record holds");

// Whether one of the element record's two version names (held in as many
// bytes as its path) is longer than the record holds, read from its len
// bytes without decoding it: after the path come three 16-byte ids, then
// the old and the new version name, each an XDR string.
static bool version_name_too_long(const char *data, size_t len, size_t path_len)
{
    size_t at = 4 + ((path_len + 3) & ~size_t(3)) + 3 * 16;
    for (int i = 0; i < 2 && at < len; i++) {
        const size_t name_len = rclient_xdr_leading_length(data + at, len - at);
        if (name_len > RCLIENT_PATH_MAX)
            return true;
        at += 4 + ((name_len + 3) & ~size_t(3));
    }
    return false;
}

// The last two components of a path's len bytes, trailing separators
// left out: enough to tell the entry and the directory it names.
static std::string path_tail(const char *path, size_t len)
{
    while (len > 0 && path[len - 1] == '/')
        --len;
    size_t start = len;
    int slashes = 0;
    while (start > 0 && !(path[start - 1] == '/' && ++slashes == 2))
        --start;
    return std::string(path + start, len - start);
}

bool RClient_Update_Listener::refuse_placed_object(const tbs_uuid_t &, const tbs_oid_t &, const std::string &,
                                                   const std::string &path, const std::string &why)
{
    return refuse_object(path, why);
}

bool RClient_Update_Listener::unload_placed_object(const tbs_uuid_t &replica_uuid, const tbs_oid_t &parent_oid,
                                                   const std::string &tail, const tbs_oid_t &,
                                                   const std::string &path)
{
    return refuse_placed_object(replica_uuid, parent_oid, tail, path, RCLIENT_PATH_TOO_LONG);
}

bool RClient_Update_Listener::refuse_object(const std::string &path, const std::string &why)
{
    ++m_refused;
    if (m_status == 0)
        m_status = TNA_E_FAILED;
    // A server that sends nothing but bad names must not grow the message
    // without bound.
    if (m_refused <= kRefusedListed)
        m_message += "Refused \"" + path + "\" from the server: the name " + why + ".\n";
    else if (m_refused == kRefusedListed + 1)
        m_message += "Refused more objects from the server for their names; only the first " +
                     std::to_string(kRefusedListed) + " are named.\n";
    return true;
}

View_Update::View_Update(const tbs_uuid_t &view_uuid, uint32_t view_gn, bool force,
                         bool update_ondemand_scopes, bool resume, const std::vector<tarn_scope_t> &scopes,
                         RClient_Update_Listener *listener)
    : Metadata_Reply_Base(rpc_name, view_uuid, TBS_UUID_NULL, TBS_OID_NULL, TBS_OID_NULL, ""),
      m_view_gn(view_gn), m_force(force), m_update_ondemand_scopes(update_ondemand_scopes),
      m_resume(resume), m_use_paths(false), m_scopes(scopes), m_listener(listener)
{
    std::memset(&m_sync, 0, sizeof m_sync);
}

View_Update::View_Update(const tbs_uuid_t &view_uuid, uint32_t view_gn,
                         const std::vector<std::string> &paths, RClient_Update_Listener *listener)
    : Metadata_Reply_Base(rpc_name, view_uuid, TBS_UUID_NULL, TBS_OID_NULL, TBS_OID_NULL, ""),
      m_view_gn(view_gn), m_use_paths(true), m_paths(paths), m_listener(listener)
{
    std::memset(&m_sync, 0, sizeof m_sync);
}

int View_Update::marshal_request(RClient_Request_Args *)
{
    if (refuse_null_view())
        return RCLIENT_NO_VIEW_UUID;
    // Each send starts a new reply.
    m_metadata_pending = false;
    m_object_refused = false;
    m_failure = 0;
    m_objects = 0;
    marshal_arg("ViewUuid", m_view_uuid);
    marshal_arg("ViewGn", static_cast<unsigned int>(m_view_gn));
    marshal_arg("Force", m_force);
    marshal_arg("Resume", m_resume);
    marshal_arg("UpdateOndemandScopes", m_update_ondemand_scopes);
    marshal_arg("UsePaths", m_use_paths);
    if (m_use_paths) {
        marshal_arg("NumScopes", static_cast<unsigned long>(m_paths.size()));
        for (const std::string &path : m_paths)
            marshal_arg("ScopePath", path);
        return 0;
    }
    marshal_arg("NumScopes", static_cast<unsigned long>(m_scopes.size()));
    for (const tarn_scope_t &scope : m_scopes) {
        marshal_arg("ScopePath", std::string(scope.name));
        marshal_arg_oid("ScopeOid", scope.scope_oid);
        marshal_arg("ScopeGn", static_cast<unsigned int>(scope.gn));
    }
    return 0;
}

void View_Update::notify(const std::function<bool()> &callback)
{
    if (m_listener && m_go_on)
        m_go_on = callback();
}

void View_Update::process_loaded_version()
{
    m_objects++;
    notify([this] {
        return m_listener->update_object(m_sync.replica_uuid, m_sync.parent_oid, m_sync.object_path,
                                         m_sync.prev_version_str, m_sync.curr_version_str,
                                         m_obj_vstat, m_elem_vstat);
    });
}

void View_Update::process_sync_begin()
{
    TraceScope ts(subsys, class_name, "process_sync_begin");
    std::string text = reader().get_header_value("OperationGn");
    long gn = 0;
    if (text.empty()) {
        ts.trace(2, "Operation GN empty!");
        throw RClient_Malformed_Response_Exception();
    }
    if (strutl_strtol(text.c_str(), 0, &gn) != 0) {
        ts.trace(2, "Operation GN invalid!");
        throw RClient_Malformed_Response_Exception();
    }
    notify([this, gn] { return m_listener->begin_operation(static_cast<uint32_t>(gn)); });
}

void View_Update::process_scope_begin()
{
    long length = 0;
    char *data = nullptr;
    int rc = parse_content_with_len(length, data);
    if (rc == 0) {
        std::memset(&m_scope, 0, sizeof m_scope);
        rc = tarn_scope_decode(static_cast<u_int>(length), data, &m_scope);
        stg_free(data);
    }
    if (rc != 0)
        throw RClient_Parse_Exception(1);
    notify([this] { return m_listener->begin_scope(m_scope); });
}

void View_Update::process_vob_begin()
{
    TraceScope ts(subsys, class_name, "process_vob_begin");
    std::string replica_text = reader().get_header_value("ReplicaUuid");
    std::string family_text = reader().get_header_value("FamilyOid");
    tbs_uuid_t replica;
    tbs_oid_t family;
    const char *problem = nullptr;
    if (replica_text.empty())
        problem = "VOB replica uuid empty!";
    else if (tbs_str_to_uuid(replica_text.c_str(), &replica) != 0)
        problem = "Invalid replica uuid";
    else if (family_text.empty())
        problem = "VOB family oid empty!";
    else if (tbs_str_to_oid(family_text.c_str(), &family) != 0)
        problem = "Invalid family oid";
    if (problem) {
        ts.trace(2, "%s", problem);
        throw RClient_Malformed_Response_Exception();
    }
    notify([this, &replica, &family] { return m_listener->begin_vob(replica, family); });
}

void View_Update::process_elem_info()
{
    TraceScope ts(subsys, class_name, "process_elem_info");
    long length = 0;
    char *data = nullptr;
    int rc = parse_content_with_len(length, data);
    if (rc != 0)
        throw RClient_Parse_Exception(rc);
    ts.trace(5, "Len = %ld", length);
    std::memset(&m_sync, 0, sizeof m_sync);
    // The path travels first, with its length: a decoded path shorter than
    // that was cut at a NUL byte.
    const size_t wire_len = rclient_xdr_leading_length(data, static_cast<size_t>(length));
    // An object path longer than the record can hold would fail the decode
    // and with it the whole stream: it refuses this object only.
    if (wire_len > RCLIENT_PATH_MAX) {
        const size_t shown = std::min(wire_len, length > 4 ? static_cast<size_t>(length) - 4 : size_t(0));
        const std::string path = rclient_printable_name(data + 4, shown);
        // The view may hold the object at a path that fitted before.
        const Place place = place_of(data, static_cast<size_t>(length), wire_len);
        stg_free(data);
        refuse_current_object(path, RCLIENT_PATH_TOO_LONG, place);
        return;
    }
    // So would a version name too long for it; the path is known by now.
    if (version_name_too_long(data, static_cast<size_t>(length), wire_len)) {
        const std::string path = rclient_printable_name(data + 4, wire_len);
        const Place place = place_of(data, static_cast<size_t>(length), wire_len);
        stg_free(data);
        refuse_current_object(path, RCLIENT_VERSION_TOO_LONG, place);
        return;
    }
    rc = tarn_synceleminfo_decode(static_cast<u_int>(length), data, &m_sync);
    stg_free(data);
    if (rc != 0)
        throw RClient_Parse_Exception(rc);
    if (ts.is_tracing(5)) {
        char text[TBS_UUID_STR_SIZE];
        ts.trace(5, "Synceleminfo - object_path %s", m_sync.object_path);
        ts.trace(5, "Synceleminfo - parent_oid %s", tbs_oid_to_str(&m_sync.parent_oid, text));
        ts.trace(5, "Synceleminfo - replica_uuid %s", tbs_uuid_to_str(&m_sync.replica_uuid, text));
        ts.trace(5, "Synceleminfo - object_oid %s", tbs_oid_to_str(&m_sync.object_oid, text));
        ts.trace(5, "Synceleminfo - prev_version_str %s", m_sync.prev_version_str);
        ts.trace(5, "Synceleminfo - curr_version_str %s", m_sync.curr_version_str);
    }
    // An object's attributes come after its element info: a part it lacks
    // must not carry the previous object's record.
    std::memset(&m_obj_vstat, 0, sizeof m_obj_vstat);
    std::memset(&m_elem_vstat, 0, sizeof m_elem_vstat);
    m_metadata_pending = false;
    m_object_refused = false;
    if (const char *why = rclient_path_problem(m_sync.object_path, wire_len)) {
        refuse_current_object(rclient_printable_name(m_sync.object_path, std::strlen(m_sync.object_path)), why,
                              Place());
        return;
    }
    if (m_sync.curr_version_str[0] == '\0') {
        m_objects++;
        notify([this] {
            return m_listener->unload_object(m_sync.replica_uuid, m_sync.parent_oid, m_sync.object_path,
                                             m_sync.object_oid);
        });
    }
}

View_Update::Place View_Update::place_of(const char *data, size_t len, size_t path_len)
{
    Place place;
    const size_t at = 4 + ((path_len + 3) & ~size_t(3));
    if (path_len > len || at >= len)
        return place;
    XDR x;
    xdrmem_create(&x, const_cast<char *>(data + at), static_cast<u_int>(len - at), XDR_DECODE);
    place.known = xdr_tbs_oid_t(&x, &place.parent_oid) && xdr_tbs_uuid_t(&x, &place.replica_uuid) &&
                  xdr_tbs_oid_t(&x, &place.object_oid);
    xdr_destroy(&x);
    if (!place.known)
        return place;
    place.tail = path_tail(data + 4, path_len);
    // After the ids the old and the new version name: an empty new one
    // unloads the object.
    size_t name_at = at + 3 * 16;
    if (name_at + 4 <= len) {
        name_at += 4 + ((rclient_xdr_leading_length(data + name_at, len - name_at) + 3) & ~size_t(3));
        place.unload = name_at + 4 <= len && rclient_xdr_leading_length(data + name_at, len - name_at) == 0;
    }
    return place;
}

void View_Update::refuse_current_object(const std::string &path, const char *why, const Place &place)
{
    TraceScope ts(subsys, class_name, "refuse_current_object");
    // Only this object is dropped, with its records that follow.
    ts.trace(2, "Refused object path \"%s\": %s", path.c_str(), why);
    std::memset(&m_obj_vstat, 0, sizeof m_obj_vstat);
    std::memset(&m_elem_vstat, 0, sizeof m_elem_vstat);
    m_metadata_pending = false;
    m_objects++;
    m_object_refused = true;
    // An unload past the limit takes out a name the view cannot hold:
    // nothing the server holds is missing from the view for it.
    if (place.known && place.unload && std::strcmp(why, RCLIENT_PATH_TOO_LONG) == 0) {
        notify([this, &path, &place] {
            return m_listener->unload_placed_object(place.replica_uuid, place.parent_oid, place.tail,
                                                    place.object_oid, path);
        });
        return;
    }
    notify([this, &path, why, &place] {
        return place.known ? m_listener->refuse_placed_object(place.replica_uuid, place.parent_oid, place.tail,
                                                              path, why)
                           : m_listener->refuse_object(path, why);
    });
}

int View_Update::handle_part(const std::string &id)
{
    TraceScope ts(subsys, class_name, "handle_part");
    ts.trace(5, "Size of string buffer = %zu", reply_size());
    ts.trace(5, "Got content id = %s", id.c_str());
    try {
        if (id == "Xdr_ObjMetadata" || id == "Xdr_ElemMetadata") {
            m_metadata_pending = !m_object_refused;
            // An undecodable record fails the update: the object must not
            // reach the view with partly filled attributes. A link text too
            // long for the record refuses this object alone.
            const int rc = parse_any_metadata(id);
            if (rc == 0 || !m_text_too_long)
                return rc;
            if (!m_object_refused) {
                Place place;
                place.known = true;
                place.replica_uuid = m_sync.replica_uuid;
                place.parent_oid = m_sync.parent_oid;
                place.tail = path_tail(m_sync.object_path, std::strlen(m_sync.object_path));
                refuse_current_object(rclient_printable_name(m_sync.object_path, std::strlen(m_sync.object_path)),
                                      RCLIENT_TEXT_TOO_LONG, place);
            }
            return 0;
        }
        if (m_metadata_pending) {
            m_metadata_pending = false;
            process_loaded_version();
        }
        if (id == "SyncFetchBegin")
            process_sync_begin();
        else if (id == "SyncFetchEnd")
            notify([this] { return m_listener->end_operation(); });
        else if (id == "ScopeFetchBegin")
            process_scope_begin();
        else if (id == "ScopeFetchEnd")
            notify([this] { return m_listener->end_scope(); });
        else if (id == "VobFetchBegin")
            process_vob_begin();
        else if (id == "VobFetchEnd")
            notify([this] { return m_listener->end_vob(); });
        else if (id == "SyncElemInfo")
            process_elem_info();
    } catch (const RClient_Listener_Exception &e) {
        ts.trace(2, "Listener exception %d", e.get_code());
        // Whatever code the listener gave, the transfer stops.
        throw RClient_Listener_Exception(RCLIENT_LISTENER_STOP);
    }
    return 0;
}

std::string View_Update::describe_cut_reply() const
{
    return rclient_format_message(RCLIENT_MSG_UPDATE_CUT, m_objects);
}

int View_Update::unmarshal_response()
{
    TraceScope ts(subsys, class_name, "unmarshal_response");
    if (m_failure)
        return m_failure;
    int rc = read_parts([this](const std::string &id) { return handle_part(id); });
    // The status part ends the stream: an object still waiting goes out now.
    if ((rc == 0 || rc == RCLIENT_INCOMPLETE) && m_metadata_pending && get_status().has_arrived()) {
        m_metadata_pending = false;
        try {
            process_loaded_version();
        } catch (const RClient_Listener_Exception &e) {
            ts.trace(2, "Listener exception %d", e.get_code());
            m_failure = RCLIENT_LISTENER_STOP;
            return m_failure;
        }
    }
    return rc;
}
