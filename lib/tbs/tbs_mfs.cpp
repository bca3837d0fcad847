// View roots and the version-extension suffix, learned once from the lyra
// driver; version-extended and derived-object pathnames.
#include "tbs/tbs_mfs.h"

#include "ks/date.h"
#include "ks/fileutl_name.h"
#include "ks/imsg.h"
#include "ks/pfm.h"
#include "ks/qvthread.h"
#include "ks/stg.h"
#include "ks/strutl.h"
#include "lyra/lyra_ioctl.h"
#include "nt/nt_env.h"
#include "nt/ntregy.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Learns the view roots, the version suffix and the driver state on first use, caches them for the
// life of the process, and builds or takes apart pathnames with them. A public getter reads its
// atomic first; on a miss it holds off raises and calls a learner, which takes g_mutex, checks
// again, asks the driver and publishes the value. The roots and the suffix need the driver flags,
// so these are fetched before the learner locks the same mutex. Path builders pass their pieces to
// join, which does the bounds check and reports overflow.
constexpr const char *kDefaultSuffix = "@@";
constexpr uint32_t kViewtagDirBuf = 256;
constexpr uint32_t kVxsuffixBuf = 128;
constexpr int kKsRowOperation = 5; // ks catalogue: "%s: %s"

qvthread_mutex_t g_mutex = QVTHREAD_MUTEX_INITIALIZER;
// -1 means not learned yet, so a learned set of flags must never be negative as an int.
std::atomic<int> g_ws_flags{-1};
std::atomic<int> g_ws_dyn_flags{-1};
// Null means not learned, while an empty string is a learned answer: lyra is absent. Published
// strings are handed out to callers and must never be freed or replaced.
std::atomic<const char *> g_root[2] = {{nullptr}, {nullptr}};
std::atomic<const char *> g_suffix{nullptr};
// A plain pointer, guarded only by the order of stores: read it after an acquire load of g_suffix
// has returned non-null.
const char *g_prefix = nullptr; // "^" + suffix, set before g_suffix

// Releases the mutex on each of the learners' early returns.
struct Lock {
    Lock() { qvthread_mutex_lock(&g_mutex); }
    ~Lock() { qvthread_mutex_unlock(&g_mutex); }
};

// Sends a text query; true with the text when the driver answered 0.
bool text_query(lyra_handle_t *h, int cmd, uint32_t rec_size, uint32_t buf_size, std::string *text)
{
    int syserr = 0, drv = 0;
    char *value = nullptr;
    bool ok = lyra_text_cmd(h, &syserr, &drv, cmd, rec_size, buf_size, &value) == 0;
    if (ok)
        *text = value;
    // The text has been copied by now, and the driver's buffer is released whether or not the
    // query succeeded.
    stg_free(value);
    return ok;
}

// Joins pieces into buf (TBS_MFS_PNAME_SIZE bytes); an overflow leaves buf
// empty, reports it and gives 1084. (No object with a destructor lives here:
// the report is a point where a pending raise may arrive.)
tbs_status_t join(char *buf, const char *who, std::initializer_list<const char *> pieces)
{
    size_t total = 0;
    // Null pieces are skipped here and in the copy loop, so callers can drop an optional separator
    // or version by passing null.
    for (const char *p : pieces)
        if (p)
            total += std::strlen(p);
    // total leaves out the terminator, so TBS_MFS_PNAME_SIZE - 1 characters still fit and one more
    // is refused.
    if (total >= TBS_MFS_PNAME_SIZE) {
        buf[0] = '\0';
        imsg_print(IMSG_KIND_ERROR, _ks_ks_msg_table_adr(), kKsRowOperation, who,
                   tbs_strerror(TBS_ST_ENAMETOOLONG));
        return TBS_ST_ENAMETOOLONG;
    }
    // Pieces may overlap buf (a caller's own earlier result): move them.
    char tmp[TBS_MFS_PNAME_SIZE];
    size_t at = 0;
    for (const char *p : pieces) {
        if (!p)
            continue;
        size_t n = std::strlen(p);
        std::memcpy(tmp + at, p, n);
        at += n;
    }
    tmp[at] = '\0';
    std::memcpy(buf, tmp, at + 1);
    return TBS_ST_OK;
}

// The first-time work below runs with asynchronous raises held off
// (pfm_inhibit): a raise arriving at one of the messages or traces it prints
// would otherwise jump out with the view-root mutex held and a control
// device open. A pending raise is delivered by pfm_enable in the caller,
// once the mutex is released and the device closed.

