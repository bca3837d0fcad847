// Product directories and logs of the tbs library. The product home is read
// once per process, so each case with its own home runs in a fresh process.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/stat.h>

#include "ks/base_capture.h"
#include "ks/imsg_log.h"
#include "nt/ntregy.h"
#include "support/test_support.h"
#include "tbs/tbs_product.h"

namespace {

using korvid_test::read_file;
using korvid_test::write_file;

// make_home stores the home from the test process, and the bodies run by KS_IN_FRESH_PROCESS then
// meet it on their first lookup. Those bodies report by returning text: an empty string means
// success, anything else describes what went wrong.
class TbsProduct : public korvid_test::SandboxTest {
protected:
    std::string make_home(const std::string &name)
    {
        std::string home = path(name);
        // The order matters because mkdir makes one level at a time. The empty entry creates the
        // home itself, and "/var" has to exist before "/var/log".
        for (const char *d : {"", "/bin", "/var", "/var/log"})
            mkdir((home + d).c_str(), 0700);
        EXPECT_EQ(ntregy_set_param(NTREGY_ProductHome, home.c_str(), nullptr), 0);
        return home;
    }
};

// Every directory call writes into the same buffer b, so each result is copied into a string
// before the next call overwrites it. Only afterwards are the rows compared.
TEST_F(TbsProduct, DirectoryTable)
{
    std::string home = make_home("p");
    KS_IN_FRESH_PROCESS([&] {
        char b[TBS_PRODUCT_PATH_MAX];
        // Building a std::string from a null pointer is undefined, so a refused call becomes the
        // text "(null)" and shows up as an ordinary mismatch.
        auto str = [](const char *p) { return std::string(p ? p : "(null)"); };
        struct Case {
            std::string got;
            std::string want;
        };
        // The parent of the home: for a home "/s/p" this is "/s". The common directory is expected
        // there, beside the home and not below it.
        std::string dir = home.substr(0, home.rfind('/'));
        // A null leaf and an empty leaf both give the directory itself, with no trailing slash.
        // The last row uses a quoting call on a home without blanks and expects no quotes.
        const Case cases[] = {
            {str(tbs_product_dir(b, nullptr)), home},
            {str(tbs_product_server_dir(b, nullptr)), home + "/bin"},
            {str(tbs_product_server_dir(b, "x")), home + "/bin/x"},
            {str(tbs_product_tool_dir(b, "t")), home + "/bin/t"},
            {str(tbs_product_utils_dir(b, "u")), home + "/etc/utils/u"},
            {str(tbs_product_ui_uid_dir(b, nullptr)), home + "/lib/X11/uid"},
            {str(tbs_product_mgrs_dir(b, "")), home + "/lib/mgrs"},
            {str(tbs_product_ui_config_dir(b, "c")), home + "/config/ui/c"},
            {str(tbs_product_log_dir(b, nullptr)), home + "/var/log"},
            {str(tbs_product_host_priv_dir(b, "h")), home + "/var/h"},
            {str(tbs_product_logfile_pn(b)), home + "/var/log/error_log"},
            {str(tbs_product_common_dir(b, "c")), dir + "/common/c"},
            {str(tbs_product_server_dir_quoted(b, "s")), home + "/bin/s"},
        };
        std::string why;
        int i = 0;
        for (const Case &c : cases) {
            if (c.want != c.got)
                why += "case " + std::to_string(i) + ": " + c.got + "; ";
            i++;
        }
        // The leaf alone is as long as the whole buffer, so there is no room for the home or the
        // terminator. errno is cleared first so that an older value cannot satisfy the check.
        std::string leaf(TBS_PRODUCT_PATH_MAX, 'x');
        errno = 0;
        if (tbs_product_etc_dir(b, leaf.c_str()) != nullptr || errno != ENAMETOOLONG)
            why += "long leaf not refused; ";
        if (tbs_tolv_product_dir(b, "x") != nullptr)
            why += "monitoring product; ";
        if (std::string(tbs_product_name()) != "Quorvel" ||
            std::string(tbs_product_version()) != "9.0.1.5")
            why += "name or version; ";
        return why;
    });
}

// Two homes are tried one after the other. The second is stored only after the first process has
// finished, and a new process picks it up.
TEST_F(TbsProduct, QuotedPathsAndTheCommonDirectoryAtTheRoot)
{
    std::string home = make_home("with blank");
    KS_IN_FRESH_PROCESS([&] {
        char b[TBS_PRODUCT_PATH_MAX];
        std::string why;
        // The quotes enclose the whole path, leaf included, and not just the part that holds the
        // blank.
        if (std::string(tbs_product_server_dir_quoted(b, "s")) != "\"" + home + "/bin/s\"")
            why += std::string("server quoted: ") + b + "; ";
        if (std::string(tbs_product_tool_dir_quoted(b, nullptr)) != "\"" + home + "/bin\"")
            why += std::string("tool quoted: ") + b + "; ";
        return why;
    });
    // With the root as home there is no parent to step up to. The result must be "/common",
    // without a doubled slash.
    ASSERT_EQ(ntregy_set_param(NTREGY_ProductHome, "/", nullptr), 0);
    KS_IN_FRESH_PROCESS([] {
        char b[TBS_PRODUCT_PATH_MAX];
        const char *got = tbs_product_common_dir(b, nullptr);
        return got && std::string(got) == "/common" ? std::string() : std::string("got ") + b;
    });
}

// Of the values tried, only "cte" in either case turns native use off. Unset, empty and unknown
// values such as "motif" leave it on.
TEST_F(TbsProduct, UseNativeTable)
{
    // A null value stands for an unset variable, which is a different case from the empty string.
    const struct {
        const char *value;
        int want;
    } cases[] = {{nullptr, 1}, {"", 1}, {"cte", 0}, {"CTE", 0}, {"NATIVE", 1}, {"nAtIvE", 1}, {"motif", 1}};
    // All rows run in one process, so the answer has to follow the environment at each call and
    // cannot be remembered from the first.
    for (auto &c : cases) {
        if (c.value)
            setenv("QVEL_USE_GUI", c.value, 1);
        else
            unsetenv("QVEL_USE_GUI");
        EXPECT_EQ(tbs_product_use_native(), c.want) << (c.value ? c.value : "(unset)");
    }
    // Later tests in this process would otherwise inherit "motif" from the last row.
    unsetenv("QVEL_USE_GUI");
}

TEST_F(TbsProduct, ViewInteropAndComponentTest)
{
    std::string home = make_home("p");
    EXPECT_EQ(tbs_product_view_interop(), 0);
    // Any nonzero setting reads back as 1, so the 5 stored here is not returned as such.
    EXPECT_EQ(tbs_product_set_view_interop(5), 0);
    EXPECT_EQ(tbs_product_view_interop(), 1);
    EXPECT_EQ(tbs_product_set_view_interop(0), 0);
    EXPECT_EQ(tbs_product_view_interop(), 0);
    // Empty files are enough, since the component test looks for presence. No file is made for the
    // 0x04 bit, which is why it drops out of the first result.
    for (const char *exe : {"korvid_locbrokerd", "korvid_viewd", "lyra_agent"})
        write_file(home + "/bin/" + exe, "");
    KS_IN_FRESH_PROCESS([] {
        std::string why;
        // No install configuration: file tests alone.
        unsigned got = tbs_product_comp_test(0x01 | 0x02 | 0x04 | 0x400 | 0x800);
        if (got != (0x01u | 0x02u | 0x400u | 0x800u))
            why += "without configuration: " + std::to_string(got) + "; ";
        // The files are still there, yet 0x01, 0x02 and 0x800 must now disappear: a component
        // needs both its file and its configuration group. The value is set after the first call,
        // so the second call has to look it up again.
        DWORD config = 0x08; // only the 0x400 group
        ntregy_set_param(NTREGY_InstallConfiguration, &config, nullptr);
        got = tbs_product_comp_test(0x01 | 0x02 | 0x400 | 0x800);
        if (got != 0x400u)
            why += "with configuration: " + std::to_string(got) + "; ";
        if (!tbs_product_server_exists("korvid_viewd") || tbs_product_tool_exists("nothing"))
            why += "single tests; ";
        return why;
    });
}

TEST_F(TbsProduct, InternalErrorGoesToTheEventLog)
{
    make_home("p");
    std::string events = path("event.log");
    KS_IN_FRESH_PROCESS([&] {
        std::string why;
        // Starting from null shows that the call itself filled in the handle.
        FILE *log = nullptr;
        {
            ks_base_test::Capture cap;
            // With -1 as the message number, the cast pointer is taken as the format text itself.
            // The trailing 7 fills its %d, giving "bad record 7" in the event file.
            tbs_log_int_error("tbs_test", (const imsg_msg_table *)"bad record %d\n", -1, "f.cpp", 12,
                              &log, 7);
            if (cap.text().find("INTERNAL ERROR detected and logged with the NT Event Service.") ==
                std::string::npos)
                why += "notice: " + cap.text();
        }
        // The handle was taken: the log stays open for the caller's lines.
        if (log != stderr)
            why += "handle; ";
        // One line goes out before the log is ended and one after. Only the first may reach the
        // event file, which is read once both have been printed.
        imsg_print(6, "caller's own line\n", -1);
        imsg_end_log();
        imsg_print(6, "after the end\n", -1);
        std::string ev = read_file(events);
        if (ev.find("Internal Error detected in \"f.cpp\" line 12") == std::string::npos)
            why += "detail line; ";
        if (ev.find("bad record 7") == std::string::npos)
            why += "message; ";
        if (ev.find("caller's own line") == std::string::npos)
            why += "caller's line; ";
        if (ev.find("after the end") != std::string::npos)
            why += "log left open; ";
        // The file is read again here because ev was taken before this call.
        tbs_log_access_failure("tbs_test", (const imsg_msg_table *)"denied\n", -1);
        if (read_file(events).find("denied") == std::string::npos)
            why += "access failure; ";
        // The event text is added only to a failure, since a nonempty result would itself count as
        // one.
        return why.empty() ? why : why + "events: " + ev;
    });
}

} // namespace
