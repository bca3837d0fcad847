// Command-line parsing: the splitter and join with the product's quoting
// rules, parsing handles over a flag descriptor table, the per-thread
// command stack and the command history.
#include "ks/clp.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "ks/credutl.h"
#include "ks/date.h"
#include "ks/imsg.h"
#include "ks/ks_product.h"
#include "ks/ks_tls.h"
#include "ks/pfm.h"
#include "ks/qvthread.h"
#include "ks/sysutl.h"
#include "nt/nt_env.h"

#undef PFM_ASSERT
// Reports the failing expression under a fixed module name. The whole is one void expression, so
// it fits anywhere a statement with a semicolon does.
#define PFM_ASSERT(expr) ((expr) ? (void)0 : pfm_assert_fail(#expr, "lib/ks/clp", __LINE__))

// One entry per descriptor row, at the same index, so group markers have a state of their own. Use
// of an alias is booked on its target's entry, and the alias's own entry stays unused.
struct clp_flag_state {
    int used;
    int target; // the non-alias descriptor an alias stands for (for a group
                // marker: the flag of the group that was used), else -1
};

// The parsing handle: twelve words.
struct clp_hdl {
    uint32_t magic;
    // Set only when the handle was created without a caller's area. It is the area that
    // clp_destroy_hdl deletes; null means the storage belongs to the caller.
    stg_area_t owned_area;
    int argc;
    char **argv;
    // Index of the next argument to hand out. It starts at 1 to skip the command name, or at 0
    // when argc is 0.
    int next;
    char *subarg; // cursor inside the current argument; kSubargDone when used up
    // Set once "--" has been consumed; from then on clp_get_next_flag_value reports no more flags.
    int flags_ended;
    int ndescs;
    // Borrowed, not copied: the table must live as long as the handle uses it, because flag names
    // are read from it later.
    const clp_flag_desc_t *descs;
    clp_flag_state *states;
    int obso_mode;
    // Points at the name inside the descriptor table, brackets included.
    const char *last_flag;
    stg_area_t area; // where the handle lives
};

