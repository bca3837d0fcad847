// Driver requests through the whole path: the driver simulator queues a
// request on its request device, a driver thread of the agent takes it,
// the operation decodes it and calls the name-space entry point, which works
// on its caches over the tests' fake VOB and a scratch view database, and the
// reply goes back the same way.
//   lookup:   a cached Lookup (RPC 107) with 1 and 5 driver threads, for 1
//             and 5 callers at once, against a bare AF_UNIX socket pair that
//             carries the same request and reply bytes with the same framing
//             (a thread per caller answers the stored reply); and, for one
//             caller, the same arms taken in turn in blocks (the paired
//             run, whose ratio the load of the machine disturbs least) with
//             the NULL request through the device (the channel alone) and
//             the agent's own work for the Lookup without any transport;
//   readdir:  whole reads (RPC 10, 8744-byte entry windows, each resuming at
//             the last cookie) of directories of 10k and 100k names taken
//             in turn, time per entry, warm (listings cached) and cold
//             (every cache flushed before each pass);
//   stall:    latency percentiles of cached lookups on four callers while a
//             fifth caller's lookups each wait 200 ms in a slow fetch of the
//             fake VOB (the name-space mutex is held across fetches, so the
//             cached lookups wait too), beside the same without the fifth.
// Each run makes its own scratch view database, object root and simulator,
// and removes them at the end, after cache_flush, whose emptiness checks stop
// the process on a leak. Run from anywhere:
//   <build>/bench/bench_ns_rpc
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TNAgent_LYRA_Thread_Win.h"
#include "ks/pfm.h"
#include "ns/ns_rpc.h"
#include "ns/ns_sync.h"
#include "ns_fake_vob.h"
#include "ns_locate.h"
#include "ns_lookup.h"
#include "ns_mutex.h"
#include "ns_obj.h"
#include "ns_vob.h"
#include "ns_wire_native.h"
#include "nt/ntregy.h"
#include "odfs/tnadb/tnagent_orla_db.h"
#include "odfs/tnadb/tnagent_orla_utls.h"
#include "odfs/xdr/view_xdr.h"
#include "sim/lyra_sim.h"
#include "sim/view_wire.h"
#include "support/test_support.h"
#include "tbs/tbs_uuid.h"

