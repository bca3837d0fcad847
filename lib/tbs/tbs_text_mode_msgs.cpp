// The text-mode names, one row a mode.
#include "tbs_text_mode_msgs.h"

#include "tbs/tbs_text_mode.h"

extern const tbs_text_mode_name tbs_text_mode_names[] = {
    {TBS_TEXT_MODE_TRANSPARENT, "transparent"},
    {TBS_TEXT_MODE_CRLF, "crlf"},
    {TBS_TEXT_MODE_LF, "lf"},
};
extern const int tbs_text_mode_name_count = sizeof tbs_text_mode_names / sizeof tbs_text_mode_names[0];
