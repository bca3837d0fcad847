// The reader of dump parts: tokens of the field table's kinds, bounded by
// the bytes the part still holds.
#include "odfs/tnadb/tnagent_db_dump_read.h"

#include <sys/types.h>

#include <cstring>

namespace {

// Less than the shortest uuid or oid text the tbs parser takes, with its
// separator: the least a count's element takes in the part.
const uint64_t kMinIdBytes = 17;

bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

uint64_t bytes_left(const tna_db_dump_reader *r)
{
    off_t at = ftello(r->fp);
    if (at < 0 || static_cast<uint64_t>(at) >= r->size) return 0;
    return r->size - static_cast<uint64_t>(at);
}

// Skips whitespace; the first other byte, or EOF.
int skip_space(FILE *fp)
{
    int c;
    do {
        c = std::getc(fp);
    } while (c != EOF && is_space(c));
    return c;
}

// One whitespace-delimited token of at most max bytes into out. False at the
// end of input or when the token is longer.
bool token(FILE *fp, size_t max, std::string &out)
{
    out.clear();
    int c = skip_space(fp);
    if (c == EOF) return false;
    while (c != EOF && !is_space(c)) {
        // A NUL would cut the token short where it is taken as a C string.
        if (out.size() == max || c == '\0') return false;
        out.push_back(static_cast<char>(c));
        c = std::getc(fp);
    }
    // The delimiter belongs to no field; a counted field starts after it.
    if (c != EOF) std::ungetc(c, fp);
    return true;
}

// Hex digits only (no sign, no prefix); the value must fit in bits.
bool parse_hex(const std::string &t, unsigned bits, uint64_t *out)
{
    if (t.empty()) return false;
    size_t z = 0; // leading zeros do not count against the width
    while (z + 1 < t.size() && t[z] == '0') ++z;
    if (t.size() - z > bits / 4) return false;
    uint64_t v = 0;
    for (char ch : t) {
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

bool read_hex32(FILE *fp, uint32_t *out)
{
    std::string t;
    uint64_t v = 0;
    if (!token(fp, 64, t) || !parse_hex(t, 32, &v)) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

bool read_hex64(FILE *fp, uint64_t *out)
{
    std::string t;
    return token(fp, 64, t) && parse_hex(t, 64, out);
}

bool read_dec(FILE *fp, uint32_t *out)
{
    std::string t;
    if (!token(fp, 16, t)) return false;
    size_t i = 0;
    bool neg = false;
    if (t[0] == '-' || t[0] == '+') {
        neg = t[0] == '-';
        i = 1;
    }
    if (i == t.size()) return false;
    int64_t v = 0;
    for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') return false;
        v = v * 10 + (t[i] - '0');
        if (v > 0x80000000LL) return false;
    }
    if (neg) v = -v;
    if (v > 0x7FFFFFFFLL) return false;
    *out = static_cast<uint32_t>(static_cast<int32_t>(v));
    return true;
}

bool read_uuid(FILE *fp, tbs_uuid_t *out)
{
    std::string t;
    return token(fp, TNA_DB_DUMP_ID_TOKEN_MAX, t) && tbs_str_to_uuid(t.c_str(), out) == 0;
}

bool read_oid(FILE *fp, tbs_oid_t *out)
{
    std::string t;
    return token(fp, TNA_DB_DUMP_ID_TOKEN_MAX, t) && tbs_str_to_oid(t.c_str(), out) == 0;
}

bool read_sid(FILE *fp, credutl_sid_t *out)
{
    std::string t;
    return token(fp, TNA_DB_DUMP_SID_TOKEN_MAX, t) && credutl_str_to_sid(t.c_str(), out) == 0;
}

// " <len>:" then len raw bytes. limit 0: no limit (the bytes form); else the
// length must be smaller and the text may hold no NUL, since every user of
// a text takes it as a C string and would silently cut it there.
bool read_counted(tna_db_dump_reader *r, uint32_t limit, std::string &out)
{
    out.clear();
    int c = skip_space(r->fp);
    if (c == EOF || c < '0' || c > '9') return false;
    uint64_t len = 0;
    while (c >= '0' && c <= '9') {
        len = len * 10 + static_cast<uint64_t>(c - '0');
        if (len > r->size) return false;
        c = std::getc(r->fp);
    }
    if (c != ':') return false;
    if (limit != 0 && len >= limit) return false;
    if (len > bytes_left(r)) return false;
    out.resize(static_cast<size_t>(len));
    if (len > 0 && std::fread(&out[0], 1, static_cast<size_t>(len), r->fp) != len) return false;
    if (limit != 0 && std::memchr(out.data(), '\0', out.size()) != nullptr) return false;
    return true;
}

// A count, checked against what the part can still hold at per bytes each.
bool read_count(tna_db_dump_reader *r, uint64_t per, uint32_t *count)
{
    if (!read_hex32(r->fp, count)) return false;
    return static_cast<uint64_t>(*count) * per <= bytes_left(r);
}

bool read_time(FILE *fp, ks_timeval_t *t)
{
    uint32_t s = 0, u = 0;
    if (!read_hex32(fp, &s) || !read_hex32(fp, &u)) return false;
    t->tv_sec = static_cast<int32_t>(s);
    t->tv_usec = static_cast<int32_t>(u);
    return true;
}

bool read_times(FILE *fp, tbs_fstat_db_t *a)
{
    return read_time(fp, &a->atime) && read_time(fp, &a->mtime) && read_time(fp, &a->ctime) &&
           read_time(fp, &a->xtime);
}

bool read_field(tna_db_dump_reader *r, tna_db_dump_record *rec, size_t i)
{
    const tna_db_dump_field &f = rec->row->fields[i];
    tna_db_dump_value &v = rec->values[i];
    FILE *fp = r->fp;
    switch (f.kind) {
    case TNA_DUMP_HEX32:
        return read_hex32(fp, &v.u32);
    case TNA_DUMP_HEX64:
        return read_hex64(fp, &v.u64);
    case TNA_DUMP_DEC:
        return read_dec(fp, &v.u32);
    case TNA_DUMP_UUID:
        return read_uuid(fp, &v.uuid);
    case TNA_DUMP_OID:
        return read_oid(fp, &v.oid);
    case TNA_DUMP_SID:
        return read_sid(fp, &v.sid);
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
            if (uuids && !read_uuid(fp, &u[k])) return false;
            if (oids && !read_oid(fp, &o[k])) return false;
        }
        v.uuids = u.data();
        v.oids = o.data();
        return true;
    }
    case TNA_DUMP_ATTR_INODE: {
        uint64_t size = 0;
        if (!read_hex32(fp, &v.attr.type) || !read_hex32(fp, &v.attr.mode) || !read_sid(fp, &v.attr.usid) ||
            !read_sid(fp, &v.attr.gsid) || !read_hex64(fp, &size))
            return false;
        v.attr.size = static_cast<int64_t>(size);
        return read_times(fp, &v.attr);
    }
    case TNA_DUMP_ATTR_NS:
        return read_hex32(fp, &v.attr.type) && read_hex32(fp, &v.attr.mode) && read_hex32(fp, &v.attr.ino) &&
               read_times(fp, &v.attr);
    }
    return false;
}

} // namespace

