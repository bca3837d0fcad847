// "MergeDirectory": the view in line with a merge the client tool made into
// a directory on the server.
#include "odfs/tarn_agent/TNAgent_MergeDirectory.h"

#include "odfs/tarn_agent/TNAgent_Metadata.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_Path.h"
#include "odfs/tarn_agent/TraceScope.h"

namespace {

const char kClass[] = "TNAgent_MergeDirectory";

const int kRowParseError = 7;

// The kind of invalidation a merge causes in the directory.
const int kInvalMerge = 27;

std::string view_path(const std::string &vob_tag, const std::string &canonical)
{
    if (canonical.empty() || canonical == "/")
        return vob_tag;
    if (canonical[0] == '/')
        return vob_tag + canonical;
    return vob_tag + "/" + canonical;
}

} // namespace

TNAgent_MergeDirectory::TNAgent_MergeDirectory(const std::string &request, QvXmlDoc *doc)
    : TNAgent_AbstractOp(request, doc)
{
    supported_version_ = "1";
}

void TNAgent_MergeDirectory::parse_request()
{
    QvXmlElem *root = parse_validate_request(true);
    if (!root)
        return;
    parse_namespace_items(root, true, true, false, false, false);
}

void TNAgent_MergeDirectory::process_request()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "process_request");
    parse_request();
    if (status_ != 0)
        return;
    if (!require_online())
        return;
    bool is_root = false;
    status_ = check_is_vobroot(&is_root);
    if (status_ != 0)
        return;
    if (is_root) {
        // check_is_vobroot left the root's own block in the parent fields:
        // the root element itself is flushed.
        status_ = flush_parent_elem(kInvalMerge);
        if (status_ != 0)
            return;
    } else {
        status_ = get_view();
        if (status_ != 0)
            return;
        std::string dir_full;
        status_ = TNAgent_View_Path::join(view_->get_view_root(), path_, dir_full);
        if (status_ != 0) {
            append_message(kRowParseError, request_text_.c_str());
            return;
        }
        parent_full_path_ = dir_full;
        status_ = get_parent_metadata();
        if (status_ != 0)
            return;
        if (ts.is_tracing(2))
            ts.trace(2, "Flushing element %s", TNAgent_Util::oid_text(parent_attrs_.elem_oid).c_str());
        if (flush_parent_elem(kInvalMerge) != 0) {
            status_ = 1;
            return;
        }
    }
    // A failure here leaves its message; the directory is still re-read.
    clean_removed_load_rules();

    TNAgent_Metadata md(path_, path_, false);
    status_ = md.run();
    if (status_ != 0) {
        status_message_ += md.get_error_text();
        return;
    }
    namespace_change_dir_update(md.get_vob_uuid(), md.get_obj_handle().dbid,
                                view_path(md.get_vob_tag(), md.get_canonical_path()), true);
}

std::string &TNAgent_MergeDirectory::get_response(std::string &out)
{
    return common_response(out);
}
