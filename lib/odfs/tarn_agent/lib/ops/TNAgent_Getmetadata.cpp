/*
 * Answers a request for the metadata of one path in a view. process_request resolves the path and
 * leaves the result in member fields, which get_response then turns into XML elements, so it has
 * to run first. A path the resolver knows is described from its result; when just the last name is
 * missing, lookup_view_private resolves the parent directory and asks the view database instead.
 * The view root takes neither way and is answered with a different set of elements, taken from the
 * view itself.
 */
#include "odfs/tarn_agent/TNAgent_Getmetadata.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "ns/ns_rpc.h"
#include "odfs/tarn_agent/TNAgent_Metadata.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TraceScope.h"
#include "odfs/xml/qv_xml_doc.h"
#include "odfs/xml/qv_xml_elem.h"
#include "tbs/tbs_status.h"

namespace {

const char kClass[] = "TNAgent_Getmetadata";
// "Unable to get metadata on view-hidden file at '%s': %s\n".
const int kRowViewHidden = 92;
// The name-space status of a name that resolves to no object.
const int kNsNotFound = 1052;

const char *flag_text(bool flag)
{
    return flag ? "true" : "false";
}

// Seconds, then milliseconds in three digits.
std::string time_text(const ks_timeval_t &tv)
{
    // The microseconds are cut, not rounded, to milliseconds. The padding keeps the number
    // readable as one count: 5 s and 7000 us give "5007", where "57" would be another time.
    char buf[48];
    std::snprintf(buf, sizeof buf, "%ld%03d", static_cast<long>(tv.tv_sec), static_cast<int>(tv.tv_usec / 1000));
    return buf;
}

// Kinds that only version-controlled objects have.
bool is_versioned_kind(vob_mtype_t mtype)
{
    return mtype == 3 || mtype == 6 || mtype == 7 || mtype == 8;
}

// The VOB tag joined with a VOB-relative canonical path ("" or "/" at the
// VOB root).
std::string join_canonical(const std::string &tag, const std::string &rel)
{
    // With the tag "/v", both "src/a.c" and "/src/a.c" give "/v/src/a.c", and the root gives "/v"
    // without a trailing slash.
    if (rel.empty() || rel == "/")
        return tag;
    if (rel[0] == '/')
        return tag + rel;
    return tag + "/" + rel;
}

} // namespace

TNAgent_Getmetadata::TNAgent_Getmetadata(const std::string &request, QvXmlDoc *doc)
    : TNAgent_AbstractOp(request, doc)
{
    supported_version_ = "1";
    std::memset(&vstat_, 0, sizeof vstat_);
    // Null stands for "no checked-out version"; get_response then falls back to the object oid in
    // vstat_.
    co_ver_oid_ = TBS_OID_NULL;
}

void TNAgent_Getmetadata::parse_request()
{
    QvXmlElem *root = parse_validate_request(true);
    if (root == nullptr)
        return;
    follow_ = TNAgent_Util::is_true_string(root->get_attribute("follow"));
    parse_m_path(root, true);
}

void TNAgent_Getmetadata::process_request()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "process_request");
    status_ = 0;
    parse_request();
    if (status_ != 0)
        return;
    int status = get_view();
    if (status != 0) {
        status_ = status;
        return;
    }
    // No resolver run is needed here. vstat_ stays zeroed, so get_response must test view_root_
    // before it writes any file fields.
    if (view_->is_view_root(path_)) {
        view_root_ = true;
        return;
    }
    // The resolver gets the path relative to the view root with forward slashes, and the path as
    // requested beside it.
    std::string stripped = view_->strip_view_root(path_);
    TNAgent_Util::to_forward_slashes(stripped);
    ts.trace(4, "%s %s", follow_ ? "following" : "not following", stripped.c_str());
    TNAgent_Metadata md(stripped, path_, follow_);
    status = md.run();
    if (status == 0) {
        status = md.get_tarn_vstat(&vstat_);
        if (status != 0) {
            status_ = status;
            status_message_ += md.get_error_text();
            return;
        }
        vob_tag_ = md.get_vob_tag();
        is_vob_root_ = md.is_at_root();
        is_hijacked_ = md.is_hijacked();
        is_eclipsed_ = md.is_private();
        is_checked_out_ = vstat_.checked_out != 0;
        canonical_path_ = join_canonical(vob_tag_, md.get_canonical_path());
        if (is_checked_out_)
            co_ver_oid_ = md.get_co_ver_oid();
        // A checkout or a hijacked file counts as version-controlled whatever its kind; the kind
        // decides just for the rest.
        is_version_controlled_ = is_checked_out_ || is_hijacked_ || is_versioned_kind(vstat_.vstat.mtype);
        return;
    }
    // Only the last name missing can be a view-private file the
    // resolver's walk does not see.
    if ((status == TNA_E_NOT_FOUND || md.get_ns_status() == kNsNotFound) && !md.has_slash()) {
        // The resolver's text goes along so that, if the second lookup fails too, the reply still
        // opens with the first reason.
        lookup_view_private(stripped, md.get_error_text());
        return;
    }
    status_ = status;
    status_message_ += md.get_error_text();
}

