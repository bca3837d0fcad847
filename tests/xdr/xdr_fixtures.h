// Sample records of the codec tests with their wire forms written by hand.
#ifndef KORVID_TESTS_XDR_FIXTURES_H
#define KORVID_TESTS_XDR_FIXTURES_H

#include <cstring>

#include "odfs/xdr/view_xdr.h"
#include "tbs/xdr_golden.h"

namespace xdr_fixtures {

using xdr_golden::be32;
using xdr_golden::Bytes;
using xdr_golden::cat;

// Identifiers travel as four words, the second with the version field in
// its upper half.
inline tbs_uuid_t uuid_a()
{
    return {0x11223344, 0x5566, 0x7788, 0x99, 0xAA, {0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x01}};
}
inline Bytes uuid_a_bytes()
{
    return {0x11, 0x22, 0x33, 0x44, 0x77, 0x88, 0x55, 0x66, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x01};
}
inline tbs_oid_t oid_a()
{
    tbs_uuid_t u = uuid_a();
    tbs_oid_t o;
    std::memcpy(&o, &u, sizeof o);
    return o;
}
inline tbs_oid_t oid_b()
{
    tbs_oid_t o;
    std::memset(&o, 0, sizeof o);
    o.time_low = 0xA0A1A2A3;
    o.time_mid = 0xB0B1;
    o.time_hi_and_version = 0xC0C1;
    o.clock_seq_hi_and_reserved = 0xD0;
    o.clock_seq_low = 0xD1;
    const uint8_t node[6] = {0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5};
    std::memcpy(o.node, node, 6);
    return o;
}
inline Bytes oid_b_bytes()
{
    return {0xA0, 0xA1, 0xA2, 0xA3, 0xC0, 0xC1, 0xB0, 0xB1, 0xD0, 0xD1, 0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5};
}

inline view_fhandle_t sample_fhandle()
{
    view_fhandle_t h;
    std::memset(&h, 0, sizeof h);
    h.vob = uuid_a();
    h.dbid = 0x80000011;
    h.elem_dbid = 0x80000012;
    h.gen = 3;
    h.flags = 2;
    h.reserved = 0;
    return h;
}
inline Bytes sample_fhandle_bytes()
{
    return cat({uuid_a_bytes(), be32(0x80000011), be32(0x80000012), be32(3), be32(2), be32(0)});
}

// A UNIX SID: six bytes in memory, length and kind words then four data
// bytes on the wire.
inline credutl_sid_t unix_sid(uint8_t id)
{
    credutl_sid_t s;
    std::memset(&s, 0, sizeof s);
    s.length = 6;
    s.type = CREDUTL_SID_TYPE_UNIX;
    s.data[0] = 1;
    s.data[3] = id;
    return s;
}
inline Bytes unix_sid_bytes(uint8_t id) { return cat({be32(6), be32(2), {1, 0, 0, id}}); }
inline Bytes dontcare_sid_bytes() { return cat({be32(2), be32(1)}); }

inline view_vstat_t sample_vstat()
{
    view_vstat_t v;
    std::memset(&v, 0, sizeof v);
    v.fstat.type = 1;
    v.fstat.mode = 0644;
    v.fstat.nlink = 1;
    v.fstat.usid = unix_sid(5);
    v.fstat.gsid = CREDUTL_SID_NOBODY;
    v.fstat.size = 0x100000002ll;
    v.fstat.ino = 0x80000011;
    v.fstat.xtime = {1, 2};
    v.fstat.atime = {3, 4};
    v.fstat.mtime = {5, 6};
    v.fstat.ctime = {7, 8};
    v.mtype = 6;
    v.elem_oid = oid_b();
    v.obj_oid = oid_a();
    v.event_time = {9, 10};
    v.rmap_oid = oid_b();
    v.time2 = {11, 12};
    return v;
}
// The first five fields: the older record's whole form.
inline Bytes sample_vstat_v8_bytes()
{
    return cat({be32(1), be32(0644), be32(1), be32(0), // type, mode, nlink, fourth word
                unix_sid_bytes(5), be32(2), be32(0),   // owner SID, group SID (nobody)
                be32(2), be32(1),                      // size 4 GiB + 2: low word, high word
                be32(0x80000011),                      // ino
                be32(1), be32(2), be32(3), be32(4), be32(5), be32(6), be32(7), be32(8),
                be32(6), oid_b_bytes(), uuid_a_bytes(), be32(9), be32(10)});
}
inline Bytes sample_vstat_bytes()
{
    return cat({sample_vstat_v8_bytes(), oid_b_bytes(), be32(11), be32(12)});
}

} // namespace xdr_fixtures

#endif
