/* Binder client: records and their codecs, universal addresses, the address
 * cache and the binder calls. Strings and lists read from a binder are
 * bounded before anything is allocated for them. */
#include "ks/ks_rpcb.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "ks/ks_clnt_create.h"
#include "ks/sysutl.h"
#include "nt/nt_unix.h"

namespace {

const u_int MAX_STR = 1024;     /* netids, universal addresses, owners */
const u_int MAX_LIST = 65536;   /* elements of a binder list */
const u_int MAX_ARGS = 65536;   /* raw arguments of a remote call */
const u_int MAX_TADDR = sizeof(struct sockaddr_storage);
const int CACHE_SIZE = 6;
const struct timeval TOTTIMEOUT = {60, 0};

// A NULL string is sent as an empty one, because xdr_string needs a real string to encode. When
// decoding into a NULL pointer, xdr_string allocates the text and the caller frees it.
bool_t xdr_bstr(XDR *xdrs, char **s)
{
    if (xdrs->x_op == XDR_ENCODE && *s == NULL) {
        char *empty = const_cast<char *>("");
        return xdr_string(xdrs, &empty, MAX_STR);
    }
    return xdr_string(xdrs, s, MAX_STR);
}

// The whole record is cleared first, so details of an earlier failure do not mix with this one.
void set_ce(int stat)
{
    ks_rpc_createerr *ce = ks_rpc_get_createerr();
    memset(ce, 0, sizeof *ce);
    ce->cf_stat = stat;
    ce->cf_error.re_status = stat;
}

// Takes the details from the client, so it must run before the client is destroyed.
void set_ce_error(int stat, ks_client *cl)
{
    ks_rpc_createerr *ce = ks_rpc_get_createerr();
    ce->cf_stat = stat;
    if (cl != NULL)
        KS_CLNT_GETERR(cl, &ce->cf_error);
}

std::mutex g_port_mutex;
// Zero stands for the default port, KS_PMAPPORT.
uint16_t g_binder_port;

// Binder address found for a host and netid. The entry holds its own copies and depends on no
// buffer of the caller.
struct cache_entry {
    std::string host;
    std::string netid;
    std::string uaddr;
    struct sockaddr_storage addr;
    u_int addrlen;
};
std::shared_mutex g_cache_lock;
std::deque<cache_entry> g_cache;

// New entries go to the front and the oldest fall off the back: a seventh entry pushes out the
// first. Duplicates are not looked for; the newer one is simply met first. The entry is built
// before the lock is taken, to keep the exclusive section short.
void cache_add(const char *host, const char *netid, const ks_netbuf *addr, const char *uaddr)
{
    cache_entry e;
    e.host = host;
    e.netid = netid;
    e.uaddr = uaddr != NULL ? uaddr : "";
    memset(&e.addr, 0, sizeof e.addr);
    e.addrlen = addr->len <= sizeof e.addr ? addr->len : sizeof e.addr;
    memcpy(&e.addr, addr->buf, e.addrlen);
    std::unique_lock<std::shared_mutex> lock(g_cache_lock);
    g_cache.push_front(e);
    while (g_cache.size() > static_cast<size_t>(CACHE_SIZE))
        g_cache.pop_back();
}

// Copies the entry out while the lock is held, since another thread may evict it right afterwards.
// A hit does not move the entry, so eviction goes by age and not by use.
bool cache_find(const char *host, const char *netid, cache_entry *out)
{
    std::shared_lock<std::shared_mutex> lock(g_cache_lock);
    for (const cache_entry &e : g_cache) {
        if (e.host == host && e.netid == netid) {
            *out = e;
            return true;
        }
    }
    return false;
}

void cache_remove(const char *host, const char *netid)
{
    std::unique_lock<std::shared_mutex> lock(g_cache_lock);
    for (auto it = g_cache.begin(); it != g_cache.end(); ++it) {
        if (it->host == host && it->netid == netid) {
            g_cache.erase(it);
            return;
        }
    }
}

/* A client of the binder on host for the entry; its universal address in
 * *targaddr when asked for (free it). */
ks_client *getclnthandle(const char *host, const ks_netconfig *nconf, char **targaddr)
{
    // Cleared first, so the caller can free it after any failure.
    if (targaddr != NULL)
        *targaddr = NULL;
    ks_sockinfo si;
    if (nconf == NULL || host == NULL || !ks_rpc_nconf2sockinfo(nconf, &si)) {
        set_ce(KS_RPC_UNKNOWNPROTO);
        return NULL;
    }
    cache_entry ce;
    // A cached address saves the name lookup. If no client can be made from it, the entry is
    // dropped and the host is resolved afresh.
    if (cache_find(host, nconf->nc_netid, &ce)) {
        ks_netbuf nb{ce.addrlen, ce.addrlen, &ce.addr};
        ks_client *cl = ks_clnt_tli_create(-1, nconf, &nb, KS_RPCBPROG, KS_RPCBVERS4, 0, 0);
        if (cl != NULL) {
            if (targaddr != NULL)
                *targaddr = strdup(ce.uaddr.c_str());
            return cl;
        }
        cache_remove(host, nconf->nc_netid);
    }
    struct addrinfo hints, *res = NULL;
    memset(&hints, 0, sizeof hints);
    // The lookup is limited to the family, socket type and protocol of the entry, so each result
    // suits this transport.
    hints.ai_family = si.si_af;
    hints.ai_socktype = si.si_socktype;
    hints.ai_protocol = si.si_proto;
    char port[8];
    snprintf(port, sizeof port, "%u", ks_rpcb_binder_port());
    if (getaddrinfo(host, port, &hints, &res) != 0 || res == NULL) {
        set_ce(KS_RPC_UNKNOWNHOST);
        return NULL;
    }
    ks_client *cl = NULL;
    // Addresses are tried in the order given by the resolver until one yields a client; only that
    // one is cached.
    for (struct addrinfo *ai = res; ai != NULL && cl == NULL; ai = ai->ai_next) {
        ks_netbuf nb{static_cast<u_int>(ai->ai_addrlen), static_cast<u_int>(ai->ai_addrlen), ai->ai_addr};
        cl = ks_clnt_tli_create(-1, nconf, &nb, KS_RPCBPROG, KS_RPCBVERS4, 0, 0);
        if (cl != NULL) {
            char *ua = ks_taddr2uaddr(nconf, &nb);
            cache_add(host, nconf->nc_netid, &nb, ua);
            // The cache has its own copy of the text, so this one goes to the caller or is freed
            // here.
            if (targaddr != NULL)
                *targaddr = ua;
            else
                free(ua);
        }
    }
    freeaddrinfo(res);
    return cl;
}

// Guards the single scan of the transport table; its outcome, even a failure to find a transport,
// is kept for the life of the process.
std::mutex g_local_mutex;
bool g_local_scanned;
ks_netconfig *g_local_nconf;

// Client of the binder on this machine, over a connection-oriented internet transport. The scan
// does not stop at a match, so the last usable entry in the table wins.
ks_client *local_rpcb(void)
{
    {
        std::lock_guard<std::mutex> lock(g_local_mutex);
        if (!g_local_scanned) {
            g_local_scanned = true;
            void *h = ks_setnetconfig();
            ks_netconfig *nc;
            while ((nc = ks_getnetconfig(h)) != NULL) {
                bool inet = strcmp(nc->nc_protofmly, "inet") == 0 || strcmp(nc->nc_protofmly, "inet6") == 0;
                if (!inet || (nc->nc_semantics != KS_NC_TPI_COTS && nc->nc_semantics != KS_NC_TPI_COTS_ORD))
                    continue;
                // The descriptor is only a probe: it shows that the system can open this
                // transport, and is closed at once.
                int fd = ks_rpc_nconf2fd(nc);
                if (fd >= 0) {
                    close(fd);
                    g_local_nconf = nc;
                }
            }
            ks_endnetconfig(h);
        }
    }
    if (g_local_nconf == NULL) {
        set_ce(KS_RPC_UNKNOWNPROTO);
        return NULL;
    }
    // The loopback address has to match the family of the chosen entry.
    const char *host = strcmp(g_local_nconf->nc_protofmly, "inet") == 0 ? "127.0.0.1" : "::1";
    return getclnthandle(host, g_local_nconf, NULL);
}

// Gives a heap copy, empty when there is no login name; the caller frees it.
char *owner_name()
{
    const char *name = sysutl_myloginname();
    return strdup(name != NULL ? name : "");
}

// Statuses that call for another try with an older binder version. Other failures would not be
// cured by that, so callers stop on them.
bool mismatch(int stat)
{
    return stat == KS_RPC_PROGVERSMISMATCH || stat == KS_RPC_PROGUNAVAIL;
}

// Changes only the port, in network byte order; for other families the address is left alone.
void set_port(ks_netbuf *nb, uint16_t port)
{
    sockaddr *sa = static_cast<sockaddr *>(nb->buf);
    if (sa->sa_family == AF_INET)
        reinterpret_cast<sockaddr_in *>(sa)->sin_port = htons(port);
    else if (sa->sa_family == AF_INET6)
        reinterpret_cast<sockaddr_in6 *>(sa)->sin6_port = htons(port);
}

// The copy always gets room for the largest socket address, whatever the source length, and maxlen
// says so. It is released with ks_free_netbuf.
ks_netbuf *copy_netbuf(const ks_netbuf *src)
{
    ks_netbuf *nb = static_cast<ks_netbuf *>(calloc(1, sizeof *nb));
    if (nb == NULL)
        return NULL;
    nb->buf = calloc(1, MAX_TADDR);
    if (nb->buf == NULL) {
        free(nb);
        return NULL;
    }
    nb->maxlen = MAX_TADDR;
    nb->len = src->len <= MAX_TADDR ? src->len : MAX_TADDR;
    memcpy(nb->buf, src->buf, nb->len);
    return nb;
}

// Stands in for the arguments of calls that take none.
bool_t xdr_nothing_void(XDR *, void *)
{
    return TRUE;
}

bool_t xdr_u_int_proc(XDR *xdrs, u_int *v)
{
    return xdr_u_int(xdrs, v);
}

bool_t xdr_bool_proc(XDR *xdrs, bool_t *v)
{
    return xdr_bool(xdrs, v);
}

} // namespace

