// Helpers of the RPC tests: a waiting thread over ks_svc_fdset, a small test
// program served by the library's server core, and loopback addresses.
#ifndef TESTS_KS_RPC_SUPPORT_H
#define TESTS_KS_RPC_SUPPORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ks/ks_clnt.h"
#include "ks/ks_netconfig.h"
#include "ks/ks_rpc_auth.h"
#include "ks/ks_svc.h"
#include "ks/ks_svc_xprt.h"

namespace rpctest {

const uint32_t PROG = 0x20000099;
const uint32_t VERS = 1;
enum { PROC_NULL = 0, PROC_ADD = 1, PROC_ECHO = 2, PROC_WHOAMI = 3, PROC_STREAM = 4 };

inline bool_t xdr_nothing(XDR *, void *)
{
    return TRUE;
}

struct pair_args {
    int a;
    int b;
};

inline bool_t xdr_pair(XDR *xdrs, pair_args *p)
{
    return xdr_int(xdrs, &p->a) && xdr_int(xdrs, &p->b);
}

// Opaque bytes of any size, in a std::string.
struct blob {
    char *data = nullptr;
    u_int len = 0;
};

inline bool_t xdr_blob(XDR *xdrs, blob *b)
{
    return xdr_bytes(xdrs, &b->data, &b->len, ~0u);
}

inline std::string describe_caller(const ks_svc_req *rq)
{
    char text[512];
    if (rq->rq_cred.oa_flavor == KS_AUTH_SYS) {
        const ks_authunix_parms *p = static_cast<const ks_authunix_parms *>(rq->rq_clntcred);
        snprintf(text, sizeof text, "sys %s %d %d %u", p->aup_machname, p->aup_uid, p->aup_gid, p->aup_len);
    } else {
        snprintf(text, sizeof text, "flavour %d", rq->rq_cred.oa_flavor);
    }
    return text;
}

inline std::atomic<int> &calls_served()
{
    static std::atomic<int> n{0};
    return n;
}

inline void dispatch(ks_svc_req *rq, ks_svcxprt *xp)
{
    calls_served()++;
    switch (rq->rq_proc) {
    case PROC_NULL:
        ks_svc_sendreply(xp, (xdrproc_t)xdr_nothing, nullptr);
        return;
    case PROC_ADD: {
        pair_args p{};
        if (!KS_SVC_GETARGS(xp, xdr_pair, &p)) {
            ks_svcerr_decode(xp);
            return;
        }
        int sum = p.a + p.b;
        ks_svc_sendreply(xp, (xdrproc_t)xdr_int, &sum);
        return;
    }
    case PROC_ECHO: {
        blob b;
        if (!KS_SVC_GETARGS(xp, xdr_blob, &b)) {
            ks_svcerr_decode(xp);
            return;
        }
        ks_svc_sendreply(xp, (xdrproc_t)xdr_blob, &b);
        KS_SVC_FREEARGS(xp, xdr_blob, &b);
        return;
    }
    case PROC_WHOAMI: {
        KS_SVC_GETARGS(xp, xdr_nothing, nullptr);
        std::string s = describe_caller(rq);
        char *p = &s[0];
        ks_svc_sendreply(xp, (xdrproc_t)xdr_wrapstring, &p);
        return;
    }
    case PROC_STREAM: {
        // Three ints: the first with the header, one through the stream,
        // the last at the finish.
        int n;
        if (!KS_SVC_GETARGS(xp, xdr_int, &n)) {
            ks_svcerr_decode(xp);
            return;
        }
        int first = n, second = n + 1, third = n + 2;
        if (!ks_svc_sendreply_start(xp, (xdrproc_t)xdr_int, &first))
            return;
        XDR *x = ks_svc_sendreply_get_xdrs(xp);
        if (x != nullptr)
            xdr_int(x, &second);
        ks_svc_sendreply_finish(xp, (xdrproc_t)xdr_int, &third);
        return;
    }
    default:
        ks_svcerr_noproc(xp);
    }
}

// The waiting thread: polls on ks_svc_fdset and serves what is ready.
class ServerLoop {
public:
    ServerLoop() = default;
    ~ServerLoop() { stop(); }
    void start(int poll_ms = 20)
    {
        stop_ = false;
        thread_ = std::thread([this, poll_ms] { run(poll_ms); });
    }
    void stop()
    {
        if (!thread_.joinable())
            return;
        stop_ = true;
        ks_svc_wakeup();
        thread_.join();
    }

private:
    void run(int poll_ms)
    {
        ks_fd_set *set = new ks_fd_set;
        ks_fd_set *ready = new ks_fd_set;
        while (!stop_) {
            ks_svc_fdset_snapshot(set);
            std::vector<pollfd> fds;
            for (u_int i = 0; i < set->fd_count; ++i)
                fds.push_back(pollfd{set->fd_array[i], POLLIN, 0});
            int r = poll(fds.data(), fds.size(), poll_ms);
            if (r <= 0)
                continue;
            ready->fd_count = 0;
            for (const pollfd &p : fds)
                if (p.revents != 0)
                    ready->fd_array[ready->fd_count++] = p.fd;
            ks_svc_getreqset(ready);
        }
        delete set;
        delete ready;
    }
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

inline sockaddr_in loopback(uint16_t port)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(port);
    return sin;
}

// A server transport on 127.0.0.1 for "tcp" or "udp"; its port in *port.
inline ks_svcxprt *make_server(const char *netid, uint16_t *port)
{
    sockaddr_in sin = loopback(0);
    ks_t_bind tb;
    tb.addr.buf = &sin;
    tb.addr.len = sizeof sin;
    tb.addr.maxlen = sizeof sin;
    tb.qlen = 64;
    ks_svcxprt *xp = ks_svc_tli_create(-1, ks_getnetconfigent(netid), &tb, 0, 0);
    if (xp != nullptr && port != nullptr) {
        const sockaddr_in *l = static_cast<const sockaddr_in *>(xp->xp_ltaddr.buf);
        *port = ntohs(l->sin_port);
    }
    return xp;
}

// A client of this library to 127.0.0.1:port.
inline ks_client *make_client(const char *netid, uint16_t port, uint32_t prog = PROG, uint32_t vers = VERS)
{
    sockaddr_in sin = loopback(port);
    ks_netbuf nb{sizeof sin, sizeof sin, &sin};
    bool tcp = strcmp(netid, "tcp") == 0;
    int fd = socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    ks_client *cl = tcp ? ks_clnt_vc_create(fd, &nb, prog, vers, 0, 0) : ks_clnt_dg_create(fd, &nb, prog, vers, 0, 0);
    if (cl == nullptr)
        close(fd);
    else
        KS_CLNT_CONTROL(cl, KS_CLSET_FD_CLOSE, nullptr);
    return cl;
}

// Runs body in a forked child: for a case that fixes a setting of the server
// core for the rest of the process (thread mode, worker count, record
// limit), so that the cases after it still meet the defaults. The child's
// failures are printed by the child and make it exit 1.
inline void in_own_process(const std::function<void()> &body)
{
    EXPECT_EXIT(
        {
            body();
            fflush(stdout);
            _exit(testing::Test::HasFailure() ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
}

inline timeval seconds(int s)
{
    timeval tv{};
    tv.tv_sec = s;
    return tv;
}

} // namespace rpctest

#endif
