/* Reformat of the view database: the dump program of the stored schema
 * version writes the database out as dump parts, "db" is set aside and the
 * loader (tnagent_db_load.h) reads the parts back into a fresh database.
 * tarn_db_reformat (tnagent_orla_utls.h) runs the sequence.
 *
 * The dump is the only full copy from the moment "db" is renamed until the
 * load has committed, so the state stays `d` all that time: a start that
 * finds `d` sets aside whatever "db" holds and loads again. Dump parts that
 * are already there when a dump starts are moved into a directory
 * "tarn_db.dump_file.kept[.N]" first, never overwritten. */
#ifndef ODFS_TNADB_TNAGENT_DB_REFORMAT_H
#define ODFS_TNADB_TNAGENT_DB_REFORMAT_H

#include <cstddef>

/* Runs the dump program ("tarn_dumper_" and the stored schema version, in
 * the product's server directory) on the view storage directory with the
 * database closed, sets the state to `d` once it exited 0 and renames "db"
 * to a unique "db.dumped[.N]", whose name goes into dumped (empty when there
 * was no "db"). Returns 0 or 1008 (or a state-file status); a dump program that
 * says a write was refused (tna_db_dump_exit_code) gives that write's
 * status (tna_db_is_refused_write). A dump program
 * that cannot run or fails leaves the database and the state as they were. */
int tna_db_dump_db(char *dumped, size_t size);

/* Replaces the database with a new, empty one, as a new view's start makes
 * it: the engine is closed (a failing close is reported and passed over,
 * since the old files are not read again), "db" is renamed aside, and
 * removed once the new database is open unless kept is given: then the
 * name it was set aside as goes there. Returns 0, or the status of the
 * rename, the state file or the new database's open. The view's own
 * records (scopes, the view's entry) are the caller's to add again. */
int tna_db_rebuild_db(char *kept, size_t size);

/* Test seams. */

/* The wait before each retry of a blocked rename of "db", in milliseconds
 * (60000 by default). Returns the previous wait. */
unsigned tna_db_reformat_set_rename_wait(unsigned ms);

/* The call that renames "db" aside (fileutl_rename_unique by default; null
 * puts it back). Returns the previous one. */
typedef int (*tna_db_reformat_rename_fn)(const char *old_path, const char *suffix, size_t capacity, char *out);
tna_db_reformat_rename_fn tna_db_reformat_set_rename(tna_db_reformat_rename_fn fn);

/* Points of the sequence at which the step hook is called; a hook that ends
 * the process leaves the files as a crash there would. */
enum tna_db_reformat_step {
    TNA_DB_REFORMAT_DUMPED,  /* the dump program exited 0; state not yet `d` */
    TNA_DB_REFORMAT_STATE_D, /* the state reads `d`; "db" not yet renamed */
    TNA_DB_REFORMAT_RENAMED, /* "db" is set aside; nothing loaded yet */
    TNA_DB_REFORMAT_LOADED   /* the load committed and returned 0 */
};
typedef void (*tna_db_reformat_step_fn)(int step);
tna_db_reformat_step_fn tna_db_reformat_set_step_hook(tna_db_reformat_step_fn fn);

#endif
