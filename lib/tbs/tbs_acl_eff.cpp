// Effective access-control lists: role expansion of a policy through a role
// map, the generic child map, and conversion to POSIX-style lists.
#include "tbs/tbs_acl_eff.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ks/hash.h"
#include "ks/stg.h"
#include "ks/strutl.h"
#include "tbs_acl_private.h"

namespace {

const size_t kKeySize = 256;

// Maps an identity key to a position in an entry array. Positions are stored rather than pointers,
// since appending may move the result's array. The destructor frees the hash on each return path
// of the function that owns the table.
struct Table {
    hash_table_t *t;
    explicit Table(size_t size) : t(hash_str_create(size == 0 ? 1 : size, sizeof(uint32_t), 1)) {}
    ~Table()
    {
        if (t != nullptr)
            hash_delete_ht(&t);
    }
    Table(const Table &) = delete;
    Table &operator=(const Table &) = delete;
    bool lookup(const char *key, uint32_t *index)
    {
        void *data = nullptr;
        if (!hash_str_lookup(t, key, nullptr, &data) || data == nullptr)
            return false;
        std::memcpy(index, data, sizeof *index);
        return true;
    }
    bool enter(const char *key, uint32_t index)
    {
        void *data = nullptr;
        hash_str_enter(t, key, nullptr, &data);
        if (data == nullptr)
            return false;
        std::memcpy(data, &index, sizeof index);
        return true;
    }
};

// The key of an identity: the SID text for users and groups, the identity
// text otherwise; role keys lower-cased.
tbs_status_t key_of(const tbs_sid_acl_id_t *id, char *key)
{
    if (id->kind == TBS_ACL_ID_KIND_USER || id->kind == TBS_ACL_ID_KIND_GROUP) {
        char text[CREDUTL_SID_STR_SIZE];
        credutl_sid_to_str(&id->sid, text);
        // Users and groups of one SID stay apart.
        return strutl_concat(key, kKeySize, 2, id->kind == TBS_ACL_ID_KIND_USER ? "U" : "G", text) == 0
                   ? TBS_ST_OK
                   : TBS_ST_ERROR;
    }
    char text[kKeySize];
    if (id->kind == TBS_ACL_ID_KIND_DOMAIN) {
        // Not representable as SID-form text; its own key keeps it apart.
        if (strutl_concat(text, sizeof text, 2, "Domain:", id->domain != nullptr ? id->domain : "") != 0)
            return TBS_ST_ERROR;
    } else if (tbs_sid_acl_utl_id_to_str(id, sizeof text, text) != TBS_ST_OK) {
        return TBS_ST_ERROR;
    }
    // Lower-casing lets a policy role "Admins" meet a role map binding for "admins".
    if (id->kind == TBS_ACL_ID_KIND_ROLE)
        return strutl_cvt_case_string(text, 0, kKeySize, key) ? TBS_ST_OK : TBS_ST_ERROR;
    return strutl_cpy_buf(key, text, kKeySize) == 0 ? TBS_ST_OK : TBS_ST_ERROR;
}

} // namespace

