// The small model two simulator tests share: one VOB "/alpha" holding
// src/ (main.c, util.h), lib/ (empty) and README.
#ifndef KORVID_TESTS_SIM_SMALL_MODEL_H
#define KORVID_TESTS_SIM_SMALL_MODEL_H

#include "sim/remote_sim.h"

namespace sim_small {

inline constexpr char kVob[] = "0a0a0a0a.0b0b0b0b.0c0c.0d:0d:0d:0d:0d:0d";
// Each directory and main.c has two ids with one shared tail, 01 to 04: the first starts with 3,
// its Elem partner with 4. Tails must stay distinct, since ids of the first kind key the dirs map.
inline constexpr char kRoot[] = "30000000.00000000.0000.00:00:00:00:00:01";
inline constexpr char kRootElem[] = "40000000.00000000.0000.00:00:00:00:00:01";
inline constexpr char kSrc[] = "30000000.00000000.0000.00:00:00:00:00:02";
inline constexpr char kSrcElem[] = "40000000.00000000.0000.00:00:00:00:00:02";
inline constexpr char kLib[] = "30000000.00000000.0000.00:00:00:00:00:03";
inline constexpr char kLibElem[] = "40000000.00000000.0000.00:00:00:00:00:03";
inline constexpr char kMain[] = "30000000.00000000.0000.00:00:00:00:00:04";
inline constexpr char kMainElem[] = "40000000.00000000.0000.00:00:00:00:00:04";

inline korvid_sim::SimViewModel model()
{
    using korvid_sim::SimViewModel;
    SimViewModel m;
    korvid_sim::SimVob v;
    v.uuid = kVob;
    v.tag = "/alpha";
    v.scope = korvid_sim::kSimDefaultScope;
    v.root.oid = kRoot;
    v.root_elem.oid = kRootElem;
    // The vector takes a copy, so v has to be complete by this point.
    m.vobs.push_back(v);
    m.dirs[kRoot] = {SimViewModel::dir("src", kSrc, kSrcElem), SimViewModel::dir("lib", kLib, kLibElem),
                     SimViewModel::file("README", "", "", 40)};
    // The key has to be the id src was listed with under kRoot, or the entry and its contents come
    // apart.
    m.dirs[kSrc] = {SimViewModel::file("main.c", kMain, kMainElem, 100), SimViewModel::file("util.h", "", "", 7)};
    // Gives lib a key of its own with an empty listing.
    m.dirs[kLib] = {};
    return m;
}

} // namespace sim_small

#endif