namespace {

constexpr uint32_t kMagic = 0x17171717u;
// Only the address of this byte matters. It differs from null and from any pointer into an
// argument, which gives the cursor its third state.
char subarg_done_marker;
char *const kSubargDone = &subarg_done_marker;

// A file of this name in the host configuration directory turns history on. Only its existence is
// tested; the contents are not read.
const char kHistoryMarker[] = "collect_history";
const char kHistoryFile[] = "quorvel_history";

// The product's own tools, for which exit logging happens: two whole names
// and one prefix of 9 characters.
const char *const kExitLogNames[] = {"tarn_agent", "lyra_agent"};
const char kExitLogPrefix[] = "tarn_dump";

const imsg_msg_table *table() { return _clp_ks_msg_table_adr(); }

// The row is an index into the catalogue's format array, and the variable arguments must match
// that format.
[[noreturn]] void fatal(int row, ...)
{
    va_list ap;
    va_start(ap, row);
    imsg_print_sharedv(6, nullptr, table(), row, ap);
    va_end(ap);
    abort();
}

// Guards the public handle calls. The null test must precede the magic test, which reads the
// handle. A null argv is refused even when argc is 0, and the walk over the arguments makes the
// cost of a call grow with argc.
void check_hdl(const clp_hdl_t *h)
{
    if (h == nullptr)
        fatal(8);
    if (h->magic != kMagic)
        fatal(7);
    if (h->descs == nullptr)
        fatal(9);
    if (h->states == nullptr)
        fatal(10);
    if (h->argv == nullptr)
        fatal(11);
    for (int i = 0; i < h->argc; i++)
        if (h->argv[i] == nullptr)
            fatal(12);
}

// Markers are recognised by their value alone, so an ordinary flag must not use either of the two
// marker values.
bool is_start(const clp_flag_desc_t &d) { return d.value == CLP_START_MUTUAL_EXCLUSION_VALUE; }
bool is_end(const clp_flag_desc_t &d) { return d.value == CLP_END_MUTUAL_EXCLUSION_VALUE; }
bool is_marker(const clp_flag_desc_t &d) { return is_start(d) || is_end(d); }

// The printed form of a descriptor name: without '[' and ']'.
void printed_name(const char *name, char *out, size_t cap)
{
    // The test keeps one byte for the NUL, so cap must be at least 1. A longer name is cut without
    // notice.
    size_t o = 0;
    for (const char *p = name; *p && o + 1 < cap; p++)
        if (*p != '[' && *p != ']')
            out[o++] = *p;
    out[o] = '\0';
}

int read_obso_mode()
{
    char buf[256];
    // The lookup comes first so that buf is compared only after it has been filled. A null result
    // counts as WARN, which makes warning the default; a value that is neither WARN nor FAIL
    // accepts obsolete syntax silently.
    if (nt_getenv("QUORVEL_OBSO_SYN", buf, sizeof buf, nullptr) == nullptr ||
        nt_strcasecmp(buf, "WARN") == 0)
        return CLP_OBSO_WARN;
    if (nt_strcasecmp(buf, "FAIL") == 0)
        return CLP_OBSO_FAIL;
    return CLP_OBSO_ACCEPT;
}

// Validates a descriptor table and builds its flag states in the area.
// Null on failure (printed); structural faults abort.
clp_flag_state *build_states(const clp_flag_desc_t *descs, stg_area_t area, int *count)
{
    int n = 0;
    // Index of the open start marker, or -1 outside a group. This pass counts the rows and refuses
    // a group opened inside another as well as an end without a start.
    int group = -1;
    for (; descs[n].name != nullptr; n++) {
        if (is_start(descs[n])) {
            if (group >= 0)
                fatal(0);
            group = n;
        } else if (is_end(descs[n])) {
            if (group < 0)
                fatal(1);
            group = -1;
        }
    }
    // Two non-alias rows must not share a value, since an alias finds its target by value and the
    // caller tells flags apart by it. With two plain rows of value 5, row 2 is printed and no
    // states are built.
    for (int i = 0; i < n; i++) {
        if (is_marker(descs[i]) || (descs[i].flags & CLP_ALIAS_FLAG))
            continue;
        for (int j = i + 1; j < n; j++) {
            if (!is_marker(descs[j]) && !(descs[j].flags & CLP_ALIAS_FLAG) &&
                descs[j].value == descs[i].value) {
                imsg_print(6, table(), 2, descs[i].name, descs[j].name);
                return nullptr;
            }
        }
    }
    // The extra entry keeps the size above zero for a table without flags; check_hdl needs a
    // non-null pointer even then.
    clp_flag_state *st = (clp_flag_state *)stg_alloc(area, sizeof(clp_flag_state) * (size_t)(n + 1));
    if (st == nullptr)
        return nullptr;
    for (int i = 0; i <= n; i++) {
        st[i].used = 0;
        st[i].target = -1;
    }
    for (int i = 0; i < n; i++) {
        if (is_marker(descs[i]) || !(descs[i].flags & CLP_ALIAS_FLAG))
            continue;
        // A row can be a target when it is a plain flag with the alias's value.
        auto candidate = [&](int j) {
            return !is_marker(descs[j]) && !(descs[j].flags & CLP_ALIAS_FLAG) &&
                   descs[j].value == descs[i].value;
        };
        // The search goes backwards to the nearest start marker, then forwards to the nearest end
        // marker. In the rows START, a=1, b=2, alias=2, END the alias at index 3 gets target 2. An
        // alias inside a group does not find a plain flag that stands before the group's start,
        // and then the call aborts.
        int found = -1;
        for (int j = i - 1; j >= 0 && !is_start(descs[j]) && found < 0; j--)
            if (candidate(j))
                found = j;
        for (int j = i + 1; j < n && !is_end(descs[j]) && found < 0; j++)
            if (candidate(j))
                found = j;
        if (found < 0)
            fatal(3, descs[i].name);
        st[i].target = found;
    }
    *count = n;
    return st;
}

// The argument matches the name when it ends at the name's end, at a '[',
// or anywhere after a '['.
bool clp_match(const char *arg, const char *name)
{
    // Set once a '[' has been passed, from where the argument may stop at any character. The name
    // "-ver[bose]" accepts "-ver", "-verb" and "-verbose", but not "-ve" or "-verbosex".
    bool past_abbrev = false;
    const char *a = arg;
    const char *n = name;
    for (;;) {
        // Brackets are skipped before the end of the argument is tested. Otherwise "-ver" would
        // end while the name still stood at '[' and would be refused.
        if (*n == '[') {
            past_abbrev = true;
            n++;
            continue;
        }
        if (*n == ']') {
            n++;
            continue;
        }
        if (*a == '\0')
            return *n == '\0' || past_abbrev;
        if (*a != *n)
            return false;
        a++;
        n++;
    }
}

// ---- the splitter ---------------------------------------------------------------------

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// A caret escapes only these three characters; before anything else, or at the end of the text, it
// is an ordinary character, so a^b stays a^b.
bool is_escapable(char c) { return c == '\'' || c == '"' || c == '\\'; }

// Length of the (multibyte) character at p, at least 1.
size_t char_len(const char *p)
{
    // Characters are copied whole so that a later byte of a multibyte character is not taken for a
    // quote, caret or blank.
    if ((unsigned char)*p < 0x80)
        return 1;
    int n = mblen(p, MB_CUR_MAX);
    // An invalid sequence counts as one byte, so the scan still moves forward.
    return n > 0 ? (size_t)n : 1;
}

enum token_result { kToken, kNoMore, kUnterminated, kTooLong };

// Reads the next argument at *p into tok (CLP_MAX_ARG bytes and a NUL).
token_result next_token(const char **p, char *tok, size_t *len)
{
    // The scan uses a local cursor. The caller's position moves only when a token or the end of
    // the text is reported, not on an error.
    const char *s = *p;
    while (*s && is_white(*s))
        s++;
    if (*s == '\0') {
        *p = s;
        return kNoMore;
    }
    size_t o = 0;
    // The limit is tested before copying. The buffer has one byte more than CLP_MAX_ARG, so the
    // final NUL has room.
    auto put = [&](const char *from, size_t n) -> bool {
        if (o + n > CLP_MAX_ARG)
            return false;
        memcpy(tok + o, from, n);
        o += n;
        return true;
    };
    while (*s && !is_white(*s)) {
        // A quote may also open in the middle of an argument: ab"c d"e gives the arguments abc d
        // and e. An empty pair of quotes gives an argument of length 0.
        if (*s == '"' || *s == '\'') {
            char q = *s++;
            for (;;) {
                if (*s == '\0')
                    return kUnterminated;
                if (*s == q) {
                    s++;
                    break; // the closing quote ends the argument
                }
                // Inside quotes the escape leaves a backslash in front of the character, while
                // outside quotes only the character remains: "a^"b" gives a\"b, and a^"b gives
                // a"b. Taking both characters at once keeps the escaped quote from closing the
                // string.
                if (*s == '^' && is_escapable(s[1])) {
                    if (!put("\\", 1) || !put(s + 1, 1))
                        return kTooLong;
                    s += 2;
                    continue;
                }
                size_t n = char_len(s);
                if (!put(s, n))
                    return kTooLong;
                s += n;
            }
            // Leaves the outer loop too, so text directly after the closing quote becomes the next
            // argument.
            break;
        }
        if (*s == '^' && is_escapable(s[1])) {
            if (!put(s + 1, 1))
                return kTooLong;
            s += 2;
            continue;
        }
        size_t n = char_len(s);
        if (!put(s, n))
            return kTooLong;
        s += n;
    }
    tok[o] = '\0';
    *len = o;
    *p = s;
    return kToken;
}

// Expects only the two error results. The size printed for a long token counts the NUL, and the
// result 1 can be returned as the caller's own failure.
int report_token_error(token_result r)
{
    if (r == kUnterminated)
        imsg_print(6, table(), 4);
    else
        imsg_print(6, table(), 17, CLP_MAX_ARG + 1);
    return 1;
}

// ---- per-thread state ---------------------------------------------------------------------

struct clp_tls {
    char command[CLP_MAX_COMMAND + 1];
    // Holds the pushed pointers, not copies, so a name must stay valid while it is on the stack.
    const char *stack[CLP_MAX_CMD_STACK];
    // Counts every push that has not been popped, including those beyond the array.
    int depth;
    // Number of usable entries: the smaller of depth and CLP_MAX_CMD_STACK.
    int stored;
    // Version number of the visible stack; it moves only when the stored entries change.
    int changes;
    char stack_text[CLP_MAX_STACK_STRING + 1];
    // The value of changes for which stack_text was built.
    int built_for;
};
// The structure is laid over raw bytes of the thread block, so it must not outgrow them.
static_assert(sizeof(clp_tls) <= sizeof(((ks_tls *)nullptr)->clp.scratch), "clp thread group");

// No constructor runs here. The code relies on the bytes starting as zero: an empty command, depth
// 0 and version 0.
clp_tls *tls() { return (clp_tls *)ks_tls_get()->clp.scratch; }

// ---- history ------------------------------------------------------------------------------

bool history_marker_exists()
{
    char path[KS_PRODUCT_PATH_MAX];
    if (ks_host_config_dir(path, kHistoryMarker) == nullptr)
        return false;
    struct stat st;
    return stat(path, &st) == 0;
}

// The local time as "%Y:%m:%d:%H:%M:%S." and the milliseconds.
void time_stamp(char *out, size_t cap, unsigned *ms)
{
    // The milliseconds are cut, not rounded, and returned apart so that callers can print them as
    // three digits, 7 as 007. The formatted part takes 20 characters and a NUL.
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    strftime(out, cap, "%Y:%m:%d:%H:%M:%S.", &tm);
    *ms = (unsigned)(ts.tv_nsec / 1000000);
}

// Appends one line to the history file with a single write, so lines of
// concurrent processes never interleave.
void append_history(const char *line, size_t len)
{
    char path[KS_PRODUCT_PATH_MAX];
    if (ks_hostdata_dir(path, "log", kHistoryFile) == nullptr)
        return;
    // O_APPEND makes the write land at the current end of the file whatever other processes have
    // added. If the file cannot be opened, the line is dropped and the caller is not told.
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    // A short write is not continued, since the rest could land behind another process's line.
    ssize_t w = write(fd, line, len);
    (void)w;
    close(fd);
}

// Appends printf-style text to a growing line.
struct line_buf {
    char text[CLP_MAX_COMMAND + 3 * PATH_MAX + 1400];
    // Stays at most sizeof text - 1, the position of the terminating NUL.
    size_t len = 0;
    void add(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        if (len >= sizeof text - 1)
            return;
        va_list ap;
        va_start(ap, fmt);
        // vsnprintf returns the length the full text would need, so the growth is clamped. With 10
        // bytes left and 25 wanted, len grows by 9 and further calls add nothing.
        int n = vsnprintf(text + len, sizeof text - len, fmt, ap);
        va_end(ap);
        if (n > 0)
            len += (size_t)n < sizeof text - len ? (size_t)n : sizeof text - len - 1;
    }
};

void user_text(char *out, size_t cap)
{
    // Drops everything up to and including the first dash of the id text, so a-b-c gives b-c; a
    // text without a dash is used whole.
    credutl_sid_t sid;
    sysutl_myusid(&sid);
    char buf[CREDUTL_SID_STR_SIZE];
    credutl_sid_to_str(&sid, buf);
    const char *dash = strchr(buf, '-');
    snprintf(out, cap, "%s", dash ? dash + 1 : buf);
}

// The marker test of each data-line kind, once per process.
struct marker_once {
    qvthread_mutex_t mutex = QVTHREAD_MUTEX_INITIALIZER;
    int state = -1; // atomic: -1 not tested, else the answer
    bool get()
    {
        // The acquire load pairs with the release store below, so after the first test no lock is
        // taken. The answer then holds for the life of the process, even if the marker file
        // appears or disappears.
        int s = __atomic_load_n(&state, __ATOMIC_ACQUIRE);
        if (s >= 0)
            return s != 0;
        qvthread_mutex_lock(&mutex);
        // Tested again under the mutex, because another thread may have found the answer while
        // this one waited.
        if (state < 0)
            __atomic_store_n(&state, history_marker_exists() ? 1 : 0, __ATOMIC_RELEASE);
        s = state;
        qvthread_mutex_unlock(&mutex);
        return s != 0;
    }
};
// Both look for the same marker file, but each remembers the answer from its own first use.
marker_once data_i_marker, data_s_marker;

// Callers have already tested their marker. The line is built completely before it goes to
// append_history, and the directory is left out when getcwd fails.
void data_line(const char *name, const char *text)
{
    char ts[64];
    unsigned ms;
    time_stamp(ts, sizeof ts, &ms);
    line_buf line;
    line.add("%s%03u %s ", ts, ms, name);
    line.add("'%s': ", text);
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) != nullptr)
        line.add("%s ", cwd);
    line.add("\n");
    append_history(line.text, line.len);
}