namespace {

using nswire::wire_handle;
using nswire::wire_uuid;

namespace vw = korvid_sim::view_wire;
using Clock = std::chrono::steady_clock;

const char kView[] = "0badc0de.11223344.5566.77:88:99:aa:bb:cc";
const int kWaitMs = 10000;
// Large enough that no run evicts anything.
const uint32_t kBudget = 256u << 20;
// Names of the lookup directory, and the hot set the cached lookups cycle
// through (the rest stay uncached for the slow fetches).
const int kNames = 1000;
const int kHot = 100;
// Reply room the simulator offers: a lookup's, and a directory read's, all
// of the driver threads' first buffers past the header (a full entry window
// fits).
const uint32_t kLookupRoom = 8192;
const uint32_t kReaddirRoom = TNA_LYRA_INITIAL_SIZE - 24;
const std::chrono::milliseconds kSlowFetch(200);
const std::chrono::seconds kStallRun(2);

// Setup cannot go on: say what failed and stop.
void need(bool ok, const char *what)
{
    if (ok)
        return;
    std::fprintf(stderr, "bench_ns_rpc: %s failed\n", what);
    std::abort();
}

std::string name_of(int i)
{
    char b[32];
    std::snprintf(b, sizeof b, "file%06d.c", i);
    return b;
}



vw::ReqHeader request_header(uint32_t xid)
{
    tbs_uuid_t view{};
    need(tbs_str_to_uuid(kView, &view) == 0, "the view uuid");
    vw::ReqHeader h;
    h.value = 1;
    h.xid = xid;
    h.view = wire_uuid(view);
    return h;
}

uint32_t be32(const std::string &s, size_t at)
{
    if (s.size() < at + 4)
        return UINT32_MAX;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s.data()) + at;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The status of an encoded reply (after the transaction id).
uint32_t reply_status(const std::string &body) { return be32(body, 4); }

// One Readdir reply: its entries counted, the last cookie and the end flag.
// False when the bytes are not a successful reply.
bool scan_readdir(const std::string &b, long *entries, uint32_t *last_cookie, bool *eof)
{
    if (reply_status(b) != 0)
        return false;
    size_t at = 8;
    for (;;) {
        uint32_t n = be32(b, at);
        if (n == UINT32_MAX || n > 255)
            return false;
        at += 4;
        if (n == 0)
            break;
        at += (n + 3) & ~3u;
        uint32_t cookie = be32(b, at + 4);
        if (cookie == UINT32_MAX)
            return false;
        *last_cookie = cookie;
        ++*entries;
        at += 12;
    }
    uint32_t e = be32(b, at);
    *eof = e == 1;
    return e <= 1 && at + 4 == b.size();
}

// --- The slow fetch ---------------------------------------------------------
// A table of view-synchronisation calls in front of the fake VOB's: the
// first call after arming sleeps kSlowFetch, then each call is answered by
// the fake (its table goes in for the call and this one back after; every
// such call runs under the name-space mutex, so nothing else sees the swap).

nstest::FakeVob *g_slow_fake = nullptr;
std::atomic<bool> g_slow_armed{false};
std::atomic<int> g_slow_waits{0};
extern const ns_sync_ops kSlowTable;

class via_fake {
public:
    via_fake()
    {
        if (g_slow_armed.exchange(false)) {
            std::this_thread::sleep_for(kSlowFetch);
            g_slow_waits.fetch_add(1);
        }
        g_slow_fake->install();
    }
    ~via_fake() { ns_sync_install(&kSlowTable); }
    via_fake(const via_fake &) = delete;
    via_fake &operator=(const via_fake &) = delete;
};

int slow_metadata(const tbs_uuid_t *vob, uint32_t *dbid, uint32_t *elem_dbid, tarn_vstat_t *out)
{
    via_fake f;
    return ns_sync_metadata(vob, dbid, elem_dbid, out);
}
int slow_lookup_obj(const tbs_uuid_t *vob, uint32_t *dir_dbid, uint32_t *dir_elem_dbid, const char *name,
                    uint32_t *elem_dbid, uint32_t *obj_dbid, tarn_vstat_t *out)
{
    via_fake f;
    return ns_sync_lookup_obj(vob, dir_dbid, dir_elem_dbid, name, elem_dbid, obj_dbid, out);
}
int slow_bindroot(const tbs_uuid_t *vob, uint32_t *elem_dbid, uint32_t *root_dbid, tarn_vstat_t *out)
{
    via_fake f;
    return ns_sync_bindroot(vob, elem_dbid, root_dbid, out);
}
int slow_readdir_obj(const tbs_uuid_t *vob, uint32_t *dir_dbid, std::vector<ns_sync_dirent> *out)
{
    via_fake f;
    return ns_sync_readdir_obj(vob, dir_dbid, out);
}
void slow_invalidate_obj(const tbs_uuid_t *vob, const tbs_oid_t *oid)
{
    via_fake f;
    ns_sync_invalidate_obj(vob, oid);
}
int slow_invalidate_name(const tbs_uuid_t *vob, const tbs_oid_t *dir_oid, const char *name)
{
    via_fake f;
    return ns_sync_invalidate_name(vob, dir_oid, name);
}
int slow_obj_oid_to_dbid(const tbs_uuid_t *vob, const tbs_oid_t *oid, uint32_t *dbid)
{
    via_fake f;
    return ns_sync_obj_oid_to_dbid(vob, oid, dbid);
}
int slow_elem_oid_to_dbid(const tbs_uuid_t *vob, const tbs_oid_t *oid, uint32_t *dbid)
{
    via_fake f;
    return ns_sync_elem_oid_to_dbid(vob, oid, dbid);
}
int slow_version_lookup(const tbs_uuid_t *vob, uint32_t dir_dbid, const char *name, uint32_t *dbid,
                        vob_mtype_t *mtype)
{
    via_fake f;
    return ns_sync_version_lookup(vob, dir_dbid, name, dbid, mtype);
}
int slow_version_vstat(const tbs_uuid_t *vob, uint32_t dbid, tarn_vstat_t *out)
{
    via_fake f;
    return ns_sync_version_vstat(vob, dbid, out);
}
int slow_elem_co_ver_oid(const tbs_uuid_t *vob, uint32_t elem_dbid, tbs_oid_t *out)
{
    via_fake f;
    return ns_sync_elem_co_ver_oid(vob, elem_dbid, out);
}
int slow_obj_oid_to_dbid_mtype(const tbs_uuid_t *vob, const tbs_oid_t *oid, uint32_t *dbid, vob_mtype_t *mtype)
{
    via_fake f;
    return ns_sync_obj_oid_to_dbid_mtype(vob, oid, dbid, mtype);
}
int slow_view_inval_obj(TNAgent_LYRA_Ioctl *ioctl, const tbs_uuid_t *vob, const tbs_oid_t *oid, int kind,
                        bool caches, bool driver, bool database)
{
    via_fake f;
    return ns_sync_view_inval_obj(ioctl, vob, oid, kind, caches, driver, database);
}
int slow_view_inval_name(TNAgent_LYRA_Ioctl *ioctl, const tbs_uuid_t *vob, const tbs_oid_t *dir_oid,
                         const char *name, bool caches, bool driver, bool database)
{
    via_fake f;
    return ns_sync_view_inval_name(ioctl, vob, dir_oid, name, caches, driver, database);
}
int slow_getcleartext(const tbs_uuid_t *vob, uint32_t ver_dbid, const char *cache_dir, std::string *rel_path)
{
    via_fake f;
    return ns_sync_getcleartext(vob, ver_dbid, cache_dir, rel_path);
}

const ns_sync_ops kSlowTable = {
    &slow_metadata,        &slow_lookup_obj,         &slow_bindroot,        &slow_readdir_obj,
    &slow_invalidate_obj,  &slow_invalidate_name,    &slow_obj_oid_to_dbid, &slow_elem_oid_to_dbid,
    &slow_version_lookup,  &slow_version_vstat,      &slow_elem_co_ver_oid, &slow_obj_oid_to_dbid_mtype,
    &slow_view_inval_obj,  &slow_view_inval_name,    &slow_getcleartext,
};

// --- The rig ----------------------------------------------------------------

// A scratch view database with the fake VOB's record, a directory "d<n>" of
// n file names under the VOB's root for each n of `sizes` (lookups go to the
// first), the caches initialised, and the simulator's request device served
// by `agents` driver threads. Torn down in the reverse order: the threads
// stopped, every cache flushed (the leak checks), the database closed and
// every directory removed. One rig at a time: the view database and the
// working directory are the process's.
class Rig {
public:
    Rig(int agents, std::vector<int> sizes) : sizes_(std::move(sizes)), dirs_(sizes_.size())
    {
        pfm_init();
        char cwd[PATH_MAX];
        need(getcwd(cwd, sizeof cwd) != nullptr, "getcwd");
        old_cwd_ = cwd;
        objroot_ = korvid_test::make_temp_dir("bench_ns_rpc_dev");
        need(setenv("KORVID_OBJECT_ROOT", objroot_.c_str(), 1) == 0, "KORVID_OBJECT_ROOT");
        home_ = korvid_test::make_temp_dir("bench_ns_rpc");
        need(chdir(home_.c_str()) == 0 && mkdir(".s", 0777) == 0, "the view storage directory");
        need(ntregy_set_param(NTREGY_ProductHome, korvid_test::build_dir().c_str(), nullptr) == 0, "product home");
        int created = 0;
        need(tarn_db_init(&created) == 0, "tarn_db_init");
        uint32_t vob_dbid = 0;
        need(tna_db_trans_start(1) == 0 && tna_db_vob_create(&fake_.uuid(), ":", &vob_dbid) == 0 &&
                 tna_db_trans_end(1) == 0,
             "the VOB's record");
        fake_.make_dir(0, "");
        for (int n : sizes_) {
            uint32_t d = fake_.make_dir(fake_.root_ver(), ("d" + std::to_string(n)).c_str());
            for (int i = 0; i < n; ++i)
                fake_.make_file(d, name_of(i).c_str());
        }
        fake_.install();

        ns_mutex_lock();
        need(ns_caches_init() == 0 && ns_caches_set_size(kBudget, false) == 0, "the caches' budget");
        locate_dirs();
        ns_mutex_unlock();

        need(sim_.start() == 0 && sim_.add_request_device(kView) == 0, "the request device");
        platform_dev_t *dev = nullptr;
        need(platform_dev_open((std::string("\\\\.\\lyra_lpc\\") + kView).c_str(), &dev) == 0, "opening the device");
        device_ = tna_lyra_device(dev, platform_dev_close);
        for (int i = 0; i < agents; ++i) {
            threads_.emplace_back(new TNAgent_LYRA_Thread_Win(device_, nullptr));
            TNAgent_LYRA_Thread_Win *t = threads_.back().get();
            runners_.emplace_back([t] { t->execute(); });
        }
        need(sim_.wait_waiting(agents, kWaitMs, kView), "the driver threads' first exchange");
        local_.reset(new TNAgent_LYRA_Thread_Win(device_, nullptr));
        for (int i = 0; i < kHot && i < sizes_[0]; ++i)
            lookups_.push_back(lookup_body(i));
    }

