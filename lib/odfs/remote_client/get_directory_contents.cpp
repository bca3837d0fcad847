// Directory contents command.
#include "odfs/remote_client/get_directory_contents.h"

#include <cstring>

#include "ks/stg.h"
#include "odfs/remote_client/rclient_names.h"
#include "odfs/tarn_agent/TraceScope.h"

// Lists a directory, handing entries one at a time to a listener. An entry and its metadata come
// in separate parts, so handle_part holds the entry in m_entry until the next entry part or the
// status shows that its metadata is complete, and only then does deliver pass it on. Entries with
// unacceptable names go to refuse, and the listing carries on. The scope outlives an entry, while
// the two vstat records are cleared for each new one.
static const char subsys[] = "RCLIENT";
static const char class_name[] = "Get_Directory_Contents";
static const char rpc_name[] = "Tarn_QVel::get_directory_contents_rpc";

Get_Directory_Contents::Get_Directory_Contents(const tbs_uuid_t &view_uuid, const tbs_uuid_t &vob_uuid,
                                               const tbs_oid_t &dir_version_oid,
                                               const tbs_oid_t &dir_element_oid,
                                               Get_Directory_Contents_Listener *listener)
    : Metadata_Reply_Base(rpc_name, view_uuid, vob_uuid, dir_version_oid, dir_element_oid, ""),
      m_listener(listener)
{
    std::memset(&m_entry, 0, sizeof m_entry);
}

Get_Directory_Contents::Get_Directory_Contents(const tbs_uuid_t &view_uuid, const std::string &path_name,
                                               Get_Directory_Contents_Listener *listener)
    : Metadata_Reply_Base(rpc_name, view_uuid, TBS_UUID_NULL, TBS_OID_NULL, TBS_OID_NULL, path_name),
      m_listener(listener)
{
    std::memset(&m_entry, 0, sizeof m_entry);
}

int Get_Directory_Contents::marshal_request(RClient_Request_Args *)
{
    // Each send starts a new reply.
    m_entry_pending = false;
    // A null view is allowed here and is simply left out of the request.
    if (!rclient_uuid_is_null(m_view_uuid))
        marshal_arg("ViewUuid", m_view_uuid);
    marshal_object_args();
    if (!m_path_name.empty())
        marshal_arg("PathName", m_path_name);
    return 0;
}

void Get_Directory_Contents::deliver()
{
    TraceScope ts(subsys, class_name, "deliver");
    Directory_Entry_Metadata md;
    std::memset(&md, 0, sizeof md);
    md.entry = m_entry;
    md.scope_oid = m_scope.scope_oid;
    md.scope_gn = m_scope.gn;
    md.obj_vstat = m_obj_vstat;
    md.elem_vstat = m_elem_vstat;
    // Cleared before the listener is called, so the entry no longer counts as pending whatever the
    // listener does.
    m_entry_pending = false;
    if (m_listener)
        m_listener->process_dirent(md);
}

void Get_Directory_Contents::refuse(const char *name, size_t len, const char *why)
{
    TraceScope ts(subsys, class_name, "refuse");
    // The raw name may hold any bytes, so the trace and the listener get a printable form of it.
    const std::string text = rclient_printable_name(name, len);
    ts.trace(2, "Refused directory entry \"%s\" (%zu bytes): %s", text.c_str(), len, why);
    if (m_listener)
        m_listener->refuse_entry(text, why);
}

int Get_Directory_Contents::handle_part(const std::string &id)
{
    TraceScope ts(subsys, class_name, "handle_part");
    ts.trace(5, "Size of string buffer = %zu", reply_size());
    m_current_part_id = id;
    ts.trace(5, "Got content id = %s", id.c_str());
    if (id == "XdrDirectoryEntry") {
        // The previous entry must go out first: the lines below wipe m_entry and the vstat records
        // that deliver copies.
        if (m_entry_pending)
            deliver();
        // The scope stays as the previous entry left it.
        std::memset(&m_obj_vstat, 0, sizeof m_obj_vstat);
        std::memset(&m_elem_vstat, 0, sizeof m_elem_vstat);
        std::memset(&m_entry, 0, sizeof m_entry);
        long length = 0;
        char *data = nullptr;
        int rc = parse_content_with_len(length, data);
        if (rc != 0)
            return rc;
        rc = tarn_dirent_decode(static_cast<u_int>(length), data, &m_entry);
        // The name travels first, with its length. A name too long for the
        // record is one bad entry, not a bad listing: the part's own length
        // bounds it, and the records after it belong to it.
        const size_t wire_len = rclient_xdr_leading_length(data, static_cast<size_t>(length));
        // Tells an overlong name from a damaged record. A 320-byte part whose name claims 300
        // bytes has 316 after the length word, so the entry alone is refused. In a 200-byte part
        // the same claim cannot fit, and the decode error ends the listing.
        if (rc != 0 && wire_len > RCLIENT_NAME_MAX && static_cast<size_t>(length) - 4 >= wire_len) {
            // The name's bytes start after the four-byte XDR length. refuse has to run before data
            // is freed, as it reads from that buffer.
            refuse(data + 4, wire_len, "is longer than 255 bytes");
            stg_free(data);
            return 0;
        }
        stg_free(data);
        if (rc != 0)
            return rc;
        const char *name = m_entry.name;
        const size_t len = m_entry.namlen;
        // "." and ".." are the listing's own entries: the listener knows them.
        const bool dots = (len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.');
        if (const char *why = dots ? nullptr : rclient_name_problem(name, len)) {
            refuse(name, len, why);
            // Returning 0 keeps the listing going. m_entry_pending is still false, so metadata
            // parts that follow this entry cause no delivery.
            return 0;
        }
        // Delivery waits, because the parts that follow may still carry this entry's metadata.
        m_entry_pending = true;
        return 0;
    }
    return parse_any_metadata(id);
}

// Until the status has arrived, the last entry stays pending across calls, since more of its
// metadata may come. If the reply fails before that, the entry is not delivered.
int Get_Directory_Contents::unmarshal_response()
{
    int rc = read_parts([this](const std::string &id) { return handle_part(id); });
    // The status part ends the entries: the last one goes out now.
    if (m_entry_pending && get_status().has_arrived())
        deliver();
    return rc;
}
