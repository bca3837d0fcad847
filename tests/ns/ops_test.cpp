// The driver operations: every RPC of the table decodes a request written by
// the driver's side of the wire forms, hands exactly its fields to the
// entry point, and encodes the entry point's outputs byte for byte as the
// driver expects them; plus the decode and encode failures, unknown RPCs
// and the bounds of the reply buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "ns/TNAgent_LYRA_AbstractOp.h"
#include "ns/ns_rpc_fake.h"
#include "odfs/tarn_agent/TraceScope.h"
#include "sim/view_wire.h"
#include "support/test_support.h"
#include "ns_wire_native.h"

namespace vw = korvid_sim::view_wire;

namespace {

using nswire::native_handle;
using nswire::native_uuid;

// ---- wire values and their native twins ----------------------------------

vw::Uuid wuuid(uint32_t seed)
{
    // Each field has its own base, so two fields swapped on the way through a handler change the
    // bytes. Seed 7 gives time_low 0x10000007, time_mid 0x2007 and node bytes from 0x67 to 0x6c.
    vw::Uuid u;
    u.time_low = 0x10000000u + seed;
    u.time_mid = uint16_t(0x2000 + seed);
    u.time_hi_and_version = uint16_t(0x3000 + seed);
    u.clock_seq_hi_and_reserved = uint8_t(0x40 + seed);
    u.clock_seq_low = uint8_t(0x50 + seed);
    for (int i = 0; i < 6; i++)
        u.node[i] = uint8_t(0x60 + seed + i);
    return u;
}


// Goes through native_uuid and then copies the raw bytes, so it depends on both native types
// laying out their fields alike. The assertion stops the build if their sizes ever differ.
tbs_oid_t noid(const vw::Uuid &w)
{
    const tbs_uuid_t u = native_uuid(w);
    tbs_oid_t o{};
    static_assert(sizeof o == sizeof u, "oid and uuid share a layout");
    std::memcpy(&o, &u, sizeof o);
    return o;
}

// Both parts move with the seed but from different bases: wtime(21) is {1700000021, 1021}, so
// neither a swap nor a mix-up of two times goes unnoticed.
vw::Time wtime(uint32_t seed) { return vw::Time{int32_t(1700000000 + seed), int32_t(1000 + seed)}; }
ks_timeval_t ntime(const vw::Time &t) { return ks_timeval_t{t.sec, t.usec}; }

// The struct starts zeroed because expect_call later compares whole attribute structs, sids
// included, byte by byte. The copy takes the size of the wire array, so the native data array must
// be at least that long.
credutl_sid_t nsid(const vw::Sid &w)
{
    credutl_sid_t s{};
    s.length = uint8_t(w.length);
    s.type = uint8_t(w.kind);
    std::memcpy(s.data, w.data.data(), w.data.size());
    return s;
}

// The numbers sit in separate hundreds, for example 101, 201, 301 and 401 for seed 1. They stay
// apart as long as seeds are below 100; flags is the same for every seed.
vw::Fhandle wfh(uint32_t seed)
{
    vw::Fhandle f;
    f.vob = wuuid(seed);
    f.dbid = 100 + seed;
    f.elem_dbid = 200 + seed;
    f.gen = 300 + seed;
    f.flags = 2;
    f.reserved = 400 + seed;
    return f;
}


// Besides its own seed it uses seed + 1 to seed + 9 for the times and uuids, each offset once, so
// no two of them are equal within one stat.
vw::Vstat wvstat(uint32_t seed)
{
    vw::Vstat v;
    v.fstat.type = 1;
    // This is plain addition, not a combination of permission bits: seed 60 turns 0644 into 0740.
    // The value only has to be recognisable after the trip.
    v.fstat.mode = 0644 + seed;
    v.fstat.nlink = 2 + seed;
    v.fstat.spare = seed;
    v.fstat.usid = vw::sid_unix(500 + seed, false);
    v.fstat.gsid = vw::sid_unix(600 + seed, true);
    // The 7 in the upper half makes the size need more than 32 bits, so a truncated size fails the
    // comparison. Seed 60 gives 0x70000003c.
    v.fstat.size = (int64_t(7) << 32) + seed;
    v.fstat.ino = 700 + seed;
    v.fstat.xtime = wtime(seed + 1);
    v.fstat.atime = wtime(seed + 2);
    v.fstat.mtime = wtime(seed + 3);
    v.fstat.ctime = wtime(seed + 4);
    // The remainder keeps the value between 20 and 26: seed 60 gives 24 and seed 70 gives 20.
    v.mtype = int32_t(20 + seed % 7);
    v.elem = wuuid(seed + 5);
    v.obj = wuuid(seed + 6);
    v.time1 = wtime(seed + 7);
    v.third = wuuid(seed + 8);
    v.time2 = wtime(seed + 9);
    return v;
}

// Builds what the fake entry point hands out, while the expected reply is encoded from the wire
// value itself. A field paired wrongly here therefore shows up as a reply mismatch, even when the
// handler is right.
view_vstat_t nvstat(const vw::Vstat &w)
{
    view_vstat_t v{};
    v.fstat.type = tbs_ftype_t(w.fstat.type);
    v.fstat.mode = tbs_fmode_t(w.fstat.mode);
    v.fstat.nlink = w.fstat.nlink;
    v.fstat.spare = w.fstat.spare;
    v.fstat.usid = nsid(w.fstat.usid);
    v.fstat.gsid = nsid(w.fstat.gsid);
    v.fstat.size = w.fstat.size;
    v.fstat.ino = w.fstat.ino;
    v.fstat.xtime = ntime(w.fstat.xtime);
    v.fstat.atime = ntime(w.fstat.atime);
    v.fstat.mtime = ntime(w.fstat.mtime);
    v.fstat.ctime = ntime(w.fstat.ctime);
    v.mtype = w.mtype;
    v.elem_oid = noid(w.elem);
    v.obj_oid = noid(w.obj);
    // The two sides use different names here: time1 pairs with event_time and third with rmap_oid.
    v.event_time = ntime(w.time1);
    v.rmap_oid = noid(w.third);
    v.time2 = ntime(w.time2);
    return v;
}

vw::SetAttr wsattr()
{
    vw::SetAttr a;
    // Seven bits are set, 0x38f in all. The tests expect the word to reach the entry point
    // unchanged.
    a.mask = 0x1 | 0x2 | 0x4 | 0x8 | 0x80 | 0x100 | 0x200;
    a.type = 1;
    a.mode = 0640;
    a.usid = vw::sid_unix(901, false);
    a.gsid = vw::sid_unix(902, true);
    // Needs more than 32 bits, 0x30000004d, so losing the upper half on decoding is noticed.
    a.size = (uint64_t(3) << 32) | 77;
    a.time1 = wtime(31);
    a.time2 = wtime(32);
    return a;
}

// Gives the attributes an entry point should receive. It starts from a zeroed struct because
// expect_call compares the whole object, not member by member. The size changes from unsigned to
// signed 64 bits.
view_set_attr_t nsattr(const vw::SetAttr &w)
{
    view_set_attr_t a{};
    a.mask = w.mask;
    a.type = w.type;
    a.mode = w.mode;
    a.usid = nsid(w.usid);
    a.gsid = nsid(w.gsid);
    a.size = int64_t(w.size);
    a.time1 = ntime(w.time1);
    a.time2 = ntime(w.time2);
    return a;
}

// Everything but the xid is the same in each request. The negative value makes sure a signed word
// in front does not disturb the fields after it.
vw::ReqHeader header(uint32_t xid)
{
    vw::ReqHeader h;
    h.value = -7;
    h.xid = xid;
    h.view = wuuid(90);
    h.build_session = 91;
    h.build_gen = 92;
    return h;
}

// Compares the whole object representation, including members no test names. Use it only for plain
// structs whose storage was zeroed before filling; otherwise leftover bytes could make equal
// values differ.
template <typename T>
bool same_bytes(const T &a, const T &b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// ---- one exchange through the factory ------------------------------------

struct Result {
    // Problem and status start at -1 so that a missing handler cannot look like a successful
    // exchange, for which the tests expect status 0.
    int problem = -1;
    int status = -1;
    std::string error;
    std::string reply;
};

// Runs one request through a handler exactly as a caller of the factory would: one memory stream
// to decode from, one to encode into, then process_request. The room argument limits the reply,
// which lets a test force an encoding failure.
Result exchange(int rpc, const std::string &request, size_t room = 65536)
{
    // A writable copy is needed because xdrmem_create takes a non-const pointer, even for
    // decoding.
    std::vector<char> in(request.begin(), request.end());
    std::vector<char> out(room);
    XDR dec, enc;
    // An empty request becomes a stream of length 0, on which the first attempt to read a word
    // fails.
    xdrmem_create(&dec, in.empty() ? nullptr : in.data(), u_int(in.size()), XDR_DECODE);
    xdrmem_create(&enc, out.data(), u_int(out.size()), XDR_ENCODE);
    Result r;
    TNAgent_LYRA_AbstractOp *op = create_lyra_request_handler(rpc, &dec, &enc);
    // A fatal ASSERT cannot be used in a function that returns a value, so the check is non-fatal
    // and the branch below guards the pointer.
    EXPECT_NE(op, nullptr);
    if (op != nullptr) {
        op->process_request();
        r.problem = op->get_problem();
        r.status = op->get_status();
        // The text is copied into the result before the handler is deleted, so the result does not
        // depend on the handler's lifetime.
        r.error = op->get_error_text();
        // The stream position is the number of bytes encoded so far: zero when nothing was
        // answered, and the part already written when encoding failed midway.
        r.reply.assign(out.data(), XDR_GETPOS(&enc));
        // The caller owns the handler. It is deleted before the streams are destroyed because it
        // was given pointers to both.
        delete op;
    }
    xdr_destroy(&dec);
    xdr_destroy(&enc);
    return r;
}

// ---- what the fake answers -----------------------------------------------

const vw::Fhandle kOutFh = wfh(50);
// Scripted as an output but part of no expected reply, so a handler that encoded it in place of
// kOutFh would be caught.
const vw::Fhandle kOutLastDir = wfh(55);
const vw::Vstat kOutVstat = wvstat(60);
// Seeds 60 and 70 are ten apart because wvstat uses up to nine above its own seed; the times and
// uuids of the two stats thus never coincide.
const vw::Vstat kOutDirVstat = wvstat(70);
const vw::Time kOutLvut = wtime(80);
const uint32_t kOutNameState = 0x1f0123;
const uint32_t kOutResid = 7;
const std::string kOutText = "dir/link-target";
// Begins with kOutText but is longer, 24 bytes against 15, so exchanging the two texts or their
// lengths changes a gpath reply.
const std::string kOutText2 = "dir/link-target@@/main/4";

// Packed directory records as the directory reads produce them.
struct Ent {
    std::string name;
    uint32_t fileid;
    uint32_t cookie;
};
// The one source for both the packed records and the expected wire entries. Names of 1, 5 and 13
// bytes vary the records, and the last cookie, 3, is also the one script() returns.
const std::vector<Ent> kEntries = {{"a", 11, 1}, {"bcdef", 12, 2}, {"long-name.txt", 13, 3}};

// Lays the records end to end in host byte order, the form the entry point leaves in the handler's
// buffer. Each record starts as zeros, so the space after a name is zero too.
std::string packed_entries()
{
    std::string out;
    for (const Ent &e : kEntries) {
        const uint32_t reclen = VIEW_DIRENT_RECLEN(e.name.size());
        std::string rec(reclen, '\0');
        // The lengths are narrowed before copying. Copying two bytes straight out of a 32-bit
        // value would pick the wrong half on a big-endian host.
        const uint16_t rl = uint16_t(reclen), nl = uint16_t(e.name.size());
        std::memcpy(&rec[offsetof(view_dirent_t, fileid)], &e.fileid, 4);
        std::memcpy(&rec[offsetof(view_dirent_t, cookie)], &e.cookie, 4);
        std::memcpy(&rec[offsetof(view_dirent_t, reclen)], &rl, 2);
        std::memcpy(&rec[offsetof(view_dirent_t, namlen)], &nl, 2);
        std::memcpy(&rec[VIEW_DIRENT_NAME_OFFSET], e.name.data(), e.name.size());
        out += rec;
    }
    return out;
}

// Same scheme as packed_entries, with numbers that grow per record: the second one has flags
// 0x1001, rule 41 and uuid seeds 121 and 131. The only length written into a record is namlen.
std::string packed_ext_entries()
{
    std::string out;
    uint32_t i = 0;
    for (const Ent &e : kEntries) {
        const uint32_t reclen = VIEW_DIRENT_EXT_RECLEN(e.name.size());
        std::string rec(reclen, '\0');
        const uint32_t flags = 0x1000 + i, rule = 40 + i;
        const tbs_oid_t elem = noid(wuuid(120 + i)), ver = noid(wuuid(130 + i));
        const int32_t em = 4, vm = 6;
        const uint16_t nl = uint16_t(e.name.size());
        std::memcpy(&rec[offsetof(view_dirent_ext_t, fileid)], &e.fileid, 4);
        std::memcpy(&rec[offsetof(view_dirent_ext_t, cookie)], &e.cookie, 4);
        std::memcpy(&rec[offsetof(view_dirent_ext_t, flags)], &flags, 4);
        std::memcpy(&rec[offsetof(view_dirent_ext_t, rule)], &rule, 4);
        std::memcpy(&rec[offsetof(view_dirent_ext_t, elem_oid)], &elem, sizeof elem);
        std::memcpy(&rec[offsetof(view_dirent_ext_t, elem_mtype)], &em, 4);
        std::memcpy(&rec[offsetof(view_dirent_ext_t, ver_oid)], &ver, sizeof ver);
        std::memcpy(&rec[offsetof(view_dirent_ext_t, ver_mtype)], &vm, 4);
        std::memcpy(&rec[offsetof(view_dirent_ext_t, namlen)], &nl, 2);
        std::memcpy(&rec[VIEW_DIRENT_EXT_NAME_OFFSET], e.name.data(), e.name.size());
        out += rec;
        i++;
    }
    return out;
}

// The entries the driver should read after the handler has converted packed_entries; record
// lengths do not appear on this side.
std::vector<vw::DirEntry> wire_entries()
{
    std::vector<vw::DirEntry> v;
    for (const Ent &e : kEntries)
        v.push_back(vw::DirEntry{e.name, e.fileid, int32_t(e.cookie)});
    return v;
}

std::vector<vw::DirEntryExt> wire_ext_entries()
{
    std::vector<vw::DirEntryExt> v;
    uint32_t i = 0;
    for (const Ent &e : kEntries) {
        vw::DirEntryExt x;
        x.name = e.name;
        x.fileid = e.fileid;
        x.cookie = int32_t(e.cookie);
        // These values repeat those of packed_ext_entries: 0x1000 + i, 40 + i, uuid seeds 120 + i
        // and 130 + i, and the constants 4 and 6. Change both functions together.
        x.w1 = 0x1000 + i;
        x.w2 = 40 + i;
        x.u1 = wuuid(120 + i);
        x.e1 = 4;
        x.u2 = wuuid(130 + i);
        x.e2 = 6;
        v.push_back(x);
        i++;
    }
    return v;
}

// One set of answers serves every entry point. The outputs are filled in even for a failing
// status, so the expected replies also settle what a failed call may carry back.
ns_fake::Script script(int status)
{
    ns_fake::Script s;
    s.status = status;
    s.file = native_handle(kOutFh);
    s.last_dir = native_handle(kOutLastDir);
    s.vstat = nvstat(kOutVstat);
    s.dir_vstat = nvstat(kOutDirVstat);
    // The flags are 1, not 0, so an output that a handler forgets to pass on differs from the
    // replies that expect true.
    s.dir_current = 1;
    s.name_state = kOutNameState;
    s.fresh = 1;
    s.lvut = ntime(kOutLvut);
    s.resid_used = kOutResid;
    s.text = kOutText;
    s.text2 = kOutText2;
    s.in_cache = 1;
    s.second = 1;
    s.cookie = 3;
    s.eof = 1;
    return s;
}

// ---- the table -------------------------------------------------------------

struct Row {
    int rpc;
    // Used twice: it selects the fake to script, and through call() it is the name the recorded
    // call must have.
    const char *entry;
    std::string request;
    ns_fake::Call want;                       // inputs the entry point receives
    // A function rather than a string because the status is part of the reply and each row is run
    // with several statuses.
    std::function<std::string(int32_t)> reply; // reply for a status
    std::string entries;                      // directory reads: packed records
};

// Whatever a row does not set keeps its default and is still compared, so an unexpected extra
// argument fails the test. The exception is null_outputs, which is skipped when empty.
ns_fake::Call call(const char *entry)
{
    ns_fake::Call c;
    c.entry = entry;
    return c;
}

// The two lists run in parallel and must grow together. The false says the pointer was not null,
// which separates an empty string from an absent one.
void add_str(ns_fake::Call &c, const std::string &s)
{
    c.strings.push_back(s);
    c.string_null.push_back(false);
}

std::vector<Row> rows()
{
    std::vector<Row> t;
    const vw::Fhandle f1 = wfh(1), f2 = wfh(2);
    const vw::Time rt = wtime(21);
    const vw::SetAttr sa = wsattr();
    const vw::DirMod dm{kOutDirVstat, true};
    // Raised once per row, giving 5001 to 5020, so a reply that carries another request's xid is
    // noticed.
    uint32_t xid = 5000;

    {
        Row r{10, "ns_readdir", vw::readdir_req(header(++xid), f1, 17, 4000), call("ns_readdir"), nullptr,
              packed_entries()};
        r.want.handles = {native_handle(f1)};
        r.want.numbers = {17, 4000};
        // The xid is captured by value, after header(++xid) has raised it. A reference would see
        // the increments of later rows and dangle once rows() returns.
        r.reply = [x = xid](int32_t s) { return vw::readdir_reply(x, s, wire_entries(), true); };
        t.push_back(r);
    }
    {
        Row r{12, "ns_get_cltxt", vw::readlink_req(header(++xid), f1, 300), call("ns_get_cltxt"), nullptr, ""};
        r.want.handles = {native_handle(f1)};
        r.want.numbers = {300};
        r.reply = [x = xid](int32_t s) {
            return vw::cltxt_reply(x, s, uint32_t(kOutText.size()), kOutText, true);
        };
        t.push_back(r);
    }
    {
        Row r{14, "ns_readdir_ext", vw::readdir_ext_req(header(++xid), f1, 19, "*.c", 0x5, 5000),
              call("ns_readdir_ext"), nullptr, packed_ext_entries()};
        r.want.handles = {native_handle(f1)};
        add_str(r.want, "*.c");
        // The numbers leave out the pattern, which is recorded among the strings, and end with the
        // buffer room.
        r.want.numbers = {19, 0x5, 5000};
        r.reply = [x = xid](int32_t s) { return vw::readdir_ext_reply(x, s, wire_ext_entries(), true); };
        t.push_back(r);
    }
    {
        Row r{15, "ns_gpath", vw::gpath_req(header(++xid), f1, -3, 200, 300), call("ns_gpath"), nullptr, ""};
        r.want.handles = {native_handle(f1)};
        // The cast makes the expected value 0xfffffffd, the 32-bit pattern of -3, with no sign
        // extension if the list holds wider integers.
        r.want.numbers = {uint32_t(-3), 200, 300};
        r.reply = [x = xid](int32_t s) {
            return vw::gpath_reply(x, s, uint32_t(kOutText.size()), kOutText, uint32_t(kOutText2.size()), kOutText2);
        };
        t.push_back(r);
    }
    {
        Row r{19, "locate_invalidate", vw::invalidate_req(header(++xid), 4, wuuid(7), wuuid(8), "leaf"),
              call("locate_invalidate"), nullptr, ""};
        // The 4 comes from the request; the 1 is an argument the entry point must get although it
        // is not among the values given to invalidate_req.
        r.want.numbers = {4, 1};
        r.want.oids = {noid(wuuid(7)), noid(wuuid(8))};
        add_str(r.want, "leaf");
        // Just the xid and the status are expected back, whatever other outputs the script offers.
        r.reply = [x = xid](int32_t s) { return vw::null_reply(x, s); };
        t.push_back(r);
    }
    {
        Row r{29, "ns_readlink", vw::readlink_req(header(++xid), f1, 100), call("ns_readlink"), nullptr, ""};
        r.want.handles = {native_handle(f1)};
        r.want.numbers = {100};
        r.reply = [x = xid](int32_t s) { return vw::readlink_reply(x, s, uint32_t(kOutText.size()), kOutText); };
        t.push_back(r);
    }
    {
        Row r{105, "ns_root",
              vw::replica_root_req(header(++xid), wuuid(9), wuuid(10), "unused-name", "unused/path", 2,
                                   std::string("")),
              call("ns_root"), nullptr, ""};
        // The first uuid must arrive as an oid and the second as a uuid. The name and path marked
        // unused must not arrive at all, which the single expected string below checks.
        r.want.oids = {noid(wuuid(9))};
        r.want.has_uuid = true;
        r.want.uuid = native_uuid(wuuid(10));
        // The pathname is present but empty, so the entry point must see an empty string and not a
        // null pointer.
        add_str(r.want, "");
        r.want.numbers = {2};
        // The one row that sets this: the call must pass null for the two outputs recorded here.
        r.want.null_outputs = {true, true};
        r.reply = [x = xid](int32_t s) {
            return vw::getattr_reply(x, s, kOutVstat, kOutNameState, kOutFh, kOutLvut, true);
        };
        t.push_back(r);
    }
    {
        Row r{106, "ns_revalidate", vw::getattr_req(header(++xid), f1), call("ns_revalidate"), nullptr, ""};
        r.want.handles = {native_handle(f1)};
        // The reply builders do not follow the entry point names: this RPC is checked with
        // root_reply, while ns_root above is checked with getattr_reply.
        r.reply = [x = xid](int32_t s) { return vw::root_reply(x, s, kOutVstat, kOutFh, false); };
        t.push_back(r);
    }
    {
        Row r{107, "ns_lookup", vw::lookup_req(header(++xid), f1, "name.c", 1, std::string("rest/of/path")),
              call("ns_lookup"), nullptr, ""};
        r.want.handles = {native_handle(f1)};
        add_str(r.want, "name.c");
        add_str(r.want, "rest/of/path");
        r.want.numbers = {1};
        r.reply = [x = xid](int32_t s) {
            return vw::lookup_reply(x, s, kOutNameState, kOutFh, kOutVstat, kOutResid, true, kOutLvut);
        };
        t.push_back(r);
    }
    {
        Row r{108, "ns_getattr", vw::getattr_req(header(++xid), f1), call("ns_getattr"), nullptr, ""};
        r.want.handles = {native_handle(f1)};
        // The name-state word and the flag are not outputs of the call.
        r.reply = [x = xid](int32_t s) { return vw::getattr_reply(x, s, kOutVstat, 0, kOutFh, kOutLvut, false); };
        t.push_back(r);
    }
    {
        Row r{109, "ns_setattr", vw::setattr_req(header(++xid), f1, sa), call("ns_setattr"), nullptr, ""};
        r.want.handles = {native_handle(f1)};
        r.want.has_sattr = true;
        r.want.sattr = nsattr(sa);
        r.reply = [x = xid](int32_t s) { return vw::dir_reply(x, s, kOutVstat); };
        t.push_back(r);
    }
    {
        Row r{110, "ns_create", vw::create_req(header(++xid), f1, "new.c", sa, 400, rt), call("ns_create"), nullptr,
              ""};
        r.want.handles = {native_handle(f1)};
        add_str(r.want, "new.c");
        r.want.has_sattr = true;
        r.want.sattr = nsattr(sa);
        r.want.numbers = {400};
        r.want.has_req_time = true;
        r.want.req_time = ntime(rt);
        r.reply = [x = xid, dm](int32_t s) {
            return vw::create_reply(x, s, kOutFh, kOutVstat, dm, uint32_t(kOutText.size()), kOutText);
        };
        t.push_back(r);
    }
    // Removing a file and removing a directory share their request and reply forms, so one loop
    // makes both rows. That puts 113 ahead of 112, which is harmless because every row is tested
    // on its own.
    for (int rpc : {111, 113}) {
        const char *entry = rpc == 111 ? "ns_remove" : "ns_rmdir";
        Row r{rpc, entry, vw::dir_req(header(++xid), f1, "gone", rt), call(entry), nullptr, ""};
        r.want.handles = {native_handle(f1)};
        add_str(r.want, "gone");
        r.want.has_req_time = true;
        r.want.req_time = ntime(rt);
        r.reply = [x = xid](int32_t s) { return vw::dir_mod_reply(x, s, kOutDirVstat, true); };
        t.push_back(r);
    }
    {
        Row r{112, "ns_mkdir", vw::mkdir_req(header(++xid), f1, "sub", sa, rt), call("ns_mkdir"), nullptr, ""};
        r.want.handles = {native_handle(f1)};
        add_str(r.want, "sub");
        r.want.has_sattr = true;
        r.want.sattr = nsattr(sa);
        r.want.has_req_time = true;
        r.want.req_time = ntime(rt);
        r.reply = [x = xid, dm](int32_t s) { return vw::symlink_reply(x, s, kOutFh, kOutVstat, dm); };
        t.push_back(r);
    }
    {
        Row r{114, "ns_rename", vw::rename_req(header(++xid), f1, "from", f2, "to", rt), call("ns_rename"), nullptr,
              ""};
        // The order matters: the directory renamed from comes first. Seeds 1 and 2 make swapped
        // handles visible, as "from" and "to" do for the names.
        r.want.handles = {native_handle(f1), native_handle(f2)};
        add_str(r.want, "from");
        add_str(r.want, "to");
        r.want.has_req_time = true;
        r.want.req_time = ntime(rt);
        r.reply = [x = xid](int32_t s) { return vw::dir_mod_reply(x, s, kOutDirVstat, true); };
        t.push_back(r);
    }
    {
        Row r{115, "ns_link", vw::link_req(header(++xid), f1, f2, "hard", rt), call("ns_link"), nullptr, ""};
        r.want.handles = {native_handle(f1), native_handle(f2)};
        add_str(r.want, "hard");
        r.want.has_req_time = true;
        r.want.req_time = ntime(rt);
        r.reply = [x = xid](int32_t s) { return vw::dir_mod_reply(x, s, kOutDirVstat, true); };
        t.push_back(r);
    }
    {
        Row r{116, "ns_symlink", vw::symlink_req(header(++xid), f1, "sym", std::string("../target"), sa, rt),
              call("ns_symlink"), nullptr, ""};
        r.want.handles = {native_handle(f1)};
        add_str(r.want, "sym");
        // The link's own name comes before its target, in the order of the request.
        add_str(r.want, "../target");
        r.want.has_sattr = true;
        r.want.sattr = nsattr(sa);
        r.want.has_req_time = true;
        r.want.req_time = ntime(rt);
        r.reply = [x = xid, dm](int32_t s) { return vw::symlink_reply(x, s, kOutFh, kOutVstat, dm); };
        t.push_back(r);
    }
    {
        Row r{117, "ns_change_mtype", vw::change_mtype_req(header(++xid), f1, 26), call("ns_change_mtype"), nullptr,
              ""};
        r.want.handles = {native_handle(f1)};
        r.want.numbers = {26};
        r.reply = [x = xid](int32_t s) { return vw::dir_reply(x, s, kOutVstat); };
        t.push_back(r);
    }
    {
        Row r{118, "ns_change_oid", vw::change_oid_req(header(++xid), f1, 2), call("ns_change_oid"), nullptr, ""};
        r.want.handles = {native_handle(f1)};
        r.want.numbers = {2};
        r.reply = [x = xid](int32_t s) { return vw::dir_reply(x, s, kOutVstat); };
        t.push_back(r);
    }
    return t;
}

// Compares a recorded call with a row's expectation. The size checks are fatal because the loops
// index both lists, but they only leave this function; the calling test goes on with its next
// case.
void expect_call(const ns_fake::Call &got, const ns_fake::Call &want)
{
    EXPECT_EQ(got.entry, want.entry);
    ASSERT_EQ(got.handles.size(), want.handles.size());
    for (size_t i = 0; i < want.handles.size(); i++)
        EXPECT_TRUE(same_bytes(got.handles[i], want.handles[i])) << "handle " << i;
    EXPECT_EQ(got.strings, want.strings);
    EXPECT_EQ(got.string_null, want.string_null);
    EXPECT_EQ(got.numbers, want.numbers);
    ASSERT_EQ(got.oids.size(), want.oids.size());
    for (size_t i = 0; i < want.oids.size(); i++)
        EXPECT_TRUE(same_bytes(got.oids[i], want.oids[i])) << "oid " << i;
    EXPECT_EQ(got.has_uuid, want.has_uuid);
    // Compared even when has_uuid is false, in which case both sides must still hold the default.
    // The attributes and the request time below are treated the same way.
    EXPECT_TRUE(same_bytes(got.uuid, want.uuid));
    EXPECT_EQ(got.has_sattr, want.has_sattr);
    EXPECT_TRUE(same_bytes(got.sattr, want.sattr));
    EXPECT_EQ(got.has_req_time, want.has_req_time);
    EXPECT_TRUE(same_bytes(got.req_time, want.req_time));
    // Rows without an expectation for null outputs leave the list empty, and the check is then
    // skipped instead of demanding that nothing was recorded.
    if (!want.null_outputs.empty()) {
        EXPECT_EQ(got.null_outputs, want.null_outputs);
    }
}

class LyraOpsTest : public ::testing::Test {
protected:
    // The fake's script and its list of calls are shared by all tests, so they are cleared on both
    // sides of each one.
    void SetUp() override { ns_fake::reset(); }
    void TearDown() override { ns_fake::reset(); }
};

TEST_F(LyraOpsTest, EveryRpcPassesItsFieldsAndEncodesTheOutputs)
{
    const std::vector<Row> table = rows();
    // Guards against a row being dropped unnoticed. With three statuses per row the loops below
    // make 60 exchanges.
    ASSERT_EQ(table.size(), 20u); // the table's RPCs but NULL
    for (const Row &row : table) {
        // 1052 fails every call; 1063 keeps getattr's name-state word.
        for (int32_t status : {0, 1052, 1063}) {
            SCOPED_TRACE(testing::Message() << "rpc " << row.rpc << " status " << status);
            // Each exchange must start without recorded calls, since the check below demands
            // exactly one.
            ns_fake::reset();
            ns_fake::Script s = script(status);
            s.entries = row.entries;
            ns_fake::script(row.entry, s);
            const Result r = exchange(row.rpc, row.request);
            // A failing entry point is not a failure of the operation: 1052 travels to the driver
            // inside the reply, while problem and status still report a completed exchange.
            EXPECT_EQ(r.problem, LYRA_PROBLEM_NONE);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.error, "");
            // Compared as hex so that a mismatch in the binary reply can be read in the test
            // output.
            EXPECT_EQ(vw::hex(r.reply), vw::hex(row.reply(status)));
            const std::vector<ns_fake::Call> calls = ns_fake::calls();
            ASSERT_EQ(calls.size(), 1u);
            expect_call(calls[0], row.want);
        }
    }
}

TEST_F(LyraOpsTest, NullAndUnknownRpcsAnswerWithoutReplyOrCall)
{
    const std::string req = vw::getattr_req(header(1), wfh(1));
    struct Case {
        int rpc;
        std::string request;
        int problem;
    } cases[] = {
        {0, req, LYRA_PROBLEM_NONE},
        {0, "", LYRA_PROBLEM_NONE},
        {42, req, LYRA_PROBLEM_UNKNOWN_RPC},
        {42, req.substr(0, 10), LYRA_PROBLEM_UNKNOWN_RPC}, // header cut short
        {-1, "", LYRA_PROBLEM_UNKNOWN_RPC},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "rpc " << c.rpc << " bytes " << c.request.size());
        // An unknown number must be reported as such even when the request is empty or cut short,
        // so the header's state must not turn the result into a decode problem.
        const Result r = exchange(c.rpc, c.request);
        EXPECT_EQ(r.problem, c.problem);
        EXPECT_EQ(r.reply, "");
    }
    // One check covers all cases, because nothing resets the fake inside the loop.
    EXPECT_TRUE(ns_fake::calls().empty());
}

