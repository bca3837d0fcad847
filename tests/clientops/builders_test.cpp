// The client simulator's requests for the operations that follow a client
// tool's server work, read by the operations themselves (no view): every
// document the builders make is one its operation accepts, and what a
// builder leaves out is refused.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "odfs/tarn_agent/TNAgent_AbstractOp.h"
#include "odfs/tarn_agent/TNAgent_Checkin.h"
#include "odfs/tarn_agent/TNAgent_Checkout.h"
#include "odfs/tarn_agent/TNAgent_Hijack.h"
#include "odfs/tarn_agent/TNAgent_InvalidateCheckouts.h"
#include "odfs/tarn_agent/TNAgent_MergeDirectory.h"
#include "odfs/tarn_agent/TNAgent_Mkelem.h"
#include "odfs/tarn_agent/TNAgent_Move.h"
#include "odfs/tarn_agent/TNAgent_Ops.h"
#include "odfs/tarn_agent/TNAgent_Uncheckout.h"
#include "sim/client_sim.h"

namespace {

namespace cs = korvid_sim;

// The two ids share a form, dotted hex groups with a colon-separated tail, but differ in value.
const char kOid[] = "4f3a2b10.8c1d11ef.9a02.00:1b:21:3c:4d:5e";
const char kUuid[] = "a1b2c3d4.11ef8c1d.8a01.00:1b:21:3c:4d:5f";

// Runs the parse of whatever operation the request makes; its status.
template <class Op>
int parse_as(TNAgent_AbstractOp *op)
{
    // No row of the table expects -1, so a request that creates an operation of another class
    // fails its row instead of passing unparsed.
    Op *typed = dynamic_cast<Op *>(op);
    if (!typed)
        return -1;
    // The verdict is read from the operation's status afterwards, and process_request is never
    // called, so a row tests the document alone.
    typed->parse_request();
    return typed->get_status();
}

TEST(ClientSimBuilders, EachRequestParsesAtItsOperation)
{
    // The field structs below keep the addresses of these vectors, so the vectors must outlive
    // each client_namespace_xml call.
    const std::vector<std::string> one = {"x.c"};
    const std::vector<std::string> two = {"x.c", "y.c"};
    // Gives moved a removed_load_rules list that is present but empty, where merge leaves the
    // field unset.
    const std::vector<std::string> none;
    const std::vector<std::string> rules = {"/alpha/src/x.c"};
    cs::ClientNamespaceFields rm;
    rm.path = "/alpha/src";
    rm.removed_leaves = &one;
    rm.removed_load_rules = &rules;
    // Copied once rm is filled, so the two differ in their leaves alone: one leaf parses with 0,
    // two give 20021.
    cs::ClientNamespaceFields rm_two = rm;
    rm_two.removed_leaves = &two;
    cs::ClientNamespaceFields merge;
    merge.path = "/alpha/src";
    cs::ClientNamespaceFields moved;
    moved.path = "/alpha/lib";
    moved.removed_load_rules = &none;
    moved.new_leaves = &one;
    cs::ClientMoveFields move;
    move.src_path = "/alpha/src";
    move.dst_path = "/alpha/lib";
    move.old_name = "x.c";
    move.new_name = "y.c";
    // The text is made here, so moved must be complete by now; a later change to it would not
    // reach the request.
    move.ns_xml = cs::client_namespace_xml(moved);
    // Taken after ns_xml is set: only dst_path differs from move, losing its leading slash, and
    // the status goes from 0 to 20021.
    cs::ClientMoveFields relative = move;
    relative.dst_path = "alpha/lib";
    const std::string inval = std::string(kOid) + "@" + kUuid;

    struct Case {
        const char *what;
        std::string xml;
        // An instantiation of parse_as, which lets one table hold operations of different classes.
        int (*parse)(TNAgent_AbstractOp *);
        int status;
    };
    // Each refused row is an accepted one with a single thing changed, so its 20021 points at that
    // change. Uncheckout, for example, passes when its path and its namespace element both say
    // /alpha/src, and is refused when the path alone becomes /alpha/lib.
    const Case cases[] = {
        {"checkin", cs::client_checkin_xml("1", "/alpha/src/x.c", kUuid, kOid), parse_as<TNAgent_Checkin>, 0},
        {"checkin without new oid", cs::client_checkin_xml("1", "/alpha/src/x.c", kUuid, ""),
         parse_as<TNAgent_Checkin>, 20021},
        {"checkout", cs::client_checkout_xml("1", "/alpha/src/x.c", kUuid, kOid), parse_as<TNAgent_Checkout>, 0},
        {"checkout without flags", cs::client_checkout_xml("1", "/alpha/src/x.c", kUuid, kOid, "", false),
         parse_as<TNAgent_Checkout>, 20021},
        {"hijack", cs::client_hijack_xml("1", "/alpha/src/x.c"), parse_as<TNAgent_Hijack>, 0},
        {"unhijack", cs::client_unhijack_xml("1", "/alpha/src/x.c"), parse_as<TNAgent_Unhijack>, 0},
        {"invalidate", cs::client_invalidatecheckouts_xml("1", {inval, inval}), parse_as<TNAgent_InvalidateCheckouts>,
         0},
        {"invalidate, no items", cs::client_invalidatecheckouts_xml("1", {}), parse_as<TNAgent_InvalidateCheckouts>,
         20021},
        {"mkelem", cs::client_mkelem_xml("1", "/alpha/src/x.c", kUuid, kOid), parse_as<TNAgent_Mkelem>, 0},
        {"mkelem without flags", cs::client_mkelem_xml("1", "/alpha/src/x.c", kUuid, kOid, "", false),
         parse_as<TNAgent_Mkelem>, 20021},
        {"move", cs::client_move_xml("1", move), parse_as<TNAgent_Move>, 0},
        {"move to a relative directory", cs::client_move_xml("1", relative), parse_as<TNAgent_Move>, 20021},
        {"rmname", cs::client_rmname_xml("1", cs::client_namespace_xml(rm)), parse_as<TNAgent_Rmname>, 0},
        {"rmname of two leaves", cs::client_rmname_xml("1", cs::client_namespace_xml(rm_two)),
         parse_as<TNAgent_Rmname>, 20021},
        {"merge", cs::client_mergedirectory_xml("1", cs::client_namespace_xml(merge)),
         parse_as<TNAgent_MergeDirectory>, 0},
        {"merge without its namespace element", cs::client_mergedirectory_xml("1", ""),
         parse_as<TNAgent_MergeDirectory>, 20021},
        {"uncheckout", cs::client_uncheckout_xml("1", "/alpha/src", cs::client_namespace_xml(merge)),
         parse_as<TNAgent_Uncheckout>, 0},
        {"uncheckout of another path", cs::client_uncheckout_xml("1", "/alpha/lib", cs::client_namespace_xml(merge)),
         parse_as<TNAgent_Uncheckout>, 20021},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": " + c.xml);
        // Starts as a failure, so the check for 0 below passes only if create has set it.
        int status = -1;
        std::unique_ptr<TNAgent_AbstractOp> op(TNAgent_Ops::create(c.xml, "/nonexistent/clientops/stg", &status));
        // Fatal, since the lines below dereference op. Refused documents must get through creation
        // too: their 20021 has to come from the parse.
        ASSERT_NE(op, nullptr);
        ASSERT_EQ(status, 0);
        // Not fatal, so one wrong status does not keep the remaining rows from running.
        EXPECT_EQ(c.parse(op.get()), c.status) << op->get_status_message();
    }
}

} // namespace
