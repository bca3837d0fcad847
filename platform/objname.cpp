// Object names as AF_UNIX addresses: pipes as path sockets in a private
// directory, everything else abstract.
#include "platform/objname.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Room in sun_path for a path and its terminating NUL.
constexpr size_t kSunPath = sizeof(sockaddr_un::sun_path);
// Base-32 digits of a hashed socket name (100 of the hash's 128 bits).
constexpr int kHashDigits = 20;

bool is_sep(char c)
{
    return c == '\\' || c == '/';
}

const char *object_root()
{
    const char *root = std::getenv("KORVID_OBJECT_ROOT");
    return root && *root ? root : PLATFORM_OBJECT_ROOT_DEFAULT;
}

// The name with a leading "\\.\" (in either separator form) dropped; sets
// *device when the prefix was there.
const char *strip_prefix(const char *name, bool *device)
{
    *device = is_sep(name[0]) && is_sep(name[1]) && name[2] == '.' && is_sep(name[3]);
    return *device ? name + 4 : name;
}

// A pipe name: "\\.\pipe\" and something after it. *rest is what follows.
bool pipe_name(const char *name, const char **rest)
{
    bool device;
    const char *p = strip_prefix(name, &device);
    if (!device || strncasecmp(p, "pipe", 4) != 0 || !is_sep(p[4]))
        return false;
    *rest = p + 5;
    return true;
}

// Abstract address text: root "/" rest, separators as "/".
int abstract_text(const char *name, std::string &out)
{
    bool device;
    name = strip_prefix(name, &device);
    if (!*name)
        return EINVAL;
    out = object_root();
    out += '/';
    for (const char *p = name; *p; ++p)
        out += (*p == '\\') ? '/' : *p;
    return 0;
}

void trim_slashes(std::string &s)
{
    while (!s.empty() && s.back() == '/')
        s.pop_back();
}

// The private directory of this user's pipes; ENOENT when none can be named.
int private_dir(std::string &out)
{
    const char *xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg && xdg[0] == '/') {
        out = xdg;
        trim_slashes(out);
        out += "/korvid";
        return 0;
    }
    const char *home = std::getenv("HOME");
    std::string h;
    if (home && home[0] == '/') {
        h = home;
    } else {
        struct passwd pw, *res = nullptr;
        std::vector<char> buf(16384);
        if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &res) != 0 || !res || !pw.pw_dir ||
            pw.pw_dir[0] != '/')
            return ENOENT;
        h = pw.pw_dir;
    }
    trim_slashes(h);
    out = h + "/.korvid/run";
    return 0;
}

uint64_t fmix64(uint64_t k)
{
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdull;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ull;
    k ^= k >> 33;
    return k;
}

// "#" and base-32 digits of a 128-bit FNV-1a hash of text, mixed so that
// its low bits are as good as its high ones. Agents and clients compute it
// independently: it must never change.
std::string hashed_name(const std::string &text)
{
    unsigned __int128 h = (static_cast<unsigned __int128>(0x6c62272e07bb0142ull) << 64) | 0x62b821756295c58dull;
    const unsigned __int128 prime = (static_cast<unsigned __int128>(1) << 88) | 0x13b;
    for (unsigned char c : text) {
        h ^= c;
        h *= prime;
    }
    uint64_t hi = static_cast<uint64_t>(h >> 64), lo = static_cast<uint64_t>(h);
    uint64_t a = fmix64(lo ^ (hi << 31 | hi >> 33));
    uint64_t b = fmix64(hi ^ a);
    static const char digits[] = "0123456789abcdefghijklmnopqrstuv";
    std::string out = "#";
    for (int i = 0; i < kHashDigits; ++i) {
        uint64_t &w = i < 10 ? a : b;
        out += digits[w & 31];
        w >>= 5;
    }
    return out;
}

// The socket path of a pipe; *dir receives its directory even when the
// path does not fit.
int pipe_path(const char *rest, std::string &dir, std::string &out)
{
    if (!*rest)
        return EINVAL;
    int rc = private_dir(dir);
    if (rc)
        return rc;
    std::string flat;
    for (const char *p = object_root(); *p; ++p)
        flat += is_sep(*p) ? '\\' : *p;
    flat += "\\pipe\\";
    for (const char *p = rest; *p; ++p)
        flat += is_sep(*p) ? '\\' : *p;
    out = dir + "/" + flat;
    if (out.size() + 1 <= kSunPath)
        return 0;
    out = dir + "/" + hashed_name(flat);
    return out.size() + 1 <= kSunPath ? 0 : ENAMETOOLONG;
}

// The address text: a path (*abstract false) or an abstract name.
int address_text(const char *name, std::string &out, bool *abstract, std::string *dir)
{
    if (!name || !*name)
        return EINVAL;
    const char *rest;
    std::string d;
    if (pipe_name(name, &rest)) {
        *abstract = false;
        int rc = pipe_path(rest, d, out);
        if (dir)
            *dir = d;
        return rc;
    }
    *abstract = true;
    int rc = abstract_text(name, out);
    if (rc)
        return rc;
    return out.size() + 1 > kSunPath ? ENAMETOOLONG : 0;
}

