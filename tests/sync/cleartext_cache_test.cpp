// The cleartext cache on a served view against the simulated server: the
// layout and URL, hits and the offline rule, a version that does not
// resolve, a fetched file's bytes and modes, the lost rename race, and
// fetches that fail in every way (each caller gets the status, nothing
// is left in the cache, the next healthy fetch works). One test per
// process (the served view and the thread manager are singletons).
#include <unistd.h>

#include <thread>

#include "cleartext_fixture.h"
#include "ns/ns_sync.h"
#include "odfs/tarn_agent/TNAgent_Thread_Manager_Base.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_msgs.h"
#include "sim/lyra_sim.h"
#include "sim/remote_sim.h"
#include "sim/view_wire.h"

namespace cleartext_test
{
namespace
{

using korvid_sim::RemoteFaults;
using korvid_sim::RemoteReply;

const char kGoldenVob[] = "0a0b0c0d.0e0f1011.1213.14:15:16:17:18:19";
const char kGoldenOid[] = "01234567.89abcdef.0123.45:67:89:ab:cd:ef";

// The layout worked out by hand. The oid's compact text is
// "0123456789abcdef0123456789abcdef"; h := rotate-left(h, 5) + byte from
// h = 0 gives after "0123" 0x0018ca73 ('0' 0x30, then 0x631, 0xc652,
// 0x18ca73), after "4567" 0xa74adc83, "89ab" 0xc857652f, "cdef" 0x532fa27c,
// "0123" 0x27ddfd6d, "4567" 0xd6ed58d6, "89ab" 0x8d8a5f57 and finally
// h = 0xf5abf5ab = 4121687467 after "cdef".
// D1 = 4121687467 mod 67 = 26 (67 x 61517723 = 4121687441) = "1a";
// h >> 6 = 64401366, mod 67 = 28 (67 x 961214 = 64401338) = "1c".
// The view's text mode "unix" ends the name.
TEST_F(CleartextTest, LayoutAndUrlOfAFixedVersion)
{
    const tbs_uuid_t vob = uuid_of(kGoldenVob);
    const tbs_oid_t oid = oid_of(kGoldenOid);
    TNAgent_Cleartext c(vob, oid, cache_dir(), nullptr);
    bool in = true;
    ASSERT_EQ(c.check_cache(&in), 0) << c.get_error_message();
    EXPECT_FALSE(in);
    const std::string rel =
        ".c/0a0b0c0d0e0f10111213141516171819/1a/1c/0123456789abcdef0123456789abcdef-unix";
    EXPECT_EQ(c.get_relative_path(), rel);
    EXPECT_EQ(c.get_cache_path(), cache_dir() + "/" + rel);
    std::string url;
    EXPECT_EQ(c.gen_cleartext_url(&url), 0);
    EXPECT_EQ(url, "/cltxt/0a0b0c0d0e0f10111213141516171819/0123456789abcdef0123456789abcdef/unix");

    // Fetched, the server saw that URL below its own and the file is there.
    TNAgent_Cleartext f(vob, oid, cache_dir(), nullptr);
    ASSERT_EQ(f.getcleartext(&in), 0) << f.get_error_message();
    ASSERT_EQ(served_paths_.size(), 1u);
    EXPECT_NE(served_paths_[0].find(url), std::string::npos) << served_paths_[0];
    EXPECT_EQ(served_paths_[0].substr(served_paths_[0].size() - url.size()), url);
    EXPECT_EQ(read_file(c.get_cache_path()), version_bytes(dstr(oid), size_));
}

// A fetched file: the served bytes, read-only for its owner alone, in
// directories only the agent can search (0700, also below an existing
// root); no temporary file is left.
TEST_F(CleartextTest, FetchedFileIsWholeReadOnlyInPrivateDirectories)
{
    set_size(300000);
    const tbs_oid_t oid = oid_of("11112222.33334444.5555.66:77:88:99:aa:bb");
    TNAgent_Cleartext c(vob_, oid, cache_dir(), nullptr);
    bool in = true;
    ASSERT_EQ(c.getcleartext(&in), 0) << c.get_error_message();
    EXPECT_FALSE(in);
    EXPECT_EQ(c.get_error_message(), "");
    EXPECT_EQ(read_file(c.get_cache_path()), version_bytes(dstr(oid), 300000));
    EXPECT_EQ(mode_of(c.get_cache_path()) & 0277, 0u);
    EXPECT_NE(mode_of(c.get_cache_path()) & 0400, 0u);
    std::string dir = c.get_cache_dir();
    for (int level = 0; level < 4; level++) {
        SCOPED_TRACE(dir);
        EXPECT_EQ(mode_of(dir), 0700u);
        dir = dir.substr(0, dir.rfind('/'));
    }
    EXPECT_EQ(dir, cache_dir());
    EXPECT_EQ(cache_files(), std::vector<std::string>{c.get_relative_path().substr(3)});
    EXPECT_EQ(gets(), 1);
}

// In the cache or not, online or offline: a hit makes no request whether
// online or not; a miss offline is 20033 with the disconnected message.
TEST_F(CleartextTest, HitsAndTheOfflineRule)
{
    struct Case {
        const char *oid;
        bool cached;
        bool online;
        int status;
        bool in_cache;
        int gets;
        const char *text;
    } cases[] = {
        {"a0000001.00000000.0000.00:00:00:00:00:01", true, true, 0, true, 0, ""},
        {"a0000001.00000000.0000.00:00:00:00:00:02", true, false, 0, true, 0, ""},
        {"a0000001.00000000.0000.00:00:00:00:00:03", false, false, 20033, false, 0,
         "Client is disconnected from the server.\n"},
        {"a0000001.00000000.0000.00:00:00:00:00:04", false, true, 0, false, 1, ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.oid);
        const tbs_oid_t oid = oid_of(k.oid);
        const std::string path = cache_path_of(oid);
        if (k.cached) {
            TNAgent_Cleartext maker(vob_, oid, cache_dir(), nullptr);
            bool in = false;
            ASSERT_EQ(maker.check_cache(&in), 0);
            ASSERT_EQ(maker.make_cltxt_parent(), 0);
            write_file(path, "cached", 0444);
        }
        server().clear_requests();
        TNAgent_Server::set_online(k.online ? 1 : 0);
        TNAgent_Cleartext c(vob_, oid, cache_dir(), nullptr);
        bool in = !k.in_cache;
        EXPECT_EQ(c.getcleartext(&in), k.status);
        TNAgent_Server::set_online(1);
        EXPECT_EQ(in, k.in_cache);
        EXPECT_EQ(c.get_error_message(), k.text);
        EXPECT_EQ(gets(), k.gets);
        EXPECT_EQ(exists(path), k.status == 0);
    }
}

// The driver's Getcleartext of a VOB file reaches the installed fetch
// through the name space: the answer is the cache path relative to the
// cache root, the file there holds the version's bytes, and a second read
// is a hit without a request.
TEST_F(CleartextTest, DriverReadsAFileThroughTheCache)
{
    namespace vw = korvid_sim::view_wire;
    vw::GetattrReply root;
    ASSERT_EQ(driver_root(0, &root), 0);
    ASSERT_EQ(root.status, 0);
    korvid_sim::LyraSimReply r;
    ASSERT_EQ(driver_call(107,
                          vw::lookup_req(clientops_test::driver_header(9001), root.fh, "README", 0,
                                         std::string("")),
                          &r),
              0);
    vw::LookupReply file;
    ASSERT_TRUE(vw::decode_lookup_reply(r.body, &file)) << vw::hex(r.body);
    ASSERT_EQ(file.status, 0);
    const korvid_sim::SimEntry readme =
        clientops_test::fixture_model().dirs.at(clientops_test::fixture_vobs()[0].root)[1];
    const std::string readme_oid = readme.obj.oid;
    // The contents match the size the lookup stored: a length the version's
    // metadata does not allow is refused.
    set_size(static_cast<size_t>(readme.obj.size));
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        if (round == 2) {
            // A cache file of a length the version's size does not allow
            // (stored by a fetch that knew no size) is never handed out: it
            // is fetched again.
            std::vector<std::string> files = cache_files();
            ASSERT_EQ(files.size(), 1u);
            const std::string stale = cache_dir() + "/.c/" + files[0];
            ASSERT_EQ(chmod(stale.c_str(), 0600), 0);
            write_file(stale, std::string(200000, 'x'), 0400);
        }
        ASSERT_EQ(driver_call(
                      12,
                      vw::readlink_req(clientops_test::driver_header(9002 + round), file.fh, 1024),
                      &r),
                  0);
        vw::Reader rd(r.body);
        uint32_t xid = 0, len = 0;
        int32_t status = -1;
        vw::Path rel;
        bool in_cache = false;
        ASSERT_TRUE(rd.reply_header(&xid, &status)) << vw::hex(r.body);
        ASSERT_EQ(status, 0);
        ASSERT_TRUE(rd.u32(&len) && rd.path(&rel) && rd.boolean(&in_cache) && rd.at_end())
            << vw::hex(r.body);
        ASSERT_TRUE(rel.has_value());
        EXPECT_TRUE(in_cache);
        EXPECT_EQ(len, rel->size());
        EXPECT_EQ(rel->compare(0, 3, ".c/"), 0) << *rel;
        EXPECT_EQ(read_file(cache_dir() + "/" + *rel),
                  version_bytes(dstr(oid_of(readme_oid.c_str())), size_));
        EXPECT_EQ(gets(), round < 2 ? 1 : 2);
    }
}

// A version by a database id the view database does not know: 20021 through
// the name-space service's installed entry, no request, nothing created.
TEST_F(CleartextTest, UnresolvableVersionCreatesNothing)
{
    std::string rel = "untouched";
    EXPECT_EQ(ns_sync_getcleartext(&vob_, 987654, cache_dir().c_str(), &rel), TNA_E_BAD_REQUEST);
    EXPECT_EQ(rel, "untouched");
    TNAgent_Cleartext c(vob_, 987654, cache_dir());
    bool in = true;
    EXPECT_EQ(c.getcleartext(&in), 20021);
    EXPECT_FALSE(in);
    EXPECT_NE(c.get_error_message(), "");
    EXPECT_FALSE(exists(cache_dir() + "/.c"));
    EXPECT_EQ(gets(), 0);
}

// The rename onto a file already in place: the same size, read-only, is a
// fetch that finished first (0); any other file there is an error naming
// both the rename and the file. The temporary file is gone either way and
// the file in place is never replaced.
TEST_F(CleartextTest, LostRenameRace)
{
    struct Case {
        const char *oid;
        size_t existing_size;
        mode_t existing_mode;
        int status;
    } cases[] = {
        {"b0000001.00000000.0000.00:00:00:00:00:01", 64, 0400, 0},
        {"b0000001.00000000.0000.00:00:00:00:00:02", 64, 0500, 0},
        {"b0000001.00000000.0000.00:00:00:00:00:03", 63, 0400, 20001},
        {"b0000001.00000000.0000.00:00:00:00:00:04", 64, 0644, 20001},
        {"b0000001.00000000.0000.00:00:00:00:00:05", 64, 0440, 20001},
        {"b0000001.00000000.0000.00:00:00:00:00:06", 64, 0444, 20001},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.oid);
        TNAgent_Cleartext c(vob_, oid_of(k.oid), cache_dir(), nullptr);
        bool in = false;
        ASSERT_EQ(c.check_cache(&in), 0);
        ASSERT_EQ(c.make_cltxt_parent(), 0);
        ASSERT_EQ(c.gen_tmp_path(), 0) << c.get_error_message();
        const std::string tmp = c.get_tmp_path();
        write_file(tmp, std::string(64, 'n'), 0644);
        const std::string existing(k.existing_size, 'o');
        write_file(c.get_cache_path(), existing, k.existing_mode);

        EXPECT_EQ(c.finalize_cltxt(), k.status);
        EXPECT_FALSE(exists(tmp));
        EXPECT_EQ(read_file(c.get_cache_path()), existing);
        EXPECT_EQ(mode_of(c.get_cache_path()), k.existing_mode);
        if (k.status == 0) {
            EXPECT_EQ(c.get_error_message(), "");
        } else {
            std::string rename_text = "Unable to rename temporary file \"" + tmp +
                                      "\" to cleartext file \"" + c.get_cache_path() + "\": ";
            EXPECT_EQ(c.get_error_message().find(rename_text), 0u) << c.get_error_message();
            std::string exists_text = "File \"" + c.get_cache_path() + "\" already exists.";
            EXPECT_EQ(
                c.get_error_message().substr(c.get_error_message().size() - exists_text.size()),
                exists_text);
        }
    }
}

