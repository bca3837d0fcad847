// The engine's smaller calls: file statistics, limits, record creation from
// registered key values, file renames before an open, the byte reader.
#include "dbengine/eng_aux.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dbengine/eng_core.h"
#include "dbengine/eng_dio.h"
#include "dbengine/eng_tjf.h"
#include "dbengine/eng_key.h"
#include "dbengine/eng_path.h"
#include "dbengine/eng_record.h"
#include "dbengine/eng_table.h"
#include "dbengine/eng_util.h"

namespace {

// A registered key value: merged field index and a private copy of the value
// (field length + 1 bytes).
struct pending_key {
    // Index into the task's merged field table, as check_field yields it. It fits 16 bits because
    // dictionary_load refuses more than 32767 fields.
    int16_t field;
    // Owned by the entry: freed when d_setkey replaces the value or when pending_keys_free drops
    // the list.
    char *value;
};

// A registered rename: database name, new file name, file number.
struct file_rename {
    char *dbname;
    char *newname;
    // Counts from 0 within its own database; renames_apply adds the database's file offset to
    // reach the merged file table.
    int fileno;
};

// Cuts after whichever separator comes last, so "a/b\c" gives "c". A name without a separator is
// returned whole, and one ending in a separator gives an empty string.
std::string base_name(const char *name) {
    const char *cut = std::strrchr(name, '/');
    const char *back = std::strrchr(name, '\\');
    if (back != nullptr && (cut == nullptr || back > cut)) cut = back;
    return cut == nullptr ? std::string(name) : std::string(cut + 1);
}

// Walks a data file's deleted-slot chain. A chain longer than the slots ever
// used loops: a damaged file, reported instead of walked for ever.
int data_chain_length(int file, const page_zero &z, int *length) {
    engine_task *t = eng_task;
    const db_entry *db = task_db();
    int count = 0;
    // Slot 0 ends the chain. Used slots run from 1 to next - 1, so with next = 4 at most three can
    // be free; a fourth step means the chain returns to a slot already seen.
    for (int32_t slot = z.free_head; slot != 0;) {
        if (slot < 0 || slot >= z.next || count >= z.next - 1)
            return engine_error(S_SYSERR, 552, "free chain of %s broken at slot %ld", t->files[static_cast<size_t>(file)].name,
                                static_cast<long>(slot));
        char *s = nullptr;
        // Addresses carry the file number within the database, so the offset of the merged table
        // is taken off first.
        int rc = dio_fetch(ENGINE_ADDR(file - db->file_off, slot), &s, false);
        if (rc != S_OKAY) return rc;
        // A deleted slot is expected to hold a negative record id. Another value only draws a
        // warning, and the slot is still counted.
        if (get_le16(s + SLOT_RID) >= 0) engine_message(550, ENGINE_MSG_WARNING, "Bad deleted rec (%ld)\n", static_cast<long>(slot));
        ++count;
        // In a deleted slot the place of the database address holds the link to the next free
        // slot.
        slot = get_le32(s + SLOT_DBA);
    }
    *length = count;
    return S_OKAY;
}

// Walks the free nodes of a key file with the same loop guard as the data chain, but stops at 0 or
// any negative number, since an empty key chain is headed by -1.
int key_chain_length(int file, const page_zero &z, int *length) {
    engine_task *t = eng_task;
    // Must be set before the first fetch: dio_node_get is given a node number but no file.
    key_file_working = file;
    int count = 0;
    for (int32_t node = z.free_head; node > 0;) {
        if (node >= z.next || count >= z.next - 1)
            return engine_error(S_KEYERR, 553, "free chain of %s broken at node %ld", t->files[static_cast<size_t>(file)].name,
                                static_cast<long>(node));
        char *p = nullptr;
        int rc = dio_node_get(node, &p, false);
        if (rc != S_OKAY) return rc;
        if (get_le16(p + NODE_COUNT_OFFSET) != 0)
            engine_message(551, ENGINE_MSG_WARNING, "Bad deleted node (%ld)\n", static_cast<long>(node));
        ++count;
        node = get_le32(p + NODE_SLOTS_OFFSET);
    }
    *length = count;
    return S_OKAY;
}

// Matches by base name within the current database, so the caller's directory does not matter and
// the first match wins. Page zero supplies the slot counters, the file length supplies the
// capacity.
int filestat_fill(const char *name, file_stat *out) {
    engine_task *t = eng_task;
    const db_entry *db = task_db();
    std::string want = base_name(name);
    int file = -1;
    for (int i = db->file_off; i < db->file_off + db->file_count; ++i) {
        if (base_name(t->files[static_cast<size_t>(i)].name) == want) {
            file = i;
            break;
        }
    }
    if (file < 0) return engine_status = S_INVDB;
    const file_entry &f = t->files[static_cast<size_t>(file)];
    if (f.type != 'd' && f.type != 'k') return engine_status = S_NOFILE;
    std::snprintf(out->name, sizeof out->name, "%s", want.c_str());
    int rc = dio_file_open(file);
    if (rc != S_OKAY) return rc;
    page_zero *z = nullptr;
    if ((rc = dio_zero_get(file, &z)) != S_OKAY) return rc;
    // Works on a copy so that growing the file and fetching chain pages cannot change the counters
    // halfway through the calculation.
    page_zero hdr = *z;
    // Growth of pages read past the end is made before the length is read.
    if ((rc = dio_grow_files()) != S_OKAY) return rc;
    struct stat st;
    if (f.desc < 0 || fstat(f.desc, &st) != 0) return engine_error(S_DBLERR, 159, "%s", f.name);
    int64_t size = st.st_size;
    // Whole pages only; a partial page at the end adds no capacity.
    int64_t pages = size / f.page_size;
    int chain = 0;
    if (f.type == 'd') {
        if ((rc = data_chain_length(file, hdr, &chain)) != S_OKAY) return rc;
        out->kind = FILESTAT_DATA;
        // Page zero holds the header and no slots, so it is left out: 10 pages of 5 slots give 45.
        out->capacity = static_cast<int>(f.slots * (pages > 0 ? pages - 1 : 0));
        // The counter next names the first slot never used and slots start at 1. With next = 11
        // and 3 slots on the free chain, 7 are in use.
        out->used = hdr.next - chain - 1;
        // The file must stay below 2 GiB and a slot number must fit 24 bits. With 1024-byte pages
        // of 4 slots this gives 2097150 * 4 = 8388600; smaller slots may reach the cap of
        // 16777215.
        int64_t limit = (2147483647 / f.page_size - 1) * static_cast<int64_t>(f.slots);
        out->limit = static_cast<int>(limit > 16777215 ? 16777215 : limit);
    } else {
        if ((rc = key_chain_length(file, hdr, &chain)) != S_OKAY) return rc;
        out->kind = FILESTAT_KEY;
        out->capacity = static_cast<int>(pages > 0 ? pages - 1 : 0);
        // One more is taken off than for data files, because next is at least 2 even in an empty
        // key file. With next = 9 and 2 free nodes, 5 are in use.
        out->used = hdr.next - chain - 2;
        out->limit = 2147483647 / f.page_size - 1;
    }
    return S_OKAY;
}

// Returns null both when nothing was registered and when this field was not. The walk position is
// kept in the queue itself, so do not call this from inside another walk over the same queue.
const pending_key *pending_find(int field) {
    link_queue *q = eng_task->txn.pending_keys;
    if (q == nullptr) return nullptr;
    for (void *v = link_queue_first(q); v != nullptr; v = link_queue_next(q)) {
        const pending_key *k = static_cast<const pending_key *>(v);
        if (k->field == field) return k;
    }
    return nullptr;
}

}  // namespace

