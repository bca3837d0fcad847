#include "odfs/tarn_agent/tarn_agent_frame.h"

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <pthread.h>
#include <strings.h>
#include <unistd.h>
#include <vector>

#include "ks/fileutl_name.h"
#include "ks/imsg.h"
#include "ks/ks_product.h"
#include "ks/pfm.h"
#include "ks/sysutl.h"
#include "odfs/tarn_agent/TNAgent_AbstractOp.h"
#include "odfs/tarn_agent/TNAgent_Config.h"
#include "odfs/tarn_agent/TNAgent_Log.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_Version.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_Handler.h"
#include "odfs/tarn_agent/TNAgent_msgs.h"
#include "odfs/tarn_agent/TraceScope.h"

const char *const tna_usage_text =
    "tarn_agent <view_storage_location> [-help] [-trace_level 0-5] [-trace_subsystem TNAGENT:TNACLIENT]\n";

namespace {

const char *kClass = "tarn_agent";

// ---- process-wide state of the frame ----
// Plain pthread objects: threads may still wait on them while the process
// exits, so they must have no destructors.
pthread_mutex_t g_storage_mutex = PTHREAD_MUTEX_INITIALIZER;
std::string *g_storage = nullptr; // heap copy, never freed
TNAgent_View_Handler *g_view_handler = nullptr; // main thread and the exit hook
int g_cleanup_required = 1;

pthread_mutex_t g_shutdown_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_shutdown_cond = PTHREAD_COND_INITIALIZER;
pthread_cond_t g_round_cond = PTHREAD_COND_INITIALIZER;
int g_shutdown_flag = 0;
// Shutdown requests made and those an end view has taken up: a request
// that comes while a failing end view runs is not lost.
unsigned g_requests = 0;
unsigned g_handled = 0;
int g_rounds = 0;             // end views run by the force-shutdown thread
bool g_force_started = false;
bool g_force_done = false;    // the force-shutdown thread has ended
bool g_transfers_held = false; // a shutdown request holds the server's transfers
bool g_force_joined = false;  // ... and has been joined (once)
pthread_t g_force_thread;

// The shutdown window: its message queue.
pthread_mutex_t g_window_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_window_cond = PTHREAD_COND_INITIALIZER;
std::deque<unsigned> *g_window_queue = nullptr; // exists while the window does

// Texts kept while no log exists: INFO, WARN, ERROR, UNKNOWN.
pthread_mutex_t g_pending_mutex = PTHREAD_MUTEX_INITIALIZER;
std::deque<std::string> *g_pending[4] = {nullptr, nullptr, nullptr, nullptr};
const char *const kPendingPrefix[4] = {"INFO: %s", "WARN: %s", "ERROR: %s", "UNKNOWN: %s"};
enum { kInfo, kWarn, kError, kUnknown };

std::string storage_location()
{
    pthread_mutex_lock(&g_storage_mutex);
    std::string s = g_storage ? *g_storage : std::string();
    pthread_mutex_unlock(&g_storage_mutex);
    return s;
}

bool storage_is_set()
{
    pthread_mutex_lock(&g_storage_mutex);
    bool set = g_storage != nullptr;
    pthread_mutex_unlock(&g_storage_mutex);
    return set;
}

// Under the shutdown mutex. A shutdown request holds the server's
// transfers at once: the end view it starts must wait neither on a stalled
// server nor on what a worker starts meanwhile. One hold for any number of
// requests, released only when the end view fails and the agent goes on.
void hold_transfers_locked()
{
    if (!g_transfers_held) {
        g_transfers_held = true;
        tna_hold_transfers(1);
    }
}

void set_shutdown_flag(int value)
{
    pthread_mutex_lock(&g_shutdown_mutex);
    hold_transfers_locked();
    g_shutdown_flag = value;
    g_requests++;
    pthread_cond_broadcast(&g_shutdown_cond);
    pthread_mutex_unlock(&g_shutdown_mutex);
}

// ---- library messages ----

void keep(int queue, const char *text)
{
    std::string t = text ? text : "";
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r'))
        t.pop_back();
    pthread_mutex_lock(&g_pending_mutex);
    if (g_pending[queue] == nullptr)
        g_pending[queue] = new std::deque<std::string>;
    g_pending[queue]->push_back(t);
    pthread_mutex_unlock(&g_pending_mutex);
}

// To the log at a level once it exists, else into a queue.
void route(void *log, int level, int queue, const char *text)
{
    if (log)
        static_cast<TNAgent_Log *>(log)->write_log(level, "%s", text ? text : "");
    else
        keep(queue, text);
}

void info_handler(void *log, const char *text) { route(log, TNA_LOG_INFO, kInfo, text); }
void warn_handler(void *log, const char *text) { route(log, TNA_LOG_WARN, kWarn, text); }
void error_handler(void *log, const char *text) { route(log, TNA_LOG_ERROR, kError, text); }

void trace_handler(void *log, const char *text)
{
    if (log)
        trace_write(text ? text : "");
    else
        keep(kUnknown, text);
}

const imsg_append_proc_t kRedirects[IMSG_NKINDS] = {
    info_handler,  info_handler,  info_handler,  info_handler,  warn_handler,             warn_handler,
    error_handler, error_handler, trace_handler, trace_handler, imsg_append_proc_suppress};

// ---- shutdown ----

void *force_shutdown_thread(void *)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "force_shutdown_thread");
    for (;;) {
        pthread_mutex_lock(&g_shutdown_mutex);
        while (g_requests == g_handled)
            pthread_cond_wait(&g_shutdown_cond, &g_shutdown_mutex);
        unsigned taken = g_requests;
        pthread_mutex_unlock(&g_shutdown_mutex);
        int status = tarn_agent_shutdown_now();
        pthread_mutex_lock(&g_shutdown_mutex);
        g_rounds++;
        g_handled = taken;
        if (status == 0)
            g_force_done = true;
        else if (g_requests == g_handled) {
            g_shutdown_flag = 0; // the agent keeps running: wait for the next request
            if (g_transfers_held) {
                g_transfers_held = false;
                tna_hold_transfers(0);
            }
        }
        pthread_cond_broadcast(&g_round_cond);
        pthread_mutex_unlock(&g_shutdown_mutex);
        if (status == 0)
            break;
        ts.trace(2, "End view failed (%d); the agent keeps running", status);
    }
    return nullptr;
}

