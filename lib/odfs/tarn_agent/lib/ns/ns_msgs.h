// The name-space service's message catalogue ("ns_lib", 63 rows), its
// version line, and how the service reports internal errors and traces.
#ifndef NS_NS_MSGS_H
#define NS_NS_MSGS_H

#include <stddef.h>

#include "ks/imsg.h"

extern "C" const imsg_msg_table *_ns_ns_msg_table_adr(void);

// Catalogue rows cited by number.
enum ns_msg_row {
    NS_M_UNEXPECTED_MTYPE = 0,
    NS_M_COVER_FETCH = 4,
    NS_M_NO_PARENTS = 6,
    NS_M_LOOKUP_IN = 7,
    NS_M_LOOKUP_FROM_VIEW = 12,
    NS_M_LOOKUP_NOT_FOUND = 13,
    NS_M_FLUSH_DIR = 15,
    NS_M_CACHED = 17,
    NS_M_CACHED_NOT_FOUND = 18,
    NS_M_FLUSH_OBJ = 20,
    NS_M_FLUSH_OBJ_OID = 21,
    NS_M_INVAL_VOB = 23,
    NS_M_INVAL_VIEW = 24,
    NS_M_INVAL_NAME = 25,
    NS_M_INVAL_OBJ = 26,
    NS_M_ESTALE = 29,
    NS_M_GPATH = 30,
    NS_M_UNCHECKOUT = 32,
    NS_M_CHECKOUT = 33,
    NS_M_STALE_PURGE = 34,
    NS_M_STALE_FLUSH = 35,
    NS_M_STALE_WHITEOUT = 36,
    NS_M_VOB_ERROR = 41,
    NS_M_VOB_ERROR_OBJ = 42,
    NS_M_CLTXT = 43,
    NS_M_CLTXT_PNAME = 44,
    NS_M_CLTXT_OBJ = 45,
    NS_M_NO_MEMORY = 46,
    NS_M_LVUT_OBJ = 49,
    NS_M_LVUT_VOB = 50,
    NS_M_HASH_FREE = 51,
    NS_M_HASH_ADD = 52,
};

// Prints a catalogue row as an error ("internal error": the caller goes on
// and answers a status).
void ns_error(int row, ...);
// Prints a catalogue row as a warning.
void ns_warning(int row, ...);
// Prints a catalogue row as a trace line when "view" tracing is at level or
// above.
void ns_trace(int level, int row, ...);

// The version line of the service's library, to the standard output and into
// a caller's buffer.
void libtarn_agent_ns_print_verid(void);
void libtarn_agent_ns_sprint_verid(char *buf, size_t size);

#endif
