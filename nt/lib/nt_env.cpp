// Environment, platform flags, error texts, debug trace and event log.
#include "nt_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

namespace
{

// Folds A-Z to a-z and leaves every other byte as it is.
struct fold_table {
    // Indexed by unsigned byte value, so bytes of 0x80 and above need no range check. Folding is
    // plain ASCII and does not follow the locale: 'A' (65) becomes 97, while accented letters stay
    // distinct.
    unsigned char map[256];
    fold_table()
    {
        for (int i = 0; i < 256; ++i)
            map[i] = static_cast<unsigned char>(i >= 'A' && i <= 'Z' ? i + ('a' - 'A') : i);
    }
};
const fold_table g_fold;

unsigned thread_id()
{
    return static_cast<unsigned>(syscall(SYS_gettid));
}

// Appends one whole line to the file named by an environment variable;
// 0 or an errno value.
int append_to_named_file(const char *variable, const char *text, size_t len)
{
    // Copied out under the lock by nt_getenv, so a later change to the environment cannot alter
    // the name while the file is being opened.
    char file[1024];
    if (!nt_getenv(variable, file, sizeof(file), nullptr) || !file[0])
        return ENOENT;
    // O_APPEND places each write at the current end, so processes sharing one file do not
    // overwrite each other. A new file is readable and writable by its owner only.
    int fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno;
    int err = 0;
    if (write(fd, text, len) != static_cast<ssize_t>(len))
        err = errno ? errno : EIO;
    // The error is already held in err, so whatever close does to errno does not reach the caller.
    close(fd);
    return err;
}

// Each known flag is stored with release order after its value. A reader that sees it set may
// therefore read the value without the lock.
bool g_forced_known = false;
DWORD g_forced = 0;
bool g_flags_known = false;
DWORD g_flags = 0;
// 0 means not yet read, 1 not forced, 2 forced by the environment. g_wts_admin is meaningful once
// this is nonzero.
int g_wts_mode = 0;
int g_wts_admin = 0;

} // namespace

extern "C" {

// Copies the value under the library lock, cutting it to fit and still terminating it. A null
// result means either an unset variable or a null buffer. The two differ in *length, which is 0
// when unset and otherwise the full size with terminator, so "abc" gives 4 even if the copy was
// cut.
KORVID_EXPORT char *nt_getenv(const char *name, char *buffer, size_t size, size_t *length)
{
    nt_lock_guard guard;
    const char *value = name ? getenv(name) : nullptr;
    if (!value) {
        if (length)
            *length = 0;
        return nullptr;
    }
    size_t len = strlen(value);
    if (length)
        *length = len + 1;
    if (!buffer)
        return nullptr;
    // With a size of 0 there is no room even for the terminator, so the buffer is returned
    // unwritten.
    if (size > 0) {
        size_t n = len < size - 1 ? len : size - 1;
        memcpy(buffer, value, n);
        buffer[n] = '\0';
    }
    return buffer;
}

// The text must have the form NAME=value. putenv makes the string itself part of the environment
// instead of copying it, so the caller must keep it alive and unchanged for as long as the
// variable is in use.
KORVID_EXPORT int nt_putenv(char *text)
{
    nt_lock_guard guard;
    if (!text || !strchr(text, '=')) {
        errno = EINVAL;
        return -1;
    }
    return putenv(text);
}

// Lets a caller hold the lock across several environment calls; each call must be paired with
// nt_env_unlock.
KORVID_EXPORT void nt_env_lock(void)
{
    nt_enter_lock();
}

KORVID_EXPORT void nt_env_unlock(void)
{
    nt_leave_lock();
}

// Returns the difference of the first unequal folded bytes, so only the sign and zero matter.
// Neither pointer may be null.
KORVID_EXPORT int nt_strcasecmp(const char *a, const char *b)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(a);
    const unsigned char *q = reinterpret_cast<const unsigned char *>(b);
    for (;; ++p, ++q) {
        int d = g_fold.map[*p] - g_fold.map[*q];
        // Testing only *p for the end is enough: if b ends first, its 0 differs from a's byte and
        // d is nonzero. "abc" against "AB" stops at 'c' - 0 = 99.
        if (d != 0 || *p == 0)
            return d;
    }
}

KORVID_EXPORT int nt_strncasecmp(const char *a, const char *b, size_t n)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(a);
    const unsigned char *q = reinterpret_cast<const unsigned char *>(b);
    for (; n > 0; --n, ++p, ++q) {
        int d = g_fold.map[*p] - g_fold.map[*q];
        if (d != 0 || *p == 0)
            return d;
    }
    return 0;
}

