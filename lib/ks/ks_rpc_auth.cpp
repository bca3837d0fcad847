/* Authentication of incoming calls by flavour, and the AUTH_NONE client
 * handle. */
#include "ks/ks_rpc_auth.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <vector>

namespace {

/* Layout of the decoded-credential area for the SID flavour: the parameter
 * record, the machine name, then the used part of the group pointer array,
 * then the SIDs. */
const size_t MACHNAME_SIZE = KS_AUTHSYS_MAX_NAME + 1;
// Eight header bytes and five sub-authorities of four bytes make 28.
const size_t DOMAIN_SID_SIZE = 8 + 4 * 5; /* S-1-5-21-a-b-c-rid */

/* The area holds the user, the primary group and at least 32 domain groups
 * with their pointers, and the whole AUTH_SYS record. */
static_assert(sizeof(ks_authsid_parms) + MACHNAME_SIZE + 32 * sizeof(void *) + 34 * DOMAIN_SID_SIZE <=
                  KS_RPC_CRED_AREA_SIZE,
              "decoded-credential area too small for 32 groups");
// auth_sys places the name and the group ids at fixed offsets in the area and tests them only
// against their own limits, so this assertion is what keeps its writes inside the area.
static_assert(sizeof(ks_authunix_parms) + MACHNAME_SIZE + KS_AUTHSYS_MAX_GROUPS * sizeof(int) <=
                  KS_RPC_CRED_AREA_SIZE,
              "decoded-credential area too small for AUTH_SYS");
// The six identifier-authority bytes of a SID, most significant first, for the value 5.
const size_t NT_AUTHORITY[6] = {0, 0, 0, 0, 0, 5};

// Node of a singly linked list. Nodes are only added at the head and are not removed here.
struct extra_flavour {
    extra_flavour *next;
    int flavour;
    ks_svc_auth_fn handler;
};

// Held both while the list is searched and while a node is added.
std::mutex g_flavour_mutex;
extra_flavour *g_flavours;

// Byte 1 holds the number of sub-authorities, so a count of 5 gives 28 bytes. The SID must have at
// least its first two bytes readable.
size_t sid_size(const unsigned char *sid)
{
    return 8 + 4 * static_cast<size_t>(sid[1]);
}

uint32_t sid_subauth(const unsigned char *sid, unsigned i)
{
    uint32_t v;
    // Copied bytewise because sid need not be aligned for a 32-bit read.
    memcpy(&v, sid + 8 + 4 * i, 4);
    return v;
}

/* A system SID built from a prefix and a last sub-authority. */
unsigned char *build_sid(const unsigned char *prefix, uint32_t rid)
{
    unsigned n = prefix[1];
    // Room for one sub-authority more than the prefix has: 4 in the prefix give 28 bytes. The
    // caller owns the block and releases it with free.
    unsigned char *sid = static_cast<unsigned char *>(malloc(8 + 4 * (n + 1)));
    if (sid == NULL)
        return NULL;
    memcpy(sid, prefix, 8 + 4 * n);
    // The copied header still carries the count of the prefix and has to be raised by one.
    sid[1] = static_cast<unsigned char>(n + 1);
    memcpy(sid + 8 + 4 * n, &rid, 4);
    return sid;
}

// A SID without its last sub-authority, with room for up to eight others, 40 bytes in all.
struct prefix_t {
    unsigned char bytes[8 + 4 * 8];
};

// Handles one prefix in either direction: the count, the six authority bytes, then each
// sub-authority as an XDR word. The revision byte is not transmitted, so the encoder accepts only
// revision 1 and the decoder puts it back.
bool prefix_codec(XDR *xdrs, prefix_t *p)
{
    int n = p->bytes[1];
    if (xdrs->x_op == XDR_ENCODE && (p->bytes[0] != 1 || n > 8))
        return false;
    if (!xdr_int(xdrs, &n))
        return false;
    // Checked before the loop so that a received count cannot run past the array.
    if (n < 0 || n > 8)
        return false;
    // XDR pads the six bytes to eight; with the count in front, an empty prefix takes 12 bytes.
    if (!xdr_opaque(xdrs, reinterpret_cast<char *>(p->bytes) + 2, 6))
        return false;
    for (int i = 0; i < n; ++i) {
        uint32_t v;
        if (xdrs->x_op == XDR_ENCODE)
            memcpy(&v, p->bytes + 8 + 4 * i, 4);
        if (!xdr_u_int(xdrs, &v))
            return false;
        if (xdrs->x_op == XDR_DECODE)
            memcpy(p->bytes + 8 + 4 * i, &v, 4);
    }
    if (xdrs->x_op == XDR_DECODE) {
        p->bytes[0] = 1;
        p->bytes[1] = static_cast<unsigned char>(n);
    }
    return true;
}

// A SID in compressed form: an index into the prefix table and the last sub-authority.
struct entry_t {
    uint32_t prefix;
    uint32_t rid;
};

/* Adds one SID to the prefix and entry tables; false when it is passed over. */
bool add_entry(const unsigned char *sid, std::vector<prefix_t> &prefixes,
               std::vector<entry_t> &entries)
{
    unsigned n = sid[1];
    // The last sub-authority goes into the entry, so one must exist, and the remaining ones must
    // fit the eight places of a prefix.
    if (n == 0 || n > 9)
        return false;
    prefix_t p;
    memset(&p, 0, sizeof p);
    memcpy(p.bytes, sid, 8 + 4 * (n - 1));
    p.bytes[1] = static_cast<unsigned char>(n - 1);
    size_t plen = 8 + 4 * (n - 1);
    uint32_t index = 0;
    // SIDs of one domain share a prefix. S-1-5-21-a-b-c-1001 and S-1-5-21-a-b-c-513 give a single
    // prefix with four sub-authorities and the entries {0, 1001} and {0, 513}.
    for (; index < prefixes.size(); ++index)
        if (memcmp(prefixes[index].bytes, p.bytes, plen) == 0 && prefixes[index].bytes[1] == n - 1)
            break;
    if (index == prefixes.size())
        prefixes.push_back(p);
    entries.push_back(entry_t{index, sid_subauth(sid, n - 1)});
    return true;
}

// True for SIDs that start S-1-5-21. Built-in groups such as S-1-5-32-544 fail the test and are
// not sent.
bool is_domain_group(const unsigned char *sid)
{
    for (int i = 0; i < 6; ++i)
        if (sid[2 + i] != NT_AUTHORITY[i])
            return false;
    return sid[1] >= 1 && sid_subauth(sid, 0) == 21;
}

// Writes the stamp, the machine name, the number of user entries, the prefix table and the entry
// table. The tables are collected first because their counts precede them on the wire.
bool encode_sid_parms(XDR *xdrs, ks_authsid_parms *parms)
{
    char *name = parms->as_machname != NULL ? parms->as_machname : const_cast<char *>("");
    // Number of user entries, which is also the index where the decoder looks for the primary
    // group.
    uint32_t u = 1;
    if (!xdr_u_int(xdrs, &parms->as_stamp) || !xdr_string(xdrs, &name, KS_AUTHSYS_MAX_NAME) ||
        !xdr_u_int(xdrs, &u))
        return false;
    std::vector<prefix_t> prefixes;
    std::vector<entry_t> entries;
    if (parms->as_user != NULL)
        add_entry(static_cast<unsigned char *>(parms->as_user), prefixes, entries);
    if (parms->as_group != NULL)
        add_entry(static_cast<unsigned char *>(parms->as_group), prefixes, entries);
    // The limit applies to the whole entry table, so the user and primary group count towards it.
    for (u_int i = 0; i < parms->as_ngroups && entries.size() < KS_AUTHSID_MAX_ENTRIES; ++i) {
        const unsigned char *g = static_cast<unsigned char *>(parms->as_groups[i]);
        if (g != NULL && is_domain_group(g))
            add_entry(g, prefixes, entries);
    }
    // The decoder requires an entry for the user and one for the primary group. The stamp and name
    // are already in the stream when this fails.
    if (entries.size() < 2)
        return false;
    u_int np = static_cast<u_int>(prefixes.size());
    if (!xdr_u_int(xdrs, &np))
        return false;
    for (prefix_t &p : prefixes)
        if (!prefix_codec(xdrs, &p))
            return false;
    u_int ne = static_cast<u_int>(entries.size());
    if (!xdr_u_int(xdrs, &ne))
        return false;
    for (entry_t &e : entries)
        if (!xdr_u_int(xdrs, &e.prefix) || !xdr_u_int(xdrs, &e.rid))
            return false;
    return true;
}

// Valid only while each SID is a heap block of its own, not after move_sids has placed them in the
// area. The pointers and the count are reset, so a repeated call does nothing; the name and the
// pointer array stay with the caller.
void free_sid_parms(ks_authsid_parms *parms)
{
    free(parms->as_user);
    free(parms->as_group);
    parms->as_user = parms->as_group = NULL;
    for (u_int i = 0; i < parms->as_ngroups; ++i) {
        free(parms->as_groups[i]);
        parms->as_groups[i] = NULL;
    }
    parms->as_ngroups = 0;
}

/* Decodes into separately allocated SIDs; at most cap groups are kept. */
bool decode_sid_parms(XDR *xdrs, ks_authsid_parms *parms, u_int cap)
{
    // Cleared before the first read so that a failure leaves no stale pointers or count behind.
    parms->as_user = parms->as_group = NULL;
    parms->as_ngroups = 0;
    // xdr_string fills an existing buffer instead of allocating one, so as_machname must have room
    // for KS_AUTHSYS_MAX_NAME characters and the terminator.
    char *name = parms->as_machname;
    if (!xdr_u_int(xdrs, &parms->as_stamp) || !xdr_string(xdrs, &name, KS_AUTHSYS_MAX_NAME))
        return false;
    uint32_t u, np;
    if (!xdr_u_int(xdrs, &u) || !xdr_u_int(xdrs, &np))
        return false;
    /* Each prefix takes at least 12 bytes: a count beyond what the body can
     * hold is refused before anything is allocated. */
    if (np > KS_MAX_AUTH_BYTES / 12)
        return false;
    std::vector<prefix_t> prefixes(np);
    for (prefix_t &p : prefixes) {
        memset(&p, 0, sizeof p);
        if (!prefix_codec(xdrs, &p))
            return false;
    }
    uint32_t ne;
    // An entry is two words, 8 bytes, so the body bounds this count too.
    if (!xdr_u_int(xdrs, &ne) || ne > KS_MAX_AUTH_BYTES / 8)
        return false;
    std::vector<entry_t> entries(ne);
    for (entry_t &e : entries)
        if (!xdr_u_int(xdrs, &e.prefix) || !xdr_u_int(xdrs, &e.rid))
            return false;
    /* At least u + 1 entries, written so that a huge u cannot wrap. */
    if (u < 1 || ne <= u)
        return false;
    // Gives null for an index outside the prefix table, for a prefix that already has eight
    // sub-authorities and when memory runs out. The callers treat all three as a bad credential.
    auto make = [&](const entry_t &e) -> unsigned char * {
        if (e.prefix >= prefixes.size() || prefixes[e.prefix].bytes[1] >= 8)
            return NULL;
        return build_sid(prefixes[e.prefix].bytes, e.rid);
    };
    parms->as_user = make(entries[0]);
    // Entries 0 to u - 1 are user entries, of which the first is used; entry u is the primary
    // group and the rest are groups. With u = 1 and ne = 4 the groups are entries 2 and 3.
    parms->as_group = make(entries[u]);
    if (parms->as_user == NULL || parms->as_group == NULL) {
        free_sid_parms(parms);
        return false;
    }
    // Groups beyond cap are dropped without an error.
    for (uint32_t i = u + 1; i < ne && parms->as_ngroups < cap; ++i) {
        unsigned char *g = make(entries[i]);
        if (g == NULL) {
            free_sid_parms(parms);
            return false;
        }
        parms->as_groups[parms->as_ngroups++] = g;
    }
    return true;
}

/* Moves separately allocated SIDs into the area after the used pointers. */
bool move_sids(ks_authsid_parms *parms, char *area, size_t size)
{
    // Starts right behind the pointers in use, so a short group list leaves more room for the
    // SIDs.
    size_t off = static_cast<size_t>(reinterpret_cast<char *>(parms->as_groups + parms->as_ngroups) - area);
    auto place = [&](void **slot) -> bool {
        size_t need = sid_size(static_cast<unsigned char *>(*slot));
        // Rounds up to a multiple of four: 30 becomes 32, 28 stays.
        off = (off + 3) & ~static_cast<size_t>(3);
        // Comparing with the remaining space avoids a sum that could wrap.
        if (off > size || need > size - off)
            return false;
        memcpy(area + off, *slot, need);
        // From here on the slot points into the area and must not be given to free.
        free(*slot);
        *slot = area + off;
        off += need;
        return true;
    };
    // Nothing has been moved yet, so every SID is still a heap block.
    if (!place(&parms->as_user)) {
        free_sid_parms(parms);
        return false;
    }
    // The user already lies in the area, so its pointer is only cleared, while the primary group
    // and the groups still have to be freed.
    if (!place(&parms->as_group)) {
        free(parms->as_group);
        parms->as_group = NULL;
        parms->as_user = NULL;
        for (u_int i = 0; i < parms->as_ngroups; ++i)
            free(parms->as_groups[i]);
        parms->as_ngroups = 0;
        return false;
    }
    for (u_int i = 0; i < parms->as_ngroups; ++i) {
        // Groups may be cut short, unlike the user and primary group: from the first that does not
        // fit, the rest are freed and the count ends at i.
        if (!place(&parms->as_groups[i])) {
            for (u_int j = i; j < parms->as_ngroups; ++j) {
                free(parms->as_groups[j]);
                parms->as_groups[j] = NULL;
            }
            parms->as_ngroups = i;
            break;
        }
    }
    return true;
}

// Lays out the caller's credential area, decodes the SIDs into heap blocks and then packs them
// into it, so that after success the credential owns no separate memory. rq_clntcred must point to
// KS_RPC_CRED_AREA_SIZE bytes.
int auth_sid(ks_svc_req *rqst, ks_rpc_msg *msg)
{
    char *area = static_cast<char *>(rqst->rq_clntcred);
    ks_authsid_parms *parms = reinterpret_cast<ks_authsid_parms *>(area);
    memset(parms, 0, sizeof *parms);
    parms->as_machname = area + sizeof *parms;
    parms->as_groups = reinterpret_cast<void **>(area + sizeof *parms + MACHNAME_SIZE);
    XDR xdrs;
    xdrmem_create(&xdrs, msg->rm_call.cb_cred.oa_base, msg->rm_call.cb_cred.oa_length, XDR_DECODE);
    bool ok = decode_sid_parms(&xdrs, parms, KS_AUTHSID_MAX_GROUPS);
    XDR_DESTROY(&xdrs);
    if (!ok || !move_sids(parms, area, KS_RPC_CRED_AREA_SIZE)) {
        parms->as_ngroups = 0;
        return KS_AUTH_BADCRED;
    }
    return KS_AUTH_OK;
}

// Reads a big-endian word from a possibly unaligned position.
uint32_t get_word(const unsigned char *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return ntohl(v);
}

// Parses the AUTH_SYS body by hand: time, name length, padded name, uid, gid, group count, groups.
// The results go into the credential area, so nothing is allocated. Bytes after the last group are
// ignored.
int auth_sys(ks_svc_req *rqst, ks_rpc_msg *msg)
{
    char *area = static_cast<char *>(rqst->rq_clntcred);
    ks_authunix_parms *aup = reinterpret_cast<ks_authunix_parms *>(area);
    memset(aup, 0, sizeof *aup);
    aup->aup_machname = area + sizeof *aup;
    aup->aup_gids = reinterpret_cast<int *>(area + sizeof *aup + MACHNAME_SIZE);
    const unsigned char *buf = reinterpret_cast<unsigned char *>(msg->rm_call.cb_cred.oa_base);
    u_int auth_len = msg->rm_call.cb_cred.oa_length;
    if (buf == NULL)
        auth_len = 0;
    /* Read word by word, checking what is left before every read. */
    u_int pos = 0;
    long gid_len = 0, str_len = 0;
    // Captures by reference, so the message shows the lengths read up to the failure.
    auto bad_len = [&]() {
        fprintf(stderr, "bad auth_len gid %ld str %ld auth %u\n", gid_len, str_len, auth_len);
        return KS_AUTH_BADCRED;
    };
    // pos advances only after a check like this one, so the unsigned subtraction cannot wrap.
    if (auth_len - pos < 8)
        return bad_len();
    aup->aup_time = get_word(buf + pos);
    str_len = get_word(buf + pos + 4);
    pos += 8;
    // Tested before the value is narrowed and rounded; it also bounds the copy into the name
    // buffer.
    if (str_len > KS_AUTHSYS_MAX_NAME)
        return KS_AUTH_BADCRED;
    // XDR pads to four bytes, so a name of 5 occupies 8. The 12 added below are the uid, the gid
    // and the group count.
    u_int padded = (static_cast<u_int>(str_len) + 3) & ~3u;
    if (auth_len - pos < padded + 12)
        return bad_len();
    memcpy(aup->aup_machname, buf + pos, static_cast<size_t>(str_len));
    aup->aup_machname[str_len] = '\0';
    pos += padded;
    aup->aup_uid = static_cast<int>(get_word(buf + pos));
    aup->aup_gid = static_cast<int>(get_word(buf + pos + 4));
    gid_len = get_word(buf + pos + 8);
    pos += 12;
    // Bounds the writes to aup_gids and keeps the multiplication by 4 below small.
    if (gid_len > KS_AUTHSYS_MAX_GROUPS)
        return KS_AUTH_BADCRED;
    if (auth_len - pos < static_cast<u_int>(gid_len) * 4)
        return bad_len();
    for (long i = 0; i < gid_len; ++i)
        aup->aup_gids[i] = static_cast<int>(get_word(buf + pos + 4 * i));
    aup->aup_len = static_cast<u_int>(gid_len);
    return KS_AUTH_OK;
}

/* AUTH_NONE client handle. */
struct authnone_private {
    // Two empty authentication records, each a flavour and a length word, take 16 of these bytes.
    char marshalled[20];
    u_int mcnt;
};

void none_nextverf(ks_auth *) {}
// Copies the bytes that ks_authnone_create encoded once, instead of encoding them for every call.
int none_marshal(ks_auth *auth, XDR *xdrs)
{
    authnone_private *ap = static_cast<authnone_private *>(auth->ah_private);
    return XDR_PUTBYTES(xdrs, ap->marshalled, ap->mcnt);
}
// Accepts whatever verifier the server returns.
int none_validate(ks_auth *, ks_opaque_auth *)
{
    return 1;
}
int none_refresh(ks_auth *, void *)
{
    // There is no credential that could be renewed.
    return 0;
}
// Empty because the handle is static and shared by all callers.
void none_destroy(ks_auth *) {}

const ks_auth_ops authnone_ops = {none_nextverf, none_marshal, none_validate, none_refresh,
                                  none_destroy};

std::mutex g_authnone_mutex;
ks_auth g_authnone;
authnone_private g_authnone_private;
bool g_authnone_made;

} // namespace