// Works in two passes: the first grants the policy's non-role entries and indexes its roles, the
// second gives the members of each binding the bits of their role. With a policy of user A 0x1 and
// role ops 0x6, and ops bound to users A and B, the result is A 0x7 and B 0x6. The policy's role
// entries are not copied, so without a role map they grant nothing.
tbs_status_t tbs_rolemap_acl_generate_effective_acl(const tbs_sid_acl_t *policy_acl,
                                                    const tbs_rolemap_acl_bindings_t *rolemap_record,
                                                    tbs_sid_acl_h_t *out)
{
    *out = nullptr;
    uint32_t n = tbs_sid_acl_num_entries(policy_acl);
    // An upper bound on the result: the entries that are not roles plus the members of all
    // bindings. Two users, one role and a binding with 3 members give 2 + 3 = 5, fewer once
    // duplicates merge.
    size_t capacity = 0;
    for (uint32_t i = 0; i < n; i++)
        if (policy_acl->info->entries[i].id.kind != TBS_ACL_ID_KIND_ROLE)
            capacity++;
    for (uint32_t i = 0; rolemap_record != nullptr && i < rolemap_record->count; i++)
        capacity += rolemap_record->bindings[i].count;
    Table roles(capacity), ids(capacity);
    if (roles.t == nullptr || ids.t == nullptr)
        return tbs_acl_no_memory();
    tbs_sid_acl_h_t res = nullptr;
    tbs_status_t st = tbs_sid_acl_create(&res);
    if (st != TBS_ST_OK)
        return st;
    char key[kKeySize];
    // Adds bits to the result entry of an identity, appending it when new.
    auto grant = [&](const tbs_sid_acl_id_t *id, tbs_acl_permission_set_t bits) -> tbs_status_t {
        if (key_of(id, key) != TBS_ST_OK)
            return TBS_ST_ERROR;
        uint32_t index;
        if (ids.lookup(key, &index)) {
            // Bits add up, so an identity ends with the union of its own policy entries and those
            // of its bound roles.
            res->info->entries[index].permissions |= bits;
            return TBS_ST_OK;
        }
        tbs_status_t s = tbs_sid_acl_append(res, id, bits);
        if (s == TBS_ST_OK && !ids.enter(key, res->info->count - 1))
            s = tbs_acl_no_memory();
        return s;
    };
    for (uint32_t i = 0; st == TBS_ST_OK && i < n; i++) {
        const tbs_acl_cooked_ent_t *e = &policy_acl->info->entries[i];
        if (e->id.kind != TBS_ACL_ID_KIND_ROLE) {
            st = grant(&e->id, e->permissions);
            continue;
        }
        if (key_of(&e->id, key) != TBS_ST_OK)
            st = TBS_ST_ERROR;
        else if (!roles.enter(key, i))
            st = tbs_acl_no_memory();
    }
    for (uint32_t i = 0; st == TBS_ST_OK && rolemap_record != nullptr && i < rolemap_record->count; i++) {
        const tbs_rolemap_acl_role_binding_t *b = &rolemap_record->bindings[i];
        uint32_t index;
        if (key_of(&b->role, key) != TBS_ST_OK) {
            st = TBS_ST_ERROR;
            break;
        }
        // The lookup has to come before the members are granted, because grant writes its own keys
        // into the same buffer.
        if (!roles.lookup(key, &index)) {
            // A binding for a role the policy lacks grants nothing and is no error; the warning
            // appears at high verbosity only.
            if (imsg_get_desired_verbosity() > 3 && imsg_should_trace(tbs_acl_trace_subsys, 4))
                acl_print(IMSG_KIND_WARNING, ACL_ROW_ROLE_UNDEFINED, b->role.name != nullptr ? b->role.name : "");
            continue;
        }
        tbs_acl_permission_set_t bits = policy_acl->info->entries[index].permissions;
        for (uint32_t j = 0; st == TBS_ST_OK && j < b->count; j++)
            st = grant(&b->members[j], bits);
    }
    if (st != TBS_ST_OK) {
        tbs_sid_acl_free(&res);
        return st;
    }
    *out = res;
    return TBS_ST_OK;
}

tbs_status_t tbs_acl_utl_get_generic_child_map(const tbs_acl_perm_name_t *names, int name_count,
                                               const tbs_acl_generic_mapping_t *mapping,
                                               tbs_acl_generic_child_map_t *map_out)
{
    // Zeroed first, so a right without a mask leaves a list with null names and a count of 0,
    // which tbs_acl_free_generic_child_map accepts.
    std::memset(map_out, 0, sizeof *map_out);
    std::vector<strutl_flag_item_t> table;
    for (int i = 0; names != nullptr && i < name_count; i++)
        table.push_back(names[i]);
    table.insert(table.end(), tbs_acl_standard_perms, tbs_acl_standard_perms + TBS_ACL_STANDARD_PERM_COUNT);
    // Each right ties a mask field to a slot in the output. The loop order is not the slot order:
    // the map ends up with Read in 0, Change in 1, Execute in 2 and Full in 3.
    struct Right {
        const char *name;
        tbs_acl_permission_set_t tbs_acl_generic_mapping_t::*mask;
        int list;
    } rights[] = {{"Full", &tbs_acl_generic_mapping_t::full, 3},
                  {"Change", &tbs_acl_generic_mapping_t::change, 1},
                  {"Read", &tbs_acl_generic_mapping_t::read, 0},
                  {"Execute", &tbs_acl_generic_mapping_t::execute, 2}};
    for (const Right &r : rights) {
        tbs_acl_permission_set_t mask = mapping == nullptr ? 0 : mapping->*r.mask;
        if (mask == 0)
            continue;
        tbs_acl_name_list_t &list = map_out->lists[r.list];
        list.name = stg_strdup(r.name);
        strutl_str_array_t *arr = nullptr;
        int count = 0;
        if (list.name == nullptr || strutl_flags_to_str_list(mask, table.data(), int(table.size()), &arr, &count) != 0)
            continue; // left without names; the map stays usable
        // At least one slot is allocated, so a right whose mask yields no names has non-null names
        // with a count of 0, distinct from a list left without names.
        list.names = static_cast<char **>(stg_malloc(sizeof(char *) * (count > 0 ? count : 1)));
        if (list.names != nullptr) {
            for (int i = 0; i < count; i++) {
                list.names[i] = arr->items[i]; // moved out of the array
                arr->items[i] = nullptr;
            }
            list.count = count;
        }
        strutl_str_array_free(arr);
    }
    // Success is returned even if a list came out without names, so callers must look at each
    // list.
    return TBS_ST_OK;
}

