/*
 * Exercises the device layer under the queries: counted opens and closes, the message for a failed
 * open, and the exchange of command blocks with the driver. A test opens a handle for index 1
 * (LYRA_AUVWROOT) or 0 (LYRA_DYVWROOT), sends commands through it and compares the results with
 * what the simulator recorded. lyra_cmd builds the block from its arguments, while the last two
 * tests lay out the exchange buffer themselves and send it with lyra_mcb_cmd. Open and failure
 * counts are kept per index and outlast a single handle, so an open has to be paired with a close.
 */
#include "lyra/lyra_ioctl.h"
#include "lyra_test_util.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using lyra_test::Capture;
using lyra_test::le32;

class LyraIoctl : public lyra_test::SimTest {};

const char *kOpenFailure = "The LYRA file system is not installed or not loaded";

TEST_F(LyraIoctl, OpenCountKeepsTheDeviceOpenUntilTheLastClose)
{
    int st = -1, opens, fails;
    lyra_handle_t *a = lyra_view_root_open_type(LYRA_AUVWROOT, &st);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(st, 0);
    lyra_handle_t *b = lyra_view_root_open_type(LYRA_AUVWROOT, &st);
    // Both opens return the same record for the index; only the count tells them apart, so a close
    // must not be taken as the end of the record.
    ASSERT_EQ(b, a);
    lyra_get_counts(LYRA_AUVWROOT, &opens, &fails);
    EXPECT_EQ(opens, 2);

    EXPECT_EQ(lyra_view_root_close_type(LYRA_AUVWROOT, a), 0);
    lyra_get_counts(LYRA_AUVWROOT, &opens, &fails);
    EXPECT_EQ(opens, 1);
    // An ASSERT, because the command below needs the device to be open still.
    ASSERT_NE(a->fhandle, nullptr);
    // Still usable after the first close.
    int syserr, drv;
    EXPECT_EQ(lyra_cmd(a, &syserr, &drv, 49 /* IOD_NULL */, 0, nullptr, nullptr, 0, 0), 0);
    EXPECT_EQ(syserr, 0);

    EXPECT_EQ(lyra_view_root_close_type(LYRA_AUVWROOT, b), 0);
    lyra_get_counts(LYRA_AUVWROOT, &opens, &fails);
    EXPECT_EQ(opens, 0);
    // The record itself outlives the last close and may still be read; only its fhandle is
    // cleared.
    EXPECT_EQ(a->fhandle, nullptr);
}

TEST_F(LyraIoctl, CloseWithAnotherIndexRecordIsRefused)
{
    int st;
    lyra_handle_t *h1 = lyra_view_root_open_type(LYRA_AUVWROOT, &st);
    lyra_handle_t *h0 = lyra_view_root_open_type(LYRA_DYVWROOT, &st);
    ASSERT_TRUE(h1 && h0);
    // h1 belongs to index 1, so closing it as index 0, or as the unknown index 2, gives 1072. Both
    // counts must stay at 1 afterwards, or a later close would release a device still in use.
    EXPECT_EQ(lyra_view_root_close_type(LYRA_DYVWROOT, h1), 1072);
    EXPECT_EQ(lyra_view_root_close_type(2, h1), 1072);
    int o0, f0, o1, f1;
    lyra_get_counts(LYRA_DYVWROOT, &o0, &f0);
    lyra_get_counts(LYRA_AUVWROOT, &o1, &f1);
    EXPECT_EQ(o0, 1);
    EXPECT_EQ(o1, 1);
    // These two calls take no index: the first is given the record of index 1, the second that of
    // index 0.
    EXPECT_EQ(lyra_view_root_close_any(h1), 0);
    EXPECT_EQ(lyra_view_root_close(h0), 0);
    // Other indexes never open.
    EXPECT_EQ(lyra_view_root_open_type(2, &st), nullptr);
    EXPECT_EQ(st, 1003);
    EXPECT_EQ(lyra_view_root_open_type(-1, &st), nullptr);
}

