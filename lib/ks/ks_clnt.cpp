/* Client handles: connection (record marking) and datagram. Each handle is
 * used under its own mutex. */
#include "ks/ks_clnt.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "ks/ks_netconfig.h"
#include "ks/ks_rpc_rec.h"
#include "nt/nt_unix.h"

namespace {

// Caps the length that set_addr accepts and is reported to callers as the maxlen of the stored
// address.
const u_int ADDR_MAX = 128;

// Monotonic, so setting the wall clock during a call moves neither its deadline nor its resend
// time.
int64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Truncates to whole milliseconds: 1 s and 500999 us give 1500, and anything under 1000 us on its
// own gives 0.
int64_t tv_ms(const struct timeval &tv)
{
    return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

// Both ends of each range are accepted. A tv_sec of -1 therefore passes and puts the deadline in
// the past, so waiting for a reply ends at once with KS_RPC_TIMEDOUT.
bool timeout_ok(const struct timeval *tv)
{
    return tv->tv_sec >= -1 && tv->tv_sec <= 100000000 && tv->tv_usec >= -1 && tv->tv_usec <= 1000000;
}

// Varies with process and time but is not unique: two calls within the same microsecond in one
// process give the same value.
uint32_t time_mix()
{
    struct timeval tv;
    unix_nt_gettimeofday(&tv, NULL);
    return static_cast<uint32_t>(getpid()) ^ static_cast<uint32_t>(tv.tv_sec) ^
           static_cast<uint32_t>(tv.tv_usec);
}

// Mixed into the starting xid of each connection handle, so two handles created with an equal
// time_mix() still start from different values. It is atomic because creation runs before any
// handle mutex could protect it.
std::atomic<uint32_t> g_vc_xid_counter{0x5a17};

/* Fields common to both client kinds. */
struct common {
    std::mutex m;
    int fd;
    // False after creation, so the descriptor stays the caller's until KS_CLSET_FD_CLOSE hands it
    // to the destroy routine.
    bool closeit;
    struct sockaddr_storage addr;
    u_int addrlen;
    // Its buf points at addr in this same object, so it holds good only as long as the handle
    // exists.
    ks_netbuf addrbuf;
    // Outcome of the latest call. Each call clears it first, so read it through the geterr
    // operation before calling again.
    ks_rpc_err error;
    // The xid the next call will use. Calls post-increment it, so after a call it is one above the
    // value that was sent.
    uint32_t xid;
    uint32_t prog;
    uint32_t vers;
    struct timeval total;
    // Once set by KS_CLSET_TIMEOUT, total replaces the timeout passed to each call; nothing here
    // clears it again.
    bool total_set;
    // Receives the body of the reply's verifier. The next reply reuses it, so its content matters
    // only until ah_validate has run.
    char verf_body[KS_MAX_AUTH_BYTES];
};

// Writes five big-endian words, so hdr needs at least 20 bytes. The procedure number is not part
// of it; the callers encode it right after.
void put_header(char *hdr, uint32_t xid, uint32_t prog, uint32_t vers)
{
    uint32_t words[5] = {htonl(xid), htonl(KS_CALL), htonl(KS_RPC_VERS), htonl(prog), htonl(vers)};
    memcpy(hdr, words, sizeof words);
}

// Runs with the handle's mutex held by the caller. handled becomes false only for a request this
// switch does not know, which lets dg_control try its own. A known request that fails, or a NULL
// arg, leaves it true with a false result.
bool common_control(common *c, u_int rq, void *arg, bool *handled)
{
    *handled = true;
    // The two descriptor requests carry no argument, so they must be tested before the NULL check.
    if (rq == KS_CLSET_FD_CLOSE) {
        c->closeit = true;
        return true;
    }
    if (rq == KS_CLSET_FD_NCLOSE) {
        c->closeit = false;
        return true;
    }
    if (arg == NULL)
        return false;
    switch (rq) {
    case KS_CLSET_TIMEOUT: {
        const struct timeval *tv = static_cast<const struct timeval *>(arg);
        if (!timeout_ok(tv))
            return false;
        c->total = *tv;
        c->total_set = true;
        return true;
    }
    case KS_CLGET_TIMEOUT:
        *static_cast<struct timeval *>(arg) = c->total;
        return true;
    case KS_CLGET_SERVER_ADDR:
        // Copies addrlen bytes without knowing the size of arg, so the caller must supply room for
        // the whole address.
        memcpy(arg, &c->addr, c->addrlen);
        return true;
    case KS_CLGET_FD:
        *static_cast<int *>(arg) = c->fd;
        return true;
    // Hands out a pointer into the handle, not a copy of the address, so it must not be used after
    // the handle is destroyed.
    case KS_CLGET_SVC_ADDR:
        *static_cast<ks_netbuf *>(arg) = c->addrbuf;
        return true;
    case KS_CLGET_XID:
        *static_cast<uint32_t *>(arg) = c->xid;
        return true;
    // The value is used as given: after setting 7, the next call goes out with xid 7 and leaves 8
    // here.
    case KS_CLSET_XID:
        c->xid = *static_cast<uint32_t *>(arg);
        return true;
    case KS_CLGET_VERS:
        *static_cast<uint32_t *>(arg) = c->vers;
        return true;
    case KS_CLSET_VERS:
        c->vers = *static_cast<uint32_t *>(arg);
        return true;
    case KS_CLGET_PROG:
        *static_cast<uint32_t *>(arg) = c->prog;
        return true;
    case KS_CLSET_PROG:
        c->prog = *static_cast<uint32_t *>(arg);
        return true;
    default:
        *handled = false;
        return false;
    }
}

// Copies the address, so the caller may release svcaddr afterwards. The checks come before any
// write, so a rejected address leaves the previous one intact.
bool set_addr(common *c, const ks_netbuf *svcaddr)
{
    if (svcaddr == NULL || svcaddr->buf == NULL || svcaddr->len > sizeof c->addr || svcaddr->len > ADDR_MAX)
        return false;
    memcpy(&c->addr, svcaddr->buf, svcaddr->len);
    c->addrlen = svcaddr->len;
    c->addrbuf.buf = &c->addr;
    c->addrbuf.len = svcaddr->len;
    c->addrbuf.maxlen = ADDR_MAX;
    return true;
}

// err is passed by value, so the errno a caller hands in is captured before its cleanup can change
// it.
void set_createerr(int stat, int err)
{
    ks_rpc_createerr *ce = ks_rpc_get_createerr();
    ce->cf_stat = stat;
    memset(&ce->cf_error, 0, sizeof ce->cf_error);
    ce->cf_error.re_status = stat;
    ce->cf_error.re_errno = err;
}

/* ---- connection client ---- */

struct ct_data : common {
    // One record stream serves both directions; vc_call switches x_op between encoding and
    // decoding. It keeps a pointer to this object as the handle for vc_read and vc_write.
    XDR xdrs;
    // Absolute time on the now_ms() clock. vc_call sets it once, so a reply arriving in many
    // pieces does not restart the wait with each read.
    int64_t deadline;
};

// Called by the record stream while vc_call holds the mutex. It may return fewer bytes than len;
// on failure it returns -1 with the reason already in ct->error, which vc_call then keeps.
int vc_read(void *handle, char *buf, int len)
{
    ct_data *ct = static_cast<ct_data *>(handle);
    for (;;) {
        int64_t left = ct->deadline - now_ms();
        if (left <= 0) {
            ct->error.re_status = KS_RPC_TIMEDOUT;
            return -1;
        }
        struct pollfd pfd = {ct->fd, POLLIN, 0};
        // poll takes an int, and the wait can be larger: the 100000000 s that timeout_ok allows is
        // 100000000000 ms, far above 0x7fffffff.
        int r = poll(&pfd, 1, static_cast<int>(left > 0x7fffffff ? 0x7fffffff : left));
        if (r == 0) {
            ct->error.re_status = KS_RPC_TIMEDOUT;
            return -1;
        }
        if (r < 0) {
            ct->error.re_status = errno == EINTR ? KS_RPC_INTR : KS_RPC_CANTRECV;
            ct->error.re_errno = errno;
            return -1;
        }
        break;
    }
    ssize_t n = recv(ct->fd, buf, static_cast<size_t>(len), 0);
    // The peer closed the connection. recv sets no errno for this, so ECONNRESET is supplied.
    if (n == 0) {
        ct->error.re_status = KS_RPC_CANTRECV;
        ct->error.re_errno = ECONNRESET;
        return -1;
    }
    if (n < 0) {
        ct->error.re_status = errno == EINTR ? KS_RPC_INTR : KS_RPC_CANTRECV;
        ct->error.re_errno = errno;
        return -1;
    }
    return static_cast<int>(n);
}

// send may accept only part of the data, so it repeats until all len bytes are taken. MSG_NOSIGNAL
// turns a closed peer into an error return instead of a SIGPIPE that could end the process.
int vc_write(void *handle, char *buf, int len)
{
    ct_data *ct = static_cast<ct_data *>(handle);
    int left = len;
    while (left > 0) {
        ssize_t n = send(ct->fd, buf, static_cast<size_t>(left), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ct->error.re_status = KS_RPC_CANTSEND;
            ct->error.re_errno = errno;
            return -1;
        }
        buf += n;
        left -= static_cast<int>(n);
    }
    return len;
}

// Holds the mutex for the whole exchange, so calls on one handle run one after another, and
// control or geterr from another thread waits until the reply or the timeout.
int vc_call(ks_client *cl, uint32_t proc, xdrproc_t xargs, void *args, xdrproc_t xres, void *res,
            struct timeval timeout)
{
    ct_data *ct = static_cast<ct_data *>(cl->cl_private);
    std::lock_guard<std::mutex> lock(ct->m);
    XDR *xdrs = &ct->xdrs;
    struct timeval wait = ct->total_set ? ct->total : timeout;
    ct->deadline = now_ms() + tv_ms(wait);
    // Batching: with no result decoder and a zero timeout argument the record need not be sent
    // now, and the call returns KS_RPC_SUCCESS without reading a reply. The argument is tested
    // here, not the override from KS_CLSET_TIMEOUT.
    bool shipnow = !(xres == NULL && timeout.tv_sec == 0 && timeout.tv_usec == 0);
    uint32_t xid = ct->xid++;
    char hdr[KS_CALLHDR_SIZE];
    put_header(hdr, xid, ct->prog, ct->vers);
    // Must come before any stream work: the later tests for KS_RPC_SUCCESS tell a coding failure
    // from a transport failure by whether vc_read or vc_write has filled this in.
    memset(&ct->error, 0, sizeof ct->error);
    xdrs->x_op = XDR_ENCODE;
    if (!XDR_PUTBYTES(xdrs, hdr, sizeof hdr) || !xdr_u_int(xdrs, &proc) ||
        !(*cl->cl_auth->ah_ops->ah_marshal)(cl->cl_auth, xdrs) || !(*xargs)(xdrs, args)) {
        if (ct->error.re_status == KS_RPC_SUCCESS)
            ct->error.re_status = KS_RPC_CANTENCODEARGS;
        // Ends the record holding the partial call, so the next call starts in a record of its
        // own.
        ks_xdrrec_endofrecord(xdrs, TRUE);
        return ct->error.re_status;
    }
    if (!ks_xdrrec_endofrecord(xdrs, shipnow))
        return ct->error.re_status = KS_RPC_CANTSEND;
    if (!shipnow)
        return KS_RPC_SUCCESS;
    // The request has gone out but no reply is awaited. If one arrives later, the next call drops
    // it because its xid does not match.
    if (timeout.tv_sec == 0 && timeout.tv_usec == 0)
        return ct->error.re_status = KS_RPC_TIMEDOUT;
    ks_rpc_msg reply;
    // Reads records until one carries this call's xid, passing over late replies to earlier calls.
    // vc_read's deadline bounds the waiting.
    for (;;) {
        memset(&reply, 0, sizeof reply);
        reply.acpted_rply.ar_verf.oa_base = ct->verf_body;
        // Results are left undecoded here, so that they are read from the stream only after the
        // verifier has been accepted.
        reply.acpted_rply.ar_results.proc = NULL;
        xdrs->x_op = XDR_DECODE;
        if (!ks_xdrrec_skiprecord(xdrs))
            return ct->error.re_status != KS_RPC_SUCCESS ? ct->error.re_status
                                                         : (ct->error.re_status = KS_RPC_CANTRECV);
        if (!xdr_ks_replymsg(xdrs, &reply)) {
            // No transport error means that only this record was malformed, so it is skipped and
            // the next one is tried.
            if (ct->error.re_status == KS_RPC_SUCCESS)
                continue;
            return ct->error.re_status;
        }
        if (reply.rm_xid == xid)
            break;
    }
    _ks_seterr_reply(&reply, &ct->error);
    if (ct->error.re_status == KS_RPC_SUCCESS) {
        if (!(*cl->cl_auth->ah_ops->ah_validate)(cl->cl_auth, &reply.acpted_rply.ar_verf)) {
            ct->error.re_status = KS_RPC_AUTHERROR;
            ct->error.re_why = KS_AUTH_INVALIDRESP;
        } else if (xres != NULL && !(*xres)(xdrs, res)) {
            ct->error.re_status = KS_RPC_CANTDECODERES;
        }
    }
    return ct->error.re_status;
}

// Does nothing; it fills the abort slot in both operation tables.
void cl_abort(ks_client *) {}

void vc_geterr(ks_client *cl, ks_rpc_err *error)
{
    ct_data *ct = static_cast<ct_data *>(cl->cl_private);
    std::lock_guard<std::mutex> lock(ct->m);
    *error = ct->error;
}

// With XDR_FREE the decoder walks the result and releases what decoding allocated, without
// touching stream data, so a zeroed XDR is enough. No handle state is used, hence no lock.
bool_t cl_freeres(ks_client *, xdrproc_t xres, void *res)
{
    XDR xdrs;
    memset(&xdrs, 0, sizeof xdrs);
    xdrs.x_op = XDR_FREE;
    return (*xres)(&xdrs, res);
}

// Takes no lock, since the mutex dies with ct; no other thread may still be using the handle. The
// stream lives inside ct and must be destroyed before it. cl_auth is not released here.
void vc_destroy(ks_client *cl)
{
    ct_data *ct = static_cast<ct_data *>(cl->cl_private);
    if (ct->closeit && ct->fd >= 0)
        close(ct->fd);
    XDR_DESTROY(&ct->xdrs);
    delete ct;
    free(cl->cl_netid);
    free(cl->cl_tp);
    free(cl);
}

// A request unknown to common_control, such as the datagram retry settings, yields false.
bool_t vc_control(ks_client *cl, u_int rq, void *arg)
{
    ct_data *ct = static_cast<ct_data *>(cl->cl_private);
    std::lock_guard<std::mutex> lock(ct->m);
    bool handled;
    bool ok = common_control(ct, rq, arg, &handled);
    return handled && ok;
}

// Filled by position, so the order must follow the members of ks_clnt_ops.
const ks_clnt_ops vc_ops = {vc_call, cl_abort, vc_geterr, cl_freeres, vc_destroy, vc_control};

/* ---- datagram client ---- */

struct cu_data : common {
    // Time between resends of an unanswered call, apart from the overall limit in total.
    struct timeval retry;
    u_int sendsize;
    u_int recvsize;
    // Holds the encoded call for its whole duration, because each resend sends these same bytes.
    char *outbuf;
    char *inbuf;
};

// Encodes once and resends the identical datagram until a reply or the deadline, so a reply to any
// of the copies matches the xid. The server may see the same call more than once.
int dg_call(ks_client *cl, uint32_t proc, xdrproc_t xargs, void *args, xdrproc_t xres, void *res,
            struct timeval timeout)
{
    cu_data *cu = static_cast<cu_data *>(cl->cl_private);
    std::lock_guard<std::mutex> lock(cu->m);
    memset(&cu->error, 0, sizeof cu->error);
    struct timeval total = cu->total_set ? cu->total : timeout;
    uint32_t xid = cu->xid++;
    char hdr[KS_CALLHDR_SIZE];
    put_header(hdr, xid, cu->prog, cu->vers);
    XDR out;
    xdrmem_create(&out, cu->outbuf, cu->sendsize, XDR_ENCODE);
    if (!XDR_PUTBYTES(&out, hdr, sizeof hdr) || !xdr_u_int(&out, &proc) ||
        !(*cl->cl_auth->ah_ops->ah_marshal)(cl->cl_auth, &out) || !(*xargs)(&out, args)) {
        XDR_DESTROY(&out);
        return cu->error.re_status = KS_RPC_CANTENCODEARGS;
    }
    size_t outlen = XDR_GETPOS(&out);
    XDR_DESTROY(&out);
    int64_t start = now_ms();
    int64_t deadline = start + tv_ms(total);
    int64_t retry = tv_ms(cu->retry);
    // timeout_ok lets through zero, negative and sub-millisecond intervals. Without this floor
    // resend_at would already have passed, and the loop would send without ever waiting.
    if (retry <= 0)
        retry = 1;
    for (;;) {
        /* (re)send */
        if (sendto(cu->fd, cu->outbuf, outlen, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&cu->addr),
                   cu->addrlen) != static_cast<ssize_t>(outlen)) {
            cu->error.re_errno = errno;
            return cu->error.re_status = KS_RPC_CANTSEND;
        }
        // A zero limit means send once and do not wait. Here the limit is the one after any
        // KS_CLSET_TIMEOUT override.
        if (total.tv_sec == 0 && total.tv_usec == 0)
            return cu->error.re_status = KS_RPC_TIMEDOUT;
        // Counted from each send. With a 40 s limit and a 15 s retry, sends happen at about 0, 15
        // and 30 s, and the call times out at 40 s.
        int64_t resend_at = now_ms() + retry;
        for (;;) {
            int64_t now = now_ms();
            // Tested before the resend time, so when both fall due together, as with 30 s and 15 s
            // at the second resend, the call ends without sending again.
            if (now >= deadline)
                return cu->error.re_status = KS_RPC_TIMEDOUT;
            if (now >= resend_at)
                break;
            int64_t wait = (resend_at < deadline ? resend_at : deadline) - now;
            struct pollfd pfd = {cu->fd, POLLIN, 0};
            int r = poll(&pfd, 1, static_cast<int>(wait));
            if (r < 0) {
                // Going round again recomputes the wait from the clock, so interruptions do not
                // lengthen the call.
                if (errno == EINTR)
                    continue;
                cu->error.re_errno = errno;
                return cu->error.re_status = KS_RPC_CANTRECV;
            }
            if (r == 0)
                continue;
            ssize_t n = recvfrom(cu->fd, cu->inbuf, cu->recvsize, 0, NULL, NULL);
            if (n < 0) {
                // The socket is non-blocking, and poll can report a datagram that is gone by the
                // time it is read; that is no error, just a reason to keep waiting.
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                    continue;
                cu->error.re_errno = errno;
                return cu->error.re_status = KS_RPC_CANTRECV;
            }
            uint32_t rxid;
            // Too short to hold an xid, so it cannot be matched to a call and is ignored.
            if (n < 4)
                continue;
            memcpy(&rxid, cu->inbuf, 4);
            if (ntohl(rxid) != xid)
                continue;
            ks_rpc_msg reply;
            memset(&reply, 0, sizeof reply);
            reply.acpted_rply.ar_verf.oa_base = cu->verf_body;
            // Unlike vc_call, the results are decoded in the same pass as the header, before the
            // verifier check, so res may have been written even when the status is
            // KS_RPC_AUTHERROR.
            reply.acpted_rply.ar_results.where = static_cast<caddr_t>(res);
            reply.acpted_rply.ar_results.proc = xres;
            XDR in;
            // Bounded by the bytes received, not by recvsize, so remains of an earlier, longer
            // reply are never decoded.
            xdrmem_create(&in, cu->inbuf, static_cast<u_int>(n), XDR_DECODE);
            bool ok = xdr_ks_replymsg(&in, &reply);
            XDR_DESTROY(&in);
            // A reply with the right xid that cannot be decoded ends the call; it is not skipped
            // as on a connection.
            if (!ok)
                return cu->error.re_status = KS_RPC_CANTDECODERES;
            _ks_seterr_reply(&reply, &cu->error);
            if (cu->error.re_status == KS_RPC_SUCCESS &&
                !(*cl->cl_auth->ah_ops->ah_validate)(cl->cl_auth, &reply.acpted_rply.ar_verf)) {
                cu->error.re_status = KS_RPC_AUTHERROR;
                cu->error.re_why = KS_AUTH_INVALIDRESP;
            }
            return cu->error.re_status;
        }
    }
}

void dg_geterr(ks_client *cl, ks_rpc_err *error)
{
    cu_data *cu = static_cast<cu_data *>(cl->cl_private);
    std::lock_guard<std::mutex> lock(cu->m);
    *error = cu->error;
}

// Like vc_destroy, needs the caller to be the last user. cl_netid and cl_tp start as NULL and, if
// set, must come from malloc, since free releases them.
void dg_destroy(ks_client *cl)
{
    cu_data *cu = static_cast<cu_data *>(cl->cl_private);
    if (cu->closeit && cu->fd >= 0)
        close(cu->fd);
    free(cu->outbuf);
    free(cu->inbuf);
    delete cu;
    free(cl->cl_netid);
    free(cl->cl_tp);
    free(cl);
}

bool_t dg_control(ks_client *cl, u_int rq, void *arg)
{
    cu_data *cu = static_cast<cu_data *>(cl->cl_private);
    std::lock_guard<std::mutex> lock(cu->m);
    bool handled;
    bool ok = common_control(cu, rq, arg, &handled);
    if (handled)
        return ok;
    if (arg == NULL)
        return FALSE;
    switch (rq) {
    case KS_CLSET_RETRY_TIMEOUT: {
        const struct timeval *tv = static_cast<const struct timeval *>(arg);
        if (!timeout_ok(tv))
            return FALSE;
        cu->retry = *tv;
        return TRUE;
    }
    case KS_CLGET_RETRY_TIMEOUT:
        *static_cast<struct timeval *>(arg) = cu->retry;
        return TRUE;
    // Changes only where later calls are sent; the socket itself is left alone.
    case KS_CLSET_SVC_ADDR:
        return set_addr(cu, static_cast<const ks_netbuf *>(arg)) ? TRUE : FALSE;
    default:
        return FALSE;
    }
}

const ks_clnt_ops dg_ops = {dg_call, cl_abort, dg_geterr, cl_freeres, dg_destroy, dg_control};

} // namespace

