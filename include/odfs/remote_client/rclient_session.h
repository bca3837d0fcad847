// The process's conversation with its remote server: server URL, credentials
// and groups, proxy, TLS keystore, the session cookie the server hands out,
// the time-outs of every transfer, and a pool of idle HTTP handles. Every
// field is read and written under the session's mutex; accessors return
// copies.
#ifndef ODFS_REMOTE_CLIENT_RCLIENT_SESSION_H
#define ODFS_REMOTE_CLIENT_RCLIENT_SESSION_H

#include <atomic>
#include <deque>
#include <map>
#include <string>

#include "ks/qvthread.h"

typedef void CURL;

struct RClient_Proxy_Settings {
    std::string host;
    int port = 0;
    std::string user;
    std::string password;
};

class RClient_Session {
public:
    // The process-wide session, created on the first call.
    static RClient_Session *get_session();

    void init(const std::string &url, const std::string &user, const std::string &domain,
              const std::string &password, const std::string &primary_group,
              const std::string &groups, const std::string &proxy_user,
              const std::string &proxy_password, const std::string &proxy_host, int proxy_port,
              const std::string &keystore_file, const std::string &keystore_password);
    // Stores the server's session id; the session is then authenticated.
    void set_session_id(const std::string &id);
    void set_jsessionid(const std::string &value);
    void set_authenticated(bool authenticated);
    // Empties the JSESSIONID and the session id and clears authenticated.
    void clear_cookies();

    std::string get_jsessionid() const;
    std::string get_session_id() const;
    bool is_authenticated() const;
    std::string get_url() const;
    std::string get_primary_group() const;
    std::string get_groups() const;
    RClient_Proxy_Settings get_proxy() const;
    std::string get_keystore_file() const;
    std::string get_keystore_password() const;
    // Base64 of "domain\user:password" (or "user:password" without a domain).
    std::string get_credentials() const;

    // A bounded connect and a stall limit for every transfer: the name-space
    // mutex is held across remote fetches, so a silent server must not hold
    // the view forever. Seconds; 0 leaves libcurl's own behaviour.
    void set_time_outs(long connect_seconds, long stall_seconds);
    long get_connect_time_out() const;
    long get_stall_time_out() const;

    // Ends every transfer running now within about a second (the view is
    // ending, or the agent leaves the server); transfers begun later run.
    void cancel_transfers();
    // Changes with every cancel_transfers: a transfer that began under
    // another value is cancelled.
    unsigned cancel_generation() const { return m_cancel_generation.load(); }

    // The session is ending (the view ends, the agent leaves the server, a
    // shutdown signal came): every transfer running when a hold begins ends
    // within about a second, and while any hold stands every new one is
    // refused at once,
    // except a closing transfer (Http_Client_Base::set_closing_limit), which
    // is bounded instead. Holds are counted; each hold_transfers is undone
    // by one release_transfers. Lock-free: any thread may call them.
    void hold_transfers();
    void release_transfers();
    bool transfers_held() const { return m_holds.load() > 0; }

    // An ending request (EndView, Disconnect) has been read and will end
    // the session unless it is refused when it runs. Until it is settled
    // (settle_end: carried out, after its own hold_transfers, or refused)
    // the transfers run on, so that a refused one has ended nothing; but
    // the ending must not wait on a silent server for a worker or a lock:
    // once an end has been pending for end_stall_ms, a transfer that has
    // made no progress for as long ends, and so does every transfer begun
    // since, while those that move bytes run on; once one has been pending
    // for end_wait_ms whatever the transfers do (a server that trickles),
    // the transfers are held for it as by hold_transfers. Either lasts
    // until every end pending when it began is settled. The rules are
    // judged on the oldest end still pending, on its own clock: it counts
    // from its announcement, or from the settlement of the end before it
    // (the agent has just taken that one, so nothing keeps the next from
    // it), and for end_wait_ms also from its own last restart_end_wait.
    // Ends announced after it, however often they are taken and refused,
    // never restart it. announce_end returns the token settle_end takes
    // (never 0). Lock-free for the transfers, which look about once a
    // second.
    static constexpr long end_stall_ms = 500;
    static constexpr long end_wait_ms = 5000;
    long long announce_end();
    void settle_end(long long token);
    // The operation of the end announced with token runs and waits for no
    // worker and no lock now: end_wait_ms counts from now. It is told as
    // the operation begins and after each wait of its own (a busy VOB's),
    // so that only the time an end is kept waiting counts towards the long
    // wait, not the time it spends before it is refused.
    void restart_end_wait(long long token);
    // From a running transfer's progress check (the transfer began at
    // began_ms and has made no progress for stalled_ms): whether the
    // transfer is to end for an overdue pending end. Holds the transfers
    // once an end is overdue for good.
    bool check_pending_end(long long began_ms, long long stalled_ms);
    // Milliseconds of a steady clock (never 0), the unit of the checks above.
    static long long steady_ms();

