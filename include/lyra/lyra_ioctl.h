/* lyra client library: the driver's two control devices, one shared handle
 * per device with an open count, and driver commands sent as the 44-byte
 * command block through one device I/O control code.
 *
 * Exchange buffer. The block and every region that its pointer words (and
 * the pointer words of the command-specific record) name travel together in
 * one buffer: the block at offset 0, the regions after it. A pointer word
 * holds the offset of its region in that buffer (0: none). The driver
 * returns the whole buffer, which is copied back to the caller. */
#ifndef KORVID_LYRA_IOCTL_H
#define KORVID_LYRA_IOCTL_H

#include <stddef.h>
#include <stdint.h>

#include "korvid_export.h"
#include "ks/imsg.h"

KORVID_EXTERN_C_BEGIN

/* Control devices by index. */
#define LYRA_DYVWROOT 0 /* dynamic: "\\.\lyra_specdev" */
#define LYRA_AUVWROOT 1 /* automatic: "\\.\lyra_rspecdev" */
#define LYRA_NDEVICES 2

/* DeviceIoControl code of every command: device type 9, function 3000,
 * buffered, read access. */
#define LYRA_CONTROL_CODE 0x96EE0u

/* Command numbers the system sends. */
#define LYRA_CMD_XSTAT 2
#define LYRA_CMD_IOINVAL 5
#define LYRA_CMD_MKVIEWTAG 7
#define LYRA_CMD_RMVIEWTAG 8
#define LYRA_CMD_GET_VIEWTAG_DIR 11
#define LYRA_CMD_GET_VXSUFFIX 20
#define LYRA_CMD_MOUNT 36
#define LYRA_CMD_UNMOUNT 37
#define LYRA_CMD_MAX 65

/* Byte offsets of the command block's words (little-endian 32-bit). */
#define LYRA_MCB_SIZE 44
#define LYRA_MCB_CMD 0
#define LYRA_MCB_ARG 4
#define LYRA_MCB_PN1 8   /* descriptor: pointer, length, size */
#define LYRA_MCB_PN2 20
#define LYRA_MCB_RECSIZE 32
#define LYRA_MCB_RECPTR 36
#define LYRA_MCB_STATUS 40
#define LYRA_DESC_SIZE 12

/* A text descriptor as the driver sees it: pointer word, length, size
 * (length + 1). A length of 0 means absent. */
typedef struct lyra_desc {
    uint32_t ptr;
    uint32_t len;
    uint32_t size;
} lyra_desc_t;

/* The command block in memory; lyra_mcb_put/lyra_mcb_get convert it to and
 * from the 44 wire bytes. */
typedef struct lyra_mcb {
    uint32_t cmd;
    uint32_t arg;
    lyra_desc_t pn1;
    lyra_desc_t pn2;
    uint32_t rec_size;
    uint32_t rec_ptr;
    uint32_t status;
} lyra_mcb;

/* The exchange buffer. */
typedef struct lyra_xbuf {
    unsigned char *data;
    uint32_t len;
    uint32_t cap;
} lyra_xbuf_t;

/* A zeroed block of LYRA_MCB_SIZE bytes; 0 or ENOMEM. */
KORVID_EXPORT int lyra_xbuf_init(lyra_xbuf_t *xb);
KORVID_EXPORT void lyra_xbuf_free(lyra_xbuf_t *xb);
/* Appends n bytes (zeros when src is null) at the next 4-byte boundary and
 * returns their offset; 0 when out of memory or past 32-bit offsets. */
KORVID_EXPORT uint32_t lyra_xbuf_add(lyra_xbuf_t *xb, const void *src, uint32_t n);
/* Appends a NUL-terminated text and fills its descriptor {offset, length,
 * length + 1}; a null or empty text gives the absent descriptor {0, 0, 0}.
 * Returns 0 or ENOMEM. */
KORVID_EXPORT int lyra_xbuf_add_text(lyra_xbuf_t *xb, const char *text, lyra_desc_t *desc);
/* Little-endian words and descriptors at an offset (the caller keeps them
 * inside the buffer). */
