// The client operations' file steps in the view after the directory check:
// the directory swapped once for a link to an outside directory at each
// later step, a file put in the way of the copy's rename, and a file of the
// user's named like the agent's temporary files. On a served view of the
// fixture model.
#include "checkin_checkout_fixture.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ns/ns_rpc.h"
#include "odfs/tarn_agent/TNAgent_Cleartext.h"
#include "odfs/tarn_agent/TNAgent_LYRA_Ioctl.h"
#include "odfs/tarn_agent/TNAgent_Tmp_File.h"
#include "odfs/tarn_agent/TNAgent_Tmp_Record.h"
#include "odfs/tarn_agent/TNAgent_View_Path.h"
#include "sim/client_sim.h"
#include "view_step_hook.h"

namespace clientops_test
{
namespace
{

namespace fs = std::filesystem;

// The clean-up at the start of a view, with the view root held as the
// view holds it.
void clean_all_below(const std::string &storage, const std::string &view_root)
{
    const TNAgent_View_Path::Fd root(open(view_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    TNAgent_Tmp_Record::clean_all(storage, root.get(), view_root);
}

const char kOutsideBytes[] = "OUTSIDE bytes, never the view's\n";

// The names in dir, sorted.
std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class ViewFiles : public ViewFileSteps
{
  protected:
    // An outside tree of its own, beside outside(), for a storage's place.
    std::string tree_outside() const
    {
        return path("outside_tree");
    }
    std::string outside() const
    {
        return path("outside");
    }

    // Elements f<n>.c in src, loaded at the server as version new_oid(n),
    // for n = first, first + step, ... (count of them), before the view
    // lists src.
    void add_elements(unsigned first, unsigned step, unsigned count)
    {
        server().edit_model([&](korvid_sim::SimViewModel &m) {
            for (unsigned n = first; n < first + step * count; n += step)
                m.add_object(m.dir_of_path(src()), korvid_sim::SimViewModel::file("f" + std::to_string(n) + ".c",
                                                                                  new_oid(n), new_oid(n + 5), 40 + n));
        });
        settle(src());
    }

    // The server's side of a checkout of src/name: now version co.
    void server_checks_out(const std::string &name, const std::string &co)
    {
        server().edit_model([&](korvid_sim::SimViewModel &m) {
            m.change_object(m.dir_of_path(src()), name, [&](korvid_sim::SimEntry &e) {
                e.obj.oid = co;
                e.obj.checked_out = true;
            });
        });
    }

    bool hijacked(const std::string &name)
    {
        std::vector<std::string> hijacks;
        EXPECT_EQ(ns_view_get_hijacks(&hijacks), 0);
        return std::any_of(hijacks.begin(), hijacks.end(),
                           [&](const std::string &h) { return h.find("src/" + name) != std::string::npos; });
    }

    void hijack(const std::string &name, const std::string &bytes)
    {
        view_fhandle_t dir_fh;
        resolve(src(), &dir_fh);
        const view_vstat_t vs = resolve(src() + "/" + name);
        ASSERT_EQ(ns_hijack_by_fh(&dir_fh, name.c_str(), &vs), 0);
        write_view_file(src() + "/" + name, bytes);
    }
};

// One operation on a file of src, with the tool's server work and the
// user's file work before it: prepare returns the request and the bytes
// the view's file (or, with in_cache, the version's cache file) must hold
// when the operation succeeds.
struct OpCase {
    const char *name;
    std::function<void(const std::string &leaf, unsigned n, std::string *xml, std::string *bytes,
                       std::string *cached_oid)>
        prepare;
    std::vector<const char *> steps;
};

// The directory of the file swapped for a link to an outside directory,
// once, between the check and each later step of each operation: nothing
// outside is made, changed, read into the cache or removed. The operation
// either acts on the directory the check opened (its file lands there) or
// refuses with a status naming the path.
TEST_F(ViewFiles, ADirectorySwappedAfterTheCheckNeverReachesOutside)
{
    const std::string replica = alpha().replica;
    const OpCase ops[] = {
        {"Checkout",
         [&](const std::string &leaf, unsigned n, std::string *xml, std::string *bytes, std::string *) {
             const std::string co = new_oid(n + 1);
             server_checks_out(leaf, co);
             *xml = checkout_xml(src() + "/" + leaf, replica, co);
             *bytes = korvid_sim::sim_cltxt_bytes(co, 40 + n);
         },
         {"clean", "create", "copy", "place"}},
        {"CheckoutOfAHijackedFile",
         [&](const std::string &leaf, unsigned n, std::string *xml, std::string *bytes, std::string *) {
             hijack(leaf, "hijacked\n");
             const std::string co = new_oid(n + 1);
             server_checks_out(leaf, co);
             *xml = checkout_xml(src() + "/" + leaf, replica, co);
             *bytes = korvid_sim::sim_cltxt_bytes(co, 40 + n);
         },
         {"clean", "create", "copy", "place"}},
        {"Hijack",
         [&](const std::string &leaf, unsigned n, std::string *xml, std::string *bytes, std::string *) {
             driver_knows(1, new_oid(n), new_oid(n + 5));
             *xml = korvid_sim::client_hijack_xml("56", src() + "/" + leaf);
             *bytes = korvid_sim::sim_cltxt_bytes(new_oid(n), 40 + n);
         },
         {"clean", "create", "copy", "place"}},
        {"Checkin",
         [&](const std::string &leaf, unsigned n, std::string *xml, std::string *bytes, std::string *cached) {
             write_view_file(src() + "/" + leaf, "checked in\n");
             *cached = new_oid(n + 1);
             server_checks_in(server().model().dir_of_path(src()), leaf, *cached, "checked in\n");
             *xml = checkin_xml(src() + "/" + leaf, replica, *cached);
             *bytes = "checked in\n";
         },
         {"checked", "fetched", "remove", "leased"}},
        {"CheckinRetried",
         [&](const std::string &leaf, unsigned n, std::string *xml, std::string *bytes, std::string *cached) {
             // The version already cached: the view's file, which holds
             // the cached bytes, goes.
             *cached = new_oid(n + 1);
             tbs_uuid_t vob;
             ASSERT_EQ(tbs_str_to_uuid(replica.c_str(), &vob), 0);
             // The server's bytes of the version, cached before the retry.
             *bytes = korvid_sim::sim_cltxt_bytes(*cached, 40 + n);
             write_view_file(src() + "/" + leaf, *bytes);
             server_checks_in(server().model().dir_of_path(src()), leaf, *cached, *bytes);
             TNAgent_Cleartext fetch(vob, oid_from_text(*cached), cache_dir(), nullptr);
             ASSERT_EQ(fetch.getcleartext(nullptr), 0) << fetch.get_error_message();
             *xml = checkin_xml(src() + "/" + leaf, replica, *cached);
         },
         {"checked", "fetched"}},
        {"Mkelem",
         [&](const std::string &leaf, unsigned n, std::string *xml, std::string *bytes, std::string *cached) {
             // A new element made from the user's private file.
             const std::string p = src() + "/new" + leaf;
             write_view_file(p, "int made;\n");
             *cached = new_oid(n + 1);
             const std::string elem = new_oid(n + 2);
             server().edit_model([&](korvid_sim::SimViewModel &m) {
                 m.add_object(m.dir_of_path(src()), korvid_sim::SimViewModel::file("new" + leaf, *cached, elem, 10));
                 m.cltxt_data[*cached] = "int made;\n";
             });
             driver_knows(1, *cached, elem);
             *xml = korvid_sim::client_request_xml(
                 "Mkelem", "44",
                 text_element("path", p) + text_element("replica-uuid", replica) +
                     "<mkelem-flags make-path=\"false\" is-checked-out=\"false\" is-link=\"false\"/>" +
                     text_element("new-ver-oid", *cached));
             *bytes = "int made;\n";
         },
         {"checked", "fetched"}},
    };
    fs::create_directories(outside());
    const std::string dir = in_view(src());
    fs::create_directories(dir);
    const std::string link = dir + ".swap";
    ASSERT_EQ(::symlink(outside().c_str(), link.c_str()), 0);
    const auto swap = [&] {
        ASSERT_EQ(::renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0) << dir;
    };
    unsigned cases = 0;
    for (const OpCase &op : ops)
        cases += static_cast<unsigned>(op.steps.size());
    // Seven oids apart (a case uses n to n + 5), all below 256, the last
    // two hex digits of an oid the fixture makes.
    add_elements(100, 7, cases);
    unsigned n = 100;
    for (const OpCase &op : ops) {
        for (const char *step : op.steps) {
            SCOPED_TRACE(std::string(op.name) + " at " + step);
            const std::string leaf = "f" + std::to_string(n) + ".c";
            korvid_test::write_file(outside() + "/" + leaf, kOutsideBytes);
            korvid_test::write_file(outside() + "/new" + leaf, kOutsideBytes);
            settle(src(), leaf);
            std::string xml, bytes, cached_oid;
            op.prepare(leaf, n, &xml, &bytes, &cached_oid);
            ASSERT_FALSE(HasFatalFailure());
            const auto before = dir_state(outside());

            g_at_step = AtStep();
            g_at_step.step = step;
            g_at_step.dir = dir;
            g_at_step.act = swap;
            Reply reply = run_op(xml);
            EXPECT_TRUE(g_at_step.done) << "the step was not reached: " << last_response();
            if (g_at_step.done)
                swap(); // back
            ASSERT_FALSE(HasFatalFailure());

            EXPECT_EQ(dir_state(outside()), before);
            EXPECT_EQ(files_holding(cache_dir(), kOutsideBytes), "");
            if (reply.status() != 0) {
                EXPECT_NE(reply.message.find(src()), std::string::npos) << last_response();
            } else if (!cached_oid.empty()) {
                bool there = false;
                EXPECT_EQ(read(cache_file(cached_oid, &there)), bytes);
            } else {
                EXPECT_EQ(read(in_view(src() + "/" + leaf)), bytes);
            }
            n += 7;
        }
    }
}

// The view storage moved aside after the start and a link to an outside
// tree put in its place: a copy into the view (a Checkout of a hijacked
// file, which records its temporary names) neither reads nor removes
// records there nor writes its own there.
TEST_F(ViewFiles, AStorageReplacedByALinkIsNeverWrittenThrough)
{
    add_elements(100, 7, 2);
    fs::create_directories(in_view(src()));
    const std::string replica = alpha().replica;
    // Through the storage the view started with: the copy works.
    settle(src(), "f100.c");
    server_checks_out("f100.c", new_oid(101));
    Reply reply = run_op(checkout_xml(src() + "/f100.c", replica, new_oid(101)));
    ASSERT_EQ(reply.status(), 0) << last_response();

    settle(src(), "f107.c");
    hijack("f107.c", "hijacked\n");
    ASSERT_FALSE(HasFatalFailure());
    server_checks_out("f107.c", new_oid(108));
    const std::string real = storage() + ".real";
    fs::rename(storage(), real);
    fs::create_directories(tree_outside() + "/tmp_names");
    korvid_test::write_file(tree_outside() + "/tmp_names/r00001", "no record of the agent's\n");
    ASSERT_EQ(::symlink(tree_outside().c_str(), storage().c_str()), 0);
    const auto before = tree_state(tree_outside());
    reply = run_op(checkout_xml(src() + "/f107.c", replica, new_oid(108)));
    ASSERT_EQ(::unlink(storage().c_str()), 0);
    fs::rename(real, storage());
    EXPECT_EQ(tree_state(tree_outside()), before) << last_response();
    const std::string now = read(in_view(src() + "/f107.c"));
    EXPECT_TRUE(now == "hijacked\n" || (reply.status() == 0 && now == korvid_sim::sim_cltxt_bytes(new_oid(108), 147)))
        << now << last_response();
}

// A rename into place that fails after the copy was made (a file of the
// user's appeared at the path) leaves the view as it was: the checkout is
// not recorded (no invalidation reaches the driver), the user's file and a
// hijacked file's mark stay, and no temporary file is lef
TEST_F(ViewFiles, ACheckoutWhoseRenameFailsChangesNothing)
{
    const std::string leaf = "main.c";
    const std::string p = src() + "/" + leaf;
    view_fhandle_t dir_fh;
    const view_vstat_t dir_vs = resolve(src(), &dir_fh);
    settle(src(), leaf);
    const std::string co = new_oid(200);
    server_checks_out(leaf, co);
    const tbs_oid_t elem = resolve(p).elem_oid;
    const auto invalidations = [&] {
        return driver_invalidations(lyra(), TNA_INVAL_NAME, dir_vs.obj_oid) +
               driver_invalidations(lyra(), TNA_INVAL_OBJ, elem);
    };
    const int before = invalidations();

    fs::create_directories(in_view(src()));
    g_at_step.step = "place";
    g_at_step.dir = in_view(src());
    g_at_step.act = [&] { korvid_test::write_file(in_view(p), "the user's\n"); };
    Reply reply = run_op(checkout_xml(p, alpha().replica, co));
    EXPECT_TRUE(g_at_step.done);
    EXPECT_EQ(reply.status(), 20001) << last_response();
    EXPECT_EQ(reply.message.find("Unable to replace \"" + in_view(p) + "\""), 0u) << last_response();
    EXPECT_EQ(read(in_view(p)), "the user's\n");
    EXPECT_EQ(invalidations(), before);
    EXPECT_EQ(names_in(in_view(src())), std::vector<std::string>{leaf});
}

// A copy placed that the view then cannot record (the driver refuses the
// invalidation) is taken back, only it: the failed checkout leaves the path
// as it was, with nothing beside it: no file, or a hijacked file it
// replaced, with its bytes and its mark.
TEST_F(ViewFiles, ACheckoutTheViewCannotRecordTakesItsCopyBack)
{
    struct Case {
        const char *leaf;
        const char *hijacked; // the hijacked file's bytes, or none
        unsigned co;
    };
    const Case cases[] = {{"util.h", nullptr, 220}, {"main.c", "the user's hijacked bytes\n", 230}};
    fs::create_directories(in_view(src()));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.leaf);
        const std::string p = src() + "/" + c.leaf;
        settle(src(), c.leaf);
        if (c.hijacked != nullptr) {
            hijack(c.leaf, c.hijacked);
            ASSERT_FALSE(HasFatalFailure());
            ASSERT_TRUE(hijacked(c.leaf));
        }
        const std::string co = new_oid(c.co);
        server_checks_out(c.leaf, co);
        // From the rename on, so no background invalidation takes it first.
        g_at_step = AtStep();
        g_at_step.step = "place";
        g_at_step.dir = in_view(src());
        g_at_step.act = [&] { lyra().inject_status(5, 1011, 3); };

        Reply reply = run_op(checkout_xml(p, alpha().replica, co));
        EXPECT_TRUE(g_at_step.done);
        EXPECT_NE(reply.status(), 0) << last_response();
        if (c.hijacked == nullptr) {
            EXPECT_FALSE(exists(in_view(p)));
            EXPECT_EQ(names_in(in_view(src())), std::vector<std::string>{});
        } else {
            EXPECT_EQ(read(in_view(p)), c.hijacked);
            EXPECT_TRUE(hijacked(c.leaf));
            EXPECT_EQ(names_in(in_view(src())), std::vector<std::string>{c.leaf});
        }
    }
}

// A checkout of a hijacked file that the view cannot record, and whose
// hijacked file cannot go back to its path (a new file came there before
// the put-back, or replaced the placed copy before it was taken back): the
// hijacked bytes stay beside the path under "<leaf>.keep" (or ".keep.N",
// never over another file), which the reply names; the newer file stays
// too, and no temporary file is left.
TEST_F(ViewFiles, AHijackedFileThatCannotGoBackIsKeptBesideItsPath)
{
    struct Case {
        const char *leaf;
        const char *when; // the step at which the new file comes to the path
        bool by_rename;   // a save that renames over the path, or a new file
        bool user_keep;   // the user has a "<leaf>.keep" of their own already
        const char *kept_as;
        unsigned co;
    };
    const Case cases[] = {
        {"main.c", "place", false, false, "main.c.keep", 240},
        {"util.h", "take_back", true, true, "util.h.keep.1", 250},
    };
    fs::create_directories(in_view(src()));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.leaf);
        const std::string p = src() + "/" + c.leaf;
        settle(src(), c.leaf);
        hijack(c.leaf, "the user's hijacked bytes\n");
        ASSERT_FALSE(HasFatalFailure());
        if (c.user_keep)
            write_view_file(p + ".keep", "the user's own keep\n");
        const std::string co = new_oid(c.co);
        server_checks_out(c.leaf, co);
        const auto new_file = [&] {
            if (!c.by_rename) {
                korvid_test::write_file(in_view(p), "a newer file\n");
                return;
            }
            korvid_test::write_file(in_view(p) + ".saved", "a newer file\n");
            ASSERT_EQ(::rename((in_view(p) + ".saved").c_str(), in_view(p).c_str()), 0);
        };
        // The view refuses the record once the copy is in place; the new
        // file comes at the case's step after that.
        g_at_step = AtStep();
        g_at_step.step = "place";
        g_at_step.dir = in_view(src());
        bool refused = false;
        g_at_step.act = [&] {
            if (refused) {
                new_file();
                return;
            }
            refused = true;
            lyra().inject_status(5, 1011, 3);
            g_at_step.step = c.when;
            g_at_step.done = false;
        };

