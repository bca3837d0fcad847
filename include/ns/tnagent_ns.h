/* Services of the name-space service that the view database calls. */
#ifndef NS_TNAGENT_NS_H
#define NS_TNAGENT_NS_H

#include "ks/credutl.h"

/* The agent process's SID credentials (user and group SIDs), read once; the
   process ends when they cannot be read. */
const credutl_sid_credentials_t *tnagent_my_creds(void);

#endif
