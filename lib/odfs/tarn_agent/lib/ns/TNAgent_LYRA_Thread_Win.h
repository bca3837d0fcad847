// One driver thread of the view's request device: each exchange hands the
// driver the reply to the previous request and brings back the next one in
// the same buffer. Two buffers alternate, so that the reply is built in one
// while the request is read from the other.
//
// Buffer layout: five native 32-bit words (size, header length, RPC number
// or problem code, body length, reply room), then the XDR body at the header
// length. The reply carries the request's header back with words 2 and 3
// replaced.
#ifndef ODFS_TARN_AGENT_NS_TNAGENT_LYRA_THREAD_WIN_H
#define ODFS_TARN_AGENT_NS_TNAGENT_LYRA_THREAD_WIN_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "odfs/tarn_agent/TNAgent_Request_Thread.h"
#include "platform/device.h"

// The driver's exchange control code (direct output).
#define TNA_LYRA_IOCTL_CODE 0x222002u
// Bytes of the five header words.
#define TNA_LYRA_HEADER_BYTES 20u
// Each thread's first buffer size.
#define TNA_LYRA_INITIAL_SIZE 8800u
// Largest buffer a driver may ask for; a larger size ends the thread.
#define TNA_LYRA_MAX_SIZE (1u << 20)

// What execute returns once the device was cancelled.
#define TNA_LYRA_ERROR_ABORTED 995

// The device shared by the handler and its threads: closed by the last one
// that lets go of it, never under an exchange.
using tna_lyra_device = std::shared_ptr<platform_dev_t>;

// One request as handed to handle_lyra_ipc.
struct lyra_ipc_exchange {
    uint32_t rpc;
    const char *request;
    uint32_t request_len;
    char *reply;
    uint32_t reply_room;
    uint32_t reply_len;  // output
    uint32_t problem;    // output
};

class TNAgent_LYRA_Thread_Win : public TNAgent_Request_Thread {
public:
    // A null manager means the process-wide one.
    TNAgent_LYRA_Thread_Win(tna_lyra_device device, TNAgent_Thread_Manager_Base *manager = nullptr);
    ~TNAgent_LYRA_Thread_Win() override;

    // Serves requests until the device is cancelled (995) or an exchange
    // fails (its errno value, after catalogue entry 113). Lets go of the
    // device before it returns.
    int execute() override;

    // Runs one request through its operation; returns the problem code and
    // fills the exchange's reply length and problem code.
    uint32_t handle_lyra_ipc(lyra_ipc_exchange &exchange);

    // Builds the reply to the request of `call` (received bytes `received`,
    // buffers of `size` bytes) into `reply`; returns the bytes to send
    // (header and body). The header words are checked before anything is
    // decoded.
    size_t serve(const char *call, size_t received, char *reply, size_t size);

private:
    tna_lyra_device device_;
};

#endif
