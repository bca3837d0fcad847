// Simulated remote server (see remote_sim.h).
#include "sim/remote_sim.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <deque>
#include <filesystem>
#include <istream>
#include <ostream>
#include <sstream>
#include <utility>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#if KORVID_SIM_TLS
#include <openssl/err.h>
#include <openssl/ssl.h>
#else
// Without the TLS library's headers the simulator speaks plain HTTP only.
struct ssl_st;
// The code below handles SSL only through pointers, so an incomplete type is enough. It lets Conn,
// conn_read and conn_write keep the same members and signatures in a build with TLS and in one
// without.
typedef struct ssl_st SSL;
#endif

// Handed to posix_spawn in RemoteSimProgram::start, so the child program runs with this process's
// environment.
extern char **environ;

namespace korvid_sim {

namespace {

// The replies that send_reply writes and the offsets that remote_sim_part_offsets reports use this
// same text. That keeps a computed offset equal to the position of the part in the body on the
// wire.
const char boundary_text[] = "sim-7f3a9c-boundary";
const char login_rpc[] = "Tarn_QVel::login_rpc";
// A connection idle this long is closed; every wait is bounded.
const int idle_limit_ms = 30000;
// Socket reads and polls wake up this often to look at m_stopping. conn_read also adds one slice
// to its idle count for each wait that brings nothing, so 300 empty slices reach the 30000 ms
// limit.
const int slice_ms = 100;

// Used for header names, oids and URL paths, where two spellings that differ in case must compare
// equal. The cast to unsigned char is needed because tolower is undefined for negative char
// values.
std::string lower(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Returns the first header whose name matches without regard to case. An absent header and an
// empty one both return "", so a caller that must tell them apart passes found; others pass
// nullptr.
std::string find_header(const HeaderList &list, const std::string &name, bool *found)
{
    std::string key = lower(name);
    for (const auto &h : list)
        if (lower(h.first) == key) {
            if (found)
                *found = true;
            return h.second;
        }
    if (found)
        *found = false;
    return "";
}

// Parameter of a header value such as: multipart/form-data; boundary=X
std::string header_param(const std::string &value, const std::string &param)
{
    std::string key = param + "=";
    size_t at = value.find(key);
    if (at == std::string::npos)
        return "";
    std::string v = value.substr(at + key.size());
    // The value is cut at the next ';' before the quotes are taken off, so a quoted value that
    // itself holds a ';' ends there. For name="f"; filename="x" the steps leave "f" with its
    // quotes and then f.
    size_t end = v.find(';');
    if (end != std::string::npos)
        v.erase(end);
    v = trim(v);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
        v = v.substr(1, v.size() - 2);
    return v;
}

// "a=1&b=x+y%21": '+' is a space, %XX a byte (a bad escape stays as it is).
HeaderList parse_urlencoded(const std::string &body)
{
    auto decode = [](const std::string &t) {
        std::string out;
        for (size_t i = 0; i < t.size(); i++) {
            if (t[i] == '+') {
                // Decoding runs after the body has been split at '&' and '='. An escaped %26 or
                // %3D therefore becomes data inside a name or value and does not split the pair.
                out += ' ';
            } else if (t[i] == '%' && i + 2 < t.size() && std::isxdigit(static_cast<unsigned char>(t[i + 1])) &&
                       std::isxdigit(static_cast<unsigned char>(t[i + 2]))) {
                // Both digits were checked just before, so stoi cannot throw here. For "y%21" it
                // reads "21" as hexadecimal 33, appends '!', and skips the two digits.
                out += static_cast<char>(std::stoi(t.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                out += t[i];
            }
        }
        return out;
    };
    HeaderList form;
    size_t at = 0;
    // With <= the loop also runs for an empty body or after a trailing '&'; such a piece is empty
    // and is dropped by the check below. Since at is end + 1, the step after the last pair goes
    // past the size and ends the loop.
    while (at <= body.size()) {
        size_t end = body.find('&', at);
        if (end == std::string::npos)
            end = body.size();
        std::string pair = body.substr(at, end - at);
        if (!pair.empty()) {
            size_t eq = pair.find('=');
            // A pair without '=' becomes a name with an empty value: eq is then npos, and
            // substr(0, npos) is the whole pair. Repeated names stay as separate entries in order,
            // which the merge action of control() relies on.
            form.emplace_back(decode(pair.substr(0, eq)),
                              eq == std::string::npos ? std::string() : decode(pair.substr(eq + 1)));
        }
        at = end + 1;
    }
    return form;
}

// Splits a multipart body into (name, content) pairs. It steps from one boundary line to the next,
// reads the name from the part's Content-Disposition header, and takes the content up to the CR LF
// before the next boundary. A part that is not closed by a further boundary is dropped, while the
// fields before it are kept.
HeaderList parse_form(const std::string &body, const std::string &boundary)
{
    HeaderList fields;
    const std::string delim = "--" + boundary;
    size_t at = body.find(delim);
    while (at != std::string::npos) {
        at += delim.size();
        // A boundary followed directly by "--" is the closing one. At the very end of the body the
        // compare sees an empty string, which is not equal, and the search for the line end below
        // then stops the loop.
        if (body.compare(at, 2, "--") == 0)
            break;
        at = body.find("\r\n", at);
        if (at == std::string::npos)
            break;
        at += 2;
        size_t head_end = body.find("\r\n\r\n", at);
        if (head_end == std::string::npos)
            break;
        std::string head = body.substr(at, head_end - at);
        std::string name;
        size_t pos = 0;
        while (pos <= head.size()) {
            size_t eol = head.find("\r\n", pos);
            std::string line = head.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
            size_t colon = line.find(':');
            if (colon != std::string::npos && lower(trim(line.substr(0, colon))) == "content-disposition")
                name = header_param(line, "name");
            if (eol == std::string::npos)
                break;
            pos = eol + 2;
        }
        size_t content = head_end + 4;
        // The CR LF before a boundary belongs to the boundary and not to the field. Searching for
        // both together keeps line breaks inside the content and leaves out just the final one.
        size_t next = body.find("\r\n" + delim, content);
        if (next == std::string::npos)
            break;
        fields.emplace_back(name, body.substr(content, next - content));
        // Skips the CR LF so that at stands on the "--" of the next boundary, which is where the
        // loop head expects it before it adds delim.size().
        at = next + 2;
    }
    return fields;
}

std::string reason(int code)
{
    switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

} // namespace

std::string RemoteRequest::header(const std::string &name) const
{
    return find_header(headers, name, nullptr);
}

bool RemoteRequest::has_header(const std::string &name) const
{
    // find_header writes the flag whether or not the name exists, so it needs no starting value
    // here.
    bool found;
    find_header(headers, name, &found);
    return found;
}

// Returns the first field of that name, and "" both for a missing field and for an empty one. Code
// that needs repeated fields has to walk form itself.
std::string RemoteRequest::form_field(const std::string &name) const
{
    for (const auto &f : form)
        if (f.first == name)
            return f.second;
    return "";
}

std::string RemoteRequest::cookie(const std::string &name) const
{
    std::string line = header("Cookie");
    std::string key = name + "=";
    size_t at = 0;
    while ((at = line.find(key, at)) != std::string::npos) {
        // The name must start the line or follow ';' or a space. Without this test a search for
        // "JSESSIONID" would also match the tail of a longer name such as "XJSESSIONID=5". After a
        // false match the search goes on behind it.
        if (at == 0 || line[at - 1] == ';' || line[at - 1] == ' ') {
            std::string v = line.substr(at + key.size());
            size_t end = v.find(';');
            return end == std::string::npos ? v : v.substr(0, end);
        }
        at += key.size();
    }
    return "";
}

namespace {

// The body of a reply as pieces in order: texts the simulator makes (kept
// in texts, and the Status part in status) and the parts' bodies where they
// are, so that a reply of a large version is sent without copies of it.
// offsets (when given) gets where each part's boundary line starts.
struct Body_Pieces {
    // A deque, because pieces holds raw pointers into these strings. Appending to a deque leaves
    // its elements where they are, while a growing vector would move them and leave the pointers
    // of short strings dangling.
    std::deque<std::string> texts;
    // The Status part is built here, so that pieces can point at its body in the same way as at
    // the bodies of the reply's own parts.
    RemotePart status;
    // Pointers and lengths, not copies. The RemoteReply given to body_pieces and this object
    // itself must stay alive and unchanged until the last piece has been written.
    std::vector<std::pair<const char *, size_t>> pieces;
    size_t size = 0;
    void add(const char *data, size_t n)
    {
        pieces.emplace_back(data, n);
        size += n;
    }
    void add_text(std::string text)
    {
        // The text is moved into the deque first and its address is taken from there. The pointer
        // of the argument would be gone once this function returns.
        texts.push_back(std::move(text));
        add(texts.back().data(), texts.back().size());
    }
};

// Lays out the multipart body as pieces in sending order. A made text with boundary and headers
// comes before each part's own bytes, and the Status part comes last unless a fault leaves it out.
// encode_body joins the pieces, while send_reply can write them one by one; both see the same
// bytes.
void body_pieces(const RemoteReply &reply, const std::string &boundary, const RemoteFaults &faults,
                 Body_Pieces *out, std::vector<size_t> *offsets)
{
    std::string head;
    for (int i = 0; i < faults.leading_empty_lines; i++)
        head += "\r\n";
    head += "Content-Type: multipart/mixed; boundary=" + boundary + "\r\n";
    // A wrong boundary differs from the announced one by a trailing X, in each separator and in
    // the closing line alike. The Content-Type line above still names the right one.
    const std::string sep = "--" + (faults.wrong_boundary ? boundary + "X" : boundary);
    std::vector<const RemotePart *> parts;
    for (const RemotePart &p : reply.parts)
        parts.push_back(&p);
    if (!faults.no_status) {
        // A reference into *out, not a local: the pointers stored in parts and pieces must still
        // be valid after this function has returned.
        RemotePart &status = out->status;
        status.headers.emplace_back("Content-ID", "Status");
        status.headers.emplace_back("Status", std::to_string(reply.status));
        status.headers.emplace_back("HasNonOkMsg", reply.message.empty() ? "0" : "1");
        status.body = reply.message;
        parts.push_back(&status);
    }
    bool first = true;
    for (const RemotePart *part : parts) {
        const RemotePart &p = *part;
        // At this moment head holds what precedes the boundary line and is not in out yet: the
        // leading header text for the first part, the CR LF that closes the previous body for the
        // others. Adding its length makes the offset point at the "--" of the boundary.
        if (offsets)
            offsets->push_back(out->size + head.size());
        head += sep + (first && faults.cr_without_lf ? "\r" : "\r\n");
        for (const auto &h : p.headers)
            head += h.first + ": " + h.second + "\r\n";
        // The length is that of this part's body alone. The malformed value, when asked for, goes
        // to the first part and leaves the later parts readable.
        head += "Content-Length: " +
                (first && faults.bad_content_length ? std::string("12x") : std::to_string(p.body.size())) +
                "\r\n\r\n";
        out->add_text(std::move(head));
        // A moved-from string has no specified content, so it is cleared before it is used again.
        head.clear();
        out->add(p.body.data(), p.body.size());
        // This CR LF ends the body just added. It is carried over into the next head, or into the
        // closing boundary after the loop.
        head = "\r\n";
        first = false;
    }
    out->add_text(head + sep + "--\r\n");
}

// Whether a fault cuts, paces, pads or holds the stream of a reply's body:
// then it is made in one piece and sent as the fault shapes it.
bool shapes_the_stream(const RemoteFaults &f)
{
    return f.cut_after >= 0 || f.cut_at_part >= 0 || !f.cut_before_text.empty() || f.cut_in_part >= 0 ||
           f.split_at >= 0 || f.block_size != 0 || f.pace_ms > 0 || f.part_pace_ms > 0 || f.pad_bytes > 0 ||
           f.hold_after_objects >= 0;
}

// The body of a reply in one piece; offsets as body_pieces has them.
std::string encode_body(const RemoteReply &reply, const std::string &boundary, const RemoteFaults &faults,
                        std::vector<size_t> *offsets)
{
    Body_Pieces pieces;
    body_pieces(reply, boundary, faults, &pieces, offsets);
    std::string out;
    // pieces.size is the exact total, so the appends below need no further allocation.
    out.reserve(pieces.size);
    for (const auto &piece : pieces.pieces)
        out.append(piece.first, piece.second);
    return out;
}

} // namespace

std::string remote_sim_encode(const RemoteReply &reply, const std::string &boundary,
                              const RemoteFaults &faults)
{
    return encode_body(reply, boundary, faults, nullptr);
}

// Returns where each part's boundary line starts in a reply encoded without faults, one entry per
// part of the reply and a last one for the Status part. With two parts the list has three entries,
// and entry 2 is also the end of the second part.
std::vector<size_t> remote_sim_part_offsets(const RemoteReply &reply)
{
    std::vector<size_t> offsets;
    encode_body(reply, boundary_text, RemoteFaults(), &offsets);
    return offsets;
}

size_t remote_sim_body_size(const RemoteReply &reply)
{
    return remote_sim_encode(reply, boundary_text, RemoteFaults()).size();
}

// Collects six bits per character in acc and gives out a byte as soon as eight are there. "TW" is
// 19 and 22: acc becomes 19 * 64 + 22 = 1238 with 12 bits, so 1238 >> 4 = 77 or 'M' comes out and
// 4 bits stay. A character outside the alphabet, a line break included, fails the whole text.
std::string remote_sim_base64_decode(const std::string &text, bool *ok)
{
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    *ok = true;
    for (char c : text) {
        // Padding ends the data, and whatever follows the first '=' is not looked at. Leftover
        // bits below a full byte are dropped.
        if (c == '=')
            break;
        size_t v = alphabet.find(c);
        if (v == std::string::npos) {
            *ok = false;
            return "";
        }
        // The shift pushes bits already given out off the top of the unsigned value. That does no
        // harm, since fewer than 14 low bits are in use at any time.
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    return out;
}

// Appends the value as four bytes, highest first, whatever the byte order of the host: 0x01020304
// gives 01 02 03 04. The methods return *this so that a record can be written as one chain in
// field order.
SimXdr &SimXdr::u32(uint32_t v)
{
    char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    out.append(b, 4);
    return *this;
}

// A counted string: its length, its bytes, then zeros up to a multiple of four. The length counts
// the text without the filling.
SimXdr &SimXdr::str(const std::string &s)
{
    u32(static_cast<uint32_t>(s.size()));
    out += s;
    // The outer % 4 turns a full filling of 4 into none. Five bytes get (4 - 1) % 4 = 3 zeros, and
    // eight bytes get (4 - 0) % 4 = 0.
    out.append((4 - s.size() % 4) % 4, '\0');
    return *this;
}

// Writes sixteen raw bytes without a length. Shorter input is filled up with zero bytes and longer
// input is cut, so the fields that follow keep their place. An oid in text form has to go through
// sim_oid_wire first.
SimXdr &SimXdr::uuid(const std::string &wire16)
{
    std::string w = wire16;
    w.resize(16, '\0');
    out += w;
    return *this;
}

SimXdr &SimXdr::fstat(uint32_t type, uint32_t mode, uint32_t nlink, uint64_t size)
{
    // type, mode, link count, spare word, owner and group SIDs (length 0),
    // size low then high word, database-id word, four times.
    u32(type).u32(mode).u32(nlink).u32(0).u32(0).u32(0);
    // The low word goes first although the bytes inside each word run from high to low. A size of
    // 0x100000002 is written as the words 2 and then 1.
    u32(static_cast<uint32_t>(size)).u32(static_cast<uint32_t>(size >> 32)).u32(0);
    return timeval(1, 0).timeval(2, 0).timeval(3, 0).timeval(4, 0);
}

// Writes a record with the same field order as sim_xdr_object, with both oids left at zero and the
// values given directly. The two functions have to change together, or records made by one would
// no longer match those of the other.
std::string sim_xdr_vstat(uint32_t type, uint32_t mode, uint32_t nlink, uint64_t size,
                          uint32_t mtype, bool checked_out, const std::string &text)
{
    SimXdr x;
    x.fstat(type, mode, nlink, size).u32(mtype).uuid("").uuid("").timeval(5, 0).uuid("").timeval(6, 0);
    x.u32(checked_out ? 1 : 0).str(text);
    return x.out;
}

// oid16 is expected as sixteen wire bytes, as sim_oid_wire returns them. uuid() would cut a longer
// oid text to its first sixteen characters.
std::string sim_xdr_scope(const std::string &oid16, const std::string &name, uint32_t gn)
{
    SimXdr x;
    x.uuid(oid16).uuid("").str(name).u32(gn);
    return x.out;
}

// Same field order as sim_xdr_model_dirent, but with zero oids for the element and the version.
// Keep the two in step when a field moves.
std::string sim_xdr_dirent(const std::string &name, uint32_t fileid, uint32_t elem_mtype,
                           uint32_t ver_mtype)
{
    SimXdr x;
    x.str(name).u32(fileid).u32(0).u32(0).u32(0).uuid("").u32(elem_mtype).uuid("").u32(ver_mtype).u32(0);
    return x.out;
}

// Same field order as the SyncElemInfo records that add_object_parts builds: path, parent element,
// replica, object, previous version, current version. Here the parent element and the object stay
// zero.
std::string sim_xdr_synceleminfo(const std::string &path, const std::string &replica16,
                                 const std::string &prev_version, const std::string &curr_version)
{
    SimXdr x;
    x.str(path).uuid("").uuid(replica16).uuid("").str(prev_version).str(curr_version);
    return x.out;
}

namespace {

const char lookup_rpc[] = "Tarn_QVel::lookup_rpc";
const char metadata_rpc[] = "Tarn_QVel::getmetadata_rpc";
const char contents_rpc[] = "Tarn_QVel::get_directory_contents_rpc";
// Goes into the Status part of a normal multipart reply through model_not_found. It is separate
// from http_status, which the cleartext GET sets to 404 instead.
const int not_found = 1002;
const char configspec_rpc[] = "Tarn_QVel::getconfigspec_rpc";
const char vobinfo_rpc[] = "Tarn_QVel::getvobinfo_rpc";
const char setconfigspec_rpc[] = "Tarn_QVel::setconfigspec_rpc";

// Mixes the text into 64 bits, one exclusive-or and one multiplication per byte, with wraparound
// of the unsigned value as part of the method. Different seeds give unrelated-looking results for
// the same text, which derived_oid uses to get two halves.
uint64_t fnv1a(const std::string &text, uint64_t seed)
{
    uint64_t h = 1469598103934665603ull ^ seed;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// A stable oid text for a model object that names none.
std::string derived_oid(const std::string &key)
{
    char hex[33];
    // Two 64-bit hashes give exactly 32 hex digits, and hex[33] leaves room for the terminating
    // zero. The same key gives the same oid in each run, so the results need not be stored.
    snprintf(hex, sizeof hex, "%016llx%016llx", static_cast<unsigned long long>(fnv1a(key, 1)),
             static_cast<unsigned long long>(fnv1a(key, 2)));
    std::string h(hex);
    // Cuts the 32 digits into 8, 8, 4 and six pairs: 8 + 8 + 4 + 12 = 32. The first pair follows a
    // '.', the other five a ':', as in kSimDefaultScope.
    std::string out = h.substr(0, 8) + "." + h.substr(8, 8) + "." + h.substr(16, 4);
    for (int i = 0; i < 6; i++)
        out += (i == 0 ? "." : ":") + h.substr(20 + 2 * i, 2);
    return out;
}

// Returns -1 for any character that is not a hex digit. The callers use that both to reject bad
// escapes and to skip the dots and colons of an oid text.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// "Name=value" lines of an rpcargs text, "%0A" turned back into newlines.
std::map<std::string, std::string> parse_rpcargs(const std::string &text)
{
    // A map keeps one value per name, and a later line replaces an earlier one. Callers that need
    // repeated names read the text again by line, as sim_parse_setconfigspec does, or use
    // rpcargs_list.
    std::map<std::string, std::string> args;
    size_t at = 0;
    while (at < text.size()) {
        size_t eol = text.find('\n', at);
        std::string line = text.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
        at = eol == std::string::npos ? text.size() : eol + 1;
        size_t eq = line.find('=');
        std::string value = eq == std::string::npos ? "" : line.substr(eq + 1);
        std::string decoded;
        for (size_t i = 0; i < value.size(); i++) {
            // Only this one sequence is decoded, and only with a capital A; other percent signs
            // stay in the value. "a%0Ab" becomes a, a newline and b.
            if (value.compare(i, 3, "%0A") == 0) {
                decoded += '\n';
                i += 2;
            } else {
                decoded += value[i];
            }
        }
        // For a line without '=' eq is npos, so the whole line becomes the name with an empty
        // value.
        args[line.substr(0, eq)] = decoded;
    }
    return args;
}

std::string lower_oid(const std::string &text)
{
    return lower(text);
}

RemotePart model_part(const std::string &id, const std::string &body)
{
    return {{{"Content-ID", id}}, body};
}

// Appends the three parts that describe one object, in the order scope, object, element. Lookup,
// metadata and directory replies share it, so they describe an object in the same way.
void add_metadata_parts(RemoteReply &reply, const std::string &scope, uint32_t gn, const SimObject &obj,
                        const SimObject &elem)
{
    reply.parts.push_back(model_part("Xdr_ObjScope", sim_xdr_scope(sim_oid_wire(scope), "", gn)));
    reply.parts.push_back(model_part("Xdr_ObjMetadata", sim_xdr_object(obj)));
    reply.parts.push_back(model_part("Xdr_ElemMetadata", sim_xdr_object(elem)));
}

RemoteReply model_not_found(const std::string &what)
{
    RemoteReply reply;
    reply.status = not_found;
    reply.message = what + " not found";
    return reply;
}

// Fills in what a VOB root needs and the table may have left out. It works on a copy, so the model
// keeps the values it was given. The mtype is 3 for the root object and 2 for its element at the
// callers.
SimObject root_object(const SimObject &obj, uint32_t mtype)
{
    SimObject r = obj;
    if (r.mtype == 0)
        r.mtype = mtype;
    // A VOB root is a directory whatever the table left at the defaults.
    r.type = 2;
    // A mode equal to the struct's default counts as not set and becomes 0755. A root that should
    // really have the default mode cannot be told from one left alone.
    if (r.mode == SimObject().mode)
        r.mode = 0755;
    return r;
}

} // namespace

// Makes an entry for a plain file. An empty oid is allowed: resolved() then derives one from the
// directory and the name. created_gn and change_gn stay at their defaults until add_object sets
// them.
SimEntry SimViewModel::file(const std::string &name, const std::string &oid, const std::string &elem_oid,
                            uint64_t size)
{
    SimEntry e;
    e.name = name;
    e.mtype = 6;
    e.obj.oid = oid;
    e.obj.size = size;
    e.elem.oid = elem_oid;
    e.elem.mode = 0444;
    e.elem_mtype = 5;
    return e;
}

// Makes an entry for a directory. The listing is separate and is found in dirs under the object's
// oid, so an entry alone names a directory with nothing listed.
SimEntry SimViewModel::dir(const std::string &name, const std::string &oid, const std::string &elem_oid)
{
    SimEntry e;
    e.name = name;
    e.mtype = 3;
    e.obj.type = 2;
    e.obj.mode = 0755;
    e.obj.nlink = 2;
    e.obj.oid = oid;
    e.elem.type = 2;
    e.elem.mode = 0555;
    e.elem.nlink = 2;
    e.elem.oid = elem_oid;
    e.elem_mtype = 2;
    return e;
}

// Makes an entry for a symbolic link. The target travels as the object's text and its length is
// the size. The element is a copy of the object, and so has the same oid.
SimEntry SimViewModel::link(const std::string &name, const std::string &oid, const std::string &target)
{
    SimEntry e;
    e.name = name;
    e.mtype = 7;
    e.obj.type = 5;
    e.obj.mode = 0777;
    e.obj.oid = oid;
    e.obj.text = target;
    e.obj.size = target.size();
    e.elem = e.obj;
    e.elem_mtype = 7;
    return e;
}

// Finds a VOB by uuid without regard to case. An empty uuid returns the first VOB, which lets
// requests leave the uuid out; with no VOB in the model the result is nullptr.
const SimVob *SimViewModel::vob(const std::string &uuid) const
{
    for (const SimVob &v : vobs)
        if (uuid.empty() || lower_oid(v.uuid) == lower_oid(uuid))
            return &v;
    return nullptr;
}

// Returns a copy of an entry with its empty fields filled in. The stored entry keeps them empty,
// so a derived oid follows from the directory oid and the name each time. If either changes the
// oid changes too, and for this reason the editing functions pin the oids first.
SimEntry SimViewModel::resolved(const std::string &dir_oid, const SimEntry &entry) const
{
    SimEntry e = entry;
    // Scope and GN are taken from the first VOB, whichever VOB the directory belongs to. An entry
    // of another VOB has to carry its own.
    const SimVob *v = vobs.empty() ? nullptr : &vobs.front();
    if (e.scope.empty() && v)
        e.scope = v->scope;
    if (e.gn == 0 && v)
        e.gn = v->gn;
    if (e.obj.oid.empty())
        e.obj.oid = derived_oid(dir_oid + "/" + e.name + "#obj");
    // The object's oid must be settled before this line, since a link (mtype 7) uses it for its
    // element as well. For the others the suffixes #obj and #elem keep the two derived oids apart.
    if (e.elem.oid.empty())
        e.elem.oid = e.mtype == 7 ? e.obj.oid : derived_oid(dir_oid + "/" + e.name + "#elem");
    if (e.obj.mtype == 0)
        e.obj.mtype = e.mtype;
    if (e.elem.mtype == 0)
        e.elem.mtype = e.elem_mtype;
    // Both records end up naming the element. This has to come after the element's oid has been
    // filled in, or an empty oid would be copied.
    if (e.obj.elem_oid.empty())
        e.obj.elem_oid = e.elem.oid;
    if (e.elem.elem_oid.empty())
        e.elem.elem_oid = e.elem.oid;
    return e;
}

// Turns an oid text into its sixteen wire bytes. Characters that are no hex digits are skipped, so
// the dotted form and 32 bare digits give the same result. Missing digits become zero bytes, and
// bytes past the sixteenth are dropped.
std::string sim_oid_wire(const std::string &text)
{
    std::string out;
    int high = -1;
    for (char c : text) {
        int v = hex_value(c);
        if (v < 0)
            continue;
        if (high < 0) {
            high = v;
        } else {
            out += static_cast<char>(high * 16 + v);
            high = -1;
        }
    }
    // The fixed length also makes the substr calls below legal for an empty or short oid. They
    // swap bytes 4-5 with bytes 6-7: the second word 95a811e3 goes out as 11 e3 95 a8.
    out.resize(16, '\0');
    // The second word carries time_hi before time_mid.
    return out.substr(0, 4) + out.substr(6, 2) + out.substr(4, 2) + out.substr(8);
}

// Writes an object's record: the stat fields, the mtype, element oid before object oid, two times,
// the checked-out flag and the text. The object should come from resolved() or root_object(),
// because an empty oid is written as sixteen zero bytes.
std::string sim_xdr_object(const SimObject &obj)
{
    SimXdr x;
    x.fstat(obj.type, obj.mode, obj.nlink, obj.size).u32(obj.mtype);
    x.uuid(sim_oid_wire(obj.elem_oid)).uuid(sim_oid_wire(obj.oid)).timeval(5, 0).uuid("").timeval(6, 0);
    x.u32(obj.checked_out ? 1 : 0).str(obj.text);
    return x.out;
}

// The element's oid and mtype go before the version's. The entry should come from resolved(),
// otherwise oids that were left empty are written as zeros.
std::string sim_xdr_model_dirent(const SimEntry &entry, uint32_t fileid)
{
    SimXdr x;
    x.str(entry.name).u32(fileid).u32(0).u32(0).u32(0);
    x.uuid(sim_oid_wire(entry.elem.oid)).u32(entry.elem_mtype);
    x.uuid(sim_oid_wire(entry.obj.oid)).u32(entry.mtype).u32(0);
    return x.out;
}

// Answers with one part for each kind of rule text, sent even when it is empty. The frozen scopes
// follow when the request asks for them with FreezeLoadScopes=1.
RemoteReply sim_model_configspec(const SimViewModel &model, const std::string &rpcargs)
{
    std::map<std::string, std::string> args = parse_rpcargs(rpcargs);
    // A model without a view uuid accepts a request for any view. With one, a missing ViewUuid
    // counts as a wrong one: operator[] yields an empty string that does not match.
    if (!model.view_uuid.empty() && lower_oid(args["ViewUuid"]) != lower_oid(model.view_uuid))
        return model_not_found("view");
    RemoteReply reply;
    reply.parts.push_back(model_part("CspecElementRules", model.elem_rules));
    reply.parts.push_back(model_part("CspecZpmElementRules", model.zpm_elem_rules));
    reply.parts.push_back(model_part("CspecLoadRules", model.load_rules));
    if (args["FreezeLoadScopes"] == "1")
        for (const SimScope &scope : model.frozen_scopes)
            reply.parts.push_back(
                model_part("CspecFrzLoadScopes", sim_xdr_scope(sim_oid_wire(scope.oid), scope.name, scope.gn)));
    return reply;
}

RemoteReply sim_model_vobinfo(const SimViewModel &model, const std::string &rpcargs)
{
    std::map<std::string, std::string> args = parse_rpcargs(rpcargs);
    const std::string &tag = args["VobTag"];
    for (const SimVob &v : model.vobs) {
        // A VOB without a tag is passed over, so a request without VobTag cannot match it by
        // accident and ends as not found.
        if (v.tag.empty() || v.tag != tag)
            continue;
        RemotePart part;
        part.headers.emplace_back("Content-ID", "VobInfo");
        if (!v.family.empty())
            part.headers.emplace_back("VobFamilyUuid", v.family);
        if (!v.uuid.empty())
            part.headers.emplace_back("VobReplicaUuid", v.uuid);
        if (!v.storage.empty())
            part.headers.emplace_back("VobStorage", v.storage);
        part.headers.emplace_back("IsPublic", v.is_public ? "1" : "0");
        part.headers.emplace_back("IsProject", v.is_project ? "1" : "0");
        RemoteReply reply;
        reply.parts.push_back(part);
        return reply;
    }
    return model_not_found("VOB tag");
}

SimSetConfigSpec sim_parse_setconfigspec(const std::string &rpcargs)
{
    // Repeated keys: the rules come one line each, in order.
    SimSetConfigSpec out;
    // This first pass is for the keys that occur once. The map would keep just the last of several
    // ElemRule lines, so the rules are collected by the second pass below.
    std::map<std::string, std::string> args = parse_rpcargs(rpcargs);
    out.view_uuid = args["ViewUuid"];
    out.force_update = args["ForceUpdate"] == "1" || args["ForceUpdate"] == "true";
    size_t at = 0;
    while (at < rpcargs.size()) {
        size_t eol = rpcargs.find('\n', at);
        std::string line = rpcargs.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
        at = eol == std::string::npos ? rpcargs.size() : eol + 1;
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = line.substr(0, eq);
        // Each line is parsed again on its own, which decodes "%0A" in its value while the order
        // and the repeats of the rules are kept.
        std::string value = parse_rpcargs(line)[key];
        if (key == "ElemRule")
            out.elem_rules.push_back(value);
        else if (key == "LoadRule")
            out.load_rules.push_back(value);
    }
    return out;
}

// Replaces both rule texts of the model with those sent, drops frozen scopes that no longer have a
// rule, and answers with the VOBs the load rules touch and the current GN. A request for another
// view is refused before anything changes.
RemoteReply sim_model_setconfigspec(SimViewModel &model, const std::string &rpcargs)
{
    SimSetConfigSpec sent = sim_parse_setconfigspec(rpcargs);
    if (!model.view_uuid.empty() && lower_oid(sent.view_uuid) != lower_oid(model.view_uuid))
        return model_not_found("view");
    model.elem_rules.clear();
    for (const std::string &r : sent.elem_rules)
        model.elem_rules += r + "\n";
    model.load_rules.clear();
    std::vector<std::string> paths;
    for (const std::string &r : sent.load_rules) {
        model.load_rules += r + "\n";
        // Frozen scopes and VOB tags are compared by bare path, so the leading "load " goes: "load
        // /vobs/a/x" becomes "/vobs/a/x". A rule without that word is taken as a path already.
        paths.push_back(r.compare(0, 5, "load ") == 0 ? r.substr(5) : r);
    }
    // A scope whose rule the new spec dropped is no longer the view's.
    model.frozen_scopes.erase(std::remove_if(model.frozen_scopes.begin(), model.frozen_scopes.end(),
                                             [&](const SimScope &s) {
                                                 return std::find(paths.begin(), paths.end(), s.name) == paths.end();
                                             }),
                              model.frozen_scopes.end());
    RemoteReply reply;
    for (const SimVob &v : model.vobs) {
        if (v.tag.empty())
            continue;
        bool named = false;
        // A rule names a VOB when it is the tag itself or goes on with '/' after it. For the tag
        // /vobs/a the path /vobs/a/x counts and /vobs/ab does not.
        for (const std::string &p : paths)
            named = named || p == v.tag || (p.size() > v.tag.size() && p.compare(0, v.tag.size(), v.tag) == 0 &&
                                             p[v.tag.size()] == '/');
        if (named)
            reply.parts.push_back({{{"Content-ID", "LoadRuleVobTag"}, {"VobTag", v.tag}}, ""});
    }
    std::string gn = std::to_string(model.server_gn);
    reply.parts.push_back({{{"Content-ID", "ViewInfo"}, {"CurrentOperationGN", gn}, {"ViewGN", gn}}, ""});
    return reply;
}

// Answers the three read requests on objects: metadata by version oid, lookup of a name in a
// directory, and the contents of a directory. The metadata case returns before the directory is
// looked up, because its VersionOid may name a file.
RemoteReply sim_model_answer(const SimViewModel &model, const std::string &rpc, const std::string &rpcargs)
{
    std::map<std::string, std::string> args = parse_rpcargs(rpcargs);
    const SimVob *vob = model.vob(args["VobUuid"]);
    if (!vob)
        return model_not_found("VOB");
    std::string ver = lower_oid(args["VersionOid"]);
    // Compares keys in lower case, since a listing may have been stored under an oid in another
    // spelling. A plain find() would miss it.
    auto dir_of = [&](const std::string &oid) {
        for (auto it = model.dirs.begin(); it != model.dirs.end(); ++it)
            if (lower_oid(it->first) == oid)
                return it;
        return model.dirs.end();
    };
    RemoteReply reply;
    if (rpc == metadata_rpc) {
        SimObject root = root_object(vob->root, 3);
        // A request without a version oid, or with the root's own, is answered from the VOB
        // record. The root stands in no listing, so the scan below could not find it.
        if (ver.empty() || lower_oid(root.oid) == ver) {
            SimObject elem = root_object(vob->root_elem, 2);
            // Both records name the element, as an entry's do.
            if (root.elem_oid.empty())
                root.elem_oid = elem.oid;
            if (elem.elem_oid.empty())
                elem.elem_oid = elem.oid;
            add_metadata_parts(reply, vob->scope, vob->gn, root, elem);
            return reply;
        }
        // Entries are resolved before the comparison, because a derived oid exists only in the
        // resolved copy. This makes the search a pass over the whole model for each request.
        for (const auto &d : model.dirs)
            for (const SimEntry &raw : d.second) {
                SimEntry e = model.resolved(d.first, raw);
                if (lower_oid(e.obj.oid) == ver) {
                    add_metadata_parts(reply, e.scope, e.gn, e.obj, e.elem);
                    return reply;
                }
            }
        return model_not_found("object");
    }
    auto dir = dir_of(ver);
    if (dir == model.dirs.end())
        return model_not_found("directory");
    if (rpc == lookup_rpc) {
        std::string leaf = args["LeafName"];
        for (const SimEntry &raw : dir->second)
            if (raw.name == leaf) {
                SimEntry e = model.resolved(dir->first, raw);
                add_metadata_parts(reply, e.scope, e.gn, e.obj, e.elem);
                return reply;
            }
        return model_not_found("name");
    }
    if (rpc == contents_rpc) {
        // File ids are numbered by position from 2 on: the first entry gets 2, the second 3. They
        // are not stable when entries are added or removed.
        uint32_t fileid = 2;
        for (const SimEntry &raw : dir->second) {
            SimEntry e = model.resolved(dir->first, raw);
            reply.parts.push_back(model_part("XdrDirectoryEntry", sim_xdr_model_dirent(e, fileid++)));
            add_metadata_parts(reply, e.scope, e.gn, e.obj, e.elem);
        }
        return reply;
    }
    // Reached only when VersionOid names a known directory. For any other oid an unknown rpc name
    // has already been answered with "directory not found".
    reply.status = 1;
    reply.message = "unknown rpc " + rpc;
    return reply;
}

// ------------------------------------------------------------- history

const char kSimDefaultScope[] = "7435cff0.95a811e3.0000.00:00:00:00:00:00";

namespace {

const char syncfetch_rpc[] = "Tarn_QVel::syncfetch_rpc";

// A GN of 0 stands for an object that has no recorded history. It counts as 1, the age of the
// model's start, so a view at GN 0 still gets it and a view at GN 1 or later has it.
uint32_t gn_or_one(uint32_t gn)
{
    return gn == 0 ? 1 : gn;
}

// The GN a history helper uses: the one given (server_gn follows it up),
// else the next one.
uint32_t next_gn(SimViewModel &model, uint32_t gn)
{
    // Without a given GN the counter is raised first and then returned, so server_gn is the newest
    // GN handed out. With server_gn 7 a call with 0 returns 8, while a call with 12 sets the
    // counter to 12 and a call with 5 leaves it at 7.
    if (gn == 0)
        return ++model.server_gn;
    if (gn > model.server_gn)
        model.server_gn = gn;
    return gn;
}

// Finds a directory's listing by oid without regard to case. key gets the oid as it is stored, and
// that spelling has to be used for dirs.erase, dirs[] and derived oids. On nullptr key is left
// untouched. Erasing the listing makes the pointer invalid.
std::vector<SimEntry> *listing(SimViewModel &model, const std::string &dir_oid, std::string *key = nullptr)
{
    for (auto &d : model.dirs)
        if (lower_oid(d.first) == lower_oid(dir_oid)) {
            if (key)
                *key = d.first;
            return &d.second;
        }
    return nullptr;
}

const std::vector<SimEntry> *listing(const SimViewModel &model, const std::string &dir_oid)
{
    for (const auto &d : model.dirs)
        if (lower_oid(d.first) == lower_oid(dir_oid))
            return &d.second;
    return nullptr;
}

// An entry without its own version text is named after its last change: change_gn 12 gives
// "/main/12". Code that moves change_gn must therefore take the old text first if it needs it as
// the previous version.
std::string version_text(const SimEntry &e)
{
    return e.version.empty() ? "/main/" + std::to_string(gn_or_one(e.change_gn)) : e.version;
}

// "Name=value" lines in order, repeated names kept.
std::vector<std::pair<std::string, std::string>> rpcargs_list(const std::string &text)
{
    std::vector<std::pair<std::string, std::string>> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t eol = text.find('\n', at);
        std::string line = text.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
        at = eol == std::string::npos ? text.size() : eol + 1;
        size_t eq = line.find('=');
        // Lines without '=' are dropped here, while parse_rpcargs keeps them as names. Values stay
        // as they were sent, with "%0A" not decoded.
        if (eq != std::string::npos)
            out.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    return out;
}

uint32_t to_u32(const std::string &text)
{
    return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
}

// The VOB whose tag begins the view path, and the rest of the path ("" for
// the VOB root, else without a leading "/").
const SimVob *vob_of_path(const SimViewModel &model, const std::string &view_path, std::string *rest)
{
    const SimVob *best = nullptr;
    for (const SimVob &v : model.vobs) {
        if (v.tag.empty() || view_path.compare(0, v.tag.size(), v.tag) != 0)
            continue;
        // The tag must end at a path separator or at the end of the path, so the tag /vobs/a does
        // not claim /vobs/ab/file.
        if (view_path.size() != v.tag.size() && view_path[v.tag.size()] != '/')
            continue;
        // With nested tags the longest one wins. For /vobs/a and /vobs/a/b the path /vobs/a/b/x
        // belongs to the second, with the rest "x".
        if (!best || v.tag.size() > best->tag.size())
            best = &v;
    }
    if (best && rest) {
        *rest = view_path.substr(best->tag.size());
        while (!rest->empty() && rest->front() == '/')
            rest->erase(0, 1);
    }
    return best;
}

// Where a walk stands: a directory version, the element that names it and
// its view path.
struct SimDirAt {
    std::string oid;
    std::string elem_oid;
    std::string path;
};

SimDirAt root_at(const SimVob &v)
{
    return {v.root.oid, v.root_elem.oid, v.tag};
}

// Follows the rest of a view path from the VOB root. *entry gets the last
// component's entry (resolved) and *parent its directory; false when a
// component is missing or not a directory before the end.
bool walk(const SimViewModel &model, const SimVob &v, const std::string &rest, SimDirAt *parent, SimEntry *entry)
{
    SimDirAt at = root_at(v);
    size_t pos = 0;
    while (pos < rest.size()) {
        size_t slash = rest.find('/', pos);
        std::string name = rest.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        // pos now stands behind the slash, or at the end. The test pos >= rest.size() further down
        // thus recognises the last component, also when a single slash follows it.
        pos = slash == std::string::npos ? rest.size() : slash + 1;
        if (name.empty())
            continue;
        // Names are looked up in the listing of the current directory version, so a directory that
        // is an entry but has no listing cannot be walked through.
        const std::vector<SimEntry> *list = listing(model, at.oid);
        if (!list)
            return false;
        bool found = false;
        for (const SimEntry &raw : *list)
            if (raw.name == name) {
                // The next step needs the oids of the entry, and these may be derived ones, so the
                // walk goes from resolved copy to resolved copy.
                SimEntry e = model.resolved(at.oid, raw);
                if (pos >= rest.size()) {
                    *parent = at;
                    *entry = e;
                    return true;
                }
                if (e.obj.type != 2)
                    return false;
                at = {e.obj.oid, e.elem.oid, at.path + "/" + name};
                found = true;
                break;
            }
        if (!found)
            return false;
    }
    // Reached when rest has no component at all. The VOB root has no entry to return, so callers
    // handle an empty rest themselves before they call this.
    return false;
}

// Every directory of a VOB reachable from its root, by oid (lower case) ->
// where it stands.
void dir_paths(const SimViewModel &model, const SimDirAt &at, std::map<std::string, SimDirAt> &out, int depth = 0)
{
    // A directory already noted is not entered again. That ends loops in a hand-made model, and a
    // directory reachable by two ways keeps the path found first. The depth limit bounds the
    // recursion.
    if (depth > 64 || out.count(lower_oid(at.oid)))
        return;
    out[lower_oid(at.oid)] = at;
    const std::vector<SimEntry> *list = listing(model, at.oid);
    if (!list)
        return;
    for (const SimEntry &raw : *list) {
        SimEntry e = model.resolved(at.oid, raw);
        if (e.obj.type == 2)
            dir_paths(model, {e.obj.oid, e.elem.oid, at.path + "/" + e.name}, out, depth + 1);
    }
}

bool under(const std::string &path, const std::string &top)
{
    // A plain prefix is not enough: /a/bc is not under /a/b. The test of top.back() allows a top
    // that already ends in a slash.
    return path == top || (path.size() > top.size() && path.compare(0, top.size(), top) == 0 &&
                           (top.back() == '/' || path[top.size()] == '/'));
}

// Adds the three parts that tell a view to load one object: the element info, then the object's
// and the element's records. The entry must be a resolved one, and parent supplies the path and
// the element oid of its directory.
void add_object_parts(RemoteReply &reply, const SimVob &v, const SimDirAt &parent, const SimEntry &e,
                      uint32_t view_gn, bool whole)
{
    // The version the view is taken to hold. For view_gn 10, an object created at 3 and changed at
    // 12 gets prev_version, and one created at 11 gets an empty text because the view cannot have
    // it. An object the view has and that has not changed since gets its current version.
    std::string prev;
    if (gn_or_one(e.created_gn) <= view_gn && !whole)
        prev = gn_or_one(e.change_gn) > view_gn ? e.prev_version : version_text(e);
    else if (gn_or_one(e.created_gn) <= view_gn)
        prev = version_text(e);
    SimXdr x;
    x.str(parent.path + "/" + e.name).uuid(sim_oid_wire(parent.elem_oid)).uuid(sim_oid_wire(v.uuid));
    x.uuid(sim_oid_wire(e.obj.oid)).str(prev).str(version_text(e));
    reply.parts.push_back(model_part("SyncElemInfo", x.out));
    reply.parts.push_back(model_part("Xdr_ObjMetadata", sim_xdr_object(e.obj)));
    reply.parts.push_back(model_part("Xdr_ElemMetadata", sim_xdr_object(e.elem)));
}

// An empty current version marks the object as gone. The previous version is the one the name had
// when it was removed, and no object or element records follow.
void add_unload_part(RemoteReply &reply, const SimVob &v, const SimDirAt &parent, const SimRemoved &r)
{
    SimXdr x;
    x.str(parent.path + "/" + r.name).uuid(sim_oid_wire(parent.elem_oid)).uuid(sim_oid_wire(v.uuid));
    x.uuid(sim_oid_wire(r.obj_oid)).str(r.version).str("");
    reply.parts.push_back(model_part("SyncElemInfo", x.out));
}

// The subtree below a directory, pre-order: what changed above view_gn, or
// everything when whole.
void add_subtree(RemoteReply &reply, const SimViewModel &model, const SimVob &v, const SimDirAt &at,
                 uint32_t view_gn, bool whole, int depth = 0)
{
    const std::vector<SimEntry> *list = listing(model, at.oid);
    if (!list || depth > 64)
        return;
    // Each directory is sent before its contents, because its own parts are added before the
    // recursion goes into it.
    for (const SimEntry &raw : *list) {
        SimEntry e = model.resolved(at.oid, raw);
        if (whole || gn_or_one(e.change_gn) > view_gn)
            add_object_parts(reply, v, at, e, view_gn, whole);
        // A directory is entered even when it has not changed itself. change_object on a child
        // does not touch the GN of the parent, so skipping unchanged directories would lose
        // changes below them.
        if (e.obj.type == 2)
            add_subtree(reply, model, v, {e.obj.oid, e.elem.oid, at.path + "/" + e.name}, view_gn, whole, depth + 1);
    }
}

// Opens a scope in the reply. The caller adds the scope's contents and then a ScopeFetchEnd
// marker, also when there is nothing to send in between.
void add_scope_begin(RemoteReply &reply, const std::string &oid_text, const std::string &root_text,
                     const std::string &name, uint32_t gn)
{
    SimXdr x;
    x.uuid(sim_oid_wire(oid_text)).uuid(sim_oid_wire(root_text)).str(name).u32(gn);
    reply.parts.push_back(model_part("ScopeFetchBegin", x.out));
}

RemotePart marker_part(const std::string &id)
{
    return {{{"Content-ID", id}}, ""};
}

// A VOB root, named under the VOB's family oid as the listener expects of
// a scope's root directory.
void add_root_parts(RemoteReply &reply, const SimVob &v, uint32_t view_gn)
{
    // Uses the same defaults as the metadata answer for a root, so both describe it alike. The
    // missing element oids are filled in below for the same reason.
    SimObject root = root_object(v.root, 3);
    SimObject elem = root_object(v.root_elem, 2);
    if (root.elem_oid.empty())
        root.elem_oid = elem.oid;
    if (elem.elem_oid.empty())
        elem.elem_oid = elem.oid;
    SimXdr x;
    x.str(v.tag).uuid(sim_oid_wire(v.family)).uuid(sim_oid_wire(v.uuid));
    // The root is sent as version /main/1 in each case. A view at GN 1 or later is taken to hold
    // that version already, and a new view gets an empty previous version.
    x.uuid(sim_oid_wire(root.oid)).str(view_gn >= 1 ? "/main/1" : "").str("/main/1");
    reply.parts.push_back(model_part("SyncElemInfo", x.out));
    reply.parts.push_back(model_part("Xdr_ObjMetadata", sim_xdr_object(root)));
    reply.parts.push_back(model_part("Xdr_ElemMetadata", sim_xdr_object(elem)));
}

void add_default_scope(RemoteReply &reply, const SimViewModel &model, uint32_t view_gn, bool force)
{
    for (const SimVob &v : model.vobs) {
        // Each VOB gets a begin and an end marker even if nothing lies between them. The parts for
        // its root follow only for a forced fetch or a view still at GN 0.
        RemotePart begin = marker_part("VobFetchBegin");
        begin.headers.emplace_back("ReplicaUuid", v.uuid);
        begin.headers.emplace_back("FamilyOid",
                                   v.family.empty() ? "00000000.00000000.0000.00:00:00:00:00:00" : v.family);
        reply.parts.push_back(begin);
        // The roots are as old as the model.
        if (force || view_gn < 1)
            add_root_parts(reply, v, view_gn);
        reply.parts.push_back(marker_part("VobFetchEnd"));
    }
}

// Sends one load rule's scope. It finds the object the rule names, decides between a full and a
// differential answer, lists removals first and then adds the object and all below it. A name that
// does not exist in the model still gives a begin and an end marker.
void add_rule_scope(RemoteReply &reply, const SimViewModel &model, const std::string &oid, const std::string &name,
                    uint32_t view_gn, bool force, bool never_loaded)
{
    std::string rest;
    const SimVob *v = vob_of_path(model, name, &rest);
    SimDirAt parent;
    SimEntry top;
    bool vob_root = v && rest.empty();
    bool found = v && (vob_root || walk(model, *v, rest, &parent, &top));
    // The scope's root oid is its VOB's family: only a VOB root names it as
    // its parent.
    std::string root_oid = v ? v->family : "";
    add_scope_begin(reply, oid, root_oid, name, model.server_gn);
    if (found) {
        auto rule = model.load_rule_gn.find(name);
        // A rule with no recorded GN counts as old as the model. A rule added at GN 9 is new to a
        // view at GN 5, which therefore gets the scope whole.
        uint32_t added = rule == model.load_rule_gn.end() ? 1 : gn_or_one(rule->second);
        bool whole = force || never_loaded || added > view_gn;
        // Removals matter just to a view that holds part of the scope already. When everything is
        // sent anew there is nothing to take back.
        if (!whole) {
            std::map<std::string, SimDirAt> paths;
            dir_paths(model, root_at(*v), paths);
            for (const SimRemoved &r : model.removed) {
                // Skips a removal the view has already seen, and an object that came and went
                // between two updates. For view_gn 10, created 5 and removed 12 is sent; created
                // 11 and removed 12 is not.
                if (lower_oid(r.vob) != lower_oid(v->uuid) || r.gn <= view_gn || gn_or_one(r.created_gn) > view_gn)
                    continue;
                auto at = paths.find(lower_oid(r.dir));
                // The directory of a removed name must still be reachable, since its path comes
                // from the present tree. Names outside the rule's own path belong to other scopes
                // and are left out.
                if (at != paths.end() && under(at->second.path + "/" + r.name, name))
                    add_unload_part(reply, *v, at->second, r);
            }
        }
        if (vob_root) {
            if (whole || view_gn < 1)
                add_root_parts(reply, *v, view_gn);
            add_subtree(reply, model, *v, root_at(*v), view_gn, whole);
        } else {
            // The walk ended on the named object, and add_subtree covers just what lies below it.
            // The object itself is therefore added here, before its contents.
            if (whole || gn_or_one(top.change_gn) > view_gn)
                add_object_parts(reply, *v, parent, top, view_gn, whole);
            if (top.obj.type == 2)
                add_subtree(reply, model, *v, {top.obj.oid, top.elem.oid, parent.path + "/" + top.name}, view_gn,
                            whole);
        }
    }
    reply.parts.push_back(marker_part("ScopeFetchEnd"));
}

// Answers for a single path, without scope markers. A living object is sent with the server's own
// GN as the view's, and a missing one is looked up among the removed names. A VOB root or a path
// outside each VOB adds nothing.
void add_path_object(RemoteReply &reply, const SimViewModel &model, const std::string &view_path)
{
    std::string rest;
    const SimVob *v = vob_of_path(model, view_path, &rest);
    if (!v || rest.empty())
        return;
    SimDirAt parent;
    SimEntry e;
    if (walk(model, *v, rest, &parent, &e)) {
        add_object_parts(reply, *v, parent, e, model.server_gn, false);
        return;
    }
    std::map<std::string, SimDirAt> paths;
    dir_paths(model, root_at(*v), paths);
    // Goes from the newest removal back to the oldest. A name can be removed, made again and
    // removed again, and the last version is the one to report.
    for (auto it = model.removed.rbegin(); it != model.removed.rend(); ++it) {
        auto at = paths.find(lower_oid(it->dir));
        if (lower_oid(it->vob) == lower_oid(v->uuid) && at != paths.end() &&
            at->second.path + "/" + it->name == view_path) {
            add_unload_part(reply, *v, at->second, *it);
            return;
        }
    }
}

} // namespace

// Adds an entry under a directory oid and stamps it with one GN for both creation and change. A
// directory without a listing gets one. Neither the name nor the existence of the directory is
// checked, so callers that must not create duplicates use find() first.
uint32_t SimViewModel::add_object(const std::string &dir_oid, const SimEntry &entry, uint32_t gn)
{
    std::string key;
    std::vector<SimEntry> *list = listing(*this, dir_oid, &key);
    if (!list)
        list = &dirs[dir_oid];
    uint32_t at = next_gn(*this, gn);
    SimEntry e = entry;
    e.created_gn = at;
    e.change_gn = at;
    list->push_back(e);
    return at;
}

// Returns the stored entry and not a resolved copy, so its oids may be empty. The pointer goes
// into a vector and is good only until that listing changes.
SimEntry *SimViewModel::find(const std::string &dir_oid, const std::string &name)
{
    std::vector<SimEntry> *list = listing(*this, dir_oid);
    if (!list)
        return nullptr;
    for (SimEntry &e : *list)
        if (e.name == name)
            return &e;
    return nullptr;
}

// Gives an entry a new version: it fixes the oids, remembers the old version text, runs edit, and
// then supplies a new object oid and version text where edit has set none. For a directory the
// listing moves to the new oid. Returns the GN, or 0 when the name does not exist.
uint32_t SimViewModel::change_object(const std::string &dir_oid, const std::string &name,
                                     const std::function<void(SimEntry &)> &edit, uint32_t gn)
{
    std::string key;
    std::vector<SimEntry> *list = listing(*this, dir_oid, &key);
    SimEntry *raw = find(dir_oid, name);
    if (!list || !raw)
        return 0;
    uint32_t at = next_gn(*this, gn);
    // The resolved state before the edit. Its object oid later tells whether edit chose a new one,
    // and it is also the key under which a directory's old listing is found.
    SimEntry before = resolved(key, *raw);
    SimEntry &e = *raw;
    // The oids stay what they were whatever the listing is keyed by later.
    e.obj.oid = before.obj.oid;
    e.elem.oid = before.elem.oid;
    // Has to run before change_gn is set and before version is cleared, since version_text reads
    // both.
    e.prev_version = version_text(e);
    e.version.clear();
    if (edit)
        edit(e);
    // A new version must not keep the old oid. When edit leaves it alone, a new one is derived
    // with the GN in the key, so that two changes of the same name give two oids.
    if (lower_oid(e.obj.oid) == lower_oid(before.obj.oid))
        e.obj.oid = derived_oid(key + "/" + name + "#obj@" + std::to_string(at));
    e.change_gn = at;
    if (e.version.empty())
        e.version = "/main/" + std::to_string(at);
    if (before.obj.type == 2) {
        // The new directory version lists what the old one did.
        std::string old_key;
        std::vector<SimEntry> *old = listing(*this, before.obj.oid, &old_key);
        if (old) {
            std::vector<SimEntry> children;
            // Derived oids depend on the oid of the directory, which is about to change. Writing
            // the resolved values into the children keeps each child the same object under the new
            // directory version.
            for (const SimEntry &c : *old) {
                SimEntry kept = c;
                SimEntry r = resolved(old_key, c);
                kept.obj.oid = r.obj.oid;
                kept.elem.oid = r.elem.oid;
                children.push_back(kept);
            }
            // The children were copied out first, because erasing the key destroys the vector that
            // old points to.
            dirs.erase(old_key);
            dirs[e.obj.oid] = children;
        }
    }
    return at;
}

// Takes a name out of a listing and records it in removed, from where later fetches tell the view
// to unload it. Returns the GN of the removal, or 0 without any change when the directory or the
// name is unknown.
uint32_t SimViewModel::remove_object(const std::string &dir_oid, const std::string &name, uint32_t gn)
{
    std::string key;
    std::vector<SimEntry> *list = listing(*this, dir_oid, &key);
    if (!list)
        return 0;
    for (auto it = list->begin(); it != list->end(); ++it) {
        if (it->name != name)
            continue;
        SimEntry e = resolved(key, *it);
        SimRemoved r;
        const SimVob *owner = nullptr;
        // Looks for the VOB whose tree contains this directory. For a directory that is not
        // reachable from any root the first VOB is used, and an empty text when there is none.
        for (const SimVob &v : vobs) {
            std::map<std::string, SimDirAt> paths;
            dir_paths(*this, root_at(v), paths);
            if (paths.count(lower_oid(key))) {
                owner = &v;
                break;
            }
        }
        r.vob = owner ? owner->uuid : vobs.empty() ? "" : vobs.front().uuid;
        r.dir = key;
        r.name = name;
        r.obj_oid = e.obj.oid;
        r.elem_oid = e.elem.oid;
        // All that the record needs is taken from the resolved copy before erase makes the
        // iterator invalid.
        r.version = version_text(e);
        r.created_gn = gn_or_one(e.created_gn);
        list->erase(it);
        r.gn = next_gn(*this, gn);
        removed.push_back(r);
        return r.gn;
    }
    return 0;
}

uint32_t SimViewModel::add_load_rule(const std::string &name, uint32_t gn)
{
    // The rule and its GN are stored apart: the text is what the config spec request returns, and
    // the GN tells add_rule_scope that older views have to get this scope whole.
    uint32_t at = next_gn(*this, gn);
    load_rule_gn[name] = at;
    load_rules += "load " + name + "\n";
    return at;
}

uint32_t SimViewModel::remove_load_rule(const std::string &name, uint32_t gn)
{
    std::string line = "load " + name + "\n";
    // A match counts only at the start of a line. Otherwise a line that merely ends in the same
    // words would be cut in the middle, so the search goes on until the character before the match
    // is a newline.
    size_t pos = load_rules.find(line);
    while (pos != std::string::npos && pos != 0 && load_rules[pos - 1] != '\n')
        pos = load_rules.find(line, pos + 1);
    if (pos == std::string::npos)
        return 0;
    load_rules.erase(pos, line.size());
    load_rule_gn.erase(name);
    return next_gn(*this, gn);
}

// Returns the version oid of the directory a view path names, or "" when it is not a directory or
// does not exist. *vob is set whenever a tag matches, even if the rest of the path is missing.
std::string SimViewModel::dir_of_path(const std::string &view_path, const SimVob **vob) const
{
    std::string rest;
    const SimVob *v = vob_of_path(*this, view_path, &rest);
    if (vob)
        *vob = v;
    if (!v)
        return "";
    if (rest.empty())
        return v->root.oid;
    SimDirAt parent;
    SimEntry e;
    if (!walk(*this, *v, rest, &parent, &e) || e.obj.type != 2)
        return "";
    return e.obj.oid;
}

namespace {

// What a "Tarn_QVel::syncfetch_rpc" asks.
struct SyncfetchArgs {
    std::string view;
    uint32_t view_gn = 0;
    bool force = false, use_paths = false;
    // Parallel lists: entry i of each describes scope i. The fetch takes its count from paths and
    // checks the other two before it reads them.
    std::vector<std::string> paths, oids, gns;
};

// Reads the arguments in one pass and keeps the repeated ScopePath, ScopeOid and ScopeGn lines in
// order. Names it does not know are ignored, and a GN that is not a number reads as 0.
SyncfetchArgs syncfetch_args(const std::string &rpcargs)
{
    SyncfetchArgs out;
    for (const auto &a : rpcargs_list(rpcargs)) {
        if (a.first == "ViewUuid")
            out.view = a.second;
        else if (a.first == "ViewGn")
            out.view_gn = to_u32(a.second);
        else if (a.first == "Force")
            out.force = a.second == "1";
        else if (a.first == "UsePaths")
            out.use_paths = a.second == "1";
        else if (a.first == "ScopePath")
            out.paths.push_back(a.second);
        else if (a.first == "ScopeOid")
            out.oids.push_back(a.second);
        else if (a.first == "ScopeGn")
            out.gns.push_back(a.second);
    }
    return out;
}

} // namespace

// Builds the whole reply to an update request: a begin marker with the server's GN, the scopes in
// the order asked, and an end marker. With UsePaths the paths are single objects and get no scope
// around them. The model itself is not changed here.
RemoteReply sim_model_syncfetch(const SimViewModel &model, const std::string &rpcargs)
{
    const SyncfetchArgs args = syncfetch_args(rpcargs);
    const std::string &view = args.view;
    const uint32_t view_gn = args.view_gn;
    const bool force = args.force, use_paths = args.use_paths;
    const std::vector<std::string> &paths = args.paths, &oids = args.oids, &gns = args.gns;
    if (!model.view_uuid.empty() && lower_oid(view) != lower_oid(model.view_uuid))
        return model_not_found("view");
    RemoteReply reply;
    RemotePart begin = marker_part("SyncFetchBegin");
    begin.headers.emplace_back("OperationGn", std::to_string(model.server_gn));
    reply.parts.push_back(begin);
    for (size_t i = 0; i < paths.size(); i++) {
        if (use_paths) {
            add_path_object(reply, model, paths[i]);
            continue;
        }
        // The oid decides the kind of scope. The default scope carries the VOB roots, and any
        // other one is treated as a load rule whose name is the path.
        std::string oid = i < oids.size() ? oids[i] : "";
        if (lower_oid(oid) == kSimDefaultScope) {
            add_scope_begin(reply, oid, "", paths[i], model.server_gn);
            add_default_scope(reply, model, view_gn, force);
            reply.parts.push_back(marker_part("ScopeFetchEnd"));
        } else {
            // A scope the view never loaded (its GN 0) is sent whole.
            add_rule_scope(reply, model, oid, paths[i], view_gn, force, i < gns.size() && to_u32(gns[i]) == 0);
        }
    }
    reply.parts.push_back(marker_part("SyncFetchEnd"));
    return reply;
}

// Remembers the scopes that a view fetches as its frozen scopes, which the config spec request can
// return later. A known oid has its name and GN replaced, a new one is added. The default scope,
// fetches by path and requests for another view leave the list alone.
void sim_model_note_scopes(SimViewModel &model, const std::string &rpcargs)
{
    const SyncfetchArgs args = syncfetch_args(rpcargs);
    const std::string &view = args.view;
    const bool use_paths = args.use_paths;
    const std::vector<std::string> &paths = args.paths, &oids = args.oids;
    if (use_paths || (!model.view_uuid.empty() && lower_oid(view) != lower_oid(model.view_uuid)))
        return;
    for (size_t i = 0; i < paths.size() && i < oids.size(); i++) {
        if (lower_oid(oids[i]) == kSimDefaultScope)
            continue;
        auto held = std::find_if(model.frozen_scopes.begin(), model.frozen_scopes.end(),
                                 [&](const SimScope &s) { return lower_oid(s.oid) == lower_oid(oids[i]); });
        if (held == model.frozen_scopes.end())
            model.frozen_scopes.push_back({oids[i], paths[i], model.server_gn});
        else
            *held = {oids[i], paths[i], model.server_gn};
    }
}

// Makes the content of a version from its oid and size alone, so nothing has to be stored and a
// test can compute the same bytes again. Each line holds the oid and a ten-digit counter, which
// makes two versions differ and makes a misplaced block visible.
std::string sim_cltxt_bytes(const std::string &oid, uint64_t size)
{
    std::string out;
    out.reserve(size);
    uint64_t line = 0;
    while (out.size() < size) {
        char buf[96];
        snprintf(buf, sizeof buf, "%s %010llu\n", oid.c_str(), static_cast<unsigned long long>(line++));
        out += buf;
    }
    // The loop writes whole lines, so the last one may go too far. With a 40-character oid a line
    // has 40 + 1 + 10 + 1 = 52 bytes; a size of 60 takes two lines, 104 bytes, cut back to 60.
    out.resize(size);
    return out;
}

RemoteReply sim_model_cltxt(const SimViewModel &model, const std::string &path)
{
    // The oid may travel in its text form or as its 32 hex digits alone.
    std::string lpath = lower(path);
    auto names = [&lpath](const std::string &oid) {
        std::string compact;
        for (char c : oid)
            if (hex_value(c) >= 0)
                compact += c;
        return !oid.empty() && (lpath.find(oid) != std::string::npos || lpath.find(compact) != std::string::npos);
    };
    // A path component that is a whole oid (text form or 32 hex digits)
    // names the version at once: the scans below cost a pass over the model
    // for each GET, which a view of thousands of files cannot afford.
    for (size_t b = 0; b < lpath.size();) {
        size_t e = lpath.find('/', b);
        if (e == std::string::npos)
            e = lpath.size();
        std::string part = lpath.substr(b, e - b);
        b = e + 1;
        if (part.empty())
            continue;
        if (part.size() == 32 && std::all_of(part.begin(), part.end(), [](char c) { return hex_value(c) >= 0; })) {
            // Puts 32 bare digits into the dotted form that derived_oid makes and that keys of
            // cltxt_data usually have, so that one find() is enough.
            std::string text = part.substr(0, 8) + "." + part.substr(8, 8) + "." + part.substr(16, 4);
            for (int i = 0; i < 6; i++)
                text += (i == 0 ? "." : ":") + part.substr(20 + 2 * i, 2);
            part = text;
        }
        // The component is in lower case and find() compares exactly. A key stored with capitals
        // is missed here and found by the slower scan below.
        auto hit = model.cltxt_data.find(part);
        if (hit != model.cltxt_data.end()) {
            RemoteReply reply;
            reply.parts.push_back(model_part("SyncElemData", hit->second));
            return reply;
        }
    }
    for (const auto &c : model.cltxt_data)
        if (names(lower_oid(c.first))) {
            RemoteReply reply;
            reply.parts.push_back(model_part("SyncElemData", c.second));
            return reply;
        }
    for (const auto &d : model.dirs)
        for (const SimEntry &raw : d.second) {
            SimEntry e = model.resolved(d.first, raw);
            std::string oid = lower_oid(e.obj.oid);
            std::string compact;
            for (char c : oid)
                if (hex_value(c) >= 0)
                    compact += c;
            if (oid.empty() || (lpath.find(oid) == std::string::npos && lpath.find(compact) == std::string::npos))
                continue;
            uint64_t size = e.obj.size;
            // A size set apart from the object wins over the object's own size. A test can in this
            // way serve content whose length differs from what the metadata says.
            for (const auto &s : model.cltxt_size)
                if (lower_oid(s.first) == oid)
                    size = s.second;
            RemoteReply reply;
            reply.parts.push_back(model_part("SyncElemData", sim_cltxt_bytes(e.obj.oid, size)));
            return reply;
        }
    RemoteReply reply;
    reply.http_status = 404;
    return reply;
}

// ------------------------------------------------------------- client tools

namespace {

const char checkout_rpc[] = "Tarn_QVel::checkout_rpc";
const char checkin_rpc[] = "Tarn_QVel::checkin_rpc";
const char uncheckout_rpc[] = "Tarn_QVel::uncheckout_rpc";
const char mkelem_rpc[] = "Tarn_QVel::mkelem_rpc";
const char move_rpc[] = "Tarn_QVel::move_rpc";
const char rmname_rpc[] = "Tarn_QVel::rmname_rpc";
const char merge_rpc[] = "Tarn_QVel::merge_rpc";

// A view path split into its parent and last name (trailing slashes and
// backslashes dropped); false for a path with no name after a parent.
bool split_path(const std::string &view_path, std::string *parent, std::string *name)
{
    std::string p = view_path;
    // Paths may come with backslashes, so both kinds of separator are made the same before the
    // split. "\vobs\a\f" gives the parent /vobs/a and the name f.
    std::replace(p.begin(), p.end(), '\\', '/');
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    size_t slash = p.rfind('/');
    if (slash == std::string::npos || slash + 1 >= p.size())
        return false;
    *parent = p.substr(0, slash);
    *name = p.substr(slash + 1);
    // A path such as /name has a slash but no parent in front of it, and is refused. The two
    // outputs have been written by then, so callers must look at the result first.
    return !parent->empty();
}

// Where a view path stands: the VOB, and for a name the key of the listing
// that holds it (none for a VOB root).
struct SimNameAt {
    SimVob *vob = nullptr;
    std::string dir;
    std::string name;
};

// Finds the VOB and the listing entry that a view path stands for, after the same clean-up as
// split_path. True with an empty name means the VOB root, which has no entry and which the callers
// treat apart.
bool locate(SimViewModel &model, const std::string &view_path, SimNameAt *at)
{
    std::string p = view_path;
    std::replace(p.begin(), p.end(), '\\', '/');
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    std::string rest;
    const SimVob *v = vob_of_path(model, p, &rest);
    if (!v)
        return false;
    // vob_of_path hands out a const pointer. Its distance from the start of the vector gives the
    // index, and with it the same VOB in a form that may be changed.
    at->vob = &model.vobs[static_cast<size_t>(v - model.vobs.data())];
    if (rest.empty())
        return true;
    SimDirAt parent;
    SimEntry e;
    if (!walk(model, *v, rest, &parent, &e))
        return false;
    // Fetches the key as it is stored in dirs. Later code uses at->dir to index dirs directly, and
    // another spelling of the oid would create a second, empty listing.
    if (!listing(model, parent.oid, &at->dir))
        return false;
    at->name = e.name;
    return true;
}

// The key of the listing of the directory a view path names ("" for none).
std::string dir_key(SimViewModel &model, const std::string &view_path)
{
    std::string oid = model.dir_of_path(view_path);
    std::string key;
    if (oid.empty())
        return "";
    // Makes sure that a directory which exists has a listing, so the caller can add names to it.
    // In that case key stays empty and the oid itself is the new key.
    if (!listing(model, oid, &key))
        model.dirs[oid]; // a directory with nothing listed yet
    return key.empty() ? oid : key;
}

// Keeps an entry's oids what they resolve to now, whatever lists it later.
void pin_oids(const SimViewModel &model, const std::string &dir, SimEntry &raw)
{
    // resolved() derives empty oids from the directory and the name. After this step they stand in
    // the entry itself, so it can be renamed, moved or listed under another directory version and
    // still be the same object.
    SimEntry r = model.resolved(dir, raw);
    raw.obj.oid = r.obj.oid;
    raw.elem.oid = r.elem.oid;
    raw.obj.elem_oid = r.obj.elem_oid;
    raw.elem.elem_oid = r.elem.elem_oid;
}

// The directory whose version oid is dir changed at gn: its entry gets the
// GN and, unless checked out, the next version text.
void bump_dir(SimViewModel &model, const std::string &dir, uint32_t gn)
{
    for (auto &d : model.dirs)
        for (SimEntry &raw : d.second) {
            SimEntry r = model.resolved(d.first, raw);
            // The directory is searched for as an entry of its parent. A VOB root is in no
            // listing, so for a change directly in the root nothing is updated here.
            if (r.obj.type != 2 || lower_oid(r.obj.oid) != lower_oid(dir))
                continue;
            pin_oids(model, d.first, raw);
            // A checked-out directory keeps its CHECKEDOUT version text while it changes.
            // Otherwise the old text becomes the previous version and the empty one is made from
            // the new GN by version_text, so the text has to be saved before change_gn is set.
            if (!raw.obj.checked_out) {
                raw.prev_version = version_text(raw);
                raw.version.clear();
            }
            raw.change_gn = gn;
            return;
        }
}

// "/main/3" -> "/main", "3".
void split_version(const std::string &version, std::string *branch, std::string *leaf)
{
    size_t slash = version.rfind('/');
    *branch = slash == std::string::npos ? std::string("/main") : version.substr(0, slash);
    *leaf = slash == std::string::npos ? version : version.substr(slash + 1);
}

// The version that follows a given one on the same branch: "/main/3" gives "/main/4". When the
// last part is not a plain number, the GN takes its place.
std::string next_version(const std::string &version, uint32_t gn)
{
    std::string branch, leaf;
    split_version(version, &branch, &leaf);
    // The limit of eight digits keeps the conversion and the added one within range. Longer digit
    // strings count as not being a number.
    bool number = !leaf.empty() && leaf.size() < 9 &&
                  std::all_of(leaf.begin(), leaf.end(), [](char c) { return c >= '0' && c <= '9'; });
    return branch + "/" + std::to_string(number ? std::stoul(leaf) + 1 : gn);
}

// The cleartext the model serves for a version.
std::string version_bytes(const SimViewModel &model, const SimObject &obj)
{
    for (const auto &c : model.cltxt_data)
        if (lower_oid(c.first) == lower_oid(obj.oid))
            return c.second;
    uint64_t size = obj.size;
    for (const auto &s : model.cltxt_size)
        if (lower_oid(s.first) == lower_oid(obj.oid))
            size = s.second;
    return sim_cltxt_bytes(obj.oid, size);
}

std::map<std::string, SimCheckout>::iterator find_checkout(SimViewModel &model, const std::string &oid)
{
    for (auto it = model.checkouts.begin(); it != model.checkouts.end(); ++it)
        if (lower_oid(it->first) == lower_oid(oid))
            return it;
    return model.checkouts.end();
}

// Moves a directory's listing from one version oid to another.
void move_listing(SimViewModel &model, const std::string &from, const std::string &to)
{
    std::string key;
    std::vector<SimEntry> *list = listing(model, from, &key);
    std::vector<SimEntry> children;
    if (list) {
        for (SimEntry c : *list) {
            // The children are pinned under the old key before they move, since a derived oid
            // would come out differently under the new directory oid.
            pin_oids(model, key, c);
            children.push_back(c);
        }
        model.dirs.erase(key);
    }
    // The target is written even when there was no old listing, so that the new version oid has at
    // least an empty one.
    model.dirs[to] = children;
}

} // namespace

// Checks out the object a path names and returns the oid of the new checked-out version, or ""
// when nothing is there or it is checked out already. The state before is saved in checkouts under
// the new oid; check-in reads its version and cancelling restores it.
std::string sim_checkout(SimViewModel &model, const std::string &view_path)
{
    SimNameAt at;
    if (!locate(model, view_path, &at))
        return "";
    // A VOB root has no entry in a listing, so change_object cannot serve it. The root record and
    // its listing are changed by hand in the same steps: save, move the listing, set the new oid.
    if (at.name.empty()) {
        SimVob &v = *at.vob;
        if (v.root.checked_out)
            return "";
        uint32_t gn = next_gn(model, 0);
        SimCheckout co;
        co.obj = v.root;
        co.version = "/main/" + std::to_string(gn_or_one(v.gn));
        // The listing is saved along with the object, because names may be added or removed while
        // the directory is checked out and cancelling has to undo that.
        if (const std::vector<SimEntry> *list = listing(model, v.root.oid))
            co.listing = *list;
        std::string oid = derived_oid(v.uuid + "#root-co@" + std::to_string(gn));
        move_listing(model, v.root.oid, oid);
        v.root.oid = oid;
        v.root.checked_out = true;
        model.checkouts[oid] = co;
        return oid;
    }
    SimEntry *raw = model.find(at.dir, at.name);
    SimEntry before = model.resolved(at.dir, *raw);
    if (before.obj.checked_out)
        return "";
    uint32_t gn = next_gn(model, 0);
    SimCheckout co;
    co.obj = before.obj;
    co.version = version_text(before);
    if (before.obj.type == 2) {
        if (const std::vector<SimEntry> *list = listing(model, before.obj.oid))
            co.listing = *list;
    }
    // Taken before the oid changes. Generated content contains the oid of its version, so reading
    // it afterwards would give the checked-out file other bytes than its predecessor.
    std::string bytes = before.obj.type == 1 ? version_bytes(model, before.obj) : std::string();
    std::string oid = derived_oid(at.dir + "/" + at.name + "#co@" + std::to_string(gn));
    std::string branch, leaf;
    split_version(co.version, &branch, &leaf);
    // The GN is already drawn, because the new oid contains it. Passing it on makes change_object
    // stamp the entry with this same GN and not with a further one.
    model.change_object(at.dir, at.name,
                        [&](SimEntry &e) {
                            e.obj.oid = oid;
                            e.obj.checked_out = true;
                            e.version = branch + "/CHECKEDOUT";
                            if (e.obj.type == 1)
                                e.obj.size = bytes.size();
                        },
                        gn);
    if (before.obj.type == 1)
        model.cltxt_data[oid] = bytes;
    model.checkouts[oid] = co;
    return oid;
}

// Turns a checked-out version into a regular one with a new oid and the next version number. For a
// file, bytes becomes its content; for a directory or a link it is not used. Returns "" when the
// path is unknown or has no checkout.
std::string sim_checkin(SimViewModel &model, const std::string &view_path, const std::string &bytes)
{
    SimNameAt at;
    if (!locate(model, view_path, &at))
        return "";
    if (at.name.empty()) {
        SimVob &v = *at.vob;
        auto co = find_checkout(model, v.root.oid);
        if (!v.root.checked_out || co == model.checkouts.end())
            return "";
        uint32_t gn = next_gn(model, 0);
        std::string oid = derived_oid(v.uuid + "#root-ci@" + std::to_string(gn));
        // The listing as it is now goes with the new root version, so names changed during the
        // checkout stay. The saved one is given up with the checkout record.
        move_listing(model, v.root.oid, oid);
        v.root.oid = oid;
        v.root.checked_out = false;
        model.checkouts.erase(co);
        return oid;
    }
    SimEntry before = model.resolved(at.dir, *model.find(at.dir, at.name));
    auto co = find_checkout(model, before.obj.oid);
    if (!before.obj.checked_out || co == model.checkouts.end())
        return "";
    // Computed before the record is erased, since co refers into the map. It follows the version
    // that was checked out, so /main/3 becomes /main/4. server_gn + 1 is the GN that next_gn draws
    // two steps below.
    const std::string version = next_version(co->second.version, model.server_gn + 1);
    model.checkouts.erase(co);
    uint32_t gn = next_gn(model, 0);
    std::string oid = derived_oid(at.dir + "/" + at.name + "#ci@" + std::to_string(gn));
    model.change_object(at.dir, at.name,
                        [&](SimEntry &e) {
                            e.obj.oid = oid;
                            e.obj.checked_out = false;
                            e.version = version;
                            if (e.obj.type == 1)
                                e.obj.size = bytes.size();
                        },
                        gn);
    if (before.obj.type == 1)
        model.cltxt_data[oid] = bytes;
    return oid;
}

// Puts the object back to the state saved at checkout and returns the restored oid. The GN still
// goes up, so an update sees the change back as a change.
std::string sim_cancel_checkout(SimViewModel &model, const std::string &view_path)
{
    SimNameAt at;
    if (!locate(model, view_path, &at))
        return "";
    if (at.name.empty()) {
        SimVob &v = *at.vob;
        auto co = find_checkout(model, v.root.oid);
        if (!v.root.checked_out || co == model.checkouts.end())
            return "";
        next_gn(model, 0);
        std::string key;
        if (listing(model, v.root.oid, &key))
            model.dirs.erase(key);
        v.root = co->second.obj;
        model.dirs[v.root.oid] = co->second.listing;
        model.checkouts.erase(co);
        return v.root.oid;
    }
    SimEntry before = model.resolved(at.dir, *model.find(at.dir, at.name));
    auto co = find_checkout(model, before.obj.oid);
    if (!before.obj.checked_out || co == model.checkouts.end())
        return "";
    // A copy, because the record is erased next and the edit below still needs its contents.
    const SimCheckout pred = co->second;
    model.checkouts.erase(co);
    model.change_object(at.dir, at.name, [&](SimEntry &e) {
        e.obj = pred.obj;
        e.version = pred.version;
    });
    // change_object has just carried the listing of the checked-out version over to the restored
    // oid. The saved listing replaces it, which drops what was added or removed in the meantime.
    if (pred.obj.type == 2)
        model.dirs[pred.obj.oid] = pred.listing;
    return pred.obj.oid;
}

// Creates a file, a directory or a link and returns its version oid. It fails with "" when the
// name exists or when the parent is missing and make_path is off. A link target wins over dir, and
// dir wins over bytes.
std::string sim_make_element(SimViewModel &model, const std::string &view_path, const SimMkelem &how)
{
    std::string parent, name;
    if (!split_path(view_path, &parent, &name))
        return "";
    std::string dir = dir_key(model, parent);
    if (dir.empty()) {
        if (!how.make_path)
            return "";
        // Makes the missing parent first by calling itself. For /vobs/a/b/c/f with only /vobs/a
        // present, it goes up to c and then b, makes b, then c, and returns here for f. Outside
        // each VOB split_path finally fails and ends the recursion.
        SimMkelem up;
        up.dir = true;
        up.make_path = true;
        if (sim_make_element(model, parent, up).empty())
            return "";
        dir = dir_key(model, parent);
        if (dir.empty())
            return "";
    }
    if (model.find(dir, name))
        return "";
    uint32_t gn = next_gn(model, 0);
    // With the GN in the key, a name that is removed and made again gets new oids, not those of
    // the earlier object.
    const std::string at = dir + "/" + name + "@" + std::to_string(gn);
    const std::string oid = derived_oid(at + "#ver");
    const std::string elem = derived_oid(at + "#elem");
    SimEntry e;
    if (!how.link_target.empty())
        e = SimViewModel::link(name, oid, how.link_target);
    else if (how.dir)
        e = SimViewModel::dir(name, oid, elem);
    else
        e = SimViewModel::file(name, oid, elem, how.bytes.size());
    e.version = "/main/1";
    // A new element that stays checked out needs a predecessor to go back to. An empty version
    // /main/0 is invented for it, so check-in gives /main/1 and cancelling leaves the empty
    // version in place.
    if (how.checked_out && how.link_target.empty()) {
        SimCheckout co;
        co.obj = e.obj;
        co.obj.oid = derived_oid(at + "#ver0");
        co.obj.size = 0;
        co.version = "/main/0";
        e.obj.checked_out = true;
        e.version = "/main/CHECKEDOUT";
        model.checkouts[oid] = co;
    }
    model.add_object(dir, e, gn);
    // A directory gets an empty listing and a file its bytes. A link needs neither, because its
    // target is part of the object record.
    if (how.dir && how.link_target.empty())
        model.dirs[oid];
    else if (how.link_target.empty())
        model.cltxt_data[oid] = how.bytes;
    // The parent has a new name in it and counts as changed at the same GN as the new object.
    bump_dir(model, dir, gn);
    return oid;
}

// Moves a name to another directory or renames it within one, keeping its oids. Returns 0 and
// changes no name if the source is missing or a VOB root, or if the target's parent is missing or
// already has the name.
uint32_t sim_move_name(SimViewModel &model, const std::string &src_path, const std::string &dst_path)
{
    SimNameAt at;
    std::string parent, name;
    if (!locate(model, src_path, &at) || at.name.empty() || !split_path(dst_path, &parent, &name))
        return 0;
    std::string to = dir_key(model, parent);
    if (to.empty() || model.find(to, name))
        return 0;
    std::vector<SimEntry> &from_list = model.dirs[at.dir];
    auto it = std::find_if(from_list.begin(), from_list.end(), [&](const SimEntry &e) { return e.name == at.name; });
    if (it == from_list.end())
        return 0;
    SimEntry moved = *it;
    // Derived oids depend on directory and name, and a move changes at least one of them. Pinning
    // them before the entry leaves its old place keeps the object the same.
    pin_oids(model, at.dir, moved);
    SimEntry r = model.resolved(at.dir, moved);
    from_list.erase(it);
    uint32_t gn = next_gn(model, 0);
    // The old name is recorded as a removal at the same GN as the new one. An update then unloads
    // the old path and loads the new path together.
    SimRemoved gone;
    gone.vob = at.vob->uuid;
    gone.dir = at.dir;
    gone.name = at.name;
    gone.obj_oid = r.obj.oid;
    gone.elem_oid = r.elem.oid;
    gone.version = version_text(r);
    gone.created_gn = gn_or_one(r.created_gn);
    gone.gn = gn;
    model.removed.push_back(gone);
    moved.name = name;
    moved.change_gn = gn;
    model.dirs[to].push_back(moved);
    bump_dir(model, at.dir, gn);
    // Within one directory the first call is enough. A second one would store the version text
    // just made as the previous version.
    if (lower_oid(to) != lower_oid(at.dir))
        bump_dir(model, to, gn);
    return gn;
}

uint32_t sim_remove_name(SimViewModel &model, const std::string &view_path)
{
    SimNameAt at;
    if (!locate(model, view_path, &at) || at.name.empty())
        return 0;
    // The removal draws the GN, and the parent directory is marked with the same one. A GN of 0
    // means that nothing was removed, and then the directory stays unchanged as well.
    uint32_t gn = model.remove_object(at.dir, at.name);
    if (gn)
        bump_dir(model, at.dir, gn);
    return gn;
}

// Adds and removes several names of one directory under a single GN, as one change. Both lists are
// checked in full first, so that a refusal leaves no name added or removed.
uint32_t sim_merge_into(SimViewModel &model, const std::string &dir_path, const std::vector<SimEntry> &add,
                        const std::vector<std::string> &remove)
{
    std::string dir = dir_key(model, dir_path);
    if (dir.empty())
        return 0;
    for (const std::string &name : remove)
        if (!model.find(dir, name))
            return 0;
    // A name that already exists may be added if it is also being removed, which replaces it. That
    // is why the removals run before the additions below.
    for (const SimEntry &e : add)
        if (model.find(dir, e.name) && std::find(remove.begin(), remove.end(), e.name) == remove.end())
            return 0;
    uint32_t gn = next_gn(model, 0);
    for (const std::string &name : remove)
        model.remove_object(dir, name, gn);
    for (const SimEntry &e : add)
        model.add_object(dir, e, gn);
    bump_dir(model, dir, gn);
    return gn;
}

// Records a tool call as if it had come in as an rpc request, so that requests() and rpc_count()
// see it. The caller must hold m_mutex. It is recorded before the model is changed, and therefore
// for calls that fail as well.
void RemoteSim::record_tool(const char *rpc, const std::string &args)
{
    RemoteRequest r;
    r.method = "POST";
    r.path = base_path() + "/tarn";
    r.form = {{"rpc", rpc}, {"rpcargs", args}};
    m_requests.push_back(r);
}

// Like the other tool methods below, this records the call and edits the model under one lock. A
// request served at the same time sees the model before or after the change, not in between.
std::string RemoteSim::checkout(const std::string &view_path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    record_tool(checkout_rpc, "Path=" + view_path);
    return sim_checkout(m_model, view_path);
}

std::string RemoteSim::checkin(const std::string &view_path, const std::string &bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    record_tool(checkin_rpc, "Path=" + view_path + "\nSize=" + std::to_string(bytes.size()));
    return sim_checkin(m_model, view_path, bytes);
}

std::string RemoteSim::cancel_checkout(const std::string &view_path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    record_tool(uncheckout_rpc, "Path=" + view_path);
    return sim_cancel_checkout(m_model, view_path);
}

std::string RemoteSim::make_element(const std::string &view_path, const SimMkelem &how)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    record_tool(mkelem_rpc, "Path=" + view_path + "\nMakePath=" + (how.make_path ? "1" : "0"));
    return sim_make_element(m_model, view_path, how);
}

namespace {

// Moves what the view holds below a directory's old path (root + src) to
// its new one; true also when it holds nothing there.
bool move_view_bytes(const std::string &root, const std::string &src, const std::string &dst)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path from = root + src;
    const fs::path to = root + dst;
    if (!fs::exists(fs::symlink_status(from, ec)))
        return !ec;
    // rename needs the directory above the target to exist. Directories that are there already are
    // no error for create_directories.
    fs::create_directories(to.parent_path(), ec);
    if (!ec)
        fs::rename(from, to, ec);
    return !ec;
}

} // namespace

uint32_t RemoteSim::move_name(const std::string &src_path, const std::string &dst_path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    record_tool(move_rpc, "SrcPath=" + src_path + "\nDstPath=" + dst_path);
    // Without a view root, or when the source is not a directory, only the model is changed and
    // the view's files stay where they are.
    if (m_view_root.empty() || m_model.dir_of_path(src_path).empty())
        return sim_move_name(m_model, src_path, dst_path);
    // The model changes only once the view's bytes have moved with it.
    SimViewModel moved = m_model;
    const uint32_t gn = sim_move_name(moved, src_path, dst_path);
    // Moving in the copy first shows whether the model allows it, before any file is touched. If
    // the files then cannot be moved, the copy is thrown away and m_model still fits what is on
    // disk.
    if (gn == 0 || !move_view_bytes(m_view_root, src_path, dst_path))
        return 0;
    m_model = std::move(moved);
    return gn;
}

uint32_t RemoteSim::remove_name(const std::string &view_path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    record_tool(rmname_rpc, "Path=" + view_path);
    return sim_remove_name(m_model, view_path);
}

uint32_t RemoteSim::merge_into(const std::string &dir_path, const std::vector<SimEntry> &add,
                               const std::vector<std::string> &remove)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    record_tool(merge_rpc, "Path=" + dir_path);
    return sim_merge_into(m_model, dir_path, add, remove);
}

// Carries out a control request from outside the process and returns an HTTP status with a line of
// text: "ok" with an oid, GN or count, or the reason for a 400. The tool actions go through the
// public methods, so they leave their own rpc record next to the request itself.
std::pair<int, std::string> RemoteSim::control(const RemoteRequest &req)
{
    {
        // The lock ends with this block. The methods called below take the same mutex, and locking
        // it twice in one thread would block for good.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.push_back(req);
    }
    std::string action = req.form_field("action");
    // Fields an action needs; a missing or empty one is refused before the
    // model is touched.
    std::string missing;
    auto need = [&](const char *name) {
        std::string v = req.form_field(name);
        // Just the first missing field is kept, so the message names the fields in the order in
        // which the action asks for them.
        if (v.empty() && missing.empty())
            missing = name;
        return v;
    };
    auto oid_result = [](const std::string &oid, const std::string &failure) {
        return oid.empty() ? std::make_pair(400, failure) : std::make_pair(200, "ok " + oid);
    };
    auto gn_result = [](uint32_t gn, const std::string &failure) {
        return gn == 0 ? std::make_pair(400, failure) : std::make_pair(200, "ok " + std::to_string(gn));
    };
    auto refuse_missing = [&]() { return std::make_pair(400, action + ": field " + missing + " missing"); };
    if (action == "checkout" || action == "cancel" || action == "rmname") {
        std::string path = need("path");
        if (!missing.empty())
            return refuse_missing();
        if (action == "checkout")
            return oid_result(checkout(path), "checkout: " + path + " names nothing or is checked out");
        if (action == "cancel")
            return oid_result(cancel_checkout(path), "cancel: " + path + " is not checked out");
        return gn_result(remove_name(path), "rmname: " + path + " names nothing");
    }
    if (action == "checkin") {
        std::string path = need("path");
        if (!missing.empty())
            return refuse_missing();
        return oid_result(checkin(path, req.form_field("bytes")), "checkin: " + path + " is not checked out");
    }
    if (action == "mkelem") {
        std::string path = need("path");
        if (!missing.empty())
            return refuse_missing();
        SimMkelem how;
        how.dir = req.form_field("dir") == "1";
        how.make_path = req.form_field("make_path") == "1";
        how.checked_out = req.form_field("checked_out") == "1";
        how.bytes = req.form_field("bytes");
        how.link_target = req.form_field("link_target");
        return oid_result(make_element(path, how), "mkelem: " + path + " exists or its parent is missing");
    }
    if (action == "move") {
        std::string src = need("src");
        std::string dst = need("dst");
        if (!missing.empty())
            return refuse_missing();
        return gn_result(move_name(src, dst), "move: cannot move " + src + " to " + dst);
    }
    if (action == "merge") {
        std::string path = need("path");
        if (!missing.empty())
            return refuse_missing();
        std::vector<SimEntry> add;
        std::vector<std::string> remove;
        for (const auto &f : req.form) {
            // The empty oids are filled in later by resolved() from the directory and the name.
            // The fields of the form are walked directly because add and remove may each occur
            // several times.
            if (f.first == "add" && !f.second.empty())
                add.push_back(SimViewModel::file(f.second, "", ""));
            else if (f.first == "remove" && !f.second.empty())
                remove.push_back(f.second);
        }
        if (add.empty() && remove.empty())
            return std::make_pair(400, std::string("merge: no add or remove field"));
        return gn_result(merge_into(path, add, remove), "merge: " + path + " cannot take these names");
    }
    if (action == "pace") {
        std::string ms = need("ms");
        if (!missing.empty())
            return refuse_missing();
        char *end = nullptr;
        errno = 0;
        long v = std::strtol(ms.c_str(), &end, 10);
        // A bound keeps a typo from stalling a stream for hours.
        if (errno || *end || v < 0 || v > 60000)
            return std::make_pair(400, "pace: ms " + ms + " is not a number of 0 to 60000");
        m_update_pace_ms = static_cast<int>(v);
        return std::make_pair(200, std::string("ok"));
    }
    if (action == "count")
        return std::make_pair(200, "ok " + std::to_string(m_update_objects.load()));
    return std::make_pair(400, action.empty() ? std::string("field action missing") : "unknown action " + action);
}

struct RemoteSim::Conn {
    int fd = -1;
    SSL *ssl = nullptr;
    std::string pending; // bytes read past the previous request
    // Set by serve() as its last step and read by accept_loop, which then joins the thread and
    // drops the connection.
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

RemoteSim::RemoteSim() = default;

RemoteSim::~RemoteSim()
{
    stop();
}

// Loads the certificate if one is given, opens the listening socket and starts the acceptor
// thread. Returns 0 or an errno value: ENOTSUP for TLS in a build without it, EINVAL for a
// certificate or key that cannot be used. Without a certificate file the server speaks plain HTTP.
int RemoteSim::start(int port, const std::string &cert_file, const std::string &key_file)
{
    // TLS writes go through plain write(): a peer that hangs up must not end
    // the process. The agent ignores SIGPIPE the same way.
    signal(SIGPIPE, SIG_IGN);
    if (!cert_file.empty()) {
#if !KORVID_SIM_TLS
        (void)key_file;
        return ENOTSUP;
#else
        SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
        if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
            SSL_CTX_free(ctx);
            return EINVAL;
        }
        m_tls = ctx;
#endif
    }
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listen < 0)
        return errno;
    int one = 1;
    // Lets a server be started again on the same port while old connections are still in their
    // closing state.
    setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Only the loopback address is bound, so the server can be reached from this machine alone.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof addr;
    // getsockname is needed for port 0, where the system picks a free port; m_port then holds the
    // real one for url(). errno is saved before close, which could change it.
    if (bind(m_listen, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(m_listen, 64) != 0 ||
        getsockname(m_listen, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        int err = errno;
        close(m_listen);
        m_listen = -1;
        return err;
    }
    m_port = ntohs(addr.sin_port);
    // Must be false before the thread starts, because accept_loop ends as soon as it reads true.
    m_stopping = false;
    m_acceptor = std::thread(&RemoteSim::accept_loop, this);
    return 0;
}

void RemoteSim::stop()
{
    // Makes a second call, or a call without a successful start, do nothing. The destructor can
    // therefore call stop() in any case.
    if (m_listen < 0 && !m_acceptor.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the mutex that the condition variables use. A thread that has just tested the
        // flag and is about to wait cannot miss the notification this way.
        m_stopping = true;
        for (auto &c : m_conns)
            if (c->fd >= 0)
                shutdown(c->fd, SHUT_RDWR);
    }
    m_stop_cv.notify_all();
    m_hold_cv.notify_all();
    // The acceptor goes first, as it is the one that adds to m_workers. After this join the list
    // no longer changes and can be walked without the lock, which the workers still need to
    // finish.
    if (m_acceptor.joinable())
        m_acceptor.join();
    for (auto &t : m_workers)
        t.join();
    m_workers.clear();
    m_conns.clear();
    if (m_listen >= 0)
        close(m_listen);
    m_listen = -1;
#if KORVID_SIM_TLS
    // Freed after the last worker has ended, because the connections use this context until then.
    if (m_tls)
        SSL_CTX_free(static_cast<SSL_CTX *>(m_tls));
#endif
    m_tls = nullptr;
}

std::string RemoteSim::url() const
{
    return std::string(m_tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port) +
           base_path();
}

void RemoteSim::add_account(const std::string &credentials)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_accounts.insert(credentials);
}

void RemoteSim::clear_accounts()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_accounts.clear();
}

void RemoteSim::set_handler(const std::string &rpc, Handler handler)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handlers[rpc] = std::move(handler);
}

void RemoteSim::set_get_handler(const std::string &path_prefix, Handler handler)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The prefix is compared with the path below the base path, such as "/cltxt/". Setting the
    // same prefix again replaces the earlier handler.
    m_get_handlers[path_prefix] = std::move(handler);
}

void RemoteSim::set_faults(const RemoteFaults &faults)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults = faults;
}

