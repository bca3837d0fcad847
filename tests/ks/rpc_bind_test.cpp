// Transport selection, client constructors and the binder client, against
// the simulated binder.
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include "ks/ks_clnt_create.h"
#include "ks/ks_rpcb.h"
#include "ks/rpc_support.h"
#include "sim/rpcbind_sim.h"

using namespace rpctest;

namespace {

// Checks address texts, transport selection, client constructors and the binder client, the last
// two against a simulated binder and real servers on loopback. The Binder fixture starts the
// simulator, points the client code at its port and runs a TCP and a UDP server; a test that needs
// them in the binder calls register_both first. Failures are read from the create error, and the
// simulator's call log shows whether and how the binder was asked. NETPATH, the binder address
// cache, the metering hooks and the cached client of the simple call live outside the tests, so a
// test that depends on one sets or clears it.
std::string uaddr_of(uint16_t port, const char *family = "inet")
{
    sockaddr_in sin = loopback(port);
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_addr = in6addr_loopback;
    sin6.sin6_port = htons(port);
    ks_netbuf nb{0, 0, nullptr};
    if (strcmp(family, "inet") == 0)
        nb = ks_netbuf{sizeof sin, sizeof sin, &sin};
    else
        nb = ks_netbuf{sizeof sin6, sizeof sin6, &sin6};
    char *text = ks_taddr2uaddr(nullptr, &nb);
    std::string s = text != nullptr ? text : "";
    free(text);
    return s;
}

TEST(RpcUaddr, PortBytesBothWays)
{
    // The port follows the host as two decimal bytes, high one first: 2049 = 8 * 256 + 1 gives
    // ".8.1".
    EXPECT_EQ(uaddr_of(2049), "127.0.0.1.8.1");
    EXPECT_EQ(uaddr_of(2049, "inet6"), "::1.8.1");
    for (const char *text : {"127.0.0.1.8.1", "::1.8.1"}) {
        ks_netbuf *nb = ks_uaddr2taddr(nullptr, text);
        ASSERT_NE(nb, nullptr) << text;
        char *back = ks_taddr2uaddr(nullptr, nb);
        EXPECT_STREQ(back, text);
        const sockaddr *sa = static_cast<const sockaddr *>(nb->buf);
        // The port sits in a different structure for each family, so the family is read from the
        // common header first.
        uint16_t port = sa->sa_family == AF_INET ? reinterpret_cast<const sockaddr_in *>(sa)->sin_port
                                                 : reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_port;
        EXPECT_EQ(ntohs(port), 2049);
        EXPECT_EQ(nb->len, sa->sa_family == AF_INET ? 16u : 28u);
        free(back);
        ks_free_netbuf(nb);
    }
}

TEST(RpcUaddr, UnreadableTextsAreRefused)
{
    // Port bytes above 255 in either place, a missing port byte, a host name, a sign, an empty
    // byte, an empty host, an empty text, trailing characters and a byte of four digits.
    for (const char *text : {"127.0.0.1.256.1", "127.0.0.1.1.256", "127.0.0.1.8", "host.8.1", "127.0.0.1.8.-1",
                             "127.0.0.1..1", ".8.1", "", "1.2.3.4.8.1x", "127.0.0.1.0008.1"}) {
        // Cleared on each round, otherwise the error of the previous text would satisfy the check.
        ks_rpc_get_createerr()->cf_stat = 0;
        EXPECT_EQ(ks_uaddr2taddr(nullptr, text), nullptr) << text;
        EXPECT_EQ(ks_rpc_get_createerr()->cf_stat, KS_RPC_N2AXLATEFAILURE) << text;
    }
}

// --- transport table -------------------------------------------------------

std::vector<std::string> selected(const char *nettype)
{
    // The names are copied into strings before endconf releases the handle.
    std::vector<std::string> ids;
    void *h = ks_rpc_setconf(nettype);
    if (h == nullptr)
        return {"<none>"};
    ks_netconfig *nc;
    while ((nc = ks_rpc_getconf(h)) != nullptr)
        ids.push_back(nc->nc_netid);
    ks_rpc_endconf(h);
    return ids;
}

TEST(RpcNetconfig, SelectionByNetworkType)
{
    // A value inherited from the environment would change the "netpath" and null results.
    unsetenv("NETPATH");
    using V = std::vector<std::string>;
    EXPECT_EQ(selected("netpath"), V{});
    EXPECT_EQ(selected(nullptr), V{});
    EXPECT_EQ(selected("visible"), V{});
    EXPECT_EQ(selected("circuit_v"), V{});
    EXPECT_EQ(selected("datagram_v"), V{});
    // Type names are matched without regard to case, and the IPv6 entry comes first, as in the
    // table order checked in EntriesAndSizes.
    EXPECT_EQ(selected("CIRCUIT_N"), (V{"tcp6", "tcp"}));
    EXPECT_EQ(selected("datagram_n"), (V{"udp6", "udp"}));
    EXPECT_EQ(selected("tcp"), (V{"tcp6", "tcp"}));
    EXPECT_EQ(selected("udp"), (V{"udp6", "udp"}));
    EXPECT_EQ(selected("bogus"), V{"<none>"});
    // Entries follow the order of NETPATH, not that of the table, and unknown or empty names are
    // passed over. In the third text neither t\cp nor ud\:p matches a transport, which leaves udp.
    struct Case {
        const char *netpath;
        V expect;
    } cases[] = {
        {"tcp:udp", {"tcp", "udp"}},
        {"bogus:udp6::tcp", {"udp6", "tcp"}},
        {"t\\cp:ud\\:p:udp", {"udp"}},
        {"", {}},
    };
    for (const Case &c : cases) {
        setenv("NETPATH", c.netpath, 1);
        EXPECT_EQ(selected("netpath"), c.expect) << c.netpath;
    }
    // The variable belongs to the process and would leak into later tests.
    unsetenv("NETPATH");
}

TEST(RpcNetconfig, EntriesAndSizes)
{
    EXPECT_EQ(ks_getnetconfigent("sctp"), nullptr);
    ks_netconfig *tcp = ks_getnetconfigent("tcp");
    ASSERT_NE(tcp, nullptr);
    EXPECT_EQ(tcp->nc_semantics, static_cast<unsigned long>(KS_NC_TPI_COTS_ORD));
    EXPECT_STREQ(tcp->nc_device, "-");
    // Compares pointers: both lookups return the same table entry, so callers do not free it.
    EXPECT_EQ(ks_rpc_getconfip("udp"), ks_getnetconfigent("udp"));
    void *h = ks_setnetconfig();
    std::vector<std::string> all;
    ks_netconfig *nc;
    while ((nc = ks_getnetconfig(h)) != nullptr)
        all.push_back(nc->nc_netid);
    ks_endnetconfig(h);
    EXPECT_EQ(all, (std::vector<std::string>{"udp6", "tcp6", "udp", "tcp"}));
    // Size 0 asks for the default, which depends on the protocol: 8192 for TCP, 8800 for UDP, 9000
    // otherwise. A larger request such as 300000 is cut to 262144, and 1000 is kept.
    struct Case {
        int proto, size;
        u_int expect;
    } cases[] = {{IPPROTO_TCP, 0, 8192}, {IPPROTO_UDP, 0, 8800}, {0, 0, 9000}, {IPPROTO_UDP, 300000, 262144},
                 {IPPROTO_TCP, 1000, 1000}};
    for (const Case &c : cases)
        EXPECT_EQ(ks_rpc_get_t_size(AF_INET, c.proto, c.size), c.expect) << c.proto << " " << c.size;
}

TEST(RpcNetconfig, PortSequence)
{
    uint16_t prev = 0;
    for (int i = 0; i < 3; ++i) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sin = loopback(0);
        ASSERT_EQ(ks_bindresvport(fd, &sin, nullptr), 0);
        socklen_t len = sizeof sin;
        // The bound port is read back from the socket itself instead of trusting what the bind
        // call left in sin.
        getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
        uint16_t port = ntohs(sin.sin_port);
        // Start of the dynamic port range.
        EXPECT_GE(port, 49152);
        // Nothing to compare on the first round, and after 65535 the sequence has to start again
        // lower down.
        if (prev != 0 && prev != 65535) {
            EXPECT_GT(port, prev) << "the next free port of the sequence";
        }
        prev = port;
        // The port is free again before the next round, so a larger number there shows that the
        // sequence moves on and does not just take the lowest free port.
        close(fd);
    }
    // Neither inet nor inet6, so the family is refused. errno is checked before close, which could
    // change it.
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    EXPECT_EQ(ks_bindresvport_sa(fd, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EAFNOSUPPORT);
    close(fd);
}

// --- against the simulated binder -----------------------------------------

class Binder : public testing::Test {
protected:
    // The order matters: the simulator must be up before its port can be handed to the client
    // code, and both servers must exist before the loop starts. The servers are not entered in the
    // binder here, so tests can also observe an unregistered program.
    void SetUp() override
    {
        unsetenv("NETPATH");
        port_ = rpcbind_sim::start();
        ASSERT_NE(port_, 0);
        ks_rpcb_set_binder_port(port_);
        ASSERT_EQ(ks_svc_register(nullptr, PROG, VERS, dispatch, nullptr), 1);
        ASSERT_NE(make_server("tcp", &tcp_port_), nullptr);
        ASSERT_NE(make_server("udp", &udp_port_), nullptr);
        loop_.start();
    }
    void TearDown() override { loop_.stop(); }
    // Enters both servers under their real loopback ports. It returns void because the ASSERT
    // macros require that.
    void register_both()
    {
        sockaddr_in t = loopback(tcp_port_), u = loopback(udp_port_);
        ks_netbuf tn{sizeof t, sizeof t, &t}, un{sizeof u, sizeof u, &u};
        ASSERT_TRUE(ks_rpcb_set(PROG, VERS, ks_getnetconfigent("tcp"), &tn));
        ASSERT_TRUE(ks_rpcb_set(PROG, VERS, ks_getnetconfigent("udp"), &un));
    }
    // Host byte order; loopback() and the ntohs comparisons rely on it.
    uint16_t port_ = 0, tcp_port_ = 0, udp_port_ = 0;
    ServerLoop loop_;
};

// Name of the effective user, which the tests expect as owner of a registration; empty if the user
// has no password entry.
std::string login_name()
{
    passwd *pw = getpwuid(geteuid());
    return pw != nullptr ? pw->pw_name : "";
}

TEST_F(Binder, EveryBinderCall)
{
    register_both();
    // A second registration of the same triple is refused by the binder.
    sockaddr_in t = loopback(tcp_port_);
    ks_netbuf tn{sizeof t, sizeof t, &t};
    EXPECT_FALSE(ks_rpcb_set(PROG, VERS, ks_getnetconfigent("tcp"), &tn));

    ks_rpcblist *maps = ks_rpcb_getmaps(ks_getnetconfigent("tcp"), "127.0.0.1");
    int n = 0;
    for (ks_rpcblist *m = maps; m != nullptr; m = m->rpcb_next, ++n) {
        EXPECT_EQ(m->rpcb_map.r_prog, PROG);
        EXPECT_EQ(std::string(m->rpcb_map.r_owner), login_name());
    }
    // One tcp and one udp entry: the refused duplicate added nothing.
    EXPECT_EQ(n, 2);
    // Frees the whole list through its XDR filter, which takes the address of the list pointer.
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_ks_rpcblist_ptr), reinterpret_cast<char *>(&maps));

    sockaddr_storage ss{};
    ks_netbuf got{sizeof ss, 0, &ss};
    ASSERT_TRUE(ks_rpcb_getaddr(PROG, VERS, ks_getnetconfigent("udp"), &got, "127.0.0.1"));
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port), udp_port_);
    // Four bytes cannot hold a sockaddr, and the lookup fails instead of returning a truncated
    // address.
    ks_netbuf small{4, 0, &ss};
    EXPECT_FALSE(ks_rpcb_getaddr(PROG, VERS, ks_getnetconfigent("udp"), &small, "127.0.0.1"));
    EXPECT_EQ(ks_rpc_get_createerr()->cf_stat, KS_RPC_FAILED);

    sockaddr_in a = loopback(2049);
    ks_netbuf an{sizeof a, sizeof a, &a};
    char *text = ks_rpcb_taddr2uaddr(ks_getnetconfigent("tcp"), &an);
    EXPECT_STREQ(text, "127.0.0.1.8.1");
    ks_netbuf *back = ks_rpcb_uaddr2taddr(ks_getnetconfigent("tcp"), text);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->len, sizeof a);
    EXPECT_EQ(memcmp(back->buf, &a, sizeof a), 0);
    free(text);
    // The buffer is a separate allocation from the netbuf, so each is freed.
    free(back->buf);
    free(back);

    time_t now = 0;
    // A remote time query picks its transport from NETPATH. Without it the query fails, as the
    // check after unsetenv shows, while a null host works even then.
    setenv("NETPATH", "tcp", 1);
    ASSERT_TRUE(ks_rpcb_gettime("127.0.0.1", &now));
    EXPECT_LE(std::abs(now - time(nullptr)), 5);
    unsetenv("NETPATH");
    EXPECT_FALSE(ks_rpcb_gettime("127.0.0.1", &now)) << "no netpath entry";
    ASSERT_TRUE(ks_rpcb_gettime(nullptr, &now));

    // Plays the called procedure inside the simulator. The arguments arrive as raw XDR, two
    // big-endian words, so they are swapped before adding and the sum is swapped back; returning
    // false refuses the call.
    rpcbind_sim::set_callit_handler([](uint32_t, uint32_t, uint32_t proc, const std::string &args, std::string *res) {
        if (proc != PROC_ADD || args.size() != 8)
            return false;
        int32_t w[2];
        memcpy(w, args.data(), 8);
        int32_t sum = htonl(static_cast<uint32_t>(static_cast<int32_t>(ntohl(w[0])) + static_cast<int32_t>(ntohl(w[1]))));
        res->assign(reinterpret_cast<char *>(&sum), 4);
        return true;
    });
    pair_args p{30, 12};
    int sum = 0;
    sockaddr_storage where{};
    ks_netbuf wn{sizeof where, 0, &where};
    ASSERT_EQ(ks_rpcb_rmtcall(ks_getnetconfigent("udp"), "127.0.0.1", PROG, VERS, PROC_ADD, (xdrproc_t)xdr_pair, &p,
                              (xdrproc_t)xdr_int, &sum, seconds(10), &wn),
              KS_RPC_SUCCESS);
    EXPECT_EQ(sum, 42);
    // The address returned is that of the registered server, although the request itself went to
    // the binder.
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in *>(&where)->sin_port), udp_port_);

    EXPECT_TRUE(ks_rpcb_unset(PROG, VERS, ks_getnetconfigent("udp")));
    // Only the udp entry was removed, and the same lookup that succeeded above now reports the
    // program as unregistered.
    EXPECT_FALSE(ks_rpcb_getaddr(PROG, VERS, ks_getnetconfigent("udp"), &got, "127.0.0.1"));
    EXPECT_EQ(ks_rpc_get_createerr()->cf_stat, KS_RPC_PROGNOTREGISTERED);
}

