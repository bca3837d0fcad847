// The scoreboard lets equal expensive requests (directory reads, cleartext
// fetches) share one run. A caller wraps its request in a board entry; when
// an equivalent request is already on the board, the new entry follows it:
// it does not run its own request but waits for the first one and takes
// over its outcome, status and error text (a request type may ask for a
// run of its own once the equivalent one has ended). A background caller
// whose request is already on the board is dropped. Each request type has a board
// of its own (one per template instance).
//
// Locks: an entry's mutex guards only its outcome, link and waits; it is
// never held while the request runs, so a runner that needs the name-space
// mutex cannot deadlock with a follower that holds it. The board mutex
// guards the board and every reference count; an entry's mutex may be
// taken briefly under it, never the other way round.
//
// A run queued for a pool worker has not begun until a worker is free, and
// pool workers may wait for the name-space mutex: a follower that holds that
// mutex asks to run an unstarted run itself (run_unstarted) instead of
// waiting for a worker. Whoever begins a run first runs it; the other waits
// for its outcome.
#ifndef ODFS_TARN_AGENT_TNAGENT_SCOREBOARD_H
#define ODFS_TARN_AGENT_TNAGENT_SCOREBOARD_H

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_msgs.h"
#include "odfs/tarn_agent/TraceScope.h"
#include "odfs/tnadb/tarn_db_vns.h"
#include "tbs/tbs_uuid.h"

// Outcomes of a board entry.
enum { TNA_SB_PENDING = 0, TNA_SB_SUCCESS = 1, TNA_SB_CANCELLED = 2, TNA_SB_FAILURE = 3 };

// A request the scoreboard can share. Entries delete requests as their
// concrete type, so the destructor is not virtual (and not public here);
// concrete request types are final.
class TNAgent_Scoreboard_Request {
public:
    explicit TNAgent_Scoreboard_Request(int background_flag) : background(background_flag) {}

    // Runs the work: writes its status, appends its error text to *text on
    // failure; TNA_SB_SUCCESS or TNA_SB_FAILURE.
    virtual int execute(int *status, std::string *text) = 0;
    // Equivalent requests must have equal keys; unequal keys are never
    // compared.
    virtual uint32_t get_key1() const = 0;
    // The status of the last run.
    virtual int get_key2() const = 0;
    // The error text of the last run.
    virtual std::string describe() const = 0;
    // Whether one run serves both.
    virtual bool equivalent(const TNAgent_Scoreboard_Request *other) const = 0;
    // Work the runner does after its outcome is published and no entry lock
    // is held (cache invalidations that may take the name-space mutex).
    virtual void after_publish() {}
    // Whether a new caller may take over the outcome of an equivalent run
    // that has already ended but is still held on the board. Not when the
    // caller may have changed what the run read since: it needs a run of
    // its own.
    virtual bool shares_ended_run() const { return true; }

    int background;

protected:
    TNAgent_Scoreboard_Request(const TNAgent_Scoreboard_Request &) = default;
    TNAgent_Scoreboard_Request &operator=(const TNAgent_Scoreboard_Request &) = default;
    ~TNAgent_Scoreboard_Request() = default;
};

template <class Req>
class TNAgent_Scoreboard {
public:
    // A new entry for the request (owned from now on). Null when a
    // background caller's equivalent is already on the board: the request
    // is then deleted and must not be used.
    static TNAgent_Scoreboard *create(Req *request, bool background)
    {
        TraceScope scope(TNA_SUBSYS_AGENT, "TNAgent_Scoreboard", "create");
        TNAgent_Scoreboard *entry = new TNAgent_Scoreboard(request);
        if (!entry->check_duplicate(background)) {
            entry->release();
            return nullptr;
        }
        return entry;
    }

    // Puts the entry on the board or makes it follow an equivalent one;
    // false (entry not placed) for a background caller with an equivalent.
    bool check_duplicate(bool background)
    {
        TraceScope scope(TNA_SUBSYS_AGENT, "TNAgent_Scoreboard", "check_duplicate");
        Board &b = board();
        std::lock_guard<std::recursive_mutex> hold(b.mutex);
        const uint32_t key = request_->get_key1();
        auto range = b.entries.equal_range(key);
        for (auto it = range.first; it != range.second; ++it) {
            TNAgent_Scoreboard *other = it->second;
            scope.trace(4, "comparing %p(%u) to %p(%u)", static_cast<void *>(other->request_),
                        other->request_->get_key1(), static_cast<void *>(request_), key);
            if (other->request_->equivalent(request_)) {
                if (!request_->shares_ended_run() && other->has_run())
                    continue;
                if (background)
                    return false;
                reference(other);
                return true;
            }
        }
        b.entries.emplace_hint(range.second, key, this);
        on_board_ = true;
        return true;
    }

