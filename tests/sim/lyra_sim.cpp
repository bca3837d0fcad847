// The lyra driver simulator: see lyra_sim.h.
#include "sim/lyra_sim.h"

#include "platform/msgchan.h"
#include "sim/view_walker.h"
#include "sim/view_wire.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace korvid_sim {

namespace {

// The index is the device number used throughout: 0 and 1 in dev[], in logged commands and in the
// setters.
const char *const kDeviceNames[2] = {"\\\\.\\lyra_specdev", "\\\\.\\lyra_rspecdev"};

// Driver statuses of the model.
constexpr uint32_t kOk = 0;
// These go into the word at offset 40 of the exchange buffer, with errno 0. A failure of the
// exchange itself is an errno instead, and then no buffer is returned.
constexpr uint32_t kNoSuchName = 1052;
constexpr uint32_t kExists = 1067;
constexpr uint32_t kInvalid = 1072;
constexpr uint32_t kBusy = 1088;

// Reads little-endian on every host: bytes 04 03 02 01 give 0x01020304. Nothing is checked here,
// so callers first make sure that four bytes are there. The cast to unsigned char keeps a byte
// above 0x7f from spreading its sign over the higher ones.
uint32_t get32(const std::string &b, size_t off)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(b[off + static_cast<size_t>(i)]);
    return v;
}

void put32(std::string &b, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[off + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// The display text of a uuid held in its memory form (little-endian words).
std::string uuid_text(const std::string &b, size_t off)
{
    auto u8 = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(b[off + k])); };
    auto u16 = [&](size_t k) { return u8(k) | u8(k + 1) << 8; };
    char t[64];
    // The first three fields are little-endian numbers, so their bytes appear reversed: 04 03 02
    // 01 prints as 01020304. The last eight bytes print in memory order. The text is the key of
    // reqdevs and the end of the device name, so its form must not change.
    std::snprintf(t, sizeof t, "%08x.%04x%04x.%02x%02x.%02x:%02x:%02x:%02x:%02x:%02x", get32(b, off), u16(4), u16(6),
                  u8(8), u8(9), u8(10), u8(11), u8(12), u8(13), u8(14), u8(15));
    return t;
}

// Past this the oldest record is dropped, so a long run does not grow without bound.
constexpr size_t kKeepRecords = 4096; // exchanges and errors kept per request device
constexpr size_t kRequestMax = 64u << 20;

// The exchange buffer with checked access to its regions.
struct Exchange {
    // A reference, so fill() changes the caller's buffer although it is const.
    std::string &b;
    // Testing off first keeps the subtraction from wrapping. In a buffer of 100 bytes, offset 90
    // with length 12 fails because 10 are left, while offset 100 with length 0 fits.
    bool fits(uint64_t off, uint64_t len) const { return off <= b.size() && len <= b.size() - off; }
    // The command record at the block's record pointer, at least min bytes.
    bool record(uint32_t min, size_t *off) const
    {
        // Both words lie in the first 44 bytes, whose presence handle_locked checks before any
        // command runs. Afterwards offsets below min from *off can be used without another check.
        uint32_t size = get32(b, 32), ptr = get32(b, 36);
        if (size < min || ptr == 0 || !fits(ptr, min))
            return false;
        *off = ptr;
        return true;
    }
    // The text of the descriptor at off; absent (length 0) gives "".
    bool text(size_t off, std::string *out) const
    {
        if (!fits(off, 12))
            return false;
        // A descriptor is three words: offset of the text, its length, and the size of its buffer.
        // This method uses the first two, fill() the first and third.
        uint32_t ptr = get32(b, off), len = get32(b, off + 4);
        out->clear();
        // Tested before the offset, so that an absent text may have offset 0. Any other length
        // needs a real offset within the buffer.
        if (len == 0)
            return true;
        if (ptr == 0 || !fits(ptr, len))
            return false;
        out->assign(b, ptr, len);
        return true;
    }
    // Writes text into the buffer named by the descriptor at off.
    bool fill(size_t off, const std::string &text, bool unterminated) const
    {
        if (!fits(off, 12))
            return false;
        uint32_t ptr = get32(b, off), size = get32(b, off + 8);
        if (ptr == 0 || size == 0 || !fits(ptr, size))
            return false;
        // Fills the whole buffer by repeating the text and leaves no terminator: "/view" in 8
        // bytes becomes "/view/vi" with length 8. It lets a test see how a client copes with such
        // an answer.
        if (unterminated) {
            for (size_t k = 0; k < size; ++k)
                b[ptr + k] = text.empty() ? 'x' : text[k % text.size()];
            put32(b, off + 4, size);
            return true;
        }
        // Cuts the text to leave room for the terminator: "/view" in 4 bytes becomes "/vi" with
        // length 3. Size 0 was refused above, so size - 1 cannot wrap.
        size_t n = text.size() < size - 1 ? text.size() : size - 1;
        std::memcpy(&b[ptr], text.data(), n);
        b[ptr + n] = '\0';
        put32(b, off + 4, static_cast<uint32_t>(n));
        return true;
    }
};

} // namespace

uint32_t LyraSimCommand::word(size_t off) const
{
    // A word beyond the end reads as 0, so a caller cannot tell it from a zero that was sent.
    return off + 4 <= bytes.size() ? get32(bytes, off) : 0;
}

struct LyraSim::Impl {
    struct Device {
        platform_listener_t lst{-1, -1, -1, 0};
        // Written once and not read back, so it stays readable and wakes everything that watches
        // it. Its number also identifies the device instance; see alive().
        int stop_fd = -1; // ends the acceptor and the device's connections
        std::thread acceptor;
        bool absent = false;
        bool listening = false;
        std::string viewtag_dir = "/view";
        std::string vxsuffix = "@@";
    };
    // Guards the tables below, the request devices and the pending requests. It is released for
    // the command hook, while the agent is asked for an XSTAT, and while threads are joined.
    mutable std::mutex mu;
    std::function<void(const LyraSimCommand &)> hook;
    Device dev[2];
    bool running = false;
    // Holds the connection threads of both kinds of device and the request devices' acceptors.
    // Threads add to it under mu; stop() takes it over and joins them.
    std::vector<std::thread> workers;
    std::vector<int> old_stop_fds; // of earlier instances, released at stop()
    std::vector<LyraSimCommand> log;
    // mounted holds "view tag|VOB tag", but busy holds the VOB tag alone, so a busy VOB refuses to
    // unmount from any view.
    std::set<std::string> tags, mounted, busy;
    // A view tag belongs to the connection that registered it, as what a
    // driver keeps for a handle goes when the handle is closed.
    std::map<std::string, uint64_t> tag_owner;
    std::map<uint64_t, int> conns; // open client connections: id -> socket
    uint64_t next_conn = 1;
    std::map<uint32_t, int> inval;
    struct Fault {
        int cmd;
        uint32_t status;
        int count;
    };
    std::vector<Fault> status_faults;
    int errno_fault = 0;
    int errno_count = 0;
    LyraSimXstat xstat;
    std::map<std::string, LyraSimXstat> xstat_paths;
    bool xstat_resolve = false;
    // Replica uuid (memory form) of each mount record, "view tag|VOB tag".
    std::map<std::string, std::string> mount_replica;
    bool unterminated = false;
    LyraSim *owner = nullptr;
    // Atomic because resolve_xstat runs without mu and several connections may be in it at once.
    std::atomic<uint32_t> next_xid{1};

    // An XSTAT the request device answers: found under mu by run_command,
    // carried out by handle with mu released (the agent's answers need it).
    struct XstatResolve {
        bool wanted = false;
        size_t rec = 0;
        uint32_t attr = 0;
        std::string view;    // request device ("" the only one)
        std::string replica; // 16 bytes, memory form
        std::string mount;   // the mount record, "view tag|VOB tag"
        std::vector<std::string> names; // components after the VOB tag
    };
    // Points to a local of handle() and is valid while that call holds mu. It must be null again
    // before mu is released.
    XstatResolve *resolve_out = nullptr; // set by handle around handle_locked
    const LyraSimXstat *xstat_for(const std::string &path) const;
    bool plan_resolve(const std::string &path, XstatResolve *r) const;
    uint32_t resolve_xstat(const XstatResolve &r, std::string &b);

