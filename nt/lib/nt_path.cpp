// Path conversion: full, normalised names within the long-path limit, their
// wide forms, and the text-only root and prefix rewrites.
#include "nt_internal.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

namespace
{

// 0 not yet known, 1 long paths enabled, 2 disabled.
int g_long_path_mode = 0;

// Reads the registry setting on first use and caches it. The second test under the lock keeps a
// thread that waited from reading it again.
int long_path_mode()
{
    int mode = __atomic_load_n(&g_long_path_mode, __ATOMIC_ACQUIRE);
    if (mode != 0)
        return mode;
    nt_lock_guard guard;
    if (g_long_path_mode == 0) {
        DWORD value = 0;
        LONG rc = ntregy_get_param(NTREGY_DisableUnicodeLongPath, sizeof(value), &value, nullptr);
        // A failed read counts as long paths enabled; only a stored nonzero value disables them.
        __atomic_store_n(&g_long_path_mode, (rc == 0 && value != 0) ? 2 : 1, __ATOMIC_RELEASE);
    }
    return g_long_path_mode;
}

bool is_sep(char c)
{
    return c == '/' || c == '\\';
}

bool is_wsep(wchar_t c)
{
    return c == L'/' || c == L'\\';
}

} // namespace

// Works on the text alone: the file need not exist and symbolic links are not followed. Out is
// written only on success.
int nt_full_path_mb(const char *path, char *out, size_t out_bytes)
{
    try {
        if (!path || !out) {
            errno = EINVAL;
            return -1;
        }
        if (!*path) {
            errno = ENOENT; // an empty name names no file
            return -1;
        }
        const int mode = long_path_mode();
        const size_t limit = mode == 2 ? NT_MAX_SHORT_PATH : NT_MAX_LONG_PATH;
        size_t in_len = strlen(path);
        // The length is checked before any copying. With long paths disabled the raw input must
        // fit too, even if normalising would have shortened it.
        if ((mode == 2 && in_len >= NT_MAX_SHORT_PATH + 1) || in_len > 4 * NT_WIDE_PATH_CHARS) {
            errno = ENAMETOOLONG;
            return -1;
        }
        std::string text(path, in_len);
        for (char &c : text) {
            if (c == '\\')
                c = '/';
        }
        // A long-path head written by a caller is dropped: //?/UNC/h/s -> //h/s.
        if (text.compare(0, 8, "//?/UNC/") == 0)
            text = "//" + text.substr(8);
        else if (text.compare(0, 4, "//?/") == 0)
            text = text.substr(4);
        std::string full;
        if (!text.empty() && text[0] == '/') {
            // Already absolute, so the working directory is not consulted.
            full = text;
        } else {
            char cwd[4096];
            if (!getcwd(cwd, sizeof(cwd)))
                return -1;
            full = std::string(cwd) + "/" + text;
        }
        std::vector<std::string> parts;
        size_t i = 0;
        while (i < full.size()) {
            size_t j = full.find('/', i);
            if (j == std::string::npos)
                j = full.size();
            std::string part = full.substr(i, j - i);
            // A ".." removes the part before it and is ignored at the root. Empty parts and "."
            // vanish, so "/a//./b/../c" becomes "/a/c" and "/../x" becomes "/x".
            if (part == "..") {
                if (!parts.empty())
                    parts.pop_back();
            } else if (!part.empty() && part != ".") {
                parts.push_back(part);
            }
            i = j + 1;
        }
        std::string result;
        for (const std::string &p : parts)
            result += "/" + p;
        // No parts left means the root itself, which still needs its slash.
        if (result.empty())
            result = "/";
        if (result.size() > limit) {
            errno = ENAMETOOLONG;
            return -1;
        }
        // The limit above counts characters without the terminator; this test adds it, so a path
        // may pass the first and still not fit the caller's buffer.
        if (result.size() + 1 > out_bytes) {
            errno = ENAMETOOLONG;
            return -1;
        }
        memcpy(out, result.c_str(), result.size() + 1);
        return 0;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
}

extern "C" {

// Overrides the registry setting until nt_forget_long_path_mode is called.
KORVID_EXPORT void nt_disable_long_path(void)
{
    nt_lock_guard guard;
    __atomic_store_n(&g_long_path_mode, 2, __ATOMIC_RELEASE);
}

// Returns the mode to unknown, so the next path conversion reads the registry again.
KORVID_EXPORT void nt_forget_long_path_mode(void)
{
    nt_lock_guard guard;
    __atomic_store_n(&g_long_path_mode, 0, __ATOMIC_RELEASE);
}

KORVID_EXPORT int nt_get_full_wide_path(const char *path, wchar_t *buffer, size_t bytes)
{
    char full[NT_WIDE_PATH_CHARS];
    if (!buffer) {
        errno = EINVAL;
        return -1;
    }
    if (nt_full_path_mb(path, full, sizeof(full)) != 0)
        return -1;
    size_t n = strlen(full);
    // The first test keeps the subtraction from wrapping when not even one character fits.
    if (bytes < sizeof(wchar_t) || n > bytes / sizeof(wchar_t) - 1) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // Bytes map one to one onto wide characters, so any name round-trips.
    for (size_t i = 0; i <= n; ++i)
        buffer[i] = static_cast<wchar_t>(static_cast<unsigned char>(full[i]));
    return 0;
}

KORVID_EXPORT int nt_get_wide_path(const char *path, wchar_t *buffer, size_t bytes)
{
    return nt_get_full_wide_path(path, buffer, bytes);
}

// Changes only the head and leaves other separators as written. A name without the prefix is
// copied through.
KORVID_EXPORT int nt_strip_long_path_prefix(const wchar_t *name, wchar_t *buffer, size_t bytes)
{
    try {
        if (!name || !buffer) {
            errno = EINVAL;
            return -1;
        }
        std::wstring in(name);
        std::wstring out;
        const bool prefixed =
            in.size() >= 4 && is_wsep(in[0]) && is_wsep(in[1]) && in[2] == L'?' && is_wsep(in[3]);
        // Must be tested before the plain prefix, which also matches. One leading separator is
        // joined to the text after UNC, so \\?\UNC\h\s becomes \\h\s.
        if (prefixed && in.size() >= 7 && in.compare(4, 3, L"UNC") == 0)
            out = in.substr(0, 1) + in.substr(7);
        else if (prefixed)
            out = in.substr(4);
        else
            out = in;
        if (bytes < sizeof(wchar_t) || out.size() > bytes / sizeof(wchar_t) - 1) {
            errno = ENAMETOOLONG;
            return -1;
        }
        wmemcpy(buffer, out.c_str(), out.size() + 1);
        return 0;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
}

// Narrows each character back to one byte, the reverse of nt_get_full_wide_path. On failure the
// buffer may hold an unterminated part of the name.
KORVID_EXPORT int nt_get_thin_path(const wchar_t *name, char *buffer, size_t bytes)
{
    wchar_t stripped[NT_WIDE_PATH_CHARS];
    if (!buffer) {
        errno = EINVAL;
        return -1;
    }
    if (nt_strip_long_path_prefix(name, stripped, sizeof(stripped)) != 0)
        return -1;
    size_t n = wcslen(stripped);
    if (n + 1 > bytes) {
        errno = ENAMETOOLONG;
        return -1;
    }
    for (size_t i = 0; i <= n; ++i) {
        // A character above 0xff has no single-byte form, so the call fails instead of altering
        // the name.
        if (static_cast<unsigned long>(stripped[i]) > 0xff) {
            errno = EILSEQ;
            return -1;
        }
        buffer[i] = static_cast<char>(stripped[i]);
    }
    return 0;
}

KORVID_EXPORT int nt_get_full_path(const char *path, char *buffer, size_t bytes)
{
    return nt_full_path_mb(path, buffer, bytes);
}

// Splits text without touching the file system. C:\a\b gives "C:/" and "a\b", and //h/s/x gives
// "//h/s/" and "x". Only the root has its separators changed. Relative names return -1.
KORVID_EXPORT int nt_split_root(const char *path, char *root, size_t root_bytes, char *rest,
                                size_t rest_bytes)
{
    try {
        if (!path || !root || !rest)
            return -1;
        std::string r, tail;
        const size_t len = strlen(path);
        // Setting bit 0x20 folds the drive letter to lower case for the test only; 'C' (0x43)
        // becomes 0x63. "C:" without a separator is not a root.
        if (len >= 3 && ((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z') && path[1] == ':' &&
            is_sep(path[2])) {
            r.assign(path, 3);
            tail.assign(path + 3);
        } else if (len >= 2 && is_sep(path[0]) && is_sep(path[1])) {
            // //host/share/rest
            size_t host_end = 2;
            while (host_end < len && !is_sep(path[host_end]))
                ++host_end;
            if (host_end == 2 || host_end >= len)
                return -1; // no host or no share
            size_t share_end = host_end + 1;
            while (share_end < len && !is_sep(path[share_end]))
                ++share_end;
            // Two separators in a row after the host mean an empty share name.
            if (share_end == host_end + 1)
                return -1;
            r.assign(path, share_end);
            // Added even when the path ends at the share, so a root always ends in a slash;
            // "//h/s" gives "//h/s/" and an empty rest.
            r += '/';
            if (share_end < len)
                tail.assign(path + share_end + 1);
        } else if (len >= 1 && is_sep(path[0])) {
            r = "/";
            tail.assign(path + 1);
        } else {
            return -1;
        }
        for (char &c : r) {
            if (c == '\\')
                c = '/';
        }
        // Both sizes are checked before either copy, so a failure leaves both buffers untouched.
        if (r.size() + 1 > root_bytes || tail.size() + 1 > rest_bytes)
            return -1;
        memcpy(root, r.c_str(), r.size() + 1);
        memcpy(rest, tail.c_str(), tail.size() + 1);
        return 0;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
}

} // extern "C"
