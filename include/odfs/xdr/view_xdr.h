/* XDR codecs of the view protocol: the records the agent exchanges with the
 * driver over its request channel. Every codec is an XDR filter: stream and
 * record, 1 on success and 0 on failure, following the stream's direction.
 * Strings that a decode allocates (names, pathnames) live on the C heap and
 * are released by running the same filter in the free direction; the two
 * directory replies allocate their entry buffer with stg_malloc and release
 * it the same way. */
#ifndef ODFS_XDR_VIEW_XDR_H
#define ODFS_XDR_VIEW_XDR_H

#include <stddef.h>
#include <stdint.h>

#include <rpc/types.h>
#include <rpc/xdr.h>

#include "korvid_export.h"
#include "ks/credutl.h"
#include "ks/ks_timeval.h"
#include "ks/ks_xdr.h"
#include "tbs/tbs_fstat.h"
#include "tbs/tbs_sid_acl.h"
#include "tbs/tbs_uuid.h"
#include "tbs/tbs_xdr.h"

KORVID_EXTERN_C_BEGIN

/* Longest name and pathname on the wire. */
#define VIEW_NAME_MAX 255
#define VIEW_PNAME_MAX 1023

/* Bytes of directory entries one reply may carry past the start of its
 * entries. The check runs before each entry and counts four bytes less than
 * the entry takes, and the terminator and flag follow: a reply's body may
 * pass the window by at most VIEW_READDIR_SLACK bytes, which encode buffers
 * must leave room for. */
#define VIEW_READDIR_WINDOW 8744
#define VIEW_READDIR_SLACK 12

/* view_set_attr mask bits. */
#define VIEW_SATTR_TYPE 0x1u
#define VIEW_SATTR_PERM 0x2u
#define VIEW_SATTR_USID 0x4u
#define VIEW_SATTR_GSID 0x8u
#define VIEW_SATTR_SIZE 0x80u
#define VIEW_SATTR_TIME1 0x100u
#define VIEW_SATTR_TIME2 0x200u
#define VIEW_SATTR_MODE 0x80000000u

/* The status with which a getattr reply still carries its name-state word. */
#define VIEW_GETATTR_ACCESS_STATUS 1063

typedef struct view_fhandle {
    tbs_uuid_t vob;     /* replica uuid of the object's VOB */
    uint32_t dbid;      /* the object's database id */
    uint32_t elem_dbid; /* its element's database id */
    uint32_t gen;       /* generation; 0 or all bits: unknown */
    uint32_t flags;     /* 0x1 history mode, 0x2 view object */
    uint32_t reserved;
} view_fhandle_t;

typedef struct view_vstat {
    tbs_fstat_db_t fstat;
    vob_mtype_t mtype;
    tbs_oid_t elem_oid;
    tbs_oid_t obj_oid;
    ks_timeval_t event_time;
    tbs_oid_t rmap_oid;
    ks_timeval_t time2;
} view_vstat_t;

/* The older, shorter attribute record. */
typedef struct view_vstat_v8 {
    tbs_fstat_db_t fstat;
    vob_mtype_t mtype;
    tbs_oid_t elem_oid;
    tbs_oid_t obj_oid;
    ks_timeval_t event_time;
} view_vstat_v8_t;

typedef struct view_set_attr {
    uint32_t mask;
    uint32_t type;
    uint32_t mode;
    credutl_sid_t usid;
    credutl_sid_t gsid;
    int64_t size; /* low word first on the wire */
    ks_timeval_t time1;
    ks_timeval_t time2;
} view_set_attr_t;

typedef struct view_bhandle {
    uint32_t build_session;
    uint32_t build_gen;
} view_bhandle_t;

typedef tbs_uuid_t view_handle_t;
typedef uint32_t view_build_session_t;
typedef uint32_t view_name_state_t;

