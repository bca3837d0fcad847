// "GetAggregatedState": view-wide questions of the client tools: does the
// view have hijacked files or checkouts, and the lists of hijacked,
// checked-out or (for one VOB) view-private paths, as the name space's view
// queries deliver them.
#ifndef ODFS_TARN_AGENT_TNAGENT_GETAGGREGATEDSTATE_H
#define ODFS_TARN_AGENT_TNAGENT_GETAGGREGATEDSTATE_H

#include <string>
#include <vector>

#include "odfs/tarn_agent/TNAgent_AbstractOp.h"

class TNAgent_GetAggregatedState : public TNAgent_AbstractOp {
public:
    TNAgent_GetAggregatedState(const std::string &request, QvXmlDoc *doc);
    void parse_request();
    void process_request() override;
    std::string &get_response(std::string &out) override;

private:
    bool hijacks_ = false;
    bool checkouts_ = false;
    bool others_ = false;
    bool get_paths_ = false;
    bool has_state_ = false;
    std::vector<std::string> paths_;
};

#endif
