/* ONC RPC message codecs over libtirpc's XDR primitives. */
#include "ks/ks_rpc_msg.h"

#include <string.h>

// Translates RPC call and reply headers to and from XDR, the same function serving both directions
// according to x_op. A call goes through xdr_ks_callmsg, and a reply through xdr_ks_replymsg,
// which hands over to the codec for accepted or rejected replies. The codecs stop at the first
// field that fails, so a message may be partly filled after FALSE. _ks_seterr_reply then condenses
// a decoded reply into one error record.
bool_t xdr_ks_opaque_auth(XDR *xdrs, ks_opaque_auth *auth)
{
    if (!xdr_int(xdrs, &auth->oa_flavor))
        return FALSE;
    /* The body is bounded before anything is read or allocated. */
    if (xdrs->x_op == XDR_ENCODE && auth->oa_length > KS_MAX_AUTH_BYTES)
        return FALSE;
    return xdr_bytes(xdrs, &auth->oa_base, &auth->oa_length, KS_MAX_AUTH_BYTES);
}

// Eight fixed bytes, with no length word in front.
bool_t xdr_ks_des_block(XDR *xdrs, char *block8)
{
    return xdr_opaque(xdrs, block8, 8);
}

// Covers the header only up to the program version. The procedure number, credential and verifier
// are left to the caller.
bool_t xdr_ks_callhdr(XDR *xdrs, ks_rpc_msg *msg)
{
    if (xdrs->x_op == XDR_ENCODE) {
        // An encoder need not set these two; they are written into the caller's message.
        msg->rm_direction = KS_CALL;
        msg->rm_call.cb_rpcvers = KS_RPC_VERS;
    }
    if (!xdr_u_int(xdrs, &msg->rm_xid))
        return FALSE;
    int32_t dir = msg->rm_direction;
    if (!xdr_int(xdrs, &dir))
        return FALSE;
    msg->rm_direction = dir;
    if (!xdr_u_int(xdrs, &msg->rm_call.cb_rpcvers) || !xdr_u_int(xdrs, &msg->rm_call.cb_prog) ||
        !xdr_u_int(xdrs, &msg->rm_call.cb_vers))
        return FALSE;
    // Tested only when decoding, after all five words have been consumed.
    if (xdrs->x_op == XDR_DECODE &&
        (msg->rm_direction != KS_CALL || msg->rm_call.cb_rpcvers != KS_RPC_VERS))
        return FALSE;
    return TRUE;
}

/* Reads one body of an authentication record whose flavour and length are
 * known already, into the caller's buffer or a new one. */
static bool_t get_auth_body(XDR *xdrs, ks_opaque_auth *auth)
{
    // Comes first because the length was read from the stream and a buffer supplied by the caller
    // is expected to hold KS_MAX_AUTH_BYTES.
    if (auth->oa_length > KS_MAX_AUTH_BYTES)
        return FALSE;
    // An empty body takes no bytes from the stream and leaves oa_base as it was, possibly null.
    if (auth->oa_length == 0)
        return TRUE;
    if (auth->oa_base == NULL) {
        // Allocates the maximum rather than the current length, so the buffer can hold any
        // permitted body.
        auth->oa_base = static_cast<char *>(mem_alloc(KS_MAX_AUTH_BYTES));
        if (auth->oa_base == NULL)
            return FALSE;
    }
    // Also consumes the padding: a length of 5 takes 8 bytes.
    return xdr_opaque(xdrs, auth->oa_base, auth->oa_length);
}

