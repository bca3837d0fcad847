// Cleartext fetch command.
#include "odfs/remote_client/get_cleartext.h"

#include <climits>

#include "ks/strutl.h"
#include "odfs/remote_client/rclient_codes.h"
#include "odfs/remote_client/rclient_msgs.h"
#include "odfs/remote_client/rclient_parse_exception.h"
#include "odfs/remote_client/rclient_session.h"
#include "odfs/tarn_agent/TraceScope.h"

// Downloads one file over HTTP and writes it to disk while the reply is still arriving.
// unmarshal_response may run many times for one reply: read_reply walks the parts, start_contents
// checks the length and opens the output, and write_buffered moves whatever bytes are at hand.
// m_writing and m_remaining carry a half-written body from one call to the next, and m_failure
// makes the first hard error final. When the transfer is complete, finish closes the file and
// decides whether the contents were whole.
static const char subsys[] = "RCLIENT";
static const char class_name[] = "Get_ClearText";
static const char contents_id[] = "SyncElemData";

// Uses the current session's base address, so a session must exist before a command is
// constructed.
static std::string cleartext_url(const std::string &url_path)
{
    return RClient_Session::get_session()->get_url() + url_path;
}

Get_ClearText::Get_ClearText(const std::string &url_path, const std::string &output_path)
    : RClient_Abstract_Cmd("", true, cleartext_url(url_path)), m_output_path(output_path)
{
    TraceScope ts(subsys, class_name, "Get_ClearText");
    ts.trace(4, "URL is %s", cleartext_url(url_path).c_str());
}

Get_ClearText::~Get_ClearText() = default;

// A negative value switches that check off, while 0 is a real limit. start_contents applies both,
// so the sizes must be set before the reply is read.
void Get_ClearText::set_expected_size(int64_t exact, int64_t at_most)
{
    m_exact = exact;
    m_at_most = at_most;
}

int Get_ClearText::marshal_request(RClient_Request_Args *)
{
    // Each send starts a new reply (a refused first send had an HTML body).
    if (m_out.is_open())
        m_out.close();
    m_writing = false;
    m_write_error = false;
    m_remaining = 0;
    m_wait_for_content = false;
    m_got_contents = false;
    m_finished = false;
    m_failure = 0;
    return 0;
}

void Get_ClearText::write_buffered()
{
    TraceScope ts(subsys, class_name, "write_content");
    ts.trace(5, "Writing to file, content len remaining = %lld", static_cast<long long>(m_remaining));
    long want = m_remaining > LONG_MAX ? LONG_MAX : static_cast<long>(m_remaining);
    // With no open file the reader gets a null stream: the bytes are still counted off
    // m_remaining, but nothing is stored.
    std::ostream *out = m_out.is_open() ? &m_out : nullptr;
    long written = reader().write_content(want, out);
    if (out && m_out.fail())
        m_write_error = true;
    // Only what was really read is subtracted. With 1000 bytes left and 400 read, 600 remain and
    // m_writing stays set for the next call.
    m_remaining -= written;
    ts.trace(5, "Actual read = %ld, content len remaining = %lld", written,
             static_cast<long long>(m_remaining));
    if (m_remaining == 0) {
        ts.trace(5, "File read done");
        m_writing = false;
        m_wait_for_content = true;
        if (m_out.is_open()) {
            m_out.close();
            // Closing flushes the stream's buffer, so a full disk may show up only here.
            if (m_out.fail())
                m_write_error = true;
        }
    }
}

int Get_ClearText::start_contents()
{
    TraceScope ts(subsys, class_name, "start_contents");
    ts.trace(5, "Start writing to file");
    long length = 0;
    std::string text = reader().get_header_value("Content-Length");
    if (strutl_strtol(text.c_str(), 0, &length) != 0 || length < 0)
        return RCLIENT_BAD_CONTENT_LENGTH;
    // Checked before the file is opened, because opening truncates: a refused size leaves an
    // existing output file as it was. With m_exact 100 a length of 120 is refused; with m_exact -1
    // and m_at_most 100 a length of 80 passes.
    if ((m_exact >= 0 && length != m_exact) || (m_at_most >= 0 && length > m_at_most)) {
        std::string refusal = rclient_format_message(
            RCLIENT_MSG_CLTXT_SIZE, static_cast<long long>(length), m_exact >= 0 ? "" : "at most ",
            static_cast<long long>(m_exact >= 0 ? m_exact : m_at_most));
        ts.trace(1, "%s", refusal.c_str());
        status().append_message(refusal);
        return RCLIENT_SIZE_MISMATCH;
    }
    // The headers go at once, whether or not the body is all here, so the
    // body is written as it arrives.
    reader().consume_response(reader().read_location());
    // Must be set before write_buffered runs, which clears it again if the whole body is already
    // in the buffer.
    m_writing = true;
    m_got_contents = true;
    m_remaining = length;
    ts.trace(5, "Content length = %ld (output file = %s)", length, m_output_path.c_str());
    m_out.open(m_output_path, std::ios::binary | std::ios::out | std::ios::trunc);
    if (!m_out.is_open()) {
        // The bytes are still read past, so the status part can be read.
        ts.trace(1, "Cannot open %s", m_output_path.c_str());
        m_write_error = true;
    }
    write_buffered();
    return 0;
}