// Frees each value before its holder and the queue last. Without a task or a queue there is
// nothing to do, so it may be called at any time.
void pending_keys_free(void) {
    engine_task *t = eng_task;
    if (t == nullptr || t->txn.pending_keys == nullptr) return;
    for (void *v = link_queue_first(t->txn.pending_keys); v != nullptr; v = link_queue_next(t->txn.pending_keys)) {
        pending_key *k = static_cast<pending_key *>(v);
        std::free(k->value);
        std::free(k);
    }
    link_queue_free(&t->txn.pending_keys);
}

int d_filestat(const char *name, file_stat *out, DB_TASK_S *task, int dbn) {
    if (out == nullptr || name == nullptr) {
        // The task is entered even for a null argument, so that the error is raised with a task in
        // place.
        int rc = task_enter(TASK_NODB, task);
        return rc != S_OKAY ? rc : engine_error(S_INVPTR, 157, nullptr);
    }
    out->name[0] = '\0';
    int rc = task_enter(CURR_DB, task);
    // The search covers only the current database. With two or more open, naming another one is
    // refused; with fewer, the number is not looked at.
    if (rc == S_OKAY && dbn != CURR_DB && eng_task->db_count >= 2 && dbn != eng_task->curr_db) rc = engine_status = S_INVDB;
    if (rc == S_OKAY) rc = filestat_fill(name, out);
    // filestat_fill writes the name before the steps that can fail, so it is cleared again; an
    // empty name marks a result that must not be used.
    if (rc != S_OKAY) out->name[0] = '\0';
    return rc;
}

