// The agent's developer trace: one file per run under the user's home, lines
// selected by level and subsystem, and the scope object every traced method
// opens on its stack ("Entering" and "Exiting" at level 3).
//
// Levels: 1 errors, 2 main steps, 3 entering and exiting, 4 details, 5
// parsing detail. Level 10 is a raw mode in which only level-10 lines are
// written, each as the time, "::" and the text.
#ifndef ODFS_TARN_AGENT_TRACESCOPE_H
#define ODFS_TARN_AGENT_TRACESCOPE_H

#include <atomic>
#include <cstdarg>
#include <string>

// Trace level that selects the raw mode.
#define TNA_TRACE_RAW 10

// Subsystem names of the agent's scopes.
#define TNA_SUBSYS_AGENT "TNAGENT"
#define TNA_SUBSYS_DB "TNAGENT_DB"
#define TNA_SUBSYS_LYRA "TNAGENT_LYRA"
#define TNA_SUBSYS_RCLIENT "RCLIENT"

// Stores the level and the ':'-separated subsystem list (null empties it,
// "*" selects all), passes both on to the library's trace gate and sets the
// enabled flag (level at least 1 and a non-empty list).
void trace_configure(const char *subsystems, int level);
bool trace_is_enabled();

namespace tna_trace_detail {
// Whether tracing is configured at all: the one test a scope makes while
// tracing is off, so a traced method costs a load and a compare.
extern std::atomic<bool> enabled;
inline bool on()
{
    return enabled.load(std::memory_order_relaxed);
}
} // namespace tna_trace_detail
int trace_level();

// Names the trace file: $HOME/tnagent_trace/tnagent_<user>_d<date>_t<time>_p<pid>.log
// (without "<user>_" for an empty user), creating the directory (0700) when
// it is missing. The file itself opens with the first line.
void trace_file_init(const char *user, int pid);
// The path trace_file_init chose; empty before.
std::string trace_file_path();

// Appends one finished line to the trace file in one write, under the trace
// mutex; a file that cannot be opened drops the line (the open is retried
// with the next one).
void trace_write(const char *text);
void trace_open();
void trace_close();

class TraceScope {
public:
    // Prints "Entering" when level 3 of the subsystem is traced.
    TraceScope(const char *subsystem, const char *class_name, const char *method)
        : subsystem_(subsystem), class_(class_name), method_(method)
    {
        if (tna_trace_detail::on())
            enter();
    }
    // Prints "Exiting" under the same test, and only when a method is named.
    ~TraceScope()
    {
        if (tna_trace_detail::on())
            leave();
    }
    TraceScope(const TraceScope &) = delete;
    TraceScope &operator=(const TraceScope &) = delete;

    // Whether a line at that level prints: in raw mode only level 10;
    // otherwise the level must not exceed the library's verbosity and the
    // subsystem must be selected at that level.
    bool is_tracing(int level) const { return tna_trace_detail::on() && selected(level); }

    // One line when is_tracing(level); the text is cut at 2047 bytes.
    void trace(int level, const char *format, ...) const __attribute__((format(printf, 3, 4)));
    // One line with no level check, under the scope's method or another one.
    void emit(const char *format, ...) const __attribute__((format(printf, 2, 3)));
    void emit_as(const char *method, const char *format, ...) const
        __attribute__((format(printf, 3, 4)));
    void emit_text(const char *method, const char *text) const;

    // A finished line (with its newline) from the C heap, released with
    // free(); null when memory runs out.
    char *make_line(const char *method, const char *text) const;

    // Names a scope "UNKNOWN" without printing anything.
    void set_unnamed(const char *subsystem, const char *class_name);

    const char *subsystem() const { return subsystem_; }
    const char *class_name() const { return class_; }
    const char *method() const { return method_; }

private:
    bool traces_entry() const;
    bool selected(int level) const;
    void vemit(const char *method, const char *format, va_list ap) const;
    void enter();
    void leave();

    const char *subsystem_;
    const char *class_;
    const char *method_;
};

#endif
