// The agent's trace file and trace scopes.
#include "odfs/tarn_agent/TraceScope.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "ks/date.h"
#include "ks/fileutl.h"
#include "ks/imsg.h"
#include "ks/qvthread.h"
#include "ks/strutl.h"
#include "odfs/tarn_agent/TNAgent_Util.h"

namespace {

const size_t path_size = 1024;
const size_t trace_text_size = 2048;

// The level and the enabled flag are read by every scope of every thread;
// they are set once at start-up, so relaxed atomics are enough.
std::atomic<int> g_trace_level{0};

// The file's name, descriptor and every write are guarded by one mutex.
std::mutex g_trace_mutex;
char g_trace_subsystems[path_size];
char g_trace_user[path_size];
int g_trace_pid;
char g_trace_path[path_size];
int g_trace_fd = -1;

// Opens the file when it is named and not open yet; the caller holds the mutex.
void open_locked()
{
    if (g_trace_fd >= 0 || g_trace_path[0] == '\0')
        return;
    // Owner-only (traces carry request texts, passwords included), and only
    // a file of its own: a link or a second name put at the name would send
    // every line into another file. Such a name is refused for the run (it
    // is dropped, one line on stderr says why); any other failure is tried
    // again at the next line.
    const std::string path = g_trace_path;
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path.substr(0, slash);
    const std::string leaf = path.substr(slash == std::string::npos ? 0 : slash + 1);
    const int dirfd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0)
        return;
    g_trace_fd = TNAgent_Util::open_own_at(dirfd, leaf, O_WRONLY | O_APPEND | O_CREAT);
    const int err = errno;
    close(dirfd);
    if (g_trace_fd < 0 && (err == ELOOP || err == EMLINK)) {
        std::fprintf(stderr, "tnagent: trace file %s refused: %s\n", g_trace_path,
                     std::strerror(err));
        g_trace_path[0] = '\0';
    }
}

// The parts joined by "::" with a final newline, in one allocation sized
// from the parts.
char *join_line(const char *const *parts, size_t count)
{
    size_t size = 2;
    for (size_t i = 0; i < count; i++)
        size += strlen(parts[i]) + 2;
    char *line = static_cast<char *>(std::malloc(size));
    if (line == nullptr)
        return nullptr;
    char *out = line;
    for (size_t i = 0; i < count; i++) {
        if (i > 0) {
            memcpy(out, "::", 2);
            out += 2;
        }
        size_t len = strlen(parts[i]);
        memcpy(out, parts[i], len);
        out += len;
    }
    *out++ = '\n';
    *out = '\0';
    return line;
}

} // namespace

std::atomic<bool> tna_trace_detail::enabled{false};

void trace_configure(const char *subsystems, int level)
{
    {
        std::lock_guard<std::mutex> hold(g_trace_mutex);
        strutl_cpy_buf(g_trace_subsystems, subsystems ? subsystems : "", sizeof g_trace_subsystems);
        g_trace_level.store(level, std::memory_order_relaxed);
        tna_trace_detail::enabled.store(level >= 1 && g_trace_subsystems[0] != '\0',
                              std::memory_order_relaxed);
        imsg_set_trace_subsys(g_trace_subsystems);
    }
    imsg_set_trace_verbosity(level);
}

bool trace_is_enabled()
{
    return tna_trace_detail::on();
}

int trace_level()
{
    return g_trace_level.load(std::memory_order_relaxed);
}

void trace_file_init(const char *user, int pid)
{
    std::string dir = TNAgent_Util::get_user_home() + "/tnagent_trace";
    if (!fileutl_exists(dir.c_str(), 1))
        fileutl_mkpath(dir.c_str(), 0700, 1);

    struct tm tm;
    TNAgent_Util::local_time(date_now(), &tm);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "d%04d%02d%02d_t%02d%02d%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    char proc[32];
    std::snprintf(proc, sizeof proc, "p%d", pid);

    std::lock_guard<std::mutex> hold(g_trace_mutex);
    strutl_cpy_buf(g_trace_user, user ? user : "", sizeof g_trace_user);
    g_trace_pid = pid;
    int bad;
    if (g_trace_user[0] != '\0')
        bad = strutl_concat(g_trace_path, sizeof g_trace_path, 9, dir.c_str(), "/", "tnagent_",
                            g_trace_user, "_", stamp, "_", proc, ".log");
    else
        bad = strutl_concat(g_trace_path, sizeof g_trace_path, 7, dir.c_str(), "/", "tnagent_",
                            stamp, "_", proc, ".log");
    if (bad != 0)
        g_trace_path[0] = '\0'; // a cut name would write somewhere unexpected
    // Lines traced while the name was being made may have opened the old
    // file; the next line goes to the new one.
    if (g_trace_fd >= 0)
        close(g_trace_fd);
    g_trace_fd = -1;
}

