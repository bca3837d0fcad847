// The update log: every line group is one open-append-flush-close, so two
// writers on one path (the operation and its thread copy) append in turn.
#include "odfs/tarn_agent/TNAgent_Log_Update.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "ks/fileutl.h"
#include "ks/imsg_fmt.h"
#include "ks/strutl.h"
#include "ks/sysutl.h"
#include "odfs/tarn_agent/TNAgent_Server.h"
#include "odfs/tarn_agent/TNAgent_Update.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_msgs.h"
#include "odfs/tarn_agent/TraceScope.h"

namespace {

// Bounds the heap buffer in which the formatting writers build one entry. Text handed to
// write_text as a finished string, such as a whole header, does not pass through that buffer.
const size_t log_text_size = 16384;
// Logs of one second a view may have before the name is shared after all.
const int kMaxLogNumber = 1000;
const int key_width = TNA_UPDATE_LOG_KEY_WIDTH;

// Rows of the agent library's catalogue.
const int row_update_title = 65;
const int row_restore_title = 104;
const int row_restore_status = 105;

// The view's own headings.
const char *const heading_parameters = "Update session parameters:";
const char *const heading_actions = "Actions taken to update the view:";
const char *const heading_status = "Update session status:";

const char *bool_text(bool value)
{
    return value ? "TRUE" : "FALSE";
}

// Looks the row up in the agent library's own catalogue, so the row constants above must stay in
// step with that catalogue.
std::string catalogue_text(int row)
{
    return TNAgent_Util::format(_tna_lib_lib_msg_table_adr(), row);
}

// Joins user and host as user@host. If the host name cannot be had, the text ends in a bare "@"
// instead of building a string from a null pointer.
std::string client_user_text()
{
    const char *host = sysutl_myhostname();
    return TNAgent_Util::get_user_name() + "@" + (host != nullptr ? host : "");
}

// A domain DOM and a user ann give DOM\ann, with one backslash in the log. Without a domain the
// user stands alone, with no leading separator.
std::string server_user_text()
{
    std::string domain = TNAgent_Server::get_server_domain();
    std::string user = TNAgent_Server::get_server_user();
    return domain.empty() ? user : domain + "\\" + user;
}

// Lines 5-11 of both headers.
std::string run_lines(const TNAgent_Log_Update::Header_Values &v)
{
    std::string out;
    out += TNAgent_Log_Update::key_line("FormatVersion:", 5);
    // Despite the key's wording, the value is a path and not a flag: both header writers pass
    // view_dir_ through current_values.
    out += TNAgent_Log_Update::key_line("AutomaticView:", v.storage);
    out += TNAgent_Log_Update::key_line("StartTime:", v.start_time);
    out += TNAgent_Log_Update::key_line("ClientUserID:", v.client_user);
    out += TNAgent_Log_Update::key_line("ServerUserID:", v.server_user);
    out += TNAgent_Log_Update::key_line("Server:", v.server);
    out += TNAgent_Log_Update::key_line("ProcessID:", v.pid);
    return out;
}

// Fills just the values that update and restore runs share. write_update_header sets the option
// fields afterwards, and write_restore_header takes its options as arguments instead.
TNAgent_Log_Update::Header_Values current_values(const std::string &storage)
{
    TNAgent_Log_Update::Header_Values v;
    v.storage = storage;
    v.start_time = TNAgent_Log_Update::time_text(date_now());
    v.client_user = client_user_text();
    v.server_user = server_user_text();
    v.server = TNAgent_Util::server_from_url(TNAgent_Server::get_server_url());
    v.pid = static_cast<int>(getpid());
    return v;
}

} // namespace

