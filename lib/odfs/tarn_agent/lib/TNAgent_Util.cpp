// Utilities of the agent.
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_msgs.h"

#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "ks/date.h"
#include "ks/credutl_acct.h"
#include "ks/fileutl.h"
#include "ks/imsg_fmt.h"
#include "ks/strutl.h"
#include "ks/sysutl.h"
#include "nt/nt_acct.h"
#include "nt/ntregy.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_View_Path.h"
#include "odfs/tarn_agent/TraceScope.h"
#include "odfs/tnadb/tnagent_orla_utls.h"
#include "odfs/xdr/tarn_xdr.h"

namespace {

// The characters trim strips; quote_if_blank looks for a narrower set of its own, blank and tab.
const char whitespace[] = " \t\r\n";
// Driver parameter "ciflag": 0 when names are case-sensitive.
const int lyra_param_ciflag = 23;

// Guards g_last_stamp, the last value unique_timestamp handed out in this process.
std::mutex g_stamp_mutex;
ks_timeval_t g_last_stamp = {0, 0};

// Guards the two flags below. g_case_sensitive holds the default until names_case_sensitive has
// asked the driver.
std::mutex g_case_mutex;
bool g_case_read = false;
bool g_case_sensitive = true;

bool is_slash(char c)
{
    return c == '/' || c == '\\';
}

// The message buffer is on the heap: pool workers' stacks are not sized for
// 150 KB frames.
std::unique_ptr<char[]> message_buffer()
{
    return std::unique_ptr<char[]>(new char[TNAgent_Util::format_buffer_size]);
}

} // namespace