        Reply reply = run_op(checkout_xml(p, alpha().replica, co));
        EXPECT_TRUE(g_at_step.done) << "the new file never came: " << last_response();
        EXPECT_NE(reply.status(), 0) << last_response();
        EXPECT_EQ(read(in_view(p)), "a newer file\n");
        const std::string kept = in_view(src() + "/" + c.kept_as);
        EXPECT_EQ(read(kept), "the user's hijacked bytes\n");
        EXPECT_NE(reply.message.find("\"" + kept + "\""), std::string::npos) << last_response();
        if (c.user_keep) {
            EXPECT_EQ(read(in_view(p + ".keep")), "the user's own keep\n");
        }
        for (const std::string &name : names_in(in_view(src())))
            EXPECT_NE(name.rfind(".tna_copy", 0), 0u) << name;
    }
}

// A file of the user's named like the agent's temporary files (".tna_copy"
// and five digits), and no one's to hold, is the user's: the next copy into
// its directory leaves it alone.
TEST_F(ViewFiles, AUsersFileNamedLikeATemporaryFileStays)
{
    const std::string mine = src() + "/.tna_copy12345";
    write_view_file(mine, "notes\n");
    ASSERT_FALSE(HasFatalFailure());
    settle(src(), "main.c");
    const std::string co = new_oid(210);
    server_checks_out("main.c", co);

    Reply reply = run_op(checkout_xml(src() + "/main.c", alpha().replica, co));
    ASSERT_EQ(reply.status(), 0) << last_response();
    EXPECT_EQ(read(in_view(mine)), "notes\n");
}

