// Plain access-control lists: identities, validation, the list operations
// and the XDR forms.
#include "tbs/tbs_acl.h"

#include <cstdlib>
#include <cstring>

#include "ks/stg.h"
#include "ks/xdr_ez.h"
#include "tbs_acl_private.h"

namespace {

// Bytes tbs_acl_encode sets aside for each entry, with kEncodeOverhead added once: an ACL of 3
// entries gets a buffer of 3 * 528 + 140 = 1724 bytes.
const uint32_t kEntryEncodeSize = 528;
const uint32_t kEncodeOverhead = 140;
// Fewest wire bytes of one plain entry: kind, two absent strings, the set.
const u_int kMinPlainEntryWireSize = 16;

bool empty(const char *s) { return s == nullptr || *s == '\0'; }

// Replaces *field with a heap empty string.
bool make_empty(char **field)
{
    // The new string is made before the old one is freed, so a failed allocation leaves *field as
    // it was, still owned by the caller.
    char *e = stg_strdup("");
    if (e == nullptr)
        return false;
    stg_free(*field);
    *field = e;
    return true;
}

// Releases the strings inside the entries but not the array, because an ACL's array comes from
// tbs_acl_array_alloc and a plain list's from stg_malloc. The caller frees the array with the
// matching call.
void free_entries(tbs_acl_entry_t *entries, uint32_t count)
{
    for (uint32_t i = 0; entries != nullptr && i < count; i++)
        tbs_acl_free_id(&entries[i].id);
}

// The SID view hangs off the ACL beside the entries, so code that changes the entries must drop it
// first; otherwise the view would go on describing the old ones.
void drop_view(tbs_acl_t *acl)
{
    if (acl->sid_view != nullptr)
        tbs_sid_acl_free(&acl->sid_view);
}

// Copies a string into *field unless it is already equal (exactly).
bool update_string(char **field, const char *text)
{
    if (*field != nullptr && text != nullptr && std::strcmp(*field, text) == 0)
        return true;
    if (*field == nullptr && text == nullptr)
        return true;
    char *copy = nullptr;
    if (!tbs_acl_dup(text, &copy))
        return false;
    stg_free(*field);
    *field = copy;
    return true;
}

} // namespace

tbs_status_t tbs_acl_no_memory(const char *operation)
{
    tbs_msg_print_set1(IMSG_KIND_ERROR, TBS_ROW_OPERATION_FAILED, operation, tbs_strerror(TBS_ST_ENOMEM));
    return TBS_ST_ENOMEM;
}

bool tbs_acl_dup(const char *text, char **out)
{
    *out = nullptr;
    if (text == nullptr)
        return true;
    *out = stg_strdup(text);
    return *out != nullptr;
}

bool tbs_acl_str_match(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr)
        return a == b;
    return strutl_stricoll(a, b) == 0;
}

// For everyone, the owning user and the owning group the kind is the whole identity and the
// strings are ignored. The other kinds compare both strings, and null does not match "", so stored
// entries rely on the normalising done by tbs_acl_validate_id.
bool tbs_acl_id_match(const tbs_acl_id_t *a, const tbs_acl_id_t *b)
{
    if (a->kind != b->kind)
        return false;
    switch (a->kind) {
    case TBS_ACL_ID_KIND_EVERYONE:
    case TBS_ACL_ID_KIND_OWNER_USER:
    case TBS_ACL_ID_KIND_OWNER_GROUP:
        return true;
    default:
        return tbs_acl_str_match(a->domain, b->domain) && tbs_acl_str_match(a->name, b->name);
    }
}

tbs_status_t tbs_acl_id_copy(const tbs_acl_id_t *src, tbs_acl_id_t *out)
{
    out->kind = src->kind;
    out->domain = out->name = nullptr;
    if (!tbs_acl_dup(src->domain, &out->domain) || !tbs_acl_dup(src->name, &out->name)) {
        tbs_acl_free_id(out);
        return tbs_acl_no_memory();
    }
    return TBS_ST_OK;
}

