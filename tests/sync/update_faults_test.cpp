// Whole-view updates whose stream fails on the way: cut at every part
// boundary and inside every part of a ten-object stream, stalled, refused
// once with 401, answered with HTTP 500, or ended by a failing status. The
// view keeps its old generation number, the entries the stream did not
// reach, and only whole objects of what it did; the VNS tables keep their
// invariants, the update slot is free and the log's trailer says "Failed".
// A healthy update then leaves what an uninterrupted one does, also after
// two or three cuts, kills, full disks and commits failing after an end in
// a row over a new rule's first load, and after commits stopped at each of
// their transactions (a write failing with EIO or ENOSPC, a removed
// directory whose own record is damaged, a kill), alone and in a row; the
// driver forgets every name an update's end removes. A removed entry whose
// own record is damaged, also below a removed directory or in a dropped
// load rule, loses its name and holds no update; wider damage fails naming
// Restore.
#include <future>
#include <sstream>

#include "odfs/tarn_agent/TNAgent_Metadata.h"
#include "odfs/tarn_agent/TNAgent_View_db_object.h"
#include "sync_served_view.h"
#include "update_faults_fixture.h"

namespace {

using namespace update_faults_test;

TEST_F(UpdateFaultsTest, CutAtEveryPartBoundary)
{
    change_every_file();
    const korvid_sim::RemoteReply stream = next_stream();
    const size_t parts = korvid_sim::remote_sim_part_offsets(stream).size();
    // begin, two scopes with their ends, two VOB brackets, ten objects of
    // three parts, end, status.
    ASSERT_EQ(1u + 2 + 2 + 2 * 2 + 3 * kFiles + 1 + 1, parts);
    for (size_t i = 0; i < parts; i++) {
        RemoteFaults f;
        f.only_rpc = kSyncFetch;
        f.cut_at_part = static_cast<long>(i);
        ASSERT_NO_FATAL_FAILURE(run_case("cut before part " + std::to_string(i), f, "Failed",
                                         delivered_before(stream, i)));
    }
}

TEST_F(UpdateFaultsTest, CutInsideEveryPart)
{
    change_every_file();
    const korvid_sim::RemoteReply stream = next_stream();
    const size_t parts = korvid_sim::remote_sim_part_offsets(stream).size();
    for (size_t i = 0; i < parts; i++) {
        RemoteFaults f;
        f.only_rpc = kSyncFetch;
        f.cut_in_part = static_cast<long>(i);
        ASSERT_NO_FATAL_FAILURE(run_case("cut inside part " + std::to_string(i), f, "Failed",
                                         delivered_before(stream, i)));
    }
}

TEST_F(UpdateFaultsTest, StallRefusalsAndAFailingStatus)
{
    RClient_Session *session = RClient_Session::get_session();
    const long connect = session->get_connect_time_out();
    const long stall = session->get_stall_time_out();
    // A stream silent for longer than the stall limit is given up (the
    // pooled handles took the old limit: they go).
    session->set_time_outs(connect, 1);
    session->flush_curl_handles();
    RemoteFaults stalled;
    stalled.only_rpc = kSyncFetch;
    stalled.stall_ms = 20000; // the client checks its 1 s limit over a few seconds
    change_every_file();
    ASSERT_NO_FATAL_FAILURE(run_case("stall", stalled, "Failed", 0));
    session->set_time_outs(connect, stall);
    session->flush_curl_handles();

    RemoteFaults refused;
    refused.only_rpc = kSyncFetch;
    refused.status_override = 500;
    ASSERT_NO_FATAL_FAILURE(run_case("HTTP 500", refused, "Failed", 0));

    const RemoteFaults failing = failing_status();
    // Every object arrived whole; the generation number stays.
    ASSERT_NO_FATAL_FAILURE(run_case("failing status", failing, "Failed", kFiles));

    // 401 once: the session logs in again and the update goes through.
    const int fetches = server().rpc_count(kSyncFetch);
    RemoteFaults unknown;
    unknown.only_rpc = kSyncFetch;
    unknown.status_override = 401;
    ASSERT_NO_FATAL_FAILURE(run_case("401 once", unknown, "Succeeded", kFiles));
    // The refused request, its second send, and the healthy update's.
    EXPECT_EQ(fetches + 3, server().rpc_count(kSyncFetch));
}

// A file that only an update failing on its final status brought into the
// view, and that the server then removes: the server sends no unload for
// it (the view's generation number never included it), yet the next
// update, plain or forced, leaves the view as the server's model.
TEST_F(UpdateFaultsTest, WhatAFailedUpdateAddedGoesWithTheServersRemoval)
{
    const std::string src_path = clientops_test::fixture_vobs()[0].tag + "/src";
    const struct {
        const char *name;
        const char *flags;
    } cases[] = {{"stale_x.c", "hijack-treatment=\"keep\""},
                 {"stale_f.c", "hijack-treatment=\"keep\" force=\"true\""}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flags);
        const std::string name = c.name;
        const uint32_t old_gn = db_gn();
        server().edit_model([&](SimViewModel &m) {
            m.add_object(m.dir_of_path(src_path), SimViewModel::file(name, "", "", 77));
        });
        server().set_faults(failing_status());
        ASSERT_EQ("Failed", update()) << last_log_;
        EXPECT_EQ(old_gn, db_gn());
        const std::vector<std::string> failed = src_lines(sync_test::vns_lines(vob_));
        ASSERT_TRUE(std::any_of(failed.begin(), failed.end(),
                                [&](const std::string &l) { return path_of(l) == "/src/" + name; }));
        server().edit_model([&](SimViewModel &m) { ASSERT_NE(0u, m.remove_object(m.dir_of_path(src_path), name)); });
        ASSERT_NO_FATAL_FAILURE(healthy_update(c.flags));
        EXPECT_EQ(std::string(), vns_check_invariants());
    }
}

// The same removal seen through the driver. The driver keeps what its
// Readdir answered until the agent invalidates the view, the directory or
// the name; a Readdir while an update runs (after the update's start
// invalidated the view) lists a name that only a failed update brought,
// and the update that removes it at its end must make the driver forget
// it, as it does for a name the stream unloads.
TEST_F(UpdateFaultsTest, ANameRemovedAtAnUpdatesEndLeavesTheDriversListing)
{
    const std::string src_path = clientops_test::fixture_vobs()[0].tag + "/src";
    server().edit_model([&](SimViewModel &m) {
        m.add_object(m.dir_of_path(src_path), SimViewModel::file("stale_x.c", "", "", 77));
    });
    server().set_faults(failing_status());
    ASSERT_EQ("Failed", update()) << last_log_;
    server().edit_model([&](SimViewModel &m) {
        ASSERT_NE(0u, m.remove_object(m.dir_of_path(src_path), "stale_x.c"));
        ASSERT_NE(0u, m.remove_object(m.dir_of_path(src_path), file_name(2)));
    });
    // The directory's handle, taken before the update.
    korvid_sim::view_wire::Fhandle src{};
    ASSERT_EQ(0, driver_dir({"src"}, &src));

    RemoteFaults paced;
    paced.only_rpc = kSyncFetch;
    paced.part_pace_ms = 100;
    server().set_faults(paced);
    Reply r = run_op(korvid_sim::client_request_xml("Update", "5", "<update-flags hijack-treatment=\"keep\"/>"));
    ASSERT_EQ(0, r.status()) << r.message;
    // Counted before the listing is read: the update may tell the driver to
    // forget the name while the listing is being answered.
    const size_t read_at = lyra().commands().size();
    std::vector<std::string> cached;
    ASSERT_EQ(0, driver_listing(src, &cached));
    ASSERT_TRUE(TNAgent_View::update_in_progress()) << "the update ended before the listing was read";
    ASSERT_EQ(1, std::count(cached.begin(), cached.end(), "stale_x.c")) << ::testing::PrintToString(cached);
    ASSERT_TRUE(wait_for([] { return !TNAgent_View::update_in_progress(); }));
    server().set_faults(RemoteFaults());
    ASSERT_EQ(server().model().server_gn, db_gn());

    std::vector<std::string> listed;
    ASSERT_EQ(0, driver_listing(src, &listed));
    EXPECT_EQ(static_cast<size_t>(kFiles - 1), listed.size()) << ::testing::PrintToString(listed);
    for (const std::string &gone : {std::string("stale_x.c"), file_name(2)}) {
        EXPECT_EQ(0, std::count(listed.begin(), listed.end(), gone)) << ::testing::PrintToString(listed);
        EXPECT_TRUE(driver_forgot(read_at, src_oids(), gone)) << gone << " stays in the driver's listing";
    }
}

