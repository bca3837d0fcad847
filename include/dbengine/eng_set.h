/* Set operations: connecting and disconnecting members, walking a set, the
   currency of owners and members; with the set and member pointer helpers. */
#ifndef DBENGINE_ENG_SET_H
#define DBENGINE_ENG_SET_H

#include "dbengine/eng_record.h"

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
/* The current record's member pointer in a set as stored (owner, previous
   and next member; 0 for none), its neighbours not visited: a walk of a
   damaged database learns where they were without reading them. */
int d_crmemptr(int set, DB_ADDR *owner, DB_ADDR *prev, DB_ADDR *next, DB_TASK_S *task, int dbn);

/* The member entry of a record type in a set, or -1. */
int member_of(int set, int rec);
/* Owner and neighbours of a member pointer; the set pointer of an owner. */
struct member_ptr {
    DB_ADDR owner = 0, prev = 0, next = 0;
};
struct set_ptr {
    int32_t count = 0;
    DB_ADDR first = 0, last = 0;
    uint32_t ts = 0;
};
member_ptr member_get(const slot_image &img, int mem);
void member_put(slot_image *img, int mem, const member_ptr &p);
set_ptr setptr_get(const slot_image &img, int set);
void setptr_put(slot_image *img, int set, const set_ptr &p);

/* Connects mem to owner in set (order of the set; 'n' after cur_member) and
   disconnects it again; both keep the currency of the set as it was. */
int set_link(int set, DB_ADDR owner, DB_ADDR mem, DB_ADDR cur_member);
int set_unlink(int set, DB_ADDR mem, DB_ADDR *next);

/* Moves a record to its place in every sorted set of the given field's sets
   in which it is connected. */
int set_resort(DB_ADDR dba, int field);

#endif