TEST_F(LyraIoctl, NoLyraActsOnlyOnTheExactWord)
{
    // With the device absent, an open that got as far as trying it would raise the failure count.
    // The equal counts below thus show that the switch acts before the device is touched.
    ASSERT_EQ(sim_.set_absent(LYRA_DYVWROOT, true), 0);
    int st, opens, fails0, fails1;
    lyra_get_counts(LYRA_DYVWROOT, &opens, &fails0);
    setenv("KORVID_NO_LYRA", "TRUE", 1);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(lyra_view_root_open_type(i, &st), nullptr);
        EXPECT_EQ(st, 1003);
    }
    lyra_get_counts(LYRA_DYVWROOT, &opens, &fails1);
    EXPECT_EQ(fails1, fails0) << "the switch must not count as a failure";

    // Another case, a trailing space or a plain 1 leaves the driver in use.
    for (const char *v : {"true", "TRUE ", "True", "1"}) {
        setenv("KORVID_NO_LYRA", v, 1);
        lyra_handle_t *h = lyra_view_root_open_type(LYRA_AUVWROOT, &st);
        ASSERT_NE(h, nullptr) << v;
        EXPECT_EQ(lyra_view_root_close_type(LYRA_AUVWROOT, h), 0);
    }
    unsetenv("KORVID_NO_LYRA");
}

TEST_F(LyraIoctl, FailureMessageOncePerRunOfFailures)
{
    int st;
    Capture cap;
    // A success first resets the failure count of this process.
    lyra_handle_t *h = lyra_view_root_open_sil_type(LYRA_DYVWROOT, &st, 0);
    ASSERT_NE(h, nullptr);
    lyra_view_root_close_type(LYRA_DYVWROOT, h);
    ASSERT_EQ(sim_.set_absent(LYRA_DYVWROOT, true), 0);

    // The message needs two things at once: the failure count of the index going from 0 to 1, and
    // a silent argument of 0. A silent first failure uses up the run's only chance to print.
    EXPECT_EQ(lyra_view_root_open_sil_type(LYRA_DYVWROOT, &st, 1), nullptr); // silent: first failure
    EXPECT_EQ(lyra_test::count_of(cap.text(), kOpenFailure), 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(lyra_view_root_open_sil_type(LYRA_DYVWROOT, &st, 0), nullptr);
    EXPECT_EQ(st, 1003);
    EXPECT_EQ(lyra_test::count_of(cap.text(), kOpenFailure), 0) << "the run's first failure was the silent one";

    ASSERT_EQ(sim_.set_absent(LYRA_DYVWROOT, false), 0);
    // The variant without an index opens index 0, and its success ends the run of failures there.
    // Of the three failures that follow, the first alone prints, which makes the total 1.
    h = lyra_view_root_open_sil(&st, 0);
    ASSERT_NE(h, nullptr);
    lyra_view_root_close(h);
    ASSERT_EQ(sim_.set_absent(LYRA_DYVWROOT, true), 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(lyra_view_root_open_sil_type(LYRA_DYVWROOT, &st, 0), nullptr);
    EXPECT_EQ(lyra_test::count_of(cap.text(), kOpenFailure), 1) << cap.text();

    // open_any: both absent, index 1 on its first failure prints once more.
    ASSERT_EQ(sim_.set_absent(LYRA_AUVWROOT, true), 0);
    EXPECT_EQ(lyra_view_root_open_any(&st, 0), nullptr);
    // By now both indexes are past their first failure, so this second call adds nothing and the
    // total stays at 2.
    EXPECT_EQ(lyra_view_root_open_any(&st, 0), nullptr);
    EXPECT_EQ(lyra_test::count_of(cap.text(), kOpenFailure), 2) << cap.text();
}

// The command block and record as the simulator received them.
TEST_F(LyraIoctl, CommandBlockGoldenBytes)
{
    int st, syserr, drv;
    lyra_handle_t *h = lyra_view_root_open_type(LYRA_AUVWROOT, &st);
    ASSERT_NE(h, nullptr);
    // Bytes counting up from 0 make a shifted or swapped part of the record visible in the
    // comparison.
    unsigned char rec[52];
    for (unsigned i = 0; i < sizeof rec; ++i)
        rec[i] = static_cast<unsigned char>(i);
    // Bytes 20 to 23 form one little-endian word with the value 3, the kind that
    // sim_.invalidations(3) counts at the end.
    rec[20] = 3; // IOINVAL kind: whole view
    rec[21] = rec[22] = rec[23] = 0;
    // Each entry is text, length and size, where the size includes the terminator: 8 and 9 for
    // "/view/v1".
    lyra_pname_t pn[2] = {{"/view/v1", 8, 9}, {"obj", 3, 4}};
    sim_.clear_commands();
    EXPECT_EQ(lyra_cmd(h, &syserr, &drv, 5, 2, pn, rec, sizeof rec, sizeof rec), 0);
    EXPECT_EQ(syserr, 0);
    auto cmds = sim_.commands();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].device, 1);
    EXPECT_EQ(cmds[0].code, 0x96EE0u);
    // The block is eleven 4-byte words, 44 bytes in all. Pointers in it are offsets from the start
    // of the buffer: the record at 44, the first text at 44 + 52 = 96, the second at 108, and the
    // end at 108 + 4 = 112.
    std::string want;
    le32(want, 5);            // command
    le32(want, 2);            // argument
    le32(want, 96);           // first pathname: after the block (44) and record (52)
    le32(want, 8);
    le32(want, 9);
    le32(want, 108);          // second pathname: 96 + 9, aligned to 4
    le32(want, 3);
    le32(want, 4);
    le32(want, 52);           // record size
    le32(want, 44);           // record pointer
    le32(want, 0);            // status
    want.append(reinterpret_cast<char *>(rec), sizeof rec);
    // The explicit length is needed because the literal holds null bytes. The 16 bytes are 9 for
    // the first text with its terminator, 3 of padding and 4 for the second.
    want.append("/view/v1\0\0\0\0obj\0", 16);
    EXPECT_EQ(cmds[0].bytes, want);
    EXPECT_EQ(sim_.invalidations(3), 1);
    lyra_view_root_close_type(LYRA_AUVWROOT, h);
}

