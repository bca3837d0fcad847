#include "odfs/tarn_agent/TNAgent_AbstractOp.h"

#include <atomic>

#include "odfs/tarn_agent/TNAgent_Status.h"

namespace {
std::atomic<const TNAgent_Op_Factory *> g_factory{nullptr};
}

void tna_set_op_factory(const TNAgent_Op_Factory *factory)
{
    g_factory.store(factory, std::memory_order_release);
}

TNAgent_AbstractOp *create_xml_request_handler(const std::string &request, const std::string &storage,
                                               int *status)
{
    const TNAgent_Op_Factory *f = g_factory.load(std::memory_order_acquire);
    if (!f || !f->create) {
        *status = TNA_E_MISSING;
        return nullptr;
    }
    *status = 0;
    TNAgent_AbstractOp *op = f->create(request, storage, status);
    if (!op && *status == 0)
        *status = TNA_E_MISSING;
    return op;
}

std::string TNAgent_AbstractOp::get_error_response(int status, const std::string &request)
{
    const TNAgent_Op_Factory *f = g_factory.load(std::memory_order_acquire);
    if (!f || !f->error_response)
        return std::string();
    return f->error_response(status, request);
}

int tna_perform_endview(int signal_triggered)
{
    const TNAgent_Op_Factory *f = g_factory.load(std::memory_order_acquire);
    if (!f || !f->perform_endview)
        return TNA_E_MISSING;
    return f->perform_endview(signal_triggered);
}
