// The reader of dump parts: tokens of the field table's kinds, bounded by
// the bytes the part still holds.
#include "odfs/tnadb/tnagent_db_dump_read.h"

#include <cerrno>
#include <cstring>

namespace {

// Less than the shortest uuid or oid text the tbs parser takes, with its
// separator: the least a count's element takes in the part.
const uint64_t kMinIdBytes = 17;

// Read-ahead of a part; a small part gets a buffer of its own size.
const size_t kBufMax = 256 * 1024, kBufMin = 4096;
// The longest token any field takes, with the byte after it.
const size_t kTokenRoom = TNA_DB_DUMP_SID_TOKEN_MAX + 1;
static_assert(kTokenRoom <= kBufMin && TNA_DB_DUMP_ID_TOKEN_MAX < kTokenRoom && TNA_DB_DUMP_KEYWORD_MAX < kTokenRoom,
              "a token fits the buffer");

bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Makes at least want bytes available from pos on, unless the stream ends
// first. The unparsed bytes move to the front of the buffer.
void fill(tna_db_dump_reader *r, size_t want)
{
    if (r->end - r->pos >= want || r->at_eof) return;
    size_t keep = r->end - r->pos;
    if (keep > 0 && r->pos > 0) std::memmove(r->buf.data(), r->buf.data() + r->pos, keep);
    r->base += r->pos;
    r->pos = 0;
    r->end = keep;
    size_t room = r->buf.size() - r->end;
    errno = 0;
    size_t got = std::fread(r->buf.data() + r->end, 1, room, r->fp);
    r->end += got;
    // fread stops short only at the end of the stream or on a failure.
    if (got < room) {
        r->at_eof = true;
        r->failed = std::ferror(r->fp) != 0;
        if (r->failed) r->error = errno != 0 ? errno : EIO;
    }
}

// The next byte, or EOF.
inline int get(tna_db_dump_reader *r)
{
    if (r->pos == r->end) {
        fill(r, 1);
        if (r->pos == r->end) return EOF;
    }
    return static_cast<unsigned char>(r->buf[r->pos++]);
}

bool at_end(const tna_db_dump_reader *r) { return r->pos == r->end && r->at_eof; }

// The stream's failure has been reached: every byte read before it is used.
bool at_failure(const tna_db_dump_reader *r) { return r->failed && r->pos == r->end; }

// The stream's failure, with its errno for the caller's message.
tna_db_dump_read_result io_error(const tna_db_dump_reader *r)
{
    errno = r->error;
    return TNA_DUMP_READ_IOERR;
}

uint64_t bytes_left(const tna_db_dump_reader *r)
{
    uint64_t at = r->base + r->pos;
    return at >= r->size ? 0 : r->size - at;
}

// Skips whitespace up to the first other byte (not taken) or the end.
void skip_space(tna_db_dump_reader *r)
{
    for (;;) {
        while (r->pos < r->end && is_space(static_cast<unsigned char>(r->buf[r->pos]))) ++r->pos;
        if (r->pos < r->end) return;
        fill(r, 1);
        if (r->pos == r->end) return;
    }
}

// A whitespace-delimited token of at most max bytes, in place in the buffer
// (valid until the next read). False at the end of input (*n 0) or when the
// token is longer (*n > 0) or holds a NUL.
bool token(tna_db_dump_reader *r, size_t max, const char **p, size_t *n)
{
    *n = 0;
    skip_space(r);
    fill(r, max + 1);
    const char *b = r->buf.data() + r->pos;
    const size_t avail = r->end - r->pos;
    size_t i = 0;
    for (; i < avail && !is_space(static_cast<unsigned char>(b[i])); ++i) {
        // A NUL would cut the token short where it is taken as a C string.
        if (i == max || b[i] == '\0') {
            *n = i;
            r->pos += i;
            return false;
        }
    }
    if (i == 0) return false;
    // The delimiter belongs to no field; a counted field starts after it.
    r->pos += i;
    *p = b;
    *n = i;
    return true;
}

// Hex digits only (no sign, no prefix); the value must fit in bits.
bool parse_hex(const char *t, size_t n, unsigned bits, uint64_t *out)
{
    if (n == 0) return false;
    size_t z = 0; // leading zeros do not count against the width
    while (z + 1 < n && t[z] == '0') ++z;
    if (n - z > bits / 4) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        const char ch = t[i];
        int d;
        if (ch >= '0' && ch <= '9')
            d = ch - '0';
        else if (ch >= 'a' && ch <= 'f')
            d = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F')
            d = ch - 'A' + 10;
        else
            return false;
        v = (v << 4) | static_cast<uint64_t>(d);
    }
    *out = v;
    return true;
}

