// The simulated server's share of the client tools: checkouts, checkins and
// cancelled checkouts (files, directories, a VOB root), new elements with and
// without their parents, moved, removed and merged names; what each leaves in
// the model, the cleartext it serves and the request it records.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sim/remote_sim.h"
#include "sim/sim_small_model.h"
#include "support/test_support.h"

using korvid_sim::SimEntry;
using korvid_sim::SimMkelem;
using korvid_sim::SimViewModel;

namespace {

using namespace sim_small;

// Looks a name up by its directory's oid and returns the entry as m.resolved gives it. The find
// runs on a copy so that m can stay const, and e points into that copy, so it is used before the
// copy goes. A name that is not there gives a default SimEntry, so the caller's field checks have
// to tell the difference.
SimEntry entry(const SimViewModel &m, const std::string &dir, const std::string &name)
{
    SimViewModel copy = m;
    const SimEntry *e = copy.find(dir, name);
    return e ? m.resolved(dir, *e) : SimEntry();
}

std::string cltxt(const SimViewModel &m, const std::string &oid)
{
    korvid_sim::RemoteReply r = korvid_sim::sim_model_cltxt(m, "/cltxt/" + oid);
    return r.http_status == 200 && r.parts.size() == 1 ? r.parts[0].body : "<none>";
}

// Lists a directory's names in the order the model keeps them, so the tests check order as well as
// content. It takes a directory version oid, not a path; an oid without a listing gives an empty
// list, just like an empty directory.
std::vector<std::string> names(const SimViewModel &m, const std::string &dir)
{
    std::vector<std::string> out;
    auto it = m.dirs.find(dir);
    if (it != m.dirs.end())
        for (const SimEntry &e : it->second)
            out.push_back(e.name);
    return out;
}

// Walks one file through checkout, checkin and a cancelled checkout on a bare model. The steps
// build on each other: the cancel at the end must return to the version made by the checkin in the
// middle, not to kMain.
TEST(RemoteSimTools, FileCheckoutCheckinAndCancel)
{
    SimViewModel m = model();
    const std::string path = "/alpha/src/main.c";
    const std::string before = korvid_sim::sim_cltxt_bytes(kMain, 100);

    // The tool functions return the oid of the version now selected, or an empty string when they
    // refuse.
    const std::string co = korvid_sim::sim_checkout(m, path);
    ASSERT_FALSE(co.empty());
    EXPECT_NE(co, kMain);
    SimEntry e = entry(m, kSrc, "main.c");
    EXPECT_EQ(e.obj.oid, co);
    EXPECT_TRUE(e.obj.checked_out);
    EXPECT_EQ(e.elem.oid, kMainElem);
    EXPECT_EQ(e.version, "/main/CHECKEDOUT");
    // The new version has its own oid, yet it must serve the bytes made for kMain, so the text has
    // to be carried over from the predecessor.
    EXPECT_EQ(cltxt(m, co), before) << "the checked-out version starts as its predecessor";
    EXPECT_EQ(korvid_sim::sim_checkout(m, path), "") << "checked out already";
    EXPECT_EQ(names(m, kSrc), (std::vector<std::string>{"main.c", "util.h"}));

    // The server's metadata shows the checkout.
    korvid_sim::RemoteReply md = korvid_sim::sim_model_answer(
        m, "Tarn_QVel::lookup_rpc", std::string("VobUuid=") + kVob + "\nVersionOid=" + kSrc + "\nLeafName=main.c\n");
    EXPECT_EQ(md.status, 0);

    const std::string ci = korvid_sim::sim_checkin(m, path, "edited\n");
    ASSERT_FALSE(ci.empty());
    EXPECT_NE(ci, co);
    e = entry(m, kSrc, "main.c");
    EXPECT_EQ(e.obj.oid, ci);
    EXPECT_FALSE(e.obj.checked_out);
    EXPECT_EQ(e.version, "/main/2");
    // prev_version names what the entry held just before this change, which is the checkout, and
    // not the last version that was checked in.
    EXPECT_EQ(e.prev_version, "/main/CHECKEDOUT");
    // "edited\n" is six letters and a newline, so 7 bytes.
    EXPECT_EQ(e.obj.size, 7u);
    EXPECT_EQ(cltxt(m, ci), "edited\n");
    EXPECT_EQ(korvid_sim::sim_checkin(m, path, "again"), "") << "not checked out";
    EXPECT_EQ(korvid_sim::sim_cancel_checkout(m, path), "") << "not checked out";

    // Cancelled: the version checked in before is selected again.
    const uint32_t gn = m.server_gn;
    const std::string co2 = korvid_sim::sim_checkout(m, path);
    ASSERT_FALSE(co2.empty());
    EXPECT_EQ(cltxt(m, co2), "edited\n");
    // A cancel returns the oid that is selected again, here the one from the checkin above.
    EXPECT_EQ(korvid_sim::sim_cancel_checkout(m, path), ci);
    e = entry(m, kSrc, "main.c");
    EXPECT_EQ(e.obj.oid, ci);
    EXPECT_FALSE(e.obj.checked_out);
    EXPECT_EQ(e.version, "/main/2");
    // The checkout and its cancel each take one change number: from gn, the checkout makes gn + 1
    // and the cancel gn + 2. Undoing a checkout does not turn the counter back.
    EXPECT_EQ(m.server_gn, gn + 2);
    // No checkout may linger, neither the one that was checked in nor the one that was cancelled.
    EXPECT_TRUE(m.checkouts.empty());

    // Paths that name nothing.
    for (const char *bad : {"/alpha/src/none.c", "/beta/x", "/alpha/README/x"}) {
        // The paths fail in different places: a missing leaf, a first component other than /alpha,
        // and a name below README. The trace tells which one broke, as they share the same checks.
        SCOPED_TRACE(bad);
        EXPECT_EQ(korvid_sim::sim_checkout(m, bad), "");
        EXPECT_EQ(korvid_sim::sim_checkin(m, bad, "x"), "");
        EXPECT_EQ(korvid_sim::sim_cancel_checkout(m, bad), "");
    }
}

// Covers checkouts of directories, where the version oid is also the key of the listing, and of
// the VOB root, which has no parent directory entry and keeps its state in m.vobs.
TEST(RemoteSimTools, DirectoryAndVobRootCheckouts)
{
    SimViewModel m = model();
    const std::string co = korvid_sim::sim_checkout(m, "/alpha/src");
    ASSERT_FALSE(co.empty());
    EXPECT_EQ(m.dir_of_path("/alpha/src"), co);
    // The listing moves from the old oid to the new one, so a directory oid taken before a
    // checkout no longer finds it. Later steps must use co or ask dir_of_path again.
    EXPECT_EQ(m.dirs.count(kSrc), 0u);
    EXPECT_EQ(names(m, co), (std::vector<std::string>{"main.c", "util.h"}));
    // The children keep their oids under the new version.
    EXPECT_EQ(entry(m, co, "util.h").obj.oid, entry(model(), kSrc, "util.h").obj.oid);

    // A name made in the checked-out directory goes when the checkout is cancelled.
    ASSERT_FALSE(korvid_sim::sim_make_element(m, "/alpha/src/new.c").empty());
    EXPECT_EQ(names(m, co), (std::vector<std::string>{"main.c", "util.h", "new.c"}));
    // The cancel drops the listing under co and brings back the one under kSrc, without new.c.
    EXPECT_EQ(korvid_sim::sim_cancel_checkout(m, "/alpha/src"), kSrc);
    EXPECT_EQ(m.dir_of_path("/alpha/src"), kSrc);
    EXPECT_EQ(names(m, kSrc), (std::vector<std::string>{"main.c", "util.h"}));
    EXPECT_EQ(m.dirs.count(co), 0u);

    // Checked in: the names made stay, under a new version.
    ASSERT_FALSE(korvid_sim::sim_checkout(m, "/alpha/src").empty());
    ASSERT_FALSE(korvid_sim::sim_make_element(m, "/alpha/src/kept.c").empty());
    // The text argument has no use for a directory, so it is empty.
    const std::string ci = korvid_sim::sim_checkin(m, "/alpha/src", "");
    ASSERT_FALSE(ci.empty());
    EXPECT_EQ(m.dir_of_path("/alpha/src"), ci);
    EXPECT_FALSE(entry(m, kRoot, "src").obj.checked_out);
    // kept.c is there and new.c is not, so the cancelled checkout has left nothing behind for the
    // next one.
    EXPECT_EQ(names(m, ci), (std::vector<std::string>{"main.c", "util.h", "kept.c"}));

    // The VOB root.
    const std::string root_co = korvid_sim::sim_checkout(m, "/alpha");
    ASSERT_FALSE(root_co.empty());
    // The root's checkout flag is read from the VOB record, since no directory holds an entry for
    // it.
    EXPECT_TRUE(m.vobs[0].root.checked_out);
    EXPECT_EQ(m.dir_of_path("/alpha"), root_co);
    EXPECT_EQ(m.dir_of_path("/alpha/lib"), kLib) << "the root's names stay reachable";
    EXPECT_EQ(korvid_sim::sim_checkout(m, "/alpha"), "");
    const std::string root_ci = korvid_sim::sim_checkin(m, "/alpha", "");
    ASSERT_FALSE(root_ci.empty());
    EXPECT_FALSE(m.vobs[0].root.checked_out);
    EXPECT_EQ(m.vobs[0].root.oid, root_ci);
    EXPECT_EQ(m.dir_of_path("/alpha/lib"), kLib);
    ASSERT_FALSE(korvid_sim::sim_checkout(m, "/alpha").empty());
    EXPECT_EQ(korvid_sim::sim_cancel_checkout(m, "/alpha"), root_ci);
    // Cancelling the root's checkout goes back to root_ci and leaves src at the version checked in
    // earlier.
    EXPECT_EQ(m.dir_of_path("/alpha/src"), ci);
}

// Makes elements of each kind SimMkelem can ask for here: a file with bytes, one with missing
// parents, one left checked out, a directory and a link.
TEST(RemoteSimTools, MakeElements)
{
    SimViewModel m = model();
    SimMkelem file;
    file.bytes = "new bytes";
    EXPECT_EQ(korvid_sim::sim_make_element(m, "/alpha/a/b/c.txt", file), "") << "no parent, no make-path";
    // The refused call must not leave a half-made path; dir_of_path gives an empty string for a
    // directory that does not exist.
    EXPECT_EQ(m.dir_of_path("/alpha/a"), "");

    const SimEntry lib_before = entry(m, kRoot, "lib");
    const std::string oid = korvid_sim::sim_make_element(m, "/alpha/lib/new.c", file);
    ASSERT_FALSE(oid.empty());
    SimEntry e = entry(m, kLib, "new.c");
    EXPECT_EQ(e.obj.oid, oid);
    EXPECT_EQ(e.obj.type, 1u);
    EXPECT_EQ(e.obj.size, file.bytes.size());
    EXPECT_FALSE(e.obj.checked_out);
    EXPECT_EQ(cltxt(m, oid), file.bytes);
    // The counter is raised first and the entry stamped with the new value, so the newest element
    // carries the current server_gn.
    EXPECT_EQ(e.created_gn, m.server_gn);
    // The directory is bumped and keeps its listing under its oid.
    SimEntry lib = entry(m, kRoot, "lib");
    EXPECT_EQ(lib.obj.oid, kLib);
    // Adding a name counts as a change of the directory, seen in its entry in the root: same oid,
    // newer change number. A reader that compares only oids would miss it.
    EXPECT_EQ(lib.change_gn, m.server_gn);
    EXPECT_EQ(lib.prev_version, "/main/1") << "the version it had";
    EXPECT_NE(lib.change_gn, lib_before.change_gn);
    EXPECT_EQ(korvid_sim::sim_make_element(m, "/alpha/lib/new.c", file), "") << "the name exists";

    // Make-path: the missing parents become directory elements, the highest first.
    file.make_path = true;
    const uint32_t gn = m.server_gn;
    const std::string deep = korvid_sim::sim_make_element(m, "/alpha/a/b/c.txt", file);
    ASSERT_FALSE(deep.empty());
    const std::string a = m.dir_of_path("/alpha/a");
    const std::string b = m.dir_of_path("/alpha/a/b");
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    // Each parent takes its own change number, from the top down: if gn were 10, a would be
    // created at 11 and b at 12.
    EXPECT_EQ(entry(m, kRoot, "a").created_gn, gn + 1);
    EXPECT_EQ(entry(m, a, "b").created_gn, gn + 2);
    EXPECT_EQ(entry(m, b, "c.txt").obj.oid, deep);

    // Checked out, a directory, a link.
    SimMkelem co;
    co.checked_out = true;
    const std::string co_oid = korvid_sim::sim_make_element(m, "/alpha/lib/co.c", co);
    ASSERT_FALSE(co_oid.empty());
    EXPECT_TRUE(entry(m, kLib, "co.c").obj.checked_out);
    // An element made checked out has no numbered version yet, so its first checkin becomes
    // /main/1.
    EXPECT_FALSE(korvid_sim::sim_checkin(m, "/alpha/lib/co.c", "first").empty());
    EXPECT_EQ(entry(m, kLib, "co.c").version, "/main/1");
    SimMkelem dir;
    dir.dir = true;
    const std::string d = korvid_sim::sim_make_element(m, "/alpha/lib/sub", dir);
    EXPECT_EQ(m.dir_of_path("/alpha/lib/sub"), d);
    EXPECT_TRUE(names(m, d).empty());
    SimMkelem link;
    link.link_target = "../README";
    ASSERT_FALSE(korvid_sim::sim_make_element(m, "/alpha/lib/ln", link).empty());
    EXPECT_EQ(entry(m, kLib, "ln").obj.type, 5u);
    // The target is kept as the text that was given, not resolved to an oid or a full path.
    EXPECT_EQ(entry(m, kLib, "ln").obj.text, "../README");
}

// Name changes return the change number they took, or 0 when refused. Each step works on the names
// left by the one before, so their order matters.
TEST(RemoteSimTools, MoveRemoveAndMergeNames)
{
    SimViewModel m = model();
    const SimEntry util = entry(m, kSrc, "util.h");

    // Across directories: the object keeps its oids under its new name.
    const uint32_t gn = korvid_sim::sim_move_name(m, "/alpha/src/util.h", "/alpha/lib/util2.h");
    ASSERT_NE(gn, 0u);
    EXPECT_EQ(names(m, kSrc), (std::vector<std::string>{"main.c"}));
    SimEntry moved = entry(m, kLib, "util2.h");
    EXPECT_EQ(moved.obj.oid, util.obj.oid);
    EXPECT_EQ(moved.elem.oid, util.elem.oid);
    // One move is one change: the moved entry, the record of the old name and both directories all
    // carry the same number.
    EXPECT_EQ(moved.change_gn, gn);
    ASSERT_EQ(m.removed.size(), 1u);
    EXPECT_EQ(m.removed[0].name, "util.h");
    // A removed name is recorded with the oid of the directory it left, since the name alone does
    // not tell where it was.
    EXPECT_EQ(m.removed[0].dir, kSrc);
    EXPECT_EQ(m.removed[0].gn, gn);
    EXPECT_EQ(entry(m, kRoot, "src").change_gn, gn);
    EXPECT_EQ(entry(m, kRoot, "lib").change_gn, gn);

    // Within one directory.
    const uint32_t gn2 = korvid_sim::sim_move_name(m, "/alpha/lib/util2.h", "/alpha/lib/util3.h");
    ASSERT_NE(gn2, 0u);
    EXPECT_EQ(names(m, kLib), (std::vector<std::string>{"util3.h"}));
    EXPECT_EQ(entry(m, kLib, "util3.h").obj.oid, util.obj.oid);

    // Refused, nothing changed: an existing destination, a missing source or parent.
    const SimViewModel kept = m;
    EXPECT_EQ(korvid_sim::sim_move_name(m, "/alpha/src/main.c", "/alpha/lib/util3.h"), 0u);
    EXPECT_EQ(korvid_sim::sim_move_name(m, "/alpha/src/none.c", "/alpha/lib/x"), 0u);
    EXPECT_EQ(korvid_sim::sim_move_name(m, "/alpha/src/main.c", "/alpha/none/x"), 0u);
    EXPECT_EQ(korvid_sim::sim_remove_name(m, "/alpha/src/none.c"), 0u);
    EXPECT_EQ(names(m, kSrc), names(kept, kSrc));
    EXPECT_EQ(names(m, kLib), names(kept, kLib));
    // A refusal must not use up a change number either, or clients would see a change where there
    // is none.
    EXPECT_EQ(m.server_gn, kept.server_gn);

    const uint32_t gn3 = korvid_sim::sim_remove_name(m, "/alpha/README");
    ASSERT_NE(gn3, 0u);
    EXPECT_EQ(names(m, kRoot), (std::vector<std::string>{"src", "lib"}));
    EXPECT_EQ(m.removed.back().name, "README");

    // A merge adds and removes names in one change; a clash changes nothing.
    std::vector<SimEntry> add = {SimViewModel::file("merged.c", "", "", 3)};
    // main.c is still in src, so adding it again clashes.
    EXPECT_EQ(korvid_sim::sim_merge_into(m, "/alpha/src", {SimViewModel::file("main.c", "", "", 1)}), 0u);
    // merged.c could be added, but none.c cannot be removed, so the whole merge is refused. The
    // next call adds the same merged.c and would clash if this one had left it behind.
    EXPECT_EQ(korvid_sim::sim_merge_into(m, "/alpha/src", add, {"none.c"}), 0u);
    const uint32_t gn4 = korvid_sim::sim_merge_into(m, "/alpha/src", add, {"main.c"});
    ASSERT_NE(gn4, 0u);
    EXPECT_EQ(names(m, kSrc), (std::vector<std::string>{"merged.c"}));
    EXPECT_EQ(entry(m, kRoot, "src").change_gn, gn4);
}

// A directory the server moves takes the view's files below it along; when
// they cannot move, the model keeps the directory where it was.
TEST(RemoteSimTools, AMovedDirectoryTakesTheViewsFilesAlong)
{
    const std::string root = korvid_test::make_temp_dir("sim_view_root");
    korvid_sim::RemoteSim server;
    server.set_model(model());
    server.set_view_root(root);
    std::filesystem::create_directories(root + "/alpha/src");
    korvid_test::write_file(root + "/alpha/src/main.c", "the user's main.c\n");

    // The view has no lib directory on disk yet, so the move has to make the new parent before it
    // can bring main.c along.
    ASSERT_NE(server.move_name("/alpha/src", "/alpha/lib/src2"), 0u);
    EXPECT_FALSE(std::filesystem::exists(root + "/alpha/src"));
    EXPECT_EQ(korvid_test::read_file(root + "/alpha/lib/src2/main.c"), "the user's main.c\n");
    // Only the path changes; the directory keeps its version oid.
    EXPECT_EQ(server.model().dir_of_path("/alpha/lib/src2"), kSrc);

    // The view holds a file where the new name's parent must go.
    korvid_test::write_file(root + "/alpha/sub", "in the way\n");
    SimMkelem dir;
    dir.dir = true;
    // The model now has sub as a directory while the view has a plain file there. The model alone
    // would accept the next move, so its refusal comes from the files on disk.
    ASSERT_NE(server.make_element("/alpha/sub", dir), "");
    EXPECT_EQ(server.move_name("/alpha/lib/src2", "/alpha/sub/src3"), 0u);
    // Model and view must agree after the failure: the old path still resolves, the new one does
    // not, and the user's file is where it was.
    EXPECT_EQ(server.model().dir_of_path("/alpha/lib/src2"), kSrc);
    EXPECT_EQ(server.model().dir_of_path("/alpha/sub/src3"), "");
    EXPECT_EQ(korvid_test::read_file(root + "/alpha/lib/src2/main.c"), "the user's main.c\n");
    korvid_test::remove_tree(root);
}

// Calls the tools through the server instead of on a bare model, and checks that each call is
// recorded once under its rpc name.
TEST(RemoteSimTools, ServerRecordsEachToolCall)
{
    korvid_sim::RemoteSim server;
    server.set_model(model());
    const std::string co = server.checkout("/alpha/src/main.c");
    ASSERT_FALSE(co.empty());
    EXPECT_FALSE(server.checkin("/alpha/src/main.c", "x").empty());
    // Refused, as the checkin has ended the checkout, but still expected in the count below: a
    // request is recorded whatever its outcome.
    EXPECT_EQ(server.cancel_checkout("/alpha/src/main.c"), "");
    EXPECT_FALSE(server.make_element("/alpha/lib/n.c").empty());
    EXPECT_NE(server.move_name("/alpha/lib/n.c", "/alpha/src/n.c"), 0u);
    EXPECT_NE(server.remove_name("/alpha/src/n.c"), 0u);
    EXPECT_NE(server.merge_into("/alpha/lib", {SimViewModel::file("m.c", "", "", 1)}), 0u);
    for (const char *rpc : {"checkout", "checkin", "uncheckout", "mkelem", "move", "rmname", "merge"}) {
        SCOPED_TRACE(rpc);
        // The recorded names differ from the methods in places: cancel_checkout counts as
        // uncheckout, and remove_name as rmname.
        EXPECT_EQ(server.rpc_count(std::string("Tarn_QVel::") + rpc + "_rpc"), 1);
    }
    // Seven calls make seven requests, so set_model records none.
    ASSERT_EQ(server.requests().size(), 7u);
    EXPECT_EQ(server.requests()[0].form_field("rpcargs"), "Path=/alpha/src/main.c");
    // n.c was moved out to src and removed there, so only the merged name is left in lib.
    EXPECT_EQ(names(server.model(), kLib), (std::vector<std::string>{"m.c"}));
}

} // namespace
