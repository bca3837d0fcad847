// Names and paths the server sends (directory listings, update streams) are
// outside input: they become entries of the view's directories and lines of
// text files. These checks say why one cannot be taken; every receiver of
// such a name asks them before the name reaches the view.
#ifndef ODFS_REMOTE_CLIENT_RCLIENT_NAMES_H
#define ODFS_REMOTE_CLIENT_RCLIENT_NAMES_H

#include <cstddef>
#include <string>

// Longest name a directory entry may hold, in bytes.
const size_t RCLIENT_NAME_MAX = 255;

// Longest object path the update stream's element record holds, in bytes.
const size_t RCLIENT_PATH_MAX = 1023;
// Why a longer object path is refused.
const char *const RCLIENT_PATH_TOO_LONG = "is a path longer than 1023 bytes";
// Why an object is refused whose old or new version name is longer.
const char *const RCLIENT_VERSION_TOO_LONG = "has a version name longer than 1023 bytes";
// Why an object is refused whose link text is longer.
const char *const RCLIENT_TEXT_TOO_LONG = "has a link text longer than 1023 bytes";

// Why these len bytes cannot name an entry of a directory ("is empty",
// "holds a '/'", ...), or nullptr when they can. A NUL byte inside the
// bytes is refused: a C string would silently cut the name there. So is a
// name that is not UTF-8 text: the client operations' replies could not
// carry it, and a name one way of listing shows must not be missing from
// another.
const char *rclient_name_problem(const char *name, size_t len);

// The same for a path: each of its '/'-separated components must be a
// usable name (a leading '/' is allowed), and the path must be all of the
// wire_len bytes it arrived with (no NUL cut it short) and at most
// RCLIENT_PATH_MAX bytes long.
const char *rclient_path_problem(const char *path, size_t wire_len);

// The length word an XDR record's first string travels with, read from
// the record's len bytes (0 when they are fewer than 4).
size_t rclient_xdr_leading_length(const char *data, size_t len);

// Why an update object is refused whose path is not an entry of the parent
// directory it comes with: its name held a '/'.
const char *const RCLIENT_NAME_MISPLACED = "is not an entry of its parent directory (it holds a '/')";

// The bytes in a form that is one line of printable text, for logs and
// messages: control bytes and '\' as "\xNN", cut after a bounded length
// with "..." so that a huge name cannot flood a log.
std::string rclient_printable_name(const char *name, size_t len);

#endif
