// The whole load of one dump part into a view database created once per
// process: each input is loaded inside a write transaction that is then
// aborted, so every input meets the same empty database. The load either
// finishes or stops with 1008; it never crashes, hangs or asserts.
#include <cstdint>
#include <cstdlib>

#include "fuzz/fuzz_view_db.h"
#include "odfs/tnadb/tnagent_db_load.h"
#include "odfs/tnadb/tnagent_orla_utls.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (fuzz_view_db::create("dumper_load", DUMPER_FUZZ_BUILD_DIR), true);
    (void)ready;
    if (tna_db_trans_start(1) != 0) std::abort();
    tna_db_load_counts counts{};
    int rc = tna_db_load_buffer(data, size, &counts);
    if (rc != 0 && rc != 1008) std::abort();
    if ((rc == 1008) != (counts.error != 0)) std::abort();
    tna_db_trans_abort(1);
    return 0;
}
