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

void TNAgent_Checkin::checkin_object()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "checkin_object");
    status_ = resolve_object_db();
    if (status_ != 0)
        return;

    const bool is_dir = obj_attrs_.fstat.type == kTypeDirectory;
    // The file's directory is opened once, below the view root and through
    // no link; the removal acts through it, so a directory renamed or
    // swapped for a link meanwhile cannot send it to a file elsewhere.
    TNAgent_View_Path::Fd dir;
    std::string leaf;
    // A directory that is not there holds no file: as a file already gone.
    const int dir_err = is_dir ? 0 : open_obj_dir(false, &dir, &leaf);
    if (dir_err != ENOENT && refused_obj_dir(dir_err))
        return;
    // The view's file as the check-in finds it, before anything reads it:
    // the last step removes this file only, unchanged, never one an editor
    // saved or wrote after this look. Nothing there: nothing to remove (a
    // retried check-in finds it gone).
    struct stat seen;
    int seen_err = ENOENT;
    if (dir.valid()) {
        TNAgent_View_Path::at_step("checked", dir.get());
        seen_err = TNAgent_View_Path::see_at(dir.get(), leaf, &seen) == 0 ? 0 : errno;
    }
    // Only a regular file of the view's own is taken for the version: a
    // link (to a file anywhere) or any other kind stays, and says why.
    if (!is_dir && seen_err != ENOENT &&
        refused_obj_dir(seen_err != 0 ? seen_err : TNAgent_View_Path::not_regular(seen.st_mode)))
        return;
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
    // The file is the new version's bytes (or, with no new version, the
    // bytes of the version the view now selects) only when the server's
    // version holds them: it is fetched, and the file goes only while it
    // holds those very bytes and nobody writes it.
    const tbs_oid_t &ver = is_oid_null(new_ver_oid_) ? attrs.obj_oid : new_ver_oid_;
    if (seen_err == 0) {
        status_ = get_view();
        if (status_ != 0)
            return;
        // Removed, or kept with the reason; gone meanwhile: as below.
        if (remove_as_version(dir.get(), leaf, seen, ver, attrs, "check-in", kTbsRowUnlink) != ENOENT)
            return;
    }
    ts.trace(3, "%s already removed", obj_full_path_.c_str());
    // Nothing fetched: the version is read into the cache in the
    // background, as a read would.
    if (!is_oid_null(ver)) {
        status_ = get_view();
        if (status_ != 0)
            return;
        int fetched = queue_background_fetch(md.get_vob_uuid(), ver);
        ts.trace(3, "background fetch of the version: %d", fetched);
    }
}
