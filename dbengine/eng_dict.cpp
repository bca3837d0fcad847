// Dictionary files: parse, validate and merge into the task's tables.
#include "dbengine/eng_dict.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include "dbengine/eng_dio.h"
#include "dbengine/eng_error.h"
#include "dbengine/eng_io.h"
#include "dbengine/eng_key.h"
#include "dbengine/eng_path.h"
#include "dbengine/eng_util.h"

namespace {

// Raw bytes without a terminating zero, so they are compared by length and not as a string.
const unsigned char kVersion[6] = {'V', '3', '.', '0', '0', 0x1A};

// strchr also finds the terminating zero of its list, so a zero type byte has to be excluded
// separately.
bool valid_type(char t) { return std::strchr("csilfFdgk", t) != nullptr && t != 0; }

// Elements of a field (product of its dimensions), or -1 when there are more
// than its length could hold.
int field_elements(const field_entry &f) {
    // Three 16-bit dimensions can multiply to far more than 32 bits hold, hence the wide product.
    // A dimension of 0 is unused and skipped: {3, 4, 0} gives 12, which needs a length of at least
    // 12.
    long long n = 1;
    for (int d = 0; d < 3; ++d)
        if (f.dim[d] > 0) n *= f.dim[d];
    return n > f.len ? -1 : static_cast<int>(n);
}

// The byte size one value of a field type takes, 0 for types sized by their length.
int type_size(char t) {
    switch (t) {
    case 's': return 2;
    case 'i':
    case 'l':
    case 'f':
    case 'd': return 4;
    case 'F': return 8;
    default: return 0;
    }
}

}  // namespace

