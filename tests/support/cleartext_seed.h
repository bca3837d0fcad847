// Puts a version's bytes in the view's cleartext cache as a finished fetch
// leaves them (whole, read-only, under the version's name), for tests and
// benchmarks that need a version cached without asking a server for it.
#ifndef KORVID_TESTS_SUPPORT_CLEARTEXT_SEED_H
#define KORVID_TESTS_SUPPORT_CLEARTEXT_SEED_H

#include <cstdio>
#include <string>

#include "odfs/tarn_agent/TNAgent_Cleartext.h"

namespace korvid_test
{

// c's version cached with bytes: 0, or the failing step's status (-1: the
// temporary file could not be written).
inline int seed_cached(TNAgent_Cleartext &c, const std::string &bytes)
{
    if (c.cached_relative_path().empty())
        return -1;
    int status = c.make_cltxt_parent();
    if (status == 0)
        status = c.gen_tmp_path();
    if (status != 0)
        return status;
    std::FILE *f = std::fopen(c.get_tmp_path().c_str(), "wb");
    const bool written = f != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (f != nullptr && std::fclose(f) != 0)
        return -1;
    // A temporary file not placed goes with c.
    if (!written)
        return -1;
    return c.finalize_cltxt();
}

} // namespace korvid_test

#endif
