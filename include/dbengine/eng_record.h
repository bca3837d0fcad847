/* Record operations: the current record, creating, reading, writing and
   deleting records, record scans, key calls, the currency save and restore and
   the record lock bit; with the slot helpers the set operations share.
   Addresses are relative to the database in use; record, set and field
   arguments of the helpers are merged indexes. */
#ifndef DBENGINE_ENG_RECORD_H
#define DBENGINE_ENG_RECORD_H

#include <cstdint>
#include <cstring>
#include <vector>

#include "dbengine/dbengine.h"
#include "dbengine/eng_core.h"

/* Current record. */
int d_crset(const DB_ADDR *dba, DB_TASK_S *task, int dbn);
int d_crget(DB_ADDR *dba, DB_TASK_S *task, int dbn);
int d_crtype(int *rectype, DB_TASK_S *task, int dbn);
int d_crread(int field, void *data, DB_TASK_S *task, int dbn);
int d_crwrite(int field, const void *data, DB_TASK_S *task, int dbn);
int d_recread(void *rec, DB_TASK_S *task, int dbn);
int d_recwrite(const void *rec, DB_TASK_S *task, int dbn);
int d_fillnew(int rectype, const void *rec, DB_TASK_S *task, int dbn);
int d_delete(DB_TASK_S *task, int dbn);
int d_disdel(DB_TASK_S *task, int dbn);

/* Record scans. */
int d_recfrst(int rectype, DB_TASK_S *task, int dbn);
int d_recnext(DB_TASK_S *task, int dbn);
int d_recset(int rectype, DB_TASK_S *task, int dbn);

/* Keys. */
int d_keyfind(int field, const void *value, DB_TASK_S *task, int dbn);
int d_keynext(int field, DB_TASK_S *task, int dbn);
int d_keyprev(int field, DB_TASK_S *task, int dbn);
int d_keylast(int field, DB_TASK_S *task, int dbn);
int d_keyread(void *value, DB_TASK_S *task, int dbn);
int d_keystore(int field, DB_TASK_S *task, int dbn);
int d_keydel(int field, DB_TASK_S *task, int dbn);
int d_keysetcur(DB_TASK_S *task, int dbn);

/* Currency save and restore. The buffer starts with the number of sets it was
   made for (the timestamp kinds in use in its top two bits); d_wrcurr refuses
   a buffer made for another set count or other timestamps (-49). */
int d_rdcurr(DB_ADDR **buffer, int *size, DB_TASK_S *task, int dbn);
int d_wrcurr(DB_ADDR *buffer, DB_TASK_S *task, int dbn);

/* Record lock bit and lock state (exclusive mode: trivial). */
int d_rlbset(DB_TASK_S *task, int dbn);
int d_rlbclr(DB_TASK_S *task, int dbn);
int d_rlbtst(DB_TASK_S *task, int dbn);
int d_reclockstat(int rectype, char *status, DB_TASK_S *task, int dbn);
int d_setlockstat(int set, char *status, DB_TASK_S *task, int dbn);
int d_keylockstat(int field, char *status, DB_TASK_S *task, int dbn);
int d_locktimeout(int seconds, DB_TASK_S *task, int dbn);

/* Bytes of a slot or a key value: kept inline up to 512 bytes (every record
   and key of a normal dictionary), on the heap beyond. */
class small_bytes {
public:
    small_bytes() = default;
    small_bytes(const small_bytes &o) { assign(o.data(), o.data() + o.size_); }
    small_bytes &operator=(const small_bytes &o) {
        if (this != &o) assign(o.data(), o.data() + o.size_);
        return *this;
    }
    void assign(const char *first, const char *last) {
        resize(static_cast<size_t>(last - first));
        if (size_ != 0) std::memcpy(data(), first, size_);
    }
    void assign(size_t n, char c) {
        resize(n);
        if (n != 0) std::memset(data(), c, n);
    }
    char *data() { return heap_.empty() ? inline_ : heap_.data(); }
    const char *data() const { return heap_.empty() ? inline_ : heap_.data(); }
    size_t size() const { return size_; }
    char &operator[](size_t i) { return data()[i]; }
    char operator[](size_t i) const { return data()[i]; }
    bool operator==(const small_bytes &o) const { return size_ == o.size_ && std::memcmp(data(), o.data(), size_) == 0; }
    bool operator!=(const small_bytes &o) const { return !(*this == o); }

private:
    void resize(size_t n) {
        if (n > sizeof inline_) {
            heap_.resize(n);
        } else {
            heap_.clear();
        }
        size_ = n;
    }
    char inline_[512];
    std::vector<char> heap_;
    size_t size_ = 0;
};

/* A copy of a record slot (the file's slot size), read and written whole. */
struct slot_image {
    DB_ADDR dba = 0;
    int file = -1;            /* merged file index */
    small_bytes bytes;
    int16_t rid() const;      /* record id with the lock bit masked (negative: deleted) */
    int rec() const;          /* merged record index, -1 for a deleted slot */
};

/* Reads a slot; -6 for a bad address. */
int slot_load(DB_ADDR dba, slot_image *img);
/* A slot in place in the page cache, for reading only: the same checks and
   page lookup as slot_load without the copy. The pointer holds until the
   next page is fetched. */
struct slot_view {
    DB_ADDR dba = 0;
    int file = -1;            /* merged file index */
    const char *bytes = nullptr;
    int16_t id = -1;          /* as slot_image::rid(), taken when peeked */
    int rec_index = -1;       /* as slot_image::rec(), taken when peeked */
    int16_t rid() const { return id; }
    int rec() const { return rec_index; }
};
int slot_peek(DB_ADDR dba, slot_view *view);
/* Writes a slot image back (marks its page changed). */
int slot_save(const slot_image &img);

/* Loads the current record: -7 without one, 6 when it is deleted. */
int current_load(slot_image *img);

/* Makes a record current, with its update timestamp in the currency. */
void make_current(DB_ADDR dba, const slot_image *img);
void make_current_view(DB_ADDR dba, const slot_view &view);
/* Takes the next value of a data file's timestamp counter. */
int timestamp_next(int file, uint32_t *ts);

/* Key value of a key field of a record image (compound keys built, index order). */
int key_value(int field, const slot_image &img, small_bytes *value);
/* True when the key of the field is stored for the record (always-stored or its
   optional bit set). */
bool key_is_stored(int field, const slot_image &img);
/* Key fields of a record type in field order: for (f = record_key_first(rec);
   f >= 0; f = record_key_next(rec, f)). */
int record_key_first(int rec);
int record_key_next(int rec, int field);
/* Optional-key number of a field (-1: the key is always stored). */
int field_optkey_number(int field);
/* The bytes a field write puts into the slot (strings stop at their
   terminator, the rest zeroed; anything else copied over the field length). */
void field_value_bytes(int field, const char *value, small_bytes *out);
/* Takes a slot in the data file of record type ri (merged index) for the new
   record image img (slot-size bytes): record id, own address and, for a type
   with timestamps, both timestamps are set; the image is not saved. */
int record_slot_take(int ri, slot_image *img);
/* Undoes a creation: removes the always-stored keys of the record before
   failed_at (-1: all of them) and frees its slot. */
void record_create_undo(int ri, const slot_image &img, int failed_at);
/* Optional-key bit of a record image. */
void optkey_set(slot_image *img, int field, bool on);

#endif
