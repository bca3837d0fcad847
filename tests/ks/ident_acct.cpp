// Account name services and the process's credentials: the cache values'
// layout, what is entered and what is not, the preload, the group limit,
// and the names of sysutl built on them.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <string>
#include <thread>
#include <atomic>
#include <cstdlib>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "base_capture.h"
#include "ident_support.h"
#include "ks/credutl.h"
#include "ks/credutl_acct.h"
#include "ks/phash.h"
#include "ks/sysutl.h"
#include "nt/nt_acct.h"
#include "nt/nt_domain.h"
#include "nt/nt_sid.h"

using namespace ks_ident_test;

namespace {

// The six tables as their users define them, written out here by hand.
struct TableSpec {
    tbs_uuid_t id;
    // The key and value sizes are in bytes and go straight to phash_create. They also size the
    // buffers the scans read into, so a change in a table's stored layout has to be repeated here.
    uint32_t capacity, key, value, flags;
};
// The two tables keyed by name have 257-byte keys and flags 0; those keyed by a 4-byte id or a
// 34-byte SID have flags 1. Passwd values take 1036 bytes and group values 364.
const TableSpec kNamePasswd = {{0x6B496F5B, 0x0247, 0x4B96, 0x91, 0x49, {0x84, 0xBE, 0xD8, 0x51, 0xAD, 0x93}}, 200, 257, 1036, 0};
const TableSpec kUidPasswd = {{0x4B302F4C, 0x4B5F, 0x4936, 0x8F, 0xEB, {0x98, 0xBD, 0x5F, 0x54, 0xB2, 0x63}}, 200, 4, 1036, 1};
const TableSpec kSidPasswd = {{0xA0DBCC4E, 0x2900, 0x46DA, 0x8A, 0x12, {0x8F, 0x73, 0x09, 0x15, 0xC2, 0x16}}, 200, 34, 1036, 1};
const TableSpec kGidGroup = {{0xE529FE90, 0x033B, 0x11D3, 0x9F, 0x13, {0x00, 0x60, 0x08, 0x33, 0x15, 0x48}}, 200, 4, 364, 1};
const TableSpec kNameGroup = {{0x02680A20, 0x033C, 0x11D3, 0x9F, 0x13, {0x00, 0x60, 0x08, 0x33, 0x15, 0x48}}, 200, 257, 364, 0};
const TableSpec kSidGroup = {{0x815C082D, 0x015C, 0x429C, 0x8E, 0x7F, {0x57, 0x29, 0xEF, 0xF2, 0xB4, 0xC5}}, 300, 34, 364, 1};

// A second handle on one of the tables, for reading what was entered.
struct Raw {
    // Only a reference to the spec is kept, so the spec must outlive the handle. The constants
    // above do.
    explicit Raw(const TableSpec &s) : spec(s)
    {
        phash_create(&s.id, s.capacity, s.key, s.value, phash_int_hash_fn, phash_int_keycmp_fn, "", s.flags, &t);
    }
    ~Raw() { phash_close(t); }
    // The destructor closes the table, so a copy would close the same handle a second time.
    Raw(const Raw &) = delete;
    Raw &operator=(const Raw &) = delete;
    int count() const
    {
        phash_cursor_t *c = nullptr;
        int n = 0;
        // Null buffers of size 0 ask for no key or value, since only the number of steps matters.
        // The scan runs until phash_next returns false.
        while (phash_next(t, &c, nullptr, 0, nullptr, 0))
            n++;
        return n;
    }
    // Every key in use, as text for name keys.
    std::vector<std::string> name_keys() const
    {
        std::vector<std::string> out;
        phash_cursor_t *c = nullptr;
        char key[257];
        // strnlen bounds the read to the key buffer, so a key that fills all of it without a
        // terminator is still taken correctly.
        while (phash_next(t, &c, key, sizeof key, nullptr, 0))
            out.emplace_back(key, strnlen(key, sizeof key));
        return out;
    }
    bool has_name(const std::string &name) const
    {
        for (auto &k : name_keys())
            if (k == name)
                return true;
        return false;
    }
    // The value under an id key.
    std::string value_of_id(int32_t id) const
    {
        // Searches by scanning, not by a keyed lookup, and fits only tables with 4-byte integer
        // keys. A hit returns the whole value, spec.value bytes long with its zero bytes, so it
        // differs from the empty string that stands for "not entered".
        phash_cursor_t *c = nullptr;
        int32_t key;
        std::string v(spec.value, '\0');
        while (phash_next(t, &c, &key, 4, &v[0], spec.value)) {
            if (key == id) {
                // The loop is left before phash_next has reported the end, so the cursor has to be
                // ended by hand. The scans that run to the end do not need this.
                phash_term_scan(&c);
                return v;
            }
        }
        return "";
    }
    const TableSpec &spec;
    phash_table_t *t = nullptr;
};

// Fake platform accounts: a table of users and groups by uid/gid, with
// SIDs from the platform's own id mapping.
struct FakeUser {
    // The texts are borrowed pointers: a test that passes c_str() must keep the string alive for
    // as long as the fakes may be asked.
    const char *name;
    int uid, gid;
    const char *full, *home;
};

struct Fakes {
    std::vector<FakeUser> users;
    std::vector<std::pair<std::string, int>> groups;
    int group_errno = ENOENT; // errno of a group that is not found
    // Counts each call of the four fake lookups, found or not, so a test can tell a cached answer
    // from one fetched again.
    int calls = 0;
};
// The lookup callbacks take no context argument, so they reach the running test's data through
// this pointer. It is set in SetUp and cleared in TearDown.
Fakes *g_fakes = nullptr;
// The fakes return pointers to these shared results, so each lookup overwrites the one before it,
// and two threads must not use the fakes at once.
nt_passwd_t g_pw;
nt_group_t g_gr;
// Holds the primary group's SID, because g_pw.group_sid is a pointer and needs storage that
// outlives fill_user.
unsigned char g_group_sid[NT_SID_MAX_BYTES];

// Copies the platform's SID into the caller's buffer and frees the original, so the caller owns
// nothing. The buffer must have room for the longest SID; when the id has no SID it is left
// untouched.
bool sid_of(int id, unsigned char *out)
{
    void *sid = nullptr;
    if (nt_uid_to_sid(id, &sid) != 0)
        return false;
    std::memcpy(out, sid, nt_sid_length(sid));
    nt_free_sid(sid);
    return true;
}

void *fill_user(const FakeUser &u)
{
    std::memset(&g_pw, 0, sizeof g_pw);
    size_t n = std::strlen(u.name);
    // A name shorter than the buffer is terminated by the zeros set above. One that fills it is
    // cut with no terminator, which lets a test see how the account code copes with that.
    std::memcpy(g_pw.name, u.name, n < sizeof g_pw.name ? n : sizeof g_pw.name); // may be unterminated
    sid_of(u.uid, g_pw.sid);
    sid_of(u.gid, g_group_sid);
    g_pw.group_sid = g_group_sid;
    std::snprintf(g_pw.full_name, sizeof g_pw.full_name, "%s", u.full);
    std::snprintf(g_pw.home, sizeof g_pw.home, "%s", u.home);
    return &g_pw;
}

// Finds a user by exact, case-sensitive name, so a short name does not match an entry with a
// domain in front. The first match wins, and failure is reported as null with errno set.
void *fake_getpwnam(const char *name)
{
    g_fakes->calls++;
    for (auto &u : g_fakes->users)
        if (std::strncmp(u.name, name, 400) == 0)
            return fill_user(u);
    errno = ENOENT;
    return nullptr;
}

void *fake_getpwsid(const void *sid)
{
    g_fakes->calls++;
    // The SID is mapped back to its numeric id, so the table needs to hold ids only. This works
    // for ids built with U() and G(), which the platform's mapping covers.
    int id = nt_sid_to_uid(sid);
    for (auto &u : g_fakes->users)
        if (u.uid == id)
            return fill_user(u);
    errno = ENOENT;
    return nullptr;
}

void *fill_group(const std::string &name, int gid)
{
    std::memset(&g_gr, 0, sizeof g_gr);
    std::snprintf(g_gr.name, sizeof g_gr.name, "%s", name.c_str());
    sid_of(gid, g_gr.sid);
    return &g_gr;
}

void *fake_getgrnam(const char *name)
{
    g_fakes->calls++;
    for (auto &g : g_fakes->groups)
        if (g.first == name)
            return fill_group(g.first, g.second);
    // The test chooses this errno, so the same miss can look like a group that does not exist or
    // like a lookup that failed.
    errno = g_fakes->group_errno;
    return nullptr;
}

void *fake_getgrsid(const void *sid)
{
    g_fakes->calls++;
    int id = nt_sid_to_uid(sid);
    for (auto &g : g_fakes->groups)
        if (g.second == id)
            return fill_group(g.first, g.second);
    errno = g_fakes->group_errno;
    return nullptr;
}

class AcctTest : public AreaTest {
protected:
    void SetUp() override
    {
        AreaTest::SetUp();
        g_fakes = &fakes_;
    }
    void TearDown() override
    {
        // The source is reset before g_fakes is cleared, because the fake callbacks dereference
        // g_fakes and must not be reachable once it is null.
        credutl_set_account_source(nullptr);
        g_fakes = nullptr;
        AreaTest::TearDown();
    }
    void use_fakes()
    {
        // Static, so the address handed over stays valid after this method returns. Tests that do
        // not call use_fakes run against the platform's own accounts.
        static const credutl_account_source_t source = {fake_getpwnam, fake_getpwsid, fake_getgrnam, fake_getgrsid};
        credutl_set_account_source(&source);
    }
    Fakes fakes_;
};

// Runs body in a freshly started copy of this test (fresh process state:
// the preload runs once per process).
#define IN_FRESH_PROCESS(...)                                                      \
    do {                                                                           \
        auto fresh_ = [&] { _exit((__VA_ARGS__) ? 0 : 1); };                        \
        EXPECT_EXIT(fresh_(), ::testing::ExitedWithCode(0), "");                   \
    } while (0)

// Numeric ids of the account domain: its id offset + the RID of a user
// (1000 + 2 x uid) or of a group (1001 + 2 x gid).
constexpr int U(int uid) { return int(NT_ID_OFFSET_ACCOUNT) + 1000 + 2 * uid; }
// U(4000) is the offset + 9000 and G(4001) the offset + 9003. User RIDs come out even and group
// RIDs odd, so a U() id never equals a G() id, which matters because the fakes keep both in one id
// space.
constexpr int G(int gid) { return int(NT_ID_OFFSET_ACCOUNT) + 1001 + 2 * gid; }

std::string hex(int v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", unsigned(v));
    return buf;
}

// A failed step of a check run in a fresh process: says why on stderr.
bool why(const std::string &text)
{
    // EXPECT_EXIT shows the child's stderr when the exit code is wrong. Its empty pattern accepts
    // any text, so the message explains a failure without deciding it.
    std::fprintf(stderr, "%s\n", text.c_str());
    return false;
}

std::string sid_text(const credutl_sid_t &sid)
{
    char buf[CREDUTL_SID_STR_SIZE];
    return credutl_sid_to_str(&sid, buf);
}

// Looks a user up through the public call, then reads the stored bytes through a second handle and
// checks them at fixed offsets, so a change of the structure's layout shows up here.
TEST_F(AcctTest, CacheValuesHaveTheStoredLayout)
{
    fakes_.users.push_back({"HOST\\jo", U(4000), G(4001), "Jo Ann", "/home/jo"});
    fakes_.groups.push_back({"HOST\\staff", G(4001)});
    use_fakes();
    credutl_passwd_sid_t *p = credutl_getpwuid(U(4000));
    ASSERT_NE(nullptr, p);
    EXPECT_STREQ("HOST\\jo", p->user.name);
    EXPECT_EQ(U(4000), p->user.id);
    EXPECT_STREQ("HOST\\staff", p->group.name);
    EXPECT_EQ(G(4001), p->group.id);

    Raw uid_table(kUidPasswd);
    std::string v = uid_table.value_of_id(U(4000));
    ASSERT_EQ(1036u, v.size());
    const uint8_t *b = reinterpret_cast<const uint8_t *>(v.data());
    EXPECT_STREQ("HOST\\jo", reinterpret_cast<const char *>(b));
    // One account block is 364 bytes: name at 0, id at 324, 34-byte SID at 328. The group's block
    // repeats it from 364, so its id is at 364 + 324 = 688 and its SID at 364 + 328 = 692.
    EXPECT_EQ(uint32_t(U(4000)), le32(b + 324));
    credutl_sid_t expect_user, expect_group;
    credutl_uid_to_sid(&expect_user, U(4000));
    credutl_gid_to_sid(&expect_group, G(4001));
    EXPECT_EQ(0, std::memcmp(b + 328, &expect_user, 34));
    EXPECT_EQ(0, b[362]);
    EXPECT_STREQ("HOST\\staff", reinterpret_cast<const char *>(b + 364));
    EXPECT_EQ(uint32_t(G(4001)), le32(b + 688));
    EXPECT_EQ(0, std::memcmp(b + 692, &expect_group, 34));
    // The full name starts after two account blocks, at 2 x 364 = 728, and the home 257 bytes
    // later at 985. That leaves 1036 - 985 = 51 bytes for the home: 50 characters and a
    // terminator.
    EXPECT_STREQ("Jo Ann", reinterpret_cast<const char *>(b + 728));
    EXPECT_STREQ("/home/jo", reinterpret_cast<const char *>(b + 985));
    // Entered under its SID as well; the group under its gid.
    EXPECT_EQ(1, Raw(kSidPasswd).count());
    credutl_group_sid_t *g = credutl_getgrgid(G(4001));
    ASSERT_NE(nullptr, g);
    std::string gv = Raw(kGidGroup).value_of_id(G(4001));
    ASSERT_EQ(364u, gv.size());
    EXPECT_STREQ("HOST\\staff", gv.c_str());
    EXPECT_EQ(uint32_t(G(4001)), le32(gv.data() + 324));
    EXPECT_EQ(0, std::memcmp(gv.data() + 328, &expect_group, 34));

    // The second lookup is answered by the cache, not the platform.
    int calls = fakes_.calls;
    p = credutl_getpwsid(&expect_user);
    ASSERT_NE(nullptr, p);
    EXPECT_STREQ("Jo Ann", p->full_name);
    EXPECT_EQ(calls, fakes_.calls);
}

// Three texts, each too long for a different place: the platform's name field, the key of the name
// table, and the home field of the cached value. The caller gets a result each time; only what is
// cached differs.
TEST_F(AcctTest, OverlongTextsAreReturnedButNotCached)
{
    std::string name322(322, 'a'); // fills the platform's buffer: no terminator
    std::string name300 = "HOST\\" + std::string(295, 'b');
    fakes_.users.push_back({name322.c_str(), U(4100), G(4001), "", "/h"});
    fakes_.users.push_back({name300.c_str(), U(4101), G(4001), "", "/h"});
    fakes_.users.push_back({"HOST\\farhome", U(4102), G(4001), "", "/a/home/directory/of/rather/more/than/fifty/characters/x"});
    fakes_.groups.push_back({"HOST\\staff", G(4001)});
    use_fakes();
    credutl_passwd_sid_t *p = credutl_getpwnam(name322.c_str());
    ASSERT_NE(nullptr, p);
    // The last of the 322 characters gives way to a terminator, so the caller sees 321. This
    // shortened name must not be entered, as the empty uid entry below shows.
    EXPECT_EQ(std::string(321, 'a'), p->user.name);
    Raw names(kNamePasswd), uids(kUidPasswd), sids(kSidPasswd);
    EXPECT_EQ("", uids.value_of_id(U(4100)));
    // A 300-character name is a cacheable value but too long for a key.
    p = credutl_getpwnam(name300.c_str());
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(name300, p->user.name);
    // 300 characters fit the 324-byte name field of the value but not the 257-byte key. The user
    // is therefore found in the uid table and not in the name table.
    EXPECT_NE("", uids.value_of_id(U(4101)));
    EXPECT_FALSE(names.has_name(name300));
    // A home of more than 50 characters comes back whole and stays out.
    p = credutl_getpwuid(U(4102));
    ASSERT_NE(nullptr, p);
    // This path has 56 characters, more than the 50 the cached home field can hold with its
    // terminator.
    EXPECT_STREQ("/a/home/directory/of/rather/more/than/fifty/characters/x", p->home);
    EXPECT_EQ("", uids.value_of_id(U(4102)));
}

TEST_F(AcctTest, NobodyIsAConstantAndEntersNothing)
{
    ASSERT_NE(nullptr, credutl_getpwnam("root")); // the preload is done
    Raw names(kNamePasswd), uids(kUidPasswd), sids(kSidPasswd);
    // Counted after the lookup above has run the preload, so that the entries it makes are not
    // taken for entries made by the nobody lookups.
    int before = names.count() + uids.count() + sids.count();
    // The name matches in any case and comes back in lower case, with -2 as the id of both user
    // and group.
    for (const char *n : {"nobody", "NOBODY", "Nobody"}) {
        credutl_passwd_sid_t *p = credutl_getpwnam(n);
        ASSERT_NE(nullptr, p) << n;
        EXPECT_STREQ("nobody", p->user.name);
        EXPECT_EQ(-2, p->user.id);
        EXPECT_EQ(CREDUTL_SID_TYPE_NOBODY, p->user.sid.type);
        EXPECT_STREQ("nobody", p->group.name);
        EXPECT_EQ(-2, p->group.id);
        EXPECT_STREQ("", p->full_name);
    }
    credutl_group_sid_t *g = credutl_getgrnam("nobody");
    ASSERT_NE(nullptr, g);
    EXPECT_EQ(-2, g->id);
    EXPECT_EQ(before, names.count() + uids.count() + sids.count());
    EXPECT_FALSE(names.has_name("nobody"));
    // The constant is reached by name only. Asking by the nobody SID, or by the id -2 that it
    // carries itself, gives null.
    EXPECT_EQ(nullptr, credutl_getpwsid(&CREDUTL_SID_NOBODY));
    EXPECT_EQ(nullptr, credutl_getpwsid(&CREDUTL_SID_DONTCARE));
    EXPECT_EQ(nullptr, credutl_getpwuid(-2));
    EXPECT_EQ(nullptr, credutl_getgrgid(-1));
}

TEST_F(AcctTest, QualifiedNameHitsAfterThePreloadEnteredTheShortName)
{
    IN_FRESH_PROCESS([&] {
        // The process user's home comes from HOME: one short enough to cache.
        setenv("HOME", "/home/me", 1);
        const char *me = nt_get_my_account_name();
        if (me == nullptr || std::strchr(me, '\\') == nullptr)
            return why("no qualified account name");
        std::string qualified = me, short_name = std::strchr(me, '\\') + 1;
        // Any first lookup runs the preload. A name that no group should have is used so that the
        // lookup itself does not enter the process's account.
        if (credutl_getgrnam("no such group here") != nullptr) // runs the preload
            return why("unknown group found");
        Raw names(kNamePasswd);
        // The state the test depends on: the preload has entered the part after the backslash, and
        // the full name is not yet a key. Only then does the next lookup show how a qualified name
        // is handled.
        if (!names.has_name(short_name) || names.has_name(qualified))
            return why("preload did not enter the short name " + short_name);
        credutl_passwd_sid_t *p = credutl_getpwnam(qualified.c_str());
        if (p == nullptr || qualified != p->user.name)
            return why("qualified name not found");
        // Both keys now answer.
        if (!names.has_name(short_name) || !names.has_name(qualified))
            return why("both keys not entered");
        // The lambda's result becomes the child's exit code: true exits with 0, which the parent
        // expects.
        return credutl_getpwnam(short_name.c_str()) != nullptr;
    }());
}

TEST_F(AcctTest, PreloadEntersNobodyOnlyForGroupsDefinitelyUnknown)
{
    struct {
        int group_errno;
        bool nobody_entered;
    } cases[] = {{EIO, false}, {ENOENT, true}};
    for (auto &c : cases) {
        // Set before the child starts. With the threadsafe death test style the child runs the
        // test again from its start, so it passes this line too and sees the value for its own
        // case.
        fakes_.group_errno = c.group_errno;
        IN_FRESH_PROCESS([&] {
            // The process's own account is known; none of its groups is.
            FakeUser me = {"HOST\\me", U(int(geteuid())), G(int(getegid())), "", "/h"};
            fakes_.users.push_back(me);
            use_fakes();
            // The result does not matter, as no such user is in the fakes. The call is there to
            // run the preload with the fakes in place.
            credutl_getpwnam("someone");
            Raw sid_groups(kSidGroup), gid_groups(kGidGroup);
            credutl_sid_t primary = *credutl_getgsid();
            bool found = false;
            phash_cursor_t *cur = nullptr;
            credutl_sid_t key;
            uint8_t value[364];
            while (phash_next(sid_groups.t, &cur, &key, sizeof key, value, sizeof value)) {
                if (credutl_sid_eq(&key, &primary)) {
                    // The entry carries the name nobody but keeps the SID that was asked for, at
                    // offset 328 of the group value, not the nobody SID.
                    found = std::strcmp(reinterpret_cast<char *>(value), "nobody") == 0 &&
                            std::memcmp(value + 328, &primary, 34) == 0;
                }
            }
            // The SID table and the gid table must agree. After EIO neither may hold the group,
            // since a failed lookup does not prove it unknown; after ENOENT both must.
            return found == c.nobody_entered && (gid_groups.value_of_id(G(int(getegid()))) != "") == c.nobody_entered;
        }());
    }
}

TEST_F(AcctTest, GroupLimitCutsOnlyTheLimitedQueries)
{
    IN_FRESH_PROCESS([&] {
        // Root can set its supplementary groups, so the count is made large enough here. Other
        // users keep the groups they have, and with fewer than five the check ends as passed.
        if (geteuid() == 0) {
            gid_t gids[] = {1, 2, 3, 4, 5, 6};
            if (setgroups(6, gids) != 0)
                return false;
        }
        // A size of 0 with a null buffer asks for the number of groups. This total is what the
        // unlimited cases below are compared with.
        int all = credutl_getgroups(0, nullptr);
        if (all < 5) {
            std::printf("too few groups to test\n");
            return true;
        }
        struct {
            const char *limit;
            // With limit 3, sizes 32 and -32 both give 3, while size 2 gives 2 because the smaller
            // bound wins. Size 0 still reports the full count. Texts that are not a number, an
            // empty text, -1 and a limit above the total cut nothing.
            int n, expect;
        } cases[] = {{"3", 32, 3},   {"3", -32, 3},  {"3", 2, 2},    {"abc", 32, all}, {"", 32, all},
                     {"-1", 32, all}, {"99", 32, all}, {"3", 0, all}, {nullptr, 32, all}};
        for (auto &c : cases) {
            if (c.limit != nullptr)
                setenv("QUORVEL_GRP_LIMIT", c.limit, 1);
            else
                unsetenv("QUORVEL_GRP_LIMIT");
            credutl_sid_t buf[32];
            int got = credutl_getgroups(c.n, c.n == 0 ? nullptr : buf);
            if (got != c.expect) {
                std::printf("limit %s n %d: %d\n", c.limit ? c.limit : "unset", c.n, got);
                return false;
            }
        }
        // Whole credentials count only what the limited query filled; the
        // complete ones take every group. Neither holds an unset entry.
        setenv("QUORVEL_GRP_LIMIT", "2", 1);
        credutl_whole_credentials_t whole, complete;
        if (credutl_get_whole_credentials(&whole) != 0 || credutl_get_complete_whole_credentials(&complete) != 0)
            return false;
        // The total from credutl_getgroups includes the primary group, which whole credentials
        // keep in their own field. The complete list therefore has all - 1 entries, and the loop
        // below checks that the primary is not among them.
        bool ok = whole.ngroups <= 2 && complete.ngroups == all - 1;
        for (int i = 0; i < whole.ngroups; i++)
            ok = ok && whole.groups[i].type == CREDUTL_SID_TYPE_NT;
        for (int i = 0; i < complete.ngroups; i++)
            ok = ok && complete.groups[i].type == CREDUTL_SID_TYPE_NT &&
                 !credutl_sid_eq(&complete.groups[i], &complete.group);
        credutl_sid_credentials_t sc;
        ok = ok && credutl_get_sid_credentials(&sc) == 0 && sc.ngroups <= 2;
        credutl_free_whole_credentials(&whole);
        credutl_free_whole_credentials(&complete);
        return ok;
    }());
}

TEST_F(AcctTest, SidTextsNeedNoLookup)
{
    use_fakes();
    credutl_sid_t sid;
    struct {
        const char *text;
        // The middle argument silences the message: with 0 an unknown name is reported, with 1 the
        // call still returns 2 but prints nothing.
        int (*fn)(const char *, int, credutl_sid_t *);
    } cases[] = {{"NT:S-1-5-18", sysutl_user_to_usid},
                 {"NT:S-1-5-18", sysutl_user_to_gsid},
                 {"UNIX:GID-7", sysutl_group_to_gsid},
                 {"NOBODY", sysutl_user_to_usid}};
    for (auto &c : cases) {
        ASSERT_EQ(0, c.fn(c.text, 0, &sid)) << c.text;
        EXPECT_EQ(c.text, sid_text(sid));
    }
    // The fakes are in place but empty and were not asked once, so these texts were turned into
    // SIDs by parsing alone.
    EXPECT_EQ(0, fakes_.calls);
    ks_base_test::Capture capture;
    EXPECT_EQ(2, sysutl_user_to_usid("no-such-user", 0, &sid));
    EXPECT_NE(std::string::npos, capture.text().find("Unknown user name: \"no-such-user\".\n"));
    EXPECT_EQ(2, sysutl_group_to_gsid("no-such-group", 0, &sid));
    EXPECT_NE(std::string::npos, capture.text().find("Unknown group name: \"no-such-group\".\n"));
    // Drops the two messages above, so the empty text expected below speaks for the silent call
    // only.
    capture.clear();
    EXPECT_EQ(2, sysutl_user_to_usid("no-such-user", 1, &sid));
    EXPECT_EQ("", capture.text());
}

TEST_F(AcctTest, NameTypes)
{
    fakes_.users.push_back({"DOMAIN\\Jo Ann", U(4200), G(4201), "Joanna Ann Doe", "/h"});
    fakes_.groups.push_back({"DOMAIN\\Big Group", G(4201)});
    use_fakes();
    credutl_sid_t user, group;
    credutl_uid_to_sid(&user, U(4200));
    credutl_gid_to_sid(&group, G(4201));
    // Type 1 drops the domain, 2 and 3 keep it, and 4 gives the full name. Types 5 to 7 repeat 1
    // to 3 with each space turned into a plus sign. A null marks a case with no name to give,
    // where the SID text is expected and found is 0.
    struct {
        int type;
        const char *user, *group;
        int user_found, group_found;
    } cases[] = {
        {1, "Jo Ann", "Big Group", 1, 1},
        {2, "DOMAIN\\Jo Ann", "DOMAIN\\Big Group", 1, 1},
        {3, "DOMAIN\\Jo Ann", "DOMAIN\\Big Group", 1, 1},
        {4, "Joanna Ann Doe", nullptr, 1, 0},
        {5, "Jo+Ann", "Big+Group", 1, 1},
        {6, "DOMAIN\\Jo+Ann", "DOMAIN\\Big+Group", 1, 1},
        {7, "DOMAIN\\Jo+Ann", "DOMAIN\\Big+Group", 1, 1},
        {8, nullptr, nullptr, 0, 0},
    };
    for (auto &c : cases) {
        // Starts at a value the call never has reason to store, so a call that leaves it unset
        // fails the check.
        int found = -1;
        const char *u = sysutl_usid_to_user(&user, c.type, &found);
        EXPECT_EQ(c.user ? std::string(c.user) : sid_text(user), u) << c.type;
        EXPECT_EQ(c.user_found, found) << c.type;
        const char *g = sysutl_gsid_to_group(&group, c.type, &found);
        EXPECT_EQ(c.group ? std::string(c.group) : sid_text(group), g) << c.type;
        EXPECT_EQ(c.group_found, found) << c.type;
    }
    int found = 0;
    EXPECT_STREQ("NOBODY", sysutl_usid_to_user(&CREDUTL_SID_NOBODY, 1, &found));
    EXPECT_EQ(1, found);
    credutl_sid_t unknown;
    // The id lies in the account domain and so has a SID, but no fake user has it. The name lookup
    // misses and the SID text is returned instead.
    credutl_uid_to_sid(&unknown, U(4999));
    EXPECT_EQ(sid_text(unknown), sysutl_usid_to_user(&unknown, 1, &found));
    EXPECT_EQ(0, found);
    EXPECT_STREQ("Joanna Ann Doe", sysutl_user_to_fullname("DOMAIN\\Jo Ann"));
    char home[64];
    EXPECT_EQ(1, sysutl_get_homedir("DOMAIN\\Jo Ann", sizeof home, home));
    EXPECT_STREQ("/h", home);
    EXPECT_EQ(0, sysutl_get_homedir("nobody-at-all", sizeof home, home));
}

TEST_F(AcctTest, ContextNameTypeFollowsTheSwitch)
{
    IN_FRESH_PROCESS([&] {
        // Set in the child, so the switch does not reach the other tests in this process.
        setenv("QUORVEL_DISABLE_NAME_TYPE_CONTEXT", "1", 1);
        FakeUser jo = {"DOMAIN\\jo", U(4300), G(4301), "", "/h"};
        fakes_.users.push_back(jo);
        use_fakes();
        credutl_sid_t user;
        credutl_uid_to_sid(&user, U(4300));
        // Type 3 keeps the domain in the NameTypes test, where the switch is not set; here it
        // gives the short name. The found argument may be null.
        return std::strcmp(sysutl_usid_to_user(&user, 3, nullptr), "jo") == 0;
    }());
}

TEST_F(AcctTest, ProcessNamesAndIdentity)
{
    const char *me = nt_get_my_account_name();
    ASSERT_NE(nullptr, me);
    const char *slash = std::strchr(me, '\\');
    EXPECT_STREQ(slash ? slash + 1 : me, sysutl_myloginname());
    // Compares the two pointers, not the texts, so it holds only if both calls return the same
    // buffer.
    EXPECT_EQ(sysutl_myloginname(), sysutl_myloginname()); // cached
    EXPECT_NE(nullptr, sysutl_mygroupname());
    EXPECT_NE(nullptr, sysutl_myfullname());
    credutl_sid_t u;
    sysutl_myusid(&u);
    EXPECT_EQ(CREDUTL_SID_TYPE_NT, u.type);
    EXPECT_EQ(U(int(geteuid())), credutl_sid_to_uid(&u));
    credutl_sid_t g;
    sysutl_mygsid(&g);
    EXPECT_EQ(CREDUTL_SID_TYPE_NT, g.type);
    // Ids and SIDs map both ways through the platform's domain.
    credutl_sid_t s;
    credutl_uid_to_sid(&s, U(1234));
    EXPECT_EQ(U(1234), credutl_sid_to_uid(&s));
    credutl_uid_to_sid(&s, 1234); // no domain covers it
    EXPECT_EQ(CREDUTL_SID_TYPE_NOBODY, s.type);
    credutl_uid_to_sid(&s, -2);
    EXPECT_EQ(CREDUTL_SID_TYPE_NOBODY, s.type);
    ASSERT_EQ(0, credutl_str_to_sid("NT:S-1-5-18", &s));
    // A valid SID that stands for no account id maps to -2, the same number nobody has. The
    // mapping back is therefore not one to one.
    EXPECT_EQ(-2, credutl_sid_to_uid(&s));
    EXPECT_STRNE("<unknown>", credutl_get_domain());
}

TEST_F(AcctTest, StringFormsAndWellKnownGroups)
{
    fakes_.users.push_back({"HOST\\jo", U(4400), G(4401), "", "/h"});
    fakes_.groups.push_back({"HOST\\staff", G(4401)});
    fakes_.groups.push_back({"HOST\\dev", G(4402)});
    use_fakes();
    credutl_sid_credentials_t sc;
    // The groups are stored inside this structure, so it needs no free, unlike the string and
    // whole forms below.
    std::memset(&sc, 0, sizeof sc);
    credutl_uid_to_sid(&sc.user, U(4400));
    sc.group = CREDUTL_SID_NOBODY;
    sc.ngroups = 2;
    credutl_gid_to_sid(&sc.groups[0], G(4402));
    credutl_gid_to_sid(&sc.groups[1], G(4999)); // unknown
    credutl_string_credentials_t str;
    ASSERT_EQ(0, credutl_sid_credentials_to_string_credentials(&sc, &str));
    EXPECT_STREQ("HOST\\jo", str.user);
    EXPECT_STREQ("nobody", str.group);
    ASSERT_EQ(2, str.ngroups);
    EXPECT_STREQ("HOST\\dev", str.groups[0]);
    // The unknown group keeps its place in the list as nobody. Dropping it would shift the later
    // entries and change the count.
    EXPECT_STREQ("nobody", str.groups[1]);
    // And back: unknown names become NOBODY, the count is kept.
    credutl_sid_credentials_t back;
    ASSERT_EQ(0, credutl_string_credentials_to_sid_credentials(&str, &back));
    EXPECT_TRUE(credutl_sid_eq(&back.user, &sc.user));
    EXPECT_EQ(CREDUTL_SID_TYPE_NOBODY, back.group.type);
    EXPECT_TRUE(credutl_sid_eq(&back.groups[0], &sc.groups[0]));
    // The round trip loses the id 4999: it became the text nobody on the way out, and that text
    // can only become the NOBODY SID.
    EXPECT_EQ(CREDUTL_SID_TYPE_NOBODY, back.groups[1].type);
    credutl_whole_string_credentials_t ws;
    ASSERT_EQ(0, credutl_string_credentials_to_whole_string_credentials(&str, &ws));
    credutl_whole_credentials_t wc;
    ASSERT_EQ(0, credutl_whole_string_credentials_to_whole_credentials(&ws, &wc));
    EXPECT_EQ(2, wc.ngroups);
    credutl_free_whole_string_credentials(&ws);
    credutl_free_string_credentials(&str);

    // Everyone is well-known, dev is a known group, 4999 nobody knows.
    credutl_sid_t everyone;
    ASSERT_EQ(0, credutl_str_to_sid("NT:S-1-1-0", &everyone));
    // Releases the array made by the conversion before wc.groups is pointed at one allocated here.
    credutl_free_whole_credentials(&wc);
    wc.ngroups = 3;
    wc.groups = static_cast<credutl_sid_t *>(malloc(3 * sizeof(credutl_sid_t)));
    wc.groups[0] = everyone;
    wc.groups[1] = sc.groups[0];
    wc.groups[2] = sc.groups[1];
    // The block is freed through this saved pointer at the end, so the test relies on the call
    // below leaving the caller's array allocated, whatever it does to the list.
    credutl_sid_t *array = wc.groups;
    EXPECT_EQ(0, credutl_remove_well_known_groups(&wc));
    // Of the three entries the first goes as well-known and the third as unknown. The middle one
    // remains and has moved to index 0.
    ASSERT_EQ(1, wc.ngroups);
    EXPECT_TRUE(credutl_sid_eq(&wc.groups[0], &sc.groups[0]));
    free(array);
}

TEST(CredutlNames, StringEquality)
{
    struct {
        const char *a, *b;
        // Only the part after the domain counts, without regard to case, and either a backslash or
        // a slash ends the domain. Two names that are empty after the domain, as in the last case,
        // are equal.
        int equal;
    } cases[] = {{"DOM\\Jo", "jo", 1},   {"A\\x", "B/X", 1}, {"x", "y", 0},
                 {"DOM\\jo", "DOM\\jim", 0}, {"", "", 1},      {"a\\", "b\\", 1}};
    for (auto &c : cases)
        EXPECT_EQ(c.equal, credutl_string_eq(c.a, c.b)) << c.a << " " << c.b;
    const char *me = nt_get_my_account_name();
    ASSERT_NE(nullptr, me);
    // A null on either side stands for the process's own account name.
    EXPECT_EQ(1, credutl_string_eq(nullptr, me));
    EXPECT_EQ(1, credutl_string_eq(me, nullptr));
    EXPECT_EQ(0, credutl_string_eq(nullptr, "HOST\\surely-not-me"));
}

TEST_F(AcctTest, DumpListsEveryTable)
{
    fakes_.users.push_back({"HOST\\jo", U(4500), G(4501), "Jo", "/h"});
    fakes_.groups.push_back({"HOST\\staff", G(4501)});
    use_fakes();
    // This one lookup fills the uid and SID tables of users, which the dump must show. It enters
    // nothing under a group name, so that table is expected to be listed as empty.
    ASSERT_NE(nullptr, credutl_getpwuid(U(4500)));
    testing::internal::CaptureStdout();
    ntcreds_dump_cache();
    std::string out = testing::internal::GetCapturedStdout();
    credutl_sid_t u, g;
    credutl_uid_to_sid(&u, U(4500));
    credutl_gid_to_sid(&g, G(4501));
    std::string uid = std::to_string(U(4500)) + " (" + hex(U(4500)) + ")";
    std::string gid = std::to_string(G(4501)) + " (" + hex(G(4501)) + ")";
    std::string line = "User: HOST\\jo UID: " + uid + " " + sid_text(u) + " Group: HOST\\staff GID: " + gid + " " +
                       sid_text(g) + " Gecos: Jo Home: /h\n";
    // The heading and the entry are searched for as one text, so the entry must come directly
    // after the heading. A stray entry listed before it would make the check fail.
    EXPECT_NE(std::string::npos, out.find("Uid->Passwd info\n    " + uid + " -> " + line)) << out;
    EXPECT_NE(std::string::npos, out.find("Sid->Passwd info\n    " + sid_text(u) + " -> " + line)) << out;
    EXPECT_NE(std::string::npos, out.find("Group name->Group info\n    Empty\n\n")) << out;
    EXPECT_LT(out.find("Uid->Passwd info"), out.find("User name->Passwd info"));
    EXPECT_LT(out.find("Sid->Passwd info"), out.find("Gid->Group info"));
}

TEST_F(AcctTest, ThreadsGetTheirOwnResults)
{
    fakes_.users.push_back({"HOST\\t0", U(4600), G(4610), "", "/h"});
    fakes_.users.push_back({"HOST\\t1", U(4601), G(4610), "", "/h"});
    fakes_.groups.push_back({"HOST\\g", G(4610)});
    // The fake source is not thread-safe: fill the cache first.
    use_fakes();
    ASSERT_NE(nullptr, credutl_getpwuid(U(4600)));
    ASSERT_NE(nullptr, credutl_getpwuid(U(4601)));
    // The threads must now be answered from the cache. With the fakes still set, a miss would have
    // them write to the shared results at the same time.
    credutl_set_account_source(nullptr);
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 4; w++) {
        threads.emplace_back([w, &bad] {
            for (int i = 0; i < 200; i++) {
                // Neighbouring threads ask for different users in the same round and each thread
                // alternates between the two: worker 0 starts with U(4600), worker 1 with U(4601).
                int uid = U(4600 + (w + i) % 2);
                credutl_passwd_sid_t *p = credutl_getpwuid(uid);
                // The result is read after the call has returned, while the other threads go on
                // asking. If they shared one result buffer, another thread could replace the id or
                // the name in between.
                if (p == nullptr || p->user.id != uid || std::strcmp(p->user.name, uid == U(4600) ? "HOST\\t0" : "HOST\\t1"))
                    bad++;
            }
        });
    }
    // All threads are joined before the count is read, and before the counter they hold by
    // reference goes out of scope.
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(0, bad.load());
}

} // namespace