void RemoteSim::forget_sessions()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Clients that still send an old JSESSIONID get a 401 from now on, until they log in with
    // credentials again.
    m_sessions.clear();
}

bool RemoteSim::is_logout(const RemoteRequest &req) const
{
    return req.method == "GET" && (req.path == base_path() + "/logout" || req.path == base_path() + "/tarn/logout");
}

bool RemoteSim::session_known(const std::string &jsessionid) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sessions.count(jsessionid) != 0;
}

void RemoteSim::set_view_root(const std::string &dir)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_view_root = dir;
}

// Stores a copy of the model and installs the handlers that answer from it. The handlers read
// m_model at the time of each request, so later edits show at once. Handlers set earlier for the
// same names are replaced.
void RemoteSim::set_model(const SimViewModel &model)
{
    {
        // Released before the loop below, because set_handler locks the same mutex.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_model = model;
    }
    for (const char *rpc : {lookup_rpc, metadata_rpc, contents_rpc}) {
        std::string name = rpc;
        // The handlers lock the mutex themselves, and answer() calls them with the lock released.
        // name is captured by value, since the loop's string is gone when the handler runs.
        set_handler(name, [this, name](const RemoteRequest &req) {
            std::lock_guard<std::mutex> lock(m_mutex);
            return sim_model_answer(m_model, name, req.form_field("rpcargs"));
        });
    }
    set_handler(configspec_rpc, [this](const RemoteRequest &req) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return sim_model_configspec(m_model, req.form_field("rpcargs"));
    });
    set_handler(setconfigspec_rpc, [this](const RemoteRequest &req) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return sim_model_setconfigspec(m_model, req.form_field("rpcargs"));
    });
    set_handler(vobinfo_rpc, [this](const RemoteRequest &req) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return sim_model_vobinfo(m_model, req.form_field("rpcargs"));
    });
    set_handler(syncfetch_rpc, [this](const RemoteRequest &req) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Notes the scopes and builds the answer under one lock, so both refer to the same server
        // GN.
        sim_model_note_scopes(m_model, req.form_field("rpcargs"));
        return sim_model_syncfetch(m_model, req.form_field("rpcargs"));
    });
    set_get_handler("/cltxt/", [this](const RemoteRequest &req) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return sim_model_cltxt(m_model, req.path);
    });
}

