// Prompts: the console dialogues, installed procedures, the external prompt
// program and the refusal in a daemon. Console cases run in a fresh process
// with standard input and error on files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "ks/base_capture.h"
#include "ks/imsg_log.h"
#include "ks/imsg_prompt.h"
#include "ks/stg.h"
#include "nt/ntregy.h"
#include "support/test_support.h"

namespace {

using korvid_test::read_file;
using korvid_test::write_file;

// Feeds scripted answers to the prompts and checks both the returned code and the text shown.
// Console cases call console() to put files on standard input and error, run one prompt, read its
// output with said(), and finish with done(). Other cases answer through installed procedures,
// through a stand-alone prompt program, or refuse because the process is a daemon. Answers are
// bits: 1 abort, 2 proceed, 4 yes, 8 no. List and text prompts return 2 for an answer and 1 for
// cancel.
class PromptTest : public korvid_test::SandboxTest {
protected:
    // Standard input from the text; standard error to a file, emptied.
    bool console(const std::string &input)
    {
        write_file(path("in.txt"), input);
        // Reopening also discards unread input and the end-of-file state left by the previous
        // dialogue.
        if (freopen(path("in.txt").c_str(), "r", stdin) == nullptr)
            return false;
        fflush(stderr);
        // Saved only the first time. On later calls descriptor 2 is already the file, and saving
        // it would lose the real error stream.
        if (saved_err_ < 0)
            saved_err_ = dup(2);
        // Truncating here means said() returns only what was written since this call.
        int fd = open(path("err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        close(fd);
        return true;
    }
    // Standard error back, so a failure's reason is seen.
    std::string done(const std::string &why)
    {
        // Flushed before the switch, so that buffered prompt text goes to the file and not to the
        // real error stream.
        fflush(stderr);
        if (saved_err_ >= 0)
            dup2(saved_err_, 2);
        return why;
    }
    // -1 means that standard error has not been redirected yet and done() has nothing to restore.
    int saved_err_ = -1;
    std::string said()
    {
        fflush(stderr);
        return read_file(path("err.txt"));
    }
};

// Copies a list of choices that ends with a 0. A null pointer gives an empty list.
std::vector<int> list_of(const int *a)
{
    std::vector<int> v;
    for (; a && *a; a++)
        v.push_back(*a);
    return v;
}

TEST_F(PromptTest, YesNoAndProceedTable)
{
    KS_IN_FRESH_PROCESS([this] {
        struct Case {
            bool yes_no;
            // The mask adds up the allowed answers, and 0 allows the usual set. Mask 5 is abort
            // (1) plus yes (4), so "n" is refused and the question is put again.
            int mask, dflt;
            const char *input;
            int want;
            const char *output; // expected in what was said, or ""
        };
        // Case and leading blanks are ignored and a shortened word is enough, so "  ABO" is abort.
        // A blank line or the end of the input takes the default.
        const Case cases[] = {
            {true, 0, 4, "Y\n", 4, "Continue? [yes] "},
            {true, 0, 4, "n\n", 8, ""},
            {true, 0, 8, "\n", 8, "[no] "},
            {true, 0, 4, " \t \n", 4, ""},
            {true, 0, 4, "", 4, ""},
            {true, 0, 0, "  ABO\n", 1, ""},
            {true, 5, 4, "n\ny\n", 4, "Please answer with one of the following: abort, yes\n"},
            {true, 12, 3, "\n", 4, "[yes] "}, // an unknown default becomes yes
            {true, 0, 4, "maybe\nno\n", 8, "Please answer with one of the following: abort, yes, no\n"},
            {false, 0, 2, "p\n", 2, "[proceed] "},
            {false, 2, 1, "a\nproceed\n", 2, "following: proceed\n"},
            {false, 0, 1, "\n", 1, "[abort] "},
        };
        std::string why;
        for (const Case &c : cases) {
            if (!console(c.input))
                return std::string("console");
            int got = c.yes_no ? imsg_prompt_yes_no(0, "Continue?", c.mask, c.dflt)
                               : imsg_prompt_proceed(0, "Continue?", c.mask, c.dflt);
            // Read before the next row, whose console() call empties the file.
            std::string out = said();
            if (got != c.want || out.find(c.output) == std::string::npos)
                why += std::string("input '") + c.input + "' gave " + std::to_string(got) +
                       " saying '" + out + "'; ";
        }
        return done(why);
    });
}

TEST_F(PromptTest, ConsoleListAndText)
{
    KS_IN_FRESH_PROCESS([this] {
        std::string why;
        const char *items[] = {"red", "green", "blue", nullptr};
        int *choices = nullptr;
        // 4 is outside 1 to 3, so the list is shown a second time. 0 then cancels.
        console("4\n0\n");
        if (imsg_prompt_list("Pick", items, 0, 0, &choices) != 1)
            why += "cancel; ";
        std::string out = said();
        // The first list must start at offset 0. The second search begins at offset 10, past the
        // first heading, so it can only find the repeated list.
        if (out.find("Pick\n\n1)\tred\n2)\tgreen\n3)\tblue\n\nEnter a value from 1-3, 0 to Cancel: \n") !=
                0 ||
            out.find("\n\nPick\n\n", 10) == std::string::npos)
            why += "list not shown again: " + out + "; ";
        console("2\n");
        if (imsg_prompt_list("Pick", items, 0, 0, &choices) != 2 || list_of(choices) != std::vector<int>{2})
            why += "single choice; ";
        // The returned choices belong to the caller and are released with stg_free, as are the
        // text answers below.
        stg_free(choices);
        console(" 1, 3\n");
        if (imsg_prompt_list("Pick", items, 0, 1, &choices) != 2 ||
            list_of(choices) != (std::vector<int>{1, 3}))
            why += "multiple choice; ";
        stg_free(choices);
        // Room for 128 numbers: a longer answer is cut there.
        std::string many;
        // 300 numbers are typed and the first 128 are kept. Repeated numbers are not merged.
        for (int i = 0; i < 300; i++)
            many += "2 ";
        console(many + "\n");
        if (imsg_prompt_list("Pick", items, 0, 1, &choices) != 2 ||
            list_of(choices) != std::vector<int>(IMSG_PROMPT_MAX_CHOICES, 2))
            why += "choices not capped at 128; ";
        stg_free(choices);
        char *answer = nullptr;
        console("\n");
        if (imsg_prompt_text("Name", "dflt", 0, &answer) != 2 || answer == nullptr ||
            std::string(answer) != "dflt" || said() != "Name [dflt] ")
            why += "text default; ";
        stg_free(answer);
        // A line of 300 characters must come back whole, not cut to a fixed buffer.
        std::string long_line(300, 'x');
        console(long_line + "\n");
        if (imsg_prompt_text("Name", nullptr, 0, &answer) != 2 || answer == nullptr ||
            std::string(answer) != long_line)
            why += "long line; ";
        stg_free(answer);
        // A line with only a dot ends the text and is not part of it. The other lines keep their
        // newlines.
        console("a\nb\n.\n");
        if (imsg_prompt_text("Lines\n", "old", 1, &answer) != 2 || answer == nullptr ||
            std::string(answer) != "a\nb\n")
            why += "multi-line; ";
        // The newline at the end of the prompt "Lines\n" is dropped, so the hint stands on the
        // same line.
        if (said() != "Default:\nold\nLines  (\".\" to accept default)\n")
            why += "multi-line head: " + said();
        stg_free(answer);
        // With a dot as the very first line, the default is returned.
        console(".\n");
        if (imsg_prompt_text("Lines", "old", 1, &answer) != 2 || std::string(answer) != "old")
            why += "multi-line default; ";
        stg_free(answer);
        return done(why);
    });
}

TEST_F(PromptTest, DaemonRefusesAndProceduresAnswer)
{
    KS_IN_FRESH_PROCESS([this] {
        std::string why;
        {
            ks_base_test::Capture cap; // redirected output: procedures are used
            // Static, because the procedure below is a plain function pointer and its lambda can
            // capture nothing.
            static int seen_mask, seen_dflt;
            imsg_prompt_procs procs = {};
            procs.yes_no = [](int, const char *, int mask, int dflt, void *arg) {
                seen_mask = mask;
                seen_dflt = dflt;
                return *(int *)arg;
            };
            static int answer = 8;
            // The second argument is handed to the procedure as its last parameter, which is how
            // it finds the answer.
            imsg_use_prompt_procs(&procs, &answer);
            if (imsg_prompt_yes_no(6, "Q", 12, 4) != 8 || seen_mask != 12 || seen_dflt != 4)
                why += "procedure; ";
            // A default of 0 reaches the procedure as 8, the one answer that mask 8 allows.
            if (imsg_prompt_yes_no(6, "Q", 8, 0) != 8 || seen_mask != 8 || seen_dflt != 8)
                why += "procedure mask with the default's bit; ";
            imsg_use_prompt_procs(nullptr, nullptr);
        }
        // An answer is waiting on standard input, so abort (1) shows that the daemon did not read
        // it. The default of 2 is not used either.
        console("yes\n");
        imsg_init_abe();
        if (imsg_prompt_proceed(0, "Go?", 0, 2) != 1 || !said().empty())
            why += "daemon prompted; ";
        return done(why);
    });
}

TEST_F(PromptTest, ExternalProgramGetsQuotedArgumentsAndItsAnswerCounts)
{
    std::string home = path("prod");
    mkdir(home.c_str(), 0700);
    mkdir((home + "/bin").c_str(), 0700);
    std::string args = path("args.txt");
    // Records its arguments; answers with the text of $ANSWER and exits
    // with $CODE.
    write_file(home + "/bin/pellprompt",
               "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + args +
                   "\nwhile [ $# -gt 0 ]; do if [ \"$1\" = -outfile ]; then out=$2; fi; shift; done\n"
                   "printf \"$ANSWER\" > \"$out\"\nexit $CODE\n");
    chmod((home + "/bin/pellprompt").c_str(), 0700);
    ASSERT_EQ(ntregy_set_param(NTREGY_ProductHome, home.c_str(), nullptr), 0);
    // Set before the fresh process because the switch is read once. It makes the prompts run the
    // program instead of asking on the console.
    setenv("KORVID_FORCE_GUI", "1", 1);
    KS_IN_FRESH_PROCESS([&] {
        std::string why;
        // The prompt program inherits ANSWER and CODE, so changing them here changes how its next
        // run behaves.
        setenv("ANSWER", "typed text", 1);
        setenv("CODE", "0", 1);
        char *answer = nullptr;
        if (imsg_prompt_text("say \"hi\"", "d", 1, &answer) != 2 || answer == nullptr ||
            std::string(answer) != "typed text")
            why += "text answer; ";
        stg_free(answer);
        std::string a = read_file(args);
        // The recorded arguments still carry their quotes. Each quote inside the text is doubled,
        // so say "hi" arrives as "say ""hi""".
        if (a.find("text\n-prompt\n\"say \"\"hi\"\"\"\n-outfile\n") == std::string::npos ||
            a.find("-multi_line\n-default\n\"d\"\n") == std::string::npos)
            why += "text arguments: " + a;
        setenv("CODE", "1", 1);
        if (imsg_prompt_yes_no(4, "Q", 12, 8) != 8)
            why += "exit 1 is no; ";
        a = read_file(args);
        if (a.find("yes_no\n-prompt\n\"Q\"\n-type\nwarning\n-default\nno\n-mask\nyes,no\n") != 0)
            why += "yes/no arguments: " + a;
        setenv("CODE", "2", 1);
        // Exit code 2 counts as abort for both prompts, whatever default was given.
        if (imsg_prompt_yes_no(0, "Q", 0, 4) != 1 || imsg_prompt_proceed(0, "Q", 0, 2) != 1)
            why += "other exit codes; ";
        setenv("CODE", "0", 1);
        // The backslashes reach the script as they are, and its printf turns them into line ends.
        // The number at the start of each line counts, so "3 x" gives 3.
        setenv("ANSWER", "2\\n3 x\\n", 1);
        const char *items[] = {"a", "b", "c", nullptr};
        int *choices = nullptr;
        if (imsg_prompt_list("P", items, 0, 1, &choices) != 2 ||
            list_of(choices) != (std::vector<int>{2, 3}))
            why += "list numbers; ";
        stg_free(choices);
        a = read_file(args);
        if (a.find("-items\n1,2,3\n-choices\n-prefer_gui\n") == std::string::npos)
            why += "list arguments: " + a;
        // The number ends at the colon and the rest of the line is ignored, so "1: 7 8" gives 1
        // alone.
        setenv("ANSWER", "1: 7 8\\n3\\n", 1);
        if (imsg_prompt_txt_list("P", "/items", 0, &choices) != 2 ||
            list_of(choices) != (std::vector<int>{1, 3}))
            why += "text list numbers; ";
        stg_free(choices);
        return why;
    });
    unsetenv("KORVID_FORCE_GUI");
}

} // namespace
