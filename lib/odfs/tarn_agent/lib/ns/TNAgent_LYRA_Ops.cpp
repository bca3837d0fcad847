/*
 * Implements the view RPC operations and the table that maps RPC numbers to their classes. Apart
 * from the null and unsupported cases, a do_request passes the decoded fields of req_ to one entry
 * point and lets it fill rep_, which the base class encodes afterwards. The operation's own
 * outcome goes into the reply header, while status_ turns nonzero when the agent itself cannot
 * serve the request. Operations that return entries or text allocate a buffer first, point the
 * reply at it and keep it until the destructor, since encoding happens after do_request has
 * returned.
 */
#include "TNAgent_LYRA_Ops.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "ks/stg.h"
#include "ns/ns_rpc.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_msgs.h"
#include "odfs/tarn_agent/TraceScope.h"

namespace {
// Row of the agent library's catalogue.
const int kMsgOutOfMemory = 10;

// Statuses the operations answer themselves.
const int32_t kStatusNoMemory = 1062;
// The same number as the status of a request that did not decode, so 1001 in a reply header does
// not tell the two cases apart.
const int32_t kStatusFailed = 1001;
// Set in the reply record of an unsupported RPC, whose send_reply encodes nothing, so this number
// stays inside the agent.
const int32_t kStatusUnsupported = 1007;

// Caps the room the driver asks for before anything is allocated. The capped value must also be
// the one given to the entry point and to terminate, because the buffer is sized from it.
uint32_t path_room(uint32_t room) { return std::min(room, TNA_LYRA_PATH_ROOM_MAX); }

// A zero-filled buffer of room + 1 bytes, so that a room of 0 still has a
// terminated empty text and a full room keeps its terminator.
char *text_buffer(uint32_t room)
{
    // The room is widened before 1 is added, so the sum is not done in 32 bits. For a room of 5
    // this gives 6 bytes: 5 for text and index 5 for the terminator.
    char *buf = static_cast<char *>(stg_malloc(size_t(room) + 1));
    if (buf != nullptr)
        std::memset(buf, 0, size_t(room) + 1);
    return buf;
}

// The text an entry point wrote stays terminated inside its buffer.
void terminate(char *buf, uint32_t room) { buf[room] = '\0'; }

// Taking the array by reference makes the compiler refuse a buffer of any other size. The buffer
// belongs to the caller and must outlive the use of the text.
const char *uuid_text(const tbs_uuid_t *uuid, char (&buf)[TBS_UUID_STR_SIZE])
{
    return tbs_uuid_to_str(uuid, buf);
}

// "%s" of a decoded string that may be null.
const char *text_or_null(const char *s) { return s != nullptr ? s : "(null)"; }

// The format must take a string and then an int, in that order, because the arguments are fixed
// here and the compiler cannot check them against it.
void trace_handle(const TraceScope &ts, const char *format, const view_fhandle_t &h)
{
    // Tested before the UUID is turned into text; trace would test the level too, but only after
    // its arguments had been built.
    if (!ts.is_tracing(4))
        return;
    char buf[TBS_UUID_STR_SIZE];
    ts.trace(4, format, uuid_text(&h.vob, buf), int(h.dbid));
}

// One reply of directory entries never carries more than the window, so
// the buffer is bounded by it whatever maximum the driver names.
uint32_t readdir_size(uint32_t max_size) { return std::min(max_size, uint32_t(VIEW_READDIR_WINDOW)); }

// The entries buffer of a directory read, set into the reply with an empty
// count; null, with both statuses set, when memory runs out.
template <typename Rep>
char *readdir_buffer(const TraceScope &ts, const char *format, const view_fhandle_t &dir, uint32_t max_size,
                     int &status, Rep &rep)
{
    // The format must take a string, an int and a long, matching the casts below.
    if (ts.is_tracing(4)) {
        char u[TBS_UUID_STR_SIZE];
        ts.trace(4, format, uuid_text(&dir.vob, u), int(dir.dbid), long(max_size));
    }
    // A maximum of twice the window gives a size of one window; a maximum below the window is kept
    // as it is.
    const uint32_t size = readdir_size(max_size);
    // The extra byte means that a maximum of 0 still asks for one byte, so a null result stands
    // for a shortage and not for an empty request.
    char *buf = static_cast<char *>(stg_malloc(size_t(size) + 1));
    if (buf == nullptr) {
        ts.trace(4, "malloc failed");
        // A shortage is TNA_E_NO_OBJECT here but TNA_E_FAILED in reply_text_buffer, although both
        // put 1062 in the reply header.
        status = TNA_E_NO_OBJECT;
        rep.hdr.status = kStatusNoMemory;
        return nullptr;
    }
    // The reply borrows the buffer and the operation frees it. The bytes are not cleared, so
    // nbytes must start at 0: if the entry point leaves it alone, no entries are encoded.
    rep.buf = buf;
    rep.bufsize = size;
    rep.cookie = 0;
    rep.nbytes = 0;
    return buf;
}

// The path buffer of a reply that only reports a shortage in its statuses;
// null, with both set, when memory runs out.
template <typename Rep>
char *reply_text_buffer(uint32_t room, int &status, Rep &rep)
{
    // The room must already be capped by path_room. The caller sets the reply's pointer itself, as
    // the field is called path in one reply and text in another.
    char *buf = text_buffer(room);
    if (buf == nullptr) {
        status = TNA_E_FAILED;
        rep.hdr.status = kStatusNoMemory;
    }
    return buf;
}

// A shortage the agent also reports in its catalogue text.
void out_of_memory(int &status, std::string &error_text)
{
    // Sets only the agent's status and text; the caller still has to choose the status in the
    // reply header.
    status = TNA_E_NO_OBJECT;
    error_text += TNAgent_Util::format(_tna_lib_lib_msg_table_adr(), kMsgOutOfMemory);
}

// Gives every operation class the same function signature, so that the table can hold a plain
// function pointer. A class in the table needs a constructor taking these three arguments.
template <typename T>
TNAgent_LYRA_AbstractOp *make(int rpc, XDR *decode, XDR *encode)
{
    // A failed allocation comes back as null, which create_lyra_request_handler traces and passes
    // on.
    return new (std::nothrow) T(rpc, decode, encode);
}
} // namespace

