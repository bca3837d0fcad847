// Library lock, per-thread blocks and the small system services.
#include "nt_internal.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <netinet/icmp6.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

namespace
{

// Gives the rest of the library its shared ground: one process-wide lock, a per-thread block that
// owns its own allocations, and small services for paths, shares, volumes, network and processes.
// Lock and thread key are created once, on first use, through ensure_init, so the entry points
// that need them call it first. Memory taken with nt_thread_alloc hangs on the list in the
// thread's block and goes with it, either in nt_thread_detach or when the thread exits. The path
// calls build on each other, from wide text to a full path to a resolved one. Failures come back
// as codes or null, in a form that differs from call to call.
pthread_once_t g_once = PTHREAD_ONCE_INIT;
pthread_mutex_t g_lock;
pthread_key_t g_block_key;
// Written only inside init_library; pthread_once makes the value visible to a thread that has
// passed ensure_init, so it is read without the lock.
bool g_key_ok = false;

// Runs at thread exit. pthreads has already set the slot to null by then, so nt_thread_detach
// finds no match there and just frees.
void thread_block_destructor(void *block)
{
    if (block)
        nt_thread_detach(static_cast<nt_thread_block_t *>(block));
}

void init_library()
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // Recursive, so a thread that already holds the lock may enter again through a nested library
    // call; it must leave as often as it entered.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&g_lock, &attr);
    pthread_mutexattr_destroy(&attr);
    g_key_ok = pthread_key_create(&g_block_key, thread_block_destructor) == 0;
}

void ensure_init()
{
    pthread_once(&g_once, init_library);
}

} // namespace

// Each allocation of a thread block carries this header; the block keeps a
// doubly linked list of them so that the whole "heap" goes at thread exit.
struct nt_thread_alloc_hdr {
    // Links to the neighbours in the block's list. The newest allocation is the head and the one
    // with a null prev.
    nt_thread_alloc_hdr *next;
    nt_thread_alloc_hdr *prev;
    alignas(max_align_t) unsigned char data[1];
};

// Distance from header to user memory, used both to hand out data and to get back to the header.
// With 8-byte pointers and a 16-byte max_align_t it is 16.
static const size_t kHdrBytes = offsetof(nt_thread_alloc_hdr, data);

