// Dictionary writer: the exact file layout from a table image, and a builder
// that lays out a schema into such an image.
#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include "dbengine/eng_dict.h"
#include "dbengine/eng_error.h"
#include "dbengine/eng_io.h"
#include "dbengine/eng_util.h"

// Turns a schema into the bytes of a dictionary file. The dict_builder calls collect files,
// records, fields and sets in order and hand back integer handles, which later calls take to refer
// to earlier items, so a record must exist before its fields and a set before its members. build()
// resolves those handles into table indexes and byte offsets in a dict_image. dict_write_image()
// lays such an image out as consecutive fixed-size entries, and dict_write_file() stores the
// result. Both build() and dict_write_image() run dict_validate() and leave the output argument
// untouched when it fails.
int dict_write_image(const dict_image &d, std::vector<unsigned char> *out) {
    int rc = dict_validate(d);
    if (rc != S_OKAY) return rc;
    // The size must count every table written below, because p advances through the buffer without
    // bounds checks. The zero fill supplies every byte that no statement sets, such as the rest of
    // a file name.
    size_t size = DBD_HEADER + d.files.size() * DBD_FILE + d.records.size() * DBD_RECORD +
                  d.fields.size() * DBD_FIELD + d.sets.size() * DBD_SET + d.members.size() * DBD_MEMBER +
                  d.sorts.size() * DBD_SORT + d.keys.size() * DBD_KEY;
    std::vector<unsigned char> b(size, 0);
    unsigned char *p = b.data();
    // Six bytes, without the literal's terminating zero, so the page size follows directly at
    // offset 6.
    std::memcpy(p, "V3.00\x1A", 6);
    put_le16(p + 6, d.page_size);
    const size_t counts[7] = {d.files.size(), d.records.size(), d.fields.size(), d.sets.size(),
                              d.members.size(), d.sorts.size(), d.keys.size()};
    // The counts stand in the same order as the tables that follow. The field count, for example,
    // has i = 2 and lands at offset 12.
    for (int i = 0; i < 7; ++i) put_le16(p + 8 + 2 * i, static_cast<int>(counts[i]));
    p += DBD_HEADER;
    for (const file_entry &f : d.files) {
        // The limit of one less than ENGINE_FILENMLEN bounds the scan even when the name has no
        // terminator.
        size_t n = strnlen(f.name, ENGINE_FILENMLEN - 1);
        std::memcpy(p, f.name, n);
        // Descriptor -1 and status 'c' describe a closed file. They are written as constants, so
        // an image whose files are open at the moment still gives a closed entry.
        put_le16(p + 1026, -1);
        p[1028] = 'c';
        p[1029] = static_cast<unsigned char>(f.type);
        put_le16(p + 1030, f.slots);
        put_le16(p + 1032, f.slot_size);
        put_le16(p + 1034, f.page_size);
        // Only the static bit is kept; run-time state such as FILE_CHANGED shares this field and
        // must not reach the file.
        put_le16(p + 1036, f.flags & FILE_STATIC);
        p += DBD_FILE;
    }
    for (const record_entry &r : d.records) {
        put_le16(p, r.file);
        put_le16(p + 2, r.slot_len);
        put_le16(p + 4, r.data);
        put_le16(p + 6, r.first_fld);
        put_le16(p + 8, r.field_count);
        put_le16(p + 10, r.flags & (REC_TIMESTAMP | REC_STATIC));
        p += DBD_RECORD;
    }
    for (const field_entry &f : d.fields) {
        p[0] = static_cast<unsigned char>(f.key);
        p[1] = static_cast<unsigned char>(f.type);
        put_le16(p + 2, f.len);
        for (int k = 0; k < 3; ++k) put_le16(p + 4 + 2 * k, f.dim[k]);
        put_le16(p + 10, f.keyfile);
        put_le16(p + 12, f.keyno);
        put_le16(p + 14, f.ptr);
        put_le16(p + 16, f.rec);
        put_le16(p + 18, f.flags);
        p += DBD_FIELD;
    }
    for (const set_entry &s : d.sets) {
        // Going through unsigned char keeps a negative char from being sign-extended into the high
        // byte.
        put_le16(p, static_cast<unsigned char>(s.order));
        put_le16(p + 2, s.own_rt);
        put_le16(p + 4, s.own_ptr);
        put_le16(p + 6, s.first_mem);
        put_le16(p + 8, s.mem_count);
        put_le16(p + 10, s.flags);
        p += DBD_SET;
    }
    for (const member_entry &m : d.members) {
        put_le16(p, m.rec);
        put_le16(p + 2, m.mem_ptr);
        put_le16(p + 4, m.first_sort);
        put_le16(p + 6, m.sort_count);
        p += DBD_MEMBER;
    }
    for (const sort_entry &s : d.sorts) {
        put_le16(p, s.field);
        put_le16(p + 2, s.set);
        p += DBD_SORT;
    }
    for (const key_entry &k : d.keys) {
        put_le16(p, k.key);
        put_le16(p + 2, k.field);
        put_le16(p + 4, k.ptr);
        put_le16(p + 6, static_cast<unsigned char>(k.order));
        p += DBD_KEY;
    }
    *out = std::move(b);
    return S_OKAY;
}

