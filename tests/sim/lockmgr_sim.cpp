// Lock-manager simulator.
#include "sim/lockmgr_sim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>

namespace lmsim {

namespace {

void put16(std::vector<unsigned char> *b, size_t at, int v) {
    (*b)[at] = static_cast<unsigned char>(v & 0xFF);
    (*b)[at + 1] = static_cast<unsigned char>((v >> 8) & 0xFF);
}
void put32(std::vector<unsigned char> *b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) (*b)[at + static_cast<size_t>(i)] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
}
uint32_t get32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

std::vector<unsigned char> login_reply(uint32_t kind, int16_t status, int16_t user) {
    std::vector<unsigned char> m(12, 0);
    put32(&m, 0, 8);
    put32(&m, 4, kind);
    put16(&m, 8, status);
    put16(&m, 10, user);
    return m;
}

LockMgrSim::LockMgrSim(std::string name, int family) : name_(std::move(name)), family_(family) {}

LockMgrSim::~LockMgrSim() { stop(); }

bool LockMgrSim::start() {
    unsigned char addr[28];
    std::memset(addr, 0, sizeof addr);
    socklen_t len;
    listen_fd_ = socket(family_, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return false;
    if (family_ == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof a;
        std::memcpy(addr, &a, sizeof a);
    } else {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        len = sizeof a;
        std::memcpy(addr, &a, sizeof a);
    }
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(addr), len) != 0 || listen(listen_fd_, 16) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(addr), &len) != 0) {
        close(listen_fd_);
        listen_fd_ = -1;
        return false;
    }
    std::string shm = "/dezaver_" + name_;
    int fd = shm_open(shm.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, addr, sizeof addr) != static_cast<ssize_t>(sizeof addr)) {
        if (fd >= 0) close(fd);
        stop();
        return false;
    }
    close(fd);
    if (pipe2(wake_, O_CLOEXEC) != 0) {
        stop();
        return false;
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

void LockMgrSim::stop() {
    if (wake_[1] >= 0) {
        char c = 0;
        (void)!write(wake_[1], &c, 1);
    }
    if (thread_.joinable()) thread_.join();
    for (int &f : wake_) {
        if (f >= 0) close(f);
        f = -1;
    }
    if (listen_fd_ >= 0) {
        close(listen_fd_);
        listen_fd_ = -1;
        shm_unlink(("/dezaver_" + name_).c_str());
    }
}

void LockMgrSim::answer_login(const LoginAnswer &a) {
    std::lock_guard<std::mutex> g(mu_);
    logins_.push_back(a);
}

std::vector<uint32_t> LockMgrSim::kinds() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<uint32_t> k;
    for (const Message &m : seen_) k.push_back(m.kind);
    return k;
}

std::vector<Message> LockMgrSim::messages() {
    std::lock_guard<std::mutex> g(mu_);
    return seen_;
}

int LockMgrSim::connections() {
    std::lock_guard<std::mutex> g(mu_);
    return connections_;
}

void LockMgrSim::reply(int fd, const std::vector<unsigned char> &m) { (void)!send(fd, m.data(), m.size(), MSG_NOSIGNAL); }

// Takes every whole message from the connection's buffer.
void LockMgrSim::handle(int fd, std::vector<unsigned char> &buf) {
    while (buf.size() >= 4) {
        uint32_t len = get32(buf.data());
        if (buf.size() < 4 + static_cast<size_t>(len)) return;
        Message m;
        m.bytes.assign(buf.begin(), buf.begin() + 4 + len);
        buf.erase(buf.begin(), buf.begin() + 4 + len);
        if (m.bytes.size() >= 16) {
            m.kind = get32(m.bytes.data() + 8);
            m.user = get32(m.bytes.data() + 12);
        }
        LoginAnswer a;
        {
            std::lock_guard<std::mutex> g(mu_);
            seen_.push_back(m);
            if (m.kind == 9 && !logins_.empty()) {
                a = logins_.front();
                logins_.pop_front();
            }
        }
        if (m.kind == 9 && !a.silent) reply(fd, login_reply(a.wrong_kind ? 3 : 9, a.status, static_cast<int16_t>(next_user_++)));
    }
}

void LockMgrSim::run() {
    std::map<int, std::vector<unsigned char>> conns;
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({wake_[0], POLLIN, 0});
        fds.push_back({listen_fd_, POLLIN, 0});
        for (auto &c : conns) fds.push_back({c.first, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents != 0) break;
        if (fds[1].revents & POLLIN) {
            int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                conns[c];
                std::lock_guard<std::mutex> g(mu_);
                ++connections_;
            }
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            unsigned char tmp[4096];
            ssize_t n = recv(fds[i].fd, tmp, sizeof tmp, 0);
            if (n <= 0) {
                close(fds[i].fd);
                conns.erase(fds[i].fd);
                continue;
            }
            std::vector<unsigned char> &b = conns[fds[i].fd];
            b.insert(b.end(), tmp, tmp + n);
            handle(fds[i].fd, b);
        }
    }
    for (auto &c : conns) close(c.first);
}

}  // namespace lmsim