int Get_ClearText::read_reply(bool complete)
{
    TraceScope ts(subsys, class_name, "unmarshal_response");
    // A failed reply stays failed: later calls repeat the same code and parse nothing more.
    if (m_failure)
        return m_failure;
    if (reply_empty())
        return complete ? 0 : RCLIENT_INCOMPLETE;
    m_wait_for_content = false;
    if (m_writing) {
        // Body bytes come first, since the next part can be looked for only once the contents have
        // been read to their end.
        write_buffered();
        if (m_writing)
            return 0;
    }
    ts.trace(5, "Wait for content = %d", m_wait_for_content ? 1 : 0);
    try {
        while (reader().next_part(true)) {
            bool contents = is_content_id(contents_id);
            if (!contents && refuse_large_part()) {
                m_failure = RCLIENT_PART_TOO_LARGE;
                return m_failure;
            }
            if (!contents && !reader().part_body_complete()) {
                // Read again, whole, when more has arrived.
                reader().consume_response(0);
                return complete ? 0 : RCLIENT_INCOMPLETE;
            }
            int rc = 0;
            if (contents) {
                rc = start_contents();
            } else if (is_content_id("Status")) {
                rc = reader().unmarshal_result(status());
                // The status was cut off in mid-transfer, so it is left to be parsed again on a
                // later call and not recorded in m_failure.
                if (rc == RCLIENT_INCOMPLETE && !complete) {
                    reader().consume_response(0);
                    return rc;
                }
            }
            if (rc != 0) {
                m_failure = rc;
                return rc;
            }
            // The body is still arriving. Leaving the loop here keeps the parser from searching
            // file data for the next part; the following call resumes at write_buffered.
            if (m_writing)
                return 0;
            reader().skip_part_body();
        }
    } catch (const RClient_Premature_EOF_Exception &e) {
        // Running out of data is normal before the transfer ends, so m_failure stays clear and the
        // next call tries again.
        ts.trace(4, "Exception %d", e.get_code());
        return complete ? 0 : RCLIENT_INCOMPLETE;
    } catch (const RClient_Parse_Exception &e) {
        ts.trace(2, "Exception %d", e.get_code());
        // The reader refuses a part whose length is not a number; for the
        // contents part that is a bad Content-Length.
        long length = 0;
        m_failure = e.get_code();
        if (is_content_id(contents_id) &&
            strutl_strtol(reader().get_header_value("Content-Length").c_str(), 0, &length) != 0)
            m_failure = RCLIENT_BAD_CONTENT_LENGTH;
        return m_failure;
    }
    return 0;
}

void Get_ClearText::finish()
{
    TraceScope ts(subsys, class_name, "finish");
    if (m_finished)
        return;
    // Guards against a second run, which could otherwise judge the same reply twice.
    m_finished = true;
    if (m_out.is_open()) {
        m_out.close();
        if (m_out.fail())
            m_write_error = true;
    }
    // A body cut short, or a successful reply without contents: the file
    // is not the version's contents.
    if (m_writing || (status().get_code() == 0 && !m_got_contents)) {
        ts.trace(1, "Contents incomplete (remaining %lld, contents part %d)",
                 static_cast<long long>(m_remaining), m_got_contents ? 1 : 0);
        m_write_error = true;
    }
}

int Get_ClearText::unmarshal_response()
{
    // The order matters: read_reply takes in the last bytes before finish tests m_writing, or a
    // body whose end came with the final call would count as cut short. finish also runs after a
    // failure, so the file gets closed.
    bool complete = transfer_complete();
    int rc = read_reply(complete);
    if (m_failure)
        // Nothing more of this reply is read: drop what arrives.
        reader().consume_response(reply_size());
    if (complete)
        finish();
    return rc;
}
