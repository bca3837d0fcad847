// Log destinations of the message layer: log files, the event log and the
// output capture of daemons.
//
// The message layer writes every line to its log stream while one is set.
// A log file is that stream itself; the event log is a stream of our own
// (fopencookie) whose writes become event records, one a message, since the
// layer flushes after each message. All state here is guarded by the imsg
// mutex, except the drain handshake, which has a mutex of its own so that
// the pipe reader can acknowledge marks without the imsg mutex.
#include "ks/imsg_log.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "ks/date.h"
#include "ks/imsg.h"
#include "ks/qvthread.h"
#include "ks/sysutl.h"
#include "imsg_log_private.h"
#include "ksbase_private.h"
#include "nt/nt_env.h"
#include "nt/nt_unix.h"


namespace {

constexpr int kDefaultCategory = 8;
constexpr size_t kLinePiece = 200;     // the reader passes lines on in pieces of this size
constexpr int kDrainWaitMs = 5000;
constexpr int kMaxCrlf = 100;          // inner newlines turned into CR LF per event
const char kPipeMark[] = "*PIPEMARK*";
const char kHeaderRule[] = "\n*******************************************************************\n";

struct ImsgLock {
    ImsgLock() { qvthread_mutex_lock(ksbase_imsg_mutex()); }
    ~ImsgLock() { qvthread_mutex_unlock(ksbase_imsg_mutex()); }
    ImsgLock(const ImsgLock &) = delete;
    ImsgLock &operator=(const ImsgLock &) = delete;
};

// Under the imsg mutex.
FILE *log_file;       // the open log file (may be the error stream)
int log_depth;
int event_users;
FILE *event_stream;   // writes become event records
int category;         // 0 until an application name sets it
int daemon_flag;      // atomic
int suspended;
FILE *saved_out, *saved_err;
int saved_ok;

// The daemon pipe.
int pipe_read = -1;
pthread_t reader_thread;
int reader_running;   // atomic

// The drain handshake: marks written and marks the reader has seen.
pthread_mutex_t drain_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t drain_cond = PTHREAD_COND_INITIALIZER;
unsigned long marks_sent, marks_seen;

bool on_reader_thread()
{
    return __atomic_load_n(&reader_running, __ATOMIC_ACQUIRE) &&
           pthread_equal(reader_thread, pthread_self());
}

bool holding_imsg_mutex()
{
    return __atomic_load_n(&ksbase_imsg_mutex()->owner, __ATOMIC_ACQUIRE) == qvthread_get_tid();
}

// Reports one event record: a single trailing newline is dropped, the
// first inner newlines become CR LF.
void report_event(int type, const char *text, size_t len)
{
    if (len > 0 && text[len - 1] == '\n')
        len--;
    size_t inner = 0;
    for (size_t i = 0; i < len; i++)
        if (text[i] == '\n')
            inner++;
    if (inner > (size_t)kMaxCrlf)
        inner = kMaxCrlf;
    char *record = (char *)malloc(len + inner + 1);
    if (record == nullptr)
        return;
    size_t o = 0;
    int converted = 0;
    for (size_t i = 0; i < len; i++) {
        if (text[i] == '\n' && converted < kMaxCrlf && (i == 0 || text[i - 1] != '\r')) {
            record[o++] = '\r';
            converted++;
        }
        record[o++] = text[i];
    }
    record[o] = '\0';
    nt_report_event(type, "%s", record);
    free(record);
}

ssize_t event_write(void *, const char *buf, size_t size)
{
    report_event(imsg_nt_event_type(imsg_dispatch_kind()), buf, size);
    return (ssize_t)size;
}

FILE *event_log_stream()
{
    if (event_stream == nullptr) {
        cookie_io_functions_t io = {nullptr, event_write, nullptr, nullptr};
        event_stream = fopencookie(nullptr, "w", io);
        if (event_stream != nullptr)
            setvbuf(event_stream, nullptr, _IOFBF, 65536);
    }
    return event_stream;
}

// Under the imsg mutex: the message layer's log stream follows the open
// destinations, a log file first.
void update_log_stream()
{
    if (log_depth > 0)
        imsg_set_log_stream(log_file);
    else if (event_users > 0)
        imsg_set_log_stream(event_log_stream());
    else
        imsg_set_log_stream(nullptr);
}

// The header's line; made before the imsg mutex is taken, since the host
// and user names come from modules with locks of their own.
void header_line(char *line, size_t size)
{
    const char *host = sysutl_myhostname();
    const char *user = sysutl_myloginname();
    const char *when = date_fmt_long_date_time((date_time_t)time(nullptr));
    const char *fmt = imsg_catalog_text(_imsg_ks_msg_table_adr(), 71);
    snprintf(line, size, fmt ? fmt : "%s. host \"%s\", pid %d, user \"%s\"\n", when ? when : "",
             host ? host : "", (int)getpid(), user ? user : "");
}

void write_header(FILE *stream, const char *line)
{
    imsg_fputs(kHeaderRule, stream);
    imsg_fputs(line, stream);
}

bool blank_line(const char *s, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (s[i] != ' ' && s[i] != '\t' && s[i] != '\r' && s[i] != '\n')
            return false;
    return true;
}

void mark_seen()
{
    pthread_mutex_lock(&drain_mutex);
    marks_seen++;
    pthread_cond_broadcast(&drain_cond);
    pthread_mutex_unlock(&drain_mutex);
}

// Passes one collected line (or a piece of a long one) on.
void pass_on(char *line, size_t n)
{
    // Strip only the line end actually present (no CR on this platform).
    if (n > 0 && line[n - 1] == '\n')
        n--;
    if (n > 0 && line[n - 1] == '\r')
        n--;
    line[n] = '\0';
    // The mark may follow text of an unfinished line written before it.
    size_t mark_len = sizeof kPipeMark - 1;
    if (n >= mark_len && memcmp(line + n - mark_len, kPipeMark, mark_len) == 0) {
        n -= mark_len;
        line[n] = '\0';
        if (!blank_line(line, n)) {
            ImsgLock lock;
            if (log_depth > 0) {
                line[n] = '\n';
                line[n + 1] = '\0';
                imsg_fputs(line, log_file);
            } else {
                report_event(NT_EVENTLOG_WARNING_TYPE, line, n);
            }
        }
        mark_seen();
        return;
    }
    if (blank_line(line, n))
        return;
    ImsgLock lock;
    if (log_depth > 0) {
        line[n] = '\n';
        line[n + 1] = '\0';
        imsg_fputs(line, log_file);
    } else {
        report_event(NT_EVENTLOG_WARNING_TYPE, line, n);
    }
}

void *reader_main(void *)
{
    char block[kLinePiece];
    char line[kLinePiece + 2];
    size_t held = 0;
    for (;;) {
        ssize_t n = read(pipe_read, block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; i++) {
            line[held++] = block[i];
            // A line longer than a piece goes on in pieces, nothing dropped.
            if (block[i] == '\n' || held == kLinePiece) {
                pass_on(line, held);
                held = 0;
            }
        }
    }
    if (held > 0)
        pass_on(line, held);
    return nullptr;
}

void report_c_error(const char *text)
{
    int e = errno;
    fprintf(stderr, "%s: %s\n", text, strerror(e));
    fflush(stderr);
}

bool open_event_source()
{
    // The event log needs no handle here; nt_report_event opens per record.
    event_users++;
    update_log_stream();
    return true;
}

} // namespace

