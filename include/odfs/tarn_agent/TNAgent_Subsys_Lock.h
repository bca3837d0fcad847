// A scoped holder of one channel mutex: acquire locks it, the destructor
// unlocks it.
#ifndef ODFS_TARN_AGENT_TNAGENT_SUBSYS_LOCK_H
#define ODFS_TARN_AGENT_TNAGENT_SUBSYS_LOCK_H

#include <mutex>

class TNAgent_Subsys_Lock {
public:
    TNAgent_Subsys_Lock() = default;
    ~TNAgent_Subsys_Lock();
    TNAgent_Subsys_Lock(const TNAgent_Subsys_Lock &) = delete;
    TNAgent_Subsys_Lock &operator=(const TNAgent_Subsys_Lock &) = delete;

    // The holder must be empty.
    void acquire(std::recursive_mutex *mutex);

    std::recursive_mutex *m_mutex_p = nullptr;
};

#endif
