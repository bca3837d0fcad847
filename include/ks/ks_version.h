/* Version identification of the ks library. */
#ifndef KS_VERSION_H
#define KS_VERSION_H

#include "korvid_export.h"

KORVID_EXTERN_C_BEGIN

/* Prints the library's version line ("%-*s %s (%s)\n", width 33) on standard output. */
KORVID_EXPORT void libkorvidks_print_verid(void);

KORVID_EXTERN_C_END

#endif