unsigned learn_ws_flags()
{
    Lock lock;
    // Another thread may have finished the work while this one waited for the mutex. A relaxed
    // load is enough, as the mutex already orders it after that thread's store.
    int f = g_ws_flags.load(std::memory_order_relaxed);
    if (f >= 0)
        return static_cast<unsigned>(f);
    // Absence is assumed until either of the two view-root types can be opened; the first success
    // settles it and the second is not tried.
    unsigned flags = TBS_LYRA_WS_ABSENT;
    for (int i = 0; i < 2; ++i) {
        int st;
        lyra_handle_t *h = lyra_view_root_open_type(i, &st);
        if (h) {
            lyra_view_root_close_type(i, h);
            flags &= ~TBS_LYRA_WS_ABSENT;
            break;
        }
    }
    char buf[256];
    size_t len = 0;
    // The comparison is exact, so "true" or "1" does not set the flag.
    if (nt_getenv("KORVID_NO_WS", buf, sizeof buf, &len) && std::strcmp(buf, "TRUE") == 0)
        flags |= TBS_LYRA_WS_DISABLED;
    // The answer is final for this process: a driver loaded later is not noticed.
    g_ws_flags.store(static_cast<int>(flags), std::memory_order_release);
    return flags;
}

unsigned learn_ws_dyn_flags()
{
    Lock lock;
    int f = g_ws_dyn_flags.load(std::memory_order_relaxed);
    if (f >= 0)
        return static_cast<unsigned>(f);
    unsigned flags = 0;
    int st;
    // Asks for the dynamic root alone, so a host where just the other type opens gets the
    // no-dynamic flag here although lyra counts as present.
    lyra_handle_t *h = lyra_view_root_open_type(TBS_DYVWROOT, &st);
    if (h)
        lyra_view_root_close_type(TBS_DYVWROOT, h);
    else
        flags |= TBS_LYRA_WS_NO_DYNAMIC;
    g_ws_dyn_flags.store(static_cast<int>(flags), std::memory_order_release);
    return flags;
}

// Records the root of the index; 0 with *root set, or the failure status
// (nothing recorded, so that a later call asks again).
tbs_status_t learn_root(int vrtype, bool absent, const char **root)
{
    Lock lock;
    *root = g_root[vrtype].load(std::memory_order_relaxed);
    if (*root)
        return TBS_ST_OK;
    std::string dir;
    // With lyra absent, dir stays empty and is stored as such below, and the driver is never
    // opened.
    if (!absent) {
        int st = 0;
        lyra_handle_t *h = lyra_view_root_open_sil_type(vrtype, &st, 1);
        if (!h)
            return st;
        bool ok = text_query(h, LYRA_CMD_GET_VIEWTAG_DIR, 24, kViewtagDirBuf, &dir);
        // Closed before the result is looked at, so the failure return cannot leave the device
        // open.
        lyra_view_root_close_type(vrtype, h);
        if (!ok)
            return TBS_ST_NOT_FOUND;
    }
    // Lyra absent: recorded as empty, never asked again.
    char *copy = stg_strdup(dir.c_str());
    if (!copy)
        return TBS_ST_ENOMEM;
    g_root[vrtype].store(copy, std::memory_order_release);
    *root = copy;
    return TBS_ST_OK;
}

const char *learn_suffix(bool absent, int silent)
{
    Lock lock;
    const char *s = g_suffix.load(std::memory_order_relaxed);
    if (s)
        return s;
    std::string suffix;
    bool found = false;
    if (!absent) {
        // Sources are tried in order: the driver through each root type, then the registry
        // parameter, then the built-in default. An empty answer from the driver counts as none, so
        // the next type is still asked.
        for (int i = 0; i < 2 && !found; ++i) {
            int st;
            lyra_handle_t *h = lyra_view_root_open_sil_type(i, &st, silent);
            if (!h)
                continue;
            found = text_query(h, LYRA_CMD_GET_VXSUFFIX, 12, kVxsuffixBuf, &suffix) && !suffix.empty();
            lyra_view_root_close_type(i, h);
        }
    }
    if (!found) {
        char buf[64] = {0};
        if (ntregy_get_lyra_param(NTREGY_LYRA_HistoryModeSuffix, buf, sizeof buf, nullptr) == 0 && buf[0]) {
            // Ends the text within the buffer even if the parameter filled all 64 bytes.
            buf[sizeof buf - 1] = '\0';
            suffix = buf;
        } else {
            suffix = kDefaultSuffix;
        }
    }
    char *copy = stg_strdup(suffix.c_str());
    char *prefix = stg_strdup(("^" + suffix).c_str());
    // Both strings are needed, so if either copy fails neither is kept. The default is returned
    // without being recorded, and a later call tries again.
    if (!copy || !prefix) {
        stg_free(copy);
        stg_free(prefix);
        return kDefaultSuffix;
    }
    // The prefix must be stored before the release store of g_suffix; in the other order a thread
    // could see the suffix and still read a null prefix. The suffix "@@" gives the prefix "^@@".
    g_prefix = prefix;
    g_suffix.store(copy, std::memory_order_release);
    return copy;
}