typedef struct view_hdr_req {
    int64_t value; /* one signed unit on the wire: must fit 32 bits */
    xid_t xid;
    tbs_uuid_t view;
    view_bhandle_t bhandle;
} view_hdr_req_t;

typedef struct view_hdr_reply {
    xid_t xid;
    int32_t status; /* 0: the body follows */
} view_hdr_reply_t;

typedef struct view_dir_arg {
    view_fhandle_t dir;
    char *name;
} view_dir_arg_t;

typedef struct view_dir_mod {
    view_vstat_t dir_vstat;
    bool_t dir_current;
} view_dir_mod_t;

typedef struct view_dir_mod_v8 {
    view_vstat_v8_t dir_vstat;
    bool_t dir_current;
} view_dir_mod_v8_t;

/* Packed driver-format directory records. view_dirent: fileid, cookie,
 * record length, name length, the name and a NUL; the record length is
 * VIEW_DIRENT_RECLEN(name length). view_dirent_ext: no stored record length;
 * it is VIEW_DIRENT_EXT_RECLEN(name length). Records follow each other in a
 * byte buffer and are read and written with memcpy at these offsets. */
typedef struct view_dirent {
    uint32_t fileid;
    uint32_t cookie;
    uint16_t reclen;
    uint16_t namlen;
    char name[4];
} view_dirent_t;

typedef struct view_dirent_ext {
    uint32_t fileid;
    uint32_t cookie;
    uint32_t flags;
    uint32_t rule;
    tbs_oid_t elem_oid;
    vob_mtype_t elem_mtype;
    tbs_oid_t ver_oid;
    vob_mtype_t ver_mtype;
    uint16_t namlen;
    char name[2];
} view_dirent_ext_t;

#define VIEW_DIRENT_RECLEN(namlen) ((((uint32_t)(namlen)) + 16u) & ~3u)
#define VIEW_DIRENT_EXT_RECLEN(namlen) ((((uint32_t)(namlen)) + 62u) & ~3u)
#define VIEW_DIRENT_NAME_OFFSET offsetof(view_dirent_t, name)
#define VIEW_DIRENT_EXT_NAME_OFFSET offsetof(view_dirent_ext_t, name)

/* Requests: the header, then the body. */
typedef struct view_null_req {
    view_hdr_req_t hdr;
} view_null_req_t;

typedef struct view_dir_req {
    view_hdr_req_t hdr;
    view_fhandle_t dir;
    char *name;
    ks_timeval_t req_time;
} view_dir_req_t;

typedef struct view_replica_root_req {
    view_hdr_req_t hdr;
    tbs_oid_t vob_oid;
    tbs_uuid_t replica_uuid;
    char *name;  /* at most 255 bytes */
    char *path;  /* at most 1023 bytes */
    enum_t warp_opt;
    char *pname; /* canonical pathname */
} view_replica_root_req_t;

typedef struct view_lookup_req {
    view_hdr_req_t hdr;
    view_fhandle_t dir;
    char *name;
    enum_t warp_opt;
    char *resid_pname; /* canonical pathname */
} view_lookup_req_t;

typedef struct view_getattr_req {
    view_hdr_req_t hdr;
    view_fhandle_t file;
} view_getattr_req_t;

typedef struct view_setattr_req {
    view_hdr_req_t hdr;
    view_fhandle_t file;
    view_set_attr_t sattr;
} view_setattr_req_t;

typedef struct view_readlink_req {
    view_hdr_req_t hdr;
    view_fhandle_t file;
    uint32_t room;
} view_readlink_req_t;

typedef struct view_create_req {
    view_hdr_req_t hdr;
    view_fhandle_t dir;
    char *name;
    view_set_attr_t sattr;
    uint32_t room;
    ks_timeval_t req_time;
} view_create_req_t;

typedef struct view_link_req {
    view_hdr_req_t hdr;
    view_fhandle_t file;
    view_fhandle_t dir;
    char *name;
    ks_timeval_t req_time;
} view_link_req_t;