// A directory only a failed update brought, removed by the server: the next
// update must drop it from the view and from the driver's listing. Its
// entries belong to the default scope, which no number of its own marks as
// loaded whole: only the view's number does.
TEST_F(UpdateFaultsTest, ADirectoryAFailedUpdateBroughtGoesWithTheServersRemoval)
{
    const std::string src_path = clientops_test::fixture_vobs()[0].tag + "/src";
    const char oid[] = "c11e0003.00000777.0009.0b:0c:0d:0e:0f:09", elem[] = "c11e0004.00000777.0009.0b:0c:0d:0e:0f:09";
    server().edit_model([&](SimViewModel &m) {
        m.add_object(m.dir_of_path(src_path), SimViewModel::dir("stale_d", oid, elem));
        m.add_object(oid, SimViewModel::file("inner.c", "", "", 12));
    });
    server().set_faults(failing_status());
    ASSERT_EQ("Failed", update()) << last_log_;
    server().edit_model([&](SimViewModel &m) {
        ASSERT_NE(0u, m.remove_object(m.dir_of_path(src_path), "stale_d"));
        m.dirs.erase(oid);
    });
    RemoteFaults paced;
    paced.only_rpc = kSyncFetch;
    paced.part_pace_ms = 100;
    server().set_faults(paced);
    Reply r = run_op(korvid_sim::client_request_xml("Update", "5", "<update-flags hijack-treatment=\"keep\"/>"));
    ASSERT_EQ(0, r.status()) << r.message;
    korvid_sim::view_wire::Fhandle src{};
    ASSERT_EQ(0, driver_dir({"src"}, &src));
    // Counted before the listing is read: the update may tell the driver to
    // forget the name while the listing is being answered.
    const size_t read_at = lyra().commands().size();
    std::vector<std::string> cached;
    ASSERT_EQ(0, driver_listing(src, &cached));
    ASSERT_TRUE(TNAgent_View::update_in_progress()) << "the update ended before the listing was read";
    ASSERT_EQ(1, std::count(cached.begin(), cached.end(), "stale_d")) << ::testing::PrintToString(cached);
    ASSERT_TRUE(wait_for([] { return !TNAgent_View::update_in_progress(); }));
    server().set_faults(RemoteFaults());
    ASSERT_EQ(server().model().server_gn, db_gn());
    EXPECT_TRUE(driver_forgot(read_at, src_oids(), "stale_d")) << "stale_d stays in the driver's listing";
    std::vector<std::string> listed;
    ASSERT_EQ(0, driver_listing(src, &listed));
    EXPECT_EQ(0, std::count(listed.begin(), listed.end(), "stale_d")) << ::testing::PrintToString(listed);
    const std::vector<std::string> lines = src_lines(sync_test::vns_lines(vob_));
    EXPECT_EQ(0, std::count_if(lines.begin(), lines.end(),
                               [](const std::string &l) { return l.rfind("/src/stale_d", 0) == 0; }))
        << ::testing::PrintToString(lines);
    EXPECT_EQ(std::string(), vns_check_invariants());
}

// A directory outside every load rule: its names come to the view only
// through a lookup or a listing, in the default scope, and no update sends
// them. "doc", whose own name the view confirmed before, listed for the
// first time after an update that did not commit: its names are written at
// that update's number, unconfirmed, and the next update takes them out at
// its end. The server still has every one of them, so the driver's next
// listing must still show them all, as it must the VOB root's. The pool
// settles before the update: a background read of the root, still running,
// would hide the fault by chance.
TEST_F(UpdateFaultsTest, NamesOutsideEveryRuleListedAfterAFailedUpdateStay)
{
    const std::string tag = clientops_test::fixture_vobs()[0].tag;
    const char oid[] = "c11e0003.00000777.0009.0b:0c:0d:0e:0f:0a", elem[] = "c11e0004.00000777.0009.0b:0c:0d:0e:0f:0a";
    auto add_to_src = [&](const std::string &name) {
        server().edit_model([&](SimViewModel &m) {
            m.add_object(m.dir_of_path(tag + "/src"), SimViewModel::file(name, "", "", 77));
        });
    };
    server().edit_model([&](SimViewModel &m) {
        m.add_object(m.dir_of_path(tag), SimViewModel::dir("doc", oid, elem));
        m.add_object(oid, SimViewModel::file("guide.txt", "", "", 12));
        m.add_object(oid, SimViewModel::file("notes.txt", "", "", 13));
    });
    korvid_sim::view_wire::Fhandle root{}, doc{};
    std::vector<std::string> listed;
    ASSERT_EQ(0, driver_dir({}, &root));
    ASSERT_EQ(0, driver_listing(root, &listed));
    ASSERT_EQ(server_names(tag), listed);
    ASSERT_NO_FATAL_FAILURE(sync_test::settle_pool());

    add_to_src("new_x.c");
    server().set_faults(failing_status());
    ASSERT_EQ("Failed", update()) << last_log_;
    ASSERT_EQ(0, driver_dir({"doc"}, &doc));
    ASSERT_EQ(0, driver_listing(doc, &listed));
    ASSERT_EQ(server_names(tag + "/doc"), listed);
    ASSERT_NO_FATAL_FAILURE(sync_test::settle_pool());

    // The server moves on: the next update has a number of its own.
    add_to_src("new_y.c");
    ASSERT_NO_FATAL_FAILURE(healthy_update());
    ASSERT_EQ(0, driver_listing(doc, &listed));
    EXPECT_EQ(server_names(tag + "/doc"), listed);
    ASSERT_EQ(0, driver_listing(root, &listed));
    EXPECT_EQ(server_names(tag), listed);
    EXPECT_EQ(std::string(), vns_check_invariants());
}

// A listing the server answered before an update and whose answer reaches
// the view after the update committed: "doc" lies outside every load rule,
// and the server's answer to a listing of it is held while the server
// removes "b.txt" and an update commits. The answer names what the server no
// longer has: the view must not serve "b.txt", at once nor after the next
// update, which succeeds.
TEST_F(UpdateFaultsTest, AListingAnsweredBeforeAnUpdateAndStoredAfterItServesNoRemovedName)
{
    const std::string tag = clientops_test::fixture_vobs()[0].tag;
    const char contents_rpc[] = "Tarn_QVel::get_directory_contents_rpc";
    const char oid[] = "c11e0003.00000777.0009.0b:0c:0d:0e:0f:20", elem[] = "c11e0004.00000777.0009.0b:0c:0d:0e:0f:20";
    server().edit_model([&](SimViewModel &m) {
        m.add_object(m.dir_of_path(tag), SimViewModel::dir("doc", oid, elem));
        m.add_object(oid, SimViewModel::file("a.txt", "", "", 12));
        m.add_object(oid, SimViewModel::file("b.txt", "", "", 13));
    });
    add_src_files({"first.c"});
    ASSERT_NO_FATAL_FAILURE(healthy_update());
    korvid_sim::view_wire::Fhandle root{}, doc{};
    std::vector<std::string> listed;
    ASSERT_EQ(0, driver_dir({}, &root));
    ASSERT_EQ(0, driver_listing(root, &listed));
    ASSERT_EQ(0, driver_dir({"doc"}, &doc));
    ASSERT_NO_FATAL_FAILURE(sync_test::settle_pool());
    // The agent is asked directly: the driver's channel would hold the
    // update's invalidations behind the held answer.
    uint32_t vob_dbid = 0, root_dbid = 0, elem_dbid = 0, doc_dbid = 0;
    vob_mtype_t mtype = 0;
    tarn_vstat_t rec{};
    ASSERT_EQ(0, TNAgent_Metadata::bindroot(vob_, &elem_dbid, &root_dbid, &rec));
    ASSERT_EQ(0, tarn_db_vob_lookup(&vob_, &vob_dbid));
    ASSERT_EQ(0, TNAgent_View_db_version(vob_, vob_dbid, root_dbid).lookup("doc", &doc_dbid, &mtype));

    RemoteFaults held;
    held.only_rpc = contents_rpc;
    held.stall_ms = 120000; // the reply is made when asked and sent when released
    server().set_faults(held);
    const int asked = server().rpc_count(contents_rpc);
    std::vector<view_db_sub_ver_entry> entries;
    std::future<int> answer = std::async(std::launch::async, [&] {
        uint32_t at = doc_dbid;
        return TNAgent_Metadata::readdir_obj(vob_, &at, &entries);
    });
    ASSERT_TRUE(wait_for([&] { return server().rpc_count(contents_rpc) > asked; }));
    // The reply is made right after the request is counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    server().edit_model([&](SimViewModel &m) { ASSERT_NE(0u, m.remove_object(oid, "b.txt")); });
    add_src_files({"second.c"});
    ASSERT_EQ("Succeeded", update()) << last_log_;
    ASSERT_EQ(server().model().server_gn, db_gn());
    ASSERT_NE(std::future_status::ready, answer.wait_for(std::chrono::seconds(0)))
        << "the answer came before the update ended";
    server().set_faults(RemoteFaults());
    server().release_stalls();
    ASSERT_EQ(0, answer.get());
    listed.clear();
    for (const view_db_sub_ver_entry &e : entries)
        listed.push_back(e.name);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(server_names(tag + "/doc"), listed);
    ASSERT_NO_FATAL_FAILURE(sync_test::settle_pool());

    add_src_files({"third.c"});
    ASSERT_NO_FATAL_FAILURE(healthy_update());
    ASSERT_EQ(0, driver_listing(doc, &listed));
    EXPECT_EQ(server_names(tag + "/doc"), listed);
    const std::vector<std::string> lines = lines_under(sync_test::vns_lines(vob_), "/doc");
    EXPECT_EQ(0, std::count_if(lines.begin(), lines.end(),
                               [](const std::string &l) { return path_of(l) == "/doc/b.txt"; }))
        << ::testing::PrintToString(lines);
    EXPECT_EQ(std::string(), vns_check_invariants());
}

// A file the server removes and then restores (the same version under the
// same name) before the view updates: the stream unloads the old name and
// loads it again, and the view keeps it.
TEST_F(UpdateFaultsTest, ANameRemovedAndRestoredBeforeTheUpdateStays)
{
    const std::string src_path = clientops_test::fixture_vobs()[0].tag + "/src";
    server().edit_model([&](SimViewModel &m) {
        const std::string src = m.dir_of_path(src_path);
        korvid_sim::SimEntry kept = *m.find(src, file_name(1));
        ASSERT_NE(0u, m.remove_object(src, file_name(1)));
        m.add_object(src, kept);
    });
    ASSERT_NO_FATAL_FAILURE(healthy_update());
    EXPECT_EQ(std::string(), vns_check_invariants());
}

