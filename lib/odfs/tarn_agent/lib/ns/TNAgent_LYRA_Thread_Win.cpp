// Driver threads: one exchange per request on the view's request device.
#include "TNAgent_LYRA_Thread_Win.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <rpc/xdr.h>

#include "ks/imsg.h"
#include "ns/TNAgent_LYRA_AbstractOp.h"
#include "odfs/tarn_agent/TNAgent_msgs.h"
#include "odfs/tarn_agent/TraceScope.h"

namespace {

// Runs the request loop of one thread. execute sends the pending bytes of one buffer and receives
// the next request in it, serve checks the header and lays out the reply in the other buffer, and
// handle_lyra_ipc runs the operation on XDR streams placed directly over the two bodies. The
// length serve returns becomes pending, so a reply leaves only with the following exchange. A
// request that fails is answered with a problem code in word 2, while a failed exchange or
// allocation ends the loop.
const char kClass[] = "TNAgent_LYRA_Thread_Win";
// Catalogue rows of the agent library.
const int kRowFailure = 113; // "Failure processing LPC via LYRA: (%d) %s\n"

uint32_t get_word(const char *buf, int index)
{
    uint32_t w;
    memcpy(&w, buf + 4 * index, sizeof w);
    return w;
}

void put_word(char *buf, int index, uint32_t w)
{
    memcpy(buf + 4 * index, &w, sizeof w);
}

// Entry 113 as an error: the thread ends with the code.
int fail(const TraceScope &ts, int code, const char *why)
{
    imsg_print(IMSG_KIND_ERROR, _tna_lib_lib_msg_table_adr(), kRowFailure, code, imsg_strerror(code));
    ts.trace(4, "ioctl error 0x%x: %s (%s)", static_cast<unsigned>(code), imsg_strerror(code), why);
    return code;
}

} // namespace

TNAgent_LYRA_Thread_Win::TNAgent_LYRA_Thread_Win(tna_lyra_device device,
                                                 TNAgent_Thread_Manager_Base *manager)
    : TNAgent_Request_Thread(manager), device_(std::move(device))
{
}

TNAgent_LYRA_Thread_Win::~TNAgent_LYRA_Thread_Win() = default;

int TNAgent_LYRA_Thread_Win::execute()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "execute");
    size_t size = TNA_LYRA_INITIAL_SIZE;
    char *buffers[2] = {nullptr, nullptr};
    size_t pending = 0; // bytes of the call buffer that go down with the next exchange
    bool turn = true;
    int result = 0;
    for (;;) {
        if (buffers[0] == nullptr) {
            buffers[0] = static_cast<char *>(calloc(size, 1));
            buffers[1] = static_cast<char *>(calloc(size, 1));
            // If just one allocation failed, the frees after the loop release the other; free
            // ignores null.
            if (buffers[0] == nullptr || buffers[1] == nullptr) {
                result = fail(ts, ENOMEM, "buffers not allocated");
                break;
            }
            // A fresh buffer carries no reply: a zero header.
            pending = TNA_LYRA_HEADER_BYTES;
        }
        char *call = turn ? buffers[0] : buffers[1];
        char *reply = turn ? buffers[1] : buffers[0];
        // The buffer that takes this pass's reply becomes the next pass's call buffer: buffers[1]
        // is filled in the first pass and sent in the second.
        turn = !turn;
        size_t received = 0;
        int rc = platform_dev_ioctl_direct(device_.get(), TNA_LYRA_IOCTL_CODE, call, pending, size,
                                           &received);
        if (rc == EOVERFLOW) {
            // On overflow word 0 holds the size the driver needs. From 8800, a need of 16384 is
            // accepted, while 8800 or 2000000 ends the thread.
            uint32_t need = get_word(call, 0);
            // A size that does not grow the buffers would ask again for ever.
            if (need <= size || need > TNA_LYRA_MAX_SIZE) {
                result = fail(ts, rc, "size word not usable");
                break;
            }
            ts.trace(4, "Increasing buffer to %lu", static_cast<unsigned long>(need));
            free(buffers[0]);
            free(buffers[1]);
            buffers[0] = buffers[1] = nullptr;
            size = need;
            continue;
        }
        // The ordinary end after a cancel, so it bypasses fail and prints no catalogue error.
        if (rc == ECANCELED) {
            ts.trace(4, "Exiting due to aborted operation");
            result = TNA_LYRA_ERROR_ABORTED;
            break;
        }
        if (rc != 0) {
            result = fail(ts, rc, "exchange failed");
            break;
        }
        pending = serve(call, received, reply, size);
    }
    free(buffers[0]);
    free(buffers[1]);
    // Dropped here rather than in the destructor, so the device can close even while the thread
    // object lives on. execute therefore serves one run per object.
    device_.reset();
    return result;
}

