// "InvalidateCheckouts": checkouts recorded in the view database are no
// longer valid. For each listed element ("oid@replica-uuid") the recorded
// checked-out version is cleared and the element invalidated in the driver
// and the name-space caches.
#ifndef ODFS_TARN_AGENT_TNAGENT_INVALIDATECHECKOUTS_H
#define ODFS_TARN_AGENT_TNAGENT_INVALIDATECHECKOUTS_H

#include <string>
#include <utility>
#include <vector>

#include "odfs/tarn_agent/TNAgent_AbstractOp.h"
#include "tbs/tbs_uuid.h"

class TNAgent_InvalidateCheckouts : public TNAgent_AbstractOp {
public:
    // (replica uuid, element oid), in request order.
    using Element_Ref = std::pair<tbs_uuid_t, tbs_oid_t>;

    TNAgent_InvalidateCheckouts(const std::string &request, QvXmlDoc *doc);
    void parse_request();
    void process_request() override;
    std::string &get_response(std::string &out) override;

    const std::vector<Element_Ref> &get_elements() const { return elements_; }

protected:
    // Clears the recorded checkout of one element: 0 when cleared, a
    // status otherwise (*absent set when the view database lacks the
    // element, which is skipped). A seam: tests override it.
    virtual int clear_checkout(const tbs_uuid_t &replica, const tbs_oid_t &elem, bool *absent);

private:
    std::vector<Element_Ref> elements_;
};

#endif
