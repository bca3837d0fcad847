// Security descriptors in their Windows binary form, and file security over
// owner, group, mode bits and a descriptor kept whole beside the file.
#include "ks/ntsd.h"
#include "ks/fileutl.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "nt/nt_domain.h"
#include "nt/nt_sid.h"
#include "nt/nt_unix.h"

// Builds, checks and edits access lists and security descriptors, and applies them to files. A
// descriptor is either absolute, with pointers to its parts, or self-relative, one block with
// offsets; the accessors read both. Reading a file's security takes the stored descriptor from an
// extended attribute or a sidecar file, and otherwise makes one up from owner, group and mode.
// Setting it merges the caller's parts with the current ones, derives ids and mode bits from the
// result, and stores the whole. Bytes of known length go through ntsd_check before the accessors
// follow their offsets.
static_assert(sizeof(ntsd_acl_t) == 8, "ACL header is 8 bytes");
// ACEs are read in place by casting, and the SID starts right after these 8 bytes.
static_assert(sizeof(ntsd_ace_t) == 8, "ACE header is 8 bytes");

namespace
{

const char kXattrName[] = "user.korvid.sd";
const char kSidecarMagic[4] = {'K', 'S', 'D', '1'};
// User and group ids share one RID range by parity: uid n becomes 1000 + 2n and gid n becomes 1001
// + 2n, so uid 5 is 1010 and gid 5 is 1011.
const uint32_t kUserRidBase = 1000;
const uint32_t kGroupRidBase = 1001;
// Upper bound for a stored descriptor. A larger attribute is refused, and the sidecar reader stops
// soon after passing it.
const size_t kMaxStored = 65536 + 3 * NT_SID_MAX_BYTES + NTSD_HEADER_BYTES;

// Masks of the plain descriptor answered for a file without a stored one.
const uint32_t kRead = 0x120089u, kWrite = 0x130116u, kExec = 0x1200A0u, kOwnerAlways = 0xC0000u;

// Nonzero makes reads and writes skip the extended attribute; set through ntsd_force_sidecar.
int g_force_sidecar = 0;

// Assembles little-endian values byte by byte, so the pointer needs no alignment.
uint16_t rd16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t rd32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void wr16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void wr32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The four offsets sit at bytes 4, 8, 12 and 16: owner, group, audit list, DACL. Offset zero means
// the part is absent, and the offset is not checked against any length here.
const uint8_t *part(const void *sd, size_t field)
{
    const uint8_t *b = static_cast<const uint8_t *>(sd);
    uint32_t off = rd32(b + 4 + 4 * field);
    return off ? b + off : nullptr;
}

// A SID within `avail` bytes: valid and wholly inside.
bool sid_fits(const uint8_t *p, size_t avail)
{
    // The fixed part of a SID is 8 bytes, so anything shorter is turned away first.
    return avail >= 8 && nt_sid_check(p, avail);
}

bool acl_fits(const uint8_t *p, size_t avail)
{
    if (avail < NTSD_ACL_HEADER_BYTES)
        return false;
    // The ACL's own size must fit the bytes at hand before ntsd_acl_valid walks it, because that
    // walk is bounded by this size alone.
    size_t size = rd16(p + 2);
    if (size > avail || size < NTSD_ACL_HEADER_BYTES)
        return false;
    return ntsd_acl_valid(reinterpret_cast<const ntsd_acl_t *>(p)) != 0;
}

bool full_path(const char *path, char *out, size_t size)
{
    return path && nt_get_full_path(path, out, size) == 0;
}

// ---- Unix ids of account-domain SIDs ------------------------------------

bool account_rid(const void *sid, uint32_t *rid)
{
    const void *domain = nt_get_account_domain_sid();
    if (!domain || !nt_sid_is_valid(sid))
        return false;
    const nt_sid_t *d = static_cast<const nt_sid_t *>(domain);
    const nt_sid_t *s = static_cast<const nt_sid_t *>(sid);
    // The SID must be the account domain plus exactly one more sub-authority; that last one is the
    // RID.
    if (s->sub_authority_count != d->sub_authority_count + 1 ||
        memcmp(s->authority, d->authority, 6) != 0 ||
        memcmp(s->sub_authority, d->sub_authority, 4u * d->sub_authority_count) != 0)
        return false;
    *rid = s->sub_authority[d->sub_authority_count];
    return true;
}

// Takes 64 bits so that an id too large for a RID is seen instead of wrapping: 2147483147 is the
// highest uid or gid that fits. The out buffer needs room for the domain SID plus one
// sub-authority.
uint32_t member_sid(uint64_t rid, void *out)
{
    const void *domain = nt_get_account_domain_sid();
    if (!domain || rid > 0xFFFFFFFFu)
        return NTSD_ERROR_NONE_MAPPED;
    nt_sid_t s;
    memset(&s, 0, sizeof s);
    memcpy(&s, domain, nt_sid_length(domain));
    // The domain must leave a free slot for the RID.
    if (s.sub_authority_count >= NT_SID_MAX_SUB_AUTHORITIES)
        return NTSD_ERROR_NONE_MAPPED;
    s.sub_authority[s.sub_authority_count++] = static_cast<uint32_t>(rid);
    memcpy(out, &s, nt_sid_length(&s));
    return 0;
}

// ---- Mode bits of a DACL ------------------------------------------------

unsigned mask_bits(uint32_t mask)
{
    unsigned bits = 0;
    if ((mask & 0x1u) || (mask & 0x90000000u))
        bits |= 4;
    if ((mask & 0x2u) || (mask & 0x50000000u))
        bits |= 2;
    if ((mask & 0x20u) || (mask & 0x30000000u))
        bits |= 1;
    return bits;
}

// Owner bits from the ACEs of the owner, group bits from the group's, the
// others' from Everyone's; denied and inherit-only ACEs take no part.
unsigned dacl_mode(const ntsd_acl_t *dacl, int present, const void *owner, const void *group,
                   bool directory)
{
    // A missing or null DACL restricts nobody, unlike an empty one, which falls through the loop
    // and gives mode 0.
    if (!present || !dacl)
        return directory ? 0777u : 0666u;
    const void *everyone = nt_get_well_known_sid(0);
    uint32_t mo = 0, mg = 0, mx = 0;
    for (unsigned i = 0; i < dacl->count; i++) {
        const ntsd_ace_t *ace;
        if (ntsd_acl_get_ace(dacl, i, &ace) != 0)
            break;
        if (ace->type != NTSD_ACE_ALLOWED || (ace->flags & NTSD_INHERIT_ONLY))
            continue;
        const void *sid = ntsd_ace_sid(ace);
        // The three tests are independent, so one ACE counts for several classes if its SID
        // matches more than one, and masks of repeated ACEs add up.
        if (owner && nt_sid_equal(sid, owner))
            mo |= ace->mask;
        if (group && nt_sid_equal(sid, group))
            mg |= ace->mask;
        if (everyone && nt_sid_equal(sid, everyone))
            mx |= ace->mask;
    }
    // Masks granting 7, 5 and 4 give 0700 | 050 | 04, that is 0754.
    return (mask_bits(mo) << 6) | (mask_bits(mg) << 3) | mask_bits(mx);
}

// ---- The stored descriptor ------------------------------------------------

std::string sidecar_dir()
{
    const char *env = getenv("KORVID_SD_SIDECAR_DIR");
    if (env && *env)
        return env;
    if (access("/var/lib/korvid", W_OK) == 0 || mkdir("/var/lib/korvid", 0755) == 0 ||
        errno == EEXIST) {
        if (access("/var/lib/korvid", W_OK) == 0)
            return "/var/lib/korvid/sd";
    }
    const char *home = getenv("HOME");
    return std::string(home && *home ? home : "/tmp") + "/.korvid/sd";
}

// Records are keyed by device and inode in hex, so they survive a rename; device 0x801 and inode
// 0x2a give "/801-2a".
std::string sidecar_name_of(uint64_t device, uint64_t inode)
{
    char name[64];
    snprintf(name, sizeof name, "/%llx-%llx", static_cast<unsigned long long>(device),
             static_cast<unsigned long long>(inode));
    return sidecar_dir() + name;
}

std::string sidecar_name(const struct stat &st)
{
    return sidecar_name_of(st.st_dev, st.st_ino);
}

bool make_dirs(const std::string &dir)
{
    std::string cur;
    size_t pos = 0;
    while (pos != std::string::npos) {
        // Searching from pos + 1 skips the leading slash. "/a/b" makes "/a" and then "/a/b", and
        // the last round, where find returns npos, takes the whole string.
        pos = dir.find('/', pos + 1);
        cur = dir.substr(0, pos);
        if (!cur.empty() && mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

// These errors mean the file system has no such attributes, which is the one case where the
// sidecar takes over.
bool xattr_refused(int error)
{
    return error == ENOTSUP || error == EOPNOTSUPP;
}

// 0 with the bytes, 2 when nothing is stored, else a Windows error.
uint32_t read_stored(const char *path, const struct stat &st, std::string &out)
{
    if (!g_force_sidecar) {
        char buf[4096];
        ssize_t n = getxattr(path, kXattrName, buf, sizeof buf);
        // The value is larger than the stack buffer, so its size is asked for and it is read again
        // into a string of that size.
        if (n < 0 && errno == ERANGE) {
            ssize_t need = getxattr(path, kXattrName, nullptr, 0);
            if (need > 0 && static_cast<size_t>(need) <= kMaxStored) {
                out.resize(static_cast<size_t>(need));
                n = getxattr(path, kXattrName, &out[0], out.size());
                if (n >= 0) {
                    out.resize(static_cast<size_t>(n));
                    return 0;
                }
            }
            return NTSD_ERROR_INVALID_SD;
        }
        if (n >= 0) {
            out.assign(buf, static_cast<size_t>(n));
            return 0;
        }
        // Where attributes work, a missing one means nothing is stored, and the sidecar is not
        // consulted.
        if (!xattr_refused(errno))
            return errno == ENODATA ? NTSD_ERROR_FILE_NOT_FOUND : ntsd_errno_to_win32(errno);
    }
    int fd = open(sidecar_name(st).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return NTSD_ERROR_FILE_NOT_FOUND;
    std::string bytes;
    char buf[4096];
    ssize_t n;
    // The limit is tested before each append, so the result can pass kMaxStored by up to one
    // buffer but does not grow without end.
    while ((n = read(fd, buf, sizeof buf)) > 0 && bytes.size() <= kMaxStored)
        bytes.append(buf, static_cast<size_t>(n));
    close(fd);
    // A record of another file that once had this inode does not count.
    if (n < 0 || bytes.size() < 16 || memcmp(bytes.data(), kSidecarMagic, 4) != 0)
        return NTSD_ERROR_FILE_NOT_FOUND;
    const uint8_t *b = reinterpret_cast<const uint8_t *>(bytes.data());
    // The head repeats owner, group and permission bits from when the record was written. A later
    // chmod or chown by other means therefore voids the record, and the file gets its plain
    // descriptor again.
    if (rd32(b + 4) != st.st_uid || rd32(b + 8) != st.st_gid || rd32(b + 12) != (st.st_mode & 07777))
        return NTSD_ERROR_FILE_NOT_FOUND;
    out = bytes.substr(16);
    return 0;
}

uint32_t write_sidecar(const char *path, const void *sd, size_t len)
{
    struct stat st;
    // Read afresh, not taken from the caller, because the head must hold the owner and mode the
    // file has now, after ntsd_set_file_security changed them.
    if (stat(path, &st) != 0)
        return ntsd_errno_to_win32(errno);
    std::string dir = sidecar_dir();
    if (!make_dirs(dir))
        return ntsd_errno_to_win32(errno);
    std::string name = sidecar_name(st);
    // Unique per thread, so that two writers never share a temporary file.
    std::string tmp = name + ".tmp." + std::to_string(getpid()) + "." +
                      std::to_string(static_cast<long>(syscall(SYS_gettid)));
    uint8_t head[16];
    memcpy(head, kSidecarMagic, 4);
    wr32(head + 4, st.st_uid);
    wr32(head + 8, st.st_gid);
    wr32(head + 12, st.st_mode & 07777);
    // Head and descriptor go to the temporary name first, which then replaces the record.
    int err = fileutl_write_replace(name.c_str(), tmp.c_str(), head, sizeof head, sd, len, 0600);
    return err == 0 ? 0 : ntsd_errno_to_win32(err);
}

// The plain descriptor of a file that has none stored.
uint32_t plain_sd(const struct stat &st, void **out, size_t *len)
{
    unsigned char owner[NT_SID_MAX_BYTES], group[NT_SID_MAX_BYTES];
    if (ntsd_uid_to_sid(st.st_uid, owner) != 0 || ntsd_gid_to_sid(st.st_gid, group) != 0)
        return NTSD_ERROR_NONE_MAPPED;
    const void *everyone = nt_get_well_known_sid(0);
    if (!everyone)
        return NTSD_ERROR_NONE_MAPPED;
    auto mask = [](unsigned bits) {
        return ((bits & 4) ? kRead : 0) | ((bits & 2) ? kWrite : 0) | ((bits & 1) ? kExec : 0);
    };
    // Room for three ACEs with SIDs of the greatest length, so the three additions below cannot
    // run out of space. The alignment is needed for the cast to an ACL.
    alignas(4) uint8_t acl_buf[NTSD_ACL_HEADER_BYTES + 3 * (NTSD_ACE_HEADER_BYTES + NT_SID_MAX_BYTES)];
    ntsd_acl_t *acl = reinterpret_cast<ntsd_acl_t *>(acl_buf);
    ntsd_acl_init(acl, sizeof acl_buf, NTSD_ACL_REVISION);
    // The owner gets kOwnerAlways even with no mode bits set; that mask has none of the bits
    // mask_bits looks at, so it does not alter the mode on the way back.
    ntsd_acl_add_ace(acl, NTSD_ACE_ALLOWED, 0, kOwnerAlways | mask((st.st_mode >> 6) & 7), owner);
    ntsd_acl_add_ace(acl, NTSD_ACE_ALLOWED, 0, mask((st.st_mode >> 3) & 7), group);
    ntsd_acl_add_ace(acl, NTSD_ACE_ALLOWED, 0, mask(st.st_mode & 7), everyone);
    ntsd_sd_abs_t sd;
    ntsd_sd_init(&sd);
    sd.owner = owner;
    sd.group = group;
    sd.dacl = acl;
    sd.control |= NTSD_DACL_PRESENT;
    // The SIDs and the ACL are on this stack frame; the caller receives a copy in one heap block.
    return ntsd_make_self_relative(&sd, out, len);
}

// The file's current descriptor (self-relative, malloc).
uint32_t current_sd(const char *path, const struct stat &st, void **out)
{
    std::string stored;
    uint32_t rc = read_stored(path, st, stored);
    // Stored bytes are checked before use, as the accessors would otherwise follow unchecked
    // offsets.
    if (rc == 0 && ntsd_check(stored.data(), stored.size()) == 0) {
        void *copy = malloc(stored.size());
        if (!copy)
            return NTSD_ERROR_NOT_ENOUGH_MEMORY;
        memcpy(copy, stored.data(), stored.size());
        *out = copy;
        return 0;
    }
    // Nothing stored or an unusable record leads to the plain descriptor; other errors, such as
    // denied access, go to the caller. On success the caller frees *out.
    if (rc != 0 && rc != NTSD_ERROR_FILE_NOT_FOUND && rc != NTSD_ERROR_INVALID_SD)
        return rc;
    size_t len;
    return plain_sd(st, out, &len);
}

} // namespace

// ---- ACLs -----------------------------------------------------------------

extern "C" uint32_t ntsd_acl_init(ntsd_acl_t *acl, size_t size, int revision)
{
    // 65532 is the largest multiple of 4 that the 16-bit size field holds.
    if (!acl || size < NTSD_ACL_HEADER_BYTES || size > 65532 || (size & 3) || revision < 2 ||
        revision > 4)
        return NTSD_ERROR_INVALID_PARAMETER;
    // Only the header is cleared, which also sets the count to zero. The size is the full
    // capacity, and ntsd_acl_add_ace fills it from the front.
    memset(acl, 0, NTSD_ACL_HEADER_BYTES);
    acl->revision = static_cast<uint8_t>(revision);
    acl->size = static_cast<uint16_t>(size);
    return 0;
}

extern "C" size_t ntsd_ace_bytes(const void *sid)
{
    return NTSD_ACE_HEADER_BYTES + nt_sid_length(sid);
}

// Offset of the byte after the last ACE, or 0 when the ACEs run out of the ACL.
static size_t acl_used(const ntsd_acl_t *acl)
{
    const uint8_t *b = reinterpret_cast<const uint8_t *>(acl);
    size_t off = NTSD_ACL_HEADER_BYTES;
    for (unsigned i = 0; i < acl->count; i++) {
        if (off + NTSD_ACE_HEADER_BYTES > acl->size)
            return 0;
        size_t ace_size = rd16(b + off + 2);
        // The least ACE is 16 bytes: its header of 8 and a SID without sub-authorities. This floor
        // also keeps the walk moving forward.
        if (ace_size < NTSD_ACE_HEADER_BYTES + 8 || (ace_size & 3) || off + ace_size > acl->size)
            return 0;
        if (!nt_sid_check(b + off + NTSD_ACE_HEADER_BYTES, ace_size - NTSD_ACE_HEADER_BYTES))
            return 0;
        off += ace_size;
    }
    return off;
}

extern "C" int ntsd_acl_valid(const ntsd_acl_t *acl)
{
    if (!acl || acl->revision < 2 || acl->revision > 4 || acl->size < NTSD_ACL_HEADER_BYTES ||
        (acl->size & 3))
        return 0;
    // An empty ACL still uses its header bytes, so zero can only mean malformed.
    return acl_used(acl) != 0;
}

extern "C" uint32_t ntsd_acl_add_ace(ntsd_acl_t *acl, int type, int flags, uint32_t mask,
                                     const void *sid)
{
    if (!acl || !nt_sid_is_valid(sid))
        return NTSD_ERROR_INVALID_PARAMETER;
    size_t used = acl_used(acl);
    if (used == 0)
        return NTSD_ERROR_INVALID_ACL;
    size_t bytes = ntsd_ace_bytes(sid);
    // Capacity is the size given at initialisation; the ACL does not grow. A count of 0xFFFF could
    // not be raised without wrapping to zero.
    if (used + bytes > acl->size || acl->count == 0xFFFF)
        return NTSD_ERROR_ALLOTTED_SPACE_EXCEEDED;
    uint8_t *p = reinterpret_cast<uint8_t *>(acl) + used;
    p[0] = static_cast<uint8_t>(type);
    p[1] = static_cast<uint8_t>(flags);
    wr16(p + 2, static_cast<uint16_t>(bytes));
    wr32(p + 4, mask);
    memcpy(p + NTSD_ACE_HEADER_BYTES, sid, bytes - NTSD_ACE_HEADER_BYTES);
    // Raised last, once the entry is complete, since acl_used walks as many entries as the count
    // says.
    acl->count++;
    return 0;
}

extern "C" uint32_t ntsd_acl_get_ace(const ntsd_acl_t *acl, unsigned index, const ntsd_ace_t **ace)
{
    if (!acl || !ace || index >= acl->count)
        return NTSD_ERROR_INVALID_PARAMETER;
    const uint8_t *b = reinterpret_cast<const uint8_t *>(acl);
    size_t off = NTSD_ACL_HEADER_BYTES;
    // ACEs differ in length, so the walk adds up the sizes of the earlier ones. It does not check
    // them; the ACL must already be valid. The result points into the ACL and goes stale when an
    // entry before it is deleted.
    for (unsigned i = 0; i < index; i++)
        off += rd16(b + off + 2);
    *ace = reinterpret_cast<const ntsd_ace_t *>(b + off);
    return 0;
}

extern "C" uint32_t ntsd_acl_delete_ace(ntsd_acl_t *acl, unsigned index)
{
    const ntsd_ace_t *ace;
    if (ntsd_acl_get_ace(acl, index, &ace) != 0)
        return NTSD_ERROR_INVALID_PARAMETER;
    size_t used = acl_used(acl);
    uint8_t *start = const_cast<uint8_t *>(reinterpret_cast<const uint8_t *>(ace));
    size_t off = static_cast<size_t>(start - reinterpret_cast<uint8_t *>(acl));
    // Taken before the move, which overwrites this ACE.
    size_t n = ace->size;
    // Closes the gap and zeroes the freed tail. With ACEs of 20, 24 and 20 bytes, used is 72;
    // deleting the second moves 20 bytes from offset 52 to 28 and clears 48 to 71. The ACL's size
    // stays, so the space can be used again.
    memmove(start, start + n, used - off - n);
    memset(reinterpret_cast<uint8_t *>(acl) + used - n, 0, n);
    acl->count--;
    return 0;
}

extern "C" const void *ntsd_ace_sid(const ntsd_ace_t *ace)
{
    return reinterpret_cast<const uint8_t *>(ace) + NTSD_ACE_HEADER_BYTES;
}

// ---- Descriptors ------------------------------------------------------------

extern "C" void ntsd_sd_init(ntsd_sd_abs_t *sd)
{
    memset(sd, 0, sizeof *sd);
    sd->revision = NTSD_REVISION;
}

// Both forms keep the revision at byte 0 and the control word at byte 2, so this flag can be read
// before the form is known.
extern "C" int ntsd_is_self_relative(const void *sd)
{
    return sd && (ntsd_control(sd) & NTSD_SELF_RELATIVE) != 0;
}

extern "C" uint8_t ntsd_revision(const void *sd)
{
    return sd ? static_cast<const uint8_t *>(sd)[0] : 0;
}

extern "C" uint16_t ntsd_control(const void *sd)
{
    return sd ? rd16(static_cast<const uint8_t *>(sd) + 2) : 0;
}

// The result points into the descriptor and lives as long as it does. Null means no owner; for a
// null descriptor the control word reads as 0, so *defaulted becomes 0.
extern "C" const void *ntsd_owner(const void *sd, int *defaulted)
{
    if (defaulted)
        *defaulted = (ntsd_control(sd) & NTSD_OWNER_DEFAULTED) != 0;
    if (!sd)
        return nullptr;
    if (ntsd_is_self_relative(sd))
        return part(sd, 0);
    return static_cast<const ntsd_sd_abs_t *>(sd)->owner;
}

extern "C" const void *ntsd_group(const void *sd, int *defaulted)
{
    if (defaulted)
        *defaulted = (ntsd_control(sd) & NTSD_GROUP_DEFAULTED) != 0;
    if (!sd)
        return nullptr;
    if (ntsd_is_self_relative(sd))
        return part(sd, 1);
    return static_cast<const ntsd_sd_abs_t *>(sd)->group;
}

// A null result has two meanings, told apart by *present: 0 means there is no DACL, 1 means a null
// DACL, which dacl_mode treats as open to everyone.
extern "C" const ntsd_acl_t *ntsd_dacl(const void *sd, int *present, int *defaulted)
{
    uint16_t control = ntsd_control(sd);
    if (present)
        *present = (control & NTSD_DACL_PRESENT) != 0;
    if (defaulted)
        *defaulted = (control & NTSD_DACL_DEFAULTED) != 0;
    if (!sd || !(control & NTSD_DACL_PRESENT))
        return nullptr;
    if (ntsd_is_self_relative(sd))
        return reinterpret_cast<const ntsd_acl_t *>(part(sd, 3));
    return static_cast<const ntsd_sd_abs_t *>(sd)->dacl;
}

// Knows no length, so it suits descriptors built in memory; raw bytes go through ntsd_check. A
// descriptor without owner, group or DACL is still valid.
extern "C" int ntsd_valid(const void *sd)
{
    if (!sd || ntsd_revision(sd) != NTSD_REVISION)
        return 0;
    const void *owner = ntsd_owner(sd, nullptr);
    const void *group = ntsd_group(sd, nullptr);
    if ((owner && !nt_sid_is_valid(owner)) || (group && !nt_sid_is_valid(group)))
        return 0;
    const ntsd_acl_t *dacl = ntsd_dacl(sd, nullptr, nullptr);
    return !dacl || ntsd_acl_valid(dacl);
}

extern "C" size_t ntsd_length(const void *sd)
{
    if (!ntsd_is_self_relative(sd))
        return 0;
    size_t end = NTSD_HEADER_BYTES;
    const uint8_t *b = static_cast<const uint8_t *>(sd);
    for (size_t f = 0; f < 4; f++) {
        const uint8_t *p = part(sd, f);
        if (!p)
            continue;
        // ACLs carry their size at byte 2, while a SID's length follows from its sub-authority
        // count. The furthest end wins, so the parts may lie in any order.
        size_t n = (f >= 2) ? rd16(p + 2) : nt_sid_length(p);
        if (static_cast<size_t>(p - b) + n > end)
            end = static_cast<size_t>(p - b) + n;
    }
    return end;
}

// Accepts either form, so it also repacks a self-relative descriptor. The caller frees *out.
extern "C" uint32_t ntsd_make_self_relative(const void *sd, void **out, size_t *length)
{
    if (!out || !ntsd_valid(sd))
        return NTSD_ERROR_INVALID_SD;
    const void *owner = ntsd_owner(sd, nullptr);
    const void *group = ntsd_group(sd, nullptr);
    const ntsd_acl_t *dacl = ntsd_dacl(sd, nullptr, nullptr);
    size_t dacl_n = dacl ? dacl->size : 0;
    size_t owner_n = owner ? nt_sid_length(owner) : 0;
    size_t group_n = group ? nt_sid_length(group) : 0;
    size_t total = NTSD_HEADER_BYTES + dacl_n + owner_n + group_n;
    uint8_t *b = static_cast<uint8_t *>(calloc(1, total));
    if (!b)
        return NTSD_ERROR_NOT_ENOUGH_MEMORY;
    b[0] = NTSD_REVISION;
    uint16_t control = static_cast<uint16_t>(ntsd_control(sd) | NTSD_SELF_RELATIVE);
    wr16(b + 2, control);
    // Parts are packed as DACL, owner, group. Valid ACL sizes and SID lengths are multiples of 4,
    // so each part lands on the boundary ntsd_check demands without padding. An absent part keeps
    // the zero offset from calloc.
    size_t off = NTSD_HEADER_BYTES;
    if (dacl) {
        memcpy(b + off, dacl, dacl_n);
        wr32(b + 16, static_cast<uint32_t>(off));
        off += dacl_n;
    }
    if (owner) {
        memcpy(b + off, owner, owner_n);
        wr32(b + 4, static_cast<uint32_t>(off));
        off += owner_n;
    }
    if (group) {
        memcpy(b + off, group, group_n);
        wr32(b + 8, static_cast<uint32_t>(off));
    }
    *out = b;
    if (length)
        *length = total;
    return 0;
}

extern "C" uint32_t ntsd_check(const void *bytes, size_t length)
{
    const uint8_t *b = static_cast<const uint8_t *>(bytes);
    if (!b || length < NTSD_HEADER_BYTES || b[0] != NTSD_REVISION ||
        !(rd16(b + 2) & NTSD_SELF_RELATIVE))
        return NTSD_ERROR_INVALID_SD;
    // The ACL is later read through a struct pointer, so the block itself must be aligned as well
    // as the offsets.
    if ((reinterpret_cast<uintptr_t>(b) & 3) != 0)
        return NTSD_ERROR_INVALID_SD;
    for (size_t f = 0; f < 4; f++) {
        uint32_t off = rd32(b + 4 + 4 * f);
        if (off == 0)
            continue;
        // Parts start after the header, on 4-byte boundaries, inside the bytes.
        if (off < NTSD_HEADER_BYTES || off >= length || (off & 3))
            return NTSD_ERROR_INVALID_SD;
        if (f < 2 && !sid_fits(b + off, length - off))
            return NTSD_ERROR_INVALID_SD;
        if (f == 2)
            return NTSD_ERROR_INVALID_SD; // no audit lists here
        if (f == 3 && !acl_fits(b + off, length - off))
            return NTSD_ERROR_INVALID_ACL;
    }
    return 0;
}

// ---- Ids --------------------------------------------------------------------

extern "C" int ntsd_sid_to_id(const void *sid, uint32_t *id, int *is_group)
{
    uint32_t rid;
    // RIDs below 1000 belong to no Unix id.
    if (!account_rid(sid, &rid) || rid < kUserRidBase)
        return 0;
    // Parity tells users from groups: 1011 is 11 above the base, hence odd, a group, and (1011 -
    // 1001) / 2 gives gid 5.
    int group = (rid - kUserRidBase) & 1;
    if (id)
        *id = (rid - (group ? kGroupRidBase : kUserRidBase)) / 2;
    if (is_group)
        *is_group = group;
    return 1;
}

extern "C" uint32_t ntsd_uid_to_sid(uint32_t uid, void *sid)
{
    // The 64-bit factor keeps a large uid from wrapping before member_sid tests the range.
    return member_sid(kUserRidBase + 2ull * uid, sid);
}

extern "C" uint32_t ntsd_gid_to_sid(uint32_t gid, void *sid)
{
    return member_sid(kGroupRidBase + 2ull * gid, sid);
}

extern "C" uint32_t ntsd_errno_to_win32(int error)
{
    switch (error) {
    case 0:
        return 0;
    case ENOENT:
        return NTSD_ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return NTSD_ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
        return NTSD_ERROR_ACCESS_DENIED;
    case ENOMEM:
        return NTSD_ERROR_NOT_ENOUGH_MEMORY;
    case EEXIST:
        return NTSD_ERROR_FILE_EXISTS;
    case EINVAL:
        return NTSD_ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG:
        return NTSD_ERROR_FILENAME_TOO_LONG;
    case ENOTEMPTY:
        return NTSD_ERROR_DIR_NOT_EMPTY;
    case EBUSY:
    case ETXTBSY:
        return NTSD_ERROR_SHARING_VIOLATION;
    case ENOSPC:
        return 112u;
    // Unknown errors still come back nonzero, so a failure is not taken for success.
    default:
        return NTSD_ERROR_GEN_FAILURE;
    }
}

// ---- Files --------------------------------------------------------------------

extern "C" uint32_t ntsd_get_file_security(const char *path, unsigned info, void **sd)
{
    char full[NT_WIDE_PATH_CHARS];
    struct stat st;
    if (!sd)
        return NTSD_ERROR_INVALID_PARAMETER;
    *sd = nullptr;
    // EINVAL stands in when errno is zero, which would otherwise translate to success.
    if (!full_path(path, full, sizeof full) || stat(full, &st) != 0)
        return ntsd_errno_to_win32(errno ? errno : EINVAL);
    void *cur = nullptr;
    uint32_t rc = current_sd(full, st, &cur);
    if (rc != 0)
        return rc;
    ntsd_sd_abs_t out;
    ntsd_sd_init(&out);
    int od, gd, present, dd;
    const void *owner = ntsd_owner(cur, &od);
    const void *group = ntsd_group(cur, &gd);
    const ntsd_acl_t *dacl = ntsd_dacl(cur, &present, &dd);
    // Parts that were not asked for stay null, and their defaulted flags stay clear.
    if (info & NTSD_OWNER_INFO) {
        out.owner = const_cast<void *>(owner);
        out.control |= od ? NTSD_OWNER_DEFAULTED : 0;
    }
    if (info & NTSD_GROUP_INFO) {
        out.group = const_cast<void *>(group);
        out.control |= gd ? NTSD_GROUP_DEFAULTED : 0;
    }
    if ((info & NTSD_DACL_INFO) && present) {
        out.dacl = const_cast<ntsd_acl_t *>(dacl);
        out.control |= NTSD_DACL_PRESENT | (dd ? NTSD_DACL_DEFAULTED : 0);
    }
    // The parts of out point into cur, so cur is freed only after they are copied. The caller
    // frees *sd.
    rc = ntsd_make_self_relative(&out, sd, nullptr);
    free(cur);
    return rc;
}

extern "C" uint32_t ntsd_set_file_security(const char *path, unsigned info, const void *sd)
{
    char full[NT_WIDE_PATH_CHARS];
    struct stat st;
    if (!sd || !ntsd_valid(sd))
        return NTSD_ERROR_INVALID_SD;
    if (!full_path(path, full, sizeof full) || stat(full, &st) != 0)
        return ntsd_errno_to_win32(errno ? errno : EINVAL);
    void *cur = nullptr;
    uint32_t rc = current_sd(full, st, &cur);
    if (rc != 0)
        return rc;
    ntsd_sd_abs_t merged;
    ntsd_sd_init(&merged);
    // Parts named in info come from the caller, the others from the file, so what gets stored is
    // always a whole descriptor.
    const void *from_owner = (info & NTSD_OWNER_INFO) ? sd : cur;
    const void *from_group = (info & NTSD_GROUP_INFO) ? sd : cur;
    const void *from_dacl = (info & NTSD_DACL_INFO) ? sd : cur;
    int od, gd, present, dd;
    merged.owner = const_cast<void *>(ntsd_owner(from_owner, &od));
    merged.group = const_cast<void *>(ntsd_group(from_group, &gd));
    merged.dacl = const_cast<ntsd_acl_t *>(ntsd_dacl(from_dacl, &present, &dd));
    merged.control = static_cast<uint16_t>((od ? NTSD_OWNER_DEFAULTED : 0) |
                                           (gd ? NTSD_GROUP_DEFAULTED : 0) |
                                           (present ? NTSD_DACL_PRESENT : 0) |
                                           (dd ? NTSD_DACL_DEFAULTED : 0));
    void *whole = nullptr;
    size_t whole_len = 0;
    // Built before the file is touched, so a failure here leaves it unchanged.
    rc = ntsd_make_self_relative(&merged, &whole, &whole_len);
    if (rc != 0) {
        free(cur);
        return rc;
    }
    uint32_t id;
    int is_group;
    // -1 tells chown to leave that id alone. It stays so when the SID is not from the account
    // domain or is of the wrong kind, such as a group SID as owner; the SID itself is still
    // stored.
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    if (merged.owner && ntsd_sid_to_id(merged.owner, &id, &is_group) && !is_group)
        uid = id;
    if (merged.group && ntsd_sid_to_id(merged.group, &id, &is_group) && is_group)
        gid = id;
    // Set-id and sticky bits are kept, as a DACL cannot express them. This still reads SIDs that
    // may lie in cur, hence the free below it.
    mode_t mode = (st.st_mode & 07000) |
                  dacl_mode(merged.dacl, present, merged.owner, merged.group, S_ISDIR(st.st_mode));
    free(cur);

    if ((uid != static_cast<uid_t>(-1) && uid != st.st_uid) ||
        (gid != static_cast<gid_t>(-1) && gid != st.st_gid)) {
        // Ownership goes before the mode, because chown may clear the set-id bits that the later
        // chmod puts back.
        if (chown(full, uid, gid) != 0) {
            rc = ntsd_errno_to_win32(errno);
            free(whole);
            return rc;
        }
    }
    bool sidecar = g_force_sidecar != 0;
    if (!sidecar && setxattr(full, kXattrName, whole, whole_len, 0) != 0) {
        int err = errno;
        // An owner may give itself write access for the moment it takes.
        if (err == EACCES && geteuid() == (uid != static_cast<uid_t>(-1) ? uid : st.st_uid) &&
            chmod(full, (st.st_mode & 07777) | S_IWUSR) == 0)
            err = setxattr(full, kXattrName, whole, whole_len, 0) == 0 ? 0 : errno;
        if (xattr_refused(err))
            sidecar = true;
        else if (err != 0) {
            // Takes back the write bit that may have been lent above.
            chmod(full, st.st_mode & 07777);
            free(whole);
            return ntsd_errno_to_win32(err);
        }
    }
    if (chmod(full, mode) != 0) {
        rc = ntsd_errno_to_win32(errno);
        free(whole);
        return rc;
    }
    // Comes after chown and chmod, since the record's head must match the final owner and mode or
    // read_stored will ignore it.
    if (sidecar)
        rc = write_sidecar(full, whole, whole_len);
    free(whole);
    return rc;
}

// Only parts the descriptor really has are applied to a new file; the rest keep what the file got
// on creation.
static unsigned present_parts(const void *sd)
{
    int present;
    ntsd_dacl(sd, &present, nullptr);
    return (ntsd_owner(sd, nullptr) ? NTSD_OWNER_INFO : 0u) |
           (ntsd_group(sd, nullptr) ? NTSD_GROUP_INFO : 0u) | (present ? NTSD_DACL_INFO : 0u);
}

extern "C" uint32_t ntsd_create_file(const char *path, const void *sd)
{
    char full[NT_WIDE_PATH_CHARS];
    if (sd && !ntsd_valid(sd))
        return NTSD_ERROR_INVALID_SD;
    if (!full_path(path, full, sizeof full))
        return ntsd_errno_to_win32(errno ? errno : EINVAL);
    // With a descriptor to come, the file starts out open to its owner only, so nobody else gets
    // in before the descriptor is applied. O_EXCL makes an existing file an error.
    int fd = open(full, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, sd ? 0600 : 0666);
    if (fd < 0)
        return errno == EEXIST ? NTSD_ERROR_FILE_EXISTS : ntsd_errno_to_win32(errno);
    close(fd);
    if (!sd)
        return 0;
    uint32_t rc = ntsd_set_file_security(full, present_parts(sd), sd);
    if (rc != 0) {
        // The record is dropped first, because its name comes from a stat of the file, which must
        // still exist.
        ntsd_forget_file(full);
        unlink(full);
    }
    return rc;
}

extern "C" uint32_t ntsd_create_directory(const char *path, const void *sd)
{
    char full[NT_WIDE_PATH_CHARS];
    if (sd && !ntsd_valid(sd))
        return NTSD_ERROR_INVALID_SD;
    if (!full_path(path, full, sizeof full))
        return ntsd_errno_to_win32(errno ? errno : EINVAL);
    if (mkdir(full, sd ? 0700 : 0777) != 0)
        return errno == EEXIST ? NTSD_ERROR_ALREADY_EXISTS : ntsd_errno_to_win32(errno);
    if (!sd)
        return 0;
    uint32_t rc = ntsd_set_file_security(full, present_parts(sd), sd);
    if (rc != 0) {
        ntsd_forget_file(full);
        rmdir(full);
    }
    return rc;
}

// Must run before the file is deleted. Only the sidecar record goes; an extended attribute
// vanishes with the file.
extern "C" void ntsd_forget_file(const char *path)
{
    char full[NT_WIDE_PATH_CHARS];
    struct stat st;
    if (full_path(path, full, sizeof full) && stat(full, &st) == 0)
        unlink(sidecar_name(st).c_str());
}

// For callers that noted device and inode earlier and can no longer stat the file.
extern "C" void ntsd_forget_id(uint64_t device, uint64_t inode)
{
    unlink(sidecar_name_of(device, inode).c_str());
}

// Returns the former setting so that a caller can put it back.
extern "C" int ntsd_force_sidecar(int on)
{
    int previous = g_force_sidecar;
    g_force_sidecar = on;
    return previous;
}
