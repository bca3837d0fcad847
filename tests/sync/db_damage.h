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

#include "dbengine/eng_dict.h"
#include "dbengine/eng_dio.h"
#include "dbengine/eng_txlog.h"
#include "ns/ns_rpc.h"
#include "odfs/tarn_agent/TNAgent_Metadata.h"
#include "odfs/tarn_agent/TNAgent_View_db.h"
#include "odfs/tarn_agent/TNAgent_View_db_object.h"
#include "odfs/tnadb/tarn_db_vns.h"
#include "odfs/tnadb/tnadb_schema.h"
#include "odfs/tnadb/tnagent_orla_utls.h"
#include "odfs/xdr/tarn_xdr.h"
#include "sim/remote_sim.h"
#include "support/test_support.h"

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

// Freezes the view's scopes on the server as the view's database holds
// them: a Restore takes them from there.
inline void freeze_view_scopes(korvid_sim::RemoteSim &server)
{
    const std::vector<korvid_sim::SimScope> frozen = view_scopes_to_freeze();
    server.edit_model([&frozen](korvid_sim::SimViewModel &m) { m.frozen_scopes = frozen; });
    ASSERT_FALSE(server.model().frozen_scopes.empty());
}

// Makes the database's activity file (the engine closed) name its
// transaction log, as an agent killed in a commit's copy into the files
// leaves it: the next start completes that copy from the log. The log holds
// the last commit, already copied whole, so a whole log changes nothing.
inline void name_log_as_unfinished(const std::string &storage)
{
    const std::string taf = storage + "/db/orla.taf", log = "db/orla.log";
    std::string bytes = korvid_test::read_file(taf);
    const size_t header = 14, size = header + 5 * 1028;  // five entries of 1028 bytes
    ASSERT_EQ(size, bytes.size()) << taf;
    unsigned sum = 0xBEEF;
    for (unsigned char c : log)
        sum += c;
    bytes[header] = static_cast<char>(sum & 0xFF);
    bytes[header + 1] = static_cast<char>((sum >> 8) & 0xFF);
    bytes.replace(header + 2, log.size() + 1, log.c_str(), log.size() + 1);
    korvid_test::write_file(taf, bytes);
}

// Whether a read of the database ever uses a byte of [at, at + len) of its
// file db/<leaf> (the database closed, the file as the database left it):
// of a data or key file, page zero's free head and next number, its two
// marks, and the pages in use; of the log a registered commit names, the
// bytes its recovery reads. The rest of page zero (the timestamp counter and
// the file identity, which serve record timestamps and the lock manager,
// neither of which the view's database has; the version text; the tail),
// the pages past those in use and the log's bytes past its end or between
// its parts are never read: bytes written there are no damage. Any other
// file counts as read whole.
inline bool db_bytes_used(const std::string &storage, const std::string &leaf, off_t at, size_t len)
{
    const std::string file = storage + "/db/" + leaf;
    const uint64_t from = static_cast<uint64_t>(at), to = from + len;
    auto meets = [&](uint64_t first, uint64_t end) { return from < end && first < to; };
    if (leaf == "orla.log") {
        const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return true;
        log_plan plan;
        const int rc = log_read_plan(fd, &plan);
        close(fd);
        if (rc != S_OKAY)
            return true;
        for (const auto &s : plan.spans)
            if (meets(s.first, s.second))
                return true;
        return false;
    }
    dict_image img;
    if (tna_db_schema_build(&img) != 0)
        return true;
    for (const file_entry &f : img.files) {
        const std::string name = f.name;
        if ((f.type != 'd' && f.type != 'k') || name.substr(name.rfind('/') + 1) != leaf)
            continue;
        const std::string head = korvid_test::read_file(file).substr(0, PGZEROSZ);
        page_zero z;
        if (head.size() < PGZEROSZ ||
            dict_zero_check(reinterpret_cast<const unsigned char *>(head.data()), PGZEROSZ, f.type, f.page_size,
                            f.slots, &z) != S_OKAY)
            return true;
        const uint64_t page = static_cast<uint64_t>(f.page_size);
        return meets(0, 8) || (page >= PGZERO_WRITTEN_AT + 4 && meets(PGZERO_MARK_AT, PGZERO_WRITTEN_AT + 4)) ||
               meets(page, page * (1 + static_cast<uint64_t>(dio_pages_in_use(f.type, f.slots, z.next))));
    }
    return true;
}

