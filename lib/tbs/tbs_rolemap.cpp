// Role maps: bindings of role names to identities, the in-role relation and
// the rewriting of members to one owner.
#include <cstring>
#include <vector>

#include "ks/stg.h"
#include "tbs/tbs_sid_acl.h"
#include "tbs_acl_private.h"

namespace {

// Element sizes handed to the tbs_acl_array functions. Growing copies the old capacity times the
// size passed in, not the size stored in the array, so one array needs the same constant from
// allocation to its last growth.
const uint32_t kBindingSize = sizeof(tbs_rolemap_acl_role_binding_t);
const uint32_t kIdSize = sizeof(tbs_sid_acl_id_t);

// The capacity is kept by the array itself, so the map records just the count of live bindings. If
// the second allocation fails the first is given back, and *out stays null on failure.
tbs_status_t new_map(uint32_t capacity, tbs_rolemap_acl_h_t *out)
{
    *out = nullptr;
    auto *map = static_cast<tbs_rolemap_acl_t *>(stg_malloc(sizeof(tbs_rolemap_acl_t)));
    void *bindings = map ? tbs_acl_array_alloc(capacity, kBindingSize) : nullptr;
    if (bindings == nullptr) {
        stg_free(map);
        return tbs_acl_no_memory();
    }
    map->count = 0;
    map->bindings = static_cast<tbs_rolemap_acl_role_binding_t *>(bindings);
    *out = map;
    return TBS_ST_OK;
}

// Releases bindings below count and then the array, leaving the map struct itself to the caller.
// Slots past count own nothing, so they are not visited.
void free_map_contents(tbs_rolemap_acl_t *map)
{
    for (uint32_t i = 0; map->bindings != nullptr && i < map->count; i++)
        tbs_rolemap_acl_role_binding_free(&map->bindings[i]);
    tbs_acl_array_free(map->bindings);
    map->bindings = nullptr;
    map->count = 0;
}

// Deep copy of a binding with a member array of at least its count.
tbs_status_t copy_binding(const tbs_rolemap_acl_role_binding_t *src, tbs_rolemap_acl_role_binding_t *out)
{
    // Zeroing first gives a null member array and a count of 0, the state
    // tbs_rolemap_acl_role_binding_free can take at whatever point the copy stops.
    std::memset(out, 0, sizeof *out);
    tbs_status_t st = tbs_sid_acl_id_copy(&src->role, &out->role);
    if (st != TBS_ST_OK)
        return st;
    out->members = static_cast<tbs_sid_acl_id_t *>(tbs_acl_array_alloc(src->count, kIdSize));
    if (out->members == nullptr) {
        tbs_sid_acl_free_id(&out->role);
        return tbs_acl_no_memory();
    }
    for (uint32_t i = 0; i < src->count; i++) {
        st = tbs_sid_acl_id_copy(&src->members[i], &out->members[i]);
        if (st != TBS_ST_OK) {
            tbs_rolemap_acl_role_binding_free(out);
            return st;
        }
        // Counted after the copy succeeded: if member 2 of 5 fails, count is still 2, so the
        // release above frees members 0 and 1 and leaves the unfinished slot alone.
        out->count++;
    }
    return TBS_ST_OK;
}

// Deep copy of a map or record, bindings as they are.
tbs_status_t copy_exact(const tbs_rolemap_acl_t *src, tbs_rolemap_acl_h_t *out)
{
    tbs_rolemap_acl_h_t map = nullptr;
    // The array is sized for the whole source, so the loop can write slots directly without
    // growing. Were this call to fail, map stays null, the loop is skipped and the free below
    // returns at once.
    tbs_status_t st = new_map(src->count, &map);
    for (uint32_t i = 0; st == TBS_ST_OK && i < src->count; i++) {
        st = copy_binding(&src->bindings[i], &map->bindings[i]);
        if (st == TBS_ST_OK)
            map->count++;
    }
    if (st != TBS_ST_OK) {
        tbs_rolemap_acl_free(&map);
        return st;
    }
    *out = map;
    return TBS_ST_OK;
}

bool is_member(const tbs_rolemap_acl_role_binding_t *b, const tbs_sid_acl_id_t *id)
{
    return tbs_rolemap_acl_find_binding_id(b, id) != nullptr;
}

// Validated copy of a role identity: row 13 for another kind.
tbs_status_t valid_role(const tbs_sid_acl_id_t *role_id, tbs_sid_acl_id_t *out)
{
    if (role_id == nullptr) {
        acl_print(IMSG_KIND_ERROR, ACL_ROW_BAD_KIND_TEXT, "NULL");
        return TBS_ST_EINVAL;
    }
    // Validation takes the domain and name by address, so it works on a private copy and the
    // caller's identity stays const. On success the caller owns out's strings; on failure they are
    // already released.
    tbs_status_t st = tbs_sid_acl_id_copy(role_id, out);
    if (st != TBS_ST_OK)
        return st;
    st = tbs_acl_validate_id(out->kind, &out->domain, &out->name, ACL_MODE_SID, true);
    if (st != TBS_ST_OK)
        tbs_sid_acl_free_id(out);
    return st;
}

// Fills the gap with the last member, so order is not kept: removing index 0 of {a, b, c} leaves
// {c, b}. The old last slot is zeroed because it would otherwise hold the same string pointers as
// the filled gap. Pointers to the removed or the last member no longer name the same identity
// afterwards.
void remove_member_at(tbs_rolemap_acl_role_binding_t *b, uint32_t i)
{
    tbs_sid_acl_free_id(&b->members[i]);
    b->members[i] = b->members[b->count - 1];
    std::memset(&b->members[b->count - 1], 0, kIdSize);
    b->count--;
}

// Growth may move the array, so member pointers obtained earlier can dangle after this call. On
// either failure count is unchanged and the binding stays usable: a failed growth keeps the old
// array, and a failed copy leaves null strings in the slot past the end.
bool append_member(tbs_rolemap_acl_role_binding_t *b, const tbs_sid_acl_id_t *member)
{
    auto *grown = static_cast<tbs_sid_acl_id_t *>(tbs_acl_array_grow(b->members, b->count + 1, kIdSize));
    if (grown == nullptr)
        return false;
    b->members = grown;
    if (tbs_sid_acl_id_copy(member, &b->members[b->count]) != TBS_ST_OK)
        return false;
    b->count++;
    return true;
}

} // namespace