typedef struct view_rename_req {
    view_hdr_req_t hdr;
    view_fhandle_t from_dir;
    char *from_name;
    view_fhandle_t to_dir;
    char *to_name;
    ks_timeval_t req_time;
} view_rename_req_t;

typedef struct view_symlink_req {
    view_hdr_req_t hdr;
    view_fhandle_t dir;
    char *name;
    char *text; /* canonical pathname */
    view_set_attr_t sattr;
    ks_timeval_t req_time;
} view_symlink_req_t;

typedef struct view_mkdir_req {
    view_hdr_req_t hdr;
    view_fhandle_t dir;
    char *name;
    view_set_attr_t sattr;
    ks_timeval_t req_time;
} view_mkdir_req_t;

/* An int 0 follows the cookie on the wire; it is sent as 0 and dropped when
 * read. */
typedef struct view_readdir_req {
    view_hdr_req_t hdr;
    view_fhandle_t dir;
    uint32_t cookie;
    uint32_t max_size;
} view_readdir_req_t;

typedef struct view_readdir_ext_req {
    view_hdr_req_t hdr;
    view_fhandle_t dir;
    uint32_t cookie;
    char *pattern;
    uint32_t want;
    uint32_t max_size;
} view_readdir_ext_req_t;

typedef struct view_invalidate_req {
    view_hdr_req_t hdr;
    enum_t type;
    tbs_oid_t vob;
    tbs_oid_t obj;
    char *name;
} view_invalidate_req_t;

typedef struct view_change_mtype_req {
    view_hdr_req_t hdr;
    view_fhandle_t file;
    enum_t mtype;
} view_change_mtype_req_t;

typedef struct view_change_oid_req {
    view_hdr_req_t hdr;
    view_fhandle_t file;
    enum_t option;
} view_change_oid_req_t;

typedef struct view_gpath_req {
    view_hdr_req_t hdr;
    view_fhandle_t file;
    int32_t flag;
    uint32_t room1;
    uint32_t room2;
} view_gpath_req_t;

typedef struct view_getprop_req {
    view_hdr_req_t hdr;
    enum_t prop;
} view_getprop_req_t;

typedef struct view_eacl_rolemap_req {
    view_hdr_req_t hdr;
    tbs_uuid_t vob;
    tbs_oid_t rolemap_oid;
    ks_timeval_t time;
    uint32_t flags;
} view_eacl_rolemap_req_t;

/* Replies: the header, then the body, most of it only with status 0. */
typedef struct view_null_reply {
    view_hdr_reply_t hdr;
} view_null_reply_t;

typedef struct view_dir_reply {
    view_hdr_reply_t hdr;
    view_vstat_t vstat;
} view_dir_reply_t;

typedef struct view_dir_mod_reply {
    view_hdr_reply_t hdr;
    view_vstat_t dir_vstat;
    bool_t dir_current;
} view_dir_mod_reply_t;

typedef struct view_root_reply {
    view_hdr_reply_t hdr;
    view_vstat_t vstat;
    view_fhandle_t file;
    bool_t flag;
} view_root_reply_t;

typedef struct view_lookup_reply {
    view_hdr_reply_t hdr;
    view_name_state_t name_state; /* sent with every status */
    view_fhandle_t file;
    view_vstat_t vstat;
    uint32_t resid_used;
    bool_t fresh;
    ks_timeval_t lvut;
} view_lookup_reply_t;

typedef struct view_getattr_reply {
    view_hdr_reply_t hdr;
    view_vstat_t vstat;
    view_name_state_t name_state; /* also sent with status 1063 */
    view_fhandle_t file;
    ks_timeval_t lvut;
    bool_t fresh;
} view_getattr_reply_t;

typedef struct view_readlink_reply {
    view_hdr_reply_t hdr;
    uint32_t len;
    char *text;
} view_readlink_reply_t;

