// The served view against the driver simulator: creating and starting a
// view, its ".tarn" metadata and cache marker, the view lock, undoing a
// failed creation, the cache size and the view root.
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_NS_Cache.h"
#include "odfs/tarn_agent/TNAgent_Server.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_View_db.h"
#include "lyra/lyra_test_util.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <thread>
#include <functional>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ks/server_lock.h"
#include "ks/server_lock_holder.h"
#include "lyra/lyra_ioctl.h"

namespace {

const char *kUuid = "0a1b2c3d.4e5f6071.8293.a4:b5:c6:d7:e8:f9";
const char *kUrl = "http://server.example/tarn";
const uint32_t kMkviewtag = LYRA_CMD_MKVIEWTAG;
const uint32_t kRmviewtag = LYRA_CMD_RMVIEWTAG;

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Replaceable services that fail on demand.
struct Faults {
    int cache_init = 0;
    int set_size = 0;
    int start_db = 0;
    int create_vns = 0;
    int get_gn = 0;
    unsigned stored_gn = 0;
    int create_vns_calls = 0;
    bool enforce_minimum = false; // as the name-space caches do
    std::vector<std::string> started; // storage of each database start
    std::function<void(TNAgent_View_db *)> on_create_vns;
};
Faults g_faults;

const TNAgent_NS_Cache_Hooks kCacheHooks = {
    [] { return g_faults.cache_init; },
    [](unsigned size, bool clamp) {
        if (g_faults.enforce_minimum && !clamp && size != 0 && size < tna_ns_cache_min_size)
            return 1072;
        return g_faults.set_size;
    },
};
const TNAgent_View_db_Hooks kDbHooks = {
    [](TNAgent_View_db *db) {
        g_faults.started.push_back(db->storage());
        return g_faults.start_db;
    },
    [](TNAgent_View_db *) { return 0; },
    [](TNAgent_View_db *db, const tbs_uuid_t *, unsigned) {
        ++g_faults.create_vns_calls;
        if (g_faults.on_create_vns)
            g_faults.on_create_vns(db);
        return g_faults.create_vns;
    },
    [](TNAgent_View_db *, unsigned *gn) {
        *gn = g_faults.stored_gn;
        return g_faults.get_gn;
    },
};

class ViewTest : public lyra_test::SimTest {
public:
    void SetUp() override
    {
        SimTest::SetUp();
        sim_.set_viewtag_dir(1, "/view");
        TNAgent_Server::Settings s;
        s.server_url = kUrl;
        TNAgent_Server::set_settings(s);
        g_faults = Faults();
        tna_set_ns_cache_hooks(&kCacheHooks);
        tna_set_view_db_hooks(&kDbHooks);
        stg_ = path("views/v1.tvs");
        cache_ = path("cache/v1");
    }
    void TearDown() override
    {
        tna_set_ns_cache_hooks(nullptr);
        tna_set_view_db_hooks(nullptr);
        SimTest::TearDown();
    }
    TNAgent_View *new_view()
    {
        return TNAgent_View::create_new(stg_, cache_, kUuid, "vw01", "crlf", "tarn", 1);
    }
    // The ".tarn" text written by hand from the layout.
    std::string golden(const std::string &cache_size = "4194304") const
    {
        return std::string("versionid=1.0\n") + "view-uuid=" + kUuid + "\n" +
               "server-tag=vw01\n"
               "text-mode=crlf\n"
               "view-type=tarn\n"
               "preserve-vob-modified-time=true\n"
               "server-url=" +
               kUrl + "\n" + "cltxt-cache-dir=" + cache_ + "\n" + "cache-size=" + cache_size + "\n";
    }
    std::vector<uint32_t> driver_commands()
    {
        std::vector<uint32_t> out;
        for (const auto &c : sim_.commands())
            out.push_back(c.word(0));
        return out;
    }
    bool saw(uint32_t cmd)
    {
        for (uint32_t c : driver_commands())
            if (c == cmd)
                return true;
        return false;
    }
    // A storage with a ".tarn" of this text.
    void make_storage(const std::string &tarn)
    {
        ASSERT_EQ(mkdir(path("views").c_str(), 0700), 0);
        ASSERT_EQ(mkdir(stg_.c_str(), 0700), 0);
        korvid_test::write_file(stg_ + "/.tarn", tarn);
    }
    std::string stg_, cache_;
};

TEST_F(ViewTest, CreateWritesStorageMarkerMetadataLockAndRegisters)
{
    std::unique_ptr<TNAgent_View> v(new_view());
    ASSERT_EQ(v->create(), 0) << v->get_message_text();
    struct stat st;
    ASSERT_EQ(stat(stg_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(exists(cache_ + "/.cltxt_cache"));
    EXPECT_EQ(korvid_test::read_file(stg_ + "/.tarn"), golden());
    EXPECT_FALSE(exists(stg_ + "/.tarn.tmp"));
    EXPECT_TRUE(v->is_locked());
    EXPECT_EQ(korvid_test::read_file(stg_ + "/.pid"), std::to_string(getpid()) + "\n");
    EXPECT_EQ(TNAgent_View::get_current_gn(), 1u);
    EXPECT_TRUE(saw(kMkviewtag));
    EXPECT_EQ(sim_.view_tags(), std::set<std::string>{"vw01"});
    EXPECT_EQ(g_faults.create_vns_calls, 1);
    EXPECT_EQ(v->get_view_root(), "/view/vw01");
}

// The storage is built under a temporary name beside it and appears whole:
// while the last step before the rename runs, only the temporary storage
// exists; afterwards only the final one, and the view's paths and its
// database name it.
TEST_F(ViewTest, CreateBuildsTheStorageAsideAndRenamesItIntoPlace)
{
    const std::string temp = path("views/.v1.tvs.mkview." + std::to_string(getpid()));
    bool checked = false;
    g_faults.on_create_vns = [&](TNAgent_View_db *db) {
        checked = true;
        EXPECT_FALSE(exists(stg_));
        EXPECT_EQ(db->storage(), temp);
        EXPECT_EQ(korvid_test::read_file(temp + "/.tarn"), golden());
        int owner = 0;
        EXPECT_EQ(server_lock_set((temp + "/.pid").c_str(), &owner), SERVER_LOCK_HELD);
    };
    std::unique_ptr<TNAgent_View> v(new_view());
    ASSERT_EQ(v->create(), 0) << v->get_message_text();
    EXPECT_TRUE(checked);
    EXPECT_FALSE(exists(temp));
    EXPECT_EQ(korvid_test::read_file(stg_ + "/.tarn"), golden());
    EXPECT_EQ(v->get_storage_location(), stg_);
    EXPECT_EQ(v->get_lock_path(), stg_ + "/.pid");
    EXPECT_EQ(v->get_metadata_path(), stg_ + "/.tarn");
    EXPECT_EQ(v->get_view_db()->storage(), stg_);
    EXPECT_EQ(g_faults.started, (std::vector<std::string>{temp, stg_}));
    // The lock moved with the directory and is still this view's.
    int owner = 0;
    EXPECT_EQ(server_lock_set((stg_ + "/.pid").c_str(), &owner), SERVER_LOCK_HELD);
    v.reset();
    int cookie = server_lock_set((stg_ + "/.pid").c_str(), &owner);
    EXPECT_GE(cookie, 0);
    server_lock_clear((stg_ + "/.pid").c_str(), cookie);
}

// A storage that appears while the view is built, even an empty directory
// a rename could replace, is left as it is, and the temporary storage goes.
TEST_F(ViewTest, AStorageMadeMeanwhileIsNotReplaced)
{
    struct stat made = {};
    g_faults.on_create_vns = [&](TNAgent_View_db *) {
        ASSERT_EQ(mkdir(stg_.c_str(), 0700), 0);
        ASSERT_EQ(stat(stg_.c_str(), &made), 0);
    };
    std::unique_ptr<TNAgent_View> v(new_view());
    EXPECT_EQ(v->create(), TNA_E_EXISTS);
    EXPECT_FALSE(v->is_locked());
    struct stat now = {};
    ASSERT_EQ(stat(stg_.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, made.st_ino);
    EXPECT_FALSE(exists(stg_ + "/.tarn"));
    EXPECT_FALSE(exists(path("views/.v1.tvs.mkview." + std::to_string(getpid()))));
    EXPECT_FALSE(exists(cache_ + "/.cltxt_cache"));
    EXPECT_TRUE(sim_.view_tags().empty());
}

// Temporary storages of earlier creations: those of dead creators go, those
// of creators still at work stay, other names are not touched.
TEST_F(ViewTest, CreateRemovesOnlyWhatDeadCreatorsLeft)
{
    ASSERT_EQ(mkdir(path("views").c_str(), 0700), 0);
    auto temp_of = [&](long pid) { return path("views/.v1.tvs.mkview." + std::to_string(pid)); };
    // A creator that holds (or held) the lock of its temporary storage; the
    // directory gets its name once the holder's process id is known.
    auto locked_by = [&](ks_test::LockHolder &h, const std::string &tag) {
        std::string d = path("views/" + tag);
        EXPECT_EQ(mkdir(d.c_str(), 0700), 0);
        EXPECT_TRUE(h.start(d + "/.pid"));
        std::string named = temp_of(h.pid());
        EXPECT_EQ(rename(d.c_str(), named.c_str()), 0);
        return named;
    };
    ks_test::LockHolder live, dead;
    const std::string live_locked = locked_by(live, "a");
    const std::string dead_locked = locked_by(dead, "b");
    dead.stop();
    // Creators that had not taken the lock yet: one alive (this test's
    // parent stands in for it), one gone.
    pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    ASSERT_GT(gone, 0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    const std::string live_unlocked = temp_of(getppid());
    const std::string dead_unlocked = temp_of(gone);
    const std::string others[] = {path("views/.v1.tvs.mkview.x1"), path("views/.v2.tvs.mkview.1"),
                                  path("views/.v1.tvs.mkview.")};
    for (const std::string &d : {live_unlocked, dead_unlocked, others[0], others[1], others[2]})
        ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    korvid_test::write_file(dead_locked + "/.tarn", "half");

    std::unique_ptr<TNAgent_View> v(new_view());
    ASSERT_EQ(v->create(), 0) << v->get_message_text();
    EXPECT_TRUE(exists(live_locked));
    EXPECT_TRUE(exists(live_unlocked));
    EXPECT_FALSE(exists(dead_locked));
    EXPECT_FALSE(exists(dead_unlocked));
    for (const std::string &d : others)
        EXPECT_TRUE(exists(d)) << d;
}

// A live creator's temporary storage whose lock is a pipe (put there by
// whoever can write beside the storage) is a creator's that lives: it
// stays, and the look at it does not wait for a writer of the pipe.
TEST_F(ViewTest, ACreatorsLockThatIsAPipeHoldsNoCreate)
{
    ASSERT_EQ(mkdir(path("views").c_str(), 0700), 0);
    const std::string temp = path("views/.v1.tvs.mkview." + std::to_string(getppid()));
    ASSERT_EQ(mkdir(temp.c_str(), 0700), 0);
    ASSERT_EQ(mkfifo((temp + "/.pid").c_str(), 0600), 0);
    std::unique_ptr<TNAgent_View> v(new_view());
    std::packaged_task<int()> create([&v] { return v->create(); });
    std::future<int> done = create.get_future();
    std::thread creator(std::move(create));
    const bool in_time = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!in_time) {
        // A writer lets the waiting look go.
        const int writer = ::open((temp + "/.pid").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        creator.join();
        if (writer >= 0)
            ::close(writer);
    } else {
        creator.join();
    }
    ASSERT_TRUE(in_time) << "the create waited on the pipe";
    EXPECT_EQ(done.get(), 0) << v->get_message_text();
    EXPECT_TRUE(exists(temp));
}

// The storage is the directory the start first used: its name swapped for a
// link to another directory later in the start (here while the view's
// entry is made in its database) never makes that directory the view's.
TEST_F(ViewTest, AStorageSwappedForALinkDuringTheStartIsNotTakenForIt)
{
    make_storage("view-uuid=" + std::string(kUuid) + "\nserver-tag=vw02\ntext-mode=lf\nview-type=tarn\n");
    const std::string outside = path("outside");
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    g_faults.get_gn = TNA_E_FAILED; // the start makes the view's entry
    g_faults.on_create_vns = [&](TNAgent_View_db *) {
        ASSERT_EQ(rename(stg_.c_str(), (stg_ + ".moved").c_str()), 0);
        ASSERT_EQ(symlink(outside.c_str(), stg_.c_str()), 0);
    };
    std::unique_ptr<TNAgent_View> v(TNAgent_View::open_storage(stg_));
    v->start();
    EXPECT_EQ(g_faults.create_vns_calls, 1);
    errno = 0;
    TNAgent_View_Path::Fd held(v->open_storage_dir());
    EXPECT_FALSE(held.valid()) << "the view holds the directory the link leads to";
    EXPECT_EQ(errno, ESTALE);
    v->cleanup();
}

TEST_F(ViewTest, StartReadsMetadataRegistersAndCleanupUnregisters)
{
    make_storage("versionid=1.0\r\n\n  view-uuid = " + std::string(kUuid) +
                 "  \nserver-tag=vw02\ntext-mode=CRLF\nview-type=tarn\nserver-url=ignored\n"
                 "preserve-vob-modified-time=True\nunknown-key=x\ncltxt-cache-dir=" +
                 cache_ + "\ncache-size=8388608\n");
    g_faults.stored_gn = 42;
    std::unique_ptr<TNAgent_View> v(TNAgent_View::open_storage(stg_));
    ASSERT_EQ(v->start(), 0) << v->get_message_text();
    EXPECT_EQ(v->get_view_uuid(), kUuid);
    EXPECT_EQ(v->get_server_tag(), "vw02");
    EXPECT_EQ(v->get_view_textmode(), "crlf");
    EXPECT_EQ(v->get_preserve_vob_mtime(), 0); // only "true" exactly
    EXPECT_EQ(v->get_cache_dir(), cache_);
    EXPECT_EQ(v->get_cache_size(), 8388608u);
    EXPECT_EQ(TNAgent_View::get_current_gn(), 42u);
    EXPECT_EQ(g_faults.create_vns_calls, 0);
    EXPECT_TRUE(v->is_locked());
    EXPECT_TRUE(saw(kMkviewtag));
    EXPECT_EQ(sim_.view_tags(), std::set<std::string>{"vw02"});
    // Rewritten with the current values and the current server URL.
    std::string tarn = korvid_test::read_file(stg_ + "/.tarn");
    EXPECT_NE(tarn.find("server-url=" + std::string(kUrl) + "\n"), std::string::npos);
    EXPECT_NE(tarn.find("text-mode=CRLF\n"), std::string::npos);

    sim_.clear_commands();
    EXPECT_EQ(v->cleanup(), 0);
    EXPECT_EQ(driver_commands(), std::vector<uint32_t>{kRmviewtag});
    EXPECT_TRUE(sim_.view_tags().empty());
}

// The exit path unregisters through a fresh view by the process-wide tag.
TEST_F(ViewTest, CleanupUsesProcessWideTagOrGives1001)
{
    std::unique_ptr<TNAgent_View> fresh(TNAgent_View::open_storage(stg_));
    TNAgent_View::set_server_tag_copy("");
    EXPECT_EQ(fresh->cleanup(), 1001);
    EXPECT_TRUE(driver_commands().empty());

    std::unique_ptr<TNAgent_View> v(new_view());
    ASSERT_EQ(v->create(), 0);
    sim_.clear_commands();
    EXPECT_EQ(fresh->cleanup(), 0);
    EXPECT_EQ(driver_commands(), std::vector<uint32_t>{kRmviewtag});
    EXPECT_TRUE(sim_.view_tags().empty());
    // Unregistered once: a tag this process no longer holds is left alone.
    EXPECT_EQ(fresh->cleanup(), 1001);
    EXPECT_EQ(driver_commands(), std::vector<uint32_t>{kRmviewtag});
}

TEST_F(ViewTest, StartWithLockHeldElsewhereGives3AndLeavesMetadata)
{
    make_storage("view-uuid=" + std::string(kUuid) +
                 "\nserver-tag=vw01\ntext-mode=lf\nview-type=tarn\ncltxt-cache-dir=/c\n");
    std::string before = korvid_test::read_file(stg_ + "/.tarn");
    struct stat st1;
    ASSERT_EQ(stat((stg_ + "/.tarn").c_str(), &st1), 0);
    ks_test::LockHolder holder;
    ASSERT_TRUE(holder.start(stg_ + "/.pid"));

    int owner = 0;
    EXPECT_EQ(server_lock_set((stg_ + "/.pid").c_str(), &owner), SERVER_LOCK_HELD);
    EXPECT_EQ(owner, holder.pid());

    std::unique_ptr<TNAgent_View> v(TNAgent_View::open_storage(stg_));
    EXPECT_EQ(v->start(), 3);
    EXPECT_FALSE(v->is_locked());
    struct stat st2;
    ASSERT_EQ(stat((stg_ + "/.tarn").c_str(), &st2), 0);
    EXPECT_EQ(st2.st_ino, st1.st_ino);
    EXPECT_EQ(korvid_test::read_file(stg_ + "/.tarn"), before);
    EXPECT_FALSE(saw(kMkviewtag));
    // Removes nothing of a storage another process serves.
    v->cleanup_storage();
    EXPECT_TRUE(exists(stg_ + "/.tarn"));

    // The lock goes with its holder.
    holder.stop();
    EXPECT_EQ(v->start(), 0);
}

// A ".tarn" without a size is rewritten with the size of a new view, so
// the caches' minimum does not refuse it at the next start.
TEST_F(ViewTest, RestartOfViewWithoutStoredCacheSize)
{
    g_faults.enforce_minimum = true;
    make_storage("view-uuid=" + std::string(kUuid) +
                 "\nserver-tag=vw01\ntext-mode=lf\nview-type=tarn\ncltxt-cache-dir=/c\n");
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        std::unique_ptr<TNAgent_View> v(TNAgent_View::open_storage(stg_));
        ASSERT_EQ(v->start(), 0) << v->get_message_text();
        EXPECT_EQ(v->get_cache_size(), 4194304u);
        EXPECT_NE(korvid_test::read_file(stg_ + "/.tarn").find("\ncache-size=4194304\n"), std::string::npos);
        ASSERT_EQ(v->cleanup(), 0);
    }
}

struct ReadCase {
    const char *name;
    std::string tarn;
    int validate;
    int status;
    const char *message; // in the message text
    const char *printed; // printed as an error
};

TEST_F(ViewTest, ReadMetadataCases)
{
    const std::string u = std::string("view-uuid=") + kUuid + "\n";
    const std::string rest = "text-mode=lf\nview-type=tarn\n";
    const std::string meta = path("views/v1.tvs/.tarn");
    const ReadCase cases[] = {
        {"complete", u + "server-tag=t\n" + rest, 1, 0, "", ""},
        {"size not decimal", u + "server-tag=t\ncache-size=12ab\n" + rest, 0, TNA_E_PARSE,
         "Parse error in", "Parse error in"},
        {"size negative", u + "cache-size=-1\n", 0, TNA_E_PARSE, "Parse error in", "Parse error in"},
        {"size empty", u + "cache-size=\n", 0, TNA_E_PARSE, "Parse error in", "Parse error in"},
        {"size too large", u + "cache-size=4294967296\n", 0, TNA_E_PARSE, "Parse error in",
         "Parse error in"},
        {"no server tag", u + rest, 1, TNA_E_VIEW_INVALID, "Server view tag not found for", ""},
        {"no server tag unvalidated", u + rest, 0, 0, "", ""},
        {"line without =", u + "server-tag\n", 0, TNA_E_PARSE, "Parse error in", ""},
        {"bad uuid", "view-uuid=nonsense\nserver-tag=t\n" + rest, 0, TNA_E_VIEW_INVALID, "", ""},
        {"no uuid", "server-tag=t\n" + rest, 1, TNA_E_VIEW_INVALID, "View uuid not found for", ""},
        {"no text mode", u + "server-tag=t\nview-type=tarn\n", 1, TNA_E_VIEW_INVALID,
         "Interop textmode not found", ""},
        {"no view type", u + "server-tag=t\ntext-mode=lf\n", 1, TNA_E_VIEW_INVALID,
         "View type not found for", ""},
        {"last line unterminated", u + rest + "server-tag=t", 1, 0, "", ""},
        {"oversized", u + std::string(70000, 'x') + "=y\n", 0, TNA_E_PARSE, "Parse error in", ""},
    };
    make_storage("");
    for (const ReadCase &c : cases) {
        SCOPED_TRACE(c.name);
        korvid_test::write_file(meta, c.tarn);
        lyra_test::Capture cap;
        std::unique_ptr<TNAgent_View> v(TNAgent_View::open_storage(stg_));
        EXPECT_EQ(v->read_metadata_file(c.validate), c.status);
        EXPECT_NE(v->get_message_text().find(c.message), std::string::npos) << v->get_message_text();
        if (*c.printed) {
            EXPECT_NE(cap.text().find(c.printed), std::string::npos) << cap.text();
            EXPECT_NE(cap.text().find(meta), std::string::npos) << cap.text();
        }
    }
    std::unique_ptr<TNAgent_View> missing(TNAgent_View::open_storage(path("nowhere")));
    EXPECT_EQ(missing->read_metadata_file(1), TNA_E_UNREADABLE);
}

// The metadata is read only as the storage's own file: a link or a second
// name at ".tarn" is refused, and the file it leads to is not read, even
// when it holds a complete view's metadata.
TEST_F(ViewTest, MetadataIsNeverReadThroughALinkOrASecondName)
{
    const std::string whole = std::string("view-uuid=") + kUuid + "\nserver-tag=t\ntext-mode=lf\nview-type=tarn\n";
    const std::string meta = path("views/v1.tvs/.tarn");
    const std::string outside = path("outside.tarn");
    make_storage("");
    korvid_test::write_file(outside, whole);
    for (const bool hard : {false, true}) {
        SCOPED_TRACE(hard ? "second name" : "link");
        ::unlink(meta.c_str());
        ASSERT_EQ(hard ? ::link(outside.c_str(), meta.c_str()) : ::symlink(outside.c_str(), meta.c_str()), 0);
        std::unique_ptr<TNAgent_View> v(TNAgent_View::open_storage(stg_));
        EXPECT_EQ(v->read_metadata_file(1), TNA_E_UNREADABLE);
        EXPECT_EQ(v->get_server_tag(), "");
    }
    ::unlink(meta.c_str());
    korvid_test::write_file(meta, whole);
    std::unique_ptr<TNAgent_View> v(TNAgent_View::open_storage(stg_));
    EXPECT_EQ(v->read_metadata_file(1), 0);
    EXPECT_EQ(v->get_server_tag(), "t");
}

// The view lock is taken only on the storage's own file: a link or a second
// name put at ".pid" leads to a file elsewhere, which taking the lock would
// truncate (or create) and fill with this process's id.
TEST_F(ViewTest, TheLockIsNeverTakenThroughALinkOrASecondName)
{
    make_storage(std::string("view-uuid=") + kUuid + "\nserver-tag=t\ntext-mode=lf\nview-type=tarn\n");
    const std::string lock = stg_ + "/.pid";
    const std::string outside = path("outside.txt");
    const std::string missing = path("missing.txt");
    const struct {
        const char *name;
        std::function<int()> put;
    } cases[] = {
        {"link", [&] { return ::symlink(outside.c_str(), lock.c_str()); }},
        {"dangling link", [&] { return ::symlink(missing.c_str(), lock.c_str()); }},
        {"second name", [&] { return ::link(outside.c_str(), lock.c_str()); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        korvid_test::write_file(outside, "precious\n");
        ::unlink(missing.c_str());
        ::unlink(lock.c_str());
        sim_.clear_commands();
        ASSERT_EQ(c.put(), 0);
        std::unique_ptr<TNAgent_View> v(TNAgent_View::open_storage(stg_));
        EXPECT_EQ(v->start(), 3);
        EXPECT_FALSE(v->is_locked());
        EXPECT_EQ(korvid_test::read_file(outside), "precious\n");
        EXPECT_FALSE(exists(missing));
        EXPECT_FALSE(saw(kMkviewtag));
    }
    ::unlink(lock.c_str());
    std::unique_ptr<TNAgent_View> v(TNAgent_View::open_storage(stg_));
    EXPECT_EQ(v->start(), 0) << v->get_message_text();
    EXPECT_EQ(korvid_test::read_file(lock), std::to_string(getpid()) + "\n");
}

TEST_F(ViewTest, InvalidViewCollectsEveryMissingPart)
{
    TNAgent_Server::set_settings(TNAgent_Server::Settings());
    make_storage("server-tag=t\n");
    std::unique_ptr<TNAgent_View> v(TNAgent_View::open_storage(stg_));
    EXPECT_EQ(v->read_metadata_file(1), TNA_E_VIEW_INVALID);
    std::string m = v->get_message_text();
    for (const char *part : {"Interop textmode not found", "View uuid not found", "not valid for",
                             "Server information is incomplete", "View type not found"})
        EXPECT_NE(m.find(part), std::string::npos) << part << " in " << m;
}

// What a failing creation step leaves: its status, no storage, no marker,
// no lock, no registration; a cache directory or storage that was there
// before stays as it was.
struct CreateCase {
    const char *name;
    std::function<void()> arrange;
    int status;
    const char *message;
};

TEST_F(ViewTest, FailingCreateStepsLeaveNothingBehind)
{
    auto file_at = [](const std::string &p) { korvid_test::write_file(p, "x"); };
    const CreateCase cases[] = {
        {"storage exists", [&] { make_storage("keep"); }, TNA_E_EXISTS, ""},
        {"storage not creatable",
         [&] { file_at(path("views")); }, TNA_E_CREATE,
         "creating view storage directory"},
        {"cache not empty",
         [&] {
             ASSERT_EQ(mkdir(path("cache").c_str(), 0700), 0);
             ASSERT_EQ(mkdir(cache_.c_str(), 0700), 0);
             file_at(cache_ + "/someone.txt");
         },
         TNA_E_CACHE_NOT_EMPTY, "Validation failed for cleartext cache directory"},
        {"cache nested",
         [&] {
             ASSERT_EQ(mkdir(path("cache").c_str(), 0700), 0);
             file_at(path("cache/.cltxt_cache"));
         },
         TNA_E_CACHE_NESTED, "may not be nested"},
        {"cache not creatable", [&] { file_at(path("cache")); },
         TNA_E_CREATE, "creating cleartext cache directory"},
        {"cache not listable",
         [&] {
             ASSERT_EQ(mkdir(path("cache").c_str(), 0700), 0);
             file_at(cache_);
         },
         TNA_E_CACHE_LIST, "Validation failed"},
        {"no cache directory", [&] { cache_.clear(); }, TNA_E_CREATE, ""},
        {"cache init", [] { g_faults.cache_init = 1008; }, TNA_E_CACHE_INIT,
         ""},
        {"database", [] { g_faults.start_db = 1008; }, 1008, ""},
        {"name-space entry", [] { g_faults.create_vns = 1008; },
         TNA_E_FAILED, ""},
        {"driver not found",
         [&] { sim_.inject_status(kMkviewtag, 1002); }, TNA_E_NOT_FOUND,
         "Unable to register view tag \"vw01\" with the lyra driver: "},
        {"driver absent", [&] { sim_.set_absent(1, true); }, TNA_E_FAILED,
         "Unable to reach the lyra driver's control device \\\\.\\lyra_rspecdev: "},
    };
    for (const CreateCase &c : cases) {
        SCOPED_TRACE(c.name);
        korvid_test::remove_tree(path("views"));
        korvid_test::remove_tree(path("cache"));
        sim_.set_absent(1, false);
        g_faults = Faults();
        cache_ = path("cache/v1");
        c.arrange();
        std::string before_stg = korvid_test::read_file(stg_ + "/.tarn");
        std::unique_ptr<TNAgent_View> v(new_view());
        EXPECT_EQ(v->create(), c.status);
        EXPECT_NE(v->get_message_text().find(c.message), std::string::npos) << v->get_message_text();
        EXPECT_FALSE(v->is_locked());
        // The operation undoes a failed create too; twice must be harmless.
        v->cleanup_storage();
        if (c.status == TNA_E_EXISTS) {
            EXPECT_EQ(korvid_test::read_file(stg_ + "/.tarn"), before_stg);
        } else if (std::string(c.name) != "storage not creatable") {
            EXPECT_FALSE(exists(path("views"))) << "directories made for the storage stay";
        }
        EXPECT_FALSE(exists(cache_ + "/.cltxt_cache"));
        if (c.status == TNA_E_CACHE_NOT_EMPTY) {
            EXPECT_TRUE(exists(cache_ + "/someone.txt"));
        } else if (c.status != TNA_E_CACHE_NESTED && c.status != TNA_E_CACHE_LIST &&
                   c.status != TNA_E_CREATE) {
            EXPECT_FALSE(exists(path("cache"))) << "directories made for the marker stay";
        }
        EXPECT_TRUE(sim_.view_tags().empty());
    }
}

// The stand-in database moves the process into the storage; an undo after
// that still removes what was made for relative paths, and only that.
TEST_F(ViewTest, UndoAfterChangeOfDirectoryWithRelativePaths)
{
    tna_set_view_db_hooks(nullptr);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    sim_.inject_status(kMkviewtag, 1002);
    std::unique_ptr<TNAgent_View> v(
        TNAgent_View::create_new("rel/v.tvs", "relcache/v", kUuid, "vw01", "lf", "tarn", 0));
    int status = v->create();
    char after[4096];
    ASSERT_NE(getcwd(after, sizeof after), nullptr);
    EXPECT_EQ(std::string(after), "/");
    EXPECT_EQ(chdir(cwd), 0);
    EXPECT_EQ(status, TNA_E_NOT_FOUND);
    EXPECT_FALSE(exists(path("rel")));
    EXPECT_FALSE(exists(path("relcache")));
}

TEST_F(ViewTest, CacheDirectoryMarkerCases)
{
    // An empty directory without a marker is taken and marked; a marked one
    // is taken as it is and its marker survives an undo.
    ASSERT_EQ(mkdir(path("cache").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(cache_.c_str(), 0700), 0);
    {
        std::unique_ptr<TNAgent_View> v(new_view());
        ASSERT_EQ(v->create(), 0) << v->get_message_text();
        EXPECT_TRUE(exists(cache_ + "/.cltxt_cache"));
        ASSERT_EQ(v->cleanup(), 0);
    }
    korvid_test::remove_tree(stg_);
    korvid_test::write_file(cache_ + "/fetched", "data");
    g_faults.create_vns = 1008;
    std::unique_ptr<TNAgent_View> v(new_view());
    EXPECT_EQ(v->create(), TNA_E_FAILED);
    EXPECT_TRUE(exists(cache_ + "/.cltxt_cache"));
    EXPECT_TRUE(exists(cache_ + "/fetched"));
    EXPECT_FALSE(exists(stg_));
}

TEST_F(ViewTest, FailingStartStepsReleaseTheLock)
{
    const std::string tarn = "view-uuid=" + std::string(kUuid) +
                             "\nserver-tag=vw01\ntext-mode=lf\nview-type=tarn\ncltxt-cache-dir=/c\n";
    struct StartCase {
        const char *name;
        std::function<void()> arrange;
        int status;
        const char *message;
    };
    const StartCase cases[] = {
        {"cache init", [] { g_faults.cache_init = 1; }, TNA_E_CACHE_INIT, ""},
        {"database", [] { g_faults.start_db = 1052; }, 1052, "View database initialization failed (1052)"},
        {"no stored generation, entry fails",
         [] {
             g_faults.get_gn = 1002;
             g_faults.create_vns = 1008;
         },
         TNA_E_FAILED, ""},
        {"driver", [this] { sim_.inject_status(kMkviewtag, 1052); }, TNA_E_NOT_FOUND, ""},
    };
    make_storage(tarn);
    for (const StartCase &c : cases) {
        SCOPED_TRACE(c.name);
        g_faults = Faults();
        c.arrange();
        std::unique_ptr<TNAgent_View> v(TNAgent_View::open_storage(stg_));
        EXPECT_EQ(v->start(), c.status);
        EXPECT_NE(v->get_message_text().find(c.message), std::string::npos) << v->get_message_text();
        EXPECT_FALSE(v->is_locked());
        EXPECT_TRUE(sim_.view_tags().empty());
        EXPECT_TRUE(exists(stg_ + "/.tarn"));
    }
    // A missing generation number makes the entry afresh and starts at 0.
    g_faults = Faults();
    g_faults.get_gn = 1002;
    TNAgent_View::set_current_gn(9, true);
    std::unique_ptr<TNAgent_View> v(TNAgent_View::open_storage(stg_));
    EXPECT_EQ(v->start(), 0);
    EXPECT_EQ(g_faults.create_vns_calls, 1);
    EXPECT_EQ(TNAgent_View::get_current_gn(), 0u);
}

// A write that cannot finish (here the file-size limit stands for a full
// disk) fails with 20008 and leaves the previous ".tarn" whole.
TEST_F(ViewTest, MetadataWriteIsAtomic)
{
    std::unique_ptr<TNAgent_View> v(new_view());
    ASSERT_EQ(v->create(), 0);
    const std::string meta = stg_ + "/.tarn";
    korvid_test::write_file(meta, "old contents\n");

    struct sigaction ign = {}, old_sa = {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ign, &old_sa);
    struct rlimit old_lim, lim;
    getrlimit(RLIMIT_FSIZE, &old_lim);
    lim = old_lim;
    lim.rlim_cur = 64;
    setrlimit(RLIMIT_FSIZE, &lim);
    std::string why;
    int status = v->create_metadata_file(why);
    setrlimit(RLIMIT_FSIZE, &old_lim);
    sigaction(SIGXFSZ, &old_sa, nullptr);
    EXPECT_EQ(status, TNA_E_WRITE);
    EXPECT_NE(why.find("\"" + meta + "\": " + strerror(EFBIG)), std::string::npos) << why;
    EXPECT_EQ(korvid_test::read_file(meta), "old contents\n");
    EXPECT_FALSE(exists(meta + ".tmp"));

    // A directory left in the way of the temporary file does not stop the
    // write, and stays as it was.
    ASSERT_EQ(mkdir((meta + ".tmp").c_str(), 0700), 0);
    why.clear();
    EXPECT_EQ(v->create_metadata_file(why), 0) << why;
    EXPECT_EQ(korvid_test::read_file(meta), golden());
    EXPECT_EQ(rmdir((meta + ".tmp").c_str()), 0);
    EXPECT_FALSE(exists(meta + ".tmp.1"));
}

TEST_F(ViewTest, CacheSize)
{
    std::unique_ptr<TNAgent_View> v(new_view());
    ASSERT_EQ(v->create(), 0);
    std::string msg;
    EXPECT_EQ(v->set_cache_size(8388608, msg, true), 0);
    EXPECT_EQ(v->get_cache_size(), 8388608u);
    EXPECT_EQ(korvid_test::read_file(stg_ + "/.tarn"), golden("8388608"));

    g_faults.set_size = 1072;
    EXPECT_EQ(v->set_cache_size(100, msg, true), TNA_E_FAILED);
    EXPECT_NE(msg.find("Unable to set cache size to 100: minimum size is 4194304"), std::string::npos)
        << msg;
    msg.clear();
    g_faults.set_size = 1002;
    EXPECT_EQ(v->set_cache_size(100, msg, false), TNA_E_NOT_FOUND);
    EXPECT_NE(msg.find("Unable to set cache size to 100: "), std::string::npos) << msg;
    EXPECT_EQ(v->get_cache_size(), 8388608u);

    // A size the caches refuse makes the metadata unreadable.
    g_faults.set_size = 1072;
    lyra_test::Capture cap;
    std::unique_ptr<TNAgent_View> w(TNAgent_View::open_storage(stg_));
    EXPECT_EQ(w->read_metadata_file(0), TNA_E_PARSE);
    EXPECT_NE(cap.text().find("minimum size"), std::string::npos) << cap.text();
}

TEST_F(ViewTest, ViewRootAndTextMode)
{
    std::unique_ptr<TNAgent_View> v(new_view());
    EXPECT_EQ(v->get_view_root(), "/view/vw01");
    sim_.set_viewtag_dir(1, "/elsewhere"); // asked once
    EXPECT_EQ(v->get_view_root(), "/view/vw01");
    EXPECT_TRUE(v->is_view_root("\\view\\vw01"));
    EXPECT_FALSE(v->is_view_root("/view/vw01/a"));
    EXPECT_EQ(v->strip_view_root("/view/vw01/vob/a.c"), "/vob/a.c");
    EXPECT_EQ(v->strip_view_root("\\view\\vw01\\vob"), "\\vob");
    EXPECT_EQ(v->strip_view_root("/other/vob"), "/other/vob");

    std::unique_ptr<TNAgent_View> w(TNAgent_View::create_new(stg_, cache_, kUuid, "t", "Bogus", "tarn", 0));
    EXPECT_EQ(w->get_view_textmode(), "");
    sim_.set_absent(1, true);
    EXPECT_EQ(w->get_view_root(), "");
}

} // namespace
