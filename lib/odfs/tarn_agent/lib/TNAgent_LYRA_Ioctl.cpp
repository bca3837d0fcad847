/*
 * Sends view and VOB commands to the LYRA driver: registering and removing a view tag, mounting
 * and unmounting, invalidating, and fetching object metadata. Each operation resolves its paths,
 * builds a command block, a zeroed record and its texts in one Exchange buffer, and passes that to
 * lyra_ioctl. The record fields sit at fixed byte offsets that must match what the driver expects.
 * The driver's status comes back in the same buffer, and the mount calls translate it into agent
 * codes.
 */
#include "odfs/tarn_agent/TNAgent_LYRA_Ioctl.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "ks/fileutl_name.h"
#include "ks/pfm.h"
#include "ks/sysutl.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TraceScope.h"
#include "tbs/tbs_mfs.h"
#include "tbs/tbs_status.h"

namespace {

const char *kClass = "TNAgent_LYRA_Ioctl";
const int kPathBuf = 1024;

// Driver statuses the helpers translate.
const int kDrvExists = 1067;
const int kDrvNotMounted = 1072;
// No view root pathname exists for the view tag.
const int kNoViewRoot = 1011;

// An exchange buffer that frees itself; ok() is false once memory ran out.
class Exchange {
public:
    // Failure is sticky: once the init or any add fails, the later calls do nothing, so callers
    // can build the whole exchange and test ok() once before sending.
    Exchange() { failed_ = lyra_xbuf_init(&xb_) != 0; }
    ~Exchange() { lyra_xbuf_free(&xb_); }
    Exchange(const Exchange &) = delete;
    Exchange &operator=(const Exchange &) = delete;

    // The record: rec_size zero bytes after the block.
    uint32_t record(uint32_t rec_size)
    {
        // Must come before text_at, put32, put16 and block, which all work relative to rec_.
        // Places are kept as offsets rather than pointers, so they stay valid if a later add moves
        // the data.
        rec_ = add(nullptr, rec_size);
        rec_size_ = rec_size;
        return rec_;
    }
    uint32_t add(const void *src, uint32_t n)
    {
        if (failed_)
            return 0;
        uint32_t off = lyra_xbuf_add(&xb_, src, n);
        // Offset 0 doubles as the failure value, both from the buffer and to this method's
        // callers.
        if (!off)
            failed_ = true;
        return off;
    }
    // A text region and its descriptor at byte off of the record.
    void text_at(uint32_t off, const std::string &text)
    {
        // The text is added first because its descriptor only exists afterwards; it is then
        // written into the record, which was laid out earlier.
        lyra_desc_t d = text_desc(text);
        if (!failed_)
            lyra_xbuf_put_desc(&xb_, rec_ + off, &d);
    }
    lyra_desc_t text_desc(const std::string &text)
    {
        lyra_desc_t d = {0, 0, 0};
        if (!failed_ && lyra_xbuf_add_text(&xb_, text.c_str(), &d) != 0)
            failed_ = true;
        return d;
    }
    void put32(uint32_t off, uint32_t v)
    {
        if (!failed_)
            lyra_xbuf_put32(&xb_, rec_ + off, v);
    }
    void put16(uint32_t off, const void *bytes)
    {
        // A raw copy of 16 bytes, used for ids; the source must hold at least that many, and the
        // record must extend to off + 16.
        if (!failed_)
            std::memcpy(xb_.data + rec_ + off, bytes, 16);
    }
    // Fills the block: the command, its argument, the two pathname
    // descriptors (absent when empty) and the record's size and place.
    void block(int cmd, uint32_t arg, const lyra_desc_t &pn1, const lyra_desc_t &pn2)
    {
        if (failed_)
            return;
        // Comes last in building: it needs the record's place and the pathname descriptors, which
        // exist only after record and text_desc. Fields not set here go out as zero.
        lyra_mcb m;
        std::memset(&m, 0, sizeof m);
        m.cmd = static_cast<uint32_t>(cmd);
        m.arg = arg;
        m.pn1 = pn1;
        m.pn2 = pn2;
        m.rec_size = rec_size_;
        m.rec_ptr = rec_;
        lyra_mcb_put(&xb_, &m);
    }
    bool ok() const { return !failed_; }
    lyra_xbuf_t *xb() { return &xb_; }
    uint32_t rec() const { return rec_; }

private:
    lyra_xbuf_t xb_ = {nullptr, 0, 0};
    bool failed_ = false;
    uint32_t rec_ = 0;
    uint32_t rec_size_ = 0;
};

const lyra_desc_t kNoDesc = {0, 0, 0};

// 0 stays 0; 1002 and 1052 become 20002; anything else 20001.
int map_mount_status(int status)
{
    return TNAgent_Util::map_db_status(status);
}

std::string uuid_text(const void *bytes)
{
    tbs_uuid_t u;
    // Copied rather than cast, since the bytes may lie at an unaligned place in an exchange
    // buffer, as in print_mkview.
    std::memcpy(&u, bytes, sizeof u);
    return TNAgent_Util::uuid_text(u);
}

std::string oid_text(const tbs_oid_t &oid)
{
    return uuid_text(&oid);
}

} // namespace

