// A lock-manager simulator: publishes its address under "/dezaver_<name>",
// accepts engine connections, decodes their length-prefixed messages, answers
// from a script (or, unscripted, grants logins and opens and grants locks
// that do not conflict with other users' locks, answering busy otherwise) and
// records the sequence of messages. A file's change sequence rises when a
// user's write or exclusive lock on it ends; a user whose connection ends
// between its commit's begin and end is named in a -5 answer to the next lock
// request of another user.
#ifndef KORVID_SIM_LOCKMGR_SIM_H
#define KORVID_SIM_LOCKMGR_SIM_H

#include <cstdint>
#include <deque>
#include <map>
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

// How the next open is answered (unscripted: granted, recovery kind 2, none).
struct OpenAnswer {
    int16_t status = 0;
    int16_t recovery = 2;   // 0 roll-forward, 1 recovery check, other none
    std::string user;       // status -5
    bool wrong_kind = false;
};

// How the next lock request is answered instead of by the lock tables.
struct LockAnswer {
    int16_t status = 0;     // -4 busy, -5 recover user, -7 checkpoint, -2/-3 refused
    std::string user;       // status -5
    bool wrong_kind = false;
};

struct Message {
    uint32_t kind = 0;
    uint32_t user = 0;
    int conn = -1;                     // connection it came on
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
    void answer_open(const OpenAnswer &a);
    void answer_lock(const LockAnswer &a);
    // Change sequence of a file by the number the simulator gave it.
    int32_t sequence(int16_t file);
    // Letter a connection holds on a file ('f' none).
    char held(int conn, int16_t file);
    // The kinds received so far, in order.
    std::vector<uint32_t> kinds();
    std::vector<Message> messages();
    int connections();

private:
    void run();
    void handle(int fd, std::vector<unsigned char> &buf);
    void reply(int fd, const std::vector<unsigned char> &m);
    // Answers of the lock tables, under mu_.
    std::vector<unsigned char> open_answer(int fd, const Message &m);
    std::vector<unsigned char> lock_answer(int fd, const Message &m);
    void release(int fd, int16_t file);
    void disconnect(int fd);

    struct Conn {
        std::string user_id;
        bool in_commit = false;
    };

    std::string name_;
    int family_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::mutex mu_;
    std::deque<LoginAnswer> logins_;
    std::vector<Message> seen_;
    std::deque<OpenAnswer> opens_;
    std::deque<LockAnswer> locks_;
    std::map<int, Conn> conns_;
    std::map<std::pair<uint32_t, uint32_t>, int16_t> file_numbers_;
    std::map<int16_t, int32_t> seq_;
    std::map<int16_t, std::map<int, char>> held_;  // file -> connection -> letter
    std::string pending_recovery_;
    int connections_ = 0;
    int next_user_ = 1;
};

// Reply encoders, written from the wire layout.
std::vector<unsigned char> login_reply(uint32_t kind, int16_t status, int16_t user);
std::vector<unsigned char> open_reply(uint32_t kind, int16_t status, const std::string &user, int16_t recovery,
                                      const std::vector<int16_t> &numbers);
std::vector<unsigned char> lock_reply(uint32_t kind, int16_t status, const std::string &user,
                                      const std::vector<std::pair<int16_t, int32_t>> &entries);

}  // namespace lmsim

#endif
