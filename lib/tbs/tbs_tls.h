// The tbs library's per-thread block.
#ifndef TBS_TLS_H
#define TBS_TLS_H

#include "ks/stg.h"
#include "tls_impl.h"

struct tbs_tls {
    void *tls_reserved;  // the thread layer's allocator word
    stg_area_t area;     // the thread's storage area
    char *status_text;   // 512-byte buffer of tbs_strerror, from the area
};

TLS_IMPL_DECLARE(tbs, struct tbs_tls)

#endif
