// The agent log: one line per message, the file opened and closed around
// every line so it may be moved or removed between lines.
#include "odfs/tarn_agent/TNAgent_Log.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <memory>
#include <unistd.h>

#include "ks/date.h"
#include "ks/fileutl.h"
#include "ks/imsg_fmt.h"
#include "ks/strutl.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TraceScope.h"

namespace {

const size_t log_text_size = 16384;
// How long an entry waits for another writer's lock of the log: ours hold it
// for one write.
const int log_lock_wait_ms = 100;
// After an entry waited for the lock, how long later entries go without
// waiting: the waits stay a small part of the time, however often another
// process takes the lock.
const std::chrono::milliseconds log_lock_rest(1000);
// A wait shorter than this took the lock at once.
const std::chrono::milliseconds log_lock_waited(5);

// A log with a second name shares its file with a copy of the storage (one
// made by "cp -al" or a snapshot tool): the log takes a file of its own with
// the same lines, put in its place whole, so that its entries never reach
// the copy's file. 0, or an errno value (the log is then refused as before).
int own_copy_at(int dir, const std::string &leaf)
{
    TNAgent_View_Path::Fd in(openat(dir, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!in.valid() || fstat(in.get(), &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return TNAgent_View_Path::not_regular(st.st_mode);
    if (st.st_nlink == 1)
        return 0; // the copy went meanwhile
    // A directory left at the usual temporary name takes the next one: the
    // log always gets its file.
    char tmp[FILEUTL_MAX_PNAME];
    TNAgent_View_Path::Fd out(fileutl_open_tmp_at(dir, (leaf + ".own").c_str(), 0600, tmp, sizeof tmp));
    if (!out.valid())
        return errno;
    int err = fileutl_copy_fd(in.get(), out.get(), nullptr);
    if (err == 0 && fsync(out.get()) != 0)
        err = errno;
    if (err == 0 && renameat(dir, tmp, dir, leaf.c_str()) != 0)
        err = errno;
    if (err != 0)
        unlinkat(dir, tmp, 0);
    return err;
}

std::atomic<bool> g_should_log{false};
std::mutex g_instance_mutex;
TNAgent_Log *g_instance = nullptr;

} // namespace

TNAgent_Log_Base::TNAgent_Log_Base(const std::string &view_dir)
    : view_dir_(view_dir), log_dir_(view_dir + "/log")
{
}

TNAgent_Log_Base::~TNAgent_Log_Base()
{
    close_log_file();
}

bool TNAgent_Log_Base::open_log_file()
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_Log_Base", "open_log_file");
    ts.trace(5, "View dir = %s, log dir = %s, log path = %s", view_dir_.c_str(), log_dir_.c_str(),
             log_path_.c_str());
    close_log_file();
    ts.trace(5, "Opening %s", log_path_.c_str());
    // Never through a link or into a file with a second name, and never
    // waiting for a reader: a FIFO put in the log's place is refused. A log
    // directory removed since it was held is looked for (and made) again,
    // as at the first entry.
    for (int tries = 0; fd_ < 0 && tries < 2; ++tries) {
        const int dir = open_log_dir();
        if (dir < 0)
            return false;
        fd_ = TNAgent_Util::open_own_at(dir, log_leaf(), O_WRONLY | O_APPEND | O_CREAT);
        if (fd_ < 0 && errno == EMLINK) {
            const int err = own_copy_at(dir, log_leaf());
            if (err == 0)
                fd_ = TNAgent_Util::open_own_at(dir, log_leaf(), O_WRONLY | O_APPEND | O_CREAT);
            else
                errno = err;
        }
        if (fd_ < 0 && errno == ENOENT)
            log_dir_fd_ = TNAgent_View_Path::Fd();
    }
    if (fd_ < 0) {
        const int err = errno;
        ts.trace(1, "%s refused: %s", log_path_.c_str(), std::strerror(err));
        // A refused directory was kept by open_log_dir.
        if (log_dir_fd_.valid())
            note_refusal(log_path_, err);
    } else {
        note_refusal(std::string(), 0);
    }
    return fd_ >= 0;
}

int TNAgent_Log_Base::open_log_dir()
{
    if (log_dir_fd_.valid() || view_dir_.empty())
        return log_dir_fd_.get();
    // The view directory is the agent's own setting, held as named at the
    // first entry; the log directory below it is held from here on. A
    // directory put at the view directory's name since takes no entry.
    int err = view_dir_held_.held() ? 0 : view_dir_held_.hold(view_dir_);
    if (err != 0)
        errno = err;
    TNAgent_View_Path::Fd view(err == 0 ? view_dir_held_.open_checked() : -1);
    if (view.valid())
        log_dir_fd_ = TNAgent_View_Path::Fd(TNAgent_View_Path::open_beneath(view.get(), "log", true));
    if (!log_dir_fd_.valid()) {
        const int err = errno;
        TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_Log_Base", "open_log_dir");
        ts.trace(1, "%s refused: %s", log_dir_.c_str(), std::strerror(err));
        note_refusal(view.valid() ? log_dir_ : view_dir_, err);
        errno = err;
    }
    return log_dir_fd_.get();
}

void TNAgent_Log_Base::share_log_dir(const TNAgent_Log_Base &other)
{
    if (other.log_dir_fd_.valid())
        log_dir_fd_ = TNAgent_View_Path::Fd(fcntl(other.log_dir_fd_.get(), F_DUPFD_CLOEXEC, 0));
}

void TNAgent_Log_Base::note_refusal(const std::string &path, int err)
{
    refused_path_ = path;
    refused_err_ = err;
}

std::string TNAgent_Log_Base::refusal() const
{
    return refused_err_ != 0 ? TNAgent_Util::own_file_refusal(refused_path_, refused_err_) : std::string();
}

std::string TNAgent_Log_Base::log_leaf() const
{
    return log_path_.substr(log_path_.find_last_of('/') + 1);
}

void TNAgent_Log_Base::close_log_file()
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

void TNAgent_Log_Base::append_entry(std::string entry)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_Log_Base", "append_entry");
    // Catalogue texts carry their own newline, but not every one does (and
    // a library message may not): an entry without it would join the next.
    if (entry.empty() || entry.back() != '\n')
        entry += '\n';
    // A second writer on the same path may make the log directory between
    // the base's test and its mkdir, which then fails: one more try finds it.
    if (open_log_file() || open_log_file()) {
        const auto start = std::chrono::steady_clock::now();
        const int wait_ms = lock_contended_ || start < no_wait_until_ ? 0 : log_lock_wait_ms;
        const int wrote = TNAgent_Util::append_whole(fd_, entry.data(), entry.size(), wait_ms);
        const auto end = std::chrono::steady_clock::now();
        if (wait_ms > 0 && end - start >= log_lock_waited)
            no_wait_until_ = end + log_lock_rest;
        if (wrote == TNAgent_Util::APPEND_FAILED)
            ts.trace(1, "A log entry was lost: %s", std::strerror(errno));
        else
            lock_contended_ = wrote == TNAgent_Util::APPEND_UNLOCKED;
    }
    close_log_file();
}

TNAgent_Log::TNAgent_Log(const std::string &storage_location) : TNAgent_Log_Base(storage_location)
{
    log_path_ = log_dir_ + "/tna.log";
}

TNAgent_Log *TNAgent_Log::get_instance(const std::string &storage_location)
{
    std::lock_guard<std::mutex> hold(g_instance_mutex);
    if (g_instance == nullptr)
        g_instance = new TNAgent_Log(storage_location);
    return g_instance;
}

void TNAgent_Log::discard_instance()
{
    TNAgent_Log *log;
    {
        std::lock_guard<std::mutex> hold(g_instance_mutex);
        log = g_instance;
        g_instance = nullptr;
    }
    set_should_log(false);
    delete log;
}

bool TNAgent_Log::should_log()
{
    return g_should_log.load(std::memory_order_acquire);
}

void TNAgent_Log::set_should_log(bool enabled)
{
    g_should_log.store(enabled, std::memory_order_release);
}

const char *TNAgent_Log::level_name(int level)
{
    switch (level) {
    case TNA_LOG_INFO:
        return "INFO";
    case TNA_LOG_WARN:
        return "WARN";
    case TNA_LOG_ERROR:
        return "ERROR";
    default:
        return "UNKNOWN";
    }
}

std::string TNAgent_Log::format_line(int level, const ks_timeval_t &when, int pid,
                                     const char *text)
{
    struct tm tm;
    TNAgent_Util::local_time(when.tv_sec, &tm);
    // "%b %d,%Y %H:%M:%S" and the milliseconds.
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%s %02d,%d %02d:%02d:%02d.%.3d",
                  TNAgent_Util::month_abbrev(tm.tm_mon), tm.tm_mday, tm.tm_year + 1900, tm.tm_hour,
                  tm.tm_min, tm.tm_sec, static_cast<int>(when.tv_usec / 1000));
    std::string line = level_name(level);
    line += "::";
    line += stamp;
    line += "::";
    line += std::to_string(pid);
    line += "::";
    line += text ? text : "";
    return line;
}

