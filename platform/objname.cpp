// Object names as abstract AF_UNIX addresses.
#include "platform/objname.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int build_path(const char *name, std::string &out)
{
    if (!name || !*name)
        return EINVAL;
    const char *root = std::getenv("KORVID_OBJECT_ROOT");
    if (!root || !*root)
        root = PLATFORM_OBJECT_ROOT_DEFAULT;
    // Drop the device namespace prefix in either separator form.
    if ((name[0] == '\\' || name[0] == '/') && (name[1] == '\\' || name[1] == '/') && name[2] == '.' &&
        (name[3] == '\\' || name[3] == '/'))
        name += 4;
    if (!*name)
        return EINVAL;
    out = root;
    out += '/';
    for (const char *p = name; *p; ++p)
        out += (*p == '\\') ? '/' : *p;
    return 0;
}

} // namespace

extern "C" int platform_object_addr(const char *name, struct sockaddr_un *addr, socklen_t *len)
{
    std::string path;
    int rc = build_path(name, path);
    if (rc)
        return rc;
    if (path.size() + 1 > sizeof(addr->sun_path))
        return ENAMETOOLONG;
    std::memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    addr->sun_path[0] = '\0';
    std::memcpy(addr->sun_path + 1, path.data(), path.size());
    *len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + path.size());
    return 0;
}

extern "C" int platform_object_path(const char *name, char *buf, size_t size)
{
    std::string path;
    int rc = build_path(name, path);
    if (rc)
        return rc;
    if (path.size() + 1 > sizeof(sockaddr_un::sun_path) || path.size() + 1 > size)
        return ENAMETOOLONG;
    std::memcpy(buf, path.c_str(), path.size() + 1);
    return 0;
}

extern "C" const char *platform_object_explain(const char *name, int rc, char *buf, size_t size)
{
    if (size > 0)
        std::snprintf(buf, size, "%s: %s", name ? name : "(null)", std::strerror(rc));
    return buf;
}