// RPC 0: nothing decoded, nothing encoded.

TNAgent_LYRA_NULL::TNAgent_LYRA_NULL(int rpc, XDR *decode, XDR *encode) : TNAgent_LYRA_AbstractOp(rpc, decode, encode)
{
}

TNAgent_LYRA_NULL::~TNAgent_LYRA_NULL() = default;

// Empty because this operation is built without filters or records, which the base version would
// use.
void TNAgent_LYRA_NULL::get_request() {}

// Replaces the base sequence, which would clear and encode records that this class does not have.
void TNAgent_LYRA_NULL::process_request()
{
    TraceScope ts(TNA_SUBSYS_LYRA, "TNAgent_LYRA_NULL", "process_request");
    ts.trace(4, "Responding to NULL RPC");
    send_reply();
}

// Encodes nothing; the override keeps the base version from reading a request record for the xid.
void TNAgent_LYRA_NULL::send_reply()
{
    TraceScope ts(TNA_SUBSYS_LYRA, "TNAgent_LYRA_NULL", "send_reply");
}

void TNAgent_LYRA_NULL::do_request()
{
    TraceScope ts(TNA_SUBSYS_LYRA, "TNAgent_LYRA_NULL", "do_request");
}

// Any RPC outside the table: the driver sees problem 3 and no reply.

TNAgent_LYRA_Unsupported::TNAgent_LYRA_Unsupported(int rpc, XDR *decode, XDR *encode)
    : TNAgent_LYRA_RecordOp(rpc, decode, encode)
{
}

TNAgent_LYRA_Unsupported::~TNAgent_LYRA_Unsupported() = default;