    // Request devices of views.
    struct Pending {
        uint64_t ticket = 0;
        // Tags are numbered per device and tell the replies to concurrent requests apart; tickets
        // identify a request to the test.
        uint32_t tag = 0; // 0: untagged
        std::string bytes; // the buffer as sent
        // False for a raw request of fewer than 20 bytes, whose reply then has no sent words to be
        // compared with.
        bool have_words = false; // bytes hold header words 0-4
        uint32_t overflow_size = 0;
        bool done = false;
        int error = 0;
        LyraSimReply reply;
    };
    struct ReqConn {
        // A copy of the connection's channel. Answers must still go out once the stop descriptor
        // has fired, which the reading side is set to obey.
        platform_chan_t wchan; // the writing side (no shutdown, no time-out)
        // Set under mu before or together with the socket's close, so answer() does not write to a
        // descriptor number that has been reused.
        bool closed = false;
        uint64_t size = 0; // buffer size of its waiting exchange
    };
    struct ReqDev {
        std::string view;
        platform_listener_t lst{-1, -1, -1, 0};
        int stop_fd = -1;
        bool removed = false;
        // Set after the listener is closed; from then on the name can be listened on again.
        bool acceptor_done = false;
        int conns = 0;
        uint32_t next_tag = 1;
        // A request goes from queue to inflight when a parked connection has taken it, and leaves
        // inflight when its reply arrives. A connection is in parked while its exchange waits, at
        // most once.
        std::deque<std::shared_ptr<Pending>> queue;
        std::vector<std::shared_ptr<Pending>> inflight;
        std::deque<std::shared_ptr<ReqConn>> parked;
        std::deque<LyraSimExchange> exchanges;
        std::deque<std::string> errors;
    };
    std::condition_variable cv;
    std::map<std::string, std::shared_ptr<ReqDev>> reqdevs;
    std::map<std::string, std::string> tag_view; // view tag -> uuid text
    std::map<uint64_t, std::shared_ptr<Pending>> tickets;
    uint64_t next_ticket = 1;
    // Filled by remove_reqdev and emptied by finish_removals, because the removal itself does not
    // wait for the acceptor.
    std::vector<std::shared_ptr<ReqDev>> waits; // removals to see finished

    // All under mu.
    int add_reqdev(const std::string &view);
    // Marks the device removed; its acceptor closes the listener.
    void remove_reqdev(std::shared_ptr<ReqDev> d); // a copy: it leaves the map
    std::shared_ptr<ReqDev> find_reqdev(const std::string &view) const;
    void serve_req(std::shared_ptr<ReqDev> d, platform_chan_t chan);
    bool answer(ReqConn &c, uint32_t err, const std::string &payload);
    void dispatch(ReqDev &d);
    void take_reply(ReqDev &d, const std::string &b);
    void protocol_error(ReqDev &d, const std::string &what);
    // With the lock held by g: waits until the removals asked for are done.
    void finish_removals(std::unique_lock<std::mutex> &g);

    int open_device(int i);
    void close_device(int i);
    void serve(int i, platform_chan_t chan, int stop_fd);
    // True while the device instance that accepted a connection still exists.
    bool alive(int i, int stop_fd);
    // Carries out one exchange; returns the errno to reply with (0: reply b).
    uint32_t handle(int i, uint64_t conn, uint32_t code, std::string &b);
    uint32_t handle_locked(int i, uint64_t conn, uint32_t code, std::string &b);
    uint32_t run_command(int i, uint64_t conn, std::string &b);
    // Under mu: drops the view tags (and their mounts) a connection owns.
    void drop_owned(uint64_t conn);
    // Under mu: drops what connections whose client hung up own, before
    // their serving thread has noticed: a closed handle is gone at once.
    void drop_hung_up();
};

// Called with mu held. The new acceptor needs mu only after it has accepted a connection, so it
// can start now and wait for the caller to let go.
int LyraSim::Impl::open_device(int i)
{
    Device &d = dev[i];
    // The old descriptor stays open. If it were closed, the new one could get the same number, and
    // alive() would take a connection of the earlier instance for one of this.
    if (d.stop_fd >= 0)
        old_stop_fds.push_back(d.stop_fd);
    d.stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (d.stop_fd < 0)
        return errno;
    int rc = platform_listen(kDeviceNames[i], &d.lst);
    if (rc) {
        close(d.stop_fd);
        d.stop_fd = -1;
        return rc;
    }
    // Must be set before the acceptor starts: it is what makes platform_accept return ECANCELED,
    // the one result that ends the loop.
    d.lst.shutdown_fd = d.stop_fd;
    d.listening = true;
    d.acceptor = std::thread([this, i] {
        for (;;) {
            platform_chan_t c;
            int rc2 = platform_accept(&dev[i].lst, &c);
            if (rc2 == ECANCELED)
                break;
            if (rc2)
                continue;
            std::lock_guard<std::mutex> g(mu);
            // Read under mu and passed by value, so the connection keeps the mark of the instance
            // that accepted it even after the device is opened again.
            int stop_fd = dev[i].stop_fd;
            workers.emplace_back([this, i, c, stop_fd] { serve(i, c, stop_fd); });
        }
    });
    return 0;
}

// Called without the simulator's mutex (the acceptor takes it).
void LyraSim::Impl::close_device(int i)
{
    Device &d = dev[i];
    {
        std::lock_guard<std::mutex> g(mu);
        if (!d.listening)
            return;
        // Cleared before anything is torn down: from here alive() is false, so a message read
        // later gets no answer, and a second call returns at once.
        d.listening = false;
    }
    uint64_t one = 1;
    ssize_t n = write(d.stop_fd, &one, sizeof one);
    (void)n;
    // The join comes before the close because the acceptor is still using the listener.
    if (d.acceptor.joinable())
        d.acceptor.join();
    platform_listener_close(&d.lst);
    // The stop descriptor stays open until stop(): connections still watch it.
}

bool LyraSim::Impl::alive(int i, int stop_fd)
{
    std::lock_guard<std::mutex> g(mu);
    // Both tests are needed. After a device was taken away and brought back, listening is true
    // again, but an old connection holds another stop_fd.
    return dev[i].listening && dev[i].stop_fd == stop_fd;
}

void LyraSim::Impl::drop_owned(uint64_t conn)
{
    for (auto it = tag_owner.begin(); it != tag_owner.end();) {
        if (it->second != conn) {
            ++it;
            continue;
        }
        // The bar is part of the prefix, so dropping tag "v1" leaves the mounts of "v10" alone.
        const std::string prefix = it->first + "|";
        tags.erase(it->first);
        auto tv = tag_view.find(it->first);
        if (tv != tag_view.end()) {
            // The removal is only asked for here. Callers that need the name free again must run
            // finish_removals afterwards.
            if (auto d = find_reqdev(tv->second))
                remove_reqdev(d);
            tag_view.erase(tv);
        }
        for (auto m = mounted.begin(); m != mounted.end();)
            m = m->compare(0, prefix.size(), prefix) == 0 ? mounted.erase(m) : std::next(m);
        it = tag_owner.erase(it);
    }
}

void LyraSim::Impl::drop_hung_up()
{
    for (const auto &owner : tag_owner) {
        auto c = conns.find(owner.second);
        // An owner no longer in conns belonged to a device that was taken away. Its tags are kept
        // on purpose, so it is passed over.
        if (c == conns.end())
            continue;
        // The socket stays open while it is in conns (serve closes it only
        // after taking it out, under mu).
        pollfd p = {c->second, POLLRDHUP, 0};
        // Time-out 0 makes this a plain look at the socket, so it can be done under mu. Any of the
        // three events means that the client's side is gone.
        if (poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
            drop_owned(owner.second);
            // drop_owned has erased entries, so the iterator may be invalid and the scan starts
            // afresh. The recursion ends because each level removes at least one tag.
            drop_hung_up(); // tag_owner changed under the loop
            return;
        }
    }
}

