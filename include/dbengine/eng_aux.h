/* The engine's smaller calls: file statistics, the open-file limit and the
   activity-file retries, record creation from key values registered
   beforehand, renames of database files before an open, and a buffered
   byte reader. */
#ifndef DBENGINE_ENG_AUX_H
#define DBENGINE_ENG_AUX_H

#include "dbengine/dbengine.h"

/* Statistics of one database file. */
struct file_stat {
    char name[1024];  /* base name of the file */
    int kind;         /* 1 data file, 2 key file */
    int capacity;     /* slots or nodes the pages now in the file hold */
    int used;         /* live records or nodes */
    int limit;        /* largest number of slots or nodes the file may have */
};
enum { FILESTAT_DATA = 1, FILESTAT_KEY = 2 };

/* Statistics of the file of the current database whose base name matches.
   -4 (no line) for no match or, with two databases open, a database other than
   the current one; -905 (no line) for a file that is neither data nor key file;
   a free chain that loops or leaves the file: -901 (data) or -910 (key). */
int d_filestat(const char *name, file_stat *out, DB_TASK_S *task, int dbn);
/* Verifies the check values of every page in use of the data and key files
   of the current database as they lie on disk: -940 at the first page that
   fails (its file and page are logged). Files made before pages carried
   check values pass unread. */
int d_checkpages(DB_TASK_S *task, int dbn);
/* Limit of open database files: 1 to 255 taken, anything else ignored; open
   files are closed first. */
int d_setfiles(int count, DB_TASK_S *task);
/* Pause (milliseconds) and attempts of the activity file's lock. */
int d_setretries(int pause_ms, int attempts, DB_TASK_S *task);

/* Registers a key value for d_makenew (a second call for the field replaces it). */
int d_setkey(int field, const void *value, DB_TASK_S *task, int dbn);
/* Creates a record of the type from the registered key values: 3 (nothing
   created) when a unique value exists, -10 when a stored key has no value,
   -39 for a type with a compound key. The record becomes current. */
int d_makenew(int rectype, DB_TASK_S *task, int dbn);

/* Registers a new name for file `fileno` of database `dbname`, applied at its
   next open. -1 (status unchanged, no line) while that database is open. */
int d_renfile(const char *dbname, int fileno, const char *newname, DB_TASK_S *task);
/* Frees every registered rename. */
int d_renclean(DB_TASK_S *task);
/* At open: applies the registered renames to the databases from index `first`
   on (-36 for a file number outside a database, -35 for a long name). */
int renames_apply(int first);

/* Buffered reading of single bytes from a descriptor. */
struct byte_reader_buf {
    unsigned char bytes[30];
    int len = 0;
    int pos = 0;
};
/* The next byte, or -1 at the end of the input (the next call reads again). */
int byte_reader(byte_reader_buf *buf, int fd);

#endif
