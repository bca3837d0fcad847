/*
 * Lists what lies directly under a path, as child elements with a type and a name. At the view
 * root the children come from the configuration's VOB table; anywhere else the path is resolved,
 * checked to be a directory and read from the name space in batches. Each batch is a packed run of
 * variable-length records, and a cookie carries the position from one read to the next. Entries
 * gather in children_, which get_response writes out, so processing has to come first.
 */
#include "odfs/tarn_agent/TNAgent_GetChildren.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ns/ns_rpc.h"
#include "odfs/tarn_agent/TNAgent_Config.h"
#include "odfs/tarn_agent/TNAgent_Metadata.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TraceScope.h"
#include "odfs/xml/qv_xml_doc.h"
#include "tbs/tbs_status.h"

namespace {

const char kClass[] = "TNAgent_GetChildren";
// Rows of the shared catalogue: "Operation "%s" failed: %s.\n" and
// "Operation "%s" failed ("%s"): %s.\n".
const int kTbsRowOpFailed = 46;
const int kTbsRowOpOnFailed = 47;
// The status text given for a directory read that cannot be walked.
const int kStInternal = 1001;
// One directory read.
const uint32_t kBatchSize = 8192;
// Any wanted-field bit makes the read fill the element's oid and mtype.
const uint32_t kWantOids = 0x1;
// Name states that resolve to no object.
const uint32_t kNotVisible = 0x10010e;

// The entry kind the listing already tells, 0 when a lookup must decide.
int kind_of_mtype(uint32_t mtype)
{
    // The listing and the file status number their types differently: listing value 5 becomes kind
    // 1 and 7 becomes kind 5, while 2 is the same in both. Results must use the file status
    // numbers, because lookup_type returns those and kind_text expects them.
    switch (mtype) {
    case 2: return 2;
    case 5: return 1;
    case 7: return 5;
    default: return 0;
    }
}

// lookup_type passes the file status type through unchecked, so other values can arrive here and
// are reported as "unknown".
const char *kind_text(int kind)
{
    switch (kind) {
    case 1: return "file";
    case 2: return "directory";
    case 5: return "symlink";
    default: return "unknown";
    }
}

uint32_t get32(const char *p)
{
    // Copied instead of read through a cast pointer, since a record in the byte buffer need not be
    // aligned for a 32-bit load.
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

} // namespace

TNAgent_GetChildren::TNAgent_GetChildren(const std::string &request, QvXmlDoc *doc)
    : TNAgent_AbstractOp(request, doc)
{
    supported_version_ = "1";
}

void TNAgent_GetChildren::add_child(int kind, const std::string &name)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "add_child");
    ts.trace(4, "Adding entry '%s' ftype %d", name.c_str(), kind);
    children_.push_back(Child{kind, name});
}

void TNAgent_GetChildren::process_request()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "process_request");
    QvXmlElem *root = parse_validate_request(true);
    if (root == nullptr)
        return;
    parse_m_path(root, true);
    if (status_ != 0)
        return;
    int status = get_view();
    if (status != 0) {
        status_ = status;
        return;
    }
    if (view_->is_view_root(path_)) {
        // Entries are listed whether or not their mounted flag is set.
        for (const auto &entry : TNAgent_Config::getInstance()->get_all_mount_info()) {
            std::string tag = entry.second.get_vob_tag();
            // Only leading separators go: "/vobs/src" becomes "vobs/src", with the inner slash
            // kept. A tag made up of separators alone gives an empty name.
            size_t skip = tag.find_first_not_of("/\\");
            add_child(2, skip == std::string::npos ? std::string() : tag.substr(skip));
        }
        return;
    }
    std::string stripped = view_->strip_view_root(path_);
    ts.trace(4, "stripped path %s", stripped.c_str());
    TNAgent_Util::to_forward_slashes(stripped);
    TNAgent_Metadata md(stripped, path_, false);
    status = md.run();
    if (status != 0) {
        status_ = status;
        status_message_ += md.get_error_text();
        return;
    }
    tarn_vstat_t vs;
    std::memset(&vs, 0, sizeof vs);
    status = md.get_tarn_vstat(&vs);
    if (status != 0) {
        status_ = status;
        return;
    }
    // Type 2 is a directory. Any other object fails the request, so the client can tell it from an
    // empty directory.
    if (vs.vstat.fstat.type != 2) {
        status_ = TNA_E_FAILED;
        status_message_ += tbs_strerror(1070);
        return;
    }
    read_directory(md.get_obj_handle());
}

