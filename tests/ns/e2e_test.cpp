// The whole request path in one process: the driver simulator's requests go
// through real driver threads, the driver operations and the name-space entry
// points, over the fake VOB and a real view database. Each reply is read
// with the driver's side of the wire forms, its known fields checked against
// the fake and the view's own changes, and its re-encoding compared byte for
// byte. A 100k-entry directory is then read in driver-sized replies while
// client operations run on other threads (label "threads": also under
// ThreadSanitizer); the fixture's cache_flush checks that nothing is left
// behind.
#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TNAgent_LYRA_Request_Handler_Win.h"
#include "ns/ns_rpc.h"
#include "ns_fixture.h"
#include "ns_wire_native.h"
#include "odfs/tarn_agent/TNAgent_Config.h"
#include "odfs/tarn_agent/TNAgent_Thread_Manager_Win.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_Handler.h"
#include "sim/lyra_sim.h"
#include "sim/view_wire.h"

namespace vw = korvid_sim::view_wire;

namespace nstest {
namespace {

using nswire::native_handle;
using nswire::wire_oid;
using nswire::wire_uuid;

// The longest send() waits for one reply. It has to cover the slowest request of the
// large-directory test, where other threads compete for the name-space mutex.
const int kWaitMs = 20000;
// A set-up step (the driver threads waiting) gets a wait no load reaches.
const int kSetUpWaitMs = 100000;
// The mkdir and create steps look for this bit in the dbid of an object the view made itself. The
// rest of such a number is not predicted by the tests.
const uint32_t kViewBit = 0x80000000u;



// Compares field by field, with the six node bytes last, so padding in the struct cannot affect
// the answer.
bool same_uuid(const vw::Uuid &a, const vw::Uuid &b)
{
    return a.time_low == b.time_low && a.time_mid == b.time_mid && a.time_hi_and_version == b.time_hi_and_version &&
           a.clock_seq_hi_and_reserved == b.clock_seq_hi_and_reserved && a.clock_seq_low == b.clock_seq_low &&
           std::memcmp(a.node, b.node, 6) == 0;
}


// Only the xid varies between requests. Callers keep the number they pass here, because the
// expected reply is encoded again with the same xid.
vw::ReqHeader header(uint32_t xid)
{
    vw::ReqHeader h;
    h.value = 1;
    h.xid = xid;
    h.build_session = 3;
    return h;
}

// Mask 0x2 goes with the mode alone. A caller that also sets the type has to add its bit, as the
// create step does with 0x1.
vw::SetAttr mode_attr(uint32_t mode)
{
    vw::SetAttr a;
    a.mask = 0x2;
    a.mode = mode;
    a.usid = vw::sid_dontcare();
    a.gsid = vw::sid_dontcare();
    a.time2 = vw::Time{-1, -1};
    return a;
}

// Replies that view_wire has an encoder for but no decoder: read here unit
// by unit, true when the bytes are exactly one reply of the shape.

// mkdir and symlink (with_path false), create (true).
struct MadeReply {
    uint32_t xid = 0;
    int32_t status = 0;
    vw::Fhandle fh;
    vw::Vstat vstat;
    vw::DirMod dm;
    uint32_t len = 0;
    vw::Path path;
};

// Reads the fields in wire order and stops at the first that fails. A true result does not mean
// the operation worked, nor that the path is present: callers still test status and, for create,
// the path before using it.
bool decode_made(const std::string &b, bool with_path, MadeReply *r)
{
    vw::Reader rd(b);
    if (!rd.reply_header(&r->xid, &r->status))
        return false;
    // A failed operation is answered with the header alone, so bytes after a nonzero status make
    // the reply malformed.
    if (r->status != 0)
        return rd.at_end();
    if (!rd.fhandle(&r->fh) || !rd.vstat(&r->vstat) || !rd.dir_mod(&r->dm))
        return false;
    if (with_path && (!rd.u32(&r->len) || !rd.path(&r->path)))
        return false;
    return rd.at_end();
}

// Shared by two decoders: gpath fills both lengths and paths and leaves the flag false, cltxt
// fills the first pair and the flag.
struct PathsReply {
    uint32_t xid = 0;
    int32_t status = 0;
    uint32_t len1 = 0, len2 = 0;
    vw::Path p1, p2;
    bool flag = false;
};

// gpath: two paths; cltxt: one path and the in-cache flag.
bool decode_gpath(const std::string &b, PathsReply *r)
{
    vw::Reader rd(b);
    if (!rd.reply_header(&r->xid, &r->status))
        return false;
    if (r->status != 0)
        return rd.at_end();
    // The && chain is the wire order, each length before its path. Swapping two terms would read
    // the wrong bytes.
    return rd.u32(&r->len1) && rd.path(&r->p1) && rd.u32(&r->len2) && rd.path(&r->p2) && rd.at_end();
}

bool decode_cltxt(const std::string &b, PathsReply *r)
{
    vw::Reader rd(b);
    if (!rd.reply_header(&r->xid, &r->status))
        return false;
    if (r->status != 0)
        return rd.at_end();
    return rd.u32(&r->len1) && rd.path(&r->p1) && rd.boolean(&r->flag) && rd.at_end();
}

struct ReaddirExtReply {
    uint32_t xid = 0;
    int32_t status = 0;
    std::vector<vw::DirEntryExt> entries;
    bool eof = false;
};

// The entries carry no count. Each starts with its name length, a length of zero closes the list,
// and the eof flag follows as the last unit.
bool decode_readdir_ext(const std::string &b, ReaddirExtReply *r)
{
    vw::Reader rd(b);
    if (!rd.reply_header(&r->xid, &r->status))
        return false;
    if (r->status != 0)
        return rd.at_end();
    for (;;) {
        uint32_t n;
        if (!rd.u32(&n))
            return false;
        // Zero is the end mark, so an entry with an empty name cannot be expressed in this form.
        if (n == 0)
            break;
        vw::DirEntryExt e;
        int32_t zero;
        // The length is checked before the name is read, so a corrupt word is refused instead of
        // being taken as a huge name. The word read into "zero" keeps the reader in step and is
        // not stored, so decoding alone says nothing about its value.
        if (n > 255 || !rd.opaque(n, &e.name) || !rd.u32(&e.fileid) || !rd.i32(&e.cookie) || !rd.i32(&zero) ||
            !rd.u32(&e.w1) || !rd.u32(&e.w2) || !rd.uuid(&e.u1) || !rd.i32(&e.e1) || !rd.uuid(&e.u2) ||
            !rd.i32(&e.e2))
            return false;
        r->entries.push_back(e);
    }
    return rd.boolean(&r->eof) && rd.at_end();
}

std::vector<std::string> names_of(const std::vector<vw::DirEntry> &entries)
{
    std::vector<std::string> v;
    for (const auto &e : entries)
        v.push_back(e.name);
    return v;
}

// Failures seen on worker threads, reported on the test's thread.
class Problems {
public:
    // May be called from several threads at once. The texts stop at 20 while the count goes on: 25
    // failures leave 20 texts and a count of 25, which keeps a failing loop from flooding the
    // output.
    void add(const std::string &what)
    {
        std::lock_guard<std::mutex> g(m_);
        if (list_.size() < 20)
            list_.push_back(what);
        ++count_;
    }
    // Takes no lock, so the threads that call add() have to be joined first.
    void check() const
    {
        EXPECT_EQ(count_, 0u);
        for (const std::string &p : list_)
            ADD_FAILURE() << p;
    }

private:
    std::mutex m_;
    std::vector<std::string> list_;
    size_t count_ = 0;
};

// Runs requests from the simulator through three driver threads into the name-space code, over a
// small tree in the fake VOB. The helpers build a request, send it and compare the reply with its
// own re-encoding; tests then check the fields they can predict. Setup order matters, and the
// three flags tell TearDown which steps were reached.
class E2eTest : public NsTest {
protected:
    void SetUp() override
    {
        NsTest::SetUp();
        // An ASSERT in the base SetUp only returns from that function. Without this line the
        // set-up would go on over a half-built fixture.
        ASSERT_FALSE(HasFatalFailure());
        root_ = fake_.root_ver();
        file_ = fake_.make_file(root_, "file.c");
        dir_ = fake_.make_dir(root_, "dir");
        inner_ = fake_.make_file(dir_, "inner.txt");
        hj_dir_ = fake_.make_dir(root_, "hj");
        fake_.make_file(hj_dir_, "h.c");
        // The link's text is "file.c", six characters, which is what the readlink step later
        // expects.
        link_ = fake_.add_link("file.c");
        fake_.add_name(root_, "lnk", link_);

        // The served view (for the cleartext cache's place) and the VOB
        // mounted under a tag (for the client operations' paths).
        TNAgent_View_Handler::set_view(
            TNAgent_View::create_new(path("stg"), path("cache"), "", "vw", "unix", "tarn", 0));
        // Each flag is set right after its step, so TearDown undoes only what was done when an
        // ASSERT ends SetUp early.
        served_ = true;
        // The mount is described by an oid, so the fake's uuid is converted first.
        tbs_oid_t replica;
        tbs_uuid_to_oid(&fake_.uuid(), &replica);
        mount_ = VOB_mount_info("vobtag", TBS_OID_NULL, replica, 1, 0, 0, "");
        TNAgent_Config::getInstance()->set_mount_state(mount_);
        mounted_ = true;

        // The driver threads take the name-space mutex themselves.
        ns_mutex_unlock();
        // From here on the test's thread does not hold the mutex. Code that touches the fake
        // directly must take it again, as the large-directory test does.
        unlocked_ = true;

        ASSERT_EQ(tbs_str_to_uuid("0badcafe.12345678.9abc.de:f0:12:34:56:79", &view_), 0);
        char text[64];
        view_text_ = tbs_uuid_to_str(&view_, text);
        // The order is fixed: the simulator runs before a device is added to it, and the device is
        // there before the handler starts listening, which fails when the device is absent.
        ASSERT_EQ(sim_.start(), 0);
        ASSERT_EQ(manager_.initialize(0), 0);
        ASSERT_EQ(sim_.add_request_device(view_text_), 0);
        std::string conf = path("tarn.conf");
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the configuration is read from it.
        std::ofstream(conf) << "tarnNumLyra=3\n";
        config_ = TNAgent_Config::from_file(conf);
        handler_.reset(new TNAgent_LYRA_Request_Handler_Win(view_, config_.get(), &manager_));
        ASSERT_EQ(handler_->start_listening(), 0);
        // Listening returns before the threads are known to wait on the device, so the count of 3
        // from the configuration is awaited here.
        ASSERT_TRUE(sim_.wait_waiting(3, kSetUpWaitMs, view_text_));
    }