// Asks for shutdown and waits until the end view it started has run; the
// force-shutdown thread is joined once, by whichever caller sees it end
// first.
void shutdown_and_wait(const TraceScope &ts)
{
    pthread_mutex_lock(&g_shutdown_mutex);
    hold_transfers_locked();
    g_shutdown_flag = 2;
    unsigned mine = ++g_requests;
    pthread_cond_broadcast(&g_shutdown_cond);
    if (!g_force_started) {
        pthread_mutex_unlock(&g_shutdown_mutex);
        return;
    }
    while (!g_force_done && g_handled < mine)
        pthread_cond_wait(&g_round_cond, &g_shutdown_mutex);
    bool join = g_force_done && !g_force_joined;
    if (join)
        g_force_joined = true;
    pthread_mutex_unlock(&g_shutdown_mutex);
    if (join)
        pthread_join(g_force_thread, nullptr);
    ts.trace(2, "shutdown thread complete");
}

// One message from the window's queue, waiting for it.
unsigned get_message()
{
    pthread_mutex_lock(&g_window_mutex);
    while (g_window_queue->empty())
        pthread_cond_wait(&g_window_cond, &g_window_mutex);
    unsigned msg = g_window_queue->front();
    g_window_queue->pop_front();
    pthread_mutex_unlock(&g_window_mutex);
    return msg;
}

void *shutdown_thread(void *)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "shutdown_thread");
    for (;;) {
        unsigned msg = get_message();
        if (msg == TNA_WM_QUIT) {
            ts.trace(2, "GetMessage zero, WM_QUIT");
            set_shutdown_flag(2);
            break;
        }
        window_msg(nullptr, msg, 0, 0);
    }
    // The window goes with its thread.
    pthread_mutex_lock(&g_window_mutex);
    delete g_window_queue;
    g_window_queue = nullptr;
    pthread_mutex_unlock(&g_window_mutex);
    return nullptr;
}

