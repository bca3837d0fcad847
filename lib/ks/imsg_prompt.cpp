// Prompts: the choice of provider (installed procedures, the external prompt
// program, the console) and the console dialogues.
//
// Console prompts hold the imsg mutex for the whole dialogue, so no message
// of another thread is written in the middle of one; prompts go to the
// error stream and answers come from standard input.
#include "ks/imsg_prompt.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "ks/fileutl.h"
#include "ks/imsg.h"
#include "ks/imsg_log.h"
#include "ks/ks_product.h"
#include "ks/pfm.h"
#include "ks/qvthread.h"
#include "ks/spawn.h"
#include "ks/stg.h"
#include "ksbase_private.h"
#include "nt/nt_unix.h"

namespace {

// Asks the user for a text, a password, a file name, list choices or a decision, and returns an
// answer code, with texts and number lists handed back on the stg heap. The exported prompt calls
// hold off pfm raises around an _impl function, which mostly lets provider() choose the way: an
// installed procedure, the external program whose output file or exit code is read back, or a
// dialogue on the console. The installed procedures are shared state under the imsg mutex and are
// copied out before use. The text-file list makes its own choice and has no console dialogue.
constexpr size_t kLineMax = 128; // 127 characters and the NUL a read
const char kPromptProgram[] = "pellprompt";

// Holds the imsg mutex for a scope, so that the many early returns in the dialogues release it
// too. provider() has let go of it by the time a console function takes it again.
struct ImsgLock {
    ImsgLock() { qvthread_mutex_lock(ksbase_imsg_mutex()); }
    ~ImsgLock() { qvthread_mutex_unlock(ksbase_imsg_mutex()); }
    // A copy would unlock the mutex a second time when it is destroyed.
    ImsgLock(const ImsgLock &) = delete;
    ImsgLock &operator=(const ImsgLock &) = delete;
};

// Under the imsg mutex.
imsg_prompt_procs installed;
// Not null while have_procs is set, because imsg_use_prompt_procs takes a null argument as a
// removal.
void *installed_arg;
// Must be tested before installed is used: a removal clears this flag but leaves the old
// procedures in the structure.
int have_procs;

const char *out_text(int row) { return imsg_catalog_text(_imsg_ks_msg_table_adr(), row); }

// Row numbers of the answer words in the message-output table.
const char *word_of(int answer)
{
    // Any value other than yes, no and abort gives the word for proceed, so the prompts normalise
    // their default before asking for its word.
    switch (answer) {
    case IMSG_ANSWER_YES:
        return out_text(10);
    case IMSG_ANSWER_NO:
        return out_text(11);
    case IMSG_ANSWER_ABORT:
        return out_text(12);
    default:
        return out_text(13);
    }
}

// Chooses the provider: 0 console, 1 procedures, 2 external program, -1
// refused (a daemon). Copies the procedures under the mutex.
int provider(imsg_prompt_procs *procs, void **arg, bool has_proc(const imsg_prompt_procs &))
{
    // Read before the imsg mutex: the switch has its own lock, taken
    // outside the innermost one.
    bool force_gui = ks_force_gui() != 0;
    ImsgLock lock;
    // Tested before the procedures, so a daemon is refused even when it has installed some.
    if (imsg_am_daemon())
        return -1;
    // has_proc looks at the one procedure this prompt needs. A set with a text procedure but a
    // null list procedure serves text prompts, while list prompts go on to the program or the
    // console.
    if (have_procs && imsg_in_gui() && has_proc(installed)) {
        *procs = installed;
        *arg = installed_arg;
        // The lock ends with this return, so the caller runs its copy of the procedure without the
        // imsg mutex, and a concurrent imsg_use_prompt_procs cannot change that copy halfway.
        return 1;
    }
    return force_gui ? 2 : 0;
}

void interleave_flush()
{
    // Output still buffered for stdout has to come out before the question on stderr, or the two
    // would appear in the wrong order where they share a terminal.
    if (imsg_io_interleave()) {
        fflush(stdout);
        fflush(stderr);
    }
}

void say(const char *text)
{
    // Written with fputs and not as a format, so a percent sign in a prompt or default is printed
    // as it stands.
    fputs(text, stderr);
    fflush(stderr);
    interleave_flush();
}

// One line from standard input, reads interrupted by a signal retried, the
// continuation of a line longer than one read included. 0 with the line
// (newline kept), 1 at the end of input with nothing read, -1 on an error.
int read_line(std::string *line)
{
    // Lines are joined from reads of at most 127 characters: a line of 300 characters and its
    // newline arrives as 127, 127 and 47.
    line->clear();
    char buf[kLineMax];
    for (;;) {
        // Cleared before each read, so that an EINTR seen below belongs to this read and not to an
        // earlier call.
        errno = 0;
        if (fgets(buf, sizeof buf, stdin) == nullptr) {
            if (ferror(stdin) && errno == EINTR) {
                // The error mark of a stream stays set until cleared; without this the next real
                // end of input would be taken for an error.
                clearerr(stdin);
                continue;
            }
            if (ferror(stdin))
                return -1;
            // A last line without a newline still counts as a line; only the call after it reports
            // the end of input.
            return line->empty() ? 1 : 0;
        }
        *line += buf;
        if (!line->empty() && line->back() == '\n')
            return 0;
    }
}

void chop_newline(std::string *s)
{
    // The order matters for a CR LF end: the newline goes first, then the CR before it, so
    // "yes\r\n" becomes "yes". At most one of each is removed.
    if (!s->empty() && s->back() == '\n')
        s->pop_back();
    if (!s->empty() && s->back() == '\r')
        s->pop_back();
}

char *heap_copy(const std::string &s) { return stg_strdup(s.c_str()); }

// Also serves file prompts, with multi_line 0. IMSG_ANSWER_OK may come with a null answer, when
// nothing was typed and there is no default, so callers must look at the pointer as well.
int console_text(const char *prompt, const char *dflt, int multi_line, char **answer)
{
    ImsgLock lock;
    interleave_flush();
    std::string p = prompt ? prompt : "";
    if (multi_line && dflt != nullptr) {
        say(out_text(4));
        say(dflt);
        say("\n");
        // The prompt's own newline is dropped so that the hint about "." follows on the same line;
        // the hint brings a newline itself.
        if (!p.empty() && p.back() == '\n')
            p.pop_back();
        say(p.c_str());
        say(out_text(5));
    } else {
        say(p.c_str());
        if (dflt != nullptr) {
            std::string d = " [" + std::string(dflt) + "] ";
            say(d.c_str());
        }
    }
    if (!multi_line) {
        std::string line;
        int rc = read_line(&line);
        if (rc < 0)
            return IMSG_ANSWER_FAILED;
        chop_newline(&line);
        // Enter alone and the end of input both take the default.
        if (rc == 1 || line.empty()) {
            *answer = dflt ? stg_strdup(dflt) : nullptr;
            return IMSG_ANSWER_OK;
        }
        *answer = heap_copy(line);
        return IMSG_ANSWER_OK;
    }
    std::string all;
    for (;;) {
        std::string line;
        int rc = read_line(&line);
        if (rc < 0)
            return IMSG_ANSWER_FAILED;
        if (rc == 1)
            break;
        // The test for the closing "." works on a copy, because the line itself must keep its
        // newline for the collected text. A "." with blanks around it is ordinary text.
        std::string bare = line;
        chop_newline(&bare);
        if (bare == ".")
            break;
        all += line;
    }
    // A "." as the first line takes the default. An empty line typed before it is content, so the
    // answer is then "\n" and not the default.
    if (all.empty())
        *answer = dflt ? stg_strdup(dflt) : nullptr;
    else
        *answer = heap_copy(all);
    return IMSG_ANSWER_OK;
}

// Parses the numbers of a list answer: each number may have blanks before
// it and one separator character after it; collection stops when no
// further number follows. false when a number is out of range.
bool parse_choices(const char *line, int count, int multiple, std::vector<int> *out, bool *cancel)
{
    // With five items, "1,3 5" gives 1, 3 and 5. A range is not understood: "1-3" gives 1 and 3,
    // as the hyphen is skipped like any other separator.
    out->clear();
    *cancel = false;
    const char *p = line;
    for (;;) {
        while (*p == ' ' || *p == '\t')
            p++;
        char *end;
        errno = 0;
        long v = strtol(p, &end, 10);
        // No digits at all is not an error here: the result is true with an empty list, and
        // console_list then asks again.
        if (end == p)
            break;
        // One bad number rejects the whole line: with five items, "2,9" is refused although 2 is
        // valid. errno catches numbers too large for a long.
        if (errno != 0 || v < 0 || v > count)
            return false;
        // Zero cancels only as the first number; after a choice it is skipped and the line goes
        // on.
        if (v == 0) {
            if (out->empty()) {
                *cancel = true;
                return true;
            }
        } else if (out->size() < IMSG_PROMPT_MAX_CHOICES) {
            // Choices past the limit are dropped without a message, though their range is still
            // checked. Repeated numbers are kept.
            out->push_back((int)v);
        }
        // A single choice takes the first number and ignores the rest of the line, valid or not.
        if (!multiple)
            break;
        p = end;
        if (*p == '\0')
            break;
        p++; // one separator
    }
    return true;
}

int *choices_array(const std::vector<int> &v)
{
    // Sized for the largest list plus its end mark, however few choices there are. The caller owns
    // the array.
    int *a = (int *)stg_malloc(sizeof(int) * (IMSG_PROMPT_MAX_CHOICES + 1));
    if (a == nullptr)
        return nullptr;
    size_t n = v.size() < IMSG_PROMPT_MAX_CHOICES ? v.size() : IMSG_PROMPT_MAX_CHOICES;
    for (size_t i = 0; i < n; i++)
        a[i] = v[i];
    // Zero can end the list because items are numbered from 1.
    a[n] = 0;
    return a;
}

int console_list(const char *prompt, const char *const *items, int multiple, int **choices)
{
    ImsgLock lock;
    int count = 0;
    // A null item list counts as empty; any number but 0 is then out of range.
    while (items != nullptr && items[count] != nullptr)
        count++;
    for (;;) {
        interleave_flush();
        char buf[64];
        std::string text = std::string(prompt ? prompt : "") + "\n\n";
        for (int i = 0; i < count; i++)
            text += std::to_string(i + 1) + ")\t" + items[i] + "\n";
        // The line fits in the buffer even when the count has ten digits.
        snprintf(buf, sizeof buf, "\nEnter a value from 1-%d, 0 to Cancel: \n", count);
        text += buf;
        say(text.c_str());
        std::string line;
        // A list has no default to fall back on, so the end of input fails, which also keeps the
        // loop from asking for ever.
        if (read_line(&line) != 0)
            return IMSG_ANSWER_FAILED;
        std::vector<int> got;
        bool cancel = false;
        bool ok = parse_choices(line.c_str(), count, multiple, &got, &cancel);
        // A cancel returns the same code as a read error, so callers cannot tell the two apart.
        if (ok && cancel)
            return IMSG_ANSWER_FAILED;
        if (ok && !got.empty()) {
            *choices = choices_array(got);
            return *choices ? IMSG_ANSWER_OK : IMSG_ANSWER_FAILED;
        }
        // Out-of-range or unreadable answers come here, and the whole list is printed again.
        say("\n\n");
    }
}

// The answers a decision prompt accepts, with n of the slots in use; the normalise functions fill
// at most three. Their order is the order in the help line and in the -mask argument.
struct choice_words {
    int answers[4];
    int n;
};

// The dialogue of proceed and yes/no prompts over their allowed answers.
int console_choice(const char *prompt, int dflt, const choice_words &allowed)
{
    ImsgLock lock;
    for (;;) {
        interleave_flush();
        std::string head = std::string(prompt ? prompt : "") + " [" + word_of(dflt) + "] ";
        say(head.c_str());
        std::string line;
        // End of input and read errors give the default, so a run without a terminal ends here and
        // does not loop.
        if (read_line(&line) != 0)
            return dflt;
        // The newline is not among the skipped characters, so this catches only blanks cut off by
        // the end of input; a plain Enter is found by the empty test further down.
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos)
            return dflt;
        std::string typed = line.substr(start);
        chop_newline(&typed);
        while (!typed.empty() && (typed.back() == ' ' || typed.back() == '\t'))
            typed.pop_back();
        if (typed.empty())
            return dflt;
        if (typed.size() > kLineMax)
            typed.resize(kLineMax);
        // Only the typed text is lowered, so the answer words are expected to be in lower case
        // already.
        for (char &c : typed)
            c = (char)tolower((unsigned char)c);
        int matches = 0, match = 0;
        for (int i = 0; i < allowed.n; i++) {
            const char *w = word_of(allowed.answers[i]);
            // The typed text has to be a beginning of the word: "n" or "no" matches "no", while
            // "yes please" matches nothing, being longer than "yes". With the table's words, one
            // letter is enough.
            if (strncmp(w, typed.c_str(), typed.size()) == 0) {
                matches++;
                match = allowed.answers[i];
            }
        }
        if (matches == 1)
            return match;
        // An ambiguous answer gets this line in addition to the list of allowed words; an unknown
        // one gets the list alone.
        if (matches > 1)
            say(out_text(8));
        std::string help = out_text(9);
        for (int i = 0; i < allowed.n; i++) {
            if (i > 0)
                help += ", ";
            help += word_of(allowed.answers[i]);
        }
        help += "\n";
        say(help.c_str());
    }
}

