// The scripted name-space entry points behind the path-resolution tests.
#include "run_fake_ns.h"

#include <cstring>

namespace runfake {

namespace {

// The instance that the ns_ entry points at the end of the file forward to. They are free
// functions with no argument to carry a fake, so the object is found through this pointer.
FakeNs *g_current = nullptr;

bool is_sep(char c) { return c == '/' || c == '\\'; }

} // namespace

// The newest instance takes over; an earlier one stays usable through its own methods but no
// longer answers the entry points.
FakeNs::FakeNs() { g_current = this; }

FakeNs::~FakeNs()
{
    // Destroying a fake that was already replaced must not unhook its successor.
    if (g_current == this)
        g_current = nullptr;
}

FakeNs *FakeNs::current() { return g_current; }

// Parent 0 makes a root, which is its own parent, so ".." at the top stays there. Other nodes copy
// the parent's vob, and an unknown parent throws from at(). A repeated name points the parent at
// the new node; the old one remains reachable by handle.
uint32_t FakeNs::add(uint32_t parent, const std::string &name, uint32_t type, const std::string &target)
{
    uint32_t id = next_++;
    Node n;
    n.type = type;
    n.parent = parent == 0 ? id : parent;
    n.target = target;
    if (parent != 0) {
        n.vob = nodes_.at(parent).vob;
        nodes_.at(parent).children[name] = id;
    }
    nodes_[id] = n;
    return id;
}

uint32_t FakeNs::add_vob(const tbs_uuid_t &replica)
{
    uint32_t id = add(0, "", 2, "");
    // Set before the root gets children, since add() copies the vob down at the time of each call.
    nodes_.at(id).vob = replica;
    roots_[key(replica)] = id;
    return id;
}

uint32_t FakeNs::add_dir(uint32_t parent, const std::string &name) { return add(parent, name, 2, ""); }

uint32_t FakeNs::add_file(uint32_t parent, const std::string &name) { return add(parent, name, 1, ""); }

uint32_t FakeNs::add_link(uint32_t parent, const std::string &name, const std::string &target)
{
    return add(parent, name, 5, target);
}

view_fhandle_t FakeNs::handle(uint32_t id) const
{
    view_fhandle_t h;
    std::memset(&h, 0, sizeof h);
    h.vob = nodes_.at(id).vob;
    h.dbid = id;
    h.elem_dbid = id;
    h.gen = 7;
    return h;
}

// Id and vob must both match; gen and elem_dbid are not compared. 0 means "no such node", which
// the callers turn into 1087.
uint32_t FakeNs::find(const view_fhandle_t *h) const
{
    auto it = nodes_.find(h->dbid);
    if (it == nodes_.end() || tbs_uuid_cmp(&it->second.vob, &h->vob) != 0)
        return 0;
    return h->dbid;
}

void FakeNs::fill(uint32_t id, view_vstat_t *out) const
{
    std::memset(out, 0, sizeof *out);
    out->fstat.type = nodes_.at(id).type;
    out->fstat.ino = id;
    out->obj_oid.time_low = id;
}

// Counts include calls that went on to fail, but not those an entry point refused with 1008 before
// reaching the fake.
int FakeNs::calls(const std::string &entry) const
{
    auto it = calls_.find(entry);
    return it == calls_.end() ? 0 : it->second;
}

int FakeNs::root(const tbs_uuid_t *replica, view_fhandle_t *out_file, view_vstat_t *out_vstat)
{
    ++calls_["ns_root"];
    // A scripted root failure is served once and then erased, whereas lookup and readlink failures
    // stay in force.
    auto f = root_fail_.find(key(*replica));
    if (f != root_fail_.end()) {
        int st = f->second;
        root_fail_.erase(f);
        return st;
    }
    auto it = roots_.find(key(*replica));
    if (it == roots_.end())
        return 1002;
    *out_file = handle(it->second);
    fill(it->second, out_vstat);
    return 0;
}

// Walks resid from the starting node and returns 0 even when it stops early; out_used tells how
// far it came. With "a/b/c" where "a" exists and "b" does not, out_used is 2, out_file is "a" and
// out_last_dir is the starting directory.
int FakeNs::lookup(const view_fhandle_t *dir_fh, const char *name, const char *resid, view_fhandle_t *out_file,
                   view_fhandle_t *out_last_dir, view_vstat_t *out_vstat, uint32_t *out_used, bool_t *out_dotdot)
{
    ++calls_["ns_lookup_flags"];
    if (out_dotdot != nullptr)
        *out_dotdot = 0;
    if (out_last_dir != nullptr)
        *out_last_dir = *dir_fh;
    uint32_t dir = find(dir_fh);
    if (dir == 0)
        return 1087;
    uint32_t cur = dir;
    if (std::strcmp(name, "..") == 0) {
        auto f = lookup_fail_.find("..");
        if (f != lookup_fail_.end())
            return f->second;
        cur = nodes_.at(dir).parent;
    } else if (std::strcmp(name, ".") != 0) {
        return 1072; // the resolution only ever starts at "."
    }
    uint32_t used = 0;
    const char *p = resid != nullptr ? resid : "";
    while (*p != '\0') {
        // Tested before the node type, so separators following a file or link are consumed too.
        if (is_sep(*p)) {
            ++p;
            ++used;
            continue;
        }
        // Links are not followed: for "l/x" with "l" a link, the walk ends on "l" with 2 used and
        // "x" left to the caller.
        if (nodes_.at(cur).type != 2)
            break;
        size_t len = 0;
        while (p[len] != '\0' && !is_sep(p[len]))
            ++len;
        std::string comp(p, len);
        // One following separator is counted with its component: "src/main.c" advances by 4, then
        // 6.
        size_t step = len + (p[len] != '\0' ? 1 : 0);
        if (comp == ".") {
            p += step;
            used += static_cast<uint32_t>(step);
            continue;
        }
        // A caller that passes out_dotdot handles the parent step itself: the ".." is consumed but
        // cur does not move. "a/../b" ends on "a" with 5 used and the flag set. Scripted ".."
        // failures are not consulted here.
        if (comp == ".." && out_dotdot != nullptr) {
            *out_dotdot = 1;
            p += len;
            used += static_cast<uint32_t>(len);
            for (; is_sep(*p); ++p)
                ++used;
            break;
        }
        // Keyed by the component alone, so it applies in whichever directory the name is met, even
        // if no such child exists.
        auto f = lookup_fail_.find(comp);
        if (f != lookup_fail_.end())
            return f->second;
        const Node &n = nodes_.at(cur);
        uint32_t next = 0;
        if (comp == "..") {
            next = n.parent;
        } else {
            auto c = n.children.find(comp);
            if (c == n.children.end())
                break; // a missing name ends the walk, not the call
            next = c->second;
            // Taken before cur moves on, so it names the directory holding the entry just found. A
            // ".." step leaves it unchanged.
            if (out_last_dir != nullptr)
                *out_last_dir = handle(cur);
        }
        cur = next;
        p += step;
        used += static_cast<uint32_t>(step);
    }
    *out_used = used;
    *out_file = handle(cur);
    fill(cur, out_vstat);
    return 0;
}

int FakeNs::readlink(const view_fhandle_t *file, uint32_t room, uint32_t *out_len, char *text)
{
    ++calls_["ns_readlink"];
    uint32_t id = find(file);
    if (id == 0)
        return 1087;
    auto f = readlink_fail_.find(id);
    if (f != readlink_fail_.end())
        return f->second;
    const Node &n = nodes_.at(id);
    // Zero room has to be refused here, because room - 1 below would wrap around.
    if (n.type != 5 || room == 0)
        return 1072;
    // A long target is cut without an error: "a/bc" with room 4 gives "a/b" and a length of 3, the
    // terminator not counted.
    size_t len = n.target.size() < room - 1 ? n.target.size() : room - 1;
    std::memcpy(text, n.target.data(), len);
    text[len] = '\0';
    *out_len = static_cast<uint32_t>(len);
    return 0;
}

} // namespace runfake

