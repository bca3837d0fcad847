/* Credentials of RPC callers and the product's client record. */
#include "ks/credutl_client.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "ks/credutl_acct.h"
#include "ks/hostutl.h"
#include "ks/imsg.h"
#include "ks/ks_rpc_auth.h"
#include "ks/ks_xdr.h"
#include "ks/strutl.h"
#include "ks/sysutl.h"
#include "nt/nt_acct.h"
#include "nt/nt_env.h"
#include "nt/nt_sid.h"

namespace {

// Turns the credentials of an RPC request or a client record into SID or string form, and decides
// from them whether a client is privileged. credutl_crack_client picks the form by the client's
// family: a request goes through credutl_crack_whole_rpc_auth, while a record made by
// credutl_mk_client_quorvel already carries strings. Requests that cannot be read end as NOBODY
// from "<unknown>". The XDR routines at the end move client records through a stream and release
// decoded ones.
const int kRowMachnameTooLong = 7;
const int kKsRowOperation = 2;
const char kUnknown[] = "<unknown>";
const char kTooLong[] = "<credutl authunix machname too long>";

// Copies at most size - 1 bytes and terminates the result: "alpha" into 5 bytes gives "alph". With
// size 0 nothing is written, which lets callers pass an empty buffer; src must not be NULL, since
// strlen reads it.
void copy_text(char *dst, size_t size, const char *src)
{
    if (size == 0)
        return;
    size_t n = strlen(src);
    if (n >= size)
        n = size - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
}

void nobody_whole(credutl_whole_credentials_t *whole)
{
    whole->user = CREDUTL_SID_NOBODY;
    whole->group = CREDUTL_SID_NOBODY;
    whole->ngroups = 0;
    whole->groups = NULL;
}

void nobody_sid_creds(credutl_sid_credentials_t *creds)
{
    credutl_init_sid_credentials(&CREDUTL_SID_NOBODY, &CREDUTL_SID_NOBODY, 0, NULL, creds);
}

// Goes through the same copy call as the credentials of a real record, so a caller can release
// either with credutl_free_string_credentials. The casts only satisfy the char pointers of the
// struct; the literals must not be written to.
int nobody_string_creds(credutl_string_credentials_t *creds)
{
    credutl_string_credentials_t nobody;
    memset(&nobody, 0, sizeof nobody);
    nobody.user = const_cast<char *>("nobody");
    nobody.group = const_cast<char *>("nobody");
    return credutl_copy_string_credentials(&nobody, creds);
}

/* The product group's SID, or NOBODY when the platform has none. */
credutl_sid_t product_group_sid()
{
    credutl_sid_t sid = CREDUTL_SID_NOBODY;
    const void *nt = nt_get_well_known_sid(NT_WKSID_PRODUCT_GROUP);
    if (nt != NULL)
        credutl_nt_sid_to_sid(nt, &sid);
    return sid;
}

// The comparison ignores case. When the machine's own name cannot be had, no host counts as local.
bool is_local_host(const char *host)
{
    const char *me = sysutl_myhostname();
    return me != NULL && nt_strcasecmp(host, me) == 0;
}

} // namespace

// Builds "domain/host" in the caller's buffer, with "<unknown>" for a domain that cannot be read
// and an empty text for a missing host name.
void credutl_mk_authunix_machname(char *buffer, size_t size)
{
    char domain[256];
    if (nt_get_my_domain(domain, sizeof domain) != 0)
        copy_text(domain, sizeof domain, kUnknown);
    const char *host = sysutl_myhostname();
    if (host == NULL)
        host = "";
    // The sum counts the slash and the terminator: "CORP" and "alpha" need 4 + 1 + 5 + 1 = 11
    // bytes. If that exceeds size, a fixed text replaces the whole name instead of a cut one. It
    // holds no slash, so credutl_crack_authunix_machname later reports it as a host with an empty
    // domain.
    if (strlen(domain) + 1 + strlen(host) + 1 > size) {
        imsg_print(IMSG_KIND_WARNING, _credutl_ks_msg_table_adr(), kRowMachnameTooLong, domain, host,
                   static_cast<int>(size), kTooLong);
        copy_text(buffer, size, kTooLong);
        return;
    }
    snprintf(buffer, size, "%s/%s", domain, host);
}

