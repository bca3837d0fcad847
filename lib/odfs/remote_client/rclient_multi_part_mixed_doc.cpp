// Multipart/mixed reply reader of the remote client.
#include "odfs/remote_client/rclient_multi_part_mixed_doc.h"

#include <climits>
#include <cstring>
#include <new>

#include "ks/strutl.h"
#include "odfs/remote_client/rclient_parse_exception.h"
#include "odfs/tarn_agent/TraceScope.h"
#include "odfs/tarn_agent/TNAgent_Util.h"

// Splits a multipart/mixed reply into parts while its bytes are still arriving. next_part() reads
// lines through read_to_EOL(), learns the boundary, parses the headers of one part and leaves the
// body to unmarshal_result(), copy_part_body(), write_content() or skip_part_body(). Reading only
// moves a position in the shared stream; bytes leave it through consume_response(), so a pass that
// runs out of data can be repeated once more has been appended. A body must be used up before the
// next call of next_part(), which would otherwise read it as lines.
static const char subsys[] = "RCLIENT";
static const char class_name[] = "RClient_Multi_Part_Mixed_Doc";
static const char boundary_announce[] = "Content-Type: multipart/mixed; boundary=";
// The most a part's header block may take: headers are held until the empty
// line after them arrives, and a server must not make that unbounded.
static const size_t max_header_bytes = 64 * 1024;

RClient_Multi_Part_Mixed_Doc::RClient_Multi_Part_Mixed_Doc(RClient_Reply_Stream *stream)
    : m_stream(stream), m_line(new char[line_size + 1])
{
    // One byte more than the longest line, so the line is always terminated.
    m_line[0] = '\0';
}

RClient_Multi_Part_Mixed_Doc::~RClient_Multi_Part_Mixed_Doc()
{
    delete[] m_line;
}

// Forgets the boundary and the current part but leaves the stream alone. In both counters -1 means
// unknown: no part has been read, or for m_body_left, its headers still stand in the buffer.
void RClient_Multi_Part_Mixed_Doc::reset()
{
    m_end_of_doc_line.clear();
    m_boundary_line.clear();
    m_headers.clear();
    m_line[0] = '\0';
    m_end_of_doc = false;
    m_content_length = -1;
    m_body_left = -1;
}

size_t RClient_Multi_Part_Mixed_Doc::read_to_EOL()
{
    TraceScope ts(subsys, class_name, "read_to_EOL");
    size_t length = 0;
    while (length < line_size) {
        int c = m_stream->get();
        if (c == '\r') {
            c = m_stream->get();
            if (c == '\n')
                break;
            // A CR that is the last byte so far is not an error: c is negative, and the check
            // below reports an incomplete line, whose LF may still come.
            if (c >= 0) {
                ts.trace(2, "LF not found after CR!");
                throw RClient_Format_Error_Exception();
            }
        }
        if (c < 0) {
            ts.trace(2, "Unexpected EOF found!");
            // Drops nothing but moves the read position back to the front, so that the next
            // attempt sees the unfinished line again from its start.
            consume_response(0);
            throw RClient_Premature_EOF_Exception();
        }
        m_line[length++] = static_cast<char>(c);
    }
    m_line[length] = '\0';
    return length;
}

// Counts n from the front of the buffer, not from the read position, which returns to the front;
// callers therefore add read_location() to drop what they have read. When n exceeds the buffered
// bytes nothing is dropped, but the position still goes back.
void RClient_Multi_Part_Mixed_Doc::consume_response(size_t n)
{
    TraceScope ts(subsys, class_name, "consume_response");
    ts.trace(5, "Consume %zu bytes from buffer of %zu bytes", n, m_stream->size());
    m_stream->consume(n);
}

bool RClient_Multi_Part_Mixed_Doc::set_boundary(size_t length)
{
    TraceScope ts(subsys, class_name, "set_boundary");
    ts.trace(5, "Line read in %s", m_line);
    if (length < 3)
        return false;
    std::string line(m_line, length);
    size_t at = line.find(boundary_announce);
    if (at == std::string::npos)
        return false;
    // The sizeof counts the terminating NUL, hence the -1. An announcement ending in
    // "boundary=abc" gives the boundary line "--abc" and the end line "--abc--".
    m_boundary_line = "--" + line.substr(at + sizeof boundary_announce - 1);
    m_end_of_doc_line = m_boundary_line + "--";
    ts.trace(4, "Boundary = [%s] and end of doc [%s]", m_boundary_line.c_str(),
             m_end_of_doc_line.c_str());
    return true;
}