void tbs_acl_free_generic_child_map(tbs_acl_generic_child_map_t *map)
{
    // Frees what the map holds, not the map itself, and resets each list so a second call finds
    // nothing.
    for (tbs_acl_name_list_t &list : map->lists) {
        for (int32_t i = 0; list.names != nullptr && i < list.count; i++)
            stg_free(list.names[i]);
        stg_free(list.names);
        stg_free(list.name);
        list = {nullptr, 0, nullptr};
    }
}

namespace {

const char kConvert[] = "tbs_sid_acl_convert_to_sysutl_acl";
// The POSIX-style list layer's "too many entries" (its 40) as a tbs status.
const tbs_status_t kTooManyEntries = 1033;

// One POSIX entry with its tag, qualifier and value; 0 or the errno-style
// result of the failing call (the half-made entry is removed).
int add_entry(sysutl_acl_t acl, int tag, const credutl_sid_t *qualifier, int value, sysutl_acl_entry_t *out)
{
    sysutl_acl_entry_t entry = nullptr;
    int rc = sysutl_acl_create_entry(acl, &entry);
    if (rc != 0)
        return rc;
    rc = sysutl_acl_set_tag_type(entry, tag);
    if (rc == 0 && qualifier != nullptr)
        rc = sysutl_acl_set_qualifier(entry, qualifier);
    // From here each call runs just if rc is still 0, so the first error is the one returned. The
    // set is cleared before the bits go in, so the entry holds exactly value.
    sysutl_acl_permset_t perms = nullptr;
    if (rc == 0)
        rc = sysutl_acl_get_permset(entry, &perms);
    if (rc == 0)
        rc = sysutl_acl_clear_perms(perms);
    if (rc == 0)
        rc = sysutl_acl_add_perm(perms, value);
    sysutl_acl_free(&perms);
    if (rc != 0) {
        sysutl_acl_delete_entry(acl, entry);
        sysutl_acl_free(&entry);
        return rc;
    }
    *out = entry;
    return 0;
}

// Adds to the bits already there, unlike add_entry, which starts from a cleared set.
int add_value(sysutl_acl_entry_t entry, int value)
{
    sysutl_acl_permset_t perms = nullptr;
    int rc = sysutl_acl_get_permset(entry, &perms);
    if (rc == 0)
        rc = sysutl_acl_add_perm(perms, value);
    sysutl_acl_free(&perms);
    return rc;
}

} // namespace

