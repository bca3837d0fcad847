// The Load operation: the request is checked (path, load flags, hijack
// treatment with no default, preserve times) and answered; a valid request
// changes nothing in the view and sends nothing to the server.
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "clientops_fixture.h"
#include "ns/ns_rpc.h"
#include "odfs/tarn_agent/TNAgent_ConfigSpec.h"
#include "odfs/tarn_agent/TNAgent_LYRA_Ioctl.h"
#include "odfs/tarn_agent/TNAgent_Load.h"
#include "odfs/tarn_agent/TNAgent_Metadata.h"
#include "odfs/tarn_agent/TNAgent_Thread_Manager_Base.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_View_db.h"
#include "odfs/tarn_agent/TNAgent_msgs.h"
#include "odfs/xml/qv_xml_doc.h"
#include "odfs/xml/qv_xml_parser.h"
#include "sim/client_sim.h"
#include "vns_lines.h"

namespace {

using clientops_test::ClientOpsTest;
using clientops_test::Reply;

// Formats row r of the library's message table, so the tests compare with the table's own text
// instead of a copied literal. Row 7 takes the whole request as its argument, row 27 the name of
// the element.
std::string row(int r, const char *arg = nullptr)
{
    return arg ? TNAgent_Util::format(_tna_lib_lib_msg_table_adr(), r, arg)
               : TNAgent_Util::format(_tna_lib_lib_msg_table_adr(), r);
}

// A Load request: path (null: no element) and the inside of "load-flags"
// (null: no element).
std::string load_xml(const char *path, const char *flags, const std::string &tx_id = "12")
{
    std::string inner;
    // Only null leaves an element out: an empty path still gives "<path></path>" and empty flags
    // give "<load-flags />". The path is escaped, but flags goes in as raw attribute text, so
    // callers must pass well-formed attributes.
    if (path)
        inner += std::string("<path>") + korvid_sim::client_xml_escape(path) + "</path>";
    if (flags)
        inner += std::string("<load-flags ") + flags + "/>";
    return korvid_sim::client_request_xml("Load", tx_id, inner);
}

std::unique_ptr<TNAgent_Load> make_load(const std::string &xml)
{
    QvXmlParser parser;
    std::unique_ptr<QvXmlDoc> doc = parser.parse_string(xml);
    EXPECT_NE(nullptr, doc) << xml;
    // The operation gets the request text as well as the parsed document, and the text comes back
    // in its error message. release() ends this function's ownership, so the document is not
    // destroyed on return while the operation still refers to it.
    return std::unique_ptr<TNAgent_Load>(new TNAgent_Load(xml, doc.release()));
}

// Treatments match exactly and by case: "keep" reads back as 0, "overwrite" as 1, "rename" as 2,
// while "Keep" is refused. ptime is lenient: only the exact "true" gives 1, and "TRUE" or " true"
// gives 0 without failing the request. Backslashes in the path come back as forward slashes.
TEST(LoadRequest, Vocabulary)
{
    struct Case {
        const char *path;
        const char *flags;
        int status;
        // These values and want_path count only in rows with status 0; refused rows hold fillers.
        int treatment, preserve;
        const char *want_path;
    };
    const Case cases[] = {
        {"/alpha/src", "hijack-treatment=\"keep\"", 0, 0, 0, "/alpha/src"},
        {"\\alpha\\src", "hijack-treatment=\"overwrite\" ptime=\"true\"", 0, 1, 1, "/alpha/src"},
        {"/alpha", "hijack-treatment=\"rename\" ptime=\"TRUE\"", 0, 2, 0, "/alpha"},
        {"/alpha", "hijack-treatment=\"keep\" ptime=\" true\"", 0, 0, 0, "/alpha"},
        // No default treatment: missing and empty are refused like any
        // unknown word.
        {"/alpha", "", 20021, 0, 0, nullptr},
        {"/alpha", "ptime=\"true\"", 20021, 0, 0, nullptr},
        {"/alpha", "hijack-treatment=\"\"", 20021, 0, 0, nullptr},
        {"/alpha", "hijack-treatment=\"Keep\"", 20021, 0, 0, nullptr},
        {"/alpha", "hijack-treatment=\"delete\"", 20021, 0, 0, nullptr},
        // The flags element itself is required.
        {"/alpha", nullptr, 20021, 0, 0, nullptr},
    };
    for (const Case &c : cases) {
        const std::string xml = load_xml(c.path, c.flags);
        SCOPED_TRACE(xml);
        std::unique_ptr<TNAgent_Load> op = make_load(xml);
        op->process_request();
        EXPECT_EQ(c.status, op->get_status());
        // A refused request carries row 7 alone, quoting the full request. The continue also keeps
        // the null want_path of these rows from being compared with a string.
        if (c.status != 0) {
            EXPECT_EQ(row(7, xml.c_str()), op->get_status_message());
            continue;
        }
        EXPECT_EQ("", op->get_status_message());
        EXPECT_EQ(c.treatment, op->get_hijack_treatment());
        EXPECT_EQ(c.preserve, op->get_preserve());
        EXPECT_EQ(c.want_path, op->get_path());
    }
}

// The path is read first: without one the request fails whatever its
// flags, with the path's own row before the parse error; so does a request
// without a transaction id.
TEST(LoadRequest, PathAndTransactionIdAreRequired)
{
    // The cast gives both list elements one type; a bare nullptr beside "" would leave the list's
    // type undeducible.
    for (const char *path : {static_cast<const char *>(nullptr), ""}) {
        const std::string xml = load_xml(path, "hijack-treatment=\"keep\"");
        SCOPED_TRACE(xml);
        std::unique_ptr<TNAgent_Load> op = make_load(xml);
        op->process_request();
        EXPECT_EQ(20021, op->get_status());
        // The two rows are joined with nothing between them, row 27 first.
        EXPECT_EQ(row(27, "path") + row(7, xml.c_str()), op->get_status_message());
    }
    // The path is present here, so row 27 must not appear and the message is row 7 alone.
    const std::string no_tx = load_xml("/alpha", "hijack-treatment=\"keep\"", "");
    std::unique_ptr<TNAgent_Load> op = make_load(no_tx);
    op->process_request();
    EXPECT_EQ(20021, op->get_status());
    EXPECT_EQ(row(7, no_tx.c_str()), op->get_status_message());
}

// A refused request is still answered with a parseable reply under the same root and transaction
// id; only the status and the presence of a message differ.
TEST(LoadRequest, Reply)
{
    struct Case {
        const char *flags;
        int status;
    };
    for (const Case &c : {Case{"hijack-treatment=\"keep\"", 0}, Case{"hijack-treatment=\"\"", 20021}}) {
        const std::string xml = load_xml("/alpha", c.flags);
        SCOPED_TRACE(xml);
        std::unique_ptr<TNAgent_Load> op = make_load(xml);
        op->process_request();
        std::string out;
        Reply r = clientops_test::parse_reply(op->get_response(out));
        ASSERT_TRUE(r.parsed) << out;
        EXPECT_EQ("Load", r.root);
        EXPECT_EQ("12", r.attr("tx-id"));
        EXPECT_EQ(c.status, r.status());
        EXPECT_EQ(c.status != 0, r.has_message());
        // Nothing beyond the common reply.
        EXPECT_FALSE(r.has_child("log-file"));
    }
}

// ---- on a served view ----------------------------------------------------

class LoadOpTest : public ClientOpsTest {
protected:
    // What the view holds: both VOBs' names, the view's generation number,
    // the load rules and the hijacked files.
    struct Snapshot {
        // One list per VOB in the order of fixture_vobs(), so index 0 here is the fixture's VOB 0.
        std::vector<std::vector<std::string>> vobs;
        uint32_t gn = 0;
        std::vector<std::string> scopes;
        std::vector<std::string> hijacks;
    };

