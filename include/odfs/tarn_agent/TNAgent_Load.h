// "Load": checks a load request (a path and its load flags) and answers.
// It changes nothing in the view and sends nothing to the server: loading
// itself is done by SetConfigSpec and Update.
#ifndef ODFS_TARN_AGENT_TNAGENT_LOAD_H
#define ODFS_TARN_AGENT_TNAGENT_LOAD_H

#include <string>

#include "odfs/tarn_agent/TNAgent_AbstractOp.h"

class TNAgent_Load : public TNAgent_AbstractOp {
public:
    TNAgent_Load(const std::string &request, QvXmlDoc *doc);

    // The status of the parse is the operation's status.
    void parse_request();
    void process_request() override;
    std::string &get_response(std::string &out) override;

    // 0 keep, 1 overwrite, 2 rename.
    int get_hijack_treatment() const { return hijack_treatment_; }
    int get_preserve() const { return preserve_; }

private:
    int hijack_treatment_ = 0;
    int preserve_ = 0;
};

#endif