namespace TNAgent_Util {

// Formats one catalogue row with the caller's arguments. It does not fail outwardly: a row that
// cannot be loaded or does not fit comes back as an "Internal error" text, so callers can put the
// result straight into a reply. The caller keeps ownership of ap and must call va_end itself.
std::string vformat(const imsg_msg_table *catalogue, int row, va_list ap)
{
    std::unique_ptr<char[]> buf = message_buffer();
    buf[0] = '\0';
    int n = imsg_vsnprintf(buf.get(), format_buffer_size, catalogue, row, ap);
    char err[96];
    if (n < 0) {
        std::snprintf(err, sizeof err, "Internal error: could not load message %d", row);
        return err;
    }
    // The cast is sound only because negative values have returned above. A length that leaves no
    // room for the closing NUL is reported as an error instead of passing on a message cut in the
    // middle.
    if (static_cast<size_t>(n) > format_buffer_size - 1) {
        std::snprintf(err, sizeof err, "Internal error: message %d is too long", row);
        return err;
    }
    return std::string(buf.get());
}

// Same as format with a catalogue, bound to the agent library's own message table; row counts
// within that table.
std::string lib_format(int row, ...)
{
    va_list ap;
    va_start(ap, row);
    std::string text = vformat(_tna_lib_lib_msg_table_adr(), row, ap);
    va_end(ap);
    return text;
}

std::string format(const imsg_msg_table *catalogue, int row, ...)
{
    va_list ap;
    va_start(ap, row);
    std::string s = vformat(catalogue, row, ap);
    va_end(ap);
    return s;
}

std::string format(const char *fmt, ...)
{
    std::unique_ptr<char[]> buf = message_buffer();
    va_list ap;
    va_start(ap, fmt);
    strutl_vsnprintf(buf.get(), format_buffer_size, fmt, ap);
    va_end(ap);
    return std::string(buf.get());
}

// Writes a key such as "42@replicauuid:<uuid>". The buffer must hold at least key_buffer_size
// bytes, as its size is not passed and snprintf is given that limit.
void format_dbid_replica(const tbs_uuid_t *replica, long dbid, char *buffer)
{
    char uuid[TBS_UUID_DSTR_SIZE + 8];
    tbs_uuid_to_dstr(replica, uuid);
    std::snprintf(buffer, key_buffer_size, "%ld@replicauuid:%s", dbid, uuid);
}

// Takes the same two values in the other order and gives the same key.
void format_dbid_replica(long dbid, const tbs_uuid_t *replica, char *buffer)
{
    format_dbid_replica(replica, dbid, buffer);
}

// Same buffer rule as format_dbid_replica, but the uuid text comes from tbs_uuid_to_str here and
// from tbs_uuid_to_dstr there.
void format_oid_replica(const tbs_uuid_t *replica, const tbs_oid_t *oid, char *buffer)
{
    char oid_text[TBS_UUID_STR_SIZE];
    char uuid_text[TBS_UUID_STR_SIZE];
    tbs_oid_to_str(oid, oid_text);
    tbs_uuid_to_str(replica, uuid_text);
    std::snprintf(buffer, key_buffer_size, "oid:%s@replicauuid:%s", oid_text, uuid_text);
}

std::string scope_to_string(const tarn_scope_t &scope)
{
    char oid_text[TBS_UUID_STR_SIZE];
    tbs_oid_to_str(&scope.scope_oid, oid_text);
    // The name is a fixed buffer of outside origin: never read past it.
    std::string name(scope.name, strnlen(scope.name, sizeof scope.name));
    return std::string("scope oid =") + oid_text + "; scope pn = \"" + name +
           "\"; scope_gn = " + std::to_string(scope.gn);
}

// The returned text becomes a std::string before buf goes out of scope, so no pointer to the stack
// leaves the function. oid_text works alike.
std::string uuid_text(const tbs_uuid_t &uuid)
{
    char buf[TBS_UUID_STR_SIZE];
    return tbs_uuid_to_str(&uuid, buf);
}

std::string oid_text(const tbs_oid_t &oid)
{
    char buf[TBS_UUID_STR_SIZE];
    return tbs_oid_to_str(&oid, buf);
}

// Null is taken as the empty string. Only a blank or a tab brings quotes, so an empty text comes
// back empty and unquoted.
std::string quote_if_blank(const char *text)
{
    std::string s = text ? text : "";
    if (s.find_first_of(" \t") != std::string::npos)
        return "\"" + s + "\"";
    return s;
}

// Accepts exactly four decimal parts of one to three digits, each 0 to 255, with nothing before,
// between or after them but the dots. On failure *out is left untouched.
bool parse_dotted_ip(const char *text, uint32_t *out)
{
    if (text == nullptr || out == nullptr)
        return false;
    unsigned char bytes[4];
    const char *p = text;
    for (int i = 0; i < 4; i++) {
        if (i > 0) {
            if (*p != '.')
                return false;
            p++;
        }
        // Checked before the digit loop so that an empty part, as in "1..2.3", is refused and not
        // read as 0.
        if (!isdigit(static_cast<unsigned char>(*p)))
            return false;
        unsigned value = 0;
        int digits = 0;
        while (isdigit(static_cast<unsigned char>(*p))) {
            value = value * 10 + static_cast<unsigned>(*p - '0');
            // Tested after each digit, so value cannot overflow: "256" stops at its third digit
            // and "0001" at its fourth.
            if (++digits > 3 || value > 255)
                return false;
            p++;
        }
        bytes[i] = static_cast<unsigned char>(value);
    }
    if (*p != '\0')
        return false;
    memcpy(out, bytes, sizeof bytes);
    return true;
}

// Folds library and driver status values into the agent's own: 1052 becomes TNA_E_NOT_FOUND, while
// a value not listed, such as 1072, becomes TNA_E_FAILED. The original number is lost, so trace it
// before mapping.
int map_db_status(int status)
{
    if (status == 0)
        return 0;
    if (status == 1002 || status == 1052)
        return TNA_E_NOT_FOUND;
    return TNA_E_FAILED;
}

// Exact and case-sensitive: "TRUE", "1" and "true " all count as false, so a caller reading a file
// trims the value first.
bool is_true_string(const std::string &text)
{
    return text == "true";
}

std::string trim(const std::string &s)
{
    size_t first = s.find_first_not_of(whitespace);
    if (first == std::string::npos)
        return std::string();
    // This search must succeed, since a character outside the set was found above. For " ab "
    // first is 1 and last is 2, which gives a length of 2.
    size_t last = s.find_last_not_of(whitespace);
    return s.substr(first, last - first + 1);
}

void trim_in_place(std::string &s)
{
    s = trim(s);
}

// Drops one CR LF pair at most. A lone "\n" stays, and "a\r\n\r\n" becomes "a\r\n".
void strip_crlf(std::string &s)
{
    size_t n = s.size();
    if (n >= 2 && s[n - 2] == '\r' && s[n - 1] == '\n')
        s.resize(n - 2);
}

// Drops a single '/', so "a//" becomes "a/"; a trailing backslash stays. strip_leading_slashes, in
// contrast, removes the whole run and takes both separators.
void strip_trailing_slash(std::string &s)
{
    if (!s.empty() && s.back() == '/')
        s.pop_back();
}

void strip_leading_slashes(std::string &s)
{
    size_t i = 0;
    while (i < s.size() && is_slash(s[i]))
        i++;
    s.erase(0, i);
}

bool starts_with_slash(const std::string &s)
{
    return !s.empty() && is_slash(s[0]);
}

bool has_slash(const std::string &s)
{
    return s.find_first_of("/\\") != std::string::npos;
}

void to_forward_slashes(std::string &s)
{
    for (char &c : s)
        if (c == '\\')
            c = '/';
}

// Gives the part before the last separator, with backslashes turned into '/'. "/a/b" gives "/a";
// both "/a" and "a" give the empty string, which loops climbing a path use as their end.
std::string parent_path(const std::string &path)
{
    std::string p = path;
    to_forward_slashes(p);
    size_t last = p.rfind('/');
    if (last == std::string::npos)
        return std::string();
    return p.substr(0, last);
}

// Ignores only the kind of separator. Case counts, and "a//b" differs from "a/b", since nothing
// else is normalized.
bool paths_equal(const std::string &a, const std::string &b)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_Util", "paths_equal");
    std::string x = a, y = b;
    to_forward_slashes(x);
    to_forward_slashes(y);
    ts.trace(5, "Comparing %s and %s", x.c_str(), y.c_str());
    return x == y;
}