// The records in a view storage (none when it has no records' directory).
std::vector<std::string> records_in(const std::string &storage)
{
    std::error_code ec;
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(storage + "/" + TNAgent_Tmp_Record::kDirName, ec))
        names.push_back(e.path().filename().string());
    return names;
}

// A view directory "view/src" below root and a view storage "storage"
// beside it, for the temporary files' tests.
struct TmpPlace {
    explicit TmpPlace(const std::string &r)
        : root(r), storage(r + "/storage"), view(r + "/view"), dir(r + "/view/src")
    {
        fs::create_directories(storage);
        fs::create_directories(dir);
        dirfd = TNAgent_View_Path::Fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    std::string root, storage, view, dir;
    TNAgent_View_Path::Fd dirfd;
};

// The child of a kill test ends at this step (once g_die_after was seen,
// when set), after g_at_death (when set): a function pointer's seam.
const char *g_die_at = nullptr;
const char *g_die_after = nullptr;
std::function<void()> g_at_death;

void die_at_step(const char *step, int)
{
    if (g_die_after != nullptr) {
        if (std::strcmp(step, g_die_after) == 0)
            g_die_after = nullptr;
        return;
    }
    if (g_die_at != nullptr && std::strcmp(step, g_die_at) == 0) {
        if (g_at_death)
            g_at_death();
        _exit(0);
    }
}

// A copy into a view directory killed at each of its steps (made, copied,
// given its mode and times, linked under a temporary name to replace a
// file; a file kept before a replace, and after it): what it left is gone
// after the next copy's clean-up of that directory or the start of the
// view, and nothing else is. Once the kept file has given up its path it
// stays as "<leaf>.keep" (never over a file of the user's), which the
// clean-up leaves. The user's files named like temporary files stay,
// whatever their mode or attributes. Once on the test's own file system and
// once on a ramfs, which keeps no user extended attributes.
TEST(TmpFile, ACopyKilledAtEachStepLeavesNothingTheCleanUpKeeps)
{
    struct Step {
        const char *name;
        int steps;               // copy steps done: 1 made ... 4 times set
        const char *die_at;      // a step the child ends at, or none: it ends after its steps
        bool keep;               // it kept "hijacked" before
        bool at_start;           // cleaned by the start of the view, else by the next copy
        const char *hijacked;    // what "hijacked" holds after the clean-up, or none: gone
        const char *kept_as;     // where the hijacked bytes stay beside it, or none
        bool user_keep;          // the user has a "hijacked.keep" of their own
        const char *after = nullptr; // die_at counts only once this step was seen
    };
    const Step steps[] = {
        {"made", 1, nullptr, false, false, "hijacked\n", nullptr, false},
        {"copied", 2, nullptr, false, true, "hijacked\n", nullptr, false},
        {"mode set", 3, nullptr, false, false, "hijacked\n", nullptr, false},
        {"times set", 4, nullptr, false, true, "hijacked\n", nullptr, false},
        {"kept", 0, nullptr, true, false, "hijacked\n", nullptr, false},
        {"kept, linked to replace", 4, "replace", true, true, "hijacked\n", nullptr, false},
        // Named "hijacked.keep" before it gives up its path: a second name
        // of the hijacked file, which the user may remove.
        {"kept, named to keep", 4, "keep_named", true, false, "hijacked\n", "hijacked.keep", false},
        // The copy's temporary name holds the hijacked file right after the
        // exchange, and then moves aside to be removed.
        {"kept and exchanged", 4, "exchanged", true, false, "version\n", "hijacked.keep", false},
        {"kept and exchanged, cleaned at the start", 4, "exchanged", true, true, "version\n", "hijacked.keep",
         false},
        {"kept and exchanged, a keep of the user's there", 4, "exchanged", true, false, "version\n",
         "hijacked.keep.1", true},
        {"kept, exchanged, its second name aside", 4, "remove_aside", true, false, "version\n", "hijacked.keep",
         false},
        // Killed before the view recorded the replace.
        {"kept and replaced", 4, "", true, false, "version\n", "hijacked.keep", false},
        // The view refused the replace: the kept file was on its way back.
        {"kept, replaced, refused", 4, "take_back", true, true, "version\n", "hijacked.keep", false},
        // The refused copy moved aside on its way out: it goes with the
        // clean-up, the hijacked bytes stay.
        {"kept, replaced, refused, the copy aside", 4, "remove_aside", true, false, nullptr, "hijacked.keep",
         false, "take_back"},
    };
    const std::string top = korvid_test::make_temp_dir("tmpfile");
    std::unique_ptr<korvid_test::ScopedTmpfs> ram(new korvid_test::ScopedTmpfs(top + "/ram", 0, "ramfs"));
    std::vector<std::string> roots{top + "/disk"};
    if (ram->ok())
        roots.push_back(ram->path());
    for (const std::string &root : roots) {
        SCOPED_TRACE(root);
        const TmpPlace at(root);
        ASSERT_TRUE(at.dirfd.valid());
        const std::string &storage = at.storage;
        const std::string &dir = at.dir;
        const TNAgent_View_Path::Fd &dirfd = at.dirfd;
        // The user's look-alikes: one in the mode and with the attribute the
        // agent once marked its files with (where the file system keeps it).
        korvid_test::write_file(dir + "/.tna_copy12345", "notes\n");
        korvid_test::write_file(dir + "/.tna_copy12346", "more notes\n");
        ASSERT_EQ(::chmod((dir + "/.tna_copy12345").c_str(), 01600), 0);
        const bool attrs = ::setxattr((dir + "/.tna_copy12345").c_str(), "user.korvid.copy", "1", 1, 0) == 0;
        if (root == ram->path()) {
            EXPECT_FALSE(attrs);
        }
        korvid_test::write_file(root + "/version", "version\n");
        const int src = ::open((root + "/version").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(src, 0);
        for (const Step &st : steps) {
            SCOPED_TRACE(st.name);
            korvid_test::write_file(dir + "/hijacked", "hijacked\n");
            if (st.user_keep)
                korvid_test::write_file(dir + "/hijacked.keep", "mine\n");
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                // The killed copy: its steps, and no destructor.
                g_die_at = st.die_at;
                g_die_after = st.after;
                TNAgent_View_Path::set_step_hook(die_at_step);
                TNAgent_Tmp_File kept;
                kept.use_records(storage, dir);
                bool ok = !st.keep || kept.keep(dirfd.get(), ".tna_copy", "hijacked") == 0;
                TNAgent_Tmp_File tmp;
                tmp.use_records(storage, dir);
                ok = ok && (st.steps < 1 || tmp.create(dirfd.get(), ".tna_copy") == 0);
                ok = ok && (st.steps < 2 || (lseek(src, 0, SEEK_SET) == 0 && tmp.copy_from(src) == 0));
                ok = ok && (st.steps < 3 || tmp.set_mode(0644) == 0);
                ok = ok && (st.steps < 4 || tmp.set_times(nullptr) == 0);
                // Placed over the kept file: the view refuses its record
                // (then the child dies at the take-back), or the child dies
                // before the view records anything.
                const char *refused_at = st.after != nullptr ? st.after : st.die_at;
                const bool refused = refused_at != nullptr && std::strcmp(refused_at, "take_back") == 0;
                if (st.die_at != nullptr)
                    ok = ok && tmp.place_recorded("hijacked", &kept, [&]() -> int {
                                     if (!refused)
                                         _exit(0);
                                     return 1;
                                 }).place_err == 0;
                _exit(ok ? 0 : 1);
            }
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            ASSERT_EQ(status, 0);
            if (st.at_start)
                clean_all_below(storage, at.view);
            else
                TNAgent_Tmp_Record::clean_dir(storage, dirfd.get());
            std::vector<std::string> want{".tna_copy12345", ".tna_copy12346"};
            if (st.hijacked != nullptr)
                want.push_back("hijacked");
            if (st.kept_as != nullptr) {
                want.push_back(st.kept_as);
                EXPECT_EQ(korvid_test::read_file(dir + "/" + st.kept_as), "hijacked\n");
            }
            if (st.user_keep) {
                want.push_back("hijacked.keep");
                EXPECT_EQ(korvid_test::read_file(dir + "/hijacked.keep"), "mine\n");
            }
            std::sort(want.begin(), want.end());
            EXPECT_EQ(names_in(dir), want);
            if (st.hijacked != nullptr) {
                EXPECT_EQ(korvid_test::read_file(dir + "/hijacked"), st.hijacked);
            }
            EXPECT_EQ(records_in(storage), std::vector<std::string>{});
            for (const std::string &n : names_in(dir))
                if (n.rfind("hijacked.keep", 0) == 0)
                    ::unlink((dir + "/" + n).c_str());
        }
        EXPECT_EQ(korvid_test::read_file(dir + "/.tna_copy12345"), "notes\n");
        EXPECT_EQ(korvid_test::read_file(dir + "/.tna_copy12346"), "more notes\n");
        ::close(src);
    }
    const std::string why = ram->ok() ? std::string() : ram->why();
    ram.reset();
    korvid_test::remove_tree(top);
    if (!why.empty())
        GTEST_SKIP() << "tested on the test's own file system only: " << why;
}

// A hijacked file whose name is too long for "<leaf>.keep" (the longest a
// file system takes) and that cannot go back to its path once the view
// refused the copy that replaced it: it stays under its leaf cut to fit
// (at a character's end) and ".keep", or ".keep.1" when a file of the
// user's has that name, and the holder names it.
TEST(TmpFile, AKeptFileOfALongLeafStaysUnderAKeepNameThatFits)
{
    std::string wide = "x";
    for (int i = 0; i < 127; ++i)
        wide += "\xc3\xa9"; // two bytes each: 255 bytes in all
    std::string wide_cut = "x";
    for (int i = 0; i < 124; ++i)
        wide_cut += "\xc3\xa9";
    struct Case {
        const char *name;
        std::string leaf;
        std::string user_keep; // a file of the user's at this name, or none
        std::string kept_as;
    };
    const Case cases[] = {
        {"255 bytes", std::string(255, 'a'), "", std::string(250, 'a') + ".keep"},
        {"two-byte characters, a keep of the user's there", wide, wide_cut + ".keep",
         wide_cut.substr(0, wide_cut.size() - 2) + ".keep.1"},
        // Bytes that are no UTF-8 (a run of what would be continuations):
        // no character to keep whole, so the cut is at the limit.
        {"no UTF-8", std::string(255, '\xa9'), "", std::string(250, '\xa9') + ".keep"},
    };
    const TmpPlace at(korvid_test::make_temp_dir("tmpfile"));
    ASSERT_TRUE(at.dirfd.valid());
    korvid_test::write_file(at.root + "/version", "version\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.leaf.size(), 255u);
        const std::string path = at.dir + "/" + c.leaf;
        korvid_test::write_file(path, "hijacked\n");
        std::vector<std::string> want{c.leaf, c.kept_as};
        if (!c.user_keep.empty()) {
            korvid_test::write_file(at.dir + "/" + c.user_keep, "mine\n");
            want.push_back(c.user_keep);
        }
        TNAgent_Tmp_File kept, tmp;
        kept.use_records(at.storage, at.dir);
        tmp.use_records(at.storage, at.dir);
        ASSERT_EQ(kept.keep(at.dirfd.get(), ".tna_copy", c.leaf), 0);
        ASSERT_EQ(tmp.create(at.dirfd.get(), ".tna_copy"), 0);
        const int src = ::open((at.root + "/version").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(src, 0);
        EXPECT_EQ(tmp.copy_from(src), 0);
        ::close(src);
        // The view refuses the copy, and a save renamed over it meanwhile
        // keeps the path.
        const TNAgent_Tmp_File::Placing out = tmp.place_recorded(c.leaf, &kept, [&] {
            korvid_test::write_file(at.dir + "/saved~", "newer\n");
            EXPECT_EQ(::rename((at.dir + "/saved~").c_str(), path.c_str()), 0);
            return 1;
        });
        EXPECT_EQ(out.place_err, 0);
        EXPECT_NE(out.put_back_err, 0);
        EXPECT_EQ(out.kept_as, c.kept_as);
        EXPECT_EQ(korvid_test::read_file(path), "newer\n");
        EXPECT_EQ(korvid_test::read_file(at.dir + "/" + c.kept_as), "hijacked\n");
        std::sort(want.begin(), want.end());
        EXPECT_EQ(names_in(at.dir), want);
        EXPECT_EQ(records_in(at.storage), std::vector<std::string>{});
        for (const std::string &n : names_in(at.dir))
            ::unlink((at.dir + "/" + n).c_str());
    }
    korvid_test::remove_tree(at.root);
}

// In this process from now on, renameat2 refuses RENAME_EXCHANGE (EINVAL),
// as a file system without it does. False when the filter cannot be set.
bool refuse_exchange()
{
    const unsigned flags_low = offsetof(struct seccomp_data, args[4]) +
                               (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0);
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat2, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, flags_low),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, RENAME_EXCHANGE, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// A hijacked file replaced where the file system has an exchange, and where
// it has none (a child in which the exchange is refused): a write into the
// hijacked file, or a save renamed over its path, that comes once it took
// its keep name and before it gave up the path is never replaced; the
// hijacked bytes stay at the path or beside it. With neither, the copy takes
// the path and no keep name, temporary or record is left.
TEST(TmpFile, AReplaceKeepsAWriteOrASaveThatCameMeanwhileWithOrWithoutAnExchange)
{
    enum Change { kNone, kWrite, kSave };
    struct Case {
        const char *name;
        bool exchange;
        Change change;
        int place_err;
        const char *at_path;
        const char *kept_as; // where the hijacked bytes stay beside the path, or none
    };
    const Case cases[] = {
        {"exchange", true, kNone, 0, "version\n", nullptr},
        {"exchange, a write", true, kWrite, ESTALE, "hijacked\nwritten\n", nullptr},
        {"exchange, a save", true, kSave, ESTALE, "saved\n", "hijacked.keep"},
        {"no exchange", false, kNone, 0, "version\n", nullptr},
        {"no exchange, a write", false, kWrite, ESTALE, "hijacked\nwritten\n", nullptr},
        {"no exchange, a save", false, kSave, ESTALE, "saved\n", "hijacked.keep"},
    };
    const int kNoFilter = 255;
    const TmpPlace at(korvid_test::make_temp_dir("tmpfile"));
    ASSERT_TRUE(at.dirfd.valid());
    korvid_test::write_file(at.root + "/version", "version\n");
    const std::string path = at.dir + "/hijacked";
    bool filtered = true;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        korvid_test::write_file(path, "hijacked\n");
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (!c.exchange && !refuse_exchange())
                _exit(kNoFilter);
            g_at_step = AtStep();
            g_at_step.step = "keep_named";
            g_at_step.dir = at.dir;
            g_at_step.act = [&] {
                if (c.change == kWrite) {
                    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                    if (fd < 0 || ::write(fd, "written\n", 8) != 8)
                        _exit(kNoFilter - 1);
                    ::close(fd);
                } else if (c.change == kSave) {
                    korvid_test::write_file(at.dir + "/saved~", "saved\n");
                    if (::rename((at.dir + "/saved~").c_str(), path.c_str()) != 0)
                        _exit(kNoFilter - 1);
                }
            };
            install_step_hook();
            int err = kNoFilter - 1;
            {
                TNAgent_Tmp_File kept, tmp;
                kept.use_records(at.storage, at.dir);
                tmp.use_records(at.storage, at.dir);
                const int src = ::open((at.root + "/version").c_str(), O_RDONLY | O_CLOEXEC);
                if (src >= 0 && kept.keep(at.dirfd.get(), ".tna_copy", "hijacked") == 0 &&
                    tmp.create(at.dirfd.get(), ".tna_copy") == 0 && tmp.copy_from(src) == 0)
                    err = tmp.place_recorded("hijacked", &kept, [] { return 0; }).place_err;
            }
            _exit(g_at_step.done ? err : kNoFilter - 2);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == kNoFilter) {
            filtered = false;
            continue;
        }
        EXPECT_EQ(WEXITSTATUS(status), c.place_err);
        EXPECT_EQ(korvid_test::read_file(path), c.at_path);
        std::vector<std::string> want{"hijacked"};
        if (c.kept_as != nullptr) {
            want.push_back(c.kept_as);
            EXPECT_EQ(korvid_test::read_file(at.dir + "/" + c.kept_as), "hijacked\n");
        }
        EXPECT_EQ(names_in(at.dir), want);
        EXPECT_EQ(records_in(at.storage), std::vector<std::string>{});
        for (const std::string &n : names_in(at.dir))
            ::unlink((at.dir + "/" + n).c_str());
    }
    korvid_test::remove_tree(at.root);
    if (!filtered)
        GTEST_SKIP() << "the exchange could not be refused here: tested with it only";
}