// One thread per connection runs this: read a message, show it to the hook, carry it out, answer.
// It ends on a failed read or write, or when the device goes away.
void LyraSim::Impl::serve(int i, platform_chan_t chan, int stop_fd)
{
    platform_chan_set_wait(&chan, stop_fd, -1);
    uint64_t conn;
    {
        std::lock_guard<std::mutex> g(mu);
        conn = next_conn++;
        conns[conn] = chan.fd;
    }
    for (;;) {
        void *buf = nullptr;
        size_t len = 0;
        if (platform_chan_read_alloc(&chan, 16u << 20, &buf, &len) != 0)
            break;
        // A message that arrived after its device went away is not answered.
        if (!alive(i, stop_fd)) {
            std::free(buf);
            break;
        }
        uint32_t code = 0;
        std::string b;
        // A message is a 4-byte control code followed by the exchange buffer. One too short for
        // the code still reaches the hook, with code 0, and is answered EINVAL.
        if (len >= 4) {
            std::memcpy(&code, buf, 4);
            b.assign(static_cast<char *>(buf) + 4, len - 4);
        }
        std::free(buf);
        std::function<void(const LyraSimCommand &)> hook_now;
        {
            std::lock_guard<std::mutex> g(mu);
            // Copied under mu but called without it, so that a hook may call the simulator's own
            // methods or replace itself without deadlock.
            hook_now = hook;
        }
        if (hook_now)
            hook_now({i, code, b});
        uint32_t err = len >= 4 ? handle(i, conn, code, b) : static_cast<uint32_t>(EINVAL);
        // The reply is the errno word, followed by the buffer only when that word is 0.
        if (platform_chan_write2(&chan, &err, sizeof err, b.data(), err ? 0 : b.size()) != 0)
            break;
    }
    {
        std::lock_guard<std::mutex> g(mu);
        // Leaves conns before the close and under the same lock. Otherwise drop_hung_up could poll
        // a descriptor number that now belongs to something else.
        conns.erase(conn);
        // The client closed its handle: what it registered goes with it. A
        // device the simulator took away keeps its tables.
        if (dev[i].listening && dev[i].stop_fd == stop_fd)
            drop_owned(conn);
        platform_chan_close(&chan);
    }
}

uint32_t LyraSim::Impl::handle(int i, uint64_t conn, uint32_t code, std::string &b)
{
    // Commands are carried out one at a time under this lock, except while removals are waited for
    // or the agent resolves an XSTAT.
    std::unique_lock<std::mutex> g(mu);
    // A device that went with a hung-up client's registration is gone
    // (its name free) before this command may make it again.
    drop_hung_up();
    finish_removals(g);
    XstatResolve r;
    resolve_out = &r;
    uint32_t err = handle_locked(i, conn, code, b);
    resolve_out = nullptr;
    if (r.wanted) {
        g.unlock();
        // b belongs to the calling thread, so it can be filled without mu.
        uint32_t st = resolve_xstat(r, b);
        g.lock();
        // Replaces the kOk that handle_locked wrote before the agent had been asked.
        put32(b, 40, st);
    }
    // A removed request device is gone when the command's answer arrives.
    finish_removals(g);
    return err;
}

uint32_t LyraSim::Impl::handle_locked(int i, uint64_t conn, uint32_t code, std::string &b)
{
    // Repeated because finish_removals may have released mu while it waited, and another client
    // can have hung up meanwhile.
    drop_hung_up();
    // Logged before any fault or check, so commands() also shows refused commands, with the buffer
    // as it arrived.
    log.push_back({i, code, b});
    // A count of 2 fails the next two exchanges; a negative count is not used up and fails them
    // until inject_errno is called again.
    if (errno_count != 0) {
        if (errno_count > 0)
            --errno_count;
        return static_cast<uint32_t>(errno_fault);
    }
    // 44 bytes are the smallest block that holds the status word at offset 40, which is written
    // below without a further check.
    if (code != kLyraControlCode || b.size() < 44)
        return EINVAL;
    uint32_t cmd = get32(b, 0);
    // The earliest injected fault that fits is used, and -1 fits any command. A count of 2 serves
    // two commands and is then removed; a count of 0 or less stays. The command itself is not run.
    for (auto it = status_faults.begin(); it != status_faults.end(); ++it) {
        if (it->cmd == -1 || static_cast<uint32_t>(it->cmd) == cmd) {
            uint32_t st = it->status;
            if (it->count > 0 && --it->count == 0)
                status_faults.erase(it);
            put32(b, 40, st);
            return 0;
        }
    }
    put32(b, 40, run_command(i, conn, b));
    return 0;
}

// Runs under mu and returns the driver status. Results are written in place and b keeps its size,
// so offsets that were checked remain good. A command whose record is too small or points outside
// b gets kInvalid.
uint32_t LyraSim::Impl::run_command(int i, uint64_t conn, std::string &b)
{
    Exchange x{b};
    size_t rec;
    std::string s1, s2;
    switch (get32(b, 0)) {
    case 2: { // XSTAT
        if (!x.record(88, &rec))
            return kInvalid;
        if (!x.text(8, &s1))
            s1.clear();
        // Answers are sought in this order: one set for the path, then the agent when resolving is
        // on, then the general xstat.
        const LyraSimXstat *ans = xstat_for(s1);
        if (!ans && xstat_resolve && resolve_out) {
            uint32_t attr = get32(b, rec);
            // Checked before the agent is asked, since resolve_xstat later writes the 208 bytes
            // without looking again.
            if (attr == 0 || !x.fits(attr, 208))
                return kInvalid;
            if (!plan_resolve(s1, resolve_out))
                return kInvalid;
            resolve_out->wanted = true;
            resolve_out->rec = rec;
            resolve_out->attr = attr;
            return kOk; // the status is written once the agent answered
        }
        const LyraSimXstat &xs = ans ? *ans : xstat;
        if (xs.status)
            return xs.status;
        uint32_t attr = get32(b, rec);
        if (attr == 0 || !x.fits(attr, 208))
            return kInvalid;
        // Attributes shorter than 208 bytes leave the rest of the client's buffer as it was.
        std::memcpy(&b[attr], xs.attrs.data(), xs.attrs.size() < 208 ? xs.attrs.size() : 208);
        // Pads with zeros, so a short value does not leave old bytes of the record behind it.
        auto put16 = [&](size_t off, const std::string &v) {
            for (size_t k = 0; k < 16; ++k)
                b[off + k] = k < v.size() ? v[k] : '\0';
        };
        put16(rec + 4, xs.id1);
        put16(rec + 20, xs.id2);
        put32(b, rec + 36, xs.value);
        put16(rec + 48, xs.uuid);
        return kOk;
    }
    case 5: // IOINVAL
        if (!x.record(52, &rec))
            return kInvalid;
        ++inval[get32(b, rec + 20)];
        return kOk;
    case 7: // MKVIEWTAG
        if (!x.record(108, &rec) || !x.text(rec, &s1) || s1.empty())
            return kInvalid;
        // A duplicate returns before tag_owner is touched, so the tag stays with the connection
        // that registered it first.
        if (!tags.insert(s1).second)
            return kExists;
        tag_owner[s1] = conn;
        tag_view[s1] = uuid_text(b, rec + 60);
        // A second tag for the same uuid shares the device already there; adding it again would
        // give EEXIST.
        if (!find_reqdev(tag_view[s1])) {
            int rc = add_reqdev(tag_view[s1]);
            // Reported but not passed on: the view tag is registered and the command succeeds
            // without a request device.
            if (rc)
                std::fprintf(stderr, "lyra_sim: no request device for %s: %s\n", tag_view[s1].c_str(),
                             std::strerror(rc));
        }
        return kOk;
    case 8: // RMVIEWTAG
        if (!x.record(12, &rec) || !x.text(rec, &s1))
            return kInvalid;
        // Any connection may remove a tag, not just its owner. For an unknown tag these steps find
        // nothing, and the return below gives kNoSuchName.
        tag_owner.erase(s1);
        if (tag_view.count(s1)) {
            if (auto d = find_reqdev(tag_view[s1]))
                remove_reqdev(d);
            tag_view.erase(s1);
        }
        return tags.erase(s1) ? kOk : kNoSuchName;
    case 11: // GET_VIEWTAG_DIR
        if (!x.record(24, &rec) || !x.fill(rec, dev[i].viewtag_dir, unterminated))
            return kInvalid;
        return kOk;
    case 20: // GET_VXSUFFIX
        if (!x.record(12, &rec) || !x.fill(rec, dev[i].vxsuffix, unterminated))
            return kInvalid;
        return kOk;
    case 36: // MOUNT
        if (!x.record(248, &rec) || !x.text(8, &s1) || !x.text(rec + 8, &s2) || s2.empty())
            return kInvalid;
        // The view tag may be empty, the VOB tag not. The same pair mounted twice gives kExists
        // and keeps the replica first recorded.
        if (!mounted.insert(s1 + "|" + s2).second)
            return kExists;
        // The 16 bytes end at 140, within the 248 that the record was checked for.
        mount_replica[s1 + "|" + s2] = b.substr(rec + 124, 16);
        return kOk;
    case 37: // UNMOUNT
        if (!x.record(28, &rec) || !x.text(8, &s1) || !x.text(rec, &s2))
            return kInvalid;
        // Tested before the erase, so a busy VOB stays mounted.
        if (busy.count(s2))
            return kBusy;
        return mounted.erase(s1 + "|" + s2) ? kOk : kInvalid;
    default: {
        uint32_t cmd = get32(b, 0);
        // Commands 1 to 65 without a case above succeed and change nothing except the log.
        return cmd >= 1 && cmd <= 65 ? kOk : kInvalid;
    }
    }
}

