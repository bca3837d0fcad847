// Tables of the nt platform library: Windows error texts and the mapping of
// Windows error codes to errno values.
#include "nt_internal.h"

#include <errno.h>

namespace
{

// The text points to a string literal, so callers may keep it but must not free it.
struct error_text {
    DWORD code;
    const char *text;
};

// Searched from the top by nt_win32_error_text, so order has no effect on the result as long as
// codes stay unique. A code left out, such as 7, gets the general text from nt_get_error_string.
const error_text kErrorTexts[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {4, "The system cannot open the file."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {13, "The data is invalid."},
    {14, "Not enough memory resources are available to complete this operation."},
    {18, "There are no more files."},
    {32, "The process cannot access the file because it is being used by another process."},
    {53, "The network path was not found."},
    {80, "The file exists."},
    {87, "The parameter is incorrect."},
    {111, "The file name is too long."},
    {112, "There is not enough space on the disk."},
    {122, "The data area passed to a system call is too small."},
    {123, "The filename, directory name, or volume label syntax is incorrect."},
    {145, "The directory is not empty."},
    {160, "One or more arguments are not correct."},
    {183, "Cannot create a file when that file already exists."},
    {234, "More data is available."},
    {259, "No more data is available."},
    {1013, "The configuration registry key could not be written."},
    {1016, "An I/O operation initiated by the registry failed unrecoverably."},
};

// One exact pair; whole ranges of codes are handled in nt_win32error2errno instead.
struct errno_map {
    DWORD code;
    int err;
};

// The C runtime's mapping; codes not listed give EINVAL.
const errno_map kErrnoMap[] = {
    {1, EINVAL},    {2, ENOENT},   {3, ENOENT},   {4, EMFILE},   {5, EACCES},      {6, EBADF},
    {7, ENOMEM},    {8, ENOMEM},   {9, ENOMEM},   {10, E2BIG},   {11, ENOEXEC},    {12, EACCES},
    {13, EINVAL},   {15, ENOENT},  {16, EACCES},  {17, EXDEV},   {18, ENOENT},     {33, EACCES},
    {53, ENOENT},   {65, EACCES},  {67, ENOENT},  {80, EEXIST},  {82, EACCES},     {83, EACCES},
    {89, EAGAIN},   {108, EACCES}, {109, EPIPE},  {112, ENOSPC}, {114, EBADF},     {128, ECHILD},
    {129, ECHILD},  {130, EBADF},  {131, EINVAL}, {132, EACCES}, {145, ENOTEMPTY}, {158, EACCES},
    {161, ENOENT},  {164, EAGAIN}, {167, EACCES}, {183, EEXIST}, {206, ENOENT},    {215, EAGAIN},
    {1816, ENOMEM},
};

} // namespace

// Returns null for an unlisted code, which callers must check before using the text.
const char *nt_win32_error_text(DWORD code)
{
    for (const error_text &e : kErrorTexts) {
        if (e.code == code)
            return e.text;
    }
    return nullptr;
}

// Tries the exact table, then two ranges, then falls back to EINVAL, so every nonzero code gives a
// nonzero errno. Code 87 is in neither and ends as EINVAL.
extern "C" KORVID_EXPORT int nt_win32error2errno(DWORD code)
{
    // Success is in no table and would otherwise fall through to EINVAL.
    if (code == 0)
        return 0;
    // Must run before the ranges so that a listed code keeps its own value even if a range also
    // covers it.
    for (const errno_map &m : kErrnoMap) {
        if (m.code == code)
            return m.err;
    }
    // Code 32, a sharing violation, is not listed and gets EACCES here; 18 lies just below and has
    // its own entry, ENOENT.
    if (code >= 19 && code <= 36)
        return EACCES; // write-protect to sharing-buffer-exceeded
    // Code 193 gives ENOEXEC. The neighbours 183 and 206 fall outside the range and come from the
    // table.
    if (code >= 188 && code <= 202)
        return ENOEXEC; // bad executable formats
    return EINVAL;
}