TNAgent_LYRA_Ioctl::TNAgent_LYRA_Ioctl(const TNAgent_View *view) : view_(view)
{
    TraceScope ts(TNA_SUBSYS_LYRA, kClass, "ctor-view");
}

TNAgent_LYRA_Ioctl::~TNAgent_LYRA_Ioctl() = default;

uint32_t TNAgent_LYRA_Ioctl::case_arg()
{
    return TNAgent_Util::names_case_sensitive() ? 2 : 0;
}

// Maps an object type to the kind word of an invalidation: 17 gives 5, 130 gives 7, 131 gives 6,
// and a type not listed falls back to TNA_INVAL_OBJ.
uint32_t TNAgent_LYRA_Ioctl::obj_kind(int obj_type)
{
    switch (obj_type) {
    case 14:
    case 17:
    case 27:
    case 32:
    case 66:
        return 5;
    case 124:
    case 130:
        return 7;
    case 126:
    case 131:
        return 6;
    default:
        return TNA_INVAL_OBJ;
    }
}

// Sends one built block and returns a single status, either the driver's own or a translated
// system error. The block is modified: the driver's answer is in it afterwards.
int TNAgent_LYRA_Ioctl::lyra_ioctl(lyra_xbuf_t *block)
{
    TraceScope ts(TNA_SUBSYS_LYRA, kClass, "lyra_ioctl");
    // Each way out of this method must pass pfm_enable, including the early return when the view
    // root cannot be opened.
    pfm_inhibit();
    ts.trace(4, "Calling lyra_view_root_open_type");
    int status = 0;
    lyra_handle_t *h = lyra_view_root_open_type(LYRA_AUVWROOT, &status);
    if (!h) {
        pfm_enable();
        ts.trace(4, "Returning %d", status);
        return status;
    }
    for (;;) {
        ts.trace(4, "Calling LYRA_MCB_CMD");
        int syserr = 0;
        lyra_mcb_cmd(h, block, &syserr);
        // The driver's verdict counts only when the call itself succeeded. With syserr 0 and 1067
        // in the block, 1067 is returned, which mount_vob then recognizes.
        int drv = static_cast<int>(lyra_xbuf_get32(block, LYRA_MCB_STATUS));
        ts.trace(4, "Status from LYRA_MCB_CMD = %d (%d)", syserr, drv);
        if (syserr == 0) {
            status = drv;
            break;
        }
        // An interrupted call is repeated with the same block and handle; any other system error
        // ends the loop in translated form.
        if (syserr != EINTR) {
            status = tbs_errno2status(syserr);
            break;
        }
    }
    lyra_view_root_close_type(LYRA_AUVWROOT, h);
    pfm_enable();
    ts.trace(4, "Returning %d", status);
    return status;
}

