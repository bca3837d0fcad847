// The credutl group of the ks per-thread block, shared by the SID and
// credential code and the account name services.
#ifndef KS_CREDUTL_PRIVATE_H
#define KS_CREDUTL_PRIVATE_H

#include "ks/credutl_acct.h"
#include "ks/ks_tls.h"

struct credutl_pw_result {
    credutl_passwd_sid_t rec;
    char user[CREDUTL_ACCT_NAME_SIZE];
    char group[CREDUTL_ACCT_NAME_SIZE];
    char full_name[CREDUTL_ACCT_FULL_NAME_SIZE];
    char home[CREDUTL_ACCT_HOME_SIZE];
};

struct credutl_gr_result {
    credutl_group_sid_t rec;
    char name[CREDUTL_ACCT_NAME_SIZE];
};

struct credutl_thread {
    // Account and group records built from the platform and read from a
    // cache: one of each per thread.
    credutl_pw_result pw_platform, pw_cache;
    credutl_gr_result gr_platform, gr_cache;
    credutl_sid_t usid, gsid;
    char domain[64];
};
static_assert(sizeof(credutl_thread) <= sizeof(((ks_tls *)nullptr)->credutl.scratch), "credutl thread block fits");

// The groups of the process without the QUORVEL_GRP_LIMIT cut
// (credutl_acct.cpp).
int credutl_getgroups_unlimited(int n, credutl_sid_t *buffer);

inline credutl_thread *credutl_thread_block()
{
    return reinterpret_cast<credutl_thread *>(ks_tls_get()->credutl.scratch);
}

#endif
