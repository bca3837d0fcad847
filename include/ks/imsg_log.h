/* Log destinations of the message layer: nested log files with their
 * header, the platform event log (source "Quorvel"; syslog, or the file
 * named by KORVID_EVENT_LOG), and daemons that capture their own standard
 * output and error through a pipe and a reader thread. */
#ifndef KS_IMSG_LOG_H
#define KS_IMSG_LOG_H

#include <stdio.h>

#include "korvid_export.h"

KORVID_EXTERN_C_BEGIN

/* Counts one more user of the event log (opening it for the first) and
 * returns the error stream; while no log file is open, messages become
 * event records. Each call is balanced by one imsg_end_log. */
KORVID_EXPORT FILE *imsg_start_log(void);
KORVID_EXPORT void imsg_end_log(void);

/* Opens the log file (or, when it cannot be opened, takes the error stream
 * as the log), writes the header and returns the log stream. A second
 * start while a file is open writes another header into the same file. */
KORVID_EXPORT FILE *imsg_start_log_file(const char *path);
KORVID_EXPORT void imsg_end_log_file(void);

/* Daemons. imsg_init_daemon captures standard output and error through a
 * pipe: each line becomes a line of the log file, or a warning event when
 * no log file is open. 0 on success, -1 on failure (reported). */
KORVID_EXPORT int imsg_init_daemon(void);
KORVID_EXPORT int imsg_init_abe(void);
KORVID_EXPORT int imsg_am_daemon(void);
KORVID_EXPORT void imsg_suspend_daemon_logging(void);
KORVID_EXPORT void imsg_resume_daemon_logging(void);
/* Waits (at most 5 seconds) until everything written so far to the
 * daemon's pipe has been passed on. Does nothing outside a daemon. */
KORVID_EXPORT void imsg_drain_pipes(void);

/* Event categories and types. */
KORVID_EXPORT void imsg_nt_set_category(const char *name);
KORVID_EXPORT int imsg_nt_get_category(void);
KORVID_EXPORT int imsg_nt_event_type(int kind);
KORVID_EXPORT void imsg_starting_process(void);

KORVID_EXTERN_C_END

#endif
