// Shared set-up of the access-control list tests: fake platform accounts
// (CORP\alice, CORP\bob, CORP\carol; groups CORP\dev and CORP\ops) in a
// sandbox with its own shared-memory area, message capture and helpers.
#ifndef TBS_ACL_SUPPORT_H
#define TBS_ACL_SUPPORT_H

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>
#include <strings.h>

#include "ks/base_capture.h"
#include "ks/credutl_acct.h"
#include "ks/ident_support.h"
#include "ks/sysutl.h"
#include "nt/nt_acct.h"
#include "nt/nt_domain.h"
#include "nt/nt_sid.h"
#include "tbs/tbs_acl.h"
#include "tbs/tbs_acl_text.h"
#include "tbs/tbs_sid_acl.h"

namespace tbs_acl_test {

// Big-endian bytes of 32-bit words, for golden wire forms.
inline std::vector<uint8_t> words(std::initializer_list<uint32_t> ws)
{
    std::vector<uint8_t> out;
    for (uint32_t w : ws)
        for (int s = 24; s >= 0; s -= 8)
            out.push_back(uint8_t(w >> s));
    return out;
}

struct FakeAccount {
    const char *name; // as the platform names it
    int id;
    int group; // primary group id of a user; -1 for a group
};

// Ids of the account domain: its offset plus the RID of a user (1000 + 2 x n)
// or of a group (1001 + 2 x n).
constexpr int U(int n) { return int(NT_ID_OFFSET_ACCOUNT) + 1000 + 2 * n; }
constexpr int G(int n) { return int(NT_ID_OFFSET_ACCOUNT) + 1001 + 2 * n; }

inline const FakeAccount kAccounts[] = {
    {"CORP\\alice", U(1), G(10)}, {"CORP\\bob", U(2), G(10)}, {"CORP\\carol", U(3), G(11)},
    {"CORP\\dev", G(10), -1},     {"CORP\\ops", G(11), -1},
};

inline nt_passwd_t g_pw;
inline nt_group_t g_gr;
inline unsigned char g_group_sid[NT_SID_MAX_BYTES];

inline void sid_of(int id, unsigned char *out)
{
    void *sid = nullptr;
    ASSERT_EQ(0, nt_uid_to_sid(id, &sid));
    std::memcpy(out, sid, nt_sid_length(sid));
    nt_free_sid(sid);
}

// Accepts the qualified name or the short one, in any case.
inline const FakeAccount *by_name(const char *name, bool group)
{
    for (const FakeAccount &a : kAccounts) {
        if ((a.group < 0) != group)
            continue;
        const char *short_name = std::strchr(a.name, '\\') + 1;
        if (strcasecmp(a.name, name) == 0 || strcasecmp(short_name, name) == 0)
            return &a;
    }
    return nullptr;
}

inline const FakeAccount *by_sid(const void *sid, bool group)
{
    int id = nt_sid_to_uid(sid);
    for (const FakeAccount &a : kAccounts)
        if ((a.group < 0) == group && a.id == id)
            return &a;
    return nullptr;
}

inline void *fill_user(const FakeAccount *a)
{
    if (a == nullptr) {
        errno = ENOENT;
        return nullptr;
    }
    std::memset(&g_pw, 0, sizeof g_pw);
    std::snprintf(g_pw.name, sizeof g_pw.name, "%s", a->name);
    sid_of(a->id, g_pw.sid);
    sid_of(a->group, g_group_sid);
    g_pw.group_sid = g_group_sid;
    return &g_pw;
}

inline void *fill_group(const FakeAccount *a)
{
    if (a == nullptr) {
        errno = ENOENT;
        return nullptr;
    }
    std::memset(&g_gr, 0, sizeof g_gr);
    std::snprintf(g_gr.name, sizeof g_gr.name, "%s", a->name);
    sid_of(a->id, g_gr.sid);
    return &g_gr;
}

inline void *fake_getpwnam(const char *name) { return fill_user(by_name(name, false)); }
inline void *fake_getpwsid(const void *sid) { return fill_user(by_sid(sid, false)); }
inline void *fake_getgrnam(const char *name) { return fill_group(by_name(name, true)); }
inline void *fake_getgrsid(const void *sid) { return fill_group(by_sid(sid, true)); }

// The SID of a fake account, by its short name.
inline credutl_sid_t sid(const char *short_name)
{
    credutl_sid_t s = CREDUTL_SID_NOBODY;
    const FakeAccount *a = by_name(short_name, false);
    if (a == nullptr)
        a = by_name(short_name, true);
    EXPECT_NE(nullptr, a) << short_name;
    if (a == nullptr)
        return s;
    unsigned char raw[NT_SID_MAX_BYTES];
    sid_of(a->id, raw);
    credutl_nt_sid_to_sid(raw, &s);
    return s;
}

inline bool same(const credutl_sid_t &a, const credutl_sid_t &b) { return credutl_sid_eq(&a, &b) != 0; }

class AclTest : public ks_ident_test::AreaTest {
protected:
    void SetUp() override
    {
        AreaTest::SetUp();
        static const credutl_account_source_t source = {fake_getpwnam, fake_getpwsid, fake_getgrnam, fake_getgrsid};
        credutl_set_account_source(&source);
    }
    void TearDown() override
    {
        credutl_set_account_source(nullptr);
        AreaTest::TearDown();
    }
    ks_base_test::Capture capture_;
};

// Identities with their strings on the ks heap, freed at scope end.
struct Id {
    tbs_acl_id_t id;
    Id(tbs_acl_id_kind_t kind, const char *domain, const char *name)
    {
        id.kind = kind;
        id.domain = domain ? stg_strdup(domain) : nullptr;
        id.name = name ? stg_strdup(name) : nullptr;
    }
    ~Id() { tbs_acl_free_id(&id); }
    Id(const Id &) = delete;
    Id &operator=(const Id &) = delete;
    const tbs_acl_id_t *operator&() const { return &id; }
};

struct SidId {
    tbs_sid_acl_id_t id;
    SidId(tbs_acl_id_kind_t kind, const credutl_sid_t &s = CREDUTL_SID_NOBODY, const char *domain = nullptr,
          const char *name = nullptr)
    {
        id.kind = kind;
        id.domain = domain ? stg_strdup(domain) : nullptr;
        id.name = name ? stg_strdup(name) : nullptr;
        id.sid = s;
    }
    ~SidId() { tbs_sid_acl_free_id(&id); }
    SidId(const SidId &) = delete;
    SidId &operator=(const SidId &) = delete;
    const tbs_sid_acl_id_t *operator&() const { return &id; }
};

inline SidId role(const char *name) { return SidId(TBS_ACL_ID_KIND_ROLE, CREDUTL_SID_NOBODY, nullptr, name); }

} // namespace tbs_acl_test

#endif
