// Command framework of the remote client.
#include "odfs/remote_client/rclient_abstract_cmd.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "ks/stg.h"
#include "ks/strutl.h"
#include "odfs/remote_client/login.h"
#include "odfs/remote_client/rclient_codes.h"
#include "odfs/remote_client/rclient_msgs.h"
#include "odfs/remote_client/rclient_parse_exception.h"
#include "odfs/remote_client/rclient_request_generator_get.h"
#include "odfs/remote_client/rclient_request_generator_post.h"
#include "odfs/remote_client/rclient_session.h"
#include "odfs/tarn_agent/TNAgent_Log.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TraceScope.h"

// Runs one remote call from marshalling to a final status. run calls send, which clears the old
// reply, lets the derived class marshal its arguments and performs the transfer through a request
// generator; if that succeeds, receive takes over the cookies and finishes the parse. During the
// transfer process_response appends blocks to m_reply and calls the derived unmarshal_response,
// which uses read_parts to split off parts. m_cmd_status tells whether the call worked, while
// m_status holds the server's answer or the transport's failure. A lasting parse failure is kept
// in m_reply_failure until the next reset_reply.
static const char subsys[] = "RCLIENT";
static const char class_name[] = "RClient_Abstract_Cmd";
// The status a failed remote call reports in place of the server's.
static const int failed_call_status = 1001;
// The largest part the agent holds whole in memory (records, texts, the
// status). Far above any sane part; a reply that announces more fails at its
// headers instead of being buffered.
static const long max_held_part = 16L * 1024 * 1024;

// Failures after which nothing more of the reply is wanted: the transfer is
// aborted rather than read to its end.
static bool aborts_transfer(int rc)
{
    return rc == RCLIENT_LISTENER_STOP || rc == RCLIENT_PART_TOO_LARGE ||
           rc == RCLIENT_SIZE_MISMATCH;
}

// The reader is given the address of m_reply and the receiver this object's, so a member-wise copy
// of a command would still work on the original.
RClient_Abstract_Cmd::RClient_Abstract_Cmd(const std::string &rpc_name, bool relogin_allowed,
                                           const std::string &url)
    : m_rpc_name(rpc_name), m_url(url), m_reader(&m_reply), m_relogin_allowed(relogin_allowed),
      m_receiver(this)
{
    TraceScope ts(subsys, class_name, "RClient_Abstract_Cmd");
    ts.trace(1, "RPC ID = [%s]", rpc_name.c_str());
}

RClient_Abstract_Cmd::~RClient_Abstract_Cmd() = default;

// Created on first use, so run can drop the arguments with m_args.reset() and have the next
// marshal start from a new set.
RClient_Request_Args *RClient_Abstract_Cmd::get_req_args()
{
    if (!m_args)
        m_args.reset(new RClient_Request_Args());
    return m_args.get();
}

void RClient_Abstract_Cmd::marshal_arg(const std::string &name, const std::string &value)
{
    get_req_args()->add_arg(name, value);
}

void RClient_Abstract_Cmd::marshal_arg(const std::string &name, bool value)
{
    TraceScope ts(subsys, class_name, "marshal_arg");
    ts.trace(4, "Bool = %d, string = %s", value ? 1 : 0, value ? "1" : "0");
    get_req_args()->add_arg(name, std::string(value ? "1" : "0"));
}

void RClient_Abstract_Cmd::marshal_arg(const std::string &name, unsigned int value)
{
    TraceScope ts(subsys, class_name, "marshal_arg");
    // Unsigned as unsigned: a value above INT_MAX must not go out negative.
    char text[256];
    std::snprintf(text, sizeof text, "%u", value);
    ts.trace(4, "Val = %u, string = %s", value, text);
    get_req_args()->add_arg(name, std::string(text));
}

void RClient_Abstract_Cmd::marshal_arg(const std::string &name, unsigned long value)
{
    char text[256];
    std::snprintf(text, sizeof text, "%lu", value);
    get_req_args()->add_arg(name, std::string(text));
}

void RClient_Abstract_Cmd::marshal_arg(const std::string &name, const tbs_uuid_t &uuid)
{
    char text[128];
    tbs_uuid_to_str(&uuid, text);
    get_req_args()->add_arg(name, std::string(text));
}