// Zero means equal without regard to case. The order is by length first, the longer string before
// the shorter: "aa" against "b" gives -1. It is therefore not alphabetical, and only strings of
// one length are compared by their characters.
int compare_nocase(const std::string &a, const std::string &b)
{
    if (a.size() > b.size())
        return -1;
    if (a.size() < b.size())
        return 1;
    for (size_t i = 0; i < a.size(); i++) {
        // The cast matters: tolower is undefined for the negative values a plain char may hold.
        int x = tolower(static_cast<unsigned char>(a[i]));
        int y = tolower(static_cast<unsigned char>(b[i]));
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

// The empty string is refused. There is no limit on length, so a caller that converts the digits
// must check for overflow itself.
bool is_all_digits(const std::string &s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (!isdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// Returns the longest length up to max that does not split a UTF-8 character. For the bytes 61 C3
// A9 and a max of 2 it returns 1, as a cut at 2 would part C3 from A9.
size_t utf8_cut(const std::string &text, size_t max)
{
    // Past this test text[max] exists, so the look at the first byte cut off stays in range.
    if (text.size() <= max)
        return text.size();
    const auto continues = [&](size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
    size_t start = max;
    // A UTF-8 character has at most three continuation bytes, so three steps back reach its lead
    // byte.
    for (int back = 0; back < 3 && start > 0 && continues(start); ++back)
        --start;
    // Still on a continuation byte: the text is not valid UTF-8 here, and no better place to cut
    // exists than max.
    return continues(start) ? max : start;
}

// Returns text that is well-formed UTF-8 and holds only characters XML admits. What does not
// qualify is replaced by U+FFFD; the rest is copied byte for byte. Each round of the loop consumes
// at least one byte, so it ends on arbitrary input.
std::string repair_utf8(const std::string &text)
{
    static const char kReplacement[] = "\xEF\xBF\xBD";
    const unsigned char *s = reinterpret_cast<const unsigned char *>(text.data());
    const size_t n = text.size();
    std::string out;
    out.reserve(n);
    size_t i = 0;
    while (i < n) {
        unsigned c = s[i];
        if (c < 0x80) {
            // XML 1.0 admits only tab, line feed and carriage return among the characters below
            // 0x20.
            if (c < 0x20 && c != 0x9 && c != 0xA && c != 0xD)
                out += kReplacement;
            else
                out += static_cast<char>(c);
            i++;
            continue;
        }
        // Lead byte: length and the range the second byte must fall in
        // (which excludes overlongs, surrogates and values past U+10FFFF).
        size_t len = 0;
        unsigned lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF)
            len = 2;
        else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0)
                lo = 0xA0;
            else if (c == 0xED)
                hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0)
                lo = 0x90;
            else if (c == 0xF4)
                hi = 0x8F;
        }
        // Not a possible lead byte: a stray continuation byte, C0, C1, or F5 and above. One byte
        // is replaced and the scan goes on behind it.
        if (len == 0) {
            out += kReplacement;
            i++;
            continue;
        }
        size_t k = 1;
        for (; k < len && i + k < n; k++) {
            unsigned b = s[i + k];
            // The narrowed range holds for the second byte only; later bytes may be anything from
            // 80 to BF.
            unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            if (b < l || b > h)
                break;
        }
        // A sequence broken off or cut by the end of the text yields one replacement for its k
        // good bytes. The byte that broke it is read again as a new start: E2 82 41 gives U+FFFD
        // and then "A".
        if (k < len) {
            out += kReplacement;
            i += k;
            continue;
        }
        // U+FFFE and U+FFFF are well-formed but no XML characters.
        if (len == 3 && c == 0xEF && s[i + 1] == 0xBF && (s[i + 2] == 0xBE || s[i + 2] == 0xBF))
            out += kReplacement;
        else
            out.append(text, i, len);
        i += len;
    }
    return out;
}

// Replaces from left to right without overlap, and does not search inserted text again: "aaa" with
// "aa" to "b" gives "ba", and replacing "a" by "aa" ends.
std::string replace_all(const std::string &text, const std::string &from, const std::string &to)
{
    if (from.empty())
        return text; // an empty pattern would match everywhere, forever
    std::string out;
    size_t pos = 0;
    for (;;) {
        size_t hit = text.find(from, pos);
        if (hit == std::string::npos)
            break;
        out.append(text, pos, hit - pos);
        out += to;
        pos = hit + from.size();
    }
    out.append(text, pos, std::string::npos);
    return out;
}

// Splits at each delimiter, taken as a whole string. Empty pieces are kept except at the end:
// "a,,b," gives "a", "" and "b". Because out is cleared first, text must not be one of its
// elements.
void tokenize(const std::string &text, std::vector<std::string> &out, const std::string &delim)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_Util", "tokenize");
    out.clear();
    if (delim.empty()) {
        if (!text.empty())
            out.push_back(text);
        return;
    }
    size_t pos = 0;
    for (;;) {
        size_t loc = text.find(delim, pos);
        ts.trace(5, "Looking for [%s] in [%s] - loc = %ld", delim.c_str(), text.c_str() + pos,
                 loc == std::string::npos ? -1L : static_cast<long>(loc));
        if (loc == std::string::npos)
            break;
        out.push_back(text.substr(pos, loc - pos));
        ts.trace(5, "Adding  [%s] ", out.back().c_str());
        pos = loc + delim.size();
    }
    // False when the text ends in a delimiter or is empty, so no empty last piece is added.
    if (pos < text.size()) {
        out.push_back(text.substr(pos));
        ts.trace(5, "Adding  [%s] ", out.back().c_str());
    }
}

