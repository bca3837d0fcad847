// B-tree key files: search, scan, insertion with splits, deletion with merge
// and rotation, compound-key values. Nodes are copied out of the page cache,
// changed in the copy and written back, so no cached page is held across calls.
#include "dbengine/eng_key.h"

#include <cstring>
#include <vector>

#include "dbengine/eng_dio.h"
#include "dbengine/eng_error.h"
#include "dbengine/eng_util.h"

key_working key_work;

namespace {

// A node copied out of the cache.
struct node_buf {
    int32_t num = 0;
    std::vector<char> b;
    int count() const { return get_le16(b.data() + NODE_COUNT_OFFSET); }
    void set_count(int c) { put_le16(b.data() + NODE_COUNT_OFFSET, c); }
    char *slot(int i) { return b.data() + NODE_SLOTS_OFFSET + i * key_work.slot_size; }
    const char *slot(int i) const { return b.data() + NODE_SLOTS_OFFSET + i * key_work.slot_size; }
    // Child pointer at index i; i == count() is the final pointer.
    int32_t child(int i) const { return get_le32(slot(i)); }
    void set_child(int i, int32_t c) { put_le32(slot(i), static_cast<uint32_t>(c)); }
};

// A node read in place in the cache: valid until the next page-cache call.
// Changed only after node_change (then it is writable).
struct node_view {
    int32_t num = 0;
    char *b = nullptr;
    int count() const { return get_le16(b + NODE_COUNT_OFFSET); }
    void set_count(int c) { put_le16(b + NODE_COUNT_OFFSET, c); }
    char *slot(int i) const { return b + NODE_SLOTS_OFFSET + i * key_work.slot_size; }
    int32_t child(int i) const { return get_le32(slot(i)); }
    void set_child(int i, int32_t c) { put_le32(slot(i), static_cast<uint32_t>(c)); }
};

// Slot: child pointer, key number, value, address.
const int kSlotValue = 6;
int slot_keyno(const char *s) { return get_le16(s + 4); }
const char *slot_value(const char *s) { return s + kSlotValue; }
DB_ADDR slot_dba(const char *s) { return get_le32u(s + kSlotValue + key_work.key_len); }

db_entry *db_of_field(int field) {
    for (db_entry &db : eng_task->dbs)
        if (field >= db.fld_off && field < db.fld_off + db.fld_count) return &db;
    return nullptr;
}

// Asks for the lines of a node that a search reads: all of them for a node
// of up to 1 KiB, else the count and the first probes of a binary search.
// A search then waits for memory once per node, not once per probe.
void node_prefetch(const char *p) {
    int L = key_work.slot_size, N = key_work.max_slots;
    int end = NODE_SLOTS_OFFSET + N * L + 4;
    if (end <= 1024) {
        for (int o = 0; o < end; o += 64) __builtin_prefetch(p + o);
        return;
    }
    __builtin_prefetch(p);
    for (int q = 1; q < 4; ++q) __builtin_prefetch(p + NODE_SLOTS_OFFSET + (N * q / 4) * L);
}

// Looks at node num in the cache; its count must lie in 0..N, and 0 only in
// the root.
int node_peek(int32_t num, node_view *n, bool allow_empty) {
    char *p = nullptr;
    int rc = dio_node_get(num, &p, false);
    if (rc != S_OKAY) return rc;
    node_prefetch(p);
    int c = get_le16(p + NODE_COUNT_OFFSET);
    if (c < 0 || c > key_work.max_slots || (c == 0 && !allow_empty))
        return engine_error(S_KEYERR, 401, "node %d count %d", num, c);
    n->num = num;
    n->b = p;
    return S_OKAY;
}

int node_write(const node_buf &n) {
    char *p = nullptr;
    int rc = dio_node_get(n.num, &p, false);
    if (rc != S_OKAY) return rc;
    // A node that came out as it was needs no write (nor a place in the log).
    if (std::memcmp(p + 4, n.b.data() + 4, n.b.size() - 4) == 0) return S_OKAY;
    std::memcpy(p + 4, n.b.data() + 4, n.b.size() - 4);
    return dio_node_touch(n.num);
}

// Marks node num changed before the caller changes it in place (a change
// that would fail its lock check leaves the page as it was); n then points at
// the cached page again.
int node_change(int32_t num, node_view *n) {
    int rc = dio_node_touch(num);
    if (rc != S_OKAY) return rc;
    char *p = nullptr;
    if ((rc = dio_node_get(num, &p, false)) != S_OKAY) return rc;
    n->b = p;
    return S_OKAY;
}

// Compares two values of the working key as field_compare does.
int key_compare(const char *a, const char *b) {
    if (key_work.word_count < 0) return field_compare(key_work.field, a, b);
    for (int i = 0; i < key_work.word_count; ++i) {
        int off = key_work.word_off[i];
        if (key_work.word_unsigned[i]) {
            uint32_t x = get_le32u(a + off), y = get_le32u(b + off);
            if (x != y) return x < y ? -1 : 1;
        } else {
            int32_t x = get_le32(a + off), y = get_le32(b + off);
            if (x != y) return x < y ? -1 : 1;
        }
    }
    return 0;
}

// Appends the 32-bit numbers of an 'i' or 'l' field at off to the working
// key's word list; false when the field is of another kind or too many.
bool add_words(const field_entry &f, int off) {
    if (f.type != 'i' && f.type != 'l') return false;
    long long n = 1;
    for (int d = 0; d < 3; ++d)
        if (f.dim[d] > 0) n *= f.dim[d];
    if (n * 4 > f.len || key_work.word_count + n > KEY_WORDS_MAX) return false;
    for (long long e = 0; e < n; ++e) {
        key_work.word_off[key_work.word_count] = static_cast<int16_t>(off + 4 * e);
        key_work.word_unsigned[key_work.word_count] = (f.flags & FLD_UNSIGNED) != 0;
        ++key_work.word_count;
    }
    return true;
}

// Finds whether the working key compares as a list of 32-bit numbers: a
// number field, or a compound key made only of number fields.
void plan_words(int field) {
    const std::vector<field_entry> &fields = eng_task->fields;
    const std::vector<key_entry> &keys = eng_task->keys;
    const field_entry &f = fields[static_cast<size_t>(field)];
    key_work.word_count = 0;
    bool ok = true;
    if (f.type == 'k') {
        for (size_t k = static_cast<size_t>(f.ptr < 0 ? 0 : f.ptr); ok && k < keys.size() && keys[k].key == field; ++k) {
            int off = keys[k].ptr;
            int comp = keys[k].field;
            // Comparison stops at a component out of range: so does the list.
            if (comp < 0 || static_cast<size_t>(comp) >= fields.size()) break;
            const field_entry &cf = fields[static_cast<size_t>(comp)];
            if (off < 0 || off + cf.len > f.len) break;
            ok = add_words(cf, off);
        }
    } else {
        ok = add_words(f, 0);
    }
    if (!ok) key_work.word_count = -1;
}

// The compare plans of the keys selected, by field: a lookup that goes
// through several keys in turn (an object by its id, then its version by
// number) plans each once. Made anew (forgotten) with a task's key tables,
// as many as its fields; a field past them is planned at every selection.
struct key_plan {
    const void *task = nullptr;
    int field = -1;
    int word_count = -1;
    int16_t word_off[KEY_WORDS_MAX] = {};
    bool word_unsigned[KEY_WORDS_MAX] = {};
};
std::vector<key_plan> plans;

// Makes key_work's plan that of field (of task t), planned once.
void use_plan(const void *t, int field) {
    const size_t at = static_cast<size_t>(field);
    if (at >= plans.size()) {
        plan_words(field);
        return;
    }
    key_plan &p = plans[at];
    if (p.task != t || p.field != field) {
        plan_words(field);
        p.task = t;
        p.field = field;
        p.word_count = key_work.word_count;
        std::memcpy(p.word_off, key_work.word_off, sizeof p.word_off);
        std::memcpy(p.word_unsigned, key_work.word_unsigned, sizeof p.word_unsigned);
        return;
    }
    key_work.word_count = p.word_count;
    std::memcpy(key_work.word_off, p.word_off, sizeof p.word_off);
    std::memcpy(key_work.word_unsigned, p.word_unsigned, sizeof p.word_unsigned);
}

// Room for fields plans, none made yet.
void forget_plans(size_t fields) {
    for (key_plan &p : plans) p.task = nullptr;
    if (plans.size() < fields) plans.resize(fields);
}

// A search target, worked out once per search: for a key of 32-bit numbers
// each number with its sign bit flipped when signed, so that every number
// compares as unsigned and no slot compare looks at the key's plan.
struct search_key {
    int keyno = 0;
    const char *value = nullptr;
    DB_ADDR dba = 0;
    int words = -1;
    uint32_t w[KEY_WORDS_MAX] = {};
    uint32_t flip[KEY_WORDS_MAX] = {};
    int off[KEY_WORDS_MAX] = {};
};

void search_key_make(search_key *k, const char *value, DB_ADDR dba) {
    k->keyno = key_work.keyno;
    k->value = value;
    k->dba = dba;
    k->words = key_work.word_count;
    for (int i = 0; i < k->words; ++i) {
        k->off[i] = kSlotValue + key_work.word_off[i];
        k->flip[i] = key_work.word_unsigned[i] ? 0u : 0x80000000u;
        k->w[i] = get_le32u(value + key_work.word_off[i]) ^ k->flip[i];
    }
}

// Target against a slot: below 0 when the target sorts first.
int compare_target(const search_key &k, const char *s) {
    int n = slot_keyno(s);
    if (k.keyno != n) return k.keyno < n ? -1 : 1;
    if (k.words >= 0) {
        for (int i = 0; i < k.words; ++i) {
            uint32_t y = get_le32u(s + k.off[i]) ^ k.flip[i];
            if (k.w[i] != y) return k.w[i] < y ? -1 : 1;
        }
    } else {
        int c = field_compare(key_work.field, k.value, slot_value(s));
        if (c != 0) return c;
    }
    if (k.dba != 0) return dba_compare(k.dba, slot_dba(s));
    return 0;
}

bool same_key(const char *a, const char *b) {
    return slot_keyno(a) == slot_keyno(b) && key_compare(slot_value(a), slot_value(b)) == 0;
}

// Binary search of one node. Status 0 equal, 2 not; *idx the slot index,
// *child the child to follow.
template <typename Node>
int node_search(const Node &n, const search_key &key, int *idx, int32_t *child) {
    int c = n.count();
    if (c == 0) return engine_error(S_KEYERR, 402, "empty node %d", n.num);
    int lo = 0, hi = c - 1, mid = 0, cmp = 1;
    while (lo <= hi) {
        mid = (lo + hi) / 2;
        cmp = compare_target(key, n.slot(mid));
        if (cmp < 0)
            hi = mid - 1;
        else if (cmp > 0)
            lo = mid + 1;
        else
            break;
    }
    int status;
    if (cmp == 0) {
        if (mid != 0 && !key_work.unique && key.dba == 0)
            while (mid > 0 && same_key(n.slot(mid - 1), n.slot(mid))) --mid;
        *idx = mid;
        status = S_OKAY;
    } else {
        *idx = lo;
        status = S_NOTFOUND;
    }
    *child = n.child(*idx);
    if (*child == 0 || *child < -1) return engine_error(S_KEYERR, 403, "node %d child %d", n.num, *child);
    return status;
}

void save_position(key_position *pos, const char *s) {
    std::memcpy(pos->value.data(), slot_value(s), static_cast<size_t>(key_work.key_len));
    pos->dba = slot_dba(s);
}

int locate(const char *value, DB_ADDR dba, DB_ADDR *found) {
    key_position *pos = key_work.pos;
    int level = 0;
    int32_t num = 1;
    int found_level = -1;
    // Scratch buffers reused across calls (the engine runs one call at a time).
    static std::vector<char> saved;
    node_view n;
    saved.resize(static_cast<size_t>(key_work.slot_size));
    search_key key;
    search_key_make(&key, value, dba);
    int idx = 0;
    for (;;) {
        if (level >= pos->capacity) {
            pos->state = KEYPOS_NONE;
            return engine_error(S_KEYERR, 405, "path too deep");
        }
        int rc = node_peek(num, &n, level == 0);
        if (rc != S_OKAY) {
            pos->state = KEYPOS_NONE;
            return rc;
        }
        if (n.count() == 0) {
            if (n.child(0) != -1) {
                pos->state = KEYPOS_NONE;
                return engine_error(S_KEYERR, 406, "empty root with a child");
            }
            pos->state = KEYPOS_END;
            pos->level = 0;
            pos->path_node[0] = 1;
            pos->path_slot[0] = 0;
            return S_NOTFOUND;
        }
        int32_t child;
        rc = node_search(n, key, &idx, &child);
        if (rc < 0) {
            pos->state = KEYPOS_NONE;
            return rc;
        }
        pos->path_node[static_cast<size_t>(level)] = num;
        pos->path_slot[static_cast<size_t>(level)] = static_cast<int16_t>(idx);
        if (rc == S_OKAY) {
            found_level = level;
            std::memcpy(saved.data(), n.slot(idx), saved.size());
            if (key_work.unique || dba != 0) break;
        }
        if (child == -1) break;
        num = child;
        ++level;
    }
    if (found_level >= 0) {
        pos->level = found_level;
        pos->state = KEYPOS_ON;
        save_position(pos, saved.data());
        if (found != nullptr) *found = pos->dba;
        return S_OKAY;
    }
    // Between entries: the position keeps the searched value and address, so
    // that locating it again after a change lands on the same search point.
    pos->level = level;
    pos->state = KEYPOS_BETWEEN;
    std::memcpy(pos->value.data(), value, static_cast<size_t>(key_work.key_len));
    pos->dba = dba;
    return S_NOTFOUND;
}

// Takes the entry at idx of n if it belongs to the working key.
template <typename Node>
int settle(key_position *pos, const Node &n, int idx) {
    const char *s = n.slot(idx);
    if (slot_keyno(s) != key_work.keyno) {
        pos->state = KEYPOS_END;
        return S_NOTFOUND;
    }
    pos->state = KEYPOS_ON;
    save_position(pos, s);
    return S_OKAY;
}

int step(bool next) {
    key_position *pos = key_work.pos;
    if (pos->state == KEYPOS_NONE || pos->state == KEYPOS_END) return key_edge(next ? KEY_EDGE_FIRST : KEY_EDGE_LAST);
    if (pos->state == KEYPOS_RELOCATE) {
        // locate sets the position's value: search with a copy of it.
        static std::vector<char> v;
        v = pos->value;
        int rc = locate(v.data(), pos->dba, nullptr);
        if (rc < 0) return rc;
        if (pos->state == KEYPOS_END) return S_NOTFOUND;
    }
    int level = pos->level;
    node_view n;
    int rc = node_peek(pos->path_node[static_cast<size_t>(level)], &n, level == 0);
    if (rc != S_OKAY) return rc;
    int idx = pos->path_slot[static_cast<size_t>(level)];
    if (pos->state == KEYPOS_ON && next) ++idx;
    if (idx < 0 || idx > n.count()) return engine_error(S_KEYERR, 407, "bad position");
    int32_t child = n.child(idx);
    if (child == 0 || child < -1) return engine_error(S_KEYERR, 408, "node %d child %d", n.num, child);
    if (child == -1) {
        if (!next) --idx;
        for (;;) {
            int c = n.count();
            bool outside = next ? idx >= c : idx < 0;
            if (!outside) break;
            if (level == 0) {
                pos->state = KEYPOS_END;
                return S_NOTFOUND;
            }
            --level;
            rc = node_peek(pos->path_node[static_cast<size_t>(level)], &n, level == 0);
            if (rc != S_OKAY) return rc;
            idx = pos->path_slot[static_cast<size_t>(level)];
            if (!next) --idx;
            if (idx > n.count()) return engine_error(S_KEYERR, 409, "bad path");
        }
        pos->level = level;
        pos->path_slot[static_cast<size_t>(level)] = static_cast<int16_t>(idx);
        return settle(pos, n, idx);
    }
    // Descend to the leaf next to the entry.
    pos->path_slot[static_cast<size_t>(level)] = static_cast<int16_t>(idx);
    int32_t num = child;
    for (;;) {
        ++level;
        if (level >= pos->capacity) return engine_error(S_KEYERR, 410, "path too deep");
        rc = node_peek(num, &n, false);
        if (rc != S_OKAY) return rc;
        int c = n.count();
        int i = next ? 0 : c;
        int32_t ch = n.child(i);
        if (ch == 0 || ch < -1) return engine_error(S_KEYERR, 411, "node %d child %d", n.num, ch);
        pos->path_node[static_cast<size_t>(level)] = num;
        if (ch == -1) {
            if (!next) i = c - 1;
            pos->path_slot[static_cast<size_t>(level)] = static_cast<int16_t>(i);
            pos->level = level;
            return settle(pos, n, i);
        }
        pos->path_slot[static_cast<size_t>(level)] = static_cast<int16_t>(i);
        num = ch;
    }
}

// The entries of a decoded node (each the slot's bytes after its child
// pointer), one after another in one buffer: a node reused keeps its room.
class entry_list {
public:
    void reset(size_t width) {
        w_ = width;
        n_ = 0;
    }
    size_t size() const { return n_; }
    char *at(size_t i) { return b_.data() + i * w_; }
    const char *at(size_t i) const { return b_.data() + i * w_; }
    void set(size_t i, const char *e) { std::memcpy(at(i), e, w_); }
    void resize(size_t n) {
        if (b_.size() < n * w_) b_.resize(n * w_);
        n_ = n;
    }
    void insert(size_t i, const char *e) {
        resize(n_ + 1);
        if (i + 1 < n_) std::memmove(at(i + 1), at(i), (n_ - 1 - i) * w_);
        set(i, e);
    }
    void push_back(const char *e) { insert(n_, e); }
    void erase(size_t i) {
        if (i + 1 < n_) std::memmove(at(i), at(i + 1), (n_ - 1 - i) * w_);
        --n_;
    }
    void pop_back() { --n_; }
    // Entries from..to-1 of another list appended.
    void append(const entry_list &o, size_t from, size_t to) {
        size_t old = n_;
        resize(n_ + (to - from));
        if (to > from) std::memcpy(at(old), o.at(from), (to - from) * w_);
    }
    void assign(const entry_list &o, size_t from, size_t to) {
        w_ = o.w_;
        n_ = 0;
        append(o, from, to);
    }

private:
    std::vector<char> b_;
    size_t w_ = 0, n_ = 0;
};

// A node decoded for changes: its entries and count + 1 child pointers.
struct dnode {
    int32_t num = 0;
    entry_list ent;
    std::vector<int32_t> kid;
};

template <typename Node>
void decode(const Node &n, dnode *d) {
    int c = n.count();
    int L = key_work.slot_size;
    d->num = n.num;
    d->ent.reset(static_cast<size_t>(L - 4));
    d->ent.resize(static_cast<size_t>(c));
    d->kid.resize(static_cast<size_t>(c) + 1);
    for (int i = 0; i < c; ++i) {
        d->kid[static_cast<size_t>(i)] = n.child(i);
        d->ent.set(static_cast<size_t>(i), n.slot(i) + 4);
    }
    d->kid[static_cast<size_t>(c)] = n.child(c);
}

int store(const dnode &d) {
    int P = eng_task->files[static_cast<size_t>(key_work.keyfile)].page_size;
    int L = key_work.slot_size;
    if (NODE_SLOTS_OFFSET + static_cast<int>(d.ent.size()) * L + 4 > P || d.kid.size() != d.ent.size() + 1)
        return engine_error(S_KEYERR, 420, "node %d overflow", d.num);
    static node_buf n;
    n.num = d.num;
    n.b.assign(static_cast<size_t>(P), 0);
    n.set_count(static_cast<int>(d.ent.size()));
    for (size_t i = 0; i < d.ent.size(); ++i) {
        n.set_child(static_cast<int>(i), d.kid[i]);
        std::memcpy(n.slot(static_cast<int>(i)) + 4, d.ent.at(i), static_cast<size_t>(L - 4));
    }
    n.set_child(static_cast<int>(d.ent.size()), d.kid.back());
    return node_write(n);
}

int load(int32_t num, dnode *d, bool root) {
    node_view n;
    int rc = node_peek(num, &n, root);
    if (rc != S_OKAY) return rc;
    decode(n, d);
    for (int32_t k : d->kid)
        if (k == 0 || k < -1) return engine_error(S_KEYERR, 421, "node %d child %d", num, k);
    return S_OKAY;
}

int alloc_node(dnode *d) {
    int32_t num = 0;
    int rc = dio_slot_alloc(key_work.keyfile, &num);
    if (rc != S_OKAY) return rc;
    d->num = num;
    d->ent.reset(static_cast<size_t>(key_work.slot_size - 4));
    d->kid.clear();
    return S_OKAY;
}

// Splits path[level], which holds N entries.
int split(std::vector<dnode> &path, int level) {
    dnode &n = path[static_cast<size_t>(level)];
    int half = key_work.half;
    // Scratch reused across calls: nothing reads them after the split one
    // level up begins.
    static std::vector<char> mid;
    static dnode right, left;
    mid.assign(n.ent.at(static_cast<size_t>(half)), n.ent.at(static_cast<size_t>(half)) + key_work.slot_size - 4);
    int32_t mid_child = n.kid[static_cast<size_t>(half)];
    int rc;
    if (level == 0) {
        if ((rc = alloc_node(&left)) != S_OKAY) return rc;
        if ((rc = alloc_node(&right)) != S_OKAY) return rc;
        left.ent.assign(n.ent, 0, static_cast<size_t>(half));
        left.kid.assign(n.kid.begin(), n.kid.begin() + half + 1);
        right.ent.assign(n.ent, static_cast<size_t>(half) + 1, n.ent.size());
        right.kid.assign(n.kid.begin() + half + 1, n.kid.end());
        n.ent.resize(1);
        n.ent.set(0, mid.data());
        n.kid.assign({left.num, right.num});
        if ((rc = store(left)) != S_OKAY) return rc;
        if ((rc = store(right)) != S_OKAY) return rc;
        return store(n);
    }
    if ((rc = alloc_node(&right)) != S_OKAY) return rc;
    right.ent.assign(n.ent, static_cast<size_t>(half) + 1, n.ent.size());
    right.kid.assign(n.kid.begin() + half + 1, n.kid.end());
    n.ent.resize(static_cast<size_t>(half));
    n.kid.resize(static_cast<size_t>(half));
    n.kid.push_back(mid_child);
    if ((rc = store(right)) != S_OKAY) return rc;
    if ((rc = store(n)) != S_OKAY) return rc;
    dnode &parent = path[static_cast<size_t>(level - 1)];
    size_t pidx = static_cast<size_t>(key_work.pos->path_slot[static_cast<size_t>(level - 1)]);
    if (pidx > parent.ent.size() || parent.kid[pidx] != n.num)
        return engine_error(S_KEYERR, 422, "node %d not a child of %d", n.num, parent.num);
    parent.ent.insert(pidx, mid.data());
    parent.kid.insert(parent.kid.begin() + static_cast<long>(pidx) + 1, right.num);
    if (static_cast<int>(parent.ent.size()) >= key_work.max_slots) return split(path, level - 1);
    return store(parent);
}

// Reads the nodes of the working position's path from the root to `level`.
int read_path(std::vector<dnode> &path, int level) {
    path.resize(static_cast<size_t>(level) + 1);
    for (int l = 0; l <= level; ++l) {
        int rc = load(key_work.pos->path_node[static_cast<size_t>(l)], &path[static_cast<size_t>(l)], l == 0);
        if (rc != S_OKAY) return rc;
        if (l > 0) {
            size_t pidx = static_cast<size_t>(key_work.pos->path_slot[static_cast<size_t>(l - 1)]);
            const dnode &p = path[static_cast<size_t>(l - 1)];
            if (pidx >= p.kid.size() || p.kid[pidx] != path[static_cast<size_t>(l)].num)
                return engine_error(S_KEYERR, 423, "broken path");
        }
    }
    return S_OKAY;
}

// After a removal: merges or rotates while a node other than the root is below half.
int rebalance(std::vector<dnode> &path, int level) {
    int N = key_work.max_slots, half = key_work.half;
    key_position *pos = key_work.pos;
    int rc;
    while (level > 0 && static_cast<int>(path[static_cast<size_t>(level)].ent.size()) < half) {
        dnode &parent = path[static_cast<size_t>(level - 1)];
        dnode &node = path[static_cast<size_t>(level)];
        size_t pidx = static_cast<size_t>(pos->path_slot[static_cast<size_t>(level - 1)]);
        bool node_left = pidx < parent.ent.size();
        size_t sep = node_left ? pidx : pidx - 1;
        static dnode sib;  // scratch reused across calls
        if ((rc = load(parent.kid[node_left ? pidx + 1 : pidx - 1], &sib, false)) != S_OKAY) return rc;
        dnode &left = node_left ? node : sib;
        dnode &right = node_left ? sib : node;
        int A = static_cast<int>(left.ent.size()), W = static_cast<int>(right.ent.size());
        if (W + A + 1 < N) {
            if (level - 1 == 0 && parent.ent.size() == 1) {
                // The root takes both children: the tree loses a level.
                dnode root;
                root.num = parent.num;
                root.ent.assign(left.ent, 0, left.ent.size());
                root.ent.push_back(parent.ent.at(0));
                root.ent.append(right.ent, 0, right.ent.size());
                root.kid = left.kid;
                root.kid.insert(root.kid.end(), right.kid.begin(), right.kid.end());
                if ((rc = store(root)) != S_OKAY) return rc;
                if ((rc = dio_slot_free(key_work.keyfile, left.num)) != S_OKAY) return rc;
                return dio_slot_free(key_work.keyfile, right.num);
            }
            left.ent.push_back(parent.ent.at(sep));
            left.ent.append(right.ent, 0, right.ent.size());
            left.kid.insert(left.kid.end(), right.kid.begin(), right.kid.end());
            int32_t gone = right.num;
            parent.ent.erase(sep);
            parent.kid.erase(parent.kid.begin() + static_cast<long>(sep) + 1);
            if ((rc = store(left)) != S_OKAY) return rc;
            if ((rc = dio_slot_free(key_work.keyfile, gone)) != S_OKAY) return rc;
            if ((rc = store(parent)) != S_OKAY) return rc;
            // The parent is examined in turn; its path index names the merged node.
            pos->path_slot[static_cast<size_t>(level - 1)] = static_cast<int16_t>(sep);
            --level;
            continue;
        }
        if (A + 1 < W) {
            left.ent.push_back(parent.ent.at(sep));
            left.kid.push_back(right.kid.front());
            parent.ent.set(sep, right.ent.at(0));
            right.ent.erase(0);
            right.kid.erase(right.kid.begin());
        } else if (W + 1 < A) {
            right.ent.insert(0, parent.ent.at(sep));
            right.kid.insert(right.kid.begin(), left.kid.back());
            parent.ent.set(sep, left.ent.at(left.ent.size() - 1));
            left.ent.pop_back();
            left.kid.pop_back();
        } else {
            break;
        }
        if ((rc = store(left)) != S_OKAY) return rc;
        if ((rc = store(right)) != S_OKAY) return rc;
        return store(parent);
    }
    return S_OKAY;
}

// Entry image after the child pointer: key number, value (plain character
// keys copied as strings, the rest zero), address.
void fill_entry(std::vector<char> *e, const void *value, DB_ADDR dba) {
    const field_entry &f = eng_task->fields[static_cast<size_t>(key_work.field)];
    e->assign(static_cast<size_t>(key_work.slot_size - 4), 0);
    put_le16(e->data(), key_work.keyno);
    if (f.type == 'c' && f.dim[1] == 0) {
        const char *v = static_cast<const char *>(value);
        size_t n = strnlen(v, static_cast<size_t>(key_work.key_len));
        std::memcpy(e->data() + 2, v, n);
    } else {
        std::memcpy(e->data() + 2, value, static_cast<size_t>(key_work.key_len));
    }
    put_le32(e->data() + 2 + key_work.key_len, dba);
}

void set_relocate(key_position *pos, const char *value, DB_ADDR dba) {
    std::memcpy(pos->value.data(), value, static_cast<size_t>(key_work.key_len));
    pos->dba = dba;
    pos->state = KEYPOS_RELOCATE;
}

}  // namespace

