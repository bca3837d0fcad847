// Server file objects: UNIX-style protections as security descriptors of a
// fixed shape, and the operations on storage files and trees built on them.
#include "ks/server_id_nt.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "ks/fileutl.h"
#include "ks/fileutl_name.h"
#include "ks/imsg.h"
#include "ks/imsg_fmt.h"
#include "ks/ntsd.h"
#include "ks/sysutl.h"
#include "nt/nt_acct.h"
#include "nt/nt_core.h"
#include "nt/nt_env.h"
#include "nt/nt_unix.h"
#include "server_id_private.h"

namespace
{

// Turns UNIX-style owner, group and mode protections into Windows security descriptors with a
// fixed entry order, and reads them back. server_mode_to_masks and server_build_sd lead from a
// mode to a descriptor; server_parse_sd and server_masks_to_mode lead back, and creating,
// protecting and inspecting objects rest on these two paths. Descriptor calls return a uint32_t
// code with 0 for success, which to_errno maps for file-level callers; an unrecognised layout
// becomes -1 instead. Tree operations run the single-object calls through fileutl_walk_tree. Two
// process-wide switches are shared under one mutex.
enum Row {
    kRowFsType = 9,
    kRowGetSd = 10,
    kRowSetSd = 11,
    kRowSetAcl = 12,
    kRowSetOwner = 14,
    kRowCreateSd = 18,
    kRowGetAttr = 19,
    kRowSetAttr = 20,
    kRowNoUserSid = 21,
    kRowUnknownStyle = 27,
    kRowCreateDir = 28,
    kRowCreateFile = 29,
    kRowRemove = 30,
    kRowWrong = 34,
    kRowExpectedProt = 35,
    kRowActualProt = 36,
    kRowProtLines = 37,
    kRowExpectedOwn = 38,
    kRowActualOwn = 39,
    kRowOwnLines = 40,
    kRowNeedsReadonly = 41,
    kRowNoReadonly = 42,
    kRowUnknownStyleShort = 43,
    kRowNoQuorvel = 45,
    kRowNoOwner = 46,
    kRowNoGroup = 47,
    kRowNoAcl = 48,
    kRowAceType = 49,
    kRowParse = 50,
    kRowEveryone = 51,
    kRowCreatorOwner = 52,
    kRowQuorvel = 54,
    kRowGroupAce = 55,
    kRowOwnerAce = 56,
    kRowGetFsAcl = 67,
    kRowShowAcl = 68,
};

// Rows of the general ks catalogue.
const int kKsRowLine = 0, kKsRowOperation = 3, kKsRowPathError = 5, kKsRowProtecting = 12,
          kKsRowNoAbspn = 14;

// Result of server_parse_sd for a descriptor that can be read but fits neither accepted layout.
// File-level callers test for it before to_errno and return -1, which keeps it apart from errno
// values.
const uint32_t kErrShape = 13;
const uint32_t kOwnerRights = 0xC0000u;     // write DAC, write owner
// Equals 0x130000 | kOwnerWriteBit. A descriptor built from a mode gives a writing owner the whole
// value, while the write step of the in-place edit in server_protect_fsobj_acl sets or clears only
// the 0x116 part.
const uint32_t kOwnerWrite = 0x130116u;     // WRITE and delete
const uint32_t kOwnerWriteBit = 0x116u;     // what owner write adds or takes in place
// Bits that must all be present for an entry to count as readable: a mask of 0x120009 gives the r
// bit, a mask of 0x9 alone does not.
const uint32_t kReadTest = 0x120009u;
const uint32_t kGenericAll = 0x10000000u;

// Guards both switches below; they are read and written only while it is held.
std::mutex g_switch_mutex;
int g_network_write = 0;
int g_impersonation_advised = 0;

using server_id_private::error_text;
using server_id_private::print_errno;
using server_id_private::print_win32;
using server_id_private::srv;
using server_id_private::to_errno;

bool is_dontcare(const credutl_sid_t &sid)
{
    return sid.type == CREDUTL_SID_TYPE_DONTCARE;
}

void to_nt(const credutl_sid_t &sid, unsigned char out[NT_SID_MAX_BYTES])
{
    credutl_sid_to_nt_sid(&sid, NT_SID_MAX_BYTES, out);
}

void copy_sid(unsigned char out[NT_SID_MAX_BYTES], const void *sid)
{
    // Zeroing first means that a null or invalid SID leaves an all-zero buffer rather than old
    // bytes, and that the tail behind a short SID is defined too.
    memset(out, 0, NT_SID_MAX_BYTES);
    if (sid && nt_sid_is_valid(sid))
        memcpy(out, sid, nt_sid_length(sid));
}

// An absolute descriptor in one block with room for its owner and group.
struct SdBlock {
    // Must stay the first member: the block is handed out as a void pointer, and server_sd_free
    // casts that pointer to ntsd_sd_abs_t to find the DACL.
    ntsd_sd_abs_t sd;
    unsigned char owner[NT_SID_MAX_BYTES];
    unsigned char group[NT_SID_MAX_BYTES];
};

// The SIDs are copied into the block, so the caller's buffers may go away afterwards, but the DACL
// is kept by pointer. On success the block owns that DACL and server_sd_free releases both; on a
// null return the caller still owns it.
SdBlock *new_sd_block(const void *owner, const void *group, ntsd_acl_t *dacl)
{
    SdBlock *b = static_cast<SdBlock *>(calloc(1, sizeof(SdBlock)));
    if (!b)
        return nullptr;
    ntsd_sd_init(&b->sd);
    if (owner) {
        copy_sid(b->owner, owner);
        b->sd.owner = b->owner;
    }
    if (group) {
        copy_sid(b->group, group);
        b->sd.group = b->group;
    }
    b->sd.dacl = dacl;
    // Marks the DACL as part of the descriptor; without the flag the pointer set above would not
    // count.
    b->sd.control |= NTSD_DACL_PRESENT;
    return b;
}

// The return value says only whether the volume could be queried. Whether it keeps ACLs is in
// *result, so callers have to look at both.
bool persistent_acls(const char *path, int *result, bool quiet)
{
    if (nt_volume_has_persistent_acls(path, result) != 0) {
        if (!quiet)
            imsg_print(IMSG_KIND_ERROR, srv(), kRowFsType, path);
        return false;
    }
    return true;
}

// The catalogue text of a row without its newline, for row 27's detail.
std::string row_text(int row)
{
    std::string t = imsg_catalog_text(srv(), row);
    while (!t.empty() && t.back() == '\n')
        t.pop_back();
    return t;
}

// Reads and parses a file's descriptor. On a shape error *row names it.
uint32_t read_protections(const char *path, bool is_dir, const void *pg, server_protections_t *prot,
                          bool quiet, int *row)
{
    void *sd = nullptr;
    *row = -1;
    uint32_t rc = server_get_file_sd(path, &sd);
    if (rc != 0) {
        if (!quiet)
            print_win32(IMSG_KIND_ERROR, kRowGetSd, path, rc);
        return rc;
    }
    rc = server_parse_sd(sd, is_dir, pg, prot, row);
    // The parser copies the SIDs it needs into prot, so nothing there points into the descriptor
    // once it is freed.
    server_sd_free(sd);
    // When the parser named a catalogue row, that row's text becomes the detail of the message;
    // with *row still at -1 the text of the error code is used.
    if (rc != 0 && !quiet)
        imsg_print(IMSG_KIND_ERROR, srv(), kRowUnknownStyle, path,
                   *row >= 0 ? row_text(*row).c_str() : error_text(rc).c_str());
    return rc;
}

// Decides whether a file should end up read-only, treating its present state as 0555 or 0777. A
// remove_bits of -1 discards the present bits and an add_bits of -1 adds none. Removing 0222 from
// a writable file gives 0777 & ~0222 = 0555, so the answer is 1; adding 0200 to a read-only one
// gives 0755, so it is 0.
int readonly_rule(const char *path, int remove_bits, int add_bits)
{
    int current = nt_get_file_readonly(path) ? 0555 : 0777;
    int mode = remove_bits == -1 ? 0 : (current & ~remove_bits);
    if (add_bits != -1)
        mode |= add_bits;
    return (mode & SERVER_MODE_WRITE_BITS) == 0;
}

bool set_readonly(const char *path, bool readonly)
{
    return (readonly ? nt_set_file_readonly(path) : nt_unset_file_readonly(path)) != 0;
}

} // namespace

