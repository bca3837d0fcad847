// SID access-control lists: the list object and its growable entry array.
#include "tbs/tbs_sid_acl.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "ks/stg.h"
#include "ks/xdr_ez.h"
#include "tbs/tbs_xdr.h"
#include "tbs_acl_private.h"
#include "tbs_msgs.h"

namespace {

// Header of a growable array, ahead of its elements (16 bytes, so the
// elements stay 8-byte aligned).
struct ArrayHeader {
    // Number of element slots allocated, not the number in use; the count in use lives with the
    // list or map that owns the array.
    uint32_t capacity;
    uint32_t element_size;
    // Nonzero when tbs_acl_entries_free may release the block. Both allocators here set it to 1.
    uint32_t owned;
    uint32_t reserved;
};

// Steps back 16 bytes from the first element to the header. The pointer must come from one of the
// allocators here and must not be null; callers test for null first. The element type does not
// matter, since the header has the same layout for every array.
ArrayHeader *header_of(const tbs_acl_cooked_ent_t *entries)
{
    return reinterpret_cast<ArrayHeader *>(
        const_cast<char *>(reinterpret_cast<const char *>(entries)) - sizeof(ArrayHeader));
}

void report_no_memory()
{
    tbs_msg_print_set1(6, TBS_ROW_OPERATION_FAILED, "tbs_acl", tbs_strerror(TBS_ST_ENOMEM));
}

} // namespace

// Returns a pointer past the header, so the result must go back through tbs_acl_entries_free and
// not straight to stg_free. A capacity of 0 is raised to 1, which keeps a null result meaning out
// of memory and nothing else.
tbs_acl_cooked_ent_t *tbs_acl_entries_alloc(uint32_t capacity)
{
    if (capacity == 0)
        capacity = 1;
    // A 32-bit count times the entry size cannot overflow a 64-bit size_t.
    static_assert(sizeof(size_t) >= 8, "entry counts need a 64-bit size_t");
    size_t bytes = sizeof(ArrayHeader) + sizeof(tbs_acl_cooked_ent_t) * capacity;
    char *block = static_cast<char *>(stg_malloc(bytes));
    if (block == nullptr)
        return nullptr;
    // Zeroed slots have null strings, so an entry that was not filled yet owns nothing.
    std::memset(block, 0, bytes);
    ArrayHeader *h = reinterpret_cast<ArrayHeader *>(block);
    h->capacity = capacity;
    h->element_size = sizeof(tbs_acl_cooked_ent_t);
    h->owned = 1;
    return reinterpret_cast<tbs_acl_cooked_ent_t *>(block + sizeof(ArrayHeader));
}

uint32_t tbs_acl_entries_capacity(const tbs_acl_cooked_ent_t *entries)
{
    return entries == nullptr ? 0 : header_of(entries)->capacity;
}

// Returns an array with room for needed entries, possibly at a new address, so entry pointers
// taken before the call may dangle. On null the old array is untouched and still belongs to the
// caller; assign the result to the list after testing it.
tbs_acl_cooked_ent_t *tbs_acl_entries_grow(tbs_acl_cooked_ent_t *entries, uint32_t needed)
{
    uint32_t capacity = tbs_acl_entries_capacity(entries);
    if (needed <= capacity)
        return entries;
    // Doubling keeps repeated appends cheap. A capacity of 4 with 5 needed becomes 8; a null array
    // has capacity 0, doubles to 0 and is then raised to needed. Above half the 32-bit range
    // doubling would wrap, so the capacity goes to the maximum instead.
    uint32_t ncap = capacity > UINT32_MAX / 2 ? UINT32_MAX : capacity * 2;
    if (ncap < needed)
        ncap = needed;
    tbs_acl_cooked_ent_t *grown = tbs_acl_entries_alloc(ncap);
    if (grown == nullptr)
        return nullptr;
    if (entries != nullptr) {
        // A bitwise copy moves the entries with the strings they own, which is why the old block
        // is freed without freeing its identities.
        std::memcpy(grown, entries, sizeof(tbs_acl_cooked_ent_t) * capacity);
        tbs_acl_entries_free(entries);
    }
    return grown;
}