// Walks the directory from cookie 0 until the read reports the end or something fails. Children
// added before a failure stay in children_; the error is told through status_ and the message.
void TNAgent_GetChildren::read_directory(const view_fhandle_t &dir)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "read_directory");
    std::vector<char> buf(kBatchSize);
    uint32_t cookie = 0;
    for (;;) {
        // Starts equal to cookie, so a read that leaves it untouched is caught by the no-progress
        // test below.
        uint32_t next = cookie;
        uint32_t nbytes = 0;
        bool_t eof = 0;
        int st = read_batch(dir, cookie, buf.data(), kBatchSize, &next, &nbytes, &eof);
        if (st != 0) {
            append_message_tbs(kTbsRowOpFailed, "ns_readdir_ext",
                               TNAgent_Metadata::status_text(st).c_str());
            status_ = TNAgent_Util::map_db_status(st);
            return;
        }
        // The walk is bounded by nbytes, not by the buffer, so a larger count would let it read
        // past the end of buf.
        if (nbytes > kBatchSize) {
            ts.trace(1, "directory read returned %u bytes", nbytes);
            bad_read();
            return;
        }
        for (uint32_t off = 0; off < nbytes;) {
            // Records are walked only within the bytes returned: one that
            // does not fit ends the listing.
            const char *rec = buf.data() + off;
            uint16_t namlen = 0;
            uint32_t reclen = 0;
            // With fewer bytes left than the fixed part of a record, the name length can't be
            // read; reclen then stays 0 and the next test rejects the record.
            if (nbytes - off >= VIEW_DIRENT_EXT_NAME_OFFSET) {
                std::memcpy(&namlen, rec + offsetof(view_dirent_ext_t, namlen), sizeof namlen);
                reclen = VIEW_DIRENT_EXT_RECLEN(namlen);
            }
            // Compared with the bytes left, so no sum can wrap. With off 60 of 100, a record of 48
            // is refused, while one of 40 fits and ends the batch exactly. The break leaves only
            // the inner loop; the status set by bad_read then ends the outer one.
            if (reclen == 0 || reclen > nbytes - off) {
                ts.trace(1, "bad entry length %u at offset %u of %u", reclen, off, nbytes);
                bad_read();
                break;
            }
            // Advanced before the checks below, because their continue statements would otherwise
            // meet the same record again without end.
            off += reclen;
            std::string name(rec + VIEW_DIRENT_EXT_NAME_OFFSET, namlen);
            ts.trace(4, "evaluating %s", name.c_str());
            if (name == "." || name == "..")
                continue;
            uint32_t flags = get32(rec + offsetof(view_dirent_ext_t, flags));
            uint32_t mtype = get32(rec + offsetof(view_dirent_ext_t, elem_mtype));
            // One bit of the mask is enough to hide an entry: flags 0x100 skips it, 0x1 alone does
            // not.
            if ((flags & kNotVisible) != 0 || mtype == 0)
                continue;
            int kind = kind_of_mtype(mtype);
            if (kind == 0) {
                // A failed lookup drops this entry but not the rest of the batch. Each failure
                // adds its message, status_ keeps the last one, and no further batch is read.
                int lst = lookup_type(dir, name, &kind);
                if (lst != 0) {
                    append_message_tbs(kTbsRowOpOnFailed, "ns_lookup", name.c_str(),
                                       TNAgent_Metadata::status_text(lst).c_str());
                    status_ = TNAgent_Util::map_db_status(lst);
                    continue;
                }
            }
            ts.trace(4, "saving %s type %d", name.c_str(), kind);
            add_child(kind, name);
        }
        if (status_ != 0 || eof)
            return;
        // A read that neither ends nor moves on would repeat forever.
        if (next == cookie) {
            ts.trace(1, "directory read did not advance from cookie %u", cookie);
            bad_read();
            return;
        }
        cookie = next;
    }
}

void TNAgent_GetChildren::bad_read()
{
    append_message_tbs(kTbsRowOpFailed, "ns_readdir_ext", tbs_strerror(kStInternal));
    status_ = TNA_E_FAILED;
}

int TNAgent_GetChildren::read_batch(const view_fhandle_t &dir, uint32_t cookie, char *buf, uint32_t size,
                                    uint32_t *next_cookie, uint32_t *nbytes, bool_t *eof)
{
    return ns_readdir_ext(&dir, cookie, "", kWantOids, size, next_cookie, nbytes, eof, buf);
}

int TNAgent_GetChildren::lookup_type(const view_fhandle_t &dir, const std::string &name, int *type)
{
    view_fhandle_t file;
    view_fhandle_t last_dir;
    view_vstat_t vstat;
    uint32_t used = 0;
    bool_t fresh = 0;
    view_name_state_t state = 0;
    ks_timeval_t lvut;
    int status = ns_lookup(&dir, name.c_str(), 0, "", &file, &last_dir, &vstat, &used, &fresh, &state, &lvut);
    // On failure the caller's type is left as it was.
    if (status == 0)
        *type = static_cast<int>(vstat.fstat.type);
    return status;
}

// Takes its rows from the tbs catalogue, not the agent's own, so row numbers can't be swapped with
// those of append_message. The arguments are variadic and must fit the row's format, which is why
// strings are passed as c_str().
void TNAgent_GetChildren::append_message_tbs(int row, ...)
{
    va_list ap;
    va_start(ap, row);
    status_message_ += TNAgent_Util::vformat(_tbs_cmsg_tbs_msg_table_adr(), row, ap);
    va_end(ap);
}

std::string &TNAgent_GetChildren::get_response(std::string &out)
{
    return common_response(out, [this](QvXmlDoc &doc) {
        for (const Child &child : children_) {
            doc.start_element("child");
            doc.set_attribute("type", kind_text(child.kind));
            doc.add_text(child.name);
            doc.end_element();
        }
    });
}
