// Devices as message channels: one exchange is one message each way.
#include "platform/device.h"
#include "platform/msgchan.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

struct platform_dev {
    std::string name;
    int cancel_fd = -1;
    std::mutex mu;
    std::vector<platform_chan_t> idle; // connections not in use
};

namespace {

constexpr uint32_t kMaxErrno = 4095;

// An idle connection of the device, or a new one: concurrent exchanges
// each run on a connection of their own.
int take_chan(platform_dev *dev, platform_chan_t *chan)
{
    {
        std::lock_guard<std::mutex> g(dev->mu);
        if (!dev->idle.empty()) {
            *chan = dev->idle.back();
            dev->idle.pop_back();
            return 0;
        }
    }
    int rc = platform_connect(dev->name.c_str(), chan);
    if (rc)
        return rc;
    platform_chan_set_wait(chan, dev->cancel_fd, -1);
    return 0;
}

void give_chan(platform_dev *dev, platform_chan_t *chan)
{
    std::lock_guard<std::mutex> g(dev->mu);
    dev->idle.push_back(*chan);
}

// Set once platform_dev_cancel ran (the event is never drained).
bool cancelled(platform_dev *dev)
{
    pollfd p = {dev->cancel_fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

int fail(platform_chan_t *chan, int rc)
{
    platform_chan_close(chan);
    return rc;
}

// Sends one request on a connection of the device and reads the errno word
// that opens the answer. 0, or PLATFORM_MORE_DATA when a reply follows: the
// connection is held, *err set. Anything else: the failure, no connection.
int send_request(platform_dev *dev, platform_chan_t *chan, const void *head, size_t headlen, const void *body,
                 size_t bodylen, uint32_t *err)
{
    // A message sent after the cancel would still be carried out.
    if (cancelled(dev))
        return ECANCELED;
    int rc = take_chan(dev, chan);
    if (rc)
        return rc;
    rc = platform_chan_write2(chan, head, headlen, body, bodylen);
    if (rc)
        return fail(chan, rc);
    size_t got = 0;
    rc = platform_chan_read(chan, err, sizeof *err, &got);
    if ((rc != 0 && rc != PLATFORM_MORE_DATA) || got != sizeof *err)
        return fail(chan, rc && rc != PLATFORM_MORE_DATA ? rc : EPROTO);
    // The device reports errno values; any other word is a malformed reply.
    if (*err > kMaxErrno)
        *err = EPROTO;
    return rc;
}

// Drops the rest of a reply the caller does not take, then answers status
// with the connection back among the idle ones.
int skip_reply(platform_dev *dev, platform_chan_t *chan, int status)
{
    int rc = platform_chan_skip(chan);
    if (rc)
        return fail(chan, rc);
    give_chan(dev, chan);
    return status;
}

// Ends an exchange whose reply was read whole.
int finish(platform_dev *dev, platform_chan_t *chan, uint32_t err, size_t got, size_t *outlen)
{
    give_chan(dev, chan);
    if (err)
        return static_cast<int>(err);
    *outlen = got;
    return 0;
}

} // namespace

extern "C" int platform_dev_open(const char *name, platform_dev_t **devp)
{
    *devp = nullptr;
    platform_dev *dev = new (std::nothrow) platform_dev;
    if (!dev)
        return ENOMEM;
    dev->name = name ? name : "";
    dev->cancel_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (dev->cancel_fd < 0) {
        int rc = errno;
        delete dev;
        return rc;
    }
    // The device exists only while something listens on its name.
    platform_chan_t chan;
    int rc = platform_connect(dev->name.c_str(), &chan);
    if (rc) {
        close(dev->cancel_fd);
        delete dev;
        return rc;
    }
    platform_chan_set_wait(&chan, dev->cancel_fd, -1);
    dev->idle.push_back(chan);
    *devp = dev;
    return 0;
}

extern "C" int platform_dev_ioctl(platform_dev_t *dev, uint32_t code, const void *in, size_t inlen, void *out,
                                  size_t outsize, size_t *outlen)
{
    *outlen = 0;
    platform_chan_t chan;
    uint32_t err = 0;
    int rc = send_request(dev, &chan, &code, sizeof code, in, inlen, &err);
    if (rc != 0 && rc != PLATFORM_MORE_DATA)
        return rc;
    // A failed exchange leaves the caller's output untouched.
    if (rc == PLATFORM_MORE_DATA && err)
        return skip_reply(dev, &chan, static_cast<int>(err));
    size_t got = 0;
    if (rc == PLATFORM_MORE_DATA) {
        rc = platform_chan_read(&chan, out, outsize, &got);
        if (rc == PLATFORM_MORE_DATA)
            return skip_reply(dev, &chan, EOVERFLOW);
        if (rc)
            return fail(&chan, rc);
    }
    return finish(dev, &chan, err, got, outlen);
}

extern "C" void platform_dev_cancel(platform_dev_t *dev)
{
    uint64_t one = 1;
    ssize_t n = write(dev->cancel_fd, &one, sizeof one);
    (void)n;
}

extern "C" void platform_dev_close(platform_dev_t *dev)
{
    if (!dev)
        return;
    for (auto &c : dev->idle)
        platform_chan_close(&c);
    close(dev->cancel_fd);
    delete dev;
}

extern "C" int platform_dev_ioctl_direct(platform_dev_t *dev, uint32_t code, void *buf, size_t inlen, size_t size,
                                         size_t *outlen)
{
    *outlen = 0;
    if (inlen > size)
        return EINVAL;
    unsigned char head[12];
    uint64_t size64 = size;
    std::memcpy(head, &code, 4);
    std::memcpy(head + 4, &size64, 8);
    platform_chan_t chan;
    uint32_t err = 0;
    int rc = send_request(dev, &chan, head, sizeof head, buf, inlen, &err);
    if (rc != 0 && rc != PLATFORM_MORE_DATA)
        return rc;
    size_t got = 0;
    if (rc == PLATFORM_MORE_DATA) {
        if (err != 0 && err != EOVERFLOW)
            return skip_reply(dev, &chan, static_cast<int>(err));
        // The answer lands in the caller's buffer: the reply, or the
        // size an overflowing request needs.
        rc = size ? platform_chan_read(&chan, buf, size, &got) : PLATFORM_MORE_DATA;
        if (rc == PLATFORM_MORE_DATA)
            return skip_reply(dev, &chan, EPROTO);
        if (rc)
            return fail(&chan, rc);
    }
    return finish(dev, &chan, err, got, outlen);
}