void TNAgent_LYRA_Ioctl::print_mkview(const lyra_xbuf_t *xb, uint32_t rec) const
{
    TraceScope ts(TNA_SUBSYS_LYRA, kClass, "print_mkview");
    if (!ts.is_tracing(4))
        return;
    auto text = [&](uint32_t off) -> std::string {
        uint32_t p = lyra_xbuf_get32(xb, rec + off);
        uint32_t n = lyra_xbuf_get32(xb, rec + off + 4);
        // Subtracting instead of adding avoids overflow in the check. With len 500, p 480 and n
        // 30, only 20 bytes remain, so the result is empty rather than a read past the buffer.
        if (!p || p >= xb->len || n > xb->len - p)
            return "";
        return std::string(reinterpret_cast<const char *>(xb->data + p), n);
    };
    ts.trace(4, "Mkview info ....");
    ts.trace(4, "    uuid     = %s", uuid_text(xb->data + rec + 60).c_str());
    ts.trace(4, "    View tag = %s", text(0).c_str());
    ts.trace(4, "    Spath(u) = %s", text(12).c_str());
    ts.trace(4, "    Spath(k) = %s", text(24).c_str());
    ts.trace(4, "    host     = %s", text(36).c_str());
    ts.trace(4, "    rpath    = %s", text(48).c_str());
    ts.trace(4, "    windows view = %d", static_cast<int>(lyra_xbuf_get32(xb, rec + 104) & 1));
}

int TNAgent_LYRA_Ioctl::register_view()
{
    TraceScope ts(TNA_SUBSYS_LYRA, kClass, "register_view");
    const std::string tag = view_->get_server_tag();
    const std::string storage = view_->get_storage_location();
    ts.trace(2, " Registering view %s (%s)", tag.c_str(), storage.c_str());
    char abs[kPathBuf], obj[kPathBuf];
    // The absolute path comes first because the object path is derived from it. Either failure is
    // reported through errno, so nothing may run between the calls and the return.
    if (fileutl_abspn(storage.c_str(), abs, sizeof abs) != 0 ||
        fileutl_absobjpn(abs, obj, sizeof obj) != 0)
        return tbs_errno2status(errno);
    const char *host = sysutl_myhostname();
    const std::string uuid = view_->get_view_uuid();
    ts.trace(4, "Entry...");
    ts.trace(4, "     view tag       = %s", tag.c_str());
    ts.trace(4, "     path             = %s", abs);
    ts.trace(4, "     host name    = %s", host ? host : "");
    ts.trace(4, "     host path      = %s %s", storage.c_str(), obj);
    ts.trace(4, "     uuid              = %s", uuid.c_str());
    ts.trace(4, "     windows view = %d", 1);

    Exchange x;
    x.record(tna_mkviewtag_size);
    // Five descriptors of 12 bytes fill offsets 0 to 59, the binary uuid takes 60 to 75, and the
    // flag word is at 104. Bytes not set stay zero. print_mkview reads the same offsets, so both
    // must change together.
    x.text_at(0, tag);
    x.text_at(12, abs);
    x.text_at(24, obj);
    x.text_at(36, host ? host : "");
    x.text_at(48, storage);
    x.put16(60, &view_->view_uuid());
    x.put32(104, 1);
    x.block(LYRA_CMD_MKVIEWTAG, case_arg(), kNoDesc, kNoDesc);
    if (!x.ok())
        return tbs_errno2status(ENOMEM);
    print_mkview(x.xb(), x.rec());
    return lyra_ioctl(x.xb());
}

int TNAgent_LYRA_Ioctl::unregister_view()
{
    TraceScope ts(TNA_SUBSYS_LYRA, kClass, "unregister_view");
    const std::string tag = view_->get_server_tag();
    ts.trace(2, "Removing view tag = %s", tag.c_str());
    Exchange x;
    x.record(tna_rmviewtag_size);
    x.text_at(0, tag);
    x.block(LYRA_CMD_RMVIEWTAG, 2, kNoDesc, kNoDesc);
    if (!x.ok())
        return tbs_errno2status(ENOMEM);
    int status = lyra_ioctl(x.xb());
    ts.trace(2, "Status from lyra_ioctl = %d", status);
    return status;
}