int d_checkpages(DB_TASK_S *task, int dbn) {
    int rc = task_enter(dbn, task);
    if (rc != S_OKAY) return rc;
    const db_entry *db = task_db();
    if (db == nullptr) return engine_error(S_DBOPEN, 163, nullptr);
    for (int i = db->file_off; i < db->file_off + db->file_count; ++i)
        if ((rc = dio_verify_file(i)) != S_OKAY) return rc;
    return engine_status = S_OKAY;
}

// Open files are closed before the limit changes, so none stay open under the old one. A count
// outside 1 to 255 leaves the limit as it was and still returns S_OKAY.
int d_setfiles(int count, DB_TASK_S *task) {
    int rc = task_enter(TASK_NODB, task);
    if (rc != S_OKAY) return rc;
    engine_task *t = eng_task;
    if (t->open_state != 0) {
        rc = dio_close_all();
        if (rc != S_OKAY) return rc;
    }
    if (count >= 1 && count <= 255) t->max_open = count;
    return engine_status = S_OKAY;
}

int d_setretries(int pause_ms, int attempts, DB_TASK_S *task) {
    int rc = task_enter(TASK_NODB, task);
    if (rc != S_OKAY) return rc;
    eng_task->taf_pause_ms = pause_ms;
    eng_task->taf_attempts = attempts;
    return S_OKAY;
}

// Registers the value of one key field for d_makenew, which reads the list but does not clear it.
// Registering the same field again replaces its value.
int d_setkey(int field, const void *value, DB_TASK_S *task, int dbn) {
    int rc = task_enter(dbn, task);
    if (rc != S_OKAY) return rc;
    engine_task *t = eng_task;
    int fld;
    if ((rc = check_field(field, &fld)) != S_OKAY) return rc;
    const field_entry &f = t->fields[static_cast<size_t>(fld)];
    if (f.key == 'n') return engine_error(S_NOTKEY, 393, "field %d", field);
    if (value == nullptr) return engine_error(S_INVPTR, 393, "field %d", field);
    small_bytes bytes;
    field_value_bytes(fld, static_cast<const char *>(value), &bytes);
    // Zero-filled to the full field length plus one: d_makenew copies f.len bytes whatever the
    // size of the value, so a short one has to be padded.
    char *copy = static_cast<char *>(std::calloc(static_cast<size_t>(f.len) + 1, 1));
    if (copy == nullptr) return engine_error(S_NOMEMORY, 394, nullptr);
    std::memcpy(copy, bytes.data(), bytes.size());
    pending_key *existing = const_cast<pending_key *>(pending_find(fld));
    if (existing != nullptr) {
        // The old value goes only now that the new copy exists, so running out of memory leaves
        // the earlier registration intact.
        std::free(existing->value);
        existing->value = copy;
        return S_OKAY;
    }
    pending_key *k = static_cast<pending_key *>(std::malloc(sizeof(pending_key)));
    // The queue is created on first use. It stores the pointer, not the entry, so k can be filled
    // in after the append, and until then this function alone must free it.
    if (k == nullptr || (t->txn.pending_keys == nullptr && link_queue_create(&t->txn.pending_keys) != S_OKAY) ||
        link_queue_append(t->txn.pending_keys, k) != S_OKAY) {
        std::free(k);
        std::free(copy);
        return engine_error(S_NOMEMORY, 395, nullptr);
    }
    k->field = static_cast<int16_t>(fld);
    k->value = copy;
    return S_OKAY;
}

