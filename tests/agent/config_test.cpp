// Configuration file and mounted-VOB tables.
#include <gtest/gtest.h>

#include <cstring>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "odfs/tarn_agent/TNAgent_Config.h"
#include "support/test_support.h"

using korvid_test::read_file;
using korvid_test::write_file;

namespace {

// All four are replica or family ids in the one text form tbs_str_to_oid accepts here. oid_f
// serves as the family of every record below, so records differ by tag and replica alone.
const char oid_a[] = "11111111.22223333.4444.55:66:77:88:99:aa";
const char oid_b[] = "bbbbbbbb.cccc0000.dddd.ee:ff:00:11:22:33";
const char oid_c[] = "01020304.05060708.090a.0b:0c:0d:0e:0f:10";
const char oid_f[] = "ffffffff.00000000.0000.00:00:00:00:00:01";

// EXPECT and not ASSERT, because a fatal gtest assertion can only be used in a function that
// returns void.
tbs_oid_t oid(const char *text)
{
    tbs_oid_t o;
    EXPECT_EQ(tbs_str_to_oid(text, &o), 0) << text;
    return o;
}

VOB_mount_info vob(const std::string &tag, const char *replica, int mounted = 1)
{
    // The constructor takes the family before the replica, while a line of the list has the
    // replica first. With tag "/vobs/b" the storage becomes "/store//vobs/b", double slash
    // included.
    return VOB_mount_info(tag, oid(oid_f), oid(replica), mounted, 1, 0, "/store/" + tag);
}

TEST(AgentConfig, SettingLineTable)
{
    // A line splits at its first "=", so "key=a=b" gives "a=b" as the value, and blanks, tabs and
    // a trailing CR are trimmed from both sides. An empty key or an empty value makes the line no
    // setting at all.
    struct {
        const char *line;
        bool setting;
        const char *key, *value;
    } cases[] = {
        {"  tarnNumOpapi = 12  ", true, "tarnNumOpapi", "12"},
        {"\t k \t=\t v \r", true, "k", "v"},
        {"key=a=b", true, "key", "a=b"},
        {"#tarnNumOpapi=12", false, "", ""},
        {"  # tarnNumOpapi=12", false, "", ""},
        {"tarnNumOpapi=", false, "", ""},
        {"tarnNumOpapi =  \t", false, "", ""},
        {"=5", false, "", ""},
        {"no equals sign", false, "", ""},
        {"", false, "", ""},
        {" \t\r\n", false, "", ""},
    };
    for (const auto &c : cases) {
        std::string key, value;
        EXPECT_EQ(TNAgent_Config::parse_setting_line(c.line, key, value), c.setting) << c.line;
        // The outputs are checked only for real settings; what a rejected line leaves in key and
        // value is not pinned down.
        if (c.setting) {
            EXPECT_EQ(key, c.key);
            EXPECT_EQ(value, c.value);
        }
    }
}

class ConfigFiles : public korvid_test::SandboxTest {};

TEST_F(ConfigFiles, FileOverridesDefaults)
{
    TNAgent_Config defaults;
    EXPECT_EQ(defaults.get_num_opapi(), 7);
    EXPECT_EQ(defaults.find("tarnNumLyra"), "5");
    EXPECT_EQ(defaults.find("tarnNumGet"), "2");
    // A key without a default is found as an empty string, and the numeric getter turns that into
    // 0.
    EXPECT_EQ(defaults.find("tarnTraceLevel"), "");
    EXPECT_EQ(defaults.get_trace_level(), 0);

    // Each line tries one rule: the empty tarnNumLyra leaves the default 5 standing, the CR before
    // the newline is dropped, the second tarnTraceLevel wins over the first (4, not 3), and the
    // last line counts although no newline ends it.
    write_file(path("tarn.conf"), "# workers\n  tarnNumOpapi = 12  \ntarnNumLyra=\n"
                                  "tarnTraceSubsystem=TNAGENT:TNACLIENT\r\nflag=TRUE\n"
                                  "tarnTraceLevel=3\ntarnTraceLevel=4\nurl=http://h/?a=b");
    std::unique_ptr<TNAgent_Config> c = TNAgent_Config::from_file(path("tarn.conf"));
    EXPECT_EQ(c->get_num_opapi(), 12);
    EXPECT_EQ(c->find("tarnNumLyra"), "5");
    EXPECT_EQ(c->get_trace_subsystem(), "TNAGENT:TNACLIENT");
    EXPECT_EQ(c->get_trace_level(), 4);
    EXPECT_TRUE(c->get_bool("flag"));
    // The value is "5" here: a number other than zero is still not true to get_bool.
    EXPECT_FALSE(c->get_bool("tarnNumLyra"));
    EXPECT_EQ(c->find("url"), "http://h/?a=b");

    // Absent file: defaults, status 0.
    TNAgent_Config absent;
    EXPECT_EQ(absent.load(path("missing.conf")), 0);
    EXPECT_EQ(absent.get_num_opapi(), 7);
}

TEST_F(ConfigFiles, ReadErrorFallsBackToDefaultsWhole)
{
    // A directory opens but fails to read: an input/output error.
    ASSERT_EQ(mkdir(path("tarn.conf").c_str(), 0700), 0);
    TNAgent_Config c;
    EXPECT_EQ(c.load(path("tarn.conf")), 20001);
    // from_file hands back no status, so after a failed read its caller gets a usable object
    // holding the defaults, not null.
    EXPECT_EQ(TNAgent_Config::from_file(path("tarn.conf"))->get_num_opapi(), 7);
}

TEST_F(ConfigFiles, InstanceReadsTheHomeFile)
{
    // The file is in place before getInstance is called here, because both calls return the same
    // object and a later change to the file might not be seen.
    write_file(path("home/tarn.conf"), "tarnNumLyra=9\n");
    TNAgent_Config *c = TNAgent_Config::getInstance();
    EXPECT_EQ(c, TNAgent_Config::getInstance());
    EXPECT_EQ(c->find("tarnNumLyra"), "9");
}

TEST(AgentConfig, MountLineCodec)
{
    VOB_mount_info r("/vobs/a", oid(oid_f), oid(oid_a), 1, 1, 0, "//host/store/a.vbs");
    std::string line = TNAgent_Config::encode_mount_info(r);
    // The order is tag, replica, family, public, project and storage, closed by a newline. The
    // mounted flag is not written.
    EXPECT_EQ(line, std::string("/vobs/a=") + oid_a + "=" + oid_f + "=true=false=//host/store/a.vbs\n");
    std::unique_ptr<VOB_mount_info> back = TNAgent_Config::decode_mount_info(line);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->tag, "/vobs/a");
    EXPECT_TRUE(tbs_oid_eq(&back->replica, &r.replica));
    EXPECT_TRUE(tbs_oid_eq(&back->family, &r.family));
    EXPECT_EQ(back->is_public, 1);
    EXPECT_EQ(back->is_project_vob, 0);
    // The line has no field for this: being in the list means being mounted, so decoding sets it
    // to 1.
    EXPECT_EQ(back->mounted, 1);
    EXPECT_EQ(back->storage, "//host/store/a.vbs");