// A removed name whose object's record is damaged (gone from where its
// node id finds it), in a load rule's scope and in the default scope (ended
// with the view's number): the update's end removes the name and commits
// the rest, with the server's change; the update fails naming the entry in
// its message and its log; the driver no longer lists or finds the name;
// the next update, with another change, succeeds.
TEST_F(UpdateFaultsTest, ADamagedRemovedEntryLosesItsNameAndHoldsNoUpdate)
{
    const std::string src_path = clientops_test::fixture_vobs()[0].tag + "/src";
    tarn_scope_t src{};
    ASSERT_EQ(0, tarn_db_get_scope_by_name(src_path.c_str(), &src));
    const struct {
        const char *scope;
        const tbs_oid_t *oid;
    } cases[] = {{"src", &src.scope_oid}, {"default", nullptr}};
    auto change_src = [&](int i) {
        server().edit_model([&](SimViewModel &m) {
            m.change_object(m.dir_of_path(src_path), file_name(i), [](korvid_sim::SimEntry &e) { e.obj.size += 1; });
        });
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        SCOPED_TRACE(cases[i].scope);
        const std::string ghost = "ghost" + std::to_string(i) + ".c";
        plant_ghost(0, cases[i].oid, i);
        korvid_sim::view_wire::Fhandle root{}, fh{};
        ASSERT_EQ(0, driver_dir({}, &root));
        // Before: the directory's listing fails on the damaged record.
        std::vector<std::string> listed;
        const int before = driver_listing(root, &listed);
        ASSERT_TRUE(before != 0 || std::count(listed.begin(), listed.end(), ghost) == 1) << before;

        change_src(static_cast<int>(i));
        {
            ks_base_test::Capture quiet;
            ASSERT_EQ("Failed", update()) << last_log_;
        }
        EXPECT_EQ(server().model().server_gn, db_gn()) << "the update did not commit";
        const std::vector<std::string> lines = sync_test::vns_lines(vob_);
        EXPECT_EQ(src_lines(lines),
                  src_lines(sync_test::vns_model_lines(server().model(), clientops_test::fixture_vobs()[0].replica)));
        EXPECT_TRUE(lines_under(lines, "/" + ghost).empty()) << ::testing::PrintToString(lines);
        // The log's action line and the message's (in the trailer).
        expect_damage_named(clientops_test::fixture_vobs()[0].tag + "/" + ghost);
        ASSERT_EQ(0, driver_listing(root, &listed));
        EXPECT_EQ(0, std::count(listed.begin(), listed.end(), ghost)) << ::testing::PrintToString(listed);
        EXPECT_EQ(1052, driver_dir({ghost}, &fh)) << "the driver still finds the name";

        change_src(static_cast<int>(i) + 5);
        ASSERT_NO_FATAL_FAILURE(healthy_update());
        // What the end left is whole, but for the damaged record itself.
        EXPECT_EQ(0, delete_object(vob_handle(0), kNowhere));
        EXPECT_EQ(std::string(), vns_check_invariants());
    }
}

// A removed directory holding a file whose object record is damaged, in
// the default scope and in a load rule's: the end removes every name below
// the directory (the damaged one's too) and the directory, and commits the
// rest with the server's change; the update fails naming the damaged file
// in its message and its log, and advises a Restore; the next update
// succeeds.
TEST_F(UpdateFaultsTest, DamageBelowARemovedDirectoryLosesItsNamesAndHoldsNoUpdate)
{
    const std::string src_path = clientops_test::fixture_vobs()[0].tag + "/src";
    tarn_scope_t src{};
    ASSERT_EQ(0, tarn_db_get_scope_by_name(src_path.c_str(), &src));
    const struct {
        const char *scope;
        const tbs_oid_t *oid;
    } cases[] = {{"default", nullptr}, {"src", &src.scope_oid}};
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        SCOPED_TRACE(cases[i].scope);
        const std::string dir = "/broken" + std::to_string(i);
        plant_damaged_dir(cases[i].oid, i);
        ASSERT_FALSE(lines_under(sync_test::vns_lines(vob_), dir).empty());
        server().edit_model([&](SimViewModel &m) {
            m.change_object(m.dir_of_path(src_path), file_name(static_cast<int>(i)),
                            [](korvid_sim::SimEntry &e) { e.obj.size += 1; });
        });
        {
            ks_base_test::Capture quiet;
            ASSERT_EQ("Failed", update()) << last_log_;
        }
        EXPECT_EQ(server().model().server_gn, db_gn()) << "the update did not commit";
        const std::vector<std::string> lines = sync_test::vns_lines(vob_);
        EXPECT_EQ(src_lines(lines),
                  src_lines(sync_test::vns_model_lines(server().model(), clientops_test::fixture_vobs()[0].replica)));
        EXPECT_TRUE(lines_under(lines, dir).empty()) << ::testing::PrintToString(lines);
        expect_damage_named(clientops_test::fixture_vobs()[0].tag + dir + "/inner.c");
        EXPECT_NE(std::string::npos, last_log_.find("a Restore of the view")) << last_log_;

        ASSERT_NO_FATAL_FAILURE(healthy_update());
        EXPECT_EQ(0, delete_object(vob_handle(0), kNowhere));
        EXPECT_EQ(std::string(), vns_check_invariants());
    }
}

// A removed directory whose own object record is damaged: whether another
// name holds its subtree cannot be told. The update does not commit, and
// it and every later one fail with a message that names Restore, until the
// damage is gone.
TEST_F(UpdateFaultsTest, DamageToARemovedDirectorysOwnRecordFailsNamingRestore)
{
    const std::string src_path = clientops_test::fixture_vobs()[0].tag + "/src";
    const Ghost g = plant_damaged_dir(nullptr, 0, true);
    const uint32_t gn = db_gn();
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        server().edit_model([&](SimViewModel &m) {
            m.change_object(m.dir_of_path(src_path), file_name(i), [](korvid_sim::SimEntry &e) { e.obj.size += 1; });
        });
        {
            ks_base_test::Capture quiet;
            ASSERT_EQ("Failed", update()) << last_log_;
        }
        EXPECT_EQ(gn, db_gn());
        EXPECT_TRUE(std::regex_search(last_log_, std::regex("\nErrorMessage: +[^\n]*a Restore of the view")))
            << last_log_;
    }
    repair_ghost(g);
    ASSERT_NO_FATAL_FAILURE(healthy_update());
    EXPECT_EQ(std::string(), vns_check_invariants());
}

// A dropped load rule whose scope holds a file whose object record is
// damaged: the rule's deletion removes its name and goes on, the update
// commits, fails naming the file, and the next one succeeds with the rule
// gone.
TEST_F(UpdateFaultsTest, ADroppedRuleWithADamagedEntryIsRemovedNamingIt)
{
    const std::string beta = clientops_test::fixture_vobs()[1].tag;
    const std::string src_path = clientops_test::fixture_vobs()[0].tag + "/src";
    const std::string rule = beta + "/gone";
    server().edit_model([&](SimViewModel &m) {
        const std::string oid = "c11e0003.00000c01.0009.0b:0c:0d:0e:0f:09";
        m.dirs[m.dir_of_path(beta)].push_back(
            SimViewModel::dir("gone", oid, "c11e0004.00000c01.0009.0b:0c:0d:0e:0f:09"));
        m.dirs[oid].push_back(SimViewModel::file("kept.txt", "", "", 5));
    });
    TNAgent_ConfigSpec cache(storage());
    ASSERT_EQ(0, cache.add_load_rules({rule}));
    ASSERT_NO_FATAL_FAILURE(healthy_update());
    tarn_scope_t scope{};
    ASSERT_EQ(0, tarn_db_get_scope_by_name(rule.c_str(), &scope));
    plant_ghost(1, &scope.scope_oid, 9, false);
    ASSERT_EQ(0, cache.delete_load_rules({rule}, true, false));

    server().edit_model([&](SimViewModel &m) {
        m.change_object(m.dir_of_path(src_path), file_name(1), [](korvid_sim::SimEntry &e) { e.obj.size += 1; });
    });
    {
        ks_base_test::Capture quiet;
        ASSERT_EQ("Failed", update()) << last_log_;
    }
    EXPECT_EQ(server().model().server_gn, db_gn()) << "the update did not commit";
    EXPECT_EQ(1002, tarn_db_get_scope_by_name(rule.c_str(), &scope)) << "the dropped rule stays";
    expect_damage_named(beta + "/ghost9.c");
    tbs_uuid_t beta_uuid{};
    ASSERT_EQ(0, tbs_str_to_uuid(clientops_test::fixture_vobs()[1].replica.c_str(), &beta_uuid));
    const std::vector<std::string> lines = sync_test::vns_lines(beta_uuid);
    EXPECT_TRUE(lines_under(lines, "/ghost9.c").empty()) << ::testing::PrintToString(lines);
    EXPECT_TRUE(lines_under(lines, "/gone").empty()) << ::testing::PrintToString(lines);

    ASSERT_NO_FATAL_FAILURE(healthy_update());
    EXPECT_EQ(0, delete_object(vob_handle(1), kNowhere));
    EXPECT_EQ(std::string(), vns_check_invariants());
}