void tbs_acl_entries_free(tbs_acl_cooked_ent_t *entries)
{
    if (entries == nullptr)
        return;
    ArrayHeader *h = header_of(entries);
    if (h->owned)
        stg_free(h);
}

tbs_status_t tbs_sid_acl_create(tbs_sid_acl_h_t *out)
{
    *out = nullptr;
    tbs_sid_acl_t *acl = static_cast<tbs_sid_acl_t *>(stg_malloc(sizeof(tbs_sid_acl_t)));
    tbs_acl_cooked_info_t *info =
        acl ? static_cast<tbs_acl_cooked_info_t *>(stg_malloc(sizeof(tbs_acl_cooked_info_t))) : nullptr;
    // Each allocation runs only if the one before succeeded, so a null entries pointer stands for
    // a failure at any of the three steps.
    tbs_acl_cooked_ent_t *entries = info ? tbs_acl_entries_alloc(1) : nullptr;
    if (entries == nullptr) {
        stg_free(info);
        stg_free(acl);
        report_no_memory();
        return TBS_ST_ENOMEM;
    }
    info->count = 0;
    info->entries = entries;
    acl->name_count = 0;
    acl->name_entries = nullptr;
    acl->info = info;
    *out = acl;
    return TBS_ST_OK;
}

// Releases the strings but not the struct, and nulls the pointers so that a second call does not
// free them twice. The kind and SID stay as they were.
void tbs_sid_acl_free_id(tbs_sid_acl_id_t *id)
{
    stg_free(id->domain);
    stg_free(id->name);
    id->domain = nullptr;
    id->name = nullptr;
}

// Takes the address of the handle so that it can be cleared; a null address or null handle is
// accepted. A null info or entries pointer is tolerated as well, which lets partly filled lists be
// freed here.
void tbs_sid_acl_free(tbs_sid_acl_h_t *aclp)
{
    if (aclp == nullptr || *aclp == nullptr)
        return;
    tbs_sid_acl_t *acl = *aclp;
    if (acl->info != nullptr) {
        for (uint32_t i = 0; acl->info->entries != nullptr && i < acl->info->count; i++)
            tbs_sid_acl_free_id(&acl->info->entries[i].id);
        tbs_acl_entries_free(acl->info->entries);
        stg_free(acl->info);
    }
    stg_free(acl);
    *aclp = nullptr;
}

// ---- growable arrays of any element type

void *tbs_acl_array_alloc(uint32_t capacity, uint32_t element_size)
{
    if (capacity == 0)
        capacity = 1;
    // The cast makes the product 64 bits wide. Two 32-bit factors plus the 16-byte header still
    // fit, so the size cannot wrap.
    size_t bytes = sizeof(ArrayHeader) + size_t(element_size) * capacity;
    char *block = static_cast<char *>(stg_malloc(bytes));
    if (block == nullptr)
        return nullptr;
    std::memset(block, 0, bytes);
    ArrayHeader *h = reinterpret_cast<ArrayHeader *>(block);
    h->capacity = capacity;
    h->element_size = element_size;
    h->owned = 1;
    return block + sizeof(ArrayHeader);
}

// Same rules as tbs_acl_entries_grow, for elements of any size: the old array survives a failure,
// and old element pointers may dangle after success. The size must be the one the array was
// allocated with, since it sets how many bytes are copied.
void *tbs_acl_array_grow(void *array, uint32_t count, uint32_t element_size)
{
    uint32_t capacity = array == nullptr ? 0 : header_of(static_cast<tbs_acl_cooked_ent_t *>(array))->capacity;
    if (count <= capacity)
        return array;
    uint32_t ncap = capacity > UINT32_MAX / 2 ? UINT32_MAX : capacity * 2;
    if (ncap < count)
        ncap = count;
    void *grown = tbs_acl_array_alloc(ncap, element_size);
    if (grown == nullptr)
        return nullptr;
    if (array != nullptr) {
        std::memcpy(grown, array, size_t(element_size) * capacity);
        tbs_acl_array_free(array);
    }
    return grown;
}

