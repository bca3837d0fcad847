// A work item whose request text holds room in the request-text budget: it
// runs the item it wraps and gives the room back once that item, and with
// it the text, is deleted.
#ifndef ODFS_TARN_AGENT_TNAGENT_HELD_REQUEST_H
#define ODFS_TARN_AGENT_TNAGENT_HELD_REQUEST_H

#include <cstddef>

#include "odfs/tarn_agent/TNAgent_Request.h"

class TNAgent_Request_Budget;

class TNAgent_Held_Request : public TNAgent_Request {
public:
    // Takes the item over; the bytes were reserved in the budget, which
    // must outlive this item.
    TNAgent_Held_Request(TNAgent_Request *request, TNAgent_Request_Budget *budget, size_t bytes);
    ~TNAgent_Held_Request() override;

    int handle_request() override { return request_->handle_request(); }
    void cancel_request() override { request_->cancel_request(); }
    bool is_equivalent(const TNAgent_Request *other) const override { return request_->is_equivalent(other); }
    const char *name() const override { return request_->name(); }

private:
    TNAgent_Request *request_;
    TNAgent_Request_Budget *budget_;
    size_t bytes_;
};

#endif
