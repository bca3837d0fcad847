#include "support/test_support.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/types.h>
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

namespace {

std::string temp_root()
{
    const char *base = std::getenv("TMPDIR");
    return base && *base ? base : "/tmp";
}

// Where each process notes the mounts it holds ("<pid>.<start time>.<n>",
// holding the mount's path), so that a later run finds those of a process
// that died before it could unmount them. "" when the place is not ours
// alone: notes another user could write would make us unmount and remove
// whatever they name.
std::string mount_notes_dir()
{
    std::string dir = temp_root() + "/korvid-tmpfs-mounts";
    mkdir(dir.c_str(), 0700);
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "";
    return dir;
}

// The start time of a process (field 22 of its stat line), "" when it is
// gone: with the pid it names the process even after the pid is reused.
std::string process_start(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line))
        return "";
    size_t at = line.rfind(')');
    if (at == std::string::npos)
        return "";
    std::istringstream fields(line.substr(at + 2));
    std::string field;
    // Fields 3 to 22 follow the command name; the start time is the 20th.
    for (int i = 0; i < 20 && fields >> field; i++) {
    }
    return field;
}

// Whether a tmpfs (or ramfs) is mounted at path, as our mounts are: a note never makes
// us take away another kind of mount.
bool is_tmpfs_mount_point(const std::string &path)
{
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent, dev, root, point;
        if (!(fields >> id >> parent >> dev >> root >> point) || point != path)
            continue;
        // The optional fields end at "-", which the file system type follows.
        std::string field, type;
        while (fields >> field && field != "-") {
        }
        if (fields >> type && (type == "tmpfs" || type == "ramfs"))
            return true;
    }
    return false;
}

} // namespace

int ScopedTmpfs::remove_stale()
{
    const std::string notes = mount_notes_dir();
    int removed = 0;
    DIR *d = notes.empty() ? nullptr : opendir(notes.c_str());
    if (!d)
        return 0;
    while (struct dirent *e = readdir(d)) {
        unsigned long pid = 0;
        char start[32] = {0};
        if (std::sscanf(e->d_name, "%lu.%31[0-9].", &pid, start) != 2)
            continue;
        if (process_start(static_cast<pid_t>(pid)) == start)
            continue; // its owner still runs
        const std::string note = notes + "/" + e->d_name;
        struct stat st;
        if (lstat(note.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())
            continue;
        std::string path;
        std::getline(std::ifstream(note), path);
        if (!path.empty() && is_tmpfs_mount_point(path) && umount2(path.c_str(), MNT_DETACH) == 0) {
            removed++;
            remove_tree(path);
        }
        unlink(note.c_str());
    }
    closedir(d);
    return removed;
}

ScopedTmpfs::ScopedTmpfs(const std::string &dir, unsigned long size_bytes, const char *type) : dir_(dir)
{
    static std::once_flag stale_removed;
    std::call_once(stale_removed, [] { remove_stale(); });
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        why_ = "cannot make " + dir + ": " + strerror(errno);
        return;
    }
    std::string opts = "size=" + std::to_string(size_bytes) + ",mode=0700";
    if (mount(type, dir.c_str(), type, MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
        why_ = std::string("cannot mount a ") + type + " on " + dir + " (" + strerror(errno) +
               "): the test needs root";
        return;
    }
    mounted_ = true;
    static std::atomic<int> serial{0};
    const pid_t pid = getpid();
    const std::string notes = mount_notes_dir();
    if (notes.empty())
        return; // no place of ours to note it: only this run unmounts it
    note_ = notes + "/" + std::to_string(pid) + "." + process_start(pid) + "." + std::to_string(serial++);
    std::ofstream(note_) << dir_ << "\n";
}

ScopedTmpfs::~ScopedTmpfs()
{
    if (!mounted_)
        return;
    // A process of the test may still hold a file open for a moment; a lazy
    // unmount lets the directory go at once and the mount when it is closed.
    if (umount(dir_.c_str()) != 0)
        umount2(dir_.c_str(), MNT_DETACH);
    if (!note_.empty())
        unlink(note_.c_str());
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
