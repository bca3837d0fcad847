// Scratch files of the fuzz targets that feed their input to a reader of
// files: one private directory per process, removed with all it holds when
// the process exits, and whole-file writes.
#ifndef KORVID_FUZZ_SCRATCH_H
#define KORVID_FUZZ_SCRATCH_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace fuzz_scratch {

inline std::string &made_dir()
{
    static std::string made;
    return made;
}

inline int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return std::remove(path);
}

// Runs at exit: a fuzzer's run ends with exit(), and a replay's main returns.
inline void remove_made_dir()
{
    if (!made_dir().empty())
        nftw(made_dir().c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// A directory "<TMPDIR or /tmp>/korvid-fuzz-<tag>-XXXXXX" made on the first
// call and removed at exit; later calls return the same one. A target that
// needs cleanup of its own registers it after this call, so it runs first.
inline std::string dir(const char *tag)
{
    std::string &made = made_dir();
    if (made.empty()) {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/korvid-fuzz-" + tag + "-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr)
            abort();
        made = buf.data();
        std::atexit(remove_made_dir);
    }
    return made;
}

inline void write_whole(const std::string &path, const uint8_t *data, size_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        abort();
    if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size))
        abort();
    close(fd);
}

} // namespace fuzz_scratch

#endif
