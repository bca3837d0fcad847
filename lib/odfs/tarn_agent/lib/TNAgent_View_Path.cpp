#include "odfs/tarn_agent/TNAgent_View_Path.h"

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "odfs/tarn_agent/TNAgent_Status.h"

namespace TNAgent_View_Path {

int normalise(const std::string &client_path, std::string &out)
{
    std::vector<std::string> parts;
    size_t i = 0;
    const size_t n = client_path.size();
    while (i < n) {
        while (i < n && (client_path[i] == '/' || client_path[i] == '\\'))
            i++;
        size_t start = i;
        while (i < n && client_path[i] != '/' && client_path[i] != '\\')
            i++;
        if (i == start)
            break;
        std::string part = client_path.substr(start, i - start);
        if (part == ".")
            continue;
        if (part == "..") {
            if (parts.empty())
                return TNA_E_BAD_REQUEST;
            parts.pop_back();
            continue;
        }
        parts.push_back(std::move(part));
    }
    std::string result;
    for (const std::string &p : parts)
        result += "/" + p;
    out = result.empty() ? "/" : result;
    return 0;
}

int join(const std::string &root, const std::string &client_path, std::string &out)
{
    if (root.empty())
        return TNA_E_MISSING;
    std::string rel;
    int status = normalise(client_path, rel);
    if (status != 0)
        return status;
    std::string base = root;
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    if (rel == "/")
        out = base;
    else
        out = (base == "/" ? std::string() : base) + rel;
    return 0;
}

int make_parents(const std::string &root, const std::string &full)
{
    std::string base = root;
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    if (full.size() <= base.size() || full.compare(0, base.size(), base) != 0 ||
        (base != "/" && full[base.size()] != '/')) {
        errno = EINVAL;
        return TNA_E_CREATE;
    }
    size_t last = full.rfind('/');
    // Each directory below the root, in order; one that exists (and is a
    // directory, not a link to one elsewhere) is passed.
    for (size_t pos = base.size() + (base == "/" ? 0 : 1); pos < last;) {
        size_t next = full.find('/', pos);
        if (next == std::string::npos || next > last)
            next = last;
        std::string dir = full.substr(0, next);
        if (mkdir(dir.c_str(), 0700) != 0) {
            int err = errno;
            struct stat st;
            if (err != EEXIST || lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                errno = err == EEXIST ? ENOTDIR : err;
                return TNA_E_CREATE;
            }
        }
        pos = next + 1;
    }
    return 0;
}

int stat_entry(const std::string &full, struct stat *out)
{
    return lstat(full.c_str(), out);
}

int open_entry(const std::string &full, int flags, int mode)
{
    return open(full.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

} // namespace TNAgent_View_Path
