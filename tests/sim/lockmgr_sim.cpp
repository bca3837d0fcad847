// Lock-manager simulator.
#include "sim/lockmgr_sim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace lmsim {

namespace {

// Low byte first. The caller must have sized the buffer; nothing is appended. Negative values go
// out in two's complement: -5 becomes FB FF.
void put16(std::vector<unsigned char> *b, size_t at, int v) {
    (*b)[at] = static_cast<unsigned char>(v & 0xFF);
    (*b)[at + 1] = static_cast<unsigned char>((v >> 8) & 0xFF);
}
void put32(std::vector<unsigned char> *b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) (*b)[at + static_cast<size_t>(i)] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
}
// The cast restores the sign, so FB FF reads back as -5 and not 65531.
int16_t get16(const unsigned char *p) { return static_cast<int16_t>(p[0] | (p[1] << 8)); }
uint32_t get32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

// The first word of a reply is its length without that word itself: 8 for these 12 bytes.
std::vector<unsigned char> login_reply(uint32_t kind, int16_t status, int16_t user) {
    std::vector<unsigned char> m(12, 0);
    put32(&m, 0, 8);
    put32(&m, 4, kind);
    put16(&m, 8, status);
    put16(&m, 10, user);
    return m;
}

// The text starts at byte 10 and is cut at 1025 bytes, so byte 1035 stays zero and ends it. The
// file numbers follow from byte 1040 with no count beside them; two numbers make 1044 bytes with a
// length word of 1040.
std::vector<unsigned char> open_reply(uint32_t kind, int16_t status, const std::string &user, int16_t recovery,
                                      const std::vector<int16_t> &numbers) {
    std::vector<unsigned char> m(1040 + 2 * numbers.size(), 0);
    put32(&m, 0, static_cast<uint32_t>(m.size() - 4));
    put32(&m, 4, kind);
    put16(&m, 8, status);
    std::memcpy(m.data() + 10, user.data(), std::min<size_t>(user.size(), 1025));
    put16(&m, 1036, recovery);
    for (size_t i = 0; i < numbers.size(); ++i) put16(&m, 1040 + 2 * i, numbers[i]);
    return m;
}

// Status -5 changes the layout: the zero-ended user text stands at byte 20 and the entries are
// ignored. Otherwise each entry takes 8 bytes, the file number first and its sequence 4 bytes
// later, so two entries make 36 bytes with a length word of 32.
std::vector<unsigned char> lock_reply(uint32_t kind, int16_t status, const std::string &user,
                                      const std::vector<std::pair<int16_t, int32_t>> &entries) {
    size_t size = status == -5 ? 20 + user.size() + 1 : 20 + 8 * entries.size();
    std::vector<unsigned char> m(size, 0);
    put32(&m, 0, static_cast<uint32_t>(m.size() - 4));
    put32(&m, 4, kind);
    put16(&m, 8, status);
    if (status == -5) {
        std::memcpy(m.data() + 20, user.data(), user.size());
        return m;
    }
    put16(&m, 16, static_cast<int>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
        put16(&m, 20 + 8 * i, entries[i].first);
        put32(&m, 24 + 8 * i, static_cast<uint32_t>(entries[i].second));
    }
    return m;
}

LockMgrSim::LockMgrSim(std::string name, int family) : name_(std::move(name)), family_(family) {}

LockMgrSim::~LockMgrSim() { stop(); }

bool LockMgrSim::start() {
    // Sized for the IPv6 address. All 28 bytes are published whatever the family, so after an IPv4
    // address the rest is zero.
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
    // The port was left 0, so the kernel picks one and getsockname reads it back into addr. A
    // failure here closes the socket directly, because stop() would also unlink the shared-memory
    // name, which this object has not written yet.
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(addr), len) != 0 || listen(listen_fd_, 16) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(addr), &len) != 0) {
        close(listen_fd_);
        listen_fd_ = -1;
        return false;
    }
    // The address is published only once the socket listens, so a client that reads it can connect
    // at once, even before the thread runs.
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

// The order matters: the byte wakes poll in run(), the join waits for the thread to leave, and
// only then are the descriptors it uses closed. A second call finds them at -1 and does nothing.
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

// Scripted answers queue up, and each login takes the oldest one; with none left, a default
// LoginAnswer is used.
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

void LockMgrSim::answer_open(const OpenAnswer &a) {
    std::lock_guard<std::mutex> g(mu_);
    opens_.push_back(a);
}

void LockMgrSim::answer_lock(const LockAnswer &a) {
    std::lock_guard<std::mutex> g(mu_);
    locks_.push_back(a);
}

int32_t LockMgrSim::sequence(int16_t file) {
    std::lock_guard<std::mutex> g(mu_);
    return seq_[file];
}

