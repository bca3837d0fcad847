#include "platform/objname.h"
#include "support/test_support.h"

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

class ObjName : public korvid_test::SandboxTest {};

TEST_F(ObjName, MapsWindowsNamesUnderTheRoot)
{
    struct Case {
        const char *name;
        const char *rest;
    } cases[] = {
        {"\\\\.\\lyra_specdev", "lyra_specdev"},
        {"\\\\.\\pipe\\view\\rlistener", "pipe/view/rlistener"},
        {"//./lyra_rspecdev", "lyra_rspecdev"},
        {"\\\\.\\lyra_lpc\\0a1b", "lyra_lpc/0a1b"},
        {"plain", "plain"},
    };
    for (const Case &c : cases) {
        char buf[128];
        ASSERT_EQ(platform_object_path(c.name, buf, sizeof buf), 0) << c.name;
        EXPECT_EQ(std::string(buf), object_root_ + "/" + c.rest) << c.name;
        struct sockaddr_un sa;
        socklen_t len;
        ASSERT_EQ(platform_object_addr(c.name, &sa, &len), 0);
        EXPECT_EQ(sa.sun_path[0], '\0');
        EXPECT_EQ(std::string(sa.sun_path + 1, len - offsetof(struct sockaddr_un, sun_path) - 1),
                  object_root_ + "/" + c.rest);
    }
}

TEST_F(ObjName, DefaultRootAndBadNames)
{
    unsetenv("KORVID_OBJECT_ROOT");
    char buf[128];
    ASSERT_EQ(platform_object_path("\\\\.\\x", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "korvid/x");
    struct sockaddr_un sa;
    socklen_t len;
    EXPECT_EQ(platform_object_addr("", &sa, &len), EINVAL);
    EXPECT_EQ(platform_object_addr(nullptr, &sa, &len), EINVAL);
    EXPECT_EQ(platform_object_addr("\\\\.\\", &sa, &len), EINVAL);
    EXPECT_EQ(platform_object_addr(std::string(200, 'n').c_str(), &sa, &len), ENAMETOOLONG);
    // The longest name that fits: NUL + "korvid/" + rest = 108 bytes.
    EXPECT_EQ(platform_object_addr(std::string(100, 'n').c_str(), &sa, &len), 0);
    EXPECT_EQ(platform_object_addr(std::string(101, 'n').c_str(), &sa, &len), ENAMETOOLONG);
}

} // namespace