void RClient_Abstract_Cmd::marshal_arg_oid(const std::string &name, const tbs_oid_t &oid)
{
    char text[128];
    tbs_oid_to_str(&oid, text);
    get_req_args()->add_arg(name, std::string(text));
}

// Until this is true, read_parts reports missing data as RCLIENT_INCOMPLETE; afterwards the same
// lack of data ends the read with 0, and check_reply_end decides what it means.
bool RClient_Abstract_Cmd::transfer_complete() const
{
    return m_memory_complete || (m_generator && m_generator->get_http_client() &&
                                 m_generator->get_http_client()->is_executed());
}

bool RClient_Abstract_Cmd::is_content_id(const std::string &name) const
{
    return m_reader.get_header_value("Content-ID") == name;
}

void RClient_Abstract_Cmd::reset_reply()
{
    // What an earlier send left (a 401's HTML body, a half-read document,
    // a failure of that reply) must not be read as part of this one.
    m_reply.clear();
    m_reader.reset();
    m_reply_failure = 0;
    m_memory_complete = false;
    m_received = 0;
    m_parts_read = 0;
    // -1 stands for no status yet; a Status part or a failed send replaces it.
    m_status.set_code(-1);
}

int RClient_Abstract_Cmd::send()
{
    TraceScope ts(subsys, class_name, "send");
    reset_reply();
    ts.trace(4, "Marshal request for %s", m_rpc_name.c_str());
    // A refusal here, such as a null view UUID, ends the call before a new generator is built, so
    // nothing is sent.
    int rc = marshal_request(get_req_args());
    if (rc != 0)
        return rc;
    std::string args;
    if (m_args) {
        args = m_args->get_args();
        ts.trace(4, "Args: \"%s\"", args.c_str());
    }
    RClient_Session::get_session()->print_session();
    // The generator of an earlier send goes first, so its handle is back in
    // the pool for this one.
    m_generator.reset();
    // A command with its own URL is a GET and is not given the marshalled arguments; the others go
    // out as a POST that carries args. The casts at the send below depend on this same test.
    if (!m_url.empty()) {
        ts.trace(4, "Creating Get request generator");
        m_generator.reset(new RClient_Request_Generator_Get(m_url, &m_receiver, &m_response_headers));
    } else {
        ts.trace(4, "Creating Post request generator");
        m_generator.reset(new RClient_Request_Generator_Post(&m_receiver, &m_response_headers));
    }
    if (m_closing_limit_ms > 0)
        m_generator->get_http_client()->set_closing_limit(m_closing_limit_ms);
    ts.trace(4, "Sending request");
    if (!m_url.empty())
        rc = static_cast<RClient_Request_Generator_Get *>(m_generator.get())->send_request(m_rpc_name);
    else
        rc = static_cast<RClient_Request_Generator_Post *>(m_generator.get())
                 ->send_request(m_rpc_name, args);
    ts.trace(4, "Returned from send request, status = %d", rc);
    if (rc != 0) {
        m_status.set_code(rc);
        m_status.append_message(m_generator->get_error_message());
    }
    return rc;
}

int RClient_Abstract_Cmd::receive()
{
    TraceScope ts(subsys, class_name, "receive");
    ts.trace(4, "Unmarshal headers");
    ts.trace(4, "Status code = %d", m_status.get_code());
    int rc = unmarshal_headers();
    if (rc != 0)
        return rc;
    ts.trace(4, "Status code = %d", m_status.get_code());
    // Blocks were parsed as they came, so this last pass returns a failure kept from the transfer,
    // or reads what is left now that transfer_complete holds.
    rc = unmarshal_response();
    if (rc == 0 && !m_status.has_arrived())
        rc = check_reply_end();
    return rc;
}

int RClient_Abstract_Cmd::check_reply_end()
{
    TraceScope ts(subsys, class_name, "check_reply_end");
    if (m_reader.end_of_document() || m_received == 0) {
        // Whole, or empty: the server's own answer, without a status.
        m_status.append_message(rclient_format_message(RCLIENT_MSG_NO_STATUS, call_name().c_str()));
        // Returning 0 leaves the status code as it was, -1 after reset_reply, so check_rpc_status
        // still reports such a reply as TNA_E_REMOTE_STATUS.
        return 0;
    }
    // Cut short: a transport failure, with what the transport saw.
    m_status.append_message(describe_cut_reply());
    const Http_Client_Base *client = m_generator ? m_generator->get_http_client() : nullptr;
    if (client)
        m_status.append_message(client->get_error_message());
    ts.trace(1, "%s", m_status.get_message().c_str());
    return RCLIENT_INCOMPLETE;
}

