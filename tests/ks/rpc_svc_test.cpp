// The server core with its transports and the clients of this library, on
// loopback, and both against libtirpc peers.
#include <gtest/gtest.h>
#include <rpc/rpc.h>
#include <unistd.h>

#include <string>

#include "ks/ks_rpc_rec.h"
#include "ks/rpc_support.h"

using namespace rpctest;

namespace {

// Time-outs for the libtirpc calls, which take a timeval by value; kTwenty is kept for the large
// echo.
const timeval kTen{10, 0};
const timeval kTwenty{20, 0};

struct ThreeInts {
    int v[3];
};

// Codes the three integers in order and stops at the first that fails, so a reply of fewer than
// three integers makes the whole call fail to decode.
bool_t xdr_three(XDR *xdrs, ThreeInts *t)
{
    return xdr_int(xdrs, &t->v[0]) && xdr_int(xdrs, &t->v[1]) && xdr_int(xdrs, &t->v[2]);
}

// Byte i is (i * 131 + 7) modulo 256: 7, 138, 13 and so on. As 131 is odd, the values repeat after
// 256 bytes and not sooner, so bytes lost, swapped or shifted inside a large echo show up in the
// comparison.
std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(i * 131 + 7);
    return s;
}

// --- settings and tables -------------------------------------------------
// Settings stay for the rest of a process once set (the thread mode once set
// up, a record limit once given): the cases that set them run in a child.

TEST(RpcSvc, ControlRequests)
{
    in_own_process([] {
        int v = 0;
        // Request 1 reads back the value that request 0 sets; it is 0 until one has been accepted.
        EXPECT_EQ(ks_rpc_control(1, &v), 1);
        EXPECT_EQ(v, 0);
        // The rows run in order and their effects add up. A limit of 0, a mode of 2, a worker
        // count of 0 and the request 9 are refused; the accepted 4096 and 3 are what requests 1
        // and 5 must return after the loop. Mode 1 is followed by mode 0, so the mode ends at 0.
        struct Case {
            int request, value, result;
        } cases[] = {{0, 0, 0}, {0, 4096, 1}, {2, 2, 0}, {2, 1, 1}, {2, 0, 1}, {4, 0, 0}, {4, 3, 1}, {9, 1, 0}};
        for (const Case &c : cases) {
            v = c.value;
            EXPECT_EQ(ks_rpc_control(c.request, &v), c.result) << c.request << " " << c.value;
        }
        EXPECT_EQ(ks_rpc_control(1, &v), 1);
        EXPECT_EQ(v, 4096);
        EXPECT_EQ(ks_rpc_control(5, &v), 1);
        EXPECT_EQ(v, 3);
        EXPECT_EQ(ks_rpc_control(0, nullptr), 0);
    });
}

TEST(RpcSvc, SetupThreadsInSingleThreadMode)
{
    in_own_process([] {
        EXPECT_EQ(ks_svc_setup_threads(), 1);
        // The set-up succeeds once. After it requests 2 and 4 are refused even with values that
        // are otherwise accepted, while request 3 still reads the mode, which has stayed 0.
        EXPECT_EQ(ks_svc_setup_threads(), 0);
        int v = 1;
        EXPECT_EQ(ks_rpc_control(2, &v), 0);
        v = 4;
        EXPECT_EQ(ks_rpc_control(4, &v), 0);
        EXPECT_EQ(ks_rpc_control(3, &v), 1);
        EXPECT_EQ(v, 0);
    });
}

// Does nothing when called; it is here for its address, which differs from that of dispatch and so
// makes a conflicting registration.
void other_dispatch(ks_svc_req *, ks_svcxprt *) {}