// A load rule added after the view was loaded, whose first load is cut
// part-way: the next update loads its whole directory, though the server
// has changed nothing there but removing a file the cut load brought. The
// failed update puts the rule's scope back as never loaded; where it could
// not (an agent killed, or a full disk refusing that write too), the scope
// is still marked as begun, and the next update asks for it whole all the
// same. A whole scope carries no unloads: the removed file goes as one the
// server did not send again.
TEST_F(UpdateFaultsTest, ACutFirstLoadOfANewRuleIsLoadedWholeByTheNextUpdate)
{
    const std::string beta = clientops_test::fixture_vobs()[1].tag;
    tbs_uuid_t beta_uuid{};
    ASSERT_EQ(0, tbs_str_to_uuid(clientops_test::fixture_vobs()[1].replica.c_str(), &beta_uuid));
    const struct {
        const char *dir;
        bool left_begun;
    } cases[] = {{"docs", false}, {"more", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dir);
        const std::string dir = std::string("/") + c.dir, rule = beta + dir;
        // More files than one part each, so the cut falls among them; put
        // in place without a generation number of their own (as old as the
        // view).
        server().edit_model([&](SimViewModel &m) {
            std::string at = m.dir_of_path(rule);
            if (at.empty()) {
                at = "c11e0003.00000002.0009.0b:0c:0d:0e:0f:09";
                m.dirs[m.dir_of_path(beta)].push_back(
                    SimViewModel::dir(c.dir, at, "c11e0004.00000002.0009.0b:0c:0d:0e:0f:09"));
            }
            for (int i = 0; i < kFiles; i++)
                m.dirs[at].push_back(SimViewModel::file("d" + std::to_string(i) + ".txt", "", "", 10 + i));
        });
        uint32_t gn = server().model().server_gn;
        TNAgent_ConfigSpec cache(storage());
        ASSERT_EQ(0, cache.add_load_rules({rule}));

        // The request the update sends, as a refused one shows it (nothing
        // of the view changes), and so the stream it is answered with.
        RemoteFaults refused;
        refused.only_rpc = kSyncFetch;
        refused.status_override = 500;
        server().set_faults(refused);
        ASSERT_EQ("Failed", update()) << last_log_;
        const std::string args = last_fetch_args();
        const korvid_sim::RemoteReply stream = korvid_sim::sim_model_syncfetch(server().model(), args);
        long cut = -1;
        for (size_t i = 0; i < stream.parts.size() && cut < 0; i++)
            if (stream.parts[i].body.find(std::string(c.dir) + "/d5.txt") != std::string::npos)
                cut = static_cast<long>(i);
        ASSERT_GT(cut, 0) << "the stream does not carry the new rule's files";

        RemoteFaults cut_short;
        cut_short.only_rpc = kSyncFetch;
        cut_short.cut_at_part = cut;
        server().set_faults(cut_short);
        ASSERT_EQ("Failed", update()) << last_log_;
        EXPECT_EQ(gn, db_gn());
        EXPECT_EQ(std::string(), vns_check_invariants());
        if (c.left_begun) {
            // What the begin wrote, and nothing after it.
            tarn_scope_t scope{};
            ASSERT_EQ(0, tarn_db_get_scope_by_name(rule.c_str(), &scope));
            ASSERT_EQ(0, tarn_db_begin_lr_scope_update(&scope.scope_oid, gn));
        }
        server().edit_model([&](SimViewModel &m) { ASSERT_NE(0u, m.remove_object(m.dir_of_path(rule), "d1.txt")); });
        gn = server().model().server_gn;

        ASSERT_NO_FATAL_FAILURE(healthy_update());
        EXPECT_EQ(gn, db_gn());
        const std::vector<std::string> want =
            lines_under(sync_test::vns_model_lines(server().model(), clientops_test::fixture_vobs()[1].replica), dir);
        const std::vector<std::string> got = lines_under(sync_test::vns_lines(beta_uuid), dir);
        EXPECT_EQ(want.size(), kFiles + (c.left_begun ? 0 : 1));
        EXPECT_EQ(want, got) << "missing: " << ::testing::PrintToString(sync_test::vns_lines_missing(want, got));
        EXPECT_EQ(std::string(), vns_check_invariants());
    }
}

// How an update of a new load rule's first load fails, and what it leaves in
// the scope records.
enum class Failure {
    // The stream breaks off before the rule's sixth file: the agent puts
    // every scope it began back.
    Cut,
    // The same break, with the agent killed before the put-back: every scope
    // stays as its begin wrote it.
    Kill,
    // Every object arrives but the update fails at its end, on a full disk
    // that refuses the put-back too: the scopes stay begun.
    FullDisk,
    // Every object arrives and the agent is killed in the update's commit,
    // once "src" has ended and before the rule's end.
    KillInCommit,
    // Every object arrives and the reply succeeds, but the commit fails
    // after an end: "src" has ended when a write of the rule's end fails
    // (EIO), the rest of the view's writes succeeding.
    FailsAfterAnEnd,
};

const char *failure_name(Failure f)
{
    switch (f) {
    case Failure::Cut:
        return "cut";
    case Failure::Kill:
        return "kill";
    case Failure::FullDisk:
        return "full disk";
    case Failure::KillInCommit:
        return "kill in commit";
    default:
        return "fails in the commit after an end";
    }
}

// Sequences of failed updates of a new rule, then a removal on the server
// and a healthy update: whatever the order, the healthy update asks the
// rule's scope whole (its first load never ended) and every other scope
// from a number whose content the view holds, and leaves the rule's
// directory as the server has it.
class FailedLoadSequencesTest : public UpdateFaultsTest {
protected:
    void run_sequence(size_t index, const std::vector<Failure> &steps)
    {
        std::string label;
        for (Failure f : steps)
            label += std::string(label.empty() ? "" : ", ") + failure_name(f);
        SCOPED_TRACE(label);
        const std::string beta = clientops_test::fixture_vobs()[1].tag;
        const std::string leaf = "r" + std::to_string(index), dir = "/" + leaf, rule = beta + dir;
        const std::string src_path = clientops_test::fixture_vobs()[0].tag + "/src";
        char oid[64], elem[64];
        std::snprintf(oid, sizeof oid, "c11e0003.%08zx.0009.0b:0c:0d:0e:0f:09", index + 0x100);
        std::snprintf(elem, sizeof elem, "c11e0004.%08zx.0009.0b:0c:0d:0e:0f:09", index + 0x100);
        server().edit_model([&](SimViewModel &m) {
            m.dirs[m.dir_of_path(beta)].push_back(SimViewModel::dir(leaf, oid, elem));
            for (int i = 0; i < kFiles; i++)
                m.dirs[oid].push_back(SimViewModel::file("d" + std::to_string(i) + ".txt", "", "", 10 + i));
        });
        // A file of "src" for each failure in the commit, loaded first: its
        // removal is the change of that update.
        auto doomed = [index](size_t step) { return "g" + std::to_string(index) + "_" + std::to_string(step) + ".c"; };
        std::vector<std::string> doomed_files;
        for (size_t step = 0; step < steps.size(); step++)
            if (steps[step] == Failure::FailsAfterAnEnd)
                doomed_files.push_back(doomed(step));
        if (!doomed_files.empty()) {
            add_src_files(doomed_files);
            ASSERT_NO_FATAL_FAILURE(healthy_update());
        }
        TNAgent_ConfigSpec cache(storage());
        ASSERT_EQ(0, cache.add_load_rules({rule}));
        const uint32_t view_gn = db_gn();

        for (size_t step = 0; step < steps.size(); step++) {
            const Failure f = steps[step];
            SCOPED_TRACE(failure_name(f));
            // A new number for each update, so that a begin's number is
            // never one the view completed. A failure in the commit has no
            // changed file, whose fetch in the background writes too.
            if (f == Failure::FailsAfterAnEnd) {
                // The end of "src" tells the driver of the removed name
                // (the second time it hears of it): the next transaction,
                // the rule's end, fails.
                const tbs_oid_t gone = remove_src_file(doomed(step));
                fail_commit(gone, heard_at_src_end(src_path), ends_after_src(rule), EIO);
            } else {
                server().edit_model([](SimViewModel &m) {
                    m.change_object(m.dir_of_path(clientops_test::fixture_vobs()[0].tag + "/src"), file_name(0),
                                    [](korvid_sim::SimEntry &e) { e.obj.size += 1; });
                });
            }
            const bool whole = f == Failure::FullDisk || f == Failure::KillInCommit;
            const bool cut = f == Failure::Cut || f == Failure::Kill;
            RemoteFaults faults = whole ? failing_status() : RemoteFaults();
            if (cut) {
                faults.only_rpc = kSyncFetch;
                faults.cut_before_text = leaf + "/d5.txt";
            }
            server().set_faults(faults);
            {
                ks_base_test::Capture quiet;
                ASSERT_EQ("Failed", update()) << last_log_;
            }
            server().set_faults(RemoteFaults());
            if (f == Failure::FailsAfterAnEnd) {
                ASSERT_TRUE(commit_fault_fired()) << "the rule's end never failed";
                tarn_scope_t src{}, ruled{};
                ASSERT_EQ(0, tarn_db_get_scope_by_name(src_path.c_str(), &src));
                ASSERT_EQ(0, tarn_db_get_scope_by_name(rule.c_str(), &ruled));
                EXPECT_EQ(server().model().server_gn, src.gn) << "the end of \"src\" did not commit";
                EXPECT_NE(server().model().server_gn, ruled.gn) << "the rule's end committed";
            }
            EXPECT_EQ(view_gn, db_gn());
            EXPECT_EQ(std::string(), vns_check_invariants());
            if (f != Failure::Cut && f != Failure::FailsAfterAnEnd) {
                ASSERT_NO_FATAL_FAILURE(sync_test::leave_scopes_begun(server().model().server_gn));
            }
            if (f == Failure::KillInCommit) {
                tarn_scope_t src{};
                ASSERT_EQ(0, tarn_db_get_scope_by_name(src_path.c_str(), &src));
                ASSERT_EQ(0, tarn_db_end_lr_scope_update(&src.scope_oid, server().model().server_gn));
            }
        }
        const std::map<std::string, uint32_t> ended = scopes_ended(view_gn);
        server().edit_model([&](SimViewModel &m) { ASSERT_NE(0u, m.remove_object(oid, "d1.txt")); });
        ASSERT_NO_FATAL_FAILURE(healthy_update());
        const std::map<std::string, uint32_t> asked = scopes_asked();
        ASSERT_EQ(1u, asked.count(rule)) << last_fetch_args();
        EXPECT_EQ(0u, asked.at(rule)) << "the rule's first load was not asked whole";
        expect_asked_within(asked, ended);
        expect_dir_as_server(dir);
    }