int key_select(int field) {
    engine_task *t = eng_task;
    if (field < 0 || static_cast<size_t>(field) >= t->fields.size()) return engine_error(S_INVFLD, 430, "%d", field);
    const field_entry &f = t->fields[static_cast<size_t>(field)];
    if (f.key == 'n') return engine_error(S_NOTKEY, 431, nullptr);
    db_entry *db = db_of_field(field);
    if (db == nullptr || f.keyno < 0 || static_cast<size_t>(f.keyno) >= t->keypos.size())
        return engine_error(S_SYSERR, 432, "key %d", field);
    const file_entry &kf = t->files[static_cast<size_t>(f.keyfile)];
    // The compare plan of the field selected last is still good while its
    // task and dictionary are (opening or closing a database forgets it).
    bool same_plan = key_work.plan_task == t && key_work.field == field;
    key_work.field = field;
    key_work.keyno = f.keyno - db->keyno_off;
    key_work.keyfile = f.keyfile;
    key_work.slot_size = kf.slot_size;
    key_work.max_slots = kf.slots;
    key_work.half = kf.slots / 2;
    key_work.key_len = f.len;
    key_work.unique = f.key == 'u';
    key_work.pos = &t->keypos[static_cast<size_t>(f.keyno)];
    key_file_working = f.keyfile;
    if (!same_plan) {
        use_plan(t, field);
        key_work.plan_task = t;
    }
    return S_OKAY;
}

