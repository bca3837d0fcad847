// The whole reformat as a start-up runs it: a view database holding every
// record kind is left in state "m", tarn_db_init runs the built dump program
// and loads its dump back, and every record must come back by uuid, oid and
// name. Also the forced path of a database of another schema version.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "dbengine/d_api.h"
#include "dump_parse.h"
#include "dumper_fixture.h"
#include "odfs/tnadb/tarn_db.h"
#include "odfs/tnadb/tnagent_db_load.h"
#include "odfs/tnadb/tnagent_orla_db.h"

namespace dumpertest
{
namespace
{

DB_TASK_S *T()
{
    return &view_db_task;
}

// ---------------------------------------------------------------- snapshot

// Every record of the database as "kind identity" -> "field=value ...".
// Identities are uuids, oids and names only; database addresses and node
// ids are turned into the oid of what they point at, so two databases that
// hold the same view compare equal although the loader numbers afresh.
//
// Left out on purpose:
//   recomputed by the loader (checked by their own rules below and by the
//     invariant checker): every dbid and database address, node ids and the
//     VOB node counter, directory-entry cookies (offsets), the generations
//     of inodes and VOBs (taken from the clock), name hashes, stream addresses, the free list of
//     the CR file and the CRs' offsets in it;
//   not carried by the dump format: an entry's remove_mark, the fourth
//     attribute word of versions, the session hold of derived objects, and
//     the size in the version record of a VOB's root directory (its line
//     has no size; the loader writes 0).
// Link counts and directory sizes are compared: the view below keeps them
// as the record layer computes them, so they must come back the same.
class snapshot
{
  public:
    std::map<std::string, std::string> recs;
    std::string errors;
    // directory inode oid -> entry offsets, for the cookie rule
    std::map<std::string, std::vector<uint32_t>> offsets;

    // Link counts and directory sizes as the record layer keeps them: an
    // object counts its names, a directory also its subdirectories; a
    // directory's size is 43 plus the name's length for each entry, on top
    // of 89 for a view-private directory (which also counts one link of its
    // own). One line per inode that breaks them.
    std::string link_rules() const
    {
        std::string out;
        for (const auto &i : inode_) {
            const inode_info &n = i.second;
            bool dir = n.type == TBS_FTYPE_DIR, priv = dir && n.mtype >= 19;
            uint32_t links =
                (priv ? 1 : 0) + count(names_to_, i.first) + (dir ? count(subdirs_, i.first) : 0);
            if (n.nlink != links)
                out += i.first + ": nlink " + std::to_string(n.nlink) + ", names say " +
                       std::to_string(links) + "\n";
            auto sz = dir_bytes_.find(i.first);
            int64_t size = (priv ? 89 : 0) + (sz == dir_bytes_.end() ? 0 : sz->second);
            if (dir && n.size != size)
                out += i.first + ": size " + std::to_string(n.size) + ", entries say " +
                       std::to_string(size) + "\n";
        }
        return out;
    }

    void take()
    {
        int rc = tna_db_trans_start(0);
        if (rc != 0) {
            errors += "read transaction: " + std::to_string(rc) + "\n";
            return;
        }
        vobs();
        objs();
        inodes();
        names();
        crs();
        scopes();
        views();
        vns();
        tna_db_trans_end(0);
    }

  private:
    std::map<uint32_t, std::string> vob_uuid_; // VOB address -> uuid text
    std::map<std::pair<uint32_t, uint32_t>, std::string>
        node_oid_;                                  // (VOB address, node id) -> oid text
    std::map<uint32_t, std::string> inode_oid_;     // inode address -> oid text
    std::set<std::pair<uint32_t, uint32_t>> roots_; // (VOB address, root node id)
    struct inode_info {
        uint32_t mtype, type, nlink;
        int64_t size;
    };
    std::map<std::string, inode_info> inode_;            // by oid text
    std::map<std::string, uint32_t> names_to_, subdirs_; // by oid text
    std::map<std::string, int64_t> dir_bytes_;           // by directory oid text
    static uint32_t count(const std::map<std::string, uint32_t> &m, const std::string &k)
    {
        auto it = m.find(k);
        return it == m.end() ? 0 : it->second;
    }

    void add(std::string key, const std::string &value)
    {
        std::string k = key;
        for (int n = 2; recs.count(k) != 0; ++n)
            k = key + " #" + std::to_string(n);
        recs[k] = value;
    }
    void fail(const std::string &what)
    {
        errors += what + "\n";
    }

