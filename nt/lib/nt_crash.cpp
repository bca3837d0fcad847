// Crash reports: a text report (signal, address, backtrace) written by a
// handler on an alternate stack, which then hands the signal on to the
// handler that was there before (or to the default action).
#include "nt_internal.h"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <string>

namespace
{

// Splits the work so that little is left to do in a signal. nt_minidump_enabled settles ahead of
// time whether reports are wanted and fixes the full file name and dump type in globals,
// publishing g_enabled last. nt_init_daemon depends on that answer and then installs the handler,
// keeping each replaced action in g_previous at the same index as its signal here. Both the
// handler and nt_write_minidump, which reports on request, end in write_report.
const int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
const int kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);

bool g_enabled = false;
char g_dump_file[1024]; // "<dir>/<program>.<pid>.dmp"
DWORD g_dump_type = 0x127;
bool g_daemon_started = false;
struct sigaction g_previous[kSignalCount];

// stat follows links, so a link to a directory counts as one.
bool is_dir(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string program_base_name()
{
    char exe[1024];
    // readlink adds no terminator, hence the byte held back for it. /usr/sbin/app yields "app".
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0)
        return "MiniDump";
    exe[n] = '\0';
    const char *slash = strrchr(exe, '/');
    return slash ? slash + 1 : exe;
}

