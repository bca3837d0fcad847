// Multipart reply reader: lines, boundaries, headers, bodies, failures, and
// the same parts for any split of the reply into blocks.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "odfs/remote_client/rclient_multi_part_mixed_doc.h"
#include "odfs/remote_client/rclient_parse_exception.h"

namespace {

// Sets the boundary, so parts open with "--B" and the document closes with "--B--". Test data
// starts with this line because a boundary that was not announced is a format error.
const std::string announce = "Content-Type: multipart/mixed; boundary=B\r\n";

// Content-Length counts the body alone; the line end after it belongs to the framing. The body "x"
// gives a length of 1, then a blank line, "x" and a line end. Each header passed in must bring its
// own line end.
std::string part(const std::string &headers, const std::string &body)
{
    return "--B\r\n" + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body + "\r\n";
}

// An empty non_ok leaves the HasNonOkMsg header out altogether, which StatusPart uses for its
// missing-header row.
std::string status_part(const std::string &status, const std::string &non_ok,
                        const std::string &body = "")
{
    std::string h = "Content-ID: Status\r\nStatus: " + status + "\r\n";
    if (!non_ok.empty())
        h += "HasNonOkMsg: " + non_ok + "\r\n";
    return part(h, body);
}

// The third body holds a line end and a NUL, so the reader must go by length and not by
// delimiters. It is built with an explicit size of 6 to keep the bytes after the NUL.
const std::string sample_reply = "\r\n" + announce + part("Content-ID: one\r\n", "first body") +
                                 part("Content-ID: two\r\nX-Extra:  spaced  \r\n", "") +
                                 part("Content-ID: three\r\n", std::string("a\r\nb\0c", 6)) +
                                 status_part("0", "0") + "--B--\r\n";

// Feeds blocks the way a command does: append, re-read from the front, stop
// at the first part not yet whole. Returns the events seen, in order.
struct Feed {
    RClient_Reply_Stream stream;
    // Holds the address of the stream, so it is declared after it: members are built in that order
    // and destroyed in reverse.
    RClient_Multi_Part_Mixed_Doc doc{&stream};
    std::vector<std::string> events;
    int failure = 0;

