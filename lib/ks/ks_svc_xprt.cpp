/* Server transports: listener, connection (record marking) and datagram. */
#include "ks/ks_svc_xprt.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "ks/ks_rpc_rec.h"

namespace {

// Milliseconds a blocking conn_read waits in one poll; an interrupted poll starts again with the
// full time.
const int READ_WAIT_MS = 35000;
// Budget in milliseconds for one whole conn_write call on a non-blocking socket, not a limit per
// send.
const int NONBLOCK_WRITE_MS = 2000;

// State of a listening transport, kept in xp_p1. It has no stream of its own; the sizes are handed
// to the connections that listener_recv accepts.
struct listener_data {
    u_int sendsize;
    u_int recvsize;
    // Zero or less leaves accepted connections blocking; a positive value makes them non-blocking
    // and goes to ks_xdrrec_set_nonblock. A change through listener_control reaches only sockets
    // accepted afterwards.
    int maxrec;
};

// State of one connection, kept in xp_p1. The record stream is given the transport as its handle,
// and conn_read and conn_write find their way back here through it, so the transport must stay at
// its address while the stream exists.
struct conn_data {
    // Starts as KS_XPRT_IDLE and turns to KS_XPRT_DIED on a failed read, write or header decode.
    // Nothing here sets it back, so conn_stat keeps reporting a dead connection as dead.
    int strm_stat;
    // Transaction id of the last call decoded by conn_recv. conn_reply stamps it on the reply, so
    // a call must be answered before the next one is received.
    uint32_t x_id;
    XDR xdrs;
    // xp_verf.oa_base points into this array, so that pointer is good only as long as this block.
    char verf_body[KS_MAX_AUTH_BYTES];
    u_int sendsize;
    u_int recvsize;
    int maxrec;
    // Chooses how conn_read, conn_write and conn_recv wait. Only listener_recv sets it, once
    // O_NONBLOCK is in effect; connections from ks_svc_fd_create keep it false.
    bool nonblock;
    // Wall-clock time of creation or of the last read that brought data.
    struct timeval last_recv_time;
};

// State of a datagram transport, kept in xp_p1. One buffer serves both directions: dg_recv fills
// it with the call and dg_reply encodes over it, so arguments have to be decoded before the reply
// is sent.
struct dg_data {
    u_int bufsize;
    uint32_t x_id;
    XDR xdrs;
    char *buf;
    // A copy shares the descriptor of the transport it was made from, so dg_destroy neither closes
    // nor unregisters anything for it.
    bool is_copy;
    /* call-message area of a per-call copy */
    ks_rpc_msg msg;
    // dg_control points the credential of msg at this array and the verifier at the next, so both
    // live exactly as long as the copy.
    char cred[KS_MAX_AUTH_BYTES];
    char verf[KS_MAX_AUTH_BYTES];
};

// The monotonic clock keeps the deadline in conn_write independent of changes to the system time.
// 12 s and 345678901 ns give 12345; the cast makes the multiplication 64 bits wide.
int64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// There is no bounds check: buf must have room for len bytes. alloc_netbuf makes it as large as
// sockaddr_storage, the type the callers read addresses into.
void set_addr(ks_netbuf *nb, const void *addr, socklen_t len)
{
    memcpy(nb->buf, addr, len);
    nb->len = len;
}

// A len of 0 means no address yet, which port_of reports as port 0. On failure buf is NULL, and
// free_xprt can still be given the transport.
bool alloc_netbuf(ks_netbuf *nb)
{
    nb->buf = calloc(1, sizeof(struct sockaddr_storage));
    nb->maxlen = sizeof(struct sockaddr_storage);
    nb->len = 0;
    return nb->buf != NULL;
}

// NULL means either that s was NULL or that strdup failed; the callers here store it without
// telling the two apart.
char *dup_or_null(const char *s)
{
    return s != NULL ? strdup(s) : NULL;
}

// Frees what the transport kinds have in common. Private state in xp_p1 and the descriptor are
// left to the caller, who must release xp_p1 first. It also works on half-built transports,
// because calloc left their unset pointers NULL.
void free_xprt(ks_svcxprt *xprt)
{
    free(xprt->xp_ltaddr.buf);
    free(xprt->xp_rtaddr.buf);
    free(xprt->xp_tp);
    free(xprt->xp_netid);
    free(xprt);
}

// Ends the process when an operation is called on a transport kind that has no such step:
// arguments or replies on a listener, streaming on a datagram socket.
[[noreturn]] void bad_slot()
{
    abort();
}

/* ---- connection ---- */

int conn_read(void *handle, char *buf, int len)
{
    ks_svcxprt *xprt = static_cast<ks_svcxprt *>(handle);
    conn_data *cd = static_cast<conn_data *>(xprt->xp_p1);
    ssize_t n;
    // The result tells the record stream what happened: a positive byte count, 0 for nothing to
    // read just now (non-blocking only), or -1 for a dead connection. A peer that closed makes
    // recv return 0, which is turned into -1 so that it is not taken for an empty moment.
    if (cd->nonblock) {
        n = recv(xprt->xp_fd, buf, static_cast<size_t>(len), 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        if (n <= 0) {
            cd->strm_stat = KS_XPRT_DIED;
            return -1;
        }
    } else {
        // recv alone could block without limit, so poll bounds the wait first. A timeout, where
        // poll returns 0, ends the connection just as an error does.
        for (;;) {
            struct pollfd pfd = {xprt->xp_fd, POLLIN, 0};
            int r = poll(&pfd, 1, READ_WAIT_MS);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0) {
                cd->strm_stat = KS_XPRT_DIED;
                return -1;
            }
            break;
        }
        do
            n = recv(xprt->xp_fd, buf, static_cast<size_t>(len), 0);
        while (n < 0 && errno == EINTR);
        if (n <= 0) {
            cd->strm_stat = KS_XPRT_DIED;
            return -1;
        }
    }
    gettimeofday(&cd->last_recv_time, NULL);
    return static_cast<int>(n);
}

// Sends all len bytes or fails. A short send only moves buf forward: if 600 of 1000 bytes are
// taken, the next round offers 400. A failure can come after part of a record went out, so the
// connection is marked dead.
int conn_write(void *handle, char *buf, int len)
{
    ks_svcxprt *xprt = static_cast<ks_svcxprt *>(handle);
    conn_data *cd = static_cast<conn_data *>(xprt->xp_p1);
    int64_t start = now_ms();
    int left = len;
    while (left > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE,
        // which by default would end the process.
        ssize_t n = send(xprt->xp_fd, buf, static_cast<size_t>(left), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (cd->nonblock && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // start is not reset when bytes go out, so the waits share one budget: after 1500
                // ms the next poll lasts at most 500 ms, and from 2000 ms on the connection is
                // given up. The result of poll is not needed, since the next send shows whether
                // there is room.
                int64_t spent = now_ms() - start;
                if (spent < NONBLOCK_WRITE_MS) {
                    struct pollfd pfd = {xprt->xp_fd, POLLOUT, 0};
                    poll(&pfd, 1, static_cast<int>(NONBLOCK_WRITE_MS - spent));
                    continue;
                }
            }
            cd->strm_stat = KS_XPRT_DIED;
            return -1;
        }
        buf += n;
        left -= static_cast<int>(n);
    }
    return len;
}

bool_t conn_recv(ks_svcxprt *xprt, ks_rpc_msg *msg)
{
    conn_data *cd = static_cast<conn_data *>(xprt->xp_p1);
    XDR *xdrs = &cd->xdrs;
    // In non-blocking mode a FALSE without died leaves the connection alive, and conn_recv can be
    // called again when more input arrives. In blocking mode a failure to reach the next record
    // ends the connection.
    if (cd->nonblock) {
        int died;
        if (!ks_xdrrec_getrec(xdrs, &died)) {
            if (died)
                cd->strm_stat = KS_XPRT_DIED;
            return FALSE;
        }
    } else if (!ks_xdrrec_skiprecord(xdrs)) {
        cd->strm_stat = KS_XPRT_DIED;
        return FALSE;
    }
    // Calls and replies share this stream and conn_reply leaves it in encode mode, so the
    // direction is set again for each call.
    xdrs->x_op = XDR_DECODE;
    if (xdr_ks_callmsg(xdrs, msg)) {
        cd->x_id = msg->rm_xid;
        return TRUE;
    }
    // A header that cannot be decoded ends the whole connection, not just this call.
    cd->strm_stat = KS_XPRT_DIED;
    return FALSE;
}

// The dead state is tested first, so a broken stream is not consulted again. KS_XPRT_MOREREQS
// means the stream is not at its end, something that polling the socket would not reveal.
int conn_stat(ks_svcxprt *xprt)
{
    conn_data *cd = static_cast<conn_data *>(xprt->xp_p1);
    if (cd->strm_stat == KS_XPRT_DIED)
        return KS_XPRT_DIED;
    if (!ks_xdrrec_eof(&cd->xdrs))
        return KS_XPRT_MOREREQS;
    return KS_XPRT_IDLE;
}

bool_t conn_getargs(ks_svcxprt *xprt, xdrproc_t proc, void *args)
{
    conn_data *cd = static_cast<conn_data *>(xprt->xp_p1);
    cd->xdrs.x_op = XDR_DECODE;
    return (*proc)(&cd->xdrs, args);
}

bool_t conn_freeargs(ks_svcxprt *xprt, xdrproc_t proc, void *args)
{
    conn_data *cd = static_cast<conn_data *>(xprt->xp_p1);
    // Freeing works on a copy of the stream, so the x_op of the live one stays as it was.
    XDR xdrs = cd->xdrs;
    xdrs.x_op = XDR_FREE;
    return (*proc)(&xdrs, args);
}

// With xp_streaming set, the record stays open after the header: the caller adds results through
// conn_get_xdrs and must close it with conn_finish. Otherwise the record is ended here even when
// encoding failed, and either failure makes the result FALSE.
bool_t conn_reply(ks_svcxprt *xprt, ks_rpc_msg *msg)
{
    conn_data *cd = static_cast<conn_data *>(xprt->xp_p1);
    XDR *xdrs = &cd->xdrs;
    xdrs->x_op = XDR_ENCODE;
    msg->rm_xid = cd->x_id;
    bool_t ok = xdr_ks_replymsg(xdrs, msg);
    if (xprt->xp_streaming)
        return ok;
    if (!ks_xdrrec_endofrecord(xdrs, TRUE))
        ok = FALSE;
    return ok;
}

XDR *conn_get_xdrs(ks_svcxprt *xprt)
{
    conn_data *cd = static_cast<conn_data *>(xprt->xp_p1);
    // Outside a streaming reply there is no open record to write to, so the caller gets NULL.
    return xprt->xp_streaming ? &cd->xdrs : NULL;
}

// Closes the record that conn_reply left open. The result is FALSE if the transport was not
// streaming, and the flag is cleared in either case so that the next reply is sent whole.
bool_t conn_finish(ks_svcxprt *xprt)
{
    conn_data *cd = static_cast<conn_data *>(xprt->xp_p1);
    bool_t ok = FALSE;
    if (xprt->xp_streaming)
        ok = ks_xdrrec_endofrecord(&cd->xdrs, TRUE);
    xprt->xp_streaming = 0;
    return ok;
}

// Unregistering comes before close, because the system may hand out the same descriptor number
// again at once. The stream is embedded in cd, so it is destroyed before cd is freed.
void conn_destroy(ks_svcxprt *xprt)
{
    ks_xprt_unregister(xprt);
    conn_data *cd = static_cast<conn_data *>(xprt->xp_p1);
    if (xprt->xp_fd >= 0)
        close(xprt->xp_fd);
    if (cd != NULL) {
        XDR_DESTROY(&cd->xdrs);
        free(cd);
    }
    free_xprt(xprt);
}

// Connections take no control requests; each one is refused.
bool_t refuse_control(ks_svcxprt *, u_int, void *)
{
    return FALSE;
}

const ks_xp_ops conn_ops = {conn_recv,     conn_stat,   conn_getargs,  conn_reply,
                            conn_get_xdrs, conn_finish, conn_freeargs, conn_destroy};
const ks_xp_ops2 conn_ops2 = {refuse_control};

/* A connection transport for a connected socket; registered. */
ks_svcxprt *makefd_xprt(int fd, u_int sendsize, u_int recvsize, const char *who)
{
    // Registration is left to the callers, which fill in the addresses first. On failure fd stays
    // open and still belongs to the caller.
    ks_svcxprt *xprt = static_cast<ks_svcxprt *>(calloc(1, sizeof *xprt));
    conn_data *cd = static_cast<conn_data *>(calloc(1, sizeof *cd));
    if (xprt == NULL || cd == NULL) {
        ks_warnx("%s: ks_makefd_xprt: out of memory", who);
        free(xprt);
        free(cd);
        return NULL;
    }
    cd->strm_stat = KS_XPRT_IDLE;
    cd->sendsize = sendsize;
    cd->recvsize = recvsize;
    xprt->xp_fd = fd;
    xprt->xp_p1 = cd;
    xprt->xp_verf.oa_base = cd->verf_body;
    xprt->xp_ops = &conn_ops;
    xprt->xp_ops2 = &conn_ops2;
    ks_xdrrec_create(&cd->xdrs, sendsize, recvsize, xprt, conn_read, conn_write);
    // calloc left x_ops NULL, so a NULL here means the stream was not built, and XDR_DESTROY,
    // which calls through x_ops, must be skipped.
    if (cd->xdrs.x_ops == NULL || !alloc_netbuf(&xprt->xp_ltaddr) || !alloc_netbuf(&xprt->xp_rtaddr)) {
        ks_warnx("%s: ks_makefd_xprt: out of memory", who);
        if (cd->xdrs.x_ops != NULL)
            XDR_DESTROY(&cd->xdrs);
        free(cd);
        free_xprt(xprt);
        return NULL;
    }
    gettimeofday(&cd->last_recv_time, NULL);
    return xprt;
}

// Undoes makefd_xprt for a transport that is not registered. Unlike conn_destroy it leaves the
// descriptor open, for the caller to close or keep.
void release_unregistered(ks_svcxprt *xprt)
{
    conn_data *cd = static_cast<conn_data *>(xprt->xp_p1);
    XDR_DESTROY(&cd->xdrs);
    free(cd);
    free_xprt(xprt);
}

/* ---- listener ---- */

bool_t listener_recv(ks_svcxprt *xprt, ks_rpc_msg *)
{
    // Accepts one connection and registers it as a transport of its own. The result is FALSE even
    // on success, because a listener has no call message to deliver; calls arrive later through
    // the new transport.
    listener_data *ld = static_cast<listener_data *>(xprt->xp_p1);
    struct sockaddr_storage addr;
    socklen_t len;
    int sock;
    do {
        // accept4 overwrites len, so it is set again for each attempt.
        len = sizeof addr;
        sock = accept4(xprt->xp_fd, reinterpret_cast<sockaddr *>(&addr), &len, SOCK_CLOEXEC);
    } while (sock < 0 && errno == EINTR);
    if (sock < 0)
        return FALSE;
    ks_svcxprt *nx = makefd_xprt(sock, ld->sendsize, ld->recvsize, "svc_vc");
    if (nx == NULL) {
        close(sock);
        ks_warnx("new accepted socket out of fd_set range\n");
        return FALSE;
    }
    conn_data *cd = static_cast<conn_data *>(nx->xp_p1);
    set_addr(&nx->xp_rtaddr, &addr, len);
    // xp_raddr is filled for IPv4 peers only; for other families it stays zero and xp_rtaddr holds
    // the address.
    if (addr.ss_family == AF_INET) {
        memcpy(&nx->xp_raddr, &addr, sizeof nx->xp_raddr);
        nx->xp_addrlen = sizeof nx->xp_raddr;
    }
    struct sockaddr_storage local;
    socklen_t llen = sizeof local;
    if (getsockname(sock, reinterpret_cast<sockaddr *>(&local), &llen) == 0)
        set_addr(&nx->xp_ltaddr, &local, llen);
    nx->xp_netid = dup_or_null(xprt->xp_netid);
    nx->xp_tp = dup_or_null(xprt->xp_tp);
    nx->xp_type = xprt->xp_type;
    // TCP_NODELAY sends small replies at once instead of holding them back to be merged. The test
    // skips local sockets, which do not speak TCP.
    if (addr.ss_family == AF_INET || addr.ss_family == AF_INET6) {
        int one = 1;
        setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    // The switch to non-blocking is made as a whole: the flag, the size and the stream change only
    // if both fcntl calls succeed, otherwise the connection works in blocking mode. A recvsize of
    // 9000 with a maxrec of 4000 becomes 4000.
    if (ld->maxrec > 0) {
        int flags = fcntl(sock, F_GETFL);
        if (flags >= 0 && fcntl(sock, F_SETFL, flags | O_NONBLOCK) == 0) {
            if (cd->recvsize > static_cast<u_int>(ld->maxrec))
                cd->recvsize = static_cast<u_int>(ld->maxrec);
            cd->maxrec = ld->maxrec;
            cd->nonblock = true;
            ks_xdrrec_set_nonblock(&cd->xdrs, static_cast<u_int>(ld->maxrec));
        }
    }
    gettimeofday(&cd->last_recv_time, NULL);
    if (!ks_xprt_register(nx)) {
        // release_unregistered does not close the socket, so that is done separately.
        release_unregistered(nx);
        close(sock);
        ks_warnx("new accepted socket out of fd_set range\n");
    }
    return FALSE;
}

int listener_stat(ks_svcxprt *)
{
    // A listener holds no buffered requests, so it never reports more of them.
    return KS_XPRT_IDLE;
}

bool_t listener_getargs(ks_svcxprt *, xdrproc_t, void *)
{
    bad_slot();
}
bool_t listener_reply(ks_svcxprt *, ks_rpc_msg *)
{
    bad_slot();
}
XDR *listener_get_xdrs(ks_svcxprt *)
{
    bad_slot();
}
bool_t listener_finish(ks_svcxprt *)
{
    bad_slot();
}

// Only the local address was allocated for a listener; the remote buffer is still NULL, which
// free_xprt accepts.
void listener_destroy(ks_svcxprt *xprt)
{
    ks_xprt_unregister(xprt);
    if (xprt->xp_fd >= 0)
        close(xprt->xp_fd);
    free(xprt->xp_p1);
    free_xprt(xprt);
}

bool_t listener_control(ks_svcxprt *xprt, u_int rq, void *arg)
{
    listener_data *ld = static_cast<listener_data *>(xprt->xp_p1);
    if (arg == NULL)
        return FALSE;
    switch (rq) {
    case KS_SVCGET_CONNMAXREC:
        *static_cast<int *>(arg) = ld->maxrec;
        return TRUE;
    case KS_SVCSET_CONNMAXREC:
        ld->maxrec = *static_cast<int *>(arg);
        return TRUE;
    default:
        return FALSE;
    }
}

// listener_getargs fills both the getargs and the freeargs slot, as the two have the same
// signature.
const ks_xp_ops listener_ops = {listener_recv,     listener_stat,   listener_getargs, listener_reply,
                                listener_get_xdrs, listener_finish, listener_getargs, listener_destroy};
const ks_xp_ops2 listener_ops2 = {listener_control};

/* ---- datagram ---- */

bool_t dg_recv(ks_svcxprt *xprt, ks_rpc_msg *msg)
{
    dg_data *dd = static_cast<dg_data *>(xprt->xp_p1);
    struct sockaddr_storage addr;
    socklen_t alen;
    ssize_t n;
    // MSG_DONTWAIT makes an empty queue return -1 instead of blocking, and the length test below
    // turns that into FALSE as well.
    do {
        alen = sizeof addr;
        n = recvfrom(xprt->xp_fd, dd->buf, dd->bufsize, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&addr),
                     &alen);
    } while (n < 0 && errno == EINTR);
    /* Anything shorter than the fixed words of a call is noise. */
    if (n < 16)
        return FALSE;
    // dg_reply sends to this address. Another dg_recv on the same transport overwrites it, so a
    // call must be answered first or handled on a copy.
    set_addr(&xprt->xp_rtaddr, &addr, alen);
    if (addr.ss_family == AF_INET) {
        memcpy(&xprt->xp_raddr, &addr, sizeof xprt->xp_raddr);
        xprt->xp_addrlen = sizeof xprt->xp_raddr;
    }
    XDR *xdrs = &dd->xdrs;
    // The stream is rebuilt over just the n bytes received, so decoding cannot run into the
    // remains of an earlier, longer datagram.
    XDR_DESTROY(xdrs);
    xdrmem_create(xdrs, dd->buf, static_cast<u_int>(n), XDR_DECODE);
    if (!xdr_ks_callmsg(xdrs, msg))
        return FALSE;
    dd->x_id = msg->rm_xid;
    return TRUE;
}

int dg_stat(ks_svcxprt *)
{
    return KS_XPRT_IDLE;
}

bool_t dg_getargs(ks_svcxprt *xprt, xdrproc_t proc, void *args)
{
    dg_data *dd = static_cast<dg_data *>(xprt->xp_p1);
    dd->xdrs.x_op = XDR_DECODE;
    return (*proc)(&dd->xdrs, args);
}

bool_t dg_freeargs(ks_svcxprt *xprt, xdrproc_t proc, void *args)
{
    XDR xdrs;
    xdrs.x_op = XDR_FREE;
    (void)xprt;
    return (*proc)(&xdrs, args);
}

// The reply may use the whole buffer, not just the length of the call. One that does not fit fails
// in the encoder and nothing is sent; success needs the full datagram to be accepted.
bool_t dg_reply(ks_svcxprt *xprt, ks_rpc_msg *msg)
{
    dg_data *dd = static_cast<dg_data *>(xprt->xp_p1);
    XDR *xdrs = &dd->xdrs;
    XDR_DESTROY(xdrs);
    xdrmem_create(xdrs, dd->buf, dd->bufsize, XDR_ENCODE);
    msg->rm_xid = dd->x_id;
    if (!xdr_ks_replymsg(xdrs, msg))
        return FALSE;
    size_t len = XDR_GETPOS(xdrs);
    ssize_t n = sendto(xprt->xp_fd, dd->buf, len, MSG_NOSIGNAL,
                       static_cast<sockaddr *>(xprt->xp_rtaddr.buf), xprt->xp_rtaddr.len);
    return n == static_cast<ssize_t>(len);
}

XDR *dg_get_xdrs(ks_svcxprt *)
{
    bad_slot();
}
bool_t dg_finish(ks_svcxprt *)
{
    bad_slot();
}

// Releases memory only, so the descriptor stays open. The stream is destroyed before the buffer it
// runs over.
void dg_free(ks_svcxprt *xprt)
{
    dg_data *dd = static_cast<dg_data *>(xprt->xp_p1);
    if (dd != NULL) {
        XDR_DESTROY(&dd->xdrs);
        free(dd->buf);
        free(dd);
    }
    free_xprt(xprt);
}

// Closing the original also takes the descriptor away from its copies, so they must be finished
// with by then.
void dg_destroy(ks_svcxprt *xprt)
{
    dg_data *dd = static_cast<dg_data *>(xprt->xp_p1);
    if (!dd->is_copy) {
        ks_xprt_unregister(xprt);
        if (xprt->xp_fd >= 0)
            close(xprt->xp_fd);
    }
    dg_free(xprt);
}

// The operation tables are not set here; callers must fill in xp_ops and xp_ops2 before the
// transport is used. On failure fd stays with the caller.
ks_svcxprt *dg_alloc(int fd, u_int bufsize)
{
    ks_svcxprt *xprt = static_cast<ks_svcxprt *>(calloc(1, sizeof *xprt));
    dg_data *dd = static_cast<dg_data *>(calloc(1, sizeof *dd));
    char *buf = static_cast<char *>(malloc(bufsize));
    if (xprt == NULL || dd == NULL || buf == NULL) {
        free(xprt);
        free(dd);
        free(buf);
        return NULL;
    }
    xprt->xp_fd = fd;
    xprt->xp_p1 = dd;
    dd->bufsize = bufsize;
    dd->buf = buf;
    xdrmem_create(&dd->xdrs, buf, bufsize, XDR_DECODE);
    if (!alloc_netbuf(&xprt->xp_ltaddr) || !alloc_netbuf(&xprt->xp_rtaddr)) {
        dg_free(xprt);
        return NULL;
    }
    return xprt;
}

// Declared ahead because the references are circular: dg_control puts these tables into a copy,
// and dg_ops2 points to dg_control.
extern const ks_xp_ops dg_ops;
extern const ks_xp_ops2 dg_ops2;

bool_t dg_control(ks_svcxprt *xprt, u_int rq, void *arg)
{
    dg_data *dd = static_cast<dg_data *>(xprt->xp_p1);
    switch (rq) {
    case KS_SVCGET_XPRT_COPY: {
        if (arg == NULL)
            return FALSE;
        // The copy has its own buffer and address storage, so work on it does not disturb the
        // original. It is not registered, and its remote address stays empty until it receives a
        // datagram itself.
        ks_svcxprt *copy = dg_alloc(xprt->xp_fd, dd->bufsize);
        if (copy == NULL)
            return FALSE;
        dg_data *cd = static_cast<dg_data *>(copy->xp_p1);
        cd->is_copy = true;
        cd->msg.rm_call.cb_cred.oa_base = cd->cred;
        cd->msg.rm_call.cb_verf.oa_base = cd->verf;
        copy->xp_port = xprt->xp_port;
        copy->xp_ops = &dg_ops;
        copy->xp_ops2 = &dg_ops2;
        copy->xp_type = xprt->xp_type;
        copy->xp_netid = dup_or_null(xprt->xp_netid);
        copy->xp_tp = dup_or_null(xprt->xp_tp);
        set_addr(&copy->xp_ltaddr, xprt->xp_ltaddr.buf, xprt->xp_ltaddr.len);
        *static_cast<ks_svcxprt **>(arg) = copy;
        return TRUE;
    }
    case KS_SVCGET_IS_COPY:
        // The answer is the return value itself; arg is not used.
        return dd->is_copy ? TRUE : FALSE;
    case KS_SVCGET_COPY_MSG:
        if (!dd->is_copy || arg == NULL)
            return FALSE;
        *static_cast<ks_rpc_msg **>(arg) = &dd->msg;
        return TRUE;
    default:
        return FALSE;
    }
}

const ks_xp_ops dg_ops = {dg_recv,     dg_stat,   dg_getargs,  dg_reply,
                          dg_get_xdrs, dg_finish, dg_freeargs, dg_destroy};
const ks_xp_ops2 dg_ops2 = {dg_control};

// Port 0 means that no port has been assigned. A failed getsockname and families other than IPv4
// and IPv6 also count as unbound, which makes ks_svc_tli_create try to bind.
bool is_bound(int fd)
{
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0)
        return false;
    if (ss.ss_family == AF_INET)
        return reinterpret_cast<sockaddr_in *>(&ss)->sin_port != 0;
    if (ss.ss_family == AF_INET6)
        return reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port != 0;
    return false;
}