// The cast is harmless: the free looks at the header ahead of the elements and not at the
// elements. Strings owned by elements must be released before.
void tbs_acl_array_free(void *array) { tbs_acl_entries_free(static_cast<tbs_acl_cooked_ent_t *>(array)); }

// ---- identities

bool tbs_sid_acl_id_match(const tbs_sid_acl_id_t *a, const tbs_sid_acl_id_t *b)
{
    // Kinds must agree before anything else is compared. Users and groups are then compared by SID
    // alone, so two entries with different names but the same SID are one identity, while domains
    // and roles are compared by their text alone.
    if (a->kind != b->kind)
        return false;
    switch (a->kind) {
    case TBS_ACL_ID_KIND_EVERYONE:
    case TBS_ACL_ID_KIND_OWNER_USER:
    case TBS_ACL_ID_KIND_OWNER_GROUP:
        return true;
    case TBS_ACL_ID_KIND_DOMAIN:
        return tbs_acl_str_match(a->domain, b->domain);
    case TBS_ACL_ID_KIND_ROLE:
        return tbs_acl_str_match(a->name, b->name);
    case TBS_ACL_ID_KIND_USER:
    case TBS_ACL_ID_KIND_GROUP:
        return credutl_sid_eq(&a->sid, &b->sid) != 0;
    default:
        return false; // unresolved identities match nothing
    }
}

tbs_status_t tbs_sid_acl_id_copy(const tbs_sid_acl_id_t *src, tbs_sid_acl_id_t *out)
{
    out->kind = src->kind;
    out->sid = src->sid;
    // Both pointers are cleared before the first duplication, so if the second fails the release
    // sees either a valid string or null. Anything out held before is overwritten without being
    // freed, so pass a struct that owns nothing.
    out->domain = out->name = nullptr;
    if (!tbs_acl_dup(src->domain, &out->domain) || !tbs_acl_dup(src->name, &out->name)) {
        tbs_sid_acl_free_id(out);
        return tbs_acl_no_memory();
    }
    return TBS_ST_OK;
}

// ---- list operations