// Read access comes from the ACL, write and execute mostly from the file mode: an entry with all
// the required bits gets READ plus what its class has in mode. The loop adds such entries and
// notes those of the owner, the owning group and others. The part after it completes these three,
// works out the mask and tests the list. On success the caller owns *out.
tbs_status_t tbs_sid_acl_convert_to_sysutl_acl(const tbs_sid_acl_t *sid_acl, const tbs_acl_owner_sids_t *owner_sids,
                                               uint32_t mode, tbs_acl_permission_set_t required, sysutl_acl_t *out)
{
    *out = nullptr;
    uint32_t n = tbs_sid_acl_num_entries(sid_acl);
    // No entries means success with *out left null, so callers must cope with a missing list.
    if (n == 0)
        return TBS_ST_OK;
    sysutl_acl_t acl = nullptr;
    // The extra room is for what is added after the loop: entries for the owner, the owning group
    // and others, and the mask.
    int rc = sysutl_acl_init(int(n) + 6, &acl);
    if (rc == 40)
        return kTooManyEntries;
    if (rc != 0)
        return tbs_errno2status(rc);

    // Entry handles kept for later additions; all freed at the end.
    std::vector<sysutl_acl_entry_t> handles;
    sysutl_acl_entry_t owner_user_entry = nullptr, group_obj = nullptr, owner_group_entry = nullptr;
    bool have_other = false;
    int owner_value = 0, group_value = 0, other_value = 0;
    // For mode 0750, shift 6 gives WRITE and EXECUTE, shift 3 gives EXECUTE and shift 0 gives 0.
    // The read bits of the mode are not looked at.
    auto mode_bits = [&](int shift) {
        int v = 0;
        if (mode & (02u << shift))
            v |= SYSUTL_ACL_WRITE;
        if (mode & (01u << shift))
            v |= SYSUTL_ACL_EXECUTE;
        return v;
    };
    tbs_status_t st = TBS_ST_OK;
    for (uint32_t i = 0; i < n; i++) {
        const tbs_acl_cooked_ent_t *e = &sid_acl->info->entries[i];
        if ((e->permissions & required) != required)
            continue;
        int tag;
        const credutl_sid_t *qualifier = nullptr;
        int value = SYSUTL_ACL_READ;
        switch (e->id.kind) {
        case TBS_ACL_ID_KIND_USER: {
            tag = SYSUTL_ACL_USER;
            qualifier = &e->id.sid;
            bool owner = credutl_sid_eq(&e->id.sid, &owner_sids->user) != 0;
            // A named user other than the owner belongs to the POSIX group class and so takes the
            // group bits of the mode.
            value |= mode_bits(owner ? 6 : 3);
            break;
        }
        case TBS_ACL_ID_KIND_GROUP:
            tag = SYSUTL_ACL_GROUP;
            qualifier = &e->id.sid;
            value |= mode_bits(3);
            break;
        case TBS_ACL_ID_KIND_EVERYONE:
            tag = SYSUTL_ACL_OTHER;
            value |= mode_bits(0);
            break;
        case TBS_ACL_ID_KIND_OWNER_USER:
            owner_value = value | mode_bits(6); // only recorded: the last one counts
            continue;
        case TBS_ACL_ID_KIND_OWNER_GROUP:
            tag = SYSUTL_ACL_GROUP_OBJ;
            qualifier = &owner_sids->group;
            value |= mode_bits(3);
            break;
        default:
            continue;
        }
        sysutl_acl_entry_t entry = nullptr;
        rc = add_entry(acl, tag, qualifier, value, &entry);
        if (rc != 0) {
            if (IMSG_TRACING(tbs_acl_trace_subsys, 3)) {
                char text[CREDUTL_SID_STR_SIZE];
                imsg_print(IMSG_KIND_TRACE,
                           "tbs_sid_acl_convert_to_sysutl_acl: error from tbs_acl_add_sysutl_ace: \"%s\" for sid: \"%s\"\n",
                           -1, tbs_strerror(tbs_errno2status(rc)),
                           qualifier != nullptr ? credutl_sid_to_str(qualifier, text) : "no sid");
            }
            continue; // the entry is left out
        }
        handles.push_back(entry);
        // The handles and sums noted here feed the steps after the loop, which may add bits to the
        // owner's and the owning group's entries. group_value gathers the bits of both the
        // GROUP_OBJ entry and a named entry for the same group.
        if (tag == SYSUTL_ACL_USER && credutl_sid_eq(&e->id.sid, &owner_sids->user))
            owner_user_entry = entry;
        else if (tag == SYSUTL_ACL_GROUP_OBJ) {
            group_obj = entry;
            group_value |= value;
        } else if (tag == SYSUTL_ACL_GROUP && credutl_sid_eq(&e->id.sid, &owner_sids->group)) {
            owner_group_entry = entry;
            group_value |= value;
        } else if (tag == SYSUTL_ACL_OTHER) {
            have_other = true;
            other_value |= value;
        }
    }

    sysutl_acl_entry_t made = nullptr;
    // The argument, often an add_entry call that fills made, is evaluated before this body runs.
    // The body keeps the first error and moves a new handle into handles, so that it is freed at
    // the end on failure too.
    auto step = [&](int r) {
        if (st == TBS_ST_OK && r != 0)
            st = tbs_errno2status(r);
        if (made != nullptr) {
            handles.push_back(made);
            made = nullptr;
        }
    };
    // The owner.
    int user_obj = owner_value | ((mode & 0100) ? SYSUTL_ACL_EXECUTE : 0) | ((mode & 0200) ? SYSUTL_ACL_WRITE : 0);
    // For mode 0600 without an owning-user entry in the ACL, user_obj is WRITE alone; such an
    // entry adds READ.
    step(add_entry(acl, SYSUTL_ACL_USER_OBJ, &owner_sids->user, user_obj, &made));
    if (st == TBS_ST_OK) {
        // If the ACL also names the owner as a user, that entry gains the owner_value bits.
        // Otherwise a named entry is made, provided there is something to grant.
        if (owner_user_entry != nullptr)
            step(add_value(owner_user_entry, owner_value));
        else if (owner_value != 0)
            step(add_entry(acl, SYSUTL_ACL_USER, &owner_sids->user, owner_value, &made));
    }
    // The owner group.
    if (st == TBS_ST_OK) {
        if (group_obj != nullptr) {
            // With both entries present each gets the union, so the owning group has the same bits
            // through either. With GROUP_OBJ alone there is nothing to add, as group_value came
            // from it.
            if (owner_group_entry != nullptr) {
                step(add_value(owner_group_entry, group_value));
                step(add_value(group_obj, group_value));
            }
        } else {
            if (group_value != 0)
                step(add_entry(acl, SYSUTL_ACL_GROUP, &owner_sids->group, group_value, &made));
            int obj = group_value | ((mode & 020) ? SYSUTL_ACL_WRITE : 0) | ((mode & 010) ? SYSUTL_ACL_EXECUTE : 0);
            if (st == TBS_ST_OK)
                step(add_entry(acl, SYSUTL_ACL_GROUP_OBJ, &owner_sids->group, obj, &made));
        }
    }
    // Others.
    if (st == TBS_ST_OK && !have_other) {
        // Without an everyone entry, others get write and execute at most: mode 0644 gives 0 here.
        // The entry is added all the same, because a valid POSIX list needs one for others.
        other_value = mode_bits(0);
        step(add_entry(acl, SYSUTL_ACL_OTHER, nullptr, other_value, &made));
    }
    if (st == TBS_ST_OK && (other_value & SYSUTL_ACL_READ))
        step(sysutl_acl_modify_perms(&acl, 0440, 0));
    // The mask is computed from the named entries and the owning group, so it has to follow the
    // last change to their bits.
    if (st == TBS_ST_OK)
        step(sysutl_acl_calc_mask(&acl));
    if (st == TBS_ST_OK && IMSG_TRACING(tbs_acl_trace_subsys, 3)) {
        int valid = 0;
        int vr = sysutl_acl_valid(acl, &valid);
        if (vr == 0 || valid == 0)
            imsg_print(IMSG_KIND_TRACE, "sysutl_acl_valid says: %s\n", -1, valid ? "YES" : "NO");
        else
            imsg_print(IMSG_KIND_TRACE, "tbs_sid_acl_convert_to_sysutl_acl: error from sysutl_acl_valid: %s\n", -1,
                       tbs_strerror(tbs_errno2status(vr)));
        size_t len = 0;
        char *text = nullptr;
        int tr = sysutl_acl_to_text(acl, &len, &text);
        if (tr == 0)
            imsg_print(IMSG_KIND_TRACE, "tbs_sid_acl_convert_to_sysutl_acl: SYSUTL ACL:\n%s\n", -1, text);
        else
            imsg_print(IMSG_KIND_TRACE, "tbs_sid_acl_convert_to_sysutl_acl: error from sysutl_acl_to_text: %s\n", -1,
                       tbs_strerror(tbs_errno2status(tr)));
        sysutl_acl_free(&text);
    }
    if (st == TBS_ST_OK) {
        int valid = 0;
        // If the check itself succeeds but finds the list invalid, vr is 0; EINVAL then takes its
        // place so that st does not stay TBS_ST_OK.
        int vr = sysutl_acl_valid(acl, &valid);
        if (vr != 0 || !valid)
            st = tbs_errno2status(vr != 0 ? vr : EINVAL);
    }
    for (sysutl_acl_entry_t &h : handles)
        sysutl_acl_free(&h);
    if (st != TBS_ST_OK) {
        if (IMSG_TRACING(tbs_acl_trace_subsys, 1))
            imsg_print(IMSG_KIND_TRACE, "%s: \"%s\"\n", -1, kConvert, tbs_strerror(st));
        sysutl_acl_free(&acl);
        return st;
    }
    *out = acl;
    return TBS_ST_OK;
}
