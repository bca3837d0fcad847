// Tasks: the state block, the running task, entry checks, path setters and
// the re-creation of database files.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <vector>

#include "dbengine/eng_core.h"
#include "dbengine/eng_dio.h"
#include "dbengine/eng_error.h"
#include "dbengine/eng_io.h"
#include "dbengine/eng_key.h"
#include "dbengine/eng_path.h"
#include "dbengine/eng_util.h"

// Holds the pointer to the running task's state and the functions that change it. The path
// setters, the error hook setter and the initialisers start in task_enter, which clears
// engine_status, makes the caller's task the running one and can select a database; the code after
// it works on eng_task. Blocks made by d_opentask stay in a linked list until d_closetask frees
// them, while one default block lives outside that list. The initialisers rewrite database files
// from the running task's tables and then reset what memory held about the old contents.
engine_task *eng_task = nullptr;
char *eng_last_slot = nullptr;

namespace {

engine_task *g_default = nullptr;   // the engine's own block, alive for the process
engine_task *g_tasks = nullptr;     // list of tasks made by d_opentask

// The default block is a function static, so it is built on first use and must never be deleted.
// It becomes the running task only when none is set.
void ensure_default() {
    if (g_default == nullptr) {
        static engine_task block;
        block.is_default = true;
        g_default = &block;
    }
    if (eng_task == nullptr) eng_task = g_default;
}

bool ends_in_sep(const std::string &s) { return !s.empty() && (s.back() == '/' || s.back() == '\\'); }

}  // namespace

void task_make_running(engine_task *t) {
    ensure_default();
    eng_task = t != nullptr ? t : g_default;
}

int task_switch(DB_TASK_S *task) {
    ensure_default();
    if (task == nullptr || task->state == nullptr) return engine_error(S_INVPTR, 101, nullptr);
    if (eng_task != task->state) {
        // The working key belongs to the task that set it.
        key_work = key_working();
        key_file_working = -1;
    }
    eng_task = task->state;
    return S_OKAY;
}

// Leaves the running task and its current database ready for the caller. TASK_NODB stops after the
// switch and so works with nothing open; CURR_DB needs an open database but keeps the current one.
int task_enter(int dbn, DB_TASK_S *task) {
    ensure_default();
    engine_status = S_OKAY;
    int rc = task_switch(task);
    if (rc != S_OKAY) return rc;
    if (dbn == TASK_NODB) return S_OKAY;
    engine_task *t = eng_task;
    if (t->open_state == 0) return engine_error(S_DBOPEN, 102, nullptr);
    if (dbn == CURR_DB) return S_OKAY;
    if (dbn < 0 || dbn >= t->db_count) return engine_error(S_INVDB, 103, "%d", dbn);
    if (dbn != t->curr_db) {
        // The current record is kept per database: it is parked in the entry being left and
        // fetched from the one entered. The range test covers a curr_db of -1, when there is no
        // entry to park it in.
        if (t->curr_db >= 0 && t->curr_db < t->db_count) t->dbs[static_cast<size_t>(t->curr_db)].curr_rec = t->curr_rec;
        t->curr_db = dbn;
        t->curr_rec = t->dbs[static_cast<size_t>(dbn)].curr_rec;
    }
    return S_OKAY;
}

// The result points into the dbs vector, so it must not be kept across a change of that vector or
// a switch of database.
db_entry *task_db(void) {
    if (eng_task == nullptr) return nullptr;
    engine_task *t = eng_task;
    if (t->curr_db < 0 || t->curr_db >= static_cast<int>(t->dbs.size())) return nullptr;
    return &t->dbs[static_cast<size_t>(t->curr_db)];
}

engine_task *task_first(void) { return g_tasks; }

bool engine_any_open(void) {
    // The default block is not in the g_tasks list and needs its own test.
    if (g_default != nullptr && g_default->open_state != 0) return true;
    for (engine_task *t = g_tasks; t != nullptr; t = t->next_task)
        if (t->open_state != 0) return true;
    return false;
}

