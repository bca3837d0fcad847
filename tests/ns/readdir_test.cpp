// Directory listings and the driver's directory reads: the records and
// their buffers, the merge of a directory's VOB and view sides, history
// mode, partial reloads, long directories read in many replies while they
// change, the extended read, the LRU trim and the checks on the view
// database's chunks.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ns/ns_rpc.h"
#include "ns_fixture.h"
#include "ns_locate.h"
#include "ns_lookup.h"
#include "ns_mutex.h"
#include "ns_obj.h"
#include "ns_readdir.h"
#include "odfs/tnadb/tarn_db.h"
#include "odfs/tnadb/tnagent_orla_db.h"

namespace {

using nstest::test_oid;

const uint32_t kReply = VIEW_READDIR_WINDOW; // the driver's buffer

struct Ent {
    std::string name;
    uint32_t fileid;
    uint32_t cookie;
};

struct Reply {
    int status = -1;
    uint32_t cookie = 0;
    uint32_t nbytes = 0;
    bool eof = false;
    std::vector<Ent> ents;
};

// The records of an ns_readdir reply, checked for their packing.
std::vector<Ent> parse_dirents(const char *buf, uint32_t n)
{
    std::vector<Ent> out;
    uint32_t off = 0;
    while (off < n) {
        uint32_t fileid, cookie;
        uint16_t reclen, namlen;
        memcpy(&fileid, buf + off, 4);
        memcpy(&cookie, buf + off + 4, 4);
        memcpy(&reclen, buf + off + 8, 2);
        memcpy(&namlen, buf + off + 10, 2);
        EXPECT_EQ(reclen, VIEW_DIRENT_RECLEN(namlen));
        EXPECT_EQ(buf[off + 12 + namlen], '\0');
        if (reclen == 0 || off + reclen > n) {
            ADD_FAILURE() << "record past the reply at " << off;
            break;
        }
        out.push_back({std::string(buf + off + 12, namlen), fileid, cookie});
        off += reclen;
    }
    return out;
}

struct ExtEnt {
    std::string name;
    uint32_t reclen, fileid, cookie, flags, rule, elem_mtype, ver_mtype;
    tbs_oid_t elem_oid, ver_oid;
};

std::vector<ExtEnt> parse_ext(const char *buf, uint32_t n)
{
    std::vector<ExtEnt> out;
    uint32_t off = 0;
    while (off < n) {
        ExtEnt e{};
        uint16_t namlen;
        memcpy(&e.fileid, buf + off, 4);
        memcpy(&e.cookie, buf + off + 4, 4);
        memcpy(&e.flags, buf + off + 8, 4);
        memcpy(&e.rule, buf + off + 12, 4);
        memcpy(&e.elem_oid, buf + off + 16, 16);
        memcpy(&e.elem_mtype, buf + off + 32, 4);
        memcpy(&e.ver_oid, buf + off + 36, 16);
        memcpy(&e.ver_mtype, buf + off + 52, 4);
        memcpy(&namlen, buf + off + 56, 2);
        e.reclen = VIEW_DIRENT_EXT_RECLEN(namlen);
        if (off + e.reclen > n) {
            ADD_FAILURE() << "record past the reply at " << off;
            break;
        }
        EXPECT_EQ(buf[off + 58 + namlen], '\0');
        e.name.assign(buf + off + 58, namlen);
        out.push_back(e);
        off += e.reclen;
    }
    return out;
}

std::vector<std::string> names_of(const std::vector<Ent> &ents)
{
    std::vector<std::string> out;
    for (const Ent &e : ents) out.push_back(e.name);
    return out;
}

bool oid_null(const tbs_oid_t &o)
{
    static const tbs_oid_t zero{};
    return memcmp(&o, &zero, sizeof o) == 0;
}

bool oid_eq(const tbs_oid_t &a, const tbs_oid_t &b) { return memcmp(&a, &b, sizeof a) == 0; }

class ReaddirTest : public nstest::NsTest {
protected:
    void TearDown() override
    {
        if (locked_) readdir_max = saved_max_;
        NsTest::TearDown();
    }

