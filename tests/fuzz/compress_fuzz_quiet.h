// Silences the message layer once for a fuzz target: the decoders report
// every bad input, which would flood the run.
#ifndef KORVID_FUZZ_COMPRESS_QUIET_H
#define KORVID_FUZZ_COMPRESS_QUIET_H

#include "ks/imsg.h"

inline void compress_fuzz_quiet()
{
    static bool done = [] {
        imsg_append_proc_t procs[IMSG_NKINDS];
        for (auto &p : procs)
            p = imsg_append_proc_suppress;
        imsg_set_redirect_procs(procs, IMSG_NKINDS, nullptr);
        return true;
    }();
    (void)done;
}

#endif
