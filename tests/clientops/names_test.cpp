// Mkelem, Move, Rmname and MergeDirectory on a served view of the fixture
// model. The client tool's server work is stood in for by editing the
// server's model; the user's files are plain files under the view root.
#include "clientops_fixture.h"

#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ns/ns_rpc.h"
#include "odfs/tarn_agent/TNAgent_Cleartext.h"
#include "odfs/tarn_agent/TNAgent_LYRA_Ioctl.h"
#include "odfs/tarn_agent/TNAgent_Metadata.h"
#include "odfs/tarn_agent/TNAgent_Server.h"
#include "tbs/tbs_uuid.h"

namespace clientops_test {
namespace {

const char kContentsRpc[] = "Tarn_QVel::get_directory_contents_rpc";

// Oids the server makes for new elements and versions (n tells them apart).
std::string new_oid(unsigned n)
{
    char text[64];
    std::snprintf(text, sizeof text, "c11e0041.00000002.%04x.0b:0c:0d:0e:0f:%02x", n, n);
    return text;
}

std::string list(const std::string &tag, const std::string &item, const std::vector<std::string> &items)
{
    std::string out = "<" + tag + ">";
    for (const std::string &i : items)
        out += text_element(item, i);
    return out + "</" + tag + ">";
}

struct NsItems {
    std::string path;
    std::vector<std::string> removed;
    std::vector<std::string> added;
    std::vector<std::string> rules;
};

std::string ns_xml(const NsItems &ns)
{
    return "<namespace-modified>" + text_element("path", ns.path) + list("removed-load-rules", "path", ns.rules) +
           (ns.removed.empty() ? "" : list("removed-leaves", "leaf", ns.removed)) +
           (ns.added.empty() ? "" : list("new-leaves", "leaf", ns.added)) + "</namespace-modified>";
}

std::string move_xml(const std::string &src, const std::string &dst, const std::string &old_name,
                     const std::string &new_name, const std::string &extra = "")
{
    return korvid_sim::client_request_xml("Move", "41",
                                          text_element("src-path", src) + text_element("dst-path", dst) +
                                              text_element("old-name", old_name) + text_element("new-name", new_name) +
                                              extra);
}

std::string rmname_xml(const NsItems &ns)
{
    return korvid_sim::client_request_xml("Rmname", "42", ns_xml(ns));
}

std::string merge_xml(const NsItems &ns)
{
    return korvid_sim::client_request_xml("MergeDirectory", "43", ns_xml(ns));
}

struct MkFlags {
    bool make_path = false;
    bool checked_out = false;
    bool link = false;
};

std::string mkelem_xml(const std::string &path, const std::string &replica, const std::string &ver,
                       const MkFlags &f = MkFlags())
{
    auto b = [](bool v) { return v ? "\"true\"" : "\"false\""; };
    return korvid_sim::client_request_xml(
        "Mkelem", "44",
        text_element("path", path) + text_element("replica-uuid", replica) + "<mkelem-flags make-path=" + b(f.make_path) +
            " is-checked-out=" + b(f.checked_out) + " is-link=" + b(f.link) + "/>" +
            text_element("new-ver-oid", ver));
}

class Names : public ClientOpsViewTest {
protected:
    // Resolves a view path: 0 with its attributes, or the resolver's status.
    int resolve(const std::string &p, view_vstat_t *vs, view_fhandle_t *fh = nullptr)
    {
        TNAgent_Metadata md(p, p, true);
        std::memset(vs, 0, sizeof *vs);
        int st = md.run();
        if (st != 0)
            return st;
        md.get_vstat(vs);
        if (fh)
            *fh = md.get_obj_handle();
        return 0;
    }
    view_vstat_t attrs(const std::string &p)
    {
        view_vstat_t vs;
        EXPECT_EQ(resolve(p, &vs), 0) << p;
        return vs;
    }

