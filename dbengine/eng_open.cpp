// Opening and closing databases, options, and transactions with the commit
// over the transaction log and the activity file.
#include "dbengine/eng_open.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dbengine/eng_core.h"
#include "dbengine/eng_dict.h"
#include "dbengine/eng_dio.h"
#include "dbengine/eng_env.h"
#include "dbengine/eng_io.h"
#include "dbengine/eng_aux.h"
#include "dbengine/eng_key.h"
#include "dbengine/eng_lmc.h"
#include "dbengine/eng_lock.h"
#include "dbengine/eng_table.h"
#include "dbengine/eng_taf.h"
#include "dbengine/eng_tjf.h"
#include "dbengine/eng_txlog.h"
#include "dbengine/eng_util.h"

namespace {

// Closes every database of the running task; the first failure is returned
// but every step runs.
int close_all(void) {
    engine_task *t = eng_task;
    int first = S_OKAY;
    auto keep = [&first](int rc) {
        if (rc != S_OKAY && first == S_OKAY) first = rc;
    };
    if (t->open_state != 0) {
        if (t->trans_id[0] != '\0') {
            dio_drop_task();
            for (page_zero &z : t->pgzero) z = page_zero{0, 0, 0, 0, 0, false};
            t->trans_id[0] = '\0';
            log_reset();
        } else if (dio_pools_exist()) {
            keep(dio_flush());
        }
    }
    if (dio_pools_exist()) dio_drop_task();
    keep(dio_close_all());
    keep(log_close_database(-1));
    tjf_close();
    if (t->lock_mgr) {
        keep(lock_free_database(-1));
        keep(lock_close_files());
    }
    lm_close();
    lock_tables_free();
    taf_close();
    key_tables_free(-1);
    pending_keys_free();
    t->ctbl.clear();
    t->ctb_active = false;
    task_reset_tables(t);
    if (!engine_any_open() && dio_pools_exist()) dio_free();
    return first;
}

// Splits "name;name" into database entries (name after the last separator or
// colon, at most 11 characters; each entry shorter than 1010 characters).
int split_names(const char *names) {
    engine_task *t = eng_task;
    std::string all = names;
    size_t start = 0;
    int count = 0;
    t->dbs.clear();
    while (start <= all.size()) {
        size_t end = all.find(';', start);
        if (end == std::string::npos) end = all.size();
        std::string entry = all.substr(start, end - start);
        start = end + 1;
        if (entry.empty()) {
            if (end == all.size()) break;
            continue;
        }
        if (entry.size() >= 1010) return engine_error(S_NAMELEN, 520, "%s", entry.c_str());
        size_t cut = entry.find_last_of("/\\:");
        std::string dir = cut == std::string::npos ? std::string() : entry.substr(0, cut + 1);
        std::string name = cut == std::string::npos ? entry : entry.substr(cut + 1);
        if (name.empty() || name.size() > ENGINE_DBNMLEN - 1) return engine_error(S_NAMELEN, 521, "%s", entry.c_str());
        db_entry d{};
        std::snprintf(d.name, sizeof d.name, "%s", name.c_str());
        std::snprintf(d.path, sizeof d.path, "%s", dir.c_str());
        t->dbs.push_back(d);
        ++count;
    }
    if (count == 0) return engine_error(S_INVDB, 522, "no database named");
    t->db_count = count;
    return S_OKAY;
}

// A recovery that did not complete fails the open with its status (a
// damaged log: -942), and the activity file keeps naming the log: every
// later open fails the same way until the database is mended or set aside.
int recover_failed(const char *log, int rc) {
    if (rc != S_OKAY) engine_message(548, ENGINE_MSG_ERROR, "*** db_ORLA auto-recovery of '%s' failed", log);
    return rc;
}

// Runs the automatic recovery of every log the activity file names.
int recovery_check_names(void) {
    taf_image img;
    int rc = taf_read(&img);
    if (rc != S_OKAY) return rc;
    if (img.magic == TAF_MAGIC_JOURNAL && !eng_task->lock_mgr)
        return engine_error(S_NOLOCKMGR, 523, "Roll forward recovery needed may be needed");
    if (img.magic == TAF_MAGIC_OLD) {
        img.magic = TAF_MAGIC;
        rc = taf_write(img);
        if (rc != S_OKAY) return rc;
    }
    bool recovered = false;
    for (int i = 0; i < TAF_ENTRIES && rc == S_OKAY; ++i) {
        if (img.names[i][0] == '\0') continue;
        rc = recover_failed(img.names[i], o_recover(img.names[i]));
        recovered = true;
    }
    if (recovered) {
        // The files changed under the cache: read everything again.
        dio_drop_task();
        for (page_zero &z : eng_task->pgzero) z = page_zero{0, 0, 0, 0, 0, false};
    }
    return rc;
}

// Every file of the open databases, the log and the activity file are
// opened once here as their first use would open them: one the engine would
// refuse then (a directory, a pipe, a link, a second name at its name)
// refuses the open now and is named by it, not some later call that needs
// it. A missing file is no refusal: the database's initialisation or the
// first transaction makes it.
int look_at_files(void) {
    engine_task *t = eng_task;
    const int flags = (t->options & OPT_READONLY) ? O_RDONLY : O_RDWR;
    auto look = [&](const char *path) -> int {
        int fd = eio_open_own(path, flags, 0600);
        if (fd >= 0) {
            ::close(fd);
            engine_note_open(path, 0);
            return S_OKAY;
        }
        const int err = errno;
        if (err == ENOENT) return S_OKAY;
        engine_note_open(path, err);
        return engine_error(S_NOFILE, 324, "%s: %d", path, err);
    };
    for (size_t i = 0; i < t->files.size(); ++i) {
        int rc = look(t->files[i].name);
        if (rc != S_OKAY) return rc;
    }
    return t->txn.taf_path.empty() ? S_OKAY : look(t->txn.taf_path.c_str());
}

int open_databases(const char *names, char letter) {
    engine_task *t = eng_task;
    int rc = env_read();
    if (rc != S_OKAY) return rc;
    tjf_limit_reset();
    rc = ctb_load();
    if (rc != S_OKAY) return rc;
    rc = split_names(names);
    if (rc != S_OKAY) return rc;
    // Another task of this process with an open database under the same user
    // id would share the log and the activity-file entries.
    for (engine_task *o = task_first(); o != nullptr; o = o->next_task) {
        if (o != t && o->open_state != 0 && std::strcmp(o->user_id, t->user_id) == 0)
            return engine_error(S_DUPUSERID, 527, "%s", t->user_id);
    }
    rc = dictionary_load(0);
    if (rc != S_OKAY) return rc;
    rc = renames_apply(0);
    if (rc != S_OKAY) return rc;
    if (t->lock_mgr) {
        rc = lock_tables_init(0);
        if (rc == S_OKAY) rc = lm_open_database(0, letter);
        if (rc != S_OKAY) return rc;
    } else if (letter != 'c') {
        rc = recovery_check();
        if (rc != S_OKAY) return rc;
    }
    rc = log_setup();
    if (rc != S_OKAY) return rc;
    return look_at_files();
}

// Reports a failed step of the commit on standard error and keeps its status.
int trend_fail(const char *what, int rc) {
    eng_note("Trend, %s failed %s\n", what, eng_task->trans_id);
    return rc;
}

}  // namespace