// Returns true with the headers of the next part parsed, and false only at the end of the
// document. Running out of data throws the premature EOF exception with the boundary line still
// buffered, so the call can be repeated. With waitforcontent, true does not promise a whole body;
// part_body_complete() tells.
bool RClient_Multi_Part_Mixed_Doc::next_part(bool waitforcontent)
{
    TraceScope ts(subsys, class_name, "next_part");
    for (;;) {
        if (m_end_of_doc) {
            ts.trace(4, "End of doc found.");
            return false;
        }
        size_t length = read_to_EOL();
        ts.trace(5, "Bytes read = %zu", length);
        if (length == 0) {
            // Dropped as it is read: any number of empty lines between parts
            // must not pile up in the buffer.
            consume_response(read_location());
            continue;
        }
        ts.trace(5, "Line read = [%s]", m_line);
        if (m_boundary_line.empty() && set_boundary(length)) {
            ts.trace(4, "Found boundary specification");
            // Dropped at once: on a later pass over an incomplete first part
            // the reader must start at the boundary line, not at this one.
            consume_response(read_location());
            continue;
        }
        if (!m_end_of_doc_line.empty() && length == m_end_of_doc_line.size() &&
            std::memcmp(m_line, m_end_of_doc_line.data(), length) == 0) {
            ts.trace(4, "End of doc reached.");
            m_end_of_doc = true;
            m_headers.clear();
            m_content_length = -1;
            m_body_left = -1;
            consume_response(read_location());
            return false;
        }
        // Between parts only empty lines are allowed. Any other text, or a part before the
        // boundary is known, is a format error.
        if (m_boundary_line.empty() || length != m_boundary_line.size() ||
            std::memcmp(m_line, m_boundary_line.data(), length) != 0)
            throw RClient_Format_Error_Exception();
        ts.trace(4, "Found boundary");
        m_headers.clear();
        m_content_length = -1;
        m_body_left = -1;
        parse_pairs();
        long content_length = 0;
        // The end of a body is found by this count alone, never by searching for the boundary, so
        // a body may hold any bytes. That is why a part without a valid length is refused.
        std::string value = get_header_value("Content-Length");
        if (value.empty() || strutl_strtol(value.c_str(), 0, &content_length) != 0 ||
            content_length < 0)
            throw RClient_Format_Error_Exception();
        m_content_length = content_length;
        size_t rem = remaining();
        ts.trace(5, "Waitforcontent = %d, rem = %zu, len = %ld", waitforcontent ? 1 : 0, rem,
                 content_length);
        // Say the headers take 60 bytes, the length is 100 and 40 body bytes have arrived. A
        // waiting caller gets nothing dropped and m_body_left stays -1; otherwise the 60 bytes go
        // and m_body_left becomes 100.
        if (!waitforcontent || rem >= static_cast<size_t>(content_length)) {
            consume_response(read_location());
            m_body_left = content_length;
        }
        return true;
    }
}

// Collects headers until a line of fewer than two characters or one without a colon, either of
// which ends the block.
void RClient_Multi_Part_Mixed_Doc::parse_pairs()
{
    TraceScope ts(subsys, class_name, "parse_pairs");
    for (;;) {
        size_t length;
        try {
            length = read_to_EOL();
        } catch (const RClient_Premature_EOF_Exception &e) {
            ts.trace(4, "All pairs not yet received");
            // Half a block must not pass for a whole one; the next pass reads it again from the
            // boundary line.
            m_headers.clear();
            throw RClient_Premature_EOF_Exception(e.get_code());
        }
        if (length < 2)
            return;
        // The position counts from the front of the buffer, so the boundary line is part of the
        // limit.
        if (read_location() > max_header_bytes) {
            ts.trace(2, "Header block over %zu bytes", max_header_bytes);
            throw RClient_Format_Error_Exception();
        }
        const char *colon = static_cast<const char *>(std::memchr(m_line, ':', length));
        if (!colon)
            return;
        std::string name(m_line, static_cast<size_t>(colon - m_line));
        std::string value(colon + 1, length - static_cast<size_t>(colon - m_line) - 1);
        TNAgent_Util::trim_in_place(name);
        TNAgent_Util::trim_in_place(value);
        ts.trace(5, "Adding %s and %s", name.c_str(), value.c_str());
        // A name already present keeps its first value.
        m_headers.emplace(name, value);
    }
}

std::string RClient_Multi_Part_Mixed_Doc::get_header_value(const std::string &name) const
{
    auto it = m_headers.find(name);
    return it == m_headers.end() ? std::string() : it->second;
}