TEST_F(Binder, VersionFourFallsBackToThree)
{
    register_both();
    // From here on the simulator no longer serves version 4, so the client has to retry with an
    // older one.
    rpcbind_sim::drop_version4();
    size_t before = rpcbind_sim::calls().size();
    // The tcp6 entry is not "inet": no port mapper, straight to GETADDR.
    rpcbind_sim::add({PROG, 7, "tcp6", "::1.8.1", ""});
    ks_rpcblist *maps = ks_rpcb_getmaps(ks_getnetconfigent("tcp"), "127.0.0.1");
    EXPECT_NE(maps, nullptr);
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_ks_rpcblist_ptr), reinterpret_cast<char *>(&maps));
    auto calls = rpcbind_sim::calls();
    ASSERT_GT(calls.size(), before);
    // Calls are logged as version and procedure; the last one must be the version 3 DUMP that
    // produced the list.
    EXPECT_EQ(calls.back(), (std::pair<uint32_t, uint32_t>{3, KS_RPCBPROC_DUMP}));
}

TEST_F(Binder, RegistrationNeedsEntryAndAddress)
{
    // The log length is compared at the end, since these errors have to be found before a request
    // is sent.
    size_t before = rpcbind_sim::calls().size();
    sockaddr_in t = loopback(tcp_port_);
    ks_netbuf tn{sizeof t, sizeof t, &t};
    EXPECT_FALSE(ks_rpcb_set(PROG, VERS, nullptr, &tn));
    EXPECT_EQ(ks_rpc_get_createerr()->cf_stat, KS_RPC_UNKNOWNPROTO);
    EXPECT_FALSE(ks_rpcb_set(PROG, VERS, ks_getnetconfigent("tcp"), nullptr));
    EXPECT_EQ(ks_rpc_get_createerr()->cf_stat, KS_RPC_UNKNOWNADDR);
    EXPECT_EQ(ks_rpcb_taddr2uaddr(nullptr, &tn), nullptr);
    EXPECT_EQ(ks_rpc_get_createerr()->cf_stat, KS_RPC_UNKNOWNPROTO);
    EXPECT_EQ(rpcbind_sim::calls().size(), before) << "nothing was sent";
}

