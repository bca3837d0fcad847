// Storage identity files: groups.sd bytes, identity write and read back,
// supplementary groups, the pending ownership change and the host file.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "ks/base_capture.h"
#include "ks/ntsd.h"
#include "ks/server_id_nt.h"
#include "ks/server_ident.h"
#include "ks/srvfiles_support.h"
#include "ks/sysutl.h"
#include "nt/ntregy.h"
#include "support/test_support.h"

using namespace srvfiles_test;

namespace {

TEST(ServerGroupsSd, BytesAndParsing)
{
    server_groups_t g;
    // Clears the unused SID slots and the rest of the structure; count then says how many entries
    // of sids are valid.
    memset(&g, 0, sizeof g);
    Sid owner("S-1-5-21-1-2-3-1000"), group("S-1-5-21-1-2-3-1001"), extra("S-1-5-21-1-2-3-1003");
    memcpy(g.owner, owner.bytes, sizeof g.owner);
    memcpy(g.group, group.bytes, sizeof g.group);
    g.count = 1;
    memcpy(g.sids[0], extra.bytes, sizeof g.sids[0]);
    void *sd = nullptr;
    // The result is already self-relative and is released with free(), unlike that of
    // server_build_sd, which has its own release function.
    ASSERT_EQ(server_build_groups_sd(&g, &sd), 0u);
    // Header, a DACL of one allowed ACE with mask 0, owner, group.
    const char *golden =
        "01 00 04 80 40 00 00 00 5c 00 00 00 00 00 00 00 14 00 00 00"
        "02 00 2c 00 01 00 00 00"
        "00 00 24 00 00 00 00 00 01 05 00 00 00 00 00 05 15 00 00 00 01 00 00 00 02 00 00 00"
        "   03 00 00 00 eb 03 00 00"
        "01 05 00 00 00 00 00 05 15 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 e8 03 00 00"
        "01 05 00 00 00 00 00 05 15 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 e9 03 00 00";
    // The layout adds up as follows: the DACL is 8 + 36 = 44 bytes (2c) from offset 20, so the
    // owner is at 64 (40), the group at 92 (5c), and the whole is 120 bytes. The mask is 0 because
    // the ACE lists a group and grants nothing.
    std::vector<unsigned char> want = hex(golden);
    // Fatal on purpose: with unequal lengths the memcmp below could read past the end.
    ASSERT_EQ(ntsd_length(sd), want.size());
    EXPECT_EQ(memcmp(sd, want.data(), want.size()), 0);

    // Readers skip Everyone, Creator Owner, the product group and what is
    // not an allowed ACE in force.
    alignas(4) unsigned char acl_buf[512];
    ntsd_acl_t *acl = reinterpret_cast<ntsd_acl_t *>(acl_buf);
    ntsd_acl_init(acl, sizeof acl_buf, NTSD_ACL_REVISION);
    Sid everyone("S-1-1-0"), creator("S-1-3-0"), pg("S-1-5-21-1-2-3-555");
    // Of these seven ACEs two survive, extra and owner, in their original order. The group SID
    // appears as a denied and as an inherit-only ACE, so it must be missing from the result. The
    // owner's SID is kept, because matching the descriptor's owner is no reason to skip an entry.
    ntsd_acl_add_ace(acl, NTSD_ACE_ALLOWED, 0, 0, everyone.p());
    ntsd_acl_add_ace(acl, NTSD_ACE_ALLOWED, 0, 0, extra.p());
    ntsd_acl_add_ace(acl, NTSD_ACE_DENIED, 0, 0, group.p());
    ntsd_acl_add_ace(acl, NTSD_ACE_ALLOWED, NTSD_INHERIT_ONLY, 0, group.p());
    ntsd_acl_add_ace(acl, NTSD_ACE_ALLOWED, 0, 0, creator.p());
    ntsd_acl_add_ace(acl, NTSD_ACE_ALLOWED, 0, 0, pg.p());
    ntsd_acl_add_ace(acl, NTSD_ACE_ALLOWED, 0, 0, owner.p());
    ntsd_sd_abs_t abs;
    ntsd_sd_init(&abs);
    abs.owner = owner.bytes;
    abs.group = group.bytes;
    abs.dacl = acl;
    abs.control = NTSD_DACL_PRESENT;
    void *self = nullptr;
    ASSERT_EQ(ntsd_make_self_relative(&abs, &self, nullptr), 0u);
    server_groups_t back;
    ASSERT_EQ(server_parse_groups_sd(self, pg.p(), &back), 0u);
    ASSERT_EQ(back.count, 2);
    EXPECT_EQ(sid_text(back.sids[0]), sid_text(extra.p()));
    EXPECT_EQ(sid_text(back.sids[1]), sid_text(owner.p()));
    EXPECT_EQ(sid_text(back.owner), sid_text(owner.p()));
    // Absolute, defaulted or DACL-less descriptors are refused.
    EXPECT_EQ(server_parse_groups_sd(&abs, pg.p(), &back), 1338u);
    // The dacl pointer stays set, but without the control bit the copy carries no DACL. The reader
    // reports 1336 for this, not an empty group list.
    abs.control = 0;
    void *no_dacl = nullptr;
    ASSERT_EQ(ntsd_make_self_relative(&abs, &no_dacl, nullptr), 0u);
    EXPECT_EQ(server_parse_groups_sd(no_dacl, pg.p(), &back), 1336u);
    free(no_dacl);
    // More groups than any writer makes is refused, never cut short.
    alignas(4) unsigned char big_buf[8 + 33 * 36];
    ntsd_acl_t *big = reinterpret_cast<ntsd_acl_t *>(big_buf);
    ntsd_acl_init(big, sizeof big_buf, NTSD_ACL_REVISION);
    for (int i = 0; i < 33; i++)
        ASSERT_EQ(ntsd_acl_add_ace(big, NTSD_ACE_ALLOWED, 0, 0, gid_sid(100 + i).p()), 0u);
    abs.dacl = big;
    // The bit was cleared for the case without a DACL and has to be set again, or this check would
    // fail for the wrong reason.
    abs.control = NTSD_DACL_PRESENT;
    void *many = nullptr;
    ASSERT_EQ(ntsd_make_self_relative(&abs, &many, nullptr), 0u);
    EXPECT_EQ(server_parse_groups_sd(many, pg.p(), &back), 1336u);
    free(many);
    free(self);
    free(sd);
}

// Fixture with an empty storage directory inside the sandbox, owned on disk by the running user,
// and the credentials the storage is to be given.
class ServerIdent : public korvid_test::SandboxTest {
protected:
    void SetUp() override
    {
        korvid_test::SandboxTest::SetUp();
        server_enable_network_write(0);
        storage_ = path("storage");
        ASSERT_EQ(mkdir(storage_.c_str(), 0755), 0);
        // When the tests run as root the storage goes to uid 1, so writing the identity involves a
        // real change of owner. Other users cannot give files away and keep their own uid.
        owner_ = uid_sid(getuid() == 0 ? 1 : getuid());
        group_ = gid_sid(1);
        ids_ = ids_of(owner_, group_);
    }
    std::string file(const char *leaf) const { return storage_ + "/" + leaf; }
    std::string storage_;
    Sid owner_, group_;
    credutl_sid_credentials_t ids_;
};

TEST_F(ServerIdent, WrittenIdentityReadsBack)
{
    credutl_sid_credentials_t ids = ids_;
    ids.ngroups = 3;
    ids.groups[0] = gid_sid(2).rec();
    // Groups no storage may list are dropped.
    ids.groups[1] = Sid("S-1-1-0").rec();
    ids.groups[2] = gid_sid(3).rec();
    ASSERT_EQ(server_write_ids(storage_.c_str(), nullptr, &ids, SERVER_IDS_GROUP_WRITE), 0);

    int mode = 0;
    credutl_sid_credentials_t back;
    // The product group must be passed in because the reader needs it to recognise the ACE shape
    // of identity.sd.
    ASSERT_EQ(server_read_ids(&mode, storage_.c_str(), nt_get_well_known_sid(1), &back), 0u);
    // SERVER_IDS_GROUP_WRITE accounts for the group write bit; an identity written with flags 0
    // reads back as 0755.
    EXPECT_EQ(mode, 0775);
    EXPECT_TRUE(credutl_sid_eq(&back.user, &ids.user));
    EXPECT_TRUE(credutl_sid_eq(&back.group, &ids.group));
    ASSERT_EQ(back.ngroups, 2);
    credutl_sid_t g2 = gid_sid(2).rec(), g3 = gid_sid(3).rec();
    EXPECT_TRUE(credutl_sid_eq(&back.groups[0], &g2));
    EXPECT_TRUE(credutl_sid_eq(&back.groups[1], &g3));

    credutl_sid_credentials_t got;
    // This call takes no product group from the caller, yet must arrive at the same user and
    // groups.
    ASSERT_EQ(server_get_ids(storage_.c_str(), &got), 0);
    EXPECT_TRUE(credutl_sid_eq(&got.user, &ids.user));
    EXPECT_EQ(got.ngroups, 2);

    // identity.sd holds the storage's owner and group in its header.
    void *sd = nullptr;
    ASSERT_EQ(server_read_sd_file(file("identity.sd").c_str(), &sd), 0u);
    EXPECT_EQ(sid_text(ntsd_owner(sd, nullptr)), sid_text(owner_.p()));
    EXPECT_EQ(sid_text(ntsd_group(sd, nullptr)), sid_text(group_.p()));
    free(sd);
    unsigned char pg[NT_SID_MAX_BYTES];
    // The product group can be recovered from the storage itself, which lets a caller read an
    // identity without knowing the group beforehand.
    ASSERT_EQ(server_find_process_group(storage_.c_str(), pg, sizeof pg), 0u);
    EXPECT_EQ(sid_text(pg), sid_text(nt_get_well_known_sid(1)));
    // Ten bytes cannot hold even a SID with one sub-authority, which takes 8 + 4 = 12, so the call
    // is refused instead of cutting the SID short.
    EXPECT_EQ(server_find_process_group(storage_.c_str(), pg, 10), 87u);

    struct stat st;
    ASSERT_EQ(stat(file("identity.sd").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
    if (getuid() == 0) {
        // The privileged writer finished the change itself.
        ASSERT_EQ(stat(storage_.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 1u);
        EXPECT_EQ(st.st_gid, 1u);
        // new.owner marks a change still to be completed, so it must be gone once the directory
        // has its new owner.
        EXPECT_EQ(access(file("new.owner").c_str(), F_OK), -1);
    }
}

TEST_F(ServerIdent, MissingFilesFallBack)
{
    credutl_sid_credentials_t back;
    // No identity files: the directory's own owner and group.
    ASSERT_EQ(server_get_ids(storage_.c_str(), &back), 0);
    credutl_sid_t me = uid_sid(getuid()).rec(), my_group = gid_sid(getgid()).rec();
    EXPECT_TRUE(credutl_sid_eq(&back.user, &me));
    EXPECT_TRUE(credutl_sid_eq(&back.group, &my_group));
    EXPECT_EQ(back.ngroups, 0);
    EXPECT_EQ(server_read_ids(nullptr, storage_.c_str(), nt_get_well_known_sid(1), &back), 2u);

    // identity.sd alone: no supplementary groups, no error.
    credutl_sid_credentials_t ids = ids_;
    ids.ngroups = 1;
    // One group is listed so that the count of 0 further down can be traced to the removed
    // groups.sd and not to an empty list.
    ids.groups[0] = gid_sid(2).rec();
    ASSERT_EQ(server_write_ids(storage_.c_str(), nullptr, &ids, 0), 0);
    ASSERT_EQ(server_remove_fsobj(file("groups.sd").c_str()), 0);
    int mode = 0;
    ks_base_test::Capture capture;
    ASSERT_EQ(server_read_ids(&mode, storage_.c_str(), nt_get_well_known_sid(1), &back), 0u);
    EXPECT_EQ(mode, 0755);
    EXPECT_EQ(back.ngroups, 0);
    EXPECT_TRUE(credutl_sid_eq(&back.user, &ids.user));
    // The missing groups.sd is not even logged.
    EXPECT_EQ(capture.text(), "");
}

TEST_F(ServerIdent, SupplementaryGroupsAreBounded)
{
    credutl_sid_credentials_t ids = ids_;
    // One below the limit of 32, so the first addition below fills the list and the second is
    // refused with 87 and a message.
    ids.ngroups = 31;
    for (int i = 0; i < 31; i++)
        ids.groups[i] = gid_sid(1000 + i).rec();
    ASSERT_EQ(server_write_ids(storage_.c_str(), nullptr, &ids, 0), 0);
    credutl_sid_t g32 = gid_sid(2000).rec(), g33 = gid_sid(2001).rec();
    ks_base_test::Capture capture;
    ASSERT_EQ(server_add_group_id(storage_.c_str(), &g32), 0);
    EXPECT_EQ(capture.text(), "");
    EXPECT_EQ(server_add_group_id(storage_.c_str(), &g33), 87);
    EXPECT_NE(capture.text().find("too many groups: unable to add group"), std::string::npos)
        << capture.text();
    capture.clear();
    // Taken before the repeated addition, to show that it leaves the file's bytes alone.
    std::string before = korvid_test::read_file(file("groups.sd"));
    // Group 1005 is already there, being one of 1000 to 1030 written above. Adding it again is
    // logged but counts as success.
    credutl_sid_t again = gid_sid(1005).rec();
    EXPECT_EQ(server_add_group_id(storage_.c_str(), &again), 0);
    std::string name = sysutl_gsid_to_group(&again, 0, nullptr);
    EXPECT_NE(capture.text().find("group \"" + name + "\" already added"), std::string::npos)
        << capture.text();
    EXPECT_EQ(korvid_test::read_file(file("groups.sd")), before);
    capture.clear();

    ASSERT_EQ(server_remove_group_id(storage_.c_str(), &again), 0);
    credutl_sid_credentials_t back;
    ASSERT_EQ(server_read_ids(nullptr, storage_.c_str(), nt_get_well_known_sid(1), &back), 0u);
    // The list was full at 32 and loses one entry. Removing the same group once more also returns
    // 0 and leaves a message.
    EXPECT_EQ(back.ngroups, 31);
    EXPECT_EQ(server_remove_group_id(storage_.c_str(), &again), 0);
    EXPECT_NE(capture.text().find("does not exist"), std::string::npos) << capture.text();
    credutl_sid_t everyone = Sid("S-1-1-0").rec();
    // An explicit request for a group no storage may list is an error, whereas server_write_ids
    // drops such a group from its list.
    EXPECT_EQ(server_add_group_id(storage_.c_str(), &everyone), EINVAL);
    // groups.sd stays read-only between changes, and can be opened to all.
    struct stat st;
    ASSERT_EQ(stat(file("groups.sd").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
    ASSERT_EQ(server_allow_add_group_id(storage_.c_str(), 1), 0);
    ASSERT_EQ(stat(file("groups.sd").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
}

TEST_F(ServerIdent, PendingOwnershipChange)
{
    credutl_sid_credentials_t me = ids_of(uid_sid(getuid()), gid_sid(getgid()));
    int changed = -1;
    // Nothing pending.
    EXPECT_EQ(server_take_ownership(storage_.c_str(), &changed), 1);
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(server_take_ownership(nullptr, &changed), 0);

    // A new.owner whose text names another SID than its owner ACE.
    ASSERT_EQ(server_write_new_owner(nullptr, storage_.c_str(), &me, &ids_), 0);
    std::string text = korvid_test::read_file(file("new.owner"));
    char sid_buf[NT_SID_TEXT_BYTES];
    std::string owner_text = nt_sid_to_str(owner_.p(), sid_buf, sizeof sid_buf);
    EXPECT_NE(text.find(" " + owner_text + "\n"), std::string::npos) << text;
    std::string other_text = sid_text(uid_sid(2).p());
    {
        // Opening for writing truncates the existing file and keeps its inode, so the text changes
        // while the file's protection still belongs to the old SID. The line is well formed, so
        // the refusal comes from the comparison and not from parsing.
        FILE *f = fopen(file("new.owner").c_str(), "w");
        ASSERT_NE(f, nullptr);
        fprintf(f, "someone %s\n", other_text.c_str());
        fclose(f);
    }
    ks_base_test::Capture capture;
    EXPECT_EQ(server_take_ownership(storage_.c_str(), &changed), 0);
    EXPECT_NE(capture.text().find("misprotected ownership file"), std::string::npos)
        << capture.text();
    capture.clear();

    // Text that is not two words.
    korvid_test::write_file(file("new.owner"), "lonely\n");
    EXPECT_EQ(server_take_ownership(storage_.c_str(), &changed), 0);
    EXPECT_NE(capture.text().find("corrupted ownership file"), std::string::npos) << capture.text();
    capture.clear();

    // A change to the owner the directory already has is complete at once.
    ASSERT_EQ(server_remove_new_owner(storage_.c_str()), 0);
    ASSERT_EQ(server_write_new_owner(nullptr, storage_.c_str(), &me, &me), 0);
    EXPECT_EQ(server_take_ownership(storage_.c_str(), &changed), 1);
    EXPECT_EQ(access(file("new.owner").c_str(), F_OK), -1);
    // Removing a new.owner that is already gone still returns 0, unlike server_remove_fsobj, which
    // reports ENOENT.
    EXPECT_EQ(server_remove_new_owner(storage_.c_str()), 0);
}

TEST_F(ServerIdent, HostFile)
{
    // Host data with an empty configuration directory: no alternate names.
    std::string data = path("data");
    // Parents come before children because mkdir creates one level at a time; the empty string
    // stands for the data directory itself.
    for (const char *d : {"", "/var", "/var/config"})
        mkdir((data + d).c_str(), 0755);
    ASSERT_EQ(ntregy_set_param(NTREGY_HostData, data.c_str(), nullptr), 0);
    char name[SERVER_HOSTNAME_BYTES];
    {
        ks_base_test::Capture capture;
        // The result has three values: 1 when the file names this host, 0 when it is missing or
        // holds no name, -1 when it names another host.
        EXPECT_EQ(server_validate_hostname(storage_.c_str(), name), 0);
        EXPECT_NE(capture.text().find("Unable to open"), std::string::npos) << capture.text();
    }
    const char *me = sysutl_myhostname();
    ASSERT_NE(me, nullptr);
    ASSERT_EQ(server_create_hostname_file(storage_.c_str(), me, &ids_), 0);
    EXPECT_EQ(korvid_test::read_file(file(".hostname")), std::string(me) + "\n");
    EXPECT_EQ(server_validate_hostname(storage_.c_str(), name), 1);
    EXPECT_STREQ(name, me);
    // Rewritten over the read-only file it left.
    ASSERT_EQ(server_create_hostname_file(storage_.c_str(), "elsewhere.invalid", &ids_), 0);
    EXPECT_EQ(server_validate_hostname(storage_.c_str(), name), -1);
    // The name is filled in on a mismatch as well, so the caller can say which host the storage
    // belongs to.
    EXPECT_STREQ(name, "elsewhere.invalid");
    korvid_test::write_file(file(".hostname"), "\n");
    chmod(file(".hostname").c_str(), 0644);
    EXPECT_EQ(server_validate_hostname(storage_.c_str(), name), 0);
}

} // namespace

namespace {

TEST_F(ServerIdent, ProductGroupIsReplacedThroughTheTree)
{
    // Group write is set so that the mode of 0775 checked below shows that the replacement keeps
    // the protection and swaps nothing but the product group.
    ASSERT_EQ(server_write_ids(storage_.c_str(), nullptr, &ids_, SERVER_IDS_GROUP_WRITE), 0);
    Sid fresh = gid_sid(5);
    ASSERT_EQ(server_replace_server_process_group(storage_.c_str(), nullptr, fresh.p()), 0);
    unsigned char pg[NT_SID_MAX_BYTES];
    // Reads the group back from the storage, which proves that the new SID was stored there.
    ASSERT_EQ(server_find_process_group(storage_.c_str(), pg, sizeof pg), 0u);
    EXPECT_EQ(sid_text(pg), sid_text(fresh.p()));
    int mode = 0;
    credutl_sid_credentials_t back;
    ASSERT_EQ(server_read_ids(&mode, storage_.c_str(), fresh.p(), &back), 0u);
    EXPECT_EQ(mode, 0775);
    EXPECT_TRUE(credutl_sid_eq(&back.user, &ids_.user));
    // Read with the old group the storage no longer parses.
    EXPECT_EQ(server_read_ids(&mode, storage_.c_str(), nt_get_well_known_sid(1), &back), 0u);
    EXPECT_EQ(mode, -1);
}

} // namespace
