// Random bytes written into the view database's data files, as a crash or a
// failing disk may leave them: the files, a seeded write of n bytes at a
// place chosen by the seed (also with the engine closed around it), and the
// number of seeds a trial runs.
#ifndef SYNC_DB_DAMAGE_H
#define SYNC_DB_DAMAGE_H

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "odfs/tarn_agent/TNAgent_View_db.h"
#include "odfs/tnadb/tnagent_orla_utls.h"
#include "odfs/xdr/tarn_xdr.h"
#include "sim/remote_sim.h"

namespace sync_test {

// The view's load-rule scopes as its database holds them, as the server
// freezes them: a Restore takes them from the server.
inline std::vector<korvid_sim::SimScope> view_scopes_to_freeze()
{
    const auto text = [](const tbs_oid_t &o) {
        char buf[TBS_UUID_STR_SIZE];
        return std::string(tbs_oid_to_str(&o, buf));
    };
    std::vector<tarn_scope_t> scopes;
    EXPECT_EQ(0, TNAgent_View_db::get_scopes(0, scopes));
    std::vector<korvid_sim::SimScope> out;
    for (const tarn_scope_t &s : scopes)
        if (text(s.scope_oid) != text(TNAgent_View_db::default_scope_oid()))
            out.push_back({text(s.scope_oid), s.name, s.gn});
    return out;
}

// The database's data files below the storage ("db/<name>.dNN"), sorted.
inline std::vector<std::string> db_data_files(const std::string &storage)
{
    std::vector<std::string> out;
    DIR *d = opendir((storage + "/db").c_str());
    if (d == nullptr)
        return out;
    while (struct dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        const size_t dot = name.rfind('.');
        if (dot != std::string::npos && name.size() == dot + 4 && name[dot + 1] == 'd' &&
            std::isdigit(static_cast<unsigned char>(name[dot + 2])) &&
            std::isdigit(static_cast<unsigned char>(name[dot + 3])))
            out.push_back("db/" + name);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// Writes n random bytes into the file at path, at an offset the seed picks
// within its length; what was written, for a trial's trace. Fails the test
// when the file cannot be written.
inline std::string write_random_bytes(const std::string &path, size_t n, uint32_t seed)
{
    std::mt19937 gen(seed);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || st.st_size <= 0) {
        ADD_FAILURE() << "no file " << path;
        return std::string();
    }
    const off_t size = st.st_size;
    const off_t at = static_cast<off_t>(gen() % static_cast<uint64_t>(size > static_cast<off_t>(n) ? size - n : 1));
    std::string bytes(n, '\0');
    for (char &c : bytes)
        c = static_cast<char>(gen() & 0xff);
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && pwrite(fd, bytes.data(), n, at) == static_cast<ssize_t>(n);
    if (fd >= 0)
        close(fd);
    EXPECT_TRUE(ok) << path;
    return path + ": " + std::to_string(n) + " bytes at " + std::to_string(at) + " (seed " + std::to_string(seed) +
           ")";
}

// Closes the database's engine (what it cached is written), writes n random
// bytes into the data file (below the storage) as write_random_bytes does,
// and opens it again as a start does; the open's status goes to opened.
// The trial's description.
inline std::string reopen_with_random_bytes(const std::string &storage, const std::string &file, size_t n,
                                            uint32_t seed, int *opened)
{
    EXPECT_EQ(0, tna_db_close_db());
    const std::string what = write_random_bytes(storage + "/" + file, n, seed);
    int created = 0;
    *opened = tarn_db_open_by_state(&created);
    return what;
}

// Seeds per file and size a trial runs: the environment's
// KORVID_DB_DAMAGE_SEEDS when it is a positive number, else dflt.
inline int db_damage_seeds(int dflt)
{
    const char *v = std::getenv("KORVID_DB_DAMAGE_SEEDS");
    const int n = v != nullptr ? std::atoi(v) : 0;
    return n > 0 ? n : dflt;
}

} // namespace sync_test

#endif
