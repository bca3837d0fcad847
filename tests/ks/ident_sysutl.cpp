// System utilities: addresses and lookups, the loopback socket pair, the
// file-creation mask, the shell, the platform text and the catalogue.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base_capture.h"
#include "ks/imsg.h"
#include "ks/sysutl.h"
#include "support/test_support.h"

namespace {

// Checks the system helpers against the operating system itself: addresses are built by hand,
// descriptors inspected with fcntl, and the mask read back through umask. The address helpers here
// and below fill a zeroed sockaddr_storage, so bytes that are not set compare equal. Most of the
// tested calls return 0 for success and 1 for failure, while the questions among them return 1 for
// yes. Umask state, shell choice and environment belong to the process, so the order of steps
// matters where they are used.
struct sockaddr_storage v4(const char *text, uint16_t port)
{
    struct sockaddr_storage s;
    std::memset(&s, 0, sizeof s);
    auto *a = reinterpret_cast<struct sockaddr_in *>(&s);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, text, &a->sin_addr);
    return s;
}

struct sockaddr_storage v6(const char *text, uint16_t port)
{
    struct sockaddr_storage s;
    std::memset(&s, 0, sizeof s);
    auto *a = reinterpret_cast<struct sockaddr_in6 *>(&s);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, text, &a->sin6_addr);
    return s;
}

const struct sockaddr *sa(const struct sockaddr_storage &s) { return reinterpret_cast<const struct sockaddr *>(&s); }
struct sockaddr *sa(struct sockaddr_storage &s) { return reinterpret_cast<struct sockaddr *>(&s); }

TEST(SysutlAddress, TextForms)
{
    char buf[128];
    EXPECT_STREQ("[127.0.0.1]:80", sysutl_sockaddr_to_str(sa(v4("127.0.0.1", 80)), sizeof buf, buf));
    EXPECT_STREQ("[::1]:8080", sysutl_sockaddr_to_str(sa(v6("::1", 8080)), sizeof buf, buf));
    struct sockaddr_storage unix_family;
    std::memset(&unix_family, 0, sizeof unix_family);
    unix_family.ss_family = AF_UNIX;
    // A family that cannot be shown gives a fixed text and not null, so the result can go straight
    // into a message.
    EXPECT_STREQ("<unresolvable address>", sysutl_sockaddr_to_str(sa(unix_family), sizeof buf, buf));
    char host[64], service[16];
    // The failing call also fills host, so a caller that ignores the result still prints something
    // readable.
    EXPECT_EQ(1, sysutl_host_numeric(sa(unix_family), sizeof host, host, sizeof service, service));
    EXPECT_STREQ("<unresolvable numeric address>", host);
    EXPECT_EQ(0, sysutl_host_numeric(sa(v4("10.1.2.3", 7)), sizeof host, host, sizeof service, service));
    EXPECT_STREQ("10.1.2.3", host);
    EXPECT_STREQ("7", service);
}