extern "C" {

KORVID_EXPORT void nt_enter_lock(void)
{
    ensure_init();
    pthread_mutex_lock(&g_lock);
}

// Does no initialisation of its own: the calling thread must already hold the lock through
// nt_enter_lock.
KORVID_EXPORT void nt_leave_lock(void)
{
    pthread_mutex_unlock(&g_lock);
}

// Returns the calling thread's block, creating it on first use. Null means the key or the memory
// could not be had, and a later call tries again if the key exists.
KORVID_EXPORT nt_thread_block_t *nt_thread_block(void)
{
    ensure_init();
    if (!g_key_ok)
        return nullptr;
    auto *block = static_cast<nt_thread_block_t *>(pthread_getspecific(g_block_key));
    if (block)
        return block;
    // Zeroed memory makes an empty allocation list and null cache slots, which the list code and
    // nt_flush_caches rely on.
    block = static_cast<nt_thread_block_t *>(calloc(1, sizeof(nt_thread_block_t)));
    if (!block)
        return nullptr;
    // A block that is not in the slot would never reach the destructor, so it is released here.
    if (pthread_setspecific(g_block_key, block) != 0) {
        free(block);
        return nullptr;
    }
    return block;
}

// Returns zeroed memory owned by the block. It must be released with nt_thread_free or left to
// nt_thread_detach, never passed to free, because the pointer lies behind the header.
KORVID_EXPORT void *nt_thread_alloc(nt_thread_block_t *block, size_t bytes)
{
    // The size test keeps header plus request from wrapping round to a small allocation.
    if (!block || bytes > SIZE_MAX - kHdrBytes) {
        errno = ENOMEM;
        return nullptr;
    }
    auto *h = static_cast<nt_thread_alloc_hdr *>(calloc(1, kHdrBytes + (bytes ? bytes : 1)));
    if (!h) {
        errno = ENOMEM;
        return nullptr;
    }
    // Push at the head: the old head gets its back link before the block points at the new one.
    h->next = block->allocs;
    h->prev = nullptr;
    if (block->allocs)
        block->allocs->prev = h;
    block->allocs = h;
    return h->data;
}

// Unlinks in constant time through the header. The block must be the one the memory came from,
// since freeing a list head rewrites that block's allocs pointer.
KORVID_EXPORT void nt_thread_free(nt_thread_block_t *block, void *memory)
{
    if (!block || !memory)
        return;
    auto *h =
        reinterpret_cast<nt_thread_alloc_hdr *>(static_cast<unsigned char *>(memory) - kHdrBytes);
    if (h->prev)
        h->prev->next = h->next;
    else
        block->allocs = h->next;
    if (h->next)
        h->next->prev = h->prev;
    free(h);
}

KORVID_EXPORT void nt_thread_detach(nt_thread_block_t *block)
{
    if (!block)
        return;
    ensure_init();
    // Empties the slot when the caller detaches its own block, so that the exit destructor does
    // not free it twice and the next nt_thread_block starts afresh.
    if (g_key_ok && pthread_getspecific(g_block_key) == block)
        pthread_setspecific(g_block_key, nullptr);
    nt_thread_alloc_hdr *h = block->allocs;
    while (h) {
        // The link is read before its node is freed.
        nt_thread_alloc_hdr *next = h->next;
        free(h);
        h = next;
    }
    free(block);
}

KORVID_EXPORT void nt_flush_caches(void)
{
    ensure_init();
    // Process-wide account data goes first, so it is flushed even when the thread has no block.
    nt_acct_flush_process();
    if (!g_key_ok)
        return;
    auto *block = static_cast<nt_thread_block_t *>(pthread_getspecific(g_block_key));
    if (!block)
        return;
    // The account records stay: callers hold them until their next lookup.
    void **slots[] = {&block->user_sid, &block->primary_group, &block->token_groups,
                      &block->group_list};
    // Slots are cleared as they are freed, since a stale pointer would look like a cached value.
    // Empty slots pass through nt_thread_free unharmed.
    for (void **slot : slots) {
        nt_thread_free(block, *slot);
        *slot = nullptr;
    }
}

// Hands every caller the same static object, filled once under the lock; it must not be freed.
KORVID_EXPORT nt_security_attributes_t *nt_get_shared_sd(void)
{
    static nt_security_attributes_t attributes;
    static bool built = false;
    nt_lock_guard guard;
    if (!built) {
        attributes.nLength = sizeof(attributes);
        attributes.lpSecurityDescriptor = nullptr;
        attributes.bInheritHandle = 0;
        built = true;
    }
    return &attributes;
}

// Returns 0 with the path in buffer, -1 when the share or its Path entry is absent, or a positive
// errno value.
KORVID_EXPORT int nt_get_share_path(const char *share, char *buffer, size_t size)
{
    if (!share || !buffer) {
        return EINVAL;
    }
    // Zero-filled: the scan below stops at the first empty string, which a
    // value shorter than the buffer must find behind its own bytes.
    char value[501] = {};
    LONG rc = ntregy_get_value(HKEY_LOCAL_MACHINE,
                               "\\System\\CurrentControlSet\\Services\\LanmanServer\\Shares", share,
                               value, sizeof(value), nullptr);
    if (rc == ERROR_FILE_NOT_FOUND)
        return -1;
    if (rc != 0)
        return nt_win32error2errno(static_cast<DWORD>(rc));
    // A multi-string: strings up to the empty one.
    const char *p = value;
    // The last byte of value is kept out of the scan, and strnlen is bounded by it, so the walk
    // stays inside the array even for a value that fills it.
    const char *end = value + sizeof(value) - 1;
    while (p < end && *p) {
        size_t len = strnlen(p, static_cast<size_t>(end - p));
        if (len >= 5 && strncmp(p, "Path=", 5) == 0) {
            // For "Path=/srv" len is 9, so 4 characters and a terminator are copied and size must
            // be at least 5.
            if (len - 5 + 1 > size)
                return ENAMETOOLONG;
            memcpy(buffer, p + 5, len - 5);
            buffer[len - 5] = '\0';
            return 0;
        }
        p += len + 1;
    }
    return -1;
}

KORVID_EXPORT DWORD nt_device_path_to_dos_path(const char *path, char **result)
{
    (void)path;
    if (result)
        *result = nullptr;
    return ERROR_PATH_NOT_FOUND;
}

KORVID_EXPORT int ntx_expand_symlinks_in_ob_pname(wchar_t *object_path)
{
    (void)object_path;
    return 0;
}

// Makes the path absolute and, if expand is set, resolves links. bytes is the buffer size
// including the terminator; on failure errno is set and -1 returned.
KORVID_EXPORT int nt_expand_symlinks_in_pname(const char *path, int expand, size_t bytes,
                                              char *buffer)
{
    try {
        char full[NT_WIDE_PATH_CHARS];
        if (!path || !buffer) {
            errno = EINVAL;
            return -1;
        }
        if (nt_full_path_mb(path, full, sizeof(full)) != 0) {
            nt_trace("NTX_TRACE: Call to %s() at %s\\%d failed with status=0x%x\n",
                     "nt_get_wide_path", __FILE__, __LINE__, static_cast<unsigned>(errno));
            return -1;
        }
        std::string out = full;
        if (expand) {
            // realpath fails for a path that does not exist; the unresolved full path is then kept
            // instead of reporting an error.
            char *real = realpath(full, nullptr);
            if (real) {
                out = real;
                free(real);
            }
        }
        if (out.size() + 1 > bytes) {
            errno = ENAMETOOLONG;
            return -1;
        }
        memcpy(buffer, out.c_str(), out.size() + 1);
        return 0;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
}

// Wide-character front of nt_expand_symlinks_in_pname. bytes counts bytes, not characters.
KORVID_EXPORT int nt_dos_path_to_object_path(const wchar_t *path, int expand, size_t bytes,
                                             wchar_t *buffer)
{
    char thin[NT_WIDE_PATH_CHARS];
    char out[NT_WIDE_PATH_CHARS];
    if (!path || !buffer) {
        errno = EINVAL;
        return -1;
    }
    if (nt_get_thin_path(path, thin, sizeof(thin)) != 0)
        return -1;
    if (nt_expand_symlinks_in_pname(thin, expand, sizeof(out), out) != 0)
        return -1;
    size_t n = strlen(out);
    // The first test keeps the subtraction from wrapping when not even one character fits. With a
    // 4-byte wchar_t, 40 bytes hold 10 characters, so n may be at most 9.
    if (bytes < sizeof(wchar_t) || n > bytes / sizeof(wchar_t) - 1) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // Runs up to and including n to carry the terminator across.
    for (size_t i = 0; i <= n; ++i)
        buffer[i] = static_cast<wchar_t>(static_cast<unsigned char>(out[i]));
    return 0;
}

KORVID_EXPORT int nt_is_terminal_server(void)
{
    return 0;
}

KORVID_EXPORT int nt_ob_has_global_prefix(void)
{
    if (nt_get_platform_flags() & NT_PLATFORM_NT5_UP_MASK)
        return 1;
    return nt_is_terminal_server();
}

// admin is optional. Without the platform flag it is set to 0 here; otherwise nt_get_wts_mode
// receives the pointer.
KORVID_EXPORT int nt_terminal_services_active(int *admin)
{
    if (nt_get_platform_flags() & NT_PLATFORM_NT5_UP_MASK)
        return nt_get_wts_mode(admin);
    if (admin)
        *admin = 0;
    return nt_is_terminal_server();
}

KORVID_EXPORT int nt_has_client_network(void)
{
    return 0;
}

// Decides by file system type: those listed count as having no persistent ACLs, any other type as
// having them. result is written only when 0 is returned.
KORVID_EXPORT int nt_volume_has_persistent_acls(const char *path, int *result)
{
    char full[NT_WIDE_PATH_CHARS];
    if (!path || !result) {
        errno = EINVAL;
        return -1;
    }
    if (nt_full_path_mb(path, full, sizeof(full)) != 0)
        return -1;
    struct statfs fs;
    if (nt_statfs_nearest(full, &fs) != 0)
        return -1;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x4d44UL:     // FAT
    case 0x2011BAB0UL: // exFAT
    case 0x9660UL:     // ISO 9660
    case 0x15013346UL: // UDF
    case 0x65735546UL: // FUSE
    case 0x517BUL:     // SMB
    case 0xFF534D42UL: // CIFS
    case 0xFE534D42UL: // SMB2
        *result = 0;
        break;
    default:
        *result = 1;
        break;
    }
    return 0;
}

} // extern "C"

