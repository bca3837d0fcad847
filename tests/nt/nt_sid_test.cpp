// SIDs in binary and text form, the well-known SIDs, and the id arithmetic
// over a domain table.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <stdint.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "nt/nt.h"
#include "nt_sec_fake_cache.h"
#include "nt_test_util.h"
#include "support/test_support.h"

namespace
{

struct sid_free {
    void operator()(void *p) const
    {
        // SIDs from the nt_ calls go back through nt_free_sid, not operator delete.
        nt_free_sid(p);
    }
};
using sid_ptr = std::unique_ptr<void, sid_free>;

// Turns a refusal into an empty pointer, so callers can test the result as a bool and never free
// anything by hand.
sid_ptr parse(const char *text)
{
    void *sid = nullptr;
    if (nt_str_to_sid(text, &sid) != 0)
        return sid_ptr();
    return sid_ptr(sid);
}

using nt_test::text_of;

// Copies by length, because a binary SID contains zero bytes. An invalid SID has length 0 and
// gives an empty string.
std::string bytes_of(const void *sid)
{
    return std::string(static_cast<const char *>(sid), nt_sid_length(sid));
}

// Runs a table of texts through parse and print. The printed form is the canonical one, so input
// in hex or octal comes back in decimal: 0x10 as 16, 0x1f as 31 and 010 as 8.
TEST(NtSid, TextFormsParseAndPrint)
{
    struct {
        const char *in;
        const char *out; // null: refused
    } cases[] = {
        {"S-1-5-32-544", "S-1-5-32-544"},
        {"S-1-5-18", "S-1-5-18"},
        {"S-1-0-0", "S-1-0-0"},
        {"S-1-5", "S-1-5"},
        {"S-1-0x10-0x1f-010", "S-1-16-31-8"}, // C notation: hex and octal
        {"S-1-5-21-4294967295-1-2-3-4-5-6", "S-1-5-21-4294967295-1-2-3-4-5-6"}, // 8 subs
        {"S-1-5-21-1-2-3-4-5-6-7-8", nullptr},                                 // 9 subs
        {"S-2-5-18", nullptr},                                                 // revision 2
        {"S-0-5-18", nullptr},
        {"S-1-256-1", nullptr}, // authority too large
        {"S-1-5-4294967296", nullptr},
        {"S-1-5-", nullptr},
        {"S-1--5", nullptr},
        {"S-1-5-x", nullptr},
        {"S-1-5- 18", nullptr},
        {"S-1-5-+18", nullptr},
        {"s-1-5-18", nullptr},
        {"S-1", nullptr},
        {"", nullptr},
    };
    for (const auto &c : cases) {
        sid_ptr sid = parse(c.in);
        if (!c.out) {
            EXPECT_FALSE(sid) << c.in;
            continue;
        }
        ASSERT_TRUE(sid) << c.in;
        EXPECT_EQ(text_of(sid.get()), c.out) << c.in;
    }
    // The non-null seed shows that a refused call clears the output pointer instead of leaving it
    // alone.
    void *out = reinterpret_cast<void *>(1);
    EXPECT_EQ(nt_str_to_sid(nullptr, &out), -1);
    EXPECT_EQ(out, nullptr);
}

TEST(NtSid, BinaryLayoutIsExact)
{
    // Revision, count, six authority bytes most significant first, then the
    // sub-authorities in the machine's order (little-endian here).
    sid_ptr sid = parse("S-1-5-21-1-258-4294967295");
    ASSERT_TRUE(sid);
    // Four sub-authorities make 8 + 4 * 4 = 24 bytes. 21 is 0x15, and 258 is 0x102, stored as 02
    // 01 00 00. The explicit length is needed because the literal contains zero bytes.
    EXPECT_EQ(bytes_of(sid.get()),
              std::string("\x01\x04\x00\x00\x00\x00\x00\x05"
                          "\x15\x00\x00\x00\x01\x00\x00\x00\x02\x01\x00\x00\xff\xff\xff\xff",
                          24));
    // An authority above 32 bits prints in hex.
    uint32_t subs[] = {7};
    // Built from numbers, since the text parser refuses an authority of 256 or more.
    sid_ptr wide(nt_sid_make(0x123456789ABCull, 1, subs));
    ASSERT_TRUE(wide);
    EXPECT_EQ(bytes_of(wide.get()).substr(2, 6), std::string("\x12\x34\x56\x78\x9a\xbc", 6));
    EXPECT_EQ(text_of(wide.get()), "S-1-0x123456789ABC-7");
    // 15 sub-authorities take the whole 68 bytes; 16 are refused.
    uint32_t many[16] = {4294967295u, 4294967295u, 4294967295u, 4294967295u, 4294967295u,
                         4294967295u, 4294967295u, 4294967295u, 4294967295u, 4294967295u,
                         4294967295u, 4294967295u, 4294967295u, 4294967295u, 4294967295u};
    sid_ptr full(nt_sid_make(0xFFFFFFFFFFFFull, 15, many));
    ASSERT_TRUE(full);
    // 8 header bytes plus 15 * 4 for the sub-authorities.
    EXPECT_EQ(nt_sid_length(full.get()), 68u);
    EXPECT_FALSE(nt_sid_make(5, 16, many));
    // A SID that already has 15 sub-authorities has no room for a RID, so appending gives null.
    EXPECT_EQ(nt_sid_append_rid(full.get(), 1), nullptr);
    char buf[NT_SID_TEXT_BYTES];
    ASSERT_NE(nt_sid_to_str(full.get(), buf, sizeof buf), nullptr); // the largest text fits
    // "S-1-" takes 4 characters, "0x" with twelve hex digits 14, and fifteen times a dash with ten
    // digits 165, which makes 183 before the terminator.
    EXPECT_EQ(strlen(buf), 183u);
}

// Refusals must leave a defined state: length 0, a null result, and an empty string in the
// caller's buffer even when it held something before.
TEST(NtSid, InvalidSidsAndSmallBuffersAreRefused)
{
    unsigned char rev2[12] = {2, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
    // The array ends after the 8-byte header, so the count has to be refused before a
    // sub-authority is read.
    unsigned char count16[8] = {1, 16, 0, 0, 0, 0, 0, 5};
    EXPECT_FALSE(nt_sid_is_valid(rev2));
    EXPECT_FALSE(nt_sid_is_valid(count16));
    EXPECT_FALSE(nt_sid_is_valid(nullptr));
    EXPECT_EQ(nt_sid_length(rev2), 0u);
    // An invalid SID does not even equal itself, so equality cannot be decided by comparing
    // pointers alone.
    EXPECT_FALSE(nt_sid_equal(rev2, rev2));
    char buf[NT_SID_TEXT_BYTES] = "junk";
    EXPECT_EQ(nt_sid_to_str(rev2, buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "");
    // ntx_ always hands back the buffer.
    strcpy(buf, "junk");
    EXPECT_EQ(ntx_sid_to_str(rev2, buf, sizeof buf), buf);
    EXPECT_STREQ(buf, "");
    sid_ptr sid = parse("S-1-5-18");
    // "S-1-5-18" has 8 characters, so 8 bytes lack room for the terminator and the 9 bytes below
    // are just enough. A text that does not fit is dropped whole, not cut short.
    char small[8];
    EXPECT_EQ(nt_sid_to_str(sid.get(), small, sizeof small), nullptr);
    EXPECT_STREQ(small, "");
    char exact[9];
    EXPECT_EQ(nt_sid_to_str(sid.get(), exact, sizeof exact), exact);
    // A SID in outside input must fit in what was received.
    unsigned char s[12] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
    // One sub-authority needs 8 + 4 = 12 bytes. 11 cuts into the sub-authority, and 4 does not
    // even hold the header.
    EXPECT_TRUE(nt_sid_check(s, 12));
    EXPECT_FALSE(nt_sid_check(s, 11));
    EXPECT_FALSE(nt_sid_check(s, 4));
}

// Splits SIDs into domain and RID and classifies them. The RID is the last sub-authority whether
// or not there is a domain part, and 0 when there are no sub-authorities. S-1-5-5-0 is one
// sub-authority short of a logon SID, so both its RID and its logon flag are 0.
TEST(NtSid, DomainPartsRidsAndKinds)
{
    struct {
        const char *sid;
        const char *domain; // null: no domain part
        uint32_t rid;
        int logon;
        int label;
    } cases[] = {
        {"S-1-5-21-1-2-3-1000", "S-1-5-21-1-2-3", 1000, 0, 0},
        {"S-1-5-32-544", "S-1-5-32", 544, 0, 0},
        {"S-1-5-21", nullptr, 21, 0, 0},
        {"S-1-5-18", nullptr, 18, 0, 0},
        {"S-1-5-5-0-999", nullptr, 999, 1, 0},
        {"S-1-5-5-0", nullptr, 0, 0, 0},
        {"S-1-16-8192", nullptr, 8192, 0, 1},
        {"S-1-5", nullptr, 0, 0, 0},
    };
    for (const auto &c : cases) {
        sid_ptr sid = parse(c.sid);
        ASSERT_TRUE(sid) << c.sid;
        void *domain = nullptr;
        int rc = nt_sid_domain_part(sid.get(), &domain);
        // Takes ownership before the checks, because a failing ASSERT returns from the test at
        // once.
        sid_ptr owned(domain);
        if (c.domain) {
            ASSERT_EQ(rc, 0) << c.sid;
            EXPECT_EQ(text_of(domain), c.domain);
            // Appending the RID to the domain must undo the split.
            sid_ptr back(nt_sid_append_rid(domain, c.rid));
            EXPECT_TRUE(nt_sid_equal(back.get(), sid.get())) << c.sid;
        } else {
            EXPECT_EQ(rc, -1) << c.sid;
            EXPECT_EQ(domain, nullptr);
        }
        EXPECT_EQ(nt_sid_rid(sid.get()), c.rid) << c.sid;
        EXPECT_EQ(nt_sid_is_logon_sid(sid.get()), c.logon) << c.sid;
        EXPECT_EQ(nt_sid_is_integrity_label(sid.get()), c.label) << c.sid;
    }
}

TEST(NtSid, WellKnownSids)
{
    // Indices 18 and 26 share the text S-1-0-0. Indices that depend on the machine or have no SID
    // are left out here and checked after the loop.
    struct {
        int index;
        const char *text;
    } cases[] = {
        {0, "S-1-1-0"},   {2, "S-1-3-0"},   {3, "S-1-3-1"},      {4, "S-1-5-32-544"},
        {5, "S-1-5-18"},  {6, "S-1-5-2"},   {7, "S-1-5-3"},      {8, "S-1-5-4"},
        {9, "S-1-5-6"},   {10, "S-1-5-11"}, {11, "S-1-2-0"},     {16, "S-1-5-32"},
        {18, "S-1-0-0"},  {19, "S-1-5-7"},  {20, "S-1-5-8"},     {21, "S-1-5-9"},
        {22, "S-1-5-10"}, {23, "S-1-5-12"}, {24, "S-1-5-13"},    {25, "S-1-5-32-547"},
        {26, "S-1-0-0"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(text_of(nt_get_well_known_sid(c.index)), c.text) << c.index;
    // Parsing the text of BUILTIN Administrators gives the same SID.
    EXPECT_TRUE(nt_sid_equal(parse("S-1-5-32-544").get(), nt_get_well_known_sid(4)));
    // The account domain and its Administrator; no primary domain, no
    // logon SID here; unknown indices.
    const void *account = nt_get_well_known_sid(NT_WKSID_ACCOUNT_DOMAIN);
    ASSERT_NE(account, nullptr);
    EXPECT_TRUE(nt_sid_equal(account, nt_get_account_domain_sid()));
    // Index 12 is the account domain's SID with RID 500 appended, so the expected text is built
    // from the live domain rather than written out.
    EXPECT_EQ(text_of(nt_get_well_known_sid(12)), text_of(account) + "-500");
    for (int index : {13, 14, 17, -1, 27})
        EXPECT_EQ(nt_get_well_known_sid(index), nullptr) << index;
}

// The id table over an injected set of domains.
class NtIdTable : public ::testing::Test
{
  protected:
    // Builds a table by hand, so the expected ids do not depend on the machine running the test.
    // The table holds bare pointers to SIDs owned by the fixture's members, which must therefore
    // live as long as the table is used.
    void SetUp() override
    {
        builtin_ = parse("S-1-5-32");
        account_ = parse("S-1-5-21-1-2-3");
        primary_ = parse("S-1-5-21-9-9-9");
        trusted_a_ = parse("S-1-5-21-7-7-7");
        trusted_b_ = parse("S-1-5-21-8-8-8");
        trusted_[0] = {trusted_a_.get(), "TA", 0x300000};
        // A trusted domain whose offset is not known: it is listed, but its SIDs must not get an
        // id.
        trusted_[1] = {trusted_b_.get(), "TB", NT_ID_OFFSET_INVALID};
        table_.builtin = {builtin_.get(), "BUILTIN", NT_ID_OFFSET_BUILTIN};
        table_.account = {account_.get(), "PC1", NT_ID_OFFSET_ACCOUNT};
        table_.primary = {primary_.get(), "DOM", NT_ID_OFFSET_PRIMARY};
        table_.trusted_count = 2;
        table_.trusted = trusted_;
    }
    int id_of(const char *text)
    {
        sid_ptr sid = parse(text);
        // -99 keeps a mistyped SID in a test from passing as the -1 that means no mapping.
        return sid ? ntx_table_sid_to_id(&table_, sid.get()) : -99;
    }
    std::string sid_of(int id)
    {
        void *sid = nullptr;
        if (ntx_table_id_to_sid(&table_, id, &sid) != 0)
            return "<none>";
        sid_ptr owned(sid);
        return text_of(sid);
    }
    sid_ptr builtin_, account_, primary_, trusted_a_, trusted_b_;
    nt_domain_t trusted_[2];
    nt_domain_table_t table_ = {};
};

// An id is the domain's offset plus the RID: 0x30000 + 1000 (0x3E8) gives 0x303E8, and 0x20000 +
// 544 (0x220) gives 0x20220. The cases sit on both sides of the limits: RIDs up to 65535 in the
// builtin and account domains, and up to 1048575 (0xFFFFF) in the primary one. A larger RID would
// run into the ids of another range, so it is refused.
TEST_F(NtIdTable, SidsToIdsAndBack)
{
    struct {
        const char *sid;
        int id;
    } cases[] = {
        {"S-1-5-21-1-2-3-1000", 0x303E8},    {"S-1-5-21-1-2-3-65535", 0x3FFFF},
        {"S-1-5-21-1-2-3-65536", -1},        {"S-1-5-32-544", 0x20220},
        {"S-1-5-32-65536", -1},              {"S-1-5-21-9-9-9-1000", 0x1003E8},
        {"S-1-5-21-9-9-9-1048575", 0x1FFFFF}, {"S-1-5-21-9-9-9-1048576", -1},
        {"S-1-5-21-7-7-7-5", 0x300005},      {"S-1-5-21-8-8-8-5", -1}, // offset unknown
        {"S-1-5-21-4-4-4-1000", -1},         {"S-1-5-18", -1},
        {"S-1-5-21-1-2-3", -1},              {"S-1-5-21-1-2-3-4-1000", -1},
        {"S-1-5-5-0-999", -1},               {"S-1-1-0", -1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(id_of(c.sid), c.id) << c.sid;
        // Just the SIDs that have an id can make the way back.
        if (c.id != -1) {
            EXPECT_EQ(sid_of(c.id), c.sid) << std::hex << c.id;
        }
    }
    // These ids fall outside the ranges: 0x1FFFF is just below the builtin domain, 0x40000 just
    // above the account domain's last id 0x3FFFF, 0x200000 just above the primary domain's, and
    // 0x400001 beyond the trusted domain at 0x300000.
    for (int id : {-1, -2, 0, 0x1FFFF, 0x40000, 0x200000, 0x400001})
        EXPECT_EQ(sid_of(id), "<none>") << std::hex << id;
    EXPECT_EQ(ntx_table_rid_to_id(&table_, account_.get(), 1000), 0x303E8);
    EXPECT_EQ(ntx_table_rid_to_id(&table_, account_.get(), 0x10000), -1);
    // The bytes of S-1-5-32-544 with revision 2 in place of 1. With a valid revision they would
    // map to 0x20220, so the revision alone causes the refusal.
    unsigned char rev2[16] = {2, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 0x02, 0, 0};
    EXPECT_EQ(ntx_table_sid_to_id(&table_, rev2), -1);
    EXPECT_EQ(ntx_table_sid_to_id(nullptr, account_.get()), -1);
}

// With large_rids set, RIDs in the primary and trusted domains get 24 bits instead of 20, and
// their offsets move up by four bits to match: 0x100000 becomes 0x1000000, and 0x300000 becomes
// 0x3000000. The table keeps the unshifted offsets; the shift happens during the mapping in both
// directions.
TEST_F(NtIdTable, LargeRidsShiftThePrimaryAndTrustedOffsets)
{
    table_.large_rids = 1;
    EXPECT_EQ(id_of("S-1-5-21-9-9-9-1000"), 0x10003E8);
    // 16777215 is 0xFFFFFF, the largest RID that fits in 24 bits.
    EXPECT_EQ(id_of("S-1-5-21-9-9-9-16777215"), 0x1FFFFFF);
    EXPECT_EQ(id_of("S-1-5-21-9-9-9-16777216"), -1);
    EXPECT_EQ(id_of("S-1-5-21-7-7-7-5"), 0x3000005);
    EXPECT_EQ(id_of("S-1-5-21-1-2-3-65536"), -1); // the account domain keeps 16 bits
    EXPECT_EQ(sid_of(0x10003E8), "S-1-5-21-9-9-9-1000");
    EXPECT_EQ(sid_of(0x3000005), "S-1-5-21-7-7-7-5");
    EXPECT_EQ(sid_of(0x303E8), "S-1-5-21-1-2-3-1000");
}

// The primary entry keeps its offset but has a null SID. Ids in its range must then be refused
// rather than built on that null, while the account domain goes on working.
TEST_F(NtIdTable, WithoutAPrimaryDomainItsIdsMapNowhere)
{
    table_.primary = {nullptr, nullptr, NT_ID_OFFSET_PRIMARY};
    table_.trusted_count = 0;
    EXPECT_EQ(id_of("S-1-5-21-9-9-9-1000"), -1);
    EXPECT_EQ(sid_of(0x1003E8), "<none>");
    EXPECT_EQ(sid_of(0x303E8), "S-1-5-21-1-2-3-1000");
}

// The machine's own domains.
TEST(NtDomain, AccountDomainComesFromTheMachineId)
{
    std::string text = korvid_test::read_file("/etc/machine-id");
    if (text.size() < 32)
        GTEST_SKIP() << "no /etc/machine-id";
    // Eight hex digits make one sub-authority, printed in decimal as SID texts are: "0000001f"
    // becomes "31". The first 24 of the 32 digits are used.
    auto word = [&](int i) { return std::to_string(std::stoul(text.substr(8 * i, 8), nullptr, 16)); };
    std::string expected = "S-1-5-21-" + word(0) + "-" + word(1) + "-" + word(2);
    EXPECT_EQ(text_of(nt_get_account_domain_sid()), expected);
    const nt_domain_info_t *info = nt_get_account_domain_info();
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->name, nt_get_account_domain_name());
    // From here on the test expects a machine that has joined no domain: null primary data and an
    // empty, but not null, trusted list.
    EXPECT_EQ(nt_get_primary_domain_info(), nullptr);
    EXPECT_EQ(nt_get_primary_domain_sid(), nullptr);
    EXPECT_EQ(nt_in_domain(), 0);
    EXPECT_EQ(nt_get_trusted_domains()->count, 0u);
}

// The same arithmetic as in the injected table, now through the calls that use the process's own
// domains.
TEST(NtDomain, LiveIdsUseTheMachineTable)
{
    const void *account = nt_get_account_domain_sid();
    ASSERT_NE(account, nullptr);
    EXPECT_EQ(nt_rid_to_id(account, 1000), 0x303E8);
    EXPECT_EQ(nt_sid_to_uid(nt_get_well_known_sid(NT_WKSID_ADMINISTRATORS)), 0x20220);
    EXPECT_EQ(nt_sid_to_uid(nt_get_well_known_sid(NT_WKSID_LOCAL_SYSTEM)), -1);
    void *sid = nullptr;
    ASSERT_EQ(nt_uid_to_sid(0x303E9, &sid), 0);
    sid_ptr owned(sid);
    EXPECT_EQ(text_of(sid), text_of(account) + "-1001");
    // This id lies in the primary domain's range, and there is no such domain. Reusing sid loses
    // nothing, as owned already holds the first result.
    EXPECT_EQ(nt_uid_to_sid(0x1003E8, &sid), -1);
    EXPECT_EQ(nt_uid_to_sid(-1, &sid), -1);
}

TEST(NtDomain, NoDomainControllers)
{
    // Both output pointers start out non-null, so the null checks show that the failing calls
    // clear them.
    wchar_t *dc = reinterpret_cast<wchar_t *>(1);
    EXPECT_EQ(ntx_get_any_dc_w(L"OTHER", &dc), 2320u);
    EXPECT_EQ(dc, nullptr);
    char *adc = reinterpret_cast<char *>(1);
    EXPECT_EQ(nt_get_any_dc("", &adc), 2320u);
    EXPECT_EQ(adc, nullptr);
    char name[65] = "x";
    EXPECT_EQ(nt_get_dc_name(name, sizeof name), 1);
    EXPECT_STREQ(name, "");
    // The answer is no, and answered goes from 0 to 1 to show that the question was settled.
    int answered = 0;
    EXPECT_EQ(nt_server_in_my_domain("host", &answered), 0);
    EXPECT_EQ(answered, 1);
}

// Run in a fresh process by the test below: writes the account domain's SID
// to the file named by KORVID_NT_SID_OUT. Disabled, so that only that test
// runs it and the test list holds no helper that skips everywhere else.
TEST(NtDomainHelper, DISABLED_WriteAccountDomain)
{
    const char *out = getenv("KORVID_NT_SID_OUT");
    if (!out)
        GTEST_SKIP() << "only run by MachineIdFallsBackToOneKeptInTheRegistry";
    const void *sid = nt_get_account_domain_sid();
    ASSERT_NE(sid, nullptr);
    korvid_test::write_file(out, text_of(sid));
}

// Hides the machine id behind an empty file and has a fresh process compute the account domain,
// twice over the same registry directory. The first run must make an id and store it; the second
// must find it and print the same SID.
TEST(NtDomain, MachineIdFallsBackToOneKeptInTheRegistry)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs a private mount namespace";
    std::string dir = korvid_test::make_temp_dir("nt-machine-id");
    std::string empty = dir + "/empty";
    korvid_test::write_file(empty, "");
    // The exit codes keep the outcomes apart: 77 means the mounts could not be set up, 78 that the
    // exec failed, and otherwise it is the status of the helper's own test run.
    auto child = [&]() {
        return nt_test::run_in_child([&]() -> int {
            // The order matters. The new namespace comes first, then its mounts are made private,
            // so that the bind mount over /etc/machine-id does not spread back to the host.
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount(empty.c_str(), "/etc/machine-id", nullptr, MS_BIND, nullptr) != 0)
                return 77;
            // Set before the exec, so the new program image inherits both paths.
            setenv("KORVID_REGISTRY_DIR", (dir + "/registry").c_str(), 1);
            setenv("KORVID_NT_SID_OUT", (dir + "/sid").c_str(), 1);
            // A fresh process: this one has its domain already.
            execl("/proc/self/exe", "nt_sec_tests", "--gtest_also_run_disabled_tests",
                  "--gtest_filter=NtDomainHelper.DISABLED_WriteAccountDomain", static_cast<char *>(nullptr));
            // Reached when execl fails, as a successful call does not return.
            return 78;
        });
    };
    int rc = child();
    if (rc == 77) {
        korvid_test::remove_tree(dir);
        GTEST_SKIP() << "no mount namespace";
    }
    ASSERT_EQ(rc, 0);
    // Read before the second run, which writes the same file again.
    std::string first = korvid_test::read_file(dir + "/sid");
    EXPECT_EQ(first.compare(0, 9, "S-1-5-21-"), 0) << first;
    EXPECT_NE(first, text_of(nt_get_account_domain_sid())); // not the machine id's
    ASSERT_EQ(child(), 0);
    EXPECT_EQ(korvid_test::read_file(dir + "/sid"), first); // kept, not made again
    std::string value = korvid_test::read_file(
        dir + "/registry/HKLM/Software/Korvid/Quorvel/CurrentVersion/MachineId");
    EXPECT_EQ(value.size(), 4u + 16u); // type word + 16 bytes
    korvid_test::remove_tree(dir);
}

// The id caches through the operations ks installs.
class NtIdCache : public korvid_test::SandboxTest
{
  protected:
    // The operations must be installed before nt_init_caches, which creates the tables through
    // them. The reset comes last and drops entries left by earlier tests, since the fake tables
    // live as long as the process.
    void SetUp() override
    {
        SandboxTest::SetUp();
        ASSERT_EQ(nt_set_cache_ops(&nt_test::fake_cache_ops()), 0);
        nt_init_caches();
        nt_test::fake_cache_reset();
    }
    void TearDown() override
    {
        // Takes the operations out again; the test without tables at the end of the file depends
        // on that.
        nt_set_cache_ops(nullptr);
        SandboxTest::TearDown();
    }
};

TEST_F(NtIdCache, IncompleteOperationsAreRefused)
{
    // A copy, because the set returned by fake_cache_ops is shared by the whole process.
    nt_phash_ops_t ops = nt_test::fake_cache_ops();
    ops.unlock = nullptr;
    errno = 0;
    EXPECT_EQ(nt_set_cache_ops(&ops), -1);
    EXPECT_EQ(errno, EINVAL);
    // The installed set is still in use.
    EXPECT_NE(nt_test::fake_cache_table("Sid->Uid", NT_PHASH_SHARED), nullptr);
    // Called for its side effect: one new entry shows that the earlier operations still do the
    // work.
    nt_sid_to_uid(nt_get_well_known_sid(NT_WKSID_ADMINISTRATORS));
    EXPECT_EQ(nt_test::fake_cache_table("Sid->Uid", NT_PHASH_SHARED)->entries.size(), 1u);
}

// The sizes follow from the record layouts. 68 bytes hold the largest SID and 4 an id. 72 is a
// 65-byte name, 3 bytes of padding and a 4-byte offset; 136 is the same 68 bytes of name and
// padding followed by a 68-byte SID.
TEST_F(NtIdCache, TablesHaveTheirSizes)
{
    struct {
        const char *name;
        unsigned flags, capacity, key, data;
    } cases[] = {
        {"Account name->Sid", NT_PHASH_SHARED, 32, 322, 68},
        {"Account name->Sid", 0, 32, 322, 68},
        {"Sid->Uid", NT_PHASH_SHARED, 100, 68, 4},
        {"Sid->Tpo", NT_PHASH_SHARED, 100, 68, 72},
        {"Tpo->Sid", NT_PHASH_SHARED, 100, 4, 136},
    };
    for (const auto &c : cases) {
        nt_test::fake_table *t = nt_test::fake_cache_table(c.name, c.flags);
        ASSERT_NE(t, nullptr) << c.name;
        EXPECT_EQ(t->capacity, c.capacity) << c.name;
        EXPECT_EQ(t->key_bytes, c.key) << c.name;
        EXPECT_EQ(t->data_bytes, c.data) << c.name;
    }
}

// The shared table is a record of answers and not their source: nt_sid_to_uid must return what the
// domain table says even when the entry disagrees.
TEST_F(NtIdCache, SidToUidIsRecordedAndAWrongEntryIsPutRight)
{
    nt_test::fake_table *t = nt_test::fake_cache_table("Sid->Uid", NT_PHASH_SHARED);
    ASSERT_NE(t, nullptr);
    const void *admins = nt_get_well_known_sid(NT_WKSID_ADMINISTRATORS);
    EXPECT_EQ(nt_sid_to_uid(admins), 0x20220);
    ASSERT_EQ(t->entries.size(), 1u);
    // The key is the 68-byte zero-padded SID; the value the 32-bit id.
    std::string key = t->entries.begin()->first;
    // Two sub-authorities make this SID 8 + 2 * 4 = 16 bytes long; zeros fill the rest, so that
    // equal SIDs give equal keys. The id 0x20220 is stored low byte first, as 20 02 02 00.
    std::string expected_key(static_cast<const char *>(admins), 16);
    expected_key.resize(68, '\0');
    EXPECT_EQ(key, expected_key);
    EXPECT_EQ(t->entries.begin()->second, std::string("\x20\x02\x02\x00", 4));
    // Another user's process wrote a wrong id: the answer is still the
    // domain's, and the entry is put right.
    t->entries.begin()->second = std::string("\x07\x00\x00\x00", 4);
    EXPECT_EQ(nt_sid_to_uid(admins), 0x20220);
    EXPECT_EQ(t->entries.begin()->second, std::string("\x20\x02\x02\x00", 4));
    // Unmappable SIDs are not entered.
    EXPECT_EQ(nt_sid_to_uid(nt_get_well_known_sid(NT_WKSID_EVERYONE)), -1);
    EXPECT_EQ(t->entries.size(), 1u);
}

// Fills both maps, then checks them twice: through the text of the dump, and byte by byte in the
// fake tables.
TEST_F(NtIdCache, TpoMapsHoldTheKnownDomains)
{
    ASSERT_EQ(nt_build_tpo_maps(), 1);
    testing::internal::CaptureStdout();
    nt_dump_tpo_maps();
    std::string out = testing::internal::GetCapturedStdout();
    std::string account = text_of(nt_get_account_domain_sid());
    std::string name = nt_get_account_domain_name();
    // The lines are searched for one by one, so neither their order nor further lines in the dump
    // matter.
    for (const std::string &line :
         {std::string("Sid->Tpo\n"), std::string("    S-1-5-32 -> BUILTIN: 0x00020000\n"),
          "    " + account + " -> " + name + ": 0x00030000\n", std::string("Tpo->Sid\n"),
          std::string("    0x0000ffff -> Invalid: \n"),
          std::string("    0x00020000 -> BUILTIN: S-1-5-32\n"),
          "    0x00030000 -> " + name + ": " + account + "\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "in:\n" << out;
    // The values' layouts: name (65 bytes), padding, then the offset.
    nt_test::fake_table *tpo = nt_test::fake_cache_table("Sid->Tpo", NT_PHASH_SHARED);
    // S-1-5-32 has one sub-authority, hence 12 bytes, padded to the key size.
    std::string key(static_cast<const char *>(nt_get_well_known_sid(NT_WKSID_BUILTIN_DOMAIN)), 12);
    key.resize(68, '\0');
    // Must come before the [] below, which would quietly add an empty entry for a missing key.
    ASSERT_TRUE(tpo->entries.count(key));
    std::string v = tpo->entries[key];
    EXPECT_EQ(v.substr(0, 8), std::string("BUILTIN\0", 8));
    EXPECT_EQ(v.substr(68, 4), std::string("\x00\x00\x02\x00", 4));
    nt_test::fake_table *sids = nt_test::fake_cache_table("Tpo->Sid", NT_PHASH_SHARED);
    std::string s = sids->entries[std::string("\x00\x00\x02\x00", 4)];
    // The SID starts after the 68 bytes of name and padding.
    EXPECT_EQ(s.substr(68, 12), key.substr(0, 12));
}

// With no operations installed, building reports 0 and the dump still prints both headings, marked
// as empty. It uses a plain TEST because the NtIdCache fixture would install the fake tables.
TEST(NtDomainUncached, TpoMapsNeedTables)
{
    EXPECT_EQ(nt_build_tpo_maps(), 0);
    testing::internal::CaptureStdout();
    nt_dump_tpo_maps();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Sid->Tpo\n    Empty\n\nTpo->Sid\n    Empty\n\n");
}

} // namespace
