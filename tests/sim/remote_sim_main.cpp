// Standalone simulated remote server for whole-agent runs:
//   remote_sim [--fixture FILE] [--port N] [--tls CERT KEY]
// Prints "url <base url>" on standard output once it listens, then serves
// until standard input closes or SIGTERM/SIGINT arrives.
//
// Fixture lines ('#' starts a comment):
//   account <user:password | domain\user:password>
//   status <rpc name> <code> [message...]     answer that RPC with this status
// and the view model's records (sim_model_write in remote_sim.h): with any of
// them the model answers the metadata, config-spec, VOB, update and cleartext
// requests; a status line still wins for its RPC. Tests drive the server
// through its control request (RemoteSim::control_path() in remote_sim.h).
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "sim/remote_sim.h"

using korvid_sim::RemoteReply;
using korvid_sim::RemoteRequest;
using korvid_sim::RemoteSim;
using korvid_sim::SimViewModel;

static int load_fixture(RemoteSim &sim, const char *path)
{
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "remote_sim: cannot read %s\n", path);
        return 1;
    }
    // The model's lines go to its reader in place (the others blanked) so
    // its errors name the file's line numbers.
    std::string model_text;
    bool has_model = false;
    std::vector<std::pair<std::string, RemoteReply>> statuses;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "account") {
            std::string credentials;
            words >> credentials;
            sim.add_account(credentials);
            line.clear();
        } else if (kind == "status") {
            std::string rpc;
            RemoteReply reply;
            words >> rpc >> reply.status;
            std::getline(words, reply.message);
            if (!reply.message.empty() && reply.message[0] == ' ')
                reply.message.erase(0, 1);
            statuses.emplace_back(rpc, reply);
            line.clear();
        } else if (!kind.empty() && kind[0] != '#') {
            has_model = true;
        }
        model_text += line + "\n";
    }
    if (in.bad()) {
        std::fprintf(stderr, "remote_sim: cannot read %s\n", path);
        return 1;
    }
    if (has_model) {
        SimViewModel model;
        std::string error;
        std::istringstream model_in(model_text);
        if (!korvid_sim::sim_model_read(model_in, &model, &error)) {
            std::fprintf(stderr, "remote_sim: %s: %s\n", path, error.c_str());
            return 1;
        }
        sim.set_model(model);
    }
    for (const auto &s : statuses) {
        RemoteReply reply = s.second;
        sim.set_handler(s.first, [reply](const RemoteRequest &) { return reply; });
    }
    return 0;
}

int main(int argc, char **argv)
{
    RemoteSim sim;
    int port = 0;
    std::string cert, key;
    for (int i = 1; i < argc; i++) {
        if (!std::strcmp(argv[i], "--fixture") && i + 1 < argc) {
            if (load_fixture(sim, argv[++i]))
                return 1;
        } else if (!std::strcmp(argv[i], "--port") && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--tls") && i + 2 < argc) {
            cert = argv[++i];
            key = argv[++i];
        } else {
            std::fprintf(stderr, "usage: remote_sim [--fixture FILE] [--port N] [--tls CERT KEY]\n");
            return 1;
        }
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    if (int err = sim.start(port, cert, key)) {
        std::fprintf(stderr, "remote_sim: cannot listen: %s\n", std::strerror(err));
        return 2;
    }
    std::printf("url %s\n", sim.url().c_str());
    std::fflush(stdout);
    // Ends when standard input closes or a signal is pending.
    for (;;) {
        pollfd p{0, POLLIN, 0};
        int n = poll(&p, 1, 200);
        if (n > 0) {
            char buf[256];
            if (read(0, buf, sizeof buf) <= 0)
                break;
        }
        sigset_t pending;
        sigpending(&pending);
        if (sigismember(&pending, SIGTERM) || sigismember(&pending, SIGINT))
            break;
    }
    sim.stop();
    return 0;
}