// conn is the simulator's own descriptor for the connection, the value recorded in Message::conn.
// 'f' means that it holds no lock on the file.
char LockMgrSim::held(int conn, int16_t file) {
    std::lock_guard<std::mutex> g(mu_);
    auto f = held_.find(file);
    if (f == held_.end()) return 'f';
    auto c = f->second.find(conn);
    return c == f->second.end() ? 'f' : c->second;
}

// A file's writer is gone: readers must read it again.
void LockMgrSim::release(int fd, int16_t file) {
    // The caller holds mu_. Giving up a lock that is not held changes nothing, and only 'w' and
    // 'x' raise the sequence number.
    auto f = held_.find(file);
    if (f == held_.end()) return;
    auto c = f->second.find(fd);
    if (c == f->second.end()) return;
    if (c->second == 'w' || c->second == 'x') ++seq_[file];
    f->second.erase(c);
}

// Takes mu_ itself, so it must not be called from the locked part of handle(). It gives up the
// connection's locks on every file, counting lost writers as release() does.
void LockMgrSim::disconnect(int fd) {
    std::lock_guard<std::mutex> g(mu_);
    for (auto &f : held_) {
        auto c = f.second.find(fd);
        if (c == f.second.end()) continue;
        if (c->second == 'w' || c->second == 'x') ++seq_[f.first];
        f.second.erase(c);
    }
    auto c = conns_.find(fd);
    // A connection lost between kinds 5 and 6 leaves its user to be reported by lock_answer().
    // This must be read before the entry is erased.
    if (c != conns_.end() && c->second.in_commit) pending_recovery_ = c->second.user_id;
    conns_.erase(fd);
}

std::vector<unsigned char> LockMgrSim::open_answer(int fd, const Message &m) {
    (void)fd;
    OpenAnswer a;
    if (!opens_.empty()) {
        a = opens_.front();
        opens_.pop_front();
    }
    std::vector<int16_t> numbers;
    const unsigned char *b = m.bytes.data();
    // Each file is a pair of 32-bit words from byte 20, so two files need 36 bytes. A negative
    // count, or one larger than the message can hold, is treated as no files.
    int16_t n = m.bytes.size() >= 20 ? get16(b + 16) : 0;
    if (n < 0 || m.bytes.size() < 20 + 8 * static_cast<size_t>(n)) n = 0;
    for (int i = 0; i < n; ++i) {
        auto id = std::make_pair(get32(b + 20 + 8 * i), get32(b + 24 + 8 * i));
        auto at = file_numbers_.find(id);
        if (at == file_numbers_.end()) {
            // Numbers start at 1 and belong to the pair, not the connection: two clients opening
            // the same pair get the same number, which is what makes their locks meet.
            int16_t next = static_cast<int16_t>(file_numbers_.size() + 1);
            at = file_numbers_.emplace(id, next).first;
        }
        numbers.push_back(at->second);
    }
    // Numbers are sent only with status 0, though the pairs have been numbered by then in any
    // case.
    return open_reply(a.wrong_kind ? 3 : 1, a.status, a.user, a.recovery, a.status == 0 ? numbers : std::vector<int16_t>());
}

std::vector<unsigned char> LockMgrSim::lock_answer(int fd, const Message &m) {
    // A scripted answer comes before everything else. It carries no entries and leaves the lock
    // table as it was, even with status 0.
    if (!locks_.empty()) {
        LockAnswer a = locks_.front();
        locks_.pop_front();
        return lock_reply(a.wrong_kind ? 1 : 3, a.status, a.user, {});
    }
    // Another user's lock request is answered with -5 and the lost user's name, once, and gets no
    // lock; it has to ask again. A request from the lost user itself goes on normally and leaves
    // the report pending.
    if (!pending_recovery_.empty() && conns_[fd].user_id != pending_recovery_) {
        std::string user = pending_recovery_;
        pending_recovery_.clear();
        return lock_reply(3, -5, user, {});
    }
    const unsigned char *b = m.bytes.data();
    int16_t n = m.bytes.size() >= 20 ? get16(b + 16) : 0;
    if (n < 0 || m.bytes.size() < 20 + 4 * static_cast<size_t>(n)) return lock_reply(3, -3, "", {});
    std::vector<std::pair<int16_t, char>> want;
    for (int i = 0; i < n; ++i) want.emplace_back(get16(b + 18 + 4 * i), static_cast<char>(get16(b + 20 + 4 * i)));
    // Readers share with readers and one intent holder; anything else is alone.
    for (const auto &w : want) {
        // The connection's own lock is skipped, so it can change mode. Against another's 'r', a
        // request for 'i' passes and 'w' gets -4; against another's 'i', only 'r' passes.
        for (const auto &other : held_[w.first]) {
            if (other.first == fd) continue;
            char o = other.second;
            bool ok = (o == 'r' && (w.second == 'r' || w.second == 'i')) || (o == 'i' && w.second == 'r');
            if (!ok) return lock_reply(3, -4, "", {});
        }
    }
    // Every file has been checked before the first is granted, so a refused request takes none of
    // its locks.
    std::vector<std::pair<int16_t, int32_t>> entries;
    for (const auto &w : want) {
        char &h = held_[w.first][fd];
        // Going from writing to reading ends the write, so the number rises before it is put in
        // the reply: at sequence 4, 'w' to 'r' answers 5.
        if ((h == 'w' || h == 'x') && w.second == 'r') ++seq_[w.first];
        h = w.second;
        entries.emplace_back(w.first, seq_[w.first]);
    }
    return lock_reply(3, 0, "", entries);
}