TEST(RpcSvc, ServiceRegistration)
{
    EXPECT_EQ(ks_svc_register(nullptr, 5, 1, dispatch, nullptr), 1);
    // Repeating a registration with the same dispatch routine succeeds; another routine for the
    // same program and version is refused.
    EXPECT_EQ(ks_svc_register(nullptr, 5, 1, dispatch, nullptr), 1);
    EXPECT_EQ(ks_svc_register(nullptr, 5, 1, other_dispatch, nullptr), 0);
    // Version 2 is free, yet the call is refused, because it names a netconfig entry without
    // giving a transport.
    EXPECT_EQ(ks_svc_register(nullptr, 5, 2, dispatch, ks_getnetconfigent("tcp")), 0);
    // One call undoes both successful registrations above, otherwise other_dispatch would still be
    // refused on the next line.
    ks_svc_unregister(5, 1);
    EXPECT_EQ(ks_svc_register(nullptr, 5, 1, other_dispatch, nullptr), 1);
    ks_svc_unregister(5, 1);
}

// 1023 transports at most; a descriptor beyond the select set's capacity is
// refused instead of being written past it.
TEST(RpcSvc, TransportTableLimits)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    // One element more than the table takes. They share a single descriptor, so the table can be
    // filled without opening a thousand sockets, and the snapshot must then show one descriptor
    // and not one for each transport.
    std::vector<ks_svcxprt> xprts(KS_MAX_XPRTS + 1);
    // Counts on an empty table; whatever it registers is taken back even
    // when it fails, so that no later case meets a full table.
    int registered = 0;
    for (int i = 0; i < KS_MAX_XPRTS; ++i) {
        xprts[i].xp_fd = fd;
        if (ks_xprt_register(&xprts[i]) != 1)
            break;
        ++registered;
    }
    EXPECT_EQ(registered, KS_MAX_XPRTS);
    xprts[KS_MAX_XPRTS].xp_fd = fd;
    EXPECT_EQ(ks_xprt_register(&xprts[KS_MAX_XPRTS]), 0);
    ks_fd_set snap;
    ks_svc_fdset_snapshot(&snap);
    EXPECT_EQ(snap.fd_count, 1u) << "a socket is held once";
    for (int i = 0; i < registered; ++i)
        ks_xprt_unregister(&xprts[i]);
    ks_svc_fdset_snapshot(&snap);
    EXPECT_EQ(snap.fd_count, 0u);
    // KS_FD_SETSIZE is the first number outside the range 0 to KS_FD_SETSIZE - 1. The table has
    // been emptied before this, so the refusal cannot come from a full table.
    ks_svcxprt high{};
    high.xp_fd = KS_FD_SETSIZE;
    EXPECT_EQ(ks_xprt_register(&high), 0);
    close(fd);
}

// --- calls through the library's own server and client -------------------

class OwnServer : public testing::TestWithParam<const char *> {
protected:
    // Registers the versions and creates the transport before the loop starts, so that the first
    // call already finds its service. VERS is 1; with 3 beside it, version 2 is a gap that the
    // mismatch case uses.
    void SetUp() override
    {
        ASSERT_EQ(ks_svc_register(nullptr, PROG, VERS, dispatch, nullptr), 1);
        ASSERT_EQ(ks_svc_register(nullptr, PROG, 3, dispatch, nullptr), 1);
        xprt_ = make_server(GetParam(), &port_);
        ASSERT_NE(xprt_, nullptr);
        loop_.start();
    }
    // Later cases see only the versions they register themselves.
    void TearDown() override
    {
        // The loop ends first, so that no thread is serving the transport while it is destroyed.
        // GoogleTest runs this even after a failed assertion in SetUp, hence the null check on
        // xprt_.
        loop_.stop();
        ks_svc_unregister(PROG, VERS);
        ks_svc_unregister(PROG, 3);
        if (xprt_ != nullptr)
            KS_SVC_DESTROY(xprt_);
    }
    ks_svcxprt *xprt_ = nullptr;
    uint16_t port_ = 0;
    ServerLoop loop_;
};