    std::string ok_prefix = std::string(oid_a) + "=" + oid_f + "=";
    // The last field is the rest of the line, "=" included; fields are trimmed.
    back = TNAgent_Config::decode_mount_info(" t =" + ok_prefix + " TRUE = true =s=x ");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->tag, "t");
    // Only lower-case "true" counts in a mount line, so " TRUE " is read as 0. This differs from
    // get_bool, which accepts "TRUE" in the configuration file.
    EXPECT_EQ(back->is_public, 0);
    EXPECT_EQ(back->is_project_vob, 1);
    EXPECT_EQ(back->storage, "s=x");

    const std::string bad[] = {
        "t=" + ok_prefix + "true=false",          // five fields
        "t=" + ok_prefix + "true=false= ",        // empty storage
        "=" + ok_prefix + "true=false=s",          // empty tag
        std::string("t=nonsense=") + oid_f + "=true=false=s",
        std::string("t=") + oid_a + "=1234=true=false=s",
        "",
    };
    // A line that does not decode gives a null pointer, never a partly filled record.
    for (const std::string &l : bad)
        EXPECT_FALSE(TNAgent_Config::decode_mount_info(l)) << l;
}

// Gives each test an empty view directory and a config bound to it, so that every set_mount_state
// rewrites .mounted_vobs in that directory.
class MountTables : public korvid_test::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        view = path("view");
        ASSERT_EQ(mkdir(view.c_str(), 0700), 0);
        config.set_view_storage(view);
    }
    std::string mounted_file() { return read_file(view + "/.mounted_vobs"); }

    std::string view;
    TNAgent_Config config;
};