// The field order matches what auth_sys reads by hand, so the two have to be changed together.
bool_t xdr_ks_authunix_parms(XDR *xdrs, ks_authunix_parms *p)
{
    return xdr_u_int(xdrs, &p->aup_time) && xdr_string(xdrs, &p->aup_machname, KS_AUTHSYS_MAX_NAME) &&
           xdr_int(xdrs, &p->aup_uid) && xdr_int(xdrs, &p->aup_gid) &&
           xdr_array(xdrs, reinterpret_cast<char **>(&p->aup_gids), &p->aup_len,
                     KS_AUTHSYS_MAX_GROUPS, sizeof(int), reinterpret_cast<xdrproc_t>(xdr_int));
}

bool_t xdr_ks_authsid_parms(XDR *xdrs, ks_authsid_parms *parms)
{
    switch (xdrs->x_op) {
    case XDR_ENCODE:
        return encode_sid_parms(xdrs, parms);
    case XDR_DECODE:
        // The decoder writes into the caller's arrays and does not allocate them. as_groups needs
        // room for KS_AUTHSID_MAX_GROUPS pointers.
        if (parms->as_machname == NULL || parms->as_groups == NULL)
            return FALSE;
        return decode_sid_parms(xdrs, parms, KS_AUTHSID_MAX_GROUPS);
    case XDR_FREE:
        free_sid_parms(parms);
        return TRUE;
    }
    return FALSE;
}

