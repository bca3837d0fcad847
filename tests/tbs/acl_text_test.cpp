// Text forms: identities and permission sets both ways, printing, and the
// list-file parsers with their messages (an overlong line among them).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "acl_support.h"
#include "ks/imsg_fmt.h"
#include "ks/stg.h"
#include "support/test_support.h"

using namespace tbs_acl_test;

namespace {

// Checks the text side of access lists: parsing and printing identities, permission sets, and
// whole list files in the plain and the SID form. Most tests run a table of inputs, clear the
// captured messages before a row, and compare status, value and message text. List files are
// written to the sandbox and handed to the parsers by path, and the lists that come back are
// turned into strings again for comparison. The permission tests share one mapping, in which Read
// is 0x89, Execute 0x1 and Full 0xFF, plus one object-specific name outside those bits.
const tbs_acl_generic_mapping_t kMap = {0x89, 0x6, 0x1, 0xFF};
const tbs_acl_perm_name_t kObjectNames[] = {{"Checkout", 0x100}};

class AclText : public AclTest {
protected:
    // The counter gives each call a new path, so a file written earlier in the same test is not
    // overwritten.
    std::string file(const std::string &text)
    {
        std::string p = path("acl" + std::to_string(++files_));
        korvid_test::write_file(p, text);
        return p;
    }
    // Renders a list in stored order as "identity permissions", using kMap but no object names.
    std::vector<std::string> plain_entries(const tbs_acl_t *acl)
    {
        std::vector<std::string> out;
        uint32_t cursor = 0;
        while (const tbs_acl_entry_t *e = tbs_acl_next_entry(acl, &cursor)) {
            char buf[1024];
            EXPECT_EQ(0, tbs_acl_utl_id_to_str(&e->id, sizeof buf, buf));
            out.push_back(std::string(buf) + " " + tbs_acl_utl_perm_set_to_str(e->permissions, nullptr, 0, &kMap));
        }
        return out;
    }
    int files_ = 0;
};

TEST_F(AclText, IdentityTextBothWays)
{
    // The plain parse only splits the text, while the SID parse also looks the account up, so
    // "User:CORP\nobody" passes the first and fails the second. A slash works as separator but
    // prints as a backslash. With no separator the text counts as the domain, so "User:alice"
    // prints as "User:alice\". A role is cut at the separator: "builders/x" leaves "builders".
    struct {
        const char *text;
        tbs_status_t plain, sid;
        const char *plain_back; // the plain identity printed again
        const char *message;    // of the SID parse when it fails
    } cases[] = {
        {"Domain:CORP", 0, 1072, "Domain:CORP", "Unrecognized ACL identity type \"Domain\"."},
        {"User:CORP/alice", 0, 0, "User:CORP\\alice", ""},
        {"user:corp\\ALICE", 0, 0, "User:corp\\ALICE", ""},
        {"Group:CORP\\dev", 0, 0, "Group:CORP\\dev", ""},
        {"User:alice", 0, 1001, "User:alice\\", "Unknown ACL identity: alice\\."},
        {"User:CORP\\nobody", 0, 1001, "User:CORP\\nobody", "Unknown ACL identity: CORP\\nobody."},
        {"Role:builders/x", 0, 0, "Role:builders", ""},
        {"Everyone", 0, 0, "Everyone:", ""},
        {"Owner-Group:", 0, 0, "Owner-Group:", ""},
        {"Bogus:x", 1072, 1072, nullptr, "Unrecognized ACL identity type \"Bogus\"."},
    };
    for (auto &c : cases) {
        tbs_acl_id_t id;
        ASSERT_EQ(c.plain, tbs_acl_utl_id_from_str(c.text, &id)) << c.text;
        if (c.plain == 0) {
            char buf[1024];
            EXPECT_EQ(0, tbs_acl_utl_id_to_str(&id, sizeof buf, buf));
            EXPECT_STREQ(c.plain_back, buf);
            tbs_acl_free_id(&id);
        }
        capture_.clear();
        tbs_sid_acl_id_t sid_id;
        ASSERT_EQ(c.sid, tbs_sid_acl_utl_id_from_str(c.text, &sid_id)) << c.text;
        EXPECT_NE(std::string::npos, capture_.text().find(c.message)) << capture_.text();
        // Runs on the failing rows too, so the SID parser must leave an identity that can be freed
        // even when it reports an error.
        tbs_sid_acl_free_id(&sid_id);
    }

    // Resolved identities print with their account names.
    tbs_sid_acl_id_t alice;
    ASSERT_EQ(0, tbs_sid_acl_utl_id_from_str("User:corp/ALICE", &alice));
    EXPECT_TRUE(same(alice.sid, sid("alice")));
    // Once resolved, the SID stands for the account and the domain string is left empty; the
    // printed name comes from a reverse lookup, hence its "CORP\alice" spelling and not the one
    // typed.
    EXPECT_STREQ("", alice.domain);
    char buf[1024];
    ASSERT_EQ(0, tbs_sid_acl_utl_id_to_str(&alice, sizeof buf, buf));
    EXPECT_STREQ("User:CORP\\alice", buf);
    // "User:CORP\alice" takes 15 characters plus the terminator, so 10 bytes cannot hold it.
    EXPECT_EQ(1084, tbs_sid_acl_utl_id_to_str(&alice, 10, buf)); // buffer too small
    tbs_sid_acl_free_id(&alice);

    SidId gone(TBS_ACL_ID_KIND_USER, sid("alice")), dom(TBS_ACL_ID_KIND_DOMAIN, CREDUTL_SID_NOBODY, "CORP");
    gone.id.sid.data[gone.id.sid.length - 3] ^= 0x40; // an account that does not exist
    capture_.clear();
    EXPECT_EQ(1001, tbs_sid_acl_utl_id_to_str(&gone.id, sizeof buf, buf));
    EXPECT_NE(std::string::npos, capture_.text().find("to an account/group name.")) << capture_.text();
    // A Domain identity has no SID text form, which gives 1072, whereas the vanished account above
    // gives 1001.
    EXPECT_EQ(1072, tbs_sid_acl_utl_id_to_str(&dom.id, sizeof buf, buf));
    // An unknown kind returns the message itself as its name, newline included, and not a null
    // pointer.
    EXPECT_STREQ("Unrecognized ACL identity type (12).\n", tbs_acl_utl_id_kind_to_str(12));
    EXPECT_STREQ("Owner-User", tbs_acl_utl_id_kind_to_str(TBS_ACL_ID_KIND_OWNER_USER));
}

TEST_F(AclText, PermissionTextFoldsAndExpandsGenericRights)
{
    // With an all-zero mapping no generic name may match, so 0x89 falls through to SpecificOther
    // instead of Read.
    const tbs_acl_generic_mapping_t zero = {0, 0, 0, 0};
    struct {
        uint32_t set;
        const tbs_acl_generic_mapping_t *map;
        const char *text;
    } out[] = {
        {0x89, &kMap, "Read"},
        {0x89, &zero, "SpecificOther"},
        {0x08000000, &kMap, "Reserved"},
        {0x00030000, &kMap, "Delete,AclRead"},
        {0xFF, &kMap, "Full"},           // Full folds first and takes Read's bits
        {0x100, &kMap, "Checkout"},      // object names come first
        {0x40000, &kMap, "AclWrite"},
        {0x00400000, nullptr, "StandardOther"},
        {0x7, nullptr, "SpecificOther"},
    };
    for (auto &c : out)
        EXPECT_STREQ(c.text, tbs_acl_utl_perm_set_to_str(c.set, kObjectNames, 1, c.map)) << std::hex << c.set;

    // Names are matched in any case and their bits are ORed, as in Read,Checkout = 0x89|0x100 =
    // 0x189. An empty text is a valid empty set, but an empty item between or after commas is an
    // error.
    struct {
        std::string text;
        tbs_status_t status;
        uint32_t set;
        const char *message;
    } in[] = {
        {"read,aclread", 0, 0x89 | 0x20000, ""},
        {"Read,Checkout", 0, 0x189, ""},
        {"", 0, 0, ""},
        {"GenericOther", 0, 0xFF, ""},
        {"Reserved", 0, 0x08000000, ""},
        {"Read,,Delete", 1072, 0, "Unrecognized ACL permission: \"\"."},
        {"Read,", 1072, 0, "Unrecognized ACL permission: \"\"."},
        {"Nope", 1072, 0, "Unrecognized ACL permission: \"Nope\"."},
        {std::string(2000, 'x'), 1084, 0, "String buffer too small."}, // refused, not cut
    };
    for (auto &c : in) {
        capture_.clear();
        // A value that no row expects, which shows that the parser writes the result on failure
        // too, as 0.
        uint32_t set = 0xDEAD;
        EXPECT_EQ(c.status, tbs_acl_utl_perm_set_from_str(c.text.c_str(), kObjectNames, 1, &kMap, &set))
            << c.text;
        EXPECT_EQ(c.set, set) << c.text;
        EXPECT_NE(std::string::npos, capture_.text().find(c.message)) << capture_.text();
    }
    uint32_t set = 0;
    // The second string is taken away from the first: Read|Delete is 0x10089, and without Execute
    // (0x1) that leaves 0x10088.
    EXPECT_EQ(0, tbs_acl_utl_perm_set_from_combined_strings("Read,Delete", "Execute", nullptr, 0, &kMap, &set));
    EXPECT_EQ(0x10088u, set);
    EXPECT_EQ(1072, tbs_acl_utl_perm_set_from_combined_strings("Read", "Bad", nullptr, 0, &kMap, &set));
    // The failed call clears the 0x10088 left by the call before it.
    EXPECT_EQ(0u, set);
}

TEST_F(AclText, PlainFileParse)
{
    tbs_acl_h_t acl = nullptr;
    std::string good = file("# a comment\n"
                            "Domain:CORP Read\n"
                            "\n"
                            "   \t\n"
                            "  User:CORP\\alice smith\t read,aclread  \n"
                            "Everyone: Delete"); // no newline at the end
    ASSERT_EQ(0, tbs_acl_utl_parse(good.c_str(), nullptr, 0, &kMap, &acl)) << capture_.text();
    // The last word of a line is the permission set and the rest, trimmed, is the identity, so
    // "alice smith" may contain a blank. Comments and blank lines add no entry, and the last line
    // counts without a newline.
    EXPECT_EQ((std::vector<std::string>{"Domain:CORP Read", "User:CORP\\alice smith AclRead,Read",
                                        "Everyone: Delete"}),
              plain_entries(acl));
    tbs_acl_free(&acl);

    struct {
        const char *text;
        tbs_status_t status;
        const char *message;
    } bad[] = {
        {"Everyone:\n", 1001, "Syntax error on line 1."},
        {"# c\n\nEveryone: Read\n Read\n", 1001, "Syntax error on line 4."},
        {"User:CORP\\alice Read,,Delete\n", 1072, "Problem parsing permission set \"Read,,Delete\" on line 1"},
        {"Bogus:x Read\n", 1072, "Problem parsing identity \"Bogus:x\" on line 1."},
        {"User:alice Read\n", 1001, "Unable to set ACL entry for line 1:"},
        {"  # indented comment\n", 1072, "Problem parsing identity \"# indented\" on line 1."},
    };
    for (auto &c : bad) {
        capture_.clear();
        std::string p = file(c.text);
        EXPECT_EQ(c.status, tbs_acl_utl_parse(p.c_str(), nullptr, 0, &kMap, &acl)) << c.text;
        EXPECT_EQ(nullptr, acl);
        EXPECT_NE(std::string::npos, capture_.text().find(c.message)) << capture_.text();
    }
    capture_.clear();
    std::string p = file("Everyone:\n");
    EXPECT_EQ(1001, tbs_acl_utl_parse(p.c_str(), nullptr, 0, &kMap, &acl));
    EXPECT_NE(std::string::npos, capture_.text().find("Each ACL entry has the form:")) << capture_.text();
    capture_.clear();
    EXPECT_EQ(1052, tbs_acl_utl_parse(path("missing").c_str(), nullptr, 0, &kMap, &acl));
    EXPECT_NE(std::string::npos, capture_.text().find("Unable to open file")) << capture_.text();
}

TEST_F(AclText, SidFileParse)
{
    tbs_sid_acl_h_t acl = nullptr;
    // Unlike the plain parser, the SID parser accepts a comment that starts after blanks.
    std::string good = file("   # indented comment\nUser:CORP\\alice Read\nGroup:CORP/dev Delete\nRole:dev Full\n");
    ASSERT_EQ(0, tbs_sid_acl_utl_parse(good.c_str(), nullptr, 0, &kMap, &acl)) << capture_.text();
    ASSERT_EQ(3u, tbs_sid_acl_num_entries(acl));
    EXPECT_TRUE(same(acl->info->entries[0].id.sid, sid("alice")));
    EXPECT_TRUE(same(acl->info->entries[1].id.sid, sid("dev")));
    EXPECT_EQ(0xFFu, acl->info->entries[2].permissions);
    tbs_sid_acl_free(&acl);

    capture_.clear();
    std::string dom = file("Domain:CORP Read\n");
    EXPECT_EQ(1072, tbs_sid_acl_utl_parse(dom.c_str(), nullptr, 0, &kMap, &acl));
    EXPECT_NE(std::string::npos, capture_.text().find("Unrecognized ACL identity type \"Domain\"."));
    // The names end at the backslash and become "dev" and "a", so the blanks behind it never reach
    // the role name check. The "!" in the next file is not cut off and fails that check.
    std::string blank_role = file("Role:dev\\ x Read\nRole:a\\ b Read\n");
    EXPECT_EQ(0, tbs_sid_acl_utl_parse(blank_role.c_str(), nullptr, 0, &kMap, &acl)); // cut at the backslash
    tbs_sid_acl_free(&acl);
    capture_.clear();
    std::string bad_role = file("Role:a.b! Read\n");
    EXPECT_EQ(1001, tbs_sid_acl_utl_parse(bad_role.c_str(), nullptr, 0, &kMap, &acl));
    EXPECT_NE(std::string::npos, capture_.text().find("Invalid role name \"a.b!\".")) << capture_.text();
    EXPECT_EQ(nullptr, acl);

    // One line into an existing list.
    ASSERT_EQ(0, tbs_sid_acl_create(&acl));
    EXPECT_EQ(0, tbs_sid_acl_utl_parse_str("  User:CORP\\alice Read\n", 5, nullptr, 0, &kMap, acl));
    EXPECT_EQ(0, tbs_sid_acl_utl_parse_str("  # Everyone: Read", 6, nullptr, 0, &kMap, acl));
    // The comment line returned 0 without adding anything, so only alice's entry counts.
    EXPECT_EQ(1u, tbs_sid_acl_num_entries(acl));
    capture_.clear();
    // The caller supplies the line number, and it comes back in the message.
    EXPECT_EQ(1001, tbs_sid_acl_utl_parse_str("Everyone:", 7, nullptr, 0, &kMap, acl));
    EXPECT_NE(std::string::npos, capture_.text().find("Syntax error on line 7.")) << capture_.text();
    tbs_sid_acl_free(&acl);
}

// A line longer than the line buffer once had its tail read as an entry of
// its own; here the tail would grant Everyone Full.
TEST_F(AclText, OverlongLineIsASyntaxErrorAndGrantsNothing)
{
    std::string head = "User:CORP\\alice";
    // 15 characters of identity, 1004 blanks and "Read" make 1023, so "Everyone: Full" starts
    // exactly where a full buffer would end.
    head += std::string(1023 - head.size() - 4, ' ') + "Read"; // exactly the buffer
    std::string line = head + "Everyone: Full";
    line += std::string(2000 - line.size(), ' ') + "\n";
    ASSERT_EQ(2001u, line.size());
    std::string p = file("Group:CORP\\dev Delete\n" + line);

    tbs_acl_h_t acl = nullptr;
    EXPECT_EQ(1001, tbs_acl_utl_parse(p.c_str(), nullptr, 0, &kMap, &acl));
    EXPECT_EQ(nullptr, acl);
    EXPECT_NE(std::string::npos, capture_.text().find("Syntax error on line 2.")) << capture_.text();
    tbs_sid_acl_h_t sacl = nullptr;
    EXPECT_EQ(1001, tbs_sid_acl_utl_parse(p.c_str(), nullptr, 0, &kMap, &sacl));
    EXPECT_EQ(nullptr, sacl);

    // A line that just fits, and an overlong comment, are read whole.
    std::string fits = file(head + "\n" + "#" + std::string(3000, 'c') + " Everyone: Full\n");
    ASSERT_EQ(0, tbs_acl_utl_parse(fits.c_str(), nullptr, 0, &kMap, &acl)) << capture_.text();
    EXPECT_EQ(std::vector<std::string>{"User:CORP\\alice Read"}, plain_entries(acl));
    tbs_acl_free(&acl);
}

TEST_F(AclText, PrintingAndOutput)
{
    tbs_acl_h_t acl = nullptr;
    ASSERT_EQ(0, tbs_acl_create(&acl));
    capture_.clear();
    EXPECT_EQ(0, tbs_acl_utl_print(acl, nullptr, 0, &kMap));
    EXPECT_EQ("# <empty acl>\n", capture_.text());
    Id u(TBS_ACL_ID_KIND_USER, "CORP", "alice");
    // 0x10089 is Delete (0x10000) plus Read (0x89), and Delete is printed first.
    ASSERT_EQ(0, tbs_acl_set_entry(acl, &u, 0x10089));
    capture_.clear();
    EXPECT_EQ(0, tbs_acl_utl_print(acl, nullptr, 0, &kMap));
    EXPECT_EQ("    User:CORP\\alice Delete,Read\n", capture_.text());
    imsg_list list;
    imsg_list_create(&list);
    EXPECT_EQ(0, tbs_acl_to_imsg_list(acl, nullptr, 0, &kMap, &list));
    const char *text = nullptr;
    imsg_list_get_buf(&list, &text);
    EXPECT_STREQ("    User:CORP\\alice Delete,Read\n", text);
    imsg_list_destroy(&list);
    tbs_acl_free(&acl);

    tbs_sid_acl_h_t sacl = nullptr;
    ASSERT_EQ(0, tbs_sid_acl_create(&sacl));
    capture_.clear();
    EXPECT_EQ(0, tbs_sid_acl_utl_print_indent(sacl, nullptr, 0, &kMap, 2));
    // An indent of 2 gives six blanks, two more than the four that tbs_sid_acl_utl_print puts
    // before an entry below.
    EXPECT_EQ("      # <empty acl>\n", capture_.text());
    SidId a(TBS_ACL_ID_KIND_USER, sid("alice")), e(TBS_ACL_ID_KIND_EVERYONE);
    ASSERT_EQ(0, tbs_sid_acl_set_entry(sacl, &a, 0x10000));
    ASSERT_EQ(0, tbs_sid_acl_set_entry(sacl, &e, 0x89));
    capture_.clear();
    EXPECT_EQ(0, tbs_sid_acl_utl_print(sacl, nullptr, 0, &kMap));
    EXPECT_EQ("    User:CORP\\alice Delete\n    Everyone: Read\n", capture_.text());
    std::string p = path("out");
    FILE *f = std::fopen(p.c_str(), "w");
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(0, tbs_sid_acl_utl_output(f, sacl, nullptr, 0, &kMap));
    // Closing the file flushes it, which must happen before it is read back and parsed.
    std::fclose(f);
    // Output to a file has no indent, unlike the printed form above.
    EXPECT_EQ("User:CORP\\alice Delete\nEveryone: Read\n", korvid_test::read_file(p));
    // What is written parses back to the same list.
    tbs_sid_acl_h_t back = nullptr;
    ASSERT_EQ(0, tbs_sid_acl_utl_parse(p.c_str(), nullptr, 0, &kMap, &back));
    EXPECT_EQ(1, tbs_sid_acl_cmp_acl(&sacl, &back));
    tbs_sid_acl_free(&back);
    tbs_sid_acl_free(&sacl);
}

} // namespace
