// "Mkelem": the view in line with an element the client tool made on the
// server.
#include "odfs/tarn_agent/TNAgent_Mkelem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "ks/fileutl.h"
#include "ks/fileutl_name.h"
#include "ks/imsg.h"
#include "ns/ns_rpc.h"
#include "odfs/tarn_agent/TNAgent_Metadata.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_Path.h"
#include "odfs/tarn_agent/TNAgent_View_db.h"
#include "odfs/tarn_agent/TraceScope.h"
#include "odfs/xml/qv_xml_elem.h"
#include "tbs/tbs_status.h"

namespace {

const char kClass[] = "TNAgent_Mkelem";

// Rows of the agent library's catalogue.
const int kRowLookupFailed = 33;
const int kRowNoParentDbid = 40;
const int kRowAdoptFailed = 43;
// Row of the tbs catalogue.
const int kTbsRowRemove = 23;

// The kind of invalidation a new element causes in its parent.
const int kInvalMkelem = 11;

// Type words of an attribute block.
const unsigned kTypeFile = 1;
const unsigned kTypeDirectory = 2;
const unsigned kTypeLink = 5;

} // namespace

TNAgent_Mkelem::TNAgent_Mkelem(const std::string &request, QvXmlDoc *doc)
    : TNAgent_AbstractOp(request, doc), new_ver_oid_(TBS_OID_NULL)
{
    supported_version_ = "1";
}

void TNAgent_Mkelem::parse_request()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "parse_request");
    QvXmlElem *root = parse_path_request();
    if (!root)
        return;
    std::string fault = take_replica_uuid(root);
    QvXmlElem *flags = fault.empty() ? root->take_child("mkelem-flags") : nullptr;
    if (fault.empty() && !flags)
        fault = "No mkelem flags";
    if (fault.empty()) {
        // Only the exact "true" sets a flag.
        make_path_ = flags->get_attribute("make-path") == "true";
        checked_out_ = flags->get_attribute("is-checked-out") == "true";
        link_ = flags->get_attribute("is-link") == "true";
        ts.trace(2, "mkelem flags: mkpath=%s, co=%s, link=%s", make_path_ ? "true" : "false",
                 checked_out_ ? "true" : "false", link_ ? "true" : "false");
        fault = take_oid_child(root, "new-ver-oid", "new version oid", &new_ver_oid_);
    }
    if (!fault.empty())
        refuse_request(ts, fault.c_str());
}

int TNAgent_Mkelem::get_obj_metadata_vob(uint32_t *dbid)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "get_obj_metadata_vob");
    uint32_t dir_dbid = 0;
    if (!TNAgent_View_db::obj_oid_to_dbid(&parent_attrs_.obj_oid, replica_uuid_, &dir_dbid)) {
        append_message(kRowNoParentDbid, parent_full_path_.c_str());
        return TNA_E_FAILED;
    }
    *dbid = dir_dbid;
    uint32_t dir_elem_dbid = 0;
    uint32_t elem_dbid = 0;
    uint32_t obj_dbid = 0;
    tarn_vstat_t record;
    std::memset(&record, 0, sizeof record);
    int status = TNAgent_Metadata::lookup_obj(replica_uuid_, &dir_dbid, &dir_elem_dbid, leaf_, &elem_dbid,
                                              &obj_dbid, &record);
    if (status != 0) {
        std::string text = "Error " + std::to_string(static_cast<long>(status));
        append_message(kRowLookupFailed, obj_full_path_.c_str(), text.c_str());
        return status;
    }
    obj_attrs_ = record.vstat;
    obj_vob_uuid_ = replica_uuid_;
    return 0;
}

bool TNAgent_Mkelem::walk_stops_at(const std::string &path)
{
    TNAgent_Metadata md(path, path, false);
    int status = run_resolver(md);
    if (status != 0) {
        status_ = status;
        return false;
    }
    tarn_vstat_t vstat;
    std::memset(&vstat, 0, sizeof vstat);
    md.get_tarn_vstat(&vstat);
    return vstat.checked_out != 0 || md.is_private() || is_versioned_mtype(vstat.vstat.mtype);
}

std::string TNAgent_Mkelem::view_relative_path()
{
    std::string rel = view_->strip_view_root(obj_full_path_);
    char abs[1024];
    // From the second character: the stripped path begins with the
    // separator that followed the view root.
    const char *tail = rel.empty() ? "" : rel.c_str() + 1;
    std::string out = fileutl_make_abs_pn(abs, sizeof abs, tail, "/") ? abs : "/" + std::string(tail);
    TNAgent_Util::to_forward_slashes(out);
    return out;
}

int TNAgent_Mkelem::adopt_path(const std::string &path)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "adopt_path");
    ts.trace(2, "Adopting %s", path.c_str());
    path_ = path;
    int status = divide_path();
    if (status != 0)
        return status;
    bool is_root = false;
    status = check_is_vobroot(&is_root);
    if (status != 0)
        return status;
    if (is_root) {
        ts.trace(1, "cannot adopt VOB root");
        return TNA_E_MISSING;
    }
    status = get_parent_metadata();
    if (status != 0)
        return status;
    uint32_t dir_dbid = 0;
    status = get_obj_metadata_vob(&dir_dbid);
    if (status != 0)
        return status;
    if (obj_attrs_.fstat.type != kTypeDirectory) {
        ts.trace(2, "Not adopting non-directory %s", path.c_str());
        return 0;
    }
    if (ts.is_tracing(2))
        ts.trace(2, "Adopting %s as cover for element %s", path.c_str(),
                 TNAgent_Util::oid_text(obj_attrs_.elem_oid).c_str());
    int rc = ns_adopt_cover_dir(&replica_uuid_, dir_dbid, leaf_.c_str(), &obj_attrs_.elem_oid);
    if (rc != 0) {
        append_message(kRowAdoptFailed, path.c_str(), tbs_strerror(rc));
        return TNAgent_Util::map_db_status(rc);
    }
    return 0;
}

