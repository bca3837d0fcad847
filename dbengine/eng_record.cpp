// Record operations: the current record, creating, reading, writing and
// deleting records, record scans, key calls, the currency save and restore,
// and the record lock bit.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "dbengine/d_api.h"
#include "dbengine/eng_core.h"
#include "dbengine/eng_dio.h"
#include "dbengine/eng_record.h"
#include "dbengine/eng_set.h"
#include "dbengine/eng_key.h"
#include "dbengine/eng_util.h"

// ---------------------------------------------------------------- slot helpers

namespace {

// A negative id is returned unmasked, since callers take the sign as the mark of a deleted record.
// For a live record the lock bit is removed, so a locked record still shows its plain type.
int16_t rid_of(const char *bytes) {
    int16_t id = get_le16(bytes);
    return id < 0 ? id : static_cast<int16_t>(id & ~RLBMASK);
}

// Turns an id that counts within one database into an index of the task-wide record table: with
// rec_off 10, id 3 becomes 13. A negative file skips the check of the file.
int rec_in(const db_entry *db, int file, int16_t id) {
    if (id < 0 || db == nullptr || id >= db->rec_count) return -1;
    // A slot naming a record type of another file (a damaged file) has the
    // other file's layout: taken as a bad record id, never read by it.
    int rec = db->rec_off + id;
    if (file >= 0 && eng_task->records[static_cast<size_t>(rec)].file != file) return -1;
    return rec;
}

int rec_of(int file, const char *bytes) { return rec_in(task_db(), file, rid_of(bytes)); }

// The timestamp is cleared first, so cr_time never keeps the value of the previous record when the
// new one has no timestamp or comes without its bytes.
void current_at(DB_ADDR dba, int rec, const char *bytes) {
    engine_task *t = eng_task;
    t->curr_rec = dba;
    t->cr_time = 0;
    if (bytes != nullptr && t->rec_timestamps && rec >= 0 && (t->records[static_cast<size_t>(rec)].flags & REC_TIMESTAMP))
        t->cr_time = get_le32u(bytes + SLOT_UPTS);
}

}  // namespace

int16_t slot_image::rid() const { return rid_of(bytes.data()); }
int slot_image::rec() const { return rec_of(file, bytes.data()); }

// The cheap way to look at a slot: view->bytes points at the fetched data itself and the view owns
// nothing. A deleted record or a bad type is not an error here; it shows as a negative id or
// rec_index, which the caller has to test.
int slot_peek(DB_ADDR dba, slot_view *view) {
    db_entry *db = task_db();
    if (db == nullptr) return engine_error(S_DBOPEN, 700, nullptr);
    // The file number inside an address counts from the first file of its database, so file_off is
    // added before the task's file table is used.
    int file = ENGINE_ADDR_FILE(dba);
    if (dba == 0 || file >= db->file_count) return engine_error(S_INVADDR, 701, "0x%08x", dba);
    char *p = nullptr;
    int rc = dio_fetch_in(db->file_off + file, dba, &p, false);
    if (rc != S_OKAY) return rc;
    view->dba = dba;
    view->file = db->file_off + file;
    view->bytes = p;
    view->id = rid_of(p);
    view->rec_index = rec_in(db, view->file, view->id);
    return S_OKAY;
}

// Takes a private copy of the whole slot. Changes to the image stay invisible to other code until
// slot_save writes it back.
int slot_load(DB_ADDR dba, slot_image *img) {
    db_entry *db = task_db();
    if (db == nullptr) return engine_error(S_DBOPEN, 700, nullptr);
    int file = ENGINE_ADDR_FILE(dba);
    if (dba == 0 || file >= db->file_count) return engine_error(S_INVADDR, 701, "0x%08x", dba);
    char *p = nullptr;
    int rc = dio_fetch(dba, &p, false);
    if (rc != S_OKAY) return rc;
    img->dba = dba;
    img->file = db->file_off + file;
    const file_entry &f = eng_task->files[static_cast<size_t>(img->file)];
    img->bytes.assign(p, p + f.slot_size);
    return S_OKAY;
}

// Writes every byte of the image, set pointers and header included. An image loaded before another
// call changed the same slot would undo that change, so load it again first.
int slot_save(const slot_image &img) { return dio_store(img.dba, img.bytes.data(), false); }

// Entry check for calls that change the current record. The order matters: a deleted record has a
// negative id, which would also fail the type test, so it is told apart first.
int current_load(slot_image *img) {
    engine_task *t = eng_task;
    if (t->curr_rec == 0) return engine_error(S_NOCR, 702, nullptr);
    int rc = slot_load(t->curr_rec, img);
    if (rc != S_OKAY) return rc;
    if (img->rid() < 0) return engine_error(S_DELETED, 0, nullptr);
    if (img->rec() < 0) return engine_error(S_INVREC, 703, "record id %d", img->rid());
    return S_OKAY;
}

// Without an image, or with record timestamps off, only the address is kept and cr_time becomes 0.
void make_current(DB_ADDR dba, const slot_image *img) {
    if (img == nullptr || !eng_task->rec_timestamps) {
        current_at(dba, -1, nullptr);
        return;
    }
    current_at(dba, img->rec(), img->bytes.data());
}

void make_current_view(DB_ADDR dba, const slot_view &view) {
    current_at(dba, eng_task->rec_timestamps ? view.rec() : -1, view.bytes);
}

// Each file has its own counter in its page zero. The caller gets the value before the step: a
// counter of 7 hands out 7 and is left at 8. The changed mark tells that the page now differs from
// what was read.
int timestamp_next(int file, uint32_t *ts) {
    page_zero *z = nullptr;
    int rc = dio_zero_get(file, &z);
    if (rc != S_OKAY) return rc;
    *ts = static_cast<uint32_t>(z->ts);
    z->ts += 1;
    z->changed = true;
    return S_OKAY;
}

