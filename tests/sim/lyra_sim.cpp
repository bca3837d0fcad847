// The lyra driver simulator: see lyra_sim.h.
#include "sim/lyra_sim.h"

#include "platform/msgchan.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace korvid_sim {

namespace {

const char *const kDeviceNames[2] = {"\\\\.\\lyra_specdev", "\\\\.\\lyra_rspecdev"};

// Driver statuses of the model.
constexpr uint32_t kOk = 0;
constexpr uint32_t kNoSuchName = 1052;
constexpr uint32_t kExists = 1067;
constexpr uint32_t kInvalid = 1072;
constexpr uint32_t kBusy = 1088;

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

// The exchange buffer with checked access to its regions.
struct Exchange {
    std::string &b;
    bool fits(uint64_t off, uint64_t len) const { return off <= b.size() && len <= b.size() - off; }
    // The command record at the block's record pointer, at least min bytes.
    bool record(uint32_t min, size_t *off) const
    {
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
        uint32_t ptr = get32(b, off), len = get32(b, off + 4);
        out->clear();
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
        if (unterminated) {
            for (size_t k = 0; k < size; ++k)
                b[ptr + k] = text.empty() ? 'x' : text[k % text.size()];
            put32(b, off + 4, size);
            return true;
        }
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
    return off + 4 <= bytes.size() ? get32(bytes, off) : 0;
}

struct LyraSim::Impl {
    struct Device {
        platform_listener_t lst{-1, -1, -1, 0};
        int stop_fd = -1; // ends the acceptor and the device's connections
        std::thread acceptor;
        bool absent = false;
        bool listening = false;
        std::string viewtag_dir = "/view";
        std::string vxsuffix = "@@";
    };
    mutable std::mutex mu;
    Device dev[2];
    bool running = false;
    std::vector<std::thread> workers;
    std::vector<int> old_stop_fds; // of earlier instances, released at stop()
    std::vector<LyraSimCommand> log;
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
    bool unterminated = false;

