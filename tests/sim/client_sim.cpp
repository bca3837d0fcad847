/*
 * Plays the client side of a conversation with an agent over named local channels, as a class, a
 * command-line program and a set of document builders. ClientSim::connect announces a pid text on
 * the view's listener name, then opens the request and response channels that carry that text in
 * their names, and this must happen before a request is sent. Each request goes out as a length
 * message and a body message, and each reply comes back as length, body and a closing status. The
 * client_*_xml functions build request bodies as strings, and client_parse_reply turns a reply
 * body into a ClientReply. The raw-socket functions skip the channel layer, and the probe mode
 * uses them to test whether names can be connected to or bound.
 */
#include "sim/client_sim.h"

#include <fcntl.h>
#include <stdio.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/objname.h"

namespace korvid_sim {

namespace {

// Starting state for a channel that is not connected. Its negative descriptor makes
// ClientSim::close pass over it, so destroying a ClientSim that never connected closes nothing.
const platform_chan_t kClosed = {-1, -1, -1, 0, 0, 0};

using Clock = std::chrono::steady_clock;

// Connects, retrying while the name is missing or busy.
int connect_retry(const std::string &name, platform_chan_t *chan, int timeout_ms)
{
    // The deadline is tested only after an attempt fails, so even a timeout of 0 tries once. A
    // steady clock keeps changes to the wall clock from stretching or cutting the wait.
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int rc = platform_connect(name.c_str(), chan);
        if (rc == 0)
            return 0;
        // These three codes can clear by themselves while the other side starts up or is busy. Any
        // other code is returned at once instead of being retried until the deadline.
        if (rc != ENOENT && rc != EAGAIN && rc != ECONNREFUSED)
            return rc;
        // The caller gets ETIMEDOUT here, not the code of the last failed attempt.
        if (Clock::now() >= end)
            return ETIMEDOUT;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Reads one whole message into out, with a limit of 1 GiB. On failure out keeps its old content.
// On success the buffer belongs to this function and is freed after the copy, which goes by
// length, so zero bytes in a message survive.
int read_message(platform_chan_t *chan, std::string *out)
{
    void *buf = nullptr;
    size_t len = 0;
    int rc = platform_chan_read_alloc(chan, 1u << 30, &buf, &len);
    if (rc != 0)
        return rc;
    out->assign(static_cast<char *>(buf), len);
    std::free(buf);
    return 0;
}

// Accepts plain ASCII digits only. An empty string, a sign or a blank fails, which the number
// conversions after this check depend on.
bool is_decimal(const std::string &s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

} // namespace

// Starts prog with an empty signal mask and default signal actions. Returns 0 or an errno value,
// as posix_spawn does, and does not set errno for the caller to read.
int client_spawn(pid_t *pid, const char *prog, char *const argv[], char *const envp[],
                 const posix_spawn_file_actions_t *actions)
{
    posix_spawnattr_t sa;
    int rc = posix_spawnattr_init(&sa);
    if (rc != 0)
        return rc;
    // A blocked mask and ignored signals are inherited across exec. Without this reset, a child of
    // a parent that blocks or ignores SIGTERM, for example, would start out deaf to it.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&sa, &none);
    posix_spawnattr_setsigdefault(&sa, &all);
    posix_spawnattr_setflags(&sa, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    rc = posix_spawn(pid, prog, actions, &sa, argv, envp);
    posix_spawnattr_destroy(&sa);
    return rc;
}

std::string client_first_input(const std::string &xml)
{
    return "client_sim first request\n" + xml + "\n";
}

// Takes apart output made of a decimal length line, that many bytes of body, and a final "0\n".
// For "5\nhello0\n" the newline is at 1 and n is 5, so the total must be 1 + 1 + 5 + 2 = 9 bytes.
// Anything shorter, longer or with another ending gives EPROTO and leaves body alone.
int client_parse_stdout(const std::string &out, std::string *body)
{
    size_t nl = out.find('\n');
    // std::stoul throws on text without digits and on overflow, so the line must be checked first:
    // it has to be all digits, and at most 12 of them.
    if (nl == std::string::npos || !is_decimal(out.substr(0, nl)) || nl > 12)
        return EPROTO;
    size_t n = std::stoul(out.substr(0, nl));
    // The exact size test comes first, so the compare and the substr below it stay within the
    // string.
    if (out.size() != nl + 1 + n + 2 || out.compare(nl + 1 + n, 2, "0\n") != 0)
        return EPROTO;
    *body = out.substr(nl + 1, n);
    return 0;
}

std::string client_listener_name(const std::string &view_uuid)
{
    return "\\\\.\\pipe\\" + view_uuid + "\\rlistener";
}

// Joins the parts into one name: view U, kind request and pid 42 give \\.\pipe\U\request_42. The
// pid must be the same text that was announced, or the names will not match.
std::string client_pipe_name(const std::string &view_uuid, const char *kind, const std::string &pid)
{
    return "\\\\.\\pipe\\" + view_uuid + "\\" + kind + "_" + pid;
}

// An empty pid means this process's own id. A caller can pass any other text, which is then used
// both in the announcement and in the channel names.
ClientSim::ClientSim(const std::string &view_uuid, const std::string &pid)
    : uuid_(view_uuid), pid_(pid.empty() ? std::to_string(getpid()) : pid), req_(kClosed), rsp_(kClosed)
{
}

ClientSim::~ClientSim()
{
    close();
}

int ClientSim::announce(const std::string &view_uuid, const std::string &text, int timeout_ms)
{
    platform_chan_t c = kClosed;
    int rc = connect_retry(client_listener_name(view_uuid), &c, timeout_ms);
    if (rc != 0)
        return rc;
    rc = platform_chan_write(&c, text.data(), text.size());
    // Wait for the agent to take the announcement and disconnect, so that
    // the pipes are made before this returns or soon after.
    if (rc == 0) {
        // The result of this read is ignored on purpose: a disconnect, a byte and a timeout all
        // just end the wait. Only the write decides what is returned, and open_pipes retries if
        // the names are not there yet.
        platform_chan_set_wait(&c, -1, timeout_ms);
        char b;
        size_t got;
        platform_chan_read(&c, &b, 1, &got);
    }
    platform_chan_close(&c);
    return rc;
}

// Each stage gets the full timeout_ms rather than a share of it: the listener, the wait for the
// disconnect, and each of the two channels. The whole call can therefore last several times
// timeout_ms.
int ClientSim::connect(int timeout_ms)
{
    int rc = announce(uuid_, pid_, timeout_ms);
    return rc ? rc : open_pipes(timeout_ms);
}

// Can also be called without connect when the announcement was made separately through announce.
int ClientSim::open_pipes(int timeout_ms)
{
    int rc = connect_retry(client_pipe_name(uuid_, "request", pid_), &req_, timeout_ms);
    if (rc == 0)
        rc = connect_retry(client_pipe_name(uuid_, "response", pid_), &rsp_, timeout_ms);
    // If the response channel fails after the request channel opened, both are dropped, so a
    // failed call does not leave the object half connected.
    if (rc != 0)
        close();
    return rc;
}

// Sends exactly one message with no length in front, which lets a caller send sequences that
// send_request would not produce.
int ClientSim::send_message(const std::string &message)
{
    return platform_chan_write(&req_, message.data(), message.size());
}

// Sends two messages: the body size in decimal with a newline, then the body. For "hello" these
// are "5\n" and "hello". If the first fails, the body is not sent.
int ClientSim::send_request(const std::string &body)
{
    std::string len = std::to_string(body.size()) + "\n";
    int rc = send_message(len);
    return rc ? rc : send_message(body);
}

// Expects three messages in order: length line, body, and "0\n". The body is written to the
// caller's string before the checks, so after EPROTO it may hold text that must not be relied on.
int ClientSim::read_reply(std::string *body, int timeout_ms)
{
    platform_chan_set_wait(&rsp_, -1, timeout_ms);
    std::string len, tail;
    int rc = read_message(&rsp_, &len);
    if (rc == 0)
        rc = read_message(&rsp_, body);
    if (rc == 0)
        rc = read_message(&rsp_, &tail);
    if (rc != 0)
        return rc;
    // The length line has to equal the body size printed the same way, so a 5-byte body needs
    // "5\n" exactly. A different number, a leading zero as in "05\n", or a missing newline is
    // refused.
    if (len.empty() || len.back() != '\n' || !is_decimal(len.substr(0, len.size() - 1)) ||
        std::to_string(body->size()) + "\n" != len || tail != "0\n")
        return EPROTO;
    return 0;
}

int ClientSim::request(const std::string &body, std::string *reply, int timeout_ms)
{
    int rc = send_request(body);
    return rc ? rc : read_reply(reply, timeout_ms);
}

// Closes the sending side alone, so replies can still be read from the response channel
// afterwards.
void ClientSim::close_request()
{
    if (req_.fd >= 0)
        platform_chan_close(&req_);
}

void ClientSim::close()
{
    close_request();
    if (rsp_.fd >= 0)
        platform_chan_close(&rsp_);
}

// Writes bytes straight to the channel's socket without going through platform_chan_write, so the
// caller decides the exact byte stream. Returns 0 or an errno value; on an error, part of the data
// may already have gone out.
int client_send_raw(platform_chan_t *chan, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // send may take only part of the data, so done moves on by what was accepted. MSG_NOSIGNAL
        // turns a closed peer into EPIPE instead of a SIGPIPE that would end the process.
        ssize_t n = send(chan->fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        done += static_cast<size_t>(n);
    }
    return 0;
}

namespace {

// Turns a name into a socket address and makes a stream socket for it. If the address step fails,
// fd is not written, which is why both callers set it to -1 first.
int raw_socket(const std::string &name, struct sockaddr_un *sa, socklen_t *len, int *fd)
{
    int rc = platform_object_addr(name.c_str(), sa, len);
    if (rc != 0)
        return rc;
    *fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return *fd < 0 ? errno : 0;
}

} // namespace

// Tests whether something accepts a connection on name: 0 if so, otherwise an errno value. The
// connection is closed at once and no data is sent.
int client_raw_connect(const std::string &name)
{
    struct sockaddr_un sa;
    socklen_t len;
    int fd = -1;
    int rc = raw_socket(name, &sa, &len, &fd);
    if (rc == 0 && ::connect(fd, reinterpret_cast<struct sockaddr *>(&sa), len) != 0)
        rc = errno;
    if (fd >= 0)
        ::close(fd);
    return rc;
}

// Takes name by binding and listening on it. On success the caller owns the descriptor and must
// close it; on failure it is -1 and nothing stays open.
int client_raw_bind(const std::string &name, int *fd)
{
    struct sockaddr_un sa;
    socklen_t len;
    *fd = -1;
    int rc = raw_socket(name, &sa, &len, fd);
    // errno is saved into rc before the close below, which could overwrite it.
    if (rc == 0 && (bind(*fd, reinterpret_cast<struct sockaddr *>(&sa), len) != 0 || listen(*fd, 1) != 0))
        rc = errno;
    if (rc != 0 && *fd >= 0) {
        ::close(*fd);
        *fd = -1;
    }
    return rc;
}

namespace {

// -probe: what another process can do to the agent's names.
int probe_main(const std::vector<std::string> &names, int for_ms, bool connect_only)
{
    struct Probe {
        int connected = 0, bound = 0, fd = -1;
    };
    std::vector<Probe> probes(names.size());
    auto end = Clock::now() + std::chrono::milliseconds(for_ms);
    // The test stands at the end, so with for_ms at 0 each name is still tried once. With a longer
    // time the passes repeat about every 5 ms, and the counts add up over them.
    do {
        for (size_t i = 0; i < names.size(); ++i) {
            Probe &p = probes[i];
            if (client_raw_connect(names[i]) == 0)
                ++p.connected;
            int fd = -1;
            // A name this process already holds is not bound again, so bound is at most 1 for each
            // entry.
            if (!connect_only && p.fd < 0 && client_raw_bind(names[i], &fd) == 0) {
                ++p.bound;
                p.fd = fd; // a squatter keeps what it took
            }
        }
        if (for_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (Clock::now() < end);
    bool reached = false;
    for (size_t i = 0; i < names.size(); ++i) {
        std::printf("%s connected %d bound %d\n", names[i].c_str(), probes[i].connected, probes[i].bound);
        // One success on one name is enough to make the exit code 3. The code is 0 only when no
        // name could be connected to or bound.
        reached = reached || probes[i].connected > 0 || probes[i].bound > 0;
        if (probes[i].fd >= 0)
            ::close(probes[i].fd);
    }
    std::fflush(stdout);
    return reached ? 3 : 0;
}

} // namespace

// Exit codes are 0 for success, 1 when connecting or a request fails, 2 for wrong arguments, and 3
// when a probe reached a name.
int client_sim_main(int argc, char **argv)
{
    std::vector<std::string> probes;
    int for_ms = 0;
    bool connect_only = false;
    std::string uuid, pid;
    int timeout_s = 30;
    std::vector<std::string> requests;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // This option takes no value, so it has to be handled before the check below that demands
        // one.
        if (a == "-connect-only") {
            connect_only = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "client_sim: %s needs a value\n", a.c_str());
            return 2;
        }
        std::string v = argv[++i];
        if (a == "-view")
            uuid = v;
        else if (a == "-pid")
            pid = v;
        else if (a == "-timeout")
            timeout_s = std::atoi(v.c_str());
        else if (a == "-request")
            requests.push_back(v);
        else if (a == "-probe")
            probes.push_back(v);
        else if (a == "-for")
            for_ms = std::atoi(v.c_str());
        else {
            std::fprintf(stderr, "client_sim: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    // Any -probe switches to probing, and -view and -request are then ignored.
    if (!probes.empty())
        return probe_main(probes, for_ms, connect_only);
    if (uuid.empty() || requests.empty()) {
        std::fprintf(stderr, "usage: client_sim -view UUID [-pid TEXT] [-timeout S] -request XML ...\n"
                             "       client_sim -probe NAME ... [-for MS] [-connect-only]\n");
        return 2;
    }
    ClientSim c(uuid, pid);
    int rc = c.connect(timeout_s * 1000);
    if (rc != 0) {
        std::fprintf(stderr, "client_sim: cannot connect: %s\n", std::strerror(rc));
        return 1;
    }
    // Requests run one at a time in command-line order over the same connection. The first failure
    // ends the run, so later requests are not sent.
    for (const std::string &r : requests) {
        std::string reply;
        rc = c.request(r, &reply, timeout_s * 1000);
        if (rc != 0) {
            std::fprintf(stderr, "client_sim: request failed: %s\n", std::strerror(rc));
            return 1;
        }
        std::printf("%s\n", reply.c_str());
    }
    std::fflush(stdout);
    return 0;
}

// ---- Client-operation documents ------------------------------------------

const ClientXmlNode *ClientXmlNode::child(const char *child_name) const
{
    // Looks at direct children only and returns the first with this name. The pointer refers into
    // this node, so it is good only while the node lives and its children are not changed.
    for (const ClientXmlNode &c : children)
        if (c.name == child_name)
            return &c;
    return nullptr;
}

// Returns -1 when the attribute is missing, empty, too long or not a number. A reply that really
// carries "-1" looks the same, so use attr to tell them apart.
int ClientReply::status() const
{
    auto it = attrs.find("status-code");
    if (it == attrs.end() || it->second.empty())
        return -1;
    const std::string &v = it->second;
    // Skips a leading minus: "-5" starts its digit check at 1 and gives -5, while a lone "-" has
    // nothing after it and gives -1. The limit of 11 characters leaves room for "-2147483648".
    size_t i = (v[0] == '-') ? 1 : 0;
    if (i == v.size() || v.size() > 11)
        return -1;
    for (size_t k = i; k < v.size(); ++k)
        if (v[k] < '0' || v[k] > '9')
            return -1;
    return std::atoi(v.c_str());
}

std::string ClientReply::attr(const char *name) const
{
    auto it = attrs.find(name);
    return it == attrs.end() ? std::string() : it->second;
}

// A missing child and an empty one both give an empty string; has_child tells them apart. The
// first status-message is not in this list, because client_parse_reply puts it in message.
std::string ClientReply::child(const char *name) const
{
    for (const auto &c : children)
        if (c.first == name)
            return c.second;
    return std::string();
}

bool ClientReply::has_child(const char *name) const
{
    for (const auto &c : children)
        if (c.first == name)
            return true;
    return false;
}

// Asks the tree rather than message, so a status-message element with no text still counts as
// present.
bool ClientReply::has_message() const
{
    return tree.child("status-message") != nullptr;
}

namespace {

// A small recursive-descent reader of one document: elements, attributes,
// character data, the five predefined entities and numeric references,
// CDATA, comments, processing instructions and a declaration. Anything else
// (a DOCTYPE, unbalanced tags, text outside the root) is refused.
class XmlReader {
public:
    // Keeps a reference to the text, not a copy, so the string must outlive the reader.
    explicit XmlReader(const std::string &t) : t_(t) {}

    // Blanks, comments and processing instructions may stand before and after the root, and the
    // XML declaration is skipped as one of these. The last test refuses anything else left over,
    // such as a second root.
    bool document(ClientXmlNode *root)
    {
        if (!misc())
            return false;
        if (!at("<") || !element(root, 0))
            return false;
        return misc() && p_ == t_.size();
    }

private:
    // Compares without moving. p_ never goes beyond the end of the text, and at the end the
    // comparison simply fails, so callers need no bounds check first.
    bool at(const char *s) const { return t_.compare(p_, std::strlen(s), s) == 0; }
    void blanks()
    {
        while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\r' || t_[p_] == '\n'))
            ++p_;
    }
    bool skip_past(const char *end)
    {
        size_t e = t_.find(end, p_);
        if (e == std::string::npos)
            return false;
        p_ = e + std::strlen(end);
        return true;
    }
    // Blanks, comments and processing instructions.
    bool misc()
    {
        for (;;) {
            blanks();
            if (at("<?")) {
                if (!skip_past("?>"))
                    return false;
            } else if (at("<!--")) {
                if (!skip_past("-->"))
                    return false;
            } else {
                return true;
            }
        }
    }
    static bool name_char(char c)
    {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == ':' ||
               (static_cast<unsigned char>(c) >= 0x80);
    }
    // Reads a name and refuses an empty one or one that starts with a digit, '-' or '.'. A colon
    // is an ordinary character here, so a prefix stays part of the name. Bytes from 0x80 up are
    // accepted without decoding.
    bool name(std::string *out)
    {
        size_t b = p_;
        while (p_ < t_.size() && name_char(t_[p_]))
            ++p_;
        if (p_ == b || std::isdigit(static_cast<unsigned char>(t_[b])) || t_[b] == '-' || t_[b] == '.')
            return false;
        *out = t_.substr(b, p_ - b);
        return true;
    }
    // Writes one code point as one to four bytes, each trailing byte carrying six bits. For 0x20AC
    // the third branch gives 0xE2, 0x82, 0xAC.
    static void put_utf8(uint32_t c, std::string *out)
    {
        if (c < 0x80) {
            out->push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out->push_back(static_cast<char>(0xC0 | (c >> 6)));
            out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out->push_back(static_cast<char>(0xE0 | (c >> 12)));
            out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out->push_back(static_cast<char>(0xF0 | (c >> 18)));
            out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    // At '&': one reference, decoded into out.
    bool reference(std::string *out)
    {
        // The distance limit of 12 keeps a stray '&' from pairing up with a semicolon far away.
        // The longest needed form, "&#x10FFFF;", has its semicolon 9 places on.
        size_t e = t_.find(';', p_);
        if (e == std::string::npos || e - p_ > 12)
            return false;
        std::string r = t_.substr(p_ + 1, e - p_ - 1);
        p_ = e + 1;
        if (r == "lt")
            out->push_back('<');
        else if (r == "gt")
            out->push_back('>');
        else if (r == "amp")
            out->push_back('&');
        else if (r == "quot")
            out->push_back('"');
        else if (r == "apos")
            out->push_back('\'');
        else if (r.size() > 1 && r[0] == '#') {
            bool hex = r[1] == 'x';
            std::string digits = r.substr(hex ? 2 : 1);
            if (digits.empty())
                return false;
            for (char c : digits)
                if (!(hex ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c))))
                    return false;
            // The digits were checked above, so no sign or blank gets through to strtoul. "&#233;"
            // gives 233, written as 0xC3 0xA9. Zero and values above 0x10FFFF are refused,
            // including the maximum that strtoul returns on overflow.
            unsigned long v = std::strtoul(digits.c_str(), nullptr, hex ? 16 : 10);
            if (v == 0 || v > 0x10FFFF)
                return false;
            put_utf8(static_cast<uint32_t>(v), out);
        } else {
            return false;
        }
        return true;
    }
    bool attribute_value(std::string *out)
    {
        if (p_ >= t_.size() || (t_[p_] != '"' && t_[p_] != '\''))
            return false;
        char q = t_[p_++];
        while (p_ < t_.size() && t_[p_] != q) {
            // A raw '<' is not allowed in an attribute value. The other kind of quote is ordinary
            // text, as only the opening quote character q ends the value.
            if (t_[p_] == '<')
                return false;
            if (t_[p_] == '&') {
                if (!reference(out))
                    return false;
            } else {
                out->push_back(t_[p_++]);
            }
        }
        if (p_ >= t_.size())
            return false;
        ++p_;
        return true;
    }
    // Reads one element, starting at its '<', and calls itself for children. On failure node may
    // be partly filled; false travels up through every level and client_parse_reply drops the
    // whole tree.
    bool element(ClientXmlNode *node, int depth)
    {
        // Bounds the recursion so that deeply nested input cannot use up the stack. The root has
        // depth 0, so 65 levels are accepted.
        if (depth > 64)
            return false;
        ++p_; // '<'
        if (!name(&node->name))
            return false;
        for (;;) {
            // Remembers where the blanks began: if none were skipped and the tag does not end
            // here, two attributes touch, as in a=\"1\"b=\"2\", and the element is refused.
            size_t before = p_;
            blanks();
            if (at("/>")) {
                p_ += 2;
                return true;
            }
            if (at(">")) {
                ++p_;
                break;
            }
            if (p_ == before)
                return false; // attributes are separated by blanks
            std::string an, av;
            if (!name(&an))
                return false;
            blanks();
            if (!at("="))
                return false;
            ++p_;
            blanks();
            // A repeated attribute name is an error, so the map never has to choose between two
            // values.
            if (!attribute_value(&av) || node->attrs.count(an) != 0)
                return false;
            node->attrs[an] = av;
        }
        for (;;) {
            if (p_ >= t_.size())
                return false;
            // The order of these tests matters, because "</", CDATA, comments and "<?" all begin
            // with '<'. The plain '<' that starts a child has to come after them.
            if (at("</")) {
                p_ += 2;
                std::string end;
                if (!name(&end) || end != node->name)
                    return false;
                blanks();
                if (!at(">"))
                    return false;
                ++p_;
                return true;
            }
            // The opening mark is 9 characters long and the closing one 3. With "a<b" inside and
            // p_ at 0, the end mark is at 12, so 3 characters are copied as they are and p_
            // becomes 15.
            if (at("<![CDATA[")) {
                size_t e = t_.find("]]>", p_);
                if (e == std::string::npos)
                    return false;
                node->text.append(t_, p_ + 9, e - p_ - 9);
                p_ = e + 3;
            } else if (at("<!--")) {
                if (!skip_past("-->"))
                    return false;
            } else if (at("<?")) {
                if (!skip_past("?>"))
                    return false;
            } else if (at("<!")) {
                // Comments and CDATA were handled above, so what is left here is a DOCTYPE or
                // another declaration.
                return false;
            } else if (at("<")) {
                // The recursion adds only to the new node's own children, so the reference to the
                // last entry stays valid until it returns.
                node->children.emplace_back();
                if (!element(&node->children.back(), depth + 1))
                    return false;
            } else if (t_[p_] == '&') {
                if (!reference(&node->text))
                    return false;
            } else {
                // Collects the character data directly inside this element, blanks included. Text
                // before and after a child is joined, and the child's text goes to the child
                // alone.
                node->text.push_back(t_[p_++]);
            }
        }
    }

    const std::string &t_;
    size_t p_ = 0;
};

} // namespace

// Returns a ClientReply with parsed set only if the whole text was accepted. Otherwise the result
// carries nothing from the text, so check parsed before using the other fields.
ClientReply client_parse_reply(const std::string &xml)
{
    ClientReply r;
    ClientXmlNode root;
    if (!XmlReader(xml).document(&root))
        return r;
    r.parsed = true;
    r.root = root.name;
    // The name and attributes are copied before root is moved from, since a moved-from node no
    // longer has dependable content.
    r.attrs = root.attrs;
    r.tree = std::move(root);
    bool message_seen = false;
    // Only the first status-message becomes message. A second one goes into children with the
    // rest, in document order, so it can still be noticed.
    for (const ClientXmlNode &c : r.tree.children) {
        if (c.name == "status-message" && !message_seen) {
            r.message = c.text;
            message_seen = true;
        } else {
            r.children.emplace_back(c.name, c.text);
        }
    }
    return r;
}

// Escapes both kinds of quote as well as the markup characters, so the result fits in element text
// and in attribute values. XmlReader::reference turns all five back.
std::string client_xml_escape(const std::string &text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

// Shared by nearly all request builders. version and tx_id are escaped, but root and inner go in
// as they are, so inner must already be well-formed markup with its values escaped. An empty
// version or tx_id leaves the attribute out.
std::string client_request_xml(const std::string &root, const std::string &tx_id, const std::string &inner,
                               const std::string &version)
{
    std::string x = "<" + root;
    if (!version.empty())
        x += " version=\"" + client_xml_escape(version) + "\"";
    if (!tx_id.empty())
        x += " tx-id=\"" + client_xml_escape(tx_id) + "\"";
    if (inner.empty())
        return x + "/>";
    return x + ">" + inner + "</" + root + ">";
}

namespace {
// An empty value adds no element at all, so a builder's optional fields can be left blank. An
// element that must be sent empty cannot be made with this.
void text_child(std::string *x, const char *name, const std::string &value)
{
    if (!value.empty())
        *x += std::string("<") + name + ">" + client_xml_escape(value) + "</" + name + ">";
}
} // namespace

// Builds a fragment, not a request: it is passed as the server argument or field of other
// builders, which insert it without escaping it again.
std::string client_server_xml(const ClientServerFields &f)
{
    std::string x = "<server";
    if (!f.online.empty())
        x += " online=\"" + client_xml_escape(f.online) + "\"";
    x += ">";
    text_child(&x, "server-url", f.url);
    text_child(&x, "username", f.username);
    text_child(&x, "domain", f.domain);
    text_child(&x, "password", f.password);
    text_child(&x, "proxy-username", f.proxy_username);
    text_child(&x, "proxy-password", f.proxy_password);
    text_child(&x, "f-proxy-host", f.proxy_host);
    text_child(&x, "f-proxy-port", f.proxy_port);
    text_child(&x, "qv-primary-group", f.primary_group);
    text_child(&x, "qv-groups", f.groups);
    return x + "</server>";
}

std::string client_mkview_xml(const ClientMkviewFields &f)
{
    std::string inner;
    text_child(&inner, "view-uuid", f.view_uuid);
    text_child(&inner, "view-type", f.view_type);
    text_child(&inner, "cltxt-cache-dir", f.cache_dir);
    text_child(&inner, "preserve-vob-modified-time", f.preserve);
    text_child(&inner, "server-tag", f.server_tag);
    text_child(&inner, "text-mode", f.text_mode);
    // This is finished markup, normally from client_server_xml. Passing it through text_child
    // would escape its tags.
    inner += f.server;
    return client_request_xml("MkView", "", inner, f.version);
}

std::string client_startview_xml(const std::string &server, const std::string &version)
{
    return client_request_xml("StartView", "", server, version);
}

std::string client_connect_xml(const std::string &tx_id, const std::string &server)
{
    return client_request_xml("Connect", tx_id, server);
}

std::string client_disconnect_xml(const std::string &tx_id)
{
    return client_request_xml("Disconnect", tx_id);
}

std::string client_endview_xml(const std::string &tx_id)
{
    return client_request_xml("EndView", tx_id);
}

std::string client_getconfigspec_xml(const std::string &tx_id)
{
    return client_request_xml("GetConfigSpec", tx_id);
}

// The vob-tag element is written even when the tag is empty, unlike in client_vob_query_xml, where
// an empty tag drops it.
std::string client_mountvob_xml(const std::string &tx_id, const std::string &vob_tag,
                                const std::string &mount_state)
{
    std::string inner = "<vob-tag";
    if (!mount_state.empty())
        inner += " mount-state=\"" + client_xml_escape(mount_state) + "\"";
    inner += ">" + client_xml_escape(vob_tag) + "</vob-tag>";
    return client_request_xml("MountVob", tx_id, inner);
}

std::string client_setconfigspec_xml(const std::string &tx_id, const ClientConfigSpecFields &f)
{
    std::string inner;
    text_child(&inner, "element-rules", f.element_rules);
    text_child(&inner, "zpm-element-rules", f.zpm_element_rules);
    // The separate flag keeps apart a request without load rules and one whose load rules are
    // empty. text_child would treat the two alike.
    if (f.load_rules_present) {
        inner += "<load-rules";
        if (!f.force_update.empty())
            inner += " force-update=\"" + client_xml_escape(f.force_update) + "\"";
        inner += ">" + client_xml_escape(f.load_rules) + "</load-rules>";
    }
    return client_request_xml("SetConfigSpec", tx_id, inner, f.version);
}

std::string client_vob_query_xml(const std::string &root, const std::string &tx_id, const std::string &vob_tag)
{
    std::string inner;
    text_child(&inner, "vob-tag", vob_tag);
    return client_request_xml(root, tx_id, inner);
}

std::string client_isupdateinprogress_xml(const std::string &tx_id)
{
    return client_request_xml("IsUpdateInProgress", tx_id);
}

std::string client_getmountedvoblist_xml(const std::string &tx_id)
{
    return client_request_xml("GetMountedVobList", tx_id);
}

// Assembled by hand because client_request_xml has no place for the follow attribute. An empty
// path leaves out the path element, but the root is still written with an opening and a closing
// tag.
std::string client_getmetadata_xml(const std::string &tx_id, const std::string &path, const std::string &follow)
{
    std::string x = "<GetMetadata version=\"1\"";
    if (!tx_id.empty())
        x += " tx-id=\"" + client_xml_escape(tx_id) + "\"";
    if (!follow.empty())
        x += " follow=\"" + client_xml_escape(follow) + "\"";
    x += ">";
    text_child(&x, "path", path);
    return x + "</GetMetadata>";
}

std::string client_getchildren_xml(const std::string &tx_id, const std::string &path)
{
    std::string inner;
    text_child(&inner, "path", path);
    return client_request_xml("GetChildren", tx_id, inner);
}

std::string client_getaggregatedstate_xml(const std::string &tx_id, const std::string &state,
                                          const std::string &get_paths, const std::string &path)
{
    std::string inner;
    text_child(&inner, "state", state);
    text_child(&inner, "get-paths", get_paths);
    text_child(&inner, "path", path);
    return client_request_xml("GetAggregatedState", tx_id, inner);
}

std::string client_getcache_xml(const std::string &tx_id)
{
    return client_request_xml("GetCache", tx_id);
}

std::string client_setcache_xml(const std::string &tx_id, const std::string &value)
{
    return client_request_xml("SetCache", tx_id,
                              "<cache-size value=\"" + client_xml_escape(value) + "\"/>");
}

// flag_attrs is ready-made attribute text that goes in unescaped, so the caller must quote and
// escape it. Empty flags or an empty path list leave their element out, and with both empty the
// request has no content.
std::string client_update_xml(const std::string &tx_id, const std::string &flag_attrs,
                              const std::vector<std::string> &paths)
{
    std::string inner;
    if (!flag_attrs.empty())
        inner += "<update-flags " + flag_attrs + "/>";
    if (!paths.empty()) {
        inner += "<update-paths>";
        for (const std::string &p : paths)
            inner += "<path>" + client_xml_escape(p) + "</path>";
        inner += "</update-paths>";
    }
    return client_request_xml("Update", tx_id, inner);
}

// Here with_flags decides whether the flags element appears, so it can be sent without attributes.
// When with_flags is false, flag_attrs is ignored.
std::string client_restore_xml(const std::string &tx_id, const std::string &flag_attrs,
                               const std::vector<std::string> &paths, bool with_flags)
{
    std::string inner;
    if (with_flags)
        inner += flag_attrs.empty() ? "<restore-flags/>" : "<restore-flags " + flag_attrs + "/>";
    if (!paths.empty()) {
        inner += "<repair-paths>";
        for (const std::string &p : paths)
            inner += "<path>" + client_xml_escape(p) + "</path>";
        inner += "</repair-paths>";
    }
    return client_request_xml("Restore", tx_id, inner);
}

std::string client_load_xml(const std::string &tx_id, const std::string &path, const std::string &flag_attrs,
                            bool with_flags)
{
    std::string inner;
    text_child(&inner, "path", path);
    if (with_flags)
        inner += flag_attrs.empty() ? "<load-flags/>" : "<load-flags " + flag_attrs + "/>";
    return client_request_xml("Load", tx_id, inner);
}

std::string client_checkin_xml(const std::string &tx_id, const std::string &path, const std::string &replica_uuid,
                               const std::string &new_ver_oid)
{
    std::string inner;
    text_child(&inner, "path", path);
    text_child(&inner, "replica-uuid", replica_uuid);
    text_child(&inner, "new-ver-oid", new_ver_oid);
    return client_request_xml("Checkin", tx_id, inner);
}

std::string client_checkout_xml(const std::string &tx_id, const std::string &path, const std::string &replica_uuid,
                                const std::string &co_ver_oid, const std::string &co_flags, bool with_flags)
{
    std::string inner;
    text_child(&inner, "path", path);
    text_child(&inner, "replica-uuid", replica_uuid);
    text_child(&inner, "co-ver-oid", co_ver_oid);
    if (with_flags)
        inner += co_flags.empty() ? "<co-flags/>" : "<co-flags " + co_flags + "/>";
    return client_request_xml("Checkout", tx_id, inner);
}

std::string client_hijack_xml(const std::string &tx_id, const std::string &path)
{
    std::string inner;
    text_child(&inner, "path", path);
    return client_request_xml("Hijack", tx_id, inner);
}

std::string client_unhijack_xml(const std::string &tx_id, const std::string &path)
{
    std::string inner;
    text_child(&inner, "path", path);
    return client_request_xml("Unhijack", tx_id, inner);
}

// The wrapping element is written even for an empty list, so the request always has content.
std::string client_invalidatecheckouts_xml(const std::string &tx_id, const std::vector<std::string> &items)
{
    std::string inner = "<invalid-checkouts>";
    for (const std::string &item : items)
        inner += "<element>" + client_xml_escape(item) + "</element>";
    inner += "</invalid-checkouts>";
    return client_request_xml("InvalidateCheckouts", tx_id, inner);
}

// The flags element sits between replica-uuid and new-ver-oid, whereas client_checkout_xml puts
// its flags last.
std::string client_mkelem_xml(const std::string &tx_id, const std::string &path, const std::string &replica_uuid,
                              const std::string &new_ver_oid, const std::string &mkelem_flags, bool with_flags)
{
    std::string inner;
    text_child(&inner, "path", path);
    text_child(&inner, "replica-uuid", replica_uuid);
    if (with_flags)
        inner += mkelem_flags.empty() ? "<mkelem-flags/>" : "<mkelem-flags " + mkelem_flags + "/>";
    text_child(&inner, "new-ver-oid", new_ver_oid);
    return client_request_xml("Mkelem", tx_id, inner);
}

namespace {

// A null pointer leaves the list out, while an empty vector writes the list element with nothing
// in it. Callers use this to send either form.
void item_list(std::string *x, const char *list, const char *item, const std::vector<std::string> *items)
{
    if (!items)
        return;
    *x += std::string("<") + list + ">";
    for (const std::string &i : *items)
        *x += std::string("<") + item + ">" + client_xml_escape(i) + "</" + item + ">";
    *x += std::string("</") + list + ">";
}

} // namespace

// Builds the fragment that client_rmname_xml, client_mergedirectory_xml, client_uncheckout_xml and
// the ns_xml field of a move take as ready markup. The three lists are read through pointers, so
// their vectors must still exist during the call.
std::string client_namespace_xml(const ClientNamespaceFields &ns)
{
    std::string x = "<namespace-modified>";
    text_child(&x, "path", ns.path);
    item_list(&x, "removed-load-rules", "path", ns.removed_load_rules);
    item_list(&x, "removed-leaves", "leaf", ns.removed_leaves);
    item_list(&x, "new-leaves", "leaf", ns.new_leaves);
    return x + "</namespace-modified>";
}

std::string client_move_xml(const std::string &tx_id, const ClientMoveFields &fields)
{
    std::string inner;
    text_child(&inner, "src-path", fields.src_path);
    text_child(&inner, "dst-path", fields.dst_path);
    text_child(&inner, "old-name", fields.old_name);
    text_child(&inner, "new-name", fields.new_name);
    inner += fields.ns_xml;
    return client_request_xml("Move", tx_id, inner);
}

std::string client_rmname_xml(const std::string &tx_id, const std::string &ns_xml)
{
    return client_request_xml("Rmname", tx_id, ns_xml);
}

std::string client_mergedirectory_xml(const std::string &tx_id, const std::string &ns_xml)
{
    return client_request_xml("MergeDirectory", tx_id, ns_xml);
}

std::string client_uncheckout_xml(const std::string &tx_id, const std::string &path, const std::string &ns_xml,
                                  const std::string &version)
{
    std::string inner;
    text_child(&inner, "path", path);
    inner += ns_xml;
    return client_request_xml("Uncheckout", tx_id, inner, version);
}

// Removes view_file, or with keep renames it to a free name beside it. Returns 0 or an errno
// value, and a file that is already gone counts as success. kept_as may be null; it is filled only
// when a rename took place.
int client_release_copy(const std::string &view_file, bool keep, std::string *kept_as)
{
    if (kept_as)
        kept_as->clear();
    if (!keep)
        return ::unlink(view_file.c_str()) == 0 || errno == ENOENT ? 0 : errno;
    // Tries f.keep, then f.keep.1 and so on up to f.keep.999 for a file f.
    for (int n = 0; n < 1000; ++n) {
        const std::string name = view_file + ".keep" + (n == 0 ? std::string() : "." + std::to_string(n));
        // RENAME_NOREPLACE makes the check for an existing target and the rename one atomic step.
        // A plain rename would overwrite an earlier kept copy.
        if (::renameat2(AT_FDCWD, view_file.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) {
            if (kept_as)
                *kept_as = name;
            return 0;
        }
        // There was nothing to keep. The result is 0 with kept_as still empty, which is how a
        // caller can tell this from a real rename.
        if (errno == ENOENT)
            return 0;
        // Only a taken name leads to the next number; any other error would come back for each
        // name, so it is returned straight away.
        if (errno != EEXIST)
            return errno;
    }
    return EEXIST;
}

} // namespace korvid_sim
