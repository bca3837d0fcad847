// Cleartext fetch against the simulated server: the contents streamed to the
// file block by block, empty and missing contents, bad lengths, a failing
// status, a large body compared byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "odfs/remote_client/get_cleartext.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "remote_client/rclient2_test_util.h"

using korvid_sim::RemoteFaults;
using korvid_sim::RemotePart;
using korvid_sim::RemoteReply;
using korvid_sim::RemoteRequest;
using rclient_test::file_exists;
using rclient_test::for_every_split;

namespace {

// Get_ClearText runs against a simulated server, and three separate results are checked: the code
// run() returns, the agent status from check_rpc_status() and the command's write error. The
// fixture logs in first; serve() then installs the reply and fetch() runs one command into a fresh
// output file. Faults set on the simulator before the fetch shape how that reply arrives. Because
// run() can return 0 for a fetch that stored nothing, a test must look at the result that carries
// its failure and at whether the file exists.
const char url_path[] = "/cltxt/0123456789abcdef0123456789abcdef/fedcba9876543210fedcba9876543210/t";

// The contents travel as a single part under the Content-ID SyncElemData; the reply's status keeps
// its default, which the command reads as success.
RemoteReply contents_reply(const std::string &bytes)
{
    RemoteReply reply;
    reply.parts.push_back({{{"Content-ID", "SyncElemData"}}, bytes});
    return reply;
}

class Cleartext : public rclient_test::RemoteTest {
protected:
    void SetUp() override
    {
        RemoteTest::SetUp();
        ASSERT_EQ(login(), 0);
        out = path("out.ct");
    }
    void serve(const RemoteReply &reply)
    {
        // The handler holds its own copy of the reply, because callers pass temporaries such as
        // contents_reply("abc") that are gone before the request arrives.
        sim.set_get_handler("/cltxt/", [reply](const RemoteRequest &) { return reply; });
    }
    // Runs a fetch into out (removed first); the command status.
    int fetch(bool *write_error = nullptr, int *agent_status = nullptr)
    {
        // A file left by an earlier fetch could satisfy the checks of the next one. Removing a
        // path that does not exist merely fails, so the first fetch needs no special case.
        std::remove(out.c_str());
        Get_ClearText cmd(url_path, out);
        int rc = cmd.run();
        if (write_error)
            *write_error = cmd.get_write_error();
        if (agent_status) {
            std::string message;
            int status = 0;
            *agent_status = cmd.check_rpc_status(nullptr, message, status);
        }
        return rc;
    }
    std::string out;
};

TEST_F(Cleartext, GetsTheUrlBelowTheServerAndWritesTheContents)
{
    // The explicit length keeps the final NUL: nine characters and the NUL make ten bytes, where
    // the plain constructor would stop at nine.
    std::string bytes("ten bytes\0", 10);
    RemoteReply reply = contents_reply(bytes);
    serve(reply);
    for_every_split(sim, reply, [&] {
        // Both results start at a value the checks below reject, so a fetch that left them
        // untouched would fail.
        bool write_error = true;
        int agent = -1;
        ASSERT_EQ(fetch(&write_error, &agent), 0);
        EXPECT_FALSE(write_error);
        EXPECT_EQ(agent, 0);
        EXPECT_EQ(korvid_test::read_file(out), bytes);
    });
    RemoteRequest req = sim.requests().back();
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.path, sim.base_path() + url_path);
    EXPECT_EQ(req.cookie("JSESSIONID"), session()->get_jsessionid());
}

TEST_F(Cleartext, TenBytesArrivingInThreeBlocksAfterTheHeaders)
{
    std::string bytes = "0123456789";
    RemoteReply reply = contents_reply(bytes);
    serve(reply);
    // The contents are located by their distance from the end. With a 300-byte encoding that has
    // them at 240, the tail is 60 bytes; a body size of 200 then gives body_at 140 and a split at
    // 144, after "0123".
    std::string body = korvid_sim::remote_sim_encode(reply, "x", RemoteFaults());
    // Headers first (up to the body), then 4, 4 and 2 bytes of contents.
    size_t body_at = korvid_sim::remote_sim_body_size(reply) - (body.size() - body.find(bytes));
    RemoteFaults first;
    first.split_at = static_cast<long>(body_at + 4);
    sim.set_faults(first);
    bool write_error = true;
    ASSERT_EQ(fetch(&write_error), 0);
    EXPECT_FALSE(write_error);
    EXPECT_EQ(korvid_test::read_file(out), bytes);
    // The same as three paced blocks of the contents.
    RemoteFaults paced;
    paced.block_size = 4;
    paced.pace_ms = 1;
    sim.set_faults(paced);
    ASSERT_EQ(fetch(&write_error), 0);
    EXPECT_FALSE(write_error);
    EXPECT_EQ(korvid_test::read_file(out), bytes);
}

TEST_F(Cleartext, EmptyContentsMakeAnEmptyFile)
{
    RemoteReply reply = contents_reply("");
    serve(reply);
    for_every_split(sim, reply, [&] {
        bool write_error = true;
        ASSERT_EQ(fetch(&write_error), 0);
        EXPECT_FALSE(write_error);
        // Existence is checked on its own, because an empty string read back would not by itself
        // prove that a file was made for zero bytes.
        ASSERT_TRUE(file_exists(out));
        EXPECT_EQ(korvid_test::read_file(out), "");
    });
}