// Normalises an identity in place, then checks it. Fields the kind does not use are replaced by
// heap empty strings, so the strings passed in must come from the ks heap. The fields may have
// changed even on failure and stay the caller's to free. A wrong kind gives TBS_ST_EINVAL, a
// missing or malformed text TBS_ST_ERROR.
tbs_status_t tbs_acl_validate_id(tbs_acl_id_kind_t kind, char **domain, char **name, int mode, bool require_role)
{
    // This range test needs USER to stay the first enumerator and ROLE the last. Decoding casts
    // the wire word to the enum unchecked; an unknown number is turned away here, when
    // tbs_acl_copy stores the entry.
    if (kind < TBS_ACL_ID_KIND_USER || kind > TBS_ACL_ID_KIND_ROLE) {
        acl_print(IMSG_KIND_ERROR, ACL_ROW_BAD_KIND, int(kind));
        return TBS_ST_EINVAL;
    }
    if (require_role && kind != TBS_ACL_ID_KIND_ROLE) {
        acl_print(IMSG_KIND_ERROR, ACL_ROW_NOT_ROLE, *name != nullptr ? *name : "");
        return TBS_ST_EINVAL;
    }
    bool ok = true;
    switch (kind) {
    case TBS_ACL_ID_KIND_USER:
    case TBS_ACL_ID_KIND_GROUP:
        if (mode == ACL_MODE_SID)
            ok = make_empty(domain) && make_empty(name);
        break;
    case TBS_ACL_ID_KIND_DOMAIN:
        ok = make_empty(name);
        break;
    case TBS_ACL_ID_KIND_ROLE:
        ok = make_empty(domain);
        break;
    default:
        ok = make_empty(domain) && make_empty(name);
        break;
    }
    if (!ok)
        return tbs_acl_no_memory();
    // Plain mode wants both texts for users and groups, the domain for domains and the name for
    // roles, then returns. The characters of a role name are checked in the other modes alone.
    if (mode == ACL_MODE_PLAIN) {
        if ((kind == TBS_ACL_ID_KIND_USER || kind == TBS_ACL_ID_KIND_GROUP || kind == TBS_ACL_ID_KIND_DOMAIN) &&
            empty(*domain)) {
            acl_print(IMSG_KIND_ERROR, ACL_ROW_EMPTY_DOMAIN);
            return TBS_ST_ERROR;
        }
        if ((kind == TBS_ACL_ID_KIND_USER || kind == TBS_ACL_ID_KIND_GROUP || kind == TBS_ACL_ID_KIND_ROLE) &&
            empty(*name)) {
            acl_print(IMSG_KIND_ERROR, ACL_ROW_EMPTY_NAME);
            return TBS_ST_ERROR;
        }
        return TBS_ST_OK;
    }
    if (kind == TBS_ACL_ID_KIND_DOMAIN && empty(*domain)) {
        acl_print(IMSG_KIND_ERROR, ACL_ROW_EMPTY_DOMAIN);
        return TBS_ST_ERROR;
    }
    if (kind == TBS_ACL_ID_KIND_ROLE) {
        if (empty(*name)) {
            acl_print(IMSG_KIND_ERROR, ACL_ROW_EMPTY_ROLE);
            return TBS_ST_ERROR;
        }
        if (!strutl_is_ok_name(*name, "-", "_-.")) {
            acl_print(IMSG_KIND_ERROR, ACL_ROW_BAD_ROLE_NAME, *name);
            return TBS_ST_ERROR;
        }
    }
    return TBS_ST_OK;
}

tbs_status_t tbs_acl_create(tbs_acl_h_t *out)
{
    *out = nullptr;
    tbs_acl_t *acl = static_cast<tbs_acl_t *>(stg_malloc(sizeof(tbs_acl_t)));
    tbs_acl_entry_t *entries =
        acl ? static_cast<tbs_acl_entry_t *>(tbs_acl_array_alloc(1, sizeof(tbs_acl_entry_t))) : nullptr;
    if (entries == nullptr) {
        stg_free(acl);
        return tbs_acl_no_memory();
    }
    acl->count = 0;
    acl->entries = entries;
    acl->sid_view = nullptr;
    *out = acl;
    return TBS_ST_OK;
}