// ---- the external program ----------------------------------------------------------

// Wraps a text in double quotes, each inner double quote doubled; bytes of
// multibyte characters are never quote characters, so they stay whole.
std::string quoted(const char *text)
{
    // A null text becomes a pair of quotes, so the argument keeps its place. The text say "hi"
    // becomes "say ""hi""".
    std::string q = "\"";
    for (const char *p = text ? text : ""; *p; p++) {
        if (*p == '"')
            q += '"';
        q += *p;
    }
    q += '"';
    return q;
}

struct external_run {
    // Stays at -1 when the program could not be started or reported a status, which differs from
    // its own codes 0 and 1.
    int exit_code = -1;
    bool ok = false; // exited 0 and the output file is readable
    // On the stg heap. Whoever called run_external frees it or passes it on.
    char *content = nullptr;
};

const char *type_word(int kind)
{
    if (kind == 4 || kind == 5)
        return "warning";
    if (kind >= 6 && kind <= 9)
        return "error";
    return "ok";
}

// Runs the prompt program with the arguments after its name; the output
// file is named after "-outfile" and removed afterwards.
external_run run_external(const std::vector<std::string> &before_outfile,
                          const std::vector<std::string> &after_outfile)
{
    external_run r;
    char path[KS_PRODUCT_PATH_MAX], qpath[KS_PRODUCT_PATH_MAX];
    // Two forms of the path are needed: the plain one to start the program, the quoted one as its
    // argument 0.
    if (ks_product_tool_dir(path, kPromptProgram) == nullptr ||
        ks_product_tool_dir_quoted(qpath, kPromptProgram) == nullptr)
        return r;
    char out[KS_PRODUCT_PATH_MAX];
    FILE *f = fileutl_tmpfile_ext(nullptr, "pp", nullptr, out, sizeof out);
    if (f == nullptr)
        return r;
    // Only the name is wanted: the file is created to reserve it and closed at once, since the
    // program opens it by name.
    fclose(f);
    std::vector<std::string> args;
    args.push_back(qpath);
    args.insert(args.end(), before_outfile.begin(), before_outfile.end());
    args.push_back("-outfile");
    args.push_back(out);
    args.insert(args.end(), after_outfile.begin(), after_outfile.end());
    // These pointers lead into the strings of args, so args must be complete by now; a later
    // push_back could move the strings and leave the pointers dangling.
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int status = 0;
    r.exit_code = sysutl_invokev_redirect(path, argv.data(), &status);
    // A nonzero status overrides the exit code, so that it cannot pass for an answer.
    if (status != 0)
        r.exit_code = -1;
    // The output counts only after exit code 0. An empty file is still a success, with an empty
    // text as content.
    if (r.exit_code == 0) {
        r.content = imsg_read_outfile(out);
        r.ok = r.content != nullptr;
    }
    // Reached whatever the outcome of the run, and after the content has been copied to memory.
    unix_nt_unlink(out);
    return r;
}