// Reports through problem_ alone and leaves the encode stream untouched, unlike the base version,
// which would write a reply record.
void TNAgent_LYRA_Unsupported::send_reply()
{
    TraceScope ts(TNA_SUBSYS_LYRA, "TNAgent_LYRA_Unsupported", "send_reply");
    problem_ = LYRA_PROBLEM_UNKNOWN_RPC;
}

void TNAgent_LYRA_Unsupported::do_request()
{
    status_ = TNA_E_FAILED;
    rep_.status = kStatusUnsupported;
}

// Directory reads.

void TNAgent_LYRA_Readdir::do_request()
{
    TraceScope ts(TNA_SUBSYS_LYRA, "TNAgent_LYRA_Readdir", "do_request");
    status_ = 0;
    // The buffer is obtained before the entry point is called, and on a shortage both statuses are
    // already set when this returns null.
    buf_ = readdir_buffer(ts, "Readdir uuid %s, dbid = %d max size = %ld", req_.dir, req_.max_size, status_, rep_);
    if (buf_ == nullptr)
        return;
    // Kept in a local so that the limit given to the entry point and the limit applied to nbytes
    // afterwards are the same number.
    const uint32_t size = rep_.bufsize;
    rep_.hdr.status = ns_readdir(&req_.dir, req_.cookie, size, &rep_.cookie, &rep_.nbytes, &rep_.eof, buf_);
    // The encoder reads nbytes from the buffer: never past it.
    rep_.nbytes = std::min(rep_.nbytes, size);
}

// Freed only here, because send_reply still reads the entries through rep_.buf after do_request
// has ended.
TNAgent_LYRA_Readdir::~TNAgent_LYRA_Readdir() { stg_free(buf_); }

// Works like the plain directory read, but also hands the request's pattern and want fields to the
// entry point.
void TNAgent_LYRA_Readdir_Ext::do_request()
{
    TraceScope ts(TNA_SUBSYS_LYRA, "TNAgent_LYRA_Readdir_Ext", "do_request");
    status_ = 0;
    buf_ = readdir_buffer(ts, "Readdir_Ext uuid %s, dbid = %d max size = %ld", req_.dir, req_.max_size, status_,
                          rep_);
    if (buf_ == nullptr)
        return;
    const uint32_t size = rep_.bufsize;
    rep_.hdr.status = ns_readdir_ext(&req_.dir, req_.cookie, req_.pattern, req_.want, size, &rep_.cookie,
                                     &rep_.nbytes, &rep_.eof, buf_);
    // The same bound as in the plain read: with a size of 4096, a reported count of 5000 is cut to
    // 4096 before encoding.
    rep_.nbytes = std::min(rep_.nbytes, size);
}

TNAgent_LYRA_Readdir_Ext::~TNAgent_LYRA_Readdir_Ext() { stg_free(buf_); }

// Paths and texts.

void TNAgent_LYRA_Getcleartext::do_request()
{
    TraceScope ts(TNA_SUBSYS_LYRA, "TNAgent_LYRA_Getcleartext", "do_request");
    status_ = 0;
    const uint32_t room = path_room(req_.room);
    buf_ = text_buffer(room);
    if (buf_ == nullptr) {
        out_of_memory(status_, error_text_);
        // A shortage is answered with 1001 here, while the other text operations answer 1062.
        rep_.hdr.status = kStatusFailed;
        return;
    }
    rep_.path = buf_;
    bool_t second = 0;
    // The value returned in second is dropped, as the reply is not given it.
    rep_.hdr.status = ns_get_cltxt(&req_.file, room, &rep_.len, buf_, &rep_.in_cache, &second);
    terminate(buf_, room);
}

TNAgent_LYRA_Getcleartext::~TNAgent_LYRA_Getcleartext() { stg_free(buf_); }