int recovery_check(void) { return recovery_check_names(); }

int recover_user(const char *user) {
    taf_image img;
    int rc = taf_read(&img);
    if (rc != S_OKAY) return rc;
    // The user's log is named after the user (see env_read); an entry may
    // also name the log itself.
    std::string log = std::string(user) + ".log";
    for (int i = 0; i < TAF_ENTRIES; ++i) {
        const char *name = img.names[i];
        if (name[0] == '\0') continue;
        const char *base = std::strrchr(name, '/');
        base = base != nullptr ? base + 1 : name;
        if (log != base && std::strcmp(name, user) != 0) continue;
        rc = o_recover(name);
        if (rc == S_OKAY && engine_status < 0) rc = engine_status;
        rc = recover_failed(name, rc);
        if (rc != S_OKAY) return rc;
    }
    return S_OKAY;
}

int d_initialize(DB_TASK_S *task, int dbn) { return d_init(task, dbn); }

int commit_hook_before(void) { return S_OKAY; }
int commit_hook_after(void) { return S_OKAY; }

int d_open(const char *names, const char *mode, DB_TASK_S *task) {
    int rc = task_enter(TASK_NODB, task);
    if (rc != S_OKAY) return rc;
    engine_task *t = eng_task;
    t->failed_open.clear();
    t->failed_open_err = 0;
    t->bad_page.clear();
    if (names == nullptr || names[0] == '\0') return engine_error(S_INVDB, 525, "no database named");
    if (t->open_state != 0) close_all();
    char letter = (mode == nullptr || mode[0] == '\0') ? 'x' : mode[0];
    switch (letter) {
    case 'c':
    case 'n':
    case 'o':
    case 't':
        t->lock_mgr = false;
        t->open_state = 2;
        break;
    case 's':
        t->lock_mgr = true;
        t->open_state = 1;
        break;
    case 'x':
        t->lock_mgr = true;
        t->open_state = 2;
        break;
    default:
        return engine_error(S_BADTYPE, 526, "open mode \"%s\"", mode);
    }
    t->open_mode = letter;
    rc = open_databases(names, letter);
    if (rc != S_OKAY) {
        int saved = engine_status;
        close_all();
        engine_status = saved;
        return rc;
    }
    engine_status = S_OKAY;
    return S_OKAY;
}