    ~Rig()
    {
        platform_dev_cancel(device_.get());
        for (auto &r : runners_)
            r.join();
        threads_.clear();
        local_.reset();
        device_.reset();
        sim_.stop();
        ns_mutex_lock();
        cache_flush();
        vob_cache_destroy_all();
        ns_mutex_unlock();
        fake_.uninstall();
        tarn_db_close();
        need(chdir(old_cwd_.c_str()) == 0, "chdir");
        korvid_test::remove_tree(home_);
        korvid_test::remove_tree(objroot_);
        unsetenv("KORVID_OBJECT_ROOT");
    }

    Rig(const Rig &) = delete;
    Rig &operator=(const Rig &) = delete;

    nstest::FakeVob &fake() { return fake_; }

    // One request through the device; false unless the driver thread
    // answered with problem code 0.
    bool call(uint32_t rpc, const std::string &body, uint32_t room, korvid_sim::LyraSimReply *reply)
    {
        korvid_sim::LyraSimRequest req;
        req.rpc = rpc;
        req.body = body;
        req.reply_room = room;
        return sim_.call(req, kWaitMs, reply, kView) == 0 && reply->problem == 0;
    }

    // The request of a Lookup of name i in the first directory.
    std::string lookup_body(int i) const
    {
        return vw::lookup_req(request_header(uint32_t(i + 1)), wire_handle(dirs_[0]), name_of(i), 0, std::nullopt);
    }

