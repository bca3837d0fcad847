/* nt platform library: every public header. */
#ifndef KORVID_NT_H
#define KORVID_NT_H

#include "nt/nt_types.h"
#include "nt/nt_core.h"
#include "nt/nt_env.h"
#include "nt/nt_unix.h"
#include "nt/ntregy.h"
#include "nt/nt_sid.h"
#include "nt/nt_domain.h"
#include "nt/nt_acct.h"
#include "nt/nt_cache.h"

#endif
