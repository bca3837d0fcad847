// POSIX-style ACLs over security descriptors: permission sets, the fixed
// descriptor shape both ways, text, equality, and files.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "ks/ntsd.h"
#include "ks/server_id_nt.h"
#include "ks/srvfiles_support.h"
#include "ks/sysutl_acl.h"
#include "nt/nt_acct.h"
#include "support/test_support.h"

using namespace srvfiles_test;

namespace {

// An ACL whose entries are (tag, permissions, SID); a null SID for OTHER.
struct EntryDef {
    int tag;
    // Bits as in a file mode: 4 read, 2 write, 1 execute. 0 makes an entry that grants nothing.
    int perms;
    const void *sid;
};

// Builds the ACL entry by entry, in the order given. The checks are EXPECT because ASSERT can only
// be used in functions that return void. The caller releases the result with sysutl_acl_free.
sysutl_acl_t make_acl(const std::vector<EntryDef> &entries)
{
    sysutl_acl_t acl = nullptr;
    EXPECT_EQ(sysutl_acl_init(4, &acl), 0);
    for (const EntryDef &s : entries) {
        sysutl_acl_entry_t e = nullptr;
        sysutl_acl_permset_t p = nullptr;
        EXPECT_EQ(sysutl_acl_create_entry(acl, &e), 0);
        // The tag goes before the qualifier, because changing a tag to OTHER resets the qualifier
        // to the nobody type.
        EXPECT_EQ(sysutl_acl_set_tag_type(e, s.tag), 0);
        if (s.sid) {
            credutl_sid_t rec;
            credutl_nt_sid_to_sid(s.sid, &rec);
            EXPECT_EQ(sysutl_acl_set_qualifier(e, &rec), 0);
        }
        EXPECT_EQ(sysutl_acl_get_permset(e, &p), 0);
        // Start from an empty set, so the entry ends up with exactly the permissions asked for.
        EXPECT_EQ(sysutl_acl_clear_perms(p), 0);
        if (s.perms) {
            EXPECT_EQ(sysutl_acl_add_perm(p, s.perms), 0);
        }
        // These release the handles only. The entry stays in the ACL, which the callers go on to
        // use.
        sysutl_acl_free(&p);
        sysutl_acl_free(&e);
    }
    return acl;
}

// Collects the tags in list order. The end of the list is not an error: the call returns 0 and
// leaves the entry null, so the loop has to test both.
std::vector<int> tags_of(sysutl_acl_t acl)
{
    std::vector<int> tags;
    sysutl_acl_entry_t e = nullptr;
    int rc = sysutl_acl_get_entry(acl, SYSUTL_ACL_FIRST_ENTRY, &e);
    while (rc == 0 && e) {
        int tag = 0;
        sysutl_acl_get_tag_type(e, &tag);
        tags.push_back(tag);
        sysutl_acl_free(&e);
        rc = sysutl_acl_get_entry(acl, SYSUTL_ACL_NEXT_ENTRY, &e);
    }
    return tags;
}

// Gives the domain\name form that the ACL text prints, or "?" when the SID has no account.
std::string account(const void *sid)
{
    char name[NT_ACCT_NAME_BYTES], domain[NT_ACCT_NAME_BYTES];
    int type;
    if (!nt_lookup_account_sid(sid, name, sizeof name, domain, sizeof domain, &type))
        return "?";
    return std::string(domain) + "\\" + name;
}

class SysutlAcl : public korvid_test::SandboxTest {
protected:
    // The SIDs are members so that the pointers taken from p() stay valid for the whole test.
    Sid root_ = uid_sid(0);
    Sid daemon_ = uid_sid(1);
    Sid bin_ = uid_sid(2);
    Sid root_group_ = gid_sid(0);
    Sid daemon_group_ = gid_sid(1);
};

TEST_F(SysutlAcl, PermissionsGiveMasksLettersAndRightLines)
{
    // Read alone gives 0x120089. Adding execute sets 0x20, which makes 0x1200A9. Adding write on
    // top sets 0x10116, which makes 0x1301BF. Only the last two masks have a letter; the first has
    // an empty one and is spelled out right by right.
    struct {
        int perms;
        uint32_t mask;
        const char *letter;
    } cases[] = {{5, 0x1200A9u, "R"}, {7, 0x1301BFu, "C"}, {4, 0x120089u, ""}};
    for (const auto &c : cases) {
        sysutl_acl_t acl = make_acl({{SYSUTL_ACL_USER_OBJ, c.perms, root_.p()}});
        char *text = nullptr;
        size_t length = 0;
        ASSERT_EQ(sysutl_acl_to_text(acl, &length, &text), 0) << c.perms;
        char head[64];
        // The mask is printed as eight lower-case hex digits, so permissions 5 give
        // ":(001200a9)R", a tab, the tag name and a CR LF.
        snprintf(head, sizeof head, ":(%08x)%s\tUSER_OBJ\r\n", c.mask, c.letter);
        std::string expected = account(root_.p()) + head;
        if (!*c.letter) {
            // The indent is one longer than the account name, to cover the colon. An 11-character
            // account gives 12 spaces, and each right then starts below the opening bracket.
            std::string indent(account(root_.p()).size() - 1 + 2, ' ');
            for (const char *r : {"READ_CONTROL", "SYNCHRONIZE", "FILE_GENERIC_READ", "FILE_READ_DATA",
                                  "FILE_READ_EA", "FILE_READ_ATTRIBUTES"})
                expected += indent + r + "\r\n";
        }
        EXPECT_EQ(std::string(text), expected) << c.perms;
        // The reported length leaves out the terminating null.
        EXPECT_EQ(length, expected.size());
        // The text is released through the same call as handles.
        EXPECT_EQ(sysutl_acl_free(&text), 0);
        EXPECT_EQ(text, nullptr);
        sysutl_acl_free(&acl);
    }
}

TEST_F(SysutlAcl, CheckPermAndQualifierRefuseWhatTheyCannotHold)
{
    sysutl_acl_t acl = make_acl({{SYSUTL_ACL_USER, 6, daemon_.p()}});
    sysutl_acl_entry_t e = nullptr;
    ASSERT_EQ(sysutl_acl_get_entry(acl, SYSUTL_ACL_FIRST_ENTRY, &e), 0);
    sysutl_acl_permset_t p = nullptr;
    ASSERT_EQ(sysutl_acl_get_permset(e, &p), 0);
    // Starting from -1 shows that the refused call below still writes its answer, 0.
    int has = -1;
    // 3 joins two permission bits, and the call answers for a single permission only.
    EXPECT_EQ(sysutl_acl_check_perm(p, 3, &has), EINVAL);
    EXPECT_EQ(has, 0);
    EXPECT_EQ(sysutl_acl_check_perm(p, SYSUTL_ACL_WRITE, &has), 0);
    EXPECT_EQ(has, 1);
    EXPECT_EQ(sysutl_acl_check_perm(p, SYSUTL_ACL_EXECUTE, &has), 0);
    EXPECT_EQ(has, 0);

    credutl_sid_t unix_sid;
    credutl_unix_uid_to_sid(5, &unix_sid);
    // A SID of the Unix kind is refused, and the qualifier read back next is still the daemon SID,
    // so a failed set changes nothing.
    EXPECT_EQ(sysutl_acl_set_qualifier(e, &unix_sid), EINVAL);
    credutl_sid_t q;
    ASSERT_EQ(sysutl_acl_get_qualifier(e, &q), 0);
    credutl_sid_t want = daemon_.rec();
    EXPECT_TRUE(credutl_sid_eq(&q, &want));
    EXPECT_EQ(sysutl_acl_set_tag_type(e, 3), EINVAL);
    // Changing the tag to OTHER succeeds and drops the daemon SID: the qualifier now reads back as
    // the nobody type.
    EXPECT_EQ(sysutl_acl_set_tag_type(e, SYSUTL_ACL_OTHER), 0);
    ASSERT_EQ(sysutl_acl_get_qualifier(e, &q), 0);
    EXPECT_EQ(q.type, CREDUTL_SID_TYPE_NOBODY);
    EXPECT_EQ(sysutl_acl_get_entry(acl, 2, &e), EINVAL);
    // The four calls run while the list is being built, before the first check. They have to leave
    // acl alone, since it is released below.
    for (int rc : {sysutl_acl_delete_perm(p, 4), sysutl_acl_from_text("x", &acl),
                   sysutl_acl_get_fd(0, &acl), sysutl_acl_set_fd(0, acl)})
        EXPECT_EQ(rc, ENOTSUP);
    sysutl_acl_free(&p);
    sysutl_acl_free(&e);
    sysutl_acl_free(&acl);
}

TEST_F(SysutlAcl, EmptyAclTextIsFreedSafely)
{
    sysutl_acl_t acl = make_acl({});
    char *text = nullptr;
    // The 99 makes it visible that the call stores a length of 0. An empty ACL still gives a text
    // block that the caller must free.
    size_t length = 99;
    ASSERT_EQ(sysutl_acl_to_text(acl, &length, &text), 0);
    EXPECT_EQ(length, 0u);
    ASSERT_NE(text, nullptr);
    // Under the address sanitizer a block shorter than a word would fail here.
    EXPECT_EQ(sysutl_acl_free(&text), 0);
    // A non-null start value shows that the call itself clears the entry at the end of the list.
    sysutl_acl_entry_t e = reinterpret_cast<sysutl_acl_entry_t>(1);
    EXPECT_EQ(sysutl_acl_get_entry(acl, SYSUTL_ACL_FIRST_ENTRY, &e), 0);
    EXPECT_EQ(e, nullptr);
    sysutl_acl_free(&acl);
}

TEST_F(SysutlAcl, ThreeEntriesMakeFiveAcesThatDoNotReadBack)
{
    // The entries are given with OTHER first, yet the descriptor puts the owner first and Everyone
    // last. The builder therefore orders ACEs by kind and not by list position.
    sysutl_acl_t acl = make_acl({{SYSUTL_ACL_OTHER, 0, nullptr},
                                 {SYSUTL_ACL_GROUP_OBJ, 4, root_group_.p()},
                                 {SYSUTL_ACL_USER_OBJ, 4, root_.p()}});
    void *sd = nullptr;
    ASSERT_EQ(sysutl_acl_build_sd(acl, &sd), 0);
    Sid network("S-1-5-2"), everyone("S-1-1-0");
    // Two fixed ACEs come first, a denial for Network and full access for a well-known SID, so
    // three entries make five ACEs. The owner's mask is 0x120089 with 0xD0000 added, 0x1F0089 in
    // all.
    std::vector<Ace> expected = {
        {NTSD_ACE_DENIED, 0, 0x10116u, "S-1-5-2"},
        {NTSD_ACE_ALLOWED, 0, 0x1F01FFu, sid_text(nt_get_well_known_sid(1))},
        // Owner read gains delete, write DAC and write owner.
        {NTSD_ACE_ALLOWED, 0, 0x120089u | 0xD0000u, sid_text(root_.p())},
        {NTSD_ACE_ALLOWED, 0, 0x120089u, sid_text(root_group_.p())},
        {NTSD_ACE_ALLOWED, 0, 0, "S-1-1-0"},
    };
    EXPECT_EQ(aces_of(sd), expected);
    void *self = nullptr;
    // Reading back is done on the self-relative form, which is a separate block: it goes to
    // free(), while the built descriptor goes to sysutl_acl_free_sd.
    ASSERT_EQ(ntsd_make_self_relative(sd, &self, nullptr), 0u);
    sysutl_acl_t back = nullptr;
    // Five ACEs are refused with 1336, although the builder made them. The next test has four
    // entries, so six ACEs, and that shape is accepted.
    EXPECT_EQ(sysutl_acl_from_sd(self, &back), 1336);
    EXPECT_EQ(back, nullptr);
    int valid = 0;
    EXPECT_EQ(sysutl_acl_valid(acl, &valid), 0);
    EXPECT_EQ(valid, 1);
    EXPECT_EQ(sysutl_acl_valid(acl, nullptr), EINVAL);
    free(self);
    sysutl_acl_free_sd(sd);
    sysutl_acl_free(&acl);
}

TEST_F(SysutlAcl, DescriptorsReadBackInReverseOrderOrAreRefused)
{
    // The ACEs come out as 0 Network, 1 the well-known SID, 2 owner, 3 daemon user, 4 owning
    // group, 5 Everyone. The faults further down rely on these positions.
    sysutl_acl_t acl = make_acl({{SYSUTL_ACL_USER_OBJ, 7, root_.p()},
                                 {SYSUTL_ACL_USER, 5, daemon_.p()},
                                 {SYSUTL_ACL_GROUP_OBJ, 5, root_group_.p()},
                                 {SYSUTL_ACL_OTHER, 4, nullptr}});
    void *sd = nullptr, *self = nullptr;
    ASSERT_EQ(sysutl_acl_build_sd(acl, &sd), 0);
    ASSERT_EQ(ntsd_make_self_relative(sd, &self, nullptr), 0u);
    sysutl_acl_t back = nullptr;
    ASSERT_EQ(sysutl_acl_from_sd(self, &back), 0);
    EXPECT_EQ(tags_of(back), (std::vector<int>{SYSUTL_ACL_OTHER, SYSUTL_ACL_GROUP_OBJ,
                                                SYSUTL_ACL_USER, SYSUTL_ACL_USER_OBJ}));
    int equal = 0;
    // The list read back runs the other way round, and it still has to compare equal.
    EXPECT_EQ(sysutl_acl_eq(acl, back, &equal), 0);
    EXPECT_EQ(equal, 1);
    sysutl_acl_free(&back);

    // Faults of the shape, each on a copy of the good descriptor.
    ntsd_acl_t *dacl = const_cast<ntsd_acl_t *>(ntsd_dacl(self, nullptr, nullptr));
    // Returns the ACE inside the block, without const, so that a fault can edit it directly.
    auto ace_at = [&](unsigned i) {
        const ntsd_ace_t *a;
        ntsd_acl_get_ace(dacl, i, &a);
        return const_cast<ntsd_ace_t *>(a);
    };
    struct {
        const char *what;
        std::function<void()> spoil;
    } faults[] = {
        {"third ACE denied", [&] { ace_at(2)->type = NTSD_ACE_DENIED; }},
        {"Network ACE allowed", [&] { ace_at(0)->type = NTSD_ACE_ALLOWED; }},
        {"Everyone not last",
         [&] { memcpy(const_cast<void *>(ntsd_ace_sid(ace_at(3))), nt_get_well_known_sid(0), 12); }},
        {"user after group",
         [&] {
             // A SID takes 8 bytes plus 4 for each sub-authority, so 28 bytes hold five. The new
             // SIDs are as long as the old ones, which keeps the ACE sizes right and leaves the
             // order as the only fault.
             memcpy(const_cast<void *>(ntsd_ace_sid(ace_at(3))), daemon_group_.p(), 28);
             memcpy(const_cast<void *>(ntsd_ace_sid(ace_at(4))), bin_.p(), 28);
         }},
        {"ACL revision 4", [&] { dacl->revision = 4; }},
    };
    // The self-relative form is one block with offsets in place of pointers, so a plain byte copy
    // is a full backup.
    std::vector<unsigned char> good(static_cast<unsigned char *>(self),
                                    static_cast<unsigned char *>(self) + ntsd_length(self));
    for (auto &f : faults) {
        // Restoring first means that each case has its own fault only, not those of the cases
        // before it.
        memcpy(self, good.data(), good.size());
        f.spoil();
        EXPECT_EQ(sysutl_acl_from_sd(self, &back), 1336) << f.what;
        EXPECT_EQ(back, nullptr);
    }
    memcpy(self, good.data(), good.size());
    // Byte 0 is the revision of the descriptor itself. A fault there gives 1338, apart from the
    // 1336 for a wrong ACL shape.
    reinterpret_cast<unsigned char *>(self)[0] = 2;
    EXPECT_EQ(sysutl_acl_from_sd(self, &back), 1338);
    free(self);
    sysutl_acl_free_sd(sd);
    sysutl_acl_free(&acl);
}

TEST_F(SysutlAcl, EqualityIgnoresOrderOfNamedEntries)
{
    sysutl_acl_t a = make_acl({{SYSUTL_ACL_USER_OBJ, 6, root_.p()},
                               {SYSUTL_ACL_USER, 4, daemon_.p()},
                               {SYSUTL_ACL_USER, 6, bin_.p()},
                               {SYSUTL_ACL_OTHER, 4, nullptr}});
    sysutl_acl_t b = make_acl({{SYSUTL_ACL_OTHER, 4, nullptr},
                               {SYSUTL_ACL_USER, 6, bin_.p()},
                               {SYSUTL_ACL_USER_OBJ, 6, root_.p()},
                               {SYSUTL_ACL_USER, 4, daemon_.p()}});
    // The tags, the SIDs and the permissions are those of a, but daemon and bin have swapped
    // permissions. A comparison that did not pair permissions with SIDs would call them equal.
    sysutl_acl_t c = make_acl({{SYSUTL_ACL_USER_OBJ, 6, root_.p()},
                               {SYSUTL_ACL_USER, 6, daemon_.p()},
                               {SYSUTL_ACL_USER, 4, bin_.p()},
                               {SYSUTL_ACL_OTHER, 4, nullptr}});
    sysutl_acl_t d = make_acl({{SYSUTL_ACL_USER_OBJ, 6, root_.p()}, {SYSUTL_ACL_OTHER, 4, nullptr}});
    sysutl_acl_t empty = make_acl({});
    int equal = -1;
    EXPECT_EQ(sysutl_acl_eq(a, b, &equal), 0);
    EXPECT_EQ(equal, 1);
    EXPECT_EQ(sysutl_acl_eq(a, c, &equal), 0);
    EXPECT_EQ(equal, 0);
    EXPECT_EQ(sysutl_acl_eq(a, d, &equal), 0);
    EXPECT_EQ(equal, 0);
    // An empty ACL against a filled one is an error, whereas null is a valid operand: two nulls
    // are equal, and null against an ACL is unequal.
    EXPECT_EQ(sysutl_acl_eq(a, empty, &equal), EINVAL);
    EXPECT_EQ(sysutl_acl_eq(nullptr, nullptr, &equal), 0);
    EXPECT_EQ(equal, 1);
    EXPECT_EQ(sysutl_acl_eq(a, nullptr, &equal), 0);
    EXPECT_EQ(equal, 0);
    for (sysutl_acl_t *x : {&a, &b, &c, &d, &empty})
        sysutl_acl_free(x);
}

TEST_F(SysutlAcl, FilesTakeAndGiveTheAclWithAttributesAndSidecar)
{
    for (int sidecar : {0, 1}) {
        // The setting outlives the call, so the earlier value is kept and put back at the end of
        // each pass.
        int previous = ntsd_force_sidecar(sidecar);
        std::string dir = path(sidecar ? "side" : "attr");
        sysutl_acl_t acl = make_acl({{SYSUTL_ACL_USER_OBJ, 7, root_.p()},
                                     {SYSUTL_ACL_GROUP_OBJ, 5, root_group_.p()},
                                     {SYSUTL_ACL_GROUP, 4, daemon_group_.p()},
                                     {SYSUTL_ACL_OTHER, 0, nullptr}});
        // A missing directory is created with the descriptor.
        ASSERT_EQ(sysutl_acl_set_nt_sd(dir.c_str(), 1, acl), 0);
        std::string file = dir + "/f";
        // The directory has to be set first, because the file is created inside it.
        ASSERT_EQ(sysutl_acl_set_nt_sd(file.c_str(), 0, acl), 0);
        for (const std::string &p : {dir, file}) {
            sysutl_acl_t back = nullptr;
            ASSERT_EQ(sysutl_acl_get_file(p.c_str(), 0, &back), 0) << p;
            int equal = 0;
            EXPECT_EQ(sysutl_acl_eq(acl, back, &equal), 0);
            EXPECT_EQ(equal, 1) << p;
            sysutl_acl_free(&back);
        }
        struct stat st;
        // 0750 comes from 7 for the owner, 5 for the owning group and 0 for others. The named
        // group's 4 does not appear in it.
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        // The owner's and group's rights show in the mode bits.
        EXPECT_EQ(st.st_mode & 0777, 0750u);
        // Unlike sysutl_acl_set_nt_sd above, this call does not create a missing path but returns
        // 2.
        EXPECT_EQ(sysutl_acl_set_file(path("missing").c_str(), 0, acl), 2);
        sysutl_acl_t none = nullptr;
        EXPECT_EQ(sysutl_acl_get_file(path("missing").c_str(), 0, &none), 2);
        EXPECT_EQ(sysutl_acl_get_file(nullptr, 0, &none), EINVAL);
        sysutl_acl_free(&acl);
        ntsd_force_sidecar(previous);
    }
}

TEST_F(SysutlAcl, ProtectionEditsTheAclInPlaceByPosition)
{
    std::string f = path("f");
    sysutl_acl_t acl = make_acl({{SYSUTL_ACL_USER_OBJ, 6, root_.p()},
                                 {SYSUTL_ACL_GROUP_OBJ, 4, root_group_.p()},
                                 {SYSUTL_ACL_GROUP, 4, daemon_group_.p()},
                                 {SYSUTL_ACL_OTHER, 4, nullptr}});
    ASSERT_EQ(server_create_fsobj_acl(f.c_str(), nullptr, 0, acl, 0), 0);
    // The caller is the owner with the owning group. Zeroing the record first leaves no field
    // undefined.
    credutl_sid_credentials_t ids;
    memset(&ids, 0, sizeof ids);
    ids.user = root_.rec();
    ids.group = root_group_.rec();
    // Group and others gain write; the owner loses it.
    ASSERT_EQ(server_protect_fsobj_acl(f.c_str(), &ids, 0200, 022, 1, nullptr), 0);
    sysutl_acl_t back = nullptr;
    ASSERT_EQ(sysutl_acl_get_file(f.c_str(), 0, &back), 0);
    // One flag per entry, 1 if it may write. 0200 is taken away and 022 is given, so the owner
    // goes from 6 to 4 and the others from 4 to 6. The named group gains write along with the
    // owning group.
    std::vector<int> writes;
    sysutl_acl_entry_t e = nullptr;
    int rc = sysutl_acl_get_entry(back, SYSUTL_ACL_FIRST_ENTRY, &e);
    while (rc == 0 && e) {
        sysutl_acl_permset_t p = nullptr;
        sysutl_acl_get_permset(e, &p);
        // FILE_WRITE_DATA: the owner keeps DELETE from its extra rights.
        writes.push_back((*static_cast<uint32_t *>(p->object) & 0x2u) != 0);
        sysutl_acl_free(&p);
        sysutl_acl_free(&e);
        rc = sysutl_acl_get_entry(back, SYSUTL_ACL_NEXT_ENTRY, &e);
    }
    // The list holds the ACEs in reverse: others, the groups, the owner.
    EXPECT_EQ(writes, (std::vector<int>{1, 1, 1, 0}));
    // This caller is neither the owner nor in the owning group. Its group is the named one, so
    // access has to come from that entry or from the one for others.
    Sid member = uid_sid(3);
    credutl_sid_credentials_t caller;
    memset(&caller, 0, sizeof caller);
    caller.user = member.rec();
    caller.group = daemon_group_.rec();
    int allowed = 0;
    EXPECT_EQ(server_check_fsobj_access_acl(f.c_str(), &caller, 0, &allowed), 0);
    EXPECT_EQ(allowed, 1);
    sysutl_acl_free(&back);
    sysutl_acl_free(&acl);
}

TEST_F(SysutlAcl, ForeignObjectsStopTheProcess)
{
    // The first 32-bit word of an entry's object is its magic number. Once it is zeroed, the next
    // call on the entry must abort instead of reading the object. The ACL is built inside the
    // statement because that part runs in the child process.
    EXPECT_DEATH(
        {
            sysutl_acl_t acl = make_acl({{SYSUTL_ACL_OTHER, 4, nullptr}});
            sysutl_acl_entry_t e = nullptr;
            sysutl_acl_get_entry(acl, SYSUTL_ACL_FIRST_ENTRY, &e);
            *static_cast<uint32_t *>(e->object) = 0;
            int tag;
            sysutl_acl_get_tag_type(e, &tag);
        },
        "data_p->aclnt_magic == NT_ACLENT_MAGIC");
    // The same check on the ACL object: even releasing it verifies the magic number first.
    EXPECT_DEATH(
        {
            sysutl_acl_t acl = make_acl({});
            *static_cast<uint32_t *>(acl->object) = 0;
            sysutl_acl_free(&acl);
        },
        "nt_acl_p->ent_magic == NT_ACL_MAGIC");
}

} // namespace