// Creates a record in stages: check the unique keys, take and save a slot, enter the keys while
// copying their values into the image, save again, log the change, make the record current. A
// failure after the slot is taken is undone.
int d_makenew(int rectype, DB_TASK_S *task, int dbn) {
    int rc = task_enter(dbn, task);
    if (rc != S_OKAY) return rc;
    engine_task *t = eng_task;
    int ri;
    if ((rc = check_record(rectype, &ri)) != S_OKAY) return rc;
    const record_entry &r = t->records[static_cast<size_t>(ri)];
    // dictionary_load sets this flag on record types that have a compound key; they are refused
    // before anything is touched.
    if (r.flags & REC_COMKEY) return engine_error(S_COMKEY, 396, "record %d", rectype);
    if (r.field_count < 0) return engine_error(S_INVREC, 396, "%d is the system record", rectype);
    // A unique value already taken: nothing is created.
    for (int k = record_key_first(ri); k >= 0; k = record_key_next(ri, k)) {
        if (t->fields[static_cast<size_t>(k)].key != 'u') continue;
        const pending_key *pk = pending_find(k);
        if (pk == nullptr) return engine_error(S_KEYREQD, 397, "field %d", k);
        // key_locate is not told the field, so the key has to be selected first.
        if ((rc = key_select(k)) != S_OKAY) return rc;
        DB_ADDR found = 0;
        rc = key_locate(pk->value, 0, &found);
        if (rc == S_OKAY) return engine_status = S_DUPLICATE;
        // Not found is the good outcome here; any other status is a real failure.
        if (rc != S_NOTFOUND) return rc;
    }
    slot_image img;
    // Starts from zeros, so fields without a registered key value are stored as zero bytes.
    img.bytes.assign(static_cast<size_t>(t->files[static_cast<size_t>(r.file)].slot_size), 0);
    // The slot comes before the keys because each key entry needs its address, img.dba.
    if ((rc = record_slot_take(ri, &img)) == S_OKAY) rc = slot_save(img);
    int failed_at = -1;
    for (int k = record_key_first(ri); rc == S_OKAY && k >= 0; k = record_key_next(ri, k)) {
        // Optional keys get no entry here, and their registered values are not copied into the
        // record.
        if (field_optkey_number(k) >= 0) continue;
        const field_entry &f = t->fields[static_cast<size_t>(k)];
        const pending_key *pk = pending_find(k);
        if (pk == nullptr) {
            rc = engine_error(S_KEYREQD, 398, "field %d", k);
        } else {
            rc = key_add(k, pk->value, img.dba);
            if (rc == S_OKAY) std::memcpy(img.bytes.data() + f.ptr, pk->value, static_cast<size_t>(f.len));
        }
        // Tells record_create_undo which key stopped the loop; -1 means that no key failed.
        if (rc != S_OKAY) failed_at = k;
    }
    // The first save wrote an image without key values; this one stores them.
    if (rc == S_OKAY) rc = slot_save(img);
    if (rc == S_OKAY) {
        const file_entry &f = t->files[static_cast<size_t>(r.file)];
        rc = tjf_change_slot(img.dba, 0, static_cast<int>(f.slot_size), img.bytes.data(), TJF_TAG_MAKENEW);
        if (rc != S_OKAY) failed_at = -1;
    }
    if (rc != S_OKAY) {
        // The undo makes engine calls of its own that may change the status, so the first error is
        // kept and put back. An address of 0 means no slot was obtained, so there is nothing to
        // undo.
        int saved = rc;
        if (img.dba != 0) record_create_undo(ri, img, failed_at);
        engine_status = saved;
        return saved;
    }
    make_current(img.dba, &img);
    return S_OKAY;
}

