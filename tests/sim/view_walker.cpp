/*
 * Lists, stats or reads one view path by sending view protocol requests through the driver
 * simulator and checking each reply. Each public function makes its own Walk, and resolve has to
 * come first: it fills the mount record whose view every request is sent to, and leaves the handle
 * and attributes that the next request or type check needs. Requests are built and most replies
 * decoded by view_wire. A failure of the walk travels in err and a refusal by the agent in status,
 * and the caller's outputs are written only on success.
 */
#include "sim/view_walker.h"

#include <cerrno>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

namespace korvid_sim {

namespace vw = view_wire;

namespace {

// Request numbers of the view protocol the walk uses.
constexpr uint32_t kRpcReaddir = 10;
constexpr uint32_t kRpcGetcleartext = 12;
constexpr uint32_t kRpcRoot = 105;
constexpr uint32_t kRpcLookup = 107;
constexpr uint32_t kRpcGetattr = 108;
// Room asked for: a whole pathname, and a Readdir batch.
constexpr uint32_t kPathRoom = 1023;
// Goes into each Readdir request as its size limit. The reply room is twice this, 16384 bytes, and
// call uses it for all requests.
constexpr uint32_t kReaddirRoom = 8192;
// Room for a reply: a Readdir batch with its headers, with margin.
constexpr uint32_t kReplyRoom = 2 * kReaddirRoom;

// Leaves status at 0, so err must be non-zero or the result would count as ok().
ViewWalkStatus failed(int err, const std::string &what)
{
    ViewWalkStatus s;
    s.err = err;
    s.what = what;
    return s;
}

// Leaves err at 0 and appends the number to the text, as in "Lookup x: status 1052". Callers come
// here only with a non-zero status.
ViewWalkStatus refused(int32_t status, const std::string &what)
{
    ViewWalkStatus s;
    s.status = status;
    s.what = what + ": status " + std::to_string(status);
    return s;
}

// The requests of one walk, on the request device of the path's view; each
// reply must carry its request's xid.
class Walk {
public:
    // Both arguments are kept by reference and must outlive the Walk.
    Walk(LyraSim &lyra, const ViewWalkOptions &opt) : lyra_(lyra), opt_(opt) {}

    // Root of the path's VOB, then Lookup per component.
    ViewWalkStatus resolve(const std::string &path, ViewWalkStat *st)
    {
        // Fills mp_, which call needs for the view, so this comes before any request.
        if (!lyra_.mounted_path(path, &mp_))
            return failed(ENOENT, "no mounted VOB in " + path);
        const uint32_t xid = next_xid();
        std::string body;
        ViewWalkStatus s = call(kRpcRoot,
                                vw::replica_root_req(header(xid), vw::Uuid{}, mp_.replica, "", "", 0, std::string("")),
                                "Root of " + mp_.vob_tag, &body);
        if (!s.ok())
            return s;
        vw::GetattrReply root;
        // The decode and xid checks come before the status is looked at, so a stale or garbled
        // reply is reported as EPROTO and not as the agent's refusal.
        if (!vw::decode_getattr_reply(body, &root) || root.xid != xid)
            return failed(EPROTO, "Root of " + mp_.vob_tag + ": reply does not decode");
        if (root.status != 0)
            return refused(root.status, "Root of " + mp_.vob_tag);
        // When the path ends at the VOB tag the loop below does not run, and the root itself is
        // the result.
        st->fh = root.fh;
        st->vstat = root.vstat;
        for (const std::string &name : mp_.names) {
            const uint32_t lx = next_xid();
            // st->fh is still the parent's handle here. For /alpha/src/main.c it is the root when
            // looking up src, then src when looking up main.c.
            s = call(kRpcLookup, vw::lookup_req(header(lx), st->fh, name, 0, std::string("")), "Lookup " + name,
                     &body);
            if (!s.ok())
                return s;
            vw::LookupReply lk;
            if (!vw::decode_lookup_reply(body, &lk) || lk.xid != lx)
                return failed(EPROTO, "Lookup " + name + ": reply does not decode");
            if (lk.status != 0)
                return refused(lk.status, "Lookup " + name);
            st->fh = lk.fh;
            st->vstat = lk.vstat;
        }
        return {};
    }

    // Needs a handle from resolve. Only the attributes are replaced; the handle in the reply is
    // ignored.
    ViewWalkStatus getattr(ViewWalkStat *st)
    {
        const uint32_t xid = next_xid();
        std::string body;
        ViewWalkStatus s = call(kRpcGetattr, vw::getattr_req(header(xid), st->fh), "Getattr", &body);
        if (!s.ok())
            return s;
        vw::GetattrReply r;
        if (!vw::decode_getattr_reply(body, &r) || r.xid != xid)
            return failed(EPROTO, "Getattr: reply does not decode");
        if (r.status != 0)
            return refused(r.status, "Getattr");
        st->vstat = r.vstat;
        return {};
    }

