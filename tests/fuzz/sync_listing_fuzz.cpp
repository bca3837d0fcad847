// Directory listings with arbitrary entries through the directory-contents
// listener into one view database made at the first input. Each input is
// the listing of a new directory version under the VOB root, entry by
// entry:
//   control byte: bits 0-1 pick the kind (directory version, version,
//                 symbolic link, the other version kind), bit 3 gives
//                 the kind in bits 4-7 instead (most out of range); bit 2
//                 repeats the entry before's object (kind and oids) under
//                 another name, as a second hard link;
//   length byte, then up to that many bytes of name (at most 255, NULs
//                 and slashes included; the record's namlen says how many).
// Whatever the names, nothing crashes, and the directory then holds only
// names a directory can store (not empty, no "/", no NUL, not "." or
// ".."), each one of the listing's; names that cannot be stored are not
// counted. Every 64 inputs the VNS tables' invariants are checked.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "odfs/remote_client/rclient_names.h"
#include "fuzz/fuzz_scratch.h"
#include "ks/imsg.h"
#include "ks/pfm.h"
#include "nt/ntregy.h"
#include "odfs/tarn_agent/TNAgent_Metadata.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_Handler.h"
#include "odfs/tnadb/tarn_db_vns.h"
#include "odfs/tnadb/tnagent_orla_db.h"
#include "odfs/tnadb/tnagent_orla_utls.h"
#include "vns_checker.h"