    void TearDown() override
    {
        // Read while the simulator still has the device, since it is removed further down.
        EXPECT_EQ(sim_.protocol_errors(view_text_), std::vector<std::string>{});
        // The handler is null when SetUp stopped early. Stopping it comes before terminate(),
        // because it ends the threads' wait on the device.
        if (handler_)
            handler_->stop_listening();
        manager_.set_should_exit();
        manager_.terminate();
        handler_.reset();
        sim_.remove_request_device(view_text_);
        sim_.stop();
        if (mounted_) {
            // The mount state lives in the configuration singleton, which outlives this test, so
            // the tag is set back to unmounted.
            mount_.mounted = 0;
            TNAgent_Config::getInstance()->set_mount_state(mount_);
        }
        if (served_)
            delete TNAgent_View_Handler::get_instance(path("stg"));
        // Gives the base class the mutex as its SetUp left it, held. This comes after terminate():
        // taking it while driver threads still needed it to finish a request could block them and
        // the shutdown.
        if (unlocked_)
            ns_mutex_lock();
        NsTest::TearDown();
    }

    // One request through the channel; the reply body, after checking the
    // problem code.
    std::string send(uint32_t rpc, const std::string &body, uint32_t problem = 0)
    {
        // EXPECT is used because the function returns a value. After a failure the caller still
        // gets a body, whose decoding then fails or not on its own.
        korvid_sim::LyraSimRequest req;
        req.rpc = rpc;
        req.body = body;
        korvid_sim::LyraSimReply r;
        EXPECT_EQ(sim_.call(req, kWaitMs, &r, view_text_), 0);
        EXPECT_EQ(r.problem, problem);
        return r.body;
    }

