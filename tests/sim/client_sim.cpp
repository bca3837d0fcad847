#include "sim/client_sim.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/objname.h"

namespace korvid_sim {

namespace {

const platform_chan_t kClosed = {-1, -1, -1, 0, 0, 0};

using Clock = std::chrono::steady_clock;

// Connects, retrying while the name is missing or busy.
int connect_retry(const std::string &name, platform_chan_t *chan, int timeout_ms)
{
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int rc = platform_connect(name.c_str(), chan);
        if (rc == 0)
            return 0;
        if (rc != ENOENT && rc != EAGAIN && rc != ECONNREFUSED)
            return rc;
        if (Clock::now() >= end)
            return ETIMEDOUT;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

int read_message(platform_chan_t *chan, std::string *out)
{
    void *buf = nullptr;
    size_t len = 0;
    int rc = platform_chan_read_alloc(chan, 1u << 30, &buf, &len);
    if (rc != 0)
        return rc;
    out->assign(static_cast<char *>(buf), len);
    std::free(buf);
    return 0;
}

bool is_decimal(const std::string &s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

} // namespace

std::string client_first_input(const std::string &xml)
{
    return "client_sim first request\n" + xml + "\n";
}

int client_parse_stdout(const std::string &out, std::string *body)
{
    size_t nl = out.find('\n');
    if (nl == std::string::npos || !is_decimal(out.substr(0, nl)) || nl > 12)
        return EPROTO;
    size_t n = std::stoul(out.substr(0, nl));
    if (out.size() != nl + 1 + n + 2 || out.compare(nl + 1 + n, 2, "0\n") != 0)
        return EPROTO;
    *body = out.substr(nl + 1, n);
    return 0;
}

std::string client_listener_name(const std::string &view_uuid)
{
    return "\\\\.\\pipe\\" + view_uuid + "\\rlistener";
}

std::string client_pipe_name(const std::string &view_uuid, const char *kind, const std::string &pid)
{
    return "\\\\.\\pipe\\" + view_uuid + "\\" + kind + "_" + pid;
}

ClientSim::ClientSim(const std::string &view_uuid, const std::string &pid)
    : uuid_(view_uuid), pid_(pid.empty() ? std::to_string(getpid()) : pid), req_(kClosed), rsp_(kClosed)
{
}

ClientSim::~ClientSim()
{
    close();
}

int ClientSim::announce(const std::string &view_uuid, const std::string &text, int timeout_ms)
{
    platform_chan_t c = kClosed;
    int rc = connect_retry(client_listener_name(view_uuid), &c, timeout_ms);
    if (rc != 0)
        return rc;
    rc = platform_chan_write(&c, text.data(), text.size());
    // Wait for the agent to take the announcement and disconnect, so that
    // the pipes are made before this returns or soon after.
    if (rc == 0) {
        platform_chan_set_wait(&c, -1, timeout_ms);
        char b;
        size_t got;
        platform_chan_read(&c, &b, 1, &got);
    }
    platform_chan_close(&c);
    return rc;
}

int ClientSim::connect(int timeout_ms)
{
    int rc = announce(uuid_, pid_, timeout_ms);
    return rc ? rc : open_pipes(timeout_ms);
}

int ClientSim::open_pipes(int timeout_ms)
{
    int rc = connect_retry(client_pipe_name(uuid_, "request", pid_), &req_, timeout_ms);
    if (rc == 0)
        rc = connect_retry(client_pipe_name(uuid_, "response", pid_), &rsp_, timeout_ms);
    if (rc != 0)
        close();
    return rc;
}

int ClientSim::send_message(const std::string &message)
{
    return platform_chan_write(&req_, message.data(), message.size());
}

int ClientSim::send_request(const std::string &body)
{
    std::string len = std::to_string(body.size()) + "\n";
    int rc = send_message(len);
    return rc ? rc : send_message(body);
}

int ClientSim::read_reply(std::string *body, int timeout_ms)
{
    platform_chan_set_wait(&rsp_, -1, timeout_ms);
    std::string len, tail;
    int rc = read_message(&rsp_, &len);
    if (rc == 0)
        rc = read_message(&rsp_, body);
    if (rc == 0)
        rc = read_message(&rsp_, &tail);
    if (rc != 0)
        return rc;
    if (len.empty() || len.back() != '\n' || !is_decimal(len.substr(0, len.size() - 1)) ||
        std::to_string(body->size()) + "\n" != len || tail != "0\n")
        return EPROTO;
    return 0;
}

int ClientSim::request(const std::string &body, std::string *reply, int timeout_ms)
{
    int rc = send_request(body);
    return rc ? rc : read_reply(reply, timeout_ms);
}

void ClientSim::close_request()
{
    if (req_.fd >= 0)
        platform_chan_close(&req_);
}

void ClientSim::close()
{
    close_request();
    if (rsp_.fd >= 0)
        platform_chan_close(&rsp_);
}

int client_send_raw(platform_chan_t *chan, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(chan->fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        done += static_cast<size_t>(n);
    }
    return 0;
}

namespace {

int raw_socket(const std::string &name, struct sockaddr_un *sa, socklen_t *len, int *fd)
{
    int rc = platform_object_addr(name.c_str(), sa, len);
    if (rc != 0)
        return rc;
    *fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return *fd < 0 ? errno : 0;
}

} // namespace

int client_raw_connect(const std::string &name)
{
    struct sockaddr_un sa;
    socklen_t len;
    int fd = -1;
    int rc = raw_socket(name, &sa, &len, &fd);
    if (rc == 0 && ::connect(fd, reinterpret_cast<struct sockaddr *>(&sa), len) != 0)
        rc = errno;
    if (fd >= 0)
        ::close(fd);
    return rc;
}

int client_raw_bind(const std::string &name, int *fd)
{
    struct sockaddr_un sa;
    socklen_t len;
    *fd = -1;
    int rc = raw_socket(name, &sa, &len, fd);
    if (rc == 0 && (bind(*fd, reinterpret_cast<struct sockaddr *>(&sa), len) != 0 || listen(*fd, 1) != 0))
        rc = errno;
    if (rc != 0 && *fd >= 0) {
        ::close(*fd);
        *fd = -1;
    }
    return rc;
}

namespace {

// -probe: what another process can do to the agent's names.
int probe_main(const std::vector<std::string> &names, int for_ms, bool connect_only)
{
    struct Probe {
        int connected = 0, bound = 0, fd = -1;
    };
    std::vector<Probe> probes(names.size());
    auto end = Clock::now() + std::chrono::milliseconds(for_ms);
    do {
        for (size_t i = 0; i < names.size(); ++i) {
            Probe &p = probes[i];
            if (client_raw_connect(names[i]) == 0)
                ++p.connected;
            int fd = -1;
            if (!connect_only && p.fd < 0 && client_raw_bind(names[i], &fd) == 0) {
                ++p.bound;
                p.fd = fd; // a squatter keeps what it took
            }
        }
        if (for_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (Clock::now() < end);
    bool reached = false;
    for (size_t i = 0; i < names.size(); ++i) {
        std::printf("%s connected %d bound %d\n", names[i].c_str(), probes[i].connected, probes[i].bound);
        reached = reached || probes[i].connected > 0 || probes[i].bound > 0;
        if (probes[i].fd >= 0)
            ::close(probes[i].fd);
    }
    std::fflush(stdout);
    return reached ? 3 : 0;
}

} // namespace

int client_sim_main(int argc, char **argv)
{
    std::vector<std::string> probes;
    int for_ms = 0;
    bool connect_only = false;
    std::string uuid, pid;
    int timeout_s = 30;
    std::vector<std::string> requests;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-connect-only") {
            connect_only = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "client_sim: %s needs a value\n", a.c_str());
            return 2;
        }
        std::string v = argv[++i];
        if (a == "-view")
            uuid = v;
        else if (a == "-pid")
            pid = v;
        else if (a == "-timeout")
            timeout_s = std::atoi(v.c_str());
        else if (a == "-request")
            requests.push_back(v);
        else if (a == "-probe")
            probes.push_back(v);
        else if (a == "-for")
            for_ms = std::atoi(v.c_str());
        else {
            std::fprintf(stderr, "client_sim: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    if (!probes.empty())
        return probe_main(probes, for_ms, connect_only);
    if (uuid.empty() || requests.empty()) {
        std::fprintf(stderr, "usage: client_sim -view UUID [-pid TEXT] [-timeout S] -request XML ...\n"
                             "       client_sim -probe NAME ... [-for MS] [-connect-only]\n");
        return 2;
    }
    ClientSim c(uuid, pid);
    int rc = c.connect(timeout_s * 1000);
    if (rc != 0) {
        std::fprintf(stderr, "client_sim: cannot connect: %s\n", std::strerror(rc));
        return 1;
    }
    for (const std::string &r : requests) {
        std::string reply;
        rc = c.request(r, &reply, timeout_s * 1000);
        if (rc != 0) {
            std::fprintf(stderr, "client_sim: request failed: %s\n", std::strerror(rc));
            return 1;
        }
        std::printf("%s\n", reply.c_str());
    }
    std::fflush(stdout);
    return 0;
}

} // namespace korvid_sim
