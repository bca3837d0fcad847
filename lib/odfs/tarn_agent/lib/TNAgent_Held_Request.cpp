#include "odfs/tarn_agent/TNAgent_Held_Request.h"

#include "odfs/tarn_agent/TNAgent_Request_Budget.h"

TNAgent_Held_Request::TNAgent_Held_Request(TNAgent_Request *request, TNAgent_Request_Budget *budget, size_t bytes)
    : TNAgent_Request(request->priority), request_(request), budget_(budget), bytes_(bytes)
{
}

TNAgent_Held_Request::~TNAgent_Held_Request()
{
    // The text goes with the item: only then is its room free.
    delete request_;
    budget_->release(bytes_);
}
