// A file walker over a view's request device, as a program reading the view
// through the driver would see it: list, stat and read of a view path.
//
// A view path is any path that holds a mounted VOB tag at a component
// boundary ("/alpha/src/main.c", or the same under the view root): the walk
// starts at Root with the replica uuid of the VOB's mount record in the
// driver simulator, then Lookup per component after the tag. list reads
// the directory with Readdir, stat answers Getattr, and read asks
// Getcleartext for the file's contents: a path relative to the view's
// cleartext directory when the reply says it is in the cache, else the
// container's own path. read looks first for a plain file under the view
// root, where the user's view-private, checked-out and hijacked files live.
#ifndef KORVID_SIM_VIEW_WALKER_H
#define KORVID_SIM_VIEW_WALKER_H

#include <cstdint>
#include <string>
#include <vector>

#include "sim/lyra_sim.h"
#include "sim/view_wire.h"

namespace korvid_sim {

// The status Lookup answers for a name that is not there.
constexpr int32_t kViewWalkNoName = 1052;

struct ViewWalkOptions {
    std::string view_root;     // the view's root directory ("": no plain files looked at)
    std::string cleartext_dir; // the view's cleartext cache directory
    int timeout_ms = 20000;    // per request
};

// The outcome of a walk. err is an errno value of the walk itself: ENOENT
// when the path names no mounted VOB, the request device's error
// (ETIMEDOUT, ECANCELED, ...), EPROTO for a reply that does not decode,
// ENOTDIR when list meets a file, EIO when read cannot open the file the
// agent named. status is the agent's non-zero reply status (err is then
// 0), such as kViewWalkNoName. what says where it stopped.
struct ViewWalkStatus {
    int err = 0;
    int32_t status = 0;
    std::string what;
    bool ok() const { return err == 0 && status == 0; }
};

struct ViewWalkStat {
    view_wire::Fhandle fh;
    view_wire::Vstat vstat;
    bool is_dir() const { return vstat.fstat.type == 2; }
};

// Names of a directory in the order Readdir gives them, "." and ".." left out.
ViewWalkStatus view_walk_list(LyraSim &lyra, const std::string &path, const ViewWalkOptions &opt,
                              std::vector<std::string> *names);
ViewWalkStatus view_walk_stat(LyraSim &lyra, const std::string &path, const ViewWalkOptions &opt,
                              ViewWalkStat *st);
// *from says where the bytes came from: "view" (a plain file under the view
// root), "cache" or "container".
ViewWalkStatus view_walk_read(LyraSim &lyra, const std::string &path, const ViewWalkOptions &opt,
                              std::string *bytes, std::string *from = nullptr);

} // namespace korvid_sim

#endif