tbs_status_t tbs_rolemap_acl_create(tbs_rolemap_acl_h_t *out) { return new_map(1, out); }

// Rebuilds the map pair by pair through tbs_rolemap_acl_add_role_binding, unlike copy_exact.
// Repeated bindings of one role therefore merge, repeated members collapse, a binding without
// members disappears, and a source whose roles form a cycle fails with TBS_ST_EINVAL. On failure
// the partial copy is freed and *out stays null.
tbs_status_t tbs_rolemap_acl_copy(const tbs_rolemap_acl_t *map, tbs_rolemap_acl_h_t *out)
{
    *out = nullptr;
    tbs_rolemap_acl_h_t copy = nullptr;
    tbs_status_t st = tbs_rolemap_acl_create(&copy);
    for (uint32_t i = 0; st == TBS_ST_OK && i < map->count; i++)
        for (uint32_t j = 0; st == TBS_ST_OK && j < map->bindings[i].count; j++)
            st = tbs_rolemap_acl_add_role_binding(copy, &map->bindings[i].role, &map->bindings[i].members[j]);
    if (st != TBS_ST_OK) {
        tbs_rolemap_acl_free(&copy);
        return st;
    }
    *out = copy;
    return TBS_ST_OK;
}

void tbs_rolemap_acl_free(tbs_rolemap_acl_h_t *mapp)
{
    if (mapp == nullptr || *mapp == nullptr)
        return;
    free_map_contents(*mapp);
    stg_free(*mapp);
    *mapp = nullptr;
}

// Frees what the binding owns but not the binding, which is a slot inside a map's array. The kind
// and SID of the role remain, so callers that reuse the slot overwrite or zero it.
void tbs_rolemap_acl_role_binding_free(tbs_rolemap_acl_role_binding_t *b)
{
    tbs_sid_acl_free_id(&b->role);
    for (uint32_t i = 0; b->members != nullptr && i < b->count; i++)
        tbs_sid_acl_free_id(&b->members[i]);
    tbs_acl_array_free(b->members);
    b->members = nullptr;
    b->count = 0;
}

// Maps and records share one struct type, so one release function serves both.
void tbs_rolemap_acl_bindings_free(tbs_rolemap_acl_bindings_t **record) { tbs_rolemap_acl_free(record); }

