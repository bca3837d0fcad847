// Lock letters of the descriptors and the lock request they produce; the lock
// tables of a task in the shared modes and the lock calls over them.
#include "dbengine/eng_lock.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "dbengine/eng_core.h"
#include "dbengine/eng_dio.h"
#include "dbengine/eng_error.h"
#include "dbengine/eng_key.h"
#include "dbengine/eng_lmc.h"
#include "dbengine/eng_open.h"
#include "dbengine/eng_tjf.h"
#include "dbengine/eng_util.h"

// Tracks which record types, sets and keys a task has locked and turns that into locks on files. A
// descriptor holds a letter and its files; per file, lock_count is the number of readers, -1 for
// write or -2 for 'i', with exclusive and kept locks counted apart. lock_items changes letters
// through lock_letter_apply, sends the collected request and updates the counts after the grant;
// lock_commit_upgrade, lock_trans_end and lock_trans_abort follow a transaction. lock_tables_init
// must have sized the tables before lm_open_database fills in the file numbers.
int lock_letter_apply(lock_descriptor *d, char requested, bool in_transaction) {
    char cur = d->letter;
    char next = cur;
    switch (requested) {
    case 'r':
        // A read lock starts from free; another letter, 'r' included, gives S_NOTFREE. The error
        // returns leave d unchanged, which lock_items relies on.
        if (cur != 'f') return S_NOTFREE;
        next = 'r';
        break;
    case 'w':
        if (!in_transaction) return S_NOTRANS;
        // Upgrades go one way: 'f', 'r' or 'i' to 'w'. Asking for 'w' twice gives S_NOTFREE too.
        if (cur != 'f' && cur != 'r' && cur != 'i') return S_NOTFREE;
        next = 'w';
        break;
    case 'i':
        if (!in_transaction) return S_NOTRANS;
        if (cur != 'f' && cur != 'r') return S_NOTFREE;
        next = 'i';
        break;
    case 'x':
        // 'x' needs no transaction, but it cannot be reached from 'w' or 'i'.
        if (cur != 'f' && cur != 'r') return S_NOTFREE;
        next = 'x';
        break;
    case 'k':
        if (!in_transaction) return S_NOTRANS;
        // Keeping marks a lock already held, so a free descriptor has nothing to keep.
        if (cur == 'f') return S_NOTLOCKED;
        d->previous = cur;
        // An exclusive lock outlives the transaction without a mark; reset_descriptors leaves 'x'
        // as it is.
        if (cur == 'x') return LOCK_UNCHANGED;
        d->kept = true;
        return LOCK_KEEP;
    default:
        return S_BADTYPE;
    }
    d->previous = cur;
    d->letter = next;
    return LOCK_APPLIED;
}

// Adds a file to the request, or strengthens the entry it already has, so that a file appears
// once. The order of strength is r, i, w, x: after 'r' and 'i' the entry is 'i', and a later 'r'
// leaves it so. A file without an entry gets one only if the lock held is too weak.
void lock_request_add(lock_request *req, int16_t lm_number, char letter, const lock_file_state &st) {
    for (auto &e : *req) {
        if (e.first != lm_number) continue;
        if (e.second == 'r' || letter == 'x' || (e.second == 'i' && letter == 'w')) e.second = letter;
        return;
    }
    // An exclusive lock already covers whatever letter is asked for.
    if (st.excl_count != 0) return;
    // With lock_count 2 another 'r' needs nothing from the lock manager, but 'w' does; with -1
    // only 'x' does; with -2 'w' and 'x' do.
    bool need = st.lock_count == 0 || (st.lock_count > 0 && (letter == 'w' || letter == 'i')) ||
                (st.lock_count == -2 && letter == 'w') || letter == 'x';
    if (need) req->emplace_back(lm_number, letter);
}


