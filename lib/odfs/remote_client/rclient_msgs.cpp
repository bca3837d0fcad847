// Catalogue of the remote client (catalogue "rclient", module "client_lib").
#include "odfs/remote_client/rclient_msgs.h"

namespace {
// Keeps the remote client's message texts and their numbers in two parallel arrays: the text in
// row i has the number ids[i]. The table joins both with the catalogue and module names, and the
// accessor below hands out its address. The texts are printf-style formats, so the order and types
// of the conversions in a row must fit the arguments passed with that message.
const char *const fmts[] = {
    "Error \"%d\" (%s) setting option %d.\n",
    "Error executing request %d (%s).\n",
    "Authorization failure, check username and password.\n",
    "Not found.\n",
    "Error adding form fields to POST request.\n",
    "VOB family oid not found for \"%s\".\n",
    "VOB replica oid not found for \"%s\".\n",
    "Invalid VOB OID %s.\n",
    "VOB storage not found for \"%s\".\n",
    "Unable to complete RPC to WAN server.",
    "WAN RPC \"%s\" failed : WAN status code %d, status code %d, message \"%s\".",
    "Unable to establish new WAN session using cached credentials.\n",
    "Status code from RPC = %d",
    "Error in SSL configuration = %d (%s).\n",
    "The reply to \"%s\" ended after %d parts, before its end.\n",
    "The reply to \"%s\" has no status part.\n",
    "The update stream ended after %d objects without its trailer.\n",
    "The connection was closed by the server before the reply was complete (%s).\n",
    "Transfer cancelled: the view is ending or the agent is leaving the server.\n",
    "A reply part of %ld bytes exceeds the %ld bytes the agent holds of one part.\n",
    "The cleartext announces %lld bytes; the version's size allows %s%lld.\n",
};
const uint16_t ids[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21};
// Stops the build when a text is added without a number or the reverse. It compares the counts
// only, so a new row must take the same position in both arrays.
static_assert(sizeof fmts / sizeof fmts[0] == sizeof ids / sizeof ids[0], "one id a row");
const imsg_msg_table table = {"rclient", "client_lib",
                              IMSG_COUNT_SET(sizeof ids / sizeof ids[0], 1), fmts, ids};
} // namespace

extern "C" const imsg_msg_table *_rclient_client_msg_table_adr(void)
{
    return &table;
}
