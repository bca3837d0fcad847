// View roots and version-extended pathnames. What the library learns from
// the driver is learned once per process, so every scenario runs in a fresh
// child process (a threadsafe death test that must exit with 0); a failed
// check prints its line and exits with 1.
#include "lyra/lyra_ioctl.h"
#include "lyra_test_util.h"
#include "ks/pfm.h"
#include "nt/ntregy.h"
#include "tbs/tbs_mfs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// Ends the child at once with 1, from whichever thread it runs in. The EXPECT macros would not do
// inside a scenario: they only record a failure, and the child would still exit with 0.
#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            std::fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond); \
            std::_Exit(1);                                                           \
        }                                                                            \
    } while (0)
// Compares contents, not pointers; neither side may be null.
#define CHECK_STR(a, b) CHECK(std::string(a) == std::string(b))

class TbsMfs : public korvid_test::SandboxTest {
protected:
    void SetUp() override
    {
        // In this style the child starts the test program anew and runs this test up to the death
        // test. It therefore gets fresh library state, and SetUp runs there too.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        SandboxTest::SetUp();
        // A value inherited from the caller's environment would change what the library finds; the
        // scenarios set their own.
        unsetenv("KORVID_NO_LYRA");
        unsetenv("KORVID_NO_WS");
    }
};

