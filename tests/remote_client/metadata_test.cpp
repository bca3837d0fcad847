// Metadata commands against the simulated server: argument lists, the three
// records and their accessors, directory entries delivered to a listener,
// VOB information and its malformed forms.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "odfs/remote_client/get_directory_contents.h"
#include "odfs/remote_client/get_metadata.h"
#include "odfs/remote_client/get_vobinfo.h"
#include "odfs/remote_client/lookup.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "remote_client/rclient2_test_util.h"

using korvid_sim::RemotePart;
using korvid_sim::RemoteReply;
using korvid_sim::RemoteRequest;
using korvid_sim::sim_xdr_dirent;
using korvid_sim::sim_xdr_scope;
using korvid_sim::sim_xdr_vstat;
using rclient_test::for_every_split;

namespace {

using rclient_test::view_text;
// The three ids share no digits, so an argument sent under the wrong key changes the text that
// last_args() is compared with.
const char vob_text[] = "aaaaaaaa.bbbbcccc.dddd.ee:ff:00:11:22:33";
const char ver_text[] = "01020304.05060708.090a.0b:0c:0d:0e:0f:10";
const char elem_text[] = "a1a2a3a4.b1b2c1c2.d1d2.e1:e2:e3:e4:e5:e6";
// Exactly 16 characters, used as the raw bytes of an oid rather than as its printed form.
const std::string scope_oid_wire = "SCOPE-OID-16BYTE";

using rclient_test::uuid;

// A text that does not parse is reported with EXPECT and the function still returns, because
// gtest's ASSERT macros need a void function.
tbs_oid_t oid(const char *text)
{
    tbs_oid_t o;
    EXPECT_EQ(tbs_str_to_oid(text, &o), 0);
    return o;
}

RemotePart part(const std::string &id, const std::string &body)
{
    return {{{"Content-ID", id}}, body};
}

// The object and element records differ in mode, link count, size and type, so a mix-up of the two
// shows in the checks. The object's size, 5000000000, is above 2^32: cut to 32 bits it would read
// back as 705032704.
RemoteReply metadata_reply()
{
    RemoteReply reply;
    reply.parts.push_back(part("Xdr_ObjScope", sim_xdr_scope(scope_oid_wire, "/vobs/src", 17)));
    reply.parts.push_back(part("Xdr_ObjMetadata", sim_xdr_vstat(1, 0644, 1, 5000000000ull, 6, true, "")));
    reply.parts.push_back(part("Xdr_ElemMetadata", sim_xdr_vstat(1, 0444, 2, 0, 5, false, "elem")));
    return reply;
}

class Metadata : public rclient_test::RemoteTest {
protected:
    // The base fixture is set up first, since login() needs it. A fatal failure here makes gtest
    // skip the test body, so no test runs without a session.
    void SetUp() override
    {
        RemoteTest::SetUp();
        ASSERT_EQ(login(), 0);
    }
    // Reads the newest request the simulator recorded, so it may be called only after a command
    // that really sent one. A command refused before sending leaves the previous request at the
    // back, which is why NullViewUuid counts requests instead.
    std::string last_args() { return sim.requests().back().form_field("rpcargs"); }
};

TEST_F(Metadata, GetMetadataArgumentsAndRecords)
{
    RemoteReply reply = metadata_reply();
    sim.set_handler("Tarn_QVel::getmetadata_rpc", [reply](const RemoteRequest &) { return reply; });
    // The body runs once for each way of splitting the reply, so the command and its outputs are
    // built inside it. Nothing decoded in an earlier run can then satisfy the checks.
    for_every_split(sim, reply, [&] {
        Get_Metadata cmd(uuid(view_text), uuid(vob_text), oid(ver_text), oid(elem_text));
        // run() reports on the exchange itself; what the server answered comes from
        // check_rpc_status(). The two can differ, as the lookup test below shows.
        ASSERT_EQ(cmd.run(), 0);
        std::string message;
        int status = -1;
        ASSERT_EQ(cmd.check_rpc_status(nullptr, message, status), 0);
        tarn_vstat_t obj, elem;
        ASSERT_EQ(cmd.get_obj_vstat(obj), 0);
        ASSERT_EQ(cmd.get_elem_vstat(elem), 0);
        EXPECT_EQ(obj.vstat.fstat.mode, 0644u);
        EXPECT_EQ(obj.vstat.fstat.size, 5000000000ll);
        EXPECT_EQ(static_cast<int>(obj.vstat.mtype), 6);
        EXPECT_TRUE(obj.checked_out);
        EXPECT_EQ(elem.vstat.fstat.nlink, 2u);
        EXPECT_STREQ(elem.text, "elem");
        tbs_oid_t scope;
        uint32_t gn = 0;
        ASSERT_EQ(cmd.get_scope(scope, gn), 0);
        EXPECT_EQ(gn, 17u);
        EXPECT_EQ(std::memcmp(&scope, scope_oid_wire.data(), 0), 0);
        EXPECT_FALSE(tbs_oid_eq(&scope, &TBS_OID_NULL));
    });
    // The whole argument text is compared, so a missing, added or reordered line fails. The oids
    // also make a round trip here: parsed by oid(), then printed by the command in the same form.
    EXPECT_EQ(last_args(), std::string("ViewUuid=") + view_text + "\nVobUuid=" + vob_text +
                               "\nVersionOid=" + ver_text + "\nElementOid=" + elem_text + "\n");
    // The path form leaves the VOB and the oids out.
    Get_Metadata by_path(uuid(view_text), "/vobs/src/a.c");
    // The handler installed above still answers, so only the request differs from the first form.
    ASSERT_EQ(by_path.run(), 0);
    EXPECT_EQ(last_args(), std::string("ViewUuid=") + view_text + "\nPathName=/vobs/src/a.c\n");
}

TEST_F(Metadata, LookupArgumentsAndServerFailureZeroFillsTheRecords)
{
    RemoteReply reply = metadata_reply();
    // The three sound records stay in the reply next to the failing status. The zeros checked
    // below therefore come from the status, not from missing parts.
    reply.status = 1002;
    reply.message = "not found";
    sim.set_handler("Tarn_QVel::lookup_rpc", [reply](const RemoteRequest &) { return reply; });
    // The null VOB uuid and the null element oid produce no line in the arguments, not a line with
    // a null value.
    Lookup cmd(uuid(view_text), TBS_UUID_NULL, oid(ver_text), TBS_OID_NULL, "leaf.c");
    ASSERT_EQ(cmd.run(), 0);
    EXPECT_EQ(last_args(), std::string("ViewUuid=") + view_text + "\nVersionOid=" + ver_text +
                               "\nLeafName=leaf.c\n");
    std::string message;
    int status = 0;
    // A failure the server reported gives TNA_E_REMOTE_STATUS and passes on its own code, 1002. An
    // exchange that never took place gives TNA_E_REMOTE_TRANSPORT, as in the next test.
    EXPECT_EQ(cmd.check_rpc_status(nullptr, message, status), TNA_E_REMOTE_STATUS);
    EXPECT_EQ(status, 1002);
    tarn_vstat_t obj, zero;
    // Filled with a non-zero pattern first, so the zeros found later must have been written by
    // get_obj_vstat(). The comparison covers every byte of the record, padding included.
    std::memset(&obj, 0x5a, sizeof obj);
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(cmd.get_obj_vstat(obj), 1002);
    EXPECT_EQ(std::memcmp(&obj, &zero, sizeof obj), 0);
    // The scope and its number also start out non-zero, to show that a failed get_scope() clears
    // both and does not leave the caller's values standing.
    tbs_oid_t scope = oid(ver_text);
    uint32_t gn = 9;
    EXPECT_EQ(cmd.get_scope(scope, gn), 1002);
    EXPECT_TRUE(tbs_oid_eq(&scope, &TBS_OID_NULL));
    EXPECT_EQ(gn, 0u);
}

TEST_F(Metadata, NullViewUuid)
{
    // Counted after the login in SetUp(), so the comparison below covers just the two refused
    // commands.
    size_t before = sim.requests().size();
    Get_Metadata metadata(TBS_UUID_NULL, "/vobs/src");
    Lookup lookup(TBS_UUID_NULL, uuid(vob_text), oid(ver_text), oid(elem_text), "x");
    // The casts give both list elements one type; a braced list of two different pointer types
    // cannot be deduced in a range for.
    for (RClient_Abstract_Cmd *cmd : {static_cast<RClient_Abstract_Cmd *>(&metadata),
                                      static_cast<RClient_Abstract_Cmd *>(&lookup)}) {
        EXPECT_EQ(cmd->run(), RCLIENT_NO_VIEW_UUID);
        std::string message;
        int status = 0;
        EXPECT_EQ(cmd->check_rpc_status(nullptr, message, status), TNA_E_REMOTE_TRANSPORT);
        EXPECT_EQ(status, 1001);
    }
    EXPECT_EQ(sim.requests().size(), before);
    // The directory contents go without "ViewUuid".
    sim.set_handler("Tarn_QVel::get_directory_contents_rpc",
                    [](const RemoteRequest &) { return RemoteReply(); });
    // A null view is no error for this command, unlike the two above: it is sent with the key left
    // out. The reply holds no entries, so there is nothing to deliver to the null listener.
    Get_Directory_Contents dir(TBS_UUID_NULL, "/vobs/src", nullptr);
    ASSERT_EQ(dir.run(), 0);
    EXPECT_EQ(last_args(), "PathName=/vobs/src\n");
}

TEST_F(Metadata, UndecodableRecordFailsTheCommand)
{
    RemoteReply reply = metadata_reply();
    // Only the middle record is damaged. The scope before it and the element record after it are
    // whole, yet the command must fail as a unit. The body has to hold at least 8 bytes, or the
    // unsigned subtraction would wrap.
    reply.parts[1].body.resize(reply.parts[1].body.size() - 8); // the text cut short
    sim.set_handler("Tarn_QVel::getmetadata_rpc", [reply](const RemoteRequest &) { return reply; });
    for_every_split(sim, reply, [&] {
        Get_Metadata cmd(uuid(view_text), "/vobs/src");
        EXPECT_NE(cmd.run(), 0);
        std::string message;
        int status = 0;
        // The reply carries no failing server status, so a record that cannot be decoded counts as
        // a transport failure.
        EXPECT_EQ(cmd.check_rpc_status(nullptr, message, status), TNA_E_REMOTE_TRANSPORT);
    });
}

// Keeps a copy of each delivered entry and one "name: reason" line for each refused one, in the
// order of the calls, so that the tests can check both after run() has returned.
struct Entry_Log : Get_Directory_Contents_Listener {
    std::vector<Directory_Entry_Metadata> entries;
    std::vector<std::string> refused;
    int process_dirent(const Directory_Entry_Metadata &entry) override
    {
        entries.push_back(entry);
        return 0;
    }
    void refuse_entry(const std::string &name, const std::string &why) override
    {
        refused.push_back(name + ": " + why);
    }
};

// Hostile names in a listing: each such entry (and the records that follow
// it) is refused on its own with its reason; the rest of the directory is
// listed. "." and ".." go to the listener, which knows them.
TEST_F(Metadata, EntriesWithUnusableNamesAreRefusedOneByOne)
{
    struct Case {
        // A std::string because one name holds a NUL: it is built with its length, 5, where a
        // plain C string would stop after "nul". In the refusals such bytes appear escaped, the
        // NUL as \x00 and a newline as \x0a, so a report stays on one line.
        std::string name;
        const char *refused; // nullptr: delivered
    } cases[] = {
        {"x/main_002.c", "x/main_002.c: holds a '/'"},
        {"..\\..\\bs", "..\\x5c..\\x5cbs: holds a '\\'"},
        {std::string("nul\0x", 5), "nul\\x00x: holds a NUL byte"},
        {"", ": is empty"},
        {".", nullptr},
        {"..", nullptr},
        {std::string(256, 'n'), nullptr}, // reason checked below
        {"x\n#\nStatus: Succeeded", "x\\x0a#\\x0aStatus: Succeeded: holds a control character"},
    };
    RemoteReply reply;
    // Adds an entry and its three records. The file id is also stored as the object's size, which
    // later tells whose record an entry was given.
    auto add = [&](const std::string &name, uint32_t fileid) {
        reply.parts.push_back(part("XdrDirectoryEntry", sim_xdr_dirent(name, fileid, 5, 6)));
        reply.parts.push_back(part("Xdr_ObjScope", sim_xdr_scope(scope_oid_wire, "/vobs/src", 17)));
        reply.parts.push_back(part("Xdr_ObjMetadata", sim_xdr_vstat(1, 0600, 1, fileid, 6, false, "")));
        reply.parts.push_back(part("Xdr_ElemMetadata", sim_xdr_vstat(1, 0400, 1, 0, 5, false, "")));
    };
    add("first.c", 11);
    // The listed cases get the ids 20 to 27, apart from the 11 and 12 of the good entries around
    // them.
    uint32_t id = 20;
    for (const Case &c : cases)
        add(c.name, id++);
    // The longest accepted name, against the 256 bytes refused just before it. As the last entry,
    // it also shows that the listing goes on after refusals.
    add(std::string(255, 'l'), 12);
    sim.set_handler("Tarn_QVel::get_directory_contents_rpc",
                    [reply](const RemoteRequest &) { return reply; });
    Entry_Log log;
    Get_Directory_Contents cmd(uuid(view_text), uuid(vob_text), oid(ver_text), oid(elem_text), &log);
    // Refused names fail neither run() nor the status check; the listener alone hears of them.
    ASSERT_EQ(cmd.run(), 0);
    std::string message;
    int server = 0;
    EXPECT_EQ(cmd.check_rpc_status(nullptr, message, server), 0) << message;
    std::vector<std::string> names;
    for (const auto &e : log.entries)
        names.push_back(std::string(e.entry.name, e.entry.namlen));
    EXPECT_EQ(names, (std::vector<std::string>{"first.c", ".", "..", std::string(255, 'l')}));
    // The entry refused just before has id 27, so a size of 27 here would mean that its records
    // had slipped onto this one.
    EXPECT_EQ(log.entries.back().obj_vstat.vstat.fstat.size, 12u) << "the records stay with their entry";
    std::vector<std::string> expected;
    for (const Case &c : cases)
        if (c.refused != nullptr)
            expected.push_back(c.refused);
    // One more than the table gives, for the 256-byte name whose row has no text. Four refusals
    // come before it, so it sits at index 4; it is taken out so that the others can be compared as
    // a list.
    ASSERT_EQ(log.refused.size(), expected.size() + 1);
    const std::string long_one = log.refused[4];
    log.refused.erase(log.refused.begin() + 4);
    EXPECT_EQ(log.refused, expected);
    EXPECT_NE(long_one.find(": is longer than 255 bytes"), std::string::npos) << long_one;
}

TEST_F(Metadata, DirectoryEntriesInOrderWithTheScopeCarriedOver)
{
    RemoteReply reply;
    reply.parts.push_back(part("XdrDirectoryEntry", sim_xdr_dirent("first.c", 11, 5, 6)));
    reply.parts.push_back(part("Xdr_ObjScope", sim_xdr_scope(scope_oid_wire, "/vobs/src", 17)));
    reply.parts.push_back(part("Xdr_ObjMetadata", sim_xdr_vstat(1, 0600, 1, 10, 6, false, "")));
    reply.parts.push_back(part("Xdr_ElemMetadata", sim_xdr_vstat(1, 0400, 1, 0, 5, false, "")));
    // No scope part, no element part.
    reply.parts.push_back(part("XdrDirectoryEntry", sim_xdr_dirent("second", 12, 5, 6)));
    reply.parts.push_back(part("Xdr_ObjMetadata", sim_xdr_vstat(2, 0755, 2, 0, 3, false, "")));
    reply.parts.push_back(part("XdrDirectoryEntry", sim_xdr_dirent("third.h", 13, 5, 6)));
    // A new scope part replaces the one carried along: this entry reports number 4, not 17.
    reply.parts.push_back(part("Xdr_ObjScope", sim_xdr_scope("", "/vobs/other", 4)));
    sim.set_handler("Tarn_QVel::get_directory_contents_rpc",
                    [reply](const RemoteRequest &) { return reply; });
    for_every_split(sim, reply, [&] {
        Entry_Log log;
        Get_Directory_Contents cmd(uuid(view_text), uuid(vob_text), oid(ver_text), oid(elem_text), &log);
        ASSERT_EQ(cmd.run(), 0);
        // Fatal, because the references below index three elements.
        ASSERT_EQ(log.entries.size(), 3u);
        const auto &a = log.entries[0], &b = log.entries[1], &c = log.entries[2];
        EXPECT_EQ(std::string(a.entry.name, a.entry.namlen), "first.c");
        EXPECT_EQ(std::string(b.entry.name, b.entry.namlen), "second");
        EXPECT_EQ(std::string(c.entry.name, c.entry.namlen), "third.h");
        EXPECT_EQ(a.entry.fileid, 11u);
        EXPECT_EQ(a.scope_gn, 17u);
        EXPECT_EQ(a.obj_vstat.vstat.fstat.mode, 0600u);
        EXPECT_EQ(a.elem_vstat.vstat.fstat.mode, 0400u);
        EXPECT_EQ(b.scope_gn, 17u);
        EXPECT_TRUE(tbs_oid_eq(&a.scope_oid, &b.scope_oid));
        EXPECT_EQ(b.obj_vstat.vstat.fstat.mode, 0755u);
        // Only the scope is carried over. The 0400 of the first entry's element record must not
        // show up here, nor the second entry's 0755 in the third entry's object record.
        EXPECT_EQ(b.elem_vstat.vstat.fstat.mode, 0u);
        EXPECT_EQ(c.scope_gn, 4u);
        EXPECT_TRUE(tbs_oid_eq(&c.scope_oid, &TBS_OID_NULL));
        EXPECT_EQ(c.obj_vstat.vstat.fstat.mode, 0u);
    });
}

TEST_F(Metadata, EmptyDirectoryMakesNoListenerCall)
{
    sim.set_handler("Tarn_QVel::get_directory_contents_rpc",
                    [](const RemoteRequest &) { return RemoteReply(); });
    for_every_split(sim, RemoteReply(), [&] {
        Entry_Log log;
        Get_Directory_Contents cmd(uuid(view_text), "/vobs/src", &log);
        ASSERT_EQ(cmd.run(), 0);
        EXPECT_TRUE(log.entries.empty());
    });
}

TEST_F(Metadata, VobInfo)
{
    // Each row gives the header values of one VobInfo part with the expected result and message.
    // The checks stop at the first problem: the row lacking both family and storage reports the
    // family alone.
    struct Case {
        const char *name;
        const char *family, *replica, *storage, *is_public, *is_project;
        int rc;
        const char *message;
    } cases[] = {
        {"whole", ver_text, elem_text, "/store/src.vbs", "1", "1", 0, ""},
        {"true is not public", ver_text, elem_text, "/store/src.vbs", "true", "0", 0, ""},
        {"no family, no storage", "", elem_text, "", "1", "0", RCLIENT_MALFORMED,
         "VOB family oid not found for \"src\".\n"},
        {"bad family", "garbage", elem_text, "/s", "1", "0", RCLIENT_MALFORMED, "Invalid VOB OID garbage.\n"},
        {"no replica", ver_text, "", "/s", "1", "0", RCLIENT_MALFORMED,
         "VOB replica oid not found for \"src\".\n"},
        {"bad replica", ver_text, "zz", "/s", "1", "0", RCLIENT_MALFORMED, "Invalid VOB OID zz.\n"},
        {"no storage", ver_text, elem_text, "", "1", "0", RCLIENT_MALFORMED,
         "VOB storage not found for \"src\".\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RemoteReply reply;
        // An unrelated part comes first, so the command has to find its part by Content-ID, not by
        // position.
        reply.parts.push_back({{{"Content-ID", "Ignored"}}, "skipped body"});
        reply.parts.push_back({{{"Content-ID", "VobInfo"},
                                {"VobFamilyUuid", c.family},
                                {"VobReplicaUuid", c.replica},
                                {"VobStorage", c.storage},
                                {"IsPublic", c.is_public},
                                {"IsProject", c.is_project}},
                               ""});
        sim.set_handler("Tarn_QVel::getvobinfo_rpc", [reply](const RemoteRequest &) { return reply; });
        // Returns void, as ASSERT_EQ and the early return need, and serves both the split runs and
        // the single ones.
        auto check = [&] {
            Get_VOBInfo cmd("src");
            ASSERT_EQ(cmd.run(), c.rc);
            EXPECT_EQ(last_args(), "VobTag=src\n");
            EXPECT_EQ(cmd.get_status().get_message(), c.message);
            if (c.rc != 0) {
                // Holds even for the rows whose family oid was good and whose replica or storage
                // was not: a failed command hands out no partial result.
                EXPECT_TRUE(tbs_oid_eq(&cmd.get_family_oid(), &TBS_OID_NULL));
                // Going on would parse texts such as "garbage" with oid(), which would itself
                // report a failure.
                return;
            }
            tbs_oid_t family = oid(c.family), replica = oid(c.replica);
            EXPECT_TRUE(tbs_oid_eq(&cmd.get_family_oid(), &family));
            EXPECT_TRUE(tbs_oid_eq(&cmd.get_replica_oid(), &replica));
            EXPECT_EQ(cmd.get_storage(), c.storage);
            // Only "1" means true; the second row sends "true" and expects false.
            EXPECT_EQ(cmd.is_public(), std::string(c.is_public) == "1");
            EXPECT_EQ(cmd.is_project(), std::string(c.is_project) == "1");
        };
        // Every split for one success and one failure (a failing run is
        // slow); the other rows are read whole.
        if (&c == &cases[0] || &c == &cases[2])
            for_every_split(sim, reply, check);
        else
            check();
    }
}

} // namespace