int TNAgent_Mkelem::flush_new_name()
{
    if (!is_oid_null(parent_attrs_.elem_oid))
        return flush_obj_leaf();
    // A view-private parent: the view database holds no server names for
    // it, so only the caches and the driver can hold the old name.
    return flush_obj_name(true, true, false);
}

void TNAgent_Mkelem::process_request()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "process_request");
    parse_request();
    if (!parsed_and_online())
        return;

    const std::string request_path = path_;
    status_ = divide_path();
    if (status_ != 0)
        return;
    std::vector<std::string> flush_list;
    std::vector<std::string> adopt_stack;
    bool parent_read = false;

    if (make_path_) {
        status_ = get_view();
        if (status_ != 0)
            return;
        std::string cur = view_relative_path();
        while (cur.size() > 1 && !walk_stops_at(cur)) {
            flush_list.push_back(cur);
            adopt_stack.push_back(cur);
            std::string parent = TNAgent_Util::parent_path(cur);
            // A parent that is not shorter would walk forever.
            if (parent.size() >= cur.size())
                break;
            cur = parent;
        }
        for (const std::string &p : flush_list) {
            ts.trace(2, "Flushing name %s", p.c_str());
            path_ = p;
            bool is_root = false;
            status_ = check_is_vobroot(&is_root);
            if (status_ != 0)
                return;
            if (is_root)
                break;
            status_ = divide_path();
            if (status_ == 0)
                status_ = get_parent_metadata();
            if (status_ == 0)
                status_ = flush_new_name();
            if (status_ != 0)
                return;
        }
    } else {
        status_ = get_parent_metadata();
        if (status_ != 0)
            return;
        if (link_) {
            obj_attrs_.fstat.type = kTypeLink;
        } else {
            status_ = get_obj_metadata_lyra();
            if (status_ != 0)
                return;
        }
        status_ = get_parent_readdir_done(&parent_read);
        if (status_ == 0)
            status_ = flush_obj_leaf();
        if (status_ != 0)
            return;
        if (obj_attrs_.fstat.type == kTypeDirectory) {
            status_ = get_view();
            if (status_ != 0)
                return;
            adopt_stack.push_back(view_relative_path());
        }
    }

    if (!flush_changed_parent(ts, kInvalMkelem))
        return;

    // The highest directory first: each one is adopted inside its already
    // adopted parent.
    while (!adopt_stack.empty()) {
        status_ = adopt_path(adopt_stack.back());
        adopt_stack.pop_back();
        if (status_ != 0)
            return;
    }

    path_ = request_path;
    status_ = divide_path();
    // The parent fields may still be another path's (the last adopted, or
    // none when the walk stopped at once).
    if (status_ == 0)
        status_ = get_parent_metadata();
    uint32_t dir_dbid = 0;
    if (status_ == 0)
        status_ = get_obj_metadata_vob(&dir_dbid);
    if (status_ != 0)
        return;

    if (make_path_) {
        TNAgent_Metadata md(TNAgent_Util::parent_path(view_relative_path()), path_, true);
        status_ = run_resolver(md);
        if (status_ != 0)
            return;
        TNAgent_Metadata::readdir_in_background(md.get_vob_uuid(), md.get_obj_handle().dbid);
    } else if (parent_read) {
        TNAgent_Metadata::readdir_in_background(replica_uuid_, parent_attrs_.obj_oid);
    }

    if (checked_out_ || link_)
        return;

    status_ = get_view();
    if (status_ != 0)
        return;
    // The private file is reached below the view root without following a
    // link, through its directory opened once: one among its directories
    // is refused, and no rename or link meanwhile sends the removal to a
    // file outside the view.
    TNAgent_View_Path::Fd dir;
    std::string leaf;
    const int dir_err = open_obj_dir(false, &dir, &leaf);
    if (dir_err != ENOENT && refused_obj_dir(dir_err))
        return;
    // The file as the operation finds it, before anything reads it: only
    // this file, unchanged, is removed below, never one an editor saved or
    // wrote after this look.
    struct stat seen;
    int seen_err = ENOENT;
    if (dir.valid()) {
        TNAgent_View_Path::at_step("checked", dir.get());
        seen_err = TNAgent_View_Path::see_at(dir.get(), leaf, &seen) == 0 ? 0 : errno;
    }
    if (seen_err != ENOENT && refused_obj_dir(seen_err))
        return;
    // The file is the new version's bytes (or, with no new version, the
    // bytes of the version the view selects for the new element: the
    // attribute block looked up above) only when the server's version
    // holds them: it is fetched into the cache, and the file goes only
    // while it holds those very bytes and nobody writes it.
    const tbs_oid_t &ver = is_oid_null(new_ver_oid_) ? obj_attrs_.obj_oid : new_ver_oid_;
    if (seen_err == 0 && seen.st_nlink != 0 && S_ISREG(seen.st_mode)) {
        if (ts.is_tracing(2))
            ts.trace(2, "removing '%s' as ver oid %s", obj_full_path_.c_str(), TNAgent_Util::oid_text(ver).c_str());
        const int err = remove_as_version(dir.get(), leaf, seen, ver, obj_attrs_, "make-element", kTbsRowRemove);
        if (err != ENOENT)
            return;
    }
    if (obj_attrs_.fstat.type == kTypeFile) {
        // No one waits for this fetch; a failure is the first open's to
        // report.
        queue_background_fetch(replica_uuid_, obj_attrs_.obj_oid);
    }
}

std::string &TNAgent_Mkelem::get_response(std::string &out)
{
    return common_response(out);
}