/* ---- codecs ---- */

bool_t xdr_ks_rpcb(XDR *xdrs, ks_rpcb *r)
{
    // The order of the fields is the wire order. Coding stops at the first failure, which may
    // leave earlier strings allocated after a decode.
    return xdr_u_int(xdrs, &r->r_prog) && xdr_u_int(xdrs, &r->r_vers) && xdr_bstr(xdrs, &r->r_netid) &&
           xdr_bstr(xdrs, &r->r_addr) && xdr_bstr(xdrs, &r->r_owner);
}

/* Lists are coded iteratively: a long list cannot exhaust the stack. A
 * decoded list holds at most MAX_LIST elements. */
template <typename Node, typename Item>
static bool_t xdr_list_ptr(XDR *xdrs, Node **list, Item Node::*item, Node *Node::*next,
                           bool_t (*codec)(XDR *, Item *))
{
    if (xdrs->x_op == XDR_FREE) {
        Node *p = *list;
        while (p != NULL) {
            // The link is read before the node is freed.
            Node *following = p->*next;
            codec(xdrs, &(p->*item));
            free(p);
            p = following;
        }
        *list = NULL;
        return TRUE;
    }
    // Points at the link to follow or fill, so the head and later nodes are handled alike.
    Node **pp = list;
    // A flag goes before each element and a FALSE ends the list: two elements travel as TRUE, a,
    // TRUE, b, FALSE.
    for (u_int n = 0;; ++n) {
        bool_t more = *pp != NULL;
        if (!xdr_bool(xdrs, &more))
            return FALSE;
        if (!more) {
            if (xdrs->x_op == XDR_DECODE)
                *pp = NULL;
            return TRUE;
        }
        // The node is zeroed and linked before its item is decoded, so after a failure the partial
        // list can still be walked and freed from its head.
        if (xdrs->x_op == XDR_DECODE) {
            // The flag has been read by now, so a list of exactly 65536 elements passes when FALSE
            // follows; one more TRUE is refused.
            if (n >= MAX_LIST)
                return FALSE;
            *pp = static_cast<Node *>(calloc(1, sizeof **pp));
            if (*pp == NULL)
                return FALSE;
        }
        if (!codec(xdrs, &((*pp)->*item)))
            return FALSE;
        pp = &((*pp)->*next);
    }
}

