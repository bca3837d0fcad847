// The name-space mutex: one recursive mutex, the outermost lock of the agent.
// Every ns_ entry point holds it for its whole call, view-database
// transactions, server requests and cleartext fetches included; every cache
// function checks that its caller holds it. A holder of a scoreboard entry,
// a directory lock stripe or the view-database mutex must not take it.
#ifndef NS_NS_MUTEX_H
#define NS_NS_MUTEX_H

#include "ks/pfm.h"

void ns_mutex_lock(void);
void ns_mutex_unlock(void);
// True when the calling thread holds the mutex.
bool ns_mutex_held(void);

// A cache function called without the mutex is a broken invariant: the
// process stops with the assertion's text.
#define NS_ASSERT_LOCKED() \
    (ns_mutex_held() ? (void)0 : pfm_assert_fail("name-space mutex held by the caller", __FILE__, __LINE__))

// Holds the mutex for a scope.
class ns_lock_guard {
public:
    ns_lock_guard() { ns_mutex_lock(); }
    ~ns_lock_guard() { ns_mutex_unlock(); }
    ns_lock_guard(const ns_lock_guard &) = delete;
    ns_lock_guard &operator=(const ns_lock_guard &) = delete;
};

#endif
