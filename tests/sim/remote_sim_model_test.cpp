// The simulated server's view model as a fixture file: written and read back
// equal, bad lines refused with their line number, the demo fixture's
// generator deterministic, and its fixture served by the remote_sim program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "odfs/remote_client/get_cleartext.h"
#include "odfs/remote_client/get_configspec.h"
#include "remote_client/rclient_test_util.h"

// Checks the text form of SimViewModel, then the programs that write and serve it. The first tests
// pass models and hand-written text through sim_model_write and sim_model_read, comparing results
// with the same() overloads and expect_same(). The DemoFixture tests use run() to start the built
// demo_fixture_gen, reading its output back as a model, and then set the remote_sim program's
// replies against the model read from the same fixture text. Files the programs write go under the
// sandbox's path(), and run() hands its children this process's environment.
extern char **environ;

using korvid_sim::SimCheckout;
using korvid_sim::SimEntry;
using korvid_sim::SimObject;
using korvid_sim::SimRemoved;
using korvid_sim::SimScope;
using korvid_sim::SimViewModel;
using korvid_sim::SimVob;

namespace {

// Returns a tuple of references into o, so the result must not outlive the object; same() uses it
// up within one expression. A field left out here is ignored by the comparisons built on it.
auto fields(const SimObject &o)
{
    return std::tie(o.type, o.mode, o.nlink, o.size, o.mtype, o.oid, o.elem_oid, o.checked_out, o.text);
}
bool same(const SimObject &a, const SimObject &b) { return fields(a) == fields(b); }
// Compares the entry's own fields here and leaves obj and elem, both SimObject, to the overload
// above.
bool same(const SimEntry &a, const SimEntry &b)
{
    return std::tie(a.name, a.mtype, a.scope, a.gn, a.elem_mtype, a.created_gn, a.change_gn, a.version,
                    a.prev_version) == std::tie(b.name, b.mtype, b.scope, b.gn, b.elem_mtype, b.created_gn,
                                                b.change_gn, b.version, b.prev_version) &&
           same(a.obj, b.obj) && same(a.elem, b.elem);
}
// Order counts: the same entries in another order are a different listing.
bool same(const std::vector<SimEntry> &a, const std::vector<SimEntry> &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (!same(a[i], b[i]))
            return false;
    return true;
}

// Field by field, so a field the file drops shows by name.
void expect_same(const SimViewModel &a, const SimViewModel &b)
{
    EXPECT_EQ(a.view_uuid, b.view_uuid);
    EXPECT_EQ(a.server_gn, b.server_gn);
    EXPECT_EQ(a.elem_rules, b.elem_rules);
    EXPECT_EQ(a.zpm_elem_rules, b.zpm_elem_rules);
    EXPECT_EQ(a.load_rules, b.load_rules);
    // The size check must be an ASSERT, since the loop indexes b by a's positions. It leaves this
    // helper only; the calling test carries on with its next statement.
    ASSERT_EQ(a.vobs.size(), b.vobs.size());
    for (size_t i = 0; i < a.vobs.size(); i++) {
        const SimVob &x = a.vobs[i], &y = b.vobs[i];
        EXPECT_EQ(std::tie(x.uuid, x.tag, x.family, x.storage, x.is_public, x.is_project, x.scope, x.gn),
                  std::tie(y.uuid, y.tag, y.family, y.storage, y.is_public, y.is_project, y.scope, y.gn))
            << "vob " << i;
        EXPECT_TRUE(same(x.root, y.root) && same(x.root_elem, y.root_elem)) << "vob " << i;
    }
    ASSERT_EQ(a.frozen_scopes.size(), b.frozen_scopes.size());
    for (size_t i = 0; i < a.frozen_scopes.size(); i++) {
        const SimScope &x = a.frozen_scopes[i], &y = b.frozen_scopes[i];
        EXPECT_EQ(std::tie(x.oid, x.name, x.gn), std::tie(y.oid, y.name, y.gn));
    }
    // Equal sizes plus each key of a being found in b mean the key sets match, so one loop over a
    // is enough.
    ASSERT_EQ(a.dirs.size(), b.dirs.size());
    for (const auto &d : a.dirs) {
        ASSERT_EQ(b.dirs.count(d.first), 1u) << d.first;
        EXPECT_TRUE(same(d.second, b.dirs.at(d.first))) << "listing of " << d.first;
    }
    EXPECT_EQ(a.load_rule_gn, b.load_rule_gn);
    ASSERT_EQ(a.removed.size(), b.removed.size());
    for (size_t i = 0; i < a.removed.size(); i++) {
        const SimRemoved &x = a.removed[i], &y = b.removed[i];
        EXPECT_EQ(std::tie(x.vob, x.dir, x.name, x.obj_oid, x.elem_oid, x.version, x.created_gn, x.gn),
                  std::tie(y.vob, y.dir, y.name, y.obj_oid, y.elem_oid, y.version, y.created_gn, y.gn));
    }
    EXPECT_EQ(a.cltxt_size, b.cltxt_size);
    EXPECT_EQ(a.cltxt_data, b.cltxt_data);
    ASSERT_EQ(a.checkouts.size(), b.checkouts.size());
    for (const auto &c : a.checkouts) {
        // The count check keeps the at() below from throwing when the key is absent.
        ASSERT_EQ(b.checkouts.count(c.first), 1u) << c.first;
        const SimCheckout &y = b.checkouts.at(c.first);
        EXPECT_TRUE(same(c.second.obj, y.obj) && c.second.version == y.version &&
                    same(c.second.listing, y.listing))
            << "checkout " << c.first;
    }
}

std::string written(const SimViewModel &m)
{
    std::ostringstream out;
    korvid_sim::sim_model_write(m, out);
    return out.str();
}

const char kVob[] = "0a0a0a0a.0b0b0b0b.0c0c.0d:0d:0d:0d:0d:0d";
const char kRoot[] = "30000000.00000000.0000.00:00:00:00:00:01";
const char kSrc[] = "30000000.00000000.0000.00:00:00:00:00:02";

// Holds a NUL inside, so its length has to come from sizeof less the terminator; taken as a plain
// C string it would end after "nul". The space after \xfe matters too: a hex digit there would be
// read as part of the escape.
const char kBinary[] = "nul\0byte and \xff\xfe high bytes";

// Every field away from its default, and texts that need escaping.
SimViewModel full_model()
{
    SimViewModel m;
    m.view_uuid = "11111111.22223333.4444.55:66:77:88:99:aa";
    // Above the signed 32-bit maximum of 2147483647 but within the unsigned one, so a reader that
    // parsed into a signed 32-bit value would fail here.
    m.server_gn = 4000000000u;
    m.elem_rules = "element * CHECKEDOUT\nelement * /main/LATEST\n";
    // No newline at the end, unlike elem_rules above, so the round trip must neither add nor drop
    // one.
    m.zpm_elem_rules = "element -file * /main/0";
    m.load_rules = "load /alpha/src\nload /beta\n";
    SimVob v;
    v.uuid = kVob;
    v.tag = "/alpha";
    v.family = "1f1f1f1f.2f2f2f2f.3f3f.4f:4f:4f:4f:4f:4f";
    v.storage = "/srv/a store/alpha.stg";
    v.is_public = true;
    v.is_project = true;
    v.scope = korvid_sim::kSimDefaultScope;
    v.gn = 7;
    v.root.oid = kRoot;
    v.root.mode = 0700;
    v.root_elem.oid = "40000000.00000000.0000.00:00:00:00:00:01";
    v.root_elem.mtype = 2;
    m.vobs.push_back(v);
    m.vobs.push_back(SimVob()); // every field at its default
    // The name holds a space and an equals sign, the characters that separate tokens and keys in
    // the file.
    m.frozen_scopes.push_back({"50000000.00000000.0000.00:00:00:00:00:01", "frozen scope=1", 3});
    SimEntry src = SimViewModel::dir("src", kSrc, "40000000.00000000.0000.00:00:00:00:00:02");
    src.scope = "scope-x";
    src.gn = 9;
    src.created_gn = 2;
    src.change_gn = 5;
    src.version = "/main/br 1/5";
    src.prev_version = "/main/br 1/4";
    // An equals sign and a space inside a value must not be taken for the start of another key.
    SimEntry co = SimViewModel::file("a=b c.txt", "", "", 12);
    co.obj.checked_out = true;
    co.obj.nlink = 3;
    // A percent sign starts an escape in the file, so a literal one has to be escaped itself to
    // come back unchanged.
    co.obj.elem_oid = "elem%text";
    // The link's target ends in a space, which is lost if the writer leaves it bare or the reader
    // trims.
    m.dirs[kRoot] = {src, SimViewModel::link("lnk", "", "../target with space "), co};
    m.dirs[kSrc] = {SimViewModel::file("-", "", "", 0)};
    m.dirs["30000000.00000000.0000.00:00:00:00:00:03"] = {}; // an empty directory
    m.load_rule_gn = {{"/alpha/src", 4}, {"/beta", 1}};
    m.removed.push_back({kVob, kSrc, "gone.c", "o", "e", "/main/2", 2, 6});
    SimCheckout c;
    c.obj.oid = "30000000.00000000.0000.00:00:00:00:00:09";
    c.obj.size = 99;
    c.version = "/main/3";
    c.listing = {SimViewModel::file("old.c", "", "", 1)};
    m.checkouts["30000000.00000000.0000.00:00:00:00:00:0a"] = c;
    m.checkouts["30000000.00000000.0000.00:00:00:00:00:0b"] = SimCheckout(); // no listing
    // 2147483648, one more than a signed 32-bit number can hold.
    m.cltxt_size["30000000.00000000.0000.00:00:00:00:00:04"] = 1u << 31;
    return m;
}

TEST(SimModelFile, WrittenThenReadIsTheSameModel)
{
    struct Case {
        const char *name;
        SimViewModel model;
    } cases[] = {
        {"empty model", SimViewModel()},
        {"every field", full_model()},
        {"file bytes",
         [] {
             SimViewModel m;
             m.cltxt_data = {
                 {"v1", "line one\nline two\n"},
                 {"v2", ""}, // an empty file
                 {"v3", "\n\n"},
                 {"v4", "  leading and trailing spaces  "},
                 {"v5", "crlf\r\ntab\there %41 = - # not a comment"},
                 {"v6", std::string(kBinary, sizeof kBinary - 1)},
                 {"v7", "-"},
                 {"v8", " "},
                 {"", "an empty oid"},
             };
             m.elem_rules = "\n";
             return m;
         }()},
    };
    // The data record count expected below is 0 for the first two models, which hold no file
    // bytes, and 9 for the third. Searching for the newline before the word matches it only at the
    // start of a line.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = written(c.model);
        // Line-based: one record a line, whatever the bytes held.
        EXPECT_EQ(korvid_test::count_of(text, "\ndata "), static_cast<int>(c.model.cltxt_data.size()));
        std::istringstream in(text);
        SimViewModel back;
        // A value left in the target beforehand must not survive the read, even for the empty
        // model, whose server_gn has to come back as its default.
        back.server_gn = 77; // overwritten
        std::string error;
        ASSERT_TRUE(korvid_sim::sim_model_read(in, &back, &error)) << error << "\n" << text;
        expect_same(c.model, back);
        // Writing the model again also catches a difference in something the writer emits but
        // expect_same() does not compare.
        EXPECT_EQ(written(back), text);
    }
}

