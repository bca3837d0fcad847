// "Mkelem": after a client tool made an element (and, with make-path, its
// missing parent directories) on the server, brings the view in line: the
// new directories are adopted into the name space, the parent element and
// the names are flushed, and a view-private file of the same name becomes
// (or makes way for) the new version's cleartext.
#ifndef ODFS_TARN_AGENT_TNAGENT_MKELEM_H
#define ODFS_TARN_AGENT_TNAGENT_MKELEM_H

#include <cstdint>
#include <string>

#include "odfs/tarn_agent/TNAgent_AbstractOp.h"
#include "tbs/tbs_uuid.h"

class TNAgent_Mkelem : public TNAgent_AbstractOp {
public:
    TNAgent_Mkelem(const std::string &request, QvXmlDoc *doc);
    void parse_request();
    void process_request() override;
    std::string &get_response(std::string &out) override;

    // Makes the view-private directory at path (from the view root) the
    // cover of the element the server now has there; anything else is left
    // alone. 0, 20031 for a VOB root, or the failing step's status.
    int adopt_path(const std::string &path);

private:
    // The object named by the leaf in the parent, from the view database
    // (or the server); *dbid the parent's database id.
    int get_obj_metadata_vob(uint32_t *dbid);
    // Whether the make-path walk stops at path: an object the view already
    // has under version control (or one that is checked out).
    bool walk_stops_at(const std::string &path);
    // The leaf's name flushed from its parent (make-path, where the parent
    // may still be a view-private directory).
    int flush_new_name();
    // The request's path from the view root, absolute, with slashes.
    std::string view_relative_path();

    bool make_path_ = false;
    bool checked_out_ = false;
    bool link_ = false;
    tbs_oid_t new_ver_oid_;
};

#endif