int d_close(DB_TASK_S *task) {
    int rc = task_enter(CURR_DB, task);
    if (rc != S_OKAY) return rc;
    rc = close_all();
    engine_status = rc;
    return rc;
}

int d_on_opt(int bits, DB_TASK_S *task) {
    int rc = task_enter(TASK_NODB, task);
    if (rc != S_OKAY) return rc;
    eng_task->options |= bits;
    if (bits & OPT_IGNORECASE) ctb_ignorecase(true);
    return S_OKAY;
}

int d_off_opt(int bits, DB_TASK_S *task) {
    int rc = task_enter(TASK_NODB, task);
    if (rc != S_OKAY) return rc;
    eng_task->options &= ~bits;
    if (bits & OPT_IGNORECASE) ctb_ignorecase(false);
    return S_OKAY;
}

int d_trbegin(const char *id, DB_TASK_S *task) {
    int rc = task_enter(TASK_NODB, task);
    if (rc != S_OKAY) return rc;
    engine_task *t = eng_task;
    if (t->options & OPT_READONLY) return engine_error(S_READONLY, 527, nullptr);
    if (t->open_state == 0) return engine_error(S_DBOPEN, 528, nullptr);
    if (id == nullptr || id[0] == '\0') return engine_error(S_TRANSID, 529, nullptr);
    if (t->trans_id[0] != '\0') return engine_error(S_TRACTIVE, 530, nullptr);
    rc = dio_flush();
    if (rc != S_OKAY) return rc;
    tjf_begin();
    rc = log_prepare();
    if (rc != S_OKAY) return rc;
    std::snprintf(t->trans_id, sizeof t->trans_id, "%.*s", static_cast<int>(ENGINE_IDLEN), id);
    return S_OKAY;
}

