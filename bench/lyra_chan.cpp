// One message out and its echo back on a message channel (framing, poll-based
// waits, peer checks at connect), against a bare blocking AF_UNIX socket pair
// that writes the same 32-bit length + bytes framing with writev and reads it
// with read loops.
#include <benchmark/benchmark.h>

#include "platform/msgchan.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Both benchmarks send a message of the given size to an echo thread in the same process and wait
// for it to come back, so one iteration is a full round trip. Setup and connection come before the
// timed loop. At the end the client side is closed or shut down first, which makes the echo
// thread's pending read fail and its loop end; only then can the join return and the remaining
// handles be closed. Bytes are counted twice, once per direction: a 4096-byte message adds 8192
// per iteration.
void BM_ChannelRoundTrip(benchmark::State &state)
{
    size_t size = static_cast<size_t>(state.range(0));
    std::string root = "korvid-bench-" + std::to_string(getpid());
    setenv("KORVID_OBJECT_ROOT", root.c_str(), 1);
    platform_listener_t lst;
    if (platform_listen("\\\\.\\pipe\\bench", &lst) != 0) {
        state.SkipWithError("listen failed");
        return;
    }
    std::thread echo([&] {
        platform_chan_t c;
        if (platform_accept(&lst, &c) != 0)
            return;
        std::vector<char> buf(size ? size : 1);
        for (;;) {
            size_t got;
            if (platform_chan_read(&c, buf.data(), buf.size(), &got) != 0)
                break;
            if (platform_chan_write(&c, buf.data(), got) != 0)
                break;
        }
        platform_chan_close(&c);
    });
    platform_chan_t cli;
    if (platform_connect("\\\\.\\pipe\\bench", &cli) != 0) {
        state.SkipWithError("connect failed");
        echo.join();
        return;
    }
    std::vector<char> msg(size, 'm'), back(size ? size : 1);
    for (auto _ : state) {
        size_t got;
        platform_chan_write(&cli, msg.data(), msg.size());
        platform_chan_read(&cli, back.data(), back.size(), &got);
        benchmark::DoNotOptimize(got);
    }
    platform_chan_close(&cli);
    echo.join();
    platform_listener_close(&lst);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size) * 2);
}

// A stream read may return fewer bytes than asked, so this loops until n have arrived. End of
// stream or an error gives false; n of 0 gives true without reading.
bool read_full(int fd, void *p, size_t n)
{
    char *c = static_cast<char *>(p);
    while (n > 0) {
        ssize_t r = read(fd, c, n);
        if (r <= 0)
            return false;
        c += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Sends the length and the payload in one writev where possible. The length goes in host byte
// order, which suits two ends in one process.
bool write_msg(int fd, const void *p, uint32_t n)
{
    struct iovec iov[2] = {{&n, sizeof n}, {const_cast<void *>(p), n}};
    size_t left = sizeof n + n;
    while (left > 0) {
        ssize_t w = writev(fd, iov, 2);
        if (w <= 0)
            return false;
        left -= static_cast<size_t>(w);
        size_t done = static_cast<size_t>(w);
        // Skips what was sent, across both pieces. With a 64-byte payload, 68 bytes are due; if
        // writev takes 10, the length piece drops to 0 and the payload piece moves on by 6,
        // leaving 58.
        for (auto &v : iov) {
            size_t k = done < v.iov_len ? done : v.iov_len;
            v.iov_base = static_cast<char *>(v.iov_base) + k;
            v.iov_len -= k;
            done -= k;
        }
    }
    return true;
}

void BM_BareEcho(benchmark::State &state)
{
    size_t size = static_cast<size_t>(state.range(0));
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    std::thread echo([&] {
        // At least one byte is allocated, so data() can be relied on as a real pointer even for
        // the empty message.
        std::vector<char> buf(size ? size : 1);
        uint32_t n;
        while (read_full(sv[1], &n, sizeof n) && read_full(sv[1], buf.data(), n))
            if (!write_msg(sv[1], buf.data(), n))
                break;
    });
    std::vector<char> msg(size, 'm'), back(size ? size : 1);
    for (auto _ : state) {
        uint32_t n;
        write_msg(sv[0], msg.data(), static_cast<uint32_t>(size));
        read_full(sv[0], &n, sizeof n);
        read_full(sv[0], back.data(), n);
        benchmark::DoNotOptimize(n);
    }
    // The echo thread is blocked in read on the other end; shutdown makes that read return 0. The
    // descriptors are closed only after the join, when the thread no longer uses sv[1].
    shutdown(sv[0], SHUT_RDWR);
    echo.join();
    close(sv[0]);
    close(sv[1]);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size) * 2);
}

} // namespace

// Wall time is used because half the work happens on the echo thread, which the benchmark thread's
// CPU time would miss.
BENCHMARK(BM_ChannelRoundTrip)->Arg(0)->Arg(64)->Arg(4096)->Arg(65536)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_BareEcho)->Arg(0)->Arg(64)->Arg(4096)->Arg(65536)->Arg(1 << 20)->UseRealTime();
BENCHMARK_MAIN();