TEST_P(OwnServer, CallsAndErrorReplies)
{
    ks_client *cl = make_client(GetParam(), port_);
    ASSERT_NE(cl, nullptr);
    pair_args p{40, 2};
    int sum = 0;
    ASSERT_EQ(KS_CLNT_CALL(cl, PROC_ADD, xdr_pair, &p, xdr_int, &sum, seconds(10)), KS_RPC_SUCCESS);
    EXPECT_EQ(sum, 42);
    // Procedure 99 does not exist in a program that does, so the error names the procedure. The
    // client stays usable after such a reply.
    EXPECT_EQ(KS_CLNT_CALL(cl, 99, xdr_nothing, nullptr, xdr_nothing, nullptr, seconds(10)),
              KS_RPC_PROCUNAVAIL);
    KS_CLNT_DESTROY(cl);

    // Version 2 of a program served at 1 and 3.
    cl = make_client(GetParam(), port_, PROG, 2);
    ASSERT_EQ(KS_CLNT_CALL(cl, PROC_NULL, xdr_nothing, nullptr, xdr_nothing, nullptr, seconds(10)),
              KS_RPC_PROGVERSMISMATCH);
    // The error carries the lowest and the highest registered version, 1 and 3, although version 2
    // between them is the one that is missing.
    ks_rpc_err e;
    KS_CLNT_GETERR(cl, &e);
    EXPECT_EQ(e.re_vers.low, 1u);
    EXPECT_EQ(e.re_vers.high, 3u);
    // Changes the program on the same handle while its version is still 2. The answer is now that
    // the program is unknown and no longer a version mismatch, since no version of PROG + 1 is
    // registered.
    uint32_t prog = PROG + 1;
    ASSERT_TRUE(KS_CLNT_CONTROL(cl, KS_CLSET_PROG, &prog));
    EXPECT_EQ(KS_CLNT_CALL(cl, PROC_NULL, xdr_nothing, nullptr, xdr_nothing, nullptr, seconds(10)),
              KS_RPC_PROGUNAVAIL);
    KS_CLNT_DESTROY(cl);
}

// A client whose credential has flavour 2 (short-hand) is refused.
int marshal_short(ks_auth *, XDR *xdrs)
{
    // The words are the credential's flavour, its length of 4 bytes and its one-word body, then
    // the verifier's flavour and its length 0. The length must match the body, or the server would
    // take the verifier from the wrong place.
    int32_t w[6] = {KS_AUTH_SHORT, 4, 0x11223344, KS_AUTH_NONE, 0};
    for (int i = 0; i < 5; ++i)
        if (!xdr_int(xdrs, &w[i]))
            return 0;
    return 1;
}

TEST_P(OwnServer, ShortHandCredentialsAreRejected)
{
    ks_client *cl = make_client(GetParam(), port_);
    ASSERT_NE(cl, nullptr);
    // The operations table is copied before one entry is changed, because the object from
    // ks_authnone_create is used through its own table elsewhere. Both ops and a are locals that
    // the client points to, so they must outlive its calls.
    ks_auth_ops ops = *ks_authnone_create()->ah_ops;
    ops.ah_marshal = marshal_short;
    ks_auth a = *ks_authnone_create();
    a.ah_ops = &ops;
    cl->cl_auth = &a;
    ASSERT_EQ(KS_CLNT_CALL(cl, PROC_NULL, xdr_nothing, nullptr, xdr_nothing, nullptr, seconds(10)),
              KS_RPC_AUTHERROR);
    ks_rpc_err e;
    KS_CLNT_GETERR(cl, &e);
    EXPECT_EQ(e.re_why, KS_AUTH_REJECTEDCRED);
    KS_CLNT_DESTROY(cl);
}