std::string server_from_url(const std::string &url)
{
    size_t start = url.find("//");
    std::string rest = start == std::string::npos ? url : url.substr(start + 2);
    size_t last = rest.rfind('/');
    if (last == std::string::npos)
        return rest;
    return rest.substr(0, last);
}

// Collapses runs of '/' and drops "." components and a trailing slash in one pass: "/a//./b/"
// gives "/a/b". ".." is kept as it stands, since links could make its removal change the meaning.
// Backslashes are ordinary characters here.
std::string sanitize_path(const std::string &path)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_Util", "sanitize_path");
    ts.trace(5, "Sanitizing %s", path.c_str());
    std::string out;
    out.reserve(path.size());
    // A slash was seen but not written yet. Holding it back until a character follows is what
    // merges runs and drops the slash at the end.
    bool pending = false;
    size_t i = 0, n = path.size();
    while (i < n) {
        char c = path[i];
        if (c == '/') {
            pending = true;
            i++;
            continue;
        }
        bool at_component = (i == 0) || pending;
        if (at_component && c == '.') {
            if (i + 1 == n)
                break; // a final "." (and the slash before it) disappears
            if (path[i + 1] == '/') {
                pending = true;
                i += 2;
                continue;
            }
        }
        if (pending) {
            out += '/';
            pending = false;
        }
        out += c;
        i++;
    }
    ts.trace(5, "Result %s", out.c_str());
    return out;
}

