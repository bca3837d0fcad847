// Fuzz target: the transaction-log reader of the automatic recovery (the
// whole log is read and checked before anything is copied).
#include <cstddef>
#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

#include "dbengine/dbengine.h"
#include "dbengine/eng_core.h"
#include "dbengine/eng_txlog.h"

namespace {
void quiet_error(int, const char *) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static DB_TASK_S task{nullptr};
    if (task.state == nullptr) {
        d_opentask(&task);
        d_seterrhook(quiet_error, &task);
    }
    task_enter(TASK_NODB, &task);
    int fd = memfd_create("log", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return 0;
    }
    log_plan plan;
    if (log_read_plan(fd, &plan) == S_OKAY) {
        // Every copy it plans lies inside the log and inside its file's pages.
        for (const log_copy &c : plan.copies) {
            const log_plan_file &f = plan.files[static_cast<size_t>(c.file)];
            if (c.page < 1 || c.page > f.pages || c.pos + static_cast<uint64_t>(f.page_size) > size) __builtin_trap();
        }
    }
    close(fd);
    return 0;
}