TEST_F(MountTables, StateIsMirroredInTheFile)
{
    EXPECT_EQ(config.get_mounted_file(), view + "/.mounted_vobs");
    // Mounted in the order b, a, so that the file check below can tell tag order from order of
    // arrival.
    ASSERT_EQ(config.set_mount_state(vob("/vobs/b", oid_b)), 0);
    ASSERT_EQ(config.set_mount_state(vob("/vobs/a", oid_a)), 0);
    // Tag order, whole lines.
    EXPECT_EQ(mounted_file(), TNAgent_Config::encode_mount_info(vob("/vobs/a", oid_a)) +
                                  TNAgent_Config::encode_mount_info(vob("/vobs/b", oid_b)));
    EXPECT_EQ(config.get_mount_state("/vobs/a"), 1);
    EXPECT_EQ(config.get_mount_info("/vobs/b").storage, "/store//vobs/b");
    tbs_uuid_t ra;
    tbs_oid_t oa = oid(oid_a);
    tbs_oid_to_uuid(&oa, &ra);
    EXPECT_EQ(config.get_mount_info(ra).tag, "/vobs/a");
    EXPECT_EQ(config.get_all_mount_info().size(), 2u);

    // Unmounting the last VOB leaves an empty list, and no temporary file.
    ASSERT_EQ(config.set_mount_state(vob("/vobs/a", oid_a, 0)), 0);
    ASSERT_EQ(config.set_mount_state(vob("/vobs/b", oid_b, 0)), 0);
    EXPECT_EQ(mounted_file(), "");
    EXPECT_NE(access((view + "/.mounted_vobs.tmp").c_str(), F_OK), 0);
    // A lookup that misses returns a blank record instead of an error: callers have to test for an
    // empty tag or a null id.
    VOB_mount_info none = config.get_mount_info("/vobs/a");
    EXPECT_EQ(none.tag, "");
    EXPECT_EQ(none.storage, "");
    EXPECT_TRUE(tbs_oid_eq(&none.replica, &TBS_OID_NULL));
    EXPECT_EQ(none.mounted + none.is_public + none.is_project_vob, 0);
    tbs_uuid_t gone = config.get_mount_info(ra).get_replica_uuid();
    EXPECT_TRUE(tbs_uuid_eq(&gone, &TBS_UUID_NULL));

    // A tag mounted again from another replica is found by the new one only.
    ASSERT_EQ(config.set_mount_state(vob("/vobs/a", oid_a)), 0);
    ASSERT_EQ(config.set_mount_state(vob("/vobs/a", oid_c)), 0);
    // The lookup by replica must forget the old id when a tag is mounted anew; otherwise ra would
    // still lead to "/vobs/a".
    EXPECT_EQ(config.get_mount_info(ra).tag, "");
}