void TNAgent_LYRA_Gpath::do_request()
{
    TraceScope ts(TNA_SUBSYS_LYRA, "TNAgent_LYRA_Gpath", "do_request");
    status_ = 0;
    // Each path has its own room, capped separately, so the two buffers can differ in size.
    const uint32_t room1 = path_room(req_.room1), room2 = path_room(req_.room2);
    buf_ = text_buffer(room1);
    // The second buffer is tried only when the first succeeded, so testing buf2_ alone covers both
    // failures. If just the second one fails, the first stays in buf_ for the destructor.
    buf2_ = buf_ != nullptr ? text_buffer(room2) : nullptr;
    if (buf2_ == nullptr) {
        out_of_memory(status_, error_text_);
        rep_.hdr.status = kStatusNoMemory;
        return;
    }
    rep_.path1 = buf_;
    rep_.path2 = buf2_;
    rep_.hdr.status = ns_gpath(&req_.file, req_.flag, room1, buf_, room2, buf2_);
    // Must come before the strlen calls below, which rely on a terminator inside each buffer.
    terminate(buf_, room1);
    terminate(buf2_, room2);
    // This entry point returns no lengths, so they are measured from the texts, and only on
    // success. A path of "/a/b" gives a length of 4, without the terminator.
    if (rep_.hdr.status == 0) {
        rep_.len1 = uint32_t(std::strlen(buf_));
        rep_.len2 = uint32_t(std::strlen(buf2_));
    }
}

TNAgent_LYRA_Gpath::~TNAgent_LYRA_Gpath()
{
    stg_free(buf2_);
    stg_free(buf_);
}

void TNAgent_LYRA_Readlink::do_request()
{
    TraceScope ts(TNA_SUBSYS_LYRA, "TNAgent_LYRA_Readlink", "do_request");
    status_ = 0;
    const uint32_t room = path_room(req_.room);
    // On a shortage this sets status_ and the header status, and the entry point is not called.
    buf_ = reply_text_buffer(room, status_, rep_);
    if (buf_ == nullptr)
        return;
    rep_.text = buf_;
    rep_.hdr.status = ns_readlink(&req_.file, room, &rep_.len, buf_);
    // Done whatever the status is. The index is the capped room, which is the last byte of the
    // buffer.
    terminate(buf_, room);
}

TNAgent_LYRA_Readlink::~TNAgent_LYRA_Readlink() { stg_free(buf_); }

// Invalidation.

void TNAgent_LYRA_Invalidate::do_request()
{
    TraceScope ts(TNA_SUBSYS_LYRA, "TNAgent_LYRA_Invalidate", "do_request");
    status_ = 0;
    if (ts.is_tracing(4)) {
        // Two buffers are needed because both texts are arguments of one trace call; with a shared
        // one, the second conversion would overwrite the first.
        char v[TBS_UUID_STR_SIZE], o[TBS_UUID_STR_SIZE];
        ts.trace(4, "inval type %d, VOB OID %s, OBJ OID is %s, name is %s", int(req_.type),
                 tbs_oid_to_str(&req_.vob, v), tbs_oid_to_str(&req_.obj, o), text_or_null(req_.name));
    }
    rep_.hdr.status = locate_invalidate(req_.type, &req_.vob, &req_.obj, req_.name, true);
}

TNAgent_LYRA_Invalidate::~TNAgent_LYRA_Invalidate() = default;

// Lookups and attributes.

void TNAgent_LYRA_Root::do_request()
{
    TraceScope ts(TNA_SUBSYS_LYRA, "TNAgent_LYRA_Root", "do_request");
    status_ = 0;
    if (ts.is_tracing(4)) {
        char v[TBS_UUID_STR_SIZE], r[TBS_UUID_STR_SIZE];
        ts.trace(4, "root request for VOB OID = %s, replica UUID = %s, pathname = %s",
                 tbs_oid_to_str(&req_.vob_oid, v), uuid_text(&req_.replica_uuid, r), text_or_null(req_.pname));
    }
    // The handle, attributes and freshness fields are written straight into the reply. The two
    // null arguments at the end match nothing in it.
    rep_.hdr.status = ns_root(&req_.vob_oid, &req_.replica_uuid, req_.pname, req_.warp_opt, &rep_.file,
                              &rep_.vstat, &rep_.name_state, &rep_.fresh, &rep_.lvut, nullptr, nullptr);
    // The trace shows the result of ns_root under the name view_replica_root, which matters when
    // searching a trace file.
    ts.trace(4, "Status from view_replica_root = %d", rep_.hdr.status);
}

