// The operation framework without a view: dispatch by root element, the
// version and transaction-id checks, the reply's shape, item lists, the
// fallback replies and the texts they quote.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "odfs/tarn_agent/TNAgent_AbstractOp.h"
#include "odfs/tarn_agent/TNAgent_Cache.h"
#include "odfs/tarn_agent/TNAgent_Checkin.h"
#include "odfs/tarn_agent/TNAgent_Checkout.h"
#include "odfs/tarn_agent/TNAgent_Connect.h"
#include "odfs/tarn_agent/TNAgent_Endview.h"
#include "odfs/tarn_agent/TNAgent_GetAggregatedState.h"
#include "odfs/tarn_agent/TNAgent_GetChildren.h"
#include "odfs/tarn_agent/TNAgent_GetConfigSpec.h"
#include "odfs/tarn_agent/TNAgent_Getmetadata.h"
#include "odfs/tarn_agent/TNAgent_Hijack.h"
#include "odfs/tarn_agent/TNAgent_InvalidateCheckouts.h"
#include "odfs/tarn_agent/TNAgent_Load.h"
#include "odfs/tarn_agent/TNAgent_MergeDirectory.h"
#include "odfs/tarn_agent/TNAgent_Mkelem.h"
#include "odfs/tarn_agent/TNAgent_Mkview.h"
#include "odfs/tarn_agent/TNAgent_Mountvob.h"
#include "odfs/tarn_agent/TNAgent_Move.h"
#include "odfs/tarn_agent/TNAgent_Ops.h"
#include "odfs/tarn_agent/TNAgent_Queries.h"
#include "odfs/tarn_agent/TNAgent_Restore.h"
#include "odfs/tarn_agent/TNAgent_Server.h"
#include "odfs/tarn_agent/TNAgent_SetConfigSpec.h"
#include "odfs/tarn_agent/TNAgent_Startview.h"
#include "odfs/tarn_agent/TNAgent_Uncheckout.h"
#include "odfs/tarn_agent/TNAgent_Unknown.h"
#include "odfs/tarn_agent/TNAgent_Update.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TraceScope.h"
#include "odfs/xml/qv_xml_doc.h"
#include "odfs/xml/qv_xml_parser.h"
#include "sim/client_sim.h"
#include "support/test_support.h"

namespace {

using korvid_sim::client_parse_reply;
using korvid_sim::client_request_xml;
using korvid_sim::ClientReply;

// The storage path that create() hands to the factory. No test here sets up a view at it, so an
// operation run through create() has to be refused, or answered, without reading a view. Pointing
// this at a real directory would change what those tests exercise.
const char kNoStorage[] = "/nonexistent/clientops/stg";

// Takes ownership of the raw pointer the factory returns. The callers start status at -1 and then
// expect 0, so a factory that left the status unwritten would show; they also check the result for
// null before using it.
std::unique_ptr<TNAgent_AbstractOp> create(const std::string &request, int *status)
{
    return std::unique_ptr<TNAgent_AbstractOp>(TNAgent_Ops::create(request, kNoStorage, status));
}

// Builds the reply text and reads it back as a client would, so the tests judge what is sent and
// not the operation's fields. The check for an empty text does not stop the test, which is why
// callers also check r.parsed.
ClientReply reply_of(TNAgent_AbstractOp &op)
{
    std::string out;
    op.get_response(out);
    EXPECT_FALSE(out.empty());
    return client_parse_reply(out);
}

// A bare operation over a request, with the framework's helpers opened up.
class Probe : public TNAgent_AbstractOp
{
  public:
    // Parses the request first and releases the document to the base class, which receives it as a
    // bare pointer. The supported version is set in the body because the base constructor is not
    // given one; it must be in place before parse_validate_request compares versions.
    Probe(const std::string &request, const std::string &supported)
        : TNAgent_AbstractOp(request, QvXmlParser().parse_string(request).release())
    {
        supported_version_ = supported;
    }
    // Does nothing, since the tests call the parsing helpers one at a time and look at the state
    // after each.
    void process_request() override {}
    std::string &get_response(std::string &out) override
    {
        // Adds nothing of its own to the shared reply, which is why ReplyShape can expect a reply
        // without children.
        return common_response(out);
    }