// Rebuilds the ACL through tbs_acl_set_entry, so each entry is validated again, its bits are
// masked and a repeated identity collapses into one entry with the last permissions. One refused
// entry fails the whole copy. The decoders rely on this to check what came off the wire.
tbs_status_t tbs_acl_copy(const tbs_acl_t *acl, tbs_acl_h_t *out)
{
    tbs_acl_h_t copy = nullptr;
    *out = nullptr;
    tbs_status_t st = tbs_acl_create(&copy);
    for (uint32_t i = 0; st == TBS_ST_OK && i < acl->count; i++)
        st = tbs_acl_set_entry(copy, &acl->entries[i].id, acl->entries[i].permissions);
    // The view is copied last, because each tbs_acl_set_entry call drops the view of the ACL it
    // changes.
    if (st == TBS_ST_OK && acl->sid_view != nullptr)
        st = tbs_sid_acl_copy(acl->sid_view, &copy->sid_view);
    if (st != TBS_ST_OK) {
        tbs_acl_free(&copy);
        return st;
    }
    *out = copy;
    return TBS_ST_OK;
}

void tbs_acl_free_id(tbs_acl_id_t *id)
{
    stg_free(id->domain);
    stg_free(id->name);
    id->domain = id->name = nullptr;
}

void tbs_acl_free(tbs_acl_h_t *aclp)
{
    if (aclp == nullptr || *aclp == nullptr)
        return;
    tbs_acl_t *acl = *aclp;
    free_entries(acl->entries, acl->count);
    tbs_acl_array_free(acl->entries);
    drop_view(acl);
    stg_free(acl);
    *aclp = nullptr;
}

uint32_t tbs_acl_num_entries(const tbs_acl_t *acl) { return acl->count; }

// The caller starts the cursor at 0. The result points into the ACL's own array, so it holds until
// an entry is added, which may move the array, or removed, which may refill the slot.
tbs_acl_entry_t *tbs_acl_next_entry(const tbs_acl_t *acl, uint32_t *cursor)
{
    if (*cursor >= acl->count)
        return nullptr;
    return &acl->entries[(*cursor)++];
}

tbs_acl_entry_t *tbs_acl_find_entry(const tbs_acl_t *acl, const tbs_acl_id_t *id)
{
    for (uint32_t i = 0; i < acl->count; i++)
        if (tbs_acl_id_match(&acl->entries[i].id, id))
            return &acl->entries[i];
    return nullptr;
}

// Adds an entry or replaces the permissions of an existing one; new bits overwrite the old and are
// not merged. The input is copied and checked first, so a refused identity or set leaves the ACL
// untouched.
tbs_status_t tbs_acl_set_entry(tbs_acl_t *acl, const tbs_acl_id_t *id, tbs_acl_permission_set_t permissions)
{
    if (id == nullptr) {
        acl_print(IMSG_KIND_ERROR, ACL_ROW_BAD_KIND_TEXT, "NULL");
        return TBS_ST_EINVAL;
    }
    tbs_acl_id_t v;
    tbs_status_t st = tbs_acl_id_copy(id, &v);
    if (st != TBS_ST_OK)
        return st;
    st = tbs_acl_validate_id(v.kind, &v.domain, &v.name, ACL_MODE_PLAIN, false);
    if (st != TBS_ST_OK) {
        tbs_acl_free_id(&v);
        return st;
    }
    // Masking comes before the zero test, so a set made up of nothing but bits outside the stored
    // mask is refused as empty.
    permissions &= TBS_ACL_PERMISSION_STORED_MASK;
    if (permissions == 0) {
        tbs_acl_free_id(&v);
        acl_print(IMSG_KIND_ERROR, ACL_ROW_EMPTY_SET);
        return TBS_ST_EINVAL;
    }
    drop_view(acl);
    // The search uses the normalised copy, not the caller's id: a role passed with a null domain
    // is stored with "", and null would not match that.
    tbs_acl_entry_t *e = tbs_acl_find_entry(acl, &v);
    if (e != nullptr) {
        bool ok = update_string(&e->id.domain, v.domain) && update_string(&e->id.name, v.name);
        tbs_acl_free_id(&v);
        if (!ok)
            return tbs_acl_no_memory();
        e->permissions = permissions;
        return TBS_ST_OK;
    }
    auto *grown =
        static_cast<tbs_acl_entry_t *>(tbs_acl_array_grow(acl->entries, acl->count + 1, sizeof(tbs_acl_entry_t)));
    if (grown == nullptr) {
        tbs_acl_free_id(&v);
        return tbs_acl_no_memory();
    }
    acl->entries = grown;
    acl->entries[acl->count].id = v; // the validated copy moves in
    acl->entries[acl->count].permissions = permissions;
    acl->count++;
    return TBS_ST_OK;
}