// The length is tested before the address is read, so an empty netbuf gives 0. The result is in
// host byte order: the port bytes 0x1f 0x90 give 8080.
uint16_t port_of(const ks_netbuf *nb)
{
    const sockaddr *sa = static_cast<const sockaddr *>(nb->buf);
    if (nb->len >= sizeof(sockaddr_in) && sa->sa_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in *>(sa)->sin_port);
    if (nb->len >= sizeof(sockaddr_in6) && sa->sa_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_port);
    return 0;
}

ks_svcxprt *svc_com_create(int fd, u_int sendsize, u_int recvsize, const char *netid)
{
    ks_netconfig *nconf = ks_rpc_getconfip(netid);
    if (nconf == NULL) {
        ks_warnx("Could not get %s transport", netid);
        return NULL;
    }
    bool madefd = false;
    if (fd == -1) {
        fd = ks_rpc_nconf2fd(nconf);
        if (fd == -1) {
            ks_warnx("svc%s_create: could not open connection", netid);
            return NULL;
        }
        madefd = true;
    }
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    // The result is not checked: if no port was bound, ks_svc_tli_create finds the socket unbound
    // and binds it. Once a port is bound, that function skips its own listen, so stream sockets
    // have to be made to listen here.
    ks_bindresvport(fd, &sin, NULL);
    if (nconf->nc_semantics != KS_NC_TPI_CLTS)
        ks_svc_listen("ks_svc_com_create", fd, INT_MAX);
    ks_svcxprt *xprt = ks_svc_tli_create(fd, nconf, NULL, sendsize, recvsize);
    // ks_svc_tli_create gets an open descriptor and so leaves it open on failure; it is closed
    // here only if it was opened here.
    if (xprt == NULL) {
        if (madefd)
            close(fd);
        return NULL;
    }
    xprt->xp_port = port_of(&xprt->xp_ltaddr);
    return xprt;
}

} // namespace