LyraSim::LyraSim() : impl_(new Impl)
{
    // resolve_xstat goes back through the public call(), which needs the outer object.
    impl_->owner = this;
}

namespace {

// Gives paths and tags one form, so "\\a\\b" and "/a/b" compare equal.
std::string slashes(std::string p)
{
    std::replace(p.begin(), p.end(), '\\', '/');
    return p;
}

// A uuid of the view protocol from its 16-byte memory form, and back.
view_wire::Uuid wire_uuid(const std::string &m)
{
    // m must hold 16 bytes, as the piece cut from a mount record does. Multi-byte fields are
    // little-endian, as in uuid_text, and put_uuid is the exact reverse.
    view_wire::Uuid u;
    auto u8 = [&](size_t k) { return static_cast<uint8_t>(m[k]); };
    u.time_low = get32(m, 0);
    u.time_mid = static_cast<uint16_t>(u8(4) | u8(5) << 8);
    u.time_hi_and_version = static_cast<uint16_t>(u8(6) | u8(7) << 8);
    u.clock_seq_hi_and_reserved = u8(8);
    u.clock_seq_low = u8(9);
    for (size_t k = 0; k < 6; ++k)
        u.node[k] = u8(10 + k);
    return u;
}

void put_uuid(std::string &b, size_t off, const view_wire::Uuid &u)
{
    put32(b, off, u.time_low);
    b[off + 4] = static_cast<char>(u.time_mid & 0xff);
    b[off + 5] = static_cast<char>(u.time_mid >> 8);
    b[off + 6] = static_cast<char>(u.time_hi_and_version & 0xff);
    b[off + 7] = static_cast<char>(u.time_hi_and_version >> 8);
    b[off + 8] = static_cast<char>(u.clock_seq_hi_and_reserved);
    b[off + 9] = static_cast<char>(u.clock_seq_low);
    for (size_t k = 0; k < 6; ++k)
        b[off + 10 + k] = static_cast<char>(u.node[k]);
}

void put_time(std::string &b, size_t off, const view_wire::Time &t)
{
    put32(b, off, static_cast<uint32_t>(t.sec));
    put32(b, off + 4, static_cast<uint32_t>(t.usec));
}

void put_sid(std::string &b, size_t off, const view_wire::Sid &s)
{
    // Takes 34 bytes: length, kind and up to 32 of data. That is why the second one in put_vstat,
    // at offset 50, follows directly on the first at 16.
    b[off] = static_cast<char>(s.length);
    b[off + 1] = static_cast<char>(s.kind);
    for (size_t k = 0; k < 32 && k < s.data.size(); ++k)
        b[off + 2 + k] = s.data[k];
}

// The driver's 208-byte attribute buffer (the agent's memory layout of its
// view attribute block) from the protocol's form.
void put_vstat(std::string &b, size_t off, const view_wire::Vstat &v)
{
    // The fields leave gaps, such as offsets 84 to 87, and an id may be shorter than its place.
    // Clearing first makes all of these zero.
    std::fill(b.begin() + static_cast<long>(off), b.begin() + static_cast<long>(off + 208), '\0');
    const view_wire::Fstat &f = v.fstat;
    put32(b, off + 0, f.type);
    put32(b, off + 4, f.mode);
    put32(b, off + 8, f.nlink);
    put32(b, off + 12, f.spare);
    put_sid(b, off + 16, f.usid);
    put_sid(b, off + 50, f.gsid);
    // The 64-bit size is stored as two words, the low one first.
    put32(b, off + 88, static_cast<uint32_t>(static_cast<uint64_t>(f.size)));
    put32(b, off + 92, static_cast<uint32_t>(static_cast<uint64_t>(f.size) >> 32));
    put32(b, off + 96, f.ino);
    put_time(b, off + 100, f.xtime);
    put_time(b, off + 108, f.atime);
    put_time(b, off + 116, f.mtime);
    put_time(b, off + 124, f.ctime);
    put32(b, off + 136, static_cast<uint32_t>(v.mtype));
    put_uuid(b, off + 140, v.elem);
    put_uuid(b, off + 156, v.obj);
    put_time(b, off + 172, v.time1);
    put_uuid(b, off + 180, v.third);
    put_time(b, off + 196, v.time2);
}

} // namespace

const LyraSimXstat *LyraSim::Impl::xstat_for(const std::string &path) const
{
    const std::string p = slashes(path);
    const LyraSimXstat *best = nullptr;
    size_t best_len = 0;
    for (const auto &e : xstat_paths) {
        const std::string key = slashes(e.first);
        bool match = key == p;
        // A key that begins with a slash also matches the end of a longer path: "/dir/f" fits
        // "/view/v1/dir/f". The slash makes the match start at a whole component; a key without
        // one must equal the path.
        if (!match && !key.empty() && key[0] == '/' && key.size() < p.size())
            match = p.compare(p.size() - key.size(), key.size(), key) == 0;
        // The longest match wins, so "/dir/f" is preferred to "/f" whatever their order in the
        // map.
        if (match && (!best || key.size() > best_len)) {
            best = &e.second;
            best_len = key.size();
        }
    }
    return best;
}

// Finds the mount a path lies in by looking for a mounted VOB tag among its components, and splits
// what follows into names. It works on the tables alone and asks the agent nothing, so it runs
// under mu.
bool LyraSim::Impl::plan_resolve(const std::string &path, XstatResolve *r) const
{
    const std::string p = slashes(path);
    size_t best_len = 0, at = std::string::npos;
    for (const std::string &m : mounted) {
        size_t bar = m.find('|');
        auto rep = mount_replica.find(m);
        if (bar == std::string::npos || rep == mount_replica.end())
            continue;
        std::string tag = slashes(m.substr(bar + 1));
        while (!tag.empty() && tag.front() == '/')
            tag.erase(0, 1);
        // The longest tag wins, so with "vobs" and "vobs/src" both mounted the path "/vobs/src/x"
        // belongs to the second.
        if (tag.empty() || tag.size() <= best_len)
            continue;
        const std::string needle = "/" + tag;
        for (size_t pos = p.find(needle); pos != std::string::npos; pos = p.find(needle, pos + 1)) {
            size_t end = pos + needle.size();
            // The match must end at a component's end, so tag "vob" is not found in "/vob2/x". The
            // search then goes on, as the tag may come later in the path.
            if (end == p.size() || p[end] == '/') {
                best_len = tag.size();
                at = end;
                auto tv = tag_view.find(m.substr(0, bar));
                // An unknown view tag leaves the view empty, which find_reqdev takes as the one
                // request device present.
                r->view = tv != tag_view.end() ? tv->second : std::string();
                r->replica = rep->second;
                r->mount = m;
                break;
            }
        }
    }
    if (at == std::string::npos)
        return false;
    r->names.clear();
    for (size_t pos = at; pos < p.size();) {
        size_t slash = p.find('/', pos);
        std::string name = p.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        pos = slash == std::string::npos ? p.size() : slash + 1;
        // Empty names and "." are dropped, so "/a//./b" gives a and b. With no names left the path
        // is the VOB's root.
        if (!name.empty() && name != ".")
            r->names.push_back(name);
    }
    return true;
}

