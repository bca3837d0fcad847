// Number validation, compares by field type, file open and commit, and the
// engine's small linked queue.
#include "dbengine/eng_util.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>

#include "dbengine/eng_dio.h"
#include "dbengine/eng_error.h"
#include "dbengine/eng_io.h"

namespace {

// memcpy accepts any alignment, and the swap on big-endian machines makes the same bytes load as
// the same number everywhere, so hashes agree across platforms.
uint64_t load64(const unsigned char *p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    w = __builtin_bswap64(w);
#endif
    return w;
}

}  // namespace

// Four lanes each take one word of a 32-byte round, then single words and a zero-padded tail go
// into lane a alone, and the lanes are folded together at the end. With n = 45 that is one round,
// one 8-byte word and a 5-byte tail.
uint64_t eng_hash(const void *data, size_t n, uint64_t seed) {
    const unsigned char *p = static_cast<const unsigned char *>(data);
    // The length enters lane a because the tail is padded with zeros: one zero byte and two zero
    // bytes load as the same tail word and would otherwise start from the same state.
    uint64_t a = seed ^ n, b = seed + 0x632BE59BD9B4E019ull, c = ~seed, d = seed * 3 + 1;
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        a = eng_hash_mix(a, load64(p + i));
        b = eng_hash_mix(b, load64(p + i + 8));
        c = eng_hash_mix(c, load64(p + i + 16));
        d = eng_hash_mix(d, load64(p + i + 24));
    }
    for (; i + 8 <= n; i += 8) a = eng_hash_mix(a, load64(p + i));
    if (i < n) {
        unsigned char tail[8] = {0};
        std::memcpy(tail, p + i, n - i);
        a = eng_hash_mix(a, load64(tail));
    }
    return eng_hash_mix(eng_hash_mix(eng_hash_mix(a, b), c), d);
}

// Turns a declared record number into an index into the task-wide tables by adding the current
// database's offset: with rec_off 5, RECMARK + 2 yields 7. The output is optional and is left
// alone on error.
int check_record(int number, int *rec_index) {
    db_entry *db = task_db();
    int n = number - RECMARK;
    if (db == nullptr || n < 0 || n >= db->rec_count) return engine_error(S_INVREC, 201, "%d", number);
    if (rec_index != nullptr) *rec_index = db->rec_off + n;
    return S_OKAY;
}

int check_set(int number, int *set_index) {
    db_entry *db = task_db();
    int n = number - SETMARK;
    if (db == nullptr || n < 0 || n >= db->set_count) return engine_error(S_INVSET, 202, "%d", number);
    if (set_index != nullptr) *set_index = db->set_off + n;
    return S_OKAY;
}

// A field number packs the record type and the field's position within it as record * FLDMARK +
// position. The position is added to the record's first_fld to reach the task-wide field index.
int check_field(int number, int *fld_index) {
    db_entry *db = task_db();
    // Negative numbers must go first, since division and remainder of a negative would give
    // negative parts that pass the upper-bound tests below.
    if (db == nullptr || number < 0) return engine_error(S_INVFLD, 203, "%d", number);
    int rec = number / FLDMARK;
    int fld = number % FLDMARK;
    if (rec >= db->rec_count || fld >= db->fld_count) return engine_error(S_INVFLD, 203, "%d", number);
    const record_entry &r = eng_task->records[static_cast<size_t>(db->rec_off + rec)];
    // The field must belong to the record type.
    if (r.field_count < 0 || fld >= r.field_count) return engine_error(S_INVFLD, 203, "%d", number);
    int idx = r.first_fld + fld;
    if (idx < 0 || static_cast<size_t>(idx) >= eng_task->fields.size()) return engine_error(S_INVFLD, 203, "%d", number);
    if (fld_index != nullptr) *fld_index = idx;
    return S_OKAY;
}