    // The server's side of a move: the entry leaves one directory and is
    // listed under a new name in another (or the same), oids kept.
    void server_moves(const std::string &from_dir, const std::string &old_name, const std::string &to_dir,
                      const std::string &new_name)
    {
        server().edit_model([&](korvid_sim::SimViewModel &m) {
            korvid_sim::SimEntry *e = m.find(from_dir, old_name);
            ASSERT_NE(e, nullptr) << old_name;
            korvid_sim::SimEntry moved = m.resolved(from_dir, *e);
            m.remove_object(from_dir, old_name);
            moved.name = new_name;
            m.add_object(to_dir, moved);
        });
    }

    std::string dir_oid(const std::string &view_path) { return server().model().dir_of_path(view_path); }

    // Directory-contents requests for the directory version oid (a
    // lookup elsewhere may start a background read of another directory).
    int contents_reads(const std::string &oid) { return rpc_naming(kContentsRpc, oid); }

    // A view-private directory, as the user's mkdir through the driver
    // makes it: in the name space and under the view root.
    void make_private_dir(const std::string &parent, const std::string &name)
    {
        TNAgent_Metadata md(parent, parent, true);
        ASSERT_EQ(md.run(), 0) << parent << ": " << md.get_error_text();
        const view_fhandle_t dir = md.get_obj_handle();
        view_set_attr_t sattr{};
        sattr.mask = VIEW_SATTR_PERM;
        sattr.type = 2;
        sattr.mode = 0755;
        const ks_timeval_t now{0, 0};
        view_fhandle_t out{};
        view_vstat_t vs, dir_vs;
        bool_t current = 0;
        ASSERT_EQ(ns_mkdir(&dir, name.c_str(), &sattr, &now, &out, &vs, &dir_vs, &current), 0) << name;
        std::error_code ec;
        std::filesystem::create_directories(in_view(parent + "/" + name), ec);
    }
};

// ---- request checks --------------------------------------------------------

// Bad requests change nothing: each is 20021 with the parse message.
TEST_F(Names, MalformedRequestsAreRefused)
{
    const std::string a = alpha().tag;
    const std::string r = alpha().replica;
    const std::string v = new_oid(1);
    const std::string mk_flags = "<mkelem-flags make-path=\"false\"/>";
    write_view_file(a + "/README", "kept");
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<std::string> requests = {
        move_xml("", a, "README", "R2"),
        move_xml("alpha", a, "README", "R2"),
        move_xml(a, "", "README", "R2"),
        move_xml(a, "alpha/src", "README", "R2"),
        move_xml(a, a, "", "R2"),
        move_xml(a, a, "src/README", "R2"),
        move_xml(a, a, "README", ""),
        move_xml(a, a, "README", "src\\R2"),
        // Name-space items that name no change.
        move_xml(a, a, "README", "R2", ns_xml({a, {}, {}, {}})),
        korvid_sim::client_request_xml("Rmname", "1"),
        rmname_xml({a, {}, {}, {}}),
        rmname_xml({a, {"README", "link"}, {}, {}}),
        rmname_xml({a, {"README"}, {"R2"}, {}}),
        korvid_sim::client_request_xml("MergeDirectory", "1"),
        korvid_sim::client_request_xml("Mkelem", "1", text_element("path", a + "/x") + mk_flags + text_element("new-ver-oid", v)),
        mkelem_xml(a + "/x", "not-a-uuid", v),
        korvid_sim::client_request_xml("Mkelem", "1", text_element("path", a + "/x") + text_element("replica-uuid", r) +
                                                          text_element("new-ver-oid", v)),
        korvid_sim::client_request_xml("Mkelem", "1", text_element("path", a + "/x") + text_element("replica-uuid", r) + mk_flags),
        mkelem_xml(a + "/x", r, "zz"),
    };
    for (const std::string &xml : requests) {
        SCOPED_TRACE(xml);
        Reply reply = run_op(xml);
        EXPECT_EQ(reply.status(), 20021) << last_response();
        EXPECT_NE(reply.message.find("Parse error in"), std::string::npos) << last_response();
    }
    EXPECT_EQ(read(in_view(a + "/README")), "kept");
    EXPECT_FALSE(exists(in_view(a + "/R2")));
}

// Offline, none of them changes anything or asks the server anything.
TEST_F(Names, OfflineChangesNothing)
{
    const std::string a = alpha().tag;
    write_view_file(a + "/README", "kept");
    ASSERT_FALSE(HasFatalFailure());
    TNAgent_Server::set_online(0);
    server().clear_requests();
    lyra().clear_commands();
    const std::vector<std::string> requests = {
        move_xml(a, a, "README", "R2"),
        rmname_xml({a, {"README"}, {}, {}}),
        merge_xml({a, {}, {}, {}}),
        mkelem_xml(a + "/README", alpha().replica, new_oid(1)),
    };
    for (const std::string &xml : requests) {
        SCOPED_TRACE(xml);
        Reply reply = run_op(xml);
        EXPECT_EQ(reply.status(), 20033) << last_response();
        EXPECT_EQ(reply.message, "Client is disconnected from the server.\n");
    }
    TNAgent_Server::set_online(1);
    EXPECT_TRUE(server().requests().empty());
    EXPECT_TRUE(lyra().commands().empty());
    EXPECT_EQ(read(in_view(a + "/README")), "kept");
    EXPECT_FALSE(exists(in_view(a + "/R2")));
}

// ---- Move --------------------------------------------------------------------

// A rename inside one directory: the driver forgets both names and the
// directory, the directory is read again once, the view shows the new name
// and the user's file follows it.
TEST_F(Names, MoveWithinOneDirectoryReadsItOnce)
{
    const std::string a = alpha().tag;
    settle(a);
    const view_vstat_t before = attrs(a + "/README");
    write_view_file(a + "/README", "user's bytes");
    ASSERT_FALSE(HasFatalFailure());
    server_moves(alpha().root, "README", alpha().root, "README.md");
    ASSERT_FALSE(HasFatalFailure());
    server().clear_requests();
    lyra().clear_commands();

    Reply reply = run_op(move_xml(a, a, "README", "README.md", ns_xml({a, {"README"}, {"README.md"}, {}})));
    ASSERT_EQ(reply.status(), 0) << last_response();
    EXPECT_EQ(reply.attr("tx-id"), "41");
    EXPECT_EQ(contents_reads(alpha().root), 1);

    const tbs_oid_t root_ver = oid_from_text(alpha().root);
    const tbs_oid_t root_elem = oid_from_text(alpha().root_elem);
    EXPECT_GE(driver_invalidations(lyra(), TNA_INVAL_NAME, root_ver), 2);
    EXPECT_GE(driver_invalidations(lyra(), 5, root_elem), 1);

    view_vstat_t now;
    ASSERT_EQ(resolve(a + "/README.md", &now), 0);
    EXPECT_EQ(tbs_oid_eq(&now.elem_oid, &before.elem_oid), 1);
    EXPECT_NE(resolve(a + "/README", &now), 0);
    EXPECT_FALSE(exists(in_view(a + "/README")));
    EXPECT_EQ(read(in_view(a + "/README.md")), "user's bytes");
}

// Across directories (a relative-looking but absolute, backslashed source
// is accepted): both directories are read again; a directory at the old
// local path is no file to rename.
TEST_F(Names, MoveAcrossDirectories)
{
    const std::string a = alpha().tag;
    settle(a);
    settle(a + "/src");
    const view_vstat_t before = attrs(a + "/README");
    const view_vstat_t src_dir = attrs(a + "/src");
    write_view_file(a + "/README", "moved along");
    ASSERT_FALSE(HasFatalFailure());
    server_moves(alpha().root, "README", dir_oid(a + "/src"), "README.txt");
    ASSERT_FALSE(HasFatalFailure());
    server().clear_requests();
    lyra().clear_commands();

    Reply reply = run_op(move_xml("\\alpha", a + "/src", "README", "README.txt"));
    ASSERT_EQ(reply.status(), 0) << last_response();
    EXPECT_EQ(contents_reads(alpha().root), 1);
    EXPECT_EQ(contents_reads(dir_oid(a + "/src")), 1);
    EXPECT_GE(driver_invalidations(lyra(), 5, oid_from_text(alpha().root_elem)), 1);
    EXPECT_GE(driver_invalidations(lyra(), 5, src_dir.elem_oid), 1);

    view_vstat_t now;
    ASSERT_EQ(resolve(a + "/src/README.txt", &now), 0);
    EXPECT_EQ(tbs_oid_eq(&now.elem_oid, &before.elem_oid), 1);
    EXPECT_NE(resolve(a + "/README", &now), 0);
    EXPECT_FALSE(exists(in_view(a + "/README")));
    EXPECT_EQ(read(in_view(a + "/src/README.txt")), "moved along");

    // Moved back, over a directory of the user's at the old name: nothing
    // is renamed.
    ASSERT_EQ(::unlink(in_view(a + "/src/README.txt").c_str()), 0);
    std::filesystem::create_directories(in_view(a + "/src/README.txt"));
    server_moves(dir_oid(a + "/src"), "README.txt", alpha().root, "README");
    ASSERT_FALSE(HasFatalFailure());
    Reply back = run_op(move_xml(a + "/src", a, "README.txt", "README"));
    ASSERT_EQ(back.status(), 0) << last_response();
    EXPECT_TRUE(std::filesystem::is_directory(in_view(a + "/src/README.txt")));
    EXPECT_FALSE(exists(in_view(a + "/README")));
}

// Paths that climb out of the view root are refused before anything is
// flushed or renamed.
TEST_F(Names, MovePathsStayInsideTheViewRoot)
{
    const std::string outside = viewtag_dir() + "/x";
    std::filesystem::create_directories(outside);
    {
        std::ofstream(outside + "/f") << "not the view's";
    }
    lyra().clear_commands();
    struct Case {
        std::string src, dst;
    };
    const Case cases[] = {
        {"/../x", alpha().tag},
        {alpha().tag, "/alpha/../../x"},
        {"\\..\\x", "/alpha"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.src + " -> " + c.dst);
        Reply reply = run_op(move_xml(c.src, c.dst, "f", "g"));
        EXPECT_EQ(reply.status(), 20021) << last_response();
    }
    EXPECT_EQ(read(outside + "/f"), "not the view's");
    EXPECT_FALSE(exists(outside + "/g"));
    EXPECT_FALSE(exists(in_view(alpha().tag + "/g")));
    EXPECT_TRUE(lyra().commands().empty());
}

// A file of the user's already at the new name is never replaced: the move
// reports the failed rename and both files stay as they were.
TEST_F(Names, MoveNeverReplacesAnExistingFile)
{
    const std::string a = alpha().tag;
    settle(a);
    write_view_file(a + "/README", "old name's bytes");
    write_view_file(a + "/NEWS", "the user's other file");
    ASSERT_FALSE(HasFatalFailure());
    server_moves(alpha().root, "README", alpha().root, "NEWS");
    ASSERT_FALSE(HasFatalFailure());

    Reply reply = run_op(move_xml(a, a, "README", "NEWS"));
    EXPECT_EQ(reply.status(), 20001) << last_response();
    EXPECT_NE(reply.message.find("Unable to rename"), std::string::npos) << last_response();
    EXPECT_EQ(read(in_view(a + "/README")), "old name's bytes");
    EXPECT_EQ(read(in_view(a + "/NEWS")), "the user's other file");
    // The view itself is in line: only the user's file could not follow.
    view_vstat_t now;
    EXPECT_EQ(resolve(a + "/NEWS", &now), 0);
}

// ---- Rmname and MergeDirectory ----------------------------------------------

// A removed name leaves the view: the driver forgets the name and the
// directory element, and the directory is read again.
TEST_F(Names, RmnameDropsTheName)
{
    const std::string a = alpha().tag;
    settle(a + "/src");
    const view_vstat_t src_dir = attrs(a + "/src");
    view_vstat_t gone;
    ASSERT_EQ(resolve(a + "/src/util.h", &gone), 0);
    server().edit_model([&](korvid_sim::SimViewModel &m) { m.remove_object(m.dir_of_path(a + "/src"), "util.h"); });
    server().clear_requests();
    lyra().clear_commands();

    Reply reply = run_op(rmname_xml({a + "/src", {"util.h"}, {}, {}}));
    ASSERT_EQ(reply.status(), 0) << last_response();
    EXPECT_EQ(reply.attr("tx-id"), "42");
    EXPECT_GE(driver_invalidations(lyra(), TNA_INVAL_NAME, src_dir.obj_oid), 1);
    EXPECT_GE(driver_invalidations(lyra(), 5, src_dir.elem_oid), 1);
    EXPECT_EQ(contents_reads(dir_oid(a + "/src")), 1);
    view_vstat_t now;
    EXPECT_NE(resolve(a + "/src/util.h", &now), 0);
    EXPECT_EQ(resolve(a + "/src/main.c", &now), 0);
}

// A merge into a VOB root flushes the root element itself; into another
// directory, that directory's element. Either way the merged name appears.
TEST_F(Names, MergeDirectoryFlushesTheDirectoryElement)
{
    const std::string a = alpha().tag;
    settle(a);
    settle(a + "/src");
    const view_vstat_t src_dir = attrs(a + "/src");
    struct Case {
        std::string dir;
        tbs_oid_t elem;
        std::string merged;
    };
    const Case cases[] = {
        {a, oid_from_text(alpha().root_elem), "merged-root.txt"},
        {a + "/src", src_dir.elem_oid, "merged.c"},
    };
    unsigned n = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dir);
        const std::string v = new_oid(n++);
        const std::string e = new_oid(n++);
        server().edit_model([&](korvid_sim::SimViewModel &m) {
            m.add_object(m.dir_of_path(c.dir), korvid_sim::SimViewModel::file(c.merged, v, e));
        });
        lyra().clear_commands();
        Reply reply = run_op(merge_xml({c.dir, {}, {c.merged}, {}}));
        ASSERT_EQ(reply.status(), 0) << last_response();
        EXPECT_EQ(driver_invalidations(lyra(), 5, c.elem), 1);
        view_vstat_t now;
        ASSERT_EQ(resolve(c.dir + "/" + c.merged, &now), 0);
        const tbs_oid_t want = oid_from_text(v);
        EXPECT_EQ(tbs_oid_eq(&now.obj_oid, &want), 1);
    }
}