// Plays the driver's part towards the agent: asks for the replica's root, then looks up one name
// after another. Must run without mu, because call() takes it and the agent may send commands
// before it answers.
uint32_t LyraSim::Impl::resolve_xstat(const XstatResolve &r, std::string &b)
{
    namespace vw = view_wire;
    auto header = [](uint32_t xid) {
        vw::ReqHeader h;
        h.value = 1;
        h.xid = xid;
        h.build_session = 3;
        return h;
    };
    constexpr int kWaitMs = 20000;
    uint32_t xid = next_xid++;
    LyraSimRequest q;
    q.rpc = 105; // Root
    q.body = vw::replica_root_req(header(xid), vw::Uuid{}, wire_uuid(r.replica), "", "", 0, std::string(""));
    LyraSimReply rep;
    // No device, a time-out, a cancelled request or a problem word other than 0 all become
    // kInvalid. A status set by the agent itself is passed on unchanged.
    if (owner->call(q, kWaitMs, &rep, r.view) != 0 || rep.problem != 0)
        return kInvalid;
    vw::GetattrReply root;
    if (!vw::decode_getattr_reply(rep.body, &root) || root.xid != xid)
        return kInvalid;
    if (root.status != 0)
        return static_cast<uint32_t>(root.status);
    // Starts with the root's values, so a path without further names reports the root.
    vw::Fhandle fh = root.fh;
    vw::Vstat vstat = root.vstat;
    for (const std::string &name : r.names) {
        xid = next_xid++;
        q.rpc = 107; // Lookup
        q.body = vw::lookup_req(header(xid), fh, name, 0, std::string(""));
        if (owner->call(q, kWaitMs, &rep, r.view) != 0 || rep.problem != 0)
            return kInvalid;
        vw::LookupReply lk;
        if (!vw::decode_lookup_reply(rep.body, &lk) || lk.xid != xid)
            return kInvalid;
        if (lk.status != 0)
            return static_cast<uint32_t>(lk.status);
        // The handle just found is the directory in which the next name is looked up.
        fh = lk.fh;
        vstat = lk.vstat;
    }
    // Nothing is written before the whole walk has succeeded, so a failure leaves the client's
    // attributes as they were.
    put_vstat(b, r.attr, vstat);
    // Clears bytes 4 to 63 of the record, then sets the uuid in the last 16 of them. Word 0, the
    // offset of the attributes, stays.
    std::fill(b.begin() + static_cast<long>(r.rec + 4), b.begin() + static_cast<long>(r.rec + 64), '\0');
    put_uuid(b, r.rec + 48, fh.vob);
    return kOk;
}

LyraSim::~LyraSim()
{
    stop();
}

int LyraSim::start()
{
    std::unique_lock<std::mutex> g(impl_->mu);
    if (impl_->running)
        return 0;
    for (int i = 0; i < 2; ++i) {
        if (impl_->dev[i].absent)
            continue;
        int rc = impl_->open_device(i);
        if (rc) {
            // close_device takes mu and joins an acceptor that may be waiting for it, so the lock
            // must go first. The devices opened before the failure are closed, and running stays
            // false.
            g.unlock();
            for (int k = 0; k < i; ++k)
                impl_->close_device(k);
            return rc;
        }
    }
    impl_->running = true;
    return 0;
}

// The order matters: the control devices go first, then the request devices, whose removal fails
// pending requests and so frees a thread waiting for the agent. Only then are the threads joined
// and the stop descriptors closed.
void LyraSim::stop()
{
    std::vector<std::thread> workers;
    {
        // Request devices may exist without start().
        std::lock_guard<std::mutex> g(impl_->mu);
        if (!impl_->running && impl_->workers.empty() && impl_->reqdevs.empty())
            return;
        impl_->running = false;
    }
    for (int i = 0; i < 2; ++i)
        impl_->close_device(i);
    {
        std::unique_lock<std::mutex> g(impl_->mu);
        // remove_reqdev takes the device out of the map, which is what ends this loop.
        while (!impl_->reqdevs.empty())
            impl_->remove_reqdev(impl_->reqdevs.begin()->second);
        impl_->finish_removals(g);
        impl_->tag_view.clear();
        // Moved out so the joins run without mu, which the finishing threads still need.
        workers.swap(impl_->workers);
    }
    for (auto &w : workers)
        w.join();
    for (auto &d : impl_->dev) {
        if (d.stop_fd >= 0)
            close(d.stop_fd);
        d.stop_fd = -1;
    }
    for (int fd : impl_->old_stop_fds)
        close(fd);
    impl_->old_stop_fds.clear();
}

int LyraSim::set_absent(int device, bool absent)
{
    if (device < 0 || device > 1)
        return EINVAL;
    Impl::Device &d = impl_->dev[device];
    bool running;
    {
        std::lock_guard<std::mutex> g(impl_->mu);
        if (d.absent == absent)
            return 0;
        d.absent = absent;
        running = impl_->running;
    }
    // Before start() the setting is only remembered; start() then skips an absent device.
    if (!running)
        return 0;
    if (absent) {
        // View tags and mounts survive this. The connections see that their instance is gone and
        // leave the tables alone.
        impl_->close_device(device);
        return 0;
    }
    std::lock_guard<std::mutex> g(impl_->mu);
    return impl_->open_device(device);
}

void LyraSim::set_viewtag_dir(int device, const std::string &dir)
{
    std::lock_guard<std::mutex> g(impl_->mu);
    // The mask keeps any number within the two devices.
    impl_->dev[device & 1].viewtag_dir = dir;
}

void LyraSim::set_vxsuffix(int device, const std::string &suffix)
{
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->dev[device & 1].vxsuffix = suffix;
}

void LyraSim::inject_status(int cmd, uint32_t status, int count)
{
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->status_faults.push_back({cmd, status, count});
}

void LyraSim::inject_errno(int err, int count)
{
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->errno_fault = err;
    impl_->errno_count = count;
}

void LyraSim::set_busy(const std::string &vob_tag, bool busy)
{
    std::lock_guard<std::mutex> g(impl_->mu);
    if (busy)
        impl_->busy.insert(vob_tag);
    else
        impl_->busy.erase(vob_tag);
}

void LyraSim::set_xstat(const LyraSimXstat &x)
{
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->xstat = x;
}

void LyraSim::set_xstat_path(const std::string &path, const LyraSimXstat &x)
{
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->xstat_paths[path] = x;
}

void LyraSim::clear_xstat_paths()
{
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->xstat_paths.clear();
}

bool LyraSim::mounted_path(const std::string &path, MountedPath *out) const
{
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->drop_hung_up();
    Impl::XstatResolve r;
    // Uses the same search as XSTAT, so a test sees the mount the simulator would choose. *out is
    // left as it was when no mount fits.
    if (!impl_->plan_resolve(path, &r))
        return false;
    const size_t bar = r.mount.find('|');
    out->view_tag = r.mount.substr(0, bar);
    out->vob_tag = r.mount.substr(bar + 1);
    out->view = r.view;
    out->replica = wire_uuid(r.replica);
    out->names = r.names;
    return true;
}

void LyraSim::set_xstat_resolve(bool on)
{
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->xstat_resolve = on;
}

void LyraSim::set_unterminated(bool on)
{
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->unterminated = on;
}

std::vector<LyraSimCommand> LyraSim::commands() const
{
    std::lock_guard<std::mutex> g(impl_->mu);
    return impl_->log;
}

void LyraSim::clear_commands()
{
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->log.clear();
}

void LyraSim::set_command_hook(std::function<void(const LyraSimCommand &)> hook)
{
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->hook = std::move(hook);
}

std::set<std::string> LyraSim::view_tags() const
{
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->drop_hung_up();
    return impl_->tags;
}

