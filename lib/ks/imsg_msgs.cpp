// Catalogue table of the message-output module (catalogue "ks_lib", set 10).
#include "ks/imsg.h"

namespace {

// Holds the message texts of the message layer as constant data and hands them out through one
// accessor. Callers pass the table to imsg_catalog_text with a row number, which is the zero-based
// position in the array of texts: the prompts use rows 4, 5 and 8 to 13, the log module 71, 73, 74
// and 77. A second array gives the catalogue id of the text in the same position, so the two must
// change together. Nothing is written at run time, so readers need no lock.
const char *const kFormats[] = {
    "Unknown message type %d in file %s at line %d\n", // 0
    "Logging internal error to log file\n", // 1
    "Unable to (re)open daemon log file \"%s\"\n", // 2
    "Unable to open file \"%s\":  %s\n", // 3
    "Default:\n", // 4
    "  (\".\" to accept default)\n", // 5
    "Unable to process input: %s\n", // 6
    "Input buffer overflow", // 7
    "Ambiguous response\n", // 8
    "Please answer with one of the following: ", // 9
    "yes", // 10
    "no", // 11
    "abort", // 12
    "proceed", // 13
    "Ok: ", // 14
    "Warning: ", // 15
    "Error: ", // 16
    "System message: ", // 17
    "IMSG Internal error (%s) - NULL Message.\n", // 18
    "IMSG Internal error (%s) - tbl %ld, num %d.\n", // 19
    "[WINSOCK] Interrupted system call", // 20
    "[WINSOCK] Bad file descriptor", // 21
    "[WINSOCK] Permission denied", // 22
    "[WINSOCK] Bad address", // 23
    "[WINSOCK] Invalid argument", // 24
    "[WINSOCK] Too many open files", // 25
    "[WINSOCK] Resource temporarily unavailable", // 26
    "[WINSOCK] Operation now in progress", // 27
    "[WINSOCK] Operation already in progress", // 28
    "[WINSOCK] Socket operation on non-socket", // 29
    "[WINSOCK] Destination address required", // 30
    "[WINSOCK] Message too long", // 31
    "[WINSOCK] Protocol wrong type for socket", // 32
    "[WINSOCK] Protocol not available", // 33
    "[WINSOCK] Protocol not supported", // 34
    "[WINSOCK] Socket type not supported", // 35
    "[WINSOCK] Operation not supported", // 36
    "[WINSOCK] Protocol family not supported", // 37
    "[WINSOCK] Address family not supported by protocol family", // 38
    "[WINSOCK] Address already in use", // 39
    "[WINSOCK] Can't assign requested address", // 40
    "[WINSOCK] Network is down", // 41
    "[WINSOCK] Network is unreachable", // 42
    "[WINSOCK] Network dropped connection on reset", // 43
    "[WINSOCK] Software caused connection abort", // 44
    "[WINSOCK] Connection reset by peer", // 45
    "[WINSOCK] No buffer space available", // 46
    "[WINSOCK] Socket is already connected", // 47
    "[WINSOCK] Socket is not connected", // 48
    "[WINSOCK] Can't send after socket shutdown", // 49
    "[WINSOCK] Too many references: can't splice", // 50
    "[WINSOCK] Connection timed out", // 51
    "[WINSOCK] Connection refused", // 52
    "[WINSOCK] Too many levels of symbolic links", // 53
    "[WINSOCK] File name too long", // 54
    "[WINSOCK] Host is down", // 55
    "[WINSOCK] No route to host", // 56
    "[WINSOCK] Directory not empty", // 57
    "[WINSOCK] Too many processes", // 58
    "[WINSOCK] Too many users", // 59
    "[WINSOCK] Disc quota exceeded", // 60
    "[WINSOCK] Stale NFS file handle", // 61
    "[WINSOCK] Too many levels of remote in path", // 62
    "[WINSOCK] Graceful shutdown in progress", // 63
    "[WINSOCK] Network subsystem is unavailable", // 64
    "[WINSOCK] WINSOCK.DLL version out of range", // 65
    "[WINSOCK] Successful WSAStartup not yet performed", // 66
    "[WINSOCK] Host not found", // 67
    "[WINSOCK] Non-authoritative host not found", // 68
    "[WINSOCK] This is a non-recoverable error", // 69
    "[WINSOCK] Valid name, no data record of requested type", // 70
    "%s. host \"%s\", pid %d, user \"%s\"\n", // 71
    "Can't open event log (%d)\n", // 72
    "Can't create pipe", // 73
    "Can't dup pipes to stdout/err", // 74
    "Can't create pipe event", // 75
    "Can't set standard handles", // 76
    "Can't create pipe reader thread", // 77
    "[WINSOCK] No more results can be returned by WSALookupServiceNext", // 78
    "[WINSOCK] A call to WSALookupServiceEnd was made while this call was still processing", // 79
    "[WINSOCK] Invalid procedure table from service provider", // 80
    "[WINSOCK] Invalid service provider version number", // 81
    "[WINSOCK] Unable to initialize a service provider", // 82
    "[WINSOCK] System call failure", // 83
    "[WINSOCK] No such service is known", // 84
    "[WINSOCK] Class type not found", // 85
    "[WINSOCK] No more results can be returned by WSALookupServiceNext", // 86
    "[WINSOCK] A call to WSALookupServiceEnd was made while this call was still processing", // 87
    "[WINSOCK] A database query failed because it was actively refused", // 88
    "[WINSOCK] Overlapped operations will complete later", // 89
    "[WINSOCK] Overlapped I/O event object not in signaled state", // 90
    "[WINSOCK] Specified event object handle is invalid", // 91
    "[WINSOCK] One or more parameters are invalid", // 92
    "[WINSOCK] Insufficient memory available", // 93
    "[WINSOCK] Overlapped operation aborted", // 94
    "Host not found", // 95
    "Valid name, no data record of requested type", // 96
    "This is a non-recoverable error", // 97
    "Non-authoritative host not found", // 98
    "Process not an imsg daemon, cannot drain pipes to daemon log file.\n", // 99
    "Process not an imsg daemon, cannot set pipes blocking.\n", // 100
    "Process not an imsg daemon, cannot return fd of log file pipe.\n", // 101
    "Log file for imsg daemon not open, cannot return fd of pipe.\n", // 102
    "String buffer too small.\n", // 103
};

// Entry i is the catalogue id of kFormats[i]. Rows 0 to 17 have ids 3 to 20, so there the id is
// the row plus 3; ids 21 to 25 are left out, and from row 18 on the id is the row plus 8. Row 10,
// "yes", thus has id 13, row 71, the log header, has id 79, and the last row, 103, has id 111. A
// text inserted in the middle would shift each later text against its id and against the row
// numbers written out in the callers.
const uint16_t kIds[] = {
    3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
    16, 17, 18, 19, 20, 26, 27, 28, 29, 30, 31, 32, 33,
    34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46,
    47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59,
    60, 61, 62, 63, 64, 65, 66, 67, 68, 69, 70, 71, 72,
    73, 74, 75, 76, 77, 78, 79, 80, 81, 82, 83, 84, 85,
    86, 87, 88, 89, 90, 91, 92, 93, 94, 95, 96, 97, 98,
    99, 100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111,
};

// The count 104 is written by hand here and again in the two assertions below, so a new row means
// a new text, a new id and a change in all three places. The set number 10 is the one named at the
// head of the file.
const imsg_msg_table kTable = {"ks_lib", "ks/imsg", IMSG_COUNT_SET(104, 10), kFormats, kIds};
// Also catches a comma forgotten between two texts: the compiler would join the neighbouring
// literals into one row, and the count would fall to 103. Two texts swapped by mistake still pass,
// as only the number of rows is compared.
static_assert(sizeof kFormats / sizeof kFormats[0] == 104, "rows");
// Keeps the ids as long as the texts, so that a valid row number is a valid index into both
// arrays.
static_assert(sizeof kIds / sizeof kIds[0] == 104, "ids");

} // namespace

// The table has static storage, so the pointer stays good between calls and is not to be freed. It
// is the only way in from other modules, since the arrays and the table are local to this file.
extern "C" KORVID_EXPORT const imsg_msg_table *_imsg_ks_msg_table_adr(void) { return &kTable; }
