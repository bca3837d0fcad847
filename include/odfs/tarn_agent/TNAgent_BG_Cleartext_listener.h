// Completion listener of a background cleartext fetch: told once, after
// the fetch, whether it succeeded. Owned by the fetch object that carries it
// and deleted with it. The base's slots do nothing.
#ifndef ODFS_TARN_AGENT_TNAGENT_BG_CLEARTEXT_LISTENER_H
#define ODFS_TARN_AGENT_TNAGENT_BG_CLEARTEXT_LISTENER_H

#include <string>

class TNAgent_BG_Cleartext_listener {
public:
    virtual ~TNAgent_BG_Cleartext_listener() = default;
    virtual void on_success() {}
    virtual void on_failure(int status, const std::string &text)
    {
        (void)status;
        (void)text;
    }
};

#endif
