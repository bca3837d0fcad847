/* Public interface of the embedded record/set engine: task handle, numbering
   and the calls of the dictionary, task and page-cache layers. The record, set,
   transaction and open/close calls are declared in their own headers. */
#ifndef DBENGINE_DBENGINE_H
#define DBENGINE_DBENGINE_H

#include <cstdint>

#include "dbengine/eng_error.h"

/* A database address: file number in the top 8 bits, slot or node (1-based) in
   the low 24 bits; 0 means none. */
typedef uint32_t DB_ADDR;

#define RECMARK 10000
#define SETMARK 20000
#define FLDMARK 1000
#define ENGINE_ADDR(file, slot) ((DB_ADDR)(((uint32_t)(file) << 24) | ((uint32_t)(slot) & 0xFFFFFFu)))
#define ENGINE_ADDR_FILE(a) ((int)(((uint32_t)(a)) >> 24))
#define ENGINE_ADDR_SLOT(a) ((int32_t)(((uint32_t)(a)) & 0xFFFFFFu))

/* Current database marker for the dbn argument. */
#define CURR_DB (-1)

struct engine_task;

/* The caller's handle of a task. */
struct DB_TASK_S {
    engine_task *state;
};

/* Option bits (d_on_opt / d_off_opt). */
enum {
    OPT_DCHAINUSE = 0x1,   /* reuse freed slots and nodes */
    OPT_TRLOGGING = 0x2,   /* transaction log on */
    OPT_HOOKS = 0x4,       /* commit and write hooks */
    OPT_IGNORECASE = 0x8,
    OPT_SYNCFILES = 0x10,  /* commit each written file to disk */
    OPT_CLOSEFILES = 0x20, /* close a file after each direct access */
    OPT_JOURNAL = 0x100,
    OPT_READONLY = 0x800
};

int d_opentask(DB_TASK_S *task);
int d_closetask(DB_TASK_S *task);
int d_dbwdir(const char *path, DB_TASK_S *task);
int d_dbdpath(const char *path, DB_TASK_S *task);
int d_ctbpath(const char *path, DB_TASK_S *task);
int d_seterrhook(ENGINE_ERR_HOOK hook, DB_TASK_S *task);
int d_init(DB_TASK_S *task, int dbn);
int d_initfile(int file, DB_TASK_S *task, int dbn);
/* Pool sizes before the first open (-20 while any database is open). */
int d_setpages(int dbpgs, int ixpgs, DB_TASK_S *task);

#endif