    void pass()
    {
        if (failure)
            return;
        // Starts again at the first byte still kept. Parts already copied are gone from the
        // stream, so they are not reported twice.
        stream.rewind();
        try {
            while (doc.next_part(true)) {
                // No event is recorded for a body still under way; the next pass reads the same
                // part again from its boundary line.
                if (!doc.part_body_complete()) {
                    doc.consume_response(0);
                    return;
                }
                std::ostringstream body;
                doc.copy_part_body(doc.content_length(), &body);
                events.push_back(doc.get_header_value("Content-ID") + "=" + body.str());
            }
            // Would be added again by any later pass, since the end of the document sticks. The
            // single "end" expected by the tests thus shows that the closing line is accepted only
            // with its last byte.
            events.push_back("end");
        } catch (const RClient_Premature_EOF_Exception &) {
        } catch (const RClient_Parse_Exception &e) {
            // A parse error is final: the stored code turns later passes into no-ops. A premature
            // end, caught above, is dropped instead, and the next block tries again.
            failure = e.get_code();
            events.push_back("fail " + std::to_string(failure));
        }
    }
    void feed(const std::string &block)
    {
        stream.append(block.data(), block.size());
        pass();
    }
};

std::vector<std::string> feed_in_blocks(const std::string &reply, size_t block)
{
    Feed f;
    for (size_t at = 0; at < reply.size(); at += block)
        f.feed(reply.substr(at, block));
    return f.events;
}

TEST(Multipart, SamePartsForEveryBlockSizeAndSplit)
{
    std::vector<std::string> expected = {"one=first body", "two=",
                                         "three=" + std::string("a\r\nb\0c", 6), "Status=",
                                         "end"};
    // From one byte at a time to the whole reply in a single block.
    for (size_t block : {size_t(1), size_t(7), size_t(4096)})
        EXPECT_EQ(feed_in_blocks(sample_reply, block), expected) << "block " << block;
    for (size_t cut = 1; cut < sample_reply.size(); cut++) {
        Feed f;
        f.feed(sample_reply.substr(0, cut));
        f.feed(sample_reply.substr(cut));
        ASSERT_EQ(f.events, expected) << "split at " << cut;
    }
}

TEST(Multipart, FailuresAreTheSameForEverySplit)
{
    // A CR without LF inside the second part: the first part still arrives.
    std::string reply = announce + part("Content-ID: one\r\n", "x") + "--B\r\nContent-ID: t\rwo\r\n";
    // The good part comes before the error even when both arrive in one block, and the error has
    // the same code however the bytes were cut.
    std::vector<std::string> expected = {"one=x", "fail 30007"};
    EXPECT_EQ(feed_in_blocks(reply, 1), expected);
    EXPECT_EQ(feed_in_blocks(reply, 4096), expected);
}

TEST(Multipart, LongLineReadsAs2048Then952)
{
    RClient_Reply_Stream stream;
    RClient_Multi_Part_Mixed_Doc doc(&stream);
    std::string line(3000, 'x');
    // Marks the last byte of the first piece, so a cut one byte early or late is noticed.
    line[2047] = 'y';
    line += "\r\n";
    stream.append(line.data(), line.size());
    EXPECT_EQ(doc.read_to_EOL(), 2048u);
    EXPECT_EQ(doc.line()[2047], 'y');
    EXPECT_EQ(doc.line()[2048], '\0');
    // The rest of the line: 2048 + 952 = 3000, so the line end is not counted.
    EXPECT_EQ(doc.read_to_EOL(), 952u);
}

TEST(Multipart, IncompleteBodyWaitsOrIsStreamed)
{
    // Announces 12 bytes of body, of which only 11 are supplied.
    std::string head = announce + "--B\r\nContent-ID: c\r\nContent-Length: 12\r\n\r\n";
    std::string eleven = "hello world";
    for (bool wait : {true, false}) {
        RClient_Reply_Stream stream;
        RClient_Multi_Part_Mixed_Doc doc(&stream);
        std::string data = head + eleven;
        stream.append(data.data(), data.size());
        ASSERT_TRUE(doc.next_part(wait));
        if (wait) {
            // Kept from the boundary line on; the copy waits for the 12th byte.
            EXPECT_FALSE(doc.part_body_complete());
            EXPECT_EQ(doc.copy_part_body(12, nullptr), 0);
            // Stepping back from the read pointer by the read location gives the front of the kept
            // data. It begins at the boundary line, so the part can be read again once the last
            // byte is in.
            EXPECT_EQ(std::string(stream.read_pointer() - stream.read_location(), 5), "--B\r\n");
        } else {
            // Without waiting, the headers are dropped at once and just the body bytes remain;
            // write_content() then returns the 11 it has, not the 12 asked for.
            EXPECT_EQ(stream.size(), 11u);
            std::ostringstream out;
            EXPECT_EQ(doc.write_content(12, &out), 11);
            EXPECT_EQ(out.str(), eleven);
        }
    }
}

TEST(Multipart, HeadersTrimmedFirstValueKept)
{
    RClient_Reply_Stream stream;
    RClient_Multi_Part_Mixed_Doc doc(&stream);
    std::string data = announce + "--B\r\nContent-ID:  first \r\nContent-ID: second\r\n"
                              "Content-Length: 0\r\n\r\n";
    stream.append(data.data(), data.size());
    ASSERT_TRUE(doc.next_part(true));
    EXPECT_EQ(doc.get_header_value("Content-ID"), "first");
    // Header names are matched with case, so this spelling finds nothing.
    EXPECT_EQ(doc.get_header_value("content-id"), "");
    EXPECT_TRUE(doc.part_body_complete());
    EXPECT_EQ(doc.copy_part_body(0, nullptr), 0);
}

TEST(Multipart, LayoutErrors)
{
    struct Case {
        const char *name;
        std::string data;
    } cases[] = {
        {"closing line and one byte", announce + "--B--x\r\n"},
        {"line where a boundary belongs", announce + "hello\r\n"},
        {"no boundary announced first", "--B\r\n"},
        {"wrong boundary", announce + "--C\r\nContent-Length: 0\r\n\r\n"},
        {"CR without LF", announce + "--B\rX\n"},
        {"missing Content-Length", announce + "--B\r\nContent-ID: a\r\n\r\n"},
        {"text Content-Length", announce + "--B\r\nContent-Length: 1x\r\n\r\n"},
        {"negative Content-Length", announce + "--B\r\nContent-Length: -1\r\n\r\n"},
    };
    for (const Case &c : cases) {
        RClient_Reply_Stream stream;
        RClient_Multi_Part_Mixed_Doc doc(&stream);
        stream.append(c.data.data(), c.data.size());
        // The type matters: a premature end would tell the caller to wait for more data, while
        // none of these replies could be mended by more.
        EXPECT_THROW(doc.next_part(true), RClient_Format_Error_Exception) << c.name;
    }
}

TEST(Multipart, PrematureEndRewindsAndEndOfDocumentSticks)
{
    RClient_Reply_Stream stream;
    RClient_Multi_Part_Mixed_Doc doc(&stream);
    std::string data = announce + "--B\r\nContent-ID: a";
    stream.append(data.data(), data.size());
    EXPECT_THROW(doc.next_part(true), RClient_Premature_EOF_Exception);
    // The line announcing the boundary is gone; the part is kept whole for the next pass.
    EXPECT_EQ(stream.size(), data.size() - announce.size());
    EXPECT_EQ(stream.read_location(), 0u);
    // Opens with the line end that completes the cut "Content-ID: a", so the second attempt sees
    // the header whole.
    std::string rest = "\r\nContent-Length: 0\r\n\r\n\r\n--B--\r\n";
    stream.append(rest.data(), rest.size());
    ASSERT_TRUE(doc.next_part(true));
    EXPECT_EQ(doc.get_header_value("Content-ID"), "a");
    EXPECT_FALSE(doc.next_part(true));
    EXPECT_TRUE(doc.end_of_document());
    EXPECT_FALSE(doc.next_part(true));
}

TEST(Multipart, StatusPart)
{
    // result tells whether the part could be read, code is the status it carried. "5" without its
    // second header yields the code 5 but still fails with 30007; a number that is no int, such as
    // 99999999999, leaves -1.
    struct Case {
        std::string part;
        int result;
        int code;
        std::string message;
    } cases[] = {
        {status_part("0", "0"), 0, 0, "kept"},
        {status_part("7", "1", "server said no"), 0, 7, "server said no"},
        {status_part("-3", "1", ""), 0, -3, ""},
        {status_part("5", ""), 30007, 5, "kept"},
        {status_part("abc", "0"), 30007, -1, "kept"},
        {status_part("", "0"), 30007, -1, "kept"},
        {status_part("99999999999", "0"), 30007, -1, "kept"},
    };
    for (const Case &c : cases) {
        RClient_Reply_Stream stream;
        RClient_Multi_Part_Mixed_Doc doc(&stream);
        std::string data = announce + c.part;
        stream.append(data.data(), data.size());
        ASSERT_TRUE(doc.next_part(true));
        RClient_Status status;
        // Shows whether the message was touched: it is replaced by the body only in the rows where
        // HasNonOkMsg is "1".
        status.set_message("kept");
        EXPECT_EQ(doc.unmarshal_result(status), c.result) << c.part;
        EXPECT_EQ(status.get_code(), c.code) << c.part;
        EXPECT_EQ(status.get_message(), c.message) << c.part;
    }
}

TEST(Multipart, UnreadBodyIsSkippedAndResetStartsANewReply)
{
    RClient_Reply_Stream stream;
    RClient_Multi_Part_Mixed_Doc doc(&stream);
    std::string data = announce + part("Content-ID: a\r\n", "ignored") + "--B--\r\n";
    stream.append(data.data(), data.size());
    ASSERT_TRUE(doc.next_part(true));
    doc.skip_part_body();
    EXPECT_FALSE(doc.next_part(true));
    // Ends the sticky end-of-document state and forgets boundary B; clearing the stream drops what
    // is left of the old reply.
    doc.reset();
    stream.clear();
    std::string other = "Content-Type: multipart/mixed; boundary=Q\r\n--Q--\r\n";
    stream.append(other.data(), other.size());
    EXPECT_FALSE(doc.next_part(true));
    // The false above would also come from a reader still stuck at the old end; the new boundary
    // proves that the second reply was read.
    EXPECT_EQ(doc.boundary_line(), "--Q");
}

TEST(ReplyStream, LargeReplyReadAndDroppedInPieces)
{
    // Far past the compaction threshold, appended and dropped in uneven
    // pieces: every byte is read once, in order.
    RClient_Reply_Stream stream;
    std::string all;
    // The letters repeat every 23 bytes, and neither piece size is a multiple of 23, so a lost or
    // repeated piece would shift the pattern.
    for (int i = 0; i < 300000; i++)
        all += static_cast<char>('a' + i % 23);
    std::string seen;
    size_t fed = 0;
    while (fed < all.size() || !stream.empty()) {
        // Up to 7919 bytes go in and 5003 come out each round, so a backlog builds up. Once all is
        // fed, n is 0 and the remaining rounds only drain it.
        size_t n = std::min<size_t>(7919, all.size() - fed);
        stream.append(all.data() + fed, n);
        fed += n;
        size_t take = std::min<size_t>(5003, stream.size());
        stream.skip(take);
        // skip() has moved the read pointer past the piece, so the bytes lie just behind it. They
        // must be copied before consume() drops them.
        seen.append(stream.read_pointer() - take, take);
        stream.consume(take);
        ASSERT_EQ(stream.read_location(), 0u);
    }
    EXPECT_EQ(seen, all);
}

} // namespace