// Handles the complete call header. Decoding tries to read the fixed words directly from the
// stream's buffer; encoding, and decoding where that is not possible, go field by field.
bool_t xdr_ks_callmsg(XDR *xdrs, ks_rpc_msg *msg)
{
    ks_call_body *cb = &msg->rm_call;
    if (xdrs->x_op == XDR_ENCODE) {
        // Both lengths are checked before the first word is written, so an oversized record leaves
        // the stream untouched.
        if (cb->cb_cred.oa_length > KS_MAX_AUTH_BYTES || cb->cb_verf.oa_length > KS_MAX_AUTH_BYTES)
            return FALSE;
        msg->rm_direction = KS_CALL;
        cb->cb_rpcvers = KS_RPC_VERS;
    }
    if (xdrs->x_op == XDR_DECODE) {
        /* Fast path: the fixed part up to the credential length in place. */
        int32_t *buf = XDR_INLINE(xdrs, 8 * BYTES_PER_XDR_UNIT);
        // Eight words, 32 bytes: xid, direction, RPC version, program, version, procedure,
        // credential flavour and length. Null means that the stream cannot offer them in one
        // piece; nothing was consumed, and the code after this block starts again from the xid.
        if (buf != NULL) {
            msg->rm_xid = IXDR_GET_U_INT32(buf);
            msg->rm_direction = IXDR_GET_INT32(buf);
            if (msg->rm_direction != KS_CALL)
                return FALSE;
            cb->cb_rpcvers = IXDR_GET_U_INT32(buf);
            if (cb->cb_rpcvers != KS_RPC_VERS)
                return FALSE;
            cb->cb_prog = IXDR_GET_U_INT32(buf);
            cb->cb_vers = IXDR_GET_U_INT32(buf);
            cb->cb_proc = IXDR_GET_U_INT32(buf);
            cb->cb_cred.oa_flavor = IXDR_GET_INT32(buf);
            cb->cb_cred.oa_length = IXDR_GET_U_INT32(buf);
            if (!get_auth_body(xdrs, &cb->cb_cred))
                return FALSE;
            // The verifier header needs its own request because the credential body before it
            // varies in length. If it is refused, the two words are read singly.
            buf = XDR_INLINE(xdrs, 2 * BYTES_PER_XDR_UNIT);
            if (buf != NULL) {
                cb->cb_verf.oa_flavor = IXDR_GET_INT32(buf);
                cb->cb_verf.oa_length = IXDR_GET_U_INT32(buf);
            } else if (!xdr_int(xdrs, &cb->cb_verf.oa_flavor) ||
                       !xdr_u_int(xdrs, &cb->cb_verf.oa_length)) {
                return FALSE;
            }
            return get_auth_body(xdrs, &cb->cb_verf);
        }
    }
    if (!xdr_u_int(xdrs, &msg->rm_xid))
        return FALSE;
    int32_t dir = msg->rm_direction;
    if (!xdr_int(xdrs, &dir))
        return FALSE;
    msg->rm_direction = dir;
    // Cannot fail when encoding, since the direction was set above.
    if (msg->rm_direction != KS_CALL)
        return FALSE;
    if (!xdr_u_int(xdrs, &cb->cb_rpcvers))
        return FALSE;
    if (cb->cb_rpcvers != KS_RPC_VERS)
        return FALSE;
    return xdr_u_int(xdrs, &cb->cb_prog) && xdr_u_int(xdrs, &cb->cb_vers) &&
           xdr_u_int(xdrs, &cb->cb_proc) && xdr_ks_opaque_auth(xdrs, &cb->cb_cred) &&
           xdr_ks_opaque_auth(xdrs, &cb->cb_verf);
}

bool_t xdr_ks_accepted_reply(XDR *xdrs, ks_accepted_reply *ar)
{
    if (!xdr_ks_opaque_auth(xdrs, &ar->ar_verf) || !xdr_int(xdrs, &ar->ar_stat))
        return FALSE;
    switch (ar->ar_stat) {
    case KS_SUCCESS:
        // Without a result codec the reply ends here, and any result data stays unread in the
        // stream.
        if (ar->ar_results.proc == NULL)
            return TRUE;
        return (*ar->ar_results.proc)(xdrs, ar->ar_results.where);
    case KS_PROG_MISMATCH:
        return xdr_u_int(xdrs, &ar->ar_vers.low) && xdr_u_int(xdrs, &ar->ar_vers.high);
    // The remaining statuses carry no data after the status word.
    default:
        return TRUE;
    }
}

bool_t xdr_ks_rejected_reply(XDR *xdrs, ks_rejected_reply *rr)
{
    if (!xdr_int(xdrs, &rr->rj_stat))
        return FALSE;
    switch (rr->rj_stat) {
    case KS_RPC_MISMATCH:
        return xdr_u_int(xdrs, &rr->rj_vers.low) && xdr_u_int(xdrs, &rr->rj_vers.high);
    case KS_AUTH_ERROR:
        return xdr_int(xdrs, &rr->rj_why);
    // Refused, because nothing is known about what would follow an unknown status. The accepted
    // reply, in contrast, lets unknown statuses through.
    default:
        return FALSE;
    }
}

