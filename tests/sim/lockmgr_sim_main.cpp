// The lock-manager simulator as a program: publishes "/dezaver_<name>" on
// loopback and grants every login until it is stopped.
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "sim/lockmgr_sim.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: lockmgr_sim NAME [6]\n");
        return 2;
    }
    lmsim::LockMgrSim sim(argv[1], argc > 2 && std::strcmp(argv[2], "6") == 0 ? AF_INET6 : AF_INET);
    if (!sim.start()) {
        std::fprintf(stderr, "lockmgr_sim: cannot listen\n");
        return 1;
    }
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);
    while (!g_stop) pause();
    sim.stop();
    return 0;
}