// A background fetch returns at once and tells its listener once, after
// the fetch: success with the file in place, or the failure's status and
// text with nothing left in the cache.
TEST_F(CleartextTest, BackgroundFetchTellsItsListenerOnce)
{
    struct Case {
        const char *oid;
        int status_part;
        int status;
    } cases[] = {
        {"f0000001.00000000.0000.00:00:00:00:00:01", 0, 0},
        {"f0000001.00000000.0000.00:00:00:00:00:02", 1005, 20049},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.oid);
        RemoteFaults faults;
        faults.status_part = k.status_part;
        server().set_faults(faults);
        const tbs_oid_t oid = oid_of(k.oid);
        ListenerRecord record;
        std::string cache_path;
        {
            TNAgent_Cleartext c(vob_, oid, cache_dir(), new RecordingListener(&record));
            bool in = true;
            EXPECT_EQ(c.getcleartext(&in), 0);
            EXPECT_FALSE(in);
            cache_path = c.get_cache_path();
            EXPECT_EQ(c.listener(), nullptr); // the queued copy took it over
        }
        TNAgent_Thread_Manager_Base::get_instance()->wait_for_background();
        server().set_faults(RemoteFaults());
        EXPECT_TRUE(wait_destroyed(&record));
        std::lock_guard<std::mutex> hold(record.mutex);
        EXPECT_EQ(record.successes, k.status == 0 ? 1 : 0);
        EXPECT_EQ(record.failures, k.status == 0 ? 0 : 1);
        EXPECT_EQ(exists(cache_path), k.status == 0);
        if (k.status != 0) {
            EXPECT_EQ(record.last_status, k.status);
            EXPECT_NE(record.last_text.find("Error fetching cleartext for \"/cltxt/"),
                      std::string::npos)
                << record.last_text;
        }
    }
    for (const std::string &f : cache_files())
        EXPECT_EQ(f.find("tmp"), std::string::npos) << f;
    EXPECT_EQ(cache_files().size(), 1u);
}