namespace {

// The number of an optional key sits in the upper part of the flags, stored one higher. A quotient
// of 3 means optional key 2, and a quotient of 0 gives -1, a key that is not optional.
int optkey_number(int field) { return eng_task->fields[static_cast<size_t>(field)].flags / FLD_OPTKEY_DIV - 1; }

// The bits for optional keys follow the slot header, which is 8 bytes longer when the type carries
// the two four-byte timestamps.
int optkey_base(int rec) { return (eng_task->records[static_cast<size_t>(rec)].flags & REC_TIMESTAMP) ? 14 : 6; }

bool is_key(int field) { return eng_task->fields[static_cast<size_t>(field)].key != 'n'; }

// The bytes a field write puts into the slot: strings stop at their
// terminator (the rest of the field is zeroed), everything else is copied.
void field_bytes(int field, const char *value, small_bytes *out) {
    const field_entry &f = eng_task->fields[static_cast<size_t>(field)];
    out->assign(static_cast<size_t>(f.len), 0);
    // Only a char field with exactly one dimension is treated as a string. A char array with a
    // second dimension is copied whole, as a zero byte inside it does not end the data. A string
    // that fills the field has no terminator in the slot.
    if (f.type == 'c' && f.dim[0] != 0 && f.dim[1] == 0) {
        size_t n = strnlen(value, static_cast<size_t>(f.len));
        std::memcpy(out->data(), value, n);
    } else {
        std::memcpy(out->data(), value, static_cast<size_t>(f.len));
    }
}

// Key fields of a record type, in field order: for (int f = key_first(rec); f >= 0; f = key_next(rec, f)).
int key_next(int rec, int f) {
    const record_entry &r = eng_task->records[static_cast<size_t>(rec)];
    // The system record has a negative field_count, so the loop ends at once and reports no keys.
    for (++f; f < r.first_fld + r.field_count; ++f)
        if (is_key(f)) return f;
    return -1;
}
// Starts one before the first field, because key_next steps forward before it tests.
int key_first(int rec) { return key_next(rec, eng_task->records[static_cast<size_t>(rec)].first_fld - 1); }

// Changes the image only; the caller must follow with slot_save. Types without timestamps pass
// through untouched.
int renew_update_ts(slot_image *img) {
    int rec = img->rec();
    if (rec < 0 || !(eng_task->records[static_cast<size_t>(rec)].flags & REC_TIMESTAMP)) return S_OKAY;
    uint32_t ts;
    int rc = timestamp_next(img->file, &ts);
    if (rc != S_OKAY) return rc;
    put_le32(img->bytes.data() + SLOT_UPTS, ts);
    return S_OKAY;
}

// Looks a value up under a unique key: 3 when another record has it.
int unique_check(int field, const small_bytes &value, DB_ADDR self) {
    // key_locate takes no field and searches the key selected last, so the selection has to come
    // first.
    int rc = key_select(field);
    if (rc != S_OKAY) return rc;
    DB_ADDR found = 0;
    rc = key_locate(value.data(), 0, &found);
    // Finding the record's own address is no conflict. For a record that does not exist yet the
    // caller passes 0, so whichever record is found counts as a duplicate.
    if (rc == S_OKAY && found != self) return S_DUPLICATE;
    if (rc == S_OKAY || rc == S_NOTFOUND) return S_OKAY;
    return rc;
}

// Writes one field of a record (its slot loaded in img): keys and sorted sets
// follow the new value, the update timestamp is renewed.
int field_write(slot_image *img, int field, const void *data, bool compounds = true) {
    engine_task *t = eng_task;
    const field_entry &f = t->fields[static_cast<size_t>(field)];
    small_bytes nb;
    field_bytes(field, static_cast<const char *>(data), &nb);
    // Writing an equal value is a full no-op: no key moves, no new timestamp and no store.
    if (std::memcmp(img->bytes.data() + f.ptr, nb.data(), nb.size()) == 0) return S_OKAY;
    // The old image is kept beside the new one, since the old key values must be built from it in
    // order to find the entries to remove.
    slot_image after = *img;
    std::memcpy(after.bytes.data() + f.ptr, nb.data(), nb.size());
    // Every key the change touches: the field itself, and compound keys of which it is a component.
    std::vector<int> keys;
    if (is_key(field)) keys.push_back(field);
    if (compounds && (f.flags & FLD_COMKEY)) {
        // A field can be listed more than once for the same compound key; the search keeps that
        // key from being removed and added twice.
        for (const key_entry &ke : t->keys)
            if (ke.field == field && std::find(keys.begin(), keys.end(), ke.key) == keys.end()) keys.push_back(ke.key);
    }
    std::vector<small_bytes> oldv(keys.size()), newv(keys.size());
    std::vector<bool> stored(keys.size());
    // This pass only reads. All old and new values are built and all unique keys checked before
    // the next loop touches an index, so a duplicate leaves the record and its keys as they were.
    for (size_t i = 0; i < keys.size(); ++i) {
        stored[i] = key_is_stored(keys[i], *img);
        // An optional key that is not stored has no entry to move; its value is simply built from
        // the new bytes if it is stored later.
        if (!stored[i]) continue;
        int rc = key_value(keys[i], *img, &oldv[i]);
        if (rc == S_OKAY) rc = key_value(keys[i], after, &newv[i]);
        if (rc != S_OKAY) return rc;
        if (t->fields[static_cast<size_t>(keys[i])].key == 'u' && oldv[i] != newv[i]) {
            rc = unique_check(keys[i], newv[i], img->dba);
            if (rc != S_OKAY) return rc == S_DUPLICATE ? engine_error(S_DUPLICATE, 0, nullptr) : rc;
        }
    }
    for (size_t i = 0; i < keys.size(); ++i) {
        // A compound key, for instance, may come out the same although one component's bytes
        // changed; its entry then stays in place.
        if (!stored[i] || oldv[i] == newv[i]) continue;
        int rc = key_remove(keys[i], oldv[i].data(), img->dba);
        // The record says this key is stored, so a missing entry means that index and record
        // disagree.
        if (rc == S_NOTFOUND) return engine_error(S_KEYERR, 704, "key of field %d missing", keys[i]);
        if (rc != S_OKAY) return rc;
        rc = key_add(keys[i], newv[i].data(), img->dba);
        if (rc != S_OKAY) return rc;
    }
    *img = after;
    int rc = renew_update_ts(img);
    if (rc == S_OKAY) rc = slot_save(*img);
    if (rc != S_OKAY) return rc;
    // set_resort is given only the address, so the slot with the new value must have been saved
    // before this call.
    if (f.flags & FLD_SORT) rc = set_resort(img->dba, field);
    // Refreshes cr_time with the timestamp just issued, so the task does not hold an older one for
    // a record it changed itself.
    if (rc == S_OKAY && t->curr_rec == img->dba) make_current(img->dba, img);
    return rc;
}

int read_field(const char *bytes, int field, void *data) {
    const field_entry &f = eng_task->fields[static_cast<size_t>(field)];
    // A compound key is not copied from the slot but put together from its components by
    // key_build. For other types the caller's buffer must hold f.len bytes.
    if (f.type == 'k') return key_build(field, bytes, static_cast<char *>(data), false);
    std::memcpy(data, bytes + f.ptr, static_cast<size_t>(f.len));
    return S_OKAY;
}

// The current record's slot, in place (the checks of current_load): reads
// copy only what they return.
int current_peek(slot_view *v) {
    engine_task *t = eng_task;
    if (t->curr_rec == 0) return engine_error(S_NOCR, 702, nullptr);
    int rc = slot_peek(t->curr_rec, v);
    if (rc != S_OKAY) return rc;
    if (v->rid() < 0) return engine_error(S_DELETED, 0, nullptr);
    if (v->rec() < 0) return engine_error(S_INVREC, 703, "record id %d", v->rid());
    return S_OKAY;
}

// Removes the stored keys of a record and frees its slot.
int record_drop(slot_image *img) {
    int rec = img->rec();
    // Removal goes on after an error, so that as much as possible is cleaned up, and the first
    // error is the one returned. An entry that is already gone does not count as one.
    int first = S_OKAY;
    for (int k = key_first(rec); k >= 0; k = key_next(rec, k)) {
        if (!key_is_stored(k, *img)) continue;
        small_bytes v;
        int rc = key_value(k, *img, &v);
        if (rc == S_OKAY) rc = key_remove(k, v.data(), img->dba);
        if (rc != S_OKAY && rc != S_NOTFOUND && first == S_OKAY) first = rc;
    }
    // Both timestamps are renewed and saved before the slot is freed, which marks the moment of
    // deletion in the slot.
    if (eng_task->records[static_cast<size_t>(rec)].flags & REC_TIMESTAMP) {
        uint32_t ts;
        int rc = timestamp_next(img->file, &ts);
        if (rc == S_OKAY) {
            put_le32(img->bytes.data() + SLOT_CRTS, ts);
            put_le32(img->bytes.data() + SLOT_UPTS, ts);
            rc = slot_save(*img);
        }
        if (rc != S_OKAY && first == S_OKAY) first = rc;
    }
    int rc = dio_slot_free(img->file, ENGINE_ADDR_SLOT(img->dba));
    if (rc != S_OKAY && first == S_OKAY) first = rc;
    return first;
}

// Clears the address wherever it is remembered: as current record and as current owner or member
// of a set. A stale address left here would later lead to a freed slot.
void forget_currency(DB_ADDR dba) {
    engine_task *t = eng_task;
    if (t->curr_rec == dba) t->curr_rec = 0;
    for (size_t s = 0; s < t->curr_own.size(); ++s) {
        if (t->curr_own[s] == dba) t->curr_own[s] = 0;
        if (t->curr_mem[s] == dba) t->curr_mem[s] = 0;
    }
}

}  // namespace