std::string RClient_Abstract_Cmd::describe_cut_reply() const
{
    return rclient_format_message(RCLIENT_MSG_REPLY_CUT, call_name().c_str(), m_parts_read);
}

std::string RClient_Abstract_Cmd::call_name() const
{
    return m_rpc_name.empty() ? m_url : m_rpc_name;
}

int RClient_Abstract_Cmd::refuse_large_part()
{
    long length = m_reader.content_length();
    // The limit itself still passes: 16777216 bytes are held, 16777217 are refused. The refusal is
    // one of the codes in aborts_transfer, so the transfer ends there.
    if (length <= max_held_part)
        return 0;
    TraceScope ts(subsys, class_name, "refuse_large_part");
    std::string text = rclient_format_message(RCLIENT_MSG_PART_TOO_LARGE, length, max_held_part);
    ts.trace(1, "%s", text.c_str());
    m_status.append_message(text);
    m_reply_failure = RCLIENT_PART_TOO_LARGE;
    return m_reply_failure;
}

int RClient_Abstract_Cmd::run()
{
    TraceScope ts(subsys, class_name, "run");
    m_cmd_status = send();
    // Just one retry is made: the second send's result is final, even if it is RCLIENT_AUTH_FAILED
    // again. If the login fails, m_cmd_status keeps the first refusal.
    if (m_relogin_allowed && m_cmd_status == RCLIENT_AUTH_FAILED) {
        RClient_Session *session = RClient_Session::get_session();
        // Asked before Login is constructed, since its constructor clears the cookies.
        if (!session->get_jsessionid().empty()) {
            ts.trace(2, "WAN auth failed, retrying login, message was [%s]",
                     m_status.get_message().c_str());
            m_status.set_message("");
            // The refused send's handle goes back first: the re-login takes
            // it, with its open connection, from the pool.
            m_generator.reset();
            bool relogged_in;
            {
                // Ended before the second send, so its handle is back too.
                Login relogin;
                // A closing call's login is bounded as the call is.
                relogin.set_closing_limit(m_closing_limit_ms);
                int rc = relogin.run();
                relogged_in = rc == 0 && relogin.get_status().get_code() == 0;
                if (!relogged_in)
                    m_status.append_message(rclient_format_message(RCLIENT_MSG_RELOGIN_FAILED) +
                                            relogin.get_status().get_message());
            }
            if (relogged_in) {
                // Built again by the next marshal.
                m_args.reset();
                m_cmd_status = send();
            }
        } else {
            ts.trace(2, "WAN auth failed, no active session, giving up");
        }
    }
    if (m_cmd_status == 0) {
        ts.trace(4, "Calling receive");
        m_cmd_status = receive();
    }
    ts.trace(4, "Status code = %d", m_status.get_code());
    return m_cmd_status;
}

// Feeds a ready body through process_response in blocks, as a transfer would, without taking
// cookies into the session, since unmarshal_headers is not called. With 10 bytes and a block_size
// of 4 the blocks are 4, 4 and 2 bytes long; a block_size of 0 means one block.
int RClient_Abstract_Cmd::run_from_memory(const std::string &body, size_t block_size)
{
    TraceScope ts(subsys, class_name, "run_from_memory");
    reset_reply();
    m_generator.reset();
    size_t block = block_size ? block_size : body.size();
    int rc = 0;
    for (size_t at = 0; at < body.size() && rc == 0; at += block)
        rc = process_response(body.data() + at, std::min(block, body.size() - at));
    // Set only after the loop, so the blocks are read as part of an unfinished transfer and the
    // last unmarshal_response as the end of it.
    m_memory_complete = true;
    if (rc != 0) {
        ts.trace(2, "Transfer aborted by the reader: %d", rc);
        m_status.set_code(RCLIENT_REQUEST_FAILED);
        m_cmd_status = RCLIENT_REQUEST_FAILED;
        return m_cmd_status;
    }
    m_cmd_status = unmarshal_response();
    if (m_cmd_status == 0 && !m_status.has_arrived())
        m_cmd_status = check_reply_end();
    return m_cmd_status;
}

