// Receiver of the entries of a directory-contents reply, called on the
// thread that runs the command while the reply arrives, once per entry in
// the server's order.
#ifndef ODFS_REMOTE_CLIENT_GET_DIRECTORY_CONTENTS_LISTENER_H
#define ODFS_REMOTE_CLIENT_GET_DIRECTORY_CONTENTS_LISTENER_H

#include <cstdint>
#include <string>

#include "odfs/xdr/tarn_xdr.h"

struct Directory_Entry_Metadata {
    tarn_dirent_t entry;
    tbs_oid_t scope_oid;
    uint32_t scope_gn;
    tarn_vstat_t obj_vstat;
    tarn_vstat_t elem_vstat;
};

class Get_Directory_Contents_Listener {
public:
    virtual ~Get_Directory_Contents_Listener() = default;
    // The result is not used.
    virtual int process_dirent(const Directory_Entry_Metadata &entry) = 0;
    // An entry whose name cannot be taken (name: its printable form; why:
    // rclient_name_problem's text). It is not delivered; the rest of the
    // listing is.
    virtual void refuse_entry(const std::string &name, const std::string &why)
    {
        (void)name;
        (void)why;
    }
};

#endif
