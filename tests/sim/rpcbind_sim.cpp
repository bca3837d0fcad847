// Simulated RPC binder over the ks server core.
#include "sim/rpcbind_sim.h"

#include <arpa/inet.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "ks/ks_rpcb.h"
#include "ks/ks_svc.h"
#include "ks/ks_svc_xprt.h"

namespace rpcbind_sim {

namespace {

// Guards the three variables below. It is not recursive, so code that holds it must not call the
// public functions of this namespace that lock it.
std::mutex g_mutex;
std::vector<Registration> g_regs;
// Version and procedure of each call, in order of arrival.
std::vector<std::pair<uint32_t, uint32_t>> g_calls;
CallitHandler g_callit;

// Stands for an empty body: it encodes and decodes nothing and reports success.
bool_t xdr_none(XDR *, void *)
{
    return TRUE;
}

// xdr_string needs a length limit as third argument, which an xdrproc_t caller does not pass, so
// this wrapper fixes it at 1024. Longer strings fail to encode or decode.
bool_t xdr_str(XDR *xdrs, char **s)
{
    return xdr_string(xdrs, s, 1024);
}

// Returns the first match in the order of registration; an empty netid matches any transport. The
// caller must hold g_mutex and use the pointer before releasing it, as it points into g_regs.
const Registration *find(uint32_t prog, uint32_t vers, const std::string &netid)
{
    for (const Registration &r : g_regs)
        if (r.prog == prog && r.vers == vers && (netid.empty() || r.netid == netid))
            return &r;
    return nullptr;
}

// Takes the port from a universal address, whose last two numbers are its high and low byte:
// "127.0.0.1.3.232" gives 3 * 256 + 232 = 1000. An address that does not parse gives 0, which
// GETPORT callers read as not registered.
uint16_t port_of(const std::string &uaddr)
{
    ks_netbuf *nb = ks_uaddr2taddr(nullptr, uaddr.c_str());
    if (nb == nullptr)
        return 0;
    uint16_t port = ntohs(static_cast<sockaddr_in *>(nb->buf)->sin_port);
    ks_free_netbuf(nb);
    return port;
}

// Answers the old port mapper version, which knows transports by protocol number and returns a
// bare port instead of an address.
void pmap_dispatch(ks_svc_req *rq, ks_svcxprt *xp)
{
    switch (rq->rq_proc) {
    case KS_RPCBPROC_NULL:
        ks_svc_sendreply(xp, (xdrproc_t)xdr_none, nullptr);
        return;
    case KS_PMAPPROC_GETPORT: {
        ks_pmap p{};
        if (!KS_SVC_GETARGS(xp, xdr_ks_pmap, &p)) {
            ks_svcerr_decode(xp);
            return;
        }
        u_int port = 0;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            // Protocol 6 is TCP; every other number is looked up as udp.
            const Registration *r = find(p.pm_prog, p.pm_vers, p.pm_prot == 6 ? "tcp" : "udp");
            if (r != nullptr)
                port = port_of(r->uaddr);
        }
        ks_svc_sendreply(xp, (xdrproc_t)xdr_u_int, &port);
        return;
    }
    default:
        ks_svcerr_noproc(xp);
    }
}

// Answers the later binder versions. Procedures that read the table keep g_mutex until the reply
// is sent when the reply points into g_regs.
void rpcb_dispatch(ks_svc_req *rq, ks_svcxprt *xp)
{
    switch (rq->rq_proc) {
    case KS_RPCBPROC_NULL:
        ks_svc_sendreply(xp, (xdrproc_t)xdr_none, nullptr);
        return;
    case KS_RPCBPROC_SET:
    case KS_RPCBPROC_UNSET:
    case KS_RPCBPROC_GETADDR:
    case KS_RPCBPROC_GETADDRLIST: {
        ks_rpcb a{};
        if (!KS_SVC_GETARGS(xp, xdr_ks_rpcb, &a)) {
            ks_svcerr_decode(xp);
            return;
        }
        // The strings are copied because the decoded ones are released on the next line, while the
        // numbers in a are still used below.
        std::string netid = a.r_netid, owner = a.r_owner, uaddr = a.r_addr;
        KS_SVC_FREEARGS(xp, xdr_ks_rpcb, &a);
        std::lock_guard<std::mutex> lock(g_mutex);
        if (rq->rq_proc == KS_RPCBPROC_SET) {
            // An existing registration is never replaced: a second SET for the same program,
            // version and netid answers FALSE. With an empty netid, a registration on any
            // transport is enough to refuse.
            bool_t ok = find(a.r_prog, a.r_vers, netid) == nullptr;
            if (ok)
                g_regs.push_back(Registration{a.r_prog, a.r_vers, netid, uaddr, owner});
            ks_svc_sendreply(xp, (xdrproc_t)xdr_bool, &ok);
        } else if (rq->rq_proc == KS_RPCBPROC_UNSET) {
            bool_t ok = FALSE;
            // Goes from the end to the front, so that erasing an entry does not shift one that is
            // still to be checked. An empty netid removes the program's version from all
            // transports.
            for (size_t i = g_regs.size(); i-- > 0;) {
                if (g_regs[i].prog == a.r_prog && g_regs[i].vers == a.r_vers &&
                    (netid.empty() || g_regs[i].netid == netid)) {
                    g_regs.erase(g_regs.begin() + static_cast<long>(i));
                    ok = TRUE;
                }
            }
            ks_svc_sendreply(xp, (xdrproc_t)xdr_bool, &ok);
        } else if (rq->rq_proc == KS_RPCBPROC_GETADDR) {
            const Registration *r = find(a.r_prog, a.r_vers, netid);
            // An empty address is the reply for a program that is not registered.
            std::string found = r != nullptr ? r->uaddr : "";
            char *p = &found[0];
            ks_svc_sendreply(xp, (xdrproc_t)xdr_str, &p);
        } else {
            // The list is built in two passes. The first fixes the number of nodes, since the
            // second stores pointers to neighbouring nodes, and a later push_back could move them.
            std::vector<ks_rpcb_entry_list> nodes;
            for (const Registration &r : g_regs)
                if (r.prog == a.r_prog && r.vers == a.r_vers)
                    nodes.push_back(ks_rpcb_entry_list{});
            size_t k = 0;
            for (const Registration &r : g_regs) {
                if (r.prog != a.r_prog || r.vers != a.r_vers)
                    continue;
                ks_rpcb_entry &e = nodes[k].rpcb_entry_map;
                // The nodes borrow the strings of g_regs instead of copying them, so the lock has
                // to last until the reply is sent. The casts are there for the C struct; encoding
                // only reads.
                e.r_maddr = const_cast<char *>(r.uaddr.c_str());
                e.r_nc_netid = const_cast<char *>(r.netid.c_str());
                e.r_nc_semantics = r.netid == "tcp" ? 3 : 1;
                e.r_nc_protofmly = const_cast<char *>("inet");
                e.r_nc_proto = const_cast<char *>(r.netid.c_str());
                // Links to the next node, with null after the last one; no match at all gives a
                // null head, an empty list.
                nodes[k].rpcb_entry_next = k + 1 < nodes.size() ? &nodes[k + 1] : nullptr;
                ++k;
            }
            ks_rpcb_entry_list *head = nodes.empty() ? nullptr : &nodes[0];
            ks_svc_sendreply(xp, (xdrproc_t)xdr_ks_rpcb_entry_list_ptr, &head);
        }
        return;
    }
    case KS_RPCBPROC_DUMP: {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Sized once up front, so the links between nodes stay valid while the list is filled.
        std::vector<ks_rpcblist> nodes(g_regs.size());
        for (size_t i = 0; i < g_regs.size(); ++i) {
            ks_rpcb &m = nodes[i].rpcb_map;
            m.r_prog = g_regs[i].prog;
            m.r_vers = g_regs[i].vers;
            m.r_netid = const_cast<char *>(g_regs[i].netid.c_str());
            m.r_addr = const_cast<char *>(g_regs[i].uaddr.c_str());
            m.r_owner = const_cast<char *>(g_regs[i].owner.c_str());
            nodes[i].rpcb_next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
        }
        ks_rpcblist *head = nodes.empty() ? nullptr : &nodes[0];
        ks_svc_sendreply(xp, (xdrproc_t)xdr_ks_rpcblist_ptr, &head);
        return;
    }
    case KS_RPCBPROC_CALLIT: {
        ks_rpcb_rmtcallargs a{};
        if (!KS_SVC_GETARGS(xp, xdr_ks_rpcb_rmtcallargs, &a)) {
            ks_svcerr_decode(xp);
            return;
        }
        // Built with the length, because the arguments are raw XDR bytes and may contain zeros.
        std::string args(a.args_raw, a.args_len), results;
        KS_SVC_FREEARGS(xp, xdr_ks_rpcb_rmtcallargs, &a);
        CallitHandler handler;
        std::string uaddr;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            // Handler and address are copied under the lock and used after it. The handler can
            // then call registrations() or add() without blocking on g_mutex, and a changed table
            // cannot pull the address away.
            handler = g_callit;
            const Registration *r = find(a.prog, a.vers, "udp");
            if (r != nullptr)
                uaddr = r->uaddr;
        }
        // Like a real binder, a remote call that cannot be made is not
        // answered.
        if (uaddr.empty() || !handler || !handler(a.prog, a.vers, a.proc, args, &results))
            return;
        ks_rpcb_rmtcallres r{};
        // The reply carries the address of the udp registration next to the results, so the caller
        // learns where the program is.
        r.addr = &uaddr[0];
        r.results_len = static_cast<u_int>(results.size());
        r.results_raw = &results[0];
        ks_svc_sendreply(xp, (xdrproc_t)xdr_ks_rpcb_rmtcallres, &r);
        return;
    }
    case KS_RPCBPROC_GETTIME: {
        KS_SVC_GETARGS(xp, xdr_none, nullptr);
        u_int now = static_cast<u_int>(time(nullptr));
        ks_svc_sendreply(xp, (xdrproc_t)xdr_u_int, &now);
        return;
    }
    case KS_RPCBPROC_UADDR2TADDR: {
        // Starts as null so that xdr_string allocates the buffer, which KS_SVC_FREEARGS gives back
        // after the reply.
        char *text = nullptr;
        if (!KS_SVC_GETARGS(xp, xdr_str, &text)) {
            ks_svcerr_decode(xp);
            return;
        }
        ks_netbuf *nb = ks_uaddr2taddr(nullptr, text);
        // Sent when the text does not parse, so the caller gets a zero-length address and not an
        // error.
        ks_netbuf empty{0, 0, nullptr};
        ks_svc_sendreply(xp, (xdrproc_t)xdr_ks_netbuf, nb != nullptr ? nb : &empty);
        ks_free_netbuf(nb);
        KS_SVC_FREEARGS(xp, xdr_str, &text);
        return;
    }
    case KS_RPCBPROC_TADDR2UADDR: {
        ks_netbuf nb{};
        if (!KS_SVC_GETARGS(xp, xdr_ks_netbuf, &nb)) {
            ks_svcerr_decode(xp);
            return;
        }
        char *text = ks_taddr2uaddr(nullptr, &nb);
        // An address that cannot be converted is answered with an empty string, as a null char
        // pointer cannot be encoded.
        char empty[] = "";
        char *p = text != nullptr ? text : empty;
        ks_svc_sendreply(xp, (xdrproc_t)xdr_str, &p);
        free(text);
        free(nb.buf);
        return;
    }
    default:
        ks_svcerr_noproc(xp);
    }
}

