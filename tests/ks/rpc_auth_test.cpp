// Authentication flavours of incoming calls and the SID-flavour body.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ks/ks_rpc_auth.h"

namespace {

// Builds XDR call bodies by hand, feeds them to _ks_authenticate and checks the returned status
// together with what was decoded. The word and string helpers produce the wire form, a Call
// carries one request with its decode area, and the decoded pointers are read back through
// rq_clntcred while that Call is still alive. SID bodies also come from the real encoder, so one
// test compares its bytes with a handmade body and then decodes them. Handlers registered for a
// flavour are state outside the Call: FlavoursByNumber expects 300 to be rejected and has to run
// before RegisteredFlavours installs a handler for it.
std::string words(std::initializer_list<uint32_t> ws)
{
    std::string s;
    for (uint32_t w : ws) {
        uint32_t be = htonl(w);
        s.append(reinterpret_cast<char *>(&be), 4);
    }
    return s;
}

// Length word, the bytes, then zeros up to a multiple of four: "h" gets three, "dom/host" none.
// The outer % 4 turns a remainder of zero into no padding instead of four bytes.
std::string xdr_str(const std::string &s)
{
    std::string out = words({static_cast<uint32_t>(s.size())}) + s;
    out.append((4 - s.size() % 4) % 4, '\0');
    return out;
}

struct Call {
    ks_svcxprt xprt{};
    ks_svc_req req{};
    ks_rpc_msg msg{};
    std::string body;
    // Decoded credentials are laid out in here, hence the alignment. A parms pointer taken from
    // rq_clntcred is valid only as long as this Call and until its next authenticate.
    alignas(8) char area[KS_RPC_CRED_AREA_SIZE];

    int authenticate(int flavour, const std::string &b)
    {
        // Kept in the member because oa_base points into it and msg outlives this method.
        body = b;
        msg.rm_call.cb_cred.oa_flavor = flavour;
        msg.rm_call.cb_cred.oa_base = body.empty() ? nullptr : &body[0];
        msg.rm_call.cb_cred.oa_length = static_cast<u_int>(body.size());
        req.rq_xprt = &xprt;
        req.rq_clntcred = area;
        // Values that cannot be mistaken for the expected result: the two checks below pass only
        // if _ks_authenticate resets the verifier, and they run for refused calls too.
        xprt.xp_verf.oa_flavor = 99;
        xprt.xp_verf.oa_length = 7;
        int r = _ks_authenticate(&req, &msg);
        EXPECT_EQ(xprt.xp_verf.oa_flavor, KS_AUTH_NONE);
        EXPECT_EQ(xprt.xp_verf.oa_length, 0u);
        return r;
    }
};

// Layout is stamp, machine name, uid, gid, group count, then the groups 100, 101 and so on. No
// limit is applied, so that the refusal cases can ask for too many groups or too long a name.
std::string authsys(const std::string &name, uint32_t uid, uint32_t gid, uint32_t ngroups)
{
    std::string b = words({12345}) + xdr_str(name) + words({uid, gid, ngroups});
    for (uint32_t i = 0; i < ngroups; ++i)
        b += words({100 + i});
    return b;
}

TEST(RpcAuth, FlavoursByNumber)
{
    Call c;
    EXPECT_EQ(c.authenticate(KS_AUTH_NONE, ""), KS_AUTH_OK);
    EXPECT_EQ(c.authenticate(KS_AUTH_SHORT, "abcd"), KS_AUTH_REJECTEDCRED);
    EXPECT_EQ(c.authenticate(300, ""), KS_AUTH_REJECTEDCRED);
    // The credential is copied into the request even when its flavour is rejected.
    EXPECT_EQ(c.req.rq_cred.oa_flavor, 300);
}

int g_handler_calls;
int handler_300(ks_svc_req *, ks_rpc_msg *)
{
    ++g_handler_calls;
    // A status that neither the built-in flavours nor an unknown flavour give in these tests, so
    // seeing it proves that the handler ran.
    return KS_AUTH_TOOWEAK;
}

TEST(RpcAuth, RegisteredFlavours)
{
    // A result of 1 means the number is already taken, by a built-in flavour here and by the
    // earlier registration two lines below; 0 means the handler was installed.
    EXPECT_EQ(ks_svc_auth_reg(KS_AUTH_SYS, handler_300), 1);
    EXPECT_EQ(ks_svc_auth_reg(300, handler_300), 0);
    EXPECT_EQ(ks_svc_auth_reg(300, handler_300), 1);
    Call c;
    EXPECT_EQ(c.authenticate(300, ""), KS_AUTH_TOOWEAK);
    EXPECT_EQ(g_handler_calls, 1);
    // The built-in AUTH_SYS is not replaced.
    EXPECT_EQ(c.authenticate(KS_AUTH_SYS, authsys("h", 1, 2, 0)), KS_AUTH_OK);
    EXPECT_EQ(g_handler_calls, 1);
}

TEST(RpcAuth, AuthSysDecodes)
{
    Call c;
    // Sixteen groups is the largest count accepted; AuthSysRefusals tries 17.
    ASSERT_EQ(c.authenticate(KS_AUTH_SYS, authsys("dom/host", 1000, 100, 16)), KS_AUTH_OK);
    const ks_authunix_parms *p = static_cast<const ks_authunix_parms *>(c.req.rq_clntcred);
    EXPECT_EQ(p->aup_time, 12345u);
    EXPECT_STREQ(p->aup_machname, "dom/host");
    EXPECT_EQ(p->aup_uid, 1000);
    EXPECT_EQ(p->aup_gid, 100);
    ASSERT_EQ(p->aup_len, 16u);
    EXPECT_EQ(p->aup_gids[15], 115);
    // Every pointer lies in the call's own area.
    EXPECT_GE(reinterpret_cast<const char *>(p->aup_gids), c.area);
    // This is the address one past the last group, so it may equal the end of the area.
    EXPECT_LE(reinterpret_cast<const char *>(p->aup_gids + 16), c.area + sizeof c.area);
    // The longest name accepted; 256 characters are refused below.
    ASSERT_EQ(c.authenticate(KS_AUTH_SYS, authsys(std::string(255, 'n'), 1, 2, 0)), KS_AUTH_OK);
}

// Oversized counts and short bodies are refused before anything is copied;
// the length diagnostic goes to standard error, never standard output.
TEST(RpcAuth, AuthSysRefusals)
{
    struct Case {
        const char *what;
        std::string body;
        // True where the body is shorter than its contents claim. Values over a limit are refused
        // without the message, even for the huge name length, whose body is short as well. Cutting
        // three groups to 28 bytes leaves 24 bytes up to and including the count, and room for one
        // group.
        bool diagnostic;
    } cases[] = {
        {"17 groups", authsys("h", 1, 2, 17), false},
        {"name of 256", authsys(std::string(256, 'n'), 1, 2, 0), false},
        {"count larger than the body", authsys("h", 1, 2, 3).substr(0, 28), true},
        {"cut inside the name", authsys("hostname", 1, 2, 0).substr(0, 10), true},
        {"empty", "", true},
        {"huge name length", words({1, 0xFFFFFFF0u}), false},
    };
    for (const Case &c : cases) {
        Call call;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int r = call.authenticate(KS_AUTH_SYS, c.body);
        // Both streams are released before the checks, so a failing EXPECT below is printed and
        // not captured.
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, KS_AUTH_BADCRED) << c.what;
        EXPECT_EQ(out, "") << c.what;
        EXPECT_EQ(err.find("bad auth_len") != std::string::npos, c.diagnostic) << c.what << ": " << err;
    }
}