size_t TNAgent_LYRA_Thread_Win::serve(const char *call, size_t received, char *reply, size_t size)
{
    // Words that did not arrive read as zero.
    uint32_t words[5] = {0, 0, 0, 0, 0};
    memcpy(words, call, std::min<size_t>(received, sizeof words));
    uint32_t header_len = words[1];
    // The order matters: header_len is known to be at most received before the subtraction, which
    // therefore cannot wrap. With 100 bytes received and a 20-byte header, a body length up to 80
    // passes.
    bool sound = received >= TNA_LYRA_HEADER_BYTES && header_len >= TNA_LYRA_HEADER_BYTES &&
                 header_len <= received && words[3] <= received - header_len;
    if (!sound) {
        // Nothing is decoded; the driver gets its header back (at least the
        // five words, none of them past what arrived).
        size_t copy = std::max<size_t>(TNA_LYRA_HEADER_BYTES, std::min<size_t>(header_len, received));
        // With 12 bytes received and a header length of 0, copy is 20 and have is 12, so the last
        // 8 bytes are zeroed.
        size_t have = std::min(copy, received);
        memcpy(reply, call, have);
        memset(reply + have, 0, copy - have);
        put_word(reply, 2, LYRA_PROBLEM_DECODE);
        put_word(reply, 3, 0);
        return copy;
    }
    memcpy(reply, call, header_len);
    lyra_ipc_exchange exchange;
    exchange.rpc = words[2];
    exchange.request = call + header_len;
    exchange.request_len = words[3];
    exchange.reply = reply + header_len;
    // The driver's room is capped by what is left of the buffer: 10000 asked in 8800 bytes with a
    // 20-byte header gives 8780. The subtraction relies on received, and so header_len, not
    // exceeding size.
    exchange.reply_room = static_cast<uint32_t>(std::min<size_t>(words[4], size - header_len));
    exchange.reply_len = 0;
    exchange.problem = 0;
    uint32_t problem = handle_lyra_ipc(exchange);
    put_word(reply, 2, problem);
    put_word(reply, 3, exchange.reply_len);
    return header_len + exchange.reply_len;
}

uint32_t TNAgent_LYRA_Thread_Win::handle_lyra_ipc(lyra_ipc_exchange &exchange)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "handle_lyra_ipc");
    XDR decode, encode;
    // The cast only satisfies xdrmem_create's signature; a decoding stream does not write to its
    // memory. The length keeps decoding within the body.
    xdrmem_create(&decode, const_cast<char *>(exchange.request), exchange.request_len, XDR_DECODE);
    xdrmem_create(&encode, exchange.reply, exchange.reply_room, XDR_ENCODE);
    int rpc = static_cast<int>(exchange.rpc);
    TNAgent_LYRA_AbstractOp *op = create_lyra_request_handler(rpc, &decode, &encode);
    if (op != nullptr) {
        op->process_request();
        int problem = op->get_problem();
        // The switch only picks the trace text; the code goes back to the driver unchanged, known
        // or not.
        switch (problem) {
        case LYRA_PROBLEM_NONE:
            break;
        case LYRA_PROBLEM_UNKNOWN_RPC:
            ts.trace(2, "unknown procedure for RPC %d", rpc);
            break;
        case LYRA_PROBLEM_DECODE:
            ts.trace(2, "can't decode request for RPC %d", rpc);
            break;
        case LYRA_PROBLEM_ENCODE:
            ts.trace(2, "can't encode reply for RPC %d", rpc);
            break;
        default:
            ts.trace(2, "unknown RPC problem for RPC %d: problem %d", rpc, problem);
            break;
        }
        exchange.problem = static_cast<uint32_t>(problem);
        // Set for failed requests too, from wherever the stream stopped, so the length alone does
        // not show success.
        exchange.reply_len = std::min<uint32_t>(xdr_getpos(&encode), exchange.reply_room);
        // Deleted before the streams are destroyed, since the operation was given their addresses.
        delete op;
    } else {
        exchange.problem = LYRA_PROBLEM_ENCODE;
        exchange.reply_len = 0;
    }
    xdr_destroy(&decode);
    xdr_destroy(&encode);
    return exchange.problem;
}