void RemoteSim::edit_model(const std::function<void(SimViewModel &)> &edit)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Runs with the mutex held, which makes several edits one step for the serving threads. For
    // the same reason edit must not call methods of this RemoteSim that lock, or it would block
    // for good.
    edit(m_model);
}

SimViewModel RemoteSim::model() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_model;
}

std::vector<SimSetConfigSpec> RemoteSim::setconfigspec_sent() const
{
    // Rebuilt from the recorded requests, so clear_requests() also clears this list, and requests
    // that the model refused are included.
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<SimSetConfigSpec> out;
    for (const RemoteRequest &r : m_requests)
        if (r.form_field("rpc") == setconfigspec_rpc)
            out.push_back(sim_parse_setconfigspec(r.form_field("rpcargs")));
    return out;
}

// Counts recorded requests, including the tool calls entered by record_tool and requests that were
// refused. clear_requests() sets it back to zero.
int RemoteSim::rpc_count(const std::string &rpc) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    for (const RemoteRequest &r : m_requests)
        if (r.form_field("rpc") == rpc)
            n++;
    return n;
}

int RemoteSim::get_count(const std::string &path_prefix) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    for (const RemoteRequest &r : m_requests)
        if (r.method == "GET" && below_base(r.path).compare(0, path_prefix.size(), path_prefix) == 0)
            n++;
    return n;
}