std::string RClient_Abstract_Cmd::find_cookie(const std::string &key) const
{
    TraceScope ts(subsys, class_name, "find_cookie");
    for (const std::string &line : m_response_headers) {
        ts.trace(4, "Looking for %s in %s", key.c_str(), line.c_str());
        // The first line holding the key anywhere wins. From "Set-Cookie: JSESSIONID=ab12; Path=/"
        // with the key "JSESSIONID=" the value is "ab12". The search is case-sensitive, so
        // "Session=" does not match inside "JSESSIONID=".
        size_t at = line.find(key);
        if (at == std::string::npos)
            continue;
        std::string value = line.substr(at + key.size());
        ts.trace(4, "New str %s", value.c_str());
        size_t end = value.find(';');
        if (end != std::string::npos)
            value.erase(end);
        ts.trace(4, "Returning %s", value.c_str());
        return value;
    }
    return "";
}

int RClient_Abstract_Cmd::unmarshal_headers()
{
    RClient_Session *session = RClient_Session::get_session();
    std::string jsessionid = find_cookie("JSESSIONID=");
    // An empty result means that no value was found for this cookie; the session then keeps the
    // one it has.
    if (!jsessionid.empty())
        session->set_jsessionid(jsessionid);
    std::string session_id = find_cookie("Session=");
    if (!session_id.empty())
        session->set_session_id(session_id);
    return 0;
}

int RClient_Abstract_Cmd::process_response(const char *data, size_t length)
{
    TraceScope ts(subsys, class_name, "process_response");
    // After a real failure the rest of this reply is not read; the failure
    // is returned when the transfer has ended.
    if (m_reply_failure)
        return 0;
    // Counted even when the block is dropped just below, so check_reply_end can tell an empty
    // reply from a cut one.
    m_received += length;
    // Whatever follows the document's end is not read: it is not kept.
    if (m_reader.end_of_document())
        return 0;
    m_reply.append(data, length);
    ts.trace(5, "Buffer size received from cURL= %zu (new size = %zu)", length, m_reply.size());
    // Blocks may end in mid-part, so each pass rereads from the start of what m_reply still holds.
    m_reply.rewind();
    int rc = unmarshal_response();
    if (rc != 0)
        ts.trace(4, "unmarshal failed: %d", rc);
    if (m_reader.end_of_document())
        m_reply.clear();
    // RCLIENT_INCOMPLETE is the normal result between blocks and must not stop the transfer, so
    // just the codes of aborts_transfer go back; other failures wait in m_reply_failure.
    return aborts_transfer(rc) ? rc : 0;
}

// handle_part gets the Content-ID of a part other than Status; a non-zero result is kept as
// m_reply_failure and ends the reading. With waitforcontent it runs only when the whole body has
// arrived; without it the handler must cope with a partial body, and the size limit is not
// applied.
int RClient_Abstract_Cmd::read_parts(
    const std::function<int(const std::string &content_id)> &handle_part, bool waitforcontent)
{
    TraceScope ts(subsys, class_name, "read_parts");
    if (m_reply_failure)
        return m_reply_failure;
    bool complete = transfer_complete();
    if (m_reply.empty()) {
        if (complete) {
            ts.trace(5, "Response consumed");
            return 0;
        }
        ts.trace(5, "Response consumed but RPC not complete!");
        return RCLIENT_INCOMPLETE;
    }
    m_reply.rewind();
    try {
        while (m_reader.next_part(waitforcontent)) {
            if (waitforcontent && refuse_large_part())
                return m_reply_failure;
            if (waitforcontent && !m_reader.part_body_complete()) {
                // Not yet here: read again, whole, when more has arrived.
                m_reader.consume_response(0);
                return complete ? 0 : RCLIENT_INCOMPLETE;
            }
            std::string id = m_reader.get_header_value("Content-ID");
            int rc;
            if (id == "Status") {
                // The status is read here on behalf of the commands, so no handler sees this part,
                // and reading goes on after it.
                rc = m_reader.unmarshal_result(m_status);
                if (rc == 0) {
                    ts.trace(4, "Status code = %d", m_status.get_code());
                    ts.trace(4, "Status message = %s", m_status.get_message().c_str());
                }
            } else {
                rc = handle_part(id);
            }
            m_parts_read++;
            if (rc != 0) {
                m_reply_failure = rc;
                return rc;
            }
            m_reader.skip_part_body();
        }
    } catch (const RClient_Premature_EOF_Exception &e) {
        // Only the end of the data so far; once the transfer is over, the
        // result stays as the parts before set it.
        ts.trace(4, "Exception %d", e.get_code());
        // Unlike the handler below, this one leaves m_reply_failure alone, so the next block can
        // carry on the parse.
        return complete ? 0 : RCLIENT_INCOMPLETE;
    } catch (const RClient_Parse_Exception &e) {
        ts.trace(2, "Exception %d", e.get_code());
        m_reply_failure = e.get_code();
        return m_reply_failure;
    }
    return 0;
}

