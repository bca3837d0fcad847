// Driver setting queries on the control devices.
#include "lyra/lyra_query.h"

#include "ks/stg.h"
#include "lyra/lyra_ioctl.h"
#include "tbs/tbs_status.h"

namespace {

int query(int vrtype, int cmd, uint32_t rec_size, uint32_t buf_size, std::string *text)
{
    int status = 0;
    lyra_handle_t *h = lyra_view_root_open_sil_type(vrtype, &status, 1);
    if (!h)
        return TBS_ST_ERROR;
    int syserr = 0, drvstat = 0;
    char *value = nullptr;
    // A failed exchange is told by its error, not by the sign of the
    // result: the driver's own status word may be any 32-bit value.
    lyra_text_cmd(h, &syserr, &drvstat, cmd, rec_size, buf_size, &value);
    if (syserr != 0) {
        status = tbs_errno2status(syserr);
    } else {
        status = drvstat;
        if (status == 0 && text)
            *text = value;
    }
    stg_free(value);
    lyra_view_root_close_type(vrtype, h);
    return status;
}

} // namespace

int lyra_get_viewtag_dir(int vrtype, std::string *text)
{
    return query(vrtype, LYRA_CMD_GET_VIEWTAG_DIR, 24, kLyraViewtagDirBufSize, text);
}

int lyra_get_vxsuffix(int vrtype, std::string *text)
{
    return query(vrtype, LYRA_CMD_GET_VXSUFFIX, 12, kLyraVxsuffixBufSize, text);
}