// Binary SID: revision, sub-authority count, six authority bytes of which only the last is set,
// then the sub-authorities in host byte order, unlike words(). Five of them make 8 + 4 * 5 = 28
// bytes.
std::vector<unsigned char> sid(std::initializer_list<uint32_t> subs, unsigned char authority = 5)
{
    std::vector<unsigned char> s(8 + 4 * subs.size());
    s[0] = 1;
    s[1] = static_cast<unsigned char>(subs.size());
    s[7] = authority;
    size_t i = 0;
    for (uint32_t v : subs) {
        memcpy(&s[8 + 4 * i], &v, 4);
        ++i;
    }
    return s;
}

// Takes the user from sids[0], the primary group from sids[1] and further groups from the rest, so
// at least two entries are required. An empty string means the encoder failed.
std::string encode_sid_body(std::vector<std::vector<unsigned char>> &sids, const char *name)
{
    ks_authsid_parms p{};
    p.as_stamp = 77;
    p.as_machname = const_cast<char *>(name);
    p.as_user = sids[0].data();
    p.as_group = sids[1].data();
    std::vector<void *> groups;
    for (size_t i = 2; i < sids.size(); ++i)
        groups.push_back(sids[i].data());
    p.as_ngroups = static_cast<u_int>(groups.size());
    p.as_groups = groups.data();
    char buf[KS_MAX_AUTH_BYTES];
    XDR x;
    xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    if (!xdr_ks_authsid_parms(&x, &p))
        return "";
    return std::string(buf, XDR_GETPOS(&x));
}

