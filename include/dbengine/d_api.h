/* Public calls of the engine's upper half: open and close, options and
   transactions, and the record, set, key and currency operations. Every call
   returns the engine status and leaves it in engine_status; the last two
   arguments are the task and the database number (CURR_DB for the current). */
#ifndef DBENGINE_D_API_H
#define DBENGINE_D_API_H

#include "dbengine/dbengine.h"

/* Open, close, options, transactions. */
int d_open(const char *names, const char *mode, DB_TASK_S *task);
int d_close(DB_TASK_S *task);
int d_on_opt(int bits, DB_TASK_S *task);
int d_off_opt(int bits, DB_TASK_S *task);
int d_trbegin(const char *id, DB_TASK_S *task);
int d_trend(DB_TASK_S *task);
int d_trabort(DB_TASK_S *task);
int d_syncfiles(DB_TASK_S *task);

/* The view database's name for d_init: empties the open database. */
int d_initialize(DB_TASK_S *task, int dbn);

/* The two commit hooks of option 0x4 (they do nothing). */
int commit_hook_before(void);
int commit_hook_after(void);

/* Current record. */
int d_crset(const DB_ADDR *dba, DB_TASK_S *task, int dbn);
int d_crget(DB_ADDR *dba, DB_TASK_S *task, int dbn);
int d_crtype(int *rectype, DB_TASK_S *task, int dbn);
int d_crread(int field, void *data, DB_TASK_S *task, int dbn);
int d_crwrite(int field, const void *data, DB_TASK_S *task, int dbn);
int d_recread(void *rec, DB_TASK_S *task, int dbn);
int d_recwrite(const void *rec, DB_TASK_S *task, int dbn);
int d_fillnew(int rectype, const void *rec, DB_TASK_S *task, int dbn);
int d_delete(DB_TASK_S *task, int dbn);
int d_disdel(DB_TASK_S *task, int dbn);

/* Record scans. */
int d_recfrst(int rectype, DB_TASK_S *task, int dbn);
int d_recnext(DB_TASK_S *task, int dbn);
int d_recset(int rectype, DB_TASK_S *task, int dbn);

/* Sets. */
int d_connect(int set, DB_TASK_S *task, int dbn);
int d_discon(int set, DB_TASK_S *task, int dbn);
int d_ismember(int set, DB_TASK_S *task, int dbn);
int d_members(int set, long *count, DB_TASK_S *task, int dbn);
int d_findfm(int set, DB_TASK_S *task, int dbn);
int d_findlm(int set, DB_TASK_S *task, int dbn);
int d_findnm(int set, DB_TASK_S *task, int dbn);
int d_setor(int set, DB_TASK_S *task, int dbn);
int d_setro(int set, DB_TASK_S *task, int dbn);
int d_setmr(int set, DB_TASK_S *task, int dbn);
int d_setmo(int seta, int setb, DB_TASK_S *task, int dbn);
int d_setoo(int seta, int setb, DB_TASK_S *task, int dbn);
int d_csoset(int set, const DB_ADDR *dba, DB_TASK_S *task, int dbn);
int d_csoget(int set, DB_ADDR *dba, DB_TASK_S *task, int dbn);
int d_csoread(int set, int field, void *data, DB_TASK_S *task, int dbn);
int d_csowrite(int set, int field, const void *data, DB_TASK_S *task, int dbn);
int d_csmset(int set, const DB_ADDR *dba, DB_TASK_S *task, int dbn);

/* Keys. */
int d_keyfind(int field, const void *value, DB_TASK_S *task, int dbn);
int d_keynext(int field, DB_TASK_S *task, int dbn);
int d_keyprev(int field, DB_TASK_S *task, int dbn);
int d_keylast(int field, DB_TASK_S *task, int dbn);
int d_keyread(void *value, DB_TASK_S *task, int dbn);
int d_keystore(int field, DB_TASK_S *task, int dbn);
int d_keydel(int field, DB_TASK_S *task, int dbn);
int d_keysetcur(DB_TASK_S *task, int dbn);

/* Currency save and restore. The buffer starts with the number of sets it was
   made for; d_wrcurr refuses a buffer made for another set count (-49). */
int d_rdcurr(DB_ADDR **buffer, int *size, DB_TASK_S *task, int dbn);
int d_wrcurr(DB_ADDR *buffer, DB_TASK_S *task, int dbn);

/* Record lock bit and lock state (exclusive mode: trivial). */
int d_rlbset(DB_TASK_S *task, int dbn);
int d_rlbclr(DB_TASK_S *task, int dbn);
int d_rlbtst(DB_TASK_S *task, int dbn);
int d_reclockstat(int rectype, char *status, DB_TASK_S *task, int dbn);
int d_setlockstat(int set, char *status, DB_TASK_S *task, int dbn);
int d_keylockstat(int field, char *status, DB_TASK_S *task, int dbn);
int d_locktimeout(int seconds, DB_TASK_S *task, int dbn);

/* Frees the key values registered for record creation (run by every close). */
void pending_keys_free(void);

#endif