namespace {

// A validated, normalised copy of an identity in SID mode.
tbs_status_t valid_copy(const tbs_sid_acl_id_t *id, tbs_sid_acl_id_t *out, bool require_role = false)
{
    if (id == nullptr) {
        acl_print(IMSG_KIND_ERROR, ACL_ROW_BAD_KIND_TEXT, "NULL");
        return TBS_ST_EINVAL;
    }
    tbs_status_t st = tbs_sid_acl_id_copy(id, out);
    if (st != TBS_ST_OK)
        return st;
    // The strings are passed by address, so validation works on the copy and the caller's identity
    // is not altered. The caller frees out after success; after failure it holds no strings to
    // free.
    st = tbs_acl_validate_id(out->kind, &out->domain, &out->name, ACL_MODE_SID, require_role);
    if (st != TBS_ST_OK)
        tbs_sid_acl_free_id(out);
    return st;
}

bool update_string(char **field, const char *text)
{
    if (*field != nullptr && text != nullptr && std::strcmp(*field, text) == 0)
        return true;
    if (*field == nullptr && text == nullptr)
        return true;
    // The new text is duplicated before the old one is freed, so a failed allocation leaves the
    // field as it was.
    char *copy = nullptr;
    if (!tbs_acl_dup(text, &copy))
        return false;
    stg_free(*field);
    *field = copy;
    return true;
}

// Appends a moved-in identity; false when out of memory (id untouched).
bool append(tbs_sid_acl_t *acl, const tbs_sid_acl_id_t &id, tbs_acl_permission_set_t permissions)
{
    tbs_acl_cooked_info_t *info = acl->info;
    tbs_acl_cooked_ent_t *grown = tbs_acl_entries_grow(info->entries, info->count + 1);
    if (grown == nullptr)
        return false;
    info->entries = grown;
    // A plain assignment hands the strings over to the list; the caller must not free its id after
    // success.
    info->entries[info->count].id = id;
    info->entries[info->count].permissions = permissions;
    info->count++;
    return true;
}

// Sets an entry whose identity is already valid (copies it).
tbs_status_t set_valid(tbs_sid_acl_t *acl, const tbs_sid_acl_id_t *id, tbs_acl_permission_set_t permissions)
{
    // An identity has at most one entry when set through here. An existing entry takes the new
    // permissions in place of its old ones: setting 0x4 on an entry with 0x3 leaves 0x4, not 0x7.
    tbs_acl_cooked_ent_t *e = tbs_sid_acl_find_entry(acl, id);
    if (e != nullptr) {
        e->id.sid = id->sid;
        bool ok = (id->kind != TBS_ACL_ID_KIND_DOMAIN || update_string(&e->id.domain, id->domain)) &&
                  (id->kind != TBS_ACL_ID_KIND_ROLE || update_string(&e->id.name, id->name));
        if (!ok)
            return tbs_acl_no_memory();
        // Assigned after the strings, so when memory runs out the entry keeps its former
        // permissions.
        e->permissions = permissions;
        return TBS_ST_OK;
    }
    tbs_sid_acl_id_t copy;
    tbs_status_t st = tbs_sid_acl_id_copy(id, &copy);
    if (st != TBS_ST_OK)
        return st;
    if (!append(acl, copy, permissions)) {
        tbs_sid_acl_free_id(&copy);
        return tbs_acl_no_memory();
    }
    return TBS_ST_OK;
}

// The last entry fills the gap, so order changes: removing index 0 of {A, B, C} leaves {C, B}. The
// vacated slot is zeroed to keep its strings from having two owners. If i is the last entry it is
// assigned to itself, with its strings already freed and null.
void remove_at(tbs_sid_acl_t *acl, uint32_t i)
{
    tbs_acl_cooked_info_t *info = acl->info;
    tbs_sid_acl_free_id(&info->entries[i].id);
    info->entries[i] = info->entries[info->count - 1];
    std::memset(&info->entries[info->count - 1], 0, sizeof(tbs_acl_cooked_ent_t));
    info->count--;
}

// Reads a null list or a null info as empty, so loops bounded by it need no null test of their
// own.
uint32_t count_of(const tbs_sid_acl_t *acl) { return acl == nullptr || acl->info == nullptr ? 0 : acl->info->count; }

} // namespace

// Adds a copy as given: no validation, no permission mask and no search for an existing entry. Use
// tbs_sid_acl_set_entry where the list must keep one entry per identity.
tbs_status_t tbs_sid_acl_append(tbs_sid_acl_t *acl, const tbs_sid_acl_id_t *id, tbs_acl_permission_set_t permissions)
{
    tbs_sid_acl_id_t copy;
    tbs_status_t st = tbs_sid_acl_id_copy(id, &copy);
    if (st != TBS_ST_OK)
        return st;
    if (!append(acl, copy, permissions)) {
        tbs_sid_acl_free_id(&copy);
        return tbs_acl_no_memory();
    }
    return TBS_ST_OK;
}

// Entries are copied in order and as they are, duplicates included. A null source gives an empty
// list. The name count is not carried over; tbs_sid_acl_set_acl does that itself.
tbs_status_t tbs_sid_acl_copy(const tbs_sid_acl_t *acl, tbs_sid_acl_h_t *out)
{
    tbs_sid_acl_h_t copy = nullptr;
    *out = nullptr;
    tbs_status_t st = tbs_sid_acl_create(&copy);
    for (uint32_t i = 0; st == TBS_ST_OK && i < count_of(acl); i++) {
        tbs_sid_acl_id_t id;
        st = tbs_sid_acl_id_copy(&acl->info->entries[i].id, &id);
        // After a failed append the identity still belongs to this loop and has to be freed here,
        // since freeing the partial list would not reach it.
        if (st == TBS_ST_OK && !append(copy, id, acl->info->entries[i].permissions)) {
            tbs_sid_acl_free_id(&id);
            st = tbs_acl_no_memory();
        }
    }
    if (st != TBS_ST_OK) {
        tbs_sid_acl_free(&copy);
        return st;
    }
    *out = copy;
    return TBS_ST_OK;
}

uint32_t tbs_sid_acl_num_entries(const tbs_sid_acl_t *acl) { return count_of(acl); }