    // A Lookup of hot name i (i < kHot); true when it succeeded.
    bool lookup(int i)
    {
        korvid_sim::LyraSimReply r;
        return call(107, lookups_[size_t(i)], kLookupRoom, &r) && reply_status(r.body) == 0;
    }
    const std::string &lookup_request(int i) const { return lookups_[size_t(i)]; }

    // The agent's own work for the Lookup of hot name i, without the
    // transport: a driver thread object's serve() over the bytes an exchange
    // brings (header words and body), on the caller's thread.
    bool serve_lookup(int i)
    {
        const std::string &body = lookups_[size_t(i)];
        uint32_t w[6] = {uint32_t(24 + body.size()), 24, 107, uint32_t(body.size()), kLookupRoom, 1};
        std::memcpy(in_.data(), w, sizeof w);
        std::memcpy(in_.data() + sizeof w, body.data(), body.size());
        size_t n = local_->serve(in_.data(), sizeof w + body.size(), out_.data(), out_.size());
        uint32_t problem = 0;
        std::memcpy(&problem, out_.data() + 8, 4);
        return n >= 24 + 8 && problem == 0 && reply_status(std::string(out_.data() + 24, 8)) == 0;
    }

    // Each hot name looked up once, so that it is cached.
    void warm()
    {
        for (int i = 0; i < kHot; ++i) {
            korvid_sim::LyraSimReply r;
            vw::LookupReply lr;
            need(call(107, lookups_[size_t(i)], kLookupRoom, &r) && vw::decode_lookup_reply(r.body, &lr) &&
                     lr.status == 0 && lr.fh.dbid != 0,
                 "a first lookup through the device");
        }
    }

