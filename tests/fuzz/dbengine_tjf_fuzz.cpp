// Fuzz target: the readers of the redo journal and its commit file, walked
// tolerantly and strictly as roll-forward, checkpoint and the files entry do.
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "dbengine/dbengine.h"
#include "dbengine/eng_core.h"
#include "dbengine/eng_error.h"
#include "dbengine/eng_tjf.h"

namespace {
void quiet_error(int, const char *) {}
void quiet_line(const char *) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static DB_TASK_S task{nullptr};
    if (task.state == nullptr) {
        d_opentask(&task);
        d_seterrhook(quiet_error, &task);
        engine_set_message_hook(quiet_line);
    }
    task_enter(TASK_NODB, &task);
    if (size < 1) return 0;
    bool journal = (data[0] & 1) != 0;
    bool tolerant = (data[0] & 2) != 0;
    int fd = memfd_create("tjf", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (size > 1 && write(fd, data + 1, size - 1) != static_cast<ssize_t>(size - 1)) {
        close(fd);
        return 0;
    }
    uint32_t pos = 0, end = 0;
    if (journal) {
        tjf_header h;
        if (tjf_read_header(fd, &pos, &end, &h) == S_OKAY) {
            tjf_entry e;
            for (int n = 0; n < 100000; ++n) {
                uint32_t at = pos;
                int rc = tjf_read_entry(fd, &pos, end, tolerant, 4 * 4096, &e);
                if (rc != S_OKAY) break;
                // A good entry lies inside the file and the walk moves on.
                if (pos <= at || e.body.size() + TJF_HEAD != e.length || e.padded > 4 * 4096) __builtin_trap();
            }
        }
    } else if (tcf_read_header(fd, &pos, &end) == S_OKAY) {
        std::string name;
        for (int n = 0; n < 100000; ++n) {
            uint32_t at = pos;
            int rc = tcf_read_entry(fd, &pos, end, tolerant, &name);
            if (rc != S_OKAY) break;
            if (pos <= at || name.size() >= TCF_NAME_MAX) __builtin_trap();
        }
    }
    close(fd);
    return 0;
}
