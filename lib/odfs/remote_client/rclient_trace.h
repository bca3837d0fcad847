// Trace scope of the remote client.
// STAND-IN, to be replaced by the agent's TraceScope once the agent frame's
// log and trace are on this branch: same calls, lines go to standard error.
#ifndef ODFS_REMOTE_CLIENT_RCLIENT_TRACE_H
#define ODFS_REMOTE_CLIENT_RCLIENT_TRACE_H

#include <cstdarg>
#include <cstdio>

#include "ks/imsg.h"

namespace rclient_standin {

class TraceScope {
public:
    TraceScope(const char *subsystem, const char *class_name, const char *method)
        : m_subsystem(subsystem), m_class(class_name), m_method(method)
    {
        if (is_tracing(3))
            emit("Entering");
    }
    ~TraceScope()
    {
        if (m_method && is_tracing(3))
            emit("Exiting");
    }
    TraceScope(const TraceScope &) = delete;
    TraceScope &operator=(const TraceScope &) = delete;

    bool is_tracing(int level) const
    {
        return imsg_get_desired_verbosity() >= level && imsg_should_trace(m_subsystem, level);
    }
    __attribute__((format(printf, 3, 4))) void trace(int level, const char *format, ...) const
    {
        if (!is_tracing(level))
            return;
        char line[2048];
        va_list ap;
        va_start(ap, format);
        std::vsnprintf(line, sizeof line, format, ap);
        va_end(ap);
        emit(line);
    }

private:
    void emit(const char *text) const
    {
        std::fprintf(stderr, "TRACE::%s::%s::%s::%s\n", m_subsystem, m_class,
                     m_method ? m_method : "", text);
    }
    const char *m_subsystem;
    const char *m_class;
    const char *m_method;
};

} // namespace rclient_standin

using rclient_standin::TraceScope;

#endif