typedef struct view_create_reply {
    view_hdr_reply_t hdr;
    view_fhandle_t file;
    view_vstat_t vstat;
    view_dir_mod_t dir_mod;
    uint32_t len;
    char *path;
} view_create_reply_t;

typedef struct view_symlink_reply {
    view_hdr_reply_t hdr;
    view_fhandle_t file;
    view_vstat_t vstat;
    view_dir_mod_t dir_mod;
} view_symlink_reply_t;

/* Directory replies. Encoding sends the records in buf[0 .. nbytes) and
 * clears eof when the window cuts the walk. Decoding fills buf (allocated
 * with stg_malloc when null, bufsize bytes), sets nbytes to the bytes used,
 * cookie to the last entry's offset, and clears eof when the next record
 * does not fit. */
typedef struct view_readdir_reply {
    view_hdr_reply_t hdr;
    uint32_t nbytes;
    bool_t eof;
    uint32_t bufsize;
    char *buf;
    uint32_t cookie;
} view_readdir_reply_t;

typedef view_readdir_reply_t view_readdir_ext_reply_t;

typedef struct view_cltxt_reply {
    view_hdr_reply_t hdr;
    uint32_t len;
    char *path;
    bool_t in_cache;
} view_cltxt_reply_t;

typedef struct view_gpath_reply {
    view_hdr_reply_t hdr;
    uint32_t len1;
    char *path1;
    uint32_t len2;
    char *path2;
} view_gpath_reply_t;

typedef struct view_getprop_reply {
    view_hdr_reply_t hdr;
    uint32_t value; /* sent with every status */
} view_getprop_reply_t;

typedef struct view_eacl_rolemap_reply {
    view_hdr_reply_t hdr;
    u_int acl_cursor; /* fragment cursor of the ACL codec */
    tbs_sid_acl_h_t acl;
    ks_timeval_t time1;
    uint32_t value;
    ks_timeval_t time2;
    tbs_uuid_t uuid;
} view_eacl_rolemap_reply_t;

/* Older reply forms. */
typedef struct view_dir_v8_reply {
    view_hdr_reply_t hdr;
    view_vstat_v8_t vstat;
} view_dir_v8_reply_t;

typedef struct view_dir_mod_v8_reply {
    view_hdr_reply_t hdr;
    view_vstat_v8_t dir_vstat;
    bool_t dir_current;
} view_dir_mod_v8_reply_t;

typedef struct view_root_v8_reply {
    view_hdr_reply_t hdr;
    view_vstat_v8_t vstat;
    view_fhandle_t file;
    bool_t flag;
} view_root_v8_reply_t;

typedef struct view_lookup_v8_reply {
    view_hdr_reply_t hdr;
    view_name_state_t name_state;
    view_fhandle_t file;
    view_vstat_v8_t vstat;
    uint32_t resid_used;
    bool_t fresh;
    ks_timeval_t lvut;
} view_lookup_v8_reply_t;

typedef struct view_getattr_v8_reply {
    view_hdr_reply_t hdr;
    view_vstat_v8_t vstat;
    view_fhandle_t file;
    ks_timeval_t lvut;
    bool_t fresh;
} view_getattr_v8_reply_t;

typedef struct view_create_v8_reply {
    view_hdr_reply_t hdr;
    view_fhandle_t file;
    view_vstat_v8_t vstat;
    view_dir_mod_v8_t dir_mod;
    uint32_t len;
    char *path;
} view_create_v8_reply_t;

typedef struct view_symlink_v8_reply {
    view_hdr_reply_t hdr;
    view_fhandle_t file;
    view_vstat_v8_t vstat;
    view_dir_mod_v8_t dir_mod;
} view_symlink_v8_reply_t;