extern "C" {

// ---- Switches ----------------------------------------------------------------

int server_enable_network_write(int value)
{
    std::lock_guard<std::mutex> lock(g_switch_mutex);
    int previous = g_network_write;
    // Takes effect for descriptors built from now on, because server_build_sd reads the switch at
    // build time; files already protected keep their entries. The old value is returned so that
    // the caller can put it back.
    g_network_write = value;
    return previous;
}

void server_advice_impersonation(void)
{
    std::lock_guard<std::mutex> lock(g_switch_mutex);
    g_impersonation_advised = 1;
}

int server_impersonation_advised(void)
{
    std::lock_guard<std::mutex> lock(g_switch_mutex);
    return g_impersonation_advised;
}

int server_establish_identity_substituted(void)
{
    return 0;
}

int server_establish_nonpriv_identity(void)
{
    return 0;
}

// ---- Modes and masks --------------------------------------------------------

int server_mode_to_masks(int mode, uint32_t *owner_mask, uint32_t *group_mask, uint32_t *other_mask)
{
    // The owner starts from kOwnerRights, so even mode 0 leaves the owner able to change the
    // protection again. Mode 0640 gives the owner those rights plus read and kOwnerWrite, the
    // group SERVER_MASK_READ, and others 0.
    uint32_t mo = kOwnerRights, mg = 0, mx = 0;
    if (mode & 0400)
        mo |= SERVER_MASK_READ;
    if (mode & 0200)
        mo |= kOwnerWrite;
    if (mode & 0100)
        mo |= SERVER_MASK_EXEC;
    if (mode & 040)
        mg |= SERVER_MASK_READ;
    if (mode & 020)
        mg |= SERVER_MASK_WRITE;
    if (mode & 010)
        mg |= SERVER_MASK_EXEC;
    if (mode & 04)
        mx |= SERVER_MASK_READ;
    if (mode & 02)
        mx |= SERVER_MASK_WRITE;
    if (mode & 01)
        mx |= SERVER_MASK_EXEC;
    // Each output is optional, so a caller may ask for one mask and pass null for the rest.
    if (owner_mask)
        *owner_mask = mo;
    if (group_mask)
        *group_mask = mg;
    if (other_mask)
        *other_mask = mx;
    // Reports whether the group may write. Callers keep it in group_may_write, which decides in
    // server_build_sd whether the network deny entry is added.
    return (mode & 020) != 0;
}

// A class gets a mode bit only when the whole tested mask is present, so partial rights are
// dropped. Owner read and write, group read and nothing for others give (6 << 6) | (4 << 3) | 0 =
// 0640. Extra rights such as kOwnerRights do not show in the mode.
int server_masks_to_mode(uint32_t owner_mask, uint32_t group_mask, uint32_t other_mask)
{
    auto bits = [](uint32_t m) {
        return (((m & kReadTest) == kReadTest) ? 4 : 0) |
               (((m & SERVER_MASK_WRITE) == SERVER_MASK_WRITE) ? 2 : 0) |
               (((m & SERVER_MASK_EXEC) == SERVER_MASK_EXEC) ? 1 : 0);
    };
    return (bits(owner_mask) << 6) | (bits(group_mask) << 3) | bits(other_mask);
}

// ---- Building and reading descriptors -----------------------------------------

uint32_t server_build_sd(const server_protections_t *prot, const void *sd_owner, int is_directory,
                         const void *product_group, void **sd)
{
    if (!prot || !sd_owner || !sd)
        return NTSD_ERROR_INVALID_PARAMETER;
    *sd = nullptr;
    if (!product_group) {
        imsg_print(IMSG_KIND_ERROR, srv(), kRowNoQuorvel);
        return NTSD_ERROR_NONE_MAPPED;
    }
    // The well-known SIDs are fetched by index; server_parse_sd has to use the same indexes or it
    // would not recognise what is built here.
    const void *network = nt_get_well_known_sid(6);
    const void *everyone = nt_get_well_known_sid(0);
    const void *admins = nt_get_well_known_sid(4);
    const void *g = prot->group;
    const void *u = prot->owner;
    if (!network || !everyone || !admins)
        return NTSD_ERROR_NONE_MAPPED;
    if (!nt_sid_is_valid(g) || !nt_sid_is_valid(u) || !nt_sid_is_valid(sd_owner))
        return NTSD_ERROR_INVALID_PARAMETER;
    // Two groups get special treatment. When the file's group is the product group, one entry
    // serves both and the separate product group entry is left out; when it is the administrators
    // group, the closing administrators entry is left out. In both cases the group entry carries
    // at least SERVER_MASK_FULL, whatever the mode said.
    const bool case_p = nt_sid_equal(g, product_group) != 0;
    const bool case_a = !case_p && nt_sid_equal(g, admins);
    const uint32_t mg = prot->group_mask;
    uint32_t group_access = case_p ? SERVER_MASK_FULL : case_a ? (mg | SERVER_MASK_FULL) : mg;
    int network_write;
    {
        // The switch is copied under the lock, so one descriptor is built from one consistent
        // value.
        std::lock_guard<std::mutex> lock(g_switch_mutex);
        network_write = g_network_write;
    }
    // Network write is denied unless the process-wide switch allows it or the mode lets the group
    // write.
    const bool deny = !network_write && !prot->group_may_write;

    struct Ace {
        int type, flags;
        uint32_t mask;
        const void *sid;
    };
    // At most ten slots are used: a directory with an ordinary group takes the deny entry, four
    // direct entries, four inherit-only ones and the administrators entry.
    Ace aces[12];
    int n = 0;
    // Access checks walk the entries in order, so the deny entry has to stand before the grants to
    // have an effect.
    if (deny)
        aces[n++] = {NTSD_ACE_DENIED, is_directory ? 0x3 : 0, SERVER_MASK_DENYWRITE, network};
    // The order group, everyone, owner, product group is what server_parse_sd relies on, since it
    // tells the roles apart by position. Moving an entry here makes files unreadable for the
    // parser.
    aces[n++] = {NTSD_ACE_ALLOWED, 0, group_access, g};
    aces[n++] = {NTSD_ACE_ALLOWED, 0, prot->other_mask, everyone};
    aces[n++] = {NTSD_ACE_ALLOWED, 0, prot->owner_mask, u};
    if (!case_p)
        aces[n++] = {NTSD_ACE_ALLOWED, 0, SERVER_MASK_FULL, product_group};
    if (is_directory) {
        // Runs before the inherit-only entries are appended, so only the entries that apply to the
        // directory itself are passed on to subdirectories by this flag.
        for (int i = 0; i < n; i++)
            aces[i].flags |= NTSD_CONTAINER_INHERIT;
        // Rights that new files in the directory inherit for the group. With group bits rwx this
        // adds up to 0x40010000 | 0xA0000000 | 0x20000000 = 0xE0010000; with r-x it is 0xA0000000,
        // as the execute bit is already contained in the read value.
        uint32_t gi = 0;
        if (case_p || case_a) {
            gi = kGenericAll;
        } else {
            if ((mg & SERVER_MASK_WRITE) == SERVER_MASK_WRITE)
                gi |= 0x40010000u;
            if ((mg & SERVER_MASK_READ) == SERVER_MASK_READ)
                gi |= 0xA0000000u;
            if ((mg & SERVER_MASK_EXEC) == SERVER_MASK_EXEC)
                gi |= 0x20000000u;
        }
        // These entries do not apply to the directory itself, only to objects created in it. The
        // parser skips them for that reason and derives the mode from the direct entries alone.
        const int io = NTSD_OBJECT_INHERIT | NTSD_INHERIT_ONLY;
        aces[n++] = {NTSD_ACE_ALLOWED, io, gi, g};
        aces[n++] = {NTSD_ACE_ALLOWED, io, 0xA0000000u, everyone};
        aces[n++] = {NTSD_ACE_ALLOWED, io, 0xE00D0000u, u};
        if (!case_p)
            aces[n++] = {NTSD_ACE_ALLOWED, io, kGenericAll, product_group};
    }
    if (!case_a)
        aces[n++] = {NTSD_ACE_ALLOWED, is_directory ? 0x3 : 0, SERVER_MASK_FULL, admins};

    // The buffer is sized exactly from the entries collected above, so an entry added later than
    // this point would not fit.
    size_t size = NTSD_ACL_HEADER_BYTES;
    for (int i = 0; i < n; i++)
        size += ntsd_ace_bytes(aces[i].sid);
    ntsd_acl_t *dacl = static_cast<ntsd_acl_t *>(calloc(1, size));
    if (!dacl)
        return NTSD_ERROR_NOT_ENOUGH_MEMORY;
    uint32_t rc = ntsd_acl_init(dacl, size, NTSD_ACL_REVISION);
    // Stops at the first entry that fails; the rc check below then frees the list.
    for (int i = 0; i < n && rc == 0; i++)
        rc = ntsd_acl_add_ace(dacl, aces[i].type, aces[i].flags, aces[i].mask, aces[i].sid);
    if (rc == 0 && !ntsd_acl_valid(dacl))
        rc = NTSD_ERROR_INVALID_ACL;
    if (rc != 0) {
        free(dacl);
        return rc;
    }
    // The descriptor's owner is sd_owner, which can differ from prot->owner, the SID named in the
    // owner entry. The parser reports that difference through owner_matches.
    SdBlock *b = new_sd_block(sd_owner, g, dacl);
    if (!b) {
        free(dacl);
        return NTSD_ERROR_NOT_ENOUGH_MEMORY;
    }
    if (!ntsd_valid(&b->sd)) {
        // The block owns the DACL from here on, so this one call releases both.
        server_sd_free(b);
        return NTSD_ERROR_INVALID_SD;
    }
    *sd = b;
    return 0;
}

// Recovers owner, group and masks by checking the entries against the two accepted layouts. A
// mismatch sets *row to the catalogue row that describes it, while other errors may leave it at
// -1. The SIDs in prot are copies, so the caller may free sd right after the call.
uint32_t server_parse_sd(const void *sd, int is_directory, const void *product_group,
                         server_protections_t *prot, int *row)
{
    int dummy_row;
    if (!row)
        row = &dummy_row;
    *row = -1;
    if (!product_group) {
        imsg_print(IMSG_KIND_ERROR, srv(), kRowNoQuorvel);
        *row = kRowNoQuorvel;
        return NTSD_ERROR_NONE_MAPPED;
    }
    if (!sd || !prot)
        return NTSD_ERROR_INVALID_PARAMETER;
    // Only the self-relative form read from a file is accepted. The absolute block from
    // server_build_sd has to be written to a file and read back before it can be parsed.
    if (!ntsd_is_self_relative(sd) || ntsd_revision(sd) != NTSD_REVISION)
        return NTSD_ERROR_INVALID_SD;
    int defaulted = 0, present = 0;
    const void *sd_owner = ntsd_owner(sd, &defaulted);
    // A defaulted owner, group or DACL was not set explicitly and is refused like a missing one.
    if (!sd_owner || defaulted) {
        *row = kRowNoOwner;
        return NTSD_ERROR_INVALID_SD;
    }
    const void *sd_group = ntsd_group(sd, &defaulted);
    if (!sd_group || defaulted) {
        *row = kRowNoGroup;
        return NTSD_ERROR_INVALID_SD;
    }
    const ntsd_acl_t *dacl = ntsd_dacl(sd, &present, &defaulted);
    if (!present || !dacl || defaulted) {
        *row = kRowNoAcl;
        return NTSD_ERROR_INVALID_ACL;
    }
    if (dacl->revision != NTSD_ACL_REVISION)
        return NTSD_ERROR_INVALID_ACL;

    const void *network = nt_get_well_known_sid(6);
    const void *everyone = nt_get_well_known_sid(0);
    const void *creator = nt_get_well_known_sid(2);
    const void *admins = nt_get_well_known_sid(4);
    const ntsd_ace_t *e[4] = {nullptr, nullptr, nullptr, nullptr};
    int ne = 0, pg_count = 0, creator_count = 0, other_sids = 0;
    bool everyone_seen = false, pg_at_1 = false;
    uint32_t other_mask = 0;
    // Collects the first four direct allow entries in e and counts which kinds of SID occur. Later
    // entries still enter the counts and the checks, so a fifth entry for the administrators is
    // seen without being stored.
    for (unsigned i = 0; i < dacl->count; i++) {
        const ntsd_ace_t *ace;
        ntsd_acl_get_ace(dacl, i, &ace);
        const void *sid = ntsd_ace_sid(ace);
        // The network deny entry is optional, so it is passed over and takes no position in e.
        if (ace->type == NTSD_ACE_DENIED && nt_sid_equal(sid, network))
            continue;
        if (ace->type != NTSD_ACE_ALLOWED) {
            *row = kRowAceType;
            return kErrShape;
        }
        // Creator-owner entries are tolerated only as inherit-only ones; for files they are
        // refused altogether further down.
        if (nt_sid_equal(sid, creator)) {
            if (!(ace->flags & NTSD_INHERIT_ONLY)) {
                *row = kRowCreatorOwner;
                return kErrShape;
            }
            creator_count++;
            continue;
        }
        if (ace->flags & NTSD_INHERIT_ONLY)
            continue;
        if (ne < 4)
            e[ne++] = ace;
        if (nt_sid_equal(sid, product_group)) {
            pg_count++;
            // This is the raw index in the DACL, not the position in e, because the older layout
            // is defined by raw positions.
            if (i == 1)
                pg_at_1 = true;
        } else if (nt_sid_equal(sid, everyone)) {
            everyone_seen = true;
            // Rights for everyone are merged over all direct entries, so two entries with
            // different masks act as one.
            other_mask |= ace->mask;
        } else if (!nt_sid_equal(sid, admins)) {
            other_sids++;
        }
    }
    auto sid_of = [](const ntsd_ace_t *ace) { return ace ? ntsd_ace_sid(ace) : nullptr; };
    auto fail = [&](int r) {
        *row = r;
        return kErrShape;
    };

    // The older layout: product group second, then the owner, then groups.
    bool legacy = false;
    const ntsd_ace_t *ace2 = nullptr;
    // Three or more other SIDs cannot come from the current layout, which has at most an owner and
    // one group there. The older one also needs a third entry that is not a group, taken as the
    // owner, and a real group somewhere after it.
    if (pg_at_1 && other_sids >= 3 && everyone_seen && dacl->count > 2) {
        ntsd_acl_get_ace(dacl, 2, &ace2);
        if (!nt_sid_is_group(ntsd_ace_sid(ace2))) {
            for (unsigned i = 3; i < dacl->count && !legacy; i++) {
                const ntsd_ace_t *ace;
                ntsd_acl_get_ace(dacl, i, &ace);
                legacy = nt_sid_is_group(ntsd_ace_sid(ace)) != 0;
            }
        }
    }
    memset(prot, 0, sizeof *prot);
    if (legacy) {
        const void *owner = ntsd_ace_sid(ace2);
        const void *group = nullptr;
        uint32_t mo = 0, mg = 0;
        // Owner masks are merged into mo. Masks of the remaining named SIDs are merged into mg, so
        // with several groups the reported group rights are the union of all of them.
        for (unsigned i = 2; i < dacl->count; i++) {
            const ntsd_ace_t *ace;
            ntsd_acl_get_ace(dacl, i, &ace);
            if (ace->type != NTSD_ACE_ALLOWED || (ace->flags & NTSD_INHERIT_ONLY))
                continue;
            const void *sid = ntsd_ace_sid(ace);
            if (nt_sid_equal(sid, owner)) {
                mo |= ace->mask;
                continue;
            }
            if (nt_sid_equal(sid, product_group) || nt_sid_equal(sid, everyone) ||
                nt_sid_equal(sid, admins) || nt_sid_equal(sid, creator))
                continue;
            // The first real group stands for the file's group; later ones contribute only their
            // rights.
            if (!group && nt_sid_is_group(sid))
                group = sid;
            mg |= ace->mask;
        }
        if (!group)
            return fail(kRowParse);
        copy_sid(prot->owner, owner);
        copy_sid(prot->group, group);
        prot->owner_mask = mo;
        prot->group_mask = mg;
    } else {
        // Current layout: e[0] is the group, e[1] everyone, e[2] the owner, and e[3] the product
        // group or the administrators.
        if (!e[1] || !nt_sid_equal(sid_of(e[1]), everyone))
            return fail(kRowEveryone);
        // A fourth entry that is not for the administrators must be the product group, with full
        // access or one of the two narrower masks accepted below. Otherwise the product group has
        // to be the file's own group, so e[0] must name it with exactly SERVER_MASK_FULL and the
        // owner must be the only other SID.
        if (e[3] && !nt_sid_equal(sid_of(e[3]), admins)) {
            if (!nt_sid_equal(sid_of(e[3]), product_group))
                return fail(kRowQuorvel);
            uint32_t m3 = e[3]->mask;
            bool ok = m3 == SERVER_MASK_FULL ||
                      (e[2] && m3 == e[2]->mask && (m3 & 0x1F0110u) == 0x1F0110u) ||
                      (!is_directory && (m3 & 0x1E0089u) == 0x1E0089u);
            if (!ok)
                return fail(kRowParse);
            if (nt_sid_equal(sid_of(e[0]), everyone) || nt_sid_equal(sid_of(e[0]), creator))
                return fail(kRowGroupAce);
        } else if (other_sids != 1 || !nt_sid_equal(sid_of(e[0]), product_group) ||
                   e[0]->mask != SERVER_MASK_FULL) {
            return fail(kRowQuorvel);
        }
        if (!e[2] || nt_sid_equal(sid_of(e[2]), product_group) ||
            nt_sid_equal(sid_of(e[2]), everyone) || nt_sid_equal(sid_of(e[2]), creator))
            return fail(kRowOwnerAce);
        // One other SID means that just the owner is outside the known groups, two mean an
        // ordinary group as well. Files may not carry creator-owner entries at all.
        if (pg_count == 0 || !everyone_seen || other_sids < 1 || other_sids > 2 ||
            (!is_directory && creator_count > 0))
            return fail(pg_count ? kRowParse : kRowNoQuorvel);
        copy_sid(prot->owner, sid_of(e[2]));
        copy_sid(prot->group, sid_of(e[0]));
        prot->owner_mask = e[2]->mask;
        prot->group_mask = e[0]->mask;
    }
    prot->other_mask = other_mask;
    // Compares the descriptor's own owner with the SID from the owner entry. They differ when the
    // object was made by one account on behalf of another, and server_protect_fsobj_sd uses the
    // flag to decide about handing over ownership.
    prot->owner_matches = nt_sid_equal(sd_owner, prot->owner) != 0;
    prot->group_matches = nt_sid_equal(sd_group, prot->group) != 0;
    prot->group_may_write = (prot->group_mask & SERVER_MASK_WRITE) == SERVER_MASK_WRITE;
    return 0;
}

// On success *sd is a self-relative descriptor that the caller releases with server_sd_free; when
// the form is wrong it is freed here and *sd is reset to null.
uint32_t server_get_file_sd(const char *pathname, void **sd)
{
    if (!pathname || !sd)
        return NTSD_ERROR_INVALID_PARAMETER;
    uint32_t rc = ntsd_get_file_security(pathname, NTSD_OWNER_INFO | NTSD_GROUP_INFO | NTSD_DACL_INFO,
                                         sd);
    if (rc != 0)
        return rc;
    if (!ntsd_is_self_relative(*sd) || ntsd_revision(*sd) != NTSD_REVISION) {
        free(*sd);
        *sd = nullptr;
        return NTSD_ERROR_INVALID_SD;
    }
    return 0;
}

// Takes both forms. A self-relative descriptor holds its DACL inside the same block, so freeing
// that pointer separately would corrupt the heap; an absolute one from server_build_sd has its
// DACL in an allocation of its own. Null is accepted.
void server_sd_free(void *sd)
{
    if (!sd)
        return;
    if (!ntsd_is_self_relative(sd))
        free(static_cast<ntsd_sd_abs_t *>(sd)->dacl);
    free(sd);
}

// Writes the owner and leaves group and DACL alone. The callers in this file enable the ownership
// privileges around it, and failures appear only in the trace and the returned code.
uint32_t assign_owner(const void *owner_sid, const char *pathname)
{
    if (!owner_sid || !pathname)
        return NTSD_ERROR_INVALID_PARAMETER;
    ntsd_sd_abs_t sd;
    ntsd_sd_init(&sd);
    sd.owner = const_cast<void *>(owner_sid);
    uint32_t rc = ntsd_set_file_security(pathname, NTSD_OWNER_INFO, &sd);
    if (rc == 0) {
        if (IMSG_TRACING("server_id_nt", 4))
            imsg_print(IMSG_KIND_TRACE, "assign_owner(%s) took ownership\n", -1, pathname);
    } else if (IMSG_TRACING("server_id_nt", 2)) {
        imsg_print(IMSG_KIND_TRACE, "assign_owner(%s) failed: %s\n", -1, pathname,
                   error_text(rc).c_str());
    }
    return rc;
}

// Returns 1 for success and 0 for failure, unlike the errno-style calls around it. With sid1 set,
// both SIDs get full access and everyone else loses theirs. With sid1 null, the descriptor carries
// a present but null DACL, which Windows treats as full access for everyone.
int server_set_recovery_dacl(const void *sid1, const void *sid2, const char *pathname)
{
    ntsd_acl_t *dacl = nullptr;
    if (sid1) {
        if (!sid2) {
            imsg_print(IMSG_KIND_ERROR, srv(), kRowNoQuorvel);
            return 0;
        }
        size_t size = NTSD_ACL_HEADER_BYTES + ntsd_ace_bytes(sid1) + ntsd_ace_bytes(sid2);
        dacl = static_cast<ntsd_acl_t *>(calloc(1, size));
        // A failed allocation becomes an error code here, so both kinds of failure share the
        // cleanup below.
        uint32_t rc = dacl ? ntsd_acl_init(dacl, size, NTSD_ACL_REVISION) : NTSD_ERROR_NOT_ENOUGH_MEMORY;
        if (rc == 0)
            rc = ntsd_acl_add_ace(dacl, NTSD_ACE_ALLOWED, 0, SERVER_MASK_FULL, sid1);
        if (rc == 0)
            rc = ntsd_acl_add_ace(dacl, NTSD_ACE_ALLOWED, 0, SERVER_MASK_FULL, sid2);
        if (rc != 0) {
            free(dacl);
            print_win32(IMSG_KIND_ERROR, kRowCreateSd, pathname, rc);
            return 0;
        }
    }
    ntsd_sd_abs_t sd;
    ntsd_sd_init(&sd);
    sd.dacl = dacl;
    sd.control |= NTSD_DACL_PRESENT;
    uint32_t rc = ntsd_set_file_security(pathname, NTSD_DACL_INFO, &sd);
    // The list is needed only during the call above, and freeing null is harmless in the variant
    // without SIDs.
    free(dacl);
    if (rc != 0) {
        print_win32(IMSG_KIND_ERROR, kRowSetSd, pathname, rc);
        return 0;
    }
    return 1;
}

// ---- Creating --------------------------------------------------------------------

int server_create_fsobj(const char *pathname, const credutl_sid_credentials_t *ids, int mode,
                        int is_directory)
{
    return server_create_fsobj_acl(pathname, ids, mode, nullptr, is_directory);
}

// A given ACL takes over completely: ids and mode are not consulted in that case.
int server_create_fsobj_acl(const char *pathname, const credutl_sid_credentials_t *ids, int mode,
                            sysutl_acl_t acl, int is_directory)
{
    if (acl)
        return sysutl_acl_set_nt_sd(pathname, is_directory, acl);
    return server_create_fsobj_sd(pathname, ids, mode, is_directory, nullptr);
}

// Creates the object with its protection in one step, so there is no moment at which it exists
// with default rights. A null product_group selects the well-known SID at index 1.
int server_create_fsobj_sd(const char *pathname, const credutl_sid_credentials_t *ids, int mode,
                           int is_directory, const void *product_group)
{
    if (!pathname || !ids)
        return EINVAL;
    if (!product_group)
        product_group = nt_get_well_known_sid(1);
    void *me = nullptr;
    if (!nt_get_my_user_sid(&me)) {
        imsg_print(IMSG_KIND_ERROR, srv(), kRowNoUserSid);
        return 5;
    }
    server_protections_t prot;
    memset(&prot, 0, sizeof prot);
    // An owner or group left to the caller's choice is the process's own.
    void *my_group = nullptr;
    if (is_dontcare(ids->user))
        copy_sid(prot.owner, me);
    else
        to_nt(ids->user, prot.owner);
    if (is_dontcare(ids->group) && nt_get_my_primary_group_sid(&my_group))
        copy_sid(prot.group, my_group);
    else
        to_nt(ids->group, prot.group);
    prot.group_may_write = static_cast<uint8_t>(
        server_mode_to_masks(mode, &prot.owner_mask, &prot.group_mask, &prot.other_mask));
    void *sd = nullptr;
    // The process's own SID becomes the descriptor's owner even when ids names another user; that
    // user appears in the owner entry only.
    uint32_t rc = server_build_sd(&prot, me, is_directory, product_group, &sd);
    if (rc != 0) {
        print_win32(IMSG_KIND_ERROR, kRowCreateSd, pathname, rc);
        return to_errno(rc);
    }
    if (is_directory) {
        rc = ntsd_create_directory(pathname, sd);
    } else {
        rc = ntsd_create_file(pathname, sd);
        // A mode without write bits is also mirrored in the read-only attribute. That happens
        // after creation and for files only.
        if (rc == 0 && (mode & SERVER_MODE_WRITE_BITS) == 0 && !set_readonly(pathname, true))
            rc = ntsd_errno_to_win32(errno);
    }
    server_sd_free(sd);
    // An existing object is an expected outcome and is returned without a message, so callers can
    // decide whether it matters.
    if (rc == NTSD_ERROR_FILE_EXISTS || rc == NTSD_ERROR_ALREADY_EXISTS)
        return EEXIST;
    if (rc != 0)
        print_win32(IMSG_KIND_ERROR, is_directory ? kRowCreateDir : kRowCreateFile, pathname, rc);
    return to_errno(rc);
}

// ---- Protecting ------------------------------------------------------------------

int server_protect_fsobj(const char *pathname, const credutl_sid_credentials_t *ids, int remove_bits,
                         int add_bits)
{
    return server_protect_fsobj_acl(pathname, ids, remove_bits, add_bits, 0, nullptr);
}

// Four cases follow from acl_flag and acl. Neither given: the mode is applied through
// server_protect_fsobj_sd. Only acl: just the read-only attribute is adjusted. Both: the attribute
// is set, then the ACL is written. Only acl_flag: the bits are changed in the existing entries.
int server_protect_fsobj_acl(const char *pathname, const credutl_sid_credentials_t *ids,
                             int remove_bits, int add_bits, int acl_flag, sysutl_acl_t acl)
{
    if (!acl_flag && !acl)
        return server_protect_fsobj_sd(pathname, ids, remove_bits, add_bits, nullptr);
    if (!pathname || !ids)
        return EINVAL;
    struct stat st;
    if (unix_nt_stati64(pathname, &st) != 0) {
        int err = errno;
        print_errno(IMSG_KIND_ERROR, kRowGetAttr, pathname, err);
        return err;
    }
    // Nothing to change, but the check comes after the stat so that a missing path is still
    // reported.
    if (is_dontcare(ids->user) && is_dontcare(ids->group) && remove_bits == 0 &&
        (add_bits == 0 || add_bits == -1))
        return 0;
    const bool is_dir = S_ISDIR(st.st_mode);
    if (!is_dir && !set_readonly(pathname, readonly_rule(pathname, remove_bits, add_bits))) {
        int err = errno;
        print_errno(IMSG_KIND_ERROR, kRowSetAttr, pathname, err);
        return err;
    }
    if (!acl_flag)
        return 0;
    if (acl) {
        int rc = sysutl_acl_set_nt_sd(pathname, is_dir, acl);
        if (rc != 0)
            imsg_print(IMSG_KIND_ERROR, srv(), kRowSetAcl, pathname, imsg_strerror(rc));
        return rc;
    }
    // With an unchanged mode the descriptor is neither read nor written.
    if (remove_bits == 0 && (add_bits == 0 || add_bits == -1))
        return 0;
    // Edit the DACL in place, by position: owner third, others last, named
    // users and groups between them.
    void *sd = nullptr;
    uint32_t rc = server_get_file_sd(pathname, &sd);
    if (rc != 0) {
        print_win32(IMSG_KIND_ERROR, kRowGetSd, pathname, rc);
        return to_errno(rc);
    }
    int present;
    // The pointer leads into sd itself, so changing the masks below changes the descriptor that is
    // written back.
    ntsd_acl_t *dacl = const_cast<ntsd_acl_t *>(ntsd_dacl(sd, &present, nullptr));
    // The loop starts at index 2, so a shorter list has no owner entry to edit.
    if (!dacl || dacl->count < 3) {
        server_sd_free(sd);
        return EINVAL;
    }
    // Write needs different masks by role: the owner's edit uses kOwnerWriteBit, the others use
    // SERVER_MASK_DENYWRITE.
    auto rights = [](int bits, bool owner) {
        uint32_t m = 0;
        if (bits & 4)
            m |= SERVER_MASK_READ;
        if (bits & 2)
            m |= owner ? kOwnerWriteBit : SERVER_MASK_DENYWRITE;
        if (bits & 1)
            m |= SERVER_MASK_EXEC;
        return m;
    };
    // Here -1 for removal means all nine bits and -1 for adding means none, the same convention as
    // in readonly_rule.
    int rem = remove_bits == -1 ? 0777 : remove_bits;
    int add = add_bits == -1 ? 0 : add_bits;
    for (unsigned i = 2; i < dacl->count; i++) {
        const ntsd_ace_t *cace;
        ntsd_acl_get_ace(dacl, i, &cace);
        ntsd_ace_t *ace = const_cast<ntsd_ace_t *>(cace);
        // Picks the octal digit for the entry. In a list of five, index 2 uses shift 6, index 3
        // uses shift 3 and index 4 uses shift 0; adding 0640 therefore adds digit 6 to the owner,
        // 4 to the middle entry and 0 to the last.
        int shift = i == 2 ? 6 : (i + 1 == dacl->count ? 0 : 3);
        bool owner = i == 2;
        uint32_t mask = ace->mask;
        // Removal comes first, so a bit named in both arguments ends up set.
        mask &= ~rights((rem >> shift) & 7, owner);
        mask |= rights((add >> shift) & 7, owner);
        // The mask sits right behind the 4-byte entry header, and its size does not change, so the
        // rest of the list stays where it is.
        memcpy(reinterpret_cast<unsigned char *>(ace) + 4, &mask, 4);
    }
    rc = ntsd_set_file_security(pathname, NTSD_DACL_INFO, sd);
    server_sd_free(sd);
    if (rc != 0)
        print_win32(IMSG_KIND_ERROR, kRowSetAcl, pathname, rc);
    return to_errno(rc);
}

// Works out the wanted owner, group and mode, builds a complete descriptor and writes it in steps,
// with one recovery attempt when access is denied. Returns 0, an errno value, or -1 when the
// present descriptor has to be read but its layout is not recognised.
int server_protect_fsobj_sd(const char *pathname, const credutl_sid_credentials_t *ids,
                            int remove_bits, int add_bits, const void *product_group)
{
    if (!pathname || !ids)
        return EINVAL;
    int acls = 0;
    if (!persistent_acls(pathname, &acls, false))
        return EINVAL;
    struct stat st;
    if (unix_nt_stati64(pathname, &st) != 0) {
        int err = errno;
        print_errno(IMSG_KIND_ERROR, kRowGetAttr, pathname, err);
        return err;
    }
    if (is_dontcare(ids->user) && is_dontcare(ids->group) && remove_bits == 0 &&
        (add_bits == 0 || add_bits == -1))
        return 0;
    const bool is_dir = S_ISDIR(st.st_mode);
    // Without persistent ACLs the read-only attribute is the only thing that can be stored, and
    // for directories not even that is done.
    if (!acls) {
        if (!is_dir && !set_readonly(pathname, readonly_rule(pathname, remove_bits, add_bits))) {
            int err = errno;
            print_errno(IMSG_KIND_ERROR, kRowSetAttr, pathname, err);
            return err;
        }
        return 0;
    }
    if (!product_group)
        product_group = nt_get_well_known_sid(1);
    void *me_p = nullptr;
    if (!nt_get_my_user_sid(&me_p)) {
        imsg_print(IMSG_KIND_ERROR, srv(), kRowNoUserSid);
        return 5;
    }
    unsigned char me[NT_SID_MAX_BYTES];
    // A local copy of the SID is kept because it is needed again in the recovery and at the very
    // end.
    copy_sid(me, me_p);

    server_protections_t prot;
    memset(&prot, 0, sizeof prot);
    int mode;
    bool owner_changed, group_changed, sd_read = false, owner_matched = false;
    // The present descriptor is read only if something has to be kept from it. With user, group
    // and a full replacement of the mode all given, the read is skipped, so an object with an
    // unknown layout can still be brought back to a known one.
    if (is_dontcare(ids->user) || is_dontcare(ids->group) || remove_bits != -1) {
        int row;
        uint32_t rc = read_protections(pathname, is_dir, product_group, &prot, false, &row);
        if (rc != 0)
            return rc == kErrShape ? -1 : to_errno(rc);
        sd_read = true;
        owner_matched = prot.owner_matches != 0;
        int cur = server_masks_to_mode(prot.owner_mask, prot.group_mask, prot.other_mask);
        // Removal comes before adding: present mode 0664 with 077 removed and 040 added goes
        // through 0600 to 0640.
        mode = (remove_bits == -1 ? 0 : (cur & ~remove_bits)) | (add_bits == -1 ? 0 : add_bits);
        const bool owner_is_me = nt_sid_equal(prot.owner, me) != 0;
        if (!is_dontcare(ids->user)) {
            unsigned char u[NT_SID_MAX_BYTES];
            to_nt(ids->user, u);
            // Writing is also needed when the owner entry names this process's user but the
            // descriptor's owner is somebody else; the descriptor built below carries that user as
            // owner and so brings the two together.
            owner_changed = !nt_sid_equal(u, prot.owner) || (!owner_matched && owner_is_me);
            copy_sid(prot.owner, u);
        } else {
            owner_changed = !owner_matched && owner_is_me;
        }
        if (!is_dontcare(ids->group)) {
            unsigned char g[NT_SID_MAX_BYTES];
            to_nt(ids->group, g);
            group_changed = !nt_sid_equal(g, prot.group);
            copy_sid(prot.group, g);
        } else {
            group_changed = false;
        }
    } else {
        mode = add_bits == -1 ? 0 : add_bits;
        to_nt(ids->user, prot.owner);
        to_nt(ids->group, prot.group);
        // Nothing is known about the present state on this path, so both are written without
        // comparing.
        owner_changed = group_changed = true;
    }
    prot.group_may_write = static_cast<uint8_t>(
        server_mode_to_masks(mode, &prot.owner_mask, &prot.group_mask, &prot.other_mask));
    void *sd = nullptr;
    uint32_t rc = server_build_sd(&prot, me, is_dir, product_group, &sd);
    if (rc != 0) {
        print_win32(IMSG_KIND_ERROR, kRowCreateSd, pathname, rc);
        return to_errno(rc);
    }
    bool recovered = false;
    int result = 0;
    // Runs at most twice: recovered is set before the only continue, so a second denial is
    // reported instead of retried.
    for (;;) {
        int failed_row = -1;
        rc = 0;
        // Recovery has changed the owner, so owner and group are written again even if they were
        // to stay the same.
        if (owner_changed || group_changed || recovered) {
            rc = ntsd_set_file_security(pathname, NTSD_OWNER_INFO | NTSD_GROUP_INFO, sd);
            failed_row = kRowSetOwner;
        }
        if (rc == 0 && !is_dir) {
            // The attribute goes before the DACL because the new DACL may take away the right to
            // change attributes.
            if (!set_readonly(pathname, (mode & SERVER_MODE_WRITE_BITS) == 0))
                rc = ntsd_errno_to_win32(errno);
            failed_row = kRowSetAttr;
        }
        if (rc == 0) {
            rc = ntsd_set_file_security(pathname, NTSD_DACL_INFO, sd);
            failed_row = kRowSetAcl;
        }
        // Takes ownership and installs a DACL giving this user and the product group full access,
        // then repeats the steps. If that DACL cannot be set, the original denial in rc is
        // reported along with the row of the step that hit it.
        if (rc == NTSD_ERROR_ACCESS_DENIED && !recovered) {
            void *previous = nullptr;
            nt_enable_ownership_privileges(&previous);
            assign_owner(me, pathname);
            int ok = server_set_recovery_dacl(me, product_group, pathname);
            // The privileges are dropped before the retry, which therefore depends on the new
            // owner and DACL alone.
            nt_restore_privileges(previous);
            recovered = true;
            if (ok)
                continue;
        }
        if (rc != 0) {
            print_win32(IMSG_KIND_ERROR, failed_row, pathname, rc);
            result = to_errno(rc);
        }
        break;
    }
    server_sd_free(sd);
    // Handing ownership to the intended user comes last, since before that the process may still
    // need its own rights as owner. It requires the ownership privileges, and its outcome does not
    // alter the returned value.
    if (result == 0 && nt_init_ownership_privileges() &&
        (recovered || !(sd_read && owner_matched)) && !nt_sid_equal(prot.owner, me)) {
        void *previous = nullptr;
        nt_enable_ownership_privileges(&previous);
        assign_owner(prot.owner, pathname);
        nt_restore_privileges(previous);
    }
    return result;
}

// ---- Inspecting ---------------------------------------------------------------------

int server_get_fsobj_protections_pg(const char *pathname, int quiet, const void *product_group,
                                    credutl_sid_credentials_t *ids, int *mode)
{
    if (!pathname || !ids || !mode)
        return EINVAL;
    int acls = 0;
    if (!persistent_acls(pathname, &acls, quiet != 0))
        return EINVAL;
    struct stat st;
    if (unix_nt_stati64(pathname, &st) != 0) {
        int err = errno;
        if (!quiet)
            print_errno(IMSG_KIND_ERROR, kRowGetAttr, pathname, err);
        return err;
    }
    // Cleared before the descriptor is read, so a caller that gets an error from here on finds
    // zeroed ids, not old ones.
    memset(ids, 0, sizeof *ids);
    // Without ACLs there is no owner or group to report, so both become the don't-care value and
    // the mode follows the read-only attribute: 0555 for a read-only file, 0777 otherwise.
    if (!acls) {
        *mode = S_ISDIR(st.st_mode) || !nt_get_file_readonly(pathname) ? 0777 : 0555;
        ids->user = CREDUTL_SID_DONTCARE;
        ids->group = CREDUTL_SID_DONTCARE;
        return 0;
    }
    if (!product_group)
        product_group = nt_get_well_known_sid(1);
    server_protections_t prot;
    int row;
    uint32_t rc = read_protections(pathname, S_ISDIR(st.st_mode), product_group, &prot, quiet != 0,
                                   &row);
    // The private shape code is kept out of to_errno and turned into -1.
    if (rc == kErrShape)
        return -1;
    if (rc != 0)
        return to_errno(rc);
    credutl_nt_sid_to_sid(prot.owner, &ids->user);
    credutl_nt_sid_to_sid(prot.group, &ids->group);
    ids->ngroups = 0;
    *mode = server_masks_to_mode(prot.owner_mask, prot.group_mask, prot.other_mask);
    return 0;
}

int server_get_fsobj_protections(const char *pathname, int quiet, credutl_sid_credentials_t *ids,
                                 int *mode)
{
    return server_get_fsobj_protections_pg(pathname, quiet, nullptr, ids, mode);
}

// *allowed is the tested mode bit itself, not 1: a group member reading an object with mode 0640
// gets 0640 & 040 = 040. Callers should test for nonzero. The return value tells only whether the
// check could be made.
int server_check_fsobj_access(const char *pathname, const credutl_sid_credentials_t *ids, int read,
                              int *allowed)
{
    if (!pathname || !ids || !allowed)
        return EINVAL;
    *allowed = 0;
    credutl_sid_credentials_t obj;
    int mode = 0;
    int rc = server_get_fsobj_protections(pathname, 1, &obj, &mode);
    // An unrecognised descriptor comes back as -1, which is replaced by a positive code here;
    // *allowed stays 0.
    if (rc == -1)
        return 13;
    if (rc != 0)
        return rc;
    int shift;
    // The first class that matches decides alone. An owner without the read bit is refused even if
    // group or others have it. On volumes without ACLs the class makes no difference, because 0777
    // and 0555 repeat the same digit.
    if (credutl_sid_eq(&obj.user, &ids->user))
        shift = 6;
    else if (credutl_sid_eq(&obj.group, &ids->group) || credutl_has_group_sid(&obj.group, ids))
        shift = 3;
    else
        shift = 0;
    *allowed = mode & ((read ? 4 : 2) << shift);
    return 0;
}

// Unlike the mode-based check, one matching entry that grants the permission is enough, whatever
// the other entries say. *allowed is 1 or 0 here.
int server_check_fsobj_access_acl(const char *pathname, const credutl_sid_credentials_t *ids,
                                  int read, int *allowed)
{
    if (!pathname || !ids || !allowed)
        return EINVAL;
    *allowed = 0;
    sysutl_acl_t acl = nullptr;
    int rc = sysutl_acl_get_file(pathname, 0, &acl);
    if (rc != 0)
        return rc;
    int perm = read ? SYSUTL_ACL_READ : SYSUTL_ACL_WRITE;
    sysutl_acl_entry_t entry = nullptr;
    rc = sysutl_acl_get_entry(acl, SYSUTL_ACL_FIRST_ENTRY, &entry);
    // Ends at the first grant, at an error or when no entry is left.
    while (rc == 0 && entry && !*allowed) {
        int tag = 0, has = 0;
        credutl_sid_t who;
        sysutl_acl_permset_t perms = nullptr;
        sysutl_acl_get_tag_type(entry, &tag);
        sysutl_acl_get_qualifier(entry, &who);
        sysutl_acl_get_permset(entry, &perms);
        sysutl_acl_check_perm(perms, perm, &has);
        sysutl_acl_free(&perms);
        bool names_caller =
            ((tag == SYSUTL_ACL_USER || tag == SYSUTL_ACL_USER_OBJ) && credutl_sid_eq(&who, &ids->user)) ||
            ((tag == SYSUTL_ACL_GROUP || tag == SYSUTL_ACL_GROUP_OBJ) &&
             (credutl_sid_eq(&who, &ids->group) || credutl_has_group_sid(&who, ids))) ||
            tag == SYSUTL_ACL_OTHER;
        if (has && names_caller)
            *allowed = 1;
        // The entry is released before the next one is fetched into the same variable.
        sysutl_acl_free(&entry);
        if (!*allowed)
            rc = sysutl_acl_get_entry(acl, SYSUTL_ACL_NEXT_ENTRY, &entry);
    }
    sysutl_acl_free(&entry);
    sysutl_acl_free(&acl);
    return rc;
}

int server_check_fsobj_protections(const char *pathname, const credutl_sid_credentials_t *ids,
                                   int mode, int *matches, char **report)
{
    return server_check_fsobj_protections_acl(pathname, ids, mode, nullptr, matches, report);
}

}

