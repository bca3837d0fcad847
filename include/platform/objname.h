/* Kernel object names as AF_UNIX socket addresses.
 *
 * A pipe name ("\\.\pipe\x\y", "//./pipe/x/y", either separator) is a path
 * socket in a directory private to the user, since only the owner may open,
 * race or squat a pipe:
 *   $XDG_RUNTIME_DIR/korvid          when XDG_RUNTIME_DIR is an absolute path
 *   <home>/.korvid/run               otherwise (HOME when absolute, else the
 *                                    password database)
 * The directory must be owned by the effective user and have no access bits
 * for group or others; it is created mode 0700, with its missing parents
 * (also 0700), by platform_object_dir.
 * The socket's file name is flat, with no subdirectories: the root of
 * KORVID_OBJECT_ROOT (default "korvid"), "\pipe\", then the rest of the name,
 * every separator (also one in the root) written as "\", the Windows form:
 * "korvid\pipe\x\y". Names that differ only in their separators (or in the
 * case of "pipe") share a socket; any two others get different files. When
 * the path does not fit in sun_path the file name is "#" and 20 base-32
 * digits of a 128-bit hash of that text instead: the same for every process
 * that computes it, and never equal to an unhashed name (those always hold a
 * "\").
 *
 * Every other name (a device: "\\.\lyra_specdev", "\\.\lyra_lpc\<uuid>") is
 * an abstract address shared by all users: a NUL byte, the root, "/", then
 * the name with a leading "\\.\" dropped and every "\" turned into "/". */
#ifndef KORVID_PLATFORM_OBJNAME_H
#define KORVID_PLATFORM_OBJNAME_H

#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Default prefix of every object address. */
#define PLATFORM_OBJECT_ROOT_DEFAULT "korvid"

/* Fills *addr and *len with the address of the object name (no file system
 * change). Returns 0, EINVAL for a null or empty name (or a pipe name with
 * nothing after "pipe"), ENAMETOOLONG when it does not fit, ENOENT for a pipe
 * name when no private directory can be named (no runtime or home
 * directory). */
int platform_object_addr(const char *name, struct sockaddr_un *addr, socklen_t *len);

/* The printable form of the address into buf of size bytes: the socket's
 * path for a pipe name, root "/" rest (without the leading NUL) for an
 * abstract one. Returns 0 or the status of platform_object_addr. */
int platform_object_path(const char *name, char *buf, size_t size);

/* For a pipe name: checks the private directory its socket lives in, first
 * creating it (mode 0700, with missing parents) when create is set. 0 for
 * every other name. Returns 0, ENOENT (missing, create not set), EPERM
 * (another user owns it), EACCES (its mode is wider than 0700), ENOTDIR (not
 * a directory, or a symbolic link), or the errno of a failed call. */
int platform_object_dir(const char *name, int create);

/* One line for a user saying why the object name could not be listened on
 * or connected to (rc as returned by platform_listen or platform_connect):
 * the socket's address (its path, or "@" and the abstract name) and the
 * reason. Returns buf. */
const char *platform_object_explain(const char *name, int rc, char *buf, size_t size);

#ifdef __cplusplus
}
#endif

#endif