TEST(SimModelFile, HandWrittenLinesRead)
{
    // Spaces between tokens are free, comments and CR LF endings are taken,
    // and "key=" is an empty value.
    std::istringstream in("# a model\r\n"
                          "server_gn   12\r\n"
                          "\n"
                          "dir d1\n"
                          "entry  name=a%20b obj.size=5 version= obj.mode=640\n"
                          "data  d1:a  two  spaces\n"
                          "data d1:b\n");
    SimViewModel m;
    std::string error;
    ASSERT_TRUE(korvid_sim::sim_model_read(in, &m, &error)) << error;
    // The line ends in CR LF; a carriage return left on the token would make it a bad number, as
    // "12x" is in the next test.
    EXPECT_EQ(m.server_gn, 12u);
    // An entry line belongs to the dir line before it.
    ASSERT_EQ(m.dirs["d1"].size(), 1u);
    EXPECT_EQ(m.dirs["d1"][0].name, "a b");
    EXPECT_EQ(m.dirs["d1"][0].obj.size, 5u);
    // Mode digits are read as octal, so 640 is 416 in decimal, while obj.size=5 is a plain decimal
    // number.
    EXPECT_EQ(m.dirs["d1"][0].obj.mode, 0640u);
    // Only one space after the oid is the separator. Of the two written before "two", the second
    // belongs to the bytes, and the inner pair is kept as it stands.
    EXPECT_EQ(m.cltxt_data["d1:a"], " two  spaces");
    EXPECT_EQ(m.cltxt_data["d1:b"], "");
}

