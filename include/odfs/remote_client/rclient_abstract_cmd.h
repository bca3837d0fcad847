// One call to the remote server. The base sends the request (a form POST to
// the session's server URL, or a GET of the command's own URL), reads the
// session cookie from the reply headers, feeds the reply body into the
// multipart reader while the transfer runs, logs in once more when the server
// no longer knows the session, and turns the outcome into the agent's
// statuses. A derived command gives its arguments and reads its parts.
#ifndef ODFS_REMOTE_CLIENT_RCLIENT_ABSTRACT_CMD_H
#define ODFS_REMOTE_CLIENT_RCLIENT_ABSTRACT_CMD_H

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "odfs/remote_client/rclient_cb.h"
#include "odfs/remote_client/rclient_multi_part_mixed_doc.h"
#include "odfs/remote_client/rclient_reply_stream.h"
#include "odfs/remote_client/rclient_request_args.h"
#include "odfs/remote_client/rclient_request_generator.h"
#include "odfs/remote_client/rclient_status.h"
#include "tbs/tbs_uuid.h"

class TNAgent_Log_Base;

class RClient_Abstract_Cmd {
public:
    // A non-empty URL makes the command a GET of that URL.
    RClient_Abstract_Cmd(const std::string &rpc_name, bool relogin_allowed,
                         const std::string &url = "");
    virtual ~RClient_Abstract_Cmd();
    RClient_Abstract_Cmd(const RClient_Abstract_Cmd &) = delete;
    RClient_Abstract_Cmd &operator=(const RClient_Abstract_Cmd &) = delete;

    virtual int marshal_request(RClient_Request_Args *args) = 0;
    // Stores the reply's session cookie in the session.
    virtual int unmarshal_headers();
    // Reads as much of the reply body as has arrived.
    virtual int unmarshal_response() = 0;
    // One block of reply data from the transport; non-zero aborts the transfer.
    virtual int process_response(const char *data, size_t length);

    RClient_Request_Args *get_req_args();
    void marshal_arg(const std::string &name, const std::string &value);
    void marshal_arg(const std::string &name, bool value);
    void marshal_arg(const std::string &name, unsigned int value);
    void marshal_arg(const std::string &name, unsigned long value);
    void marshal_arg(const std::string &name, const tbs_uuid_t &uuid);
    void marshal_arg_oid(const std::string &name, const tbs_oid_t &oid);

    // Makes the command a closing call of an ending session: its transfers
    // run while the session's are held and end after ms milliseconds.
    void set_closing_limit(long ms) { m_closing_limit_ms = ms; }

    int send();
    int receive();
    // Send, at most one re-login and second send, then receive: the command status.
    int run();
    // Reads a reply body held in memory as a transfer would deliver it:
    // blocks of block_size bytes (0: one block) through process_response,
    // then the pass after a completed transfer. Nothing is sent. A block
    // answered non-zero aborts it as the transport does (30003). The command
    // status, as run() gives it.
    int run_from_memory(const std::string &body, size_t block_size = 0);
    // 0; 20048 (status 1001) when the call failed; 20049 (the server's code)
    // when the server answered with a failure. The status text is appended to
    // message; a failed call is written to log at ERROR level when one is given.
    int check_rpc_status(TNAgent_Log_Base *log, std::string &message, int &status);

    const RClient_Status &get_status() const { return m_status; }
    int get_cmd_status() const { return m_cmd_status; }
    const std::string &get_rpc_name() const { return m_rpc_name; }
    const std::vector<std::string> &get_response_headers() const { return m_response_headers; }
    // The generator of the last send (none before the first).
    const RClient_Request_Generator *get_generator() const { return m_generator.get(); }
    // The value of a cookie in the reply headers, up to the next ";".
    std::string find_cookie(const std::string &key) const;

protected:
    // The common reply loop: every complete part in order; "Status" is read
    // into the status, any other part goes to handle_part with its
    // Content-ID. A part not yet whole ends the pass to be read again later.
    int read_parts(const std::function<int(const std::string &content_id)> &handle_part,
                   bool waitforcontent = true);
    // An unsigned number from a header of the current part (30009 when bad).
    unsigned long unmarshal_item(const std::string &name);
    // The current part's body into a new stg_malloc buffer (freed with stg_free).
    int parse_content_with_len(long &length, char *&data);
    size_t reply_size() const { return m_reply.size(); }
    bool reply_empty() const { return m_reply.empty(); }
    bool transfer_complete() const;
    bool is_content_id(const std::string &name) const;
    // A part too large to hold (its Content-Length over the bound): the
    // reply fails with 30014 and a message, else 0.
    int refuse_large_part();
    // After a completed transfer whose reply brought no status: 0 for a
    // whole (or empty) document, with a message; 30001 with what was cut and
    // the transport's text when the reply ended before its end.
    int check_reply_end();
    // The text for a reply that ended early.
    virtual std::string describe_cut_reply() const;
    // The RPC name, or the URL of a GET.
    std::string call_name() const;
    RClient_Multi_Part_Mixed_Doc &reader() { return m_reader; }
    RClient_Status &status() { return m_status; }

private:
    void reset_reply();

    std::string m_rpc_name;
    std::string m_url;
    std::unique_ptr<RClient_Request_Args> m_args;
    std::unique_ptr<RClient_Request_Generator> m_generator;
    RClient_Reply_Stream m_reply;
    std::vector<std::string> m_response_headers;
    RClient_Multi_Part_Mixed_Doc m_reader;
    RClient_Status m_status;
    int m_cmd_status = 0;
    bool m_relogin_allowed;
    long m_closing_limit_ms = 0;
    RClient_CB m_receiver;
    // The first real failure of reading this reply (not "not yet here"): it
    // sticks, and later data of the reply is not read.
    int m_reply_failure = 0;
    // The reply of run_from_memory has been handed over whole.
    bool m_memory_complete = false;
    // Reply bytes received, and parts handed on.
    size_t m_received = 0;
    int m_parts_read = 0;
};

#endif
