// Host name comparison: by text, by address, this host and its alternate
// names.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

#include "ks/base_capture.h"
#include "ks/hostutl.h"
#include "ks/sysutl.h"
#include "nt/ntregy.h"
#include "support/test_support.h"

namespace {

// Compares host names in two ways: fileutl_hostnames_equal goes by text and ignores case, while
// fileutl_hosts_equal also accepts two names that share an address. The HostLocal case points the
// host data directory into the sandbox and checks this host's own name and the alternate names
// listed in a file there. Its two parts run in separate processes because the outcome of looking
// for that file is kept for the life of a process.
TEST(HostNames, EqualityTable)
{
    // Both strings are 64 bytes long: 63 letters that differ only in case, then X against y. They
    // are equal only if the last byte is left out.
    const std::string long_a = std::string(63, 'a') + "X";
    const std::string long_b = std::string(63, 'A') + "y";
    struct Case {
        std::string a, b;
        int names, hosts;
    };
    const Case cases[] = {
        {"HostA", "hosta", 1, 1},
        {"hosta", "hosta", 1, 1},
        {long_a, long_b, 1, 1}, // only the first 63 bytes count
        {"localhost", "127.0.0.1", 0, 1},
        {"127.0.0.1", "LOCALHOST", 0, 1},
        {"127.0.0.1", "127.0.0.2", 0, 0},
        {"no-such-host.invalid", "127.0.0.1", 0, 0},
        {"no-such-host.invalid", "No-Such-Host.INVALID", 1, 1},
    };
    // The .invalid domain is reserved and does not resolve, so the last row can only match by
    // text.
    for (const Case &c : cases) {
        EXPECT_EQ(fileutl_hostnames_equal(c.a.c_str(), c.b.c_str()), c.names) << c.a << " " << c.b;
        EXPECT_EQ(fileutl_hosts_equal(c.a.c_str(), c.b.c_str()), c.hosts) << c.a << " " << c.b;
    }
    EXPECT_EQ(fileutl_hosts_equal(nullptr, "a"), 0);
}

class HostLocal : public korvid_test::SandboxTest {};

TEST_F(HostLocal, ThisHostAndAlternateNames)
{
    std::string data = path("data");
    // mkdir makes one level at a time, so the empty suffix creates the data directory itself
    // before its children.
    for (const char *d : {"", "/var", "/var/config"})
        mkdir((data + d).c_str(), 0700);
    ASSERT_EQ(ntregy_set_param(NTREGY_HostData, data.c_str(), nullptr), 0);
    korvid_test::write_file(data + "/var/config/alternate_hostnames", "first.alias\r\nMy.Alias\n");
    KS_IN_FRESH_PROCESS([] {
        std::string why;
        if (!fileutl_is_localhost(sysutl_myhostname()))
            why += "own name; ";
        if (!fileutl_is_localhost("my.alias") || !fileutl_is_localhost("FIRST.alias"))
            why += "alternate name; ";
        if (fileutl_is_localhost("other.alias"))
            why += "other name; ";
        FILE *f = fileutl_set_alt_hostname();
        char buf[1024];
        std::string lines;
        while (fileutl_get_alt_hostname(f, buf, sizeof buf))
            lines += std::string(buf) + "|";
        fileutl_end_alt_hostname(f);
        // The bar after each name would expose a carriage return or newline left at its end.
        if (lines != "first.alias|My.Alias|")
            why += "lines: " + lines;
        return why;
    });
    // Found missing once: not looked for again in the process.
    std::string file = data + "/var/config/alternate_hostnames";
    // The file is away only for the first lookup. It is back before the second, so a 0 there comes
    // from the remembered miss.
    KS_IN_FRESH_PROCESS([&] {
        rename(file.c_str(), (file + ".away").c_str());
        int before = fileutl_is_localhost("my.alias");
        rename((file + ".away").c_str(), file.c_str());
        int after = fileutl_is_localhost("my.alias");
        FILE *f = fileutl_set_alt_hostname();
        return before == 0 && after == 0 && f == nullptr ? std::string() : std::string("looked again");
    });
}

} // namespace
