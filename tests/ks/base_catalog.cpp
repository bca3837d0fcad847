// Message catalogues: lookup through the cache of open catalogue files, the
// file format (written here by a small writer of the tests' own), search
// templates and fall-back to the built-in texts.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ks/base_capture.h"
#include "ks/imsg.h"
#include "support/test_support.h"

namespace {

// A deleted message is still written with its record and text; only the flag in the record tells
// it apart.
struct CatMsg {
    int number;
    std::string text;
    bool deleted = false;
};

struct CatSet {
    int number;
    std::vector<CatMsg> msgs;
    bool deleted = false;
};

// The defaults give a well-formed file. Each option spoils one thing, so that a test can tie a
// failure to it.
struct CatOptions {
    int version = 1;
    int set_count = -1;        // header count; -1: the number of live sets
    int bad_offset_msg = -1;   // message number whose text offset points past the block
    bool no_final_nul = false; // text blocks lack their final NUL
};

// Writes the low byte first, over bytes that must already exist: b has to reach at least at + 4.
// The value 0x01020304 is stored as 04 03 02 01.
void put32(std::string &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[at + i] = (char)((v >> (8 * i)) & 0xFF);
}

void put64(std::string &b, size_t at, uint64_t v)
{
    put32(b, at, (uint32_t)v);
    put32(b, at + 4, (uint32_t)(v >> 32));
}

// Lays out a catalogue file: header, the chain of set records, then each
// set's message records and text block. Every offset is from the file start.
std::string build_cat(const std::vector<CatSet> &sets, const CatOptions &o = CatOptions())
{
    // The header takes 32 bytes: the magic at 0, the version at 8, the set count at 20 and the
    // offset of the first set record at 24.
    std::string b(32, '\0');
    b.replace(0, 8, "*nazgul*");
    put32(b, 8, (uint32_t)o.version);
    int live = 0;
    for (const CatSet &s : sets)
        live += s.deleted ? 0 : 1;
    // Zero is a valid override, which is why -1 and not 0 means "count the live sets".
    put32(b, 20, (uint32_t)(o.set_count >= 0 ? o.set_count : live));
    put64(b, 24, 32);
    size_t recs = 32;
    // Room for all set records is made before any messages are added, so record i is at 32 + 48 *
    // i and the links between sets can be computed directly.
    b.resize(recs + 48 * sets.size(), '\0');
    for (size_t i = 0; i < sets.size(); i++) {
        const CatSet &s = sets[i];
        size_t r = recs + 48 * i;
        std::string text;
        std::vector<uint32_t> offs;
        for (const CatMsg &m : s.msgs) {
            // Message offsets count from the start of the set's own text block. For "cat two\n",
            // "cat three\n" and "cat five\n", each with its NUL, they are 0, 9 and 20, and the
            // block is 30 bytes long.
            offs.push_back((uint32_t)text.size());
            text += m.text;
            text += '\0';
        }
        // The last NUL is overwritten, not removed, so the block's length still agrees with the
        // set record.
        if (o.no_final_nul && !text.empty())
            text.back() = '!';
        // Positions are kept as offsets into b, because each resize may move its storage.
        size_t msgs_at = b.size();
        b.resize(msgs_at + 24 * s.msgs.size(), '\0');
        for (size_t k = 0; k < s.msgs.size(); k++) {
            size_t m = msgs_at + 24 * k;
            put32(b, m, (uint32_t)s.msgs[k].number);
            uint32_t off = offs[k];
            if (s.msgs[k].number == o.bad_offset_msg)
                off = (uint32_t)text.size() + 100;
            put32(b, m + 8, off);
            put32(b, m + 16, s.msgs[k].deleted ? 1 : 0);
        }
        size_t text_at = b.size();
        b += text;
        put32(b, r, (uint32_t)s.number);
        // A link of 0 ends the chain. Deleted sets stay linked, so a reader has to step over them.
        put64(b, r + 8, i + 1 < sets.size() ? recs + 48 * (i + 1) : 0);
        put64(b, r + 16, msgs_at);
        put64(b, r + 24, text_at);
        put32(b, r + 32, (uint32_t)text.size());
        put32(b, r + 36, (uint32_t)s.msgs.size());
        put32(b, r + 40, s.deleted ? 1 : 0);
    }
    return b;
}

// A table whose catalogue name is a pathname, so the file is used as it
// stands (no search).
struct PathTable {
    std::string path;
    const char *formats[3] = {"default two\n", "default three\n", "default five\n"};
    // Rows and message numbers differ: rows 0, 1 and 2 stand for messages 2, 3 and 5.
    uint16_t ids[3] = {2, 3, 5};
    // Holds pointers into this object's path, formats and ids. A copied or moved PathTable would
    // still point at the old object, so tests that need several keep them behind unique_ptr.
    imsg_msg_table table;
    explicit PathTable(std::string p, int set = 4) : path(std::move(p))
    {
        table = {path.c_str(), "ks/cattest", IMSG_COUNT_SET(3, set), formats, ids};
    }
};

// One live set, numbered 4 like PathTable's default, with a text for each of its three rows. The
// tag shows which file a text came from: "cat" gives "cat two\n" for row 0.
std::vector<CatSet> simple_sets(const std::string &tag)
{
    return {{4, {{2, tag + " two\n"}, {3, tag + " three\n"}, {5, tag + " five\n"}}}};
}

class Catalog : public korvid_test::SandboxTest {};

TEST_F(Catalog, TranslatedTextsAndMissingMessageFallBack)
{
    PathTable t(path("a.cat"));
    std::vector<CatSet> sets = {{4, {{2, "zwei\n"}, {5, "fuenf\n"}}}};
    korvid_test::write_file(t.path, build_cat(sets));
    EXPECT_STREQ(imsg_catalog_text(&t.table, 0), "zwei\n");
    EXPECT_STREQ(imsg_catalog_text(&t.table, 1), "default three\n"); // no message 3
    EXPECT_STREQ(imsg_catalog_text(&t.table, 2), "fuenf\n");

    // The same translation has to come out of an ordinary print, not only out of a direct lookup.
    ks_base_test::Capture cap;
    imsg_print(1, &t.table, 2);
    EXPECT_EQ(cap.text(), "fuenf\n");
}

TEST_F(Catalog, DeletedSetAndDeletedMessageAreSkipped)
{
    PathTable t(path("d.cat"), 10);
    // Set 7 lies between the live sets, so the search for set 10 must pass it. Message 3 of set 10
    // has the text "gone" in the file, yet its row is expected to give the default.
    std::vector<CatSet> sets = {
        {5, {{2, "five-two"}}},
        {7, {{2, "deleted set"}}, true},
        {10, {{2, "ten-two\n"}, {3, "gone", true}, {5, "ten-five\n"}}},
    };
    korvid_test::write_file(t.path, build_cat(sets)); // header counts 2 live sets
    EXPECT_STREQ(imsg_catalog_text(&t.table, 0), "ten-two\n");
    EXPECT_STREQ(imsg_catalog_text(&t.table, 1), "default three\n");
    EXPECT_STREQ(imsg_catalog_text(&t.table, 2), "ten-five\n");
}

TEST_F(Catalog, BadFilesFallBackToDefaults)
{
    struct Case {
        const char *name;
        CatOptions opts;
        const char *stderr_text;
    };
    // Each case spoils one property of an otherwise good file and names the complaint expected on
    // stderr.
    std::vector<Case> cases(6);
    cases[0] = {"version", {}, "is version 2, we need 1."};
    cases[0].opts.version = 2;
    cases[1] = {"nosets", {}, "has 0 sets!"};
    cases[1].opts.set_count = 0;
    cases[2] = {"offset", {}, "corrupt file."};
    // Message 2 is row 0, the row looked up below, so the bad offset belongs to the text being
    // asked for.
    cases[2].opts.bad_offset_msg = 2;
    cases[3] = {"nonul", {}, "corrupt file."};
    cases[3].opts.no_final_nul = true;
    cases[4] = {"toomanysets", {}, "corrupt file."};
    // The chain holds a single set record, far fewer than this count claims.
    cases[4].opts.set_count = 1000000;
    cases[5] = {"magic", {}, "corrupt file."};
    for (const Case &c : cases) {
        PathTable t(path(std::string(c.name) + ".cat"));
        std::string bytes = build_cat(simple_sets("cat"), c.opts);
        // No option covers the magic, so its first byte is changed after the file is built.
        if (std::string(c.name) == "magic")
            bytes[0] = '#';
        korvid_test::write_file(t.path, bytes);
        testing::internal::CaptureStderr();
        const char *row0 = imsg_catalog_text(&t.table, 0);
        // A null result is turned into text first, because building a std::string from a null
        // pointer is undefined.
        std::string text0 = row0 ? row0 : "(null)";
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(text0, "default two\n") << c.name;
        EXPECT_NE(err.find("Message Catalog System: "), std::string::npos) << c.name << err;
        EXPECT_NE(err.find(c.stderr_text), std::string::npos) << c.name << ": " << err;
    }
}

TEST_F(Catalog, TruncatedFilesFallBackToDefaults)
{
    std::string whole = build_cat(simple_sets("cat"));
    // The cuts fall at nothing, inside the header, inside the first set record (bytes 32 to 79)
    // and inside the last text. In the last case the text of message 3 is still complete, yet its
    // default is expected: a damaged file is refused as a whole.
    for (size_t len : {size_t(0), size_t(16), size_t(40), whole.size() - 5}) {
        PathTable t(path("trunc" + std::to_string(len) + ".cat"));
        korvid_test::write_file(t.path, whole.substr(0, len));
        testing::internal::CaptureStderr();
        EXPECT_STREQ(imsg_catalog_text(&t.table, 1), "default three\n") << len;
        // Ends the capture begun above; the wording of the complaint is not checked here.
        testing::internal::GetCapturedStderr();
    }
}

// Six catalogues used in turn: the sixth evicts the least recently used
// slot; only an evicted catalogue is opened again.
TEST_F(Catalog, CacheOfFiveEvictsLeastRecentlyUsed)
{
    // The tables must stay at fixed addresses while the vector grows, since each holds pointers
    // into itself.
    std::vector<std::unique_ptr<PathTable>> tables;
    for (int i = 1; i <= 6; i++) {
        tables.emplace_back(new PathTable(path("c" + std::to_string(i) + ".cat")));
        korvid_test::write_file(tables.back()->path, build_cat(simple_sets("old" + std::to_string(i))));
    }
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(std::string(imsg_catalog_text(&tables[i]->table, 0)),
                  "old" + std::to_string(i + 1) + " two\n");
        // Spaces the lookups in time, so that the order of last use is clear.
        usleep(2000);
    }
    // Slots now hold 6, 2, 3, 4, 5. Change the files of 1 and 3.
    korvid_test::write_file(tables[0]->path, build_cat(simple_sets("new1")));
    korvid_test::write_file(tables[2]->path, build_cat(simple_sets("new3")));
    // Opening 1 again has to evict 2, by now the least recently used, and leave 3 alone. That is
    // why the next lookup still gives the old text of 3 although its file has changed.
    EXPECT_STREQ(imsg_catalog_text(&tables[0]->table, 0), "new1 two\n"); // reopened
    EXPECT_STREQ(imsg_catalog_text(&tables[2]->table, 0), "old3 two\n"); // still cached
}

