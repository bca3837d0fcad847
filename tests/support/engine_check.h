// Consistency checker of an open engine database, for every test that
// opens one (the engine's crash tests among them).
#ifndef KORVID_TEST_ENGINE_CHECK_H
#define KORVID_TEST_ENGINE_CHECK_H

#include <string>

#include "dbengine/d_api.h"

namespace korvid_test {

// Consistency of the open database of the running task: own addresses, set
// counts and chains, keys against fields both ways, free chains, header next
// numbers. Empty when consistent, else the first problem found.
std::string engine_check(DB_TASK_S *task);

}  // namespace korvid_test

#endif