// Takes the record as it stands: repeated roles, empty bindings and cycles all survive, where
// tbs_rolemap_acl_copy would merge, drop or refuse them.
tbs_status_t tbs_rolemap_acl_set_bindings(tbs_rolemap_acl_h_t *out, const tbs_rolemap_acl_bindings_t *record)
{
    *out = nullptr;
    return copy_exact(record, out);
}

tbs_status_t tbs_rolemap_acl_get_bindings(const tbs_rolemap_acl_t *map, tbs_rolemap_acl_bindings_t **out)
{
    *out = nullptr;
    return copy_exact(map, out);
}

uint32_t tbs_rolemap_acl_num_role_bindings(const tbs_rolemap_acl_t *map) { return map->count; }

// The cursor starts at 0 and is the index of the next binding. Removing a binding moves the last
// one into its place, so a walk that removes what it was just given must step the cursor back by
// one or it skips the moved binding.
tbs_rolemap_acl_role_binding_t *tbs_rolemap_acl_next_role_binding(const tbs_rolemap_acl_t *map, uint32_t *cursor)
{
    if (*cursor >= map->count)
        return nullptr;
    return &map->bindings[(*cursor)++];
}

uint32_t tbs_rolemap_acl_num_role_binding_ids(const tbs_rolemap_acl_role_binding_t *binding)
{
    return binding->count;
}

tbs_rolemap_acl_role_binding_t *tbs_rolemap_acl_find_role_binding(const tbs_rolemap_acl_t *map,
                                                                    const tbs_sid_acl_id_t *role_id)
{
    for (uint32_t i = 0; i < map->count; i++)
        if (tbs_sid_acl_id_match(&map->bindings[i].role, role_id))
            return &map->bindings[i];
    return nullptr;
}

tbs_sid_acl_id_t *tbs_rolemap_acl_find_binding_id(const tbs_rolemap_acl_role_binding_t *binding,
                                                  const tbs_sid_acl_id_t *id)
{
    for (uint32_t i = 0; i < binding->count; i++)
        if (tbs_sid_acl_id_match(&binding->members[i], id))
            return &binding->members[i];
    return nullptr;
}

// With bindings A: {B} and B: {u}, asking for u in A starts with the list {A}, appends B as an
// unseen role, then finds u among B's members and returns 1. The list holds borrowed pointers into
// the map, so the map must not change during the walk.
int tbs_acl_id_in_role(const tbs_rolemap_acl_t *map, const tbs_sid_acl_id_t *role_id, const tbs_sid_acl_id_t *id)
{
    // Walk the roles reachable from role_id through role members. Each role
    // is expanded once, so bindings that name each other in a cycle (which
    // set_bindings takes unchecked) end the walk all the same.
    std::vector<const tbs_sid_acl_id_t *> roles{role_id};
    // Indexed rather than iterated, because the push_back below can reallocate the vector while
    // the walk is under way.
    for (size_t next = 0; next < roles.size(); next++) {
        const tbs_sid_acl_id_t *r = roles[next];
        // This makes a role count as being in itself, which the cycle tests rely on to refuse a
        // role as its own member. It matters for the starting role; later ones were compared with
        // id before they were appended.
        if (tbs_sid_acl_id_match(r, id))
            return 1;
        const tbs_rolemap_acl_role_binding_t *b = tbs_rolemap_acl_find_role_binding(map, r);
        if (b == nullptr)
            continue;
        for (uint32_t i = 0; i < b->count; i++) {
            const tbs_sid_acl_id_t *m = &b->members[i];
            if (tbs_sid_acl_id_match(m, id))
                return 1;
            if (m->kind != TBS_ACL_ID_KIND_ROLE)
                continue;
            bool seen = false;
            for (const tbs_sid_acl_id_t *s : roles)
                if (tbs_sid_acl_id_match(s, m)) {
                    seen = true;
                    break;
                }
            if (!seen)
                roles.push_back(m);
        }
    }
    return 0;
}

// Looks at direct members of each binding and does not follow nested roles, unlike
// tbs_acl_id_in_role.
int tbs_rolemap_contains_id(const tbs_rolemap_acl_bindings_t *record, const tbs_sid_acl_id_t *id)
{
    for (uint32_t i = 0; i < record->count; i++)
        if (is_member(&record->bindings[i], id))
            return 1;
    return 0;
}