int LockMgrSim::connections() {
    std::lock_guard<std::mutex> g(mu_);
    return connections_;
}

// MSG_NOSIGNAL keeps a client that has gone from killing the process with SIGPIPE. The result is
// ignored; run() notices the lost connection when it reads.
void LockMgrSim::reply(int fd, const std::vector<unsigned char> &m) { (void)!send(fd, m.data(), m.size(), MSG_NOSIGNAL); }

// Takes every whole message from the connection's buffer.
void LockMgrSim::handle(int fd, std::vector<unsigned char> &buf) {
    while (buf.size() >= 4) {
        uint32_t len = get32(buf.data());
        // The length leaves out its own 4 bytes, so a length of 12 needs 16 in the buffer. An
        // incomplete message stays there until run() adds more.
        if (buf.size() < 4 + static_cast<size_t>(len)) return;
        Message m;
        m.conn = fd;
        m.bytes.assign(buf.begin(), buf.begin() + 4 + len);
        buf.erase(buf.begin(), buf.begin() + 4 + len);
        if (m.bytes.size() >= 16) {
            m.kind = get32(m.bytes.data() + 8);
            m.user = get32(m.bytes.data() + 12);
        }
        std::vector<unsigned char> out;
        bool silent = false;
        {
            // open_answer(), lock_answer() and release() rely on this lock. It ends before the
            // reply is sent, so a slow client does not hold up callers of the other methods.
            std::lock_guard<std::mutex> g(mu_);
            seen_.push_back(m);
            const unsigned char *b = m.bytes.data();
            switch (m.kind) {
            case 9: {
                LoginAnswer a;
                if (!logins_.empty()) {
                    a = logins_.front();
                    logins_.pop_front();
                }
                silent = a.silent;
                // The user id fills bytes 16 to 95 and need not end in a zero when it uses all 80.
                if (m.bytes.size() >= 96) {
                    conns_[fd].user_id.assign(reinterpret_cast<const char *>(b + 16), strnlen(reinterpret_cast<const char *>(b + 16), 80));
                }
                // The user number advances even when the answer is a failure or is kept silent.
                out = login_reply(a.wrong_kind ? 3 : 9, a.status, static_cast<int16_t>(next_user_++));
                break;
            }
            case 1:
                out = open_answer(fd, m);
                break;
            case 3:
                out = lock_answer(fd, m);
                break;
            case 2:
            case 4: {
                int16_t n = m.bytes.size() >= 18 ? get16(b + 16) : 0;
                // File numbers start at byte 18, and number i ends at 20 + 2i; the loop stops at
                // the end of a message shorter than its count. Kinds 2 and 4 get no reply.
                for (int i = 0; i < n && m.bytes.size() >= 20 + 2 * static_cast<size_t>(i); ++i) release(fd, get16(b + 18 + 2 * i));
                break;
            }
            case 5:
                conns_[fd].in_commit = true;
                break;
            case 6:
                conns_[fd].in_commit = false;
                break;
            default:
                break;
            }
        }
        if (!out.empty() && !silent) reply(fd, out);
    }
}

void LockMgrSim::run() {
    std::map<int, std::vector<unsigned char>> conns;
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({wake_[0], POLLIN, 0});
        fds.push_back({listen_fd_, POLLIN, 0});
        for (auto &c : conns) fds.push_back({c.first, POLLIN, 0});
        // A failed poll, such as one interrupted by a signal, is simply tried again.
        if (poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents != 0) break;
        if (fds[1].revents & POLLIN) {
            int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                // Creates the empty buffer that puts the connection in the next round's poll list;
                // this round's list was built before it.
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
                // Locks and users are keyed by descriptor, so they are dropped before the close
                // lets the number be used again; a new connection would otherwise inherit them.
                disconnect(fds[i].fd);
                close(fds[i].fd);
                conns.erase(fds[i].fd);
                continue;
            }
            std::vector<unsigned char> &b = conns[fds[i].fd];
            b.insert(b.end(), tmp, tmp + n);
            handle(fds[i].fd, b);
        }
    }
    // disconnect() is not called here, so held locks and sequence numbers can still be read after
    // stop().
    for (auto &c : conns) close(c.first);
}

}  // namespace lmsim