    // One whole read of directory k from cookie 0; the entries listed, or -1.
    long readdir_pass(size_t k)
    {
        uint32_t cookie = 0;
        long entries = 0;
        for (uint32_t xid = 1;; ++xid) {
            korvid_sim::LyraSimReply r;
            std::string req = vw::readdir_req(request_header(xid), wire_handle(dirs_[k]), cookie, VIEW_READDIR_WINDOW);
            if (!call(10, req, kReaddirRoom, &r))
                return -1;
            max_reply_ = std::max(max_reply_, r.length);
            long before = entries;
            bool eof = false;
            if (!scan_readdir(r.body, &entries, &cookie, &eof))
                return -1;
            if (eof)
                return entries;
            if (entries == before)
                return -1;
        }
    }

    // Every cache flushed and the directories looked up again by name (so
    // that their parent is known), as after a restart; the next read of each
    // loads its listing.
    void flush()
    {
        ns_mutex_lock();
        cache_flush();
        locate_dirs();
        ns_mutex_unlock();
    }

    // The longest reply body a directory read brought.
    uint32_t max_reply() const { return max_reply_; }

    uint32_t name_hits()
    {
        ns_lock_guard hold;
        return lookup_cache_stats.hits;
    }

    // Calls that reached the fake VOB (what a cached lookup never makes).
    int fetches()
    {
        ns_lock_guard hold;
        int n = 0;
        for (const char *c : {"metadata", "lookup_obj", "bindroot", "readdir_obj", "obj_oid_to_dbid",
                              "elem_oid_to_dbid", "version_lookup", "version_vstat", "elem_co_ver_oid",
                              "obj_oid_to_dbid_mtype", "getcleartext"})
            n += fake_.calls(c);
        return n;
    }

private:
    // Requires the mutex.
    void locate_dirs()
    {
        int st = 0;
        view_vob *vob = vob_find(&fake_.uuid(), &st);
        need(vob != nullptr, "vob_find");
        obj_entry *root = locate_dbid(vob, fake_.root_ver(), 0, &st);
        need(root != nullptr && st == 0, "locating the root");
        for (size_t k = 0; k < sizes_.size(); ++k) {
            int fresh = 0;
            uint32_t state = 0;
            obj_entry *d = lookup_name(root, ("d" + std::to_string(sizes_[k])).c_str(), &state, &fresh, &st);
            need(d != nullptr && st == 0, "looking a directory up");
            makehandle(d, 0, &dirs_[k]);
            obj_free(d);
        }
        obj_free(root);
    }

