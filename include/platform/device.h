/* Devices: opening a device connects to its object name; an I/O control
 * exchange sends the control code and the input bytes as one message and
 * receives the output bytes as one message. Several threads may run
 * exchanges on one device at once (each uses a connection of its own).
 *
 * Wire form (both directions framed by platform/msgchan.h):
 *   request: u32 control code, then the input bytes
 *   reply:   u32 error (0, or an errno value the device reports), then the
 *            output bytes (present only when the error is 0)
 * A direct-output exchange (platform_dev_ioctl_direct):
 *   request: u32 control code, u64 buffer size, then the input bytes
 *   reply:   u32 error, then the bytes for the buffer: the output (error 0),
 *            or for EOVERFLOW the 4-byte size needed; none for other errors
 * Results are 0 or an errno value: ENOENT (no such device), EPIPE (the
 * device went away), ECANCELED (platform_dev_cancel), EOVERFLOW (the reply
 * did not fit the output buffer), EPROTO (a malformed reply, or an error word
 * above 4095, which is no errno value), or the error
 * the device reported. */
#ifndef KORVID_PLATFORM_DEVICE_H
#define KORVID_PLATFORM_DEVICE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct platform_dev platform_dev_t;

/* Opens the device of that object name ("\\.\lyra_specdev"). */
int platform_dev_open(const char *name, platform_dev_t **dev);

/* One exchange; *outlen receives the number of output bytes. */
int platform_dev_ioctl(platform_dev_t *dev, uint32_t code, const void *in, size_t inlen, void *out,
                       size_t outsize, size_t *outlen);

/* One exchange of a device whose output lands in the caller's input buffer
 * (a direct-output control code): the message carries the code, the buffer
 * size and the first inlen bytes of buf; the answer (an error word, then at
 * most size bytes) is written into buf and *outlen gets its length.
 * EOVERFLOW: the waiting reply does not fit; the first word of buf is then
 * the size it needs, and the reply stays queued for the next exchange.
 * EPROTO: an answer longer than size. EINVAL: inlen above size. Other
 * results as platform_dev_ioctl. */
int platform_dev_ioctl_direct(platform_dev_t *dev, uint32_t code, void *buf, size_t inlen, size_t size,
                              size_t *outlen);

/* Makes every running and later exchange on the device end with ECANCELED;
 * a later exchange sends nothing. */
void platform_dev_cancel(platform_dev_t *dev);

/* Closes the device; no exchange may be running. */
void platform_dev_close(platform_dev_t *dev);

#ifdef __cplusplus
}
#endif

#endif