namespace {

lock_task_state &L(void) { return eng_task->lk; }

// The functions that test this return S_OKAY without work when it is false.
bool shared_state(void) { return eng_task->open_state == 1 && eng_task->lock_mgr; }
bool in_transaction(void) { return eng_task->trans_id[0] != '\0'; }

lock_file_state file_state(int file) {
    lock_file_state st;
    st.lock_count = L().lock_count[static_cast<size_t>(file)];
    st.excl_count = L().excl_count[static_cast<size_t>(file)];
    return st;
}

void sleep_ms(long ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Keeps the list sorted and free of duplicates. lock_items counts once per list entry, so a file
// listed twice would be counted twice: a record in file 3 with two keys in file 5 gives {3, 5}.
void add_file(std::vector<int16_t> *files, int file) {
    auto at = std::lower_bound(files->begin(), files->end(), static_cast<int16_t>(file));
    if (at == files->end() || *at != file) files->insert(at, static_cast<int16_t>(file));
}

// Descriptor reset at a transaction's end and by d_freeall: kept locks stay
// as read locks, exclusive ones stay, the others are free.
void reset_descriptors(void) {
    for (auto *v : {&L().recs, &L().sets, &L().keys}) {
        for (lock_descriptor &d : *v) {
            if (d.kept) {
                d.letter = 'r';
                d.kept = false;
            } else if (d.letter != 'x') {
                d.letter = 'f';
            }
            d.previous = d.letter;
        }
    }
}

// Once locks are released another process may change the key files, so remembered positions in
// them no longer hold. This goes over the files of the whole task, not of one database.
void relocate_all_keys(void) {
    engine_task *t = eng_task;
    for (int i = 0; i < t->file_total; ++i)
        if (t->files[static_cast<size_t>(i)].type == 'k') key_positions_invalidate(i);
}

// The task file holding a lock manager's file number, or -1.
int file_of_number(int16_t number) {
    const std::vector<int16_t> &n = L().lm_number;
    for (size_t i = 0; i < n.size(); ++i)
        if (n[i] == number) return static_cast<int>(i);
    return -1;
}

// Cache validity: a file the task held no lock on whose change sequence rose
// may have been changed by another process: its pages and header are read
// again.
void cache_validity(const lm_lock_reply &r) {
    // The counts must still be those from before the request, which is why lock_items updates them
    // after this has run.
    engine_task *t = eng_task;
    for (const auto &e : r.entries) {
        int f = file_of_number(e.first);
        if (f < 0) continue;
        size_t i = static_cast<size_t>(f);
        bool held = L().lock_count[i] != 0 || L().excl_count[i] != 0;
        // With a stored sequence of 7 and 9 in the reply, the pages are dropped if the file was
        // not held. An equal sequence keeps the cache, and a held file just has its number brought
        // up to date below.
        if (!held && t->file_seq[i] < static_cast<uint32_t>(e.second)) {
            dio_drop_file(f);
            // A page zero marked as changed is left alone, since resetting it would lose the
            // change.
            if (i < t->pgzero.size() && !t->pgzero[i].changed) t->pgzero[i] = page_zero{0, 0, 0, 0, 0, false};
            if (t->files[i].type == 'k') key_positions_invalidate(f);
        }
        t->file_seq[i] = static_cast<uint32_t>(e.second);
    }
}

// Sends the lock request and repeats it while the lock manager asks: busy
// (-4) after the retry pause, recovery of a user's work (-5), a journal
// checkpoint (-7). Ends with the reply of any other status.
int request_loop(const lock_request &req, lm_lock_reply *reply) {
    engine_task *t = eng_task;
    size_t total = static_cast<size_t>(t->file_total);
    for (;;) {
        int rc = lm_lock_request(req, total, reply);
        if (rc != S_OKAY) return rc;
        if (reply->status == -4) {
            // lock_pause is a factor: 3 with an engine pause of 100 ms sleeps 300 ms. The turns
            // are not limited here; the wait ends when the lock manager answers with another
            // status or the request fails.
            sleep_ms(static_cast<long>(t->lock_pause) * engine_pause_ms());
            continue;
        }
        if (reply->status == -5) {
            // The lock manager hears of the outcome either way: lm_recovery_done before the
            // request is repeated, lm_recovery_failed before giving up.
            rc = recover_user(reply->user.c_str());
            if (rc != S_OKAY) {
                lm_recovery_failed();
                return rc;
            }
            if ((rc = lm_recovery_done()) != S_OKAY) return rc;
            continue;
        }
        if (reply->status == -7) {
            // A checkpoint now would empty the journal under the task's own
            // unfinished transaction, whose entries would be lost.
            if (tjf_current() != 0) {
                lm_recovery_failed();
                return engine_error(S_TJFERR, 516, "checkpoint asked for inside journal transaction %u", tjf_current());
            }
            rc = tjf_checkpoint();
            if (rc != S_OKAY) {
                // lm_recovery_failed can itself fail and set engine_status, so the status of the
                // checkpoint is put back after it.
                int saved = engine_status;
                lm_recovery_failed();
                engine_status = saved;
                return rc;
            }
            if ((rc = lm_recovery_done()) != S_OKAY) return rc;
            continue;
        }
        return S_OKAY;
    }
}

// Sends the lock request (when it has entries) and maps the reply: 0 granted
// (cache validity done), 5 not granted, -901 any other answer.
int send_lock_request(lm_lock_reply *reply, int site) {
    *reply = lm_lock_reply();
    // With nothing to ask, the reply stays empty and counts as granted; lock_items then sees no
    // entries and does not call tjf_start.
    if (L().req.empty()) return S_OKAY;
    int rc = request_loop(L().req, reply);
    if (rc != S_OKAY) return rc;
    // A lock that cannot be had is an ordinary answer, so S_UNAVAIL is set without going through
    // engine_error.
    if (reply->status == -2 || reply->status == -3) return engine_status = S_UNAVAIL;
    if (reply->status != 0) return engine_error(S_SYSERR, site, "lock reply %d", reply->status);
    L().reply_value = reply->value;
    cache_validity(*reply);
    return S_OKAY;
}

int send_free_request(void) {
    // The list is not cleared after sending, so callers empty it before they fill it.
    if (L().free_req.empty()) return S_OKAY;
    return lm_free_request(L().free_req);
}

// The descriptor of an item of d_lock, validated against the database in use.
int item_descriptor(int item, lock_descriptor **d) {
    engine_task *t = eng_task;
    const db_entry *db = task_db();
    // Items are numbered within the current database: records from RECMARK, sets from SETMARK,
    // fields from 30000. The database's offset is added to get the table index, so item 30004 with
    // fld_off 20 is field 24.
    if (item < RECMARK) return engine_error(S_INVNUM, 560, "%d", item);
    if (item < SETMARK) {
        int n = item - RECMARK;
        if (n >= db->rec_count) return engine_error(S_INVREC, 561, "%d", item);
        size_t r = static_cast<size_t>(db->rec_off + n);
        if (t->records[r].flags & REC_STATIC) return engine_error(S_STATIC, 562, "%d", item);
        *d = &L().recs[r];
        return S_OKAY;
    }
    if (item < 30000) {
        int n = item - SETMARK;
        if (n >= db->set_count) return engine_error(S_INVSET, 563, "%d", item);
        *d = &L().sets[static_cast<size_t>(db->set_off + n)];
        return S_OKAY;
    }
    int f = item - 30000;
    if (f >= db->fld_count) return engine_error(S_INVFLD, 564, "%d", item);
    const field_entry &fe = t->fields[static_cast<size_t>(db->fld_off + f)];
    // Key descriptors are indexed by keyno, not by field, and a field with key 'n' has none.
    if (fe.key == 'n') return engine_error(S_NOTKEY, 565, "%d", item);
    *d = &L().keys[static_cast<size_t>(fe.keyno)];
    return S_OKAY;
}

// What lock_items needs to undo one item or to count it after the grant. d points into the task's
// tables, which must not be resized while the list is in use.
struct applied_item {
    lock_descriptor *d;
    char letter;      /* letter before the call */
    bool kept;        /* kept flag before the call */
    int outcome;      /* LOCK_APPLIED, LOCK_KEEP, LOCK_UNCHANGED */
    char requested;
};

// Locks a list of items with a single request. The letters change first, because the request is
// built from them; the file counts follow once it is granted, and a refusal takes the letters
// back.
int lock_items(int count, const LOCK_REQUEST *requests) {
    L().req.clear();
    std::vector<applied_item> done;
    int rc = S_OKAY;
    for (int i = 0; i < count && rc == S_OKAY; ++i) {
        lock_descriptor *d = nullptr;
        if ((rc = item_descriptor(requests[i].item, &d)) != S_OKAY) break;
        applied_item a{d, d->letter, d->kept, LOCK_APPLIED, requests[i].type};
        int out = lock_letter_apply(d, requests[i].type, in_transaction());
        // The failing item changed nothing, so it stays out of done and needs no undo.
        if (out < 0) {
            rc = engine_error(out, 566, "lock '%c' on %d", requests[i].type, requests[i].item);
            break;
        }
        a.outcome = out;
        done.push_back(a);
        if (out == LOCK_KEEP) {
            for (int16_t f : d->files) ++L().keep_count[static_cast<size_t>(f)];
        } else if (out == LOCK_APPLIED) {
            // Two new items that share a file, one asking for 'r' and one for 'w', end up as a
            // single 'w' entry for it.
            for (int16_t f : d->files)
                lock_request_add(&L().req, L().lm_number[static_cast<size_t>(f)], d->letter, file_state(f));
        }
    }
    // A failed call leaves every descriptor as it was.
    auto undo = [&done]() {
        // Goes backwards, since an item may be in the list twice: 'r' then 'w' on a free record
        // saves 'f' and then 'r', and undoing the last one first ends at 'f'.
        for (auto it = done.rbegin(); it != done.rend(); ++it) {
            if (it->outcome == LOCK_KEEP && !it->kept)
                for (int16_t f : it->d->files) --L().keep_count[static_cast<size_t>(f)];
            it->d->letter = it->letter;
            it->d->previous = it->letter;
            it->d->kept = it->kept;
        }
    };
    lm_lock_reply reply;
    if (rc == S_OKAY) rc = send_lock_request(&reply, 125);
    if (rc != S_OKAY) {
        undo();
        return rc;
    }
    for (const applied_item &a : done) {
        // Kept and unchanged items added nothing to the request, so lock_count and excl_count stay
        // as they are for them.
        if (a.outcome != LOCK_APPLIED) continue;
        for (int16_t f : a.d->files) {
            size_t i = static_cast<size_t>(f);
            int &c = L().lock_count[i];
            switch (a.requested) {
            case 'r':
                // Under -1 or -2 a read is not counted, as those values leave no room for a number
                // of readers.
                if (c >= 0) ++c;
                break;
            case 'w':
                // This overwrites the number of readers; lock_trans_end sets the count anew from
                // keep_count.
                c = -1;
                break;
            case 'i':
                // An 'i' does not weaken a write lock on the same file: -1 stays.
                if (c >= 0) c = -2;
                break;
            case 'x':
                ++L().excl_count[i];
                // A descriptor that was a reader moves over to excl_count: two readers, one of
                // them turned 'x', leave lock_count 1 and excl_count 1.
                if (a.letter == 'r' && c > 0) --c;
                break;
            default:
                break;
            }
        }
    }
    // A call covered by locks already held sent no request and arrives here without entries, so it
    // passes this step by.
    if (!reply.entries.empty()) {
        rc = tjf_start();
        if (rc != S_OKAY) {
            // The files stay counted as granted (the transaction's end
            // releases them); the descriptors take their letters back.
            int saved = engine_status;
            undo();
            // On S_TJFERR the lock manager is asked for a checkpoint. Sending that can change
            // engine_status, so the status of tjf_start is saved and put back.
            if (rc == S_TJFERR) lm_checkpoint_request();
            engine_status = saved;
            return rc;
        }
    }
    return S_OKAY;
}

// Releases one item's lock.
int free_item(lock_descriptor *d) {
    engine_task *t = eng_task;
    L().req.clear();
    L().free_req.clear();
    for (int16_t f : d->files) {
        size_t i = static_cast<size_t>(f);
        bool key = t->files[i].type == 'k';
        if (d->letter == 'r' && L().lock_count[i] > 0) {
            // The file goes back to the lock manager with its last reader, unless an exclusive
            // lock still covers it. From a count of 2 it goes to 1 and nothing is sent.
            if (--L().lock_count[i] == 0 && L().excl_count[i] == 0) {
                L().free_req.push_back(L().lm_number[i]);
                if (key) key_positions_invalidate(f);
            }
        } else if (L().excl_count[i] > 0) {
            if (--L().excl_count[i] == 0) {
                if (L().lock_count[i] == 0) {
                    L().free_req.push_back(L().lm_number[i]);
                    // Changed pages must be written before the lock is given up: the free request
                    // goes out at the end of this function, and from then on others may lock the
                    // file.
                    int rc = dio_flush();
                    if (rc != S_OKAY) return rc;
                    if (key) key_positions_invalidate(f);
                } else {
                    // The task still has a lock of its own counted on the file, so the exclusive
                    // lock is lowered to a read lock instead of being freed.
                    L().req.emplace_back(L().lm_number[i], 'r');
                }
            }
        }
        if (d->kept) {
            // A count below zero means that descriptors and files disagree; it is set back to 0
            // and reported as S_BADLOCKS.
            if (--L().keep_count[i] < 0) {
                L().keep_count[i] = 0;
                return engine_error(S_BADLOCKS, 134, nullptr);
            }
        }
    }
    d->kept = false;
    d->letter = 'f';
    d->previous = 'f';
    lm_lock_reply reply;
    // Sends nothing when no file needs lowering; the free request likewise stays away when its
    // list is empty.
    int rc = send_lock_request(&reply, 125);
    if (rc != S_OKAY) return rc;
    return send_free_request();
}

// Validation shared by the single-item calls: the descriptor of a record
// type (kind 0), set (1) or key field (2) given by its caller's number.
int single_descriptor(int kind, int number, lock_descriptor **d, int *item) {
    engine_task *t = eng_task;
    const db_entry *db = task_db();
    int idx = -1, rc;
    switch (kind) {
    case 0:
        // check_record, like the checks for the other kinds, turns the caller's number into a
        // task-wide index. *item is that index counted from the database's own start, the form
        // item_descriptor expects: index 13 with rec_off 10 gives RECMARK + 3.
        if ((rc = check_record(number, &idx)) != S_OKAY) return rc;
        *item = RECMARK + idx - db->rec_off;
        *d = &L().recs[static_cast<size_t>(idx)];
        return S_OKAY;
    case 1:
        if ((rc = check_set(number, &idx)) != S_OKAY) return rc;
        *item = SETMARK + idx - db->set_off;
        *d = &L().sets[static_cast<size_t>(idx)];
        return S_OKAY;
    default:
        if ((rc = check_field(number, &idx)) != S_OKAY) return rc;
        if (t->fields[static_cast<size_t>(idx)].key == 'n') return engine_error(S_NOTKEY, 567, "%d", number);
        *item = 30000 + idx - db->fld_off;
        *d = &L().keys[static_cast<size_t>(t->fields[static_cast<size_t>(idx)].keyno)];
        return S_OKAY;
    }
}

int lock_one(int kind, int number, const char *lock, DB_TASK_S *task, int dbn) {
    int rc = task_enter(dbn, task);
    if (rc != S_OKAY) return rc;
    // In open state 2 the call succeeds before the number and the letter are looked at.
    if (eng_task->open_state == 2) return S_OKAY;
    lock_descriptor *d = nullptr;
    // The first character of lock is the letter. A null lock becomes a zero byte, which
    // lock_letter_apply refuses with S_BADTYPE.
    LOCK_REQUEST r{0, lock != nullptr ? lock[0] : '\0'};
    if ((rc = single_descriptor(kind, number, &d, &r.item)) != S_OKAY) return rc;
    return lock_items(1, &r);
}

int free_one(int kind, int number, DB_TASK_S *task, int dbn) {
    int rc = task_enter(dbn, task);
    if (rc != S_OKAY) return rc;
    if (eng_task->open_state == 2) return S_OKAY;
    // Inside a transaction locks stay until lock_trans_end or lock_trans_abort, so freeing a
    // single one is refused.
    if (in_transaction()) return engine_error(S_TRFREE, 568, nullptr);
    lock_descriptor *d = nullptr;
    int item = 0;
    if ((rc = single_descriptor(kind, number, &d, &item)) != S_OKAY) return rc;
    if (d->letter == 'f') return engine_error(S_NOTLOCKED, 569, "%d", number);
    return free_item(d);
}

}  // namespace

// Takes several locks in one call. A count of 0 is accepted, with a null list as well, and sends
// nothing.
int d_lock(int count, const LOCK_REQUEST *requests, DB_TASK_S *task, int dbn) {
    int rc = task_enter(dbn, task);
    if (rc != S_OKAY) return rc;
    if (eng_task->open_state == 2) return S_OKAY;
    if (count < 0 || (count > 0 && requests == nullptr)) return engine_error(S_INVNUM, 560, "count %d", count);
    return lock_items(count, requests);
}

int d_reclock(int rectype, const char *lock, DB_TASK_S *task, int dbn) { return lock_one(0, rectype, lock, task, dbn); }
int d_setlock(int set, const char *lock, DB_TASK_S *task, int dbn) { return lock_one(1, set, lock, task, dbn); }
int d_keylock(int field, const char *lock, DB_TASK_S *task, int dbn) { return lock_one(2, field, lock, task, dbn); }
int d_recfree(int rectype, DB_TASK_S *task, int dbn) { return free_one(0, rectype, task, dbn); }
int d_setfree(int set, DB_TASK_S *task, int dbn) { return free_one(1, set, task, dbn); }
int d_keyfree(int field, DB_TASK_S *task, int dbn) { return free_one(2, field, task, dbn); }

// Gives back the locks of the whole task other than the exclusive ones, whose files and
// descriptors stay locked. Like the single frees it is refused inside a transaction.
int d_freeall(DB_TASK_S *task) {
    int rc = task_enter(TASK_NODB, task);
    if (rc != S_OKAY) return rc;
    if (eng_task->open_state == 0) return engine_error(S_DBOPEN, 570, nullptr);
    if (eng_task->open_state == 2) return S_OKAY;
    if (in_transaction()) return engine_error(S_TRFREE, 571, nullptr);
    return lock_free_database(-1);
}

// Sizes the tables to the task's files, records, sets and keys, and builds the descriptors of the
// databases from first_db on. resize keeps what is there, so the locks of databases opened earlier
// survive another open. New files start with zero counts.
int lock_tables_init(int first_db) {
    engine_task *t = eng_task;
    lock_task_state &l = L();
    size_t files = static_cast<size_t>(t->file_total);
    l.lock_count.resize(files, 0);
    l.excl_count.resize(files, 0);
    l.keep_count.resize(files, 0);
    l.lm_number.resize(files, 0);
    l.recs.resize(t->records.size());
    l.sets.resize(t->sets.size());
    l.keys.resize(static_cast<size_t>(t->key_fields));
    for (int db = first_db; db < t->db_count; ++db) {
        const db_entry &e = t->dbs[static_cast<size_t>(db)];
        for (int r = e.rec_off; r < e.rec_off + e.rec_count; ++r) {
            lock_descriptor &d = l.recs[static_cast<size_t>(r)];
            d = lock_descriptor();
            const record_entry &re = t->records[static_cast<size_t>(r)];
            add_file(&d.files, re.file);
            // A record type covers its data file and the key file of each of its key fields, so
            // one lock on it takes them together.
            for (int f = re.first_fld; re.field_count > 0 && f < re.first_fld + re.field_count; ++f) {
                const field_entry &fe = t->fields[static_cast<size_t>(f)];
                if (fe.key != 'n') add_file(&d.files, fe.keyfile);
            }
        }
        for (int s = e.set_off; s < e.set_off + e.set_count; ++s) {
            lock_descriptor &d = l.sets[static_cast<size_t>(s)];
            d = lock_descriptor();
            const set_entry &se = t->sets[static_cast<size_t>(s)];
            // A set covers the data files of its owner and its members; key files are not part of
            // it.
            add_file(&d.files, t->records[static_cast<size_t>(se.own_rt)].file);
            for (int m = se.first_mem; m < se.first_mem + se.mem_count; ++m)
                add_file(&d.files, t->records[static_cast<size_t>(t->members[static_cast<size_t>(m)].rec)].file);
        }
        for (int f = e.fld_off; f < e.fld_off + e.fld_count; ++f) {
            const field_entry &fe = t->fields[static_cast<size_t>(f)];
            if (fe.key == 'n' || fe.keyno < 0 || static_cast<size_t>(fe.keyno) >= l.keys.size()) continue;
            lock_descriptor &d = l.keys[static_cast<size_t>(fe.keyno)];
            d = lock_descriptor();
            add_file(&d.files, fe.keyfile);
        }
    }
    return S_OKAY;
}

// A fresh state drops counts, descriptors and request lists at once; the lock manager is not told.
void lock_tables_free(void) { L() = lock_task_state(); }

// Registers the files of the databases from first_db on with the lock manager and does the
// recovery it asks for, after a login if the task has no connection yet. lm.connected is set at
// the very end, so a first open that fails leaves the task unconnected.
int lm_open_database(int first_db, char mode) {
    engine_task *t = eng_task;
    bool was_connected = t->lm.connected;
    int rc;
    if (!was_connected) {
        const char *name = std::getenv("DEZAVER");
        // An unset and an empty DEZAVER both mean the default name.
        if (name == nullptr || name[0] == '\0') name = "dezaver";
        if (std::strlen(name) >= 1024) return engine_error(S_NAMELEN, 504, "DEZAVER");
        int user = 0;
        if ((rc = lm_login(name, t->user_id, &user)) != S_OKAY) return rc;
        t->lock_timeout = 10;
    }
    // Closes the connection only if this call made it; one that serves databases opened earlier
    // stays.
    auto fail = [&](int status) {
        if (!was_connected) lm_close();
        return status;
    };
    int first_file = t->dbs[static_cast<size_t>(first_db)].file_off;
    std::vector<std::pair<uint32_t, uint32_t>> ids;
    for (int f = first_file; f < t->file_total; ++f) {
        int32_t hi = 0, lo = 0;
        // The lock manager gets the files by id pair, not by name, in the order of the file table;
        // its numbers are stored in that same order below.
        if ((rc = dio_file_id(f, &hi, &lo)) != S_OKAY) return fail(engine_error(S_NOFILE, 100, "%s", t->files[static_cast<size_t>(f)].name));
        ids.emplace_back(static_cast<uint32_t>(hi), static_cast<uint32_t>(lo));
    }
    lm_open_reply reply;
    // Status -5 names a user whose work has to be recovered first; after that the same open is
    // sent again.
    for (;;) {
        if ((rc = lm_open_request(mode, ids, static_cast<size_t>(t->file_total), &reply)) != S_OKAY) return fail(rc);
        if (reply.status != -5) break;
        if ((rc = recover_user(reply.user.c_str())) != S_OKAY) {
            lm_recovery_failed();
            return fail(rc);
        }
        if ((rc = lm_recovery_done()) != S_OKAY) return fail(engine_error(rc, 506, nullptr));
    }
    if (reply.status != 0) {
        engine_status = S_UNAVAIL;
        return fail(S_UNAVAIL);
    }
    // 0 leads to a roll-forward from the journal and 1 to recovery_check; other values need no
    // recovery. In both cases the lock manager is told of the outcome.
    if (reply.recovery == 0) {
        rc = tjf_open_rollforward();
        int saved = engine_status;
        if (rc == S_OKAY) {
            rc = lm_recovery_done();
        } else {
            lm_recovery_failed();
            engine_status = saved;
        }
        if (rc != S_OKAY) return fail(rc);
    } else if (reply.recovery == 1) {
        if ((rc = recovery_check()) != S_OKAY) {
            lm_recovery_failed();
            return fail(rc);
        }
        if ((rc = lm_recovery_done()) != S_OKAY) return fail(rc);
    }
    // A recovery wrote to the files behind the cache.
    if (reply.recovery == 0 || reply.recovery == 1) dio_drop_task();
    for (size_t k = 0; k < reply.numbers.size(); ++k) {
        int16_t n = reply.numbers[k];
        // Also a file of this same open: "a;a" names one database twice.
        for (size_t f = 0; f < static_cast<size_t>(first_file) + k; ++f)
            if (L().lm_number[f] == n) return fail(engine_error(S_DBNOTCLOSED, 101, "lock-manager file %d", n));
        L().lm_number[static_cast<size_t>(first_file) + k] = n;
    }
    t->lm.connected = true;
    return S_OKAY;
}

// Turns the task's 'i' locks into write locks with one request. Counts of {-2, 3, -2} ask for 'w'
// on the first and third file and become {-1, 3, -1}. Counts and letters change after the grant,
// so a refusal leaves the 'i' locks as they were.
int lock_commit_upgrade(void) {
    if (!shared_state()) return S_OKAY;
    L().req.clear();
    for (size_t i = 0; i < L().lock_count.size(); ++i)
        if (L().lock_count[i] == -2) L().req.emplace_back(L().lm_number[i], 'w');
    if (L().req.empty()) return S_OKAY;
    lm_lock_reply reply;
    int rc = send_lock_request(&reply, 124);
    if (rc != S_OKAY) return rc;
    for (int &c : L().lock_count)
        if (c == -2) c = -1;
    for (auto *v : {&L().recs, &L().sets, &L().keys})
        for (lock_descriptor &d : *v)
            if (d.letter == 'i') d.letter = 'w';
    return S_OKAY;
}

// Lowers the locks to what the task asked to keep and frees the rest. A write lock with keep_count
// 0 is freed; with keep_count 2 it becomes two read locks and asks for 'r'. Three readers with one
// kept become one, and nothing is sent for that file.
int lock_trans_end(void) {
    if (!shared_state()) return S_OKAY;
    lock_task_state &l = L();
    l.req.clear();
    l.free_req.clear();
    for (size_t i = 0; i < l.lock_count.size(); ++i) {
        int &c = l.lock_count[i];
        int keep = l.keep_count[i];
        if (l.excl_count[i] > 0) {
            // The exclusive lock stays at the lock manager, so nothing is sent; lock_count is just
            // set to the kept locks beneath it.
            c = keep;
        } else if (c == -1) {
            c = keep;
            if (keep > 0)
                l.req.emplace_back(l.lm_number[i], 'r');
            else
                l.free_req.push_back(l.lm_number[i]);
        } else if (c != 0) {
            c = keep;
            if (keep == 0) l.free_req.push_back(l.lm_number[i]);
        }
        l.keep_count[i] = 0;
    }
    lm_lock_reply reply;
    // The lowered locks go out before the freed ones. The letters are reset after both messages
    // went through, and reset_descriptors still needs the kept flags then to tell which become
    // 'r'.
    int rc = send_lock_request(&reply, 125);
    if (rc == S_OKAY) rc = send_free_request();
    if (rc != S_OKAY) return rc;
    reset_descriptors();
    relocate_all_keys();
    return S_OKAY;
}

// Clears the kept marks first, so that reset_descriptors finds nothing to keep and frees the
// descriptors other than the exclusive ones.
int lock_trans_abort(void) {
    if (!shared_state()) return S_OKAY;
    for (int &k : L().keep_count) k = 0;
    for (auto *v : {&L().recs, &L().sets, &L().keys})
        for (lock_descriptor &d : *v) d.kept = false;
    return lock_free_database(-1);
}

// Releases the non-exclusive locks of one database, or of the whole task when db is negative. With
// file_off 4 and file_count 3 it covers files 4, 5 and 6.
int lock_free_database(int db) {
    engine_task *t = eng_task;
    if (!shared_state()) return S_OKAY;
    lock_task_state &l = L();
    l.free_req.clear();
    int from = 0, to = t->file_total;
    if (db >= 0) {
        from = t->dbs[static_cast<size_t>(db)].file_off;
        to = from + t->dbs[static_cast<size_t>(db)].file_count;
    }
    for (int f = from; f < to; ++f) {
        size_t i = static_cast<size_t>(f);
        if (l.lock_count[i] == 0) continue;
        l.lock_count[i] = 0;
        // An exclusive lock on the file outlasts this call, so the lock manager is not told to
        // free it.
        if (l.excl_count[i] == 0) l.free_req.push_back(l.lm_number[i]);
    }
    int rc = send_free_request();
    if (rc != S_OKAY) return rc;
    relocate_all_keys();
    // The descriptor tables span the databases of the task, so they are reset only when the whole
    // task is released.
    if (db < 0) reset_descriptors();
    return S_OKAY;
}

// Gives back the numbers of the whole task's files, not of one database. Without a completed
// lm_open_database no message goes out.
int lock_close_files(void) {
    engine_task *t = eng_task;
    if (!t->lock_mgr || !t->lm.connected) return S_OKAY;
    std::vector<int16_t> numbers(L().lm_number.begin(), L().lm_number.end());
    return lm_close_request(numbers);
}

// Lets a read pass when the file is static or locked in whatever way: readers, 'i', write and
// exclusive will all do.
int lock_check_read(int file) {
    engine_task *t = eng_task;
    if (!shared_state()) return S_OKAY;
    size_t i = static_cast<size_t>(file);
    const file_entry &f = t->files[i];
    if (f.flags & FILE_STATIC) return S_OKAY;
    if (i < L().lock_count.size() && (L().lock_count[i] != 0 || L().excl_count[i] > 0)) return S_OKAY;
    return engine_error(S_NOTLOCKED, 311, "%s", f.name);
}

int lock_check_write(int file) {
    if (!shared_state()) return S_OKAY;
    size_t i = static_cast<size_t>(file);
    if (i >= L().lock_count.size()) return S_OKAY;
    // Here 'i' (-2) counts as a write lock, unlike in lock_file_written, which wants -1 or an
    // exclusive lock.
    bool write = L().lock_count[i] < 0 || L().excl_count[i] > 0;
    if (!in_transaction() && !write) return engine_error(S_NOTRANS, 312, nullptr);
    // A file held by readers alone may not be changed: lock_count 2 gives S_NOTLOCKED even inside
    // a transaction.
    if (L().lock_count[i] > 0 && !write) return engine_error(S_NOTLOCKED, 313, nullptr);
    return S_OKAY;
}

bool lock_file_written(int file) {
    size_t i = static_cast<size_t>(file);
    return i < L().lock_count.size() && (L().lock_count[i] == -1 || L().excl_count[i] > 0);
}

// kind 0 means records, 1 sets and another value keys. index is the task-wide table index, which
// for keys is the keyno, and one outside the table reads as free.
char lock_letter_of(int kind, int index) {
    const std::vector<lock_descriptor> &v = kind == 0 ? L().recs : kind == 1 ? L().sets : L().keys;
    if (index < 0 || static_cast<size_t>(index) >= v.size()) return 'f';
    return v[static_cast<size_t>(index)].letter;
}
