// The token writers of the dump format; the field table is in the header.
#include "odfs/tnadb/tnagent_db_dump_fmt.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

namespace {

// Token formatters: each appends one field with its leading blank to a line
// being built in memory; the line goes out with a single write.
void add_hex(std::string &o, uint64_t v)
{
    // Sixteen digits hold the largest 64-bit value. No terminator is stored, because the append
    // below takes an explicit length.
    char b[17];
    char *e = b + sizeof b, *p = e;
    // Digits come out lowest first, so they are stored from the back of the buffer: 0x1a3 stores
    // 3, then a, then 1. Testing after the first pass makes zero print as "0" rather than as
    // nothing.
    do {
        *--p = "0123456789abcdef"[v & 0xF];
        v >>= 4;
    } while (v != 0);
    o.push_back(' ');
    o.append(p, static_cast<size_t>(e - p));
}

void add_dec(std::string &o, int32_t v)
{
    // The longest value, -2147483648, takes 11 characters plus the blank, so to_chars cannot run
    // out of room.
    char b[16];
    b[0] = ' ';
    char *e = std::to_chars(b + 1, b + sizeof b, v).ptr;
    o.append(b, static_cast<size_t>(e - b));
}

void add_uuid(std::string &o, const tbs_uuid_t *uuid)
{
    char b[TBS_UUID_STR_SIZE];
    o.push_back(' ');
    o.append(tbs_uuid_to_str(uuid, b));
}

void add_oid(std::string &o, const tbs_oid_t *oid)
{
    char b[TBS_UUID_STR_SIZE];
    o.push_back(' ');
    o.append(tbs_oid_to_str(oid, b));
}

void add_sid(std::string &o, const credutl_sid_t *sid)
{
    char b[CREDUTL_SID_STR_SIZE];
    o.push_back(' ');
    o.append(credutl_sid_to_str_raw(sid, b));
}

// Writes the length in decimal, a colon, then the raw bytes: five bytes "hello" become " 5:hello".
// The bytes are not escaped, so blanks and newlines in them go out as they are and only the length
// marks the end.
void add_counted(std::string &o, const void *bytes, size_t len)
{
    char b[32];
    b[0] = ' ';
    // The end passed here is one short of the buffer, which keeps a place for the colon.
    char *e = std::to_chars(b + 1, b + sizeof b - 1, len).ptr;
    *e++ = ':';
    o.append(b, static_cast<size_t>(e - b));
    // An empty value ends at " 0:" and its pointer is never touched.
    if (len > 0) o.append(static_cast<const char *>(bytes), len);
}

// Keeps negative values at 32 bits before add_hex widens them: -1 prints as ffffffff, where direct
// sign extension would give sixteen f digits.
uint32_t u32(int32_t v) { return static_cast<uint32_t>(v); }

// atime, mtime, ctime, then xtime: the order of the stored attribute words
// after the first one.
void add_times(std::string &o, const tbs_fstat_db_t *a)
{
    for (const ks_timeval_t *t : {&a->atime, &a->mtime, &a->ctime, &a->xtime}) {
        add_hex(o, u32(t->tv_sec));
        add_hex(o, u32(t->tv_usec));
    }
}

void add_attr_inode(std::string &o, const tbs_fstat_db_t *a)
{
    add_hex(o, a->type);
    add_hex(o, a->mode);
    add_sid(o, &a->usid);
    add_sid(o, &a->gsid);
    add_hex(o, static_cast<uint64_t>(a->size));
    add_times(o, a);
}

void add_attr_ns(std::string &o, const tbs_fstat_db_t *a)
{
    add_hex(o, a->type);
    add_hex(o, a->mode);
    add_hex(o, a->ino);
    add_times(o, a);
}

bool fits(const tna_db_dump_field &field, const tna_db_dump_value &v)
{
    if (field.kind != TNA_DUMP_TEXT) return true;
    // The limit itself is excluded: with a limit of 256, 255 bytes pass and 256 are refused.
    return v.len < field.limit;
}

void add_field(std::string &o, const tna_db_dump_field &field, const tna_db_dump_value &v)
{
    switch (field.kind) {
    case TNA_DUMP_HEX32:
        return add_hex(o, v.u32);
    case TNA_DUMP_HEX64:
        return add_hex(o, v.u64);
    case TNA_DUMP_DEC:
        // The value travels in the unsigned member and gets its sign back here, so 0xffffffff
        // prints as -1.
        return add_dec(o, static_cast<int32_t>(v.u32));
    case TNA_DUMP_UUID:
        return add_uuid(o, &v.uuid);
    case TNA_DUMP_OID:
        return add_oid(o, &v.oid);
    case TNA_DUMP_SID:
        return add_sid(o, &v.sid);
    case TNA_DUMP_TEXT:
    case TNA_DUMP_BYTES:
        return add_counted(o, v.bytes, v.len);
    case TNA_DUMP_PAIRS:
        // The count goes first, in hex, then each uuid is followed by its oid. A count of 0 writes
        // " 0" and reads neither array.
        add_hex(o, v.count);
        for (uint32_t i = 0; i < v.count; ++i) {
            add_uuid(o, &v.uuids[i]);
            add_oid(o, &v.oids[i]);
        }
        return;
    case TNA_DUMP_OIDS:
        add_hex(o, v.count);
        for (uint32_t i = 0; i < v.count; ++i) add_oid(o, &v.oids[i]);
        return;
    case TNA_DUMP_UUIDS:
        add_hex(o, v.count);
        for (uint32_t i = 0; i < v.count; ++i) add_uuid(o, &v.uuids[i]);
        return;
    case TNA_DUMP_ATTR_INODE:
        return add_attr_inode(o, &v.attr);
    case TNA_DUMP_ATTR_NS:
        return add_attr_ns(o, &v.attr);
    }
}

// One write of what a formatter built. A failure without errno (a short
// count) is reported as EIO.
int put_text(FILE *f, const std::string &o)
{
    // Clears any stale value, so that a nonzero errno after a failure comes from this write.
    errno = 0;
    // The stream's error flag is sticky, so after one failure later puts fail too until it is
    // cleared. Success means stdio took the bytes; buffered data can still fail at flush or close.
    if (std::fwrite(o.data(), 1, o.size(), f) == o.size() && !std::ferror(f)) return 0;
    if (errno == 0) errno = EIO;
    return -1;
}

} // namespace

