// The whole load of one dump part into a view database created once per
// process: each input is loaded inside a write transaction that is then
// aborted, so every input meets the same empty database. The load either
// finishes or stops with 1008; it never crashes, hangs or asserts.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "ks/fileutl.h"
#include "ks/imsg.h"
#include "ks/pfm.h"
#include "nt/ntregy.h"
#include "odfs/tnadb/tnagent_db_load.h"
#include "odfs/tnadb/tnagent_orla_utls.h"

namespace {

std::string g_dir;

// The database is closed and its directory removed when the run ends.
void cleanup()
{
    tna_db_close_db();
    tna_db_state_file_close();
    if (chdir("/") == 0) fileutl_rm(g_dir.c_str(), 2);
}

void setup()
{
    pfm_init();
    imsg_append_proc_t procs[IMSG_NKINDS];
    for (auto &p : procs) p = imsg_append_proc_suppress;
    imsg_set_redirect_procs(procs, IMSG_NKINDS, nullptr);
    const char *tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/dumper_load_fuzz.XXXXXX";
    if (mkdtemp(&templ[0]) == nullptr || chdir(templ.c_str()) != 0) std::abort();
    g_dir = templ;
    std::atexit(cleanup);
    std::string registry = g_dir + "/registry";
    setenv("KORVID_REGISTRY_DIR", registry.c_str(), 1);
    // The product home is the build directory, whose bin/ holds the dictionary.
    if (ntregy_set_param(NTREGY_ProductHome, DUMPER_FUZZ_BUILD_DIR, nullptr) != 0) std::abort();
    if (mkdir(".s", 0777) != 0) std::abort();
    int created = 0;
    if (tarn_db_init(&created) != 0 || created != 1) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (setup(), true);
    (void)ready;
    if (tna_db_trans_start(1) != 0) std::abort();
    tna_db_load_counts counts{};
    int rc = tna_db_load_buffer(data, size, &counts);
    if (rc != 0 && rc != 1008) std::abort();
    if ((rc == 1008) != (counts.error != 0)) std::abort();
    tna_db_trans_abort(1);
    return 0;
}
