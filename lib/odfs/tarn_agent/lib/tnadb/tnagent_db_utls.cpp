// Front end of the view database: operations that run in their own
// transaction.
#include "odfs/tnadb/tnagent_orla_utls.h"

// Held releases of build sessions live with the configuration records, which
// are not stored yet: nothing is held, so nothing is released.
int tarn_db_rm_build_session(uint32_t) { return 0; }