int key_locate(const void *value, DB_ADDR dba, DB_ADDR *found_dba) {
    if (key_work.pos == nullptr) return engine_error(S_NOWORK, 433, nullptr);
    key_file_working = key_work.keyfile;
    return locate(static_cast<const char *>(value), dba, found_dba);
}

int key_step(bool next) {
    if (key_work.pos == nullptr) return engine_error(S_NOWORK, 434, nullptr);
    key_file_working = key_work.keyfile;
    return step(next);
}

int key_edge(int which) {
    key_position *pos = key_work.pos;
    if (pos == nullptr) return engine_error(S_NOWORK, 435, nullptr);
    key_file_working = key_work.keyfile;
    if (which == KEY_EDGE_NONE) {
        pos->state = KEYPOS_NONE;
        return S_OKAY;
    }
    bool first = which == KEY_EDGE_FIRST;
    int32_t num = 1;
    bool have = false;
    static std::vector<char> best;  // scratch reused across calls
    best.resize(static_cast<size_t>(key_work.slot_size));
    for (int level = 0;; ++level) {
        if (level >= pos->capacity) return engine_error(S_KEYERR, 436, "path too deep");
        node_view n;
        int rc = node_peek(num, &n, level == 0);
        if (rc != S_OKAY) return rc;
        int c = n.count();
        if (c == 0) break;
        int idx;
        int32_t child;
        if (first) {
            idx = 0;
            while (idx < c && slot_keyno(n.slot(idx)) < key_work.keyno) ++idx;
            if (idx < c && slot_keyno(n.slot(idx)) == key_work.keyno) {
                have = true;
                std::memcpy(best.data(), n.slot(idx), best.size());
            }
            child = n.child(idx);
        } else {
            idx = c - 1;
            while (idx >= 0 && slot_keyno(n.slot(idx)) > key_work.keyno) --idx;
            if (idx >= 0 && slot_keyno(n.slot(idx)) == key_work.keyno) {
                have = true;
                std::memcpy(best.data(), n.slot(idx), best.size());
            }
            child = n.child(idx + 1);
        }
        if (child == -1) break;
        if (child < 1) return engine_error(S_KEYERR, 437, "node %d child %d", n.num, child);
        num = child;
    }
    if (!have) {
        pos->state = KEYPOS_END;
        return S_NOTFOUND;
    }
    // Position exactly on the edge entry.
    int rc = locate(slot_value(best.data()), slot_dba(best.data()), nullptr);
    if (rc == S_NOTFOUND) return engine_error(S_KEYERR, 438, "edge entry lost");
    return rc;
}

