// Tells the driver and the name-space caches to forget an object whose
// directory entry changed; queued on the thread manager's foreground queue
// so that the thread that noticed the change does not wait for the driver.
#ifndef ODFS_TARN_AGENT_TNAGENT_METADATA_BG_FLUSH_H
#define ODFS_TARN_AGENT_TNAGENT_METADATA_BG_FLUSH_H

#include "odfs/tarn_agent/TNAgent_Request.h"
#include "tbs/tbs_uuid.h"

class TNAgent_Metadata_BG_Flush : public TNAgent_Request {
public:
    // kind goes unchanged to the driver's object invalidation.
    TNAgent_Metadata_BG_Flush(const tbs_uuid_t &vob, const tbs_oid_t &oid, int kind);
    ~TNAgent_Metadata_BG_Flush() override;

    // A new flush to queue, or null while an equal one (same VOB, object
    // and kind) made here has not started yet: that one, still to run, sees
    // the change as well.
    static TNAgent_Metadata_BG_Flush *unless_queued(const tbs_uuid_t &vob, const tbs_oid_t &oid, int kind);

    // 0, or 20002/20001 after a failed invalidation (logged).
    int handle_request() override;
    void cancel_request() override;
    bool is_equivalent(const TNAgent_Request *other) const override;
    const char *name() const override { return "metadata flush"; }

    const tbs_uuid_t &vob() const { return vob_; }
    const tbs_oid_t &oid() const { return oid_; }
    int kind() const { return kind_; }

private:
    // Ends the queued mark of unless_queued (once).
    void unmark();

    tbs_uuid_t vob_;
    tbs_oid_t oid_;
    int kind_;
    bool marked_ = false;
};

#endif
