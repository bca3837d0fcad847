/* nt platform library: the process user's account. */
#ifndef KORVID_NT_ACCT_H
#define KORVID_NT_ACCT_H

#include <stddef.h>

#include "korvid_export.h"

KORVID_EXTERN_C_BEGIN

/* The user's home directory: HOME, else the password database. Non-zero
 * with the directory in buffer (which must hold at least 261 bytes), 0 when
 * none is found or it does not fit. */
KORVID_EXPORT int nt_get_my_homedir(char *buffer, size_t size);

KORVID_EXTERN_C_END

#endif