// Returns 1 if the socket is listening afterwards, including when it was before. EINVAL is not
// taken as final: SO_ACCEPTCONN then tells whether the socket already accepts connections.
int ks_svc_listen(const char *name, int fd, int qlen)
{
    if (listen(fd, qlen) == 0)
        return 1;
    if (errno != EINVAL) {
        ks_warnx("%s: cannot listen (%d)", name, errno);
        return 0;
    }
    int on = 0;
    socklen_t len = sizeof on;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &on, &len) != 0) {
        ks_warnx("%s: cannot getsockopt (%d)", name, errno);
        return 0;
    }
    if (!on) {
        ks_warnx("%s: cannot listen and not already listening\n", name);
        return 0;
    }
    return 1;
}

// Makes a listening transport for fd. Each NULL return leaves fd open and in the caller's hands.
ks_svcxprt *ks_svc_vc_create(int fd, u_int sendsize, u_int recvsize)
{
    ks_svcxprt *xprt = static_cast<ks_svcxprt *>(calloc(1, sizeof *xprt));
    if (xprt == NULL) {
        ks_warnx("ks_svc_vc_create: out of memory");
        return NULL;
    }
    listener_data *ld = static_cast<listener_data *>(calloc(1, sizeof *ld));
    if (ld == NULL) {
        ks_warnx("ks_svc_vc_create: out of memory");
        free(xprt);
        return NULL;
    }
    ks_sockinfo si;
    // If the socket cannot be identified, the sizes are computed as for TCP over IPv4.
    if (!ks_rpc_fd2sockinfo(fd, &si))
        si.si_af = AF_INET, si.si_proto = IPPROTO_TCP;
    ld->sendsize = ks_rpc_get_t_size(si.si_af, si.si_proto, static_cast<int>(sendsize));
    ld->recvsize = ks_rpc_get_t_size(si.si_af, si.si_proto, static_cast<int>(recvsize));
    ks_rpc_control(1, &ld->maxrec);
    xprt->xp_fd = fd;
    xprt->xp_p1 = ld;
    xprt->xp_ops = &listener_ops;
    xprt->xp_ops2 = &listener_ops2;
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) {
        ks_warnx("ks_svc_vc_create: could not retrieve local addr");
        free(ld);
        free(xprt);
        return NULL;
    }
    if (!alloc_netbuf(&xprt->xp_ltaddr)) {
        ks_warnx("ks_svc_vc_create: no mem for local addr");
        free(ld);
        free(xprt);
        return NULL;
    }
    set_addr(&xprt->xp_ltaddr, &ss, len);
    xprt->xp_port = port_of(&xprt->xp_ltaddr);
    if (!ks_xprt_register(xprt)) {
        free(ld);
        free_xprt(xprt);
        return NULL;
    }
    return xprt;
}

