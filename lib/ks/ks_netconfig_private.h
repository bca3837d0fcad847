/* Constant tables of the transport selection. */
#ifndef KS_NETCONFIG_PRIVATE_H
#define KS_NETCONFIG_PRIVATE_H

#include "ks/ks_netconfig.h"

/* Declares the two transport-selection tables and their row counts, which users need as loop
   bounds. */
#define KS_NETCONFIG_COUNT 4
#define KS_NETTYPE_NAME_COUNT 8

struct ks_nettype_name {
    /* Lookup key, paired with its KS_NETTYPE code. */
    const char *name;
    int type;
};

extern ks_netconfig ks_netconfig_table[KS_NETCONFIG_COUNT];
extern const ks_nettype_name ks_nettype_names[KS_NETTYPE_NAME_COUNT];

#endif
