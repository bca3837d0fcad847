// Shared set-up of the identity tests: a sandbox whose registry points the
// host-data directory (and so the shared-memory backing files) into it.
#ifndef KS_IDENT_SUPPORT_H
#define KS_IDENT_SUPPORT_H

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "ks/shmem.h"
#include "nt/nt_acct.h"
#include "nt/ntregy.h"
#include "support/test_support.h"

namespace ks_ident_test {

class AreaTest : public korvid_test::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        unsetenv("KORVID_DEBUG_SHMEM_FILE");
        shmem_set_boot_time(0);
        ASSERT_EQ(0, ntregy_set_param(NTREGY_HostData, dir_.c_str(), nullptr));
    }
    void TearDown() override
    {
        free_areas();
        shmem_set_boot_time(0);
        SandboxTest::TearDown();
    }

public:
    // Closes both descriptors so the next use opens them again.
    static void free_areas()
    {
        shmem_area_t *a = nullptr;
        shmem_create_area(0, 1, &a);
        shmem_free_area(a);
        shmem_create_area(0, 0, &a);
        shmem_free_area(a);
    }

protected:
    std::string global_file() const { return dir_ + "/var/cache/QVshmemV3"; }
    std::string private_file() const
    {
        char sid[200] = "";
        nt_get_my_user_sid_str(sid, sizeof sid);
        return dir_ + "/var/cache/QVshmemV3." + sid;
    }
};

// Runs body in a forked child with freshly opened areas; true when the
// child returned true and exited normally.
inline bool in_child(const std::function<bool()> &body, bool reopen = true)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (reopen) {
            AreaTest::free_areas();
        }
        _exit(body() ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline tbs_uuid_t make_id(uint32_t n)
{
    tbs_uuid_t u;
    std::memset(&u, 0, sizeof u);
    u.time_low = 0x5eed0000u + n;
    u.node[5] = 0x42;
    return u;
}

inline uint32_t le32(const void *p)
{
    const uint8_t *b = static_cast<const uint8_t *>(p);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

} // namespace ks_ident_test

#endif
