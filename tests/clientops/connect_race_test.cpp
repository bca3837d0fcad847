// Connect and Disconnect racing each other while other threads read the
// online flag and the server settings, as operations on the pool do. Run
// under ThreadSanitizer (label threads).
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "clientops_fixture.h"
#include "odfs/tarn_agent/TNAgent_AbstractOp.h"
#include "odfs/tarn_agent/TNAgent_Server.h"
#include "sim/client_sim.h"

namespace {

using clientops_test::ClientOpsTest;

// One request as a pool worker runs it; the reply's status.
int run_request(const std::string &xml, const std::string &storage)
{
    int status = 0;
    std::unique_ptr<TNAgent_AbstractOp> op(create_xml_request_handler(xml, storage, &status));
    if (!op)
        return status;
    op->process_request();
    std::string out;
    op->get_response(out);
    korvid_sim::ClientReply reply = korvid_sim::client_parse_reply(out);
    return reply.parsed ? reply.status() : -1;
}

class ConnectRaceTest : public ClientOpsTest {};

TEST_F(ConnectRaceTest, ConnectAndDisconnectRaceWithFlagReaders)
{
    ASSERT_EQ(0, make_view(true).status()) << last_response();
    const int logins = server().rpc_count("Tarn_QVel::login_rpc");
    const int logouts = server().logout_count();
    const std::string connect = korvid_sim::client_connect_xml("1", server_xml());
    const std::string disconnect = korvid_sim::client_disconnect_xml("2");
    const std::string stg = storage();

    const int kRounds = 8;
    std::atomic<int> failures{0};
    std::atomic<bool> done{false};
    std::atomic<int> bad_reads{0};
    std::vector<std::thread> togglers;
    for (int t = 0; t < 2; ++t) {
        togglers.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // One thread starts with Connect, the other with Disconnect.
                if (run_request((i + t) % 2 ? connect : disconnect, stg) != 0)
                    ++failures;
                if (run_request((i + t) % 2 ? disconnect : connect, stg) != 0)
                    ++failures;
            }
        });
    }
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t) {
        readers.emplace_back([&] {
            while (!done.load()) {
                int online = TNAgent_Server::get_online();
                TNAgent_Server::Settings s = TNAgent_Server::get_settings();
                if ((online != 0 && online != 1) || s.user != clientops_test::kUser)
                    ++bad_reads;
                std::this_thread::yield();
            }
        });
    }
    for (std::thread &t : togglers)
        t.join();
    done = true;
    for (std::thread &t : readers)
        t.join();

    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(0, bad_reads.load());
    // Serialised changes alternate: from online, every login follows a
    // logout, so ending offline there is exactly one logout more.
    ASSERT_EQ(0, run_request(disconnect, stg));
    EXPECT_EQ(0, TNAgent_Server::get_online());
    EXPECT_EQ(server().logout_count() - logouts, server().rpc_count("Tarn_QVel::login_rpc") - logins + 1);
}

} // namespace