// The last entry fills the gap, so order is not kept. With entries 0, 1, 2 and a cursor at 1,
// removing entry 0 puts entry 2 in slot 0, and the walk then returns entry 1 and ends without
// showing entry 2.
tbs_status_t tbs_acl_remove_entry(tbs_acl_t *acl, const tbs_acl_id_t *id)
{
    tbs_acl_entry_t *e = tbs_acl_find_entry(acl, id);
    if (e == nullptr)
        return TBS_ST_NOT_FOUND;
    drop_view(acl);
    tbs_acl_free_id(&e->id);
    *e = acl->entries[acl->count - 1];
    // The last slot still holds the string pointers just moved into the gap; clearing it leaves
    // them one owner. If the last entry was the one removed, this clears that entry.
    std::memset(&acl->entries[acl->count - 1], 0, sizeof(tbs_acl_entry_t));
    acl->count--;
    return TBS_ST_OK;
}

// Returns 1 for a match and 0 otherwise, the reverse of strcmp. Two missing ACLs match, one
// missing does not, and entry order does not matter.
int tbs_acl_cmp_acl(const tbs_acl_h_t *a, const tbs_acl_h_t *b)
{
    const tbs_acl_t *x = a ? *a : nullptr, *y = b ? *b : nullptr;
    if (x == nullptr || y == nullptr)
        return x == y;
    if (x->count != y->count)
        return 0;
    for (uint32_t i = 0; i < x->count; i++) {
        const tbs_acl_entry_t *m = tbs_acl_find_entry(y, &x->entries[i].id);
        if (m == nullptr || (m->permissions & x->entries[i].permissions) != x->entries[i].permissions)
            return 0;
    }
    return 1;
}

// Meant for repeated calls on one *accumulated, which the caller clears first. For requested 0x6,
// a call with bits 0x2 returns 0 and a second with 0x4 returns 1, since 0x2 | 0x4 = 0x6.
int tbs_acl_add_and_check_perms(tbs_acl_permission_set_t requested, tbs_acl_permission_set_t bits,
                                tbs_acl_permission_set_t *accumulated)
{
    *accumulated |= bits;
    return (*accumulated & requested) == requested;
}

// Copies the list entry by entry as it stands: unlike tbs_acl_set_entry it does not normalise,
// mask or merge duplicates.
tbs_status_t tbs_acl_set_acl(tbs_acl_h_t *out, const tbs_acl_list_t *list)
{
    *out = nullptr;
    tbs_acl_t *acl = static_cast<tbs_acl_t *>(stg_malloc(sizeof(tbs_acl_t)));
    tbs_acl_entry_t *entries =
        acl ? static_cast<tbs_acl_entry_t *>(tbs_acl_array_alloc(list->count, sizeof(tbs_acl_entry_t))) : nullptr;
    if (entries == nullptr) {
        stg_free(acl);
        return tbs_acl_no_memory();
    }
    acl->count = 0;
    acl->entries = entries;
    acl->sid_view = nullptr;
    for (uint32_t i = 0; i < list->count; i++) {
        if (tbs_acl_id_copy(&list->entries[i].id, &entries[i].id) != TBS_ST_OK) {
            tbs_acl_free(&acl);
            return TBS_ST_ENOMEM;
        }
        entries[i].permissions = list->entries[i].permissions;
        // Raised after each complete entry, so that tbs_acl_free on a later failure touches just
        // the slots that were filled.
        acl->count++;
    }
    *out = acl;
    return TBS_ST_OK;
}