int external_text(const std::vector<std::string> &head, const std::vector<std::string> &tail,
                  char **answer)
{
    external_run r = run_external(head, tail);
    if (!r.ok) {
        stg_free(r.content);
        return IMSG_ANSWER_FAILED;
    }
    *answer = r.content;
    return IMSG_ANSWER_OK;
}

// The chosen numbers of the program's output: the runs of decimal digits,
// for a text list only the first number of each line.
int *numbers_of(const char *text, bool first_per_line)
{
    // For the output "1: 20 apples" followed by a line "3", a text list gives 1 and 3, and an
    // ordinary list gives 1, 20 and 3.
    std::vector<int> v;
    bool skip_to_eol = false;
    for (const char *p = text; *p && v.size() < IMSG_PROMPT_MAX_CHOICES;) {
        if (*p == '\n') {
            skip_to_eol = false;
            p++;
            continue;
        }
        if (skip_to_eol) {
            p++;
            continue;
        }
        // A colon before any digit means that the line has no number, so digits in the text after
        // it are not taken for a choice.
        if (first_per_line && *p == ':') {
            skip_to_eol = true;
            p++;
            continue;
        }
        if (isdigit((unsigned char)*p)) {
            long n = 0;
            while (isdigit((unsigned char)*p)) {
                // Stops adding digits after nine significant ones, so the value is at most
                // 999999999 and fits an int; further digits are read but ignored.
                if (n < 100000000)
                    n = n * 10 + (*p - '0');
                p++;
            }
            v.push_back((int)n);
            if (first_per_line)
                skip_to_eol = true;
            continue;
        }
        p++;
    }
    // Output without digits gives an array holding only the closing 0, so external_list reports
    // success with no choices.
    return choices_array(v);
}

