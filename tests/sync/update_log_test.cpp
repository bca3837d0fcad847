// The update log as the user reads it: a golden log of one update written by
// an operation and its thread copy, the trailer's outcome lines, the restore
// header, and a storage where no log can be written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ks/date.h"
#include "ns/ns_rpc.h"
#include "odfs/remote_client/rclient_msgs.h"
#include "odfs/tarn_agent/TNAgent_Log.h"
#include "odfs/tarn_agent/TNAgent_Log_Update.h"
#include "odfs/tarn_agent/TNAgent_Server.h"
#include "odfs/tarn_agent/TNAgent_Update.h"
#include "support/test_support.h"

namespace {

const date_time_t kFixedTime = 1786000000; // a fixed "now" for names and time lines

// Freezing the clock gives the log's name, StartTime and EndTime one known value. It also makes
// logs opened in the same storage compete for the same name, which the numbering test relies on.
date_time_t fixed_clock()
{
    return kFixedTime;
}

// Binary mode keeps carriage returns and line ends as written. A file that cannot be opened gives
// "", the same result as an empty file, so checks for existence use stat() instead.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void replace_all(std::string *text, const std::string &from, const std::string &to)
{
    // An empty pattern matches at each position, so the loop below would keep inserting text
    // without end. This happens when line_value() finds no such label and returns "".
    if (from.empty())
        return;
    // The search resumes behind the inserted text, so a replacement that itself contains the
    // pattern is not replaced again.
    for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at + to.size()))
        text->replace(at, from.size(), to);
}

// The value of the first line starting with key, or "" when none.
std::string line_value(const std::string &text, const std::string &key)
{
    std::istringstream in(text);
    // Values start in column 25: "Resume:" is padded with 18 blanks, while the 24 characters of
    // "ForceUpdateAllLoadRules:" leave just one. The min() keeps substr() from throwing on a line
    // shorter than that, which then gives "". The key must stand at the very start of the line, so
    // "Status:" does not match an "ErrorStatus:" line.
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, key.size(), key) == 0)
            return line.substr(std::min(line.size(), size_t(25)));
    return std::string();
}

// Gives each test an empty storage directory, the frozen clock and known server settings. The
// clock and the settings are set through static calls and outlive the test object, so TearDown
// puts the defaults back before the sandbox is taken down.
class UpdateLogTest : public korvid_test::SandboxTest {
protected:
    void SetUp() override
    {
        korvid_test::SandboxTest::SetUp();
        date_set_clock(fixed_clock);
        // Only the storage directory itself is made here. The "log" directory below it, which the
        // expected paths name, is left to the log writer.
        ASSERT_EQ(0, mkdir(storage().c_str(), 0700));
        TNAgent_Server::Settings settings;
        // The header shows just the host and port of this address, "srv.example:8080", without
        // scheme or path. User and domain are joined there as domain, backslash, user.
        settings.server_url = "http://srv.example:8080/tarn";
        settings.user = "bob";
        settings.domain = "CORP";
        TNAgent_Server::set_settings(settings);
    }
    void TearDown() override
    {
        date_set_clock(nullptr);
        TNAgent_Server::set_settings(TNAgent_Server::Settings());
        korvid_test::SandboxTest::TearDown();
    }
    std::string storage() const { return path("stg"); }
    // Must use the same formatter and style as the log's name and its time lines, or the expected
    // paths and the <TIME> substitution stop matching.
    std::string time_text() const { return date_fmt_token_date_time_pname(kFixedTime, DATE_STYLE_DEFAULT); }
    // The log's text with the run's time, storage, user and pid replaced.
    std::string substituted(const std::string &log_path) const
    {
        std::string text = read_file(log_path);
        replace_all(&text, time_text(), "<TIME>");
        replace_all(&text, storage(), "<STG>");
        // User and host depend on the machine, so the value is taken from the log itself, and only
        // its "@" is checked. If the label is missing, the value is empty, the check below fails
        // and the replacement does nothing.
        std::string client = line_value(text, "ClientUserID:");
        EXPECT_NE(std::string::npos, client.find('@')) << client;
        replace_all(&text, client, "<USER>@<HOST>");
        // The leading blank and the newline tie the match to a whole value at the end of a line,
        // so a pid of 80 leaves "srv.example:8080" alone.
        replace_all(&text, " " + std::to_string(getpid()) + "\n", " <PID>\n");
        return text;
    }
};

