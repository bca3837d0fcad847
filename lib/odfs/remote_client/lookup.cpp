// Lookup command.
#include "odfs/remote_client/lookup.h"

#include "odfs/remote_client/rclient_codes.h"
#include "odfs/tarn_agent/TraceScope.h"

// Asks for the metadata of one name within a directory. The directory's version and element OIDs
// go to Metadata_Reply_Base as the object's own, with an empty path name, so the base marshals
// them and reads the reply; this class adds the view and the leaf name.
Lookup::Lookup(const tbs_uuid_t &view_uuid, const tbs_uuid_t &vob_uuid, const tbs_oid_t &dir_version_oid,
               const tbs_oid_t &dir_element_oid, const std::string &leaf_name)
    : Metadata_Reply_Base("Tarn_QVel::lookup_rpc", view_uuid, vob_uuid, dir_version_oid,
                          dir_element_oid, ""),
      m_leaf_name(leaf_name)
{
    TraceScope ts("RCLIENT", "Lookup", "Lookup");
    char text[TBS_UUID_STR_SIZE];
    ts.trace(4, "Looking up '%s' in directory %s", leaf_name.c_str(),
             tbs_oid_to_str(&dir_version_oid, text));
}

int Lookup::marshal_request(RClient_Request_Args *)
{
    // Checked before anything is marshalled; the non-zero return makes send stop before it builds
    // a request generator.
    if (refuse_null_view())
        return RCLIENT_NO_VIEW_UUID;
    marshal_arg("ViewUuid", m_view_uuid);
    marshal_object_args();
    if (!m_leaf_name.empty())
        marshal_arg("LeafName", m_leaf_name);
    return 0;
}
