// The agent's two message catalogues: the program's (tna_bin, 6 rows, the
// frame's log lines) and the library's (tna_lib, 134 rows, the status
// messages of the operations). Rows are 0-based; their ids jump where
// messages were retired.
#ifndef ODFS_TARN_AGENT_TNAGENT_MSGS_H
#define ODFS_TARN_AGENT_TNAGENT_MSGS_H

#include "korvid_export.h"
#include "ks/imsg.h"

// Rows of tna_bin.
enum {
    TNA_BIN_USING_VIEW = 0,  // "Using view "%s", on host "%s"."
    TNA_BIN_NO_MEMORY = 1,
    TNA_BIN_ANOTHER_INSTANCE = 2,
    TNA_BIN_PREPARE_FAILED = 3,
    TNA_BIN_EXITING = 4,     // "Exiting, status = %d."
    TNA_BIN_INTERRUPTED = 5, // "Interrupted...exiting."
    TNA_BIN_ROWS = 6
};

// Rows of tna_lib named by the frame; the others are used by number.
enum {
    TNA_LIB_SERVER_INFO_INVALID = 4,
    TNA_LIB_VOB_REMOUNT_FAILED = 23,
    TNA_LIB_SHUTTING_DOWN = 73, // "tarn_agent is shutting down; ..."
    TNA_LIB_SERVED_WITHOUT_LOG = 125, // "The view is served without its log ..."
    TNA_LIB_DB_DAMAGED_AT_START = 127, // "The view's database file "%s/%s" is damaged (%s): ..."
    TNA_LIB_DB_RECOVERY_UNWRITTEN = 128, // "The recovery of the view's database "%s/db" ... (%s) ..."
    TNA_LIB_CSPEC_SERVER_HOLDS_REFUSED = 129, // "The server still holds the refused ... (%s) ..."
    TNA_LIB_CSPEC_NOT_RECORDED = 130,  // "... could not be recorded in "%s": %s."
    TNA_LIB_CSPEC_VIEW_NOT_PUT_BACK = 131, // "What a refused config spec changed ... (%s)."
    TNA_LIB_CSPEC_RECORD_UNREADABLE = 132, // "The record ... "%s", cannot be read (%s) ..."
    TNA_LIB_WRITER_DURING_REMOVAL = 133, // "A program opened "%s" for writing while it was being taken out ..."
    TNA_LIB_ROWS = 134
};

extern "C" KORVID_EXPORT const imsg_msg_table *_tna_bin_bin_msg_table_adr(void);
extern "C" KORVID_EXPORT const imsg_msg_table *_tna_lib_lib_msg_table_adr(void);

// The line that ends what the agent says, once, when the view's database
// is damaged: an update's message, or the log of a read the damage failed.
extern const char kRestoreAdvice[];
// What a refusal's text says, where the view's database being damaged is
// why (TNAgent_Metadata::status_text): a reply that says it ends with the
// advice above.
extern const char kDbDamagedNote[];

#endif
