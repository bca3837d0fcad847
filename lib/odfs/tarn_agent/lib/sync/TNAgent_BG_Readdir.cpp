#include "odfs/tarn_agent/TNAgent_BG_Readdir.h"

#include <string>

#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TraceScope.h"
#include "odfs/tnadb/tnagent_orla_utls.h"

namespace {
const char *const bg_class = "TNAgent_BG_Readdir";
}

TNAgent_BG_Readdir::TNAgent_BG_Readdir(TNAgent_Readdir_Scoreboard *entry, const tbs_uuid_t &vob,
                                       uint32_t dir_dbid, unsigned hold)
    : TNAgent_Request(TNA_PRIORITY_BACKGROUND), entry_(entry), vob_(vob), dir_dbid_(dir_dbid), hold_(hold)
{
}

TNAgent_BG_Readdir::~TNAgent_BG_Readdir()
{
    TraceScope scope(TNA_SUBSYS_AGENT, bg_class, "~TNAgent_BG_Readdir");
    if (entry_ != nullptr)
        entry_->release();
}

int TNAgent_BG_Readdir::handle_request()
{
    TraceScope scope(TNA_SUBSYS_AGENT, bg_class, "handle_request");
    int status = 0;
    std::string text;
    // A read the database's holder began stores what it reads, as the
    // holder would.
    const tna_db_act_for_hold_scope acting(hold_);
    int outcome = entry_->execute(&status, &text);
    if (outcome != TNA_SB_SUCCESS) {
        char uuid_text[TBS_UUID_STR_SIZE];
        tbs_uuid_to_str(&vob_, uuid_text);
        scope.trace(2, "background readdir(%s:%d) failed (%d): %s", uuid_text, static_cast<int>(dir_dbid_),
                    status, text.c_str());
    }
    // A worker takes 20026 as the order to shut the agent down; a read's own
    // failure must not pass for that.
    if (status == TNA_E_SHUTTING_DOWN && outcome != TNA_SB_CANCELLED)
        status = TNA_E_FAILED;
    return status;
}

void TNAgent_BG_Readdir::cancel_request()
{
    TraceScope scope(TNA_SUBSYS_AGENT, bg_class, "cancel_request");
    entry_->cancel();
}

bool TNAgent_BG_Readdir::is_equivalent(const TNAgent_Request *) const
{
    return false;
}
