// Credentials of RPC callers, the client record and its codecs, and the
// small pieces of other modules that stand on the RPC layer.
#include <arpa/inet.h>
#include <grp.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ks/credutl_client.h"
#include "ks/ks_rpc_auth.h"
#include "ks/ks_xdr_acct.h"
#include "ks/rt_workers.h"
#include "ks/sysutl.h"
#include "ks/sysutl_rpc.h"
#include "nt/nt_core.h"
#include "nt/nt_sid.h"
#include "nt/ntregy.h"
#include "support/test_support.h"

namespace {

// Builds expected XDR bytes: each value is stored big-endian, four bytes a word.
std::string words(std::initializer_list<uint32_t> ws)
{
    std::string s;
    for (uint32_t w : ws) {
        uint32_t be = htonl(w);
        s.append(reinterpret_cast<char *>(&be), 4);
    }
    return s;
}

// Lays out the binary SID S-1-5-21-11-22-33-rid: revision 1, five subauthorities, a six-byte
// big-endian authority whose last byte is 5, then the subauthorities in host byte order. That
// makes 8 + 20 = 28 bytes. Different rid values give distinct SIDs of the same domain.
std::vector<unsigned char> domain_sid(uint32_t rid)
{
    std::vector<unsigned char> s(8 + 4 * 5);
    s[0] = 1;
    s[1] = 5;
    s[7] = 5;
    uint32_t subs[5] = {21, 11, 22, 33, rid};
    memcpy(&s[8], subs, sizeof subs);
    return s;
}

// A call's request record with decoded credentials laid out as the
// authentication step leaves them.
struct Request {
    // Once sys or sid has run, this record points into the object's own members, so a Request must
    // stay where it is: a copy would still refer to the buffers of the original.
    ks_svc_req req{};
    // Aligned to 8 because the parameter structures with their pointers are placed directly in
    // these bytes.
    alignas(8) char area[KS_RPC_CRED_AREA_SIZE];
    char name[256];
    int gids[16];
    std::vector<std::vector<unsigned char>> sids;
    // Backing store of as_groups; it has to live as long as the request is in use.
    std::vector<void *> ptrs;

