// The well-known SIDs that are constants. Computed entries (the product
// group, the domains and their members, the logon SID) have count 0xff.
#include "nt_internal.h"

#define NT_WK(auth, n, ...) {NT_SID_REVISION, n, {0, 0, 0, 0, 0, auth}, {__VA_ARGS__}}
#define NT_WK_COMPUTED {0, 0xff, {0, 0, 0, 0, 0, 0}, {0}}

const nt_sid_t nt_well_known_sids[NT_WKSID_COUNT] = {
    NT_WK(1, 1, 0),          // 0 Everyone
    NT_WK_COMPUTED,          // 1 the product group
    NT_WK(3, 1, 0),          // 2 Creator Owner
    NT_WK(3, 1, 1),          // 3 Creator Group
    NT_WK(5, 2, 32, 544),    // 4 BUILTIN Administrators
    NT_WK(5, 1, 18),         // 5 Local System
    NT_WK(5, 1, 2),          // 6 Network
    NT_WK(5, 1, 3),          // 7 Batch
    NT_WK(5, 1, 4),          // 8 Interactive
    NT_WK(5, 1, 6),          // 9 Service
    NT_WK(5, 1, 11),         // 10 Authenticated Users
    NT_WK(2, 1, 0),          // 11 Local
    NT_WK_COMPUTED,          // 12 the account domain's Administrator
    NT_WK_COMPUTED,          // 13 Domain Admins
    NT_WK_COMPUTED,          // 14 the logon SID
    NT_WK_COMPUTED,          // 15 the account domain
    NT_WK(5, 1, 32),         // 16 the builtin domain
    NT_WK_COMPUTED,          // 17 the primary domain
    NT_WK(0, 1, 0),          // 18 Null
    NT_WK(5, 1, 7),          // 19 Anonymous
    NT_WK(5, 1, 8),          // 20 Proxy
    NT_WK(5, 1, 9),          // 21 Enterprise Domain Controllers
    NT_WK(5, 1, 10),         // 22 Self
    NT_WK(5, 1, 12),         // 23 Restricted
    NT_WK(5, 1, 13),         // 24 Terminal Server User
    NT_WK(5, 2, 32, 547),    // 25 BUILTIN Power Users
    NT_WK(0, 1, 0),          // 26 Null
};
