// The driver's wire records of the view protocol (the simulator's encoders)
// and the service's native records: conversions both ways for the tests and
// benchmarks that talk to the service through the wire.
#ifndef NS_WIRE_NATIVE_H
#define NS_WIRE_NATIVE_H

#include <cstring>

#include "odfs/xdr/view_xdr.h"
#include "sim/view_wire.h"

namespace nswire {

namespace vw = korvid_sim::view_wire;

inline vw::Uuid wire_uuid(const tbs_uuid_t &u)
{
    vw::Uuid w;
    w.time_low = u.time_low;
    w.time_mid = u.time_mid;
    w.time_hi_and_version = u.time_hi_and_version;
    w.clock_seq_hi_and_reserved = u.clock_seq_hi_and_reserved;
    w.clock_seq_low = u.clock_seq_low;
    std::memcpy(w.node, u.node, sizeof w.node);
    return w;
}

inline vw::Uuid wire_oid(const tbs_oid_t &o)
{
    tbs_uuid_t u{};
    static_assert(sizeof o == sizeof u, "oid and uuid share a layout");
    std::memcpy(&u, &o, sizeof u);
    return wire_uuid(u);
}

inline tbs_uuid_t native_uuid(const vw::Uuid &w)
{
    tbs_uuid_t u{};
    u.time_low = w.time_low;
    u.time_mid = w.time_mid;
    u.time_hi_and_version = w.time_hi_and_version;
    u.clock_seq_hi_and_reserved = w.clock_seq_hi_and_reserved;
    u.clock_seq_low = w.clock_seq_low;
    std::memcpy(u.node, w.node, sizeof u.node);
    return u;
}

inline vw::Fhandle wire_handle(const view_fhandle_t &h)
{
    vw::Fhandle f;
    f.vob = wire_uuid(h.vob);
    f.dbid = h.dbid;
    f.elem_dbid = h.elem_dbid;
    f.gen = h.gen;
    f.flags = h.flags;
    f.reserved = h.reserved;
    return f;
}

inline view_fhandle_t native_handle(const vw::Fhandle &w)
{
    view_fhandle_t f{};
    f.vob = native_uuid(w.vob);
    f.dbid = w.dbid;
    f.elem_dbid = w.elem_dbid;
    f.gen = w.gen;
    f.flags = w.flags;
    f.reserved = w.reserved;
    return f;
}

} // namespace nswire

#endif