int dict_write_file(const dict_image &d, const char *path) {
    std::vector<unsigned char> b;
    // The image is complete before the file is opened, since O_TRUNC would otherwise destroy an
    // existing dictionary when validation fails.
    int rc = dict_write_image(d, &b);
    if (rc != S_OKAY) return rc;
    int fd = eio_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return S_NOFILE;
    ssize_t n = eio_write_at(fd, 0, b.data(), b.size());
    bool ok = n == static_cast<ssize_t>(b.size());
    // Close can report a write error that the write itself did not, so its result counts too.
    if (eio_close(fd) != 0) ok = false;
    if (!ok) return n < 0 ? S_BADWRITE : S_NOSPACE;
    return S_OKAY;
}

// ---------------------------------------------------------------------------
// Builder

dict_builder::dict_builder(int page_size) : page_size_(page_size) {}

int dict_builder::data_file(const char *name, int slots_per_page) {
    // The length check leaves room for the terminator; build() copies the name with no check of
    // its own. A slots_per_page of 0 is accepted and makes build() compute the number from the
    // page size.
    if (name == nullptr || std::strlen(name) >= ENGINE_FILENMLEN || files_.size() >= 255) return -1;
    files_.push_back(bfile{name, 'd', slots_per_page});
    return static_cast<int>(files_.size()) - 1;
}

int dict_builder::key_file(const char *name, int max_keys) {
    // For a key file, the slots value holds the maximum number of keys, which must be at least 3.
    if (name == nullptr || std::strlen(name) >= ENGINE_FILENMLEN || files_.size() >= 255 || max_keys < 3) return -1;
    files_.push_back(bfile{name, 'k', max_keys});
    return static_cast<int>(files_.size()) - 1;
}

int dict_builder::record(int file, bool timestamps) {
    if (file < 0 || file >= static_cast<int>(files_.size()) || files_[static_cast<size_t>(file)].type != 'd') return -1;
    recs_.push_back(brec{file, timestamps, false, {}});
    // The handle is the record's index plus RECMARK; field(), compound(), set() and member()
    // subtract it again.
    return RECMARK + static_cast<int>(recs_.size()) - 1;
}

int dict_builder::system_record(int file, bool timestamps) {
    int r = record(file, timestamps);
    // record() has just appended the entry, so back() is the right one. The sys mark makes field()
    // refuse the record and build() store a field count of -1.
    if (r >= 0) recs_.back().sys = true;
    return r;
}

int dict_builder::field(int rec, char type, int len, char key, int keyfile, uint16_t flags, int dim0, int dim1,
                        int dim2) {
    int r = rec - RECMARK;
    if (r < 0 || r >= static_cast<int>(recs_.size()) || recs_[static_cast<size_t>(r)].sys) return -1;
    bfield f{type, key, len, keyfile, flags, {dim0, dim1, dim2}, {}};
    std::vector<bfield> &fs = recs_[static_cast<size_t>(r)].fields;
    fs.push_back(f);
    // The handle packs the record index and the field's position within the record: the third
    // field of the second record is FLDMARK + 2. Division and remainder by FLDMARK take it apart
    // again.
    return r * FLDMARK + static_cast<int>(fs.size()) - 1;
}

int dict_builder::compound(int rec, char key, int keyfile, const std::vector<std::pair<int, char>> &components) {
    int r = rec - RECMARK;
    if (r < 0 || r >= static_cast<int>(recs_.size()) || components.empty()) return -1;
    // Components must be fields already added to this same record, because their lengths are
    // summed here. Components of 4 and 20 bytes make a key of 24.
    for (const auto &c : components)
        if (c.first / FLDMARK != r || c.first % FLDMARK >= static_cast<int>(recs_[static_cast<size_t>(r)].fields.size()))
            return -1;
    int len = 0;
    for (const auto &c : components) len += recs_[static_cast<size_t>(r)].fields[static_cast<size_t>(c.first % FLDMARK)].len;
    int n = field(rec, 'k', len, key, keyfile);
    if (n < 0) return n;
    // field() appends the entry without components, so they are attached once it has succeeded.
    recs_[static_cast<size_t>(r)].fields.back().comps = components;
    return n;
}

