// Catalogue tables of the tbs library and the status-to-row table.
#ifndef TBS_MSGS_H
#define TBS_MSGS_H

#include <stdint.h>

#include "ks/imsg.h"
#include "tbs/tbs_status.h"

struct tbs_status_row {
    int32_t status;
    int32_t row;
};

// The statuses with a text of their own in set 1, in rising order.
extern const tbs_status_row tbs_status_rows[];
extern const int tbs_status_row_count;

// Rows of set 1 used by the library's own code.
enum {
    TBS_ROW_STRING_BUFFER_TOO_SMALL = 45,
    TBS_ROW_OPERATION_FAILED = 46,
    TBS_ROW_UNRECOGNIZED_STATUS = 108,
};

// Rows of set 3.
enum {
    TBS_ROW3_FTYPE_BLOCK = 5,
    TBS_ROW3_FTYPE_CHAR = 6,
    TBS_ROW3_FTYPE_DIR = 7,
    TBS_ROW3_FTYPE_PIPE = 8,
    TBS_ROW3_FTYPE_SYMLINK = 9,
    TBS_ROW3_FTYPE_NULL = 10,
    TBS_ROW3_FTYPE_FILE = 11,
    TBS_ROW3_FTYPE_OTHER = 12,
    TBS_ROW3_UUID_CREATE = 24,
};

#define tbs_msg_print_set1(kind, row, ...) imsg_print((kind), _tbs_cmsg_tbs_msg_table_adr(), (row), ##__VA_ARGS__)
#define tbs_msg_print_set3(kind, row, ...) imsg_print((kind), _tbs_tbs_msg_table_adr(), (row), ##__VA_ARGS__)

#endif