bool RemoteSim::faults_apply(const RemoteFaults &faults, const RemoteRequest &req) const
{
    // An empty only_rpc applies the faults to each request, one with a leading '/' to GETs whose
    // path begins so, and any other to the rpc of that name.
    if (faults.only_rpc.empty())
        return true;
    if (faults.only_rpc[0] == '/')
        return req.method == "GET" && below_base(req.path).compare(0, faults.only_rpc.size(), faults.only_rpc) == 0;
    return faults.only_rpc == req.form_field("rpc");
}

int RemoteSim::logout_count() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    for (const RemoteRequest &r : m_requests)
        if (is_logout(r))
            n++;
    return n;
}

// From now on answer() parks requests for this rpc until release() or stop(). wait_held() lets a
// test wait until n of them are parked. Requests already past that point are not affected.
void RemoteSim::hold(const std::string &rpc)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_holds.insert(rpc);
}

void RemoteSim::release(const std::string &rpc)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_holds.erase(rpc);
    }
    // Notified after the lock is released, so the woken threads can take the mutex at once. The
    // same condition variable serves parked requests and wait_held().
    m_hold_cv.notify_all();
}

int RemoteSim::held(const std::string &rpc) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_held.find(rpc);
    return it == m_held.end() ? 0 : it->second;
}

