// The put-back record: a mark line, the body's length and check value on
// a line, then the body: numbers and counts each on a line, texts as their
// length, a colon, the bytes and a line feed. A record whose lengths do not
// add up to its size, or whose body fails its check value, is not taken.
#include "odfs/tarn_agent/TNAgent_ConfigSpec_Record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "ks/fileutl.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_View_Path.h"

namespace {

const char kRecordName[] = "config_spec.put_back";
const char kMark[] = "TNCSPB01\n";
// No sound record comes near it; a size past it is damage.
const size_t kMaxRecord = 64u << 20;

uint32_t check_value(const std::string &body)
{
    uint32_t crc = 0;
    fileutl_crc_buffer(body.data(), body.size(), &crc);
    return crc;
}

class Writer {
public:
    void num(uint64_t v) { out_ += std::to_string(v) + "\n"; }
    void str(const std::string &s)
    {
        out_ += std::to_string(s.size()) + ":";
        out_ += s;
        out_ += "\n";
    }
    void list(const std::vector<std::string> &l)
    {
        num(l.size());
        for (const std::string &s : l)
            str(s);
    }
    const std::string &text() const { return out_; }

private:
    std::string out_;
};

class Reader {
public:
    explicit Reader(const std::string &in) : in_(in) {}
    // A decimal number up to the end character.
    bool num(uint64_t *v, char end = '\n')
    {
        const size_t stop = in_.find(end, at_);
        if (stop == std::string::npos || stop == at_ || stop - at_ > 20)
            return false;
        uint64_t n = 0;
        for (size_t i = at_; i < stop; i++) {
            if (in_[i] < '0' || in_[i] > '9')
                return false;
            n = n * 10 + static_cast<uint64_t>(in_[i] - '0');
        }
        *v = n;
        at_ = stop + 1;
        return true;
    }
    bool str(std::string *s)
    {
        uint64_t n = 0;
        if (!num(&n, ':') || in_.size() - at_ < n + 1 || in_[at_ + n] != '\n')
            return false;
        s->assign(in_, at_, n);
        at_ += n + 1;
        return true;
    }
    bool list(std::vector<std::string> *l)
    {
        uint64_t n = 0;
        // Each text takes three bytes at least: a count past what is left
        // is damage, not a request for memory.
        if (!num(&n) || n > (in_.size() - at_) / 3)
            return false;
        l->resize(n);
        for (std::string &s : *l)
            if (!str(&s))
                return false;
        return true;
    }
    bool at_end() const { return at_ == in_.size(); }

private:
    const std::string &in_;
    size_t at_ = 0;
};

std::string encode(const cspec_put_back &r)
{
    Writer w;
    w.num(r.gn);
    w.list(r.old_elem);
    w.list(r.old_load);
    w.list(r.new_elem);
    w.list(r.new_load);
    w.num(r.had_cached ? 1 : 0);
    w.str(r.cached);
    w.list(r.mounts);
    w.list(r.added);
    w.list(r.marked);
    for (int state : r.marked_states)
        w.num(static_cast<uint64_t>(state));
    return w.text();
}

bool decode(const std::string &body, cspec_put_back *r)
{
    Reader in(body);
    uint64_t gn = 0, had = 0;
    if (!in.num(&gn) || gn > UINT32_MAX || !in.list(&r->old_elem) || !in.list(&r->old_load) ||
        !in.list(&r->new_elem) || !in.list(&r->new_load) || !in.num(&had) || had > 1 || !in.str(&r->cached) ||
        !in.list(&r->mounts) || !in.list(&r->added) || !in.list(&r->marked))
        return false;
    r->gn = static_cast<unsigned>(gn);
    r->had_cached = had != 0;
    r->marked_states.resize(r->marked.size());
    for (int &state : r->marked_states) {
        uint64_t v = 0;
        if (!in.num(&v) || v > 0xFFFF)
            return false;
        state = static_cast<int>(v);
    }
    return in.at_end();
}

} // namespace

std::string cspec_record_path(const std::string &storage)
{
    return storage + "/" + kRecordName;
}

int cspec_record_write(int dirfd, const cspec_put_back &record)
{
    const std::string body = encode(record);
    if (body.size() > kMaxRecord)
        return EFBIG;
    const std::string head = std::string(kMark) + std::to_string(body.size()) + " " +
                             std::to_string(check_value(body)) + "\n";
    const std::string tmp = std::string(kRecordName) + ".new";
    return fileutl_write_replace_at(dirfd, kRecordName, tmp.c_str(), head.data(), head.size(), body.data(),
                                    body.size(), 0600);
}

int cspec_record_read(int dirfd, cspec_put_back *record, bool *found)
{
    *found = false;
    *record = cspec_put_back();
    // Only a file of the agent's own with this one name is a record; a
    // link, a pipe or a second name is found, and refused.
    TNAgent_View_Path::Fd fd(TNAgent_Util::open_own_at(dirfd, kRecordName, O_RDONLY));
    if (!fd.valid() && errno == ENOENT)
        return 0;
    *found = true;
    if (!fd.valid())
        return errno;
    std::string in;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            break;
        in.append(buf, static_cast<size_t>(n));
        if (in.size() > kMaxRecord + 64)
            return EBADMSG;
    }
    const size_t mark = sizeof kMark - 1;
    const size_t eol = in.find('\n', mark);
    if (in.compare(0, mark, kMark) != 0 || eol == std::string::npos)
        return EBADMSG;
    // "<length> <check>\n"
    const std::string head = in.substr(mark, eol - mark);
    char *end = nullptr;
    const unsigned long long size = std::strtoull(head.c_str(), &end, 10);
    if (end == head.c_str() || *end != ' ')
        return EBADMSG;
    const char *check_at = end + 1;
    const unsigned long long check = std::strtoull(check_at, &end, 10);
    if (end == check_at || *end != '\0' || in.size() - eol - 1 != size)
        return EBADMSG;
    const std::string body = in.substr(eol + 1);
    if (check_value(body) != check || !decode(body, record)) {
        *record = cspec_put_back();
        return EBADMSG;
    }
    return 0;
}

int cspec_record_remove(int dirfd)
{
    if (unlinkat(dirfd, kRecordName, 0) != 0)
        return errno == ENOENT ? 0 : errno;
    // The removal lasts only once the directory is on disk: a request that
    // succeeded and replied is never put back after a crash.
    return TNAgent_View_Path::sync_dir(dirfd);
}
