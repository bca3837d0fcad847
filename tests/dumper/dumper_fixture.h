// A view database with at least one record of every kind the dump writes,
// built through the record layer on top of the small VOB name space of the
// view database's own tests (vns_fixture.h):
//   - two VOBs (the second with its setwork and hard-link bit);
//   - a VOB directory inode and its entries: "a b" (hijacked), "new\nline",
//     a name with bytes >= 0x80 that is a hard link, a white-out;
//   - a file inode of 5 GiB with a long container text and a 34-byte owner
//     SID, and a link inode with a 1023-byte text;
//   - two configuration records, the second referring to the first and to
//     the second VOB;
//   - a view record; the name space gains a checked-out element, a stale
//     version, a 5 GiB version, a name with a newline and a byte >= 0x80,
//     and a symbolic link with a 1023-byte text.
#ifndef DUMPER_DUMPER_FIXTURE_H
#define DUMPER_DUMPER_FIXTURE_H

#include <sys/stat.h>

#include <string>
#include <vector>

#include "odfs/tnadb/tnagent_db_dump.h"
#include "odfs/tnadb/tnagent_vns_db.h"
#include "odfs/tnadb/tnagent_vns_scope.h"
#include "support/test_support.h"
#include "tnadb/vns_fixture.h"

namespace dumpertest {

inline std::string oid_text(const tbs_oid_t &o)
{
    char b[TBS_UUID_STR_SIZE];
    return tbs_oid_to_str(&o, b);
}
inline std::string uuid_text(const tbs_uuid_t &u)
{
    char b[TBS_UUID_STR_SIZE];
    return tbs_uuid_to_str(&u, b);
}

class DumpDbTest : public tnadbtest::VnsTest {
protected:
    enum : uint32_t {
        DIR_INODE = 500, FILE_INODE, LINK_INODE,
        CR1_DO = 600, CR2_DO1, CR2_DO2,
        BIG_ELEM = 700, BIG_VER, ODD_ELEM, ODD_VER, LONG_LNK
    };
    static constexpr int64_t kFiveGiB = 5LL << 30;