TEST_F(Binder, SeventhHostDropsTheOldest)
{
    ks_netconfig *udp = ks_getnetconfigent("udp");
    // Seven spellings of the loopback address: seven (host, netid) pairs.
    for (const char *host : {"127.0.0.1", "127.1", "127.0.1", "2130706433", "0x7f000001", "0177.0.0.1", "localhost"}) {
        ks_rpcblist *maps = ks_rpcb_getmaps(udp, host);
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_ks_rpcblist_ptr), reinterpret_cast<char *>(&maps));
    }
    EXPECT_EQ(ks_rpcb_cache_count(), 6);
    EXPECT_FALSE(ks_rpcb_cache_has("127.0.0.1", "udp"));
    EXPECT_TRUE(ks_rpcb_cache_has("127.1", "udp"));
    EXPECT_TRUE(ks_rpcb_cache_has("localhost", "udp"));
}

TEST_F(Binder, ClientCreationThroughTheBinder)
{
    register_both();
    for (const char *type : {"tcp", "udp"}) {
        ks_client *cl = ks_clnt_create("127.0.0.1", PROG, VERS, type);
        ASSERT_NE(cl, nullptr) << type;
        EXPECT_STREQ(cl->cl_netid, type);
        pair_args p{2, 3};
        int sum = 0;
        EXPECT_EQ(KS_CLNT_CALL(cl, PROC_ADD, xdr_pair, &p, xdr_int, &sum, seconds(10)), KS_RPC_SUCCESS);
        EXPECT_EQ(sum, 5);
        KS_CLNT_DESTROY(cl);
    }
    EXPECT_EQ(ks_clnt_create("127.0.0.1", PROG + 5, VERS, "tcp"), nullptr);
    EXPECT_EQ(ks_rpc_get_createerr()->cf_stat, KS_RPC_PROGNOTREGISTERED);
    // "visible" is a valid type that selects no transport and "bogus" is no type; both end in the
    // same error.
    EXPECT_EQ(ks_clnt_create("127.0.0.1", PROG, VERS, "visible"), nullptr);
    EXPECT_EQ(ks_rpc_get_createerr()->cf_stat, KS_RPC_UNKNOWNPROTO);
    EXPECT_EQ(ks_clnt_create("127.0.0.1", PROG, VERS, "bogus"), nullptr);
    EXPECT_EQ(ks_rpc_get_createerr()->cf_stat, KS_RPC_UNKNOWNPROTO);

    // Versions 1..5 asked of a server of version 1 only.
    rpcbind_sim::add({PROG, 5, "tcp", uaddr_of(tcp_port_), ""});
    uint32_t vers = 0;
    ks_client *cl = ks_clnt_create_vers("127.0.0.1", PROG, &vers, 1, 5, "tcp");
    ASSERT_NE(cl, nullptr);
    EXPECT_EQ(vers, 1u);
    KS_CLNT_DESTROY(cl);

    // The simple call keeps its client between calls.
    int sum = 0;
    pair_args p{1, 1};
    ASSERT_EQ(ks_rpc_call("127.0.0.1", PROG, VERS, PROC_ADD, (xdrproc_t)xdr_pair, &p, (xdrproc_t)xdr_int, &sum, "udp"),
              KS_RPC_SUCCESS);
    // Taken after the first call, which may have had to ask the binder. ks_callrpc names no
    // transport, so an unchanged count means that it found the udp client left by ks_rpc_call.
    size_t binder_calls = rpcbind_sim::calls().size();
    ASSERT_EQ(ks_callrpc("127.0.0.1", PROG, VERS, PROC_ADD, (xdrproc_t)xdr_pair, &p, (xdrproc_t)xdr_int, &sum),
              KS_RPC_SUCCESS);
    EXPECT_EQ(sum, 2);
    EXPECT_EQ(rpcbind_sim::calls().size(), binder_calls) << "the cached client was reused";
}