TEST_F(UpdateLogTest, GoldenUpdateLogFromOperationAndThreadCopy)
{
    TNAgent_Update op{std::vector<std::string>()}; // on-demand scope set, every other flag clear
    TNAgent_Log_Update log(storage());
    EXPECT_EQ(storage() + "/log/update." + time_text() + ".updt", log.get_log_path());

    // Entries are appended in call order, so the header has to be written before the copy's
    // actions and the trailer after them for the file to read as one session.
    log.write_update_header(op);
    {
        // The update thread's copy appends to the same file.
        TNAgent_Log_Update copy(log);
        EXPECT_EQ(log.get_log_path(), copy.get_log_path());
        // The arguments are the label, the path, the versions, whether it is a symbolic link and,
        // optionally, the name a hijacked file was kept under. A version holding a blank is
        // quoted, as "/main/br 2" below, while a path is not, as "/alpha/src/a b.c". Versions and
        // the kept name are each followed by a blank, so such lines end in one, but SYMLINK is
        // not.
        copy.log_action("New:", "/alpha/src/main.c", {"/main/3"}, false);
        copy.log_action("Updated:", "/alpha/src/a b.c", {"/main/1", "/main/br 2"}, false);
        copy.log_action("New:", "/alpha/link", {"/main/1"}, true);
        copy.log_action("HijackedRenamed:", "/alpha/README", {"/main/1", "/main/2"}, false, "README.hijacked");
        copy.log_unload("UnloadRenamed:", "/alpha/old.c", "old.c.hijacked");
        copy.log_unload("UnloadDeleted:", "/alpha/gone.c");
        // What the hijack sweep writes, through the name-space interface.
        ns_update_log *sweep = &copy;
        // The first argument selects the entry: 1 gives HijackedDeleted, 2 gives HijackedRenamed
        // with the new name, and 3 leaves no line at all, even though a name is passed.
        sweep->log_hijacked(1, "/alpha/h.c", nullptr);
        sweep->log_hijacked(2, "/alpha/r.c", "r.c.keep");
        sweep->log_hijacked(3, "/alpha/ignored.c", "x");
        // This text goes in without a label or padding and has no newline of its own, yet the
        // Error entry after it must still begin on a new line.
        sweep->write_log(2, "get hijack list failed: broken");
        // Fetch errors arrive as catalogue texts with their own line ends.
        copy.log_error("fetch failed\n(oid:1234)\n");
    }
    // The copy is already destroyed here, and the original must still be able to write. A trailer
    // message is split at its newlines into one ErrorMessage line each, with the blank line
    // dropped, whereas log_error() above folds its text into a single quoted line.
    log.write_update_trailer(20049, "server said no\n\nretry later\n");

    // The blanks at the ends of the New, Updated and HijackedRenamed lines are part of the format.
    // An editor that strips trailing blanks inside these literals breaks the test.
    const std::string expected =
        "#\n"
        "#Update log for Quorvel automatic view\n"
        "#Update session parameters:\n"
        "#\n"
        "FormatVersion:           5\n"
        "AutomaticView:           <STG>\n"
        "StartTime:               <TIME>\n"
        "ClientUserID:            <USER>@<HOST>\n"
        "ServerUserID:            CORP\\bob\n"
        "Server:                  srv.example:8080\n"
        "ProcessID:               <PID>\n"
        "PreviewOnly:             FALSE\n"
        "PreserveVOBTimes:        FALSE\n"
        "UpdateHijackedFiles:     FALSE\n"
        "RenameHijackedFiles:     FALSE\n"
        "ForceUpdateAllLoadRules: FALSE\n"
        "Resume:                  FALSE\n"
        "UpdateOnDemandScope:     TRUE\n"
        "#\n"
        "#Actions taken to update the view:\n"
        "#\n"
        "New:                     /alpha/src/main.c /main/3 \n"
        "Updated:                 /alpha/src/a b.c /main/1 \"/main/br 2\" \n"
        "New:                     /alpha/link /main/1 SYMLINK\n"
        "HijackedRenamed:         /alpha/README /main/1 /main/2 README.hijacked \n"
        "UnloadRenamed:           /alpha/old.c old.c.hijacked\n"
        "UnloadDeleted:           /alpha/gone.c\n"
        "HijackedDeleted:         /alpha/h.c\n"
        "HijackedRenamed:         /alpha/r.c r.c.keep\n"
        "get hijack list failed: broken\n"
        "Error:                   \"fetch failed (oid:1234)\"\n"
        "#\n"
        "#Update session status:\n"
        "#\n"
        "EndTime:                 <TIME>\n"
        "Status:                  Failed\n"
        "ErrorStatus:             20049\n"
        "ErrorMessage:            server said no\n"
        "ErrorMessage:            retry later\n"
        "Cancelled:               FALSE\n";
    EXPECT_EQ(expected, substituted(log.get_log_path()));
}