    // A file element and its version named in dir, and a directory: the
    // metadata numbers a directory's names from 3, after "." and "..".
    uint32_t vob_file(uint32_t dir, const char *name)
    {
        uint32_t v = fake_.add_version(fake_.add_elem(5), 6);
        fake_.add_name(dir, name, v, next_cookie(dir));
        return v;
    }
    uint32_t vob_dir(uint32_t dir, const char *name)
    {
        uint32_t v = fake_.add_version(fake_.add_elem(2), 3);
        fake_.names(v); // an empty listing
        fake_.add_name(dir, name, v, next_cookie(dir));
        return v;
    }
    uint32_t next_cookie(uint32_t dir)
    {
        const std::vector<nstest::FakeName> &n = fake_.names(dir);
        return n.empty() ? 3 : n.back().cookie + 1;
    }

    obj_entry *locate(uint32_t dbid)
    {
        int st = 0;
        obj_entry *obj = locate_dbid(vob(), dbid, 0, &st);
        EXPECT_EQ(st, 0) << "locating " << dbid;
        return obj;
    }
    view_fhandle_t handle(uint32_t dbid, int history = 0)
    {
        view_fhandle_t h;
        memset(&h, 0, sizeof h);
        if (obj_entry *obj = locate(dbid)) {
            makehandle(obj, history, &h);
            obj_free(obj);
        }
        return h;
    }
    Reply read(const view_fhandle_t &h, uint32_t cookie, uint32_t size = kReply)
    {
        Reply r;
        std::vector<char> buf(size + 1, '\x5a');
        uint32_t out_cookie = 0xDEAD, nbytes = 0xDEAD;
        bool_t eof = 7;
        r.status = ns_readdir(&h, cookie, size, &out_cookie, &nbytes, &eof, buf.data());
        r.cookie = out_cookie;
        r.nbytes = nbytes;
        r.eof = eof != 0;
        EXPECT_LE(nbytes, size);
        EXPECT_EQ(buf[size], '\x5a') << "written past the buffer";
        if (r.status == 0) r.ents = parse_dirents(buf.data(), nbytes);
        return r;
    }
    // Every name from cookie 2 on, through replies of the driver's size.
    std::vector<Ent> read_all(const view_fhandle_t &h)
    {
        std::vector<Ent> all;
        uint32_t cookie = 2;
        for (int i = 0; i < 10000; i++) {
            Reply r = read(h, cookie);
            EXPECT_EQ(r.status, 0);
            if (r.status != 0) break;
            all.insert(all.end(), r.ents.begin(), r.ents.end());
            cookie = r.cookie;
            if (r.eof) break;
        }
        return all;
    }
    // A view-private file in dir; its obj_entry (held) or null.
    obj_entry *create_private(uint32_t dir_dbid, const char *name, uint32_t oidn)
    {
        obj_entry *dir = locate(dir_dbid);
        if (dir == nullptr) return nullptr;
        view_set_attr_t attr{};
        attr.mask = VIEW_SATTR_TYPE | VIEW_SATTR_PERM;
        attr.type = 1;
        attr.mode = 0644;
        tbs_oid_t oid = test_oid(oidn);
        view_build_rec build{};
        int st = 0;
        obj_entry *obj = tarn_db_create(&build, dir, name, &oid, &attr, 0, 0, nullptr, &st);
        EXPECT_EQ(st, 0) << "creating " << name;
        obj_free(dir);
        return obj;
    }
    uint32_t private_dbid(uint32_t dir_dbid, const char *name, uint32_t oidn)
    {
        obj_entry *obj = create_private(dir_dbid, name, oidn);
        uint32_t dbid = obj ? obj->dbid : 0;
        if (obj) obj_free(obj);
        return dbid;
    }
    int unlink(uint32_t dir_dbid, const char *name)
    {
        obj_entry *dir = locate(dir_dbid);
        view_build_rec build{};
        int st = dir ? tarn_db_unlink(&build, dir, name, 0) : -1;
        if (dir) obj_free(dir);
        return st;
    }

