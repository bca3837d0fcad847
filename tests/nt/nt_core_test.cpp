// System services of the nt library.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "nt/nt.h"
#include "support/test_support.h"

namespace
{

class NtCoreTest : public korvid_test::SandboxTest
{
};

TEST_F(NtCoreTest, ParentPidComesFromProc)
{
    EXPECT_EQ(nt_get_parent_pid(static_cast<DWORD>(getpid())), static_cast<DWORD>(getppid()));
    EXPECT_EQ(nt_get_parent_pid(0x7ffffff0u), 0u); // no such process
}

TEST_F(NtCoreTest, MacAddressesAreWholeAndNonZeroTailed)
{
    unsigned char *list = nullptr;
    int n = nt_get_mac_addresses(&list);
    ASSERT_GE(n, 0);
    if (n == 0) {
        EXPECT_EQ(list, nullptr);
        return;
    }
    ASSERT_NE(list, nullptr);
    for (int i = 0; i < n; ++i) {
        const unsigned char *mac = list + 6 * i;
        EXPECT_FALSE(mac[3] == 0 && mac[4] == 0 && mac[5] == 0);
    }
    free(list);
}

TEST_F(NtCoreTest, PingOfANameThatDoesNotResolveIsZero)
{
    // A malformed name fails inside the resolver, without any query.
    EXPECT_EQ(nt_ping("bad..name"), 0);
    EXPECT_EQ(nt_ping(""), 0);
    // Loopback answers 1, or 0 where the system refuses ICMP datagram
    // sockets; either way the call returns within its one-second wait.
    int r = nt_ping("127.0.0.1");
    EXPECT_TRUE(r == 0 || r == 1);
}

TEST_F(NtCoreTest, VolumeOfATempDirectoryKeepsPermissions)
{
    int acls = -1;
    ASSERT_EQ(nt_volume_has_persistent_acls(dir_.c_str(), &acls), 0);
    EXPECT_EQ(acls, 1);
    // A path below the directory that does not exist yet is on the same volume.
    ASSERT_EQ(nt_volume_has_persistent_acls(path("missing/deeper").c_str(), &acls), 0);
    EXPECT_EQ(acls, 1);
}

TEST_F(NtCoreTest, SharePathFromTheStore)
{
    // Shares are multi-strings; the "Path=" entry names the directory.
    const char shares[] = "\\System\\CurrentControlSet\\Services\\LanmanServer\\Shares";
    const char value[] = "Remark=x\0Path=/srv/data\0Type=0\0";
    ASSERT_EQ(ntregy_create_value(HKEY_LOCAL_MACHINE, shares, "data", value, sizeof(value),
                                  REG_MULTI_SZ, nullptr),
              0);
    const char nopath[] = "Remark=x\0";
    ASSERT_EQ(ntregy_create_value(HKEY_LOCAL_MACHINE, shares, "bare", nopath, sizeof(nopath),
                                  REG_MULTI_SZ, nullptr),
              0);
    char out[64];
    EXPECT_EQ(nt_get_share_path("data", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "/srv/data");
    EXPECT_EQ(nt_get_share_path("DATA", out, sizeof(out)), 0); // names ignore case
    EXPECT_EQ(nt_get_share_path("data", out, 5), ENAMETOOLONG);
    EXPECT_EQ(nt_get_share_path("bare", out, sizeof(out)), -1);
    // A plain string without its NUL: the scan ends behind the value's bytes.
    ASSERT_EQ(ntregy_create_value(HKEY_LOCAL_MACHINE, shares, "text", "Remark", 6, REG_SZ,
                                  nullptr),
              0);
    EXPECT_EQ(nt_get_share_path("text", out, sizeof(out)), -1);
    EXPECT_EQ(nt_get_share_path("none", out, sizeof(out)), -1);
}

TEST_F(NtCoreTest, NotPresentAnswers)
{
    char *dos = reinterpret_cast<char *>(1);
    EXPECT_EQ(nt_device_path_to_dos_path("\\DosDevices\\C:\\x", &dos), 3u);
    EXPECT_EQ(dos, nullptr);
    EXPECT_EQ(nt_is_terminal_server(), 0);
    EXPECT_EQ(nt_has_client_network(), 0);
    EXPECT_EQ(nt_ob_has_global_prefix(), 1);
    EXPECT_EQ(nt_get_lyra_control_code(), 0x96EE0u);
    char dc[8] = "x";
    EXPECT_EQ(nt_get_dc_name_mb(dc, sizeof(dc)), 1);
    EXPECT_STREQ(dc, "");
    EXPECT_EQ(nt_load_resource_dll(nullptr, 0), nullptr);
    EXPECT_NE(nt_get_shared_sd(), nullptr);
    EXPECT_EQ(nt_get_shared_sd(), nt_get_shared_sd());
}

TEST_F(NtCoreTest, ExpandSymlinksGivesTheResolvedFullPath)
{
    korvid_test::write_file(path("target"), "x");
    ASSERT_EQ(symlink(path("target").c_str(), path("link").c_str()), 0);
    char out[1024];
    ASSERT_EQ(nt_expand_symlinks_in_pname(path("link").c_str(), 1, sizeof(out), out), 0);
    char *real = realpath(path("target").c_str(), nullptr);
    EXPECT_STREQ(out, real);
    free(real);
    ASSERT_EQ(nt_expand_symlinks_in_pname(path("link").c_str(), 0, sizeof(out), out), 0);
    EXPECT_EQ(std::string(out), path("link"));
    EXPECT_EQ(nt_expand_symlinks_in_pname(path("link").c_str(), 0, 4, out), -1);
}

TEST_F(NtCoreTest, HomeDirectoryPrefersHome)
{
    char home[1024];
    ASSERT_NE(nt_get_my_homedir(home, sizeof(home)), 0);
    EXPECT_EQ(std::string(home), path("home"));
    EXPECT_EQ(nt_get_my_homedir(home, 100), 0); // the buffer must hold 261 bytes
    unsetenv("HOME");
    EXPECT_NE(nt_get_my_homedir(home, sizeof(home)), 0); // from the password database
    EXPECT_NE(home[0], '\0');
}

} // namespace