    template <typename R> std::vector<std::pair<DB_ADDR, R>> all(int rectype)
    {
        std::vector<DB_ADDR> addrs;
        int s = d_recfrst(rectype, T(), CURR_DB);
        for (; s == S_OKAY; s = d_recnext(T(), CURR_DB)) {
            DB_ADDR a = 0;
            d_crget(&a, T(), CURR_DB);
            addrs.push_back(a);
        }
        if (s != S_NOTFOUND && s != S_EOS)
            fail("scan of " + std::to_string(rectype) + ": " + std::to_string(s));
        std::vector<std::pair<DB_ADDR, R>> out;
        for (DB_ADDR a : addrs) {
            std::pair<DB_ADDR, R> r;
            r.first = a;
            if (d_crset(&a, T(), CURR_DB) != S_OKAY ||
                d_recread(&r.second, T(), CURR_DB) != S_OKAY) {
                fail("read of record " + std::to_string(a));
                continue;
            }
            out.push_back(r);
        }
        return out;
    }
    std::vector<DB_ADDR> members(int set, DB_ADDR owner)
    {
        std::vector<DB_ADDR> out;
        if (d_csoset(set, &owner, T(), CURR_DB) != S_OKAY) {
            fail("owner of set " + std::to_string(set));
            return out;
        }
        for (int s = d_findfm(set, T(), CURR_DB); s == S_OKAY; s = d_findnm(set, T(), CURR_DB)) {
            DB_ADDR a = 0;
            d_crget(&a, T(), CURR_DB);
            out.push_back(a);
        }
        return out;
    }
    static std::string oid(const void *p)
    {
        tbs_oid_t o;
        std::memcpy(&o, p, sizeof o);
        return oid_text(o);
    }
    static std::string uuid(const void *p)
    {
        tbs_uuid_t u;
        std::memcpy(&u, p, sizeof u);
        return uuid_text(u);
    }
    static std::string hex(uint64_t v)
    {
        char b[24];
        std::snprintf(b, sizeof b, "%" PRIx64, v);
        return b;
    }
    // Raw bytes made visible: texts may hold blanks, newlines and NULs.
    static std::string quoted(const char *p, size_t n)
    {
        std::string out = "\"";
        for (size_t i = 0; i < n; ++i) {
            unsigned char c = static_cast<unsigned char>(p[i]);
            if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
                out += static_cast<char>(c);
            } else {
                char b[8];
                std::snprintf(b, sizeof b, "\\x%02x", c);
                out += b;
            }
        }
        return out + "\"";
    }
    static std::string sid(const credutl_sid_t &s)
    {
        return quoted(reinterpret_cast<const char *>(&s),
                      std::min<size_t>(s.length + 2u, sizeof s));
    }
    static std::string tv(const ks_timeval_t &t)
    {
        return hex(static_cast<uint32_t>(t.tv_sec)) + "." + hex(static_cast<uint32_t>(t.tv_usec));
    }
    static std::string tv(const tna_db_time_rec &t)
    {
        return hex(t.sec) + "." + hex(t.usec);
    }
    std::string node(uint32_t vob, uint32_t nodeid) const
    {
        if (nodeid == 0)
            return "-";
        auto it = node_oid_.find({vob & ~TNA_DB_DBID_BIT, nodeid});
        return it == node_oid_.end() ? "node?" + hex(nodeid) : it->second;
    }
    std::string vob(uint32_t dba) const
    {
        auto it = vob_uuid_.find(dba & ~TNA_DB_DBID_BIT);
        return it == vob_uuid_.end() ? "vob?" + hex(dba) : it->second;
    }