// A hijacked file's Checkout on a disk that fills up (the view and its
// storage on one small tmpfs) once the copy is linked to replace it, or
// while the view records the checkout: a removal whose aside name cannot be
// recorded still removes. A Checkout the view records leaves no keep name
// and no temporary; one it refuses puts the hijacked file back.
TEST(TmpFile, ADiskFullDuringAReplaceLeavesNoKeepNameOrTemporary)
{
    struct Case {
        const char *name;
        const char *full_at; // the step the disk fills at, or none: in the record
        int record;          // the view's answer
        const char *at_path;
    };
    const Case cases[] = {
        {"full once linked, recorded", "replace", 0, "version\n"},
        {"full in the record, recorded", nullptr, 0, "version\n"},
        {"full in the record, refused", nullptr, 1, "hijacked\n"},
    };
    const std::string top = korvid_test::make_temp_dir("tmpfile");
    std::unique_ptr<korvid_test::ScopedTmpfs> small(new korvid_test::ScopedTmpfs(top + "/small", 1 << 20));
    if (!small->ok()) {
        const std::string why = small->why();
        small.reset();
        korvid_test::remove_tree(top);
        GTEST_SKIP() << why;
    }
    const TmpPlace at(small->path());
    ASSERT_TRUE(at.dirfd.valid());
    korvid_test::write_file(top + "/version", "version\n");
    const std::string path = at.dir + "/hijacked";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        korvid_test::write_file(path, "hijacked\n");
        const auto fill = [&] { small->fill_to(0); };
        g_at_step = AtStep();
        if (c.full_at != nullptr) {
            g_at_step.step = c.full_at;
            g_at_step.dir = at.dir;
            g_at_step.act = fill;
        }
        install_step_hook();
        TNAgent_Tmp_File::Placing out;
        {
            TNAgent_Tmp_File kept, tmp;
            kept.use_records(at.storage, at.dir);
            tmp.use_records(at.storage, at.dir);
            ASSERT_EQ(kept.keep(at.dirfd.get(), ".tna_copy", "hijacked"), 0);
            ASSERT_EQ(tmp.create(at.dirfd.get(), ".tna_copy"), 0);
            const int src = ::open((top + "/version").c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(src, 0);
            EXPECT_EQ(tmp.copy_from(src), 0);
            ::close(src);
            out = tmp.place_recorded("hijacked", &kept, [&] {
                if (c.full_at == nullptr)
                    fill();
                return c.record;
            });
        }
        remove_step_hook();
        small->free_space();
        EXPECT_EQ(out.place_err, 0);
        EXPECT_EQ(out.take_back_err, 0);
        EXPECT_EQ(out.put_back_err, 0);
        EXPECT_EQ(out.kept_as, "");
        EXPECT_EQ(korvid_test::read_file(path), c.at_path);
        EXPECT_EQ(names_in(at.dir), std::vector<std::string>{"hijacked"});
        EXPECT_EQ(records_in(at.storage), std::vector<std::string>{});
        for (const std::string &n : names_in(at.dir))
            ::unlink((at.dir + "/" + n).c_str());
    }
    small.reset();
    korvid_test::remove_tree(top);
}

