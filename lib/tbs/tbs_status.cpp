// Status codes: texts and the mappings to and from C-library error numbers.
#include "tbs/tbs_status.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "tbs_msgs.h"
#include "tbs_tls.h"

namespace {

// Translates between statuses and C-library error numbers by linear search of two constant tables,
// and turns a status into text. tbs_strerror looks for a row in the message table first, then
// borrows the C library's text through tbs_status2errno, and otherwise reports an unrecognized
// status. Text it formats goes into a buffer that thread_buffer creates on first need and keeps in
// the thread's block, so a later call on the same thread may overwrite it. release_area gives that
// storage back.
const size_t kStatusTextSize = 512;

void release_area(struct tbs_tls *block)
{
    if (block->area != STG_AREA_NULL)
        stg_delete_area(&block->area);
    // The buffer lies inside the area and goes with it, so it is cleared, not freed; a stale
    // pointer would make thread_buffer hand out dead memory.
    block->status_text = nullptr;
}

void (*const tbs_tls_cleanups[])(struct tbs_tls *) = {release_area, nullptr};

// Error numbers and the statuses that stand for them (symbolic names; the
// numbers of the platform the statuses were defined on do not hold here).
struct ErrnoStatus {
    int err;
    tbs_status_t status;
};

const ErrnoStatus kErrnoToStatus[] = {
    {EPERM, 1051},   {ENOENT, 1052},       {EIO, 1055},          {ENXIO, 1056},
    {ENOMEM, 1062},  {EACCES, 1063},       {EBUSY, 1088},        {EEXIST, 1067},
    {EXDEV, 1068},   {ENODEV, 1069},       {ENOTDIR, 1070},      {EISDIR, 1071},
    {EINVAL, 1072},  {EFBIG, 1077},        {ENOSPC, 1078},       {EROFS, 1080},
    {EMLINK, 1081},  {ENAMETOOLONG, 1084}, {ENOTEMPTY, 1085},    {ECANCELED, 1046},
    {ELOOP, 1083},   {EPFNOSUPPORT, 1089}, {ESTALE, 1087},
};

// Several statuses share an error number, so a round trip can change the status: 1012 gives
// ENOENT, which maps back to 1052. The row for -1 is needed because unlisted numbers below 1000
// pass through unchanged.
const ErrnoStatus kStatusToErrno[] = {
    {0, 0},           {ENOENT, 1012},  {ENOENT, 1014},  {ENOENT, 1052},       {ESTALE, 1013},
    {ESTALE, 1016},   {ESTALE, 1017},  {ESTALE, 1087},  {EROFS, 1020},        {EROFS, 1022},
    {EROFS, 1080},    {EIO, 1023},     {EIO, 1024},     {EIO, 1025},          {EIO, 1031},
    {EIO, 1055},      {EIO, -1},       {ECANCELED, 1046}, {EPERM, 1051},      {ENXIO, 1056},
    {ENOMEM, 1062},   {ENOMEM, 1102},  {EACCES, 1063},  {EEXIST, 1067},       {EXDEV, 1068},
    {ENODEV, 1069},   {ENOTDIR, 1070}, {EISDIR, 1071},  {EINVAL, 1072},       {EINVAL, 1104},
    {EFBIG, 1077},    {ENOSPC, 1078},  {ENOSPC, 1107},  {EMLINK, 1081},       {ELOOP, 1083},
    {ENAMETOOLONG, 1084}, {ENOTEMPTY, 1085}, {EBUSY, 1088}, {EPFNOSUPPORT, 1089},
};

int status_row(tbs_status_t status)
{
    for (int i = 0; i < tbs_status_row_count; i++)
        if (tbs_status_rows[i].status == status)
            return tbs_status_rows[i].row;
    return -1;
}

char *thread_buffer()
{
    struct tbs_tls *block = tbs_tls_get();
    if (block->status_text == nullptr) {
        if (block->area == STG_AREA_NULL)
            block->area = stg_create_area(kStatusTextSize);
        if (block->area != STG_AREA_NULL)
            block->status_text = static_cast<char *>(stg_alloc(block->area, kStatusTextSize));
    }
    return block->status_text;
}

const char *format_row(char *buf, int row, ...)
{
    va_list ap;
    va_start(ap, row);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::vsnprintf(buf, kStatusTextSize, imsg_catalog_text(_tbs_cmsg_tbs_msg_table_adr(), row), ap);
#pragma GCC diagnostic pop
    va_end(ap);
    return buf;
}

} // namespace

TLS_IMPL_DEFINE(tbs, struct tbs_tls, tbs_tls_cleanups)

tbs_status_t tbs_errno2status(int err)
{
    for (const ErrnoStatus &e : kErrnoToStatus)
        if (e.err == err)
            return e.status;
    return TBS_ST_ERROR;
}

int tbs_status2errno(tbs_status_t status)
{
    for (const ErrnoStatus &e : kStatusToErrno)
        if (e.status == status)
            return e.err;
    return status < 1000 ? status : EIO;
}

const char *tbs_strerror(tbs_status_t status)
{
    int row = status_row(status);
    // Without a row, 1052 gets the text for ENOENT, and an unlisted number in that range, such as
    // 1079, gets the one for EIO.
    if (row < 0 && (status < 1000 || (status >= 1051 && status <= 1089)))
        return imsg_strerror(tbs_status2errno(status));
    char *buf = thread_buffer();
    // With no storage for a buffer, the catalog text is returned unformatted.
    if (buf == nullptr)
        return imsg_catalog_text(_tbs_cmsg_tbs_msg_table_adr(), row < 0 ? TBS_ROW_UNRECOGNIZED_STATUS : row);
    if (row >= 0)
        return format_row(buf, row);
    return format_row(buf, TBS_ROW_UNRECOGNIZED_STATUS, int(status));
}