/* Base records. */
KORVID_EXPORT bool_t xdr_view_fhandle_t(XDR *xdrs, view_fhandle_t *v);
KORVID_EXPORT bool_t xdr_view_vstat_t(XDR *xdrs, view_vstat_t *v);
KORVID_EXPORT bool_t xdr_view_vstat_v8_t(XDR *xdrs, view_vstat_v8_t *v);
/* Sends the don't-care SID for an owner (group) SID that mask bit 0x4
 * (0x8) does not select; decoding reads both SIDs. */
KORVID_EXPORT bool_t xdr_view_set_attr_t(XDR *xdrs, view_set_attr_t *v);
/* The request value travels as one signed unit: encoding fails outside the
 * signed 32-bit range, decoding sign-extends. */
KORVID_EXPORT bool_t xdr_view_hdr_req_t(XDR *xdrs, view_hdr_req_t *v);
KORVID_EXPORT bool_t xdr_view_hdr_reply_t(XDR *xdrs, view_hdr_reply_t *v);
KORVID_EXPORT bool_t xdr_view_bhandle_t(XDR *xdrs, view_bhandle_t *v);
KORVID_EXPORT bool_t xdr_view_handle_t(XDR *xdrs, view_handle_t *v);
KORVID_EXPORT bool_t xdr_view_build_session_t(XDR *xdrs, view_build_session_t *v);
KORVID_EXPORT bool_t xdr_view_name_state_t(XDR *xdrs, view_name_state_t *v);
KORVID_EXPORT bool_t xdr_view_dir_arg_t(XDR *xdrs, view_dir_arg_t *v);
KORVID_EXPORT bool_t xdr_view_dir_mod_t(XDR *xdrs, view_dir_mod_t *v);
KORVID_EXPORT bool_t xdr_view_dir_mod_v8_t(XDR *xdrs, view_dir_mod_v8_t *v);

/* Requests. */
KORVID_EXPORT bool_t xdr_view_null_req_t(XDR *xdrs, view_null_req_t *v);
KORVID_EXPORT bool_t xdr_view_dir_req_t(XDR *xdrs, view_dir_req_t *v);
KORVID_EXPORT bool_t xdr_view_replica_root_req_t(XDR *xdrs, view_replica_root_req_t *v);
KORVID_EXPORT bool_t xdr_view_lookup_req_t(XDR *xdrs, view_lookup_req_t *v);
KORVID_EXPORT bool_t xdr_view_getattr_req_t(XDR *xdrs, view_getattr_req_t *v);
KORVID_EXPORT bool_t xdr_view_setattr_req_t(XDR *xdrs, view_setattr_req_t *v);
KORVID_EXPORT bool_t xdr_view_readlink_req_t(XDR *xdrs, view_readlink_req_t *v);
KORVID_EXPORT bool_t xdr_view_create_req_t(XDR *xdrs, view_create_req_t *v);
KORVID_EXPORT bool_t xdr_view_link_req_t(XDR *xdrs, view_link_req_t *v);
KORVID_EXPORT bool_t xdr_view_rename_req_t(XDR *xdrs, view_rename_req_t *v);
KORVID_EXPORT bool_t xdr_view_symlink_req_t(XDR *xdrs, view_symlink_req_t *v);
KORVID_EXPORT bool_t xdr_view_mkdir_req_t(XDR *xdrs, view_mkdir_req_t *v);
KORVID_EXPORT bool_t xdr_view_readdir_req_t(XDR *xdrs, view_readdir_req_t *v);
KORVID_EXPORT bool_t xdr_view_readdir_ext_req_t(XDR *xdrs, view_readdir_ext_req_t *v);
KORVID_EXPORT bool_t xdr_view_invalidate_req_t(XDR *xdrs, view_invalidate_req_t *v);
KORVID_EXPORT bool_t xdr_view_change_mtype_req_t(XDR *xdrs, view_change_mtype_req_t *v);
KORVID_EXPORT bool_t xdr_view_change_oid_req_t(XDR *xdrs, view_change_oid_req_t *v);
KORVID_EXPORT bool_t xdr_view_gpath_req_t(XDR *xdrs, view_gpath_req_t *v);
KORVID_EXPORT bool_t xdr_view_getprop_req_t(XDR *xdrs, view_getprop_req_t *v);
KORVID_EXPORT bool_t xdr_view_eacl_rolemap_req_t(XDR *xdrs, view_eacl_rolemap_req_t *v);