// Decodes into a local image and hands it over only after dict_validate accepts it, so on failure
// the caller's image is unchanged. S_BADREAD means the data is shorter than its own counts
// require; other rejections are S_INCOMPAT.
int dict_parse(const unsigned char *data, size_t len, dict_image *out) {
    if (len < 6 || std::memcmp(data, kVersion, 6) != 0) return S_INCOMPAT;
    if (len < DBD_HEADER) return S_INCOMPAT;
    dict_image d;
    d.page_size = get_le16(data + 6);
    // The counts come in the order files, records, fields, sets, members, sorts, keys, and the
    // size table below must keep that order. A negative count is refused because it would turn
    // into a huge size.
    int counts[7];
    for (int i = 0; i < 7; ++i) {
        counts[i] = get_le16(data + 8 + 2 * i);
        if (counts[i] < 0) return S_INCOMPAT;
    }
    // A database holds at most 255 files (the top byte of an address).
    if (counts[0] > 255) return S_INCOMPAT;
    const size_t sizes[7] = {DBD_FILE, DBD_RECORD, DBD_FIELD, DBD_SET, DBD_MEMBER, DBD_SORT, DBD_KEY};
    // The total is checked once here, and that is what lets the loops below step through the data
    // without bounds checks. Extra bytes at the end are ignored.
    size_t need = DBD_HEADER;
    for (int i = 0; i < 7; ++i) need += sizes[i] * static_cast<size_t>(counts[i]);
    if (len < need) return S_BADREAD;
    const unsigned char *p = data + DBD_HEADER;
    d.files.resize(static_cast<size_t>(counts[0]));
    for (file_entry &f : d.files) {
        std::memcpy(f.name, p, ENGINE_FILENMLEN);
        // Without a zero inside the buffer, later string calls on the name would run past its end.
        if (std::memchr(f.name, 0, ENGINE_FILENMLEN) == nullptr) return S_INCOMPAT;
        // Runtime state, not taken from the dictionary: no descriptor, and the same status
        // dictionary_load gives to files it has closed.
        f.desc = -1;
        f.status = 'c';
        f.type = static_cast<char>(p[1029]);
        f.slots = get_le16(p + 1030);
        f.slot_size = get_le16(p + 1032);
        f.page_size = get_le16(p + 1034);
        // Other flag bits in the dictionary are dropped.
        f.flags = static_cast<uint16_t>(get_le16u(p + 1036) & FILE_STATIC);
        p += DBD_FILE;
    }
    d.records.resize(static_cast<size_t>(counts[1]));
    for (record_entry &r : d.records) {
        r.file = get_le16(p);
        r.slot_len = get_le16(p + 2);
        r.data = get_le16(p + 4);
        r.first_fld = get_le16(p + 6);
        r.field_count = get_le16(p + 8);
        r.flags = get_le16(p + 10);
        p += DBD_RECORD;
    }
    d.fields.resize(static_cast<size_t>(counts[2]));
    for (field_entry &f : d.fields) {
        f.key = static_cast<char>(p[0]);
        f.type = static_cast<char>(p[1]);
        f.len = get_le16(p + 2);
        for (int k = 0; k < 3; ++k) f.dim[k] = get_le16(p + 4 + 2 * k);
        f.keyfile = get_le16(p + 10);
        f.keyno = get_le16(p + 12);
        f.ptr = get_le16(p + 14);
        f.rec = get_le16(p + 16);
        f.flags = get_le16u(p + 18);
        p += DBD_FIELD;
    }
    d.sets.resize(static_cast<size_t>(counts[3]));
    for (set_entry &s : d.sets) {
        // The order takes 16 bits on disk, but only the low byte carries the letter.
        s.order = static_cast<char>(get_le16(p) & 0xFF);
        s.own_rt = get_le16(p + 2);
        s.own_ptr = get_le16(p + 4);
        s.first_mem = get_le16(p + 6);
        s.mem_count = get_le16(p + 8);
        s.flags = get_le16(p + 10);
        p += DBD_SET;
    }
    d.members.resize(static_cast<size_t>(counts[4]));
    for (member_entry &m : d.members) {
        m.rec = get_le16(p);
        m.mem_ptr = get_le16(p + 2);
        m.first_sort = get_le16(p + 4);
        m.sort_count = get_le16(p + 6);
        p += DBD_MEMBER;
    }
    d.sorts.resize(static_cast<size_t>(counts[5]));
    for (sort_entry &s : d.sorts) {
        s.field = get_le16(p);
        s.set = get_le16(p + 2);
        p += DBD_SORT;
    }
    d.keys.resize(static_cast<size_t>(counts[6]));
    for (key_entry &k : d.keys) {
        k.key = get_le16(p);
        k.field = get_le16(p + 2);
        k.ptr = get_le16(p + 4);
        k.order = static_cast<char>(get_le16(p + 6) & 0xFF);
        p += DBD_KEY;
    }
    int rc = dict_validate(d);
    if (rc != S_OKAY) return rc;
    *out = std::move(d);
    return S_OKAY;
}