// ---- Mkelem ------------------------------------------------------------------

// A new element from the user's file: the new version is fetched from the
// server (which holds the bytes the client tool sent it) into the cache,
// and the file, holding those bytes, leaves the view; the parent element
// and the name are flushed.
TEST_F(Names, MkelemCachesTheServersVersionAndRemovesTheFile)
{
    const std::string a = alpha().tag;
    settle(a);
    const std::string v = new_oid(1);
    const std::string e = new_oid(2);
    write_view_file(a + "/new.c", "int x;\n");
    ASSERT_FALSE(HasFatalFailure());
    server().edit_model([&](korvid_sim::SimViewModel &m) {
        m.add_object(alpha().root, korvid_sim::SimViewModel::file("new.c", v, e, 7));
        m.cltxt_data[v] = "int x;\n";
    });
    driver_knows(1, v, e);
    ASSERT_FALSE(HasFatalFailure());
    lyra().clear_commands();
    server().clear_requests();

    Reply reply = run_op(mkelem_xml(a + "/new.c", alpha().replica, v));
    ASSERT_EQ(reply.status(), 0) << last_response();
    EXPECT_EQ(reply.attr("tx-id"), "44");
    bool cached = false;
    const std::string cache = cache_file(v, &cached);
    ASSERT_TRUE(cached);
    EXPECT_EQ(read(cache), "int x;\n");
    EXPECT_FALSE(exists(in_view(a + "/new.c")));
    EXPECT_GE(driver_invalidations(lyra(), TNA_INVAL_OBJ, oid_from_text(alpha().root_elem)), 1);
    EXPECT_GE(driver_invalidations(lyra(), TNA_INVAL_NAME, oid_from_text(alpha().root)), 1);
    EXPECT_EQ(server().get_count("/cltxt/"), 1);
}