TEST_F(LyraIoctl, InvalidCommandsAreTracedAndStillSent)
{
    int st, syserr, drv;
    lyra_handle_t *h = lyra_view_root_open_type(LYRA_AUVWROOT, &st);
    ASSERT_NE(h, nullptr);
    imsg_set_trace_verbosity(3);
    imsg_set_trace_subsys("lyra");
    Capture cap;
    sim_.clear_commands();
    // Numbers on both sides of the known range, 0 and 66, come back as 1072, while 65 is still a
    // known command. The 1072 does not mean that nothing was sent: the simulator must have
    // received all three blocks.
    EXPECT_EQ(lyra_cmd(h, &syserr, &drv, 0, 0, nullptr, nullptr, 0, 0), 1072);
    EXPECT_EQ(lyra_cmd(h, &syserr, &drv, 66, 0, nullptr, nullptr, 0, 0), 1072);
    EXPECT_EQ(lyra_cmd(h, &syserr, &drv, 65, 0, nullptr, nullptr, 0, 0), 0);
    std::string t = cap.text();
    EXPECT_NE(t.find("lyra_cmd called; cmd=(invalid) (0), pname=((null), (null))"), std::string::npos) << t;
    EXPECT_NE(t.find("cmd=(invalid) (66)"), std::string::npos) << t;
    EXPECT_NE(t.find("cmd=LPC_MESSAGE (65)"), std::string::npos) << t;
    EXPECT_NE(t.find("lyra_cmd called\n"), std::string::npos) << t;
    auto cmds = sim_.commands();
    ASSERT_EQ(cmds.size(), 3u);
    EXPECT_EQ(cmds[0].word(0), 0u);
    EXPECT_EQ(cmds[1].word(0), 66u);
    // Switched off again so that tracing does not carry on past this test.
    imsg_set_trace_verbosity(0);
    lyra_view_root_close_type(LYRA_AUVWROOT, h);
    EXPECT_STREQ(lyra_cmd_name(1), "GET_VIEWINFO");
    // A retired number has a name of its own and is not reported as invalid.
    EXPECT_STREQ(lyra_cmd_name(55), "(RETIRED)");
    EXPECT_STREQ(lyra_cmd_name(-3), "(invalid)");
}