    // Transfers the present hold has ended or refused (those running when
    // it began count): a closing call is then not worth waiting for, the
    // server being the likely reason they had not ended.
    unsigned transfers_cut() const { return m_cut.load(); }
    // Bookkeeping of the transport: a transfer begins and ends; one was
    // ended or refused by a hold.
    void transfer_began() { m_running.fetch_add(1); }
    void transfer_ended() { m_running.fetch_sub(1); }
    void transfer_cut() { m_cut.fetch_add(1); }

    CURL *get_curl_handle();
    void release_curl_handle(CURL *handle);
    void flush_curl_handles();
    // Pool state, for the agent's checks and for tests.
    size_t pooled_handles() const;
    int handles_out() const;
    bool flush_pending() const;

    // One trace line per field (passwords and credentials masked).
    void print_session() const;

    // The host part of an https URL as a keystore suffix: "h(9443)",
    // "h(443)", "[fe80++1](8443)"; "" for other URLs.
    static std::string trim_url_hostname(const std::string &url);

private:
    RClient_Session();
    ~RClient_Session() = delete;
    RClient_Session(const RClient_Session &) = delete;
    RClient_Session &operator=(const RClient_Session &) = delete;

    // Under the mutex: the oldest pending end's times for the lock-free
    // look of check_pending_end.
    void publish_oldest_end();

    mutable qvthread_mutex_t m_mutex;
    std::string m_jsessionid;
    std::string m_session_id;
    std::string m_url;
    std::string m_user;
    std::string m_domain;
    std::string m_password;
    std::string m_primary_group;
    std::string m_groups;
    bool m_authenticated = false;
    int m_protocol_major = 0;
    int m_protocol_minor = 0;
    int m_proxy_port = 0;
    std::string m_proxy_host;
    std::string m_proxy_user;
    std::string m_proxy_password;
    std::string m_keystore_file;
    std::string m_keystore_password;
    std::deque<CURL *> m_pool;
    bool m_flush_pending = false;
    int m_handles_out = 0;
    long m_connect_time_out;
    long m_stall_time_out;
    // Read by every running transfer about once a second, without the mutex.
    std::atomic<unsigned> m_cancel_generation{0};
    std::atomic<int> m_holds{0};
    std::atomic<int> m_running{0};
    std::atomic<unsigned> m_cut{0};
    // Each ending request announced and not yet settled, by token (tokens
    // rise with each announcement): since when it has been pending and
    // since when it has waited for end_wait_ms (steady milliseconds; under
    // the mutex).
    struct Pending_End {
        long long since;
        long long wait_since;
    };
    std::map<long long, Pending_End> m_ends;
    long long m_ends_last = 0;
    // The oldest pending end's two times, for the transfers' look without
    // the mutex (0: none pending).
    std::atomic<long long> m_ends_since{0};
    std::atomic<long long> m_ends_wait_since{0};
    // The newest end an overdue end was dealt with for (0: none is), since
    // when silent transfers end for it (0: they do not; read without the
    // mutex) and whether it holds the transfers.
    long long m_ends_hold = 0;
    std::atomic<long long> m_ends_quiet_since{0};
    bool m_ends_held = false;
};

#endif