tbs_status_t tbs_acl_get_acl(const tbs_acl_t *acl, tbs_acl_list_t **out)
{
    *out = nullptr;
    tbs_acl_list_t *list = static_cast<tbs_acl_list_t *>(stg_malloc(sizeof(tbs_acl_list_t)));
    if (list == nullptr)
        return tbs_acl_no_memory();
    list->count = 0;
    list->entries = nullptr;
    if (acl->count != 0) {
        list->entries = static_cast<tbs_acl_entry_t *>(stg_malloc(sizeof(tbs_acl_entry_t) * acl->count));
        if (list->entries == nullptr) {
            stg_free(list);
            return tbs_acl_no_memory();
        }
    }
    for (uint32_t i = 0; i < acl->count; i++) {
        if (tbs_acl_id_copy(&acl->entries[i].id, &list->entries[i].id) != TBS_ST_OK) {
            tbs_acl_free_acl(&list);
            return TBS_ST_ENOMEM;
        }
        list->entries[i].permissions = acl->entries[i].permissions;
        list->count++;
    }
    *out = list;
    return TBS_ST_OK;
}

void tbs_acl_free_acl(tbs_acl_list_t **listp)
{
    if (listp == nullptr || *listp == nullptr)
        return;
    free_entries((*listp)->entries, (*listp)->count);
    stg_free((*listp)->entries);
    stg_free(*listp);
    *listp = nullptr;
}

namespace {

bool_t string_field(XDR *xdrs, char **field)
{
    if (xdrs->x_op == XDR_ENCODE)
        return xdr_ez_string8(xdrs, field, -1);
    // Decoded strings move to the ks heap, like every identity string.
    char *s = nullptr;
    // The XDR call allocates this string with malloc, so it goes back through std::free and not
    // stg_free, also after a failure.
    bool_t ok = xdr_ez_string8(xdrs, &s, -1);
    *field = nullptr;
    if (ok && s != nullptr) {
        *field = stg_strdup(s);
        ok = *field != nullptr;
    }
    std::free(s);
    return ok;
}

// Entry array with its own count word; decoding fills a plain list record
// whose count the caller read before.
bool_t entry_array(XDR *xdrs, tbs_acl_list_t *list, u_int limit)
{
    u_int n = list->count;
    if (!xdr_u_int(xdrs, &n))
        return FALSE;
    if (xdrs->x_op == XDR_ENCODE) {
        for (u_int i = 0; i < n; i++) {
            tbs_acl_entry_t *e = &list->entries[i];
            u_int kind = u_int(e->id.kind);
            if (!xdr_u_int(xdrs, &kind) || !string_field(xdrs, &e->id.domain) ||
                !string_field(xdrs, &e->id.name) || !xdr_u_int(xdrs, &e->permissions))
                return FALSE;
        }
        return TRUE;
    }
    // The count must fit the announced count and what the input still holds.
    if (n > limit || n > UINT32_MAX / kMinPlainEntryWireSize || !xdr_ez_room(xdrs, n * kMinPlainEntryWireSize))
        return FALSE;
    list->count = 0;
    list->entries = nullptr;
    if (n == 0)
        return TRUE;
    list->entries = static_cast<tbs_acl_entry_t *>(stg_malloc(sizeof(tbs_acl_entry_t) * n));
    if (list->entries == nullptr)
        return FALSE;
    // Zeroed so that an entry cut off between its two strings holds null, not garbage, when the
    // list is released.
    std::memset(list->entries, 0, sizeof(tbs_acl_entry_t) * n);
    for (u_int i = 0; i < n; i++) {
        tbs_acl_entry_t *e = &list->entries[i];
        list->count = i + 1; // the entry is released with the list from here on
        u_int kind;
        if (!xdr_u_int(xdrs, &kind))
            return FALSE;
        e->id.kind = tbs_acl_id_kind_t(kind);
        if (!string_field(xdrs, &e->id.domain) || !string_field(xdrs, &e->id.name) ||
            !xdr_u_int(xdrs, &e->permissions))
            return FALSE;
    }
    return TRUE;
}

void release_list(tbs_acl_list_t *list)
{
    free_entries(list->entries, list->count);
    stg_free(list->entries);
    list->entries = nullptr;
    list->count = 0;
}

// The record view of an ACL for encoding (no copies).
tbs_acl_list_t view_of(const tbs_acl_t *acl) { return {acl->count, acl->entries}; }

} // namespace