// Start with a cursor of 0. The result points into the list, so an append can invalidate it, and
// removing the entry just returned puts the last entry at its index, which the advanced cursor
// would skip.
tbs_acl_cooked_ent_t *tbs_sid_acl_next_entry(const tbs_sid_acl_t *acl, uint32_t *cursor)
{
    if (*cursor >= count_of(acl))
        return nullptr;
    return &acl->info->entries[(*cursor)++];
}

tbs_acl_cooked_ent_t *tbs_sid_acl_find_entry(const tbs_sid_acl_t *acl, const tbs_sid_acl_id_t *id)
{
    for (uint32_t i = 0; i < count_of(acl); i++)
        if (tbs_sid_acl_id_match(&acl->info->entries[i].id, id))
            return &acl->info->entries[i];
    return nullptr;
}

// Returns 1 when the entry counts agree and each entry of a has a match in b holding at least its
// permissions. The test is one-way: 0x1 in a against 0x3 in b gives 1, the reverse gives 0. Two
// null lists compare equal, a null and a non-null one do not.
int tbs_sid_acl_cmp_acl(const tbs_sid_acl_h_t *a, const tbs_sid_acl_h_t *b)
{
    const tbs_sid_acl_t *x = a ? *a : nullptr, *y = b ? *b : nullptr;
    if (x == nullptr || y == nullptr)
        return x == y;
    if (count_of(x) != count_of(y))
        return 0;
    for (uint32_t i = 0; i < count_of(x); i++) {
        const tbs_acl_cooked_ent_t *e = &x->info->entries[i];
        const tbs_acl_cooked_ent_t *m = tbs_sid_acl_find_entry(y, &e->id);
        if (m == nullptr || (m->permissions & e->permissions) != e->permissions)
            return 0;
    }
    return 1;
}

tbs_status_t tbs_sid_acl_set_entry(tbs_sid_acl_t *acl, const tbs_sid_acl_id_t *id,
                                   tbs_acl_permission_set_t permissions)
{
    tbs_sid_acl_id_t v;
    tbs_status_t st = valid_copy(id, &v);
    if (st != TBS_ST_OK)
        return st;
    // Masked before the test for an empty set, so a request whose bits all lie outside the stored
    // mask is refused and leaves the list unchanged.
    permissions &= TBS_ACL_PERMISSION_STORED_MASK;
    if (permissions == 0) {
        tbs_sid_acl_free_id(&v);
        acl_print(IMSG_KIND_ERROR, ACL_ROW_EMPTY_SET);
        return TBS_ST_EINVAL;
    }
    st = set_valid(acl, &v, permissions);
    tbs_sid_acl_free_id(&v);
    return st;
}

tbs_status_t tbs_sid_acl_remove_entry(tbs_sid_acl_t *acl, const tbs_sid_acl_id_t *id)
{
    tbs_acl_cooked_ent_t *e = tbs_sid_acl_find_entry(acl, id);
    if (e == nullptr)
        return TBS_ST_NOT_FOUND;
    remove_at(acl, uint32_t(e - acl->info->entries));
    return TBS_ST_OK;
}

tbs_status_t tbs_sid_acl_replace_id(tbs_sid_acl_t *acl, const tbs_sid_acl_id_t *old_id,
                                    const tbs_sid_acl_id_t *new_id)
{
    tbs_sid_acl_id_t v;
    tbs_status_t st = valid_copy(new_id, &v);
    if (st != TBS_ST_OK)
        return st;
    // Nothing to replace, so this succeeds without checking that the list holds old_id at all.
    if (tbs_sid_acl_id_match(old_id, &v)) {
        tbs_sid_acl_free_id(&v);
        return TBS_ST_OK;
    }
    tbs_acl_cooked_ent_t *old_e = tbs_sid_acl_find_entry(acl, old_id);
    if (old_e == nullptr) {
        tbs_sid_acl_free_id(&v);
        return TBS_ST_NOT_FOUND;
    }
    tbs_acl_cooked_ent_t *new_e = tbs_sid_acl_find_entry(acl, &v);
    if (new_e != nullptr) {
        // Both identities have entries, so they merge: 0x1 and 0x2 become 0x3. This has to come
        // before the removal, because new_e may be the last entry, which the removal moves into
        // old_e's slot.
        new_e->permissions |= old_e->permissions;
        remove_at(acl, uint32_t(old_e - acl->info->entries));
        tbs_sid_acl_free_id(&v);
        return TBS_ST_OK;
    }
    // The entry keeps its kind and takes the new identity's SID and strings.
    old_e->id.sid = v.sid;
    std::swap(old_e->id.domain, v.domain);
    std::swap(old_e->id.name, v.name);
    // After the swaps v holds the entry's former strings, so this releases those and not the ones
    // now in the list.
    tbs_sid_acl_free_id(&v);
    return TBS_ST_OK;
}