bool_t xdr_ks_rpcblist_ptr(XDR *xdrs, ks_rpcblist **list)
{
    return xdr_list_ptr(xdrs, list, &ks_rpcblist::rpcb_map, &ks_rpcblist::rpcb_next, xdr_ks_rpcb);
}

bool_t xdr_ks_rpcb_entry(XDR *xdrs, ks_rpcb_entry *e)
{
    return xdr_bstr(xdrs, &e->r_maddr) && xdr_bstr(xdrs, &e->r_nc_netid) &&
           xdr_u_int(xdrs, &e->r_nc_semantics) && xdr_bstr(xdrs, &e->r_nc_protofmly) &&
           xdr_bstr(xdrs, &e->r_nc_proto);
}

bool_t xdr_ks_rpcb_entry_list_ptr(XDR *xdrs, ks_rpcb_entry_list **list)
{
    return xdr_list_ptr(xdrs, list, &ks_rpcb_entry_list::rpcb_entry_map,
                        &ks_rpcb_entry_list::rpcb_entry_next, xdr_ks_rpcb_entry);
}

// Encodes either typed arguments through xdr_args or raw bytes from args_raw. Decoding always
// yields raw bytes, which belong to the record until it is coded with XDR_FREE.
bool_t xdr_ks_rpcb_rmtcallargs(XDR *xdrs, ks_rpcb_rmtcallargs *a)
{
    if (!xdr_u_int(xdrs, &a->prog) || !xdr_u_int(xdrs, &a->vers) || !xdr_u_int(xdrs, &a->proc))
        return FALSE;
    if (xdrs->x_op == XDR_ENCODE && a->xdr_args != NULL) {
        /* The length word comes first: it is measured before the arguments
         * are written, so any stream (positioned or not) will do. */
        u_int len = static_cast<u_int>(xdr_sizeof(a->xdr_args, a->args));
        return xdr_u_int(xdrs, &len) && (*a->xdr_args)(xdrs, a->args);
    }
    if (xdrs->x_op == XDR_DECODE) {
        if (!xdr_u_int(xdrs, &a->args_len) || a->args_len > MAX_ARGS)
            return FALSE;
        // The extra byte keeps a length of 0 from asking malloc for nothing, where a NULL result
        // would look like a failure.
        a->args_raw = static_cast<char *>(malloc(a->args_len + 1));
        if (a->args_raw == NULL)
            return FALSE;
        return XDR_GETBYTES(xdrs, a->args_raw, a->args_len);
    }
    if (xdrs->x_op == XDR_FREE) {
        free(a->args_raw);
        a->args_raw = NULL;
        return TRUE;
    }
    return xdr_u_int(xdrs, &a->args_len) && XDR_PUTBYTES(xdrs, a->args_raw, a->args_len);
}