extern "C" {

FILE *imsg_start_log(void)
{
    ImsgLock lock;
    open_event_source();
    return stderr;
}

void imsg_end_log(void)
{
    ImsgLock lock;
    if (event_users > 0)
        event_users--;
    update_log_stream();
}

FILE *imsg_start_log_file(const char *path)
{
    imsg_drain_pipes();
    char header[2048];
    header_line(header, sizeof header);
    ImsgLock lock;
    if (log_depth == 0) {
        FILE *f = path ? unix_nt_fopen(path, "r+") : nullptr;
        if (f == nullptr && path != nullptr)
            f = unix_nt_fopen(path, "w+");
        if (f == nullptr)
            f = stderr;
        else
            fseeko(f, 0, SEEK_END);
        log_file = f;
        log_depth = 1;
        update_log_stream();
    }
    write_header(log_file, header);
    return log_file;
}

void imsg_end_log_file(void)
{
    imsg_drain_pipes();
    ImsgLock lock;
    if (log_depth == 0)
        return;
    if (--log_depth == 0) {
        if (log_file != stderr)
            unix_nt_fclose(log_file);
        log_file = nullptr;
        update_log_stream();
    }
}

int imsg_init_daemon(void)
{
    ImsgLock lock;
    if (__atomic_load_n(&daemon_flag, __ATOMIC_ACQUIRE))
        return 0;
    open_event_source();
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        report_c_error(imsg_catalog_text(_imsg_ks_msg_table_adr(), 73));
        return -1;
    }
    fflush(stdout);
    fflush(stderr);
    int keep1 = fcntl(1, F_DUPFD_CLOEXEC, 3);
    int keep2 = fcntl(2, F_DUPFD_CLOEXEC, 3);
    int failed_row = 0;
    if (keep1 < 0 || keep2 < 0 || dup2(p[1], 1) < 0 || dup2(p[1], 2) < 0) {
        failed_row = 74;
    } else {
        close(p[1]);
        p[1] = -1;
        pipe_read = p[0];
        // Drains start once the reader's id is recorded.
        if (qvthread_create(&reader_thread, nullptr, reader_main, nullptr) != 0)
            failed_row = 77;
        else
            __atomic_store_n(&reader_running, 1, __ATOMIC_RELEASE);
    }
    if (failed_row != 0) {
        int e = errno;
        close(p[0]);
        if (p[1] >= 0)
            close(p[1]);
        pipe_read = -1;
        if (keep1 >= 0) {
            dup2(keep1, 1);
            close(keep1);
        }
        if (keep2 >= 0) {
            dup2(keep2, 2);
            close(keep2);
        }
        errno = e;
        report_c_error(imsg_catalog_text(_imsg_ks_msg_table_adr(), failed_row));
        return -1;
    }
    close(keep1);
    close(keep2);
    nt_init_daemon(0);
    __atomic_store_n(&daemon_flag, 1, __ATOMIC_RELEASE);
    return 0;
}