    uint32_t saved_max_ = readdir_max;
};

// ---- The view database's chunks -------------------------------------------

std::string chunk_rec(uint32_t dbid, uint32_t mtype, uint32_t cookie, uint32_t state, const std::string &name,
                      int16_t len_delta = 0)
{
    std::string r(TNA_DB_READDIR_ENTRY_SIZE(name.size()), '\0');
    uint16_t len = static_cast<uint16_t>(name.size() + len_delta);
    memcpy(&r[0], &dbid, 4);
    memcpy(&r[4], &mtype, 4);
    memcpy(&r[8], &cookie, 4);
    memcpy(&r[12], &state, 4);
    memcpy(&r[16], &len, 2);
    memcpy(&r[18], name.data(), name.size());
    return r;
}

int collect(void *arg, const readdir_db_rec *rec)
{
    static_cast<std::vector<std::string> *>(arg)->push_back(std::string(rec->name, rec->name_len));
    return 0;
}

// Damaged chunks stop the read with 1008 before a record outside the chunk
// or out of order is handed on.
TEST(ReaddirChunkTest, DamagedChunksAreRefused)
{
    const uint32_t c = 0x40000001;
    const std::string ok = chunk_rec(0x80000001, 19, c, 0x1000, "ok");
    std::string overrun = ok + chunk_rec(0x80000002, 19, c + 1, 0x1000, "abc", 40);
    std::string nul = ok + chunk_rec(0x80000002, 19, c + 1, 0x1000, std::string("a\0b", 3));
    const struct {
        const char *what;
        std::string bytes;
        uint32_t used;
        size_t handed;
    } cases[] = {
        {"good", ok + chunk_rec(0x80000002, 19, c + 1, 0x1000, "two"), 0, 2},
        {"name past the chunk", overrun, 0, 1},
        {"used past the data", ok, static_cast<uint32_t>(ok.size() + 4), 1},
        {"chunk above its size", std::string(READDIR_CHUNK_SIZE + 4, '\0'), 0, 0},
        {"empty name", ok + chunk_rec(0, 0, c + 1, 0x1400, ""), 0, 1},
        {"NUL in a name", nul, 0, 1},
        {"VOB-side cookie", chunk_rec(0x80000001, 19, 0x3FFFFFFF, 0, "v"), 0, 0},
        {"cookie not ascending", ok + chunk_rec(0x80000002, 19, c, 0x1000, "same"), 0, 1},
        {"cookie not past the resume point", chunk_rec(0x80000001, 19, 0x40000000, 0, "r"), 0, 0},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<char> buf(READDIR_CHUNK_SIZE + 8, '\0');
        memcpy(buf.data(), k.bytes.data(), std::min(k.bytes.size(), buf.size()));
        uint32_t used = k.used ? k.used : static_cast<uint32_t>(k.bytes.size());
        std::vector<std::string> got;
        uint32_t last = 0;
        int st = readdir_parse_chunk(buf.data(), used, 0x40000000, &last, collect, &got);
        EXPECT_EQ(st, k.handed == 2 ? 0 : 1008);
        EXPECT_EQ(got.size(), k.handed);
    }
}

struct Script {
    std::vector<std::string> chunks;
    std::vector<int> eofs;
    std::vector<uint32_t> asked;
    size_t next = 0;
};

int scripted(void *arg, uint32_t cookie, char *buf, uint32_t size, uint32_t *used, int *eof)
{
    Script *s = static_cast<Script *>(arg);
    s->asked.push_back(cookie);
    if (s->next >= s->chunks.size()) return 1002;
    const std::string &c = s->chunks[s->next];
    memcpy(buf, c.data(), std::min<size_t>(c.size(), size));
    *used = static_cast<uint32_t>(c.size());
    *eof = s->eofs[s->next];
    s->next++;
    return 0;
}

// Each chunk resumes after the last record of the one before; a chunk that
// neither advances nor ends is refused instead of being asked for again.
TEST(ReaddirChunkTest, ChunksResumeAndMustAdvance)
{
    Script s;
    s.chunks = {chunk_rec(0x80000001, 19, 0x40000003, 0, "a") + chunk_rec(0x80000002, 19, 0x40000007, 0, "b"),
                chunk_rec(0x80000003, 19, 0x40000009, 0, "c"), ""};
    s.eofs = {0, 0, 1};
    std::vector<std::string> got;
    EXPECT_EQ(readdir_read_chunks(scripted, &s, collect, &got), 0);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(s.asked, (std::vector<uint32_t>{2, 0x40000007, 0x40000009}));

    Script stuck;
    stuck.chunks = {chunk_rec(0x80000001, 19, 0x40000003, 0, "a"), "", ""};
    stuck.eofs = {0, 0, 0};
    got.clear();
    EXPECT_EQ(readdir_read_chunks(scripted, &stuck, collect, &got), 1008);
    EXPECT_EQ(stuck.asked.size(), 2u);

    Script failing; // the reader's failure is the read's
    got.clear();
    EXPECT_EQ(readdir_read_chunks(scripted, &failing, collect, &got), 1002);
}

// ---- Reads ----------------------------------------------------------------

// "." and ".." come first and only from the cookies before them; a buffer
// that takes no record answers 1072 and is left untouched.
TEST_F(ReaddirTest, DotsCookiesAndBuffers)
{
    const uint32_t root = fake_.root_ver();
    const uint32_t a = vob_file(root, "a");
    const uint32_t b = vob_file(root, "b");
    const view_fhandle_t h = handle(root);
    const struct {
        uint32_t cookie, size;
        int status;
        std::vector<std::string> names;
        uint32_t next;
        bool eof;
    } cases[] = {
        {0, 15, 1072, {}, 0, false},
        {0, 16, 0, {"."}, 1, false},
        {0, 31, 0, {"."}, 1, false},
        {0, 4096, 0, {".", "..", "a", "b"}, 4, true},
        {1, 4096, 0, {"..", "a", "b"}, 4, true},
        {2, 4096, 0, {"a", "b"}, 4, true},
        {2, 15, 1072, {}, 2, false},
        {2, 16, 0, {"a"}, 3, false},
        {3, 4096, 0, {"b"}, 4, true},
        {4, 4096, 0, {}, 4, true},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE("cookie " + std::to_string(k.cookie) + " size " + std::to_string(k.size));
        Reply r = read(h, k.cookie, k.size);
        EXPECT_EQ(r.status, k.status);
        EXPECT_EQ(r.eof, k.eof);
        if (k.status != 0) {
            EXPECT_EQ(r.nbytes, 0u);
            continue;
        }
        EXPECT_EQ(names_of(r.ents), k.names);
        EXPECT_EQ(r.cookie, k.next);
        for (const Ent &e : r.ents) {
            if (e.name == ".") { EXPECT_EQ(e.fileid, root); }
            if (e.name == "a") { EXPECT_EQ(e.fileid, a); }
            if (e.name == "b") { EXPECT_EQ(e.fileid, b); }
        }
    }
}

// A view-private name that shadows a VOB name is listed once, as the view
// object, whether it was made before the listing was cached or after (the
// view database then tells the listing inside its change, and the next
// read decides the pair). A second name linked over a VOB name completes
// the same way.
TEST_F(ReaddirTest, ViewNameOverVobNameListedOnce)
{
    const uint32_t root = fake_.root_ver();
    for (const char *n : {"a", "b", "c"}) vob_file(root, n);
    const view_fhandle_t h = handle(root);
    uint32_t b_priv = 0, z_priv = 0;
    for (bool cached_first : {false, true}) {
        SCOPED_TRACE(cached_first ? "listing cached first" : "made before the first read");
        if (cached_first) {
            EXPECT_EQ(names_of(read_all(h)), (std::vector<std::string>{"a", "b", "c"}));
            b_priv = private_dbid(root, "b", 0x7001);
            z_priv = private_dbid(root, "z", 0x7002);
        } else {
            cache_flush();
            b_priv = private_dbid(root, "b", 0x7001);
            z_priv = private_dbid(root, "z", 0x7002);
            cache_flush();
        }
        std::vector<Ent> all = read_all(h);
        EXPECT_EQ(names_of(all), (std::vector<std::string>{"a", "c", "b", "z"}));
        for (const Ent &e : all) {
            if (e.name == "b") { EXPECT_EQ(e.fileid, b_priv); }
            if (e.name == "z") { EXPECT_EQ(e.fileid, z_priv); }
        }
        EXPECT_EQ(unlink(root, "b"), 0);
        EXPECT_EQ(unlink(root, "z"), 0);
        EXPECT_EQ(names_of(read_all(h)), (std::vector<std::string>{"a", "b", "c"}));
    }

    // Linking a view object under the name "c", which the cached listing's
    // VOB side holds.
    obj_entry *p = create_private(root, "p", 0x7003);
    ASSERT_NE(p, nullptr);
    obj_entry *dir = locate(root);
    view_build_rec build{};
    EXPECT_EQ(tarn_db_link(&build, dir, "c", p, 0), 0);
    obj_free(dir);
    std::vector<Ent> all = read_all(h);
    EXPECT_EQ(names_of(all), (std::vector<std::string>{"a", "b", "p", "c"}));
    for (const Ent &e : all)
        if (e.name == "c" || e.name == "p") { EXPECT_EQ(e.fileid, p->dbid); }
    obj_free(p);
}

// The view database tells a listing of a new name inside its own
// transaction: a name the VOB side also holds is left undecided for the
// next read, which resolves it, instead of being resolved there (that would
// start a second transaction or a remote fetch).
TEST_F(ReaddirTest, ViewAddInsideTransactionDefersResolution)
{
    const uint32_t root = fake_.root_ver();
    vob_file(root, "a");
    const uint32_t p = private_dbid(root, "p", 0x7401);
    const view_fhandle_t h = handle(root);
    EXPECT_EQ(names_of(read_all(h)), (std::vector<std::string>{"a", "p"}));
    obj_entry *dir = locate(root);
    ASSERT_NE(dir, nullptr);
    const int remote = fake_.calls("lookup_obj");
    ASSERT_EQ(tna_db_trans_start(1), 0);
    EXPECT_EQ(readdir_view_add(dir, p, "a", 0x40001000, 0x1000), 0);
    ASSERT_EQ(tna_db_trans_end(1), 0);
    EXPECT_EQ(fake_.calls("lookup_obj"), remote);
    // The pair is decided by the next read: "a" once.
    std::vector<std::string> names = names_of(read_all(h));
    EXPECT_EQ(std::count(names.begin(), names.end(), "a"), 1);
    obj_free(dir);
}

// History mode lists the VOB side only, hidden twins included, and ends at
// the first view-side name.
TEST_F(ReaddirTest, HistoryModeStopsAtViewSide)
{
    const uint32_t root = fake_.root_ver();
    vob_file(root, "a");
    vob_file(root, "b");
    private_dbid(root, "a", 0x7101);
    private_dbid(root, "p", 0x7102);
    const view_fhandle_t hist = handle(root, 1);
    Reply r = read(hist, 2);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(names_of(r.ents), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(r.eof);
    EXPECT_EQ(names_of(read_all(handle(root))), (std::vector<std::string>{"b", "a", "p"}));
}

// Invalidating one side reloads that side alone at the next read.
TEST_F(ReaddirTest, InvalidatedSideAloneIsReloaded)
{
    const uint32_t root = fake_.root_ver();
    vob_file(root, "a");
    private_dbid(root, "p", 0x7201);
    const view_fhandle_t h = handle(root);
    EXPECT_EQ(names_of(read_all(h)), (std::vector<std::string>{"a", "p"}));

    // Behind the caches' back: a VOB name appears, the view name goes.
    vob_file(root, "v");
    obj_entry *dir = locate(root);
    ASSERT_NE(dir, nullptr);
    obj_entry *cover = obj_2view_obj(dir);
    ASSERT_NE(cover, nullptr);
    uint32_t gone = 0;
    ASSERT_EQ(tna_db_trans_start(1), 0);
    ASSERT_EQ(tna_db_dir_entry_delete(cover->dbid, "p", 0, &gone), 0);
    ASSERT_EQ(tna_db_trans_end(1), 0);
    EXPECT_EQ(names_of(read_all(h)), (std::vector<std::string>{"a", "p"})); // cached

    const int remote = fake_.calls("readdir_obj");
    readdir_invalidate_name(dir, "", READDIR_SIDE_VIEW);
    EXPECT_EQ(names_of(read_all(h)), (std::vector<std::string>{"a"}));
    EXPECT_EQ(fake_.calls("readdir_obj"), remote);

    readdir_invalidate_name(dir, "", READDIR_SIDE_VOB);
    EXPECT_EQ(names_of(read_all(h)), (std::vector<std::string>{"a", "v"}));
    EXPECT_EQ(fake_.calls("readdir_obj"), remote + 1);
    obj_free(dir);
}

// 10k names read in driver-sized replies while names come and go between
// the replies: every name that stays is listed exactly once, all in cookie
// order; a reply may be asked for again from an earlier cookie.
TEST_F(ReaddirTest, LongDirectoryChangingBetweenReplies)
{
    const uint32_t root = fake_.root_ver();
    const int kVob = 10000, kKept = 50;
    for (int i = 0; i < kVob; i++) vob_file(root, ("f" + std::to_string(i)).c_str());
    for (int i = 0; i < kKept; i++) private_dbid(root, ("keep" + std::to_string(i)).c_str(), 0x10000 + i);
    const view_fhandle_t h = handle(root);
    obj_entry *dir = locate(root);
    ASSERT_NE(dir, nullptr);

    std::set<std::string> changed;
    std::map<std::string, int> seen;
    uint32_t cookie = 0, last = 0;
    int replies = 0, made = 0;
    bool eof = false;
    while (!eof && replies < 1000) {
        Reply r = read(h, cookie);
        ASSERT_EQ(r.status, 0) << "reply " << replies;
        replies++;
        for (const Ent &e : r.ents) {
            if (e.name == "." || e.name == "..") continue;
            EXPECT_GT(e.cookie, last) << e.name;
            last = e.cookie;
            seen[e.name]++;
        }
        if (replies % 4 == 0 && r.ents.size() > 2) {
            // Asked again from the middle of the last reply: the same names
            // follow.
            const Ent &mid = r.ents[r.ents.size() / 2];
            Reply again = read(h, mid.cookie);
            ASSERT_EQ(again.status, 0);
            ASSERT_FALSE(again.ents.empty());
            EXPECT_EQ(again.ents[0].name, r.ents[r.ents.size() / 2 + 1].name);
        }
        // Changes: a view-private name made and an older one unlinked; a
        // VOB name dropped and the VOB side read again.
        std::string n = "new" + std::to_string(made++);
        private_dbid(root, n.c_str(), 0x20000 + made);
        changed.insert(n);
        if (made > 2) { EXPECT_EQ(unlink(root, ("new" + std::to_string(made - 3)).c_str()), 0); }
        if (replies % 5 == 0) {
            std::string f = "f" + std::to_string((replies * 37) % kVob);
            fake_.remove_name(root, f.c_str());
            changed.insert(f);
            readdir_invalidate_name(dir, "", READDIR_SIDE_VOB);
        }
        cookie = r.cookie;
        eof = r.eof;
    }
    EXPECT_TRUE(eof);
    EXPECT_GT(replies, 10);
    for (const auto &kv : seen) { EXPECT_EQ(kv.second, 1) << kv.first; }
    for (int i = 0; i < kVob; i++) {
        std::string f = "f" + std::to_string(i);
        if (!changed.count(f)) { EXPECT_EQ(seen.count(f), 1u) << f; }
    }
    for (int i = 0; i < kKept; i++) { EXPECT_EQ(seen.count("keep" + std::to_string(i)), 1u) << i; }
    obj_free(dir);
}

// The extended read: the pattern picks one name; without want bits the
// records carry only the listing's knowledge, with them the located object
// and the version the name selects; "." and ".." take 60 and 64 bytes.
TEST_F(ReaddirTest, ExtendedReadPatternAndWantBits)
{
    const uint32_t root = fake_.root_ver();
    const uint32_t f = vob_file(root, "f");
    vob_dir(root, "d");
    const uint32_t p = private_dbid(root, "p", 0x7301);
    const view_fhandle_t h = handle(root);

    auto ext = [&](uint32_t cookie, const char *pattern, uint32_t want, uint32_t size, int *status,
                   bool *eof = nullptr) {
        std::vector<char> buf(size + 1, '\x5a');
        uint32_t next = 0, nbytes = 0;
        bool_t end = 0;
        *status = ns_readdir_ext(&h, cookie, pattern, want, size, &next, &nbytes, &end, buf.data());
        EXPECT_EQ(buf[size], '\x5a');
        if (eof) *eof = end != 0;
        return *status == 0 ? parse_ext(buf.data(), nbytes) : std::vector<ExtEnt>{};
    };

    int st = 0;
    bool eof = false;
    std::vector<ExtEnt> all = ext(0, "", 0, 4096, &st, &eof);
    EXPECT_EQ(st, 0);
    EXPECT_TRUE(eof);
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[0].name, ".");
    EXPECT_EQ(all[0].reclen, 60u);
    EXPECT_EQ(all[0].fileid, root);
    EXPECT_EQ(all[1].name, "..");
    EXPECT_EQ(all[1].reclen, 64u);
    EXPECT_EQ(all[1].cookie, 2u);
    EXPECT_EQ(all[2].name, "f");
    EXPECT_EQ(all[3].name, "d");
    EXPECT_EQ(all[4].name, "p");
    EXPECT_EQ(all[4].fileid, p);
    for (size_t i = 2; i < all.size(); i++) {
        EXPECT_TRUE(oid_null(all[i].elem_oid) && oid_null(all[i].ver_oid)) << all[i].name;
        EXPECT_EQ(all[i].flags & 0x8u, 0u) << all[i].name;
    }

    std::vector<ExtEnt> one = ext(0, "f", 0x1, 4096, &st);
    EXPECT_EQ(st, 0);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].fileid, f);
    EXPECT_TRUE(oid_eq(one[0].elem_oid, fake_.obj(f).oid));
    EXPECT_EQ(one[0].elem_mtype, 6u);
    EXPECT_TRUE(oid_eq(one[0].ver_oid, fake_.obj(f).oid));
    EXPECT_EQ(one[0].ver_mtype, 6u);
    EXPECT_EQ(one[0].flags & 0x8u, 0u);

    one = ext(0, "p", 0x1, 4096, &st);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].ver_mtype, 19u);
    EXPECT_EQ(one[0].flags & 0x1u, 0x1u); // resolved in the view

    one = ext(0, ".", 0x2, 4096, &st);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].name, ".");
    EXPECT_EQ(one[0].flags & 0x8u, 0u); // its own name entry was found
    EXPECT_TRUE(oid_eq(one[0].ver_oid, fake_.obj(root).oid));
    EXPECT_TRUE(oid_eq(one[0].elem_oid, fake_.obj(fake_.root_elem()).oid));

    EXPECT_TRUE(ext(0, "", 0, 59, &st).empty());
    EXPECT_EQ(st, 1072);
    EXPECT_TRUE(ext(0, "nothing", 0, 4096, &st, &eof).empty());
    EXPECT_EQ(st, 0);
    EXPECT_TRUE(eof);
}

