// A lock-manager simulator: publishes its address under "/dezaver_<name>",
// accepts engine connections, decodes their length-prefixed messages, answers
// from a script and records the sequence of message kinds.
#ifndef KORVID_SIM_LOCKMGR_SIM_H
#define KORVID_SIM_LOCKMGR_SIM_H

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lmsim {

// How the next login is answered.
struct LoginAnswer {
    int16_t status = 0;     // 0 grant, -8 user in use, -2 busy, other refused
    bool silent = false;    // no reply at all
    bool wrong_kind = false;
};

struct Message {
    uint32_t kind = 0;
    uint32_t user = 0;
    std::vector<unsigned char> bytes;  // whole message, length word included
};

class LockMgrSim {
public:
    // family AF_INET or AF_INET6; the name is published as "/dezaver_<name>".
    LockMgrSim(std::string name, int family);
    ~LockMgrSim();
    // Listens on loopback and publishes the address: false when it cannot
    // (for AF_INET6: no "::1" on this machine).
    bool start();
    void stop();
    void answer_login(const LoginAnswer &a);
    // The kinds received so far, in order.
    std::vector<uint32_t> kinds();
    std::vector<Message> messages();
    int connections();

private:
    void run();
    void handle(int fd, std::vector<unsigned char> &buf);
    void reply(int fd, const std::vector<unsigned char> &m);

    std::string name_;
    int family_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::mutex mu_;
    std::deque<LoginAnswer> logins_;
    std::vector<Message> seen_;
    int connections_ = 0;
    int next_user_ = 1;
};

// Reply encoders, written from the wire layout.
std::vector<unsigned char> login_reply(uint32_t kind, int16_t status, int16_t user);

}  // namespace lmsim

#endif