    int open_device(int i);
    void close_device(int i);
    void serve(int i, platform_chan_t chan, int stop_fd);
    // True while the device instance that accepted a connection still exists.
    bool alive(int i, int stop_fd);
    // Carries out one exchange; returns the errno to reply with (0: reply b).
    uint32_t handle(int i, uint64_t conn, uint32_t code, std::string &b);
    uint32_t run_command(int i, uint64_t conn, std::string &b);
    // Under mu: drops the view tags (and their mounts) a connection owns.
    void drop_owned(uint64_t conn);
    // Under mu: drops what connections whose client hung up own, before
    // their serving thread has noticed: a closed handle is gone at once.
    void drop_hung_up();
};

int LyraSim::Impl::open_device(int i)
{
    Device &d = dev[i];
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
        d.listening = false;
    }
    uint64_t one = 1;
    ssize_t n = write(d.stop_fd, &one, sizeof one);
    (void)n;
    if (d.acceptor.joinable())
        d.acceptor.join();
    platform_listener_close(&d.lst);
    // The stop descriptor stays open until stop(): connections still watch it.
}

bool LyraSim::Impl::alive(int i, int stop_fd)
{
    std::lock_guard<std::mutex> g(mu);
    return dev[i].listening && dev[i].stop_fd == stop_fd;
}

void LyraSim::Impl::drop_owned(uint64_t conn)
{
    for (auto it = tag_owner.begin(); it != tag_owner.end();) {
        if (it->second != conn) {
            ++it;
            continue;
        }
        const std::string prefix = it->first + "|";
        tags.erase(it->first);
        for (auto m = mounted.begin(); m != mounted.end();)
            m = m->compare(0, prefix.size(), prefix) == 0 ? mounted.erase(m) : std::next(m);
        it = tag_owner.erase(it);
    }
}

void LyraSim::Impl::drop_hung_up()
{
    for (const auto &owner : tag_owner) {
        auto c = conns.find(owner.second);
        if (c == conns.end())
            continue;
        // The socket stays open while it is in conns (serve closes it only
        // after taking it out, under mu).
        pollfd p = {c->second, POLLRDHUP, 0};
        if (poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
            drop_owned(owner.second);
            drop_hung_up(); // tag_owner changed under the loop
            return;
        }
    }
}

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
        if (len >= 4) {
            std::memcpy(&code, buf, 4);
            b.assign(static_cast<char *>(buf) + 4, len - 4);
        }
        std::free(buf);
        uint32_t err = len >= 4 ? handle(i, conn, code, b) : static_cast<uint32_t>(EINVAL);
        if (platform_chan_write2(&chan, &err, sizeof err, b.data(), err ? 0 : b.size()) != 0)
            break;
    }
    {
        std::lock_guard<std::mutex> g(mu);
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
    std::lock_guard<std::mutex> g(mu);
    drop_hung_up();
    log.push_back({i, code, b});
    if (errno_count != 0) {
        if (errno_count > 0)
            --errno_count;
        return static_cast<uint32_t>(errno_fault);
    }
    if (code != kLyraControlCode || b.size() < 44)
        return EINVAL;
    uint32_t cmd = get32(b, 0);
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

uint32_t LyraSim::Impl::run_command(int i, uint64_t conn, std::string &b)
{
    Exchange x{b};
    size_t rec;
    std::string s1, s2;
    switch (get32(b, 0)) {
    case 2: { // XSTAT
        if (!x.record(88, &rec))
            return kInvalid;
        if (xstat.status)
            return xstat.status;
        uint32_t attr = get32(b, rec);
        if (attr == 0 || !x.fits(attr, 208))
            return kInvalid;
        std::memcpy(&b[attr], xstat.attrs.data(), xstat.attrs.size() < 208 ? xstat.attrs.size() : 208);
        auto put16 = [&](size_t off, const std::string &v) {
            for (size_t k = 0; k < 16; ++k)
                b[off + k] = k < v.size() ? v[k] : '\0';
        };
        put16(rec + 4, xstat.id1);
        put16(rec + 20, xstat.id2);
        put32(b, rec + 36, xstat.value);
        put16(rec + 48, xstat.uuid);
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
        if (!tags.insert(s1).second)
            return kExists;
        tag_owner[s1] = conn;
        return kOk;
    case 8: // RMVIEWTAG
        if (!x.record(12, &rec) || !x.text(rec, &s1))
            return kInvalid;
        tag_owner.erase(s1);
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
        return mounted.insert(s1 + "|" + s2).second ? kOk : kExists;
    case 37: // UNMOUNT
        if (!x.record(28, &rec) || !x.text(8, &s1) || !x.text(rec, &s2))
            return kInvalid;
        if (busy.count(s2))
            return kBusy;
        return mounted.erase(s1 + "|" + s2) ? kOk : kInvalid;
    default: {
        uint32_t cmd = get32(b, 0);
        return cmd >= 1 && cmd <= 65 ? kOk : kInvalid;
    }
    }
}

LyraSim::LyraSim() : impl_(new Impl) {}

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
            g.unlock();
            for (int k = 0; k < i; ++k)
                impl_->close_device(k);
            return rc;
        }
    }
    impl_->running = true;
    return 0;
}

void LyraSim::stop()
{
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> g(impl_->mu);
        if (!impl_->running)
            return;
        impl_->running = false;
    }
    for (int i = 0; i < 2; ++i)
        impl_->close_device(i);
    {
        std::lock_guard<std::mutex> g(impl_->mu);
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
    if (!running)
        return 0;
    if (absent) {
        impl_->close_device(device);
        return 0;
    }
    std::lock_guard<std::mutex> g(impl_->mu);
    return impl_->open_device(device);
}

void LyraSim::set_viewtag_dir(int device, const std::string &dir)
{
    std::lock_guard<std::mutex> g(impl_->mu);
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
    auto it = impl_->inval.find(kind);
    return it == impl_->inval.end() ? 0 : it->second;
}

int lyra_sim_main(int argc, char **argv)
{
    LyraSim sim;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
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
        else {
            std::fprintf(stderr, "lyra_sim: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int rc = sim.start();
    if (rc) {
        std::fprintf(stderr, "lyra_sim: cannot listen: %s\n", std::strerror(rc));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    sim.stop();
    return 0;
}

} // namespace korvid_sim
