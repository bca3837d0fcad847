// The dump reader on its own: any bytes as one part, read record by record
// until the part ends or a record cannot be read. Every count and length is
// bounded by the part, so no input makes the reader allocate more than it
// holds; a record read whole has each text terminated within its limit.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "odfs/tnadb/tnagent_db_dump_read.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    FILE *fp = fmemopen(const_cast<uint8_t *>(data), size, "rb");
    if (fp == nullptr) return 0;
    tna_db_dump_reader r;
    tna_db_dump_reader_init(&r, fp, size);
    tna_db_dump_record rec;
    for (;;) {
        tna_db_dump_read_result got = tna_db_dump_read_record(&r, &rec);
        if (got != TNA_DUMP_READ_OK) break;
        for (size_t i = 0; i < rec.row->nfields; ++i) {
            const tna_db_dump_field &f = rec.row->fields[i];
            const tna_db_dump_value &v = rec.values[i];
            if (f.kind == TNA_DUMP_TEXT && (v.len >= f.limit || v.bytes[v.len] != '\0' ||
                                            std::memchr(v.bytes, '\0', v.len) != nullptr))
                std::abort();
            if ((f.kind == TNA_DUMP_TEXT || f.kind == TNA_DUMP_BYTES) && v.len > size) std::abort();
            if ((f.kind == TNA_DUMP_PAIRS || f.kind == TNA_DUMP_OIDS || f.kind == TNA_DUMP_UUIDS) &&
                static_cast<uint64_t>(v.count) * 16 > size)
                std::abort();
        }
    }
    std::fclose(fp);
    return 0;
}
