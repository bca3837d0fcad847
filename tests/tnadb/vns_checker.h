// Checks the invariants of the VNS tables over the whole open view database:
// set memberships of every entry (by kind, scope and parent), an object
// record for every VNS record, both records of a directory version, the
// element set of versions, node ids within their VOB's counter, the owners
// and lengths of long names and texts, at most one view record, and no
// directory below itself.
#ifndef TNADB_VNS_CHECKER_H
#define TNADB_VNS_CHECKER_H

#include <string>

// Runs inside the calling thread's transaction when it holds one, else in a
// read transaction of its own. Gives one line per broken invariant, "" when
// the tables are sound. It moves the engine's currency.
std::string vns_check_invariants();

#endif
