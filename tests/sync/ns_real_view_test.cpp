// The name space over the real view synchronisation and a real view
// database, against the simulated server's view model: a VOB's root, the
// names under it and their attributes and listings, first from the server,
// then from what the view has kept.
#include "clientops_fixture.h"

#include <cstring>
#include <string>
#include <vector>

#include "ns/ns_rpc.h"
#include "ns_locate.h"
#include "tbs/tbs_uuid.h"

namespace clientops_test
{
namespace
{

const char kMetadataRpc[] = "Tarn_QVel::getmetadata_rpc";
const char kLookupRpc[] = "Tarn_QVel::lookup_rpc";
const char kContentsRpc[] = "Tarn_QVel::get_directory_contents_rpc";

// The names of an ns_readdir reply, "." and ".." included.
std::vector<std::string> dirent_names(const char *buf, uint32_t n)
{
    std::vector<std::string> out;
    uint32_t off = 0;
    while (off + 12 <= n) {
        uint16_t reclen = 0, namlen = 0;
        std::memcpy(&reclen, buf + off + 8, 2);
        std::memcpy(&namlen, buf + off + 10, 2);
        if (reclen == 0 || off + reclen > n) {
            ADD_FAILURE() << "record past the reply at " << off;
            break;
        }
        out.emplace_back(buf + off + 12, namlen);
        off += reclen;
    }
    return out;
}

class NsRealView : public ClientOpsTest
{
  protected:
    void SetUp() override
    {
        ClientOpsTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(make_view(true).status(), 0) << last_response();
        ASSERT_EQ(mount_vobs(), 0);
    }

    static tbs_uuid_t replica(size_t i)
    {
        tbs_oid_t o;
        EXPECT_EQ(tbs_str_to_oid(fixture_vobs()[i].replica.c_str(), &o), 0);
        tbs_uuid_t u;
        tbs_oid_to_uuid(&o, &u);
        return u;
    }
    static std::string oid_text(const tbs_oid_t &oid)
    {
        char buf[TBS_UUID_STR_SIZE];
        return tbs_oid_to_str(&oid, buf);
    }