int record_key_first(int rec) { return key_first(rec); }
int record_key_next(int rec, int field) { return key_next(rec, field); }
int field_optkey_number(int field) { return optkey_number(field); }
void field_value_bytes(int field, const char *value, small_bytes *out) { field_bytes(field, value, out); }

// The caller must have sized img->bytes to the slot already, as the header is written straight
// into it. The image is not saved here.
int record_slot_take(int ri, slot_image *img) {
    engine_task *t = eng_task;
    const record_entry &r = t->records[static_cast<size_t>(ri)];
    db_entry *db = task_db();
    int32_t slot;
    int rc = dio_slot_alloc(r.file, &slot);
    if (rc != S_OKAY) return rc;
    img->file = r.file;
    // Makes the file number relative to the database: with r.file 5 and file_off 3 the address
    // carries 2. The address is set only once a slot exists, and d_fillnew relies on that to know
    // whether there is something to undo.
    img->dba = ENGINE_ADDR(r.file - db->file_off, slot);
    put_le16(img->bytes.data() + SLOT_RID, ri - db->rec_off);
    put_le32(img->bytes.data() + SLOT_DBA, img->dba);
    if (r.flags & REC_TIMESTAMP) {
        uint32_t ts = 0;
        // If no timestamp can be had, the error is returned after the address is set, so the
        // caller can still give the slot back.
        rc = timestamp_next(r.file, &ts);
        put_le32(img->bytes.data() + SLOT_CRTS, ts);
        put_le32(img->bytes.data() + SLOT_UPTS, ts);
    }
    return rc;
}

void record_create_undo(int ri, const slot_image &img, int failed_at) {
    // Walks the keys in the order in which they were added and stops at the one that failed. With
    // failed_at -1 no key matches and the walk covers them all.
    for (int k = key_first(ri); k >= 0 && k != failed_at; k = key_next(ri, k)) {
        // Creation never stores optional keys, so there is nothing to remove for them.
        if (optkey_number(k) >= 0) continue;
        small_bytes v;
        if (key_value(k, img, &v) == S_OKAY) key_remove(k, v.data(), img.dba);
    }
    slot_image cur;
    // The slot is read afresh and freed only if it holds a live record, so a slot already marked
    // as deleted is not freed a second time.
    if (slot_load(img.dba, &cur) == S_OKAY && cur.rid() >= 0) dio_slot_free(img.file, ENGINE_ADDR_SLOT(img.dba));
}

int key_value(int field, const slot_image &img, small_bytes *value) {
    const field_entry &f = eng_task->fields[static_cast<size_t>(field)];
    // The buffer is zeroed to the full field length first, so bytes that key_build leaves alone
    // compare equal between two values.
    value->assign(static_cast<size_t>(f.len), 0);
    return key_build(field, img.bytes.data(), value->data(), true);
}

// Keys that are not optional are always stored. For the others one bit decides, counted from the
// high end of each byte: key 10 in a type without timestamps is byte 6 + 1 = 7, shifted by 7 - 2 =
// 5.
bool key_is_stored(int field, const slot_image &img) {
    int k = optkey_number(field);
    if (k < 0) return true;
    int rec = eng_task->fields[static_cast<size_t>(field)].rec;
    const unsigned char b = static_cast<unsigned char>(img.bytes[static_cast<size_t>(optkey_base(rec) + k / 8)]);
    return (b >> (7 - k % 8)) & 1;
}

// Sets or clears the bit that key_is_stored reads, in the image only. The index entry and the
// saving of the slot are up to the caller.
void optkey_set(slot_image *img, int field, bool on) {
    int k = optkey_number(field);
    if (k < 0) return;
    int rec = eng_task->fields[static_cast<size_t>(field)].rec;
    char &b = img->bytes[static_cast<size_t>(optkey_base(rec) + k / 8)];
    unsigned char mask = static_cast<unsigned char>(1u << (7 - k % 8));
    b = static_cast<char>(on ? (static_cast<unsigned char>(b) | mask) : (static_cast<unsigned char>(b) & ~mask));
}

// ---------------------------------------------------------------- current record

