// tarn_demo: the demo run of tarn_agent with its simulators, printed as a
// transcript. "--work DIR" keeps everything in DIR; without it a temporary
// directory is made and removed at the end. Exit 0 when every step answered
// as expected, 1 otherwise.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "system_demo.h"

namespace {

// Resolves the running executable through Linux's /proc link, so the result does not depend on the
// current directory: /opt/t/bin/tarn_demo gives /opt/t/bin.
std::string own_bin_dir()
{
    char self[PATH_MAX];
    // readlink writes no terminating NUL; the byte held back here leaves room for it.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return ".";
    self[n] = '\0';
    std::string p(self);
    return p.substr(0, p.rfind('/'));
}

// Returns 2, which keeps a bad command line distinct from a failed run's 1.
int usage()
{
    std::fprintf(stderr, "usage: tarn_demo [--work DIR]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    std::string work;
    for (int i = 1; i < argc; ++i) {
        // A trailing "--work" without a value falls through to usage; if the option is repeated,
        // the last one wins.
        if (std::strcmp(argv[i], "--work") == 0 && i + 1 < argc)
            work = argv[++i];
        else
            return usage();
    }
    bool temporary = work.empty();
    if (temporary) {
        const char *base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tarn-demo-XXXXXX";
        // mkdtemp replaces the X's in place, so tmpl holds the real directory name afterwards.
        if (mkdtemp(&tmpl[0]) == nullptr) {
            std::fprintf(stderr, "tarn_demo: %s: %s\n", tmpl.c_str(), std::strerror(errno));
            return 1;
        }
        work = tmpl;
    } else {
        std::error_code ec;
        std::filesystem::create_directories(work, ec);
        if (ec) {
            std::fprintf(stderr, "tarn_demo: %s: %s\n", work.c_str(), ec.message().c_str());
            return 1;
        }
        work = std::filesystem::absolute(work).string();
    }
    // rc outlives the block, but demo must not: its destructor kills a running agent and stops the
    // simulators before their directory is removed below.
    int rc;
    {
        korvid_system::DemoOptions o;
        o.work_dir = work;
        o.bin_dir = own_bin_dir();
        o.set_environment = true;
        korvid_system::SystemDemo demo(o);
        std::printf("tarn_agent demo in %s\n", work.c_str());
        // Flushed first, since a forked child would inherit any unwritten output.
        std::fflush(stdout);
        rc = demo.run(demo.steps());
        if (rc != 0) {
            std::string err = demo.agent_err();
            if (!err.empty())
                std::printf("the last agent's standard error:\n%s", err.c_str());
        }
    }
    if (temporary) {
        std::error_code ec;
        std::filesystem::remove_all(work, ec);
        std::printf("removed %s\n", work.c_str());
    }
    return rc == 0 ? 0 : 1;
}
