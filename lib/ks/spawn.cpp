// Process spawning: posix_spawn of a program or a command line, the child's
// standard handles, waiting on that child only (a pidfd, else polling with
// waitpid), the listener's ticks, the output relay of a graphical parent,
// and the editor loop.
//
// The child starts with descriptors 3 and up closed, an empty signal mask
// and the default action for the signals this process ignores or takes on
// its signal thread. One run at a time per process: the spawn lock is held
// for the whole run, and the listener runs under it.
//
// A child that cannot be started or waited for gives -1 with the status
// word and errno ENOEXEC, whatever the cause; the message names the cause.
#include "ks/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <initializer_list>

#include "ks/clp.h"
#include "ks/fileutl.h"
#include "ks/fileutl_name.h"
#include "ks/imsg.h"
#include "ks/imsg_fmt.h"
#include "ks/imsg_prompt.h"
#include "ks/ks_product.h"
#include "ks/pfm.h"
#include "ks/qvthread.h"
#include "ks/stg.h"
#include "ks/sysutl.h"
#include "nt/nt_env.h"
#include "nt/nt_unix.h"

// Runs programs in two ways. The redirect functions go through run and run_locked, which turn the
// request into a path and an argument vector and then use start_child, wait_child and exit_code_of
// in that order. shell_run instead hands the text to /bin/sh and uses neither the spawn lock, the
// relay nor a listener. The editor functions build on the redirect path and may repeat it when the
// apply callback fails. The inner helpers report errors as errno values, which the outer layers
// turn into a return value, a status word and errno.
extern char **environ;