std::set<std::string> LyraSim::mounts() const
{
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->drop_hung_up();
    return impl_->mounted;
}

int LyraSim::invalidations(uint32_t kind) const
{
    std::lock_guard<std::mutex> g(impl_->mu);
    // Looks without inserting, so asking about an unseen kind gives 0 and adds no entry.
    auto it = impl_->inval.find(kind);
    return it == impl_->inval.end() ? 0 : it->second;
}

// --- Request devices --------------------------------------------------------

std::shared_ptr<LyraSim::Impl::ReqDev> LyraSim::Impl::find_reqdev(const std::string &view) const
{
    // An empty name stands for the only device. With none, or with more than one, it finds nothing
    // instead of picking one.
    if (view.empty())
        return reqdevs.size() == 1 ? reqdevs.begin()->second : nullptr;
    auto it = reqdevs.find(view);
    return it == reqdevs.end() ? nullptr : it->second;
}

// Called with mu held. EEXIST covers just the devices in the map; a removed one may still hold its
// name for a moment, so callers run finish_removals first.
int LyraSim::Impl::add_reqdev(const std::string &view)
{
    if (reqdevs.count(view))
        return EEXIST;
    auto d = std::make_shared<ReqDev>();
    d->view = view;
    d->stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (d->stop_fd < 0)
        return errno;
    const std::string name = "\\\\.\\lyra_lpc\\" + view;
    int rc = platform_listen(name.c_str(), &d->lst);
    if (rc) {
        close(d->stop_fd);
        return rc;
    }
    d->lst.shutdown_fd = d->stop_fd;
    old_stop_fds.push_back(d->stop_fd); // closed at stop(), once nothing watches it
    reqdevs[view] = d;
    // The thread holds its own reference, because the device leaves the map before its threads
    // have ended.
    workers.emplace_back([this, d] {
        for (;;) {
            platform_chan_t c;
            int rc2 = platform_accept(&d->lst, &c);
            if (rc2 == ECANCELED)
                break;
            if (rc2)
                continue;
            std::lock_guard<std::mutex> g(mu);
            // A connection accepted while the device was being removed is closed here, so no
            // thread starts for it.
            if (d->removed) {
                platform_chan_close(&c);
                break;
            }
            // Counted at once and not in the new thread, so connections() includes it from the
            // moment it is accepted.
            ++d->conns;
            workers.emplace_back([this, d, c] { serve_req(d, c); });
        }
        // The listener closes before acceptor_done is set, since whoever waits for that flag may
        // listen on the same name straight away.
        platform_listener_close(&d->lst);
        std::lock_guard<std::mutex> g(mu);
        d->acceptor_done = true;
        cv.notify_all();
    });
    return 0;
}

void LyraSim::Impl::remove_reqdev(std::shared_ptr<ReqDev> d)
{
    if (d->removed)
        return;
    d->removed = true;
    reqdevs.erase(d->view);
    // Parked exchanges are answered before the stop descriptor is written, so their clients get
    // ECANCELED and not just a lost connection.
    for (auto &c : d->parked)
        answer(*c, ECANCELED, std::string());
    d->parked.clear();
    auto fail = [](Pending &p) {
        // Marking a request done lets the wait() on its ticket return ECANCELED instead of running
        // into its time-out.
        p.done = true;
        p.error = ECANCELED;
    };
    for (auto &p : d->queue)
        fail(*p);
    for (auto &p : d->inflight)
        fail(*p);
    d->queue.clear();
    d->inflight.clear();
    // Ends the acceptor and every connection of the device.
    uint64_t one = 1;
    ssize_t n = write(d->stop_fd, &one, sizeof one);
    (void)n;
    waits.push_back(d);
    cv.notify_all();
}

void LyraSim::Impl::finish_removals(std::unique_lock<std::mutex> &g)
{
    std::vector<std::shared_ptr<ReqDev>> ds;
    // The list is taken over first because cv.wait releases mu, and other threads may add removals
    // meanwhile.
    ds.swap(waits);
    for (auto &d : ds)
        cv.wait(g, [&] { return d->acceptor_done; });
}

void LyraSim::Impl::protocol_error(ReqDev &d, const std::string &what)
{
    d.errors.push_back(what);
    if (d.errors.size() > kKeepRecords)
        d.errors.pop_front();
}

// Called with mu held. Sends the errno word and the payload as one message; false means that the
// client is gone and did not take it.
bool LyraSim::Impl::answer(ReqConn &c, uint32_t err, const std::string &payload)
{
    if (c.closed)
        return false;
    if (platform_chan_write2(&c.wchan, &err, sizeof err, payload.data(), payload.size()) != 0) {
        c.closed = true; // its reader sees the hang-up and closes the socket
        return false;
    }
    return true;
}

// Pairs the oldest request with the connection that has waited longest, until one side runs out.
// Called with mu held whenever either side has grown.
void LyraSim::Impl::dispatch(ReqDev &d)
{
    while (!d.parked.empty() && !d.queue.empty()) {
        std::shared_ptr<Pending> p = d.queue.front();
        // An untagged reply can be told from others only while no second untagged request is out.
        // Stopping here also holds back the tagged requests queued behind it, which keeps the
        // order of sending.
        if (p->tag == 0 && std::any_of(d.inflight.begin(), d.inflight.end(),
                                       [](const std::shared_ptr<Pending> &q) { return q->tag == 0; }))
            break; // untagged requests go one at a time
        std::shared_ptr<ReqConn> c = d.parked.front();
        d.parked.pop_front();
        uint32_t need = 0;
        if (p->overflow_size) {
            need = p->overflow_size;
            // Cleared once used, so the forced size is sent a single time and the next connection
            // gets the request.
            p->overflow_size = 0;
        } else if (p->bytes.size() > c->size) {
            // A 20000-byte request for an 8800-byte buffer is answered EOVERFLOW with 20000 in
            // word 0.
            need = static_cast<uint32_t>(p->bytes.size());
        }
        if (need) {
            // The request stays queued for an exchange with a larger buffer;
            // the client may never come back, so others are offered it too.
            std::string w(4, '\0');
            std::memcpy(&w[0], &need, 4);
            answer(*c, EOVERFLOW, w);
            continue;
        }
        if (!answer(*c, 0, p->bytes))
            continue; // that client is gone: the request stays queued
        // The request leaves the queue only after the write has succeeded, so a lost client does
        // not lose it.
        d.queue.pop_front();
        d.inflight.push_back(p);
    }
}

// Finds the request that an exchange's bytes answer, checks them and completes it. Faults are
// recorded, but a matched request is completed all the same, so its caller does not hang.
void LyraSim::Impl::take_reply(ReqDev &d, const std::string &b)
{
    auto word = [&](size_t k) { return get32(b, 4 * k); };
    if (b.size() < 20) {
        protocol_error(d, "exchange of " + std::to_string(b.size()) + " bytes, shorter than a header");
        return;
    }
    // Five zero words are how a client says that it has nothing to answer, as in its first
    // exchange.
    if (!word(0) && !word(1) && !word(2) && !word(3) && !word(4))
        return; // no reply
    auto it = d.inflight.end();
    // Tried in order: the request with the same tag, the oldest untagged one, and last the sole
    // request in flight, so that a reply with a damaged tag still finds its caller.
    if (b.size() >= 24)
        it = std::find_if(d.inflight.begin(), d.inflight.end(),
                          [&](const std::shared_ptr<Pending> &q) { return q->tag && q->tag == word(5); });
    if (it == d.inflight.end())
        it = std::find_if(d.inflight.begin(), d.inflight.end(),
                          [](const std::shared_ptr<Pending> &q) { return q->tag == 0; });
    if (it == d.inflight.end() && d.inflight.size() == 1)
        it = d.inflight.begin();
    if (it == d.inflight.end()) {
        protocol_error(d, "reply matches no request (tag " + std::to_string(b.size() >= 24 ? word(5) : 0) + ")");
        return;
    }
    std::shared_ptr<Pending> p = *it;
    d.inflight.erase(it);
    const std::string id = "request " + std::to_string(p->ticket) + ": ";
    if (p->have_words) {
        // Words 0, 1 and 4 must come back as sent. Words 2 and 3 are left out because the reply
        // puts its problem and length there.
        for (size_t k : {0, 1, 4}) {
            uint32_t sent = get32(p->bytes, 4 * k);
            if (word(k) != sent)
                protocol_error(d, id + "word " + std::to_string(k) + " changed from " + std::to_string(sent) +
                                      " to " + std::to_string(word(k)));
        }
    }
    if (p->tag) {
        // A tag is given only when the header has at least 24 bytes, so hl - 24 does not wrap.
        uint32_t hl = get32(p->bytes, 4);
        if (b.size() < 24 || word(5) != p->tag)
            protocol_error(d, id + "tag changed");
        else if (b.size() < hl || b.compare(24, hl - 24, p->bytes, 24, hl - 24) != 0)
            protocol_error(d, id + "header bytes past the tag changed");
    }
    LyraSimReply &r = p->reply;
    r.problem = word(2);
    r.length = word(3);
    r.bytes = b;
    // The header counts as at least its five words, so a header length of 16 puts the body at 20.
    size_t start = std::max<size_t>(20, word(1));
    r.header = b.substr(0, std::min(start, b.size()));
    if (start <= b.size())
        r.body = b.substr(start, std::min<size_t>(r.length, b.size() - start));
    // The copy above was cut to what arrived. A 24-byte reply that claims one byte of body gives
    // an empty body and this error.
    if (start > b.size() || r.length > b.size() - start)
        protocol_error(d, id + "reply body of " + std::to_string(r.length) + " bytes past the " +
                              std::to_string(b.size()) + " bytes sent");
    p->done = true;
    cv.notify_all();
}

