// The lyra client library: control devices and driver commands.
#include "lyra/lyra_ioctl.h"

#include "ks/imsg.h"
#include "ks/pfm.h"
#include "ks/qvthread.h"
#include "ks/stg.h"
#include "nt/nt_core.h"
#include "nt/nt_env.h"
#include "platform/device.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// The status texts live in the tbs library, which itself calls this one; the
// reference is resolved when that library is loaded.
extern "C" const char *tbs_strerror(int status) __attribute__((weak));

namespace {

constexpr int kStatusNotLyra = 1003; // the control device cannot be opened
constexpr int kStatusInvalid = 1072; // a handle record of another index

// Indexed by vrtype, in the same order as g_dev.
const char *const kDeviceNames[LYRA_NDEVICES] = {"\\\\.\\lyra_specdev", "\\\\.\\lyra_rspecdev"};

// One record per device, shared by all who open it. rec is what callers receive as their handle,
// so its address must stay fixed. While open_count is above 0, rec.fhandle is set; fail_count
// counts failed opens since the last success.
struct DeviceState {
    lyra_handle_t rec;
    int open_count;
    int fail_count;
};

// Guards g_dev, and is held across the device open and close so that two threads cannot both act
// on the first open or last close.
qvthread_mutex_t g_mutex = QVTHREAD_MUTEX_INITIALIZER;
DeviceState g_dev[LYRA_NDEVICES] = {{{nullptr, 0}, 0, 0}, {{nullptr, 1}, 0, 0}};

bool tracing()
{
    return imsg_get_desired_verbosity() > 2 && imsg_should_trace("lyra", 3);
}

void trace_entry(const char *name)
{
    if (tracing())
        imsg_print_shared(IMSG_KIND_TRACE, "lyra", _lyra_lyra_msg_table_adr(), 1, name);
}

// Must pass before vrtype is used as an index into g_dev or kDeviceNames.
bool valid_index(int vrtype)
{
    return vrtype == LYRA_DYVWROOT || vrtype == LYRA_AUVWROOT;
}

// KORVID_NO_LYRA acts only on the exact text "TRUE".
bool lyra_switched_off()
{
    // The length reported includes the NUL: four letters and the NUL make the 5 tested below.
    // "true" and "TRUE1" leave lyra on.
    char buf[8];
    size_t len = 0;
    if (!nt_getenv("KORVID_NO_LYRA", buf, sizeof buf, &len))
        return false;
    return len == 5 && std::strcmp(buf, "TRUE") == 0;
}

const char *status_text(int status)
{
    // An unresolved weak function has a null address, so it has to be tested before the call.
    if (tbs_strerror)
        return tbs_strerror(status);
    return imsg_strerror(status);
}

void print_open_failure(int status)
{
    imsg_print(IMSG_KIND_ERROR, _lyra_lyra_msg_table_adr(), 0, status_text(status));
}

// Opens the device of the index. *fails (when asked for) receives the
// index's failure count as this call left it, read under the mutex so that
// of several threads failing at once exactly one sees the first failure.
lyra_handle_t *open_device(int vrtype, int *status, int *fails = nullptr)
{
    // The early exits below leave this at 0, so a switched-off library or a bad index never looks
    // like a first failure and prints nothing.
    if (fails)
        *fails = 0;
    if (lyra_switched_off()) {
        *status = kStatusNotLyra;
        return nullptr;
    }
    if (!valid_index(vrtype)) {
        *status = kStatusNotLyra;
        return nullptr;
    }
    qvthread_mutex_lock(&g_mutex);
    DeviceState &d = g_dev[vrtype];
    // The device is already open: the caller gets the same record, and the count notes one more
    // close to come.
    if (d.open_count > 0) {
        if (!d.rec.fhandle)
            pfm_assert_fail("lyra_handle[vrtype].fhandle != INVALID_HANDLE_VALUE", __FILE__, __LINE__);
        ++d.open_count;
        qvthread_mutex_unlock(&g_mutex);
        *status = 0;
        return &d.rec;
    }
    platform_dev_t *dev = nullptr;
    if (platform_dev_open(kDeviceNames[vrtype], &dev) == 0) {
        d.rec.fhandle = dev;
        d.rec.vrtype = vrtype;
        d.open_count = 1;
        // Starting again from 0 makes the next failure after a success count as a first one.
        d.fail_count = 0;
        qvthread_mutex_unlock(&g_mutex);
        *status = 0;
        return &d.rec;
    }
    // Copied while the mutex is held, since another thread may raise the count right after the
    // unlock. Three failures in a row yield 1, 2 and 3.
    int n = ++d.fail_count;
    qvthread_mutex_unlock(&g_mutex);
    if (fails)
        *fails = n;
    *status = kStatusNotLyra;
    return nullptr;
}

// Text of a descriptor inside the exchange buffer, for tracing.
std::string desc_text(const lyra_xbuf_t *xb, uint32_t off)
{
    // A descriptor is three 32-bit words, ptr, len and size, with ptr counted from the start of
    // the buffer. The caller makes sure that off lies within the header.
    uint32_t ptr = lyra_xbuf_get32(xb, off), len = lyra_xbuf_get32(xb, off + 4);
    if (len == 0)
        return "(null)";
    // ptr is tested first so that the subtraction cannot wrap. In a 300-byte buffer, ptr 290 with
    // len 20 is bad because only 10 bytes follow.
    if (ptr == 0 || ptr > xb->len || len > xb->len - ptr)
        return "(bad)";
    std::string s(reinterpret_cast<const char *>(xb->data) + ptr, len);
    // len may claim more than the text holds; what follows the first NUL is not shown.
    size_t nul = s.find('\0');
    if (nul != std::string::npos)
        s.resize(nul);
    return s;
}

// One exchange of the buffer in place; 0 or an errno value.
int exchange(lyra_handle_t *handle, lyra_xbuf_t *xb)
{
    // A handle whose last open was closed has a null fhandle and ends here.
    if (!handle || !handle->fhandle)
        return EBADF;
    size_t got = 0;
    int rc = platform_dev_ioctl(static_cast<platform_dev_t *>(handle->fhandle), nt_get_lyra_control_code(),
                                xb->data, xb->len, xb->data, xb->len, &got);
    // The driver has to hand back the whole block; a different byte count is treated as a protocol
    // error even though the call succeeded.
    if (rc == 0 && got != xb->len)
        rc = EPROTO;
    return rc;
}

} // namespace

