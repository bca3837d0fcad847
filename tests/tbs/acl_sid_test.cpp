// SID access-control lists: validation in SID mode, matching by SID, the
// rewriting operations, filtering for a client, size and the codec.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "acl_support.h"
#include "ks/stg.h"

using namespace tbs_acl_test;

namespace {

// Checks access lists whose users and groups are held as SIDs, by building small lists from the
// fake accounts and comparing them as text or as bytes. The wrapper creates a list on construction
// and frees it at scope end, so a failing ASSERT does not leak it. The fixture walks a list with
// the library's cursor and renders it in stored order, which lets a test state contents, order and
// bits in one comparison. Lists that the library hands back through an out handle have no wrapper,
// so the tests free them by hand.
struct SidAcl {
    tbs_sid_acl_h_t p = nullptr;
    SidAcl() { EXPECT_EQ(0, tbs_sid_acl_create(&p)); }
    ~SidAcl() { tbs_sid_acl_free(&p); }
};

class AclSid : public AclTest {
protected:
    // "kind:who=bits" per entry, who being the account name or the string.
    std::vector<std::string> entries(const tbs_sid_acl_t *acl)
    {
        std::vector<std::string> out;
        uint32_t cursor = 0;
        while (const tbs_acl_cooked_ent_t *e = tbs_sid_acl_next_entry(acl, &cursor)) {
            char buf[1024] = "";
            // A Domain entry is formatted by hand because tbs_sid_acl_utl_id_to_str refuses that
            // kind with 1072, which would trip the EXPECT below.
            if (e->id.kind == TBS_ACL_ID_KIND_DOMAIN)
                std::snprintf(buf, sizeof buf, "Domain:%s", e->id.domain);
            else
                EXPECT_EQ(0, tbs_sid_acl_utl_id_to_str(&e->id, sizeof buf, buf));
            out.push_back(std::string(buf) + "=" + std::to_string(e->permissions));
        }
        return out;
    }
};

TEST_F(AclSid, SetEntryValidatesInSidModeAndMatchesBySid)
{
    struct {
        tbs_acl_id_kind_t kind;
        const char *domain, *name;
        tbs_status_t status;
        const char *message;
    } cases[] = {
        {TBS_ACL_ID_KIND_ROLE, nullptr, "dev ops", 1001, "Invalid role name \"dev ops\"."},
        {TBS_ACL_ID_KIND_ROLE, nullptr, "-dev", 1001, "Invalid role name \"-dev\"."},
        {TBS_ACL_ID_KIND_ROLE, nullptr, "", 1001, "ACL identity's role name must not be empty."},
        {TBS_ACL_ID_KIND_ROLE, nullptr, "dev_1.x-y", 0, ""},
        {TBS_ACL_ID_KIND_DOMAIN, "", nullptr, 1001, "ACL identity's domain must not be empty."},
        {8, nullptr, nullptr, 1072, "Unrecognized ACL identity type (8)."},
        {TBS_ACL_ID_KIND_USER, nullptr, nullptr, 0, ""}, // the SID carries a User
    };
    // A new list and a cleared capture per row keep an earlier entry or message from satisfying a
    // later row. An empty message is found in any text, so for rows with status 0 only the status
    // decides.
    for (auto &c : cases) {
        SidAcl acl;
        SidId id(c.kind, sid("alice"), c.domain, c.name);
        capture_.clear();
        // SidId overloads operator&, so &id is a pointer to the wrapped tbs_sid_acl_id_t and not
        // to the SidId itself.
        EXPECT_EQ(c.status, tbs_sid_acl_set_entry(acl.p, &id, 0x1)) << c.message;
        EXPECT_NE(std::string::npos, capture_.text().find(c.message)) << capture_.text();
    }

    SidAcl acl;
    // a1 and a2 share a SID but differ in their name strings, and d1 and d2 differ only in letter
    // case. Each pair has to land on one entry.
    SidId a1(TBS_ACL_ID_KIND_USER, sid("alice"), "X", "junk"), a2(TBS_ACL_ID_KIND_USER, sid("alice"));
    SidId d1(TBS_ACL_ID_KIND_DOMAIN, CREDUTL_SID_NOBODY, "CORP"), d2(TBS_ACL_ID_KIND_DOMAIN, CREDUTL_SID_NOBODY, "corp");
    SidId g(TBS_ACL_ID_KIND_GROUP, sid("alice")), b(TBS_ACL_ID_KIND_USER, sid("bob"));
    ASSERT_EQ(0, tbs_sid_acl_set_entry(acl.p, &a1, 0x1));
    ASSERT_EQ(0, tbs_sid_acl_set_entry(acl.p, &a2, 0x2));
    ASSERT_EQ(0, tbs_sid_acl_set_entry(acl.p, &d1, 0x4));
    ASSERT_EQ(0, tbs_sid_acl_set_entry(acl.p, &d2, 0x8));
    // Setting an existing identity replaces its bits instead of adding to them: alice ends at 2,
    // not 1|2 = 3, and the domain at 8, not 12. The domain shows the spelling of the later call.
    EXPECT_EQ((std::vector<std::string>{"User:CORP\\alice=2", "Domain:corp=8"}), entries(acl.p));
    EXPECT_STREQ("", acl.p->info->entries[0].id.domain); // the SID form keeps no names
    // g carries alice's SID under the Group kind, so a match needs the kind as well as the SID.
    EXPECT_EQ(nullptr, tbs_sid_acl_find_entry(acl.p, &g));
    EXPECT_EQ(nullptr, tbs_sid_acl_find_entry(acl.p, &b));
    // The refused set must not leave an entry for bob behind, which is why the removal that
    // follows reports 1002.
    EXPECT_EQ(1072, tbs_sid_acl_set_entry(acl.p, &b, 0x08000000));
    EXPECT_EQ(1002, tbs_sid_acl_remove_entry(acl.p, &b));
    EXPECT_EQ(0, tbs_sid_acl_remove_entry(acl.p, &a2));
    EXPECT_EQ((std::vector<std::string>{"Domain:corp=8"}), entries(acl.p));
    EXPECT_EQ(42u + 4u, tbs_sid_acl_size(acl.p)); // record plus "CORP" and ""
}

TEST_F(AclSid, ReplaceSidIdsFoldsUsersAndGroupsIntoTheOwner)
{
    SidAcl acl;
    SidId a(TBS_ACL_ID_KIND_USER, sid("alice")), b(TBS_ACL_ID_KIND_USER, sid("bob")), e(TBS_ACL_ID_KIND_EVERYONE);
    ASSERT_EQ(0, tbs_sid_acl_set_entry(acl.p, &a, 0x1));
    ASSERT_EQ(0, tbs_sid_acl_set_entry(acl.p, &b, 0x2));
    ASSERT_EQ(0, tbs_sid_acl_set_entry(acl.p, &e, 0x4));
    // The first SID stands for users and the second for groups, as the results below show: users
    // become carol, groups become ops.
    tbs_acl_owner_sids_t owner = {sid("carol"), sid("ops")};
    tbs_sid_acl_h_t out = nullptr;
    ASSERT_EQ(0, tbs_sid_acl_replace_sid_ids(acl.p, &owner, &out));
    // alice (1) and bob (2) fold into one entry, 1|2 = 3. Everyone is kept as it is and comes
    // first, although it was set last.
    EXPECT_EQ((std::vector<std::string>{"Everyone:=4", "User:CORP\\carol=3"}), entries(out));
    tbs_sid_acl_free(&out);

    SidId g1(TBS_ACL_ID_KIND_GROUP, sid("dev")), g2(TBS_ACL_ID_KIND_GROUP, sid("ops"));
    ASSERT_EQ(0, tbs_sid_acl_set_entry(acl.p, &g1, 0x10));
    ASSERT_EQ(0, tbs_sid_acl_set_entry(acl.p, &g2, 0x20));
    ASSERT_EQ(0, tbs_sid_acl_replace_sid_ids(acl.p, &owner, &out));
    // dev (0x10) and ops (0x20) fold to 0x30 = 48 under the owner group. ops already is that group
    // and is still merged, not listed twice.
    EXPECT_EQ((std::vector<std::string>{"Everyone:=4", "User:CORP\\carol=3", "Group:CORP\\ops=48"}), entries(out));
    tbs_sid_acl_free(&out);
}

TEST_F(AclSid, ReplaceIdMergesOrRenames)
{
    SidAcl acl;
    SidId a(TBS_ACL_ID_KIND_USER, sid("alice")), b(TBS_ACL_ID_KIND_USER, sid("bob")),
        c(TBS_ACL_ID_KIND_USER, sid("carol")), bad(TBS_ACL_ID_KIND_ROLE, CREDUTL_SID_NOBODY, nullptr, "a b");
    ASSERT_EQ(0, tbs_sid_acl_set_entry(acl.p, &a, 0x1));
    ASSERT_EQ(0, tbs_sid_acl_set_entry(acl.p, &b, 0x2));
    // Replacing an identity by itself succeeds, an absent source gives 1002 and an invalid target
    // 1001. None of the three may disturb the list: alice's bit 1 reappears under carol below.
    EXPECT_EQ(0, tbs_sid_acl_replace_id(acl.p, &a, &a));
    EXPECT_EQ(1002, tbs_sid_acl_replace_id(acl.p, &c, &a));
    EXPECT_EQ(1001, tbs_sid_acl_replace_id(acl.p, &a, &bad));
    EXPECT_EQ(0, tbs_sid_acl_replace_id(acl.p, &a, &c)); // renamed in place
    EXPECT_EQ((std::vector<std::string>{"User:CORP\\carol=1", "User:CORP\\bob=2"}), entries(acl.p));
    // bob already has an entry, so carol's bit joins it, 1|2 = 3, and carol's own entry goes away.
    EXPECT_EQ(0, tbs_sid_acl_replace_id(acl.p, &c, &b)); // merged into bob
    EXPECT_EQ((std::vector<std::string>{"User:CORP\\bob=3"}), entries(acl.p));
}

TEST_F(AclSid, FilterKeepsWhatConcernsTheClient)
{
    SidAcl acl;
    SidId ids[] = {
        {TBS_ACL_ID_KIND_USER, sid("alice")},   {TBS_ACL_ID_KIND_USER, sid("bob")},
        {TBS_ACL_ID_KIND_GROUP, sid("dev")},    {TBS_ACL_ID_KIND_GROUP, sid("ops")},
        {TBS_ACL_ID_KIND_OWNER_USER},           {TBS_ACL_ID_KIND_OWNER_GROUP},
        {TBS_ACL_ID_KIND_EVERYONE},             {TBS_ACL_ID_KIND_ROLE, CREDUTL_SID_NOBODY, nullptr, "dev"},
    };
    uint32_t bit = 1;
    // One distinct bit per identity, from 1 for alice to 128 for the role, so the bits in the
    // result tell which input entries survived.
    for (auto &id : ids) {
        ASSERT_EQ(0, tbs_sid_acl_set_entry(acl.p, &id.id, bit));
        bit <<= 1;
    }
    credutl_sid_credentials_t client;
    std::memset(&client, 0, sizeof client);
    client.user = sid("alice");
    client.group = sid("dev");
    tbs_acl_owner_sids_t owner = {sid("bob"), sid("dev")};
    tbs_sid_acl_h_t out = nullptr;
    ASSERT_EQ(0, tbs_sid_acl_filter(acl.p, &client, &owner, &out));
    // bob (2) and ops (8) are neither the client's user nor its group. Owner-User (16) goes
    // because the owner is bob, not alice, while Owner-Group (32) stays because the owner's group
    // dev is also the client's. The role stays although the client was given none.
    EXPECT_EQ((std::vector<std::string>{"User:CORP\\alice=1", "Group:CORP\\dev=4", "Owner-Group:=32",
                                        "Everyone:=64", "Role:dev=128"}),
              entries(out));
    tbs_sid_acl_free(&out);

    acl.p->info->entries[0].id.kind = TBS_ACL_ID_KIND_NONE + 9; // a kind no list should hold
    EXPECT_EQ(1001, tbs_sid_acl_filter(acl.p, &client, &owner, &out));
    EXPECT_EQ(nullptr, out);
    // The valid kind is put back before acl goes out of scope, so the destructor frees an ordinary
    // list.
    acl.p->info->entries[0].id.kind = TBS_ACL_ID_KIND_USER;
}

TEST_F(AclSid, CodecGoldenBytesAndRefusals)
{
    SidAcl acl;
    SidId e(TBS_ACL_ID_KIND_EVERYONE), r(TBS_ACL_ID_KIND_ROLE, CREDUTL_SID_NOBODY, nullptr, "dev");
    ASSERT_EQ(0, tbs_sid_acl_set_entry(acl.p, &e, 0x5));
    ASSERT_EQ(0, tbs_sid_acl_set_entry(acl.p, &r, 0x2));
    uint32_t len = 0;
    char *buf = nullptr;
    ASSERT_EQ(0, tbs_sid_acl_encode(acl.p, &len, &buf));
    // version, present, count; per entry kind, domain, name, SID (length,
    // type), set. Only a Role's name travels.
    std::vector<uint8_t> want = words({1, 1, 2, 4, 0xFFFFFFFF, 0xFFFFFFFF, 2, 0, 5, 7, 0xFFFFFFFF, 3,
                                       0x64657600 /* dev */, 2, 0, 2});
    ASSERT_EQ(want, std::vector<uint8_t>(buf, buf + len));
    tbs_sid_acl_h_t back = nullptr;
    ASSERT_EQ(0, tbs_sid_acl_decode(len, buf, &back));
    // Compared in both directions, so that a match does not depend on which list comes first.
    EXPECT_EQ(1, tbs_sid_acl_cmp_acl(&acl.p, &back));
    EXPECT_EQ(1, tbs_sid_acl_cmp_acl(&back, &acl.p));
    tbs_sid_acl_free(&back);
    stg_free(buf);

    std::vector<uint8_t> v2 = want;
    // Words are big-endian, so byte 3 is the low byte of the version and this turns 1 into 2.
    v2[3] = 2;
    struct {
        const char *what;
        std::vector<uint8_t> bytes;
    } bad[] = {
        {"version 2", v2},
        {"count beyond the input", words({1, 1, 0x7FFFFFFF, 4})},
        {"cut short", std::vector<uint8_t>(want.begin(), want.end() - 4)},
    };
    for (auto &c : bad) {
        capture_.clear();
        // A refused input must give no list at all, even when its first entry was readable, as in
        // the row that lacks only the last set.
        EXPECT_EQ(1001, tbs_sid_acl_decode(uint32_t(c.bytes.size()), reinterpret_cast<const char *>(c.bytes.data()),
                                           &back))
            << c.what;
        EXPECT_EQ(nullptr, back);
        EXPECT_NE(std::string::npos, capture_.text().find("tbs_sid_acl_decode: Problem decoding")) << c.what;
    }
    // An absent entry block is an empty list.
    std::vector<uint8_t> none = words({1, 0});
    ASSERT_EQ(0, tbs_sid_acl_decode(8, reinterpret_cast<const char *>(none.data()), &back));
    EXPECT_EQ(0u, tbs_sid_acl_num_entries(back));
    tbs_sid_acl_free(&back);
}

TEST_F(AclSid, CopiesAndRecordsAreDeep)
{
    SidAcl acl;
    SidId r(TBS_ACL_ID_KIND_ROLE, CREDUTL_SID_NOBODY, nullptr, "dev");
    ASSERT_EQ(0, tbs_sid_acl_set_entry(acl.p, &r, 0x2));
    tbs_sid_acl_h_t rec = nullptr, back = nullptr;
    ASSERT_EQ(0, tbs_sid_acl_get_acl(acl.p, &rec));
    EXPECT_NE(acl.p->info->entries[0].id.name, rec->info->entries[0].id.name);
    ASSERT_EQ(0, tbs_sid_acl_set_acl(&back, rec));
    // rec is freed before back is read, so back would show damage if it still borrowed the role
    // name from rec.
    tbs_sid_acl_free_acl(&rec);
    EXPECT_EQ(entries(acl.p), entries(back));
    tbs_sid_acl_free(&back);
}

} // namespace