// Returns the block to its state before any open. The paths, the options and the error hook are
// not touched, so they survive a close and apply to the next open.
void task_reset_tables(engine_task *t) {
    if (t == eng_task) {
        key_work = key_working();
        key_file_working = -1;
    }
    t->open_state = 0;
    t->open_mode = 0;
    t->lock_mgr = false;
    t->overflow = false;
    t->pgzero.clear();
    t->trans_id[0] = '\0';
    t->committing = false;
    t->log_has_pages = false;
    t->log_file = -1;
    t->dirty.clear();
    t->key_fields = 0;
    t->keypos.clear();
    t->page_size = 0;
    t->curr_rec = 0;
    t->curr_own.clear();
    t->curr_mem.clear();
    t->cr_time = 0;
    t->co_time.clear();
    t->cm_time.clear();
    t->cs_time.clear();
    t->rec_timestamps = t->set_timestamps = false;
    t->files.clear();
    t->file_total = 0;
    t->file_seq.clear();
    t->records.clear();
    t->sets.clear();
    t->members.clear();
    t->sorts.clear();
    t->fields.clear();
    t->keys.clear();
    t->curr_db = -1;
    t->default_db = -1;
    t->db_count = 0;
    t->dbs.clear();
    t->scans.clear();
    t->lk = lock_task_state();
    // Twenty empty slots; last_slot_index below is 19, the last of them, so the two numbers change
    // together.
    t->open_files.assign(20, open_file_slot());
    t->open_count = 0;
    t->clock_hand = 0;
    t->last_slot_index = 19;
}

// The new block is linked and handed to the caller but not made the running task; that happens in
// the first call that enters with it.
int d_opentask(DB_TASK_S *task) {
    ensure_default();
    engine_status = S_OKAY;
    if (task == nullptr) return engine_error(S_INVPTR, 104, nullptr);
    engine_task *t = new (std::nothrow) engine_task();
    if (t == nullptr) return engine_error(S_NOMEMORY, 105, nullptr);
    t->next_task = g_tasks;
    g_tasks = t;
    task->state = t;
    return S_OKAY;
}

int d_closetask(DB_TASK_S *task) {
    ensure_default();
    engine_status = S_OKAY;
    if (task == nullptr || task->state == nullptr) return engine_error(S_INVPTR, 106, nullptr);
    engine_task *t = task->state;
    // The handle's pointer is only compared until it is found in the list, so a block that is not
    // there, such as the default one, is refused before anything in it is read.
    engine_task **pp = &g_tasks;
    while (*pp != nullptr && *pp != t) pp = &(*pp)->next_task;
    if (*pp == nullptr) return engine_error(S_INVPTR, 106, nullptr);
    if (t->open_state > 0) return engine_error(S_DBNOTCLOSED, 107, nullptr);
    *pp = t->next_task;
    // The running task must not point at a freed block, so the default one takes over before the
    // delete.
    if (eng_task == t) {
        eng_task = g_default;
        key_work = key_working();
        key_file_working = -1;
    }
    dio_unmap_all(t);
    delete t;
    task->state = nullptr;
    return S_OKAY;
}

int d_seterrhook(ENGINE_ERR_HOOK hook, DB_TASK_S *task) {
    int rc = task_enter(TASK_NODB, task);
    if (rc != S_OKAY) return rc;
    eng_task->err_hook = hook;
    return S_OKAY;
}

int d_dbwdir(const char *path, DB_TASK_S *task) {
    int rc = task_enter(TASK_NODB, task);
    if (rc != S_OKAY) return rc;
    if (eng_task->open_state != 0) return engine_error(S_DBOPEN, 108, nullptr);
    std::string p = path != nullptr ? path : "";
    // The limit is tested before the separator is added, so the stored text can reach 1024
    // characters.
    if (p.size() > 1023) return engine_error(S_NAMELEN, 109, nullptr);
    if (!p.empty() && !ends_in_sep(p)) p += '/';
    eng_task->dbwdir = p;
    eng_task->dbwdir_set = !p.empty();
    return S_OKAY;
}

int d_dbdpath(const char *path, DB_TASK_S *task) {
    int rc = task_enter(TASK_NODB, task);
    if (rc != S_OKAY) return rc;
    if (eng_task->open_state != 0) return engine_error(S_DBOPEN, 110, nullptr);
    std::string p = path != nullptr ? path : "";
    if (p.size() > 1020) return engine_error(S_NAMELEN, 111, nullptr);
    eng_task->dbdpath = p;
    eng_task->dbdpath_set = !p.empty();
    return S_OKAY;
}