// ---- exit ----

void do_cleanup(int status)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "do_cleanup");
    ts.trace(4, "Status = %d", status);
    if (g_view_handler != nullptr) {
        ts.trace(4, "Deleting view handler");
        delete g_view_handler;
        g_view_handler = nullptr;
    } else if (storage_is_set()) {
        std::unique_ptr<TNAgent_View> view(TNAgent_View::open_storage(storage_location()));
        if (view)
            view->cleanup();
    }
    TNAgent_View_Handler::release_transport();
}

void log_exit(TNAgent_Log *log, int status)
{
    if (status == 0)
        log->write_log(TNA_LOG_INFO, _tna_bin_bin_msg_table_adr(), TNA_BIN_EXITING, 0);
    else
        log->write_log(TNA_LOG_ERROR, _tna_bin_bin_msg_table_adr(), TNA_BIN_EXITING, status);
}

// ---- start-up ----

struct Command_Line {
    std::string storage;
    bool has_storage = false;
    int trace_level = 0;
    std::string trace_subsystem;
    bool has_subsystem = false;
};

[[noreturn]] void usage_error(const char *program)
{
    std::printf("usage error\nusage: %s %s\n", program, tna_usage_text);
    std::fflush(stdout);
    pfm_exit(TNA_EXIT_USAGE);
    std::_Exit(TNA_EXIT_USAGE); // pfm_exit returns only to a caller of its own
}

void parse_command_line(int argc, char **argv, Command_Line &cl)
{
    const char *program = argv[0] ? argv[0] : "tarn_agent";
    if (argc < 2) {
        std::printf("Usage: %s %s\n", program, tna_usage_text);
        std::fflush(stdout);
        pfm_exit(TNA_EXIT_USAGE);
        std::_Exit(TNA_EXIT_USAGE);
    }
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (std::strcmp(a, "-trace_level") == 0 || std::strcmp(a, "-trace_subsystem") == 0) {
            // An option without its value is a usage error.
            if (i + 1 >= argc)
                usage_error(program);
            if (a[7] == 'l') {
                cl.trace_level = std::atoi(argv[++i]);
            } else {
                cl.trace_subsystem = argv[++i];
                cl.has_subsystem = true;
            }
        } else if (std::strcmp(a, "-help") == 0) {
            std::printf("%s %s\n", program, tna_usage_text);
            std::fflush(stdout);
            pfm_exit(TNA_EXIT_OK);
            std::_Exit(TNA_EXIT_OK);
        } else if (i == 1) {
            cl.storage = a;
            cl.has_storage = true;
        } else {
            usage_error(program);
        }
    }
    if (!cl.has_storage)
        usage_error(program);
}

bool stream_is_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

void print_banners(const char *option, const tna_frame_services *services)
{
    tarn_agent_print_verid();
    std::fflush(stdout);
    if (strcasecmp(option, "-VerAll") != 0 || services == nullptr || services->library_banners == nullptr)
        return;
    for (void (*const *b)() = services->library_banners; *b != nullptr; ++b) {
        (*b)();
        std::fflush(stdout);
    }
}

} // namespace

// ---- shutdown sources ----

void tarn_agent_signal(int sig)
{
    set_shutdown_flag(sig);
}

int console_ctrl(unsigned type)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "console_ctrl");
    ts.trace(3, "ctrl message %u", type);
    if (type == TNA_CTRL_C || type == TNA_CTRL_BREAK || type == TNA_CTRL_CLOSE)
        shutdown_and_wait(ts);
    return 0;
}

long window_msg(void *, unsigned msg, unsigned long, long)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "window_msg");
    ts.trace(3, "window message %u", msg);
    if (msg == TNA_WM_ENDSESSION)
        shutdown_and_wait(ts);
    // WM_QUERYENDSESSION and every other message: nothing to do.
    return 0;
}

