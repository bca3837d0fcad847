// "MergeDirectory": after a client tool merged into a directory on the
// server, flushes that directory (or the VOB root element itself) and
// re-reads it.
#ifndef ODFS_TARN_AGENT_TNAGENT_MERGEDIRECTORY_H
#define ODFS_TARN_AGENT_TNAGENT_MERGEDIRECTORY_H

#include <string>

#include "odfs/tarn_agent/TNAgent_AbstractOp.h"

class TNAgent_MergeDirectory : public TNAgent_AbstractOp {
public:
    TNAgent_MergeDirectory(const std::string &request, QvXmlDoc *doc);
    void parse_request();
    void process_request() override;
    std::string &get_response(std::string &out) override;
};

#endif
