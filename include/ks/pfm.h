/* Process framework of the ks library: assertions and panics, exit handlers,
 * signal dispatch (on a dedicated sigwait thread, never in signal context),
 * raises with clean-up frames, counted inhibition of asynchronous raises and
 * the select call of the run loop that a raise interrupts.
 *
 * Raises are long jumps. A region protected by a clean-up frame must be
 * plain C-style code: no C++ object with a destructor may live in a frame
 * that a raise can jump over (between the setjmp and the raise). */
#ifndef KS_PFM_H
#define KS_PFM_H

#include <setjmp.h>
#include <stdint.h>
#include <sys/select.h>

#include "korvid_export.h"
#include "ks/qvthread.h"

KORVID_EXTERN_C_BEGIN

/* Per-thread record of the framework. */
typedef struct pfm_thread_record {
    void *state_entry;          /* cached entry of the thread state list */
    qvthread_link_t *held_first; /* held level-checked mutexes, first */
    qvthread_link_t *held_last;  /* ... and last */
    struct cl_rec *cl_rec_root; /* innermost clean-up frame */
    int pfm_inh_count;          /* async raises delivered only at 0 */
    int pfm_inh_susp;
} pfm_thread_record_t;

#define MAGIC_SET 0xFA01BEEFu
#define MAGIC_TRIPPED 0x05FE4110u

/* Clean-up frame, owned by the caller (usually on its stack). */
typedef struct cl_rec {
    uint32_t magic;
    struct cl_rec *next;
    jmp_buf jmpbuf;
    int inh;
    int inh_susp;
    qvthread_t thr_id;
    int status;
} cl_rec_t;

/* Protect a region:
 *     cl_rec_t fr;
 *     fr.status = setjmp(fr.jmpbuf);
 *     if (pfm_cleanup_start(&fr, 0) != 0) { ...release...; pfm_raise(fr.status); }
 *     ...region...
 *     pfm_cleanup_rls(&fr);
 * fr.status must be assigned from setjmp in the same function that owns the
 * frame; the function must not have returned when a raise arrives. */

typedef void (*pfm_signal_t)(int);
typedef void (*pfm_exit_fn_t)(int);
typedef void (*pfm_on_exit_fn_t)(int status, void *user_data);

/* Process kinds */
#define PFM_PROCESS_INVALID 0
#define PFM_PROCESS_NORMAL 1
#define PFM_PROCESS_DEFERRED 2
#define PFM_PROCESS_SAFE 3

/* Fatal ends */
KORVID_EXPORT void pfm_assert_fail(const char *expression, const char *file, int line)
    __attribute__((noreturn));
KORVID_EXPORT void pfm_panic(const char *file, int line) __attribute__((noreturn));
KORVID_EXPORT void pfm_abort(const char *expression, const char *file, int line)
    __attribute__((noreturn));

#define PFM_ASSERT(expr) ((expr) ? (void)0 : pfm_assert_fail(#expr, __FILE__, __LINE__))
#define PFM_PANIC() pfm_panic(__FILE__, __LINE__)

/* Exit */
KORVID_EXPORT void pfm_on_exit(pfm_on_exit_fn_t routine, void *user_data);
KORVID_EXPORT pfm_exit_fn_t pfm_set_exit(pfm_exit_fn_t function);
/* Exit status above 255: its low byte, or 1 when the low byte is 0. */
KORVID_EXPORT int pfm_exit_code(int status);
KORVID_EXPORT void pfm_exit(int status);

/* Signals. SIGINT, SIGTERM, SIGQUIT (the break signal) and SIGHUP are taken
 * by a dedicated thread with sigwait and dispatched there; handlers run in
 * ordinary thread context. */
KORVID_EXPORT pfm_signal_t pfm_signal(int sig, pfm_signal_t handler);
KORVID_EXPORT void pfm_proc_init(int kind);
KORVID_EXPORT int pfm_proc_asignals(int how);
KORVID_EXPORT int pfm_in_safe_mode(void);
KORVID_EXPORT int pfm_is_safemode_signal(int sig);

/* Raises and inhibition */
KORVID_EXPORT void pfm_raise(int status);
KORVID_EXPORT void pfm_test_raise(pfm_thread_record_t *record);
KORVID_EXPORT void pfm_inhibit(void);
KORVID_EXPORT void pfm_enable(void);
KORVID_EXPORT void pfm_inhibit_suspend(void);
KORVID_EXPORT void pfm_enable_suspend(void);
KORVID_EXPORT int pfm_inhibit_count(void);
KORVID_EXPORT int pfm_inhibit_suspend_count(void);
KORVID_EXPORT int pfm_cleanup_start(cl_rec_t *frame, int flag);
KORVID_EXPORT void pfm_cleanup_rls(cl_rec_t *frame);
KORVID_EXPORT int pfm_cleanup_reset(cl_rec_t *frame);

/* Notify channel (a loopback datagram socket talking to itself). */
KORVID_EXPORT int pfm_get_notify_channel(void);
KORVID_EXPORT void pfm_notify_qv_thread(int status);
KORVID_EXPORT int pfm_select_inhibited(int count, fd_set *readfds, fd_set *writefds,
                                       fd_set *errorfds, struct timeval *timeout);

KORVID_EXPORT void pfm_init(void);

/* The calling thread's framework record (created on first use). Used by the
 * thread layer for inhibit counting and the held-lock list. */
KORVID_EXPORT pfm_thread_record_t *pfm_get_thread_record(void);

/* Catalogue of this module: catalogue "ks_lib", subsystem "pfm", set 19. */
struct imsg_msg_table;
KORVID_EXPORT const struct imsg_msg_table *_pfm_ks_msg_table_adr(void);

KORVID_EXTERN_C_END

#endif