    // Fills in a system-flavour credential. The groups are copied into gids without a check, so a
    // caller may pass at most 16.
    void sys(const std::string &machname, int uid, int gid, std::vector<int> groups)
    {
        req.rq_cred.oa_flavor = KS_AUTH_SYS;
        ks_authunix_parms *p = reinterpret_cast<ks_authunix_parms *>(area);
        snprintf(name, sizeof name, "%s", machname.c_str());
        p->aup_machname = name;
        p->aup_uid = uid;
        p->aup_gid = gid;
        p->aup_len = static_cast<u_int>(groups.size());
        std::copy(groups.begin(), groups.end(), gids);
        p->aup_gids = gids;
        req.rq_clntcred = area;
    }
    // Fills in a SID-flavour credential. Only pointers to the SIDs are stored, so the caller must
    // keep the SID buffers alive until the request has been cracked.
    void sid(const std::string &machname, const void *user, const void *group, std::vector<const void *> groups)
    {
        req.rq_cred.oa_flavor = KS_AUTH_SID;
        ks_authsid_parms *p = reinterpret_cast<ks_authsid_parms *>(area);
        snprintf(name, sizeof name, "%s", machname.c_str());
        p->as_machname = name;
        p->as_user = const_cast<void *>(user);
        p->as_group = const_cast<void *>(group);
        // Lets a second call replace the groups of the first instead of adding to them.
        ptrs.clear();
        for (const void *g : groups)
            ptrs.push_back(const_cast<void *>(g));
        p->as_ngroups = static_cast<u_int>(ptrs.size());
        // Taken after the last push_back, since a growing vector may move its storage.
        p->as_groups = ptrs.data();
        req.rq_clntcred = area;
    }
};

// Names this very host in the domain/host form, so that a request built with it counts as coming
// from a local client.
std::string local_machname()
{
    return std::string("dom/") + sysutl_myhostname();
}

TEST(RpcCred, MachineNames)
{
    // The split is at the first slash, so "a/b/c" gives "a" and "b/c". Without a slash the whole
    // text is the host, and a null name gives two empty strings.
    struct Case {
        const char *text, *domain, *host;
    } cases[] = {{"dom/host", "dom", "host"}, {"hostonly", "", "hostonly"}, {"a/b/c", "a", "b/c"}, {nullptr, "", ""}};
    for (const Case &c : cases) {
        // Both buffers start as "x", so an expected empty string proves that the function wrote
        // it.
        char d[256] = "x", h[256] = "x";
        credutl_crack_authunix_machname(c.text, d, sizeof d, h, sizeof h);
        EXPECT_STREQ(d, c.domain);
        EXPECT_STREQ(h, c.host);
    }
    char buf[512];
    credutl_mk_authunix_machname(buf, sizeof buf);
    std::string made = buf;
    ASSERT_NE(made.find('/'), std::string::npos);
    EXPECT_EQ(made.substr(made.find('/') + 1), sysutl_myhostname());
    // Four bytes cannot hold the name. The buffer then gets the start of the "too long" text, cut
    // to three characters and the terminator, and the full text goes to stderr.
    char small[4];
    testing::internal::CaptureStderr();
    credutl_mk_authunix_machname(small, sizeof small);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_STREQ(small, "<cr");
    EXPECT_NE(err.find("<credutl authunix machname too long>"), std::string::npos) << err;
}

TEST(RpcCred, CrackByFlavour)
{
    Request r;
    credutl_whole_credentials_t w;
    char d[256], h[256];
    // Without authentication the result is 2 and the caller becomes NOBODY with no groups; an
    // unknown flavour such as 99 gives 1 instead.
    r.req.rq_cred.oa_flavor = KS_AUTH_NONE;
    EXPECT_EQ(credutl_crack_whole_rpc_auth(&r.req, &w, sizeof d, d, sizeof h, h), 2);
    EXPECT_TRUE(credutl_sid_eq(&w.user, &CREDUTL_SID_NOBODY));
    EXPECT_EQ(w.ngroups, 0);
    r.req.rq_cred.oa_flavor = 99;
    EXPECT_EQ(credutl_crack_whole_rpc_auth(&r.req, &w, sizeof d, d, sizeof h, h), 1);

    r.sys(local_machname(), 1000, 100, {7, 8});
    ASSERT_EQ(credutl_crack_whole_rpc_auth(&r.req, &w, sizeof d, d, sizeof h, h), 0);
    credutl_sid_t expect;
    credutl_uid_to_sid(&expect, 1000);
    EXPECT_TRUE(credutl_sid_eq(&w.user, &expect));
    credutl_gid_to_sid(&expect, 8);
    // The primary gid 100 is not counted among the groups, so index 1 is the SID made from gid 8.
    ASSERT_EQ(w.ngroups, 2);
    EXPECT_TRUE(credutl_sid_eq(&w.groups[1], &expect));
    EXPECT_STREQ(d, "dom");
    EXPECT_STREQ(h, sysutl_myhostname());
    // On success the group list belongs to the caller.
    free(w.groups);
}

TEST(RpcCred, FortySidsKeepThirtyTwo)
{
    Request r;
    std::vector<std::vector<unsigned char>> sids;
    // Entry 0 serves as the user, entry 1 as the primary group and entries 2 to 41 as the forty
    // further groups.
    for (uint32_t i = 0; i < 42; ++i)
        sids.push_back(domain_sid(1000 + i));
    std::vector<const void *> groups;
    for (size_t i = 2; i < sids.size(); ++i)
        groups.push_back(sids[i].data());
    r.sid(local_machname(), sids[0].data(), sids[1].data(), groups);
    credutl_sid_credentials_t sc;
    char d[256], h[256];
    ASSERT_EQ(credutl_crack_rpc_auth(&r.req, &sc, sizeof d, d, sizeof h, h), 0);
    EXPECT_EQ(sc.ngroups, 32);
    credutl_sid_t expect;
    // The last slot kept, 31, must hold entry 2 + 31 = 33. This shows that the first 32 groups
    // survive in order and the surplus is cut from the end.
    credutl_nt_sid_to_sid(sids[33].data(), &expect);
    EXPECT_TRUE(credutl_sid_eq(&sc.groups[31], &expect));
}

// An ordinary group of this machine stands for the product group in a
// sandboxed registry.
class ProductGroup : public korvid_test::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        const group *g = nullptr;
        for (const char *name : {"users", "daemon", "adm", "nogroup", "staff"})
            if ((g = getgrnam(name)) != nullptr)
                break;
        // The skip returns from SetUp at once, so the registry settings below are not made, and
        // the test body does not run.
        if (g == nullptr)
            GTEST_SKIP() << "no ordinary group on this machine";
        ASSERT_EQ(ntregy_set_param(NTREGY_QuorvelGroupName, g->gr_name, nullptr), 0);
        // The local-host test reads the alternate host names of the host data.
        std::string hostdata = path("hostdata");
        // mkdir makes one level at a time, so the parent has to come before its var directory.
        mkdir(hostdata.c_str(), 0755);
        mkdir((hostdata + "/var").c_str(), 0755);
        ASSERT_EQ(ntregy_set_param(NTREGY_HostData, hostdata.c_str(), nullptr), 0);
        // The process keeps the product group once known: an earlier case
        // may have settled it under another registry.
        nt_flush_caches();
    }
    void TearDown() override
    {
        // Flushed again so that the group learned from this sandbox does not carry over into later
        // tests.
        nt_flush_caches();
        SandboxTest::TearDown();
    }
};

