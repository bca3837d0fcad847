// Walks every VNS record and reports each broken invariant as one line.
#include "vns_checker.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "dbengine/d_api.h"
#include "odfs/tnadb/tnadb_schema.h"
#include "odfs/tnadb/tnagent_orla_utls.h"
#include "odfs/tnadb/tnagent_vns_db.h"

namespace {

// Every engine call in the checker goes through this one task, so they share its currency. A call
// that looks up an owner also moves the place where a record scan would go on.
DB_TASK_S *T() { return &view_db_task; }

// Control starts in run(), which first loads the records into the maps below and then compares the
// maps with each other and with the set owners read from the engine. Broken rules go through
// fail() into out and the walk goes on, so one run can report many of them. An object is meant for
// a single run, since nothing clears the maps.
struct checker {
    std::string out;
    // (vob, nodeid) to the record's address, by type.
    std::map<std::pair<uint32_t, uint32_t>, DB_ADDR> objs, vers, dirs, slinks, elems;
    // Filled together with objs under the same keys, so objs[key] finds an address for any key
    // taken from here.
    std::map<std::pair<uint32_t, uint32_t>, tna_db_vns_obj_rec> obj_recs;

    // The arguments reach snprintf as unsigned long, so fmt may use only %lu and %lx, three at
    // most. Narrower values convert at the call. A negative status therefore prints as a very
    // large number.
    void fail(const char *fmt, unsigned long a, unsigned long b = 0, unsigned long c = 0)
    {
        char line[256];
        std::snprintf(line, sizeof line, fmt, a, b, c);
        out += line;
        // run() relies on this newline being the last character of out when it adds a kind name to
        // the line just written.
        out += '\n';
    }

    // Every record of rectype, in database order.
    template <typename R> std::vector<std::pair<DB_ADDR, R>> all(int rectype)
    {
        // The records are copied out before the caller sees any. Callers use owner_of() and
        // stream() in their loops, and owner_of() changes the current record, which would make
        // d_recnext go on from the wrong place if the scan were still open.
        std::vector<std::pair<DB_ADDR, R>> recs;
        int s = d_recfrst(rectype, T(), CURR_DB);
        for (; s == 0; s = d_recnext(T(), CURR_DB)) {
            std::pair<DB_ADDR, R> r;
            d_crget(&r.first, T(), CURR_DB);
            // An unreadable record is reported but still listed, so it counts in the result's
            // size. Its fields start out zeroed because the pair value-initializes them.
            if (d_recread(&r.second, T(), CURR_DB) != 0) fail("record 0x%lx of type %lu unreadable", r.first, rectype);
            recs.push_back(r);
        }
        // Both statuses are accepted as the normal end of a scan, which covers a type without
        // records. Any other status is reported, and the records read so far are still returned.
        if (s != S_NOTFOUND && s != S_EOS) fail("scan of record type %lu failed: %lu", rectype, s);
        return recs;
    }

    // The owner of rec in set, 0 when rec is no member.
    DB_ADDR owner_of(DB_ADDR rec, int set)
    {
        // Order matters: rec is made the current record, its membership is tested, it becomes the
        // current member of the set, and only then can the set's current owner be read. A failing
        // call also gives 0, so the result does not tell an error from a record outside the set.
        DB_ADDR a = rec, owner = 0;
        if (d_crset(&a, T(), CURR_DB) != 0) return 0;
        if (d_ismember(set, T(), CURR_DB) != 0) return 0;
        if (d_setmr(set, T(), CURR_DB) != 0 || d_csoget(set, &owner, T(), CURR_DB) != 0) return 0;
        return owner;
    }

    // A stream of a long text: present exactly when len exceeds room, owned
    // by the record, holding the rest.
    void stream(DB_ADDR rec, uint32_t bytes, uint32_t len, uint32_t room)
    {
        // The limit is inclusive. With a room of 10, a text of 10 bytes must have no stream, while
        // one of 14 must have a stream of the remaining 4.
        if (len <= room) {
            if (bytes != 0) fail("record 0x%lx: stream 0x%lx for a short text", rec, bytes);
            return;
        }
        if (bytes == 0) {
            fail("record 0x%lx: long text of %lu bytes without a stream", rec, len);
            return;
        }
        // The bytes read are dropped. Only the return code matters, as the read is asked for
        // exactly the length the record implies.
        std::vector<char> rest(len - room);
        if (tna_db_bytes_read(static_cast<long>(rec), static_cast<long>(bytes), rest.data(), len - room) != 0)
            fail("record 0x%lx: stream 0x%lx not owned by it or of the wrong length", rec, bytes);
    }