int d_crset(const DB_ADDR *dba, DB_TASK_S *task, int dbn) {
    int rc = task_enter(dbn, task);
    if (rc != S_OKAY) return rc;
    // A null address is a request to have no current record, not an error.
    if (dba == nullptr) {
        make_current(0, nullptr);
        return S_OKAY;
    }
    rc = check_dba(*dba);
    if (rc != S_OKAY) return rc;
    slot_image img;
    rc = slot_load(*dba, &img);
    if (rc != S_OKAY) return rc;
    // A deleted record clears the current record, whereas a bad address or a failed read above
    // leaves the previous one in place.
    if (img.rid() < 0) {
        make_current(0, nullptr);
        return engine_error(S_DELETED, 0, nullptr);
    }
    make_current(*dba, &img);
    return S_OKAY;
}

int d_crget(DB_ADDR *dba, DB_TASK_S *task, int dbn) {
    int rc = task_enter(dbn, task);
    if (rc != S_OKAY) return rc;
    *dba = eng_task->curr_rec;
    // The address is handed out even when it is 0. The status is set directly, without a call to
    // engine_error.
    if (*dba == 0) return engine_status = S_NOCR;
    return S_OKAY;
}

int d_crtype(int *rectype, DB_TASK_S *task, int dbn) {
    int rc = task_enter(dbn, task);
    if (rc != S_OKAY) return rc;
    slot_view v;
    if ((rc = current_peek(&v)) != S_OKAY) return rc;
    *rectype = RECMARK + v.rid();
    return S_OKAY;
}

int d_crread(int field, void *data, DB_TASK_S *task, int dbn) {
    int rc = task_enter(dbn, task);
    if (rc != S_OKAY) return rc;
    int fld;
    if ((rc = check_field(field, &fld)) != S_OKAY) return rc;
    slot_view v;
    if ((rc = current_peek(&v)) != S_OKAY) return rc;
    // The field offset only makes sense in the layout of its own record type, so a field of
    // another type is refused before its bytes are read.
    if (eng_task->fields[static_cast<size_t>(fld)].rec != v.rec()) return engine_error(S_INVFLD, 705, "%d", field);
    return read_field(v.bytes, fld, data);
}

int d_crwrite(int field, const void *data, DB_TASK_S *task, int dbn) {
    int rc = task_enter(dbn, task);
    if (rc != S_OKAY) return rc;
    int fld;
    if ((rc = check_field(field, &fld)) != S_OKAY) return rc;
    const field_entry &f = eng_task->fields[static_cast<size_t>(fld)];
    if (f.type == 'k') return engine_error(S_ISCOMKEY, 706, "%d", field);
    // A component of a compound key cannot be written alone; d_recwrite changes components and
    // compound keys together.
    if (f.flags & FLD_COMKEY) return engine_error(S_COMKEY, 707, "%d", field);
    slot_image img;
    if ((rc = current_load(&img)) != S_OKAY) return rc;
    if (f.rec != img.rec()) return engine_error(S_INVFLD, 708, "%d", field);
    return field_write(&img, fld, data);
}

int d_recread(void *rec, DB_TASK_S *task, int dbn) {
    int rc = task_enter(dbn, task);
    if (rc != S_OKAY) return rc;
    // Read in place: the record is copied once, straight to the caller.
    engine_task *t = eng_task;
    slot_view v;
    if ((rc = current_peek(&v)) != S_OKAY) return rc;
    int ri = v.rec();
    // Each slot holds its own address in the header, so a slot that belongs to another record is
    // noticed before its data is handed out.
    if (get_le32u(v.bytes + SLOT_DBA) != t->curr_rec)
        return engine_error(S_INVADDR, 709, "slot of 0x%08x holds another address", t->curr_rec);
    const record_entry &r = t->records[static_cast<size_t>(ri)];
    // The caller sees only the part after the header and set pointers. With a slot_len of 40 and
    // data starting at 16, 24 bytes are copied.
    std::memcpy(rec, v.bytes + r.data, static_cast<size_t>(r.slot_len - r.data));
    return S_OKAY;
}

int d_recwrite(const void *rec, DB_TASK_S *task, int dbn) {
    int rc = task_enter(dbn, task);
    if (rc != S_OKAY) return rc;
    engine_task *t = eng_task;
    slot_image img;
    if ((rc = current_load(&img)) != S_OKAY) return rc;
    int ri = img.rec();
    const record_entry &r = t->records[static_cast<size_t>(ri)];
    const char *src = static_cast<const char *>(rec);
    // Unique keys are checked before anything changes.
    slot_image after = img;
    std::memcpy(after.bytes.data() + r.data, src, static_cast<size_t>(r.slot_len - r.data));
    for (int k = key_first(ri); k >= 0; k = key_next(ri, k)) {
        // Optional keys that are not stored cannot clash, so they are left out of the check.
        if (t->fields[static_cast<size_t>(k)].key != 'u' || !key_is_stored(k, img)) continue;
        small_bytes ov, nv;
        if ((rc = key_value(k, img, &ov)) != S_OKAY || (rc = key_value(k, after, &nv)) != S_OKAY) return rc;
        if (ov == nv) continue;
        rc = unique_check(k, nv, img.dba);
        if (rc != S_OKAY) return rc == S_DUPLICATE ? engine_error(S_DUPLICATE, 0, nullptr) : rc;
    }
    // Compound keys first (from the last field back), then every field.
    for (int fi = r.first_fld + r.field_count - 1; fi >= r.first_fld; --fi) {
        const field_entry &f = t->fields[static_cast<size_t>(fi)];
        if (f.type != 'k' || !key_is_stored(fi, img)) continue;
        small_bytes ov, nv;
        if ((rc = key_value(fi, img, &ov)) != S_OKAY || (rc = key_value(fi, after, &nv)) != S_OKAY) return rc;
        if (ov == nv) continue;
        rc = key_remove(fi, ov.data(), img.dba);
        if (rc == S_NOTFOUND) return engine_error(S_KEYERR, 710, "compound key of field %d missing", fi);
        if (rc != S_OKAY) return rc;
        if ((rc = key_add(fi, nv.data(), img.dba)) != S_OKAY) return rc;
    }
    // The compound keys now hold the new values: write the components as plain bytes.
    for (int fi = r.first_fld + r.field_count - 1; fi >= r.first_fld; --fi) {
        const field_entry &f = t->fields[static_cast<size_t>(fi)];
        if (f.type == 'k' || (f.flags & FLD_STRUCT)) continue;
        // The slot is loaded again for each field, because field_write may re-sort sets through
        // set_resort, which works on the stored slot and not on img. Saving an older image would
        // put old bytes back.
        if ((rc = slot_load(img.dba, &img)) != S_OKAY) return rc;
        // f.ptr counts from the start of the slot and src from the start of the data: an offset of
        // 20 with data at 14 is byte 6 of the buffer. False keeps field_write from moving the
        // compound keys again.
        if ((rc = field_write(&img, fi, src + (f.ptr - r.data), false)) != S_OKAY) return rc;
    }
    // Bytes outside any field (padding) and group members follow the buffer too.
    if ((rc = slot_load(img.dba, &img)) != S_OKAY) return rc;
    // field_write zeroes what follows a string's terminator; this copy also brings those bytes in
    // line with the buffer. When nothing differs, no further timestamp is used.
    if (std::memcmp(img.bytes.data() + r.data, src, static_cast<size_t>(r.slot_len - r.data)) != 0) {
        std::memcpy(img.bytes.data() + r.data, src, static_cast<size_t>(r.slot_len - r.data));
        if ((rc = renew_update_ts(&img)) != S_OKAY || (rc = slot_save(img)) != S_OKAY) return rc;
    }
    make_current(img.dba, &img);
    return S_OKAY;
}