// Makes a transport for a socket that is already connected; one without a peer is refused. A
// failure leaves fd open for the caller.
ks_svcxprt *ks_svc_fd_create(int fd, u_int sendsize, u_int recvsize)
{
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) {
        ks_warnx("ks_svc_fd_create: could not retrieve local addr");
        return NULL;
    }
    ks_sockinfo si;
    if (!ks_rpc_fd2sockinfo(fd, &si))
        si.si_af = AF_INET, si.si_proto = IPPROTO_TCP;
    ks_svcxprt *xprt = makefd_xprt(fd, ks_rpc_get_t_size(si.si_af, si.si_proto, static_cast<int>(sendsize)),
                                   ks_rpc_get_t_size(si.si_af, si.si_proto, static_cast<int>(recvsize)),
                                   "svc_tcp");
    if (xprt == NULL)
        return NULL;
    set_addr(&xprt->xp_ltaddr, &ss, len);
    // getsockname left the length of the local address in len. Without the reset, getpeername
    // would be told the buffer is only that large.
    len = sizeof ss;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) {
        ks_warnx("ks_svc_fd_create: could not retrieve remote addr");
        release_unregistered(xprt);
        return NULL;
    }
    set_addr(&xprt->xp_rtaddr, &ss, len);
    if (ss.ss_family == AF_INET) {
        memcpy(&xprt->xp_raddr, &ss, sizeof xprt->xp_raddr);
        xprt->xp_addrlen = sizeof xprt->xp_raddr;
    }
    xprt->xp_port = 0;
    if (!ks_xprt_register(xprt)) {
        ks_warnx("ks_svc_fd_create: can not register xprt");
        release_unregistered(xprt);
        return NULL;
    }
    return xprt;
}