// A name whose cover lost its VOB object is whited out and left out of the
// listing; the rest of the directory reads normally.
TEST_F(ReaddirTest, StaleCoverLeftOut)
{
    const uint32_t root = fake_.root_ver();
    vob_file(root, "a");
    const uint32_t s = vob_file(root, "s");
    obj_entry *dir = locate(root);
    obj_entry *obj = locate(s);
    ASSERT_NE(dir, nullptr);
    ASSERT_NE(obj, nullptr);
    view_build_rec build{};
    ASSERT_EQ(tarn_db_link(&build, dir, "s2", obj, 0), 0); // a name on the element's cover
    obj_free(obj);
    obj_free(dir);
    const view_fhandle_t h = handle(root);
    EXPECT_EQ(names_of(read_all(h)), (std::vector<std::string>{"a", "s", "s2"}));

    const uint32_t elem = fake_.obj(s).elem_dbid; // the cover is the element's
    fake_.remove_name(root, "s");
    fake_.remove_obj(s);
    fake_.remove_obj(elem);
    cache_flush();
    EXPECT_EQ(names_of(read_all(handle(root))), (std::vector<std::string>{"a"}));
    dir = locate(root);
    uint32_t dbid = 0, state = 0;
    int st = tarn_db_lookup(dir, "s2", &dbid, &state);
    EXPECT_TRUE(st == 1002 || (st == 0 && dbid == 0)) << st;
    obj_free(dir);
}

