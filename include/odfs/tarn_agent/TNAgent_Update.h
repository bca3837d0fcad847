// "Update": brings the whole view (on its own thread, TNAgent_Async_Update)
// or a list of paths (surgical, in the request thread) up to date with the
// server's update stream, applied by the update listeners; whole-view
// updates write an update log. Also the process-wide count of the running
// update's background cleartext prefetches, which the update's end waits
// for.
#ifndef ODFS_TARN_AGENT_TNAGENT_UPDATE_H
#define ODFS_TARN_AGENT_TNAGENT_UPDATE_H

#include <string>
#include <vector>

#include "odfs/tarn_agent/TNAgent_AbstractOp.h"
#include "odfs/tarn_agent/TNAgent_Request_Thread.h"
#include "odfs/xdr/tarn_xdr.h"

class RClient_Update_Listener;
class TNAgent_Log_Update;
class View_Update;

class TNAgent_Update : public TNAgent_AbstractOp {
public:
    // From a client request.
    TNAgent_Update(const std::string &request, QvXmlDoc *doc);
    // Surgical update of one path into a load scope (after a name-space
    // change).
    TNAgent_Update(const std::string &path, const tarn_scope_t &scope);
    // Surgical update of a list of paths (empty: an operation that only
    // holds the update slot).
    explicit TNAgent_Update(const std::vector<std::string> &paths);
    // The update thread's copy: every field, and a log writer of its own on
    // the same log path.
    TNAgent_Update(const TNAgent_Update &other);
    ~TNAgent_Update() override;

    void parse_request();
    void process_request() override;
    std::string &get_response(std::string &out) override;

    bool queue_view_update(unsigned *gn);
    void do_view_update(bool restore);
    void end_view_update();
    void do_surgical_update();
    void init_log();
    void log_start_update();
    void log_end_update();

    // What the listeners read.
    TNAgent_Log_Update *get_log() const { return log_; }
    int get_hijack_treatment() const { return hijack_treatment_; }
    int get_preserve() const { return preserve_; }
    int get_force() const { return force_; }
    int get_resume() const { return resume_; }
    int get_ondemand() const { return ondemand_; }
    int is_surgical() const { return surgical_; }
    const std::vector<std::string> &get_update_paths() const { return paths_; }
    const tarn_scope_t &get_surgical_scope() const { return surgical_scope_; }

    // ---- the running update's background cleartext prefetches ----------
    // At most this many prefetches are outstanding at once. The stream
    // delivers objects far faster than they are fetched: an unbounded
    // queue holds one request per file of the update. A version not
    // prefetched is fetched when it is first read.
    static constexpr int kMaxCltxtPrefetches = 256;
    // One more outstanding prefetch (before it is queued).
    static void cltxt_fetch_started();
    // One fewer; wakes the update's end when it waits and none is left.
    static void cltxt_fetch_finished();
    static int cltxt_outstanding();
    // Clears the waiting flag (at the start of an update).
    static void reset_cltxt_waiting();
    // Sets the waiting flag and waits until no prefetch is outstanding.
    static void wait_for_cltxt_fetches();
    // A failed prefetch's status (under the prefetch mutex).
    void set_bg_cltxt_status(int status);
    int get_bg_cltxt_status() const;

protected:
    // Runs the command and takes its result into the status and message:
    // the server's own status for a failure it reported, 30013 when the
    // listener stopped the stream, else the listener's status; the
    // listener's message is appended in every case.
    void run_view_update(View_Update &cmd, RClient_Update_Listener &listener);
    // One pass of a whole-view update: the request, the stream and the
    // commit. *again when it committed and left load rules to be asked
    // whole (refused names that may fit now, a directory brought without
    // its entries).
    void update_pass(bool restore, bool *again);
    // False with the status and message set while a stopped Restore's
    // record is in the view's storage.
    bool refuse_while_restore_pending();
    // Damaged entries the last pass's commit removed.
    int damaged_pass_ = 0;
    // The last pass committed whole but for names it refused (past the
    // path limit), which its message names: the view is the server's
    // everywhere else.
    bool refused_only_ = false;

    TNAgent_Log_Update *log_ = nullptr;
    int hijack_treatment_ = 0;
    int preserve_ = 0;
    int force_ = 0;
    int resume_ = 0;
    int ondemand_ = 0;
    int surgical_ = 0;
    std::vector<std::string> paths_;
    tarn_scope_t surgical_scope_;
    int bg_cltxt_status_ = 0;
};

// The thread of a whole-view update: runs do_view_update on its copy of
// the operation; its destructor ends the view's update and deletes the copy.
class TNAgent_Async_Update : public TNAgent_Request_Thread {
public:
    explicit TNAgent_Async_Update(TNAgent_Update *copy);
    ~TNAgent_Async_Update() override;
    int execute() override;

private:
    TNAgent_Update *update_;
};

#endif
