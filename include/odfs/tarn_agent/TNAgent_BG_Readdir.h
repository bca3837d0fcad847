// A directory read queued on the thread manager's background list. It holds
// the readdir board entry made by the metadata layer, so foreground readers
// of the same directory that arrive meanwhile follow it; deleting the item
// releases the entry, after which a new read of the directory runs again.
#ifndef ODFS_TARN_AGENT_TNAGENT_BG_READDIR_H
#define ODFS_TARN_AGENT_TNAGENT_BG_READDIR_H

#include <cstdint>

#include "odfs/tarn_agent/TNAgent_Request.h"
#include "odfs/tarn_agent/TNAgent_Scoreboard.h"
#include "tbs/tbs_uuid.h"

class TNAgent_BG_Readdir : public TNAgent_Request {
public:
    // Takes over the caller's reference to the entry. hold: the token of
    // the database's hold the read is done for (tna_db_hold_token), 0 for
    // none.
    TNAgent_BG_Readdir(TNAgent_Readdir_Scoreboard *entry, const tbs_uuid_t &vob, uint32_t dir_dbid,
                       unsigned hold = 0);
    ~TNAgent_BG_Readdir() override;

    // Runs the read; the read's status.
    int handle_request() override;
    // Marks the entry cancelled, waking its followers.
    void cancel_request() override;
    bool is_equivalent(const TNAgent_Request *other) const override;
    const char *name() const override { return "background readdir"; }

private:
    TNAgent_Readdir_Scoreboard *entry_;
    tbs_uuid_t vob_;
    uint32_t dir_dbid_;
    unsigned hold_;
};

#endif