// Checks that an address could name a record: the file exists in the current database, is a data
// file, and the slot lies from 1 up to but not including the page zero's next. What the slot holds
// is not looked at.
int check_dba(DB_ADDR dba) {
    db_entry *db = task_db();
    int file = ENGINE_ADDR_FILE(dba);
    int32_t slot = ENGINE_ADDR_SLOT(dba);
    if (db == nullptr || file >= db->file_count || slot == 0) return engine_error(S_INVADDR, 204, "0x%08x", dba);
    // Records live in data files only.
    if (eng_task->files[static_cast<size_t>(db->file_off + file)].type != 'd')
        return engine_error(S_INVADDR, 204, "0x%08x", dba);
    page_zero *pz = nullptr;
    int rc = dio_zero_get(db->file_off + file, &pz);
    // The code from dio_zero_get is handed on unchanged rather than turned into S_INVADDR, so a
    // caller can tell a failed page-zero fetch from a bad address.
    if (rc != S_OKAY) return rc;
    if (slot >= pz->next) return engine_error(S_INVADDR, 204, "0x%08x", dba);
    return S_OKAY;
}

// Orders by file number first and by slot only within the same file.
int dba_compare(DB_ADDR a, DB_ADDR b) {
    int fa = ENGINE_ADDR_FILE(a), fb = ENGINE_ADDR_FILE(b);
    if (fa != fb) return fa < fb ? -1 : 1;
    int32_t sa = ENGINE_ADDR_SLOT(a), sb = ENGINE_ADDR_SLOT(b);
    if (sa != sb) return sa < sb ? -1 : 1;
    return 0;
}

// Compares by the country table, where a character may sort as another one (sort_as) or as a pair
// (sort_as then sub_sort). The two indexes move separately because one such character on one side
// can match two plain ones on the other.
int country_compare(const unsigned char *s, const unsigned char *t, int length) {
    const std::vector<country_entry> &ct = eng_task->ctbl;
    // Characters index the table directly and reach 255, so a shorter table cannot be used and
    // plain byte order applies.
    if (ct.size() < 256) {
        int r = std::strncmp(reinterpret_cast<const char *>(s), reinterpret_cast<const char *>(t),
                             static_cast<size_t>(length < 0 ? 0 : length));
        return r;
    }
    int i = 0, j = 0;
    while (i < length && j < length && s[i] != 0 && t[j] != 0) {
        const country_entry &a = ct[s[i]];
        const country_entry &b = ct[t[j]];
        int x = a.sort_as != 0 ? a.sort_as : s[i];
        int y = b.sort_as != 0 ? b.sort_as : t[j];
        if (x != y) return x - y;
        if (a.sub_sort == 0 && b.sub_sort == 0) {
            if (a.weight != b.weight) return static_cast<int>(a.weight) - static_cast<int>(b.weight);
        } else if (a.sub_sort == 0) {
            // Only the right character sorts as two: the next left character meets its second.
            ++i;
            if (i >= length || s[i] == 0) return -1;
            const country_entry &n = ct[s[i]];
            int nx = n.sort_as != 0 ? n.sort_as : s[i];
            if (nx != b.sub_sort) return nx - b.sub_sort;
            if (n.weight != b.weight) return static_cast<int>(n.weight) - static_cast<int>(b.weight);
        } else if (b.sub_sort == 0) {
            // The mirror case: if left holds a character sorting as 'a' then 'e' and right holds
            // "ae", the first step matches 'a', j moves on, and 'e' is compared with sub_sort. If
            // right ends here, left is the longer one and sorts after.
            ++j;
            if (j >= length || t[j] == 0) return 1;
            const country_entry &n = ct[t[j]];
            int ny = n.sort_as != 0 ? n.sort_as : t[j];
            if (a.sub_sort != ny) return a.sub_sort - ny;
            if (a.weight != n.weight) return static_cast<int>(a.weight) - static_cast<int>(n.weight);
        } else {
            if (a.sub_sort != b.sub_sort) return a.sub_sort - b.sub_sort;
        }
        ++i;
        ++j;
    }
    // Using up the length on either side counts as equal; otherwise the string that still has
    // characters sorts after the one that ended.
    if (i >= length || j >= length) return 0;
    bool left = s[i] != 0, right = t[j] != 0;
    if (left == right) return 0;
    return left ? 1 : -1;
}