// Returns NULL on failure, with the reason stored through set_createerr and the descriptor still
// open and owned by the caller.
ks_client *ks_clnt_vc_create(int fd, const ks_netbuf *svcaddr, uint32_t prog, uint32_t vers,
                             u_int sendsize, u_int recvsize)
{
    ks_client *cl = static_cast<ks_client *>(calloc(1, sizeof *cl));
    ct_data *ct = new (std::nothrow) ct_data();
    // Either allocation may have failed alone; free and delete accept NULL, so one cleanup covers
    // both cases.
    if (cl == NULL || ct == NULL) {
        ks_warnx("ks_clnt_vc_create: out of memory");
        set_createerr(KS_RPC_SYSTEMERROR, ENOMEM);
        free(cl);
        delete ct;
        return NULL;
    }
    if (!set_addr(ct, svcaddr)) {
        set_createerr(KS_RPC_UNKNOWNADDR, 0);
        free(cl);
        delete ct;
        return NULL;
    }
    struct sockaddr_storage peer;
    socklen_t plen = sizeof peer;
    // Serves as a test for an existing connection. A connected socket is used as it is, with
    // svcaddr merely stored; ENOTCONN leads to a connect to svcaddr, and any other error fails the
    // creation.
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &plen) < 0) {
        if (errno != ENOTCONN ||
            connect(fd, reinterpret_cast<sockaddr *>(&ct->addr), ct->addrlen) < 0) {
            set_createerr(KS_RPC_SYSTEMERROR, errno);
            free(cl);
            delete ct;
            return NULL;
        }
    }
    ct->fd = fd;
    ct->prog = prog;
    ct->vers = vers;
    ct->xid = g_vc_xid_counter.fetch_add(1) ^ time_mix();
    ks_sockinfo si;
    // If the socket cannot be described, IPv4 TCP is assumed; the values serve only to choose
    // buffer sizes.
    if (!ks_rpc_fd2sockinfo(fd, &si))
        si.si_af = AF_INET, si.si_proto = IPPROTO_TCP;
    ks_xdrrec_create(&ct->xdrs, ks_rpc_get_t_size(si.si_af, si.si_proto, static_cast<int>(sendsize)),
                     ks_rpc_get_t_size(si.si_af, si.si_proto, static_cast<int>(recvsize)), ct, vc_read,
                     vc_write);
    // The create call's outcome is read from x_ops: ct was zero-initialised, so it is still NULL
    // if the stream was not set up.
    if (ct->xdrs.x_ops == NULL) {
        ks_warnx("ks_clnt_vc_create: out of memory");
        set_createerr(KS_RPC_SYSTEMERROR, ENOMEM);
        free(cl);
        delete ct;
        return NULL;
    }
    cl->cl_ops = &vc_ops;
    cl->cl_private = ct;
    // Gives every handle a usable cl_auth from the start, as the call routine dereferences it
    // without a check.
    cl->cl_auth = ks_authnone_create();
    return cl;
}

