/* nt platform library: environment, platform flags, error texts, debug
 * trace, event log and crash reports. */
#ifndef KORVID_NT_ENV_H
#define KORVID_NT_ENV_H

#include <stddef.h>

#include "korvid_export.h"
#include "nt/nt_types.h"

KORVID_EXTERN_C_BEGIN

/* Environment, always under the library lock. nt_getenv copies at most
 * size - 1 bytes and a NUL into buffer (when given), stores the value's
 * length + 1 through length (when given) and returns buffer; for an unset
 * variable it stores 0 and returns null. nt_putenv keeps the text (as
 * putenv does): 0 on success, non-zero on failure. */
KORVID_EXPORT char *nt_getenv(const char *name, char *buffer, size_t size, size_t *length);
KORVID_EXPORT int nt_putenv(char *text);
KORVID_EXPORT void nt_env_lock(void);
KORVID_EXPORT void nt_env_unlock(void);

/* Case-insensitive comparisons folding only A-Z. */
KORVID_EXPORT int nt_strcasecmp(const char *a, const char *b);
KORVID_EXPORT int nt_strncasecmp(const char *a, const char *b, size_t n);

/* Platform flags, one bit per platform family. */
#define NT_PLATFORM_WIN32S 0x1u
#define NT_PLATFORM_WIN95 0x2u
#define NT_PLATFORM_WIN98 0x4u
#define NT_PLATFORM_NT3 0x100u
#define NT_PLATFORM_NT4 0x200u
#define NT_PLATFORM_NT5 0x400u
#define NT_PLATFORM_VISTA 0x800u
#define NT_PLATFORM_WIN7 0x1000u
#define NT_PLATFORM_WIN9X_MASK 0x6u
#define NT_PLATFORM_NT34_MASK 0x300u
#define NT_PLATFORM_NT5_UP_MASK 0x1c00u
#define NT_PLATFORM_NT_MASK 0x1f00u

/* KORVID_FORCE_PLATFORM as flags (0 when unset or unknown), computed once. */
KORVID_EXPORT DWORD nt_get_forced_platform(void);
/* The forced flags, else NT_PLATFORM_WIN7; computed once. */
KORVID_EXPORT DWORD nt_get_platform_flags(void);
/* 2 for the NT family, 1 for the 9x family, else 0. */
KORVID_EXPORT int nt_platform_kind(void);
/* 1 when Terminal Services mode (from KORVID_FORCE_WTS) is on; *admin
 * (when given) receives the remote-administration flag. */
KORVID_EXPORT int nt_get_wts_mode(int *admin);

/* Text of an error code: kind 0 a Windows error, 1 a network error, 2 and 3
 * an NT status. Falls back to "Error <code>: No additional description
 * available for this system error.". Returns buffer. */
KORVID_EXPORT char *nt_get_error_string(DWORD code, int kind, size_t size, char *buffer);

/* Event types of nt_report_event. */
#define NT_EVENTLOG_ERROR_TYPE 1
#define NT_EVENTLOG_WARNING_TYPE 2
#define NT_EVENTLOG_INFORMATION_TYPE 4

/* One event-log entry: "<program> (pid: <pid>, tid: <tid>) " and the text;
 * to the file named by KORVID_EVENT_LOG when set, else to syslog. */
KORVID_EXPORT void nt_report_event(int type, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

/* Debug trace line "DeDiveD(pid: <pid>, tid: <tid>) " and the text, appended
 * to the file named by KORVID_DEBUG_TRACE; nothing when unset. */
KORVID_EXPORT void nt_trace(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* Trace of a failed system call: "NT_TRACE: Call to <fn>() at <file>\<line>
 * failed with status=0x<status>". */
#define NT_TRACE_FAILURE(fn, status)                                                               \
    nt_trace("NT_TRACE: Call to %s() at %s\\%d failed with status=0x%x\n", (fn), __FILE__,         \
             __LINE__, (unsigned)(status))

/* Crash reports: 1 when reports can be written (not disabled by
 * "DisableMiniDump", and "<HostData or ProductHome>/var/log" exists). */
KORVID_EXPORT int nt_minidump_enabled(void);
/* Once per process when reports are enabled: installs the crash handler on
 * an alternate stack; it writes a text report and then re-raises through
 * the previous handler. */
KORVID_EXPORT void nt_init_daemon(int no_error_box);
/* Writes a report of the running process now, to file or to the configured
 * name with ".<ticks>.dmp"; text goes in as a comment. */
KORVID_EXPORT void nt_write_minidump(const char *file, const char *text);

/* Reads a program's MZ/PE headers: 0 with *gui set for a GUI program, else
 * an errno value. */
KORVID_EXPORT int nt_is_gui_app(const char *path, int *gui);

/* Language resource libraries do not exist here: null and -1. */
KORVID_EXPORT void *nt_load_resource_dll(void *module, int debug);
KORVID_EXPORT int nt_find_resource_clsid(const char *name, char *buffer);

KORVID_EXTERN_C_END

#endif