// Reads the variable once and keeps the answer for the life of the process, so later changes to it
// have no effect. An unset or unknown name gives 0, meaning nothing is forced.
KORVID_EXPORT DWORD nt_get_forced_platform(void)
{
    if (__atomic_load_n(&g_forced_known, __ATOMIC_ACQUIRE))
        return g_forced;
    // nt_getenv below takes this lock again, and nt_get_platform_flags calls in with it held, so
    // the library lock must allow re-entry by its owner.
    nt_lock_guard guard;
    if (!g_forced_known) {
        static const struct {
            const char *name;
            DWORD flags;
        } names[] = {{"nt3", 0x100},   {"nt4", 0x200}, {"nt5", 0x400}, {"vista", 0x800},
                     {"win7", 0x1000}, {"win95", 0x2}, {"win98", 0x4}, {"win32s", 0x1}};
        // Long enough for every name in the table. A longer value is cut to 15 characters, which
        // still cannot equal the longest name, "win32s".
        char value[16];
        DWORD forced = 0;
        if (nt_getenv("KORVID_FORCE_PLATFORM", value, sizeof(value), nullptr)) {
            for (const auto &n : names) {
                if (nt_strcasecmp(value, n.name) == 0) {
                    forced = n.flags;
                    break;
                }
            }
        }
        g_forced = forced;
        __atomic_store_n(&g_forced_known, true, __ATOMIC_RELEASE);
    }
    return g_forced;
}

KORVID_EXPORT DWORD nt_get_platform_flags(void)
{
    if (__atomic_load_n(&g_flags_known, __ATOMIC_ACQUIRE))
        return g_flags;
    nt_lock_guard guard;
    if (!g_flags_known) {
        DWORD forced = nt_get_forced_platform();
        // This platform answers as the newest family the system knows.
        g_flags = forced ? forced : NT_PLATFORM_WIN7;
        __atomic_store_n(&g_flags_known, true, __ATOMIC_RELEASE);
    }
    return g_flags;
}

// The NT mask is tested first, so flags matching both masks would count as NT.
KORVID_EXPORT int nt_platform_kind(void)
{
    DWORD flags = nt_get_platform_flags();
    if (flags & NT_PLATFORM_NT_MASK)
        return 2;
    if (flags & NT_PLATFORM_WIN9X_MASK)
        return 1;
    return 0;
}

// Returns 1 when KORVID_FORCE_WTS is "Admin" or "User" in any letter case, else 0. *admin becomes
// 1 only for "Admin". The variable is read once per process.
KORVID_EXPORT int nt_get_wts_mode(int *admin)
{
    if (__atomic_load_n(&g_wts_mode, __ATOMIC_ACQUIRE) == 0) {
        nt_lock_guard guard;
        if (g_wts_mode == 0) {
            char value[256];
            int mode = 1;
            if (nt_getenv("KORVID_FORCE_WTS", value, sizeof(value), nullptr) && value[0]) {
                if (nt_strcasecmp(value, "Admin") == 0) {
                    mode = 2;
                    g_wts_admin = 1;
                } else if (nt_strcasecmp(value, "User") == 0) {
                    mode = 2;
                }
            }
            // Stored last, so a thread that sees a nonzero mode also sees the finished
            // g_wts_admin.
            __atomic_store_n(&g_wts_mode, mode, __ATOMIC_RELEASE);
        }
    }
    if (admin)
        *admin = g_wts_admin;
    return g_wts_mode == 2;
}

// Always hands back the buffer, cut to size and terminated when there is one with room. Kinds
// other than 0 and 1 skip the table and get the general text.
KORVID_EXPORT char *nt_get_error_string(DWORD code, int kind, size_t size, char *buffer)
{
    if (!buffer || size == 0)
        return buffer;
    const char *text = nullptr;
    if (kind == 0 || kind == 1)
        text = nt_win32_error_text(code);
    if (text) {
        snprintf(buffer, size, "%s", text);
        return buffer;
    }
    // The code is printed as signed, so 0x80004005 appears as -2147467259.
    int n = snprintf(buffer, size,
                     "Error %d: No additional description available for this system error.",
                     static_cast<int>(code));
    if (n < 0)
        snprintf(buffer, size, "%s", "No additional description available for this system error.");
    return buffer;
}

KORVID_EXPORT void nt_trace(const char *format, ...)
{
    // Callers trace a failure and then return it through errno: the trace
    // itself must leave errno as it found it.
    const int saved_errno = errno;
    // Two bytes are enough to tell whether the variable is set and not empty; append_to_named_file
    // fetches the full name itself.
    char probe[2];
    if (!nt_getenv("KORVID_DEBUG_TRACE", probe, sizeof(probe), nullptr) || !probe[0])
        return;
    char line[1024];
    int head = snprintf(line, sizeof(line), "DeDiveD(pid: %u, tid: %u) ",
                        static_cast<unsigned>(getpid()), thread_id());
    if (head >= 0) {
        va_list ap;
        va_start(ap, format);
        // The head takes well under 100 of the 1024 bytes, so the remaining size cannot wrap below
        // zero. Longer messages are cut.
        vsnprintf(line + head, sizeof(line) - static_cast<size_t>(head), format, ap);
        va_end(ap);
        append_to_named_file("KORVID_DEBUG_TRACE", line, strlen(line));
    }
    errno = saved_errno;
}

