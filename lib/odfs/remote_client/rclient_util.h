// Small text helpers of the remote client.
// STAND-IN for TNAgent_Util::trim_in_place until the agent frame's utilities
// are on this branch.
#ifndef ODFS_REMOTE_CLIENT_RCLIENT_UTIL_H
#define ODFS_REMOTE_CLIENT_RCLIENT_UTIL_H

#include <string>

// Removes leading and trailing blanks, tabs, CR and LF.
inline void rclient_trim_in_place(std::string &text)
{
    static const char blanks[] = " \t\r\n";
    size_t last = text.find_last_not_of(blanks);
    if (last == std::string::npos) {
        text.clear();
        return;
    }
    text.erase(last + 1);
    text.erase(0, text.find_first_not_of(blanks));
}

#endif