TEST_F(UpdateLogTest, HeaderFlagsFollowTheOperation)
{
    struct Case {
        // These are int rather than bool so that the last row can pass 2 and 3. In the rows,
        // treatment 0 gives FALSE for both hijack lines, 1 and 3 give TRUE only for
        // UpdateHijackedFiles, and 2 gives TRUE for both: the update line follows any non-zero
        // value here, the rename line just the value 2.
        int preserve, treatment, force, resume, ondemand;
        const char *preserve_text, *update_text, *rename_text, *force_text, *resume_text, *ondemand_text;
    } cases[] = {
        {0, 0, 0, 0, 0, "FALSE", "FALSE", "FALSE", "FALSE", "FALSE", "FALSE"},
        {1, 1, 1, 0, 0, "TRUE", "TRUE", "FALSE", "TRUE", "FALSE", "FALSE"},
        {0, 2, 0, 1, 1, "FALSE", "TRUE", "TRUE", "FALSE", "TRUE", "TRUE"},
        // Only the value 1 is set: other values are not "TRUE".
        {2, 3, 2, 2, 2, "FALSE", "TRUE", "FALSE", "FALSE", "FALSE", "FALSE"},
    };
    for (const Case &c : cases) {
        TNAgent_Log_Update::Header_Values v;
        v.preserve = c.preserve;
        v.hijack_treatment = c.treatment;
        v.force = c.force;
        v.resume = c.resume;
        v.ondemand = c.ondemand;
        // The header is built as plain text from the values alone, so the rows need neither a log
        // file nor an operation.
        std::string text = TNAgent_Log_Update::update_header_text(v);
        SCOPED_TRACE(text);
        EXPECT_EQ(c.preserve_text, line_value(text, "PreserveVOBTimes:"));
        EXPECT_EQ(c.update_text, line_value(text, "UpdateHijackedFiles:"));
        EXPECT_EQ(c.rename_text, line_value(text, "RenameHijackedFiles:"));
        EXPECT_EQ(c.force_text, line_value(text, "ForceUpdateAllLoadRules:"));
        EXPECT_EQ(c.resume_text, line_value(text, "Resume:"));
        EXPECT_EQ(c.ondemand_text, line_value(text, "UpdateOnDemandScope:"));
    }
}

TEST_F(UpdateLogTest, TrailerOutcomeLines)
{
    struct Case {
        int status;
        const char *message;
        bool restore;
        const char *expected; // the lines after "EndTime:"
    } cases[] = {
        {0, "", false, "Status:                  Succeeded\nCancelled:               FALSE\n"},
        // A message with status 0 (the server's warnings) is still shown.
        {0, "note\n", false,
         "Status:                  Succeeded\nErrorMessage:            note\nCancelled:               FALSE\n"},
        {20001, "a\n\nb", false,
         "Status:                  Failed\nErrorStatus:             20001\nErrorMessage:            a\n"
         "ErrorMessage:            b\nCancelled:               FALSE\n"},
        {20001, "\n\n", false,
         "Status:                  Failed\nErrorStatus:             20001\nCancelled:               FALSE\n"},
        {20002, "gone", true, "Status:                  Failed\nErrorStatus:             20002\nErrorMessage:            gone\n"},
    };
    for (const Case &c : cases) {
        // The last two arguments are opposites in each row: the update rows end in a Cancelled
        // line and the restore row has none. Because they change together, the table does not show
        // which of the two controls that line.
        std::string text = TNAgent_Log_Update::update_trailer_text("T", c.status, c.message, !c.restore, c.restore);
        SCOPED_TRACE(text);
        // The titles differ in punctuation too: the update's ends in a colon, the restore's does
        // not.
        std::string head = std::string("#\n#") + (c.restore ? "Restore status" : "Update session status:") +
                           "\n#\nEndTime:                 T\n";
        // This has to be an ASSERT: substr(head.size()) below throws if the text is shorter than
        // the head.
        ASSERT_EQ(head, text.substr(0, head.size()));
        EXPECT_EQ(c.expected, text.substr(head.size()));
    }
}

