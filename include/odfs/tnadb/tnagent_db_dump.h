/* The dump writer: writes the whole open view database of the current
 * directory as dump parts ("tarn_db.dump_file", ".1", ...; the format and
 * its field table are in tnagent_db_dump_fmt.h).
 *
 * Lines come in this order: every VOB, inode, directory entry and
 * configuration record, then the view records, the load-rule scopes, the
 * elements and, for each VOB, its version tree (the root first, then each
 * directory's entries in set order, depth first, so that a parent always
 * comes before its children; every name, hard links included, has its own
 * line), then "Eof". */
#ifndef ODFS_TNADB_TNAGENT_DB_DUMP_H
#define ODFS_TNADB_TNAGENT_DB_DUMP_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "odfs/tnadb/tnagent_db_dump_fmt.h"

/* Size at which a part is closed and the next one started: 1 GiB. */
#define TNA_DB_DUMP_PART_LIMIT 0x40000000ull

/* Test hook: the part-size limit (0 puts back 1 GiB); returns the old one. */
uint64_t tna_db_dump_set_part_limit(uint64_t limit);

/* One dump being written. Parts are created with mode 0600; a part is
 * switched only after a whole line, with flush, fsync and close. */
struct tna_db_dump_writer {
    FILE *fp;
    int part;            /* number of the open part */
    uint32_t start_time; /* in every part's header */
    uint64_t limit;
    uint64_t bytes;      /* written to the open part so far */
    char name[64];       /* file name of the open part */
    std::string line;    /* the line being built */
};

/* Opens part 0 and writes its header. 0, or 1008 (printed) when the part
 * cannot be created, or the write failure's status. */
int tna_db_dump_open(tna_db_dump_writer *w, uint32_t start_time);
/* One record line (values in the row's field order); the part is switched
 * afterwards when it has reached the limit. 0 or the failure's status
 * (printed). A text longer than its field allows is refused with 1084
 * before anything is written. */
int tna_db_dump_put(tna_db_dump_writer *w, const tna_db_dump_keyword *row, const tna_db_dump_value *values);
/* "Eof" and the close of the last part (flush, fsync, close), then the
 * directory is synced so that the parts' names are on disk too. */
int tna_db_dump_finish(tna_db_dump_writer *w);
/* Closes the open part without syncing (after a failure); no message. */
void tna_db_dump_abandon(tna_db_dump_writer *w);

/* Writes the whole database, which the caller has open, with the header
 * time start_time. 0, or the status of the failure that ended the dump (1008
 * for an engine or internal failure); a failed dump has no "Eof". Records
 * that cannot be read are reported and left out; they do not fail the dump. */
int tna_db_dump_write(uint32_t start_time);

/* The dump program's exit code: 0 for a whole dump; for one a write the
 * system refused ended (tna_db_is_refused_write), TNA_DB_DUMP_EXIT_REFUSED
 * plus the write's errno, so that the agent can tell a sound database on a
 * failing disk from one the dump could not read; 2 for any other failure. */
enum { TNA_DB_DUMP_EXIT_FAILED = 2, TNA_DB_DUMP_EXIT_REFUSED = 64 };
int tna_db_dump_exit_code(int status);
/* Back from an exit code: 0, the refused write's status, or 1008. */
int tna_db_dump_exit_status(int code);

#endif