ks_svcxprt *ks_svc_dg_create(int fd, u_int sendsize, u_int recvsize)
{
    ks_sockinfo si;
    if (!ks_rpc_fd2sockinfo(fd, &si)) {
        ks_warnx("ks_svc_dg_create: %s", "could not get transport information");
        return NULL;
    }
    u_int s = ks_rpc_get_t_size(si.si_af, si.si_proto, static_cast<int>(sendsize));
    u_int r = ks_rpc_get_t_size(si.si_af, si.si_proto, static_cast<int>(recvsize));
    if (s == 0 || r == 0) {
        ks_warnx("ks_svc_dg_create: %s", " transport does not support data transfer");
        return NULL;
    }
    // The shared buffer must fit both directions, so the larger size wins, rounded up to a
    // multiple of 4, the XDR unit: 1001 and 998 give 1004.
    u_int bufsize = ((s > r ? s : r) + 3) & ~3u;
    ks_svcxprt *xprt = dg_alloc(fd, bufsize);
    if (xprt == NULL) {
        ks_warnx("ks_svc_dg_create: %s", "out of memory");
        return NULL;
    }
    xprt->xp_ops = &dg_ops;
    xprt->xp_ops2 = &dg_ops2;
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    // A failure here is tolerated: the local address stays empty and port_of gives 0.
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) == 0)
        set_addr(&xprt->xp_ltaddr, &ss, len);
    xprt->xp_port = port_of(&xprt->xp_ltaddr);
    if (!ks_xprt_register(xprt)) {
        dg_free(xprt);
        return NULL;
    }
    return xprt;
}

