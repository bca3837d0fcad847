// Checkin and Mkelem remove the view's file they looked at only while it is
// that file, unchanged, holds the server's version's bytes and nobody
// writes it: an editor's save (a new file renamed over the name), a write
// in place or through a mapping, or a writer holding the file open keeps
// the file at the path, and the operation says the file was kept. The
// cache holds only the server's bytes.
#include "checkin_keep_fixture.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "odfs/tarn_agent/TNAgent_Cleartext.h"
#include "tbs/tbs_uuid.h"
#include "view_step_hook.h"

namespace clientops_test
{
namespace
{

// Rewrites full's bytes in place, as an editor that writes over its file.
void write_in_place(const std::string &full, int fd = -1)
{
    const int own = fd < 0 ? ::open(full.c_str(), O_WRONLY | O_TRUNC) : -1;
    const int to = fd < 0 ? own : fd;
    ASSERT_GE(to, 0) << full;
    EXPECT_EQ(::pwrite(to, kInPlace, sizeof kInPlace - 1, 0),
              static_cast<ssize_t>(sizeof kInPlace - 1));
    if (own >= 0)
        ::close(own);
}

// An editor's safe save: a new file renamed over the name.
void save_over(const std::string &full)
{
    korvid_test::write_file(full + ".swp", kSaved);
    ASSERT_EQ(::rename((full + ".swp").c_str(), full.c_str()), 0) << full;
}

// Arms the step hook: at step in dir, full is saved over, or written in
// place (through held when it is open).
void edit_at(const char *step, const std::string &dir, const std::string &full, bool save, int held = -1)
{
    g_at_step = AtStep();
    g_at_step.step = step;
    g_at_step.dir = dir;
    g_at_step.act = [full, save, held] {
        if (save)
            save_over(full);
        else
            write_in_place(full, held);
    };
}

// A save or a write in place between the look and the removal, or while
// the removal has the name moved aside, or a writer that holds the file
// open or opens it once the removal leased it; for Checkin with a new
// version, Checkin with the null version oid and Mkelem. The user's latest
// bytes are at the path afterwards, nothing of the agent's is left beside
// them, the cache holds the server's bytes, and only a removal of the very
// file looked at, which nobody wrote, answers 0.
TEST_F(CheckinKeep, AFileChangedAfterTheLookIsKept)
{
    enum How { kSave, kInPlaceWrite, kHeldWrite, kLateOpen };
    struct Change {
        const char *name;
        const char *step;
        How how;
        bool kept; // the operation says the file was kept
    };
    const Change changes[] = {
        {"save before the removal", "remove", kSave, true},
        {"write in place before the removal", "remove", kInPlaceWrite, true},
        {"save while the name is aside", "remove_aside", kSave, false},
        {"write through a file held open for writing", "remove", kHeldWrite, true},
        {"a writer opening the file once it is leased", "leased", kLateOpen, true},
    };
    const Op ops[] = {kCheckin, kCheckinNull, kMkelem};
    const char *const op_names[] = {"Checkin", "Checkin with the null oid", "Mkelem"};
    static_assert(sizeof ops / sizeof ops[0] * (sizeof changes / sizeof changes[0]) <= kCases,
                  "a file a case");
    add_elements();
    fs::create_directories(in_view(src()));
    unsigned n = kFirst;
    for (const Op op : ops) {
        for (const Change &c : changes) {
            SCOPED_TRACE(std::string(op_names[op]) + ", " + c.name);
            std::string p, ver;
            const std::string xml = request(op, n, &p, &ver);
            n++;
            const std::string full = in_view(p);
            write_view_file(p, kRead);
            ASSERT_FALSE(HasFatalFailure());
            const int held = c.how == kHeldWrite ? ::open(full.c_str(), O_WRONLY) : -1;
            ASSERT_EQ(held >= 0, c.how == kHeldWrite);

            bool opened_late = false;
            if (c.how == kLateOpen) {
                // The agent's lease makes a writer's open wait for it (here
                // it is told to come back): the writer is then let in, and
                // the file must be there for it.
                g_at_step = AtStep();
                g_at_step.step = c.step;
                g_at_step.dir = in_view(src());
                g_at_step.act = [&] {
                    const int fd = ::open(full.c_str(), O_WRONLY | O_NONBLOCK);
                    EXPECT_EQ(fd, -1);
                    EXPECT_EQ(errno, EWOULDBLOCK) << "no lease held at " << c.step;
                    opened_late = fd < 0 && errno == EWOULDBLOCK;
                    if (fd >= 0)
                        ::close(fd);
                };
            } else {
                edit_at(c.step, in_view(src()), full, c.how == kSave, held);
            }
            Reply reply = run_op(xml);
            if (held >= 0)
                ::close(held);
            EXPECT_TRUE(g_at_step.done) << "the step was not reached: " << last_response();
            if (opened_late)
                write_in_place(full);

            EXPECT_EQ(read(full), c.how == kSave ? kSaved : kInPlace);
            if (c.kept) {
                says_kept(op, reply, full);
            } else {
                EXPECT_EQ(reply.status(), 0) << last_response();
            }
            bool there = false;
            EXPECT_EQ(read(cache_file(ver, &there)), kRead);
            nothing_left();
        }
    }
}

// A save or a write in place (of the same length) between the look and the
// fetch of the version, or once it is fetched: the cache holds the server's
// bytes only, the user's latest bytes stay at the path, and the operation
// says the file was kept.
TEST_F(CheckinKeep, AFileChangedBeforeTheVersionIsFetchedIsNeverCached)
{
    struct Change {
        const char *step;
        bool save;
    };
    const Change changes[] = {{"checked", true}, {"checked", false}, {"fetched", true}, {"fetched", false}};
    add_elements();
    fs::create_directories(in_view(src()));
    unsigned n = kFirst;
    for (const Op op : {kCheckin, kMkelem}) {
        for (const Change &c : changes) {
            SCOPED_TRACE(std::string(op == kMkelem ? "Mkelem" : "Checkin") + ", " +
                         (c.save ? "save at " : "write in place at ") + c.step);
            std::string p, ver;
            const std::string xml = request(op, n++, &p, &ver);
            const std::string full = in_view(p);
            write_view_file(p, kRead);
            ASSERT_FALSE(HasFatalFailure());
            edit_at(c.step, in_view(src()), full, c.save);
            Reply reply = run_op(xml);
            EXPECT_TRUE(g_at_step.done) << "the step was not reached: " << last_response();
            says_kept(op, reply, full);
            EXPECT_EQ(read(full), c.save ? kSaved : kInPlace);
            EXPECT_EQ(files_holding(cache_dir(), c.save ? kSaved : kInPlace), "")
                << "the user's bytes cached as the version";
            bool there = false;
            EXPECT_EQ(read(cache_file(ver, &there)), kRead);
            nothing_left();
        }
    }
}

// A program that maps the view's file shared, and has written through the
// mapping once, writes again at a step of Checkin or Mkelem: a write into a
// page already written moves neither the file's size nor its times, and
// while the mapping lasts the kernel leases the file to nobody. The later
// bytes are never lost: the file stays at the path with them, the reply
// says it was kept, and the cache holds the server's bytes.
TEST_F(CheckinKeep, AWriteThroughASharedMappingIsNeverLost)
{
    struct Step {
        Op op;
        const char *step;
    };
    const Step steps[] = {
        {kCheckin, "checked"}, {kCheckin, "fetched"}, {kCheckin, "remove"},
        {kMkelem, "checked"},  {kMkelem, "fetched"},  {kMkelem, "remove"},
        {kCheckinNull, "fetched"}, {kCheckinNull, "remove"},
    };
    add_elements();
    fs::create_directories(in_view(src()));
    const size_t len = sizeof kRead - 1;
    unsigned n = kFirst;
    for (const Step &st : steps) {
        const Op op = st.op;
        SCOPED_TRACE(std::string(op == kMkelem ? "Mkelem" : op == kCheckin ? "Checkin" : "Checkin, null oid") +
                     ", a write through the mapping at " + st.step);
        std::string p, ver;
        const std::string xml = request(op, n++, &p, &ver);
        const std::string full = in_view(p);
        write_view_file(p, kRead);
        ASSERT_FALSE(HasFatalFailure());
        const int fd = ::open(full.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0) << full;
        void *mem = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        ASSERT_NE(mem, MAP_FAILED);
        volatile char *map = static_cast<volatile char *>(mem);
        // The first write: the page is written from here on.
        map[0] = kRead[0];
        g_at_step = AtStep();
        g_at_step.step = st.step;
        g_at_step.dir = in_view(src());
        g_at_step.act = [map, len] {
            for (size_t i = 0; i < len; ++i)
                map[i] = kMapped[i];
        };
        Reply reply = run_op(xml);
        ::munmap(mem, len);
        EXPECT_TRUE(g_at_step.done) << "the step was not reached: " << last_response();
        says_kept(op, reply, full);
        EXPECT_EQ(read(full), kMapped);
        bool there = false;
        EXPECT_EQ(read(cache_file(ver, &there)), kRead);
        nothing_left();
    }
}

// An editor's save that lands after the client tool sent the file to the
// server and before the operation looks at it (or at the look, or once the
// version is fetched), of another length than the version the server now
// holds or of the same: it is never cached as that version. It stays at
// the path, the operation says the file changed and was kept, and a read
// of the version gets the server's bytes.
TEST_F(CheckinKeep, ASaveIsNeverCachedAsTheNewVersion)
{
    static_assert(sizeof kSaved != sizeof kRead, "a save of another length");
    static_assert(sizeof kInPlace == sizeof kRead, "a save of the same length");
    // Null: saved before the operation runs.
    const char *const steps[] = {nullptr, "checked", "fetched"};
    add_elements();
    fs::create_directories(in_view(src()));
    unsigned n = kFirst;
    for (const Op op : {kCheckin, kMkelem}) {
        for (const char *step : steps) {
            for (const char *bytes : {kSaved, kInPlace}) {
                SCOPED_TRACE(std::string(op == kMkelem ? "Mkelem" : "Checkin") + ", saved " +
                             (bytes == kSaved ? "with another length " : "with the same length ") +
                             (step ? std::string("at ") + step : std::string("before the look")));
                std::string p, ver;
                const std::string xml = request(op, n++, &p, &ver);
                const std::string full = in_view(p);
                write_view_file(p, kRead);
                ASSERT_FALSE(HasFatalFailure());
                auto save = [full, bytes] {
                    korvid_test::write_file(full + ".swp", bytes);
                    ASSERT_EQ(::rename((full + ".swp").c_str(), full.c_str()), 0) << full;
                };
                g_at_step = AtStep();
                if (step != nullptr) {
                    g_at_step.step = step;
                    g_at_step.dir = in_view(src());
                    g_at_step.act = save;
                } else {
                    save();
                }
                Reply reply = run_op(xml);
                EXPECT_TRUE(step == nullptr || g_at_step.done) << "the step was not reached: " << last_response();

                says_kept(op, reply, full);
                EXPECT_NE(reply.message.find("changed during the"), std::string::npos) << last_response();
                EXPECT_EQ(read(full), bytes);
                EXPECT_EQ(files_holding(cache_dir(), bytes), "") << "the save cached as the version";
                EXPECT_EQ(read_version(ver), kRead);
                nothing_left();
            }
        }
    }
}

// A check-in after which the view selects another version (its rules do
// not select the new one): no size is known for the new version. It is
// fetched from the server, and the view's file goes only when it holds the
// very same bytes; a save stays at the path and is never cached, and so
// does the file when the server cannot give the version.
TEST_F(CheckinKeep, WithNoSizeKnownTheFileGoesOnlyWhenItHoldsTheServersBytes)
{
    struct Case {
        const char *name;
        bool saved;  // a save of another length before the look
        bool served; // the server gives the version
    };
    const Case cases[] = {
        {"as checked in", false, true},
        {"saved before the look", true, true},
        {"the version not to be had", false, false},
    };
    add_elements();
    fs::create_directories(in_view(src()));
    unsigned n = kFirst;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string p, ver;
        const std::string xml = request(kCheckin, n, &p, &ver);
        server_checks_in(server().model().dir_of_path(src()), "f" + std::to_string(n) + ".c",
                         new_oid(n + 4 * kCases), kRead);
        n++;
        if (c.served)
            server_holds(ver, kRead);
        else
            server().edit_model([&](korvid_sim::SimViewModel &m) { m.cltxt_data.erase(ver); });
        const std::string full = in_view(p);
        write_view_file(p, kRead);
        ASSERT_FALSE(HasFatalFailure());
        if (c.saved)
            save_over(full);
        const int gets = server().get_count("/cltxt/");
        Reply reply = run_op(xml);
        EXPECT_EQ(server().get_count("/cltxt/"), gets + 1);

        bool there = false;
        const std::string cached = read(cache_file(ver, &there));
        if (c.saved) {
            says_kept(kCheckin, reply, full);
            EXPECT_EQ(read(full), kSaved);
            EXPECT_EQ(files_holding(cache_dir(), kSaved), "");
            EXPECT_EQ(cached, kRead);
        } else if (c.served) {
            EXPECT_EQ(reply.status(), 0) << last_response();
            EXPECT_FALSE(fs::exists(full));
            EXPECT_EQ(cached, kRead);
        } else {
            EXPECT_NE(reply.status(), 0) << last_response();
            EXPECT_EQ(read(full), kRead);
            EXPECT_FALSE(there);
        }
        nothing_left();
    }
}

// A check-in retried after its version was cached: the view's file goes
// only when it still holds the cached bytes; edits made between the two
// attempts stay, and the check-in says the file was kept.
TEST_F(CheckinKeep, ARetryRemovesTheFileOnlyWhenItHoldsTheCachedBytes)
{
    add_elements();
    fs::create_directories(in_view(src()));
    unsigned n = kFirst;
    for (const bool edited : {false, true}) {
        SCOPED_TRACE(edited ? "edited between the attempts" : "as checked in");
        std::string p, ver;
        const std::string xml = request(kCheckin, n++, &p, &ver);
        tbs_uuid_t vob;
        ASSERT_EQ(tbs_str_to_uuid(alpha().replica.c_str(), &vob), 0);
        TNAgent_Cleartext fetch(vob, oid_from_text(ver), cache_dir(), nullptr);
        ASSERT_EQ(fetch.getcleartext(nullptr), 0) << fetch.get_error_message();
        bool there = false;
        const std::string cached = read(cache_file(ver, &there));
        ASSERT_FALSE(cached.empty());
        // An edit of the same length: only the bytes tell it.
        std::string mine = cached;
        mine[0] = static_cast<char>(mine[0] ^ 1);
        const std::string full = in_view(p);
        write_view_file(p, edited ? mine : cached);
        ASSERT_FALSE(HasFatalFailure());
        Reply reply = run_op(xml);
        if (edited) {
            says_kept(kCheckin, reply, full);
            EXPECT_EQ(read(full), mine);
        } else {
            EXPECT_EQ(reply.status(), 0) << last_response();
            EXPECT_FALSE(fs::exists(full));
        }
        EXPECT_EQ(read(cache_file(ver, &there)), cached);
        nothing_left();
    }
}

} // namespace
} // namespace clientops_test
