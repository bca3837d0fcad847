/* Message channels: the stand-in for message-mode named pipes and for each
 * half of a device exchange. A message is a 32-bit length (host order; both
 * ends are on one machine) followed by that many bytes, over a SOCK_STREAM
 * socket at an object name (platform/objname.h). Peers must run as the same
 * user. Writes never raise SIGPIPE. Every blocking wait also watches the
 * channel's shutdown descriptor (when set) and its time-out; the time-out
 * bounds each read or write call as a whole, whatever the message's size.
 *
 * A pipe name is a socket file in the user's private directory: a listen
 * replaces a file whose socket is gone, and a listener's close removes the
 * file it bound unless another listener has taken the name since. Another
 * process of the user that checks, replaces or removes a file there at the
 * same time waits for a lock file, ".lock", in that directory.
 *
 * Results: 0 success; PLATFORM_MORE_DATA (read only: the buffer is full and
 * the rest of the message follows on the next read); otherwise an errno value:
 *   EPIPE        the peer closed the channel (also in the middle of a message)
 *   ECANCELED    the shutdown descriptor became readable
 *   ETIMEDOUT    the time-out passed
 *   EADDRINUSE   listen: another live listener owns the name
 *   EPERM, EACCES, ENOTDIR  a pipe's directory is not the user's own, or
 *                is open to others (platform_object_dir)
 *   EBUSY        listen: the pipe directory's lock stayed held for 5 seconds
 *   EEXIST       listen: a file that is not a socket holds the pipe's name
 *   ENOENT       connect: nobody listens on the name
 *   EAGAIN       connect: the listener's queue of unaccepted clients stayed
 *                full for 2 seconds (the name is busy)
 *   EACCES       the peer runs as another user
 *   EMSGSIZE     write: the message is longer than a 32-bit length
 *   EPROTO       the channel is out of step (below)
 * A time-out or shutdown that ends a wait before any byte of a length word
 * or message went through leaves the channel usable. One that ends it after
 * part of one went through (a peer that stalls inside a message) leaves the
 * byte stream out of step: the channel is marked broken, and every later
 * read and write fails with EPROTO until it is closed. */
#ifndef KORVID_PLATFORM_MSGCHAN_H
#define KORVID_PLATFORM_MSGCHAN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Not an errno value: a partial message was read. */
#define PLATFORM_MORE_DATA (-1)

/* Largest message a channel carries. */
#define PLATFORM_MSG_MAX 0xFFFFFFFFu

typedef struct platform_chan {
    int fd;             /* connected socket, -1 when closed */
    int shutdown_fd;    /* descriptor watched by every wait, -1 for none */
    int timeout_ms;     /* time-out of each wait, -1 for none */
    uint64_t pending;   /* bytes of the current message not yet read */
    int in_message;     /* a partial message is being read */
    int broken;         /* framing lost: reads and writes fail with EPROTO */
} platform_chan_t;

typedef struct platform_listener {
    int fd;             /* listening socket, -1 when closed */
    int shutdown_fd;
    int timeout_ms;
    unsigned refused;   /* peers of another user refused so far */
} platform_listener_t;

/* Server side: bind and listen on the object name (a pipe's private
 * directory is created when missing). */
int platform_listen(const char *name, platform_listener_t *lst);
/* Waits for one client and gives its channel (inheriting the listener's
 * shutdown descriptor and time-out). A client of another user is closed
 * and counted in lst->refused, and the wait goes on within the same
 * deadline. */
int platform_accept(platform_listener_t *lst, platform_chan_t *chan);
/* Closes the listener; a pipe's socket file goes with it when it is still
 * the one this listener bound (not in a forked child). */
void platform_listener_close(platform_listener_t *lst);

/* Client side: connect to the object name. A listener of another user is
 * refused with EACCES. */
int platform_connect(const char *name, platform_chan_t *chan);

/* Sets the shutdown descriptor (-1: none) and time-out (-1: none). */
void platform_chan_set_wait(platform_chan_t *chan, int shutdown_fd, int timeout_ms);

/* Writes one message. */
int platform_chan_write(platform_chan_t *chan, const void *data, size_t len);
/* Writes one message gathered from two parts (a header and a body). */
int platform_chan_write2(platform_chan_t *chan, const void *a, size_t alen, const void *b, size_t blen);
/* Writes count messages (count at most PLATFORM_MSGS_MAX) as one gathered
 * write: the reader sees them as count messages, the writer pays one wake-up
 * of the reader instead of one per message. */
#define PLATFORM_MSGS_MAX 8
typedef struct platform_msg {
    const void *data;
    size_t len;
} platform_msg_t;
int platform_chan_write_msgs(platform_chan_t *chan, const platform_msg_t *msgs, size_t count);

/* Reads up to size bytes of the next message (or of the rest of the current
 * one) into buf and stores the count in *got. Returns 0 at the end of the
 * message, PLATFORM_MORE_DATA when bytes remain. */
int platform_chan_read(platform_chan_t *chan, void *buf, size_t size, size_t *got);

/* Reads the whole next message into a new malloc'ed buffer (free with
 * free(); an empty message gives a non-null buffer of length 0). A message
 * longer than max bytes is discarded and gives EMSGSIZE. */
int platform_chan_read_alloc(platform_chan_t *chan, size_t max, void **buf, size_t *len);

/* Reads, without waiting, what has arrived of the next message into buf
 * (size bytes). *have is the count of the message's bytes already in buf:
 * 0 for a new message, then kept by the caller between calls together with
 * buf. Returns 0 when the whole message is in buf (*have its length),
 * PLATFORM_MORE_DATA when buf is full and the message goes on (the rest
 * stays unread), EAGAIN when more bytes are still to come, EPIPE when the
 * peer closed, else an errno value (EINVAL for a *have beyond size, or
 * non-zero between messages). It never blocks; a length word that has
 * arrived only in part stays in the socket, and after any result the
 * channel can go on with platform_chan_read (a PLATFORM_MORE_DATA leaves
 * the rest of the message to it or to platform_chan_skip). */
int platform_chan_read_nowait(platform_chan_t *chan, void *buf, size_t size, size_t *have);

/* Discards the rest of a partly read message. */
int platform_chan_skip(platform_chan_t *chan);

/* Ends both directions of the channel without closing its descriptor: a
 * wait on it in another thread ends (EPIPE), and later writes fail. */
void platform_chan_shutdown(platform_chan_t *chan);

void platform_chan_close(platform_chan_t *chan);

#ifdef __cplusplus
}
#endif

#endif
