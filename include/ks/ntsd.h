/* Security descriptors and access-control lists in their Windows binary form,
 * and the security of files on this platform.
 *
 * Binary layouts (little-endian, as stored values and peers use them):
 *   ACL header, 8 bytes: revision, 0, total size (u16), ACE count (u16), 0 (u16).
 *   ACE: type (0 allowed, 1 denied), flags, size (u16), access mask (u32), SID;
 *        size = 8 + the SID's length.
 *   Self-relative descriptor: revision (1), 0, control (u16), then the offsets
 *        (u32) of owner, group, SACL and DACL from the descriptor's start (0 for
 *        none); 20 bytes of header, then DACL, owner and group in that order.
 * An absolute descriptor is the in-memory form with pointers (ntsd_sd_abs_t);
 * a self-relative one is a single heap block. Both begin with revision, 0 and
 * control, so the control's SE_SELF_RELATIVE bit tells which one a pointer is.
 *
 * Files: applying a descriptor sets the file's owner, group and mode bits
 * (ids from the SIDs: the account domain's users and groups, see nt_acct.h;
 * a SID without an id leaves that id unchanged) and keeps the whole
 * descriptor in the extended attribute "user.korvid.sd". Where the file
 * system refuses extended attributes the descriptor goes to a sidecar store
 * keyed by device and inode (directory KORVID_SD_SIDECAR_DIR, else
 * /var/lib/korvid/sd, else $HOME/.korvid/sd); a sidecar entry counts only
 * while the file's owner, group and mode are the ones it recorded. A file
 * without a stored descriptor answers a plain one made from its owner, group
 * and mode. Results are Windows error codes. */
#ifndef KS_NTSD_H
#define KS_NTSD_H

#include <stddef.h>
#include <stdint.h>

#include "korvid_export.h"

KORVID_EXTERN_C_BEGIN

#define NTSD_REVISION 1
#define NTSD_ACL_REVISION 2
#define NTSD_HEADER_BYTES 20
#define NTSD_ACL_HEADER_BYTES 8
#define NTSD_ACE_HEADER_BYTES 8

/* Descriptor control bits. */
#define NTSD_OWNER_DEFAULTED 0x0001u
#define NTSD_GROUP_DEFAULTED 0x0002u
#define NTSD_DACL_PRESENT 0x0004u
#define NTSD_DACL_DEFAULTED 0x0008u
#define NTSD_SELF_RELATIVE 0x8000u

/* ACE types and flags. */
#define NTSD_ACE_ALLOWED 0
#define NTSD_ACE_DENIED 1
#define NTSD_OBJECT_INHERIT 0x01
#define NTSD_CONTAINER_INHERIT 0x02
#define NTSD_INHERIT_ONLY 0x08

/* Parts of a descriptor that file calls read or write. */
#define NTSD_OWNER_INFO 0x1u
#define NTSD_GROUP_INFO 0x2u
#define NTSD_DACL_INFO 0x4u

/* Windows error codes these calls answer. */
#define NTSD_ERROR_FILE_NOT_FOUND 2u
#define NTSD_ERROR_PATH_NOT_FOUND 3u
#define NTSD_ERROR_ACCESS_DENIED 5u
#define NTSD_ERROR_NOT_ENOUGH_MEMORY 8u
#define NTSD_ERROR_INVALID_DATA 13u
#define NTSD_ERROR_SHARING_VIOLATION 32u
#define NTSD_ERROR_FILE_EXISTS 80u
#define NTSD_ERROR_INVALID_PARAMETER 87u
#define NTSD_ERROR_INSUFFICIENT_BUFFER 122u
#define NTSD_ERROR_DIR_NOT_EMPTY 145u
#define NTSD_ERROR_ALREADY_EXISTS 183u
#define NTSD_ERROR_FILENAME_TOO_LONG 206u
#define NTSD_ERROR_NONE_MAPPED 1332u
#define NTSD_ERROR_INVALID_ACL 1336u
#define NTSD_ERROR_INVALID_SD 1338u
#define NTSD_ERROR_ALLOTTED_SPACE_EXCEEDED 1344u
#define NTSD_ERROR_GEN_FAILURE 31u

typedef struct ntsd_acl {
    uint8_t revision;
    uint8_t sbz1;
    uint16_t size;
    uint16_t count;
    uint16_t sbz2;
} ntsd_acl_t;

typedef struct ntsd_ace {
    uint8_t type;
    uint8_t flags;
    uint16_t size;
    uint32_t mask;
    /* the SID follows */
} ntsd_ace_t;

typedef struct ntsd_sd_abs {
    uint8_t revision;
    uint8_t sbz1;
    uint16_t control;
    void *owner;
    void *group;
    ntsd_acl_t *sacl;
    ntsd_acl_t *dacl; /* with NTSD_DACL_PRESENT: null is a null DACL (everyone) */
} ntsd_sd_abs_t;