// A retried Mkelem finds the version already cached: the user's copy goes
// when it holds the version's bytes, and the file already gone counts as
// removed; a copy whose bytes differ is kept.
TEST_F(Names, MkelemOfAVersionAlreadyCached)
{
    const std::string a = alpha().tag;
    settle(a);
    const std::string v = new_oid(51), e = new_oid(52);
    server().edit_model([&](korvid_sim::SimViewModel &m) {
        m.add_object(alpha().root, korvid_sim::SimViewModel::file("again.c", v, e, 6));
    });
    tbs_uuid_t vob;
    ASSERT_EQ(tbs_str_to_uuid(alpha().replica.c_str(), &vob), 0);
    TNAgent_Cleartext fetch(vob, oid_from_text(v), cache_dir(), nullptr);
    ASSERT_EQ(fetch.getcleartext(nullptr), 0) << fetch.get_error_message();
    write_view_file(a + "/again.c", "retry\n");
    driver_knows(1, v, e);
    ASSERT_FALSE(HasFatalFailure());

    Reply kept = run_op(mkelem_xml(a + "/again.c", alpha().replica, v));
    EXPECT_EQ(kept.status(), 20001) << last_response();
    EXPECT_EQ(read(in_view(a + "/again.c")), "retry\n");

    write_view_file(a + "/again.c", korvid_sim::sim_cltxt_bytes(v, 6));
    Reply reply = run_op(mkelem_xml(a + "/again.c", alpha().replica, v));
    ASSERT_EQ(reply.status(), 0) << last_response();
    EXPECT_FALSE(exists(in_view(a + "/again.c")));
    bool cached = false;
    EXPECT_EQ(read(cache_file(v, &cached)), korvid_sim::sim_cltxt_bytes(v, 6));
}

