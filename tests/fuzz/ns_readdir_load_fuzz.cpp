// A listing's view side read from arbitrary chunks. The input is a sequence
// of chunks, each a header (used bytes, 16 bits; a flags byte: 0x1 the
// listing ends, 0x2 the read fails) and up to READDIR_CHUNK_SIZE bytes of
// records. Whatever the chunks hold, every record handed on lies inside its
// chunk with a non-empty name and an ascending view-side cookie, and the read
// ends.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ns_readdir.h"

namespace {

struct feed {
    const uint8_t *data;
    size_t size;
    size_t pos;
    const char *chunk; // the chunk being parsed
    uint32_t used;
    uint32_t last_cookie;
    uint32_t records;
};

int read_chunk(void *arg, uint32_t cookie, char *buf, uint32_t size, uint32_t *used, int *eof)
{
    feed *f = static_cast<feed *>(arg);
    if (f->size - f->pos < 3) return 1002; // out of input: the read fails
    uint32_t claimed = f->data[f->pos] | (f->data[f->pos + 1] << 8);
    uint8_t flags = f->data[f->pos + 2];
    f->pos += 3;
    if (flags & 0x2) return 1001;
    size_t avail = f->size - f->pos;
    size_t copy = claimed < size ? claimed : size;
    if (copy > avail) copy = avail;
    std::memset(buf, 0, size);
    std::memcpy(buf, f->data + f->pos, copy);
    f->pos += copy;
    *used = claimed;
    *eof = flags & 0x1;
    f->chunk = buf;
    f->used = claimed;
    if (cookie != 2 && cookie != f->last_cookie) std::abort(); // resumes from the last record
    return 0;
}

int take(void *arg, const readdir_db_rec *rec)
{
    feed *f = static_cast<feed *>(arg);
    if (f->used > READDIR_CHUNK_SIZE) std::abort();
    if (rec->name_len == 0 || rec->name < f->chunk || rec->name + rec->name_len > f->chunk + f->used) std::abort();
    if (std::memchr(rec->name, '\0', rec->name_len) != nullptr) std::abort();
    if (rec->cookie <= READDIR_VOB_COOKIE_MAX || rec->cookie <= f->last_cookie) std::abort();
    f->last_cookie = rec->cookie;
    f->records++;
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    feed f{data, size, 0, nullptr, 0, 2, 0};
    int st = readdir_read_chunks(read_chunk, &f, take, &f);
    if (st != 0 && st != 1001 && st != 1002 && st != 1008) std::abort();
    // Each record takes at least 20 bytes of input.
    if (f.records > size / 20) std::abort();
    return 0;
}