TEST(SysutlAddress, MappedAddressesAndComparisons)
{
    struct sockaddr_storage a = v4("192.0.2.5", 80), m = v6("::", 80);
    sysutl_set_ipv4_as_ipv6mapped(sa(a), sa(m));
    char buf[128];
    EXPECT_STREQ("[::ffff:192.0.2.5]:80", sysutl_sockaddr_to_str(sa(m), sizeof buf, buf));
    EXPECT_EQ(1, sysutl_is_addr_v4mapped(sa(m)));
    // ::1 is an IPv6 address without the ::ffff: prefix, so the family alone does not make an
    // address mapped.
    EXPECT_EQ(0, sysutl_is_addr_v4mapped(sa(v6("::1", 0))));
    EXPECT_EQ(0, sysutl_is_addr_v4mapped(sa(a)));
    uint8_t four[4];
    EXPECT_EQ(0, sysutl_get_v4mapped_addr(sa(m), four));
    // The four bytes are 192, 0, 2 and 5 in network order. One of them is zero, so a string
    // comparison would stop too early.
    EXPECT_EQ(0, std::memcmp(four, "\xC0\x00\x02\x05", 4));
    EXPECT_EQ(1, sysutl_get_v4mapped_addr(sa(a), four));
    // An IPv4 address and its mapped form are different hosts here.
    EXPECT_EQ(0, sysutl_sockaddr_host_equal(sa(a), sa(m)));
    // The host comparison ignores the port, 80 against 99; the full comparison on the next line
    // takes it into account.
    EXPECT_EQ(1, sysutl_sockaddr_host_equal(sa(a), sa(v4("192.0.2.5", 99))));
    EXPECT_EQ(0, sysutl_sockaddr_equal(sa(a), sa(v4("192.0.2.5", 99))));

    struct sockaddr_storage c;
    EXPECT_EQ(0, sysutl_copy_sockaddr(sa(c), sa(m)));
    EXPECT_EQ(1, sysutl_sockaddr_equal(sa(c), sa(m)));
    // The sizes are those of sockaddr_in6 and sockaddr_in, not of the larger sockaddr_storage
    // around them; socket calls are given this length.
    EXPECT_EQ(28u, sysutl_sockaddr_size(sa(c)));
    EXPECT_EQ(16u, sysutl_sockaddr_size(sa(a)));
    uint16_t port;
    // Set and get take and return the port in network byte order, so callers convert with htons
    // and ntohs themselves.
    EXPECT_EQ(0, sysutl_sockaddr_set_port(sa(c), htons(443)));
    EXPECT_EQ(0, sysutl_sockaddr_get_port(sa(c), &port));
    EXPECT_EQ(htons(443), port);
    struct sockaddr_storage other;
    std::memset(&other, 0, sizeof other);
    other.ss_family = AF_UNIX;
    // Unknown families are refused by copy, set and get alike, and their size is 0, so a caller
    // must check before using the length.
    EXPECT_EQ(1, sysutl_copy_sockaddr(sa(c), sa(other)));
    EXPECT_EQ(1, sysutl_sockaddr_set_port(sa(other), 1));
    EXPECT_EQ(1, sysutl_sockaddr_get_port(sa(other), &port));
    EXPECT_EQ(0u, sysutl_sockaddr_size(sa(other)));

    struct {
        int family;
        bool loopback;
        const char *text;
    } inits[] = {{AF_INET, false, "[0.0.0.0]:0"}, {AF_INET, true, "[127.0.0.1]:0"},
                 {AF_INET6, false, "[::]:0"},     {AF_INET6, true, "[::1]:0"}};
    for (auto &i : inits) {
        struct sockaddr_storage s;
        ASSERT_EQ(0, i.loopback ? sysutl_sockaddr_loopback_init(i.family, sa(s)) : sysutl_sockaddr_any_init(i.family, sa(s)));
        EXPECT_STREQ(i.text, sysutl_sockaddr_to_str(sa(s), sizeof buf, buf));
    }
    EXPECT_EQ(1, sysutl_sockaddr_any_init(AF_UNIX, sa(c)));
    EXPECT_EQ(SYSUTL_KS_AF_INET6, sysutl_sa_family_to_ks_addrfamily(AF_INET6));
    EXPECT_EQ(SYSUTL_KS_AF_UNSPEC, sysutl_sa_family_to_ks_addrfamily(AF_UNIX));
    EXPECT_EQ(AF_INET, sysutl_ks_addrfamily_to_sa_family(SYSUTL_KS_AF_INET));
    // 7 is none of the known family values here and maps to AF_UNSPEC.
    EXPECT_EQ(AF_UNSPEC, sysutl_ks_addrfamily_to_sa_family(7));
}

TEST(SysutlAddress, LookupsUnderTheFamilySwitch)
{
    // A version of "4" or "6" limits the lookup to that family, so a literal of the other one
    // fails. "abc" is treated as if the variable were unset, and a numeric-only lookup refuses the
    // name localhost.
    struct {
        const char *version; // QVEL_IP_VERSION, null for unset
        const char *host;
        bool numeric_only;
        bool resolves;
    } cases[] = {
        {nullptr, "127.0.0.1", true, true},   {nullptr, "localhost", true, false},
        {nullptr, "localhost", false, true},  {"6", "127.0.0.1", false, false},
        {"4", "::1", false, false},           {"4", "127.0.0.1", false, true},
        {"6", "::1", true, true},             {"abc", "127.0.0.1", true, true},
    };
    for (auto &c : cases) {
        if (c.version != nullptr)
            setenv("QVEL_IP_VERSION", c.version, 1);
        else
            unsetenv("QVEL_IP_VERSION");
        // Starts at null for each case, because a failed lookup must leave it so; the check below
        // and the freeing depend on that.
        struct addrinfo *list = nullptr;
        int rc = c.numeric_only ? sysutl_host_addr_numeric(c.host, &list)
                                : sysutl_host_addr(c.host, nullptr, SOCK_STREAM, &list);
        EXPECT_EQ(c.resolves, rc == 0) << c.host << " version " << (c.version ? c.version : "unset");
        EXPECT_EQ(c.resolves, list != nullptr) << c.host;
        if (list != nullptr)
            freeaddrinfo(list);
    }
    // The environment is shared by the whole test process, so the last case's value must not reach
    // later lookups.
    unsetenv("QVEL_IP_VERSION");
    char canon[SYSUTL_HOST_CANON_SIZE];
    EXPECT_EQ(0, sysutl_host_canonical("localhost", canon));
    EXPECT_STREQ("localhost", canon);
}