// The address comes first on the wire; the same line also releases it under XDR_FREE. With xdr_res
// set, results go through that codec into the storage of the caller and results_raw is not used.
bool_t xdr_ks_rpcb_rmtcallres(XDR *xdrs, ks_rpcb_rmtcallres *r)
{
    if (!xdr_bstr(xdrs, &r->addr))
        return FALSE;
    if (xdrs->x_op == XDR_FREE) {
        free(r->results_raw);
        r->results_raw = NULL;
        return TRUE;
    }
    if (!xdr_u_int(xdrs, &r->results_len))
        return FALSE;
    if (r->xdr_res != NULL)
        return (*r->xdr_res)(xdrs, r->results);
    if (xdrs->x_op == XDR_DECODE) {
        // Checked before the allocation, so the length sent by the peer cannot set its size beyond
        // MAX_ARGS.
        if (r->results_len > MAX_ARGS)
            return FALSE;
        r->results_raw = static_cast<char *>(malloc(r->results_len + 1));
        if (r->results_raw == NULL)
            return FALSE;
        return XDR_GETBYTES(xdrs, r->results_raw, r->results_len);
    }
    return XDR_PUTBYTES(xdrs, r->results_raw, r->results_len);
}

bool_t xdr_ks_netbuf(XDR *xdrs, ks_netbuf *nb)
{
    if (!xdr_u_int(xdrs, &nb->maxlen))
        return FALSE;
    /* A transport address never exceeds a socket address record. */
    if (xdrs->x_op == XDR_DECODE && nb->maxlen > MAX_TADDR)
        nb->maxlen = MAX_TADDR;
    char *buf = static_cast<char *>(nb->buf);
    // When encoding, the limit is the length itself, so the bound never refuses; when decoding, it
    // is the maxlen cut down above. A NULL buffer is allocated by xdr_bytes.
    bool_t ok = xdr_bytes(xdrs, &buf, &nb->len, xdrs->x_op == XDR_ENCODE ? nb->len : nb->maxlen);
    // Stored back even after a failure, since xdr_bytes may have allocated or released the buffer.
    nb->buf = buf;
    return ok;
}

bool_t xdr_ks_pmap(XDR *xdrs, ks_pmap *p)
{
    return xdr_u_int(xdrs, &p->pm_prog) && xdr_u_int(xdrs, &p->pm_vers) && xdr_u_int(xdrs, &p->pm_prot) &&
           xdr_u_int(xdrs, &p->pm_port);
}

/* ---- universal addresses ---- */

char *ks_taddr2uaddr(const ks_netconfig *, const ks_netbuf *addr)
{
    if (addr == NULL || addr->buf == NULL) {
        set_ce(KS_RPC_UNKNOWNADDR);
        return NULL;
    }
    const sockaddr *sa = static_cast<const sockaddr *>(addr->buf);
    char host[INET6_ADDRSTRLEN];
    uint16_t port;
    // The length is checked against the family's structure before any of its fields are read.
    if (sa->sa_family == AF_INET && addr->len >= sizeof(sockaddr_in)) {
        const sockaddr_in *sin = reinterpret_cast<const sockaddr_in *>(sa);
        if (inet_ntop(AF_INET, &sin->sin_addr, host, sizeof host) == NULL)
            return NULL;
        port = ntohs(sin->sin_port);
    } else if (sa->sa_family == AF_INET6 && addr->len >= sizeof(sockaddr_in6)) {
        const sockaddr_in6 *sin6 = reinterpret_cast<const sockaddr_in6 *>(sa);
        if (inet_ntop(AF_INET6, &sin6->sin6_addr, host, sizeof host) == NULL)
            return NULL;
        port = ntohs(sin6->sin6_port);
    } else {
        errno = EAFNOSUPPORT;
        set_ce(KS_RPC_N2AXLATEFAILURE);
        return NULL;
    }
    char text[INET6_ADDRSTRLEN + 16];
    // The port is appended as two decimal bytes, high one first: port 2049 is 8 * 256 + 1, so
    // loopback gives 127.0.0.1.8.1. The 16 spare characters cover the longest suffix, .255.255.
    // The caller frees the copy.
    snprintf(text, sizeof text, "%s.%u.%u", host, static_cast<unsigned>(port >> 8),
             static_cast<unsigned>(port & 0xff));
    return strdup(text);
}

// Accepts one to three digits and nothing else, so signs, blanks and empty parts fail. Three
// digits give 999 at most, which cannot overflow before the range check.
static bool parse_byte(const char *s, size_t len, unsigned *out)
{
    if (len == 0 || len > 3)
        return false;
    unsigned v = 0;
    for (size_t i = 0; i < len; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        v = v * 10 + static_cast<unsigned>(s[i] - '0');
    }
    /* Each part is one byte of the port. */
    if (v > 255)
        return false;
    *out = v;
    return true;
}