    // The first number handed out is 7001. The counter is not atomic, so requests are built on the
    // test's thread only; the worker threads below call the entry points directly.
    uint32_t next_xid() { return ++xid_; }

    // For tests that need just the handle. The full check of this reply is in the test that goes
    // through every RPC.
    vw::Fhandle root_handle()
    {
        const uint32_t x = next_xid();
        std::string b = send(105, vw::replica_root_req(header(x), vw::Uuid{}, wire_uuid(fake_.uuid()), "", "", 0,
                                                       std::string("")));
        vw::GetattrReply r;
        EXPECT_TRUE(vw::decode_getattr_reply(b, &r)) << vw::hex(b);
        EXPECT_EQ(r.status, 0);
        return r.fh;
    }

    // A lookup, its reply checked in shape and xid.
    vw::LookupReply lookup(const vw::Fhandle &dir, const std::string &name, const vw::Path &resid = std::string(""))
    {
        // The status is left to the caller, since some lookups are meant to fail: a name that is
        // not there gives 1052.
        const uint32_t x = next_xid();
        std::string b = send(107, vw::lookup_req(header(x), dir, name, 0, resid));
        vw::LookupReply r;
        EXPECT_TRUE(vw::decode_lookup_reply(b, &r)) << vw::hex(b);
        EXPECT_EQ(r.xid, x);
        // Encoding the decoded fields again must give the same bytes. This catches what field
        // checks would pass over, such as a wrong filler or a noncanonical value.
        EXPECT_EQ(vw::hex(b), vw::hex(vw::lookup_reply(x, r.status, r.name_state, r.fh, r.vstat, r.w, r.b, r.t)));
        return r;
    }

    // A directory change answered with the directory's attributes and the
    // directory-current flag: its status, the reply checked in shape.
    int32_t dir_mod(uint32_t rpc, const std::string &body, uint32_t x, vw::DirReply *out = nullptr)
    {
        // The body was encoded by the caller, so the caller must pass the same xid in x that it
        // put into the header. A different one fails the byte comparison below.
        std::string b = send(rpc, body);
        vw::DirReply r;
        // True means that the reply ends with the directory-current flag. Setattr, change_mtype
        // and change_oid replies have no such flag and are decoded with false.
        EXPECT_TRUE(vw::decode_dir_reply(b, true, &r)) << vw::hex(b);
        EXPECT_EQ(vw::hex(b), vw::hex(vw::dir_mod_reply(x, r.status, r.vstat, r.current)));
        if (r.status == 0) {
            EXPECT_EQ(r.vstat.fstat.type, 2u);
        }
        if (out)
            *out = r;
        return r.status;
    }