// The directory is usable only when it is this user's own and closed to
// everyone else.
int check_dir(const std::string &dir, struct stat *st)
{
    if (lstat(dir.c_str(), st) != 0)
        return errno;
    if (!S_ISDIR(st->st_mode))
        return ENOTDIR;
    if (st->st_uid != geteuid())
        return EPERM;
    if (st->st_mode & 077)
        return EACCES;
    return 0;
}

// mkdir -p with mode 0700 for every directory it creates.
int make_dirs(const std::string &dir)
{
    for (size_t at = 1; at <= dir.size(); ++at) {
        if (at < dir.size() && dir[at] != '/')
            continue;
        std::string part = dir.substr(0, at);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return errno;
    }
    return 0;
}

} // namespace

extern "C" int platform_object_addr(const char *name, struct sockaddr_un *addr, socklen_t *len)
{
    std::string text;
    bool abstract;
    int rc = address_text(name, text, &abstract, nullptr);
    if (rc)
        return rc;
    std::memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    size_t off = abstract ? 1 : 0;
    std::memcpy(addr->sun_path + off, text.data(), text.size());
    // A path keeps its terminating NUL in the length; an abstract name is
    // exactly its bytes.
    *len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + off + text.size() + (abstract ? 0 : 1));
    return 0;
}

extern "C" int platform_object_path(const char *name, char *buf, size_t size)
{
    std::string text;
    bool abstract;
    int rc = address_text(name, text, &abstract, nullptr);
    if (rc)
        return rc;
    if (text.size() + 1 > size)
        return ENAMETOOLONG;
    std::memcpy(buf, text.c_str(), text.size() + 1);
    return 0;
}

extern "C" int platform_object_dir(const char *name, int create)
{
    const char *rest;
    if (!name || !pipe_name(name, &rest))
        return 0;
    std::string dir, path;
    int rc = pipe_path(rest, dir, path);
    if (rc)
        return rc;
    if (create) {
        rc = make_dirs(dir);
        if (rc)
            return rc;
    }
    struct stat st;
    return check_dir(dir, &st);
}

extern "C" const char *platform_object_explain(const char *name, int rc, char *buf, size_t size)
{
    if (size == 0)
        return buf;
    const char *shown = name ? name : "(null)";
    std::string text, dir;
    bool abstract = true;
    int arc = address_text(name, text, &abstract, &dir);
    if (arc == EINVAL) {
        std::snprintf(buf, size, "%s: not a valid object name", shown);
        return buf;
    }
    if (arc == ENOENT && dir.empty()) {
        std::snprintf(buf, size, "%s: no private socket directory (neither XDG_RUNTIME_DIR nor a home directory)",
                      shown);
        return buf;
    }
    if (arc == ENAMETOOLONG) {
        if (abstract)
            std::snprintf(buf, size, "%s: the address %s/... is too long for a socket address (%zu bytes at most)",
                          shown, object_root(), kSunPath - 1);
        else
            std::snprintf(buf, size, "%s: the socket directory %s is too long to hold a socket (%zu bytes at most)",
                          shown, dir.c_str(), kSunPath - kHashDigits - 3);
        return buf;
    }
    std::string addr = abstract ? "@" + text : text;
    if (arc != 0) {
        std::snprintf(buf, size, "%s: %s", shown, std::strerror(arc));
        return buf;
    }
    // A directory that is not this user's own explains most refusals.
    struct stat st;
    int drc = abstract ? 0 : check_dir(dir, &st);
    if ((rc == EPERM || rc == EACCES || rc == ENOTDIR) && drc == EPERM)
        std::snprintf(buf, size, "%s: directory %s is owned by uid %u, not by this user (uid %u)", addr.c_str(),
                      dir.c_str(), static_cast<unsigned>(st.st_uid), static_cast<unsigned>(geteuid()));
    else if ((rc == EPERM || rc == EACCES || rc == ENOTDIR) && drc == EACCES)
        std::snprintf(buf, size, "%s: directory %s has mode %04o, wider than 0700", addr.c_str(), dir.c_str(),
                      static_cast<unsigned>(st.st_mode & 07777));
    else if ((rc == EPERM || rc == EACCES || rc == ENOTDIR) && drc == ENOTDIR)
        std::snprintf(buf, size, "%s: %s is not a directory (or is a symbolic link)", addr.c_str(), dir.c_str());
    else if (rc == EADDRINUSE)
        std::snprintf(buf, size, "%s: the name is taken by a live listener (another instance is running)",
                      addr.c_str());
    else if (rc == EACCES)
        std::snprintf(buf, size, "%s: permission denied (the socket or its listener belongs to another user)",
                      addr.c_str());
    else if (rc == ENAMETOOLONG)
        std::snprintf(buf, size, "%s: name too long", addr.c_str());
    else if (rc == ENOENT)
        std::snprintf(buf, size, "%s: nobody listens on it", addr.c_str());
    else if (rc == EEXIST)
        std::snprintf(buf, size, "%s: a file that is not a socket holds the name", addr.c_str());
    else if (rc == EBUSY)
        std::snprintf(buf, size, "%s: another process kept the socket directory locked", addr.c_str());
    else
        std::snprintf(buf, size, "%s: %s", addr.c_str(), std::strerror(rc));
    return buf;
}
