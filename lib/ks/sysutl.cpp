// System utilities: host, addresses, sockets, mask, shell, platform.
#include "ks/sysutl.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "ks/credutl_acct.h"
#include "ks/fileutl_name.h"
#include "ks/ks_tls.h"
#include "ks/imsg.h"
#include "ks/pfm.h"
#include "ks/stg.h"
#include "ks/strutl.h"
#include "nt/nt_env.h"
#include "nt/nt_unix.h"
#include "sysutl_private.h"

namespace {

// Rows of the catalogue.
enum {
    // These numbers go to imsg_print together with table(), so they must stay in step with the
    // catalogue that table() returns.
    kRowUnknownUser = 6,
    kRowUnknownGroup = 7,
    kRowAccept = 11,
    kRowSocket = 12,
    kRowBind = 13,
    kRowGetsockname = 14,
    kRowConnect = 15,
    kRowListen = 16,
    kRowGetUmask = 38,
    kRowSetUmask = 39,
};

// Recursion matters here: sysutl_initialize_umask calls sysutl_get_umask with the umask lock
// already held, and a caller inside sysutl_lock may still use functions that take g_lock
// themselves.
struct RecursiveMutex {
    RecursiveMutex()
    {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
        pthread_mutex_init(&mu, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    pthread_mutex_t mu;
};

// The sysutl lock: host caches, shell cache, name-type switch, spawning.
RecursiveMutex g_lock;
// Null until the first lookup. It then holds either a strdup copy or the constant
// sysutl_unknown_host, so it must not be freed.
char *g_hostname = nullptr;
// Zero means no address found yet, so a failed lookup is tried again at the next call.
uint32_t g_hostid = 0;
bool g_shell_done = false;
int g_shell_result = 0;
char g_shell_path[SYSUTL_SHELL_PATH_SIZE];
char g_shell_name[SYSUTL_SHELL_NAME_SIZE];
const char kShellFlag[] = "-c";
const char kDefaultShell[] = "/bin/sh";

// The umask lock spans a set-restore pair.
RecursiveMutex g_umask_lock;
// Recorded means the process mask was read, initialised means it was chosen here, and set means a
// set-restore pair is open.
bool g_umask_recorded = false;
bool g_umask_initialised = false;
bool g_umask_set = false;
// The mask sysutl_get_umask reports. It is not updated while a temporary mask is in force;
// g_umask_previous holds what the restore puts back.
mode_t g_umask_saved = 0;
mode_t g_umask_previous = 0;

const imsg_msg_table *table() { return _sysutl_ks_msg_table_adr(); }

struct Guard {
    explicit Guard(RecursiveMutex &m) : m_(m) { pthread_mutex_lock(&m_.mu); }
    ~Guard() { pthread_mutex_unlock(&m_.mu); }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;
    RecursiveMutex &m_;
};

// QVEL_IP_VERSION, read at each lookup: 4 or 6 restrict the family.
int family_switch()
{
    char buf[256];
    if (nt_getenv("QVEL_IP_VERSION", buf, sizeof buf, nullptr) == nullptr)
        return AF_UNSPEC;
    long v;
    if (strutl_strtol(buf, 10, &v) != 0)
        return AF_UNSPEC;
    // An unset variable, text that does not convert, or another number such as 5 leaves both
    // families allowed.
    return v == 4 ? AF_INET : v == 6 ? AF_INET6 : AF_UNSPEC;
}

// Returns 0, the getaddrinfo code, or SYSUTL_NO_ADDRESS for a success with an empty list. After 0
// the caller owns the list and must release it with freeaddrinfo; after a failure it is null.
int lookup(const char *host, const char *service, int socktype, int flags, struct addrinfo **list)
{
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = family_switch();
    hints.ai_socktype = socktype;
    hints.ai_flags = flags;
    *list = nullptr;
    int rc = getaddrinfo(host, service, &hints, list);
    if (rc != 0) {
        *list = nullptr;
        return rc;
    }
    if (*list == nullptr)
        return SYSUTL_NO_ADDRESS;
    return 0;
}

int host_addr(const char *host, const char *service, int socktype, bool numeric_only, struct addrinfo **list)
{
    // The text is first tried as a literal address, which needs no name service. Only when that
    // fails, and the caller allows names, does the second lookup go to the resolver.
    int rc = lookup(host, service, socktype, AI_NUMERICHOST, list);
    if (rc == 0 || numeric_only)
        return rc;
    return lookup(host, service, socktype, 0, list);
}

bool v4mapped_bytes(const uint8_t *a)
{
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(a, prefix, 12) == 0;
}

int name_info(const struct sockaddr *address, size_t host_size, char *host, size_t service_size, char *service,
              int flags)
{
    // A null address or a family other than IPv4 and IPv6 has size 0 and is turned into EAI_FAMILY
    // without calling getnameinfo.
    size_t len = address == nullptr ? 0 : sysutl_sockaddr_size(address);
    int rc = len == 0 ? EAI_FAMILY
                      : getnameinfo(address, socklen_t(len), host, socklen_t(host_size), service,
                                    socklen_t(service_size), flags);
    if (rc != 0) {
        // On failure the host buffer still gets a printable placeholder, but nothing is written to
        // the service buffer here, so callers must not read it after a result of 1.
        if (host != nullptr && host_size > 0)
            std::snprintf(host, host_size, "%s", sysutl_unresolvable_numeric);
        return 1;
    }
    return 0;
}

int set_cloexec(int fd, int flag)
{
    // The current flags are read first so that only FD_CLOEXEC changes and the other descriptor
    // flags survive.
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0)
        return 1;
    int want = flag ? flags | FD_CLOEXEC : flags & ~FD_CLOEXEC;
    return fcntl(fd, F_SETFD, want) < 0 ? 1 : 0;
}

void pipe_error(int row, int e) { imsg_print(IMSG_KIND_ERROR, table(), row, imsg_strerror(e)); }

} // namespace

extern "C" {

// Hands the file's own g_lock to outside callers, who must pair it with sysutl_unlock on the same
// thread. While it is held, other threads wait in the host, shell and name-type functions.
void sysutl_lock(void) { pthread_mutex_lock(&g_lock.mu); }
void sysutl_unlock(void) { pthread_mutex_unlock(&g_lock.mu); }

const char *sysutl_myhostname(void)
{
    Guard g(g_lock);
    if (g_hostname == nullptr) {
        char name[1024];
        if (gethostname(name, sizeof name) != 0 || name[0] == '\0')
            g_hostname = const_cast<char *>(sysutl_unknown_host);
        else {
            // gethostname need not terminate a name that was cut to fit, so the last byte is
            // forced to zero before strdup reads it.
            name[sizeof name - 1] = '\0';
            g_hostname = strdup(name);
            // Out of memory leaves g_hostname null, so this call answers with the placeholder and
            // a later call tries again. A failed gethostname, by contrast, caches the placeholder
            // for good.
            if (g_hostname == nullptr)
                return sysutl_unknown_host;
        }
    }
    return g_hostname;
}

uint32_t sysutl_myhostid(void)
{
    const char *host = sysutl_myhostname();
    // The lock stays held across the address lookup, so a slow resolver also delays other users of
    // g_lock.
    Guard g(g_lock);
    if (g_hostid != 0)
        return g_hostid;
    struct addrinfo *list = nullptr;
    if (host_addr(host, nullptr, 0, false, &list) == 0) {
        for (struct addrinfo *a = list; a != nullptr; a = a->ai_next) {
            if (a->ai_family == AF_INET) {
                std::memcpy(&g_hostid, &reinterpret_cast<struct sockaddr_in *>(a->ai_addr)->sin_addr, 4);
                break;
            }
        }
        // With no usable IPv4 entry, the last four bytes of the first address stand in, provided
        // that one is IPv6.
        if (g_hostid == 0 && list->ai_family == AF_INET6)
            std::memcpy(&g_hostid, reinterpret_cast<struct sockaddr_in6 *>(list->ai_addr)->sin6_addr.s6_addr + 12, 4);
        freeaddrinfo(list);
    }
    return g_hostid;
}

// The buffer must hold SYSUTL_HOST_CANON_SIZE bytes, since that size is assumed and not passed. It
// is filled in both outcomes: with the canonical name and result 0, or with a placeholder and
// result 1.
int sysutl_host_canonical(const char *host, char *buffer)
{
    if (host == nullptr)
        pfm_assert_fail("hostname != NULL", "lib/ks/sysutl", __LINE__);
    struct addrinfo *list = nullptr;
    if (lookup(host, nullptr, SOCK_STREAM, AI_CANONNAME, &list) == 0 && list->ai_canonname != nullptr) {
        std::snprintf(buffer, SYSUTL_HOST_CANON_SIZE, "%s", list->ai_canonname);
        freeaddrinfo(list);
        return 0;
    }
    // The list is non-null here when the lookup worked but gave no canonical name, and it still
    // has to be freed.
    if (list != nullptr)
        freeaddrinfo(list);
    std::snprintf(buffer, SYSUTL_HOST_CANON_SIZE, "%s", sysutl_unresolvable_canonical);
    return 1;
}

int sysutl_host_addr(const char *host, const char *service, int socktype, struct addrinfo **list)
{
    return host_addr(host, service, socktype, false, list);
}

int sysutl_host_addr_numeric(const char *host, struct addrinfo **list)
{
    return host_addr(host, nullptr, 0, true, list);
}

int sysutl_host_name(const struct sockaddr *address, size_t host_size, char *host, size_t service_size,
                     char *service)
{
    return name_info(address, host_size, host, service_size, service, 0);
}

int sysutl_host_numeric(const struct sockaddr *address, size_t host_size, char *host, size_t service_size,
                        char *service)
{
    return name_info(address, host_size, host, service_size, service, NI_NUMERICHOST | NI_NUMERICSERV);
}

char *sysutl_sockaddr_to_str(const struct sockaddr *address, size_t size, char *buffer)
{
    char host[NI_MAXHOST], service[NI_MAXSERV];
    if (sysutl_host_numeric(address, sizeof host, host, sizeof service, service) == 0)
        std::snprintf(buffer, size, "[%s]:%s", host, service);
    else
        std::snprintf(buffer, size, "%s", sysutl_unresolvable_address);
    return buffer;
}

int sysutl_is_addr_v4mapped(const struct sockaddr *address)
{
    if (address == nullptr || address->sa_family != AF_INET6)
        return 0;
    return v4mapped_bytes(reinterpret_cast<const struct sockaddr_in6 *>(address)->sin6_addr.s6_addr) ? 1 : 0;
}

// Checks the family only, not the mapped prefix: any IPv6 address yields its last four bytes. Use
// sysutl_is_addr_v4mapped to learn whether those bytes are an IPv4 address.
int sysutl_get_v4mapped_addr(const struct sockaddr *address, uint8_t out[4])
{
    if (address == nullptr || address->sa_family != AF_INET6)
        return 1;
    std::memcpy(out, reinterpret_cast<const struct sockaddr_in6 *>(address)->sin6_addr.s6_addr + 12, 4);
    return 0;
}

// Writes only the family and the address, so the port, flow label and scope in the output keep
// whatever they held. The input is taken to be IPv4 without a check, and the output needs room for
// a sockaddr_in6.
void sysutl_set_ipv4_as_ipv6mapped(const struct sockaddr *ipv4, struct sockaddr *ipv6)
{
    struct sockaddr_in6 *out = reinterpret_cast<struct sockaddr_in6 *>(ipv6);
    const struct sockaddr_in *in = reinterpret_cast<const struct sockaddr_in *>(ipv4);
    out->sin6_family = AF_INET6;
    std::memset(out->sin6_addr.s6_addr, 0, 10);
    out->sin6_addr.s6_addr[10] = out->sin6_addr.s6_addr[11] = 0xFF;
    std::memcpy(out->sin6_addr.s6_addr + 12, &in->sin_addr, 4);
}

// The output needs room for the structure of the input's family. A null input or another family
// returns 1 and leaves the output untouched.
int sysutl_copy_sockaddr(struct sockaddr *out, const struct sockaddr *in)
{
    size_t n = sysutl_sockaddr_size(in);
    if (n == 0)
        return 1;
    std::memcpy(out, in, n);
    return 0;
}

int sysutl_sockaddr_equal(const struct sockaddr *a, const struct sockaddr *b)
{
    size_t n = sysutl_sockaddr_size(a);
    // The length comes from a alone, so the families must match before memcmp; otherwise an IPv6
    // length could read past a shorter IPv4 structure. The whole structure is compared, port
    // included.
    return n != 0 && a->sa_family == b->sa_family && std::memcmp(a, b, n) == 0 ? 1 : 0;
}

int sysutl_sockaddr_host_equal(const struct sockaddr *a, const struct sockaddr *b)
{
    if (a == nullptr || b == nullptr || a->sa_family != b->sa_family)
        return 0;
    if (a->sa_family == AF_INET)
        return std::memcmp(&reinterpret_cast<const struct sockaddr_in *>(a)->sin_addr,
                           &reinterpret_cast<const struct sockaddr_in *>(b)->sin_addr, 4) == 0;
    if (a->sa_family == AF_INET6)
        return std::memcmp(&reinterpret_cast<const struct sockaddr_in6 *>(a)->sin6_addr,
                           &reinterpret_cast<const struct sockaddr_in6 *>(b)->sin6_addr, 16) == 0;
    return 0;
}

// Zero doubles as the sign for a null or unsupported address, and name_info, sysutl_copy_sockaddr
// and sysutl_sockaddr_equal rely on it to refuse such input.
size_t sysutl_sockaddr_size(const struct sockaddr *address)
{
    if (address == nullptr)
        return 0;
    switch (address->sa_family) {
    case AF_INET:
        return sizeof(struct sockaddr_in);
    case AF_INET6:
        return sizeof(struct sockaddr_in6);
    default:
        return 0;
    }
}

// The port is stored without swapping bytes, so it must already be in network order: pass
// htons(80), not 80. sysutl_sockaddr_get_port hands it back in the same order.
int sysutl_sockaddr_set_port(struct sockaddr *address, uint16_t port)
{
    if (address == nullptr)
        return 1;
    if (address->sa_family == AF_INET)
        reinterpret_cast<struct sockaddr_in *>(address)->sin_port = port;
    else if (address->sa_family == AF_INET6)
        reinterpret_cast<struct sockaddr_in6 *>(address)->sin6_port = port;
    else
        return 1;
    return 0;
}

int sysutl_sockaddr_get_port(const struct sockaddr *address, uint16_t *port)
{
    if (address == nullptr)
        return 1;
    if (address->sa_family == AF_INET)
        *port = reinterpret_cast<const struct sockaddr_in *>(address)->sin_port;
    else if (address->sa_family == AF_INET6)
        *port = reinterpret_cast<const struct sockaddr_in6 *>(address)->sin6_port;
    else
        return 1;
    return 0;
}

// Zeroing the structure first also sets the port to 0, which lets a later bind choose a free one;
// sysutl_pipe depends on that. Families other than IPv4 and IPv6 return 1 with the output
// untouched.
static int address_init(int family, struct sockaddr *out, bool loopback)
{
    if (family == AF_INET) {
        struct sockaddr_in *a = reinterpret_cast<struct sockaddr_in *>(out);
        std::memset(a, 0, sizeof *a);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(loopback ? INADDR_LOOPBACK : INADDR_ANY);
        return 0;
    }
    if (family == AF_INET6) {
        struct sockaddr_in6 *a = reinterpret_cast<struct sockaddr_in6 *>(out);
        std::memset(a, 0, sizeof *a);
        a->sin6_family = AF_INET6;
        a->sin6_addr = loopback ? in6addr_loopback : in6addr_any;
        return 0;
    }
    return 1;
}

int sysutl_sockaddr_any_init(int family, struct sockaddr *out) { return address_init(family, out, false); }
int sysutl_sockaddr_loopback_init(int family, struct sockaddr *out) { return address_init(family, out, true); }

int sysutl_sa_family_to_ks_addrfamily(int family)
{
    return family == AF_INET ? SYSUTL_KS_AF_INET : family == AF_INET6 ? SYSUTL_KS_AF_INET6 : SYSUTL_KS_AF_UNSPEC;
}

int sysutl_ks_addrfamily_to_sa_family(int family)
{
    return family == SYSUTL_KS_AF_INET ? AF_INET : family == SYSUTL_KS_AF_INET6 ? AF_INET6 : AF_UNSPEC;
}

// Builds a connected pair of stream sockets through the loopback address: a temporary listener
// takes a free port, a second socket connects to it, and the accepted socket becomes the other
// end. On success the caller owns both descriptors; on failure a message is printed, everything
// opened is closed and pair is not written.
int sysutl_pipe(int direction, int pair[2])
{
    int family = AF_INET;
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Falls back to IPv6 when an IPv4 socket cannot be made, and the rest of the function follows
    // the family that worked.
    if (listener < 0) {
        family = AF_INET6;
        listener = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
    if (listener < 0) {
        pipe_error(kRowSocket, errno);
        return 1;
    }
    struct sockaddr_storage addr;
    sysutl_sockaddr_loopback_init(family, reinterpret_cast<struct sockaddr *>(&addr));
    socklen_t len = socklen_t(sysutl_sockaddr_size(reinterpret_cast<struct sockaddr *>(&addr)));
    int connector = -1, accepted = -1;
    int row = 0, e = 0;
    // The chain stops at the first failing step, so row names that step and errno still belongs to
    // it. getsockname must follow bind because it replaces port 0 in addr with the port actually
    // given, which connect then uses. The connecting socket is nonblocking, so EINPROGRESS is no
    // failure: the accept below waits for the connection.
    if (bind(listener, reinterpret_cast<struct sockaddr *>(&addr), len) != 0)
        row = kRowBind;
    else if (getsockname(listener, reinterpret_cast<struct sockaddr *>(&addr), &len) != 0)
        row = kRowGetsockname;
    else if (listen(listener, 5) != 0)
        row = kRowListen;
    else if ((connector = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) < 0 ||
             sysutl_set_socket_nonblocking(connector, 1) != 0)
        row = kRowSocket;
    else if (connect(connector, reinterpret_cast<struct sockaddr *>(&addr), len) != 0 && errno != EINPROGRESS)
        row = kRowConnect;
    else {
        // A signal can interrupt accept4 before a connection arrives, so EINTR just repeats the
        // call.
        do
            accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        while (accepted < 0 && errno == EINTR);
        if (accepted < 0)
            row = kRowAccept;
    }
    // Saved before the close calls, which may overwrite errno.
    if (row != 0)
        e = errno;
    close(listener);
    if (row != 0) {
        pipe_error(row, e);
        // Only the connector can be open here, since accept is the last step that can fail and
        // leaves no descriptor when it does.
        if (connector >= 0)
            close(connector);
        return 1;
    }
    // Both ends are close-on-exec, as every descriptor here: the end that
    // the child must not inherit (pair[1] for direction 0, else pair[0])
    // therefore never reaches it, and the spawner hands the other end over
    // explicitly.
    (void)direction;
    // pair[1] remains nonblocking from the connect step, while accept4 was not asked for that on
    // pair[0].
    pair[0] = accepted;
    pair[1] = connector;
    return 0;
}

int sysutl_pipe_close(int socket) { return close(socket) != 0 ? 1 : 0; }

int sysutl_accept(int socket, struct sockaddr *address, socklen_t *length) { return accept(socket, address, length); }

int sysutl_set_socket_nonblocking(int socket, int flag)
{
    // Reads the flags before writing them back, so that modes such as O_APPEND are kept and only
    // O_NONBLOCK changes.
    int flags = fcntl(socket, F_GETFL);
    if (flags < 0)
        return 1;
    int want = flag ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
    return fcntl(socket, F_SETFL, want) < 0 ? 1 : 0;
}

int sysutl_set_cloexec_other(int handle, int flag) { return set_cloexec(handle, flag); }
int sysutl_set_cloexec_file(int descriptor, int flag) { return set_cloexec(descriptor, flag); }

int sysutl_fd_set_popcount(const fd_set *set)
{
    int n = 0;
    for (int fd = 0; fd < FD_SETSIZE; fd++)
        if (FD_ISSET(fd, set))
            n++;
    return n;
}

int sysutl_get_max_fds(void) { return -1; }

int64_t sysutl_sock_port_uniquifier(void)
{
    struct timeval tv;
    unix_nt_gettimeofday(&tv, nullptr);
    // The unsigned arithmetic wraps at 2 to the power 32, so values come round again after about
    // 4295 seconds. At 3000 seconds and 0 microseconds the product is 3000000000, which the signed
    // conversion below turns into -1294967296.
    uint32_t v = uint32_t(tv.tv_sec) * 1000000u + uint32_t(tv.tv_usec);
    return int64_t(int32_t(v));
}

int sysutl_fsync(int descriptor) { return fsync(descriptor); }

int sysutl_fsync_fptr(FILE *stream)
{
    // fsync covers only what the kernel already has, so the stream's own buffer must be flushed
    // first. A failed flush returns at once without syncing.
    int rc = std::fflush(stream);
    if (rc != 0)
        return rc;
    return fsync(fileno(stream));
}

void sysutl_record_umask(void)
{
    Guard g(g_umask_lock);
    if (g_umask_recorded || g_umask_initialised)
        return;
    // umask can only be read by setting it. The strict 0777 in between means that a file created
    // by another thread at that moment gets too few permissions rather than too many.
    mode_t m = umask(0777);
    umask(m);
    g_umask_saved = m;
    g_umask_recorded = true;
}

// Reports the stored mask instead of asking the system, so between sysutl_set_umask and the
// restore it does not show the temporary one. Another thread waits here until that pair is
// finished.
int sysutl_get_umask(mode_t *out)
{
    Guard g(g_umask_lock);
    if (!g_umask_recorded && !g_umask_initialised) {
        imsg_print(IMSG_KIND_ERROR, table(), kRowGetUmask);
        return 1;
    }
    *out = g_umask_saved;
    return 0;
}

int sysutl_initialize_umask(int merge, mode_t mask)
{
    Guard g(g_umask_lock);
    // Works once per process: later calls return 1 and change nothing.
    if (g_umask_initialised)
        return 1;
    g_umask_initialised = true;
    if (merge) {
        mode_t saved;
        int rc = sysutl_get_umask(&saved);
        if (rc != 0)
            return rc;
        // Merging can only add bits, so it never grants more than the recorded mask did: a
        // recorded 022 with a requested 007 gives 027.
        mask |= saved;
    }
    umask(mask);
    g_umask_saved = mask;
    return 0;
}

// Success returns with the umask lock held, so the same thread must call sysutl_restore_umask, and
// other threads block until it does. A nested call on that thread gets through the recursive lock
// but is refused by g_umask_set. A refusal gives back the lock it took and needs no restore.
int sysutl_set_umask(mode_t mask)
{
    pthread_mutex_lock(&g_umask_lock.mu);
    if ((!g_umask_recorded && !g_umask_initialised) || g_umask_set) {
        imsg_print(IMSG_KIND_ERROR, table(), kRowSetUmask);
        pthread_mutex_unlock(&g_umask_lock.mu);
        return 1;
    }
    g_umask_previous = umask(mask);
    g_umask_set = true;
    return 0; // still holding the lock until the restore
}

void sysutl_restore_umask(void)
{
    if (!g_umask_set)
        pfm_assert_fail("something_saved", "lib/ks/sysutl", __LINE__);
    umask(g_umask_previous);
    g_umask_saved = g_umask_previous;
    // Cleared while the lock is still held, so the next thread to get in does not find a pair that
    // looks open.
    g_umask_set = false;
    pthread_mutex_unlock(&g_umask_lock.mu);
    // Called after the unlock, so the umask lock taken by the pair is no longer held here.
    pfm_test_raise(nullptr);
}

// The first call decides the answer for the whole process; later calls return it whatever
// force_default says. The pointers lead to static storage, must not be freed, and may be passed as
// null when not wanted.
int sysutl_get_shell_info(const char **path, const char **name, const char **flag, int force_default)
{
    Guard g(g_lock);
    if (!g_shell_done) {
        g_shell_done = true;
        g_shell_path[0] = g_shell_name[0] = '\0';
        bool leaf_failed = false;
        if (!force_default) {
            size_t length = 0;
            // A length above the buffer size means the value did not fit, and a cut path could
            // name another program, so it is treated as unset.
            if (nt_getenv("SHELL", g_shell_path, sizeof g_shell_path, &length) == nullptr ||
                length > sizeof g_shell_path)
                g_shell_path[0] = '\0';
            if (g_shell_path[0] != '\0') {
                char dir[SYSUTL_SHELL_PATH_SIZE];
                // Only the last component is wanted, so /bin/bash gives the name bash; dir is just
                // room for the rest of the path.
                if (fileutl_strip_leaf(g_shell_path, sizeof dir, dir, sizeof g_shell_name, g_shell_name) != 0) {
                    leaf_failed = true;
                    g_shell_path[0] = '\0';
                }
            }
        }
        if (g_shell_path[0] == '\0') {
            std::snprintf(g_shell_path, sizeof g_shell_path, "%s", kDefaultShell);
            std::snprintf(g_shell_name, sizeof g_shell_name, "sh");
        }
        // Result 1 says that SHELL could not be split, yet path and name are still usable because
        // they now hold the default shell.
        g_shell_result = leaf_failed ? 1 : 0;
    }
    if (path != nullptr)
        *path = g_shell_path;
    if (name != nullptr)
        *name = g_shell_name;
    if (flag != nullptr)
        *flag = kShellFlag;
    return g_shell_result;
}

char *sysutl_platform_description(char *buffer, size_t size)
{
    struct utsname u;
    // A negative result means failure. Otherwise the text has the form of Linux 5.10.0 (x86_64),
    // cut to the buffer size.
    if (unix_nt_uname(&u) < 0)
        std::snprintf(buffer, size, "%s", sysutl_unknown_platform);
    else
        std::snprintf(buffer, size, "%s %s (%s)", u.sysname, u.release, u.machine);
    return buffer;
}

} // extern "C"

// ---- names of users and groups ----

namespace {

// The name functions' part of the ks per-thread block; the four cached
// texts live in heap[] (released when the thread ends).
struct NameThread {
    char user_buf[SYSUTL_NAME_SIZE];
    char group_buf[SYSUTL_NAME_SIZE];
    credutl_sid_t login_sid;  // the user the cached login name is for
    credutl_sid_t group_sid;  // the group the cached group name is for
};
// The structure is laid over raw scratch bytes of the thread block, so a field that makes it too
// large stops the build instead of overrunning its neighbours.
static_assert(sizeof(NameThread) <= sizeof(((ks_tls *)nullptr)->sysutl.scratch), "sysutl thread block fits");
// Indexes into heap[]. The last slot keeps the login name for which the full name in kHeapFull was
// found, and so serves as its cache key.
enum { kHeapLogin, kHeapGroup, kHeapFull, kHeapFullLogin };

NameThread *name_thread() { return reinterpret_cast<NameThread *>(ks_tls_get()->sysutl.scratch); }
void **name_heap() { return ks_tls_get()->sysutl.heap; }

int g_name_context = -1; // QUORVEL_DISABLE_NAME_TYPE_CONTEXT, read once

bool name_context_disabled()
{
    Guard g(g_lock);
    if (g_name_context < 0) {
        char buf[256];
        // Any non-empty value switches it on, even 0. The answer is kept for the life of the
        // process, so later changes to the environment have no effect.
        g_name_context = nt_getenv("QUORVEL_DISABLE_NAME_TYPE_CONTEXT", buf, sizeof buf, nullptr) != nullptr &&
                                 buf[0] != '\0'
                             ? 1
                             : 0;
    }
    return g_name_context == 1;
}

// The name of a type into buf (cut to fit); false for a type outside the
// kind's range.
bool typed_name(const char *qualified, const char *full_name, int type, bool user, char *buf)
{
    const char *slash = std::strchr(qualified, '\\');
    const char *short_name = slash != nullptr ? slash + 1 : qualified;
    const char *text;
    bool plus = false;
    switch (type) {
    case SYSUTL_NAME_SHORT:
        text = short_name;
        break;
    case SYSUTL_NAME_QUALIFIED:
        text = qualified;
        break;
    case SYSUTL_NAME_CONTEXT:
        text = name_context_disabled() ? short_name : qualified;
        break;
    case SYSUTL_NAME_FULL:
        // Groups carry no full name, so this type is refused for them and sid_to_name falls back
        // to the SID text.
        if (!user)
            return false;
        text = full_name;
        break;
    case SYSUTL_NAME_SHORT_PLUS:
        text = short_name;
        plus = true;
        break;
    case SYSUTL_NAME_QUALIFIED_PLUS:
    case SYSUTL_NAME_QUALIFIED_PLUS2:
        text = qualified;
        plus = true;
        break;
    default:
        return false;
    }
    std::snprintf(buf, SYSUTL_NAME_SIZE, "%s", text);
    // The plus types make a name without spaces, so db admin becomes db+admin. The change is made
    // in buf, never in the source text.
    if (plus)
        for (char *p = buf; *p != '\0'; p++)
            if (*p == ' ')
                *p = '+';
    return true;
}

// The result lies in a per-thread buffer, one for users and one for groups, so the next call for
// the same kind on this thread overwrites it. Copy it if it must last longer.
const char *sid_to_name(const credutl_sid_t *sid, int type, int *found, bool user)
{
    NameThread *nt = name_thread();
    char *buf = user ? nt->user_buf : nt->group_buf;
    char text[CREDUTL_SID_STR_SIZE];
    // These two SID types have no account to look up, so their SID text is the proper name and
    // counts as found.
    if (sid->type == CREDUTL_SID_TYPE_NOBODY || sid->type == CREDUTL_SID_TYPE_DONTCARE) {
        std::snprintf(buf, SYSUTL_NAME_SIZE, "%s", credutl_sid_to_str(sid, text));
        if (found != nullptr)
            *found = 1;
        return buf;
    }
    const char *name = nullptr, *full = "";
    if (user) {
        credutl_passwd_sid_t *p = credutl_getpwsid(sid);
        if (p != nullptr) {
            name = p->user.name;
            full = p->full_name;
        }
    } else {
        credutl_group_sid_t *g = credutl_getgrsid(sid);
        if (g != nullptr)
            name = g->name;
    }
    if (name != nullptr) {
        if (IMSG_TRACING("ks/sysutl", 4))
            imsg_print(IMSG_KIND_TRACE, user ? sysutl_trace_user : sysutl_trace_group, -1,
                       credutl_sid_to_str(sid, text), name);
        if (typed_name(name, full, type, user, buf)) {
            if (found != nullptr)
                *found = 1;
            return buf;
        }
    }
    // Reached when no account matches, and also when the account exists but the name type does not
    // apply. The caller still gets the SID as text, and found set to 0 tells the two kinds of
    // answer apart.
    std::snprintf(buf, SYSUTL_NAME_SIZE, "%s", credutl_sid_to_str(sid, text));
    if (found != nullptr)
        *found = 0;
    if (IMSG_TRACING("ks/sysutl", 4))
        imsg_print(IMSG_KIND_TRACE, table(), user ? kRowUnknownUser : kRowUnknownGroup, buf);
    return buf;
}

// Replaces a cached heap text of the thread; false when out of memory.
bool replace_heap(int slot, const char *text)
{
    // The copy is made before the old text is freed, so running out of memory leaves the slot as
    // it was.
    char *copy = stg_strdup(text);
    if (copy == nullptr)
        return false;
    void **heap = name_heap();
    // Between the free and the store the slot points to released memory, so both steps must stay
    // inside this pair of calls.
    pfm_inhibit();
    stg_free(heap[slot]);
    heap[slot] = copy;
    pfm_enable();
    return true;
}

// Kind 0 gives a user's SID, 1 the SID of that user's group, and 2 the SID of a named group. SID
// text is tried first and accepted whatever the kind. A null or unknown name returns 2, and quiet
// suppresses only the message.
int name_to_sid(const char *name, int quiet, credutl_sid_t *out, int kind)
{
    // The SID texts ("NT:S-1-5-18", "UNIX:UID-7", ...) need no lookup.
    if (name != nullptr && credutl_str_to_sid(name, out) == 0)
        return 0;
    if (name != nullptr) {
        if (kind == 2) {
            credutl_group_sid_t *g = credutl_getgrnam(name);
            if (g != nullptr) {
                *out = g->sid;
                return 0;
            }
        } else {
            credutl_passwd_sid_t *p = credutl_getpwnam(name);
            if (p != nullptr) {
                *out = kind == 0 ? p->user.sid : p->group.sid;
                return 0;
            }
        }
    }
    if (!quiet)
        imsg_print(IMSG_KIND_ERROR, table(), kind == 2 ? kRowUnknownGroup : kRowUnknownUser,
                   name != nullptr ? name : "");
    return 2;
}

} // namespace

extern "C" {

void sysutl_myusid(credutl_sid_t *out) { *out = *credutl_getusid(); }
void sysutl_mygsid(credutl_sid_t *out) { *out = *credutl_getgsid(); }

int sysutl_user_to_usid(const char *name, int quiet, credutl_sid_t *out) { return name_to_sid(name, quiet, out, 0); }
int sysutl_user_to_gsid(const char *name, int quiet, credutl_sid_t *out) { return name_to_sid(name, quiet, out, 1); }
int sysutl_group_to_gsid(const char *name, int quiet, credutl_sid_t *out) { return name_to_sid(name, quiet, out, 2); }

const char *sysutl_usid_to_user(const credutl_sid_t *sid, int name_type, int *found)
{
    return sid_to_name(sid, name_type, found, true);
}

const char *sysutl_gsid_to_group(const credutl_sid_t *sid, int name_type, int *found)
{
    return sid_to_name(sid, name_type, found, false);
}

// The cached text is reused only while the thread's user SID stays the same; a change of identity
// rebuilds it. The pointer belongs to the thread and is valid until that rebuild or the thread's
// end. Null means no memory.
const char *sysutl_myloginname(void)
{
    credutl_sid_t me = *credutl_getusid();
    NameThread *nt = name_thread();
    void **heap = name_heap();
    if (heap[kHeapLogin] != nullptr && credutl_sid_eq(&nt->login_sid, &me))
        return static_cast<char *>(heap[kHeapLogin]);
    if (!replace_heap(kHeapLogin, sysutl_usid_to_user(&me, SYSUTL_NAME_SHORT, nullptr)))
        return nullptr;
    // Set only after the new text is in place, so a failed replacement leaves the old SID matched
    // with the old text.
    nt->login_sid = me;
    return static_cast<char *>(heap[kHeapLogin]);
}

const char *sysutl_mygroupname(void)
{
    credutl_sid_t mine = *credutl_getgsid();
    NameThread *nt = name_thread();
    void **heap = name_heap();
    if (heap[kHeapGroup] != nullptr && credutl_sid_eq(&nt->group_sid, &mine))
        return static_cast<char *>(heap[kHeapGroup]);
    if (!replace_heap(kHeapGroup, sysutl_gsid_to_group(&mine, SYSUTL_NAME_SHORT, nullptr)))
        return nullptr;
    // The same order as for the login name: the SID must not move on before the text it describes.
    nt->group_sid = mine;
    return static_cast<char *>(heap[kHeapGroup]);
}

const char *sysutl_myfullname(void)
{
    const char *login = sysutl_myloginname();
    if (login == nullptr)
        return nullptr;
    void **heap = name_heap();
    // The full name is tied to the login text rather than to a SID, so it is looked up again once
    // sysutl_myloginname answers differently.
    if (heap[kHeapFull] != nullptr && heap[kHeapFullLogin] != nullptr &&
        std::strcmp(static_cast<char *>(heap[kHeapFullLogin]), login) == 0)
        return static_cast<char *>(heap[kHeapFull]);
    credutl_passwd_sid_t *p = credutl_getpwnam(login);
    // A missing account or an empty full name falls back to the login name, so the result is not
    // empty merely because the account lacks one.
    const char *full = p != nullptr && p->full_name[0] != '\0' ? p->full_name : login;
    // login points into the kHeapLogin slot, which neither replacement frees, so it is still valid
    // for the second copy.
    if (!replace_heap(kHeapFull, full) || !replace_heap(kHeapFullLogin, login))
        return nullptr;
    return static_cast<char *>(heap[kHeapFull]);
}

// Returns the lookup's own text without copying it, and null for a null or unknown name. Unlike
// sysutl_myfullname it passes an empty full name through unchanged.
const char *sysutl_user_to_fullname(const char *name)
{
    credutl_passwd_sid_t *p = name != nullptr ? credutl_getpwnam(name) : nullptr;
    return p != nullptr ? p->full_name : nullptr;
}

// Here 1 means success and 0 means no such user, the reverse of most status results in this file.
// The path is cut to size, and the buffer stays untouched on failure.
int sysutl_get_homedir(const char *name, size_t size, char *buffer)
{
    credutl_passwd_sid_t *p = name != nullptr ? credutl_getpwnam(name) : nullptr;
    if (p == nullptr)
        return 0;
    std::snprintf(buffer, size, "%s", p->home);
    return 1;
}

} // extern "C"
