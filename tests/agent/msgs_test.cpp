// The agent's catalogues and banners.
#include <gtest/gtest.h>

#include <regex>

#include "odfs/tarn_agent/TNAgent_Version.h"
#include "odfs/tarn_agent/TNAgent_msgs.h"

namespace {

// A row is a position in the table and an id is the number stored for it. Code that takes one for
// the other goes wrong as soon as an id is left out.
TEST(AgentMsgs, CataloguesCountsSetsAndJumpingIds)
{
    const imsg_msg_table *bin = _tna_bin_bin_msg_table_adr();
    EXPECT_STREQ(bin->catalog, "bin_tarn_agent");
    EXPECT_STREQ(bin->subsystem, "tna_bin");
    EXPECT_EQ(IMSG_TABLE_ROWS(bin), 6);
    EXPECT_EQ(IMSG_TABLE_SET(bin), 1);
    EXPECT_STREQ(imsg_catalog_text(bin, 5), "Interrupted...exiting.\n");
    // No id is left out in this table up to its last row, so row 5 has id 6.
    EXPECT_EQ(bin->ids[5], 6);

    const imsg_msg_table *lib = _tna_lib_lib_msg_table_adr();
    EXPECT_STREQ(lib->catalog, "lib_tarn_agent");
    EXPECT_STREQ(lib->subsystem, "tna_lib");
    EXPECT_EQ(IMSG_TABLE_ROWS(lib), 133);
    EXPECT_EQ(IMSG_TABLE_SET(lib), 111);
    // Row, id and text where the ids jump over retired messages.
    struct {
        // The distance between row and id grows at each gap: row 15 has id 16, but row 16 has id
        // 18 because 17 is unused, and by row 124 the id is 132.
        int row;
        int id;
        const char *text;
    } rows[] = {
        {0, 1, "Error \"%d\" creating view storage directory \"%s\".\n"},
        {15, 16, "Error fetching cleartext for \"%s\".\n"},
        {16, 18, "Client is disconnected from the server.\n"},
        {46, 48, "Error caching element rules.\n"},
        {47, 50, "placeholder for message of set load rules fails TBD"},
        {66, 69, "Error accessing view database.\n"},
        {67, 73, "Failed to retried load scopes from cache.\n"},
        {73, 79, "tarn_agent is shutting down; no new requests can be processed.\n"},
        {74, 80, "A view update operation is already in progress.\n"},
        {75, 82, "Unable to unmount VOB \"%s\": %s.\n"},
        {88, 95, "Remounted VOB \"%s\" (to restore mounted state after unmount failure of "
                 "another VOB)\n"},
        {89, 97, "Internal error retrieving dbid for path '%s'"},
        {118, 126, "Invalid use of \"..\" in load rule \"%s\".\n"},
        {124, 132, "Unable to flush cached entry for oid:%s@replicauuid:%s: %s\n"},
        {TNA_LIB_DB_DAMAGED_AT_START, 135,
         "The view's database file \"%s/%s\" is damaged (%s): the view is served from what of the database can "
         "be read, and takes no changes.\n"},
    };
    // Both lookups go by row; the id is only compared.
    for (const auto &r : rows) {
        EXPECT_EQ(lib->ids[r.row], r.id) << r.row;
        EXPECT_STREQ(imsg_catalog_text(lib, r.row), r.text) << r.row;
    }
    // Ids only ever grow.
    for (int i = 1; i < TNA_LIB_ROWS; i++)
        EXPECT_GT(lib->ids[i], lib->ids[i - 1]) << i;
}

TEST(AgentMsgs, Banners)
{
    char buf[tna_banner_size];
    // The returned length leaves out the closing zero, as strlen does.
    int n = tarn_agent_sprint_verid(buf);
    EXPECT_EQ(n, static_cast<int>(strlen(buf)));
    // The day of the month may be padded with a blank, so " 7" and "17" both match. The newline
    // must end the text, since regex_match has to cover the whole buffer.
    const std::string date = R"(\((Mon|Tue|Wed|Thu|Fri|Sat|Sun) [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d \d{4}\)\n)";
    // The name's 10 characters and 24 blanks put the version at column 34, as do the 16 and 18 of
    // the library's banner below.
    EXPECT_TRUE(std::regex_match(buf, std::regex("tarn_agent {24}[^ ]+ " + date))) << buf;
    libkorvidtnagent_sprint_verid(buf);
    EXPECT_TRUE(std::regex_match(buf, std::regex("libkorvidtnagent {18}[^ ]+ " + date))) << buf;
}

} // namespace