namespace {

// Counts the terminating null: a program name of 1023 bytes fits, one of 1024 is refused with
// ENAMETOOLONG.
constexpr size_t kNameMax = 1024;
// The relay buffer has one byte more than this, so a full buffer still has room for its
// terminating null.
constexpr size_t kRelayMax = 4095;
constexpr int kPollMs = 100;
const char kShell[] = "/bin/sh";
const char kShellFlag[] = "-c";
const char kDefaultEditor[] = "vi";

// Rows of the system utilities' catalogue.
enum {
    // Row numbers in the table that sysutl_table returns, not values of sysutl_spawn_msg_id: the
    // relay row is 10 here and 1 there. The arguments of each imsg_print call must suit the format
    // of its row.
    kMsgCantExec = 0,
    kMsgRelay = 10,
    kMsgOpFailed = 21,
    kMsgEditorStatus = 30,
    kMsgNoTmpfile = 31
};
const imsg_msg_table *sysutl_table() { return _sysutl_ks_msg_table_adr(); }

qvthread_mutex_t spawn_mutex = QVTHREAD_MUTEX_INITIALIZER;

struct SpawnLock {
    SpawnLock() { qvthread_mutex_lock(&spawn_mutex); }
    ~SpawnLock() { qvthread_mutex_unlock(&spawn_mutex); }
    SpawnLock(const SpawnLock &) = delete;
    SpawnLock &operator=(const SpawnLock &) = delete;
};

// Uses the monotonic clock so that setting the system time neither delays nor bunches the ticks.
// For example, 5 s and 250000000 ns give 5250.
int64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void cant_exec(const char *command_line, int err)
{
    imsg_print(6, sysutl_table(), kMsgCantExec, command_line ? command_line : "",
               imsg_strerror(err));
}

// Prints the relayed text held so far as one message (its own final
// newline comes from the message format).
void relay_flush(char *relay, size_t *held)
{
    // Without this test an empty buffer would make relay[n - 1] read before its start.
    if (*held == 0)
        return;
    size_t n = *held;
    if (relay[n - 1] == '\n')
        n--;
    relay[n] = '\0';
    imsg_print(0, sysutl_table(), kMsgRelay, relay);
    *held = 0;
}

// Reads what the pipe holds; false at its end or on an error.
bool relay_read(int fd, char *relay, size_t *held)
{
    // The size asked for must stay above zero, or read would return 0 and look like the end of the
    // pipe. The flush of a full buffer below guarantees that.
    ssize_t n = read(fd, relay + *held, kRelayMax - *held);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return true;
    if (n <= 0)
        return false;
    *held += (size_t)n;
    relay[*held] = '\0';
    // Text without a final newline is held back so that a line arriving in pieces is printed as
    // one message. A line longer than the buffer is split after 4095 bytes.
    if (relay[*held - 1] == '\n' || *held >= kRelayMax)
        relay_flush(relay, held);
    return true;
}

// Waits for the child, relaying its output and calling the listener.
// 0 with the wait status, or an errno value.
int wait_child(pid_t pid, int relay_fd, const sysutl_listener_t *listener, int *wstatus)
{
    // A pidfd becomes readable when the child ends, so poll can wait for the exit and the output
    // together. If the call fails, the loop asks waitpid once per round instead.
    int pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
    char relay[kRelayMax + 1];
    size_t held = 0;
    bool ticking = listener != nullptr && listener->callback != nullptr;
    int interval = ticking && listener->interval > 0 ? listener->interval : 0;
    // Zero means that no ticks are wanted, either for lack of a callback or because the interval
    // is not positive. Otherwise the first tick is due one full interval after the start.
    int64_t next_tick = ticking && interval > 0 ? now_ms() + interval : 0;
    int result = -1;
    for (;;) {
        if (pidfd < 0) {
            pid_t r = waitpid(pid, wstatus, WNOHANG);
            if (r == pid) {
                result = 0;
                break;
            }
            if (r < 0 && errno != EINTR) {
                result = errno;
                break;
            }
        }
        struct pollfd p[2];
        nfds_t n = 0;
        if (pidfd >= 0)
            p[n++] = {pidfd, POLLIN, 0};
        if (relay_fd >= 0)
            p[n++] = {relay_fd, POLLIN, 0};
        // Picks the nearest deadline. Without a pidfd and with a tick due in 30 ms the wait is 30
        // ms; with one due in 500 ms it stays at 100 ms so that the child's exit is noticed. With
        // a pidfd and no ticks it has no limit.
        int timeout = (pidfd < 0) ? kPollMs : -1;
        if (next_tick != 0) {
            int64_t left = next_tick - now_ms();
            if (left < 0)
                left = 0;
            if (timeout < 0 || left < timeout)
                timeout = (int)left;
        }
        int rc = poll(p, n, timeout);
        if (rc < 0 && errno != EINTR) {
            result = errno;
            imsg_print(6, sysutl_table(), kMsgOpFailed, "WaitForMultipleObjects");
            break;
        }
        for (nfds_t i = 0; rc > 0 && i < n; i++) {
            if (p[i].revents == 0)
                continue;
            if (p[i].fd == relay_fd) {
                if (!relay_read(relay_fd, relay, &held)) {
                    relay_flush(relay, &held);
                    close(relay_fd);
                    // poll keeps reporting a pipe at its end, so leaving it in the set would make
                    // the loop spin. The child may still be running, and the wait goes on without
                    // the relay.
                    relay_fd = -1;
                }
            }
        }
        // The pidfd is added first, so it is at index 0 whenever it exists. The revents fields
        // start at zero, which keeps this test false after an interrupted poll.
        if (pidfd >= 0 && n > 0 && p[0].revents != 0) {
            pid_t r;
            do
                r = waitpid(pid, wstatus, 0);
            while (r < 0 && errno == EINTR);
            result = r == pid ? 0 : errno;
            break;
        }
        if (next_tick != 0 && now_ms() >= next_tick) {
            listener->callback(SYSUTL_LISTENER_TICK, listener->user_data, 0);
            // Counts from the end of the callback, so a slow listener is not followed by a burst
            // of overdue ticks.
            next_tick = now_ms() + interval;
        }
    }
    if (relay_fd >= 0) {
        // What the child wrote before it ended; a descendant that keeps the
        // pipe open does not hold the caller.
        int fl = fcntl(relay_fd, F_GETFL);
        // Without O_NONBLOCK the reads below would block while another process holds the write
        // end. With it an empty pipe gives EAGAIN, which ends the loop like the end of the pipe
        // does.
        if (fl >= 0)
            fcntl(relay_fd, F_SETFL, fl | O_NONBLOCK);
        for (;;) {
            ssize_t n = read(relay_fd, relay + held, kRelayMax - held);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            held += (size_t)n;
            relay[held] = '\0';
            if (relay[held - 1] == '\n' || held >= kRelayMax)
                relay_flush(relay, &held);
        }
        relay_flush(relay, &held);
        close(relay_fd);
    }
    if (pidfd >= 0)
        close(pidfd);
    return result;
}

// Starts the child. 0 with its pid, or an errno value.
int start_child(const char *path, char *const *args, int out_fd, bool null_input, pid_t *pid)
{
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&fa) != 0)
        return ENOMEM;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&fa);
        return ENOMEM;
    }
    int err = 0;
    if (null_input)
        err = posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (err == 0 && out_fd >= 0) {
        err = posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
        if (err == 0)
            err = posix_spawn_file_actions_adddup2(&fa, out_fd, 2);
    }
    // File actions run in the order they were added. This one must come last, because out_fd has
    // to be open for the two dup2 actions; the copies on 1 and 2 survive.
    if (err == 0)
        err = posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // Ignored signals stay ignored across an exec, and so does the signal mask. Without these
    // attributes a child could start deaf to SIGINT or SIGTERM.
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD, SIGALRM})
        sigaddset(&defaults, sig);
    if (err == 0)
        err = posix_spawnattr_setsigmask(&attr, &none);
    if (err == 0)
        err = posix_spawnattr_setsigdefault(&attr, &defaults);
    if (err == 0)
        err = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (err == 0)
        err = posix_spawn(pid, path, &fa, &attr, args, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    return err;
}

