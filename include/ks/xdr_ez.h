/* Easy XDR helpers: null-aware strings (a null pointer travels as length -1),
 * counted arrays, vectors, references and pointers whose element codecs
 * receive a user argument. Decoding allocates with the C heap; release what
 * a decode allocated with xdr_ez_free. */
#ifndef KS_XDR_EZ_H
#define KS_XDR_EZ_H

#include <rpc/types.h>
#include <rpc/xdr.h>

#include "korvid_export.h"

KORVID_EXTERN_C_BEGIN

/* Element and record codecs are called as codec(stream, element, user_arg). */
typedef bool_t (*xdr_ez_proc_t)(XDR *xdrs, void *obj, void *user_arg);

/* maxlen -1: no maximum. */
KORVID_EXPORT bool_t xdr_ez_string8(XDR *xdrs, char **strp, int maxlen);
KORVID_EXPORT bool_t xdr_ez_wrapstring8(XDR *xdrs, char **strp);

KORVID_EXPORT bool_t xdr_ez_array(XDR *xdrs, void **arrp, u_int *countp, u_int maxcount,
                                  u_int elsize, xdrproc_t elproc, void *user_arg);
KORVID_EXPORT bool_t xdr_ez_parray(XDR *xdrs, void ***arrp, u_int *countp, u_int maxcount,
                                   u_int recsize, xdrproc_t recproc, void *user_arg);
KORVID_EXPORT bool_t xdr_ez_pvector(XDR *xdrs, void **arr, u_int count, u_int recsize,
                                    xdrproc_t recproc, void *user_arg);
KORVID_EXPORT bool_t xdr_ez_vector(XDR *xdrs, void *arr, u_int count, u_int elsize,
                                   xdrproc_t elproc, void *user_arg);
KORVID_EXPORT bool_t xdr_ez_reference(XDR *xdrs, void **recp, u_int recsize, xdrproc_t recproc,
                                      void *user_arg);
KORVID_EXPORT bool_t xdr_ez_pointer(XDR *xdrs, void **recp, u_int recsize, xdrproc_t recproc,
                                    void *user_arg);
/* Runs the codec over the record in free mode. */
KORVID_EXPORT void xdr_ez_free(void *rec, xdrproc_t proc, void *user_arg);

/* 1 when the stream can still supply bytes bytes: memory streams (this
 * library's and the standard ones) are checked against what is left; other
 * streams cannot tell and always answer 1. Decoders call it before they
 * allocate for a count or length read from the wire. */
KORVID_EXPORT int xdr_ez_room(XDR *xdrs, u_int bytes);

/* Calls a codec with the (stream, object, user argument) convention. */
KORVID_EXPORT bool_t xdr_ez_call(xdrproc_t proc, XDR *xdrs, void *obj, void *user_arg);

KORVID_EXTERN_C_END

#endif