TEST_P(OwnServer, ClientControlRequests)
{
    ks_client *cl = make_client(GetParam(), port_);
    ASSERT_NE(cl, nullptr);
    // 100000001 seconds is refused as out of range, while 5 seconds is stored and read back.
    timeval bad{100000001, 0};
    EXPECT_FALSE(KS_CLNT_CONTROL(cl, KS_CLSET_TIMEOUT, &bad));
    timeval ok{5, 0}, got{};
    EXPECT_TRUE(KS_CLNT_CONTROL(cl, KS_CLSET_TIMEOUT, &ok));
    EXPECT_TRUE(KS_CLNT_CONTROL(cl, KS_CLGET_TIMEOUT, &got));
    EXPECT_EQ(got.tv_sec, 5);
    // A request that needs an argument answers false when given null.
    EXPECT_FALSE(KS_CLNT_CONTROL(cl, KS_CLGET_TIMEOUT, nullptr));
    // A retry interval has a meaning for datagrams alone, so the same request must succeed on udp
    // and fail on tcp.
    bool udp = strcmp(GetParam(), "udp") == 0;
    EXPECT_EQ(static_cast<bool>(KS_CLNT_CONTROL(cl, KS_CLSET_RETRY_TIMEOUT, &ok)), udp);
    // The transaction id moves on by one with a call: set to 0x1234, it reads 0x1235 after one
    // successful call.
    uint32_t xid = 0x1234;
    EXPECT_TRUE(KS_CLNT_CONTROL(cl, KS_CLSET_XID, &xid));
    ASSERT_EQ(KS_CLNT_CALL(cl, PROC_NULL, xdr_nothing, nullptr, xdr_nothing, nullptr, seconds(10)), 0);
    EXPECT_TRUE(KS_CLNT_CONTROL(cl, KS_CLGET_XID, &xid));
    EXPECT_EQ(xid, 0x1235u);
    // Starts at -1 so that the check below proves the request has stored a descriptor.
    int fd = -1;
    EXPECT_TRUE(KS_CLNT_CONTROL(cl, KS_CLGET_FD, &fd));
    EXPECT_GE(fd, 0);
    ks_netbuf nb{};
    EXPECT_TRUE(KS_CLNT_CONTROL(cl, KS_CLGET_SVC_ADDR, &nb));
    EXPECT_EQ(nb.len, sizeof(sockaddr_in));
    KS_CLNT_DESTROY(cl);
}

// Runs each OwnServer case twice; GetParam gives the transport's name to SetUp and to the case.
INSTANTIATE_TEST_SUITE_P(Transports, OwnServer, testing::Values("tcp", "udp"));

TEST(RpcSvcStream, StreamedReplyAndLargeRecords)
{
    ASSERT_EQ(ks_svc_register(nullptr, PROG, VERS, dispatch, nullptr), 1);
    uint16_t port = 0;
    ASSERT_NE(make_server("tcp", &port), nullptr);
    ServerLoop loop;
    loop.start();
    ks_client *cl = make_client("tcp", port);
    ASSERT_NE(cl, nullptr);
    // The procedure gets 10 and streams back 10, 11 and 12, which xdr_three reads as one result.
    int n = 10;
    ThreeInts t{};
    ASSERT_EQ(KS_CLNT_CALL(cl, PROC_STREAM, xdr_int, &n, xdr_three, &t, seconds(10)), KS_RPC_SUCCESS);
    EXPECT_EQ(t.v[0], 10);
    EXPECT_EQ(t.v[1], 11);
    EXPECT_EQ(t.v[2], 12);
    // Larger than many fragments both ways.
    std::string big = pattern(300000);
    // The input points into big, which must therefore stay unchanged until the call returns. The
    // output is released with the same routine that decoded it.
    blob in{&big[0], static_cast<u_int>(big.size())}, out;
    ASSERT_EQ(KS_CLNT_CALL(cl, PROC_ECHO, xdr_blob, &in, xdr_blob, &out, seconds(20)), KS_RPC_SUCCESS);
    EXPECT_EQ(std::string(out.data, out.len), big);
    KS_CLNT_FREERES(cl, xdr_blob, &out);
    KS_CLNT_DESTROY(cl);
}