// Splits at the first slash: "CORP/alpha" gives "CORP" and "alpha", and "a/b/c" gives "a" and
// "b/c". A name without a slash is all host. Both outputs are emptied first, so a NULL name leaves
// two empty texts.
void credutl_crack_authunix_machname(const char *machname, char *domain, size_t domain_size, char *host,
                                     size_t host_size)
{
    copy_text(domain, domain_size, "");
    copy_text(host, host_size, "");
    if (machname == NULL)
        return;
    const char *slash = strchr(machname, '/');
    if (slash == NULL) {
        copy_text(host, host_size, machname);
        return;
    }
    size_t n = static_cast<size_t>(slash - machname);
    // Without this test a domain_size of 0 would wrap around in domain_size - 1 and let memcpy
    // write into a buffer that has no room.
    if (domain_size > 0) {
        if (n >= domain_size)
            n = domain_size - 1;
        memcpy(domain, machname, n);
        domain[n] = '\0';
    }
    copy_text(host, host_size, slash + 1);
}

// Returns 0 on success, 2 for a request without authentication and 1 for other failures. The
// outputs start as NOBODY with no groups and empty names, and each failing path leaves them so. On
// success whole->groups is a heap array that the caller must free.
int credutl_crack_whole_rpc_auth(const ks_svc_req *request, credutl_whole_credentials_t *whole,
                                 size_t domain_size, char *domain, size_t host_size, char *host)
{
    copy_text(domain, domain_size, "");
    copy_text(host, host_size, "");
    nobody_whole(whole);
    if (request == NULL)
        return 1;
    const char *machname;
    switch (request->rq_cred.oa_flavor) {
    case KS_AUTH_NONE:
        return 2;
    case KS_AUTH_SYS: {
        const ks_authunix_parms *p = static_cast<const ks_authunix_parms *>(request->rq_clntcred);
        u_int n = p->aup_len;
        // The array is obtained before any identity is stored, so a failed allocation still
        // returns plain NOBODY. With no groups the pointer stays NULL, which is why NULL counts as
        // a failure only when n is above 0.
        credutl_sid_t *groups = n > 0 ? static_cast<credutl_sid_t *>(calloc(n, sizeof *groups)) : NULL;
        if (n > 0 && groups == NULL)
            return 1;
        credutl_uid_to_sid(&whole->user, p->aup_uid);
        credutl_gid_to_sid(&whole->group, p->aup_gid);
        for (u_int i = 0; i < n; ++i)
            credutl_gid_to_sid(&groups[i], p->aup_gids[i]);
        whole->ngroups = static_cast<int>(n);
        whole->groups = groups;
        machname = p->aup_machname;
        break;
    }
    case KS_AUTH_SID: {
        const ks_authsid_parms *p = static_cast<const ks_authsid_parms *>(request->rq_clntcred);
        // The list is cut to CREDUTL_MAX_GROUPS here, whereas the KS_AUTH_SYS case keeps its full
        // length; users of the whole form must go by ngroups.
        u_int n = p->as_ngroups < CREDUTL_MAX_GROUPS ? p->as_ngroups : CREDUTL_MAX_GROUPS;
        credutl_sid_t *groups = n > 0 ? static_cast<credutl_sid_t *>(calloc(n, sizeof *groups)) : NULL;
        if (n > 0 && groups == NULL)
            return 1;
        credutl_nt_sid_to_sid(p->as_user, &whole->user);
        credutl_nt_sid_to_sid(p->as_group, &whole->group);
        for (u_int i = 0; i < n; ++i)
            credutl_nt_sid_to_sid(p->as_groups[i], &groups[i]);
        whole->ngroups = static_cast<int>(n);
        whole->groups = groups;
        machname = p->as_machname;
        break;
    }
    default:
        return 1;
    }
    // Local buffers keep the host test below independent of the sizes the caller passed, which may
    // be too short for the name or 0.
    char d[CREDUTL_CLIENT_NAME_SIZE], h[CREDUTL_CLIENT_NAME_SIZE];
    credutl_crack_authunix_machname(machname, d, sizeof d, h, sizeof h);
    if (!is_local_host(h)) {
        /* A remote client never holds the product group. */
        credutl_sid_t product = product_group_sid();
        // If the platform has no product group, product_group_sid answers NOBODY and there is
        // nothing to replace. Otherwise matching entries become NOBODY in place, so ngroups and
        // the order of the list stay the same.
        if (!credutl_sid_eq(&product, &CREDUTL_SID_NOBODY)) {
            if (credutl_sid_eq(&whole->group, &product))
                whole->group = CREDUTL_SID_NOBODY;
            for (int i = 0; i < whole->ngroups; ++i)
                if (credutl_sid_eq(&whole->groups[i], &product))
                    whole->groups[i] = CREDUTL_SID_NOBODY;
        }
    }
    copy_text(domain, domain_size, d);
    copy_text(host, host_size, h);
    return 0;
}

