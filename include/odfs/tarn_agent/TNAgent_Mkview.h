// "MkView": creates a new view in the storage the agent was started with,
// logs in and fills the config-spec cache from the server.
#ifndef ODFS_TARN_AGENT_TNAGENT_MKVIEW_H
#define ODFS_TARN_AGENT_TNAGENT_MKVIEW_H

#include "odfs/tarn_agent/TNAgent_AbstractOp.h"

class TNAgent_Mkview : public TNAgent_AbstractOp {
public:
    TNAgent_Mkview(const std::string &request, QvXmlDoc *doc, const std::string &storage);
    void parse_request();
    void process_request() override;
    std::string &get_response(std::string &out) override;

    int get_preserve_vob_mtime() const { return preserve_; }

private:
    std::string storage_;
    std::string uuid_text_;
    std::string server_tag_;
    std::string text_mode_;
    std::string view_type_;
    std::string cache_dir_;
    int preserve_ = 0;
};

#endif