// Past the budget, the least recently used listings go once a load ends;
// the listing being read stays.
TEST_F(ReaddirTest, LruTrimKeepsListingInUse)
{
    const uint32_t root = fake_.root_ver();
    const uint32_t d1 = vob_dir(root, "d1");
    const uint32_t d2 = vob_dir(root, "d2");
    for (int i = 0; i < 20; i++) {
        vob_file(d1, ("x" + std::to_string(i)).c_str());
        vob_file(d2, ("y" + std::to_string(i)).c_str());
    }
    readdir_max = 200;
    const uint32_t ejects = readdir_cache_stats.ejects;
    EXPECT_EQ(read_all(handle(d1)).size(), 20u);
    EXPECT_EQ(readdir_cache_stats.count, 1u);
    EXPECT_EQ(read_all(handle(d2)).size(), 20u);
    EXPECT_EQ(readdir_cache_stats.count, 1u);
    EXPECT_EQ(readdir_cache_stats.ejects, ejects + 1);
    obj_entry *o1 = locate(d1), *o2 = locate(d2);
    EXPECT_EQ(o1->readdir_list, nullptr);
    EXPECT_NE(o2->readdir_list, nullptr);
    obj_free(o1);
    obj_free(o2);
}

// A listing larger than its budget, read in small extended batches that
// resolve every name while the object and name caches are far too small to
// keep them: the listing is loaded once and stays between the batches (the
// reader resumes by cookie), every name comes once with its version, and it
// leaves the cache as soon as another listing is loaded.
TEST_F(ReaddirTest, ListingOverBudgetLoadedOnceAcrossBatches)
{
    const uint32_t root = fake_.root_ver();
    const uint32_t big = vob_dir(root, "big");
    const uint32_t small = vob_dir(root, "small");
    vob_file(small, "s");
    const int kNames = 300;
    std::map<std::string, uint32_t> versions;
    for (int i = 0; i < kNames; i++) {
        std::string n = "name_" + std::to_string(i);
        versions[n] = vob_file(big, n.c_str());
    }
    struct Budgets { // put back whatever the test ends with
        uint32_t obj = obj_cache_max, names = lookup_max;
        ~Budgets()
        {
            obj_cache_max = obj;
            lookup_max = names;
        }
    } saved;
    readdir_max = 1024;
    obj_cache_max = 20 * NS_OBJ_ENTRY_SIZE;
    lookup_max = 512;
    const view_fhandle_t h = handle(big);
    const int remote = fake_.calls("readdir_obj");
    const uint32_t obj_ejects = obj_cache_stats.ejects;
    const uint32_t names_dropped = lookup_cache_stats.ejects + lookup_cache_stats.flushes;
    const uint32_t listing_ejects = readdir_cache_stats.ejects, listing_flushes = readdir_cache_stats.flushes;

    std::map<std::string, int> seen;
    uint32_t cookie = 2, last = 2;
    int batches = 0;
    bool eof = false;
    while (!eof && batches < 1000) {
        std::vector<char> buf(1024);
        uint32_t next = 0, nbytes = 0;
        bool_t end = 0;
        ASSERT_EQ(ns_readdir_ext(&h, cookie, "", 0x1, static_cast<uint32_t>(buf.size()), &next, &nbytes, &end,
                                 buf.data()),
                  0)
            << "batch " << batches;
        batches++;
        for (const ExtEnt &e : parse_ext(buf.data(), nbytes)) {
            EXPECT_GT(e.cookie, last) << e.name;
            last = e.cookie;
            seen[e.name]++;
            auto v = versions.find(e.name);
            ASSERT_NE(v, versions.end()) << e.name;
            EXPECT_TRUE(oid_eq(e.ver_oid, fake_.obj(v->second).oid)) << e.name;
            EXPECT_EQ(e.flags & 0x8u, 0u) << e.name;
        }
        ASSERT_TRUE(end || next != cookie) << "no progress at cookie " << cookie;
        cookie = next;
        eof = end != 0;
    }
    EXPECT_TRUE(eof);
    EXPECT_GT(batches, 10);
    EXPECT_EQ(seen.size(), static_cast<size_t>(kNames));
    for (const auto &kv : seen) { EXPECT_EQ(kv.second, 1) << kv.first; }
    // The caches did make room all along; the listing did not.
    EXPECT_GT(obj_cache_stats.ejects, obj_ejects);
    EXPECT_GT(lookup_cache_stats.ejects + lookup_cache_stats.flushes, names_dropped);
    EXPECT_EQ(fake_.calls("readdir_obj"), remote + 1);
    EXPECT_EQ(readdir_cache_stats.ejects, listing_ejects);
    EXPECT_EQ(readdir_cache_stats.flushes, listing_flushes);

    // Another listing needs the room: the large one goes.
    EXPECT_EQ(read_all(handle(small)).size(), 1u);
    obj_entry *o = locate(big);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->readdir_list, nullptr);
    EXPECT_EQ(readdir_cache_stats.ejects, listing_ejects + 1);
    obj_free(o);
}

// A parent's name for a child: from a loaded listing, else from the
// metadata's listing; 1002 for a stranger, 1084 for a short buffer.
TEST_F(ReaddirTest, ParentNameFromListing)
{
    const uint32_t root = fake_.root_ver();
    const uint32_t f = vob_file(root, "file");
    const uint32_t g = vob_file(vob_dir(root, "sub"), "g");
    obj_entry *dir = locate(root), *fo = locate(f), *go = locate(g);
    ASSERT_TRUE(dir && fo && go);
    for (bool loaded : {false, true}) {
        SCOPED_TRACE(loaded ? "listing loaded" : "no listing");
        if (loaded) read_all(handle(root));
        char buf[16];
        EXPECT_EQ(ns_readdir_get_parent_name(dir, fo, sizeof buf, buf), 0);
        EXPECT_STREQ(buf, "file");
        EXPECT_EQ(ns_readdir_get_parent_name(dir, fo, 4, buf), 1084);
        EXPECT_EQ(ns_readdir_get_parent_name(dir, go, sizeof buf, buf), 1002);
    }
    obj_free(go);
    obj_free(fo);
    obj_free(dir);
}

} // namespace