// Looks for name in start_dir itself and then in each directory above it. From "/a/b" it tries
// "/a/b" and "/a"; the loop ends when parent_path returns the empty string.
bool find_in_ancestors(const std::string &name, const std::string &start_dir)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_Util", "find_in_ancestors");
    ts.trace(4, "Looking for %s starting at %s", name.c_str(), start_dir.c_str());
    std::string dir = start_dir;
    to_forward_slashes(dir);
    while (!dir.empty()) {
        std::string candidate = dir + "/" + name;
        ts.trace(5, "Looking for %s", candidate.c_str());
        if (fileutl_exists(candidate.c_str(), 1)) {
            ts.trace(4, "Found %s", candidate.c_str());
            return true;
        }
        dir = parent_path(dir);
    }
    return false;
}

// Matches the lower-case words exactly. On an unknown word *mode keeps its value, so a caller may
// set a default before.
bool parse_conflict_mode(const std::string &text, int *mode)
{
    int m;
    if (text == "keep")
        m = CONFLICT_KEEP;
    else if (text == "overwrite")
        m = CONFLICT_OVERWRITE;
    else if (text == "rename")
        m = CONFLICT_RENAME;
    else
        return false;
    *mode = m;
    return true;
}

namespace {

// The outcome is judged by the returned pointer; a user without a name gives the empty string.
std::string process_user(int name_type)
{
    int found = 0;
    const char *name = sysutl_usid_to_user(credutl_getusid(), name_type, &found);
    return name ? name : "";
}

} // namespace

// Differs from get_process_user_name only in the name type asked for; both look up the id
// credutl_getusid returns.
std::string get_user_name()
{
    return process_user(SYSUTL_NAME_CONTEXT);
}

std::string get_process_user_name()
{
    return process_user(SYSUTL_NAME_SHORT_PLUS);
}

// Returns the empty string when no home directory is found, so callers must test for it before
// building a path.
std::string get_user_home()
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_Util", "get_user_home");
    char home[1024];
    if (!nt_get_my_homedir(home, sizeof home)) {
        ts.trace(1, "Can't find my home");
        return std::string();
    }
    ts.trace(5, "Got my home = %s", home);
    std::string h = home;
    ts.trace(5, "Returning home = %s", h.c_str());
    return h;
}

// Returns 0 and sets *empty, or returns TNA_E_CACHE_LIST and leaves *empty alone. The status must
// be checked first.
int dir_is_empty(const std::string &path, bool *empty)
{
    fileutl_dir_t *dir = fileutl_opendir(path.c_str());
    if (dir == nullptr)
        return TNA_E_CACHE_LIST;
    bool result = true;
    int status = 0;
    for (;;) {
        fileutl_dirent_t entry;
        fileutl_dirent_t *got = nullptr;
        if (fileutl_readdir_r(dir, 0, &entry, &got) != 0) {
            status = TNA_E_CACHE_LIST;
            break;
        }
        // A successful read without an entry is the end of the directory, unlike the failure
        // above.
        if (got == nullptr)
            break;
        if (strcmp(got->d_name, ".") == 0 || strcmp(got->d_name, "..") == 0)
            continue;
        // One real entry settles the answer, so a large directory is not read through.
        result = false;
        break;
    }
    fileutl_closedir(dir);
    if (status == 0)
        *empty = result;
    return status;
}

// Asks the driver once per process and keeps the answer. The lock is held during the read, so
// threads calling at once wait for the same result.
bool names_case_sensitive()
{
    std::lock_guard<std::mutex> hold(g_case_mutex);
    if (!g_case_read) {
        uint32_t ciflag = 0;
        // A parameter that cannot be read leaves the platform's answer: case-sensitive.
        if (ntregy_get_lyra_param(lyra_param_ciflag, &ciflag, sizeof ciflag, nullptr) == 0)
            g_case_sensitive = ciflag == 0;
        // Set after a failed read too: the default then stays for the life of the process and the
        // driver is not asked again.
        g_case_read = true;
    }
    return g_case_sensitive;
}

