/* Configuration records: how a derived object was built. The wire form in
 * formats 5 and 6 (format 6 widens result_obj_flags to 32 bits and the
 * non-lyra file size to 64), and the stored, compressed form. */
#ifndef TBS_TBS_CR_H
#define TBS_TBS_CR_H

#include <stdint.h>

#include <rpc/types.h>
#include <rpc/xdr.h>

#include "korvid_export.h"
#include "ks/ks_timeval.h"
#include "ks/stg.h"
#include "tbs/tbs_status.h"
#include "tbs/tbs_uuid.h"

KORVID_EXTERN_C_BEGIN

#define TBS_CR_FMT_4 4
#define TBS_CR_FMT_5 5
#define TBS_CR_FMT_6 6
#define TBS_CR_COMPRESSED_CURR_FORMAT 1

/* Record of the pair list: two strings and a word. */
typedef struct tbs_cr_pair {
    char *name;
    char *value;
    uint32_t word;
} tbs_cr_pair_t;

/* A file outside lyra that the build read. */
typedef struct tbs_cr_fs_predef {
    char *pname;
    char *ident;
    uint32_t result_obj_flags; /* 16 bits in format 5 */
    uint8_t byte1;
    uint8_t byte2;
    int64_t size;              /* 32 bits in format 5 */
    uint32_t word;
    int64_t time1;             /* one signed 32-bit unit on the wire */
    int64_t time2;
} tbs_cr_fs_predef_t;

/* Record of the object pair list: a string and two oids. */
typedef struct tbs_cr_obj_pair {
    char *name;
    tbs_oid_t oid1;
    tbs_oid_t oid2;
} tbs_cr_obj_pair_t;

/* A lyra object that the build used. */
typedef struct tbs_cr_mfs_obj_desc {
    tbs_oid_t oid;
    int64_t time;              /* one signed 32-bit unit on the wire */
    tbs_oid_t ver_oid;
    uint16_t half1;
    uint32_t result_obj_flags; /* 16 bits in format 5 */
    uint8_t byte1;
    uint8_t byte2;
    uint16_t half2;
    tbs_oid_t elem_oid;
    char *pname;
} tbs_cr_mfs_obj_desc_t;

/* Record of the tagged string list. */
typedef struct tbs_cr_tagged {
    char *text;
    uint32_t tag;
} tbs_cr_tagged_t;

/* The configuration record. Strings may be null (kept apart from empty);
 * list elements of the record lists are held through pointers. */
typedef struct tbs_cr {
    int32_t format_version;
    int64_t hdr_value;         /* one signed 32-bit unit on the wire */
    uint32_t hdr_word1;
    uint32_t hdr_word2;
    char *hdr_strings[5];
    tbs_uuid_t uuid1;
    tbs_uuid_t uuid2;
    char *hdr_string6;
    ks_timeval_t time;
    char *hdr_string7;
    uint32_t hdr_word3;
    u_int strings1_count;
    char **strings1;
    u_int pairs_count;
    tbs_cr_pair_t **pairs;
    u_int non_lyra_count;
    tbs_cr_fs_predef_t **non_lyra;
    u_int strings2_count;
    char **strings2;
    u_int obj_pairs_count;
    tbs_cr_obj_pair_t **obj_pairs;
    u_int lyra_objs_count;
    tbs_cr_mfs_obj_desc_t **lyra_objs;
    u_int tagged_count;
    tbs_cr_tagged_t **tagged;
} tbs_cr_t;

/* The stored form: format 1, and the output of compress_compress (method
 * byte, big-endian uncompressed length, tokens) of the record's encoding. */
typedef struct _tbs_cr_compressed {
    uint32_t format_version;
    uint32_t length;
    unsigned char *data;
} _tbs_cr_compressed_t;

/* Codecs. xdr_tbs_cr_t sets format_version with tbs_cr_get_fmt_vers before
 * encoding; decoding accepts formats 5 and 6 only. */
KORVID_EXPORT bool_t xdr_tbs_cr_t(XDR *xdrs, tbs_cr_t *cr);
KORVID_EXPORT bool_t xdr_tbs_cr_fs_predef_v6_t(XDR *xdrs, tbs_cr_fs_predef_t *f);
KORVID_EXPORT bool_t xdr_tbs_cr_fs_predef_t(XDR *xdrs, tbs_cr_fs_predef_t *f);
KORVID_EXPORT bool_t xdr_tbs_cr_mfs_obj_desc_v6_t(XDR *xdrs, tbs_cr_mfs_obj_desc_t *d);
KORVID_EXPORT bool_t xdr_tbs_cr_mfs_obj_desc_t(XDR *xdrs, tbs_cr_mfs_obj_desc_t *d);

/* 6 when a non-lyra file's size is 2^31 or more, or negative; else 5;
 * -1 when an object's flags do not fit in 16 bits (the record cannot be
 * encoded: xdr_tbs_cr_t fails). */
KORVID_EXPORT int tbs_cr_get_fmt_vers(const tbs_cr_t *cr);
KORVID_EXPORT int tbs_cr_is_supported_fmt(const int *format);

KORVID_EXPORT tbs_status_t tbs_cr_to_compressed(tbs_cr_t *cr, _tbs_cr_compressed_t **compressed);
/* Decodes into *cr (zeroed first; release with tbs_cr_free_cr_xdr). A stored
 * record of another compressed format gives 1001. */
KORVID_EXPORT tbs_status_t tbs_cr_compressed_to_cr(const _tbs_cr_compressed_t *compressed, tbs_cr_t *cr);
KORVID_EXPORT tbs_status_t tbs_cr_vx_to_cr_compressed(const _tbs_cr_compressed_t *compressed,
                                                      _tbs_cr_compressed_t **copy);
KORVID_EXPORT void tbs_cr_free_compressed_stg(_tbs_cr_compressed_t *compressed);

/* Deep copy whose parts come from the area (STG_AREA_HEAP: one heap block
 * each, released with tbs_cr_free_cr_stg). */
KORVID_EXPORT tbs_status_t tbs_cr_copy_cr(const tbs_cr_t *cr, stg_area_t area, tbs_cr_t *copy);
KORVID_EXPORT void tbs_cr_free_cr_stg(tbs_cr_t *cr);
KORVID_EXPORT void tbs_cr_free_cr_xdr(tbs_cr_t *cr);

KORVID_EXTERN_C_END

#endif