TNAgent_LYRA_Root::~TNAgent_LYRA_Root() = default;

void TNAgent_LYRA_Revalidate::do_request()
{
    TraceScope ts(TNA_SUBSYS_LYRA, "TNAgent_LYRA_Revalidate", "do_request");
    status_ = 0;
    trace_handle(ts, "UUID is %s, DBID is %d", req_.file);
    // The handle from the request is the input, and the reply has a handle of its own for the
    // result.
    rep_.hdr.status = ns_revalidate(&req_.file, &rep_.file, &rep_.vstat);
}

TNAgent_LYRA_Revalidate::~TNAgent_LYRA_Revalidate() = default;

void TNAgent_LYRA_Lookup::do_request()
{
    TraceScope ts(TNA_SUBSYS_LYRA, "TNAgent_LYRA_Lookup", "do_request");
    status_ = 0;
    if (ts.is_tracing(4)) {
        char u[TBS_UUID_STR_SIZE];
        ts.trace(4, "lookup request for uuid = %s, dbid = %d, name = %s", uuid_text(&req_.dir.vob, u),
                 int(req_.dir.dbid), text_or_null(req_.name));
    }
    // The last directory passed is not part of the reply.
    view_fhandle_t last_dir{};
    // resid_pname comes from the request, and resid_used goes back in the reply beside the handle
    // that was found. last_dir exists only to give the call a place to write.
    rep_.hdr.status = ns_lookup(&req_.dir, req_.name, req_.warp_opt, req_.resid_pname, &rep_.file, &last_dir,
                                &rep_.vstat, &rep_.resid_used, &rep_.fresh, &rep_.name_state, &rep_.lvut);
    ts.trace(4, "Status from view_lookup = %d", rep_.hdr.status);
}

TNAgent_LYRA_Lookup::~TNAgent_LYRA_Lookup() = default;

void TNAgent_LYRA_Getattr::do_request()
{
    TraceScope ts(TNA_SUBSYS_LYRA, "TNAgent_LYRA_Getattr", "do_request");
    status_ = 0;
    trace_handle(ts, "Getattr request for UUID = %s, DBID = %d", req_.file);
    // Differs from the revalidate call in also filling lvut in the reply.
    rep_.hdr.status = ns_getattr(&req_.file, &rep_.file, &rep_.vstat, &rep_.lvut);
}

TNAgent_LYRA_Getattr::~TNAgent_LYRA_Getattr() = default;

// Changes.

void TNAgent_LYRA_Setattr::do_request()
{
    TraceScope ts(TNA_SUBSYS_LYRA, "TNAgent_LYRA_Setattr", "do_request");
    status_ = 0;
    trace_handle(ts, "Setattr request for UUID = %s, DBID = %d", req_.file);
    // Only the attributes come back; the reply is given no handle, unlike in the attribute read.
    rep_.hdr.status = ns_setattr(&req_.file, &req_.sattr, &rep_.vstat);
}

TNAgent_LYRA_Setattr::~TNAgent_LYRA_Setattr() = default;

void TNAgent_LYRA_Create::do_request()
{
    TraceScope ts(TNA_SUBSYS_LYRA, "TNAgent_LYRA_Create", "do_request");
    status_ = 0;
    const uint32_t room = path_room(req_.room);
    // The buffer is obtained before the create, so a shortage is answered while nothing has been
    // changed yet.
    buf_ = reply_text_buffer(room, status_, rep_);
    if (buf_ == nullptr)
        return;
    rep_.path = buf_;
    // Fills three groups of the reply: the new file's handle and attributes, the text with its
    // length, and the state of the directory in dir_mod.
    rep_.hdr.status = ns_create(&req_.dir, req_.name, &req_.sattr, room, &req_.req_time, &rep_.file, &rep_.vstat,
                                buf_, &rep_.len, &rep_.dir_mod.dir_vstat, &rep_.dir_mod.dir_current);
    terminate(buf_, room);
}

