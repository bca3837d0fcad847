// The record of a Restore's carry: a head (mark, body length, check value
// of the body) and the body, numbers little-endian, strings and lists with
// their lengths before them. A record whose lengths do not add up to its
// size, or whose body fails its check value, is not taken. Optional
// sections follow the checkouts, each a tag and its list: a record without
// them (as one with nothing in them is written) reads as holding none.
#include "odfs/tarn_agent/TNAgent_Restore_Record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <map>

#include "ks/fileutl.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tnadb/tarn_storage.h"

namespace {

const char kRecordName[] = "restore.carry";
const char kMark[8] = {'T', 'N', 'R', 'S', 'T', 'R', '0', '1'};
const size_t kHeadSize = sizeof kMark + 8;
// Bounds no sound record reaches: a length past them is damage, and keeps
// a damaged count from asking for memory it does not name.
const uint32_t kMaxString = 1u << 16;
const uint32_t kMaxBody = 1u << 30;
// The optional section of the lines about what could not be carried.
const uint32_t kLostSection = 1;

uint32_t check_value(const std::string &bytes)
{
    uint32_t h = 2166136261u; // FNV-1a
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

class Writer {
public:
    void u32(uint32_t v)
    {
        for (int i = 0; i < 4; i++)
            out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    void bytes(const void *p, size_t n) { out_.append(static_cast<const char *>(p), n); }
    void str(const std::string &s)
    {
        u32(static_cast<uint32_t>(s.size()));
        out_ += s;
    }
    const std::string &text() const { return out_; }

private:
    std::string out_;
};

class Reader {
public:
    explicit Reader(const std::string &in) : in_(in) {}
    bool u32(uint32_t *v)
    {
        if (in_.size() - at_ < 4)
            return false;
        *v = 0;
        for (int i = 0; i < 4; i++)
            *v |= static_cast<uint32_t>(static_cast<unsigned char>(in_[at_ + i])) << (8 * i);
        at_ += 4;
        return true;
    }
    bool bytes(void *p, size_t n)
    {
        if (in_.size() - at_ < n)
            return false;
        std::memcpy(p, in_.data() + at_, n);
        at_ += n;
        return true;
    }
    bool str(std::string *s)
    {
        uint32_t n = 0;
        if (!u32(&n) || n > kMaxString || in_.size() - at_ < n)
            return false;
        s->assign(in_, at_, n);
        at_ += n;
        return true;
    }
    // A count of items each at least min bytes long that the rest can hold.
    bool count(uint32_t *n, size_t min)
    {
        return u32(n) && static_cast<uint64_t>(*n) * min <= in_.size() - at_;
    }
    bool at_end() const { return at_ == in_.size(); }

private:
    const std::string &in_;
    size_t at_ = 0;
};

std::string encode(const restore_carry &c)
{
    Writer w;
    w.u32(c.rebuild ? 1 : 0);
    w.u32(static_cast<uint32_t>(c.hijacked.size()));
    for (const std::string &p : c.hijacked)
        w.str(p);
    w.u32(static_cast<uint32_t>(c.held.size()));
    for (const std::string &p : c.held)
        w.str(p);
    w.u32(static_cast<uint32_t>(c.own.size()));
    w.u32(static_cast<uint32_t>(sizeof(tbs_fstat_db_t)));
    for (size_t i = 0; i < c.own.size(); i++) {
        const tnagent_own_file &f = c.own[i];
        w.bytes(&f.where.vob_uuid, sizeof f.where.vob_uuid);
        w.bytes(&f.where.oid, sizeof f.where.oid);
        w.str(f.where.pathname);
        w.u32(f.is_file ? 1 : 0);
        w.str(f.container);
        w.str(f.link);
        w.u32(f.object);
        w.bytes(&f.fstat, sizeof f.fstat);
        w.str(i < c.old_paths.size() ? c.old_paths[i] : std::string());
    }
    w.u32(static_cast<uint32_t>(c.checkouts.size()));
    for (const kept_checkout &co : c.checkouts) {
        w.str(co.path);
        w.bytes(&co.version, sizeof co.version);
    }
    if (!c.lost.empty()) {
        w.u32(kLostSection);
        w.u32(static_cast<uint32_t>(c.lost.size()));
        for (const std::string &line : c.lost)
            w.str(line);
    }
    return w.text();
}

bool decode(const std::string &body, restore_carry *c)
{
    Reader r(body);
    uint32_t flag = 0, n = 0, fstat_size = 0;
    if (!r.u32(&flag) || flag > 1)
        return false;
    c->rebuild = flag != 0;
    if (!r.count(&n, 4))
        return false;
    c->hijacked.resize(n);
    for (std::string &p : c->hijacked)
        if (!r.str(&p))
            return false;
    if (!r.count(&n, 4))
        return false;
    for (uint32_t i = 0; i < n; i++) {
        std::string p;
        if (!r.str(&p))
            return false;
        c->held.insert(p);
    }
    if (!r.count(&n, 4) || !r.u32(&fstat_size) || fstat_size != sizeof(tbs_fstat_db_t))
        return false;
    if (static_cast<uint64_t>(n) * (32 + 24 + sizeof(tbs_fstat_db_t)) > body.size())
        return false;
    c->own.resize(n);
    c->old_paths.resize(n);
    for (uint32_t i = 0; i < n; i++) {
        tnagent_own_file &f = c->own[i];
        uint32_t is_file = 0;
        if (!r.bytes(&f.where.vob_uuid, sizeof f.where.vob_uuid) || !r.bytes(&f.where.oid, sizeof f.where.oid) ||
            !r.str(&f.where.pathname) || !r.u32(&is_file) || is_file > 1 || !r.str(&f.container) ||
            !r.str(&f.link) || !r.u32(&f.object) || !r.bytes(&f.fstat, sizeof f.fstat) || !r.str(&c->old_paths[i]))
            return false;
        f.is_file = is_file != 0;
    }
    if (!r.count(&n, 4 + sizeof(tbs_oid_t)))
        return false;
    c->checkouts.resize(n);
    for (kept_checkout &co : c->checkouts)
        if (!r.str(&co.path) || !r.bytes(&co.version, sizeof co.version))
            return false;
    if (r.at_end())
        return true;
    uint32_t tag = 0;
    if (!r.u32(&tag) || tag != kLostSection || !r.count(&n, 4))
        return false;
    c->lost.resize(n);
    for (std::string &line : c->lost)
        if (!r.str(&line))
            return false;
    return r.at_end();
}

// Whether the container of a file (below the container root) is in place.
bool has_bytes(const tnagent_own_file &f)
{
    struct stat st;
    return f.is_file && !f.container.empty() &&
           lstat((std::string(TARN_STORAGE_ROOT) + "/" + f.container).c_str(), &st) == 0;
}

int sync_storage(const std::string &storage)
{
    const int fd = open(storage.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    const int rc = fsync(fd) == 0 ? 0 : errno;
    close(fd);
    return rc;
}

} // namespace

void restore_carry::merge(const restore_carry &other, std::vector<std::string> *taken)
{
    rebuild = rebuild || other.rebuild;
    const std::set<std::string> marks(hijacked.begin(), hijacked.end());
    for (const std::string &p : other.hijacked)
        if (marks.count(p) == 0)
            hijacked.push_back(p);
    held.insert(other.held.begin(), other.held.end());
    // One object per name, by where it was found.
    auto key_of = [](const tnagent_own_file &f) {
        return std::string(reinterpret_cast<const char *>(&f.where.vob_uuid), sizeof(tbs_uuid_t)) +
               std::string(reinterpret_cast<const char *>(&f.where.oid), sizeof(tbs_oid_t)) + f.where.pathname;
    };
    std::map<std::string, size_t> names;
    for (size_t i = 0; i < own.size(); i++)
        names[key_of(own[i])] = i;
    old_paths.resize(own.size());
    // The other's objects keep their names together: one found here under
    // a name takes this one's number, so that its other names join it (a
    // Restore stopped after the first name of a file went back); the rest
    // are numbered past this one's.
    uint32_t top = 0;
    for (const tnagent_own_file &f : own)
        top = std::max(top, f.object);
    std::map<uint32_t, uint32_t> numbers;
    for (const tnagent_own_file &f : other.own) {
        const auto at = names.find(key_of(f));
        if (f.object != 0 && at != names.end() && own[at->second].object != 0)
            numbers.emplace(f.object, own[at->second].object);
    }
    std::map<std::string, uint32_t> held;
    for (const tnagent_own_file &f : own)
        if (f.is_file && !f.container.empty())
            held.emplace(f.container, f.object);
    for (size_t i = 0; i < other.own.size(); i++) {
        tnagent_own_file f = other.own[i];
        const auto number = numbers.find(f.object);
        if (number != numbers.end())
            f.object = number->second;
        else if (f.object != 0)
            f.object += top;
        const std::string old = i < other.old_paths.size() ? other.old_paths[i] : std::string();
        const auto holder = f.container.empty() ? held.end() : held.find(f.container);
        if (holder != held.end() && (number == numbers.end() || holder->second != f.object)) {
            taken->push_back(old.empty() ? f.where.pathname : old);
            f.container.clear();
        }
        const std::string key = key_of(f);
        const auto at = names.find(key);
        if (at == names.end()) {
            names[key] = own.size();
            own.push_back(f);
            old_paths.push_back(old);
        } else if (!has_bytes(own[at->second]) && has_bytes(f)) {
            f.object = own[at->second].object;
            own[at->second] = f;
            old_paths[at->second] = old;
        } else if (f.fstat.type == TBS_FTYPE_DIR && own[at->second].fstat.type == TBS_FTYPE_DIR) {
            // A directory the stopped Restore made again holds the mode it
            // was made with (the owner's bits added, its own set last): the
            // record's is the user's.
            own[at->second].fstat = f.fstat;
        }
    }
    for (const std::string &line : other.lost)
        if (std::find(lost.begin(), lost.end(), line) == lost.end())
            lost.push_back(line);
    for (const kept_checkout &co : other.checkouts) {
        bool known = false;
        for (const kept_checkout &mine : checkouts)
            known = known || mine.path == co.path;
        if (!known)
            checkouts.push_back(co);
    }
}

std::string restore_record_path(const std::string &storage)
{
    return storage + "/" + kRecordName;
}

int restore_record_write(const std::string &storage, const restore_carry &carry)
{
    const std::string body = encode(carry);
    if (body.size() > kMaxBody)
        return EFBIG;
    Writer head;
    head.bytes(kMark, sizeof kMark);
    head.u32(static_cast<uint32_t>(body.size()));
    head.u32(check_value(body));
    const std::string path = restore_record_path(storage);
    return fileutl_write_replace(path.c_str(), (path + ".new").c_str(), head.text().data(), head.text().size(),
                                 body.data(), body.size(), 0600);
}

int restore_record_read(const std::string &storage, restore_carry *carry, bool *found)
{
    *found = false;
    *carry = restore_carry();
    const std::string path = restore_record_path(storage);
    // Not waiting on a FIFO put at the name: only a file is a record.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT)
        return 0;
    // Something is there: a link, or what may not be read, is found too.
    *found = true;
    if (fd < 0)
        return errno;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = S_ISDIR(st.st_mode) ? EISDIR : EBADMSG;
        close(fd);
        return err;
    }
    std::string in;
    char buf[65536];
    int err = 0;
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            err = errno;
        if (n <= 0)
            break;
        in.append(buf, static_cast<size_t>(n));
        if (in.size() > kMaxBody + kHeadSize) {
            err = EBADMSG;
            break;
        }
    }
    close(fd);
    if (err != 0)
        return err;
    const std::string head = in.substr(0, kHeadSize);
    Reader r(head);
    char mark[sizeof kMark];
    uint32_t size = 0, check = 0;
    if (!r.bytes(mark, sizeof mark) || std::memcmp(mark, kMark, sizeof mark) != 0 || !r.u32(&size) ||
        !r.u32(&check) || in.size() - kHeadSize != size)
        return EBADMSG;
    const std::string body = in.substr(kHeadSize);
    if (check_value(body) != check || !decode(body, carry)) {
        *carry = restore_carry();
        return EBADMSG;
    }
    return 0;
}

std::string restore_record_pending(const std::string &storage)
{
    const std::string path = restore_record_path(storage);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 && errno == ENOENT)
        return std::string();
    return TNAgent_Util::format("A Restore of the view was stopped before it put back all it carries of the view's "
                                "own, kept in %s: until a Restore completes it, view-private files, directories, "
                                "symbolic links and special files, hijack marks and directories' checkouts may be "
                                "missing from the view, and a hijacked file may show the server's file. A Restore "
                                "of the view completes it.\n",
                                path.c_str());
}

int restore_record_remove(const std::string &storage)
{
    if (unlink(restore_record_path(storage).c_str()) != 0)
        return errno == ENOENT ? 0 : errno;
    return sync_storage(storage);
}