ks_netbuf *ks_uaddr2taddr(const ks_netconfig *, const char *uaddr)
{
    if (uaddr == NULL) {
        set_ce(KS_RPC_UNKNOWNADDR);
        return NULL;
    }
    std::string text(uaddr);
    size_t low_dot = text.rfind('.');
    // A dot at position 0 is excluded, since low_dot - 1 would wrap round and make the search
    // cover the whole text.
    size_t high_dot = low_dot == std::string::npos || low_dot == 0 ? std::string::npos : text.rfind('.', low_dot - 1);
    unsigned hi, lo;
    if (high_dot == std::string::npos ||
        !parse_byte(text.c_str() + high_dot + 1, low_dot - high_dot - 1, &hi) ||
        !parse_byte(text.c_str() + low_dot + 1, text.size() - low_dot - 1, &lo)) {
        set_ce(KS_RPC_N2AXLATEFAILURE);
        return NULL;
    }
    std::string host = text.substr(0, high_dot);
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof ss);
    u_int len;
    uint16_t port = static_cast<uint16_t>((hi << 8) | lo);
    sockaddr_in *sin = reinterpret_cast<sockaddr_in *>(&ss);
    sockaddr_in6 *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    // Both pointers view the same storage; the first family that accepts the host text decides
    // which layout and length are used.
    if (inet_pton(AF_INET, host.c_str(), &sin->sin_addr) == 1) {
        sin->sin_family = AF_INET;
        sin->sin_port = htons(port);
        len = sizeof *sin;
    } else if (inet_pton(AF_INET6, host.c_str(), &sin6->sin6_addr) == 1) {
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(port);
        len = sizeof *sin6;
    } else {
        errno = EAFNOSUPPORT;
        set_ce(KS_RPC_N2AXLATEFAILURE);
        return NULL;
    }
    // Only describes the local storage, so a heap copy has to be returned.
    ks_netbuf src{len, len, &ss};
    ks_netbuf *nb = copy_netbuf(&src);
    if (nb == NULL)
        set_ce(KS_RPC_SYSTEMERROR);
    return nb;
}

void ks_free_netbuf(ks_netbuf *nb)
{
    if (nb != NULL) {
        free(nb->buf);
        free(nb);
    }
}

/* ---- binder calls ---- */

void ks_rpcb_set_binder_port(uint16_t port)
{
    std::lock_guard<std::mutex> lock(g_port_mutex);
    g_binder_port = port;
}

uint16_t ks_rpcb_binder_port(void)
{
    std::lock_guard<std::mutex> lock(g_port_mutex);
    return g_binder_port != 0 ? g_binder_port : KS_PMAPPORT;
}

int ks_rpcb_cache_count(void)
{
    std::shared_lock<std::shared_mutex> lock(g_cache_lock);
    return static_cast<int>(g_cache.size());
}

int ks_rpcb_cache_has(const char *host, const char *netid)
{
    cache_entry e;
    return cache_find(host, netid, &e) ? 1 : 0;
}

// Registers with the binder of this machine only, whatever the address says.
bool_t ks_rpcb_set(uint32_t prog, uint32_t vers, const ks_netconfig *nconf, const ks_netbuf *address)
{
    if (nconf == NULL) {
        set_ce(KS_RPC_UNKNOWNPROTO);
        return FALSE;
    }
    if (address == NULL) {
        set_ce(KS_RPC_UNKNOWNADDR);
        return FALSE;
    }
    ks_client *cl = local_rpcb();
    if (cl == NULL)
        return FALSE;
    ks_rpcb parms;
    parms.r_prog = prog;
    parms.r_vers = vers;
    // Borrowed from the entry and only encoded, so it is not freed below, unlike the address and
    // the owner.
    parms.r_netid = const_cast<char *>(nconf->nc_netid);
    parms.r_addr = ks_taddr2uaddr(nconf, address);
    if (parms.r_addr == NULL) {
        KS_CLNT_DESTROY(cl);
        set_ce(KS_RPC_N2AXLATEFAILURE);
        return FALSE;
    }
    parms.r_owner = owner_name();
    // Stays FALSE if the call fails, which is why the call status need not be looked at.
    bool_t result = FALSE;
    KS_CLNT_CALL(cl, KS_RPCBPROC_SET, xdr_ks_rpcb, &parms, xdr_bool_proc, &result, TOTTIMEOUT);
    KS_CLNT_DESTROY(cl);
    free(parms.r_addr);
    free(parms.r_owner);
    return result;
}

// Unlike ks_rpcb_set, a NULL entry is allowed and is sent as an empty netid.
bool_t ks_rpcb_unset(uint32_t prog, uint32_t vers, const ks_netconfig *nconf)
{
    ks_client *cl = local_rpcb();
    if (cl == NULL)
        return FALSE;
    ks_rpcb parms;
    parms.r_prog = prog;
    parms.r_vers = vers;
    parms.r_netid = const_cast<char *>(nconf != NULL ? nconf->nc_netid : "");
    parms.r_addr = const_cast<char *>("");
    parms.r_owner = owner_name();
    bool_t result = FALSE;
    KS_CLNT_CALL(cl, KS_RPCBPROC_UNSET, xdr_ks_rpcb, &parms, xdr_bool_proc, &result, TOTTIMEOUT);
    KS_CLNT_DESTROY(cl);
    free(parms.r_owner);
    return result;
}