void TNAgent_Log::write_log(int level, const imsg_msg_table *catalogue, int row, ...)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_Log", "write_log");
    ts.trace(4, "log_type = %d", level);
    std::unique_ptr<char[]> text(new (std::nothrow) char[log_text_size]);
    if (!text)
        return;
    va_list ap;
    va_start(ap, row);
    int n = imsg_vsnprintf(text.get(), log_text_size, catalogue, row, ap);
    va_end(ap);
    if (n < 0)
        return; // the row cannot be loaded: nothing sensible to write
    text[log_text_size - 1] = '\0';
    write_log(level, "%s", text.get());
}

void TNAgent_Log::write_log(int level, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vwrite_log(level, format, ap);
    va_end(ap);
}

std::string TNAgent_Log::check_writable()
{
    std::lock_guard<std::mutex> hold(write_mutex_);
    const bool opened = open_log_file();
    close_log_file();
    return opened ? std::string() : refusal();
}

void TNAgent_Log::vwrite_log(int level, const char *format, va_list ap)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_Log", "write_log");
    if (!should_log()) {
        ts.trace(4, "Not logging %s,", level_name(level));
        return;
    }
    try {
        std::unique_ptr<char[]> text(new char[log_text_size]);
        strutl_vsnprintf(text.get(), log_text_size, format, ap);
        ks_timeval_t now;
        if (clock_ != nullptr)
            clock_(&now);
        else
            date_get_timeval(&now);
        std::string line = format_line(level, now, static_cast<int>(getpid()), text.get());

        std::lock_guard<std::mutex> hold(write_mutex_);
        ts.trace(4, "Writing %s to log", line.c_str());
        append_entry(std::move(line));
    } catch (...) {
        // A log line is never worth failing the operation that wrote it.
    }
}