bool ends_with(const char *text, size_t len, const char *suffix)
{
    size_t n = std::strlen(suffix);
    // An empty suffix never matches. For "foo.c@@" and "@@" the two bytes at offset 7 - 2 = 5 are
    // compared.
    return n > 0 && len >= n && std::memcmp(text + len - n, suffix, n) == 0;
}

} // namespace

extern "C" unsigned tbs_lyra_ws_flags(void)
{
    int f = g_ws_flags.load(std::memory_order_acquire);
    if (f >= 0)
        return static_cast<unsigned>(f);
    pfm_inhibit();
    unsigned flags = learn_ws_flags();
    pfm_enable();
    return flags;
}

extern "C" unsigned tbs_lyra_ws_dyn_flags(void)
{
    int f = g_ws_dyn_flags.load(std::memory_order_acquire);
    if (f >= 0)
        return static_cast<unsigned>(f);
    pfm_inhibit();
    unsigned flags = learn_ws_dyn_flags();
    pfm_enable();
    return flags;
}

extern "C" tbs_status_t tbs_view_root_type(int vrtype, char *buf, const char *leaf)
{
    // The type is used directly as an index into the two-element g_root, so other values are
    // stopped here.
    if (vrtype != TBS_DYVWROOT && vrtype != TBS_AUVWROOT)
        pfm_assert_fail("(vrtype == DYVWROOT) || (vrtype == AUVWROOT)", "lib/tbs/tbs_mfs", 97);
    buf[0] = '\0';
    const char *root = g_root[vrtype].load(std::memory_order_acquire);
    if (!root) {
        const bool absent = tbs_lyra_ws_flags() & TBS_LYRA_WS_ABSENT;
        pfm_inhibit();
        tbs_status_t st = learn_root(vrtype, absent, &root);
        pfm_enable();
        if (st != TBS_ST_OK)
            return st;
    }
    // An empty root is an error only when the bare root is asked for; with a leaf the result is
    // the separator followed by the leaf.
    if (leaf && *leaf)
        return join(buf, "tbs_view_root", {root, FILEUTL_PNAME_SEP_STR, leaf});
    if (!*root)
        return TBS_ST_ERROR;
    return join(buf, "tbs_view_root", {root});
}

extern "C" tbs_status_t tbs_view_root(char *buf, const char *leaf)
{
    return tbs_view_root_type(TBS_DYVWROOT, buf, leaf);
}

// Returns a string owned by this module, which callers must not free. silent matters only while
// the suffix is still being learned; once it is cached the argument has no effect.
extern "C" const char *tbs_vx_suffix(int silent)
{
    const char *s = g_suffix.load(std::memory_order_acquire);
    if (s)
        return s;
    const bool absent = tbs_lyra_ws_flags() & TBS_LYRA_WS_ABSENT;
    pfm_inhibit();
    s = learn_suffix(absent, silent);
    pfm_enable();
    return s;
}

extern "C" tbs_status_t tbs_version_ext_pname_sil(char *buf, const char *pname, const char *version, int silent)
{
    // "foo.c" with version "/main/3" becomes "foo.c@@/main/3" under the default suffix. No
    // separator is added, so the version must bring its own.
    return join(buf, "tbs_version_ext_pname", {pname, tbs_vx_suffix(silent), version});
}

extern "C" tbs_status_t tbs_version_ext_pname(char *buf, const char *pname, const char *version)
{
    return tbs_version_ext_pname_sil(buf, pname, version, 0);
}

extern "C" tbs_status_t tbs_version_prefix_pname_sil(char *buf, const char *pname, const char *version,
                                                     int silent)
{
    buf[0] = '\0';
    char dir[TBS_MFS_PNAME_SIZE] = "", leaf[TBS_MFS_PNAME_SIZE] = "";
    if (pname && fileutl_strip_leaf(pname, sizeof dir, dir, sizeof leaf, leaf) != 0)
        return TBS_ST_ERROR;
    // Called for its effect, not its result: it makes sure g_prefix is set and visible to this
    // thread before the join below.
    tbs_vx_suffix(silent);
    const char *sep = FILEUTL_PNAME_SEP_STR;
    // The prefix goes between directory and leaf. With "/" as separator, "/a/b/foo.c" and
    // "/main/3" give "/a/b/^@@/foo.c/main/3". An empty directory or leaf drops its separator too.
    return join(buf, "tbs_version_prefix_pname",
                {dir, *dir ? sep : nullptr, g_prefix, *leaf ? sep : nullptr, leaf, version});
}

