/*
 * Runs one view RPC from decoding to encoding and picks the object that handles it.
 * create_lyra_request_handler finds the class for an RPC number; process_request then decodes the
 * request, calls the subclass's do_request and encodes the reply, in that order. The steps share
 * the request and reply records, status_, problem_ and error_text_, which collects messages. What
 * the decode allocated stays in place until the destructor.
 */
#include "ns/TNAgent_LYRA_AbstractOp.h"

#include <cstring>
#include <new>

#include "TNAgent_LYRA_Ops.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_msgs.h"
#include "odfs/tarn_agent/TraceScope.h"
#include "odfs/xdr/view_xdr.h"

namespace {
// Rows of the agent library's catalogue.
const int kMsgParseError = 8;
const int kMsgReplyError = 9;

// The status a reply carries when its request did not decode.
const int32_t kStatusNotDecoded = 1001;
} // namespace

TNAgent_LYRA_AbstractOp::TNAgent_LYRA_AbstractOp(int rpc, XDR *decode, XDR *encode)
    : decode_(decode), encode_(encode), rpc_(rpc)
{
}

TNAgent_LYRA_AbstractOp::TNAgent_LYRA_AbstractOp(int rpc, XDR *decode, XDR *encode, lyra_filter_fn request_filter,
                                                 lyra_filter_fn reply_filter, void *request, size_t request_size,
                                                 void *reply, size_t reply_size)
    : decode_(decode), encode_(encode), rpc_(rpc), request_filter_(request_filter), reply_filter_(reply_filter),
      request_size_(request_size), reply_size_(reply_size), reply_(reply), request_(request)
{
}

TNAgent_LYRA_AbstractOp::~TNAgent_LYRA_AbstractOp()
{
    // Releases the strings and arrays the decode allocated, also after a
    // partial decode.
    if (request_filter_ != nullptr && request_ != nullptr && decode_ != nullptr) {
        // With XDR_FREE the same filter frees what it allocated instead of decoding. The stream
        // keeps that mode afterwards.
        decode_->x_op = XDR_FREE;
        request_filter_(decode_, request_);
    }
}

void TNAgent_LYRA_AbstractOp::get_request()
{
    TraceScope ts(TNA_SUBSYS_LYRA, "TNAgent_LYRA_AbstractOp", "get_request");
    ts.trace(4, "Calling ks_svc_getargs");
    // Zeroed first because XDR filters allocate where they find a null pointer, and because a
    // failed decode leaves a record that is still read and freed later.
    std::memset(request_, 0, request_size_);
    if (!request_filter_(decode_, request_)) {
        status_ = TNA_E_LYRA_DECODE;
        problem_ = LYRA_PROBLEM_DECODE;
        error_text_ += TNAgent_Util::format(_tna_lib_lib_msg_table_adr(), kMsgParseError, rpc_);
    }
    ts.trace(4, "Return from unmarshal = %d (rpc status %d)", status_, problem_);
}

void TNAgent_LYRA_AbstractOp::process_request()
{
    status_ = 0;
    TraceScope ts(TNA_SUBSYS_LYRA, "TNAgent_LYRA_AbstractOp", "process_request");
    get_request();
    std::memset(reply_, 0, reply_size_);
    view_hdr_reply_t *hdr = static_cast<view_hdr_reply_t *>(reply_);
    // A request that did not decode skips do_request but still gets a reply, with 1001 in its
    // header.
    if (status_ != 0) {
        hdr->status = kStatusNotDecoded;
    } else {
        ts.trace(4, "Calling do_request");
        do_request();
        ts.trace(4, "Status in header after do_request = %d", hdr->status);
    }
    send_reply();
    if (!error_text_.empty())
        ts.trace(2, "%s", error_text_.c_str());
}

void TNAgent_LYRA_AbstractOp::send_reply()
{
    TraceScope ts(TNA_SUBSYS_LYRA, "TNAgent_LYRA_AbstractOp", "send_reply");
    // The xid is copied even after a failed decode, and is 0 if decoding stopped before it. These
    // casts need the header at the start of both records.
    static_cast<view_hdr_reply_t *>(reply_)->xid = static_cast<view_hdr_req_t *>(request_)->xid;
    // An encode failure replaces an earlier decode status, while error_text_ keeps both messages.
    if (!reply_filter_(encode_, reply_)) {
        status_ = TNA_E_LYRA_ENCODE;
        problem_ = LYRA_PROBLEM_ENCODE;
        error_text_ += TNAgent_Util::format(_tna_lib_lib_msg_table_adr(), kMsgReplyError, rpc_);
    }
    ts.trace(4, "Returning status %d rpc_status %d", status_, problem_);
}

TNAgent_LYRA_AbstractOp *create_lyra_request_handler(int rpc, XDR *decode, XDR *encode)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_LYRA_AbstractOp", "create_lyra_request_handler");
    ts.trace(4, "Rpc  = %d", rpc);
    TNAgent_LYRA_AbstractOp *op;
    const tna_lyra_op_row *row = tna_lyra_op_find(rpc);
    if (row != nullptr) {
        op = row->make(rpc, decode, encode);
    } else {
        ts.trace(4, "Unknown or NYI request %d", rpc);
        op = new (std::nothrow) TNAgent_LYRA_Unsupported(rpc, decode, encode);
    }
    // Null means that memory ran out, since an unknown RPC number still gets an object. Otherwise
    // the caller owns the result.
    if (op == nullptr)
        ts.trace(4, "Request handler could not be created");
    return op;
}