// ---- exchange buffer ----

extern "C" int lyra_xbuf_init(lyra_xbuf_t *xb)
{
    // Set up so that failure leaves an empty buffer that lyra_xbuf_free accepts.
    xb->len = 0;
    xb->cap = 256;
    xb->data = static_cast<unsigned char *>(std::calloc(xb->cap, 1));
    if (!xb->data) {
        xb->cap = 0;
        return ENOMEM;
    }
    // The header space at the front is reserved and already zero. Regions therefore start after
    // it, which frees offset 0 to mean failure or absence.
    xb->len = LYRA_MCB_SIZE;
    return 0;
}

// Resetting the fields makes a second call free a null pointer, which does nothing, and makes a
// later add return 0.
extern "C" void lyra_xbuf_free(lyra_xbuf_t *xb)
{
    std::free(xb->data);
    xb->data = nullptr;
    xb->len = xb->cap = 0;
}

// Appends n bytes from src, or n zeros if src is null, and returns their offset, 0 on failure.
// Growth may move the block, so callers keep offsets rather than pointers, and src must not point
// into the buffer.
extern "C" uint32_t lyra_xbuf_add(lyra_xbuf_t *xb, const void *src, uint32_t n)
{
    // Rounds up to a multiple of four, so a length of 57 gives offset 60. The 64-bit arithmetic
    // lets the limit test see sums that would wrap in 32 bits.
    uint64_t off = (static_cast<uint64_t>(xb->len) + 3) & ~static_cast<uint64_t>(3);
    uint64_t end = off + n;
    if (!xb->data || end > 0xFFFFFFF0u)
        return 0;
    if (end > xb->cap) {
        uint64_t cap = xb->cap ? xb->cap : 256;
        // Doubling from 256 to hold 1000 bytes passes 512 and stops at 1024. Near the 32-bit limit
        // the exact size is taken instead.
        while (cap < end)
            cap *= 2;
        if (cap > 0xFFFFFFF0u)
            cap = end;
        void *p = std::realloc(xb->data, static_cast<size_t>(cap));
        // A failed realloc leaves the old block intact and still owned by xb, so the contents
        // remain usable.
        if (!p)
            return 0;
        xb->data = static_cast<unsigned char *>(p);
        xb->cap = static_cast<uint32_t>(cap);
    }
    // realloc does not clear new memory; zeroing the alignment gap keeps stray heap bytes out of
    // what the driver receives.
    std::memset(xb->data + xb->len, 0, static_cast<size_t>(off - xb->len));
    if (src)
        std::memcpy(xb->data + off, src, n);
    else
        std::memset(xb->data + off, 0, n);
    xb->len = static_cast<uint32_t>(end);
    return static_cast<uint32_t>(off);
}

