/* Transport selection, socket descriptions, the creation error, local port
 * binding and the warning printers of the RPC layer. */
#include "ks/ks_netconfig.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "ks_netconfig_private.h"
#include "nt/nt_env.h"

namespace {

// Walk position in ks_netconfig_table. It is allocated with calloc and released with free, so it
// must stay a plain type without constructors.
struct nc_cursor {
    int index;
};

// The transports chosen by ks_rpc_setconf and the place of the next one to hand out. The pointers
// lead into ks_netconfig_table, so deleting the handle frees only the list.
struct conf_handle {
    std::vector<ks_netconfig *> entries;
    size_t next;
};

bool is_inet(const ks_netconfig *nc)
{
    return strcmp(nc->nc_protofmly, "inet") == 0 || strcmp(nc->nc_protofmly, "inet6") == 0;
}

/* NETPATH: colon-separated netids; a backslash escapes a following colon or
 * backslash. */
void netpath_entries(const char *path, std::vector<ks_netconfig *> &out)
{
    std::string name;
    // Looks up the name collected so far and starts a new one. Empty components, as in "udp::tcp",
    // and unknown netids are skipped without an error.
    auto flush = [&]() {
        if (!name.empty()) {
            ks_netconfig *nc = ks_getnetconfigent(name.c_str());
            if (nc != NULL)
                out.push_back(nc);
        }
        name.clear();
    };
    for (const char *p = path; *p != '\0'; ++p) {
        // The name a\:b is read as a:b, because the escaped character is appended without being
        // taken as a separator. A backslash before anything else, or at the very end, is kept as
        // it is.
        if (*p == '\\' && (p[1] == ':' || p[1] == '\\')) {
            name += *++p;
        } else if (*p == ':') {
            flush();
        } else {
            name += *p;
        }
    }
    // The last name has no colon after it and would be lost without this call.
    flush();
}

// One error per thread, so a failure in one thread does not overwrite what another is about to
// read.
thread_local ks_rpc_createerr t_createerr;

std::mutex g_port_mutex;
bool g_port_started;
uint16_t g_port;

// Hands out ports from 49152 to 65535 in turn, shared by all threads. The first comes from the
// clock: 20000 ms leaves 3616 after the mask, which gives 52768. Later calls add one, and 65535 is
// followed by 49152, since a plain increment would wrap to 0.
uint16_t next_port()
{
    std::lock_guard<std::mutex> lock(g_port_mutex);
    if (!g_port_started) {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        uint64_t ticks = static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
        g_port = static_cast<uint16_t>((ticks & 0x3FFF) | 0xC000);
        g_port_started = true;
    } else {
        g_port = g_port == 65535 ? 49152 : static_cast<uint16_t>(g_port + 1);
    }
    return g_port;
}

} // namespace

// Exact, case-sensitive lookup. The result points into the shared table, so a change made through
// it is seen by everyone.
ks_netconfig *ks_getnetconfigent(const char *netid)
{
    if (netid == NULL)
        return NULL;
    for (ks_netconfig &nc : ks_netconfig_table)
        if (strcmp(nc.nc_netid, netid) == 0)
            return &nc;
    return NULL;
}

// Does nothing, because entries belong to ks_netconfig_table and were not allocated for the
// caller.
void ks_freenetconfigent(ks_netconfig *) {}

// The zeroed cursor starts at the first entry. If the allocation fails, the NULL returned here
// makes ks_getnetconfig report the end at once.
void *ks_setnetconfig(void)
{
    nc_cursor *c = static_cast<nc_cursor *>(calloc(1, sizeof *c));
    return c;
}

ks_netconfig *ks_getnetconfig(void *handle)
{
    nc_cursor *c = static_cast<nc_cursor *>(handle);
    if (c == NULL || c->index >= KS_NETCONFIG_COUNT)
        return NULL;
    return &ks_netconfig_table[c->index++];
}

int ks_endnetconfig(void *handle)
{
    free(handle);
    return 0;
}

// Maps a nettype name to its code, ignoring case. NULL and the empty string count as netpath; 0
// means unknown and makes ks_rpc_setconf fail.
int ks_rpc_nettype(const char *name)
{
    if (name == NULL || *name == '\0')
        return KS_NETTYPE_NETPATH;
    for (const ks_nettype_name &n : ks_nettype_names)
        if (strcasecmp(n.name, name) == 0)
            return n.type;
    return 0;
}