    std::string old_cwd_, objroot_, home_;
    nstest::FakeVob fake_{0xB16B0B};
    korvid_sim::LyraSim sim_;
    tna_lyra_device device_;
    std::vector<std::unique_ptr<TNAgent_LYRA_Thread_Win>> threads_;
    std::vector<std::thread> runners_;
    std::vector<int> sizes_;
    std::vector<view_fhandle_t> dirs_;
    std::vector<std::string> lookups_;
    uint32_t max_reply_ = 0;
    std::unique_ptr<TNAgent_LYRA_Thread_Win> local_;
    std::vector<char> in_ = std::vector<char>(TNA_LYRA_INITIAL_SIZE), out_ = std::vector<char>(TNA_LYRA_INITIAL_SIZE);
};

// --- Cached lookups ---------------------------------------------------------

Rig *g_rig = nullptr; // the running benchmark's, made and removed by its thread 0
uint32_t g_hits0 = 0;
int g_fetches0 = 0;

// range(0): driver threads; range(1): 1 for the NULL request in place of
// the Lookup (the channel alone); the benchmark's threads are the callers.
void BM_LookupDevice(benchmark::State &state)
{
    const bool null_rpc = state.range(1) != 0;
    if (state.thread_index() == 0) {
        g_rig = new Rig(int(state.range(0)), {kNames});
        g_rig->warm();
        g_hits0 = g_rig->name_hits();
        g_fetches0 = g_rig->fetches();
    }
    int i = state.thread_index() * 7;
    const std::string null_body = vw::null_req(request_header(1));
    for (auto _ : state) {
        korvid_sim::LyraSimReply r;
        if (null_rpc ? !g_rig->call(0, null_body, kLookupRoom, &r) : !g_rig->lookup(i)) {
            state.SkipWithError("a request failed");
            break;
        }
        if (++i == kHot)
            i = 0;
    }
    if (state.thread_index() == 0) {
        // Every timed lookup must have been answered from the caches.
        uint64_t lookups = null_rpc ? 0 : uint64_t(state.iterations()) * uint64_t(state.threads());
        if (g_rig->fetches() != g_fetches0 || g_rig->name_hits() - g_hits0 < lookups)
            state.SkipWithError("lookups missed the caches");
        state.counters["callers"] = state.threads();
        state.counters["agent_threads"] = double(state.range(0));
        delete g_rig;
        g_rig = nullptr;
    }
}
BENCHMARK(BM_LookupDevice)
    ->ArgNames({"agents", "null"})
    ->ArgsProduct({{1, 5}, {0, 1}})
    ->Threads(1)
    ->Threads(5)
    ->UseRealTime()
    ->Iterations(30000);

// The bytes of one cached lookup as the simulator sends them and as the
// agent answers them, taken once from a rig.
struct LookupBytes {
    std::string request; // header words (size, header length, RPC, length, room, tag) and body
    std::string reply;   // reply body
};

LookupBytes capture_lookup()
{
    Rig rig(1, {kNames});
    rig.warm();
    korvid_sim::LyraSimReply r;
    need(rig.call(107, rig.lookup_request(0), kLookupRoom, &r) && reply_status(r.body) == 0, "the lookup to copy");
    const std::string &body = rig.lookup_request(0);
    uint32_t w[6] = {uint32_t(24 + body.size()), 24, 107, uint32_t(body.size()), kLookupRoom, 1};
    LookupBytes b;
    b.request = std::string(reinterpret_cast<const char *>(w), sizeof w) + body;
    b.reply = r.body;
    return b;
}

const LookupBytes &lookup_bytes()
{
    static const LookupBytes b = capture_lookup();
    return b;
}

bool read_full(int fd, void *p, size_t n)
{
    char *c = static_cast<char *>(p);
    while (n > 0) {
        ssize_t r = read(fd, c, n);
        if (r <= 0)
            return false;
        c += r;
        n -= size_t(r);
    }
    return true;
}

// A 32-bit length, then the bytes.
bool write_msg(int fd, const std::string &bytes)
{
    uint32_t n = uint32_t(bytes.size());
    struct iovec iov[2] = {{&n, sizeof n}, {const_cast<char *>(bytes.data()), n}};
    size_t left = sizeof n + n;
    while (left > 0) {
        ssize_t w = writev(fd, iov, 2);
        if (w <= 0)
            return false;
        left -= size_t(w);
        size_t done = size_t(w);
        for (auto &v : iov) {
            size_t k = std::min(done, v.iov_len);
            v.iov_base = static_cast<char *>(v.iov_base) + k;
            v.iov_len -= k;
            done -= k;
        }
    }
    return true;
}

// A socket pair answered by a thread of its own that copies the request's
// header back (problem 0, reply length) before the stored reply body, as a
// driver thread does.
class BareLookup {
public:
    explicit BareLookup(const LookupBytes &bytes) : bytes_(bytes), back_(65536)
    {
        need(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv_) == 0, "socketpair");
        server_ = std::thread([this] {
            std::vector<char> buf(65536);
            uint32_t n = 0;
            while (read_full(sv_[1], &n, sizeof n) && n >= 24 && n <= buf.size() &&
                   read_full(sv_[1], buf.data(), n)) {
                std::string reply(buf.data(), 24);
                uint32_t w[2] = {0, uint32_t(bytes_.reply.size())};
                std::memcpy(&reply[8], w, sizeof w);
                if (!write_msg(sv_[1], reply + bytes_.reply))
                    break;
            }
        });
    }
    ~BareLookup()
    {
        shutdown(sv_[0], SHUT_RDWR);
        server_.join();
        close(sv_[0]);
        close(sv_[1]);
    }
    BareLookup(const BareLookup &) = delete;
    BareLookup &operator=(const BareLookup &) = delete;

    bool round_trip()
    {
        uint32_t n = 0;
        return write_msg(sv_[0], bytes_.request) && read_full(sv_[0], &n, sizeof n) && n <= back_.size() &&
               read_full(sv_[0], back_.data(), n);
    }

private:
    const LookupBytes &bytes_;
    int sv_[2] = {-1, -1};
    std::thread server_;
    std::vector<char> back_;
};

