#include "odfs/tarn_agent/TNAgent_Update_Damage.h"

#include "odfs/tarn_agent/TNAgent_Log_Update.h"
#include "odfs/tarn_agent/TNAgent_Metadata.h"
#include "odfs/tarn_agent/TNAgent_View_db.h"
#include "odfs/tarn_agent/TNAgent_msgs.h"
#include "odfs/tarn_agent/TraceScope.h"
#include "tbs/tbs_status.h"

namespace {

const char *const kClass = "TNAgent_Update_Damage";

// The path of a removed entry as the records of the directories above it
// still tell it: the VOB's tag, their names, its own; "..." stands for the
// directory when they no longer tell it.
std::string removed_path(const tna_db_removed_name &r)
{
    const std::string name = (r.name.empty() ? "..." : r.name) + (r.below.empty() ? "" : "/" + r.below);
    const bool known_vob = tbs_uuid_cmp(&r.vob, &TBS_UUID_NULL) != 0;
    const uint32_t vob = known_vob ? TNAgent_View_db::vob_handle(r.vob) : 0;
    uint32_t node = 0;
    vob_mtype_t mtype = 0;
    std::string dir;
    if (vob == 0 || tbs_oid_cmp(&r.dir_oid, &TBS_OID_NULL) == 0 ||
        !TNAgent_View_db::obj_oid_to_dbid_mtype(&r.dir_oid, r.vob, &node, &mtype) || node == 0 ||
        !TNAgent_Metadata::stored_path_below_root(vob, node, &dir))
        return ".../" + name;
    return TNAgent_Metadata::vob_tag_path(r.vob) + dir + "/" + name;
}

} // namespace

void TNAgent_Update_Damage::name(const std::string &text, std::string *message)
{
    if (log_ != nullptr)
        log_->log_error(text);
    *message += text + "\n";
    count_++;
}

TNAgent_Update_Damage::In_way TNAgent_Update_Damage::drop_in_way(const tbs_uuid_t &vob, uint32_t parent_ver_dbid,
                                                                const std::string &leaf,
                                                                const std::string &object_path,
                                                                const tbs_oid_t &obj_oid, bool rule,
                                                                std::string *message,
                                                                std::vector<tna_db_removed_name> *dropped)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "drop_in_way");
    int parent_gone = 0;
    const int status = tarn_db_drop_damaged_in_way(TNAgent_View_db::vob_handle(vob), parent_ver_dbid, leaf.c_str(),
                                                   &obj_oid, dropped, &parent_gone);
    if (status != 0) {
        ts.trace(1, "Can't look for damage in the way of %s: %s", object_path.c_str(), tbs_strerror(status));
        return In_way::none;
    }
    if (dropped->empty())
        return In_way::none;
    for (tna_db_removed_name &r : *dropped) {
        std::string text;
        if (r.name.empty() && r.below.empty())
            text = "The database record of the object the server sends as \"" + object_path +
                   "\" is damaged: the server's took its place.";
        else if (parent_gone && r.below.empty())
            text = "The database record of the directory \"" + removed_path(r) +
                   "\" is damaged: it was removed from the view" +
                   (rule ? " and is loaded again at the next update." : ".");
        else if (r.below.empty())
            text = "The database record of the entry \"" + removed_path(r) +
                   "\" is damaged: the server's took its place.";
        else
            text = "The database record of the entry \"" + removed_path(r) +
                   "\" is damaged: its name was removed from the view.";
        name(text, message);
        // Named here: the caches and the driver only forget it.
        r.damaged = false;
    }
    if (message->find(kRestoreAdvice) == std::string::npos)
        *message += kRestoreAdvice;
    return parent_gone ? In_way::parent_gone : In_way::dropped;
}

void TNAgent_Update_Damage::name_removed(const tna_db_removed_name &r, std::string *message)
{
    // The end removed its name and went on: a damaged entry must not hold
    // the view at its number. The update still fails, naming it; the next
    // one is not stopped by it.
    name("The database record of the removed entry \"" + removed_path(r) +
             "\" is damaged: its name was removed from the view.",
         message);
    if (message->find(kRestoreAdvice) == std::string::npos)
        *message += kRestoreAdvice;
}
