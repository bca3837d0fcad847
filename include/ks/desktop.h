/* The private desktop's window-creation hook. There is no desktop to guard
 * on this platform: spawned children run without one, and the hook keeps
 * only its window check, which allows the system's hidden helper windows
 * and refuses every other window. */
#ifndef KS_DESKTOP_H
#define KS_DESKTOP_H

#include <stdint.h>

#include "korvid_export.h"

KORVID_EXTERN_C_BEGIN

#define SYSUTL_HCBT_CREATEWND 3
#define SYSUTL_WS_POPUP 0x80000000u
#define SYSUTL_WS_DISABLED 0x08000000u

/* The creation record a window-creation code points to. */
typedef struct sysutl_cbt_createwnd {
    const char *name;
    uint32_t style;
} sysutl_cbt_createwnd_t;

/* 0 allows, 1 refuses. Codes other than window creation are allowed; the
 * long parameter of a window creation points to its creation record. */
KORVID_EXPORT long nt_sysutl_invoke_cbt_hook(int code, uintptr_t word_parameter,
                                             intptr_t long_parameter);

KORVID_EXTERN_C_END

#endif
