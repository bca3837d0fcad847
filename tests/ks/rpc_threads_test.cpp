// The server core in multithread mode: worker pool, per-call datagram
// copies, sockets given back through the wake-up pair.
#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "ks/rpc_support.h"

using namespace rpctest;

namespace {

// The thread mode is set up once a process: each case runs in a child.
TEST(RpcThreads, SixteenWorkersServeEightClients)
{
    in_own_process([] {
        int one = 1, workers = 16;
        ASSERT_EQ(ks_rpc_control(2, &one), 1);
        ASSERT_EQ(ks_rpc_control(4, &workers), 1);
        ASSERT_EQ(ks_svc_setup_threads(), 1);
        ASSERT_EQ(ks_svc_setup_threads(), 0);
        ks_fd_set snap;
        ks_svc_fdset_snapshot(&snap);
        ASSERT_EQ(snap.fd_count, 1u) << "the wake-up transport is registered";

        ASSERT_EQ(ks_svc_register(nullptr, PROG, VERS, dispatch, nullptr), 1);
        uint16_t tcp_port = 0, udp_port = 0;
        ASSERT_NE(make_server("tcp", &tcp_port), nullptr);
        ASSERT_NE(make_server("udp", &udp_port), nullptr);
        ServerLoop loop;
        loop.start(1000); // the wake-up pair, not the time-out, keeps it current
        const int kClients = 8, kCalls = 1000;
        std::atomic<int> good{0};
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c) {
            clients.emplace_back([&, c] {
                bool udp = c >= 6;
                ks_client *cl = make_client(udp ? "udp" : "tcp", udp ? udp_port : tcp_port);
                if (cl == nullptr)
                    return;
                for (int i = 0; i < kCalls; ++i) {
                    pair_args p{c * 100000, i};
                    int sum = -1;
                    if (KS_CLNT_CALL(cl, PROC_ADD, xdr_pair, &p, xdr_int, &sum, seconds(30)) == KS_RPC_SUCCESS &&
                        sum == c * 100000 + i)
                        ++good;
                }
                KS_CLNT_DESTROY(cl);
            });
        }
        for (std::thread &t : clients)
            t.join();
        EXPECT_EQ(good.load(), kClients * kCalls);
        EXPECT_EQ(calls_served().load(), kClients * kCalls) << "every call answered once";
        loop.stop();
    });
}

// One wake-up byte at most until the wake-up transport has read it.
TEST(RpcThreads, WakeUpIsSentOnce)
{
    in_own_process([] {
        int one = 1, workers = 2;
        ASSERT_EQ(ks_rpc_control(2, &one), 1);
        ASSERT_EQ(ks_rpc_control(4, &workers), 1);
        ASSERT_EQ(ks_svc_setup_threads(), 1);
        ks_fd_set set;
        ks_svc_fdset_snapshot(&set);
        ASSERT_EQ(set.fd_count, 1u);
        int fd = set.fd_array[0];
        auto pending = [fd] {
            int n = 0;
            ioctl(fd, FIONREAD, &n);
            return n;
        };
        ks_svc_wakeup();
        ks_svc_wakeup();
        for (int i = 0; i < 100 && pending() == 0; ++i)
            usleep(1000);
        EXPECT_EQ(pending(), 1);
        ks_svc_getreqset(&set); // the wake-up transport reads its byte
        EXPECT_EQ(pending(), 0);
        ks_svc_wakeup();
        for (int i = 0; i < 100 && pending() == 0; ++i)
            usleep(1000);
        EXPECT_EQ(pending(), 1);
    });
}

} // namespace