int d_ctbpath(const char *path, DB_TASK_S *task) {
    int rc = task_enter(TASK_NODB, task);
    if (rc != S_OKAY) return rc;
    if (eng_task->open_state != 0) return engine_error(S_DBOPEN, 112, nullptr);
    std::string p = path != nullptr ? path : "";
    if (p.size() > 1024) return engine_error(S_NAMELEN, 113, nullptr);
    // A prefix ending in ':' is taken as complete. Otherwise the added separator counts towards
    // the limit: 1023 characters become 1024, while 1024 without a separator are refused.
    if (!p.empty() && !ends_in_sep(p) && p.back() != ':') {
        if (p.size() + 1 > 1024) return engine_error(S_NAMELEN, 113, nullptr);
        p += '/';
    }
    eng_task->ctbpath = p;
    eng_task->ctbpath_set = !p.empty();
    return S_OKAY;
}

namespace {

// Writes page zero (and page 1 where the file kind has one) of a new file.
int write_new_file(int file) {
    engine_task *t = eng_task;
    file_entry &f = t->files[static_cast<size_t>(file)];
    db_entry *db = task_db();
    int fd = engine_open(f.name, O_RDWR | O_CREAT | O_TRUNC);
    if (fd < 0) return engine_error(S_NOFILE, 120, "%s: %d", f.name, errno);
    int P = f.page_size;
    std::vector<unsigned char> page(static_cast<size_t>(P), 0);
    // Stays empty for a file that starts with page zero alone; the code below tests this to decide
    // whether there is a second page to write.
    std::vector<unsigned char> page1;
    int64_t now = eio_time();
    static const char version[] = "db_ORLA Version 3.20";

    // The record type whose field count is -1 is the system record.
    int sysrec = -1;
    for (int r = db->rec_off; r < db->rec_off + db->rec_count; ++r)
        if (t->records[static_cast<size_t>(r)].field_count == -1 && t->records[static_cast<size_t>(r)].file == file) {
            sysrec = r;
            break;
        }

    put_le32(&page[12], static_cast<uint32_t>(now));
    std::memcpy(&page[20], version, sizeof version);
    // Reads of this file verify the check values of its pages.
    if (P >= PGZERO_MARK_AT + 4) put_le32(&page[PGZERO_MARK_AT], PGZERO_MARK);
    // and every page it allocates is written, so no page in use reads as zeros.
    if (P >= PGZERO_WRITTEN_AT + 4) put_le32(&page[PGZERO_WRITTEN_AT], PGZERO_WRITTEN);
    if (f.type == 'k') {
        // The word at offset 4 is 2 where page 1 is written as well and 1 where page zero stands
        // alone.
        put_le32(&page[0], static_cast<uint32_t>(-1));
        put_le32(&page[4], 2);
        put_le32(&page[8], 0);
        page1.assign(static_cast<size_t>(P), 0);
                // Page 1 of a key file starts as a node with a count of 0 and -1 at the start of
                // its slots.
                put_le16(&page1[NODE_COUNT_OFFSET], 0);
        put_le32(&page1[NODE_SLOTS_OFFSET], static_cast<uint32_t>(-1));
    } else if (sysrec >= 0) {
        const record_entry &r = t->records[static_cast<size_t>(sysrec)];
        put_le32(&page[0], 0);
        put_le32(&page[4], 2);
        put_le32(&page[8], 1);
        page1.assign(static_cast<size_t>(P), 0);
                // Numbers on disk are relative to the database, not to the task's joint tables:
                // with rec_off 40, record type 43 is stored as 3. The file number in the address
                // is reduced by file_off in the same way.
                put_le16(&page1[4 + SLOT_RID], sysrec - db->rec_off);
        put_le32(&page1[4 + SLOT_DBA], ENGINE_ADDR(file - db->file_off, 1));
        if (r.flags & REC_TIMESTAMP) {
            put_le32(&page1[4 + SLOT_CRTS], 1);
            put_le32(&page1[4 + SLOT_UPTS], 1);
        }
    } else {
        put_le32(&page[0], 0);
        put_le32(&page[4], 1);
        put_le32(&page[8], 1);
    }
    // Sealed last, once no byte of page 1 changes any more.
    if (!page1.empty()) dio_page_seal(reinterpret_cast<char *>(page1.data()), P, 1);
    int rc = S_OKAY;
    ssize_t n = eio_write_at(fd, 0, page.data(), page.size());
    // Page 1 is written only after the whole of page zero. Both are P bytes long, so the
    // comparison with want holds whichever write fell short.
    if (n >= 0 && static_cast<size_t>(n) == page.size() && !page1.empty())
        n = eio_write_at(fd, P, page1.data(), page1.size());
    size_t want = page1.empty() ? page.size() : page1.size();
    if (n < 0)
        rc = engine_error(S_BADWRITE, 121, "%s: %d", f.name, errno);
    else if (static_cast<size_t>(n) != want)
        rc = engine_error(S_NOSPACE, 122, "%s", f.name);
    if (rc == S_OKAY && (t->options & OPT_SYNCFILES) && eio_sync(fd) != 0)
        rc = engine_error(S_BADWRITE, 124, "%s: %d", f.name, errno);
    // The descriptor is closed on failure too, but a close error is reported only when nothing
    // failed earlier.
    if (eio_close(fd) != 0 && rc == S_OKAY) rc = engine_error(S_BADWRITE, 123, "%s: %d", f.name, errno);
    return rc;
}

// Takes a file number relative to the current database. In open state 1 the task must hold the
// file for writing; the file is then closed, dropped from memory and unmapped before
// write_new_file truncates it by name.
int init_one_file(int rel) {
    engine_task *t = eng_task;
    db_entry *db = task_db();
    if (db == nullptr) return engine_error(S_DBOPEN, 125, nullptr);
    if (rel < 0 || rel >= db->file_count) return engine_error(S_INVFILE, 126, "%d", rel);
    int file = db->file_off + rel;
    if (t->open_state == 1) {
        if (!lock_file_written(file)) return engine_error(S_EXCLUSIVE, 127, nullptr);
    }
    int rc = dio_close(file);
    if (rc != S_OKAY) return rc;
    dio_drop_file(file);
    dio_unmap_path(t->files[static_cast<size_t>(file)].name);  // the file is cut below
    rc = write_new_file(file);
    if (rc != S_OKAY) return rc;
    // Positions in the old tree of a key file point nowhere now.
    for (key_position &p : t->keypos)
        if (p.keyfile == file) p.state = KEYPOS_NONE;
    file_entry &f = t->files[static_cast<size_t>(file)];
    f.flags = static_cast<uint16_t>(f.flags & ~FILE_CHANGED);
    if (static_cast<size_t>(file) < t->pgzero.size()) {
        // The remembered page zero describes the old file, so it is blanked and fetched again from
        // the new one; a failure of that read is returned.
        t->pgzero[static_cast<size_t>(file)] = page_zero{0, 0, 0, 0, 0, false};
        page_zero *pz = nullptr;
        rc = dio_zero_get(file, &pz);
    }
    return rc;
}

}  // namespace

int d_initfile(int file, DB_TASK_S *task, int dbn) {
    int rc = task_enter(dbn, task);
    if (rc != S_OKAY) return rc;
    return init_one_file(file);
}

int d_init(DB_TASK_S *task, int dbn) {
    int rc = task_enter(dbn, task);
    if (rc != S_OKAY) return rc;
    if (eng_task->open_state != 2) return engine_error(S_EXCLUSIVE, 128, nullptr);
    db_entry *db = task_db();
    if (db == nullptr) return engine_error(S_DBOPEN, 129, nullptr);
    // Stops at the first failure: the files before it are already new, the rest keep their old
    // contents.
    for (int f = 0; f < db->file_count; ++f) {
        rc = init_one_file(f);
        if (rc != S_OKAY) return rc;
    }
    // The system record is the current record again.
    eng_task->curr_rec = db->sysdba;
    return S_OKAY;
}