// With a maximum record size the connections gather records without
// blocking; a record beyond the maximum closes the connection.
TEST(RpcSvcStream, NonBlockingConnectionsAndMaximumRecord)
{
    in_own_process([] {
        // The limit is set before the server exists, so that its connections are made under it.
        int maxrec = 2048;
        ASSERT_EQ(ks_rpc_control(0, &maxrec), 1);
        ASSERT_EQ(ks_svc_register(nullptr, PROG, VERS, dispatch, nullptr), 1);
        uint16_t port = 0;
        ASSERT_NE(make_server("tcp", &port), nullptr);
        ServerLoop loop;
        loop.start();
        ks_client *cl = make_client("tcp", port);
        pair_args p{1, 2};
        int sum = 0;
        ASSERT_EQ(KS_CLNT_CALL(cl, PROC_ADD, xdr_pair, &p, xdr_int, &sum, seconds(10)), KS_RPC_SUCCESS);
        EXPECT_EQ(sum, 3);
        // 3000 bytes of data exceed the limit of 2048 even before the call header is counted. The
        // client sees the closed connection as a failed receive and not as a time-out.
        std::string big = pattern(3000);
        blob in{&big[0], static_cast<u_int>(big.size())}, out;
        EXPECT_EQ(KS_CLNT_CALL(cl, PROC_ECHO, xdr_blob, &in, xdr_blob, &out, seconds(10)), KS_RPC_CANTRECV);
        KS_CLNT_DESTROY(cl);

        // A call arriving in two pieces: the connection stays open while the
        // first piece waits, and the whole call is answered.
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to = loopback(port);
        ASSERT_EQ(connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
        // A complete call written by hand. The record mark has its top bit set for the last
        // fragment and a length of 48, the 12 words after it: id 77, direction 0 for a call, RPC
        // version 2, program, version, procedure, an empty credential and verifier of two words
        // each, and the arguments 20 and 22.
        uint32_t words[] = {htonl(0x80000000u | 48), htonl(77), 0, htonl(2), htonl(PROG), htonl(VERS), htonl(PROC_ADD),
                            0, 0, 0, 0, htonl(20), htonl(22)};
        const char *bytes = reinterpret_cast<const char *>(words);
        // The first 20 bytes are the mark and four words, up to the program number. The pause of
        // 0.1 seconds lets the server meet this incomplete record before the rest is sent.
        ASSERT_EQ(send(s, bytes, 20, 0), 20);
        usleep(100000);
        ASSERT_EQ(send(s, bytes + 20, sizeof words - 20, 0), (ssize_t)(sizeof words - 20));
        pollfd pfd{s, POLLIN, 0};
        ASSERT_EQ(poll(&pfd, 1, 5000), 1);
        // Eight words: record mark, id, direction, reply status, verifier flavour and length,
        // accept status, result. MSG_WAITALL is needed because a stream may hand over the 32 bytes
        // in pieces.
        uint32_t reply[8];
        ASSERT_EQ(recv(s, reply, sizeof reply, MSG_WAITALL), (ssize_t)sizeof reply);
        EXPECT_EQ(ntohl(reply[1]), 77u) << "transaction id";
        EXPECT_EQ(ntohl(reply[7]), 42u) << "the sum";
        close(s);
    });
}

// A socket that is listening already is taken as it is.
TEST(RpcSvcStream, SocketAlreadyListening)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin = loopback(0);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
    ASSERT_EQ(listen(fd, 4), 0);
    // Asking for a socket to listen that already does so is a success, not an error.
    EXPECT_EQ(ks_svc_listen("test", fd, 8), 1);
    ks_svcxprt *xp = ks_svc_tli_create(fd, nullptr, nullptr, 0, 0);
    ASSERT_NE(xp, nullptr);
    EXPECT_EQ(xp->xp_fd, fd);
    // The socket was bound to port 0, so a port other than 0 here means that the one chosen by the
    // system was looked up.
    EXPECT_NE(xp->xp_port, 0);
    KS_SVC_DESTROY(xp);
}