bool read_hex32(tna_db_dump_reader *r, uint32_t *out)
{
    const char *t = nullptr;
    size_t n = 0;
    uint64_t v = 0;
    if (!token(r, 64, &t, &n) || !parse_hex(t, n, 32, &v)) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

bool read_hex64(tna_db_dump_reader *r, uint64_t *out)
{
    const char *t = nullptr;
    size_t n = 0;
    return token(r, 64, &t, &n) && parse_hex(t, n, 64, out);
}

bool read_dec(tna_db_dump_reader *r, uint32_t *out)
{
    const char *t = nullptr;
    size_t n = 0;
    if (!token(r, 16, &t, &n)) return false;
    size_t i = 0;
    bool neg = false;
    if (t[0] == '-' || t[0] == '+') {
        neg = t[0] == '-';
        i = 1;
    }
    if (i == n) return false;
    int64_t v = 0;
    for (; i < n; ++i) {
        if (t[i] < '0' || t[i] > '9') return false;
        v = v * 10 + (t[i] - '0');
        if (v > 0x80000000LL) return false;
    }
    if (neg) v = -v;
    if (v > 0x7FFFFFFFLL) return false;
    *out = static_cast<uint32_t>(static_cast<int32_t>(v));
    return true;
}

// A token as a C string for the tbs and credutl parsers.
bool token_str(tna_db_dump_reader *r, size_t max, char *out)
{
    const char *t = nullptr;
    size_t n = 0;
    if (!token(r, max, &t, &n)) return false;
    std::memcpy(out, t, n);
    out[n] = '\0';
    return true;
}

bool read_uuid(tna_db_dump_reader *r, tbs_uuid_t *out)
{
    char t[TNA_DB_DUMP_ID_TOKEN_MAX + 1];
    return token_str(r, TNA_DB_DUMP_ID_TOKEN_MAX, t) && tbs_str_to_uuid(t, out) == 0;
}

bool read_oid(tna_db_dump_reader *r, tbs_oid_t *out)
{
    char t[TNA_DB_DUMP_ID_TOKEN_MAX + 1];
    return token_str(r, TNA_DB_DUMP_ID_TOKEN_MAX, t) && tbs_str_to_oid(t, out) == 0;
}

bool read_sid(tna_db_dump_reader *r, credutl_sid_t *out)
{
    char t[TNA_DB_DUMP_SID_TOKEN_MAX + 1];
    return token_str(r, TNA_DB_DUMP_SID_TOKEN_MAX, t) && credutl_str_to_sid(t, out) == 0;
}

// " <len>:" then len raw bytes. limit 0: no limit (the bytes form); else the
// length must be smaller and the text may hold no NUL, since every user of
// a text takes it as a C string and would silently cut it there.
bool read_counted(tna_db_dump_reader *r, uint32_t limit, std::string &out)
{
    out.clear();
    skip_space(r);
    int c = get(r);
    if (c == EOF || c < '0' || c > '9') return false;
    uint64_t len = 0;
    while (c >= '0' && c <= '9') {
        len = len * 10 + static_cast<uint64_t>(c - '0');
        if (len > r->size) return false;
        c = get(r);
    }
    if (c != ':') return false;
    if (limit != 0 && len >= limit) return false;
    if (len > bytes_left(r)) return false;
    out.resize(static_cast<size_t>(len));
    for (size_t done = 0; done < len;) {
        if (r->pos == r->end) fill(r, 1);
        size_t take = r->end - r->pos;
        if (take == 0) return false;
        if (take > len - done) take = static_cast<size_t>(len - done);
        std::memcpy(&out[done], r->buf.data() + r->pos, take);
        r->pos += take;
        done += take;
    }
    if (limit != 0 && std::memchr(out.data(), '\0', out.size()) != nullptr) return false;
    return true;
}

// A count, checked against what the part can still hold at per bytes each.
bool read_count(tna_db_dump_reader *r, uint64_t per, uint32_t *count)
{
    if (!read_hex32(r, count)) return false;
    return static_cast<uint64_t>(*count) * per <= bytes_left(r);
}

bool read_time(tna_db_dump_reader *r, ks_timeval_t *t)
{
    uint32_t s = 0, u = 0;
    if (!read_hex32(r, &s) || !read_hex32(r, &u)) return false;
    t->tv_sec = static_cast<int32_t>(s);
    t->tv_usec = static_cast<int32_t>(u);
    return true;
}

bool read_times(tna_db_dump_reader *r, tbs_fstat_db_t *a)
{
    return read_time(r, &a->atime) && read_time(r, &a->mtime) && read_time(r, &a->ctime) &&
           read_time(r, &a->xtime);
}

bool read_field(tna_db_dump_reader *r, tna_db_dump_record *rec, size_t i)
{
    const tna_db_dump_field &f = rec->row->fields[i];
    tna_db_dump_value &v = rec->values[i];
    switch (f.kind) {
    case TNA_DUMP_HEX32:
        return read_hex32(r, &v.u32);
    case TNA_DUMP_HEX64:
        return read_hex64(r, &v.u64);
    case TNA_DUMP_DEC:
        return read_dec(r, &v.u32);
    case TNA_DUMP_UUID:
        return read_uuid(r, &v.uuid);
    case TNA_DUMP_OID:
        return read_oid(r, &v.oid);
    case TNA_DUMP_SID:
        return read_sid(r, &v.sid);
    case TNA_DUMP_TEXT:
    case TNA_DUMP_BYTES: {
        std::string &s = rec->texts[i];
        if (!read_counted(r, f.kind == TNA_DUMP_TEXT ? f.limit : 0, s)) return false;
        v.bytes = s.c_str();
        v.len = s.size();
        return true;
    }
    case TNA_DUMP_PAIRS:
    case TNA_DUMP_UUIDS:
    case TNA_DUMP_OIDS: {
        const bool uuids = f.kind != TNA_DUMP_OIDS, oids = f.kind != TNA_DUMP_UUIDS;
        const uint64_t per = kMinIdBytes * (uuids && oids ? 2 : 1);
        if (!read_count(r, per, &v.count)) return false;
        std::vector<tbs_uuid_t> &u = rec->uuids[i];
        std::vector<tbs_oid_t> &o = rec->oids[i];
        u.assign(uuids ? v.count : 0, TBS_UUID_NULL);
        o.assign(oids ? v.count : 0, TBS_OID_NULL);
        for (uint32_t k = 0; k < v.count; ++k) {
            if (uuids && !read_uuid(r, &u[k])) return false;
            if (oids && !read_oid(r, &o[k])) return false;
        }
        v.uuids = u.data();
        v.oids = o.data();
        return true;
    }
    case TNA_DUMP_ATTR_INODE: {
        uint64_t size = 0;
        if (!read_hex32(r, &v.attr.type) || !read_hex32(r, &v.attr.mode) || !read_sid(r, &v.attr.usid) ||
            !read_sid(r, &v.attr.gsid) || !read_hex64(r, &size))
            return false;
        v.attr.size = static_cast<int64_t>(size);
        return read_times(r, &v.attr);
    }
    case TNA_DUMP_ATTR_NS:
        return read_hex32(r, &v.attr.type) && read_hex32(r, &v.attr.mode) && read_hex32(r, &v.attr.ino) &&
               read_times(r, &v.attr);
    }
    return false;
}

} // namespace