TEST_F(Cleartext, FailingStatusAloneCreatesNoFile)
{
    RemoteReply reply;
    reply.status = 1002;
    reply.message = "no such version";
    serve(reply);
    for_every_split(sim, reply, [&] {
        int agent = 0;
        // A failing server status is not a failed run: run() still returns 0, and the 1002
        // surfaces through the agent status.
        ASSERT_EQ(fetch(nullptr, &agent), 0);
        EXPECT_EQ(agent, TNA_E_REMOTE_STATUS);
        EXPECT_FALSE(file_exists(out));
    });
}

TEST_F(Cleartext, MissingOrShortContentsAreAFailure)
{
    // A successful status without a contents part.
    serve(RemoteReply());
    bool write_error = false;
    ASSERT_EQ(fetch(&write_error), 0);
    EXPECT_TRUE(write_error);
    // A body cut inside the contents: the transfer ends early.
    RemoteReply reply = contents_reply(std::string(5000, 'q'));
    serve(reply);
    RemoteFaults cut;
    cut.cut_after = 2000;
    sim.set_faults(cut);
    // Reset because the first fetch left it true. The return code of the cut fetch is not checked;
    // the write error and a nonzero agent status are what the test pins down.
    write_error = false;
    int agent = 0;
    fetch(&write_error, &agent);
    EXPECT_TRUE(write_error);
    EXPECT_NE(agent, 0);
}

TEST_F(Cleartext, NonNumericContentLengthIs30008AndNoFile)
{
    serve(contents_reply("abc"));
    RemoteFaults bad;
    bad.bad_content_length = true;
    sim.set_faults(bad);
    int agent = 0;
    EXPECT_EQ(fetch(nullptr, &agent), RCLIENT_BAD_CONTENT_LENGTH);
    EXPECT_EQ(agent, TNA_E_REMOTE_TRANSPORT);
    EXPECT_FALSE(file_exists(out));
}

TEST_F(Cleartext, OutputThatCannotBeOpenedSetsTheWriteError)
{
    serve(contents_reply("abc"));
    // The parent directories do not exist, so the file cannot be opened although the transfer
    // succeeds. The write error is then the one result that tells the caller nothing was stored.
    out = path("no/such/dir/out.ct");
    bool write_error = false;
    int agent = -1;
    ASSERT_EQ(fetch(&write_error, &agent), 0);
    EXPECT_TRUE(write_error);
    EXPECT_EQ(agent, 0); // the server's status is still read
}

TEST_F(Cleartext, HundredMebibytesByteForByte)
{
    std::string bytes(100u << 20, '\0');
    uint32_t x = 12345;
    // A fixed seed makes the data repeatable, and varied bytes expose a lost or swapped block that
    // a constant fill would hide. The top byte is taken because the low bits of such a generator
    // repeat after short periods.
    for (char &c : bytes) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    serve(contents_reply(bytes));
    // The simulator builds the whole reply before its first byte goes out,
    // which can take longer than the fixture's 10-second stall limit in a
    // sanitizer build on a loaded machine: this test is about the bytes.
    session()->set_time_outs(10, 120);
    RemoteFaults blocks;
    blocks.block_size = 1 << 20;
    sim.set_faults(blocks);
    bool write_error = true;
    ASSERT_EQ(fetch(&write_error), 0);
    EXPECT_FALSE(write_error);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two 100 MiB strings.
    EXPECT_TRUE(korvid_test::read_file(out) == bytes);
}

TEST_F(Cleartext, ContentsOfAnotherLengthThanTheVersionAllowsAreRefusedUnwritten)
{
    struct Case {
        const char *name;
        size_t served;
        // -1 switches a limit off; each case sets one of the two, either the exact size or the
        // upper bound.
        int64_t exact, at_most;
        bool refused;
    } cases[] = {
        {"exact size", 10, 10, -1, false},
        {"one byte more", 11, 10, -1, true},
        {"one byte less", 9, 10, -1, true},
        {"within the bound", 20, -1, 20, false},
        {"over the bound", 21, -1, 20, true},
        {"a flood for a small version", 64u << 20, 139, -1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        serve(contents_reply(std::string(c.served, 'c')));
        // The cases share one path: the file of the accepted "exact size" case would otherwise
        // break the no-file check of "one byte more".
        std::remove(out.c_str());
        Get_ClearText cmd(url_path, out);
        // The limits have to be in place before run(), which is why this test builds the command
        // itself instead of calling fetch().
        cmd.set_expected_size(c.exact, c.at_most);
        int rc = cmd.run();
        std::string message;
        int status = 0;
        int agent = cmd.check_rpc_status(nullptr, message, status);
        if (!c.refused) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(agent, 0);
            EXPECT_FALSE(cmd.get_write_error());
            EXPECT_EQ(korvid_test::read_file(out).size(), c.served);
            continue;
        }
        EXPECT_EQ(rc, RCLIENT_REQUEST_FAILED);
        EXPECT_EQ(agent, TNA_E_REMOTE_TRANSPORT);
        EXPECT_NE(message.find("The cleartext announces " + std::to_string(c.served) + " bytes"),
                  std::string::npos)
            << message;
        EXPECT_FALSE(file_exists(out));
    }
}

} // namespace
