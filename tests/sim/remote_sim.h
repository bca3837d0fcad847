// Simulated remote server: HTTP/1.1 with keep-alive (optionally over TLS) on
// 127.0.0.1. It records every request (method, path, headers in order, form
// fields of multipart/form-data posts), keeps sessions by cookie, answers the
// login and logout calls and any RPC given a handler, and writes multipart/
// mixed replies whose last part is the "Status" part. Fault knobs change the
// framing, the HTTP status and the pacing of replies.
//
// Reply framing, written from the protocol's layout and independent of the
// client's reader: optional empty lines, "Content-Type: multipart/mixed;
// boundary=B", then per part "--B", "Name: value" lines with Content-Length in
// every part, an empty line, exactly that many body bytes and CR LF, and the
// closing line "--B--". The "Status" part carries "Content-ID: Status",
// "Status: <int>", "HasNonOkMsg: 0|1" and, with 1, the message as its body.
#ifndef KORVID_SIM_REMOTE_SIM_H
#define KORVID_SIM_REMOTE_SIM_H

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace korvid_sim {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RemoteRequest {
    std::string method;
    std::string path;
    HeaderList headers; // in the order received
    HeaderList form;    // multipart/form-data fields in order
    std::string body;
    // Case-insensitive; "" when missing (libcurl drops empty headers).
    std::string header(const std::string &name) const;
    bool has_header(const std::string &name) const;
    std::string form_field(const std::string &name) const;
    // The value of a cookie of the Cookie header, up to the next ";".
    std::string cookie(const std::string &name) const;
};

struct RemotePart {
    HeaderList headers; // Content-Length is added by the encoder
    std::string body;
};

struct RemoteReply {
    int http_status = 200;
    std::vector<RemotePart> parts; // before the Status part
    int status = 0;
    std::string message;   // sent as the Status part's body (HasNonOkMsg 1) when not empty
    HeaderList http_headers; // extra HTTP headers (Set-Cookie and the like)
};

struct RemoteFaults {
    int status_override = 0;     // HTTP status with an HTML body instead of the reply
    bool override_always = false; // else only the next reply
    size_t block_size = 0;       // write the body in blocks of this size
    int pace_ms = 0;             // pause between blocks
    long cut_after = -1;         // close the connection after this many body bytes
    int stall_ms = 0;            // pause after the HTTP headers before any body byte
    int leading_empty_lines = 0;
    bool wrong_boundary = false; // parts use another boundary than announced
    bool no_status = false;      // no Status part
    bool bad_content_length = false; // first part's Content-Length is not a number
    bool cr_without_lf = false;  // first boundary line ends with CR alone
    bool no_session_cookie = false; // login sets JSESSIONID only
    bool empty_body = false;     // 200 with no body at all
    long split_at = -1;          // write the body in two blocks, split here, with a pause between
};

// XDR writer of the simulator: big-endian 4-byte units, strings and opaque
// data padded to a multiple of 4, written from the wire layouts alone.
struct SimXdr {
    std::string out;
    SimXdr &u32(uint32_t v);
    SimXdr &str(const std::string &s);   // length word, bytes, padding
    SimXdr &uuid(const std::string &wire16); // 16 bytes as they travel; "" is the null uuid
    SimXdr &timeval(uint32_t sec, uint32_t usec) { return u32(sec).u32(usec); }
    // A stored-attribute block with empty SIDs.
    SimXdr &fstat(uint32_t type, uint32_t mode, uint32_t nlink, uint64_t size);
};

// The simulator's forms of the exchange records the remote commands decode.
std::string sim_xdr_vstat(uint32_t type, uint32_t mode, uint32_t nlink, uint64_t size,
                          uint32_t mtype, bool checked_out, const std::string &text);
std::string sim_xdr_scope(const std::string &oid16, const std::string &name, uint32_t gn);
std::string sim_xdr_dirent(const std::string &name, uint32_t fileid, uint32_t elem_mtype,
                           uint32_t ver_mtype);
std::string sim_xdr_synceleminfo(const std::string &path, const std::string &replica16,
                                 const std::string &prev_version, const std::string &curr_version);

// Encodes a reply body with the faults that concern framing.
std::string remote_sim_encode(const RemoteReply &reply, const std::string &boundary,
                              const RemoteFaults &faults);
// Size of the body the simulator sends for a reply without faults.
size_t remote_sim_body_size(const RemoteReply &reply);
// Base64 of the simulator's own, for the credentials header.
std::string remote_sim_base64_decode(const std::string &text, bool *ok);

class RemoteSim {
public:
    using Handler = std::function<RemoteReply(const RemoteRequest &)>;

    RemoteSim();
    ~RemoteSim();
    RemoteSim(const RemoteSim &) = delete;
    RemoteSim &operator=(const RemoteSim &) = delete;

    // Listens on 127.0.0.1 (port 0: any free port). With a certificate and
    // key (PEM files) it speaks HTTPS. Returns 0 or an errno value.
    int start(int port = 0, const std::string &cert_file = "", const std::string &key_file = "");
    void stop();
    int port() const { return m_port; }
    // "http(s)://127.0.0.1:<port>/wan" (the base of every request path).
    std::string url() const;
    std::string base_path() const { return "/wan"; }

    // Accounts: "user:password" or "domain\user:password". With none, any
    // non-empty credentials are accepted.
    void add_account(const std::string &credentials);
    void clear_accounts();
    void set_handler(const std::string &rpc, Handler handler);
    // Answers a GET of base_path() + a path that starts with the prefix.
    void set_get_handler(const std::string &path_prefix, Handler handler);
    void set_faults(const RemoteFaults &faults);
    // Every session is forgotten: requests with a cookie get 401.
    void forget_sessions();
    bool session_known(const std::string &jsessionid) const;

    std::vector<RemoteRequest> requests() const;
    void clear_requests();
    int connections() const { return m_connections.load(); }

private:
    struct Conn;
    void accept_loop();
    void serve(std::shared_ptr<Conn> conn);
    bool read_request(Conn &conn, RemoteRequest &req);
    RemoteReply answer(const RemoteRequest &req, bool *html);
    void send_reply(Conn &conn, const RemoteReply &reply, bool html, const RemoteFaults &faults);
    bool pause(int ms);

    mutable std::mutex m_mutex;
    std::condition_variable m_stop_cv;
    std::vector<RemoteRequest> m_requests;
    std::map<std::string, Handler> m_handlers;
    std::map<std::string, Handler> m_get_handlers;
    std::set<std::string> m_accounts;
    std::map<std::string, std::string> m_sessions; // JSESSIONID -> Session
    RemoteFaults m_faults;
    unsigned m_next_session = 1;
    int m_listen = -1;
    int m_port = 0;
    void *m_tls = nullptr; // SSL_CTX
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_connections{0};
    std::thread m_acceptor;
    std::vector<std::thread> m_workers;
    std::vector<std::shared_ptr<Conn>> m_conns;
};

} // namespace korvid_sim

#endif