    // This entry follows first (under the board mutex).
    void reference(TNAgent_Scoreboard *first)
    {
        TraceScope scope(TNA_SUBSYS_AGENT, "TNAgent_Scoreboard", "reference");
        std::lock_guard<std::recursive_mutex> hold(board().mutex);
        {
            std::lock_guard<std::mutex> own(mutex_);
            first_ = first;
        }
        first->refcnt_ += 1;
        first->maxref_ = std::max(first->maxref_, first->refcnt_);
        scope.trace(4, "referencing %p now refcnt %d", static_cast<void *>(first), first->refcnt_);
    }

    // Runs the request, or waits for the first entry's run and copies its
    // outcome, status and text. A follower of a cancelled run gets 20026.
    // With run_unstarted, a follower whose first entry's run has not begun
    // runs it here.
    int execute(int *status, std::string *text, bool run_unstarted = false)
    {
        TraceScope scope(TNA_SUBSYS_AGENT, "TNAgent_Scoreboard", "execute");
        scope.trace(4, "executing %p", static_cast<void *>(this));
        TNAgent_Scoreboard *first;
        {
            std::lock_guard<std::mutex> own(mutex_);
            first = first_;
        }
        if (first != nullptr) {
            int outcome = run_unstarted && first->begin_run() ? first->run(nullptr, nullptr)
                                                              : first->wait_until_done();
            {
                std::lock_guard<std::mutex> own(mutex_);
                outcome_ = outcome;
            }
            cond_.notify_all();
            return finished(outcome, status, text);
        }
        // Cancelled, run, or begun by a follower: the request does not run
        // again.
        if (!begin_run())
            return finished(wait_until_done(), status, text);
        return run(status, text);
    }

    // The run has ended with its outcome (not cancelled, not pending).
    bool has_run()
    {
        std::lock_guard<std::mutex> own(mutex_);
        return outcome_ == TNA_SB_SUCCESS || outcome_ == TNA_SB_FAILURE;
    }

    int wait_until_done()
    {
        TraceScope scope(TNA_SUBSYS_AGENT, "TNAgent_Scoreboard", "wait_until_done");
        std::unique_lock<std::mutex> own(mutex_);
        while (outcome_ == TNA_SB_PENDING) {
            waits_ += 1;
            cond_.wait(own);
        }
        return outcome_;
    }

    // Drops one reference; the last one releases the first entry, takes the
    // entry off the board and deletes it with its request.
    void release()
    {
        TraceScope scope(TNA_SUBSYS_AGENT, "TNAgent_Scoreboard", "release");
        Board &b = board();
        std::lock_guard<std::recursive_mutex> hold(b.mutex);
        scope.trace(4, "releasing %p", static_cast<void *>(this));
        if (--refcnt_ > 0)
            return;
        TNAgent_Scoreboard *first;
        {
            std::lock_guard<std::mutex> own(mutex_);
            first = first_;
        }
        scope.trace(4, "destroying %p: waits %d original %p maxref %d", static_cast<void *>(this), waits_,
                    static_cast<void *>(first), maxref_);
        if (first != nullptr)
            first->release();
        if (on_board_) {
            auto range = b.entries.equal_range(request_->get_key1());
            for (auto it = range.first; it != range.second; ++it) {
                if (it->second == this) {
                    b.entries.erase(it);
                    break;
                }
            }
        }
        delete this;
    }

    // Marks the entry cancelled (its request will not run) and wakes its
    // waiters; a follower lets go of its first entry. A run a follower has
    // begun is left to end with its own outcome.
    void cancel()
    {
        TraceScope scope(TNA_SUBSYS_AGENT, "TNAgent_Scoreboard", "cancel");
        TNAgent_Scoreboard *first;
        {
            std::lock_guard<std::mutex> own(mutex_);
            first = first_;
            first_ = nullptr;
            if (!started_)
                outcome_ = TNA_SB_CANCELLED;
        }
        cond_.notify_all();
        if (first != nullptr)
            first->release();
        scope.trace(4, "cancelling %p", static_cast<void *>(this));
    }

    // The request whose run this entry reports.
    Req *get_req()
    {
        TraceScope scope(TNA_SUBSYS_AGENT, "TNAgent_Scoreboard", "get_req");
        scope.trace(4, "get_req %p", static_cast<void *>(this));
        TNAgent_Scoreboard *first;
        {
            std::lock_guard<std::mutex> own(mutex_);
            first = first_;
        }
        return first != nullptr ? first->get_req() : request_;
    }

    bool is_linked()
    {
        std::lock_guard<std::mutex> own(mutex_);
        return first_ != nullptr;
    }
    bool linked_to(TNAgent_Scoreboard *other)
    {
        if (other == nullptr)
            return false;
        if (is_linked_to(other))
            return true;
        return other->is_linked_to(this);
    }

    int outcome()
    {
        std::lock_guard<std::mutex> own(mutex_);
        return outcome_;
    }
    // How often a waiter found the run unfinished and slept.
    int waits()
    {
        std::lock_guard<std::mutex> own(mutex_);
        return waits_;
    }

    // Entries on this instance's board (tests and traces).
    static size_t board_size()
    {
        Board &b = board();
        std::lock_guard<std::recursive_mutex> hold(b.mutex);
        return b.entries.size();
    }

private:
    struct Board {
        std::multimap<uint32_t, TNAgent_Scoreboard *> entries;
        std::recursive_mutex mutex;
    };
    static Board &board()
    {
        static Board the_board;
        return the_board;
    }