// A remote client's claim to the product group becomes NOBODY; a local
// client keeps it.
TEST_F(ProductGroup, RemoteClientLosesTheProductGroup)
{
    const void *product = nt_get_well_known_sid(NT_WKSID_PRODUCT_GROUP);
    ASSERT_NE(product, nullptr);
    auto user = domain_sid(1000), other = domain_sid(1001);
    credutl_sid_t product_sid;
    credutl_nt_sid_to_sid(product, &product_sid);
    for (bool remote : {true, false}) {
        Request r;
        // The product group is claimed twice, as primary group and as the second further group,
        // because both places have to be filtered.
        r.sid(remote ? "dom/elsewhere.example" : local_machname(), user.data(), product, {other.data(), product});
        credutl_whole_credentials_t w;
        char d[256], h[256];
        ASSERT_EQ(credutl_crack_whole_rpc_auth(&r.req, &w, sizeof d, d, sizeof h, h), 0);
        // The count stays 2 for the remote client as well: the claim is replaced in its slot, not
        // removed, so the other groups keep their index.
        ASSERT_EQ(w.ngroups, 2);
        // The comparison with a bool needs credutl_sid_eq to return exactly 0 or 1, not just any
        // nonzero value.
        EXPECT_EQ(credutl_sid_eq(&w.group, &product_sid), !remote);
        EXPECT_EQ(credutl_sid_eq(&w.groups[1], &product_sid), !remote);
        free(w.groups);
    }
}

TEST(RpcCred, CrackClientFamilies)
{
    // These two flags tell which output was filled, sc or str, and so which of them may be read.
    int sid_form, string_form;
    credutl_sid_credentials_t sc;
    credutl_string_credentials_t str{};
    char d[256], h[256];
    // A call whose machine name has no "/": the domain is unknown.
    Request r;
    r.sys("justahost", 5, 6, {});
    credutl_client_t onc{CREDUTL_AUTH_FAMILY_ONC, &r.req};
    ASSERT_EQ(credutl_crack_client(&onc, &sid_form, &string_form, &sc, &str, sizeof d, d, sizeof h, h), 0);
    EXPECT_EQ(sid_form, 1);
    EXPECT_EQ(string_form, 0);
    EXPECT_STREQ(d, "<unknown>");
    EXPECT_STREQ(h, "justahost");

    // A null client and one of unknown family 7 are not errors: the call returns 0 and describes
    // NOBODY on an unknown host.
    for (const credutl_client_t *c : {static_cast<const credutl_client_t *>(nullptr),
                                      static_cast<const credutl_client_t *>(new credutl_client_t{7, nullptr})}) {
        ASSERT_EQ(credutl_crack_client(c, &sid_form, &string_form, &sc, &str, sizeof d, d, sizeof h, h), 0);
        EXPECT_EQ(sid_form, 1);
        EXPECT_TRUE(credutl_sid_eq(&sc.user, &CREDUTL_SID_NOBODY));
        EXPECT_STREQ(h, "<unknown>");
        // One of the two entries is null, for which delete does nothing.
        delete c;
    }

    // Apart from domain and host the record is zero, so it names no user, and the string form must
    // answer "nobody".
    credutl_auth_quorvel_t rec{};
    snprintf(rec.domain, sizeof rec.domain, "D");
    snprintf(rec.host, sizeof rec.host, "H");
    credutl_client_t q{CREDUTL_AUTH_FAMILY_QUORVEL, &rec};
    ASSERT_EQ(credutl_crack_client(&q, &sid_form, &string_form, &sc, &str, sizeof d, d, sizeof h, h), 0);
    EXPECT_EQ(string_form, 1);
    EXPECT_STREQ(str.user, "nobody");
    EXPECT_STREQ(d, "D");
    // The string credentials own memory that has to be released through this call.
    credutl_free_string_credentials(&str);
}

