/* The RPC server's worker threads as a run-loop setting. */
#ifndef KS_RT_WORKERS_H
#define KS_RT_WORKERS_H

#include "korvid_export.h"

KORVID_EXTERN_C_BEGIN

/* A negative count changes nothing; 0 switches multithread mode off, any
 * other count on with that many workers, then starts them. 0, or 1 after
 * printing why. */
KORVID_EXPORT int rt_set_worker_threads(int count);
/* 0 with the count (0 in single-thread mode), or 1 after printing why. */
KORVID_EXPORT int rt_get_worker_threads(int *count);

KORVID_EXTERN_C_END

#endif
