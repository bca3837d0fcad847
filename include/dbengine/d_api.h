/* Public calls of the engine's upper half: open and close, options and
   transactions, and the record, set, key and currency operations. Every call
   returns the engine status and leaves it in engine_status; the last two
   arguments are the task and the database number (CURR_DB for the current). */
#ifndef DBENGINE_D_API_H
#define DBENGINE_D_API_H

#include "dbengine/dbengine.h"
#include "dbengine/eng_lock.h"
#include "dbengine/eng_open.h"
#include "dbengine/eng_record.h"
#include "dbengine/eng_set.h"
#include "dbengine/eng_table.h"

#endif
