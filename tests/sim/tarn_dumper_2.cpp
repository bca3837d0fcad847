// A stand-in for the dump program of schema version 2: writes the fixture
// dump tarn_dumper_2.dump (beside this source; its path is built in) into
// the view storage directory given as its one operand, as the first part,
// with mode 0600, and exits 0; 2 on any failure. It reads no database.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#ifndef TARN_DUMPER_2_FIXTURE
#error "TARN_DUMPER_2_FIXTURE must name the fixture dump"
#endif

namespace {

int fail(const char *what, const std::string &path)
{
    std::fprintf(stderr, "tarn_dumper_2: %s \"%s\": %s\n", what, path.c_str(), std::strerror(errno));
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2 || argv[1][0] == '-') {
        std::fprintf(stderr, "usage:%s <view directory>\n", argc > 0 ? argv[0] : "tarn_dumper_2");
        return 2;
    }
    const std::string from = TARN_DUMPER_2_FIXTURE;
    const std::string to = std::string(argv[1]) + "/tarn_db.dump_file";
    FILE *in = std::fopen(from.c_str(), "rb");
    if (in == nullptr) return fail("cannot open", from);
    int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::fclose(in);
        return fail("cannot create", to);
    }
    char buf[4096];
    size_t n = 0;
    bool ok = true;
    while (ok && (n = std::fread(buf, 1, sizeof buf, in)) > 0)
        ok = write(fd, buf, n) == static_cast<ssize_t>(n);
    ok = ok && !std::ferror(in) && fsync(fd) == 0;
    int err = errno;
    std::fclose(in);
    if (close(fd) != 0) ok = false;
    errno = err;
    return ok ? 0 : fail("cannot write", to);
}
