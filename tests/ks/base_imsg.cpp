// Message printing, prefixes, redirection, the trace gate and error texts.
#include <gtest/gtest.h>

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "ks/imsg.h"
#include "ks/ks_tls.h"
#include "ks/base_capture.h"

using ks_base_test::Capture;

namespace {

const char *const kTestFormats[] = {"hello %d\n"};
const uint16_t kTestIds[] = {2};
// No catalogue has this name, so the built-in format is printed and the expected texts hold in any
// locale.
const imsg_msg_table kTestTable = {"ks_base_test_no_such_catalogue", "ks/test",
                                   IMSG_COUNT_SET(1, 1), kTestFormats, kTestIds};

// Removes settings inherited from the caller that would change prefixes, tracing or the catalogue
// search. It must run before the first message call, as some of them are read only once.
void clear_env()
{
    for (const char *v : {"PRINT_SUBSYS", "PRINT_SUBSYS_OK", "TRACE_VERBOSITY", "TRACE_SUBSYS",
                          "IMSG_DUP_OUTPUT", "QUORVEL_PRINT_WIN32_STATUS", "NLSPATH"})
        unsetenv(v);
}

struct PrefixCase {
    int kind;
    bool subsys_form;
    bool plain; // row -1
    const char *expected; // whole output; '?' is one digit, '*' one or more digits
};

bool digits_match(const char *p, const char *t)
{
    for (; *p; p++) {
        if (*p == '?') {
            if (!isdigit((unsigned char)*t))
                return false;
            t++;
        } else if (*p == '*') {
            if (!isdigit((unsigned char)*t))
                return false;
            // Takes every digit there is, so a pattern cannot usefully have a digit or '?'
            // straight after '*'.
            while (isdigit((unsigned char)*t))
                t++;
        } else if (*p != *t++) {
            return false;
        }
    }
    return *t == '\0';
}

// Prints each case and returns all mismatches in one string, empty if there are none, which is the
// form KS_IN_FRESH_PROCESS takes as success.
std::string check_prefixes(const PrefixCase *cases, size_t n)
{
    imsg_set_app_name("tool");
    std::string why;
    for (size_t i = 0; i < n; i++) {
        const PrefixCase &c = cases[i];
        // Set for each case, so the form never carries over from the case before.
        imsg_output_subsys(c.subsys_form ? 1 : 0);
        std::string got;
        {
            // The inner block restores the previous procedures after each case; the text has to be
            // copied out before that.
            Capture cap;
            // With row -1 the second argument is the format itself and not a table; the final 1
            // fills its %d.
            if (c.plain)
                imsg_print(c.kind, "plain %d\n", -1, 1);
            else
                imsg_print(c.kind, &kTestTable, 0, 1);
            got = cap.text();
        }
        if (!digits_match(c.expected, got.c_str()))
            why += "kind " + std::to_string(c.kind) + (c.subsys_form ? " subsys" : "") +
                   ": got [" + got + "] want [" + c.expected + "]\n";
    }
    return why;
}

} // namespace

TEST(ImsgPrint, PrefixPerKind)
{
    // Static storage lets the lambda below use the array without capturing it.
    static const PrefixCase cases[] = {
        {0, false, false, "hello 1\n"},
        {1, false, false, "hello 1\n"},
        {2, false, false, "hello 1\n"},
        {3, false, false, "hello 1\n"},
        {4, false, false, "tool: Warning: hello 1\n"},
        {5, false, false, "hello 1\n"},
        {6, false, false, "tool: Error: hello 1\n"},
        {7, false, false, "hello 1\n"},
        {8, false, false, ">>> ??:??:??.??? (tool): hello 1\n"},
        {9, false, false, "hello 1\n"},
        {0, true, false, "hello 1\n"},
        {4, true, false, "tool/ks/test: Warning: hello 1\n"},
        {6, true, false, "tool/ks/test: Error: hello 1\n"},
        {8, true, false, ">>> ??:??:??.??? (tool/ks/test): hello 1\n"},
        // A plain format has no subsystem name: plain form even when asked.
        {6, true, true, "tool: Error: plain 1\n"},
        // Out of range: the unknown-type line, then the system-message prefix.
        {12, false, false,
         "tool: Error: Unknown message type 12 in file lib/ks/imsg at line *\n"
         "System message: hello 1\n"},
    };
    KS_IN_FRESH_PROCESS([] {
        clear_env();
        return check_prefixes(cases, sizeof cases / sizeof cases[0]);
    });
}

