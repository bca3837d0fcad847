/* The time of day as stored in records and sent on the wire: two signed
 * 32-bit words. Code works in 64-bit time and range-checks when it stores
 * into this record. */
#ifndef KS_KS_TIMEVAL_H
#define KS_KS_TIMEVAL_H

#include <stdint.h>

#define KS_TIMEVAL_DEFINED 1

typedef struct ks_timeval {
    int32_t tv_sec;  /* seconds since 1970-01-01 00:00:00 UTC */
    int32_t tv_usec; /* microseconds */
} ks_timeval_t;

#endif
