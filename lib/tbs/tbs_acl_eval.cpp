// Access-control evaluation of plain lists (by names, or by SIDs through a
// resolved view kept in the list) and of SID lists, with the decision
// trace.
#include "tbs/tbs_acl_eval.h"

#include <cstring>

#include "ks/stg.h"
#include "tbs/tbs_acl_text.h"
#include "tbs_acl_private.h"

namespace {

// Decides whether a client holds a requested set of permission bits by adding up what the matching
// entries allow until the request is covered. The public checks that take a client first split it
// into SID or name credentials. On a plain list, SID credentials go through a view that is built
// once and kept in the list, while names are compared with the entries directly. On a SID list the
// credentials become whole credentials and the list is walked in its own order. Return codes tell
// whether the check could run; the answer goes out through granted_out.
const size_t kNameSize = 256;

bool tracing(int level) { return imsg_get_desired_verbosity() > level - 1 && imsg_should_trace(tbs_acl_trace_subsys, level); }

const char *name_or_empty(const char *s) { return s == nullptr ? "" : s; }

// The decision trace; names are those of the client's name credentials.
void trace(bool granted, tbs_acl_permission_set_t requested, tbs_acl_permission_set_t allowed, const char *domain,
           const char *user, const char *group, int ngroups, char *const *groups)
{
    if (!tracing(2))
        return;
    imsg_print(IMSG_KIND_TRACE, tbs_acl_trace_granted, -1, granted ? "" : "NOT ");
    // A grant stops after the first line unless level 3 is on, whereas a denial goes on to the
    // details at level 2 already.
    if (granted && !tracing(3))
        return;
    // Missing bits are those requested but not gathered: requested 0x6 with allowed 0x2 prints
    // 0x00000004.
    imsg_print(IMSG_KIND_TRACE, tbs_acl_trace_missing, -1, requested & ~allowed);
    imsg_print(IMSG_KIND_TRACE, tbs_acl_trace_requested, -1, requested);
    imsg_print(IMSG_KIND_TRACE, tbs_acl_trace_allowed, -1, allowed);
    // The client row and the group rows carry no newline of their own, so the groups continue the
    // client's line until the newline row after the loop ends it.
    imsg_print(IMSG_KIND_INFO, tbs_acl_trace_client, -1, domain != nullptr && *domain ? domain : tbs_acl_no_domain,
               name_or_empty(user), name_or_empty(group));
    for (int i = 0; i < ngroups; i++)
        imsg_print(IMSG_KIND_INFO, tbs_acl_trace_group, -1, name_or_empty(groups[i]));
    tbs_msg_print_set1(IMSG_KIND_INFO, TBS_ROW_NEWLINE);
}

void trace_sid(bool granted, tbs_acl_permission_set_t requested, tbs_acl_permission_set_t allowed,
               const char *domain, const credutl_sid_credentials_t &sc)
{
    if (!tracing(2))
        return;
    credutl_string_credentials_t names;
    std::memset(&names, 0, sizeof names);
    // A failed conversion drops the trace and nothing else, because the decision has been made by
    // then.
    if (credutl_sid_credentials_to_string_credentials(&sc, &names) != 0)
        return;
    trace(granted, requested, allowed, domain, names.user, names.group, names.ngroups, names.groups);
    credutl_free_string_credentials(&names);
}

// The resolved view of a plain list: one SID entry per plain entry.
tbs_status_t build_view(tbs_acl_t *acl)
{
    // Built in a local handle and stored in the list after the last entry has been added, so
    // sid_view is either null or complete. A failed build frees the partial view and leaves the
    // list as it was.
    tbs_sid_acl_h_t view = nullptr;
    tbs_status_t st = tbs_sid_acl_create(&view);
    for (uint32_t i = 0; st == TBS_ST_OK && i < acl->count; i++) {
        const tbs_acl_entry_t &e = acl->entries[i];
        tbs_sid_acl_id_t id;
        std::memset(&id, 0, sizeof id);
        id.kind = e.id.kind;
        id.sid = CREDUTL_SID_NOBODY;
        const char *domain = nullptr, *name = nullptr;
        switch (e.id.kind) {
        case TBS_ACL_ID_KIND_USER:
            // An account that cannot be resolved does not fail the build. Its entry stays, but
            // under a kind that check_sid_view does not ask for, so its permissions reach no
            // client.
            if (tbs_acl_user_to_usid(e.id.domain, e.id.name, &id.sid) != TBS_ST_OK)
                id.kind = TBS_ACL_ID_KIND_NONE; // matches nothing
            break;
        case TBS_ACL_ID_KIND_GROUP:
            if (tbs_acl_group_to_gsid(e.id.domain, e.id.name, &id.sid) != TBS_ST_OK)
                id.kind = TBS_ACL_ID_KIND_NONE;
            break;
        case TBS_ACL_ID_KIND_DOMAIN:
            domain = e.id.domain;
            break;
        case TBS_ACL_ID_KIND_ROLE:
            name = e.id.name;
            break;
        case TBS_ACL_ID_KIND_EVERYONE:
        case TBS_ACL_ID_KIND_OWNER_USER:
        case TBS_ACL_ID_KIND_OWNER_GROUP:
            break;
        default:
            id.kind = TBS_ACL_ID_KIND_NONE;
            break;
        }
        id.domain = const_cast<char *>(domain);
        id.name = const_cast<char *>(name);
        st = tbs_sid_acl_append(view, &id, e.permissions);
    }
    if (st != TBS_ST_OK) {
        tbs_sid_acl_free(&view);
        return st;
    }
    acl->sid_view = view;
    return TBS_ST_OK;
}

// Looks up one identity with a probe filled the way build_view fills its entries: NOBODY for an
// absent SID, null for an absent domain or name. If no entry is found the result is zero bits,
// which adds nothing to the caller's total.
tbs_acl_permission_set_t view_bits(const tbs_sid_acl_t *view, tbs_acl_id_kind_t kind, const credutl_sid_t *sid,
                                   const char *domain)
{
    tbs_sid_acl_id_t probe = {kind, const_cast<char *>(domain), nullptr, sid ? *sid : CREDUTL_SID_NOBODY};
    const tbs_acl_cooked_ent_t *e = tbs_sid_acl_find_entry(view, &probe);
    return e == nullptr ? 0 : e->permissions;
}

// Gathers bits into allowed from one kind of identity after another and returns as soon as they
// cover the request. For a request of 0x3, an Everyone entry with 0x1 and a user entry with 0x2
// grant it together at the user step. Owner entries count only if the caller has set the matching
// flag, and role entries are not consulted. check_names follows the same order and has to be kept
// in step with this one.
bool check_sid_view(const tbs_sid_acl_t *view, tbs_acl_permission_set_t requested, const credutl_sid_credentials_t &sc,
                    const char *domain, bool is_owner, bool in_owner_group, tbs_acl_permission_set_t *allowed)
{
    if (tbs_acl_add_and_check_perms(requested, view_bits(view, TBS_ACL_ID_KIND_EVERYONE, nullptr, nullptr), allowed))
        return true;
    if (is_owner &&
        tbs_acl_add_and_check_perms(requested, view_bits(view, TBS_ACL_ID_KIND_OWNER_USER, nullptr, nullptr), allowed))
        return true;
    if (in_owner_group &&
        tbs_acl_add_and_check_perms(requested, view_bits(view, TBS_ACL_ID_KIND_OWNER_GROUP, nullptr, nullptr), allowed))
        return true;
    if (tbs_acl_add_and_check_perms(requested, view_bits(view, TBS_ACL_ID_KIND_DOMAIN, nullptr, domain), allowed))
        return true;
    if (tbs_acl_add_and_check_perms(requested, view_bits(view, TBS_ACL_ID_KIND_USER, &sc.user, nullptr), allowed))
        return true;
    if (tbs_acl_add_and_check_perms(requested, view_bits(view, TBS_ACL_ID_KIND_GROUP, &sc.group, nullptr), allowed))
        return true;
    // Bounded by CREDUTL_MAX_GROUPS as well as by ngroups, so a larger count does not carry the
    // index past that limit.
    for (int i = 0; i < sc.ngroups && i < CREDUTL_MAX_GROUPS; i++)
        if (tbs_acl_add_and_check_perms(requested, view_bits(view, TBS_ACL_ID_KIND_GROUP, &sc.groups[i], nullptr),
                                        allowed))
            return true;
    return false;
}

// For the domain kind the whole text is the domain; for the others it is split into domain and
// name. A null text, as passed for Everyone and the owner kinds, leaves both probe fields as empty
// strings, the form validation gives to the unused fields of an identity.
tbs_acl_permission_set_t name_bits(const tbs_acl_t *acl, tbs_acl_id_kind_t kind, const char *qualified)
{
    char domain[kNameSize] = "", name[kNameSize] = "";
    if (kind == TBS_ACL_ID_KIND_DOMAIN)
        strutl_cpy_buf(domain, name_or_empty(qualified), sizeof domain);
    else if (qualified != nullptr)
        credutl_crack_fq_name(qualified, domain, sizeof domain, name, sizeof name);
    tbs_acl_id_t probe = {kind, domain, name};
    const tbs_acl_entry_t *e = tbs_acl_find_entry(acl, &probe);
    return e == nullptr ? 0 : e->permissions;
}

bool check_names(const tbs_acl_t *acl, tbs_acl_permission_set_t requested, const credutl_string_credentials_t &names,
                 const char *domain, bool is_owner, bool in_owner_group, tbs_acl_permission_set_t *allowed)
{
    if (tbs_acl_add_and_check_perms(requested, name_bits(acl, TBS_ACL_ID_KIND_EVERYONE, nullptr), allowed))
        return true;
    if (is_owner && tbs_acl_add_and_check_perms(requested, name_bits(acl, TBS_ACL_ID_KIND_OWNER_USER, nullptr), allowed))
        return true;
    if (in_owner_group &&
        tbs_acl_add_and_check_perms(requested, name_bits(acl, TBS_ACL_ID_KIND_OWNER_GROUP, nullptr), allowed))
        return true;
    if (tbs_acl_add_and_check_perms(requested, name_bits(acl, TBS_ACL_ID_KIND_DOMAIN, domain), allowed))
        return true;
    if (tbs_acl_add_and_check_perms(requested, name_bits(acl, TBS_ACL_ID_KIND_USER, names.user), allowed))
        return true;
    if (tbs_acl_add_and_check_perms(requested, name_bits(acl, TBS_ACL_ID_KIND_GROUP, names.group), allowed))
        return true;
    for (int i = 0; i < names.ngroups && i < CREDUTL_MAX_GROUPS; i++)
        if (tbs_acl_add_and_check_perms(requested, name_bits(acl, TBS_ACL_ID_KIND_GROUP, names.groups[i]), allowed))
            return true;
    return false;
}

} // namespace

