/*
 * Holds a recursive mutex from acquire until the object is destroyed; one object takes one mutex,
 * and without an acquire nothing is unlocked.
 */
#include "odfs/tarn_agent/TNAgent_Subsys_Lock.h"

#include <cassert>

#include "odfs/tarn_agent/TraceScope.h"

TNAgent_Subsys_Lock::~TNAgent_Subsys_Lock()
{
    if (m_mutex_p)
        m_mutex_p->unlock();
}

void TNAgent_Subsys_Lock::acquire(std::recursive_mutex *mutex)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_Subsys_Lock", "acquire");
    assert(m_mutex_p == NULL);
    m_mutex_p = mutex;
    ts.trace(4, "locking %lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(mutex)));
    mutex->lock();
}
