// The agent's driver commands against the driver simulator: the records
// byte by byte, the status mapping and the retry of interrupted exchanges.
#include "odfs/tarn_agent/TNAgent_LYRA_Ioctl.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "lyra/lyra_test_util.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "ks/sysutl.h"
#include "tbs/tbs_status.h"

namespace {

using lyra_test::le32;

const char *kUuid = "0a1b2c3d.4e5f6071.8293.a4:b5:c6:d7:e8:f9";

// Tests call io_, then compare what the simulator received, byte by byte, with the expected
// record, and the simulator's own state with the expected effect.
class LyraIoctlAgent : public lyra_test::SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        // This directory and the tag "vw01" form the "/view/vw01" that InvalidationRecords expects
        // in the header.
        sim_.set_viewtag_dir(1, "/view");
        view_.reset(TNAgent_View::create_new(path("stg"), path("cache"), kUuid, "vw01", "unix", "tarn", 0));
        io_.reset(new TNAgent_LYRA_Ioctl(view_.get()));
        // As the view does while it is registered: the driver keeps what a
        // handle registered only while that handle is open.
        int st = 0;
        device_ = lyra_view_root_open_type(LYRA_AUVWROOT, &st);
        ASSERT_NE(device_, nullptr);
    }
    void TearDown() override
    {
        // The handle is closed before the base class takes down its part of the fixture.
        release_device();
        SimTest::TearDown();
    }
    void release_device()
    {
        if (device_)
            lyra_view_root_close_type(LYRA_AUVWROOT, device_);
        // Clearing the pointer lets tests close the handle early: the second call, from TearDown,
        // then does nothing.
        device_ = nullptr;
    }
    // The exchange buffer of the last command the simulator received.
    std::string last()
    {
        auto c = sim_.commands();
        return c.empty() ? std::string() : c.back().bytes;
    }
    static uint32_t w(const std::string &b, size_t off)
    {
        // Little-endian, built from the highest byte down: bytes 0c 00 f8 00 give 0x00F8000C. The
        // cast keeps bytes of 0x80 and above from being sign-extended.
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i)
            v = (v << 8) | static_cast<unsigned char>(b[off + i]);
        return v;
    }
    // The text a descriptor at off names, checked against its length and size.
    static std::string text(const std::string &b, size_t off)
    {
        // A descriptor is three words: the offset from the start of the buffer, the length without
        // the closing zero, and the size with it. "vw01" at offset 56 is 56, 4, 5.
        uint32_t p = w(b, off), n = w(b, off + 4), size = w(b, off + 8);
        EXPECT_EQ(size, n + 1) << "descriptor at " << off;
        EXPECT_LE(p + size, b.size());
        EXPECT_EQ(b[p + n], '\0');
        return b.substr(p, n);
    }
    // Declared before io_, which was given its raw pointer, so that it is destroyed after it.
    std::unique_ptr<TNAgent_View> view_;
    std::unique_ptr<TNAgent_LYRA_Ioctl> io_;
    lyra_handle_t *device_ = nullptr;
};

// Sixteen rising bytes, so oid_of(0x10) is 10, 11 up to 1f. Different first bytes make swapped or
// shifted ids show up in the comparisons.
tbs_oid_t oid_of(uint8_t first)
{
    tbs_oid_t o;
    unsigned char bytes[16];
    for (int i = 0; i < 16; ++i)
        bytes[i] = static_cast<unsigned char>(first + i);
    std::memcpy(&o, bytes, sizeof o);
    return o;
}

TEST_F(LyraIoctlAgent, RmviewtagBufferIsByteExact)
{
    ASSERT_EQ(io_->register_view(), 0);
    sim_.clear_commands();
    ASSERT_EQ(io_->unregister_view(), 0);
    std::string want;
    // The header is eleven words, 44 bytes. The word at offset 32 is the record's length, 12, and
    // the one at 36 is its offset, 44.
    for (uint32_t v : {8u, 2u, 0u, 0u, 0u, 0u, 0u, 0u, 12u, 44u, 0u})
        le32(want, v);
    // The record is a single descriptor, so its text follows at 44 + 12 = 56.
    for (uint32_t v : {56u, 4u, 5u})
        le32(want, v);
    // The explicit length 5 keeps the closing zero, which the constructor would otherwise drop.
    want += std::string("vw01\0", 5);
    EXPECT_EQ(last(), want);
    EXPECT_TRUE(sim_.view_tags().empty());
}

