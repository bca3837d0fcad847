// Product set-up: start-up, directories from the registry store, the
// environment switches and the connected flag.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "ks/base_capture.h"
#include "ks/ks_product.h"
#include "nt/ntregy.h"
#include "support/test_support.h"

namespace {

// Checks product start-up, the paths built from registry values, the switches read from the
// environment and the stored connected flag. Paths start from the product home or host data value
// that each test sets in its sandbox first. Switches and start-up keep state in the process, so
// those cases run in fresh processes. The connected flag is read back within a single process.
class ProductTest : public korvid_test::SandboxTest {};

TEST_F(ProductTest, SecondSystemInitReturnsZero)
{
    std::string data = path("data");
    mkdir(data.c_str(), 0700);
    // The host data directory is the var below the registry value. It has to exist, since
    // ks_hostdata_dir ends the process when it is missing.
    mkdir((data + "/var").c_str(), 0700);
    ASSERT_EQ(ntregy_set_param(NTREGY_HostData, data.c_str(), nullptr), 0);
    KS_IN_FRESH_PROCESS([] {
        int first = ks_system_init();
        int second = ks_system_init();
        return first == 1 && second == 0 ? std::string()
                                         : "got " + std::to_string(first) + ", " + std::to_string(second);
    });
}

TEST_F(ProductTest, DirectoriesFromTheRegistry)
{
    // The blank in the name shows that the plain forms leave a path unquoted and only the quoted
    // form adds quotes.
    std::string home = path("prod uct");
    mkdir(home.c_str(), 0700);
    mkdir((home + "/var").c_str(), 0700);
    ASSERT_EQ(ntregy_set_param(NTREGY_ProductHome, home.c_str(), nullptr), 0);
    KS_IN_FRESH_PROCESS([&] {
        char buf[KS_PRODUCT_PATH_MAX];
        std::string why;
        auto check = [&](const char *got, const std::string &want) {
            if (got == nullptr || want != got)
                why += std::string("got ") + (got ? got : "(null)") + " want " + want + "; ";
        };
        // A null leaf gives the directory itself, without a trailing slash.
        check(ks_product_dir(buf, nullptr), home);
        check(ks_product_dir(buf, "etc"), home + "/etc");
        check(ks_product_tool_dir(buf, "pellprompt"), home + "/bin/pellprompt");
        check(ks_product_tool_dir_quoted(buf, "pellprompt"), "\"" + home + "/bin/pellprompt\"");
        // No HostData: the product home's var.
        check(ks_hostdata_dir(buf, nullptr, nullptr), home + "/var");
        check(ks_host_config_dir(buf, "alternate_hostnames"),
              home + "/var/config/alternate_hostnames");
        check(ks_hostdata_dir(buf, "log", nullptr), home + "/var/log");
        if (ks_tolv_product_dir(buf, "x") != nullptr)
            why += "monitoring product found; ";
        // Bounded at 1024 bytes with the NUL.
        std::string leaf(KS_PRODUCT_PATH_MAX, 'x');
        // Cleared first, so that ENAMETOOLONG must come from this call. The buffer is left empty,
        // so a caller cannot go on with a shortened path.
        errno = 0;
        if (ks_product_dir(buf, leaf.c_str()) != nullptr || errno != ENAMETOOLONG || buf[0] != '\0')
            why += "long leaf not refused; ";
        // The longest leaf that fits: home, one slash, the leaf and the NUL add up to exactly
        // KS_PRODUCT_PATH_MAX bytes.
        std::string fits(KS_PRODUCT_PATH_MAX - 2 - home.size(), 'y');
        check(ks_product_dir(buf, fits.c_str()), home + "/" + fits);
        return why;
    });
}

TEST_F(ProductTest, MissingHostDataDirectoryEndsTheProcess)
{
    ASSERT_EQ(ntregy_set_param(NTREGY_HostData, path("nowhere").c_str(), nullptr), 0);
    char buf[KS_PRODUCT_PATH_MAX];
    // The call exits with code 2 instead of returning an error, so callers get no chance to
    // recover. EXPECT_EXIT runs it in a child process and matches the pattern against its error
    // output.
    EXPECT_EXIT(ks_hostdata_dir(buf, nullptr, nullptr), ::testing::ExitedWithCode(2),
                "This product is not installed correctly.*\n.*Can't find host data directory, "
                "tried: \".*nowhere/var\"");
}

TEST_F(ProductTest, EnvironmentSwitchTable)
{
    struct Case {
        const char *value; // null: unset
        int want;
    };
    // Unset, empty or nothing but zeros means off. The other values turn the switch on, even "-1"
    // and words such as "yes".
    const Case cases[] = {{nullptr, 0}, {"", 0}, {"0", 0}, {"00", 0},
                          {"yes", 1},   {"07", 1}, {"1", 1}, {"-1", 1}};
    for (const Case &c : cases) {
        // Set before the fresh process starts, so the process has the value in its environment at
        // its first read.
        if (c.value)
            setenv("KORVID_FORCE_GUI", c.value, 1);
        else
            unsetenv("KORVID_FORCE_GUI");
        KS_IN_FRESH_PROCESS([&] {
            int first = ks_force_gui();
            // Read once: a later change of the variable does not count.
            setenv("KORVID_FORCE_GUI", c.want ? "0" : "1", 1);
            int again = ks_force_gui();
            if (first != c.want || again != c.want)
                return std::string("value ") + (c.value ? c.value : "(unset)") + " gave " +
                       std::to_string(first) + "/" + std::to_string(again);
            return std::string();
        });
    }
    unsetenv("KORVID_FORCE_GUI");
}

TEST_F(ProductTest, SetSwitchWritesTheEnvironment)
{
    KS_IN_FRESH_PROCESS([] {
        if (ks_set_web_gui(1) != 0 || std::string(getenv("KORVID_WEB_GUI")) != "1")
            return std::string("set on");
        // Switching off stores an empty value and does not remove the variable. The empty value
        // then reads as 0 below.
        if (ks_set_web_gui(0) != 0 || std::string(getenv("KORVID_WEB_GUI")) != "")
            return std::string("set off");
        // The setter has to come before the first read, because a switch keeps the value it had
        // when first read.
        ks_set_cte_dynamic(1); // not read yet: the setting counts
        return ks_cte_dynamic() == 1 && ks_web_gui() == 0 ? std::string() : "switch values";
    });
}

TEST_F(ProductTest, ConnectedFlag)
{
    EXPECT_EQ(ks_connected(), 1); // no value: connected
    ASSERT_EQ(ks_set_connected(0), 0);
    EXPECT_EQ(ks_connected(), 0);
    // A value other than 0 or 1 can be stored, but 5 reads back as 1.
    ASSERT_EQ(ks_set_connected(5), 0);
    EXPECT_EQ(ks_connected(), 1);
}

} // namespace
