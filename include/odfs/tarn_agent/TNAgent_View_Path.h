// Paths of the served view as the operations reach them in the file system:
// a client path joined to the view root. Every file action of an operation
// on the view goes through here, so that a client path can never reach
// outside the view root and a symbolic link in the last component is never
// followed (a client may have planted one in its view-private files).
#ifndef ODFS_TARN_AGENT_TNAGENT_VIEW_PATH_H
#define ODFS_TARN_AGENT_TNAGENT_VIEW_PATH_H

#include <string>

#include <sys/stat.h>

namespace TNAgent_View_Path {

// The client path (slashes or backslashes) normalised as a path from the
// view root: runs of separators and "." components dropped, ".." taking
// back the component before it; "/" for the root itself. 0, or 20021 when
// ".." climbs above the root (out is then left alone).
int normalise(const std::string &client_path, std::string &out);

// The view root followed by the normalised client path. 0; 20021 when the
// path climbs above the root; 20031 when the root is empty (the view root is
// not known). out is left alone on failure.
int join(const std::string &root, const std::string &client_path, std::string &out);

// Makes the missing directories between the root and the parent of full
// (mode 0700); the root itself must exist. 0, or 20005 with errno set.
int make_parents(const std::string &root, const std::string &full);

// lstat: the last component's own attributes, never a link's target.
// 0, or -1 with errno set.
int stat_entry(const std::string &full, struct stat *out);

// open(2) that never follows a symbolic link in the last component (ELOOP
// for a link). A descriptor, or -1 with errno set.
int open_entry(const std::string &full, int flags, int mode);

} // namespace TNAgent_View_Path

#endif