void tna_db_dump_reader_init(tna_db_dump_reader *r, FILE *fp, uint64_t size)
{
    r->fp = fp;
    r->size = size;
    // One byte more than the part, so that its end is seen in one read.
    size_t room = size < kBufMax ? static_cast<size_t>(size) + 1 : kBufMax;
    r->buf.resize(room < kBufMin ? kBufMin : room);
    r->pos = 0;
    r->end = 0;
    r->base = 0;
    r->at_eof = false;
    r->failed = false;
    r->error = 0;
}

tna_db_dump_read_result tna_db_dump_read_record(tna_db_dump_reader *r, tna_db_dump_record *rec)
{
    rec->row = nullptr;
    char word[TNA_DB_DUMP_KEYWORD_MAX + 1];
    const char *t = nullptr;
    size_t n = 0;
    if (!token(r, TNA_DB_DUMP_KEYWORD_MAX, &t, &n)) {
        if (at_failure(r)) return io_error(r);
        // A word longer than any keyword is no keyword.
        return n == 0 && at_end(r) ? TNA_DUMP_READ_END : TNA_DUMP_READ_UNKNOWN;
    }
    std::memcpy(word, t, n);
    word[n] = '\0';
    rec->row = tna_db_dump_find_keyword(word);
    if (rec->row == nullptr) return TNA_DUMP_READ_UNKNOWN;
    static_assert(TNA_DUMP_VERSION_NFIELDS <= TNA_DB_DUMP_MAX_FIELDS, "record room");
    for (size_t i = 0; i < rec->row->nfields; ++i) {
        rec->values[i] = tna_db_dump_value{};
        if (!read_field(r, rec, i)) return at_failure(r) ? io_error(r) : TNA_DUMP_READ_BAD;
    }
    return TNA_DUMP_READ_OK;
}