int tna_post_window_message(unsigned msg)
{
    pthread_mutex_lock(&g_window_mutex);
    int rc = -1;
    if (g_window_queue != nullptr) {
        g_window_queue->push_back(msg);
        pthread_cond_signal(&g_window_cond);
        rc = 0;
    }
    pthread_mutex_unlock(&g_window_mutex);
    return rc;
}

int tna_start_shutdown_threads()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "start_shutdown_threads");
    pthread_mutex_lock(&g_window_mutex);
    bool window = g_window_queue == nullptr;
    if (window)
        g_window_queue = new std::deque<unsigned>;
    pthread_mutex_unlock(&g_window_mutex);
    if (window) {
        pthread_t t;
        int err = pthread_create(&t, nullptr, shutdown_thread, nullptr);
        if (err == 0) {
            pthread_detach(t); // never joined
        } else {
            // The agent runs on without a shutdown window.
            ts.trace(1, "CreateWindowEx failed: %s", std::strerror(err));
            pthread_mutex_lock(&g_window_mutex);
            delete g_window_queue;
            g_window_queue = nullptr;
            pthread_mutex_unlock(&g_window_mutex);
        }
    }
    pthread_mutex_lock(&g_shutdown_mutex);
    int rc = 0;
    if (!g_force_started) {
        rc = pthread_create(&g_force_thread, nullptr, force_shutdown_thread, nullptr);
        g_force_started = rc == 0;
    }
    pthread_mutex_unlock(&g_shutdown_mutex);
    if (rc != 0)
        ts.trace(1, "Unable to start the force-shutdown thread: %d", rc);
    return rc;
}

int tna_shutdown_flag()
{
    pthread_mutex_lock(&g_shutdown_mutex);
    int f = g_shutdown_flag;
    pthread_mutex_unlock(&g_shutdown_mutex);
    return f;
}

int tna_endview_rounds()
{
    pthread_mutex_lock(&g_shutdown_mutex);
    int r = g_rounds;
    pthread_mutex_unlock(&g_shutdown_mutex);
    return r;
}

int tarn_agent_shutdown_now()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "tarn_agent_shutdown_now");
    if (storage_is_set())
        TNAgent_Log::get_instance(storage_location())
            ->write_log(TNA_LOG_WARN, _tna_bin_bin_msg_table_adr(), TNA_BIN_INTERRUPTED);
    int status = tna_perform_endview(1);
    ts.trace(2, "Status from end view %d", status);
    return status;
}

void tna_frame_set_storage(const std::string &storage)
{
    pthread_mutex_lock(&g_storage_mutex);
    if (g_storage == nullptr)
        g_storage = new std::string(storage);
    else
        *g_storage = storage;
    pthread_mutex_unlock(&g_storage_mutex);
}

// ---- library messages ----

void tna_install_redirects(void *log)
{
    imsg_set_redirect_procs(kRedirects, IMSG_NKINDS, log);
}

void tna_trace_pending_messages()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "tna_trace_pending_messages");
    for (int q = kInfo; q <= kUnknown; q++) {
        pthread_mutex_lock(&g_pending_mutex);
        std::deque<std::string> texts;
        if (g_pending[q] != nullptr)
            texts.swap(*g_pending[q]);
        pthread_mutex_unlock(&g_pending_mutex);
        for (const std::string &t : texts)
            ts.trace(1, kPendingPrefix[q], t.c_str());
    }
}

size_t tna_pending_message_count()
{
    pthread_mutex_lock(&g_pending_mutex);
    size_t n = 0;
    for (auto *q : g_pending)
        n += q ? q->size() : 0;
    pthread_mutex_unlock(&g_pending_mutex);
    return n;
}

// ---- exit ----

void tarn_agent_on_exit(int status, void *)
{
    TNAgent_Log *log = storage_is_set() ? TNAgent_Log::get_instance(storage_location()) : nullptr;
    // The end of main deletes the view handler and logs its own exit line
    // before it exits; a handler still here means the process leaves by
    // another way, whose exit only this hook can log.
    const bool main_logged = g_view_handler == nullptr;
    if (g_cleanup_required)
        do_cleanup(status);
    if (log && !main_logged)
        log->write_log(TNA_LOG_INFO, _tna_bin_bin_msg_table_adr(), TNA_BIN_EXITING, status);
}