// A hijacked file's Checkout the view refuses, while the user saves another
// file over the keep name, or moves the kept file away from it: the put-back
// moves no file but the kept one, so the user's file stays where they put
// it, and no keep name is reported for bytes that are not there.
TEST(TmpFile, APutBackMovesNoFileTheUserPutAtTheKeepName)
{
    struct Case {
        const char *name;
        bool save; // a save renamed over the keep name, else the kept file moved to "mine"
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"a save over the keep name", true, {"hijacked.keep"}},
        {"the kept file moved away", false, {"mine"}},
    };
    const TmpPlace at(korvid_test::make_temp_dir("tmpfile"));
    ASSERT_TRUE(at.dirfd.valid());
    korvid_test::write_file(at.root + "/version", "version\n");
    const std::string keep = at.dir + "/hijacked.keep";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        korvid_test::write_file(at.dir + "/hijacked", "hijacked\n");
        TNAgent_Tmp_File kept, tmp;
        kept.use_records(at.storage, at.dir);
        tmp.use_records(at.storage, at.dir);
        ASSERT_EQ(kept.keep(at.dirfd.get(), ".tna_copy", "hijacked"), 0);
        ASSERT_EQ(tmp.create(at.dirfd.get(), ".tna_copy"), 0);
        const int src = ::open((at.root + "/version").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(src, 0);
        EXPECT_EQ(tmp.copy_from(src), 0);
        ::close(src);
        const TNAgent_Tmp_File::Placing out = tmp.place_recorded("hijacked", &kept, [&] {
            if (c.save) {
                korvid_test::write_file(at.dir + "/saved~", "the user's save\n");
                EXPECT_EQ(::rename((at.dir + "/saved~").c_str(), keep.c_str()), 0);
            } else {
                EXPECT_EQ(::rename(keep.c_str(), (at.dir + "/mine").c_str()), 0);
            }
            return 1;
        });
        kept.discard();
        EXPECT_EQ(out.place_err, 0);
        EXPECT_NE(out.put_back_err, 0);
        EXPECT_EQ(out.kept_as, "");
        EXPECT_EQ(names_in(at.dir), c.names);
        if (c.save) {
            EXPECT_EQ(korvid_test::read_file(keep), "the user's save\n");
        } else {
            EXPECT_EQ(korvid_test::read_file(at.dir + "/mine"), "hijacked\n");
        }
        EXPECT_EQ(records_in(at.storage), std::vector<std::string>{});
        for (const std::string &n : names_in(at.dir))
            ::unlink((at.dir + "/" + n).c_str());
    }
    korvid_test::remove_tree(at.root);
}