// A value written into the log cannot start a line of its own: control
// bytes in paths, versions, names and message lines are written escaped,
// so no text from the server can forge a trailer before the real one.
TEST_F(UpdateLogTest, ControlBytesInValuesCannotStartALine)
{
    const std::string forged = "x\n#\n#Update session status:\n#\nEndTime: T\nStatus: Succeeded\r\n";
    // Each control byte becomes a backslash, an x and two lower-case hex digits, so a newline
    // reads \x0a and a carriage return \x0d. The doubled backslashes make these literal characters
    // in the expected text.
    const std::string escaped = "x\\x0a#\\x0a#Update session status:\\x0a#\\x0aEndTime: T\\x0aStatus: "
                                "Succeeded\\x0d\\x0a";
    TNAgent_Log_Update log(storage());
    log.log_action("New:", "/v/" + forged, {"/main/1\n" + forged}, false);
    log.log_unload("UnloadRenamed:", "/v/" + forged, forged);
    // The literal is split after \x01 because a hex escape takes in all hex digits that follow,
    // and the "fa" of "failed" would become part of it.
    log.log_error("fetch of " + forged + "\x01" "failed");
    // In a trailer message newlines still separate lines, but each piece gets its own ErrorMessage
    // label, so the forged "Status: Succeeded" ends up behind a label. Its carriage return is
    // escaped.
    log.write_update_trailer(20001, "Refused \"" + forged + "\"\r");
    const std::string text = read_file(log.get_log_path());
    std::vector<std::string> status_lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, 7, "Status:") == 0)
            status_lines.push_back(line);
    // Comparing the whole list checks two things at once: the real status is there, and no second
    // line begins with "Status:".
    EXPECT_EQ(status_lines, std::vector<std::string>{"Status:                  Failed"}) << text;
    // The version holds blanks, so it is quoted as well.
    EXPECT_NE(text.find("New:                     /v/" + escaped + " \"/main/1\\x0a" + escaped + "\" \n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("UnloadRenamed:           /v/" + escaped + " " + escaped + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\\x01failed\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("ErrorMessage:            Refused \"x\n"), std::string::npos) << text;
    EXPECT_NE(text.find("ErrorMessage:            Status: Succeeded\\x0d\n"), std::string::npos) << text;
}

TEST_F(UpdateLogTest, RestoreHeaderAndTrailer)
{
    TNAgent_Log_Update log(storage());
    // The value 2 is the hijack treatment and gives TRUE for both hijack lines. The last argument
    // picks the RestoreMaster: false is written as client, and true, used further down, as server.
    log.write_restore_header({"/alpha/src", "/beta"}, "/view/tag", true, 2, false);
    log.write_restore_trailer(0, "");
    std::string text = substituted(log.get_log_path());
    EXPECT_EQ(0u, text.find("#\n#Restore log for Quorvel automatic view\n#\nFormatVersion:           5\n")) << text;
    // With no entry between header and trailer, the "#" that closes the header stands directly
    // before the "#" that opens the trailer. The given paths appear in order, and the view tag is
    // not among them.
    EXPECT_NE(std::string::npos, text.find("ProcessID:               <PID>\n"
                                           "PreserveVOBTimes:        TRUE\n"
                                           "UpdateHijackedFiles:     TRUE\n"
                                           "RenameHijackedFiles:     TRUE\n"
                                           "RestorePath:             /alpha/src\n"
                                           "RestorePath:             /beta\n"
                                           "RestoreMaster:           client\n"
                                           "#\n#\n#Restore status\n#\n"))
        << text;
    EXPECT_EQ(std::string::npos, text.find("Cancelled:")) << text;
    EXPECT_EQ(std::string::npos, text.find("PreviewOnly:")) << text;

    // Without restore paths the view root stands for the whole view.
    ASSERT_EQ(0, mkdir(path("stg2").c_str(), 0700));
    TNAgent_Log_Update whole(path("stg2"));
    whole.write_restore_header({}, "/view/tag", false, 0, true);
    std::string whole_text = read_file(whole.get_log_path());
    EXPECT_NE(std::string::npos, whole_text.find("RestorePath:             /view/tag\n"
                                                 "RestoreMaster:           server\n#\n"))
        << whole_text;
}

