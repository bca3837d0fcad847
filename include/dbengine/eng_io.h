/* The engine's one gate to files: every open, close, read, write, sync and
   truncate of engine files goes through these calls, which sit over the nt
   library's file calls. Tests can make the n-th operation of a kind fail,
   come up short, or end the process. */
#ifndef DBENGINE_ENG_IO_H
#define DBENGINE_ENG_IO_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

/* Returns a descriptor or -1 with errno. O_CLOEXEC is always added; O_CREAT
   creates with the given permission. Only a regular file is opened (EISDIR,
   ENXIO for other kinds), and never through a symbolic link (ELOOP): not at
   the last component, nor, for a relative name, on the way to it from the
   working directory. */
int eio_open(const char *path, int flags, int perm);
/* eio_open outside the test fault plan: for the files kept beside the
   database, which obey the same rules. */
int eio_open_own(const char *path, int flags, int perm);
int eio_close(int fd);
/* Positioned transfers: bytes moved, or -1 with errno. A short count (end of
   file, full disk) is not an error here; a read that fails part-way is one. */
ssize_t eio_read_at(int fd, int64_t offset, void *buf, size_t len);
/* A write past the end of a mapped file first gives the bytes before it
   storage (no hole is left); when that finds no room nothing is written
   (0, errno ENOSPC). */
ssize_t eio_write_at(int fd, int64_t offset, const void *buf, size_t len);
/* Several buffers to consecutive bytes from `offset`, in one system call (more
   only when the kernel moves fewer bytes); one write operation for the fault
   plan and the observer (total length). At most 1024 buffers. */
struct iovec;
ssize_t eio_writev_at(int fd, int64_t offset, const struct iovec *iov, int count);
int eio_sync(int fd);                       /* 0 or -1 with errno */
/* Syncs several files side by side (one thread each but the first): each
   counts as one sync operation for the fault plan, in order. errs[i] gets 0 or
   the errno of fds[i]; 0 when every sync succeeded, else -1. A file after the
   first that holds only overwrites below the length of its last sync here
   (which found it without holes), on the first file's device and a file
   system that overwrites in place, is written out and covered by the first
   file's fdatasync instead of a flush of its own. */
int eio_sync_many(const int *fds, int n, int *errs);

/* A read-only shared mapping of a file: `len` bytes (the file's length when
   last looked at) may be read from `base`; `reserved` bytes of address space
   are held so the file can grow under the mapping. Nothing beyond `len` is
   ever touched, so a mapping never faults past the end of its file as long as
   the file is not cut while mapped (whoever truncates unmaps first). */
struct eio_map {
    void *base = nullptr;
    size_t len = 0;
    size_t reserved = 0;
    int fd = -1;
    void *wbase = nullptr;  /* writable view, made by the first eio_write_mapped */
};
/* Looks at the file's length and maps it, or only extends `len` when the
   reserve covers it: 0, or -1 with errno (the mapping is then dropped).
   A mapped file is taken to change length only through this descriptor
   while it stays mapped: from here its length is tracked (eio_known_size). */
int eio_map_file(int fd, eio_map *m);
/* Drops the mapping and stops tracking the length (growth noted stays due). */
void eio_unmap(eio_map *m);
/* The file's length as this process made it through fd (every write and
   truncation through here counted), or -1 when fd is not mapped. Growth noted
   with eio_grow_later but not made yet is not part of it. */
int64_t eio_known_size(int fd);
/* Notes that the file must become at least `length` bytes long (the bytes
   added read as zeros), for a tracked fd whose known size is shorter: the
   growth is made by a write that reaches that length, or by eio_grow_now.
   Closing and syncing the descriptor make it first. */
void eio_grow_later(int fd, int64_t length);
/* Makes noted growth of fd real (one write operation for the fault plan and
   the observer: the bytes added, from the old end): 0, or -1 with errno
   (ENOSPC: only part was added); the growth stays due after a failure. */
int eio_grow_now(int fd);
/* Writes len bytes at offset as a store into a writable view of the file's
   mapping instead of a system call, when the mapping covers them, the file
   already holds them with no hole before them, and no fault other than a
   kill point is planned for writes: len (counted and observed like
   eio_write_at), or -2 with nothing done when that does not hold (write
   them with eio_write_at then). A process killed during the store may
   leave those bytes part written, as a torn write would. */
ssize_t eio_write_mapped(int fd, eio_map *m, int64_t offset, const void *buf, size_t len);
/* A read of bytes the mapping covers is a copy from it, counted and faulted
   like eio_read_at; other reads are eio_read_at. */
ssize_t eio_read_mapped(int fd, const eio_map *m, int64_t offset, void *buf, size_t len);
int eio_truncate(int fd, int64_t length);   /* 0 or -1 with errno */
int64_t eio_size(int fd);                   /* length or -1 with errno */
int eio_unlink(const char *path);           /* 0 or -1 with errno */
int eio_rename(const char *from, const char *to); /* 0 or -1 with errno */
int64_t eio_time(void);                     /* seconds since 1970 */

/* Fault injection (tests). Counts every operation of each kind since the last
   eio_fault_reset; when the n-th (1-based) operation of the kind is reached the
   fault fires once (or, with `sticky`, on every later one as well). */
enum eio_op { EIO_OP_READ = 0, EIO_OP_WRITE = 1, EIO_OP_SYNC = 2, EIO_OP_OPEN = 3, EIO_OP_COUNT = 4 };
enum eio_fault {
    EIO_FAULT_NONE = 0,
    EIO_FAULT_FAIL = 1,   /* returns -1 with errno = err */
    EIO_FAULT_SHORT = 2,  /* read/write moves only half (rounded down) of the bytes */
    EIO_FAULT_EXIT = 3,   /* _exit(err) before the operation: a crash at that point */
    EIO_FAULT_PARTIAL = 4 /* read/write moves half the bytes, then the system call fails with err */
};
void eio_fault_set(eio_op op, long nth, eio_fault kind, int err, bool sticky);
void eio_fault_reset(void);                 /* clears faults and counters */
long eio_op_count(eio_op op);               /* operations of the kind since the reset */

/* Optional observer of every write (file descriptor, offset, length) before it
   runs; tests use it to stop the process at chosen writes. nullptr removes it. */
typedef void (*eio_write_observer)(int fd, int64_t offset, size_t len);
void eio_set_write_observer(eio_write_observer obs);
/* The same for every sync (file descriptor), before it runs. */
typedef void (*eio_sync_observer)(int fd);
void eio_set_sync_observer(eio_sync_observer obs);

#endif
