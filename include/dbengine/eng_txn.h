/* Transaction, log, activity-file, journal, currency-extras and auxiliary state
   of a task. OWNED BY THE TRANSACTION LAYER: fields are added here freely by
   that layer; the core only default-constructs it with the task block and
   destroys it with the block. Keep it default-constructible. */
#ifndef DBENGINE_ENG_TXN_H
#define DBENGINE_ENG_TXN_H

#include <cstdint>

struct engine_txn_state {
    int reserved = 0;
};

#endif
