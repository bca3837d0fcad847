// SID access-control lists: the list object and its growable entry array.
#include "tbs/tbs_sid_acl.h"

#include <cstdint>
#include <cstring>

#include "ks/stg.h"
#include "tbs_msgs.h"

namespace {

// Header of a growable array, ahead of its elements (16 bytes, so the
// elements stay 8-byte aligned).
struct ArrayHeader {
    uint32_t capacity;
    uint32_t element_size;
    uint32_t owned;
    uint32_t reserved;
};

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

tbs_acl_cooked_ent_t *tbs_acl_entries_grow(tbs_acl_cooked_ent_t *entries, uint32_t needed)
{
    uint32_t capacity = tbs_acl_entries_capacity(entries);
    if (needed <= capacity)
        return entries;
    uint32_t ncap = capacity > UINT32_MAX / 2 ? UINT32_MAX : capacity * 2;
    if (ncap < needed)
        ncap = needed;
    tbs_acl_cooked_ent_t *grown = tbs_acl_entries_alloc(ncap);
    if (grown == nullptr)
        return nullptr;
    if (entries != nullptr) {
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

void tbs_sid_acl_free_id(tbs_sid_acl_id_t *id)
{
    stg_free(id->domain);
    stg_free(id->name);
    id->domain = nullptr;
    id->name = nullptr;
}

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
