// Host name comparison by name and by address, and this host's names.
#include "ks/hostutl.h"

#include <netdb.h>
#include <string.h>
#include <sys/socket.h>

#include "ks/ks_product.h"
#include "ks/strutl.h"
#include "ks/sysutl.h"
#include "nt/nt_unix.h"

namespace {

const char kAltFile[] = "alternate_hostnames";
constexpr size_t kLineMax = 1024; // lines of up to 1022 bytes and the line end

// On until the file is found missing once; only ever goes off.
int alt_names_on = 1; // atomic

// The lower-cased name; only its first FILEUTL_HOSTNAME_MAX bytes count.
void lower(const char *name, char out[FILEUTL_HOSTNAME_MAX + 1])
{
    char cut[FILEUTL_HOSTNAME_MAX + 1];
    // strncpy adds no terminator when the name fills the limit, hence the explicit one below. A
    // null name is treated as empty.
    strncpy(cut, name ? name : "", FILEUTL_HOSTNAME_MAX);
    cut[FILEUTL_HOSTNAME_MAX] = '\0';
    if (!strutl_cvt_case_string(cut, 0, FILEUTL_HOSTNAME_MAX + 1, out))
        out[FILEUTL_HOSTNAME_MAX] = '\0';
}

// Tests whether two address lists share a host address. The first pair is tried alone, which
// settles the case of two single addresses; otherwise each address of one list is tried against
// the other. Both lists must be non-null.
bool addresses_meet(const struct addrinfo *a, const struct addrinfo *b)
{
    if (a->ai_family == b->ai_family && sysutl_sockaddr_host_equal(a->ai_addr, b->ai_addr))
        return true;
    if (a->ai_next == nullptr && b->ai_next == nullptr)
        return false;
    for (const struct addrinfo *x = a; x != nullptr; x = x->ai_next)
        for (const struct addrinfo *y = b; y != nullptr; y = y->ai_next)
            if (x->ai_family == y->ai_family && sysutl_sockaddr_host_equal(x->ai_addr, y->ai_addr))
                return true;
    return false;
}

// Opens the alternate names file, which the caller must close. After one failure the flag stays
// off and later calls return null without touching the file system. The flag is atomic so that
// threads can share it.
FILE *open_alt_names()
{
    if (!__atomic_load_n(&alt_names_on, __ATOMIC_ACQUIRE))
        return nullptr;
    char path[KS_PRODUCT_PATH_MAX];
    FILE *f = ks_host_config_dir(path, kAltFile) ? unix_nt_fopen(path, "r") : nullptr;
    if (f == nullptr)
        __atomic_store_n(&alt_names_on, 0, __ATOMIC_RELEASE);
    return f;
}

} // namespace

extern "C" {

// Compares names without any address lookup. Null equals nothing, not even another null.
int fileutl_hostnames_equal(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr)
        return 0;
    if (strcmp(a, b) == 0)
        return 1;
    char la[FILEUTL_HOSTNAME_MAX + 1], lb[FILEUTL_HOSTNAME_MAX + 1];
    lower(a, la);
    lower(b, lb);
    return strcmp(la, lb) == 0 ? 1 : 0;
}

// Tries the names first, since a match saves both address lookups. The lookups receive the names
// as given, not the lower-cased copies.
int fileutl_hosts_equal(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr)
        return 0;
    char la[FILEUTL_HOSTNAME_MAX + 1], lb[FILEUTL_HOSTNAME_MAX + 1];
    lower(a, la);
    lower(b, lb);
    if (strcmp(la, lb) == 0)
        return 1;
    // Both start as null so that the cleanup below frees just what was obtained, for instance the
    // first list when the second lookup fails.
    struct addrinfo *list_a = nullptr, *list_b = nullptr;
    int equal = 0;
    if (sysutl_host_addr(a, nullptr, 0, &list_a) == 0 && sysutl_host_addr(b, nullptr, 0, &list_b) == 0 &&
        list_a != nullptr && list_b != nullptr)
        equal = addresses_meet(list_a, list_b) ? 1 : 0;
    if (list_a != nullptr)
        freeaddrinfo(list_a);
    if (list_b != nullptr)
        freeaddrinfo(list_b);
    return equal;
}

int fileutl_is_localhost(const char *name)
{
    if (name == nullptr)
        return 0;
    if (fileutl_hosts_equal(name, sysutl_myhostname()))
        return 1;
    FILE *f = open_alt_names();
    if (f == nullptr)
        return 0;
    char line[kLineMax];
    int found = 0;
    // Testing found first ends the loop on a match before another line overwrites the buffer.
    while (!found && fileutl_get_alt_hostname(f, line, sizeof line) != nullptr)
        found = fileutl_hosts_equal(name, line);
    unix_nt_fclose(f);
    return found;
}

FILE *fileutl_set_alt_hostname(void) { return open_alt_names(); }

// Returns the next line without its line end, or null at the end of the file. A blank line gives
// an empty string, not null. Longer lines arrive in pieces over several calls.
char *fileutl_get_alt_hostname(FILE *stream, char *buffer, size_t capacity)
{
    if (stream == nullptr || capacity < 2)
        return nullptr;
    if (fgets(buffer, (int)(capacity < kLineMax ? capacity : kLineMax) - 1, stream) == nullptr)
        return nullptr;
    size_t n = strlen(buffer);
    // The order matters: "alpha\r\n" loses the newline first, which leaves the carriage return
    // last for the next test.
    if (n > 0 && buffer[n - 1] == '\n')
        buffer[--n] = '\0';
    if (n > 0 && buffer[n - 1] == '\r')
        buffer[--n] = '\0';
    return buffer;
}

void fileutl_end_alt_hostname(FILE *stream)
{
    if (stream != nullptr)
        unix_nt_fclose(stream);
}

} // extern "C"
