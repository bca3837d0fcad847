// Accounts, groups, the process's identity, the product group and privilege
// over the machine's password and group databases.
#include <gtest/gtest.h>

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "nt/nt.h"
#include "nt_sec_fake_cache.h"
#include "nt_test_util.h"
#include "support/test_support.h"

namespace
{

using nt_test::text_of;

// Expected SIDs are built from the account domain's SID and a RID: users get 1000 + 2 * uid and
// groups 1001 + 2 * gid. Users are thus even and groups odd, so uid 0 (1000) and gid 0 (1001)
// cannot collide. Callers multiply by 2ull so that a large id does not wrap in 32 bits.
std::string account_sid(uint64_t rid)
{
    return text_of(nt_get_account_domain_sid()) + "-" + std::to_string(rid);
}

std::string domain()
{
    return nt_get_account_domain_name();
}

// Goes by the effective uid, as the expectations on the process's identity do. An id without a
// database entry gives an empty string, which callers must test before building a qualified name
// from it.
std::string my_name()
{
    struct passwd *pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "";
}

// Empty when the group database has no entry for the gid; a container may run under such a gid, so
// callers skip or leave out the check then.
std::string group_name(gid_t gid)
{
    struct group *gr = getgrgid(gid);
    return gr ? gr->gr_name : "";
}

// A gid that the group database does not know.
gid_t unused_gid()
{
    // The first gid for which getgrgid returns null wins, starting at 30000 so that ordinary
    // system and user groups are passed over.
    for (gid_t g = 30000; g < 32000; g++)
        if (!getgrgid(g))
            return g;
    return 32001;
}

// Runs body in a child whose process-wide account answers are dropped, so
// that it reads the registry afresh.
int run_fresh(const std::function<int()> &body)
{
    // The bodies report by return value, because a gtest failure recorded in the child would not
    // reach the parent: 0 is success and each other number tells which step failed. The child also
    // keeps setenv and group changes out of the tests that follow.
    return nt_test::run_in_child([&]() -> int {
        nt_flush_caches();
        return body();
    });
}

// ASSERT_EQ needs a function returning void, hence this helper. A failure leaves only the helper,
// so the calling test goes on with its next line.
void set_dword(int row, DWORD value)
{
    ASSERT_EQ(ntregy_set_param(row, &value, nullptr), 0);
}

class NtAcct : public korvid_test::SandboxTest
{
};

// The bare and the domain-qualified spelling must lead to the same record, which carries the
// qualified name in both cases; the lookup by binary SID must then agree.
TEST_F(NtAcct, UserRecordsByNameAndSid)
{
    std::string me = my_name();
    ASSERT_FALSE(me.empty());
    struct passwd *pw = getpwuid(geteuid());
    // With uid 1000 the RID is 1000 + 2 * 1000 = 3000; with primary gid 1000 the group SID checked
    // below ends in 3001.
    std::string sid = account_sid(1000 + 2ull * pw->pw_uid);
    for (const std::string &name : {me, domain() + "\\" + me}) {
        nt_passwd_t *rec = nt_getpwnam(name.c_str());
        ASSERT_NE(rec, nullptr) << name;
        EXPECT_EQ(std::string(rec->name), domain() + "\\" + me);
        EXPECT_EQ(text_of(rec->sid), sid);
        EXPECT_EQ(text_of(rec->group_sid), account_sid(1001 + 2ull * pw->pw_gid));
        // The process's own user takes HOME (the sandbox's).
        EXPECT_EQ(std::string(rec->home), path("home"));
    }
    void *bin = nullptr;
    ASSERT_EQ(nt_str_to_sid(sid.c_str(), &bin), 0);
    nt_passwd_t *by_sid = nt_getpwsid(bin);
    // Freed before the assertion, which would leave the test on failure and leak the SID.
    nt_free_sid(bin);
    ASSERT_NE(by_sid, nullptr);
    EXPECT_EQ(std::string(by_sid->name), domain() + "\\" + me);
}

TEST_F(NtAcct, AbsentAccountsSayEnoentAndOthersAreNotUsers)
{
    struct {
        const char *name;
    } users[] = {{"no-such-user-k7"}, {"OTHERDOMAIN\\root"}, {"Everyone"}, {""}};
    for (const auto &c : users) {
        // Cleared for each name, so that an ENOENT left by the row before cannot satisfy the
        // check.
        errno = 0;
        EXPECT_EQ(nt_getpwnam(c.name), nullptr) << c.name;
        EXPECT_EQ(errno, ENOENT) << c.name;
    }
    gid_t unused = unused_gid();
    void *sid = nullptr;
    // For gid 30000 the RID is 61001. Being odd it can only mean a group, so one SID serves both
    // checks: the group lookup finds no such group, and the user lookup must refuse it as the
    // wrong kind.
    ASSERT_EQ(nt_str_to_sid(account_sid(1001 + 2ull * unused).c_str(), &sid), 0);
    errno = 0;
    EXPECT_EQ(nt_getgrsid(sid), nullptr); // a definite not-found, never an error
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(nt_getpwsid(sid), nullptr); // a group's SID is no user
    EXPECT_EQ(errno, ENOENT);
    nt_free_sid(sid);
    errno = 0;
    EXPECT_EQ(nt_getpwsid(nt_get_well_known_sid(NT_WKSID_EVERYONE)), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(NtAcct, UsersAndGroupsOfOneNameStayApart)
{
    // Most systems give each user a group of the same name; the user
    // lookups find the user and the group lookups the group.
    if (group_name(0) != "root" || !getpwnam("root"))
        GTEST_SKIP() << "no root user and group";
    nt_passwd_t *user = nt_getpwnam("root");
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(text_of(user->sid), account_sid(1000));
    nt_group_t *group = nt_getgrnam("root");
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(text_of(group->sid), account_sid(1001));
    EXPECT_EQ(std::string(group->name), domain() + "\\root");
    int type = 0;
    unsigned char sid[NT_SID_MAX_BYTES];
    char dom[65], qualified[NT_ACCT_NAME_BYTES];
    // This lookup names no kind, so with both a user and a group called root it has to choose, and
    // the user wins. It returns 1 for success and 0 for failure, the reverse of nt_str_to_sid.
    ASSERT_EQ(nt_lookup_account_name(nullptr, "root", sid, sizeof sid, dom, sizeof dom, &type,
                                     qualified),
              1);
    EXPECT_EQ(type, NT_SID_TYPE_USER);
    EXPECT_EQ(std::string(qualified), domain() + "\\root");
    // Buffers too small are an error, not a cut answer.
    errno = 0;
    // A binary SID takes 8 bytes plus 4 for each subauthority, so 8 bytes cannot hold the SID of
    // any account.
    EXPECT_EQ(nt_lookup_account_name(nullptr, "root", sid, 8, dom, sizeof dom, &type, nullptr), 0);
    EXPECT_EQ(errno, ERANGE);
    // A system name other than this machine is refused, even though the account exists here.
    EXPECT_EQ(nt_lookup_account_name("some-other-host", "root", sid, sizeof sid, dom, sizeof dom,
                                     &type, nullptr),
              0);
}

TEST_F(NtAcct, GroupRecordsAndWellKnownGroups)
{
    // Names match without regard to case, but the record gives the canonical spelling: "nt
    // authority\network" comes back in capitals. A bare "Administrators" gains its BUILTIN prefix,
    // while the same name under the wrong authority is refused rather than corrected.
    struct {
        const char *name;
        const char *record; // null: refused
        const char *sid;
    } cases[] = {
        {"Everyone", "Everyone", "S-1-1-0"},
        {"NT AUTHORITY\\SYSTEM", "NT AUTHORITY\\SYSTEM", "S-1-5-18"},
        {"nt authority\\network", "NT AUTHORITY\\NETWORK", "S-1-5-2"},
        {"BUILTIN\\Administrators", "BUILTIN\\Administrators", "S-1-5-32-544"},
        {"Administrators", "BUILTIN\\Administrators", "S-1-5-32-544"},
        {"NT AUTHORITY\\Administrators", nullptr, nullptr}, // an alias, not well known
        {"no-such-group-k7", nullptr, nullptr},
    };
    for (const auto &c : cases) {
        nt_group_t *g = nt_getgrnam(c.name);
        if (!c.record) {
            EXPECT_EQ(g, nullptr) << c.name;
            // A refused row has no record to compare, and going on would dereference null.
            continue;
        }
        ASSERT_NE(g, nullptr) << c.name;
        EXPECT_STREQ(g->name, c.record);
        EXPECT_EQ(text_of(g->sid), c.sid);
    }
    // By SID: group-like accounts and Local System; never users.
    EXPECT_NE(nt_getgrsid(nt_get_well_known_sid(NT_WKSID_LOCAL_SYSTEM)), nullptr);
    EXPECT_NE(nt_getgrsid(nt_get_well_known_sid(NT_WKSID_POWER_USERS)), nullptr);
    // The reverse of the checks above: the process's own SID is a user's, so the group lookup must
    // not answer for it.
    void *me = nullptr;
    ASSERT_EQ(nt_get_my_user_sid(&me), 1);
    EXPECT_EQ(nt_getgrsid(me), nullptr);
    std::string gname = group_name(getegid());
    if (!gname.empty()) {
        nt_group_t *mine = nt_getgrnam(gname.c_str());
        ASSERT_NE(mine, nullptr);
        EXPECT_EQ(text_of(mine->sid), account_sid(1001 + 2ull * getegid()));
    }
}

TEST_F(NtAcct, AccountKinds)
{
    void *me = nullptr;
    ASSERT_EQ(nt_get_my_user_sid(&me), 1);
    // The three answers are independent. Administrators is an alias, so it is a group but not a
    // well-known one; the two domain SIDs are neither group nor local account; only the process's
    // user counts as local.
    struct {
        const void *sid;
        int group, well_known, local;
    } cases[] = {
        {nt_get_well_known_sid(NT_WKSID_EVERYONE), 1, 1, 0},
        {nt_get_well_known_sid(NT_WKSID_ADMINISTRATORS), 1, 0, 0},
        {nt_get_well_known_sid(NT_WKSID_BUILTIN_DOMAIN), 0, 0, 0},
        {nt_get_account_domain_sid(), 0, 0, 0},
        {me, 0, 0, 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(nt_sid_is_group(c.sid), c.group) << text_of(c.sid);
        EXPECT_EQ(nt_sid_is_well_known_group(c.sid), c.well_known) << text_of(c.sid);
        EXPECT_EQ(nt_sid_is_local(c.sid), c.local) << text_of(c.sid);
        EXPECT_EQ(nt_sid_in_domain_account(c.sid), 0);
    }
    char name[NT_ACCT_NAME_BYTES], dom[65];
    int type = 0;
    // The domain SID itself, without a RID, can be looked up too and yields a type of its own.
    ASSERT_EQ(nt_lookup_account_sid(nt_get_account_domain_sid(), name, sizeof name, dom,
                                    sizeof dom, &type),
              1);
    EXPECT_EQ(type, NT_SID_TYPE_DOMAIN);
    EXPECT_STREQ(nt_account_type_name(type), "Domain");
    EXPECT_STREQ(nt_account_type_name(5), "Well known group");
    EXPECT_STREQ(nt_account_type_name(11), "Unknown");
}

TEST_F(NtAcct, DomainPrefixingFollowsTheRegistry)
{
    // {DisableDomainPrefix, LookupOnlyFqNames, name, found}
    struct {
        // With prefixing on, "Everyone" is first tried as a name in the account domain, which
        // fails. The bare retry finds it in the first row, and LookupOnlyFqNames removes that
        // retry in the second. "root" is found under the same switches because its qualified form
        // exists, and a name that already has a domain is not affected.
        DWORD no_prefix, only_fq;
        const char *name;
        int found;
    } cases[] = {
        {0, 0, "Everyone", 1}, // the qualified form fails, the bare one is tried
        {0, 1, "Everyone", 0}, // only the qualified form
        {1, 1, "Everyone", 1}, // no prefixing: only the bare form, which works
        {0, 1, "root", 1},
        {0, 1, "BUILTIN\\Administrators", 1},
    };
    for (const auto &c : cases) {
        // Each row writes both switches, so no row depends on the values left by the one before.
        int rc = run_fresh([&]() -> int {
            DWORD a = c.no_prefix, b = c.only_fq;
            if (ntregy_set_param(NTREGY_DisableDomainPrefix, &a, nullptr) != 0 ||
                ntregy_set_param(NTREGY_LookupOnlyFqNames, &b, nullptr) != 0)
                return 2;
            // Without a root user the root row cannot be tried; it is counted as passed with no
            // lookup.
            if (!getpwnam("root") && strcmp(c.name, "root") == 0)
                return c.found ? 0 : 1;
            unsigned char sid[NT_SID_MAX_BYTES];
            char dom[65];
            int type = 0;
            return nt_lookup_account_name_local(c.name, sid, sizeof sid, dom, sizeof dom, &type,
                                                nullptr) == c.found
                       ? 0
                       : 1;
        });
        EXPECT_EQ(rc, 0) << c.no_prefix << c.only_fq << " " << c.name;
    }
}

TEST_F(NtAcct, GecosSwitchEmptiesFullNameAndHome)
{
    // Another user with a home directory (the process user takes HOME).
    std::string other;
    setpwent();
    // The process's user is passed over because its home comes from HOME and not from the
    // database. The length limit leaves room for the terminator in 261 bytes.
    while (struct passwd *pw = getpwent())
        if (pw->pw_uid != geteuid() && pw->pw_dir && pw->pw_dir[0] && pw->pw_uid < 30000 &&
            strlen(pw->pw_dir) < 261) {
            // Copied, because getpwent reuses its storage on the next call.
            other = pw->pw_name;
            break;
        }
    endpwent();
    if (other.empty())
        GTEST_SKIP() << "no other account";
    // First shows that the record has a home directory while the switch is off; without this the
    // empty home expected below would prove nothing.
    int rc = run_fresh([&]() -> int {
        nt_passwd_t *rec = nt_getpwnam(other.c_str());
        return rec && rec->home[0] ? 0 : 1;
    });
    ASSERT_EQ(rc, 0);
    // Set in the parent, between the two children, so that the second one starts with the switch
    // on.
    set_dword(NTREGY_DisableGecos, 1);
    rc = run_fresh([&]() -> int {
        nt_passwd_t *rec = nt_getpwnam(other.c_str());
        return rec && !rec->full_name[0] && !rec->home[0] ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
}

TEST_F(NtAcct, TheProcessIdentity)
{
    void *a = nullptr, *b = nullptr;
    ASSERT_EQ(nt_get_my_user_sid(&a), 1);
    ASSERT_EQ(nt_get_my_user_sid(&b), 1);
    EXPECT_EQ(a, b); // kept in the thread's block
    EXPECT_EQ(text_of(a), account_sid(1000 + 2ull * geteuid()));
    EXPECT_EQ(nt_get_my_user_sid(nullptr), 0);
    char text[NT_SID_TEXT_BYTES];
    // The text variants return 0 for success, whereas the SID getter above and nt_get_my_homedir
    // return 1.
    ASSERT_EQ(nt_get_my_user_sid_str(text, sizeof text), 0);
    EXPECT_EQ(std::string(text), text_of(a));
    ASSERT_EQ(nt_get_my_domain_sid_str(text, sizeof text), 0);
    EXPECT_EQ(std::string(text), text_of(nt_get_account_domain_sid()));
    char dom[65];
    ASSERT_EQ(nt_get_my_domain(dom, sizeof dom), 0);
    EXPECT_EQ(std::string(dom), domain());
    // One byte holds only the terminator, so the call must fail and not return a cut name.
    EXPECT_NE(nt_get_my_domain(dom, 1), 0);
    if (!my_name().empty()) {
        EXPECT_EQ(std::string(nt_get_my_account_name()), domain() + "\\" + my_name());
    }
    char home[NT_ACCT_HOME_BYTES];
    ASSERT_EQ(nt_get_my_homedir(home, sizeof home), 1);
    EXPECT_EQ(std::string(home), path("home"));
    // The size of the buffer is what counts, not the length of the path: 260 bytes are refused
    // even when the directory would fit.
    EXPECT_EQ(nt_get_my_homedir(home, 260), 0); // the buffer must hold 261 bytes
    EXPECT_EQ(nt_is_privileged(), geteuid() == 0 ? 1 : 0);
    EXPECT_EQ(nt_is_my_account_in_domain(), 0);
    // Starts at 0 so that the -1 below shows the call wrote it: the call succeeds but hands out no
    // real token.
    intptr_t token = 0;
    EXPECT_EQ(nt_dup_process_token(&token), 0);
    EXPECT_EQ(token, -1);
}

TEST_F(NtAcct, PrimaryGroupAndGroupList)
{
    std::string mine = group_name(getegid());
    if (mine.empty())
        GTEST_SKIP() << "the effective group has no name";
    std::string primary = account_sid(1001 + 2ull * getegid());
    int rc = run_fresh([&]() -> int {
        // A group the process does not have is not taken as primary.
        setenv("QUORVEL_PRIMARY_GROUP", "S-1-5-32-544", 1);
        void *sid = nullptr;
        if (nt_get_my_primary_group_sid(&sid) != 1 || text_of(sid) != primary)
            return 1;
        // A size of 0 with a null list asks only for the count. The second call, given exactly
        // that much room, must return the same number.
        int n = nt_get_my_group_sids(0, nullptr);
        if (n < 1)
            return 2;
        std::vector<void *> list(static_cast<size_t>(n));
        if (nt_get_my_group_sids(n, list.data()) != n)
            return 3;
        if (text_of(list.back()) != primary) // the primary group comes last
            return 4;
        std::set<std::string> seen;
        for (void *g : list)
            if (!seen.insert(text_of(g)).second)
                return 5; // no duplicates
        // With less room than groups, the result is the number stored and not the total.
        if (nt_get_my_group_sids(1, list.data()) != 1)
            return 6;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST_F(NtAcct, EnvironmentGroupsComeFirstAndAreLimitedTo32)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs to set the process's groups";
    // Each gid has a role: 0 becomes the effective group, 1 is named within the first 32 entries,
    // 2 only after them, and 3 is named as primary. Hence at least four are needed.
    std::vector<gid_t> gids;
    setgrent();
    while (struct group *g = getgrent())
        if (g->gr_gid < 30000 && gids.size() < 6)
            gids.push_back(g->gr_gid);
    endgrent();
    if (gids.size() < 4)
        GTEST_SKIP() << "too few groups";
    int rc = run_fresh([&]() -> int {
        if (setgroups(gids.size(), gids.data()) != 0 || setegid(gids[0]) != 0)
            return 9;
        // 40 names, the 33rd and later are ignored: the third group's
        // name stands only there. Naming a group the process does not have
        // (Administrators) grants nothing.
        std::string text = "S-1-5-32-544;";
        // One entry is there already, so these 31 fill the limit of 32 and the 8 after them make
        // 40. Names and SID texts alternate, so that both spellings of one group are read and must
        // end up as one entry in the group list.
        for (int i = 0; i < 31; i++)
            text += (i % 2 ? account_sid(1001 + 2ull * gids[1]) : group_name(gids[1])) + ";";
        for (int i = 0; i < 8; i++)
            text += group_name(gids[2]) + ";";
        setenv("QUORVEL_GROUPS", text.c_str(), 1);
        setenv("QUORVEL_PRIMARY_GROUP", group_name(gids[3]).c_str(), 1);
        int count = 0;
        nt_get_env_groups(&count);
        // The count is of entries read, repeated ones and Administrators included.
        if (count != 32)
            return 1;
        void *primary = nullptr;
        if (!nt_get_my_primary_group_sid(&primary) ||
            text_of(primary) != account_sid(1001 + 2ull * gids[3]))
            return 2;
        void *list[64];
        int n = nt_get_my_group_sids(64, list);
        // Equal to the number of groups set above: Administrators adds none, the repeats collapse,
        // and groups that the environment does not name remain in the list.
        if (n != static_cast<int>(gids.size()))
            return 3;
        if (text_of(list[0]) != account_sid(1001 + 2ull * gids[1]))
            return 4; // named first
        if (text_of(list[n - 1]) != account_sid(1001 + 2ull * gids[3]))
            return 5; // the primary group last
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST_F(NtAcct, ProductGroupNameFromTheRegistry)
{
    // The unset row has to come first, since the later rows store a name. The leading ".\" is
    // replaced by the account domain, so the third row expects the qualified name.
    struct {
        const char *stored; // null: not set
        std::string expected;
    } cases[] = {
        {nullptr, "quorvel"},
        {"staff", "staff"},
        {".\\builders", domain() + "\\builders"},
    };
    for (const auto &c : cases) {
        int rc = run_fresh([&]() -> int {
            if (c.stored && ntregy_set_param(NTREGY_QuorvelGroupName, c.stored, nullptr) != 0)
                return 2;
            return nt_get_qvgroup_name() == c.expected ? 0 : 1;
        });
        EXPECT_EQ(rc, 0) << (c.stored ? c.stored : "(unset)");
    }
}

TEST_F(NtAcct, ProductGroupNameEncodesAndDecodes)
{
    // Starts with another bit set, to show that encoding and decoding change only their own: 0x1
    // becomes 0x801 and then 0x1 again.
    set_dword(NTREGY_InstallConfiguration, 0x1);
    DWORD config = 0;
    // Without a stored name there is nothing to encode: the switch stays.
    ASSERT_EQ(nt_encode_qvgroup_name(1), 0);
    ASSERT_EQ(ntregy_get_param(NTREGY_InstallConfiguration, sizeof config, &config, nullptr), 0);
    EXPECT_EQ(config, 0x1u);
    ASSERT_EQ(ntregy_set_param(NTREGY_QuorvelGroupName, "Build Team ops", nullptr), 0);
    ASSERT_EQ(nt_encode_qvgroup_name(1), 0);
    char stored[1024];
    ASSERT_EQ(ntregy_get_param(NTREGY_QuorvelGroupName, sizeof stored, stored, nullptr), 0);
    EXPECT_STRNE(stored, "Build Team ops");
    ASSERT_EQ(ntregy_get_param(NTREGY_InstallConfiguration, sizeof config, &config, nullptr), 0);
    EXPECT_EQ(config, 0x801u);
    EXPECT_EQ(nt_encode_qvgroup_name(1), 0); // already encoded: unchanged
    // Readers get the decoded name while the stored value is still encoded.
    int rc = run_fresh(
        []() -> int { return nt_get_qvgroup_name() == std::string("Build Team ops") ? 0 : 1; });
    EXPECT_EQ(rc, 0);
    // An argument of 0 decodes in place: the plain name is stored again and the 0x800 bit is
    // cleared.
    ASSERT_EQ(nt_encode_qvgroup_name(0), 0);
    ASSERT_EQ(ntregy_get_param(NTREGY_QuorvelGroupName, sizeof stored, stored, nullptr), 0);
    EXPECT_STREQ(stored, "Build Team ops");
    ASSERT_EQ(ntregy_get_param(NTREGY_InstallConfiguration, sizeof config, &config, nullptr), 0);
    EXPECT_EQ(config, 0x1u);
    // A damaged encoded value does not decode: the stored text is used as is.
    set_dword(NTREGY_InstallConfiguration, 0x800);
    ASSERT_EQ(ntregy_set_param(NTREGY_QuorvelGroupName, "xy#z", nullptr), 0);
    // Decoding reports the error, yet the reader below still gets a usable name.
    EXPECT_EQ(nt_encode_qvgroup_name(0), ERROR_INVALID_DATA);
    rc = run_fresh(
        []() -> int { return nt_get_qvgroup_name() == std::string("xy#z") ? 0 : 1; });
    EXPECT_EQ(rc, 0);
}

TEST_F(NtAcct, PrivilegeByProductGroupAdministratorsAndSuperuser)
{
    std::string mine = group_name(getegid());
    if (mine.empty())
        GTEST_SKIP() << "the effective group has no name";
    ASSERT_EQ(ntregy_set_param(NTREGY_QuorvelGroupName, mine.c_str(), nullptr), 0);
    int rc = run_fresh([&]() -> int {
        const void *qv = nt_get_qvgroup_sid();
        if (!qv || text_of(qv) != account_sid(1001 + 2ull * getegid()))
            return 1;
        // Pointers are compared here, not text: both calls must hand out the same stored SID.
        if (nt_get_well_known_sid(NT_WKSID_PRODUCT_GROUP) != qv)
            return 2;
        const void *everyone = nt_get_well_known_sid(NT_WKSID_EVERYONE);
        const void *admins = nt_get_well_known_sid(NT_WKSID_ADMINISTRATORS);
        void *root = nullptr;
        nt_str_to_sid(account_sid(1000).c_str(), &root);
        void *user = nullptr;
        // Uid 4242 gives RID 1000 + 8484 = 9484, a plain user, so that any privilege found for it
        // must come from the groups passed in.
        nt_str_to_sid(account_sid(1000 + 2 * 4242).c_str(), &user);
        // The product group stands second on purpose: a count of 2 reaches it and gives privilege,
        // a count of 1 sees only Everyone and does not.
        const void *groups[] = {everyone, qv};
        // The checks stop at the first failure, whose number is kept here so that both SIDs are
        // freed at a single exit. The last check asks about the administrators switch alone:
        // neither being root nor holding the product group satisfies it.
        int result = 0;
        if (nt_sid_is_privileged(user, qv, 0, nullptr) != 1)
            result = 3;
        else if (nt_sid_is_privileged(user, everyone, 2, groups) != 1)
            result = 4;
        else if (nt_sid_is_privileged(user, everyone, 1, groups) != 0)
            result = 5;
        else if (nt_sid_is_privileged(root, everyone, 0, nullptr) != 1)
            result = 6;
        else if (nt_sid_is_privileged(user, admins, 0, nullptr) != 0)
            result = 7; // only with the administrators switch
        else if (nt_sid_is_privileged_by_switch(root, qv, 2, groups) != 0)
            result = 8;
        nt_free_sid(root);
        nt_free_sid(user);
        return result;
    });
    EXPECT_EQ(rc, 0);
}

TEST_F(NtAcct, GroupsOfAUser)
{
    std::string me = my_name();
    if (me.empty())
        GTEST_SKIP() << "the process user has no name";
    struct passwd *pw = getpwuid(geteuid());
    nt_user_groups_t g;
    ASSERT_EQ(nt_get_user_groups(me.c_str(), &g), 0u);
    EXPECT_EQ(std::string(g.name), domain() + "\\" + me);
    EXPECT_EQ(text_of(g.user_sid), account_sid(1000 + 2ull * pw->pw_uid));
    std::string primary = account_sid(1001 + 2ull * pw->pw_gid);
    EXPECT_EQ(text_of(g.primary_group_sid), primary);
    // The database's list for the user, its primary group among them.
    int n = 64;
    std::vector<gid_t> gids(64);
    // n goes in as the room in gids and comes out as the number of groups; a negative result means
    // that 64 were too few.
    ASSERT_GE(getgrouplist(pw->pw_name, pw->pw_gid, gids.data(), &n), 0);
    ASSERT_EQ(g.count, n);
    bool has_primary = false;
    for (int i = 0; i < g.count; i++) {
        // Compared index by index, so the order must be the database's as well, and names and SIDs
        // must run in parallel.
        EXPECT_EQ(text_of(g.group_sids[i]), account_sid(1001 + 2ull * gids[i]));
        EXPECT_EQ(std::string(g.group_names[i]), domain() + "\\" + group_name(gids[i]));
        has_primary = has_primary || text_of(g.group_sids[i]) == primary;
    }
    EXPECT_TRUE(has_primary);
    nt_free_user_groups(&g);
    EXPECT_EQ(g.count, 0);
    for (const char *not_user : {"Everyone", "no-such-user-k7", "BUILTIN\\Administrators"}) {
        // Groups, aliases and unknown names all give the same error, and the name is left null, so
        // there is nothing to free after a failure.
        EXPECT_EQ(nt_get_user_groups(not_user, &g), 1332u) << not_user;
        EXPECT_EQ(g.name, nullptr);
    }
}

TEST_F(NtAcct, OwnerSecurityAttributes)
{
    nt_security_attributes_t *deny = nt_owner_security_attributes(0x1F01FF, 1);
    ASSERT_NE(deny, nullptr);
    auto *sd = static_cast<nt_owner_sd_t *>(deny->lpSecurityDescriptor);
    EXPECT_EQ(sd->owner_uid, geteuid());
    EXPECT_EQ(sd->mode, 0600u);
    EXPECT_EQ(sd->access_mask, 0x1F01FFu);
    // Other arguments get their own record; the first is left as it was.
    nt_security_attributes_t *other = nt_owner_security_attributes(0x120089, 0);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, deny);
    EXPECT_EQ(static_cast<nt_owner_sd_t *>(other->lpSecurityDescriptor)->access_mask, 0x120089u);
    // Would fail if both calls filled one shared buffer. A record stays valid and unchanged after
    // calls with other arguments, and the same arguments give the same pointer again.
    EXPECT_EQ(sd->access_mask, 0x1F01FFu);
    EXPECT_EQ(sd->deny_network, 1);
    EXPECT_EQ(nt_owner_security_attributes(0x1F01FF, 1), deny);
}

// The name caches through the operations ks installs.
class NtAcctCache : public NtAcct
{
  protected:
    // The operations must be installed before nt_init_caches, so that the tables are created
    // through the fake. The reset comes last and leaves the tables in place, since the tests look
    // them up afterwards.
    void SetUp() override
    {
        NtAcct::SetUp();
        ASSERT_EQ(nt_set_cache_ops(&nt_test::fake_cache_ops()), 0);
        nt_init_caches();
        nt_test::fake_cache_reset();
    }
    // The fake is detached before the sandbox is taken down, the reverse of the order in SetUp.
    void TearDown() override
    {
        nt_set_cache_ops(nullptr);
        NtAcct::TearDown();
    }
};

// Keys have a fixed length of 322 bytes: "root" is followed by 318 zero bytes. A key without the
// padding would be a different entry in the table.
std::string name_key(const std::string &name)
{
    std::string k = name;
    k.resize(322, '\0');
    return k;
}

// Values are padded to 68 bytes, the largest SID (8 + 15 * 4); S-1-5-32-544 takes 16 of them. A
// text that does not parse gives an empty string, which equals no stored value.
std::string sid_value(const std::string &text)
{
    void *sid = nullptr;
    if (nt_str_to_sid(text.c_str(), &sid) != 0)
        return "";
    // The length is passed explicitly because a binary SID contains zero bytes.
    std::string v(static_cast<const char *>(sid), nt_sid_length(sid));
    nt_free_sid(sid);
    v.resize(68, '\0');
    return v;
}

TEST_F(NtAcctCache, ProductGroupSidIsCachedButAPoisonedEntryIsNotTrusted)
{
    std::string mine = group_name(getegid());
    if (mine.empty())
        GTEST_SKIP() << "the effective group has no name";
    ASSERT_EQ(ntregy_set_param(NTREGY_QuorvelGroupName, mine.c_str(), nullptr), 0);
    std::string real = account_sid(1001 + 2ull * getegid());
    // Two tables carry this name, and the flag tells the shared one from the private one used in
    // the next test.
    nt_test::fake_table *shared = nt_test::fake_cache_table("Account name->Sid", NT_PHASH_SHARED);
    ASSERT_NE(shared, nullptr);
    // Another user planted BUILTIN Administrators under the group's name.
    shared->entries[name_key(mine)] = sid_value("S-1-5-32-544");
    int rc = run_fresh([&]() -> int {
        const void *qv = nt_get_qvgroup_sid();
        if (!qv || text_of(qv) != real)
            return 1;
        // The wrong entry must also be replaced by the right SID, not just passed over. The table
        // is examined inside the child, where the change was made.
        return shared->entries[name_key(mine)] == sid_value(real) ? 0 : 2;
    });
    EXPECT_EQ(rc, 0);
}

TEST_F(NtAcctCache, EnvironmentGroupNamesGoThroughThePrivateNameCache)
{
    std::string mine = group_name(getegid());
    if (mine.empty())
        GTEST_SKIP() << "the effective group has no name";
    nt_test::fake_table *priv = nt_test::fake_cache_table("Account name->Sid", 0);
    ASSERT_NE(priv, nullptr);
    int rc = run_fresh([&]() -> int {
        setenv("QUORVEL_PRIMARY_GROUP", mine.c_str(), 1);
        if (!nt_get_env_primary_group_sid())
            return 1;
        // count comes first because operator[] would insert an empty entry for a missing key.
        return priv->entries.count(name_key(mine)) &&
                       priv->entries[name_key(mine)] == sid_value(account_sid(1001 + 2ull * getegid()))
                   ? 0
                   : 2;
    });
    EXPECT_EQ(rc, 0);
}

TEST_F(NtAcctCache, DumpListsTheTables)
{
    // Called for its effect only: it puts one entry into the Sid->Uid table, so that the dump
    // shows a filled table between two empty ones. The uid expected below is 0x20000 + 544 =
    // 131616.
    nt_sid_to_uid(nt_get_well_known_sid(NT_WKSID_ADMINISTRATORS));
    testing::internal::CaptureStdout();
    nt_dump_caches();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Account name->Sid\n    Empty\n\n"
                   "Sid->Uid\n    S-1-5-32-544 -> 131616 (0x20220)\n\n"
                   "Account name->Sid\n    Empty\n\n");
}

} // namespace