TEST_F(LyraOpsTest, RequestThatDoesNotDecodeGetsStatus1001AndNoCall)
{
    // Four different bytes with the top bit set, so a byte order or sign mistake in echoing the
    // xid is visible.
    const uint32_t xid = 0xabcd1234u;
    struct Case {
        int rpc;
        std::string request;
        std::string reply;
    } cases[] = {
        // The body is cut: the header decoded, so the xid comes back.
        {108, vw::getattr_req(header(xid), wfh(1)).substr(0, 40), vw::null_reply(xid, 1001)},
        // A name longer than the wire allows.
        {107, vw::lookup_req(header(xid), wfh(1), std::string(256, 'n'), 0, std::string("")),
         vw::lookup_reply(xid, 1001, 0, {}, {}, 0, false, {})},
        // A link text longer than a pathname may be.
        {116, vw::symlink_req(header(xid), wfh(1), "s", std::string(1024, 't'), wsattr(), wtime(1)),
         vw::null_reply(xid, 1001)},
    };
    // The shape of the failure reply depends on the RPC: 107 is expected to send a lookup reply
    // with zero and default fields, 108 and 116 only the xid and the status.
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "rpc " << c.rpc);
        const Result r = exchange(c.rpc, c.request);
        EXPECT_EQ(r.problem, LYRA_PROBLEM_DECODE);
        // Two codes are in play: the operation reports 20027 to its caller, while the driver finds
        // 1001 in the reply.
        EXPECT_EQ(r.status, 20027);
        EXPECT_EQ(r.error, "Error parsing LYRA request \"" + std::to_string(c.rpc) + "\".\n");
        EXPECT_EQ(vw::hex(r.reply), vw::hex(c.reply));
    }
    EXPECT_TRUE(ns_fake::calls().empty());
}