// The list is not const because the first client with SID credentials makes it build and keep the
// view. The caller works out whether the client is the owner or in the owning group. A denial
// returns TBS_ST_OK with zero in granted_out; on an error granted_out is not written.
tbs_status_t tbs_acl_check_permission(tbs_acl_t *acl, tbs_acl_permission_set_t requested,
                                      const credutl_client_t *client, int client_is_owner,
                                      int client_in_owner_group, int *granted_out)
{
    int sid_form = 0, string_form = 0;
    credutl_sid_credentials_t sc;
    credutl_string_credentials_t names;
    std::memset(&sc, 0, sizeof sc);
    std::memset(&names, 0, sizeof names);
    char domain[kNameSize] = "", host[kNameSize] = "";
    int rc = credutl_crack_client(client, &sid_form, &string_form, &sc, &names, sizeof domain, domain, sizeof host,
                                  host);
    if (rc != 0)
        return rc;
    tbs_acl_permission_set_t allowed = 0;
    bool granted;
    if (sid_form) {
        // An existing view is used without comparing it with the entries, so code that changes the
        // entries must also drop the view. Whatever stops build_view, the caller sees
        // TBS_ST_ENOMEM.
        if (acl->sid_view == nullptr && build_view(acl) != TBS_ST_OK)
            return TBS_ST_ENOMEM;
        granted = check_sid_view(acl->sid_view, requested, sc, domain, client_is_owner, client_in_owner_group, &allowed);
        trace_sid(granted, requested, allowed, domain, sc);
    } else {
        granted = check_names(acl, requested, names, domain, client_is_owner, client_in_owner_group, &allowed);
        trace(granted, requested, allowed, domain, names.user, names.group, names.ngroups, names.groups);
        credutl_free_string_credentials(&names);
    }
    *granted_out = granted ? 1 : 0;
    return TBS_ST_OK;
}