bool RemoteSim::wait_held(const std::string &rpc, int n, int timeout_ms) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The wait also ends when the server stops, and the result is then false even if enough
    // requests were parked.
    return m_hold_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        auto it = m_held.find(rpc);
        return m_stopping.load() || (it != m_held.end() && it->second >= n);
    }) && !m_stopping.load();
}

std::string RemoteSim::below_base(const std::string &path) const
{
    // The longer base is tried first. base_path() alone is a prefix of it too, and would leave
    // "/tarn/cltxt/x" where "/cltxt/x" is wanted. A path outside the base gives "", which matches
    // no handler prefix that has text in it.
    for (const std::string &base : {base_path() + "/tarn", base_path()})
        if (path.compare(0, base.size(), base) == 0 && (path.size() == base.size() || path[base.size()] == '/'))
            return path.substr(base.size());
    return "";
}

bool RemoteSim::is_rpc_path(const std::string &path) const
{
    return path == base_path() || path == base_path() + "/tarn";
}

std::vector<RemoteRequest> RemoteSim::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

void RemoteSim::clear_requests()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.clear();
}

void RemoteSim::hold_until_closed(const Conn &conn)
{
    // The client sends nothing while it reads a reply: readable means its
    // end is closed.
    while (!m_stopping) {
        pollfd p{conn.fd, POLLIN | POLLRDHUP, 0};
        if (poll(&p, 1, slice_ms) > 0 && (p.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) != 0)
            return;
    }
}

