/* Kernel object names: a Windows-style object name ("\\.\pipe\x",
 * "\\.\lyra_specdev", ...) maps to an abstract AF_UNIX socket address under
 * the prefix of KORVID_OBJECT_ROOT (default "korvid"). */
#ifndef KORVID_PLATFORM_OBJNAME_H
#define KORVID_PLATFORM_OBJNAME_H

#include <sys/socket.h>
#include <sys/un.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Default prefix of every object address. */
#define PLATFORM_OBJECT_ROOT_DEFAULT "korvid"

/* Fills *addr and *len with the abstract address of the object name:
 * a NUL byte, the root, "/", then the name with a leading "\\.\" (or "//./")
 * dropped and every "\" turned into "/".
 * Returns 0, EINVAL for a null or empty name, ENAMETOOLONG when it does not fit. */
int platform_object_addr(const char *name, struct sockaddr_un *addr, socklen_t *len);

/* The printable form of the address (root "/" rest, without the leading NUL)
 * into buf of size bytes. Returns 0 or the status of platform_object_addr. */
int platform_object_path(const char *name, char *buf, size_t size);

/* One line for a user saying why the object name could not be listened on
 * or connected to (rc as returned by platform_listen or platform_connect):
 * the socket's address and the reason. Returns buf. */
const char *platform_object_explain(const char *name, int rc, char *buf, size_t size);

#ifdef __cplusplus
}
#endif

#endif
