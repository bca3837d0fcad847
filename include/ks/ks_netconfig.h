/* Transport selection of the RPC layer: the built-in transport table, network
 * types and NETPATH, socket descriptions, buffer sizes, the per-thread
 * creation error, local port binding and the RPC layer's warning printers. */
#ifndef KS_KS_NETCONFIG_H
#define KS_KS_NETCONFIG_H

#include <sys/socket.h>

#include "korvid_export.h"
#include "ks/ks_rpc_msg.h"
#include "ks/ks_svc.h"

KORVID_EXTERN_C_BEGIN

#define KS_NC_TPI_CLTS 1
#define KS_NC_TPI_COTS 2
#define KS_NC_TPI_COTS_ORD 3
#define KS_NC_TPI_RAW 4
#define KS_NC_VISIBLE 0x1

typedef struct ks_netconfig {
    const char *nc_netid;
    unsigned long nc_semantics;
    unsigned long nc_flag;
    const char *nc_protofmly;
    const char *nc_proto;
    const char *nc_device;
    unsigned long nc_nlookups;
    char **nc_lookups;
} ks_netconfig;

/* Network types. */
enum {
    KS_NETTYPE_NETPATH = 1,
    KS_NETTYPE_VISIBLE = 2,
    KS_NETTYPE_CIRCUIT_V = 3,
    KS_NETTYPE_DATAGRAM_V = 4,
    KS_NETTYPE_CIRCUIT_N = 5,
    KS_NETTYPE_DATAGRAM_N = 6,
    KS_NETTYPE_TCP = 7,
    KS_NETTYPE_UDP = 8
};

typedef struct ks_sockinfo {
    int si_af;
    int si_socktype;
    int si_proto;
    int si_alen;
} ks_sockinfo;

typedef struct ks_rpc_createerr {
    int cf_stat; /* enum ks_clnt_stat */
    ks_rpc_err cf_error;
} ks_rpc_createerr;

/* Table entries are never copied; releasing one does nothing. */
KORVID_EXPORT ks_netconfig *ks_getnetconfigent(const char *netid);
KORVID_EXPORT void ks_freenetconfigent(ks_netconfig *nconf);
/* A cursor over the four entries. */
KORVID_EXPORT void *ks_setnetconfig(void);
KORVID_EXPORT ks_netconfig *ks_getnetconfig(void *handle);
KORVID_EXPORT int ks_endnetconfig(void *handle);

/* 0 when the name selects nothing; an absent or empty name is "netpath". */
KORVID_EXPORT int ks_rpc_nettype(const char *name);
/* The entries a network type selects, in order. */
KORVID_EXPORT void *ks_rpc_setconf(const char *nettype);
KORVID_EXPORT ks_netconfig *ks_rpc_getconf(void *handle);
KORVID_EXPORT void ks_rpc_endconf(void *handle);
/* The first "inet" entry with protocol "udp" or "tcp". */
KORVID_EXPORT ks_netconfig *ks_rpc_getconfip(const char *proto);

KORVID_EXPORT u_int ks_rpc_get_t_size(int af, int proto, int size);
KORVID_EXPORT int ks_rpc_fd2sockinfo(int fd, ks_sockinfo *si);
KORVID_EXPORT int ks_rpc_nconf2sockinfo(const ks_netconfig *nconf, ks_sockinfo *si);
/* A close-on-exec socket for the entry, or -1. */
KORVID_EXPORT int ks_rpc_nconf2fd(const ks_netconfig *nconf);

KORVID_EXPORT ks_rpc_createerr *ks_rpc_get_createerr(void);

/* Binds the socket to the next port of the process's port sequence
 * (49152..65535). address and peer may be null; 0 or -1 with errno. */
KORVID_EXPORT int ks_bindresvport(int fd, struct sockaddr_in *address, const struct sockaddr *peer);
KORVID_EXPORT int ks_bindresvport_sa(int fd, struct sockaddr *address, const struct sockaddr *peer);

/* Text and a newline on standard error; ks_warn adds ":" and the text of
 * errno. */
KORVID_EXPORT void ks_warnx(const char *format, ...) __attribute__((format(printf, 1, 2)));
KORVID_EXPORT void ks_warn(const char *format, ...) __attribute__((format(printf, 1, 2)));

KORVID_EXTERN_C_END

#endif