// A datagram shorter than 16 bytes is ignored; one of 16 is taken as a call
// (whose decoding then fails).
TEST(RpcSvcDatagram, ShortDatagrams)
{
    uint16_t port = 0;
    // No ServerLoop runs here: the case polls and calls xp_recv itself, which lets it see the
    // result of each single datagram.
    ks_svcxprt *xp = make_server("udp", &port);
    ASSERT_NE(xp, nullptr);
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = loopback(port);
    // The message needs room for the credential and the verifier before it is handed to the
    // receive routine.
    ks_rpc_msg msg{};
    char cred[KS_MAX_AUTH_BYTES], verf[KS_MAX_AUTH_BYTES];
    msg.rm_call.cb_cred.oa_base = cred;
    msg.rm_call.cb_verf.oa_base = verf;
    char bytes[16] = {};
    // Both datagrams make xp_recv return false; the caller's address tells them apart. It stays
    // empty for 15 bytes and is filled in for 16. The short one must come first, since the address
    // length is checked to be still 0.
    for (size_t len : {15u, 16u}) {
        ASSERT_EQ(sendto(s, bytes, len, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), (ssize_t)len);
        pollfd pfd{xp->xp_fd, POLLIN, 0};
        ASSERT_EQ(poll(&pfd, 1, 5000), 1);
        EXPECT_FALSE(xp->xp_ops->xp_recv(xp, &msg));
        EXPECT_EQ(xp->xp_rtaddr.len, len == 15 ? 0u : sizeof(sockaddr_in)) << len;
    }
    close(s);
    KS_SVC_DESTROY(xp);
}

TEST(RpcSvcDatagram, StreamedRepliesAreRefusedOnDatagrams)
{
    ks_svcxprt *xp = make_server("udp", nullptr);
    ASSERT_NE(xp, nullptr);
    // The public function answers null, while the transport's own operation ends the process.
    // EXPECT_DEATH runs that statement in a child, so the test program goes on.
    EXPECT_EQ(ks_svc_sendreply_get_xdrs(xp), nullptr);
    EXPECT_DEATH(xp->xp_ops->xp_reply_get_xdrs(xp), "");
}

// --- libtirpc peers ------------------------------------------------------

class TirpcClient : public testing::TestWithParam<const char *> {
protected:
    void SetUp() override
    {
        ASSERT_EQ(ks_svc_register(nullptr, PROG, VERS, dispatch, nullptr), 1);
        xprt_ = make_server(GetParam(), &port_);
        ASSERT_NE(xprt_, nullptr);
        loop_.start();
        // The address already holds a port, so libtirpc connects to it directly and does not ask a
        // port mapper. RPC_ANYSOCK makes the library open the socket itself.
        sockaddr_in sin = loopback(port_);
        int sock = RPC_ANYSOCK;
        if (strcmp(GetParam(), "tcp") == 0)
            clnt_ = clnttcp_create(&sin, PROG, VERS, &sock, 0, 0);
        else
            clnt_ = clntudp_bufcreate(&sin, PROG, VERS, timeval{1, 0}, &sock, 8800, 8800);
        ASSERT_NE(clnt_, nullptr);
    }
    void TearDown() override
    {
        if (clnt_ != nullptr) {
            auth_destroy(clnt_->cl_auth); // not released with the client
            clnt_destroy(clnt_);
        }
        loop_.stop();
        ks_svc_unregister(PROG, VERS);
        if (xprt_ != nullptr)
            KS_SVC_DESTROY(xprt_);
    }
    ks_svcxprt *xprt_ = nullptr;
    uint16_t port_ = 0;
    ServerLoop loop_;
    CLIENT *clnt_ = nullptr;
};

TEST_P(TirpcClient, AuthNoneAndAuthSys)
{
    pair_args p{20, 22};
    int sum = 0;
    ASSERT_EQ(clnt_call(clnt_, PROC_ADD, (xdrproc_t)xdr_pair, (char *)&p, (xdrproc_t)xdr_int, (char *)&sum,
                        kTen),
              RPC_SUCCESS);
    EXPECT_EQ(sum, 42);
    // A null pointer makes xdr_wrapstring allocate the string while decoding; clnt_freeres
    // releases it. It is set to null again before the second call for the same reason.
    char *who = nullptr;
    ASSERT_EQ(clnt_call(clnt_, PROC_WHOAMI, (xdrproc_t)xdr_nothing, nullptr, (xdrproc_t)xdr_wrapstring,
                        (char *)&who, kTen),
              RPC_SUCCESS);
    EXPECT_STREQ(who, "flavour 0");
    clnt_freeres(clnt_, (xdrproc_t)xdr_wrapstring, (char *)&who);

    gid_t gids[3] = {7, 8, 9};
    // The old handle is destroyed before it is replaced, as nothing else would point to it
    // afterwards. TearDown destroys the new one.
    auth_destroy(clnt_->cl_auth);
    clnt_->cl_auth = authunix_create(const_cast<char *>("dom/testhost"), 1000, 100, 3, gids);
    who = nullptr;
    ASSERT_EQ(clnt_call(clnt_, PROC_WHOAMI, (xdrproc_t)xdr_nothing, nullptr, (xdrproc_t)xdr_wrapstring,
                        (char *)&who, kTen),
              RPC_SUCCESS);
    // The reply shows machine name, user, group and the number of further groups: the last 3 is
    // the count of gids, not one of them.
    EXPECT_STREQ(who, "sys dom/testhost 1000 100 3");
    clnt_freeres(clnt_, (xdrproc_t)xdr_wrapstring, (char *)&who);
}