TEST_F(LyraOpsTest, ReplyThatDoesNotFitIsProblem5)
{
    ns_fake::script("ns_getattr", script(0));
    // The request is whole and the entry point succeeds; only the 40 bytes of reply room are too
    // few, so the failure comes from encoding.
    const Result r = exchange(108, vw::getattr_req(header(3), wfh(1)), 40);
    EXPECT_EQ(r.problem, LYRA_PROBLEM_ENCODE);
    EXPECT_EQ(r.status, 20028);
    EXPECT_EQ(r.error, "Error sending reply to LYRA request \"108\".\n");
    // Checks the bound alone; the content of a partly written reply is left open.
    EXPECT_LE(r.reply.size(), 40u);
}

// Path rooms are clamped to 1024 bytes, a room of 0 still gets a terminated
// empty text, each gpath path has a buffer of its own room, and a directory
// read never allocates more than one reply can carry.
TEST_F(LyraOpsTest, ReplyBuffersAreBoundedAndTerminated)
{
    ns_fake::Script s = script(0);
    // Longer than any room after clamping, so the length of each returned text shows the room the
    // entry point was really given.
    s.text = std::string(5000, 'x');
    s.text2 = std::string(5000, 'y');
    const vw::DirMod dm{kOutDirVstat, true};
    // A room of 1024 holds 1023 characters and the terminating zero. A request for 5000 is thus
    // clamped to 1024 and answered with 1023.
    const std::string cut(1023, 'x');

    struct Case {
        int rpc;
        const char *entry;
        std::string request;
        // For gpath this is the second path's room, 600. The first room, 10, is checked through
        // the reply, whose first text has 9 characters.
        uint64_t room_seen; // the last number the entry point received
        std::string reply;
    } cases[] = {
        {29, "ns_readlink", vw::readlink_req(header(1), wfh(1), 5000), 1024, vw::readlink_reply(1, 0, 1023, cut)},
        {29, "ns_readlink", vw::readlink_req(header(2), wfh(1), 0), 0, vw::readlink_reply(2, 0, 0, std::string(""))},
        {110, "ns_create", vw::create_req(header(3), wfh(1), "f", wsattr(), 0, wtime(1)), 0,
         vw::create_reply(3, 0, kOutFh, kOutVstat, dm, 0, std::string(""))},
        {110, "ns_create", vw::create_req(header(4), wfh(1), "f", wsattr(), 70000, wtime(1)), 1024,
         vw::create_reply(4, 0, kOutFh, kOutVstat, dm, 1023, cut)},
        {12, "ns_get_cltxt", vw::readlink_req(header(5), wfh(1), 5000), 1024, vw::cltxt_reply(5, 0, 1023, cut, true)},
        {15, "ns_gpath", vw::gpath_req(header(6), wfh(1), 0, 10, 600), 600,
         vw::gpath_reply(6, 0, 9, std::string(9, 'x'), 599, std::string(599, 'y'))},
        {10, "ns_readdir", vw::readdir_req(header(7), wfh(1), 0, 1u << 30), VIEW_READDIR_WINDOW,
         vw::readdir_reply(7, 0, {}, true)},
        {14, "ns_readdir_ext", vw::readdir_ext_req(header(8), wfh(1), 0, "", 0, 0xffffffffu), VIEW_READDIR_WINDOW,
         vw::readdir_ext_reply(8, 0, {}, true)},
    };
    for (const Case &c : cases) {
        // The xid, bytes 4 to 7 of the request, tells apart the cases that share an RPC number.
        SCOPED_TRACE(testing::Message() << "rpc " << c.rpc << " xid " << vw::hex(c.request.substr(4, 4)));
        ns_fake::reset();
        ns_fake::script(c.entry, s);
        const Result r = exchange(c.rpc, c.request);
        EXPECT_EQ(r.problem, LYRA_PROBLEM_NONE);
        EXPECT_EQ(vw::hex(r.reply), vw::hex(c.reply));
        const std::vector<ns_fake::Call> calls = ns_fake::calls();
        ASSERT_EQ(calls.size(), 1u);
        // Calling back() on an empty list would be undefined, so an empty one ends the test here.
        ASSERT_FALSE(calls[0].numbers.empty());
        EXPECT_EQ(calls[0].numbers.back(), c.room_seen);
    }
}