bool RemoteSim::pause(int ms)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // A counter and not a flag: each pause remembers the value at its start and ends when it
    // changes. A release thus ends the pauses under way and leaves later ones alone. The result is
    // false only when the server is stopping.
    const unsigned releases = m_stall_releases;
    m_stop_cv.wait_for(lock, std::chrono::milliseconds(ms),
                       [&] { return m_stopping.load() || m_stall_releases != releases; });
    return !m_stopping;
}

void RemoteSim::release_stalls()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stall_releases++;
    }
    m_stop_cv.notify_all();
}

// Waits for connections in short slices so that stop() is noticed soon, and starts one worker
// thread for each. It also clears away finished workers each time a new connection arrives.
void RemoteSim::accept_loop()
{
    while (!m_stopping) {
        pollfd p{m_listen, POLLIN, 0};
        if (poll(&p, 1, slice_ms) <= 0)
            continue;
        int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        int one = 1;
        // Small writes go out at once. Otherwise the pauses that the faults put between blocks
        // would be blurred by the system holding data back.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // A blocked read returns after 100 ms with EAGAIN. conn_read needs this to look at the
        // stop flag and to count idle time.
        timeval tv{0, slice_ms * 1000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // A client that reads slowly for a while (a large update committing
        // under load) is still served, as a real server would; a peer that
        // is gone fails the write at once.
        timeval send_tv{60, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_tv, sizeof send_tv);
        auto conn = std::make_shared<Conn>();
        conn->fd = fd;
        m_connections++;
        std::lock_guard<std::mutex> lock(m_mutex);
        // Join the workers of closed connections, so a long run of short
        // connections keeps no finished threads.
        for (size_t i = 0; i < m_conns.size();) {
            // m_conns and m_workers are parallel lists, so both are erased at the same index.
            // Joining under the lock cannot block: a worker sets done while it holds this mutex,
            // so whoever sees it true here knows that the worker has let go of the mutex.
            if (m_conns[i]->done->load()) {
                m_workers[i].join();
                m_workers.erase(m_workers.begin() + static_cast<long>(i));
                m_conns.erase(m_conns.begin() + static_cast<long>(i));
            } else {
                i++;
            }
        }
        m_conns.push_back(conn);
        m_workers.emplace_back(&RemoteSim::serve, this, conn);
    }
}

namespace {

// Reads some bytes: >0 count, 0 end of stream, -1 failure or stop.
long conn_read(int fd, SSL *ssl, char *buf, size_t size, const std::atomic<bool> &stopping)
{
    int waited = 0;
    for (;;) {
        if (stopping)
            return -1;
        long n;
#if KORVID_SIM_TLS
        if (ssl) {
            // The socket is read with its 100 ms timeout, which shows up here as WANT_READ or as a
            // system error with EAGAIN. Both mean that nothing has come yet and count as one idle
            // slice.
            n = SSL_read(ssl, buf, static_cast<int>(size));
            if (n > 0)
                return n;
            int err = SSL_get_error(ssl, static_cast<int>(n));
            if (err == SSL_ERROR_ZERO_RETURN)
                return 0;
            if (!(err == SSL_ERROR_WANT_READ ||
                  (err == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK))))
                return -1;
            // The error queue belongs to the thread, and an old entry would make SSL_get_error
            // misjudge the next call.
            ERR_clear_error();
        } else
#endif
        {
            (void)ssl;
            n = recv(fd, buf, size, 0);
            if (n >= 0)
                return n;
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return -1;
        }
        // The count is local to one call, so any data that arrives starts the idle time anew. A
        // signal that interrupts the read also counts as a slice.
        waited += slice_ms;
        if (waited >= idle_limit_ms)
            return -1;
    }
}

// Writes everything or returns false, going on after partial writes. A timeout of the socket's
// send limit counts as a failure too. After false an unknown part has been sent, so the connection
// cannot be used for another reply.
bool conn_write(int fd, SSL *ssl, const char *data, size_t size)
{
    while (size > 0) {
#if KORVID_SIM_TLS
        long n = ssl ? SSL_write(ssl, data, static_cast<int>(size))
                     : send(fd, data, size, MSG_NOSIGNAL);
#else
        (void)ssl;
        long n = send(fd, data, size, MSG_NOSIGNAL);
#endif
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

// Reads one request with its headers, body and form fields. Bytes that belong to the next request
// stay in conn.pending for the next call, which keeps a reused connection in step. Returns false
// at the end of the stream, on a failure, when idle too long or when the server stops.
bool RemoteSim::read_request(Conn &conn, RemoteRequest &req)
{
    char buf[16384];
    size_t head_end;
    while ((head_end = conn.pending.find("\r\n\r\n")) == std::string::npos) {
        long n = conn_read(conn.fd, conn.ssl, buf, sizeof buf, m_stopping);
        if (n <= 0)
            return false;
        conn.pending.append(buf, static_cast<size_t>(n));
    }
    std::string head = conn.pending.substr(0, head_end);
    conn.pending.erase(0, head_end + 4);
    size_t eol = head.find("\r\n");
    std::string first = head.substr(0, eol);
    // The path lies between the first and the last space of the request line. One space or none
    // means that a piece is missing, and the connection is given up.
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1)
        return false;
    req.method = first.substr(0, sp1);
    req.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
    while (eol != std::string::npos) {
        size_t start = eol + 2;
        eol = head.find("\r\n", start);
        std::string line = head.substr(start, eol == std::string::npos ? std::string::npos : eol - start);
        size_t colon = line.find(':');
        if (colon != std::string::npos)
            req.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
    }
    if (lower(req.header("Transfer-Encoding")) == "chunked") {
        for (;;) {
            size_t line_end;
            while ((line_end = conn.pending.find("\r\n")) == std::string::npos) {
                long n = conn_read(conn.fd, conn.ssl, buf, sizeof buf, m_stopping);
                if (n <= 0)
                    return false;
                conn.pending.append(buf, static_cast<size_t>(n));
            }
            size_t chunk = std::stoul(conn.pending.substr(0, line_end), nullptr, 16);
            // Waits for the size line, its CR LF, the data and the CR LF after the data. For "5",
            // CR LF, "hello", CR LF, line_end is 1 and 1 + 2 + 5 + 2 = 10 bytes are needed. The
            // last chunk of size 0 needs five.
            while (conn.pending.size() < line_end + 2 + chunk + 2) {
                long n = conn_read(conn.fd, conn.ssl, buf, sizeof buf, m_stopping);
                if (n <= 0)
                    return false;
                conn.pending.append(buf, static_cast<size_t>(n));
            }
            req.body += conn.pending.substr(line_end + 2, chunk);
            conn.pending.erase(0, line_end + 2 + chunk + 2);
            if (chunk == 0)
                break;
        }
    } else {
        size_t length = 0;
        std::string cl = req.header("Content-Length");
        // A request without a length has no body, and the length stays 0. This is the usual case
        // for a GET.
        if (!cl.empty())
            length = std::stoul(cl);
        while (conn.pending.size() < length) {
            long n = conn_read(conn.fd, conn.ssl, buf, sizeof buf, m_stopping);
            if (n <= 0)
                return false;
            conn.pending.append(buf, static_cast<size_t>(n));
        }
        req.body = conn.pending.substr(0, length);
        conn.pending.erase(0, length);
    }
    // The boundary is taken from the header as it was sent, since it is sensitive to case; just
    // the type name is compared in lower case. Any other content type leaves form empty.
    std::string type = req.header("Content-Type");
    if (lower(type).find("multipart/form-data") == 0)
        req.form = parse_form(req.body, header_param(type, "boundary"));
    else if (lower(type).find("application/x-www-form-urlencoded") == 0)
        req.form = parse_urlencoded(req.body);
    return true;
}

// Decides what to reply, in a fixed order: record the request, wait if it is held, apply a status
// fault, find the route, check or open the session, then log out or run a handler. *html is set
// when the reply is a bare error page and not a multipart body.
RemoteReply RemoteSim::answer(const RemoteRequest &req, bool *html)
{
    RemoteReply reply;
    *html = false;
    std::unique_lock<std::mutex> lock(m_mutex);
    m_requests.push_back(req);
    std::string rpc = req.form_field("rpc");
    if (m_holds.count(rpc)) {
        m_held[rpc]++;
        m_hold_cv.notify_all();
        // Waiting releases the mutex, so other requests are served and release() can get in.
        // stop() ends the wait as well, otherwise its join of the workers would hang.
        m_hold_cv.wait(lock, [&] { return !m_holds.count(rpc) || m_stopping.load(); });
        m_held[rpc]--;
    }
    if (m_faults.status_override && faults_apply(m_faults, req)) {
        reply.http_status = m_faults.status_override;
        // The override is used up by the first request it applies to, unless override_always is
        // set. A client that tries again then gets a normal answer.
        if (!m_faults.override_always)
            m_faults.status_override = 0;
        *html = true;
        return reply;
    }
    bool logout = is_logout(req);
    Handler get_handler;
    // The loop has no break, so if several prefixes fit, the last one visited is used.
    if (req.method == "GET" && !logout)
        for (const auto &g : m_get_handlers)
            if (below_base(req.path).compare(0, g.first.size(), g.first) == 0)
                get_handler = g.second;
    if (!logout && !get_handler && (req.method != "POST" || !is_rpc_path(req.path))) {
        reply.http_status = 404;
        *html = true;
        return reply;
    }
    // A known session cookie, or login credentials that open a new session.
    std::string jsid = req.cookie("JSESSIONID");
    if (!jsid.empty()) {
        // An unknown cookie is refused even when the request also carries valid credentials. A
        // client must drop the old cookie before it can log in again.
        if (!m_sessions.count(jsid)) {
            reply.http_status = 401;
            *html = true;
            return reply;
        }
    } else {
        bool ok = false;
        std::string credentials =
            remote_sim_base64_decode(req.header("x-morvex-login-credentials"), &ok);
        // With no accounts set, any credentials that decode to a non-empty text are accepted. Once
        // an account exists, the decoded text has to equal one of them.
        if (!ok || credentials.empty() || (!m_accounts.empty() && !m_accounts.count(credentials))) {
            reply.http_status = 401;
            *html = true;
            return reply;
        }
        // The number makes each session's two names unique and keeps them matched: n = 3 gives
        // JS1003 and S5003.
        unsigned n = m_next_session++;
        jsid = "JS" + std::to_string(1000 + n);
        std::string sid = "S" + std::to_string(5000 + n);
        m_sessions[jsid] = sid;
        reply.http_headers.emplace_back("Set-Cookie", "JSESSIONID=" + jsid + "; Path=/wan; HttpOnly");
        if (!m_faults.no_session_cookie)
            reply.http_headers.emplace_back("Set-Cookie", "Session=" + sid);
    }
    // Comes after the session check, so a logout with an unknown cookie gets a 401 and not a
    // success.
    if (logout) {
        m_sessions.erase(jsid);
        return reply;
    }
    if (get_handler) {
        // The handlers installed by set_model lock m_mutex themselves, so it must be free here.
        // get_handler is a copy, which a set_get_handler call from another thread cannot replace
        // while it runs.
        lock.unlock();
        HeaderList cookies = reply.http_headers;
        reply = get_handler(req);
        // The handler returns a fresh reply, so the cookies of a session opened above are saved
        // beforehand and put back in front of its own headers.
        reply.http_headers.insert(reply.http_headers.begin(), cookies.begin(), cookies.end());
        return reply;
    }
    if (rpc == login_rpc) {
        std::string args = req.form_field("rpcargs");
        // The newline is part of the search text, so 6 has to be the whole value: "=60" or a last
        // line without a newline does not match.
        if (args.find("min_clnt_proto_ver=6\n") == std::string::npos ||
            args.find("max_clnt_proto_ver=6\n") == std::string::npos) {
            reply.status = 1;
            reply.message = "unsupported client protocol";
        }
        return reply;
    }
    auto it = m_handlers.find(rpc);
    if (it == m_handlers.end()) {
        reply.status = 1;
        reply.message = "unknown rpc " + rpc;
        return reply;
    }
    // Copied under the lock and called without it, for the same reasons as the GET handler above.
    Handler handler = it->second;
    lock.unlock();
    HeaderList cookies = reply.http_headers;
    reply = handler(req);
    reply.http_headers.insert(reply.http_headers.begin(), cookies.begin(), cookies.end());
    return reply;
}

// Writes one reply as the faults shape it. An error page or a body with stream faults is made as
// one string; a normal multipart reply is written from its pieces without joining them. Any failed
// write ends the function, and the caller notices it when it next reads from the connection.
void RemoteSim::send_reply(Conn &conn, const RemoteReply &reply, bool html, const RemoteFaults &faults)
{
    std::string body;
    Body_Pieces pieces;
    std::string type;
    long cut_at = faults.cut_after;
    std::vector<size_t> offsets;
    if (html) {
        type = "text/html";
        body = "<html><body><h1>" + std::to_string(reply.http_status) + " " +
               reason(reply.http_status) + "</h1></body></html>\r\n";
    } else if (!faults.empty_body && !shapes_the_stream(faults)) {
        // Sent as it is: the pieces go out where they are.
        type = std::string("multipart/mixed; boundary=") + boundary_text;
        body_pieces(reply, boundary_text, faults, &pieces, &offsets);
    } else if (!faults.empty_body) {
        type = std::string("multipart/mixed; boundary=") + boundary_text;
        body = encode_body(reply, boundary_text, faults, &offsets);
        if (faults.cut_at_part >= 0)
            cut_at = static_cast<size_t>(faults.cut_at_part) < offsets.size()
                         ? static_cast<long>(offsets[static_cast<size_t>(faults.cut_at_part)])
                         : static_cast<long>(body.size());
        if (!faults.cut_before_text.empty() && !offsets.empty()) {
            const size_t hit = body.find(faults.cut_before_text);
            // Starts at the last part and goes back to the one that contains the text, so the cut
            // falls on the boundary line before it. When the text does not occur, the cut is made
            // before the last part.
            size_t part = offsets.size() - 1;
            while (hit != std::string::npos && part > 0 && offsets[part] > hit)
                part--;
            cut_at = static_cast<long>(offsets[part]);
        }
        if (faults.cut_in_part >= 0 && static_cast<size_t>(faults.cut_in_part) < offsets.size()) {
            // The middle of the part's body; of its header lines when the
            // body has less than two bytes.
            size_t n = static_cast<size_t>(faults.cut_in_part);
            size_t start = offsets[n];
            // A part ends where the next one begins, and the last one ends at the closing
            // boundary. That is searched from the back, as it is the last occurrence.
            size_t end = n + 1 < offsets.size() ? offsets[n + 1] : body.rfind("--" + std::string(boundary_text));
            size_t data = body.find("\r\n\r\n", start);
            data = data == std::string::npos || data > end ? start : data + 4;
            size_t data_end = end >= 2 ? end - 2 : end; // the CR LF after the body
            // Example: the part starts at 100, its data at 160 and the next part at 182. data_end
            // is 180 and the cut falls at 170. With a single byte of data the cut goes to 100 + 30
            // = 130, among the header lines.
            cut_at = static_cast<long>(data_end >= data + 2 ? data + (data_end - data) / 2 : start + (data - start) / 2);
        }
    } else {
        type = "text/plain";
    }
    std::string head = "HTTP/1.1 " + std::to_string(reply.http_status) + " " +
                       reason(reply.http_status) + "\r\nContent-Type: " + type +
                       "\r\nContent-Length: " +
                       std::to_string((pieces.pieces.empty() ? body.size() : pieces.size) +
                                      static_cast<size_t>(std::max(0L, faults.pad_bytes))) +
                       "\r\n";
    for (const auto &h : reply.http_headers)
        head += h.first + ": " + h.second + "\r\n";
    head += "\r\n";
    if (!conn_write(conn.fd, conn.ssl, head.data(), head.size()))
        return;
    // The headers are out already, so the client is waiting for the body during this stall.
    // release_stalls() can end it early, and stop() gives the reply up.
    if (faults.stall_ms > 0 && !pause(faults.stall_ms))
        return;
    size_t limit = body.size();
    if (cut_at >= 0 && static_cast<size_t>(cut_at) < limit)
        limit = static_cast<size_t>(cut_at);
    // Counts the update objects whose part ends within the bytes written.
    size_t counted = 0;
    long objects = 0; // of this reply
    auto count_sent = [&](size_t written) {
        // A part counts once the next part's boundary line has been reached, because its own bytes
        // are then complete. The Status part, which has an offset too, closes the last object.
        // counted keeps its place between calls, so no object is counted twice.
        for (; counted < reply.parts.size() && counted + 1 < offsets.size() && offsets[counted + 1] <= written;
             counted++)
            for (const auto &h : reply.parts[counted].headers)
                if (lower(h.first) == "content-id" && h.second == "SyncElemInfo") {
                    m_update_objects++;
                    objects++;
                }
    };
    if (!pieces.pieces.empty()) {
        // Small pieces (a part's head, an object's record) are gathered
        // into writes of about 64 KiB, as a server's socket buffer sends
        // them; a large piece (a version's bytes) goes out where it is.
        const size_t kGather = 64 * 1024;
        std::string gathered;
        gathered.reserve(kGather);
        auto flush = [&]() {
            bool ok = gathered.empty() || conn_write(conn.fd, conn.ssl, gathered.data(), gathered.size());
            gathered.clear();
            return ok;
        };
        for (const auto &piece : pieces.pieces) {
            // Pieces of 16 KiB and more are written from where they are. What has been gathered
            // must go out before them, or the bytes would change their order. Smaller ones are
            // copied, so the buffer stays below 64 + 16 KiB.
            if (piece.second >= kGather / 4) {
                if (!flush() || !conn_write(conn.fd, conn.ssl, piece.first, piece.second))
                    return;
                continue;
            }
            gathered.append(piece.first, piece.second);
            if (gathered.size() >= kGather && !flush())
                return;
        }
        if (!flush())
            return;
        // Counted once at the end and not per write, since nothing here pauses or cuts the stream.
        count_sent(pieces.size);
        return;
    }
    if (faults.split_at >= 0 && static_cast<size_t>(faults.split_at) < limit) {
        size_t first = static_cast<size_t>(faults.split_at);
        if (!conn_write(conn.fd, conn.ssl, body.data(), first))
            return;
        count_sent(first);
        // A short pause between the two writes makes it likely that the client gets them in
        // separate reads, with the split at the chosen byte.
        if (!pause(1))
            return;
        if (conn_write(conn.fd, conn.ssl, body.data() + first, limit - first))
            count_sent(limit);
        return;
    }
    // Stops: a paced stream pauses before each part's boundary line.
    std::vector<size_t> stops;
    if (faults.part_pace_ms > 0)
        for (size_t o : offsets)
            if (o < limit)
                stops.push_back(o);
    // The end is a stop as well, so the loop below also writes what follows the last boundary.
    // With offsets 40 and 300 and a limit of 500 the writes end at 40, 300 and 500, with a pause
    // before the second and the third.
    stops.push_back(limit);
    // Without a block size one block spans the whole limit, so each stretch between two stops goes
    // out in a single write. An empty body gives a block of 0, but then the inner loop has nothing
    // to do.
    size_t block = faults.block_size ? faults.block_size : limit;
    size_t at = 0;
    for (size_t stop : stops) {
        if (at > 0 && faults.part_pace_ms > 0 && !pause(faults.part_pace_ms))
            return;
        for (size_t from = at; from < stop; from += block) {
            if (from > at && faults.pace_ms > 0 && !pause(faults.pace_ms))
                return;
            size_t n = std::min(block, stop - from);
            if (!conn_write(conn.fd, conn.ssl, body.data() + from, n))
                return;
        }
        at = stop;
        count_sent(at);
        // Checked at each stop, so the hold begins at a part's boundary when part pacing is on,
        // and otherwise after the whole body. The connection then stays open and silent until the
        // client closes it or the server stops.
        if (faults.hold_after_objects >= 0 && objects >= faults.hold_after_objects) {
            hold_until_closed(conn);
            return;
        }
    }
    // Padding follows the closing boundary and is left out after a cut. It is written in pieces of
    // 1 MiB from one buffer, so a very large padding needs little memory.
    if (faults.pad_bytes > 0 && limit == body.size()) {
        const std::string filler(1 << 20, 'x');
        for (long left = faults.pad_bytes; left > 0;) {
            size_t n = std::min(filler.size(), static_cast<size_t>(left));
            if (!conn_write(conn.fd, conn.ssl, filler.data(), n))
                return;
            left -= static_cast<long>(n);
        }
    }
}

// The worker thread of one connection: the TLS handshake if needed, then requests and replies in
// turn until reading fails, a cut was made or the server stops. It alone closes the descriptor.
void RemoteSim::serve(std::shared_ptr<Conn> conn)
{
#if KORVID_SIM_TLS
    if (m_tls) {
        conn->ssl = SSL_new(static_cast<SSL_CTX *>(m_tls));
        SSL_set_fd(conn->ssl, conn->fd);
        int rc;
        int waited = 0;
        while ((rc = SSL_accept(conn->ssl)) != 1) {
            int err = SSL_get_error(conn->ssl, rc);
            bool again = err == SSL_ERROR_WANT_READ ||
                         (err == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK));
            ERR_clear_error();
            // Each failed try lasts up to one 100 ms read timeout, so a client that says nothing
            // is given up after about five seconds.
            waited += slice_ms;
            if (!again || m_stopping || waited > 5000)
                break;
        }
        if (rc != 1) {
            SSL_free(conn->ssl);
            conn->ssl = nullptr;
            // Closing, setting fd to -1 and setting done happen under one lock. stop() then does
            // not shut down a closed descriptor, and accept_loop can join the thread without
            // waiting for the mutex.
            std::lock_guard<std::mutex> lock(m_mutex);
            close(conn->fd);
            conn->fd = -1;
            conn->done->store(true);
            return;
        }
    }
#endif
    for (;;) {
        RemoteRequest req;
        if (!read_request(*conn, req))
            break;
        // Control requests are handled before answer(), so they need no session and are touched
        // neither by holds nor by faults. A test can use them while it holds or breaks the normal
        // traffic.
        if (req.method == "POST" && req.path == control_path()) {
            std::pair<int, std::string> res = control(req);
            std::string text = res.second + "\n";
            std::string head = "HTTP/1.1 " + std::to_string(res.first) + " " + reason(res.first) +
                               "\r\nContent-Type: text/plain\r\nContent-Length: " +
                               std::to_string(text.size()) + "\r\n\r\n";
            if (!conn_write(conn->fd, conn->ssl, head.data(), head.size()) ||
                !conn_write(conn->fd, conn->ssl, text.data(), text.size()) || m_stopping)
                break;
            continue;
        }
        bool html = false;
        RemoteReply reply = answer(req, &html);
        // A copy taken after the answer and used for this whole reply. A set_faults call made
        // while the reply goes out takes effect with a later request.
        RemoteFaults faults;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (faults_apply(m_faults, req))
                faults = m_faults;
        }
        // The pace set by the control request applies to update replies only, and a pace given as
        // a fault goes before it.
        if (faults.part_pace_ms == 0 && req.form_field("rpc") == syncfetch_rpc)
            faults.part_pace_ms = m_update_pace_ms.load();
        if (!html && faults.status_part != 0) {
            reply.status = faults.status_part;
            reply.message = faults.status_part_message;
        }
        send_reply(*conn, reply, html, faults);
        // After a cut the client is still waiting for the bytes that the length promised. Closing
        // the connection shows it that they will not come, and a next reply on it would be read as
        // the rest of this one.
        if (faults.cut_after >= 0 || faults.cut_at_part >= 0 || faults.cut_in_part >= 0 ||
            !faults.cut_before_text.empty() || m_stopping)
            break;
    }
#if KORVID_SIM_TLS
    if (conn->ssl) {
        SSL_shutdown(conn->ssl);
        SSL_free(conn->ssl);
        conn->ssl = nullptr;
    }
#endif
    // Held until the function returns, so that done becomes visible to accept_loop together with
    // the closed descriptor.
    std::lock_guard<std::mutex> lock(m_mutex);
    close(conn->fd);
    conn->fd = -1;
    conn->done->store(true);
}