// Works on numbers local to one dictionary, before dictionary_load shifts them. The order of the
// checks matters: an index is tested before it is used as a subscript, and later loops rely on
// ranges proved by earlier ones.
int dict_validate(const dict_image &d) {
    const int F = static_cast<int>(d.files.size()), R = static_cast<int>(d.records.size());
    const int D = static_cast<int>(d.fields.size()), S = static_cast<int>(d.sets.size());
    const int M = static_cast<int>(d.members.size()), T = static_cast<int>(d.sorts.size());
    const int K = static_cast<int>(d.keys.size());
    if (F > 255 || F < 1) return S_INCOMPAT;
    if (d.page_size < 48) return S_INCOMPAT;

    for (const file_entry &f : d.files) {
        if (std::memchr(f.name, 0, ENGINE_FILENMLEN) == nullptr || f.name[0] == '\0') return S_INCOMPAT;
        if (f.page_size < 48 || f.page_size > d.page_size) return S_INCOMPAT;
        if (f.slot_size <= 0 || f.slots <= 0) return S_INCOMPAT;
        if (f.type == 'd') {
            if (f.slot_size < 6) return S_INCOMPAT;
            // A data page gives up 4 bytes besides its slots. With 512-byte pages and 100-byte
            // slots, 5 slots need 504 and fit, while 6 need 604 and do not.
            if (static_cast<long>(f.slots) * f.slot_size + 4 > f.page_size) return S_INCOMPAT;
        } else if (f.type == 'k') {
            if (f.slots < 3) return S_INCOMPAT;
            // A key node has 10 bytes besides its slots: with 1024-byte pages and 40-byte slots,
            // 25 slots take 1010 and fit, 26 take 1050 and do not.
            if (10L + static_cast<long>(f.slots) * f.slot_size > f.page_size) return S_INCOMPAT;
        } else {
            return S_INCOMPAT;
        }
    }

    // Where the pointers and fields of each record type may begin: after the
    // slot header (6 bytes, 14 with timestamps) and the bytes holding its
    // optional-key bits (optional key k is a bit of byte k / 8).
    std::vector<int> body(static_cast<size_t>(R));
    for (int r = 0; r < R; ++r)
        body[static_cast<size_t>(r)] = 6 + ((d.records[static_cast<size_t>(r)].flags & REC_TIMESTAMP) ? 8 : 0);
    for (const field_entry &f : d.fields) {
        // The upper part of the flags holds the optional-key number plus one, so a field that is
        // no optional key comes out as -1.
        int k = f.flags / FLD_OPTKEY_DIV - 1;
        if (k < 0) continue;
        // The record number is tested here as well as in the field loop below, because this loop
        // uses it as a subscript first.
        if (f.key == 'n' || f.rec < 0 || f.rec >= R) return S_INCOMPAT;
        const record_entry &r = d.records[static_cast<size_t>(f.rec)];
        // For optional key 9 without timestamps the end is 6 + 1 + 1 = 8. The largest end among a
        // record's optional keys decides where its body begins.
        int end = 6 + ((r.flags & REC_TIMESTAMP) ? 8 : 0) + k / 8 + 1;
        if (end > body[static_cast<size_t>(f.rec)]) body[static_cast<size_t>(f.rec)] = end;
    }

    int system_records = 0;
    for (int ri = 0; ri < R; ++ri) {
        const record_entry &r = d.records[static_cast<size_t>(ri)];
        if (r.file < 0 || r.file >= F || d.files[static_cast<size_t>(r.file)].type != 'd') return S_INCOMPAT;
        const file_entry &f = d.files[static_cast<size_t>(r.file)];
        int header = body[static_cast<size_t>(ri)];
        if (r.slot_len < header || r.slot_len > f.slot_size) return S_INCOMPAT;
        // The data offset may equal the slot length, which describes a record with nothing after
        // its pointers.
        if (r.data < header || r.data > r.slot_len) return S_INCOMPAT;
        // A field count of -1 marks the system record. It owns no fields, so its first field is
        // not checked, and a database may have one at most.
        if (r.field_count == -1) {
            ++system_records;
            continue;
        }
        if (r.field_count < 0 || r.first_fld < 0 || r.first_fld + r.field_count > D) return S_INCOMPAT;
    }
    if (system_records > 1) return S_INCOMPAT;

    std::vector<int> keyno_seen;
    int key_fields = 0;
    for (int i = 0; i < D; ++i)
        if (d.fields[static_cast<size_t>(i)].key != 'n') ++key_fields;
    // Key numbers must be exactly 0 to key_fields - 1, each used once. dictionary_load depends on
    // this when it shifts them by the key fields already loaded: a gap or repeat could make two
    // fields share a number.
    keyno_seen.assign(static_cast<size_t>(key_fields), 0);
    for (int i = 0; i < D; ++i) {
        const field_entry &f = d.fields[static_cast<size_t>(i)];
        if (!valid_type(f.type)) return S_INCOMPAT;
        if (f.key != 'n' && f.key != 'd' && f.key != 'u') return S_INCOMPAT;
        if (f.len <= 0) return S_INCOMPAT;
        for (int k = 0; k < 3; ++k)
            if (f.dim[k] < 0) return S_INCOMPAT;
        if (f.rec < 0 || f.rec >= R) return S_INCOMPAT;
        const record_entry &r = d.records[static_cast<size_t>(f.rec)];
        // Field and record must agree: the field names its record, and its index must lie in the
        // range that record claims.
        if (r.field_count < 0 || i < r.first_fld || i >= r.first_fld + r.field_count) return S_INCOMPAT;
        int elems = field_elements(f);
        if (elems < 0) return S_INCOMPAT;
        int ts = type_size(f.type);
        // The length must cover all the elements: a field of type 's' with one dimension of 5
        // needs 10 bytes.
        if (ts != 0 && f.len < ts * elems) return S_INCOMPAT;
        // A compound key has no place in the slot. Its ptr is the index of its first entry in the
        // key table, and that entry must point back to this field.
        if (f.type == 'k') {
            if (f.ptr < 0 || f.ptr >= K) return S_INCOMPAT;
            if (d.keys[static_cast<size_t>(f.ptr)].key != i) return S_INCOMPAT;
        } else {
            if (f.ptr < body[static_cast<size_t>(f.rec)] || f.ptr + f.len > r.slot_len) return S_INCOMPAT;
        }
        // A group member needs a group before it, so it cannot be the first field of its record.
        if ((f.flags & FLD_STRUCT) && i == r.first_fld) return S_INCOMPAT;
        if (f.key != 'n') {
            if (f.len > ENGINE_MAXKEYLEN) return S_INCOMPAT;
            if (f.keyfile < 0 || f.keyfile >= F) return S_INCOMPAT;
            const file_entry &kf = d.files[static_cast<size_t>(f.keyfile)];
            // A key slot needs 10 bytes besides the key value itself.
            if (kf.type != 'k' || kf.slot_size < f.len + 10) return S_INCOMPAT;
            if (f.keyno < 0 || f.keyno >= key_fields || keyno_seen[static_cast<size_t>(f.keyno)]) return S_INCOMPAT;
            keyno_seen[static_cast<size_t>(f.keyno)] = 1;
        }
    }
    // Group members must follow a group or another member and lie inside the group.
    for (int i = 0; i < D; ++i) {
        const field_entry &g = d.fields[static_cast<size_t>(i)];
        if (g.type != 'g') continue;
        for (int m = i + 1; m < D && (d.fields[static_cast<size_t>(m)].flags & FLD_STRUCT); ++m) {
            const field_entry &f = d.fields[static_cast<size_t>(m)];
            if (f.rec != g.rec) return S_INCOMPAT;
            int elems = field_elements(g);
            if (elems <= 0) return S_INCOMPAT;
            // Members are placed relative to the first element of the group. A 40-byte group of 4
            // elements has 10 bytes each, so a member at offset 8 may be at most 2 bytes long.
            int esize = g.len / elems;
            if (f.ptr < g.ptr || f.ptr - g.ptr + f.len > esize) return S_INCOMPAT;
        }
    }

    for (const set_entry &s : d.sets) {
        if (std::strchr("flnad", s.order) == nullptr || s.order == 0) return S_INCOMPAT;
        if (s.own_rt < 0 || s.own_rt >= R) return S_INCOMPAT;
        const record_entry &o = d.records[static_cast<size_t>(s.own_rt)];
        int psize = (s.flags & SET_TIMESTAMP) ? SETPSIZE_TS : SETPSIZE;
        // The set pointers in the owner must lie after the slot header and optional-key bits and
        // end within the record; with timestamps they take more room.
        if (s.own_ptr < body[static_cast<size_t>(s.own_rt)] || s.own_ptr + psize > o.slot_len) return S_INCOMPAT;
        if (s.first_mem < 0 || s.mem_count < 0 || s.first_mem + s.mem_count > M) return S_INCOMPAT;
    }
    for (const member_entry &m : d.members) {
        if (m.rec < 0 || m.rec >= R) return S_INCOMPAT;
        const record_entry &r = d.records[static_cast<size_t>(m.rec)];
        if (m.mem_ptr < body[static_cast<size_t>(m.rec)] || m.mem_ptr + MEMPSIZE > r.slot_len) return S_INCOMPAT;
        if (m.first_sort < 0 || m.sort_count < 0 || m.first_sort + m.sort_count > T) return S_INCOMPAT;
    }
    // A set's members are sorted by fields of their own record type.
    for (int si = 0; si < S; ++si) {
        const set_entry &s = d.sets[static_cast<size_t>(si)];
        for (int mi = s.first_mem; mi < s.first_mem + s.mem_count; ++mi) {
            const member_entry &m = d.members[static_cast<size_t>(mi)];
            for (int ti = m.first_sort; ti < m.first_sort + m.sort_count; ++ti) {
                const sort_entry &t = d.sorts[static_cast<size_t>(ti)];
                // The link must hold both ways: the member's sort entries name this set, and the
                // field belongs to the member's record. The ranges walked here were proved by the
                // two loops above.
                if (t.field < 0 || t.field >= D || d.fields[static_cast<size_t>(t.field)].rec != m.rec || t.set != si)
                    return S_INCOMPAT;
            }
        }
    }
    // Goes through the whole table, so entries that no member refers to are checked too.
    for (const sort_entry &s : d.sorts) {
        if (s.field < 0 || s.field >= D || s.set < 0 || s.set >= S) return S_INCOMPAT;
        // The flag tells record updates to re-sort the set.
        const field_entry &f = d.fields[static_cast<size_t>(s.field)];
        if (f.type == 'k' || !(f.flags & FLD_SORT)) return S_INCOMPAT;
    }
    for (const key_entry &k : d.keys) {
        if (k.key < 0 || k.key >= D || k.field < 0 || k.field >= D) return S_INCOMPAT;
        const field_entry &kf = d.fields[static_cast<size_t>(k.key)];
        const field_entry &cf = d.fields[static_cast<size_t>(k.field)];
        // The parts of a compound key must be plain fields; neither a group nor another compound
        // key may be one.
        if (kf.type != 'k' || cf.type == 'k' || cf.type == 'g') return S_INCOMPAT;
        // The flag tells record updates to rebuild the compound key.
        if (!(cf.flags & FLD_COMKEY)) return S_INCOMPAT;
        if (k.order != 'a' && k.order != 'd') return S_INCOMPAT;
        // Here ptr is the offset of the part inside the key value: a 4-byte part at offset 8 needs
        // a key of at least 12 bytes.
        if (k.ptr < 0 || k.ptr + cf.len > kf.len) return S_INCOMPAT;
        if (cf.rec != kf.rec) return S_INCOMPAT;
    }
    return S_OKAY;
}

