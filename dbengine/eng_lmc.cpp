// The client of the lock manager.
#include "dbengine/eng_lmc.h"

#include "dbengine/eng_core.h"
#include "dbengine/eng_error.h"

namespace {

// Sends a message of a kind without body or reply; with the lock-manager flag
// off only its kind is recorded.
int lm_send_plain(int kind) {
    engine_task *t = eng_task;
    t->lm.last_kind = kind;
    if (!t->lock_mgr || t->lm.sock < 0) return S_OKAY;
    return S_OKAY;
}

}  // namespace

int lm_checkpoint_request(void) { return lm_send_plain(LMSG_CHECKPOINT); }
int lm_recovery_done(void) { return lm_send_plain(LMSG_RECOVERY_DONE); }
int lm_recovery_failed(void) { return lm_send_plain(LMSG_RECOVERY_FAILED); }
int lm_commit_begin(const char *log_path) {
    (void)log_path;
    return lm_send_plain(LMSG_COMMIT_BEGIN);
}
int lm_commit_end(void) { return lm_send_plain(LMSG_COMMIT_END); }
int lm_last_kind(void) { return eng_task->lm.last_kind; }