int TNAgent_LYRA_Ioctl::mount_vob(const std::string &vob_tag, const std::string &vob_storage,
                                  const tbs_oid_t &replica_oid, const tbs_oid_t &family_oid)
{
    TraceScope ts(TNA_SUBSYS_LYRA, kClass, "mount_vob");
    ts.trace(2, "mounting %s from stg %s (replica %s family %s)", vob_tag.c_str(), vob_storage.c_str(),
             oid_text(replica_oid).c_str(), oid_text(family_oid).c_str());
    char abs[kPathBuf], obj[kPathBuf];
    const std::string cache = view_->get_cache_dir();
    // Unlike in register_view, a path failure here becomes TNA_E_FAILED and the errno cause is not
    // passed on.
    if (fileutl_abspn(cache.c_str(), abs, sizeof abs) != 0 ||
        fileutl_absobjpn(abs, obj, sizeof obj) != 0) {
        ts.trace(1, "cannot convert cleartext cache directory %s", cache.c_str());
        return TNA_E_FAILED;
    }
    const char *host = sysutl_myhostname();
    tbs_uuid_t replica;
    tbs_oid_to_uuid(&replica_oid, &replica);

    Exchange x;
    x.record(tna_mount_size);
    x.put32(0, 0x00F8000Cu);
    x.put32(4, 1);
    x.text_at(8, vob_tag);
    x.text_at(20, host ? host : "");
    x.text_at(36, abs);
    x.text_at(48, obj);
    x.text_at(60, vob_storage);
    // The family id goes in as the raw oid bytes, whereas the replica id at 124 is first converted
    // to a uuid.
    x.put16(72, &family_oid);
    x.put32(88, 3000);
    x.put32(92, 1);
    x.put16(124, &replica);
    const std::string tag = view_->get_server_tag();
    // Both pathname slots of the block share this one descriptor, so the view tag is stored once.
    lyra_desc_t pn = x.text_desc(tag);
    x.block(LYRA_CMD_MOUNT, 0, pn, pn);
    if (!x.ok())
        return TNA_E_FAILED;
    int status = lyra_ioctl(x.xb());
    ts.trace(2, "Status from lyra_ioctl = %d (%d)", status, kDrvExists);
    // Must be tested before the mapping, which would turn 1067 into the general 20001 and hide
    // that the VOB is already mounted.
    if (status == kDrvExists) {
        ts.trace(2, "VOB already mounted");
        return TNA_E_ALREADY_MOUNTED;
    }
    return map_mount_status(status);
}

// Returns the translated status and, when raw is not null, stores the untranslated one there. A
// buffer that could not be built also fills raw, with the status for ENOMEM.
int TNAgent_LYRA_Ioctl::umount_vob(const std::string &vob_tag, const tbs_oid_t &replica_oid, int *raw)
{
    TraceScope ts(TNA_SUBSYS_LYRA, kClass, "umount_vob");
    tbs_uuid_t replica;
    tbs_oid_to_uuid(&replica_oid, &replica);
    Exchange x;
    x.record(tna_unmount_size);
    x.text_at(0, vob_tag);
    x.put16(12, &replica);
    const std::string tag = view_->get_server_tag();
    lyra_desc_t pn = x.text_desc(tag);
    x.block(LYRA_CMD_UNMOUNT, 0, pn, pn);
    if (!x.ok()) {
        if (raw)
            *raw = tbs_errno2status(ENOMEM);
        return TNA_E_FAILED;
    }
    int status = lyra_ioctl(x.xb());
    ts.trace(2, "Status from lyra_ioctl = %d", status);
    if (raw)
        *raw = status;
    // As with mounting, 1072 has to be caught before the mapping turns it into 20001.
    if (status == kDrvNotMounted) {
        ts.trace(2, "VOB not mounted");
        return TNA_E_NOT_MOUNTED;
    }
    return map_mount_status(status);
}

