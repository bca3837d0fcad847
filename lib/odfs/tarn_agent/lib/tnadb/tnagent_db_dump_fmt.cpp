// The token writers of the dump format; the field table is in the header.
#include "odfs/tnadb/tnagent_db_dump_fmt.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>

namespace {

// fprintf reports a failure with a negative count; errno then says why. A
// stream error without errno (a short count) is reported as EIO.
int put_result(FILE *f, int printed)
{
    if (printed >= 0 && !std::ferror(f)) return 0;
    if (errno == 0) errno = EIO;
    return -1;
}

uint32_t u32(int32_t v) { return static_cast<uint32_t>(v); }

int put_time(FILE *f, const ks_timeval_t &t)
{
    if (tna_db_dump_put_hex32(f, u32(t.tv_sec)) != 0) return -1;
    return tna_db_dump_put_hex32(f, u32(t.tv_usec));
}

// atime, mtime, ctime, then xtime: the order of the stored attribute words
// after the first one.
int put_times(FILE *f, const tbs_fstat_db_t *a)
{
    if (put_time(f, a->atime) != 0 || put_time(f, a->mtime) != 0 || put_time(f, a->ctime) != 0) return -1;
    return put_time(f, a->xtime);
}

bool fits(const tna_db_dump_field &field, const tna_db_dump_value &v)
{
    if (field.kind != TNA_DUMP_TEXT) return true;
    return v.len < field.limit;
}

int put_field(FILE *f, const tna_db_dump_field &field, const tna_db_dump_value &v)
{
    switch (field.kind) {
    case TNA_DUMP_HEX32:
        return tna_db_dump_put_hex32(f, v.u32);
    case TNA_DUMP_HEX64:
        return tna_db_dump_put_hex64(f, v.u64);
    case TNA_DUMP_DEC:
        return tna_db_dump_put_dec(f, static_cast<int32_t>(v.u32));
    case TNA_DUMP_UUID:
        return tna_db_dump_put_uuid(f, &v.uuid);
    case TNA_DUMP_OID:
        return tna_db_dump_put_oid(f, &v.oid);
    case TNA_DUMP_SID:
        return tna_db_dump_put_sid(f, &v.sid);
    case TNA_DUMP_TEXT:
    case TNA_DUMP_BYTES:
        return tna_db_dump_put_counted(f, v.bytes, v.len);
    case TNA_DUMP_PAIRS:
        if (tna_db_dump_put_hex32(f, v.count) != 0) return -1;
        for (uint32_t i = 0; i < v.count; ++i)
            if (tna_db_dump_put_uuid(f, &v.uuids[i]) != 0 || tna_db_dump_put_oid(f, &v.oids[i]) != 0) return -1;
        return 0;
    case TNA_DUMP_OIDS:
        if (tna_db_dump_put_hex32(f, v.count) != 0) return -1;
        for (uint32_t i = 0; i < v.count; ++i)
            if (tna_db_dump_put_oid(f, &v.oids[i]) != 0) return -1;
        return 0;
    case TNA_DUMP_UUIDS:
        if (tna_db_dump_put_hex32(f, v.count) != 0) return -1;
        for (uint32_t i = 0; i < v.count; ++i)
            if (tna_db_dump_put_uuid(f, &v.uuids[i]) != 0) return -1;
        return 0;
    case TNA_DUMP_ATTR_INODE:
        return tna_db_dump_put_attr_inode(f, &v.attr);
    case TNA_DUMP_ATTR_NS:
        return tna_db_dump_put_attr_ns(f, &v.attr);
    }
    errno = EINVAL;
    return -1;
}

} // namespace

const tna_db_dump_keyword *tna_db_dump_find_keyword(const char *word)
{
    for (const tna_db_dump_keyword &k : tna_db_dump_keywords)
        if (std::strcmp(k.keyword, word) == 0) return &k;
    return nullptr;
}

int tna_db_dump_put_keyword(FILE *f, const char *keyword)
{
    errno = 0;
    return put_result(f, std::fputs(keyword, f) == EOF ? -1 : 0);
}

int tna_db_dump_put_hex32(FILE *f, uint32_t v)
{
    errno = 0;
    return put_result(f, std::fprintf(f, " %" PRIx32, v));
}

int tna_db_dump_put_hex64(FILE *f, uint64_t v)
{
    errno = 0;
    return put_result(f, std::fprintf(f, " %" PRIx64, v));
}

int tna_db_dump_put_dec(FILE *f, int32_t v)
{
    errno = 0;
    return put_result(f, std::fprintf(f, " %" PRId32, v));
}

int tna_db_dump_put_uuid(FILE *f, const tbs_uuid_t *uuid)
{
    char buf[TBS_UUID_STR_SIZE];
    tbs_uuid_to_str(uuid, buf);
    errno = 0;
    return put_result(f, std::fprintf(f, " %s", buf));
}

int tna_db_dump_put_oid(FILE *f, const tbs_oid_t *oid)
{
    char buf[TBS_UUID_STR_SIZE];
    tbs_oid_to_str(oid, buf);
    errno = 0;
    return put_result(f, std::fprintf(f, " %s", buf));
}

int tna_db_dump_put_sid(FILE *f, const credutl_sid_t *sid)
{
    char buf[CREDUTL_SID_STR_SIZE];
    credutl_sid_to_str_raw(sid, buf);
    errno = 0;
    return put_result(f, std::fprintf(f, " %s", buf));
}

int tna_db_dump_put_counted(FILE *f, const void *bytes, size_t len)
{
    errno = 0;
    if (put_result(f, std::fprintf(f, " %zu:", len)) != 0) return -1;
    if (len == 0) return 0;
    if (std::fwrite(bytes, 1, len, f) != len) return put_result(f, -1);
    return 0;
}

int tna_db_dump_put_attr_inode(FILE *f, const tbs_fstat_db_t *a)
{
    if (tna_db_dump_put_hex32(f, a->type) != 0 || tna_db_dump_put_hex32(f, a->mode) != 0 ||
        tna_db_dump_put_sid(f, &a->usid) != 0 || tna_db_dump_put_sid(f, &a->gsid) != 0 ||
        tna_db_dump_put_hex64(f, static_cast<uint64_t>(a->size)) != 0)
        return -1;
    return put_times(f, a);
}

int tna_db_dump_put_attr_ns(FILE *f, const tbs_fstat_db_t *a)
{
    if (tna_db_dump_put_hex32(f, a->type) != 0 || tna_db_dump_put_hex32(f, a->mode) != 0 ||
        tna_db_dump_put_hex32(f, a->ino) != 0)
        return -1;
    return put_times(f, a);
}

int tna_db_dump_put_end(FILE *f)
{
    errno = 0;
    return put_result(f, std::fputc('\n', f) == EOF ? -1 : 0);
}

int tna_db_dump_put_record(FILE *f, const tna_db_dump_keyword *row, const tna_db_dump_value *values)
{
    // A text the reader would refuse is refused here, before any byte of the
    // line is out, so a part never holds half a record.
    for (size_t i = 0; i < row->nfields; ++i)
        if (!fits(row->fields[i], values[i])) {
            errno = EOVERFLOW;
            return -1;
        }
    if (tna_db_dump_put_keyword(f, row->keyword) != 0) return -1;
    for (size_t i = 0; i < row->nfields; ++i)
        if (put_field(f, row->fields[i], values[i]) != 0) return -1;
    return tna_db_dump_put_end(f);
}