    // What the scopes' last ends reached: no scope may be asked from beyond
    // it (the default scope: beyond the view's number).
    std::map<std::string, uint32_t> scopes_ended(uint32_t view_gn)
    {
        std::map<std::string, uint32_t> ended;
        std::vector<tarn_scope_t> scopes;
        EXPECT_EQ(0, TNAgent_View_db::get_scopes(0, scopes));
        for (const tarn_scope_t &scope : scopes) {
            int busy = 0;
            uint32_t done = 0;
            EXPECT_EQ(0, tarn_db_get_lr_scope_done(&scope.scope_oid, &busy, &done));
            const bool def = tbs_oid_cmp(&scope.scope_oid, &TNAgent_View_db::default_scope_oid()) == 0;
            ended[scope.name] = def ? view_gn : done;
        }
        return ended;
    }

    static void expect_asked_within(const std::map<std::string, uint32_t> &asked,
                                    std::map<std::string, uint32_t> ended)
    {
        for (const auto &a : asked)
            EXPECT_LE(a.second, ended[a.first]) << a.first << " asked from a number the view never completed";
    }

    // The rule's directory dir (of VOB beta) as the server has it.
    void expect_dir_as_server(const std::string &dir)
    {
        const std::vector<std::string> want =
            lines_under(sync_test::vns_model_lines(server().model(), clientops_test::fixture_vobs()[1].replica), dir);
        EXPECT_EQ(want.size(), static_cast<size_t>(kFiles));
        const std::vector<std::string> got = lines_under(sync_test::vns_lines(beta_uuid()), dir);
        EXPECT_EQ(want, got) << "missing: " << ::testing::PrintToString(sync_test::vns_lines_missing(want, got));
        EXPECT_EQ(std::string(), vns_check_invariants());
    }

    // Where an update's commit stops. Its transactions, in order: the end
    // of "src", the end of the new rule, the removal of the dropped rule,
    // and the default scope's end with the view's number. FailRule and
    // FailDropped fail the first write of the transaction they name (EIO,
    // placed after the driver hears of the name the end of "src" removed;
    // every other write succeeds, so the ends after a failed one still
    // commit and the put-backs are written). FailSrc and FailStore fail on
    // a removed directory whose own record is damaged, in the scope they
    // end (repaired before the next update; see plant_damaged_dir): damage
    // that stays fatal by design, as the hook cannot place them (nothing
    // the driver hears comes between the stream's last object and the
    // first end). A kill leaves the transactions before it committed and
    // every scope not yet ended as its begin wrote it.
    // DiskFullAfterSrc: once the end of "src" has committed (when the
    // driver is told of the name it removed), the engine's next write fails
    // with ENOSPC, as a disk another process fills and empties again would
    // make it: the transaction after that end fails, the put-back after it
    // is written.
    enum class Stop {
        FailSrc,
        FailRule,
        FailDropped,
        FailStore,
        DiskFullAfterSrc,
        KillAfterSrc,
        KillAfterRule,
        KillAfterDropped
    };

    // How often the driver hears of a name removed from "src" by the time
    // the end of "src" has committed: from the stream's unload and from the
    // end, or only from the end when "src" is asked whole (its number is
    // not the view's), whose stream unloads nothing.
    int heard_at_src_end(const std::string &src_path)
    {
        tarn_scope_t src{};
        EXPECT_EQ(0, tarn_db_get_scope_by_name(src_path.c_str(), &src));
        return asked_from(src.scope_oid) != db_gn() ? 1 : 2;
    }

    // The number an update asks a scope from: its record's, or the number
    // its last end reached when an update left it busy.
    static uint32_t asked_from(const tbs_oid_t &scope)
    {
        uint32_t gn = 0, done = 0;
        int busy = 0;
        EXPECT_EQ(0, tarn_db_get_lr_scope_gn(&scope, &gn));
        EXPECT_EQ(0, tarn_db_get_lr_scope_done(&scope, &busy, &done));
        return busy ? done : gn;
    }

    // Updates stopped in their commits one after the other (each with a
    // change in "src"), then two healthy ones.
    void run_commit_stop(size_t index, const std::vector<Stop> &stops, const char *name)
    {
        SCOPED_TRACE(name);
        const std::string beta = clientops_test::fixture_vobs()[1].tag;
        const std::string src_path = clientops_test::fixture_vobs()[0].tag + "/src";
        const std::string leaf = "r" + std::to_string(index), rule = beta + "/" + leaf;
        const std::string dropped = beta + "/x" + std::to_string(index);
        const std::string extra = "n" + std::to_string(index) + ".c";
        auto doomed = [index](size_t step) { return "e" + std::to_string(index) + "_" + std::to_string(step) + ".c"; };
        char oid[64], elem[64], xoid[64], xelem[64];
        std::snprintf(oid, sizeof oid, "c11e0003.%08zx.0009.0b:0c:0d:0e:0f:09", index + 0x100);
        std::snprintf(elem, sizeof elem, "c11e0004.%08zx.0009.0b:0c:0d:0e:0f:09", index + 0x100);
        std::snprintf(xoid, sizeof xoid, "c11e0003.%08zx.0009.0b:0c:0d:0e:0f:09", index + 0x200);
        std::snprintf(xelem, sizeof xelem, "c11e0004.%08zx.0009.0b:0c:0d:0e:0f:09", index + 0x200);
        server().edit_model([&](SimViewModel &m) {
            m.dirs[m.dir_of_path(beta)].push_back(SimViewModel::dir(leaf, oid, elem));
            m.dirs[m.dir_of_path(beta)].push_back(SimViewModel::dir("x" + std::to_string(index), xoid, xelem));
            for (int i = 0; i < kFiles; i++)
                m.dirs[oid].push_back(SimViewModel::file("d" + std::to_string(i) + ".txt", "", "", 10 + i));
            m.dirs[xoid].push_back(SimViewModel::file("x.txt", "", "", 5));
            m.add_object(m.dir_of_path(src_path), SimViewModel::file(extra, "", "", 7));
            for (size_t step = 0; step < stops.size(); step++)
                m.add_object(m.dir_of_path(src_path), SimViewModel::file(doomed(step), "", "", 8));
        });
        // A rule loaded and then dropped, and a new rule whose first load
        // the stopped update brings.
        TNAgent_ConfigSpec cache(storage());
        ASSERT_EQ(0, cache.add_load_rules({dropped}));
        ASSERT_NO_FATAL_FAILURE(healthy_update());
        ASSERT_EQ(0, cache.delete_load_rules({dropped}, true, false));
        ASSERT_EQ(0, cache.add_load_rules({rule}));
        const uint32_t view_gn = db_gn();
        tarn_scope_t src{}, new_rule{}, old_rule{};
        ASSERT_EQ(0, tarn_db_get_scope_by_name(src_path.c_str(), &src));
        ASSERT_EQ(0, tarn_db_get_scope_by_name(rule.c_str(), &new_rule));
        ASSERT_EQ(0, tarn_db_get_scope_by_name(dropped.c_str(), &old_rule));

        for (size_t step = 0; step < stops.size(); step++) {
            const Stop stop = stops[step];
            SCOPED_TRACE("stop " + std::to_string(step));
            uint32_t gn = server().model().server_gn;
            tarn_scope_t still{};
            const bool dropped_left = tarn_db_get_scope_by_name(dropped.c_str(), &still) == 0;
            const uint32_t src_from = asked_from(src.scope_oid), rule_from = asked_from(new_rule.scope_oid);
            const bool kill = stop >= Stop::KillAfterSrc;
            // A step whose fault is placed by what the driver hears changes
            // "src" by dropping a name (the stream's unload tells the driver
            // of it, and the end of "src" tells it again): a changed file is
            // fetched in the background, with writes of its own.
            const bool heard = stop == Stop::FailRule || stop == Stop::FailDropped || stop == Stop::DiskFullAfterSrc;
            Ghost ghost;
            if (heard) {
                if (stop == Stop::FailDropped) {
                    ASSERT_TRUE(dropped_left) << "no dropped rule left to fail";
                }
                const tbs_oid_t gone = remove_src_file(doomed(step));
                // The ends after that of "src" remove nothing: the driver
                // hears nothing more before the rule clean-up.
                const int heard_at = heard_at_src_end(src_path);
                if (stop == Stop::FailRule)
                    fail_commit(gone, heard_at, ends_after_src(rule), EIO);
                else if (stop == Stop::FailDropped)
                    fail_commit(gone, heard_at, ends_after_src("") + 1, EIO);
                else
                    fail_commit(gone, heard_at, 1, ENOSPC);
            } else {
                server().edit_model([&](SimViewModel &m) {
                    m.change_object(m.dir_of_path(src_path), file_name(static_cast<int>(step)),
                                    [](korvid_sim::SimEntry &e) { e.obj.size += 1; });
                });
                // The first end, or the default scope's with the view's
                // number, fails on a removed directory whose own record is
                // damaged (repaired after): an end passes over damaged
                // versions and links, never over a directory whose subtree
                // it cannot tell is its own to remove.
                if (stop == Stop::FailSrc)
                    ghost = plant_damaged_dir(&src.scope_oid, ghosts_++, true);
                else if (stop == Stop::FailStore)
                    ghost = plant_damaged_dir(nullptr, ghosts_++, true);
            }
            gn = server().model().server_gn;
            // A kill in the commit: the stream arrives whole, then nothing of
            // the commit is left but what the transactions before it wrote.
            server().set_faults(kill ? failing_status() : RemoteFaults());
            {
                ks_base_test::Capture quiet;
                ASSERT_EQ("Failed", update()) << last_log_;
            }
            server().set_faults(RemoteFaults());
            if (ghost.node != 0)
                repair_ghost(ghost);
            if (!kill) {
                if (heard) {
                    ASSERT_TRUE(commit_fault_fired()) << "the planned write never failed";
                }
                // What committed before the failing transaction, and the
                // scope ends after a failing one (each is a transaction of
                // its own).
                const bool src_ended = stop != Stop::FailSrc;
                const bool rule_ended = stop != Stop::FailRule;
                const bool dropped_gone = stop == Stop::FailStore;
                tarn_scope_t s{}, r{}, d{};
                ASSERT_EQ(0, tarn_db_get_scope_by_name(src_path.c_str(), &s));
                ASSERT_EQ(0, tarn_db_get_scope_by_name(rule.c_str(), &r));
                EXPECT_EQ(src_ended, s.gn == gn) << "the end of \"src\"";
                // A full disk fails the transaction after the end of "src",
                // whichever scope's that is.
                if (stop != Stop::DiskFullAfterSrc) {
                    EXPECT_EQ(rule_ended, r.gn == gn) << "the rule's end";
                }
                if (dropped_left) {
                    EXPECT_EQ(dropped_gone, tarn_db_get_scope_by_name(dropped.c_str(), &d) == 1002)
                        << "the rule clean-up";
                }
            }
            EXPECT_EQ(view_gn, db_gn());
            if (kill) {
                ASSERT_NO_FATAL_FAILURE(sync_test::leave_scopes_begun(gn));
                ASSERT_EQ(0, tarn_db_end_lr_scope_update_since(&src.scope_oid, gn, src_from, nullptr));
                if (stop >= Stop::KillAfterRule) {
                    ASSERT_EQ(0, tarn_db_end_lr_scope_update_since(&new_rule.scope_oid, gn, rule_from, nullptr));
                }
                if (stop == Stop::KillAfterDropped && dropped_left) {
                    ASSERT_EQ(0, tarn_db_delete_lr_scope(&old_rule.scope_oid));
                }
            }
            EXPECT_EQ(std::string(), vns_check_invariants());
        }

        const std::map<std::string, uint32_t> ended = scopes_ended(view_gn);
        server().edit_model([&](SimViewModel &m) { ASSERT_NE(0u, m.remove_object(oid, "d1.txt")); });
        ASSERT_NO_FATAL_FAILURE(healthy_update());
        expect_asked_within(scopes_asked(), ended);
        expect_dir_as_server("/" + leaf);
        tarn_scope_t gone{};
        EXPECT_EQ(1002, tarn_db_get_scope_by_name(dropped.c_str(), &gone)) << "the dropped rule stays";
        // And the update after it, with a file gone from "src" and one
        // changed in the rule's directory.
        server().edit_model([&](SimViewModel &m) {
            ASSERT_NE(0u, m.remove_object(m.dir_of_path(src_path), extra));
            m.change_object(oid, "d2.txt", [](korvid_sim::SimEntry &e) { e.obj.size += 3; });
        });
        ASSERT_NO_FATAL_FAILURE(healthy_update());
        expect_dir_as_server("/" + leaf);
    }


