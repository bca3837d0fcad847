// Message texts of process spawning.
#include "spawn_msgs.h"

namespace {

// Keeps the formats in the order of sysutl_spawn_msg_id, whose values index this array, so both
// must change together.
const char *const kTexts[] = {
    "Can't exec \"%s\": %s\n",
    "%s\n",
    "GUI applications cannot be run via the Web interface\n",
    "The '%s' operation failed.\n",
    "Running editor \"%s\" resulted in exit status: %d.\n",
    "Unable to create temporary file: %s.\n",
};

} // namespace

const char *sysutl_spawn_msg(sysutl_spawn_msg_id id) { return kTexts[id]; }