int d_fillnew(int rectype, const void *rec, DB_TASK_S *task, int dbn) {
    int rc = task_enter(dbn, task);
    if (rc != S_OKAY) return rc;
    engine_task *t = eng_task;
    int ri;
    if ((rc = check_record(rectype, &ri)) != S_OKAY) return rc;
    const record_entry &r = t->records[static_cast<size_t>(ri)];
    // A negative field_count marks the system record, which cannot be created by this call.
    if (r.field_count < 0) return engine_error(S_INVREC, 711, "%d is the system record", rectype);
    db_entry *db = task_db();
    slot_image img;
    img.file = r.file;
    // Starting from zeros matters: set pointers, member links and the bits of optional keys all
    // read as empty in a new record.
    img.bytes.assign(static_cast<size_t>(t->files[static_cast<size_t>(r.file)].slot_size), 0);
    put_le16(img.bytes.data(), ri - db->rec_off);
    std::memcpy(img.bytes.data() + r.data, rec, static_cast<size_t>(r.slot_len - r.data));
    // Every unique key that will be stored must be free.
    for (int k = key_first(ri); k >= 0; k = key_next(ri, k)) {
        // Optional keys start out as not stored and are added later by d_keystore, which does its
        // own check for duplicates.
        if (t->fields[static_cast<size_t>(k)].key != 'u' || optkey_number(k) >= 0) continue;
        small_bytes v;
        if ((rc = key_value(k, img, &v)) != S_OKAY) return rc;
        rc = unique_check(k, v, 0);
        if (rc == S_DUPLICATE) return engine_error(S_DUPLICATE, 0, nullptr);
        if (rc != S_OKAY) return rc;
    }
    // The slot is taken only after the unique checks, so a duplicate uses up neither a slot nor a
    // timestamp.
    rc = record_slot_take(ri, &img);
    if (rc == S_OKAY) rc = slot_save(img);
    // Keys; a failure undoes the keys stored so far and the slot.
    int failed_at = -1;
    for (int k = key_first(ri); rc == S_OKAY && k >= 0; k = key_next(ri, k)) {
        if (optkey_number(k) >= 0) continue;
        small_bytes v;
        rc = key_value(k, img, &v);
        if (rc == S_OKAY) rc = key_add(k, v.data(), img.dba);
        // This key was not added, so record_create_undo must stop before it and not remove an
        // entry that may belong to someone else.
        if (rc != S_OKAY) failed_at = k;
    }
    if (rc != S_OKAY) {
        // The undo calls can set engine_status themselves; the first error is kept and put back so
        // that the caller sees the real cause.
        int saved = rc;
        if (img.dba != 0) record_create_undo(ri, img, failed_at);
        engine_status = saved;
        return saved;
    }
    make_current(img.dba, &img);
    return S_OKAY;
}

int d_delete(DB_TASK_S *task, int dbn) {
    int rc = task_enter(dbn, task);
    if (rc != S_OKAY) return rc;
    engine_task *t = eng_task;
    slot_image img;
    if ((rc = current_load(&img)) != S_OKAY) return rc;
    int ri = img.rec();
    if (t->records[static_cast<size_t>(ri)].field_count < 0) return engine_error(S_DELSYS, 712, nullptr);
    // A record still tied into a set is refused, either as an owner with members or as a connected
    // member, as deleting it would leave links to a freed slot. d_disdel is the call that unties
    // it first.
    for (size_t s = 0; s < t->sets.size(); ++s) {
        if (t->sets[s].own_rt == ri && setptr_get(img, static_cast<int>(s)).first != 0)
            return engine_error(S_HASMEM, 713, nullptr);
        int m = member_of(static_cast<int>(s), ri);
        if (m >= 0 && member_get(img, m).owner != 0) return engine_error(S_ISMEM, 714, nullptr);
    }
    rc = record_drop(&img);
    // Currency is dropped even when record_drop reports an error, because it tries to free the
    // slot in either case.
    forget_currency(img.dba);
    return rc == S_OKAY ? S_OKAY : engine_error(rc, 715, "delete of 0x%08x", img.dba);
}

int d_disdel(DB_TASK_S *task, int dbn) {
    int rc = task_enter(dbn, task);
    if (rc != S_OKAY) return rc;
    engine_task *t = eng_task;
    slot_image img;
    if ((rc = current_load(&img)) != S_OKAY) return rc;
    DB_ADDR self = img.dba;
    int ri = img.rec();
    if (t->records[static_cast<size_t>(ri)].field_count < 0) return engine_error(S_DELSYS, 716, nullptr);
    for (size_t si = 0; si < t->sets.size(); ++si) {
        int s = static_cast<int>(si);
        // set_unlink may move the set's currency, so both addresses are saved here and put back
        // after the work on this set.
        DB_ADDR own = t->curr_own[si], mem = t->curr_mem[si];
        if (t->sets[si].own_rt == ri) {
            for (;;) {
                // Each unlink changes the owner's first-member pointer in the stored slot. Loading
                // it again is what moves the loop forward and lets it end at 0.
                if ((rc = slot_load(self, &img)) != S_OKAY) return rc;
                DB_ADDR first = setptr_get(img, s).first;
                if (first == 0) break;
                if ((rc = set_unlink(s, first, nullptr)) != S_OKAY) return rc;
            }
        }
        int m = member_of(s, ri);
        if (m >= 0) {
            if ((rc = slot_load(self, &img)) != S_OKAY) return rc;
            // Tested separately from ownership, since a type can own one set and be a member of
            // another, and both links must go.
            if (member_get(img, m).owner != 0 && (rc = set_unlink(s, self, nullptr)) != S_OKAY) return rc;
        }
        // The saved currency comes back except where it names the record about to be deleted,
        // which becomes 0.
        t->curr_own[si] = own == self ? 0 : own;
        t->curr_mem[si] = mem == self ? 0 : mem;
    }
    // d_delete works on the current record, which the unlinking may have changed. Its own checks
    // for members and owners now find nothing.
    make_current(self, nullptr);
    return d_delete(task, dbn);
}

