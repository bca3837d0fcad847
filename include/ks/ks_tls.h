/* The ks library's per-thread block (see tls_impl.h): 155752 bytes, zero
 * filled when created, one member group per module.
 *
 * A module reaches its group through ks_tls_get()->group (e.g.
 * ks_tls_get()->date.scratch). Groups of modules
 * other than the message layer are scratch space laid out by their module:
 * cast `scratch` to the module's own record (static_assert that it fits;
 * it is 8-byte aligned). Heap texts a module keeps in its group go in
 * `heap[]`, allocated with stg_malloc: the block's clean-up routines release
 * them with stg_free when the thread ends (dates, file copying and system
 * utilities, as the clean-up list orders them; the other groups' heap[] are
 * released after those). */
#ifndef KS_KS_TLS_H
#define KS_KS_TLS_H

#include <stddef.h>

#include "tls_impl.h"

#define KS_TLS_SIZE 155752
#define KS_TLS_HEAP_SLOTS 4

/* The scratch group of one module, by size. */
#define KS_TLS_GROUP_TYPE(bytes)                 \
    typedef struct ks_tls_group_##bytes {        \
        alignas(8) unsigned char scratch[bytes]; \
        void *heap[KS_TLS_HEAP_SLOTS];           \
    } ks_tls_group_##bytes;
KS_TLS_GROUP_TYPE(4096)
KS_TLS_GROUP_TYPE(8192)
KS_TLS_GROUP_TYPE(16384)

struct ks_tls_imsg {
    char prefix_format[128];    /* prefix format being built */
    char snprintf_prefix[128];  /* prefix text of imsg_snprintf_type */
    char *catalog_text;         /* copy of the last catalogue text (heap) */
    char errtext_work[1024];    /* error-text work buffer */
    char errtext_result[256];   /* error-text result buffer */
    char *app_name;             /* copy of the application name (heap) */
    char timestamp[32];
};

struct ks_tls {
    union {
        struct {
            void *tls_reserved; /* the thread layer's allocator word */
            struct ks_tls_imsg imsg;
            ks_tls_group_4096 date;
            ks_tls_group_16384 strutl;
            ks_tls_group_8192 fmt; /* message formatting, lists, text width */
            ks_tls_group_4096 encoding;
            ks_tls_group_4096 clp;
            ks_tls_group_16384 credutl; /* credentials and account names */
            ks_tls_group_16384 pname;   /* pathname utilities */
            ks_tls_group_16384 fileutl; /* file utilities and file copying */
            ks_tls_group_16384 sysutl;
            ks_tls_group_4096 rpc;
            ks_tls_group_8192 misc; /* any other module */
        };
        unsigned char ks_tls_bytes[KS_TLS_SIZE];
    };
};
static_assert(sizeof(struct ks_tls) == KS_TLS_SIZE, "ks thread block size");

TLS_IMPL_DECLARE(ks, struct ks_tls)

#endif