    // The number the last update request asked each scope from, by path.
    std::map<std::string, uint32_t> scopes_asked()
    {
        std::map<std::string, uint32_t> out;
        const std::string args = last_fetch_args();
        static const std::regex scope("ScopePath=([^\n]*)\n(?:[^\n]*\n)*?ScopeGn=([0-9]+)\n");
        for (std::sregex_iterator it(args.begin(), args.end(), scope), end; it != end; ++it)
            out[(*it)[1]] = static_cast<uint32_t>(std::stoul((*it)[2]));
        return out;
    }

    tbs_uuid_t beta_uuid()
    {
        tbs_uuid_t u{};
        EXPECT_EQ(0, tbs_str_to_uuid(clientops_test::fixture_vobs()[1].replica.c_str(), &u));
        return u;
    }

    unsigned ghosts_ = 0;
};

TEST_F(FailedLoadSequencesTest, TwoFailuresInAnyOrder)
{
    const Failure all[] = {Failure::Cut, Failure::Kill, Failure::FullDisk, Failure::KillInCommit,
                           Failure::FailsAfterAnEnd};
    size_t index = 0;
    for (Failure first : all)
        for (Failure second : all)
            ASSERT_NO_FATAL_FAILURE(run_sequence(index++, {first, second}));
}

TEST_F(FailedLoadSequencesTest, ThreeFailures)
{
    using F = Failure;
    const std::vector<std::vector<Failure>> sequences = {
        {F::Kill, F::Cut, F::Cut},      {F::Cut, F::Kill, F::Cut},       {F::Kill, F::Kill, F::Cut},
        {F::FullDisk, F::Cut, F::Kill}, {F::Kill, F::FullDisk, F::Cut},  {F::Cut, F::Cut, F::FullDisk},
        {F::FullDisk, F::FullDisk, F::Cut},    {F::KillInCommit, F::Cut, F::Cut}, {F::Cut, F::KillInCommit, F::Kill},
        {F::FailsAfterAnEnd, F::Cut, F::FailsAfterAnEnd}, {F::Kill, F::FailsAfterAnEnd, F::FullDisk},
        {F::FailsAfterAnEnd, F::KillInCommit, F::Cut},
    };
    for (size_t i = 0; i < sequences.size(); i++)
        ASSERT_NO_FATAL_FAILURE(run_sequence(i, sequences[i]));
}