// ---------------------------------------------------------------- scans

namespace {

int scan_from(int ri, int32_t slot) {
    engine_task *t = eng_task;
    db_entry *db = task_db();
    const record_entry &r = t->records[static_cast<size_t>(ri)];
    page_zero *z = nullptr;
    int rc = dio_zero_get(r.file, &z);
    if (rc != S_OKAY) return rc;
    slot_image img;
    // z->next is the first slot never used, so it is not read itself: with next at 4, a scan from
    // 1 looks at 1, 2 and 3.
    for (int32_t s = slot; s < z->next; ++s) {
        DB_ADDR dba = ENGINE_ADDR(r.file - db->file_off, s);
        if ((rc = slot_load(dba, &img)) != S_OKAY) return rc;
        // A file can hold several record types and freed slots, and both are passed over.
        if (img.rid() >= 0 && img.rec() == ri) {
            make_current(dba, &img);
            // The position is kept per database and apart from the current record, so other calls
            // may move curr_rec during a scan without disturbing it.
            t->scans[static_cast<size_t>(t->curr_db)] = scan_pos{static_cast<int16_t>(ri - db->rec_off), dba};
            return S_OKAY;
        }
    }
    // Only the address is cleared, the type stays. The next d_recnext therefore starts over at the
    // first slot.
    t->scans[static_cast<size_t>(t->curr_db)].dba = 0;
    return engine_error(S_NOTFOUND, 0, nullptr);
}

}  // namespace

int d_recfrst(int rectype, DB_TASK_S *task, int dbn) {
    int rc = task_enter(dbn, task);
    if (rc != S_OKAY) return rc;
    int ri;
    if ((rc = check_record(rectype, &ri)) != S_OKAY) return rc;
    // The type is noted before the search, so d_recnext knows it even if no record is found. Slot
    // 1 is where a scan begins.
    eng_task->scans[static_cast<size_t>(eng_task->curr_db)] = scan_pos{static_cast<int16_t>(ri - task_db()->rec_off), 0};
    return scan_from(ri, 1);
}

int d_recnext(DB_TASK_S *task, int dbn) {
    int rc = task_enter(dbn, task);
    if (rc != S_OKAY) return rc;
    scan_pos p = eng_task->scans[static_cast<size_t>(eng_task->curr_db)];
    // A negative type means that no scan type was chosen yet with d_recfrst or d_recset.
    if (p.rec < 0) return engine_error(S_NOCRTYPE, 717, nullptr);
    int ri = task_db()->rec_off + p.rec;
    // Goes on one slot after the last hit: from slot 7 the search starts at 8. Only the address is
    // used, so the record found last may have been deleted meanwhile.
    return scan_from(ri, p.dba == 0 ? 1 : ENGINE_ADDR_SLOT(p.dba) + 1);
}

int d_recset(int rectype, DB_TASK_S *task, int dbn) {
    int rc = task_enter(dbn, task);
    if (rc != S_OKAY) return rc;
    engine_task *t = eng_task;
    int ri;
    if ((rc = check_record(rectype, &ri)) != S_OKAY) return rc;
    db_entry *db = task_db();
    if (t->curr_rec == 0) return engine_error(S_NOCR, 718, nullptr);
    // The file number in the address is relative to the database, so file_off is added before it
    // is compared with the file of the record type.
    if (db->file_off + ENGINE_ADDR_FILE(t->curr_rec) != t->records[static_cast<size_t>(ri)].file)
        return engine_error(S_INVREC, 719, "%d", rectype);
    // Makes the current record the scan position, so that the next d_recnext starts in the slot
    // after it.
    t->scans[static_cast<size_t>(t->curr_db)] = scan_pos{static_cast<int16_t>(ri - db->rec_off), t->curr_rec};
    return S_OKAY;
}

// ---------------------------------------------------------------- keys

namespace {

// Checks the caller's field number and selects the key; the key calls that follow name no field
// and depend on this selection.
int key_field(int field, int *fld) {
    int rc = check_field(field, fld);
    if (rc != S_OKAY) return rc;
    return key_select(*fld);
}

// Makes the record of a key entry current.
int land_on(DB_ADDR dba) {
    // With record timestamps off, the address is all that is needed and the slot is not read.
    if (!eng_task->rec_timestamps) {
        make_current(dba, nullptr);
        return S_OKAY;
    }
    slot_image img;
    int rc = slot_load(dba, &img);
    if (rc != S_OKAY) return rc;
    make_current(dba, &img);
    return S_OKAY;
}

// A step along a key field (how: 1 next, -1 previous, 0 the last entry).
int key_move(int field, int how, DB_TASK_S *task, int dbn) {
    int rc = task_enter(dbn, task);
    if (rc != S_OKAY) return rc;
    int fld;
    if ((rc = key_field(field, &fld)) != S_OKAY) return rc;
    rc = how == 0 ? key_edge(KEY_EDGE_LAST) : key_step(how > 0);
    // When there is no further entry the current record stays as it was, because land_on is not
    // reached.
    if (rc != S_OKAY) return rc == S_NOTFOUND ? engine_error(S_NOTFOUND, 0, nullptr) : rc;
    return land_on(key_pos_dba());
}

}  // namespace

int d_keyfind(int field, const void *value, DB_TASK_S *task, int dbn) {
    int rc = task_enter(dbn, task);
    if (rc != S_OKAY) return rc;
    int fld;
    if ((rc = key_field(field, &fld)) != S_OKAY) return rc;
    // A null value looks up no record: only the key position is reset and the current record
    // stays.
    if (value == nullptr) return key_edge(KEY_EDGE_NONE);
    const field_entry &f = eng_task->fields[static_cast<size_t>(fld)];
    small_bytes v;
    // The value is padded with zeros in the same way as field_bytes does it, so a short string
    // matches what is in the slot.
    v.assign(static_cast<size_t>(f.len), 0);
    if (f.type == 'c' && f.dim[0] != 0 && f.dim[1] == 0)
        std::memcpy(v.data(), value, strnlen(static_cast<const char *>(value), v.size()));
    else
        std::memcpy(v.data(), value, v.size());
    // Brings the caller's value into the form the index holds; d_keyread puts values through the
    // same call on their way out.
    key_transform(fld, v.data());
    DB_ADDR found = 0;
    rc = key_locate(v.data(), 0, &found);
    if (rc != S_OKAY) return rc == S_NOTFOUND ? engine_error(S_NOTFOUND, 0, nullptr) : rc;
    return land_on(found);
}