    void vobs()
    {
        for (auto &r : all<tna_db_vob_rec>(DB_VOB)) {
            std::string u = uuid(r.second.replica_uuid);
            vob_uuid_[r.first] = u;
            tbs_uuid_t id;
            std::memcpy(&id, r.second.replica_uuid, sizeof id);
            std::vector<char> text(r.second.text_len + 2u);
            if (tna_db_vob_read(&id, static_cast<uint32_t>(text.size()), text.data(), nullptr) != 0)
                fail("vob " + u);
            add("vob " + u, "text=" + quoted(text.data(), r.second.text_len) +
                                " flags=" + hex(r.second.flags) + " refs=" + hex(r.second.ref_cnt) +
                                " del=" + hex(r.second.del_cnt));
        }
    }
    // The object records first: every VNS record names others by node id.
    void objs()
    {
        std::vector<std::pair<DB_ADDR, tna_db_vns_obj_rec>> objs =
            all<tna_db_vns_obj_rec>(VNS_DB_OBJ);
        for (auto &r : objs)
            node_oid_[{r.second.vob_dbid & ~TNA_DB_DBID_BIT, r.second.nodeid}] = oid(r.second.oid);
        for (auto &r : objs) {
            const tna_db_vns_obj_rec &o = r.second;
            add("obj " + vob(o.vob_dbid) + " " + oid(o.oid),
                "mtype=" + hex(o.mtype) + " ftype=" + hex(o.ftype) + " mode=" + hex(o.mode) +
                    " elem=" + node(o.vob_dbid, o.elem_nodeid) + " a=" + tv(o.atime) +
                    " m=" + tv(o.mtime) + " c=" + tv(o.ctime) + " x=" + tv(o.xtime));
        }
        // The root node id of each VOB names its root version.
        for (auto &r : all<tna_db_vob_rec>(DB_VOB)) {
            recs["vob " + uuid(r.second.replica_uuid)] +=
                " root=" + node(r.first, r.second.root_nodeid);
            roots_.insert({r.first, r.second.root_nodeid});
        }
    }
    void inodes()
    {
        for (auto &r : all<tna_db_inode_rec>(DB_INODE)) {
            uint32_t dbid = r.first | TNA_DB_DBID_BIT;
            inode_oid_[r.first] = oid(r.second.oid);
            tbs_fstat_db_t f;
            tbs_oid_t o;
            vob_mtype_t mtype = 0;
            char text[1100] = "";
            if (tna_db_inode_read(dbid, nullptr, &o, &f, &mtype, nullptr) != 0 ||
                tna_db_inode_read_text(dbid, text, sizeof text) != 0) {
                fail("inode " + oid(r.second.oid));
                continue;
            }
            inode_[oid_text(o)] = inode_info{static_cast<uint32_t>(mtype), f.type, f.nlink, f.size};
            add("inode " + vob(r.second.vob_dba) + " " + oid_text(o),
                "mtype=" + hex(mtype) + " type=" + hex(f.type) + " mode=" + hex(f.mode) +
                    " nlink=" + hex(f.nlink) + " size=" + hex(static_cast<uint64_t>(f.size)) +
                    " owner=" + sid(f.usid) + " group=" + sid(f.gsid) + " a=" + tv(f.atime) +
                    " m=" + tv(f.mtime) + " c=" + tv(f.ctime) + " x=" + tv(f.xtime) +
                    " text=" + quoted(text, r.second.text_len));
        }
    }
    std::string owner_inode(DB_ADDR a, int set)
    {
        if (d_crset(&a, T(), CURR_DB) != S_OKAY || d_ismember(set, T(), CURR_DB) != S_OKAY)
            return "-";
        DB_ADDR owner = 0;
        if (d_setmr(set, T(), CURR_DB) != S_OKAY || d_csoget(set, &owner, T(), CURR_DB) != S_OKAY)
            return "owner?";
        if (set == INODE_OID_SET) {
            auto it = inode_oid_.find(owner);
            return it == inode_oid_.end() ? "inode?" : it->second;
        }
        return hex(owner);
    }
    void names()
    {
        // A directory record's inode: the owner of the directory in the inode set.
        std::map<DB_ADDR, std::string> dir_oid;
        for (auto &r : all<tna_db_dir_rec>(DB_DIR)) {
            std::string o = owner_inode(r.first, INODE_OID_SET);
            dir_oid[r.first] = o;
            add("dir " + o, "");
        }
        for (auto &r : all<tna_db_dir_ent_rec>(DB_DIR_ENT)) {
            const tna_db_dir_ent_rec &e = r.second;
            DB_ADDR a = r.first;
            if (d_crset(&a, T(), CURR_DB) != S_OKAY)
                fail("entry");
            std::vector<char> name(e.name_len + 2u);
            if (tna_db_dir_string_read(static_cast<uint32_t>(name.size()), name.data(), &e) != 0)
                fail("entry name");
            std::string target = owner_inode(r.first, INODE_OID_SET);
            std::string dir = dir_oid.count(e.dir_dba) ? dir_oid[e.dir_dba] : "dir?";
            offsets[dir].push_back(e.offset);
            dir_bytes_[dir] += e.name_len + 43;
            if (target != "-") {
                ++names_to_[target];
                auto t = inode_.find(target);
                if (t != inode_.end() && t->second.type == TBS_FTYPE_DIR)
                    ++subdirs_[dir];
            }
            add("name " + vob(e.vob_dba) + " " + dir + " " + quoted(name.data(), e.name_len),
                "target=" + target + " state=" + hex(e.name_state) +
                    " hijack=" + oid(e.hijack_ver) + "," + oid(e.hijack_second));
        }
    }
    void crs()
    {
        for (auto &r : all<tna_db_cr_rec>(DB_CR)) {
            DB_ADDR a = r.first;
            std::vector<std::string> dos, subs, refs;
            for (DB_ADDR m : members(DO_OID_SET, a)) {
                tna_db_do_rec d;
                if (d_crset(&m, T(), CURR_DB) == S_OKAY && d_recread(&d, T(), CURR_DB) == S_OKAY)
                    dos.push_back(uuid(d.vob_uuid) + ":" + oid(d.do_oid));
            }
            for (DB_ADDR m : members(SUB_DO_SET, a)) {
                tna_db_sub_do_rec d;
                if (d_crset(&m, T(), CURR_DB) != S_OKAY || d_recread(&d, T(), CURR_DB) != S_OKAY)
                    continue;
                for (const auto &slot : d.oids)
                    if (std::any_of(std::begin(slot), std::end(slot),
                                    [](uint8_t b) { return b != 0; }))
                        subs.push_back(oid(slot));
            }
            for (DB_ADDR m : members(UNELEVATED_CR_SET, a)) {
                tna_db_unelevated_ref_rec d;
                if (d_crset(&m, T(), CURR_DB) == S_OKAY && d_recread(&d, T(), CURR_DB) == S_OKAY)
                    refs.push_back(uuid(d.vob_uuid));
            }
            std::string body = "?";
            _tbs_cr_compressed_t *cr = nullptr;
            if (d_crset(&a, T(), CURR_DB) == S_OKAY && tna_db_cr_read(&cr) == 0) {
                body = quoted(reinterpret_cast<const char *>(cr->data), cr->length);
                tna_db_cr_free(cr);
            } else {
                fail("cr body");
            }
            std::string key = dos.empty() ? "?" : dos[0];
            std::string v = "format=" + hex(r.second.format) + " crc=" + hex(r.second.crc) +
                            " len=" + hex(r.second.length) +
                            " parents=" + hex(r.second.parent_ref_cnt) + " body=" + body;
            v += " dos=";
            for (const std::string &d : dos)
                v += d + ",";
            v += " subs=";
            for (const std::string &s : subs)
                v += s + ",";
            std::sort(refs.begin(), refs.end());
            v += " vobs=";
            for (const std::string &s : refs)
                v += s + ",";
            add("cr " + key, v);
        }
    }
    void scopes()
    {
        for (auto &r : all<tna_db_lr_scope_rec>(LR_SCOPE)) {
            char path[1100] = "";
            if (tna_db_get_lr_scope_name(&r.second, r.first, sizeof path, path) != 0)
                fail("scope name");
            tbs_oid_t scope;
            std::memcpy(&scope, r.second.oid, sizeof scope);
            std::string refused;
            if (tna_db_get_lr_scope_refusals(&scope, &refused) != 0)
                fail("scope refusals");
            add("scope " + oid(r.second.oid),
                "gn=" + hex(r.second.gn) + " done=" + hex(r.second.done_gn) +
                    " flags=" + hex(r.second.load_flags) + " op=" + hex(r.second.op_state) +
                    " path=" + quoted(path, r.second.name_len) +
                    (refused.empty() ? "" : " refusals=" + quoted(refused.c_str(), refused.size())));
        }
    }
    void views()
    {
        for (auto &r : all<tna_db_vns_view_rec>(VNS_VIEW))
            add("view " + uuid(r.second.view_uuid),
                "gn=" + hex(r.second.view_gn) + " first=" + hex(r.second.view_gn_first));
    }
    void vns()
    {
        for (auto &r : all<tna_db_dir_ver_rec>(DIR_VER))
            add("dirver " + vob(r.second.vob_dbid) + " " + node(r.second.vob_dbid, r.second.nodeid),
                "parent=" + node(r.second.vob_dbid, r.second.parent_nodeid) +
                    " mtype=" + hex(r.second.mtype) + " rddir_done=" + hex(r.second.rddir_done) +
                    " saved=" + hex(r.second.saved));
        for (auto &r : all<tna_db_dir_ver_ent_rec>(DIR_VER_ENT)) {
            const tna_db_dir_ver_ent_rec &e = r.second;
            char name[300] = "";
            if (tna_db_get_dir_ver_ent_pname(&e, r.first, sizeof name, name) != 0)
                fail("entry name");
            add("entry " + vob(e.vob_dbid) + " " + node(e.vob_dbid, e.parent_nodeid) + " " +
                    quoted(name, e.name_len),
                "target=" + node(e.vob_dbid, e.nodeid) + " scope=" + oid(e.scope_oid) +
                    " gn=" + hex(e.scope_gn) + " mtype=" + hex(e.mtype) + " valid=" + hex(e.valid));
        }
        for (auto &r : all<tna_db_vns_ver_rec>(VNS_DB_VER)) {
            const tna_db_vns_ver_rec &v = r.second;
            bool root = roots_.count({v.vob_dbid & ~TNA_DB_DBID_BIT, v.nodeid}) != 0;
            add("version " + vob(v.vob_dbid) + " " + node(v.vob_dbid, v.nodeid),
                "time=" + hex(v.ver_time_sec) + "." + hex(v.ver_time_usec) +
                    (root ? std::string()
                          : " size=" + hex((static_cast<uint64_t>(v.size_hi) << 32) | v.size_lo)) +
                    " mtype=" + hex(v.mtype) + " stale=" + hex(v.stale));
        }
        for (auto &r : all<tna_db_vns_slink_rec>(VNS_SLINK)) {
            char text[1100] = "";
            if (tna_db_get_slink_text(&r.second, r.first, sizeof text, text) != 0)
                fail("link text");
            add("slink " + vob(r.second.vob_dbid) + " " + node(r.second.vob_dbid, r.second.nodeid),
                "time=" + tv(r.second.link_time) + " text=" + quoted(text, r.second.text_len));
        }
        for (auto &r : all<tna_db_vns_elem_rec>(VNS_DB_ELEM))
            add("element " + vob(r.second.vob_dbid) + " " +
                    node(r.second.vob_dbid, r.second.nodeid),
                "co=" + oid(r.second.co_ver_oid) + " time=" + tv(r.second.elem_time) +
                    " checkedout=" + hex(r.second.checkedout));
    }
};

// The records that differ, one per line; "" when both hold the same.
std::string diff(const snapshot &before, const snapshot &after)
{
    std::ostringstream out;
    for (const auto &b : before.recs) {
        auto a = after.recs.find(b.first);
        if (a == after.recs.end())
            out << "lost: " << b.first << " {" << b.second << "}\n";
        else if (a->second != b.second)
            out << "changed: " << b.first << "\n  was {" << b.second << "}\n  now {" << a->second
                << "}\n";
    }
    for (const auto &a : after.recs)
        if (before.recs.count(a.first) == 0)
            out << "new: " << a.first << " {" << a.second << "}\n";
    return out.str();
}

// ---------------------------------------------------------------- dumps

// The parts of the dump being loaded, copied when the loader has read the
// first record (the reformat removes them after a clean load).
std::vector<std::string> g_loaded_parts;

std::string read_parts()
{
    std::string all;
    for (int n = 0;; ++n) {
        std::string name = TNA_DB_DUMP_FILE;
        if (n > 0)
            name += "." + std::to_string(n);
        struct stat st;
        if (stat(name.c_str(), &st) != 0)
            break;
        all += korvid_test::read_file(name);
    }
    return all;
}

void capture_dump(int part, int record)
{
    if (part == 0 && record == 1)
        g_loaded_parts.push_back(read_parts());
}

// The records of a whole dump (its parts joined), with what may differ
// between two dumps of the same view blanked: the header time and the
// fileid of the A11 attribute blocks (an element's node id, recomputed).
std::vector<record> comparable(const std::string &dump, std::string *error)
{
    std::vector<record> recs = parse(dump, error);
    for (record &r : recs) {
        const tna_db_dump_keyword *row = tna_db_dump_find_keyword(r.keyword.c_str());
        if (row == nullptr)
            continue;
        for (size_t i = 0; i < row->nfields && i < r.fields.size(); ++i) {
            if (row->rec == TNA_DUMP_REC_VER && i == TNA_DUMP_VER_TIME)
                r.fields[i][0] = "<time>";
            if (row->fields[i].kind == TNA_DUMP_ATTR_NS && r.fields[i].size() > 2)
                r.fields[i][2] = "<fileid>";
        }
    }
    return recs;
}

std::vector<std::string> listing(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return names;
    while (dirent *e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// ---------------------------------------------------------------- the view

class RoundTripTest : public DumpDbTest
{
  protected:
    enum : uint32_t {
        CR_SPARE = 900,
        CR_LATE,
        CR_EARLY,
        SUB_ELEM = 910,
        SUB_V1,
        SUB_V2,
        SUB3_ELEM,
        SUB3_VER,
        GONE_SCOPE,
        BUSY_SCOPE,
        LONGEST_SCOPE
    };

    void SetUp() override
    {
        DumpDbTest::SetUp();
        if (HasFatalFailure())
            return;
        g_loaded_parts.clear();
        tna_db_load_set_record_hook(capture_dump);
        more_records();
    }
    void TearDown() override
    {
        tna_db_load_set_record_hook(nullptr);
        DumpDbTest::TearDown();
    }

    // What the shared fixture does not hold yet.
    void more_records()
    {
        // A CR that refers to one placed after it in the database (and so
        // after it in the dump): the referrer takes the slot of a CR that
        // was freed before the referred one was written.
        ASSERT_EQ(tna_db_trans_start(1), 0);
        _tbs_cr_compressed_t empty = {1, 0, nullptr};
        std::string late_body(300, 'b');
        _tbs_cr_compressed_t late = {1, static_cast<uint32_t>(late_body.size()),
                                     reinterpret_cast<unsigned char *>(&late_body[0])};
        tbs_oid_t spare = tnadbtest::vns_oid(CR_SPARE), late_do = tnadbtest::vns_oid(CR_LATE),
                  early_do = tnadbtest::vns_oid(CR_EARLY);
        ASSERT_EQ(tna_db_cr_create(&spare, &vob_uuid_, 1, nullptr, 0, &empty, 0, 1), 0);
        ASSERT_EQ(tna_db_cr_create(&late_do, &vob2_uuid_, 1, nullptr, 0, &late, 0, 1), 0);
        ASSERT_EQ(tna_db_cr_rm_ref(&spare, 0), 0);
        ASSERT_EQ(tna_db_cr_create(&early_do, &vob_uuid_, 1, &late_do, 1, &empty, 0, 1), 0);
        ASSERT_EQ(tna_db_trans_end(1), 0);

        // Link counts and the directory size as links would have made them
        // (the shared fixture writes its entries below the link layer).
        ASSERT_EQ(tna_db_trans_start(1), 0);
        tbs_fstat_db_t f;
        ASSERT_EQ(tna_db_inode_read(vobdir_, nullptr, nullptr, &f, nullptr, nullptr), 0);
        f.nlink = 0;
        f.size = (3 + 43) + (8 + 43) + (3 + 43) + (4 + 43);
        ASSERT_EQ(tna_db_inode_rewrite(vobdir_, &f), 0);
        ASSERT_EQ(tna_db_inode_read(file_, nullptr, nullptr, &f, nullptr, nullptr), 0);
        f.nlink = 2;
        ASSERT_EQ(tna_db_inode_rewrite(file_, &f), 0);
        ASSERT_EQ(tna_db_trans_end(1), 0);

        // Not valid: a name the server has not confirmed. Stale: a directory
        // version whose children must still load below it.
        ASSERT_EQ(tarn_db_ver_set_validated(vob_, src_, "b.c", 0), 0);
        ASSERT_EQ(tarn_db_ver_set_stale(vob_, src_, 1), 0);
        // Parked readdir states: a directory version loaded into a scope
        // (saved 3), and one replaced by a newer version of its element
        // that parks the old state (saved 1).
        elem(SUB3_ELEM, 2);
        sub3_ = version(root_, SUB3_VER, SUB3_ELEM, 3, "sub3", &scope2_, scope2_gn_, 1);
        elem(SUB_ELEM, 2);
        uint32_t v1 = version(root_, SUB_V1, SUB_ELEM, 3, "sub", &scope2_, scope2_gn_);
        ASSERT_NE(v1, 0u);
        sub_ = version(root_, SUB_V2, SUB_ELEM, 3, "sub", &scope2_, scope2_gn_, 2);
        ASSERT_NE(sub_, 0u);
        // A removed scope and one whose update is in progress.
        tbs_oid_t gone = tnadbtest::vns_oid(GONE_SCOPE), busy = tnadbtest::vns_oid(BUSY_SCOPE);
        ASSERT_EQ(tarn_db_create_lr_scope(&gone, 4, "/vob/gone"), 0);
        ASSERT_EQ(tarn_db_mark_lr_scope_removed(&gone), 0);
        std::string long_scope = "/vob/" + std::string(200, 's');
        ASSERT_EQ(tarn_db_create_lr_scope(&busy, 5, long_scope.c_str()), 0);
        ASSERT_EQ(tarn_db_begin_lr_scope_update(&busy, 6), 0);
        // A load rule of the longest path a scope holds.
        tbs_oid_t longest = tnadbtest::vns_oid(LONGEST_SCOPE);
        std::string longest_scope = "/vob/" + std::string(1018, 'l');
        ASSERT_EQ(tarn_db_create_lr_scope(&longest, 7, longest_scope.c_str()), 0);
        // What its last update refused and must ask again.
        const std::string refused = "whole=0\nwhy\t" + longest_scope.substr(0, 40) + "/" + std::string(1500, 'r') + "\n";
        ASSERT_EQ(tarn_db_begin_lr_scope_update(&longest, 8), 0);
        ASSERT_EQ(tarn_db_end_lr_scope_update_since(&longest, 8, 7, nullptr, &refused), 0);
    }

    // Closes the database with state "m" on disk, as a run that did not
    // sync leaves it.
    void leave_unsynced()
    {
        ASSERT_EQ(tna_db_close_db(), 0);
        tna_db_state_file_close();
        ASSERT_EQ(tna_db_state_file_open(), 0);
        ASSERT_EQ(tna_db_state_change('m'), 0);
        ASSERT_EQ(tna_db_state_file_close(), 0);
    }
    // The start-up of the agent: finds "m", reformats, opens.
    void start()
    {
        int created = -1;
        ASSERT_EQ(tarn_db_init(&created), 0);
        EXPECT_EQ(created, 0);
        EXPECT_EQ(db_state[0], 'i');
    }

    uint32_t sub_ = 0, sub3_ = 0;
};

TEST_F(RoundTripTest, StartInStateMReloadsEveryRecordAndDumpsTheSameAgain)
{
    snapshot before;
    before.take();
    ASSERT_EQ(before.errors, "");
    ASSERT_EQ(before.link_rules(), "");
    // The view holds what the round trip is meant to carry.
    std::string all;
    for (const auto &r : before.recs)
        all += r.first + " {" + r.second + "}\n";
    for (const char *has : {"saved=1", "saved=3", "valid=0", "stale=1", "checkedout=1", "op=1",
                            "op=2", "size=140000000", "state=4", "state=2", "state=1", "target=- "})
        EXPECT_NE(all.find(has), std::string::npos) << has << "\n" << all;
    EXPECT_NE(all.find(std::string(1018, 'l')), std::string::npos) << "the longest scope name";
    EXPECT_NE(all.find("refusals="), std::string::npos) << "a scope's refusal record";

    leave_unsynced();
    start();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(g_loaded_parts.size(), 1u) << "the loader did not run";
    // After a clean load the parts and the set-aside database are gone.
    for (const std::string &name : listing(dir_)) {
        EXPECT_EQ(name.rfind(TNA_DB_DUMP_FILE, 0), std::string::npos) << name;
        EXPECT_EQ(name.rfind("db.dumped", 0), std::string::npos) << name;
    }

    // The first dump holds the referrer before the CR it refers to.
    std::string err;
    std::vector<record> first = comparable(g_loaded_parts[0], &err);
    ASSERT_EQ(err, "");
    size_t early = 0, late = 0;
    for (size_t i = 0; i < first.size(); ++i) {
        if (first[i].keyword != "Cr")
            continue;
        const std::string &dos = first[i].at(TNA_DUMP_CR_DOS, 2);
        if (dos == oid_text(tnadbtest::vns_oid(CR_EARLY)))
            early = i;
        if (dos == oid_text(tnadbtest::vns_oid(CR_LATE)))
            late = i;
    }
    ASSERT_NE(early, 0u);
    ASSERT_NE(late, 0u);
    EXPECT_LT(early, late) << "the fixture lost its forward reference";

    snapshot after;
    after.take();
    ASSERT_EQ(after.errors, "");
    EXPECT_EQ(diff(before, after), "");
    EXPECT_EQ(after.link_rules(), "");
    EXPECT_EQ(vns_check_invariants(), "");
    // Cookies are recomputed: still distinct within each directory.
    for (const auto &d : after.offsets) {
        std::set<uint32_t> distinct(d.second.begin(), d.second.end());
        EXPECT_EQ(distinct.size(), d.second.size()) << "directory " << d.first;
    }
    // The reloaded view is the one the name-space calls see (the VOB has a
    // new handle).
    uint32_t vob = 0, node = 0;
    vob_mtype_t mtype = 0;
    ASSERT_EQ(tna_db_trans_start(0), 0);
    EXPECT_EQ(tna_db_vob_lookup(&vob_uuid_, &vob), 0);
    tna_db_trans_end(0);
    tbs_oid_t big = tnadbtest::vns_oid(BIG_VER);
    EXPECT_EQ(tarn_db_obj_lookup(vob, &big, &node, &mtype), 0);
    EXPECT_EQ(mtype, 6u);

    // Again: the second dump, of the reloaded database, is the first.
    leave_unsynced();
    start();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(g_loaded_parts.size(), 2u);
    std::vector<record> second = comparable(g_loaded_parts[1], &err);
    ASSERT_EQ(err, "");
    // Line for line, except that the loader wrote the held-back CR after
    // the one it refers to, so the Cr lines may come in another order.
    ASSERT_EQ(second.size(), first.size());
    std::multiset<std::vector<std::vector<std::string>>> first_crs, second_crs;
    for (size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(second[i].keyword, first[i].keyword) << "record " << i;
        if (first[i].keyword == "Cr") {
            first_crs.insert(first[i].fields);
            second_crs.insert(second[i].fields);
            continue;
        }
        EXPECT_EQ(second[i].fields, first[i].fields) << "record " << i << " " << first[i].keyword;
    }
    EXPECT_EQ(second_crs, first_crs);
    snapshot again;
    again.take();
    EXPECT_EQ(diff(before, again), "");
}

// A directory's checkout is kept on its element, which the checkout calls
// reach only through the directory's versions: the start's reload must give
// back the version it is a checkout of, not just the flag.
TEST_F(RoundTripTest, DirectoryCheckoutKeepsItsVersion)
{
    const tbs_oid_t co = tnadbtest::vns_oid(SUB_V1), dir = tnadbtest::vns_oid(SUB_V2);
    ASSERT_EQ(tarn_db_elem_set_checkedout(vob_, sub_, &co, 1), 0);
    leave_unsynced();
    start();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(g_loaded_parts.size(), 1u) << "the loader did not run";

    uint32_t vob = 0, node = 0;
    vob_mtype_t mtype = 0;
    ASSERT_EQ(tna_db_trans_start(0), 0);
    EXPECT_EQ(tna_db_vob_lookup(&vob_uuid_, &vob), 0);
    tna_db_trans_end(0);
    ASSERT_EQ(tarn_db_obj_lookup(vob, &dir, &node, &mtype), 0);
    tbs_oid_t got = TBS_OID_NULL;
    int flag = 0;
    ASSERT_EQ(tarn_db_elem_get_checkedout(vob, node, &got, &flag), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(oid_text(got), oid_text(co));
    bool any = false;
    EXPECT_EQ(tarn_db_has_checkouts(&any), 0);
    EXPECT_TRUE(any);
}

// A database of another schema version is reformatted on open with the dump
// program of that version: its dump replaces whatever the old database
// held, and the schema version on disk becomes the current one.
class OtherSchemaTest : public tnadbtest::ViewDbTest
{
};

TEST_F(OtherSchemaTest, OpenReformatsWithTheDumpProgramOfTheStoredVersion)
{
    create();
    ASSERT_FALSE(HasFatalFailure());
    tbs_uuid_t stray{};
    stray.time_low = 0x5757;
    uint32_t id = 0;
    ASSERT_EQ(tna_db_trans_start(1), 0);
    ASSERT_EQ(tna_db_vob_create(&stray, "only:/in/the/old/db", &id), 0);
    ASSERT_EQ(tna_db_trans_end(1), 0);
    ASSERT_EQ(tna_db_close_db(), 0);
    tna_db_state_file_close();
    korvid_test::write_file("db/tarn_db_schema_version", "2\n");

    int created = -1;
    ASSERT_EQ(tarn_db_init(&created), 0);
    EXPECT_EQ(db_state[0], 'i');
    int version = 0;
    EXPECT_EQ(tna_db_read_schema(&version), 0);
    EXPECT_EQ(version, 1);
    for (const std::string &name : listing(dir_)) {
        EXPECT_EQ(name.rfind(TNA_DB_DUMP_FILE, 0), std::string::npos) << name;
        EXPECT_EQ(name.rfind("db.dumped", 0), std::string::npos) << name;
    }

    // The database now holds the fixture dump's records and nothing else.
    ASSERT_EQ(tna_db_dump_write(0), 0);
    std::string err;
    std::vector<record> got = comparable(korvid_test::read_file(TNA_DB_DUMP_FILE), &err);
    ASSERT_EQ(err, "");
    std::vector<record> want = comparable(
        korvid_test::read_file(korvid_test::source_dir() + "/tests/sim/tarn_dumper_2.dump"), &err);
    ASSERT_EQ(err, "");
    ASSERT_GT(want.size(), 5u);
    // A directory's size is recomputed from its entries ("file one" and
    // "gone"); the fixture leaves it 0.
    for (record &r : got)
        if (r.keyword == "Inode" && r.at(TNA_DUMP_INODE_ATTR, 0) == "2") {
            EXPECT_EQ(r.at(TNA_DUMP_INODE_ATTR, 4), "62");
            r.fields[TNA_DUMP_INODE_ATTR][4] = "0";
        }
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].keyword, want[i].keyword) << i;
        EXPECT_EQ(got[i].fields, want[i].fields) << i << " " << want[i].keyword;
    }
}

} // namespace
} // namespace dumpertest
