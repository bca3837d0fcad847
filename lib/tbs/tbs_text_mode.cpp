// Text-mode names to values and back.
#include "tbs/tbs_text_mode.h"

#include <strings.h>

#include "tbs_text_mode_msgs.h"

// Scans one shared name table in both directions, so a new row serves both functions. Names match
// without regard to case; a failed lookup returns 0 with *mode untouched, or null for a value that
// has no row.
extern "C" int tbs_str_to_text_mode(const char *text, tbs_text_mode_t *mode)
{
    if (text == nullptr || mode == nullptr)
        return 0;
    for (int i = 0; i < tbs_text_mode_name_count; ++i) {
        if (strcasecmp(text, tbs_text_mode_names[i].name) == 0) {
            *mode = tbs_text_mode_names[i].mode;
            return 1;
        }
    }
    return 0;
}

extern "C" const char *tbs_text_mode_to_str(tbs_text_mode_t mode)
{
    for (int i = 0; i < tbs_text_mode_name_count; ++i)
        if (tbs_text_mode_names[i].mode == mode)
            return tbs_text_mode_names[i].name;
    return nullptr;
}