// Null and empty text both give an all-zero descriptor and count as success. For "abc", len is 3
// and size is 4, the NUL included.
extern "C" int lyra_xbuf_add_text(lyra_xbuf_t *xb, const char *text, lyra_desc_t *desc)
{
    desc->ptr = desc->len = desc->size = 0;
    if (!text || !*text)
        return 0;
    size_t len = std::strlen(text);
    // Keeps len + 1 within 32 bits for the casts below.
    if (len >= 0xFFFF0000u)
        return ENAMETOOLONG;
    uint32_t off = lyra_xbuf_add(xb, text, static_cast<uint32_t>(len + 1));
    if (!off)
        return ENOMEM;
    desc->ptr = off;
    desc->len = static_cast<uint32_t>(len);
    desc->size = static_cast<uint32_t>(len + 1);
    return 0;
}

// Stores the value little-endian byte by byte, so neither host byte order nor alignment of off
// matters: 0x01020304 becomes 04 03 02 01. off is not checked; four bytes must exist there.
extern "C" void lyra_xbuf_put32(lyra_xbuf_t *xb, uint32_t off, uint32_t v)
{
    unsigned char *p = xb->data + off;
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

extern "C" uint32_t lyra_xbuf_get32(const lyra_xbuf_t *xb, uint32_t off)
{
    const unsigned char *p = xb->data + off;
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Takes 12 bytes at off, in the order desc_text and lyra_mcb_get read them.
extern "C" void lyra_xbuf_put_desc(lyra_xbuf_t *xb, uint32_t off, const lyra_desc_t *d)
{
    lyra_xbuf_put32(xb, off, d->ptr);
    lyra_xbuf_put32(xb, off + 4, d->len);
    lyra_xbuf_put32(xb, off + 8, d->size);
}

// Fills the header at its fixed offsets. It belongs after the regions are added, because their
// offsets are known only then.
extern "C" void lyra_mcb_put(lyra_xbuf_t *xb, const lyra_mcb *m)
{
    lyra_xbuf_put32(xb, LYRA_MCB_CMD, m->cmd);
    lyra_xbuf_put32(xb, LYRA_MCB_ARG, m->arg);
    lyra_xbuf_put_desc(xb, LYRA_MCB_PN1, &m->pn1);
    lyra_xbuf_put_desc(xb, LYRA_MCB_PN2, &m->pn2);
    lyra_xbuf_put32(xb, LYRA_MCB_RECSIZE, m->rec_size);
    lyra_xbuf_put32(xb, LYRA_MCB_RECPTR, m->rec_ptr);
    lyra_xbuf_put32(xb, LYRA_MCB_STATUS, m->status);
}

// The reverse of lyra_mcb_put; the buffer must hold at least the whole header.
extern "C" void lyra_mcb_get(const lyra_xbuf_t *xb, lyra_mcb *m)
{
    m->cmd = lyra_xbuf_get32(xb, LYRA_MCB_CMD);
    m->arg = lyra_xbuf_get32(xb, LYRA_MCB_ARG);
    m->pn1 = {lyra_xbuf_get32(xb, LYRA_MCB_PN1), lyra_xbuf_get32(xb, LYRA_MCB_PN1 + 4),
              lyra_xbuf_get32(xb, LYRA_MCB_PN1 + 8)};
    m->pn2 = {lyra_xbuf_get32(xb, LYRA_MCB_PN2), lyra_xbuf_get32(xb, LYRA_MCB_PN2 + 4),
              lyra_xbuf_get32(xb, LYRA_MCB_PN2 + 8)};
    m->rec_size = lyra_xbuf_get32(xb, LYRA_MCB_RECSIZE);
    m->rec_ptr = lyra_xbuf_get32(xb, LYRA_MCB_RECPTR);
    m->status = lyra_xbuf_get32(xb, LYRA_MCB_STATUS);
}

// ---- control devices ----

extern "C" lyra_handle_t *lyra_view_root_open_type(int vrtype, int *status)
{
    trace_entry("lyra_view_root_open_type");
    return open_device(vrtype, status);
}

// Goes the same way as lyra_view_root_open_type and shares its record and count, so each
// successful open needs its own close.
extern "C" lyra_handle_t *lyra_view_root_open_no_inherit_type(int vrtype, int *status)
{
    trace_entry("lyra_view_root_open_no_inherit_type");
    return open_device(vrtype, status);
}

// Reports only the first of a run of failures, so a caller that keeps retrying prints one message
// until an open succeeds again.
extern "C" lyra_handle_t *lyra_view_root_open_sil_type(int vrtype, int *status, int silent)
{
    trace_entry("lyra_view_root_open_sil_type");
    int fails = 0;
    lyra_handle_t *h = open_device(vrtype, status, &fails);
    if (!h && !silent && fails == 1)
        print_open_failure(*status);
    return h;
}

// Gives back one open. The handle is checked by address against the record of the index, so a
// handle of the other device is refused.
extern "C" int lyra_view_root_close_type(int vrtype, lyra_handle_t *handle)
{
    trace_entry("lyra_view_root_close_type");
    if (!valid_index(vrtype))
        return kStatusInvalid;
    qvthread_mutex_lock(&g_mutex);
    DeviceState &d = g_dev[vrtype];
    if (handle != &d.rec) {
        qvthread_mutex_unlock(&g_mutex);
        return kStatusInvalid;
    }
    // A matching handle with no open outstanding means more closes than opens.
    if (!d.rec.fhandle || d.open_count <= 0)
        pfm_assert_fail("vh != INVALID_HANDLE_VALUE", __FILE__, __LINE__);
    // Only the last close reaches the device: after three opens, the first two closes just lower
    // the count. Clearing fhandle makes further commands on the handle fail with EBADF.
    if (--d.open_count == 0) {
        platform_dev_close(static_cast<platform_dev_t *>(d.rec.fhandle));
        d.rec.fhandle = nullptr;
    }
    qvthread_mutex_unlock(&g_mutex);
    return 0;
}

// Tries the second device only when the first cannot be opened; on failure *status comes from the
// second attempt.
extern "C" lyra_handle_t *lyra_view_root_open_any(int *status, int silent)
{
    trace_entry("lyra_view_root_open_any");
    int fails0 = 0, fails1 = 0;
    lyra_handle_t *h = open_device(LYRA_DYVWROOT, status, &fails0);
    if (!h)
        h = open_device(LYRA_AUVWROOT, status, &fails1);
    // One message at most, even when both devices fail for the first time.
    if (!h && !silent && (fails0 == 1 || fails1 == 1))
        print_open_failure(*status);
    return h;
}

// The record remembers which device it belongs to, so the caller need not know which one the open
// settled on.
extern "C" int lyra_view_root_close_any(lyra_handle_t *handle)
{
    trace_entry("lyra_view_root_close_any");
    if (!handle)
        return kStatusInvalid;
    return lyra_view_root_close_type(handle->vrtype, handle);
}

extern "C" lyra_handle_t *lyra_view_root_open(int *status)
{
    trace_entry("lyra_view_root_open");
    return open_device(LYRA_DYVWROOT, status);
}

extern "C" int lyra_view_root_close(lyra_handle_t *handle)
{
    trace_entry("lyra_view_root_close");
    return lyra_view_root_close_type(LYRA_DYVWROOT, handle);
}

// Shares the failure count of the device with the other open calls, so a failure counted there can
// use up the message here.
extern "C" lyra_handle_t *lyra_view_root_open_sil(int *status, int silent)
{
    trace_entry("lyra_view_root_open_sil");
    return lyra_view_root_open_sil_type(LYRA_DYVWROOT, status, silent);
}

extern "C" lyra_handle_t *lyra_view_root_open_no_inherit(int *status)
{
    trace_entry("lyra_view_root_open_no_inherit");
    return open_device(LYRA_DYVWROOT, status);
}

// Both values are read under one lock and so belong to the same moment; an invalid index gives two
// zeros.
extern "C" void lyra_get_counts(int vrtype, int *open_count, int *fails)
{
    *open_count = *fails = 0;
    if (!valid_index(vrtype))
        return;
    qvthread_mutex_lock(&g_mutex);
    *open_count = g_dev[vrtype].open_count;
    *fails = g_dev[vrtype].fail_count;
    qvthread_mutex_unlock(&g_mutex);
}

// ---- commands ----

extern "C" int lyra_cmd(lyra_handle_t *handle, int *syserr, int *drvstat, int cmd, uint32_t arg,
                        const lyra_pname_t *pnames, void *rec, uint32_t rec_size, uint32_t rec_extent)
{
    // Packs header, record and up to two names into one buffer, exchanges it and copies the record
    // back. Returns -1 with *syserr and errno set when the exchange could not be made, with
    // *drvstat left at -1; otherwise returns the driver's own status.
    trace_entry("lyra_cmd");
    auto pn_text = [&](int k) -> std::string {
        if (!pnames || !pnames[k].text || pnames[k].len == 0)
            return "(null)";
        // A name need not end in a NUL within its stated length, so the length bounds the scan.
        return std::string(pnames[k].text, strnlen(pnames[k].text, pnames[k].len));
    };
    if (tracing())
        imsg_print_shared(IMSG_KIND_TRACE, "lyra", _lyra_lyra_msg_table_adr(), 2, lyra_cmd_name(cmd), cmd,
                          pn_text(0).c_str(), pn_text(1).c_str());
    *syserr = 0;
    *drvstat = -1;
    // The extent covers the record plus data that trails it, such as the text buffer of
    // lyra_text_cmd, and is never less than the record.
    if (rec_extent < rec_size)
        rec_extent = rec_size;
    lyra_xbuf_t xb;
    int rc = lyra_xbuf_init(&xb);
    lyra_mcb m;
    std::memset(&m, 0, sizeof m);
    m.cmd = static_cast<uint32_t>(cmd);
    m.arg = arg;
    m.rec_size = rec_size;
    if (rc == 0 && rec && rec_extent > 0) {
        m.rec_ptr = lyra_xbuf_add(&xb, rec, rec_extent);
        // The record must be the first region, directly after the header, because offsets inside
        // it are computed from LYRA_REC_OFFSET. A failed add returns 0 and ends up here too.
        if (m.rec_ptr != LYRA_REC_OFFSET)
            rc = ENOMEM;
    }
    for (int k = 0; rc == 0 && pnames && k < 2; ++k) {
        const lyra_pname_t &p = pnames[k];
        lyra_desc_t &d = k == 0 ? m.pn1 : m.pn2;
        if (!p.text || p.len == 0)
            continue;
        // The region holds the length the descriptor claims and its NUL,
        // whatever the caller's words say; the text stops at its own NUL.
        if (p.len >= 0xFFFF0000u || p.size >= 0xFFFF0000u) {
            rc = ENAMETOOLONG;
            break;
        }
        // With len 10, a size of 11 reserves 11 bytes, and a size of 10 or 0 also reserves 11,
        // leaving space for the NUL.
        uint32_t room = p.size > p.len ? p.size : p.len + 1;
        // Added as zeros, which supplies the NUL and clears whatever the shorter text does not
        // cover.
        d.ptr = lyra_xbuf_add(&xb, nullptr, room);
        if (!d.ptr) {
            rc = ENOMEM;
            break;
        }
        // The address is formed only now, since the add may have moved the buffer.
        std::memcpy(xb.data + d.ptr, p.text, strnlen(p.text, p.len));
        d.len = p.len;
        d.size = p.size;
    }
    if (rc == 0) {
        // Written last, once the offsets of the record and the names are settled.
        lyra_mcb_put(&xb, &m);
        rc = exchange(handle, &xb);
    }
    // Building errors and exchange errors leave by the same way; the caller's record has not been
    // touched.
    if (rc) {
        lyra_xbuf_free(&xb);
        *syserr = rc;
        errno = rc;
        return -1;
    }
    // The record works in both directions: the whole extent comes back, whatever status the driver
    // reports.
    if (rec && rec_extent > 0)
        std::memcpy(rec, xb.data + LYRA_REC_OFFSET, rec_extent);
    *drvstat = static_cast<int>(lyra_xbuf_get32(&xb, LYRA_MCB_STATUS));
    lyra_xbuf_free(&xb);
    return *drvstat;
}

// Runs a command whose record begins with a descriptor of a text buffer, and returns the text as a
// stg_strdup copy that the caller owns. *text stays null unless the result is 0.
extern "C" int lyra_text_cmd(lyra_handle_t *handle, int *syserr, int *drvstat, int cmd, uint32_t rec_size,
                             uint32_t buf_size, char **text)
{
    *text = nullptr;
    // The record must have room for the descriptor, and the upper limits keep rec_size + buf_size
    // within 32 bits.
    if (rec_size < LYRA_DESC_SIZE || buf_size == 0 || rec_size > 0xFFFF || buf_size > 0xFFFFFF) {
        *syserr = EINVAL;
        *drvstat = -1;
        errno = EINVAL;
        return -1;
    }
    // Record and text buffer lie end to end: with rec_size 16 and buf_size 256 the area has 272
    // bytes and the text starts at 16.
    std::vector<unsigned char> area(rec_size + buf_size, 0);
    // Borrows the vector's storage just to use lyra_xbuf_put_desc; it must be neither grown nor
    // freed through the xbuf functions.
    lyra_xbuf_t view = {area.data(), static_cast<uint32_t>(area.size()), static_cast<uint32_t>(area.size())};
    lyra_desc_t d = {LYRA_REC_PTR(rec_size), 0, buf_size};
    lyra_xbuf_put_desc(&view, 0, &d);
    int rc;
    // An interrupted exchange is repeated. The descriptor is still as built, because lyra_cmd
    // copies nothing back when the exchange fails.
    do {
        std::fill(area.begin() + rec_size, area.end(), 0);
        rc = lyra_cmd(handle, syserr, drvstat, cmd, 0, nullptr, area.data(), rec_size,
                      static_cast<uint32_t>(area.size()));
    } while (rc < 0 && *syserr == EINTR);
    if (rc == 0) {
        area.back() = 0; // the driver's text never runs past its buffer
        *text = stg_strdup(reinterpret_cast<const char *>(area.data() + rec_size));
        // The driver has succeeded by now, so *drvstat stays 0 while the return value is -1.
        if (!*text) {
            *syserr = ENOMEM;
            errno = ENOMEM;
            return -1;
        }
    }
    return rc;
}

// Exchanges a block the caller has built. Only the outcome of the exchange goes to *syserr; the
// driver's status stays in the header for the caller to read.
extern "C" void lyra_mcb_cmd(lyra_handle_t *handle, lyra_xbuf_t *xb, int *syserr)
{
    trace_entry("lyra_mcb_cmd");
    // The length test guarantees that the header fields read for tracing exist.
    if (!xb || !xb->data || xb->len < LYRA_MCB_SIZE) {
        *syserr = EINVAL;
        return;
    }
    if (tracing()) {
        int cmd = static_cast<int>(lyra_xbuf_get32(xb, LYRA_MCB_CMD));
        imsg_print_shared(IMSG_KIND_TRACE, "lyra", _lyra_lyra_msg_table_adr(), 3, lyra_cmd_name(cmd), cmd,
                          desc_text(xb, LYRA_MCB_PN1).c_str(), desc_text(xb, LYRA_MCB_PN2).c_str());
    }
    *syserr = exchange(handle, xb);
}

extern "C" void libkorvidlyra_print_verid(void)
{
    // The width of 33 pads the 13-letter name with 20 spaces, so the version starts in a fixed
    // column.
    std::printf("%-*s %s (%s)\n", 33, "libkorvidlyra", "9.0.1.5", "Mon Oct 15 23:00:49 2018");
    // Output to a pipe or file is fully buffered, so the line is pushed out at once.
    std::fflush(stdout);
}
