/* The lock a server process holds on a lock file for as long as it serves:
 * an open-file-description write lock over the whole file, so the kernel
 * drops it when the holder dies. The holder's process id is kept in the
 * file as decimal text, for the message of the process that finds the lock
 * taken. */
#ifndef KS_SERVER_LOCK_H
#define KS_SERVER_LOCK_H

#include "korvid_export.h"

KORVID_EXTERN_C_BEGIN

/* Values of server_lock_set other than a cookie. */
#define SERVER_LOCK_HELD (-2)
#define SERVER_LOCK_ERROR (-1)

/* Takes the lock of path (the file is created, mode 0600, when missing).
 * Only a regular file with that one name is taken: a link at path, a file
 * with a second name or any other kind of file is SERVER_LOCK_ERROR (ELOOP,
 * EMLINK, ENXIO), and nothing is written to it.
 * Returns a cookie of 0 or more; SERVER_LOCK_HELD when another holder has
 * it (*owner_pid then gets its process id, 0 when the file does not tell);
 * SERVER_LOCK_ERROR on a system error, with errno kept. owner_pid may be
 * null. Only system calls: safe in a child between fork and exec. */
KORVID_EXPORT int server_lock_set(const char *path, int *owner_pid);
/* Releases the lock a cookie of server_lock_set stands for. 0, or -1 with
 * EINVAL when the cookie is not the lock of that path (nothing is then
 * closed). */
KORVID_EXPORT int server_lock_clear(const char *path, int cookie);

KORVID_EXTERN_C_END

#endif