bool_t xdr_ks_replymsg(XDR *xdrs, ks_rpc_msg *msg)
{
    if (xdrs->x_op == XDR_ENCODE)
        msg->rm_direction = KS_REPLY;
    if (!xdr_u_int(xdrs, &msg->rm_xid))
        return FALSE;
    int32_t dir = msg->rm_direction;
    if (!xdr_int(xdrs, &dir))
        return FALSE;
    msg->rm_direction = dir;
    // When encoding, the direction was set above, so this rejects only messages that are not
    // replies.
    if (dir != KS_REPLY)
        return FALSE;
    ks_reply_body *rb = &msg->rm_reply;
    if (!xdr_int(xdrs, &rb->rp_stat))
        return FALSE;
    switch (rb->rp_stat) {
    case KS_MSG_ACCEPTED:
        return xdr_ks_accepted_reply(xdrs, &rb->rp_acpt);
    case KS_MSG_DENIED:
        return xdr_ks_rejected_reply(xdrs, &rb->rp_rjct);
    default:
        return FALSE;
    }
}

// Maps the nested status fields of a reply to one re_status. The record is zeroed first, so fields
// that do not belong to the status found read as 0.
void _ks_seterr_reply(const ks_rpc_msg *msg, ks_rpc_err *error)
{
    memset(error, 0, sizeof *error);
    const ks_reply_body *rb = &msg->rm_reply;
    if (rb->rp_stat == KS_MSG_ACCEPTED) {
        const ks_accepted_reply *ar = &rb->rp_acpt;
        switch (ar->ar_stat) {
        case KS_SUCCESS:
            error->re_status = KS_RPC_SUCCESS;
            return;
        case KS_PROG_UNAVAIL:
            error->re_status = KS_RPC_PROGUNAVAIL;
            return;
        case KS_PROG_MISMATCH:
            error->re_status = KS_RPC_PROGVERSMISMATCH;
            // The version range sent by the server, which tells the caller what it could use
            // instead.
            error->re_vers.low = ar->ar_vers.low;
            error->re_vers.high = ar->ar_vers.high;
            return;
        case KS_PROC_UNAVAIL:
            error->re_status = KS_RPC_PROCUNAVAIL;
            return;
        case KS_GARBAGE_ARGS:
            error->re_status = KS_RPC_CANTDECODEARGS;
            return;
        case KS_SYSTEM_ERR:
            error->re_status = KS_RPC_SYSTEMERROR;
            return;
        default:
            error->re_status = KS_RPC_FAILED;
            // For an unlisted status the version pair carries the raw codes: an ar_stat of 77
            // gives low KS_MSG_ACCEPTED and high 77.
            error->re_vers.low = KS_MSG_ACCEPTED;
            error->re_vers.high = static_cast<uint32_t>(ar->ar_stat);
            return;
        }
    }
    if (rb->rp_stat == KS_MSG_DENIED) {
        const ks_rejected_reply *rr = &rb->rp_rjct;
        switch (rr->rj_stat) {
        case KS_RPC_MISMATCH:
            error->re_status = KS_RPC_VERSMISMATCH;
            error->re_vers.low = rr->rj_vers.low;
            error->re_vers.high = rr->rj_vers.high;
            return;
        case KS_AUTH_ERROR:
            error->re_status = KS_RPC_AUTHERROR;
            error->re_why = rr->rj_why;
            return;
        default:
            error->re_status = KS_RPC_FAILED;
            // Same scheme as for accepted replies, with KS_MSG_DENIED marking the branch.
            error->re_vers.low = KS_MSG_DENIED;
            error->re_vers.high = static_cast<uint32_t>(rr->rj_stat);
            return;
        }
    }
    // Neither accepted nor denied: low keeps the raw reply status and high stays 0.
    error->re_status = KS_RPC_FAILED;
    error->re_vers.low = static_cast<uint32_t>(rb->rp_stat);
}
