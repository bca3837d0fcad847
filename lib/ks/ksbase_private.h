// Links between the base modules of the ks library (thread layer, process
// framework, message layer, memory layer) that are not part of the public
// interface.
#ifndef KS_KSBASE_PRIVATE_H
#define KS_KSBASE_PRIVATE_H

#include <signal.h>
#include <stdio.h>

#include "ks/pfm.h"
#include "ks/qvthread.h"

// The calling thread's framework record, null until made (the framework
// owns it; the thread layer reads it on every lock). Initial-exec TLS: the
// library is loaded with the program, and lock paths stay cheap.
extern __thread pfm_thread_record_t *ksbase_tl_record __attribute__((tls_model("initial-exec")));

// Framework side, called by the thread layer.
void pfm_create_record_key(void);       // from qvthread_init: the per-thread record key
void pfm_drain_notify(void);            // drain the notify socket (attached thread only)

// The signals the framework takes on its sigwait thread; every thread made
// by qvthread_create starts with them blocked.
void ksbase_async_sigset(sigset_t *set);

// Message layer: print a qvthread/pfm internal line to standard error with
// one write (no lock, safe anywhere).
void ksbase_write_stderr(const char *text, size_t len);

// Message layer state the log-file layer works under: the imsg mutex, the
// ok flag (returns the previous value) and the output and error streams
// (null means the C runtime's own).
qvthread_mutex_t *ksbase_imsg_mutex(void);
int ksbase_imsg_set_ok_flag(int on);
void ksbase_imsg_get_std_streams(FILE **out, FILE **err);

#endif