// Builds the kind of transport that fits the socket. With fd -1 it opens a socket from nconf and
// closes it again on failure; a descriptor passed in is never closed here.
ks_svcxprt *ks_svc_tli_create(int fd, const ks_netconfig *nconf, const ks_t_bind *bindaddr,
                              u_int sendsize, u_int recvsize)
{
    bool madefd = false;
    ks_sockinfo si;
    if (fd == -1) {
        if (nconf == NULL) {
            ks_warnx("ks_svc_tli_create: invalid netconfig");
            return NULL;
        }
        fd = ks_rpc_nconf2fd(nconf);
        if (fd == -1) {
            ks_warnx("ks_svc_tli_create: could not open connection for %s", nconf->nc_netid);
            return NULL;
        }
        ks_rpc_nconf2sockinfo(nconf, &si);
        madefd = true;
    } else if (!ks_rpc_fd2sockinfo(fd, &si)) {
        ks_warnx("ks_svc_tli_create: could not get transport information");
        return NULL;
    }
    ks_svcxprt *xprt = NULL;
    // A socket that was passed in already bound is taken as it is, with neither bind nor listen.
    if (madefd || !is_bound(fd)) {
        if (bindaddr == NULL) {
            // If ks_bindresvport fails, an address holding nothing but the family is bound, and
            // its port 0 lets the system choose one.
            if (ks_bindresvport(fd, NULL, NULL) < 0) {
                struct sockaddr_storage ss;
                memset(&ss, 0, sizeof ss);
                ss.ss_family = static_cast<sa_family_t>(si.si_af);
                if (bind(fd, reinterpret_cast<sockaddr *>(&ss), static_cast<socklen_t>(si.si_alen)) < 0) {
                    ks_warnx("ks_svc_tli_create: could not bind to anonymous port");
                    goto freedata;
                }
            }
            if (si.si_socktype == SOCK_STREAM)
                ks_svc_listen("ks_svc_tli_create", fd, INT_MAX);
        } else {
            if (bind(fd, static_cast<const sockaddr *>(bindaddr->addr.buf), bindaddr->addr.len) < 0) {
                ks_warnx("ks_svc_tli_create: could not bind to requested address");
                goto freedata;
            }
            if (si.si_socktype == SOCK_STREAM)
                ks_svc_listen("ks_svc_tli_create", fd, static_cast<int>(bindaddr->qlen));
        }
    }
    switch (si.si_socktype) {
    case SOCK_STREAM: {
        struct sockaddr_storage ss;
        socklen_t len = sizeof ss;
        // A stream socket with a peer is a connection; without one it is treated as a listener.
        if (getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len) == 0)
            xprt = ks_svc_fd_create(fd, sendsize, recvsize);
        else
            xprt = ks_svc_vc_create(fd, sendsize, recvsize);
        break;
    }
    case SOCK_DGRAM:
        xprt = ks_svc_dg_create(fd, sendsize, recvsize);
        break;
    default:
        ks_warnx("ks_svc_tli_create: bad service type");
        goto freedata;
    }
    if (xprt == NULL)
        goto freedata;
    // Without a netconfig the names stay NULL. They are set after registration, so the registry
    // sees the transport before it has them.
    if (nconf != NULL) {
        xprt->xp_netid = dup_or_null(nconf->nc_netid);
        xprt->xp_tp = dup_or_null(nconf->nc_device);
        xprt->xp_type = static_cast<int>(nconf->nc_semantics);
    }
    return xprt;
freedata:
    if (madefd)
        close(fd);
    return NULL;
}

ks_svcxprt *ks_svctcp_create(int fd, u_int sendsize, u_int recvsize)
{
    return svc_com_create(fd, sendsize, recvsize, "tcp");
}

ks_svcxprt *ks_svcudp_bufcreate(int fd, u_int sendsize, u_int recvsize)
{
    return svc_com_create(fd, sendsize, recvsize, "udp");
}

ks_svcxprt *ks_svcudp_create(int fd)
{
    return svc_com_create(fd, 8800, 8800, "udp");
}

ks_svcxprt *ks_svcfd_create(int fd, u_int sendsize, u_int recvsize)
{
    return ks_svc_fd_create(fd, sendsize, recvsize);
}