// Picks the check by the flavour of the credential: the built-in ones first, then the registered
// handlers. An unknown flavour is rejected.
int _ks_authenticate(ks_svc_req *rqst, ks_rpc_msg *msg)
{
    rqst->rq_cred = msg->rm_call.cb_cred;
    ks_svcxprt *xprt = rqst->rq_xprt;
    // Set before the dispatch, so the reply carries an empty verifier unless a handler supplies
    // another.
    xprt->xp_verf.oa_flavor = KS_AUTH_NONE;
    xprt->xp_verf.oa_length = 0;
    switch (rqst->rq_cred.oa_flavor) {
    case KS_AUTH_NONE:
        return KS_AUTH_OK;
    case KS_AUTH_SYS:
        return auth_sys(rqst, msg);
    case KS_AUTH_SHORT:
        /* Short-hand credentials are never issued. */
        return KS_AUTH_REJECTEDCRED;
    case KS_AUTH_SID:
        return auth_sid(rqst, msg);
    default:
        break;
    }
    // The lock stays held while the handler runs. A handler must therefore not call
    // ks_svc_auth_reg, since std::mutex is not recursive.
    std::lock_guard<std::mutex> lock(g_flavour_mutex);
    for (extra_flavour *f = g_flavours; f != NULL; f = f->next)
        if (f->flavour == rqst->rq_cred.oa_flavor)
            return f->handler(rqst, msg);
    return KS_AUTH_REJECTEDCRED;
}