// The list is the agent's own: no one else may write it, whatever the umask.
TEST_F(MountTables, TheListIsWritableByTheAgentAlone)
{
    // With no umask the file gets exactly the mode the code asks for. Under the common umask 022 a
    // request for 0666 would also end as 0644 and pass unnoticed.
    mode_t old = umask(0);
    int st = config.set_mount_state(vob("/vobs/a", oid_a));
    // Put back before the assertion, which may leave the test early: the umask belongs to the
    // whole process.
    umask(old);
    ASSERT_EQ(st, 0);
    struct stat sb;
    ASSERT_EQ(lstat((view + "/.mounted_vobs").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0644u);
}

TEST_F(MountTables, UnwritableListKeepsTheTablesAndSaysSo)
{
    // Two ways of failing to save: no view storage set gives 20031, a missing directory gives
    // 20043. In both the mount is still recorded in memory, so a non-zero status does not mean the
    // VOB is unmounted.
    TNAgent_Config no_view;
    EXPECT_EQ(no_view.get_mounted_file(), "");
    EXPECT_EQ(no_view.set_mount_state(vob("/vobs/a", oid_a)), 20031);
    EXPECT_EQ(no_view.get_mount_state("/vobs/a"), 1);

    TNAgent_Config gone;
    gone.set_view_storage(path("no_such_dir"));
    EXPECT_EQ(gone.set_mount_state(vob("/vobs/a", oid_a)), 20043);
    EXPECT_EQ(gone.get_mount_state("/vobs/a"), 1);
}

// A list that cannot be written whole leaves the previous one in place.
TEST_F(MountTables, FailedRewriteKeepsTheOldList)
{
    ASSERT_EQ(config.set_mount_state(vob("/vobs/a", oid_a)), 0);
    ASSERT_EQ(config.set_mount_state(vob("/vobs/b", oid_b)), 0);
    std::string before = mounted_file();

    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // Writing past RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process. Ignored, it
    // lets the write fail with an error that the config can report.
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    // Each line here is 116 bytes, so the old list has 232 and the limit is 242, while the list
    // with a third line needs 348. Only the soft limit is lowered, so it can be raised again
    // afterwards.
    small.rlim_cur = before.size() + 10; // the next list does not fit
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int st = config.set_mount_state(vob("/vobs/c", oid_c));
    // Restored before any check, since the limit would also apply to files the test program itself
    // writes to.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);

    EXPECT_EQ(st, 20043);
    EXPECT_EQ(mounted_file(), before);
    EXPECT_NE(access((view + "/.mounted_vobs.tmp").c_str(), F_OK), 0);
    // Memory and file now differ: the tables have /vobs/c, the list on disk does not.
    EXPECT_EQ(config.get_mount_state("/vobs/c"), 1);
}

// The list is read only as the view's own file: a link or a second name
// put at its name mounts nothing of the list it names.
TEST_F(MountTables, RemountReadsNoListThroughALinkOrASecondName)
{
    std::vector<std::string> mounted;
    // This hook only records the tag and mounts nothing, so the list is not rewritten from here.
    config.set_mount_hook([&](const VOB_mount_info &r) {
        mounted.push_back(r.tag);
        return 0;
    });
    const std::string theirs = path("theirs");
    const std::string list = TNAgent_Config::encode_mount_info(vob("/vobs/a", oid_a));
    write_file(theirs, list);
    // symlink and link share one signature, so a single loop covers both the symbolic link and the
    // second hard name.
    for (auto plant : {symlink, link}) {
        ASSERT_EQ(plant(theirs.c_str(), (view + "/.mounted_vobs").c_str()), 0);
        EXPECT_NE(config.remount_vobs(), 0);
        EXPECT_TRUE(mounted.empty()) << mounted.size();
        EXPECT_EQ(read_file(theirs), list);
        // Cleared for the next round, as link fails when the name already exists.
        ASSERT_EQ(unlink((view + "/.mounted_vobs").c_str()), 0);
    }
}

TEST_F(MountTables, RemountMountsEveryGoodLineAndReportsFailures)
{
    std::vector<std::string> mounted;
    int fail_tag_b = 0;
    // The hook mounts through set_mount_state, which rewrites the very list being remounted: once
    // /vobs/a is done the file holds that line alone, yet b and c must still be reached.
    // fail_tag_b is captured by reference, so setting it later makes b fail.
    config.set_mount_hook([&](const VOB_mount_info &r) {
        mounted.push_back(r.tag);
        if (r.tag == "/vobs/b" && fail_tag_b)
            return fail_tag_b;
        return config.set_mount_state(r);
    });

    // No list yet: nothing to do.
    EXPECT_EQ(config.remount_vobs(), 0);
    EXPECT_TRUE(mounted.empty());

    std::string a = TNAgent_Config::encode_mount_info(vob("/vobs/a", oid_a));
    std::string b = TNAgent_Config::encode_mount_info(vob("/vobs/b", oid_b));
    std::string c = TNAgent_Config::encode_mount_info(vob("/vobs/c", oid_c));
    std::string five = std::string("/vobs/x=") + oid_a + "=" + oid_f + "=true=false\n";
    write_file(view + "/.mounted_vobs", a + "\n" + five + b + c);
    // The five-field line does not stop the run: the VOBs after it are mounted, and 20045 is
    // returned at the end. The rewrites made by those mounts also drop the bad line from the file.
    EXPECT_EQ(config.remount_vobs(), 20045);
    EXPECT_EQ(mounted, (std::vector<std::string>{"/vobs/a", "/vobs/b", "/vobs/c"}));
    EXPECT_EQ(mounted_file(), a + b + c);

    // Remount while mounted.
    EXPECT_EQ(config.remount_vobs(), 20044);

    // An early failure is not hidden by later successes.
    for (const char *tag : {"/vobs/a", "/vobs/b", "/vobs/c"})
        config.set_mount_state(vob(tag, oid_a, 0));
    // Written only after the unmounts, since each of them rewrites the file and would have emptied
    // it. Those unmounts pass oid_a for all three tags, so the tag alone decides what is removed.
    write_file(view + "/.mounted_vobs", a + b + c);
    mounted.clear();
    fail_tag_b = 20035;
    // The hook's own status comes back although /vobs/c mounts after the failure, and all three
    // tags are tried.
    EXPECT_EQ(config.remount_vobs(), 20035);
    EXPECT_EQ(mounted.size(), 3u);
    EXPECT_EQ(config.get_mount_state("/vobs/c"), 1);
}

TEST_F(MountTables, RemountRefusals)
{
    TNAgent_Config no_view;
    EXPECT_EQ(no_view.remount_vobs(), 20031);

    // A list that cannot be read mounts nothing.
    bool called = false;
    config.set_mount_hook([&](const VOB_mount_info &) {
        called = true;
        return 0;
    });
    // A directory under the list's name exists but cannot be read as a list, which is an error,
    // unlike a missing list, which gives 0.
    ASSERT_EQ(mkdir((view + "/.mounted_vobs").c_str(), 0700), 0);
    EXPECT_EQ(config.remount_vobs(), 20043);
    EXPECT_FALSE(called);
}

TEST_F(MountTables, PathToVob)
{
    ASSERT_EQ(config.set_mount_state(vob("/vobs/a", oid_a)), 0);
    // This tag ends in a slash and begins with the text of the other one, to show that matching
    // goes by whole path components: "/vobs/ab/x/y" belongs to it and not to "/vobs/a", and
    // "/vobs/abc/f" to neither.
    ASSERT_EQ(config.set_mount_state(vob("/vobs/ab/", oid_b)), 0);
    struct {
        const char *path;
        int status;
        const char *tag, *rest;
    } cases[] = {
        {"/vobs/ab/x/y", 0, "/vobs/ab/", "x/y/"},
        {"/vobs/a/f", 0, "/vobs/a", "f/"},
        {"\\vobs\\a\\d\\f", 0, "/vobs/a", "d/f/"},
        {"/vobs/a", 0, "/vobs/a", ""},
        {"/vobs/abc/f", 20047, "", ""},
        {"/vobs", 20047, "", ""},
        {"", 20047, "", ""},
    };
    for (const auto &c : cases) {
        VOB_mount_info info;
        // Preset so that the empty rest expected for "/vobs/a" proves that the call wrote it. A
        // rest that is not empty ends in a slash, as "f/" does for "/vobs/a/f".
        std::string rest = "untouched";
        EXPECT_EQ(config.get_vob_info_and_path(c.path, info, rest), c.status) << c.path;
        if (c.status == 0) {
            EXPECT_EQ(info.tag, c.tag) << c.path;
            EXPECT_EQ(rest, c.rest) << c.path;
            std::string inout = c.path;
            // The two-argument form replaces the path it is given with the rest, so it is handed a
            // copy.
            EXPECT_EQ(config.get_vob_info_and_path(inout, info), 0);
            EXPECT_EQ(inout, c.rest);
        }
    }
}

} // namespace
