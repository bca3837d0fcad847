// A queued work item of the thread manager: priority 1 runs from the
// foreground queue, any other value from the low-priority list. The queue
// owns the item from process_request until the worker that ran it (or the
// shutdown drain that cancelled it) deletes it.
#ifndef ODFS_TARN_AGENT_TNAGENT_REQUEST_H
#define ODFS_TARN_AGENT_TNAGENT_REQUEST_H

#define TNA_PRIORITY_FOREGROUND 1
#define TNA_PRIORITY_BACKGROUND 0

class TNAgent_Request {
public:
    explicit TNAgent_Request(int priority_value) : priority(priority_value) {}
    virtual ~TNAgent_Request() = default;
    TNAgent_Request(const TNAgent_Request &) = delete;
    TNAgent_Request &operator=(const TNAgent_Request &) = delete;

    // Runs the work; 20026 tells the worker that the agent is shutting down.
    virtual int handle_request() = 0;
    // Answers or discards the work without running it (at shutdown).
    virtual void cancel_request() = 0;
    // Whether running the other queued request would do this one's work.
    virtual bool is_equivalent(const TNAgent_Request *other) const = 0;
    // A description for trace lines.
    virtual const char *name() const = 0;

    bool is_foreground() const { return priority == TNA_PRIORITY_FOREGROUND; }

    int priority;
};

#endif
