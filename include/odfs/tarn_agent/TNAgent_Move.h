// "Move" and "Rmname": after a client tool moved or removed a name on the
// server, brings the view in line: the directories concerned are flushed
// and re-read, load rules for removed names dropped, and (Move) a
// view-private file renamed along with its name.
#ifndef ODFS_TARN_AGENT_TNAGENT_MOVE_H
#define ODFS_TARN_AGENT_TNAGENT_MOVE_H

#include <string>

#include "odfs/tarn_agent/TNAgent_AbstractOp.h"

class TNAgent_Move : public TNAgent_AbstractOp {
public:
    TNAgent_Move(const std::string &request, QvXmlDoc *doc);
    void parse_request();
    void process_request() override;
    std::string &get_response(std::string &out) override;

private:
    // Moves a view-private regular file at the old name to the element's
    // new path (from the view root), never over an existing file. 0, 20021
    // for a path outside the view root, or 20001 (tbs row 49).
    int rename_private_file(const std::string &new_elem_path);

    std::string src_dir_;
    std::string dst_dir_;
    std::string old_name_;
    std::string new_name_;
};

class TNAgent_Rmname : public TNAgent_AbstractOp {
public:
    TNAgent_Rmname(const std::string &request, QvXmlDoc *doc);
    void parse_request();
    void process_request() override;
    std::string &get_response(std::string &out) override;
};

#endif