// The entry points a resolution reaches, answered by the current fake (1008
// when there is none).

int ns_root(const tbs_oid_t *, const tbs_uuid_t *replica_uuid, const char *, view_hm_warp_opt, view_fhandle_t *out_file,
            view_vstat_t *out_vstat, view_name_state_t *out_name_state, bool_t *out_fresh, ks_timeval_t *,
            bool_t *out_co_bit, tbs_oid_t *out_co_ver_oid)
{
    runfake::FakeNs *f = runfake::FakeNs::current();
    // Only the pointers used unconditionally are required; the remaining outputs may be null. The
    // optional ones get their defaults even if the fake then returns a failure.
    if (f == nullptr || replica_uuid == nullptr || out_file == nullptr || out_vstat == nullptr)
        return 1008;
    if (out_name_state != nullptr)
        *out_name_state = 0;
    if (out_fresh != nullptr)
        *out_fresh = 1;
    if (out_co_bit != nullptr)
        *out_co_bit = 0;
    if (out_co_ver_oid != nullptr)
        *out_co_ver_oid = TBS_OID_NULL;
    return f->root(replica_uuid, out_file, out_vstat);
}

int ns_lookup_flags(const view_fhandle_t *dir, const char *name, view_hm_warp_opt warp, const char *resid_pname,
                    view_fhandle_t *out_file, view_fhandle_t *out_last_dir, view_vstat_t *out_vstat,
                    uint32_t *out_resid_used, bool_t *out_fresh, view_name_state_t *out_name_state, ks_timeval_t *,
                    bool_t *out_co_bit, bool_t *out_private, bool_t *out_hijacked, tbs_oid_t *out_co_ver_oid,
                    bool_t *out_dotdot)
{
    runfake::FakeNs *f = runfake::FakeNs::current();
    // A nonzero warp is refused as well. out_last_dir and out_dotdot are not checked, since
    // lookup() accepts null for both.
    if (f == nullptr || dir == nullptr || name == nullptr || warp != 0 || out_file == nullptr ||
        out_vstat == nullptr || out_resid_used == nullptr)
        return 1008;
    if (out_fresh != nullptr)
        *out_fresh = 1;
    if (out_name_state != nullptr)
        *out_name_state = 0;
    if (out_co_bit != nullptr)
        *out_co_bit = 0;
    if (out_private != nullptr)
        *out_private = 0;
    if (out_hijacked != nullptr)
        *out_hijacked = 0;
    if (out_co_ver_oid != nullptr)
        *out_co_ver_oid = TBS_OID_NULL;
    // out_dotdot is passed on as received, because whether it is null decides how the walk treats
    // "..".
    return f->lookup(dir, name, resid_pname, out_file, out_last_dir, out_vstat, out_resid_used, out_dotdot);
}

int ns_readlink(const view_fhandle_t *file, uint32_t room, uint32_t *out_len, char *text)
{
    runfake::FakeNs *f = runfake::FakeNs::current();
    if (f == nullptr || file == nullptr || text == nullptr || out_len == nullptr)
        return 1008;
    return f->readlink(file, room, out_len, text);
}
