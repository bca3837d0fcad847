// The view database's VNS content of one VOB as sorted text lines, and the
// lines a complete read of a simulated server's view model would store: to
// compare a database with the model and with another run.
//
// One line per stored name, reached from the VOB's root directory version:
//   "<path>|mtype=<m>|oid=<oid>|elem=<oid>|type=<t>|mode=<octal>|size=<n>|gn=<gn>|text=<link text>"
// and a first line "/|root|oid=<oid>|elem=<oid>" for the root itself. Times
// and owners are left out (the agent sets them itself).
#ifndef KORVID_TESTS_SYNC_VNS_LINES_H
#define KORVID_TESTS_SYNC_VNS_LINES_H

#include <string>
#include <vector>

#include "sim/remote_sim.h"
#include "tbs/tbs_uuid.h"

namespace sync_test {

// depth: levels of directories below the root to list (1: the root's names
// only); negative for all. Empty when the VOB or its root is not stored.
std::vector<std::string> vns_lines(const tbs_uuid_t &vob, int depth = -1);

// The lines of the model's VOB (its uuid text); names a listing must not
// store ("", ".", "..", a "/" or a NUL inside) are left out.
std::vector<std::string> vns_model_lines(const korvid_sim::SimViewModel &model, const std::string &vob_uuid,
                                         int depth = -1);

// Lines of a that b lacks (for messages of subset checks).
std::vector<std::string> vns_lines_missing(const std::vector<std::string> &a, const std::vector<std::string> &b);

} // namespace sync_test

#endif
