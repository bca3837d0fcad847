// "Uncheckout": the view in line after the client tool cancelled a checkout
// on the server (the checkout record cleared; a directory re-read and
// surgically updated, a file's selected version fetched in the background).
// "Unhijack": a hijacked file of the view turned back into the loaded
// version through the name space.
#ifndef ODFS_TARN_AGENT_TNAGENT_UNCHECKOUT_H
#define ODFS_TARN_AGENT_TNAGENT_UNCHECKOUT_H

#include <string>

#include "odfs/tarn_agent/TNAgent_AbstractOp.h"

class TNAgent_Uncheckout : public TNAgent_AbstractOp {
public:
    TNAgent_Uncheckout(const std::string &request, QvXmlDoc *doc);
    void parse_request();
    void process_request() override;
    std::string &get_response(std::string &out) override;
};

class TNAgent_Unhijack : public TNAgent_AbstractOp {
public:
    TNAgent_Unhijack(const std::string &request, QvXmlDoc *doc);
    void parse_request();
    void process_request() override;
    std::string &get_response(std::string &out) override;
};

#endif
