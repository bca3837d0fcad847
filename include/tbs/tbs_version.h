/* Version identification of the tbs library. */
#ifndef TBS_VERSION_H
#define TBS_VERSION_H

#include "korvid_export.h"

KORVID_EXTERN_C_BEGIN

/* Prints the library's version line ("%-*s %s (%s)\n", width 33) on standard output. */
KORVID_EXPORT void libkorvidtbs_print_verid(void);

KORVID_EXTERN_C_END

#endif