TEST_F(LyraIoctlAgent, MkviewtagRecordCarriesTheView)
{
    ASSERT_EQ(io_->register_view(), 0);
    EXPECT_EQ(sim_.view_tags().count("vw01"), 1u);
    std::string b = last();
    // Stops the test before the fixed offsets below could read past the end of a short buffer.
    ASSERT_GE(b.size(), 44u + 108u);
    EXPECT_EQ(w(b, 0), 7u);
    EXPECT_EQ(w(b, 4), 2u); // names are case-sensitive here
    EXPECT_EQ(w(b, 32), 108u);
    EXPECT_EQ(w(b, 36), 44u);
    const size_t r = 44;
    // Five descriptors of 12 bytes fill the first 60 bytes of the record; then come the uuid (16),
    // zeros (28) and one word, 108 in all.
    EXPECT_EQ(text(b, r + 0), "vw01");
    EXPECT_EQ(text(b, r + 12), path("stg"));
    EXPECT_EQ(text(b, r + 24), path("stg"));
    EXPECT_EQ(text(b, r + 36), sysutl_myhostname());
    EXPECT_EQ(text(b, r + 48), path("stg"));
    EXPECT_EQ(std::memcmp(b.data() + r + 60, &view_->view_uuid(), 16), 0);
    EXPECT_EQ(b.substr(r + 76, 28), std::string(28, '\0'));
    EXPECT_EQ(w(b, r + 104), 1u);
    // A second registration of the same tag is the driver's status, passed through.
    EXPECT_EQ(io_->register_view(), 1067);
}

TEST_F(LyraIoctlAgent, MountAndUnmountRecords)
{
    tbs_oid_t replica = oid_of(0x10), family = oid_of(0x40);
    ASSERT_EQ(io_->mount_vob("\\vobA", "/vobs/a.vbs", replica, family), 0);
    EXPECT_EQ(sim_.mounts().count("vw01|\\vobA"), 1u);
    std::string b = last();
    ASSERT_GE(b.size(), 44u + 248u);
    EXPECT_EQ(w(b, 0), 36u);
    EXPECT_EQ(w(b, 4), 0u);
    // Unlike in the view tag commands, the two header descriptors are filled here, both with the
    // view's tag.
    EXPECT_EQ(text(b, 8), "vw01");
    EXPECT_EQ(text(b, 20), "vw01");
    EXPECT_EQ(w(b, 32), 248u);
    const size_t r = 44;
    // The upper half, 0xF8, is 248, the record length also given in the header at offset 32.
    EXPECT_EQ(w(b, r + 0), 0x00F8000Cu);
    EXPECT_EQ(w(b, r + 4), 1u);
    EXPECT_EQ(text(b, r + 8), "\\vobA");
    EXPECT_EQ(text(b, r + 20), sysutl_myhostname());
    EXPECT_EQ(w(b, r + 32), 0u);
    EXPECT_EQ(text(b, r + 36), path("cache"));
    EXPECT_EQ(text(b, r + 48), path("cache"));
    EXPECT_EQ(text(b, r + 60), "/vobs/a.vbs");
    // The family id comes first in the record, at 72, and the replica id at 124, the reverse of
    // the argument order.
    EXPECT_EQ(std::memcmp(b.data() + r + 72, &family, 16), 0);
    EXPECT_EQ(w(b, r + 88), 3000u);
    EXPECT_EQ(w(b, r + 92), 1u);
    EXPECT_EQ(b.substr(r + 96, 28), std::string(28, '\0'));
    EXPECT_EQ(std::memcmp(b.data() + r + 124, &replica, 16), 0);
    EXPECT_EQ(b.substr(r + 140, 108), std::string(108, '\0'));

    // Starts at -1 so that the 0 expected below proves the call stored the driver's status.
    int raw = -1;
    ASSERT_EQ(io_->umount_vob("\\vobA", replica, &raw), 0);
    EXPECT_EQ(raw, 0);
    EXPECT_TRUE(sim_.mounts().empty());
    b = last();
    EXPECT_EQ(w(b, 0), 37u);
    // One descriptor of 12 bytes and the replica id of 16.
    EXPECT_EQ(w(b, 32), 28u);
    EXPECT_EQ(text(b, 44), "\\vobA");
    EXPECT_EQ(std::memcmp(b.data() + 44 + 12, &replica, 16), 0);
}

