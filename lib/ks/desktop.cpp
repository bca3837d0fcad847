// The window-creation hook's check. Children here never reach a desktop, so
// the hook is never installed; the check stays for callers of the hook.
#include "ks/desktop.h"

#include <strings.h>

#include "ks/imsg.h"

namespace {

// Hidden helper windows of the system's component layer.
const char *const kAllowedWindows[] = {"OleMainThreadWndName", "OLEChannelWnd", "DDEServerWindow"};

bool allowed(const sysutl_cbt_createwnd_t *w)
{
    if (w == nullptr || w->name == nullptr)
        return false;
    const uint32_t needed = SYSUTL_WS_POPUP | SYSUTL_WS_DISABLED;
    if ((w->style & needed) != needed)
        return false;
    for (const char *n : kAllowedWindows)
        if (strcasecmp(w->name, n) == 0)
            return true;
    return false;
}

} // namespace

extern "C" long nt_sysutl_invoke_cbt_hook(int code, uintptr_t word_parameter,
                                          intptr_t long_parameter)
{
    (void)word_parameter;
    if (code != SYSUTL_HCBT_CREATEWND)
        return 0;
    const sysutl_cbt_createwnd_t *w = (const sysutl_cbt_createwnd_t *)long_parameter;
    if (IMSG_TRACING("ks/sysutl", 4))
        imsg_print(8, "Checking window name/style: %s %08x\n", -1,
                   w && w->name ? w->name : "", w ? (unsigned)w->style : 0u);
    if (allowed(w)) {
        if (IMSG_TRACING("ks/sysutl", 4))
            imsg_print(8, "Allowed window creation!\n", -1);
        return 0;
    }
    return 1;
}