// Tries up to three ways: the port mapper for inet, GETADDRLIST over a datagram transport for
// connection-oriented entries, then GETADDR over the transport itself. The address is freed with
// ks_free_netbuf. Only the last way can hand a client back through clp; after the others it stays
// NULL.
ks_netbuf *ks_rpcb_findaddr(uint32_t prog, uint32_t vers, const ks_netconfig *nconf, const char *host,
                            ks_client **clp)
{
    if (clp != NULL)
        *clp = NULL;
    if (nconf == NULL) {
        set_ce(KS_RPC_UNKNOWNPROTO);
        return NULL;
    }
    ks_netbuf *address = NULL;
    ks_client *cl = NULL;
    char *ua = NULL;
    bool inet = strcmp(nconf->nc_protofmly, "inet") == 0;
    if (inet) {
        /* The port mapper first, always over UDP. */
        const ks_netconfig *pmapconf = strcmp(nconf->nc_proto, "tcp") == 0 ? ks_getnetconfigent("udp") : nconf;
        ks_client *pc = getclnthandle(host, pmapconf, NULL);
        if (pc == NULL)
            return NULL;
        // 6 and 17 are the IP protocol numbers of TCP and UDP. They name the transport of the
        // wanted service, not the one that carries this query.
        ks_pmap parms{prog, vers, strcmp(nconf->nc_proto, "tcp") == 0 ? 6u : 17u, 0};
        uint32_t v2 = KS_PMAPVERS;
        // getclnthandle makes clients for version 4, so the port mapper version has to be set
        // before the call.
        KS_CLNT_CONTROL(pc, KS_CLSET_VERS, &v2);
        u_int port = 0;
        int st = KS_CLNT_CALL(pc, KS_PMAPPROC_GETPORT, xdr_ks_pmap, &parms, xdr_u_int_proc, &port, TOTTIMEOUT);
        if (st == KS_RPC_SUCCESS) {
            // Port 0 is the answer for a program that is not registered, and a value over 65535
            // does not fit a port.
            if (port == 0 || port > 65535) {
                set_ce(KS_RPC_PROGNOTREGISTERED);
            } else {
                ks_netbuf svc{};
                // The service is on the host of the binder, so the binder's address is reused with
                // only the port replaced. It is copied before the client is destroyed.
                KS_CLNT_CONTROL(pc, KS_CLGET_SVC_ADDR, &svc);
                address = copy_netbuf(&svc);
                if (address != NULL)
                    set_port(address, static_cast<uint16_t>(port));
            }
            KS_CLNT_DESTROY(pc);
            return address;
        }
        // A binder that lacks this version falls through to the newer calls below; any other
        // failure ends the search.
        if (!mismatch(st)) {
            set_ce_error(KS_RPC_PMAPFAILURE, pc);
            KS_CLNT_DESTROY(pc);
            return NULL;
        }
        KS_CLNT_DESTROY(pc);
    }
    if ((nconf->nc_semantics == KS_NC_TPI_COTS || nconf->nc_semantics == KS_NC_TPI_COTS_ORD) &&
        strcmp(nconf->nc_protofmly, "loopback") != 0) {
        /* GETADDRLIST over a visible datagram binder of the same family. */
        void *h = ks_rpc_setconf("datagram_v");
        ks_netconfig *dg;
        // The address is tested first, so no further entry is fetched once one is found.
        // Transports of another family or without a client are passed over.
        while (address == NULL && h != NULL && (dg = ks_rpc_getconf(h)) != NULL) {
            if (strcmp(dg->nc_protofmly, nconf->nc_protofmly) != 0)
                continue;
            ks_client *dc = getclnthandle(host, dg, NULL);
            if (dc == NULL)
                continue;
            ks_rpcb parms{prog, vers, const_cast<char *>(nconf->nc_netid), const_cast<char *>(""),
                          const_cast<char *>("")};
            ks_rpcb_entry_list *list = NULL;
            int st = KS_CLNT_CALL(dc, KS_RPCBPROC_GETADDRLIST, xdr_ks_rpcb, &parms, xdr_ks_rpcb_entry_list_ptr,
                                  &list, TOTTIMEOUT);
            if (st == KS_RPC_SUCCESS) {
                // An entry counts only if netid, family and protocol all match. If its address
                // cannot be parsed, the search goes on with the next one.
                for (ks_rpcb_entry_list *e = list; e != NULL && address == NULL; e = e->rpcb_entry_next) {
                    const ks_rpcb_entry &m = e->rpcb_entry_map;
                    if (strcmp(m.r_nc_netid, nconf->nc_netid) == 0 &&
                        strcmp(m.r_nc_protofmly, nconf->nc_protofmly) == 0 &&
                        strcmp(m.r_nc_proto, nconf->nc_proto) == 0)
                        address = ks_uaddr2taddr(nconf, m.r_maddr);
                }
                // Releases the nodes and their strings; the address found is a separate copy and
                // survives this.
                xdr_free(reinterpret_cast<xdrproc_t>(xdr_ks_rpcb_entry_list_ptr), reinterpret_cast<char *>(&list));
            }
            KS_CLNT_DESTROY(dc);
        }
        if (h != NULL)
            ks_rpc_endconf(h);
        if (address != NULL)
            return address;
    }
    // The binder's own universal address is asked for as well, and is sent along as r_addr in the
    // query.
    cl = getclnthandle(host, nconf, &ua);
    if (cl == NULL)
        return NULL;
    ks_rpcb parms{prog, vers, const_cast<char *>(nconf->nc_netid), ua != NULL ? ua : const_cast<char *>(""),
                  const_cast<char *>("")};
    // Starts with the newest version and steps down while the binder reports a mismatch.
    for (uint32_t v = KS_RPCBVERS4; v >= KS_RPCBVERS; --v) {
        KS_CLNT_CONTROL(cl, KS_CLSET_VERS, &v);
        char *reply = NULL;
        int st = KS_CLNT_CALL(cl, KS_RPCBPROC_GETADDR, xdr_ks_rpcb, &parms, xdr_bstr, &reply, TOTTIMEOUT);
        if (st == KS_RPC_SUCCESS) {
            // The call succeeded, but an empty address means that nothing is registered.
            if (reply == NULL || *reply == '\0')
                set_ce(KS_RPC_PROGNOTREGISTERED);
            else if ((address = ks_uaddr2taddr(nconf, reply)) == NULL)
                set_ce(KS_RPC_N2AXLATEFAILURE);
            free(reply);
            break;
        }
        // At the oldest version there is nothing left to try, so even a mismatch is reported.
        if (!mismatch(st) || v == KS_RPCBVERS) {
            set_ce_error(KS_RPC_PMAPFAILURE, cl);
            break;
        }
    }
    // Freed only after the loop, because parms points to it on each try.
    free(ua);
    // A connected client is passed on only together with an address, and then the caller must
    // destroy it. In other cases it ends here.
    if (address != NULL && clp != NULL &&
        (nconf->nc_semantics == KS_NC_TPI_COTS || nconf->nc_semantics == KS_NC_TPI_COTS_ORD))
        *clp = cl;
    else
        KS_CLNT_DESTROY(cl);
    return address;
}