TEST_F(ProductGroup, ClientOnAnotherHostIsNeverPrivileged)
{
    const void *product = nt_get_well_known_sid(NT_WKSID_PRODUCT_GROUP);
    ASSERT_NE(product, nullptr);
    auto user = domain_sid(1000);
    for (bool remote : {true, false}) {
        Request r;
        r.sid(remote ? "dom/elsewhere.example" : local_machname(), user.data(), product, {product});
        credutl_client_t c{CREDUTL_AUTH_FAMILY_ONC, &r.req};
        // Starts as -1, so a call that returns 0 without setting the answer fails the comparison.
        int privileged = -1;
        ASSERT_EQ(credutl_client_is_privileged(&c, &privileged), 0);
        EXPECT_EQ(privileged, remote ? 0 : 1) << (remote ? "remote" : "local");
    }
    credutl_auth_quorvel_t rec{};
    snprintf(rec.host, sizeof rec.host, "elsewhere.example");
    rec.kind = 1;
    // A writable array, since the credential fields are not pointers to const.
    char group[] = "quorvel";
    rec.creds.user = group;
    rec.creds.group = group;
    credutl_client_t q{CREDUTL_AUTH_FAMILY_QUORVEL, &rec};
    int privileged = -1;
    ASSERT_EQ(credutl_client_is_privileged(&q, &privileged), 0);
    // The record names a user and a group, yet a record from another host must still give 0.
    EXPECT_EQ(privileged, 0);
}

TEST(RpcCred, ClientRecord)
{
    credutl_auth_quorvel_t rec;
    credutl_client_t c{};
    ASSERT_EQ(credutl_mk_client_quorvel(0, &rec, &c), 0);
    EXPECT_EQ(c.family, CREDUTL_AUTH_FAMILY_QUORVEL);
    char host[256];
    gethostname(host, sizeof host);
    EXPECT_STREQ(rec.host, host);
    credutl_free_client(&c);
    // Freeing also resets family and data, which leaves no stale pointer in the client.
    EXPECT_EQ(c.family, 0);
    EXPECT_EQ(c.data, nullptr);
    EXPECT_EQ(credutl_set_server_group_lifetime(), 1);
}

// Runs a codec in the encode direction and returns just the bytes it produced. A refusal gives
// "<fail>", and so does an object that needs more than the 256 bytes of the buffer.
std::string encode(bool_t (*codec)(XDR *, void *), void *obj)
{
    char buf[256];
    XDR x;
    xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    if (!codec(&x, obj))
        return "<fail>";
    return std::string(buf, XDR_GETPOS(&x));
}

// Gives a codec for T the void pointer signature that encode expects. T is deduced from the
// argument, so the calls need not name the type.
template <typename T> bool_t (*as_codec(bool_t (*f)(XDR *, T *)))(XDR *, void *)
{
    return reinterpret_cast<bool_t (*)(XDR *, void *)>(f);
}

