// What a whole-view Restore carries of the view's own from the old database
// into the reloaded one, and the record of it in the view storage. The
// record is written before anything is cleared or set aside and removed
// once all of it is back, so that a Restore stopped anywhere in between (a
// failing write, a kill) leaves it to the next Restore, which completes the
// job with it.
#ifndef ODFS_TARN_AGENT_TNAGENT_RESTORE_RECORD_H
#define ODFS_TARN_AGENT_TNAGENT_RESTORE_RECORD_H

#include <set>
#include <string>
#include <vector>

#include "odfs/tnadb/tarn_db.h"
#include "tbs/tbs_uuid.h"

// A directory's checkout as the view recorded it: the server gives back
// the checked-out flag of a file with the reload, but not a directory's.
struct kept_checkout {
    std::string path;
    tbs_oid_t version;
};

struct restore_carry {
    // The old database is replaced: the view-private objects and the marks
    // are put back into the new one. False: it is cleared in place and keeps
    // them, and only the directories' checkouts are put back.
    bool rebuild = false;
    // Paths ("tag/dir/name") of the hijack marks.
    std::vector<std::string> hijacked;
    // Marked names whose file could not be read: left to the server.
    std::set<std::string> held;
    // The view-private objects and the marks alone, with (same index) the
    // path each was at in the old database, empty where unknown.
    std::vector<tnagent_own_file> own;
    std::vector<std::string> old_paths;
    std::vector<kept_checkout> checkouts;
    // What the Restore said of the view's own it cannot carry (records it
    // could not read, each such object named by its path): the Restore that
    // completes a stopped one says it again, since the stopped one's reply
    // may never have reached the user. One line each.
    std::vector<std::string> lost;

    // Adds what other holds that this does not: a name this holds already
    // keeps this one's object, unless only other's still has its bytes. A
    // container of other's that one of this one's files holds is that
    // file's (other is older, or the storage gave the name again): other's
    // object goes back without it, and its path (as other found it) is put
    // in *taken. A line of other's lost this does not hold is added.
    void merge(const restore_carry &other, std::vector<std::string> *taken);
    bool empty() const { return hijacked.empty() && own.empty() && checkouts.empty(); }
};

// The record's file in the view storage.
std::string restore_record_path(const std::string &storage);
// Writes the record whole (a temporary file synced, renamed over the
// record, the directory synced). 0 or an errno value.
int restore_record_write(const std::string &storage, const restore_carry &carry);
// Reads the record: 0 with *found false when there is none; 0 with the
// record in *carry; EBADMSG when it does not read as one whole record (cut
// short, bytes changed, not a file), or an errno value when it cannot be
// read; *found is true whenever anything is at the record's name.
int restore_record_read(const std::string &storage, restore_carry *carry, bool *found);
// What a start and an update say while an unfinished Restore's record is in
// the storage (anything at its name): the view lacks what it carries until
// a Restore completes it. Empty when there is none.
std::string restore_record_pending(const std::string &storage);
// Removes the record, the directory synced. 0 or an errno value (none
// there is 0).
int restore_record_remove(const std::string &storage);

#endif