TEST_P(TirpcClient, ErrorRepliesAndLargeCall)
{
    rpcvers_t v = 2;
    clnt_control(clnt_, CLSET_VERS, (char *)&v);
    EXPECT_EQ(clnt_call(clnt_, PROC_NULL, (xdrproc_t)xdr_nothing, nullptr, (xdrproc_t)xdr_nothing, nullptr,
                        kTen),
              RPC_PROGVERSMISMATCH);
    struct rpc_err e;
    clnt_geterr(clnt_, &e);
    // The fixture registers VERS alone, so the lowest and the highest version are both 1.
    EXPECT_EQ(e.re_vers.low, 1u);
    EXPECT_EQ(e.re_vers.high, 1u);
    // Goes back to the served version; the echo would otherwise get the same mismatch.
    v = VERS;
    clnt_control(clnt_, CLSET_VERS, (char *)&v);
    // A datagram call must fit in one packet and in the 8800-byte buffers given to
    // clntudp_bufcreate, hence 6000 bytes; a stream splits its record and can take 200000.
    size_t size = strcmp(GetParam(), "tcp") == 0 ? 200000 : 6000;
    std::string big = pattern(size);
    blob in{&big[0], static_cast<u_int>(big.size())}, out;
    ASSERT_EQ(clnt_call(clnt_, PROC_ECHO, (xdrproc_t)xdr_blob, (char *)&in, (xdrproc_t)xdr_blob, (char *)&out,
                        kTwenty),
              RPC_SUCCESS);
    EXPECT_EQ(std::string(out.data, out.len), big);
    clnt_freeres(clnt_, (xdrproc_t)xdr_blob, (char *)&out);
}

INSTANTIATE_TEST_SUITE_P(Transports, TirpcClient, testing::Values("tcp", "udp"));

// A libtirpc server with its own waiting loop.
void tirpc_dispatch(struct svc_req *rq, SVCXPRT *xp)
{
    switch (rq->rq_proc) {
    case PROC_ADD: {
        pair_args p{};
        if (!svc_getargs(xp, (xdrproc_t)xdr_pair, (char *)&p)) {
            svcerr_decode(xp);
            return;
        }
        int sum = p.a + p.b;
        svc_sendreply(xp, (xdrproc_t)xdr_int, (char *)&sum);
        return;
    }
    case PROC_ECHO: {
        blob b;
        if (!svc_getargs(xp, (xdrproc_t)xdr_blob, (char *)&b)) {
            svcerr_decode(xp);
            return;
        }
        svc_sendreply(xp, (xdrproc_t)xdr_blob, (char *)&b);
        // The arguments are released after the reply, because the reply is encoded from that same
        // memory.
        svc_freeargs(xp, (xdrproc_t)xdr_blob, (char *)&b);
        return;
    }
    default:
        svcerr_noproc(xp);
    }
}