KORVID_EXPORT void nt_report_event(int type, const char *format, ...)
{
    // The destructor restores errno on every return path below.
    struct errno_keeper {
        int saved = errno;
        ~errno_keeper()
        {
            errno = saved;
        }
    } keep_errno;
    char program[1024];
    // readlink adds no terminator, so one byte is held back for it.
    ssize_t n = readlink("/proc/self/exe", program, sizeof(program) - 1);
    if (n <= 0)
        snprintf(program, sizeof(program), "%s", "Unknown");
    else
        program[n] = '\0';
    char text[1324];
    int head = snprintf(text, sizeof(text), "%s (pid: %u, tid: %u) ", program,
                        static_cast<unsigned>(getpid()), thread_id());
    if (head < 0)
        return;
    if (static_cast<size_t>(head) >= sizeof(text))
        head = static_cast<int>(sizeof(text) - 1);
    va_list ap;
    va_start(ap, format);
    vsnprintf(text + head, sizeof(text) - static_cast<size_t>(head), format, ap);
    va_end(ap);

    char log_file[2];
    if (nt_getenv("KORVID_EVENT_LOG", log_file, sizeof(log_file), nullptr) && log_file[0]) {
        const char *kind = type == NT_EVENTLOG_ERROR_TYPE     ? "ERROR"
                           : type == NT_EVENTLOG_WARNING_TYPE ? "WARNING"
                                                              : "INFORMATION";
        // Room for the longest case: 8 for "Quorvel ", 11 for "INFORMATION", a space, 1323 of text
        // and a newline make 1344 bytes.
        char line[1400];
        int len = snprintf(line, sizeof(line), "Quorvel %s %s\n", kind, text);
        if (len <= 0)
            return;
        int err = append_to_named_file(
            "KORVID_EVENT_LOG", line,
            static_cast<size_t>(len) < sizeof(line) ? static_cast<size_t>(len) : sizeof(line) - 1);
        // When the log file cannot be written, the event goes to the debug trace and not to
        // syslog.
        if (err != 0) {
            nt_trace("OpenEventLog(): %u\n", static_cast<unsigned>(err));
            nt_trace("%s", text);
        }
        return;
    }
    int priority = type == NT_EVENTLOG_ERROR_TYPE     ? LOG_ERR
                   : type == NT_EVENTLOG_WARNING_TYPE ? LOG_WARNING
                                                      : LOG_INFO;
    syslog(LOG_USER | priority, "Quorvel: %s", text);
}

KORVID_EXPORT void *nt_load_resource_dll(void *module, int debug)
{
    (void)module;
    (void)debug;
    return nullptr;
}

// Reports no match for any name. A buffer must have room for at least the one byte written.
KORVID_EXPORT int nt_find_resource_clsid(const char *name, char *buffer)
{
    (void)name;
    if (buffer)
        buffer[0] = '\0';
    return -1;
}

// Returns 0 or an errno value, not -1. *gui is cleared before the file is looked at, so a file
// that is too short or has another format gives 0 with *gui at 0.
KORVID_EXPORT int nt_is_gui_app(const char *path, int *gui)
{
    if (!path || !gui)
        return EINVAL;
    *gui = 0;
    char full[NT_WIDE_PATH_CHARS];
    if (nt_full_path_mb(path, full, sizeof(full)) != 0)
        return errno;
    int fd = open(full, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int result = 0;
    unsigned char dos[64];
    ssize_t n = pread(fd, dos, sizeof(dos), 0);
    if (n < 0) {
        result = errno;
    } else if (n == 64 && dos[0] == 'M' && dos[1] == 'Z') {
        // Bytes 60 to 63 hold the position of the new header, low byte first: 80 00 00 00 in hex
        // gives 128. Assembling it by hand avoids depending on the host's byte order or alignment.
        uint32_t offset = static_cast<uint32_t>(dos[60]) | static_cast<uint32_t>(dos[61]) << 8 |
                          static_cast<uint32_t>(dos[62]) << 16 |
                          static_cast<uint32_t>(dos[63]) << 24;
        unsigned char sig[4];
        n = pread(fd, sig, sizeof(sig), static_cast<off_t>(offset));
        if (n < 0) {
            result = errno;
        } else if (n == 4 && sig[0] == 'P' && sig[1] == 'E' && sig[2] == 0 && sig[3] == 0) {
            // File header (20 bytes), then the optional header (224 bytes)
            // whose subsystem word sits at byte 68.
            unsigned char headers[20 + 224];
            // Starts just past the four signature bytes. With the header at 128, the subsystem
            // word lies at 128 + 4 + 20 + 68 = 220, and a value of 2 marks a GUI program.
            n = pread(fd, headers, sizeof(headers), static_cast<off_t>(offset) + 4);
            if (n < 0)
                result = errno;
            else if (n != static_cast<ssize_t>(sizeof(headers)))
                result = EINVAL;
            else if ((headers[20 + 68] | headers[20 + 69] << 8) == 2)
                *gui = 1;
        } else if (n == 4 &&
                   ((sig[0] == 'N' && sig[1] == 'E') || (sig[0] == 'L' && sig[1] == 'E')) &&
                   sig[2] == 0 && sig[3] == 0) {
            *gui = 1;
        }
    }
    close(fd);
    return result;
}

} // extern "C"
