/* Record-marking XDR stream of RPC over stream transports: each record is a
 * sequence of fragments, each preceded by a 4-byte big-endian header whose
 * top bit marks the last fragment and whose low 31 bits give its length. */
#ifndef KS_KS_RPC_REC_H
#define KS_KS_RPC_REC_H

#include <rpc/types.h>
#include <rpc/xdr.h>

#include "korvid_export.h"

KORVID_EXTERN_C_BEGIN

/* Default size of a buffer asked for with fewer than 100 bytes. */
#define KS_XDRREC_DEFAULT_SIZE 4000

/* The read routine returns the number of bytes read (at most len), 0 when a
 * non-blocking source has nothing now, -1 when the source failed or ended.
 * The write routine returns the number of bytes written or -1. */
typedef int (*ks_xdrrec_read_fn)(void *handle, char *buf, int len);
typedef int (*ks_xdrrec_write_fn)(void *handle, char *buf, int len);

/* On memory exhaustion the stream has no operations (x_ops is null). */
KORVID_EXPORT void ks_xdrrec_create(XDR *xdrs, u_int sendsize, u_int recvsize, void *handle,
                                    ks_xdrrec_read_fn readit, ks_xdrrec_write_fn writeit);
/* Moves to the start of the next record. */
KORVID_EXPORT bool_t ks_xdrrec_skiprecord(XDR *xdrs);
/* 1 when the current record is exhausted and no more input is buffered. */
KORVID_EXPORT bool_t ks_xdrrec_eof(XDR *xdrs);
/* Closes the current record; with sendnow 0 it stays buffered until the
 * buffer fills or a later record is sent. */
KORVID_EXPORT bool_t ks_xdrrec_endofrecord(XDR *xdrs, bool_t sendnow);
/* Switches input to gathering whole records of at most maxrec bytes from a
 * non-blocking source. */
KORVID_EXPORT void ks_xdrrec_set_nonblock(XDR *xdrs, u_int maxrec);
/* Non-blocking input: gathers what is available; 1 when a whole record is
 * ready to decode. *died is set when the source ended, failed or sent a bad
 * or oversized record. */
KORVID_EXPORT bool_t ks_xdrrec_getrec(XDR *xdrs, int *died);

KORVID_EXTERN_C_END

#endif