// One bare pair per caller.
void BM_LookupBare(benchmark::State &state)
{
    BareLookup bare(lookup_bytes());
    for (auto _ : state) {
        if (!bare.round_trip()) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    if (state.thread_index() == 0)
        state.counters["callers"] = state.threads();
}
BENCHMARK(BM_LookupBare)->Threads(1)->Threads(5)->UseRealTime()->Iterations(30000);

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// One caller, four arms taken in turn in blocks of calls so that the
// machine's load falls on each alike: the cached Lookup through the device,
// the NULL request through the device (the channel alone: simulator, device
// and driver thread, no operation), the bare pair with the Lookup's bytes,
// and the agent's own work for the Lookup without any transport (serve).
// Each arm's figure is the median of its blocks' mean times; ratio =
// lookup / bare. range(0): driver threads.
void BM_LookupPaired(benchmark::State &state)
{
    const int kBlock = 200;
    const int kRounds = 100;
    // The bytes come from a rig of their own, made and removed first: one
    // view database at a time.
    BareLookup bare(lookup_bytes());
    Rig rig(int(state.range(0)), {kNames});
    rig.warm();
    const std::string null_body = vw::null_req(request_header(1));
    std::vector<double> lookup_us, null_us, bare_us, serve_us;
    int fetches0 = rig.fetches();
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            auto t0 = Clock::now();
            bool ok = true;
            for (int k = 0; k < kBlock && ok; ++k)
                ok = rig.lookup(k % kHot);
            auto t1 = Clock::now();
            for (int k = 0; k < kBlock && ok; ++k) {
                korvid_sim::LyraSimReply r;
                ok = rig.call(0, null_body, kLookupRoom, &r);
            }
            auto t2 = Clock::now();
            for (int k = 0; k < kBlock && ok; ++k)
                ok = bare.round_trip();
            auto t3 = Clock::now();
            for (int k = 0; k < kBlock && ok; ++k)
                ok = rig.serve_lookup(k % kHot);
            auto t4 = Clock::now();
            if (!ok) {
                state.SkipWithError("a call failed");
                return;
            }
            auto us = [&](Clock::time_point a, Clock::time_point b) {
                return std::chrono::duration<double, std::micro>(b - a).count() / kBlock;
            };
            lookup_us.push_back(us(t0, t1));
            null_us.push_back(us(t1, t2));
            bare_us.push_back(us(t2, t3));
            serve_us.push_back(us(t3, t4));
        }
    }
    if (rig.fetches() != fetches0)
        state.SkipWithError("lookups missed the caches");
    double l = median(lookup_us), n = median(null_us), b = median(bare_us);
    state.counters["lookup_us"] = l;
    state.counters["null_us"] = n;
    state.counters["bare_us"] = b;
    state.counters["ratio"] = b > 0 ? l / b : 0;
    state.counters["null_ratio"] = b > 0 ? n / b : 0;
    state.counters["serve_us"] = median(serve_us);
}
BENCHMARK(BM_LookupPaired)
    ->ArgName("agents")
    ->Arg(1)
    ->Arg(5)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// --- Directory reads --------------------------------------------------------