// Runs within one second (an update, then a restore) keep their logs apart;
// a thread copy shares its operation's.
TEST_F(UpdateLogTest, EachLogClaimsAFileOfItsOwn)
{
    const std::string stem = storage() + "/log/update." + time_text();
    TNAgent_Log_Update first(storage());
    // Made before the second log on purpose: if a copy claimed a name too, the second log would
    // get .2 instead of .1.
    TNAgent_Log_Update copy(first);
    TNAgent_Log_Update second(storage());
    TNAgent_Log_Update third(storage());
    EXPECT_EQ(stem + ".updt", first.get_log_path());
    EXPECT_EQ(first.get_log_path(), copy.get_log_path());
    // When the plain name is taken, a counter goes in before the extension, starting at 1.
    EXPECT_EQ(stem + ".1.updt", second.get_log_path());
    EXPECT_EQ(stem + ".2.updt", third.get_log_path());

    first.log_error("first");
    copy.log_error("copy");
    second.log_error("second");
    EXPECT_EQ("Error:                   \"first\"\nError:                   \"copy\"\n",
              read_file(first.get_log_path()));
    EXPECT_EQ("Error:                   \"second\"\n", read_file(second.get_log_path()));
    EXPECT_EQ("", read_file(third.get_log_path()));

    // A run refused before it started leaves no empty log; a log with text,
    // or one another writer made, stays.
    struct stat st;
    // discard() deletes a log only when it is still empty and this object claimed it. The third
    // meets both conditions, the second already holds an entry, and the fourth's copy did not
    // claim the file it shares.
    third.discard();
    EXPECT_NE(0, stat(third.get_log_path().c_str(), &st));
    second.discard();
    EXPECT_EQ(0, stat(second.get_log_path().c_str(), &st));
    TNAgent_Log_Update fourth(storage());
    TNAgent_Log_Update fourth_copy(fourth);
    fourth_copy.discard();
    EXPECT_EQ(0, stat(fourth.get_log_path().c_str(), &st));
}

// The update thread and the prefetch workers share one writer, and the
// operation's copy writes the same file: every line arrives whole.
TEST_F(UpdateLogTest, ConcurrentWritersKeepEveryLineWhole)
{
    const int kThreads = 4;
    const int kLines = 300;
    TNAgent_Log_Update log(storage());
    TNAgent_Log_Update copy(log);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&log, t] {
            for (int i = 0; i < kLines; ++i)
                log.log_error("worker " + std::to_string(t) + " failure " + std::to_string(i));
        });
    threads.emplace_back([&copy] {
        for (int i = 0; i < kLines; ++i)
            copy.log_action("New:", "/alpha/f" + std::to_string(i), {"/main/1"}, false);
    });
    for (std::thread &t : threads)
        t.join();

    std::istringstream in(read_file(log.get_log_path()));
    // The counts pad each label to 25 columns: 6 + 19 for "Error:" and 4 + 21 for "New:". The
    // worker is matched as a single digit, so kThreads must not go above 10.
    const std::regex error_line("Error: {19}\"worker [0-9] failure [0-9]+\"");
    const std::regex new_line("New: {21}/alpha/f[0-9]+ /main/1 ");
    int errors = 0, news = 0;
    for (std::string line; std::getline(in, line);) {
        // regex_match() needs the whole line to fit, so two entries run together or one cut short
        // count as broken.
        if (std::regex_match(line, error_line))
            ++errors;
        else if (std::regex_match(line, new_line))
            ++news;
        else
            ADD_FAILURE() << "broken line: " << line;
    }
    // The patterns catch damaged lines and these totals catch lost or repeated ones: 4 * 300 =
    // 1200 errors and 300 actions.
    EXPECT_EQ(kThreads * kLines, errors);
    EXPECT_EQ(kLines, news);
}

