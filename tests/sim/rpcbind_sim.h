// A simulated RPC binder (program 100000, versions 2, 3 and 4) served by the
// ks library's own server core, on one loopback port for TCP and UDP. It
// records every call and answers remote calls through a test's handler.
#ifndef TESTS_SIM_RPCBIND_SIM_H
#define TESTS_SIM_RPCBIND_SIM_H

#include <stdint.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace rpcbind_sim {

struct Registration {
    uint32_t prog;
    uint32_t vers;
    std::string netid;
    std::string uaddr;
    std::string owner;
};

// Raw XDR arguments in, raw XDR results out; false when the program does
// not answer.
using CallitHandler =
    std::function<bool(uint32_t prog, uint32_t vers, uint32_t proc, const std::string &args, std::string *results)>;

// Registers the binder's program and makes its transports, with no
// registrations, calls or handler yet; the port, or 0.
// The caller's waiting thread serves it (ks_svc_getreqset).
uint16_t start();
// Takes version 4 away (callers then fall back to 3).
void drop_version4();
void set_callit_handler(CallitHandler handler);
void add(const Registration &r);
std::vector<Registration> registrations();
// (version, procedure) of every call received, in order.
std::vector<std::pair<uint32_t, uint32_t>> calls();

} // namespace rpcbind_sim

#endif
