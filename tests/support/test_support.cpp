#include "support/test_support.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace korvid_test {

std::string make_temp_dir(const char *tag)
{
    const char *base = std::getenv("TMPDIR");
    if (!base || !*base)
        base = "/tmp";
    std::string tmpl = std::string(base) + "/korvid-" + tag + "-XXXXXX";
    std::string buf = tmpl;
    if (!mkdtemp(&buf[0])) {
        ADD_FAILURE() << "mkdtemp " << tmpl << ": " << std::strerror(errno);
        return "/nonexistent";
    }
    return buf;
}

void remove_tree(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        chmod(path.c_str(), 0700);
        if (DIR *d = opendir(path.c_str())) {
            while (struct dirent *e = readdir(d)) {
                std::string n = e->d_name;
                if (n != "." && n != "..")
                    remove_tree(path + "/" + n);
            }
            closedir(d);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

void write_file(const std::string &path, const std::string &bytes)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path << ": " << std::strerror(errno);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    ASSERT_EQ(std::fclose(f), 0);
}

std::string read_file(const std::string &path)
{
    std::string out;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return out;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    std::fclose(f);
    return out;
}

std::string build_dir()
{
    const char *b = std::getenv("KORVID_BUILD_DIR");
#ifdef KORVID_DEFAULT_BUILD_DIR
    if (!b)
        b = KORVID_DEFAULT_BUILD_DIR;
#endif
    return b ? b : ".";
}

std::string source_dir()
{
    const char *s = std::getenv("KORVID_SOURCE_DIR");
#ifdef KORVID_DEFAULT_SOURCE_DIR
    if (!s)
        s = KORVID_DEFAULT_SOURCE_DIR;
#endif
    return s ? s : ".";
}

void SandboxTest::SetUp()
{
    const ::testing::TestInfo *ti = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string tag = ti ? ti->name() : "test";
    for (char &c : tag)
        if (c == '/' || c == ' ')
            c = '_';
    if (tag.size() > 40)
        tag.resize(40);
    // A death test's child process runs the test again from the start: it
    // shares its parent's sandbox, which the parent removes, since the child
    // usually ends with _exit and never reaches TearDown.
    const char *inherited = std::getenv("KORVID_TEST_SANDBOX");
    owned_ = !(inherited && *inherited && !GTEST_FLAG_GET(internal_run_death_test).empty());
    dir_ = owned_ ? make_temp_dir(tag.c_str()) : std::string(inherited);
    if (owned_)
        setenv("KORVID_TEST_SANDBOX", dir_.c_str(), 1);
    std::string home = dir_ + "/home";
    std::string reg = dir_ + "/registry";
    std::string run = dir_ + "/run";
    mkdir(home.c_str(), 0700);
    mkdir(reg.c_str(), 0700);
    mkdir(run.c_str(), 0700);
    object_root_ = "korvid-test-" + std::to_string(getpid()) + "-" + dir_.substr(dir_.rfind('-') + 1);
    setenv("HOME", home.c_str(), 1);
    setenv("KORVID_REGISTRY_DIR", reg.c_str(), 1);
    setenv("KORVID_OBJECT_ROOT", object_root_.c_str(), 1);
    // Pipe sockets go to a directory of the sandbox's own, whatever HOME a
    // test sets later.
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    setenv("KORVID_EVENT_LOG", (dir_ + "/event.log").c_str(), 1);
}

void SandboxTest::TearDown()
{
    if (owned_ && !dir_.empty() && dir_ != "/nonexistent" && !std::getenv("KORVID_KEEP_TEST_DIRS"))
        remove_tree(dir_);
    if (owned_)
        unsetenv("KORVID_TEST_SANDBOX");
}

int count_of(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

ScopedTmpfs::ScopedTmpfs(const std::string &dir, unsigned long size_bytes) : dir_(dir)
{
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        why_ = "cannot make " + dir + ": " + strerror(errno);
        return;
    }
    std::string opts = "size=" + std::to_string(size_bytes) + ",mode=0700";
    if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
        why_ = "cannot mount a tmpfs on " + dir + " (" + strerror(errno) +
               "): a full-disk test needs root";
        return;
    }
    mounted_ = true;
}

ScopedTmpfs::~ScopedTmpfs()
{
    if (!mounted_)
        return;
    // A process of the test may still hold a file open for a moment; a lazy
    // unmount lets the directory go at once and the mount when it is closed.
    if (umount(dir_.c_str()) != 0)
        umount2(dir_.c_str(), MNT_DETACH);
}

long long ScopedTmpfs::free_bytes() const
{
    struct statvfs sv;
    if (statvfs(dir_.c_str(), &sv) != 0)
        return -1;
    return (long long)sv.f_bavail * (long long)sv.f_frsize;
}

bool ScopedTmpfs::fill_to(unsigned long left)
{
    if (!mounted_)
        return false;
    std::string filler = dir_ + "/.filler";
    int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0)
        return false;
    static const char zeros[4096] = {};
    bool ok = true;
    while (free_bytes() > (long long)left) {
        long long over = free_bytes() - (long long)left;
        size_t n = over < (long long)sizeof zeros ? (size_t)over : sizeof zeros;
        if (write(fd, zeros, n) <= 0) {
            ok = errno == ENOSPC;
            break;
        }
    }
    close(fd);
    return ok;
}

void ScopedTmpfs::free_space()
{
    unlink((dir_ + "/.filler").c_str());
}

} // namespace korvid_test