// ---- The view model as a fixture file ----------------------------------

namespace {

// A token escapes space and '=' too; a line's text keeps them.
bool model_byte_plain(unsigned char c, bool text)
{
    // The escape sign itself, control bytes and all bytes from 0x7f up are escaped, so a fixture
    // is plain ASCII with one record per line. A newline in a rule text becomes %0A.
    if (c == '%' || c < 0x20 || c >= 0x7f)
        return false;
    return text || (c != ' ' && c != '=');
}

void model_escape_to(std::string &out, const std::string &s, bool spaces)
{
    static const char hex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < s.size(); i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // A trailing space would not survive an editor.
        bool plain = model_byte_plain(c, spaces) && !(c == ' ' && i + 1 == s.size());
        if (plain) {
            // In a token "a b" becomes "a%20b", while in a text the space stays. Only a space at
            // the very end of a text is written as %20.
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
}

// An empty value is written as "-", so that it still counts as a word when the line is split at
// spaces. A real "-" is then written as %2D to keep the two apart; model_untoken undoes both.
std::string model_token(const std::string &s)
{
    if (s.empty())
        return "-";
    if (s == "-")
        return "%2D";
    std::string out;
    model_escape_to(out, s, false);
    return out;
}

std::string model_text(const std::string &s)
{
    std::string out;
    model_escape_to(out, s, true);
    return out;
}

bool model_unescape(const std::string &s, std::string *out, std::string *error)
{
    out->clear();
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '%') {
            *out += s[i];
            continue;
        }
        // The bounds are tested before the digits are read, so a '%' among the last two characters
        // is refused as a bad escape. This is stricter than parse_urlencoded, which leaves such
        // text as it is.
        int high = i + 2 < s.size() ? hex_value(s[i + 1]) : -1;
        int low = i + 2 < s.size() ? hex_value(s[i + 2]) : -1;
        if (high < 0 || low < 0) {
            *error = "bad escape in \"" + s + "\"";
            return false;
        }
        *out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

bool model_untoken(const std::string &s, std::string *out, std::string *error)
{
    // Tested before unescaping. "%2D" is not equal to "-", so it goes on to become a real dash.
    if (s == "-") {
        out->clear();
        return true;
    }
    return model_unescape(s, out, error);
}

// Keys of an object, a VOB, an entry and a removed name that differ from
// the struct's defaults, as " prefix.key=value".
void model_object_keys(std::string &out, const std::string &prefix, const SimObject &o)
{
    // Values equal to the defaults are left out, and reading starts from the same defaults, so a
    // written model reads back alike. If a default in the struct changes, the meaning of existing
    // fixtures changes with it.
    const SimObject d;
    auto key = [&](const char *k, const std::string &v) { out += " " + prefix + k + "=" + model_token(v); };
    if (o.type != d.type)
        key("type", std::to_string(o.type));
    if (o.mode != d.mode) {
        char buf[16];
        // The mode is written in octal, as modes are usually read, and model_object_key reads it
        // back with base 8. The two must stay the same.
        std::snprintf(buf, sizeof buf, "%o", o.mode);
        key("mode", buf);
    }
    if (o.nlink != d.nlink)
        key("nlink", std::to_string(o.nlink));
    if (o.size != d.size)
        key("size", std::to_string(o.size));
    if (o.mtype != d.mtype)
        key("mtype", std::to_string(o.mtype));
    if (o.oid != d.oid)
        key("oid", o.oid);
    if (o.elem_oid != d.elem_oid)
        key("elem", o.elem_oid);
    if (o.checked_out != d.checked_out)
        key("checked_out", o.checked_out ? "1" : "0");
    if (o.text != d.text)
        key("text", o.text);
}

std::string model_entry_line(const SimEntry &e)
{
    const SimEntry d;
    std::string out = "entry";
    auto key = [&](const char *k, const std::string &v) { out += std::string(" ") + k + "=" + model_token(v); };
    // The name is written in any case, because model_read_entry refuses an entry without one. The
    // other keys appear when they differ from the defaults.
    key("name", e.name);
    if (e.mtype != d.mtype)
        key("mtype", std::to_string(e.mtype));
    if (e.scope != d.scope)
        key("scope", e.scope);
    if (e.gn != d.gn)
        key("gn", std::to_string(e.gn));
    if (e.elem_mtype != d.elem_mtype)
        key("elem_mtype", std::to_string(e.elem_mtype));
    if (e.created_gn != d.created_gn)
        key("created", std::to_string(e.created_gn));
    if (e.change_gn != d.change_gn)
        key("change", std::to_string(e.change_gn));
    if (e.version != d.version)
        key("version", e.version);
    if (e.prev_version != d.prev_version)
        key("prev", e.prev_version);
    model_object_keys(out, "obj.", e.obj);
    model_object_keys(out, "elem.", e.elem);
    return out;
}

// One line's tokens after its keyword.
struct ModelLine {
    std::vector<std::string> words;
    std::string rest; // after the keyword (and, for data, the oid) and one space
};

bool model_number(const std::string &text, uint64_t max, uint64_t *out, std::string *error, int base = 10)
{
    errno = 0;
    char *end = nullptr;
    // strtoull would skip leading spaces and accept a sign, turning "-1" into a huge number. For
    // such text it is not called, end stays null and the test below refuses it.
    unsigned long long v = text.empty() || text[0] == '-' || text[0] == '+' || isspace(static_cast<unsigned char>(text[0]))
                               ? 0
                               : std::strtoull(text.c_str(), &end, base);
    // Refuses text after the number, values too large for the type (errno) and values above max.
    // *out is written only on success.
    if (text.empty() || !end || *end || errno || v > max) {
        *error = "bad number \"" + text + "\"";
        return false;
    }
    *out = v;
    return true;
}

bool model_u32(const std::string &text, uint32_t *out, std::string *error)
{
    uint64_t v = 0;
    if (!model_number(text, UINT32_MAX, &v, error))
        return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

bool model_flag(const std::string &text, bool *out, std::string *error)
{
    if (text != "0" && text != "1") {
        *error = "bad flag \"" + text + "\" (0 or 1)";
        return false;
    }
    *out = text == "1";
    return true;
}

// Sets the field of an object that a key names. An unknown key is no error here: it returns true
// with *known false, so that the caller can try other keys and report it in its own words. False
// means that the value is malformed.
bool model_object_key(SimObject &o, const std::string &k, const std::string &v, bool *known, std::string *error)
{
    *known = true;
    if (k == "type")
        return model_u32(v, &o.type, error);
    if (k == "mode") {
        uint64_t m = 0;
        if (!model_number(v, 07777, &m, error, 8))
            return false;
        o.mode = static_cast<uint32_t>(m);
        return true;
    }
    if (k == "nlink")
        return model_u32(v, &o.nlink, error);
    if (k == "size")
        return model_number(v, UINT64_MAX, &o.size, error);
    if (k == "mtype")
        return model_u32(v, &o.mtype, error);
    if (k == "checked_out")
        return model_flag(v, &o.checked_out, error);
    if (k == "oid")
        return o.oid = v, true;
    if (k == "elem")
        return o.elem_oid = v, true;
    if (k == "text")
        return o.text = v, true;
    *known = false;
    return true;
}

// Calls set(key, value) for each key=value word (values unescaped); a
// word without '=' or a key repeated is refused.
bool model_keys(const std::vector<std::string> &words, size_t from,
                const std::function<bool(const std::string &, const std::string &, std::string *)> &set,
                std::string *error)
{
    std::set<std::string> seen;
    for (size_t i = from; i < words.size(); i++) {
        size_t eq = words[i].find('=');
        if (eq == std::string::npos || eq == 0) {
            *error = "\"" + words[i] + "\" is not key=value";
            return false;
        }
        std::string k = words[i].substr(0, eq), v;
        // A repeated key is refused and not overwritten, since it is most likely a slip in a
        // fixture written by hand.
        if (!seen.insert(k).second) {
            *error = "key " + k + " given twice";
            return false;
        }
        // The value is everything after the first '=' and is unescaped before set sees it. set
        // does not have to know about escapes.
        if (!model_untoken(words[i].substr(eq + 1), &v, error) || !set(k, v, error))
            return false;
    }
    return true;
}

bool model_prefixed_object(const std::string &k, const std::string &prefix, SimObject &o, const std::string &v,
                           bool *matched, std::string *error)
{
    *matched = false;
    // Another prefix is not an error; *matched stays false and the caller goes on. False is
    // returned only for a value that cannot be read, with *error filled in.
    if (k.compare(0, prefix.size(), prefix) != 0)
        return true;
    bool known = false;
    if (!model_object_key(o, k.substr(prefix.size()), v, &known, error))
        return false;
    *matched = known;
    return true;
}

bool model_read_entry(const std::vector<std::string> &words, SimEntry *entry, std::string *error)
{
    SimEntry &e = *entry;
    bool named = false;
    auto set = [&](const std::string &k, const std::string &v, std::string *err) {
        bool matched = false;
        if (!model_prefixed_object(k, "obj.", e.obj, v, &matched, err))
            return false;
        // The second prefix is tried only when the first did not match. A key such as obj.foo has
        // the prefix but no such field; it stays unmatched and ends as an unknown key below.
        if (!matched && !model_prefixed_object(k, "elem.", e.elem, v, &matched, err))
            return false;
        if (matched)
            return true;
        if (k == "name")
            return named = true, e.name = v, true;
        if (k == "mtype")
            return model_u32(v, &e.mtype, err);
        if (k == "scope")
            return e.scope = v, true;
        if (k == "gn")
            return model_u32(v, &e.gn, err);
        if (k == "elem_mtype")
            return model_u32(v, &e.elem_mtype, err);
        if (k == "created")
            return model_u32(v, &e.created_gn, err);
        if (k == "change")
            return model_u32(v, &e.change_gn, err);
        if (k == "version")
            return e.version = v, true;
        if (k == "prev")
            return e.prev_version = v, true;
        *err = "unknown key " + k;
        return false;
    };
    if (!model_keys(words, 1, set, error))
        return false;
    if (!named || e.name.empty()) {
        *error = "entry without a name";
        return false;
    }
    return true;
}

bool model_read_vob(const std::vector<std::string> &words, SimVob *vob, std::string *error)
{
    SimVob &b = *vob;
    auto set = [&](const std::string &k, const std::string &v, std::string *err) {
        bool matched = false;
        if (!model_prefixed_object(k, "root.", b.root, v, &matched, err))
            return false;
        if (!matched && !model_prefixed_object(k, "root_elem.", b.root_elem, v, &matched, err))
            return false;
        if (matched)
            return true;
        if (k == "uuid")
            return b.uuid = v, true;
        if (k == "tag")
            return b.tag = v, true;
        if (k == "family")
            return b.family = v, true;
        if (k == "storage")
            return b.storage = v, true;
        if (k == "public")
            return model_flag(v, &b.is_public, err);
        if (k == "project")
            return model_flag(v, &b.is_project, err);
        if (k == "scope")
            return b.scope = v, true;
        if (k == "gn")
            return model_u32(v, &b.gn, err);
        *err = "unknown key " + k;
        return false;
    };
    return model_keys(words, 1, set, error);
}

bool model_read_removed(const std::vector<std::string> &words, SimRemoved *removed, std::string *error)
{
    SimRemoved &r = *removed;
    auto set = [&](const std::string &k, const std::string &v, std::string *err) {
        if (k == "vob")
            return r.vob = v, true;
        if (k == "dir")
            return r.dir = v, true;
        if (k == "name")
            return r.name = v, true;
        if (k == "obj")
            return r.obj_oid = v, true;
        if (k == "elem")
            return r.elem_oid = v, true;
        if (k == "version")
            return r.version = v, true;
        if (k == "created")
            return model_u32(v, &r.created_gn, err);
        if (k == "gn")
            return model_u32(v, &r.gn, err);
        *err = "unknown key " + k;
        return false;
    };
    return model_keys(words, 1, set, error);
}

} // namespace

// Writes a model as text that sim_model_read turns back into the same model. Most values left at
// their defaults are omitted. The order of lines matters in one respect: entry lines belong to the
// dir or checkout line before them.
void sim_model_write(const SimViewModel &model, std::ostream &out)
{
    out << "# View model of the simulated remote server.\n";
    if (!model.view_uuid.empty())
        out << "view " << model_token(model.view_uuid) << "\n";
    out << "server_gn " << model.server_gn << "\n";
    if (!model.elem_rules.empty())
        out << "elem_rules " << model_text(model.elem_rules) << "\n";
    if (!model.zpm_elem_rules.empty())
        out << "zpm_elem_rules " << model_text(model.zpm_elem_rules) << "\n";
    if (!model.load_rules.empty())
        out << "load_rules " << model_text(model.load_rules) << "\n";
    const SimVob dv;
    for (const SimVob &v : model.vobs) {
        // The uuid is written even when it is empty, unlike the other keys, so a vob line has at
        // least one field.
        std::string line = "vob uuid=" + model_token(v.uuid);
        auto key = [&](const char *k, const std::string &val) { line += std::string(" ") + k + "=" + model_token(val); };
        if (v.tag != dv.tag)
            key("tag", v.tag);
        if (v.family != dv.family)
            key("family", v.family);
        if (v.storage != dv.storage)
            key("storage", v.storage);
        if (v.is_public != dv.is_public)
            key("public", v.is_public ? "1" : "0");
        if (v.is_project != dv.is_project)
            key("project", v.is_project ? "1" : "0");
        if (v.scope != dv.scope)
            key("scope", v.scope);
        if (v.gn != dv.gn)
            key("gn", std::to_string(v.gn));
        model_object_keys(line, "root.", v.root);
        model_object_keys(line, "root_elem.", v.root_elem);
        out << line << "\n";
    }
    for (const SimScope &s : model.frozen_scopes)
        out << "frozen_scope oid=" << model_token(s.oid) << " name=" << model_token(s.name) << " gn=" << s.gn
            << "\n";
    for (const auto &r : model.load_rule_gn)
        out << "load_rule_gn " << model_token(r.first) << " " << r.second << "\n";
    for (const auto &d : model.dirs) {
        out << "dir " << model_token(d.first) << "\n";
        for (const SimEntry &e : d.second)
            out << model_entry_line(e) << "\n";
    }
    for (const SimRemoved &r : model.removed) {
        out << "removed vob=" << model_token(r.vob) << " dir=" << model_token(r.dir) << " name=" << model_token(r.name)
            << " obj=" << model_token(r.obj_oid) << " elem=" << model_token(r.elem_oid)
            << " version=" << model_token(r.version) << " created=" << r.created_gn << " gn=" << r.gn << "\n";
    }
    for (const auto &c : model.checkouts) {
        std::string line = "checkout " + model_token(c.first) + " version=" + model_token(c.second.version);
        model_object_keys(line, "obj.", c.second.obj);
        out << line << "\n";
        for (const SimEntry &e : c.second.listing)
            out << model_entry_line(e) << "\n";
    }
    for (const auto &s : model.cltxt_size)
        out << "cltxt_size " << model_token(s.first) << " " << s.second << "\n";
    for (const auto &d : model.cltxt_data) {
        out << "data " << model_token(d.first);
        // For empty content the line ends after the oid, and the reader takes a missing text as
        // empty bytes.
        if (!d.second.empty())
            out << " " << model_text(d.second);
        out << "\n";
    }
}

// Reads a model written by sim_model_write or by hand, line by line. The result is built in a
// local model and moved to *model at the end, so a failure leaves the caller's model as it was.
// The error text begins with the line number.
bool sim_model_read(std::istream &in, SimViewModel *model, std::string *error)
{
    SimViewModel m;
    std::set<std::string> once; // keywords that may appear once
    // The list that entry lines go to: that of the last dir or checkout line. It points into the
    // maps of m, so m must not be copied or moved while lines are still being read.
    std::vector<SimEntry> *listing = nullptr;
    std::string line, why;
    int number = 0;
    auto fail = [&](const std::string &what) {
        if (error)
            *error = "line " + std::to_string(number) + ": " + what;
        return false;
    };
    while (std::getline(in, line)) {
        number++;
        // Accepts files with CR LF line ends. Left in place, the CR would end up in the rule and
        // data texts.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> words;
        {
            std::istringstream split(line);
            std::string w;
            while (split >> w)
                words.push_back(w);
        }
        if (words.empty())
            continue;
        const std::string &kind = words[0];
        // The rest of the line after the keyword, n tokens and one space.
        auto rest_after = [&](size_t tokens) {
            size_t pos = 0;
            // Steps over the keyword and the given number of words, then exactly one blank.
            // Further blanks belong to the text, which the split into words would have lost. A
            // line that ends earlier gives an empty text.
            for (size_t i = 0; i <= tokens; i++) {
                pos = line.find_first_not_of(" \t", pos);
                pos = pos == std::string::npos ? line.size() : line.find_first_of(" \t", pos);
                if (pos == std::string::npos)
                    return std::string();
            }
            return line.substr(pos + 1);
        };
        if (kind == "elem_rules" || kind == "zpm_elem_rules" || kind == "load_rules" || kind == "view" ||
            kind == "server_gn") {
            if (!once.insert(kind).second)
                return fail(kind + " given twice");
        }
        if (kind == "elem_rules" || kind == "zpm_elem_rules" || kind == "load_rules") {
            std::string text;
            if (!model_unescape(rest_after(0), &text, &why))
                return fail(why);
            (kind == "elem_rules" ? m.elem_rules : kind == "zpm_elem_rules" ? m.zpm_elem_rules : m.load_rules) = text;
        } else if (kind == "view" || kind == "server_gn" || kind == "dir" || kind == "cltxt_size" ||
                   kind == "load_rule_gn") {
            size_t want = kind == "view" || kind == "server_gn" || kind == "dir" ? 2 : 3;
            if (words.size() != want)
                return fail(kind + " takes " + std::to_string(want - 1) + " field(s)");
            std::string first;
            if (!model_untoken(words[1], &first, &why))
                return fail(why);
            if (kind == "view") {
                m.view_uuid = first;
            } else if (kind == "server_gn") {
                if (!model_u32(words[1], &m.server_gn, &why))
                    return fail(why);
            } else if (kind == "dir") {
                // A directory given twice is refused, as it would be unclear whether the second
                // list adds to the first or replaces it.
                if (m.dirs.count(first))
                    return fail("directory " + first + " listed twice");
                listing = &m.dirs[first];
            } else if (kind == "cltxt_size") {
                uint64_t size = 0;
                if (!model_number(words[2], UINT64_MAX, &size, &why))
                    return fail(why);
                if (!m.cltxt_size.emplace(first, size).second)
                    return fail("cltxt_size of " + first + " given twice");
            } else {
                uint32_t gn = 0;
                if (!model_u32(words[2], &gn, &why))
                    return fail(why);
                if (!m.load_rule_gn.emplace(first, gn).second)
                    return fail("load_rule_gn of " + first + " given twice");
            }
        } else if (kind == "data") {
            if (words.size() < 2)
                return fail("data needs a version oid");
            std::string oid, bytes;
            if (!model_untoken(words[1], &oid, &why) || !model_unescape(rest_after(1), &bytes, &why))
                return fail(why);
            if (!m.cltxt_data.emplace(oid, bytes).second)
                return fail("data of " + oid + " given twice");
        } else if (kind == "vob") {
            SimVob v;
            if (!model_read_vob(words, &v, &why))
                return fail(why);
            m.vobs.push_back(v);
        } else if (kind == "frozen_scope") {
            SimScope s;
            auto set = [&](const std::string &k, const std::string &v, std::string *err) {
                if (k == "oid")
                    return s.oid = v, true;
                if (k == "name")
                    return s.name = v, true;
                if (k == "gn")
                    return model_u32(v, &s.gn, err);
                *err = "unknown key " + k;
                return false;
            };
            if (!model_keys(words, 1, set, &why))
                return fail(why);
            m.frozen_scopes.push_back(s);
        } else if (kind == "removed") {
            SimRemoved r;
            if (!model_read_removed(words, &r, &why))
                return fail(why);
            m.removed.push_back(r);
        } else if (kind == "checkout") {
            if (words.size() < 2)
                return fail("checkout needs a version oid");
            std::string oid;
            if (!model_untoken(words[1], &oid, &why))
                return fail(why);
            if (m.checkouts.count(oid))
                return fail("checkout of " + oid + " given twice");
            SimCheckout c;
            auto set = [&](const std::string &k, const std::string &v, std::string *err) {
                bool matched = false;
                if (!model_prefixed_object(k, "obj.", c.obj, v, &matched, err))
                    return false;
                if (matched)
                    return true;
                if (k == "version")
                    return c.version = v, true;
                *err = "unknown key " + k;
                return false;
            };
            if (!model_keys(words, 2, set, &why))
                return fail(why);
            // Stores the record first and then points at the listing inside the map. The local c
            // ends with this block, so entry lines must not go to its own listing.
            listing = &(m.checkouts[oid] = c).listing;
        } else if (kind == "entry") {
            if (!listing)
                return fail("entry before any dir or checkout line");
            SimEntry e;
            if (!model_read_entry(words, &e, &why))
                return fail(why);
            listing->push_back(e);
        } else {
            return fail("unknown record \"" + kind + "\"");
        }
    }
    if (in.bad())
        return fail("read error");
    *model = std::move(m);
    return true;
}

// ---- The standalone program as a child process --------------------------

RemoteSimProgram::~RemoteSimProgram()
{
    stop();
}

int RemoteSimProgram::start(const std::string &program, const std::string &fixture, int timeout_ms)
{
    // One object runs one child at a time; stop() has to come before another start.
    if (pid_ > 0)
        return EBUSY;
    int in[2], out[2];
    // Both pipes are closed on exec, so the child does not inherit the parent's ends. The copies
    // that adddup2 makes on descriptors 0 and 1 do not have that flag and stay open in the child.
    if (pipe2(in, O_CLOEXEC) != 0)
        return errno;
    if (pipe2(out, O_CLOEXEC) != 0) {
        int err = errno;
        close(in[0]);
        close(in[1]);
        return err;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const char *argv[] = {program.c_str(), "--fixture", fixture.c_str(), nullptr};
    int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends are closed in the parent. Otherwise the parent would itself keep the output
    // pipe open for writing, and reading from a child that has died would not see the end of the
    // stream.
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
    if (rc != 0) {
        // After a failed spawn the value of pid_ cannot be relied on. Setting it to -1 makes
        // stop() close the pipes without waiting for a process.
        pid_ = -1;
        stop();
        return rc;
    }
    line_.clear();
    char c;
    pollfd p{output_, POLLIN, 0};
    // Reads byte by byte up to the first newline, with at most 200 characters. timeout_ms bounds
    // the wait for each byte, not for the line as a whole.
    while (line_.size() < 200 && poll(&p, 1, timeout_ms) > 0 && read(output_, &c, 1) == 1 && c != '\n')
        line_ += c;
    // The program is expected to begin with "url " and its address. No output at all is reported
    // as ETIMEDOUT, also when the child ended early, and any other text as EPROTO. pid_ stays set
    // in both cases, so stop() or the destructor still has to end the child.
    if (line_.compare(0, 4, "url ") != 0)
        return line_.empty() ? ETIMEDOUT : EPROTO;
    url_ = line_.substr(4);
    return 0;
}

// Ends the child by closing its input, waits for it and returns its exit code. The result is -1
// when there was no child or when it did not exit normally. A second call finds everything at -1
// and does nothing.
int RemoteSimProgram::stop()
{
    if (input_ >= 0)
        close(input_); // the program ends when its input closes
    input_ = -1;
    int status = -1;
    if (pid_ > 0) {
        int wstatus = 0;
        // The input has to be closed before this call, as it waits without a limit for a child
        // that ends only on that signal.
        if (waitpid(pid_, &wstatus, 0) == pid_ && WIFEXITED(wstatus))
            status = WEXITSTATUS(wstatus);
        pid_ = -1;
    }
    if (output_ >= 0)
        close(output_);
    output_ = -1;
    return status;
}

} // namespace korvid_sim