// Entry point for all registered versions. A call is logged before it is handled, so calls() also
// shows those that are refused or never answered.
void dispatch(ks_svc_req *rq, ks_svcxprt *xp)
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_calls.emplace_back(rq->rq_vers, rq->rq_proc);
    }
    if (rq->rq_vers == KS_PMAPVERS)
        pmap_dispatch(rq, xp);
    else
        rpcb_dispatch(rq, xp);
}

// Opens a transport on the loopback address only; port 0 lets the system choose a free one. The
// descriptor -1 makes the library open a socket for the given netid.
ks_svcxprt *bind_transport(const char *netid, uint16_t port)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(port);
    ks_t_bind tb;
    tb.addr.buf = &sin;
    tb.addr.len = tb.addr.maxlen = sizeof sin;
    tb.qlen = 64;
    return ks_svc_tli_create(-1, ks_getnetconfigent(netid), &tb, 0, 0);
}

} // namespace

// Starts the binder on one port shared by udp and tcp and returns that port, or 0 on failure. The
// table is cleared before the versions are registered, so no call meets old entries.
uint16_t start()
{
    // A binder starts knowing nothing, also the second one of a process.
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_regs.clear();
        g_calls.clear();
        g_callit = nullptr;
    }
    for (uint32_t v = KS_PMAPVERS; v <= KS_RPCBVERS4; ++v)
        if (!ks_svc_register(nullptr, KS_RPCBPROG, v, dispatch, nullptr))
            return 0;
    // The system picks a free udp port, but the same number may be taken for tcp. In that case the
    // udp transport is given up and a new port is tried, 20 times at most.
    for (int attempt = 0; attempt < 20; ++attempt) {
        ks_svcxprt *udp = bind_transport("udp", 0);
        if (udp == nullptr)
            return 0;
        uint16_t port = ntohs(static_cast<sockaddr_in *>(udp->xp_ltaddr.buf)->sin_port);
        if (bind_transport("tcp", port) != nullptr)
            return port;
        KS_SVC_DESTROY(udp);
    }
    return 0;
}

// Lets a test see a client fall back: version 4 is no longer served, while the lower versions keep
// their dispatcher.
void drop_version4()
{
    ks_svc_unregister(KS_RPCBPROG, KS_RPCBVERS4);
}

void set_callit_handler(CallitHandler handler)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_callit = std::move(handler);
}

// Enters a registration directly, without the duplicate check that SET makes; of two equal keys,
// find returns the one added first.
void add(const Registration &r)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_regs.push_back(r);
}

// Returns a copy, so the caller can read it without the lock while calls go on changing the table.
std::vector<Registration> registrations()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_regs;
}

std::vector<std::pair<uint32_t, uint32_t>> calls()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_calls;
}

} // namespace rpcbind_sim