TNAgent_Log_Update::TNAgent_Log_Update(const std::string &storage) : TNAgent_Log_Base(storage)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_Log_Update", "TNAgent_Log_Update");
    const std::string stem = log_dir_ + "/update." + time_text(date_now());
    log_path_ = stem + ".updt";
    // Two runs within one second would share the name and write into each
    // other's log: each writer claims a file of its own, numbering the name
    // when it is taken. Without a log directory nothing can be written
    // anyway, and the plain name stays.
    const int dir = open_log_dir();
    if (dir >= 0) {
        // Number 0 tries the plain name, 1 tries "update.<time>.1.updt", and the last try is
        // ".999". O_EXCL makes the create itself the test, so two processes can never both claim
        // one name.
        for (int n = 0; n < kMaxLogNumber; ++n) {
            std::string candidate = n == 0 ? log_path_ : stem + "." + std::to_string(n) + ".updt";
            const std::string leaf = candidate.substr(candidate.find_last_of('/') + 1);
            // Beneath the held log directory, never through a link.
            int fd = openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0) {
                close(fd);
                log_path_ = candidate;
                claimed_ = true;
                break;
            }
            // Only a taken name is worth another number. Any other error, such as a missing
            // permission, would meet the next name as well, so it is noted once and the search
            // ends.
            if (errno != EEXIST) {
                note_refusal(candidate, errno);
                break;
            }
        }
        // Tells a loop that ran out of numbers from one that stopped on an error already noted. In
        // both cases log_path_ still holds the plain name.
        if (!claimed_ && refusal().empty())
            note_refusal(log_path_, EEXIST);
    }
    ts.trace(4, "Update log path = %s", log_path_.c_str());
}

// The copy takes over the path instead of claiming a new file, so both objects append to one log.
// The claim itself is not copied and stays with the original.
TNAgent_Log_Update::TNAgent_Log_Update(const TNAgent_Log_Update &other)
    : TNAgent_Log_Base(other.view_dir_), ns_update_log()
{
    log_dir_ = other.log_dir_;
    log_path_ = other.log_path_;
    share_log_dir(other);
}

TNAgent_Log_Update::~TNAgent_Log_Update() = default;

// Removes the log only if this object created it and nothing was written to it. The checks and the
// unlink run under the write lock, so no entry of this object can land between them. Clearing
// claimed_ makes a second call do nothing.
void TNAgent_Log_Update::discard()
{
    std::lock_guard<std::mutex> hold(write_mutex_);
    struct stat st;
    const int dir = claimed_ ? open_log_dir() : -1;
    const std::string leaf = log_leaf();
    // A link is examined itself and not followed, so a link put in the file's place fails the
    // regular-file test and is left alone.
    if (dir >= 0 && fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_size == 0)
        (void)unlinkat(dir, leaf.c_str(), 0);
    claimed_ = false;
}

std::string TNAgent_Log_Update::time_text(date_time_t when)
{
    const char *text = date_fmt_token_date_time_pname(when, DATE_STYLE_DEFAULT);
    return text != nullptr ? text : "";
}

// The writers below all end here. A header or trailer arrives as one string and is appended under
// one hold of the lock, so entries written through this object cannot split it.
void TNAgent_Log_Update::write_text(const std::string &text)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_Log_Update", "write_log");
    ts.trace(5, "Log msg = %s", text.c_str());
    std::lock_guard<std::mutex> hold(write_mutex_);
    // Best effort: a log the user cannot have never fails the update.
    append_entry(text);
}

void TNAgent_Log_Update::write_log(int level, const imsg_msg_table *catalogue, int row, ...)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_Log_Update", "write_log");
    ts.trace(5, "log_type = %d", level);
    std::unique_ptr<char[]> text(new char[log_text_size]);
    va_list ap;
    va_start(ap, row);
    int n = imsg_vsnprintf(text.get(), log_text_size, catalogue, row, ap);
    va_end(ap);
    // A catalogue row that cannot be formatted is dropped without an entry, since the buffer's
    // content could not be relied on.
    if (n < 0)
        return;
    write_text(text.get());
}

void TNAgent_Log_Update::write_log(int level, const char *format, ...)
{
    (void)level;
    va_list ap;
    va_start(ap, format);
    vwrite_format(format, ap);
    va_end(ap);
}