// Returns 1 for equal maps and 0 otherwise, whatever the order of bindings or members. Two null
// maps are equal, one null is not. Equal counts plus a one-way search prove equality as long as
// roles and members are not repeated, which holds for maps built by
// tbs_rolemap_acl_add_role_binding.
int tbs_rolemap_acl_cmp(const tbs_rolemap_acl_h_t *a, const tbs_rolemap_acl_h_t *b)
{
    const tbs_rolemap_acl_t *x = a ? *a : nullptr, *y = b ? *b : nullptr;
    if (x == nullptr || y == nullptr)
        return x == y;
    if (x->count != y->count)
        return 0;
    for (uint32_t i = 0; i < x->count; i++) {
        const tbs_rolemap_acl_role_binding_t *bx = &x->bindings[i];
        const tbs_rolemap_acl_role_binding_t *by = tbs_rolemap_acl_find_role_binding(y, &bx->role);
        if (by == nullptr || by->count != bx->count)
            return 0;
        for (uint32_t j = 0; j < bx->count; j++)
            if (!is_member(by, &bx->members[j]))
                return 0;
    }
    return 1;
}

// The role is validated; the member is copied as given and must not be null. Adding a pair that is
// already there succeeds and changes nothing.
tbs_status_t tbs_rolemap_acl_add_role_binding(tbs_rolemap_acl_t *map, const tbs_sid_acl_id_t *role_id,
                                              const tbs_sid_acl_id_t *member_id)
{
    tbs_sid_acl_id_t role;
    tbs_status_t st = valid_role(role_id, &role);
    if (st != TBS_ST_OK)
        return st;
    tbs_rolemap_acl_role_binding_t *b = tbs_rolemap_acl_find_role_binding(map, &role);
    if (b != nullptr && is_member(b, member_id)) {
        tbs_sid_acl_free_id(&role);
        return TBS_ST_OK;
    }
    // Tested before anything is changed. If A already has B as member, adding A to B asks whether
    // B is reachable from A; it is, so the call is refused. Adding A to A is refused the same way.
    if (member_id->kind == TBS_ACL_ID_KIND_ROLE && tbs_acl_id_in_role(map, member_id, &role)) {
        acl_print(IMSG_KIND_ERROR, ACL_ROW_CIRCULAR, role.name);
        tbs_sid_acl_free_id(&role);
        return TBS_ST_EINVAL;
    }
    if (b != nullptr) {
        tbs_sid_acl_free_id(&role);
        return append_member(b, member_id) ? TBS_ST_OK : tbs_acl_no_memory();
    }
    auto *grown = static_cast<tbs_rolemap_acl_role_binding_t *>(
        tbs_acl_array_grow(map->bindings, map->count + 1, kBindingSize));
    if (grown == nullptr) {
        tbs_sid_acl_free_id(&role);
        return tbs_acl_no_memory();
    }
    map->bindings = grown;
    tbs_rolemap_acl_role_binding_t *nb = &map->bindings[map->count];
    // From here the slot owns the role's strings, so the failure path frees them through nb and
    // must not free role as well.
    nb->role = role; // the validated copy moves in
    nb->count = 0;
    nb->members = static_cast<tbs_sid_acl_id_t *>(tbs_acl_array_alloc(1, kIdSize));
    if (nb->members == nullptr || !append_member(nb, member_id)) {
        tbs_rolemap_acl_role_binding_free(nb);
        std::memset(nb, 0, sizeof *nb);
        return tbs_acl_no_memory();
    }
    // The slot becomes part of the map last. Until then a failure can release and zero it without
    // the map ever exposing a half-built binding.
    map->count++;
    return TBS_ST_OK;
}

tbs_status_t tbs_rolemap_acl_remove_role_binding(tbs_rolemap_acl_t *map, const tbs_sid_acl_id_t *role_id,
                                                 const tbs_sid_acl_id_t *member_id)
{
    tbs_rolemap_acl_role_binding_t *b = tbs_rolemap_acl_find_role_binding(map, role_id);
    tbs_sid_acl_id_t *m = b ? tbs_rolemap_acl_find_binding_id(b, member_id) : nullptr;
    if (m == nullptr)
        return TBS_ST_NOT_FOUND;
    remove_member_at(b, uint32_t(m - b->members));
    // A role that lost its last member loses its binding too. The last binding moves into the gap
    // and its old slot is zeroed, so two slots do not own the same strings; binding pointers held
    // by callers may then name another role.
    if (b->count == 0) {
        tbs_rolemap_acl_role_binding_free(b);
        *b = map->bindings[map->count - 1];
        std::memset(&map->bindings[map->count - 1], 0, kBindingSize);
        map->count--;
    }
    return TBS_ST_OK;
}

