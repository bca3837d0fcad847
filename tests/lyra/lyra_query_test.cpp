/*
 * Checks the two text queries, for the view-tag directory (command 11) and the version suffix
 * (command 20), from the block they send to the text they return. A query opens its device,
 * exchanges one block that carries its own result buffer, and closes the device again. Tests set
 * or inject the simulator's answer, then compare the returned status and text.
 */
#include "lyra/lyra_ioctl.h"
#include "lyra/lyra_query.h"
#include "lyra_test_util.h"

#include <cerrno>

namespace {

using lyra_test::le32;

class LyraQuery : public lyra_test::SimTest {};

// Builds the bytes a query should send: the 44-byte block, the record, then an empty result
// buffer. Command 11 gives 44 + 24 + 256 = 324 bytes.
std::string query_block(uint32_t cmd, uint32_t rec_size, uint32_t buf_size)
{
    std::string want;
    le32(want, cmd);
    le32(want, 0);                 // argument
    want.append(24, '\0');         // no pathname descriptors
    le32(want, rec_size);
    le32(want, 44);                // the record follows the block
    le32(want, 0);
    le32(want, 44 + rec_size);     // descriptor of the result buffer: pointer,
    le32(want, 0);                 // length 0,
    le32(want, buf_size);          // size
    // The descriptor above already fills the first 12 bytes of the record; the rest of it and the
    // whole buffer are zero.
    want.append(rec_size - 12 + buf_size, '\0');
    return want;
}

TEST_F(LyraQuery, RecordsGoldenBytesAndAnswers)
{
    sim_.set_viewtag_dir(1, "/view");
    sim_.set_vxsuffix(0, "@@dyn");
    std::string text;
    ASSERT_EQ(lyra_get_viewtag_dir(LYRA_AUVWROOT, &text), 0);
    EXPECT_EQ(text, "/view");
    ASSERT_EQ(lyra_get_vxsuffix(LYRA_DYVWROOT, &text), 0);
    EXPECT_EQ(text, "@@dyn");
    auto cmds = sim_.commands();
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0].device, 1);
    EXPECT_EQ(cmds[0].bytes, query_block(11, 24, 256));
    EXPECT_EQ(cmds[1].device, 0);
    EXPECT_EQ(cmds[1].bytes, query_block(20, 12, 1024));
    // Each query releases its device.
    int opens, fails;
    lyra_get_counts(0, &opens, &fails);
    EXPECT_EQ(opens, 0);
    lyra_get_counts(1, &opens, &fails);
    EXPECT_EQ(opens, 0);
}

TEST_F(LyraQuery, InterruptedExchangeIsRepeated)
{
    sim_.inject_errno(EINTR, 1);
    std::string text;
    ASSERT_EQ(lyra_get_viewtag_dir(LYRA_AUVWROOT, &text), 0);
    EXPECT_EQ(text, "/view");
    // The interrupted attempt is recorded too, so one repeat makes two commands.
    EXPECT_EQ(sim_.commands().size(), 2u);
    // Another error ends the query with its status.
    sim_.inject_errno(EIO, 1);
    EXPECT_EQ(lyra_get_vxsuffix(LYRA_AUVWROOT, &text), 1055);
}

TEST_F(LyraQuery, FailuresGiveStatuses)
{
    std::string text = "unchanged";
    sim_.inject_status(20, 1002, 1);
    EXPECT_EQ(lyra_get_vxsuffix(LYRA_AUVWROOT, &text), 1002);
    EXPECT_EQ(text, "unchanged");
    // Any status word of the driver passes through, a negative one too.
    sim_.inject_status(11, 0xFFFFFFFFu, 1);
    // The status word is returned as a signed int, so 0xFFFFFFFF becomes -1.
    EXPECT_EQ(lyra_get_viewtag_dir(LYRA_AUVWROOT, &text), -1);
    EXPECT_EQ(text, "unchanged");
    ASSERT_EQ(sim_.set_absent(LYRA_DYVWROOT, true), 0);
    lyra_test::Capture cap;
    // A query reports 1001 for a device that does not open, not the 1003 of the open call.
    EXPECT_EQ(lyra_get_viewtag_dir(LYRA_DYVWROOT, &text), 1001);
    EXPECT_EQ(cap.text(), "") << "the queries open quietly";
}

TEST_F(LyraQuery, UnterminatedDriverTextStopsAtTheBuffer)
{
    sim_.set_unterminated(true);
    sim_.set_viewtag_dir(1, "/v");
    std::string text;
    ASSERT_EQ(lyra_get_viewtag_dir(LYRA_AUVWROOT, &text), 0);
    // One byte of each buffer is kept for the terminator: 256 gives 255 characters, 1024 gives
    // 1023.
    EXPECT_EQ(text.size(), 255u);
    ASSERT_EQ(lyra_get_vxsuffix(LYRA_AUVWROOT, &text), 0);
    EXPECT_EQ(text.size(), 1023u);
}

} // namespace
