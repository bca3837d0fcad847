/* System utilities: this host's name and id, address lookups under the
 * QVEL_IP_VERSION switch, socket-address helpers, a connected loopback
 * socket pair, descriptor inheritance, names of users and groups, the
 * file-creation mask, the command shell and a platform description. */
#ifndef KS_SYSUTL_H
#define KS_SYSUTL_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <netdb.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "korvid_export.h"
#include "ks/credutl.h"

KORVID_EXTERN_C_BEGIN

/* The library's own address families. */
#define SYSUTL_KS_AF_UNSPEC 0
#define SYSUTL_KS_AF_INET 1
#define SYSUTL_KS_AF_INET6 2

/* Result of a lookup that gave no error but no address. */
#define SYSUTL_NO_ADDRESS 11003

#define SYSUTL_HOST_CANON_SIZE 256
#define SYSUTL_NAME_SIZE 256
#define SYSUTL_SHELL_PATH_SIZE 1024
#define SYSUTL_SHELL_NAME_SIZE 256

/* Name types of the name functions. */
#define SYSUTL_NAME_SHORT 1
#define SYSUTL_NAME_QUALIFIED 2
#define SYSUTL_NAME_CONTEXT 3
#define SYSUTL_NAME_FULL 4
#define SYSUTL_NAME_SHORT_PLUS 5
#define SYSUTL_NAME_QUALIFIED_PLUS 6
#define SYSUTL_NAME_QUALIFIED_PLUS2 7

/* The sysutl lock (recursive): host, shell and name-type caches; held
 * for the whole of a process spawn. */
KORVID_EXPORT void sysutl_lock(void);
KORVID_EXPORT void sysutl_unlock(void);

/* Host and addresses. */
KORVID_EXPORT const char *sysutl_myhostname(void);
KORVID_EXPORT uint32_t sysutl_myhostid(void);
KORVID_EXPORT int sysutl_host_canonical(const char *host, char *buffer);
KORVID_EXPORT int sysutl_host_addr(const char *host, const char *service, int socktype,
                                   struct addrinfo **list);
KORVID_EXPORT int sysutl_host_addr_numeric(const char *host, struct addrinfo **list);
KORVID_EXPORT int sysutl_host_name(const struct sockaddr *address, size_t host_size, char *host,
                                   size_t service_size, char *service);
KORVID_EXPORT int sysutl_host_numeric(const struct sockaddr *address, size_t host_size, char *host,
                                      size_t service_size, char *service);
KORVID_EXPORT char *sysutl_sockaddr_to_str(const struct sockaddr *address, size_t size, char *buffer);
KORVID_EXPORT int sysutl_is_addr_v4mapped(const struct sockaddr *address);
KORVID_EXPORT int sysutl_get_v4mapped_addr(const struct sockaddr *address, uint8_t out[4]);
KORVID_EXPORT void sysutl_set_ipv4_as_ipv6mapped(const struct sockaddr *ipv4, struct sockaddr *ipv6);
KORVID_EXPORT int sysutl_copy_sockaddr(struct sockaddr *out, const struct sockaddr *in);
KORVID_EXPORT int sysutl_sockaddr_equal(const struct sockaddr *a, const struct sockaddr *b);
KORVID_EXPORT int sysutl_sockaddr_host_equal(const struct sockaddr *a, const struct sockaddr *b);
KORVID_EXPORT size_t sysutl_sockaddr_size(const struct sockaddr *address);
/* The port in network byte order. */
KORVID_EXPORT int sysutl_sockaddr_set_port(struct sockaddr *address, uint16_t port);
KORVID_EXPORT int sysutl_sockaddr_get_port(const struct sockaddr *address, uint16_t *port);
KORVID_EXPORT int sysutl_sockaddr_any_init(int family, struct sockaddr *out);
KORVID_EXPORT int sysutl_sockaddr_loopback_init(int family, struct sockaddr *out);
KORVID_EXPORT int sysutl_sa_family_to_ks_addrfamily(int family);
KORVID_EXPORT int sysutl_ks_addrfamily_to_sa_family(int family);

