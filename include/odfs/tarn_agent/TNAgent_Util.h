// Utilities of the agent: catalogue messages into strings, identifier texts
// used as lookup keys, path and string editing, the process user and home,
// and a strictly increasing time stamp.
#ifndef ODFS_TARN_AGENT_TNAGENT_UTIL_H
#define ODFS_TARN_AGENT_TNAGENT_UTIL_H

#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "ks/imsg.h"
#include "ks/ks_timeval.h"
#include "tbs/tbs_uuid.h"

struct tarn_scope;

namespace TNAgent_Util {

// Size of the message buffer of format(); longer messages are refused.
const size_t format_buffer_size = 153600;
// Size of the key buffers of format_dbid_replica and format_oid_replica.
const size_t key_buffer_size = 256;

// Conflict modes of the Load, Update and Restore requests.
enum conflict_mode { CONFLICT_KEEP = 0, CONFLICT_OVERWRITE = 1, CONFLICT_RENAME = 2 };

// A catalogue row with its arguments; a row that cannot be loaded gives
// "Internal error: could not load message N", one longer than 153599 bytes
// "Internal error: message N is too long".
std::string format(const imsg_msg_table *catalogue, int row, ...);
std::string vformat(const imsg_msg_table *catalogue, int row, va_list ap);
// A row of the agent library's catalogue (tna_lib) with its arguments.
std::string lib_format(int row, ...);
// A printf-style text (cut at 153599 bytes).
std::string format(const char *format, ...) __attribute__((format(printf, 1, 2)));

// "<number>@replicauuid:<32 hex digits>", cut to the 256-byte buffer.
void format_dbid_replica(const tbs_uuid_t *replica, long dbid, char *buffer);
void format_dbid_replica(long dbid, const tbs_uuid_t *replica, char *buffer);
// "oid:<oid text>@replicauuid:<uuid text>".
void format_oid_replica(const tbs_uuid_t *replica, const tbs_oid_t *oid, char *buffer);
// "scope oid =<oid>; scope pn = \"<name>\"; scope_gn = <gn>".
std::string scope_to_string(const struct tarn_scope &scope);
// The text forms of a uuid and an oid (for traces and messages).
std::string uuid_text(const tbs_uuid_t &uuid);
std::string oid_text(const tbs_oid_t &oid);
// The text, in double quotes when it holds a blank or a tab.
std::string quote_if_blank(const char *text);
// "a.b.c.d" into four bytes, a in the lowest-addressed one. False (out left
// alone) unless the text is exactly four decimal numbers of 0 to 255 joined
// by dots.
bool parse_dotted_ip(const char *text, uint32_t *out);

// Library and view-database statuses as agent statuses: 0 stays 0, 1002 and
// 1052 become 20002, anything else 20001.
int map_db_status(int status);
// Whether the text is exactly "true".
bool is_true_string(const std::string &text);

// Strings and paths; a slash is '/', a backslash '\'.
std::string trim(const std::string &s);
void trim_in_place(std::string &s);
void strip_crlf(std::string &s);
void strip_trailing_slash(std::string &s);
void strip_leading_slashes(std::string &s);
bool starts_with_slash(const std::string &s);
bool has_slash(const std::string &s);
void to_forward_slashes(std::string &s);
// The part before the last slash (backslashes count as slashes); empty
// when there is none, so "/a" gives "".
std::string parent_path(const std::string &path);
bool paths_equal(const std::string &a, const std::string &b);
// Longer first string -1, shorter 1; equal lengths compare case-blind.
int compare_nocase(const std::string &a, const std::string &b);
bool is_all_digits(const std::string &s);
std::string replace_all(const std::string &text, const std::string &from, const std::string &to);
// The text with every ill-formed UTF-8 sequence (stray or missing
// continuation bytes, overlong forms, surrogates, values past U+10FFFF)
// and every character XML cannot carry (controls other than tab, line feed
// and carriage return; U+FFFE, U+FFFF) replaced by U+FFFD, one replacement
// per maximal ill-formed subpart. Reply texts go through it so that a
// request quoted back can always be encoded.
std::string repair_utf8(const std::string &text);
// How much of text a cut at max bytes keeps: all of a text no longer than
// that, else max bytes stepped back to the end of a character, never into a
// UTF-8 sequence. A sequence starts at most three bytes back: bytes that are
// no UTF-8 are cut at max, never back to nothing.
size_t utf8_cut(const std::string &text, size_t max);
// Pieces between delimiters; a piece before each delimiter even when empty,
// the remainder only when non-empty.
void tokenize(const std::string &text, std::vector<std::string> &out, const std::string &delim);
// The part of a URL after "//" up to its last slash.
std::string server_from_url(const std::string &url);
// Runs of slashes collapsed, "." components and a trailing slash dropped.
std::string sanitize_path(const std::string &path);
// Whether name exists in the directory or one of its ancestors (the root
// itself is not tried).
bool find_in_ancestors(const std::string &name, const std::string &start_dir);
bool parse_conflict_mode(const std::string &text, int *mode);

// Environment.
std::string get_user_name();
std::string get_process_user_name();
std::string get_user_home();
// 0 with the answer, or 20050 when the directory cannot be listed.
int dir_is_empty(const std::string &path, bool *empty);
bool names_case_sensitive();
// A stamp strictly greater than every earlier one of the process.
void unique_timestamp(ks_timeval_t *out);
// Broken-down local time. The zone is read once per process: re-reading it
// on every call (as strftime does) races with other threads' reads.
void local_time(int64_t seconds, struct tm *out);
// Writes all bytes to a descriptor, resuming after interruptions and short
// writes; false on an error.
bool write_all(int fd, const char *data, size_t size);
// Appends a whole line group to a log opened for appending, or nothing: a
// write cut short (a full disk) is taken back, so the next group does not
// run on from its part. Writers of one file take turns by its exclusive
// lock, waited for at most lock_wait_ms: a log another process keeps locked
// (a reader) never holds a writer up. The group is then appended without
// the lock, as one write, which lands whole at the file's end.
// APPEND_LOCKED or APPEND_UNLOCKED when written, APPEND_FAILED (errno set)
// when nothing of it stays.
enum { APPEND_FAILED = 0, APPEND_LOCKED = 1, APPEND_UNLOCKED = 2 };
int append_whole(int fd, const char *data, size_t size, int lock_wait_ms);
// One of the agent's own files, leaf in the directory dirfd, opened with
// flags (O_CREAT makes it mode 0600): only a regular file with that one
// name. A link there is refused (ELOOP), and so is any other kind of file
// (not_regular's errno) and a file with a second name (EMLINK: a hard link
// would lead reads or writes to a file elsewhere). A pipe never stalls the
// open. A descriptor the caller closes, or -1 with errno set.
int open_own_at(int dirfd, const std::string &leaf, int flags);
// Why one of the agent's own files (or directories) at path was refused,
// for a reply or the log, from the errno value of the refusal: a link, a
// second name (the storage shares its files with a copy), a pipe or other
// kind of file, or the system's reason. One line, ending in a newline.
std::string own_file_refusal(const std::string &path, int err);
// One of the agent's own files, leaf in the directory dirfd (a directory
// the view holds, or one the caller opened), opened for reading by
// open_own_at's rules. A stream the caller closes, or null with errno set
// (ENOENT: no such file).
FILE *fopen_own(int dirfd, const std::string &leaf);
// fopen_own in a directory outside the view, opened as named.
FILE *fopen_own(const std::string &dir, const std::string &leaf);
// Replaces the whole file leaf of the directory dirfd (a directory the view
// holds, or one the caller opened) so that a crash or a full disk leaves
// the old text or the new one, never a cut one: written to leaf + ".tmp",
// synced, renamed into place, the directory synced, all of it beneath
// dirfd, whatever becomes of the directory's name meanwhile. False with
// *error (errno) on failure, the old file untouched and no temporary file
// left.
bool replace_file(int dirfd, const std::string &leaf, const std::string &text, int mode, int *error);
// replace_file for a path outside the view, its directory opened as named.
bool replace_file(const std::string &path, const std::string &text, int mode, int *error);
// "Jan" ... "Dec" for 0 ... 11.
const char *month_abbrev(int month);
// Test seam: KORVID_KILL_POINT=<point> ends the process with SIGKILL when
// it passes that point ("mkview.lock", "checkout.placed", ...), so the
// crash tests can cut a multi-step change short at each step.
void kill_point(const char *point);

} // namespace TNAgent_Util

#endif
