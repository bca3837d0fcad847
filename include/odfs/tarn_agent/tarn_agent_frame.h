// The process frame of tarn_agent: the command line, the order in which log,
// trace, configuration and view handler come up, library messages kept
// until the log exists, the shutdown sources (signals, the console control
// handler, the hidden shutdown window) with the force-shutdown thread that
// runs the end view, and the exit hook.
//
// The shutdown window is an in-process message queue served by its own
// thread; tna_post_window_message posts to it what the system would send.
#ifndef ODFS_TARN_AGENT_TARN_AGENT_FRAME_H
#define ODFS_TARN_AGENT_TARN_AGENT_FRAME_H

#include <string>

// What the program adds to the frame from the layers above the agent
// library.
struct tna_frame_services {
    // Banner printers of the libraries for "-VerAll", in order, null-ended.
    void (*const *library_banners)();
    // Releases the transport library at exit (may be null).
    void (*release_transport)();
};

// The whole program; returns only for a version banner, otherwise ends the
// process through pfm_exit.
int tarn_agent_main(int argc, char **argv, const tna_frame_services *services);

// The usage text of the command line.
extern const char *const tna_usage_text;

// ---- shutdown sources ----

// Messages of the shutdown window.
enum {
    TNA_WM_QUERYENDSESSION = 0x11,
    TNA_WM_QUIT = 0x12,
    TNA_WM_ENDSESSION = 0x16
};
// Console control events: Ctrl+C, Ctrl+Break, close.
enum { TNA_CTRL_C = 0, TNA_CTRL_BREAK = 1, TNA_CTRL_CLOSE = 2 };

// The signal handler (SIGTERM, SIGINT, SIGQUIT for break, SIGHUP for the
// console's close): stores the signal in the shutdown flag.
void tarn_agent_signal(int sig);
// The console control handler: for events 0 to 2 asks for shutdown and
// waits until the end view has run; 0 for every event.
int console_ctrl(unsigned type);
// The shutdown window's procedure.
long window_msg(void *window, unsigned msg, unsigned long wparam, long lparam);
// Posts a message to the shutdown window: 0, or -1 when it does not exist.
int tna_post_window_message(unsigned msg);

// Starts the shutdown-window thread and the force-shutdown thread (once).
// The force-shutdown thread waits for the shutdown flag and runs the end
// view; when the end view fails and the agent keeps running it waits for
// the next request.
int tna_start_shutdown_threads();
// The shutdown flag: 0 while running, else the signal number that asked for
// shutdown, or 2 for every other source.
int tna_shutdown_flag();
// How many end views the force-shutdown thread has run.
int tna_endview_rounds();

// The end view started by a shutdown request: logs "Interrupted...exiting."
// and runs the end-view operation; its status.
int tarn_agent_shutdown_now();

// The storage location the frame serves (empty until parsed).
void tna_frame_set_storage(const std::string &storage);

// ---- library messages ----

// Installs the redirect table: with no log yet the texts are kept in four
// queues (INFO, WARN, ERROR, UNKNOWN); with the log they go to it (kinds 0
// to 7) or to the trace file (kinds 8 and 9). Kind 10 is suppressed.
void tna_install_redirects(void *log);
// Writes the kept texts into the trace as "INFO: ...", "WARN: ...",
// "ERROR: ...", "UNKNOWN: ..." (level 1, queue by queue) and empties them.
void tna_trace_pending_messages();
// Number of texts kept (tests).
size_t tna_pending_message_count();

// ---- exit ----

// The exit hook: unregisters the view when cleanup is required, releases the
// transport library and logs the exit status.
void tarn_agent_on_exit(int status, void *unused);

#endif