// Describes a name the resolver did not find, by way of its parent directory and the view
// database. On failure status_ holds the later error, while the message begins with first_error.
void TNAgent_Getmetadata::lookup_view_private(const std::string &stripped, const std::string &first_error)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "lookup_view_private");
    // divide_path takes no argument, so path_ must hold the stripped path before the call;
    // parent_full_path_ and leaf_ are used after it.
    path_ = stripped;
    int status = divide_path();
    if (status != 0) {
        status_ = status;
        status_message_ += first_error;
        return;
    }
    // The parent is resolved with following on, whatever the request asked: follow_ concerns the
    // last name, not the directory that holds it.
    TNAgent_Metadata parent(view_->strip_view_root(parent_full_path_), path_, true);
    status = parent.run();
    if (status == 0)
        status = parent.get_vstat(&parent_attrs_);
    if (status == 0) {
        parent_vob_uuid_ = parent.get_vob_uuid();
        std::memset(&vstat_, 0, sizeof vstat_);
        status = get_obj_metadata_db(&vstat_);
    }
    if (status != 0) {
        status_ = status;
        status_message_ += first_error;
        status_message_ += parent.get_error_text();
        return;
    }
    // The database lookup can succeed and still leave a null element oid. That is answered as not
    // found, not as an object with empty metadata.
    if (tbs_oid_eq(&vstat_.vstat.elem_oid, &TBS_OID_NULL)) {
        ts.trace(3, "%s is not in the view database", obj_full_path_.c_str());
        status_ = TNA_E_NOT_FOUND;
        status_message_ += first_error;
        status_message_ += parent.get_error_text();
        return;
    }
    vob_tag_ = parent.get_vob_tag();
    is_vob_root_ = false;
    is_checked_out_ = vstat_.checked_out != 0;
    is_version_controlled_ = true;
    // The name itself has no resolved path, so it is built from the parent's: tag "/v", parent
    // "src" and leaf "a.c" give "/v/src/a.c".
    canonical_path_ = join_canonical(vob_tag_, parent.get_canonical_path()) + "/" + leaf_;
    // A checkout needs no white-out lookup. co_ver_oid_ is not set on this way, so object-oid
    // comes from the database record.
    if (is_checked_out_)
        return;
    bool_t hijacked = 0;
    status = ns_lookup_white_out(&parent.get_obj_handle(), leaf_.c_str(), &hijacked);
    if (status != 0) {
        append_message(kRowViewHidden, obj_full_path_.c_str(),
                       TNAgent_Metadata::status_text(status).c_str());
        // The message is made from the raw name-space status first; status_ gets the mapped one.
        // Being non-zero, it keeps the fields filled above out of the reply.
        status_ = TNAgent_Util::map_db_status(status);
        return;
    }
    is_hijacked_ = hijacked != 0;
    // Past this point exactly one of the two flags is true: what the white-out lookup does not
    // call hijacked is reported as eclipsed.
    is_eclipsed_ = !is_hijacked_;
}

std::string &TNAgent_Getmetadata::get_response(std::string &out)
{
    return common_response(out, [this](QvXmlDoc &doc) {
        if (view_root_) {
            doc.add_text_element("type", "view");
            doc.add_text_element("is-zpm", flag_text(view_->is_zpm_view()));
            doc.add_text_element("view-uuid", view_->get_view_uuid());
            doc.add_text_element("shared-cltxt-path", view_->get_cltxt_cache_dir());
            doc.add_text_element("preserve-vob-modified-time", flag_text(view_->get_preserve_vob_mtime() != 0));
            return;
        }
        // After a failure no metadata elements are added, since the fields may be unset or half
        // filled.
        if (status_ != 0)
            return;
        const view_vstat_t &vs = vstat_.vstat;
        doc.add_text_element("is-version-controlled", flag_text(is_version_controlled_));
        doc.add_text_element("is-checked-out", flag_text(is_checked_out_));
        doc.add_text_element("is-hijacked", flag_text(is_hijacked_));
        doc.add_text_element("is-eclipsed", flag_text(is_eclipsed_));
        doc.add_text_element("last-modified-time", time_text(vs.fstat.mtime));
        doc.add_text_element("access-time", time_text(vs.fstat.atime));
        doc.add_text_element("creation-time", time_text(vs.fstat.ctime));
        doc.add_text_element("element-oid", TNAgent_Util::oid_text(vs.elem_oid));
        bool have_co = !tbs_oid_eq(&co_ver_oid_, &TBS_OID_NULL);
        doc.add_text_element("object-oid", TNAgent_Util::oid_text(have_co ? co_ver_oid_ : vs.obj_oid));
        doc.add_text_element("is-directory", flag_text(vs.fstat.type == 2));
        doc.add_text_element("is-symlink", flag_text(vs.fstat.type == 5));
        // The target is written for symlinks alone. strnlen bounds the read in case the text fills
        // its buffer with no terminating null.
        if (vs.fstat.type == 5)
            doc.add_text_element("symlink-target",
                                 std::string(vstat_.text, strnlen(vstat_.text, sizeof vstat_.text)));
        // A signed 64-bit number needs at most 20 characters and the null, so 32 bytes are enough.
        char size[32];
        std::snprintf(size, sizeof size, "%" PRId64, static_cast<int64_t>(vs.fstat.size));
        doc.add_text_element("size", size);
        doc.add_text_element("vob-tag", vob_tag_);
        doc.add_text_element("is-vob-root", flag_text(is_vob_root_));
        if (!canonical_path_.empty())
            doc.add_text_element("canonical-path", canonical_path_);
    });
}
