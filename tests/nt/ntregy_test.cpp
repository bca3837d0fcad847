// Registry parameters of the nt library over the file-backed store.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "nt/nt.h"
#include "nt_test_util.h"
#include "support/test_support.h"

namespace
{

// The store keeps keys as directories and values as files below registry/ in the sandbox. The
// helpers turn key names into those paths, so a test can write through the library and check the
// bytes on disk, or the other way round.
class NtRegyTest : public korvid_test::SandboxTest
{
  protected:
    std::string reg(const std::string &rel)
    {
        return path("registry/" + rel);
    }
    // Directory of the key that ntregy_get_common_key names, in the given hive: HKLM gives
    // registry/HKLM/Software/Korvid/Quorvel/CurrentVersion.
    std::string common(const std::string &hive)
    {
        return reg(hive + "/Software/Korvid/Quorvel/CurrentVersion");
    }
    // Puts a failure into the text as its code in angle brackets, so one comparison covers both
    // outcomes and an empty value differs from a missing one, which reads <2>. The buffer of 8192
    // bytes just holds the longest list tested below, 8191 characters and a NUL.
    std::string get_text(int row)
    {
        char buf[8192];
        LONG rc = ntregy_get_param(row, sizeof(buf), buf, nullptr);
        return rc == 0 ? std::string(buf) : "<" + std::to_string(rc) + ">";
    }
};

TEST_F(NtRegyTest, ValueFilesHoldTheTypeAndTheBytes)
{
    // Golden bytes: 32-bit little-endian type, then the value's bytes.
    ASSERT_EQ(ntregy_set_param(NTREGY_ProductHome, "/opt/k", nullptr), 0);
    // 4 bytes of type, 6 of text and the NUL make 11. The length is passed explicitly because a
    // string built from the pointer alone would stop at the first zero byte of the type.
    EXPECT_EQ(korvid_test::read_file(common("HKLM") + "/ProductHome"),
              std::string("\x01\x00\x00\x00/opt/k\x00", 11));
    DWORD v = 0x01020304;
    // 0x01020304 is stored lowest byte first, as 04 03 02 01. The caller names no hive: the row
    // decides, and this one lies in HKCU while ProductHome lies in HKLM.
    ASSERT_EQ(ntregy_set_param(NTREGY_Connected, &v, nullptr), 0);
    EXPECT_EQ(korvid_test::read_file(common("HKCU") + "/Connected"),
              std::string("\x04\x00\x00\x00\x04\x03\x02\x01", 8));
    // Names that are not plain file names are escaped.
    const char data[] = "x";
    // The slash becomes %2F, since it would otherwise start a new directory, and the percent sign
    // becomes %25, so that a name which really contains %2F stays distinct. The size of 2 includes
    // the NUL.
    ASSERT_EQ(ntregy_create_value(HKEY_CURRENT_USER, "App", "a/b%", data, 2, REG_SZ, nullptr), 0);
    EXPECT_EQ(korvid_test::read_file(reg("HKCU/App/a%2Fb%25")),
              std::string("\x01\x00\x00\x00x\x00", 6));
    // A value written by hand is read back.
    korvid_test::write_file(common("HKLM") + "/HostData", std::string("\x01\x00\x00\x00/h\x00", 7));
    EXPECT_EQ(get_text(NTREGY_HostData), "/h");
}

TEST_F(NtRegyTest, ParamsRoundTripAndMissingIsTwo)
{
    // 2 is ERROR_FILE_NOT_FOUND, the answer for a value that was not set.
    EXPECT_EQ(get_text(NTREGY_KorvidMsgHome), "<2>");
    ASSERT_EQ(ntregy_set_param(NTREGY_KorvidMsgHome, "/msgs", nullptr), 0);
    EXPECT_EQ(get_text(NTREGY_KorvidMsgHome), "/msgs");
    DWORD one = 1, out = 0;
    ASSERT_EQ(ntregy_set_param(NTREGY_ViewInterop, &one, nullptr), 0);
    ASSERT_EQ(ntregy_get_param(NTREGY_ViewInterop, sizeof(out), &out, nullptr), 0);
    EXPECT_EQ(out, 1u);
    EXPECT_EQ(ntregy_del_param(NTREGY_ViewInterop, nullptr), 0);
    EXPECT_EQ(ntregy_get_param(NTREGY_ViewInterop, sizeof(out), &out, nullptr),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(ntregy_del_param(NTREGY_ViewInterop, nullptr), ERROR_FILE_NOT_FOUND);
    // Reserved and unknown rows; a remote machine.
    EXPECT_EQ(ntregy_get_param(4, sizeof(out), &out, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(ntregy_get_param(69, sizeof(out), &out, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(ntregy_get_param(NTREGY_ViewInterop, sizeof(out), &out, "faraway-host"),
              ERROR_BAD_NETPATH);
    HKEY key = nullptr;
    EXPECT_EQ(ntregy_connect_remote("faraway-host", HKEY_LOCAL_MACHINE, &key), ERROR_BAD_NETPATH);
    char host[256];
    ASSERT_EQ(gethostname(host, sizeof(host)), 0);
    // The computer's own name counts as local, unlike faraway-host. host is passed both as buffer
    // and as machine name, so after the call it holds the value and no longer the name.
    EXPECT_EQ(ntregy_get_param(NTREGY_KorvidMsgHome, 64, host[0] ? host + 0 : host, host), 0);
    EXPECT_EQ(ntregy_get_datatype(NTREGY_ProductInfoKeys), REG_MULTI_SZ);
    EXPECT_EQ(ntregy_get_datatype(5), REG_NONE);
}

TEST_F(NtRegyTest, WrongTypeOrSizeIsRefused)
{
    // A text where the row holds a number, and a number of 2 bytes.
    const char text[] = "1";
    // ntregy_create_value takes the type from its caller, so it can store a value that contradicts
    // its row. ntregy_set_param has no type argument and could not.
    ASSERT_EQ(ntregy_create_value(HKEY_LOCAL_MACHINE, ntregy_get_common_key(), "DisableMiniDump",
                                  text, sizeof(text), REG_SZ, nullptr),
              0);
    // 77 is a marker: a refused read must leave the caller's variable as it was.
    DWORD out = 77;
    EXPECT_EQ(ntregy_get_param(NTREGY_DisableMiniDump, sizeof(out), &out, nullptr),
              ERROR_INVALID_DATA);
    EXPECT_EQ(out, 77u);
    const unsigned char two[2] = {1, 0};
    ASSERT_EQ(ntregy_create_value(HKEY_LOCAL_MACHINE, ntregy_get_common_key(), "MiniDumpType", two,
                                  2, REG_DWORD, nullptr),
              0);
    EXPECT_EQ(ntregy_get_param(NTREGY_MiniDumpType, sizeof(out), &out, nullptr),
              ERROR_INVALID_DATA);
    // A stored file too short to hold its type.
    korvid_test::write_file(common("HKLM") + "/HostData", "\x01");
    char buf[16];
    EXPECT_EQ(ntregy_get_param(NTREGY_HostData, sizeof(buf), buf, nullptr), ERROR_INVALID_DATA);
    // A buffer too small: 234, nothing written past it.
    ASSERT_EQ(ntregy_set_param(NTREGY_ProductHome, "/a/long/home", nullptr), 0);
    // The array has 6 bytes but the call is told 5, so small[5] is the first byte it must not
    // touch. The stored path needs 13 bytes with its NUL.
    char small[6];
    memset(small, 'Z', sizeof(small));
    EXPECT_EQ(ntregy_get_param(NTREGY_ProductHome, 5, small, nullptr), ERROR_MORE_DATA);
    EXPECT_EQ(small[5], 'Z');
}

TEST_F(NtRegyTest, MultiStringReadNeverPassesTheCallersSize)
{
    const char list[] = "ab\0cd\0"; // 7 bytes with the closing NUL
    ASSERT_EQ(ntregy_create_value(HKEY_LOCAL_MACHINE, "K", "M", list, sizeof(list), REG_MULTI_SZ,
                                  nullptr),
              0);
    char buf[16];
    memset(buf, 'Z', sizeof(buf));
    // 7 bytes fit only when size - 1 >= 7.
    EXPECT_EQ(ntregy_get_value(HKEY_LOCAL_MACHINE, "K", "M", buf, 7, nullptr), ERROR_MORE_DATA);
    // The first byte beyond the size of 7 given above; an extra NUL written without counting it
    // would land here.
    EXPECT_EQ(buf[7], 'Z');
    HKEY key = nullptr;
    // Leading backslashes in the key name are skipped. Size 8 holds the 7 data bytes and the added
    // NUL. Asking for the key leaves it open on success, so the caller has to close it.
    ASSERT_EQ(ntregy_get_value(HKEY_LOCAL_MACHINE, "\\\\\\K", "M", buf, 8, &key), 0);
    EXPECT_EQ(std::string(buf, 8), std::string("ab\0cd\0\0\0", 8)); // one more NUL behind
    EXPECT_EQ(buf[8], 'Z');
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(ntregy_close_key(key), 0);
    // Errors leave no key behind.
    key = reinterpret_cast<HKEY>(1);
    // key starts out as a non-null dummy, so the null found afterwards must have been stored by
    // the failing call.
    EXPECT_EQ(ntregy_get_value(HKEY_LOCAL_MACHINE, "K", "none", buf, 8, &key),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(ntregy_get_value(HKEY_LOCAL_MACHINE, nullptr, "M", buf, 8, &key),
              ERROR_INVALID_PARAMETER);
}

// The spelling of the first write is kept. After a second write through TOP\mid\LEAF and value,
// the listing still shows Leaf and Value, but with the new data 2.
TEST_F(NtRegyTest, NamesIgnoreCaseAndKeysNest)
{
    const char v[] = "1";
    ASSERT_EQ(
        ntregy_create_value(HKEY_CURRENT_USER, "\\Top\\Mid\\Leaf", "Value", v, 2, REG_SZ, nullptr),
        0);
    char buf[8];
    EXPECT_EQ(
        ntregy_get_value(HKEY_CURRENT_USER, "top\\MID\\leaf", "VALUE", buf, sizeof(buf), nullptr),
        0);
    // Writing with another case replaces the value rather than adding one.
    const char w[] = "2";
    ASSERT_EQ(
        ntregy_create_value(HKEY_CURRENT_USER, "TOP\\mid\\LEAF", "value", w, 2, REG_SZ, nullptr),
        0);
    HKEY key = nullptr;
    ASSERT_EQ(ntregy_get_handle(HKEY_CURRENT_USER, "\\\\Top\\Mid", KEY_READ, &key), 0);
    char name[32];
    // Goes in as the size of the buffer and may come back changed, so it is set again before each
    // further call; the same holds for dlen below.
    DWORD len = sizeof(name);
    EXPECT_EQ(ntregy_enum_subkeys(key, 0, name, &len), 0);
    EXPECT_STREQ(name, "Leaf");
    len = sizeof(name);
    // Index 1 lies past the single subkey. A second entry here would mean that the other spelling
    // had made a key of its own.
    EXPECT_EQ(ntregy_enum_subkeys(key, 1, name, &len), ERROR_NO_MORE_ITEMS);
    ntregy_close_key(key);
    ASSERT_EQ(ntregy_get_handle(HKEY_CURRENT_USER, "Top\\Mid\\Leaf", KEY_READ, &key), 0);
    DWORD type = 0, dlen = sizeof(buf);
    len = sizeof(name);
    ASSERT_EQ(ntregy_enum_value(key, 0, name, &len, &type, buf, &dlen), 0);
    EXPECT_STREQ(name, "Value");
    EXPECT_EQ(type, REG_SZ);
    EXPECT_STREQ(buf, "2");
    len = sizeof(name);
    dlen = sizeof(buf);
    // Again no second entry: VALUE, value and Value are one value.
    EXPECT_EQ(ntregy_enum_value(key, 1, name, &len, &type, buf, &dlen), ERROR_NO_MORE_ITEMS);
    ntregy_close_key(key);
    EXPECT_EQ(ntregy_get_handle(HKEY_CURRENT_USER, nullptr, KEY_READ, &key),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(ntregy_get_handle(HKEY_CURRENT_USER, "Top\\None", KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
}

TEST_F(NtRegyTest, KeysWithSubkeysAreNotDeleted)
{
    const char v[] = "1";
    // Creating A\B also creates A on the way. A can then be deleted only after B is gone, which
    // the next calls go through in order.
    ASSERT_EQ(ntregy_create_value(HKEY_LOCAL_MACHINE, "A\\B", "v", v, 2, REG_SZ, nullptr), 0);
    EXPECT_EQ(ntregy_del_key(HKEY_LOCAL_MACHINE, "A"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(ntregy_del_key(HKEY_LOCAL_MACHINE, "\\a\\b"), 0); // values go with the key
    EXPECT_EQ(ntregy_del_key(HKEY_LOCAL_MACHINE, "A"), 0);
    EXPECT_EQ(ntregy_del_key(HKEY_LOCAL_MACHINE, "A"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(ntregy_del_key(HKEY_LOCAL_MACHINE, nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(NtRegyTest, ProductTreeIsDeletedUpToSoftware)
{
    ASSERT_EQ(ntregy_set_rgy_passwd("secret", nullptr), 0);
    char pw[16];
    ASSERT_EQ(ntregy_get_rgy_passwd(pw, sizeof(pw), nullptr), 0);
    EXPECT_STREQ(pw, "secret");
    ASSERT_EQ(ntregy_set_param(NTREGY_ServerType, "x", nullptr), 0);
    EXPECT_EQ(ntregy_del_rgy_svrtype(nullptr), 0);
    EXPECT_EQ(ntregy_del_rgy_svrtype(nullptr), 0); // already gone: still success
    EXPECT_EQ(ntregy_del_quorvel_tree(nullptr), 0);
    struct stat st;
    // Removing the product's tree also takes Korvid, the level above it, but must stop there:
    // Software is shared with other products' keys.
    EXPECT_NE(stat(reg("HKLM/Software/Korvid").c_str(), &st), 0);
    EXPECT_EQ(stat(reg("HKLM/Software").c_str(), &st), 0);
}

TEST_F(NtRegyTest, PersistentVobListExamples)
{
    ASSERT_EQ(ntregy_set_param(NTREGY_PersistentVOBs, "b,c", nullptr), 0);
    // A new tag goes to the end of the comma-separated list, and one that is already there is not
    // added again.
    ntregy_add_persistent_vob("a");
    EXPECT_EQ(get_text(NTREGY_PersistentVOBs), "b,c,a");
    ntregy_add_persistent_vob("c"); // already present
    EXPECT_EQ(get_text(NTREGY_PersistentVOBs), "b,c,a");
    ntregy_remove_persistent_vob("a");
    ntregy_remove_persistent_vob("c");
    EXPECT_EQ(get_text(NTREGY_PersistentVOBs), "b");
    ASSERT_EQ(ntregy_set_param(NTREGY_PersistentVOBs, "b,c", nullptr), 0);
    // Removing the first tag must take the comma behind it along, or the list would start with an
    // empty entry.
    ntregy_remove_persistent_vob("b");
    EXPECT_EQ(get_text(NTREGY_PersistentVOBs), "c");
    // Null stands for all tags. The value itself stays, holding an empty text; had it been
    // deleted, get_text would show <2>.
    ntregy_remove_persistent_vob(nullptr);
    EXPECT_EQ(get_text(NTREGY_PersistentVOBs), "");
    // Missing list: the tag starts it. A list near the limit is left alone.
    ntregy_del_param(NTREGY_PersistentVOBs, nullptr);
    ntregy_add_persistent_vob("first");
    EXPECT_EQ(get_text(NTREGY_PersistentVOBs), "first");
    std::string big(8185, 'x');
    ASSERT_EQ(ntregy_set_param(NTREGY_PersistentVOBs, big.c_str(), nullptr), 0);
    ntregy_add_persistent_vob("abcdef"); // 8185 + 6 = 8191: refused
    EXPECT_EQ(get_text(NTREGY_PersistentVOBs), big);
    ntregy_add_persistent_vob("abcde"); // 8190: appended
    // The separating comma is not part of the sums above but takes a byte too: 8185 + 1 + 5 = 8191
    // characters, which with the NUL fill exactly 8192 bytes.
    EXPECT_EQ(get_text(NTREGY_PersistentVOBs), big + ",abcde");
}

TEST_F(NtRegyTest, UnreadableVobListIsNotOverwritten)
{
    DWORD n = 5;
    ASSERT_EQ(ntregy_create_value(HKEY_CURRENT_USER, ntregy_get_common_key(), "PersistentVOBs", &n,
                                  4, REG_DWORD, nullptr),
              0);
    // The stored number makes the read fail with 13, ERROR_INVALID_DATA. Adding has to stop there:
    // if it treated this like a missing list it would start a new one, and the check would find a
    // instead of the error.
    ntregy_add_persistent_vob("a");
    EXPECT_EQ(get_text(NTREGY_PersistentVOBs), "<13>");
}

TEST_F(NtRegyTest, RecentViewListExamples)
{
    ASSERT_EQ(ntregy_set_param(NTREGY_RecentlyUsedViews, "a,b,c,d,e", nullptr), 0);
    // The newest view goes to the front, and e, at the far end, drops out to keep the length at 5.
    ntregy_add_to_recent_views("v"); // maximum absent: 5, and written
    EXPECT_EQ(get_text(NTREGY_RecentlyUsedViews), "v,a,b,c,d");
    DWORD max = 0;
    ASSERT_EQ(ntregy_get_param(NTREGY_RecentlyUsedViewsMaxLen, sizeof(max), &max, nullptr), 0);
    EXPECT_EQ(max, 5u);
    ASSERT_EQ(ntregy_set_param(NTREGY_RecentlyUsedViews, "a,b,c", nullptr), 0);
    // A view that is already listed moves to the front instead of appearing twice.
    ntregy_add_to_recent_views("b");
    EXPECT_EQ(get_text(NTREGY_RecentlyUsedViews), "b,a,c");
    max = 2;
    ASSERT_EQ(ntregy_set_param(NTREGY_RecentlyUsedViewsMaxLen, &max, nullptr), 0);
    // z in front of b,a,c would make four entries; the maximum of 2 keeps z,b.
    ntregy_add_to_recent_views("z");
    EXPECT_EQ(get_text(NTREGY_RecentlyUsedViews), "z,b");
    max = 0;
    ASSERT_EQ(ntregy_set_param(NTREGY_RecentlyUsedViewsMaxLen, &max, nullptr), 0);
    // With a maximum of 0 not even the new view stays. The result is an empty text, not a missing
    // value.
    ntregy_add_to_recent_views("y");
    EXPECT_EQ(get_text(NTREGY_RecentlyUsedViews), "");
    ASSERT_EQ(ntregy_set_param(NTREGY_RecentlyUsedViews, "p,q,r", nullptr), 0);
    // Taking out the middle entry must leave one comma between its neighbours, and taking out the
    // last one must leave none at the end.
    ntregy_del_from_recent_views("q");
    EXPECT_EQ(get_text(NTREGY_RecentlyUsedViews), "p,r");
    ntregy_del_from_recent_views("r");
    EXPECT_EQ(get_text(NTREGY_RecentlyUsedViews), "p");
}

TEST_F(NtRegyTest, TwoProcessesUpdatingOneListLoseNothing)
{
    const int kPerProcess = 40;
    pid_t pids[2];
    for (int p = 0; p < 2; ++p) {
        // Both processes extend the same value, and an add has to read the list, append to it and
        // write it back. Unless that whole cycle shuts out the other process, one write can
        // replace a list the other has just extended, and its tag is lost.
        pids[p] = fork();
        ASSERT_GE(pids[p], 0);
        if (pids[p] == 0) {
            for (int i = 0; i < kPerProcess; ++i)
                ntregy_add_persistent_vob(
                    ("p" + std::to_string(p) + "_" + std::to_string(i)).c_str());
            // Leaves at once, so the child does not carry on as a second copy of the test runner.
            _exit(0);
        }
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::string list = get_text(NTREGY_PersistentVOBs);
    std::set<std::string> items;
    size_t pos = 0;
    // The bound includes list.size() so that the last item, which has no comma behind it, is cut
    // out too; pos then becomes size + 1 and the loop ends.
    while (pos <= list.size()) {
        size_t comma = list.find(',', pos);
        if (comma == std::string::npos)
            comma = list.size();
        items.insert(list.substr(pos, comma - pos));
        pos = comma + 1;
    }
    // The tags p0_0 to p1_39 are all different, so 2 * 40 = 80 distinct items mean that none was
    // lost.
    EXPECT_EQ(items.size(), 2u * kPerProcess) << list;
}

TEST_F(NtRegyTest, LyraParametersAndDefaults)
{
    EXPECT_EQ(ntregy_set_lyra_param(NTREGY_LYRA_xnsuffix, "##", nullptr), ERROR_BAD_ARGUMENTS);
    char buf[64];
    EXPECT_EQ(ntregy_get_lyra_param(NTREGY_LYRA_xnsuffix, buf, sizeof(buf), nullptr),
              ERROR_FILE_NOT_FOUND);
    // Returns 0 for this row but stores nothing, as the read that follows still finds no value.
    // Success alone therefore does not mean that a default was written.
    EXPECT_EQ(ntregy_default_lyra_param(NTREGY_LYRA_xnsuffix, nullptr), 0);
    EXPECT_EQ(ntregy_get_lyra_param(NTREGY_LYRA_xnsuffix, buf, sizeof(buf), nullptr),
              ERROR_FILE_NOT_FOUND);
    // A number row takes the number itself.
    ASSERT_EQ(ntregy_set_lyra_param(NTREGY_LYRA_ciflag,
                                    reinterpret_cast<const void *>(uintptr_t{0}), nullptr),
              0);
    // Starts at 9, so the 0 read back cannot be left over from before the call.
    DWORD flag = 9;
    ASSERT_EQ(ntregy_get_lyra_param(NTREGY_LYRA_ciflag, &flag, sizeof(flag), nullptr), 0);
    EXPECT_EQ(flag, 0u);
    ASSERT_EQ(ntregy_default_lyra_param(NTREGY_LYRA_HistoryModeSuffix, nullptr), 0);
    ASSERT_EQ(ntregy_get_lyra_param(NTREGY_LYRA_HistoryModeSuffix, buf, sizeof(buf), nullptr), 0);
    EXPECT_STREQ(buf, "@@");
    // The default @@ ends up under the lyra service's own key, not under the common one: 4 bytes
    // of type, 2 of text and the NUL make 7.
    EXPECT_EQ(korvid_test::read_file(
                  reg("HKLM/SYSTEM/CurrentControlSet/Services/lyra/Parameters/HistoryModeSuffix")),
              std::string("\x01\x00\x00\x00@@\x00", 7));
    // The row has just been set, yet no installed value is found: the installed value is kept
    // apart from the current one.
    EXPECT_EQ(ntregy_get_installed_lyra_param(NTREGY_LYRA_ciflag, &flag, sizeof(flag), nullptr),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(ntregy_del_lyra_param(NTREGY_LYRA_ciflag), 0);
    // Defaults: row 25 ("drive", "M").
    char one[1];
    // M needs 2 bytes with its NUL, so size 1 gives the failure result 1 and size 2 fits exactly.
    EXPECT_EQ(ntregy_get_default_param(25, one, 1), 1);
    char two[2];
    EXPECT_EQ(ntregy_get_default_param(25, two, 2), 0);
    EXPECT_EQ(std::string(two, 2), std::string("M\0", 2));
    DWORD number = 0;
    // A number row delivers its default as a 4-byte number, not as text.
    EXPECT_EQ(ntregy_get_default_param(33, &number, 4), 0);
    EXPECT_EQ(number, 7200u);
    EXPECT_EQ(ntregy_get_lyra_datatype(22), REG_SZ);
    // Rows without an installed default.
    const std::set<int> no_install = {0,  3,  4,  5,  6,  7,  8,  9,  15, 17, 18, 19, 20,
                                      21, 27, 32, 34, 35, 36, 37, 38, 39, 40, 41, 48, 51};
    // Goes through all rows below NTREGY_LYRA_ROWS, so a row added to the table must either
    // install a default or be entered in the set.
    for (int row = 0; row < NTREGY_LYRA_ROWS; ++row)
        EXPECT_EQ(ntregy_should_install_default_lyra_param(row), no_install.count(row) ? 0 : 1)
            << row;
}

TEST_F(NtRegyTest, CommonKeysGeometryAndAppValues)
{
    EXPECT_STREQ(ntregy_get_common_key(), "\\Software\\Korvid\\Quorvel\\CurrentVersion");
    // Compares the two pointers, not the texts: repeated calls must return the same storage.
    EXPECT_EQ(ntregy_get_common_key(), ntregy_get_common_key());
    // The same key without the leading \Software\, which MFC puts in front by itself.
    EXPECT_STREQ(ntregy_get_common_key_mfc_style(), "Korvid\\Quorvel\\CurrentVersion");
    // Sides go in as left, top, right, bottom. The -1 checks that a negative coordinate keeps its
    // sign in the store.
    ASSERT_EQ(ntregy_set_app_geometry("viewer", -1, 2, 300, 400, nullptr), 0);
    long l, t, r, b;
    ASSERT_EQ(ntregy_get_app_geometry("viewer", &l, &t, &r, &b, nullptr), 0);
    EXPECT_EQ(l, -1);
    EXPECT_EQ(b, 400);
    // The geometry is read from this text value. With three numbers in place of four the read must
    // report bad data.
    ASSERT_EQ(ntregy_set_app_param("viewer", "Geometry", REG_SZ, "1 2 3", nullptr), 0);
    EXPECT_EQ(ntregy_get_app_geometry("viewer", &l, &t, &r, &b, nullptr), ERROR_INVALID_DATA);
    EXPECT_EQ(ntregy_set_app_param("viewer", "x", REG_BINARY, "1", nullptr),
              ERROR_INVALID_PARAMETER);
    FILETIME ft = {0, 0};
    // The app values set above did not create this key; it comes into being with ProductHome, and
    // the same query then succeeds.
    EXPECT_EQ(ntregy_get_common_key_modtime(&ft, nullptr), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(ntregy_set_param(NTREGY_ProductHome, "/p", nullptr), 0);
    ASSERT_EQ(ntregy_get_common_key_modtime(&ft, nullptr), 0);
    // FILETIME counts steps of 100 ns since 1601 in two 32-bit halves. The high half is widened
    // before the shift, as shifting a 32-bit value by 32 would be undefined.
    const unsigned long long ticks =
        (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    EXPECT_GT(ticks, 116444736000000000ull); // after 1970
}

TEST_F(NtRegyTest, ProductInfoKeysBecomeAMultiString)
{
    // A newline ends an item and the control character inside two is dropped. The file then has 4
    // bytes of type, one and two with their NULs at 4 bytes each, and a closing NUL: 13 in all.
    ASSERT_EQ(ntregy_update_product_info_keys("one\ntw\x01o\n", nullptr), 0);
    EXPECT_EQ(korvid_test::read_file(common("HKLM") + "/ProductInfoKeys"),
              std::string("\x07\x00\x00\x00one\0two\0\0", 13));
    // The last item needs no newline: 4 + 5 + 1 = 10 bytes.
    ASSERT_EQ(ntregy_update_product_info_keys("solo", nullptr), 0);
    EXPECT_EQ(korvid_test::read_file(common("HKLM") + "/ProductInfoKeys"),
              std::string("\x07\x00\x00\x00solo\0\0", 10));
}

TEST_F(NtRegyTest, AdminsSwitchIsReadPerComputer)
{
    char host[256];
    ASSERT_EQ(gethostname(host, sizeof(host)), 0);
    // gethostname need not terminate a name that it had to cut, so the last byte is set by hand.
    host[255] = '\0';
    if (char *dot = strchr(host, '.'))
        *dot = '\0';
    // Cuts the name to 15 characters, the length of a NetBIOS computer name, after the domain part
    // has gone.
    host[15] = '\0';
    // Repeats the library's hash of the computer name, and the two must agree or the value below
    // would not be found. For AB: A gives 65, then 65 + ((65 << 7) ^ 66) = 65 + 8386 = 8451.
    // Unsigned arithmetic makes overflow wrap, the cast through signed char gives bytes from 0x80
    // up the same result on any platform, and the number goes into the name as signed decimal, so
    // a minus sign can occur.
    uint32_t hash = 0;
    for (const char *p = host; *p; ++p)
        hash = hash + ((hash << 7) ^
                       static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p))));
    const std::string name = "AdminsArePrivileged_" + std::to_string(static_cast<int32_t>(hash));
    // Asked in a child, so this process does not settle the answer before the value exists; the
    // second child works it out anew and gets 1.
    EXPECT_EQ(nt_test::run_in_child([] { return ntregy_admins_are_privileged(); }), 0);
    DWORD one = 1;
    ASSERT_EQ(ntregy_create_value(HKEY_LOCAL_MACHINE, ntregy_get_common_key(), name.c_str(), &one,
                                  4, REG_DWORD, nullptr),
              0);
    EXPECT_EQ(nt_test::run_in_child([] { return ntregy_admins_are_privileged(); }), 1);
    // A separate question: it stays 0 although the administrators' switch is now on.
    EXPECT_EQ(ntregy_qvgroup_is_privileged(), 0);
}

} // namespace
