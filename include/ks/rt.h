/* Run loop of the ks library: timers ordered by due time and descriptor
 * handlers, served on the attached (main) thread by rt_run and rt_poll.
 *
 * Any thread may schedule, cancel, register and unregister; a change made
 * by another thread wakes a loop that is waiting. Routines are called on the
 * loop thread with the loop's lock released, so they may use every call of
 * this module. Results: 1 (or a pointer) on success, 0 (or null) on failure,
 * unless said otherwise. */
#ifndef KS_RT_H
#define KS_RT_H

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#include "korvid_export.h"

KORVID_EXTERN_C_BEGIN

typedef void (*rt_routine_t)(void *user_data);
typedef void (*rt_fd_routine_t)(int fd, void *user_data);

#define RT_EVENT_SCHEDULED 0x7ACE
#define RT_EVENT_DONE 0x8531

/* A timer. The caller may supply its storage (rt_sched_int). */
typedef struct rt_event {
    struct rt_event *next; /* next later event */
    struct rt_event *prev; /* previous event, null at the head */
    int64_t when_sec;      /* due time */
    int32_t when_usec;
    rt_routine_t routine;
    void *user_data;
    uint16_t tag;          /* RT_EVENT_SCHEDULED, else RT_EVENT_DONE */
    uint16_t caller_owned; /* 1: never put on the free list */
} rt_event;

/* A counted array of descriptors, the layout of a socket descriptor set. */
#define RT_FD_SETSIZE 1024
typedef struct rt_fd_set {
    uint32_t fd_count;
    int fd_array[RT_FD_SETSIZE];
} rt_fd_set;
typedef void (*rt_fd_set_routine_t)(rt_fd_set *ready, void *user_data);

/* Handler kinds: 0 read list A, 1 write, 2 exceptional condition, 3 read
 * list B, 4 write (the list of kind 1), 5 accepted and ignored. Descriptor
 * sets take kinds 0 to 2. */
#define RT_FD_READ 0
#define RT_FD_WRITE 1
#define RT_FD_EXCEPT 2
#define RT_FD_READ_B 3
#define RT_FD_WRITE_ALT 4
#define RT_FD_IGNORED 5

/* A list holds at most this many handlers; the next one is refused. */
#define RT_MAX_HANDLERS 1023

KORVID_EXPORT rt_event *rt_sched(rt_routine_t routine, void *user_data, long seconds);
KORVID_EXPORT rt_event *rt_sched_rel(rt_routine_t routine, void *user_data,
                                     const struct timeval *relative);
KORVID_EXPORT rt_event *rt_sched_abs(rt_routine_t routine, void *user_data,
                                     const struct timeval *absolute);
KORVID_EXPORT rt_event *rt_sched_int(rt_routine_t routine, void *user_data, long seconds,
                                     int ignored, void *storage, size_t storage_size);
/* 1 when the event was scheduled and is now cancelled; 0 when it had fired
 * or was cancelled already. */
KORVID_EXPORT int rt_unsched(rt_event *event);
KORVID_EXPORT rt_event *rt_resched(rt_event *event, long seconds);

KORVID_EXPORT int rt_handle_fd(int kind, rt_fd_routine_t routine, int fd, void *user_data);
KORVID_EXPORT int rt_unhandle_fd(int kind, int fd);
KORVID_EXPORT int rt_handle_fd_set(int kind, rt_fd_set_routine_t routine, rt_fd_set *set,
                                   void *user_data);
KORVID_EXPORT int rt_unhandle_fd_set(int kind, rt_fd_set *set);

/* Runs timers and handlers until rt_shutdown; returns then (and may be run
 * again). */
KORVID_EXPORT void rt_run(void);
/* One cycle over the descriptors with no wait; timers are not run. */
KORVID_EXPORT void rt_poll(void);
KORVID_EXPORT void rt_shutdown(void);
KORVID_EXPORT void rt_init(void);
KORVID_EXPORT int rt_fd_validate_max_fd(void);

struct imsg_msg_table;
KORVID_EXPORT const struct imsg_msg_table *_rt_ks_msg_table_adr(void);

KORVID_EXTERN_C_END

#endif
