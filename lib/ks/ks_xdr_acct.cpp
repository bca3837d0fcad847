/* XDR codecs of the account records. */
#include "ks/ks_xdr_acct.h"

#include <string.h>

#include "ks/ks_xdr.h"

namespace {

/* Account names, full names and homes are far shorter; a longer length on
 * the wire is refused before anything is allocated for it. */
const u_int MAX_NAME = 1024;

bool_t name_codec(XDR *xdrs, char **name)
{
    if (xdrs->x_op == XDR_ENCODE && *name == NULL) {
        char *empty = const_cast<char *>("");
        return xdr_string(xdrs, &empty, MAX_NAME);
    }
    return xdr_string(xdrs, name, MAX_NAME);
}

} // namespace

bool_t xdr_credutl_user_sid_t(XDR *xdrs, credutl_user_sid_t *user)
{
    if (xdrs->x_op == XDR_DECODE)
        memset(user, 0, sizeof *user);
    return name_codec(xdrs, &user->name) && xdr_u_int(xdrs, reinterpret_cast<u_int *>(&user->id)) &&
           xdr_credutl_sid_t(xdrs, &user->sid);
}

bool_t xdr_credutl_group_sid_t(XDR *xdrs, credutl_group_sid_t *group)
{
    if (xdrs->x_op == XDR_DECODE)
        memset(group, 0, sizeof *group);
    return name_codec(xdrs, &group->name) && xdr_u_int(xdrs, reinterpret_cast<u_int *>(&group->id)) &&
           xdr_credutl_sid_t(xdrs, &group->sid);
}

bool_t xdr_credutl_passwd_sid_t(XDR *xdrs, credutl_passwd_sid_t *pw)
{
    if (xdrs->x_op == XDR_DECODE)
        memset(pw, 0, sizeof *pw);
    return xdr_credutl_user_sid_t(xdrs, &pw->user) && xdr_credutl_group_sid_t(xdrs, &pw->group) &&
           name_codec(xdrs, &pw->full_name) && name_codec(xdrs, &pw->home);
}