// Collects the matching transports up front, in the order in which ks_rpc_getconf will return
// them. NULL means an unknown nettype; a known one without matches gives a valid but empty handle.
// Release the handle with ks_rpc_endconf.
void *ks_rpc_setconf(const char *nettype)
{
    int type = ks_rpc_nettype(nettype);
    if (type == 0)
        return NULL;
    conf_handle *h = new conf_handle();
    h->next = 0;
    for (ks_netconfig &nc : ks_netconfig_table) {
        bool visible = (nc.nc_flag & KS_NC_VISIBLE) != 0;
        bool circuit = nc.nc_semantics == KS_NC_TPI_COTS || nc.nc_semantics == KS_NC_TPI_COTS_ORD;
        bool datagram = nc.nc_semantics == KS_NC_TPI_CLTS;
        switch (type) {
        // Filled in after the loop, because its order comes from the variable and not from the
        // table.
        case KS_NETTYPE_NETPATH:
            break;
        case KS_NETTYPE_VISIBLE:
            if (visible)
                h->entries.push_back(&nc);
            break;
        case KS_NETTYPE_CIRCUIT_V:
            if (visible && circuit)
                h->entries.push_back(&nc);
            break;
        case KS_NETTYPE_DATAGRAM_V:
            if (visible && datagram)
                h->entries.push_back(&nc);
            break;
        case KS_NETTYPE_CIRCUIT_N:
            if (circuit)
                h->entries.push_back(&nc);
            break;
        case KS_NETTYPE_DATAGRAM_N:
            if (datagram)
                h->entries.push_back(&nc);
            break;
        // Takes IPv4 and IPv6 entries alike, whether or not they are flagged visible.
        case KS_NETTYPE_TCP:
        case KS_NETTYPE_UDP:
            if (is_inet(&nc) && strcmp(nc.nc_proto, type == KS_NETTYPE_TCP ? "tcp" : "udp") == 0)
                h->entries.push_back(&nc);
            break;
        }
    }
    if (type == KS_NETTYPE_NETPATH) {
        char buf[1024];
        // The visible entries are used only if no value is obtained. A value that names no known
        // transport leaves the list empty.
        if (nt_getenv("NETPATH", buf, sizeof buf, NULL) != NULL) {
            netpath_entries(buf, h->entries);
        } else {
            for (ks_netconfig &nc : ks_netconfig_table)
                if (nc.nc_flag & KS_NC_VISIBLE)
                    h->entries.push_back(&nc);
        }
    }
    return h;
}

ks_netconfig *ks_rpc_getconf(void *handle)
{
    conf_handle *h = static_cast<conf_handle *>(handle);
    if (h == NULL || h->next >= h->entries.size())
        return NULL;
    return h->entries[h->next++];
}

// The entries handed out earlier remain usable, as only the list of pointers is deleted.
void ks_rpc_endconf(void *handle)
{
    delete static_cast<conf_handle *>(handle);
}

// Matches IPv4 entries only, unlike is_inet, which also accepts "inet6". compat_create depends on
// this, since it works with sockaddr_in addresses.
ks_netconfig *ks_rpc_getconfip(const char *proto)
{
    for (ks_netconfig &nc : ks_netconfig_table)
        if (strcmp(nc.nc_protofmly, "inet") == 0 && strcmp(nc.nc_proto, proto) == 0)
            return &nc;
    return NULL;
}

// A size of 0 selects the default for the protocol; larger requests are capped, so 300000 becomes
// 262144. The descriptor is not looked at.
u_int ks_rpc_get_t_size(int, int proto, int size)
{
    const int max = 262144;
    if (size == 0) {
        if (proto == IPPROTO_TCP)
            return 8192;
        if (proto == IPPROTO_UDP)
            return 8800;
        return 9000;
    }
    return static_cast<u_int>(size > max ? max : size);
}

// 16 and 28 are the sizes of sockaddr_in and sockaddr_in6; other families get a roomy 1024.
static int alen_of(int af)
{
    return af == AF_INET ? 16 : af == AF_INET6 ? 28 : 1024;
}

// Describes an open socket by asking the kernel. Returns 1 on success; on 0 *si has not been
// touched, as it is written only after every check has passed.
int ks_rpc_fd2sockinfo(int fd, ks_sockinfo *si)
{
    int af, type, proto;
    socklen_t len = sizeof(int);
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &af, &len) != 0)
        return 0;
    // getsockopt stores the actual length in len, so it is set again before each query.
    len = sizeof(int);
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0)
        return 0;
    len = sizeof(int);
    if (getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &proto, &len) != 0)
        return 0;
    if (type != SOCK_STREAM && type != SOCK_DGRAM)
        return 0;
    si->si_af = af;
    si->si_socktype = type;
    si->si_proto = proto;
    si->si_alen = alen_of(af);
    return 1;
}