    // Puts an outcome in directly, so that a reply for a failure can be examined without causing
    // the failure.
    void set_status(int status, const std::string &message)
    {
        status_ = status;
        status_message_ = message;
    }
    // Stands in for a path read earlier from the request; parse_namespace_items compares the path
    // in the namespace element with it when that element does not supply the operation's own path.
    void set_path(const std::string &path)
    {
        path_ = path;
    }
};

// As a template over the class this yields one plain function per operation, all of the same type,
// so the Built table can hold them as pointers. The cast also accepts a class derived from Op, so
// it proves the kind of object and not its exact class.
template <class Op>
bool is_a(TNAgent_AbstractOp *op)
{
    return dynamic_cast<Op *>(op) != nullptr;
}

// Checks the table twice: by position against a list of names, then by looking each name up,
// building the operation from a request and asking the object what it is. A new operation
// therefore needs its name at the right place in the first list and, once it has a make function,
// an entry in the second.
TEST(ClientOpsDispatch, EachNameSelectsItsRow)
{
    // Written out again here so that a misspelt or missing row shows.
    const char *const names[] = {"Checkin",
                                 "Checkout",
                                 "Connect",
                                 "Disconnect",
                                 "EndView",
                                 "GetAggregatedState",
                                 "GetCache",
                                 "GetChildren",
                                 "GetConfigSpec",
                                 "GetMetadata",
                                 "GetMountedVobList",
                                 "Hijack",
                                 "InvalidateCheckouts",
                                 "IsVobMounted",
                                 "IsProjectVob",
                                 "IsUpdateInProgress",
                                 "IsVobPublic",
                                 "Load",
                                 "MergeDirectory",
                                 "Mkelem",
                                 "MkView",
                                 "MountVob",
                                 "Move",
                                 "Restore",
                                 "Rmname",
                                 "SetCache",
                                 "SetConfigSpec",
                                 "StartView",
                                 "Uncheckout",
                                 "Unhijack",
                                 "Update"};
    size_t count = 0;
    const TNAgent_Op_Row *table = TNAgent_Ops::table(&count);
    // This has to stop the test on a mismatch: the loop below indexes names by the table's count,
    // and a longer table would read past the end of the array.
    ASSERT_EQ(count, sizeof names / sizeof names[0]);
    for (size_t i = 0; i < count; i++)
        EXPECT_STREQ(table[i].name, names[i]) << "row " << i + 1;

    struct Built {
        const char *name;
        bool (*is)(TNAgent_AbstractOp *);
    };
    // The class expected behind each root element name. The lookup below is by name, so the order
    // here is free, but an entry must exist for exactly those rows that have a make function.
    const Built built[] = {
        {"Checkin", is_a<TNAgent_Checkin>},
        {"Checkout", is_a<TNAgent_Checkout>},
        {"Connect", is_a<TNAgent_Connect>},
        {"Disconnect", is_a<TNAgent_Disconnect>},
        {"EndView", is_a<TNAgent_Endview>},
        {"GetAggregatedState", is_a<TNAgent_GetAggregatedState>},
        {"GetCache", is_a<TNAgent_GetCache>},
        {"GetChildren", is_a<TNAgent_GetChildren>},
        {"GetConfigSpec", is_a<TNAgent_GetConfigSpec>},
        {"GetMetadata", is_a<TNAgent_Getmetadata>},
        {"GetMountedVobList", is_a<TNAgent_Getmountedvoblist>},
        {"Hijack", is_a<TNAgent_Hijack>},
        {"InvalidateCheckouts", is_a<TNAgent_InvalidateCheckouts>},
        {"IsVobMounted", is_a<TNAgent_Isvobmounted>},
        {"IsProjectVob", is_a<TNAgent_IsProjectVob>},
        {"IsUpdateInProgress", is_a<TNAgent_IsUpdateInProgress>},
        {"IsVobPublic", is_a<TNAgent_IsVobPublic>},
        {"Load", is_a<TNAgent_Load>},
        {"MergeDirectory", is_a<TNAgent_MergeDirectory>},
        {"Mkelem", is_a<TNAgent_Mkelem>},
        {"MkView", is_a<TNAgent_Mkview>},
        {"MountVob", is_a<TNAgent_Mountvob>},
        {"Move", is_a<TNAgent_Move>},
        {"Restore", is_a<TNAgent_Restore>},
        {"Rmname", is_a<TNAgent_Rmname>},
        {"SetCache", is_a<TNAgent_SetCache>},
        {"SetConfigSpec", is_a<TNAgent_SetConfigSpec>},
        {"StartView", is_a<TNAgent_Startview>},
        {"Uncheckout", is_a<TNAgent_Uncheckout>},
        {"Unhijack", is_a<TNAgent_Unhijack>},
        {"Update", is_a<TNAgent_Update>},
    };
    for (const char *name : names) {
        SCOPED_TRACE(name);
        const TNAgent_Op_Row *row = TNAgent_Ops::find(name);
        ASSERT_NE(row, nullptr);
        int status = -1;
        std::unique_ptr<TNAgent_AbstractOp> op = create(client_request_xml(name, "5"), &status);
        ASSERT_NE(op, nullptr);
        EXPECT_EQ(status, 0);
        const Built *b = nullptr;
        for (const Built &c : built)
            if (std::string(c.name) == name)
                b = &c;
        // Both sides ask only whether something is there: a row that can build an operation must
        // have a class listed above, and a row that cannot must have none. Without this, a
        // forgotten entry would merely send the name down the unknown branch.
        EXPECT_EQ(row->make != nullptr, b != nullptr);
        if (b) {
            EXPECT_TRUE(b->is(op.get()));
            std::string op_name;
            op->get_request_name(op_name);
            EXPECT_EQ(op_name, name);
            // The class checks the version the table gives.
            EXPECT_EQ(op->get_supported_version(), row->version);
            continue;
        }
        // Not built yet: answered as unknown, naming the root.
        ASSERT_NE(dynamic_cast<TNAgent_Unknown *>(op.get()), nullptr);
        op->process_request();
        ClientReply r = reply_of(*op);
        ASSERT_TRUE(r.parsed);
        EXPECT_EQ(r.root, "XMLError");
        EXPECT_EQ(r.attr("tx-id"), "5");
        EXPECT_EQ(r.status(), 20020);
        EXPECT_EQ(r.message, std::string("Unrecognized IPC: \"") + name + "\".\n");
    }
}

// A request that names no operation or does not parse is answered as
// such. One past a limit of the parser is refused with 20021 and says which
// limit, before its tree grows; a large request that fails otherwise is
// answered as a small one is, quoted whole up to the few kilobytes a
// message quotes, in part beyond.
TEST(ClientOpsDispatch, FallbacksForUnknownAndUnparsableRequests)
{
    // The 300 elements are never closed, so this text is also malformed. Expecting 20021 and not
    // 20020 shows that the depth limit of 256 is met while reading, before the missing end tags
    // are noticed.
    std::string deep = "<Checkin version=\"1\" tx-id=\"7\">";
    for (int i = 0; i < 300; ++i)
        deep += "<p>";
    // 2u << 20 is 2097152 bytes, twice the 1048576 the expected message names, all in a single
    // attribute value.
    const std::string long_attr =
        "<Checkin version=\"1\" tx-id=\"8\" a=\"" + std::string(2u << 20, 'a') + "\"/>";
    // Just over 3000 bytes and cut off before its end tags: long, yet still short enough to be
    // quoted whole.
    const std::string quoted = "<Checkin version=\"1\" tx-id=\"9\"><path>" + std::string(3000, 'q');
    // An end tag cannot carry attributes, so this does not parse. The only transaction id stands
    // behind 200000 bytes, far past the part a message quotes; expecting "10" shows that the
    // search for it covers the whole request and not just the quoted start.
    const std::string quoted_in_part = "<Checkin><path>" + std::string(200000, 'q') + "</path tx-id=\"10\">";
    struct Case {
        const char *what;
        std::string request;
        std::string tx_id;
        std::string message; // expected prefix
        int status;
    };
    // Names are matched with their case, so "checkin" is unknown. A transaction id whose closing
    // quote is missing is not taken, and the reply then carries an empty one. The case quoted
    // whole includes the closing quote and full stop in its expected text, so a cut quotation
    // would fail it.
    const Case cases[] = {
        {"wrong case", client_request_xml("checkin", "9"), "9", "Unrecognized IPC: \"checkin\".\n", 20020},
        {"unknown without tx-id", client_request_xml("NoSuchOp", ""), "", "Unrecognized IPC: \"NoSuchOp\"", 20020},
        {"unparsable with tx-id", "<Checkin version=\"1\" tx-id=\"42\"><path>", "42", "Parse error in \"<Checkin",
         20020},
        {"tx-id and one quote", "<Checkin tx-id=\"42><", "", "Parse error in", 20020},
        {"empty text", "", "", "Parse error in \"\"", 20020},
        {"no root element", "<?xml version=\"1.0\"?><!-- nothing -->", "", "Parse error in", 20020},
        {"nested too deep", deep, "7", "The request is refused: its elements nest deeper than 256 levels.\n", 20021},
        {"a long attribute", long_attr, "8", "The request is refused: it holds more than 1048576 bytes", 20021},
        {"unparsable, quoted whole", quoted, "9", "Parse error in \"" + quoted + "\".\n", 20020},
        {"unparsable, quoted in part", quoted_in_part, "10", "Parse error in \"<Checkin><path>qqqq", 20020},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int status = -1;
        std::unique_ptr<TNAgent_AbstractOp> op = create(c.request, &status);
        ASSERT_NE(op, nullptr);
        EXPECT_EQ(status, 0);
        // Only the 20020 cases are tied to a class. For a request past a limit the test asks for
        // the status and the message, whichever object gives them.
        if (c.status == 20020) {
            ASSERT_NE(dynamic_cast<TNAgent_Unknown *>(op.get()), nullptr);
        }
        op->process_request();
        ClientReply r = reply_of(*op);
        ASSERT_TRUE(r.parsed);
        EXPECT_EQ(r.root, "XMLError");
        EXPECT_EQ(r.attr("tx-id"), c.tx_id);
        EXPECT_EQ(r.status(), c.status);
        EXPECT_EQ(op->get_status(), c.status); // what the caller reads too
        // Compares only as many characters as the expected prefix has; a message shorter than the
        // prefix also fails. The failure output is cut to 200 characters because some of these
        // requests run to megabytes.
        EXPECT_EQ(r.message.compare(0, c.message.size(), c.message), 0) << r.message.substr(0, 200);
    }
}

// A long request is quoted in part, its start and a mark that it was cut,
// whatever refuses it. One the reader cannot parse also says where and why
// the reader stopped, which the part quoted need not show. The reply stays
// short however long the request.
TEST(ClientOpsDispatch, ALongRequestIsQuotedInPart)
{
    // 2097152 line feeds. They make the requests long and also move the reader's line number,
    // which the second case below relies on.
    const std::string lines(2u << 20, '\n');
    const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    const std::string hijack = "<Hijack version=\"1\" tx-id=\"9\"><path>/v/a</path></Hijack>";
    struct Case {
        const char *what;
        std::string request;
        int status;
        std::string position; // the reader's, for a request it cannot parse
    };
    const Case cases[] = {
        {"whitespace in a CDATA section after the declaration", decl + "<![CDATA[" + lines + "]]>" + hijack,
         20020, "input line: 1 col: "},
        {"a second root after whitespace", decl + hijack + lines + hijack, 20020,
         "input line: " + std::to_string(lines.size() + 1) + " col: "},
        {"an unknown hijack treatment after whitespace",
         decl + "<Update version=\"1\" tx-id=\"9\">" + lines + "<update-flags hijack-treatment=\"bogus\"/></Update>",
         20021, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int status = -1;
        std::unique_ptr<TNAgent_AbstractOp> op = create(c.request, &status);
        ASSERT_NE(op, nullptr);
        op->process_request();
        ClientReply r = reply_of(*op);
        ASSERT_TRUE(r.parsed);
        EXPECT_EQ(r.status(), c.status);
        EXPECT_EQ(r.attr("tx-id"), "9");
        // The first 200 characters of each request include line feeds, so this also shows that
        // they survive being written into the reply and read back.
        const std::string quoted = "Parse error in \"" + c.request.substr(0, 200);
        EXPECT_EQ(r.message.compare(0, quoted.size(), quoted), 0) << r.message.substr(0, 200);
        EXPECT_NE(r.message.find(" more bytes]\".\n"), std::string::npos) << r.message.substr(0, 200);
        // An upper bound on the whole message, set against requests of over two million bytes.
        EXPECT_LT(r.message.size(), 8192u);
        if (!c.position.empty()) {
            // The reader's position, then its reason.
            const size_t at = r.message.find(c.position);
            // A missing position is carried over as npos, so both a missing position and a missing
            // line end fail at the one check below. The search for the line end starts only from a
            // position that was found.
            const size_t eol = at == std::string::npos ? at : r.message.find('\n', at);
            EXPECT_NE(eol, std::string::npos) << r.message.substr(r.message.size() > 300 ? r.message.size() - 300 : 0);
            if (eol != std::string::npos) {
                // At least two more characters must follow the line end, so a lone trailing line
                // feed does not pass as a reason.
                EXPECT_GT(r.message.size(), eol + 2) << r.message.substr(at);
            }
        }
    }
}

// The output starts as "keep" to tell an untouched value from one set to empty. A value that is
// absent, unquoted or lacks its closing quote leaves the output alone, while tx-id="" sets it to
// the empty string. Spaces around the equals sign, and inside the value, are accepted.
TEST(ClientOpsDispatch, GuessesTheTransactionId)
{
    struct Case {
        const char *text;
        const char *want;
    };
    const Case cases[] = {
        {"<A tx-id=\"42\"", "42"}, {"<A x=\"1\" tx-id = \"a b\" y=\"2\"", "a b"},
        {"<A tx-id=\"42", "keep"}, {"<A tx-id=42", "keep"},
        {"<A id=\"1\"", "keep"},   {"<A tx-id=\"\"", ""},
    };
    for (const Case &c : cases) {
        std::string out = "keep";
        TNAgent_Unknown::guess_tx_id(c.text, out);
        EXPECT_EQ(out, c.want) << c.text;
    }
}

// A request the reply quotes back, with bytes that are no UTF-8 or no XML
// characters: the reply is still made and read.
TEST(ClientOpsDispatch, RepliesQuotingBadBytesStillEncode)
{
    // Holds four kinds of bad bytes: FF, which never occurs in UTF-8; 01, which is UTF-8 but no
    // XML character; C3, whose second byte is replaced by "("; and ED A0 80, an encoded surrogate.
    // The end tag is cut short as well, so the text would not parse even with the bytes repaired.
    const std::string bad = "<Checkin tx-id=\"4\xff\x01\" version=\"1\">\xc3(\xed\xa0\x80</Checkin";
    {
        // Made directly, so that the status handed in can be told from the 20020 that the same
        // text gets through create() in the next block.
        TNAgent_XMLError op(bad, 20057, nullptr);
        op.process_request();
        ClientReply r = reply_of(op);
        ASSERT_TRUE(r.parsed);
        EXPECT_EQ(r.root, "XMLError");
        EXPECT_EQ(r.status(), 20057);
        // FF and 01 each become one U+FFFD, written EF BF BD, and the "4" before them is kept.
        EXPECT_EQ(r.attr("tx-id"), "4\xEF\xBF\xBD\xEF\xBF\xBD");
        EXPECT_NE(r.message.find("Parse error in \"<Checkin"), std::string::npos);
        // Only the lone C3 is replaced; the "(" after it is an ordinary character and has to stay.
        EXPECT_NE(r.message.find("\xEF\xBF\xBD("), std::string::npos);
    }
    {
        int status = -1;
        std::unique_ptr<TNAgent_AbstractOp> op = create(bad, &status);
        ASSERT_NE(op, nullptr);
        op->process_request();
        ClientReply r = reply_of(*op);
        ASSERT_TRUE(r.parsed);
        EXPECT_EQ(r.status(), 20020);
        EXPECT_EQ(r.attr("tx-id"), "4\xEF\xBF\xBD\xEF\xBF\xBD");
    }
    {
        // The static reply is made without any operation object, so its root is "Unknown" and the
        // message is the caller's text, repaired in the same way.
        std::string out;
        TNAgent_AbstractOp::get_error_response(out, 20021, bad);
        ClientReply r = client_parse_reply(out);
        ASSERT_TRUE(r.parsed) << out;
        EXPECT_EQ(r.root, "Unknown");
        EXPECT_EQ(r.status(), 20021);
        EXPECT_NE(r.message.find("<Checkin tx-id=\"4\xEF\xBF\xBD"), std::string::npos);
    }
}

TEST(ClientOpsDispatch, FactoryErrorReply)
{
    const TNAgent_Op_Factory *f = TNAgent_Ops::factory();
    ASSERT_NE(f, nullptr);
    // Compares function addresses: the factory's entries must be the very functions the rest of
    // the agent calls, not wrappers that could drift apart from them.
    EXPECT_EQ(f->create, &TNAgent_Ops::create);
    EXPECT_EQ(f->perform_endview, &TNAgent_Endview::forced_endview);
    struct Case {
        std::string message;
        bool has_message;
    };
    // The markup in "<Bad/>" has to come back as plain text, so it must be escaped on the way out.
    // An empty message yields a reply with no message at all, which a client can tell from one
    // that is present but empty.
    for (const Case &c : {Case{"<Bad/>", true}, Case{"", false}}) {
        ClientReply r = client_parse_reply(f->error_response(20021, c.message));
        ASSERT_TRUE(r.parsed);
        EXPECT_EQ(r.root, "Unknown");
        EXPECT_EQ(r.status(), 20021);
        EXPECT_EQ(r.attr("tx-id"), "");
        EXPECT_EQ(r.has_message(), c.has_message);
        EXPECT_EQ(r.message, c.message);
    }
}

// Whether a request ends the server session is read where the request
// arrives, from the root element's name alone: past the prolog, exactly
// "EndView" or "Disconnect"; text that is no document start ends nothing.
TEST(ClientOpsDispatch, RequestsThatEndTheSession)
{
    const TNAgent_Op_Factory *f = TNAgent_Ops::factory();
    ASSERT_NE(f->ends_session, nullptr);
    struct Case {
        std::string text;
        std::string root;
        bool ends;
    };
    // A byte order mark, the declaration, comments and a document type are passed over to reach
    // the root. Only the first element counts, so an EndView inside a Checkout ends nothing. Where
    // the prolog is unfinished, or other text comes first, the name is empty.
    const Case cases[] = {
        {"<EndView version=\"1\" tx-id=\"1\"/>", "EndView", true},
        {"<Disconnect/>", "Disconnect", true},
        {"\xEF\xBB\xBF<?xml version=\"1.0\"?>\r\n<!-- why --><!DOCTYPE x>\n\t<Disconnect\n>", "Disconnect", true},
        {"<EndViewX/>", "EndViewX", false},
        {"<endview/>", "endview", false},
        {"<Checkout><EndView/></Checkout>", "Checkout", false},
        {"junk <EndView/>", "", false},
        {"<!-- <EndView/> unclosed", "", false},
        {"<?xml version=\"1.0\"", "", false},
        {"<", "", false},
        {"", "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // The name and the verdict are checked separately, because a name can be read correctly
        // and still not end the session, as with "EndViewX".
        EXPECT_EQ(TNAgent_Ops::root_name(c.text), c.root);
        EXPECT_EQ(f->ends_session(c.text), c.ends);
    }
}

// Where a request is read, only one that will end the session when it
// runs is taken as ending: well-formed, in a version served, with its
// transaction id, a Disconnect only while online and an EndView only of a
// served view (none here); a text longer than such a request needs is not
// parsed there.
TEST(ClientOpsDispatch, OnlyARequestThatWillEndTheSessionIsTakenAsEnding)
{
    const TNAgent_Op_Factory *f = TNAgent_Ops::factory();
    ASSERT_NE(f->will_end_session, nullptr);
    const std::string disconnect = "<Disconnect version=\"1\" tx-id=\"1\"/>";
    struct Case {
        const char *what;
        std::string text;
        bool online;
        bool ends;
    };
    // Most cases change one thing about the accepted Disconnect, so a failure points at a single
    // condition. White space after the root is legal XML, so the 71680 spaces leave the text
    // well-formed and only its length can be the ground for refusing it.
    const Case cases[] = {
        {"Disconnect online", disconnect, true, true},
        {"Disconnect offline", disconnect, false, false},
        {"cut short", "<Disconnect version=\"1\" tx-id=\"1\">", true, false},
        {"unsupported version", "<Disconnect version=\"2\" tx-id=\"1\"/>", true, false},
        {"no transaction id", "<Disconnect version=\"1\"/>", true, false},
        {"longer than an ending request", disconnect + std::string(70 * 1024, ' '), true, false},
        {"EndView without a served view", "<EndView version=\"1\" tx-id=\"1\"/>", true, false},
        {"another operation", "<Checkout version=\"1\" tx-id=\"1\"/>", true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The online state belongs to the server class and outlives a case, so each case sets it
        // before asking.
        TNAgent_Server::set_online(c.online ? 1 : 0);
        EXPECT_EQ(f->will_end_session(c.text), c.ends);
    }
    // Puts the state back for the tests that follow. The checks in the loop do not leave the
    // function when they fail, so this line is reached in either case.
    TNAgent_Server::set_online(1);
}

// Every text the parser turns into an EndView or a Disconnect is told as
// ending the session where it is read: one that is not would wait, unheld,
// for a worker a stalled server keeps busy.
TEST(ClientOpsDispatch, EveryEndingRequestIsToldAsOne)
{
    const TNAgent_Op_Factory *f = TNAgent_Ops::factory();
    // The text in UTF-16, little or big endian, with or without its mark.
    const auto utf16 = [](const std::string &ascii, bool little, bool mark) {
        // Starts with the byte order mark for the chosen order, or with nothing, which leaves a
        // reader to recognise the encoding from the first characters.
        std::string t = mark ? (little ? "\xFF\xFE" : "\xFE\xFF") : "";
        // Works for ASCII only, where the other byte of each unit is zero: "<" becomes 3C 00 in
        // little endian and 00 3C in big endian. The result holds zero bytes, so it must stay a
        // std::string and never pass through a C string.
        for (char ch : ascii) {
            t += little ? ch : '\0';
            t += little ? '\0' : ch;
        }
        return t;
    };
    const std::string endview = "<?xml version=\"1.0\"?><!-- x --><EndView version=\"1\" tx-id=\"1\"/>";
    // A prefix or a default namespace and each UTF-16 form must not hide an ending request. The
    // Checkout in UTF-16 is the counter-case, so that treating all such text as ending would fail.
    const std::string texts[] = {
        "<EndView version=\"1\" tx-id=\"1\"/>",
        "<a:EndView xmlns:a=\"urn:x\" version=\"1\" tx-id=\"1\"/>",
        "<Disconnect xmlns=\"urn:x\" version=\"1\" tx-id=\"1\"/>",
        utf16(endview, true, true),
        utf16(endview, false, true),
        utf16("<Disconnect version=\"1\" tx-id=\"1\"/>", true, false),
        utf16("<Checkout version=\"1\" tx-id=\"1\"/>", true, true),
    };
    for (const std::string &text : texts) {
        SCOPED_TRACE(text);
        int status = -1;
        std::unique_ptr<TNAgent_AbstractOp> op = create(text, &status);
        std::string name;
        if (op)
            op->get_request_name(name);
        // The expected answer is taken from the operation that parsing the text produced, not
        // written into the table. The quick reading of the root name and the full parser are
        // thereby held to the same verdict; if no operation is made, the name stays empty and the
        // text must not count as ending.
        const bool ending = name == "EndView" || name == "Disconnect";
        EXPECT_EQ(f->ends_session(text), ending) << "parsed as \"" << name << "\"";
    }
}

// The version rule over every row's supported version, and the
// transaction id each row requires.
TEST(ClientOpsValidation, VersionAndTransactionId)
{
    size_t count = 0;
    const TNAgent_Op_Row *table = TNAgent_Ops::table(&count);
    for (size_t i = 0; i < count; i++) {
        const TNAgent_Op_Row &row = table[i];
        SCOPED_TRACE(row.name);
        // Takes the whole number at the front of the row's version text. For a row with "1.0" this
        // gives 1, and the cases below then try "1", "1.9" and "2".
        const int supported = std::atoi(row.version);
        struct Case {
            std::string version;
            std::string tx;
            int status;
        };
        // Only a greater whole number is refused as unsupported: the part after the point is
        // ignored, and neither "abc" nor "-2" counts as greater. An empty version is a malformed
        // request, 20021, and not an unsupported one. 4294967297 is 2 to the power 32 plus 1,
        // which would become 1 if cut to 32 bits. The last case depends on whether the row demands
        // a transaction id.
        const std::vector<Case> cases = {
            {row.version, "3", 0},
            {std::to_string(supported), "3", 0},
            {std::to_string(supported) + ".9", "3", 0},
            {std::to_string(supported + 1), "3", 20024},
            {"abc", "3", 0},
            {"4294967297", "3", 20024}, // not wrapped round to 1
            {"-2", "3", 0},
            {"", "3", 20021},
            {row.version, "", row.tx_id_required ? 20021 : 0},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE("version \"" + c.version + "\" tx-id \"" + c.tx + "\"");
            const std::string request = client_request_xml(row.name, c.tx, "", c.version);
            Probe op(request, row.version);
            QvXmlElem *root = op.parse_validate_request(row.tx_id_required);
            EXPECT_EQ(op.get_status(), c.status);
            // The root comes back exactly when the request was accepted, so callers may take a
            // null as the sign of failure and read the status for the cause.
            EXPECT_EQ(root != nullptr, c.status == 0);
            // Compared whole, so a refused version or a missing transaction id quotes the request
            // just as malformed text does and adds nothing to it.
            EXPECT_EQ(op.get_status_message(),
                      c.status != 0 ? "Parse error in \"" + request + "\".\n" : std::string());
        }
    }
    // The named cases.
    struct Named {
        const char *name;
        const char *version;
        int status;
    };
    // Written with fixed numbers, unlike the loop above, which derives its cases from the table
    // and would follow a wrong entry there. Version 2 passes for Uncheckout and is refused for
    // Checkin, so the limit belongs to each operation.
    for (const Named &n : {Named{"SetConfigSpec", "1.0", 0}, Named{"Uncheckout", "2", 0},
                           Named{"Uncheckout", "3", 20024}, Named{"Checkin", "2", 20024}}) {
        Probe op(client_request_xml(n.name, "1", "", n.version),
                 TNAgent_Ops::find(n.name)->version);
        op.parse_validate_request(true);
        EXPECT_EQ(op.get_status(), n.status) << n.name << " " << n.version;
    }
}

TEST(ClientOpsValidation, ReplyShape)
{
    Probe op(client_request_xml("Checkin", "77"), "1");
    ASSERT_NE(op.parse_validate_request(true), nullptr);
    ClientReply r = reply_of(op);
    ASSERT_TRUE(r.parsed);
    EXPECT_EQ(r.root, "Checkin");
    EXPECT_EQ(r.attr("tx-id"), "77");
    EXPECT_EQ(r.status(), 0);
    EXPECT_FALSE(r.has_message());
    EXPECT_TRUE(r.children.empty());

    // The line feeds, markup characters and quotes must survive the escaping and the reading back.
    // The same operation answers a second time here, so a reply has to reflect the status at the
    // time it is made.
    op.set_status(20001, "first\nsecond <&> \"q\"\n");
    r = reply_of(op);
    EXPECT_EQ(r.status(), 20001);
    EXPECT_TRUE(r.has_message());
    EXPECT_EQ(r.message, "first\nsecond <&> \"q\"\n");

    // A failed parse still answers under the operation's own root, with the
    // transaction id read so far.
    Probe bad(client_request_xml("Checkin", "", "", "7"), "1");
    // This request has two faults, a version that is too high and an empty transaction id that is
    // required. The 20024 below shows that the version is judged first.
    EXPECT_EQ(bad.parse_validate_request(true), nullptr);
    r = reply_of(bad);
    EXPECT_EQ(r.root, "Checkin");
    EXPECT_EQ(r.attr("tx-id"), "");
    EXPECT_EQ(r.status(), 20024);
}

// StartView and MkView answer without a transaction id, also when they fail.
TEST(ClientOpsValidation, ViewRepliesCarryNoTransactionId)
{
    for (const char *name : {"StartView", "MkView"}) {
        SCOPED_TRACE(name);
        int status = -1;
        // The version is refused, or the missing storage is, before any
        // view is touched.
        std::unique_ptr<TNAgent_AbstractOp> op =
            create(client_request_xml(name, "8", "", "9"), &status);
        ASSERT_NE(op, nullptr);
        op->process_request();
        EXPECT_NE(op->get_status(), 0);
        ClientReply r = reply_of(*op);
        ASSERT_TRUE(r.parsed);
        EXPECT_EQ(r.root, name);
        // Counts the attribute itself, because one that is present with an empty value would be
        // wrong here too.
        EXPECT_EQ(r.attrs.count("tx-id"), 0u);
        EXPECT_EQ(r.status(), op->get_status());
    }
}

// Lists under "namespace-modified" (or the root) and the path.
TEST(ClientOpsValidation, ListsAndPaths)
{
    struct Case {
        const char *what;
        std::string inner;
        // When true, the path inside the namespace element becomes the operation's path. When
        // false, the operation already has one and the element's path must agree with it.
        bool path_is_ops_path;
        int status;
        std::string path;
        std::vector<std::string> rules, removed, added;
    };
    // Written with backslashes, while the cases expect "/vobs/alpha/src": paths are normalised
    // before they are stored or compared.
    const std::string path = "<path>\\vobs\\alpha\\src</path>";
    // Load rules are paths and have their backslashes turned, but a leaf keeps its text, and one
    // holding either kind of slash is refused. That check comes after the lists are read, so "c"
    // is still there beside the bad "a\b". A wrong tag, an empty item or a missing required list
    // stops the reading at once: "x" stays, the later "z" is not taken and the following list
    // remains empty.
    const std::vector<Case> cases = {
        {"all lists",
         "<namespace-modified>" + path +
             "<removed-load-rules><path>\\vobs\\alpha</path><path>/vobs/beta</path></"
             "removed-load-rules>"
             "<removed-leaves><leaf>a\\b</leaf></removed-leaves>"
             "<new-leaves><leaf>c</leaf></new-leaves></namespace-modified>",
         true,
         20021,
         "/vobs/alpha/src",
         {"/vobs/alpha", "/vobs/beta"},
         {"a\\b"},
         {"c"}},
        {"lists read, names clean",
         "<namespace-modified>" + path +
             "<removed-leaves><leaf>x</leaf></removed-leaves>"
             "<new-leaves><leaf>y</leaf><leaf>z</leaf></new-leaves></namespace-modified>",
         true,
         0,
         "/vobs/alpha/src",
         {},
         {"x"},
         {"y", "z"}},
        {"slash in a new leaf",
         "<namespace-modified>" + path +
             "<new-leaves><leaf>y/z</leaf></new-leaves></namespace-modified>",
         true,
         20021,
         "/vobs/alpha/src",
         {},
         {},
         {"y/z"}},
        {"wrong item tag",
         "<namespace-modified>" + path +
             "<removed-leaves><leaf>x</leaf><name>y</name><leaf>z</leaf></removed-leaves>"
             "<new-leaves><leaf>n</leaf></new-leaves></namespace-modified>",
         true,
         20021,
         "/vobs/alpha/src",
         {},
         {"x"},
         {}},
        {"empty item",
         "<namespace-modified>" + path +
             "<new-leaves><leaf>a</leaf><leaf></leaf></new-leaves></namespace-modified>",
         true,
         20021,
         "/vobs/alpha/src",
         {},
         {},
         {"a"}},
        {"missing list required",
         "<namespace-modified>" + path +
             "<new-leaves><leaf>a</leaf></new-leaves></namespace-modified>",
         true,
         20021,
         "/vobs/alpha/src",
         {},
         {},
         {}},
        {"path mismatch",
         "<namespace-modified><path>/vobs/alpha/other</path></namespace-modified>",
         false,
         20021,
         "/vobs/alpha/src",
         {},
         {},
         {}},
        {"path matches",
         "<namespace-modified>" + path + "</namespace-modified>",
         false,
         0,
         "/vobs/alpha/src",
         {},
         {},
         {}},
        {"no path", "<namespace-modified></namespace-modified>", true, 20021, "", {}, {}, {}},
        {"no namespace element", "", true, 20021, "", {}, {}, {}},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string request = client_request_xml("Checkin", "1", c.inner);
        Probe op(request, "1");
        QvXmlElem *root = op.parse_validate_request(true);
        ASSERT_NE(root, nullptr);
        if (!c.path_is_ops_path)
            op.set_path("/vobs/alpha/src");
        // Only the "missing list required" case requires removed leaves.
        op.parse_namespace_items(root, true, c.path_is_ops_path, false,
                                 std::string(c.what) == "missing list required", false);
        EXPECT_EQ(op.get_status(), c.status);
        EXPECT_EQ(op.get_path(), c.path);
        EXPECT_EQ(op.get_removed_load_rules(), c.rules);
        EXPECT_EQ(op.get_removed_leaves(), c.removed);
        EXPECT_EQ(op.get_new_leaves(), c.added);
        if (c.status != 0) {
            // Searched for and not compared whole, since a line naming the particular fault may
            // stand before the quotation.
            EXPECT_NE(op.get_status_message().find("Parse error in \"" + request + "\".\n"),
                      std::string::npos)
                << op.get_status_message();
        }
    }

    // A required path that is absent or empty names the element too.
    for (const char *inner : {"", "<path></path>"}) {
        const std::string request = client_request_xml("Checkin", "1", inner);
        Probe op(request, "1");
        op.parse_m_path(op.parse_validate_request(true), true);
        EXPECT_EQ(op.get_status(), 20021);
        EXPECT_EQ(op.get_status_message(),
                  "\"path\" not found in XML request.\nParse error in \"" + request + "\".\n");
    }
    // The second argument says whether the path is required; without that demand, its absence
    // leaves neither a status nor a message.
    Probe optional(client_request_xml("Checkin", "1"), "1");
    optional.parse_m_path(optional.parse_validate_request(true), false);
    EXPECT_EQ(optional.get_status(), 0);
    EXPECT_EQ(optional.get_status_message(), "");
}

// Without a served view the path functions fail instead of acting on a
// path outside any view.
TEST(ClientOpsValidation, NoViewNoPath)
{
    // Reading the path from the request needs no view and succeeds. Only the calls that place the
    // path under a view root, or need the view's driver, fail, and the full path stays empty so
    // that nothing can act on it.
    Probe op(client_request_xml("Checkin", "1", "<path>/vobs/alpha/x</path>"), "1");
    op.parse_m_path(op.parse_validate_request(true), true);
    ASSERT_EQ(op.get_status(), 0);
    EXPECT_EQ(op.divide_path(), 20031);
    EXPECT_EQ(op.get_ioctl(), 20031);
    EXPECT_EQ(op.get_obj_full_path(), "");
    EXPECT_NE(op.get_status_message().find("View information not found."), std::string::npos);
}

TEST(ClientOpsTexts, PasswordsMaskedInTraces)
{
    struct Case {
        const char *in;
        const char *out;
    };
    // The mask has a fixed length and so does not give away the password's. Tags with attributes
    // are recognised, and so is markup already escaped inside a quoted request. If the end tag is
    // missing, everything to the end is masked. An element whose name merely begins with
    // "password" is left alone, as is the bare word in other text.
    const Case cases[] = {
        {"<server><password>s3cret</password><username>u</username></server>",
         "<server><password>***</password><username>u</username></server>"},
        {"<proxy-password a=\"1\">p&amp;w</proxy-password><password/>",
         "<proxy-password a=\"1\">***</proxy-password><password/>"},
        {"Parse error in \"&lt;password&gt;top&lt;/password&gt;\"",
         "Parse error in \"&lt;password&gt;***&lt;/password&gt;\""},
        {"<password>cut", "<password>***"},
        {"<passwordhint>visible</passwordhint><password-x>v</password-x>",
         "<passwordhint>visible</passwordhint><password-x>v</password-x>"},
        {"<a>password</a>", "<a>password</a>"},
        {"<password>1</password><password>2</password>",
         "<password>***</password><password>***</password>"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(TNAgent_AbstractOp::mask_passwords(c.in), c.out) << c.in;
}

// The traces of a request and its reply never show a password, also where
// the reply quotes the request back.
class ClientOpsTraces : public korvid_test::SandboxTest
{
  protected:
    // Switches tracing off even when a failed assertion has left the test early, and does so
    // before the base class tears down its sandbox.
    void TearDown() override
    {
        trace_configure(nullptr, 0);
        SandboxTest::TearDown();
    }
};

TEST_F(ClientOpsTraces, PasswordsNeverTraced)
{
    // Tracing has to be on before the first operation is created, because the request is traced as
    // it arrives.
    trace_configure("*", 5);
    trace_file_init("clientops", 1);
    const std::string requests[] = {
        // Parsed: traced as it arrives.
        "<NoSuchOp tx-id=\"1\" version=\"1\"><server><password>s3cret</password>"
        "<proxy-password>pr0xy</proxy-password></server></NoSuchOp>",
        // Unparsable: quoted back in the reply's message.
        "<NoSuchOp tx-id=\"2\"><password>s3cret</password><proxy-password>pr0xy</proxy-password>",
    };
    for (const std::string &request : requests) {
        int status = -1;
        std::unique_ptr<TNAgent_AbstractOp> op = create(request, &status);
        ASSERT_NE(op, nullptr);
        op->process_request();
        ClientReply r = reply_of(*op);
        ASSERT_TRUE(r.parsed);
    }
    std::string out;
    // The reply made without an operation is traced as well, so it is given the request that holds
    // both passwords.
    TNAgent_AbstractOp::get_error_response(out, 20021, requests[1]);
    ASSERT_NE(out.find("s3cret"), std::string::npos); // the client's own text comes back to it
    // Closed before the file is read, so that the search below sees everything that was written.
    trace_close();
    const std::string trace = korvid_test::read_file(trace_file_path());
    // These two must hold before the searches for the passwords mean anything: an empty trace
    // would pass them too. The masked text looked for at the end shows that the requests were
    // traced with the passwords replaced, not left out altogether.
    ASSERT_NE(trace.find("Parsing"), std::string::npos);
    ASSERT_NE(trace.find("Returning response"), std::string::npos);
    EXPECT_EQ(trace.find("s3cret"), std::string::npos);
    EXPECT_EQ(trace.find("pr0xy"), std::string::npos);
    EXPECT_NE(trace.find("***"), std::string::npos);
}

TEST(ClientOpsTexts, RepairUtf8)
{
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    };
    // Bytes that begin a valid sequence and are then cut off share one replacement, so E2 82
    // before "x" gives one. Bytes that cannot belong together get one each, so the overlong E0 80
    // AF gives three. U+FFFE and U+FFFF are proper UTF-8 but no XML characters and are replaced,
    // while U+FFFD stays as it is. The string with a zero byte needs its length given, and the
    // split literal keeps "b" from being read as a further hex digit.
    const Case cases[] = {
        {"plain \t\r\n text", "plain \t\r\n text"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a" + R + "b"},
        {"\xC3", R},                         // cut short
        {"\xC0\xAF", R + R},                 // overlong
        {"\xE0\x80\xAF", R + R + R},         // overlong, three bytes
        {"\xED\xA0\x80", R + R + R},         // surrogate
        {"\xF4\x90\x80\x80", R + R + R + R}, // past U+10FFFF
        {"\xE2\x82"
         "x",
         R + "x"}, // one replacement per cut sequence
        {std::string("a\0b\x01\x7F", 5), "a" + R + "b" + R + "\x7F"},
        {"\xEF\xBF\xBE\xEF\xBF\xBF\xEF\xBF\xBD", R + R + R},
    };
    for (const Case &c : cases)
        EXPECT_EQ(TNAgent_Util::repair_utf8(c.in), c.out);
}

} // namespace
