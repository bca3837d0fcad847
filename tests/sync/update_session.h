// What the tests of whole-view updates read from an update's (or a
// restore's) log: the last session of the log file (updates within one
// second share a file), its trailer's status, and its refusals of names
// past the path limit.
#ifndef SYNC_UPDATE_SESSION_H
#define SYNC_UPDATE_SESSION_H

#include <cstddef>
#include <sstream>
#include <string>

#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_msgs.h"

namespace sync_test {

// The message rows that head an update's and a restore's session.
constexpr int kUpdateLogHead = 65;
constexpr int kRestoreLogHead = 104;

// The last session of the log text whose head is that row.
inline std::string last_session(const std::string &log, int head_row = kUpdateLogHead)
{
    const std::string head = "#" + TNAgent_Util::format(_tna_lib_lib_msg_table_adr(), head_row);
    const size_t last = log.rfind(head);
    return last == std::string::npos ? log : log.substr(last);
}

// The session's "Status:" in its trailer; "<no trailer>" when it has none.
inline std::string session_status(const std::string &session)
{
    const size_t at = session.find("\nStatus:");
    if (at == std::string::npos)
        return "<no trailer>";
    const size_t start = session.find_first_not_of(' ', at + 8);
    return session.substr(start, session.find('\n', start) - start);
}

// The "Error:" lines of the session that refuse a name for a path or
// version name longer than the limit.
inline size_t refused_past_limit(const std::string &session)
{
    size_t n = 0;
    std::istringstream in(session);
    for (std::string line; std::getline(in, line);)
        n += line.rfind("Error:", 0) == 0 && line.find("Refused") != std::string::npos &&
             line.find("longer than 1023 bytes") != std::string::npos;
    return n;
}

} // namespace sync_test

#endif