// Hands out strictly increasing stamps within the process, even when the clock stands still or is
// set back.
void unique_timestamp(ks_timeval_t *out)
{
    ks_timeval_t now;
    date_get_timeval(&now);
    std::lock_guard<std::mutex> hold(g_stamp_mutex);
    // The clock was read before the lock was taken, so another thread may have stored a later
    // stamp by now; comparing under the lock covers that case as well.
    if (now.tv_sec > g_last_stamp.tv_sec ||
        (now.tv_sec == g_last_stamp.tv_sec && now.tv_usec > g_last_stamp.tv_usec)) {
        g_last_stamp = now;
    } else {
        // One microsecond past the last stamp, with carry: after 10 s 999999 us comes 11 s 0 us.
        g_last_stamp.tv_usec++;
        if (g_last_stamp.tv_usec > 999999) {
            g_last_stamp.tv_usec -= 1000000;
            g_last_stamp.tv_sec++;
        }
    }
    *out = g_last_stamp;
}

// Fills *out with zeros when the time cannot be converted, so it does not stay uninitialized.
void local_time(int64_t seconds, struct tm *out)
{
    static std::once_flag zone_read;
    // localtime_r, unlike localtime, is not required to read the time zone itself, so it is read
    // once here.
    std::call_once(zone_read, [] { tzset(); });
    time_t t = static_cast<time_t>(seconds);
    if (localtime_r(&t, out) == nullptr)
        memset(out, 0, sizeof *out);
}

// Goes on after short writes and interrupted calls. On false errno is that of the failed write,
// and part of the data may already be in the file.
bool write_all(int fd, const char *data, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

namespace {

// Takes the file's exclusive lock, trying for at most wait_ms. A lock held
// longer is another process's (our own writers hold it for one write).
bool lock_within(int fd, int wait_ms)
{
    // The wait is counted in steps, not measured: a wait_ms of 10 tries at 0, 5 and 10, and 0
    // tries just once.
    const int step_ms = 5;
    for (int waited = 0;; waited += step_ms) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        // Only a lock held elsewhere or an interrupting signal is worth another try. With any
        // other error append_whole goes straight to its path without the lock.
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        if (waited >= wait_ms)
            return false;
        usleep(step_ms * 1000);
    }
}

void trace_not_taken_back(const char *why)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_Util", "append_whole");
    ts.trace(1, "a cut log line could not be taken back: %s", why);
}

} // namespace

// Appends one group of lines so that it lands whole or is taken back. The result tells whether the
// lock was held; on APPEND_FAILED errno holds the reason. The descriptor must be open with
// O_APPEND, since the path without the lock relies on each write landing at the end.
int append_whole(int fd, const char *data, size_t size, int lock_wait_ms)
{
    if (lock_within(fd, lock_wait_ms)) {
        struct stat st;
        // The old end must be taken under the lock and before the write; it is where a failed
        // group is cut off again.
        const bool sized = fstat(fd, &st) == 0;
        int result = APPEND_LOCKED;
        if (!write_all(fd, data, size)) {
            // Saved at once, because ftruncate and the trace may change errno.
            const int err = errno;
            // Everything past the old end is this group's: the lock kept
            // the other writers out.
            if (sized && ftruncate(fd, st.st_size) != 0)
                trace_not_taken_back(std::strerror(errno));
            errno = err;
            result = APPEND_FAILED;
        }
        flock(fd, LOCK_UN);
        return result;
    }
    // Without the lock, one write: an append lands at the file's end in one
    // piece, never among the bytes of another writer's.
    ssize_t n;
    do
        n = write(fd, data, size);
    while (n < 0 && errno == EINTR);
    // No loop over the rest here: a second write could land behind another writer's lines and
    // split the group.
    if (n == static_cast<ssize_t>(size))
        return APPEND_UNLOCKED;
    if (n > 0) {
        // A short append (a full disk) ends at the descriptor's offset; it
        // is taken back only while it still is the file's end.
        const off_t end = lseek(fd, 0, SEEK_CUR);
        struct stat st;
        // Example: 30 of 80 bytes went in and the offset is 1030. If the file's size is 1030 too,
        // it is cut back to 1000; if it is larger, cutting would destroy another writer's lines.
        if (end >= n && fstat(fd, &st) == 0 && st.st_size == end) {
            if (ftruncate(fd, end - n) != 0)
                trace_not_taken_back(std::strerror(errno));
        } else {
            trace_not_taken_back("another writer appended after it");
        }
    }
    // A short write sets no errno, so one is supplied; after a failed write its own errno stands.
    if (n >= 0)
        errno = ENOSPC;
    return APPEND_FAILED;
}