TEST(ImsgPrint, PrefixWithOkFlag)
{
    // With the flag set, kind 0 gains the subsystem and "Ok:", and kind 2 gains the subsystem
    // alone. Kind 1 still has no prefix, so the flag does not reach every kind.
    static const PrefixCase cases[] = {
        {0, true, false, "tool/ks/test: Ok: hello 1\n"},
        {2, true, false, "tool/ks/test: hello 1\n"},
        {6, true, false, "tool/ks/test: Error: hello 1\n"},
        {1, true, false, "hello 1\n"},
    };
    KS_IN_FRESH_PROCESS([] {
        clear_env();
        setenv("PRINT_SUBSYS_OK", "1", 1);
        return check_prefixes(cases, sizeof cases / sizeof cases[0]);
    });
}

TEST(ImsgPrint, PrintSubsysFromEnvironment)
{
    KS_IN_FRESH_PROCESS([] {
        clear_env();
        // The subsystem form is asked for by the environment alone; imsg_output_subsys is not
        // called here.
        setenv("PRINT_SUBSYS", "yes", 1);
        imsg_set_app_name("tool");
        Capture cap;
        imsg_print(6, &kTestTable, 0, 2);
        imsg_print(6, "plain\n", -1);
        std::string want = "tool/ks/test: Error: hello 2\ntool: Error: plain\n";
        return cap.text() == want ? std::string() : "got [" + cap.text() + "]";
    });
}

TEST(ImsgPrint, DefaultProceduresByKind)
{
    // The initial redirect table can only be seen in a process where nothing has replaced it yet.
    KS_IN_FRESH_PROCESS([] {
        clear_env();
        imsg_append_proc_t procs[IMSG_NKINDS];
        imsg_get_redirect_procs(IMSG_NKINDS, procs, nullptr);
        if (procs[10] != imsg_append_proc_suppress || procs[6] != imsg_append_proc_default)
            return std::string("unexpected initial redirect table");
        FILE *out = tmpfile(), *err = tmpfile();
        imsg_set_std_streams(out, err);
        imsg_set_app_name("tool");
        // Kind 10 is dropped, kind 1 goes to the output stream, and kinds 6 and 9 go to the error
        // stream, 9 without a prefix. The exact comparisons below would also show the dropped text
        // if it appeared in either.
        imsg_print(10, "must not appear\n", -1);
        imsg_print(1, "to out\n", -1);
        imsg_print(6, "to err\n", -1);
        imsg_print(9, "info\n", -1);
        // The message layer must let go of the two files before slurp closes them.
        imsg_set_std_streams(nullptr, nullptr);
        auto slurp = [](FILE *f) {
            std::string t;
            rewind(f);
            for (int c; (c = fgetc(f)) != EOF;)
                t += (char)c;
            fclose(f);
            return t;
        };
        std::string o = slurp(out), e = slurp(err);
        if (o != "to out\n")
            return "stdout got [" + o + "]";
        if (e != "tool: Error: to err\ninfo\n")
            return "stderr got [" + e + "]";
        return std::string();
    });
}

TEST(ImsgPrint, LongMessagePrintedWhole)
{
    // Different first and last characters make a cut or a shift at either end visible.
    std::string big(40000, 'x');
    big[0] = 'A';
    big[39999] = 'Z';
    Capture cap;
    imsg_print(1, "%s", -1, big.c_str());
    EXPECT_EQ(cap.text(), big);
    cap.clear();
    // The second message is 80002 characters long, twice the first plus the bar and the newline,
    // so room that was enough for the first is not enough here.
    imsg_print(1, "%s|%s\n", -1, big.c_str(), big.c_str());
    EXPECT_EQ(cap.text(), big + "|" + big + "\n");
}

