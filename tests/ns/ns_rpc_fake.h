// Recording fake of the name-space entry points (ns_rpc.h) for the driver
// channel and operation tests. Every call is recorded with its inputs; its
// outputs and status come from a script per entry point (all zero and
// status 0 unless scripted). Thread-safe: the driver threads call it
// concurrently.
#ifndef TESTS_NS_NS_RPC_FAKE_H
#define TESTS_NS_NS_RPC_FAKE_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ns/ns_rpc.h"

namespace ns_fake {

// One recorded call. Inputs in argument order: handles, strings (null
// pointers recorded as null), plain numbers (rooms, sizes, cookies,
// options, flags, the warp option, the meta-type), the set-attribute
// record, the request time and oids when the entry point takes them.
struct Call {
    std::string entry; // "ns_lookup", "locate_invalidate", ...
    std::vector<view_fhandle_t> handles;
    std::vector<std::string> strings;
    std::vector<bool> string_null;
    std::vector<uint64_t> numbers;
    std::vector<tbs_oid_t> oids; // ns_root: vob oid; locate_invalidate: vob, oid
    bool has_uuid = false;
    tbs_uuid_t uuid{};           // ns_root's replica uuid
    bool has_sattr = false;
    view_set_attr_t sattr{};
    bool has_req_time = false;
    ks_timeval_t req_time{};
    // Output pointers given as null, by output position (e.g. ns_root's
    // checked-out outputs).
    std::vector<bool> null_outputs;
};

// Scripted answer of one entry point. Outputs are written whenever the
// caller passes the pointer, also with a non-zero status.
struct Script {
    int status = 0;
    view_fhandle_t file{};
    view_fhandle_t last_dir{};
    view_vstat_t vstat{};
    view_vstat_t dir_vstat{};
    bool_t dir_current = 0;
    view_name_state_t name_state = 0;
    bool_t fresh = 0;
    ks_timeval_t lvut{};
    uint32_t resid_used = 0;
    // Text outputs: written cut to the caller's room - 1 and terminated;
    // the length output is the length written.
    std::string text;  // link text, container or cleartext path, gpath path
    std::string text2; // gpath extended path
    bool_t in_cache = 0;
    bool_t second = 0;
    // Directory reads: these bytes, cut to the caller's size.
    std::string entries;
    uint32_t cookie = 0;
    bool_t eof = 0;
};

// Forgets calls, scripts and the hook.
void reset();
// Scripts an entry point by name.
void script(const std::string &entry, const Script &s);
// The calls so far, in call order.
std::vector<Call> calls();
// Called with each call after it is recorded and before its outputs are
// written, outside the fake's lock (a test may block in it); null: none.
void set_hook(std::function<void(const Call &)> hook);

} // namespace ns_fake

#endif
