#include "support/test_support.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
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

} // namespace korvid_test
