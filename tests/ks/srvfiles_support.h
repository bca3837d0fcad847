// Helpers of the server file-object tests: fixed SIDs, descriptor bytes,
// identity records and a child process running as an unprivileged user.
#ifndef KS_SRVFILES_SUPPORT_H
#define KS_SRVFILES_SUPPORT_H

#include <cstdlib>
#include <cstring>
#include <functional>
#include <grp.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "ks/credutl.h"
#include "ks/ntsd.h"
#include "nt/nt_sid.h"

namespace srvfiles_test {

// An existing system group stands in for the product group.
constexpr const char *kProductGroupName = "adm";
constexpr uid_t kNobody = 65534;

// A SID from its text; the test owns the bytes.
struct Sid {
    unsigned char bytes[NT_SID_MAX_BYTES] = {0};
    explicit Sid(const char *text)
    {
        void *sid = nullptr;
        if (nt_str_to_sid(text, &sid) == 0) {
            memcpy(bytes, sid, nt_sid_length(sid));
            nt_free_sid(sid);
        }
    }
    Sid() = default;
    const void *p() const { return bytes; }
    credutl_sid_t rec() const
    {
        credutl_sid_t r;
        credutl_nt_sid_to_sid(bytes, &r);
        return r;
    }
};

inline Sid uid_sid(uint32_t uid)
{
    Sid s;
    ntsd_uid_to_sid(uid, s.bytes);
    return s;
}

inline Sid gid_sid(uint32_t gid)
{
    Sid s;
    ntsd_gid_to_sid(gid, s.bytes);
    return s;
}

inline credutl_sid_credentials_t ids_of(const Sid &user, const Sid &group)
{
    credutl_sid_credentials_t ids;
    memset(&ids, 0, sizeof ids);
    ids.user = user.rec();
    ids.group = group.rec();
    return ids;
}

inline std::vector<unsigned char> hex(const char *text)
{
    std::vector<unsigned char> out;
    int hi = -1;
    for (const char *p = text; *p; p++) {
        int v;
        if (*p >= '0' && *p <= '9')
            v = *p - '0';
        else if (*p >= 'a' && *p <= 'f')
            v = *p - 'a' + 10;
        else
            continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<unsigned char>(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

// One ACE of a DACL, for comparing lists.
struct Ace {
    int type;
    int flags;
    uint32_t mask;
    std::string sid;
    bool operator==(const Ace &o) const
    {
        return type == o.type && flags == o.flags && mask == o.mask && sid == o.sid;
    }
};

inline std::string sid_text(const void *sid)
{
    char text[NT_SID_TEXT_BYTES] = "";
    nt_sid_to_str(sid, text, sizeof text);
    return text;
}

inline std::vector<Ace> aces_of(const void *sd)
{
    std::vector<Ace> out;
    const ntsd_acl_t *dacl = ntsd_dacl(sd, nullptr, nullptr);
    for (unsigned i = 0; dacl && i < dacl->count; i++) {
        const ntsd_ace_t *ace;
        ntsd_acl_get_ace(dacl, i, &ace);
        out.push_back({ace->type, ace->flags, ace->mask, sid_text(ntsd_ace_sid(ace))});
    }
    return out;
}

// Runs body in a child that has become uid and gid 65534; the child's exit
// status is body's result (0 for success), 99 when the drop failed.
inline int as_nobody(const std::function<int()> &body)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)
            _exit(99);
        _exit(body());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

} // namespace srvfiles_test

#endif