// Decodes page zero and fills the result only if its counters are plausible for the file type.
// Damage is reported as S_KEYERR for key files and S_SYSERR for others.
int dict_zero_check(const unsigned char *bytes, size_t len, char type, int page_size, int slots, page_zero *out) {
    int bad = type == 'k' ? S_KEYERR : S_SYSERR;
    if (len < PGZEROSZ || page_size <= 0) return bad;
    page_zero z;
    z.free_head = get_le32(bytes);
    z.next = get_le32(bytes + 4);
    z.ts = get_le32(bytes + 8);
    z.id_high = get_le32(bytes + 12);
    z.id_low = get_le32(bytes + 16);
    z.changed = false;
    long limit;
    if (type == 'k') {
        // Nodes take one page each, so 1024-byte pages allow 2097151 in a file below 2 GiB. The
        // second cap keeps node numbers within 24 bits.
        limit = 2147483647L / page_size;
        if (limit > 0xFFFFFE) limit = 0xFFFFFE;
        if (z.next < 2 || z.next > limit) return bad;
        // In a key file an empty free chain is -1, and the lowest node that can be on it is 2; 0
        // and 1 are refused.
        if (z.free_head != -1 && (z.free_head < 2 || z.free_head >= z.next)) return bad;
    } else {
        if (slots <= 0) return bad;
        // Page zero holds no slots, and next may stand one past the last slot. With 1024-byte
        // pages of 4 slots the limit is 4 * 2097150 + 1 = 8388601.
        limit = static_cast<long>(slots) * (2147483647L / page_size - 1) + 1;
        if (limit > 0xFFFFFE) limit = 0xFFFFFE;
        if (z.next < 1 || z.next > limit) return bad;
        // In a data file 0 stands for an empty chain, so it is allowed here.
        if (z.free_head < 0 || z.free_head >= z.next) return bad;
    }
    *out = z;
    return S_OKAY;
}

