// "Hijack": turns a loaded, version-controlled plain file of the view into
// a hijacked one (the name space marks it; the file becomes a writable
// private copy of the loaded version's cleartext). A file already hijacked
// only has its times touched.
#ifndef ODFS_TARN_AGENT_TNAGENT_HIJACK_H
#define ODFS_TARN_AGENT_TNAGENT_HIJACK_H

#include <string>

#include "odfs/tarn_agent/TNAgent_AbstractOp.h"
#include "odfs/xdr/view_xdr.h"

class TNAgent_Hijack : public TNAgent_AbstractOp {
public:
    TNAgent_Hijack(const std::string &request, QvXmlDoc *doc);
    void parse_request();
    void process_request() override;
    std::string &get_response(std::string &out) override;

private:
    // Whether the path's name is a hijacked white-out in its directory
    // (sets the divided path).
    bool is_hijacked_white_out();
    // Access and modification times of the file at the view path set to
    // now.
    void touch_times();
    // The hijack of a loaded file: fetch, mark, copy. dir is the handle of
    // the directory holding the name.
    void hijack_file(const view_fhandle_t &dir);
};

#endif