TNAgent_LYRA_Create::~TNAgent_LYRA_Create() { stg_free(buf_); }

void TNAgent_LYRA_Remove::do_request()
{
    TraceScope ts(TNA_SUBSYS_LYRA, "TNAgent_LYRA_Remove", "do_request");
    status_ = 0;
    // The directory's state goes directly into the reply here, not into a dir_mod part as in the
    // operations that make a new entry.
    rep_.hdr.status = ns_remove(&req_.dir, req_.name, &req_.req_time, &rep_.dir_vstat, &rep_.dir_current);
}

TNAgent_LYRA_Remove::~TNAgent_LYRA_Remove() = default;

void TNAgent_LYRA_Mkdir::do_request()
{
    TraceScope ts(TNA_SUBSYS_LYRA, "TNAgent_LYRA_Mkdir", "do_request");
    status_ = 0;
    // Needs no text buffer, unlike the file create, so there is no shortage for the agent to
    // report before the call.
    rep_.hdr.status = ns_mkdir(&req_.dir, req_.name, &req_.sattr, &req_.req_time, &rep_.file, &rep_.vstat,
                               &rep_.dir_mod.dir_vstat, &rep_.dir_mod.dir_current);
}

TNAgent_LYRA_Mkdir::~TNAgent_LYRA_Mkdir() = default;

void TNAgent_LYRA_Rmdir::do_request()
{
    TraceScope ts(TNA_SUBSYS_LYRA, "TNAgent_LYRA_Rmdir", "do_request");
    status_ = 0;
    rep_.hdr.status = ns_rmdir(&req_.dir, req_.name, &req_.req_time, &rep_.dir_vstat, &rep_.dir_current);
}

TNAgent_LYRA_Rmdir::~TNAgent_LYRA_Rmdir() = default;

void TNAgent_LYRA_Rename::do_request()
{
    TraceScope ts(TNA_SUBSYS_LYRA, "TNAgent_LYRA_Rename", "do_request");
    status_ = 0;
    // Two directories go in, but the reply has room for the state of one: a single dir_vstat and
    // dir_current pair.
    rep_.hdr.status = ns_rename(&req_.from_dir, req_.from_name, &req_.to_dir, req_.to_name, &req_.req_time,
                                &rep_.dir_vstat, &rep_.dir_current);
}

TNAgent_LYRA_Rename::~TNAgent_LYRA_Rename() = default;

void TNAgent_LYRA_Link::do_request()
{
    TraceScope ts(TNA_SUBSYS_LYRA, "TNAgent_LYRA_Link", "do_request");
    status_ = 0;
    // The existing file's handle comes first, then the directory and the name for the new entry.
    // The reply carries only the directory's state.
    rep_.hdr.status =
        ns_link(&req_.file, &req_.dir, req_.name, &req_.req_time, &rep_.dir_vstat, &rep_.dir_current);
}

TNAgent_LYRA_Link::~TNAgent_LYRA_Link() = default;

void TNAgent_LYRA_Symlink::do_request()
{
    TraceScope ts(TNA_SUBSYS_LYRA, "TNAgent_LYRA_Symlink", "do_request");
    status_ = 0;
    // The link's text is passed separately from its name. Like the other operations that make an
    // entry, this returns the new handle and attributes as well as the directory's state.
    rep_.hdr.status = ns_symlink(&req_.dir, req_.name, &req_.sattr, req_.text, &req_.req_time, &rep_.file,
                                 &rep_.vstat, &rep_.dir_mod.dir_vstat, &rep_.dir_mod.dir_current);
}

TNAgent_LYRA_Symlink::~TNAgent_LYRA_Symlink() = default;

void TNAgent_LYRA_Change_Mtype::do_request()
{
    TraceScope ts(TNA_SUBSYS_LYRA, "TNAgent_LYRA_Change_Mtype", "do_request");
    status_ = 0;
    trace_handle(ts, "Change_Mtype request for UUID = %s, DBID = %d", req_.file);
    // The type is converted to vob_mtype_t only for this call; the request record keeps it in its
    // own field type.
    rep_.hdr.status = ns_change_mtype(&req_.file, vob_mtype_t(req_.mtype), &rep_.vstat);
}

