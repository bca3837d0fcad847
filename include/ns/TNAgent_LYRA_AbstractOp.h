// The driver operations: one short-lived object per driver request, chosen
// by the request's RPC number. It decodes the request record from the
// decoding stream, calls one name-space entry point (ns_rpc.h) and encodes
// the reply record into the encoding stream. The driver thread owns both
// streams; it reads the problem code and the encoding stream's position
// after process_request and then deletes the object, whose destructor
// releases what decoding allocated.
#ifndef NS_TNAGENT_LYRA_ABSTRACTOP_H
#define NS_TNAGENT_LYRA_ABSTRACTOP_H

#include <stddef.h>

#include <string>

#include <rpc/types.h>
#include <rpc/xdr.h>

// Problem codes the driver receives with each reply.
enum {
    LYRA_PROBLEM_NONE = 0,
    LYRA_PROBLEM_UNKNOWN_RPC = 3,
    LYRA_PROBLEM_DECODE = 4,
    LYRA_PROBLEM_ENCODE = 5
};

// An XDR filter over one record (the codecs of view_xdr.h, typed).
using lyra_filter_fn = bool_t (*)(XDR *xdrs, void *record);

class TNAgent_LYRA_AbstractOp {
public:
    TNAgent_LYRA_AbstractOp(int rpc, XDR *decode, XDR *encode);
    TNAgent_LYRA_AbstractOp(int rpc, XDR *decode, XDR *encode, lyra_filter_fn request_filter,
                            lyra_filter_fn reply_filter, void *request, size_t request_size, void *reply,
                            size_t reply_size);
    TNAgent_LYRA_AbstractOp(const TNAgent_LYRA_AbstractOp &) = delete;
    TNAgent_LYRA_AbstractOp &operator=(const TNAgent_LYRA_AbstractOp &) = delete;

    // Decodes the request record; on failure agent status 20027, problem 4.
    virtual void get_request();
    // get_request, do_request (only when the request decoded; otherwise
    // the reply status is 1001), send_reply.
    virtual void process_request();
    // Copies the transaction id and encodes the reply record; on failure
    // agent status 20028, problem 5.
    virtual void send_reply();
    // Calls the name-space entry point; its status goes into the reply
    // header.
    virtual void do_request() = 0;
    // Runs the request filter in the free direction over the request record.
    virtual ~TNAgent_LYRA_AbstractOp();

    int get_problem() const { return problem_; }
    XDR *get_decode_stream() const { return decode_; }
    XDR *get_encode_stream() const { return encode_; }
    int get_rpc() const { return rpc_; }
    // The agent status: 0, 20027, 20028, 20003 or 20001.
    int get_status() const { return status_; }
    // The catalogue messages of the failures, in order.
    const std::string &get_error_text() const { return error_text_; }

protected:
    XDR *decode_;
    XDR *encode_;
    int rpc_;
    int status_ = 0;
    std::string error_text_;
    lyra_filter_fn request_filter_ = nullptr;
    lyra_filter_fn reply_filter_ = nullptr;
    size_t request_size_ = 0;
    size_t reply_size_ = 0;
    void *reply_ = nullptr;
    void *request_ = nullptr;
    int problem_ = LYRA_PROBLEM_NONE;
};

// The operation for an RPC number (TNAgent_LYRA_Unsupported for a number
// outside the table); null when none could be made.
TNAgent_LYRA_AbstractOp *create_lyra_request_handler(int rpc, XDR *decode, XDR *encode);

#endif