void LyraSim::Impl::serve_req(std::shared_ptr<ReqDev> d, platform_chan_t chan)
{
    // Only reading ends with the stop descriptor. The copy made below for writing watches nothing,
    // so the last ECANCELED can still be sent.
    platform_chan_set_wait(&chan, d->stop_fd, -1);
    auto conn = std::make_shared<ReqConn>();
    conn->wchan = chan;
    platform_chan_set_wait(&conn->wchan, -1, -1);
    for (;;) {
        void *buf = nullptr;
        size_t len = 0;
        if (platform_chan_read_alloc(&chan, kRequestMax, &buf, &len) != 0)
            break;
        std::string m(static_cast<char *>(buf), len);
        std::free(buf);
        std::lock_guard<std::mutex> g(mu);
        // The client sends nothing while its exchange waits: a message now
        // means it broke the exchange, so its waiting place goes.
        d->parked.erase(std::remove(d->parked.begin(), d->parked.end(), conn), d->parked.end());
        if (d->removed) {
            // Answered although the device is gone, so the client learns why. The next read then
            // fails on the stop descriptor and ends the loop.
            answer(*conn, ECANCELED, std::string());
            continue;
        }
        LyraSimExchange x;
        // A message is a 4-byte code, the client's buffer size in 8 bytes, then the bytes it
        // sends, which may not exceed that size.
        if (m.size() >= 12) {
            std::memcpy(&x.code, m.data(), 4);
            std::memcpy(&x.size, m.data() + 4, 8);
            x.bytes = m.substr(12);
        }
        d->exchanges.push_back(x);
        if (d->exchanges.size() > kKeepRecords)
            d->exchanges.pop_front();
        if (m.size() < 12 || x.code != kLyraRequestCode || x.bytes.size() > x.size) {
            protocol_error(*d, "malformed exchange");
            answer(*conn, EINVAL, std::string());
            continue;
        }
        // The reply is taken before dispatch, because it may clear the untagged request that holds
        // back the queue. The connection is parked in between, so it can get the next request at
        // once.
        take_reply(*d, x.bytes);
        conn->size = x.size;
        d->parked.push_back(conn);
        dispatch(*d);
        cv.notify_all();
    }
    std::lock_guard<std::mutex> g(mu);
    d->parked.erase(std::remove(d->parked.begin(), d->parked.end(), conn), d->parked.end());
    conn->closed = true;
    --d->conns;
    platform_chan_close(&chan);
    cv.notify_all();
}

int LyraSim::add_request_device(const std::string &view)
{
    std::unique_lock<std::mutex> g(impl_->mu);
    // As a command's: a device a hung-up client took along is gone first.
    impl_->drop_hung_up();
    impl_->finish_removals(g);
    // An empty name is refused because the lookups use it for "the only device".
    return view.empty() ? EINVAL : impl_->add_reqdev(view);
}

int LyraSim::remove_request_device(const std::string &view)
{
    std::unique_lock<std::mutex> g(impl_->mu);
    auto d = impl_->find_reqdev(view);
    if (!d)
        return ENOENT;
    impl_->remove_reqdev(d);
    impl_->finish_removals(g);
    return 0;
}

std::set<std::string> LyraSim::request_devices() const
{
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->drop_hung_up();
    std::set<std::string> out;
    for (const auto &d : impl_->reqdevs)
        out.insert(d.first);
    return out;
}

uint64_t LyraSim::send(const LyraSimRequest &req, const std::string &view)
{
    auto p = std::make_shared<Impl::Pending>();
    if (!req.raw.empty()) {
        p->bytes = req.raw;
        p->have_words = req.raw.size() >= 20;
    } else {
        // The buffer holds at least the five words even when a shorter header is asked for; word 1
        // still carries the length as asked.
        uint32_t hl = std::max<uint32_t>(req.header_length, 20);
        p->bytes.assign(hl, '\0');
        // Byte 24 becomes 0xb8, byte 25 0xb9 and so on. The bytes differ from zero and from their
        // neighbours, so take_reply notices a client that clears or shifts them.
        for (uint32_t k = 24; k < hl; ++k)
            p->bytes[k] = static_cast<char>(0xa0 + k);
        p->bytes += req.body;
        p->have_words = true;
        put32(p->bytes, 0, req.set_size ? req.size : static_cast<uint32_t>(p->bytes.size()));
        put32(p->bytes, 4, req.header_length);
        put32(p->bytes, 8, req.rpc);
        put32(p->bytes, 12, static_cast<uint32_t>(req.body.size()));
        put32(p->bytes, 16, req.reply_room);
    }
    p->overflow_size = req.overflow_size;
    std::lock_guard<std::mutex> g(impl_->mu);
    auto d = impl_->find_reqdev(view);
    if (!d)
        return 0;
    // The tag occupies bytes 20 to 23. Raw requests get none, so their bytes stay as given and
    // they count as untagged.
    if (req.raw.empty() && req.header_length >= 24) {
        p->tag = d->next_tag++;
        // Tag 0 means untagged, so it is skipped when the counter wraps.
        if (d->next_tag == 0)
            d->next_tag = 1;
        put32(p->bytes, 20, p->tag);
    }
    p->ticket = impl_->next_ticket++;
    impl_->tickets[p->ticket] = p;
    d->queue.push_back(p);
    // If a connection is already parked the request goes out before send() returns; otherwise it
    // waits in the queue for the next exchange.
    impl_->dispatch(*d);
    return p->ticket;
}

int LyraSim::wait(uint64_t ticket, int timeout_ms, LyraSimReply *reply)
{
    std::unique_lock<std::mutex> g(impl_->mu);
    auto it = impl_->tickets.find(ticket);
    if (it == impl_->tickets.end())
        return ENOENT;
    // Holds the request while mu is released, as another wait on the same ticket may erase the
    // entry.
    std::shared_ptr<Impl::Pending> p = it->second;
    // After a time-out the ticket remains, so the same request can be waited for again. A reply or
    // an error uses it up.
    if (!impl_->cv.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return p->done; }))
        return ETIMEDOUT;
    impl_->tickets.erase(ticket);
    if (p->error)
        return p->error;
    *reply = p->reply;
    return 0;
}

int LyraSim::call(const LyraSimRequest &req, int timeout_ms, LyraSimReply *reply, const std::string &view)
{
    uint64_t t = send(req, view);
    // Ticket 0 means that there was no device, which is reported as ENOENT.
    return t ? wait(t, timeout_ms, reply) : ENOENT;
}