    // Key 17006 holds exactly the elements whose flag is 1.
    void checked_out_key(const std::vector<DB_ADDR> &flagged)
    {
        uint32_t zero = 0, one = 1, got = 0;
        // This is a single probe, so it gives at most one line even if several elements are keyed
        // with 0.
        if (d_keyfind(VNS_ELEM_CHECKEDOUT, &zero, T(), CURR_DB) == 0) {
            DB_ADDR a = 0;
            d_crget(&a, T(), CURR_DB);
            fail("element 0x%lx: checked-out key stored with the flag %lu", a, zero);
        }
        std::vector<DB_ADDR> keyed;
        // Equal keys lie next to each other, so the walk starts at the first 1 and stops as soon
        // as the key read back differs.
        int s = d_keyfind(VNS_ELEM_CHECKEDOUT, &one, T(), CURR_DB);
        for (; s == 0 && d_keyread(&got, T(), CURR_DB) == 0 && got == 1;
             s = d_keynext(VNS_ELEM_CHECKEDOUT, T(), CURR_DB)) {
            DB_ADDR a = 0;
            d_crget(&a, T(), CURR_DB);
            keyed.push_back(a);
        }
        // The lists are compared in both directions: a flag without a key is found here, a key
        // without a flag in the loop after it.
        for (DB_ADDR a : flagged)
            if (std::find(keyed.begin(), keyed.end(), a) == keyed.end())
                fail("element 0x%lx: checked out without the checked-out key", a);
        for (DB_ADDR a : keyed)
            if (std::find(flagged.begin(), flagged.end(), a) == flagged.end())
                fail("element 0x%lx: checked-out key stored with the flag %lu", a, 0);
    }

    // No directory lies below itself: a walk down from it would never end.
    void below_itself(const std::map<std::pair<uint32_t, uint32_t>, std::vector<uint32_t>> &subdirs)
    {
        // 1: on the path of the walk, 2: walked whole.
        std::map<std::pair<uint32_t, uint32_t>, int> state;
        // Depth-first walk with its own stack, so deep trees cost no call depth. A directory
        // missing from state reads as 0, not yet visited. Each one is entered once, which ends the
        // walk even when there is a cycle.
        for (const auto &top : subdirs) {
            if (state[top.first] != 0) continue;
            std::vector<std::pair<std::pair<uint32_t, uint32_t>, size_t>> path{{top.first, 0}};
            state[top.first] = 1;
            while (!path.empty()) {
                const auto dir = path.back().first;
                auto it = subdirs.find(dir);
                // The index moves on before the descent, so the walk resumes at the next
                // subdirectory when it comes back. A directory without subdirectories has no entry
                // in subdirs and is finished at once.
                const size_t next = path.back().second++;
                if (it == subdirs.end() || next >= it->second.size()) {
                    state[dir] = 2;
                    path.pop_back();
                    continue;
                }
                const std::pair<uint32_t, uint32_t> sub{dir.first, it->second[next]};
                int &seen = state[sub];
                // Say node 5 holds 7 and 7 holds 5. The walk marks 5, then 7, and meets 5 again
                // still marked 1, so it reports node 5 with the entry in node 7. A directory
                // reached by two names without a cycle is marked 2 the second time and passes
                // silently.
                if (seen == 1)
                    fail("directory node %lu of VOB 0x%lx lies below itself (entry in node %lu)", sub.second,
                         sub.first, dir.second);
                else if (seen == 0) {
                    seen = 1;
                    path.push_back({sub, 0});
                }
            }
        }
    }