bool_t ks_rpcb_getaddr(uint32_t prog, uint32_t vers, const ks_netconfig *nconf, ks_netbuf *address,
                       const char *host)
{
    ks_netbuf *na = ks_rpcb_findaddr(prog, vers, nconf, host, NULL);
    if (na == NULL)
        return FALSE;
    // An address too long for the caller's buffer is refused whole, not cut.
    if (address == NULL || na->len > address->maxlen) {
        set_ce(KS_RPC_FAILED);
        ks_free_netbuf(na);
        return FALSE;
    }
    memcpy(address->buf, na->buf, na->len);
    address->len = na->len;
    ks_free_netbuf(na);
    return TRUE;
}

// Asks with version 4 first and steps down on a mismatch. NULL may mean an empty list as well as a
// failure. A list is released by running its codec with XDR_FREE.
ks_rpcblist *ks_rpcb_getmaps(const ks_netconfig *nconf, const char *host)
{
    ks_client *cl = getclnthandle(host, nconf, NULL);
    if (cl == NULL)
        return NULL;
    ks_rpcblist *list = NULL;
    for (uint32_t v = KS_RPCBVERS4; v >= KS_RPCBVERS; --v) {
        KS_CLNT_CONTROL(cl, KS_CLSET_VERS, &v);
        int st = KS_CLNT_CALL(cl, KS_RPCBPROC_DUMP, xdr_nothing_void, NULL, xdr_ks_rpcblist_ptr, &list, TOTTIMEOUT);
        if (st == KS_RPC_SUCCESS)
            break;
        if (!mismatch(st) || v == KS_RPCBVERS) {
            set_ce_error(KS_RPC_PMAPFAILURE, cl);
            break;
        }
    }
    KS_CLNT_DESTROY(cl);
    return list;
}