TEST(ImsgPrint, NullTableReportsInternalError)
{
    Capture cap;
    // A null table must be reported, not followed; the text gives the table as 0 and repeats the
    // row asked for.
    imsg_print(6, nullptr, 3);
    EXPECT_NE(cap.text().find("IMSG Internal error (print_sharedv) - tbl 0, num 3."),
              std::string::npos)
        << cap.text();
    cap.clear();
    // The table has one row, so only row 0 exists.
    imsg_print(6, &kTestTable, 5); // row past the table
    EXPECT_NE(cap.text().find("IMSG Internal error (print_sharedv)"), std::string::npos);
}

// An output procedure runs without the printer's lock: another thread can
// print while it waits.
TEST(ImsgPrint, RedirectProcedureRunsWithoutLock)
{
    struct State {
        Capture *cap;
        bool other_done = false;
        bool text_intact = false;
    } st;
    imsg_set_app_name("tool");
    Capture cap;
    st.cap = &cap;
    imsg_append_proc_t saved[IMSG_NKINDS];
    void *saved_arg;
    imsg_get_redirect_procs(IMSG_NKINDS, saved, &saved_arg);
    // Starts from a copy of the current table so that only slot 6 changes; the other thread's kind
    // 1 message still reaches cap.
    imsg_append_proc_t procs[IMSG_NKINDS];
    imsg_get_redirect_procs(IMSG_NKINDS, procs, nullptr);
    // The procedure is a plain function pointer and cannot capture, so it finds the test's state
    // through this static.
    static State *state;
    state = &st;
    procs[6] = [](void *, const char *text) {
        // Printing from inside the procedure needs a second thread to show the point: if the
        // printer held its lock during the call, that thread could not finish and the wait would
        // run out.
        auto f = std::async(std::launch::async, [] { imsg_print(1, "from other thread\n", -1); });
        state->other_done = f.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        // The other thread's message did not overwrite this one's text.
        state->text_intact = std::string(text) == "tool: Error: error\n";
    };
    // saved_arg is the Capture object, which its append procedure needs in the slots left
    // unchanged.
    imsg_set_redirect_procs(procs, IMSG_NKINDS, saved_arg);
    imsg_print(6, "error\n", -1);
    // Slot 6 is put back before st goes out of scope, since the procedure writes through the
    // static pointer to it.
    imsg_set_redirect_procs(saved, IMSG_NKINDS, saved_arg);
    EXPECT_TRUE(st.other_done);
    EXPECT_TRUE(st.text_intact);
    EXPECT_EQ(cap.text(), "from other thread\n");
}