// Only records the rename; file names change when renames_apply runs. A second call for the same
// database and file replaces the new name.
int d_renfile(const char *dbname, int fileno, const char *newname, DB_TASK_S *task) {
    int before = engine_status;
    int rc = task_enter(TASK_NODB, task);
    if (rc != S_OKAY) return rc;
    engine_task *t = eng_task;
    if (dbname == nullptr || newname == nullptr) return engine_error(S_INVPTR, 314, nullptr);
    for (int i = 0; i < t->db_count && t->open_state != 0; ++i) {
        if (std::strcmp(t->dbs[static_cast<size_t>(i)].name, dbname) == 0) {
            // An open database is reported through the return value alone; the status from before
            // task_enter is put back.
            engine_status = before;
            return S_DBOPEN;
        }
    }
    link_queue *q = t->txn.renames;
    for (void *v = q != nullptr ? link_queue_first(q) : nullptr; v != nullptr; v = link_queue_next(q)) {
        file_rename *e = static_cast<file_rename *>(v);
        if (e->fileno == fileno && std::strcmp(e->dbname, dbname) == 0) {
            char *copy = strdup(newname);
            if (copy == nullptr) return engine_error(S_NOMEMORY, 316, nullptr);
            std::free(e->newname);
            e->newname = copy;
            return S_OKAY;
        }
    }
    file_rename *e = static_cast<file_rename *>(std::calloc(1, sizeof(file_rename)));
    if (e == nullptr) return engine_error(S_NOMEMORY, 314, nullptr);
    e->dbname = strdup(dbname);
    e->newname = strdup(newname);
    e->fileno = fileno;
    // Both copies are checked together. The entry was zeroed and free accepts null, so one cleanup
    // serves whichever step failed.
    if (e->dbname == nullptr || e->newname == nullptr ||
        (t->txn.renames == nullptr && link_queue_create(&t->txn.renames) != S_OKAY) ||
        link_queue_append(t->txn.renames, e) != S_OKAY) {
        std::free(e->dbname);
        std::free(e->newname);
        std::free(e);
        return engine_error(S_NOMEMORY, 315, nullptr);
    }
    return S_OKAY;
}

int d_renclean(DB_TASK_S *task) {
    int rc = task_enter(TASK_NODB, task);
    if (rc != S_OKAY) return rc;
    link_queue *q = eng_task->txn.renames;
    if (q == nullptr) return S_OKAY;
    for (void *v = link_queue_first(q); v != nullptr; v = link_queue_next(q)) {
        file_rename *e = static_cast<file_rename *>(v);
        std::free(e->dbname);
        std::free(e->newname);
        std::free(e);
    }
    link_queue_free(&eng_task->txn.renames);
    return S_OKAY;
}

// Needs the file offsets and counts of the databases from first on, so the dictionaries must be
// merged before it runs. A rename whose database is not among them is passed over and stays
// registered.
int renames_apply(int first) {
    engine_task *t = eng_task;
    link_queue *q = t->txn.renames;
    if (q == nullptr) return S_OKAY;
    for (void *v = link_queue_first(q); v != nullptr; v = link_queue_next(q)) {
        const file_rename *e = static_cast<const file_rename *>(v);
        for (int i = first; i < t->db_count; ++i) {
            const db_entry &db = t->dbs[static_cast<size_t>(i)];
            if (std::strcmp(db.name, e->dbname) != 0) continue;
            // The file number could not be checked at registration, when the database's file count
            // was not yet known.
            if (e->fileno < 0 || e->fileno >= db.file_count)
                return engine_error(S_RENAME, 317, "%s file %d", e->dbname, e->fileno);
            std::string full;
            int rc = path_with_workdir(e->newname, &full);
            if (rc != S_OKAY) return rc;
            // A name of exactly the buffer size is refused as well, because the terminating zero
            // needs one byte. Clearing the buffer first removes the rest of a longer old name.
            if (full.size() >= ENGINE_FILENMLEN) return engine_error(S_NAMELEN, 317, "%s", full.c_str());
            file_entry &f = t->files[static_cast<size_t>(db.file_off + e->fileno)];
            std::memset(f.name, 0, sizeof f.name);
            std::memcpy(f.name, full.data(), full.size());
        }
    }
    return S_OKAY;
}

// Hands out one byte per call and refills the buffer when it is used up. End of file and a read
// error both give -1; the buffer is then empty, so a further call reads again.
int byte_reader(byte_reader_buf *buf, int fd) {
    if (buf->pos >= buf->len) {
        ssize_t n;
        do {
            // A read interrupted by a signal is repeated, otherwise it would look like the end of
            // the file.
            n = read(fd, buf->bytes, sizeof buf->bytes);
        } while (n < 0 && errno == EINTR);
        buf->pos = 0;
        buf->len = n > 0 ? static_cast<int>(n) : 0;
        if (buf->len == 0) return -1;
    }
    return buf->bytes[buf->pos++];
}
