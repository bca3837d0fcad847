// The cleartext cache writes only into its own directories: the cache root
// moved out with a link left at its name, a cache directory (or the root)
// another user owns or may write, and a directory bind-mounted over a
// cache directory are each refused, naming the directory and why; nothing
// is fetched into them, nor served from them.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "cleartext_fixture.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_Handler.h"

namespace cleartext_test
{
namespace
{

namespace fs = std::filesystem;

// A uid no account of the test has.
const uid_t kOtherUid = 4242;

// The levels of a version's cache directory below the cache root
// (".c", ".c/<vob>", ".c/<vob>/<d1>", ".c/<vob>/<d1>/<d2>").
std::vector<std::string> cache_levels(const std::string &cache_root, const std::string &cache_dir)
{
    const std::string rel = cache_dir.substr(cache_root.size() + 1);
    std::vector<std::string> out;
    for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1))
        out.push_back(rel.substr(0, slash));
    out.push_back(rel);
    return out;
}

// What a fetch of one version answered.
struct Outcome {
    int status = -1;
    bool in_cache = false;
    std::string text;
};

Outcome fetch(const tbs_uuid_t &vob, const tbs_oid_t &oid, const std::string &cache_root, size_t size)
{
    TNAgent_Cleartext c(vob, oid, cache_root, nullptr);
    c.set_version_size(static_cast<int64_t>(size));
    Outcome out;
    out.status = c.getcleartext(&out.in_cache);
    out.text = c.get_error_message();
    return out;
}

// A version other than base whose cache file lies in base's directory.
tbs_oid_t sibling_of(const tbs_uuid_t &vob, const char *base, const std::string &cache_root)
{
    const auto dir_of = [&](const tbs_oid_t &oid) {
        TNAgent_Cleartext c(vob, oid, cache_root, nullptr);
        bool in = false;
        EXPECT_EQ(c.check_cache(&in), 0) << c.get_error_message();
        return c.get_cache_dir();
    };
    const std::string dir = dir_of(oid_of(base));
    std::string text = base;
    for (int i = 1; i < 100000; i++) {
        char tail[8];
        std::snprintf(tail, sizeof tail, "%02x:%02x", (i >> 8) & 0xff, i & 0xff);
        text.replace(text.size() - 5, 5, tail);
        const tbs_oid_t oid = oid_of(text.c_str());
        if (text != base && dir_of(oid) == dir)
            return oid;
    }
    ADD_FAILURE() << "no version shares the directory of " << base;
    return oid_of(base);
}

// The cache root moved out of its place after the view started, a link to
// it left at its name: a version not yet fetched is refused naming the
// root and the link, and nothing is fetched or written into the moved
// root (also not into a cache directory held since an earlier fetch).
TEST_F(CleartextTest, ACacheRootMovedBehindALinkIsNeverWrittenInto)
{
    const char kBefore[] = "d0000001.00000000.0000.00:00:00:00:00:01";
    ASSERT_EQ(fetch(vob_, oid_of(kBefore), cache_dir(), size_).status, 0);
    // One version whose cache directory the view holds, one new.
    const tbs_oid_t oids[] = {sibling_of(vob_, kBefore, cache_dir()),
                              oid_of("d0000001.00000000.0000.00:00:00:00:00:03")};
    const std::string moved = path("moved");
    ASSERT_EQ(rename(cache_dir().c_str(), moved.c_str()), 0);
    ASSERT_EQ(symlink(moved.c_str(), cache_dir().c_str()), 0);
    const auto moved_state = clientops_test::tree_state(moved);
    const int gets_before = gets();

    for (const tbs_oid_t &oid : oids) {
        SCOPED_TRACE(dstr(oid));
        const Outcome o = fetch(vob_, oid, cache_dir(), size_);
        EXPECT_EQ(o.status, 20001);
        EXPECT_FALSE(o.in_cache);
        EXPECT_NE(o.text.find("\"" + cache_dir() + "\" is a symbolic link"), std::string::npos) << o.text;
    }
    EXPECT_EQ(gets(), gets_before);
    EXPECT_EQ(clientops_test::tree_state(moved), moved_state);
}

// A cache directory (or the root) owned by another user, or that its
// group or others may write, is refused before anything is fetched into
// it, naming that directory and why; once the agent's user's alone again,
// the same version is fetched into it.
TEST_F(CleartextTest, ACacheDirectoryNotTheAgentsUsersAloneIsRefused)
{
    ASSERT_EQ(geteuid(), 0u) << "chown to another uid needs root";
    const tbs_oid_t oid = oid_of("d0000002.00000000.0000.00:00:00:00:00:01");
    const std::string dir = cache_path_of(oid).substr(0, cache_path_of(oid).rfind('/'));
    std::vector<std::string> levels{""};
    for (const std::string &l : cache_levels(cache_dir(), dir))
        levels.push_back(l);
    struct Fault {
        const char *name;
        uid_t uid;
        mode_t mode;
        const char *why;
    } faults[] = {
        {"another owner", kOtherUid, 0700, "is owned by uid 4242, not by the agent's user (uid 0)"},
        {"group-writable", 0, 0770, "may be written by its group or by others (mode 0770)"},
        {"others-writable", 0, 0703, "may be written by its group or by others (mode 0703)"},
    };
    for (const std::string &level : levels) {
        for (const Fault &f : faults) {
            const std::string at = level.empty() ? cache_dir() : cache_dir() + "/" + level;
            SCOPED_TRACE(at + ": " + f.name);
            // Made by hand, never held by the view: the walk checks them.
            fs::remove_all(cache_dir() + "/.c");
            fs::create_directories(dir);
            for (std::string d = dir; d.size() >= cache_dir().size(); d = d.substr(0, d.rfind('/')))
                ASSERT_EQ(chmod(d.c_str(), 0700), 0) << d;
            ASSERT_EQ(chown(at.c_str(), f.uid, 0), 0);
            ASSERT_EQ(chmod(at.c_str(), f.mode), 0);
            const int gets_before = gets();

            const Outcome o = fetch(vob_, oid, cache_dir(), size_);
            EXPECT_EQ(o.status, 20001);
            EXPECT_NE(o.text.find("\"" + at + "\" " + f.why), std::string::npos) << o.text;
            EXPECT_EQ(gets(), gets_before);
            EXPECT_TRUE(clientops_test::tree_state(dir).empty());

            ASSERT_EQ(chown(at.c_str(), 0, 0), 0);
            ASSERT_EQ(chmod(at.c_str(), 0700), 0);
            const Outcome again = fetch(vob_, oid, cache_dir(), size_);
            EXPECT_EQ(again.status, 0) << again.text;
        }
    }
}

