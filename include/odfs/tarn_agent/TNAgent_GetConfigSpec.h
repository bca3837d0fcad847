// "GetConfigSpec": the view's element rules (from the server when online,
// refreshing the cache files; from the cache files offline) and its load
// rules (from the view database's load-rule scopes).
#ifndef ODFS_TARN_AGENT_TNAGENT_GETCONFIGSPEC_H
#define ODFS_TARN_AGENT_TNAGENT_GETCONFIGSPEC_H

#include <vector>

#include "odfs/tarn_agent/TNAgent_AbstractOp.h"
#include "odfs/xdr/tarn_xdr.h"

class TNAgent_ConfigSpec;

class TNAgent_GetConfigSpec : public TNAgent_AbstractOp {
public:
    TNAgent_GetConfigSpec(const std::string &request, QvXmlDoc *doc);
    // Bound to a view without a request (MkView fills a new view's cache).
    explicit TNAgent_GetConfigSpec(TNAgent_View *view);
    void parse_request();
    void process_request() override;
    std::string &get_response(std::string &out) override;

    // Asks the server and saves both element-rules files; the status is
    // left in the operation (and returned).
    int get_server_cspec(TNAgent_ConfigSpec &cache);

    const std::string &get_elem_rules() const { return elem_rules_; }
    const std::string &get_zpm_elem_rules() const { return zpm_elem_rules_; }

private:
    std::string elem_rules_;
    std::string zpm_elem_rules_;
    std::vector<tarn_scope_t> scopes_;
};

#endif