int key_add(int field, const void *value, DB_ADDR dba) {
    int rc = key_select(field);
    if (rc != S_OKAY) return rc;
    static std::vector<char> e;  // scratch reused across calls
    fill_entry(&e, value, dba);
    rc = locate(e.data() + 2, dba, nullptr);
    if (rc == S_OKAY) return engine_error(S_SYSERR, 439, "duplicate key entry");
    if (rc != S_NOTFOUND) return rc;
    key_position *pos = key_work.pos;
    int level = pos->state == KEYPOS_END ? 0 : pos->level;
    {
        // A leaf with room takes the entry in its cached page.
        int32_t num = pos->path_node[static_cast<size_t>(level)];
        node_view leaf;
        rc = node_peek(num, &leaf, level == 0);
        if (rc != S_OKAY) return rc;
        int c = leaf.count();
        if (c + 1 < key_work.max_slots) {
            int idx = pos->state == KEYPOS_END ? 0 : pos->path_slot[static_cast<size_t>(level)];
            if (idx < 0 || idx > c || leaf.child(idx) != -1) return engine_error(S_KEYERR, 444, "insert outside a leaf");
            if ((rc = node_change(num, &leaf)) != S_OKAY) return rc;
            int L = key_work.slot_size;
            std::memmove(leaf.slot(idx + 1), leaf.slot(idx), static_cast<size_t>((c - idx) * L + 4));
            leaf.set_child(idx, -1);
            std::memcpy(leaf.slot(idx) + 4, e.data(), static_cast<size_t>(L - 4));
            leaf.set_count(c + 1);
            key_positions_invalidate(key_work.keyfile);
            set_relocate(pos, e.data() + 2, dba);
            return S_OKAY;
        }
    }
    // Scratch nodes reused across calls (the engine runs one call at a time).
    static std::vector<dnode> path;
    rc = read_path(path, level);
    if (rc != S_OKAY) return rc;
    dnode &leaf = path[static_cast<size_t>(level)];
    size_t idx = pos->state == KEYPOS_END ? 0 : static_cast<size_t>(pos->path_slot[static_cast<size_t>(level)]);
    if (idx > leaf.ent.size() || leaf.kid[idx] != -1) return engine_error(S_KEYERR, 440, "insert outside a leaf");
    leaf.ent.insert(idx, e.data());
    leaf.kid.insert(leaf.kid.begin() + static_cast<long>(idx), -1);
    if (static_cast<int>(leaf.ent.size()) >= key_work.max_slots)
        rc = split(path, level);
    else
        rc = store(leaf);
    if (rc != S_OKAY) return rc;
    key_positions_invalidate(key_work.keyfile);
    set_relocate(pos, e.data() + 2, dba);
    return S_OKAY;
}