void tna_db_dump_reader_init(tna_db_dump_reader *r, FILE *fp, uint64_t size)
{
    r->fp = fp;
    r->size = size;
}

tna_db_dump_read_result tna_db_dump_read_record(tna_db_dump_reader *r, tna_db_dump_record *rec)
{
    rec->row = nullptr;
    std::string word;
    if (!token(r->fp, TNA_DB_DUMP_KEYWORD_MAX, word)) {
        if (std::ferror(r->fp)) return TNA_DUMP_READ_IOERR;
        // A word longer than any keyword is no keyword.
        return word.empty() && std::feof(r->fp) ? TNA_DUMP_READ_END : TNA_DUMP_READ_UNKNOWN;
    }
    rec->row = tna_db_dump_find_keyword(word.c_str());
    if (rec->row == nullptr) return TNA_DUMP_READ_UNKNOWN;
    static_assert(TNA_DUMP_VERSION_NFIELDS <= TNA_DB_DUMP_MAX_FIELDS, "record room");
    for (size_t i = 0; i < rec->row->nfields; ++i) {
        rec->values[i] = tna_db_dump_value{};
        if (!read_field(r, rec, i)) return std::ferror(r->fp) ? TNA_DUMP_READ_IOERR : TNA_DUMP_READ_BAD;
    }
    return TNA_DUMP_READ_OK;
}