namespace {

// Elements of a field, at most its length (a checked dictionary never has more).
int elements_of(const field_entry &f) {
    // The product is built in long long so that large dimensions cannot overflow before the clamp.
    // Unused dimensions are zero and skipped: 3, 2, 0 gives 6 elements. The result is at least 1.
    long long n = 1;
    for (int d = 0; d < 3; ++d)
        if (f.dim[d] > 0) n *= f.dim[d];
    return n > f.len ? (f.len > 0 ? f.len : 1) : static_cast<int>(n);
}

// Gives -1, 0 or 1 without subtracting, which could overflow for 32-bit values. A floating-point
// NaN is neither less nor greater, so it compares equal to everything.
template <typename T>
int cmp3(T a, T b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

// Declared ahead because compare_value and compare_at call each other for nested fields.
int compare_at(int field, const unsigned char *l, const unsigned char *r, int depth);

// Compares one field's value (all its elements) at l and r.
int compare_value(const field_entry &f, int field, const unsigned char *l, const unsigned char *r, int depth) {
    bool uns = (f.flags & FLD_UNSIGNED) != 0;
    // Element counts matter to the numeric and struct types only.
    int elems = f.type == 'c' || f.type == 'k' ? 1 : elements_of(f);
    switch (f.type) {
    case 'c':
        // Without a second dimension this is a string (dim[0] set) or a single character. Strings
        // stop at the terminator, so bytes after it do not count.
        if (f.dim[1] == 0) {
            if (f.dim[0] != 0) {
                if (eng_task->ctb_active) return country_compare(l, r, f.len);
                return std::strncmp(reinterpret_cast<const char *>(l), reinterpret_cast<const char *>(r),
                                    static_cast<size_t>(f.len));
            }
            if (uns) return static_cast<int>(l[0]) - static_cast<int>(r[0]);
            // Plain characters compare as signed: 0xE9 is -23 here and sorts before 'A', while the
            // unsigned branch sees 233.
            return static_cast<int>(static_cast<signed char>(l[0])) - static_cast<int>(static_cast<signed char>(r[0]));
        }
        // Two-dimensional character arrays compare over the full length as unsigned bytes,
        // terminators included.
        for (int i = 0; i < f.len; ++i)
            if (l[i] != r[i]) return l[i] < r[i] ? -1 : 1;
        return 0;
    case 's':
        for (int e = 0; e < elems; ++e) {
            int c = uns ? cmp3(get_le16u(l + 2 * e), get_le16u(r + 2 * e)) : cmp3(get_le16(l + 2 * e), get_le16(r + 2 * e));
            if (c != 0) return c;
        }
        return 0;
    case 'i':
    case 'l':
        for (int e = 0; e < elems; ++e) {
            int c = uns ? cmp3(get_le32u(l + 4 * e), get_le32u(r + 4 * e)) : cmp3(get_le32(l + 4 * e), get_le32(r + 4 * e));
            if (c != 0) return c;
        }
        return 0;
    case 'f':
        for (int e = 0; e < elems; ++e) {
            float a, b;
            // The value may sit at any offset in the record or key, so it is copied out rather
            // than read through a float pointer.
            std::memcpy(&a, l + 4 * e, 4);
            std::memcpy(&b, r + 4 * e, 4);
            int c = cmp3(a, b);
            if (c != 0) return c;
        }
        return 0;
    case 'F':
        for (int e = 0; e < elems; ++e) {
            double a, b;
            std::memcpy(&a, l + 8 * e, 8);
            std::memcpy(&b, r + 8 * e, 8);
            int c = cmp3(a, b);
            if (c != 0) return c;
        }
        return 0;
    case 'd':
        for (int e = 0; e < elems; ++e) {
            int c = dba_compare(get_le32u(l + 4 * e), get_le32u(r + 4 * e));
            if (c != 0) return c;
        }
        return 0;
    case 'g': {
        int elem_size = elems > 0 ? f.len / elems : f.len;
        const std::vector<field_entry> &fields = eng_task->fields;
        for (int e = 0; e < elems; ++e) {
            // The members of a struct are the fields that directly follow it with FLD_STRUCT set;
            // the first field without the flag ends the run.
            for (size_t m = static_cast<size_t>(field) + 1; m < fields.size() && (fields[m].flags & FLD_STRUCT); ++m) {
                // Member offsets are relative to the record, so the struct's own offset is taken
                // off. For a struct at 8 with length 24 and 3 elements, a member at 12 in element
                // 2 lies at 2 * 8 + 4 = 20.
                int off = e * elem_size + (fields[m].ptr - f.ptr);
                // A member that would reach outside the struct's bytes is skipped, so neither
                // buffer is read past the field.
                if (off < 0 || off + fields[m].len > f.len) continue;
                int c = compare_at(static_cast<int>(m), l + off, r + off, depth + 1);
                if (c != 0) return c;
            }
        }
        return 0;
    }
    case 'k': {
        const std::vector<key_entry> &keys = eng_task->keys;
        const std::vector<field_entry> &fields = eng_task->fields;
        // For a compound key, ptr is the index of its first entry in the key table, and its
        // components follow as long as their key is this field. Each entry's ptr is an offset into
        // the key value, not into the record. The first component that differs decides.
        for (size_t k = static_cast<size_t>(f.ptr < 0 ? 0 : f.ptr); k < keys.size() && keys[k].key == field; ++k) {
            int off = keys[k].ptr;
            int comp = keys[k].field;
            if (comp < 0 || static_cast<size_t>(comp) >= fields.size()) break;
            const field_entry &cf = fields[static_cast<size_t>(comp)];
            if (off < 0 || off + cf.len > f.len) break;
            int c;
            // Gives the same result as the recursive call below for these types, without the extra
            // calls. The depth test keeps the same nesting limit on both paths.
            if ((cf.type == 'i' || cf.type == 'l') && depth < 8) {
                // The common component, 32-bit numbers, compared here.
                int n = cf.dim[0] <= 0 && cf.dim[1] <= 0 && cf.dim[2] <= 0 ? 1 : elements_of(cf);
                const unsigned char *a = l + off, *b = r + off;
                c = 0;
                if ((cf.flags & FLD_UNSIGNED) != 0) {
                    for (int e = 0; e < n && c == 0; ++e) c = cmp3(get_le32u(a + 4 * e), get_le32u(b + 4 * e));
                } else {
                    for (int e = 0; e < n && c == 0; ++e) c = cmp3(get_le32(a + 4 * e), get_le32(b + 4 * e));
                }
            } else {
                c = depth + 1 > 8 ? 0 : compare_value(cf, comp, l + off, r + off, depth + 1);
            }
            if (c != 0) return c;
        }
        return 0;
    }
    default:
        return std::memcmp(l, r, static_cast<size_t>(f.len));
    }
}

int compare_at(int field, const unsigned char *l, const unsigned char *r, int depth) {
    // The depth limit ends the recursion even if dictionary entries refer back to themselves;
    // whatever lies deeper counts as equal.
    if (depth > 8 || field < 0 || static_cast<size_t>(field) >= eng_task->fields.size()) return 0;
    return compare_value(eng_task->fields[static_cast<size_t>(field)], field, l, r, depth);
}

}  // namespace

// Takes the task-wide field index that check_field yields, and pointers to the field's value
// rather than to the record. Only the sign of the result has meaning, since some character
// compares return a difference.
int field_compare(int field, const void *left, const void *right) {
    return compare_at(field, static_cast<const unsigned char *>(left), static_cast<const unsigned char *>(right), 0);
}

// Remembers the latest failed open. A later success clears it only when it is for the same path,
// so opening some other file does not hide the failure.
void engine_note_open(const char *path, int err) {
    engine_task *t = eng_task;
    if (t == nullptr) return;
    if (err != 0) {
        t->failed_open = path;
        t->failed_open_err = err;
    } else if (t->failed_open_err != 0 && t->failed_open == path) {
        t->failed_open.clear();
        t->failed_open_err = 0;
    }
}

int engine_open(const char *path, int flags, int perm) {
    int fd = eio_open(path, flags, perm);
    // errno is saved at once because recording the path may change it. It is put back for the
    // caller, and is 0 after a successful open.
    const int err = fd < 0 ? errno : 0;
    engine_note_open(path, err);
    errno = err;
    return fd;
}

// Syncs desc; file serves only to name the file in the error message, so an index outside the
// table is accepted and gives an empty name.
int engine_commit_always(int file, int desc) {
    if (eio_sync(desc) != 0) {
        const char *name = file >= 0 && static_cast<size_t>(file) < eng_task->files.size()
                               ? eng_task->files[static_cast<size_t>(file)].name
                               : "";
        return engine_error(S_BADWRITE, 205, "commit of %s failed: %d", name, errno);
    }
    return S_OKAY;
}

// Without OPT_SYNCFILES this reports success without touching the descriptor. Callers that need
// the sync regardless use engine_commit_always.
int engine_commit(int file, int desc) {
    if ((eng_task->options & OPT_SYNCFILES) == 0) return S_OKAY;
    return engine_commit_always(file, desc);
}

int link_queue_create(link_queue **head) {
    link_queue *q = new (std::nothrow) link_queue;
    if (q == nullptr) return engine_error(S_NOMEMORY, 206, nullptr);
    q->first = q->last = q->cursor = nullptr;
    *head = q;
    return S_OKAY;
}

// The queue stores the pointer only. An empty queue has both first and last null, and every insert
// must keep the two in step.
int link_queue_append(link_queue *head, void *value) {
    link_node *n = new (std::nothrow) link_node;
    if (n == nullptr) return engine_error(S_NOMEMORY, 207, nullptr);
    n->next = nullptr;
    n->value = value;
    if (head->last != nullptr)
        head->last->next = n;
    else
        head->first = n;
    head->last = n;
    return S_OKAY;
}

int link_queue_push(link_queue *head, void *value) {
    link_node *n = new (std::nothrow) link_node;
    if (n == nullptr) return engine_error(S_NOMEMORY, 208, nullptr);
    n->next = head->first;
    n->value = value;
    head->first = n;
    // The first node pushed is also the last one; without this a following append would overwrite
    // first and lose it.
    if (head->last == nullptr) head->last = n;
    return S_OKAY;
}

void *link_queue_first(link_queue *head) {
    head->cursor = head->first;
    return head->cursor != nullptr ? head->cursor->value : nullptr;
}

// Steps the queue's single cursor, so two walks over the same queue disturb each other. Past the
// end, or after a reset, it keeps returning null until link_queue_first is called. A stored null
// value looks the same as the end.
void *link_queue_next(link_queue *head) {
    if (head->cursor != nullptr) head->cursor = head->cursor->next;
    return head->cursor != nullptr ? head->cursor->value : nullptr;
}

void link_queue_reset(link_queue *head) { head->cursor = nullptr; }

// Frees the nodes and the head but not the values, which remain the caller's. The caller's pointer
// is cleared, so a second call does nothing.
void link_queue_free(link_queue **head) {
    if (head == nullptr || *head == nullptr) return;
    link_node *n = (*head)->first;
    while (n != nullptr) {
        // The link is read before the delete, since the node cannot be touched afterwards.
        link_node *next = n->next;
        delete n;
        n = next;
    }
    delete *head;
    *head = nullptr;
}