// Closes the database's engine, writes byte over the file (below the
// storage) from `from` to its end, or over 16 bytes that end it when
// truncate, and opens it again as a start does.
inline void reopen_overwritten(const std::string &storage, const std::string &file, off_t from, char byte,
                               bool truncate)
{
    EXPECT_EQ(0, tna_db_close_db());
    const std::string path = storage + "/" + file;
    struct stat st {};
    EXPECT_EQ(0, stat(path.c_str(), &st)) << path;
    const off_t end = truncate ? from + 16 : st.st_size;
    EXPECT_LT(from, end) << path;
    const std::string bytes(static_cast<size_t>(std::max<off_t>(end - from, 0)), byte);
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | (truncate ? O_TRUNC : 0));
    EXPECT_LE(0, fd) << path;
    if (fd >= 0) {
        EXPECT_EQ(static_cast<ssize_t>(bytes.size()), pwrite(fd, bytes.data(), bytes.size(), from));
        close(fd);
    }
    int created = 0;
    (void)tarn_db_open_by_state(&created);
}

// Closes the database's engine, inverts every copy of bytes in the file
// (below the storage), so that the pages holding them fail their check,
// and opens it again as a start does. How many copies were found.
inline int reopen_with_bytes_inverted(const std::string &storage, const std::string &file, const std::string &bytes)
{
    EXPECT_EQ(0, tna_db_close_db());
    const std::string path = storage + "/" + file;
    std::string content = korvid_test::read_file(path);
    int found = 0;
    for (size_t at = content.find(bytes); !bytes.empty() && at != std::string::npos; at = content.find(bytes, at)) {
        for (size_t i = 0; i < bytes.size(); ++i, ++at)
            content[at] = static_cast<char>(~content[at]);
        ++found;
    }
    korvid_test::write_file(path, content);
    int created = 0;
    EXPECT_EQ(0, tarn_db_open_by_state(&created));
    return found;
}

// The object at a view path (its final link followed or not): its handle
// and attributes, and how the view holds it.
struct FoundObject {
    int status = -1;
    view_fhandle_t handle{};
    view_vstat_t attrs{};
    bool hijacked = false;
};
inline FoundObject find_object(const std::string &path, bool follow = true)
{
    TNAgent_Metadata md(path, path, follow);
    FoundObject f;
    f.status = md.run();
    if (f.status == 0) {
        f.handle = md.get_obj_handle();
        md.get_vstat(&f.attrs);
        f.hijacked = md.is_hijacked();
    }
    return f;
}

// The bytes the view gives for the file at path from a container of the
// user's (below the storage), or why it gives none.
inline std::string user_bytes(const std::string &storage, const std::string &path)
{
    const FoundObject f = find_object(path);
    if (f.status != 0)
        return "<" + std::to_string(f.status) + ">";
    char container[1024] = "";
    uint32_t len = 0;
    bool_t in_cache = 0;
    const int rc = ns_get_cltxt(&f.handle, sizeof container - 1, &len, container, &in_cache, nullptr);
    if (rc != 0 || in_cache)
        return "<not the user's: " + std::to_string(rc) + ">";
    return korvid_test::read_file(storage + "/" + container);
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

// The version the view records as checked out for the directory at path.
inline std::string checked_out_version(const std::string &path)
{
    TNAgent_Metadata md(path, path, true);
    view_vstat_t attrs{};
    uint32_t dbid = 0;
    if (md.run() != 0 || md.get_vstat(&attrs) != 0 ||
        !TNAgent_View_db::obj_oid_to_dbid(&attrs.obj_oid, md.get_vob_uuid(), &dbid))
        return "<" + md.get_error_text() + ">";
    TNAgent_View_db_version dir(md.get_vob_uuid(), dbid);
    tbs_oid_t version = TBS_OID_NULL;
    int flag = 0;
    const int rc = tarn_db_elem_get_checkedout(dir.vob_dbid(), dbid, &version, &flag);
    char text[TBS_UUID_STR_SIZE];
    return rc != 0 ? "<" + std::to_string(rc) + ">" : flag == 0 ? "<not checked out>" : tbs_oid_to_str(&version, text);
}

} // namespace sync_test

#endif