// Fetches that fail: every caller of the version (three that follow the
// run, one that arrives after it) gets the run's status and text; neither a
// cache file nor a temporary file remains; the next healthy fetch works. A
// 401 once is answered by a new login and the fetch succeeds. (A reply cut
// short loses its Status part too: the remote client decides whether that
// is a transport or a status failure, so those rows only ask for one.)
TEST_F(CleartextTest, FailedFetchesReachEveryCallerAndLeaveNothing)
{
    RClient_Session::get_session()->set_time_outs(10, 1);
    const size_t size = 20000;
    set_size(size);
    const int kAnyFailure = -1;
    struct Case {
        const char *name;
        RemoteFaults faults;
        bool short_body;
        int status;
    };
    std::vector<Case> cases;
    auto add = [&cases](const char *name, int status,
                        const std::function<void(RemoteFaults &)> &set, bool short_body = false) {
        Case k{name, RemoteFaults(), short_body, status};
        set(k.faults);
        cases.push_back(k);
    };
    add("cut inside the body", kAnyFailure, [](RemoteFaults &f) { f.cut_after = 2000; });
    add("stall", 20048, [](RemoteFaults &f) { f.stall_ms = 4000; });
    add("404", 20048, [](RemoteFaults &f) { f.status_override = 404; });
    add("500", 20048, [](RemoteFaults &f) { f.status_override = 500; });
    add("failing Status", 20049, [](RemoteFaults &f) {
        f.status_part = 1005;
        f.status_part_message = "no such version";
    });
    add(
        "body shorter than its Content-Length", kAnyFailure, [](RemoteFaults &) {}, true);
    add("401 once", 0, [](RemoteFaults &f) { f.status_override = 401; });

    char n = '1';
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::string oid_text = std::string("d000000") + n++ + ".00000000.0000.00:00:00:00:00:01";
        const tbs_oid_t oid = oid_of(oid_text.c_str());
        server().clear_requests();
        server().set_faults(k.faults);
        set_reply_edit(k.short_body ? std::function<void(RemoteReply &)>([size](RemoteReply &r) {
            r.parts[0].headers.emplace_back("Content-Length", std::to_string(size + 400));
        })
                                    : nullptr);
        // The run: an entry of the board held by the test, so the callers
        // below follow it whenever they arrive.
        TNAgent_Cleartext run(vob_, oid, cache_dir(), nullptr);
        bool in = false;
        ASSERT_EQ(run.check_cache(&in), 0);
        TNAgent_Cleartext_Scoreboard *entry = TNAgent_Cleartext_Scoreboard::create(
            new TNAgent_Cleartext_SB_req(vob_, oid, false, &run), false);
        ASSERT_NE(entry, nullptr);
        std::vector<int> statuses(4, -1);
        std::vector<std::string> texts(4);
        std::vector<std::thread> callers;
        for (int i = 0; i < 3; i++)
            callers.emplace_back([&, i] {
                TNAgent_Cleartext c(vob_, oid, cache_dir(), nullptr);
                bool hit = false;
                statuses[i] = c.getcleartext(&hit);
                texts[i] = c.get_error_message();
            });
        int run_status = -1;
        entry->execute(&run_status, run.error_text());
        for (std::thread &t : callers)
            t.join();
        {
            TNAgent_Cleartext late(vob_, oid, cache_dir(), nullptr);
            bool hit = false;
            statuses[3] = late.getcleartext(&hit);
            texts[3] = late.get_error_message();
        }
        entry->release();
        server().set_faults(RemoteFaults());
        set_reply_edit(nullptr);

        if (k.status == kAnyFailure) {
            EXPECT_TRUE(run_status == 20048 || run_status == 20049 || run_status == 20001)
                << run_status;
        } else {
            EXPECT_EQ(run_status, k.status) << run.get_error_message();
        }
        for (int i = 0; i < 4; i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(statuses[i], run_status);
            if (k.status != 0) {
                EXPECT_EQ(texts[i], run.get_error_message());
            }
        }
        if (k.status != 0) {
            EXPECT_NE(run.get_error_message(), "");
            EXPECT_EQ(cache_files(), std::vector<std::string>()) << run.get_error_message();
            EXPECT_EQ(gets(), 1);
            // Healthy again: one more GET brings the whole file.
            TNAgent_Cleartext again(vob_, oid, cache_dir(), nullptr);
            bool hit = true;
            EXPECT_EQ(again.getcleartext(&hit), 0) << again.get_error_message();
            EXPECT_FALSE(hit);
            EXPECT_EQ(read_file(again.get_cache_path()), version_bytes(dstr(oid), size));
            EXPECT_EQ(gets(), 2);
        } else {
            EXPECT_EQ(read_file(run.get_cache_path()), version_bytes(dstr(oid), size));
            EXPECT_EQ(gets(), 2); // refused once, sent again after the new login
        }
        for (const std::string &f : cache_files())
            EXPECT_EQ(f.find("tmp"), std::string::npos) << f;
        // Every fault case's file is gone for the next case's count.
        std::vector<std::string> files = cache_files();
        for (const std::string &f : files) {
            std::string full = cache_dir() + "/.c/" + f;
            chmod(full.c_str(), 0600);
            unlink(full.c_str());
        }
    }
}

} // namespace
} // namespace cleartext_test
