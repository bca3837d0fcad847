/* Path building of dictionary and data files. Both '/' and '\' are read as
   separators; '/' is written. Results are at most ENGINE_PATHLEN characters. */
#ifndef DBENGINE_ENG_PATH_H
#define DBENGINE_ENG_PATH_H

#include <string>

#include "dbengine/eng_core.h"

/* i-th element (0-based) of a ';' list with '/' appended unless it ends in a
   separator or ':'; false when empty or missing. */
bool path_list_element(const std::string &list, int i, std::string *out);
bool path_is_absolute(const std::string &name);
/* Working directory (of the running task) in front of the name after any
   drive colon; -35 when longer than 1024. */
int path_with_workdir(const std::string &name, std::string *out);
/* Removes the working-directory prefix; a name without it is -901. */
int path_strip_workdir(const std::string &name, std::string *out);
/* Text up to and including the last separator, else the last colon; false if none. */
bool path_directory(const std::string &name, std::string *out);
/* Dictionary path: name (+ element) + ".dbd", under the working directory. -35. */
int path_dictionary(std::string *out, const std::string &name, const std::string *element);
/* Data-file path: name under the database path's directory or the element,
   under the working directory. -35. */
int path_data_file(std::string *out, const std::string &name, const std::string &dbpath,
                   const std::string *element);

#endif