TEST_F(Catalog, MissingFileUsesDefaultText)
{
    PathTable t(path("absent/none.cat"));
    EXPECT_STREQ(imsg_catalog_text(&t.table, 2), "default five\n");
}

TEST_F(Catalog, SearchTemplatesFromNlspath)
{
    struct Case {
        const char *tmpl;     // NLSPATH, with @ standing for the sandbox
        const char *file;     // file created in the sandbox
        const char *name;     // catalogue name
    };
    // In turn: a template that finds nothing is followed by the next one, with %N as the name and
    // %L as the language; %% gives a single percent sign; an unknown %X is kept as it stands;
    // empty elements are skipped.
    const Case cases[] = {
        {"@/none/%N.cat;@/%N_%L.cat", "tpl1_ENU.cat", "tpl1"},
        {"@/%%N.cat", "%tpl2.cat", "tpl2"},
        {"@/%X_%N.cat", "%X_tpl3.cat", "tpl3"},
        {";;@/%N;", "tpl4", "tpl4"},
    };
    // With no locale set the language is ENU, which the first case expects in its file name.
    for (const char *v : {"LC_ALL", "LC_MESSAGES", "LANG"})
        unsetenv(v);
    for (const Case &c : cases) {
        std::string t = c.tmpl;
        // The search restarts from the beginning after each replacement, so the loop ends only if
        // dir_ itself has no @ in it.
        for (size_t at; (at = t.find('@')) != std::string::npos;)
            t.replace(at, 1, dir_);
        setenv("NLSPATH", t.c_str(), 1);
        korvid_test::write_file(path(c.file), build_cat(simple_sets(c.name)));
        const char *formats[] = {"dflt\n"};
        const uint16_t ids[] = {2};
        // The bare name, without a slash, is what sends the lookup through NLSPATH. Set 4 and
        // message 2 match what simple_sets writes.
        imsg_msg_table table = {c.name, "ks/cattest", IMSG_COUNT_SET(1, 4), formats, ids};
        EXPECT_EQ(std::string(imsg_catalog_text(&table, 0)), std::string(c.name) + " two\n") << t;
    }
    unsetenv("NLSPATH");
}

