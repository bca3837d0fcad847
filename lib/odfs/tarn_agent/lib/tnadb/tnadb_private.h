// Internals shared by the view database's sources.
#ifndef TNADB_PRIVATE_H
#define TNADB_PRIVATE_H

#include <cstdint>

#include "tls_impl.h"

// The per-thread block: the allocator's word, then two 32-bit words of which
// the second is the calling thread's transaction state.
struct tnadb_tls {
    void *tls_reserved;
    uint32_t tls_word0;
    uint32_t tls_db_trans_state;
};
TLS_IMPL_DECLARE(tnadb, struct tnadb_tls)

// Source word of the view database's assertions.
#define TNADB_ASSERT_SOURCE "tnagent_orla_utls"

// Commits the files the engine's own sync does not cover (its log, its
// activity file and the crs file) before the state may read "in sync".
int tna_db_sync_side_files(void);

// Catalogue shorthands.
const struct imsg_msg_table *tnadb_utls_msgs(void);
const struct imsg_msg_table *tnadb_orla_msgs(void);
const struct imsg_msg_table *tnadb_tbs_msgs(void);

#endif