extern "C" tbs_status_t tbs_version_prefix_pname(char *buf, const char *pname, const char *version)
{
    return tbs_version_prefix_pname_sil(buf, pname, version, 0);
}

extern "C" int tbs_pname_contains_version_suffix_at_index(const char *pname, int *index)
{
    if (!pname)
        return 0;
    const char *suffix = tbs_vx_suffix(1);
    std::string cur = pname;
    // Tests the whole name, then each parent in turn, so the rightmost matching component wins.
    // "/a/foo.c@@/main/3" is cut twice to "/a/foo.c@@", ten characters long, and the index is 8.
    // *index is written only on a match.
    for (;;) {
        if (ends_with(cur.c_str(), cur.size(), suffix)) {
            if (index)
                *index = static_cast<int>(cur.size() - std::strlen(suffix));
            return 1;
        }
        char dir[TBS_MFS_PNAME_SIZE], leaf[TBS_MFS_PNAME_SIZE];
        if (fileutl_strip_leaf(cur.c_str(), sizeof dir, dir, sizeof leaf, leaf) != 0)
            return 0;
        size_t n = std::strlen(dir);
        // A parent that is empty or no shorter than the current name would never end the loop, so
        // the search stops there.
        if (n == 0 || n >= cur.size())
            return 0;
        cur.assign(dir, n);
    }
}

extern "C" int tbs_pname_contains_version_suffix(const char *pname)
{
    return tbs_pname_contains_version_suffix_at_index(pname, nullptr);
}

extern "C" void tbs_strip_ver_ext_chars(char *text)
{
    if (!text || !*text)
        return;
    const char *suffix = tbs_vx_suffix(0);
    size_t len = std::strlen(text);
    // Cuts the text in place, and only one suffix at the very end: "foo.c@@" becomes "foo.c",
    // while "foo.c@@/main/3" is left alone.
    if (ends_with(text, len, suffix))
        text[len - std::strlen(suffix)] = '\0';
}

extern "C" tbs_status_t tbs_format_do_idstr(char *buf, tbs_do_id_t id)
{
    buf[0] = '\0';
    const char *token = date_fmt_token_short_date_time(id.create_time, 0);
    if (!token)
        return TBS_ST_ERROR;
    char num[32];
    std::snprintf(num, sizeof num, ".%lu", static_cast<unsigned long>(id.number));
    // The id reads as the creation time, a dot and the number. join's own status for a text that
    // is too long is reduced to the general error.
    return join(buf, "tbs_format_do_idstr", {token, num}) == TBS_ST_OK ? TBS_ST_OK : TBS_ST_ERROR;
}

extern "C" tbs_status_t tbs_decode_do_pname(const char *pname, int *index, unsigned long *number)
{
    if (!pname)
        return TBS_ST_ERROR;
    const char *suffix = tbs_vx_suffix(0);
    size_t n = std::strlen(suffix);
    const char *last = nullptr;
    // Keeps the last occurrence. Moving on by one character also finds overlapping matches: in
    // "a@@@" the suffix "@@" is found at 1 and then at 2.
    for (const char *p = std::strstr(pname, suffix); p; p = std::strstr(p + 1, suffix))
        last = p;
    if (!last)
        return TBS_ST_ERROR;
    const char *rest = last + n;
    // A separator after the suffix marks a version path such as "foo.c@@/main/3", not a
    // derived-object name.
    if (std::strpbrk(rest, "/\\"))
        return TBS_ST_ERROR;
    // The last dot is used because the time text before it may contain dots itself.
    // "foo.o@@x.y.42" gives index 5 and number 42.
    const char *dot = std::strrchr(rest, '.');
    if (!dot || !dot[1])
        return TBS_ST_ERROR;
    // Checked before the conversion so that a sign or blank, which number parsers commonly accept,
    // is refused. Both outputs are optional and are written only after all checks pass.
    for (const char *d = dot + 1; *d; ++d)
        if (!std::isdigit(static_cast<unsigned char>(*d)))
            return TBS_ST_ERROR;
    unsigned long v = 0;
    if (strutl_strtoul(dot + 1, 10, &v) != 0)
        return TBS_ST_ERROR;
    if (index)
        *index = static_cast<int>(last - pname);
    if (number)
        *number = v;
    return TBS_ST_OK;
}