// With tracing on, every operation formats its lines (handles, oids, null
// strings) and an operation's error text reaches the trace at level 2.
class LyraOpsTraceTest : public korvid_test::SandboxTest {
protected:
    // Tracing is process-wide, so it is closed and switched off before the next test runs. The
    // base class comes last, after the trace file is no longer in use.
    void TearDown() override
    {
        trace_close();
        trace_configure(nullptr, 0);
        ns_fake::reset();
        SandboxTest::TearDown();
    }
};

TEST_F(LyraOpsTraceTest, OperationsTraceTheirRequestsAndErrors)
{
    // This fixture has no SetUp of its own, so the test clears the fake itself.
    ns_fake::reset();
    trace_configure("TNAGENT:TNAGENT_LYRA", 4);
    trace_file_init("tester", 1);
    for (const Row &row : rows()) {
        // The status 1052 is chosen so that it can be found again in the log, in the line about
        // view_lookup. Directory records are not scripted here, as replies are not compared.
        ns_fake::script(row.entry, script(1052));
        EXPECT_EQ(exchange(row.rpc, row.request).problem, LYRA_PROBLEM_NONE) << row.rpc;
    }
    // A root request whose pathname is absent on the wire.
    exchange(105, vw::replica_root_req(header(1), wuuid(1), wuuid(2), "", "", 0, std::nullopt));
    // Cut to 40 bytes so that decoding fails, which should produce the two lines about request 108
    // expected below.
    exchange(108, vw::getattr_req(header(2), wfh(1)).substr(0, 40));
    exchange(0, "");
    exchange(42, "");
    // Closed before the file is read, so that lines still buffered are on disk by then.
    trace_close();

    std::ifstream in(trace_file_path());
    std::stringstream text;
    text << in.rdbuf();
    const std::string log = text.str();
    // Each text may stand anywhere in the log; order and number are not checked. If the file could
    // not be opened the log is empty and every search fails.
    for (const char *line : {"Rpc  = 107", "lookup request for uuid = ", "Status from view_lookup = 1052",
                             "Readdir uuid ", "Readdir_Ext uuid ", "pathname = (null)", "Responding to NULL RPC",
                             "Unknown or NYI request 42", "Return from unmarshal = 20027 (rpc status 4)",
                             "Error parsing LYRA request \"108\"."})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

} // namespace
