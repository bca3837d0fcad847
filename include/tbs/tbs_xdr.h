/* XDR codecs of the shared tbs records. Each codec has the standard XDR
 * filter form: stream and object (some take a user argument that they pass
 * on), 1 on success, 0 on failure, following the stream's direction. What a
 * failed decode left in the object is released by the same codec in free
 * mode (xdr_ez_free). */
#ifndef TBS_TBS_XDR_H
#define TBS_TBS_XDR_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <rpc/types.h>
#include <rpc/xdr.h>

#include "korvid_export.h"
#include "ks/ks_xdr.h"
#include "ks/xdr_ez.h"
#include "tbs/tbs_fstat.h"
#include "tbs/tbs_sid_acl.h"
#include "tbs/tbs_status.h"
#include "tbs/tbs_uuid.h"

KORVID_EXTERN_C_BEGIN

typedef uint32_t xid_t;
typedef uint32_t tbs_notify_delivery_mask_t;
typedef unsigned char tbs_byte_t;
typedef int32_t tbs_boolean_t;
typedef int32_t vob_mtype_t;
typedef int32_t tbs_text_mode_t;

#define TBS_HOSTNAME_MAX 63
#define TBS_NAME_MAX 255
#define TBS_PNAME_MAX 1023

typedef char tbs_hostname_t[TBS_HOSTNAME_MAX + 1];
typedef char tbs_name_t[TBS_NAME_MAX + 1];
typedef char tbs_pname_t[TBS_PNAME_MAX + 1];
typedef char *tbs_string_p_t;

/* A directory entry: two words and a name (at most 255 bytes). */
typedef struct tbs_dirent {
    uint32_t ino;
    uint32_t cookie;
    char *name;
} tbs_dirent_t;

/* Largest ACL a fragment sequence may announce. */
#define TBS_SID_ACL_MAX_ENTRIES 65536
/* Entries per fragment. */
#define TBS_SID_ACL_FRAGMENT_ENTRIES 50

/* Scalars and strings. */
KORVID_EXPORT bool_t xdr_xid_t(XDR *xdrs, xid_t *v);
KORVID_EXPORT bool_t xdr_pid_t(XDR *xdrs, pid_t *v);
KORVID_EXPORT bool_t xdr_in_addr(XDR *xdrs, struct in_addr *v);
KORVID_EXPORT bool_t xdr_tbs_notify_delivery_mask_t(XDR *xdrs, tbs_notify_delivery_mask_t *v);
KORVID_EXPORT bool_t xdr_tbs_byte_t(XDR *xdrs, tbs_byte_t *v);
KORVID_EXPORT bool_t xdr_tbs_boolean_t(XDR *xdrs, tbs_boolean_t *v);
KORVID_EXPORT bool_t xdr_tbs_status_t(XDR *xdrs, tbs_status_t *v);
/* u32; a size above 2^32 - 1 does not encode. */
KORVID_EXPORT bool_t xdr_size_t(XDR *xdrs, size_t *v);
KORVID_EXPORT bool_t xdr_tbs_dbid_t(XDR *xdrs, tbs_dbid_t *v);
KORVID_EXPORT bool_t xdr_tbs_ftype_t(XDR *xdrs, tbs_ftype_t *v);
KORVID_EXPORT bool_t xdr_tbs_fmode_t(XDR *xdrs, tbs_fmode_t *v);
KORVID_EXPORT bool_t xdr_vob_mtype_t(XDR *xdrs, vob_mtype_t *v);
KORVID_EXPORT bool_t xdr_tbs_text_mode_t(XDR *xdrs, tbs_text_mode_t *v);
KORVID_EXPORT bool_t xdr_tbs_acl_id_kind_t(XDR *xdrs, tbs_acl_id_kind_t *v);
KORVID_EXPORT bool_t xdr_tbs_acl_permission_set_t(XDR *xdrs, tbs_acl_permission_set_t *v);
/* ONE 32-bit unit: encoding fails outside the signed 32-bit range,
 * decoding sign-extends. */
KORVID_EXPORT bool_t korvid_xdr_int64(XDR *xdrs, int64_t *v);
KORVID_EXPORT bool_t xdr_time_t(XDR *xdrs, time_t *v);
/* Strings into arrays of 64, 256 and 1024 bytes. */
KORVID_EXPORT bool_t xdr_tbs_hostname_t(XDR *xdrs, char *v);
KORVID_EXPORT bool_t xdr_tbs_name_t(XDR *xdrs, char *v);
KORVID_EXPORT bool_t xdr_tbs_pname_t(XDR *xdrs, char *v);
/* Unbounded string through a pointer, allocated (C heap) on decode. */
KORVID_EXPORT bool_t xdr_tbs_string_p_t(XDR *xdrs, tbs_string_p_t *v);
KORVID_EXPORT bool_t xdr_server_exit_req(XDR *xdrs, void *v);
KORVID_EXPORT bool_t xdr_server_exit_reply(XDR *xdrs, int32_t *v);

/* Identifiers: four big-endian words, the second with time_hi_and_version
 * in its upper and time_mid in its lower half. */
KORVID_EXPORT bool_t xdr_tbs_uuid_t(XDR *xdrs, tbs_uuid_t *v);
KORVID_EXPORT bool_t xdr_tbs_oid_t(XDR *xdrs, tbs_oid_t *v);

/* File attributes. The stored form's size goes low word first. */
KORVID_EXPORT bool_t xdr_tbs_fstat_t(XDR *xdrs, tbs_fstat_t *v);
KORVID_EXPORT bool_t xdr_tbs_fstat_db_t(XDR *xdrs, tbs_fstat_db_t *v);

/* Directory entries. The entry's name buffer (at least 256 bytes) belongs
 * to the caller. In arrays, names live in one block of names_len bytes at
 * names_base and travel as offsets into it; every decoded offset must name
 * a terminated string inside the block. */
KORVID_EXPORT bool_t xdr_tbs_dirent_t(XDR *xdrs, tbs_dirent_t *v);
KORVID_EXPORT bool_t xdr_tbs_dirent_array(XDR *xdrs, tbs_dirent_t **array, char *names_base,
                                          u_int names_len, u_int *count, u_int max_count);

/* ACL identities and lists. */
KORVID_EXPORT bool_t xdr_tbs_sid_acl_id_t(XDR *xdrs, tbs_sid_acl_id_t *v);
KORVID_EXPORT bool_t xdr_tbs_acl_cooked_ent_t(XDR *xdrs, tbs_acl_cooked_ent_t *v);
KORVID_EXPORT bool_t xdr_tbs_acl_cooked_info_t(XDR *xdrs, tbs_acl_cooked_info_t *v);
/* A boolean TRUE for a null handle, else the whole list. */
KORVID_EXPORT bool_t xdr_tbs_sid_acl_h_t(XDR *xdrs, tbs_sid_acl_h_t *v);
/* The list in slices of at most 50 entries: boolean (TRUE for null), the
 * slice's count n, the total, then n entries from the cursor. The encoder
 * advances the cursor (0 again once the list is complete); the decoder
 * builds the list at cursor 0 and appends after, and leaves the cursor to
 * its caller. */
KORVID_EXPORT bool_t xdr_tbs_sid_acl_fragment_t(XDR *xdrs, u_int *cursor, tbs_sid_acl_h_t *v);

KORVID_EXTERN_C_END

#endif