// Runs fn in a child and passes only if the child gets to the end and exits with 0. A failed
// check, a crash or a signal fails the calling test.
void run_scenario(void (*fn)())
{
    EXPECT_EXIT(
        {
            fn();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The pathname cases that hold whatever the suffix's source, with "@@".
void pathname_cases()
{
    char buf[TBS_MFS_PNAME_SIZE];
    CHECK(tbs_version_ext_pname(buf, "a.c", "/main/3") == 0);
    CHECK_STR(buf, "a.c@@/main/3");
    // A missing name or version is left out, which leaves just the suffix.
    CHECK(tbs_version_ext_pname(buf, nullptr, nullptr) == 0);
    CHECK_STR(buf, "@@");
    // The prefix form puts "^" and the suffix in a component of their own before the last name, so
    // "d/f" becomes "d/^@@/f". A version goes after the name.
    CHECK(tbs_version_prefix_pname(buf, "d/f", nullptr) == 0);
    CHECK_STR(buf, "d/^@@/f");
    CHECK(tbs_version_prefix_pname(buf, "f", "/main/2") == 0);
    CHECK_STR(buf, "^@@/f/main/2");
    CHECK(tbs_version_prefix_pname(buf, nullptr, nullptr) == 0);
    CHECK_STR(buf, "^@@");

    int idx = -1;
    // The index is where the suffix starts: "/v/a.c" has 6 characters, so the first "@" is at 6.
    CHECK(tbs_pname_contains_version_suffix_at_index("/v/a.c@@/main/3", &idx) == 1);
    CHECK(idx == 6);
    CHECK(tbs_pname_contains_version_suffix_at_index("a.c@@", &idx) == 1 && idx == 3);
    CHECK(tbs_pname_contains_version_suffix("/v/a.c/main/3") == 0);
    CHECK(tbs_pname_contains_version_suffix("@/x") == 0);

    char t[16] = "foo@@";
    // One suffix is taken off the end, and only a whole one: "foo@@@" keeps an "@", and "foo@" is
    // left as it is.
    tbs_strip_ver_ext_chars(t);
    CHECK_STR(t, "foo");
    std::strcpy(t, "foo@@@");
    tbs_strip_ver_ext_chars(t);
    CHECK_STR(t, "foo@");
    std::strcpy(t, "foo@");
    tbs_strip_ver_ext_chars(t);
    CHECK_STR(t, "foo@");
    tbs_strip_ver_ext_chars(nullptr);

    // Derived-object identity after the last suffix.
    tbs_do_id_t id{1700000000, 17};
    char idstr[TBS_MFS_PNAME_SIZE];
    CHECK(tbs_format_do_idstr(idstr, id) == 0);
    CHECK(std::strlen(idstr) > 3 && std::string(idstr).substr(std::strlen(idstr) - 3) == ".17");
    // The name already holds a suffix at 7. The call adds another after its 14 characters, and
    // decoding must find that last one, hence the index 14.
    CHECK(tbs_version_ext_pname(buf, "dir/a.o@@x/b.o", idstr) == 0);
    unsigned long number = 0;
    idx = -1;
    CHECK(tbs_decode_do_pname(buf, &idx, &number) == 0);
    CHECK(number == 17 && idx == 14);
    // These give 1001: text after the number, a slash after the suffix, no suffix at all, and a
    // number that starts with a letter or is missing. The output pointers may be null.
    CHECK(tbs_decode_do_pname("a.o@@12-Dec.17\\x", &idx, &number) == 1001);
    CHECK(tbs_decode_do_pname("a.o@@12-Dec/x.17", &idx, &number) == 1001);
    CHECK(tbs_decode_do_pname("a.o.17", &idx, &number) == 1001);
    CHECK(tbs_decode_do_pname("a.o@@12-Dec.x7", &idx, &number) == 1001);
    CHECK(tbs_decode_do_pname("a.o@@12-Dec.", nullptr, nullptr) == 1001);
    CHECK(tbs_decode_do_pname("a.o@@12-Dec.5", nullptr, nullptr) == 0);

    // Joins that do not fit give an empty buffer and 1084, never a cut path.
    std::string longp(1020, 'p');
    // Old contents show that a failed join clears the buffer itself. Here 1020 + 2 + 7 = 1029
    // characters are too many.
    std::strcpy(buf, "old");
    CHECK(tbs_version_ext_pname(buf, longp.c_str(), "/main/3") == 1084);
    CHECK_STR(buf, "");
    // 1021 + 2 gives 1023 characters, which still fit together with the terminator.
    CHECK(tbs_version_ext_pname(buf, std::string(1021, 'p').c_str(), nullptr) == 0);
    CHECK(std::strlen(buf) == 1023);
    CHECK(tbs_version_prefix_pname(buf, ("d/" + longp).c_str(), nullptr) == 1084);
    CHECK_STR(buf, "");
}

void scenario_LyraAbsent()
{
    // The lower-case word does not disable anything, so the flags below hold ABSENT alone; the
    // next scenario uses "TRUE" and gets DISABLED as well.
    setenv("KORVID_NO_WS", "true", 1);
    lyra_test::Capture cap;
    CHECK(tbs_lyra_ws_flags() == TBS_LYRA_WS_ABSENT);
    CHECK(tbs_lyra_ws_dyn_flags() == TBS_LYRA_WS_NO_DYNAMIC);
    char buf[TBS_MFS_PNAME_SIZE];
    // Without a driver there is no root to return, but a tag still gives a path directly under
    // "/".
    CHECK(tbs_view_root(buf, nullptr) == 1001);
    CHECK(tbs_view_root(buf, "x") == 0);
    CHECK_STR(buf, "/x");
    CHECK(tbs_view_root_type(1, buf, "") == 1001);
    CHECK(tbs_view_root_type(1, buf, std::string(1100, 'l').c_str()) == 1084);
    CHECK_STR(buf, "");
    // With neither a driver nor a parameter to ask, the suffix falls back to "@@".
    CHECK_STR(tbs_vx_suffix(0), "@@");
    pathname_cases();
    CHECK(lyra_test::count_of(cap.text(), "not installed") == 0);
}

TEST_F(TbsMfs, LyraAbsent)
{
    run_scenario(scenario_LyraAbsent);
}

void scenario_SuffixFromTheDriverParameter()
{
    setenv("KORVID_NO_WS", "TRUE", 1);
    // Must be set before the first call that needs the suffix, because the library keeps the first
    // answer for the life of the process.
    CHECK(ntregy_set_lyra_param(NTREGY_LYRA_HistoryModeSuffix, "##", nullptr) == 0);
    CHECK(tbs_lyra_ws_flags() == (TBS_LYRA_WS_ABSENT | TBS_LYRA_WS_DISABLED));
    CHECK_STR(tbs_vx_suffix(1), "##");
    char buf[TBS_MFS_PNAME_SIZE];
    // The version is appended exactly as given, with no separator, so "f" and "1" give "f1".
    CHECK(tbs_version_prefix_pname(buf, "d/f", "1") == 0);
    CHECK_STR(buf, "d/^##/f1");
}

TEST_F(TbsMfs, SuffixFromTheDriverParameter)
{
    run_scenario(scenario_SuffixFromTheDriverParameter);
}

void scenario_LyraPresent()
{
    // The simulator is started inside the scenario because the library that talks to it runs in
    // the child.
    korvid_sim::LyraSim sim;
    sim.set_viewtag_dir(1, "/view");
    sim.set_viewtag_dir(0, "/dyn");
    sim.set_vxsuffix(0, "@@");
    CHECK(sim.start() == 0);
    CHECK(tbs_lyra_ws_flags() == 0);
    CHECK(tbs_lyra_ws_dyn_flags() == 0);
    char buf[TBS_MFS_PNAME_SIZE];
    CHECK(tbs_view_root_type(1, buf, "tag") == 0);
    CHECK_STR(buf, "/view/tag");
    CHECK(tbs_view_root_type(1, buf, nullptr) == 0);
    CHECK_STR(buf, "/view");
    CHECK(tbs_view_root(buf, nullptr) == 0);
    CHECK_STR(buf, "/dyn");
    pathname_cases();
    // Each setting was asked for once.
    int roots = 0, suffixes = 0;
    // word(0) is the command number. Three root calls need two queries, one per instance, since
    // the second call for index 1 uses the kept answer. The suffix is queried once for all the
    // pathname cases.
    for (const auto &c : sim.commands()) {
        roots += c.word(0) == 11;
        suffixes += c.word(0) == 20;
    }
    CHECK(roots == 2);
    CHECK(suffixes == 1);
    int opens, fails;
    lyra_get_counts(1, &opens, &fails);
    CHECK(opens == 0);
    sim.stop();
}

TEST_F(TbsMfs, LyraPresent)
{
    run_scenario(scenario_LyraPresent);
}

void scenario_FailedQueriesAreAskedAgain()
{
    korvid_sim::LyraSim sim;
    sim.set_viewtag_dir(1, "/view");
    sim.set_vxsuffix(0, "+v+");
    CHECK(sim.start() == 0);
    char buf[TBS_MFS_PNAME_SIZE];
    sim.inject_status(11, 1002, 1);
    // The driver's status goes to the caller and is not kept: the next call asks again and
    // succeeds.
    CHECK(tbs_view_root_type(1, buf, "t") == 1002);
    sim.inject_errno(EINTR, 1); // an interrupted query is repeated
    CHECK(tbs_view_root_type(1, buf, "t") == 0);
    CHECK_STR(buf, "/view/t");
    // A device that does not open: its status, and nothing recorded.
    CHECK(sim.set_absent(0, true) == 0);
    // A device missing while the driver is running is an error even with a tag, unlike in
    // scenario_LyraAbsent, where a tag alone gives "/x".
    CHECK(tbs_view_root(buf, "t") == 1003);
    CHECK(sim.set_absent(0, false) == 0);
    sim.set_viewtag_dir(0, "/dyn");
    CHECK(tbs_view_root(buf, "t") == 0);
    CHECK_STR(buf, "/dyn/t");
    // The suffix: a failing dynamic instance falls through to the automatic one.
    sim.inject_status(20, 1002, 1);
    sim.set_vxsuffix(1, "+a+");
    CHECK_STR(tbs_vx_suffix(1), "+a+");
    sim.stop();
}

TEST_F(TbsMfs, FailedQueriesAreAskedAgain)
{
    run_scenario(scenario_FailedQueriesAreAskedAgain);
}

void scenario_RaiseDuringTheFirstQuery()
{
    korvid_sim::LyraSim sim;
    sim.set_viewtag_dir(1, "/view");
    CHECK(sim.start() == 0);
    // The lyra entry points then trace, and every print is a point where a
    // pending raise may arrive.
    imsg_set_trace_verbosity(3);
    imsg_set_trace_subsys("lyra");
    lyra_test::Capture cap;
    // Static and volatile, so the value is still defined after the jump back to setjmp, which
    // ordinary locals changed in between would not be.
    static volatile int raised;
    static char buf[TBS_MFS_PNAME_SIZE];
    raised = 0;
    cl_rec_t fr;
    std::memset(&fr, 0, sizeof fr);
    // setjmp returns 0 at first; a raise comes back to this point with a nonzero value, and the
    // test below then takes the branch that records it.
    fr.status = setjmp(fr.jmpbuf);
    if (pfm_cleanup_start(&fr, 0) != 0) {
        raised = fr.status;
        pfm_cleanup_reset(&fr);
        pfm_cleanup_rls(&fr);
    } else {
        // The raise is left pending before the query starts, so it arrives in the middle of it. If
        // it never arrived, raised would stay 0 and the check below would fail.
        pfm_notify_qv_thread(9);
        tbs_view_root_type(1, buf, "t");
        pfm_cleanup_rls(&fr);
    }
    CHECK(raised == 9); // passed on to the caller
    int opens, fails;
    lyra_get_counts(1, &opens, &fails);
    CHECK(opens == 0); // the device was closed
    // The view-root mutex was released: a lock left behind would hang
    // another thread here (the alarm ends the child then).
    alarm(10);
    std::thread other([] {
        // The broken-off query left no wrong answer behind: the root is asked for again and found.
        CHECK(tbs_view_root_type(1, buf, "t") == 0);
        CHECK_STR(buf, "/view/t");
        CHECK_STR(tbs_vx_suffix(1), "@@");
    });
    other.join();
    alarm(0);
    imsg_set_trace_verbosity(0);
    sim.stop();
}

TEST_F(TbsMfs, RaiseDuringTheFirstQuery)
{
    run_scenario(scenario_RaiseDuringTheFirstQuery);
}

} // namespace
