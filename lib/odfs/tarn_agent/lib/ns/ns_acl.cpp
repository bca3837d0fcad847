// Access checks by the mode bits of an object's attributes, and the owner
// and group checks of a set-attribute request.
#include <string.h>

#include "ks/credutl.h"
#include "ks/imsg.h"
#include "ns_fstat.h"
#include "ns_mutex.h"
#include "ns_obj.h"

namespace {

const char *const kModeNames[] = {"NONE", "EXECUTE", "WRITE", "READ", "SEARCH", "DIR_ADD", "DIR_RM", "READ_ACLS"};

const char *mode_name(acl_check_mode_t mode)
{
    unsigned m = (unsigned)mode;
    return m < sizeof kModeNames / sizeof kModeNames[0] ? kModeNames[m] : "?";
}

// The mode bit a mode needs; 0 for the modes that are always refused.
uint32_t mode_bit(acl_check_mode_t mode)
{
    switch (mode) {
    case ACL_CHECK_EXECUTE:
    case ACL_CHECK_SEARCH: return 0x40;
    case ACL_CHECK_READ: return 0x100;
    case ACL_CHECK_WRITE:
    case ACL_CHECK_DIR_ADD:
    case ACL_CHECK_DIR_RM: return 0x80;
    default: return 0;
    }
}

} // namespace

unsigned ns_sid_subauth_count(const credutl_sid_t *sid)
{
    if (sid->type == CREDUTL_SID_TYPE_NOBODY) return 0;
    if (sid->type == CREDUTL_SID_TYPE_DONTCARE) return 1;
    // Only a consistent NT record has a binary form; anything else (another
    // type, a damaged record from a request) counts like the don't-care SID,
    // which neither grants a group nor replaces an owner.
    size_t used = sid->length > sizeof(credutl_sid_t) ? sizeof(credutl_sid_t) : sid->length;
    if (sid->type != CREDUTL_SID_TYPE_NT || used < 2 + 8 || sid->data[0] != 1 || sid->data[1] > 8 ||
        2u + 8u + 4u * sid->data[1] > used)
        return 1;
    unsigned char nt[CREDUTL_NT_SID_BUF_SIZE];
    credutl_sid_to_nt_sid(sid, sizeof nt, nt);
    return nt[1];
}

int acl_check_ext(obj_entry *obj, int history, view_vstat_t *vstat, uint32_t *rights, acl_check_mode_t mode,
                  int require_dir)
{
    NS_ASSERT_LOCKED();
    if (rights) *rights = 0;
    view_vstat_t local;
    if (!vstat) vstat = &local;
    int status = fstat_vstat(obj, history, vstat);
    if (status != 0) return status;
    if (vstat->fstat.type != 2 && require_dir) return 1070;

    bool trace = IMSG_TRACING("view", 5);
    if (trace) imsg_print(IMSG_KIND_TRACE, "acl_check5 mode=%s\n", -1, mode_name(mode));
    (void)tnagent_my_creds();
    if (vstat->fstat.type == 1) {
        status = 0;
    } else {
        uint32_t bit = mode_bit(mode);
        status = bit && (vstat->fstat.mode & bit) ? 0 : 1063;
    }
    if (trace)
        imsg_print(IMSG_KIND_TRACE, "acl_check9 acl_check_rights and acl_check returning mode-based %d\n", -1,
                   status);
    return status;
}

int acl_check(obj_entry *obj, int history, view_vstat_t *vstat, acl_check_mode_t mode, int require_dir)
{
    return acl_check_ext(obj, history, vstat, nullptr, mode, require_dir);
}

int acl_check_attr(const tbs_fstat_db_t *stored, view_set_attr_t *sattr)
{
    const credutl_sid_credentials_t *creds = tnagent_my_creds();
    if (!stored && !(sattr->mask & VIEW_SATTR_USID)) {
        sattr->usid = creds->user;
        sattr->mask |= VIEW_SATTR_USID;
    }
    if (sattr->mask & VIEW_SATTR_GSID) {
        if (!credutl_has_group_sid(&sattr->gsid, creds) &&
            !(ns_sid_subauth_count(&sattr->gsid) == 0 && ns_sid_subauth_count(&creds->group) == 0))
            return 1051;
        if (!stored) return 0;
    } else if (!stored) {
        sattr->gsid = creds->group;
        sattr->mask |= VIEW_SATTR_GSID;
        return 0;
    }

    bool file = stored->type == 1;
    if (sattr->mask & (VIEW_SATTR_SIZE | VIEW_SATTR_TIME2)) {
        if (!file && !(stored->mode & 0x80)) return 1063;
    }
    if (sattr->mask & (VIEW_SATTR_MODE | VIEW_SATTR_TIME1)) {
        if (!file && !(stored->mode & 0x100) && !(stored->mode & 0x80)) return 1063;
    }
    return 0;
}