int key_remove(int field, const void *value, DB_ADDR dba) {
    int rc = key_select(field);
    if (rc != S_OKAY) return rc;
    // Scratch reused across calls (the engine runs one call at a time).
    static std::vector<char> e;
    fill_entry(&e, value, dba);
    rc = locate(e.data() + 2, dba, nullptr);
    if (rc != S_OKAY) return rc;
    key_position *pos = key_work.pos;
    int level = pos->level;
    {
        // An entry of a leaf that keeps at least half its entries (or of a
        // leaf root) is removed in place.
        int32_t num = pos->path_node[static_cast<size_t>(level)];
        node_view leaf;
        rc = node_peek(num, &leaf, level == 0);
        if (rc != S_OKAY) return rc;
        int c = leaf.count();
        int idx = pos->path_slot[static_cast<size_t>(level)];
        if (idx < 0 || idx >= c) return engine_error(S_KEYERR, 445, "bad position");
        if (leaf.child(idx) == -1 && (level == 0 || c - 1 >= key_work.half)) {
            if ((rc = node_change(num, &leaf)) != S_OKAY) return rc;
            int L = key_work.slot_size;
            std::memmove(leaf.slot(idx), leaf.slot(idx + 1), static_cast<size_t>((c - idx - 1) * L + 4));
            std::memset(leaf.slot(c - 1) + 4, 0, static_cast<size_t>(L));
            leaf.set_count(c - 1);
            key_positions_invalidate(key_work.keyfile);
            return S_OKAY;
        }
    }
    static std::vector<dnode> path;
    rc = read_path(path, level);
    if (rc != S_OKAY) return rc;
    size_t idx = static_cast<size_t>(pos->path_slot[static_cast<size_t>(level)]);
    if (path[static_cast<size_t>(level)].kid[idx] != -1) {
        // An inner entry: replaced by the first entry of its right subtree's leftmost leaf.
        int inner = level;
        int32_t num = path[static_cast<size_t>(level)].kid[idx + 1];
        pos->path_slot[static_cast<size_t>(level)] = static_cast<int16_t>(idx + 1);
        for (;;) {
            ++level;
            if (level >= pos->capacity) return engine_error(S_KEYERR, 441, "path too deep");
            path.emplace_back();
            rc = load(num, &path.back(), false);
            if (rc != S_OKAY) return rc;
            pos->path_node[static_cast<size_t>(level)] = num;
            pos->path_slot[static_cast<size_t>(level)] = 0;
            if (path.back().kid[0] == -1) break;
            num = path.back().kid[0];
        }
        dnode &in = path[static_cast<size_t>(inner)];
        in.ent.set(idx, path.back().ent.at(0));
        rc = store(in);
        if (rc != S_OKAY) return rc;
        idx = 0;
    }
    dnode &leaf = path[static_cast<size_t>(level)];
    leaf.ent.erase(idx);
    leaf.kid.erase(leaf.kid.begin() + static_cast<long>(idx));
    rc = store(leaf);
    if (rc != S_OKAY) return rc;
    rc = rebalance(path, level);
    if (rc != S_OKAY) return rc;
    key_positions_invalidate(key_work.keyfile);
    return S_OKAY;
}