// What happens to the user's file: with no new version named, removed once
// the version the view selects is fetched and holds its bytes; left alone (and nothing fetched) for a checked-out element or a
// link, whose attributes are not asked of the driver either.
TEST_F(Names, MkelemFileCases)
{
    const std::string a = alpha().tag;
    settle(a);
    struct Case {
        const char *name;
        bool null_ver;
        MkFlags flags;
        bool file_kept;
        bool fetched;
    };
    const Case cases[] = {
        {"fetched.c", true, {}, false, true},
        {"co.c", false, {false, true, false}, true, false},
        {"ln", false, {false, false, true}, true, false},
    };
    unsigned n = 20;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = a + "/" + c.name;
        const std::string v = new_oid(n++);
        const std::string e = new_oid(n++);
        write_view_file(p, korvid_sim::sim_cltxt_bytes(v, 5));
        ASSERT_FALSE(HasFatalFailure());
        server().edit_model([&](korvid_sim::SimViewModel &m) {
            korvid_sim::SimEntry entry = c.flags.link ? korvid_sim::SimViewModel::link(c.name, v, "README")
                                                      : korvid_sim::SimViewModel::file(c.name, v, e, 5);
            entry.obj.checked_out = c.flags.checked_out;
            m.add_object(alpha().root, entry);
        });
        if (!c.flags.link)
            driver_knows(1, v, e);
        ASSERT_FALSE(HasFatalFailure());
        lyra().clear_commands();
        server().clear_requests();

        Reply reply = run_op(mkelem_xml(p, alpha().replica, c.null_ver ? null_oid_text() : v, c.flags));
        ASSERT_EQ(reply.status(), 0) << last_response();
        EXPECT_EQ(exists(in_view(p)), c.file_kept);
        bool cached = false;
        if (c.fetched) {
            EXPECT_TRUE(eventually([&] {
                cache_file(v, &cached);
                return cached;
            }));
        }
        EXPECT_EQ(server().get_count("/cltxt/") > 0, c.fetched);
        cache_file(v, &cached);
        EXPECT_EQ(cached, c.fetched);
        if (c.flags.link) {
            for (const korvid_sim::LyraSimCommand &cmd : lyra().commands())
                EXPECT_EQ(cmd.word(0), 5u) << "only invalidations reach the driver";
        }
    }
}

