// Accounts and groups over the password and group databases, the process's
// own identity, the product group and privilege.
#include "nt_internal.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

namespace
{

// User RIDs count up in twos from 1000 and group RIDs from 1001, so users get even numbers and
// groups odd ones and the two can never collide. Uid 1000 becomes 3000 and gid 1000 becomes 3001;
// resolve_sid undoes the same arithmetic, so both sides must change together.
const uint32_t kUserRidBase = 1000;
const uint32_t kGroupRidBase = 1001;
// Upper bound for the record buffer in db_call. Growth by four from 1024 lands exactly on it:
// 1024, 4096, 16384, 65536, 262144, 1048576.
const size_t kMaxDbBuffer = 1u << 20;
// Bit in the InstallConfiguration value that says the stored group name is in the encoded form.
// stored_qvgroup_name tests it and nt_encode_qvgroup_name flips it.
const DWORD kEncodedGroupName = 0x800;
const DWORD kErrorInvalidGroupName = 1209;
const DWORD kErrorNoneMapped = 1332;
const DWORD kErrorInternal = 1359;

// Runs body; an allocation failure inside becomes ENOMEM and `failed`.
template <typename T, typename F> T guarded(T failed, F body)
{
    try {
        // Only an allocation failure is turned into a result here; another exception type would
        // pass straight through to the caller.
        return body();
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return failed;
    }
}

// ---- The account databases -------------------------------------------

struct db_user {
    std::string name;
    std::string gecos;
    std::string dir;
    uid_t uid = 0;
    gid_t gid = 0;
};

// The part of a group record that the lookups need. The member list is not copied, since group
// membership is asked of getgroups and getgrouplist instead.
struct db_group {
    std::string name;
    gid_t gid = 0;
};

// 1 found, 0 definitely absent, -1 on a failed lookup (errno set).
int classify(int rc, const void *found)
{
    // The _r functions return their error number rather than setting errno, and return 0 with a
    // null result pointer when there is simply no such record.
    if (rc == 0)
        return found ? 1 : 0;
    // These two codes are also taken as a plain "no such account", so callers go on to the next
    // database or spelling instead of reporting a failure.
    if (rc == ENOENT || rc == ESRCH)
        return 0;
    errno = rc;
    return -1;
}

// A reentrant database call with a buffer that grows until the record
// fits; fill copies the record out before the buffer goes.
template <typename Rec, typename Call, typename Fill> int db_call(Call call, Fill fill)
{
    std::vector<char> buf(1024);
    for (;;) {
        Rec rec;
        Rec *found = nullptr;
        int rc = call(&rec, buf.data(), buf.size(), &found);
        // ERANGE means the record did not fit. Once the buffer has reached kMaxDbBuffer the code
        // falls through to classify, which turns the ERANGE into -1 with errno set, so an
        // oversized record cannot loop for ever.
        if (rc == ERANGE && buf.size() < kMaxDbBuffer) {
            buf.resize(buf.size() * 4);
            continue;
        }
        int r = classify(rc, found);
        if (r == 1)
            fill(rec);
        return r;
    }
}

// Looks up by name when name is not null and by uid otherwise; the key that is not used is
// ignored. out is written only when the result is 1, with null text fields turned into empty
// strings.
int user_lookup(const char *name, uid_t uid, db_user &out)
{
    return db_call<struct passwd>(
        [&](struct passwd *pw, char *buf, size_t size, struct passwd **found) {
            return name ? getpwnam_r(name, pw, buf, size, found)
                        : getpwuid_r(uid, pw, buf, size, found);
        },
        [&](const struct passwd &pw) {
            out.name = pw.pw_name ? pw.pw_name : "";
            out.gecos = pw.pw_gecos ? pw.pw_gecos : "";
            out.dir = pw.pw_dir ? pw.pw_dir : "";
            out.uid = pw.pw_uid;
            out.gid = pw.pw_gid;
        });
}

// The group twin of user_lookup: a non-null name decides the search and gid is then ignored. out
// changes only on a result of 1.
int group_lookup(const char *name, gid_t gid, db_group &out)
{
    return db_call<struct group>(
        [&](struct group *gr, char *buf, size_t size, struct group **found) {
            return name ? getgrnam_r(name, gr, buf, size, found)
                        : getgrgid_r(gid, gr, buf, size, found);
        },
        [&](const struct group &gr) {
            out.name = gr.gr_name ? gr.gr_name : "";
            out.gid = gr.gr_gid;
        });
}

// ---- SIDs of ids -------------------------------------------------------

bool account_member_sid(uint64_t rid, nt_sid_t &out)
{
    // The bound keeps the RID within one 32-bit sub-authority. For users the last uid that fits is
    // 2147483147, giving RID 4294967294; a larger id has no SID and callers must handle the false.
    // out is untouched in that case.
    const void *domain = nt_get_account_domain_sid();
    if (!domain || rid > 0xFFFFFFFFu)
        return false;
    memcpy(&out, domain, nt_sid_length(domain));
    // A member's SID is the account domain's SID with one more sub-authority at the end, so the
    // count grows by one as the RID is stored.
    out.sub_authority[out.sub_authority_count++] = static_cast<uint32_t>(rid);
    return true;
}

bool user_sid(uid_t uid, nt_sid_t &out)
{
    // The ull factor makes the sum 64 bits wide. In 32 bits a large uid would wrap round to some
    // other account's RID before account_member_sid could reject it.
    return account_member_sid(kUserRidBase + 2ull * uid, out);
}

bool group_sid(gid_t gid, nt_sid_t &out)
{
    return account_member_sid(kGroupRidBase + 2ull * gid, out);
}

// The RID of a SID of the account domain; false for other SIDs.
bool account_rid(const void *sid, uint32_t *rid)
{
    const void *domain = nt_get_account_domain_sid();
    size_t dn = nt_sid_length(domain);
    // A member SID is exactly one sub-authority, four bytes, longer than the domain's. The
    // comparison starts at byte 2 because the first two bytes hold the revision and the
    // sub-authority count, and the count has to differ by one. The domain's own SID therefore does
    // not pass.
    if (!dn || nt_sid_length(sid) != dn + 4 ||
        memcmp(static_cast<const uint8_t *>(sid) + 2, static_cast<const uint8_t *>(domain) + 2,
               dn - 2) != 0)
        return false;
    *rid = nt_sid_rid(sid);
    return true;
}

// ---- Resolving names and SIDs ------------------------------------------

struct account {
    nt_sid_t sid = {};
    std::string name;
    std::string domain;
    int type = 0;
    bool is_user = false; // user holds the database record
    db_user user;
};

// Which database resolve_account asks first when a bare name could be a user or a group. It sets
// the order only: the other database is still tried, so callers must check the resulting type.
enum prefer { PREFER_USER, PREFER_GROUP };

bool group_like(int type)
{
    return type == NT_SID_TYPE_GROUP || type == NT_SID_TYPE_ALIAS ||
           type == NT_SID_TYPE_WELL_KNOWN_GROUP;
}

void set_sid(account &out, const void *sid)
{
    // Clearing first leaves zeros behind a short SID, so no bytes of an earlier, longer one remain
    // when the whole structure is copied.
    out.sid = nt_sid_t{};
    memcpy(&out.sid, sid, nt_sid_length(sid));
}

// Maps a SID to an account: 1 found, 0 unknown with errno ENOENT, -1 on an invalid SID or a failed
// database lookup. It tries the well-known table, then the account domain itself, and last the RID
// arithmetic followed by a database query, so an id without a record counts as unknown.
int resolve_sid(const void *sid, account &out)
{
    if (!nt_sid_is_valid(sid)) {
        errno = EINVAL;
        return -1;
    }
    for (size_t i = 0; i < nt_well_known_name_count; i++) {
        const nt_well_known_name &w = nt_well_known_names[i];
        if (nt_sid_equal(sid, &nt_well_known_sids[w.index])) {
            set_sid(out, sid);
            out.name = w.name;
            out.domain = w.domain;
            out.type = w.type;
            return 1;
        }
    }
    const char *domain_name = nt_get_account_domain_name();
    if (nt_sid_equal(sid, nt_get_account_domain_sid())) {
        set_sid(out, sid);
        out.name = domain_name;
        out.domain = domain_name;
        out.type = NT_SID_TYPE_DOMAIN;
        return 1;
    }
    uint32_t rid = 0;
    // RIDs below 1000 are not produced by user_sid or group_sid. Rejecting them here also keeps
    // the unsigned subtractions below from wrapping.
    if (!account_rid(sid, &rid) || rid < kUserRidBase) {
        errno = ENOENT;
        return 0;
    }
    int r;
    // The parity tells users from groups. RID 3000 gives 2000, even, so uid 1000; RID 3001 gives
    // 2001, odd, so gid (3001 - 1001) / 2 = 1000.
    if ((rid - kUserRidBase) % 2 == 0) {
        r = user_lookup(nullptr, static_cast<uid_t>((rid - kUserRidBase) / 2), out.user);
        if (r == 1) {
            out.name = out.user.name;
            out.type = NT_SID_TYPE_USER;
            out.is_user = true;
        }
    } else {
        db_group g;
        r = group_lookup(nullptr, static_cast<gid_t>((rid - kGroupRidBase) / 2), g);
        if (r == 1) {
            out.name = g.name;
            out.type = NT_SID_TYPE_GROUP;
        }
    }
    if (r == 0)
        errno = ENOENT;
    // The SID and domain are filled in only after the database has confirmed the id, so on 0 or -1
    // the account must not be used.
    if (r != 1)
        return r;
    set_sid(out, sid);
    out.domain = domain_name;
    return 1;
}

// Resolves a name without a domain part against the account domain: the domain's own name first,
// then both databases in the order p asks for. Returns 1, 0 or -1 like resolve_sid.
int resolve_account(const std::string &name, prefer p, account &out)
{
    const char *domain_name = nt_get_account_domain_name();
    if (!domain_name) {
        errno = EIO;
        return -1;
    }
    if (nt_strcasecmp(name.c_str(), domain_name) == 0) {
        set_sid(out, nt_get_account_domain_sid());
        out.name = domain_name;
        out.domain = domain_name;
        out.type = NT_SID_TYPE_DOMAIN;
        return 1;
    }
    int failed = 0;
    for (int round = 0; round < 2; round++) {
        // With PREFER_USER round 0 asks for the user and round 1 for the group; with PREFER_GROUP
        // both comparisons turn round and the group comes first.
        bool want_user = (round == 0) == (p == PREFER_USER);
        int r;
        if (want_user) {
            r = user_lookup(name.c_str(), 0, out.user);
            // A record whose id is too large for a RID does not count as a hit. The loop then
            // moves on to the other database.
            if (r == 1 && user_sid(out.user.uid, out.sid)) {
                out.name = out.user.name;
                out.type = NT_SID_TYPE_USER;
                out.is_user = true;
                out.domain = domain_name;
                return 1;
            }
        } else {
            db_group g;
            r = group_lookup(name.c_str(), 0, g);
            if (r == 1 && group_sid(g.gid, out.sid)) {
                out.name = g.name;
                out.type = NT_SID_TYPE_GROUP;
                out.domain = domain_name;
                return 1;
            }
        }
        // An error in one database is only remembered, because the other may still have the name.
        // If neither does, the error is reported instead of "absent", since the name may well
        // exist where the lookup failed.
        if (r < 0)
            failed = errno;
    }
    if (failed) {
        errno = failed;
        return -1;
    }
    errno = ENOENT;
    return 0;
}

// Scans the table of well-known names without regard to case. With no domain given, the first
// entry with that name wins whatever its domain. It leaves errno alone on a miss, so the caller
// must set it.
int resolve_well_known(const std::string &domain, bool has_domain, const std::string &name,
                       account &out)
{
    for (size_t i = 0; i < nt_well_known_name_count; i++) {
        const nt_well_known_name &w = nt_well_known_names[i];
        if (has_domain && nt_strcasecmp(domain.c_str(), w.domain) != 0)
            continue;
        if (nt_strcasecmp(name.c_str(), w.name) != 0)
            continue;
        set_sid(out, &nt_well_known_sids[w.index]);
        out.name = w.name;
        out.domain = w.domain;
        out.type = w.type;
        return 1;
    }
    return 0;
}

// One name, bare or "DOMAIN\name", without any prefixing.
int resolve_name(const std::string &input, prefer p, account &out)
{
    size_t slash = input.find('\\');
    bool has_domain = slash != std::string::npos;
    std::string domain = has_domain ? input.substr(0, slash) : std::string();
    std::string name = has_domain ? input.substr(slash + 1) : input;
    // An empty name, as in "DOMAIN\", or a second backslash cannot name an account.
    if (name.empty() || name.find('\\') != std::string::npos) {
        errno = ENOENT;
        return 0;
    }
    // Well-known names are tried before the databases, so a local user or group of the same name
    // cannot take their place.
    if (resolve_well_known(domain, has_domain, name, out))
        return 1;
    const char *domain_name = nt_get_account_domain_name();
    // An explicit domain must be the account domain. An empty one, as in "\name", is still an
    // explicit domain and does not mean the local machine.
    if (has_domain && !(domain_name && nt_strcasecmp(domain.c_str(), domain_name) == 0)) {
        errno = ENOENT; // no other domain is known here
        return 0;
    }
    return resolve_account(name, p, out);
}

// ---- Process-wide answers ------------------------------------------------

// Values computed once and read without the lock. nt_flush_caches retires
// them: a caller may still hold one, so they are kept, not freed.
struct retired_list {
    std::vector<void *> items;
    ~retired_list()
    {
        // This runs at process exit, when the retired values are finally released. They come from
        // malloc, calloc or strdup, so plain free fits.
        for (void *p : items)
            free(p);
    }
};
retired_list g_retired;

// The acquire load pairs with the release store in publish: a reader that sees the pointer also
// sees everything written to the object before it was published.
template <typename T> T *load(T *const &slot)
{
    return __atomic_load_n(&slot, __ATOMIC_ACQUIRE);
}

// Publishes value in slot unless another thread did; returns the winner.
template <typename T> T *publish(T *&slot, T *value)
{
    // Takes ownership of value, which must come from the malloc family and be complete, since
    // readers look at it without the lock. If another thread was first, value is freed, so callers
    // must go on with the returned pointer and not their own.
    nt_lock_guard guard;
    if (slot) {
        free(value);
        return slot;
    }
    __atomic_store_n(&slot, value, __ATOMIC_RELEASE);
    return value;
}

// Empties a slot and keeps the old value for readers that may still use it. The caller must hold
// the lock, because g_retired is a plain vector with no protection of its own.
template <typename T> void retire(T *&slot)
{
    T *old = slot;
    __atomic_store_n(&slot, static_cast<T *>(nullptr), __ATOMIC_RELEASE);
    if (old) {
        try {
            g_retired.items.push_back(old);
        } catch (const std::bad_alloc &) {
            // Leaked rather than freed under a reader.
        }
    }
}

// The registry switches that steer lookup_name and fill_passwd, read once and kept until
// nt_flush_caches.
struct lookup_settings {
    bool prefix;
    bool only_fq;
    bool no_gecos;
    char domain[65];
};
lookup_settings *g_settings;
char *g_my_account_name;
char *g_qvgroup_name;
nt_sid_t *g_qvgroup_sid;
nt_sid_t *g_env_primary;
// Says that g_env_primary has been worked out, even if the answer was null. Without it a process
// with no usable variable would resolve it again on every call.
bool g_env_primary_known; // under the lock: unset or unknown is an answer too
// The resolved groups of QUORVEL_GROUPS. pointers[i] refers to sids[i] in the same block, so the
// structure must not be copied or moved once it is filled.
struct env_groups {
    int count;
    const void *pointers[NT_ACCT_ENV_GROUPS_MAX];
    nt_sid_t sids[NT_ACCT_ENV_GROUPS_MAX];
};
env_groups *g_env_groups;

DWORD read_dword(int row)
{
    DWORD v = 0;
    // A value that cannot be read counts as 0, so each switch below has to be written so that 0
    // means its default.
    if (ntregy_get_param(row, sizeof v, &v, nullptr) != 0)
        return 0;
    return v;
}

const lookup_settings &settings()
{
    lookup_settings *s = load(g_settings);
    if (s)
        return *s;
    auto *fresh = static_cast<lookup_settings *>(calloc(1, sizeof(lookup_settings)));
    static const lookup_settings fallback = {true, false, false, "UNKNOWN"};
    // When memory is short the built-in defaults are returned but not published, so a later call
    // tries the registry again.
    if (!fresh)
        return fallback;
    // With the values absent this gives prefixing on, unqualified lookup allowed and gecos used.
    // The gecos switch differs from the others in that only exactly 1 sets it; 2 leaves gecos in
    // use.
    fresh->prefix = read_dword(NTREGY_DisableDomainPrefix) == 0;
    fresh->only_fq = read_dword(NTREGY_LookupOnlyFqNames) != 0;
    fresh->no_gecos = read_dword(NTREGY_DisableGecos) == 1;
    const char *d = nt_get_account_domain_name();
    snprintf(fresh->domain, sizeof fresh->domain, "%s", d && d[0] ? d : "UNKNOWN");
    return *publish(g_settings, fresh);
}

// Name lookup with the domain prefixing rules; the qualified name out.
int lookup_name(const char *name, prefer p, account &out, std::string *qualified)
{
    if (!name || !name[0]) {
        errno = ENOENT;
        return 0;
    }
    const lookup_settings &s = settings();
    std::string bare(name);
    int r = 0;
    bool tried = false;
    if (s.prefix && bare.find('\\') == std::string::npos) {
        r = resolve_name(std::string(s.domain) + "\\" + bare, p, out);
        // The prefixed result stands if it was a hit or an error; only a clean miss leads to the
        // bare name, and not even that when only_fq is set. This second try is what finds a bare
        // well-known name whose domain is not the prefix.
        tried = r != 0 || s.only_fq;
    }
    if (!tried)
        r = resolve_name(bare, p, out);
    // The qualified name is built from what was resolved, not from the input, so it carries the
    // spelling of the database or table.
    if (r == 1 && qualified)
        *qualified = out.domain.empty() ? out.name : out.domain + "\\" + out.name;
    return r;
}

void copy_text(char *dst, size_t size, const std::string &src)
{
    // Cuts the text to leave room for the terminator. size must be at least 1, as size - 1 would
    // wrap at zero.
    size_t n = src.size() < size - 1 ? src.size() : size - 1;
    memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

// The full name: the gecos text before the first stop character, trimmed.
std::string full_name_of(const std::string &gecos)
{
    // Without a stop character find_first_of gives npos, and substr then takes the whole text.
    std::string s = gecos.substr(0, gecos.find_first_of(nt_gecos_stops));
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return std::string();
    size_t e = s.find_last_not_of(" \t");
    // For "  ab c " b is 2 and e is 5, so four characters remain: "ab c". Blanks inside the name
    // are kept.
    return s.substr(b, e - b + 1);
}

// The thread's record of a kind, allocated on first use.
void *thread_record(void **slot, size_t bytes)
{
    nt_thread_block_t *block = nt_thread_block();
    if (!block) {
        errno = ENOMEM;
        return nullptr;
    }
    // The slot lives in the thread's block and is reused by later calls, so a record handed out
    // earlier is overwritten by the next lookup of the same kind on that thread.
    if (!*slot)
        *slot = nt_thread_alloc(block, bytes);
    if (!*slot)
        errno = ENOMEM;
    return *slot;
}

// Builds the thread's passwd record from a resolved user. kind 0 is the record for lookups by name
// and 1 the one for lookups by SID, so a result of nt_getpwnam survives a call of nt_getpwsid. The
// account must have its database record in user.
nt_passwd_t *fill_passwd(const account &a, int kind)
{
    nt_thread_block_t *block = nt_thread_block();
    if (!block) {
        errno = ENOMEM;
        return nullptr;
    }
    std::string qualified = a.domain + "\\" + a.name;
    // If "DOMAIN\name" is too long the bare name is used instead; only a bare name that is itself
    // too long fails.
    const std::string &name = qualified.size() < NT_ACCT_NAME_BYTES ? qualified : a.name;
    if (name.size() >= NT_ACCT_NAME_BYTES) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    // The length checks come before this point on purpose: a name that is refused leaves the
    // thread's previous record intact.
    void **slot = kind == 0 ? &block->pw_by_name : &block->pw_by_sid;
    auto *rec = static_cast<nt_passwd_t *>(thread_record(slot, sizeof(nt_passwd_t)));
    if (!rec)
        return nullptr;
    // The primary group of the previous record of this kind goes now.
    nt_thread_free(block, block->pw_group_sid[kind]);
    block->pw_group_sid[kind] = nullptr;
    memset(rec, 0, sizeof *rec);
    copy_text(rec->name, sizeof rec->name, name);
    memcpy(rec->sid, &a.sid, nt_sid_length(&a.sid));
    nt_sid_t group = {};
    // The primary group is optional. If the gid has no SID or the copy cannot be allocated,
    // group_sid stays null from the memset and the record is still returned.
    if (group_sid(a.user.gid, group)) {
        void *g = nt_thread_alloc(block, NT_SID_MAX_BYTES);
        if (g) {
            memcpy(g, &group, nt_sid_length(&group));
            block->pw_group_sid[kind] = g;
            rec->group_sid = g;
        }
    }
    // The no_gecos switch holds back the database's home directory as well as the full name. An
    // overlong full name is cut, but an overlong home is left empty, because a cut path would
    // point to a different directory.
    if (!settings().no_gecos) {
        copy_text(rec->full_name, sizeof rec->full_name, full_name_of(a.user.gecos));
        if (a.user.dir.size() < sizeof rec->home)
            copy_text(rec->home, sizeof rec->home, a.user.dir);
    }
    // For the process's own user, the directory that nt_get_my_homedir finds, HOME first, replaces
    // the database's. This happens even with no_gecos set.
    if (a.user.uid == geteuid()) {
        char home[NT_ACCT_HOME_BYTES];
        if (nt_get_my_homedir(home, sizeof home))
            memcpy(rec->home, home, sizeof home);
    }
    return rec;
}

// The group counterpart of fill_passwd, with the same two kinds. There is no fallback to the bare
// name here: a qualified name that does not fit ends in ENAMETOOLONG, before the thread's old
// record is touched.
nt_group_t *fill_group(const account &a, int kind)
{
    nt_thread_block_t *block = nt_thread_block();
    if (!block) {
        errno = ENOMEM;
        return nullptr;
    }
    std::string name = a.domain.empty() ? a.name : a.domain + "\\" + a.name;
    if (name.size() >= NT_ACCT_NAME_BYTES) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    void **slot = kind == 0 ? &block->gr_by_name : &block->gr_by_sid;
    auto *rec = static_cast<nt_group_t *>(thread_record(slot, sizeof(nt_group_t)));
    if (!rec)
        return nullptr;
    memset(rec, 0, sizeof *rec);
    copy_text(rec->name, sizeof rec->name, name);
    memcpy(rec->sid, &a.sid, nt_sid_length(&a.sid));
    return rec;
}

// A group named by the environment or the registry: a name (through the
// user's name cache) or the "S-" text of a known group.
bool resolve_group_text(const std::string &text, nt_sid_t &out)
{
    // Text that begins with a capital "S-" is only ever read as a SID and never looked up as a
    // name. The test is case-sensitive, so "s-1-5" goes the name way.
    if (text.compare(0, 2, "S-") != 0) {
        unsigned char key[NT_ACCT_NAME_BYTES] = {};
        // The cache key is the name padded with zeros to a fixed size, with at least one zero at
        // its end. A longer name is still resolved, only without the cache.
        bool keyed = text.size() < sizeof key;
        if (keyed) {
            memcpy(key, text.data(), text.size());
            unsigned char value[NT_SID_MAX_BYTES];
            if (nt_cache_lookup(NT_CACHE_NAME_SID_PRIVATE, key, value, sizeof value) &&
                nt_sid_check(value, sizeof value)) {
                memcpy(&out, value, nt_sid_length(value));
                return true;
            }
        }
        account a;
        // PREFER_GROUP lets a group win over a user of the same name, and the type check then
        // drops a name that exists only as a user or as the domain.
        if (lookup_name(text.c_str(), PREFER_GROUP, a, nullptr) == 1 && group_like(a.type)) {
            out = a.sid;
            unsigned char value[NT_SID_MAX_BYTES];
            // Only successful lookups are entered in the cache, so a group created later is found
            // on the next attempt.
            if (keyed && nt_sid_to_key(&out, value))
                nt_cache_enter(NT_CACHE_NAME_SID_PRIVATE, key, value, sizeof value);
            return true;
        }
    }
    void *sid = nullptr;
    if (text.compare(0, 2, "S-") == 0 && nt_str_to_sid(text.c_str(), &sid) == 0) {
        account a;
        // A well-formed SID is not enough: it has to resolve to a known group, so the text of a
        // user's SID or of an id without a record is refused.
        bool known = resolve_sid(sid, a) == 1 && group_like(a.type);
        if (known)
            out = a.sid;
        nt_free_sid(sid);
        return known;
    }
    return false;
}

// An environment variable's whole value; empty when unset.
std::string env_text(const char *name)
{
    size_t length = 0;
    // The first call only asks for the length. 0 or 1 is treated as unset or empty, which callers
    // cannot tell apart.
    nt_getenv(name, nullptr, 0, &length);
    if (length <= 1)
        return std::string();
    std::vector<char> buf(length + 1);
    if (!nt_getenv(name, buf.data(), buf.size(), nullptr))
        return std::string();
    return std::string(buf.data());
}

// The group named by QUORVEL_PRIMARY_GROUP, or null when it is unset or does not resolve; both
// answers are kept. It does not check that the process belongs to the group, which is left to
// compute_primary.
const nt_sid_t *env_primary()
{
    nt_sid_t *known = load(g_env_primary);
    if (known)
        return known;
    {
        // The lock is held only for this check. Resolving the text can reach publish by way of
        // settings, and publish takes the same lock.
        nt_lock_guard guard;
        if (g_env_primary_known)
            return g_env_primary;
    }
    std::string text = env_text("QUORVEL_PRIMARY_GROUP");
    if (text.size() >= NT_ACCT_NAME_BYTES)
        text.clear(); // read through a 322-byte buffer: longer is no name
    nt_sid_t sid = {};
    nt_sid_t *fresh = nullptr;
    if (!text.empty() && resolve_group_text(text, sid)) {
        fresh = static_cast<nt_sid_t *>(malloc(sizeof(nt_sid_t)));
        if (fresh)
            *fresh = sid;
    }
    nt_lock_guard guard;
    // Another thread may have finished first in the meantime. Its answer stands, even a null one,
    // and this thread's copy is freed, so all callers see the same pointer.
    if (!g_env_primary_known) {
        __atomic_store_n(&g_env_primary, fresh, __ATOMIC_RELEASE);
        g_env_primary_known = true;
        return fresh;
    }
    free(fresh);
    return g_env_primary;
}

// Resolves the names in QUORVEL_GROUPS, separated by semicolons, and keeps those that are known
// groups, in their order. An unset variable gives a published empty list; null is returned only
// when memory runs out.
const env_groups *env_group_list()
{
    env_groups *known = load(g_env_groups);
    if (known)
        return known;
    auto *fresh = static_cast<env_groups *>(calloc(1, sizeof(env_groups)));
    if (!fresh)
        return nullptr;
    std::string text = env_text("QUORVEL_GROUPS");
    size_t start = 0;
    int names = 0;
    // For "a;;b" the pieces are "a", an empty one that is skipped, and "b"; start then becomes 5,
    // past the length of 4, and the loop ends. Names are counted whether or not they resolve, so
    // count can never pass the size of the sids array.
    while (start <= text.size() && names < NT_ACCT_ENV_GROUPS_MAX) {
        size_t end = text.find(';', start);
        if (end == std::string::npos)
            end = text.size();
        std::string name = text.substr(start, end - start);
        start = end + 1;
        if (name.empty())
            continue;
        names++;
        nt_sid_t sid = {};
        if (resolve_group_text(name, sid))
            fresh->sids[fresh->count++] = sid;
    }
    // The pointers can be set only now, in the final heap block and before publish makes it
    // visible to readers without a lock.
    for (int i = 0; i < fresh->count; i++)
        fresh->pointers[i] = &fresh->sids[i];
    return publish(g_env_groups, fresh);
}

// The process's groups: the supplementary groups and the effective group.
bool token_groups(std::vector<nt_sid_t> &out)
{
    std::vector<gid_t> gids;
    for (int attempt = 0; attempt < 4; attempt++) {
        // getgroups is asked for the count first and the list second. If the list grows in
        // between, the second call fails with EINVAL and the pair is repeated, at most four times;
        // after that gids is empty and only the effective group remains.
        int n = getgroups(0, nullptr);
        if (n < 0)
            return false;
        gids.resize(static_cast<size_t>(n) + 1);
        int got = getgroups(n, gids.data());
        if (got >= 0) {
            gids.resize(static_cast<size_t>(got));
            break;
        }
        if (errno != EINVAL)
            return false;
        gids.clear(); // the list grew in between
    }
    // POSIX leaves open whether getgroups includes the effective group, so it is always added. It
    // may then appear twice; build_group_list removes duplicates.
    gids.push_back(getegid());
    for (gid_t g : gids) {
        nt_sid_t sid = {};
        // A gid too large for a RID has no SID and is left out without failing the call.
        if (group_sid(g, sid))
            out.push_back(sid);
    }
    return true;
}

bool contains(const std::vector<nt_sid_t> &list, const void *sid)
{
    for (const nt_sid_t &s : list)
        if (nt_sid_equal(&s, sid))
            return true;
    return false;
}

// The primary group of the process (see nt_get_my_primary_group_sid).
bool compute_primary(const std::vector<nt_sid_t> &groups, nt_sid_t &out)
{
    // The environment's choice counts only if the process is in that group; otherwise the
    // effective group is used. The variable can thus pick among the groups the process has but not
    // add one.
    const nt_sid_t *env = env_primary();
    if (env && contains(groups, env)) {
        out = *env;
        return true;
    }
    return group_sid(getegid(), out);
}

// Header of a variable-length block: build_group_list allocates room for count SIDs, starting at
// sids.
struct group_list {
    int count;
    nt_sid_t sids[1];
};

// Builds the thread's list of groups: those named in the environment first, the other groups in
// token order, the primary group last. Logon SIDs and duplicates are dropped. The memory belongs
// to the thread's block.
group_list *build_group_list(nt_thread_block_t *block)
{
    std::vector<nt_sid_t> groups;
    if (!token_groups(groups))
        return nullptr;
    nt_sid_t primary = {};
    if (!compute_primary(groups, primary)) {
        errno = ENOENT;
        return nullptr;
    }
    std::vector<nt_sid_t> list;
    for (const nt_sid_t &g : groups) {
        // The primary group is held back here and appended at the end. Naming it in QUORVEL_GROUPS
        // therefore has no effect on its place.
        if (nt_sid_is_logon_sid(&g) || nt_sid_equal(&g, &primary) || contains(list, &g))
            continue;
        list.push_back(g);
    }
    // Groups named by QUORVEL_GROUPS go first, in their order; only groups
    // the process has: naming a group grants nothing.
    const env_groups *env = env_group_list();
    size_t front = 0;
    // Each match is moved to position front, and the search starts there, so a group named twice
    // is moved once. With the list A B C D and the names D;X;B, D moves first to give D A B C, X
    // is not found, and B gives D B A C. A null list from a failed allocation skips the loop.
    for (int i = 0; env && i < env->count; i++) {
        for (size_t j = front; j < list.size(); j++) {
            if (nt_sid_equal(&list[j], &env->sids[i])) {
                nt_sid_t moved = list[j];
                list.erase(list.begin() + static_cast<long>(j));
                list.insert(list.begin() + static_cast<long>(front), moved);
                front++;
                break;
            }
        }
    }
    // Because the primary group is always added, a successful list has at least one entry.
    list.push_back(primary);
    size_t bytes = offsetof(group_list, sids) + list.size() * sizeof(nt_sid_t);
    auto *out = static_cast<group_list *>(nt_thread_alloc(block, bytes));
    if (!out)
        return nullptr;
    out->count = static_cast<int>(list.size());
    for (size_t i = 0; i < list.size(); i++)
        out->sids[i] = list[i];
    return out;
}

// ---- Product group name encoding -----------------------------------------

int symbol_value(char c)
{
    // strchr also matches the terminator, so a NUL must be kept out or it would count as a symbol
    // one past the alphabet.
    const char *p = c ? strchr(nt_qvgroup_alphabet, c) : nullptr;
    return p ? static_cast<int>(p - nt_qvgroup_alphabet) : -1;
}

// Writes one start symbol, four symbols for each started group of three bytes, and one check
// symbol. A name of 7 bytes makes three groups and 1 + 12 + 1 = 14 symbols. start must be within 0
// to 63 and is stored first because decode_name needs it to undo the mixing.
std::string encode_name(const std::string &plain, unsigned start)
{
    std::string out(1, nt_qvgroup_alphabet[start]);
    unsigned check = start;
    unsigned j = 0;
    for (size_t i = 0; i < plain.size(); i += 3) {
        // Missing bytes of the last group stay zero; decode_name strips them again as padding.
        unsigned char b[3] = {};
        for (size_t k = 0; k < 3 && i + k < plain.size(); k++)
            b[k] = static_cast<unsigned char>(plain[i + k]);
        // The 24 bits are split into four values of six. "abc", bytes 97 98 99, gives 24, 22, 9
        // and 35.
        unsigned v[4] = {static_cast<unsigned>(b[0] >> 2),
                         static_cast<unsigned>(((b[0] & 3) << 4) | (b[1] >> 4)),
                         static_cast<unsigned>(((b[1] & 15) << 2) | (b[2] >> 6)),
                         static_cast<unsigned>(b[2] & 63)};
        for (unsigned x : v) {
            // Each value is XORed with a table entry whose index moves on by one per symbol and
            // wraps at 64: with start 62 the entries used are 62, 63, 0, 1. XOR undoes itself, so
            // decode_name applies the same entries.
            unsigned s = x ^ nt_qvgroup_mix[(start + j++) % 64];
            // The check is the XOR of the start value and all stored symbol values, after mixing,
            // so decoding can add it up without undoing anything.
            check ^= s;
            out += nt_qvgroup_alphabet[s];
        }
    }
    out += nt_qvgroup_alphabet[check];
    return out;
}

// Reverses encode_name and returns false on a bad length, a foreign symbol or a wrong check. plain
// is assigned only on success, so callers keep their own text otherwise.
bool decode_name(const std::string &text, std::string &plain)
{
    // The start and check symbols make up the 2, and the rest must be whole groups of four.
    // Exactly two symbols are allowed and stand for an empty name.
    if (text.size() < 2 || (text.size() - 2) % 4 != 0)
        return false;
    int start = symbol_value(text[0]);
    if (start < 0)
        return false;
    unsigned check = static_cast<unsigned>(start);
    std::string out;
    unsigned j = 0;
    // The bound i + 1 leaves out the last character, which is the check symbol and not data.
    for (size_t i = 1; i + 1 < text.size(); i += 4) {
        unsigned v[4];
        for (int k = 0; k < 4; k++) {
            int s = symbol_value(text[i + static_cast<size_t>(k)]);
            if (s < 0)
                return false;
            check ^= static_cast<unsigned>(s);
            v[k] = static_cast<unsigned>(s) ^ nt_qvgroup_mix[(static_cast<unsigned>(start) + j++) % 64];
        }
        out += static_cast<char>((v[0] << 2) | (v[1] >> 4));
        out += static_cast<char>(((v[1] & 15) << 4) | (v[2] >> 2));
        out += static_cast<char>(((v[2] & 3) << 6) | v[3]);
    }
    // Changing any single symbol changes the XOR, so the text is then refused here.
    if (symbol_value(text.back()) != static_cast<int>(check))
        return false;
    while (!out.empty() && out.back() == '\0')
        out.pop_back();
    // Zeros at the end were padding, but one inside the name would cut it short wherever it is
    // later used as a C string.
    if (out.find('\0') != std::string::npos)
        return false;
    plain = out;
    return true;
}

std::string stored_qvgroup_name()
{
    char buf[1024] = {};
    // A missing, unreadable or empty value gives an empty string, for which nt_get_qvgroup_name
    // puts in the default name.
    if (ntregy_get_param(NTREGY_QuorvelGroupName, sizeof buf, buf, nullptr) != 0 || !buf[0])
        return std::string();
    std::string text(buf);
    if (read_dword(NTREGY_InstallConfiguration) & kEncodedGroupName) {
        std::string plain;
        // If the flag is set but the text does not decode, the stored text is used as it stands.
        if (decode_name(text, plain))
            text = plain;
    }
    return text;
}

// Confirms a cached SID by resolving it afresh and comparing the group's current name with the
// wanted one, without regard to case. Only the part after the last backslash is compared, because
// a.name carries no domain.
bool qvgroup_sid_matches(const void *sid, const char *name)
{
    account a;
    if (resolve_sid(sid, a) != 1 || !group_like(a.type))
        return false;
    const char *bare = strrchr(name, '\\');
    bare = bare ? bare + 1 : name;
    return nt_strcasecmp(a.name.c_str(), bare) == 0;
}

// ---- Owner security attributes ---------------------------------------------

struct owner_record {
    owner_record *next;
    DWORD access_mask;
    int deny_network;
    nt_owner_sd_t sd;
    nt_security_attributes_t sa;
};
// A linked list instead of a vector, so that adding a record never moves those already handed out.
// The destructor frees them at exit.
struct owner_records {
    owner_record *head = nullptr;
    ~owner_records()
    {
        while (head) {
            owner_record *next = head->next;
            free(head);
            head = next;
        }
    }
};
owner_records g_owner_records;

bool is_superuser_sid(const void *sid)
{
    // The superuser is recognised by the SID that user_sid gives uid 0, which has RID 1000.
    nt_sid_t root = {};
    return sid && user_sid(0, root) && nt_sid_equal(sid, &root);
}

// Tests the user, the primary group and then the listed groups. product_group_counts switches on
// both the product group and the superuser's SID; with it off, only the administrators group can
// match, and that only if the registry side allows it. Null group and groups are accepted.
int privileged_by(const void *user, const void *group, int count, const void *const *groups,
                  bool product_group_counts)
{
    const void *qv = product_group_counts ? nt_get_qvgroup_sid() : nullptr;
    const void *admins =
        ntregy_admins_are_privileged() ? nt_get_well_known_sid(NT_WKSID_ADMINISTRATORS) : nullptr;
    // The validity check comes first, so a malformed SID in the caller's list is passed over and
    // not compared.
    auto matches = [&](const void *sid) {
        return nt_sid_is_valid(sid) &&
               ((qv && nt_sid_equal(sid, qv)) || (admins && nt_sid_equal(sid, admins)));
    };
    if (product_group_counts && is_superuser_sid(user))
        return 1;
    if (group && matches(group))
        return 1;
    for (int i = 0; groups && i < count; i++)
        if (matches(groups[i]))
            return 1;
    return 0;
}

// Writes a user's SID, or the domain part of it, as text; returns 0 on success and -1 on failure.
// Names that resolve to a group or to the domain itself are refused.
int user_sid_text(const char *name, bool domain_part, char *buffer, size_t size)
{
    return guarded(-1, [&]() -> int {
        account a;
        if (lookup_name(name, PREFER_USER, a, nullptr) != 1 || a.type != NT_SID_TYPE_USER)
            return -1;
        void *sid = nullptr;
        if (domain_part && nt_sid_domain_part(&a.sid, &sid) != 0)
            return -1;
        // sid is set only when the domain part was asked for; while it is null the account's own
        // SID is printed.
        bool ok = nt_sid_to_str(sid ? sid : &a.sid, buffer, size) != nullptr;
        nt_free_sid(sid);
        return ok ? 0 : -1;
    });
}

} // namespace

// Drops the process-wide answers so that the next call computes them again. The whole set is
// emptied under one lock. The values kept in thread blocks, such as the user SID and the group
// list, and the owner records are not touched here.
void nt_acct_flush_process()
{
    nt_lock_guard guard;
    retire(g_settings);
    retire(g_my_account_name);
    retire(g_env_primary);
    // Has to go together with the pointer: were it left set, env_primary would take the null slot
    // for a known "no group" and never read the variable again.
    g_env_primary_known = false;
    retire(g_env_groups);
    retire(g_qvgroup_name);
    retire(g_qvgroup_sid);
}

extern "C" {

// Puts the user's home directory in buffer: HOME if set and not empty, otherwise the directory of
// the effective uid's record. Returns 1 on success. A buffer smaller than NT_ACCT_HOME_BYTES is
// refused at once, whatever the length of the path.
KORVID_EXPORT int nt_get_my_homedir(char *buffer, size_t size)
{
    if (!buffer || size < NT_ACCT_HOME_BYTES)
        return 0;
    size_t length = 0;
    if (nt_getenv("HOME", buffer, size, &length) && buffer[0]) {
        // A HOME that does not fit fails the call and does not fall back to the database, which
        // could name a different directory.
        if (length > size)
            return 0; // cut: not a usable directory
        return 1;
    }
    return guarded(0, [&]() -> int {
        db_user me;
        if (user_lookup(nullptr, geteuid(), me) != 1 || me.dir.empty() || me.dir.size() >= size)
            return 0;
        memcpy(buffer, me.dir.c_str(), me.dir.size() + 1);
        return 1;
    });
}

KORVID_EXPORT const char *nt_account_type_name(int type)
{
    return type >= 1 && type <= 10 ? nt_account_type_names[type] : nt_account_type_names[0];
}

// Resolves a name, users first, and fills whichever outputs are not null. Returns 1 on success, 0
// with errno set otherwise. qualified has no size argument and must have room for
// NT_ACCT_NAME_BYTES.
KORVID_EXPORT int nt_lookup_account_name(const char *system, const char *name, void *sid,
                                         size_t sid_size, char *domain, size_t domain_size,
                                         int *type, char *qualified)
{
    return guarded(0, [&]() -> int {
        if (system && system[0]) {
            char host[256] = {};
            // The array is zeroed and one byte is held back, so the name is terminated even if
            // gethostname cuts it.
            gethostname(host, sizeof host - 1);
            // The machine may be given with or without two leading backslashes, and by host name
            // or by account domain name.
            const char *s = system[0] == '\\' && system[1] == '\\' ? system + 2 : system;
            const char *domain = nt_get_account_domain_name();
            if (nt_strcasecmp(s, host) != 0 && !(domain && nt_strcasecmp(s, domain) == 0)) {
                errno = EHOSTUNREACH; // no other machine's accounts are known here
                return 0;
            }
        }
        account a;
        std::string q;
        if (lookup_name(name, PREFER_USER, a, &q) != 1)
            return 0;
        size_t n = nt_sid_length(&a.sid);
        // All sizes are checked before the first write, so ERANGE leaves the caller's buffers as
        // they were. The comparison with <= keeps room for the terminator: a domain of 5
        // characters needs 6 bytes.
        if ((sid && sid_size < n) || (domain && domain_size <= a.domain.size()) ||
            (qualified && q.size() >= NT_ACCT_NAME_BYTES)) {
            errno = ERANGE;
            return 0;
        }
        if (sid)
            memcpy(sid, &a.sid, n);
        if (domain)
            copy_text(domain, domain_size, a.domain);
        if (type)
            *type = a.type;
        if (qualified)
            copy_text(qualified, NT_ACCT_NAME_BYTES, q);
        return 1;
    });
}

KORVID_EXPORT int nt_lookup_account_name_local(const char *name, void *sid, size_t sid_size,
                                               char *domain, size_t domain_size, int *type,
                                               char *qualified)
{
    return nt_lookup_account_name(nullptr, name, sid, sid_size, domain, domain_size, type,
                                  qualified);
}

// The reverse of nt_lookup_account_name, with the same rule: sizes are checked first, and on
// ERANGE nothing is written.
KORVID_EXPORT int nt_lookup_account_sid(const void *sid, char *name, size_t name_size,
                                        char *domain, size_t domain_size, int *type)
{
    return guarded(0, [&]() -> int {
        account a;
        if (resolve_sid(sid, a) != 1)
            return 0;
        if ((name && name_size <= a.name.size()) || (domain && domain_size <= a.domain.size())) {
            errno = ERANGE;
            return 0;
        }
        if (name)
            copy_text(name, name_size, a.name);
        if (domain)
            copy_text(domain, domain_size, a.domain);
        if (type)
            *type = a.type;
        return 1;
    });
}

KORVID_EXPORT int nt_name_to_sid_str(const char *name, char *buffer, size_t size)
{
    return user_sid_text(name, false, buffer, size);
}

KORVID_EXPORT int nt_name_to_domain_sid_str(const char *name, char *buffer, size_t size)
{
    return user_sid_text(name, true, buffer, size);
}

// Returns the thread's by-name record, which the next nt_getpwnam on the same thread overwrites;
// the caller must not free it. A name that belongs only to a group fails with ENOENT.
KORVID_EXPORT nt_passwd_t *nt_getpwnam(const char *name)
{
    return guarded<nt_passwd_t *>(nullptr, [&]() -> nt_passwd_t * {
        account a;
        if (lookup_name(name, PREFER_USER, a, nullptr) != 1)
            return nullptr;
        if (a.type != NT_SID_TYPE_USER) {
            errno = ENOENT;
            return nullptr;
        }
        return fill_passwd(a, 0);
    });
}

// Like nt_getpwnam but with the thread's by-SID record, so the two results can be held side by
// side.
KORVID_EXPORT nt_passwd_t *nt_getpwsid(const void *sid)
{
    return guarded<nt_passwd_t *>(nullptr, [&]() -> nt_passwd_t * {
        account a;
        if (resolve_sid(sid, a) != 1)
            return nullptr;
        if (a.type != NT_SID_TYPE_USER) {
            errno = ENOENT;
            return nullptr;
        }
        return fill_passwd(a, 1);
    });
}

KORVID_EXPORT nt_group_t *nt_getgrnam(const char *name)
{
    return guarded<nt_group_t *>(nullptr, [&]() -> nt_group_t * {
        static const char kAuthority[] = "NT AUTHORITY\\";
        account a;
        // After this prefix, matched in any case, the rest is resolved as a bare name without the
        // registry's prefixing rules. A local account with that name could then turn up, so only
        // well-known groups are accepted.
        if (name && nt_strncasecmp(name, kAuthority, sizeof kAuthority - 1) == 0) {
            int r = resolve_name(name + sizeof kAuthority - 1, PREFER_GROUP, a);
            if (r != 1)
                return nullptr;
            if (a.type != NT_SID_TYPE_WELL_KNOWN_GROUP) {
                errno = ENOENT;
                return nullptr;
            }
            return fill_group(a, 0);
        }
        if (lookup_name(name, PREFER_GROUP, a, nullptr) != 1)
            return nullptr;
        if (!group_like(a.type)) {
            errno = ENOENT;
            return nullptr;
        }
        return fill_group(a, 0);
    });
}

KORVID_EXPORT nt_group_t *nt_getgrsid(const void *sid)
{
    return guarded<nt_group_t *>(nullptr, [&]() -> nt_group_t * {
        account a;
        if (resolve_sid(sid, a) != 1)
            return nullptr;
        // The local system SID is let through besides the groups, although its type need not be a
        // group type.
        if (!group_like(a.type) &&
            !nt_sid_equal(sid, nt_get_well_known_sid(NT_WKSID_LOCAL_SYSTEM))) {
            errno = ENOENT;
            return nullptr;
        }
        return fill_group(a, 1);
    });
}

// Releases what nt_get_user_groups filled in, including a half-built result. The structure itself
// belongs to the caller and is zeroed at the end, so a second call finds a count of 0 and null
// pointers.
KORVID_EXPORT void nt_free_user_groups(nt_user_groups_t *groups)
{
    if (!groups)
        return;
    for (int i = 0; i < groups->count; i++) {
        if (groups->group_names)
            free(groups->group_names[i]);
        if (groups->group_sids)
            nt_free_sid(groups->group_sids[i]);
    }
    free(groups->group_names);
    free(groups->group_sids);
    free(groups->name);
    nt_free_sid(groups->user_sid);
    nt_free_sid(groups->primary_group_sid);
    memset(groups, 0, sizeof *groups);
}

// Lists a user's groups as names and SIDs and returns a Windows error code. On success the caller
// releases the result with nt_free_user_groups; on failure that has been done already.
KORVID_EXPORT DWORD nt_get_user_groups(const char *name, nt_user_groups_t *groups)
{
    if (!groups)
        return ERROR_INVALID_PARAMETER;
    // Clearing comes before any step that can fail, since the cleanup below walks these fields.
    // Old contents are overwritten and not freed, so a filled structure must be released before it
    // is used again.
    memset(groups, 0, sizeof *groups);
    DWORD rc = guarded<DWORD>(ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        account a;
        int r = lookup_name(name, PREFER_USER, a, nullptr);
        if (r < 0)
            return kErrorInternal;
        if (r == 0 || a.type != NT_SID_TYPE_USER)
            return kErrorNoneMapped;
        std::vector<gid_t> gids(32);
        for (;;) {
            int n = static_cast<int>(gids.size());
            // getgrouplist returns -1 when the array is too small and puts the needed count in n.
            // For a user with 40 groups the first try with 32 sets n to 40 and the second fits.
            if (getgrouplist(a.user.name.c_str(), a.user.gid, gids.data(), &n) >= 0) {
                gids.resize(static_cast<size_t>(n));
                break;
            }
            // Without a larger n the next try would fail in the same way and the loop would not
            // end; the other limit stops an absurd count.
            if (n <= static_cast<int>(gids.size()) || n > 65536)
                return kErrorInternal;
            gids.resize(static_cast<size_t>(n));
        }
        std::string qualified = a.domain + "\\" + a.name;
        groups->name = strdup(qualified.c_str());
        groups->user_sid = nt_sid_dup(&a.sid);
        nt_sid_t primary = {};
        if (group_sid(a.user.gid, primary))
            groups->primary_group_sid = nt_sid_dup(&primary);
        groups->group_names = static_cast<char **>(calloc(gids.size() + 1, sizeof(char *)));
        groups->group_sids = static_cast<void **>(calloc(gids.size() + 1, sizeof(void *)));
        if (!groups->name || !groups->user_sid || !groups->group_names || !groups->group_sids)
            return ERROR_NOT_ENOUGH_MEMORY;
        for (gid_t gid : gids) {
            db_group g;
            nt_sid_t sid = {};
            int found = group_lookup(nullptr, gid, g);
            if (found < 0)
                return kErrorInternal;
            // One gid without a group record fails the whole call. The list is either complete or
            // not given at all.
            if (found == 0 || !group_sid(gid, sid))
                return kErrorInvalidGroupName;
            std::string gname = a.domain + "\\" + g.name;
            int i = groups->count;
            groups->group_names[i] = strdup(gname.c_str());
            groups->group_sids[i] = nt_sid_dup(&sid);
            // The entry is counted before its two pointers are checked, so that if only one copy
            // succeeded the cleanup still reaches and frees it.
            groups->count++;
            if (!groups->group_names[i] || !groups->group_sids[i])
                return ERROR_NOT_ENOUGH_MEMORY;
        }
        return ERROR_SUCCESS;
    });
    if (rc != ERROR_SUCCESS)
        nt_free_user_groups(groups);
    return rc;
}

KORVID_EXPORT int nt_sid_is_group(const void *sid)
{
    return guarded(0, [&]() -> int {
        account a;
        return resolve_sid(sid, a) == 1 && group_like(a.type);
    });
}

KORVID_EXPORT int nt_sid_is_well_known_group(const void *sid)
{
    return guarded(0, [&]() -> int {
        account a;
        return resolve_sid(sid, a) == 1 && a.type == NT_SID_TYPE_WELL_KNOWN_GROUP;
    });
}

// Judges by the form of the SID alone, without a database lookup: a SID in the account domain
// counts even if no account has that id. The domain's own SID does not count.
KORVID_EXPORT int nt_sid_is_local(const void *sid)
{
    uint32_t rid = 0;
    return account_rid(sid, &rid) ? 1 : 0;
}

KORVID_EXPORT int nt_sid_in_domain_account(const void *sid)
{
    (void)sid;
    return 0; // no domain but the computer's own
}

KORVID_EXPORT int nt_is_my_account_in_domain(void)
{
    return 0;
}

// Gives the effective user's SID; returns 1 on success. The pointer belongs to the thread's block
// and must not be freed. It is computed on the thread's first call, so a later change of the
// effective uid is not seen while the kept copy stands.
KORVID_EXPORT int nt_get_my_user_sid(void **sid)
{
    if (!sid)
        return 0;
    *sid = nullptr;
    nt_thread_block_t *block = nt_thread_block();
    if (!block)
        return 0;
    if (!block->user_sid) {
        nt_sid_t me = {};
        if (!user_sid(geteuid(), me))
            return 0;
        void *copy = nt_thread_alloc(block, NT_SID_MAX_BYTES);
        if (!copy)
            return 0;
        memcpy(copy, &me, nt_sid_length(&me));
        block->user_sid = copy;
    }
    *sid = block->user_sid;
    return 1;
}

KORVID_EXPORT int nt_get_my_user_sid_str(char *buffer, size_t size)
{
    void *sid = nullptr;
    if (!nt_get_my_user_sid(&sid) || !nt_sid_to_str(sid, buffer, size))
        return -1;
    return 0;
}

// Returns 0 on success, unlike nt_get_my_user_sid, which returns 1. The SID is a separate
// allocation that the caller frees with nt_free_sid, as nt_get_my_domain_sid_str does.
KORVID_EXPORT int nt_get_my_domain_sid(void **sid)
{
    if (!sid)
        return -1;
    *sid = nullptr;
    void *me = nullptr;
    if (!nt_get_my_user_sid(&me))
        return -1;
    return nt_sid_domain_part(me, sid);
}

KORVID_EXPORT int nt_get_my_domain_sid_str(char *buffer, size_t size)
{
    void *sid = nullptr;
    if (nt_get_my_domain_sid(&sid) != 0)
        return -1;
    bool ok = nt_sid_to_str(sid, buffer, size) != nullptr;
    nt_free_sid(sid);
    return ok ? 0 : -1;
}

// "DOMAIN\name" of the process's user, computed once and shared; callers must not free it. A uid
// without a database record gives null, and since nothing is published then, the next call tries
// again.
KORVID_EXPORT const char *nt_get_my_account_name(void)
{
    char *known = load(g_my_account_name);
    if (known)
        return known;
    return guarded<const char *>(nullptr, [&]() -> const char * {
        void *me = nullptr;
        account a;
        if (!nt_get_my_user_sid(&me) || resolve_sid(me, a) != 1)
            return nullptr;
        std::string q = a.domain + "\\" + a.name;
        char *fresh = strdup(q.c_str());
        if (!fresh) {
            errno = ENOMEM;
            return nullptr;
        }
        return publish(g_my_account_name, fresh);
    });
}

// Returns 0 on success and 1 on failure. The name must be shorter than size to leave room for the
// terminator.
KORVID_EXPORT int nt_get_my_domain(char *buffer, size_t size)
{
    const char *name = nt_get_account_domain_name();
    if (!buffer || !name || strlen(name) >= size)
        return 1;
    memcpy(buffer, name, strlen(name) + 1);
    return 0;
}

KORVID_EXPORT int nt_get_my_primary_group_sid(void **sid)
{
    if (!sid)
        return 0;
    *sid = nullptr;
    return guarded(0, [&]() -> int {
        nt_thread_block_t *block = nt_thread_block();
        if (!block)
            return 0;
        // Worked out once per thread and kept in the block, so the caller must not free it. Later
        // changes of the effective group do not alter a copy already made.
        if (!block->primary_group) {
            std::vector<nt_sid_t> groups;
            nt_sid_t primary = {};
            if (!token_groups(groups) || !compute_primary(groups, primary))
                return 0;
            void *copy = nt_thread_alloc(block, NT_SID_MAX_BYTES);
            if (!copy)
                return 0;
            memcpy(copy, &primary, nt_sid_length(&primary));
            block->primary_group = copy;
        }
        *sid = block->primary_group;
        return 1;
    });
}

// With count 0 it returns how many groups there are; otherwise it stores up to count pointers and
// returns how many it stored. The pointers lead into the thread's own list and must not be freed.
// The primary group is last, so an array that is too short misses it.
KORVID_EXPORT int nt_get_my_group_sids(int count, void **sids)
{
    if (count < 0 || (count > 0 && !sids)) {
        errno = EINVAL;
        return -1;
    }
    return guarded(-1, [&]() -> int {
        nt_thread_block_t *block = nt_thread_block();
        if (!block) {
            errno = ENOMEM;
            return -1;
        }
        if (!block->group_list) {
            block->group_list = build_group_list(block);
            if (!block->group_list) {
                nt_trace("nt_get_my_group_sids: cannot build the group list (errno %d)\n", errno);
                return -1;
            }
        }
        auto *list = static_cast<group_list *>(block->group_list);
        if (count == 0)
            return list->count;
        int n = count < list->count ? count : list->count;
        for (int i = 0; i < n; i++)
            sids[i] = &list->sids[i];
        return n;
    });
}

KORVID_EXPORT const void *nt_get_env_primary_group_sid(void)
{
    return guarded<const void *>(nullptr, [&]() -> const void * { return env_primary(); });
}

// Returns the shared pointer array and its length. It stays readable after a flush, because the
// old block is retired and not freed. When memory runs out the result is null and the count 0.
KORVID_EXPORT const void *const *nt_get_env_groups(int *count)
{
    const env_groups *g = guarded<const env_groups *>(nullptr, [&] { return env_group_list(); });
    if (count)
        *count = g ? g->count : 0;
    return g ? g->pointers : nullptr;
}

KORVID_EXPORT const char *nt_get_qvgroup_name(void)
{
    char *known = load(g_qvgroup_name);
    if (known)
        return known;
    return guarded<const char *>(nullptr, [&]() -> const char * {
        std::string name = stored_qvgroup_name();
        if (name.empty())
            name = "quorvel";
        // A leading ".\" stands for the account domain. Only the dot is dropped, so ".\ops"
        // becomes the domain name followed by "\ops".
        if (name.compare(0, 2, ".\\") == 0) {
            const char *domain = nt_get_account_domain_name();
            name = std::string(domain ? domain : "") + name.substr(1);
        }
        // The cut keeps the name one byte shorter than the cache key that nt_get_qvgroup_sid
        // copies it into.
        if (name.size() >= NT_ACCT_NAME_BYTES)
            name.resize(NT_ACCT_NAME_BYTES - 1);
        char *fresh = strdup(name.c_str());
        if (!fresh) {
            errno = ENOMEM;
            return nullptr;
        }
        return publish(g_qvgroup_name, fresh);
    });
}

// The product group's SID, or null if the group cannot be found. A miss is not stored, so a group
// created later is picked up without a flush.
KORVID_EXPORT const void *nt_get_qvgroup_sid(void)
{
    nt_sid_t *known = load(g_qvgroup_sid);
    if (known)
        return known;
    return guarded<const void *>(nullptr, [&]() -> const void * {
        const char *name = nt_get_qvgroup_name();
        if (!name)
            return nullptr;
        unsigned char key[NT_ACCT_NAME_BYTES] = {};
        memcpy(key, name, strlen(name)); // shorter than the key: see the name
        nt_sid_t sid = {};
        bool found = false;
        unsigned char value[NT_SID_MAX_BYTES];
        // The machine-wide table is writable by every user: an entry counts
        // only when the group database confirms it.
        if (nt_cache_lookup(NT_CACHE_NAME_SID_SHARED, key, value, sizeof value) &&
            nt_sid_check(value, sizeof value) && qvgroup_sid_matches(value, name)) {
            memcpy(&sid, value, nt_sid_length(value));
            found = true;
        }
        if (!found) {
            // Also reached when a cached entry was refused; a successful lookup then enters the
            // fresh SID under the same key.
            found = resolve_group_text(name, sid);
            if (found && nt_sid_to_key(&sid, value))
                nt_cache_enter(NT_CACHE_NAME_SID_SHARED, key, value, sizeof value);
        }
        if (!found)
            return nullptr;
        auto *fresh = static_cast<nt_sid_t *>(malloc(sizeof(nt_sid_t)));
        if (!fresh) {
            errno = ENOMEM;
            return nullptr;
        }
        *fresh = sid;
        return publish(g_qvgroup_sid, fresh);
    });
}

// Switches the stored group name between plain and encoded form and returns 0 or an error code.
// The name itself stays the same, so the value cached by nt_get_qvgroup_name remains right. The
// lock spans the reads and both writes.
KORVID_EXPORT LONG nt_encode_qvgroup_name(int encode)
{
    return guarded<LONG>(ERROR_NOT_ENOUGH_MEMORY, [&]() -> LONG {
        nt_lock_guard guard;
        DWORD config = 0;
        LONG rc = ntregy_get_param(NTREGY_InstallConfiguration, sizeof config, &config, nullptr);
        if (rc != 0)
            return rc;
        bool encoded = (config & kEncodedGroupName) != 0;
        if (encode == encoded)
            return 0;
        char buf[1024] = {};
        rc = ntregy_get_param(NTREGY_QuorvelGroupName, sizeof buf, buf, nullptr);
        if (rc == ERROR_FILE_NOT_FOUND)
            return 0; // no name to rewrite: the switch stays as it is
        if (rc != 0)
            return rc;
        std::string text;
        if (encode) {
            // The low six bits of the clock choose the start symbol, which keeps it within 0 to 63
            // as encode_name requires. The same name can thus be stored in different forms.
            text = encode_name(buf, static_cast<unsigned>(time(nullptr)) & 63u);
        } else if (!decode_name(buf, text)) {
            // Returned before either value is written, so text that does not decode stays as it
            // was together with its flag.
            return ERROR_INVALID_DATA;
        }
        rc = ntregy_set_param(NTREGY_QuorvelGroupName, text.c_str(), nullptr);
        if (rc != 0)
            return rc;
        config = encode ? (config | kEncodedGroupName) : (config & ~kEncodedGroupName);
        return ntregy_set_param(NTREGY_InstallConfiguration, &config, nullptr);
    });
}

KORVID_EXPORT int nt_is_privileged(void)
{
    return geteuid() == 0;
}

KORVID_EXPORT int nt_is_admin(void)
{
    return geteuid() == 0;
}

KORVID_EXPORT int nt_sid_is_privileged(const void *user, const void *group, int count,
                                       const void *const *groups)
{
    return guarded(0, [&] { return privileged_by(user, group, count, groups, true); });
}

KORVID_EXPORT int nt_sid_is_privileged_by_switch(const void *user, const void *group, int count,
                                                 const void *const *groups)
{
    // The product group would count only with ntregy_qvgroup_is_privileged,
    // which never holds.
    return guarded(0, [&] {
        return privileged_by(user, group, count, groups, ntregy_qvgroup_is_privileged() != 0);
    });
}

// Clears both outputs and returns 0: there are no options to report.
KORVID_EXPORT int nt_get_privileged_group_options(int *flag, void **record)
{
    if (flag)
        *flag = 0;
    if (record)
        *record = nullptr;
    return 0;
}

KORVID_EXPORT int nt_init_ownership_privileges(void)
{
    return geteuid() == 0;
}

// There is no earlier state to save, so previous becomes null, and nt_restore_privileges has
// nothing to do with it. The result only says whether the process runs as the superuser.
KORVID_EXPORT int nt_enable_ownership_privileges(void **previous)
{
    if (previous)
        *previous = nullptr;
    return geteuid() == 0;
}

KORVID_EXPORT void nt_restore_privileges(void *previous)
{
    (void)previous; // nothing is ever changed
}

KORVID_EXPORT int nt_can_take_ownership(void **previous)
{
    return nt_enable_ownership_privileges(previous);
}

KORVID_EXPORT int nt_has_create_global_privilege(void)
{
    return 1;
}

// There is no token to copy: the handle is set to -1 and the call reports failure with 0.
KORVID_EXPORT int nt_dup_process_token(intptr_t *token)
{
    if (token)
        *token = -1;
    return 0;
}

KORVID_EXPORT uint64_t nt_get_process_logon_id(DWORD pid)
{
    // The session id takes the part of the logon id. A pid of 0 asks about the calling process,
    // and a failed lookup gives 0.
    pid_t session = getsid(static_cast<pid_t>(pid));
    return session < 0 ? 0 : static_cast<uint64_t>(session);
}

// Returns attributes that admit the owner and, unless deny_network is set, the product group.
// Equal requests share one record, which belongs to the process and must not be freed. Null is
// returned only when memory runs out.
KORVID_EXPORT nt_security_attributes_t *nt_owner_security_attributes(DWORD access_mask,
                                                                      int deny_network)
{
    int deny = deny_network ? 1 : 0;
    uint32_t group = UINT32_MAX;
    if (!deny) {
        uint32_t rid = 0;
        // Fetched before the lock below is taken, because nt_get_qvgroup_sid takes the same lock
        // when it publishes its answer.
        const void *qv = nt_get_qvgroup_sid();
        // Recovers the gid from the SID: RID 1055 gives (1055 - 1001) / 2 = 27. The lower bound
        // has to come before the subtraction, which is unsigned, and the parity test turns away a
        // user's RID. Otherwise group keeps UINT32_MAX, meaning none.
        if (qv && account_rid(qv, &rid) && rid >= kGroupRidBase && (rid - kGroupRidBase) % 2 == 0)
            group = (rid - kGroupRidBase) / 2;
    }
    nt_lock_guard guard;
    for (owner_record *r = g_owner_records.head; r; r = r->next)
        if (r->access_mask == access_mask && r->deny_network == deny && r->sd.group_gid == group)
            return &r->sa;
    auto *r = static_cast<owner_record *>(calloc(1, sizeof(owner_record)));
    if (!r) {
        NT_TRACE_FAILURE("InitializeSecurityDescriptor", ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    r->access_mask = access_mask;
    r->deny_network = deny;
    r->sd.owner_uid = geteuid();
    r->sd.group_gid = group;
    // Without a group only the owner may read and write; with one the group gets the same rights.
    r->sd.mode = group == UINT32_MAX ? 0600 : 0660;
    r->sd.access_mask = access_mask;
    r->sd.deny_network = deny;
    r->sa.nLength = sizeof r->sa;
    r->sa.lpSecurityDescriptor = &r->sd;
    r->sa.bInheritHandle = 0;
    r->next = g_owner_records.head;
    g_owner_records.head = r;
    return &r->sa;
}

KORVID_EXPORT void nt_dump_caches(void)
{
    // Turns a SID into text in the caller's buffer, or into an empty string if it cannot be
    // printed, so that printf always gets a terminated string.
    auto sid_text = [](const void *sid, char *text) {
        if (!nt_sid_to_str(sid, text, NT_SID_TEXT_BYTES))
            text[0] = '\0';
        return text;
    };
    for (nt_cache_id id : {NT_CACHE_NAME_SID_SHARED, NT_CACHE_SID_UID, NT_CACHE_NAME_SID_PRIVATE}) {
        nt_cache_dump(id, [&](const void *key, const void *data) {
            char text[NT_SID_TEXT_BYTES];
            // This table has the SID as its key and a number as its data; the other two have a
            // name as the key and the SID as data, so the arguments swap roles.
            if (id == NT_CACHE_SID_UID) {
                int32_t value;
                // Copied out because data comes as an untyped pointer that need not be aligned for
                // an int32_t.
                memcpy(&value, data, sizeof value);
                printf("    %s -> %d (0x%x)\n", sid_text(key, text), value,
                       static_cast<unsigned>(value));
            } else {
                printf("    %s -> %s\n", static_cast<const char *>(key), sid_text(data, text));
            }
        });
    }
    fflush(stdout);
}

} // extern "C"