// A commit stopped at each of its transactions in turn, by a failure or a
// kill: the healthy update after it leaves the view as the server has it
// ("src" among it, checked by every healthy update).
TEST_F(FailedLoadSequencesTest, ACommitStoppedAtEachOfItsTransactions)
{
    const struct {
        Stop stop;
        const char *name;
    } cases[] = {
        {Stop::FailSrc, "fails at the first end"},
        {Stop::FailRule, "fails after the first end"},
        {Stop::FailDropped, "fails after the last end, in the rule clean-up"},
        {Stop::FailStore, "fails in the view number's store"},
        {Stop::DiskFullAfterSrc, "the disk fills up after the first end"},
        {Stop::KillAfterSrc, "killed after the first end"},
        {Stop::KillAfterRule, "killed after the last end"},
        {Stop::KillAfterDropped, "killed after the rule clean-up"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++)
        ASSERT_NO_FATAL_FAILURE(run_commit_stop(i, {cases[i].stop}, cases[i].name));
}

// Commits stopped in a row, each at another transaction or by a kill, the
// later ones over scopes an earlier stopped commit ended (ahead of the
// view's number) or left busy: the healthy updates after them leave the
// view as the server has it.
TEST_F(FailedLoadSequencesTest, CommitsStoppedInARow)
{
    using S = Stop;
    const struct {
        std::vector<Stop> stops;
        const char *name;
    } cases[] = {
        {{S::FailRule, S::FailSrc}, "after the first end, then at the first end"},
        {{S::FailRule, S::FailStore}, "after the first end, then in the store"},
        {{S::FailStore, S::FailRule}, "in the store, then after the first end"},
        {{S::FailStore, S::FailStore, S::FailSrc}, "in the store twice, then at the first end"},
        {{S::FailDropped, S::FailDropped, S::FailRule}, "in the clean-up twice, then after the first end"},
        {{S::FailRule, S::KillAfterSrc}, "after the first end, then killed after it"},
        {{S::FailStore, S::KillAfterRule}, "in the store, then killed after the last end"},
        {{S::KillAfterSrc, S::FailStore}, "killed after the first end, then in the store"},
        {{S::DiskFullAfterSrc, S::FailRule, S::DiskFullAfterSrc}, "the disk full after the first end, then fails after it, then the disk full again"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++)
        ASSERT_NO_FATAL_FAILURE(run_commit_stop(i + 20, cases[i].stops, cases[i].name));
}

// An update of a loaded rule that failed, with its scope left as the begin
// wrote it (the write putting it back never made): the next update asks
// for the scope from the number its last update ended at, so the server's
// removals since then still reach the view.
TEST_F(UpdateFaultsTest, AnUpdateLeftUnfinishedIsAskedFromTheLastThatEnded)
{
    const std::string src_path = clientops_test::fixture_vobs()[0].tag + "/src";
    const uint32_t ended = db_gn();
    server().edit_model([&](SimViewModel &m) { ASSERT_NE(0u, m.remove_object(m.dir_of_path(src_path), file_name(3))); });
    server().set_faults(failing_status());
    ASSERT_EQ("Failed", update()) << last_log_;
    tarn_scope_t scope{};
    ASSERT_EQ(0, tarn_db_get_scope_by_name(src_path.c_str(), &scope));
    ASSERT_EQ(0, tarn_db_begin_lr_scope_update(&scope.scope_oid, server().model().server_gn));

    ASSERT_NO_FATAL_FAILURE(healthy_update());
    const std::string args = last_fetch_args();
    const size_t at = args.find("ScopePath=" + src_path + "\n");
    ASSERT_NE(std::string::npos, at) << args;
    const size_t gn = args.find("ScopeGn=", at);
    ASSERT_NE(std::string::npos, gn) << args;
    EXPECT_EQ(std::to_string(ended), args.substr(gn + 8, args.find('\n', gn) - gn - 8)) << args;
    EXPECT_NE(std::string::npos, last_log_.find("UnloadDeleted:")) << last_log_;
    EXPECT_EQ(std::string(), vns_check_invariants());
}

// Five nested directories of 200-byte names under "src" hold three files
// at 1021-1023 bytes; the server renames the deepest 5 bytes longer, which
// puts the files past the path limit. The commit of that update fails in
// the first or second write after the scope's end committed (as the driver
// forgets the directory's old name): the refused names must not be lost.
// The update after it still answers "Failed" naming them, and once the
// server renames the directory back every file is served again.
TEST_F(UpdateFaultsTest, RefusedNamesOutliveACommitFailingAfterTheirRulesEnd)
{
    const std::string src = clientops_test::fixture_vobs()[0].tag + "/src";
    const char *const files[] = {"deep.cc", "gone.c", "other.c"};
    auto level_oid = [](int kind, int level) {
        char text[64];
        std::snprintf(text, sizeof text, "7d0000%02x.00000000.0000.00:00:00:00:00:%02x", kind, level);
        return std::string(text);
    };
    auto deepest = [&](size_t len) {
        std::string path = src;
        for (int level = 1; level <= 5; ++level)
            path += "/" + std::string(level == 5 ? len : 200, static_cast<char>('a' + level));
        return path;
    };
    server().edit_model([&](SimViewModel &m) {
        std::string parent = m.dir_of_path(src);
        for (int level = 1; level <= 5; ++level) {
            korvid_sim::SimEntry d = SimViewModel::dir(std::string(200, static_cast<char>('a' + level)),
                                                       level_oid(1, level), level_oid(2, level));
            d.version = "/main/1";
            m.add_object(parent, d);
            m.dirs[d.obj.oid];
            parent = d.obj.oid;
        }
        for (const char *name : files)
            m.add_object(parent, SimViewModel::file(name, "", "", 30));
    });
    ASSERT_NO_FATAL_FAILURE(healthy_update());
    const tbs_oid_t dir_version = clientops_test::oid_from_text(level_oid(1, 5));
    auto held = [&](const std::string &dir) {
        int n = 0;
        for (const std::string &line : sync_test::vns_lines(vob_))
            for (const char *name : files)
                n += path_of(line) == dir.substr(clientops_test::fixture_vobs()[0].tag.size()) + "/" + name;
        return n;
    };
    ASSERT_EQ(3, held(deepest(200)));
    for (int nth = 1; nth <= 2; ++nth) {
        SCOPED_TRACE("the write transaction " + std::to_string(nth) + " after the end fails");
        server().edit_model([&](SimViewModel &m) {
            ASSERT_NE(0u, korvid_sim::sim_move_name(m, deepest(200), deepest(205)));
        });
        // The driver forgets the directory's old name at the end, the
        // second time it hears of it.
        fail_commit(dir_version, 2, nth, EIO);
        {
            ks_base_test::Capture quiet;
            EXPECT_EQ("Failed", update()) << last_log_;
        }
        const bool fired = commit_fault_fired();
        if (nth == 1) {
            EXPECT_TRUE(fired) << "no write failed after the end";
        }
        EXPECT_EQ(0, held(deepest(205)));
        // Named by each update after it (a long path by its start), also
        // after the stream sent the rename again (the view's number was not
        // stored): then the rule is asked whole, refusing them again.
        for (int again = 0; again < 2; ++again) {
            EXPECT_EQ("Failed", update()) << "the refused names are lost\n" << last_log_;
            size_t named = 0;
            std::istringstream lines(last_log_.substr(last_log_.rfind("\nStartTime:")));
            for (std::string line; std::getline(lines, line);)
                named += line.rfind("Error:", 0) == 0 &&
                         (line.find("Refused \"" + deepest(205).substr(0, 150)) != std::string::npos ||
                          line.find("are asked at the next update") != std::string::npos);
            EXPECT_LE(1u, named) << last_log_;
            EXPECT_EQ(0, held(deepest(205)));
        }
        server().edit_model([&](SimViewModel &m) {
            ASSERT_NE(0u, korvid_sim::sim_move_name(m, deepest(205), deepest(200)));
        });
        std::string status = update();
        if (status != "Succeeded")
            status = update(); // the rule asked whole at the next update
        EXPECT_EQ("Succeeded", status) << last_log_;
        EXPECT_EQ(3, held(deepest(200))) << last_log_;
        EXPECT_EQ(0, held(deepest(205)));
        EXPECT_EQ(std::string(), vns_check_invariants());
    }
}

// Adds a directory of the name below the directory version parent, its
// version and element oids numbered level in the series; the version's oid.
std::string add_long_dir(SimViewModel &m, const std::string &parent, const std::string &name, int series, int level)
{
    auto oid = [&](int kind) {
        char text[64];
        std::snprintf(text, sizeof text, "7d00%02x%02x.00000000.0000.00:00:00:00:00:%02x", series, kind, level);
        return std::string(text);
    };
    korvid_sim::SimEntry d = SimViewModel::dir(name, oid(1), oid(2));
    d.version = "/main/1";
    m.add_object(parent, d);
    m.dirs[d.obj.oid];
    return d.obj.oid;
}

// A directory of "src" holds a name past the limit, which an update
// refused; the server moves the directory into another rule's directory
// of a path as long, so the name is still past the limit. The commit of
// the update that brings the move fails after the end of "src" (which
// stores that its names are asked whole, the directory gone) and before
// the other rule's. The updates after it still name the refused name,
// also once it is the only change left.
TEST_F(UpdateFaultsTest, ANameRefusedBelowADirectoryMovedToAnotherRuleOutlivesACommitFailingBetweenTheEnds)
{
    const std::string alpha = clientops_test::fixture_vobs()[0].tag;
    const std::string src = alpha + "/src", dst = alpha + "/dst";
    // Four levels of 250-byte names: a file of 14 bytes below them passes
    // the limit under "src" and under "dst" alike.
    const std::string long_file = "refused_name.c";
    server().edit_model([&](SimViewModel &m) {
        add_long_dir(m, m.vobs[0].root.oid, "dst", 1, 0);
        std::string parent = m.dir_of_path(src);
        for (int level = 1; level <= 4; ++level)
            parent = add_long_dir(m, parent, std::string(250, static_cast<char>('a' + level)), 1, level);
        m.add_object(parent, SimViewModel::file(long_file, "", "", 30));
        m.add_object(parent, SimViewModel::file("fits.c", "", "", 31));
    });
    add_src_files({"doomed.c"});
    TNAgent_ConfigSpec cache(storage());
    ASSERT_EQ(0, cache.add_load_rules({dst}));
    const std::string moved = "/" + std::string(250, 'b');
    const std::string below = moved + "/" + std::string(250, 'c') + "/" + std::string(250, 'd') + "/" +
                              std::string(250, 'e') + "/" + long_file;
    ASSERT_LT(1023u, (dst + below).size());
    auto names_it = [&](const std::string &rule) {
        const std::string start = (rule + below).substr(0, 100);
        return last_log_.find("Refused \"" + start) != std::string::npos;
    };
    for (int update_nr = 0; update_nr < 2; ++update_nr) {
        {
            ks_base_test::Capture quiet;
            ASSERT_EQ("Failed", update()) << last_log_;
        }
        ASSERT_TRUE(names_it(src)) << last_log_;
    }

    server().edit_model([&](SimViewModel &m) { ASSERT_NE(0u, korvid_sim::sim_move_name(m, src + moved, dst + moved)); });
    ASSERT_NO_FATAL_FAILURE(update_failing_between_ends(src, dst));

    for (int again = 0; again < 2; ++again) {
        SCOPED_TRACE("update " + std::to_string(again + 1) + " after the failed commit");
        {
            ks_base_test::Capture quiet;
            EXPECT_EQ("Failed", update()) << last_log_;
        }
        EXPECT_TRUE(names_it(dst)) << last_log_;
    }
    EXPECT_EQ(std::string(), vns_check_invariants());
}

// A directory of "dst" moves into "src", where a file below it passes the
// limit. "src" sends the new name and ends first; the update stops before
// the end of "dst", which holds the old name and the file's: its write
// fails, or the agent is killed there and the next start settles. Either
// way the directory keeps the server's name only, the file past the limit
// is not held, and the next update names it; renamed shorter, the file is
// served again.
class UpdateStoppedBetweenEnds : public UpdateFaultsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UpdateStoppedBetweenEnds, ADirectoryMovedIntoTheRuleEndedFirstKeepsOneName)
{
    const bool kill = GetParam();
    const std::string alpha = clientops_test::fixture_vobs()[0].tag;
    const std::string src = alpha + "/src", dst = alpha + "/dst";
    const std::string chain = src + "/" + std::string(250, 'b') + "/" + std::string(250, 'c') + "/" +
                              std::string(250, 'd');
    const std::string moving = std::string(250, 'm'), file = "deep_file.cc";
    const std::string to = chain + "/" + moving, shorter = chain + "/short";
    ASSERT_GE(1023u, to.size());
    ASSERT_LT(1023u, (to + "/" + file).size());
    // The paths the database holds for the directory, and whether it holds
    // the file at path.
    auto places = [&] {
        std::vector<std::string> at;
        for (const std::string &line : sync_test::vns_lines(vob_)) {
            const std::string path = alpha + path_of(line);
            if (path.size() > moving.size() && path.substr(path.size() - moving.size() - 1) == "/" + moving)
                at.push_back(path);
        }
        return at;
    };
    auto holds = [&](const std::string &path) {
        for (const std::string &line : sync_test::vns_lines(vob_))
            if (alpha + path_of(line) == path)
                return true;
        return false;
    };
    server().edit_model([&](SimViewModel &m) {
        const std::string dst_dir = add_long_dir(m, m.vobs[0].root.oid, "dst", 2, 0);
        std::string parent = m.dir_of_path(src);
        for (int level = 1; level <= 3; ++level)
            parent = add_long_dir(m, parent, std::string(250, static_cast<char>('a' + level)), 2, level);
        m.add_object(add_long_dir(m, dst_dir, moving, 2, 4), SimViewModel::file(file, "", "", 30));
    });
    add_src_files({"doomed.c"});
    TNAgent_ConfigSpec cache(storage());
    ASSERT_EQ(0, cache.add_load_rules({dst}));
    ASSERT_NO_FATAL_FAILURE(healthy_update());
    ASSERT_EQ(std::vector<std::string>{dst + "/" + moving}, places());

    server().edit_model([&](SimViewModel &m) { ASSERT_NE(0u, korvid_sim::sim_move_name(m, dst + "/" + moving, to)); });
    // The end of "src" tells the driver of the removed file (the second
    // time it hears of it): the next transaction is the end of "dst".
    const tbs_oid_t gone = remove_src_file("doomed.c");
    fail_commit(gone, 2, ends_after_src(dst), EIO);
    sync_test::g_db_write_fault.sticky = kill;
    {
        ks_base_test::Capture quiet;
        ASSERT_EQ("Failed", update()) << last_log_;
    }
    ASSERT_TRUE(commit_fault_fired()) << "the end of \"dst\" never failed";
    if (kill) {
        EXPECT_EQ("", sync_test::start_db_again(storage(), [] {}));
    }
    tarn_scope_t src_scope{};
    ASSERT_EQ(0, tarn_db_get_scope_by_name(src.c_str(), &src_scope));
    ASSERT_EQ(server().model().server_gn, src_scope.gn) << "the end of \"src\" did not commit";
    EXPECT_EQ(std::vector<std::string>{to}, places()) << "the directory keeps the server's name only";
    EXPECT_FALSE(holds(to + "/" + file)) << "a name past the limit is held";
    EXPECT_FALSE(holds(dst + "/" + moving + "/" + file));
    EXPECT_EQ(std::string(), vns_check_invariants());
    {
        ks_base_test::Capture quiet;
        EXPECT_EQ("Failed", update()) << last_log_;
    }
    EXPECT_NE(std::string::npos, last_log_.find("Refused \"" + (to + "/" + file).substr(0, 150))) << last_log_;
    EXPECT_FALSE(holds(to + "/" + file));

    server().edit_model([&](SimViewModel &m) { ASSERT_NE(0u, korvid_sim::sim_move_name(m, to, shorter)); });
    std::string status = update();
    if (status != "Succeeded")
        status = update(); // the rule asked whole at the next update
    EXPECT_EQ("Succeeded", status) << last_log_;
    EXPECT_TRUE(holds(shorter + "/" + file)) << last_log_;
    EXPECT_EQ(std::vector<std::string>{}, places());
    EXPECT_EQ(std::string(), vns_check_invariants());
}

INSTANTIATE_TEST_SUITE_P(Stops, UpdateStoppedBetweenEnds, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? std::string("Killed") : std::string("WriteFailing");
                         });