namespace {

// Reads a whole dictionary file (bounded by the largest possible size).
int read_dictionary(const std::string &path, std::vector<unsigned char> *buf) {
    int fd = engine_open(path.c_str(), O_RDONLY);
    if (fd < 0) return engine_error(S_INVDB, 130, "%s: %d", path.c_str(), errno);
    // Each table's count is a signed 16-bit number, so 32767 entries of every kind is the most a
    // dictionary can describe.
    const size_t max_size = DBD_HEADER + 32767UL * (DBD_FILE + DBD_RECORD + DBD_FIELD + DBD_SET + DBD_MEMBER + DBD_SORT + DBD_KEY);
    int64_t size = eio_size(fd);
    if (size < 0) {
        eio_close(fd);
        return engine_error(S_BADSEEK, 131, "%s: %d", path.c_str(), errno);
    }
    // Anything beyond the largest possible size is not read; dict_parse would ignore it anyway.
    size_t want = static_cast<size_t>(size) > max_size ? max_size : static_cast<size_t>(size);
    buf->assign(want, 0);
    ssize_t n = want > 0 ? eio_read_at(fd, 0, buf->data(), want) : 0;
    // Saved before the close, which may overwrite errno.
    int err = errno;
    eio_close(fd);
    if (n < 0) return engine_error(S_BADREAD, 132, "%s: %d", path.c_str(), err);
    // Shrinks the buffer to what was really read, so that dict_parse sees a short read as missing
    // data and not as zeros.
    buf->resize(static_cast<size_t>(n));
    return S_OKAY;
}

}  // namespace