TEST_F(LyraIoctl, ExchangeFailuresReachTheCaller)
{
    int st, syserr, drv;
    lyra_handle_t *h = lyra_view_root_open_type(LYRA_AUVWROOT, &st);
    ASSERT_NE(h, nullptr);
    sim_.inject_errno(EIO, 1);
    errno = 0;
    // When the exchange itself fails, the result and drv are both -1 and the cause is in syserr
    // and errno. When the driver answers with a status, syserr is 0 and the status appears both as
    // the result and in drv. Callers need syserr to tell the two apart.
    EXPECT_EQ(lyra_cmd(h, &syserr, &drv, 49, 0, nullptr, nullptr, 0, 0), -1);
    EXPECT_EQ(syserr, EIO);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(drv, -1);
    // A driver status passes through as the result.
    sim_.inject_status(49, 1088, 1);
    EXPECT_EQ(lyra_cmd(h, &syserr, &drv, 49, 0, nullptr, nullptr, 0, 0), 1088);
    EXPECT_EQ(syserr, 0);
    EXPECT_EQ(drv, 1088);
    // Descriptor words that claim more than a 32-bit region can hold are
    // refused before anything is copied (the text is longer than the
    // exchange buffer's first allocation).
    std::string longtext(300, 'p');
    lyra_pname_t bad[2] = {{longtext.c_str(), 0xFFFFFFFFu, 0}, {nullptr, 0, 0}};
    sim_.clear_commands();
    EXPECT_EQ(lyra_cmd(h, &syserr, &drv, 49, 0, bad, nullptr, 0, 0), -1);
    EXPECT_EQ(syserr, ENAMETOOLONG);
    EXPECT_TRUE(sim_.commands().empty());
    // The device going away is a failed exchange, not a crash.
    ASSERT_EQ(sim_.set_absent(LYRA_AUVWROOT, true), 0);
    EXPECT_EQ(lyra_cmd(h, &syserr, &drv, 49, 0, nullptr, nullptr, 0, 0), -1);
    // Just a nonzero error is required here; which one is left open.
    EXPECT_NE(syserr, 0);
    lyra_view_root_close_type(LYRA_AUVWROOT, h);
}

// A caller-filled block with records whose own pointer words name texts:
// the mount model of the simulator behind it.
TEST_F(LyraIoctl, CallerFilledBlocksMountAndUnmount)
{
    int st;
    lyra_handle_t *h = lyra_view_root_open_type(LYRA_AUVWROOT, &st);
    ASSERT_NE(h, nullptr);
    // Sends one command with a record and returns the driver's status word. Regions are named by
    // their offset in the buffer, and m collects these offsets while the record and texts are
    // added. lyra_mcb_put has to come after the last change to m, since it is what writes the
    // block into the buffer.
    auto send = [&](uint32_t cmd, uint32_t rec_size, const char *vob) {
        lyra_xbuf_t xb;
        EXPECT_EQ(lyra_xbuf_init(&xb), 0);
        lyra_mcb m;
        std::memset(&m, 0, sizeof m);
        m.cmd = cmd;
        m.rec_size = rec_size;
        m.rec_ptr = lyra_xbuf_add(&xb, nullptr, rec_size);
        EXPECT_EQ(lyra_xbuf_add_text(&xb, "view1", &m.pn1), 0);
        // Both pathname descriptors may name the same text, so "view1" is stored once.
        m.pn2 = m.pn1;
        lyra_desc_t vd;
        EXPECT_EQ(lyra_xbuf_add_text(&xb, vob, &vd), 0);
        // The descriptor of the vob text sits at offset 8 of the record for command 36 and at
        // offset 0 for the others.
        lyra_xbuf_put_desc(&xb, m.rec_ptr + (cmd == 36 ? 8 : 0), &vd);
        lyra_mcb_put(&xb, &m);
        int syserr = -1;
        lyra_mcb_cmd(h, &xb, &syserr);
        EXPECT_EQ(syserr, 0);
        lyra_mcb back;
        // The answer is written into the same buffer. The command word must come back unchanged,
        // and the status in it is separate from syserr, which tells whether the exchange worked.
        lyra_mcb_get(&xb, &back);
        EXPECT_EQ(back.cmd, cmd);
        lyra_xbuf_free(&xb);
        return back.status;
    };
    // Command 36 mounts and 37 unmounts. Mounting twice gives 1067. A busy unmount gives 1088 and
    // leaves the mount in place, which is why the next one succeeds, and unmounting once more
    // gives 1072.
    EXPECT_EQ(send(36, 248, "/vobs/a"), 0u);
    EXPECT_EQ(send(36, 248, "/vobs/a"), 1067u);
    EXPECT_EQ(sim_.mounts().count("view1|/vobs/a"), 1u);
    sim_.set_busy("/vobs/a", true);
    EXPECT_EQ(send(37, 28, "/vobs/a"), 1088u);
    sim_.set_busy("/vobs/a", false);
    EXPECT_EQ(send(37, 28, "/vobs/a"), 0u);
    EXPECT_EQ(send(37, 28, "/vobs/a"), 1072u);
    // A record that does not fit the buffer is refused by the driver.
    EXPECT_EQ(send(36, 100, "/vobs/b"), 1072u);
    lyra_view_root_close_type(LYRA_AUVWROOT, h);
}