// A directory of "src" holds a file that fits and one past the limit,
// which the update names refused; the server moves the directory into
// "dst", where both fit. The stream of "dst" sends the directory alone, its
// entries unchanged. The update that brings the move is killed at its nth
// write transaction (one of them after the directory's new place is
// written and before the rules' ends). After the next start, the update
// after it (or the one after that, when it names the file as asked at the
// next update) serves the file refused before, and leaves both rules'
// trees as the server's.
class UpdateKilledMovingADirectory : public UpdateFaultsTest, public ::testing::WithParamInterface<int> {};

TEST_P(UpdateKilledMovingADirectory, ANameRefusedBelowItIsServedInTheRuleItEntered)
{
    const std::string alpha = clientops_test::fixture_vobs()[0].tag;
    const std::string src = alpha + "/src", dst = alpha + "/dst";
    const std::string chain = "/" + std::string(250, 'b') + "/" + std::string(250, 'c') + "/" + std::string(250, 'd');
    const std::string moving = "/" + std::string(250, 'm'), file = "/deep_file.cc";
    ASSERT_LT(1023u, (src + chain + moving + file).size());
    server().edit_model([&](SimViewModel &m) {
        add_long_dir(m, m.vobs[0].root.oid, "dst", 3, 0);
        std::string parent = m.dir_of_path(src);
        for (int level = 1; level <= 3; ++level)
            parent = add_long_dir(m, parent, std::string(250, static_cast<char>('a' + level)), 3, level);
        const std::string dir = add_long_dir(m, parent, moving.substr(1), 3, 4);
        m.add_object(dir, SimViewModel::file(file.substr(1), "", "", 30));
        m.add_object(dir, SimViewModel::file("a.c", "", "", 33));
    });
    TNAgent_ConfigSpec cache(storage());
    ASSERT_EQ(0, cache.add_load_rules({dst}));
    {
        ks_base_test::Capture quiet;
        ASSERT_EQ("Failed", update()) << last_log_;
    }
    ASSERT_NE(std::string::npos, last_log_.find("Refused \"" + (src + chain).substr(0, 150))) << last_log_;

    server().edit_model(
        [&](SimViewModel &m) { ASSERT_NE(0u, korvid_sim::sim_move_name(m, src + chain + moving, dst + moving)); });
    sync_test::kill_db_writes(GetParam());
    {
        ks_base_test::Capture quiet;
        update();
    }
    if (!sync_test::db_write_failed())
        GTEST_SKIP() << "the update wrote fewer transactions";
    EXPECT_EQ("", sync_test::start_db_again(storage(), [] {}));
    std::string status = update();
    if (status != "Succeeded" && last_log_.find("are asked at the next update") != std::string::npos)
        status = update();
    EXPECT_EQ("Succeeded", status) << last_log_;
    const std::vector<std::string> lines = sync_test::vns_lines(vob_),
                                   model = sync_test::vns_model_lines(server().model(),
                                                                      clientops_test::fixture_vobs()[0].replica);
    for (const char *rule : {"/src", "/dst"})
        EXPECT_EQ(lines_under(model, rule), lines_under(lines, rule)) << rule;
    EXPECT_EQ(std::string(), vns_check_invariants());
}

INSTANTIATE_TEST_SUITE_P(Transactions, UpdateKilledMovingADirectory, ::testing::Range(1, 36));

// A forced update is sent every VOB's root again, and writes it at its own
// number; one cut after that (its agent killed, or not) never commits that
// number. The next update, not forced, is not sent the roots, which have
// not changed: it keeps them and answers "Succeeded", as does the next.
class ForcedUpdateCutAfterTheRoots : public UpdateFaultsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ForcedUpdateCutAfterTheRoots, TheNextUpdateKeepsEveryVobRoot)
{
    const uint32_t view_gn = db_gn();
    change_every_file();
    RemoteFaults cut;
    cut.only_rpc = kSyncFetch;
    cut.cut_before_text = file_name(5);
    server().set_faults(cut);
    {
        ks_base_test::Capture quiet;
        ASSERT_EQ("Failed", update("hijack-treatment=\"keep\" force=\"true\"")) << last_log_;
    }
    server().set_faults(RemoteFaults());
    ASSERT_EQ(view_gn, db_gn());
    if (GetParam()) {
        ASSERT_NO_FATAL_FAILURE(sync_test::leave_scopes_begun(server().model().server_gn));
        EXPECT_EQ("", sync_test::start_db_again(storage(), [] {}));
    }
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // The server moves on: the update is answered at a newer number
        // than the cut one's.
        change_every_file();
        ASSERT_NO_FATAL_FAILURE(healthy_update());
        for (const auto &vob : clientops_test::fixture_vobs()) {
            tbs_uuid_t uuid;
            uint32_t vob_dbid = 0, root = 0, gn = 0;
            ASSERT_EQ(0, tbs_str_to_uuid(vob.replica.c_str(), &uuid));
            ASSERT_EQ(0, tarn_db_vob_lookup(&uuid, &vob_dbid)) << vob.tag;
            EXPECT_EQ(0, tarn_db_get_root_dir(vob_dbid, &root, &gn)) << vob.tag;
            EXPECT_NE(0u, root) << vob.tag << ": its root is gone";
        }
        EXPECT_EQ(std::string(), vns_check_invariants());
    }
}

INSTANTIATE_TEST_SUITE_P(Agent, ForcedUpdateCutAfterTheRoots, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? std::string("Killed") : std::string("Running");
                         });

// The commit of an update that brings a new directory to "src" fails after
// the end of "src" and before that of "dst": "src" holds the update's
// number, the view its old one. The server then removes the directory
// again. The next update is answered from the view's number, which tells
// nothing of a name made after it and gone since: the directory must leave
// the view all the same, and every name the server still has must stay.
TEST_F(UpdateFaultsTest, ANameMadeAndRemovedAroundACommitFailingBetweenTheEndsLeavesTheView)
{
    const std::string alpha = clientops_test::fixture_vobs()[0].tag;
    const std::string src = alpha + "/src", dst = alpha + "/dst";
    server().edit_model([&](SimViewModel &m) {
        korvid_sim::SimEntry d = SimViewModel::dir("dst", "7d000201.00000000.0000.00:00:00:00:00:00",
                                                   "7d000202.00000000.0000.00:00:00:00:00:00");
        d.version = "/main/1";
        m.add_object(m.vobs[0].root.oid, d);
        m.dirs[d.obj.oid];
        m.add_object(d.obj.oid, SimViewModel::file("kept.c", "", "", 21));
    });
    add_src_files({"doomed.c"});
    TNAgent_ConfigSpec cache(storage());
    ASSERT_EQ(0, cache.add_load_rules({dst}));
    ASSERT_NO_FATAL_FAILURE(healthy_update());
    const uint32_t view_gn = db_gn();
    auto dst_lines = [this](const std::vector<std::string> &lines) { return lines_under(lines, "/dst"); };
    const std::vector<std::string> dst_before = dst_lines(sync_test::vns_lines(vob_));
    ASSERT_EQ(2u, dst_before.size()) << ::testing::PrintToString(dst_before);

    // A directory: a file's content fetched in the background would write
    // between the ends.
    const std::string made = "made";
    server().edit_model([&](SimViewModel &m) {
        korvid_sim::SimEntry d = SimViewModel::dir(made, "7d000203.00000000.0000.00:00:00:00:00:00",
                                                   "7d000204.00000000.0000.00:00:00:00:00:00");
        d.version = "/main/1";
        m.add_object(m.dir_of_path(src), d);
        m.dirs[d.obj.oid];
    });
    ASSERT_NO_FATAL_FAILURE(update_failing_between_ends(src, dst));
    ASSERT_EQ(view_gn, db_gn());
    ASSERT_NE(std::string::npos, ::testing::PrintToString(sync_test::vns_lines(vob_)).find("/src/" + made))
        << "the end of \"src\" did not store the new directory";

    server().edit_model([&](SimViewModel &m) { ASSERT_NE(0u, m.remove_object(m.dir_of_path(src), made)); });
    // "src" as the server has it, the new directory gone and every file
    // the stream did not send again still there.
    ASSERT_NO_FATAL_FAILURE(healthy_update());
    EXPECT_EQ(dst_before, dst_lines(sync_test::vns_lines(vob_)));
    EXPECT_EQ(std::string(), vns_check_invariants());
}

} // namespace
