// The client of the lock manager: finding it through its published address,
// the connection and login, and the framing of its messages.
#include "dbengine/eng_lmc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "dbengine/eng_core.h"
#include "dbengine/eng_error.h"
#include "dbengine/eng_lmmsg.h"
#include "dbengine/eng_taf.h"
#include "dbengine/eng_tjf.h"
#include "dbengine/eng_util.h"

namespace {

// Carries the task's requests to the lock manager over one TCP socket kept in eng_task->lm.
// lm_login reads the address from shared memory, connects, sends the login and stores the socket
// and user number; lm_send stamps that number into later messages, so the login must come before
// them. lm_transact adds a reply to a request, and the request calls at the end wrap an encoder
// around one of these two. With the task's lock_mgr flag off nothing goes out, and lm_transact
// makes up neutral replies.
enum { LM_ADDR_BYTES = 28 };

// 1500 ms becomes 1 s and 500000000 ns; the split is needed because nanosleep refuses a nanosecond
// field of a full second or more. After a signal it has left the remaining time in ts, so the loop
// sleeps the rest and not the whole pause again.
void pause_ms(int ms) {
    timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Sends a whole message; an interrupted send is repeated, a short one counts
// as sent after its message.
int send_all(int sock, const std::vector<unsigned char> &m) {
    for (;;) {
        // MSG_NOSIGNAL turns a connection closed by the peer into EPIPE here; without it SIGPIPE
        // would by default end the process.
        ssize_t n = send(sock, m.data(), m.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            engine_message(544, ENGINE_MSG_ERROR, "*** db_ORLA error %d from send()", errno);
            return S_NETERR;
        }
        if (static_cast<size_t>(n) != m.size()) engine_message(544, ENGINE_MSG_ERROR, "*** db_ORLA error %d from send()", errno);
        return S_OKAY;
    }
}

// Receives exactly n bytes: n, 0 when the peer closed, or -1.
ssize_t recv_exact(int sock, unsigned char *buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        // TCP keeps no message borders, so one recv may give 3 of 12 bytes; got moves the target
        // and the next call asks for the other 9.
        ssize_t r = recv(sock, buf + got, n - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            engine_message(547, ENGINE_MSG_ERROR, "*** db_ORLA error %d from recv()", r < 0 ? errno : 0);
            return r;
        }
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

// The families to try, in order, by QVEL_IP_VERSION.
std::vector<int> families(void) {
    // Another value, or none, allows both families. open_socket goes through the list but opens a
    // socket of the address's own family, so the list works as a permission: "6" with an IPv4
    // address ends without a socket.
    const char *v = std::getenv("QVEL_IP_VERSION");
    if (v != nullptr && std::strcmp(v, "4") == 0) return {AF_INET};
    if (v != nullptr && std::strcmp(v, "6") == 0) return {AF_INET6};
    return {AF_INET6, AF_INET};
}

// A socket of the first allowed family that can reach the published address
// (a socket of one family cannot connect to an address of the other).
int open_socket(int addr_family, int *family) {
    if (addr_family != AF_INET && addr_family != AF_INET6) {
        engine_message(671, ENGINE_MSG_ERROR, "Error determining socket family\n");
        return -1;
    }
    for (int f : families()) {
        if (f != addr_family) continue;
        int s = socket(f, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s >= 0) {
            *family = f;
            return s;
        }
    }
    engine_message(670, ENGINE_MSG_ERROR, "Unable to open socket on any interface\n");
    return -1;
}

// Copies the address block out of the shared memory object "/dezaver_" plus lm_name; the messages
// leave out the leading slash. Whatever fails, the caller sees S_NOLOCKMGR, and addr is complete
// only on S_OKAY.
int read_address(const char *lm_name, unsigned char addr[LM_ADDR_BYTES]) {
    std::string name = std::string("/dezaver_") + lm_name;
    int fd = shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        engine_message(540, ENGINE_MSG_ERROR, "*** db_ORLA error %d from OpenFileMapping() of %s", errno, name.c_str() + 1);
        return S_NOLOCKMGR;
    }
    // Read, not mapped: a block shorter than the address (not yet written,
    // or cut by its owner) is then a short read, where a mapping would fault.
    ssize_t n = pread(fd, addr, LM_ADDR_BYTES, 0);
    if (n != LM_ADDR_BYTES) {
        engine_message(541, ENGINE_MSG_ERROR, "*** db_ORLA error %d from MapViewOfFile() of %s", n < 0 ? errno : EINVAL,
                       name.c_str() + 1);
        close(fd);
        return S_NOLOCKMGR;
    }
    close(fd);
    return S_OKAY;
}

// Connects a new socket, with ten counted failures per cycle.
int connect_cycle(const unsigned char addr[LM_ADDR_BYTES], int *sock) {
    sa_family_t af;
    // The block starts with a socket address, whose first field is the family; memcpy reads it
    // because a byte array need not be aligned for sa_family_t.
    std::memcpy(&af, addr, sizeof af);
    int counted = 0, in_use = 0;
    for (;;) {
        int family = 0;
        int s = open_socket(af, &family);
        if (s < 0) return S_NOLOCKMGR;
        // The block has room for a sockaddr_in6, the larger of the two; for IPv4 the bytes past
        // sockaddr_in are left out.
        socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        if (connect(s, reinterpret_cast<const sockaddr *>(addr), len) == 0) {
            int one = 1;
            // Small requests then leave at once and do not wait for the acknowledgement of earlier
            // data.
            setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            *sock = s;
            return S_OKAY;
        }
        // close may change errno, so the reason is taken first. The failed socket is given up; the
        // next turn opens a new one.
        int err = errno;
        close(s);
        // The first 1024 failures with EADDRINUSE are retried at once, without message, count or
        // pause; from the 1025th on they count like the others.
        if (err == EADDRINUSE && ++in_use <= 1024) continue;
        engine_message(543, ENGINE_MSG_ERROR, "*** db_ORLA error %d from connect()", err);
        // The tenth counted failure returns before the pause, so a cycle pauses nine times at
        // most.
        if (++counted >= 10) return S_NOLOCKMGR;
        pause_ms(engine_pause_ms());
    }
}

}  // namespace

// Gives the wait for a login reply in milliseconds, from 1 to 600000. "2500" gives 2500; "abc",
// which strtol reads as 0, "-5" and "700000" fall back to 10000.
int lm_login_wait_ms(void) {
    const char *v = std::getenv("KORVID_LM_LOGIN_WAIT_MS");
    if (v != nullptr && *v != '\0') {
        long ms = std::strtol(v, nullptr, 10);
        if (ms > 0 && ms <= 600000) return static_cast<int>(ms);
    }
    return 10000;
}

// Reads one message into buf: the four-byte length word, then as many bytes as it says. buf must
// hold capacity + 4 bytes, as the word stays in front and the decoders count their offsets from
// it. Returns the length without the word, -2 when nothing came within ms, or -1 for a failure, a
// closed connection or a length over capacity; ms of 0 waits without limit.
int lmsgrcv(unsigned char *buf, int sock, size_t capacity, int ms) {
    if (ms != 0) {
        pollfd p{sock, POLLIN, 0};
        int r;
        while ((r = poll(&p, 1, ms)) < 0 && errno == EINTR) {
        }
        if (r < 0) {
            engine_message(545, ENGINE_MSG_ERROR, "select error: %d %d", -1, errno);
            return -1;
        }
        if (r == 0) {
            engine_message(546, ENGINE_MSG_WARNING, "warning: lmsgrcv select timed out.");
            return -2;
        }
    }
    if (recv_exact(sock, buf, 4) != 4) return -1;
    // Built from single bytes, lowest first, so the host's byte order does not matter: 08 00 00 00
    // is 8.
    uint32_t len = static_cast<uint32_t>(buf[0]) | (static_cast<uint32_t>(buf[1]) << 8) |
                   (static_cast<uint32_t>(buf[2]) << 16) | (static_cast<uint32_t>(buf[3]) << 24);
    // The length comes from the peer, so it is held against the buffer before the body is read
    // into it.
    if (len > capacity) return -1;
    if (len > 0 && recv_exact(sock, buf + 4, len) != static_cast<ssize_t>(len)) return -1;
    return static_cast<int>(len);
}

// Drops the connection without a message to the lock manager. With sock at -1 a second call closes
// nothing, and lm_send refuses with "not connected".
void lm_close(void) {
    lm_task_state &lm = eng_task->lm;
    if (lm.sock >= 0) close(lm.sock);
    lm.sock = -1;
    lm.connected = false;
}

// Stores the socket and user number in t->lm on status 0; on the other ways out the new socket is
// closed. lm.connected is left alone, since lm_open_database sets it after the whole open has
// worked. With the flag off this returns S_OKAY and does not write *user_number.
int lm_login(const char *lm_name, const char *user_id, int *user_number) {
    engine_task *t = eng_task;
    if (!t->lock_mgr) return S_OKAY;
    unsigned char addr[LM_ADDR_BYTES];
    int rc = read_address(lm_name, addr);
    if (rc != S_OKAY) return engine_error(rc, 537, "lock manager \"%s\"", lm_name);
    taf_image taf;
    // Without a readable TAF the login goes out with a zero id and time; that is no error.
    unsigned char taf_id[8] = {0};
    uint32_t taf_time = 0;
    if (!t->txn.taf_path.empty() && taf_read(&taf) == S_OKAY) {
        std::memcpy(taf_id, taf.id, sizeof taf_id);
        taf_time = taf.created;
    }
    std::vector<unsigned char> login;
    if ((rc = lm_encode_login(static_cast<int>(getpid()), user_id, taf_id, taf_time, &login)) != S_OKAY)
        return engine_error(rc, 388, "DBUSERID longer than %d characters", LM_USERID_FIELD - 1);
    // A timeout closes the socket and sends the same login over a new one. timeouts lives across
    // the turns, and the tenth ends the login: with the default wait of 10000 ms that is 100
    // seconds of waiting, connecting not counted.
    for (int timeouts = 0;;) {
        int sock = -1;
        if ((rc = connect_cycle(addr, &sock)) != S_OKAY) return engine_error(rc, 542, nullptr);
        // The login bypasses lm_send, so last_kind is set here, and the process id that
        // lm_encode_login put in the user field is not overwritten.
        t->lm.last_kind = LMSG_LOGIN;
        if ((rc = send_all(sock, login)) != S_OKAY) {
            close(sock);
            return engine_error(rc, 544, nullptr);
        }
        unsigned char reply[LM_LOGIN_REPLY_SIZE];
        int n = lmsgrcv(reply, sock, LM_LOGIN_REPLY_SIZE - 4, lm_login_wait_ms());
        if (n == -2) {
            close(sock);
            if (++timeouts >= 10) return engine_error(S_NETERR, 548, "no login reply");
            continue;
        }
        lm_login_reply r;
        // n leaves out the length word but the decoder counts it: a body of 8 bytes is passed as
        // 12.
        if (n < 0 || lm_decode_login(reply, static_cast<size_t>(n) + 4, &r) != S_OKAY) {
            close(sock);
            return engine_error(S_NETERR, 549, "login reply");
        }
        if (r.status == 0) {
            t->lm.sock = sock;
            t->lm.user = r.user;
            *user_number = r.user;
            return S_OKAY;
        }
        close(sock);
        if (r.status == -8) return engine_error(S_DUPUSERID, 388, "%s", user_id);
        if (r.status == -2) return engine_error(S_LMBUSY, 388, nullptr);
        return engine_error(S_SYSERR, 388, "login refused: %d", r.status);
    }
}

namespace {

// Sends one message of the running task: the user number goes into the
// header; with the flag off only the kind is recorded.
int lm_send(std::vector<unsigned char> *m) {
    engine_task *t = eng_task;
    // m must hold at least the 16-byte header: the kind is read at 8 and the user number written
    // at 12. The calls below give their encoders user 0 because the true number is filled in here.
    uint32_t kind = get_le32u(m->data() + 8);
    // Recorded before the checks, so lm_last_kind also names a message that was not sent.
    t->lm.last_kind = static_cast<int>(kind);
    if (!t->lock_mgr) return S_OKAY;
    if (t->lm.sock < 0) return engine_error(S_NETERR, 544, "not connected");
    put_le32(m->data(), static_cast<uint32_t>(m->size() - 4));
    put_le32(m->data() + 12, static_cast<uint32_t>(t->lm.user));
    return send_all(t->lm.sock, *m);
}

int lm_send_plain(int kind) {
    std::vector<unsigned char> m = lm_encode_plain(kind, 0);
    return lm_send(&m);
}

}  // namespace

// Sends msg and, when reply is given, blocks until an answer arrives. capacity is the largest body
// accepted, without the length word. On success reply holds the whole message, cut to its true
// size. An answer of another kind than the request means that the two sides are out of step and
// gives S_NETSYNC.
int lm_transact(std::vector<unsigned char> *msg, std::vector<unsigned char> *reply, size_t capacity) {
    engine_task *t = eng_task;
    uint32_t kind = get_le32u(msg->data() + 8);
    int rc = lm_send(msg);
    if (rc != S_OKAY || reply == nullptr) return rc;
    if (!t->lock_mgr) {
        // Neutral replies: a grant without entries, an open with recovery kind 1.
        if (kind == LMSG_LOCK) {
            reply->assign(LM_LOCK_REPLY_ENTRIES, 0);
        } else {
            reply->assign(LM_OPEN_REPLY_FILES, 0);
            put_le16(reply->data() + LM_OPEN_REPLY_RECOVERY, 1);
        }
        put_le32(reply->data(), static_cast<uint32_t>(reply->size() - 4));
        put_le32(reply->data() + 4, kind == LMSG_LOCK ? kind : static_cast<uint32_t>(LMSG_OPEN));
        return S_OKAY;
    }
    reply->assign(4 + capacity, 0);
    int n = lmsgrcv(reply->data(), t->lm.sock, capacity, 0);
    // The body begins with the kind word, so fewer than 4 bytes cannot be checked; the error codes
    // of lmsgrcv are below 4 as well.
    if (n < 4) {
        reply->clear();
        return engine_error(S_NETERR, 547, "lock manager reply");
    }
    reply->resize(4 + static_cast<size_t>(n));
    if (get_le32u(reply->data() + 4) != kind) return engine_error(S_NETSYNC, 547, "reply kind %u to %u", get_le32u(reply->data() + 4), kind);
    return S_OKAY;
}

// The capacity covers one 2-byte number for each of the task's total_files files, with 2 bytes to
// spare.
int lm_open_request(char mode, const std::vector<std::pair<uint32_t, uint32_t>> &ids, size_t total_files,
                    lm_open_reply *out) {
    std::vector<unsigned char> m = lm_encode_open(0, mode, ids), reply;
    int rc = lm_transact(&m, &reply, LM_OPEN_REPLY_FILES - 2 + 2 * total_files);
    if (rc != S_OKAY) return rc;
    // The made-up reply of lm_transact carries no file numbers, and lm_decode_open would refuse it
    // for a list that is not empty. The result is therefore filled in directly, with number 0 for
    // each id.
    if (!eng_task->lock_mgr) {
        *out = lm_open_reply();
        out->status = 0;
        out->recovery = 1;
        out->numbers.assign(ids.size(), 0);
        return S_OKAY;
    }
    rc = lm_decode_open(reply.data(), reply.size(), ids.size(), out);
    return rc == S_OKAY ? rc : engine_error(rc, 505, "open reply");
}

// Unlike lm_open_request, this decodes the neutral reply too: its status and count are 0, so it
// comes out as a grant without entries. The capacity allows 8 bytes per file of the task and 1024
// more.
int lm_lock_request(const std::vector<std::pair<int16_t, char>> &entries, size_t total_files, lm_lock_reply *out) {
    std::vector<unsigned char> m = lm_encode_lock(0, entries), reply;
    int rc = lm_transact(&m, &reply, LM_LOCK_REPLY_ENTRIES - 4 + 8 * total_files + 1024);
    if (rc != S_OKAY) return rc;
    rc = lm_decode_lock(reply.data(), reply.size(), out);
    return rc == S_OKAY ? rc : engine_error(rc, 125, "lock reply");
}

// This call and those after it return once the message is sent; no reply is read, so S_OKAY does
// not say that the lock manager has acted on it.
int lm_checkpoint_request(void) { return lm_send_plain(LMSG_CHECKPOINT); }
int lm_recovery_done(void) { return lm_send_plain(LMSG_RECOVERY_DONE); }
int lm_recovery_failed(void) { return lm_send_plain(LMSG_RECOVERY_FAILED); }
int lm_commit_begin(const char *log_path) {
    std::vector<unsigned char> m = lm_encode_commit_begin(0, log_path);
    return lm_send(&m);
}
int lm_commit_end(void) { return lm_send_plain(LMSG_COMMIT_END); }
int lm_set_timeout(int seconds) {
    std::vector<unsigned char> m = lm_encode_timeout(0, seconds);
    return lm_send(&m);
}
int lm_close_request(const std::vector<int16_t> &numbers) {
    std::vector<unsigned char> m = lm_encode_files(LMSG_CLOSE, 0, numbers);
    return lm_send(&m);
}
int lm_free_request(const std::vector<int16_t> &numbers) {
    std::vector<unsigned char> m = lm_encode_files(LMSG_FREE, 0, numbers);
    return lm_send(&m);
}
int lm_last_kind(void) { return eng_task->lm.last_kind; }
