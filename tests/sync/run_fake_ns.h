// A scripted stand-in for the three name-space entry points a path
// resolution calls (ns_root, ns_lookup_flags, ns_readlink): a small tree of
// directories, files and symbolic links per VOB, walked the way the service
// walks a residual path (a missing name or a non-directory stops the walk
// with the rest unconsumed; a ".." stops it and is counted as consumed),
// with scripted failures and call counts. A program that links this file
// links no other provider of those three. One fake at a time; not
// thread-safe.
#ifndef SYNC_RUN_FAKE_NS_H
#define SYNC_RUN_FAKE_NS_H

#include <cstdint>
#include <map>
#include <string>

#include "ns/ns_rpc.h"

namespace runfake {

struct Node {
    uint32_t type = 2; // 1 file, 2 directory, 5 symbolic link
    uint32_t parent = 0;
    tbs_uuid_t vob{};
    std::map<std::string, uint32_t> children;
    std::string target; // a link's text
};

class FakeNs {
public:
    FakeNs();  // becomes the current fake
    ~FakeNs(); // no fake after it

    static FakeNs *current();

    // A VOB root (a directory) for the replica uuid; returns its id.
    uint32_t add_vob(const tbs_uuid_t &replica);
    uint32_t add_dir(uint32_t parent, const std::string &name);
    uint32_t add_file(uint32_t parent, const std::string &name);
    uint32_t add_link(uint32_t parent, const std::string &name, const std::string &target);
    const Node &node(uint32_t id) const { return nodes_.at(id); }
    view_fhandle_t handle(uint32_t id) const;

    // The next ns_root of the replica, every lookup of the name (as a
    // component or as ".."), every readlink of the link answer status.
    void fail_root(const tbs_uuid_t &replica, int status) { root_fail_[key(replica)] = status; }
    // Status 0 ends a failure.
    void fail_lookup(const std::string &name, int status)
    {
        if (status != 0)
            lookup_fail_[name] = status;
        else
            lookup_fail_.erase(name);
    }
    void fail_readlink(uint32_t link, int status) { readlink_fail_[link] = status; }

    int calls(const std::string &entry) const;

    // Entry points (called through the C++ entry points of ns_rpc.h).
    int root(const tbs_uuid_t *replica, view_fhandle_t *out_file, view_vstat_t *out_vstat);
    int lookup(const view_fhandle_t *dir, const char *name, const char *resid, view_fhandle_t *out_file,
               view_fhandle_t *out_last_dir, view_vstat_t *out_vstat, uint32_t *out_used, bool_t *out_dotdot);
    int readlink(const view_fhandle_t *file, uint32_t room, uint32_t *out_len, char *text);

private:
    static std::string key(const tbs_uuid_t &u) { return std::string(reinterpret_cast<const char *>(&u), sizeof u); }
    uint32_t add(uint32_t parent, const std::string &name, uint32_t type, const std::string &target);
    void fill(uint32_t id, view_vstat_t *out) const;
    // The node a handle names; 0 for a stale handle.
    uint32_t find(const view_fhandle_t *h) const;

    std::map<uint32_t, Node> nodes_;
    std::map<std::string, uint32_t> roots_; // replica -> root id
    std::map<std::string, int> root_fail_;
    std::map<std::string, int> lookup_fail_;
    std::map<uint32_t, int> readlink_fail_;
    std::map<std::string, int> calls_;
    uint32_t next_ = 1;
};

} // namespace runfake

#endif