tbs_status_t tbs_rolemap_acl_replace_role_binding(tbs_rolemap_acl_t *map, const tbs_sid_acl_id_t *role_id,
                                                  const tbs_sid_acl_id_t *old_member,
                                                  const tbs_sid_acl_id_t *new_member)
{
    tbs_sid_acl_id_t role;
    tbs_status_t st = valid_role(role_id, &role);
    if (st != TBS_ST_OK)
        return st;
    // Frees the validated role copy on each return below, error paths included.
    struct Release {
        tbs_sid_acl_id_t *id;
        ~Release() { tbs_sid_acl_free_id(id); }
    } release{&role};
    if (tbs_sid_acl_id_match(old_member, new_member))
        return TBS_ST_OK;
    tbs_rolemap_acl_role_binding_t *b = tbs_rolemap_acl_find_role_binding(map, &role);
    tbs_sid_acl_id_t *m = b ? tbs_rolemap_acl_find_binding_id(b, old_member) : nullptr;
    if (m == nullptr)
        return TBS_ST_NOT_FOUND;
    // The new member is already bound, so dropping the old one is enough: replacing u1 by u2 in
    // {u1, u2} leaves {u2}, not u2 twice.
    if (is_member(b, new_member)) {
        remove_member_at(b, uint32_t(m - b->members));
        return TBS_ST_OK;
    }
    // The old member may still be bound during this test: the walk starts at new_member and stops
    // as soon as it reaches the role, so the role's own members are not consulted.
    if (new_member->kind == TBS_ACL_ID_KIND_ROLE && tbs_acl_id_in_role(map, new_member, &role)) {
        acl_print(IMSG_KIND_ERROR, ACL_ROW_CIRCULAR, role.name);
        return TBS_ST_EINVAL;
    }
    tbs_sid_acl_id_t copy;
    // Copied before the old member is freed, so running out of memory leaves the binding as it
    // was.
    st = tbs_sid_acl_id_copy(new_member, &copy);
    if (st != TBS_ST_OK)
        return st;
    tbs_sid_acl_free_id(m);
    *m = copy;
    return TBS_ST_OK;
}

// Rewrites users and groups to the owner's while other members pass unchanged: {u1, u2, g1, R}
// becomes {owner user, owner group, R}. Roles go through the cycle test of
// tbs_rolemap_acl_add_role_binding, so a record with a cycle fails as a whole.
tbs_status_t tbs_rolemap_acl_replace_sid_ids(const tbs_rolemap_acl_bindings_t *record,
                                             const tbs_acl_owner_sids_t *owner_sids, tbs_rolemap_acl_h_t *out)
{
    *out = nullptr;
    tbs_rolemap_acl_h_t map = nullptr;
    tbs_status_t st = tbs_rolemap_acl_create(&map);
    char empty_text[1] = "";
    for (uint32_t i = 0; st == TBS_ST_OK && i < record->count; i++) {
        const tbs_rolemap_acl_role_binding_t *b = &record->bindings[i];
        // Reset for each binding, since each role needs its own owner entry. Within a binding they
        // skip repeats that would add the same identity again.
        bool user_done = false, group_done = false;
        for (uint32_t j = 0; st == TBS_ST_OK && j < b->count; j++) {
            const tbs_sid_acl_id_t *m = &b->members[j];
            if (m->kind == TBS_ACL_ID_KIND_USER || m->kind == TBS_ACL_ID_KIND_GROUP) {
                bool user = m->kind == TBS_ACL_ID_KIND_USER;
                bool &done = user ? user_done : group_done;
                if (done)
                    continue;
                done = true;
                // The strings point to a local array. That is allowed because the add stores a
                // copy of the member and does not keep these pointers.
                tbs_sid_acl_id_t owner = {m->kind, empty_text, empty_text, user ? owner_sids->user : owner_sids->group};
                st = tbs_rolemap_acl_add_role_binding(map, &b->role, &owner);
            } else {
                st = tbs_rolemap_acl_add_role_binding(map, &b->role, m);
            }
        }
    }
    if (st != TBS_ST_OK) {
        tbs_rolemap_acl_free(&map);
        return st;
    }
    *out = map;
    return TBS_ST_OK;
}
