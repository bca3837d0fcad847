// Registry parameters over a file-backed store: a key is a directory, a
// value a file holding a 32-bit little-endian type and then the value's
// bytes. Names compare case-insensitively; values are written to a
// temporary file, synced and renamed into place.
#include "nt_internal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

// Keeps registry keys and values as directories and files and offers them through calls that
// mostly return registry error codes. A call checks its arguments, turns a root or handle into a
// directory with open_path, then reads, writes or deletes a file there; for the numbered
// parameters, table rows supply name and type. find_child maps a caller's name to the stored file
// name, which is escaped and may differ in case. Handles are heap objects holding a path, except
// for the root constants. The persistent and recent lists are updated under the process lock and a
// lock file.
struct ntregy_key_s {
    std::string path; // directory of the key
};

namespace
{

// Largest data that ntregy_create_value accepts and read_value reads back, without the 4 type
// bytes.
const DWORD kMaxValueBytes = 16u * 1024u * 1024u;
// Buffer size for the comma lists with their NUL, so a list has at most 8191 characters.
const size_t kListBytes = 8192;
const char *const kLyraParameters = "\\SYSTEM\\CurrentControlSet\\Services\\lyra\\Parameters";
const char *const kLyraInstallParameters =
    "\\SYSTEM\\CurrentControlSet\\Services\\lyra\\InstallParameters";

// Turns lack of memory into an error code, so that bad_alloc does not leave the extern "C"
// functions. Other exceptions are not caught.
template <typename F> LONG guarded(F f)
{
    try {
        return f();
    } catch (const std::bad_alloc &) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

// ENOENT and ENOTDIR both become "not found", the code that open_path and write_value take as
// leave to create. An errno without a case becomes the general I/O error.
LONG errno_to_error(int e)
{
    switch (e) {
    case ENOENT:
    case ENOTDIR:
        return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
        return ERROR_ACCESS_DENIED;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case ENAMETOOLONG:
        return ERROR_BUFFER_OVERFLOW;
    case ENOSPC:
    case EDQUOT:
        return ERROR_CANTWRITE;
    default:
        return ERROR_REGISTRY_IO_FAILED;
    }
}

// The root handles are constants, not pointers to an ntregy_key_s, so this test must come before a
// handle is dereferenced or deleted.
bool is_root_key(HKEY key)
{
    return key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER || key == HKEY_CLASSES_ROOT;
}

// Makes missing directories from the top down: /a/b makes /a, then /a/b. Starting at position 1
// skips the leading slash, which would give an empty name. EEXIST is accepted, but may come from a
// plain file, hence the check at the end.
bool make_dirs(const std::string &path)
{
    if (path.empty())
        return false;
    size_t pos = 1;
    for (;;) {
        size_t slash = path.find('/', pos);
        std::string part = slash == std::string::npos ? path : path.substr(0, slash);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            break;
        pos = slash + 1;
    }
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Root of the store: KORVID_REGISTRY_DIR, else the machine's directory when
// it is (or can be made) writable, else one in the user's home.
std::string store_root()
{
    char value[1024];
    // An empty variable counts as unset. The root is worked out anew on each call, so a changed
    // environment moves the store for later calls, while open handles keep their old path.
    if (nt_getenv("KORVID_REGISTRY_DIR", value, sizeof(value), nullptr) && value[0])
        return value;
    const std::string machine = "/var/lib/korvid/registry";
    if (access(machine.c_str(), W_OK) == 0)
        return machine;
    char home[1024];
    if (nt_getenv("HOME", home, sizeof(home), nullptr) && home[0])
        return std::string(home) + "/.korvid/registry";
    return machine;
}

// Expects a root key: a handle that is neither of the first two is taken for HKEY_CLASSES_ROOT.
const char *hive_name(HKEY root)
{
    if (root == HKEY_LOCAL_MACHINE)
        return "HKLM";
    if (root == HKEY_CURRENT_USER)
        return "HKCU";
    return "HKCR";
}

// A root is looked up through store_root; other handles carry their directory and must still be
// open here.
std::string key_dir(HKEY key)
{
    if (is_root_key(key))
        return store_root() + "/" + hive_name(key);
    return key->path;
}

// File names: '%', '/', control bytes and a leading '.' are written as %XX;
// the empty name is "%". Entries beginning with '.' are the store's own.
std::string escape_name(const std::string &name)
{
    // No other name yields a bare "%", since a percent sign itself is written as %25.
    if (name.empty())
        return "%";
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        // A dot is escaped at the front alone: ".a.b" becomes "%2Ea.b". This keeps callers' names
        // apart from .lock and the .tmp files.
        if (c == '%' || c == '/' || c < 0x20 || (i == 0 && c == '.')) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Undoes escape_name: "a%2Fb" gives "a/b". A percent sign without two hex digits behind it is kept
// as it stands, so a file name that escape_name did not make can still be shown.
std::string unescape_name(const std::string &file)
{
    if (file == "%")
        return std::string();
    std::string out;
    for (size_t i = 0; i < file.size(); ++i) {
        if (file[i] == '%' && i + 2 < file.size() && hex_digit(file[i + 1]) >= 0 &&
            hex_digit(file[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(file[i + 1]) * 16 + hex_digit(file[i + 2]));
            i += 2;
        } else {
            out += file[i];
        }
    }
    return out;
}

// Some file systems do not fill in d_type, and for a link it does not tell the target's kind, so
// these two cases ask stat. A link whose target is missing counts as a value.
bool entry_is_dir(const std::string &dir, const struct dirent *e)
{
    if (e->d_type == DT_DIR)
        return true;
    if (e->d_type != DT_UNKNOWN && e->d_type != DT_LNK)
        return false;
    struct stat st;
    return stat((dir + "/" + e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Closes a directory stream on every path out of a scope.
struct dir_stream {
    // Null when opendir failed; users test it at once, while errno still holds the cause.
    DIR *d;
    explicit dir_stream(const std::string &path) : d(opendir(path.c_str())) {}
    ~dir_stream()
    {
        if (d)
            closedir(d);
    }
    dir_stream(const dir_stream &) = delete;
    dir_stream &operator=(const dir_stream &) = delete;
};

// Lists the keys (dirs) or values (files) of a directory, in a stable
// order: 0 or an error.
LONG list_entries(const std::string &dir, bool dirs, std::vector<std::string> &files)
{
    dir_stream stream(dir);
    if (!stream.d)
        return errno_to_error(errno);
    while (struct dirent *e = readdir(stream.d)) {
        // Leaves out "." and "..", the lock file and temporary files.
        if (e->d_name[0] == '.')
            continue;
        if (entry_is_dir(dir, e) == dirs)
            files.emplace_back(e->d_name);
    }
    // readdir has no fixed order, so sorting by the visible name is what makes the indexes of the
    // enumeration calls repeatable. Names that differ in case alone are then ordered by their
    // bytes.
    std::sort(files.begin(), files.end(), [](const std::string &a, const std::string &b) {
        int c = nt_strcasecmp(unescape_name(a).c_str(), unescape_name(b).c_str());
        return c != 0 ? c < 0 : a < b;
    });
    return 0;
}

// Finds a key (dirs) or value (files) by name, case-insensitively; the file
// name found goes to actual.
LONG find_child(const std::string &dir, const std::string &name, bool want_dir, std::string &actual)
{
    const std::string exact = escape_name(name);
    struct stat st;
    // The exact name is tried first, which spares the scan and settles the choice between names
    // that differ in case alone. The kind must match as well, since keys and values share the
    // directory.
    if (stat((dir + "/" + exact).c_str(), &st) == 0 && S_ISDIR(st.st_mode) == want_dir) {
        actual = exact;
        return 0;
    }
    std::vector<std::string> files;
    LONG rc = list_entries(dir, want_dir, files);
    if (rc != 0)
        return rc;
    // Asked for "PATH" when the file is "Path", the exact try fails and this loop returns "Path".
    // Among several matches the first in sort order wins.
    for (const std::string &f : files) {
        if (nt_strcasecmp(unescape_name(f).c_str(), name.c_str()) == 0) {
            actual = f;
            return 0;
        }
    }
    return ERROR_FILE_NOT_FOUND;
}

// Empty components vanish: "\A\\B\" and "A\B" both give A and B. An empty path gives no components
// and so names the base key itself.
std::vector<std::string> split_key_path(const char *path)
{
    std::vector<std::string> parts;
    std::string cur;
    for (const char *p = path; *p; ++p) {
        if (*p == '\\') {
            if (!cur.empty())
                parts.push_back(cur);
            cur.clear();
        } else {
            cur += *p;
        }
    }
    if (!cur.empty())
        parts.push_back(cur);
    return parts;
}

// Opens (or with create, makes) the key named by subkey under base.
LONG open_path(HKEY base, const char *subkey, bool create, std::string &out)
{
    std::string dir = key_dir(base);
    // Of the base directories, a root's alone is made on demand. For a handle whose key was
    // deleted meanwhile, the check below reports "not found".
    if (create && is_root_key(base) && !make_dirs(dir))
        return errno_to_error(errno);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return ERROR_FILE_NOT_FOUND;
    for (const std::string &part : split_key_path(subkey)) {
        std::string actual;
        LONG rc = find_child(dir, part, true, actual);
        if (rc == ERROR_FILE_NOT_FOUND && create) {
            std::string ignored;
            // Without this test mkdir would fail with EEXIST on the value's file, and the next
            // check lets EEXIST pass.
            if (find_child(dir, part, false, ignored) == 0)
                return ERROR_ACCESS_DENIED; // a value holds that name
            actual = escape_name(part);
            // EEXIST means that another process made the key in between, which serves just as
            // well.
            if (mkdir((dir + "/" + actual).c_str(), 0700) != 0 && errno != EEXIST)
                return errno_to_error(errno);
            rc = 0;
        }
        if (rc != 0)
            return rc;
        dir += "/" + actual;
    }
    out = dir;
    return 0;
}

// The new handle belongs to the caller, who gives it back through ntregy_close_key.
HKEY new_key(const std::string &dir)
{
    auto *key = new ntregy_key_s;
    key->path = dir;
    return key;
}

// Closes a descriptor on every path out of a scope.
struct fd_holder {
    // May be -1 from a failed open; the destructor then leaves it alone.
    int fd;
    explicit fd_holder(int f) : fd(f) {}
    ~fd_holder()
    {
        if (fd >= 0)
            close(fd);
    }
    fd_holder(const fd_holder &) = delete;
    fd_holder &operator=(const fd_holder &) = delete;
};

// A stored value: its type and bytes.
LONG read_value(const std::string &dir, const char *name, DWORD &type, std::string &data)
{
    std::string actual;
    // A null name means the unnamed value, which is stored in the file "%".
    LONG rc = find_child(dir, name ? name : "", false, actual);
    if (rc != 0)
        return rc;
    const std::string file = dir + "/" + actual;
    fd_holder fd(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0)
        return errno_to_error(errno);
    struct stat st;
    if (fstat(fd.fd, &st) != 0)
        return errno_to_error(errno);
    // The file must hold at least its 4 type bytes. The upper bound limits the allocation below,
    // whatever file lies there.
    if (st.st_size < 4 || st.st_size > static_cast<off_t>(kMaxValueBytes) + 4)
        return ERROR_INVALID_DATA;
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    // read may deliver less than asked. If the file ends early, the data is what has arrived,
    // provided the type is complete.
    while (got < bytes.size()) {
        ssize_t n = read(fd.fd, &bytes[got], bytes.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    if (got < 4)
        return ERROR_INVALID_DATA;
    const unsigned char *b = reinterpret_cast<const unsigned char *>(bytes.data());
    // Built byte by byte, so the host's byte order does not matter: the file 04 00 00 00 05 00 00
    // 00 gives type 4 and the four data bytes 05 00 00 00.
    type = static_cast<DWORD>(b[0]) | static_cast<DWORD>(b[1]) << 8 |
           static_cast<DWORD>(b[2]) << 16 | static_cast<DWORD>(b[3]) << 24;
    data.assign(bytes, 4, got - 4);
    return 0;
}

// The types that copy_out ends with a NUL.
bool is_text_type(DWORD type)
{
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// Copies a value into a caller's buffer without ever writing past size. A
// text is always NUL-terminated: a multi-string gets at most size - 1 bytes
// and one NUL behind them.
LONG copy_out(DWORD type, const std::string &data, void *buffer, DWORD size, DWORD *copied)
{
    char *out = static_cast<char *>(buffer);
    if (is_text_type(type)) {
        // need is the room with the NUL. "abc" stored with its NUL has 4 bytes and needs 4; stored
        // without, its 3 bytes also need 4 and the NUL is added. On ERROR_MORE_DATA nothing has
        // been written.
        size_t need = data.size() + 1;
        if (type != REG_MULTI_SZ && !data.empty() && data.back() == '\0')
            need = data.size();
        if (size == 0 || need > size)
            return ERROR_MORE_DATA;
        memcpy(out, data.data(), data.size());
        if (need > data.size())
            out[data.size()] = '\0';
        // Counts the stored bytes and leaves out a NUL added here.
        if (copied)
            *copied = static_cast<DWORD>(data.size());
        return 0;
    }
    if (data.size() > size)
        return ERROR_MORE_DATA;
    memcpy(out, data.data(), data.size());
    if (copied)
        *copied = static_cast<DWORD>(data.size());
    return 0;
}

// Makes a rename or unlink in the directory last through a crash. A failure is not reported, as
// the change itself has already taken place.
void sync_dir(const std::string &dir)
{
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// Replaces a value in one step: a reader opens either the old file or the new one, not one half
// written. The temporary file lies in the same directory because rename does not work across file
// systems.
LONG write_value(const std::string &dir, const char *name, DWORD type, const void *data, DWORD size)
{
    const std::string value_name = name ? name : "";
    std::string actual;
    // An existing value keeps its file name, so writing "PATH" over "Path" does not make a second
    // file.
    LONG rc = find_child(dir, value_name, false, actual);
    if (rc == ERROR_FILE_NOT_FOUND) {
        std::string ignored;
        if (find_child(dir, value_name, true, ignored) == 0)
            return ERROR_ACCESS_DENIED; // a key holds that name
        actual = escape_name(value_name);
    } else if (rc != 0) {
        return rc;
    }
    // Process, thread and counter keep the names of concurrent writers apart, and O_EXCL below
    // refuses a name that exists all the same. The leading dot hides the file from list_entries.
    static unsigned long counter = 0;
    char tmp_name[96];
    snprintf(tmp_name, sizeof(tmp_name), "/.tmp.%ld.%ld.%lu", static_cast<long>(getpid()),
             static_cast<long>(syscall(SYS_gettid)),
             __atomic_add_fetch(&counter, 1, __ATOMIC_RELAXED));
    const std::string tmp = dir + tmp_name;
    const std::string target = dir + "/" + actual;
    std::string bytes(4, '\0');
    // Type 4 becomes 04 00 00 00, the order that read_value expects.
    for (int i = 0; i < 4; ++i)
        bytes[static_cast<size_t>(i)] = static_cast<char>((type >> (8 * i)) & 0xff);
    if (size)
        bytes.append(static_cast<const char *>(data), size);
    // Nothing below allocates, so the temporary file never outlives a failure.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno_to_error(errno);
    size_t done = 0;
    int err = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write that returns 0 makes no progress and could repeat without end, so it is
            // turned into an error.
            err = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the new name
    // on an incomplete file.
    if (!err && fsync(fd) != 0)
        err = errno;
    // The descriptor is closed whatever happened before, but the first error is the one kept.
    if (close(fd) != 0 && !err)
        err = errno;
    if (!err && rename(tmp.c_str(), target.c_str()) != 0)
        err = errno;
    if (err) {
        unlink(tmp.c_str());
        // EIO gives ERROR_CANTWRITE here, where errno_to_error would give the general I/O error.
        return err == ENOSPC || err == EDQUOT || err == EIO ? ERROR_CANTWRITE : errno_to_error(err);
    }
    sync_dir(dir);
    return 0;
}

LONG delete_value(const std::string &dir, const char *name)
{
    std::string actual;
    LONG rc = find_child(dir, name ? name : "", false, actual);
    if (rc != 0)
        return rc;
    if (unlink((dir + "/" + actual).c_str()) != 0)
        return errno_to_error(errno);
    // Syncing the directory keeps the value from coming back after a crash.
    sync_dir(dir);
    return 0;
}

// Deletes a key that has no subkeys, with its values.
LONG delete_key(const std::string &parent, const std::string &name)
{
    std::string actual;
    LONG rc = find_child(parent, name, true, actual);
    if (rc != 0)
        return rc;
    const std::string dir = parent + "/" + actual;
    std::vector<std::string> subkeys;
    rc = list_entries(dir, true, subkeys);
    if (rc != 0)
        return rc;
    // The caller has to delete a tree from the bottom up.
    if (!subkeys.empty())
        return ERROR_ACCESS_DENIED;
    // Lists again without the dot rule of list_entries, since a leftover temporary file would also
    // make rmdir fail. The names are collected before the first unlink, so the directory does not
    // change while it is being read.
    std::vector<std::string> files;
    {
        dir_stream stream(dir);
        if (!stream.d)
            return errno_to_error(errno);
        while (struct dirent *e = readdir(stream.d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0 &&
                !entry_is_dir(dir, e))
                files.emplace_back(e->d_name);
        }
    }
    // A file that could not be removed shows up in rmdir, which refuses a directory that is not
    // empty.
    for (const std::string &f : files)
        unlink((dir + "/" + f).c_str());
    if (rmdir(dir.c_str()) != 0)
        return errno_to_error(errno);
    sync_dir(parent);
    return 0;
}

// Null or empty means this machine. Leading backslashes are dropped, then the name is compared
// with the full host name and, if that has a dot, with its first part: on host alpha.beta both
// \\ALPHA and alpha.beta match.
bool local_machine(const char *machine)
{
    if (!machine || !*machine)
        return true;
    while (*machine == '\\')
        ++machine;
    char host[256];
    if (gethostname(host, sizeof(host)) != 0)
        return false;
    // gethostname may cut a long name without ending it with a NUL.
    host[sizeof(host) - 1] = '\0';
    if (nt_strcasecmp(machine, host) == 0)
        return true;
    char *dot = strchr(host, '.');
    if (dot) {
        *dot = '\0';
        return nt_strcasecmp(machine, host) == 0;
    }
    return false;
}

// The table may contain rows without a name; these count as invalid.
bool valid_param_row(int row)
{
    return row >= 0 && row < NTREGY_PARAM_ROWS && ntregy_param_table[row].name;
}

bool valid_lyra_row(int row)
{
    return row >= 0 && row < NTREGY_LYRA_ROWS;
}

// Whether a stored type fits a row's type.
bool type_fits(DWORD row_type, DWORD stored, size_t bytes)
{
    // Plain and expandable text can stand in for each other. A number must also have exactly 4
    // bytes, so damaged data is not handed out as a DWORD.
    switch (row_type) {
    case REG_DWORD:
        return stored == REG_DWORD && bytes == 4;
    case REG_SZ:
    case REG_EXPAND_SZ:
        return stored == REG_SZ || stored == REG_EXPAND_SZ;
    default:
        return stored == row_type;
    }
}

// Reads a value under a key path of a root, checking its type when asked.
LONG read_checked(HKEY root, const char *key_path, const char *name, DWORD expected, void *buffer,
                  DWORD size)
{
    if (!buffer)
        return ERROR_INVALID_PARAMETER;
    std::string dir;
    LONG rc = open_path(root, key_path, false, dir);
    if (rc != 0)
        return rc;
    DWORD type = 0;
    std::string data;
    rc = read_value(dir, name, type, data);
    if (rc != 0)
        return rc;
    // Checked before copy_out, so a value of the wrong kind leaves the buffer as it was. REG_NONE
    // accepts whatever type is stored.
    if (expected != REG_NONE && !type_fits(expected, type, data.size()))
        return ERROR_INVALID_DATA;
    return copy_out(type, data, buffer, size, nullptr);
}

// Reads a driver row from one of the driver's parameter keys.
LONG read_lyra_row(const char *key_path, int row, void *buffer, DWORD size, const char *machine)
{
    // The row is checked before it indexes the table, the machine before the store is opened.
    // key_path alone tells the current parameters from the installed ones.
    return guarded([&]() -> LONG {
        if (!valid_lyra_row(row))
            return ERROR_INVALID_PARAMETER;
        if (!local_machine(machine))
            return ERROR_BAD_NETPATH;
        const ntregy_lyra_def &def = ntregy_lyra_table[row];
        return read_checked(HKEY_LOCAL_MACHINE, key_path, def.name, def.type, buffer, size);
    });
}

// Size of a value of a type: a text with its NUL, 4 for a number, a
// multi-string up to its empty string plus the closing NUL.
bool value_size(DWORD type, const void *data, DWORD &size)
{
    // No length is passed in, so data must be terminated the way its type demands.
    const char *text = static_cast<const char *>(data);
    switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
        size = static_cast<DWORD>(strlen(text) + 1);
        return true;
    case REG_DWORD:
    case REG_DWORD_BIG_ENDIAN:
        size = 4;
        return true;
    case REG_MULTI_SZ: {
        size_t total = 0;
        // Steps from string to string: for "a", "bc" and the closing empty string, total goes 0,
        // 2, 5 and the size is 6. An empty list is stored as 0 bytes.
        while (text[total]) {
            total += strlen(text + total) + 1;
        }
        size = total == 0 ? 0 : static_cast<DWORD>(total + 1);
        return true;
    }
    // Types such as binary data carry no length of their own and are refused.
    default:
        return false;
    }
}

// Makes missing keys on the way, so a first write needs no separate call to create them. delete_at
// opens the same path without making anything.
LONG write_at(HKEY root, const char *key_path, const char *name, DWORD type, const void *data,
              DWORD size)
{
    std::string dir;
    LONG rc = open_path(root, key_path, true, dir);
    if (rc != 0)
        return rc;
    return write_value(dir, name, type, data, size);
}

LONG delete_at(HKEY root, const char *key_path, const char *name)
{
    std::string dir;
    LONG rc = open_path(root, key_path, false, dir);
    if (rc != 0)
        return rc;
    return delete_value(dir, name);
}

// Deletes the key named by path: its parent is opened and the last
// component removed.
LONG delete_key_path(HKEY root, const char *path)
{
    std::string text = path;
    // "\A\B" splits into the parent "\A" and the last part "B"; without a backslash the parent is
    // the root itself. A trailing backslash leaves the last part empty, and the call is refused.
    size_t slash = text.find_last_of('\\');
    std::string parent_path = slash == std::string::npos ? std::string() : text.substr(0, slash);
    std::string last = slash == std::string::npos ? text : text.substr(slash + 1);
    if (last.empty())
        return ERROR_INVALID_PARAMETER;
    std::string parent;
    LONG rc = open_path(root, parent_path.c_str(), false, parent);
    if (rc != 0)
        return rc;
    return delete_key(parent, last);
}

// FILETIME counts units of 100 ns since 1601, while ts counts from 1970; the added constant is the
// distance between the two. The cast keeps the lower 32 bits for the low word and the shift yields
// the high word.
void to_filetime(const struct timespec &ts, FILETIME *out)
{
    uint64_t t = static_cast<uint64_t>(ts.tv_sec) * 10000000u +
                 static_cast<uint64_t>(ts.tv_nsec) / 100u + 116444736000000000ull;
    out->dwLowDateTime = static_cast<DWORD>(t);
    out->dwHighDateTime = static_cast<DWORD>(t >> 32);
}

// "\Software\..." followed by a backslash and the application gives each application a key of its
// own below the common key.
std::string app_key(const char *application)
{
    return std::string(ntregy_get_common_key()) + "\\" + application;
}

// Holds the store's lock file across a list's read-modify-write, so that
// updates of other processes are not lost.
class store_flock
{
  public:
    store_flock()
    {
        const std::string root = store_root();
        if (!make_dirs(root))
            return;
        // The leading dot keeps the lock file out of the names that escape_name can produce. The
        // file stays in place after use, because flock locks the open file and not its presence.
        fd_ = open((root + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            // A signal can interrupt the wait, which is then resumed.
            while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~store_flock()
    {
        if (fd_ >= 0)
            close(fd_); // releases the lock
    }
    store_flock(const store_flock &) = delete;
    store_flock &operator=(const store_flock &) = delete;

  private:
    int fd_ = -1;
};

// An empty text has no items rather than one empty item. "a,,b" gives three, the middle one empty,
// and join_list turns them back into the same text. An item cannot contain a comma itself.
std::vector<std::string> split_list(const std::string &list)
{
    std::vector<std::string> items;
    if (list.empty())
        return items;
    size_t pos = 0;
    for (;;) {
        size_t comma = list.find(',', pos);
        items.push_back(
            list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    return items;
}

std::string join_list(const std::vector<std::string> &items)
{
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i)
            out += ',';
        out += items[i];
    }
    return out;
}

// Reads a list row: 0 with the text, or the read error.
LONG read_list(int row, std::string &list)
{
    // Going through ntregy_get_param checks the row's type. A list not yet written comes back as
    // ERROR_FILE_NOT_FOUND, which callers may treat as empty.
    std::vector<char> buffer(kListBytes, '\0');
    LONG rc = ntregy_get_param(row, static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
    if (rc == 0)
        list.assign(buffer.data());
    return rc;
}

// The caller holds the locks. A null tag empties the list; otherwise the first exact match is
// removed, and an absent tag leaves the store unwritten.
void remove_from_list(int row, const char *tag)
{
    if (!tag) {
        ntregy_set_param(row, "", nullptr);
        return;
    }
    std::string list;
    if (read_list(row, list) != 0)
        return;
    std::vector<std::string> items = split_list(list);
    auto it = std::find(items.begin(), items.end(), std::string(tag));
    if (it == items.end())
        return;
    items.erase(it);
    ntregy_set_param(row, join_list(items).c_str(), nullptr);
}

// phash_str_hash_fn of the ks library, which this library cannot link.
int32_t string_hash(const char *text)
{
    // Unsigned arithmetic wraps in a defined way: "a" gives 97, "ab" gives 97 + ((97 << 7) ^ 98) =
    // 97 + 12514 = 12611. Characters count as signed on every platform. The result becomes part of
    // a stored value's name, so changing it would lose that value.
    uint32_t hash = 0;
    for (const char *p = text; *p; ++p)
        hash = hash + ((hash << 7) ^
                       static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p))));
    return static_cast<int32_t>(hash);
}

// The two texts and the answer are filled in once under nt_lock_guard, then the matching flag is
// set with release order. A reader that sees the flag with acquire order also sees the finished
// data.
char g_common_key[128];
bool g_common_key_ready = false;
char g_common_key_mfc[128];
bool g_common_key_mfc_ready = false;
int g_admins_privileged = 0;
bool g_admins_known = false;

} // namespace

extern "C" {

KORVID_EXPORT LONG ntregy_close_key(HKEY key)
{
    if (!key)
        return ERROR_INVALID_HANDLE;
    // A root handle was not allocated, so closing it does nothing.
    if (!is_root_key(key))
        delete key;
    return 0;
}

// Hands back the root itself when the name means this machine and refuses other names. The result
// can go to ntregy_close_key like an opened handle.
KORVID_EXPORT LONG ntregy_connect_remote(const char *machine, HKEY root, HKEY *key)
{
    if (key)
        *key = nullptr;
    if (!key || !is_root_key(root))
        return ERROR_INVALID_PARAMETER;
    if (!local_machine(machine))
        return ERROR_BAD_NETPATH;
    *key = root;
    return 0;
}

// Opens an existing key and creates nothing; access has no effect. On success the caller closes
// *key, on failure it is null.
KORVID_EXPORT LONG ntregy_get_handle(HKEY root, const char *subkey, REGSAM access, HKEY *key)
{
    (void)access;
    return guarded([&]() -> LONG {
        if (key)
            *key = nullptr;
        if (!subkey || !key || !root)
            return ERROR_INVALID_PARAMETER;
        std::string dir;
        LONG rc = open_path(root, subkey, false, dir);
        if (rc != 0)
            return rc;
        *key = new_key(dir);
        return 0;
    });
}

// With a null buffer the value is not read and the call just opens the key. The handle is made
// last, so a failed read leaves none to close.
KORVID_EXPORT LONG ntregy_get_value(HKEY root, const char *subkey, const char *value_name,
                                    void *buffer, DWORD size, HKEY *key)
{
    return guarded([&]() -> LONG {
        if (key)
            *key = nullptr;
        if (!subkey || !root)
            return ERROR_INVALID_PARAMETER;
        std::string dir;
        LONG rc = open_path(root, subkey, false, dir);
        if (rc != 0)
            return rc;
        if (buffer) {
            DWORD type = 0;
            std::string data;
            rc = read_value(dir, value_name, type, data);
            if (rc == 0)
                rc = copy_out(type, data, buffer, size, nullptr);
            if (rc != 0)
                return rc;
        }
        if (key)
            *key = new_key(dir);
        return 0;
    });
}

KORVID_EXPORT LONG ntregy_create_value(HKEY root, const char *subkey_path, const char *value_name,
                                       const void *data, DWORD size, DWORD type, HKEY *key)
{
    return guarded([&]() -> LONG {
        if (key)
            *key = nullptr;
        // Empty data may come with a null pointer. A null value_name is allowed too and writes the
        // unnamed value.
        if (!subkey_path || !root || (size && !data) || size > kMaxValueBytes)
            return ERROR_INVALID_PARAMETER;
        std::string dir;
        LONG rc = open_path(root, subkey_path, true, dir);
        if (rc != 0)
            return rc;
        rc = write_value(dir, value_name, type, data, size);
        if (rc != 0)
            return rc;
        if (key)
            *key = new_key(dir);
        return 0;
    });
}

KORVID_EXPORT LONG ntregy_del_value(HKEY root, const char *subkey, const char *value_name)
{
    return guarded([&]() -> LONG {
        if (!subkey || !root)
            return ERROR_INVALID_PARAMETER;
        return delete_at(root, subkey, value_name);
    });
}

// root may also be an open handle, with path relative to it. A key that has subkeys is refused
// with ERROR_ACCESS_DENIED; its values go with it otherwise.
KORVID_EXPORT LONG ntregy_del_key(HKEY root, const char *path)
{
    return guarded([&]() -> LONG {
        if (!path || !root)
            return ERROR_INVALID_PARAMETER;
        return delete_key_path(root, path);
    });
}

// *name_length brings in the room with the NUL and returns the length without it: "abc" needs 4
// and gives 3. The caller counts index up from 0 until ERROR_NO_MORE_ITEMS and sets the length
// again before the next call.
KORVID_EXPORT LONG ntregy_enum_subkeys(HKEY key, DWORD index, char *name, DWORD *name_length)
{
    return guarded([&]() -> LONG {
        if (!key || !name || !name_length)
            return ERROR_INVALID_PARAMETER;
        // The directory is listed anew on each call, so adding or deleting a key during the walk
        // can shift the later indexes.
        std::vector<std::string> files;
        LONG rc = list_entries(key_dir(key), true, files);
        if (rc != 0)
            return rc;
        if (index >= files.size())
            return ERROR_NO_MORE_ITEMS;
        std::string n = unescape_name(files[index]);
        if (n.size() + 1 > *name_length)
            return ERROR_MORE_DATA;
        memcpy(name, n.c_str(), n.size() + 1);
        *name_length = static_cast<DWORD>(n.size());
        return 0;
    });
}

// Works like ntregy_enum_subkeys, but on values. With data null, data_length just receives the
// size; with both given, it brings in the room, which must include one byte for a NUL.
KORVID_EXPORT LONG ntregy_enum_value(HKEY key, DWORD index, char *name, DWORD *name_length,
                                     DWORD *type, void *data, DWORD *data_length)
{
    return guarded([&]() -> LONG {
        if (!key || !name || !name_length)
            return ERROR_INVALID_PARAMETER;
        const std::string dir = key_dir(key);
        std::vector<std::string> files;
        LONG rc = list_entries(dir, false, files);
        if (rc != 0)
            return rc;
        if (index >= files.size())
            return ERROR_NO_MORE_ITEMS;
        std::string n = unescape_name(files[index]);
        if (n.size() + 1 > *name_length)
            return ERROR_MORE_DATA;
        DWORD stored_type = 0;
        std::string bytes;
        rc = read_value(dir, n.c_str(), stored_type, bytes);
        if (rc != 0)
            return rc;
        if (data && data_length) {
            // Room for the NUL behind the data, which is always written.
            if (*data_length == 0 || bytes.size() > *data_length - 1)
                return ERROR_MORE_DATA;
            memcpy(data, bytes.data(), bytes.size());
            static_cast<char *>(data)[bytes.size()] = '\0';
            *data_length = static_cast<DWORD>(bytes.size());
        } else if (data_length) {
            *data_length = static_cast<DWORD>(bytes.size());
        }
        // Name and type are written once the checks are passed. A caller that got ERROR_MORE_DATA
        // thus finds *name_length unchanged and can repeat the call with more room.
        memcpy(name, n.c_str(), n.size() + 1);
        *name_length = static_cast<DWORD>(n.size());
        if (type)
            *type = stored_type;
        return 0;
    });
}

KORVID_EXPORT LONG ntregy_get_param(int row, DWORD size, void *buffer, const char *machine)
{
    return guarded([&]() -> LONG {
        if (!valid_param_row(row))
            return ERROR_INVALID_PARAMETER;
        if (!local_machine(machine))
            return ERROR_BAD_NETPATH;
        const ntregy_param_def &def = ntregy_param_table[row];
        // The table supplies root, name and expected type. size must cover 4 bytes for a number,
        // or the text with its NUL.
        return read_checked(def.root, ntregy_get_common_key(), def.name, def.type, buffer, size);
    });
}

// data points to the value, even for a number; ntregy_set_lyra_param differs in this. The size
// comes from value_size, so a row whose type it does not know is refused.
KORVID_EXPORT LONG ntregy_set_param(int row, const void *data, const char *machine)
{
    return guarded([&]() -> LONG {
        if (!valid_param_row(row) || !data)
            return ERROR_INVALID_PARAMETER;
        if (!local_machine(machine))
            return ERROR_BAD_NETPATH;
        const ntregy_param_def &def = ntregy_param_table[row];
        DWORD size = 0;
        if (!value_size(def.type, data, size))
            return ERROR_INVALID_PARAMETER;
        return write_at(def.root, ntregy_get_common_key(), def.name, def.type, data, size);
    });
}

KORVID_EXPORT LONG ntregy_del_param(int row, const char *machine)
{
    return guarded([&]() -> LONG {
        if (!valid_param_row(row))
            return ERROR_INVALID_PARAMETER;
        if (!local_machine(machine))
            return ERROR_BAD_NETPATH;
        const ntregy_param_def &def = ntregy_param_table[row];
        return delete_at(def.root, ntregy_get_common_key(), def.name);
    });
}

// REG_NONE stands for a row out of range or without a name.
KORVID_EXPORT DWORD ntregy_get_datatype(int row)
{
    return valid_param_row(row) ? ntregy_param_table[row].type : REG_NONE;
}

KORVID_EXPORT LONG ntregy_get_lyra_param(int row, void *buffer, DWORD size, const char *machine)
{
    return read_lyra_row(kLyraParameters, row, buffer, size, machine);
}

KORVID_EXPORT LONG ntregy_get_installed_lyra_param(int row, void *buffer, DWORD size,
                                                   const char *machine)
{
    return read_lyra_row(kLyraInstallParameters, row, buffer, size, machine);
}

// For a number row, null is a valid value, the number 0, so value can be checked only inside the
// text branch. A pointer wider than 32 bits is cut to its low half.
KORVID_EXPORT LONG ntregy_set_lyra_param(int row, const void *value, const char *machine)
{
    return guarded([&]() -> LONG {
        if (!valid_lyra_row(row))
            return ERROR_INVALID_PARAMETER;
        // This row is refused here, and ntregy_default_lyra_param passes over it with success, so
        // a loop over the rows is not stopped by it.
        if (row == NTREGY_LYRA_xnsuffix)
            return ERROR_BAD_ARGUMENTS;
        if (!local_machine(machine))
            return ERROR_BAD_NETPATH;
        const ntregy_lyra_def &def = ntregy_lyra_table[row];
        if (def.type == REG_SZ || def.type == REG_EXPAND_SZ) {
            if (!value)
                return ERROR_INVALID_PARAMETER;
            const char *text = static_cast<const char *>(value);
            return write_at(HKEY_LOCAL_MACHINE, kLyraParameters, def.name, def.type, text,
                            static_cast<DWORD>(strlen(text) + 1));
        }
        // A number row takes the number itself in place of a pointer.
        const DWORD number = static_cast<DWORD>(reinterpret_cast<uintptr_t>(value));
        unsigned char bytes[4];
        memcpy(bytes, &number, 4);
        return write_at(HKEY_LOCAL_MACHINE, kLyraParameters, def.name, def.type, bytes, 4);
    });
}

KORVID_EXPORT LONG ntregy_del_lyra_param(int row)
{
    return guarded([&]() -> LONG {
        if (!valid_lyra_row(row))
            return ERROR_INVALID_PARAMETER;
        return delete_at(HKEY_LOCAL_MACHINE, kLyraParameters, ntregy_lyra_table[row].name);
    });
}

// Answers from the table without opening the store, and with 0 or 1 instead of an error code. A
// buffer that is too small is left unwritten.
KORVID_EXPORT int ntregy_get_default_param(int row, void *buffer, DWORD size)
{
    if (!valid_lyra_row(row) || !buffer)
        return 1;
    const ntregy_lyra_def &def = ntregy_lyra_table[row];
    if (def.type == REG_SZ) {
        size_t need = strlen(def.text) + 1;
        if (size < need)
            return 1;
        memcpy(buffer, def.text, need);
        return 0;
    }
    if (size < 4)
        return 1;
    memcpy(buffer, &def.number, 4);
    return 0;
}

// Writes the table's default through ntregy_set_lyra_param, which takes a number in place of the
// pointer; hence the cast in the last call.
KORVID_EXPORT LONG ntregy_default_lyra_param(int row, const char *machine)
{
    if (!valid_lyra_row(row))
        return ERROR_INVALID_PARAMETER;
    if (row == NTREGY_LYRA_xnsuffix)
        return 0;
    const ntregy_lyra_def &def = ntregy_lyra_table[row];
    if (def.type == REG_SZ)
        return ntregy_set_lyra_param(row, def.text, machine);
    return ntregy_set_lyra_param(
        row, reinterpret_cast<const void *>(static_cast<uintptr_t>(def.number)), machine);
}

// An invalid row answers 0, the same as a row not marked for installation.
KORVID_EXPORT int ntregy_should_install_default_lyra_param(int row)
{
    return valid_lyra_row(row) ? ntregy_lyra_table[row].install : 0;
}

KORVID_EXPORT DWORD ntregy_get_lyra_datatype(int row)
{
    return valid_lyra_row(row) ? ntregy_lyra_table[row].type : REG_NONE;
}

KORVID_EXPORT const char *ntregy_get_common_key(void)
{
    if (__atomic_load_n(&g_common_key_ready, __ATOMIC_ACQUIRE))
        return g_common_key;
    nt_lock_guard guard;
    // Another thread may have built the text while this one waited for the lock, so the flag is
    // looked at again.
    if (!g_common_key_ready) {
        snprintf(g_common_key, sizeof(g_common_key), "\\Software\\%s\\%s\\%s", "Korvid", "Quorvel",
                 "CurrentVersion");
        __atomic_store_n(&g_common_key_ready, true, __ATOMIC_RELEASE);
    }
    return g_common_key;
}

// The same path without the leading backslash and the Software component, built and published like
// the other one.
KORVID_EXPORT const char *ntregy_get_common_key_mfc_style(void)
{
    if (__atomic_load_n(&g_common_key_mfc_ready, __ATOMIC_ACQUIRE))
        return g_common_key_mfc;
    nt_lock_guard guard;
    if (!g_common_key_mfc_ready) {
        snprintf(g_common_key_mfc, sizeof(g_common_key_mfc), "%s\\%s\\%s", "Korvid", "Quorvel",
                 "CurrentVersion");
        __atomic_store_n(&g_common_key_mfc_ready, true, __ATOMIC_RELEASE);
    }
    return g_common_key_mfc;
}

KORVID_EXPORT LONG ntregy_get_common_key_modtime(FILETIME *time, const char *machine)
{
    return guarded([&]() -> LONG {
        if (!time)
            return ERROR_INVALID_PARAMETER;
        if (!local_machine(machine))
            return ERROR_BAD_NETPATH;
        std::string dir;
        LONG rc = open_path(HKEY_LOCAL_MACHINE, ntregy_get_common_key(), false, dir);
        if (rc != 0)
            return rc;
        struct stat st;
        if (stat(dir.c_str(), &st) != 0)
            return errno_to_error(errno);
        // The directory's time moves when a value is written, because the rename changes its
        // entries, and when one is deleted. A change inside a subkey does not show.
        to_filetime(st.st_mtim, time);
        return 0;
    });
}

KORVID_EXPORT LONG ntregy_modtime_product_info_keys(FILETIME *time, const char *machine)
{
    return ntregy_get_common_key_modtime(time, machine);
}

KORVID_EXPORT LONG ntregy_modtime_qvrgy_keys(FILETIME *time, const char *machine)
{
    return ntregy_get_common_key_modtime(time, machine);
}

// Application settings belong to the current user. REG_NONE switches the type check off, so the
// caller gets the bytes of whatever type is stored.
KORVID_EXPORT LONG ntregy_get_app_param(const char *application, const char *value_name, DWORD size,
                                        void *buffer, const char *machine)
{
    return guarded([&]() -> LONG {
        if (!application)
            return ERROR_INVALID_PARAMETER;
        if (!local_machine(machine))
            return ERROR_BAD_NETPATH;
        return read_checked(HKEY_CURRENT_USER, app_key(application).c_str(), value_name, REG_NONE,
                            buffer, size);
    });
}

KORVID_EXPORT LONG ntregy_set_app_param(const char *application, const char *value_name, DWORD type,
                                        const void *data, const char *machine)
{
    return guarded([&]() -> LONG {
        if (!application || !data)
            return ERROR_INVALID_PARAMETER;
        // The size follows from the type, so texts and numbers are accepted and binary data is
        // refused.
        DWORD size = 0;
        if (!value_size(type, data, size))
            return ERROR_INVALID_PARAMETER;
        if (!local_machine(machine))
            return ERROR_BAD_NETPATH;
        return write_at(HKEY_CURRENT_USER, app_key(application).c_str(), value_name, type, data,
                        size);
    });
}

// Stores the four numbers as one text, such as "10 20 300 400", which ntregy_get_app_geometry
// takes apart again.
KORVID_EXPORT LONG ntregy_set_app_geometry(const char *application, long left, long top, long right,
                                           long bottom, const char *machine)
{
    char text[96];
    snprintf(text, sizeof(text), "%ld %ld %ld %ld", left, top, right, bottom);
    return ntregy_set_app_param(application, "Geometry", REG_SZ, text, machine);
}

KORVID_EXPORT LONG ntregy_get_app_geometry(const char *application, long *left, long *top,
                                           long *right, long *bottom, const char *machine)
{
    if (!left || !top || !right || !bottom)
        return ERROR_INVALID_PARAMETER;
    char text[51];
    LONG rc = ntregy_get_app_param(application, "Geometry", 50, text, machine);
    if (rc != 0)
        return rc;
    // The array has one byte more than the size passed on, so a 50-byte value of a type that gets
    // no NUL still ends here.
    text[50] = '\0';
    long v[4];
    char extra;
    // The fifth conversion catches trailing text: "1 2 3 4 x" gives 5 and is refused, and so is a
    // list of three. The caller's variables are set only after this test.
    if (sscanf(text, "%ld %ld %ld %ld %c", &v[0], &v[1], &v[2], &v[3], &extra) != 4)
        return ERROR_INVALID_DATA;
    *left = v[0];
    *top = v[1];
    *right = v[2];
    *bottom = v[3];
    return 0;
}

KORVID_EXPORT LONG ntregy_get_rgy_passwd(char *buffer, DWORD size, const char *machine)
{
    return guarded([&]() -> LONG {
        if (!local_machine(machine))
            return ERROR_BAD_NETPATH;
        // The value lies one key below the common key, in the key from which
        // ntregy_del_quorvel_tree starts.
        std::string key = std::string(ntregy_get_common_key()) + "\\Security";
        return read_checked(HKEY_LOCAL_MACHINE, key.c_str(), "RegPasswd", REG_SZ, buffer, size);
    });
}

KORVID_EXPORT LONG ntregy_set_rgy_passwd(const char *text, const char *machine)
{
    return guarded([&]() -> LONG {
        if (!text)
            return ERROR_INVALID_PARAMETER;
        if (!local_machine(machine))
            return ERROR_BAD_NETPATH;
        std::string key = std::string(ntregy_get_common_key()) + "\\Security";
        return write_at(HKEY_LOCAL_MACHINE, key.c_str(), "RegPasswd", REG_SZ, text,
                        static_cast<DWORD>(strlen(text) + 1));
    });
}

KORVID_EXPORT LONG ntregy_del_rgy_svrtype(const char *machine)
{
    return guarded([&]() -> LONG {
        if (!local_machine(machine))
            return ERROR_BAD_NETPATH;
        LONG rc = delete_at(HKEY_LOCAL_MACHINE, ntregy_get_common_key(), "ServerType");
        // A value or key that is already gone counts as success, so the call can be repeated.
        return rc == ERROR_FILE_NOT_FOUND ? 0 : rc;
    });
}

// Deletes from the deepest key upward: Security, then the three levels above it, ending at
// \Software, which stays. A missing level is passed over. One that still has subkeys ends the walk
// with success, so neighbouring keys below it survive.
KORVID_EXPORT LONG ntregy_del_quorvel_tree(const char *machine)
{
    return guarded([&]() -> LONG {
        if (!local_machine(machine))
            return ERROR_BAD_NETPATH;
        std::string text = std::string(ntregy_get_common_key()) + "\\Security";
        for (;;) {
            size_t slash = text.find_last_of('\\');
            if (slash == std::string::npos || nt_strcasecmp(text.c_str(), "\\Software") == 0)
                return 0;
            LONG rc = delete_key_path(HKEY_LOCAL_MACHINE, text.c_str());
            if (rc == ERROR_ACCESS_DENIED)
                return 0;
            if (rc != 0 && rc != ERROR_FILE_NOT_FOUND)
                return rc;
            // Cutting at the last backslash moves the path up one level.
            text.resize(slash);
        }
    });
}

KORVID_EXPORT LONG ntregy_update_product_info_keys(const char *text, const char *machine)
{
    return guarded([&]() -> LONG {
        if (!text)
            return ERROR_INVALID_PARAMETER;
        std::string list;
        // Turns lines into the strings of a multi-string. Characters outside printable ASCII, such
        // as a carriage return, are dropped.
        for (const char *p = text; *p; ++p) {
            unsigned char c = static_cast<unsigned char>(*p);
            if (c == '\n')
                list += '\0';
            else if (c >= 0x20 && c < 0x7f)
                list += static_cast<char>(c);
        }
        const size_t len = strlen(text);
        list += '\0';
        // A multi-string ends with an empty string. "a\nb" needs two NULs at its end; "a\n"
        // already has one from its newline and needs just one more.
        if (len == 0 || text[len - 1] != '\n')
            list += '\0';
        return ntregy_set_param(NTREGY_ProductInfoKeys, list.data(), machine);
    });
}

KORVID_EXPORT void ntregy_add_persistent_vob(const char *tag)
{
    if (!tag)
        return;
    try {
        // The list functions take the process lock first and the file lock second, and must keep
        // that order. read_list reaches ntregy_get_common_key, which on first use constructs
        // another nt_lock_guard, so that guard has to allow nesting within a thread.
        nt_lock_guard guard;
        store_flock file_lock;
        std::string list;
        LONG rc = read_list(NTREGY_PersistentVOBs, list);
        if (rc == ERROR_FILE_NOT_FOUND)
            list.clear();
        else if (rc != 0)
            return; // an unreadable list is never overwritten
        for (const std::string &item : split_list(list)) {
            if (item == tag)
                return;
        }
        // Allows for a comma and the NUL: list and tag of 8190 characters together just fill the
        // 8192 bytes that read_list can take.
        if (list.size() + strlen(tag) >= kListBytes - 1)
            return;
        if (!list.empty())
            list += ',';
        list += tag;
        ntregy_set_param(NTREGY_PersistentVOBs, list.c_str(), nullptr);
    } catch (const std::bad_alloc &) {
    }
}

KORVID_EXPORT void ntregy_remove_persistent_vob(const char *tag)
{
    try {
        nt_lock_guard guard;
        store_flock file_lock;
        remove_from_list(NTREGY_PersistentVOBs, tag);
    } catch (const std::bad_alloc &) {
    }
}

// Puts the tag in front of the older ones and drops its earlier mention. With a limit of 3, adding
// b to a,b,c gives b,a,c, and adding d gives d,a,b.
KORVID_EXPORT void ntregy_add_to_recent_views(const char *tag)
{
    if (!tag)
        return;
    try {
        nt_lock_guard guard;
        store_flock file_lock;
        DWORD max_len = 0;
        // If no limit can be read, 5 is used and also written to the store.
        if (ntregy_get_param(NTREGY_RecentlyUsedViewsMaxLen, sizeof(max_len), &max_len, nullptr) !=
            0) {
            max_len = 5;
            ntregy_set_param(NTREGY_RecentlyUsedViewsMaxLen, &max_len, nullptr);
        }
        // Read as signed, so 0xffffffff means -1. A limit of zero or less empties the list.
        const long max_items = static_cast<long>(static_cast<int32_t>(max_len));
        std::string list;
        // Unlike the persistent list, one that cannot be read is started anew.
        if (read_list(NTREGY_RecentlyUsedViews, list) != 0)
            list.clear();
        std::vector<std::string> items;
        size_t length = 0;
        if (max_items > 0) {
            items.emplace_back(tag);
            length = strlen(tag);
            for (const std::string &item : split_list(list)) {
                if (item == tag)
                    continue;
                // length covers the items so far and the commas between them; the test leaves room
                // for one more comma and the NUL. The oldest entries are the ones that fall off.
                if (static_cast<long>(items.size()) >= max_items ||
                    length + item.size() >= kListBytes - 1)
                    break;
                items.push_back(item);
                length += item.size() + 1;
            }
        }
        ntregy_set_param(NTREGY_RecentlyUsedViews, join_list(items).c_str(), nullptr);
    } catch (const std::bad_alloc &) {
    }
}

// Null does nothing here, whereas ntregy_remove_persistent_vob takes it as a request to empty its
// list.
KORVID_EXPORT void ntregy_del_from_recent_views(const char *tag)
{
    if (!tag)
        return;
    try {
        nt_lock_guard guard;
        store_flock file_lock;
        remove_from_list(NTREGY_RecentlyUsedViews, tag);
    } catch (const std::bad_alloc &) {
    }
}

// Reads a number whose value name ends in a hash of the host name; a missing or unreadable one
// means 0. The answer is kept for the life of the process, so a later change in the store goes
// unnoticed.
KORVID_EXPORT int ntregy_admins_are_privileged(void)
{
    if (__atomic_load_n(&g_admins_known, __ATOMIC_ACQUIRE))
        return g_admins_privileged;
    nt_lock_guard guard;
    if (!g_admins_known) {
        int answer = 0;
        char host[256];
        if (gethostname(host, sizeof(host)) == 0) {
            host[sizeof(host) - 1] = '\0';
            char *dot = strchr(host, '.');
            if (dot)
                *dot = '\0';
            // The hash covers at most 15 characters of the short host name. Cutting elsewhere
            // would look up a different value on hosts with longer names.
            host[15] = '\0';
            char name[64];
            int n = snprintf(name, sizeof(name), "%s_%d", "AdminsArePrivileged",
                             static_cast<int>(string_hash(host)));
            DWORD value = 0;
            if (n >= 1 && n <= 45 &&
                read_checked(HKEY_LOCAL_MACHINE, ntregy_get_common_key(), name, REG_DWORD, &value,
                             sizeof(value)) == 0)
                answer = value != 0;
        }
        g_admins_privileged = answer;
        __atomic_store_n(&g_admins_known, true, __ATOMIC_RELEASE);
    }
    return g_admins_privileged;
}

// A fixed answer; the store is not consulted.
KORVID_EXPORT int ntregy_qvgroup_is_privileged(void)
{
    return 0;
}

} // extern "C"