// Groups outside the NT domain (S-1-5-32-544, S-1-1-0) are not written; two
// domain groups share the user's prefix.
TEST(RpcAuth, SidFlavourEncodingGoldenBytes)
{
    std::vector<std::vector<unsigned char>> sids = {
        sid({21, 1, 2, 3, 1000}), sid({21, 1, 2, 3, 513}),  sid({32, 544}),
        sid({0}, 1),              sid({21, 1, 2, 3, 1001}), sid({21, 1, 2, 3, 1002}),
    };
    std::string body = encode_sid_body(sids, "dom/host");
    // After stamp and name come the user count 1, one prefix of four sub-authorities, the
    // authority padded to eight bytes, and 21-1-2-3. Then four entries follow as pairs of prefix
    // index and last sub-authority: user 1000, group 513, groups 1001 and 1002. The explicit
    // length 8 keeps the zero bytes in the string.
    std::string expect = words({77}) + xdr_str("dom/host") + words({1}) +
                         words({1, 4}) + std::string("\0\0\0\0\0\5\0\0", 8) + words({21, 1, 2, 3}) +
                         words({4, 0, 1000, 0, 513, 0, 1001, 0, 1002});
    EXPECT_EQ(body, expect);

    Call c;
    ASSERT_EQ(c.authenticate(KS_AUTH_SID, body), KS_AUTH_OK);
    const ks_authsid_parms *p = static_cast<const ks_authsid_parms *>(c.req.rq_clntcred);
    EXPECT_EQ(p->as_stamp, 77u);
    EXPECT_STREQ(p->as_machname, "dom/host");
    EXPECT_EQ(memcmp(p->as_user, sids[0].data(), sids[0].size()), 0);
    EXPECT_EQ(memcmp(p->as_group, sids[1].data(), sids[1].size()), 0);
    ASSERT_EQ(p->as_ngroups, 2u);
    // Index 1 is sids[5], because sids[2] and sids[3] were left out by the encoder.
    EXPECT_EQ(memcmp(p->as_groups[1], sids[5].data(), sids[5].size()), 0);
    for (const void *q : std::vector<const void *>{p->as_user, p->as_group, p->as_groups[0]}) {
        EXPECT_GE(static_cast<const char *>(q), c.area);
        EXPECT_LT(static_cast<const char *>(q), c.area + sizeof c.area);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(q) % 4, 0u);
    }
}

TEST(RpcAuth, SidFlavourEncodingLimits)
{
    // A user SID without sub-authorities is passed over: too few entries.
    std::vector<std::vector<unsigned char>> none = {sid({}), sid({21, 1, 2, 3, 513})};
    // What remains is the single entry 513, and a body needs a user and a group.
    EXPECT_EQ(encode_sid_body(none, "h"), "");
    // At most 33 groups are written.
    std::vector<std::vector<unsigned char>> many = {sid({21, 1, 2, 3, 1000}), sid({21, 1, 2, 3, 513})};
    for (uint32_t i = 0; i < 40; ++i)
        many.push_back(sid({21, 1, 2, 3, 2000 + i}));
    std::string body = encode_sid_body(many, "h");
    ASSERT_FALSE(body.empty());
    Call c;
    ASSERT_EQ(c.authenticate(KS_AUTH_SID, body), KS_AUTH_OK);
    // Forty were offered; the decoder takes the full 33 the encoder writes, besides user and
    // group.
    EXPECT_EQ(static_cast<const ks_authsid_parms *>(c.req.rq_clntcred)->as_ngroups, 33u);
}

TEST(RpcAuth, SidFlavourRefusals)
{
    // With a user count of 1 between head and prefix and the entries {2, 0, 1, 0, 2} behind, this
    // would be a well-formed body; most cases below change one part of that. For a user count of
    // 2^32 - 1, adding one in 32 bits gives 0, so a plain u + 1 comparison would let it through.
    std::string prefix = words({1, 4}) + std::string("\0\0\0\0\0\5\0\0", 8) + words({21, 1, 2, 3});
    std::string head = words({1}) + xdr_str("h");
    struct Case {
        const char *what;
        std::string body;
    } cases[] = {
        {"u = 0", head + words({0}) + prefix + words({2, 0, 1, 0, 2})},
        {"fewer than u + 1 entries", head + words({2}) + prefix + words({2, 0, 1, 0, 2})},
        {"u of 2^32 - 1", head + words({0xFFFFFFFFu}) + prefix + words({2, 0, 1, 0, 2})},
        {"prefix index outside", head + words({1}) + prefix + words({2, 0, 1, 1, 2})},
        {"prefix of 9", head + words({1, 1, 9}) + std::string(8, '\0') + words({1, 2, 3, 4, 5, 6, 7, 8, 9}) +
                            words({2, 0, 1, 0, 2})},
        {"prefix of 8", head + words({1, 1, 8}) + std::string(8, '\0') + words({1, 2, 3, 4, 5, 6, 7, 8}) +
                            words({2, 0, 1, 0, 2})},
        {"prefix count beyond the body", head + words({1, 0x10000000u})},
        {"entry count beyond the body", head + words({1}) + prefix + words({0x10000000u})},
        {"truncated", head + words({1}) + prefix + words({2, 0, 1})},
    };
    for (const Case &c : cases) {
        Call call;
        EXPECT_EQ(call.authenticate(KS_AUTH_SID, c.body), KS_AUTH_BADCRED) << c.what;
    }
}

TEST(RpcAuth, AuthNoneHandleMarshalsEmptyCredentials)
{
    ks_auth *a = ks_authnone_create();
    // The handle is shared between callers, which is why this test does not destroy it.
    ASSERT_EQ(a, ks_authnone_create());
    char buf[32];
    XDR x;
    xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    ASSERT_TRUE(a->ah_ops->ah_marshal(a, &x));
    // Flavour and length of the credential, then of the verifier: 16 bytes.
    EXPECT_EQ(std::string(buf, XDR_GETPOS(&x)), words({0, 0, 0, 0}));
    EXPECT_TRUE(a->ah_ops->ah_validate(a, nullptr));
    EXPECT_FALSE(a->ah_ops->ah_refresh(a, nullptr));
}

} // namespace