namespace {

// One IOINVAL exchange against the view root.
int send_inval(TNAgent_LYRA_Ioctl &io, const std::string &tag, const tbs_uuid_t *vob_uuid, uint32_t kind,
               const tbs_oid_t *oid, const std::string *name)
{
    TraceScope ts(TNA_SUBSYS_LYRA, kClass, "invalidate");
    char root[TBS_MFS_PNAME_SIZE];
    // The exchange is addressed to the view's root directory, so a tag without a root path ends
    // here with 1011 and nothing is sent to the driver.
    if (tbs_view_root_type(TBS_AUVWROOT, root, tag.c_str()) != 0)
        return kNoViewRoot;
    char obj[TBS_MFS_PNAME_SIZE];
    if (fileutl_absobjpn(root, obj, sizeof obj) != 0)
        return tbs_errno2status(errno);
    Exchange x;
    x.record(tna_ioinval_size);
    x.put32(0, 5);
    // A missing vob or object id is sent as the explicit null id. A missing name leaves the
    // descriptor at 40 zero, because the record starts zeroed.
    x.put16(4, vob_uuid ? static_cast<const void *>(vob_uuid) : static_cast<const void *>(&TBS_UUID_NULL));
    x.put32(20, kind);
    x.put16(24, oid ? static_cast<const void *>(oid) : static_cast<const void *>(&TBS_OID_NULL));
    if (name)
        x.text_at(40, *name);
    lyra_desc_t pn1 = x.text_desc(root);
    lyra_desc_t pn2 = x.text_desc(obj);
    x.block(LYRA_CMD_IOINVAL, TNAgent_LYRA_Ioctl::case_arg(), pn1, pn2);
    if (!x.ok())
        return tbs_errno2status(ENOMEM);
    return io.lyra_ioctl(x.xb());
}

} // namespace

int TNAgent_LYRA_Ioctl::invalidate_view()
{
    // Without a VOB, object or name, the kind alone sets the scope to the view.
    return send_inval(*this, view_->get_server_tag(), nullptr, TNA_INVAL_VIEW, nullptr, nullptr);
}

int TNAgent_LYRA_Ioctl::invalidate_obj(const tbs_uuid_t &vob_uuid, const tbs_oid_t &oid, int obj_type)
{
    return send_inval(*this, view_->get_server_tag(), &vob_uuid, obj_kind(obj_type), &oid, nullptr);
}

int TNAgent_LYRA_Ioctl::invalidate_name(const tbs_uuid_t &vob_uuid, const tbs_oid_t &dir_oid,
                                        const std::string &name)
{
    // The id passed is the directory's, and the name is the entry within it.
    return send_inval(*this, view_->get_server_tag(), &vob_uuid, TNA_INVAL_NAME, &dir_oid, &name);
}

// Each output pointer may be null to skip that value. On failure no output is written. The attrs
// buffer must hold tna_xstat_attr_size bytes, and the two ids and the uuid 16 bytes each.
int TNAgent_LYRA_Ioctl::get_obj_metadata(const std::string &pathname, unsigned char *attrs,
                                         unsigned char *id1, unsigned char *id2, uint32_t *value,
                                         unsigned char *uuid)
{
    TraceScope ts(TNA_SUBSYS_LYRA, kClass, "get_obj_metadata");
    char abs[kPathBuf], obj[kPathBuf];
    if (fileutl_abspn(pathname.c_str(), abs, sizeof abs) != 0 ||
        fileutl_absobjpn(abs, obj, sizeof obj) != 0)
        return tbs_errno2status(errno);
    Exchange x;
    uint32_t rec = x.record(tna_xstat_size);
    // The attributes get a region of their own behind the record, whose first word tells the
    // driver where it is.
    uint32_t buf = x.add(nullptr, tna_xstat_attr_size);
    x.put32(0, buf);
    lyra_desc_t pn1 = x.text_desc(abs);
    lyra_desc_t pn2 = x.text_desc(obj);
    // Clearing bit 0 changes neither value case_arg can give: 2 stays 2 and 0 stays 0.
    x.block(LYRA_CMD_XSTAT, case_arg() & ~1u, pn1, pn2);
    if (!x.ok())
        return tbs_errno2status(ENOMEM);
    int status = lyra_ioctl(x.xb());
    if (status != 0)
        return status;
    // The data pointer is taken only after the exchange, while buf and rec are offsets and so hold
    // across any move of the buffer.
    const unsigned char *d = x.xb()->data;
    if (attrs)
        std::memcpy(attrs, d + buf, tna_xstat_attr_size);
    if (id1)
        std::memcpy(id1, d + rec + 4, 16);
    if (id2)
        std::memcpy(id2, d + rec + 20, 16);
    if (value)
        *value = lyra_xbuf_get32(x.xb(), rec + 36);
    if (uuid)
        std::memcpy(uuid, d + rec + 48, 16);
    return 0;
}