TEST(RpcCred, CodecGoldenBytes)
{
    credutl_auth_quorvel_t rec{};
    snprintf(rec.domain, sizeof rec.domain, "dom");
    snprintf(rec.host, sizeof rec.host, "host");
    EXPECT_EQ(encode(as_codec(xdr_credutl_auth_quorvel_t), &rec),
              words({0, 3}) + std::string("dom\0", 4) + words({4}) + "host");
    // A null record is encoded as the single word 0, meaning absent.
    credutl_auth_quorvel_t *none = nullptr;
    EXPECT_EQ(encode(as_codec(xdr_credutl_auth_quorvel_p_t), &none), words({0}));
    // A client of this family refers to a live request and has no encoded form, so the codec has
    // to refuse it.
    credutl_client_t onc{CREDUTL_AUTH_FAMILY_ONC, nullptr};
    EXPECT_EQ(encode(as_codec(xdr_credutl_client_t), &onc), "<fail>");
    // 5 is not a kind the codec knows, so encoding must fail and not write a record without a
    // body.
    rec.kind = 5;
    EXPECT_EQ(encode(as_codec(xdr_credutl_auth_quorvel_t), &rec), "<fail>");

    // A null name encodes as a string of length 0. Then come the id 5 and the words 2 and 0 for
    // the NOBODY SID.
    credutl_user_sid_t u{nullptr, 5, CREDUTL_SID_NOBODY};
    EXPECT_EQ(encode(as_codec(xdr_credutl_user_sid_t), &u), words({0, 5, 2, 0}));
    char name[] = "ab";
    credutl_group_sid_t g{name, 7, CREDUTL_SID_NOBODY};
    EXPECT_EQ(encode(as_codec(xdr_credutl_group_sid_t), &g), words({2}) + std::string("ab\0\0", 4) + words({7, 2, 0}));

    // A client record round trip: decoding allocates the record.
    credutl_auth_quorvel_t src{};
    snprintf(src.host, sizeof src.host, "h1");
    credutl_client_t c{CREDUTL_AUTH_FAMILY_QUORVEL, &src};
    std::string bytes = encode(as_codec(xdr_credutl_client_t), &c);
    // Starts zeroed because a null data pointer is what makes the decoder allocate the record.
    credutl_client_t back{};
    XDR x;
    xdrmem_create(&x, &bytes[0], static_cast<u_int>(bytes.size()), XDR_DECODE);
    ASSERT_TRUE(xdr_credutl_client_t(&x, &back));
    ASSERT_NE(back.data, nullptr);
    EXPECT_STREQ(static_cast<credutl_auth_quorvel_t *>(back.data)->host, "h1");
    // xdr_free runs the same codec in its free direction, which releases the decoded record and
    // resets the pointer.
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_credutl_client_t), reinterpret_cast<char *>(&back));
    EXPECT_EQ(back.data, nullptr);
}

TEST(RpcCred, NetbufText)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(80);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Both size fields get the full size of the address, and the buffer is borrowed from sin.
    ks_netbuf nb{sizeof sin, sizeof sin, &sin};
    char buf[64];
    EXPECT_STREQ(sysutl_netbuf_to_str(&nb, sizeof buf, buf), "[127.0.0.1]:80");
}

// The pool is set up once a process: each case runs in a child of its own.
TEST(RpcWorkers, SingleThreadMode)
{
    // The block runs in the child and reports through its exit code. Asking for -1 returns 1 and
    // leaves 0 workers, and asking for 0 then succeeds. The pattern is matched against what the
    // child wrote to stderr.
    EXPECT_EXIT(
        {
            int n = -1;
            bool ok = rt_set_worker_threads(-1) == 1 && rt_get_worker_threads(&n) == 0 && n == 0 &&
                      rt_set_worker_threads(0) == 0;
            ok = ok && rt_set_worker_threads(4) == 1; // the pool is set up already
            exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "Unable to set multithread mode");
}

TEST(RpcWorkers, Multithread)
{
    // Setting 3 workers has to return 0 and read back as 3. The empty pattern accepts any stderr
    // output.
    EXPECT_EXIT(
        {
            int n = 0;
            bool ok = rt_set_worker_threads(3) == 0 && rt_get_worker_threads(&n) == 0 && n == 3;
            exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
