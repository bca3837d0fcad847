// VNS content as lines (see vns_lines.h).
#include "sync/vns_lines.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "odfs/tnadb/tarn_db.h"
#include "odfs/tnadb/tarn_db_vns.h"

namespace sync_test {

namespace {

// Both walks print oids through here, so equal oids give equal text on either side. The result is
// a std::string of its own and outlives the local buffer.
std::string oid_text(const tbs_oid_t &oid)
{
    char text[TBS_UUID_STR_SIZE];
    return tbs_oid_to_str(&oid, text);
}

// The model's oid text in the form the database's oids print in.
std::string model_oid_text(const std::string &text)
{
    tbs_oid_t oid;
    // Empty or unparsable text is kept behind a "?" ("" becomes "?", "xyz" becomes "?xyz"), so a
    // bad model oid shows up in a comparison instead of stopping the walk.
    if (text.empty() || tbs_str_to_oid(text.c_str(), &oid) != 0)
        return "?" + text;
    return oid_text(oid);
}

// The root's path already ends in its slash: "/" and "a" give "/a", while "/a" and "b" give
// "/a/b".
std::string join(const std::string &dir, const std::string &name)
{
    return dir == "/" ? "/" + name : dir + "/" + name;
}

// The one formatter for both walks: lines are compared as whole text, so a change of format here
// stays the same on both sides.
std::string entry_line(const std::string &path, unsigned mtype, const std::string &oid, const std::string &elem,
                       unsigned type, unsigned mode, unsigned long long size, unsigned gn, const std::string &text)
{
    // Only numbers go into the buffer: 28 characters of labels plus at most 10, 11, 20 and 10
    // digits (32-bit unsigned, 64-bit size) make 79. Path and link text are appended as strings
    // and can't be cut.
    char attrs[128];
    snprintf(attrs, sizeof attrs, "|type=%u|mode=%o|size=%llu|gn=%u|text=", type, mode, size, gn);
    return path + "|mtype=" + std::to_string(mtype) + "|oid=" + oid + "|elem=" + elem + attrs + text;
}

std::string root_line(const std::string &oid, const std::string &elem)
{
    return "/|root|oid=" + oid + "|elem=" + elem;
}

bool storable(const std::string &name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Lists a directory's names before descending into each. A depth of 1 lists this directory and
// returns at once from its children's calls; a negative depth never counts down to 0. A failing
// read becomes a line of its own, so it shows as a difference and the siblings are still listed.
void db_walk(uint32_t vob, uint32_t dir, const std::string &path, int depth, std::vector<std::string> &out)
{
    if (depth == 0)
        return;
    std::vector<view_db_sub_ver_entry> names;
    if (tarn_db_ver_get_sub_vers(vob, dir, names) != 0) {
        out.push_back(path + "|unreadable");
        return;
    }
    for (const view_db_sub_ver_entry &n : names) {
        std::string p = join(path, n.name);
        uint32_t node = 0, gn = 0;
        vob_mtype_t mtype{};
        tbs_oid_t scope;
        int rc = tarn_db_vns_ver_lookup_name(vob, dir, n.name.c_str(), &node, &mtype, &scope, &gn);
        if (rc != 0 && rc != 1033) {
            out.push_back(p + "|lookup=" + std::to_string(rc));
            continue;
        }
        // A lookup that returns 1033 still goes on to the info call, but its line gets a suffix
        // the model's lines are not given.
        std::string suffix = rc == 1033 ? "|stale" : "";
        tbs_oid_t oid, elem = TBS_OID_NULL;
        ks_timeval_t time;
        tbs_fstat_db_t fstat;
        char name[1024], text[1024] = "";
        if (static_cast<unsigned>(mtype) == 7) {
            rc = tarn_db_slink_get_info(vob, node, sizeof name, &oid, &time, name, text, &fstat);
            // The link call hands back no separate element oid, so the version's oid fills both
            // fields; a model entry matches only if its two oids print the same.
            elem = oid;
        } else {
            vob_mtype_t m{};
            int co = 0;
            rc = tarn_db_ver_get_info(vob, node, sizeof name, &oid, &m, &co, &time, name, &fstat, &elem);
        }
        if (rc != 0) {
            out.push_back(p + "|info=" + std::to_string(rc));
            continue;
        }
        out.push_back(entry_line(p, static_cast<unsigned>(mtype), oid_text(oid), oid_text(elem), fstat.type,
                                 fstat.mode, static_cast<unsigned long long>(fstat.size), gn, text) +
                      suffix);
        if (static_cast<unsigned>(mtype) == 3) // a directory version
            db_walk(vob, node, p, depth - 1, out);
    }
}

void model_walk(const korvid_sim::SimViewModel &model, const std::string &dir_oid, const std::string &path,
                int depth, std::set<std::string> &seen, std::vector<std::string> &out)
{
    // The depth is tested first, so a directory reached at depth 0 is not marked as seen. The set
    // spans the whole walk: a directory met again gets its entry line but its content is not
    // repeated, which also ends a cycle when depth is negative.
    if (depth == 0 || !seen.insert(model_oid_text(dir_oid)).second)
        return;
    auto it = model.dirs.find(dir_oid);
    if (it == model.dirs.end())
        return;
    for (const korvid_sim::SimEntry &raw : it->second) {
        if (!storable(raw.name))
            continue;
        korvid_sim::SimEntry e = model.resolved(dir_oid, raw);
        std::string p = join(path, e.name);
        out.push_back(entry_line(p, e.mtype, model_oid_text(e.obj.oid), model_oid_text(e.elem.oid), e.obj.type,
                                 e.obj.mode, static_cast<unsigned long long>(e.obj.size), e.gn, e.obj.text));
        if (e.mtype == 3)
            model_walk(model, e.obj.oid, p, depth - 1, seen, out);
    }
}

} // namespace

std::vector<std::string> vns_lines(const tbs_uuid_t &uuid, int depth)
{
    std::vector<std::string> out;
    uint32_t vob = 0, root = 0, gn = 0;
    if (tarn_db_vob_lookup(&uuid, &vob) != 0 || !tarn_db_vob_has_root_dir(vob))
        return out;
    tbs_oid_t oid, elem;
    int co = 0;
    ks_timeval_t time;
    tbs_fstat_db_t fstat;
    // The root's node id through its oid: the listing must not hang on the
    // root's own scope record.
    int rc = tarn_db_root_dir_get_info(vob, &oid, &co, &time, &fstat, &elem, &gn);
    // The second lookup runs only after the first succeeded, so rc holds whichever failure came
    // first.
    if (rc == 0)
        rc = tarn_db_vns_ver_lookup(vob, &oid, &root);
    if (rc != 0) {
        // Shown, so that a comparison fails with the reason.
        out.push_back("/|root unreadable: " + std::to_string(rc));
        return out;
    }
    out.push_back(root_line(oid_text(oid), oid_text(elem)));
    db_walk(vob, root, "/", depth, out);
    // Sorting removes the listing order from the comparison. The root's line is sorted too: "|"
    // comes after the letters, so "/a|..." stands before "/|root|...".
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> vns_model_lines(const korvid_sim::SimViewModel &model, const std::string &vob_uuid,
                                         int depth)
{
    std::vector<std::string> out;
    const korvid_sim::SimVob *vob = model.vob(vob_uuid);
    if (!vob)
        return out;
    out.push_back(root_line(model_oid_text(vob->root.oid), model_oid_text(vob->root_elem.oid)));
    std::set<std::string> seen;
    model_walk(model, vob->root.oid, "/", depth, seen, out);
    std::sort(out.begin(), out.end());
    return out;
}

// Works one way only: swap the arguments to find what a lacks. Order and repeats of a are kept.
std::vector<std::string> vns_lines_missing(const std::vector<std::string> &a, const std::vector<std::string> &b)
{
    std::set<std::string> have(b.begin(), b.end());
    std::vector<std::string> out;
    for (const std::string &line : a)
        if (!have.count(line))
            out.push_back(line);
    return out;
}

} // namespace sync_test