TEST_F(LyraIoctlAgent, MountAndUnmountStatusesAreMapped)
{
    tbs_oid_t replica = oid_of(1), family = oid_of(2);
    struct Case {
        uint32_t driver;
        // The meaning depends on the command: 1067 is "already mounted" only for a mount, 1072
        // "not mounted" only for an unmount, while 1002 and 1052 are "not found" for both.
        int mount, umount;
    } cases[] = {
        {1067, TNA_E_ALREADY_MOUNTED, TNA_E_FAILED},
        {1072, TNA_E_FAILED, TNA_E_NOT_MOUNTED},
        {1002, TNA_E_NOT_FOUND, TNA_E_NOT_FOUND},
        {1052, TNA_E_NOT_FOUND, TNA_E_NOT_FOUND},
        {1088, TNA_E_FAILED, TNA_E_FAILED},
        {1001, TNA_E_FAILED, TNA_E_FAILED},
    };
    for (const Case &c : cases) {
        // 36 is the mount command and 37 the unmount. An injected failure mounts nothing, or the
        // first real mount after the loop would not return 0.
        sim_.inject_status(36, c.driver);
        EXPECT_EQ(io_->mount_vob("\\v", "/s", replica, family), c.mount) << c.driver;
        sim_.inject_status(37, c.driver);
        int raw = -1;
        EXPECT_EQ(io_->umount_vob("\\v", replica, &raw), c.umount) << c.driver;
        // The mapping folds several driver statuses into one, so raw is the way to tell 1088 from
        // 1001.
        EXPECT_EQ(raw, static_cast<int>(c.driver));
    }
    // The real driver model: a second mount and an unmount of nothing.
    ASSERT_EQ(io_->mount_vob("\\v", "/s", replica, family), 0);
    EXPECT_EQ(io_->mount_vob("\\v", "/s", replica, family), TNA_E_ALREADY_MOUNTED);
    // A busy mount refuses to go and stays mounted: the unmount after the flag is cleared still
    // finds it.
    sim_.set_busy("\\v", true);
    int raw = 0;
    EXPECT_EQ(io_->umount_vob("\\v", replica, &raw), TNA_E_FAILED);
    EXPECT_EQ(raw, 1088);
    sim_.set_busy("\\v", false);
    EXPECT_EQ(io_->umount_vob("\\v", replica, &raw), 0);
    EXPECT_EQ(io_->umount_vob("\\v", replica, &raw), TNA_E_NOT_MOUNTED);
    EXPECT_EQ(raw, 1072);
}

TEST_F(LyraIoctlAgent, InterruptedExchangeIsSentAgainOtherErrorsAreMapped)
{
    // Two interrupted exchanges and the one that gets through make the three commands counted
    // below.
    sim_.inject_errno(EINTR, 2);
    EXPECT_EQ(io_->register_view(), 0);
    EXPECT_EQ(sim_.view_tags().count("vw01"), 1u);
    EXPECT_EQ(sim_.commands().size(), 3u);

    // A single EIO ends the call. Had it been sent again, the second try would have succeeded and
    // removed the tag.
    sim_.inject_errno(EIO, 1);
    EXPECT_EQ(io_->unregister_view(), tbs_errno2status(EIO));
    EXPECT_EQ(sim_.view_tags().count("vw01"), 1u);

    release_device();
    sim_.set_absent(1, true);
    EXPECT_EQ(io_->unregister_view(), 1003);
}

// The driver simulator drops a view tag, and the mounts of that view, when
// the connection that registered it closes. A registration made afresh then
// works.
TEST_F(LyraIoctlAgent, ARegistrationGoesWithTheConnectionThatMadeIt)
{
    tbs_oid_t replica = oid_of(0x10), family = oid_of(0x40);
    ASSERT_EQ(io_->register_view(), 0);
    ASSERT_EQ(io_->mount_vob("\\vobA", "/vobs/a.vbs", replica, family), 0);
    // A mount of a view tag nobody registered belongs to no connection.
    std::unique_ptr<TNAgent_View> other(
        TNAgent_View::create_new(path("stg2"), path("cache2"), kUuid, "vw02", "unix", "tarn", 0));
    // The temporary lives for this statement only, yet the mount stays, as the check after
    // release_device shows.
    ASSERT_EQ(TNAgent_LYRA_Ioctl(other.get()).mount_vob("\\vobB", "/vobs/b.vbs", replica, family), 0);
    EXPECT_EQ(sim_.view_tags(), std::set<std::string>{"vw01"});

    release_device();
    EXPECT_TRUE(sim_.view_tags().empty());
    EXPECT_EQ(sim_.mounts(), std::set<std::string>{"vw02|\\vobB"});
    // io_ was built from the view alone and never received device_, so it can register with that
    // handle closed.
    EXPECT_EQ(io_->register_view(), 0);
}