// Adds no line ending of its own: the format has to bring its newline, unlike the plain-text
// write_log below.
void TNAgent_Log_Update::vwrite_format(const char *format, va_list ap)
{
    std::unique_ptr<char[]> text(new char[log_text_size]);
    strutl_vsnprintf(text.get(), log_text_size, format, ap);
    write_text(text.get());
}

// Takes the text literally, so a percent sign in it is not read as a format. A newline is added
// only when the last character is not one: "abc" and "abc\n" give the same line, and an empty text
// gives a blank line.
void TNAgent_Log_Update::write_log(int type, const char *text)
{
    (void)type;
    if (text == nullptr)
        return;
    std::string line(text);
    if (line.empty() || line.back() != '\n')
        line += '\n';
    write_text(line);
}

// Mode 1 logs a deletion and mode 2 a rename with the new name after the path. Other modes, and a
// null path, write nothing.
void TNAgent_Log_Update::log_hijacked(int mode, const char *path, const char *new_name)
{
    if (path == nullptr)
        return;
    if (mode == 1)
        write_text(key_line("HijackedDeleted:", path));
    else if (mode == 2)
        write_text(key_line("HijackedRenamed:", std::string(path) + " " + (new_name != nullptr ? new_name : "")));
}

std::string TNAgent_Log_Update::key_line(const char *key, const std::string &value)
{
    std::string line(key);
    // Pads the key so that values line up in one column. The test also keeps the unsigned
    // subtraction from wrapping when a key is longer than the column; such a key is followed by a
    // single space.
    if (line.size() < static_cast<size_t>(key_width))
        line.append(key_width - line.size(), ' ');
    line += ' ';
    // Values come from the server (paths, versions, messages): a line break
    // in one would start a line of its own, a forged "Status:" among them.
    for (char c : value) {
        // Where char is signed, bytes from 0x80 up would be negative and count as control
        // characters. The cast lets UTF-8 text pass unchanged.
        const unsigned char b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\t') || b == 0x7f) {
            // Four characters and the terminator: a newline becomes the visible text \x0a.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", b);
            line += hex;
        } else {
            line += c;
        }
    }
    line += '\n';
    return line;
}

std::string TNAgent_Log_Update::key_line(const char *key, int value)
{
    return key_line(key, std::to_string(value));
}

// Builds the text from the given values and the catalogue title without touching the log, so the
// layout is kept apart from gathering the values and writing.
std::string TNAgent_Log_Update::update_header_text(const Header_Values &v)
{
    std::string out = "#\n";
    out += "#" + catalogue_text(row_update_title) + "\n";
    out += std::string("#") + heading_parameters + "\n";
    out += "#\n";
    out += run_lines(v);
    out += key_line("PreviewOnly:", "FALSE");
    out += key_line("PreserveVOBTimes:", bool_text(v.preserve == 1));
    // The two hijack lines encode one number: 0 gives FALSE and FALSE, 1 gives TRUE and FALSE, 2
    // gives TRUE and TRUE.
    out += key_line("UpdateHijackedFiles:", bool_text(v.hijack_treatment != 0));
    out += key_line("RenameHijackedFiles:", bool_text(v.hijack_treatment == 2));
    out += key_line("ForceUpdateAllLoadRules:", bool_text(v.force == 1));
    out += key_line("Resume:", bool_text(v.resume == 1));
    out += key_line("UpdateOnDemandScope:", bool_text(v.ondemand == 1));
    out += "#\n";
    out += std::string("#") + heading_actions + "\n";
    out += "#\n";
    return out;
}

void TNAgent_Log_Update::write_update_header(const TNAgent_Update &op)
{
    Header_Values v = current_values(view_dir_);
    v.preserve = op.get_preserve();
    v.hijack_treatment = op.get_hijack_treatment();
    v.force = op.get_force();
    v.resume = op.get_resume();
    v.ondemand = op.get_ondemand();
    write_text(update_header_text(v));
}