    explicit TNAgent_Scoreboard(Req *request) : request_(request)
    {
        TraceScope scope(TNA_SUBSYS_AGENT, "TNAgent_Scoreboard", "TNAgent_Scoreboard");
        scope.trace(4, "creating %p", static_cast<void *>(this));
    }
    ~TNAgent_Scoreboard() { delete request_; }
    TNAgent_Scoreboard(const TNAgent_Scoreboard &) = delete;
    TNAgent_Scoreboard &operator=(const TNAgent_Scoreboard &) = delete;

    // Claims the run of this (first) entry: false when it has begun, ended
    // or been cancelled.
    bool begin_run()
    {
        std::lock_guard<std::mutex> own(mutex_);
        if (started_ || outcome_ != TNA_SB_PENDING)
            return false;
        started_ = true;
        return true;
    }

    // The claimed run; status and text may be null (a follower reads them
    // from the request). It holds no entry lock: waiters sleep on the
    // condition.
    int run(int *status, std::string *text)
    {
        int own_status = 0;
        std::string own_text;
        int outcome = request_->execute(status != nullptr ? status : &own_status, text != nullptr ? text : &own_text);
        {
            std::lock_guard<std::mutex> own(mutex_);
            outcome_ = outcome;
        }
        cond_.notify_all();
        request_->after_publish();
        return outcome;
    }

    bool is_linked_to(TNAgent_Scoreboard *other)
    {
        std::lock_guard<std::mutex> own(mutex_);
        return first_ == other;
    }

    // What a caller gets for a finished outcome. A cancelled run never
    // produced a result: report the shutdown instead of an empty success.
    int finished(int outcome, int *status, std::string *text)
    {
        if (outcome == TNA_SB_CANCELLED) {
            *status = TNA_E_SHUTTING_DOWN;
            *text += TNAgent_Util::format(_tna_lib_lib_msg_table_adr(), TNA_LIB_SHUTTING_DOWN);
            return outcome;
        }
        Req *req = get_req();
        *status = req->get_key2();
        if (outcome != TNA_SB_SUCCESS)
            *text += req->describe();
        return outcome;
    }

    Req *request_;
    TNAgent_Scoreboard *first_ = nullptr;
    int outcome_ = TNA_SB_PENDING;
    // The run has begun (by whichever caller claimed it).
    bool started_ = false;
    int waits_ = 0;
    std::condition_variable cond_;
    std::mutex mutex_;
    int refcnt_ = 1;
    int maxref_ = 1;
    bool on_board_ = false;
};

// One directory version read from the server into the view database.
class TNAgent_Readdir_SB_req final : public TNAgent_Scoreboard_Request {
public:
    TNAgent_Readdir_SB_req(const tbs_uuid_t &vob, uint32_t dir_dbid, bool background);
    ~TNAgent_Readdir_SB_req();
    TNAgent_Readdir_SB_req(const TNAgent_Readdir_SB_req &) = delete;
    TNAgent_Readdir_SB_req &operator=(const TNAgent_Readdir_SB_req &) = delete;

    int execute(int *status, std::string *text) override;
    uint32_t get_key1() const override { return key_; }
    int get_key2() const override { return status_; }
    std::string describe() const override { return text_; }
    bool equivalent(const TNAgent_Scoreboard_Request *other) const override;
    // Carries out the recorded invalidations (once).
    void after_publish() override;
    // A reader that made names unconfirmed after an ended read listed them
    // (a restore refilling a directory) would keep them unconfirmed with the
    // directory incomplete if it took that read's outcome.
    bool shares_ended_run() const override { return false; }

    // Invalidations the read decided on, carried out by after_publish: the
    // read holds a stripe and its entry's result is not yet published, and
    // the caches' entry point would take the name-space mutex.
    void defer_inval_obj(const tbs_oid_t &oid, int kind, bool caches, bool driver, bool database);
    void defer_inval_view(bool caches, bool driver, bool database);
    // First non-zero status of the last after_publish (0 when none failed).
    int deferred_status() const { return deferred_status_; }

    const tbs_uuid_t &vob() const { return vob_; }
    uint32_t dir_dbid() const { return dir_dbid_; }
    // The directory's contents after a successful run.
    const std::vector<view_db_sub_ver_entry> &entries() const { return entries_; }

private:
    struct Deferred {
        bool whole_view;
        tbs_oid_t oid;
        int kind;
        bool caches, driver, database;
    };

    uint32_t key_;
    tbs_uuid_t vob_;
    uint32_t dir_dbid_;
    int status_ = 0;
    std::string text_;
    std::vector<view_db_sub_ver_entry> entries_;
    std::vector<Deferred> deferred_;
    int deferred_status_ = 0;
};

typedef TNAgent_Scoreboard<TNAgent_Readdir_SB_req> TNAgent_Readdir_Scoreboard;

#endif
