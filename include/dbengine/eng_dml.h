/* Helpers shared by the record, set, key and currency operations. Internal to
   the engine. Addresses are relative to the database in use; record, set and
   field arguments are merged indexes. */
#ifndef DBENGINE_ENG_DML_H
#define DBENGINE_ENG_DML_H

#include <cstdint>
#include <cstring>
#include <vector>

#include "dbengine/eng_core.h"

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
/* Writes a slot image back (marks its page changed). */
int slot_save(const slot_image &img);

/* Loads the current record: -7 without one, 6 when it is deleted. */
int current_load(slot_image *img);

/* The member entry of a record type in a set, or -1. */
int member_of(int set, int rec);
/* Owner and neighbours of a member pointer; the set pointer of an owner. */
struct member_ptr {
    DB_ADDR owner = 0, prev = 0, next = 0;
};
struct set_ptr {
    int32_t count = 0;
    DB_ADDR first = 0, last = 0;
    uint32_t ts = 0;
};
member_ptr member_get(const slot_image &img, int mem);
void member_put(slot_image *img, int mem, const member_ptr &p);
set_ptr setptr_get(const slot_image &img, int set);
void setptr_put(slot_image *img, int set, const set_ptr &p);

/* Makes a record current, with its update timestamp in the currency. */
void make_current(DB_ADDR dba, const slot_image *img);
/* Takes the next value of a data file's timestamp counter. */
int timestamp_next(int file, uint32_t *ts);

/* Connects mem to owner in set (order of the set; 'n' after cur_member) and
   disconnects it again; both keep the currency of the set as it was. */
int set_link(int set, DB_ADDR owner, DB_ADDR mem, DB_ADDR cur_member);
int set_unlink(int set, DB_ADDR mem, DB_ADDR *next);

/* Moves a record to its place in every sorted set of the given field's sets
   in which it is connected. */
int set_resort(DB_ADDR dba, int field);

/* Key value of a key field of a record image (compound keys built, index order). */
int key_value(int field, const slot_image &img, small_bytes *value);
/* True when the key of the field is stored for the record (always-stored or its
   optional bit set). */
bool key_is_stored(int field, const slot_image &img);
/* Optional-key bit of a record image. */
void optkey_set(slot_image *img, int field, bool on);

#endif