TNAgent_LYRA_Change_Mtype::~TNAgent_LYRA_Change_Mtype() = default;

void TNAgent_LYRA_Change_oid::do_request()
{
    TraceScope ts(TNA_SUBSYS_LYRA, "TNAgent_LYRA_Change_oid", "do_request");
    status_ = 0;
    trace_handle(ts, "Change_oid request for UUID = %s, DBID = %d", req_.file);
    rep_.hdr.status = ns_change_oid(&req_.file, req_.option, &rep_.vstat);
}

TNAgent_LYRA_Change_oid::~TNAgent_LYRA_Change_oid() = default;

// The RPC table: every view RPC the agent answers, with its class.
const tna_lyra_op_row tna_lyra_op_table[] = {
    {0, "TNAgent_LYRA_NULL", &make<TNAgent_LYRA_NULL>},
    {10, "TNAgent_LYRA_Readdir", &make<TNAgent_LYRA_Readdir>},
    {12, "TNAgent_LYRA_Getcleartext", &make<TNAgent_LYRA_Getcleartext>},
    {14, "TNAgent_LYRA_Readdir_Ext", &make<TNAgent_LYRA_Readdir_Ext>},
    {15, "TNAgent_LYRA_Gpath", &make<TNAgent_LYRA_Gpath>},
    {19, "TNAgent_LYRA_Invalidate", &make<TNAgent_LYRA_Invalidate>},
    {29, "TNAgent_LYRA_Readlink", &make<TNAgent_LYRA_Readlink>},
    {105, "TNAgent_LYRA_Root", &make<TNAgent_LYRA_Root>},
    {106, "TNAgent_LYRA_Revalidate", &make<TNAgent_LYRA_Revalidate>},
    {107, "TNAgent_LYRA_Lookup", &make<TNAgent_LYRA_Lookup>},
    {108, "TNAgent_LYRA_Getattr", &make<TNAgent_LYRA_Getattr>},
    {109, "TNAgent_LYRA_Setattr", &make<TNAgent_LYRA_Setattr>},
    {110, "TNAgent_LYRA_Create", &make<TNAgent_LYRA_Create>},
    {111, "TNAgent_LYRA_Remove", &make<TNAgent_LYRA_Remove>},
    {112, "TNAgent_LYRA_Mkdir", &make<TNAgent_LYRA_Mkdir>},
    {113, "TNAgent_LYRA_Rmdir", &make<TNAgent_LYRA_Rmdir>},
    {114, "TNAgent_LYRA_Rename", &make<TNAgent_LYRA_Rename>},
    {115, "TNAgent_LYRA_Link", &make<TNAgent_LYRA_Link>},
    {116, "TNAgent_LYRA_Symlink", &make<TNAgent_LYRA_Symlink>},
    {117, "TNAgent_LYRA_Change_Mtype", &make<TNAgent_LYRA_Change_Mtype>},
    {118, "TNAgent_LYRA_Change_oid", &make<TNAgent_LYRA_Change_oid>},
};

// Computed from the table, so a new row is found by the lookup without changing a count elsewhere.
const size_t tna_lyra_op_count = sizeof tna_lyra_op_table / sizeof tna_lyra_op_table[0];

// Scans from the start and returns the first match, so a second row with the same number would
// never be reached. RPC 105 is found at index 7, after the seven lower-numbered rows. The result
// points into the constant table and must not be freed.
const tna_lyra_op_row *tna_lyra_op_find(int rpc)
{
    for (size_t i = 0; i < tna_lyra_op_count; i++)
        if (tna_lyra_op_table[i].rpc == rpc)
            return &tna_lyra_op_table[i];
    // A number in a gap, such as 11, ends up here, and create_lyra_request_handler then builds the
    // unsupported operation.
    return nullptr;
}