// make-path: the user made two directories and a file in them; the server
// made all three elements. The directories are adopted from the highest
// down, the file is passed over, the new version fetched and the file,
// holding its bytes, removed.
TEST_F(Names, MkelemMakePathAdoptsTheNewDirectories)
{
    const std::string a = alpha().tag;
    settle(a);
    make_private_dir(a, "n1");
    make_private_dir(a + "/n1", "n2");
    ASSERT_FALSE(HasFatalFailure());
    write_view_file(a + "/n1/n2/f.c", "deep\n");
    ASSERT_FALSE(HasFatalFailure());
    const std::string d1 = new_oid(31), d1e = new_oid(32), d2 = new_oid(33), d2e = new_oid(34);
    const std::string v = new_oid(35), e = new_oid(36);
    server().edit_model([&](korvid_sim::SimViewModel &m) {
        m.dirs[d1];
        m.dirs[d2];
        m.add_object(alpha().root, korvid_sim::SimViewModel::dir("n1", d1, d1e));
        m.add_object(d1, korvid_sim::SimViewModel::dir("n2", d2, d2e));
        m.add_object(d2, korvid_sim::SimViewModel::file("f.c", v, e, 5));
        m.cltxt_data[v] = "deep\n";
    });
    lyra().clear_commands();

    Reply reply = run_op(mkelem_xml(a + "/n1/n2/f.c", alpha().replica, v, {true, false, false}));
    ASSERT_EQ(reply.status(), 0) << last_response();
    // The directories now show their elements.
    view_vstat_t now;
    ASSERT_EQ(resolve(a + "/n1", &now), 0);
    const tbs_oid_t want1 = oid_from_text(d1e);
    EXPECT_EQ(tbs_oid_eq(&now.elem_oid, &want1), 1);
    ASSERT_EQ(resolve(a + "/n1/n2", &now), 0);
    const tbs_oid_t want2 = oid_from_text(d2e);
    EXPECT_EQ(tbs_oid_eq(&now.elem_oid, &want2), 1);
    bool cached = false;
    EXPECT_EQ(read(cache_file(v, &cached)), "deep\n");
    EXPECT_TRUE(cached);
    EXPECT_FALSE(exists(in_view(a + "/n1/n2/f.c")));
    EXPECT_GE(driver_invalidations(lyra(), TNA_INVAL_OBJ, oid_from_text(alpha().root_elem)), 1);
}

