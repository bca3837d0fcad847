/* The reader of the dump format (tnagent_db_dump_fmt.h): bytes of one part
 * to records, field by field with the shared field table.
 *
 * Fields are separated by any whitespace. Every count and counted length is
 * checked against the bytes left in the part before anything is allocated,
 * so a damaged or hostile part cannot make the reader allocate more than
 * the part holds. */
#ifndef ODFS_TNADB_TNAGENT_DB_DUMP_READ_H
#define ODFS_TNADB_TNAGENT_DB_DUMP_READ_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "odfs/tnadb/tnagent_db_dump_fmt.h"

/* Most fields of any record (Vns-Version). */
#define TNA_DB_DUMP_MAX_FIELDS 16

/* One open part, read through a buffer of its own: the reader parses from
 * memory and takes the stream's bytes in large blocks. */
struct tna_db_dump_reader {
    FILE *fp;
    uint64_t size;         /* bytes in the part */
    std::vector<char> buf; /* bytes read ahead: [pos, end) not yet parsed */
    size_t pos;
    size_t end;
    uint64_t base; /* offset in the part of buf[0] */
    bool at_eof;   /* the stream has no more bytes */
    bool failed;   /* the stream failed */
    int error;     /* errno of that failure */
};

/* One record as read: values[i] belongs to row->fields[i]. Texts end with a
 * NUL that len does not count; the pointers in values point into the
 * record's own storage and stay valid until the next read into it. */
struct tna_db_dump_record {
    const tna_db_dump_keyword *row;
    tna_db_dump_value values[TNA_DB_DUMP_MAX_FIELDS];
    std::string texts[TNA_DB_DUMP_MAX_FIELDS];
    std::vector<tbs_uuid_t> uuids[TNA_DB_DUMP_MAX_FIELDS];
    std::vector<tbs_oid_t> oids[TNA_DB_DUMP_MAX_FIELDS];
};

enum tna_db_dump_read_result {
    TNA_DUMP_READ_OK,      /* a record was read */
    TNA_DUMP_READ_END,     /* the part ended cleanly before a keyword */
    TNA_DUMP_READ_IOERR,   /* the stream failed */
    TNA_DUMP_READ_UNKNOWN, /* the keyword is not in the table */
    TNA_DUMP_READ_BAD      /* a field could not be parsed */
};

/* size: the bytes in the part (the file size), the bound for every count.
 * The reader reads fp from its current position on. */
void tna_db_dump_reader_init(tna_db_dump_reader *r, FILE *fp, uint64_t size);

/* Reads the next record. On TNA_DUMP_READ_BAD, rec->row says which record
 * it was; on TNA_DUMP_READ_UNKNOWN rec->row is null; on TNA_DUMP_READ_IOERR
 * errno is the stream's failure (read ahead, so the records before it are
 * still returned first). */
tna_db_dump_read_result tna_db_dump_read_record(tna_db_dump_reader *r, tna_db_dump_record *rec);

#endif