bool exit_logging_program()
{
    const char *app = imsg_get_app_name();
    for (const char *n : kExitLogNames)
        if (strcmp(app, n) == 0)
            return true;
    // Here the name may continue after the prefix, while the two names above must match exactly.
    return strncmp(app, kExitLogPrefix, sizeof kExitLogPrefix - 1) == 0;
}

void elapsed_text(const struct timeval *start, char *out, size_t cap)
{
    struct timeval now;
    clp_get_starttime(&now);
    // A negative microsecond part needs no borrow. From 10.9 s to 12.1 s this is 2 + (100000 -
    // 900000) / 1e6 = 1.2, printed as " 1.200000 s".
    double secs = (double)(now.tv_sec - start->tv_sec) + (double)(now.tv_usec - start->tv_usec) / 1e6;
    snprintf(out, cap, " %f s", secs);
}

} // namespace

extern "C" {

// ---- handles ---------------------------------------------------------------------------

clp_hdl_t *clp_create_hdl_using_argv(int argc, char **argv, const clp_flag_desc_t *descs,
                                     stg_area_t area)
{
    if (descs == nullptr)
        fatal(9);
    if (argv == nullptr)
        fatal(11);
    // Remembers whether the area was created here, since only then may the failure path delete it.
    // In a caller's area, whatever was allocated before a failure stays until the caller deletes
    // the area.
    stg_area_t owned = STG_AREA_NULL;
    if (area == STG_AREA_NULL) {
        owned = stg_create_area(1000);
        if (owned == STG_AREA_NULL)
            return nullptr;
        area = owned;
    }
    int n = 0;
    clp_flag_state *st = build_states(descs, area, &n);
    clp_hdl_t *h = st ? (clp_hdl_t *)stg_alloc(area, sizeof *h) : nullptr;
    if (h == nullptr) {
        if (owned != STG_AREA_NULL)
            stg_delete_area(&owned);
        return nullptr;
    }
    h->magic = kMagic;
    h->owned_area = owned;
    h->argc = argc;
    // The vector is borrowed, and clp_get_next_subarg writes into its strings.
    h->argv = argv;
    h->next = argc > 0 ? 1 : 0;
    h->subarg = nullptr;
    h->flags_ended = 0;
    h->ndescs = n;
    h->descs = descs;
    h->states = st;
    h->obso_mode = read_obso_mode();
    h->last_flag = nullptr;
    h->area = area;
    // Finds a null entry within argc now, before the first parsing call.
    check_hdl(h);
    return h;
}

// The split words, the vector and the handle go into one area, so deleting it releases them
// together. The first word takes the place of the command name and is not handed out as an
// argument.
clp_hdl_t *clp_create_hdl_using_string(const char *text, const clp_flag_desc_t *descs,
                                       stg_area_t area)
{
    stg_area_t owned = STG_AREA_NULL;
    if (area == STG_AREA_NULL) {
        owned = stg_create_area(1000);
        if (owned == STG_AREA_NULL)
            return nullptr;
        area = owned;
    }
    int count = 0;
    char **vector = nullptr;
    clp_hdl_t *h = nullptr;
    if (clp_parse_string(text ? text : "", area, &count, &vector) == 0)
        h = clp_create_hdl_using_argv(count, vector, descs, area);
    if (h == nullptr) {
        if (owned != STG_AREA_NULL)
            stg_delete_area(&owned);
        return nullptr;
    }
    // The inner call was given an area and therefore recorded none as owned. Without this line
    // clp_destroy_hdl would not release the area created above.
    h->owned_area = owned;
    return h;
}

void clp_destroy_hdl(clp_hdl_t **handle)
{
    if (handle == nullptr || *handle == nullptr)
        return;
    // Copied to a local because the handle itself lies in the area about to be deleted. For a
    // handle in a caller's area, only the caller's pointer is cleared.
    stg_area_t owned = (*handle)->owned_area;
    if (owned != STG_AREA_NULL)
        stg_delete_area(&owned);
    *handle = nullptr;
}

// Saves the parsing position for clp_restore_hdl. The copy is shallow, sharing the argument
// vector, descriptors and flag states with the original, and it lives in the handle's area.
clp_hdl_t *clp_save_hdl(clp_hdl_t *handle)
{
    check_hdl(handle);
    clp_hdl_t *copy = (clp_hdl_t *)stg_alloc(handle->area, sizeof *copy);
    if (copy != nullptr)
        *copy = *handle;
    return copy;
}

void clp_restore_hdl(clp_hdl_t *handle, const clp_hdl_t *copy)
{
    check_hdl(handle);
    check_hdl(copy);
    *handle = *copy;
}

// Continues with a new flag table at the current argument. The new states start unused, and the
// handle is changed only after they were built, so a failure leaves the old table in force.
int clp_switch_flags(clp_hdl_t *handle, const clp_flag_desc_t *descs, stg_area_t area)
{
    check_hdl(handle);
    if (descs == nullptr)
        fatal(9);
    // The fallback is the owned area only; for a handle living in a caller's area, the caller must
    // name an area here.
    if (area == STG_AREA_NULL)
        area = handle->owned_area;
    if (area == STG_AREA_NULL) {
        imsg_print(6, table(), 13);
        return 1;
    }
    int n = 0;
    clp_flag_state *st = build_states(descs, area, &n);
    if (st == nullptr)
        return 1;
    handle->descs = descs;
    handle->ndescs = n;
    handle->states = st;
    // The old name belongs to the previous table, so it is forgotten until another flag is read.
    handle->last_flag = nullptr;
    return 0;
}

// Returns 0 with a flag's value, 2 when no flag comes next, and 1 on an error. The argument is
// consumed on success, and "--" is consumed as well; after an error it stays in place, so a
// repeated call meets it again.
int clp_get_next_flag_value(clp_hdl_t *h, int quiet, int *value)
{
    check_hdl(h);
    *value = -1;
    if (h->flags_ended || h->next >= h->argc)
        return 2;
    const char *arg = h->argv[h->next];
    if (strcmp(arg, "--") == 0) {
        h->next++;
        h->subarg = nullptr;
        h->flags_ended = 1;
        return 2;
    }
    // A plain argument ends this call but not the flags. For "-o file -v" the caller takes "file"
    // with clp_get_next_arg and the next call here sees "-v".
    if (arg[0] != '-')
        return 2;
    int group = -1;
    // The first matching row wins, so table order decides between names whose abbreviations
    // overlap.
    for (int i = 0; i < h->ndescs; i++) {
        const clp_flag_desc_t &d = h->descs[i];
        if (is_start(d)) {
            group = i;
            continue;
        }
        if (is_end(d)) {
            group = -1;
            continue;
        }
        if (!clp_match(arg, d.name))
            continue;
        // Recorded before the checks, so clp_get_last_flag_name can also name a flag that is then
        // refused.
        h->last_flag = d.name;
        int target = (d.flags & CLP_ALIAS_FLAG) ? h->states[i].target : i;
        const clp_flag_desc_t &t = h->descs[target];
        clp_flag_state &st = h->states[target];
        char shown[256];
        printed_name(d.name, shown, sizeof shown);
        // Use is looked up on the target, so a flag followed by its alias counts as a duplicate
        // unless the target is repeatable.
        if (st.used && !(t.flags & CLP_REPEATABLE_FLAG)) {
            imsg_print(6, table(), 5, shown);
            return 1;
        }
        // Either row can carry the mark, so an alias can be obsolete while its target is not.
        if ((d.flags | t.flags) & CLP_OBSOLETE_FLAG) {
            if (h->obso_mode == CLP_OBSO_FAIL) {
                imsg_print(6, table(), 15, shown);
                return 1;
            }
            if (h->obso_mode == CLP_OBSO_WARN)
                imsg_print(4, table(), 15, shown);
        }
        // The group's marker remembers the flag used first. After flag a, flag b of the same group
        // is refused, while a repeatable a passes again because the target is equal.
        if (group >= 0) {
            clp_flag_state &gs = h->states[group];
            if (gs.used && gs.target != target) {
                char earlier[256];
                printed_name(h->descs[gs.target].name, earlier, sizeof earlier);
                imsg_print(6, table(), 6, shown, earlier);
                return 1;
            }
            gs.used = 1;
            gs.target = target;
        }
        st.used = 1;
        h->next++;
        h->subarg = nullptr;
        *value = t.value;
        return 0;
    }
    // Quiet suppresses only this message; the result is still 1, and the other errors are printed
    // regardless.
    if (!quiet)
        imsg_print(6, table(), 14, arg);
    return 1;
}

// Takes the next argument whatever it looks like, even with a leading '-'. Pieces still pending
// from clp_get_next_subarg are dropped, since that argument already counts as consumed.
int clp_get_next_arg(clp_hdl_t *h, char **arg)
{
    check_hdl(h);
    h->subarg = nullptr;
    if (h->next >= h->argc) {
        *arg = nullptr;
        return 2;
    }
    *arg = h->argv[h->next++];
    return 0;
}

int clp_unget_arg(clp_hdl_t *h)
{
    check_hdl(h);
    h->subarg = nullptr;
    // Index 0 is the command name, which must not be handed back as an argument.
    if (h->next <= 1)
        return 2;
    h->next--;
    return 0;
}

// Splits one argument at its commas, one piece per call: "a,,b" gives "a", "" and "b", then 2. The
// call after that starts on the next argument. The result 2 also means that no argument is left.
int clp_get_next_subarg(clp_hdl_t *h, char **piece)
{
    check_hdl(h);
    if (h->subarg == kSubargDone) {
        h->subarg = nullptr;
        *piece = nullptr;
        return 2;
    }
    if (h->subarg == nullptr) {
        if (h->next >= h->argc) {
            *piece = nullptr;
            return 2;
        }
        h->subarg = h->argv[h->next++];
    }
    char *start = h->subarg;
    char *comma = strchr(start, ',');
    // The comma is overwritten in the argument itself, so the string must be writable, and later
    // readers of argv see only the first piece.
    if (comma != nullptr) {
        *comma = '\0';
        h->subarg = comma + 1;
    } else {
        h->subarg = kSubargDone;
    }
    *piece = start;
    return 0;
}

int clp_get_last_flag_name(clp_hdl_t *h, int strip, size_t capacity, char *out)
{
    check_hdl(h);
    if (h->last_flag == nullptr)
        return 2;
    // With no room even for a NUL, nothing is written and the call still succeeds.
    if (capacity == 0)
        return 0;
    // Stripping turns "-ver[bose]" into "-verbose"; otherwise the name is copied with its
    // brackets. Both ways cut it to the capacity.
    if (strip) {
        printed_name(h->last_flag, out, capacity);
    } else {
        size_t n = strlen(h->last_flag);
        if (n > capacity - 1)
            n = capacity - 1;
        memcpy(out, h->last_flag, n);
        out[n] = '\0';
    }
    return 0;
}

int clp_get_command_name(clp_hdl_t *h, char **name)
{
    check_hdl(h);
    *name = h->argc > 0 ? h->argv[0] : nullptr;
    return h->argc > 0 ? 0 : 2;
}

int clp_get_argc(clp_hdl_t *h)
{
    check_hdl(h);
    return h->argc;
}

// ---- splitting and joining ------------------------------------------------------------

int clp_parse_string(const char *text, stg_area_t area, int *count, char ***vector)
{
    *count = 0;
    *vector = nullptr;
    if (text == nullptr)
        text = "";
    char tok[CLP_MAX_ARG + 1];
    size_t len;
    // The vector is sized by the splitter's own count: a closing quote ends
    // an argument, so a text may hold more arguments than runs of non-blank
    // characters ("a""b" is two).
    int n = 0;
    // The first pass also checks the whole text, so a bad quote or an overlong token is reported
    // before anything is allocated.
    const char *p = text;
    for (;;) {
        token_result r = next_token(&p, tok, &len);
        if (r == kNoMore)
            break;
        if (r != kToken)
            return report_token_error(r);
        n++;
    }
    // The extra slot holds the closing null, as in the argv of main.
    char **v = (char **)stg_alloc(area, sizeof(char *) * (size_t)(n + 1));
    if (v == nullptr)
        return 1;
    p = text;
    for (int i = 0; i < n; i++) {
        // The result needs no test: the same text gave n good tokens in the first pass.
        next_token(&p, tok, &len);
        v[i] = (char *)stg_alloc(area, len + 1);
        if (v[i] == nullptr)
            return 1;
        memcpy(v[i], tok, len + 1);
    }
    v[n] = nullptr;
    *count = n;
    *vector = v;
    return 0;
}

int clp_argv_to_string(int count, char *const *vector, stg_area_t area, int quote, char **text)
{
    *text = nullptr;
    // Room for every argument, its quotes and separator, and the NUL.
    size_t size = 1;
    for (int i = 0; i < count; i++) {
        const char *a = vector[i];
        size_t n = strlen(a);
        // An argument that opens with a quote must end with the same one, and a single quote
        // character alone is refused. This is settled before any output is allocated.
        if (n > 0 && (a[0] == '"' || a[0] == '\'') && (n < 2 || a[n - 1] != a[0])) {
            imsg_print(6, table(), 4);
            return 1;
        }
        // Three more bytes cover two quotes and a separator. For the arguments a b and c the size
        // is 1 + 6 + 4 = 11, while the text "a b" c and its NUL need 8.
        size += n + 3;
    }
    char *out = (char *)stg_alloc(area, size);
    if (out == nullptr)
        return 1;
    size_t o = 0;
    for (int i = 0; i < count; i++) {
        const char *a = vector[i];
        size_t n = strlen(a);
        if (i > 0)
            out[o++] = ' ';
        bool quoted = n > 0 && (a[0] == '"' || a[0] == '\'');
        // An empty argument needs quotes too, or it would vanish when the text is split again. An
        // argument that already starts with a quote is copied as it is.
        bool needs = quote && !quoted && (n == 0 || strpbrk(a, " \t\r\n?*~[]") != nullptr);
        if (needs)
            out[o++] = '"';
        memcpy(out + o, a, n);
        o += n;
        if (needs)
            out[o++] = '"';
    }
    out[o] = '\0';
    *text = out;
    return 0;
}

int clp_check_obsolete(void)
{
    // Reads the environment on each call, whereas a handle keeps the mode found at its creation.
    int mode = read_obso_mode();
    if (mode == CLP_OBSO_FAIL) {
        imsg_print(6, table(), 16);
        return 1;
    }
    if (mode == CLP_OBSO_WARN)
        imsg_print(4, table(), 16);
    return 0;
}

// ---- command stack ------------------------------------------------------------------------

void clp_push_cmd(const char *name)
{
    clp_tls *t = tls();
    // Beyond the limit only the depth grows, so later pops still pair with their pushes while the
    // visible stack stays as it is.
    if (t->depth < CLP_MAX_CMD_STACK) {
        t->stack[t->depth] = name;
        t->stored = t->depth + 1;
        t->changes++;
    }
    t->depth++;
}

void clp_pop_cmd(void)
{
    clp_tls *t = tls();
    if (t->depth == 0)
        return;
    t->depth--;
    // Going from one above the limit to the limit removes nothing visible, so the version stays.
    if (t->depth < CLP_MAX_CMD_STACK) {
        t->stored = t->depth;
        t->changes++;
    }
}

// Returns null when the caller's version is current; otherwise it updates the version and returns
// the text. The pointer leads into this thread's buffer, which is rewritten after a later change.
const char *clp_get_cmd_stack(int *version)
{
    clp_tls *t = tls();
    if (t->changes == *version)
        return nullptr;
    if (t->built_for != t->changes || t->stack_text[0] == '\0') {
        size_t ptr = 0;
        // Names go from the outermost inwards, with a colon after each one: a and b give "a:b:".
        for (int i = 0; i < t->stored; i++) {
            const char *name = t->stack[i] ? t->stack[i] : "";
            size_t n = strlen(name);
            // Leaves room for the colon and the final NUL.
            PFM_ASSERT(ptr + n + 1 < CLP_MAX_STACK_STRING);
            memcpy(t->stack_text + ptr, name, n);
            ptr += n;
            t->stack_text[ptr++] = ':';
        }
        t->stack_text[ptr] = '\0';
        t->built_for = t->changes;
    }
    *version = t->changes;
    return t->stack_text;
}

const char *clp_get_command(void)
{
    clp_tls *t = tls();
    // The placeholder is stored in the same buffer that clp_log_cl_args later overwrites, so the
    // result is not null even before anything was logged.
    if (t->command[0] == '\0')
        snprintf(t->command, sizeof t->command, "%s", "No command");
    return t->command;
}

// ---- history -------------------------------------------------------------------------------

void clp_log_cl_args(const char *command, int count, char *const *vector, const char *took)
{
    clp_tls *t = tls();
    // snprintf returns the untruncated length, so the offset is clamped before it is used to index
    // the buffer.
    size_t o = (size_t)snprintf(t->command, sizeof t->command, "%s", command ? command : "");
    if (o > CLP_MAX_COMMAND)
        o = CLP_MAX_COMMAND;
    for (int i = 0; i < count; i++) {
        // Three more for the blank and two quotes. Arguments are added whole, and the first that
        // does not fit ends the list even if a later one would.
        size_t n = strlen(vector[i]) + 3;
        if (o + n > CLP_MAX_COMMAND)
            break;
        o += (size_t)snprintf(t->command + o, sizeof t->command - o, " '%s'", vector[i]);
    }
    // Comes after the command was stored, because clp_get_command must work with history turned
    // off. The marker is looked up afresh on each call.
    if (!history_marker_exists())
        return;
    char ts[64];
    unsigned ms;
    time_stamp(ts, sizeof ts, &ms);
    char user[CREDUTL_SID_STR_SIZE];
    user_text(user, sizeof user);
    line_buf line;
    line.add("%s%03u ", ts, ms);
    line.add("(uid=%s) (pid=%d) %s ", user, (int)getpid(), t->command);
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) != nullptr)
        line.add("in %s ", cwd);
    if (took != nullptr)
        line.add("took %s ", took);
    line.add("\n");
    append_history(line.text, line.len);
}