int external_list(const std::vector<std::string> &head, const std::vector<std::string> &tail,
                  bool first_per_line, int **choices)
{
    external_run r = run_external(head, tail);
    if (!r.ok) {
        stg_free(r.content);
        return IMSG_ANSWER_FAILED;
    }
    *choices = numbers_of(r.content, first_per_line);
    stg_free(r.content);
    return *choices ? IMSG_ANSWER_OK : IMSG_ANSWER_FAILED;
}

// The full yes/no mask gives "abort,yes,no".
std::string words_of(const choice_words &allowed)
{
    std::string s;
    for (int i = 0; i < allowed.n; i++) {
        if (i > 0)
            s += ",";
        s += word_of(allowed.answers[i]);
    }
    return s;
}

int normalise_proceed(int *mask, int dflt, choice_words *allowed)
{
    // A mask with neither of the two bits allows both, so a caller may pass 0.
    if ((*mask & 3) == 0)
        *mask = 3;
    *mask &= 3;
    // Replaces only a default that is no proceed/abort answer at all. A valid one stays even when
    // the mask excludes it, and console_choice can then return it on Enter.
    if (dflt != IMSG_ANSWER_ABORT && dflt != IMSG_ANSWER_PROCEED)
        dflt = (*mask & IMSG_ANSWER_ABORT) ? IMSG_ANSWER_ABORT : IMSG_ANSWER_PROCEED;
    allowed->n = 0;
    // Abort matches when allowed, or when proceed is not.
    if ((*mask & IMSG_ANSWER_ABORT) || !(*mask & IMSG_ANSWER_PROCEED))
        allowed->answers[allowed->n++] = IMSG_ANSWER_ABORT;
    if (*mask & IMSG_ANSWER_PROCEED)
        allowed->answers[allowed->n++] = IMSG_ANSWER_PROCEED;
    return dflt;
}

