// Common reply handling of the object metadata commands.
#include "odfs/remote_client/metadata_reply_base.h"

#include <cstring>

#include "ks/stg.h"
#include "odfs/remote_client/rclient_codes.h"
#include "odfs/tarn_agent/TraceScope.h"

// Marshals the identifiers shared by object commands and turns their replies into records.
// RClient_Abstract_Cmd calls unmarshal_response as blocks arrive and once more after the transfer;
// read_parts hands parts other than the status to parse_any_metadata, which decodes them into
// m_obj_vstat, m_elem_vstat or m_scope. The getters give those records out unless the status is a
// failure, in which case they return its code with a cleared result. They are meaningful once the
// command has run.
static const char subsys[] = "RCLIENT";
static const char class_name[] = "Metadata_Reply_Base";

bool rclient_uuid_is_null(const tbs_uuid_t &uuid)
{
    return tbs_uuid_eq(&uuid, &TBS_UUID_NULL) != 0;
}

bool rclient_oid_is_null(const tbs_oid_t &oid)
{
    return tbs_oid_eq(&oid, &TBS_OID_NULL) != 0;
}

Metadata_Reply_Base::Metadata_Reply_Base(const std::string &rpc_name, const tbs_uuid_t &view_uuid,
                                         const tbs_uuid_t &vob_uuid, const tbs_oid_t &version_oid,
                                         const tbs_oid_t &element_oid, const std::string &path_name)
    : RClient_Abstract_Cmd(rpc_name, true), m_view_uuid(view_uuid), m_vob_uuid(vob_uuid),
      m_version_oid(version_oid), m_element_oid(element_oid), m_path_name(path_name)
{
    // Zeroed so that a getter called when the matching part never came hands out zeros, not stray
    // memory.
    std::memset(&m_obj_vstat, 0, sizeof m_obj_vstat);
    std::memset(&m_elem_vstat, 0, sizeof m_elem_vstat);
    std::memset(&m_scope, 0, sizeof m_scope);
}

Metadata_Reply_Base::~Metadata_Reply_Base() = default;

bool Metadata_Reply_Base::refuse_null_view()
{
    if (!rclient_uuid_is_null(m_view_uuid))
        return false;
    status().set_code(RCLIENT_NO_VIEW_UUID);
    return true;
}

// Null identifiers are left out of the request rather than sent as null values.
void Metadata_Reply_Base::marshal_object_args()
{
    if (!rclient_uuid_is_null(m_vob_uuid))
        marshal_arg("VobUuid", m_vob_uuid);
    if (!rclient_oid_is_null(m_version_oid))
        marshal_arg_oid("VersionOid", m_version_oid);
    if (!rclient_oid_is_null(m_element_oid))
        marshal_arg_oid("ElementOid", m_element_oid);
}

bool Metadata_Reply_Base::failed() const
{
    int code = get_status().get_code();
    // -1 is what reset_reply sets before a send, so a reply without a status is not counted as
    // failed here and the getters return 0; a code of 5, say, counts as failed and is returned by
    // them.
    return code != -1 && code != 0;
}

int Metadata_Reply_Base::get_obj_vstat(tarn_vstat_t &out) const
{
    if (failed()) {
        std::memset(&out, 0, sizeof out);
        return get_status().get_code();
    }
    out = m_obj_vstat;
    return 0;
}

int Metadata_Reply_Base::get_elem_vstat(tarn_vstat_t &out) const
{
    if (failed()) {
        std::memset(&out, 0, sizeof out);
        return get_status().get_code();
    }
    out = m_elem_vstat;
    return 0;
}

int Metadata_Reply_Base::get_scope(tbs_oid_t &oid, uint32_t &gn) const
{
    if (failed()) {
        oid = TBS_OID_NULL;
        gn = 0;
        return get_status().get_code();
    }
    oid = m_scope.scope_oid;
    gn = m_scope.gn;
    return 0;
}

namespace {
// A part's body decoded into rec; the body is freed in every case.
template <class Rec>
int decode_part(long length, char *data, Rec *rec, tbs_status_t (*decode)(u_int, const char *, Rec *))
{
    int rc = decode(static_cast<u_int>(length), data, rec);
    stg_free(data);
    return rc;
}
} // namespace

int Metadata_Reply_Base::parse_any_metadata(const std::string &part_id)
{
    TraceScope ts(subsys, class_name, "parse_any_metadata");
    ts.trace(4, "parsing partid '%s'", part_id.c_str());
    // Stays null for Xdr_ObjScope, which is how the scope branch below is chosen; an unknown id
    // returns 0, so read_parts skips its body and goes on.
    tarn_vstat_t *vstat = nullptr;
    if (part_id == "Xdr_ObjMetadata")
        vstat = &m_obj_vstat;
    else if (part_id == "Xdr_ElemMetadata")
        vstat = &m_elem_vstat;
    else if (part_id != "Xdr_ObjScope")
        return 0;
    long length = 0;
    char *data = nullptr;
    int rc = parse_content_with_len(length, data);
    if (rc != 0)
        return rc;
    if (!vstat) {
        rc = decode_part(length, data, &m_scope, tarn_scope_decode);
        char text[TBS_UUID_STR_SIZE];
        ts.trace(4, "scope status %d GN %u OID %s", rc, m_scope.gn,
                 tbs_oid_to_str(&m_scope.scope_oid, text));
        return rc;
    }
    // decode_part is not used here because it frees the body, which tarn_vstat_text_length must
    // still read after a failed decode.
    rc = tarn_vstat_decode(static_cast<u_int>(length), data, vstat);
    u_int text_len = 0;
    // True only when decoding failed and the text length could be read and exceeds TBS_PNAME_MAX;
    // a text of exactly that length leaves it false, and a later vstat part overwrites it.
    m_text_too_long = rc != 0 && tarn_vstat_text_length(static_cast<u_int>(length), data, &text_len) == 0 &&
                      text_len > TBS_PNAME_MAX;
    stg_free(data);
    ts.trace(4, "%s status %d mtype %d co %d mode %o nlink %u", vstat == &m_obj_vstat ? "obj" : "elem",
             rc, static_cast<int>(vstat->vstat.mtype), static_cast<int>(vstat->checked_out),
             vstat->vstat.fstat.mode, vstat->vstat.fstat.nlink);
    return rc;
}

int Metadata_Reply_Base::unmarshal_response()
{
    TraceScope ts(subsys, class_name, "unmarshal_response");
    return read_parts([this, &ts](const std::string &id) {
        ts.trace(5, "Partid = %s", id.c_str());
        return parse_any_metadata(id);
    });
}