tbs_status_t tbs_sid_acl_check_permission(const tbs_sid_acl_t *sid_acl, tbs_acl_permission_set_t requested,
                                          const credutl_client_t *client, const credutl_sid_t *owner_user_sid,
                                          const credutl_sid_t *owner_group_sid, int *granted_out)
{
    int sid_form = 0, string_form = 0;
    credutl_sid_credentials_t sc;
    credutl_string_credentials_t names;
    std::memset(&sc, 0, sizeof sc);
    std::memset(&names, 0, sizeof names);
    char domain[kNameSize] = "", host[kNameSize] = "";
    int rc = credutl_crack_client(client, &sid_form, &string_form, &sc, &names, sizeof domain, domain, sizeof host,
                                  host);
    if (rc != 0)
        return rc;
    if (!sid_form) {
        // The names are freed before rc is tested, so they are released whether or not the
        // conversion worked.
        rc = credutl_string_credentials_to_sid_credentials(&names, &sc);
        credutl_free_string_credentials(&names);
        if (rc != 0)
            return rc;
    }
    credutl_whole_credentials_t whole;
    std::memset(&whole, 0, sizeof whole);
    rc = credutl_sid_credentials_to_whole(&sc, &whole);
    if (rc != 0)
        return rc;
    tbs_status_t st =
        tbs_sid_acl_check_permission_creds(sid_acl, requested, &whole, owner_user_sid, owner_group_sid, granted_out);
    credutl_free_whole_credentials(&whole);
    return st;
}