TEST(SysutlHost, NameIsKeptAndPlatformTextFollowsUname)
{
    const char *name = sysutl_myhostname();
    ASSERT_NE(nullptr, name);
    EXPECT_NE('\0', name[0]);
    // Compares the pointers, not the text: the name is found once and kept, so callers may hold on
    // to it.
    EXPECT_EQ(name, sysutl_myhostname());
    struct utsname u;
    ASSERT_EQ(0, uname(&u));
    char buf[512];
    EXPECT_EQ(std::string(u.sysname) + " " + u.release + " (" + u.machine + ")",
              sysutl_platform_description(buf, sizeof buf));
}

TEST(SysutlSockets, LoopbackPairCarriesBothWays)
{
    // Both directions must give the same ends: pair[0] blocking, pair[1] not.
    for (int direction = 0; direction < 2; direction++) {
        int pair[2];
        ASSERT_EQ(0, sysutl_pipe(direction, pair));
        EXPECT_TRUE(fcntl(pair[1], F_GETFL) & O_NONBLOCK);
        EXPECT_FALSE(fcntl(pair[0], F_GETFL) & O_NONBLOCK);
        EXPECT_TRUE(fcntl(pair[0], F_GETFD) & FD_CLOEXEC);
        EXPECT_TRUE(fcntl(pair[1], F_GETFD) & FD_CLOEXEC);
        char c = 0;
        ASSERT_EQ(1, write(pair[1], "a", 1));
        // This end blocks, so the read itself waits for the byte to arrive; no select is needed.
        ASSERT_EQ(1, read(pair[0], &c, 1));
        EXPECT_EQ('a', c);
        ASSERT_EQ(1, write(pair[0], "b", 1));
        // The connecting end is non-blocking: wait for the byte.
        fd_set set;
        FD_ZERO(&set);
        FD_SET(pair[1], &set);
        struct timeval tv = {5, 0};
        ASSERT_EQ(1, select(pair[1] + 1, &set, nullptr, nullptr, &tv));
        // select leaves just the ready descriptors in the set, so the count is 1 as long as the
        // byte has arrived.
        EXPECT_EQ(1, sysutl_fd_set_popcount(&set));
        ASSERT_EQ(1, read(pair[1], &c, 1));
        EXPECT_EQ('b', c);
        EXPECT_EQ(0, sysutl_pipe_close(pair[0]));
        EXPECT_EQ(0, sysutl_pipe_close(pair[1]));
    }
    EXPECT_EQ(1, sysutl_pipe_close(-1));
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(0, sysutl_set_cloexec_file(fd, 0));
    // The file was opened with the close-on-exec flag, so finding it clear shows that the call
    // changed it; the next call sets it again.
    EXPECT_FALSE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(0, sysutl_set_cloexec_other(fd, 1));
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    close(fd);
    EXPECT_EQ(1, sysutl_set_cloexec_file(fd, 1));
}

