// The removal of a user's file against a hostile user: a program that holds
// the file open for writing all through the operation, on a file the agent
// may not lease (another user's, with the agent short of the right to lease
// any file). Whatever the program writes once the operation is done is
// still in the view.
#include "checkin_keep_fixture.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

} // namespace
} // namespace clientops_test