namespace
{

// Names for the report: the account names of the system utilities.
std::string user_name(const credutl_sid_t &sid)
{
    const char *name = sysutl_usid_to_user(&sid, 0, nullptr);
    return name ? name : "";
}

std::string group_name(const credutl_sid_t &sid)
{
    const char *name = sysutl_gsid_to_group(&sid, 0, nullptr);
    return name ? name : "";
}

} // namespace

extern "C" {

// Compares an object with what is expected, without changing it. *matches becomes 0 on a
// difference, and *report then receives a text allocated with strdup that the caller has to free.
// The return value is nonzero for failures to inspect the object, so a plain mismatch returns 0.
int server_check_fsobj_protections_acl(const char *pathname, const credutl_sid_credentials_t *ids,
                                       int mode, sysutl_acl_t expected, int *matches, char **report)
{
    if (report)
        *report = nullptr;
    if (!pathname || !ids || !matches)
        return EINVAL;
    *matches = 1;
    int acls = 0;
    if (!persistent_acls(pathname, &acls, false))
        return EINVAL;
    struct stat st;
    if (unix_nt_stati64(pathname, &st) != 0) {
        int err = errno;
        print_errno(IMSG_KIND_ERROR, kRowGetAttr, pathname, err);
        return err;
    }
    imsg_list list;
    imsg_list_create(&list);
    bool differs = false;
    int result = 0;
    bool compare_sd = expected == nullptr;
    if (expected) {
        sysutl_acl_t actual = nullptr;
        int rc = sysutl_acl_get_file(pathname, 0, &actual);
        // These two codes do not count as a difference: the check falls back to comparing owner,
        // group and mode from the descriptor.
        if (rc == ENOTSUP || rc == 129) {
            compare_sd = true;
        } else if (rc != 0) {
            // An unreadable ACL counts as a mismatch. The reason is printed as a warning and does
            // not enter the report.
            imsg_print(IMSG_KIND_WARNING, srv(), kRowGetFsAcl, pathname, error_text(rc).c_str());
            differs = true;
        } else {
            int equal = 0;
            rc = sysutl_acl_eq(expected, actual, &equal);
            if (rc != 0)
                imsg_print(IMSG_KIND_ERROR, _ks_ks_msg_table_adr(), kKsRowOperation, "sysutl_acl_eq",
                           pathname, imsg_strerror(rc));
            // A failed comparison is handled like unequal ACLs, and both texts go into the report
            // so that the reader can judge.
            if (rc != 0 || !equal) {
                differs = true;
                sysutl_acl_t both[2] = {expected, actual};
                for (int i = 0; i < 2; i++) {
                    imsg_list_add_msg(&list, srv(), i == 0 ? kRowExpectedProt : kRowActualProt);
                    char *text = nullptr;
                    int trc = sysutl_acl_to_text(both[i], nullptr, &text);
                    if (trc == 0)
                        imsg_list_add_msg(&list, _ks_ks_msg_table_adr(), kKsRowLine, text);
                    else
                        imsg_list_add_msg(&list, srv(), kRowShowAcl, error_text(trc).c_str());
                    sysutl_acl_free(&text);
                }
            }
        }
        sysutl_acl_free(&actual);
    }
    if (compare_sd) {
        void *sd = nullptr;
        server_protections_t prot;
        int row = -1;
        uint32_t rc = server_get_file_sd(pathname, &sd);
        if (rc == 0)
            rc = server_parse_sd(sd, S_ISDIR(st.st_mode), nt_get_well_known_sid(1), &prot, &row);
        server_sd_free(sd);
        if (rc != 0) {
            // The general reason comes first, followed by the parser's row if it named one.
            imsg_list_add_msg(&list, srv(), kRowUnknownStyleShort, error_text(rc).c_str());
            if (row >= 0)
                imsg_list_add_msg(&list, srv(), row);
            differs = true;
            result = rc == kErrShape ? -1 : to_errno(rc);
        } else {
            credutl_sid_t owner, group;
            credutl_nt_sid_to_sid(prot.owner, &owner);
            credutl_nt_sid_to_sid(prot.group, &group);
            int actual_mode = server_masks_to_mode(prot.owner_mask, prot.group_mask, prot.other_mask);
            bool owner_ok = credutl_sid_eq(&owner, &ids->user) != 0;
            bool group_ok = credutl_sid_eq(&group, &ids->group) != 0;
            // A mode of -1 leaves the mode out of the comparison, and the report then uses the
            // rows that show owner and group only.
            bool mode_ok = mode == -1 || actual_mode == (mode & 0777);
            // The catalogue's text buffer is reused by the next message.
            const std::string wrong_text = imsg_catalog_text(srv(), kRowWrong);
            const char *wrong = wrong_text.c_str();
            if (!owner_ok || !group_ok || !mode_ok) {
                differs = true;
                std::string eo = user_name(ids->user), eg = group_name(ids->group);
                std::string ao = user_name(owner), ag = group_name(group);
                if (mode != -1) {
                    imsg_list_add_msg(&list, srv(), kRowExpectedProt);
                    imsg_list_add_msg(&list, srv(), kRowProtLines, eo.c_str(), "", eg.c_str(), "",
                                      mode & 0777, "");
                    imsg_list_add_msg(&list, srv(), kRowActualProt);
                    // The marker stands behind just the values that differ; the expected lines
                    // above are printed with empty markers in the same format.
                    imsg_list_add_msg(&list, srv(), kRowProtLines, ao.c_str(), owner_ok ? "" : wrong,
                                      ag.c_str(), group_ok ? "" : wrong, actual_mode,
                                      mode_ok ? "" : wrong);
                } else {
                    imsg_list_add_msg(&list, srv(), kRowExpectedOwn);
                    imsg_list_add_msg(&list, srv(), kRowOwnLines, eo.c_str(), "", eg.c_str(), "");
                    imsg_list_add_msg(&list, srv(), kRowActualOwn);
                    imsg_list_add_msg(&list, srv(), kRowOwnLines, ao.c_str(), owner_ok ? "" : wrong,
                                      ag.c_str(), group_ok ? "" : wrong);
                }
            }
        }
    }
    // The attribute is checked separately, because a file can have the right entries and still be
    // blocked by it, or lack it although the mode has no write bits.
    if (!S_ISDIR(st.st_mode) && mode != -1) {
        bool readonly = nt_get_file_readonly(pathname) != 0;
        bool writes = (mode & SERVER_MODE_WRITE_BITS) != 0;
        if (writes && readonly) {
            imsg_list_add_msg(&list, srv(), kRowNoReadonly);
            differs = true;
        } else if (!writes && !readonly) {
            imsg_list_add_msg(&list, srv(), kRowNeedsReadonly);
            differs = true;
        }
    }
    if (differs) {
        *matches = 0;
        const char *text = nullptr;
        imsg_list_get_buf(&list, &text);
        // The text belongs to the list, which is destroyed below, so the caller gets a copy.
        if (report && text)
            *report = strdup(text);
    }
    imsg_list_destroy(&list);
    return result;
}

// ---- Removing -------------------------------------------------------------------

}

