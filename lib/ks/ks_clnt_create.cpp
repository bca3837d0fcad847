/* Client constructors over the transport table, network types and socket
 * addresses; the simple call; the port-mapper query. */
#include "ks/ks_clnt_create.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "ks/ks_rpcb.h"
#include "ks/sysutl.h"

namespace {

// Encodes and decodes nothing and leaves the stream untouched. ks_clnt_create_vers passes it for
// both the arguments and the result of its probe calls to procedure 0.
bool_t xdr_void_proc(XDR *, void *)
{
    return TRUE;
}

bool_t xdr_u_int_proc(XDR *xdrs, u_int *v)
{
    return xdr_u_int(xdrs, v);
}

// Replaces the calling thread's creation error as a whole. The memset drops details left by an
// earlier failure, so callers never see a mix of two errors. Callers pass errno as an argument, so
// it is read before anything in here could change it.
void set_ce(int stat, int err)
{
    ks_rpc_createerr *ce = ks_rpc_get_createerr();
    memset(ce, 0, sizeof *ce);
    ce->cf_stat = stat;
    ce->cf_error.re_status = stat;
    ce->cf_error.re_errno = err;
}

void set_cloexec(int fd)
{
    sysutl_set_cloexec_other(fd, 1);
}

/* Compatibility constructors and metering hooks. */
std::mutex g_compat_mutex;
// Both hooks are guarded by g_compat_mutex; NULL means that no metering call is made. This one
// serves TCP clients, g_dg_hook serves UDP clients.
ks_metering_hook g_vc_hook;
ks_metering_hook g_dg_hook;

// Copies the hook pointer under the lock so the caller can invoke it with the mutex free.
// compat_create must not use this helper while it holds g_compat_mutex: the mutex is not recursive
// and the thread would block on itself.
ks_metering_hook hook_of(bool udp)
{
    std::lock_guard<std::mutex> lock(g_compat_mutex);
    return udp ? g_dg_hook : g_vc_hook;
}

// Shared body of the IPv4 constructors. A *sockp of -1 asks for a new socket, which on success is
// handed to the client and stored in *sockp. A socket supplied by the caller stays the caller's
// and is not closed on failure. When the port in addr is 0, it is looked up and written back into
// addr.
ks_client *compat_create(struct sockaddr_in *addr, uint32_t prog, uint32_t vers, int *sockp, u_int sendsize,
                         u_int recvsize, bool udp, const struct timeval *wait)
{
    ks_netconfig *nconf = ks_rpc_getconfip(udp ? "udp" : "tcp");
    if (nconf == NULL) {
        set_ce(KS_RPC_UNKNOWNPROTO, 0);
        return NULL;
    }
    std::unique_lock<std::mutex> lock(g_compat_mutex);
    int fd = *sockp;
    bool madefd = false;
    if (fd == -1) {
        fd = ks_rpc_nconf2fd(nconf);
        if (fd == -1) {
            set_ce(KS_RPC_SYSTEMERROR, errno);
            return NULL;
        }
        madefd = true;
    }
    if (addr->sin_port == 0) {
        // The port-mapper query may wait up to 60 seconds, so the mutex is released around it;
        // otherwise other constructors and hook changes would stall for that time. ks_pmap_getport
        // leaves sin_port at 0, hence the explicit store after a successful lookup.
        lock.unlock();
        uint16_t port = ks_pmap_getport(addr, prog, vers, udp ? IPPROTO_UDP : IPPROTO_TCP);
        lock.lock();
        if (port == 0)
            goto err;
        addr->sin_port = htons(port);
    }
    if (!udp && madefd) {
        /* A port of the sequence may be taken towards this server already:
         * try another socket and port. */
        for (int attempt = 1;; ++attempt) {
            // The result is ignored on purpose of continuing: connect on a socket without a local
            // port makes the kernel pick one.
            ks_bindresvport(fd, NULL, NULL);
            if (connect(fd, reinterpret_cast<sockaddr *>(addr), sizeof *addr) == 0)
                break;
            // Only a taken address is worth another round, and at most 1024 connects are tried.
            // The error is recorded before the jump because the close at err may change errno.
            if (errno != EADDRINUSE || attempt >= 1024) {
                set_ce(KS_RPC_SYSTEMERROR, errno);
                goto err;
            }
            close(fd);
            fd = ks_rpc_nconf2fd(nconf);
            // Returns directly instead of going to err: the previous socket is already closed and
            // fd holds -1, so there is nothing left to close.
            if (fd == -1) {
                set_ce(KS_RPC_SYSTEMERROR, errno);
                return NULL;
            }
        }
    } else {
        ks_bindresvport_sa(fd, NULL, reinterpret_cast<sockaddr *>(addr));
    }
    {
        // The inner block keeps these initialised locals out of the scope that the err label
        // belongs to; C++ rejects a goto that jumps past such declarations.
        ks_netbuf svc{sizeof *addr, sizeof *addr, addr};
        ks_client *cl = ks_clnt_tli_create(fd, nconf, &svc, prog, vers, sendsize, recvsize);
        if (cl == NULL)
            goto err;
        // From here on destroying the client also closes the socket. This is done only for a
        // socket made here, since ks_clnt_tli_create received an explicit descriptor and did not
        // claim it.
        if (madefd) {
            KS_CLNT_CONTROL(cl, KS_CLSET_FD_CLOSE, NULL);
            *sockp = fd;
        }
        if (udp && wait != NULL)
            KS_CLNT_CONTROL(cl, KS_CLSET_RETRY_TIMEOUT, wait);
        // The hook is read while the lock is still held, then called after the unlock. A hook that
        // itself enables or disables metering, or creates another compatibility client, would
        // deadlock otherwise.
        ks_metering_hook hook = udp ? g_dg_hook : g_vc_hook;
        lock.unlock();
        if (hook != NULL)
            hook(prog, vers, cl);
        return cl;
    }
err:
    // ks_clnt_tli_create leaves a descriptor it was given open when it fails, so this is the
    // single close of a socket made here. The lock is released by its destructor on return.
    if (madefd)
        close(fd);
    return NULL;
}

// IPv6 counterpart of compat_create, with the same *sockp convention. It does no port lookup, so
// the caller must fill in sin6_port; a zero port fails with EINVAL. It also builds the datagram or
// stream client directly instead of going through ks_clnt_tli_create.
ks_client *create_ipv6(struct sockaddr_in6 *addr, uint32_t prog, uint32_t vers, int *sockp, bool udp,
                       const struct timeval *wait)
{
    if (addr->sin6_port == 0) {
        set_ce(KS_RPC_SYSTEMERROR, EINVAL);
        return NULL;
    }
    ks_netconfig *nconf = ks_rpc_getconfip(udp ? "udp" : "tcp");
    int fd = *sockp;
    bool madefd = false;
    if (fd == -1) {
        fd = socket(AF_INET6, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, udp ? IPPROTO_UDP : 0);
        if (fd < 0) {
            set_ce(KS_RPC_SYSTEMERROR, errno);
            return NULL;
        }
        madefd = true;
    }
    ks_bindresvport(fd, NULL, NULL);
    ks_netbuf svc{sizeof *addr, sizeof *addr, addr};
    ks_client *cl = udp ? ks_clnt_dg_create(fd, &svc, prog, vers, 8800, 8800) : ks_clnt_vc_create(fd, &svc, prog, vers, 0, 0);
    if (cl == NULL) {
        if (madefd)
            close(fd);
        return NULL;
    }
    // A missing table entry is tolerated here, unlike in compat_create: the socket is made without
    // it, and only the two name fields stay unset.
    if (nconf != NULL) {
        cl->cl_netid = strdup(nconf->nc_netid);
        cl->cl_tp = strdup(nconf->nc_device);
    }
    if (udp) {
        if (wait != NULL)
            KS_CLNT_CONTROL(cl, KS_CLSET_RETRY_TIMEOUT, wait);
    } else {
        // Turns off Nagle's algorithm so that a small request is sent without waiting for earlier
        // data to be acknowledged. A failure only costs latency, so the result is not checked.
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    if (madefd) {
        KS_CLNT_CONTROL(cl, KS_CLSET_FD_CLOSE, NULL);
        set_cloexec(fd);
        *sockp = fd;
    }
    ks_metering_hook hook = hook_of(udp);
    if (hook != NULL)
        hook(prog, vers, cl);
    return cl;
}

/* Per-thread client of ks_rpc_call. */
struct call_cache {
    // Tells whether the client may be reused, which is separate from whether it exists. A failed
    // call clears this flag but leaves client set, and the next ks_rpc_call or the thread's exit
    // destroys it.
    bool valid = false;
    ks_client *client = nullptr;
    // Process that created the client. After a fork the child inherits this cache together with
    // the parent's socket; the differing pid makes ks_rpc_call build a client of its own.
    pid_t pid = 0;
    uint32_t prog = 0;
    uint32_t vers = 0;
    std::string host;
    std::string nettype;
    // Runs at thread exit, because the only instance is thread_local, and releases the last client
    // the thread used.
    ~call_cache()
    {
        if (client != nullptr)
            KS_CLNT_DESTROY(client);
    }
};
thread_local call_cache t_call_cache;

} // namespace

// Builds a client on a given descriptor, or on a new one made from nconf when fd is -1. With a
// given descriptor nconf may be NULL, and the socket itself then tells which kind of client to
// make. On failure only a descriptor made here is closed; the caller's stays open.
ks_client *ks_clnt_tli_create(int fd, const ks_netconfig *nconf, const ks_netbuf *svcaddr, uint32_t prog,
                              uint32_t vers, u_int sendsize, u_int recvsize)
{
    bool madefd = false;
    ks_sockinfo si;
    if (fd == -1) {
        if (nconf == NULL) {
            set_ce(KS_RPC_UNKNOWNPROTO, 0);
            return NULL;
        }
        fd = ks_rpc_nconf2fd(nconf);
        if (fd == -1) {
            set_ce(KS_RPC_SYSTEMERROR, errno);
            return NULL;
        }
        madefd = true;
        // The result needs no check: ks_rpc_nconf2fd has just run the same conversion on the same
        // entry and succeeded.
        ks_rpc_nconf2sockinfo(nconf, &si);
        ks_bindresvport(fd, NULL, NULL);
    } else if (!ks_rpc_fd2sockinfo(fd, &si)) {
        set_ce(KS_RPC_UNKNOWNPROTO, 0);
        return NULL;
    }
    ks_client *cl = NULL;
    // Declared ahead of the first goto err and assigned later, so no jump passes an initialised
    // declaration.
    unsigned long semantics;
    if (svcaddr == NULL || svcaddr->buf == NULL) {
        set_ce(KS_RPC_UNKNOWNADDR, 0);
        goto err;
    }
    // The address must belong to the socket's family. An AF_INET6 address on an AF_INET socket,
    // for instance, ends with KS_RPC_UNKNOWNHOST before any client is made.
    if (static_cast<const sockaddr *>(svcaddr->buf)->sa_family != si.si_af) {
        set_ce(KS_RPC_UNKNOWNHOST, 0);
        goto err;
    }
    // The transport entry decides when there is one. Without it a datagram socket gives a datagram
    // client, and the remaining case is a stream socket, as ks_rpc_fd2sockinfo rejects other
    // types.
    semantics = nconf != NULL ? nconf->nc_semantics : si.si_socktype == SOCK_DGRAM ? KS_NC_TPI_CLTS : KS_NC_TPI_COTS_ORD;
    switch (semantics) {
    case KS_NC_TPI_CLTS:
        cl = ks_clnt_dg_create(fd, svcaddr, prog, vers, sendsize, recvsize);
        break;
    case KS_NC_TPI_COTS_ORD:
        cl = ks_clnt_vc_create(fd, svcaddr, prog, vers, sendsize, recvsize);
        // Comparing four characters accepts both "inet" and "inet6", so the option is set for TCP
        // over either family.
        if (cl != NULL && nconf != NULL && strncmp(nconf->nc_protofmly, "inet", 4) == 0) {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        break;
    default:
        set_ce(KS_RPC_UNKNOWNPROTO, 0);
        goto err;
    }
    if (cl == NULL)
        goto err;
    // The client gets heap copies of its own; ks_clnt_tp_create relies on this when it frees and
    // replaces them.
    if (nconf != NULL) {
        cl->cl_netid = strdup(nconf->nc_netid);
        cl->cl_tp = strdup(nconf->nc_device);
    }
    if (madefd) {
        KS_CLNT_CONTROL(cl, KS_CLSET_FD_CLOSE, NULL);
        set_cloexec(fd);
    }
    return cl;
err:
    if (madefd)
        close(fd);
    return NULL;
}

// Resolves the service address first, then gets a client for it. The lookup may also leave a
// client in cl, which is redirected to the service if possible; whatever the outcome, that client
// is either returned or destroyed here.
ks_client *ks_clnt_tp_create(const char *host, uint32_t prog, uint32_t vers, const ks_netconfig *nconf)
{
    if (nconf == NULL) {
        set_ce(KS_RPC_UNKNOWNPROTO, 0);
        return NULL;
    }
    ks_client *cl = NULL;
    ks_netbuf *svcaddr = ks_rpcb_findaddr(prog, vers, nconf, host, &cl);
    if (svcaddr == NULL) {
        if (cl != NULL)
            KS_CLNT_DESTROY(cl);
        return NULL;
    }
    if (cl != NULL) {
        // If the client accepts the new address, its transport names, program and version must
        // change too, or it would go on calling the program it was created for. If it refuses, it
        // is dropped and a new one is made below.
        if (KS_CLNT_CONTROL(cl, KS_CLSET_SVC_ADDR, svcaddr)) {
            free(cl->cl_netid);
            free(cl->cl_tp);
            cl->cl_netid = strdup(nconf->nc_netid);
            cl->cl_tp = strdup(nconf->nc_device);
            KS_CLNT_CONTROL(cl, KS_CLSET_PROG, &prog);
            KS_CLNT_CONTROL(cl, KS_CLSET_VERS, &vers);
        } else {
            KS_CLNT_DESTROY(cl);
            cl = NULL;
        }
    }
    // Reached with NULL when the lookup left no client or the one it left refused the address.
    // Passing -1 makes ks_clnt_tli_create open a socket that the client then owns.
    if (cl == NULL)
        cl = ks_clnt_tli_create(-1, nconf, svcaddr, prog, vers, 0, 0);
    ks_free_netbuf(svcaddr);
    return cl;
}

// Tries the transports selected by nettype in order and returns the first client that can be made.
// If none can, the creation error is chosen from those seen along the way.
ks_client *ks_clnt_create(const char *host, uint32_t prog, uint32_t vers, const char *nettype)
{
    void *h = ks_rpc_setconf(nettype);
    if (h == NULL) {
        set_ce(KS_RPC_UNKNOWNPROTO, 0);
        return NULL;
    }
    // Clears any older error, so that a zero status after the loop means that no transport
    // reported one.
    set_ce(0, 0);
    ks_rpc_createerr saved{};
    bool have_saved = false;
    ks_client *cl = NULL;
    ks_netconfig *nconf;
    while (cl == NULL && (nconf = ks_rpc_getconf(h)) != NULL) {
        cl = ks_clnt_tp_create(host, prog, vers, nconf);
        if (cl == NULL) {
            ks_rpc_createerr *ce = ks_rpc_get_createerr();
            // Keeps the first error that is not a name translation failure. A later transport that
            // merely cannot translate the host would otherwise hide the more telling cause.
            if (ce->cf_stat != KS_RPC_N2AXLATEFAILURE && ce->cf_stat != 0 && !have_saved) {
                saved = *ce;
                have_saved = true;
            }
        }
    }
    ks_rpc_endconf(h);
    if (cl == NULL) {
        ks_rpc_createerr *ce = ks_rpc_get_createerr();
        // If udp failed with a timeout and tcp then with a translation failure, the timeout is
        // restored. A status of 0, as when NETPATH names no known transport and the loop never
        // runs, becomes KS_RPC_UNKNOWNPROTO. In other cases the last error stands.
        if (ce->cf_stat == KS_RPC_N2AXLATEFAILURE && have_saved)
            *ce = saved;
        else if (ce->cf_stat == 0)
            set_ce(KS_RPC_UNKNOWNPROTO, 0);
    }
    return cl;
}

// Finds the highest version in low..high that the server accepts by calling procedure 0, starting
// with high. *vers_out is written only on success.
ks_client *ks_clnt_create_vers(const char *host, uint32_t prog, uint32_t *vers_out, uint32_t low, uint32_t high,
                               const char *nettype)
{
    ks_client *cl = ks_clnt_create(host, prog, high, nettype);
    if (cl == NULL)
        return NULL;
    struct timeval to = {10, 0};
    int st = KS_CLNT_CALL(cl, 0, xdr_void_proc, NULL, xdr_void_proc, NULL, to);
    if (st == KS_RPC_SUCCESS) {
        *vers_out = high;
        return cl;
    }
    while (st == KS_RPC_PROGVERSMISMATCH && high > low) {
        ks_rpc_err e;
        KS_CLNT_GETERR(cl, &e);
        // Intersects the wanted range with the one the server reported. With low 1, high 4 and a
        // server offering 2 to 3, minvers is 2 and maxvers is 3, so version 3 is probed next. A
        // server offering 5 to 6 gives 5 and 4, an empty range, and the search ends.
        uint32_t minvers = low > e.re_vers.low ? low : e.re_vers.low;
        uint32_t maxvers = high < e.re_vers.high ? high : e.re_vers.high;
        if (maxvers < minvers)
            break;
        KS_CLNT_CONTROL(cl, KS_CLSET_VERS, &maxvers);
        st = KS_CLNT_CALL(cl, 0, xdr_void_proc, NULL, xdr_void_proc, NULL, to);
        if (st == KS_RPC_SUCCESS) {
            *vers_out = maxvers;
            return cl;
        }
        high = maxvers;
        if (st != KS_RPC_PROGVERSMISMATCH || maxvers == minvers)
            break;
    }
    // The details are copied out of the client before it is destroyed, since they are read through
    // its handle.
    ks_rpc_createerr *ce = ks_rpc_get_createerr();
    ce->cf_stat = st;
    KS_CLNT_GETERR(cl, &ce->cf_error);
    KS_CLNT_DESTROY(cl);
    return NULL;
}

// One-shot call over a cache of one client per thread, which therefore needs no lock. Returns the
// status of the call, or the creation status when no client could be made. host must not be NULL,
// as it is compared with and copied into a std::string.
int ks_rpc_call(const char *host, uint32_t prog, uint32_t vers, uint32_t proc, xdrproc_t xdr_in, const void *in,
                xdrproc_t xdr_out, void *out, const char *nettype)
{
    if (nettype == NULL)
        nettype = "netpath";
    call_cache &rc = t_call_cache;
    if (!(rc.valid && rc.pid == getpid() && rc.prog == prog && rc.vers == vers && rc.host == host &&
          rc.nettype == nettype)) {
        // The old client goes before the new one is made, and the pointer is reset so that a
        // failed creation does not leave the destructor a client that is already gone.
        rc.valid = false;
        if (rc.client != nullptr) {
            KS_CLNT_DESTROY(rc.client);
            rc.client = nullptr;
        }
        rc.client = ks_clnt_create(host, prog, vers, nettype);
        if (rc.client == nullptr)
            return ks_rpc_get_createerr()->cf_stat;
        struct timeval retry = {5, 0};
        KS_CLNT_CONTROL(rc.client, KS_CLSET_RETRY_TIMEOUT, &retry);
        int fd;
        if (KS_CLNT_CONTROL(rc.client, KS_CLGET_FD, &fd))
            set_cloexec(fd);
        rc.pid = getpid();
        rc.prog = prog;
        rc.vers = vers;
        rc.host = host;
        rc.nettype = nettype;
        // A host name over 63 characters or a nettype over 31 still works for this call, but is
        // not marked reusable: with a 64-character host each call builds a new client.
        rc.valid = strlen(host) <= 63 && strlen(nettype) <= 31;
    }
    struct timeval total = {25, 0};
    int st = KS_CLNT_CALL(rc.client, proc, xdr_in, in, xdr_out, out, total);
    // After a failure the next call starts with a fresh client, even for the same target.
    if (st != KS_RPC_SUCCESS)
        rc.valid = false;
    return st;
}

// Shares the cache of ks_rpc_call. The nettype is part of the match, so mixing this with
// ks_rpc_call over another nettype in one thread rebuilds the client at each switch.
int ks_callrpc(const char *host, uint32_t prog, uint32_t vers, uint32_t proc, xdrproc_t xdr_in, const void *in,
               xdrproc_t xdr_out, void *out)
{
    return ks_rpc_call(host, prog, vers, proc, xdr_in, in, xdr_out, out, "udp");
}

ks_client *ks_clnttcp_create(struct sockaddr_in *addr, uint32_t prog, uint32_t vers, int *sockp, u_int sendsize,
                             u_int recvsize)
{
    return compat_create(addr, prog, vers, sockp, sendsize, recvsize, false, NULL);
}

ks_client *ks_clntudp_bufcreate(struct sockaddr_in *addr, uint32_t prog, uint32_t vers, struct timeval wait,
                                int *sockp, u_int sendsize, u_int recvsize)
{
    return compat_create(addr, prog, vers, sockp, sendsize, recvsize, true, &wait);
}

ks_client *ks_clntudp_create(struct sockaddr_in *addr, uint32_t prog, uint32_t vers, struct timeval wait,
                             int *sockp)
{
    return ks_clntudp_bufcreate(addr, prog, vers, wait, sockp, 8800, 8800);
}

// For IPv4 a zero port is looked up, for IPv6 it is an error. The buffer sizes apply to IPv4 only,
// because create_ipv6 uses fixed ones.
ks_client *ks_clnttcp_create_sockaddr(struct sockaddr *addr, uint32_t prog, uint32_t vers, int *sockp,
                                      u_int sendsize, u_int recvsize)
{
    if (addr->sa_family == AF_INET)
        return ks_clnttcp_create(reinterpret_cast<sockaddr_in *>(addr), prog, vers, sockp, sendsize, recvsize);
    if (addr->sa_family == AF_INET6)
        return create_ipv6(reinterpret_cast<sockaddr_in6 *>(addr), prog, vers, sockp, false, NULL);
    set_ce(KS_RPC_UNKNOWNADDR, 0);
    return NULL;
}

ks_client *ks_clntudp_create_sockaddr(struct sockaddr *addr, uint32_t prog, uint32_t vers, struct timeval wait,
                                      int *sockp)
{
    if (addr->sa_family == AF_INET)
        return ks_clntudp_create(reinterpret_cast<sockaddr_in *>(addr), prog, vers, wait, sockp);
    if (addr->sa_family == AF_INET6)
        return create_ipv6(reinterpret_cast<sockaddr_in6 *>(addr), prog, vers, sockp, true, &wait);
    set_ce(KS_RPC_UNKNOWNADDR, 0);
    return NULL;
}

// Both hooks change under one lock. A constructor that copied the old pointer earlier may still
// call it after this returns, so the old hook must stay callable; the same holds for
// ks_client_metering_disable.
void ks_client_metering_enable(ks_metering_hook vc_hook, ks_metering_hook dg_hook)
{
    std::lock_guard<std::mutex> lock(g_compat_mutex);
    g_vc_hook = vc_hook;
    g_dg_hook = dg_hook;
}

void ks_client_metering_disable(void)
{
    std::lock_guard<std::mutex> lock(g_compat_mutex);
    g_vc_hook = NULL;
    g_dg_hook = NULL;
}

// Gives the loopback address with the port-mapper port and does not look at the network
// interfaces, so the result is of use only on this host.
void ks_get_myaddress(struct sockaddr_in *addr)
{
    memset(addr, 0, sizeof *addr);
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr->sin_port = htons(KS_PMAPPORT);
}

// Asks the port mapper at addr for the port of a program. Returns it in host byte order, or 0 with
// the creation error set. sin_port of addr is overwritten with the binder port for the query and
// is 0 on return, so addr must not be in use by another thread meanwhile.
uint16_t ks_pmap_getport(struct sockaddr_in *addr, uint32_t prog, uint32_t vers, uint32_t protocol)
{
    uint16_t result = 0;
    addr->sin_port = htons(ks_rpcb_binder_port());
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    ks_netbuf svc{sizeof *addr, sizeof *addr, addr};
    ks_client *cl = fd < 0 ? NULL : ks_clnt_dg_create(fd, &svc, KS_RPCBPROG, KS_PMAPVERS, 400, 400);
    if (cl == NULL) {
        if (fd >= 0)
            close(fd);
        set_ce(KS_RPC_PMAPFAILURE, errno);
    } else {
        // The client now owns the socket, so the destroy at the end of this branch also closes it.
        KS_CLNT_CONTROL(cl, KS_CLSET_FD_CLOSE, NULL);
        struct timeval retry = {5, 0}, total = {60, 0};
        KS_CLNT_CONTROL(cl, KS_CLSET_RETRY_TIMEOUT, &retry);
        ks_pmap parms{prog, vers, protocol, 0};
        // The reply is a full 32-bit number and is checked before it is narrowed: 65616 would
        // otherwise turn into port 80. A reply of 0 means that the program is not registered.
        u_int port = 0;
        int st = KS_CLNT_CALL(cl, KS_PMAPPROC_GETPORT, xdr_ks_pmap, &parms, xdr_u_int_proc, &port, total);
        if (st != KS_RPC_SUCCESS) {
            ks_rpc_createerr *ce = ks_rpc_get_createerr();
            ce->cf_stat = KS_RPC_PMAPFAILURE;
            KS_CLNT_GETERR(cl, &ce->cf_error);
        } else if (port == 0 || port > 65535) {
            set_ce(KS_RPC_PROGNOTREGISTERED, 0);
        } else {
            result = static_cast<uint16_t>(port);
        }
        KS_CLNT_DESTROY(cl);
    }
    addr->sin_port = 0;
    return result;
}