std::vector<LyraSimExchange> LyraSim::exchanges(const std::string &view) const
{
    std::lock_guard<std::mutex> g(impl_->mu);
    auto d = impl_->find_reqdev(view);
    return d ? std::vector<LyraSimExchange>(d->exchanges.begin(), d->exchanges.end())
             : std::vector<LyraSimExchange>();
}

void LyraSim::clear_exchanges(const std::string &view)
{
    std::lock_guard<std::mutex> g(impl_->mu);
    if (auto d = impl_->find_reqdev(view))
        d->exchanges.clear();
}

int LyraSim::waiting(const std::string &view) const
{
    std::lock_guard<std::mutex> g(impl_->mu);
    auto d = impl_->find_reqdev(view);
    return d ? static_cast<int>(d->parked.size()) : 0;
}

bool LyraSim::wait_waiting(int n, int timeout_ms, const std::string &view) const
{
    std::unique_lock<std::mutex> g(impl_->mu);
    return impl_->cv.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] {
        // Looked up anew at each wake-up, since the device may be added or removed while this
        // waits.
        auto d = impl_->find_reqdev(view);
        return d && static_cast<int>(d->parked.size()) >= n;
    });
}

int LyraSim::connections(const std::string &view) const
{
    std::lock_guard<std::mutex> g(impl_->mu);
    auto d = impl_->find_reqdev(view);
    return d ? d->conns : 0;
}

std::vector<std::string> LyraSim::protocol_errors(const std::string &view) const
{
    std::lock_guard<std::mutex> g(impl_->mu);
    auto d = impl_->find_reqdev(view);
    return d ? std::vector<std::string>(d->errors.begin(), d->errors.end()) : std::vector<std::string>();
}

namespace {

const char walk_usage[] = "usage: walk list|stat|read [-view_root DIR] [-cleartext_dir DIR] PATH";

std::string walk_error(int err, int32_t status, const std::string &what)
{
    return "error " + std::to_string(err) + " " + std::to_string(status) + " " + what + "\n";
}

// The next blank-separated word of line from *pos on; "" at the end.
std::string next_word(const std::string &line, size_t *pos)
{
    size_t b = line.find_first_not_of(" \t", *pos);
    if (b == std::string::npos) {
        *pos = line.size();
        return "";
    }
    size_t e = line.find_first_of(" \t", b);
    if (e == std::string::npos)
        e = line.size();
    *pos = e;
    return line.substr(b, e - b);
}

} // namespace

// Turns one input line into the full text of its answer: results followed by "ok", or a single
// "error" line with errno, status and reason. A blank line gets no answer at all.
std::string lyra_sim_command(LyraSim &sim, const std::string &line, const std::string &view_root,
                             const std::string &cleartext_dir)
{
    size_t pos = 0;
    const std::string word = next_word(line, &pos);
    if (word.empty())
        return "";
    if (word != "walk")
        return walk_error(EINVAL, 0, "unknown command " + word);
    const std::string verb = next_word(line, &pos);
    if (verb != "list" && verb != "stat" && verb != "read")
        return walk_error(EINVAL, 0, walk_usage);
    ViewWalkOptions opt;
    opt.view_root = view_root;
    opt.cleartext_dir = cleartext_dir;
    std::string path;
    for (;;) {
        // Reads ahead with a second position. pos moves on only past a complete option, so when
        // the word is not an option the path still starts there: "walk read -view_root /v a b"
        // gives the path "a b".
        size_t after = pos;
        const std::string w = next_word(line, &after);
        if (w != "-view_root" && w != "-cleartext_dir") {
            // The rest of the line is the path, blanks within it kept.
            size_t b = line.find_first_not_of(" \t", pos);
            size_t e = line.find_last_not_of(" \t\r");
            if (b != std::string::npos && e != std::string::npos && e >= b)
                path = line.substr(b, e - b + 1);
            break;
        }
        const std::string v = next_word(line, &after);
        if (v.empty())
            return walk_error(EINVAL, 0, w + " needs a value");
        (w == "-view_root" ? opt.view_root : opt.cleartext_dir) = v;
        pos = after;
    }
    if (path.empty())
        return walk_error(EINVAL, 0, walk_usage);

    std::string out;
    ViewWalkStatus st;
    if (verb == "list") {
        std::vector<std::string> names;
        st = view_walk_list(sim, path, opt, &names);
        if (st.ok()) {
            // The count comes first, so the reader knows how many lines are names and does not
            // take a file called "ok" for the end.
            out = "names " + std::to_string(names.size()) + "\n";
            for (const std::string &n : names)
                out += n + "\n";
        }
    } else if (verb == "stat") {
        ViewWalkStat vs;
        st = view_walk_stat(sim, path, opt, &vs);
        if (st.ok()) {
            const view_wire::Fstat &f = vs.vstat.fstat;
            char text[160];
            std::snprintf(text, sizeof text, "stat type=%u mode=%o nlink=%u size=%lld ino=%u mtype=%d\n", f.type,
                          f.mode, f.nlink, static_cast<long long>(f.size), f.ino, vs.vstat.mtype);
            out = text;
        }
    } else {
        std::string bytes, from;
        st = view_walk_read(sim, path, opt, &bytes, &from);
        if (st.ok())
            out = "bytes " + std::to_string(bytes.size()) + " " + from + "\n" + bytes + "\n";
    }
    if (!st.ok())
        return walk_error(st.err, st.status, st.what.empty() ? path : st.what);
    return out + "ok\n";
}

int lyra_sim_main(int argc, char **argv)
{
    LyraSim sim;
    std::string view_root, cleartext_dir;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Each option takes a value, so a last argument without one is an error whatever its name.
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!v) {
            std::fprintf(stderr, "lyra_sim: %s needs a value\n", a.c_str());
            return 2;
        }
        ++i;
        if (a == "-viewtag_dir")
            sim.set_viewtag_dir(1, v);
        else if (a == "-dynamic_viewtag_dir")
            sim.set_viewtag_dir(0, v);
        else if (a == "-vxsuffix")
            sim.set_vxsuffix(1, v);
        else if (a == "-dynamic_vxsuffix")
            sim.set_vxsuffix(0, v);
        else if (a == "-absent")
            sim.set_absent(std::atoi(v), true);
        else if (a == "-view_root")
            view_root = v;
        else if (a == "-cleartext_dir")
            cleartext_dir = v;
        else {
            std::fprintf(stderr, "lyra_sim: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // Blocked before any thread is started, because threads inherit the mask. Otherwise a signal
    // could hit one of them and end the process instead of reaching sigwait.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int rc = sim.start();
    if (rc) {
        std::fprintf(stderr, "lyra_sim: cannot listen: %s\n", std::strerror(rc));
        return 1;
    }
    // Printed after the devices listen and flushed at once, so a parent process that reads it can
    // connect straight away.
    std::printf("ready\n");
    std::fflush(stdout);

    // Commands on standard input while the simulator serves. The end of the
    // input ends only the reader. Once stopping is set the reader no longer
    // touches the simulator, which main then destroys; a reader still
    // blocked on its input goes with the process.
    struct Reader {
        std::mutex mu;
        bool stopping = false;
    };
    // Shared with the detached thread, which may outlive this function's locals while it is
    // blocked on its input.
    auto reader = std::make_shared<Reader>();
    std::thread([&sim, reader, view_root, cleartext_dir] {
        std::string line;
        while (std::getline(std::cin, line)) {
            // Held for the whole command, so main cannot go on to destroy the simulator while a
            // walk is using it.
            std::lock_guard<std::mutex> g(reader->mu);
            if (reader->stopping)
                return;
            const std::string out = lyra_sim_command(sim, line, view_root, cleartext_dir);
            std::fwrite(out.data(), 1, out.size(), stdout);
            std::fflush(stdout);
        }
    }).detach();

    int sig = 0;
    sigwait(&set, &sig);
    // Stopping first cancels a walk that waits for the agent.
    sim.stop();
    // Waits for a running command to finish. The lock is a later local than sim and so is released
    // before sim is destroyed; by then stopping is set and the reader returns without touching it.
    std::lock_guard<std::mutex> g(reader->mu);
    reader->stopping = true;
    return 0;
}

} // namespace korvid_sim
