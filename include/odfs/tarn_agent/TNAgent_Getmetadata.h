// "GetMetadata": what a path of the view is. The view root answers the
// view's own settings; any other path is resolved through the metadata
// resolver and answered from its attribute record (flags, oids, times,
// size, VOB tag, canonical path). A missing last name may still be a
// view-private file the view database holds; it is looked up there.
#ifndef ODFS_TARN_AGENT_TNAGENT_GETMETADATA_H
#define ODFS_TARN_AGENT_TNAGENT_GETMETADATA_H

#include <string>

#include "odfs/tarn_agent/TNAgent_AbstractOp.h"
#include "odfs/xdr/tarn_xdr.h"
#include "tbs/tbs_uuid.h"

class TNAgent_Getmetadata : public TNAgent_AbstractOp {
public:
    TNAgent_Getmetadata(const std::string &request, QvXmlDoc *doc);
    void process_request() override;
    std::string &get_response(std::string &out) override;

private:
    void parse_request();
    // A name the resolver did not find, looked up as a view-private file
    // of its parent directory.
    void lookup_view_private(const std::string &stripped, const std::string &first_error);

    bool follow_ = false;
    bool view_root_ = false;
    tarn_vstat_t vstat_;
    std::string vob_tag_;
    std::string canonical_path_;
    bool is_vob_root_ = false;
    bool is_hijacked_ = false;
    bool is_eclipsed_ = false;
    bool is_checked_out_ = false;
    bool is_version_controlled_ = false;
    tbs_oid_t co_ver_oid_;
};

#endif