// Exit code 3 gives 3 with status 0. Death by signal 9 gives 128 + 9 = 137 with status EINTR, so
// the status word tells it from a program that exits with 137.
int exit_code_of(int wstatus, int *status)
{
    if (WIFEXITED(wstatus)) {
        *status = 0;
        return WEXITSTATUS(wstatus);
    }
    // A death by signal is a failure of the run.
    *status = EINTR;
    return 128 + (WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0);
}

int run_locked(int form, const char *what, char *const *argv, const sysutl_listener_t *listener,
               int *status_out)
{
    int local_status = 0;
    int *status = status_out ? status_out : &local_status;
    bool gui = imsg_in_gui() != 0;
    int relay[2] = {-1, -1};
    if (gui && pipe2(relay, O_CLOEXEC) != 0) {
        int e = errno;
        *status = e;
        cant_exec("CreatePipe()", e);
        errno = e;
        return -1;
    }
    SpawnLock lock;
    // Given to both clp calls for their results. It must outlive the spawn, which reads args, and
    // cant_exec, which prints command_line.
    stg_area_t area = stg_create_area(1024);
    char **args = nullptr;
    const char *command_line = what ? what : "";
    char program[kNameMax];
    char path[kNameMax];
    // Reported to the listener at the end of a run without error: 0 if the program name was
    // expanded to a path, 1 if it was used as given.
    int lookup = 1;
    int err = 0;
    int result = -1;
    bool listening = listener != nullptr && listener->callback != nullptr;
    if (area == STG_AREA_NULL) {
        err = ENOMEM;
    } else if (what == nullptr) {
        err = EINVAL;
    } else if (form == SYSUTL_INVOKE_ARGV) {
        char *line = nullptr;
        int count = 0;
        while (argv != nullptr && argv[count] != nullptr)
            count++;
        if (argv == nullptr || count == 0)
            err = EINVAL;
        else if (clp_argv_to_string(count, argv, area, 1, &line) != 0)
            err = EINVAL; // no command line for the vector (clp tells why)
        else
            command_line = line;
        if (err == 0 && strlen(what) >= kNameMax)
            err = ENAMETOOLONG;
        if (err == 0) {
            strcpy(program, what);
            args = (char **)argv;
        }
    } else {
        // The command is split from a copy: callers pass literals.
        int count = 0;
        if (clp_parse_string(what, area, &count, &args) != 0)
            err = EINVAL;
        else if (count == 0)
            err = EINVAL;
        else if (strlen(args[0]) >= kNameMax)
            err = ENAMETOOLONG;
        else
            strcpy(program, args[0]);
    }
    if (err == 0) {
        int not_found = 0;
        lookup = fileutl_expand_prog_pn(program, &not_found, path, sizeof path) == 0 ? 0 : 1;
        // The unexpanded name is still tried, so that posix_spawn supplies the real cause, such as
        // ENOENT. It does not search PATH, so a bare name is taken relative to the current
        // directory.
        if (lookup != 0)
            snprintf(path, sizeof path, "%s", program);
    }
    // Called only once the request has been accepted. A listener must expect an END without a
    // START, since the END call below is not tied to err.
    if (listening && err == 0)
        listener->callback(SYSUTL_LISTENER_START, listener->user_data, 0);
    pid_t pid = -1;
    if (err == 0) {
        char buf[16];
        // Behind the web interface the child reads /dev/null, unless nt_getenv finds this
        // variable; its value is not looked at.
        bool null_input = ks_web_gui() &&
                          nt_getenv("QVEL_QVWEB_PERLIO_PATCH", buf, sizeof buf, nullptr) == nullptr;
        // Outside a graphical parent relay[1] is -1, and the child keeps this process's output
        // handles.
        err = start_child(path, args, relay[1], null_input, &pid);
    }
    if (relay[1] >= 0) {
        // The parent's own write end has to go, or the read end would never reach end of file.
        close(relay[1]);
        relay[1] = -1;
    }
    if (err == 0) {
        int wstatus = 0;
        int werr = wait_child(pid, relay[0], listener, &wstatus);
        relay[0] = -1; // closed by the wait
        if (werr == 0)
            result = exit_code_of(wstatus, status);
        else
            err = werr;
    }
    if (err != 0) {
        // The message names the real cause; callers get one status for any
        // child that could not be started or waited for.
        cant_exec(command_line, err);
        *status = ENOEXEC;
        result = -1;
    }
    // Still open only if no child was started, since wait_child closes it otherwise.
    if (relay[0] >= 0)
        close(relay[0]);
    if (listening)
        listener->callback(SYSUTL_LISTENER_END, listener->user_data, err != 0 ? err : lookup);
    if (area != STG_AREA_NULL)
        stg_delete_area(&area);
    // Set last, because the message, the listener and the area's deletion may all change errno.
    if (err != 0)
        errno = ENOEXEC;
    return result;
}