namespace
{

// One removal attempt: 0 or an errno value.
int unlink_fsobj(const char *pathname, const struct stat &st)
{
    if (S_ISDIR(st.st_mode)) {
        if (unix_nt_rmdir(pathname) != 0)
            return errno;
        // The identity comes from the stat taken before the removal, as it can no longer be
        // queried afterwards.
        ntsd_forget_id(st.st_dev, st.st_ino);
        return 0;
    }
    // Windows refuses to delete a read-only file, so the attribute is cleared first and set again
    // below if the removal fails.
    bool was_readonly = nt_get_file_readonly(pathname) != 0;
    if (was_readonly)
        nt_unset_file_readonly(pathname);
    int err = 0;
    if (unix_nt_unlink(pathname) != 0) {
        err = errno;
        // A file in use may still be renamed. If the renamed file cannot be removed either, err
        // keeps the first error and the old name is restored.
        if (err == EBUSY || err == ETXTBSY) {
            // Moved aside under a unique name, then removed; moved back when
            // that fails too.
            char aside[FILEUTL_MAX_PNAME];
            if (fileutl_rename_unique(pathname, ".being-deleted", sizeof aside, aside) == 0) {
                if (unix_nt_unlink(aside) == 0)
                    err = 0;
                else
                    unix_nt_rename(aside, pathname);
            }
        }
    }
    if (err != 0) {
        if (was_readonly)
            nt_set_file_readonly(pathname);
        return err;
    }
    // With more than one link the file lives on under another name, so its identity must be kept.
    if (st.st_nlink <= 1)
        ntsd_forget_id(st.st_dev, st.st_ino);
    return 0;
}

} // namespace