// The simulator's view tags and XSTAT answer, reached with records whose
// pointer words name regions of the exchange buffer.
TEST_F(LyraIoctl, ViewTagsAndXstatThroughTheSimulator)
{
    int st;
    lyra_handle_t *h = lyra_view_root_open_type(LYRA_AUVWROOT, &st);
    ASSERT_NE(h, nullptr);
    // Command 7 adds a view tag and 8 removes it. Each has its own record size, and in both the
    // record starts with the 12-byte descriptor of the tag. The status is read straight from its
    // place in the block.
    auto viewtag = [&](uint32_t cmd, const char *tag) {
        lyra_xbuf_t xb;
        EXPECT_EQ(lyra_xbuf_init(&xb), 0);
        lyra_mcb m;
        std::memset(&m, 0, sizeof m);
        m.cmd = cmd;
        m.arg = cmd == 8 ? 2 : 0;
        m.rec_size = cmd == 7 ? 108 : 12;
        m.rec_ptr = lyra_xbuf_add(&xb, nullptr, m.rec_size);
        lyra_desc_t d;
        EXPECT_EQ(lyra_xbuf_add_text(&xb, tag, &d), 0);
        lyra_xbuf_put_desc(&xb, m.rec_ptr, &d);
        lyra_mcb_put(&xb, &m);
        int syserr = -1;
        lyra_mcb_cmd(h, &xb, &syserr);
        EXPECT_EQ(syserr, 0);
        uint32_t status = lyra_xbuf_get32(&xb, LYRA_MCB_STATUS);
        lyra_xbuf_free(&xb);
        return status;
    };
    EXPECT_EQ(viewtag(7, "v1"), 0u);
    EXPECT_EQ(viewtag(7, "v1"), 1067u);
    EXPECT_EQ(sim_.view_tags().count("v1"), 1u);
    EXPECT_EQ(viewtag(8, "v1"), 0u);
    EXPECT_EQ(viewtag(8, "v1"), 1052u);
    EXPECT_TRUE(sim_.view_tags().empty());

    // Every field has its own fill byte, so an answer copied to the wrong offset cannot pass.
    korvid_sim::LyraSimXstat x;
    x.attrs = std::string(208, '\x5a');
    x.id1 = std::string(16, '\x01');
    x.id2 = std::string(16, '\x02');
    x.uuid = std::string(16, '\x03');
    x.value = 77;
    sim_.set_xstat(x);
    lyra_xbuf_t xb;
    ASSERT_EQ(lyra_xbuf_init(&xb), 0);
    lyra_mcb m;
    std::memset(&m, 0, sizeof m);
    m.cmd = 2;
    m.rec_size = 88;
    m.rec_ptr = lyra_xbuf_add(&xb, nullptr, 88);
    uint32_t attrs = lyra_xbuf_add(&xb, nullptr, 208);
    // The first word of the record holds the offset of the 208-byte region where the driver is to
    // put the attributes. The other values land in the record itself: id1 at 4 to 19, id2 at 20 to
    // 35, the number at 36 and uuid at 48 to 63.
    lyra_xbuf_put32(&xb, m.rec_ptr, attrs);
    lyra_mcb_put(&xb, &m);
    int syserr = -1;
    lyra_mcb_cmd(h, &xb, &syserr);
    ASSERT_EQ(syserr, 0);
    EXPECT_EQ(lyra_xbuf_get32(&xb, LYRA_MCB_STATUS), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(xb.data) + attrs, 208), x.attrs);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(xb.data) + m.rec_ptr + 4, 16), x.id1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(xb.data) + m.rec_ptr + 20, 16), x.id2);
    EXPECT_EQ(lyra_xbuf_get32(&xb, m.rec_ptr + 36), 77u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(xb.data) + m.rec_ptr + 48, 16), x.uuid);
    // A pointer word past the buffer is refused, not followed.
    lyra_xbuf_put32(&xb, m.rec_ptr, xb.len);
    lyra_mcb_cmd(h, &xb, &syserr);
    EXPECT_EQ(lyra_xbuf_get32(&xb, LYRA_MCB_STATUS), 1072u);
    lyra_xbuf_free(&xb);
    lyra_view_root_close_type(LYRA_AUVWROOT, h);
}

} // namespace