// Builds a list of the entries that may apply to the client, in their order and with their
// permissions unchanged. The source is not modified, and a failure leaves *out null.
tbs_status_t tbs_sid_acl_filter(const tbs_sid_acl_t *acl, const credutl_sid_credentials_t *client,
                                const tbs_acl_owner_sids_t *owner_sids, tbs_sid_acl_h_t *out)
{
    tbs_sid_acl_h_t res = nullptr;
    *out = nullptr;
    tbs_status_t st = tbs_sid_acl_create(&res);
    for (uint32_t i = 0; st == TBS_ST_OK && i < count_of(acl); i++) {
        const tbs_acl_cooked_ent_t *e = &acl->info->entries[i];
        bool keep = false;
        switch (e->id.kind) {
        case TBS_ACL_ID_KIND_USER:
            keep = credutl_sid_eq(&e->id.sid, &client->user) != 0;
            break;
        case TBS_ACL_ID_KIND_GROUP:
            keep = credutl_has_group_sid(&e->id.sid, client) != 0;
            break;
        case TBS_ACL_ID_KIND_OWNER_USER:
            // Owner entries carry no SID to compare; they apply when the client is the owner named
            // in owner_sids.
            keep = credutl_sid_eq(&client->user, &owner_sids->user) != 0;
            break;
        case TBS_ACL_ID_KIND_OWNER_GROUP:
            keep = credutl_has_group_sid(&owner_sids->group, client) != 0;
            break;
        case TBS_ACL_ID_KIND_DOMAIN:
        case TBS_ACL_ID_KIND_EVERYONE:
        case TBS_ACL_ID_KIND_ROLE:
            // Kept without looking at the client, because no domain or role membership is tested
            // here.
            keep = true;
            break;
        default:
            // One entry of another kind ends the loop and fails the whole call instead of being
            // dropped from the result.
            st = TBS_ST_ERROR;
            break;
        }
        if (keep) {
            tbs_sid_acl_id_t id;
            st = tbs_sid_acl_id_copy(&e->id, &id);
            if (st == TBS_ST_OK && !append(res, id, e->permissions)) {
                tbs_sid_acl_free_id(&id);
                st = tbs_acl_no_memory();
            }
        }
    }
    if (st != TBS_ST_OK) {
        tbs_sid_acl_free(&res);
        return st;
    }
    *out = res;
    return TBS_ST_OK;
}

