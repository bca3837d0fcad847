// Reader of the server's multipart/mixed replies. Parts are read from the
// front of the command's reply stream; only what belongs to a complete part
// is dropped, so an incomplete part is read again, whole, once more data has
// arrived. Failures are thrown as RClient_Parse_Exception kinds.
#ifndef ODFS_REMOTE_CLIENT_RCLIENT_MULTI_PART_MIXED_DOC_H
#define ODFS_REMOTE_CLIENT_RCLIENT_MULTI_PART_MIXED_DOC_H

#include <cstddef>
#include <map>
#include <ostream>
#include <string>

#include "odfs/remote_client/rclient_reply_stream.h"
#include "odfs/remote_client/rclient_status.h"

class RClient_Multi_Part_Mixed_Doc {
public:
    static const size_t line_size = 2048;

    explicit RClient_Multi_Part_Mixed_Doc(RClient_Reply_Stream *stream);
    virtual ~RClient_Multi_Part_Mixed_Doc();
    RClient_Multi_Part_Mixed_Doc(const RClient_Multi_Part_Mixed_Doc &) = delete;
    RClient_Multi_Part_Mixed_Doc &operator=(const RClient_Multi_Part_Mixed_Doc &) = delete;

    // True when the next part's headers have been read, false at the end of
    // the document. With waitforcontent, a part whose body has not all arrived
    // is left in the buffer from its boundary line on.
    bool next_part(bool waitforcontent);
    // The current part's value of a header (exact name), or "".
    std::string get_header_value(const std::string &name) const;
    // Reads the "Status" part into status: 0 or 30007.
    int unmarshal_result(RClient_Status &status);
    // The current part's whole body of len bytes, or nothing (0) when it has
    // not all arrived.
    long copy_part_body(long len, std::ostream *out);
    // As much of a body as has arrived, at most len bytes.
    long write_content(long len, std::ostream *out);
    // Reads one line into the line buffer; its length.
    size_t read_to_EOL();
    // Drops n bytes from the front; the read position goes back to the front.
    void consume_response(size_t n);
    size_t read_location() const { return m_stream->read_location(); }
    size_t remaining() const { return m_stream->remaining(); }

    // The line buffer, NUL-terminated after the last line read.
    const char *line() const { return m_line; }
    bool end_of_document() const { return m_end_of_doc; }
    const std::string &boundary_line() const { return m_boundary_line; }
    // The current part's Content-Length, and whether its whole body is here.
    long content_length() const { return m_content_length; }
    bool part_body_complete() const;
    // Drops what is left of the current part's body when it is all here, so
    // a part nobody reads never stands where the next boundary belongs.
    void skip_part_body();
    // Forgets the boundary, the end flag and the headers: a new reply begins.
    void reset();

private:
    bool set_boundary(size_t length);
    void parse_pairs();

    RClient_Reply_Stream *m_stream;
    std::string m_end_of_doc_line;
    std::string m_boundary_line;
    std::map<std::string, std::string> m_headers;
    char *m_line;
    bool m_end_of_doc = false;
    long m_content_length = -1;
    // Body bytes of the current part still at the front of the stream; -1
    // while the part's headers are still buffered before its body.
    long m_body_left = -1;
};

#endif