// Exact, case-sensitive match. The result points into the keyword table, so the caller must not
// free it; an unknown word gives null.
const tna_db_dump_keyword *tna_db_dump_find_keyword(const char *word)
{
    for (const tna_db_dump_keyword &k : tna_db_dump_keywords)
        if (std::strcmp(k.keyword, word) == 0) return &k;
    return nullptr;
}

// Starts a line, so unlike the field writers it adds no leading blank.
int tna_db_dump_put_keyword(FILE *f, const char *keyword) { return put_text(f, keyword); }

int tna_db_dump_put_hex32(FILE *f, uint32_t v)
{
    std::string o;
    add_hex(o, v);
    return put_text(f, o);
}

int tna_db_dump_put_hex64(FILE *f, uint64_t v)
{
    std::string o;
    add_hex(o, v);
    return put_text(f, o);
}

int tna_db_dump_put_dec(FILE *f, int32_t v)
{
    std::string o;
    add_dec(o, v);
    return put_text(f, o);
}

int tna_db_dump_put_uuid(FILE *f, const tbs_uuid_t *uuid)
{
    std::string o;
    add_uuid(o, uuid);
    return put_text(f, o);
}

int tna_db_dump_put_oid(FILE *f, const tbs_oid_t *oid)
{
    std::string o;
    add_oid(o, oid);
    return put_text(f, o);
}

int tna_db_dump_put_sid(FILE *f, const credutl_sid_t *sid)
{
    std::string o;
    add_sid(o, sid);
    return put_text(f, o);
}

int tna_db_dump_put_counted(FILE *f, const void *bytes, size_t len)
{
    std::string o;
    add_counted(o, bytes, len);
    return put_text(f, o);
}

int tna_db_dump_put_attr_inode(FILE *f, const tbs_fstat_db_t *a)
{
    std::string o;
    add_attr_inode(o, a);
    return put_text(f, o);
}

int tna_db_dump_put_attr_ns(FILE *f, const tbs_fstat_db_t *a)
{
    std::string o;
    add_attr_ns(o, a);
    return put_text(f, o);
}

int tna_db_dump_put_end(FILE *f) { return put_text(f, "\n"); }

// Appends to out without clearing it, so records can be collected in one string. values needs at
// least row->nfields entries, in the order of row->fields.
int tna_db_dump_format_record(std::string *out, const tna_db_dump_keyword *row, const tna_db_dump_value *values)
{
    // All fields are checked before the first append, so a refusal leaves out unchanged.
    for (size_t i = 0; i < row->nfields; ++i)
        if (!fits(row->fields[i], values[i])) {
            errno = EOVERFLOW;
            return -1;
        }
    out->append(row->keyword);
    for (size_t i = 0; i < row->nfields; ++i) add_field(*out, row->fields[i], values[i]);
    out->push_back('\n');
    return 0;
}

int tna_db_dump_put_record(FILE *f, const tna_db_dump_keyword *row, const tna_db_dump_value *values)
{
    // A text the reader would refuse is refused before any byte of the line
    // is out, so a part never holds half a record.
    std::string line;
    // errno is still EOVERFLOW here, which lets the caller tell a refused text from a failed
    // write.
    if (tna_db_dump_format_record(&line, row, values) != 0) return -1;
    return put_text(f, line);
}
