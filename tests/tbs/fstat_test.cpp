// Stored file attributes: conversions, modes, access and dumps.
#include <cstring>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "tbs/tbs_fstat.h"

namespace {

// The size stays 0 from the memset. spare is set to 9 so that a conversion which drops it can be
// told from one that keeps it.
tbs_fstat_db_t sample_db()
{
    tbs_fstat_db_t db;
    std::memset(&db, 0, sizeof db);
    db.type = TBS_FTYPE_REG;
    db.mode = 0644;
    db.nlink = 1;
    db.spare = 9;
    db.usid = CREDUTL_SID_NOBODY;
    db.gsid = CREDUTL_SID_NOBODY;
    db.ino = 42;
    db.atime = {100, 1};
    db.mtime = {200, 2};
    db.ctime = {300, 3};
    db.xtime = {300, 3};
    return db;
}

// The output holds an unsigned 32-bit size, but the limit is the signed one: 2147483647 passes,
// while 2147483648 and negative sizes give 1077.
TEST(TbsFstat, LargeSizesRefusedOutputUntouched)
{
    struct Case {
        int64_t size;
        tbs_status_t want;
    } cases[] = {
        {5ll << 30, 1077}, {1ll << 31, 1077}, {-1, 1077}, {(1ll << 31) - 1, 0}, {0, 0},
    };
    for (const Case &c : cases) {
        tbs_fstat_db_t db = sample_db();
        db.size = c.size;
        tbs_fstat_t out;
        // The 0xAB fill reveals any byte written before a refusal.
        std::memset(&out, 0xAB, sizeof out);
        ASSERT_EQ(tbs_fstat_cvt_from_db(&db, 0, &out), c.want) << c.size;
        if (c.want != 0) {
            tbs_fstat_t untouched;
            std::memset(&untouched, 0xAB, sizeof untouched);
            EXPECT_EQ(std::memcmp(&out, &untouched, sizeof out), 0);
        } else {
            EXPECT_EQ(out.size, uint32_t(c.size));
            EXPECT_EQ(out.blksize, 1024u);
            EXPECT_EQ(out.uid, uint32_t(-2)) << "ids not mapped";
            EXPECT_EQ(out.ino, 42u);
        }
    }
}

// xtime is the later of mtime and ctime, with seconds compared before microseconds: {9, 999999}
// loses to {10, 5}. The size is widened without a sign, so 0xFFFFFFFF does not become -1, although
// tbs_fstat_cvt_from_db would refuse it on the way back.
TEST(TbsFstat, ToStoredFormXtimeIsTheLaterTime)
{
    tbs_fstat_t st;
    std::memset(&st, 0, sizeof st);
    st.size = 0xFFFFFFFFu;
    struct Case {
        ks_timeval_t mtime, ctime, xtime;
    } cases[] = {
        {{10, 5}, {10, 5}, {10, 5}},
        {{10, 5}, {10, 4}, {10, 5}},
        {{10, 5}, {9, 999999}, {10, 5}},
        {{10, 5}, {11, 0}, {11, 0}},
    };
    for (const Case &c : cases) {
        st.mtime = c.mtime;
        st.ctime = c.ctime;
        tbs_fstat_db_t db;
        ASSERT_EQ(tbs_fstat_cvt_to_db(&st, 0, &db), 0);
        EXPECT_EQ(db.xtime.tv_sec, c.xtime.tv_sec);
        EXPECT_EQ(db.xtime.tv_usec, c.xtime.tv_usec);
        EXPECT_EQ(db.size, 0xFFFFFFFFll) << "the 32-bit size, high word zero";
        EXPECT_EQ(db.spare, 0u);
        EXPECT_EQ(db.usid.type, CREDUTL_SID_TYPE_NOBODY);
    }
}

TEST(TbsFstat, FullFormKeepsEverythingButTheRoleMap)
{
    tbs_fstat_db_t db = sample_db();
    db.size = 1ll << 40;
    tbs_fstat_full_t full;
    ASSERT_EQ(tbs_fstat_cvt_to_full(&db, &full), 0);
    EXPECT_EQ(full.rolemap_dbid, 0u);
    EXPECT_EQ(full.spare, 9u);
    // The stored form has no place for this value, so setting 77 must not change any byte of the
    // result.
    full.rolemap_dbid = 77;
    tbs_fstat_db_t back;
    ASSERT_EQ(tbs_fstat_cvt_from_full(&full, &back), 0);
    EXPECT_EQ(std::memcmp(&back, &db, sizeof db), 0);
}

TEST(TbsFstat, ModeConversionsAndUmask)
{
    EXPECT_EQ(tbs_fmode_t_to_mode_t(01777), 0777u) << "sticky bit dropped";
    EXPECT_EQ(tbs_mode_t_to_fmode_t(06755), 06755u);
    EXPECT_EQ(tbs_mode_t_to_fmode_t(S_IFREG | 0644), 0644u);
    // The all-ones value passes through unmasked, unlike real modes, which lose their extra bits.
    EXPECT_EQ(tbs_fmode_t_to_mode_t(tbs_fmode_t(-1)), unsigned(-1));

    // The umask belongs to the whole process, so it is saved here and put back at the end for the
    // tests that follow.
    mode_t saved = umask(022);
    // Write permission is added only to classes that can read, and then the umask applies: 0444
    // becomes 0666, and 022 reduces that to 0644. With no umask, 0404 becomes 0606 because the
    // group cannot read.
    EXPECT_EQ(tbs_fmode_make_writable(0444), 0644u);
    EXPECT_EQ(tbs_umask_fmode(0777), 0755u);
    umask(0);
    EXPECT_EQ(tbs_fmode_make_writable(0404), 0606u);
    EXPECT_EQ(tbs_fmode_make_writable(0400), 0600u);
    umask(saved);
}

// Exactly one class decides, in the order owner, group, others, even if a later class would grant
// more. The result is that class's three bits, so 0500 gives the owner 5.
TEST(TbsFstat, OneClassAccess)
{
    credutl_sid_credentials_t cred;
    std::memset(&cred, 0, sizeof cred);
    credutl_unix_uid_to_sid(1000, &cred.user);
    credutl_unix_gid_to_sid(100, &cred.group);
    cred.ngroups = 1;
    credutl_unix_gid_to_sid(200, &cred.groups[0]);

    tbs_fstat_db_t db = sample_db();
    credutl_unix_uid_to_sid(1000, &db.usid);
    credutl_unix_gid_to_sid(200, &db.gsid);
    db.mode = 0077;
    EXPECT_EQ(tbs_access_fstat_cred(&db, &cred), 0) << "owner gets nothing from group or other bits";
    db.mode = 0500;
    EXPECT_EQ(tbs_access_fstat_cred(&db, &cred), 5);

    credutl_unix_uid_to_sid(1, &db.usid);
    db.mode = 0460;
    // Group 200 is not the primary group, 100, but is found in the list, so the middle digit
    // applies.
    EXPECT_EQ(tbs_access_fstat_cred(&db, &cred), 6) << "group class through the list";
    credutl_unix_gid_to_sid(300, &db.gsid);
    db.mode = 0771;
    EXPECT_EQ(tbs_access_fstat_cred(&db, &cred), 1) << "others";
}

TEST(TbsFstat, TypeNames)
{
    char buf[64];
    EXPECT_STREQ(tbs_ftype_to_str(TBS_FTYPE_DIR, buf), "directory");
    EXPECT_STREQ(tbs_ftype_to_str(TBS_FTYPE_NULL, buf), "null");
    EXPECT_STREQ(tbs_ftype_to_str(TBS_FTYPE_FIFO, buf), "named pipe");
    EXPECT_STREQ(tbs_ftype_to_str(9, buf), "type 9");
}

class TbsFstatFile : public korvid_test::SandboxTest {};

TEST_F(TbsFstatFile, FromFile)
{
    std::string file = path("f");
    korvid_test::write_file(file, "hello");
    // The mode is set by chmod, since the umask would affect a mode given at creation.
    chmod(file.c_str(), 04751);
    tbs_fstat_db_t db;
    int err = 0;
    ASSERT_EQ(tbs_get_fstat_db(file.c_str(), 1, &db, &err), 0);
    EXPECT_EQ(db.type, TBS_FTYPE_REG);
    EXPECT_EQ(db.mode, 04751u);
    EXPECT_EQ(db.size, 5);
    // With 1 as the second argument, the owner and inode number are not taken from the file.
    EXPECT_EQ(db.usid.type, CREDUTL_SID_TYPE_NOBODY);
    EXPECT_EQ(db.ino, 0u);
    EXPECT_GE(db.xtime.tv_sec, db.mtime.tv_sec);

    ASSERT_EQ(tbs_get_fstat_db(dir_.c_str(), 1, &db, &err), 0);
    EXPECT_EQ(db.type, TBS_FTYPE_DIR);

    // The return value only says that the call failed; the system's reason arrives in err.
    EXPECT_EQ(tbs_get_fstat_db(path("missing").c_str(), 1, &db, &err), 1);
    EXPECT_EQ(err, ENOENT);
}

TEST(TbsFstat, DumpsAndTruncation)
{
    // The dumps print local time, so the zone is fixed to make the expected text the same on every
    // machine.
    setenv("TZ", "UTC", 1);
    tzset();
    tbs_fstat_db_t db = sample_db();
    db.size = 1ll << 33;
    credutl_unix_uid_to_sid(1003, &db.usid);
    char buf[1024];
    ASSERT_EQ(tbs_format_fstat_db(&db, sizeof buf, buf), 0);
    EXPECT_EQ(std::string(buf),
              "ino: 42; type: 1; mode: 0644\nusid: UNIX:UID-1003\ngsid: NOBODY\nnlink: 1; size: 8589934592\n"
              "atime: Thu Jan  1 00:01:40 1970\nmtime: Thu Jan  1 00:03:20 1970\nctime: Thu Jan  1 00:05:00 1970");
    ASSERT_EQ(tbs_format_fstat_db_new(&db, sizeof buf, 1, buf), 0);
    EXPECT_NE(std::string(buf).find("ctime: Thu Jan  1 00:05:00 1970\n       (300.3)"), std::string::npos) << buf;
    // Truncation returns 1 but still leaves a terminated string: 19 characters plus the terminator
    // fill the 20 bytes.
    EXPECT_EQ(tbs_format_fstat_db(&db, 20, buf), 1);
    EXPECT_EQ(std::strlen(buf), 19u);

    tbs_fstat_full_t full;
    tbs_fstat_cvt_to_full(&db, &full);
    full.rolemap_dbid = 0x2a;
    ASSERT_EQ(tbs_format_fstat_full(&full, sizeof buf, buf), 0);
    EXPECT_NE(std::string(buf).find("rolemap dbid: 0x2a\n"), std::string::npos);
    EXPECT_EQ(tbs_format_fstat_full(&full, 10, buf), 1);

    tbs_fstat_t st;
    tbs_fstat_db_t small = sample_db();
    ASSERT_EQ(tbs_fstat_cvt_from_db(&small, 0, &st), 0);
    ASSERT_EQ(tbs_format_fstat(&st, sizeof buf, buf), 0);
    // The first 60 characters end inside the gid, so its last two digits are not compared. NOBODY
    // appears as 4294967294, which is -2 as an unsigned 32-bit number.
    EXPECT_EQ(std::string(buf).substr(0, 60), "ino: 42; type: 1; mode: 0644; uid: 4294967294; gid: 42949672");
}

} // namespace