    void run()
    {
        std::map<uint32_t, uint32_t> counters;
        // Keyed by the VOB record's address, which is what the other records hold in vob_dbid.
        for (auto &v : all<tna_db_vob_rec>(DB_VOB)) counters[v.first] = v.second.node_counter;

        for (auto &o : all<tna_db_vns_obj_rec>(VNS_DB_OBJ)) {
            auto key = std::make_pair(o.second.vob_dbid, o.second.nodeid);
            objs[key] = o.first;
            obj_recs[key] = o.second;
            // With a counter of 12, node ids 1 to 12 pass, while 0 and 13 are reported.
            auto c = counters.find(o.second.vob_dbid);
            if (c == counters.end())
                fail("object 0x%lx: no VOB record at 0x%lx", o.first, o.second.vob_dbid);
            else if (o.second.nodeid == 0 || o.second.nodeid > c->second)
                fail("object 0x%lx: node id %lu beyond the VOB counter %lu", o.first, o.second.nodeid, c->second);
            if (!tna_db_vns_mtype_ok(static_cast<vob_mtype_t>(o.second.mtype)))
                fail("object 0x%lx: kind %lu", o.first, o.second.mtype);
        }
        for (auto &v : all<tna_db_vns_ver_rec>(VNS_DB_VER)) vers[{v.second.vob_dbid, v.second.nodeid}] = v.first;
        for (auto &d : all<tna_db_dir_ver_rec>(DIR_VER)) dirs[{d.second.vob_dbid, d.second.nodeid}] = d.first;
        std::vector<DB_ADDR> flagged;
        for (auto &e : all<tna_db_vns_elem_rec>(VNS_DB_ELEM)) {
            elems[{e.second.vob_dbid, e.second.nodeid}] = e.first;
            if (e.second.checkedout == 1) flagged.push_back(e.first);
        }
        checked_out_key(flagged);
        for (auto &l : all<tna_db_vns_slink_rec>(VNS_SLINK)) {
            slinks[{l.second.vob_dbid, l.second.nodeid}] = l.first;
            stream(l.first, l.second.text_bytes, l.second.text_len, TNA_DB_SLINK_TEXT_INLINE);
        }

        // Each typed record has its object, of a matching kind.
        struct typed {
            // Points at the checker's own maps, so the table below works on what the scans above
            // have stored.
            const std::map<std::pair<uint32_t, uint32_t>, DB_ADDR> *recs;
            const char *name;
            bool (*kind_ok)(uint32_t);
        };
        const typed kinds[] = {
            {&vers, "version", [](uint32_t m) { return tna_db_vns_is_version(static_cast<vob_mtype_t>(m)); }},
            {&dirs, "directory version", [](uint32_t m) { return m == TNA_VNS_MT_DIR_VER; }},
            {&elems, "element", [](uint32_t m) { return tna_db_vns_is_elem(static_cast<vob_mtype_t>(m)); }},
            {&slinks, "link", [](uint32_t m) { return m == TNA_VNS_MT_SLINK; }},
        };
        for (const typed &k : kinds) {
            for (auto &r : *k.recs) {
                auto o = obj_recs.find(r.first);
                if (o == obj_recs.end()) {
                    fail("record 0x%lx (node %lu): no object record", r.second, r.first.second);
                    // fail() takes numbers only, so the kind name is put in just before the
                    // closing newline, as in "record 0x40 (node 7): no object record [link]".
                    out.insert(out.size() - 1, std::string(" [") + k.name + "]");
                } else if (!k.kind_ok(o->second.mtype)) {
                    fail("record 0x%lx: object of kind %lu", r.second, o->second.mtype);
                    out.insert(out.size() - 1, std::string(" [") + k.name + "]");
                }
            }
        }
        // Each object has the records its kind calls for.
        for (auto &o : obj_recs) {
            uint32_t m = o.second.mtype;
            // A kind that none of the tests below matches stays accepted here. A directory version
            // needs two records under one key, the version and the directory one.
            bool ok = true;
            if (m == TNA_VNS_MT_DIR_VER) ok = vers.count(o.first) != 0 && dirs.count(o.first) != 0;
            if (m == TNA_VNS_MT_VER || m == TNA_VNS_MT_VER2) ok = vers.count(o.first) != 0;
            if (m == TNA_VNS_MT_SLINK) ok = slinks.count(o.first) != 0;
            if (tna_db_vns_is_elem(static_cast<vob_mtype_t>(m))) ok = elems.count(o.first) != 0;
            if (!ok)
                fail("object 0x%lx (node %lu, kind %lu) lacks its typed records", objs[o.first], o.first.second, m);
            // Elements and links act as their own element, so both node ids in the object must be
            // equal.
            bool self = tna_db_vns_is_elem(static_cast<vob_mtype_t>(m)) || m == TNA_VNS_MT_SLINK;
            if (self && o.second.elem_nodeid != o.second.nodeid)
                fail("object 0x%lx: element node id %lu, own %lu", objs[o.first], o.second.elem_nodeid,
                     o.second.nodeid);
        }
        // Versions in an element's set agree with their object's element node id.
        for (auto &v : vers) {
            DB_ADDR owner = owner_of(v.second, ELEM_VER_SET);
            // A version without an object gets 0 here; the missing object already has its line
            // from the loop over kinds.
            uint32_t want = obj_recs.count(v.first) ? obj_recs[v.first].elem_nodeid : 0;
            // No set and no element node id agree with each other, so a version whose element is
            // not known passes.
            if (owner == 0) {
                if (want != 0) fail("version 0x%lx: element node id %lu but in no element's set", v.second, want);
                continue;
            }
            auto e = elems.find({v.first.first, want});
            if (e == elems.end() || e->second != owner)
                fail("version 0x%lx: in the set of element 0x%lx, object says node %lu", v.second, owner, want);
        }

        std::map<std::string, DB_ADDR> scopes;
        for (auto &s : all<tna_db_lr_scope_rec>(LR_SCOPE)) {
            // The explicit length of 16 keeps zero bytes inside the oid, which would otherwise cut
            // the key short.
            scopes[std::string(reinterpret_cast<const char *>(s.second.oid), 16)] = s.first;
            stream(s.first, s.second.name_bytes, s.second.name_len, TNA_DB_LR_SCOPE_NAME_INLINE);
        }
        // Directory (vob, node) to the directories its entries name.
        std::map<std::pair<uint32_t, uint32_t>, std::vector<uint32_t>> subdirs;
        for (auto &e : all<tna_db_dir_ver_ent_rec>(DIR_VER_ENT)) {
            const tna_db_dir_ver_ent_rec &r = e.second;
            // Entries with parent 0 are roots and lie in no directory, so they add no edge to the
            // graph that below_itself() walks.
            if (r.mtype == TNA_VNS_MT_DIR_VER && r.parent_nodeid != 0)
                subdirs[{r.vob_dbid, r.parent_nodeid}].push_back(r.nodeid);
            std::pair<uint32_t, uint32_t> named{r.vob_dbid, r.nodeid};
            bool link = r.mtype == TNA_VNS_MT_SLINK;
            const auto &owners = link ? slinks : vers;
            // A named node without a record gives 0, which is reported below even when the entry
            // has no owner either.
            DB_ADDR want = owners.count(named) ? owners.at(named) : 0;
            DB_ADDR got = owner_of(e.first, link ? SLINK_NAME_SET : VER_NAME_SET);
            if (want == 0 || got != want)
                fail("entry 0x%lx (node %lu): names set owner 0x%lx, wrong or missing", e.first, r.nodeid, got);
            if (owner_of(e.first, link ? VER_NAME_SET : SLINK_NAME_SET) != 0)
                fail("entry 0x%lx: in the names set of the other kind (kind %lu)", e.first, r.mtype);
            // The count comes first so that the subscript never adds an empty object record for an
            // unknown node.
            if (obj_recs.count(named) == 0 || obj_recs[named].mtype != r.mtype)
                fail("entry 0x%lx: kind %lu differs from its object's", e.first, r.mtype);
            got = owner_of(e.first, DIR_VER_ENT_SET);
            if (r.parent_nodeid == 0) {
                if (got != 0) fail("root entry 0x%lx is in directory 0x%lx", e.first, got);
            } else {
                // The owner must be the directory record of the parent node in the entry's own
                // VOB. An entry in no directory set has owner 0 and is reported too.
                auto d = dirs.find({r.vob_dbid, r.parent_nodeid});
                if (d == dirs.end() || d->second != got)
                    fail("entry 0x%lx: parent node %lu, directory set owner 0x%lx", e.first, r.parent_nodeid, got);
            }
            auto s = scopes.find(std::string(reinterpret_cast<const char *>(r.scope_oid), 16));
            got = owner_of(e.first, LR_SCOPE_ENT_SET);
            if (s == scopes.end() || s->second != got)
                fail("entry 0x%lx: scope set owner 0x%lx is not the scope of its oid", e.first, got);
            if (r.name_len >= TNA_VNS_NAME_MAX) fail("entry 0x%lx: name of %lu bytes", e.first, r.name_len);
            stream(e.first, r.name_bytes, r.name_len, TNA_DB_DIR_VER_ENT_NAME_INLINE);
            // One byte more than the stored length, for the terminator.
            std::vector<char> name(r.name_len + 1u);
            // The hash is computed anew from the whole name, inline part and stream together, and
            // compared only if the name could be read.
            if (tna_db_get_dir_ver_ent_pname(&r, e.first, static_cast<uint32_t>(name.size()), name.data()) == 0 &&
                tna_db_hash_name(name.data()) != r.name_hash)
                fail("entry 0x%lx: stored hash 0x%lx is not its name's", e.first, r.name_hash);
        }
        // Has to wait until the loop above has collected the edges of all entries; a cycle may
        // close with the last one.
        below_itself(subdirs);
        size_t views = all<tna_db_vns_view_rec>(VNS_VIEW).size();
        // No view record at all is accepted.
        if (views > 1) fail("%lu view records", views);
    }
};

} // namespace

std::string vns_check_invariants()
{
    // Inside the caller's transaction when it holds one, else in a read one
    // (another thread's transaction is waited for, never read through).
    bool own = tna_db_trans_held() == 0;
    // Remembered before starting, so that a transaction the caller already holds is left open at
    // the end.
    if (own) {
        int rc = tna_db_trans_start(0);
        // A failed start comes back as text too, so a caller that expects "" does not take an
        // unchecked database for a sound one.
        if (rc != 0) return "cannot start a read transaction: " + std::to_string(rc) + "\n";
    }
    checker c;
    c.run();
    if (own) tna_db_trans_end(0);
    return c.out;
}