// Async-signal-safe output helpers.
void put(int fd, const char *text)
{
    size_t len = strlen(text);
    while (len > 0) {
        // write may take only part of the text or be interrupted; the loop goes on with the rest
        // and gives up quietly on a real error.
        ssize_t n = write(fd, text, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        len -= static_cast<size_t>(n);
    }
}

// Stands in for printf, which may not be used in a signal handler. Digits come out lowest first
// and are then reversed: 255 in base 16 prints 0xff. The do loop makes zero print one digit.
void put_number(int fd, unsigned long long value, unsigned base)
{
    char digits[32];
    int i = 0;
    do {
        unsigned d = static_cast<unsigned>(value % base);
        digits[i++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
        value /= base;
    } while (value && i < 31);
    char out[34];
    int j = 0;
    if (base == 16) {
        out[j++] = '0';
        out[j++] = 'x';
    }
    while (i > 0)
        out[j++] = digits[--i];
    out[j] = '\0';
    put(fd, out);
}

// Writes the report; usable in signal context.
void write_report(const char *file, const char *text, int signal_number, const void *address)
{
    int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    put(fd, "Crash report\n");
    put(fd, "comment: ");
    put(fd, text ? text : "");
    put(fd, "\npid: ");
    put_number(fd, static_cast<unsigned long long>(getpid()), 10);
    put(fd, "\ndump type: ");
    put_number(fd, g_dump_type, 16);
    // nt_write_minidump passes signal 0, which leaves the signal and address lines out.
    if (signal_number) {
        put(fd, "\nsignal: ");
        put_number(fd, static_cast<unsigned long long>(signal_number), 10);
        put(fd, "\naddress: ");
        put_number(fd, reinterpret_cast<uintptr_t>(address), 16);
    }
    put(fd, "\nbacktrace:\n");
    void *frames[64];
    int n = backtrace(frames, 64);
    // Writes straight to the descriptor; backtrace_symbols would call malloc, whose state may be
    // broken after a crash.
    backtrace_symbols_fd(frames, n, fd);
    fsync(fd);
    close(fd);
}

void crash_handler(int sig, siginfo_t *info, void *context)
{
    // The handler can return into the interrupted code, which must find its errno unchanged.
    const int saved_errno = errno;
    write_report(g_dump_file, "Unhandled exception was caught!", sig,
                 info ? info->si_addr : nullptr);
    int index = 0;
    // Finds the slot in g_previous that belongs to this signal.
    while (index < kSignalCount && kSignals[index] != sig)
        ++index;
    if (index == kSignalCount) {
        errno = saved_errno;
        return;
    }
    // Put the previous action back and hand the signal on to it.
    const struct sigaction &prev = g_previous[index];
    // Restored before the earlier handler is called, so a further signal of this kind goes to that
    // action and not back here.
    sigaction(sig, &prev, nullptr);
    errno = saved_errno;
    // This flag tells which member of the handler union is in use and how many arguments it takes.
    if (prev.sa_flags & SA_SIGINFO) {
        if (prev.sa_sigaction)
            prev.sa_sigaction(sig, info, context);
        return;
    }
    if (prev.sa_handler == SIG_IGN)
        return;
    if (prev.sa_handler != SIG_DFL) {
        prev.sa_handler(sig);
        return;
    }
    // Default action: raised again once this handler returns (a fault
    // re-executes its instruction and stops the process the same way).
    raise(sig);
}

} // namespace

extern "C" {

// Returns 1 once reporting is set up and 0 otherwise. Only success is remembered, so after a 0 the
// next call goes through the settings again.
KORVID_EXPORT int nt_minidump_enabled(void)
{
    try {
        // Pairs with the release store below: whoever sees true also sees the finished file name
        // and type.
        if (__atomic_load_n(&g_enabled, __ATOMIC_ACQUIRE))
            return 1;
        DWORD disabled = 0;
        if (ntregy_get_param(NTREGY_DisableMiniDump, sizeof(disabled), &disabled, nullptr) == 0 &&
            disabled != 0)
            return 0;
        char base[1024];
        LONG rc = ntregy_get_param(NTREGY_HostData, sizeof(base), base, nullptr);
        // Only a missing value moves on, from host data to product home to the built-in path. Any
        // other registry error ends with 0.
        if (rc == ERROR_FILE_NOT_FOUND) {
            rc = ntregy_get_param(NTREGY_ProductHome, sizeof(base), base, nullptr);
            if (rc == ERROR_FILE_NOT_FOUND) {
                snprintf(base, sizeof(base), "%s", nt_builtin_product_home());
                rc = 0;
            }
        }
        if (rc != 0 || strlen(base) > 1014)
            return 0;
        // Settings may use backslashes; \srv\app becomes /srv/app.
        for (char *p = base; *p; ++p) {
            if (*p == '\\')
                *p = '/';
        }
        const std::string dump_dir = std::string(base) + "/var/log";
        if (!is_dir(dump_dir))
            return 0;
        DWORD type = 0;
        const bool have_type =
            ntregy_get_param(NTREGY_MiniDumpType, sizeof(type), &type, nullptr) == 0;
        const std::string program = program_base_name();
        nt_lock_guard guard;
        // Checked again under the lock, as another thread may have finished while this one was
        // reading the registry.
        if (!g_enabled) {
            if (have_type)
                g_dump_type = type;
            int n = snprintf(g_dump_file, sizeof(g_dump_file), "%s/%s.%u.dmp", dump_dir.c_str(),
                             program.c_str(), static_cast<unsigned>(getpid()));
            // A cut-off name would point to a different file, so it is cleared and reporting stays
            // off.
            if (n < 0 || static_cast<size_t>(n) >= sizeof(g_dump_file)) {
                g_dump_file[0] = '\0';
                return 0;
            }
            __atomic_store_n(&g_enabled, true, __ATOMIC_RELEASE);
        }
        return 1;
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

// Installs the handlers at most once per process, and only if reporting is enabled.
KORVID_EXPORT void nt_init_daemon(int no_error_box)
{
    (void)no_error_box; // there is no error box to suppress here
    if (nt_minidump_enabled() != 1)
        return;
    nt_lock_guard guard;
    if (g_daemon_started)
        return;
    g_daemon_started = true;
    // Load the unwinder now, outside any signal context.
    void *frames[4];
    backtrace(frames, 4);
    static char *alt_stack = nullptr;
    const size_t alt_size = 64 * 1024;
    // A stack overflow leaves no room for the handler on the normal stack. This memory stays
    // registered with the system and so is not freed. sigaltstack applies to the calling thread
    // alone.
    alt_stack = static_cast<char *>(malloc(alt_size));
    if (alt_stack) {
        stack_t ss;
        memset(&ss, 0, sizeof(ss));
        ss.ss_sp = alt_stack;
        ss.ss_size = alt_size;
        if (sigaltstack(&ss, nullptr) != 0)
            NT_TRACE_FAILURE("sigaltstack", errno);
    }
    for (int i = 0; i < kSignalCount; ++i) {
        struct sigaction action;
        memset(&action, 0, sizeof(action));
        action.sa_sigaction = crash_handler;
        // SA_ONSTACK selects the alternate stack where one is set; without it the handler runs on
        // the normal stack.
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        if (sigaction(kSignals[i], &action, &g_previous[i]) != 0)
            NT_TRACE_FAILURE("sigaction", errno);
    }
}

// Writes a report without a signal, to file or, if that is null or empty, to a name made from
// g_dump_file.
KORVID_EXPORT void nt_write_minidump(const char *file, const char *text)
{
    if (nt_minidump_enabled() != 1)
        return;
    char name[2048];
    if (file && *file) {
        snprintf(name, sizeof(name), "%s", file);
    } else {
        // "<program>.<pid>.dmp" becomes "<program>.<pid>.<ticks>.dmp".
        size_t len = strlen(g_dump_file);
        if (len < 3)
            return;
        // Dropping the last three characters keeps the dot: /x/app.42.dmp at tick 9000 becomes
        // /x/app.42.9000.dmp.
        snprintf(name, sizeof(name), "%.*s%llu.dmp", static_cast<int>(len - 3), g_dump_file,
                 static_cast<unsigned long long>(nt_tick_count()));
    }
    write_report(name, text, 0, nullptr);
    struct stat st;
    // write_report returns no status, so the event is logged only if the file is there.
    if (stat(name, &st) == 0)
        nt_report_event(NT_EVENTLOG_ERROR_TYPE, "nt_gendump(\"%s\"): %s", name, text ? text : "");
    nt_trace("nt_write_minidump(%s): %s\n", name, text ? text : "");
}

} // extern "C"
