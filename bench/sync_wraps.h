// The view database's transactions by mode and the driver invalidations
// (counted, and the latter timed), by wrappers the link puts in place: the
// benchmark links with -Wl,--wrap= of each symbol named below. The header
// defines the wrappers, so one source file of a benchmark includes it.
#ifndef KORVID_BENCH_SYNC_WRAPS_H
#define KORVID_BENCH_SYNC_WRAPS_H

#include <atomic>
#include <chrono>

namespace sync_bench {

using clock_type = std::chrono::steady_clock;
inline std::atomic<long> g_reads{0}, g_writes{0};
inline std::atomic<long> g_invals{0}, g_inval_ns{0};

inline long ns_since(clock_type::time_point t0)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now() - t0).count());
}

// The driver invalidations are round trips to the driver simulator.
struct inval_timer {
    clock_type::time_point t0 = clock_type::now();
    ~inval_timer()
    {
        g_invals.fetch_add(1, std::memory_order_relaxed);
        g_inval_ns.fetch_add(ns_since(t0), std::memory_order_relaxed);
    }
};

} // namespace sync_bench

// The wrapped symbols (C++ linkage, so the wrappers take assembler names):
// tna_db_trans_start, TNAgent_LYRA_Ioctl::invalidate_obj and ::invalidate_name.
#define KORVID_TRANS_START "_Z18tna_db_trans_starti"
#define KORVID_INVAL_OBJ "_ZN18TNAgent_LYRA_Ioctl14invalidate_objERK10tbs_uuid_sRK9tbs_oid_si"
#define KORVID_INVAL_NAME                                                                                           \
    "_ZN18TNAgent_LYRA_Ioctl15invalidate_nameERK10tbs_uuid_sRK9tbs_oid_s"                                           \
    "RKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE"

extern "C" int real_trans_start(int write) __asm__("__real_" KORVID_TRANS_START);
extern "C" int wrap_trans_start(int write) __asm__("__wrap_" KORVID_TRANS_START);
extern "C" int wrap_trans_start(int write)
{
    (write ? sync_bench::g_writes : sync_bench::g_reads).fetch_add(1, std::memory_order_relaxed);
    return real_trans_start(write);
}

// The member functions take the object first; references travel as
// pointers.
extern "C" int real_inval_obj(void *, const void *, const void *, int) __asm__("__real_" KORVID_INVAL_OBJ);
extern "C" int wrap_inval_obj(void *, const void *, const void *, int) __asm__("__wrap_" KORVID_INVAL_OBJ);
extern "C" int wrap_inval_obj(void *self, const void *vob, const void *oid, int type)
{
    sync_bench::inval_timer t;
    return real_inval_obj(self, vob, oid, type);
}
extern "C" int real_inval_name(void *, const void *, const void *, const void *) __asm__("__real_" KORVID_INVAL_NAME);
extern "C" int wrap_inval_name(void *, const void *, const void *, const void *) __asm__("__wrap_" KORVID_INVAL_NAME);
extern "C" int wrap_inval_name(void *self, const void *vob, const void *dir, const void *name)
{
    sync_bench::inval_timer t;
    return real_inval_name(self, vob, dir, name);
}

#endif
