/* XDR codecs of the exchange records that arrive from the remote server in
 * the parts of its multipart replies: filters, encoders into a new buffer
 * and decoders from the received bytes. */
#ifndef ODFS_XDR_TARN_XDR_H
#define ODFS_XDR_TARN_XDR_H

#include <stdint.h>

#include <rpc/types.h>
#include <rpc/xdr.h>

#include "korvid_export.h"
#include "odfs/xdr/view_xdr.h"
#include "tbs/tbs_status.h"
#include "tbs/tbs_uuid.h"
#include "tbs/tbs_xdr.h"

KORVID_EXTERN_C_BEGIN

/* Encode buffer sizes: each leaves room beyond the record's largest wire
 * form. */
#define TARN_VSTAT_ENCODE_SIZE 1368
#define TARN_DIRENT_ENCODE_SIZE 444
#define TARN_SCOPE_ENCODE_SIZE 1188
#define TARN_SYNCELEMINFO_ENCODE_SIZE 3248

/* Size of the dirent's name field; a name takes at most one byte less, so
 * that a zeroed record keeps a terminated name. */
#define TARN_DIRENT_NAME_SIZE 256

typedef struct tarn_vstat {
    view_vstat_t vstat;
    bool_t checked_out;
    tbs_pname_t text; /* a symbolic link's target */
} tarn_vstat_t;

/* The extended directory entry's layout with a fixed name field. The name
 * travels with its length and no NUL; decoding writes namlen and the name's
 * bytes and nothing after them. */
typedef struct tarn_dirent {
    uint32_t fileid;
    uint32_t cookie;
    view_name_state_t name_state;
    uint32_t rule;
    tbs_oid_t elem_oid;
    vob_mtype_t elem_mtype;
    tbs_oid_t ver_oid;
    vob_mtype_t ver_mtype;
    uint16_t namlen;
    char name[TARN_DIRENT_NAME_SIZE];
    bool_t flag;
} tarn_dirent_t;

typedef struct tarn_scope {
    tbs_oid_t scope_oid;
    tbs_oid_t root_oid;
    tbs_pname_t name;
    uint32_t gn; /* the scope's view generation number */
} tarn_scope_t;

typedef struct tarn_synceleminfo {
    tbs_pname_t object_path;
    tbs_oid_t parent_oid;
    tbs_uuid_t replica_uuid;
    tbs_oid_t object_oid;
    tbs_pname_t prev_version_str;
    tbs_pname_t curr_version_str;
} tarn_synceleminfo_t;

/* Filters. */
KORVID_EXPORT bool_t do_xdr_tarn_vstat_t(XDR *xdrs, tarn_vstat_t *v);
/* Refuses a name longer than TARN_DIRENT_NAME_SIZE - 1 bytes both ways. */
KORVID_EXPORT bool_t do_xdr_tarn_dirent_t(XDR *xdrs, tarn_dirent_t *v);
KORVID_EXPORT bool_t do_xdr_tarn_scope_t(XDR *xdrs, tarn_scope_t *v);
KORVID_EXPORT bool_t do_xdr_tarn_synceleminfo_t(XDR *xdrs, tarn_synceleminfo_t *v);

/* Encoders: 0 with a buffer from stg_malloc (the caller frees it with
 * stg_free) and the encoded length; 1072 for a missing argument; 1062 when
 * memory runs out or the record does not encode (the buffer is then freed
 * and *buf left alone). */
KORVID_EXPORT tbs_status_t tarn_vstat_encode(const tarn_vstat_t *rec, u_int *len, char **buf);
KORVID_EXPORT tbs_status_t tarn_dirent_encode(const tarn_dirent_t *rec, u_int *len, char **buf);
KORVID_EXPORT tbs_status_t tarn_scope_encode(const tarn_scope_t *rec, u_int *len, char **buf);
KORVID_EXPORT tbs_status_t tarn_synceleminfo_encode(const tarn_synceleminfo_t *rec, u_int *len, char **buf);

/* Decoders: 0, 1072 for a missing record or data (nothing is read), 1001
 * when the bytes do not decode (the record is then partly filled). */
KORVID_EXPORT tbs_status_t tarn_vstat_decode(u_int len, const char *data, tarn_vstat_t *rec);
KORVID_EXPORT tbs_status_t tarn_dirent_decode(u_int len, const char *data, tarn_dirent_t *rec);
KORVID_EXPORT tbs_status_t tarn_scope_decode(u_int len, const char *data, tarn_scope_t *rec);
KORVID_EXPORT tbs_status_t tarn_synceleminfo_decode(u_int len, const char *data, tarn_synceleminfo_t *rec);
/* The length a vstat record's text (a link's target) travels with, whatever
 * the record can hold; 1001 when the bytes do not reach it. */
KORVID_EXPORT tbs_status_t tarn_vstat_text_length(u_int len, const char *data, u_int *text_len);

/* The same with the filter as an argument: the encoder takes the buffer
 * size (1072 when the size, filter or record is missing), the decoder the
 * filter first. */
KORVID_EXPORT tbs_status_t tarn_xdr_encode(u_int size, xdrproc_t codec, const void *rec, u_int *len, char **buf);
KORVID_EXPORT tbs_status_t tarn_xdr_decode(xdrproc_t codec, void *rec, u_int len, const char *data);

KORVID_EXTERN_C_END

#endif