// Returns 0 when the handler was added, 1 when the flavour is reserved or already registered, and
// -1 when memory runs out.
int ks_svc_auth_reg(int flavour, ks_svc_auth_fn handler)
{
    if (flavour == KS_AUTH_NONE || flavour == KS_AUTH_SYS || flavour == KS_AUTH_SHORT)
        return 1;
    std::lock_guard<std::mutex> lock(g_flavour_mutex);
    for (extra_flavour *f = g_flavours; f != NULL; f = f->next)
        if (f->flavour == flavour)
            return 1;
    extra_flavour *f = static_cast<extra_flavour *>(malloc(sizeof *f));
    if (f == NULL)
        return -1;
    f->flavour = flavour;
    f->handler = handler;
    // The node is complete before it becomes the head of the list.
    f->next = g_flavours;
    g_flavours = f;
    return 0;
}

// Returns the same handle to every caller and builds it on the first call. Static storage starts
// zeroed, so both records already have length 0.
ks_auth *ks_authnone_create(void)
{
    std::lock_guard<std::mutex> lock(g_authnone_mutex);
    if (!g_authnone_made) {
        g_authnone.ah_cred.oa_flavor = KS_AUTH_NONE;
        g_authnone.ah_verf.oa_flavor = KS_AUTH_NONE;
        XDR xdrs;
        xdrmem_create(&xdrs, g_authnone_private.marshalled, sizeof g_authnone_private.marshalled,
                      XDR_ENCODE);
        xdr_ks_opaque_auth(&xdrs, &g_authnone.ah_cred);
        xdr_ks_opaque_auth(&xdrs, &g_authnone.ah_verf);
        // The encoded length, which none_marshal later passes on as its byte count.
        g_authnone_private.mcnt = XDR_GETPOS(&xdrs);
        XDR_DESTROY(&xdrs);
        g_authnone.ah_ops = &authnone_ops;
        g_authnone.ah_private = &g_authnone_private;
        g_authnone_made = true;
    }
    return &g_authnone;
}