namespace {

struct view_db {
    tbs_uuid_t vob_uuid{};
    uint32_t vob = 0;
    uint32_t root = 0;
    uint32_t gn = 0;
    uint32_t next_oid = 16;
    unsigned inputs = 0;
};

view_db *g_db;

tbs_oid_t oid_of(uint32_t n)
{
    tbs_oid_t o;
    std::memset(&o, 0, sizeof o);
    o.time_low = n;
    o.node[0] = 0x3C;
    return o;
}

tbs_fstat_db_t attrs(uint32_t type)
{
    tbs_fstat_db_t f{};
    f.type = static_cast<decltype(f.type)>(type);
    f.mode = type == TBS_FTYPE_DIR ? 0755 : 0644;
    f.nlink = type == TBS_FTYPE_DIR ? 2 : 1;
    f.size = 64;
    f.mtime = {2000, 0};
    return f;
}

// Runs at exit before the scratch directory goes.
void close_db()
{
    tarn_db_close();
    (void)!chdir("/");
}

view_db *setup()
{
    auto *db = new view_db;
    pfm_init();
    imsg_append_proc_t procs[IMSG_NKINDS];
    for (auto &p : procs) p = imsg_append_proc_suppress;
    imsg_set_redirect_procs(procs, IMSG_NKINDS, nullptr);
    std::string dir = fuzz_scratch::dir("sync_listing");
    std::atexit(close_db);
    if (chdir(dir.c_str()) != 0 || mkdir(".s", 0777) != 0) std::abort();
    setenv("KORVID_REGISTRY_DIR", (dir + "/registry").c_str(), 1);
    // The served view, whose storage holds the agent log of skipped names.
    if (mkdir("view", 0777) != 0) std::abort();
    TNAgent_View_Handler::set_view(TNAgent_View::create_new(dir + "/view", dir + "/cache", "", "tag", "", "", 0));
    if (ntregy_set_param(NTREGY_ProductHome, SYNC_FUZZ_BUILD_DIR, nullptr) != 0) std::abort();
    int created = 0;
    if (tarn_db_init(&created) != 0 || tarn_db_create_def_scope() != 0 || tarn_db_get_def_scope_gn(&db->gn) != 0)
        std::abort();
    db->vob_uuid.time_low = 0x51C;
    if (tna_db_trans_start(1) != 0 || tna_db_vob_create(&db->vob_uuid, ":", &db->vob) != 0) std::abort();
    tna_db_trans_end(1);
    tbs_oid_t rv = oid_of(1), re = oid_of(2);
    ks_timeval_t t{3000, 0};
    tbs_fstat_db_t f = attrs(TBS_FTYPE_DIR);
    if (tarn_db_create_root_dir(db->vob, &rv, &re, &t, &f, nullptr, db->gn, 0, &db->root) != 0) std::abort();
    return db;
}

bool storable(const std::string &name)
{
    return rclient_name_problem(name.data(), name.size()) == nullptr;
}

// The records the server sends for one entry of the given version kind.
Directory_Entry_Metadata entry_of(const view_db &db, const std::string &name, vob_mtype_t mtype, uint32_t ver,
                                  uint32_t elem)
{
    Directory_Entry_Metadata e;
    std::memset(&e, 0, sizeof e);
    e.entry.namlen = static_cast<uint16_t>(name.size());
    std::memcpy(e.entry.name, name.data(), name.size());
    e.entry.fileid = ver;
    e.entry.ver_mtype = mtype;
    e.entry.ver_oid = oid_of(ver);
    bool link = mtype == 7;
    bool dir = mtype == 3;
    e.entry.elem_mtype = link ? 0 : dir ? 2 : 5;
    if (!link) e.entry.elem_oid = oid_of(elem);
    e.scope_gn = db.gn;
    e.obj_vstat.vstat.fstat = attrs(link ? TBS_FTYPE_LNK : dir ? TBS_FTYPE_DIR : TBS_FTYPE_REG);
    e.obj_vstat.vstat.mtype = mtype;
    e.obj_vstat.vstat.obj_oid = oid_of(ver);
    if (link) {
        std::snprintf(e.obj_vstat.text, sizeof e.obj_vstat.text, "target%u", ver);
    } else {
        e.obj_vstat.vstat.elem_oid = oid_of(elem);
        e.elem_vstat.vstat.fstat = attrs(dir ? TBS_FTYPE_DIR : TBS_FTYPE_REG);
        e.elem_vstat.vstat.mtype = dir ? 2 : 5;
        e.elem_vstat.vstat.obj_oid = oid_of(elem);
        e.elem_vstat.vstat.elem_oid = oid_of(elem);
    }
    return e;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (g_db == nullptr) g_db = setup();
    view_db &db = *g_db;

    // A fresh directory version for this listing.
    char dname[32];
    std::snprintf(dname, sizeof dname, "d%u", db.inputs);
    tbs_oid_t dv = oid_of(db.next_oid++), de = oid_of(db.next_oid++);
    ks_timeval_t t{3000, 0};
    tbs_fstat_db_t f = attrs(TBS_FTYPE_DIR);
    uint32_t dir = 0;
    if (tarn_db_create_version(db.vob, db.root, &dv, &de, 3, &t, dname, &f, nullptr, db.gn, 0, &dir, nullptr,
                               nullptr) != 0)
        std::abort();

    static const vob_mtype_t kinds[] = {3, 6, 7, 8};
    std::set<std::string> given;
    std::map<uint32_t, std::string> dir_names;
    int countable = 0;
    uint32_t ver = 0, elem = 0;
    vob_mtype_t mtype = 0;
    TNAgent_Metadata_GDC_Listener listener(dir, db.vob_uuid);
    size_t i = 0;
    while (i + 2 <= size) {
        uint8_t control = data[i], len = data[i + 1];
        i += 2;
        size_t n = len < size - i ? len : size - i;
        if (n > TARN_DIRENT_NAME_SIZE - 1) n = TARN_DIRENT_NAME_SIZE - 1;
        std::string name(reinterpret_cast<const char *>(data + i), n);
        i += n;
        if (!(control & 4) || ver == 0) {
            ver = db.next_oid++;
            elem = db.next_oid++;
            mtype = (control & 8) ? static_cast<vob_mtype_t>(control >> 4) : kinds[control & 3];
        }
        listener.process_dirent(entry_of(db, name, mtype, ver, elem));
        // A directory has one name: a listing that gives its version a
        // second one leaves that to the update that brings the rename.
        const bool second_dir_name = mtype == 3 && dir_names.count(ver) != 0 && dir_names[ver] != name;
        if (storable(name) && !second_dir_name) {
            if (mtype == 3)
                dir_names.emplace(ver, name);
            given.insert(name);
            ++countable;
        }
    }
    if (listener.count() != countable) std::abort();

    std::vector<view_db_sub_ver_entry> stored;
    if (tarn_db_ver_get_sub_vers(db.vob, dir, stored) != 0) std::abort();
    for (const view_db_sub_ver_entry &s : stored)
        if (!storable(s.name) || given.count(s.name) == 0) std::abort();

    if (++db.inputs % 64 == 0) {
        std::string broken = vns_check_invariants();
        if (!broken.empty()) {
            std::fprintf(stderr, "%s", broken.c_str());
            std::abort();
        }
    }
    return 0;
}
