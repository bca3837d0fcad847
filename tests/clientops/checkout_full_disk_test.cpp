// Checkout when the view's disk is full: the view directory that receives
// the checked-out copy is a small tmpfs filled up (the test skips where no
// tmpfs can be mounted). A failed copy leaves neither a file nor a
// checkout in the view, and the checkout retried once there is room works.
#include "checkin_checkout_fixture.h"

#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ns/ns_rpc.h"

namespace clientops_test
{
namespace
{

class CheckoutFullDisk : public CheckinCheckout
{
  protected:
    // A tmpfs on the view directory dir (false: skipped, with the reason).
    bool mount_full(const std::string &dir)
    {
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(in_view(dir)).parent_path(), ec);
        disk_.reset(new korvid_test::ScopedTmpfs(in_view(dir), 256 * 1024));
        return disk_->ok();
    }

    // The names in a view directory, the filler aside.
    std::vector<std::string> names_in(const std::string &dir)
    {
        std::vector<std::string> out;
        for (const auto &e : std::filesystem::directory_iterator(in_view(dir))) {
            const std::string n = e.path().filename().string();
            if (n != ".filler")
                out.push_back(n);
        }
        return out;
    }

    // The server's side of a checkout of name in view directory dir.
    std::string server_checks_out(const std::string &dir, const std::string &name, unsigned n)
    {
        const std::string co = new_oid(n);
        server().edit_model([&](korvid_sim::SimViewModel &m) {
            m.change_object(m.dir_of_path(dir), name, [&](korvid_sim::SimEntry &e) {
                e.obj.oid = co;
                e.obj.checked_out = true;
                size_ = e.obj.size;
            });
        });
        return co;
    }

    std::string is_checked_out(const std::string &p)
    {
        Reply md = run_op(korvid_sim::client_getmetadata_xml("5", p));
        EXPECT_EQ(md.status(), 0) << last_response();
        return md.child("is-checked-out");
    }

    // Whether the view lists view path p (its tag without the slash) as hijacked.
    static bool is_hijacked(std::string p)
    {
        p.erase(0, p.find_first_not_of('/'));
        std::vector<std::string> hijacks;
        EXPECT_EQ(ns_view_get_hijacks(&hijacks), 0);
        for (const std::string &h : hijacks)
            if (h.size() >= p.size() && h.compare(h.size() - p.size(), p.size(), p) == 0)
                return true;
        return false;
    }

    std::unique_ptr<korvid_test::ScopedTmpfs> disk_;
    uint64_t size_ = 0;
};

// The copy meets a full disk: 20001 naming the file and the reason; no
// file (whole or partial) is left in the directory and the view does not
// show the file checked out. With room again the same checkout works.
TEST_F(CheckoutFullDisk, AFailedCopyLeavesNothingAndTheRetryWorks)
{
    const std::string dir = alpha().tag + "/src";
    const std::string p = dir + "/main.c";
    settle(dir, "main.c");
    if (!mount_full(dir))
        GTEST_SKIP() << disk_->why();
    const std::string co = server_checks_out(dir, "main.c", 60);
    ASSERT_GT(size_, 0u);
    ASSERT_TRUE(disk_->fill_to(0));

    Reply full = run_op(checkout_xml(p, alpha().replica, co));
    EXPECT_EQ(full.status(), 20001) << last_response();
    EXPECT_EQ(full.message.find("Unable to replace \"" + in_view(p) + "\""), 0u) << last_response();
    EXPECT_NE(full.message.find("No space left on device"), std::string::npos) << last_response();
    EXPECT_TRUE(names_in(dir).empty()) << names_in(dir)[0];
    EXPECT_EQ(is_checked_out(p), "false");

    disk_->free_space();
    Reply retry = run_op(checkout_xml(p, alpha().replica, co));
    ASSERT_EQ(retry.status(), 0) << last_response();
    EXPECT_EQ(read(in_view(p)), korvid_sim::sim_cltxt_bytes(co, size_));
    struct stat st;
    ASSERT_EQ(::lstat(in_view(p).c_str(), &st), 0);
    EXPECT_NE(st.st_mode & S_IWUSR, 0u);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"main.c"});
    EXPECT_EQ(is_checked_out(p), "true");
}

// A hijacked file checked out without preserve-hijack on a full disk: the
// copy fails before anything changes, so the user's file and its hijack
// mark stay; with room again the checkout replaces it.
TEST_F(CheckoutFullDisk, AHijackedFileStaysMarkedWhenTheCopyFails)
{
    const std::string dir = alpha().tag + "/src";
    const std::string p = dir + "/main.c";
    view_fhandle_t dir_fh;
    resolve(dir, &dir_fh);
    const view_vstat_t vs = settle(dir, "main.c");
    if (!mount_full(dir))
        GTEST_SKIP() << disk_->why();
    ASSERT_EQ(ns_hijack_by_fh(&dir_fh, "main.c", &vs), 0);
    write_view_file(p, "the user's hijacked bytes");
    ASSERT_FALSE(HasFatalFailure());
    const std::string co = server_checks_out(dir, "main.c", 61);
    ASSERT_TRUE(disk_->fill_to(0));

    Reply full = run_op(checkout_xml(p, alpha().replica, co));
    EXPECT_EQ(full.status(), 20001) << last_response();
    EXPECT_NE(full.message.find("No space left on device"), std::string::npos) << last_response();
    EXPECT_EQ(read(in_view(p)), "the user's hijacked bytes");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"main.c"});
    EXPECT_TRUE(is_hijacked(p));

    disk_->free_space();
    Reply retry = run_op(checkout_xml(p, alpha().replica, co));
    ASSERT_EQ(retry.status(), 0) << last_response();
    EXPECT_EQ(read(in_view(p)), korvid_sim::sim_cltxt_bytes(co, size_));
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"main.c"});
    EXPECT_FALSE(is_hijacked(p));
}

} // namespace
} // namespace clientops_test