extern "C" {

int server_remove_fsobj(const char *pathname)
{
    if (!pathname)
        return EINVAL;
    struct stat st;
    if (unix_nt_stati64(pathname, &st) != 0) {
        int err = errno;
        // These three are common outcomes and are returned without a message; ENOTDIR is folded
        // into ENOENT, since in both cases there is no such object.
        if (err != ENOENT && err != ENOTDIR && err != EACCES)
            print_errno(IMSG_KIND_ERROR, kRowGetAttr, pathname, err);
        return err == ENOTDIR ? ENOENT : err;
    }
    int err = unlink_fsobj(pathname, st);
    int acls = 0;
    // Only a refusal for lack of rights is worth a second try, and only where ACLs exist that
    // could be the cause.
    if ((err == EACCES || err == EPERM) && nt_volume_has_persistent_acls(pathname, &acls) == 0 && acls) {
        // Take the object over and open it to everyone for one more try; when
        // that fails too the previous protection is put back, so a failed
        // removal never leaves the object open.
        void *saved = nullptr;
        // Saved before the owner and DACL are changed. If the read fails there is nothing to put
        // back, which is why saved_rc is checked later.
        uint32_t saved_rc = ntsd_get_file_security(
            pathname, NTSD_OWNER_INFO | NTSD_GROUP_INFO | NTSD_DACL_INFO, &saved);
        void *me = nullptr;
        void *previous = nullptr;
        nt_enable_ownership_privileges(&previous);
        if (nt_get_my_user_sid(&me))
            assign_owner(me, pathname);
        nt_restore_privileges(previous);
        // Passing no SIDs installs the null DACL; taking ownership just before is what gives the
        // process the right to write it.
        if (!server_set_recovery_dacl(nullptr, nullptr, pathname)) {
            err = EACCES;
        } else {
            err = unlink_fsobj(pathname, st);
        }
        if (err != 0 && saved_rc == 0) {
            // Putting back another owner needs the privileges again, as they were restored after
            // the takeover.
            nt_enable_ownership_privileges(&previous);
            ntsd_set_file_security(pathname, NTSD_OWNER_INFO | NTSD_GROUP_INFO | NTSD_DACL_INFO,
                                   saved);
            nt_restore_privileges(previous);
        }
        free(saved);
    }
    // An object that disappeared in the meantime is returned as ENOENT without a message.
    if (err != 0 && err != ENOENT)
        print_errno(IMSG_KIND_ERROR, kRowRemove, pathname, err);
    return err;
}

}