int key_build(int field, const char *record, char *buf, bool index_order) {
    engine_task *t = eng_task;
    if (field < 0 || static_cast<size_t>(field) >= t->fields.size()) return engine_error(S_INVFLD, 442, "%d", field);
    const field_entry &f = t->fields[static_cast<size_t>(field)];
    std::memset(buf, 0, static_cast<size_t>(f.len));
    if (f.type != 'k') {
        std::memcpy(buf, record + f.ptr, static_cast<size_t>(f.len));
        return S_OKAY;
    }
    for (size_t k = static_cast<size_t>(f.ptr); k < t->keys.size() && t->keys[k].key == field; ++k) {
        const key_entry &ke = t->keys[k];
        const field_entry &cf = t->fields[static_cast<size_t>(ke.field)];
        std::memcpy(buf + ke.ptr, record + cf.ptr, static_cast<size_t>(cf.len));
    }
    if (index_order) key_transform(field, buf);
    return S_OKAY;
}

void key_transform(int field, char *value) {
    engine_task *t = eng_task;
    if (field < 0 || static_cast<size_t>(field) >= t->fields.size()) return;
    const field_entry &f = t->fields[static_cast<size_t>(field)];
    if (f.type != 'k') return;
    for (size_t k = static_cast<size_t>(f.ptr); k < t->keys.size() && t->keys[k].key == field; ++k) {
        const key_entry &ke = t->keys[k];
        if (ke.order != 'd') continue;
        const field_entry &cf = t->fields[static_cast<size_t>(ke.field)];
        char *p = value + ke.ptr;
        if (cf.type == 'f') {
            for (int i = 0; i + 4 <= cf.len; i += 4) {
                float v;
                std::memcpy(&v, p + i, 4);
                v = -v;
                std::memcpy(p + i, &v, 4);
            }
        } else if (cf.type == 'F') {
            for (int i = 0; i + 8 <= cf.len; i += 8) {
                double v;
                std::memcpy(&v, p + i, 8);
                v = -v;
                std::memcpy(p + i, &v, 8);
            }
        } else {
            for (int i = 0; i < cf.len; ++i) p[i] = static_cast<char>(~p[i]);
            if (cf.type == 'c' && cf.dim[0] != 0 && cf.dim[1] == 0) p[cf.len - 1] = 0;
        }
    }
}