// Fills creds even when the crack fails, since whole then holds NOBODY; the return code alone
// tells the two apart. The group count is cut to CREDUTL_MAX_GROUPS, because a KS_AUTH_SYS request
// may bring more.
int credutl_crack_rpc_auth(const ks_svc_req *request, credutl_sid_credentials_t *creds, size_t domain_size,
                           char *domain, size_t host_size, char *host)
{
    credutl_whole_credentials_t whole;
    int r = credutl_crack_whole_rpc_auth(request, &whole, domain_size, domain, host_size, host);
    credutl_init_sid_credentials(&whole.user, &whole.group,
                                 whole.ngroups < CREDUTL_MAX_GROUPS ? whole.ngroups : CREDUTL_MAX_GROUPS,
                                 whole.groups, creds);
    free(whole.groups);
    return r;
}

// Sets exactly one of sid_form and string_form, and only the matching credentials are filled in.
// The family decides what client->data points to, so a wrong family would make the cast read
// another type. A caller that gets the string form has to release it, as
// credutl_client_is_privileged does.
int credutl_crack_client(const credutl_client_t *client, int *sid_form, int *string_form,
                         credutl_sid_credentials_t *sid_creds, credutl_string_credentials_t *string_creds,
                         size_t domain_size, char *domain, size_t host_size, char *host)
{
    *sid_form = 0;
    *string_form = 0;
    if (client != NULL && client->family == CREDUTL_AUTH_FAMILY_QUORVEL && client->data != NULL) {
        const credutl_auth_quorvel_t *rec = static_cast<const credutl_auth_quorvel_t *>(client->data);
        copy_text(domain, domain_size, rec->domain);
        copy_text(host, host_size, rec->host);
        int r = rec->kind == 1 ? credutl_copy_string_credentials(&rec->creds, string_creds)
                               : nobody_string_creds(string_creds);
        *string_form = 1;
        return r;
    }
    if (client != NULL && client->family == CREDUTL_AUTH_FAMILY_ONC && client->data != NULL) {
        credutl_whole_credentials_t whole;
        int r = credutl_crack_whole_rpc_auth(static_cast<const ks_svc_req *>(client->data), &whole, domain_size,
                                             domain, host_size, host);
        // A request that cannot be cracked is no error to the caller: it becomes NOBODY from an
        // unknown place, and the function still returns 0.
        if (r != 0) {
            nobody_sid_creds(sid_creds);
            copy_text(domain, domain_size, kUnknown);
            copy_text(host, host_size, kUnknown);
        } else {
            credutl_init_sid_credentials(&whole.user, &whole.group,
                                         whole.ngroups < CREDUTL_MAX_GROUPS ? whole.ngroups : CREDUTL_MAX_GROUPS,
                                         whole.groups, sid_creds);
            // A machine name without a slash, such as "alpha", cracks into an empty domain, which
            // is reported as unknown while the host is kept.
            if (domain_size > 0 && domain[0] == '\0')
                copy_text(domain, domain_size, kUnknown);
            if (host_size > 0 && host[0] == '\0')
                copy_text(host, host_size, kUnknown);
        }
        // After a failed crack the list is NULL, on which free does nothing.
        free(whole.groups);
        *sid_form = 1;
        return 0;
    }
    nobody_sid_creds(sid_creds);
    copy_text(domain, domain_size, kUnknown);
    copy_text(host, host_size, kUnknown);
    *sid_form = 1;
    return 0;
}