// A new directory element made from the user's directory (no make-path):
// the view-private directory becomes the element's cover.
TEST_F(Names, MkelemAdoptsThePrivateDirectory)
{
    const std::string a = alpha().tag;
    settle(a);
    make_private_dir(a, "newdir");
    ASSERT_FALSE(HasFatalFailure());
    const std::string d = new_oid(41), de = new_oid(42);
    server().edit_model([&](korvid_sim::SimViewModel &m) {
        m.dirs[d];
        m.add_object(alpha().root, korvid_sim::SimViewModel::dir("newdir", d, de));
    });
    driver_knows(2, d, de);
    ASSERT_FALSE(HasFatalFailure());

    Reply reply = run_op(mkelem_xml(a + "/newdir", alpha().replica, null_oid_text()));
    ASSERT_EQ(reply.status(), 0) << last_response();
    view_vstat_t now;
    ASSERT_EQ(resolve(a + "/newdir", &now), 0);
    const tbs_oid_t want = oid_from_text(de);
    EXPECT_EQ(tbs_oid_eq(&now.elem_oid, &want), 1);
    EXPECT_TRUE(std::filesystem::is_directory(in_view(a + "/newdir")));
    EXPECT_EQ(server().get_count("/cltxt/"), 0);
}

} // namespace
} // namespace clientops_test
