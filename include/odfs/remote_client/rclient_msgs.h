// Message catalogue and version line of the remote client.
#ifndef ODFS_REMOTE_CLIENT_RCLIENT_MSGS_H
#define ODFS_REMOTE_CLIENT_RCLIENT_MSGS_H

#include <stddef.h>

#include <string>

#include "korvid_export.h"
#include "ks/imsg.h"

// Rows of the catalogue.
enum {
    RCLIENT_MSG_SETOPT = 0,          // code, libcurl text, option number
    RCLIENT_MSG_EXECUTE = 1,         // code, libcurl text
    RCLIENT_MSG_AUTH = 2,
    RCLIENT_MSG_NOT_FOUND = 3,
    RCLIENT_MSG_FORM = 4,
    RCLIENT_MSG_NO_FAMILY = 5,       // VOB tag
    RCLIENT_MSG_NO_REPLICA = 6,      // VOB tag
    RCLIENT_MSG_BAD_VOB_OID = 7,     // oid text
    RCLIENT_MSG_NO_STORAGE = 8,      // VOB tag
    RCLIENT_MSG_RPC_INCOMPLETE = 9,
    RCLIENT_MSG_RPC_FAILED = 10,     // rpc, command status, status code, message
    RCLIENT_MSG_RELOGIN_FAILED = 11,
    RCLIENT_MSG_HTTP_STATUS = 12,    // HTTP status
    RCLIENT_MSG_TLS = 13,            // code, libcurl text
    RCLIENT_MSG_REPLY_CUT = 14,      // rpc, parts read
    RCLIENT_MSG_NO_STATUS = 15,      // rpc
    RCLIENT_MSG_UPDATE_CUT = 16,     // objects delivered
    RCLIENT_MSG_CLOSED = 17,         // libcurl's text
    RCLIENT_MSG_CANCELLED = 18,
    RCLIENT_MSG_PART_TOO_LARGE = 19, // part length, limit
    RCLIENT_MSG_CLTXT_SIZE = 20,     // announced length, "" or "at most ", allowed length
};

extern "C" KORVID_EXPORT const imsg_msg_table *_rclient_client_msg_table_adr(void);

// A row of the catalogue formatted with its arguments; a row that cannot be
// loaded gives an "Internal error: ..." text instead.
std::string rclient_format_message(int row, ...);

// The version line "%-*s %s (%s)\n" (width 33) on standard output, or into a
// buffer (returns the length of the line, as snprintf).
void rclient_print_version(void);
int rclient_sprint_version(char *buffer, size_t size);

#endif