namespace
{

struct RemoveTreeCtx {
    int flags;
    int first_error;
};

int remove_tree_visit(void *user_data, const char *pathname, const char *, const char *,
                      const char *, const struct stat *, int, int)
{
    RemoveTreeCtx *ctx = static_cast<RemoveTreeCtx *>(user_data);
    if (ctx->flags & FILEUTL_WALK_VERBOSE)
        printf("server_remove_fsobj(%s)\n", pathname);
    int err = server_remove_fsobj(pathname);
    if (err == 0)
        return 0;
    // The path error is printed unless the quiet flag is set; the first error is recorded either
    // way, so server_remove_tree can still set errno.
    if (!(ctx->flags & FILEUTL_WALK_QUIET))
        imsg_print(IMSG_KIND_ERROR, _ks_ks_msg_table_adr(), kKsRowPathError, pathname,
                   imsg_strerror(err));
    if (!ctx->first_error)
        ctx->first_error = err;
    return -4;
}

struct ProtectTreeCtx {
    const credutl_sid_credentials_t *dir_ids, *file_ids;
    int dir_remove, dir_add, file_remove, file_add, quiet;
    int first_error;
};

int protect_tree_visit(void *user_data, const char *pathname, const char *, const char *,
                       const char *, const struct stat *st, int, int)
{
    ProtectTreeCtx *ctx = static_cast<ProtectTreeCtx *>(user_data);
    bool is_dir = S_ISDIR(st->st_mode);
    if (is_dir && !ctx->quiet) {
        char abs[FILEUTL_MAX_PNAME];
        if (fileutl_abspn(pathname, abs, sizeof abs) == 0)
            imsg_print(IMSG_KIND_OUT, _ks_ks_msg_table_adr(), kKsRowProtecting, abs);
        else
            imsg_print(IMSG_KIND_ERROR, _ks_ks_msg_table_adr(), kKsRowNoAbspn, pathname);
    }
    // Directories and files have separate ids and bits, so a tree can get execute on its
    // directories without giving it to the files.
    int err = is_dir ? server_protect_fsobj(pathname, ctx->dir_ids, ctx->dir_remove, ctx->dir_add)
                     : server_protect_fsobj(pathname, ctx->file_ids, ctx->file_remove, ctx->file_add);
    if (err == 0)
        return 0;
    // A layout error arrives as -1, which is no errno value, so EACCES stands in for it. Only the
    // first error is kept.
    if (!ctx->first_error)
        ctx->first_error = err == -1 ? EACCES : err;
    return -4;
}

} // namespace