int imsg_init_abe(void)
{
    ImsgLock lock;
    open_event_source();
    for (int fd = 1; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) < 0) {
            int nul = open("/dev/null", O_WRONLY);
            if (nul >= 0 && nul != fd) {
                dup2(nul, fd);
                close(nul);
            }
        }
    }
    __atomic_store_n(&daemon_flag, 1, __ATOMIC_RELEASE);
    return 0;
}

int imsg_am_daemon(void) { return __atomic_load_n(&daemon_flag, __ATOMIC_ACQUIRE); }

void imsg_suspend_daemon_logging(void)
{
    if (!imsg_am_daemon()) {
        errno = EINVAL;
        report_c_error("Can't suspend daemon logging, process not a daemon");
        return;
    }
    ImsgLock lock;
    if (suspended)
        return;
    saved_ok = ksbase_imsg_set_ok_flag(0);
    ksbase_imsg_get_std_streams(&saved_out, &saved_err);
    imsg_set_std_streams(stdout, stderr);
    suspended = 1;
}

void imsg_resume_daemon_logging(void)
{
    if (!imsg_am_daemon()) {
        errno = EINVAL;
        report_c_error("Can't resume daemon logging, process not a daemon");
        return;
    }
    ImsgLock lock;
    if (!suspended)
        return;
    ksbase_imsg_set_ok_flag(1);
    imsg_set_std_streams(saved_out, saved_err);
    saved_out = saved_err = nullptr;
    suspended = 0;
}

void imsg_drain_pipes(void)
{
    if (!__atomic_load_n(&reader_running, __ATOMIC_ACQUIRE))
        return;
    // The reader never waits for itself, and a caller that holds the imsg
    // mutex would only run into the time limit: the reader needs it.
    if (on_reader_thread() || holding_imsg_mutex())
        return;
    pthread_mutex_lock(&drain_mutex);
    unsigned long mine = ++marks_sent;
    fflush(stderr);
    fputs(kPipeMark, stdout);
    fputs("\n", stdout);
    fflush(stdout);
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += kDrainWaitMs / 1000;
    while (marks_seen < mine) {
        if (pthread_cond_timedwait(&drain_cond, &drain_mutex, &deadline) == ETIMEDOUT)
            break;
    }
    pthread_mutex_unlock(&drain_mutex);
}

void imsg_nt_set_category(const char *name)
{
    int found = kDefaultCategory;
    if (name != nullptr) {
        for (int i = 0; i < imsg_log_category_count; i++) {
            const char *entry = imsg_log_categories[i].name;
            if (nt_strncasecmp(name, entry, strlen(entry)) == 0) {
                found = imsg_log_categories[i].category;
                break;
            }
        }
    }
    ImsgLock lock;
    category = found;
}

int imsg_nt_get_category(void)
{
    ImsgLock lock;
    return category;
}

int imsg_nt_event_type(int kind)
{
    if ((kind >= 0 && kind <= 3) || kind == 8 || kind == 9)
        return NT_EVENTLOG_INFORMATION_TYPE;
    if (kind == 4 || kind == 5)
        return NT_EVENTLOG_WARNING_TYPE;
    return NT_EVENTLOG_ERROR_TYPE;
}

void imsg_starting_process(void) {}

} // extern "C"