// The remote client writes a failed RPC's catalogue row to whichever log it
// is given; the row has no newline of its own, yet the next entry of either
// log starts a line of its own.
TEST_F(UpdateLogTest, ARowWithoutItsNewlineDoesNotJoinTheNextEntry)
{
    TNAgent_Log agent_log(storage());
    TNAgent_Log::set_should_log(true);
    TNAgent_Log_Update update_log(storage());
    // The two logs have different types, and the braced list needs one common pointer type, hence
    // the casts to the base.
    for (TNAgent_Log_Base *log : {static_cast<TNAgent_Log_Base *>(&agent_log),
                                  static_cast<TNAgent_Log_Base *>(&update_log)}) {
        SCOPED_TRACE(log->log_path());
        log->write_log(TNA_LOG_ERROR, _rclient_client_msg_table_adr(), RCLIENT_MSG_RPC_FAILED,
                       "Tarn_QVel::syncfetch_rpc", 7, 30003, "connection reset");
        log->write_log(TNA_LOG_ERROR, "%s", "next entry\n");
        std::vector<std::string> lines;
        std::istringstream in(read_file(log->log_path()));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        // Exactly two lines means the missing newline was supplied once, with no blank line added.
        // It must hold before lines[0] and lines[1] are read.
        ASSERT_EQ(2u, lines.size()) << read_file(log->log_path());
        EXPECT_NE(std::string::npos, lines[0].find("\"connection reset\"."));
        EXPECT_NE(std::string::npos, lines[1].find("next entry"));
        EXPECT_EQ(std::string::npos, lines[1].find("WAN RPC"));
    }
    TNAgent_Log::set_should_log(false);
}

// The update log, like the agent's, holds no update up while another
// process keeps it locked: the lines are written, each whole.
TEST_F(UpdateLogTest, ALockedUpdateLogHoldsNoWriterUp)
{
    TNAgent_Log_Update log(storage());
    TNAgent_Log_Update copy(log);
    log.log_error("before");
    // flock() locks belong to the open file description, so a separate open() conflicts with the
    // writers' locks even inside one process and can play the other process.
    int reader = open(log.get_log_path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(0, flock(reader, LOCK_SH));
    // A packaged_task on a plain thread allows a wait with a time limit. The future from
    // std::async would block in its destructor if the writers hung.
    std::packaged_task<void()> writes([&log, &copy] {
        for (int i = 0; i < 20; ++i) {
            log.log_error("locked " + std::to_string(i));
            copy.log_action("New:", "/alpha/f" + std::to_string(i), {"/main/1"}, false);
        }
    });
    std::future<void> done = writes.get_future();
    std::thread writer(std::move(writes));
    const bool in_time = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // Closing the descriptor gives up the lock. It must come before join(), so that writers which
    // did wait can finish and the test reports a failure instead of hanging.
    close(reader);
    writer.join();
    EXPECT_TRUE(in_time) << "the update log waited for the reader's lock";
    std::istringstream in(read_file(log.get_log_path()));
    int lines = 0;
    for (std::string line; std::getline(in, line); ++lines)
        EXPECT_TRUE(line.rfind("Error: ", 0) == 0 || line.rfind("New: ", 0) == 0) << line;
    // One line from before the lock plus 20 rounds of two entries: 1 + 20 * 2 = 41.
    EXPECT_EQ(41, lines);
}

TEST_F(UpdateLogTest, MissingStorageLosesTheTextOnly)
{
    // The constructor and the writes below must go through quietly although no file can be made,
    // so an update can run on without its log.
    TNAgent_Log_Update log(path("no-such-storage"));
    TNAgent_Update op{std::vector<std::string>()};
    log.write_update_header(op);
    log.log_error("x");
    log.write_update_trailer(0, "");
    struct stat st;
    // The writer makes the log directory inside a storage but must not create the storage itself.
    EXPECT_NE(0, stat(path("no-such-storage").c_str(), &st));
}

} // namespace