// One rig with a directory of 10k names and one of 100k, read in turn so
// that the machine's load falls on both alike: each round reads the small
// one ten times and the large one once. per_entry_10k_ns and
// per_entry_100k_ns are the medians of the rounds' times per entry ("." and
// ".." counted); ratio = the second / the first. range(0): 1 cold (every
// cache flushed before each pass, outside the timing), 0 warm (listings
// cached).
void BM_ReaddirDevice(benchmark::State &state)
{
    const bool cold = state.range(0) != 0;
    const int kRounds = 15;
    const int kSmallPasses = 10;
    Rig rig(1, {10000, 100000});
    need(rig.readdir_pass(0) == 10002 && rig.readdir_pass(1) == 100002, "the first directory reads");
    std::vector<double> small_ns, large_ns;
    double entries = 0;
    // One pass's time in ns, or -1 when it failed or listed the wrong count.
    auto timed_pass = [&](size_t k, long expect) {
        if (cold) {
            state.PauseTiming();
            rig.flush();
            state.ResumeTiming();
        }
        auto t0 = Clock::now();
        long got = rig.readdir_pass(k);
        double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
        if (got != expect)
            return -1.0;
        entries += double(got);
        return ns;
    };
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            double small = 0;
            for (int p = 0; p < kSmallPasses && small >= 0; ++p) {
                double ns = timed_pass(0, 10002);
                small = ns < 0 ? -1 : small + ns;
            }
            double large = small < 0 ? -1 : timed_pass(1, 100002);
            if (large < 0) {
                state.SkipWithError("a read failed or listed the wrong count");
                return;
            }
            small_ns.push_back(small / (kSmallPasses * 10002.0));
            large_ns.push_back(large / 100002.0);
        }
    }
    double s = median(small_ns), l = median(large_ns);
    using C = benchmark::Counter;
    state.counters["per_entry"] = C(entries, C::kIsRate | C::kInvert);
    state.counters["per_entry_10k_ns"] = s;
    state.counters["per_entry_100k_ns"] = l;
    state.counters["ratio"] = s > 0 ? l / s : 0;
    state.counters["max_reply"] = rig.max_reply();
}
BENCHMARK(BM_ReaddirDevice)
    ->ArgName("cold")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// --- Cached lookups beside a slow fetch ---------------------------------------

double percentile(std::vector<double> &v, double p)
{
    if (v.empty())
        return 0;
    size_t k = std::min(v.size() - 1, size_t(p * double(v.size())));
    std::nth_element(v.begin(), v.begin() + long(k), v.end());
    return v[k];
}

// range(0): 1 with a fifth caller whose lookups of uncached names each wait
// kSlowFetch in the fake VOB, back to back; 0 without it. Four callers look
// cached names up for kStallRun, each lookup timed; five driver threads.
void BM_LookupStall(benchmark::State &state)
{
    const bool slow = state.range(0) != 0;
    const int kCallers = 4;
    Rig rig(kCallers + 1, {kNames});
    rig.warm();
    if (slow) {
        ns_lock_guard hold;
        g_slow_fake = &rig.fake();
        g_slow_waits = 0;
        ns_sync_install(&kSlowTable);
    }
    std::vector<std::vector<double>> lat(kCallers);
    std::atomic<bool> stop{false}, failed{false};
    for (auto _ : state) {
        std::vector<std::thread> callers;
        for (int c = 0; c < kCallers; ++c)
            callers.emplace_back([&, c] {
                int i = c * 7;
                while (!stop) {
                    auto t0 = Clock::now();
                    if (!rig.lookup(i))
                        failed = true;
                    lat[size_t(c)].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
                    if (++i == kHot)
                        i = 0;
                }
            });
        std::thread fifth;
        if (slow)
            fifth = std::thread([&] {
                // Names past the hot set were never looked up: each lookup
                // fetches from the fake VOB.
                for (int i = kHot; !stop && i < kNames; ++i) {
                    std::string req = rig.lookup_body(i);
                    g_slow_armed = true;
                    korvid_sim::LyraSimReply r;
                    if (!rig.call(107, req, kLookupRoom, &r) || reply_status(r.body) != 0)
                        failed = true;
                }
            });
        std::this_thread::sleep_for(kStallRun);
        stop = true;
        for (auto &t : callers)
            t.join();
        if (fifth.joinable())
            fifth.join();
    }
    if (slow) {
        ns_lock_guard hold;
        rig.fake().install();
        g_slow_fake = nullptr;
        g_slow_armed = false;
        if (g_slow_waits.load() == 0)
            state.SkipWithError("no lookup reached the slow fetch");
    }
    if (failed)
        state.SkipWithError("a lookup failed");
    std::vector<double> all;
    for (auto &v : lat)
        all.insert(all.end(), v.begin(), v.end());
    state.counters["lookups"] = double(all.size());
    state.counters["slow_waits"] = double(g_slow_waits.load());
    state.counters["p50_us"] = percentile(all, 0.50);
    state.counters["p99_us"] = percentile(all, 0.99);
    state.counters["p999_us"] = percentile(all, 0.999);
    state.counters["max_us"] = all.empty() ? 0 : *std::max_element(all.begin(), all.end());
}
BENCHMARK(BM_LookupStall)
    ->ArgName("slow")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
