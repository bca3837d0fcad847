// Constant table of the text-mode module.
#ifndef TBS_TEXT_MODE_MSGS_H
#define TBS_TEXT_MODE_MSGS_H

#include "tbs/tbs_xdr.h"

struct tbs_text_mode_name {
    tbs_text_mode_t mode;
    const char *name;
};

extern const tbs_text_mode_name tbs_text_mode_names[];
extern const int tbs_text_mode_name_count;

#endif
