// The view root stays the directory the view first found there: a root
// that is a link then keeps working; the root moved aside and a link to an
// outside tree put in its place refuses Checkout, Hijack and Checkin with a
// status naming the root, and nothing outside is made, changed, read into
// the cache or removed. On a served view of the fixture model.
#include "checkin_checkout_fixture.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "odfs/tarn_agent/TNAgent_View_Path.h"
#include "sim/client_sim.h"

namespace clientops_test
{
namespace
{

namespace fs = std::filesystem;

const char kOutsideBytes[] = "OUTSIDE bytes, never the view's\n";

class ViewRoot : public CheckinCheckout
{
  protected:
    std::string src() const
    {
        return alpha().tag + "/src";
    }
};

TEST_F(ViewRoot, ARootReplacedByALinkAfterTheStartIsRefused)
{
    const std::string replica = alpha().replica;
    struct Op {
        const char *name;
        // An outside file of the same name (what a Checkin would read);
        // else only its directory (where a copy would be made).
        bool outside_file;
        // The request for file leaf (version n at the server); *bytes: what
        // the view's file holds after a success.
        std::function<void(const std::string &leaf, unsigned n, std::string *xml, std::string *bytes)> prepare;
    };
    const Op ops[] = {
        {"Checkout", false,
         [&](const std::string &leaf, unsigned n, std::string *xml, std::string *bytes) {
             const std::string co = new_oid(n + 1);
             server().edit_model([&](korvid_sim::SimViewModel &m) {
                 m.change_object(m.dir_of_path(src()), leaf, [&](korvid_sim::SimEntry &e) {
                     e.obj.oid = co;
                     e.obj.checked_out = true;
                 });
             });
             *xml = checkout_xml(src() + "/" + leaf, replica, co);
             *bytes = korvid_sim::sim_cltxt_bytes(co, 40 + n);
         }},
        {"Hijack", false,
         [&](const std::string &leaf, unsigned n, std::string *xml, std::string *bytes) {
             driver_knows(1, new_oid(n), new_oid(n + 5));
             *xml = korvid_sim::client_hijack_xml("56", src() + "/" + leaf);
             *bytes = korvid_sim::sim_cltxt_bytes(new_oid(n), 40 + n);
         }},
        {"Checkin", true,
         [&](const std::string &leaf, unsigned n, std::string *xml, std::string *bytes) {
             write_view_file(src() + "/" + leaf, "checked in\n");
             const std::string v = new_oid(n + 1);
             server_checks_in(server().model().dir_of_path(src()), leaf, v, "checked in\n");
             *xml = checkin_xml(src() + "/" + leaf, replica, v);
             *bytes = ""; // checked in, the view's file goes
         }},
    };
    // The root the driver presents is a link to the real tree before the
    // first operation: it is held as that tree.
    const std::string real = path("realroot");
    fs::rename(view_root(), real);
    ASSERT_EQ(::symlink(real.c_str(), view_root().c_str()), 0);
    const std::string outside = path("outside");
    unsigned n = 200;
    server().edit_model([&](korvid_sim::SimViewModel &m) {
        for (unsigned i = 0; i < 2 * std::size(ops); ++i, n += 10)
            m.add_object(m.dir_of_path(src()), korvid_sim::SimViewModel::file("f" + std::to_string(n) + ".c",
                                                                              new_oid(n), new_oid(n + 5), 40 + n));
    });
    fs::create_directories(in_view(src()));
    settle(src());
    n = 200;
    for (const Op &op : ops) {
        SCOPED_TRACE(op.name);
        // Through the root as the view first found it: the operation works.
        std::string leaf = "f" + std::to_string(n) + ".c";
        settle(src(), leaf);
        std::string xml, bytes;
        op.prepare(leaf, n, &xml, &bytes);
        ASSERT_FALSE(HasFatalFailure());
        Reply reply = run_op(xml);
        EXPECT_EQ(reply.status(), 0) << last_response();
        EXPECT_EQ(read(real + src() + "/" + leaf), bytes);
        n += 10;

        // The root's name now leads to an outside tree holding the same
        // names: refused, naming the root; the outside tree as it was.
        leaf = "f" + std::to_string(n) + ".c";
        settle(src(), leaf);
        op.prepare(leaf, n, &xml, &bytes);
        ASSERT_FALSE(HasFatalFailure());
        fs::create_directories(outside + src());
        if (op.outside_file)
            korvid_test::write_file(outside + src() + "/" + leaf, kOutsideBytes);
        ASSERT_EQ(::unlink(view_root().c_str()), 0);
        ASSERT_EQ(::symlink(outside.c_str(), view_root().c_str()), 0);
        const auto before = dir_state(outside + src());
        reply = run_op(xml);
        EXPECT_EQ(reply.status(), 20001) << last_response();
        EXPECT_NE(reply.message.find("(\"" + view_root() + "\")"), std::string::npos) << last_response();
        EXPECT_EQ(dir_state(outside + src()), before);
        EXPECT_EQ(files_holding(cache_dir(), kOutsideBytes), "");
        ASSERT_EQ(::unlink(view_root().c_str()), 0);
        ASSERT_EQ(::symlink(real.c_str(), view_root().c_str()), 0);
        n += 10;
    }
}

// What the step hook does at the cache read of a Checkout, once.
std::function<void()> g_at_cache_read;

void run_at_cache_read(const char *step, int)
{
    if (std::string(step) == "cache_read" && g_at_cache_read) {
        std::function<void()> act = std::move(g_at_cache_read);
        g_at_cache_read = nullptr;
        act();
    }
}

// The VOB's cache directory replaced by a link to an outside directory
// holding a file at the version's place, after the version was fetched
// and before Checkout reads it: the Checkout is refused and the outside
// bytes never reach the view.
TEST_F(ViewRoot, ACheckoutNeverReadsItsVersionThroughALinkInTheCache)
{
    const std::string leaf = "f150.c";
    server().edit_model([&](korvid_sim::SimViewModel &m) {
        m.add_object(m.dir_of_path(src()), korvid_sim::SimViewModel::file(leaf, new_oid(150), new_oid(155), 40));
    });
    fs::create_directories(in_view(src()));
    settle(src(), leaf);
    const std::string co = new_oid(151);
    server().edit_model([&](korvid_sim::SimViewModel &m) {
        m.change_object(m.dir_of_path(src()), leaf, [&](korvid_sim::SimEntry &e) {
            e.obj.oid = co;
            e.obj.checked_out = true;
        });
    });
    bool there = false;
    const std::string cached = cache_file(co, &there);
    char vob_text[TBS_UUID_DSTR_SIZE];
    tbs_uuid_t vob;
    ASSERT_EQ(tbs_str_to_uuid(alpha().replica.c_str(), &vob), 0);
    const std::string vob_dir = cache_dir() + "/.c/" + tbs_uuid_to_dstr(&vob, vob_text);
    ASSERT_EQ(cached.compare(0, vob_dir.size(), vob_dir), 0) << cached;
    const std::string outside = path("outside");
    const std::string planted = outside + cached.substr(vob_dir.size());
    fs::create_directories(fs::path(planted).parent_path());
    korvid_test::write_file(planted, kOutsideBytes);
    g_at_cache_read = [&] {
        fs::rename(vob_dir, vob_dir + ".real");
        ASSERT_EQ(::symlink(outside.c_str(), vob_dir.c_str()), 0);
    };
    TNAgent_View_Path::set_step_hook(run_at_cache_read);
    Reply reply = run_op(checkout_xml(src() + "/" + leaf, alpha().replica, co));
    TNAgent_View_Path::set_step_hook(nullptr);
    EXPECT_FALSE(g_at_cache_read) << "the cache read was not reached: " << last_response();
    EXPECT_EQ(reply.status(), 20001) << last_response();
    EXPECT_EQ(files_holding(in_view(src()), kOutsideBytes), "");
    EXPECT_EQ(korvid_test::read_file(planted), kOutsideBytes);
}

} // namespace
} // namespace clientops_test
