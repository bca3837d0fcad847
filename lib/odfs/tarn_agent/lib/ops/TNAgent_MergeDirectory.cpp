// "MergeDirectory": the view in line with a merge the client tool made into
// a directory on the server.
#include "odfs/tarn_agent/TNAgent_MergeDirectory.h"

#include "odfs/tarn_agent/TNAgent_Metadata.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TraceScope.h"

namespace {

const char kClass[] = "TNAgent_MergeDirectory";

// The kind of invalidation a merge causes in the directory.
const int kInvalMerge = 27;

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
    bool is_root = false;
    if (!parsed_and_online(&is_root))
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
        status_ = set_parent_full_path(path_);
        if (status_ == 0)
            status_ = get_parent_metadata();
        if (status_ != 0)
            return;
        if (!flush_changed_parent(ts, kInvalMerge))
            return;
    }
    // A failure here leaves its message; the directory is still re-read.
    clean_removed_load_rules();
    path_dir_update(false, true);
}

std::string &TNAgent_MergeDirectory::get_response(std::string &out)
{
    return common_response(out);
}