// ---- the program ----

int tarn_agent_main(int argc, char **argv, const tna_frame_services *services)
{
    if (argc >= 2 && (strcasecmp(argv[1], "-Ver") == 0 || strcasecmp(argv[1], "-Version") == 0 ||
                      strcasecmp(argv[1], "-VerAll") == 0)) {
        print_banners(argv[1], services);
        return 0;
    }
    imsg_set_app_name("tarn_agent");
    tna_install_redirects(nullptr);

    ks_system_init();
    std::setlocale(LC_ALL, "");
    pfm_signal(SIGTERM, tarn_agent_signal);
    pfm_signal(SIGINT, tarn_agent_signal);
    pfm_signal(SIGQUIT, tarn_agent_signal); // the break signal
    pfm_signal(SIGHUP, tarn_agent_signal);  // the console's close
    if (services != nullptr)
        TNAgent_View_Handler::set_transport_release(services->release_transport);
    pfm_on_exit(tarn_agent_on_exit, nullptr);

    // The streams carry bytes as they are; without them there is no channel.
    if (!stream_is_open(STDIN_FILENO) || !stream_is_open(STDOUT_FILENO))
        pfm_exit(TNA_EXIT_START);

    Command_Line cl;
    parse_command_line(argc, argv, cl);
    // The view database makes the storage the working directory: a relative
    // location is taken from where the agent started, once.
    char full[1024];
    if (fileutl_abspn(cl.storage.c_str(), full, sizeof full) == 0)
        cl.storage = full;
    tna_frame_set_storage(cl.storage);

    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "main");
    TNAgent_Log *log = TNAgent_Log::get_instance(cl.storage);
    std::string user = TNAgent_Util::get_user_name();
    if (cl.trace_level > 0) {
        trace_configure(cl.has_subsystem ? cl.trace_subsystem.c_str() : nullptr, cl.trace_level);
        trace_file_init(user.c_str(), static_cast<int>(getpid()));
    }
    tna_install_redirects(log);

    TNAgent_Config *config = TNAgent_Config::getInstance();
    if (!trace_is_enabled() && config != nullptr) {
        int level = config->get_trace_level();
        if (level > 0) {
            trace_configure(config->get_trace_subsystem().c_str(), level);
            trace_file_init(user.c_str(), static_cast<int>(getpid()));
        }
    }
    tna_trace_pending_messages();

    ts.trace(2, "Creating view handler for location %s", cl.storage.c_str());
    g_view_handler = TNAgent_View_Handler::get_instance(cl.storage);
    if (g_view_handler == nullptr) {
        log_exit(log, TNA_EXIT_START);
        pfm_exit(TNA_EXIT_START);
    }

    tna_start_shutdown_threads();

    ts.trace(2, "Status before prepare view %d", 0);
    int status = g_view_handler->prepare_view();
    ts.trace(2, "Status after prepare view %d", status);

    int exit_status = TNA_EXIT_OK;
    if (status != 0) {
        exit_status = TNA_EXIT_START;
    } else {
        TNAgent_Log::set_should_log(true);
        const char *host = sysutl_myhostname();
        log->write_log(TNA_LOG_INFO, _tna_bin_bin_msg_table_adr(), TNA_BIN_USING_VIEW, cl.storage.c_str(),
                       host ? host : "");
        status = g_view_handler->run();
        ts.trace(2, "Exit status from run %d", status);
        if (status != 0)
            exit_status = TNA_EXIT_RUN;
    }
    // Another agent owns the view, or the storage was there before us.
    if (status == 3 || status == TNA_E_EXISTS) {
        g_cleanup_required = 0;
        ts.trace(2, "cleanup not required");
    }
    delete g_view_handler;
    g_view_handler = nullptr;
    log_exit(log, status);
    pfm_exit(exit_status);
    return exit_status;
}
