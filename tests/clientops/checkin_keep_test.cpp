// Checkin and Mkelem remove the view's file they read only while it is that
// file, unchanged: an editor's save (a new file renamed over the name) or a
// write in place that lands after the file was read and before, or while,
// it is removed stays at the path, and the operation says the file was kept.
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

// A save or a write in place between the read and the removal, or while the
// removal has the name moved aside; for Checkin with a new version, Checkin
// with the null version oid and Mkelem. The user's latest bytes are at the
// path afterwards, nothing of the agent's is left beside them, and only a
// removal of the very file read answers 0.
TEST_F(CheckinKeep, AFileChangedAfterItWasReadIsKept)
{
    struct Change {
        const char *name;
        const char *step;
        bool through_held; // written through a descriptor opened before
        bool save;
        bool kept; // the operation says the file was kept
    };
    const Change changes[] = {
        {"save before the removal", "remove", false, true, true},
        {"write in place before the removal", "remove", false, false, true},
        {"save while the name is aside", "remove_aside", false, true, false},
        {"write through an open file while aside", "remove_aside", true, false, true},
    };
    const Op ops[] = {kCheckin, kCheckinNull, kMkelem};
    const char *const op_names[] = {"Checkin", "Checkin with the null oid", "Mkelem"};
    static_assert(sizeof ops / sizeof ops[0] * (sizeof changes / sizeof changes[0]) == kCases,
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
            const int held = c.through_held ? ::open(full.c_str(), O_WRONLY) : -1;
            ASSERT_EQ(held >= 0, c.through_held);

            edit_at(c.step, in_view(src()), full, c.save, held);
            Reply reply = run_op(xml);
            if (held >= 0)
                ::close(held);
            EXPECT_TRUE(g_at_step.done) << "the step was not reached: " << last_response();

            EXPECT_EQ(read(full), c.save ? kSaved : kInPlace);
            if (c.kept) {
                says_kept(op, reply, full);
            } else {
                EXPECT_EQ(reply.status(), 0) << last_response();
            }
            if (op != kCheckinNull) {
                bool there = false;
                EXPECT_EQ(read(cache_file(ver, &there)), kRead);
            }
            nothing_left();
        }
    }
}

// A save or a write in place after the check and before the file is read,
// or while it is copied into the cache: the version is not cached from it
// (nor from a mix of old and new bytes), the user's latest bytes stay at
// the path, and the operation says the file was kept.
TEST_F(CheckinKeep, AFileChangedBeforeOrWhileItIsReadIsNeitherCachedNorRemoved)
{
    struct Change {
        const char *step;
        bool save;
    };
    const Change changes[] = {
        {"adopt_read", true}, {"adopt_read", false}, {"adopt_copied", true}, {"adopt_copied", false}};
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
            bool there = true;
            cache_file(ver, &there);
            EXPECT_FALSE(there) << "a version cached from a file the check did not see";
            nothing_left();
        }
    }
}

// A program that maps the view's file shared, and has written through the
// mapping once, writes again at a step of Checkin or Mkelem: a write into a
// page already written moves neither the file's size nor its times, only
// its bytes tell it. The later bytes are never lost: the file stays at the
// path with them and the reply says it was kept; or, written before the
// file was read, they are the bytes cached as the version.
TEST_F(CheckinKeep, AWriteThroughASharedMappingIsNeverLost)
{
    struct Step {
        Op op;
        const char *step;
        bool before_read; // the write lands before the file is read
    };
    // With the null version oid nothing is cached: the removal compares the
    // file with the copy it took at the look.
    const Step steps[] = {
        {kCheckin, "checked", true},       {kCheckin, "adopt_read", true}, {kCheckin, "adopt_copied", false},
        {kCheckin, "remove", false},       {kCheckin, "remove_aside", false},
        {kMkelem, "checked", true},        {kMkelem, "adopt_read", true},  {kMkelem, "adopt_copied", false},
        {kMkelem, "remove", false},        {kMkelem, "remove_aside", false},
        {kCheckinNull, "remove", false},   {kCheckinNull, "remove_aside", false},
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
        bool there = false;
        const std::string cached = read(cache_file(ver, &there));
        if (st.before_read && reply.status() == 0) {
            EXPECT_EQ(cached, kMapped);
        } else {
            says_kept(op, reply, full);
            EXPECT_EQ(read(full), kMapped);
            if (!st.before_read && op != kCheckinNull) {
                EXPECT_EQ(cached, kRead);
            }
        }
        nothing_left();
    }
}

// An editor's save that lands after the client tool sent the file to the
// server and before the operation looks at it (or at the look, or just
// before the file is read): of another length than the version the server
// now holds, it is never cached as that version. It stays at the path, the
// operation says the file changed and was kept, and a read of the version
// gets the server's bytes.
TEST_F(CheckinKeep, ASaveOfAnotherLengthIsNeverCachedAsTheNewVersion)
{
    static_assert(sizeof kSaved != sizeof kRead, "a save of another length");
    // Null: saved before the operation runs.
    const char *const steps[] = {nullptr, "checked", "adopt_read"};
    add_elements();
    fs::create_directories(in_view(src()));
    unsigned n = kFirst;
    for (const Op op : {kCheckin, kMkelem}) {
        for (const char *step : steps) {
            SCOPED_TRACE(std::string(op == kMkelem ? "Mkelem" : "Checkin") + ", saved " +
                         (step ? std::string("at ") + step : std::string("before the look")));
            std::string p, ver;
            const std::string xml = request(op, n++, &p, &ver);
            server_holds(ver, kRead);
            const std::string full = in_view(p);
            write_view_file(p, kRead);
            ASSERT_FALSE(HasFatalFailure());
            if (step != nullptr) {
                edit_at(step, in_view(src()), full, true);
            } else {
                g_at_step = AtStep();
                save_over(full);
            }
            Reply reply = run_op(xml);
            EXPECT_TRUE(step == nullptr || g_at_step.done) << "the step was not reached: " << last_response();

            says_kept(op, reply, full);
            EXPECT_NE(reply.message.find("changed during the"), std::string::npos) << last_response();
            EXPECT_EQ(read(full), kSaved);
            EXPECT_EQ(files_holding(cache_dir(), kSaved), "") << "the save cached as the version";
            EXPECT_EQ(read_version(ver), kRead);
            nothing_left();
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