std::string trace_file_path()
{
    std::lock_guard<std::mutex> hold(g_trace_mutex);
    return g_trace_path;
}

void trace_write(const char *text)
{
    if (text == nullptr)
        return;
    std::lock_guard<std::mutex> hold(g_trace_mutex);
    open_locked();
    if (g_trace_fd < 0)
        return;
    TNAgent_Util::write_all(g_trace_fd, text, strlen(text));
}

void trace_open()
{
    std::lock_guard<std::mutex> hold(g_trace_mutex);
    open_locked();
}

void trace_close()
{
    std::lock_guard<std::mutex> hold(g_trace_mutex);
    if (g_trace_fd >= 0)
        close(g_trace_fd);
    g_trace_fd = -1;
}

void TraceScope::enter()
{
    if (traces_entry())
        emit_text(method_, "Entering");
}

void TraceScope::leave()
{
    if (method_ != nullptr && traces_entry())
        emit_text(method_, "Exiting");
}

bool TraceScope::traces_entry() const
{
    if (g_trace_level.load(std::memory_order_relaxed) == TNA_TRACE_RAW)
        return false;
    return imsg_get_desired_verbosity() > 2 && imsg_should_trace(subsystem_, 3);
}

bool TraceScope::selected(int level) const
{
    if (g_trace_level.load(std::memory_order_relaxed) == TNA_TRACE_RAW)
        return level == TNA_TRACE_RAW;
    return level <= imsg_get_desired_verbosity() && imsg_should_trace(subsystem_, level);
}

void TraceScope::trace(int level, const char *format, ...) const
{
    if (!is_tracing(level))
        return;
    va_list ap;
    va_start(ap, format);
    vemit(method_, format, ap);
    va_end(ap);
}

void TraceScope::emit(const char *format, ...) const
{
    va_list ap;
    va_start(ap, format);
    vemit(method_, format, ap);
    va_end(ap);
}

void TraceScope::emit_as(const char *method, const char *format, ...) const
{
    va_list ap;
    va_start(ap, format);
    vemit(method, format, ap);
    va_end(ap);
}

void TraceScope::vemit(const char *method, const char *format, va_list ap) const
{
    char text[trace_text_size];
    strutl_vsnprintf(text, sizeof text, format, ap);
    emit_text(method, text);
}

void TraceScope::emit_text(const char *method, const char *text) const
{
    char *line = make_line(method, text);
    if (line == nullptr)
        return;
    trace_write(line);
    std::free(line);
}

char *TraceScope::make_line(const char *method, const char *text) const
{
    ks_timeval_t now;
    date_get_timeval(&now);
    struct tm tm;
    TNAgent_Util::local_time(now.tv_sec, &tm);
    // "%Y-%m-%dT%H:%M:%S" and the microseconds.
    char when[100];
    std::snprintf(when, sizeof when, "%04d-%02d-%02dT%02d:%02d:%02d.%.6d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(now.tv_usec));

    if (text == nullptr)
        text = "";
    if (g_trace_level.load(std::memory_order_relaxed) == TNA_TRACE_RAW) {
        const char *raw[] = {when, text};
        return join_line(raw, 2);
    }
    char pid[32];
    std::snprintf(pid, sizeof pid, "%d", static_cast<int>(getpid()));
    char tid[32];
    std::snprintf(tid, sizeof tid, "%x", static_cast<unsigned>(qvthread_get_tid()));
    const char *parts[] = {when,   "TRACE", subsystem_ ? subsystem_ : "",
                           class_ ? class_ : "", method ? method : "", pid, tid, text};
    return join_line(parts, sizeof parts / sizeof parts[0]);
}

void TraceScope::set_unnamed(const char *subsystem, const char *class_name)
{
    subsystem_ = subsystem;
    class_ = class_name;
    method_ = "UNKNOWN";
}