// Writes a version word, the count, then the entry array with its own count, so an empty ACL takes
// 3 words, 12 bytes. The buffer is the caller's to free and can be larger than *length_out.
tbs_status_t tbs_acl_encode(const tbs_acl_t *acl, uint32_t *length_out, char **buffer_out)
{
    *buffer_out = nullptr;
    *length_out = 0;
    // Computed in 64 bits, since 8134408 entries * 528 = 4294967424 already passes the 32-bit
    // limit and would wrap to a tiny buffer.
    uint64_t size = uint64_t(acl->count) * kEntryEncodeSize + kEncodeOverhead;
    if (size > UINT32_MAX)
        return tbs_acl_no_memory();
    char *buf = static_cast<char *>(stg_malloc(size_t(size)));
    if (buf == nullptr)
        return tbs_acl_no_memory();
    XDR x;
    xdrmem_create(&x, buf, u_int(size), XDR_ENCODE);
    u_int version = 1, count = acl->count;
    tbs_acl_list_t list = view_of(acl);
    bool_t ok = xdr_u_int(&x, &version) && xdr_u_int(&x, &count) && entry_array(&x, &list, count);
    u_int len = xdr_getpos(&x);
    xdr_destroy(&x);
    if (!ok) {
        stg_free(buf);
        return tbs_acl_no_memory();
    }
    *buffer_out = buf;
    *length_out = len;
    return TBS_ST_OK;
}

tbs_status_t tbs_acl_decode(uint32_t length, const char *bytes, tbs_acl_h_t *out)
{
    *out = nullptr;
    XDR x;
    xdrmem_create(&x, const_cast<char *>(bytes), length, XDR_DECODE);
    u_int version = 0, count = 0;
    tbs_acl_list_t list = {0, nullptr};
    bool_t ok = xdr_u_int(&x, &version) && version == 1 && xdr_u_int(&x, &count) && entry_array(&x, &list, count);
    u_int pos = xdr_getpos(&x);
    xdr_destroy(&x);
    if (!ok) {
        release_list(&list);
        acl_print(IMSG_KIND_ERROR, ACL_ROW_DECODE, "tbs_acl_decode", int(pos));
        return TBS_ST_ERROR;
    }
    // tmp borrows the decoded array and must not go to tbs_acl_free. tbs_acl_copy makes the real,
    // validated ACL, after which the list is released whatever the result.
    tbs_acl_t tmp = {list.count, list.entries, nullptr};
    tbs_status_t st = tbs_acl_copy(&tmp, out);
    release_list(&list);
    return st;
}

// Serves all three XDR operations. The layout is a presence flag (the whole message for a null
// ACL), the count, the array with its own count and a flag for an optional byte, without the
// version word of tbs_acl_encode.
bool_t xdr_tbs_acl_h_t(XDR *xdrs, tbs_acl_h_t *aclp)
{
    if (xdrs->x_op == XDR_FREE) {
        tbs_acl_free(aclp);
        return TRUE;
    }
    if (xdrs->x_op == XDR_ENCODE) {
        bool_t present = *aclp != nullptr;
        if (!xdr_bool(xdrs, &present))
            return FALSE;
        if (!present)
            return TRUE;
        u_int count = (*aclp)->count;
        tbs_acl_list_t list = view_of(*aclp);
        bool_t absent = FALSE; // the trailing optional byte is never sent
        return xdr_u_int(xdrs, &count) && entry_array(xdrs, &list, count) && xdr_bool(xdrs, &absent);
    }
    *aclp = nullptr;
    bool_t present = FALSE;
    if (!xdr_bool(xdrs, &present))
        return FALSE;
    if (!present)
        return TRUE;
    u_int count = 0;
    tbs_acl_list_t list = {0, nullptr};
    bool_t ok = xdr_u_int(xdrs, &count) && entry_array(xdrs, &list, count);
    bool_t extra = FALSE;
    if (ok)
        ok = xdr_bool(xdrs, &extra);
    // A peer may send the optional byte; it is read to keep the stream in step for what follows,
    // then ignored.
    if (ok && extra) {
        u_char discard;
        ok = xdr_u_char(xdrs, &discard);
    }
    if (ok) {
        tbs_acl_t tmp = {list.count, list.entries, nullptr};
        ok = tbs_acl_copy(&tmp, aclp) == TBS_ST_OK;
    }
    release_list(&list);
    return ok;
}
