// Storage identity files: identity.sd, groups.sd, new.owner and .hostname.
#include "ks/server_ident.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "ks/fileutl.h"
#include "ks/fileutl_name.h"
#include "ks/hostutl.h"
#include "ks/imsg.h"
#include "ks/ntsd.h"
#include "ks/server_id_nt.h"
#include "ks/sysutl.h"
#include "nt/nt_acct.h"
#include "nt/nt_core.h"
#include "nt/nt_env.h"
#include "nt/nt_unix.h"
#include "server_id_private.h"

namespace
{

// Reads, writes and changes the small files in a storage directory that record its owner, group
// and supplementary groups as security descriptors, together with a marker for an unfinished owner
// change and a host name file. The set and save calls end in server_write_ids, which rebuilds the
// files and then hands over the directory; server_read_ids is the common reader, and
// server_get_ids weighs its answer against the directory's own descriptor. If the directory could
// not be handed over, the marker stays and server_take_ownership completes the change when the new
// owner runs it. Some functions return Win32 codes and others errno values, with to_errno as the
// bridge between them. The constants here are row positions in the catalogue returned by srv().
enum Row {
    kRowReadFile = 2,
    kRowCreateFile = 7,
    kRowWriteFile = 8,
    kRowFsType = 9,
    kRowGetSd = 10,
    kRowSetAcl = 12,
    kRowNoOwner = 13,
    kRowSetOwner = 14,
    kRowNoGroup = 15,
    kRowGroupList = 17,
    kRowCreateSd = 18,
    kRowNoUserSid = 21,
    kRowOutOfSynch = 26,
    kRowUnknownStyle = 27,
    kRowRemove = 30,
    kRowUnknownStyleShort = 43,
    kRowRelogin = 44,
    kRowNoQuorvel = 45,
    kRowReadOwnership = 57,
    kRowCorruptOwnership = 58,
    kRowNoSid = 59,
    kRowMisprotected = 60,
    kRowProtecting = 61,
    kRowNoAbspn = 62,
    kRowTooManyGroups = 63,
    kRowGroupAdded = 64,
    kRowNoSuchGroup = 65,
};

// These rows belong to the table returned by _ks_ks_msg_table_adr(), not to srv(). The host file
// functions use them.
const int kKsRowOpen = 4, kKsRowReadFile = 18;
// Result of server_find_process_group when the access list does not point to exactly one group.
const uint32_t kErrShape = 13;
// Upper limit of 1048576 bytes for a descriptor file, tested before the buffer is allocated.
const size_t kMaxSdFile = 1u << 20;

using server_id_private::error_text;
using server_id_private::print_errno;
using server_id_private::print_win32;
using server_id_private::srv;
using server_id_private::to_errno;

// directory + "/" + leaf within the library's pathname size.
bool join(const char *dir, const char *leaf, char *out)
{
    // snprintf returns the length the full path needs without its terminator, so a result equal to
    // FILEUTL_MAX_PNAME already means the path was cut.
    int n = snprintf(out, FILEUTL_MAX_PNAME, "%s/%s", dir, leaf);
    if (n < 0 || n >= FILEUTL_MAX_PNAME) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

// Brings a SID of variable length into a fixed buffer. A null or invalid SID leaves the buffer all
// zeros, so a caller that needs a real SID has to check for that itself.
void copy_sid(unsigned char out[NT_SID_MAX_BYTES], const void *sid)
{
    // Clearing first gives the bytes behind a short SID a defined value.
    memset(out, 0, NT_SID_MAX_BYTES);
    if (sid && nt_sid_is_valid(sid))
        memcpy(out, sid, nt_sid_length(sid));
}

void to_nt(const credutl_sid_t &sid, unsigned char out[NT_SID_MAX_BYTES])
{
    credutl_sid_to_nt_sid(&sid, NT_SID_MAX_BYTES, out);
}

// False when either the SID or the table entry is missing, so callers can pass an index without
// first checking that the entry exists.
bool wk_is(const void *sid, int index)
{
    const void *wk = nt_get_well_known_sid(index);
    return sid && wk && nt_sid_equal(sid, wk);
}

// The product group, the Everyone group or Creator Owner: never a storage group.
bool reserved_group(const void *sid, const void *pg)
{
    // A null pg just drops the product group test; the other two still apply.
    return (pg && nt_sid_equal(sid, pg)) || wk_is(sid, 0) || wk_is(sid, 2);
}

// A failed lookup gives an empty string, because building a std::string from a null pointer is
// undefined. The message is then printed without a name.
std::string user_name(const credutl_sid_t &sid)
{
    int found = 0;
    const char *name = sysutl_usid_to_user(&sid, 0, &found);
    return name ? name : "";
}

std::string group_name(const credutl_sid_t &sid)
{
    int found = 0;
    const char *name = sysutl_gsid_to_group(&sid, 0, &found);
    return name ? name : "";
}

// Prints its own error, so callers just return when it gives false. The answer about ACL support
// is in *result and means something only when the function returns true.
bool persistent_acls(const char *path, int *result)
{
    if (nt_volume_has_persistent_acls(path, result) != 0) {
        imsg_print(IMSG_KIND_ERROR, srv(), kRowFsType, path);
        return false;
    }
    return true;
}

// Owner and group of a descriptor header: 0, or 1338 with *row set.
uint32_t header_ids(const void *sd, const void **owner, const void **group, int *row)
{
    // A defaulted owner or group is treated like a missing one. The pointers are tied to the
    // descriptor, so callers convert or copy the SIDs before they free it.
    int od = 0, gd = 0;
    *owner = ntsd_owner(sd, &od);
    *group = ntsd_group(sd, &gd);
    if (!*owner || od) {
        *row = kRowNoOwner;
        return NTSD_ERROR_INVALID_SD;
    }
    if (!*group || gd) {
        *row = kRowNoGroup;
        return NTSD_ERROR_INVALID_SD;
    }
    return 0;
}

// groups.sd of a directory, read and parsed.
uint32_t read_groups(const char *directory, const void *pg, server_groups_t *groups, bool quiet_missing)
{
    // quiet_missing suppresses the message for a missing file but not the code: the caller still
    // gets NTSD_ERROR_FILE_NOT_FOUND and decides what the absence means. Other failures are
    // printed here, so callers need not report them again.
    char path[FILEUTL_MAX_PNAME];
    if (!join(directory, SERVER_GROUPS_FILE, path))
        return NTSD_ERROR_FILENAME_TOO_LONG;
    void *sd = nullptr;
    uint32_t rc = server_read_sd_file(path, &sd);
    if (rc != 0) {
        if (!(quiet_missing && rc == NTSD_ERROR_FILE_NOT_FOUND))
            print_win32(IMSG_KIND_ERROR, kRowReadFile, path, rc);
        return rc;
    }
    rc = server_parse_groups_sd(sd, pg, groups);
    // The parser has copied the SIDs into groups, so the descriptor is no longer needed, whether
    // or not parsing succeeded.
    free(sd);
    if (rc != 0)
        print_win32(IMSG_KIND_ERROR, kRowGroupList, directory, rc);
    return rc;
}

// Replaces the contents of an existing groups.sd. It cannot create the file, since
// server_write_sd_file opens without O_CREAT; creation with the right protection belongs to
// server_write_ids.
uint32_t write_groups(const char *directory, const server_groups_t *groups)
{
    char path[FILEUTL_MAX_PNAME];
    if (!join(directory, SERVER_GROUPS_FILE, path))
        return NTSD_ERROR_FILENAME_TOO_LONG;
    void *sd = nullptr;
    uint32_t rc = server_build_groups_sd(groups, &sd);
    if (rc != 0) {
        print_win32(IMSG_KIND_ERROR, kRowCreateSd, path, rc);
        return rc;
    }
    rc = server_write_sd_file(path, sd);
    free(sd);
    if (rc != 0)
        print_win32(IMSG_KIND_ERROR, kRowWriteFile, path, rc);
    return rc;
}

// A missing file is no error.
int remove_if_there(const char *path)
{
    int err = server_remove_fsobj(path);
    return err == ENOENT ? 0 : err;
}

} // namespace

extern "C" {

// ---- Files of one descriptor ------------------------------------------------------

uint32_t server_read_sd_file(const char *pathname, void **sd)
{
    // Returns a checked descriptor in memory from malloc, which the caller releases with free.
    // Once the arguments are accepted, *sd is null on every failure.
    if (!pathname || !sd)
        return NTSD_ERROR_INVALID_PARAMETER;
    *sd = nullptr;
    int fd = unix_nt_open(pathname, O_RDONLY, 0);
    if (fd < 0)
        return ntsd_errno_to_win32(errno);
    struct stat st;
    if (unix_nt_fstati64(fd, &st) != 0) {
        // The close may overwrite errno, so the reason is saved first.
        int err = errno;
        unix_nt_close(fd);
        return ntsd_errno_to_win32(err);
    }
    // The lower bound is tested first and also catches a negative size, which makes the cast to
    // unsigned sound. A file of exactly kMaxSdFile bytes is still accepted.
    if (st.st_size < NTSD_HEADER_BYTES || static_cast<uint64_t>(st.st_size) > kMaxSdFile) {
        unix_nt_close(fd);
        return NTSD_ERROR_INVALID_SD;
    }
    size_t size = static_cast<size_t>(st.st_size);
    unsigned char *buf = static_cast<unsigned char *>(malloc(size));
    if (!buf) {
        unix_nt_close(fd);
        return NTSD_ERROR_NOT_ENOUGH_MEMORY;
    }
    size_t got = 0;
    // read may deliver less than asked for, so the loop continues at the current offset and
    // repeats a call interrupted by a signal. Zero means the file ended early, for example because
    // it shrank after fstat.
    while (got < size) {
        ssize_t n = read(fd, buf + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    unix_nt_close(fd);
    // Too few bytes gives INVALID_DATA, while a complete file with bad contents gives INVALID_SD
    // below, so the two cases can be told apart.
    if (got != size) {
        free(buf);
        return NTSD_ERROR_INVALID_DATA;
    }
    // The buffer goes to the caller only after this check, which is given the real byte count to
    // judge the contents against.
    if (ntsd_check(buf, size) != 0) {
        free(buf);
        return NTSD_ERROR_INVALID_SD;
    }
    *sd = buf;
    return 0;
}

// Stores the self-relative form, in which the parts are found by offsets and not by pointers; an
// absolute descriptor would mean nothing once read back from disk. The file must already exist,
// because its mode is looked up first and the open does not create it.
uint32_t server_write_sd_file(const char *pathname, const void *sd)
{
    if (!pathname || !sd || !ntsd_valid(sd) || ntsd_revision(sd) != NTSD_REVISION)
        return NTSD_ERROR_INVALID_SD;
    void *self = nullptr;
    size_t len = 0;
    uint32_t rc = ntsd_make_self_relative(sd, &self, &len);
    if (rc != 0)
        return rc;
    struct stat st;
    if (unix_nt_stati64(pathname, &st) != 0) {
        free(self);
        return ntsd_errno_to_win32(errno);
    }
    // A read-only file is made writable for the write and read-only again.
    bool readonly = !S_ISDIR(st.st_mode) && !(st.st_mode & S_IWUSR);
    if (readonly)
        nt_unset_file_readonly(pathname);
    int fd = unix_nt_open(pathname, O_WRONLY | O_TRUNC, 0);
    if (fd < 0) {
        rc = ntsd_errno_to_win32(errno);
    } else {
        size_t put = 0;
        // A short write goes on from where it stopped, and an interrupted call is repeated.
        while (put < len) {
            ssize_t n = write(fd, static_cast<unsigned char *>(self) + put, len - put);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            put += static_cast<size_t>(n);
        }
        // fsync is tried only after all bytes were written, and its failure counts as a failed
        // write, so 0 means the data was also flushed.
        if (put != len)
            rc = NTSD_ERROR_INVALID_DATA;
        else if (fsync(fd) != 0)
            rc = ntsd_errno_to_win32(errno);
        unix_nt_close(fd);
    }
    // Runs after a failed open or write too, so the read-only state comes back on every path that
    // removed it.
    if (readonly)
        nt_set_file_readonly(pathname);
    free(self);
    return rc;
}

// Uses a descriptor as a container for a list: the header holds owner and group, and the access
// list holds one entry for each supplementary group. An empty list gives an empty but present
// access list, which server_parse_groups_sd reads back as count 0. The caller releases *sd with
// free.
uint32_t server_build_groups_sd(const server_groups_t *groups, void **sd)
{
    if (!groups || !sd || groups->count < 0 || groups->count > SERVER_MAX_GROUPS)
        return NTSD_ERROR_INVALID_PARAMETER;
    *sd = nullptr;
    // Adds up the exact size: the ACL header plus one entry for each group. The SIDs are validated
    // in the same pass, while there is still nothing to free.
    size_t size = NTSD_ACL_HEADER_BYTES;
    for (int i = 0; i < groups->count; i++) {
        if (!nt_sid_is_valid(groups->sids[i]))
            return NTSD_ERROR_INVALID_PARAMETER;
        size += ntsd_ace_bytes(groups->sids[i]);
    }
    ntsd_acl_t *dacl = static_cast<ntsd_acl_t *>(calloc(1, size));
    if (!dacl)
        return NTSD_ERROR_NOT_ENOUGH_MEMORY;
    uint32_t rc = ntsd_acl_init(dacl, size, NTSD_ACL_REVISION);
    // Flags and mask are zero, so an entry grants no access by itself; the SID is the whole
    // information. The loop ends at the first error, which is then returned.
    for (int i = 0; i < groups->count && rc == 0; i++)
        rc = ntsd_acl_add_ace(dacl, NTSD_ACE_ALLOWED, 0, 0, groups->sids[i]);
    if (rc == 0) {
        // The absolute descriptor just borrows the SIDs and the list. ntsd_make_self_relative
        // gathers them into one new block, so dacl can be freed afterwards.
        ntsd_sd_abs_t abs;
        ntsd_sd_init(&abs);
        abs.owner = const_cast<unsigned char *>(groups->owner);
        abs.group = const_cast<unsigned char *>(groups->group);
        abs.dacl = dacl;
        // Without this bit the list counts as absent, and server_parse_groups_sd would refuse the
        // result with NTSD_ERROR_INVALID_ACL.
        abs.control |= NTSD_DACL_PRESENT;
        rc = ntsd_make_self_relative(&abs, sd, nullptr);
    }
    free(dacl);
    return rc;
}

// Reverses server_build_groups_sd, copying the SIDs so that sd can be freed afterwards. Entries
// that cannot be storage groups are skipped and do not cause an error.
uint32_t server_parse_groups_sd(const void *sd, const void *product_group, server_groups_t *groups)
{
    if (!sd || !groups)
        return NTSD_ERROR_INVALID_PARAMETER;
    if (!ntsd_is_self_relative(sd) || ntsd_revision(sd) != NTSD_REVISION)
        return NTSD_ERROR_INVALID_SD;
    const void *owner, *group;
    int row;
    if (header_ids(sd, &owner, &group, &row) != 0)
        return NTSD_ERROR_INVALID_SD;
    int present = 0, defaulted = 0;
    const ntsd_acl_t *dacl = ntsd_dacl(sd, &present, &defaulted);
    // A list without entries is valid and means no supplementary groups, whereas a missing or
    // defaulted one is an error.
    if (!present || !dacl || defaulted || dacl->revision != NTSD_ACL_REVISION)
        return NTSD_ERROR_INVALID_ACL;
    // The output is untouched until the header and list checks have passed. The limit check in the
    // loop can still fail later, so after an error groups must not be used.
    memset(groups, 0, sizeof *groups);
    copy_sid(groups->owner, owner);
    copy_sid(groups->group, group);
    // Keeps the file's order and closes the gaps. Entries for Everyone, A, the product group and B
    // give sids[0] = A, sids[1] = B and count 2.
    for (unsigned i = 0; i < dacl->count; i++) {
        const ntsd_ace_t *ace;
        ntsd_acl_get_ace(dacl, i, &ace);
        const void *sid = ntsd_ace_sid(ace);
        if (ace->type != NTSD_ACE_ALLOWED || (ace->flags & NTSD_INHERIT_ONLY) ||
            reserved_group(sid, product_group))
            continue;
        // A list longer than any writer makes is not ours.
        if (groups->count == SERVER_MAX_GROUPS)
            return NTSD_ERROR_INVALID_ACL;
        // The limit was tested just before, so the index stays within sids.
        copy_sid(groups->sids[groups->count++], sid);
    }
    return 0;
}

// ---- Reading the identity -------------------------------------------------------

uint32_t server_read_ids(int *mode, const char *directory, const void *product_group,
                         credutl_sid_credentials_t *identity)
{
    // Gathers the identity from both files. With both present, identity.sd gives user, group and
    // mode, and groups.sd the supplementary groups. With identity.sd alone the group list is
    // empty; with groups.sd alone its header gives user and group. With neither, the result is
    // NTSD_ERROR_FILE_NOT_FOUND and identity is not written. A mode of -1 means unknown and is set
    // first, so it holds on the error paths too.
    if (mode)
        *mode = -1;
    if (!directory || !identity)
        return NTSD_ERROR_INVALID_PARAMETER;
    char path[FILEUTL_MAX_PNAME];
    if (!join(directory, SERVER_IDENTITY_FILE, path))
        return NTSD_ERROR_FILENAME_TOO_LONG;
    void *sd = nullptr;
    uint32_t id_rc = server_read_sd_file(path, &sd);
    if (id_rc == 0) {
        const void *owner, *group;
        int row = -1;
        uint32_t rc = header_ids(sd, &owner, &group, &row);
        if (rc != 0) {
            print_win32(IMSG_KIND_ERROR, row, path, rc);
            free(sd);
            return rc;
        }
        // A descriptor whose access list has an unknown pattern still gives a valid owner and
        // group, so a parse failure is printed but does not end the read. The mode then stays -1,
        // which server_get_ids checks.
        if (mode) {
            server_protections_t prot;
            int prow = -1;
            if (server_parse_sd(sd, 1, product_group, &prot, &prow) == 0)
                *mode = server_masks_to_mode(prot.owner_mask, prot.group_mask, prot.other_mask);
            else if (prow >= 0)
                imsg_print(IMSG_KIND_ERROR, srv(), prow);
        }
        // The SIDs are converted before sd is freed, because owner and group were obtained from
        // it.
        memset(identity, 0, sizeof *identity);
        credutl_nt_sid_to_sid(owner, &identity->user);
        credutl_nt_sid_to_sid(group, &identity->group);
        free(sd);
    } else if (id_rc != NTSD_ERROR_FILE_NOT_FOUND) {
        // A missing identity.sd is tolerated since groups.sd may replace it. Any other read error
        // ends the function here.
        print_win32(IMSG_KIND_ERROR, kRowReadFile, path, id_rc);
        return id_rc;
    }

    server_groups_t groups;
    uint32_t rc = read_groups(directory, product_group, &groups, true);
    // With no groups.sd, the result of the first file decides: 0 with an empty group list if
    // identity.sd was read, otherwise file not found.
    if (rc == NTSD_ERROR_FILE_NOT_FOUND)
        return id_rc;
    if (rc != 0)
        return rc;
    credutl_sid_t owner, group;
    credutl_nt_sid_to_sid(groups.owner, &owner);
    credutl_nt_sid_to_sid(groups.group, &group);
    if (id_rc == 0) {
        // A mismatch is a warning: user and group from identity.sd win, while the supplementary
        // groups are still taken from groups.sd.
        if (!credutl_sid_eq(&owner, &identity->user) || !credutl_sid_eq(&group, &identity->group))
            imsg_print(IMSG_KIND_WARNING, srv(), kRowOutOfSynch, directory, SERVER_IDENTITY_FILE,
                       SERVER_GROUPS_FILE);
    } else {
        memset(identity, 0, sizeof *identity);
        identity->user = owner;
        identity->group = group;
    }
    // groups.count can reach SERVER_MAX_GROUPS, so identity->groups must have room for that many.
    identity->ngroups = 0;
    for (int i = 0; i < groups.count; i++)
        credutl_nt_sid_to_sid(groups.sids[i], &identity->groups[identity->ngroups++]);
    return 0;
}

// Returns 0 or an errno-style code. Without ACL support the files are the sole source; with it,
// the directory's own descriptor must be readable and stands in when the files cannot be used.
int server_get_ids(const char *directory, credutl_sid_credentials_t *identity)
{
    if (!directory || !identity)
        return EINVAL;
    int acls = 0;
    if (!persistent_acls(directory, &acls))
        return EINVAL;
    int mode = -1;
    // The files are read into a local, so the caller's structure is not changed when a later step
    // fails.
    credutl_sid_credentials_t files;
    uint32_t rc = server_read_ids(&mode, directory, nt_get_well_known_sid(1), &files);
    if (!acls) {
        if (rc != 0)
            return to_errno(rc);
        *identity = files;
        return 0;
    }
    void *sd = nullptr;
    uint32_t drc = server_get_file_sd(directory, &sd);
    if (drc != 0) {
        print_win32(IMSG_KIND_ERROR, kRowGetSd, directory, drc);
        return to_errno(drc);
    }
    const void *owner, *group;
    int row = -1;
    drc = header_ids(sd, &owner, &group, &row);
    if (drc != 0) {
        print_win32(IMSG_KIND_ERROR, row, directory, drc);
        server_sd_free(sd);
        return to_errno(drc);
    }
    credutl_sid_t dir_owner, dir_group;
    credutl_nt_sid_to_sid(owner, &dir_owner);
    credutl_nt_sid_to_sid(group, &dir_group);
    server_sd_free(sd);
    // Any failure to read the files, not just their absence, falls back to the directory's owner
    // and group. The result is then 0 with no supplementary groups.
    if (rc != 0) {
        memset(identity, 0, sizeof *identity);
        identity->user = dir_owner;
        identity->group = dir_group;
        return 0;
    }
    // Reached with files that were read but gave no mode: either the access list in identity.sd
    // did not parse, or groups.sd was the sole file present.
    if (mode == -1) {
        imsg_print(IMSG_KIND_ERROR, srv(), kRowUnknownStyleShort, directory);
        return 13;
    }
    // The directory's owner may lag behind a change the new owner has not
    // finished yet; the identity files hold the answer.
    if (!credutl_sid_eq(&dir_owner, &files.user) && !credutl_sid_eq(&dir_group, &files.group))
        imsg_print(IMSG_KIND_WARNING, srv(), kRowOutOfSynch, directory, SERVER_IDENTITY_FILE,
                   SERVER_GROUPS_FILE);
    *identity = files;
    return 0;
}

// ---- Writing the identity --------------------------------------------------------

int server_write_ids(const char *directory, const void *product_group,
                     const credutl_sid_credentials_t *identity, int flags)
{
    // Works in stages: build the descriptors, remove the old files, take over the directory and
    // leave the new.owner marker, create and fill both files, protect them for the new identity,
    // and finally hand over the directory. The directory stages are skipped on a file system
    // without ACLs. Later stages depend on result still being 0, so an error skips ahead to the
    // cleanup at the end.
    if (!directory || !identity)
        return EINVAL;
    int acls = 0;
    if (!persistent_acls(directory, &acls))
        return EINVAL;
    // A caller that is replacing the process group passes the new group; the others pass null and
    // get the well-known entry.
    if (!product_group)
        product_group = nt_get_well_known_sid(1);
    if (!product_group) {
        imsg_print(IMSG_KIND_ERROR, srv(), kRowNoQuorvel);
        return 1;
    }
    void *me_p = nullptr;
    if (!nt_get_my_user_sid(&me_p)) {
        imsg_print(IMSG_KIND_ERROR, srv(), kRowNoUserSid);
        return 5;
    }
    unsigned char me[NT_SID_MAX_BYTES];
    copy_sid(me, me_p);
    unsigned char owner[NT_SID_MAX_BYTES], group[NT_SID_MAX_BYTES];
    to_nt(identity->user, owner);
    to_nt(identity->group, group);
    // Everyone and Creator Owner are refused as primary group. The product group is allowed here,
    // though the loop below drops it from the supplementary list.
    if (wk_is(group, 0) || wk_is(group, 2))
        return EINVAL;
    server_groups_t groups;
    memset(&groups, 0, sizeof groups);
    copy_sid(groups.owner, owner);
    copy_sid(groups.group, group);
    // Reserved groups, and groups beyond SERVER_MAX_GROUPS, are left out without a message.
    // Duplicates are not filtered.
    for (int i = 0; i < identity->ngroups && i < CREDUTL_MAX_GROUPS; i++) {
        unsigned char g[NT_SID_MAX_BYTES];
        to_nt(identity->groups[i], g);
        if (!reserved_group(g, product_group) && groups.count < SERVER_MAX_GROUPS)
            copy_sid(groups.sids[groups.count++], g);
    }

    // The two modes differ in the group write bit, 020, the same bit
    // server_replace_server_process_group tests to choose the flag.
    int mode = (flags & SERVER_IDS_GROUP_WRITE) ? 0775 : 0755;
    server_protections_t prot;
    memset(&prot, 0, sizeof prot);
    copy_sid(prot.owner, owner);
    copy_sid(prot.group, group);
    prot.group_may_write = static_cast<uint8_t>(
        server_mode_to_masks(mode, &prot.owner_mask, &prot.group_mask, &prot.other_mask));
    // Sets the flag alone; the masks computed from the mode stay as they are.
    if (flags & SERVER_IDS_FORCE_GROUP_WRITE)
        prot.group_may_write = 1;
    // d1 is for the directory, d2 is the content of identity.sd and d3 the content of groups.sd.
    // They are built before anything on disk changes, so a failure here leaves the old identity in
    // place.
    void *d1 = nullptr, *d2 = nullptr, *d3 = nullptr;
    uint32_t rc = server_build_sd(&prot, me, 1, product_group, &d1);
    if (rc == 0)
        rc = server_build_sd(&prot, owner, 1, product_group, &d2);
    if (rc == 0)
        rc = server_build_groups_sd(&groups, &d3);
    int result = 0;
    bool dir_taken = false;
    char id_path[FILEUTL_MAX_PNAME], groups_path[FILEUTL_MAX_PNAME];
    if (rc != 0) {
        print_win32(IMSG_KIND_ERROR, kRowCreateSd, directory, rc);
        result = to_errno(rc);
    } else if (!join(directory, SERVER_IDENTITY_FILE, id_path) ||
               !join(directory, SERVER_GROUPS_FILE, groups_path)) {
        result = ENAMETOOLONG;
    }
    if (result == 0) {
        int err = remove_if_there(id_path);
        if (err == 0)
            err = remove_if_there(groups_path);
        if (err != 0)
            result = err; // server_remove_fsobj printed the reason
    }
    // The files are first created for the running user with the target group, so that this process
    // can still fill them. They pass to the new identity once their contents are complete.
    credutl_sid_credentials_t creator;
    memset(&creator, 0, sizeof creator);
    credutl_nt_sid_to_sid(me, &creator.user);
    creator.group = identity->group;
    if (result == 0 && acls) {
        void *previous = nullptr;
        // The privileges are held just for the owner change and put back right after it.
        nt_enable_ownership_privileges(&previous);
        assign_owner(me, directory);
        nt_restore_privileges(previous);
        // From here on the directory may differ from its identity files, so a later failure also
        // prints the out-of-synch message.
        dir_taken = true;
        // The recovery access list and the marker are in place before the new files are written,
        // so the directory carries a record of the intended owner while the change is under way.
        if (!server_set_recovery_dacl(me, product_group, directory))
            result = 5;
        else
            result = server_write_new_owner(product_group, directory, &creator, identity);
    }
    bool protected_both = false;
    if (result == 0) {
        const char *paths[2] = {id_path, groups_path};
        const void *contents[2] = {d2, d3};
        // Each file is created before it is filled, because server_write_sd_file needs an existing
        // file. Mode 0664 keeps it writable until both are complete.
        for (int i = 0; i < 2 && result == 0; i++) {
            int err = server_create_fsobj_sd(paths[i], &creator, 0664, 0, product_group);
            if (err != 0) {
                print_errno(IMSG_KIND_ERROR, kRowCreateFile, paths[i], err);
                result = err;
                break;
            }
            rc = server_write_sd_file(paths[i], contents[i]);
            if (rc != 0) {
                print_win32(IMSG_KIND_ERROR, kRowWriteFile, paths[i], rc);
                result = to_errno(rc);
            }
        }
        if (result == 0) {
            // Both files are protected even if the first call fails, and the first error is the
            // one returned. The value -1 becomes EACCES: e1 = 0 and e2 = -1 gives EACCES.
            int e1 = server_protect_fsobj_sd(id_path, identity, -1, 0444, product_group);
            int e2 = server_protect_fsobj_sd(groups_path, identity, -1, 0444, product_group);
            protected_both = e1 == 0 && e2 == 0;
            if (!protected_both)
                result = e1 != 0 ? (e1 == -1 ? EACCES : e1) : (e2 == -1 ? EACCES : e2);
        }
    }
    if (result == 0 && acls && protected_both) {
        // A failure here is printed but does not set result, because the assign_owner call below
        // tries the owner again with extra privileges.
        rc = ntsd_set_file_security(directory, NTSD_OWNER_INFO | NTSD_GROUP_INFO, d1);
        if (rc != 0)
            print_win32(IMSG_KIND_ERROR, kRowSetOwner, directory, rc);
        void *previous = nullptr;
        nt_enable_ownership_privileges(&previous);
        uint32_t arc = assign_owner(owner, directory);
        nt_restore_privileges(previous);
        // The marker is removed once the owner is set, or when server_impersonation_advised() says
        // so. Otherwise it must stay, since server_take_ownership reads the pending owner from it,
        // and the user is asked to log in again as that owner. This still counts as success.
        if (arc == 0 || server_impersonation_advised()) {
            server_remove_new_owner(directory);
        } else {
            print_win32(IMSG_KIND_WARNING, kRowSetOwner, directory, arc);
            imsg_print(IMSG_KIND_WARNING, srv(), kRowRelogin, user_name(identity->user).c_str());
        }
        // Replaces the recovery access list with the final one, after the steps that needed it.
        // Unlike the owner change, a failure here makes the whole call fail.
        rc = ntsd_set_file_security(directory, NTSD_DACL_INFO, d1);
        if (rc != 0) {
            print_win32(IMSG_KIND_ERROR, kRowSetAcl, directory, rc);
            result = to_errno(rc);
        }
    }
    if (result != 0 && dir_taken)
        imsg_print(IMSG_KIND_ERROR, srv(), kRowOutOfSynch, directory, SERVER_IDENTITY_FILE,
                   SERVER_GROUPS_FILE);
    // d1 and d2 come from server_build_sd and go to server_sd_free; d3 comes from
    // server_build_groups_sd and goes to free.
    server_sd_free(d1);
    server_sd_free(d2);
    free(d3);
    return result;
}

int server_set_ids(const char *directory, const credutl_sid_credentials_t *identity)
{
    return server_set_ids_flag(directory, identity, 0);
}

// An identity that leaves user and group open and lists no groups means "write the stored identity
// again", which renews files and protections. If just one of the two is DONTCARE, nothing is
// filled in from the files.
int server_set_ids_flag(const char *directory, const credutl_sid_credentials_t *identity, int flags)
{
    if (!directory || !identity)
        return EINVAL;
    credutl_sid_credentials_t ids = *identity;
    if (ids.user.type == CREDUTL_SID_TYPE_DONTCARE && ids.group.type == CREDUTL_SID_TYPE_DONTCARE &&
        ids.ngroups == 0) {
        // The stored mode is not asked for, so group write access depends on flags and not on the
        // earlier setting.
        uint32_t rc = server_read_ids(nullptr, directory, nt_get_well_known_sid(1), &ids);
        if (rc != 0) {
            char path[FILEUTL_MAX_PNAME];
            if (join(directory, SERVER_IDENTITY_FILE, path))
                print_win32(IMSG_KIND_ERROR, kRowReadFile, path, rc);
            return to_errno(rc);
        }
    }
    return server_write_ids(directory, nullptr, &ids, flags);
}

int server_save_ids(const char *directory)
{
    return server_save_ids_flag(directory, 0);
}

// Makes the current user and group the stored identity. The supplementary list is emptied on
// purpose before writing, so groups recorded earlier are dropped as well.
int server_save_ids_flag(const char *directory, int flags)
{
    credutl_sid_credentials_t ids;
    if (credutl_get_sid_credentials(&ids) != 0)
        return 1;
    ids.ngroups = 0;
    return server_write_ids(directory, nullptr, &ids, flags);
}

// ---- Supplementary groups -------------------------------------------------------

int server_add_group_id(const char *directory, const credutl_sid_t *group)
{
    if (!directory || !group)
        return EINVAL;
    const void *pg = nt_get_well_known_sid(1);
    if (!pg) {
        imsg_print(IMSG_KIND_ERROR, srv(), kRowNoQuorvel);
        return 1;
    }
    unsigned char sid[NT_SID_MAX_BYTES];
    to_nt(*group, sid);
    // server_parse_groups_sd skips these groups, so an added one would vanish at the next read.
    if (reserved_group(sid, pg))
        return EINVAL;
    server_groups_t groups;
    uint32_t rc = read_groups(directory, pg, &groups, true);
    // Without a groups.sd there is no list to extend. The call does nothing and still reports
    // success.
    if (rc == NTSD_ERROR_FILE_NOT_FOUND)
        return 0;
    if (rc != 0)
        return to_errno(rc);
    // The duplicate test comes before the limit test, so adding a group that is already listed
    // succeeds with a warning even when the list is full.
    for (int i = 0; i < groups.count; i++) {
        if (nt_sid_equal(groups.sids[i], sid)) {
            imsg_print(IMSG_KIND_WARNING, srv(), kRowGroupAdded, group_name(*group).c_str());
            return 0;
        }
    }
    if (groups.count == SERVER_MAX_GROUPS) {
        imsg_print(IMSG_KIND_ERROR, srv(), kRowTooManyGroups, group_name(*group).c_str());
        return 87;
    }
    copy_sid(groups.sids[groups.count++], sid);
    return to_errno(write_groups(directory, &groups));
}

// Rewrites groups.sd without the given group. A missing file or a group not in the list counts as
// success. Reserved groups need no special test, since the parser never puts them in the list.
int server_remove_group_id(const char *directory, const credutl_sid_t *group)
{
    if (!directory || !group)
        return EINVAL;
    const void *pg = nt_get_well_known_sid(1);
    if (!pg) {
        imsg_print(IMSG_KIND_ERROR, srv(), kRowNoQuorvel);
        return 1;
    }
    unsigned char sid[NT_SID_MAX_BYTES];
    to_nt(*group, sid);
    server_groups_t groups;
    uint32_t rc = read_groups(directory, pg, &groups, true);
    if (rc == NTSD_ERROR_FILE_NOT_FOUND)
        return 0;
    if (rc != 0)
        return to_errno(rc);
    // Closes the gaps in place: removing B from A, B, C copies A to 0, skips B, copies C to 1 and
    // ends with kept = 2. Repeated entries of the group all go. memmove is needed because source
    // and target are the same slot until the first match.
    int kept = 0;
    for (int i = 0; i < groups.count; i++) {
        if (!nt_sid_equal(groups.sids[i], sid))
            memmove(groups.sids[kept++], groups.sids[i], NT_SID_MAX_BYTES);
    }
    // Nothing was dropped, so the group was not listed and the file need not be written.
    if (kept == groups.count) {
        imsg_print(IMSG_KIND_WARNING, srv(), kRowNoSuchGroup, group_name(*group).c_str());
        return 0;
    }
    groups.count = kept;
    return to_errno(write_groups(directory, &groups));
}

// Switches groups.sd between writable for everybody (0666) and read-only (0444); the list inside
// is not touched.
int server_allow_add_group_id(const char *directory, int allow)
{
    char path[FILEUTL_MAX_PNAME];
    if (!directory)
        return EINVAL;
    if (!join(directory, SERVER_GROUPS_FILE, path))
        return ENAMETOOLONG;
    credutl_sid_credentials_t keep;
    memset(&keep, 0, sizeof keep);
    // DONTCARE for both asks for the mode to change while owner and group stay as they are.
    keep.user = CREDUTL_SID_DONTCARE;
    keep.group = CREDUTL_SID_DONTCARE;
    int rc = server_protect_fsobj(path, &keep, -1, allow ? 0666 : 0444);
    return rc == -1 ? EACCES : rc;
}

// ---- Pending ownership change ----------------------------------------------------

int server_write_new_owner(const void *product_group, const char *directory,
                           const credutl_sid_credentials_t *creator,
                           const credutl_sid_credentials_t *new_owner)
{
    // Writes the marker with one line, the user name and the SID as text, which
    // server_take_ownership reads back. An older marker is removed first, so the file is created
    // anew with the creator's protection.
    char path[FILEUTL_MAX_PNAME];
    if (!directory || !creator || !new_owner)
        return EINVAL;
    if (!join(directory, SERVER_NEW_OWNER_FILE, path))
        return ENAMETOOLONG;
    int err = remove_if_there(path);
    if (err != 0)
        return err;
    err = server_create_fsobj_sd(path, creator, 0664, 0, product_group);
    if (err != 0)
        return err;
    unsigned char sid[NT_SID_MAX_BYTES];
    to_nt(new_owner->user, sid);
    char text[100];
    ntx_sid_to_str(sid, text, sizeof text);
    std::string name = user_name(new_owner->user);
    FILE *f = unix_nt_fopen(path, "w");
    if (!f) {
        err = errno;
    } else {
        // errno can be zero after a failed fprintf, so EIO makes sure the error is not lost.
        if (fprintf(f, "%s %s\n", name.c_str(), text) < 0)
            err = errno ? errno : EIO;
        // Buffered text may reach the disk only at close, so this result counts as well, but it
        // does not replace an earlier error.
        if (unix_nt_fclose(f) != 0 && err == 0)
            err = errno;
    }
    if (err == 0) {
        // The marker must belong to the owner it names, because server_take_ownership compares the
        // two and refuses a mismatch.
        err = server_protect_fsobj_sd(path, new_owner, -1, 0444, product_group);
        if (err == -1)
            err = EACCES;
    }
    // An incomplete marker would make later ownership calls fail, so it is removed. The original
    // error is returned, not that of the removal.
    if (err != 0)
        server_remove_fsobj(path);
    return err;
}

int server_remove_new_owner(const char *directory)
{
    char path[FILEUTL_MAX_PNAME];
    if (!directory)
        return EINVAL;
    if (!join(directory, SERVER_NEW_OWNER_FILE, path))
        return ENAMETOOLONG;
    // Any one of bits 8 to 12 is enough. The denied entry is taken off before the removal, and its
    // result does not affect the return value.
    if (nt_get_platform_flags() & 0x1F00u)
        server_remove_network_denied_ace(path);
    return remove_if_there(path);
}

}

namespace
{

// State shared by the visits of one tree walk. first_error keeps the first errno value and is not
// overwritten, so the caller reports the original cause.
struct TakeCtx {
    const void *me;
    int first_error;
};

// Gives one file or directory to the current user. Paths are made absolute first, and directories
// alone are announced so that the output stays short. A failure is recorded in the context and
// returned as -4.
int take_visit(void *user_data, const char *pathname, const char *, const char *, const char *,
               const struct stat *st, int, int)
{
    TakeCtx *ctx = static_cast<TakeCtx *>(user_data);
    char abs[FILEUTL_MAX_PNAME];
    if (fileutl_abspn(pathname, abs, sizeof abs) != 0) {
        imsg_print(IMSG_KIND_ERROR, srv(), kRowNoAbspn, pathname);
        if (!ctx->first_error)
            ctx->first_error = errno ? errno : EINVAL;
        return -4;
    }
    if (S_ISDIR(st->st_mode))
        imsg_print(IMSG_KIND_OUT, srv(), kRowProtecting, abs);
    uint32_t rc = assign_owner(ctx->me, abs);
    if (rc != 0) {
        if (!ctx->first_error)
            ctx->first_error = to_errno(rc);
        return -4;
    }
    return 0;
}

} // namespace

extern "C" {

// Finishes a change that server_write_ids left pending, to be run by the new owner. Returns 1 for
// success, including "nothing to do", and 0 for failure. *changed becomes 1 only after the whole
// tree was reassigned, so a caller can tell real work from a plain success.
int server_take_ownership(const char *directory, int *changed)
{
    // Missing arguments are a failure, never "nothing pending".
    if (!directory || !changed)
        return 0;
    *changed = 0;
    int acls = 0;
    if (!persistent_acls(directory, &acls))
        return 0;
    if (!acls)
        return 1;
    void *me_p = nullptr;
    if (!nt_get_my_user_sid(&me_p)) {
        imsg_print(IMSG_KIND_ERROR, srv(), kRowNoUserSid);
        return 0;
    }
    unsigned char me[NT_SID_MAX_BYTES];
    copy_sid(me, me_p);
    char path[FILEUTL_MAX_PNAME];
    if (!join(directory, SERVER_NEW_OWNER_FILE, path))
        return 0;
    FILE *f = unix_nt_fopen(path, "r");
    if (!f) {
        // No marker means no change is pending, which is a success. Other open errors are
        // failures.
        if (errno == ENOENT)
            return 1;
        print_errno(IMSG_KIND_ERROR, kRowReadOwnership, path, errno);
        return 0;
    }
    char name[64] = "", sid_text[100] = "";
    // The widths leave room for the terminator: 63 characters in name[64] and 99 in sid_text[100].
    // The writer's text buffer is also 100 bytes, so a SID it writes fits.
    int words = fscanf(f, "%63s %99s\n", name, sid_text);
    unix_nt_fclose(f);
    if (words != 2) {
        imsg_print(IMSG_KIND_ERROR, srv(), kRowCorruptOwnership, path);
        return 0;
    }
    void *sid = nullptr;
    if (nt_str_to_sid(sid_text, &sid) != 0) {
        imsg_print(IMSG_KIND_ERROR, srv(), kRowNoSid, sid_text);
        return 0;
    }
    unsigned char new_owner[NT_SID_MAX_BYTES];
    // Copied into a local buffer so that the parsed SID can be freed at once and the later returns
    // need no cleanup for it.
    copy_sid(new_owner, sid);
    nt_free_sid(sid);

    // The file itself must have been protected for the owner it names.
    void *sd = nullptr;
    uint32_t rc = server_get_file_sd(path, &sd);
    if (rc != 0) {
        print_win32(IMSG_KIND_ERROR, kRowGetSd, path, rc);
        return 0;
    }
    server_protections_t prot;
    int row = -1;
    rc = server_parse_sd(sd, 0, nt_get_well_known_sid(1), &prot, &row);
    server_sd_free(sd);
    if (rc != 0) {
        imsg_print(IMSG_KIND_ERROR, srv(), kRowUnknownStyle, path, error_text(rc).c_str());
        return 0;
    }
    if (!nt_sid_equal(prot.owner, new_owner)) {
        imsg_print(IMSG_KIND_ERROR, srv(), kRowMisprotected, path);
        return 0;
    }
    rc = server_get_file_sd(directory, &sd);
    if (rc != 0) {
        print_win32(IMSG_KIND_ERROR, kRowGetSd, directory, rc);
        return 0;
    }
    int defaulted = 0;
    const void *dir_owner = ntsd_owner(sd, &defaulted);
    if (!dir_owner || defaulted) {
        print_win32(IMSG_KIND_ERROR, kRowNoOwner, directory, NTSD_ERROR_INVALID_SD);
        server_sd_free(sd);
        return 0;
    }
    // The comparison is made before the descriptor it depends on is freed.
    bool owned = nt_sid_equal(dir_owner, new_owner) != 0;
    server_sd_free(sd);
    // Just the named owner may complete the change. This test comes before the one for an already
    // correct owner, so another user gets the re-login message in both cases.
    if (!nt_sid_equal(me, new_owner)) {
        imsg_print(IMSG_KIND_ERROR, srv(), kRowRelogin, name);
        return 0;
    }
    // The directory already has the right owner, so the marker is merely left over. It is removed
    // and *changed stays 0.
    if (owned) {
        server_remove_new_owner(directory);
        return 1;
    }
    TakeCtx ctx = {me, 0};
    fileutl_walk_node_t node = {nullptr, FILEUTL_VISIT_PRE, take_visit, &ctx};
    int wrc = fileutl_walk_tree(directory, &node, FILEUTL_WALK_RECURSIVE | FILEUTL_WALK_FOLLOW_BELOW);
    // Both the walk's own result and the recorded error must be clean. errno gets the first cause;
    // if there is none, it is left as the walk set it.
    if (wrc != 0 || ctx.first_error != 0) {
        if (ctx.first_error)
            errno = ctx.first_error;
        return 0;
    }
    *changed = 1;
    // Removed last, so that after a failed walk the marker is still there and the call can be
    // repeated.
    server_remove_new_owner(directory);
    return 1;
}

// ---- Server process group -----------------------------------------------------------

uint32_t server_find_process_group(const char *directory, void *sid, size_t capacity)
{
    // Finds the server process group by elimination: it looks in the descriptor of identity.sd for
    // entries with full access and discards the well-known ones. The buffer must hold a SID of
    // maximum size, since the length of the answer is not known beforehand.
    if (!directory || !sid || capacity < NT_SID_MAX_BYTES)
        return NTSD_ERROR_INVALID_PARAMETER;
    char path[FILEUTL_MAX_PNAME];
    if (!join(directory, SERVER_IDENTITY_FILE, path))
        return NTSD_ERROR_FILENAME_TOO_LONG;
    void *sd = nullptr;
    uint32_t rc = server_read_sd_file(path, &sd);
    if (rc != 0) {
        print_win32(IMSG_KIND_ERROR, kRowReadFile, path, rc);
        return rc;
    }
    const void *owner, *group;
    int row, present = 0, defaulted = 0;
    const ntsd_acl_t *dacl = nullptr;
    if (header_ids(sd, &owner, &group, &row) != 0) {
        rc = NTSD_ERROR_INVALID_SD;
    } else {
        dacl = ntsd_dacl(sd, &present, &defaulted);
        if (!present || !dacl || defaulted || dacl->revision != NTSD_ACL_REVISION)
            rc = NTSD_ERROR_INVALID_ACL;
    }
    const void *found[3] = {nullptr, nullptr, nullptr};
    int n = 0;
    // The rc test also guards the pointer: after a bad header or list, dacl may be null and the
    // loop must not touch it.
    for (unsigned i = 0; rc == 0 && i < dacl->count; i++) {
        const ntsd_ace_t *ace;
        ntsd_acl_get_ace(dacl, i, &ace);
        const void *s = ntsd_ace_sid(ace);
        // A deny entry for this one SID is expected and ignored; a deny entry for any other SID
        // ends the search with kErrShape.
        if (ace->type == NTSD_ACE_DENIED && wk_is(s, 6))
            continue;
        if (ace->type != NTSD_ACE_ALLOWED) {
            rc = kErrShape;
            break;
        }
        // The bits of SERVER_MASK_FULL must all be set. An entry with part of them is passed over
        // and does not count as a candidate.
        if ((ace->flags & NTSD_INHERIT_ONLY) || (ace->mask & SERVER_MASK_FULL) != SERVER_MASK_FULL ||
            wk_is(s, 0) || wk_is(s, 2))
            continue;
        // Further candidates are counted but not stored, so n can exceed the array size without
        // writing past it. Any n above 2 is refused below.
        if (n < 3)
            found[n] = s;
        n++;
    }
    if (rc == 0) {
        const void *answer = nullptr;
        // A single candidate is the answer. Of two, exactly one must be well-known entry 4, and
        // the other is taken: with X and entry 4, a0 is false and a1 true, so the answer is
        // found[0], X. Two unknown groups, or none, give kErrShape.
        if (n == 1) {
            answer = found[0];
        } else if (n == 2) {
            bool a0 = wk_is(found[0], 4), a1 = wk_is(found[1], 4);
            if (a0 != a1)
                answer = a0 ? found[1] : found[0];
        }
        if (answer) {
            // The SID is copied out before sd is freed, and the rest of the caller's buffer is
            // cleared.
            memset(sid, 0, capacity);
            memcpy(sid, answer, nt_sid_length(answer));
        } else {
            rc = kErrShape;
        }
    }
    free(sd);
    return rc;
}

}

namespace
{

// State shared by the visits of one walk: the group to look for, the group to put in its place,
// and the first error. The pointers are borrowed, so their SIDs must outlive the walk.
struct ReplaceCtx {
    const void *old_group, *new_group;
    int first_error;
};

// Reads the protection of one object while treating the old group as the product group, then
// applies the same identity and mode with the new one. Reading with the new group would not
// recognise the old group's entry for what it is.
int replace_visit(void *user_data, const char *pathname, const char *, const char *, const char *,
                  const struct stat *, int, int)
{
    ReplaceCtx *ctx = static_cast<ReplaceCtx *>(user_data);
    char abs[FILEUTL_MAX_PNAME];
    int err = 0;
    if (fileutl_abspn(pathname, abs, sizeof abs) != 0) {
        imsg_print(IMSG_KIND_ERROR, srv(), kRowNoAbspn, pathname);
        err = errno ? errno : EINVAL;
    } else {
        credutl_sid_credentials_t ids;
        int mode = 0;
        int rc = server_get_fsobj_protections_pg(abs, 1, ctx->old_group, &ids, &mode);
        if (rc != 0) {
            err = rc == -1 ? EACCES : rc;
            print_errno(IMSG_KIND_ERROR, kRowNoOwner, abs, err);
        } else {
            rc = server_protect_fsobj_sd(abs, &ids, -1, mode, ctx->new_group);
            if (rc != 0)
                err = rc == -1 ? EACCES : rc;
        }
    }
    // Later errors do not replace the first one.
    if (err != 0 && !ctx->first_error)
        ctx->first_error = err;
    return err ? -4 : 0;
}

} // namespace

extern "C" {

// Replaces the process group in the protections of a whole storage directory and then rewrites its
// identity files. Returns 0, or -4 with errno set. Null for old_group means it is found from
// identity.sd, and null for new_group means the well-known product group.
int server_replace_server_process_group(const char *directory, const void *old_group,
                                        const void *new_group)
{
    if (!directory) {
        errno = EINVAL;
        return -4;
    }
    // Declared at function level because old_group may point to it until the end of the walk.
    unsigned char found[NT_SID_MAX_BYTES];
    if (!old_group) {
        uint32_t rc = server_find_process_group(directory, found, sizeof found);
        if (rc != 0) {
            errno = to_errno(rc);
            return -4;
        }
        old_group = found;
    }
    if (!new_group)
        new_group = nt_get_well_known_sid(1);
    if (!new_group) {
        imsg_print(IMSG_KIND_ERROR, srv(), kRowNoQuorvel);
        errno = EINVAL;
        return -4;
    }
    int mode = -1;
    credutl_sid_credentials_t ids;
    // Done before the files are rewritten, since server_write_ids removes them. Passing the old
    // group lets the mode be worked out and keeps that group out of the supplementary list.
    uint32_t rc = server_read_ids(&mode, directory, old_group, &ids);
    if (rc != 0) {
        errno = to_errno(rc);
        return -4;
    }
    // Mode 0775 has bit 020 and keeps group write access; 0755 does not. The unknown mode -1 has
    // all bits set and would pass the bit test, so it is excluded first.
    int flags = (mode != -1 && (mode & 020)) ? SERVER_IDS_GROUP_WRITE : 0;
    ReplaceCtx ctx = {old_group, new_group, 0};
    fileutl_walk_node_t node = {nullptr, FILEUTL_VISIT_PRE, replace_visit, &ctx};
    // The walk's result is not used because the visitor records failures in ctx. The identity
    // files are written even after such a failure.
    fileutl_walk_tree(directory, &node, FILEUTL_WALK_RECURSIVE | FILEUTL_WALK_FOLLOW_BELOW);
    int err = server_write_ids(directory, new_group, &ids, flags);
    // An error from the walk takes precedence over one from writing the identity.
    if (ctx.first_error) {
        errno = ctx.first_error;
        return -4;
    }
    if (err != 0) {
        errno = err;
        return -4;
    }
    return 0;
}

// ---- Host file ----------------------------------------------------------------------

int server_validate_hostname(const char *directory, char *name)
{
    // Reads the host name recorded for the directory. Returns 1 if it is this host, -1 if it is
    // not confirmed as this host, and 0 if no name could be read. The buffer behind name must hold
    // SERVER_HOSTNAME_BYTES.
    if (!name)
        return 0;
    name[0] = '\0';
    char path[FILEUTL_MAX_PNAME];
    if (!directory || !join(directory, SERVER_HOSTNAME_FILE, path))
        return 0;
    FILE *f = unix_nt_fopen(path, "r");
    if (!f) {
        imsg_print(IMSG_KIND_ERROR, _ks_ks_msg_table_adr(), kKsRowOpen, path, imsg_strerror(errno));
        return 0;
    }
    char line[SERVER_HOSTNAME_BYTES];
    if (!fgets(line, sizeof line, f)) {
        // Tells a read error from an empty file: an empty file gives err 0 and returns 0 without a
        // message. errno is saved before the close can change it.
        int err = ferror(f) ? errno : 0;
        unix_nt_fclose(f);
        if (err != 0) {
            imsg_print(IMSG_KIND_ERROR, _ks_ks_msg_table_adr(), kKsRowReadFile, path,
                       imsg_strerror(err));
            return 0;
        }
        return 0;
    }
    unix_nt_fclose(f);
    // Cuts at the first CR or LF, so "host1\r\n" and "host1" both give "host1". With no line end,
    // strcspn returns the full length and the write merely repeats the terminator.
    line[strcspn(line, "\r\n")] = '\0';
    memcpy(name, line, strlen(line) + 1);
    if (!name[0])
        return 0;
    return fileutl_is_localhost(name) == 1 ? 1 : -1;
}

// Creates or rewrites the host file and returns 0 on success or 1 on any failure. The file ends up
// read-only with the protection of the given identity.
int server_create_hostname_file(const char *directory, const char *host_name,
                                const credutl_sid_credentials_t *identity)
{
    char path[FILEUTL_MAX_PNAME];
    if (!directory || !host_name || !identity || !join(directory, SERVER_HOSTNAME_FILE, path))
        return 1;
    struct stat st;
    // An existing file was left at mode 0444 by an earlier call, so it is made writable for the
    // owner before being opened for writing.
    if (unix_nt_stati64(path, &st) == 0 && server_protect_fsobj(path, identity, 0, 0200) != 0)
        return 1;
    FILE *f = unix_nt_fopen(path, "w");
    if (!f) {
        imsg_print(IMSG_KIND_ERROR, _ks_ks_msg_table_adr(), kKsRowOpen, path, imsg_strerror(errno));
        return 1;
    }
    bool ok = fprintf(f, "%s\n", host_name) >= 0;
    // The close writes out the buffered text, so a full disk may show up here and not in fprintf.
    if (unix_nt_fclose(f) != 0)
        ok = false;
    if (!ok)
        return 1;
    return server_protect_fsobj(path, identity, -1, 0444) == 0 ? 0 : 1;
}

} // extern "C"
