// Server file objects: the descriptor layout byte for byte, reading it back,
// and the operations on files, directories and trees.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "ks/base_capture.h"
#include "ks/imsg.h"
#include "ks/ntsd.h"
#include "ks/server_id_nt.h"
#include "ks/srvfiles_support.h"
#include "support/test_support.h"

using namespace srvfiles_test;

namespace {

// The last parts of these SIDs show up little-endian in the byte layout test: 1000 is e8 03, 1001
// is e9 03, 555 is 2b 02 and 544 is 20 02. Changing a number here breaks that test.
const Sid kU("S-1-5-21-1-2-3-1000");
const Sid kG("S-1-5-21-1-2-3-1001");
const Sid kPG("S-1-5-21-1-2-3-555");
const Sid kAdmins("S-1-5-32-544");
// Kept as text because the tests compare these SIDs with the sid string of an Ace, not with SID
// bytes.
const char *const kNet = "S-1-5-2";
const char *const kAll = "S-1-1-0";

// Builds the input for server_build_sd. server_mode_to_masks fills the three masks from the mode
// and returns whether the group write bit is set, and that result becomes group_may_write.
server_protections_t prot_of(const Sid &owner, const Sid &group, int mode)
{
    server_protections_t p;
    memset(&p, 0, sizeof p);
    // The copy takes the full width of the field, not the length of this SID, so Sid::bytes must
    // be at least as large as owner and group.
    memcpy(p.owner, owner.bytes, sizeof p.owner);
    memcpy(p.group, group.bytes, sizeof p.group);
    p.group_may_write =
        static_cast<uint8_t>(server_mode_to_masks(mode, &p.owner_mask, &p.group_mask, &p.other_mask));
    return p;
}

// The self-relative descriptor of a built one (free()).
std::vector<unsigned char> build(const Sid &owner, const Sid &group, int mode, int is_dir,
                                 const Sid &pg = kPG)
{
    // The owner is passed twice, once inside the protections and once as a separate SID argument,
    // so tests using this helper cover the case where the two are equal.
    server_protections_t p = prot_of(owner, group, mode);
    void *sd = nullptr;
    // EXPECT is used because a fatal ASSERT needs a function returning void. After a failure self
    // stays null and len 0, which yields an empty vector.
    EXPECT_EQ(server_build_sd(&p, owner.p(), is_dir, pg.p(), &sd), 0u);
    void *self = nullptr;
    size_t len = 0;
    EXPECT_EQ(ntsd_make_self_relative(sd, &self, &len), 0u);
    // The built descriptor goes back through server_sd_free, while the self-relative copy is a
    // plain heap block for free(). The bytes are copied into the vector before that block is
    // released.
    server_sd_free(sd);
    std::vector<unsigned char> out(static_cast<unsigned char *>(self),
                                   static_cast<unsigned char *>(self) + len);
    free(self);
    return out;
}

// A self-relative descriptor from an ACE list, for shapes the builder never makes.
std::vector<unsigned char> by_hand(const std::vector<Ace> &aces, const Sid *owner, const Sid *group)
{
    // The ACL header and ACEs hold 16 and 32 bit fields that are accessed through the cast
    // pointer, hence the alignment. The ACL is built in place, so the list must fit 1024 bytes.
    alignas(4) unsigned char acl_buf[1024];
    ntsd_acl_t *acl = reinterpret_cast<ntsd_acl_t *>(acl_buf);
    ntsd_acl_init(acl, sizeof acl_buf, NTSD_ACL_REVISION);
    for (const Ace &a : aces) {
        Sid s(a.sid.c_str());
        EXPECT_EQ(ntsd_acl_add_ace(acl, a.type, a.flags, a.mask, s.p()), 0u);
    }
    ntsd_sd_abs_t sd;
    ntsd_sd_init(&sd);
    // A null owner or group leaves that field empty in the descriptor, which is how the tests get
    // the missing owner and missing group shapes.
    sd.owner = owner ? const_cast<unsigned char *>(owner->bytes) : nullptr;
    sd.group = group ? const_cast<unsigned char *>(group->bytes) : nullptr;
    sd.dacl = acl;
    // The control word must say that a DACL is present. Setting the dacl pointer alone does not
    // make it part of the self-relative copy.
    sd.control = NTSD_DACL_PRESENT;
    void *self = nullptr;
    size_t len = 0;
    EXPECT_EQ(ntsd_make_self_relative(&sd, &self, &len), 0u);
    std::vector<unsigned char> out(static_cast<unsigned char *>(self),
                                   static_cast<unsigned char *>(self) + len);
    free(self);
    return out;
}

TEST(ServerSd, FileOf0644IsByteExactAndReadsBack)
{
    // The setting is shared by the whole process and decides whether a leading ACE denies Network,
    // so it is fixed before any bytes are compared.
    server_enable_network_write(0);
    // Header (revision 1, control DACL present + self-relative, owner at 200,
    // group at 228, no SACL, DACL at 20), the DACL of six ACEs, owner, group.
    const char *golden =
        "01 00 04 80 c8 00 00 00 e4 00 00 00 00 00 00 00 14 00 00 00"
        "02 00 b4 00 06 00 00 00"
        "01 00 14 00 16 01 01 00 01 01 00 00 00 00 00 05 02 00 00 00"
        "00 00 24 00 89 00 12 00 01 05 00 00 00 00 00 05 15 00 00 00 01 00 00 00 02 00 00 00"
        "   03 00 00 00 e9 03 00 00"
        "00 00 14 00 89 00 12 00 01 01 00 00 00 00 00 01 00 00 00 00"
        "00 00 24 00 9f 01 1f 00 01 05 00 00 00 00 00 05 15 00 00 00 01 00 00 00 02 00 00 00"
        "   03 00 00 00 e8 03 00 00"
        "00 00 24 00 ff 01 1f 00 01 05 00 00 00 00 00 05 15 00 00 00 01 00 00 00 02 00 00 00"
        "   03 00 00 00 2b 02 00 00"
        "00 00 18 00 ff 01 1f 00 01 02 00 00 00 00 00 05 20 00 00 00 20 02 00 00"
        "01 05 00 00 00 00 00 05 15 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 e8 03 00 00"
        "01 05 00 00 00 00 00 05 15 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 e9 03 00 00";
    // The offsets can be checked by hand: the ACEs take 20 + 36 + 20 + 36 + 36 + 24 = 172 bytes,
    // with the 8 byte ACL header 180 (b4). The DACL starts at 20, so the owner lands at 200 (c8),
    // and its 28 bytes put the group at 228 (e4).
    std::vector<unsigned char> sd = build(kU, kG, 0644, 0);
    EXPECT_EQ(sd, hex(golden));
    EXPECT_EQ(ntsd_check(sd.data(), sd.size()), 0u);

    server_protections_t p;
    // Starts at 0 so that the -1 expected below proves the parser wrote it. A value of -1 means
    // that no shape rule was broken.
    int row = 0;
    ASSERT_EQ(server_parse_sd(sd.data(), 0, kPG.p(), &p, &row), 0u);
    EXPECT_EQ(row, -1);
    EXPECT_EQ(sid_text(p.owner), sid_text(kU.p()));
    EXPECT_EQ(sid_text(p.group), sid_text(kG.p()));
    EXPECT_EQ(server_masks_to_mode(p.owner_mask, p.group_mask, p.other_mask), 0644);
    EXPECT_EQ(p.owner_matches, 1);
    EXPECT_EQ(p.group_matches, 1);
    EXPECT_EQ(p.group_may_write, 0);
}

TEST(ServerSd, AceListsByCase)
{
    server_enable_network_write(0);
    const std::string u = sid_text(kU.p()), g = sid_text(kG.p()), pg = sid_text(kPG.p()),
                      adm = sid_text(kAdmins.p());
    // The owner mask for rw is the read and write masks plus 0xC0000: 0x120089 | 0x130116 |
    // 0xC0000 = 0x1F019F. It differs from full by 0x60, so an owner without the execute bit does
    // not get the full mask.
    const uint32_t full = 0x1F01FF, read = 0x120089, owner_rw = 0x1F019F;
    // Each Ace reads type, flags, mask, SID, and the order of the list is part of the expectation.
    // In the directory case flags 2 and 3 act on the directory and are inherited, while 9 is
    // inherit-only for files below it. Network and Administrators need one ACE with flags 3, the
    // others need a pair. When the group is the product group or Administrators, its full ACE
    // moves into the group's place and is not repeated at the end, so five ACEs remain.
    struct {
        const char *what;
        const Sid &group;
        int mode;
        int is_dir;
        std::vector<Ace> aces;
    } cases[] = {
        {"0664 file: the group may write, no deny", kG, 0664, 0,
         {{0, 0, 0x12019F, g}, {0, 0, read, kAll}, {0, 0, owner_rw, u}, {0, 0, full, pg},
          {0, 0, full, adm}}},
        {"0644 directory", kG, 0644, 1,
         {{1, 3, 0x10116, kNet}, {0, 2, read, g}, {0, 2, read, kAll}, {0, 2, owner_rw, u},
          {0, 2, full, pg}, {0, 9, 0xA0000000u, g}, {0, 9, 0xA0000000u, kAll},
          {0, 9, 0xE00D0000u, u}, {0, 9, 0x10000000u, pg}, {0, 3, full, adm}}},
        {"product group as group", kPG, 0640, 0,
         {{1, 0, 0x10116, kNet}, {0, 0, full, pg}, {0, 0, 0, kAll}, {0, 0, owner_rw, u},
          {0, 0, full, adm}}},
        {"Administrators as group", kAdmins, 0640, 0,
         {{1, 0, 0x10116, kNet}, {0, 0, full, adm}, {0, 0, 0, kAll}, {0, 0, owner_rw, u},
          {0, 0, full, pg}}},
    };
    for (const auto &c : cases) {
        std::vector<unsigned char> sd = build(kU, c.group, c.mode, c.is_dir);
        EXPECT_EQ(aces_of(sd.data()), c.aces) << c.what;
        server_protections_t p;
        // The row pointer is optional; null is accepted when the caller does not want to know
        // which rule failed.
        ASSERT_EQ(server_parse_sd(sd.data(), c.is_dir, kPG.p(), &p, nullptr), 0u) << c.what;
        EXPECT_EQ(sid_text(p.owner), u) << c.what;
        EXPECT_EQ(sid_text(p.group), sid_text(c.group.p())) << c.what;
    }
    // With network write on, nobody is denied.
    int previous = server_enable_network_write(1);
    EXPECT_EQ(previous, 0);
    // A 0644 file has the denied ACE first when network write is off, so an allowed ACE at index 0
    // shows that the deny was left out. The temporary vector lives until the end of this
    // statement, which keeps the data pointer valid.
    EXPECT_EQ(aces_of(build(kU, kG, 0644, 0).data())[0].type, NTSD_ACE_ALLOWED);
    EXPECT_EQ(server_enable_network_write(0), 1);
}

TEST(ServerSd, ModesRoundTrip)
{
    // Directories carry extra inherit-only ACEs with other masks, so the parser has to pick the
    // ones in force to get the same mode back.
    for (int is_dir : {0, 1}) {
        // The list includes 0, where owner, group and others have no bits, and modes such as 0070
        // and 0007 where a lower class has more rights than the owner. None of these may be lost
        // or merged on the way back.
        for (int mode : {0, 0400, 0600, 0640, 0644, 0664, 0666, 0700, 0750, 0755, 0775, 0777, 0444,
                         0111, 0070, 0007}) {
            std::vector<unsigned char> sd = build(kU, kG, mode, is_dir);
            server_protections_t p;
            ASSERT_EQ(server_parse_sd(sd.data(), is_dir, kPG.p(), &p, nullptr), 0u)
                << std::oct << mode << " dir " << is_dir;
            EXPECT_EQ(server_masks_to_mode(p.owner_mask, p.group_mask, p.other_mask), mode)
                << std::oct << mode << " dir " << is_dir;
            // The flag follows the group write bit alone: 0664 & 020 is non-zero and gives 1, 0644
            // & 020 is 0 and gives 0.
            EXPECT_EQ(p.group_may_write, (mode & 020) != 0);
        }
    }
}

TEST(ServerSd, ShapeFaultsNameTheirRow)
{
    const std::string u = sid_text(kU.p()), g = sid_text(kG.p()), pg = sid_text(kPG.p());
    const uint32_t full = 0x1F01FF;
    // Each entry breaks one rule and names the return code and row the parser must report for it.
    // A missing owner or group gives 1338, a wrong ACE gives 13, so the row is what tells the ACE
    // faults apart. Creator Owner is refused here because its flags are 0, meaning the ACE is in
    // force.
    struct {
        const char *what;
        std::vector<Ace> aces;
        bool owner, group;
        uint32_t rc;
        int row;
    } cases[] = {
        {"second allowed ACE not Everyone",
         {{0, 0, 0x120089, g}, {0, 0, 0x120089, u}, {0, 0, full, kAll}, {0, 0, full, pg}},
         true, true, 13, 51},
        {"denied ACE other than Network", {{1, 0, 0x10116, g}, {0, 0, full, kAll}}, true, true, 13, 49},
        {"Creator Owner in force", {{0, 0, full, "S-1-3-0"}}, true, true, 13, 52},
        {"no owner", {{0, 0, full, kAll}}, false, true, 1338, 46},
        {"no group", {{0, 0, full, kAll}}, true, false, 1338, 47},
        {"owner ACE is Everyone",
         {{0, 0, 0x120089, g}, {0, 0, 0x120089, kAll}, {0, 0, 0x120089, kAll}, {0, 0, full, pg}},
         true, true, 13, 56},
        {"no product-group ACE",
         {{0, 0, 0x120089, g}, {0, 0, 0x120089, kAll}, {0, 0, full, u}}, true, true, 13, 54},
    };
    for (const auto &c : cases) {
        std::vector<unsigned char> sd = by_hand(c.aces, c.owner ? &kU : nullptr, c.group ? &kG : nullptr);
        server_protections_t p;
        int row = 0;
        EXPECT_EQ(server_parse_sd(sd.data(), 0, kPG.p(), &p, &row), c.rc) << c.what;
        EXPECT_EQ(row, c.row) << c.what;
    }
    // A well-formed descriptor, so the failure below can come from nothing but the missing product
    // group.
    std::vector<unsigned char> good = build(kU, kG, 0644, 0);
    server_protections_t p;
    int row = 0;
    ks_base_test::Capture capture;
    // Without a product group SID the parser cannot judge the ACEs. It returns 1332 with row 45
    // and also logs a message, which the capture collects.
    EXPECT_EQ(server_parse_sd(good.data(), 0, nullptr, &p, &row), 1332u);
    EXPECT_EQ(row, 45);
    EXPECT_NE(capture.text().find("No group \"quorvel\" found"), std::string::npos);
    // The builder refuses what it cannot make.
    server_protections_t q = prot_of(kU, kG, 0644);
    void *sd = nullptr;
    EXPECT_EQ(server_build_sd(&q, kU.p(), 0, nullptr, &sd), 1332u);
    EXPECT_EQ(server_build_sd(nullptr, kU.p(), 0, kPG.p(), &sd), 87u);
    EXPECT_EQ(server_build_sd(&q, nullptr, 0, kPG.p(), &sd), 87u);
}

TEST(ServerSd, ModeAndMaskRules)
{
    uint32_t mo, mg, mx;
    EXPECT_EQ(server_mode_to_masks(0751, &mo, &mg, &mx), 0);
    // The owner digit 7 gives read, write and execute plus 0xC0000, in sum 0x1F01BF. Group digit 5
    // gets read and execute, and the other digit 1 execute alone. The extra 0xC0000 belongs to the
    // owner.
    EXPECT_EQ(mo, 0xC0000u | 0x120089u | 0x130116u | 0x1200A0u);
    EXPECT_EQ(mg, 0x120089u | 0x1200A0u);
    EXPECT_EQ(mx, 0x1200A0u);
    // The return value reports group write: 1 for 020, 0 for 0751 above, whose group digit is 5.
    EXPECT_EQ(server_mode_to_masks(020, &mo, &mg, &mx), 1);
    // Read needs FILE_READ_DATA and FILE_READ_EA with the standard bits.
    EXPECT_EQ(server_masks_to_mode(0x120009u, 0x120001u, 0x1F01FFu), 0407);
}

// Fixture for the tests that touch real files. It gives each test a sandbox directory and
// credentials made of the running user and group 1.
class ServerFsobj : public korvid_test::SandboxTest {
protected:
    void SetUp() override
    {
        // The base class has to run first, since it prepares the directory that dir_ and path()
        // refer to.
        korvid_test::SandboxTest::SetUp();
        server_enable_network_write(0);
        // Other users must be able to pass through the sandbox directory, because one test reaches
        // its files from a child running as another uid.
        chmod(dir_.c_str(), 0755);
        me_ = uid_sid(getuid());
        // A fixed group, so that tests can compare st_gid on disk with the plain number 1.
        group_ = gid_sid(1);
        ids_ = ids_of(me_, group_);
    }
    // Returns the mode bits on disk, or -1 when stat fails, a value that cannot equal an expected
    // mode.
    int mode_of(const std::string &p)
    {
        struct stat st;
        return stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
    }
    Sid me_, group_;
    credutl_sid_credentials_t ids_;
};

TEST_F(ServerFsobj, CreateGetAndRemoveWithAttributesOrSidecar)
{
    // Runs the same steps with the sidecar forced off and on, because callers must see the same
    // results wherever the descriptor is stored. The previous setting is put back at the end of
    // each pass.
    for (int sidecar : {0, 1}) {
        int previous = ntsd_force_sidecar(sidecar);
        std::string d = path(sidecar ? "side" : "attr"), f = d + "/data";
        ASSERT_EQ(server_create_fsobj(d.c_str(), &ids_, 0755, 1), 0);
        ASSERT_EQ(server_create_fsobj(f.c_str(), &ids_, 0640, 0), 0);
        ks_base_test::Capture capture;
        // An object that already exists is reported by EEXIST alone, with nothing logged, so
        // callers can treat it as a normal outcome.
        EXPECT_EQ(server_create_fsobj(f.c_str(), &ids_, 0640, 0), EEXIST);
        EXPECT_EQ(server_create_fsobj(d.c_str(), &ids_, 0755, 1), EEXIST);
        EXPECT_EQ(capture.text(), "");
        for (auto [p, want] : {std::pair<std::string, int>{d, 0755}, {f, 0640}}) {
            credutl_sid_credentials_t got;
            int mode = -1;
            ASSERT_EQ(server_get_fsobj_protections(p.c_str(), 0, &got, &mode), 0) << p;
            EXPECT_EQ(mode, want) << p;
            EXPECT_TRUE(credutl_sid_eq(&got.user, &ids_.user));
            EXPECT_TRUE(credutl_sid_eq(&got.group, &ids_.group));
            // The descriptor of a file or directory records one user and one group. Supplementary
            // groups do not come from here.
            EXPECT_EQ(got.ngroups, 0);
            // On disk: owner the process user, group from the SID, the mode.
            struct stat st;
            ASSERT_EQ(stat(p.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, getuid());
            EXPECT_EQ(st.st_gid, 1u);
            EXPECT_EQ(static_cast<int>(st.st_mode & 0777), want);
        }
        // Unlike EEXIST, a missing parent directory is logged as well as returned.
        EXPECT_EQ(server_create_fsobj(path("no/such/dir/x").c_str(), &ids_, 0644, 0), ENOENT);
        EXPECT_NE(capture.text().find("unable to create file"), std::string::npos);
        // Empties the capture so that the check for silence below covers the removals and not the
        // message just provoked.
        capture.clear();
        EXPECT_EQ(server_remove_fsobj(f.c_str()), 0);
        EXPECT_EQ(server_remove_fsobj(f.c_str()), ENOENT);
        // The directory goes last, after its file. A second removal of the file returns ENOENT
        // without logging.
        EXPECT_EQ(server_remove_fsobj(d.c_str()), 0);
        EXPECT_EQ(capture.text(), "");
        EXPECT_EQ(server_remove_fsobj(nullptr), EINVAL);
        ntsd_force_sidecar(previous);
    }
}

TEST_F(ServerFsobj, SidecarRecordOfAnotherOwnerOrModeDoesNotCount)
{
    int previous = ntsd_force_sidecar(1);
    std::string f = path("f");
    ASSERT_EQ(server_create_fsobj(f.c_str(), &ids_, 0640, 0), 0);
    credutl_sid_credentials_t got;
    int mode = -1;
    ASSERT_EQ(server_get_fsobj_protections(f.c_str(), 1, &got, &mode), 0);
    // A change behind the library's back (or a new file on a reused inode)
    // leaves the record behind: the plain descriptor of the mode answers.
    ASSERT_EQ(chmod(f.c_str(), 0604), 0);
    // The plain descriptor built from the mode does not have the shape that the protections reader
    // accepts, so the call fails instead of returning the stale 0640.
    EXPECT_EQ(server_get_fsobj_protections(f.c_str(), 1, &got, &mode), -1);
    void *sd = nullptr;
    ASSERT_EQ(server_get_file_sd(f.c_str(), &sd), 0u);
    std::vector<Ace> aces = aces_of(sd);
    server_sd_free(sd);
    // The plain descriptor has three ACEs, and the last is Everyone. The other digit of 0604 is 4,
    // which gives the read mask 0x120089.
    ASSERT_EQ(aces.size(), 3u);
    EXPECT_EQ(aces[2].sid, kAll);
    EXPECT_EQ(aces[2].mask, 0x120089u);
    // Going back to 0640 makes the record count again, which shows that the mismatch caused it to
    // be ignored, not deleted.
    ASSERT_EQ(chmod(f.c_str(), 0640), 0);
    EXPECT_EQ(server_get_fsobj_protections(f.c_str(), 1, &got, &mode), 0);
    EXPECT_EQ(mode, 0640);
    ntsd_force_sidecar(previous);
}

TEST_F(ServerFsobj, ProtectChangesModeOwnerAndReadOnly)
{
    std::string f = path("f"), d = path("d");
    ASSERT_EQ(server_create_fsobj(f.c_str(), &ids_, 0644, 0), 0);
    ASSERT_EQ(server_create_fsobj(d.c_str(), &ids_, 0700, 1), 0);
    credutl_sid_credentials_t keep;
    // Zeroing first leaves the supplementary group count at 0. The DONTCARE SIDs then tell the
    // library to leave user and group as they are.
    memset(&keep, 0, sizeof keep);
    keep.user = CREDUTL_SID_DONTCARE;
    keep.group = CREDUTL_SID_DONTCARE;
    // The remove bits are cleared first, then the add bits are set. For remove, -1 clears the
    // whole mode; for add, -1 adds nothing. The steps build on each other: 0644 & ~0222 = 0444,
    // then 0444 | 0200 = 0644. On the directory 0700 is replaced by 0775, and 0775 & ~020 = 0755.
    struct {
        const char *what;
        const std::string &p;
        int remove, add, want;
    } steps[] = {
        {"drop the write bits", f, 0222, -1, 0444},
        {"owner write back", f, 0, 0200, 0644},
        {"replace the whole mode", d, -1, 0775, 0775},
        {"take group write", d, 020, 0, 0755},
    };
    for (const auto &s : steps) {
        ASSERT_EQ(server_protect_fsobj(s.p.c_str(), &keep, s.remove, s.add), 0) << s.what;
        credutl_sid_credentials_t got;
        int mode = -1;
        ASSERT_EQ(server_get_fsobj_protections(s.p.c_str(), 1, &got, &mode), 0) << s.what;
        EXPECT_EQ(mode, s.want) << s.what;
        // The descriptor and the mode on disk are checked separately, because both have to follow
        // the change.
        EXPECT_EQ(mode_of(s.p), s.want) << s.what;
    }
    // A new group and owner replace the old ones.
    Sid daemon = uid_sid(1), daemon_group = gid_sid(2);
    credutl_sid_credentials_t other = ids_of(daemon, daemon_group);
    ASSERT_EQ(server_protect_fsobj(f.c_str(), &other, -1, 0600), 0);
    credutl_sid_credentials_t got;
    int mode = -1;
    ASSERT_EQ(server_get_fsobj_protections(f.c_str(), 1, &got, &mode), 0);
    // The recorded owner is the requested one even when the process lacks the privilege to change
    // the owner on disk.
    EXPECT_TRUE(credutl_sid_eq(&got.user, &other.user));
    EXPECT_TRUE(credutl_sid_eq(&got.group, &other.group));
    EXPECT_EQ(mode, 0600);
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    // The privileged process hands the object to its new owner.
    EXPECT_EQ(st.st_uid, getuid() == 0 ? 1u : getuid());
    EXPECT_EQ(st.st_gid, 2u);
    // Nothing asked, nothing done.
    EXPECT_EQ(server_protect_fsobj(f.c_str(), &keep, 0, -1), 0);
    EXPECT_EQ(server_protect_fsobj(nullptr, &keep, 0, 0), EINVAL);
}

TEST_F(ServerFsobj, AccessChecksByOwnerGroupAndOthers)
{
    std::string f = path("f");
    ASSERT_EQ(server_create_fsobj(f.c_str(), &ids_, 0640, 0), 0);
    Sid stranger = uid_sid(2), member = uid_sid(3), other_group = gid_sid(3);
    credutl_sid_credentials_t in_group = ids_of(member, other_group);
    // The member's own group is a different one, and the file's group appears in the supplementary
    // list alone. Read access therefore proves that this list is searched.
    in_group.ngroups = 1;
    in_group.groups[0] = group_.rec();
    struct {
        const char *who;
        credutl_sid_credentials_t ids;
        bool read, write;
    } cases[] = {
        {"owner", ids_, true, true},
        {"member of the group", in_group, true, false},
        {"anyone else", ids_of(stranger, other_group), false, false},
    };
    for (const auto &c : cases) {
        int allowed = -1;
        // The third argument selects the access: 1 asks for read, 0 for write. The return value
        // says whether the check could be made, the answer itself is in allowed, so both must be
        // looked at.
        ASSERT_EQ(server_check_fsobj_access(f.c_str(), &c.ids, 1, &allowed), 0) << c.who;
        EXPECT_EQ(allowed != 0, c.read) << c.who;
        ASSERT_EQ(server_check_fsobj_access(f.c_str(), &c.ids, 0, &allowed), 0) << c.who;
        EXPECT_EQ(allowed != 0, c.write) << c.who;
    }
    // A descriptor of another shape is refused as a protection error.
    std::string plain = path("plain");
    korvid_test::write_file(plain, "x");
    int allowed = -1;
    EXPECT_EQ(server_check_fsobj_access(plain.c_str(), &ids_, 1, &allowed), 13);
    // This variant expects another descriptor shape and refuses even the one that
    // server_create_fsobj wrote for f.
    EXPECT_EQ(server_check_fsobj_access_acl(f.c_str(), &ids_, 1, &allowed), 1336);
}

TEST_F(ServerFsobj, CheckProtectionsReportsWhatDiffers)
{
    std::string f = path("f");
    ASSERT_EQ(server_create_fsobj(f.c_str(), &ids_, 0644, 0), 0);
    int matches = -1;
    char *report = nullptr;
    ASSERT_EQ(server_check_fsobj_protections(f.c_str(), &ids_, 0644, &matches, &report), 0);
    // On a match no report is allocated, so there is nothing to free.
    EXPECT_EQ(matches, 1);
    EXPECT_EQ(report, nullptr);

    // The mode on disk is still 0644, so expecting 0444 must fail. A mismatch is not an error: the
    // call returns 0, sets matches to 0 and hands over a report that the caller frees.
    ASSERT_EQ(server_check_fsobj_protections(f.c_str(), &ids_, 0444, &matches, &report), 0);
    EXPECT_EQ(matches, 0);
    ASSERT_NE(report, nullptr);
    std::string text = report;
    free(report);
    EXPECT_NE(text.find("Expected protections:\n"), std::string::npos) << text;
    EXPECT_NE(text.find("mode:  0444  \n"), std::string::npos) << text;
    EXPECT_NE(text.find("mode:  0644  *WRONG*\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Needs readonly attribute set\n"), std::string::npos) << text;

    credutl_sid_credentials_t other = ids_of(uid_sid(2), group_);
    // A mode of -1 leaves the mode out of the comparison, so the report speaks of ownership and
    // contains no mode line.
    ASSERT_EQ(server_check_fsobj_protections(f.c_str(), &other, -1, &matches, &report), 0);
    EXPECT_EQ(matches, 0);
    // Constructing a string from a null pointer is undefined, so a missing report becomes empty
    // text and the test fails in the ordinary way.
    text = report ? report : "";
    free(report);
    EXPECT_NE(text.find("Expected ownership:\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("mode:"), std::string::npos) << text;
}

TEST_F(ServerFsobj, TreesAreProtectedAndRemoved)
{
    for (int sidecar : {0, 1}) {
        int previous = ntsd_force_sidecar(sidecar);
        std::string root = path(sidecar ? "tree_side" : "tree_attr");
        ASSERT_EQ(server_create_fsobj(root.c_str(), &ids_, 0755, 1), 0);
        ASSERT_EQ(server_create_fsobj((root + "/sub").c_str(), &ids_, 0755, 1), 0);
        ASSERT_EQ(server_create_fsobj((root + "/sub/a").c_str(), &ids_, 0644, 0), 0);
        ASSERT_EQ(server_create_fsobj((root + "/b").c_str(), &ids_, 0444, 0), 0);
        {
            ks_base_test::Capture capture;
            // The first -1 and 0750 apply to directories, the second pair to files; -1 clears the
            // old mode, so /b goes from 0444 to 0640. Success here is 1, while the functions for
            // single objects return 0.
            EXPECT_EQ(server_protect_tree(root.c_str(), &ids_, &ids_, -1, 0750, -1, 0640, 0), 1);
            EXPECT_NE(capture.text().find("Protecting \"" + root + "/sub\"..."), std::string::npos)
                << capture.text();
        }
        EXPECT_EQ(mode_of(root + "/sub"), 0750);
        EXPECT_EQ(mode_of(root + "/b"), 0640);
        EXPECT_EQ(server_remove_tree(root.c_str(), 0), 0);
        EXPECT_EQ(access(root.c_str(), F_OK), -1);
        ntsd_force_sidecar(previous);
    }
}

TEST_F(ServerFsobj, NetworkDeniedAceIsRemovedOnce)
{
    std::string f = path("f");
    ASSERT_EQ(server_create_fsobj(f.c_str(), &ids_, 0644, 0), 0);
    // The result counts as a yes or no, not as an error code: 1 when a denied ACE was taken out, 0
    // when there was none left.
    EXPECT_EQ(server_remove_network_denied_ace(f.c_str()), 1);
    void *sd = nullptr;
    ASSERT_EQ(server_get_file_sd(f.c_str(), &sd), 0u);
    std::vector<Ace> aces = aces_of(sd);
    server_sd_free(sd);
    // Must be fatal, since the next line reads the first element.
    ASSERT_FALSE(aces.empty());
    EXPECT_EQ(aces[0].type, NTSD_ACE_ALLOWED);
    EXPECT_EQ(server_remove_network_denied_ace(f.c_str()), 0);
}

// Runs as root in CI: the checks that need another owner run in a child
// that has become uid 65534.
TEST_F(ServerFsobj, ForeignOwnerAndFailedRemovalKeepProtection)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs to change users";
    std::string d = path("locked"), f = d + "/f", secret = path("secret");
    ASSERT_EQ(mkdir(d.c_str(), 0777), 0);
    // mkdir applies the umask, so the mode is set again explicitly.
    ASSERT_EQ(chmod(d.c_str(), 0777), 0);
    Sid nobody = uid_sid(kNobody), nogroup = gid_sid(kNobody);
    credutl_sid_credentials_t theirs = ids_of(nobody, nogroup);
    ASSERT_EQ(server_create_fsobj(f.c_str(), &ids_, 0644, 0), 0);
    // The file is created for the running user first and then handed over, which gives it the
    // foreign owner that the rest of the test depends on.
    ASSERT_EQ(server_protect_fsobj(f.c_str(), &theirs, -1, 0644), 0);
    ASSERT_EQ(server_create_fsobj(secret.c_str(), &ids_, 0640, 0), 0);
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // The directory no longer lets anyone but root remove its entries.
    ASSERT_EQ(chmod(d.c_str(), 0555), 0);

    // The child's exit code names the step that failed: 1 when the owner cannot read and write its
    // own file, 2 when the 0640 file of another user is readable, 10 + err when removal gives
    // anything but EACCES. A removal that wrongly succeeds gives 10, so it cannot pass for the
    // expected 0.
    int rc = as_nobody([&] {
        if (access(f.c_str(), R_OK | W_OK) != 0)
            return 1;
        if (access(secret.c_str(), R_OK) == 0)
            return 2;
        int err = server_remove_fsobj(f.c_str());
        return err == EACCES ? 0 : 10 + err;
    });
    EXPECT_EQ(rc, 0);
    // The failed removal left the previous protection, not an open object.
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(st.st_uid, kNobody);
    credutl_sid_credentials_t got;
    int mode = -1;
    // The stored descriptor has to survive the failed removal too, with mode and owner unchanged,
    // not just the mode bits on disk.
    ASSERT_EQ(server_get_fsobj_protections(f.c_str(), 1, &got, &mode), 0);
    EXPECT_EQ(mode, 0644);
    EXPECT_TRUE(credutl_sid_eq(&got.user, &theirs.user));
    chmod(d.c_str(), 0777);
}

} // namespace