int dict_builder::set(char order, int owner_rec, bool timestamps) {
    int r = owner_rec - RECMARK;
    if (r < 0 || r >= static_cast<int>(recs_.size())) return -1;
    sets_.push_back(bset{order, r, timestamps, {}});
    return SETMARK + static_cast<int>(sets_.size()) - 1;
}

int dict_builder::member(int set, int rec, const std::vector<int> &sort_fields) {
    int s = set - SETMARK;
    int r = rec - RECMARK;
    if (s < 0 || s >= static_cast<int>(sets_.size()) || r < 0 || r >= static_cast<int>(recs_.size())) return -1;
    // A member can be sorted only by fields of its own record.
    for (int f : sort_fields)
        if (f / FLDMARK != r) return -1;
    sets_[static_cast<size_t>(s)].members.push_back(bset::mem{r, sort_fields});
    return 0;
}

int dict_builder::build(dict_image *out) {
    dict_image d;
    d.page_size = static_cast<int16_t>(page_size_);
    for (const bfile &bf : files_) {
        file_entry f;
        std::memset(&f, 0, sizeof f);
        std::memcpy(f.name, bf.name.data(), bf.name.size());
        f.desc = -1;
        f.status = 'c';
        f.type = bf.type;
        f.slots = static_cast<int16_t>(bf.slots);
        f.page_size = static_cast<int16_t>(page_size_);
        d.files.push_back(f);
    }
    // Field table indexes of each record's first field, and key numbers.
    std::vector<int> first_field(recs_.size(), 0);
    int total = 0;
    for (size_t r = 0; r < recs_.size(); ++r) {
        // A running sum: records with 3, 0 and 2 fields start at indexes 0, 3 and 3.
        first_field[r] = total;
        total += static_cast<int>(recs_[r].fields.size());
    }
    // Bytes after the slot header that hold each record's optional-key bits
    // (optional key k is a bit of byte k / 8); pointers and fields follow them.
    std::vector<int> pointers_at(recs_.size());
    for (size_t r = 0; r < recs_.size(); ++r) {
        int bits_end = 6 + (recs_[r].ts ? 8 : 0);
        int header = bits_end;
        for (const bfield &bf : recs_[r].fields) {
            // The optional-key number is stored in the flags one higher than its value, so k = -1
            // means the field has none. With no timestamps and a highest k of 9, the bits end at 6
            // + 9 / 8 + 1 = 8.
            int k = bf.flags / FLD_OPTKEY_DIV - 1;
            if (k >= 0 && header + k / 8 + 1 > bits_end) bits_end = header + k / 8 + 1;
        }
        pointers_at[r] = bits_end;
    }
    // Member entries are grouped per set; sort entries per member.
    for (size_t r = 0; r < recs_.size(); ++r) {
        const brec &br = recs_[r];
        record_entry re{};
        re.file = static_cast<int16_t>(br.file);
        re.flags = static_cast<int16_t>(br.ts ? REC_TIMESTAMP : 0);
        int off = pointers_at[r];
        // Set pointers of the sets it owns.
        for (size_t s = 0; s < sets_.size(); ++s)
            if (sets_[s].owner == static_cast<int>(r)) off += sets_[s].ts ? SETPSIZE_TS : SETPSIZE;
        // One pointer is reserved for each membership, so a record that is a member of two sets
        // has room for two.
        for (size_t s = 0; s < sets_.size(); ++s)
            for (const auto &m : sets_[s].members)
                if (m.rec == static_cast<int>(r)) off += MEMPSIZE;
        re.data = static_cast<int16_t>(off);
        re.first_fld = static_cast<int16_t>(first_field[r]);
        re.field_count = static_cast<int16_t>(br.sys ? -1 : static_cast<int>(br.fields.size()));
        for (const bfield &bf : br.fields) {
            // A compound key occupies no bytes in the slot; its value comes from the component
            // fields.
            if (bf.type == 'k') continue;
            off += bf.len;
        }
        re.slot_len = static_cast<int16_t>(off);
        d.records.push_back(re);
    }
    // Pointer offsets.
    std::vector<int> next_ptr(recs_.size());
    // Offsets are handed out from the same start and with the same sizes as the space reserved
    // above, so each record's pointers end exactly at its data offset. Owner pointers for all sets
    // come first, then member pointers.
    for (size_t r = 0; r < recs_.size(); ++r) next_ptr[r] = pointers_at[r];
    for (size_t s = 0; s < sets_.size(); ++s) {
        const bset &bs = sets_[s];
        set_entry se{};
        se.order = bs.order;
        se.own_rt = static_cast<int16_t>(bs.owner);
        se.own_ptr = static_cast<int16_t>(next_ptr[static_cast<size_t>(bs.owner)]);
        next_ptr[static_cast<size_t>(bs.owner)] += bs.ts ? SETPSIZE_TS : SETPSIZE;
        se.flags = static_cast<int16_t>(bs.ts ? SET_TIMESTAMP : 0);
        d.sets.push_back(se);
    }
    for (size_t s = 0; s < sets_.size(); ++s) {
        set_entry &se = d.sets[s];
        // Taken before this set's members are appended, so it is the index of the first one.
        // first_sort below works the same way.
        se.first_mem = static_cast<int16_t>(d.members.size());
        se.mem_count = static_cast<int16_t>(sets_[s].members.size());
        for (const auto &m : sets_[s].members) {
            member_entry me{};
            me.rec = static_cast<int16_t>(m.rec);
            me.mem_ptr = static_cast<int16_t>(next_ptr[static_cast<size_t>(m.rec)]);
            next_ptr[static_cast<size_t>(m.rec)] += MEMPSIZE;
            me.first_sort = static_cast<int16_t>(d.sorts.size());
            me.sort_count = static_cast<int16_t>(m.sorts.size());
            for (int f : m.sorts) {
                // Turns a field handle into an index in the whole field table: position 2 in a
                // record whose fields start at 3 gives 5.
                int idx = first_field[static_cast<size_t>(m.rec)] + f % FLDMARK;
                d.sorts.push_back(sort_entry{static_cast<int16_t>(idx), static_cast<int16_t>(s)});
            }
            d.members.push_back(me);
        }
    }
    // Fields and compound-key entries.
    int keyno = 0;
    for (size_t r = 0; r < recs_.size(); ++r) {
        int off = d.records[r].data;
        for (const bfield &bf : recs_[r].fields) {
            field_entry fe{};
            fe.key = bf.key;
            fe.type = bf.type;
            fe.len = static_cast<int16_t>(bf.len);
            for (int k = 0; k < 3; ++k) fe.dim[k] = static_cast<int16_t>(bf.dim[k]);
            fe.keyfile = static_cast<int16_t>(bf.key != 'n' ? bf.keyfile : 0);
            fe.keyno = static_cast<int16_t>(bf.key != 'n' ? keyno++ : 0);
            fe.rec = static_cast<int16_t>(r);
            fe.flags = bf.flags;
            if (bf.type == 'k') {
                // For a compound key, ptr is the index of its first key entry instead of a byte
                // offset in the slot.
                fe.ptr = static_cast<int16_t>(d.keys.size());
                int koff = 0;
                for (const auto &c : bf.comps) {
                    const bfield &cf = recs_[r].fields[static_cast<size_t>(c.first % FLDMARK)];
                    key_entry ke{};
                    // The compound field is appended only after this loop, so the current table
                    // size is its own index.
                    ke.key = static_cast<int16_t>(d.fields.size());
                    ke.field = static_cast<int16_t>(first_field[r] + c.first % FLDMARK);
                    // The component's offset within the assembled key: lengths of 4 and 20 give 0
                    // and 4.
                    ke.ptr = static_cast<int16_t>(koff);
                    ke.order = c.second;
                    koff += cf.len;
                    d.keys.push_back(ke);
                }
            } else {
                fe.ptr = static_cast<int16_t>(off);
                off += bf.len;
            }
            d.fields.push_back(fe);
        }
    }
    // Component and sort flags.
    for (const key_entry &k : d.keys) d.fields[static_cast<size_t>(k.field)].flags |= FLD_COMKEY;
    for (const sort_entry &s : d.sorts) d.fields[static_cast<size_t>(s.field)].flags |= FLD_SORT;
    // Slot sizes.
    for (size_t f = 0; f < d.files.size(); ++f) {
        file_entry &fe = d.files[f];
        if (fe.type == 'd') {
            // A slot is as long as the longest record in the file, and never shorter than the
            // 6-byte header.
            int L = 6;
            for (const record_entry &re : d.records)
                if (re.file == static_cast<int>(f) && re.slot_len > L) L = re.slot_len;
            fe.slot_size = static_cast<int16_t>(L);
            // The first 4 bytes of a page are not available to slots. A 1024-byte page with
            // 100-byte slots holds 1020 / 100 = 10.
            if (fe.slots == 0) fe.slots = static_cast<int16_t>((page_size_ - 4) / L);
        } else {
            int L = 0;
            // The longest key stored in this file sets the size, plus 10 bytes per entry: keys of
            // 4 and 20 bytes give 30. A file that no key uses gets 14.
            for (const field_entry &fd : d.fields)
                if (fd.key != 'n' && fd.keyfile == static_cast<int>(f) && fd.len + 10 > L) L = fd.len + 10;
            if (L == 0) L = 14;
            fe.slot_size = static_cast<int16_t>(L);
        }
    }
    int rc = dict_validate(d);
    if (rc != S_OKAY) return rc;
    *out = std::move(d);
    return S_OKAY;
}
