/* Run-loop settings of the RPC server's worker pool. */
#include "ks/rt_workers.h"

#include "ks/imsg.h"
#include "ks/ks_svc.h"
#include "ks/pfm.h"
#include "ks/rt.h"

namespace {

// Sets and reads the worker thread count through numbered ks_rpc_control calls, where the mode
// must be on before a count is set or read. A failure prints one catalogue row and returns 1.
enum { kRowSetMode = 9, kRowSetCount = 10, kRowGetMode = 11, kRowGetCount = 12 };

} // namespace

int rt_set_worker_threads(int count)
{
    if (count < 0)
        return 1;
    int mode = count != 0 ? 1 : 0;
    if (!ks_rpc_control(2, &mode)) {
        imsg_print(IMSG_KIND_ERROR, _rt_ks_msg_table_adr(), kRowSetMode);
        return 1;
    }
    // Count 0 only switches the mode off and skips this call.
    if (mode == 1 && !ks_rpc_control(4, &count)) {
        imsg_print(IMSG_KIND_ERROR, _rt_ks_msg_table_adr(), kRowSetCount);
        return 1;
    }
    PFM_ASSERT(ks_svc_setup_threads());
    return 0;
}

int rt_get_worker_threads(int *count)
{
    int mode = 0;
    if (!ks_rpc_control(3, &mode)) {
        imsg_print(IMSG_KIND_ERROR, _rt_ks_msg_table_adr(), kRowGetMode);
        return 1;
    }
    // Mode off reads back as 0, matching a set of 0.
    if (mode == 0) {
        *count = 0;
        return 0;
    }
    if (!ks_rpc_control(5, count)) {
        imsg_print(IMSG_KIND_ERROR, _rt_ks_msg_table_adr(), kRowGetCount);
        return 1;
    }
    return 0;
}