// Expects the new databases to be in t->dbs already, from first up to db_count. Merging appends
// their tables to the task's and shifts each index by the size the table had before; then files,
// currency and key tables are set up for the enlarged task.
int dictionary_load(int first) {
    engine_task *t = eng_task;
    if (first < 0 || first >= t->db_count || t->db_count > static_cast<int>(t->dbs.size()))
        return engine_error(S_SYSERR, 133, nullptr);

    // Parse and check every new dictionary before anything is merged.
    std::vector<dict_image> images(static_cast<size_t>(t->db_count - first));
    for (int i = first; i < t->db_count; ++i) {
        db_entry &db = t->dbs[static_cast<size_t>(i)];
        std::string name = std::string(db.path) + db.name;
        if (name.size() > 1020) return engine_error(S_NAMELEN, 134, "%s", name.c_str());
        std::string element, path;
        bool has_el = path_list_element(t->dbdpath, i, &element);
        int rc = path_dictionary(&path, name, has_el ? &element : nullptr);
        if (rc != S_OKAY) return rc;
        std::vector<unsigned char> buf;
        rc = read_dictionary(path, &buf);
        if (rc != S_OKAY) return rc;
        rc = dict_parse(buf.data(), buf.size(), &images[static_cast<size_t>(i - first)]);
        if (rc == S_BADREAD) return engine_error(S_BADREAD, 135, "%s", path.c_str());
        if (rc != S_OKAY) return engine_error(rc, 136, "%s", path.c_str());
    }

    for (int i = first; i < t->db_count; ++i) {
        db_entry &db = t->dbs[static_cast<size_t>(i)];
        dict_image &d = images[static_cast<size_t>(i - first)];
        db.page_size = d.page_size;
        // The task's page size is the largest among its databases.
        if (d.page_size > t->page_size) t->page_size = d.page_size;
        // The offsets are taken before anything is appended; each is the position where this
        // database's part of the merged table will begin.
        db.file_off = static_cast<int16_t>(t->file_total);
        db.file_count = static_cast<int16_t>(d.files.size());
        db.rec_off = static_cast<int16_t>(t->records.size());
        db.rec_count = static_cast<int16_t>(d.records.size());
        db.fld_off = static_cast<int16_t>(t->fields.size());
        db.fld_count = static_cast<int16_t>(d.fields.size());
        db.set_off = static_cast<int16_t>(t->sets.size());
        db.set_count = static_cast<int16_t>(d.sets.size());
        db.mem_off = static_cast<int16_t>(t->members.size());
        db.mem_count = static_cast<int16_t>(d.members.size());
        db.sort_off = static_cast<int16_t>(t->sorts.size());
        db.sort_count = static_cast<int16_t>(d.sorts.size());
        db.key_off = static_cast<int16_t>(t->keys.size());
        db.key_count = static_cast<int16_t>(d.keys.size());
        db.keyno_off = static_cast<int16_t>(t->key_fields);
        // Runs before this database's tables are merged. The limits keep the merged indexes within
        // the 16-bit members and the file count within one byte.
        if (t->file_total + d.files.size() > 255 || t->records.size() + d.records.size() > 10000 ||
            t->fields.size() + d.fields.size() > 32767 || t->sets.size() + d.sets.size() > 10000)
            return engine_error(S_INCOMPAT, 137, "%s", db.name);

        // Files: full paths when a path, file path list or working directory applies.
        std::string element;
        bool has_el = path_list_element(t->dbfpath, i, &element);
        bool rewrite = db.path[0] != '\0' || !t->dbfpath.empty() || !t->dbwdir.empty();
        for (file_entry &f : d.files) {
            if (rewrite) {
                std::string full;
                int rc = path_data_file(&full, f.name, db.path, has_el ? &element : nullptr);
                if (rc != S_OKAY) return rc;
                if (full.size() >= ENGINE_FILENMLEN) return engine_error(S_NAMELEN, 138, "%s", full.c_str());
                std::memset(f.name, 0, sizeof f.name);
                std::memcpy(f.name, full.data(), full.size());
            }
        }
        // Insert the database files before the transaction log's entry, if any.
        std::vector<file_entry> log_entry;
        // Database files must fill the table from 0 to file_total - 1 without a gap. With 3 files
        // and the log at index 3, a database of 2 files takes 3 and 4 and the log moves to 5.
        if (static_cast<int>(t->files.size()) > t->file_total) {
            log_entry.assign(t->files.begin() + t->file_total, t->files.end());
            t->files.resize(static_cast<size_t>(t->file_total));
        }
        for (file_entry f : d.files) t->files.push_back(f);
        t->file_total += static_cast<int>(d.files.size());
        for (const file_entry &f : log_entry) t->files.push_back(f);
        if (t->log_file >= 0) t->log_file = t->file_total;

        for (record_entry r : d.records) {
            // File 1 of a database whose files start at 3 becomes file 4. The tables below are
            // shifted in the same way.
            r.file = static_cast<int16_t>(r.file + db.file_off);
            r.first_fld = static_cast<int16_t>(r.first_fld + db.fld_off);
            if (r.flags & REC_TIMESTAMP) t->rec_timestamps = true;
            t->records.push_back(r);
        }
        for (field_entry f : d.fields) {
            f.rec = static_cast<int16_t>(f.rec + db.rec_off);
            if (f.key != 'n') {
                f.keyfile = static_cast<int16_t>(f.keyfile + db.file_off);
                f.keyno = static_cast<int16_t>(f.keyno + db.keyno_off);
                // keyno_off was taken before this loop, so counting up here does not shift the
                // numbers of the fields that follow.
                ++t->key_fields;
            }
            // Only a compound key's ptr is a table index. For other types it is an offset in the
            // slot and must stay as it is.
            if (f.type == 'k') f.ptr = static_cast<int16_t>(f.ptr + db.key_off);
            // The records have to be merged before the fields, because this sets a flag in the
            // merged record through the shifted index.
            if (f.type == 'k' && f.key != 'n') {
                // A record type with a compound key.
                t->records[static_cast<size_t>(f.rec)].flags |= REC_COMKEY;
            }
            t->fields.push_back(f);
        }
        for (set_entry s : d.sets) {
            s.own_rt = static_cast<int16_t>(s.own_rt + db.rec_off);
            s.first_mem = static_cast<int16_t>(s.first_mem + db.mem_off);
            if (s.flags & SET_TIMESTAMP) t->set_timestamps = true;
            t->sets.push_back(s);
        }
        for (member_entry m : d.members) {
            m.rec = static_cast<int16_t>(m.rec + db.rec_off);
            m.first_sort = static_cast<int16_t>(m.first_sort + db.sort_off);
            t->members.push_back(m);
        }
        for (sort_entry s : d.sorts) {
            s.field = static_cast<int16_t>(s.field + db.fld_off);
            s.set = static_cast<int16_t>(s.set + db.set_off);
            t->sorts.push_back(s);
        }
        for (key_entry k : d.keys) {
            k.key = static_cast<int16_t>(k.key + db.fld_off);
            k.field = static_cast<int16_t>(k.field + db.fld_off);
            t->keys.push_back(k);
        }
    }

    // Per-file tables, open-file table and currency. Entries from the first
    // new file on (the log's entry moved behind them) start afresh.
    size_t nfiles = t->files.size() + 1;
    // The log's old index now belongs to a new database file, so what was kept under that number
    // must not be carried over. Entries of databases loaded earlier lie below it and keep their
    // page zero.
    size_t first_new = static_cast<size_t>(t->dbs[static_cast<size_t>(first)].file_off);
    t->pgzero.resize(nfiles, page_zero{0, 0, 0, 0, 0, false});
    for (size_t i = first_new; i < nfiles; ++i) t->pgzero[i] = page_zero{0, 0, 0, 0, 0, false};
    t->file_seq.resize(nfiles, 0);
    // Files of databases loaded earlier are closed as well, not only the new ones. The open-file
    // slots and mappings are dropped before the descriptors, so neither outlives the file it
    // refers to.
    for (open_file_slot &s : t->open_files) s = open_file_slot();
    dio_unmap_all(t);
    for (file_entry &f : t->files) {
        if (f.desc >= 0) {
            eio_close(f.desc);
            f.desc = -1;
        }
        f.status = 'c';
    }
    t->open_count = 0;
    t->clock_hand = 0;
    size_t nsets = t->sets.size();
    // Growing the tables keeps the currency of sets already loaded and starts the new ones at 0,
    // meaning none.
    t->curr_own.resize(nsets, 0);
    t->curr_mem.resize(nsets, 0);
    t->co_time.resize(nsets, 0);
    t->cm_time.resize(nsets, 0);
    t->cs_time.resize(nsets, 0);
    t->scans.resize(static_cast<size_t>(t->db_count));

    for (int i = first; i < t->db_count; ++i) {
        db_entry &db = t->dbs[static_cast<size_t>(i)];
        // Stays 0 when the database has no system record, and its current record is then 0 too.
        db.sysdba = 0;
        for (int r = db.rec_off; r < db.rec_off + db.rec_count; ++r) {
            const record_entry &re = t->records[static_cast<size_t>(r)];
            if (re.field_count != -1) continue;
            // The system record sits in slot 1 of its file, and the address uses the file number
            // within the database.
            db.sysdba = ENGINE_ADDR(re.file - db.file_off, 1);
            // Sets owned by the system record get their current owner at once. Both own_rt and r
            // are merged indexes by now, so they compare directly.
            for (int s = db.set_off; s < db.set_off + db.set_count; ++s)
                if (t->sets[static_cast<size_t>(s)].own_rt == r) t->curr_own[static_cast<size_t>(s)] = db.sysdba;
            // dict_validate allows one system record per database, so the search can stop.
            break;
        }
        db.curr_rec = db.sysdba;
    }
    // The first of the newly loaded databases becomes the current one.
    t->curr_db = first;
    t->curr_rec = t->dbs[static_cast<size_t>(first)].sysdba;

    // Comes last because the file and field tables must have their final size and numbering; the
    // key tables are set up only if this succeeds.
    int rc = dio_init();
    if (rc != S_OKAY) return rc;
    return key_tables_init();
}