// Merges all user entries into one for the owner's user and all group entries into one for the
// owner's group. Users with 0x1 and 0x4 give a single entry with 0x5. The merged entries follow
// the others in the result, whatever their place in the source.
tbs_status_t tbs_sid_acl_replace_sid_ids(const tbs_sid_acl_t *acl, const tbs_acl_owner_sids_t *owner_sids,
                                         tbs_sid_acl_h_t *out)
{
    tbs_sid_acl_h_t res = nullptr;
    *out = nullptr;
    tbs_acl_permission_set_t users = 0, groups = 0;
    // Kept apart from the masks so that a user or group entry with no permissions still reaches
    // tbs_sid_acl_set_entry, which refuses the empty set, and is not silently lost.
    bool any_user = false, any_group = false;
    tbs_status_t st = tbs_sid_acl_create(&res);
    for (uint32_t i = 0; st == TBS_ST_OK && i < count_of(acl); i++) {
        const tbs_acl_cooked_ent_t *e = &acl->info->entries[i];
        if (e->id.kind == TBS_ACL_ID_KIND_USER) {
            users |= e->permissions;
            any_user = true;
        } else if (e->id.kind == TBS_ACL_ID_KIND_GROUP) {
            groups |= e->permissions;
            any_group = true;
        } else {
            st = tbs_sid_acl_set_entry(res, &e->id, e->permissions);
        }
    }
    char empty_text[1] = "";
    if (st == TBS_ST_OK && any_user) {
        // The identity borrows a local text array; tbs_sid_acl_set_entry works on copies, so
        // nothing in the list points to it after return.
        tbs_sid_acl_id_t id = {TBS_ACL_ID_KIND_USER, empty_text, empty_text, owner_sids->user};
        st = tbs_sid_acl_set_entry(res, &id, users);
    }
    if (st == TBS_ST_OK && any_group) {
        tbs_sid_acl_id_t id = {TBS_ACL_ID_KIND_GROUP, empty_text, empty_text, owner_sids->group};
        st = tbs_sid_acl_set_entry(res, &id, groups);
    }
    if (st != TBS_ST_OK) {
        tbs_sid_acl_free(&res);
        return st;
    }
    *out = res;
    return TBS_ST_OK;
}

size_t tbs_sid_acl_size(const tbs_sid_acl_t *acl)
{
    auto len = [](const char *s) { return s == nullptr ? size_t(0) : std::strlen(s); };
    size_t size = 0;
    for (uint32_t i = 0; i < count_of(acl); i++) {
        const tbs_sid_acl_id_t &id = acl->info->entries[i].id;
        // A null string counts as length 0. An entry with domain "ab" and name "xyz" adds 42 + 2 +
        // 3 = 47.
        size += 42 + len(id.domain) + len(id.name);
    }
    // Name-form entries are never filled by this library; when a caller's
    // record carries some, they are identity-with-permissions records.
    const tbs_acl_entry_t *names = static_cast<const tbs_acl_entry_t *>(acl->name_entries);
    // The pointer is tested as well as the count, because lists from tbs_sid_acl_set_acl and
    // tbs_sid_acl_get_acl carry the name count over with no name entries.
    for (uint32_t i = 0; names != nullptr && i < acl->name_count; i++)
        size += 8 + len(names[i].id.domain) + len(names[i].id.name);
    return size;
}

tbs_status_t tbs_sid_acl_set_acl(tbs_sid_acl_h_t *out, const tbs_sid_acl_t *list)
{
    *out = nullptr;
    tbs_sid_acl_h_t acl = nullptr;
    tbs_status_t st = tbs_sid_acl_copy(list, &acl);
    if (st != TBS_ST_OK)
        return st;
    acl->name_count = list->name_count;
    *out = acl;
    return TBS_ST_OK;
}

tbs_status_t tbs_sid_acl_get_acl(const tbs_sid_acl_t *acl, tbs_sid_acl_h_t *out)
{
    *out = nullptr;
    tbs_sid_acl_h_t rec = nullptr;
    tbs_status_t st = tbs_sid_acl_create(&rec);
    if (st != TBS_ST_OK)
        return st;
    // An array of exactly the entry count.
    tbs_acl_cooked_ent_t *entries = tbs_acl_entries_alloc(count_of(acl));
    if (entries == nullptr) {
        tbs_sid_acl_free(&rec);
        return tbs_acl_no_memory();
    }
    // Swaps the one-slot array from tbs_sid_acl_create for the sized one. That array is still
    // empty, so there are no identities to release first.
    tbs_acl_entries_free(rec->info->entries);
    rec->info->entries = entries;
    for (uint32_t i = 0; i < count_of(acl); i++) {
        if (tbs_sid_acl_id_copy(&acl->info->entries[i].id, &entries[i].id) != TBS_ST_OK) {
            tbs_sid_acl_free(&rec);
            return TBS_ST_ENOMEM;
        }
        entries[i].permissions = acl->info->entries[i].permissions;
        // Raised after each finished entry, so that a failure in the middle frees the identities
        // copied so far and no others.
        rec->info->count++;
    }
    rec->name_count = acl->name_count;
    *out = rec;
    return TBS_ST_OK;
}

