// Status texts, the errno mappings and the catalogues' message ids.
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "ks/imsg.h"
#include "tbs/tbs_status.h"

namespace {

// Covers the ways a status finds its text: its own table entry, the system's text for an errno,
// EIO's text as a fallback, or a sentence quoting the number.
TEST(TbsStatus, Texts)
{
    // Expected system texts come from imsg_strerror, so the rows do not depend on the platform's
    // wording. Each is copied into a string and cannot change while later rows are built.
    struct Case {
        tbs_status_t status;
        std::string text;
    } cases[] = {
        {1050, "database updated but a file system operation failed"}, // a table status, not errno 1050-1050
        {1060, imsg_strerror(EIO)},    // in 1051-1089 but in neither table: EIO's text
        {0, imsg_strerror(0)},
        {-1, imsg_strerror(EIO)},
        {2000, "Unrecognized status \"2000\" (from a newer server?)"},
        {1001, "error detected by Quorvel subsystem"},
        {1036, "view storage directory or control files unavailable --\nadditional information may be "
               "present in the view server host's view log"},
        {1083, imsg_strerror(ELOOP)},
        {ENOENT, imsg_strerror(ENOENT)},
        {100023, "unable to encode character"},
        {100016, "Unrecognized status \"100016\" (from a newer server?)"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(tbs_strerror(c.status), c.text) << c.status;
}

// The first table must hold in both directions. The second lists statuses that map to an errno
// which does not map back to them.
TEST(TbsStatus, ErrnoMappingsBySymbolicName)
{
    struct Case {
        int err;
        tbs_status_t status;
    } both_ways[] = {
        {EPERM, 1051},  {ENOENT, 1052},  {EIO, 1055},    {ENXIO, 1056},  {ENOMEM, 1062},
        {EACCES, 1063}, {EBUSY, 1088},   {EEXIST, 1067}, {EXDEV, 1068},  {ENODEV, 1069},
        {ENOTDIR, 1070}, {EISDIR, 1071}, {EINVAL, 1072}, {EFBIG, 1077},  {ENOSPC, 1078},
        {EROFS, 1080},  {EMLINK, 1081},  {ENAMETOOLONG, 1084}, {ENOTEMPTY, 1085},
        {ECANCELED, 1046}, {ELOOP, 1083}, {EPFNOSUPPORT, 1089}, {ESTALE, 1087},
    };
    for (const Case &c : both_ways) {
        EXPECT_EQ(tbs_errno2status(c.err), c.status) << c.err;
        EXPECT_EQ(tbs_status2errno(c.status), c.err) << c.status;
    }
    EXPECT_EQ(tbs_errno2status(ENOSYS), 1001) << "unlisted numbers";
    // Zero is no success value in this direction: it becomes 1001 like any unlisted number. The
    // reverse direction does map 0 to 0, so errno should be converted only after a real failure.
    EXPECT_EQ(tbs_errno2status(0), 1001);

    // Several statuses share an errno: 1012 gives ENOENT, but ENOENT gives 1052. Numbers such as
    // 500 and -7 pass through unchanged, while -1 becomes EIO.
    struct Reverse {
        tbs_status_t status;
        int err;
    } reverse[] = {
        {0, 0},          {1012, ENOENT}, {1013, ESTALE}, {1020, EROFS}, {1023, EIO},
        {-1, EIO},       {1102, ENOMEM}, {1101, EIO},    {1104, EINVAL}, {1107, ENOSPC},
        {1060, EIO},     {500, 500},     {-7, -7},       {100001, EIO},
    };
    for (const Reverse &r : reverse)
        EXPECT_EQ(tbs_status2errno(r.status), r.err) << r.status;
}

// Ids have gaps, so a row cannot be computed from an id by subtracting one; the ids array has to
// be consulted.
TEST(TbsStatus, CatalogueIdsFollowTheRows)
{
    const imsg_msg_table *set1 = _tbs_cmsg_tbs_msg_table_adr();
    // Stops the test if the count is wrong, because the checks below index rows up to 177.
    ASSERT_EQ(IMSG_TABLE_ROWS(set1), 178);
    ASSERT_EQ(IMSG_TABLE_SET(set1), 1);
    // Most neighbouring pairs enclose a gap: rows 86 and 87 carry ids 87 and 89, so 88 is unused.
    struct Case {
        int row, id;
    } ids[] = {{0, 1},     {86, 87},   {87, 89},   {111, 113}, {112, 117}, {133, 138}, {134, 140},
               {139, 145}, {140, 149}, {141, 150}, {142, 152}, {170, 180}, {171, 182}, {173, 184},
               {174, 186}, {177, 189}};
    for (const Case &c : ids)
        EXPECT_EQ(set1->ids[c.row], c.id) << c.row;
    EXPECT_STREQ(set1->formats[48], "Expected configuration record format %d, found %d.\n");
    // The literal is split after \x01 because a hex escape takes in every hex digit that follows,
    // and "1B" or "0B" would become part of it.
    EXPECT_STREQ(set1->formats[137], "Cannot access VOB containing replica \x01\x01"
                                     "1B\"%s\"\x01\x01"
                                     "0B: %s\n");

    const imsg_msg_table *set3 = _tbs_tbs_msg_table_adr();
    ASSERT_EQ(IMSG_TABLE_ROWS(set3), 36);
    ASSERT_EQ(IMSG_TABLE_SET(set3), 3);
    EXPECT_EQ(set3->ids[34], 35);
    // The last row jumps from 35 to 39, leaving ids 36 to 38 unused.
    EXPECT_EQ(set3->ids[35], 39);
    EXPECT_STREQ(set3->formats[12], "type %u");
}

} // namespace