int normalise_yes_no(int *mask, int dflt, choice_words *allowed)
{
    const int all = IMSG_ANSWER_ABORT | IMSG_ANSWER_YES | IMSG_ANSWER_NO;
    if ((*mask & all) == 0)
        *mask = all;
    *mask &= all;
    // A default of another kind becomes the first allowed of yes, no and abort.
    if (dflt != IMSG_ANSWER_ABORT && dflt != IMSG_ANSWER_YES && dflt != IMSG_ANSWER_NO)
        dflt = (*mask & IMSG_ANSWER_YES)  ? IMSG_ANSWER_YES
               : (*mask & IMSG_ANSWER_NO) ? IMSG_ANSWER_NO
                                          : IMSG_ANSWER_ABORT;
    allowed->n = 0;
    if ((*mask & IMSG_ANSWER_ABORT) || !(*mask & (IMSG_ANSWER_YES | IMSG_ANSWER_NO)))
        allowed->answers[allowed->n++] = IMSG_ANSWER_ABORT;
    if (*mask & IMSG_ANSWER_YES)
        allowed->answers[allowed->n++] = IMSG_ANSWER_YES;
    if (*mask & IMSG_ANSWER_NO)
        allowed->answers[allowed->n++] = IMSG_ANSWER_NO;
    return dflt;
}

} // namespace