std::string TNAgent_Log_Update::update_trailer_text(const std::string &end_time, int status,
                                                    const std::string &message, bool cancelled_line,
                                                    bool restore)
{
    std::string out = "#\n";
    out += "#" + (restore ? catalogue_text(row_restore_status) : std::string(heading_status)) + "\n";
    out += "#\n";
    out += key_line("EndTime:", end_time);
    out += key_line("Status:", status == 0 ? "Succeeded" : "Failed");
    // The number is written only on failure, while the message lines below appear whenever there
    // is a message, even with status 0.
    if (status != 0)
        out += key_line("ErrorStatus:", status);
    size_t start = 0;
    // Writes one ErrorMessage line for each non-empty line: "a\n\nb\n" gives two, for a and b. An
    // empty message gives none. Splitting here matters because key_line would turn the breaks into
    // \x0a. The loop ends because start moves past the size after the last piece.
    while (start <= message.size()) {
        size_t end = message.find('\n', start);
        if (end == std::string::npos)
            end = message.size();
        if (end > start)
            out += key_line("ErrorMessage:", message.substr(start, end - start));
        start = end + 1;
    }
    if (cancelled_line)
        out += key_line("Cancelled:", "FALSE");
    return out;
}

void TNAgent_Log_Update::write_update_trailer(int status, const std::string &message)
{
    write_text(update_trailer_text(time_text(date_now()), status, message, true, false));
}

// Logs one RestorePath line for each path, or the view root when the list is empty, so the log
// still says what was restored.
void TNAgent_Log_Update::write_restore_header(const std::vector<std::string> &paths, const std::string &view_root,
                                              bool preserve_times, int hijack_treatment, bool server_master)
{
    Header_Values v = current_values(view_dir_);
    std::string out = "#\n";
    out += "#" + catalogue_text(row_restore_title) + "\n";
    out += "#\n";
    out += run_lines(v);
    out += key_line("PreserveVOBTimes:", bool_text(preserve_times));
    out += key_line("UpdateHijackedFiles:", bool_text(hijack_treatment != 0));
    out += key_line("RenameHijackedFiles:", bool_text(hijack_treatment == 2));
    if (paths.empty())
        out += key_line("RestorePath:", view_root);
    for (const std::string &path : paths)
        out += key_line("RestorePath:", path);
    out += key_line("RestoreMaster:", server_master ? "server" : "client");
    out += "#\n";
    write_text(out);
}

void TNAgent_Log_Update::write_restore_trailer(int status, const std::string &message)
{
    write_text(update_trailer_text(time_text(date_now()), status, message, false, true));
}

// The value is the path, the versions, the new name if there is one, then a blank and the link
// mark. For path a.c with versions /main/1 and /main/2 it reads "a.c /main/1 /main/2 ". The final
// blank is there even without SYMLINK.
void TNAgent_Log_Update::log_action(const char *label, const std::string &path,
                                    const std::vector<std::string> &versions, bool symlink,
                                    const std::string &new_name)
{
    std::string value = path;
    for (const std::string &version : versions)
        value += " " + TNAgent_Util::quote_if_blank(version.c_str());
    if (!new_name.empty())
        value += " " + new_name;
    value += " ";
    if (symlink)
        value += "SYMLINK";
    write_text(key_line(label, value));
}

void TNAgent_Log_Update::log_unload(const char *label, const std::string &path, const std::string &new_name)
{
    write_text(key_line(label, new_name.empty() ? path : path + " " + new_name));
}

void TNAgent_Log_Update::log_error(const std::string &text)
{
    // Fetch errors are catalogue texts ending in a newline; the line must
    // stay one line with its closing quote.
    std::string one_line = text;
    // Line endings at the end are cut off first, so they do not become blanks before the closing
    // quote. Breaks inside the text turn into blanks one for one, so a "\r\n" leaves two.
    while (!one_line.empty() && (one_line.back() == '\n' || one_line.back() == '\r'))
        one_line.pop_back();
    for (char &c : one_line)
        if (c == '\n' || c == '\r')
            c = ' ';
    write_text(key_line("Error:", "\"" + one_line + "\""));
}