// Fills *si field by field, so after a return of 0 it may be half written and must not be used.
int ks_rpc_nconf2sockinfo(const ks_netconfig *nconf, ks_sockinfo *si)
{
    if (nconf == NULL)
        return 0;
    if (strcmp(nconf->nc_protofmly, "inet") == 0)
        si->si_af = AF_INET;
    else if (strcmp(nconf->nc_protofmly, "inet6") == 0)
        si->si_af = AF_INET6;
    else
        return 0;
    if (strcmp(nconf->nc_proto, "tcp") == 0)
        si->si_proto = IPPROTO_TCP;
    else if (strcmp(nconf->nc_proto, "udp") == 0)
        si->si_proto = IPPROTO_UDP;
    else
        return 0;
    switch (nconf->nc_semantics) {
    case KS_NC_TPI_CLTS:
        si->si_socktype = SOCK_DGRAM;
        break;
    case KS_NC_TPI_COTS:
    case KS_NC_TPI_COTS_ORD:
        si->si_socktype = SOCK_STREAM;
        break;
    case KS_NC_TPI_RAW:
        si->si_socktype = SOCK_RAW;
        break;
    default:
        return 0;
    }
    si->si_alen = alen_of(si->si_af);
    return 1;
}

int ks_rpc_nconf2fd(const ks_netconfig *nconf)
{
    ks_sockinfo si;
    if (!ks_rpc_nconf2sockinfo(nconf, &si))
        return -1;
    // The close-on-exec flag is set as the socket is created, which leaves no moment in which
    // another thread's fork and exec could inherit it.
    return socket(si.si_af, si.si_socktype | SOCK_CLOEXEC, si.si_proto);
}

ks_rpc_createerr *ks_rpc_get_createerr(void)
{
    return &t_createerr;
}

int ks_bindresvport(int fd, struct sockaddr_in *address, const struct sockaddr *peer)
{
    return ks_bindresvport_sa(fd, reinterpret_cast<struct sockaddr *>(address), peer);
}

// Binds fd to a port from next_port. With a NULL address a local one of the socket's own family is
// used; an address passed in has its port overwritten with the last one tried. Returns 0, or -1 if
// a query fails, the family is not IPv4 or IPv6, or no port could be bound.
int ks_bindresvport_sa(int fd, struct sockaddr *address, const struct sockaddr *peer)
{
    struct sockaddr_storage local;
    int af, type;
    socklen_t len = sizeof(int);
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0)
        return -1;
    if (address == NULL) {
        len = sizeof(int);
        if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &af, &len) != 0)
            return -1;
        // Zeroing also makes this the wildcard address, so without a further change the bind
        // covers all local interfaces.
        memset(&local, 0, sizeof local);
        local.ss_family = static_cast<sa_family_t>(af);
        address = reinterpret_cast<struct sockaddr *>(&local);
    }
    af = address->sa_family;
    socklen_t salen;
    in_port_t *port;
    if (af == AF_INET) {
        salen = sizeof(struct sockaddr_in);
        port = &reinterpret_cast<struct sockaddr_in *>(address)->sin_port;
    } else if (af == AF_INET6) {
        salen = sizeof(struct sockaddr_in6);
        port = &reinterpret_cast<struct sockaddr_in6 *>(address)->sin6_port;
    } else {
        errno = EAFNOSUPPORT;
        return -1;
    }
    if (type == SOCK_DGRAM && peer != NULL && peer->sa_family == af) {
        if (af == AF_INET)
            reinterpret_cast<struct sockaddr_in *>(address)->sin_addr =
                reinterpret_cast<const struct sockaddr_in *>(peer)->sin_addr;
        else
            reinterpret_cast<struct sockaddr_in6 *>(address)->sin6_addr =
                reinterpret_cast<const struct sockaddr_in6 *>(peer)->sin6_addr;
    }
    // 16384 is the number of ports from 49152 to 65535, so one call goes round the range at most
    // once. Errors other than a taken port end the loop, as another port would not cure them.
    for (int i = 0; i < 16384; ++i) {
        *port = htons(next_port());
        if (bind(fd, address, salen) == 0)
            return 0;
        if (errno != EADDRINUSE)
            return -1;
    }
    return -1;
}

void ks_warnx(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    fputc('\n', stderr);
}

void ks_warn(const char *format, ...)
{
    // Saved first, because printing the message may change errno before it is turned into text.
    // With ENOENT, the format "open" prints "open:No such file or directory".
    int err = errno;
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    fprintf(stderr, ":%s\n", strerror(err));
}
