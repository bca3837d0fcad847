// Account name services over six shared caches.
#include "ks/credutl_acct.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

#include <atomic>

#include "credutl_acct_private.h"
#include "credutl_private.h"
#include "phash_private.h"
#include "ks/phash.h"
#include "ks/strutl.h"
#include "nt/nt_acct.h"
#include "nt/nt_cache.h"
#include "nt/nt_domain.h"
#include "nt/nt_env.h"
#include "nt/nt_sid.h"

using namespace credutl_acct;

namespace {

// Longest texts a cache value holds.
const size_t kMaxName = 321;
// Lengths exclude the terminator. A full name of 256 characters plus its NUL takes 257 bytes, so
// the field at 728 ends just before the home field at 985.
const size_t kMaxFullName = 256;
const size_t kMaxHome = 50;
// A name key leaves one byte for the terminator, so the limit is 256 and lies below kMaxName. An
// account with a 300-character name can be cached by id and SID but never by name.
const size_t kMaxNameKey = kNameKeyBytes - 1;

// Account value layout.
const size_t kAvUser = 0, kAvUid = 324, kAvUserSid = 328, kAvGroup = 364, kAvGid = 688, kAvGroupSid = 692,
             kAvFull = 728, kAvHome = 985;
// Group value layout.
const size_t kGvName = 0, kGvGid = 324, kGvSid = 328;

// Held while tables are created or replaced. Readers index g_tables without it and rely on the
// acquire load of g_tables_created to see the filled array.
pthread_mutex_t g_tables_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> g_tables_created{false};
// A null entry means the table could not be made. Lookups then count as misses and enters are
// skipped, so callers fall through to the platform.
phash_table_t *g_tables[kTableCount];

pthread_mutex_t g_preload_lock = PTHREAD_MUTEX_INITIALIZER;
// Set only once the process's own account has been found. Until then each name lookup runs the
// preload again.
std::atomic<bool> g_preload_done{false};

// Guards only the copying of g_source. The functions it points to are called after the lock is
// released, so a slow source does not hold up other threads.
pthread_mutex_t g_source_lock = PTHREAD_MUTEX_INITIALIZER;
credutl_account_source_t g_source; // all null: the platform's

// Folds case, because name_equal ignores case and equal keys must hash alike. For "ab", 'a' gives
// 97, then 97 + (98 ^ (97 << 7)) = 97 + 12514 = 12611, and "AB" gives the same. The sum wraps
// modulo 2^32. Hashing stops at the first NUL, so the zero fill of a key has no effect.
uint32_t name_hash(const void *key)
{
    uint32_t h = 0;
    for (const unsigned char *p = static_cast<const unsigned char *>(key); *p != 0; p++)
        h = h + (uint32_t(std::tolower(*p)) ^ (h << 7));
    return h;
}

// Nonzero means equal, the reverse of the strcmp convention.
int name_equal(const void *a, const void *b)
{
    return nt_strcasecmp(static_cast<const char *>(a), static_cast<const char *>(b)) == 0;
}

uint32_t id_hash(const void *key) { return phash_int_hash_fn(key); }
int id_equal(const void *a, const void *b) { return phash_int_keycmp_fn(a, b); }

// Creates the tables once; a table that cannot be made stays absent.
// Tables whose areas were freed and opened again are made afresh.
bool tables_current()
{
    // Absent tables are skipped. If they counted as stale, one table that cannot be made would
    // force a rebuild on every access.
    for (phash_table_t *t : g_tables)
        if (t != nullptr && !phash_current(t))
            return false;
    return true;
}

void create_tables()
{
    // The usual path takes no lock: once the tables exist and their areas are still open, there is
    // nothing to do.
    if (g_tables_created.load(std::memory_order_acquire) && tables_current())
        return;
    pthread_mutex_lock(&g_tables_lock);
    // Checked again under the lock, since another thread may have rebuilt the tables while this
    // one waited.
    if (g_tables_created.load(std::memory_order_relaxed) && !tables_current()) {
        // One stale table causes all of them to be closed and remade. Clearing each entry matters:
        // if its re-creation fails, the entry must read as absent and not as a closed table.
        for (auto &t : g_tables) {
            phash_close(t);
            t = nullptr;
        }
        g_tables_created.store(false, std::memory_order_relaxed);
    }
    if (!g_tables_created.load(std::memory_order_relaxed)) {
        // The platform library's own caches live beside these.
        nt_init_caches();
        for (int i = 0; i < kTableCount; i++) {
            const TableDef &d = kTables[i];
            // Hash and comparison are chosen as a pair by key kind. They must agree, or equal keys
            // would land in different places and never be found.
            phash_hash_fn_t hash = d.key == KeyKind::name ? name_hash : d.key == KeyKind::id ? id_hash : credutl_sid_hash_fn;
            phash_keycmp_fn_t cmp =
                d.key == KeyKind::name ? name_equal : d.key == KeyKind::id ? id_equal : credutl_sid_keycmp_fn;
            phash_table_t *t = nullptr;
            if (phash_create(&d.id, d.capacity, d.key_bytes, d.value_bytes, hash, cmp, d.description, d.flags, &t))
                g_tables[i] = t;
        }
        // Set even when some tables failed, so a failure is not retried on each access. The
        // release order publishes the g_tables entries written above to threads that load the flag
        // with acquire.
        g_tables_created.store(true, std::memory_order_release);
    }
    pthread_mutex_unlock(&g_tables_lock);
}

// The lookup and enter helpers reach their table through here, so the first use creates the
// tables. The result may be null.
phash_table_t *table(Table t)
{
    create_tables();
    return g_tables[int(t)];
}

// ---- the source of platform records ----

credutl_account_source_t source()
{
    // The pointers are copied together under the lock, so a caller sees either the old set or the
    // new one, never a mixture.
    pthread_mutex_lock(&g_source_lock);
    credutl_account_source_t s = g_source;
    pthread_mutex_unlock(&g_source_lock);
    return s;
}

// Each function of the source falls back separately. A source that sets only getpwnam still leaves
// the other three lookups to the platform.
const nt_passwd_t *platform_getpwnam(const char *name)
{
    credutl_account_source_t s = source();
    return static_cast<const nt_passwd_t *>(s.getpwnam ? s.getpwnam(name) : nt_getpwnam(name));
}

const nt_passwd_t *platform_getpwsid(const void *sid)
{
    credutl_account_source_t s = source();
    return static_cast<const nt_passwd_t *>(s.getpwsid ? s.getpwsid(sid) : nt_getpwsid(sid));
}

const nt_group_t *platform_getgrnam(const char *name)
{
    credutl_account_source_t s = source();
    return static_cast<const nt_group_t *>(s.getgrnam ? s.getgrnam(name) : nt_getgrnam(name));
}

const nt_group_t *platform_getgrsid(const void *sid)
{
    credutl_account_source_t s = source();
    return static_cast<const nt_group_t *>(s.getgrsid ? s.getgrsid(sid) : nt_getgrsid(sid));
}

// ---- records ----

// Copies a text of at most src_size bytes into dst (dst_size with its
// terminator); false when it did not fit whole.
bool copy_text(char *dst, size_t dst_size, const char *src, size_t src_size)
{
    // The source need not be terminated, so its length is bounded by src_size. With dst_size 5,
    // "abcde" has n = 5, is cut to "abcd" and gives false. A text that fills src_size without a
    // NUL also gives false, while a null source gives an empty text and true.
    size_t n = src == nullptr ? 0 : strnlen(src, src_size);
    bool whole = n < dst_size && (src == nullptr || n < src_size);
    if (n >= dst_size)
        n = dst_size - 1;
    if (n > 0)
        std::memcpy(dst, src, n);
    dst[n] = '\0';
    return whole;
}

// Maps the -1 of a failed conversion to the nobody id, which id_enterable keeps out of the id
// tables.
int id_of_nt_sid(const void *nt_sid)
{
    int id = nt_sid_to_uid(nt_sid);
    return id == -1 ? CREDUTL_UID_NOBODY : id;
}

void sid_of_nt_sid(const void *nt_sid, credutl_sid_t *out)
{
    if (nt_sid != nullptr && nt_sid_is_valid(nt_sid))
        credutl_nt_sid_to_sid(nt_sid, out);
    else
        *out = CREDUTL_SID_NOBODY;
}

// The record holds pointers into the text buffers of the same result, so it is valid only as long
// as that result is neither reused nor gone. A result copied by value must be bound again, or its
// record would still point at the old buffers.
credutl_passwd_sid_t *bind_pw(credutl_pw_result *r)
{
    r->rec.user.name = r->user;
    r->rec.group.name = r->group;
    r->rec.full_name = r->full_name;
    r->rec.home = r->home;
    return &r->rec;
}

credutl_group_sid_t *bind_gr(credutl_gr_result *r)
{
    r->rec.name = r->name;
    return &r->rec;
}

bool account_fits(const credutl_passwd_sid_t *a);

// The thread's platform account record from a platform record; false when
// a text was too long for the cache (the record is still returned).
bool build_account(const nt_passwd_t *p, credutl_pw_result *r)
{
    bind_pw(r);
    bool fits = copy_text(r->user, sizeof r->user, p->name, sizeof p->name);
    r->rec.user.id = id_of_nt_sid(p->sid);
    sid_of_nt_sid(p->sid, &r->rec.user.sid);
    // Copied before the group lookup, which may reuse the platform's
    // per-thread records.
    fits &= copy_text(r->full_name, sizeof r->full_name, p->full_name, sizeof p->full_name);
    fits &= copy_text(r->home, sizeof r->home, p->home, sizeof p->home);
    // The group SID gets its own copy for the same reason as the texts: p->group_sid may point
    // into storage that the group lookup reuses. After that lookup, p is no longer read.
    unsigned char group_sid[NT_SID_MAX_BYTES];
    bool has_group = p->group_sid != nullptr && nt_sid_is_valid(p->group_sid);
    if (has_group)
        std::memcpy(group_sid, p->group_sid, nt_sid_length(p->group_sid));
    // Stays empty when the group SID is valid but no group record is found. The group id and SID
    // are still filled in, and the account still counts as cacheable.
    r->group[0] = '\0';
    if (has_group) {
        const nt_group_t *g = platform_getgrsid(group_sid);
        if (g != nullptr)
            fits &= copy_text(r->group, sizeof r->group, g->name, sizeof g->name);
        r->rec.group.id = id_of_nt_sid(group_sid);
        sid_of_nt_sid(group_sid, &r->rec.group.sid);
    } else {
        r->rec.group.id = CREDUTL_UID_NOBODY;
        r->rec.group.sid = CREDUTL_SID_NOBODY;
    }
    // Two separate tests: whether the texts fitted the result's own buffers, and whether they also
    // fit the limits of a cache value.
    return fits && account_fits(&r->rec);
}

bool build_group(const nt_group_t *g, credutl_gr_result *r)
{
    bind_gr(r);
    bool fits = copy_text(r->name, sizeof r->name, g->name, sizeof g->name);
    r->rec.id = id_of_nt_sid(g->sid);
    sid_of_nt_sid(g->sid, &r->rec.sid);
    return fits && std::strlen(r->name) <= kMaxName;
}

// Uses memcpy because the bytes carry no alignment promise for a 32-bit access. The value is
// stored in the byte order of the machine.
void put32(uint8_t *p, int32_t v) { std::memcpy(p, &v, 4); }
int32_t get32(const uint8_t *p)
{
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Cache values are read from shared memory: every text is bounded and
// every SID record's length checked before use.
void get_sid(const uint8_t *p, credutl_sid_t *out)
{
    // The record is copied first and its length tested on the private copy, so a concurrent change
    // of the source bytes cannot slip in between test and use. A length below 2 cannot even cover
    // the two bytes ahead of the SID data, and such a record becomes nobody.
    std::memcpy(out, p, sizeof *out);
    if (out->length > sizeof *out || out->length < 2)
        *out = CREDUTL_SID_NOBODY;
}

// Whether a record's texts fit a cache value.
bool account_fits(const credutl_passwd_sid_t *a)
{
    return std::strlen(a->user.name) <= kMaxName && std::strlen(a->group.name) <= kMaxName &&
           std::strlen(a->full_name) <= kMaxFullName && std::strlen(a->home) <= kMaxHome;
}

// Callers check account_fits first; the copies are bounded all the same.
void encode_account(const credutl_passwd_sid_t *a, uint8_t *v)
{
    // The zero fill supplies the terminators, as the copies below leave them out. A 321-character
    // name fills bytes 0 to 320 and byte 321 stays zero. It also keeps leftover stack bytes out of
    // the shared value.
    std::memset(v, 0, kAccountValueBytes);
    std::memcpy(v + kAvUser, a->user.name, strnlen(a->user.name, kMaxName));
    put32(v + kAvUid, a->user.id);
    std::memcpy(v + kAvUserSid, &a->user.sid, sizeof(credutl_sid_t));
    std::memcpy(v + kAvGroup, a->group.name, strnlen(a->group.name, kMaxName));
    put32(v + kAvGid, a->group.id);
    std::memcpy(v + kAvGroupSid, &a->group.sid, sizeof(credutl_sid_t));
    std::memcpy(v + kAvFull, a->full_name, strnlen(a->full_name, kMaxFullName));
    std::memcpy(v + kAvHome, a->home, strnlen(a->home, kMaxHome));
}

// The results of copy_text are ignored on purpose: a name of exactly kMaxName bytes has no NUL
// within the bound and is reported as cut, yet it is copied whole and terminated. The returned
// record points into r.
credutl_passwd_sid_t *decode_account(const uint8_t *v, credutl_pw_result *r)
{
    bind_pw(r);
    copy_text(r->user, sizeof r->user, reinterpret_cast<const char *>(v + kAvUser), kMaxName);
    r->rec.user.id = get32(v + kAvUid);
    get_sid(v + kAvUserSid, &r->rec.user.sid);
    copy_text(r->group, sizeof r->group, reinterpret_cast<const char *>(v + kAvGroup), kMaxName);
    r->rec.group.id = get32(v + kAvGid);
    get_sid(v + kAvGroupSid, &r->rec.group.sid);
    copy_text(r->full_name, sizeof r->full_name, reinterpret_cast<const char *>(v + kAvFull), kMaxFullName);
    copy_text(r->home, sizeof r->home, reinterpret_cast<const char *>(v + kAvHome), kMaxHome);
    return &r->rec;
}

void encode_group(const credutl_group_sid_t *g, uint8_t *v)
{
    // Zero-filled for the same reasons as an account value: terminators and unused bytes must be
    // defined.
    std::memset(v, 0, kGroupValueBytes);
    std::memcpy(v + kGvName, g->name, strnlen(g->name, kMaxName));
    put32(v + kGvGid, g->id);
    std::memcpy(v + kGvSid, &g->sid, sizeof(credutl_sid_t));
}

credutl_group_sid_t *decode_group(const uint8_t *v, credutl_gr_result *r)
{
    bind_gr(r);
    copy_text(r->name, sizeof r->name, reinterpret_cast<const char *>(v + kGvName), kMaxName);
    r->rec.id = get32(v + kGvGid);
    get_sid(v + kGvSid, &r->rec.sid);
    return &r->rec;
}

// ---- keys and table access ----

// A name key: the name zero-filled to 257 bytes; false for a longer name.
bool name_key(const char *name, char key[kNameKeyBytes])
{
    // Scanning one byte past the limit is enough to tell the cases apart: a 256-character name
    // gives 256 and is accepted, while anything longer gives 257 and is refused. On false the key
    // is left unwritten.
    size_t n = strnlen(name, kNameKeyBytes);
    if (n > kMaxNameKey)
        return false;
    std::memset(key, 0, kNameKeyBytes);
    std::memcpy(key, name, n);
    return true;
}

// These two types name no particular account or group, so an entry under them would answer for
// unrelated callers.
bool sid_enterable(const credutl_sid_t *sid)
{
    return sid->type != CREDUTL_SID_TYPE_NOBODY && sid->type != CREDUTL_SID_TYPE_DONTCARE;
}

bool id_enterable(int32_t id) { return id != CREDUTL_UID_NOBODY && id != CREDUTL_UID_DONTCARE; }

// len goes in as the buffer size and comes back as the stored size. A value of another size counts
// as a miss, because the decoders read at fixed offsets.
bool lookup_value(Table t, const void *key, uint8_t *value, uint32_t size)
{
    phash_table_t *h = table(t);
    uint32_t len = size;
    return h != nullptr && phash_lookup(h, key, value, &len) == 1 && len == size;
}

// The result of phash_enter is ignored. A value that could not be entered only means that a later
// call asks the platform again.
void enter_value(Table t, const void *key, const uint8_t *value, uint32_t size)
{
    phash_table_t *h = table(t);
    if (h != nullptr)
        phash_enter(h, key, value, size);
}

void enter_account_by_id(int32_t uid, const uint8_t *v)
{
    if (id_enterable(uid))
        enter_value(Table::uid_passwd, &uid, v, kAccountValueBytes);
}

void enter_account_by_sid(const credutl_sid_t *sid, const uint8_t *v)
{
    if (sid_enterable(sid)) {
        credutl_sid_t key = *sid;
        enter_value(Table::sid_passwd, &key, v, kAccountValueBytes);
    }
}

// Names too long for a key are silently left out of the cache. They still resolve, through the
// platform, on each call.
void enter_account_by_name(const char *name, const uint8_t *v)
{
    char key[kNameKeyBytes];
    if (name_key(name, key))
        enter_value(Table::name_passwd, key, v, kAccountValueBytes);
}

void enter_group_by_id(int32_t gid, const uint8_t *v)
{
    if (id_enterable(gid))
        enter_value(Table::gid_group, &gid, v, kGroupValueBytes);
}

void enter_group_by_sid(const credutl_sid_t *sid, const uint8_t *v)
{
    if (sid_enterable(sid)) {
        credutl_sid_t key = *sid;
        enter_value(Table::sid_group, &key, v, kGroupValueBytes);
    }
}

void enter_group_by_name(const char *name, const uint8_t *v)
{
    char key[kNameKeyBytes];
    if (name_key(name, key))
        enter_value(Table::name_group, key, v, kGroupValueBytes);
}

bool is_nobody(const char *name) { return strutl_stricoll(name, kNobody) == 0; }

// Built in the thread's platform result without touching the caches, so it overwrites the record
// of an earlier platform lookup on this thread.
credutl_passwd_sid_t *nobody_account()
{
    credutl_pw_result *r = &credutl_thread_block()->pw_platform;
    bind_pw(r);
    std::strcpy(r->user, kNobody);
    std::strcpy(r->group, kNobody);
    r->full_name[0] = r->home[0] = '\0';
    r->rec.user.id = r->rec.group.id = CREDUTL_UID_NOBODY;
    r->rec.user.sid = r->rec.group.sid = CREDUTL_SID_NOBODY;
    return &r->rec;
}

credutl_group_sid_t *nobody_group()
{
    credutl_gr_result *r = &credutl_thread_block()->gr_platform;
    bind_gr(r);
    std::strcpy(r->name, kNobody);
    r->rec.id = CREDUTL_UID_NOBODY;
    r->rec.sid = CREDUTL_SID_NOBODY;
    return &r->rec;
}

// The platform SID of an id; false when the id has none.
bool nt_sid_of_id(int32_t id, unsigned char out[NT_SID_MAX_BYTES])
{
    if (!id_enterable(id))
        return false;
    void *sid = nullptr;
    if (nt_uid_to_sid(id, &sid) != 0 || sid == nullptr)
        return false;
    // The length is checked before the copy, since out has room for only NT_SID_MAX_BYTES. The SID
    // is freed below whether or not it passed.
    bool ok = nt_sid_is_valid(sid) && nt_sid_length(sid) <= NT_SID_MAX_BYTES;
    if (ok)
        std::memcpy(out, sid, nt_sid_length(sid));
    nt_free_sid(sid);
    return ok;
}

// The platform SID of an NT record.
bool nt_sid_of_record(const credutl_sid_t *sid, unsigned char out[NT_SID_MAX_BYTES])
{
    // The smallest record is 10 bytes: 2 ahead of the data plus the 8 fixed bytes of a SID without
    // sub-authorities. With 5 sub-authorities the length must be 2 + 8 + 20 = 30.
    if (sid->type != CREDUTL_SID_TYPE_NT || sid->length < 10 || sid->length > sizeof *sid)
        return false;
    // A record whose sub-authority count disagrees with its length is not
    // a SID at all.
    if (sid->data[0] != 1 || 2 + 8 + 4 * sid->data[1] != sid->length)
        return false;
    credutl_sid_to_nt_sid(sid, NT_SID_MAX_BYTES, out);
    return true;
}

// Account from a platform SID: built, entered under its SID; null when
// unknown.
credutl_passwd_sid_t *account_from_nt_sid(const unsigned char *nt_sid, uint8_t *value, bool *cacheable)
{
    const nt_passwd_t *p = platform_getpwsid(nt_sid);
    if (p == nullptr)
        return nullptr;
    // The result lives in the thread block, so the next platform lookup of an account on this
    // thread overwrites it. value is written only when *cacheable is true, and callers must test
    // that before entering it.
    credutl_pw_result *r = &credutl_thread_block()->pw_platform;
    *cacheable = build_account(p, r);
    if (*cacheable)
        encode_account(&r->rec, value);
    return &r->rec;
}

// Group by SID; *absent tells a definite not-found from a failed lookup.
credutl_group_sid_t *group_by_sid(const credutl_sid_t *sid, bool *absent)
{
    *absent = false;
    credutl_thread *tb = credutl_thread_block();
    uint8_t value[kGroupValueBytes];
    credutl_sid_t key = *sid;
    // Hits are decoded into gr_cache and platform answers go to gr_platform, so one kind does not
    // overwrite the other. A remembered missing group also arrives here, as a record named nobody
    // with *absent false.
    if (sid_enterable(sid) && lookup_value(Table::sid_group, &key, value, sizeof value))
        return decode_group(value, &tb->gr_cache);
    unsigned char nt_sid[NT_SID_MAX_BYTES];
    switch (sid->type) {
    case CREDUTL_SID_TYPE_NT:
        if (!nt_sid_of_record(sid, nt_sid)) {
            *absent = true;
            return nullptr;
        }
        break;
    case CREDUTL_SID_TYPE_UNIX:
        if (!nt_sid_of_id(credutl_sid_to_unix_gid(sid), nt_sid)) {
            *absent = true;
            return nullptr;
        }
        break;
    // Other SID types return null with *absent still false, so the preload does not record them as
    // missing.
    default:
        return nullptr;
    }
    // Cleared because a lookup may return null without setting errno. A stale ENOENT would then
    // turn a passing failure into a definite absence.
    errno = 0;
    const nt_group_t *g = platform_getgrsid(nt_sid);
    if (g == nullptr) {
        *absent = errno == ENOENT;
        return nullptr;
    }
    credutl_gr_result *r = &tb->gr_platform;
    bool cacheable = build_group(g, r);
    if (cacheable) {
        encode_group(&r->rec, value);
        // The record is also entered under a second key that the caller did not use: the id for an
        // NT SID, or the platform SID for a Unix one. The caller's own SID is entered in both
        // cases.
        if (sid->type == CREDUTL_SID_TYPE_NT)
            enter_group_by_id(r->rec.id, value);
        else
            enter_group_by_sid(&r->rec.sid, value);
        enter_group_by_sid(sid, value);
    }
    return &r->rec;
}

// ---- the preload ----

// Enters a record under its short name (the part after the first
// backslash) unless that is "nobody" or already known.
void enter_short_name(Table t, const char *qualified, const uint8_t *value, uint32_t size)
{
    // "DOM\alice" yields "alice". A name without a backslash has no shorter form, so nothing is
    // entered.
    const char *slash = std::strchr(qualified, '\\');
    if (slash == nullptr)
        return;
    const char *short_name = slash + 1;
    char key[kNameKeyBytes];
    if (is_nobody(short_name) || !name_key(short_name, key))
        return;
    // Sized for the larger account value, so the same buffer serves both name tables. Only the hit
    // matters, not the content: an entry already present is kept.
    uint8_t existing[kAccountValueBytes];
    if (lookup_value(t, key, existing, size))
        return;
    enter_value(t, key, value, size);
}

// Runs before name lookups so that the short names of the process's own account and groups are
// found in the cache. The work under the lock uses SID lookups only. credutl_getpwnam and
// credutl_getgrnam call preload themselves and would block on this same mutex if used here.
void preload()
{
    if (g_preload_done.load(std::memory_order_acquire))
        return;
    pthread_mutex_lock(&g_preload_lock);
    if (!g_preload_done.load(std::memory_order_relaxed)) {
        credutl_whole_credentials_t whole;
        std::memset(&whole, 0, sizeof whole);
        if (credutl_get_whole_credentials(&whole) == 0) {
            credutl_passwd_sid_t *me = credutl_getpwsid(&whole.user);
            if (me != nullptr) {
                // Set before the groups are done, so they get a single attempt. Other threads may
                // pass the check above while the loop still runs, and they simply ask the platform
                // for names not yet entered.
                g_preload_done.store(true, std::memory_order_release);
                char home[NT_ACCT_HOME_BYTES];
                // me->home points into the thread's result buffer, which is why it can be
                // overwritten. Only the short-name entry gets this directory: credutl_getpwsid
                // entered its id and SID values before the change.
                if (nt_get_my_homedir(home, sizeof home) && std::strlen(home) <= kMaxHome)
                    std::snprintf(me->home, CREDUTL_ACCT_HOME_SIZE, "%s", home);
                if (account_fits(me)) {
                    uint8_t value[kAccountValueBytes];
                    encode_account(me, value);
                    enter_short_name(Table::name_passwd, me->user.name, value, kAccountValueBytes);
                }
                // Index -1 stands for the primary group, which is kept apart from the list. With 3
                // supplementary groups the loop runs 4 times.
                for (int i = -1; i < whole.ngroups; i++) {
                    const credutl_sid_t *sid = i < 0 ? &whole.group : &whole.groups[i];
                    bool absent = false;
                    credutl_group_sid_t *g = group_by_sid(sid, &absent);
                    uint8_t value[kGroupValueBytes];
                    if (g != nullptr) {
                        if (std::strlen(g->name) <= kMaxName) {
                            encode_group(g, value);
                            enter_short_name(Table::name_group, g->name, value, kGroupValueBytes);
                        }
                    } else if (absent && sid_enterable(sid)) {
                        // Only a definite "no such group" is remembered: a
                        // passing failure must not poison the shared cache.
                        credutl_group_sid_t nobody;
                        char name[8];
                        std::strcpy(name, kNobody);
                        nobody.name = name;
                        // The entry keeps the real SID and a derived id and only its name is
                        // nobody, so later hits still identify the group that was asked for.
                        nobody.sid = *sid;
                        unsigned char nt_sid[NT_SID_MAX_BYTES];
                        nobody.id = sid->type == CREDUTL_SID_TYPE_NT && nt_sid_of_record(sid, nt_sid)
                                        ? id_of_nt_sid(nt_sid)
                                        : credutl_sid_to_gid(sid);
                        encode_group(&nobody, value);
                        // Later lookups by this SID or id now return the nobody-named record
                        // instead of null and no longer ask the platform.
                        enter_group_by_sid(sid, value);
                        enter_group_by_id(nobody.id, value);
                    }
                }
            }
            credutl_free_whole_credentials(&whole);
        }
    }
    pthread_mutex_unlock(&g_preload_lock);
}

// The groups of the process, cut to QUORVEL_GRP_LIMIT when limited.
int get_groups(int n, credutl_sid_t *buffer, bool limited)
{
    // A count request returns before QUORVEL_GRP_LIMIT is read, so the count can be higher than
    // the number a later limited call delivers.
    if (n == 0)
        return nt_get_my_group_sids(0, nullptr);
    // A negative n is taken by its size, so -16 asks for up to 16 groups. INT_MIN has no positive
    // counterpart in an int and is replaced by INT_MAX.
    int m = n == INT_MIN ? INT_MAX : (n < 0 ? -n : n);
    void *local[CREDUTL_MAX_GROUPS];
    void **sids = local;
    if (m > CREDUTL_MAX_GROUPS) {
        sids = static_cast<void **>(std::calloc(size_t(m), sizeof(void *)));
        if (sids == nullptr) {
            errno = ENOMEM;
            return -1;
        }
    }
    int got = nt_get_my_group_sids(m, sids);
    // The platform may report more groups than were asked for, but only m slots exist to read
    // from.
    if (got > m)
        got = m;
    if (got >= 0 && limited) {
        char text[256];
        long limit;
        // The limit can only lower the count. With 20 groups, 5 gives 5 and 0 gives none, while
        // 30, an empty text, a negative number or an unparsable one leaves 20.
        if (nt_getenv("QUORVEL_GRP_LIMIT", text, sizeof text, nullptr) != nullptr && text[0] != '\0' &&
            strutl_strtol(text, 10, &limit) == 0 && limit >= 0 && limit < got)
            got = int(limit);
    }
    // An invalid SID becomes nobody in its place and is not dropped, so the returned count matches
    // the entries written. A failed call has a negative got and skips the loop.
    for (int i = 0; i < got; i++)
        sid_of_nt_sid(sids[i], &buffer[i]);
    if (sids != local)
        std::free(sids);
    return got;
}

} // namespace

// The complete list of the process's groups, not cut by QUORVEL_GRP_LIMIT
// (for the complete credentials).
int credutl_getgroups_unlimited(int n, credutl_sid_t *buffer) { return get_groups(n, buffer, false); }

extern "C" {

credutl_passwd_sid_t *credutl_getpwuid(credutl_uid_t uid)
{
    credutl_thread *tb = credutl_thread_block();
    uint8_t value[kAccountValueBytes];
    int32_t key = uid;
    if (id_enterable(uid) && lookup_value(Table::uid_passwd, &key, value, sizeof value))
        return decode_account(value, &tb->pw_cache);
    unsigned char nt_sid[NT_SID_MAX_BYTES];
    if (!nt_sid_of_id(uid, nt_sid))
        return nullptr;
    bool cacheable = false;
    credutl_passwd_sid_t *a = account_from_nt_sid(nt_sid, value, &cacheable);
    if (a != nullptr && cacheable) {
        // Entered under both the SID found and the uid asked for. The latter is used instead of
        // the record's own id so that the same request hits next time.
        enter_account_by_sid(&a->user.sid, value);
        enter_account_by_id(uid, value);
    }
    return a;
}

credutl_passwd_sid_t *credutl_getpwsid(const credutl_sid_t *sid)
{
    if (sid == nullptr)
        return nullptr;
    credutl_thread *tb = credutl_thread_block();
    uint8_t value[kAccountValueBytes];
    credutl_sid_t key = *sid;
    if (sid_enterable(sid) && lookup_value(Table::sid_passwd, &key, value, sizeof value))
        return decode_account(value, &tb->pw_cache);
    unsigned char nt_sid[NT_SID_MAX_BYTES];
    bool cacheable = false;
    credutl_passwd_sid_t *a = nullptr;
    // Each branch enters the key the caller did not supply: an NT SID adds the id, and a Unix SID
    // adds the platform SID. The caller's own SID is entered once, after both branches.
    if (sid->type == CREDUTL_SID_TYPE_NT) {
        if (!nt_sid_of_record(sid, nt_sid))
            return nullptr;
        a = account_from_nt_sid(nt_sid, value, &cacheable);
        if (a != nullptr && cacheable)
            enter_account_by_id(a->user.id, value);
    } else if (sid->type == CREDUTL_SID_TYPE_UNIX) {
        if (!nt_sid_of_id(credutl_sid_to_unix_uid(sid), nt_sid))
            return nullptr;
        a = account_from_nt_sid(nt_sid, value, &cacheable);
        if (a != nullptr && cacheable)
            enter_account_by_sid(&a->user.sid, value);
    }
    if (a != nullptr && cacheable)
        enter_account_by_sid(sid, value);
    return a;
}

credutl_passwd_sid_t *credutl_getpwnam(const char *name)
{
    if (name == nullptr)
        return nullptr;
    preload();
    credutl_thread *tb = credutl_thread_block();
    uint8_t value[kAccountValueBytes];
    char key[kNameKeyBytes];
    // When the name is too long for a key, key stays unset. The test of keyed must therefore come
    // before the lookup.
    bool keyed = name_key(name, key);
    if (keyed && lookup_value(Table::name_passwd, key, value, sizeof value))
        return decode_account(value, &tb->pw_cache);
    // Answered without asking the platform, so the name resolves even where no such account
    // exists.
    if (is_nobody(name))
        return nobody_account();
    const nt_passwd_t *p = platform_getpwnam(name);
    if (p == nullptr)
        return nullptr;
    credutl_pw_result *r = &tb->pw_platform;
    if (build_account(p, r)) {
        encode_account(&r->rec, value);
        enter_account_by_id(r->rec.user.id, value);
        enter_account_by_sid(&r->rec.user.sid, value);
        // Keyed by the name as asked and not by the one in the record, so a short and a qualified
        // spelling of one account get separate entries.
        enter_account_by_name(name, value);
    }
    return &r->rec;
}

credutl_group_sid_t *credutl_getgrgid(credutl_gid_t gid)
{
    credutl_thread *tb = credutl_thread_block();
    uint8_t value[kGroupValueBytes];
    int32_t key = gid;
    if (id_enterable(gid) && lookup_value(Table::gid_group, &key, value, sizeof value))
        return decode_group(value, &tb->gr_cache);
    unsigned char nt_sid[NT_SID_MAX_BYTES];
    if (!nt_sid_of_id(gid, nt_sid))
        return nullptr;
    const nt_group_t *g = platform_getgrsid(nt_sid);
    if (g == nullptr)
        return nullptr;
    credutl_gr_result *r = &tb->gr_platform;
    if (build_group(g, r)) {
        encode_group(&r->rec, value);
        enter_group_by_sid(&r->rec.sid, value);
        // Keyed by the gid asked for, while the SID key comes from the record found.
        enter_group_by_id(gid, value);
    }
    return &r->rec;
}

credutl_group_sid_t *credutl_getgrsid(const credutl_sid_t *sid)
{
    if (sid == nullptr)
        return nullptr;
    // Callers of the public function get null for both an absent group and a failed lookup. Only
    // the preload needs the difference.
    bool absent;
    return group_by_sid(sid, &absent);
}

credutl_group_sid_t *credutl_getgrnam(const char *name)
{
    if (name == nullptr)
        return nullptr;
    preload();
    credutl_thread *tb = credutl_thread_block();
    uint8_t value[kGroupValueBytes];
    char key[kNameKeyBytes];
    bool keyed = name_key(name, key);
    if (keyed && lookup_value(Table::name_group, key, value, sizeof value))
        return decode_group(value, &tb->gr_cache);
    // Comes after the cache lookup and before the platform, in the same order as credutl_getpwnam.
    if (is_nobody(name))
        return nobody_group();
    const nt_group_t *g = platform_getgrnam(name);
    if (g == nullptr)
        return nullptr;
    credutl_gr_result *r = &tb->gr_platform;
    if (build_group(g, r)) {
        encode_group(&r->rec, value);
        enter_group_by_id(r->rec.id, value);
        enter_group_by_sid(&r->rec.sid, value);
        enter_group_by_name(name, value);
    }
    return &r->rec;
}

// Asks the platform on every call and stores the answer in the thread block, so the pointer stays
// the same within a thread but its content is rewritten by the next call. Failure gives the nobody
// SID, never null.
const credutl_sid_t *credutl_getusid(void)
{
    credutl_thread *tb = credutl_thread_block();
    void *sid = nullptr;
    if (nt_get_my_user_sid(&sid) && sid != nullptr && nt_sid_is_valid(sid))
        credutl_nt_sid_to_sid(sid, &tb->usid);
    else
        tb->usid = CREDUTL_SID_NOBODY;
    return &tb->usid;
}

const credutl_sid_t *credutl_getgsid(void)
{
    credutl_thread *tb = credutl_thread_block();
    void *sid = nullptr;
    if (nt_get_my_primary_group_sid(&sid) && sid != nullptr && nt_sid_is_valid(sid))
        credutl_nt_sid_to_sid(sid, &tb->gsid);
    else
        tb->gsid = CREDUTL_SID_NOBODY;
    return &tb->gsid;
}

int credutl_getgroups(int n, credutl_sid_t *buffer) { return get_groups(n, buffer, true); }

// Lets a caller that already knows a group supply it, so that later lookups by this SID skip the
// platform. The group is copied into the value, and the gid and name tables are left as they are.
void ntcreds_update_getgrsid_cache(const credutl_sid_t *sid, const credutl_group_sid_t *group)
{
    if (sid == nullptr || group == nullptr || group->name == nullptr || std::strlen(group->name) > kMaxName)
        return;
    uint8_t value[kGroupValueBytes];
    encode_group(group, value);
    enter_group_by_sid(sid, value);
}

// The struct is copied, so the caller need not keep it, and null restores the platform functions.
// The caches are not emptied: entries made from the earlier source go on answering.
void credutl_set_account_source(const credutl_account_source_t *s)
{
    pthread_mutex_lock(&g_source_lock);
    if (s != nullptr)
        g_source = *s;
    else
        std::memset(&g_source, 0, sizeof g_source);
    pthread_mutex_unlock(&g_source_lock);
}

void ntcreds_dump_cache(void)
{
    create_tables();
    for (Table t : kDumpOrder) {
        const TableDef &d = kTables[int(t)];
        std::printf(kDumpTitle, d.description);
        phash_table_t *h = g_tables[int(t)];
        phash_cursor_t *cursor = nullptr;
        // The buffers take the largest key and value of the tables, and each table's own sizes are
        // passed to phash_next.
        uint8_t key[kNameKeyBytes];
        uint8_t value[kAccountValueBytes];
        int n = 0;
        while (h != nullptr && phash_next(h, &cursor, key, d.key_bytes, value, d.value_bytes)) {
            n++;
            char text[kNameKeyBytes];
            // The value size tells account tables from group tables, as the key kinds occur with
            // both.
            bool account = d.value_bytes == kAccountValueBytes;
            if (d.key == KeyKind::id && account) {
                std::printf(kDumpIdKey, get32(key), unsigned(get32(key)));
            } else if (d.key == KeyKind::id) {
                // A group under an id prints key and value in one line and skips the common part
                // below, where text would be unset.
                credutl_gr_result g;
                decode_group(value, &g);
                char sid_text[CREDUTL_SID_STR_SIZE];
                std::printf(kDumpGidGroup, get32(key), unsigned(get32(key)), g.name, g.rec.id, unsigned(g.rec.id),
                            credutl_sid_to_str(&g.rec.sid, sid_text));
                continue;
            } else if (d.key == KeyKind::name) {
                // The key comes from shared memory, so a terminator is forced before it is printed
                // as a text.
                key[kNameKeyBytes - 1] = 0;
                std::snprintf(text, sizeof text, "%s", reinterpret_cast<char *>(key));
            } else {
                credutl_sid_t sid;
                get_sid(key, &sid);
                credutl_sid_to_str(&sid, text);
            }
            if (account) {
                // For id keys the key line was already printed above, and text was never filled.
                if (d.key != KeyKind::id)
                    std::printf(kDumpTextKey, text);
                credutl_pw_result a;
                decode_account(value, &a);
                char us[CREDUTL_SID_STR_SIZE], gs[CREDUTL_SID_STR_SIZE];
                std::printf(kDumpAccount, a.user, a.rec.user.id, unsigned(a.rec.user.id),
                            credutl_sid_to_str(&a.rec.user.sid, us), a.group, a.rec.group.id,
                            unsigned(a.rec.group.id), credutl_sid_to_str(&a.rec.group.sid, gs), a.full_name,
                            a.home);
            } else {
                credutl_gr_result g;
                decode_group(value, &g);
                char sid_text[CREDUTL_SID_STR_SIZE];
                std::printf(kDumpGroup, text, g.name, g.rec.id, unsigned(g.rec.id),
                            credutl_sid_to_str(&g.rec.sid, sid_text));
            }
        }
        // Reached with n at 0 both for an empty table and for one that could not be made, so the
        // dump shows the two alike.
        if (n == 0)
            std::fputs(kDumpEmpty, stdout);
        std::fputs(kDumpEnd, stdout);
    }
}

} // extern "C"