extern "C" {

static int prompt_text_impl(const char *prompt, const char *dflt, int multi_line, char **answer)
{
    *answer = nullptr;
    // Left unset here; provider() fills it only when it returns 1, the one case that reads it.
    imsg_prompt_procs procs;
    void *arg = nullptr;
    switch (provider(&procs, &arg, [](const imsg_prompt_procs &p) { return p.text != nullptr; })) {
    case -1:
        return IMSG_ANSWER_FAILED;
    case 1:
        return procs.text(prompt, dflt, multi_line, answer, arg);
    case 2: {
        std::vector<std::string> tail;
        if (multi_line)
            tail.push_back("-multi_line");
        // A null default sends no -default at all, which differs from an empty default sent as a
        // quoted empty text.
        if (dflt != nullptr) {
            tail.push_back("-default");
            tail.push_back(quoted(dflt));
        }
        return external_text({"text", "-prompt", quoted(prompt)}, tail, answer);
    }
    default:
        return console_text(prompt, dflt, multi_line, answer);
    }
}

static int prompt_password_impl(const char *prompt, char **answer)
{
    *answer = nullptr;
    imsg_prompt_procs procs;
    void *arg = nullptr;
    switch (provider(&procs, &arg, [](const imsg_prompt_procs &p) { return p.password != nullptr; })) {
    case -1:
        return IMSG_ANSWER_FAILED;
    case 1:
        return procs.password(prompt, answer, arg);
    case 2:
        return external_text({"password", "-prompt", quoted(prompt)}, {}, answer);
    default: {
        // Makes reading and copying one step, so that a second password prompt cannot disturb the
        // line before it is copied. Unlike the other console dialogues, this one does not hold the
        // imsg mutex.
        static qvthread_mutex_t password_mutex = QVTHREAD_MUTEX_INITIALIZER;
        qvthread_mutex_lock(&password_mutex);
        char *line = unix_nt_getpass(prompt ? prompt : "");
        *answer = line ? stg_strdup(line) : nullptr;
        qvthread_mutex_unlock(&password_mutex);
        // No line, or no memory for the copy, is a failure; there is no default to fall back on.
        return *answer ? IMSG_ANSWER_OK : IMSG_ANSWER_FAILED;
    }
    }
}

static int prompt_file_impl(const char *prompt, const char *dflt, const char *directory,
                     const char *pattern, char **answer)
{
    *answer = nullptr;
    imsg_prompt_procs procs;
    void *arg = nullptr;
    switch (provider(&procs, &arg, [](const imsg_prompt_procs &p) { return p.file != nullptr; })) {
    case -1:
        return IMSG_ANSWER_FAILED;
    case 1:
        return procs.file(prompt, dflt, directory, pattern, answer, arg);
    case 2: {
        std::vector<std::string> tail;
        if (pattern) {
            tail.push_back("-pattern");
            tail.push_back(pattern);
        }
        if (dflt) {
            tail.push_back("-default");
            tail.push_back(dflt);
        }
        if (directory) {
            tail.push_back("-directory");
            tail.push_back(directory);
        }
        return external_text({"file", "-prompt", quoted(prompt)}, tail, answer);
    }
    // The directory and the pattern have no effect on the console.
    default:
        // The prompt, " [default]" and a blank, then one line.
        return console_text(prompt, dflt, 0, answer);
    }
}

static int prompt_list_impl(const char *prompt, const char *const *items, int option, int multiple,
                     int **choices)
{
    *choices = nullptr;
    imsg_prompt_procs procs;
    void *arg = nullptr;
    switch (provider(&procs, &arg, [](const imsg_prompt_procs &p) { return p.list != nullptr; })) {
    case -1:
        return IMSG_ANSWER_FAILED;
    case 1:
        return procs.list(prompt, items, option, multiple, choices, arg);
    case 2: {
        std::string numbers;
        // Three items give "1,2,3"; numbers past 100 are not sent.
        for (int i = 0; items != nullptr && items[i] != nullptr && i < 100; i++)
            numbers += (i ? "," : "") + std::to_string(i + 1);
        std::vector<std::string> tail = {"-items", numbers};
        if (multiple)
            tail.push_back("-choices");
        tail.push_back("-prefer_gui");
        return external_list({"list", "-prompt", quoted(prompt)}, tail, false, choices);
    }
    default:
        return console_list(prompt, items, multiple, choices);
    }
}

static int prompt_txt_list_impl(const char *prompt, const char *item_file, int multiple, int **choices)
{
    *choices = nullptr;
    {
        // The block releases the mutex before ks_force_gui below, which has a lock of its own that
        // must not be taken inside this one.
        ImsgLock lock;
        if (imsg_am_daemon())
            return IMSG_ANSWER_FAILED;
    }
    // With neither switch on, the call succeeds without asking and leaves the choices null, so
    // callers must test the pointer.
    if (!ks_force_gui() && !ks_cte_dynamic())
        return IMSG_ANSWER_OK;
    std::vector<std::string> tail = {"-dfile", item_file ? item_file : ""};
    if (multiple)
        tail.push_back("-choices");
    tail.push_back("-prefer_gui");
    return external_list({"list", "-prompt", quoted(prompt)}, tail, true, choices);
}

static int prompt_proceed_impl(int kind, const char *prompt, int mask, int dflt)
{
    choice_words allowed;
    // Has to come before the provider is chosen, since all three ways use the corrected mask and
    // default.
    dflt = normalise_proceed(&mask, dflt, &allowed);
    imsg_prompt_procs procs;
    void *arg = nullptr;
    switch (provider(&procs, &arg, [](const imsg_prompt_procs &p) { return p.proceed != nullptr; })) {
    case -1:
        return IMSG_ANSWER_FAILED;
    case 1:
        // The default is added to the mask, so that the procedure finds it among the allowed
        // answers even when the caller's mask left it out.
        return procs.proceed(kind, prompt, mask | dflt, dflt, arg);
    case 2: {
        external_run r = run_external({"proceed", "-prompt", quoted(prompt), "-type", type_word(kind),
                                       "-default", word_of(dflt), "-mask", words_of(allowed)},
                                      {});
        stg_free(r.content);
        // The decision is the exit code alone. Any other code, and a program that could not be
        // started, counts as abort.
        return r.exit_code == 0 ? IMSG_ANSWER_PROCEED : IMSG_ANSWER_ABORT;
    }
    default:
        return console_choice(prompt, dflt, allowed);
    }
}

static int prompt_yes_no_impl(int kind, const char *prompt, int mask, int dflt)
{
    choice_words allowed;
    dflt = normalise_yes_no(&mask, dflt, &allowed);
    imsg_prompt_procs procs;
    void *arg = nullptr;
    switch (provider(&procs, &arg, [](const imsg_prompt_procs &p) { return p.yes_no != nullptr; })) {
    case -1:
        return IMSG_ANSWER_FAILED;
    case 1:
        return procs.yes_no(kind, prompt, mask | dflt, dflt, arg);
    case 2: {
        external_run r = run_external({"yes_no", "-prompt", quoted(prompt), "-type", type_word(kind),
                                       "-default", word_of(dflt), "-mask", words_of(allowed)},
                                      {});
        stg_free(r.content);
        // A failed start arrives as -1 and becomes abort, even where the mask does not allow
        // abort.
        return r.exit_code == 0 ? IMSG_ANSWER_YES : r.exit_code == 1 ? IMSG_ANSWER_NO : IMSG_ANSWER_ABORT;
    }
    default:
        return console_choice(prompt, dflt, allowed);
    }
}

int imsg_prompt_text(const char *prompt, const char *dflt, int multi_line, char **answer)
{
    // Raises wait until the prompt's own objects are gone.
    pfm_inhibit();
    int rc = prompt_text_impl(prompt, dflt, multi_line, answer);
    // The work sits in an _impl function so that its strings and locks are destroyed, and its
    // early returns all come back here, before raises are let through again.
    pfm_enable();
    return rc;
}

int imsg_prompt_password(const char *prompt, char **answer)
{
    // Raises wait until the prompt's own objects are gone.
    pfm_inhibit();
    int rc = prompt_password_impl(prompt, answer);
    pfm_enable();
    return rc;
}

int imsg_prompt_file(const char *prompt, const char *dflt, const char *directory,
                     const char *pattern, char **answer)
{
    // Raises wait until the prompt's own objects are gone.
    pfm_inhibit();
    int rc = prompt_file_impl(prompt, dflt, directory, pattern, answer);
    pfm_enable();
    return rc;
}

int imsg_prompt_list(const char *prompt, const char *const *items, int option, int multiple,
                     int **choices)
{
    // Raises wait until the prompt's own objects are gone.
    pfm_inhibit();
    int rc = prompt_list_impl(prompt, items, option, multiple, choices);
    pfm_enable();
    return rc;
}

int imsg_prompt_txt_list(const char *prompt, const char *item_file, int multiple, int **choices)
{
    // Raises wait until the prompt's own objects are gone.
    pfm_inhibit();
    int rc = prompt_txt_list_impl(prompt, item_file, multiple, choices);
    pfm_enable();
    return rc;
}

int imsg_prompt_proceed(int kind, const char *prompt, int mask, int dflt)
{
    // Raises wait until the prompt's own objects are gone.
    pfm_inhibit();
    // The kind reaches only an installed procedure and the program's -type argument; the console
    // dialogue does not show it.
    int rc = prompt_proceed_impl(kind, prompt, mask, dflt);
    pfm_enable();
    return rc;
}

int imsg_prompt_yes_no(int kind, const char *prompt, int mask, int dflt)
{
    // Raises wait until the prompt's own objects are gone.
    pfm_inhibit();
    int rc = prompt_yes_no_impl(kind, prompt, mask, dflt);
    pfm_enable();
    return rc;
}

void imsg_use_prompt_procs(const imsg_prompt_procs *procs, void *argument)
{
    ImsgLock lock;
    // Both pointers are needed to install; a null in either one removes the present procedures.
    if (procs != nullptr && argument != nullptr) {
        // The structure is copied, so the caller may discard its own. The argument is kept as a
        // pointer and must outlive any prompt already under way, as a removal does not wait for
        // it.
        installed = *procs;
        installed_arg = argument;
        have_procs = 1;
    } else {
        have_procs = 0;
        installed_arg = nullptr;
    }
}

// Returns the whole file as one string on the stg heap, or null when it cannot be opened or memory
// runs out.
char *imsg_read_outfile(const char *path)
{
    FILE *f = unix_nt_fopen(path, "rb");
    if (f == nullptr)
        return nullptr;
    // Raises wait until the file and the buffer are released.
    pfm_inhibit();
    size_t cap = 128, len = 0;
    char *buf = (char *)malloc(cap);
    while (buf != nullptr) {
        // One byte is kept free for the closing NUL. A file of 300 bytes is read as 127, 128 and
        // 45 bytes while the buffer grows from 128 to 256 and 512.
        if (len + 1 >= cap) {
            // Kept in a second pointer because a failed realloc leaves the old block allocated,
            // and it still has to be freed.
            char *grown = (char *)realloc(buf, cap * 2);
            if (grown == nullptr) {
                free(buf);
                buf = nullptr;
                break;
            }
            buf = grown;
            cap *= 2;
        }
        size_t n = fread(buf + len, 1, cap - 1 - len, f);
        len += n;
        if (n == 0)
            break;
    }
    unix_nt_fclose(f);
    char *copy = nullptr;
    if (buf != nullptr) {
        buf[len] = '\0';
        // Moves the text from the malloc buffer to the stg heap, where callers release it with
        // stg_free. The copy ends at the first NUL byte in the file.
        copy = stg_strdup(buf);
        free(buf);
    }
    pfm_enable();
    return copy;
}

} // extern "C"