    korvid_sim::LyraSim sim_;
    // Declared before the handler, which gets a pointer to it, and members are destroyed in
    // reverse order. The same holds for the configuration.
    TNAgent_Thread_Manager_Win manager_;
    std::unique_ptr<TNAgent_Config> config_;
    std::unique_ptr<TNAgent_LYRA_Request_Handler_Win> handler_;
    tbs_uuid_t view_{};
    std::string view_text_;
    bool unlocked_ = false, served_ = false, mounted_ = false;
    VOB_mount_info mount_;
    uint32_t xid_ = 7000;
    // Version numbers of the fake's objects, compared with the dbid and inode in the replies.
    uint32_t root_ = 0, file_ = 0, dir_ = 0, inner_ = 0, hj_dir_ = 0, link_ = 0;
};

// Every RPC of the driver's table, in the order a driver would send them
// over a small tree: VOB reads first, then view-private changes, each read
// back through further requests.
TEST_F(E2eTest, EveryRpcThroughTheWholePath)
{
    const vw::Uuid vob = wire_uuid(fake_.uuid());
    // A fixed time sent as the driver's idea of a directory's time. It does not match the new
    // directory, so the link step gets a reply saying its copy is not current.
    const vw::Time rt{1700000000, 250000};
    uint32_t x;
    std::string b;

    {
        SCOPED_TRACE("null and an unknown rpc: no reply body");
        EXPECT_EQ(send(0, ""), "");
        // An unknown rpc is refused by the problem code in the header, so 3 is expected in place
        // of the default 0.
        EXPECT_EQ(send(42, vw::null_req(header(next_xid())), 3), "");
    }
    vw::Fhandle root;
    {
        SCOPED_TRACE("105 root");
        x = next_xid();
        b = send(105, vw::replica_root_req(header(x), vw::Uuid{}, vob, "n", "p", 0, std::string("")));
        vw::GetattrReply r;
        ASSERT_TRUE(vw::decode_getattr_reply(b, &r)) << vw::hex(b);
        ASSERT_EQ(r.status, 0);
        EXPECT_TRUE(same_uuid(r.fh.vob, vob));
        EXPECT_EQ(r.fh.dbid, root_);
        EXPECT_EQ(r.vstat.fstat.type, 2u);
        EXPECT_EQ(r.vstat.fstat.ino, root_);
        // The xid and status are given as the expected values, the rest as decoded, so a wrong xid
        // fails here too.
        EXPECT_EQ(vw::hex(b), vw::hex(vw::getattr_reply(x, 0, r.vstat, r.w, r.fh, r.t, r.b)));
        root = r.fh;
        // A pathname is refused.
        x = next_xid();
        b = send(105, vw::replica_root_req(header(x), vw::Uuid{}, vob, "", "", 0, std::string("sub")));
        EXPECT_EQ(vw::hex(b), vw::hex(vw::getattr_reply(x, 1072, {}, 0, {}, {}, false)));
    }
    vw::Fhandle file, inner, lnk;
    {
        SCOPED_TRACE("107 lookup");
        vw::LookupReply r = lookup(root, "file.c");
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.fh.dbid, file_);
        EXPECT_EQ(r.vstat.fstat.type, 1u);
        EXPECT_EQ(r.vstat.fstat.ino, file_);
        EXPECT_EQ(r.w, 0u);
        // The mask allows bits 0 to 9 and 16 to 20. The test does not fix which of them are set,
        // only that no others are.
        EXPECT_EQ(r.name_state & ~0x1f03ffu, 0u);
        file = r.fh;
        // A residual path walked to its end: "inner.txt" counted.
        r = lookup(root, "dir", std::string("inner.txt"));
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.fh.dbid, inner_);
        // The word counts the characters of the residual path that were walked: "inner.txt" has 9.
        // Without a residual path it is 0, as above.
        EXPECT_EQ(r.w, 9u);
        inner = r.fh;
        r = lookup(root, "absent");
        EXPECT_EQ(r.status, 1052);
        r = lookup(root, "lnk");
        ASSERT_EQ(r.status, 0);
        // Type 5 is a symbolic link: the lookup returns the link itself and does not follow it to
        // file.c.
        EXPECT_EQ(r.vstat.fstat.type, 5u);
        lnk = r.fh;
    }
    {
        SCOPED_TRACE("108 getattr");
        x = next_xid();
        b = send(108, vw::getattr_req(header(x), file));
        vw::GetattrReply r;
        ASSERT_TRUE(vw::decode_getattr_reply(b, &r)) << vw::hex(b);
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.fh.dbid, file_);
        EXPECT_EQ(r.vstat.fstat.ino, file_);
        EXPECT_EQ(r.w, 0u);
        EXPECT_FALSE(r.b);
        EXPECT_EQ(vw::hex(b), vw::hex(vw::getattr_reply(x, 0, r.vstat, 0, r.fh, r.t, false)));
        // A handle of a VOB nobody knows.
        vw::Fhandle bogus = file;
        // XOR with a nonzero constant always changes the field, so the handle cannot match the
        // fake VOB whatever its uuid is.
        bogus.vob.time_low ^= 0x5a5a;
        x = next_xid();
        b = send(108, vw::getattr_req(header(x), bogus));
        ASSERT_TRUE(vw::decode_getattr_reply(b, &r)) << vw::hex(b);
        // The exact status is left open. The reply only has to be a failure that encodes back to
        // the same bytes.
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(vw::hex(b), vw::hex(vw::getattr_reply(x, r.status, r.vstat, r.w, r.fh, r.t, r.b)));
    }
    {
        SCOPED_TRACE("106 revalidate");
        x = next_xid();
        // Revalidate takes the same request body as getattr but answers in the shape of a root
        // reply.
        b = send(106, vw::getattr_req(header(x), inner));
        vw::RootReply r;
        ASSERT_TRUE(vw::decode_root_reply(b, &r)) << vw::hex(b);
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.fh.dbid, inner_);
        EXPECT_EQ(r.vstat.fstat.type, 1u);
        EXPECT_FALSE(r.b);
        EXPECT_EQ(vw::hex(b), vw::hex(vw::root_reply(x, 0, r.vstat, r.fh, false)));
    }
    {
        SCOPED_TRACE("29 readlink");
        x = next_xid();
        b = send(29, vw::readlink_req(header(x), lnk, 100));
        // The length of 6 leaves out the terminating NUL, although the room in the request has to
        // include it.
        EXPECT_EQ(vw::hex(b), vw::hex(vw::readlink_reply(x, 0, 6, std::string("file.c"))));
        // Room for three characters and the NUL.
        x = next_xid();
        b = send(29, vw::readlink_req(header(x), lnk, 4));
        EXPECT_EQ(vw::hex(b), vw::hex(vw::readlink_reply(x, 0, 3, std::string("fil"))));
    }
    {
        SCOPED_TRACE("15 gpath");
        x = next_xid();
        b = send(15, vw::gpath_req(header(x), inner, 0, 200, 300));
        PathsReply r;
        ASSERT_TRUE(decode_gpath(b, &r)) << vw::hex(b);
        ASSERT_EQ(r.status, 0);
        // A path can be absent even when the status is 0, so both are checked before they are
        // dereferenced.
        ASSERT_TRUE(r.p1 && r.p2);
        EXPECT_EQ(r.len1, r.p1->size());
        EXPECT_EQ(r.len2, r.p2->size());
        EXPECT_NE(r.p1->find("inner.txt"), std::string::npos) << *r.p1;
        EXPECT_EQ(vw::hex(b), vw::hex(vw::gpath_reply(x, 0, r.len1, r.p1, r.len2, r.p2)));
    }
    vw::Fhandle dir = lookup(root, "dir").fh;
    {
        SCOPED_TRACE("10 readdir");
        x = next_xid();
        // Cookie 0 starts at the first entry; 4000 is the room for the entries.
        b = send(10, vw::readdir_req(header(x), dir, 0, 4000));
        vw::ReaddirReply r;
        ASSERT_TRUE(vw::decode_readdir_reply(b, &r)) << vw::hex(b);
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(names_of(r.entries), (std::vector<std::string>{".", "..", "inner.txt"}));
        EXPECT_TRUE(r.eof);
        // A failed EXPECT on the names does not end the test, so the index needs its own guard.
        if (r.entries.size() == 3) {
            EXPECT_EQ(r.entries[2].fileid, inner_);
        }
        EXPECT_EQ(vw::hex(b), vw::hex(vw::readdir_reply(x, 0, r.entries, r.eof)));
    }
    {
        SCOPED_TRACE("14 readdir_ext");
        x = next_xid();
        // The name selects entries: only inner.txt comes back, where the plain readdir of the same
        // directory also lists "." and "..". An empty name, used in the next test, selects them
        // all.
        b = send(14, vw::readdir_ext_req(header(x), dir, 0, "inner.txt", 0xffffffffu, 4000));
        ReaddirExtReply r;
        ASSERT_TRUE(decode_readdir_ext(b, &r)) << vw::hex(b);
        ASSERT_EQ(r.status, 0);
        std::vector<std::string> names;
        for (const auto &e : r.entries)
            names.push_back(e.name);
        EXPECT_EQ(names, std::vector<std::string>{"inner.txt"});
        EXPECT_TRUE(r.eof);
        EXPECT_EQ(vw::hex(b), vw::hex(vw::readdir_ext_reply(x, 0, r.entries, r.eof)));
    }
    {
        SCOPED_TRACE("12 getcleartext of a VOB version: its place in the cleartext cache");
        char rel[32];
        // The place is built from the version number in hex: for 0x2a it would be "c/2a-lf".
        snprintf(rel, sizeof rel, "c/%x-lf", file_);
        x = next_xid();
        b = send(12, vw::readlink_req(header(x), file, 1024));
        EXPECT_EQ(vw::hex(b), vw::hex(vw::cltxt_reply(x, 0, uint32_t(strlen(rel)), std::string(rel), true)));
        // A room too small for it.
        x = next_xid();
        b = send(12, vw::readlink_req(header(x), file, 3));
        // The shortest such place, with one hex digit, has 6 characters, so a room of 3 is too
        // small for any version.
        EXPECT_EQ(vw::hex(b), vw::hex(vw::cltxt_reply(x, 1084, 0, std::string(""), false)));
    }
    {
        SCOPED_TRACE("changes to VOB names are refused");
        x = next_xid();
        // The name belongs to the VOB, not the view, so remove answers 1080. The last step of this
        // test looks file.c up again and still finds it.
        EXPECT_EQ(dir_mod(111, vw::dir_req(header(x), root, "file.c", rt), x), 1080);
    }

    vw::Fhandle newdir;
    vw::Time newdir_mtime;
    {
        SCOPED_TRACE("112 mkdir");
        x = next_xid();
        b = send(112, vw::mkdir_req(header(x), root, "newdir", mode_attr(0755), rt));
        MadeReply r;
        ASSERT_TRUE(decode_made(b, false, &r)) << vw::hex(b);
        ASSERT_EQ(r.status, 0);
        // The bit marks the directory as view-private, although its parent is a VOB directory.
        EXPECT_NE(r.fh.dbid & kViewBit, 0u);
        EXPECT_EQ(r.vstat.fstat.type, 2u);
        EXPECT_EQ(r.vstat.fstat.mode & 0777, 0755u);
        EXPECT_EQ(r.dm.vstat.fstat.type, 2u);
        // Mkdir and symlink replies have the same shape, so one encoder serves both.
        EXPECT_EQ(vw::hex(b), vw::hex(vw::symlink_reply(x, 0, r.fh, r.vstat, r.dm)));
        newdir = r.fh;
        // Kept for the create step, which sends it as the directory's time.
        newdir_mtime = r.vstat.fstat.mtime;
        // The same name again.
        x = next_xid();
        b = send(112, vw::mkdir_req(header(x), root, "newdir", mode_attr(0755), rt));
        // A name that is already taken gives 1067, with the other fields empty.
        EXPECT_EQ(vw::hex(b), vw::hex(vw::symlink_reply(x, 1067, {}, {}, {})));
        // Found by a lookup, as the same object.
        vw::LookupReply l = lookup(root, "newdir");
        ASSERT_EQ(l.status, 0);
        EXPECT_EQ(l.fh.dbid, newdir.dbid);
    }
    vw::Fhandle created;
    {
        SCOPED_TRACE("110 create");
        vw::SetAttr a = mode_attr(0640);
        // The type is now part of the request, so its bit joins the mode's: 0x1 | 0x2 = 0x3.
        a.mask |= 0x1;
        a.type = 1;
        x = next_xid();
        // The driver's time of the directory is still current.
        b = send(110, vw::create_req(header(x), newdir, "new.c", a, 1024, newdir_mtime));
        MadeReply r;
        ASSERT_TRUE(decode_made(b, true, &r)) << vw::hex(b);
        ASSERT_EQ(r.status, 0);
        EXPECT_NE(r.fh.dbid & kViewBit, 0u);
        EXPECT_EQ(r.vstat.fstat.type, 1u);
        EXPECT_EQ(r.vstat.fstat.mode & 0777, 0640u);
        ASSERT_TRUE(r.path);
        EXPECT_EQ(r.len, r.path->size());
        EXPECT_FALSE(r.path->empty());
        // The request carried the directory's own mtime, so the driver's copy counts as current.
        // The link step sends another time and gets false.
        EXPECT_TRUE(r.dm.current);
        EXPECT_EQ(vw::hex(b), vw::hex(vw::create_reply(x, 0, r.fh, r.vstat, r.dm, r.len, r.path)));
        created = r.fh;
        // Copied out, so that the cleartext request below can be checked against the path that
        // create returned.
        const std::string container = *r.path;

        SCOPED_TRACE("12 getcleartext of a view-private file: its container");
        x = next_xid();
        b = send(12, vw::readlink_req(header(x), created, 1024));
        PathsReply c;
        ASSERT_TRUE(decode_cltxt(b, &c)) << vw::hex(b);
        ASSERT_EQ(c.status, 0);
        ASSERT_TRUE(c.p1);
        EXPECT_EQ(*c.p1, container);
        // The flag is false because the path is the view's own container and not a place in the
        // cleartext cache, where it was true.
        EXPECT_FALSE(c.flag);
        EXPECT_EQ(vw::hex(b), vw::hex(vw::cltxt_reply(x, 0, uint32_t(container.size()), container, false)));
    }
    {
        SCOPED_TRACE("116 symlink, read back with 29");
        x = next_xid();
        b = send(116, vw::symlink_req(header(x), newdir, "sl", std::string("new.c"), mode_attr(0777), rt));
        MadeReply r;
        ASSERT_TRUE(decode_made(b, false, &r)) << vw::hex(b);
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.vstat.fstat.type, 5u);
        // A link's size is the length of its text: "new.c" has 5 characters.
        EXPECT_EQ(r.vstat.fstat.size, 5);
        EXPECT_EQ(vw::hex(b), vw::hex(vw::symlink_reply(x, 0, r.fh, r.vstat, r.dm)));
        x = next_xid();
        b = send(29, vw::readlink_req(header(x), r.fh, 100));
        EXPECT_EQ(vw::hex(b), vw::hex(vw::readlink_reply(x, 0, 5, std::string("new.c"))));
    }
    {
        SCOPED_TRACE("109 setattr");
        x = next_xid();
        b = send(109, vw::setattr_req(header(x), created, mode_attr(0600)));
        vw::DirReply r;
        ASSERT_TRUE(vw::decode_dir_reply(b, false, &r)) << vw::hex(b);
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.vstat.fstat.mode & 0777, 0600u);
        EXPECT_EQ(vw::hex(b), vw::hex(vw::dir_reply(x, 0, r.vstat)));
        // Reads the mode back by name, so the change is shown to be stored and not just echoed in
        // the reply.
        EXPECT_EQ(lookup(newdir, "new.c").vstat.fstat.mode & 0777, 0600u);
    }
    {
        SCOPED_TRACE("117 change_mtype and 118 change_oid");
        x = next_xid();
        b = send(117, vw::change_mtype_req(header(x), created, 21));
        vw::DirReply r;
        ASSERT_TRUE(vw::decode_dir_reply(b, false, &r)) << vw::hex(b);
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.vstat.mtype, 21);
        EXPECT_EQ(vw::hex(b), vw::hex(vw::dir_reply(x, 0, r.vstat)));
        x = next_xid();
        b = send(117, vw::change_mtype_req(header(x), created, 20));
        EXPECT_EQ(vw::hex(b), vw::hex(vw::dir_reply(x, 1072, {})));

        // Copied because r is overwritten by the change_oid reply, which is compared with it.
        const vw::Vstat before = r.vstat;
        x = next_xid();
        b = send(118, vw::change_oid_req(header(x), created, 0));
        ASSERT_TRUE(vw::decode_dir_reply(b, false, &r)) << vw::hex(b);
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.vstat.fstat.mode, before.fstat.mode);
        EXPECT_FALSE(same_uuid(r.vstat.obj, before.obj)); // a new oid
        EXPECT_EQ(vw::hex(b), vw::hex(vw::dir_reply(x, 0, r.vstat)));
        x = next_xid();
        b = send(118, vw::change_oid_req(header(x), created, 3));
        EXPECT_EQ(vw::hex(b), vw::hex(vw::dir_reply(x, 1072, {})));
    }
    {
        SCOPED_TRACE("115 link, 114 rename, 111 remove");
        x = next_xid();
        vw::DirReply d;
        EXPECT_EQ(dir_mod(115, vw::link_req(header(x), created, newdir, "hard.c", rt), x, &d), 0);
        EXPECT_FALSE(d.current); // rt is not the directory's time
        // A hard link is a second name for the same object, so the dbid equals that of new.c.
        EXPECT_EQ(lookup(newdir, "hard.c").fh.dbid, created.dbid);
        x = next_xid();
        EXPECT_EQ(dir_mod(114, vw::rename_req(header(x), newdir, "hard.c", newdir, "moved.c", rt), x), 0);
        EXPECT_EQ(lookup(newdir, "hard.c").status, 1052);
        EXPECT_EQ(lookup(newdir, "moved.c").fh.dbid, created.dbid);
        x = next_xid();
        // The second rename crosses directories, from newdir to the VOB root. The remove that
        // follows drops this name only; new.c still names the object.
        EXPECT_EQ(dir_mod(114, vw::rename_req(header(x), newdir, "moved.c", root, "moved.c", rt), x), 0);
        x = next_xid();
        EXPECT_EQ(dir_mod(111, vw::dir_req(header(x), root, "moved.c", rt), x), 0);
        EXPECT_EQ(lookup(root, "moved.c").status, 1052);
    }
    {
        SCOPED_TRACE("113 rmdir");
        x = next_xid();
        // newdir still holds new.c and the link sl. Both have to go before the rmdir can succeed.
        EXPECT_NE(dir_mod(113, vw::dir_req(header(x), root, "newdir", rt), x), 0); // not empty
        for (const char *name : {"new.c", "sl"}) {
            x = next_xid();
            EXPECT_EQ(dir_mod(111, vw::dir_req(header(x), newdir, name, rt), x), 0) << name;
        }
        x = next_xid();
        EXPECT_EQ(dir_mod(113, vw::dir_req(header(x), root, "newdir", rt), x), 0);
        EXPECT_EQ(lookup(root, "newdir").status, 1052);
    }
    {
        SCOPED_TRACE("19 invalidate");
        x = next_xid();
        // Type 4 names a single entry: the VOB, the oid of the directory and the name in it.
        b = send(19, vw::invalidate_req(header(x), 4, vob, wire_oid(fake_.obj(root_).oid), "file.c"));
        EXPECT_EQ(vw::hex(b), vw::hex(vw::null_reply(x, 0)));
        // Dropping the cached entry must not lose the file. The lookup has to find the same
        // version again.
        EXPECT_EQ(lookup(root, "file.c").fh.dbid, file_);
    }
}

