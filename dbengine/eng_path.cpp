// Path building for dictionary and data files. Both separators are read; '/'
// is written.
#include "dbengine/eng_path.h"

#include "dbengine/eng_error.h"

namespace {

bool is_sep(char c) { return c == '/' || c == '\\'; }

// The name after a drive colon ("c:name" -> "name").
std::string after_drive(const std::string &name) {
    if (name.size() >= 2 && name[1] == ':') return name.substr(2);
    return name;
}

}  // namespace

// Elements count from 0. In "data;c:" element 0 comes out as "data/" and element 1 as "c:". An
// empty element gives false just like an index past the end, and *out is then left as it was.
bool path_list_element(const std::string &list, int i, std::string *out) {
    if (i < 0) return false;
    size_t start = 0;
    for (int k = 0; k < i; ++k) {
        size_t semi = list.find(';', start);
        if (semi == std::string::npos) return false;
        start = semi + 1;
    }
    size_t end = list.find(';', start);
    std::string e = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (e.empty()) return false;
    char last = e.back();
    // A bare drive gets no slash, because "c:" plus '/' would turn the drive's current directory
    // into its root.
    if (!is_sep(last) && last != ':') e += '/';
    *out = e;
    return true;
}

// The drive is dropped before the test, so "c:/x" and "/x" are absolute, while "c:x" and an empty
// name are not.
bool path_is_absolute(const std::string &name) {
    std::string rest = after_drive(name);
    return !rest.empty() && is_sep(rest[0]);
}

// The working directory is joined without adding a separator, so dbwdir has to end in one itself.
// With "w/" the name "c:x" becomes "w/x".
int path_with_workdir(const std::string &name, std::string *out) {
    std::string r;
    const std::string &wd = eng_task->dbwdir;
    if (!wd.empty() && !path_is_absolute(name))
        r = wd + after_drive(name);
    else
        r = name;
    if (r.size() > ENGINE_PATHLEN) return engine_error(S_NAMELEN, 220, "%s", r.c_str());
    *out = r;
    return S_OKAY;
}

// Undoes path_with_workdir by an exact byte comparison; a name without the prefix is an error and
// is not passed through.
int path_strip_workdir(const std::string &name, std::string *out) {
    const std::string &wd = eng_task->dbwdir;
    if (wd.empty()) {
        *out = name;
        return S_OKAY;
    }
    if (name.compare(0, wd.size(), wd) != 0) return engine_error(S_SYSERR, 221, "%s", name.c_str());
    *out = name.substr(wd.size());
    return S_OKAY;
}

// The separator stays in the result: "db/x" gives "db/" and "c:x" gives "c:".
bool path_directory(const std::string &name, std::string *out) {
    size_t pos = name.find_last_of("/\\");
    if (pos == std::string::npos) pos = name.find_last_of(':');
    if (pos == std::string::npos) return false;
    *out = name.substr(0, pos + 1);
    return true;
}

int path_dictionary(std::string *out, const std::string &name, const std::string *element) {
    std::string p;
    if (path_is_absolute(name)) {
        p = name;
    } else {
        std::string rest = after_drive(name);
        if (rest.size() > 1020) return engine_error(S_NAMELEN, 222, "%s", name.c_str());
        if (element != nullptr && !element->empty()) {
            std::string e = *element;
            if (!is_sep(e.back()) && e.back() != ':') e += '/';
            if (e.size() >= 1021) return engine_error(S_NAMELEN, 223, "%s", e.c_str());
            p = e + rest;
        } else {
            p = name;
        }
    }
    // The extension goes on before path_with_workdir, so that its length check counts these four
    // characters too.
    p += ".dbd";
    return path_with_workdir(p, out);
}

// The first source that applies wins: an absolute name, the directory of dbpath, the list element,
// then the bare name.
int path_data_file(std::string *out, const std::string &name, const std::string &dbpath, const std::string *element) {
    std::string p;
    std::string dir;
    if (path_is_absolute(name)) {
        p = name;
    } else if (path_directory(dbpath, &dir)) {
        p = dir + after_drive(name);
    } else if (element != nullptr && !element->empty()) {
        std::string e = *element;
        if (!is_sep(e.back()) && e.back() != ';' && e.back() != ':') e += '/';
        p = e + after_drive(name);
    } else {
        p = name;
    }
    if (p.size() > ENGINE_PATHLEN) return engine_error(S_NAMELEN, 224, "%s", p.c_str());
    return path_with_workdir(p, out);
}