int d_sharedfile(char *name, size_t size, DB_TASK_S *task) {
    int rc = task_enter(TASK_NODB, task);
    if (rc != S_OKAY) return rc;
    engine_task *t = eng_task;
    // EMLINK for a second name, ENOENT for none left (its name replaced or
    // removed while held: no copy, but what is written into it is lost).
    int err = 0;
    auto shared = [&](int fd, const char *path) {
        struct stat st;
        if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_nlink == 1) return false;
        std::snprintf(name, size, "%s", path);
        err = st.st_nlink == 0 ? ENOENT : EMLINK;
        return true;
    };
    // Only what is held open: a file opened later is refused by its open.
    for (const file_entry &f : t->files)
        if (f.status == 'o' && shared(f.desc, f.name)) return err;
    if (shared(t->txn.log_fd, t->txn.log_path.c_str()) || shared(t->txn.taf_fd, t->txn.taf_path.c_str()) ||
        shared(t->tjf.tjf_fd, tjf_path().c_str()) || shared(t->tjf.tcf_fd, tcf_path().c_str()))
        return err;
    return 0;
}

int d_openfailure(char *name, size_t size, DB_TASK_S *task) {
    int rc = task_enter(TASK_NODB, task);
    if (rc != S_OKAY) return 0;
    const engine_task *t = eng_task;
    if (t->failed_open_err != 0 && size > 0) std::snprintf(name, size, "%s", t->failed_open.c_str());
    return t->failed_open_err;
}

int d_badpage(char *name, size_t size, DB_TASK_S *task) {
    int rc = task_enter(TASK_NODB, task);
    if (rc != S_OKAY) return 0;
    const engine_task *t = eng_task;
    if (t->bad_page.empty()) return 0;
    if (size > 0) std::snprintf(name, size, "%s", t->bad_page.c_str());
    return 1;
}

int d_trend(DB_TASK_S *task) {
    int rc = task_enter(TASK_NODB, task);
    if (rc != S_OKAY) return rc;
    engine_task *t = eng_task;
    if (t->trans_id[0] == '\0') return engine_error(S_TRNOTACT, 531, nullptr);
    tjf_checkpoint_if_due();
    if (t->options & OPT_HOOKS) {
        rc = commit_hook_before();
        if (rc != S_OKAY) return rc;
    }
    bool copied = false;
    int lm_rc = S_OKAY;  // a lost lock manager after the copy fails the call, not the commit
    if (t->options & OPT_TRLOGGING) {
        // The pages go to the log here: the database files are committed to
        // disk after the copy, not now (they have not been written).
        int options = t->options;
        t->options &= ~OPT_SYNCFILES;
        rc = dio_flush();
        t->options = options;
        if (rc != S_OKAY) return trend_fail("dio_flush", rc);
        // With files committed to disk, the pages written straight to their
        // files must last before the log that counts them is registered;
        // the files changed only through the log are committed after the copy.
        if (t->options & OPT_SYNCFILES) {
            rc = log_sync_direct();
            if (rc != S_OKAY) return trend_fail("dio_flush", rc);
        }
        if (log_has_sections()) {
            rc = o_flush();
            if (rc != S_OKAY) return trend_fail("o_flush", rc);
            rc = tjf_files();
            if (rc != S_OKAY) return trend_fail("tjf_files", rc);
            rc = lock_commit_upgrade();
            if (rc != S_OKAY) return rc;
            rc = lm_commit_begin(t->txn.log_path.c_str());
            if (rc != S_OKAY) return rc;
            t->committing = true;
            rc = taf_add(t->txn.log_path.c_str());
            if (rc == S_OKAY) {
                rc = tjf_commit();
                // Without its commit entry the journal holds the transaction
                // as unfinished: the log is withdrawn like a failed add.
                if (rc != S_OKAY) rc = engine_error(rc, 673, "Trend, tjf_commit failed %s", t->trans_id);
            } else {
                rc = engine_error(rc, 532, "Trend, taf_add failed %s", t->trans_id);
            }
            if (rc != S_OKAY) {
                // Nothing reached the database files yet. When the activity
                // file surely does not name the log (it was full, or the entry
                // is gone again), the commit fails like any before the copy and
                // the caller can abort; otherwise the next open decides.
                int saved = engine_status;
                if (taf_remove(t->txn.log_path.c_str()) == S_OKAY) {
                    t->committing = false;
                    engine_status = saved;
                    return rc;
                }
            } else {
                rc = o_update();
                if (rc != S_OKAY) {
                    trend_fail("o_update", rc);
                } else {
                    rc = dio_flush();
                    if (rc != S_OKAY) {
                        trend_fail("dio_flush(2)", rc);
                    } else {
                        // Not synced here: the copy it vouches for is on disk,
                        // and a registration that comes back would only copy
                        // the same pages again. It is synced before the log
                        // is next written (taf_sync_if_due).
                        rc = taf_remove(t->txn.log_path.c_str(), false);
                        if (rc != S_OKAY) trend_fail("o_update", rc);
                        else lm_rc = lm_commit_end();
                    }
                }
            }
            copied = true;
        } else {
            rc = tjf_files();
            if (rc == S_OKAY) rc = tjf_commit();
            if (rc != S_OKAY) return trend_fail("tjf_commit", rc);
        }
    } else {
        rc = lock_commit_upgrade();
        if (rc != S_OKAY) return rc;
        if (t->log_has_pages) {
            rc = o_update();
            if (rc != S_OKAY) return trend_fail("o_update", rc);
        }
        rc = dio_flush();
        if (rc != S_OKAY) return trend_fail("dio_flush(2)", rc);
    }
    if (rc != S_OKAY && copied && t->committing) {
        // Inside the copy window the files may hold part of the transaction;
        // the activity file still names the log, and the next open completes it.
        engine_error(rc, 533, "*** db_ORLA error during commit, exiting");
        std::fflush(stdout);
        std::fflush(stderr);
        std::abort();
    }
    t->committing = false;
    t->trans_id[0] = '\0';
    t->overflow = false;
    log_reset();
    rc = lock_trans_end();
    if (lm_rc != S_OKAY) return engine_status = lm_rc;
    if (rc != S_OKAY) return rc;
    if (t->options & OPT_HOOKS) {
        rc = commit_hook_after();
        if (rc != S_OKAY) return rc;
    }
    engine_status = S_OKAY;
    return S_OKAY;
}