int d_keynext(int field, DB_TASK_S *task, int dbn) { return key_move(field, 1, task, dbn); }
int d_keyprev(int field, DB_TASK_S *task, int dbn) { return key_move(field, -1, task, dbn); }
int d_keylast(int field, DB_TASK_S *task, int dbn) { return key_move(field, 0, task, dbn); }

int d_keyread(void *value, DB_TASK_S *task, int dbn) {
    int rc = task_enter(dbn, task);
    if (rc != S_OKAY) return rc;
    // Only valid while the key position is on an entry. The field is not passed in: the value
    // comes from the key selected last, and the buffer must be large enough for that field.
    if (key_work.pos == nullptr || key_work.pos->state != KEYPOS_ON) return engine_error(S_KEYSEQ, 0, nullptr);
    const field_entry &f = eng_task->fields[static_cast<size_t>(key_work.field)];
    small_bytes v;
    // A copy is transformed, so the value held in the key position keeps its stored form.
    v.assign(key_pos_value(), key_pos_value() + f.len);
    key_transform(key_work.field, v.data());
    std::memcpy(value, v.data(), v.size());
    return S_OKAY;
}

namespace {

// The current record and the value of one of its optional keys (-38 for a
// field of another type, -37 for a key that is always stored).
int optkey_enter(int field, DB_TASK_S *task, int dbn, int *fld, slot_image *img, small_bytes *v) {
    // Shared entry of d_keystore and d_keydel. It leaves the index and the slot alone; the image
    // and key value it returns are what the callers then work with.
    int rc = task_enter(dbn, task);
    if (rc != S_OKAY) return rc;
    if ((rc = check_field(field, fld)) != S_OKAY) return rc;
    if ((rc = current_load(img)) != S_OKAY) return rc;
    const field_entry &f = eng_task->fields[static_cast<size_t>(*fld)];
    if (f.rec != img->rec()) return engine_error(S_BADFIELD, 720, "%d", field);
    if (f.key == 'n' || optkey_number(*fld) < 0) return engine_error(S_NOTOPTKEY, 721, "%d", field);
    return key_value(*fld, *img, v);
}

}  // namespace

int d_keystore(int field, DB_TASK_S *task, int dbn) {
    int fld;
    slot_image img;
    small_bytes v;
    int rc = optkey_enter(field, task, dbn, &fld, &img, &v);
    // Storing a key that is already stored succeeds without doing anything.
    if (rc != S_OKAY || key_is_stored(fld, img)) return rc;
    if (eng_task->fields[static_cast<size_t>(fld)].key == 'u') {
        rc = unique_check(fld, v, img.dba);
        if (rc != S_OKAY) return rc == S_DUPLICATE ? engine_error(S_DUPLICATE, 0, nullptr) : rc;
    }
    // The index entry comes first and the bit second, so a failed key_add leaves the record marked
    // as not stored.
    if ((rc = key_add(fld, v.data(), img.dba)) != S_OKAY) return rc;
    optkey_set(&img, fld, true);
    return slot_save(img);
}

int d_keydel(int field, DB_TASK_S *task, int dbn) {
    int fld;
    slot_image img;
    small_bytes v;
    int rc = optkey_enter(field, task, dbn, &fld, &img, &v);
    if (rc != S_OKAY) return rc;
    // Unlike a repeated d_keystore, removing a key that is not stored is reported to the caller.
    if (!key_is_stored(fld, img)) return engine_error(S_NOTFOUND, 0, nullptr);
    rc = key_remove(fld, v.data(), img.dba);
    // An entry missing from the index is accepted, and the bit is still cleared so that the record
    // agrees with the index again.
    if (rc != S_OKAY && rc != S_NOTFOUND) return rc;
    optkey_set(&img, fld, false);
    return slot_save(img);
}

int d_keysetcur(DB_TASK_S *task, int dbn) {
    int rc = task_enter(dbn, task);
    if (rc != S_OKAY) return rc;
    slot_image img;
    if ((rc = current_load(&img)) != S_OKAY) return rc;
    for (int k = key_first(img.rec()); k >= 0; k = key_next(img.rec(), k)) {
        if (!key_is_stored(k, img)) continue;
        small_bytes v;
        if ((rc = key_value(k, img, &v)) != S_OKAY) return rc;
        if ((rc = key_select(k)) != S_OKAY) return rc;
        // The record's address is passed along with the value, so that among equal values the
        // position lands on the entry of this record.
        rc = key_locate(v.data(), img.dba, nullptr);
        if (rc != S_OKAY && rc != S_NOTFOUND) return rc;
    }
    // A key that was not found is accepted in the loop but may have left its status behind, so it
    // is reset here.
    engine_status = S_OKAY;
    return S_OKAY;
}

// ---------------------------------------------------------------- currency save

namespace {

// The first word of a currency buffer: the number of sets it holds, with the
// two timestamp kinds in its top bits (they change the buffer's length too).
DB_ADDR currency_shape(const engine_task *t) {
    // Three open sets with record timestamps on give 0x40000003. Comparing this one word tells
    // d_wrcurr whether a buffer fits.
    DB_ADDR shape = static_cast<DB_ADDR>(t->sets.size());
    if (t->rec_timestamps) shape |= 0x40000000u;
    if (t->set_timestamps) shape |= 0x80000000u;
    return shape;
}

}  // namespace

int d_rdcurr(DB_ADDR **buffer, int *size, DB_TASK_S *task, int dbn) {
    int rc = task_enter(dbn, task);
    if (rc != S_OKAY) return rc;
    engine_task *t = eng_task;
    size_t sets = t->sets.size();
    // One word for the shape, one for the current record, and an owner and a member per set. Three
    // sets need 8 words; record timestamps add 7 and set timestamps 3, which makes 18 with both.
    size_t words = 1 + 1 + 2 * sets;
    if (t->rec_timestamps) words += 1 + 2 * sets;
    if (t->set_timestamps) words += sets;
    // The buffer passes to the caller, and d_wrcurr frees it.
    DB_ADDR *b = static_cast<DB_ADDR *>(std::malloc(words * sizeof(DB_ADDR)));
    if (b == nullptr) return engine_error(S_NOMEMORY, 724, nullptr);
    size_t i = 0;
    b[i++] = currency_shape(t);
    b[i++] = t->curr_rec;
    for (size_t s = 0; s < sets; ++s) b[i++] = t->curr_own[s];
    for (size_t s = 0; s < sets; ++s) b[i++] = t->curr_mem[s];
    if (t->rec_timestamps) {
        b[i++] = t->cr_time;
        // The timestamp tables may be shorter than the set table; missing entries are saved as 0
        // so that the layout stays fixed.
        for (size_t s = 0; s < sets; ++s) b[i++] = s < t->co_time.size() ? t->co_time[s] : 0;
        for (size_t s = 0; s < sets; ++s) b[i++] = s < t->cm_time.size() ? t->cm_time[s] : 0;
    }
    if (t->set_timestamps)
        for (size_t s = 0; s < sets; ++s) b[i++] = s < t->cs_time.size() ? t->cs_time[s] : 0;
    *buffer = b;
    *size = static_cast<int>(words * sizeof(DB_ADDR));
    return S_OKAY;
}