// The driver drops every cache of the view (Invalidate, type 1); a
// view-private directory made in the VOB root is then read again from the
// view database: its ".." is the root's selected version and its listing
// holds "." and "..".
TEST_F(E2eTest, ViewPrivateDirectoryAfterTheViewIsInvalidated)
{
    const vw::Time rt{1700000000, 250000};
    const vw::Fhandle root = root_handle();
    uint32_t x = next_xid();
    std::string b = send(112, vw::mkdir_req(header(x), root, "newdir", mode_attr(0755), rt));
    MadeReply m;
    ASSERT_TRUE(decode_made(b, false, &m)) << vw::hex(b);
    ASSERT_EQ(m.status, 0);
    const vw::Fhandle newdir = m.fh;
    // Taken before the caches are dropped, as the answer that the lookup after the invalidate has
    // to repeat.
    const vw::LookupReply warm = lookup(newdir, "..");
    ASSERT_EQ(warm.status, 0);
    EXPECT_EQ(warm.fh.dbid, root_);

    x = next_xid();
    // Type 1 concerns the whole view, so the object and name fields stay empty.
    b = send(19, vw::invalidate_req(header(x), 1, vw::Uuid{}, vw::Uuid{}, ""));
    EXPECT_EQ(vw::hex(b), vw::hex(vw::null_reply(x, 0)));

    const vw::LookupReply cold = lookup(newdir, "..");
    EXPECT_EQ(cold.status, 0);
    EXPECT_EQ(cold.fh.dbid, warm.fh.dbid);
    x = next_xid();
    b = send(10, vw::readdir_req(header(x), newdir, 0, 4000));
    vw::ReaddirReply r;
    ASSERT_TRUE(vw::decode_readdir_reply(b, &r)) << vw::hex(b);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(names_of(r.entries), (std::vector<std::string>{".", ".."}));
    x = next_xid();
    b = send(14, vw::readdir_ext_req(header(x), newdir, 0, "", 0xffffffffu, 4000));
    ReaddirExtReply e;
    ASSERT_TRUE(decode_readdir_ext(b, &e)) << vw::hex(b);
    EXPECT_EQ(e.status, 0);
    ASSERT_EQ(e.entries.size(), 2u);
    // Entry 1 is "..", after ".". Bit 0x8 must be clear, and the ASSERT on the size above keeps
    // the index in range.
    EXPECT_EQ(e.entries[1].w1 & 0x8, 0u) << std::hex << e.entries[1].w1; // the parent resolved

    x = next_xid();
    EXPECT_EQ(dir_mod(113, vw::dir_req(header(x), root, "newdir", rt), x), 0);
}

