// Error lines, message lines and the error hook.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <string>
#include <vector>

#include "dbengine/dbengine.h"
#include "dbengine/eng_core.h"
#include "dbengine/eng_error.h"
#include "dbengine/eng_util.h"

namespace {

// Checks what the engine writes, returns and remembers when an error or message is reported. The
// fixture opens and enters a task; a test then captures stdout or stderr, makes the report and
// compares the whole text, in some tests also the returned code and engine_status. The hook tests
// install plain functions that copy what they receive into file-level globals, which are read
// after the call. The last test needs no task and takes a linked queue through its whole life.
struct ErrorCase {
    int code;
    int site;
    const char *detail;
    const char *line;
    int status;
};

class EngineErrorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(d_opentask(&task_), S_OKAY);
        ASSERT_EQ(task_enter(TASK_NODB, &task_), S_OKAY);
    }
    void TearDown() override { d_closetask(&task_); }
    DB_TASK_S task_{nullptr};
};

// Reports with a detail format chosen by the case (null, empty or with an argument).
int report(int code, int site, const char *detail, ...) {
    // The argument list goes on untouched, so a null detail can be passed too; rc is kept because
    // va_end has to run before the return.
    va_list ap;
    va_start(ap, detail);
    int rc = engine_verror(code, site, detail, ap);
    va_end(ap);
    return rc;
}

TEST_F(EngineErrorTest, ErrorLinesAreExact) {
    const ErrorCase cases[] = {
        {-1, 5, nullptr, "CRRDM0005E *** db_ORLA database error -1 - database not opened\n", -1},
        {-50, 1234, "", "CRRDM1234E *** db_ORLA database error -50 - invalid internal ID\n", -50},
        {-918, 548, nullptr, "CRRDM0548I *** db_ORLA database error -918 - auto-recovery in process\n", -918},
        {-916, 7, nullptr, "CRRDM0007E *** db_ORLA database error -916 - debug check interrupt\n", 0},
        {-926, 12, "x=%d", "CRRDM0012E *** db_ORLA database error -926 - problem in shared memory lock manager: x=3\n",
         -926},
        {-939, 1, nullptr, "CRRDM0001E *** db_ORLA database error -939 - read-only task: changes refused\n", -939},
        {-900, 99999, nullptr, "CRRDM99999E *** db_ORLA database error -900 - no more space on file\n", -900},
    };
    for (const ErrorCase &c : cases) {
        // Set to a known value in each round, so that a report that overwrites errno shows in the
        // last check.
        errno = ENOSPC;
        testing::internal::CaptureStderr();
        int rc = report(c.code, c.site, c.detail, 3);
        std::string out = testing::internal::GetCapturedStderr();
        EXPECT_EQ(out, c.line) << c.code;
        EXPECT_EQ(rc, c.status) << c.code;
        EXPECT_EQ(engine_status, c.status) << c.code;
        EXPECT_EQ(errno, ENOSPC) << "errno kept for " << c.code;
    }
}

TEST_F(EngineErrorTest, PositiveCodesOnlySetTheStatus) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(engine_error(S_NOTFOUND, 1, nullptr), S_NOTFOUND);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(engine_status, S_NOTFOUND);
}

int g_hook_code;
std::string g_hook_text;
void hook(int code, const char *text) {
    g_hook_code = code;
    g_hook_text = text;
}

TEST_F(EngineErrorTest, HookReceivesCodeAndTextAndSuppressesTheLine) {
    ASSERT_EQ(d_seterrhook(hook, &task_), S_OKAY);
    testing::internal::CaptureStderr();
    // The hook gets the table's text alone: the word detail passed here does not appear in it.
    EXPECT_EQ(engine_error(S_INCOMPAT, 3, "detail"), S_INCOMPAT);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(g_hook_code, -21);
    EXPECT_EQ(g_hook_text, "incompatible dictionary file");
}

TEST_F(EngineErrorTest, TextTablesCoverTheRangesOnly) {
    for (int c = -1; c >= -50; --c) EXPECT_NE(engine_error_text(c), nullptr) << c;
    for (int c = -900; c >= -926; --c) EXPECT_NE(engine_error_text(c), nullptr) << c;
    EXPECT_EQ(engine_error_text(-51), nullptr);
    EXPECT_EQ(engine_error_text(-899), nullptr);
    EXPECT_EQ(engine_error_text(-927), nullptr);
    EXPECT_STREQ(engine_error_text(-20), "error in d_setpages (database open or bad param)");
    EXPECT_STREQ(engine_error_text(-910), "key file inconsistency");
}

std::string g_msg;
void msg_hook(const char *line) { g_msg = line; }

TEST_F(EngineErrorTest, MessageAndPlainLines) {
    testing::internal::CaptureStdout();
    engine_message(550, ENGINE_MSG_WARNING, "Bad deleted rec (%ld)", 7L);
    engine_message(2, ENGINE_MSG_INFO, "info");
    // A kind of 9 comes out with the letter E in the expected line.
    engine_message(548, 9, "*** db_ORLA auto-recovery of '%s' failed, exiting", "orla.log");
    EXPECT_EQ(engine_error_plain(S_DBOPEN), S_DBOPEN);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "CRRDM0550W Bad deleted rec (7)\nCRRDM0002I info\n"
              "CRRDM0548E *** db_ORLA auto-recovery of 'orla.log' failed, exiting\n"
              "\n*** db_ORLA database error -1 - database not opened\n");
    // This hook is set without a task, so it is taken out again below; the checks in between are
    // EXPECTs, which let the test reach that line.
    engine_set_message_hook(msg_hook);
    testing::internal::CaptureStdout();
    engine_message(1, ENGINE_MSG_INFO, "to the hook");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    engine_set_message_hook(nullptr);
    EXPECT_EQ(g_msg, "CRRDM0001I to the hook");
}

}  // namespace

namespace {

TEST(EngineLinkQueue, AppendPushWalkAndFree) {
    link_queue *q = nullptr;
    ASSERT_EQ(link_queue_create(&q), S_OKAY);
    // The queue is given no size, so it can hold just the addresses; the integers must outlive it.
    int a = 1, b = 2, c = 3;
    EXPECT_EQ(link_queue_first(q), nullptr);
    ASSERT_EQ(link_queue_append(q, &b), S_OKAY);
    ASSERT_EQ(link_queue_append(q, &c), S_OKAY);
    // Appended entries go to the end and a pushed one to the front, so b, c, then a is walked as
    // 1, 2, 3.
    ASSERT_EQ(link_queue_push(q, &a), S_OKAY);
    std::vector<int> seen;
    for (void *v = link_queue_first(q); v != nullptr; v = link_queue_next(q)) seen.push_back(*static_cast<int *>(v));
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(link_queue_next(q), nullptr);
    link_queue_reset(q);
    EXPECT_EQ(*static_cast<int *>(link_queue_first(q)), 1);
    link_queue_free(&q);
    EXPECT_EQ(q, nullptr);
}

}  // namespace
