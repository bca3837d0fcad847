// Base of the commands that ask the server about one object (metadata,
// lookup, directory contents): the request's object fields and the three
// records the server sends about an object: its load scope, the attributes
// of the object (a version) and those of its element.
#ifndef ODFS_REMOTE_CLIENT_METADATA_REPLY_BASE_H
#define ODFS_REMOTE_CLIENT_METADATA_REPLY_BASE_H

#include <cstdint>
#include <string>

#include "odfs/remote_client/rclient_abstract_cmd.h"
#include "odfs/xdr/tarn_xdr.h"

class Metadata_Reply_Base : public RClient_Abstract_Cmd {
public:
    ~Metadata_Reply_Base() override;

    // Reads the metadata parts and the status.
    int unmarshal_response() override;

    // Copies of the records; zero-filled, and the code returned, when the
    // server reported a failure.
    int get_obj_vstat(tarn_vstat_t &out) const;
    int get_elem_vstat(tarn_vstat_t &out) const;
    int get_scope(tbs_oid_t &oid, uint32_t &gn) const;
    RClient_Status get_rclient_status() const { return get_status(); }

protected:
    Metadata_Reply_Base(const std::string &rpc_name, const tbs_uuid_t &view_uuid,
                        const tbs_uuid_t &vob_uuid, const tbs_oid_t &version_oid,
                        const tbs_oid_t &element_oid, const std::string &path_name);

    // "Xdr_ObjScope", "Xdr_ObjMetadata" and "Xdr_ElemMetadata" into their
    // records; 0 for any other part; a body or decoding failure otherwise.
    int parse_any_metadata(const std::string &part_id);
    // Whether the last attribute record that failed to decode did so only
    // because its text (a link's target) is longer than the record holds.
    bool m_text_too_long = false;
    // "VobUuid", "VersionOid", "ElementOid" unless null.
    void marshal_object_args();
    // Sets the status to 30010 when the view uuid is null.
    bool refuse_null_view();
    bool failed() const;

    tarn_vstat_t m_obj_vstat;
    tarn_vstat_t m_elem_vstat;
    tarn_scope_t m_scope;
    std::string m_current_part_id;
    bool m_entry_pending = false;

    tbs_uuid_t m_view_uuid;
    tbs_uuid_t m_vob_uuid;
    tbs_oid_t m_version_oid;
    tbs_oid_t m_element_oid;
    std::string m_path_name;
};

bool rclient_uuid_is_null(const tbs_uuid_t &uuid);
bool rclient_oid_is_null(const tbs_oid_t &oid);

#endif
