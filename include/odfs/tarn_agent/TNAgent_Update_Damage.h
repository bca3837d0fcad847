// Damage an update meets in the view's database: records in the way of an
// object the server sends, dropped so that the server's object takes their
// place, and entries whose records were damaged when an end removed them.
// Each is named in the message and the update log, and the message then
// ends with the advice of a Restore (kRestoreAdvice), once. The update
// still commits: damage of one record never holds the view at its number.
#ifndef ODFS_TARN_AGENT_TNAGENT_UPDATE_DAMAGE_H
#define ODFS_TARN_AGENT_TNAGENT_UPDATE_DAMAGE_H

#include <cstdint>
#include <string>
#include <vector>

#include "odfs/tnadb/tarn_db_vns.h"
#include "tbs/tbs_uuid.h"

class TNAgent_Log_Update;

class TNAgent_Update_Damage {
public:
    // log: the update log (not owned; may be null).
    explicit TNAgent_Update_Damage(TNAgent_Log_Update *log) : log_(log) {}

    // What drop_in_way found: nothing damaged, damaged records dropped, or
    // the directory to hold the object was itself damaged and is gone.
    enum class In_way { none, dropped, parent_gone };
    // Before an object of the stream (object_path, obj_oid) is added under
    // leaf in directory parent_ver_dbid of the VOB vob: drops what of the
    // records in its way is damaged (see tarn_db_drop_damaged_in_way) and
    // names each in *message. *dropped: the names that went, for the caches
    // and the driver to forget. rule: the object is in a load rule, whose
    // directory gone is loaded again at the next update. A failure to look
    // is only traced: the failure that brought the caller here is reported.
    In_way drop_in_way(const tbs_uuid_t &vob, uint32_t parent_ver_dbid, const std::string &leaf,
                       const std::string &object_path, const tbs_oid_t &obj_oid, bool rule, std::string *message,
                       std::vector<tna_db_removed_name> *dropped);
    // An entry an end removed whose record was damaged (r.damaged): named
    // in *message.
    void name_removed(const tna_db_removed_name &r, std::string *message);
    // The damaged records named so far.
    int count() const { return count_; }

private:
    void name(const std::string &text, std::string *message);

    TNAgent_Log_Update *log_;
    int count_ = 0;
};

#endif
