// The client of the lock manager.
#include "dbengine/eng_lmc.h"

#include "dbengine/eng_core.h"
#include "dbengine/eng_error.h"

namespace {

// A message without body or reply. Only the kind is recorded: no connection
// to a lock manager is ever made (the shared modes are refused at open).
int lm_send_plain(int kind) {
    eng_task->lm.last_kind = kind;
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