// While the headers are held the read position is at the start of the body, so the full length
// must be there. Once they are dropped only the rest counts: after 30 of 100 bytes are written,
// 70.
bool RClient_Multi_Part_Mixed_Doc::part_body_complete() const
{
    if (m_content_length < 0)
        return false;
    if (m_body_left >= 0)
        return remaining() >= static_cast<size_t>(m_body_left);
    return remaining() >= static_cast<size_t>(m_content_length);
}

// Acts only when the whole rest of the body is buffered, and otherwise changes nothing. A count of
// 0 or more means the headers are gone and the body starts at the front.
void RClient_Multi_Part_Mixed_Doc::skip_part_body()
{
    if (m_body_left > 0 && m_stream->size() >= static_cast<size_t>(m_body_left)) {
        consume_response(static_cast<size_t>(m_body_left));
        m_body_left = 0;
    }
}

// The return value tells only whether the part could be read; the server's own code goes into
// status. RCLIENT_INCOMPLETE leaves the buffer as it was, so the call can be repeated when more
// has arrived.
int RClient_Multi_Part_Mixed_Doc::unmarshal_result(RClient_Status &status)
{
    TraceScope ts(subsys, class_name, "unmarshal_result");
    std::string code_text = get_header_value("Status");
    ts.trace(4, "Status = %s", code_text.c_str());
    long code = 0;
    // Strict: "Status: abc" is a broken part, not a success.
    if (code_text.empty() || strutl_strtol(code_text.c_str(), 10, &code) != 0 ||
        code < INT_MIN || code > INT_MAX)
        return RCLIENT_FORMAT_ERROR;
    status.set_code(static_cast<int>(code));
    std::string non_ok = get_header_value("HasNonOkMsg");
    ts.trace(4, "non ok msg = %s", non_ok.c_str());
    if (non_ok.empty())
        return RCLIENT_FORMAT_ERROR;
    if (non_ok == "1") {
        long length = 0;
        std::string length_text = get_header_value("Content-Length");
        if (strutl_strtol(length_text.c_str(), 0, &length) != 0 || length < 0)
            return RCLIENT_FORMAT_ERROR;
        std::string body;
        if (length > 0 && remaining() >= static_cast<size_t>(length))
            body.assign(m_stream->read_pointer(), static_cast<size_t>(length));
        else if (length > 0)
            return RCLIENT_INCOMPLETE;
        // The text is already copied, so this only drops it, together with headers still held;
        // that matters even for a length of 0.
        copy_part_body(length, nullptr);
        ts.trace(4, "Body part = %s", body.c_str());
        status.set_message(body);
    }
    return 0;
}

// All or nothing: unless len bytes are buffered, nothing is written or dropped and the result is
// 0, the same as for an empty body.
long RClient_Multi_Part_Mixed_Doc::copy_part_body(long len, std::ostream *out)
{
    TraceScope ts(subsys, class_name, "copy_part_body");
    ts.trace(5, "Content length = %ld, stream size = %zu", len, remaining());
    if (len < 0 || remaining() < static_cast<size_t>(len))
        return 0;
    if (out && len > 0) {
        out->write(m_stream->read_pointer(), len);
        out->flush();
    }
    ts.trace(5, "Actual length = %ld ", len);
    consume_response(read_location() + static_cast<size_t>(len));
    if (m_body_left >= 0)
        m_body_left = m_body_left > len ? m_body_left - len : 0;
    return len;
}

// Unlike copy_part_body() this takes what is there, so a large body can pass through in pieces.
// With len 100 and 40 bytes buffered it writes 40, returns 40 and lowers m_body_left from 100 to
// 60.
long RClient_Multi_Part_Mixed_Doc::write_content(long len, std::ostream *out)
{
    TraceScope ts(subsys, class_name, "write_content");
    size_t rem = remaining();
    ts.trace(5, "len = %ld, stream size = %zu", len, rem);
    if (len <= 0 || rem == 0)
        return 0;
    size_t n = static_cast<size_t>(len) < rem ? static_cast<size_t>(len) : rem;
    ts.trace(5, "readsize = %zu", n);
    if (out) {
        out->write(m_stream->read_pointer(), static_cast<std::streamsize>(n));
        out->flush();
    }
    ts.trace(5, "Actual length = %zu ", n);
    consume_response(read_location() + n);
    if (m_body_left >= 0)
        m_body_left = m_body_left > static_cast<long>(n) ? m_body_left - static_cast<long>(n) : 0;
    return static_cast<long>(n);
}