int key_tables_init(void) {
    engine_task *t = eng_task;
    key_work.plan_task = nullptr;
    size_t old = t->keypos.size();
    try {
        forget_plans(t->fields.size());
        t->keypos.resize(static_cast<size_t>(t->key_fields));
    } catch (...) {
        return engine_error(S_NOMEMORY, 443, nullptr);
    }
    for (size_t i = 0; i < t->fields.size(); ++i) {
        const field_entry &f = t->fields[i];
        if (f.key == 'n' || static_cast<size_t>(f.keyno) < old) continue;
        key_position &p = t->keypos[static_cast<size_t>(f.keyno)];
        const file_entry &kf = t->files[static_cast<size_t>(f.keyfile)];
        long long reach = 1;
        int k = 0;
        while (reach < 16777215LL) {
            reach *= kf.slots;
            ++k;
        }
        p.capacity = 1 + k;
        p.path_node.assign(static_cast<size_t>(p.capacity), 0);
        p.path_slot.assign(static_cast<size_t>(p.capacity), 0);
        p.level = 0;
        p.state = KEYPOS_NONE;
        p.field = static_cast<int>(i);
        p.keyfile = f.keyfile;
        p.value.assign(static_cast<size_t>(kf.slot_size), 0);
        p.dba = 0;
    }
    return S_OKAY;
}