TEST_F(LyraIoctlAgent, InvalidationRecords)
{
    tbs_uuid_t vob;
    std::memset(&vob, 0x5a, sizeof vob);
    tbs_oid_t obj = oid_of(0x20);
    struct Case {
        int type;
        // Types 130 and 124 give kind 7, 126 and 131 give 6, 14 and 66 give 5; 15 and 0 stand for
        // types outside these pairs and give 2.
        uint32_t kind;
    } cases[] = {{130, 7}, {124, 7}, {126, 6}, {131, 6}, {14, 5}, {66, 5}, {15, 2}, {0, 2}};
    for (const Case &c : cases) {
        ASSERT_EQ(io_->invalidate_obj(vob, obj, c.type), 0);
        std::string b = last();
        EXPECT_EQ(w(b, 44 + 20), c.kind) << c.type;
    }
    // Still the record of the last case, type 0. It holds a word, the VOB uuid at 48, the kind at
    // 64, the object id at 68 and a name descriptor at 84: 4 + 16 + 4 + 16 + 12 = 52 bytes.
    std::string b = last();
    EXPECT_EQ(w(b, 0), 5u);
    EXPECT_EQ(w(b, 4), 2u);
    EXPECT_EQ(text(b, 8), "/view/vw01");
    EXPECT_EQ(text(b, 20), "/view/vw01");
    EXPECT_EQ(w(b, 32), 52u);
    EXPECT_EQ(w(b, 44), 5u);
    EXPECT_EQ(std::memcmp(b.data() + 48, &vob, 16), 0);
    EXPECT_EQ(std::memcmp(b.data() + 68, &obj, 16), 0);
    // No name is involved, so its descriptor is all zeros; invalidate_name below fills it.
    EXPECT_EQ(b.substr(84, 12), std::string(12, '\0'));

    ASSERT_EQ(io_->invalidate_name(vob, obj, "file.c"), 0);
    b = last();
    EXPECT_EQ(w(b, 64), 1u);
    EXPECT_EQ(text(b, 84), "file.c");

    ASSERT_EQ(io_->invalidate_view(), 0);
    b = last();
    EXPECT_EQ(w(b, 64), 3u);
    // Invalidating the whole view names no VOB, so the uuid field is zero.
    EXPECT_EQ(b.substr(48, 16), std::string(16, '\0'));
    EXPECT_EQ(sim_.invalidations(3), 1);
    EXPECT_EQ(sim_.invalidations(1), 1);

    sim_.inject_status(5, 1002);
    EXPECT_EQ(io_->invalidate_view(), 1002);
}

TEST_F(LyraIoctlAgent, XstatFillsOnlyTheOutputsGivenAndOnlyOnSuccess)
{
    korvid_sim::LyraSimXstat x;
    // Each field has its own filler, so an output copied from the wrong one is noticed.
    x.attrs = std::string(208, 'a');
    x.id1 = std::string(16, '1');
    x.id2 = std::string(16, '2');
    x.uuid = std::string(16, 'u');
    x.value = 77;
    sim_.set_xstat(x);
    unsigned char attrs[208] = {}, id1[16] = {}, uuid[16] = {};
    uint32_t value = 0;
    // The null stands in the place of the second id: an output not wanted is skipped and the
    // others are still filled.
    ASSERT_EQ(io_->get_obj_metadata("rel/file", attrs, id1, nullptr, &value, uuid), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(attrs), 208), x.attrs);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(id1), 16), x.id1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(uuid), 16), x.uuid);
    EXPECT_EQ(value, 77u);
    std::string b = last();
    EXPECT_EQ(w(b, 0), 2u);
    EXPECT_EQ(w(b, 4), 2u);
    EXPECT_EQ(w(b, 32), 88u);
    char cwd[1024];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // A relative path goes to the driver made absolute: from /tmp, "rel/file" becomes
    // "/tmp/rel/file".
    EXPECT_EQ(text(b, 8), std::string(cwd) + "/rel/file");

    // The simulator still holds the 'a' bytes and 77, so a copy made despite the status would
    // overwrite the zeros and the 5 set below.
    x.status = 1002;
    sim_.set_xstat(x);
    unsigned char untouched[208] = {};
    value = 5;
    EXPECT_EQ(io_->get_obj_metadata("/f", untouched, nullptr, nullptr, &value, nullptr), 1002);
    EXPECT_EQ(untouched[0], 0);
    EXPECT_EQ(value, 5u);
}

} // namespace
