// Message layer: catalogue lookup with its cache of open catalogue files,
// message printing with prefixes per kind, redirection, the trace gate and
// error texts.
#include "ks/imsg.h"
#include "ks/imsg_fmt.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "ks/imsg_log.h"
#include "ks/ks_tls.h"
#include "ks/pfm.h"
#include "ks/qvthread.h"
#include "ksbase_private.h"
#include "nt/nt_env.h"
#include "nt/nt_unix.h"
#include "nt/ntregy.h"

namespace {

// The imsg mutex: recursive through owner tracking, innermost of all locks.
// It defers asynchronous raises while held (raise kind 1), so a poll point
// reached under it (a nested print) never jumps out of a locked region.
qvthread_mutex_t imsg_mutex = {PTHREAD_MUTEX_INITIALIZER, 0, {0, 0, 0}, 0, 0, 0, 0,
                               QVTHREAD_RAISE_INHIBIT, 0, {0, 0}, {0, 0}, {0, 0}, {0, 0}};

// Holds imsg_mutex for a scope. Nesting on one thread is normal here: imsg_print_sharedv holds it
// while dispatch calls imsg_append_proc_default, which takes it again, as does imsg_fputs below
// that.
struct Lock {
    Lock() { qvthread_mutex_lock(&imsg_mutex); }
    ~Lock() { qvthread_mutex_unlock(&imsg_mutex); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
};

const char kNoName[] = "noname";
const char kCatSys[] = "Message Catalog System";

// ---- settings ------------------------------------------------------------------------

int settings_read; // atomic
int output_subsys_flag;
int suppress_prefix_flag;
int ok_flag;
int io_interleave;
int print_win32_status;
int ate_messages;
char *capture_log_name;
int dup_output = -1; // -1 not read yet
// These four start as literals, and read_settings may point them at heap copies of catalogue text.
// They end up inside a format string, so build_prefix passes them through append_escaped.
const char *ok_text = "Ok: ";
const char *warning_text = "Warning: ";
const char *error_text = "Error: ";
const char *system_text = "System message: ";

char *app_name; // null: "noname"

// Indexed by message kind. Kinds 0 to 9 start with the default procedure and kind 10 starts
// suppressed, so it prints nothing until a caller replaces its entry.
imsg_append_proc_t redirect[IMSG_NKINDS] = {
    imsg_append_proc_default, imsg_append_proc_default, imsg_append_proc_default,
    imsg_append_proc_default, imsg_append_proc_default, imsg_append_proc_default,
    imsg_append_proc_default, imsg_append_proc_default, imsg_append_proc_default,
    imsg_append_proc_default, imsg_append_proc_suppress};
void *redirect_arg;
// The procedures given to imsg_redirect_output. The redirect table then usually holds forward_out
// or forward_err, which look these up under the mutex at the time of each message.
imsg_append_proc_t fwd_out_proc, fwd_err_proc;
void *fwd_out_arg, *fwd_err_arg;

int verbosity = IMSG_VERBOSITY_UNREAD; // atomic
const char *trace_list;                // by reference when set by the caller
char *trace_list_copy;
int trace_list_set;

imsg_clock_fn clock_cb;
void *clock_arg;

// The kind of the latest dispatch. It must be stored before a procedure runs, because
// imsg_append_proc_default gets only the text and picks its stream from this value.
int dispatch_kind_now;

// Redirect procedures run with imsg_mutex released: these count the calls
// under way, so that replacing a procedure can wait until nobody is still
// inside the one replaced (its argument may be freed once it is replaced).
std::mutex calls_mutex;
std::condition_variable calls_done;
int calls_running;           // under calls_mutex
thread_local int calls_here; // of calls_running, this thread's

void call_begin()
{
    std::lock_guard<std::mutex> g(calls_mutex);
    ++calls_running;
    ++calls_here;
}

void call_end()
{
    std::lock_guard<std::mutex> g(calls_mutex);
    --calls_running;
    --calls_here;
    // Signalled at each end, not just when the count reaches zero: a waiter that is itself inside
    // a procedure is satisfied at its own nonzero count.
    calls_done.notify_all();
}

// Waits (imsg_mutex not held) for the calls other threads began before the
// procedures were replaced; a procedure that replaces them itself does not
// wait for its own call.
void wait_for_calls()
{
    std::unique_lock<std::mutex> g(calls_mutex);
    // With two calls running, one of them this thread's, the test 2 <= 1 fails and the thread
    // waits; when the other call ends, 1 <= 1 lets it go on. A thread outside any procedure waits
    // for zero.
    calls_done.wait(g, [] { return calls_running <= calls_here; });
}

char *out_buf;
size_t out_size;

FILE *out_stream;
FILE *err_stream;
FILE *log_stream;

// A null stream means the process's own stdout or stderr, looked up at each use, so passing null
// to imsg_set_std_streams restores the standard ones.
inline FILE *out_s() { return out_stream ? out_stream : stdout; }
inline FILE *err_s() { return err_stream ? err_stream : stderr; }

// A variable that is missing and one that is set but empty both give false. The buffer is
// terminated before the lookup, so callers may read it either way.
bool env_set(const char *name, char *buf, size_t cap)
{
    buf[0] = '\0';
    if (nt_getenv(name, buf, cap, nullptr) == nullptr)
        return false;
    return buf[0] != '\0';
}

void read_settings()
{
    // Fast path without the mutex. The acquire load pairs with the release store at the end, so a
    // thread that sees 1 here also sees every setting written before it.
    if (__atomic_load_n(&settings_read, __ATOMIC_ACQUIRE))
        return;
    Lock lock;
    // Guards against a nested call on the same thread, which the recursive mutex would let in;
    // that call returns with the settings read so far. Other threads block on the mutex until the
    // reading is done.
    static int reading; // this thread is reading them (the lock is recursive)
    if (settings_read || reading)
        return;
    reading = 1;
    char buf[1024];
    if (env_set("PRINT_SUBSYS", buf, sizeof buf))
        output_subsys_flag = 1;
    if (env_set("PRINT_SUBSYS_OK", buf, sizeof buf)) {
        output_subsys_flag = 1;
        ok_flag = 1;
    }
    // For this and the next variable any non-empty value switches the setting on, so even "0"
    // counts as set. The one after them is stricter and wants the word True, in any letter case.
    io_interleave = env_set("IMSG_IO_INTERLEAVE", buf, sizeof buf);
    print_win32_status = env_set("QUORVEL_PRINT_WIN32_STATUS", buf, sizeof buf);
    ate_messages = env_set("QUORVEL_ENABLE_ATE_MESSAGES", buf, sizeof buf) &&
                   strcasecmp(buf, "True") == 0;
    // The process id is added to keep processes sharing the environment apart: the value /tmp/cap
    // in process 412 gives /tmp/cap.412. Only the heading is written here, and the file is closed
    // again; the name is kept for imsg_capture_log_name.
    if (env_set("QUORVEL_IMSG_CAPTURE_LOG", buf, sizeof buf)) {
        char name[1100];
        snprintf(name, sizeof name, "%s.%d", buf, (int)getpid());
        free(capture_log_name);
        capture_log_name = strdup(name);
        int fd = unix_nt_open(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            static const char head[] = "## library : subsys : msg ID : msg text\n";
            ssize_t w = write(fd, head, sizeof head - 1);
            (void)w;
            unix_nt_close(fd);
        }
    }
    const imsg_msg_table *t = _imsg_ks_msg_table_adr();
    const char *s;
    // The text must be copied, because imsg_catalog_text returns a string held in the thread's
    // block and frees it at the thread's next lookup. If the copy fails, the built-in text stays
    // in use.
    if ((s = imsg_catalog_text(t, 14)) != nullptr) {
        char *c = strdup(s);
        if (c)
            ok_text = c;
    }
    if ((s = imsg_catalog_text(t, 15)) != nullptr) {
        char *c = strdup(s);
        if (c)
            warning_text = c;
    }
    if ((s = imsg_catalog_text(t, 16)) != nullptr) {
        char *c = strdup(s);
        if (c)
            error_text = c;
    }
    if ((s = imsg_catalog_text(t, 17)) != nullptr) {
        char *c = strdup(s);
        if (c)
            system_text = c;
    }
    reading = 0;
    // Stored last, after all settings are in place; setting it earlier would let other threads
    // skip the mutex and read half-filled values.
    __atomic_store_n(&settings_read, 1, __ATOMIC_RELEASE);
}

// ---- catalogue files -------------------------------------------------------------------

struct cat_msg {
    int32_t number;
    // Points into the text block of the owning cat_set, so it is not freed by itself and dies with
    // that block.
    const char *text;
};

struct cat_set {
    int32_t number;
    int64_t msgs_off;
    int64_t text_off;
    uint32_t text_size;
    // The number of records in the file, deleted ones included. The search uses nmsgs instead,
    // which counts just the records load_set kept.
    uint32_t msg_count;
    int loaded; // 0 not loaded, 1 loaded, -1 load failed
    char *text;
    cat_msg *msgs;
    uint32_t nmsgs;
};

} // namespace

// An open catalogue. With mode 1 catalog_open loads every set and closes the file; otherwise the
// descriptor stays open and catalog_get loads a set when it is first asked for.
struct imsg_catalog {
    int mode;
    // -1 once the file has been closed after a full load; load_set then refuses to read and
    // catalog_close has nothing to close.
    int fd;
    int nsets;
    cat_set *sets;
    int64_t file_size;
    char *path;
};

namespace {

// Builds the value byte by byte, so it works for unaligned data and on any host byte order: 2C 01
// 00 00 gives 300. The casts to unsigned keep the shift by 24 from overflowing a signed int.
inline int32_t le32(const unsigned char *p)
{
    return (int32_t)((uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) |
                     ((uint32_t)p[3] << 24));
}

inline int64_t le64(const unsigned char *p)
{
    // The halves go through uint32_t first. Without that, a low half with its top bit set would be
    // sign-extended and overwrite the high half with ones.
    uint64_t lo = (uint32_t)le32(p), hi = (uint32_t)le32(p + 4);
    return (int64_t)(lo | (hi << 32));
}

// Reads exactly n bytes or fails. Short reads are continued and interrupted ones repeated, while
// end of file counts as failure. pread leaves the file position alone, so callers need no order
// among their reads.
bool read_at(int fd, int64_t off, void *buf, size_t n)
{
    if (off < 0)
        return false;
    size_t done = 0;
    while (done < n) {
        ssize_t r = pread(fd, (char *)buf + done, n - done, (off_t)(off + (int64_t)done));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        done += (size_t)r;
    }
    return true;
}

void corrupt(const char *path)
{
    (void)path;
    fprintf(stderr, "%s: corrupt file.\n", kCatSys);
}

// Clears the pointers as well as freeing them, because catalog_close calls this again for a set
// whose load failed and was already cleaned up.
void free_set(cat_set *s)
{
    free(s->text);
    free(s->msgs);
    s->text = nullptr;
    s->msgs = nullptr;
    s->nmsgs = 0;
}

// Loads a set's text block and message records. Every length and offset is
// checked against the file and the block: a text offset past the block, or
// a block without a final NUL, makes the set unusable (defaults are used).
bool load_set(imsg_catalog *h, cat_set *s)
{
    if (h->fd < 0)
        return false;
    int64_t fsize = h->file_size;
    // The limits are written as subtractions and a division so that large values from the file
    // cannot overflow. In a 1000-byte file at most 41 records of 24 bytes fit, and 41 of them (984
    // bytes) may start no later than offset 16.
    if (s->text_size == 0 || (int64_t)s->text_size > fsize || s->text_off < 0 ||
        s->text_off > fsize - (int64_t)s->text_size || (int64_t)s->msg_count > fsize / 24 ||
        s->msgs_off < 0 || s->msgs_off > fsize - (int64_t)s->msg_count * 24) {
        corrupt(h->path);
        return false;
    }
    s->text = (char *)malloc(s->text_size);
    // The extra byte, like the extra element below, keeps the size above zero for a set without
    // messages, so a null result always means that memory ran out.
    unsigned char *raw = (unsigned char *)malloc((size_t)s->msg_count * 24 + 1);
    s->msgs = (cat_msg *)malloc(sizeof(cat_msg) * ((size_t)s->msg_count + 1));
    if (!s->text || !raw || !s->msgs) {
        fprintf(stderr, "%s: no more memory.\n", kCatSys);
        free(raw);
        free_set(s);
        return false;
    }
    if (!read_at(h->fd, s->text_off, s->text, s->text_size) ||
        !read_at(h->fd, s->msgs_off, raw, (size_t)s->msg_count * 24) ||
        s->text[s->text_size - 1] != '\0') {
        corrupt(h->path);
        free(raw);
        free_set(s);
        return false;
    }
    // Kept records are packed to the front in file order, which preserves the sorting that probe
    // relies on. Three records with the second deleted give nmsgs 2.
    uint32_t n = 0;
    for (uint32_t i = 0; i < s->msg_count; i++) {
        const unsigned char *m = raw + (size_t)i * 24;
        if (le32(m + 16) != 0)
            continue; // deleted record
        uint32_t off = (uint32_t)le32(m + 8);
        // Together with the check for a final NUL in the block, this guarantees that a string
        // starting at any accepted offset ends inside the block.
        if (off >= s->text_size) {
            corrupt(h->path);
            free(raw);
            free_set(s);
            return false;
        }
        s->msgs[n].number = le32(m);
        s->msgs[n].text = s->text + off;
        n++;
    }
    free(raw);
    s->nmsgs = n;
    return true;
}

// Probing search over an array sorted by number that expects nearly dense
// numbers. get_num(i) gives the number at position i.
template <typename GetNum>
long probe(long n, int32_t wanted, GetNum get_num)
{
    // Valid numbers start at 1, so zero and negative ones are never found. The search also relies
    // on the numbers rising strictly, without duplicates.
    if (wanted <= 0 || n <= 0)
        return -1;
    long low = 0, high, pos;
    // With numbers rising from 1, number w can sit no higher than position w - 1, and gaps only
    // move it down. For 1, 2, 4, 7 and wanted 4, the search starts at position 3, sees 7, lowers
    // high to 3 and steps back one to position 2, where it finds 4.
    if ((long)wanted - 1 < n) {
        pos = wanted - 1;
        high = wanted;
    } else {
        pos = n / 2;
        high = n;
    }
    while (low < high) {
        if (pos < 0 || pos >= n)
            return -1;
        int32_t e = get_num(pos);
        if (e == wanted)
            return pos;
        long dir;
        if (e < wanted) {
            low = pos + 1;
            // The numbers rise by at least one per position, which bounds how far ahead the wanted
            // one can be: from 2 at position 1, number 5 is at position 4 at the latest, so the
            // exclusive limit is 5.
            long lim = pos + ((long)wanted - (long)e) + 1;
            if (lim < high)
                high = lim;
            dir = 1;
        } else {
            high = pos;
            dir = -1;
        }
        // With one candidate left, half the distance would be 0 and the position would stay where
        // it is, so the step is forced to one.
        if (high - low == 1)
            pos = pos + dir;
        else
            pos = pos + dir * ((high - low) / 2);
    }
    return -1;
}

// Expands one template element.
void expand_template(const char *t, size_t len, const char *name, const char *lang,
                     char *out, size_t cap)
{
    // Fills in %N with the name and %L with the language code: /opt/%N_%L.cat with ks and ENU
    // becomes /opt/ks_ENU.cat. Other % sequences are copied as they are, and output beyond cap - 1
    // bytes is dropped.
    size_t o = 0;
    auto put = [&](const char *s, size_t n) {
        for (size_t i = 0; i < n && o + 1 < cap; i++)
            out[o++] = s[i];
    };
    mbstate_t st;
    memset(&st, 0, sizeof st);
    size_t i = 0;
    while (i < len) {
        if (t[i] == '%' && i + 1 < len && t[i + 1] == 'N') {
            put(name, strlen(name));
            i += 2;
        } else if (t[i] == '%' && i + 1 < len && t[i + 1] == 'L') {
            put(lang, strlen(lang));
            i += 2;
        } else {
            // Copies a whole multibyte character at a time, so that a byte inside one is not
            // mistaken for the start of a placeholder. An invalid or cut-off sequence is copied as
            // a single byte and the conversion state starts afresh.
            size_t k = mbrlen(t + i, len - i, &st);
            if (k == (size_t)-1 || k == (size_t)-2 || k == 0) {
                memset(&st, 0, sizeof st);
                k = 1;
            }
            put(t + i, k);
            i += k;
        }
    }
    out[o] = '\0';
}

// Appends with one ';' between the parts unless either side already brings one. What does not fit
// is cut: with cap 8, "abc" and "defgh" become "abc;def".
void join_list(char *list, size_t cap, const char *right)
{
    size_t l = strlen(list);
    if (l > 0 && list[l - 1] != ';' && right[0] != ';' && l + 1 < cap) {
        list[l++] = ';';
        list[l] = '\0';
    }
    size_t r = strlen(right);
    if (l + r >= cap)
        r = cap - l - 1;
    memcpy(list + l, right, r);
    list[l + r] = '\0';
}

// ---- the cache of open catalogues ------------------------------------------------------

constexpr int kSlots = 5;
// One cached catalogue, found by name. The outcome of catalog_open is kept even when it failed, so
// a catalogue that could not be opened is not searched for again at every message; its slot simply
// yields the default texts.
struct slot {
    imsg_catalog *handle; // IMSG_CATALOG_FAILED for none
    char *name;
    struct timeval last_use;
};
slot slots[kSlots];
int last_used = -1;
int cursor;
int cache_ready;

void cache_init()
{
    // Zeroed static storage is not enough: the slot search takes IMSG_CATALOG_FAILED as the mark
    // of a slot with no open catalogue, so it has to be stored before the first lookup.
    for (auto &s : slots) {
        s.handle = IMSG_CATALOG_FAILED;
        s.name = nullptr;
        s.last_use.tv_sec = 0;
        s.last_use.tv_usec = 0;
    }
    last_used = -1;
    cursor = 0;
    cache_ready = 1;
}

// ---- printing helpers --------------------------------------------------------------------

struct ks_tls_imsg *tls_imsg() { return &ks_tls_get()->imsg; }

// Doubles each % because the result is used as a format by format_prefix: "50% " becomes "50%% ".
// The loop needs room for a doubled character and the NUL, so it never stops between the two
// halves of a pair.
void append_escaped(char *dst, size_t cap, const char *text)
{
    size_t l = strlen(dst);
    for (const char *p = text; *p && l + 2 < cap; p++) {
        if (*p == '%')
            dst[l++] = '%';
        dst[l++] = *p;
    }
    dst[l] = '\0';
}

// Builds the prefix format of a kind into the thread's block.
const char *build_prefix(int kind, bool subsys_form)
{
    // The result lives in the thread's block and is overwritten by the thread's next message,
    // including a nested one.
    char *f = tls_imsg()->prefix_format;
    f[0] = '\0';
    if (suppress_prefix_flag)
        return f;
    if (kind < 0 || kind > 10) {
        // The nested print builds its own prefix in this same buffer, so the buffer is cleared and
        // filled again afterwards. Kind 6 is a known kind, so that print does not come back to
        // this branch.
        imsg_print(6, _imsg_ks_msg_table_adr(), 0, kind, "lib/ks/imsg", __LINE__);
        f[0] = '\0';
        append_escaped(f, sizeof tls_imsg()->prefix_format, system_text);
        return f;
    }
    // The number and order of %s here must match the arguments format_prefix passes for the same
    // kind and subsys_form.
    const char *head = subsys_form ? "%s/%s: " : "%s: ";
    switch (kind) {
    case 0:
        // Without the ok flag, kinds 0 and 2 print bare text. With it, kind 0 gets the names and
        // the ok text, while kind 2 gets just the names.
        if (ok_flag) {
            strcpy(f, head);
            append_escaped(f, sizeof tls_imsg()->prefix_format, ok_text);
        }
        break;
    case 2:
        if (ok_flag)
            strcpy(f, head);
        break;
    case 4:
        strcpy(f, head);
        append_escaped(f, sizeof tls_imsg()->prefix_format, warning_text);
        break;
    case 6:
        strcpy(f, head);
        append_escaped(f, sizeof tls_imsg()->prefix_format, error_text);
        break;
    case 8:
        // Kind 8 puts the time first, for example ">>> 14:03:07.250 (noname): ", and is the one
        // case with an additional field.
        strcpy(f, subsys_form ? ">>> %s (%s/%s): " : ">>> %s (%s): ");
        break;
    default:
        break;
    }
    return f;
}

// Grows by half steps from 16384, so a request for 20000 gives 24577. realloc keeps the contents,
// which matters to the print loop, as its prefix is already in the buffer. On failure the old
// buffer and size stay valid.
bool ensure_buffer(size_t want)
{
    if (out_buf != nullptr && out_size >= want)
        return true;
    size_t n = out_size ? out_size : 16384;
    while (n < want)
        n = n + n / 2 + 1;
    char *b = (char *)realloc(out_buf, n);
    if (b == nullptr)
        return false;
    out_buf = b;
    out_size = n;
    return true;
}

void make_timestamp(char *ts, size_t cap)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    time_t secs = tv.tv_sec;
    struct tm tmv;
    localtime_r(&secs, &tmv);
    char hms[16];
    strftime(hms, sizeof hms, "%H:%M:%S", &tmv);
    // Microseconds are cut to milliseconds, not rounded, and padded to three digits: 45999 gives
    // .045.
    int ts_count = snprintf(ts, cap, "%s.%.3ld", hms, (long)(tv.tv_usec / 1000));
    size_t ts_sz = cap;
    if (!(ts_count >= 0 && (size_t)ts_count <= ts_sz))
        pfm_assert_fail("ts_count <= ts_sz", "lib/ks/imsg", __LINE__);
}

// Formats the prefix format with its fields (a fixed set of %s).
int format_prefix(char *dst, size_t cap, const char *prefix, int kind, bool subsys_form,
                  const char *ts, const char *app, const char *subsys)
{
    // The timestamp is passed first, as the kind 8 format expects. A suppressed prefix is an empty
    // format, so it takes the ordinary path below, where the surplus arguments are ignored.
    if (kind == 8 && !suppress_prefix_flag)
        return subsys_form ? snprintf(dst, cap, prefix, ts, app, subsys)
                           : snprintf(dst, cap, prefix, ts, app);
    return subsys_form ? snprintf(dst, cap, prefix, app, subsys) : snprintf(dst, cap, prefix, app);
}

void dispatch(int kind, imsg_append_proc_t proc, const char *text, void *argument)
{
    // The caller must hold imsg_mutex. It is still held on return, although it is released while a
    // caller-supplied procedure runs.
    dispatch_kind_now = kind;
    if (dup_output < 0) {
        char buf[256];
        dup_output = env_set("IMSG_DUP_OUTPUT", buf, sizeof buf) ? atoi(buf) != 0 : 0;
    }
    bool is_default = proc == nullptr || proc == imsg_append_proc_default;
    // A log stream takes the message instead of the procedure. Without one, the dup setting makes
    // the message go both to the standard stream and to the procedure.
    if (log_stream != nullptr || is_default || dup_output)
        imsg_append_proc_default(argument, text);
    if (log_stream == nullptr && !is_default) {
        if (proc == imsg_append_proc_suppress)
            return;
        // The procedure runs with the printer's lock released; it gets its
        // own copy of the text, since the shared buffer may be reused by
        // another thread meanwhile.
        char *copy = strdup(text);
        if (copy == nullptr)
            return;
        // Counted before the mutex is released. Otherwise another thread could replace the
        // procedure in between, find no call under way and free the argument that is about to be
        // used.
        call_begin();
        qvthread_mutex_unlock(&imsg_mutex);
        proc(argument, copy);
        call_end();
        // Taken again before returning, since the caller's Lock will unlock it at the end of its
        // scope.
        qvthread_mutex_lock(&imsg_mutex);
        free(copy);
    }
}

// Runs from dispatch with the mutex released, so it takes the mutex and dispatches a second time
// to the caller's procedure. The kind becomes 0 for whatever came through here, and 6 in
// forward_err.
void forward_out(void *, const char *text)
{
    Lock lock;
    dispatch(0, fwd_out_proc, text, fwd_out_arg);
}

void forward_err(void *, const char *text)
{
    Lock lock;
    dispatch(6, fwd_err_proc, text, fwd_err_arg);
}

const char *current_app_name() { return app_name ? app_name : kNoName; }

// Windows Sockets error texts: code -> row of the message-output table.
struct wsa_row {
    long code;
    int row;
};
const wsa_row kWsaRows[] = {
    {10004, 20}, {10009, 21}, {10013, 22}, {10014, 23}, {10022, 24}, {10024, 25}, {10035, 26},
    {10036, 27}, {10037, 28}, {10038, 29}, {10039, 30}, {10040, 31}, {10041, 32}, {10042, 33},
    {10043, 34}, {10044, 35}, {10045, 36}, {10046, 37}, {10047, 38}, {10048, 39}, {10049, 40},
    {10050, 41}, {10051, 42}, {10052, 43}, {10053, 44}, {10054, 45}, {10055, 46}, {10056, 47},
    {10057, 48}, {10058, 49}, {10059, 50}, {10060, 51}, {10061, 52}, {10062, 53}, {10063, 54},
    {10064, 55}, {10065, 56}, {10066, 57}, {10067, 58}, {10068, 59}, {10069, 60}, {10070, 61},
    {10071, 62}, {10101, 63}, {10091, 64}, {10092, 65}, {10093, 66}, {11001, 67}, {11002, 68},
    {11003, 69}, {11004, 70}, {10102, 78}, {10103, 79}, {10104, 80}, {10105, 81}, {10106, 82},
    {10107, 83}, {10108, 84}, {10109, 85}, {10110, 86}, {10111, 87}, {10112, 88}, {997, 89},
    {996, 90},   {6, 91},     {87, 92},    {8, 93},     {995, 94},
};

// Three-letter language codes of the user-interface language, from the
// locale's language (and territory where it matters).
struct lang_row {
    const char *locale;
    const char *code;
};
// The first match wins, so entries with a territory must stand before the plain language:
// de_AT.UTF-8 gives DEA, while de_LU falls through to de and gives DEU.
const lang_row kLangs[] = {
    {"en_GB", "ENG"}, {"en_AU", "ENA"}, {"en_CA", "ENC"}, {"en", "ENU"},    {"de_CH", "DES"},
    {"de_AT", "DEA"}, {"de", "DEU"},    {"fr_CA", "FRC"}, {"fr_BE", "FRB"}, {"fr_CH", "FRS"},
    {"fr", "FRA"},    {"it", "ITA"},    {"es", "ESN"},    {"pt_BR", "PTB"}, {"pt", "PTG"},
    {"ja", "JPN"},    {"ko", "KOR"},    {"zh_TW", "CHT"}, {"zh_HK", "ZHH"}, {"zh", "CHS"},
    {"nl", "NLD"},    {"sv", "SVE"},    {"da", "DAN"},    {"fi", "FIN"},    {"nb", "NOR"},
    {"no", "NOR"},    {"ru", "RUS"},    {"pl", "PLK"},    {"cs", "CSY"},    {"hu", "HUN"},
    {"tr", "TRK"},    {"el", "ELL"},    {"he", "HEB"},    {"ar", "ARA"},
};

} // namespace