// A removal killed at each of its steps, a user's write into the file (and
// a save over its name) placed just after the kill; a named temporary
// (where the file system makes no unnamed ones) killed between its record
// and its first byte; and each clean-up (the records', the one of dead
// temporaries in the agent's storage) killed with the file it removes
// aside: the next copy's clean-up of that directory, or the start of the
// view, removes what the agent left, and only that. The user's bytes stay
// at the path, or aside where a save has taken it; a user's file at a
// recorded name that holds bytes stays.
TEST(TmpFile, AKilledRemovalOrCleanUpLeavesTheUsersBytesAndNothingOfTheAgents)
{
    enum Killed { kRemoval, kNamedTmp, kRecordsCleanUp, kRemoveDead, kDiscard };
    struct Case {
        const char *name;
        Killed killed;
        const char *die_at;  // the step the killed removal ends at
        bool write;          // a write into the file first (appended through a file open before)
        bool save;           // and a save over its name
        const char *bytes;   // what the named temporary holds
        bool at_start;       // cleaned by the start of the view, else by the next copy
        const char *at_f;    // what "f" holds afterwards, or none
        bool aside;          // the written bytes stay under an aside name
        bool stays;          // the named temporary is the user's and stays
    };
    const char *const kChecked = "checked in\n";
    const char *const kWritten = "checked in\nand written\n";
    const Case cases[] = {
        {"removal killed aside", kRemoval, "remove_aside", false, false, "", false, nullptr, false, false},
        {"removal killed aside, cleaned at the start", kRemoval, "remove_aside", false, false, "", true, nullptr,
         false, false},
        {"a write, then the removal killed before its look", kRemoval, "remove", true, false, "", true, kWritten,
         false, false},
        {"removal killed aside after a write", kRemoval, "remove_aside", true, false, "", true, kWritten, false,
         false},
        {"removal killed aside after a write, cleaned by the next copy", kRemoval, "remove_aside", true, false, "",
         false, kWritten, false, false},
        {"removal killed aside after a write and a save", kRemoval, "remove_aside", true, true, "", true, "saved\n",
         true, false},
        {"named temporary killed empty", kNamedTmp, nullptr, false, false, "", false, nullptr, false, false},
        {"named temporary killed empty, cleaned at the start", kNamedTmp, nullptr, false, false, "", true, nullptr,
         false, false},
        {"the user's bytes at a name recorded unmade", kNamedTmp, nullptr, false, false, "mine\n", false, nullptr,
         false, true},
        {"the records' clean-up killed settling", kRecordsCleanUp, "settle", false, false, "", false, nullptr,
         false, false},
        {"the records' clean-up killed settling, cleaned at the start", kRecordsCleanUp, "settle", false, false,
         "", true, nullptr, false, false},
        {"the records' clean-up killed settling, then a write", kRecordsCleanUp, "settle", true, false, "", true,
         kWritten, false, false},
        {"a dead temporary's removal killed aside", kRemoveDead, "remove_aside", false, false, "", false, nullptr,
         false, false},
        {"a temporary given up, killed aside", kDiscard, "remove_aside", false, false, "", false, nullptr, false,
         false},
        {"a temporary given up in the cache, killed aside, cleaned at the start", kDiscard, "remove_aside", false,
         false, "", true, nullptr, false, false},
    };
    const TmpPlace at(korvid_test::make_temp_dir("tmpfile"));
    ASSERT_TRUE(at.dirfd.valid());
    const std::string f = at.dir + "/f";
    korvid_test::write_file(at.dir + "/.tna_copy12345", "notes\n");
    // Runs the killed step in a child (no destructor runs there).
    const auto killed = [&](const std::function<void()> &step) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            step();
            _exit(1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_EQ(status, 0);
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        struct stat mine {};
        if (c.killed == kRemoval || c.killed == kRecordsCleanUp) {
            korvid_test::write_file(f, kChecked);
            ASSERT_EQ(::stat(f.c_str(), &mine), 0);
        }
        // The user's work, right after a kill (the killed agent's lease on
        // the file goes with it): a write into the file, under whichever
        // name it has now, and a save over its name.
        const auto users_work = [&] {
            std::string at_name = f;
            for (const std::string &n : names_in(at.dir)) {
                struct stat st;
                if (::lstat((at.dir + "/" + n).c_str(), &st) == 0 && st.st_ino == mine.st_ino)
                    at_name = at.dir + "/" + n;
            }
            if (c.write) {
                const int fd = ::open(at_name.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                ASSERT_GE(fd, 0) << at_name;
                EXPECT_EQ(::write(fd, "and written\n", 12), 12);
                ::close(fd);
            }
            if (c.save) {
                korvid_test::write_file(f + "~", "saved\n");
                ASSERT_EQ(::rename((f + "~").c_str(), f.c_str()), 0);
            }
        };
        if (c.killed == kRemoval || c.killed == kRecordsCleanUp) {
            killed([&] {
                TNAgent_Tmp_Record rec;
                rec.bind(at.storage, at.dir);
                struct stat seen;
                if (TNAgent_View_Path::see_at(at.dirfd.get(), "f", &seen) != 0)
                    _exit(1);
                // The removal whose clean-up is killed was killed aside.
                g_die_at = c.killed == kRecordsCleanUp ? "remove_aside" : c.die_at;
                TNAgent_View_Path::set_step_hook(die_at_step);
                TNAgent_View_Path::remove_seen_at(at.dirfd.get(), "f", seen, nullptr, &rec);
            });
            if (c.killed == kRemoval)
                users_work();
        } else if (c.killed == kNamedTmp) {
            killed([&] {
                TNAgent_Tmp_Record rec;
                rec.bind(at.storage, at.dir);
                if (rec.write(at.dirfd.get(), ".tna_copy54321", 0) != 0)
                    _exit(1);
                korvid_test::write_file(at.dir + "/.tna_copy54321", c.bytes);
                _exit(0);
            });
        } else if (c.killed == kDiscard) {
            // A fetch's temporary file, given up and killed on its way out.
            killed([&] {
                TNAgent_Tmp_File tmp;
                tmp.record_asides(at.storage, at.dir);
                if (tmp.create(at.dirfd.get(), "tmp") != 0)
                    _exit(1);
                g_die_at = c.die_at;
                TNAgent_View_Path::set_step_hook(die_at_step);
                tmp.discard();
            });
        } else {
            // A temporary no one holds, in a directory of the agent's own.
            korvid_test::write_file(at.dir + "/tmp12345", "half a copy\n");
        }
        ASSERT_FALSE(HasFatalFailure());
        // The clean-up killed in turn, with the file it removes aside.
        if (c.killed == kRecordsCleanUp || c.killed == kRemoveDead) {
            killed([&] {
                g_die_at = c.die_at;
                TNAgent_View_Path::set_step_hook(die_at_step);
                TNAgent_Tmp_Record rec;
                rec.bind(at.storage, at.dir);
                if (c.killed == kRemoveDead)
                    TNAgent_Tmp_File::remove_dead(at.dirfd.get(), "tmp", &rec);
                else
                    TNAgent_Tmp_Record::clean_dir(at.storage, at.dirfd.get());
            });
            ASSERT_FALSE(HasFatalFailure());
            if (c.killed == kRecordsCleanUp)
                users_work();
        }
        ASSERT_EQ(names_in(at.dir).size(), c.save ? 3u : 2u) << "the killed step left nothing";
        if (c.at_start && c.killed == kDiscard) {
            // Here the directory is one of the cache's, outside the view.
            const std::string other = at.root + "/other_view";
            fs::create_directories(other);
            const TNAgent_View_Path::Fd otherfd(::open(other.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            const TNAgent_View_Path::Fd cachefd(::open(at.view.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            TNAgent_Tmp_Record::clean_all(at.storage, otherfd.get(), other, cachefd.get(), at.view);
        } else if (c.at_start) {
            clean_all_below(at.storage, at.view);
        } else if (c.killed == kRemoveDead || c.killed == kDiscard) {
            TNAgent_Tmp_Record rec;
            rec.bind(at.storage, at.dir);
            TNAgent_Tmp_File::remove_dead(at.dirfd.get(), "tmp", &rec);
        } else {
            TNAgent_Tmp_Record::clean_dir(at.storage, at.dirfd.get());
        }
        std::vector<std::string> left{".tna_copy12345"};
        if (c.stays)
            left.push_back(".tna_copy54321");
        if (c.at_f != nullptr) {
            left.push_back("f");
            EXPECT_EQ(korvid_test::read_file(f), c.at_f);
        }
        const std::vector<std::string> names = names_in(at.dir);
        unsigned asides = 0;
        for (const std::string &n : names) {
            if (!TNAgent_View_Path::is_aside_name(n))
                continue;
            ++asides;
            EXPECT_EQ(korvid_test::read_file(at.dir + "/" + n), kWritten);
            left.push_back(n);
        }
        EXPECT_EQ(asides, c.aside ? 1u : 0u);
        std::sort(left.begin(), left.end());
        EXPECT_EQ(names, left);
        EXPECT_EQ(records_in(at.storage), std::vector<std::string>{});
        for (const std::string &n : names)
            if (n != ".tna_copy12345")
                ::unlink((at.dir + "/" + n).c_str());
    }
    EXPECT_EQ(korvid_test::read_file(at.dir + "/.tna_copy12345"), "notes\n");
    korvid_test::remove_tree(at.root);
}

// The clean-up at start reaches a dead fetch's temporary file in the
// cleartext cache only through directories of the cache's own: below a
// directory another user may write (or another owns), it acts on nothing
// there, and the record waits; once the directory is the agent's user's
// alone again, the file and its record go.
TEST(TmpFile, TheCleanUpEntersTheCacheOnlyThroughItsOwnDirectories)
{
    const TmpPlace at(korvid_test::make_temp_dir("tmpfile"));
    ASSERT_TRUE(at.dirfd.valid());
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A fetch's temporary file, given up and killed on its way out.
        TNAgent_Tmp_File tmp;
        tmp.record_asides(at.storage, at.dir);
        if (tmp.create(at.dirfd.get(), "tmp") != 0)
            _exit(1);
        g_die_at = "remove_aside";
        TNAgent_View_Path::set_step_hook(die_at_step);
        tmp.discard();
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_EQ(status, 0);
    const std::vector<std::string> left = names_in(at.dir);
    ASSERT_EQ(left.size(), 1u);
    ASSERT_EQ(records_in(at.storage).size(), 1u);
    // The view root elsewhere: the directory is the cache's (at.view).
    const std::string other = at.root + "/other_view";
    fs::create_directories(other);
    const TNAgent_View_Path::Fd otherfd(::open(other.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const TNAgent_View_Path::Fd cachefd(::open(at.view.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct Fault {
        const char *name;
        uid_t uid;
        mode_t mode;
    } faults[] = {{"group-writable", geteuid(), 0770}, {"another owner", 4242, 0700}};
    for (const Fault &f : faults) {
        SCOPED_TRACE(f.name);
        if (f.uid != geteuid() && geteuid() != 0)
            continue; // chown to another uid needs root
        ASSERT_EQ(::chown(at.dir.c_str(), f.uid, static_cast<gid_t>(-1)), 0);
        ASSERT_EQ(::chmod(at.dir.c_str(), f.mode), 0);
        TNAgent_Tmp_Record::clean_all(at.storage, otherfd.get(), other, cachefd.get(), at.view);
        EXPECT_EQ(names_in(at.dir), left);
        EXPECT_EQ(records_in(at.storage).size(), 1u);
        ASSERT_EQ(::chown(at.dir.c_str(), geteuid(), static_cast<gid_t>(-1)), 0);
        ASSERT_EQ(::chmod(at.dir.c_str(), 0700), 0);
    }
    TNAgent_Tmp_Record::clean_all(at.storage, otherfd.get(), other, cachefd.get(), at.view);
    EXPECT_EQ(names_in(at.dir), std::vector<std::string>{});
    EXPECT_EQ(records_in(at.storage), std::vector<std::string>{});
    korvid_test::remove_tree(at.root);
}

// A copy that finishes, and one that fails, leave no name and no record of
// the agent's; a copy still running elsewhere keeps its temporary name
// through the clean-up of another.
TEST(TmpFile, ARunningCopyKeepsItsNameThroughAnotherCleanUp)
{
    const TmpPlace at(korvid_test::make_temp_dir("tmpfile"));
    ASSERT_TRUE(at.dirfd.valid());
    const std::string &storage = at.storage;
    const std::string &dir = at.dir;
    const TNAgent_View_Path::Fd &dirfd = at.dirfd;
    korvid_test::write_file(dir + "/hijacked", "hijacked\n");
    TNAgent_Tmp_File running;
    running.use_records(storage, dir);
    ASSERT_EQ(running.keep(dirfd.get(), ".tna_copy", "hijacked"), 0);
    ASSERT_FALSE(running.name().empty());
    TNAgent_Tmp_Record::clean_dir(storage, dirfd.get());
    clean_all_below(storage, at.view);
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{running.name(), "hijacked"}));

    TNAgent_Tmp_File placed, refused;
    placed.use_records(storage, dir);
    refused.use_records(storage, dir);
    ASSERT_EQ(placed.create(dirfd.get(), ".tna_copy"), 0);
    ASSERT_EQ(placed.place("new.c"), 0);
    ASSERT_EQ(refused.create(dirfd.get(), ".tna_copy"), 0);
    EXPECT_EQ(refused.place("new.c"), EEXIST);
    refused.discard();
    running.discard();
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"hijacked", "new.c"}));
    EXPECT_EQ(korvid_test::read_file(dir + "/hijacked"), "hijacked\n");
    EXPECT_EQ(records_in(storage), std::vector<std::string>{});
    korvid_test::remove_tree(at.root);
}

// An editor's save that lands on a hijacked file's path while Checkout
// replaces it (a new file renamed over it, or a write into the hijacked file
// itself) is never replaced: the Checkout fails, the save stays at the path,
// hijacked bytes replaced by a new file stay beside it, and no temporary
// file is left.
TEST_F(ViewFiles, ASaveOverAHijackedFileDuringItsCheckoutIsNeverReplaced)
{
    struct Case {
        std::string leaf;
        const char *when; // the step at which the editor saves
        bool in_place;    // a write into the hijacked file itself, or a save renamed over it
        unsigned co;
    };
    const Case cases[] = {
        {"main.c", "replace", false, 244},
        {"util.h", "place", false, 254},
        {"f60.c", "replace", true, 252},
    };
    fs::create_directories(in_view(src()));
    add_elements(60, 1, 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.leaf);
        const std::string p = src() + "/" + c.leaf;
        settle(src(), c.leaf);
        const std::string bytes = "the user's hijacked bytes " + std::to_string(c.co) + "\n";
        hijack(c.leaf, bytes);
        ASSERT_FALSE(HasFatalFailure());
        const std::string co = new_oid(c.co);
        server_checks_out(c.leaf, co);
        g_at_step = AtStep();
        g_at_step.step = c.when;
        g_at_step.dir = in_view(src());
        g_at_step.act = [&] {
            if (c.in_place) {
                korvid_test::write_file(in_view(p), "the user's newer save\n");
                return;
            }
            const std::string saved = in_view(src() + "/saved~");
            korvid_test::write_file(saved, "the user's newer save\n");
            ASSERT_EQ(::rename(saved.c_str(), in_view(p).c_str()), 0);
        };

        Reply reply = run_op(checkout_xml(p, alpha().replica, co));
        EXPECT_TRUE(g_at_step.done) << "the save never came: " << last_response();
        EXPECT_NE(reply.status(), 0) << last_response();
        EXPECT_EQ(read(in_view(p)), "the user's newer save\n");
        std::string kept;
        for (const std::string &name : names_in(in_view(src()))) {
            EXPECT_NE(name.rfind(".tna_", 0), 0u) << name;
            if (read(in_view(src() + "/" + name)) == bytes)
                kept = name;
        }
        if (c.in_place)
            continue; // the hijacked file itself holds the save, at its path
        EXPECT_EQ(kept, c.leaf + ".keep") << "the hijacked bytes are gone: " << last_response();
        EXPECT_NE(reply.message.find("\"" + in_view(src() + "/" + kept) + "\""), std::string::npos)
            << last_response();
    }
}

} // namespace
} // namespace clientops_test
