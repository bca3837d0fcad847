// The configuration-record reader over any crs file and any DB_CR record:
// the input is the record's offset, length, CRC and format word (four
// little-endian words) followed by the file's contents. A format word with
// its top bit set asks for the true CRC of the addressed bytes, so that the
// success path is reached too. The reader either returns exactly the bytes
// the record addresses, with a matching CRC, or fails; it never reads or
// allocates past the file.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dbengine/d_api.h"
#include "fuzz/fuzz_view_db.h"
#include "ks/fileutl.h"
#include "odfs/tnadb/tnadb_schema.h"
#include "odfs/tnadb/tnagent_orla_utls.h"

namespace {

uint32_t word(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (fuzz_view_db::create("tnadb_crs", TNADB_FUZZ_BUILD_DIR), true);
    (void)ready;
    if (size < 16) return 0;
    tna_db_cr_rec rec{};
    rec.offset = word(data);
    rec.length = word(data + 4);
    rec.crc = word(data + 8);
    rec.format = word(data + 12);
    const uint8_t *file = data + 16;
    const size_t file_size = size - 16;
    const bool inside = static_cast<uint64_t>(rec.offset) + rec.length <= file_size;
    if ((rec.format & 0x80000000u) != 0 && inside) fileutl_crc_buffer(file + rec.offset, rec.length, &rec.crc);

    if (ftruncate(db_cr_file_fd, 0) != 0) std::abort();
    if (file_size > 0 && pwrite(db_cr_file_fd, file, file_size, 0) != static_cast<ssize_t>(file_size)) std::abort();
    if (tna_db_trans_start(1) != 0) std::abort();
    if (d_fillnew(DB_CR, &rec, &view_db_task, CURR_DB) != 0) std::abort();
    _tbs_cr_compressed_t *cr = nullptr;
    int rc = tna_db_cr_read(&cr);
    if (rc == 0) {
        uint32_t crc = 0;
        if (cr == nullptr || !inside || cr->length != rec.length || cr->format_version != rec.format) std::abort();
        if (rec.length > 0 && std::memcmp(cr->data, file + rec.offset, rec.length) != 0) std::abort();
        fileutl_crc_buffer(cr->data, cr->length, &crc);
        if (crc != rec.crc) std::abort();
        tna_db_cr_free(cr);
    } else if (rc != 1008 || cr != nullptr) {
        std::abort();
    }
    tna_db_trans_abort(1); // the record goes again
    return 0;
}