// Has the binder on host call the procedure on behalf of the caller. The result is an RPC status,
// with the results in res and, if addr_out is given, the address of the service that answered.
int ks_rpcb_rmtcall(const ks_netconfig *nconf, const char *host, uint32_t prog, uint32_t vers, uint32_t proc,
                    xdrproc_t xdr_args, void *args, xdrproc_t xdr_res, void *res, struct timeval timeout,
                    ks_netbuf *addr_out)
{
    ks_client *cl = getclnthandle(host, nconf, NULL);
    if (cl == NULL)
        return KS_RPC_FAILED;
    int st = KS_RPC_FAILED;
    for (uint32_t v = KS_RPCBVERS4; v >= KS_RPCBVERS; --v) {
        KS_CLNT_CONTROL(cl, KS_CLSET_VERS, &v);
        // Both records are built anew for each version, so nothing from a failed try is carried
        // over.
        ks_rpcb_rmtcallargs a{prog, vers, proc, xdr_args, args, NULL, 0};
        ks_rpcb_rmtcallres r{NULL, 0, xdr_res, res, NULL};
        st = KS_CLNT_CALL(cl, KS_RPCBPROC_CALLIT, xdr_ks_rpcb_rmtcallargs, &a, xdr_ks_rpcb_rmtcallres, &r, timeout);
        if (st == KS_RPC_SUCCESS && addr_out != NULL) {
            ks_netbuf *na = ks_uaddr2taddr(nconf, r.addr);
            if (na == NULL) {
                // The remote call itself has succeeded by now, so res may be filled although a
                // failure is returned. The same holds for an addr_out that is too small.
                st = KS_RPC_N2AXLATEFAILURE;
            } else {
                if (na->len > addr_out->maxlen) {
                    st = KS_RPC_FAILED;
                } else {
                    memcpy(addr_out->buf, na->buf, na->len);
                    addr_out->len = na->len;
                }
                ks_free_netbuf(na);
            }
        }
        // Allocated by the decoder; after a failed try it may still be NULL, which free accepts.
        free(r.addr);
        if (!mismatch(st) || v == KS_RPCBVERS)
            break;
    }
    KS_CLNT_DESTROY(cl);
    return st;
}

// Without a host the local clock is used and no binder is asked. For a host, *timep is written
// only on success.
bool_t ks_rpcb_gettime(const char *host, time_t *timep)
{
    if (host == NULL) {
        *timep = static_cast<time_t>(unix_nt_time(NULL));
        return TRUE;
    }
    void *h = ks_rpc_setconf("netpath");
    if (h == NULL)
        return FALSE;
    ks_client *cl = NULL;
    ks_netconfig *nc;
    // Takes the first transport of the netpath on which a client for the host can be made.
    while (cl == NULL && (nc = ks_rpc_getconf(h)) != NULL)
        cl = getclnthandle(host, nc, NULL);
    ks_rpc_endconf(h);
    if (cl == NULL)
        return FALSE;
    int st = KS_RPC_FAILED;
    // The time travels as an unsigned 32-bit count and is widened to time_t afterwards.
    u_int t = 0;
    for (uint32_t v = KS_RPCBVERS4; v >= KS_RPCBVERS; --v) {
        KS_CLNT_CONTROL(cl, KS_CLSET_VERS, &v);
        st = KS_CLNT_CALL(cl, KS_RPCBPROC_GETTIME, xdr_nothing_void, NULL, xdr_u_int_proc, &t, TOTTIMEOUT);
        if (!mismatch(st) || v == KS_RPCBVERS)
            break;
    }
    KS_CLNT_DESTROY(cl);
    if (st == KS_RPC_SUCCESS)
        *timep = static_cast<time_t>(t);
    return st == KS_RPC_SUCCESS;
}

// Lets the local binder do the translation, unlike ks_taddr2uaddr, which works in the process. The
// entry is only checked for NULL and not sent. The caller frees the text; it is NULL when the call
// fails without a reply.
char *ks_rpcb_taddr2uaddr(ks_netconfig *nconf, ks_netbuf *address)
{
    if (nconf == NULL) {
        set_ce(KS_RPC_UNKNOWNPROTO);
        return NULL;
    }
    if (address == NULL) {
        set_ce(KS_RPC_UNKNOWNADDR);
        return NULL;
    }
    ks_client *cl = local_rpcb();
    if (cl == NULL)
        return NULL;
    char *uaddr = NULL;
    KS_CLNT_CALL(cl, KS_RPCBPROC_TADDR2UADDR, xdr_ks_netbuf, address, xdr_bstr, &uaddr, TOTTIMEOUT);
    KS_CLNT_DESTROY(cl);
    return uaddr;
}

// Counterpart of ks_rpcb_taddr2uaddr, also answered by the local binder. The result is freed with
// ks_free_netbuf.
ks_netbuf *ks_rpcb_uaddr2taddr(ks_netconfig *nconf, char *uaddr)
{
    if (nconf == NULL) {
        set_ce(KS_RPC_UNKNOWNPROTO);
        return NULL;
    }
    if (uaddr == NULL) {
        set_ce(KS_RPC_UNKNOWNADDR);
        return NULL;
    }
    ks_client *cl = local_rpcb();
    if (cl == NULL)
        return NULL;
    // Zeroed so that the decoder finds a NULL buffer and allocates one.
    ks_netbuf *nb = static_cast<ks_netbuf *>(calloc(1, sizeof *nb));
    if (nb != NULL &&
        KS_CLNT_CALL(cl, KS_RPCBPROC_UADDR2TADDR, xdr_bstr, &uaddr, xdr_ks_netbuf, nb, TOTTIMEOUT) !=
            KS_RPC_SUCCESS) {
        // A reply that failed half way may have left a buffer behind, so it is freed before the
        // record that points to it.
        free(nb->buf);
        free(nb);
        nb = NULL;
    }
    KS_CLNT_DESTROY(cl);
    return nb;
}
