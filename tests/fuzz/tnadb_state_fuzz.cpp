// The state file is read as at most one letter and a newline: whatever the
// file holds, the state is its first byte or empty, and nothing is written.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ks/fileutl.h"
#include "ks/pfm.h"
#include "odfs/tnadb/tnagent_orla_utls.h"

namespace {

std::string g_dir;

// The directory goes when the run ends.
void cleanup()
{
    if (chdir("/") == 0) fileutl_rm(g_dir.c_str(), 2);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        pfm_init();
        char dir[] = "/tmp/tnadb_state_fuzz.XXXXXX";
        if (mkdtemp(dir) == nullptr || chdir(dir) != 0) std::abort();
        g_dir = dir;
        std::atexit(cleanup);
        ready = true;
    }
    FILE *f = std::fopen("tarn_db.state", "wb");
    if (f == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
    if (tna_db_state_file_open() != 0) std::abort();
    char letter = db_state[0];
    if (size == 0 || data[0] == '\n') {
        if (letter != 0) std::abort();
    } else if (letter != static_cast<char>(data[0])) {
        std::abort();
    }
    if (db_state[1] != 0) std::abort();
    tna_db_state_file_close();
    // The file is left as it was.
    f = std::fopen("tarn_db.state", "rb");
    std::string back;
    for (int c; (c = std::fgetc(f)) != EOF;) back.push_back(static_cast<char>(c));
    std::fclose(f);
    if (back != std::string(reinterpret_cast<const char *>(data), size)) std::abort();
    return 0;
}
