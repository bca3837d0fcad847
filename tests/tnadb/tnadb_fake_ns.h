// The name-space service's credentials callback as the view database tests
// see it: the process's own SIDs unless a test sets others.
#ifndef TNADB_FAKE_NS_H
#define TNADB_FAKE_NS_H

#include "ks/credutl.h"

namespace tnadbtest {

// Makes tnagent_my_creds answer creds (null: the process's own again).
void set_my_creds(const credutl_sid_credentials_t *creds);

} // namespace tnadbtest

#endif