// Raises wait for the whole run: its lock and objects must not be jumped
// over.
int run(int form, const char *what, char *const *argv, const sysutl_listener_t *listener,
        int *status)
{
    pfm_inhibit();
    int rc = run_locked(form, what, argv, listener, status);
    int saved = errno;
    pfm_enable();
    errno = saved;
    return rc;
}

// Reaps a child nobody waits for.
void *reap_main(void *arg)
{
    pid_t pid = (pid_t)(intptr_t)arg;
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return nullptr;
}

// Returns the exit code when waiting, and 0 as soon as the child has started when not. Unlike run,
// it leaves the real cause of a failed start in errno.
int shell_run(const char *command, bool wait)
{
    if (command == nullptr) {
        errno = EINVAL;
        return -1;
    }
    char *args[] = {(char *)kShell, (char *)kShellFlag, (char *)command, nullptr};
    pid_t pid;
    int err = start_child(kShell, args, -1, false, &pid);
    if (err != 0) {
        errno = err;
        return -1;
    }
    if (!wait) {
        pthread_t t;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        // The thread collects the exit status so that no zombie is left. If it cannot be created,
        // the caller does the reaping itself and so waits for the child after all.
        if (pthread_create(&t, &attr, reap_main, (void *)(intptr_t)pid) != 0)
            reap_main((void *)(intptr_t)pid);
        pthread_attr_destroy(&attr);
        return 0;
    }
    int wstatus;
    pid_t r;
    do
        r = waitpid(pid, &wstatus, 0);
    while (r < 0 && errno == EINTR);
    if (r != pid)
        return -1;
    int status;
    return exit_code_of(wstatus, &status);
}

// The first variable that is set and not empty wins, in the order listed; an empty one counts as
// unset.
void editor_name(char *out, size_t cap)
{
    for (const char *name : {"WINEDITOR", "VISUAL", "EDITOR"}) {
        if (nt_getenv(name, out, cap, nullptr) != nullptr && out[0] != '\0')
            return;
    }
    snprintf(out, cap, "%s", kDefaultEditor);
}

// Removes the temporary file of the message-list form when a raise passes.
struct edit_tmp {
    FILE *fp;
    char name[kNameMax];
};

} // namespace

