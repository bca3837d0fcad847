/* Process spawning of the ks library: run a child program by program and
 * argument vector or by one command line, relay its output when the
 * process shows a graphical interface, call a listener periodically while
 * waiting, and collect the exit status; hidden shell commands; the
 * edit-and-apply loop that runs the user's editor.
 *
 * The redirect calls return the child's exit code after a completed run
 * (128 + the signal number for a child ended by a signal) or -1 when the
 * child was not started or not waited for. The status word is 0 after a
 * run that ended with an exit, EINTR after a death by signal, ENOEXEC (8)
 * for a child that could not be started or waited for (the printed
 * message names the real cause), and the pipe's own errno when the relay
 * pipe of a graphical parent cannot be made. errno is set to the same. */
#ifndef KS_SPAWN_H
#define KS_SPAWN_H

#include "korvid_export.h"

KORVID_EXTERN_C_BEGIN

struct imsg_list;

/* Listener phases: 1 before the child is created, 2 at each interval
 * while waiting, 3 after the run with the final status. */
#define SYSUTL_LISTENER_START 1
#define SYSUTL_LISTENER_TICK 2
#define SYSUTL_LISTENER_END 3

typedef struct sysutl_listener {
    void (*callback)(int phase, void *user_data, int status);
    void *user_data;
    int interval; /* milliseconds */
} sysutl_listener_t;

/* form 1: program and argument vector; form 0: one command line. */
#define SYSUTL_INVOKE_COMMAND 0
#define SYSUTL_INVOKE_ARGV 1

KORVID_EXPORT int sysutl_invoke_general_redirect(int form, const char *program_or_command,
                                                 char *const *argv, int *status);
KORVID_EXPORT int sysutl_invoke_general_redirect_with_listener(int form,
                                                               const char *program_or_command,
                                                               char *const *argv,
                                                               const sysutl_listener_t *listener,
                                                               int *status);
KORVID_EXPORT int sysutl_invokev_redirect(const char *program, char *const *argv, int *status);
KORVID_EXPORT int sysutl_system_redirect(const char *command, int *status);
KORVID_EXPORT int sysutl_system_redirect_with_listener(const char *command,
                                                       const sysutl_listener_t *listener,
                                                       int *status);

/* Through the shell, without a window: the exit code (or -1 with errno);
 * the no-wait form returns 0 once the child is created. */
KORVID_EXPORT int sysutl_system_no_window(const char *command);
KORVID_EXPORT int sysutl_invoke_no_window_no_wait(const char *command);

/* The apply function gets (user data, file) and returns 0 when the edited
 * file was accepted. */
typedef int (*sysutl_apply_fn)(void *user_data, const char *file);
KORVID_EXPORT int sysutl_edit_and_apply_until_ok(const char *file, const char *subsystem,
                                                 const char *first_question, int first_default,
                                                 const char *second_question, int second_default,
                                                 void *user_data, sysutl_apply_fn apply);
KORVID_EXPORT int sysutl_edit_content_from_imsg_list_and_apply_until_ok(
    struct imsg_list *list, const char *subsystem, const char *first_question,
    const char *second_question, void *user_data, sysutl_apply_fn apply);
/* The editor command for a file into a 1024-byte buffer; returns it. */
KORVID_EXPORT char *sysutl_format_edit_cmd(char *buffer, const char *editor, const char *file);
/* Closes descriptors first..19; returns 0. */
KORVID_EXPORT int sysutl_close_fds(int first);

KORVID_EXTERN_C_END

#endif
