/* XDR codecs of the ks library's own types. Every codec takes the stream and
 * a pointer to the object, returns 1 on success and 0 on failure, and follows
 * the stream's direction (encode, decode, free). */
#ifndef KS_KS_XDR_H
#define KS_KS_XDR_H

#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>

#include <rpc/types.h>
#include <rpc/xdr.h>

#include "korvid_export.h"
#include "ks/credutl.h"
#include "ks/ks_timeval.h"
#include "ks/qvthread.h"
#include "ks/stg.h"
#include "ks/strutl.h"

KORVID_EXTERN_C_BEGIN

typedef char ks_char_t;
typedef unsigned char ks_byte_t;
typedef int32_t ks_boolean_t;
typedef int32_t ks_off32_t;
typedef uint32_t ks_uint32_t;
typedef int64_t ks_int64_t;
typedef uint64_t ks_uint64_t;
typedef int64_t ks_off64_t;

/* Address families in the library's own numbering. */
#define KS_ADDRFAMILY_INET 1
#define KS_ADDRFAMILY_INET6 2

/* Socket address record: the platform family, then the address. */
typedef struct sockaddr_storage ks_sockaddr_storage_t;

KORVID_EXPORT bool_t xdr_timeval(XDR *xdrs, ks_timeval_t *tv);
KORVID_EXPORT bool_t xdr_ks_char_t(XDR *xdrs, ks_char_t *c);
KORVID_EXPORT bool_t xdr_ks_byte_t(XDR *xdrs, ks_byte_t *b);
KORVID_EXPORT bool_t xdr_ks_boolean_t(XDR *xdrs, ks_boolean_t *b);
KORVID_EXPORT bool_t xdr_ks_off32_t(XDR *xdrs, ks_off32_t *v);
KORVID_EXPORT bool_t xdr_ks_uint32_t(XDR *xdrs, ks_uint32_t *v);
KORVID_EXPORT bool_t xdr_credutl_uid_t(XDR *xdrs, credutl_uid_t *v);
KORVID_EXPORT bool_t xdr_credutl_gid_t(XDR *xdrs, credutl_gid_t *v);
/* Two units, the high 32 bits first. */
KORVID_EXPORT bool_t xdr_ks_int64_t(XDR *xdrs, ks_int64_t *v);
KORVID_EXPORT bool_t xdr_ks_uint64_t(XDR *xdrs, ks_uint64_t *v);
KORVID_EXPORT bool_t xdr_ks_off64_t(XDR *xdrs, ks_off64_t *v);
/* One unit, always 0; a storage area never crosses the wire. */
KORVID_EXPORT bool_t xdr_stg_area_rpc_ptr_t(XDR *xdrs, stg_area_t *area);

/* Length (i32; 0 ends the record), kind (i32), length - 2 data bytes as
 * opaque. A length outside 2..34 fails. */
KORVID_EXPORT bool_t xdr_credutl_sid_t(XDR *xdrs, credutl_sid_t *sid);
KORVID_EXPORT bool_t xdr_credutl_credentials_t(XDR *xdrs, credutl_credentials_t *cred);
KORVID_EXPORT bool_t xdr_credutl_sid_credentials_t(XDR *xdrs, credutl_sid_credentials_t *cred);
KORVID_EXPORT bool_t xdr_credutl_whole_credentials_t(XDR *xdrs, credutl_whole_credentials_t *cred);
KORVID_EXPORT bool_t xdr_credutl_string_credentials_t(XDR *xdrs, credutl_string_credentials_t *cred);
KORVID_EXPORT bool_t xdr_credutl_whole_string_credentials_t(XDR *xdrs,
                                                            credutl_whole_string_credentials_t *cred);

KORVID_EXPORT bool_t xdr_sockaddr_in(XDR *xdrs, struct sockaddr_in *sin);
KORVID_EXPORT bool_t xdr_sockaddr_in6(XDR *xdrs, struct sockaddr_in6 *sin6);
KORVID_EXPORT bool_t xdr_ks_sockaddr_storage_t(XDR *xdrs, ks_sockaddr_storage_t *ss);

/* A canonical pathname through a pointer: the null-aware string form of
 * xdr_ez_string8 (length -1 for a null pointer), at most 1023 bytes,
 * allocated on the C heap when decoding into a null pointer, released in
 * the free direction. */
KORVID_EXPORT bool_t xdr_ks_canon_pname_p_t(XDR *xdrs, char **pname);

KORVID_EXPORT bool_t xdr_string_pointer(XDR *xdrs, char **strp, u_int maxlen);
KORVID_EXPORT bool_t xdr_strutl_flag_item_t(XDR *xdrs, strutl_flag_item_t *item);

/* Sends a local pointer as a small handle into a table of pointers that
 * lives in a counted heap block (capacity kept ahead of the slots). Slot 0
 * is never used: handle 0 stands for the null cursor. All table work runs
 * under the caller's mutex. */
KORVID_EXPORT bool_t xdr_ks_generic_cursor_t(XDR *xdrs, void **cursor, u_int *handle, void ***table,
                                             u_int *table_count, qvthread_mutex_t *mutex);
/* Releases a cursor table. */
KORVID_EXPORT void ks_generic_cursor_table_free(void ***table, u_int *table_count);

KORVID_EXTERN_C_END

#endif