extern "C" {

// With SYSUTL_INVOKE_ARGV the text names the program and argv is its full vector, argv[0]
// included. With another form the text is split into words and argv is ignored.
int sysutl_invoke_general_redirect(int form, const char *program_or_command, char *const *argv,
                                   int *status)
{
    return run(form, program_or_command, argv, nullptr, status);
}

int sysutl_invoke_general_redirect_with_listener(int form, const char *program_or_command,
                                                 char *const *argv,
                                                 const sysutl_listener_t *listener, int *status)
{
    return run(form, program_or_command, argv, listener, status);
}

int sysutl_invokev_redirect(const char *program, char *const *argv, int *status)
{
    return run(SYSUTL_INVOKE_ARGV, program, argv, nullptr, status);
}

int sysutl_system_redirect(const char *command, int *status)
{
    return run(SYSUTL_INVOKE_COMMAND, command, nullptr, nullptr, status);
}

int sysutl_system_redirect_with_listener(const char *command, const sysutl_listener_t *listener,
                                         int *status)
{
    return run(SYSUTL_INVOKE_COMMAND, command, nullptr, listener, status);
}

// Goes through the shell, so pipes and variables work here; sysutl_system_redirect splits the
// words itself and starts the program directly.
int sysutl_system_no_window(const char *command) { return shell_run(command, true); }

int sysutl_invoke_no_window_no_wait(const char *command) { return shell_run(command, false); }

// The buffer must hold 1024 bytes. Only the file is quoted, so an editor value of vi -R keeps its
// option as a separate word.
char *sysutl_format_edit_cmd(char *buffer, const char *editor, const char *file)
{
    snprintf(buffer, kNameMax, "%s \"%s\"", editor, file);
    return buffer;
}

// Returns 1 if the editor could not be run or was killed, or if the first question is not answered
// yes; otherwise the last result of apply. A null question is skipped, and without a second
// question a failed apply is not retried.
int sysutl_edit_and_apply_until_ok(const char *file, const char *subsystem,
                                   const char *first_question, int first_default,
                                   const char *second_question, int second_default,
                                   void *user_data, sysutl_apply_fn apply)
{
    char editor[kNameMax];
    editor_name(editor, sizeof editor);
    char command[kNameMax];
    sysutl_format_edit_cmd(command, editor, file);
    for (;;) {
        int status = 0;
        int code = sysutl_system_redirect(command, &status);
        if (status != 0) {
            imsg_print_shared(6, subsystem, sysutl_table(), kMsgCantExec, command,
                              imsg_strerror(status));
            return 1;
        }
        // A nonzero exit code only gives a warning, as the file may have been edited all the same.
        if (code != 0)
            imsg_print(4, sysutl_table(), kMsgEditorStatus, editor, code);
        if (first_question != nullptr &&
            imsg_prompt_yes_no(0, first_question, IMSG_ANSWER_ABORT | IMSG_ANSWER_YES | IMSG_ANSWER_NO,
                               first_default) != IMSG_ANSWER_YES)
            return 1;
        int rc = apply(user_data, file);
        if (rc != 0 && second_question != nullptr &&
            imsg_prompt_yes_no(0, second_question, IMSG_ANSWER_YES | IMSG_ANSWER_NO,
                               second_default) == IMSG_ANSWER_YES)
            continue;
        return rc;
    }
}

int sysutl_edit_content_from_imsg_list_and_apply_until_ok(struct imsg_list *list,
                                                          const char *subsystem,
                                                          const char *first_question,
                                                          const char *second_question,
                                                          void *user_data, sysutl_apply_fn apply)
{
    // Locals changed after setjmp are indeterminate after a jump back; static storage is not.
    // There is one per thread, so it serves one such edit at a time.
    static __thread edit_tmp tmp; // reached by the clean-up path after a raise
    tmp.name[0] = '\0';
    tmp.fp = fileutl_tmpfile_ext(nullptr, "edit", ".txt", tmp.name, sizeof tmp.name);
    if (tmp.fp == nullptr) {
        imsg_print(6, sysutl_table(), kMsgNoTmpfile, imsg_strerror(errno));
        return 1;
    }
    cl_rec_t fr;
    memset(&fr, 0, sizeof fr);
    // A raise returns here with its status. The branch below then cleans up and raises the same
    // status again for the outer frames.
    fr.status = setjmp(fr.jmpbuf);
    if (pfm_cleanup_start(&fr, 0) != 0) {
        if (tmp.fp != nullptr)
            fclose(tmp.fp);
        unix_nt_unlink(tmp.name);
        pfm_raise(fr.status);
    }
    imsg_list_fprint(list, tmp.fp);
    // Closing writes the buffered text out before the editor opens the file by name. The null
    // stored next keeps the clean-up path from closing it twice.
    fclose(tmp.fp);
    tmp.fp = nullptr;
    int rc = sysutl_edit_and_apply_until_ok(tmp.name, subsystem, first_question, IMSG_ANSWER_YES,
                                            second_question, IMSG_ANSWER_YES, user_data, apply);
    // The frame holds a jump buffer for this function's stack frame, so it must be released before
    // the return.
    pfm_cleanup_rls(&fr);
    unix_nt_unlink(tmp.name);
    return rc;
}

// Closes first to 19 inclusive and ignores failures, so gaps do no harm. A negative first starts
// at 0 and takes the standard handles too.
int sysutl_close_fds(int first)
{
    for (int fd = first < 0 ? 0 : first; fd <= 19; fd++)
        unix_nt_close(fd);
    return 0;
}

} // extern "C"