class TirpcServer : public testing::TestWithParam<const char *> {
protected:
    void SetUp() override
    {
        bool tcp = strcmp(GetParam(), "tcp") == 0;
        int fd = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
        // Port 0 lets the system choose; getsockname then yields the number that the client needs.
        // A stream socket must be listening before svc_vc_create turns it into an accepting
        // transport.
        sockaddr_in sin = loopback(0);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
        socklen_t len = sizeof sin;
        getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
        port_ = ntohs(sin.sin_port);
        if (tcp)
            listen(fd, 16);
        SVCXPRT *xp = tcp ? svc_vc_create(fd, 0, 0) : svc_dg_create(fd, 0, 0);
        ASSERT_NE(xp, nullptr);
        // With a null netconfig entry the service is registered in this process and not with
        // rpcbind.
        ASSERT_TRUE(svc_reg(xp, PROG, VERS, tirpc_dispatch, nullptr));
        // Polls libtirpc's global descriptor table for at most 20 milliseconds at a time, so that
        // a change of stop_ is noticed soon even when no call comes in.
        thread_ = std::thread([this] {
            while (!stop_) {
                int r = poll(svc_pollfd, svc_max_pollfd, 20);
                if (r > 0)
                    svc_getreq_poll(svc_pollfd, r);
            }
        });
    }
    void TearDown() override
    {
        // The flag must be set before the join, or the loop would not end. The thread is not
        // joinable when SetUp failed before starting it.
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_P(TirpcServer, OwnClientCalls)
{
    ks_client *cl = make_client(GetParam(), port_);
    ASSERT_NE(cl, nullptr);
    pair_args p{-5, 8};
    int sum = 0;
    ASSERT_EQ(KS_CLNT_CALL(cl, PROC_ADD, xdr_pair, &p, xdr_int, &sum, seconds(10)), KS_RPC_SUCCESS);
    EXPECT_EQ(sum, 3);
    // The server has no case for 42 and answers through svcerr_noproc.
    EXPECT_EQ(KS_CLNT_CALL(cl, 42, xdr_nothing, nullptr, xdr_nothing, nullptr, seconds(10)), KS_RPC_PROCUNAVAIL);
    size_t size = strcmp(GetParam(), "tcp") == 0 ? 200000 : 6000;
    std::string big = pattern(size);
    blob in{&big[0], static_cast<u_int>(big.size())}, out;
    ASSERT_EQ(KS_CLNT_CALL(cl, PROC_ECHO, xdr_blob, &in, xdr_blob, &out, seconds(20)), KS_RPC_SUCCESS);
    EXPECT_EQ(std::string(out.data, out.len), big);
    KS_CLNT_FREERES(cl, xdr_blob, &out);
    KS_CLNT_DESTROY(cl);
}

INSTANTIATE_TEST_SUITE_P(Transports, TirpcServer, testing::Values("tcp", "udp"));

// A datagram client retries and then times out against a silent peer.
TEST(RpcClnt, DatagramTimeout)
{
    // Bound but not read during the call, so the datagrams queue up and can be counted afterwards.
    int silent = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sin = loopback(0);
    bind(silent, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
    socklen_t len = sizeof sin;
    getsockname(silent, reinterpret_cast<sockaddr *>(&sin), &len);
    ks_client *cl = make_client("udp", ntohs(sin.sin_port));
    // With a retry after 0.1 seconds and an end at 0.45, sends at 0, 0.1 and 0.2 fit; if the
    // interval doubled, 0, 0.1 and 0.3 would fit too. Three is therefore the least to expect.
    timeval retry{0, 100000};
    ASSERT_TRUE(KS_CLNT_CONTROL(cl, KS_CLSET_RETRY_TIMEOUT, &retry));
    timeval total{0, 450000};
    EXPECT_EQ(KS_CLNT_CALL(cl, PROC_NULL, xdr_nothing, nullptr, xdr_nothing, nullptr, total), KS_RPC_TIMEDOUT);
    int sent = 0;
    char buf[256];
    // MSG_DONTWAIT makes recv fail once the queue is empty, which ends the count.
    while (recv(silent, buf, sizeof buf, MSG_DONTWAIT) > 0)
        ++sent;
    EXPECT_GE(sent, 3) << "the call is sent again at each retry";
    KS_CLNT_DESTROY(cl);
    close(silent);
}

} // namespace
