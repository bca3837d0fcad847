// A stand-in for the name-space service's tnagent_my_creds: the view database
// never links the name-space library, so its tests and tools supply this.
#include "tnadb_fake_ns.h"

#include <cstdlib>
#include <mutex>

#include "ns/tnagent_ns.h"

namespace {

std::mutex g_mutex;
bool g_set = false;
credutl_sid_credentials_t g_creds;

} // namespace

namespace tnadbtest {

void set_my_creds(const credutl_sid_credentials_t *creds)
{
    std::lock_guard<std::mutex> hold(g_mutex);
    g_set = creds != nullptr;
    if (creds != nullptr) g_creds = *creds;
}

} // namespace tnadbtest

const credutl_sid_credentials_t *tnagent_my_creds(void)
{
    std::lock_guard<std::mutex> hold(g_mutex);
    if (!g_set) {
        if (credutl_get_sid_credentials(&g_creds) != 0) std::abort();
        g_set = true;
    }
    return &g_creds;
}