    int root(size_t vob, view_fhandle_t *out, view_vstat_t *vs)
    {
        tbs_uuid_t uuid = replica(vob);
        view_name_state_t state = 0;
        bool_t fresh = 0;
        ks_timeval_t lvut;
        return ns_root(nullptr, &uuid, "", 0, out, vs, &state, &fresh, &lvut, nullptr, nullptr);
    }
    static int lookup(const view_fhandle_t &dir, const char *name, view_fhandle_t *out,
                      view_vstat_t *vs)
    {
        view_fhandle_t last;
        uint32_t used = 0;
        bool_t fresh = 0;
        view_name_state_t state = 0;
        ks_timeval_t lvut;
        return ns_lookup(&dir, name, 0, "", out, &last, vs, &used, &fresh, &state, &lvut);
    }
    static int readdir_names(const view_fhandle_t &dir, std::vector<std::string> *names)
    {
        std::vector<char> buf(8192);
        uint32_t cookie = 0, nbytes = 0;
        bool_t eof = 0;
        int st = ns_readdir(&dir, 0, static_cast<uint32_t>(buf.size()), &cookie, &nbytes, &eof,
                            buf.data());
        if (st == 0) {
            *names = dirent_names(buf.data(), nbytes);
            EXPECT_TRUE(eof);
        }
        return st;
    }
    int server_calls()
    {
        return server().rpc_count(kMetadataRpc) + server().rpc_count(kLookupRpc) +
               server().rpc_count(kContentsRpc);
    }
};

// The root of a VOB the view meets for the first time binds it from the
// server: its root element takes the view database's first id, which must
// not be mistaken for the VOB's object of absent names. Then a directory and
// a file under it resolve, with the model's oids and kinds, and list; asked
// again, nothing more goes to the server. A name the VOB lacks answers
// absent. A second VOB's root keeps apart from the first.
TEST_F(NsRealView, RootNamesAndListingsOfAVobMetForTheFirstTime)
{
    const FixtureVob &alpha = fixture_vobs()[0];
    view_fhandle_t rh{};
    view_vstat_t rvs{};
    ASSERT_EQ(root(0, &rh, &rvs), 0);
    EXPECT_EQ(server().rpc_count(kMetadataRpc), 1);
    EXPECT_EQ(rvs.mtype, 3u);
    EXPECT_EQ(oid_text(rvs.obj_oid), alpha.root);
    EXPECT_EQ(oid_text(rvs.elem_oid), alpha.root_elem);
    // The view database's first object of the VOB: its root element.
    EXPECT_EQ(rh.elem_dbid, 1u);
    EXPECT_NE(rh.dbid, rh.elem_dbid);
    // A handle of it (history mode, as the driver keeps it) is that element.
    view_fhandle_t eh = rh;
    eh.dbid = rh.elem_dbid;
    eh.flags |= VIEW_FHANDLE_HISTORY;
    view_fhandle_t eh_out{};
    view_vstat_t evs{};
    ASSERT_EQ(ns_getattr(&eh, &eh_out, &evs, nullptr), 0);
    EXPECT_EQ(eh_out.dbid, 1u);
    EXPECT_EQ(evs.mtype, 2u);
    EXPECT_EQ(oid_text(evs.obj_oid), alpha.root_elem);

    // Names under the root: a directory, a file in it, a file at the top.
    struct NameCase {
        std::vector<const char *> path;
        uint32_t type; // 1 file, 2 directory
        vob_mtype_t mtype;
    };
    const std::vector<NameCase> names = {
        {{"src"}, 2, 3},
        {{"src", "main.c"}, 1, 6},
        {{"README"}, 1, 6},
    };
    auto resolve = [&](const NameCase &c, view_fhandle_t *h, view_vstat_t *vs) {
        view_fhandle_t dir = rh;
        for (const char *leaf : c.path) {
            int st = lookup(dir, leaf, h, vs);
            if (st != 0)
                return st;
            dir = *h;
        }
        return 0;
    };
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "from the server" : "from the view");
        const int before = server_calls();
        view_fhandle_t h{};
        view_vstat_t vs{};
        ASSERT_EQ(root(0, &h, &vs), 0);
        EXPECT_EQ(h.dbid, rh.dbid);
        for (const NameCase &c : names) {
            SCOPED_TRACE(c.path.back());
            ASSERT_EQ(resolve(c, &h, &vs), 0);
            EXPECT_EQ(vs.fstat.type, c.type);
            EXPECT_EQ(vs.mtype, c.mtype);
            view_vstat_t again{};
            view_fhandle_t same{};
            ASSERT_EQ(ns_getattr(&h, &same, &again, nullptr), 0);
            EXPECT_EQ(same.dbid, h.dbid);
            EXPECT_EQ(std::memcmp(&again.obj_oid, &vs.obj_oid, sizeof vs.obj_oid), 0);
        }
        std::vector<std::string> listing;
        ASSERT_EQ(readdir_names(rh, &listing), 0);
        EXPECT_EQ(listing, (std::vector<std::string>{".", "..", "src", "README", "link"}));
        view_fhandle_t src{};
        ASSERT_EQ(lookup(rh, "src", &src, &vs), 0);
        ASSERT_EQ(readdir_names(src, &listing), 0);
        EXPECT_EQ(listing, (std::vector<std::string>{".", "..", "main.c", "util.h"}));
        if (pass == 1) {
            EXPECT_EQ(server_calls(), before) << "the view asked the server again";
        }
    }

    // A name the VOB lacks: absent, twice, and the root still resolves.
    view_fhandle_t h{};
    view_vstat_t vs{};
    EXPECT_EQ(lookup(rh, "missing", &h, &vs), 1052);
    EXPECT_EQ(lookup(rh, "missing", &h, &vs), 1052);
    EXPECT_EQ(root(0, &h, &vs), 0);
    EXPECT_EQ(h.dbid, rh.dbid);

    // Another VOB numbers its objects from 1 too: both roots keep apart.
    view_fhandle_t bh{};
    ASSERT_EQ(root(1, &bh, &vs), 0);
    EXPECT_EQ(bh.elem_dbid, 1u);
    EXPECT_EQ(oid_text(vs.obj_oid), fixture_vobs()[1].root);
    ASSERT_EQ(lookup(bh, "docs", &h, &vs), 0);
    EXPECT_EQ(vs.fstat.type, 2u);
    ASSERT_EQ(root(0, &h, &vs), 0);
    EXPECT_EQ(oid_text(vs.obj_oid), alpha.root);
}

} // namespace
} // namespace clientops_test
