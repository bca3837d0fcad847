/* RPC server core. Lock order where nested: transport table, then a
 * worker's mutex; pool mutex, then a worker's mutex; transport table, then
 * the wake-up lock. No library lock is held while a dispatch routine runs. */
#include "ks/ks_svc.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "ks/ks_rpc_auth.h"
#include "ks/ks_svc_xprt.h"
#include "ks/sysutl.h"

// Serves RPC calls arriving on registered transports and sends back results or errors. A select
// loop takes a snapshot of the descriptor set, waits, and passes the ready descriptors to
// ks_svc_getreqset, which serves each matching transport on the calling thread or gives it to a
// pooled worker. Both paths reach serve_call, which authenticates the call and looks up its
// dispatch routine. When the set grows while the loop may be waiting, a byte sent over a loopback
// connection makes the loop look again. Pool settings must be made through ks_rpc_control before
// ks_svc_setup_threads runs.
ks_fd_set ks_svc_fdset;

namespace {

/* Transport table. */
std::shared_mutex g_xprt_lock;
// Entries 0 to g_nxprts - 1 are in use, without gaps. g_xprt_lock guards this table and
// ks_svc_fdset together, so both can be changed in one step.
ks_svcxprt *g_xprts[KS_MAX_XPRTS];
int g_nxprts;

/* Service table, newest first. */
struct svc_rec {
    svc_rec *next;
    uint32_t prog;
    uint32_t vers;
    char *netid; /* always absent here */
    ks_svc_dispatch_fn dispatch;
};
std::shared_mutex g_svc_lock;
// Holds at most one record per program and version pair, because ks_svc_register looks for a
// duplicate under the write lock before adding.
svc_rec *g_svcs;

/* Settings of ks_rpc_control. */
std::mutex g_settings_mutex;
int g_maxrec;
int g_multithread;
int g_nworkers = 16;
// Set by the first ks_svc_setup_threads call, even in single-thread mode, and cleared again if
// starting the pool fails. While it is set, ks_rpc_control refuses to change the mode or the
// worker count.
bool g_setup_done;

/* Worker pool. */
struct worker {
    // Links the worker into g_idle or g_busy and belongs to g_pool_mutex, whereas state and xprt
    // are guarded by the worker's own mutex.
    worker *next;
    std::condition_variable cv;
    std::mutex m;
    int busy;
    int state; /* 0 idle, 1 work to do, 2 exit */
    // The job handed over. It becomes NULL if the transport is unregistered while the worker has
    // it, which tells the worker not to put the descriptor back in the set.
    ks_svcxprt *xprt;
};
std::mutex g_pool_mutex;
std::condition_variable g_pool_cv;
worker *g_idle;
worker *g_busy;
// Set by hand_over before it waits for an idle worker. The next worker to go idle clears it and
// signals g_pool_cv, so nothing is signalled when nobody waits.
bool g_dispatcher_waiting;
// Becomes true only after all worker threads have started; until then serve_transport serves calls
// inline.
bool g_pool_running;

/* Wake-up state. */
std::shared_mutex g_wake_lock;
int g_wake_wfd = -1;
// 0 while ks_svc_getreqset runs and 1 otherwise, when the loop may be blocked and need a wake-up
// byte.
int g_selecting = 1;
// 1 from the sending of a wake-up byte until wake_recv has run, so a burst of wakeup() calls costs
// one byte.
int g_pending;
ks_svcxprt *g_wake_xprt;

// Needs g_xprt_lock held, shared or exclusive. It compares pointers without following xprt, so it
// can be asked about a transport that may already be gone.
bool is_registered_locked(const ks_svcxprt *xprt)
{
    for (int i = 0; i < g_nxprts; ++i)
        if (g_xprts[i] == xprt)
            return true;
    return false;
}

bool fdset_has(int fd)
{
    for (u_int i = 0; i < ks_svc_fdset.fd_count; ++i)
        if (ks_svc_fdset.fd_array[i] == fd)
            return true;
    return false;
}

void fdset_remove_locked(int fd)
{
    for (u_int i = 0; i < ks_svc_fdset.fd_count; ++i) {
        if (ks_svc_fdset.fd_array[i] == fd) {
            // Closes the gap so the array stays dense. Removing 7 from {5, 7, 9} finds i = 1,
            // moves 3 - 1 - 1 = 1 entry down and leaves {5, 9}.
            memmove(&ks_svc_fdset.fd_array[i], &ks_svc_fdset.fd_array[i + 1],
                    (ks_svc_fdset.fd_count - i - 1) * sizeof(int));
            --ks_svc_fdset.fd_count;
            return;
        }
    }
}

void wakeup()
{
    {
        std::shared_lock<std::shared_mutex> rl(g_wake_lock);
        if (g_selecting != 1 || g_pending != 0 || g_wake_wfd < 0)
            return;
    }
    // The shared lock can't be upgraded, so the state may change between the two locks and is
    // tested again; otherwise two threads could both send a byte.
    std::unique_lock<std::shared_mutex> wl(g_wake_lock);
    if (g_selecting != 1 || g_pending != 0 || g_wake_wfd < 0)
        return;
    char zero = 0;
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, and MSG_DONTWAIT keeps the send from
    // blocking under the lock. On failure g_pending stays 0, so the next call tries again.
    if (send(g_wake_wfd, &zero, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1)
        g_pending = 1;
}

/* Caller holds the transport-table write lock. */
void fdset_add_locked(const ks_svcxprt *xprt)
{
    // The duplicate test keeps a descriptor in the set only once, which fdset_remove_locked
    // depends on because it stops at the first match. A full set drops the request silently.
    if (!is_registered_locked(xprt) || fdset_has(xprt->xp_fd) ||
        ks_svc_fdset.fd_count >= KS_FD_SETSIZE)
        return;
    ks_svc_fdset.fd_array[ks_svc_fdset.fd_count++] = xprt->xp_fd;
    wakeup();
}

void send_accepted(ks_svcxprt *xprt, int stat, uint32_t low, uint32_t high)
{
    ks_rpc_msg msg;
    memset(&msg, 0, sizeof msg);
    msg.rm_direction = KS_REPLY;
    msg.rm_reply.rp_stat = KS_MSG_ACCEPTED;
    msg.acpted_rply.ar_verf = xprt->xp_verf;
    msg.acpted_rply.ar_stat = stat;
    if (stat == KS_PROG_MISMATCH) {
        msg.acpted_rply.ar_vers.low = low;
        msg.acpted_rply.ar_vers.high = high;
    }
    (*xprt->xp_ops->xp_reply)(xprt, &msg);
}

/* Authenticates and dispatches one received call; true when a
 * PROG_UNAVAIL or PROG_MISMATCH reply was sent. */
bool serve_call(ks_svcxprt *xprt, ks_rpc_msg *msg, char *cred_area)
{
    ks_svc_req r;
    memset(&r, 0, sizeof r);
    r.rq_xprt = xprt;
    r.rq_prog = msg->rm_call.cb_prog;
    r.rq_vers = msg->rm_call.cb_vers;
    r.rq_proc = msg->rm_call.cb_proc;
    r.rq_clntcred = cred_area;
    int why = _ks_authenticate(&r, msg);
    if (why != KS_AUTH_OK) {
        ks_svcerr_auth(xprt, why);
        return false;
    }
    // Only the function pointer leaves the locked section. The record may then be freed by
    // ks_svc_unregister, and the routine may itself register or unregister services without
    // deadlock.
    ks_svc_dispatch_fn dispatch = NULL;
    bool prog_found = false;
    uint32_t low = 0, high = 0;
    {
        std::shared_lock<std::shared_mutex> lock(g_svc_lock);
        for (svc_rec *s = g_svcs; s != NULL; s = s->next) {
            if (s->prog != r.rq_prog)
                continue;
            if (s->vers == r.rq_vers) {
                dispatch = s->dispatch;
                break;
            }
            // Collects the version range for a mismatch reply. With versions 4 and 2 registered
            // and 3 requested, the first record sets low = high = 4, the second lowers low to 2,
            // and the reply says 2 to 4.
            if (!prog_found || s->vers < low)
                low = s->vers;
            if (!prog_found || s->vers > high)
                high = s->vers;
            prog_found = true;
        }
    }
    if (dispatch != NULL) {
        dispatch(&r, xprt);
        return false;
    }
    if (prog_found)
        ks_svcerr_progvers(xprt, low, high);
    else
        ks_svcerr_noprog(xprt);
    return true;
}

/* Call-message buffers of one dispatch: credential body, verifier body and
 * the decoded-credential area. */
struct call_buffers {
    alignas(8) char cred[KS_MAX_AUTH_BYTES];
    alignas(8) char verf[KS_MAX_AUTH_BYTES];
    alignas(8) char area[KS_RPC_CRED_AREA_SIZE];
};

// Waits for a job, serves it, moves itself from the busy list to the idle list and waits again,
// until state becomes 2. The thread owns its worker and deletes it on the way out.
void worker_main(worker *w)
{
    for (;;) {
        ks_svcxprt *x;
        {
            std::unique_lock<std::mutex> wl(w->m);
            w->busy = 0;
            // The predicate also covers a job or exit order that arrived before the wait began, as
            // well as spurious wake-ups.
            w->cv.wait(wl, [w] { return w->state != 0; });
            if (w->state == 2)
                break;
            w->busy = 1;
            x = w->xprt;
        }
        // A copy carries a message that hand_over has already received, so only authentication and
        // dispatch remain. A NULL x means the transport was unregistered before this thread picked
        // it up.
        if (x != NULL && KS_SVC_CONTROL(x, KS_SVCGET_IS_COPY, NULL)) {
            ks_rpc_msg *msg = NULL;
            KS_SVC_CONTROL(x, KS_SVCGET_COPY_MSG, &msg);
            call_buffers *b = new call_buffers;
            if (msg != NULL)
                serve_call(x, msg, b->area);
            delete b;
            {
                std::lock_guard<std::mutex> wl(w->m);
                w->xprt = NULL;
            }
            KS_SVC_DESTROY(x);
            wakeup();
        } else if (x != NULL) {
            ks_svc_process_request(x);
            std::unique_lock<std::shared_mutex> tl(g_xprt_lock);
            std::lock_guard<std::mutex> wl(w->m);
            // hand_over took the descriptor out of the set, so it goes back now.
            // ks_xprt_unregister_locked clears w->xprt under the same two locks, so a transport
            // that went away during the call is not followed through a stale pointer.
            if (w->xprt != NULL)
                fdset_add_locked(w->xprt);
            w->xprt = NULL;
        }
        // The table lock of the branch above is already released here. ks_xprt_unregister_locked
        // takes the pool mutex while holding the table lock, so nesting them the other way round
        // could deadlock.
        std::lock_guard<std::mutex> pl(g_pool_mutex);
        bool found = false;
        for (worker **pp = &g_busy; *pp != NULL; pp = &(*pp)->next) {
            if (*pp == w) {
                *pp = w->next;
                found = true;
                break;
            }
        }
        std::lock_guard<std::mutex> wl(w->m);
        if (found) {
            w->next = g_idle;
            g_idle = w;
            // Must be reset before the next wait, or the predicate would hold at once and the
            // worker would run without a job.
            w->state = 0;
            if (g_dispatcher_waiting) {
                g_dispatcher_waiting = false;
                g_pool_cv.notify_all();
            }
        } else {
            w->state = 2;
        }
    }
    {
        // A worker told to exit during a failed start-up is still on the idle list, so it has to
        // be unlinked before it is deleted.
        std::lock_guard<std::mutex> pl(g_pool_mutex);
        for (worker **list : {&g_idle, &g_busy}) {
            for (worker **pp = list; *pp != NULL; pp = &(*pp)->next) {
                if (*pp == w) {
                    *pp = w->next;
                    break;
                }
            }
        }
    }
    delete w;
}

/* Hands a transport to an idle worker (multithread mode). */
void hand_over(ks_svcxprt *xprt)
{
    {
        std::unique_lock<std::mutex> pl(g_pool_mutex);
        // Blocks the dispatching thread while all workers are busy. The pool mutex is released
        // during the wait, since a worker needs it to become idle.
        while (g_idle == NULL) {
            g_dispatcher_waiting = true;
            g_pool_cv.wait(pl);
        }
    }
    ks_svcxprt *copy = NULL;
    ks_svcxprt *job;
    // A transport that can copy itself stays in the set: the call is received here into the copy.
    // Any other transport leaves the set for the length of the job, or the loop could see the same
    // descriptor ready again and give it to a second worker.
    if (KS_SVC_CONTROL(xprt, KS_SVCGET_XPRT_COPY, &copy) && copy != NULL) {
        ks_rpc_msg *msg = NULL;
        KS_SVC_CONTROL(copy, KS_SVCGET_COPY_MSG, &msg);
        if (msg == NULL || !(*copy->xp_ops->xp_recv)(copy, msg)) {
            KS_SVC_DESTROY(copy);
            return;
        }
        job = copy;
    } else {
        std::unique_lock<std::shared_mutex> tl(g_xprt_lock);
        fdset_remove_locked(xprt->xp_fd);
        job = xprt;
    }
    std::lock_guard<std::mutex> pl(g_pool_mutex);
    // Not tested for NULL again: the list was non-empty above and running workers only add to it.
    // This holds as long as one thread at a time hands over jobs.
    worker *w = g_idle;
    g_idle = w->next;
    w->next = g_busy;
    g_busy = w;
    std::lock_guard<std::mutex> wl(w->m);
    w->state = 1;
    w->xprt = job;
    w->cv.notify_one();
}

void serve_transport(ks_svcxprt *xprt)
{
    bool mt;
    {
        std::lock_guard<std::mutex> lock(g_settings_mutex);
        mt = g_multithread && g_pool_running;
    }
    bool is_wake;
    {
        std::shared_lock<std::shared_mutex> rl(g_wake_lock);
        is_wake = xprt == g_wake_xprt;
    }
    // The wake-up byte is always read on the dispatching thread. A worker would first take the
    // descriptor out of the set, leaving the loop deaf to wake-ups until the job ended.
    if (!mt || is_wake)
        ks_svc_process_request(xprt);
    else
        hand_over(xprt);
}

/* Wake-up transport operations. */
bool_t wake_recv(ks_svcxprt *xprt, ks_rpc_msg *)
{
    char byte;
    ssize_t n = recv(xprt->xp_fd, &byte, 1, MSG_DONTWAIT);
    if (n != 1)
        fprintf(stderr, "update_select_request: bad read count\n");
    std::unique_lock<std::shared_mutex> wl(g_wake_lock);
    g_pending = 0;
    // FALSE means there is no call to serve. wake_stat then reports an idle transport, which ends
    // the loop in ks_svc_process_request after one round.
    return FALSE;
}

int wake_stat(ks_svcxprt *)
{
    return KS_XPRT_IDLE;
}

// Backs the operations that handle arguments and replies. wake_recv delivers no call, so normal
// serving does not reach them.
[[noreturn]] void wake_abort()
{
    abort();
}

bool_t wake_getargs(ks_svcxprt *, xdrproc_t, void *)
{
    wake_abort();
}
bool_t wake_reply(ks_svcxprt *, ks_rpc_msg *)
{
    wake_abort();
}
XDR *wake_get_xdrs(ks_svcxprt *)
{
    wake_abort();
}
bool_t wake_finish(ks_svcxprt *)
{
    wake_abort();
}

void wake_destroy(ks_svcxprt *xprt)
{
    // Done before g_wake_lock is taken, because unregistering locks the transport table, and that
    // lock comes first in the order.
    ks_xprt_unregister(xprt);
    std::unique_lock<std::shared_mutex> wl(g_wake_lock);
    close(xprt->xp_fd);
    if (g_wake_wfd >= 0)
        close(g_wake_wfd);
    g_wake_wfd = -1;
    g_wake_xprt = NULL;
    free(xprt);
}

bool_t wake_control(ks_svcxprt *, u_int, void *)
{
    return FALSE;
}

const ks_xp_ops wake_ops = {wake_recv,  wake_stat,   wake_getargs, wake_reply,
                            wake_get_xdrs, wake_finish, wake_getargs, wake_destroy};
const ks_xp_ops2 wake_ops2 = {wake_control};

[[noreturn]] void wake_fail(const char *text)
{
    fputs(text, stderr);
    abort();
}

} // namespace

// Copies only the entries in use. The rest of out->fd_array keeps its old contents, so a reader
// must go by fd_count.
void ks_svc_fdset_snapshot(ks_fd_set *out)
{
    std::shared_lock<std::shared_mutex> lock(g_xprt_lock);
    out->fd_count = ks_svc_fdset.fd_count;
    memcpy(out->fd_array, ks_svc_fdset.fd_array, ks_svc_fdset.fd_count * sizeof(int));
}

int ks_xprt_register(ks_svcxprt *xprt)
{
    /* The select set is a counted array of KS_FD_SETSIZE descriptors: a
     * descriptor beyond it could never be waited on. */
    if (xprt->xp_fd < 0 || xprt->xp_fd >= KS_FD_SETSIZE)
        return 0;
    std::unique_lock<std::shared_mutex> tl(g_xprt_lock);
    if (g_nxprts >= KS_MAX_XPRTS)
        return 0;
    g_xprts[g_nxprts++] = xprt;
    // Must follow the table entry, because fdset_add_locked ignores a transport that is not
    // listed.
    fdset_add_locked(xprt);
    sysutl_set_cloexec_other(xprt->xp_fd, 1);
    return 1;
}

// Caller holds the transport-table write lock. The transport is neither closed nor freed here;
// that stays with its owner.
void ks_xprt_unregister_locked(ks_svcxprt *xprt)
{
    for (int i = 0; i < g_nxprts; ++i) {
        if (g_xprts[i] == xprt) {
            fdset_remove_locked(xprt->xp_fd);
            memmove(&g_xprts[i], &g_xprts[i + 1], (g_nxprts - i - 1) * sizeof g_xprts[0]);
            --g_nxprts;
            break;
        }
    }
    // Workers may still be serving this transport. Clearing their pointer stops them from adding
    // its descriptor to the set again when they finish.
    std::lock_guard<std::mutex> pl(g_pool_mutex);
    for (worker *w = g_busy; w != NULL; w = w->next) {
        std::lock_guard<std::mutex> wl(w->m);
        if (w->xprt == xprt)
            w->xprt = NULL;
    }
}

void ks_xprt_unregister(ks_svcxprt *xprt)
{
    std::unique_lock<std::shared_mutex> tl(g_xprt_lock);
    ks_xprt_unregister_locked(xprt);
}

int ks_svc_register(ks_svcxprt *, uint32_t prog, uint32_t vers, ks_svc_dispatch_fn dispatch,
                    const void *netconfig)
{
    /* Registration with a binder is not done here. */
    if (netconfig != NULL)
        return 0;
    std::unique_lock<std::shared_mutex> lock(g_svc_lock);
    // Repeating a registration with the same routine succeeds without a second record. A different
    // routine for the same pair is refused and the first one stays in place.
    for (svc_rec *s = g_svcs; s != NULL; s = s->next)
        if (s->prog == prog && s->vers == vers)
            return s->dispatch == dispatch ? 1 : 0;
    svc_rec *s = static_cast<svc_rec *>(calloc(1, sizeof *s));
    if (s == NULL)
        return 0;
    s->prog = prog;
    s->vers = vers;
    s->dispatch = dispatch;
    s->next = g_svcs;
    g_svcs = s;
    return 1;
}

void ks_svc_unregister(uint32_t prog, uint32_t vers)
{
    std::unique_lock<std::shared_mutex> lock(g_svc_lock);
    // pp is the link that leads to the record, so removing the head needs no special case.
    for (svc_rec **pp = &g_svcs; *pp != NULL; pp = &(*pp)->next) {
        if ((*pp)->prog == prog && (*pp)->vers == vers) {
            svc_rec *s = *pp;
            *pp = s->next;
            free(s->netid);
            free(s);
            return;
        }
    }
}

bool_t ks_svc_sendreply(ks_svcxprt *xprt, xdrproc_t xdr_results, void *results)
{
    ks_rpc_msg msg;
    memset(&msg, 0, sizeof msg);
    msg.rm_direction = KS_REPLY;
    msg.rm_reply.rp_stat = KS_MSG_ACCEPTED;
    msg.acpted_rply.ar_verf = xprt->xp_verf;
    msg.acpted_rply.ar_stat = KS_SUCCESS;
    msg.acpted_rply.ar_results.where = static_cast<caddr_t>(results);
    msg.acpted_rply.ar_results.proc = xdr_results;
    return (*xprt->xp_ops->xp_reply)(xprt, &msg);
}

// Opens a reply that is written in steps: this call, then writes through
// ks_svc_sendreply_get_xdrs, then ks_svc_sendreply_finish. The message has to outlive this
// function, so it is kept on the heap in xp_pending_reply and freed by the finish call.
bool_t ks_svc_sendreply_start(ks_svcxprt *xprt, xdrproc_t xdr_results, void *results)
{
    ks_rpc_msg *msg = static_cast<ks_rpc_msg *>(calloc(1, sizeof *msg));
    if (msg == NULL)
        return FALSE;
    msg->rm_direction = KS_REPLY;
    msg->rm_reply.rp_stat = KS_MSG_ACCEPTED;
    msg->acpted_rply.ar_verf = xprt->xp_verf;
    msg->acpted_rply.ar_stat = KS_SUCCESS;
    msg->acpted_rply.ar_results.where = static_cast<caddr_t>(results);
    msg->acpted_rply.ar_results.proc = xdr_results;
    xprt->xp_pending_reply = msg;
    xprt->xp_streaming = 1;
    bool_t ok = (*xprt->xp_ops->xp_reply)(xprt, msg);
    // A failed start undoes both fields and frees the message, so no pending reply is left behind.
    if (!ok) {
        xprt->xp_streaming = 0;
        xprt->xp_pending_reply = NULL;
        free(msg);
    }
    return ok;
}

XDR *ks_svc_sendreply_get_xdrs(ks_svcxprt *xprt)
{
    if (!xprt->xp_streaming)
        return NULL;
    return (*xprt->xp_ops->xp_reply_get_xdrs)(xprt);
}

bool_t ks_svc_sendreply_finish(ks_svcxprt *xprt, xdrproc_t routine, void *data)
{
    ks_rpc_msg *msg = xprt->xp_pending_reply;
    // With data, the value is encoded into the open stream first; if there is no stream or
    // encoding fails, the message is dropped and xp_reply_finish is not called. With data NULL,
    // routine is not called here and only the closing step runs.
    if (data != NULL) {
        XDR *xdrs = ks_svc_sendreply_get_xdrs(xprt);
        if (xdrs == NULL || !(*routine)(xdrs, data)) {
            free(msg);
            xprt->xp_pending_reply = NULL;
            return FALSE;
        }
    }
    if (msg != NULL) {
        msg->acpted_rply.ar_results.proc = routine;
        msg->acpted_rply.ar_results.where = static_cast<caddr_t>(data);
    }
    bool_t ok = (*xprt->xp_ops->xp_reply_finish)(xprt);
    free(msg);
    xprt->xp_pending_reply = NULL;
    return ok;
}

void ks_svcerr_noprog(ks_svcxprt *xprt)
{
    send_accepted(xprt, KS_PROG_UNAVAIL, 0, 0);
}

void ks_svcerr_progvers(ks_svcxprt *xprt, uint32_t low, uint32_t high)
{
    send_accepted(xprt, KS_PROG_MISMATCH, low, high);
}

void ks_svcerr_noproc(ks_svcxprt *xprt)
{
    send_accepted(xprt, KS_PROC_UNAVAIL, 0, 0);
}

void ks_svcerr_decode(ks_svcxprt *xprt)
{
    send_accepted(xprt, KS_GARBAGE_ARGS, 0, 0);
}

void ks_svcerr_systemerr(ks_svcxprt *xprt)
{
    send_accepted(xprt, KS_SYSTEM_ERR, 0, 0);
}

// Builds a denied reply, which has a different layout from the accepted ones, so it does not go
// through send_accepted and does not copy xp_verf.
void ks_svcerr_auth(ks_svcxprt *xprt, int why)
{
    ks_rpc_msg msg;
    memset(&msg, 0, sizeof msg);
    msg.rm_direction = KS_REPLY;
    msg.rm_reply.rp_stat = KS_MSG_DENIED;
    msg.rjcted_rply.rj_stat = KS_AUTH_ERROR;
    msg.rjcted_rply.rj_why = why;
    (*xprt->xp_ops->xp_reply)(xprt, &msg);
}

void ks_svcerr_weakauth(ks_svcxprt *xprt)
{
    ks_svcerr_auth(xprt, KS_AUTH_TOOWEAK);
}

// Serves calls on the current thread for as long as the transport reports KS_XPRT_MOREREQS, so
// requests already buffered are not left waiting for the descriptor to become ready again.
void ks_svc_process_request(ks_svcxprt *xprt)
{
    call_buffers *b = new call_buffers;
    ks_rpc_msg msg;
    int stat;
    do {
        // Clearing the message also wipes the two buffer pointers, so they are set again on each
        // round. The buffers themselves are reused.
        memset(&msg, 0, sizeof msg);
        msg.rm_call.cb_cred.oa_base = b->cred;
        msg.rm_call.cb_verf.oa_base = b->verf;
        bool check = true;
        if ((*xprt->xp_ops->xp_recv)(xprt, &msg))
            check = serve_call(xprt, &msg, b->area);
        if (check) {
            /* The transport may have been destroyed meanwhile. */
            std::shared_lock<std::shared_mutex> tl(g_xprt_lock);
            if (!is_registered_locked(xprt)) {
                delete b;
                return;
            }
        }
        stat = (*xprt->xp_ops->xp_stat)(xprt);
        if (stat == KS_XPRT_DIED) {
            // xprt must not be touched after this, hence the break instead of another test of the
            // transport.
            KS_SVC_DESTROY(xprt);
            break;
        }
    } while (stat == KS_XPRT_MOREREQS);
    delete b;
}

// While this runs, wakeup() sends nothing. A caller therefore has to take a fresh snapshot before
// waiting again, or it would miss descriptors that workers put back in the meantime.
void ks_svc_getreqset(const ks_fd_set *ready)
{
    {
        std::unique_lock<std::shared_mutex> wl(g_wake_lock);
        g_selecting = 0;
    }
    ks_fd_set copy;
    copy.fd_count = ready->fd_count < KS_FD_SETSIZE ? ready->fd_count : KS_FD_SETSIZE;
    memcpy(copy.fd_array, ready->fd_array, copy.fd_count * sizeof(int));
    while (copy.fd_count > 0) {
        ks_svcxprt *found = NULL;
        {
            // The search starts afresh for each descriptor, because serving the previous one may
            // have changed the table. The lock is dropped before serving, which may need it for
            // writing.
            std::shared_lock<std::shared_mutex> tl(g_xprt_lock);
            for (int i = 0; i < g_nxprts && found == NULL; ++i) {
                for (u_int j = 0; j < copy.fd_count; ++j) {
                    if (copy.fd_array[j] == g_xprts[i]->xp_fd) {
                        found = g_xprts[i];
                        // Strikes the descriptor off by moving the last one into its place: with
                        // {4, 6, 9} and a match on 4, the set becomes {9, 6}.
                        copy.fd_array[j] = copy.fd_array[--copy.fd_count];
                        break;
                    }
                }
            }
        }
        // The descriptors left over belong to no registered transport, for instance one
        // unregistered since the snapshot, and are dropped.
        if (found == NULL)
            break;
        serve_transport(found);
    }
    std::unique_lock<std::shared_mutex> wl(g_wake_lock);
    g_selecting = 1;
}

// Succeeds once: later calls return 0, while a failed start may be repeated. In single-thread mode
// it starts nothing and still returns 1.
int ks_svc_setup_threads(void)
{
    int n;
    {
        std::lock_guard<std::mutex> lock(g_settings_mutex);
        if (g_setup_done)
            return 0;
        g_setup_done = true;
        if (!g_multithread)
            return 1;
        n = g_nworkers;
    }
    std::vector<std::thread> threads;
    std::vector<worker *> made;
    try {
        for (int i = 0; i < n; ++i) {
            // The parentheses matter: they zero the plain members, so the worker starts idle with
            // state 0 and no job.
            worker *w = new worker();
            {
                std::lock_guard<std::mutex> pl(g_pool_mutex);
                w->next = g_idle;
                g_idle = w;
            }
            made.push_back(w);
            threads.emplace_back(worker_main, w);
        }
    } catch (const std::exception &) {
        // made[i] belongs to threads[i], since both grow in the same order. Each thread deletes
        // its own worker on exit, so made[i] is not used after its lock is released.
        for (size_t i = 0; i < threads.size(); ++i) {
            std::lock_guard<std::mutex> wl(made[i]->m);
            made[i]->state = 2;
            made[i]->cv.notify_one();
        }
        for (std::thread &t : threads)
            t.join();
        std::lock_guard<std::mutex> lock(g_settings_mutex);
        g_setup_done = false;
        return 0;
    }
    for (std::thread &t : threads)
        t.detach();
    {
        std::lock_guard<std::mutex> lock(g_settings_mutex);
        g_pool_running = true;
    }
    ks_mk_update_select_pipe();
    return 1;
}

// Builds a connected TCP pair within the process: wakeup() writes to one end, and the other is
// registered as a transport so that the select loop watches it. Does nothing if the pair exists; a
// failed step aborts the process.
void ks_mk_update_select_pipe(void)
{
    std::unique_lock<std::shared_mutex> wl(g_wake_lock);
    if (g_wake_wfd >= 0)
        return;
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (ls < 0)
        wake_fail("ks_mk_update_select_pipe: problem creating accept socket\n");
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    // The port is still 0, so the kernel picks a free one, and getsockname reads it back for the
    // connect below.
    if (bind(ls, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0)
        wake_fail("ks_mk_update_select_pipe: problem binding accept socket\n");
    socklen_t len = sizeof sin;
    if (getsockname(ls, reinterpret_cast<sockaddr *>(&sin), &len) != 0)
        wake_fail("ks_mk_update_select_pipe: problem getting accept socket address\n");
    if (sin.sin_addr.s_addr == htonl(INADDR_ANY))
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listen(ls, 5) != 0)
        wake_fail("ks_mk_update_select_pipe: problem listening on accept socket\n");
    int ws = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (ws < 0)
        wake_fail("ks_mk_update_select_pipe: problem creating write socket\n");
    int flags = fcntl(ws, F_GETFL);
    if (flags < 0 || fcntl(ws, F_SETFL, flags | O_NONBLOCK) != 0)
        wake_fail("ks_mk_update_select_pipe: problem setting write socket NBIO\n");
    // The socket is non-blocking, so EINPROGRESS is a normal result; the blocking accept4 below
    // waits for the connection.
    if (connect(ws, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0 && errno != EINPROGRESS)
        wake_fail("ks_mk_update_select_pipe: problem connecting write socket\n");
    int rs = accept4(ls, NULL, NULL, SOCK_CLOEXEC);
    if (rs < 0)
        wake_fail("ks_mk_update_select_pipe: problem accepting write socket connection\n");
    close(ls);
    ks_svcxprt *xprt = static_cast<ks_svcxprt *>(calloc(1, sizeof *xprt));
    if (xprt == NULL)
        wake_fail("ks_mk_update_select_pipe: out of memory\n");
    xprt->xp_fd = rs;
    xprt->xp_ops = &wake_ops;
    xprt->xp_ops2 = &wake_ops2;
    g_wake_wfd = ws;
    g_wake_xprt = xprt;
    // Registration ends in wakeup(), which takes g_wake_lock itself, so holding it here would
    // deadlock. The globals are set first so that wakeup() can already use the new pair.
    wl.unlock();
    if (!ks_xprt_register(xprt))
        wake_fail("ks_mk_update_select_pipe: problem registering wake-up transport\n");
}

void ks_svc_wakeup(void)
{
    wakeup();
}

// Even requests set a value and odd ones read it back through the same pointer: 0 and 1 for
// g_maxrec, 2 and 3 for the threading mode, 4 and 5 for the worker count. Returns 0 for a NULL
// pointer, an unknown request or a refused value.
int ks_rpc_control(int request, int *value)
{
    if (value == NULL)
        return 0;
    std::lock_guard<std::mutex> lock(g_settings_mutex);
    switch (request) {
    case 0:
        if (*value <= 0)
            return 0;
        g_maxrec = *value;
        return 1;
    case 1:
        *value = g_maxrec;
        return 1;
    case 2:
        // The mode and the worker count are read once at set-up, so a later change would not alter
        // the pool and is refused.
        if (g_setup_done || (*value != 0 && *value != 1))
            return 0;
        g_multithread = *value;
        return 1;
    case 3:
        *value = g_multithread;
        return 1;
    case 4:
        if (g_setup_done || *value <= 0)
            return 0;
        g_nworkers = *value;
        return 1;
    case 5:
        *value = g_nworkers;
        return 1;
    default:
        return 0;
    }
}
