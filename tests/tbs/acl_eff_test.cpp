// Effective lists: role expansion through a role map, the generic child
// map, and conversion of SID lists to POSIX-style lists read back.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "acl_support.h"
#include "tbs/tbs_acl_eff.h"

using namespace tbs_acl_test;

namespace {

// Builds SID lists and role maps from text identities, expands one through the other, and renders
// the result as strings for the cases to compare. list() and map() hand their caller a handle to
// free, while expand() frees all it makes. The strings keep the order of the stored entries, so a
// change in the order of expansion fails a test even when the rights are right.
class AclEff : public AclTest {
protected:
    void TearDown() override
    {
        // Tracing is switched through calls that take no handle, so the setting would outlast the
        // test that raised it. Resetting it here also covers a test that an ASSERT ended early.
        imsg_set_trace_verbosity(0);
        imsg_set_trace_subsys(nullptr);
        AclTest::TearDown();
    }
    tbs_sid_acl_h_t list(std::vector<std::pair<const char *, uint32_t>> entries)
    {
        tbs_sid_acl_h_t acl = nullptr;
        EXPECT_EQ(0, tbs_sid_acl_create(&acl));
        for (auto &e : entries) {
            tbs_sid_acl_id_t id;
            EXPECT_EQ(0, tbs_sid_acl_utl_id_from_str(e.first, &id)) << e.first;
            EXPECT_EQ(0, tbs_sid_acl_set_entry(acl, &id, e.second)) << e.first;
            // The list is read long after this point, so it must not depend on the strings inside
            // id, which are released here.
            tbs_sid_acl_free_id(&id);
        }
        return acl;
    }
    // Pairs are role first, member second. Pairs that name the same role collect under one binding
    // in the map.
    tbs_rolemap_acl_h_t map(std::vector<std::pair<const char *, const char *>> bindings)
    {
        tbs_rolemap_acl_h_t m = nullptr;
        EXPECT_EQ(0, tbs_rolemap_acl_create(&m));
        for (auto &b : bindings) {
            tbs_sid_acl_id_t r, id;
            EXPECT_EQ(0, tbs_sid_acl_utl_id_from_str(b.first, &r));
            EXPECT_EQ(0, tbs_sid_acl_utl_id_from_str(b.second, &id)) << b.second;
            EXPECT_EQ(0, tbs_rolemap_acl_add_role_binding(m, &r, &id));
            tbs_sid_acl_free_id(&r);
            tbs_sid_acl_free_id(&id);
        }
        return m;
    }
    std::vector<std::string> entries(const tbs_sid_acl_t *acl)
    {
        std::vector<std::string> out;
        uint32_t cursor = 0;
        // The cursor starts at 0 and is moved on by the iterator, which ends the walk with null.
        while (const tbs_acl_cooked_ent_t *e = tbs_sid_acl_next_entry(acl, &cursor)) {
            char buf[1024];
            EXPECT_EQ(0, tbs_sid_acl_utl_id_to_str(&e->id, sizeof buf, buf));
            // Rights are written in decimal: 0x1, 0x4 and 0x8 merged into one entry read as "=13".
            out.push_back(std::string(buf) + "=" + std::to_string(e->permissions));
        }
        return out;
    }
    std::vector<std::string> expand(std::vector<std::pair<const char *, uint32_t>> policy,
                                    std::vector<std::pair<const char *, const char *>> bindings)
    {
        tbs_sid_acl_h_t p = list(policy), out = nullptr;
        tbs_rolemap_acl_h_t m = map(bindings);
        EXPECT_EQ(0, tbs_rolemap_acl_generate_effective_acl(p, m, &out));
        // A missing result becomes the single string "?", so the comparison fails with readable
        // text instead of walking a null list.
        std::vector<std::string> result = out ? entries(out) : std::vector<std::string>{"?"};
        tbs_sid_acl_free(&out);
        tbs_sid_acl_free(&p);
        tbs_rolemap_acl_free(&m);
        return result;
    }
};

TEST_F(AclEff, RoleExpansion)
{
    // The role leaves no entry of its own: its 0x3 goes to both alice and bob. Everyone is
    // expected first although the policy names it second, ahead of the entries that come from the
    // role.
    EXPECT_EQ((std::vector<std::string>{"Everyone:=4", "User:CORP\\alice=3", "User:CORP\\bob=3"}),
              expand({{"Role:dev", 0x3}, {"Everyone:", 0x4}},
                     {{"Role:dev", "User:CORP\\alice"}, {"Role:dev", "User:CORP\\bob"}}));
    // A member of two roles gets both sets in one entry; so does a member
    // that the policy also names.
    EXPECT_EQ((std::vector<std::string>{"User:CORP\\alice=13"}),
              expand({{"Role:dev", 0x1}, {"Role:ops", 0x4}, {"User:CORP\\alice", 0x8}},
                     {{"Role:dev", "User:CORP\\alice"}, {"Role:ops", "User:CORP\\alice"}}));
    // Role keys ignore case; members that are roles are copied unexpanded;
    // a user and a group of one account stay apart.
    EXPECT_EQ((std::vector<std::string>{"User:CORP\\alice=2", "Role:lead=2", "Group:CORP\\dev=2"}),
              expand({{"Role:Dev", 0x2}},
                     {{"Role:dev", "User:CORP\\alice"}, {"Role:dev", "Role:lead"}, {"Role:dev", "Group:CORP\\dev"}}));
    // The message searched for below is looked for with tbs_acl tracing at verbosity 4. The
    // capture is emptied after that, so text from the cases above cannot satisfy the search.
    imsg_set_trace_verbosity(4);
    imsg_set_trace_subsys("tbs_acl");
    capture_.clear();
    // A binding for a role that the policy does not name is no error. It adds no entry, so alice
    // is absent from the result.
    EXPECT_EQ((std::vector<std::string>{"Everyone:=1"}),
              expand({{"Everyone:", 0x1}}, {{"Role:other", "User:CORP\\alice"}}));
    EXPECT_NE(std::string::npos, capture_.text().find("The role name \"other\" is not defined in the specified policy."))
        << capture_.text();
}

TEST_F(AclEff, GenericChildMap)
{
    const tbs_acl_perm_name_t names[] = {{"List", 0x1}, {"Get", 0x8}, {"Put", 0x80}};
    // The four values give the lists 0 to 3 in order. 0x89 is 0x1 + 0x8 + 0x80, so the first list
    // holds all three names; 0x00010089 adds 0x00010000, which is not in the table above and yet
    // comes out as "Delete".
    const tbs_acl_generic_mapping_t mapping = {0x89, 0, 0x1, 0x00010089};
    tbs_acl_generic_child_map_t m;
    ASSERT_EQ(0, tbs_acl_utl_get_generic_child_map(names, 3, &mapping, &m));
    auto text = [](const tbs_acl_name_list_t &l) {
        // A list without a name shows as "-", which is what a mapping value of 0 must give.
        std::string s = l.name ? l.name : "-";
        for (int i = 0; i < l.count; i++)
            s += std::string(" ") + l.names[i];
        return s;
    };
    EXPECT_EQ("Read List Get Put", text(m.lists[0]));
    EXPECT_EQ("-", text(m.lists[1]));
    EXPECT_EQ("Execute List", text(m.lists[2]));
    EXPECT_EQ("Full List Get Put Delete", text(m.lists[3]));
    tbs_acl_free_generic_child_map(&m);
    // The map itself is a local, so freeing releases what it points to and must also clear the
    // pointers left in it.
    EXPECT_EQ(nullptr, m.lists[3].names);
}

// The entries of a POSIX-style list as "TAG:account:rwx".
std::vector<std::string> posix_entries(sysutl_acl_t acl)
{
    std::vector<std::string> out;
    // A tag outside this table keeps the "?" set below and so shows up in the comparison.
    static const std::pair<int, const char *> tags[] = {{SYSUTL_ACL_USER_OBJ, "USER_OBJ"}, {SYSUTL_ACL_USER, "USER"},
                                                        {SYSUTL_ACL_GROUP_OBJ, "GROUP_OBJ"}, {SYSUTL_ACL_GROUP, "GROUP"},
                                                        {SYSUTL_ACL_OTHER, "OTHER"}};
    sysutl_acl_entry_t e = nullptr;
    int rc = sysutl_acl_get_entry(acl, SYSUTL_ACL_FIRST_ENTRY, &e);
    // The end of the list is a zero return with a null entry. A failure also ends the loop, which
    // is why rc is checked once more after it.
    while (rc == 0 && e != nullptr) {
        int tag = 0;
        EXPECT_EQ(0, sysutl_acl_get_tag_type(e, &tag));
        std::string s = "?";
        for (auto &t : tags)
            if (t.first == tag)
                s = t.second;
        // OTHER names no account, so it has no qualifier to ask for. Unlike in POSIX.1e, the two
        // owner entries do carry one here, and their account is printed.
        if (tag != SYSUTL_ACL_OTHER) {
            credutl_sid_t q;
            EXPECT_EQ(0, sysutl_acl_get_qualifier(e, &q));
            int found = 0;
            // Users and groups are looked up by separate calls, so the tag has to pick the right
            // one for the qualifier.
            const char *name = tag == SYSUTL_ACL_GROUP || tag == SYSUTL_ACL_GROUP_OBJ
                                   ? sysutl_gsid_to_group(&q, SYSUTL_NAME_SHORT, &found)
                                   : sysutl_usid_to_user(&q, SYSUTL_NAME_SHORT, &found);
            s += std::string(":") + (name ? name : "?");
        }
        sysutl_acl_permset_t p = nullptr;
        EXPECT_EQ(0, sysutl_acl_get_permset(e, &p));
        s += ":";
        int on = 0;
        // sysutl_acl_check_perm counts the attribute-read right that every
        // entry carries as read; the data-read bits of the mask tell.
        s += (*static_cast<uint32_t *>(p->object) & 0x9u) ? 'r' : '-';
        EXPECT_EQ(0, sysutl_acl_check_perm(p, SYSUTL_ACL_WRITE, &on));
        s += on ? 'w' : '-';
        EXPECT_EQ(0, sysutl_acl_check_perm(p, SYSUTL_ACL_EXECUTE, &on));
        s += on ? 'x' : '-';
        sysutl_acl_free(&p);
        out.push_back(s);
        // The entry is released before the next call overwrites the handle.
        sysutl_acl_free(&e);
        rc = sysutl_acl_get_entry(acl, SYSUTL_ACL_NEXT_ENTRY, &e);
    }
    EXPECT_EQ(0, rc);
    // Sorting makes the comparison independent of the stored order, so the expected lists must be
    // sorted as well. ':' sorts before '_', which puts "GROUP:dev" ahead of "GROUP_OBJ:ops".
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(AclEff, ConversionFromTheModeAlone)
{
    tbs_acl_owner_sids_t owner = {sid("carol"), sid("ops")};
    // In the expected rows write and execute follow the mode, while read stays only where the
    // matching entry holds the required 0x1. For 0644, Everyone has it, so OTHER keeps r--; owner
    // and group have no entry, so rw- becomes -w- and r-- becomes ---. For 0751, rwx and r-x lose
    // their read in the same way, and OTHER had none to lose.
    struct {
        std::vector<std::pair<const char *, uint32_t>> entries;
        uint32_t mode;
        std::vector<std::string> want;
    } cases[] = {
        {{{"Everyone:", 0x1}}, 0644, {"GROUP_OBJ:ops:---", "OTHER:r--", "USER_OBJ:carol:-w-"}},
        {{{"Everyone:", 0x2}}, 0751, {"GROUP_OBJ:ops:--x", "OTHER:--x", "USER_OBJ:carol:-wx"}}, // lacks required
    };
    for (auto &c : cases) {
        tbs_sid_acl_h_t acl = list(c.entries);
        sysutl_acl_t out = nullptr;
        ASSERT_EQ(0, tbs_sid_acl_convert_to_sysutl_acl(acl, &owner, c.mode, 0x1, &out)) << capture_.text();
        ASSERT_NE(nullptr, out);
        EXPECT_EQ(c.want, posix_entries(out));
        sysutl_acl_free(&out);
        tbs_sid_acl_free(&acl);
    }
    tbs_sid_acl_h_t empty = nullptr;
    ASSERT_EQ(0, tbs_sid_acl_create(&empty));
    // A value that is neither null nor a real list proves that the call itself stores null for an
    // empty list. It must not be freed.
    sysutl_acl_t out = reinterpret_cast<sysutl_acl_t>(1);
    EXPECT_EQ(0, tbs_sid_acl_convert_to_sysutl_acl(empty, &owner, 0644, 0x1, &out));
    EXPECT_EQ(nullptr, out);
    tbs_sid_acl_free(&empty);
}

TEST_F(AclEff, RoleExpansionConvertedAndReadBack)
{
    // The role reaches the conversion only through its members: alice and the group dev each
    // arrive with 0x3, which includes the required 0x1.
    tbs_sid_acl_h_t policy = list({{"Role:dev", 0x3}, {"Owner-User:", 0x1}, {"Owner-Group:", 0x1}}), eff = nullptr;
    tbs_rolemap_acl_h_t m = map({{"Role:dev", "User:CORP\\alice"}, {"Role:dev", "Group:CORP\\dev"}});
    ASSERT_EQ(0, tbs_rolemap_acl_generate_effective_acl(policy, m, &eff));
    tbs_acl_owner_sids_t owner = {sid("carol"), sid("ops")};
    sysutl_acl_t out = nullptr;
    ASSERT_EQ(0, tbs_sid_acl_convert_to_sysutl_acl(eff, &owner, 0750, 0x1, &out));
    // Mode 0750 gives rwx, r-x and nothing. The named user alice gets the group's r-x, not the
    // owner's rwx. carol, the owner, is expected both as USER and as USER_OBJ.
    std::vector<std::string> want = {"GROUP:dev:r-x", "GROUP_OBJ:ops:r-x", "OTHER:---", "USER:alice:r-x",
                                     "USER:carol:rwx", "USER_OBJ:carol:rwx"};
    EXPECT_EQ(want, posix_entries(out));

    // The verdict comes back through this variable, apart from the return code, so it starts at 0
    // and both are checked.
    int valid = 0;
    EXPECT_EQ(0, sysutl_acl_valid(out, &valid));
    EXPECT_EQ(1, valid);
    sysutl_acl_free(&out);
    tbs_sid_acl_free(&eff);
    tbs_sid_acl_free(&policy);
    tbs_rolemap_acl_free(&m);
}

} // namespace