std::atomic<int> g_metered{0};
// Counts reports for PROG alone, so that clients made internally for the binder's own program do
// not disturb the total.
void meter(uint32_t prog, uint32_t, ks_client *cl)
{
    if (prog == PROG && cl != nullptr)
        ++g_metered;
}

TEST_F(Binder, CompatibilityConstructors)
{
    register_both();
    ks_client_metering_enable(meter, meter);
    // Port 0 asks the constructor to find the port and store it in sin; a socket of -1 asks it to
    // open one and store the descriptor.
    sockaddr_in sin = loopback(0);
    int sock = -1;
    ks_client *cl = ks_clnttcp_create(&sin, PROG, VERS, &sock, 0, 0);
    ASSERT_NE(cl, nullptr);
    EXPECT_GE(sock, 0);
    EXPECT_EQ(ntohs(sin.sin_port), tcp_port_) << "found through the port mapper";
    pair_args p{4, 4};
    int sum = 0;
    EXPECT_EQ(KS_CLNT_CALL(cl, PROC_ADD, xdr_pair, &p, xdr_int, &sum, seconds(10)), KS_RPC_SUCCESS);
    KS_CLNT_DESTROY(cl);

    sockaddr_in u = loopback(udp_port_);
    // Still holds the descriptor of the destroyed client, so it is set back to ask for a new
    // socket.
    sock = -1;
    cl = ks_clntudp_create_sockaddr(reinterpret_cast<sockaddr *>(&u), PROG, VERS, seconds(1), &sock);
    ASSERT_NE(cl, nullptr);
    EXPECT_EQ(KS_CLNT_CALL(cl, PROC_ADD, xdr_pair, &p, xdr_int, &sum, seconds(10)), KS_RPC_SUCCESS);
    EXPECT_EQ(sum, 8);
    KS_CLNT_DESTROY(cl);
    // Two clients of PROG were created and destroyed since metering was enabled, and the two hooks
    // together reported 2.
    EXPECT_EQ(g_metered.load(), 2);
    // The hooks are global and would go on counting clients of later tests.
    ks_client_metering_disable();

    sockaddr bogus{};
    bogus.sa_family = AF_UNIX;
    sock = -1;
    EXPECT_EQ(ks_clnttcp_create_sockaddr(&bogus, PROG, VERS, &sock, 0, 0), nullptr);
    EXPECT_EQ(ks_rpc_get_createerr()->cf_stat, KS_RPC_UNKNOWNADDR);
    // Port zero in an IPv6 address gives no client and EINVAL, unlike the IPv4 port zero above,
    // which led to a lookup.
    sockaddr_in6 six{};
    six.sin6_family = AF_INET6;
    EXPECT_EQ(ks_clnttcp_create_sockaddr(reinterpret_cast<sockaddr *>(&six), PROG, VERS, &sock, 0, 0), nullptr);
    EXPECT_EQ(ks_rpc_get_createerr()->cf_error.re_errno, EINVAL);

    sockaddr_in pm = loopback(0);
    // Zero is the failure value; the reason is in the create error.
    EXPECT_EQ(ks_pmap_getport(&pm, PROG, 9, IPPROTO_TCP), 0);
    EXPECT_EQ(ks_rpc_get_createerr()->cf_stat, KS_RPC_PROGNOTREGISTERED);
    EXPECT_EQ(ks_pmap_getport(&pm, PROG, VERS, IPPROTO_UDP), udp_port_);
    // The port is delivered by the return value alone, in host byte order, and the caller's
    // address still has port zero afterwards.
    EXPECT_EQ(pm.sin_port, 0);
}

} // namespace