/* ACLs. ntsd_acl_init: an empty ACL of size bytes (at least 8, at most
 * 65532, a multiple of 4). ntsd_acl_add_ace appends (1344 when it does not
 * fit, 87 for a bad SID). ntsd_acl_get_ace: 0 with the ACE, 87 past the
 * end. ntsd_acl_delete_ace removes one and closes the gap. */
KORVID_EXPORT uint32_t ntsd_acl_init(ntsd_acl_t *acl, size_t size, int revision);
KORVID_EXPORT uint32_t ntsd_acl_add_ace(ntsd_acl_t *acl, int type, int flags, uint32_t mask,
                                        const void *sid);
KORVID_EXPORT uint32_t ntsd_acl_get_ace(const ntsd_acl_t *acl, unsigned index, const ntsd_ace_t **ace);
KORVID_EXPORT uint32_t ntsd_acl_delete_ace(ntsd_acl_t *acl, unsigned index);
KORVID_EXPORT const void *ntsd_ace_sid(const ntsd_ace_t *ace);
/* 1 when the ACL's revision (2 to 4), size and every ACE (size, SID) hold
 * together within its declared size. */
KORVID_EXPORT int ntsd_acl_valid(const ntsd_acl_t *acl);
/* Bytes an ACE of this SID takes. */
KORVID_EXPORT size_t ntsd_ace_bytes(const void *sid);

/* Descriptors. ntsd_sd_init: an absolute descriptor of revision 1 with
 * nothing set. */
KORVID_EXPORT void ntsd_sd_init(ntsd_sd_abs_t *sd);
KORVID_EXPORT int ntsd_is_self_relative(const void *sd);
KORVID_EXPORT uint8_t ntsd_revision(const void *sd);
KORVID_EXPORT uint16_t ntsd_control(const void *sd);
/* Owner and group (null when absent); defaulted (optional) gets the flag. */
KORVID_EXPORT const void *ntsd_owner(const void *sd, int *defaulted);
KORVID_EXPORT const void *ntsd_group(const void *sd, int *defaulted);
/* The DACL: *present and *defaulted (optional) from the control; null for
 * no DACL or a null DACL. */
KORVID_EXPORT const ntsd_acl_t *ntsd_dacl(const void *sd, int *present, int *defaulted);
/* Revision 1, owner and group SIDs valid when present, the DACL valid when
 * present and not null. */
KORVID_EXPORT int ntsd_valid(const void *sd);
/* Bytes of a self-relative descriptor (header to the end of its last part). */
KORVID_EXPORT size_t ntsd_length(const void *sd);
/* A self-relative copy (malloc) of either form: 0, 8, or 1338 for an invalid
 * descriptor. */
KORVID_EXPORT uint32_t ntsd_make_self_relative(const void *sd, void **out, size_t *length);
/* Checks bytes from outside (a file, an attribute): a self-relative
 * descriptor of revision 1 whose parts all lie within length bytes and are
 * valid. 0, or 1338 (1336 for a bad DACL). */
KORVID_EXPORT uint32_t ntsd_check(const void *bytes, size_t length);

/* Unix ids of SIDs and back. ntsd_sid_to_id: 1 with the id and whether it
 * is a group id, 0 for a SID without one. ntsd_uid_to_sid, ntsd_gid_to_sid:
 * the SID into a 68-byte buffer; 0 or 1332. */
KORVID_EXPORT int ntsd_sid_to_id(const void *sid, uint32_t *id, int *is_group);
KORVID_EXPORT uint32_t ntsd_uid_to_sid(uint32_t uid, void *sid);
KORVID_EXPORT uint32_t ntsd_gid_to_sid(uint32_t gid, void *sid);

/* Files. ntsd_get_file_security: the parts asked for, as a self-relative
 * descriptor (malloc) in *sd. ntsd_set_file_security: the parts asked for
 * replace the file's (a DACL part without NTSD_DACL_PRESENT, or with a null
 * DACL, gives everyone full access). */
KORVID_EXPORT uint32_t ntsd_get_file_security(const char *path, unsigned info, void **sd);
KORVID_EXPORT uint32_t ntsd_set_file_security(const char *path, unsigned info, const void *sd);
/* Creation with a descriptor (null: the process's defaults): a new file
 * (80 when the name exists) and a new directory (183 when it exists). */
KORVID_EXPORT uint32_t ntsd_create_file(const char *path, const void *sd);
KORVID_EXPORT uint32_t ntsd_create_directory(const char *path, const void *sd);
/* Drops the descriptor kept for a file that is about to be removed. */
KORVID_EXPORT void ntsd_forget_file(const char *path);
/* The same for a file already removed, by the device and inode it had. */
KORVID_EXPORT void ntsd_forget_id(uint64_t device, uint64_t inode);
/* Sends descriptors to the sidecar store even where extended attributes
 * work (for tests of that path). Returns the previous setting. */
KORVID_EXPORT int ntsd_force_sidecar(int on);
/* The Windows error code of an errno value. */
KORVID_EXPORT uint32_t ntsd_errno_to_win32(int error);

KORVID_EXTERN_C_END

#endif