ks_client *ks_clnt_dg_create(int fd, const ks_netbuf *svcaddr, uint32_t prog, uint32_t vers,
                             u_int sendsize, u_int recvsize)
{
    ks_sockinfo si;
    if (!ks_rpc_fd2sockinfo(fd, &si))
        si.si_af = AF_INET, si.si_proto = IPPROTO_UDP;
    ks_client *cl = static_cast<ks_client *>(calloc(1, sizeof *cl));
    cu_data *cu = new (std::nothrow) cu_data();
    if (cl == NULL || cu == NULL) {
        ks_warnx("ks_clnt_dg_create: out of memory");
        set_createerr(KS_RPC_SYSTEMERROR, ENOMEM);
        free(cl);
        delete cu;
        return NULL;
    }
    if (!set_addr(cu, svcaddr)) {
        set_createerr(KS_RPC_UNKNOWNADDR, 0);
        free(cl);
        delete cu;
        return NULL;
    }
    // Rounds up to a multiple of 4, the XDR unit: 1401 becomes 1404, while 1400 stays 1400.
    cu->sendsize = (ks_rpc_get_t_size(si.si_af, si.si_proto, static_cast<int>(sendsize)) + 3) & ~3u;
    cu->recvsize = (ks_rpc_get_t_size(si.si_af, si.si_proto, static_cast<int>(recvsize)) + 3) & ~3u;
    cu->outbuf = static_cast<char *>(malloc(cu->sendsize));
    cu->inbuf = static_cast<char *>(malloc(cu->recvsize));
    // Non-blocking mode keeps recvfrom from hanging past the deadline when poll's datagram has
    // vanished. The flag is set on the caller's descriptor and is not restored on destroy.
    int flags = fcntl(fd, F_GETFL);
    if (cu->outbuf == NULL || cu->inbuf == NULL || flags < 0 ||
        fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        if (cu->outbuf == NULL || cu->inbuf == NULL)
            ks_warnx("ks_clnt_dg_create: out of memory");
        set_createerr(KS_RPC_SYSTEMERROR, errno);
        free(cu->outbuf);
        free(cu->inbuf);
        delete cu;
        free(cl);
        return NULL;
    }
    cu->fd = fd;
    cu->prog = prog;
    cu->vers = vers;
    cu->xid = time_mix();
    // Resend interval until KS_CLSET_RETRY_TIMEOUT changes it; a call limited to 15 s or less is
    // thus sent only once by default.
    cu->retry.tv_sec = 15;
    cl->cl_ops = &dg_ops;
    cl->cl_private = cu;
    cl->cl_auth = ks_authnone_create();
    return cl;
}