unsigned long RClient_Abstract_Cmd::unmarshal_item(const std::string &name)
{
    TraceScope ts(subsys, class_name, "unmarshal_item");
    std::string value = m_reader.get_header_value(name);
    if (value.empty()) {
        ts.trace(2, "%s empty!", name.c_str());
        throw RClient_Malformed_Response_Exception();
    }
    unsigned long number = 0;
    // A leading minus is tested by hand, since a conversion in the manner of strtoul takes "-1"
    // and wraps it to the largest unsigned long.
    if (value[0] == '-' || strutl_strtoul(value.c_str(), 0, &number) != 0) {
        ts.trace(2, "%s invalid!", name.c_str());
        throw RClient_Malformed_Response_Exception();
    }
    return number;
}

// Hands out a heap copy of the part's body that the caller must release with stg_free. A result of
// 0 does not promise data: for a Content-Length of 0, or when fewer bytes are here than announced,
// data stays null and length 0. A negative or unreadable length gives RCLIENT_BAD_CONTENT_LENGTH.
int RClient_Abstract_Cmd::parse_content_with_len(long &length, char *&data)
{
    TraceScope ts(subsys, class_name, "parse_content_with_len");
    length = 0;
    data = nullptr;
    long wanted = 0;
    std::string text = m_reader.get_header_value("Content-Length");
    if (strutl_strtol(text.c_str(), 0, &wanted) != 0 || wanted < 0)
        return RCLIENT_BAD_CONTENT_LENGTH;
    // An empty body, or one not all here yet: nothing to hand out.
    if (wanted == 0 || m_reply.remaining() < static_cast<size_t>(wanted))
        return 0;
    data = static_cast<char *>(stg_malloc(static_cast<size_t>(wanted)));
    if (!data)
        return RCLIENT_NO_MEMORY;
    std::memcpy(data, m_reply.read_pointer(), static_cast<size_t>(wanted));
    length = m_reader.copy_part_body(wanted, nullptr);
    ts.trace(4, "Requested = %ld, actul = %ld", wanted, length);
    return 0;
}

// Sorts the outcome into three: TNA_E_REMOTE_TRANSPORT with status 1001 if the call failed,
// TNA_E_REMOTE_STATUS with the response's code if that is not zero, and otherwise 0. Text is
// appended to message, so what the caller put there stays; only a failed call is written to the
// log, and log may be null.
int RClient_Abstract_Cmd::check_rpc_status(TNAgent_Log_Base *log, std::string &message,
                                           int &status)
{
    TraceScope ts(subsys, class_name, "check_rpc_status");
    ts.trace(4, "Status from %s = %d", m_rpc_name.c_str(), m_cmd_status);
    if (m_cmd_status != 0) {
        status = failed_call_status;
        message += rclient_format_message(RCLIENT_MSG_RPC_INCOMPLETE) + m_status.get_message();
        if (log)
            log->write_log(TNA_LOG_ERROR, _rclient_client_msg_table_adr(), RCLIENT_MSG_RPC_FAILED,
                           m_rpc_name.c_str(), m_cmd_status, m_status.get_code(),
                           m_status.get_message().c_str());
        return TNA_E_REMOTE_TRANSPORT;
    }
    status = m_status.get_code();
    message += m_status.get_message();
    ts.trace(4, "Status in response = %d", status);
    if (status == 0)
        return 0;
    ts.trace(1, "%s failure: %s (%d)", m_rpc_name.c_str(), m_status.get_message().c_str(), status);
    return TNA_E_REMOTE_STATUS;
}