// Runs body in a forked child inside a mount namespace of its own (the
// test's mounts die with it) and hands back what it wrote to out; false
// with the reason in *skip when the namespace or a mount is not permitted.
bool in_own_mounts(const std::function<std::string()> &body, std::string *out, std::string *skip)
{
    int fds[2];
    if (pipe(fds) != 0) {
        *skip = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        alarm(30);
        std::string text;
        if (unshare(CLONE_NEWNS) != 0)
            text = std::string("SKIP unshare(CLONE_NEWNS): ") + std::strerror(errno);
        else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            text = std::string("SKIP making the mounts private: ") + std::strerror(errno);
        else
            text = body();
        if (write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            _exit(2);
        _exit(0);
    }
    close(fds[1]);
    out->clear();
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out->append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int wstatus = 0;
    if (pid < 0 || waitpid(pid, &wstatus, 0) != pid || !WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
        *skip = "";
        ADD_FAILURE() << "the child did not end well: " << wstatus << " " << *out;
        return false;
    }
    if (out->compare(0, 5, "SKIP ") == 0) {
        *skip = out->substr(5);
        return false;
    }
    return true;
}

// A directory bind-mounted over each level of a version's cache directory
// (the version cached and known before): the version is neither served
// from the mounted directory, which holds a file of the version's size at
// the cache file's name, nor fetched into it; the refusal names the mount
// point.
TEST_F(CleartextTest, ADirectoryMountedOverACacheDirectoryIsNeitherServedNorWritten)
{
    const char kKnown[] = "d0000003.00000000.0000.00:00:00:00:00:01";
    const tbs_oid_t oid = oid_of(kKnown);
    const tbs_oid_t unfetched = sibling_of(vob_, kKnown, cache_dir());
    const std::string cache_path = cache_path_of(oid);
    const std::string dir = cache_path.substr(0, cache_path.rfind('/'));
    for (const std::string &level : cache_levels(cache_dir(), dir)) {
        const std::string at = cache_dir() + "/" + level;
        SCOPED_TRACE(at);
        fs::remove_all(cache_dir() + "/.c");
        // Fetched, then found: the directory and the file are known.
        ASSERT_EQ(fetch(vob_, oid, cache_dir(), size_).status, 0);
        const Outcome hit = fetch(vob_, oid, cache_dir(), size_);
        ASSERT_TRUE(hit.status == 0 && hit.in_cache) << hit.text;
        // The outside holds what the cache would below that level, with
        // the agent's user's directories: only the mount refuses it.
        const std::string outside = path("outside");
        fs::remove_all(outside);
        const std::string planted = outside + cache_path.substr(at.size());
        fs::create_directories(fs::path(planted).parent_path());
        for (std::string d = fs::path(planted).parent_path(); d.size() >= outside.size();
             d = d.substr(0, d.rfind('/')))
            ASSERT_EQ(chmod(d.c_str(), 0700), 0) << d;
        write_file(planted, std::string(size_, 'o'), 0400);
        const auto outside_before = clientops_test::tree_state(outside);
        const int gets_before = gets();

        std::string result, skip;
        const bool ran = in_own_mounts(
            [&] {
                // The view's cache held again in this namespace (a held
                // descriptor still walks the mounts of the one it was
                // opened in), and the version found through it.
                if (TNAgent_View_Handler::get_view()->held_cache()->hold() != 0)
                    return std::string("cannot hold the cache again");
                const Outcome known = fetch(vob_, oid, cache_dir(), size_);
                if (known.status != 0 || !known.in_cache)
                    return "not found again: " + known.text;
                if (mount(outside.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0)
                    return std::string("SKIP bind mount: ") + std::strerror(errno);
                std::string text;
                // The known version, then one not fetched yet.
                for (const tbs_oid_t &o : {oid, unfetched}) {
                    const Outcome got = fetch(vob_, o, cache_dir(), size_);
                    text += std::to_string(got.status) + (got.in_cache ? " in\n" : " out\n") + got.text + "\n";
                }
                return text;
            },
            &result, &skip);
        if (!ran) {
            if (!skip.empty())
                GTEST_SKIP() << skip;
            return;
        }
        EXPECT_EQ(result.compare(0, 10, "20001 out\n"), 0) << result;
        EXPECT_NE(result.find("\n20001 out\n"), std::string::npos) << result;
        EXPECT_NE(result.find("\"" + at + "\" is a mount point"), std::string::npos) << result;
        EXPECT_EQ(gets(), gets_before);
        EXPECT_EQ(clientops_test::tree_state(outside), outside_before);
        EXPECT_EQ(read_file(planted), std::string(size_, 'o'));
    }
}

} // namespace
} // namespace cleartext_test