/* Sockets and descriptors. sysutl_pipe: pair[0] the accepted socket,
 * pair[1] the connecting one (non-blocking); the one a child must not
 * inherit (pair[1] for direction 0, pair[0] for 1) is close-on-exec. */
KORVID_EXPORT int sysutl_pipe(int direction, int pair[2]);
KORVID_EXPORT int sysutl_pipe_close(int socket);
KORVID_EXPORT int sysutl_accept(int socket, struct sockaddr *address, socklen_t *length);
KORVID_EXPORT int sysutl_set_socket_nonblocking(int socket, int flag);
KORVID_EXPORT int sysutl_set_cloexec_other(int handle, int flag);
KORVID_EXPORT int sysutl_set_cloexec_file(int descriptor, int flag);
KORVID_EXPORT int sysutl_fd_set_popcount(const fd_set *set);
KORVID_EXPORT int sysutl_get_max_fds(void);
KORVID_EXPORT int64_t sysutl_sock_port_uniquifier(void);

/* Users and groups. Names come back in the calling thread's buffers. */
KORVID_EXPORT void sysutl_myusid(credutl_sid_t *out);
KORVID_EXPORT void sysutl_mygsid(credutl_sid_t *out);
KORVID_EXPORT int sysutl_user_to_usid(const char *name, int quiet, credutl_sid_t *out);
KORVID_EXPORT int sysutl_user_to_gsid(const char *name, int quiet, credutl_sid_t *out);
KORVID_EXPORT int sysutl_group_to_gsid(const char *name, int quiet, credutl_sid_t *out);
KORVID_EXPORT const char *sysutl_usid_to_user(const credutl_sid_t *sid, int name_type, int *found);
KORVID_EXPORT const char *sysutl_gsid_to_group(const credutl_sid_t *sid, int name_type, int *found);
KORVID_EXPORT const char *sysutl_myloginname(void);
KORVID_EXPORT const char *sysutl_mygroupname(void);
KORVID_EXPORT const char *sysutl_myfullname(void);
KORVID_EXPORT const char *sysutl_user_to_fullname(const char *name);
KORVID_EXPORT int sysutl_get_homedir(const char *name, size_t size, char *buffer);

/* Files, mask, shell, platform. */
KORVID_EXPORT int sysutl_fsync(int descriptor);
KORVID_EXPORT int sysutl_fsync_fptr(FILE *stream);
/* Records the process mask as the library starts (once). */
KORVID_EXPORT void sysutl_record_umask(void);
KORVID_EXPORT int sysutl_get_umask(mode_t *out);
KORVID_EXPORT int sysutl_initialize_umask(int merge, mode_t mask);
/* On success (0) the umask lock stays held until sysutl_restore_umask. */
KORVID_EXPORT int sysutl_set_umask(mode_t mask);
KORVID_EXPORT void sysutl_restore_umask(void);
/* The shell: SHELL when it fits, else /bin/sh; the flag is "-c". */
KORVID_EXPORT int sysutl_get_shell_info(const char **path, const char **name, const char **flag,
                                       int force_default);
KORVID_EXPORT char *sysutl_platform_description(char *buffer, size_t size);

struct imsg_msg_table;
KORVID_EXPORT const struct imsg_msg_table *_sysutl_ks_msg_table_adr(void);

KORVID_EXTERN_C_END

#ifdef __cplusplus
/* Sets the file-creation mask for a scope; ok() tells whether it was set,
 * and the previous mask comes back when the scope ends. */
class sysutl_umask_scope {
public:
    explicit sysutl_umask_scope(mode_t mask) : set_(sysutl_set_umask(mask) == 0) {}
    ~sysutl_umask_scope()
    {
        if (set_)
            sysutl_restore_umask();
    }
    sysutl_umask_scope(const sysutl_umask_scope &) = delete;
    sysutl_umask_scope &operator=(const sysutl_umask_scope &) = delete;
    bool ok() const { return set_; }

private:
    bool set_;
};
#endif

#endif