int d_wrcurr(DB_ADDR *buffer, DB_TASK_S *task, int dbn) {
    int rc = task_enter(dbn, task);
    if (rc != S_OKAY) {
        // The buffer is consumed on failure as well as on success, so the caller must not use or
        // free it after this call.
        std::free(buffer);
        return rc;
    }
    engine_task *t = eng_task;
    if (buffer == nullptr) return engine_error(S_INVPTR, 725, nullptr);
    size_t sets = t->sets.size();
    // A buffer saved while other databases were open does not fit these tables.
    if (buffer[0] != currency_shape(t)) {
        // The word is copied because the message needs it after the buffer is freed.
        unsigned saved = buffer[0];
        std::free(buffer);
        return engine_error(S_INVPTR, 726, "currency saved for %u sets (0x%08x), %zu open", saved & 0x3FFFFFFFu,
                            saved, sets);
    }
    // Reading starts after the shape word and must follow the exact order in which d_rdcurr wrote;
    // a change to one needs the same change in the other.
    size_t i = 1;
    t->curr_rec = buffer[i++];
    for (size_t s = 0; s < sets; ++s) t->curr_own[s] = buffer[i++];
    for (size_t s = 0; s < sets; ++s) t->curr_mem[s] = buffer[i++];
    if (t->rec_timestamps) {
        t->cr_time = buffer[i++];
        // The tables may still be shorter than the number of sets, so they are sized before being
        // filled by index.
        t->co_time.resize(sets);
        t->cm_time.resize(sets);
        for (size_t s = 0; s < sets; ++s) t->co_time[s] = buffer[i++];
        for (size_t s = 0; s < sets; ++s) t->cm_time[s] = buffer[i++];
    }
    if (t->set_timestamps) {
        t->cs_time.resize(sets);
        for (size_t s = 0; s < sets; ++s) t->cs_time[s] = buffer[i++];
    }
    std::free(buffer);
    return S_OKAY;
}

// ---------------------------------------------------------------- lock bit and lock state

namespace {

// op is 1 to set the bit, -1 to clear it and 0 to test it. A test gives its answer as the status,
// S_LOCKED or S_UNLOCKED, and not S_OKAY.
int rlb(int op) {
    // The bit is read and written through the cache, like every other byte of
    // the slot: inside a transaction the file may not hold the record yet.
    slot_image img;
    int rc = current_load(&img);
    if (rc != S_OKAY) return rc;
    // The id is read raw, since rid() would strip the very bit that is wanted here.
    int16_t id = get_le16(img.bytes.data());
    bool set = (id & RLBMASK) != 0;
    if (op == 0) return engine_error(set ? S_LOCKED : S_UNLOCKED, 0, nullptr);
    int16_t nid = static_cast<int16_t>(op > 0 ? (id | RLBMASK) : (id & ~RLBMASK));
    // A bit that already has the wanted state causes no write. Neither does a change renew the
    // update timestamp.
    if (nid == id) return S_OKAY;
    put_le16(img.bytes.data(), nid);
    return slot_save(img);
}

}  // namespace

int d_rlbset(DB_TASK_S *task, int dbn) {
    int rc = task_enter(dbn, task);
    return rc != S_OKAY ? rc : rlb(1);
}

int d_rlbclr(DB_TASK_S *task, int dbn) {
    int rc = task_enter(dbn, task);
    return rc != S_OKAY ? rc : rlb(-1);
}

int d_rlbtst(DB_TASK_S *task, int dbn) {
    int rc = task_enter(dbn, task);
    return rc != S_OKAY ? rc : rlb(0);
}

int d_reclockstat(int rectype, char *status, DB_TASK_S *task, int dbn) {
    int rc = task_enter(dbn, task);
    int rec = -1;
    if (rc != S_OKAY || (rc = check_record(rectype, &rec)) != S_OKAY) return rc;
    // The letter is 'f' unless open_state is 1, then 's' for a static record type, and otherwise
    // whatever lock_letter_of reports for the record.
    const engine_task *t = eng_task;
    *status = t->open_state != 1 ? 'f' : (t->records[static_cast<size_t>(rec)].flags & REC_STATIC) ? 's' : lock_letter_of(0, rec);
    return S_OKAY;
}

int d_setlockstat(int set, char *status, DB_TASK_S *task, int dbn) {
    int rc = task_enter(dbn, task);
    int idx = -1;
    // Same order as in d_reclockstat, but without a static case for sets.
    if (rc != S_OKAY || (rc = check_set(set, &idx)) != S_OKAY) return rc;
    *status = eng_task->open_state != 1 ? 'f' : lock_letter_of(1, idx);
    return S_OKAY;
}

int d_keylockstat(int field, char *status, DB_TASK_S *task, int dbn) {
    int rc = task_enter(dbn, task);
    int fld;
    if (rc != S_OKAY || (rc = check_field(field, &fld)) != S_OKAY) return rc;
    const field_entry &fe = eng_task->fields[static_cast<size_t>(fld)];
    // A plain field has no key file, so it is refused before keyfile is used as an index. Whether
    // a key is static depends on the file that holds the key, not on its record type.
    if (fe.key == 'n') return engine_error(S_NOTKEY, 728, "%d", field);
    *status = eng_task->open_state != 1 ? 'f'
              : (eng_task->files[static_cast<size_t>(fe.keyfile)].flags & FILE_STATIC) ? 's' : lock_letter_of(2, fe.keyno);
    return S_OKAY;
}

int d_locktimeout(int seconds, DB_TASK_S *task, int dbn) {
    int rc = task_enter(dbn, task);
    if (rc != S_OKAY) return rc;
    // In other open states the call succeeds without storing the value or passing it on.
    if (eng_task->open_state != 1) return S_OKAY;
    // The task keeps the new value even if lm_set_timeout then returns an error.
    eng_task->lock_timeout = seconds;
    return lm_set_timeout(seconds);
}