// Replacing the procedures returns only once no other thread is still
// inside a replaced one: its argument may be freed as soon as it returns.
TEST(ImsgPrint, ReplacingProceduresWaitsForCallsUnderWay)
{
    imsg_set_app_name("tool");
    Capture cap;
    imsg_append_proc_t saved[IMSG_NKINDS];
    void *saved_arg;
    imsg_get_redirect_procs(IMSG_NKINDS, saved, &saved_arg);
    imsg_append_proc_t procs[IMSG_NKINDS];
    imsg_get_redirect_procs(IMSG_NKINDS, procs, nullptr);
    // Static for the capture-free procedure, and therefore reset by hand in case the test is run
    // again in the same process.
    static std::atomic<bool> inside, release;
    inside = false;
    release = false;
    procs[6] = [](void *, const char *) {
        inside = true;
        // Stays inside until told to leave, but for no more than about 10 seconds (1000 waits of
        // 10 ms).
        for (int i = 0; i < 1000 && !release; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    imsg_set_redirect_procs(procs, IMSG_NKINDS, saved_arg);
    std::thread printer([] { imsg_print(6, "error\n", -1); });
    // The replacement must start only when the printer is inside the old procedure. Started
    // earlier, it could return at once and prove nothing.
    for (int i = 0; i < 1000 && !inside; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(inside.load());
    auto replaced = std::async(std::launch::async, [&] { imsg_set_redirect_procs(saved, IMSG_NKINDS, saved_arg); });
    // A timeout is the result wanted here: the replacement has to be still blocked after 300 ms.
    EXPECT_EQ(replaced.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "the procedures were replaced while a call was still inside the old one";
    // Letting the procedure return is what should unblock the replacement, which is checked next.
    release = true;
    EXPECT_EQ(replaced.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    printer.join();
}

TEST(ImsgPrint, RedirectOutputForwardsByKind)
{
    // Static because the two callbacks cannot capture, and cleared so that a repeated run starts
    // empty.
    static std::string out, err;
    out.clear();
    err.clear();
    imsg_append_proc_t saved[IMSG_NKINDS];
    void *saved_arg;
    imsg_get_redirect_procs(IMSG_NKINDS, saved, &saved_arg);
    // Each callback puts its own argument before the text, so a swapped stream or argument shows
    // up as the wrong "O:" or "E:".
    imsg_redirect_output([](void *a, const char *t) { out += (const char *)a, out += t; },
                         (void *)"O:",
                         [](void *a, const char *t) { err += (const char *)a, err += t; },
                         (void *)"E:");
    EXPECT_EQ(imsg_in_gui(), 1);
    imsg_print(1, "one\n", -1);
    imsg_print(4, "two\n", -1);
    imsg_set_redirect_procs(saved, IMSG_NKINDS, saved_arg);
    // Kind 1 has no prefix and can be compared whole. The warning's prefix holds the application
    // name, which is not set in this test, so only its fixed parts are looked for.
    EXPECT_EQ(out, "O:one\n");
    EXPECT_NE(err.find("E:"), std::string::npos);
    EXPECT_NE(err.find("Warning: two\n"), std::string::npos);
}

TEST(ImsgTrace, ListMatchesWholeElements)
{
    struct Case {
        const char *list;
        const char *subsystem;
        int level;
        int expected;
    };
    // Elements are separated by colons and compared whole and with case: "ks/im" does not match
    // "ks/imsg", nor does "ks/stg2" match "ks/stg". "*" matches any subsystem, and an empty or
    // null list matches none.
    static const Case cases[] = {
        {"ks/stg:ks/imsg", "ks/imsg", 1, 1}, {"ks/stg:ks/imsg", "ks/im", 1, 0},
        {"ks/stg:ks/imsg", "ks/stg", 1, 1},  {"ks/stg2", "ks/stg", 1, 0},
        {"xks/stg", "ks/stg", 1, 0},         {"ks/stg2:ks/stg", "ks/stg", 1, 1},
        {"*", "anything/at/all", 1, 1},      {"", "ks/imsg", 1, 0},
        {nullptr, "ks/imsg", 1, 0},          {"KS/IMSG", "ks/imsg", 1, 0},
        {"ks/imsg", "ks/imsg", 3, 0}, // above the verbosity
        {"*", "ks/imsg", 2, 1},
    };
    // Levels up to and including 2 pass, so the level 3 case fails on its level although its
    // subsystem is listed.
    imsg_set_trace_verbosity(2);
    for (const Case &c : cases) {
        imsg_set_trace_subsys(c.list);
        EXPECT_EQ(imsg_should_trace(c.subsystem, c.level), c.expected)
            << (c.list ? c.list : "(null)") << " / " << c.subsystem << " @" << c.level;
    }
    // Tracing is switched off again, as these settings belong to the whole process.
    imsg_set_trace_subsys(nullptr);
    imsg_set_trace_verbosity(0);
}

TEST(ImsgTrace, EnvironmentReadOnFirstTest)
{
    struct Case {
        const char *verbosity; // null: unset
        const char *subsys;
        bool preset;           // imsg_set_trace_verbosity before the first test
        int expected;          // imsg_should_trace("ks/imsg", 2)
    };
    static const Case cases[] = {
        {nullptr, "*", false, 0},      // no verbosity: never traced
        {"2", "ks/stg:ks/imsg", false, 1},
        {"1", "ks/imsg", false, 0},    // level above the verbosity
        {"junk", "*", false, 0},       // not a number: 0
        {"5", "*", true, 0},           // preset: the environment is not read
    };
    for (const Case &c : cases) {
        // Each case needs its own process because the environment is read only once, at the first
        // trace test.
        KS_IN_FRESH_PROCESS([&c] {
            clear_env();
            if (c.verbosity)
                setenv("TRACE_VERBOSITY", c.verbosity, 1);
            setenv("TRACE_SUBSYS", c.subsys, 1);
            // Verbosity 3 alone would let level 2 through, so the expected 0 shows that
            // TRACE_SUBSYS was left unread as well.
            if (c.preset)
                imsg_set_trace_verbosity(3);
            // Setting the variables must not be enough: the marker has to stay until
            // imsg_should_trace is called.
            if (!c.preset && imsg_get_desired_verbosity() != IMSG_VERBOSITY_UNREAD)
                return std::string("verbosity read too early");
            int got = imsg_should_trace("ks/imsg", 2);
            return got == c.expected ? std::string()
                                     : "case " + std::string(c.verbosity ? c.verbosity : "-") +
                                           " got " + std::to_string(got);
        });
    }
}

TEST(ImsgStrerror, TextsAndNumbers)
{
    struct Case {
        long code;
        const char *expected;
    };
    // Covers an errno value, Winsock numbers given as plain text with a tag, and codes with no
    // text, which come back as decimal numbers, zero and negatives included.
    const Case cases[] = {
        {ENOENT, "No such file or directory"},
        {10061, "[WINSOCK] Connection refused"},
        {11001, "[WINSOCK] Host not found"},
        {995, "[WINSOCK] Overlapped operation aborted"},
        {123456, "123456"},
        {0, "0"},
        {-7, "-7"},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(imsg_strerror(c.code), c.expected) << c.code;
}

TEST(ImsgStrerror, ThreadsUseTheirOwnBuffers)
{
    const char *a = nullptr, *b = nullptr;
    std::string ta, tb;
    std::atomic<int> ready{0};
    auto run = [&ready](long code, const char **out, std::string *text) {
        for (int i = 0; i < 1000; i++)
            *out = imsg_strerror(code);
        ready++;
        // If one thread ended early, its storage could be reused by the other and the two pointers
        // might be equal by chance. Waiting also means each text is copied after both threads have
        // written, so a shared buffer would show.
        while (ready.load() < 2) // both threads alive with their results
            std::this_thread::yield();
        *text = *out;
    };
    std::thread t1(run, (long)ENOENT, &a, &ta);
    std::thread t2(run, 10061L, &b, &tb);
    t1.join();
    t2.join();
    // The threads are gone by now, so only the pointer values are compared; the texts were copied
    // earlier.
    EXPECT_NE(a, b);
    EXPECT_EQ(ta, "No such file or directory");
    EXPECT_EQ(tb, "[WINSOCK] Connection refused");
}

TEST(ImsgAppName, BaseNameWithoutExe)
{
    struct Case {
        const char *in;
        const char *out;
    };
    // Both kinds of slash end the directory part. One ".exe" is removed, in either case, so
    // "a.exe.exe" keeps the first; a null name becomes "noname".
    const Case cases[] = {
        {"C:\\bin\\tool.exe", "tool"}, {"/usr/bin/prog", "prog"}, {"X.EXE", "X"},
        {"a.exe.exe", "a.exe"},        {"plain", "plain"},        {nullptr, "noname"},
    };
    for (const Case &c : cases) {
        imsg_set_app_name(c.in);
        EXPECT_STREQ(imsg_get_app_name(), c.out) << (c.in ? c.in : "(null)");
    }
}

TEST(ImsgFputs, StyleSequencesDroppedOffConsole)
{
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    // The literal is split because an octal escape takes up to three digits: "\11B" would be a tab
    // and a B. A style sequence here is two \1 bytes, a digit and a letter; the single \1 before
    // the c is ordinary text and must survive.
    const char text[] = "a\1\1" "1B" "bold\1\1" "0B" "b\1c\1\1" "1U" "d";
    ASSERT_EQ(imsg_fputs(text, f), 0);
    // Besides going back to the start, this writes out what is still buffered, as a stream needs
    // between writing and reading.
    rewind(f);
    char buf[64] = {0};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    EXPECT_EQ(std::string(buf, n), std::string("aboldb\1cd"));
}
