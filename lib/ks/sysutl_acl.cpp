// POSIX-draft style access-control lists over security descriptors.
#include "ks/sysutl_acl.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <sys/stat.h>
#include <vector>

#include "ks/imsg.h"
#include "ks/llist.h"
#include "ks/ntsd.h"
#include "ks/pfm.h"
#include "ks/server_id_nt.h"
#include "nt/nt_acct.h"
#include "nt/nt_core.h"
#include "nt/nt_domain.h"
#include "nt/nt_env.h"
#include "nt/nt_unix.h"

// Models an access-control list as a linked list of entries, each a tag, a SID and a Windows
// rights mask, and converts it to and from security descriptors and text. Callers hold small
// magic-stamped handles, while the list owns the entries, so freeing an entry handle leaves the
// entry in place and freeing the ACL handle frees them all. Writing a file's ACL goes through
// sysutl_acl_build_sd and then sysutl_acl_set_nt_sd; reading goes through sysutl_acl_get_file and
// sysutl_acl_from_sd, which accepts just the ACE layout that the builder emits. Iteration state is
// one cursor kept in the ACL itself.
#define SYSUTL_ACL_SOURCE "lib/ks/sysutl_acl"

namespace
{

// Rights each POSIX permission adds, and those every entry holds.
const uint32_t kReadRights = 0x89u;
// By the names in kRightNames this is DELETE plus the write-data, append, write-EA and
// write-attributes bits: 0x10000 + 0x100 + 0x10 + 0x4 + 0x2.
const uint32_t kWriteRights = 0x10116u;
const uint32_t kExecRights = 0x20u;
const uint32_t kAlwaysRights = 0x120080u;
// DELETE, WRITE_DAC and WRITE_OWNER (0x10000 + 0x40000 + 0x80000), which sysutl_acl_build_sd gives
// to the owner entry.
const uint32_t kOwnerExtra = 0xD0000u;
// The first two equal what sysutl_acl_add_perm produces: 0x120080 | 0x89 | 0x20 = 0x1200A9 for
// read and execute, and adding write (0x10116) gives 0x1301BF. Changing a rights constant above
// therefore also changes which entries print with a letter.
const uint32_t kMaskR = 0x1200A9u, kMaskC = 0x1301BFu, kMaskF = 0x1F01FFu, kMaskGenericAll = 0x10000000u;

// Row numbers in the message table that print_error passes to imsg_print.
const int kServerRowSetAcl = 12, kServerRowCreateDir = 28, kServerRowCreateFile = 29;

struct AclEntry {
    uint32_t aclnt_magic;
    int tag;
    // Must be released through free_entry or after an owns_sid check, because the shared SID must
    // not be freed.
    unsigned char *sid; // own 68-byte buffer, or the shared Everyone SID
    uint32_t mask;
    // Embedded list node whose data pointer leads back to this entry, so linking needs no further
    // allocation.
    llist_d_t link;
};

// The list is a ring through head. A new object is zeroed, so head.next is null until the first
// insert, and code that walks the list has to treat both null and a self-pointing head as empty.
struct AclObject {
    uint32_t ent_magic;
    llist_d_t head;
    int count;
    // Node last returned by sysutl_acl_get_entry, or null before the first call. It is shared by
    // all walks over this ACL, so two interleaved walks disturb each other.
    llist_d_t *cursor;
};

struct RightName {
    uint32_t bits;
    const char *name;
};

// Composite masks and single bits are both listed, and sysutl_acl_to_text prints each row whose
// bits are all set. A mask of 0x120089 thus prints FILE_GENERIC_READ as well as READ_CONTROL,
// SYNCHRONIZE and the three FILE_READ_ rows it contains.
const RightName kRightNames[] = {
    {0x1F0000u, "STANDARD_RIGHTS_ALL"},
    {0x10000u, "DELETE"},
    {0x20000u, "READ_CONTROL"},
    {0x40000u, "WRITE_DAC"},
    {0x80000u, "WRITE_OWNER"},
    {0x100000u, "SYNCHRONIZE"},
    {0xF0000u, "STANDARD_RIGHTS_REQUIRED"},
    {0xFFFFu, "SPECIFIC_RIGHTS_ALL"},
    {0x80000000u, "GENERIC_READ"},
    {0x40000000u, "GENERIC_WRITE"},
    {0x20000000u, "GENERIC_EXECUTE"},
    {0x120089u, "FILE_GENERIC_READ"},
    {0x120116u, "FILE_GENERIC_WRITE"},
    {0x1200A0u, "FILE_GENERIC_EXECUTE"},
    {0x1u, "FILE_READ_DATA"},
    {0x2u, "FILE_WRITE_DATA"},
    {0x4u, "FILE_APPEND_DATA"},
    {0x8u, "FILE_READ_EA"},
    {0x10u, "FILE_WRITE_EA"},
    {0x20u, "FILE_EXECUTE"},
    {0x80u, "FILE_READ_ATTRIBUTES"},
    {0x100u, "FILE_WRITE_ATTRIBUTES"},
};

AclObject *acl_of(sysutl_acl_t acl)
{
    AclObject *a = static_cast<AclObject *>(acl->object);
    if (a->ent_magic != NT_ACL_MAGIC)
        pfm_assert_fail("nt_acl_p->ent_magic == NT_ACL_MAGIC", SYSUTL_ACL_SOURCE, __LINE__);
    return a;
}

AclEntry *check_entry(AclEntry *e)
{
    if (e->aclnt_magic != NT_ACLENT_MAGIC)
        pfm_assert_fail("data_p->aclnt_magic == NT_ACLENT_MAGIC", SYSUTL_ACL_SOURCE, __LINE__);
    return e;
}

AclEntry *entry_of(sysutl_acl_entry_t entry)
{
    return check_entry(static_cast<AclEntry *>(entry->object));
}

unsigned char *everyone_sid()
{
    return static_cast<unsigned char *>(const_cast<void *>(nt_get_well_known_sid(0)));
}

// Ownership is decided by address, not by SID contents, which relies on nt_get_well_known_sid(0)
// returning the same pointer on each call. A private buffer that happens to hold the Everyone SID
// still counts as owned.
bool owns_sid(const AclEntry *e)
{
    return e->sid && e->sid != everyone_sid();
}

sysutl_acl_handle_t *new_handle(uint32_t kind, void *object)
{
    sysutl_acl_handle_t *h = static_cast<sysutl_acl_handle_t *>(malloc(sizeof *h));
    if (h) {
        h->magic = SYSUTL_ACL_HANDLE_MAGIC;
        h->kind = kind;
        h->object = object;
    }
    return h;
}

// The entry must already be off its list, since the node is part of the memory being freed.
void free_entry(AclEntry *e)
{
    check_entry(e);
    if (owns_sid(e))
        free(e->sid);
    e->aclnt_magic = 0;
    free(e);
}

// Copies sid into a private buffer, so the caller keeps its own. With a null sid the buffer stays
// zeroed until sysutl_acl_set_qualifier fills it. The OTHER tag ignores sid and borrows the shared
// one.
AclEntry *new_entry(int tag, uint32_t mask, const void *sid)
{
    AclEntry *e = static_cast<AclEntry *>(calloc(1, sizeof *e));
    if (!e)
        return nullptr;
    e->aclnt_magic = NT_ACLENT_MAGIC;
    e->tag = tag;
    e->mask = mask;
    if (tag == SYSUTL_ACL_OTHER) {
        e->sid = everyone_sid();
        return e;
    }
    // Full maximum size rather than the length of this SID, so that sysutl_acl_set_qualifier can
    // later overwrite it in place with a longer one.
    e->sid = static_cast<unsigned char *>(calloc(1, NT_SID_MAX_BYTES));
    if (!e->sid) {
        free(e);
        return nullptr;
    }
    if (sid)
        memcpy(e->sid, sid, nt_sid_length(sid));
    return e;
}

AclObject *new_object()
{
    AclObject *a = static_cast<AclObject *>(calloc(1, sizeof *a));
    if (a)
        a->ent_magic = NT_ACL_MAGIC;
    return a;
}

void free_object(AclObject *a)
{
    if (a->head.next) {
        // Removing the first node until the ring is empty avoids reading a next pointer from an
        // entry that has just been freed.
        while (a->head.next != &a->head)
            free_entry(static_cast<AclEntry *>(llist_d_remove(a->head.next)));
    }
    a->ent_magic = 0;
    free(a);
}

// Entries in list order.
std::vector<AclEntry *> entries(AclObject *a)
{
    std::vector<AclEntry *> out;
    if (!a->head.next)
        return out;
    for (llist_d_t *l = a->head.next; l != &a->head; l = l->next)
        out.push_back(check_entry(static_cast<AclEntry *>(l->data)));
    return out;
}

// Tags that become an ACE in the DACL. MASK is left out: an entry may carry it, but
// sysutl_acl_build_sd skips it.
bool dacl_tag(int tag)
{
    return tag == SYSUTL_ACL_USER_OBJ || tag == SYSUTL_ACL_USER || tag == SYSUTL_ACL_GROUP_OBJ ||
           tag == SYSUTL_ACL_GROUP || tag == SYSUTL_ACL_OTHER;
}

const char *tag_name(int tag)
{
    switch (tag) {
    case SYSUTL_ACL_USER_OBJ:
        return "USER_OBJ";
    case SYSUTL_ACL_USER:
        return "USER";
    case SYSUTL_ACL_GROUP_OBJ:
        return "GROUP_OBJ";
    case SYSUTL_ACL_GROUP:
        return "GROUP";
    case SYSUTL_ACL_OTHER:
        return "OTHER";
    default:
        return nullptr;
    }
}

// Matches the exact mask, not a subset. An owner entry with read, write and execute becomes
// 0x1F01BF once sysutl_acl_build_sd has added the owner rights, which is not 0x1F01FF, so it gets
// no letter.
const char *mask_letter(uint32_t mask)
{
    if (mask == kMaskR)
        return "R";
    if (mask == kMaskC)
        return "C";
    if (mask == kMaskF || mask == kMaskGenericAll)
        return "F";
    return nullptr;
}

int from_win32(uint32_t code)
{
    return code == 0 ? 0 : nt_win32error2errno(code);
}

void print_error(int row, const char *path, uint32_t code)
{
    char text[512];
    nt_get_error_string(code, 0, sizeof text, text);
    imsg_print(IMSG_KIND_ERROR, _server_id_nt_ks_msg_table_adr(), row, path, text);
}

} // namespace