TEST(CatalogLanguage, FromLocaleVariables)
{
    struct Case {
        const char *lc_messages;
        const char *lang;
        const char *code;
    };
    // LC_MESSAGES wins over LANG even when it is "C", the territory counts (fr_CA is FRC, fr_FR is
    // FRA), and an unknown locale gives ENU.
    const Case cases[] = {
        {nullptr, nullptr, "ENU"},        {"de_DE.UTF-8", nullptr, "DEU"},
        {nullptr, "fr_CA.UTF-8", "FRC"},  {nullptr, "fr_FR", "FRA"},
        {"ja_JP", "de_DE", "JPN"},        {"C", "de_DE", "ENU"},
        {nullptr, "xx_YY", "ENU"},        {nullptr, "en_GB.UTF-8", "ENG"},
    };
    // LC_ALL outranks both other variables in POSIX, so a value from the caller's environment
    // would hide them.
    unsetenv("LC_ALL");
    for (const Case &c : cases) {
        // A null is unset explicitly, or the value from the case before would remain.
        if (c.lc_messages)
            setenv("LC_MESSAGES", c.lc_messages, 1);
        else
            unsetenv("LC_MESSAGES");
        if (c.lang)
            setenv("LANG", c.lang, 1);
        else
            unsetenv("LANG");
        EXPECT_STREQ(imsg_ui_language(), c.code)
            << (c.lc_messages ? c.lc_messages : "-") << " " << (c.lang ? c.lang : "-");
    }
    unsetenv("LC_MESSAGES");
    unsetenv("LANG");
}

