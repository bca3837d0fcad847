// Account answers shared between threads.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "nt/nt.h"
#include "nt_sec_fake_cache.h"
#include "support/test_support.h"

namespace
{

class NtAcctThreads : public korvid_test::SandboxTest
{
};

TEST_F(NtAcctThreads, OwnerAttributesOfOtherArgumentsNeverChangeARecordInUse)
{
    // Each thread asks with its own arguments and checks that the record it
    // holds still says what it asked for while the others ask.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([t, &wrong]() {
            DWORD mask = 0x100000u + static_cast<DWORD>(t);
            int deny = t % 2;
            for (int i = 0; i < 300; i++) {
                nt_security_attributes_t *sa = nt_owner_security_attributes(mask, deny);
                if (!sa) {
                    wrong++;
                    continue;
                }
                auto *sd = static_cast<const nt_owner_sd_t *>(sa->lpSecurityDescriptor);
                if (sd->access_mask != mask || sd->deny_network != deny || sd->owner_uid != geteuid())
                    wrong++;
            }
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(NtAcctThreads, RecordsAndTheProcessIdentityArePerThread)
{
    // Lookups on one thread never overwrite another thread's record, and the
    // once-computed answers agree.
    std::atomic<int> wrong{0};
    std::string account = nt_get_my_account_name() ? nt_get_my_account_name() : "";
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([t, &wrong, &account]() {
            const char *name = t % 2 ? "Everyone" : "BUILTIN\\Administrators";
            const char *expect = t % 2 ? "Everyone" : "BUILTIN\\Administrators";
            nt_group_t *mine = nt_getgrnam(name);
            for (int i = 0; i < 300; i++) {
                if (!mine || nt_getgrnam(name) != mine || strcmp(mine->name, expect) != 0)
                    wrong++;
                const char *me = nt_get_my_account_name();
                if ((me ? std::string(me) : std::string()) != account)
                    wrong++;
                void *groups[64];
                if (nt_get_my_group_sids(64, groups) < 1)
                    wrong++;
                if (nt_sid_to_uid(nt_get_well_known_sid(NT_WKSID_ADMINISTRATORS)) != 0x20220)
                    wrong++;
                if (i % 100 == 0)
                    nt_flush_caches();
            }
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(NtAcctThreads, CachesInstalledAndRemovedUnderLookups)
{
    // Installing and removing the table operations while other threads map
    // SIDs never gives a wrong id (the tables are never used half-closed).
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; t++) {
        readers.emplace_back([&]() {
            const void *admins = nt_get_well_known_sid(NT_WKSID_ADMINISTRATORS);
            while (!stop.load())
                if (nt_sid_to_uid(admins) != 0x20220)
                    wrong++;
        });
    }
    for (int i = 0; i < 200; i++) {
        nt_set_cache_ops(&nt_test::fake_cache_ops());
        nt_init_caches();
        nt_set_cache_ops(nullptr);
    }
    stop = true;
    for (auto &th : readers)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