// Goes through the entries and tests whether they apply to the client, where the plain check looks
// up one kind after another, so bits are gathered in list order. For a request of 0x3, a group
// entry with 0x1 followed by Everyone with 0x2 is granted at the second entry, and the rest is not
// read. Reaching the end of the list without covering the request is a denial.
tbs_status_t tbs_sid_acl_check_permission_creds(const tbs_sid_acl_t *sid_acl, tbs_acl_permission_set_t requested,
                                                const credutl_whole_credentials_t *whole,
                                                const credutl_sid_t *owner_user_sid,
                                                const credutl_sid_t *owner_group_sid, int *granted_out)
{
    tbs_acl_permission_set_t allowed = 0;
    bool granted = false;
    uint32_t cursor = 0;
    while (const tbs_acl_cooked_ent_t *e = tbs_sid_acl_next_entry(sid_acl, &cursor)) {
        bool applies = false;
        switch (e->id.kind) {
        case TBS_ACL_ID_KIND_EVERYONE:
            applies = true;
            break;
        case TBS_ACL_ID_KIND_USER:
            applies = credutl_sid_eq(&e->id.sid, &whole->user) != 0;
            break;
        case TBS_ACL_ID_KIND_OWNER_USER:
            // A null owner SID means that no owner was given; the entry is then skipped and not
            // compared.
            applies = owner_user_sid != nullptr && credutl_sid_eq(owner_user_sid, &whole->user) != 0;
            break;
        case TBS_ACL_ID_KIND_GROUP:
            applies = credutl_has_group_whole(&e->id.sid, whole) != 0;
            break;
        case TBS_ACL_ID_KIND_OWNER_GROUP:
            applies = owner_group_sid != nullptr && credutl_has_group_whole(owner_group_sid, whole) != 0;
            break;
        default:
            break; // Domain, Role and unresolved identities never apply here
        }
        if (applies && tbs_acl_add_and_check_perms(requested, e->permissions, &allowed)) {
            granted = true;
            break;
        }
    }
    *granted_out = granted ? 1 : 0;
    // The level is tested before the conversion, so names are not looked up for a trace that would
    // print nothing. The null domain prints as the no-domain text.
    if (tracing(2)) {
        credutl_whole_string_credentials_t names;
        std::memset(&names, 0, sizeof names);
        if (credutl_whole_credentials_to_whole_string_credentials(whole, &names) == 0) {
            trace(granted, requested, allowed, nullptr, names.user, names.group, names.ngroups, names.groups);
            credutl_free_whole_string_credentials(&names);
        }
    }
    return TBS_ST_OK;
}
