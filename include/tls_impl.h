/* Per-module thread-local state: one zero-filled block per thread and per
 * library (or program part), created on the thread's first need and released
 * when the thread ends, after the instance's clean-up routines have run.
 *
 * An instance is declared in a header and defined once in a source file:
 *
 *     // header
 *     struct tbs_tls { void *tls_reserved; char status_text[512]; };
 *     TLS_IMPL_DECLARE(tbs, struct tbs_tls)
 *
 *     // one source file
 *     static void tbs_tls_release_x(struct tbs_tls *b) { ... }
 *     static void (*const tbs_tls_cleanups[])(struct tbs_tls *) = {tbs_tls_release_x, NULL};
 *     TLS_IMPL_DEFINE(tbs, struct tbs_tls, tbs_tls_cleanups)
 *
 * which gives tbs_tls_get(), tbs_tls_destroy(block) and tbs_tls_in_use().
 * The block's first member must be a pointer-sized word: it belongs to the
 * thread layer's allocator. The clean-up list is null-terminated (it may be
 * just {NULL}). Exhaustion while creating a block ends the process through
 * pfm_panic. */
#ifndef KORVID_TLS_IMPL_H
#define KORVID_TLS_IMPL_H

#include <stddef.h>
#include <stdlib.h>
#include <unistd.h>

#include "korvid_export.h"
#include "ks/pfm.h"
#include "ks/qvthread.h"

#define TLS_IMPL_DECLARE(prefix, block_type)                 \
    KORVID_EXTERN_C_BEGIN                                    \
    KORVID_EXPORT block_type *prefix##_tls_get(void);        \
    KORVID_EXPORT void prefix##_tls_destroy(void *block);    \
    KORVID_EXPORT int prefix##_tls_in_use(void);             \
    KORVID_EXTERN_C_END

#define TLS_IMPL_DEFINE(prefix, block_type, cleanup_list)                                  \
    static qvthread_once_t prefix##_tls_once = QVTHREAD_ONCE_INIT;                        \
    static qvthread_key_t prefix##_tls_key;                                               \
    static int prefix##_tls_key_made;                                                     \
    static int prefix##_tls_created;                                             \
    static __thread int prefix##_tls_failing;                                             \
    static void prefix##_tls_make_key(void)                                               \
    {                                                                                     \
        if (qvthread_key_create(&prefix##_tls_key, prefix##_tls_destroy) == 0)            \
            prefix##_tls_key_made = 1;                                                    \
    }                                                                                     \
    KORVID_EXTERN_C_BEGIN                                                                 \
    void prefix##_tls_destroy(void *block)                                                \
    {                                                                                     \
        if (block == NULL)                                                                \
            return;                                                                       \
        for (size_t i_ = 0; (cleanup_list)[i_] != NULL; i_++)                            \
            (cleanup_list)[i_]((block_type *)block);                                      \
        qvthread_free_tls(block);                                                         \
    }                                                                                     \
    block_type *prefix##_tls_get(void)                                                    \
    {                                                                                     \
        qvthread_once(&prefix##_tls_once, prefix##_tls_make_key);                        \
        void *b_ = prefix##_tls_key_made ? qvthread_get_tls(prefix##_tls_key) : NULL;     \
        if (b_ != NULL)                                                                   \
            return (block_type *)b_;                                                      \
        if (prefix##_tls_key_made)                                                        \
            b_ = qvthread_alloc_tls(sizeof(block_type));                                  \
        if (b_ == NULL || qvthread_set_tls(prefix##_tls_key, b_) != 0) {                  \
            /* The panic prints through the blocks again: a second failure on */         \
            /* this thread ends the process plainly instead of recursing. */              \
            if (prefix##_tls_failing) {                                                   \
                static const char m_[] = "cannot create per-thread state: out of memory\n"; \
                (void)!write(2, m_, sizeof m_ - 1);                                       \
                abort();                                                                  \
            }                                                                             \
            prefix##_tls_failing = 1;                                                     \
            pfm_panic("include/tls_impl", 140);                                           \
        }                                                                                 \
        __atomic_store_n(&prefix##_tls_created, 1, __ATOMIC_RELAXED);                     \
        return (block_type *)b_;                                                          \
    }                                                                                     \
    int prefix##_tls_in_use(void) { return __atomic_load_n(&prefix##_tls_created, __ATOMIC_RELAXED); } \
    KORVID_EXTERN_C_END

#endif
