/* The loader: reads the dump parts of the view storage directory
 * ("tarn_db.dump_file", then ".1", ".2", ...) back into a newly created
 * view database through the record layer. */
#ifndef ODFS_TNADB_TNAGENT_DB_LOAD_H
#define ODFS_TNADB_TNAGENT_DB_LOAD_H

#include <cstddef>

/* Creates an empty database of the current schema and loads every part into
 * it in one write transaction, committed also after an error so that the
 * records loaded before it stay. Returns 0 (state set to `i`; the parts are
 * removed unless a record was skipped), 1052 when there is no dump (the
 * database is not touched), or 1008 (the state letter is left as it was;
 * the parts stay), or the status of a failed step. */
int tna_db_load_db(void);

/* What one run of the records did. */
struct tna_db_load_counts {
    int loaded;  /* records loaded (Ver and Eof included) */
    int skipped; /* records skipped with a warning */
    int error;   /* 1 when a record or the input stopped the load */
    int eof;     /* 1 when an Eof record was read */
};

/* tna_db_load_db, with the counts of the run in *counts when not null.
 * counts->error is 1 only when the status is 1008 because a record or the
 * input stopped the load, after what loaded was committed and synced; any
 * other failure (creating the database, the commit, a sync) leaves it 0. */
int tna_db_load_db_counts(tna_db_load_counts *counts);

/* Loads the records of one in-memory part (part number 0) into the open
 * database inside the caller's write transaction, with loader lists of its
 * own; neither commits nor touches the state or any file. For tests and
 * fuzzing. Returns 0, or 1008 when the error flag was set. */
int tna_db_load_buffer(const void *data, size_t len, tna_db_load_counts *counts);

/* Test hook: called after each record that loaded or was skipped, with the
 * part index and the record's number within its part (from 1). A hook may
 * end the process to leave a load half done. Null removes it; returns the
 * previous hook. */
typedef void (*tna_db_load_record_hook_fn)(int part, int record);
tna_db_load_record_hook_fn tna_db_load_set_record_hook(tna_db_load_record_hook_fn fn);

#endif