// The mask's state is per process: each step below depends on the ones
// before it.
TEST(SysutlUmask, MisuseIsReportedAndSetRestorePairs)
{
    ks_base_test::Capture capture;
    mode_t m;
    // Nothing has been recorded yet, so both set and get are refused with a message instead of
    // working from an unknown mask.
    EXPECT_EQ(1, sysutl_set_umask(022));
    EXPECT_NE(std::string::npos, capture.text().find("Internal error: improper use of sysutl_set_umask()\n"));
    EXPECT_EQ(1, sysutl_get_umask(&m));
    EXPECT_NE(std::string::npos, capture.text().find("Internal error: improper use of sysutl_get_umask()\n"));
    // The same message is searched for again further down; without clearing, the old one would
    // satisfy that check.
    capture.clear();

    umask(027);
    sysutl_record_umask();
    ASSERT_EQ(0, sysutl_get_umask(&m));
    EXPECT_EQ(mode_t(027), m);
    // umask can report the current mask only by setting one. Passing the expected value keeps the
    // mask as it is when the check holds.
    EXPECT_EQ(mode_t(027), umask(027)); // the reading left it in place
    {
        // The scope sets 077 here and puts the recorded mask back at the closing brace, which the
        // check after the block confirms.
        sysutl_umask_scope scope(077);
        ASSERT_TRUE(scope.ok());
        EXPECT_EQ(mode_t(077), umask(077));
        // A second set before the restore is refused.
        EXPECT_EQ(1, sysutl_set_umask(0));
        EXPECT_NE(std::string::npos, capture.text().find("improper use of sysutl_set_umask()"));
    }
    EXPECT_EQ(mode_t(027), umask(027));
    // Succeeds without putting 002 in force: both the process mask and the recorded value stay
    // 027.
    ASSERT_EQ(0, sysutl_initialize_umask(1, 002));
    EXPECT_EQ(mode_t(027), umask(027));
    EXPECT_EQ(0, sysutl_get_umask(&m));
    EXPECT_EQ(mode_t(027), m);
    EXPECT_EQ(1, sysutl_initialize_umask(0, 0));

    // Another thread's mask operations wait while a set is in force.
    ASSERT_EQ(0, sysutl_set_umask(0));
    // Read while the other thread may be writing it, so it is atomic. seen can be a plain variable
    // because it is read after the join.
    std::atomic<bool> done{false};
    mode_t seen = 0777;
    std::thread other([&] {
        sysutl_get_umask(&seen);
        done = true;
    });
    // Gives the thread time to reach the lock; done must still be false, as the set above has not
    // been restored.
    usleep(50000);
    EXPECT_FALSE(done.load());
    // Has to come before the join: the other thread waits for this restore, so joining first would
    // hang. It then reads 027 and not the 0 that was in force.
    sysutl_restore_umask();
    other.join();
    EXPECT_EQ(mode_t(027), seen);
}

TEST(SysutlShell, ShellFromTheEnvironmentOnce)
{
    setenv("SHELL", "/usr/bin/zsh", 1);
    const char *path, *name, *flag;
    EXPECT_EQ(0, sysutl_get_shell_info(&path, &name, &flag, 0));
    EXPECT_STREQ("/usr/bin/zsh", path);
    // The name is the part of the path after the last slash.
    EXPECT_STREQ("zsh", name);
    EXPECT_STREQ("-c", flag);
    setenv("SHELL", "/bin/other", 1);
    EXPECT_EQ(0, sysutl_get_shell_info(&path, &name, &flag, 0));
    // SHELL has changed, but the answer of the first call is kept for the life of the process.
    EXPECT_STREQ("/usr/bin/zsh", path);
}

TEST(SysutlShell, DefaultWhenForcedOrUnsetInAFreshProcess)
{
    // EXPECT_EXIT runs this in a child process, so the changed SHELL does not reach the other
    // tests. The lambda must end in _exit, as gtest counts a statement that returns as a failure;
    // the code carries the result.
    auto forced = [] {
        setenv("SHELL", "/usr/bin/zsh", 1);
        const char *path, *name, *flag;
        int rc = sysutl_get_shell_info(&path, &name, &flag, 1);
        _exit(rc == 0 && std::strcmp(path, "/bin/sh") == 0 && std::strcmp(name, "sh") == 0 ? 0 : 1);
    };
    auto unset = [] {
        unsetenv("SHELL");
        const char *path, *name, *flag;
        int rc = sysutl_get_shell_info(&path, &name, &flag, 0);
        _exit(rc == 0 && std::strcmp(path, "/bin/sh") == 0 && std::strcmp(flag, "-c") == 0 ? 0 : 1);
    };
    EXPECT_EXIT(forced(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(unset(), ::testing::ExitedWithCode(0), "");
}

TEST(SysutlCatalogue, RowsAndIds)
{
    const imsg_msg_table *t = _sysutl_ks_msg_table_adr();
    EXPECT_EQ(43, IMSG_TABLE_ROWS(t));
    EXPECT_EQ(14, IMSG_TABLE_SET(t));
    EXPECT_STREQ("ks/sysutl", t->subsystem);
    // Row and id are different numbers: rows 0, 12 and 32 have id row + 1, but row 33 has id 37
    // and row 42 has 46, so ids 34 to 36 are skipped. An id must not be used as an index into the
    // table.
    struct {
        int row, id;
        const char *text;
    } rows[] = {{0, 1, "Can't exec \"%s\": %s\n"},
                {12, 13, "socket: %s (sysutl_pipe)\n"},
                {32, 33, "Unable to set interval timer using setitimer: %s\n"},
                {33, 37, "Skipping NFS4 ACL entry with unrecognized domain '%s'\n"},
                {42, 46, "%s buffer overflow.\n"}};
    for (auto &r : rows) {
        EXPECT_EQ(r.id, t->ids[r.row]) << r.row;
        EXPECT_STREQ(r.text, t->formats[r.row]) << r.row;
    }
}

} // namespace
