// The removal of a user's file against a hostile user: a program that holds
// the file open for writing all through the operation, on a file the agent
// may not lease (another user's, with the agent short of the right to lease
// any file), or on a file with a second name the user removes at the last
// instant; a program that reopens the file for writing through /proc while
// it is taken out; a writer that comes while the bytes are compared.
// Whatever a program writes is still in the view, or the reply says it may
// be in no file, and a writer waits for no more of the file to be read.
#include "checkin_keep_fixture.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ns/ns_rpc.h"

namespace clientops_test
{
namespace
{

// What a program that held the file open for appending writes after the
// operation is done.
const char kAppended[] = "appended by a program that held the file all along\n";

// The owner of the user's file: anyone but the agent's user.
const uid_t kOtherUser = 54321;

// Runs fn in a thread of its own whose effective capabilities lack
// CAP_LEASE (capabilities are a thread's own): there the agent leases only
// the files its file system user owns, as an agent that runs as a user of
// its own does. False when the right could not be dropped.
bool run_unable_to_lease(const std::function<void()> &fn)
{
    bool dropped = false;
    std::thread op([&] {
        struct __user_cap_header_struct hdr;
        std::memset(&hdr, 0, sizeof hdr);
        hdr.version = _LINUX_CAPABILITY_VERSION_3;
        struct __user_cap_data_struct data[2];
        std::memset(data, 0, sizeof data);
        if (::syscall(SYS_capget, &hdr, data) != 0)
            return;
        data[CAP_LEASE / 32].effective &= ~(1u << (CAP_LEASE % 32));
        if (::syscall(SYS_capset, &hdr, data) != 0)
            return;
        dropped = true;
        fn();
    });
    op.join();
    return dropped;
}

// The errno F_SETLEASE gives on full in such a thread (0: leased).
int lease_errno(const std::string &full)
{
    int err = -1;
    run_unable_to_lease([&] {
        const int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
        err = fd < 0 ? errno : ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0 ? 0 : errno;
        if (fd >= 0)
            ::close(fd);
    });
    return err;
}

class HostileRemover : public CheckinKeep
{
  protected:
    void add_elements()
    {
        CheckinKeep::add_elements();
        fs::create_directories(in_view(src()));
    }
};

// Checkin (with a new version or the null oid), Mkelem, and Checkout over a
// hijacked file, each on a file of another user's that a program holds open
// for appending all through the operation; the agent may not lease it. A
// lease the agent may take keeps such a file; one it may not take tells
// nothing of the writer, and the file is no safer to remove for that.
// Once the operation is done the program appends: those bytes are in the
// view (at the path, or kept beside it).
TEST_F(HostileRemover, AFileHeldForWritingThatTheAgentMayNotLeaseStaysInTheView)
{
    enum Kind { kIn, kInNull, kMk, kOutHijacked };
    struct Case {
        Kind kind;
        const char *name;
    };
    const Case cases[] = {{kIn, "Checkin"},
                          {kInNull, "Checkin with the null oid"},
                          {kMk, "Mkelem"},
                          {kOutHijacked, "Checkout over a hijacked file"}};
    add_elements();
    unsigned n = kFirst;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string p, ver, xml, before;
        if (c.kind == kOutHijacked) {
            const std::string name = "main.c";
            p = src() + "/" + name;
            view_fhandle_t dir_fh;
            resolve(src(), &dir_fh);
            const view_vstat_t vs = resolve(p);
            ASSERT_EQ(ns_hijack_by_fh(&dir_fh, name.c_str(), &vs), 0);
            const std::string co = new_oid(4 * kCases + n++); // none of the elements' oids
            server().edit_model([&](korvid_sim::SimViewModel &m) {
                m.change_object(m.dir_of_path(src()), name, [&](korvid_sim::SimEntry &e) {
                    e.obj.oid = co;
                    e.obj.checked_out = true;
                });
            });
            xml = checkout_xml(p, alpha().replica, co);
            before = "hijacked " + name + "\n";
        } else {
            const Op op = c.kind == kIn ? kCheckin : c.kind == kInNull ? kCheckinNull : kMkelem;
            xml = request(op, n++, &p, &ver);
            server_holds(ver, kRead);
            before = kRead;
        }
        const std::string full = in_view(p);
        write_view_file(p, before);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(::chown(full.c_str(), kOtherUser, kOtherUser), 0);
        const int refused = lease_errno(full);
        if (refused == -1)
            GTEST_SKIP() << "the right to lease cannot be dropped here";
        ASSERT_EQ(refused, EACCES) << "the agent may lease the file: " << std::strerror(refused);

        const int writer = ::open(full.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        Reply reply;
        ASSERT_TRUE(run_unable_to_lease([&] { reply = run_op(xml); }));
        const ssize_t len = static_cast<ssize_t>(sizeof kAppended - 1);
        EXPECT_EQ(::write(writer, kAppended, sizeof kAppended - 1), len);
        ::close(writer);

        EXPECT_NE(files_holding(in_view(src()), before + kAppended), "")
            << "the appended bytes are in no file of the view (reply " << reply.status()
            << "); at the path: \"" << (exists(full) ? read(full) : std::string("(gone)")) << "\"\n"
            << last_response();
        ::unlink(full.c_str());
    }
}

// The text that says a writer came while the file was taken out.
std::string writer_came_text(const std::string &full)
{
    return "A program opened \"" + full + "\" for writing while it was being taken out of the view";
}

// The bytes this thread has read so far (its "rchar").
long long thread_read_bytes()
{
    std::ifstream io("/proc/thread-self/io");
    std::string key;
    long long value = -1;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    return -1;
}

// A user's file with a second name, held open for writing by a program:
// in the instant before the unlink the user removes the other name and
// the program writes through its descriptor. The removal leases the file
// whatever names it has, so the program keeps it (the operation says the
// file was kept), and the bytes are in the view; at the least, the reply
// says they may be in no file. Checkin and Mkelem.
TEST_F(HostileRemover, AFileWithASecondNameIsLeasedBeforeItGoes)
{
    add_elements();
    unsigned n = kFirst;
    for (const Op op : {kCheckin, kMkelem}) {
        SCOPED_TRACE(op == kCheckin ? "Checkin" : "Mkelem");
        std::string p, ver;
        const std::string xml = request(op, n++, &p, &ver);
        const std::string full = in_view(p);
        const std::string other = full + ".other";
        write_view_file(p, kRead);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(::link(full.c_str(), other.c_str()), 0);
        const int held = ::open(full.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        const auto user_acts = [&] {
            EXPECT_EQ(::unlink(other.c_str()), 0);
            EXPECT_EQ(::pwrite(held, kInPlace, sizeof kInPlace - 1, 0), static_cast<ssize_t>(sizeof kInPlace - 1));
        };
        g_at_step = AtStep();
        g_at_step.step = "unlink";
        g_at_step.dir = in_view(src());
        g_at_step.act = user_acts;
        const Reply reply = run_op(xml);
        // Kept before the unlink: the user acts all the same.
        if (!g_at_step.done)
            user_acts();
        ::close(held);
        const bool said = reply.message.find(writer_came_text(full)) != std::string::npos;
        EXPECT_TRUE(said || files_holding(in_view(src()), kInPlace) != "")
            << "the bytes written are in no file, and the reply does not say so (reply " << reply.status() << ")\n"
            << last_response();
        if (!said)
            says_kept(op, reply, full);
        ::unlink(full.c_str());
        ::unlink(other.c_str());
        nothing_left();
    }
}

// A program holding the file read-only reopens it for writing through
// /proc while the removal holds its lease, in the instant before the
// unlink: its open waits for the lease (told here to come back), and once
// let in it writes into a file no name leads to. Linux cannot name that
// file again; the reply says a writer came, naming the file.
TEST_F(HostileRemover, AWriterReopeningThroughProcIsSaid)
{
    add_elements();
    std::string p, ver;
    const std::string xml = request(kCheckin, kFirst, &p, &ver);
    const std::string full = in_view(p);
    write_view_file(p, kRead);
    ASSERT_FALSE(HasFatalFailure());
    const int reader = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const std::string by_proc = "/proc/self/fd/" + std::to_string(reader);
    bool waited = false;
    g_at_step = AtStep();
    g_at_step.step = "unlink";
    g_at_step.dir = in_view(src());
    g_at_step.act = [&] {
        const int fd = ::open(by_proc.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_EQ(fd, -1) << "no lease held before the unlink";
        waited = fd < 0 && errno == EWOULDBLOCK;
        if (fd >= 0)
            ::close(fd);
    };
    const Reply reply = run_op(xml);
    ASSERT_TRUE(g_at_step.done) << "the unlink was not reached: " << last_response();
    EXPECT_TRUE(waited);
    // The writer comes back and writes: into no file.
    const int writer = ::open(by_proc.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(writer, 0) << "the lease is held still: " << std::strerror(errno);
    if (writer >= 0) {
        EXPECT_EQ(::write(writer, kInPlace, sizeof kInPlace - 1), static_cast<ssize_t>(sizeof kInPlace - 1));
        ::close(writer);
    }
    ::close(reader);
    EXPECT_FALSE(exists(full));
    EXPECT_EQ(reply.status(), 20001) << last_response();
    EXPECT_NE(reply.message.find(writer_came_text(full)), std::string::npos) << last_response();
    nothing_left();
}

// A writer's open that comes while the removal compares a large file with
// the server's version waits on the lease: the comparison stops there and
// the file is given back, unread further, so the writer waits no longer
// than it must. The file stays the user's, said kept.
TEST_F(HostileRemover, AWriterDuringTheComparisonGetsTheFileBackAtOnce)
{
    add_elements();
    std::string p, ver;
    const std::string xml = request(kCheckin, kFirst, &p, &ver);
    const std::string full = in_view(p);
    // Many pieces of the comparison's, the same bytes on both sides.
    std::string big(8 << 20, 'x');
    for (size_t i = 0; i < big.size(); i += 4096)
        big[i] = static_cast<char>('a' + i / 4096 % 26);
    server_checks_in(server().model().dir_of_path(src()), "f" + std::to_string(kFirst) + ".c", ver, big);
    write_view_file(p, big);
    ASSERT_FALSE(HasFatalFailure());
    long long read_before = -1;
    bool waited = false;
    g_at_step = AtStep();
    g_at_step.step = "remove_aside";
    g_at_step.dir = in_view(src());
    g_at_step.act = [&] {
        read_before = thread_read_bytes();
        std::string aside;
        for (const auto &e : fs::directory_iterator(in_view(src())))
            if (TNAgent_View_Path::is_aside_name(e.path().filename().string()))
                aside = e.path().string();
        const int fd = ::open(aside.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        waited = fd < 0 && errno == EWOULDBLOCK;
        if (fd >= 0)
            ::close(fd);
    };
    const Reply reply = run_op(xml);
    const long long read_after = thread_read_bytes();
    ASSERT_TRUE(g_at_step.done) << last_response();
    ASSERT_TRUE(waited) << "no lease held while the file was aside";
    ASSERT_GE(read_before, 0) << "no count of bytes read here";
    EXPECT_LT(read_after - read_before, static_cast<long long>(big.size()))
        << "the comparison read on while a writer waited";
    says_kept(kCheckin, reply, full);
    EXPECT_EQ(read(full), big);
    // The writer gets in at once.
    const int writer = ::open(full.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(writer, 0) << std::strerror(errno);
    if (writer >= 0)
        ::close(writer);
    nothing_left();
}

} // namespace
} // namespace clientops_test
