// What a SetConfigSpec must put back should it not succeed, kept in the
// view storage from before the server is changed until the request has
// succeeded or all of it is back: a request stopped anywhere in between (a
// refusal whose put-back the server did not take, a kill) leaves it to the
// view's start and the next request, which complete the put-back with it.
#ifndef ODFS_TARN_AGENT_TNAGENT_CONFIGSPEC_RECORD_H
#define ODFS_TARN_AGENT_TNAGENT_CONFIGSPEC_RECORD_H

#include <string>
#include <vector>

struct cspec_put_back {
    // The view's current number before the request.
    unsigned gn = 0;
    // The server's rules before the request, and those it was sent.
    std::vector<std::string> old_elem;
    std::vector<std::string> old_load;
    std::vector<std::string> new_elem;
    std::vector<std::string> new_load;
    // The cached element rules before the request (as read back).
    bool had_cached = false;
    std::string cached;
    // The VOBs mounted before the request.
    std::vector<std::string> mounts;
    // Load-rule scopes the request adds, and those it marks removed with
    // the state (same index) each had before.
    std::vector<std::string> added;
    std::vector<std::string> marked;
    std::vector<int> marked_states;
};

// The record's file in the view storage.
std::string cspec_record_path(const std::string &storage);
// Writes the record whole in the storage directory dirfd (a temporary file
// synced, renamed over the record, the directory synced). 0 or an errno
// value.
int cspec_record_write(int dirfd, const cspec_put_back &record);
// 0 with *found false when there is none; 0 with the record; EBADMSG when
// what is at its name does not read as one whole record, or an errno
// value; *found is true whenever anything is at the record's name.
int cspec_record_read(int dirfd, cspec_put_back *record, bool *found);
// Removes the record, the directory synced. 0 or an errno value (none
// there is 0).
int cspec_record_remove(int dirfd);

#endif
