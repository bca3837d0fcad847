// "Checkin": the view in line with a check-in the client tool made on the
// server.
#include "odfs/tarn_agent/TNAgent_Checkin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "ks/imsg.h"
#include "odfs/tarn_agent/TNAgent_Cleartext.h"
#include "odfs/tarn_agent/TNAgent_Metadata.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_Path.h"
#include "odfs/tarn_agent/TraceScope.h"
#include "odfs/xml/qv_xml_elem.h"
#include "tbs/tbs_status.h"

namespace
{

const char kClass[] = "TNAgent_Checkin";

// Rows of the tbs catalogue.
const int kTbsRowUnlink = 22;

// The kind of invalidation a check-in causes.
const int kInvalCheckin = 13;

// File type of a directory in an attribute block.
const unsigned kTypeDirectory = 2;

} // namespace

TNAgent_Checkin::TNAgent_Checkin(const std::string &request, QvXmlDoc *doc)
    : TNAgent_AbstractOp(request, doc), new_ver_oid_(TBS_OID_NULL)
{
    supported_version_ = "1";
}

void TNAgent_Checkin::parse_request()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "parse_request");
    QvXmlElem *root = parse_path_request();
    if (!root)
        return;
    std::string fault = take_replica_uuid(root);
    if (fault.empty())
        fault = take_oid_child(root, "new-ver-oid", "new version oid", &new_ver_oid_);
    if (!fault.empty())
        refuse_request(ts, fault.c_str());
}

void TNAgent_Checkin::process_request()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "process_request");
    parse_request();
    bool is_root = false;
    if (!parsed_and_online(&is_root))
        return;
    if (is_root)
        checkin_vob_root();
    else
        checkin_object();
}

std::string &TNAgent_Checkin::get_response(std::string &out)
{
    return common_response(out);
}

void TNAgent_Checkin::checkin_vob_root()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "checkin_vob_root");
    // check_is_vobroot left the root's own block in the parent fields.
    status_ = set_root_checkout(TBS_OID_NULL, kInvalCheckin);
    if (status_ != 0)
        return;
    TNAgent_Metadata md(path_, path_, true);
    status_ = run_resolver(md);
    if (status_ != 0)
        return;
    TNAgent_Metadata::readdir_in_background(md.get_vob_uuid(), md.get_obj_handle().dbid);
}

bool TNAgent_Checkin::adopted_before(TNAgent_Cleartext &cltxt)
{
    // An earlier attempt of this check-in that failed after adopting the
    // file (adopt removes it once the version is cached) leaves no file and
    // the version cached; adopting again would fail for the missing file.
    bool in_cache = false;
    return cltxt.check_cache(&in_cache) == 0 && in_cache;
}

void TNAgent_Checkin::checkin_object()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "checkin_object");
    status_ = resolve_object_db();
    if (status_ != 0)
        return;

    const bool is_dir = obj_attrs_.fstat.type == kTypeDirectory;
    // The file's directory is opened once, below the view root and through
    // no link; adopting and removing the file act through it, so a
    // directory renamed or swapped for a link meanwhile cannot send either
    // to a file elsewhere.
    TNAgent_View_Path::Fd dir;
    std::string leaf;
    // A directory that is not there holds no file: as a file already gone.
    const int dir_err = is_dir ? 0 : open_obj_dir(false, &dir, &leaf);
    if (dir_err != ENOENT && refused_obj_dir(dir_err))
        return;
    // The view's file as the check-in finds it, before anything reads it:
    // the last step removes this file only, unchanged, never one an editor
    // saved or wrote after this look. Nothing there: nothing to remove.
    struct stat seen;
    int seen_err = ENOENT;
    if (dir.valid()) {
        TNAgent_View_Path::at_step("checked", dir.get());
        seen_err = TNAgent_View_Path::see_at(dir.get(), leaf, &seen) == 0 ? 0 : errno;
    }
    if (seen_err != 0)
        std::memset(&seen, 0, sizeof seen);
    // With no new version to cache, the file's bytes as seen are kept
    // aside for the removal to compare.
    TNAgent_View_Path::Fd seen_copy;
    if (!is_dir && is_oid_null(new_ver_oid_) && seen_err == 0 && S_ISREG(seen.st_mode) &&
        !took_seen_copy(dir.get(), leaf, seen, "check-in", kTbsRowUnlink, &seen_copy))
        return;
    // The file becomes the new version's contents only once the resolve
    // below gave the version's size, which tells the bytes the client tool
    // sent the server from a save that landed before the look.
    bool adopts = false;
    if (!is_dir && !is_oid_null(new_ver_oid_)) {
        TNAgent_Cleartext cltxt(replica_uuid_, new_ver_oid_, view_->get_cltxt_cache_dir(), nullptr);
        if (seen_err == ENOENT && adopted_before(cltxt)) {
            ts.trace(3, "%s already adopted", obj_full_path_.c_str());
        } else if (!dir.valid()) {
            refused_obj_dir(ENOENT);
            return;
        } else if (seen_err != ENOENT &&
                   refused_obj_dir(seen_err != 0 ? seen_err : TNAgent_View_Path::not_regular(seen.st_mode))) {
            // Only a regular file of the view's own becomes the version's
            // contents: a link (to a file anywhere) would put another
            // file's bytes in the cache. A file already gone is adopt's to
            // report.
            return;
        } else {
            adopts = true;
        }
    }
    bool was_read = false;
    if (is_dir) {
        status_ = get_obj_readdir_done(&was_read);
        if (status_ != 0)
            return;
    }
    status_ = flush_metadata(kInvalCheckin);
    if (status_ != 0)
        return;

    TNAgent_Metadata md(path_, path_, true);
    status_ = run_resolver(md);
    if (status_ != 0)
        return;
    view_vstat_t attrs;
    std::memset(&attrs, 0, sizeof attrs);
    md.get_vstat(&attrs);

    if (is_dir) {
        status_ = set_dir_co_ver_oid(md.get_vob_uuid(), attrs.obj_oid, TBS_OID_NULL);
        if (status_ == 0 && was_read)
            TNAgent_Metadata::readdir_in_background(md.get_vob_uuid(), md.get_obj_handle().dbid);
        return;
    }
    // The cached version as adopting left it, opened through the cache
    // directory adopting went through, for the removal to compare.
    TNAgent_View_Path::Fd cached;
    if (adopts &&
        !adopted_new_version(new_ver_oid_, dir.get(), leaf, seen, attrs, "check-in", kTbsRowUnlink, &cached))
        return;

    // adopt removes the private file itself when the version is already in
    // the cache, and a retried check-in finds it gone: either way the file
    // is no longer in the view, which is what this step is for.
    const int err = !dir.valid() ? ENOENT
                    : remove_seen_file(dir.get(), leaf, seen, new_ver_oid_, seen_copy.get(), "check-in",
                                       kTbsRowUnlink, cached.get());
    if (err != 0 && err != ENOENT)
        return;
    if (err == ENOENT)
        ts.trace(3, "%s already removed", obj_full_path_.c_str());
    if (is_oid_null(new_ver_oid_) && !is_oid_null(attrs.obj_oid)) {
        status_ = get_view();
        if (status_ != 0)
            return;
        int fetched = queue_background_fetch(md.get_vob_uuid(), attrs.obj_oid);
        ts.trace(3, "background fetch of the selected version: %d", fetched);
    }
}