void key_tables_free(int dbn) {
    engine_task *t = eng_task;
    key_work = key_working();
    key_file_working = -1;
    if (dbn < 0) {
        t->keypos.clear();
        return;
    }
    if (dbn >= static_cast<int>(t->dbs.size())) return;
    const db_entry &db = t->dbs[static_cast<size_t>(dbn)];
    int count = 0;
    for (int i = db.fld_off; i < db.fld_off + db.fld_count && static_cast<size_t>(i) < t->fields.size(); ++i)
        if (t->fields[static_cast<size_t>(i)].key != 'n') ++count;
    size_t from = static_cast<size_t>(db.keyno_off);
    if (from + static_cast<size_t>(count) <= t->keypos.size())
        t->keypos.erase(t->keypos.begin() + static_cast<long>(from), t->keypos.begin() + static_cast<long>(from) + count);
}

void key_positions_invalidate(int keyfile) {
    for (key_position &p : eng_task->keypos)
        if (p.keyfile == keyfile && (p.state == KEYPOS_ON || p.state == KEYPOS_BETWEEN)) p.state = KEYPOS_RELOCATE;
}

const char *key_pos_value(void) { return key_work.pos != nullptr ? key_work.pos->value.data() : nullptr; }
DB_ADDR key_pos_dba(void) { return key_work.pos != nullptr ? key_work.pos->dba : 0; }