    // Names are appended batch by batch, so after a failure *names may hold part of the directory.
    ViewWalkStatus readdir(const vw::Fhandle &dir, std::vector<std::string> *names)
    {
        // Cookie 0 asks for the start of the directory.
        uint32_t cookie = 0;
        // Each batch must move the cookie on; a bound stops a directory
        // that never ends.
        for (int batch = 0; batch < 100000; ++batch) {
            const uint32_t xid = next_xid();
            std::string body;
            ViewWalkStatus s = call(kRpcReaddir, vw::readdir_req(header(xid), dir, cookie, kReaddirRoom), "Readdir",
                                    &body);
            if (!s.ok())
                return s;
            vw::ReaddirReply r;
            if (!vw::decode_readdir_reply(body, &r) || r.xid != xid)
                return failed(EPROTO, "Readdir: reply does not decode");
            if (r.status != 0)
                return refused(r.status, "Readdir");
            for (const vw::DirEntry &e : r.entries)
                if (e.name != "." && e.name != "..")
                    names->push_back(e.name);
            // Tested before the progress check, because a final batch may hold no entries.
            if (r.eof)
                return {};
            // The empty test guards back(). If a request with cookie 7 returns a batch that again
            // ends at 7, asking once more would loop; a longer cycle is stopped by the batch
            // bound.
            if (r.entries.empty() || static_cast<uint32_t>(r.entries.back().cookie) == cookie)
                return failed(EPROTO, "Readdir: no progress before the end");
            cookie = static_cast<uint32_t>(r.entries.back().cookie);
        }
        return failed(EPROTO, "Readdir: no end");
    }

    // Getcleartext: the path of the contents and whether it is in the cache.
    ViewWalkStatus cleartext(const vw::Fhandle &f, std::string *path, bool *in_cache)
    {
        const uint32_t xid = next_xid();
        std::string body;
        // The request body has the same layout as Readlink's, a handle and a room, so that builder
        // serves here.
        ViewWalkStatus s = call(kRpcGetcleartext, vw::readlink_req(header(xid), f, kPathRoom), "Getcleartext", &body);
        if (!s.ok())
            return s;
        vw::Reader rd(body);
        uint32_t rx = 0, len = 0;
        int32_t status = 0;
        if (!rd.reply_header(&rx, &status) || rx != xid)
            return failed(EPROTO, "Getcleartext: reply does not decode");
        if (status != 0)
            return refused(status, "Getcleartext");
        vw::Path text;
        bool b = false;
        // The leading word is read only to get past it. An absent or empty path is refused, so
        // callers get at least one character; testing text before text->empty() keeps an absent
        // path from being dereferenced.
        if (!rd.u32(&len) || !rd.path(&text) || !rd.boolean(&b) || !rd.at_end() || !text || text->empty())
            return failed(EPROTO, "Getcleartext: reply does not decode");
        *path = *text;
        *in_cache = b;
        return {};
    }

    const LyraSim::MountedPath &mounted() const { return mp_; }

private:
    // The header's view field keeps its default; call hands the view to the driver as a separate
    // argument.
    static vw::ReqHeader header(uint32_t xid)
    {
        vw::ReqHeader h;
        h.value = 1;
        h.xid = xid;
        h.build_session = 3;
        return h;
    }
    // Numbers start at 1 in each Walk and differ between its requests, which lets a reply be
    // matched to its request.
    uint32_t next_xid() { return ++xid_; }

    // Covers failures below the protocol: the device's error, then a non-zero problem word. The
    // status inside the body is left to the caller, and *body is set only on success.
    ViewWalkStatus call(uint32_t rpc, const std::string &req_body, const std::string &what, std::string *body)
    {
        LyraSimRequest q;
        q.rpc = rpc;
        q.body = req_body;
        q.reply_room = kReplyRoom;
        LyraSimReply r;
        // The timeout applies to each request. A stat of /alpha/src/main.c sends Root, two Lookups
        // and a Getattr, so the default 20000 ms allows up to 80 seconds.
        const int err = lyra_.call(q, opt_.timeout_ms, &r, mp_.view);
        if (err != 0)
            return failed(err, what + ": request device error " + std::to_string(err));
        if (r.problem != 0)
            return failed(EPROTO, what + ": problem word " + std::to_string(r.problem));
        *body = r.body;
        return {};
    }

