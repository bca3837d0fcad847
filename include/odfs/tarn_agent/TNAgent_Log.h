// The agent log "tna.log" in the view storage's "log" directory: a few
// user-relevant lines per run, "LEVEL::Mon dd,YYYY HH:MM:SS.mmm::pid::text".
// Best effort: nothing here fails the caller.
#ifndef ODFS_TARN_AGENT_TNAGENT_LOG_H
#define ODFS_TARN_AGENT_TNAGENT_LOG_H

#include <chrono>
#include <cstdarg>
#include <mutex>
#include <string>

#include "ks/imsg.h"
#include "ks/ks_timeval.h"
#include "odfs/tarn_agent/TNAgent_View_Path.h"

// Log levels
#define TNA_LOG_INFO 0
#define TNA_LOG_WARN 1
#define TNA_LOG_ERROR 2

class TNAgent_Log_Base {
public:
    explicit TNAgent_Log_Base(const std::string &view_dir);
    virtual ~TNAgent_Log_Base();
    TNAgent_Log_Base(const TNAgent_Log_Base &) = delete;
    TNAgent_Log_Base &operator=(const TNAgent_Log_Base &) = delete;

    // A catalogue row formatted with its arguments (cut at 16383 bytes).
    virtual void write_log(int level, const imsg_msg_table *catalogue, int row, ...) = 0;
    // A printf-style line; the texts carry their own newline.
    virtual void write_log(int level, const char *format, ...)
        __attribute__((format(printf, 3, 4))) = 0;

    // Opens the log file for appending, beneath the held log directory and
    // never through a link at its name (made 0600 when missing); false when
    // it cannot, or when the name holds anything but a regular file of one
    // name.
    bool open_log_file();
    void close_log_file();

    // Why the last open of the log directory or the log file failed, in the
    // words of the agent's own-file refusals (which name and why), or empty
    // when none failed since the last one that worked.
    std::string refusal() const;

    const std::string &view_dir() const { return view_dir_; }
    const std::string &log_dir() const { return log_dir_; }
    const std::string &log_path() const { return log_path_; }

protected:
    // The log directory, held from its first use: the view directory as
    // named then (and held: a log directory looked for again is looked for
    // beneath that directory only, while its name still leads to it), and
    // "log" below it entered without following a link (made 0700 when
    // missing). A descriptor the base keeps, or -1.
    int open_log_dir();
    // Holds the log directory other holds (a writer of the same log).
    void share_log_dir(const TNAgent_Log_Base &other);
    // The log file's name in the log directory.
    std::string log_leaf() const;
    // Keeps a failed open for refusal(); an empty path forgets it.
    void note_refusal(const std::string &path, int err);

    // Appends one entry (a line or a group of lines) to the log path, opened
    // for it and closed after; an entry without its line end gets one, so
    // no entry runs on into the next. Another process that keeps the log
    // locked delays the entry by a moment at most, once: later entries do
    // not wait for the lock until it has been had again. Callers serialise
    // their calls.
    void append_entry(std::string entry);

    std::string view_dir_;
    std::string log_dir_;
    std::string log_path_;
    int fd_ = -1;

private:
    TNAgent_View_Path::Held_Dir view_dir_held_;
    TNAgent_View_Path::Fd log_dir_fd_;
    // The name whose open failed last, and its errno (0: none).
    std::string refused_path_;
    int refused_err_ = 0;
    // The last entry found the lock held past the wait.
    bool lock_contended_ = false;
    // Until when entries do not wait for the lock: one that had to wait
    // keeps the next ones from waiting for a while, so that a lock taken
    // again and again delays a few entries, not each.
    std::chrono::steady_clock::time_point no_wait_until_{};
};

class TNAgent_Log : public TNAgent_Log_Base {
public:
    // The process-wide log, made on the first call; later calls return it
    // whatever location they pass. Deleted only by discard_instance.
    static TNAgent_Log *get_instance(const std::string &storage_location);
    // Deletes the process-wide log and turns logging off, so that the next
    // get_instance logs in its own location: a process that serves one view
    // after another (as the tests do). No thread may still use the old log.
    static void discard_instance();

    // A log of its own (tests, tools); the agent uses get_instance.
    explicit TNAgent_Log(const std::string &storage_location);

    void write_log(int level, const imsg_msg_table *catalogue, int row, ...) override;
    void write_log(int level, const char *format, ...) override
        __attribute__((format(printf, 3, 4)));
    void vwrite_log(int level, const char *format, va_list ap);
    // Opens (and closes) the log as an entry would: empty when it can be
    // written, else which file refused and why.
    std::string check_writable();

    // The process-wide logging-enabled flag: nothing is written until the
    // first request is StartView or the view has been prepared.
    static bool should_log();
    static void set_should_log(bool enabled);

    // The clock of the time stamps (tests fix it); null restores the system's.
    using clock_fn = void (*)(ks_timeval_t *now);
    void set_clock(clock_fn clock) { clock_ = clock; }

    // "INFO", "WARN", "ERROR", else "UNKNOWN".
    static const char *level_name(int level);
    // The finished line for a text at a time, as written.
    static std::string format_line(int level, const ks_timeval_t &when, int pid,
                                   const char *text);

private:
    clock_fn clock_ = nullptr;
    // Lines of concurrent writers would otherwise share one descriptor slot.
    std::mutex write_mutex_;
};

#endif