extern "C" {

int sysutl_acl_init(int count_hint, sysutl_acl_t *acl)
{
    (void)count_hint;
    if (!acl)
        return EINVAL;
    AclObject *a = new_object();
    sysutl_acl_handle_t *h = a ? new_handle(SYSUTL_ACL_KIND_ACL, a) : nullptr;
    if (!h) {
        // The object has no entries yet and may be null, so a plain free is enough here.
        free(a);
        return ENOMEM;
    }
    *acl = h;
    return 0;
}

// Takes the address of the caller's pointer, typed void * so that one function releases ACLs,
// entry handles, permsets and text alike, and clears that pointer. Only an ACL handle takes its
// object along; entry handles and permsets merely refer to memory that the list owns.
int sysutl_acl_free(void *handle_ptr)
{
    void **slot = static_cast<void **>(handle_ptr);
    if (!slot || !*slot)
        return 0;
    // The text of sysutl_acl_to_text is at least 16 bytes, so its first word
    // can always be read; a handle is told apart by its magic.
    uint32_t magic;
    memcpy(&magic, *slot, sizeof magic);
    if (magic != SYSUTL_ACL_HANDLE_MAGIC) {
        free(*slot);
        *slot = nullptr;
        return 0;
    }
    sysutl_acl_handle_t *h = static_cast<sysutl_acl_handle_t *>(*slot);
    if (h->kind == SYSUTL_ACL_KIND_ACL)
        free_object(acl_of(h));
    h->magic = 0;
    free(h);
    *slot = nullptr;
    return 0;
}

// The new entry belongs to the ACL at once, with tag 0, no rights and a zeroed SID, so the caller
// still has to set the tag, qualifier and permissions. The returned handle is released separately
// with sysutl_acl_free.
int sysutl_acl_create_entry(sysutl_acl_t acl, sysutl_acl_entry_t *entry)
{
    if (!acl || !entry)
        return EINVAL;
    AclObject *a = acl_of(acl);
    AclEntry *e = new_entry(0, 0, nullptr);
    sysutl_acl_handle_t *h = e ? new_handle(SYSUTL_ACL_KIND_ENTRY, e) : nullptr;
    if (!h) {
        if (e)
            free_entry(e);
        return ENOMEM;
    }
    llist_d_insert(&a->head, e, &e->link, nullptr);
    a->count++;
    *entry = h;
    return 0;
}

int sysutl_acl_delete_entry(sysutl_acl_t acl, sysutl_acl_entry_t entry)
{
    if (!acl || !entry)
        return 0;
    AclObject *a = acl_of(acl);
    AclEntry *e = entry_of(entry);
    // Stepping the cursor back keeps a running walk intact. With entries A, B, C and the cursor on
    // B, deleting B moves it to A, so the next call returns C. Deleting the first entry leaves it
    // on the list head, whose next is the new first entry.
    if (a->cursor == &e->link)
        a->cursor = e->link.prev;
    llist_d_remove(&e->link);
    a->count--;
    free_entry(e);
    // The handle outlives the entry and still has to go to sysutl_acl_free, but no other entry
    // call may use it, as they all dereference object.
    entry->object = nullptr;
    return 0;
}

// Reaching the end is reported as success with a null entry, so callers test both the return value
// and the pointer. Each non-null result is a new handle that the caller must free.
int sysutl_acl_get_entry(sysutl_acl_t acl, int which, sysutl_acl_entry_t *entry)
{
    if (!acl || !entry)
        return EINVAL;
    if (which != SYSUTL_ACL_FIRST_ENTRY && which != SYSUTL_ACL_NEXT_ENTRY)
        return EINVAL;
    AclObject *a = acl_of(acl);
    *entry = nullptr;
    if (!a->head.next || a->head.next == &a->head)
        return 0;
    // NEXT without an earlier call behaves like FIRST.
    llist_d_t *next = which == SYSUTL_ACL_FIRST_ENTRY || !a->cursor ? a->head.next : a->cursor->next;
    if (next == &a->head) {
        // The cursor rests on the last entry rather than on the head; otherwise another NEXT call
        // would start over from the first entry.
        a->cursor = a->head.prev;
        return 0;
    }
    a->cursor = next;
    sysutl_acl_handle_t *h = new_handle(SYSUTL_ACL_KIND_ENTRY, check_entry(static_cast<AclEntry *>(next->data)));
    if (!h)
        return ENOMEM;
    *entry = h;
    return 0;
}

int sysutl_acl_get_tag_type(sysutl_acl_entry_t entry, int *tag)
{
    if (!entry || !tag)
        return EINVAL;
    *tag = entry_of(entry)->tag;
    return 0;
}

// Switching to OTHER drops the private SID for the shared one. Switching away from OTHER leaves
// the shared SID in place until sysutl_acl_set_qualifier gives the entry its own.
int sysutl_acl_set_tag_type(sysutl_acl_entry_t entry, int tag)
{
    if (!entry)
        return 0;
    if (!dacl_tag(tag) && tag != SYSUTL_ACL_MASK)
        return EINVAL;
    AclEntry *e = entry_of(entry);
    if (tag == SYSUTL_ACL_OTHER && e->sid != everyone_sid()) {
        if (owns_sid(e))
            free(e->sid);
        e->sid = everyone_sid();
    }
    e->tag = tag;
    return 0;
}

// Tags without an identity of their own, and entries whose SID is not valid, yield
// CREDUTL_SID_NOBODY with a success code.
int sysutl_acl_get_qualifier(sysutl_acl_entry_t entry, credutl_sid_t *sid)
{
    if (!entry || !sid)
        return EINVAL;
    AclEntry *e = entry_of(entry);
    bool named = e->tag == SYSUTL_ACL_USER_OBJ || e->tag == SYSUTL_ACL_USER ||
                 e->tag == SYSUTL_ACL_GROUP_OBJ || e->tag == SYSUTL_ACL_GROUP;
    if (named && e->sid && nt_sid_is_valid(e->sid))
        credutl_nt_sid_to_sid(e->sid, sid);
    else
        *sid = CREDUTL_SID_NOBODY;
    return 0;
}

int sysutl_acl_set_qualifier(sysutl_acl_entry_t entry, const credutl_sid_t *sid)
{
    if (!entry)
        return 0;
    if (!sid || sid->type != CREDUTL_SID_TYPE_NT)
        return EINVAL;
    AclEntry *e = entry_of(entry);
    // An entry that borrows the Everyone SID needs its own buffer first, because writing through
    // the shared pointer would change it for every OTHER entry.
    if (!owns_sid(e)) {
        unsigned char *buf = static_cast<unsigned char *>(calloc(1, NT_SID_MAX_BYTES));
        if (!buf)
            return ENOMEM;
        e->sid = buf;
    }
    credutl_sid_to_nt_sid(sid, NT_SID_MAX_BYTES, e->sid);
    return 0;
}

// The permset points straight at the entry's mask, so later changes through it take effect
// immediately and need no store step. It must not be used after the entry is deleted or the ACL is
// freed.
int sysutl_acl_get_permset(sysutl_acl_entry_t entry, sysutl_acl_permset_t *permset)
{
    if (!entry || !permset)
        return EINVAL;
    sysutl_acl_handle_t *h = new_handle(SYSUTL_ACL_KIND_PERMSET, &entry_of(entry)->mask);
    if (!h)
        return ENOMEM;
    *permset = h;
    return 0;
}

int sysutl_acl_clear_perms(sysutl_acl_permset_t permset)
{
    if (permset)
        *static_cast<uint32_t *>(permset->object) = 0;
    return 0;
}

// Only ever adds bits, so replacing permissions means calling sysutl_acl_clear_perms first. The
// always-held rights go in even when perms is 0; on a cleared mask, READ alone gives 0x120080 |
// 0x89 = 0x120089.
int sysutl_acl_add_perm(sysutl_acl_permset_t permset, int perms)
{
    if (!permset)
        return 0;
    uint32_t *mask = static_cast<uint32_t *>(permset->object);
    *mask |= kAlwaysRights;
    if (perms & SYSUTL_ACL_READ)
        *mask |= kReadRights;
    if (perms & SYSUTL_ACL_WRITE)
        *mask |= kWriteRights;
    if (perms & SYSUTL_ACL_EXECUTE)
        *mask |= kExecRights;
    return 0;
}

int sysutl_acl_check_perm(sysutl_acl_permset_t permset, int perm, int *result)
{
    if (!result)
        return EINVAL;
    *result = 0;
    if (!permset)
        return 0;
    uint32_t rights;
    switch (perm) {
    case SYSUTL_ACL_READ:
        rights = kReadRights;
        break;
    case SYSUTL_ACL_WRITE:
        rights = kWriteRights;
        break;
    case SYSUTL_ACL_EXECUTE:
        rights = kExecRights;
        break;
    default:
        return EINVAL;
    }
    *result = (*static_cast<uint32_t *>(permset->object) & rights) != 0;
    return 0;
}

// Succeeds without touching the ACL, since MASK entries contribute no ACE.
int sysutl_acl_calc_mask(sysutl_acl_t *acl)
{
    (void)acl;
    return 0;
}

int sysutl_acl_delete_perm(sysutl_acl_permset_t, int)
{
    return ENOTSUP;
}

int sysutl_acl_set_permset(sysutl_acl_entry_t, sysutl_acl_permset_t)
{
    return ENOTSUP;
}

int sysutl_acl_from_text(const char *, sysutl_acl_t *)
{
    return ENOTSUP;
}

int sysutl_acl_size(sysutl_acl_t, size_t *)
{
    return ENOTSUP;
}

int sysutl_acl_get_fd(int, sysutl_acl_t *)
{
    return ENOTSUP;
}

int sysutl_acl_set_fd(int, sysutl_acl_t)
{
    return ENOTSUP;
}

void sysutl_acl_free_sd(void *sd)
{
    server_sd_free(sd);
}

// Sizes the DACL in one pass over the entries and fills it in a second, in a fixed order. On
// success the caller owns *sd and releases it with sysutl_acl_free_sd; on failure *sd stays null
// once the arguments are accepted. The result is an errno value or an NTSD_ERROR_ code.
int sysutl_acl_build_sd(sysutl_acl_t acl, void **sd)
{
    if (!acl || !sd)
        return EINVAL;
    *sd = nullptr;
    AclObject *a = acl_of(acl);
    std::vector<AclEntry *> list = entries(a);
    const void *network = nt_get_well_known_sid(6);
    const void *product = nt_get_well_known_sid(1);
    if (!network || !product)
        return NTSD_ERROR_NONE_MAPPED;
    // Starts with the two fixed ACEs that precede the caller's entries. The total must cover
    // everything added below, so a new ACE there needs its bytes counted here as well.
    size_t size = NTSD_ACL_HEADER_BYTES + ntsd_ace_bytes(network) + ntsd_ace_bytes(product);
    int counted = 0;
    for (AclEntry *e : list) {
        if (counted++ >= a->count)
            break;
        if (e->tag == SYSUTL_ACL_MASK)
            continue;
        if (!dacl_tag(e->tag))
            return EINVAL;
        size += NTSD_ACE_HEADER_BYTES + (nt_sid_is_valid(e->sid) ? nt_sid_length(e->sid) : 0);
    }
    // 65532 is the largest multiple of four that fits the 16-bit size field of a Windows ACL.
    if (size > 65532)
        return NTSD_ERROR_INVALID_ACL;
    // The descriptor, its owner and its group in one block; the DACL apart.
    ntsd_sd_abs_t *abs =
        static_cast<ntsd_sd_abs_t *>(calloc(1, sizeof(ntsd_sd_abs_t) + 2 * NT_SID_MAX_BYTES));
    ntsd_acl_t *dacl = static_cast<ntsd_acl_t *>(calloc(1, size));
    // The DACL is not yet attached to the descriptor, so the two blocks are freed one by one.
    if (!abs || !dacl) {
        free(abs);
        free(dacl);
        return ENOMEM;
    }
    ntsd_sd_init(abs);
    abs->dacl = dacl;
    uint32_t rc = ntsd_acl_init(dacl, size, NTSD_ACL_REVISION);
    // The deny ACE has to come first, because Windows evaluates ACEs in order and an earlier allow
    // could grant the write rights before the denial is reached. sysutl_acl_from_sd insists on
    // finding this pair at positions 0 and 1.
    if (rc == 0)
        rc = ntsd_acl_add_ace(dacl, NTSD_ACE_DENIED, 0, kWriteRights, network);
    if (rc == 0)
        rc = ntsd_acl_add_ace(dacl, NTSD_ACE_ALLOWED, 0, kMaskF, product);
    // Shape order: the first owner entry, named users, the first owning
    // group, named groups, then others.
    AclEntry *user_obj = nullptr, *group_obj = nullptr;
    for (AclEntry *e : list) {
        if (e->tag == SYSUTL_ACL_USER_OBJ && !user_obj)
            user_obj = e;
        if (e->tag == SYSUTL_ACL_GROUP_OBJ && !group_obj)
            group_obj = e;
    }
    // Once rc is non-zero later calls do nothing, so the first failure is kept and the sequence
    // below needs no checks in between.
    auto add = [&](AclEntry *e) {
        if (rc != 0)
            return;
        if (!nt_sid_is_valid(e->sid)) {
            rc = NTSD_ERROR_INVALID_ACL;
            return;
        }
        rc = ntsd_acl_add_ace(dacl, NTSD_ACE_ALLOWED, 0, e->mask, e->sid);
    };
    if (user_obj) {
        // Owner rights are added only if the complete read set or the complete write set is
        // present. The change is made in the caller's entry, so the wider mask shows up later in
        // sysutl_acl_to_text and sysutl_acl_eq, even when the build was started by
        // sysutl_acl_valid.
        if ((user_obj->mask & kReadRights) == kReadRights ||
            (user_obj->mask & kWriteRights) == kWriteRights)
            user_obj->mask |= kOwnerExtra;
        add(user_obj);
    }
    for (AclEntry *e : list)
        if (e->tag == SYSUTL_ACL_USER)
            add(e);
    if (group_obj)
        add(group_obj);
    for (AclEntry *e : list)
        if (e->tag == SYSUTL_ACL_GROUP)
            add(e);
    for (AclEntry *e : list)
        if (e->tag == SYSUTL_ACL_OTHER)
            add(e);
    if (rc == 0 && !ntsd_acl_valid(dacl))
        rc = NTSD_ERROR_INVALID_ACL;
    if (rc != 0) {
        sysutl_acl_free_sd(abs);
        return rc == NTSD_ERROR_INVALID_PARAMETER ? NTSD_ERROR_INVALID_ACL : static_cast<int>(rc);
    }
    void *owner = nullptr, *group = nullptr;
    if (!nt_get_my_user_sid(&owner) || !nt_get_my_primary_group_sid(&group)) {
        sysutl_acl_free_sd(abs);
        return NTSD_ERROR_NONE_MAPPED;
    }
    // The SIDs are copied into the space reserved behind the descriptor: the owner at offset 0 and
    // the group one maximum SID length further on.
    unsigned char *ids = reinterpret_cast<unsigned char *>(abs + 1);
    memcpy(ids, owner, nt_sid_length(owner));
    memcpy(ids + NT_SID_MAX_BYTES, group, nt_sid_length(group));
    abs->owner = ids;
    abs->group = ids + NT_SID_MAX_BYTES;
    abs->control |= NTSD_DACL_PRESENT;
    if (!ntsd_valid(abs)) {
        sysutl_acl_free_sd(abs);
        return NTSD_ERROR_INVALID_SD;
    }
    *sd = abs;
    return 0;
}

// Rebuilds the list from a self-relative descriptor, deriving each tag from the kind of SID and
// its position. After the fixed pair, ACEs for user A, user B, group G and Everyone become
// USER_OBJ, USER, GROUP_OBJ and OTHER. On failure *acl ends up null.
int sysutl_acl_from_sd(const void *sd, sysutl_acl_t *acl)
{
    if (!acl)
        return EINVAL;
    *acl = nullptr;
    if (!sd || ntsd_revision(sd) != NTSD_REVISION || !ntsd_is_self_relative(sd))
        return NTSD_ERROR_INVALID_SD;
    int present, defaulted;
    const ntsd_acl_t *dacl = ntsd_dacl(sd, &present, &defaulted);
    // Counting the two fixed ACEs, a minimum of 6 means at least four entries must follow them.
    if (!present || !dacl || defaulted || dacl->revision != NTSD_ACL_REVISION || dacl->count < 6)
        return NTSD_ERROR_INVALID_ACL;
    const void *network = nt_get_well_known_sid(6);
    const void *product = nt_get_well_known_sid(1);
    const void *everyone = nt_get_well_known_sid(0);
    const ntsd_ace_t *ace0, *ace1;
    ntsd_acl_get_ace(dacl, 0, &ace0);
    ntsd_acl_get_ace(dacl, 1, &ace1);
    if (ace0->type != NTSD_ACE_DENIED || !nt_sid_equal(ntsd_ace_sid(ace0), network) ||
        ace1->type != NTSD_ACE_ALLOWED || !nt_sid_equal(ntsd_ace_sid(ace1), product))
        return NTSD_ERROR_INVALID_ACL;
    int rc = sysutl_acl_init(0, acl);
    if (rc != 0)
        return rc;
    AclObject *a = acl_of(*acl);
    bool seen_user = false, seen_group = false;
    for (unsigned i = 2; i < dacl->count; i++) {
        const ntsd_ace_t *ace;
        ntsd_acl_get_ace(dacl, i, &ace);
        const void *sid = ntsd_ace_sid(ace);
        int tag;
        if (ace->type != NTSD_ACE_ALLOWED) {
            rc = NTSD_ERROR_INVALID_ACL;
        } else if (nt_sid_equal(sid, everyone)) {
            tag = SYSUTL_ACL_OTHER;
            // Everyone is accepted only as the last ACE, matching the order the builder writes.
            if (i + 1 != dacl->count)
                rc = NTSD_ERROR_INVALID_ACL;
        } else if (nt_sid_is_group(sid)) {
            tag = seen_group ? SYSUTL_ACL_GROUP : SYSUTL_ACL_GROUP_OBJ;
            seen_group = true;
        } else {
            tag = seen_user ? SYSUTL_ACL_USER : SYSUTL_ACL_USER_OBJ;
            seen_user = true;
            // Users must all come before the first group; a user found later makes the whole
            // descriptor invalid.
            if (seen_group)
                rc = NTSD_ERROR_INVALID_ACL;
        }
        // tag is unset when the ACE type was refused, so it may be read only while rc is 0.
        AclEntry *e = rc == 0 ? new_entry(tag, ace->mask, tag == SYSUTL_ACL_OTHER ? nullptr : sid)
                              : nullptr;
        if (rc == 0 && !e)
            rc = ENOMEM;
        if (rc != 0) {
            // Frees the entries gathered so far and resets the caller's pointer.
            sysutl_acl_free(acl);
            return rc;
        }
        llist_d_insert(&a->head, e, &e->link, LLIST_D_FRONT);
        a->count++;
    }
    return 0;
}

// Validity means that a trial build succeeds, so any failure, including lack of memory, gives
// *valid = 0 and is also returned as the error code.
int sysutl_acl_valid(sysutl_acl_t acl, int *valid)
{
    if (!valid)
        return EINVAL;
    if (!acl) {
        *valid = 0;
        return 0;
    }
    void *sd = nullptr;
    int rc = sysutl_acl_build_sd(acl, &sd);
    *valid = rc == 0;
    sysutl_acl_free_sd(sd);
    return rc;
}

// Writes one line per entry, such as DOMAIN\name:(001200a9)R, a tab and the tag. Masks without a
// letter are followed by one indented line per matching right. The caller frees the text with
// sysutl_acl_free, and *length leaves out the terminating zero.
int sysutl_acl_to_text(sysutl_acl_t acl, size_t *length, char **text)
{
    if (!text)
        return EINVAL;
    *text = nullptr;
    if (!acl)
        return 0;
    std::vector<AclEntry *> list = entries(acl_of(acl));
    size_t size = 16; // at least one word: sysutl_acl_free reads it
    for (AclEntry *e : list) {
        if (!e->sid || !nt_sid_is_valid(e->sid))
            return NTSD_ERROR_INVALID_ACL;
        // Space budget per entry: an entry without a letter needs far more because its rights are
        // spelled out.
        size += mask_letter(e->mask) ? 348 : 8004;
    }
    char *buf = static_cast<char *>(calloc(1, size));
    if (!buf)
        return ENOMEM;
    size_t used = 0;
    auto put = [&](const char *s, size_t n) {
        // Text that exceeds the budget is cut short instead of overrunning the buffer. used never
        // passes size - 1, so the subtraction cannot wrap and the terminator always fits.
        if (used + n + 1 > size)
            n = size - used - 1;
        memcpy(buf + used, s, n);
        used += n;
        buf[used] = '\0';
    };
    for (AclEntry *e : list) {
        const char *tname = tag_name(e->tag);
        if (!tname) {
            free(buf);
            return NTSD_ERROR_INVALID_ACL;
        }
        char name[NT_ACCT_NAME_BYTES], domain[NT_ACCT_NAME_BYTES];
        int type;
        if (!nt_lookup_account_sid(e->sid, name, sizeof name, domain, sizeof domain, &type)) {
            int err = errno;
            free(buf);
            return err == ENOENT ? NTSD_ERROR_NONE_MAPPED : ntsd_errno_to_win32(err);
        }
        char line[NT_ACCT_NAME_BYTES * 2 + 64];
        const char *letter = mask_letter(e->mask);
        int n = snprintf(line, sizeof line, "%s\\%s:(%08x)%s\t%s\r\n", domain, name, e->mask,
                         letter ? letter : "", tname);
        // snprintf returns the length it wanted to write, which can exceed the buffer, so the
        // count is limited to what line really holds.
        put(line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
        if (letter)
            continue;
        // The 2 covers the backslash and the colon, which puts the right names under the opening
        // parenthesis: for ABC\joe the indent is 3 + 3 + 2 = 8.
        size_t indent = strlen(domain) + strlen(name) + 2;
        for (const RightName &r : kRightNames) {
            if ((e->mask & r.bits) != r.bits)
                continue;
            for (size_t i = 0; i < indent; i++)
                put(" ", 1);
            put(r.name, strlen(r.name));
            put("\r\n", 2);
        }
    }
    if (length)
        *length = used;
    *text = buf;
    return 0;
}

int sysutl_acl_get_file(const char *path, int type, sysutl_acl_t *acl)
{
    (void)type;
    int persistent = 0;
    if (!path || !acl || nt_volume_has_persistent_acls(path, &persistent) != 0)
        return EINVAL;
    *acl = nullptr;
    struct stat st;
    if (unix_nt_stati64(path, &st) != 0)
        return static_cast<int>(ntsd_errno_to_win32(errno));
    void *sd = nullptr;
    uint32_t rc = server_get_file_sd(path, &sd);
    if (rc != 0)
        return static_cast<int>(rc);
    int r = sysutl_acl_from_sd(sd, acl);
    // The descriptor can go now because the entries hold their own copies of the SIDs.
    server_sd_free(sd);
    return r;
}

int sysutl_acl_set_file(const char *path, int type, sysutl_acl_t acl)
{
    (void)type;
    struct stat st;
    // errno is meaningful only if the stat call ran, so a null path supplies EINVAL instead.
    if (!path || unix_nt_stati64(path, &st) != 0)
        return static_cast<int>(ntsd_errno_to_win32(path ? errno : EINVAL));
    return sysutl_acl_set_nt_sd(path, S_ISDIR(st.st_mode), acl);
}

// Applies the ACL to an existing path, or creates the file or directory with it. is_directory
// matters only when the path cannot be found by the stat call.
int sysutl_acl_set_nt_sd(const char *path, int is_directory, sysutl_acl_t acl)
{
    if (!path || !acl)
        return EINVAL;
    void *sd = nullptr;
    int rc = sysutl_acl_build_sd(acl, &sd);
    if (rc != 0)
        return rc;
    struct stat st;
    uint32_t w;
    if (unix_nt_stati64(path, &st) == 0) {
        // Only the DACL is applied to an existing path; the owner and group stored in the
        // descriptor are not requested here.
        w = ntsd_set_file_security(path, NTSD_DACL_INFO, sd);
        if (w != 0)
            print_error(kServerRowSetAcl, path, w);
    } else if (is_directory) {
        w = ntsd_create_directory(path, sd);
        // An object that already exists prints no message, but the code is still returned to the
        // caller as an errno value.
        if (w != 0 && w != NTSD_ERROR_FILE_EXISTS && w != NTSD_ERROR_ALREADY_EXISTS)
            print_error(kServerRowCreateDir, path, w);
    } else {
        w = ntsd_create_file(path, sd);
        if (w != 0 && w != NTSD_ERROR_FILE_EXISTS && w != NTSD_ERROR_ALREADY_EXISTS)
            print_error(kServerRowCreateFile, path, w);
    }
    sysutl_acl_free_sd(sd);
    return from_win32(w);
}

int sysutl_acl_modify_perms(sysutl_acl_t *acl, int remove_mode, int add_mode)
{
    if (!acl || !*acl)
        return 0;
    if (IMSG_TRACING("ks", 3)) {
        // The three trailing values are the owner, group and other digits of the mode: 0640 prints
        // as 6, 4, 0.
        imsg_print(IMSG_KIND_TRACE, "sysutl_acl_modify_perms: remove %0o is now %0o, %0o, %0o\n", -1,
                   remove_mode, (remove_mode >> 6) & 7, (remove_mode >> 3) & 7, remove_mode & 7);
        imsg_print(IMSG_KIND_TRACE, "sysutl_acl_modify_perms: add %0o is now %0o, %0o, %0o\n", -1,
                   add_mode, (add_mode >> 6) & 7, (add_mode >> 3) & 7, add_mode & 7);
    }
    sysutl_acl_entry_t entry = nullptr;
    int rc = sysutl_acl_get_entry(*acl, SYSUTL_ACL_FIRST_ENTRY, &entry);
    while (rc == 0 && entry) {
        int tag = 0;
        sysutl_acl_get_tag_type(entry, &tag);
        if (dacl_tag(tag)) {
            sysutl_acl_permset_t perms = nullptr;
            rc = sysutl_acl_get_permset(entry, &perms);
            sysutl_acl_free(&perms);
        }
        // Freeing the handle before asking for the next entry is fine, because the position is
        // held by the ACL's cursor and not by the handle.
        sysutl_acl_free(&entry);
        if (rc == 0)
            rc = sysutl_acl_get_entry(*acl, SYSUTL_ACL_NEXT_ENTRY, &entry);
    }
    sysutl_acl_free(&entry);
    return rc;
}

// Compares tags and masks in canonical order, so the list order of named entries does not matter.
// SIDs are compared for USER and GROUP entries only; two ACLs that differ just in the owner's SID
// are equal. An empty ACL returns EINVAL with *equal still 1, so check the return value first.
int sysutl_acl_eq(sysutl_acl_t acl_a, sysutl_acl_t acl_b, int *equal)
{
    if (!equal)
        return EINVAL;
    *equal = 1;
    if (!acl_a || !acl_b) {
        *equal = !acl_a && !acl_b;
        return 0;
    }
    // Canonical order: owner, users by id, owning group, groups by id, others.
    auto canonical = [](sysutl_acl_t acl, std::vector<AclEntry *> &out) {
        std::vector<AclEntry *> list = entries(acl_of(acl));
        if (list.empty())
            return false;
        const int tags[] = {SYSUTL_ACL_USER_OBJ, SYSUTL_ACL_USER, SYSUTL_ACL_GROUP_OBJ,
                            SYSUTL_ACL_GROUP, SYSUTL_ACL_OTHER};
        for (int tag : tags) {
            std::vector<AclEntry *> some;
            for (AclEntry *e : list) {
                if (e->tag != tag)
                    continue;
                some.push_back(e);
                // The owner, owning group and others count once, by their first entry, just as the
                // builder uses only the first owner and owning group.
                if (tag != SYSUTL_ACL_USER && tag != SYSUTL_ACL_GROUP)
                    break;
            }
            // Users listed as ids 200, 100 in one ACL and 100, 200 in the other both come out as
            // 100, 200. Entries with the same id keep their list order.
            std::stable_sort(some.begin(), some.end(), [](AclEntry *x, AclEntry *y) {
                return nt_sid_to_uid(x->sid) < nt_sid_to_uid(y->sid);
            });
            out.insert(out.end(), some.begin(), some.end());
        }
        return true;
    };
    std::vector<AclEntry *> a, b;
    if (!canonical(acl_a, a) || !canonical(acl_b, b))
        return EINVAL;
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; i++) {
        bool named = a[i]->tag == SYSUTL_ACL_USER || a[i]->tag == SYSUTL_ACL_GROUP;
        if (a[i]->tag != b[i]->tag || a[i]->mask != b[i]->mask ||
            (named && !nt_sid_equal(a[i]->sid, b[i]->sid))) {
            *equal = 0;
            return 0;
        }
    }
    // The loop covers only the shorter list, so extra entries at the end of the longer one are
    // caught here.
    if (a.size() != b.size())
        *equal = 0;
    return 0;
}

} // extern "C"