namespace
{

// Internet checksum over big-endian 16-bit words; the checksum field itself must be zero
// beforehand. Bytes 08 00 00 01 sum to 0x0801 and give 0xF7FE.
uint16_t icmp_checksum(const unsigned char *data, size_t len)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < len; i += 2)
        sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    // An odd last byte counts as the high half of a word padded with zero.
    if (len & 1)
        sum += static_cast<uint32_t>(data[len - 1] << 8);
    // Folds carries back in: 0x10001 becomes 0x0002.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// Sends one echo request and waits up to a second for its answer. Returns 1 only for a matching
// reply, 0 for everything else.
int ping_address(const struct addrinfo *ai)
{
    const bool v6 = ai->ai_family == AF_INET6;
    int fd = socket(ai->ai_family, SOCK_DGRAM | SOCK_CLOEXEC,
                    v6 ? int(IPPROTO_ICMPV6) : int(IPPROTO_ICMP));
    if (fd < 0)
        return 0; // datagram ICMP refused by the system
    unsigned char packet[8 + 400];
    memset(packet, 0, sizeof(packet));
    packet[0] = static_cast<unsigned char>(v6 ? int(ICMP6_ECHO_REQUEST) : int(ICMP_ECHO));
    // Replies are matched on the sequence number, as Linux puts its own identifier into packets
    // sent through such a socket. Process id 70000 is 0x11170, so bytes 0x11 and 0x70 are sent.
    const uint16_t seq = static_cast<uint16_t>(getpid());
    packet[6] = static_cast<unsigned char>(seq >> 8);
    packet[7] = static_cast<unsigned char>(seq);
    for (size_t i = 8; i < sizeof(packet); ++i)
        packet[i] = static_cast<unsigned char>('a' + i % 23);
    // The ICMPv6 checksum also covers the IP addresses, so it is left to the kernel.
    if (!v6) {
        uint16_t c = icmp_checksum(packet, sizeof(packet));
        packet[2] = static_cast<unsigned char>(c >> 8);
        packet[3] = static_cast<unsigned char>(c);
    }
    int ok = 0;
    if (sendto(fd, packet, sizeof(packet), MSG_NOSIGNAL, ai->ai_addr, ai->ai_addrlen) ==
        static_cast<ssize_t>(sizeof(packet))) {
        struct timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (;;) {
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            // A negative nanosecond difference evens out: from 1.9 s to 2.1 s gives 1000 - 800 =
            // 200.
            long elapsed =
                (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
            if (elapsed >= 1000)
                break;
            struct pollfd p = {fd, POLLIN, 0};
            // Waits only for the time left, so unrelated packets cannot stretch the total beyond
            // the limit.
            int n = poll(&p, 1, static_cast<int>(1000 - elapsed));
            if (n <= 0)
                break;
            unsigned char reply[11984];
            ssize_t got = recv(fd, reply, sizeof(reply), 0);
            if (got < 8)
                continue;
            if (reply[0] == (v6 ? int(ICMP6_ECHO_REPLY) : int(ICMP_ECHOREPLY)) && reply[1] == 0 &&
                reply[6] == packet[6] && reply[7] == packet[7]) {
                ok = 1;
                break;
            }
        }
    }
    close(fd);
    return ok;
}

bool read_small_file(const std::string &path, std::string &out)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n < 0)
        return false;
    out.assign(buf, static_cast<size_t>(n));
    // sysfs values end in a newline. It must go, because the caller compares the type as a whole
    // string and parse_mac refuses trailing text.
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return true;
}