// Opens leaf beneath dirfd only if it is a regular file with exactly one name. Returns a
// descriptor the caller must close, or -1 with errno set to a code own_file_refusal can put into
// words.
int open_own_at(int dirfd, const std::string &leaf, int flags)
{
    // O_NOFOLLOW makes a link fail with ELOOP, and O_NONBLOCK keeps the open of a pipe from
    // waiting for its other end. The mode counts only when flags hold O_CREAT.
    int fd = openat(dirfd, leaf.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    struct stat st;
    // The open descriptor is examined, not the name, so what is checked is the file that was
    // opened.
    int err = fstat(fd, &st) != 0 ? errno : TNAgent_View_Path::not_regular(st.st_mode);
    if (err == 0 && st.st_nlink != 1)
        err = EMLINK;
    if (err == 0)
        return fd;
    close(fd);
    // Set after close, which may change errno itself.
    errno = err;
    return -1;
}

// Turns an errno value, mostly from open_own_at or from opening a directory, into a sentence for
// the user. Callers save errno before tracing or closing and pass it here.
std::string own_file_refusal(const std::string &path, int err)
{
    const char *p = path.c_str();
    switch (err) {
    case ELOOP:
        return format("\"%s\" is a symbolic link: the agent uses its files in the view storage only under their "
                      "own names, never through a link.\n",
                      p);
    case EMLINK:
        // What puts a second name on every file of a storage is a copy made
        // of hard links: the user can only mend it by the copy.
        return format(_tnagent_db_utls_tnadb_msg_table_adr(), TNA_DB_ROW_SHARED_WITH_COPY, p);
    // The codes for something other than a regular file at the name; they share one sentence.
    case ENXIO:
    case ENOTSUP:
    case EISDIR:
        return format("\"%s\" is not a regular file (a pipe, a device or a directory is at its name).\n", p);
    case ENOTDIR:
        return format("\"%s\" is not a directory.\n", p);
    default:
        return format("Unable to open \"%s\": %s.\n", p, std::strerror(err));
    }
}

FILE *fopen_own(int dirfd, const std::string &leaf)
{
    TNAgent_View_Path::Fd fd(open_own_at(dirfd, leaf, O_RDONLY));
    FILE *fp = fd.valid() ? fdopen(fd.get(), "r") : nullptr;
    // From here the stream owns the descriptor and fclose closes it; without the release it would
    // be closed twice.
    if (fp != nullptr)
        fd.release();
    return fp;
}

FILE *fopen_own(const std::string &dir, const std::string &leaf)
{
    // O_PATH is enough for a directory that only serves as the base of openat, and needs no read
    // permission on it.
    TNAgent_View_Path::Fd at(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return at.valid() ? fopen_own(at.get(), leaf) : nullptr;
}

// The new text goes through "<leaf>.tmp" in the same directory. *error is written only on failure,
// so a caller that tests it must set it to 0 first.
bool replace_file(int dirfd, const std::string &leaf, const std::string &text, int mode, int *error)
{
    const std::string tmp = leaf + ".tmp";
    const int err = fileutl_write_replace_at(dirfd, leaf.c_str(), tmp.c_str(), nullptr, 0, text.data(), text.size(), mode);
    if (err != 0 && error != nullptr)
        *error = err;
    return err == 0;
}

bool replace_file(const std::string &path, const std::string &text, int mode, int *error)
{
    const size_t slash = path.rfind('/');
    // "name" is placed in ".", "/name" in "/" and "a/b/name" in "a/b". The root needs its own
    // case, because the part before its slash is empty.
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    TNAgent_View_Path::Fd at(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!at.valid()) {
        if (error != nullptr)
            *error = errno;
        return false;
    }
    return replace_file(at.get(), path.substr(slash == std::string::npos ? 0 : slash + 1), text, mode, error);
}

const char *month_abbrev(int month)
{
    static const char *const names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return month >= 0 && month < 12 ? names[month] : "???";
}

// Ends the process when the environment variable names exactly this point, such as "mkview.lock".
// SIGKILL cannot be caught, so no destructor, exit handler or buffer flush runs, and the disk is
// left as a crash at that step would leave it.
void kill_point(const char *point)
{
    const char *want = std::getenv("KORVID_KILL_POINT");
    if (want != nullptr && std::strcmp(want, point) == 0)
        kill(getpid(), SIGKILL);
}

} // namespace TNAgent_Util