KORVID_EXPORT void lyra_xbuf_put32(lyra_xbuf_t *xb, uint32_t off, uint32_t value);
KORVID_EXPORT uint32_t lyra_xbuf_get32(const lyra_xbuf_t *xb, uint32_t off);
KORVID_EXPORT void lyra_xbuf_put_desc(lyra_xbuf_t *xb, uint32_t off, const lyra_desc_t *desc);
KORVID_EXPORT void lyra_mcb_put(lyra_xbuf_t *xb, const lyra_mcb *mcb);
KORVID_EXPORT void lyra_mcb_get(const lyra_xbuf_t *xb, lyra_mcb *mcb);

/* Handle record of an open control device. */
typedef struct lyra_handle {
    void *fhandle; /* the device, null when closed */
    int vrtype;    /* device index */
} lyra_handle_t;

KORVID_EXPORT lyra_handle_t *lyra_view_root_open_type(int vrtype, int *status);
KORVID_EXPORT int lyra_view_root_close_type(int vrtype, lyra_handle_t *handle);
KORVID_EXPORT lyra_handle_t *lyra_view_root_open_sil_type(int vrtype, int *status, int silent);
KORVID_EXPORT lyra_handle_t *lyra_view_root_open_no_inherit_type(int vrtype, int *status);
KORVID_EXPORT lyra_handle_t *lyra_view_root_open_any(int *status, int silent);
KORVID_EXPORT int lyra_view_root_close_any(lyra_handle_t *handle);
KORVID_EXPORT lyra_handle_t *lyra_view_root_open(int *status);
KORVID_EXPORT int lyra_view_root_close(lyra_handle_t *handle);
KORVID_EXPORT lyra_handle_t *lyra_view_root_open_sil(int *status, int silent);
KORVID_EXPORT lyra_handle_t *lyra_view_root_open_no_inherit(int *status);

/* A pathname descriptor in the caller's memory (text null or len 0: absent). */
typedef struct lyra_pname {
    const char *text;
    uint32_t len;
    uint32_t size;
} lyra_pname_t;

/* Offset in the exchange buffer of byte k of lyra_cmd's record area. */
#define LYRA_REC_OFFSET LYRA_MCB_SIZE
#define LYRA_REC_PTR(k) ((uint32_t)(LYRA_REC_OFFSET + (k)))

/* Sends one command. pnames: two pathname descriptors, or null for none.
 * The record area is rec_extent bytes at rec: the command-specific record
 * (its first rec_size bytes, the block's size word) followed by the regions
 * its pointer words name, which hold LYRA_REC_PTR(offset in the area). The
 * area is copied back after the exchange. On success *syserr is 0 and the
 * result and *drvstat are the driver's status word. When the exchange itself
 * fails, *syserr and errno hold the error and the result and *drvstat are -1. */
KORVID_EXPORT int lyra_cmd(lyra_handle_t *handle, int *syserr, int *drvstat, int cmd, uint32_t arg,
                           const lyra_pname_t *pnames, void *rec, uint32_t rec_size,
                           uint32_t rec_extent);

/* A text query (GET_VIEWTAG_DIR, GET_VXSUFFIX): a record of rec_size bytes
 * whose first descriptor names a zeroed result buffer of buf_size bytes,
 * sent with lyra_cmd and repeated while the exchange is interrupted. On a
 * driver status of 0 the text (cut at its first NUL and at the buffer's end)
 * is stored in *text, a new heap block (release with stg_free). Result,
 * *syserr and *drvstat as for lyra_cmd. */
KORVID_EXPORT int lyra_text_cmd(lyra_handle_t *handle, int *syserr, int *drvstat, int cmd, uint32_t rec_size,
                                uint32_t buf_size, char **text);

/* Sends a block that the caller has filled in its exchange buffer, in
 * place; the caller reads the driver status from the block. */
KORVID_EXPORT void lyra_mcb_cmd(lyra_handle_t *handle, lyra_xbuf_t *xb, int *syserr);

/* The name of a command number for tracing ("(invalid)" outside 1..65). */
KORVID_EXPORT const char *lyra_cmd_name(int cmd);

/* Message catalogue "lyra_lib". */
KORVID_EXPORT const imsg_msg_table *_lyra_lyra_msg_table_adr(void);

/* Version identification of the library. */
KORVID_EXPORT void libkorvidlyra_print_verid(void);

/* For tests: the open count and consecutive-failure count of an index. */
KORVID_EXPORT void lyra_get_counts(int vrtype, int *open_count, int *fail_count);

KORVID_EXTERN_C_END

#endif