extern "C" {

int server_remove_tree(const char *pathname, int flags)
{
    if (!pathname) {
        errno = EINVAL;
        return -4;
    }
    RemoveTreeCtx ctx = {flags, 0};
    // Visiting after the contents is required here, because a directory can be removed only once
    // it is empty.
    fileutl_walk_node_t node = {nullptr, FILEUTL_VISIT_POST, remove_tree_visit, &ctx};
    errno = 0;
    int rc = fileutl_walk_tree(pathname, &node, flags | FILEUTL_WALK_RECURSIVE);
    // The first error recorded by the visitor wins over whatever errno holds; EIO is used only
    // when the walk failed and nothing else gives a reason.
    if (rc != 0 && errno == 0)
        errno = ctx.first_error ? ctx.first_error : EIO;
    else if (ctx.first_error)
        errno = ctx.first_error;
    return rc;
}

int server_protect_tree(const char *pathname, const credutl_sid_credentials_t *dir_ids,
                        const credutl_sid_credentials_t *file_ids, int dir_remove, int dir_add,
                        int file_remove, int file_add, int quiet)
{
    ProtectTreeCtx ctx = {dir_ids, file_ids, dir_remove, dir_add, file_remove, file_add, quiet, 0};
    // Directories are visited before their contents, so a directory has its new protection by the
    // time the entries below it are handled.
    fileutl_walk_node_t node = {nullptr, FILEUTL_VISIT_PRE, protect_tree_visit, &ctx};
    int rc = fileutl_walk_tree(pathname, &node, FILEUTL_WALK_RECURSIVE | FILEUTL_WALK_FOLLOW_BELOW);
    if (ctx.first_error)
        errno = ctx.first_error;
    // Returns 1 for success and 0 for failure, the reverse of server_remove_tree, and a recorded
    // error counts even when the walk itself returned 0.
    return rc == 0 && ctx.first_error == 0;
}

// Returns 1 only when an entry was removed and the changed DACL was written. A DACL without such
// an entry gives 0, just as a failure does; failures of the security calls are visible in the
// trace.
int server_remove_network_denied_ace(const char *pathname)
{
    auto trace = [](const char *call, uint32_t code) {
        if (IMSG_TRACING("ks", 4))
            imsg_print(IMSG_KIND_TRACE, "server_remove_network_denied_ace: %s() failed - %d\n", -1,
                       call, static_cast<int>(code));
    };
    const void *network = nt_get_well_known_sid(6);
    if (!network || !pathname)
        return 0;
    void *sd = nullptr;
    uint32_t rc = ntsd_get_file_security(pathname, NTSD_DACL_INFO, &sd);
    if (rc != 0) {
        trace("GetFileSecurity", rc);
        return 0;
    }
    int present;
    ntsd_acl_t *dacl = const_cast<ntsd_acl_t *>(ntsd_dacl(sd, &present, nullptr));
    int written = 0;
    if (dacl && dacl->count > 0) {
        for (unsigned i = 0; i < dacl->count; i++) {
            const ntsd_ace_t *ace;
            ntsd_acl_get_ace(dacl, i, &ace);
            // Inherit-only entries do not affect this object and are left in place.
            if (ace->type != NTSD_ACE_DENIED || (ace->flags & NTSD_INHERIT_ONLY) ||
                !nt_sid_equal(ntsd_ace_sid(ace), network))
                continue;
            ntsd_acl_delete_ace(dacl, i);
            if (!ntsd_acl_valid(dacl)) {
                trace("IsValidAcl", NTSD_ERROR_INVALID_ACL);
                break;
            }
            // The entry was deleted inside sd, so writing the same descriptor back stores the
            // shorter list. Owner and group are not part of this write.
            rc = ntsd_set_file_security(pathname, NTSD_DACL_INFO, sd);
            if (rc != 0)
                trace("SetFileSecurity", rc);
            else
                written = 1;
            // Stops after one match, as deleting an entry shifts the following indexes.
            break;
        }
    }
    free(sd);
    return written;
}

} // extern "C"
