// "StartView": starts serving the existing view of the storage the agent
// was started with, remounts its recorded VOBs and, online, logs in.
#ifndef ODFS_TARN_AGENT_TNAGENT_STARTVIEW_H
#define ODFS_TARN_AGENT_TNAGENT_STARTVIEW_H

#include "odfs/tarn_agent/TNAgent_AbstractOp.h"

class TNAgent_Startview : public TNAgent_AbstractOp {
public:
    TNAgent_Startview(const std::string &request, QvXmlDoc *doc, const std::string &storage);
    void parse_request();
    void process_request() override;
    std::string &get_response(std::string &out) override { return generate_response(out); }
    std::string &generate_response(std::string &out);

private:
    std::string storage_;
};

#endif
