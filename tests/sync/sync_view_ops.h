// What the tests of the view's update and restore operations share: a
// bounded poll, the stored generation number, a request run as a pool
// worker runs it (from any thread), the update logs of the storage, and the
// served view they start from.
#ifndef SYNC_VIEW_OPS_H
#define SYNC_VIEW_OPS_H

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "clientops_fixture.h"
#include "odfs/tarn_agent/TNAgent_AbstractOp.h"
#include "odfs/tarn_agent/TNAgent_ConfigSpec.h"
#include "odfs/tarn_agent/TNAgent_View_db.h"

namespace sync_test {

// Polls (bounded, 20 s) until the condition holds.
inline bool wait_for(const std::function<bool()> &condition)
{
    for (int i = 0; i < 4000; i++) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

// The view's generation number as its database holds it.
inline uint32_t db_gn()
{
    uint32_t gn = 0;
    EXPECT_EQ(0, TNAgent_View_db::get_view_gn(&gn));
    return gn;
}

// One request on the view stored at storage, as a pool worker runs it; the
// reply parsed. Unlike the fixture's run_op it keeps no state, so any
// thread may call it.
inline clientops_test::Reply run_request(const std::string &xml, const std::string &storage)
{
    int status = -1;
    std::unique_ptr<TNAgent_AbstractOp> op(create_xml_request_handler(xml, storage, &status));
    if (!op)
        return clientops_test::parse_reply(tna_error_response(status, xml));
    op->process_request();
    std::string out;
    return clientops_test::parse_reply(op->get_response(out));
}

// The update and restore logs ("update.*") in the storage's log directory.
inline std::vector<std::string> update_logs(const std::string &storage)
{
    std::vector<std::string> out;
    DIR *d = opendir((storage + "/log").c_str());
    if (!d)
        return out;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name.rfind("update.", 0) == 0)
            out.push_back(name);
    }
    closedir(d);
    return out;
}

// The client-operation harness with the view an update or restore test
// starts from.
class ViewOpsTest : public clientops_test::ClientOpsTest {
protected:
    // Served online, its VOBs mounted and entered in the view database,
    // their roots bound as by the driver's first look at them (the stream
    // names them only when they change), with the load rule of VOB 0's
    // "src".
    void serve_with_src_rule()
    {
        clientops_test::Reply r = make_view(true);
        ASSERT_EQ(0, r.status()) << last_response();
        ASSERT_EQ(0, mount_vobs());
        ASSERT_EQ(0, add_db_vobs());
        for (size_t i = 0; i < clientops_test::fixture_vobs().size(); i++) {
            korvid_sim::view_wire::GetattrReply root;
            ASSERT_EQ(0, driver_root(i, &root));
        }
        TNAgent_ConfigSpec cache(storage());
        ASSERT_EQ(0, cache.add_load_rules({clientops_test::fixture_vobs()[0].tag + "/src"}));
    }

    // One request as a pool worker runs it; safe from any thread (run_op
    // keeps the last reply in the fixture).
    clientops_test::Reply request(const std::string &xml) { return run_request(xml, storage()); }

    std::future<clientops_test::Reply> request_async(const std::string &xml)
    {
        return std::async(std::launch::async, [this, xml] { return request(xml); });
    }
};

} // namespace sync_test

#endif