// A 100k-entry directory read through driver-sized Readdir replies lists
// every name once, in cookie order, while client operations hijack,
// unhijack and list hijacks of another directory on other threads.
TEST_F(E2eTest, LargeDirectoryWhileClientOperationsRun)
{
    const int kNames = 100000;
    uint32_t big = 0;
    {
        // The block ends before the first request. Holding the mutex across a request would keep
        // the driver thread from answering it, and the call would run into its time limit.
        ns_lock_guard hold; // the driver threads read the fake under it
        big = fake_.make_dir(root_, "big");
        // One file is enough: the other 99,999 names are added to the same version, so the
        // directory is large without as many objects.
        const uint32_t target = fake_.make_file(big, "n000000");
        char name[16];
        // Starts at 1 because n000000 was made with the file. The last name is n099999.
        for (int i = 1; i < kNames; i++) {
            snprintf(name, sizeof name, "n%06d", i);
            fake_.add_name(big, name, target);
        }
    }
    const vw::Fhandle root = root_handle();
    const vw::Fhandle bigh = lookup(root, "big").fh;
    const vw::Fhandle hjw = lookup(root, "hj").fh;
    ASSERT_EQ(bigh.dbid, big);
    ASSERT_EQ(hjw.dbid, hj_dir_);
    // The client operations are called directly, not through the channel, so they need the handle
    // in native form.
    const view_fhandle_t hj = native_handle(hjw);
    view_fhandle_t hfile = native_handle(lookup(hjw, "h.c").fh), out{};
    view_vstat_t hvstat{};
    ks_timeval_t lvut{};
    // Fills hvstat, which the hijacker passes on. After this, only that thread uses it.
    ASSERT_EQ(ns_getattr(&hfile, &out, &hvstat, &lvut), 0);
    const tbs_uuid_t vob = fake_.uuid();

    Problems problems;
    std::atomic<bool> reader_done{false};
    // Each worker runs at least kMin rounds and goes on while the reader
    // works, up to kMax.
    const int kMin = 5, kMax = 5000;
    // Rounds 0 to 4 run in any case, so the operations are exercised even when the reader finishes
    // first. Round 5 and later need the reader to be busy, and round 5000 is never started, which
    // bounds the test.
    auto more = [&](int i) { return i < kMax && (i < kMin || !reader_done); };
    // Each full round ends with the file unhijacked, which the final empty listing depends on. The
    // first unexpected status ends the thread, since later rounds would start from an unknown
    // state.
    std::thread hijacker([&] {
        for (int i = 0; more(i); i++) {
            int st = ns_hijack_by_fh(&hj, "h.c", &hvstat);
            if (st != 0)
                return problems.add("hijack: " + std::to_string(st));
            if ((st = ns_lookup_hijack(&vob, hj.dbid, "h.c")) != 0)
                return problems.add("lookup of the hijack: " + std::to_string(st));
            if ((st = ns_unhijack_by_dbid(&vob, hj.dbid, "h.c")) != 0)
                return problems.add("unhijack: " + std::to_string(st));
            // 1002 is the expected answer here: the hijack must be gone once it has been undone.
            if ((st = ns_lookup_hijack(&vob, hj.dbid, "h.c")) != 1002)
                return problems.add("lookup after the unhijack: " + std::to_string(st));
        }
    });
    std::thread lister([&] {
        for (int i = 0; more(i); i++) {
            std::vector<std::string> paths;
            // 1002: the hijacked file's directory has no loaded version in
            // the view database (nothing loads one over the fake VOB).
            int st = ns_view_get_hijacks(&paths);
            if (st != 0 && st != 1002)
                return problems.add("get_hijacks: " + std::to_string(st));
            // The hijacker touches a single file, so a listing holds that path or nothing,
            // depending on where the hijacker is. The path starts with the tag mounted in SetUp.
            for (const std::string &p : paths)
                if (p != "vobtag/hj/h.c")
                    return problems.add("hijack listed as " + p);
        }
    });

    std::vector<vw::DirEntry> got;
    uint32_t cookie = 0;
    int replies = 0;
    for (bool eof = false; !eof; replies++) {
        const uint32_t x = next_xid();
        const std::string b = send(10, vw::readdir_req(header(x), bigh, cookie, 4000));
        vw::ReaddirReply r;
        // An empty reply without eof counts as a failure: the cookie would not move and the loop
        // would ask the same question forever.
        if (!vw::decode_readdir_reply(b, &r) || r.status != 0 || r.xid != x ||
            (r.entries.empty() && !r.eof)) {
            // A break and not an ASSERT, which would return with the threads unjoined, and
            // destroying a joinable std::thread ends the process. Only 64 bytes are printed
            // because a reply can be thousands long.
            ADD_FAILURE() << "reply " << replies << ": " << vw::hex(b.substr(0, 64));
            break;
        }
        got.insert(got.end(), r.entries.begin(), r.entries.end());
        // The next request resumes after the last entry received. A final reply may be empty, and
        // then there is no entry to take a cookie from.
        if (!r.entries.empty())
            cookie = uint32_t(r.entries.back().cookie);
        eof = r.eof;
    }
    // Set before the joins. Otherwise the workers would go on to the full 5000 rounds.
    reader_done = true;
    hijacker.join();
    lister.join();
    problems.check();
    // The last unhijack left nothing to list.
    std::vector<std::string> paths;
    EXPECT_EQ(ns_view_get_hijacks(&paths), 0);
    EXPECT_EQ(paths, std::vector<std::string>{});

    // Has to stop the test when the read failed early, since the next lines index the first two
    // entries.
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0].name, ".");
    EXPECT_EQ(got[1].name, "..");
    std::set<std::string> names;
    size_t twice = 0, unordered = 0;
    for (size_t i = 2; i < got.size(); i++) {
        if (!names.insert(got[i].name).second)
            twice++;
        // The cookie is signed in an entry but unsigned in a request, so both sides are compared
        // as unsigned. The first pass compares n000000's place with that of "..".
        if (uint32_t(got[i].cookie) <= uint32_t(got[i - 1].cookie))
            unordered++;
    }
    EXPECT_EQ(twice, 0u);
    EXPECT_EQ(unordered, 0u);
    // Together with no name seen twice, the count shows that nothing was skipped where one reply
    // ended and the next began.
    EXPECT_EQ(names.size(), size_t(kNames));
    EXPECT_EQ(names.count("n000000") + names.count("n099999"), 2u);
    // A 7-character name takes a 20-byte record: at most 200 fit in 4000.
    EXPECT_GE(replies, kNames / 200);
}

} // namespace
} // namespace nstest