TEST(SimModelFile, BadLinesAreRefusedWithTheirLineNumber)
{
    // A case may hold two lines when the fault needs a valid record before it; the fault is then
    // in the last one. 4294967296 is one past the unsigned 32-bit maximum, and 9 is no octal
    // digit.
    struct Case {
        const char *line;
        const char *says;
    } cases[] = {
        {"bogus 1", "unknown record \"bogus\""},
        {"server_gn 12x", "bad number \"12x\""},
        {"server_gn 4294967296", "bad number"},
        {"server_gn -1", "bad number"},
        {"server_gn", "server_gn takes 1 field"},
        {"view w", "view given twice"},
        {"vob uuid=u public=2", "bad flag \"2\""},
        {"vob uuid=u color=red", "unknown key color"},
        {"vob uuid=u uuid=v", "key uuid given twice"},
        {"vob root.colour=1", "unknown key root.colour"},
        {"dir d0", "directory d0 listed twice"},
        {"dir d9\nentry obj.size=1", "entry without a name"},
        {"dir d9\nentry name=x obj.mode=9", "bad number \"9\""},
        {"dir d9\nentry name", "\"name\" is not key=value"},
        {"data v%4", "bad escape"},
        {"data v %zz", "bad escape"},
        {"removed name=x gn=y", "bad number \"y\""},
        {"checkout", "checkout needs a version oid"},
        {"cltxt_size v 1 2", "cltxt_size takes 2 field(s)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // Gives the cases something to clash with: "view w" becomes a second view and "dir d0" a
        // repeated directory.
        const std::string head = "# fixture\nview v\ndir d0\n";
        std::string text = head + c.line + "\n";
        const int line = 4 + korvid_test::count_of(c.line, "\n");
        std::istringstream in(text);
        SimViewModel m;
        // The head's view and dir lines are valid and come before the bad one. A reader that
        // stored records straight into the caller's model would leave "v" and d0 behind, which the
        // last two checks would show.
        m.view_uuid = "untouched";
        std::string error;
        EXPECT_FALSE(korvid_sim::sim_model_read(in, &m, &error));
        EXPECT_EQ(error.rfind("line " + std::to_string(line) + ": ", 0), 0u) << error;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_EQ(m.view_uuid, "untouched");
        EXPECT_TRUE(m.dirs.empty());
    }
}

// Runs a program with its arguments; returns its exit status (-1 when it
// did not exit) with its standard error in *err.
int run(const std::vector<std::string> &args, const std::string &err_file, std::string *err = nullptr)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Truncated on each run, so the file holds only the latest program's messages even when
    // callers share one name.
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // End of file at once on standard input: a remote_sim that wrongly accepted its fixture would
    // serve, see the end of input and exit 0, failing the test rather than hanging it.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The pointers borrow the strings in args, which outlive the call, and the list must end in a
    // null pointer.
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // Does not search PATH, so args[0] has to be a path. It returns the error number itself
    // instead of setting errno.
    int rc = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    if (err)
        *err = korvid_test::read_file(err_file);
    return WEXITSTATUS(status);
}

