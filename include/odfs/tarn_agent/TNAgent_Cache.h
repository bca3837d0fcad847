// "GetCache" reports the name-space caches' statistics by name; "SetCache"
// resizes the caches and keeps the size in the view's metadata file.
#ifndef ODFS_TARN_AGENT_TNAGENT_CACHE_H
#define ODFS_TARN_AGENT_TNAGENT_CACHE_H

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "odfs/tarn_agent/TNAgent_AbstractOp.h"

class TNAgent_GetCache : public TNAgent_AbstractOp {
public:
    using Stats = std::vector<std::pair<uint32_t, uint32_t>>;
    // Where the statistics come from: a name-space status (0 on success).
    using Stats_Source = int (*)(Stats *out);

    TNAgent_GetCache(const std::string &request, QvXmlDoc *doc);
    void parse_request();
    void process_request() override;
    std::string &get_response(std::string &out) override;

    // The name of a statistics type; "Unknown" (and an error line in the
    // log) for a code outside the table.
    static const char *view_stats_type_name(uint32_t type);
    // Replaces the statistics source (null: the name-space caches'); for
    // tests that need codes the caches never produce.
    static void set_stats_source(Stats_Source source);

private:
    Stats stats_;
};

class TNAgent_SetCache : public TNAgent_AbstractOp {
public:
    TNAgent_SetCache(const std::string &request, QvXmlDoc *doc);
    void parse_request();
    void process_request() override;
    std::string &get_response(std::string &out) override;

private:
    uint32_t cache_size_ = 0;
};

#endif