    LyraSim &lyra_;
    const ViewWalkOptions &opt_;
    LyraSim::MountedPath mp_;
    uint32_t xid_ = 0;
};

// The file of a view path under the view root: the path itself when it is
// already there, else the view root with the path appended.
std::string under_view_root(const std::string &root, const std::string &path)
{
    // The character after the root must be a slash or the end, so root /v/a does not claim
    // /v/ab/x. A path shorter than the root fails the compare, which keeps the index in range.
    if (path.compare(0, root.size(), root) == 0 && (path.size() == root.size() || path[root.size()] == '/'))
        return path;
    return root + (!path.empty() && path[0] == '/' ? "" : "/") + path;
}

// Compares whole components: "a/../b" climbs, "a/..b" does not.
bool climbs(const std::string &rel)
{
    // The bound includes rel.size() so that the part after the last slash is tested too. For
    // "a/.." the second pass starts at 2 and finds "..".
    for (size_t pos = 0; pos <= rel.size();) {
        size_t slash = rel.find('/', pos);
        if (slash == std::string::npos)
            slash = rel.size();
        if (rel.compare(pos, slash - pos, "..") == 0)
            return true;
        pos = slash + 1;
    }
    return false;
}

// stat follows symbolic links, so a link to a regular file counts. A missing file or a directory
// gives false, and the read goes on to the agent.
bool plain_file(const std::string &p)
{
    struct stat sb;
    return ::stat(p.c_str(), &sb) == 0 && S_ISREG(sb.st_mode);
}

bool read_file(const std::string &p, std::string *bytes)
{
    std::ifstream in(p, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    // Tests the input stream, not s: an empty file inserts no characters and sets failbit on s,
    // yet is a good read of zero bytes.
    if (in.bad())
        return false;
    *bytes = s.str();
    return true;
}

} // namespace

ViewWalkStatus view_walk_list(LyraSim &lyra, const std::string &path, const ViewWalkOptions &opt,
                              std::vector<std::string> *names)
{
    Walk w(lyra, opt);
    ViewWalkStat st;
    ViewWalkStatus s = w.resolve(path, &st);
    if (!s.ok())
        return s;
    if (!st.is_dir())
        return failed(ENOTDIR, path + " is not a directory");
    // Collected locally because readdir may fail after some batches.
    std::vector<std::string> out;
    s = w.readdir(st.fh, &out);
    if (s.ok())
        *names = std::move(out);
    return s;
}

// Getattr is asked even though resolve already has attributes, so the answer is the one Getattr
// gives.
ViewWalkStatus view_walk_stat(LyraSim &lyra, const std::string &path, const ViewWalkOptions &opt,
                              ViewWalkStat *st)
{
    Walk w(lyra, opt);
    ViewWalkStat found;
    ViewWalkStatus s = w.resolve(path, &found);
    if (s.ok())
        s = w.getattr(&found);
    if (s.ok())
        *st = found;
    return s;
}

ViewWalkStatus view_walk_read(LyraSim &lyra, const std::string &path, const ViewWalkOptions &opt,
                              std::string *bytes, std::string *from)
{
    if (!opt.view_root.empty()) {
        const std::string own = under_view_root(opt.view_root, path);
        // Once a plain file is found it decides the result: a failed read returns EIO and does not
        // fall back to the agent.
        if (plain_file(own)) {
            if (!read_file(own, bytes))
                return failed(EIO, "cannot read " + own);
            if (from)
                *from = "view";
            return {};
        }
    }
    Walk w(lyra, opt);
    ViewWalkStat st;
    ViewWalkStatus s = w.resolve(path, &st);
    if (!s.ok())
        return s;
    if (st.is_dir())
        return failed(EISDIR, path + " is a directory");
    std::string text;
    bool in_cache = false;
    s = w.cleartext(st.fh, &text, &in_cache);
    if (!s.ok())
        return s;
    // A cache path is relative to the cleartext directory; it never climbs out.
    if (in_cache && (text[0] == '/' || climbs(text)))
        return failed(EPROTO, "Getcleartext: cache path " + text + " leaves the cache");
    // With cleartext_dir /c, the cache path ab/x opens /c/ab/x; a container path is opened as it
    // was given.
    const std::string file = in_cache ? opt.cleartext_dir + "/" + text : text;
    if (!read_file(file, bytes))
        return failed(EIO, "cannot read " + file);
    if (from)
        *from = in_cache ? "cache" : "container";
    return {};
}

} // namespace korvid_sim