    // The checks are EXPECT because ASSERT cannot be used in a function that returns a value. A
    // failed read marks the test as failed, yet a partial snapshot still comes back.
    Snapshot snapshot()
    {
        Snapshot s;
        for (const clientops_test::FixtureVob &v : clientops_test::fixture_vobs()) {
            tbs_uuid_t uuid;
            EXPECT_EQ(0, tbs_str_to_uuid(v.replica.c_str(), &uuid));
            s.vobs.push_back(sync_test::vns_lines(uuid));
        }
        EXPECT_EQ(0, TNAgent_View_db::get_view_gn(&s.gn));
        std::vector<tarn_scope_t> scopes;
        TNAgent_ConfigSpec cache(storage());
        EXPECT_EQ(0, cache.get_cached_load_scopes(scopes));
        // Each rule becomes name@gn, for example "src" with number 3 gives "src@3", so a change in
        // either part shows. strnlen bounds the read in case the name fills its array with no
        // terminator.
        for (const tarn_scope_t &sc : scopes)
            s.scopes.push_back(std::string(sc.name, strnlen(sc.name, sizeof sc.name)) + "@" + std::to_string(sc.gn));
        EXPECT_EQ(0, ns_view_get_hijacks(&s.hijacks));
        return s;
    }
};

TEST_F(LoadOpTest, ValidRequestChangesNothingAndSendsNothing)
{
    Reply made = make_view(true);
    ASSERT_EQ(0, made.status()) << last_response();
    ASSERT_EQ(0, mount_vobs());
    ASSERT_EQ(0, add_db_vobs());
    korvid_sim::view_wire::GetattrReply root;
    ASSERT_EQ(0, driver_root(0, &root));
    TNAgent_ConfigSpec cache(storage());
    // Gives the view a load rule, so the scopes compared later are not an empty list.
    ASSERT_EQ(0, cache.add_load_rules({clientops_test::fixture_vobs()[0].tag + "/src"}));
    // VOB 0 is stored whole (the lookup's background directory reads
    // included), so that a change would show and nothing else moves.
    const std::string src = clientops_test::fixture_vobs()[0].tag + "/src/main.c";
    TNAgent_Metadata md(src, src, false);
    ASSERT_EQ(0, md.run()) << md.get_error_text();
    tbs_uuid_t vob0;
    ASSERT_EQ(0, tbs_str_to_uuid(clientops_test::fixture_vobs()[0].replica.c_str(), &vob0));
    // The expected final state comes from the server's model, which makes it a fixed target to
    // poll for.
    const std::vector<std::string> whole =
        sync_test::vns_model_lines(server().model(), clientops_test::fixture_vobs()[0].replica);
    bool stored = false;
    // Waits up to about 20 seconds (2000 rounds of 10 ms) and stops at the first match.
    for (int i = 0; i < 2000 && !stored; i++) {
        stored = sync_test::vns_lines(vob0) == whole;
        if (!stored)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(stored);
    // The stored lines can match before the background job itself has ended. Without this wait,
    // its remaining work could overlap the snapshot or the request count.
    TNAgent_Thread_Manager_Base::get_instance()->wait_for_background();

    const Snapshot before = snapshot();
    // Two empty snapshots would compare equal and prove nothing.
    ASSERT_FALSE(before.vobs[0].empty());
    ASSERT_FALSE(before.scopes.empty());
    // Drops the requests made during setup, so whatever is logged from here on comes after the
    // first snapshot. The invalidation count is not reset, so its present value is kept for
    // comparison.
    server().clear_requests();
    const int invals = lyra().invalidations(TNA_INVAL_VIEW);

    // Both requests run between the two snapshots, so one comparison covers them. They name the
    // directory that has the load rule.
    for (const char *flags : {"hijack-treatment=\"overwrite\" ptime=\"true\"", "hijack-treatment=\"rename\""}) {
        const std::string xml = load_xml((clientops_test::fixture_vobs()[0].tag + "/src").c_str(), flags);
        SCOPED_TRACE(xml);
        // Through the operation table, as the agent runs it.
        Reply r = run_op(xml);
        EXPECT_EQ("Load", r.root);
        EXPECT_EQ(0, r.status()) << last_response();
        EXPECT_FALSE(r.has_message());
    }

    const Snapshot after = snapshot();
    EXPECT_EQ(before.vobs, after.vobs);
    EXPECT_EQ(before.gn, after.gn);
    EXPECT_EQ(before.scopes, after.scopes);
    EXPECT_EQ(before.hijacks, after.hijacks);
    // Covers both Load requests and also the reads of the second snapshot.
    EXPECT_TRUE(server().requests().empty());
    EXPECT_EQ(invals, lyra().invalidations(TNA_INVAL_VIEW));
}

} // namespace
