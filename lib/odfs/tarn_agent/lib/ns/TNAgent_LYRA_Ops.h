// The concrete driver operations, one class per view RPC, and the table
// that maps RPC numbers to them.
#ifndef ODFS_TARN_AGENT_NS_TNAGENT_LYRA_OPS_H
#define ODFS_TARN_AGENT_NS_TNAGENT_LYRA_OPS_H

#include <stddef.h>
#include <stdint.h>

#include "ns/TNAgent_LYRA_AbstractOp.h"
#include "odfs/xdr/view_xdr.h"

// Longest path room the operations allocate for.
#define TNA_LYRA_PATH_ROOM_MAX 1024u

// The typed form of a record filter.
template <typename T, bool_t (*Filter)(XDR *, T *)>
bool_t tna_lyra_filter(XDR *xdrs, void *record)
{
    return Filter(xdrs, static_cast<T *>(record));
}

// An operation with its request and reply records and their filters.
template <typename Req, bool_t (*ReqFilter)(XDR *, Req *), typename Rep, bool_t (*RepFilter)(XDR *, Rep *)>
class TNAgent_LYRA_RecordOp : public TNAgent_LYRA_AbstractOp {
protected:
    TNAgent_LYRA_RecordOp(int rpc, XDR *decode, XDR *encode)
        : TNAgent_LYRA_AbstractOp(rpc, decode, encode, &tna_lyra_filter<Req, ReqFilter>,
                                  &tna_lyra_filter<Rep, RepFilter>, &req_, sizeof req_, &rep_, sizeof rep_)
    {
    }

    Req req_{};
    Rep rep_{};
    // The reply's own buffers (paths, link text, directory entries), freed
    // by the concrete destructor.
    char *buf_ = nullptr;
    char *buf2_ = nullptr;
};

class TNAgent_LYRA_NULL : public TNAgent_LYRA_AbstractOp {
public:
    TNAgent_LYRA_NULL(int rpc, XDR *decode, XDR *encode);
    void get_request() override;
    void process_request() override;
    void send_reply() override;
    void do_request() override;
    ~TNAgent_LYRA_NULL() override;
};

class TNAgent_LYRA_Unsupported
    : public TNAgent_LYRA_RecordOp<view_hdr_req_t, xdr_view_hdr_req_t, view_hdr_reply_t, xdr_view_hdr_reply_t> {
public:
    TNAgent_LYRA_Unsupported(int rpc, XDR *decode, XDR *encode);
    void send_reply() override;
    void do_request() override;
    ~TNAgent_LYRA_Unsupported() override;
};

// The table's operations: request record, reply record.
#define TNA_LYRA_OP(cls, req, rep)                                                                                  \
    class cls : public TNAgent_LYRA_RecordOp<req##_t, xdr_##req##_t, rep##_t, xdr_##rep##_t> {                      \
    public:                                                                                                         \
        cls(int rpc, XDR *decode, XDR *encode) : TNAgent_LYRA_RecordOp(rpc, decode, encode) {}                     \
        void do_request() override;                                                                                 \
        ~cls() override;                                                                                            \
    };

TNA_LYRA_OP(TNAgent_LYRA_Readdir, view_readdir_req, view_readdir_reply)
TNA_LYRA_OP(TNAgent_LYRA_Getcleartext, view_readlink_req, view_cltxt_reply)
TNA_LYRA_OP(TNAgent_LYRA_Readdir_Ext, view_readdir_ext_req, view_readdir_ext_reply)
TNA_LYRA_OP(TNAgent_LYRA_Gpath, view_gpath_req, view_gpath_reply)
TNA_LYRA_OP(TNAgent_LYRA_Invalidate, view_invalidate_req, view_null_reply)
TNA_LYRA_OP(TNAgent_LYRA_Readlink, view_readlink_req, view_readlink_reply)
TNA_LYRA_OP(TNAgent_LYRA_Root, view_replica_root_req, view_getattr_reply)
TNA_LYRA_OP(TNAgent_LYRA_Revalidate, view_getattr_req, view_root_reply)
TNA_LYRA_OP(TNAgent_LYRA_Lookup, view_lookup_req, view_lookup_reply)
TNA_LYRA_OP(TNAgent_LYRA_Getattr, view_getattr_req, view_getattr_reply)
TNA_LYRA_OP(TNAgent_LYRA_Setattr, view_setattr_req, view_dir_reply)
TNA_LYRA_OP(TNAgent_LYRA_Create, view_create_req, view_create_reply)
TNA_LYRA_OP(TNAgent_LYRA_Remove, view_dir_req, view_dir_mod_reply)
TNA_LYRA_OP(TNAgent_LYRA_Mkdir, view_mkdir_req, view_symlink_reply)
TNA_LYRA_OP(TNAgent_LYRA_Rmdir, view_dir_req, view_dir_mod_reply)
TNA_LYRA_OP(TNAgent_LYRA_Rename, view_rename_req, view_dir_mod_reply)
TNA_LYRA_OP(TNAgent_LYRA_Link, view_link_req, view_dir_mod_reply)
TNA_LYRA_OP(TNAgent_LYRA_Symlink, view_symlink_req, view_symlink_reply)
TNA_LYRA_OP(TNAgent_LYRA_Change_Mtype, view_change_mtype_req, view_dir_reply)
TNA_LYRA_OP(TNAgent_LYRA_Change_oid, view_change_oid_req, view_dir_reply)

#undef TNA_LYRA_OP

// One row of the RPC table.
struct tna_lyra_op_row {
    int rpc;
    const char *name;
    TNAgent_LYRA_AbstractOp *(*make)(int rpc, XDR *decode, XDR *encode);
};

// The rows, in RPC order.
extern const tna_lyra_op_row tna_lyra_op_table[];
extern const size_t tna_lyra_op_count;
// The row of an RPC number, or null.
const tna_lyra_op_row *tna_lyra_op_find(int rpc);

#endif
