// Driver setting queries on the control devices.
#include "lyra/lyra_query.h"

#include "lyra/lyra_ioctl.h"
#include "tbs/tbs_status.h"

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

void put_le32(unsigned char *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Sends cmd with a record of rec_size bytes whose first descriptor names a
// zeroed result buffer of buf_size bytes placed right after the record.
int query(int vrtype, int cmd, uint32_t rec_size, uint32_t buf_size, std::string *text)
{
    int status = 0;
    lyra_handle_t *h = lyra_view_root_open_sil_type(vrtype, &status, 1);
    if (!h)
        return TBS_ST_ERROR;
    std::vector<unsigned char> area(rec_size + buf_size, 0);
    put_le32(area.data(), LYRA_REC_PTR(rec_size)); // descriptor: pointer, length 0, size
    put_le32(area.data() + 4, 0);
    put_le32(area.data() + 8, buf_size);
    int syserr = 0, drvstat = 0, rc;
    do {
        std::fill(area.begin() + rec_size, area.end(), 0);
        rc = lyra_cmd(h, &syserr, &drvstat, cmd, 0, nullptr, area.data(), rec_size,
                      static_cast<uint32_t>(area.size()));
    } while (rc < 0 && syserr == EINTR);
    if (rc < 0) {
        status = tbs_errno2status(syserr);
    } else {
        status = drvstat;
        if (status == 0 && text) {
            // The driver's text ends at its first NUL, and never past the buffer.
            area.back() = 0;
            *text = reinterpret_cast<const char *>(area.data() + rec_size);
        }
    }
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