// Describes the calling process as a client. The record stays the caller's memory and client->data
// merely points at it, so it must outlive the client. Kind 1 adds the process's own credentials as
// strings, other kinds carry just domain and host. On failure client is left untouched.
int credutl_mk_client_quorvel(int kind, credutl_auth_quorvel_t *record, credutl_client_t *client)
{
    memset(record, 0, sizeof *record);
    copy_text(record->domain, sizeof record->domain, credutl_get_domain());
    if (gethostname(record->host, sizeof record->host) != 0)
        return 1;
    // POSIX does not promise a terminator when gethostname has to cut the name.
    record->host[sizeof record->host - 1] = '\0';
    record->kind = kind;
    if (kind == 1) {
        credutl_sid_credentials_t sc;
        int r = credutl_get_sid_credentials(&sc);
        if (r != 0)
            return r;
        r = credutl_sid_credentials_to_string_credentials(&sc, &record->creds);
        if (r != 0)
            return r;
    }
    client->family = CREDUTL_AUTH_FAMILY_QUORVEL;
    client->data = record;
    return 0;
}

// Releases the string credentials but not the record, which credutl_mk_client_quorvel took from
// its caller. Clearing family and data makes a second call harmless.
void credutl_free_client(credutl_client_t *client)
{
    if (client->family == CREDUTL_AUTH_FAMILY_QUORVEL && client->data != NULL) {
        credutl_auth_quorvel_t *rec = static_cast<credutl_auth_quorvel_t *>(client->data);
        rec->domain[0] = '\0';
        rec->host[0] = '\0';
        if (rec->kind == 1)
            credutl_free_string_credentials(&rec->creds);
    }
    client->family = 0;
    client->data = NULL;
}

int credutl_set_server_group_lifetime(void)
{
    return 1;
}

int credutl_client_is_privileged(const credutl_client_t *client, int *privileged)
{
    *privileged = 0;
    int sid_form, string_form;
    credutl_sid_credentials_t sc;
    credutl_string_credentials_t str;
    memset(&str, 0, sizeof str);
    char domain[CREDUTL_CLIENT_NAME_SIZE], host[CREDUTL_CLIENT_NAME_SIZE];
    int r = credutl_crack_client(client, &sid_form, &string_form, &sc, &str, sizeof domain, domain, sizeof host,
                                 host);
    if (r != 0) {
        imsg_print(IMSG_KIND_ERROR, _ks_ks_msg_table_adr(), kKsRowOperation, "credutl_crack_client",
                   imsg_strerror(r));
        return r;
    }
    /* Only a client on this machine can be privileged. */
    if (fileutl_is_localhost(host)) {
        if (sid_form) {
            unsigned char user[CREDUTL_NT_SID_BUF_SIZE], group[CREDUTL_NT_SID_BUF_SIZE];
            unsigned char list[CREDUTL_MAX_GROUPS][CREDUTL_NT_SID_BUF_SIZE];
            const void *ptrs[CREDUTL_MAX_GROUPS];
            credutl_sid_to_nt_sid(&sc.user, sizeof user, user);
            credutl_sid_to_nt_sid(&sc.group, sizeof group, group);
            // The count bounds the writes to list and ptrs, which have CREDUTL_MAX_GROUPS entries.
            int n = sc.ngroups < CREDUTL_MAX_GROUPS ? sc.ngroups : CREDUTL_MAX_GROUPS;
            for (int i = 0; i < n; ++i) {
                credutl_sid_to_nt_sid(&sc.groups[i], sizeof list[i], list[i]);
                ptrs[i] = list[i];
            }
            *privileged = nt_sid_is_privileged(user, group, n, ptrs) ? 1 : 0;
        } else if (string_form) {
            // String credentials hold names instead of SIDs, so the product group's SID is turned
            // into a name and compared by text. If no group record or name is found, the answer
            // stays 0.
            credutl_sid_t product = product_group_sid();
            const credutl_group_sid_t *g = credutl_getgrsid(&product);
            if (g != NULL && g->name != NULL) {
                char pd[CREDUTL_CLIENT_NAME_SIZE], pn[CREDUTL_CLIENT_NAME_SIZE];
                credutl_crack_fq_name(g->name, pd, sizeof pd, pn, sizeof pn);
                auto matches = [&](const char *name) {
                    if (name == NULL)
                        return false;
                    char cd[CREDUTL_CLIENT_NAME_SIZE], cn[CREDUTL_CLIENT_NAME_SIZE];
                    credutl_crack_fq_name(name, cd, sizeof cd, cn, sizeof cn);
                    // Domain and name are compared separately and both must agree, so a group of
                    // the same name in another domain does not match.
                    return strutl_stricoll(pd, cd) == 0 && strutl_stricoll(pn, cn) == 0;
                };
                bool found = matches(str.group);
                for (int i = 0; !found && i < str.ngroups && i < CREDUTL_MAX_GROUPS; ++i)
                    found = matches(str.groups[i]);
                *privileged = found ? 1 : 0;
            }
        }
    }
    if (string_form)
        credutl_free_string_credentials(&str);
    return 0;
}