// The library's own table found through NLSPATH: a set-10 catalogue that
// lacks message 26 leaves row 18 at its default text.
TEST(CatalogLibrary, MessageOutputTableTranslated)
{
    // The environment and the application name are changed here, and both changes end with the
    // child process. Failures are gathered in a string because only the exit status and stderr
    // reach the parent.
    KS_IN_FRESH_PROCESS([] {
        std::string dir = korvid_test::make_temp_dir("ks_cat_lib");
        std::vector<CatSet> sets = {{10, {{18, "Warnung: "}, {19, "Fehler: "}}}};
        korvid_test::write_file(dir + "/ks_lib.cat", build_cat(sets));
        setenv("NLSPATH", (dir + "/%N.cat").c_str(), 1);
        unsetenv("PRINT_SUBSYS");
        std::string why;
        const imsg_msg_table *t = _imsg_ks_msg_table_adr();
        // Row 15 carries message 18, so the row number is not the message number.
        if (std::string(imsg_catalog_text(t, 15)) != "Warnung: ")
            why += "row 15 not translated; ";
        if (std::string(imsg_catalog_text(t, 18)) != "IMSG Internal error (%s) - NULL Message.\n")
            why += "row 18 not the default; ";
        imsg_set_app_name("tool");
        ks_base_test::Capture cap;
        // Kind 6 takes its prefix from message 19, which shows that the printer's own texts go
        // through the catalogue too.
        imsg_print(6, "x\n", -1);
        if (cap.text() != "tool: Fehler: x\n")
            why += "prefix text [" + cap.text() + "]";
        korvid_test::remove_tree(dir);
        return why;
    });
}

} // namespace
