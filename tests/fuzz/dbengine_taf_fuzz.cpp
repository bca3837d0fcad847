// Fuzz target: the activity-file decoder.
#include <cstddef>
#include <cstdint>

#include "dbengine/dbengine.h"
#include "dbengine/eng_core.h"
#include "dbengine/eng_taf.h"

namespace {
void quiet_error(int, const char *) {}
void quiet_line(const char *) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static DB_TASK_S task{nullptr};
    // The task is static, so it is opened and its hooks are set only while its state is null;
    // later inputs reuse it.
    if (task.state == nullptr) {
        d_opentask(&task);
        d_seterrhook(quiet_error, &task);
        engine_set_message_hook(quiet_line);
    }
    task_enter(TASK_NODB, &task);
    taf_image img;
    if (taf_parse(data, size, &img) == S_OKAY) {
        // Whatever was read encodes and reads back the same.
        unsigned char out[TAF_SIZE];
        taf_encode(img, out);
        taf_image back;
        if (taf_parse(out, sizeof out, &back) != S_OKAY) __builtin_trap();
        // Names are compared up to and including the terminator, so bytes after it may differ
        // between the two images.
        for (int i = 0; i < TAF_ENTRIES; ++i)
            for (int j = 0; j <= TAF_NAMELEN; ++j) {
                // Comparing before testing for the end catches a name cut short: "ab" against
                // "abc" differs at j = 2.
                if (img.names[i][j] != back.names[i][j]) __builtin_trap();
                if (img.names[i][j] == '\0') break;
            }
    }
    return 0;
}