void tbs_sid_acl_free_acl(tbs_sid_acl_h_t *list) { tbs_sid_acl_free(list); }

namespace {

const uint32_t kSidEntryEncodeSize = 632;
const uint32_t kSidEncodeOverhead = 140;

bool_t info_proc(XDR *xdrs, void *rec, void *) { return xdr_tbs_acl_cooked_info_t(xdrs, static_cast<tbs_acl_cooked_info_t *>(rec)); }

} // namespace

tbs_status_t tbs_sid_acl_encode(const tbs_sid_acl_t *acl, uint32_t *length_out, char **buffer_out)
{
    *buffer_out = nullptr;
    *length_out = 0;
    // Computed in 64 bits so that a large count cannot wrap to a small buffer. Two entries take 2
    // * 632 + 140 = 1404 bytes; 6,795,834 entries are the most that stay within the 32-bit length,
    // and one more is refused.
    uint64_t size = uint64_t(count_of(acl)) * kSidEntryEncodeSize + kSidEncodeOverhead;
    if (size > UINT32_MAX)
        return tbs_acl_no_memory();
    char *buf = static_cast<char *>(stg_malloc(size_t(size)));
    if (buf == nullptr)
        return tbs_acl_no_memory();
    XDR x;
    xdrmem_create(&x, buf, u_int(size), XDR_ENCODE);
    u_int version = 1;
    void *info = acl->info;
    bool_t ok = xdr_u_int(&x, &version) &&
                xdr_ez_pointer(&x, &info, sizeof(tbs_acl_cooked_info_t), reinterpret_cast<xdrproc_t>(info_proc), nullptr);
    // The position is the number of bytes written, which is what the caller gets as length; the
    // buffer may be larger. It must be read before the stream is destroyed.
    u_int len = xdr_getpos(&x);
    xdr_destroy(&x);
    // The memory stream refuses to write past its size, so an encoding that does not fit ends here
    // as well and is reported as lack of memory.
    if (!ok) {
        stg_free(buf);
        return tbs_acl_no_memory();
    }
    *buffer_out = buf;
    *length_out = len;
    return TBS_ST_OK;
}

tbs_status_t tbs_sid_acl_decode(uint32_t length, const char *bytes, tbs_sid_acl_h_t *out)
{
    *out = nullptr;
    XDR x;
    // The cast drops const for the stream's interface; in decode mode the bytes are read, not
    // written.
    xdrmem_create(&x, const_cast<char *>(bytes), length, XDR_DECODE);
    u_int version = 0;
    void *info = nullptr;
    // The version is checked before the record is decoded, so input with any version but 1
    // allocates nothing and ends in the error below.
    bool_t ok = xdr_u_int(&x, &version) && version == 1 &&
                xdr_ez_pointer(&x, &info, sizeof(tbs_acl_cooked_info_t), reinterpret_cast<xdrproc_t>(info_proc), nullptr);
    u_int pos = xdr_getpos(&x);
    xdr_destroy(&x);
    tbs_status_t st = TBS_ST_OK;
    if (!ok) {
        acl_print(IMSG_KIND_ERROR, ACL_ROW_DECODE, "tbs_sid_acl_decode", int(pos));
        st = TBS_ST_ERROR;
    } else {
        // A temporary list that borrows the decoded record. Copying it rebuilds the entries in
        // stg_malloc memory, which tbs_sid_acl_free can release, while the record came from
        // another allocator. If the record pointer is null, the copy is an empty list.
        tbs_sid_acl_t tmp = {0, nullptr, static_cast<tbs_acl_cooked_info_t *>(info)};
        st = tbs_sid_acl_copy(&tmp, out);
    }
    // Runs after failure too, since decoding may have stopped with part of the record allocated.
    // The contents go first, because they are reached through the record freed next.
    if (info != nullptr) {
        xdr_ez_free(info, reinterpret_cast<xdrproc_t>(info_proc), nullptr);
        std::free(info); // the record itself came from the codec's calloc
    }
    return st;
}