void clp_log_command(const char *command, clp_hdl_t *handle, const char *took)
{
    check_hdl(handle);
    // The command name is passed separately, so argv[0] is skipped; with argc 0 there is nothing
    // to skip and the count stays 0.
    int first = handle->argc > 0 ? 1 : 0;
    clp_log_cl_args(command, handle->argc - first, handle->argv + first, took);
}

void clp_get_starttime(struct timeval *start)
{
    ks_timeval_t tv;
    date_get_timeval(&tv);
    start->tv_sec = tv.tv_sec;
    start->tv_usec = tv.tv_usec;
}

void clp_exit_log_args(int count, char *const *vector, const struct timeval *start)
{
    // The count test also protects vector[0] and count - 1 below.
    if (!exit_logging_program() || count <= 0)
        return;
    char took[64];
    elapsed_text(start, took, sizeof took);
    clp_log_cl_args(vector[0], count - 1, vector + 1, took);
}

void clp_exit_log_command(clp_hdl_t *handle, const struct timeval *start)
{
    check_hdl(handle);
    clp_exit_log_args(handle->argc, handle->argv, start);
}

void clp_collectdatai(const char *name, int value)
{
    if (!data_i_marker.get())
        return;
    // Holds up to 1000 bytes of the name, a blank, the 20-column number and the NUL, 1022 in the
    // usual case. A value of 0 is left out, and data_line prints the name once more in front of
    // this text.
    char text[1100];
    if (value != 0)
        snprintf(text, sizeof text, "%.1000s %20d", name, value);
    else
        snprintf(text, sizeof text, "%.1000s", name);
    data_line(name, text);
}

void clp_collectdatas(const char *name, const char *text)
{
    if (!data_s_marker.get())
        return;
    data_line(name, text ? text : "");
}

} // extern "C"