extern "C" {

// ---- catalogue files -------------------------------------------------------------------

const char *imsg_ui_language(void)
{
    static const char *const vars[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    char buf[256];
    for (const char *v : vars) {
        // The first variable with a value decides. If its language is not in the table the answer
        // is ENU, and the remaining variables are not consulted.
        if (!env_set(v, buf, sizeof buf))
            continue;
        if (strcmp(buf, "C") == 0 || strcmp(buf, "POSIX") == 0 || strncmp(buf, "C.", 2) == 0)
            return "ENU";
        for (const lang_row &r : kLangs) {
            size_t n = strlen(r.locale);
            // The character after the match must end the language part, otherwise fil_PH would be
            // taken for fi.
            if (strncmp(buf, r.locale, n) == 0 &&
                (buf[n] == '\0' || buf[n] == '_' || buf[n] == '.' || buf[n] == '@'))
                return r.code;
        }
        return "ENU";
    }
    return "ENU";
}

imsg_catalog *catalog_open(const char *name, int mode)
{
    // A missing name and lack of memory give IMSG_CATALOG_FAILED; a file that is not found or not
    // usable gives null. catalog_get and catalog_close accept both.
    if (name == nullptr || *name == '\0')
        return IMSG_CATALOG_FAILED;
    char path[2048];
    path[0] = '\0';
    struct stat st;
    // A name containing a separator is taken as a path and opened directly, without the search
    // list or the placeholders.
    if (strchr(name, '/') != nullptr || strchr(name, '\\') != nullptr) {
        if (strlen(name) >= sizeof path || unix_nt_stati64(name, &st) != 0)
            return nullptr;
        strcpy(path, name);
    } else {
        const char *lang = imsg_ui_language();
        char list[4096];
        char buf[1040];
        list[0] = '\0';
        // NLSPATH goes in first, so its entries are tried before the two configured directories.
        if (nt_getenv("NLSPATH", buf, 1025, nullptr) != nullptr)
            join_list(list, sizeof list, buf);
        const int rows[] = {NTREGY_KorvidMsgHome, NTREGY_ProductHome};
        for (int row : rows) {
            memset(buf, 0, sizeof buf);
            if (ntregy_get_param(row, 1024, buf, nullptr) == 0 && buf[0] != '\0') {
                buf[1024] = '\0';
                char entry[1100];
                // The doubled %% leaves %N and %L in the entry for expand_template to fill in
                // later.
                snprintf(entry, sizeof entry, "%s/bin/resdll/%%N_%%L.cat", buf);
                join_list(list, sizeof list, entry);
            }
        }
        size_t l = strlen(list);
        // The loop below finds each element by its closing ';', so the last one needs it too. An
        // empty list turns into one empty element, which matches nothing.
        if (l == 0 || list[l - 1] != ';')
            join_list(list, sizeof list, ";");
        const char *p = list;
        while (*p) {
            const char *end = strchr(p, ';');
            if (end == nullptr)
                break;
            expand_template(p, (size_t)(end - p), name, lang, path, sizeof path);
            // The first expansion that exists on disk is used. The path is emptied after each
            // miss, so an empty path after the loop means that nothing was found.
            if (path[0] != '\0' && unix_nt_stati64(path, &st) == 0)
                break;
            path[0] = '\0';
            p = end + 1;
        }
        if (path[0] == '\0')
            return nullptr;
    }
    int fd = unix_nt_open(path, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    struct stat fst;
    int64_t fsize = fstat(fd, &fst) == 0 ? (int64_t)fst.st_size : 0;
    unsigned char hdr[32];
    if (!read_at(fd, 0, hdr, sizeof hdr) || memcmp(hdr, "*nazgul*", 8) != 0) {
        corrupt(path);
        unix_nt_close(fd);
        return nullptr;
    }
    int32_t version = le32(hdr + 8);
    if (version != 1) {
        fprintf(stderr, "%s: %s is version %d, we need %d.\n", kCatSys, path, version, 1);
        unix_nt_close(fd);
        return nullptr;
    }
    int32_t nsets = le32(hdr + 20);
    if (nsets <= 0) {
        fprintf(stderr, "%s: %s has %d sets!\n", kCatSys, path, nsets);
        unix_nt_close(fd);
        return nullptr;
    }
    // Each set needs a 48-byte record in the file: a larger count is corrupt.
    if ((int64_t)nsets > fsize / 48) {
        corrupt(path);
        unix_nt_close(fd);
        return nullptr;
    }
    imsg_catalog *h = (imsg_catalog *)calloc(1, sizeof *h);
    cat_set *sets = (cat_set *)calloc((size_t)nsets, sizeof(cat_set));
    char *pcopy = strdup(path);
    if (h == nullptr || sets == nullptr || pcopy == nullptr) {
        fprintf(stderr, "%s: no more memory.\n", kCatSys);
        free(h);
        free(sets);
        free(pcopy);
        unix_nt_close(fd);
        return IMSG_CATALOG_FAILED;
    }
    // Everything the handle owns is stored before the sets are read, so that a failure in the loop
    // below can release it all through catalog_close.
    h->mode = mode;
    h->fd = fd;
    h->nsets = nsets;
    h->sets = sets;
    h->file_size = fsize;
    h->path = pcopy;
    int64_t off = le64(hdr + 24);
    int held = 0;
    int64_t steps = 0, max_steps = fsize / 48 + 1;
    while (held < nsets) {
        unsigned char rec[48];
        // The set records form a chain of file offsets, which a damaged file could turn into a
        // circle. The bound stops that: a 480-byte file allows 11 steps.
        if (++steps > max_steps || !read_at(fd, off, rec, sizeof rec)) {
            corrupt(path);
            catalog_close(h);
            return nullptr;
        }
        int64_t next = le64(rec + 8);
        // Only records with zero here fill an entry and count towards nsets; others are passed
        // over by following their link.
        if (le32(rec + 40) == 0) {
            cat_set *s = &sets[held++];
            s->number = le32(rec);
            s->msgs_off = le64(rec + 16);
            s->text_off = le64(rec + 24);
            s->text_size = (uint32_t)le32(rec + 32);
            s->msg_count = (uint32_t)le32(rec + 36);
        }
        off = next;
    }
    if (mode == 1) {
        for (int i = 0; i < nsets; i++)
            sets[i].loaded = load_set(h, &sets[i]) ? 1 : -1;
        unix_nt_close(h->fd);
        h->fd = -1;
    }
    return h;
}

// The result points into the catalogue's own text block, or is dflt itself, so it must not be
// freed and is valid only until catalog_close.
const char *catalog_get(imsg_catalog *h, int set, int number, const char *dflt)
{
    if (h == nullptr || h == IMSG_CATALOG_FAILED)
        return dflt;
    long si = probe(h->nsets, set, [h](long i) { return h->sets[i].number; });
    if (si < 0)
        return dflt;
    cat_set *s = &h->sets[si];
    // A failed load is remembered as -1, so the set is not read again and the complaint is not
    // repeated for each message. imsg_catalog_text makes this call under imsg_mutex, which guards
    // the change of state.
    if (s->loaded == 0)
        s->loaded = load_set(h, s) ? 1 : -1;
    if (s->loaded != 1)
        return dflt;
    long mi = probe((long)s->nmsgs, number, [s](long i) { return s->msgs[i].number; });
    if (mi < 0)
        return dflt;
    return s->msgs[mi].text;
}

void catalog_close(imsg_catalog *h)
{
    if (h == nullptr || h == IMSG_CATALOG_FAILED)
        return;
    if (h->fd >= 0)
        unix_nt_close(h->fd);
    for (int i = 0; i < h->nsets; i++)
        free_set(&h->sets[i]);
    free(h->sets);
    free(h->path);
    free(h);
}

const char *imsg_catalog_text(const imsg_msg_table *table, int row)
{
    // Covers the cache search and the copying of the text, since another thread's lookup could
    // otherwise close the catalogue the text points into.
    Lock lock;
    if (!cache_ready)
        cache_init();
    const char *cname = table->catalog;
    int use = -1;
    // Consecutive messages often come from one catalogue, so the slot used last is compared before
    // the others.
    if (last_used >= 0 && slots[last_used].name && cname && strcmp(slots[last_used].name, cname) == 0)
        use = last_used;
    if (use < 0) {
        int candidate = -1;
        for (int i = 0; i < kSlots; i++) {
            if (slots[i].name && cname && strcmp(slots[i].name, cname) == 0) {
                use = i;
                last_used = i;
                break;
            }
            // A slot without a name is preferred; a named one without an open catalogue is noted
            // only while there is no other candidate.
            if (slots[i].name == nullptr)
                candidate = i;
            else if (slots[i].handle == IMSG_CATALOG_FAILED && candidate < 0)
                candidate = i;
        }
        if (use < 0) {
            int take;
            if (candidate < 0) {
                // All slots hold a catalogue, so the one with the oldest use gives way, compared
                // by seconds and then microseconds.
                take = 0;
                for (int i = 1; i < kSlots; i++) {
                    const struct timeval &a = slots[i].last_use, &b = slots[take].last_use;
                    if (a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec < b.tv_usec))
                        take = i;
                }
            } else {
                // Starting from an empty cache, the cursor hands out slots 0, 1, 2 and so on. When
                // its slot holds a catalogue, the candidate found above is taken instead, so an
                // open catalogue is not closed while another slot is available.
                take = slots[cursor].handle == IMSG_CATALOG_FAILED ? cursor : candidate;
                cursor = (cursor + 1) % kSlots;
            }
            slot &s = slots[take];
            if (s.handle != IMSG_CATALOG_FAILED)
                catalog_close(s.handle);
            s.handle = IMSG_CATALOG_FAILED;
            free(s.name);
            s.name = nullptr;
            last_used = -1;
            s.name = cname ? strdup(cname) : nullptr;
            s.handle = catalog_open(cname, 0);
            last_used = take;
            use = take;
        }
    }
    const char *dflt = table->formats[row];
    slot &s = slots[use];
    if (s.handle == IMSG_CATALOG_FAILED)
        return dflt;
    gettimeofday(&s.last_use, nullptr);
    const char *text = catalog_get(s.handle, IMSG_TABLE_SET(table), table->ids[row], dflt);
    struct ks_tls_imsg *t = tls_imsg();
    // The caller gets a copy kept in the thread's block, which survives the eviction of the
    // catalogue but is freed by the thread's next lookup. The result is null if the copy cannot be
    // made.
    char *copy = strdup(text ? text : "");
    free(t->catalog_text);
    t->catalog_text = copy;
    return copy;
}

// The first entry with the key wins. Null means that no entry has it.
const char *imsg_catalog_text_by_key(long key, const imsg_catalog_key *triples, int count)
{
    for (int i = 0; i < count; i++)
        if (triples[i].key == key)
            return imsg_catalog_text(triples[i].table, triples[i].row);
    return nullptr;
}

// ---- printing --------------------------------------------------------------------------

void imsg_print_sharedv(int kind, const char *subsystem, const void *table, int row, va_list args)
{
    pfm_test_raise(nullptr);
    read_settings();
    // A daemon's captured output written before this message reaches the
    // log first. Drained before the mutex is taken: the pipe reader needs
    // the mutex to pass lines on.
    imsg_drain_pipes();
    const char *subsys;
    // With row -1 the table pointer is not read as a message table: it is only checked for null
    // and handed to the formatter, and no subsystem name is shown.
    if (row == -1) {
        subsys = "";
        if (table == nullptr) {
            imsg_print(6, _imsg_ks_msg_table_adr(), 18, "print_sharedv");
            return;
        }
    } else {
        const imsg_msg_table *t = (const imsg_msg_table *)table;
        // The row is checked against the table before it is used as an index. A bad table or row
        // is reported as a message of its own, and the original message is dropped.
        if (t == nullptr || row < 0 || row >= IMSG_TABLE_ROWS(t)) {
            imsg_print(6, _imsg_ks_msg_table_adr(), 19, "print_sharedv", (long)(intptr_t)table, row);
            return;
        }
        subsys = subsystem ? subsystem : (t->subsystem ? t->subsystem : "");
    }
    Lock lock;
    // The log stream always gets the longer prefix, whatever the flag says, provided there is a
    // subsystem name to show.
    bool subsys_form = (output_subsys_flag || log_stream != nullptr) && subsys[0] != '\0';
    // The prefix may print a message of its own (an unknown kind); the
    // message text is fetched after it, by the formatter.
    const char *prefix = build_prefix(kind, subsys_form);
    char ts[32];
    ts[0] = '\0';
    if (kind == 8)
        make_timestamp(ts, sizeof ts);
    if (!ensure_buffer(16384))
        pfm_assert_fail("out_buf_p != NULL", "lib/ks/imsg", __LINE__);
    const char *app = current_app_name();
    int plen = format_prefix(out_buf, out_size, prefix, kind, subsys_form, ts, app, subsys);
    if (plen < 0)
        plen = 0;
    // snprintf returns the length it needed, so a value at or above the buffer size means that the
    // prefix was cut and no room is left for the message.
    if ((size_t)plen >= out_size) {
        if (imsg_should_trace("ks/imsg", 1))
            fprintf(err_s(), "prefix consumed entire buffer. (sz: %d).\n", (int)out_size);
    } else {
        for (;;) {
            // The formatting layer's print mode: catalogue text, insert-style
            // formats, tagging and the capture log.
            va_list ap;
            // Each attempt needs a fresh copy, because formatting uses up the argument list and
            // the loop may run again with a larger buffer.
            va_copy(ap, args);
            int m = imsg_vsnprintf_taggable(IMSG_TAG_SWITCH, out_buf + plen,
                                            out_size - (size_t)plen, table, row, ap);
            va_end(ap);
            if (m < 0) {
                // When formatting fails, whatever it wrote is cut off and the prefix alone is sent
                // on.
                out_buf[plen] = '\0';
                break;
            }
            if ((size_t)plen + (size_t)m < out_size)
                break;
            // Grows by half or to the exact need, whichever is larger: with 16384 bytes, a prefix
            // of 10 and a message of 30000, half gives 24577 and the need of 30011 is asked for.
            // The added 1 is for the NUL.
            size_t grown = out_size + out_size / 2 + 1;
            if (grown < (size_t)plen + (size_t)m + 1)
                grown = (size_t)plen + (size_t)m + 1;
            if (!ensure_buffer(grown))
                pfm_assert_fail("out_buf_p != NULL", "lib/ks/imsg", __LINE__);
        }
    }
    // Kinds 2 and 3 follow the procedures of kinds 0 and 1 unless they have their own.
    // imsg_redirect_output does not set entries 2 and 3, so this is what carries them along.
    int k = kind;
    if (k == 2 && redirect[2] == imsg_append_proc_default)
        k = 0;
    else if (k == 3 && redirect[3] == imsg_append_proc_default)
        k = 1;
    // An unknown kind was accepted up to this point; it is treated as kind 6 so that the index
    // stays inside the table.
    if (k < 0 || k > 10)
        k = 6;
    dispatch(k, redirect[k], out_buf, redirect_arg);
}

void imsg_print_shared(int kind, const char *subsystem, const void *table, int row, ...)
{
    va_list ap;
    va_start(ap, row);
    imsg_print_sharedv(kind, subsystem, table, row, ap);
    va_end(ap);
}

void imsg_print(int kind, const void *table, int row, ...)
{
    va_list ap;
    va_start(ap, row);
    // The null subsystem makes the message use the name stored in its table; imsg_print_shared
    // lets the caller give another.
    imsg_print_sharedv(kind, nullptr, table, row, ap);
    va_end(ap);
}

int imsg_fputs(const char *text, FILE *stream)
{
    // Kept between calls, so a style opened by one text can be closed by a later one. The mutex
    // taken below guards it.
    static int bold_state; // style bits: 1 bold, 2 italic, 4 underline
    Lock lock;
    // Whether the stream is a console matters only for style sequences; the
    // query is a system call, so it is made only when the text has one.
    int fd = fileno(stream);
    bool console = strchr(text, '\1') != nullptr && fd >= 0 && isatty(fd);
    const char *run = text;
    const char *p = text;
    auto flush_run = [&](const char *end) -> bool {
        size_t n = (size_t)(end - run);
        return n == 0 || fwrite(run, 1, n, stream) == n;
    };
    while (*p) {
        // A style sequence is four characters: two \1, then 1 for on or 0 for off, then the style
        // letter. The tests run left to right and stop at the first mismatch, so a text ending
        // early is not read past its NUL.
        if (p[0] == '\1' && p[1] == '\1' && (p[2] == '0' || p[2] == '1') &&
            (p[3] == 'B' || p[3] == 'I' || p[3] == 'U')) {
            if (!flush_run(p))
                return -1;
            int bit = p[3] == 'B' ? 1 : p[3] == 'I' ? 2 : 4;
            int before = bold_state;
            if (p[2] == '1')
                bold_state |= bit;
            else
                bold_state &= ~bit;
            // An escape is written only to a console and only when bold really changes, so
            // switching it on twice sends it once. Italic and underline are tracked and stripped
            // from the text but send nothing.
            if (console && bit == 1 && (before & 1) != (bold_state & 1)) {
                // Pushes out buffered standard output first, so that text written earlier reaches
                // the console before the style changes.
                fflush(out_s());
                const char *esc = (bold_state & 1) ? "\033[1m" : "\033[22m";
                if (fputs(esc, stream) == EOF)
                    return -1;
            }
            p += 4;
            run = p;
            continue;
        }
        p++;
    }
    if (!flush_run(p))
        return -1;
    fflush(stream);
    return ferror(stream) ? -1 : 0;
}

const char *imsg_strerror(long code)
{
    read_settings();
    struct ks_tls_imsg *t = tls_imsg();
    // The lookups and formatting below may change errno, so it is kept for the bracketed status
    // and restored before returning.
    int saved_errno = errno;
    const char *text = nullptr;
    bool from_wsa = false;
    // The system's own text comes first, then the table, and last the bare number. Code 10061 is
    // outside this range and is found in row 52 of the message table.
    if (code >= 1 && code < 4096)
        text = strerrordesc_np((int)code);
    if (text == nullptr) {
        for (const wsa_row &w : kWsaRows) {
            if (w.code == code) {
                text = imsg_catalog_text(_imsg_ks_msg_table_adr(), w.row);
                from_wsa = true;
                break;
            }
        }
    }
    (void)from_wsa;
    char *work = t->errtext_work;
    if (text != nullptr) {
        if (print_win32_status)
            snprintf(work, sizeof t->errtext_work, "[0x%08x, 0x%08x] %s", 0u, (unsigned)saved_errno,
                     text);
        else
            snprintf(work, sizeof t->errtext_work, "%s", text);
    } else if (print_win32_status) {
        snprintf(work, sizeof t->errtext_work, "[0x%08x, 0x%08x] %ld", 0u, (unsigned)saved_errno,
                 code);
    } else {
        snprintf(work, sizeof t->errtext_work, "%ld", code);
    }
    size_t wl = strnlen(work, sizeof t->errtext_work);
    // The result may be smaller than the work buffer, so the text is cut to fit. The returned
    // string belongs to the thread and is overwritten by its next call.
    if (wl > sizeof t->errtext_result - 1)
        wl = sizeof t->errtext_result - 1;
    memcpy(t->errtext_result, work, wl);
    t->errtext_result[wl] = '\0';
    errno = saved_errno;
    return t->errtext_result;
}

// ---- application name and prefixes ---------------------------------------------------------

void imsg_set_app_name(const char *name)
{
    read_settings();
    char *copy = nullptr;
    if (name != nullptr) {
        const char *base = name;
        // Keeps what follows the last separator of either style, so "C:\bin\tool.exe" gives
        // "tool.exe" and, with the extension removed below, "tool".
        for (const char *p = name; *p; p++)
            if (*p == '/' || *p == '\\')
                base = p + 1;
        copy = strdup(base);
        if (copy) {
            char *ext = strstr(copy, ".exe");
            if (ext == nullptr)
                ext = strstr(copy, ".EXE");
            // Closes the gap where it stands, at the first occurrence and not just at the end:
            // "a.exe.bak" becomes "a.bak". The added 1 moves the NUL along, and memmove is needed
            // because the ranges overlap.
            if (ext)
                memmove(ext, ext + 4, strlen(ext + 4) + 1);
        }
    }
    {
        // The copy is prepared beforehand, so the mutex covers just the swap. A null name, or a
        // failed copy, brings back "noname".
        Lock lock;
        free(app_name);
        app_name = copy;
    }
    if (name != nullptr) {
        const char *base = name;
        for (const char *p = name; *p; p++)
            if (*p == '/' || *p == '\\')
                base = p + 1;
        imsg_nt_set_category(base);
    }
}

const char *imsg_get_app_name(void)
{
    struct ks_tls_imsg *t = tls_imsg();
    char *copy;
    {
        Lock lock;
        // Copied under the mutex because another thread may free the name through
        // imsg_set_app_name. The copy stays valid until this thread asks again.
        copy = strdup(current_app_name());
    }
    free(t->app_name);
    t->app_name = copy;
    return copy ? copy : kNoName;
}

int imsg_output_subsys(int flag)
{
    // The environment must be read first; otherwise a later first reading could overwrite the
    // value the caller sets here. The same holds for imsg_suppress_prefix.
    read_settings();
    Lock lock;
    int old = output_subsys_flag;
    output_subsys_flag = flag;
    return old;
}

int imsg_suppress_prefix(int flag)
{
    read_settings();
    Lock lock;
    int old = suppress_prefix_flag;
    suppress_prefix_flag = flag;
    return old;
}

void imsg_set_clock_callback(imsg_clock_fn callback, void *argument)
{
    Lock lock;
    clock_cb = callback;
    clock_arg = argument;
}

long imsg_clock(void)
{
    imsg_clock_fn cb;
    void *arg;
    {
        // Fetches the callback and its argument as a pair, then calls it without the mutex, so
        // that it may take its time or print. Without a callback the clock reads 0.
        Lock lock;
        cb = clock_cb;
        arg = clock_arg;
    }
    return cb ? cb(arg) : 0;
}

// ---- redirection ---------------------------------------------------------------------------

void imsg_append_proc_default(void *, const char *text)
{
    ks_tls_get();
    Lock lock;
    FILE *stream;
    // The log stream takes precedence. Otherwise kinds 0 to 3 go to the output stream and the rest
    // to the error stream.
    if (log_stream != nullptr)
        stream = log_stream;
    else if (dispatch_kind_now >= 0 && dispatch_kind_now <= 3)
        stream = out_s();
    else
        stream = err_s();
    imsg_fputs(text, stream);
}

void imsg_append_proc_suppress(void *, const char *) {}

void imsg_set_redirect_procs(const imsg_append_proc_t *procs, int count, void *argument)
{
    {
        Lock lock;
        // A count above the number of kinds is cut down, and kinds beyond a smaller count keep
        // their procedures.
        int n = count < IMSG_NKINDS ? count : IMSG_NKINDS;
        for (int i = 0; i < n; i++)
            redirect[i] = procs[i];
        redirect_arg = argument;
    }
    // Waits after the mutex is released, because a procedure still running may need it to finish.
    // Once this returns, no other thread is inside a replaced procedure and the caller may free
    // its old argument.
    wait_for_calls();
}

void imsg_get_redirect_procs(int count, imsg_append_proc_t *procs, void **argument_out)
{
    Lock lock;
    int n = count < IMSG_NKINDS ? count : IMSG_NKINDS;
    for (int i = 0; i < n; i++)
        procs[i] = redirect[i];
    if (argument_out)
        *argument_out = redirect_arg;
}

void imsg_redirect_output(imsg_append_proc_t out_proc, void *out_argument,
                          imsg_append_proc_t error_proc, void *error_argument)
{
    {
        Lock lock;
        fwd_out_proc = out_proc;
        fwd_out_arg = out_argument;
        fwd_err_proc = error_proc;
        fwd_err_arg = error_argument;
        // The two built-in procedures go into the table directly, so that comparisons such as the
        // one in imsg_in_gui still recognise them. Others are wrapped, null included, which
        // dispatch then treats as the default.
        imsg_append_proc_t o = (out_proc == imsg_append_proc_default ||
                                out_proc == imsg_append_proc_suppress)
                                   ? out_proc
                                   : forward_out;
        imsg_append_proc_t e = (error_proc == imsg_append_proc_default ||
                                error_proc == imsg_append_proc_suppress)
                                   ? error_proc
                                   : forward_err;
        redirect[0] = redirect[1] = o;
        // Kinds 4 to 9 share the error procedure. Kinds 2, 3 and 10 keep their entries.
        for (int i = 4; i <= 9; i++)
            redirect[i] = e;
    }
    wait_for_calls();
}

void imsg_get_redirect_info(imsg_append_proc_t *out_proc, void **out_argument,
                            imsg_append_proc_t *error_proc, void **error_argument)
{
    // Reports what was last given to imsg_redirect_output; changes made through
    // imsg_set_redirect_procs do not show here. Null result pointers are skipped.
    Lock lock;
    if (out_proc)
        *out_proc = fwd_out_proc;
    if (out_argument)
        *out_argument = fwd_out_arg;
    if (error_proc)
        *error_proc = fwd_err_proc;
    if (error_argument)
        *error_argument = fwd_err_arg;
}

void imsg_use_window(const imsg_window *window)
{
    imsg_redirect_output(window->proc, window->argument, window->proc, window->argument);
}

int imsg_in_gui(void)
{
    Lock lock;
    // Judged by kind 0 alone, so even a suppressed output counts as being in a GUI.
    return redirect[0] != imsg_append_proc_default;
}

int imsg_dispatch_kind(void)
{
    Lock lock;
    return dispatch_kind_now;
}

void imsg_set_std_streams(FILE *out, FILE *err)
{
    Lock lock;
    // The streams are only borrowed: they are not closed here, and must stay open until they are
    // replaced.
    out_stream = out;
    err_stream = err;
}

FILE *imsg_set_log_stream(FILE *log)
{
    Lock lock;
    FILE *old = log_stream;
    // While a log stream is set, dispatch calls no redirect procedure. The previous stream is
    // returned unclosed, so the caller can put it back later.
    log_stream = log;
    return old;
}

// ---- tracing ---------------------------------------------------------------------------------

int imsg_get_desired_verbosity(void) { return __atomic_load_n(&verbosity, __ATOMIC_RELAXED); }

int imsg_get_verbosity_ev(void)
{
    char buf[256];
    if (!env_set("TRACE_VERBOSITY", buf, sizeof buf))
        return 0;
    char *end = nullptr;
    long v = strtol(buf, &end, 10);
    // The whole value must be a decimal number from 0 to 32766; "5x", "-1" and "40000" all give 0.
    if (end == buf || *end != '\0' || v < 0 || v > 32766)
        return 0;
    return (int)v;
}

int imsg_should_trace(const char *subsystem, int level)
{
    // Most calls end here without the mutex. The unread mark must compare at or above the level
    // for a first call to get past this test and read the environment.
    int v = __atomic_load_n(&verbosity, __ATOMIC_RELAXED);
    if (v < level)
        return 0;
    Lock lock;
    if (verbosity == IMSG_VERBOSITY_UNREAD) {
        int ev = imsg_get_verbosity_ev();
        // A list set by the caller takes precedence over TRACE_SUBSYS, even when it is null.
        if (!trace_list_set) {
            char buf[1025];
            if (nt_getenv("TRACE_SUBSYS", buf, sizeof buf, nullptr) != nullptr) {
                free(trace_list_copy);
                trace_list_copy = strdup(buf);
                trace_list = trace_list_copy;
            }
        }
        __atomic_store_n(&verbosity, ev, __ATOMIC_RELAXED);
        if (ev < level)
            return 0;
    }
    const char *l = trace_list;
    if (l == nullptr || *l == '\0' || subsystem == nullptr)
        return 0;
    if (strcmp(l, "*") == 0)
        return 1;
    size_t n = strlen(subsystem);
    if (n == 0)
        return 0;
    // Only a whole item between colons counts: in "ks/imsg:nt" the subsystem "nt" matches but "ks"
    // does not, as a '/' follows it. The search moves on by one character after each partial
    // match.
    for (const char *p = l; (p = strstr(p, subsystem)) != nullptr; p++) {
        bool starts = p == l || p[-1] == ':';
        bool ends = p[n] == '\0' || p[n] == ':';
        if (starts && ends)
            return 1;
    }
    return 0;
}

void imsg_set_trace_verbosity(int level)
{
    Lock lock;
    // This also replaces the unread mark, after which imsg_should_trace no longer reads
    // TRACE_VERBOSITY or TRACE_SUBSYS.
    __atomic_store_n(&verbosity, level, __ATOMIC_RELAXED);
}

void imsg_set_trace_subsys(const char *list)
{
    Lock lock;
    // The pointer is stored without a copy, so the string must stay valid as long as traces may be
    // checked.
    trace_list = list;
    trace_list_set = 1;
}

int imsg_ate_messages_enabled(void)
{
    read_settings();
    return ate_messages;
}

const char *imsg_capture_log_name(void)
{
    read_settings();
    return capture_log_name;
}

int imsg_io_interleave(void)
{
    read_settings();
    return io_interleave;
}

} // extern "C"

void ksbase_write_stderr(const char *text, size_t len)
{
    // Writes straight to descriptor 2 without stdio or the mutex. Interrupted writes are repeated
    // and partial ones continued; on any other failure the rest is dropped silently.
    while (len > 0) {
        ssize_t w = write(2, text, len);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        text += w;
        len -= (size_t)w;
    }
}

qvthread_mutex_t *ksbase_imsg_mutex(void) { return &imsg_mutex; }

int ksbase_imsg_set_ok_flag(int on)
{
    Lock lock;
    int old = ok_flag;
    ok_flag = on;
    return old;
}

void ksbase_imsg_get_std_streams(FILE **out, FILE **err)
{
    // Hands out the stored values as they are, so null means that no replacement stream is set.
    Lock lock;
    *out = out_stream;
    *err = err_stream;
}
