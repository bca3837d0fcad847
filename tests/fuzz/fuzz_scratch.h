// Scratch files of the fuzz targets that feed their input to a reader of
// files: one private directory per process, and whole-file writes.
#ifndef KORVID_FUZZ_SCRATCH_H
#define KORVID_FUZZ_SCRATCH_H

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace fuzz_scratch {

// A directory "<TMPDIR or /tmp>/korvid-fuzz-<tag>-XXXXXX" made on the first
// call; later calls return the same one.
inline std::string dir(const char *tag)
{
    static std::string made;
    if (made.empty()) {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/korvid-fuzz-" + tag + "-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr)
            abort();
        made = buf.data();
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
