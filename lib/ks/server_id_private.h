// Message helpers shared by the server file objects and the storage identity
// files: both print rows of the server-object catalogue.
#pragma once

#include <cstdint>
#include <string>

#include "ks/imsg.h"
#include "ks/server_id_nt.h"
#include "nt/nt_core.h"
#include "nt/nt_env.h"
#include "nt/nt_unix.h"

namespace server_id_private {

inline const imsg_msg_table *srv()
{
    return _server_id_nt_ks_msg_table_adr();
}

inline std::string error_text(uint32_t code)
{
    char text[512];
    nt_get_error_string(code, 0, sizeof text, text);
    return text;
}

inline void print_win32(int kind, int row, const char *path, uint32_t code)
{
    imsg_print(kind, srv(), row, path, error_text(code).c_str());
}

inline void print_errno(int kind, int row, const char *path, int error)
{
    imsg_print(kind, srv(), row, path, imsg_strerror(error));
}

inline int to_errno(uint32_t code)
{
    return code == 0 ? 0 : nt_win32error2errno(code);
}

} // namespace server_id_private