// Carries kind, domain and host, then the credentials when kind is 1. Any kind other than 0 or 1
// is refused.
bool_t xdr_credutl_auth_quorvel_t(XDR *xdrs, credutl_auth_quorvel_t *auth)
{
    if (!xdr_enum(xdrs, reinterpret_cast<enum_t *>(&auth->kind)))
        return FALSE;
    // Both names are arrays inside the record. In XDR_FREE mode xdr_string would pass them to
    // free, so that mode skips them.
    if (xdrs->x_op != XDR_FREE) {
        // A pointer that is not NULL makes xdr_string decode into the given array instead of
        // allocating. The limit of size - 1 leaves room for the terminator.
        char *d = auth->domain, *h = auth->host;
        if (xdrs->x_op == XDR_DECODE) {
            auth->domain[0] = '\0';
            auth->host[0] = '\0';
        }
        if (!xdr_string(xdrs, &d, CREDUTL_CLIENT_NAME_SIZE - 1) || !xdr_string(xdrs, &h, CREDUTL_CLIENT_NAME_SIZE - 1))
            return FALSE;
    }
    switch (auth->kind) {
    case 1:
        return xdr_credutl_string_credentials_t(xdrs, &auth->creds);
    case 0:
        return TRUE;
    default:
        return FALSE;
    }
}

// Only the Quorvel family can travel, as the data of an ONC client is a request in memory.
// Decoding overwrites client->data with a new zeroed record, so the client must not own one
// beforehand. After a failed decode the record stays attached until an XDR_FREE pass.
bool_t xdr_credutl_client_t(XDR *xdrs, credutl_client_t *client)
{
    if (!xdr_enum(xdrs, reinterpret_cast<enum_t *>(&client->family)))
        return FALSE;
    if (client->family != CREDUTL_AUTH_FAMILY_QUORVEL)
        return FALSE;
    if (xdrs->x_op == XDR_DECODE) {
        client->data = calloc(1, sizeof(credutl_auth_quorvel_t));
        if (client->data == NULL)
            return FALSE;
    }
    // Having no record is fine when freeing but an error when encoding, because the format has no
    // mark for absence.
    if (client->data == NULL)
        return xdrs->x_op == XDR_FREE;
    bool_t ok = xdr_credutl_auth_quorvel_t(xdrs, static_cast<credutl_auth_quorvel_t *>(client->data));
    // The record is released whatever ok says, since an unknown kind makes the inner routine
    // return FALSE in this mode too.
    if (xdrs->x_op == XDR_FREE) {
        free(client->data);
        client->data = NULL;
    }
    return ok;
}

// Puts a flag before the record, so a NULL pointer can be encoded and comes back as NULL. Decoding
// reuses a record that *auth already points to and allocates one only for NULL. XDR_FREE neither
// reads nor writes the flag and goes by the pointer alone.
bool_t xdr_credutl_auth_quorvel_p_t(XDR *xdrs, credutl_auth_quorvel_t **auth)
{
    bool_t present = *auth != NULL;
    if (xdrs->x_op != XDR_FREE && !xdr_bool(xdrs, &present))
        return FALSE;
    if (xdrs->x_op == XDR_FREE) {
        if (*auth != NULL) {
            xdr_credutl_auth_quorvel_t(xdrs, *auth);
            free(*auth);
            *auth = NULL;
        }
        return TRUE;
    }
    if (!present) {
        if (xdrs->x_op == XDR_DECODE)
            *auth = NULL;
        return TRUE;
    }
    if (xdrs->x_op == XDR_DECODE && *auth == NULL) {
        *auth = static_cast<credutl_auth_quorvel_t *>(calloc(1, sizeof **auth));
        if (*auth == NULL)
            return FALSE;
    }
    return xdr_credutl_auth_quorvel_t(xdrs, *auth);
}