bool parse_mac(const std::string &text, unsigned char mac[6])
{
    unsigned v[6];
    char extra;
    // The final %c catches anything behind the sixth pair: a longer hardware address yields 7
    // conversions and is refused, while exactly six bytes yield 6.
    if (sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
               &extra) != 6)
        return false;
    for (int i = 0; i < 6; ++i)
        mac[i] = static_cast<unsigned char>(v[i]);
    return true;
}

} // namespace

extern "C" {

KORVID_EXPORT int nt_ping(const char *host)
{
    if (!host || !*host)
        return 0;
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    // The family stays zero, that is unspecified, so the resolver may return IPv4 or IPv6; the
    // first result is the one pinged.
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res)
        return 0;
    int ok = 0;
    if (res->ai_family == AF_INET || res->ai_family == AF_INET6)
        ok = ping_address(res);
    freeaddrinfo(res);
    return ok;
}

// Returns the number of addresses, packed six bytes each in a malloc buffer the caller must free.
// No match gives 0 and a null list, failure gives -1.
KORVID_EXPORT int nt_get_mac_addresses(unsigned char **list)
{
    try {
        if (!list)
            return -1;
        *list = nullptr;
        const char *base = "/sys/class/net";
        DIR *dir = opendir(base);
        if (!dir) {
            NT_TRACE_FAILURE("opendir", errno);
            return -1;
        }
        std::vector<std::string> names;
        try {
            while (struct dirent *e = readdir(dir)) {
                if (e->d_name[0] != '.')
                    names.emplace_back(e->d_name);
            }
        } catch (...) {
            // The directory is closed here before the exception travels on to the outer handler,
            // which turns it into ENOMEM.
            closedir(dir);
            throw;
        }
        closedir(dir);
        std::vector<unsigned char> macs;
        for (const std::string &name : names) {
            std::string type, address;
            if (!read_small_file(std::string(base) + "/" + name + "/type", type) ||
                !read_small_file(std::string(base) + "/" + name + "/address", address)) {
                nt_trace("NTX_TRACE: Call to %s(%s) at %s\\%d failed with status=0x%x\n", "open",
                         name.c_str(), __FILE__, __LINE__, static_cast<unsigned>(errno));
                continue;
            }
            // Only 802.3 (1) and 802.5 (800) media.
            if (type != "1" && type != "800")
                continue;
            unsigned char mac[6];
            if (!parse_mac(address, mac))
                continue;
            // Addresses whose last three bytes are all zero, such as aa:bb:cc:00:00:00, are left
            // out.
            if (mac[3] == 0 && mac[4] == 0 && mac[5] == 0)
                continue;
            macs.insert(macs.end(), mac, mac + 6);
        }
        if (macs.empty())
            return 0;
        auto *out = static_cast<unsigned char *>(malloc(macs.size()));
        if (!out)
            return -1;
        memcpy(out, macs.data(), macs.size());
        *list = out;
        return static_cast<int>(macs.size() / 6);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
}

// Returns 0 for every failure, including a process that has already gone.
KORVID_EXPORT DWORD nt_get_parent_pid(DWORD pid)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%u/stat", static_cast<unsigned>(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        nt_trace("NTX_TRACE: Call to %s() at %s\\%d failed with status=0x%x\n", "open", __FILE__,
                 __LINE__, static_cast<unsigned>(errno));
        return 0;
    }
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0)
        return 0;
    buf[n] = '\0';
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
    char *close_paren = strrchr(buf, ')');
    if (!close_paren)
        return 0;
    char state;
    unsigned ppid;
    if (sscanf(close_paren + 1, " %c %u", &state, &ppid) != 2)
        return 0;
    return ppid;
}

// Converts by the current locale. The caller frees the result; null stands for null input, no
// memory or an invalid sequence.
KORVID_EXPORT wchar_t *nt_mbs_to_wcs_alloc(const char *text)
{
    if (!text)
        return nullptr;
    size_t len = strlen(text);
    // A wide character takes at least one byte of input, so len + 1 elements always suffice,
    // terminator included.
    auto *out = static_cast<wchar_t *>(malloc((len + 1) * sizeof(wchar_t)));
    if (!out)
        return nullptr;
    if (mbstowcs(out, text, len + 1) == static_cast<size_t>(-1)) {
        free(out);
        return nullptr;
    }
    return out;
}

KORVID_EXPORT int nt_get_dc_name_mb(char *buffer, size_t size)
{
    if (!buffer || size == 0)
        return 0;
    buffer[0] = '\0';
    return 1;
}

KORVID_EXPORT DWORD nt_get_lyra_control_code(void)
{
    return 0x96EE0u;
}

} // extern "C"

// Milliseconds on the monotonic clock, so setting the system time does not move it. 12 s and
// 345678901 ns give 12345.
uint64_t nt_tick_count()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

const char *nt_builtin_product_home()
{
    return KORVID_PRODUCT_HOME;
}