// Runs the built generator and server as separate processes, with their files in the test's
// sandbox.
class DemoFixture : public korvid_test::SandboxTest {
protected:
    std::string gen = korvid_test::build_dir() + "/bin/demo_fixture_gen";
    std::string sim_program = korvid_test::build_dir() + "/bin/remote_sim";

    // Writes the fixture to the named sandbox file and returns its text; a null size leaves the
    // option out, so the generator's default applies. It checks with EXPECT because a gtest ASSERT
    // cannot be used in a function that returns a value.
    std::string generate(const std::string &name, const char *size = nullptr)
    {
        std::vector<std::string> args = {gen, "--out", path(name)};
        if (size)
            args.insert(args.end(), {"--size", size});
        EXPECT_EQ(run(args, path("gen.err")), 0) << korvid_test::read_file(path("gen.err"));
        return korvid_test::read_file(path(name));
    }
};

TEST_F(DemoFixture, GeneratorIsDeterministicAndItsModelIsTheDemo)
{
    const std::string first = generate("a.txt");
    EXPECT_EQ(generate("b.txt"), first);
    // 120 is also the default size, so asking for it changes nothing.
    EXPECT_EQ(generate("c.txt", "120"), first);
    const std::string big = generate("d.txt", "600");
    EXPECT_EQ(generate("e.txt", "600"), big);
    EXPECT_NE(big, first);

    // A zero size, a number with letters after it and a missing --out must each end in a nonzero
    // status.
    EXPECT_NE(run({gen, "--size", "0", "--out", path("x.txt")}, path("gen.err")), 0);
    EXPECT_NE(run({gen, "--size", "12ab", "--out", path("x.txt")}, path("gen.err")), 0);
    EXPECT_NE(run({gen}, path("gen.err")), 0);

    for (const char *file : {"a.txt", "d.txt"}) {
        SCOPED_TRACE(file);
        std::istringstream in(korvid_test::read_file(path(file)));
        SimViewModel m;
        std::string error;
        ASSERT_TRUE(korvid_sim::sim_model_read(in, &m, &error)) << error;
        ASSERT_EQ(m.vobs.size(), 3u);
        EXPECT_EQ(m.vobs[0].tag, "/vobs/demo");
        EXPECT_EQ(m.vobs[1].tag, "/vobs/tools");
        EXPECT_EQ(m.vobs[2].tag, "/vobs/docs");
        EXPECT_NE(m.elem_rules.find("element * /main/LATEST"), std::string::npos);
        int elements = 0, links = 0, files = 0, deepest = 0;
        for (const SimVob &v : m.vobs) {
            // Walk each VOB from its root; a listing is reached once.
            std::vector<std::pair<std::string, int>> todo = {{v.root.oid, 0}};
            while (!todo.empty()) {
                // Must be a copy: pop_back() destroys the element, and the push_back() below may
                // move the rest.
                auto d = todo.back();
                todo.pop_back();
                deepest = std::max(deepest, d.second);
                ASSERT_EQ(m.dirs.count(d.first), 1u) << d.first;
                for (const SimEntry &e : m.dirs.at(d.first)) {
                    // Counts entries found in listings, so the three VOB roots are not part of the
                    // 120 or 600.
                    elements++;
                    // Type 2 is a directory: its listing is walked later, one level deeper than
                    // this one.
                    if (e.obj.type == 2)
                        todo.push_back({e.obj.oid, d.second + 1});
                    // Type 5 is a link. The check below takes the target up to its first slash, so
                    // "a/b" gives "a", and wants that to be a directory directly under the VOB's
                    // root; an empty result means there is none.
                    if (e.obj.type == 5) {
                        links++;
                        // The link names a file of the same VOB.
                        EXPECT_NE(m.dir_of_path(v.tag + "/" + e.obj.text.substr(0, e.obj.text.find('/'))), "");
                    }
                    if (e.obj.type == 1) {
                        files++;
                        ASSERT_EQ(m.cltxt_data.count(e.obj.oid), 1u) << e.name;
                        const std::string &bytes = m.cltxt_data.at(e.obj.oid);
                        EXPECT_EQ(bytes.size(), e.obj.size) << e.name;
                        EXPECT_EQ(bytes.find_first_not_of(
                                      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 #/._:\n"),
                                  std::string::npos)
                            << e.name;
                    }
                }
            }
        }
        EXPECT_EQ(elements, std::string(file) == "a.txt" ? 120 : 600);
        EXPECT_EQ(links, 1);
        EXPECT_EQ(deepest, 3);
        // Each file was found to have bytes, so equal counts show that no bytes belong to an oid
        // the walk did not reach.
        EXPECT_EQ(static_cast<size_t>(files), m.cltxt_data.size());
        if (std::string(file) == "a.txt") {
            EXPECT_EQ(written(m), first); // the file is in the writer's own form
        }
    }
}

// The smallest command that can call an RPC by name: it adds no arguments to the request and
// accepts each reply part without looking at it.
class RpcCmd : public RClient_Abstract_Cmd {
public:
    explicit RpcCmd(const std::string &rpc) : RClient_Abstract_Cmd(rpc, true) {}
    int marshal_request(RClient_Request_Args *) override { return 0; }
    int unmarshal_response() override
    {
        return read_parts([](const std::string &) { return 0; });
    }
};

TEST_F(DemoFixture, RemoteSimServesTheDemoFixture)
{
    // The server's own lines go with the model's.
    const std::string fixture = "account alice:secret\nstatus Tarn_QVel::ping_rpc 0\n" + generate("demo.txt");
    korvid_test::write_file(path("fixture.txt"), fixture);
    SimViewModel m;
    {
        // Starts at the model's own text because sim_model_read refuses record names it does not
        // know, such as account and status; remote_sim blanks those lines before its own call. The
        // generated text must contain "# View", or substr() throws.
        std::istringstream in(fixture.substr(fixture.find("# View")));
        std::string error;
        ASSERT_TRUE(korvid_sim::sim_model_read(in, &m, &error)) << error;
    }

    korvid_sim::RemoteSimProgram program;
    const int started = program.start(sim_program, path("fixture.txt"));
    if (started == 0) {
        const std::string url = program.url();
        RClient_Session *s = RClient_Session::get_session();
        // The session comes from get_session() rather than being made here, so connections and
        // cookies it may still hold are dropped before logging in to this server.
        s->flush_curl_handles();
        s->clear_cookies();
        s->set_time_outs(10, 10);
        // Must match the account line put at the head of the fixture.
        Login login("alice", "secret", "", "", "", url, "", "", "", 0);
        EXPECT_EQ(login.run(), 0);
        tbs_uuid_t view;
        ASSERT_EQ(tbs_str_to_uuid("11111111.22223333.4444.55:66:77:88:99:aa", &view), 0);
        Get_ConfigSpec cspec(view);
        EXPECT_EQ(cspec.run(), 0);
        EXPECT_EQ(cspec.get_elem_rules(), m.elem_rules);
        EXPECT_EQ(cspec.get_load_rules(), "");
        // A file's cleartext is the fixture's bytes.
        const SimEntry &f = m.dirs.at(m.vobs[1].root.oid).back();
        ASSERT_EQ(f.obj.type, 1u);
        Get_ClearText get("/cltxt/" + m.vobs[1].uuid + "/" + f.obj.oid + "/x", path("f.ct"));
        EXPECT_EQ(get.run(), 0);
        EXPECT_EQ(korvid_test::read_file(path("f.ct")), m.cltxt_data.at(f.obj.oid));
        // The fixture's status line still answers its RPC.
        RpcCmd ping("Tarn_QVel::ping_rpc");
        EXPECT_EQ(ping.run(), 0);
        std::string message;
        int status = -1;
        EXPECT_EQ(ping.check_rpc_status(nullptr, message, status), 0);
    } else {
        ADD_FAILURE() << "no url line (" << std::strerror(started) << "): " << program.first_line();
    }
    EXPECT_EQ(program.stop(), 0);
}

TEST_F(DemoFixture, RemoteSimRefusesABadFixtureLineByNumber)
{
    // Line 3 is bad; the account line before it counts.
    korvid_test::write_file(path("bad.txt"), "# fixture\naccount alice:secret\nentry name=x\nserver_gn 2\n");
    std::string err;
    EXPECT_EQ(run({sim_program, "--fixture", path("bad.txt")}, path("sim.err"), &err), 1);
    EXPECT_NE(err.find("bad.txt: line 3: entry before any dir"), std::string::npos) << err;
}

} // namespace