/* Replies. */
KORVID_EXPORT bool_t xdr_view_null_reply_t(XDR *xdrs, view_null_reply_t *v);
KORVID_EXPORT bool_t xdr_view_dir_reply_t(XDR *xdrs, view_dir_reply_t *v);
KORVID_EXPORT bool_t xdr_view_dir_mod_reply_t(XDR *xdrs, view_dir_mod_reply_t *v);
KORVID_EXPORT bool_t xdr_view_root_reply_t(XDR *xdrs, view_root_reply_t *v);
KORVID_EXPORT bool_t xdr_view_lookup_reply_t(XDR *xdrs, view_lookup_reply_t *v);
KORVID_EXPORT bool_t xdr_view_getattr_reply_t(XDR *xdrs, view_getattr_reply_t *v);
KORVID_EXPORT bool_t xdr_view_readlink_reply_t(XDR *xdrs, view_readlink_reply_t *v);
KORVID_EXPORT bool_t xdr_view_create_reply_t(XDR *xdrs, view_create_reply_t *v);
KORVID_EXPORT bool_t xdr_view_symlink_reply_t(XDR *xdrs, view_symlink_reply_t *v);
KORVID_EXPORT bool_t xdr_view_readdir_reply_t(XDR *xdrs, view_readdir_reply_t *v);
KORVID_EXPORT bool_t xdr_view_readdir_ext_reply_t(XDR *xdrs, view_readdir_ext_reply_t *v);
KORVID_EXPORT bool_t xdr_view_cltxt_reply_t(XDR *xdrs, view_cltxt_reply_t *v);
KORVID_EXPORT bool_t xdr_view_gpath_reply_t(XDR *xdrs, view_gpath_reply_t *v);
KORVID_EXPORT bool_t xdr_view_getprop_reply_t(XDR *xdrs, view_getprop_reply_t *v);
KORVID_EXPORT bool_t xdr_view_eacl_rolemap_reply_t(XDR *xdrs, view_eacl_rolemap_reply_t *v);

/* Older reply forms. */
KORVID_EXPORT bool_t xdr_view_dir_v8_reply_t(XDR *xdrs, view_dir_v8_reply_t *v);
KORVID_EXPORT bool_t xdr_view_dir_mod_v8_reply_t(XDR *xdrs, view_dir_mod_v8_reply_t *v);
KORVID_EXPORT bool_t xdr_view_root_v8_reply_t(XDR *xdrs, view_root_v8_reply_t *v);
KORVID_EXPORT bool_t xdr_view_lookup_v8_reply_t(XDR *xdrs, view_lookup_v8_reply_t *v);
KORVID_EXPORT bool_t xdr_view_getattr_v8_reply_t(XDR *xdrs, view_getattr_v8_reply_t *v);
KORVID_EXPORT bool_t xdr_view_create_v8_reply_t(XDR *xdrs, view_create_v8_reply_t *v);
KORVID_EXPORT bool_t xdr_view_symlink_v8_reply_t(XDR *xdrs, view_symlink_v8_reply_t *v);

/* The codec library's version line ("%-*s %s (%s)\n", width 33, word
 * "libtarnxdr") on standard output, or into a caller's buffer (cut to size,
 * always terminated); the twin returns the full line's length. */
KORVID_EXPORT void tarn_xdr_print_version(void);
KORVID_EXPORT int tarn_xdr_format_version(char *buf, size_t size);

KORVID_EXTERN_C_END

#endif