int d_trabort(DB_TASK_S *task) {
    int rc = task_enter(TASK_NODB, task);
    if (rc != S_OKAY) return rc;
    engine_task *t = eng_task;
    tjf_checkpoint_if_due();
    if (t->trans_id[0] == '\0') return engine_error(S_TRNOTACT, 534, nullptr);
    engine_status = S_OKAY;
    // A journal that cannot take the abort entry does not stop the abort;
    // its status is returned once the transaction is gone.
    int jrc = tjf_abort();
    engine_status = S_OKAY;
    // Pages that went to the log, or came back from it, sit clean in the cache
    // with bytes of this transaction: then nothing of the cache can be kept.
    if (t->txn.pages_left || t->log_has_pages) dio_drop_task();
    dio_drop_changed();
    // Pages the transaction read past the end of their files have grown
    // them (zeros), as they would have at the read: that growth is made now;
    // a failure is returned once the transaction is gone.
    int grc = dio_grow_files();
    engine_status = S_OKAY;
    for (page_zero &z : t->pgzero) z = page_zero{0, 0, 0, 0, 0, false};
    for (int i = 0; i < t->file_total; ++i)
        if (t->files[static_cast<size_t>(i)].type == 'k') key_positions_invalidate(i);
    t->trans_id[0] = '\0';
    t->committing = false;
    t->overflow = false;
    rc = lock_trans_abort();
    if (rc != S_OKAY) return rc;
    rc = log_prepare();
    if (rc != S_OKAY) return rc;
    return engine_status = jrc != S_OKAY ? jrc : grc;
}

int d_syncfiles(DB_TASK_S *task) {
    int rc = task_enter(TASK_NODB, task);
    if (rc != S_OKAY) return rc;
    if (eng_task->open_state == 0) return S_OKAY;
    rc = dio_flush();
    if (rc != S_OKAY) return rc;
    // The caller records a "synced" state right after: every changed file is
    // committed to disk whatever the options.
    return dio_sync_changed(true);
}