    void SetUp() override
    {
        VnsTest::SetUp();
        if (HasFatalFailure()) return;
        long_text_.assign(1023, 'L');
        long_text_[0] = '/';
        long_text_[500] = ' ';
        container_.assign(100, 'c');

        std::memset(&vob2_uuid_, 0, sizeof vob2_uuid_);
        vob2_uuid_.time_low = 0xB0B2;
        ASSERT_EQ(tna_db_trans_start(1), 0);
        ASSERT_EQ(tna_db_vob_create(&vob2_uuid_, "host2:/vobs/two", &vob2_), 0);
        ASSERT_EQ(tna_db_vob_set_setwork_flag(vob2_, 1), 0);

        // VOB directory and view-private files.
        tbs_oid_t d = tnadbtest::vns_oid(DIR_INODE), f = tnadbtest::vns_oid(FILE_INODE),
                  l = tnadbtest::vns_oid(LINK_INODE);
        tbs_fstat_db_t da = tnadbtest::vns_attrs(TBS_FTYPE_DIR, 0755);
        ASSERT_EQ(tna_db_inode_create(vob_, &d, &da, 2, &vobdir_, nullptr), 0);
        ASSERT_EQ(tna_db_dir_create(vobdir_), 0);
        tbs_fstat_db_t fa = tnadbtest::vns_attrs(TBS_FTYPE_REG, 0640);
        fa.size = kFiveGiB;
        fa.usid.length = 34;
        fa.usid.type = 1;
        for (int i = 0; i < 32; ++i) fa.usid.data[i] = static_cast<uint8_t>(i + 1);
        fa.atime = {0x1234, 5};
        fa.xtime = {0x7777, 9};
        ASSERT_EQ(tna_db_inode_create(vob_, &f, &fa, 19, &file_, nullptr), 0);
        ASSERT_EQ(tna_db_inode_write_text(file_, container_.c_str()), 0);
        tbs_fstat_db_t la = tnadbtest::vns_attrs(TBS_FTYPE_LNK, 0777);
        ASSERT_EQ(tna_db_inode_create(vob_, &l, &la, 19, &link_, nullptr), 0);
        ASSERT_EQ(tna_db_inode_write_text(link_, long_text_.c_str()), 0);
        ASSERT_EQ(tna_db_dir_entry_create(vob_, vobdir_, "a b", file_, 0x200000, nullptr), 0);
        ASSERT_EQ(tna_db_dir_entry_create(vob_, vobdir_, "new\nline", link_, 0x20, nullptr), 0);
        ASSERT_EQ(tna_db_dir_entry_create(vob_, vobdir_, "\xe9t\xe9", file_, 0x800, nullptr), 0);
        ASSERT_EQ(tna_db_dir_entry_create(vob_, vobdir_, "gone", 0, 0, nullptr), 0);
        hijack1_ = tnadbtest::vns_oid(801);
        hijack2_ = tnadbtest::vns_oid(802);
        ASSERT_EQ(tna_db_hijack(vobdir_, "a b", &hijack1_, &hijack2_), 0);

        // Configuration records; the body holds a newline and NUL bytes.
        cr_body_ = std::string("cr\n\0body", 8);
        tbs_oid_t c1 = tnadbtest::vns_oid(CR1_DO);
        _tbs_cr_compressed_t b1 = {1, static_cast<uint32_t>(cr_body_.size()),
                                   reinterpret_cast<unsigned char *>(&cr_body_[0])};
        ASSERT_EQ(tna_db_cr_create(&c1, &vob_uuid_, 1, nullptr, 0, &b1, 0, 1), 0);
        tbs_oid_t c2[2] = {tnadbtest::vns_oid(CR2_DO1), tnadbtest::vns_oid(CR2_DO2)};
        tbs_uuid_t v2[2] = {vob_uuid_, vob2_uuid_};
        _tbs_cr_compressed_t b2 = {1, 0, nullptr};
        ASSERT_EQ(tna_db_cr_create(c2, v2, 2, &c1, 1, &b2, 0, 1), 0);
        ASSERT_EQ(tna_db_cr_add_vob_ref(c2, 2, &vob2_uuid_), 0);

        std::memset(&view_uuid_, 0, sizeof view_uuid_);
        view_uuid_.time_low = 0x7E7;
        ASSERT_EQ(tna_db_create_vns_view(&view_uuid_, 7), 0);
        ASSERT_EQ(tna_db_trans_end(1), 0);

        // Name space additions.
        elem(BIG_ELEM, 5);
        tbs_oid_t bv = tnadbtest::vns_oid(BIG_VER), be = tnadbtest::vns_oid(BIG_ELEM);
        tbs_fstat_db_t big = tnadbtest::vns_attrs(TBS_FTYPE_REG);
        big.size = kFiveGiB;
        ASSERT_EQ(tarn_db_create_version(vob_, src_, &bv, &be, 6, &time_, "big file", &big, nullptr, def_gn_, 0,
                                         &big_, nullptr, nullptr),
                  0);
        elem(ODD_ELEM, 5);
        odd_ = version(src_, ODD_VER, ODD_ELEM, 6, kOddName, nullptr, def_gn_);
        tbs_oid_t lo = tnadbtest::vns_oid(LONG_LNK);
        tbs_fstat_db_t lf = tnadbtest::vns_attrs(TBS_FTYPE_LNK);
        ASSERT_EQ(tarn_db_create_slink(vob_, src_, &lo, &time_, "long link", long_text_.c_str(), &lf, nullptr,
                                       def_gn_, &long_lnk_, nullptr),
                  0);
        tbs_oid_t av = tnadbtest::vns_oid(A_VER);
        ASSERT_EQ(tarn_db_elem_set_checkedout(vob_, a_elem_, &av, 1), 0);
        ASSERT_EQ(tarn_db_ver_set_stale(vob_, b_, 1), 0);
    }

    void TearDown() override
    {
        tna_db_dump_set_part_limit(0);
        VnsTest::TearDown();
    }

    // Name and bytes of a dump part in the current directory ("" when absent).
    static std::string part_file(int n)
    {
        std::string name = TNA_DB_DUMP_FILE;
        if (n > 0) name += "." + std::to_string(n);
        return name;
    }
    static std::string part(int n) { return korvid_test::read_file(part_file(n)); }
    static bool part_exists(int n)
    {
        struct stat st;
        return stat(part_file(n).c_str(), &st) == 0;
    }

    static constexpr const char *kOddName = "x\ny\xe9 z";
    std::string long_text_, container_, cr_body_;
    tbs_uuid_t vob2_uuid_{}, view_uuid_{};
    tbs_oid_t hijack1_{}, hijack2_{};
    uint32_t vob2_ = 0, vobdir_ = 0, file_ = 0, link_ = 0;
    uint32_t big_ = 0, odd_ = 0, long_lnk_ = 0;
};

} // namespace dumpertest

#endif
