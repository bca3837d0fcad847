// Role maps: bindings with the cycle check, the in-role relation (also over
// records whose roles bind each other in a cycle), edits, rewriting to an
// owner, and the role-map text and file.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "acl_support.h"
#include "ks/stg.h"
#include "support/test_support.h"

using namespace tbs_acl_test;

namespace {

// Owns one role map for the length of a scope. It must not be copied, since both copies would free
// the same map. Tests reach the handle through p, and maps that calls return are freed by hand
// instead.
struct Map {
    tbs_rolemap_acl_h_t p = nullptr;
    Map() { EXPECT_EQ(0, tbs_rolemap_acl_create(&p)); }
    ~Map() { tbs_rolemap_acl_free(&p); }
};

// Turns a map into one line per role, so that a case can compare roles, members and their order at
// once. The role's name stands without its "Role:" prefix, while members keep theirs: a role bound
// to another reads "a: Role:b". Roles and members appear in the order in which the map stores
// them.
class AclRolemap : public AclTest {
protected:
    // "role: member member" per binding.
    std::vector<std::string> bindings(const tbs_rolemap_acl_t *map)
    {
        std::vector<std::string> out;
        uint32_t cursor = 0;
        while (const tbs_rolemap_acl_role_binding_t *b = tbs_rolemap_acl_next_role_binding(map, &cursor)) {
            std::string line = std::string(b->role.name) + ":";
            // The members sit in one array, and their number comes from the call and not from a
            // closing mark.
            for (uint32_t i = 0; i < tbs_rolemap_acl_num_role_binding_ids(b); i++) {
                char buf[1024];
                EXPECT_EQ(0, tbs_sid_acl_utl_id_to_str(&b->members[i], sizeof buf, buf));
                line += std::string(" ") + buf;
            }
            out.push_back(line);
        }
        return out;
    }
};

TEST_F(AclRolemap, BindingCases)
{
    SidId alice(TBS_ACL_ID_KIND_USER, sid("alice")), everyone(TBS_ACL_ID_KIND_EVERYONE);
    // These objects must outlive the table below, whose steps hold only pointers to them.
    SidId a = role("a"), b = role("b"), c = role("c"), dev = role("dev"), bad = role("x y");
    struct Step {
        const tbs_sid_acl_id_t *role, *member;
        tbs_status_t status;
        const char *message;
    };
    struct {
        const char *what;
        // The steps run in order on one map, and result is its content after the last of them. A
        // refused step must therefore leave no trace: after "a" is bound to itself the map is
        // still empty, without even a role "a".
        std::vector<Step> steps;
        std::vector<std::string> result;
    } cases[] = {
        {"binding twice leaves one member",
         {{&dev.id, &alice.id, 0, ""}, {&dev.id, &alice.id, 0, ""}},
         {"dev: User:CORP\\alice"}},
        {"a two-role cycle is refused",
         {{&a.id, &b.id, 0, ""}, {&b.id, &a.id, 1072, "Role: b is circularly defined."}},
         {"a: Role:b"}},
        {"a role bound to itself is refused", {{&a.id, &a.id, 1072, "Role: a is circularly defined."}}, {}},
        {"a shortcut along a chain is no cycle",
         {{&a.id, &b.id, 0, ""}, {&b.id, &c.id, 0, ""}, {&a.id, &c.id, 0, ""}},
         {"a: Role:b Role:c", "b: Role:c"}},
        {"the role must be a role",
         {{&alice.id, &everyone.id, 1072, "Identity  must be a role."}},
         {}},
        {"a bad role name", {{&bad.id, &alice.id, 1001, "Invalid role name \"x y\"."}}, {}},
    };
    for (auto &c : cases) {
        Map map;
        for (auto &s : c.steps) {
            capture_.clear();
            EXPECT_EQ(s.status, tbs_rolemap_acl_add_role_binding(map.p, s.role, s.member)) << c.what;
            // A step that expects success has an empty message, which is found in any text.
            EXPECT_NE(std::string::npos, capture_.text().find(s.message)) << c.what << ": " << capture_.text();
        }
        EXPECT_EQ(c.result, bindings(map.p)) << c.what;
    }
}

TEST_F(AclRolemap, InRoleFollowsRoleMembersAndStopsOnCycles)
{
    Map map;
    SidId alice(TBS_ACL_ID_KIND_USER, sid("alice")), bob(TBS_ACL_ID_KIND_USER, sid("bob"));
    // The second role is stored as "B" in capitals, so that the lookup by b_lower tests the letter
    // case.
    SidId a = role("a"), b = role("B"), c = role("c"), other = role("other");
    ASSERT_EQ(0, tbs_rolemap_acl_add_role_binding(map.p, &a.id, &b.id));
    ASSERT_EQ(0, tbs_rolemap_acl_add_role_binding(map.p, &b.id, &c.id));
    ASSERT_EQ(0, tbs_rolemap_acl_add_role_binding(map.p, &c.id, &alice.id));
    SidId b_lower = role("b");
    // alice is three steps away: a holds B, B holds c, and c holds alice.
    EXPECT_EQ(1, tbs_acl_id_in_role(map.p, &a.id, &alice.id));
    EXPECT_EQ(1, tbs_acl_id_in_role(map.p, &a.id, &b_lower.id)); // role names ignore case
    // A role counts as being in itself, though no binding says so.
    EXPECT_EQ(1, tbs_acl_id_in_role(map.p, &a.id, &a.id));
    // The relation runs from a role down to its members, so c does not contain the role above it.
    EXPECT_EQ(0, tbs_acl_id_in_role(map.p, &c.id, &a.id));
    EXPECT_EQ(0, tbs_acl_id_in_role(map.p, &a.id, &bob.id));
    // A role that the map does not know has no members, and asking for it is not an error.
    EXPECT_EQ(0, tbs_acl_id_in_role(map.p, &other.id, &alice.id));

    // A record whose roles bind each other in a cycle is taken as it is;
    // the relation still answers.
    tbs_rolemap_acl_bindings_t *rec = nullptr;
    ASSERT_EQ(0, tbs_rolemap_acl_get_bindings(map.p, &rec));
    // The index 2 used next depends on this count, and on bindings keeping the order in which they
    // were added: a, B, c.
    ASSERT_EQ(3u, rec->count);
    tbs_sid_acl_id_t *to_alice = &rec->bindings[2].members[0]; // c --> alice becomes c --> a
    // The old identity gives up what it holds before its fields are overwritten, or that would
    // leak.
    tbs_sid_acl_free_id(to_alice);
    to_alice->kind = TBS_ACL_ID_KIND_ROLE;
    // The record frees these strings together with its other members, so they must come from the
    // stg allocator and cannot be literals.
    to_alice->name = stg_strdup("a");
    to_alice->domain = stg_strdup("");
    tbs_rolemap_acl_h_t cyclic = nullptr;
    // Binding by binding, the last step of this cycle would be refused with 1072. Setting a whole
    // record skips that check, which makes it the way to build such a map here.
    ASSERT_EQ(0, tbs_rolemap_acl_set_bindings(&cyclic, rec));
    // The new map is used after this, so it cannot rest on the record's memory.
    tbs_rolemap_acl_bindings_free(&rec);
    EXPECT_EQ(nullptr, rec);
    // The walk goes from a to B to c and back to a. It must notice that it has been there and
    // answer 0 instead of running on.
    EXPECT_EQ(0, tbs_acl_id_in_role(cyclic, &a.id, &alice.id));
    // This answer needs the link that closes the cycle: c leads to a, and a to B.
    EXPECT_EQ(1, tbs_acl_id_in_role(cyclic, &c.id, &b_lower.id));
    EXPECT_EQ(0, tbs_acl_id_in_role(cyclic, &c.id, &bob.id));
    EXPECT_EQ(1, tbs_rolemap_contains_id(cyclic, &a.id));
    // alice was the member that the edit replaced, so no binding names her any more.
    EXPECT_EQ(0, tbs_rolemap_contains_id(cyclic, &alice.id));
    tbs_rolemap_acl_free(&cyclic);
}

TEST_F(AclRolemap, RemoveReplaceCompareCopy)
{
    Map map;
    SidId alice(TBS_ACL_ID_KIND_USER, sid("alice")), bob(TBS_ACL_ID_KIND_USER, sid("bob")),
        carol(TBS_ACL_ID_KIND_USER, sid("carol"));
    SidId dev = role("dev"), ops = role("ops");
    ASSERT_EQ(0, tbs_rolemap_acl_add_role_binding(map.p, &dev.id, &alice.id));
    ASSERT_EQ(0, tbs_rolemap_acl_add_role_binding(map.p, &dev.id, &bob.id));
    ASSERT_EQ(0, tbs_rolemap_acl_add_role_binding(map.p, &ops.id, &carol.id));

    // The copy keeps the first state, so the comparison after the edits shows that they do not
    // reach into it.
    tbs_rolemap_acl_h_t copy = nullptr;
    ASSERT_EQ(0, tbs_rolemap_acl_copy(map.p, &copy));
    EXPECT_EQ(1, tbs_rolemap_acl_cmp(&map.p, &copy));

    // The new member takes the slot of the old one, so carol comes before bob and is not appended.
    EXPECT_EQ(0, tbs_rolemap_acl_replace_role_binding(map.p, &dev.id, &alice.id, &carol.id));
    EXPECT_EQ((std::vector<std::string>{"dev: User:CORP\\carol User:CORP\\bob", "ops: User:CORP\\carol"}),
              bindings(map.p));
    EXPECT_EQ(0, tbs_rolemap_acl_cmp(&map.p, &copy));
    // With carol and bob bound, turning carol into bob would list bob twice. The old member is
    // dropped instead and one bob remains.
    EXPECT_EQ(0, tbs_rolemap_acl_replace_role_binding(map.p, &dev.id, &carol.id, &bob.id)); // bob is bound
    EXPECT_EQ((std::vector<std::string>{"dev: User:CORP\\bob", "ops: User:CORP\\carol"}), bindings(map.p));
    // A replacement passes the same check as a new binding: a role cannot become its own member.
    // The refusal keeps bob, who is still there to be removed below.
    EXPECT_EQ(1072, tbs_rolemap_acl_replace_role_binding(map.p, &dev.id, &bob.id, &dev.id));
    EXPECT_EQ(1002, tbs_rolemap_acl_replace_role_binding(map.p, &dev.id, &alice.id, &carol.id));

    EXPECT_EQ(1002, tbs_rolemap_acl_remove_role_binding(map.p, &dev.id, &alice.id));
    // A role without members is not kept: its binding goes together with the last member.
    EXPECT_EQ(0, tbs_rolemap_acl_remove_role_binding(map.p, &dev.id, &bob.id)); // the only member
    EXPECT_EQ(1u, tbs_rolemap_acl_num_role_bindings(map.p));
    EXPECT_EQ(nullptr, tbs_rolemap_acl_find_role_binding(map.p, &dev.id));
    EXPECT_EQ((std::vector<std::string>{"ops: User:CORP\\carol"}), bindings(map.p));
    tbs_rolemap_acl_h_t null_map = nullptr;
    // Two null handles match, while a map and null do not.
    EXPECT_EQ(1, tbs_rolemap_acl_cmp(&null_map, &null_map));
    EXPECT_EQ(0, tbs_rolemap_acl_cmp(&map.p, &null_map));
    tbs_rolemap_acl_free(&copy);
}

TEST_F(AclRolemap, ReplaceSidIdsKeepsOneOwnerMemberPerKind)
{
    Map map;
    SidId alice(TBS_ACL_ID_KIND_USER, sid("alice")), bob(TBS_ACL_ID_KIND_USER, sid("bob")),
        dev_g(TBS_ACL_ID_KIND_GROUP, sid("dev")), everyone(TBS_ACL_ID_KIND_EVERYONE);
    SidId dev = role("dev"), sub = role("sub");
    for (const tbs_sid_acl_id_t *m : {&alice, &everyone, &bob, &dev_g, &sub})
        ASSERT_EQ(0, tbs_rolemap_acl_add_role_binding(map.p, &dev.id, m));
    // The owner's user SID comes first, then that of the owning group.
    tbs_acl_owner_sids_t owner = {sid("carol"), sid("ops")};
    tbs_rolemap_acl_h_t out = nullptr;
    ASSERT_EQ(0, tbs_rolemap_acl_replace_sid_ids(map.p, &owner, &out));
    // alice becomes carol; bob would become carol too and is left out as a repeat. The group dev
    // becomes ops, while Everyone and the role member stay as they are and in their places.
    EXPECT_EQ((std::vector<std::string>{"dev: User:CORP\\carol Everyone: Group:CORP\\ops Role:sub"}), bindings(out));
    tbs_rolemap_acl_free(&out);
}

TEST_F(AclRolemap, TextPrintOutputAndParse)
{
    Map map;
    capture_.clear();
    EXPECT_EQ(0, tbs_rolemap_acl_utl_print(map.p));
    EXPECT_EQ("    # <empty rolemap>\n", capture_.text());

    std::string p = path("rolemap");
    // The text mixes what the parser has to accept: a comment, a blank line, leading spaces, an
    // arrow without spaces, a slash in place of the backslash, and "role:" in lower case.
    korvid_test::write_file(p, "# roles\n"
                               "  Role:dev --> User:CORP\\alice\n"
                               "\n"
                               "Role:dev-->Group:CORP/ops\n"
                               "role:Lead --> Role:dev\n");
    tbs_rolemap_acl_h_t parsed = nullptr;
    ASSERT_EQ(0, tbs_rolemap_acl_utl_parse(p.c_str(), &parsed)) << capture_.text();
    // Lines for the same role join one binding. The slash has become a backslash, and the role's
    // name keeps its capital.
    EXPECT_EQ((std::vector<std::string>{"dev: User:CORP\\alice Group:CORP\\ops", "Lead: Role:dev"}),
              bindings(parsed));
    capture_.clear();
    EXPECT_EQ(0, tbs_rolemap_acl_utl_print(parsed));
    EXPECT_EQ("    Role:dev\n      User:CORP\\alice\n      Group:CORP\\ops\n    Role:Lead\n      Role:dev\n",
              capture_.text());
    std::string out = path("out");
    FILE *f = std::fopen(out.c_str(), "w");
    ASSERT_NE(nullptr, f);
    // Unlike the printed form, which groups members under their role, this writes one binding per
    // line, as the parser reads it.
    EXPECT_EQ(0, tbs_rolemap_acl_utl_output(f, parsed));
    // The file must be closed before it is read back, because stdio may still hold the text in its
    // buffer.
    std::fclose(f);
    EXPECT_EQ("Role:dev --> User:CORP\\alice\nRole:dev --> Group:CORP\\ops\nRole:Lead --> Role:dev\n",
              korvid_test::read_file(out));
    tbs_rolemap_acl_h_t again = nullptr;
    ASSERT_EQ(0, tbs_rolemap_acl_utl_parse(out.c_str(), &again));
    // Parsing what was written gives an equal map, so nothing is lost between output and parse.
    EXPECT_EQ(1, tbs_rolemap_acl_cmp(&parsed, &again));
    tbs_rolemap_acl_free(&again);
    tbs_rolemap_acl_free(&parsed);

    struct {
        const char *text;
        tbs_status_t status;
        const char *message;
    } bad[] = {
        {"Role:dev User:CORP\\alice\n", 1001, "Unable to set role-identity binding for line 1."},
        {"Role:a --> Role:b\nRole:b --> Role:a\n", 1072, "Unable to set role-identity binding for line 2."},
        {"User:CORP\\alice --> Everyone:\n", 1072, "must be a role."},
        {"Role:dev --> User:CORP\\nobody\n", 1001, "Problem parsing identity \"User:CORP\\nobody\" on line 1."},
        {"Role:dev --> Everyone:\n", 0, ""},
    };
    for (auto &c : bad) {
        capture_.clear();
        korvid_test::write_file(p, c.text);
        EXPECT_EQ(c.status, tbs_rolemap_acl_utl_parse(p.c_str(), &parsed)) << c.text;
        // An error on a later line must not hand back the bindings read before it, so the map is
        // null whenever the status is not 0.
        EXPECT_EQ(c.status == 0, parsed != nullptr);
        EXPECT_NE(std::string::npos, capture_.text().find(c.message)) << capture_.text();
        tbs_rolemap_acl_free(&parsed);
    }
    // An overlong line is refused whole: its tail is no binding of its own.
    std::string line = "Role:dev --> User:CORP\\alice" + std::string(1200, ' ') + "Role:dev --> Everyone:\n";
    korvid_test::write_file(p, line);
    capture_.clear();
    // The first 28 characters would make a good binding by themselves, so the refusal can come
    // only from the length of the line, 1250 characters before its newline.
    EXPECT_EQ(1001, tbs_rolemap_acl_utl_parse(p.c_str(), &parsed));
    EXPECT_EQ(nullptr, parsed);
    EXPECT_NE(std::string::npos, capture_.text().find("Unable to set role-identity binding for line 1.")) << capture_.text();
}

} // namespace
