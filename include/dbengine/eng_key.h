/* B-tree key files. Internal to the engine. Fields are merged field indexes;
   addresses are database-relative dbas. */
#ifndef DBENGINE_ENG_KEY_H
#define DBENGINE_ENG_KEY_H

#include <cstdint>

#include "dbengine/eng_core.h"

/* Node layout. */
enum { NODE_COUNT_OFFSET = 4, NODE_SLOTS_OFFSET = 6 };

/* Working key (set by key_select and by every key operation). */
enum { KEY_WORDS_MAX = 16 };
struct key_working {
    int field = -1;          /* merged field index */
    int keyno = 0;           /* key number relative to its database (stored in the file) */
    int keyfile = -1;        /* merged file index */
    int slot_size = 0;       /* L */
    int max_slots = 0;       /* N */
    int half = 0;            /* N / 2 */
    int key_len = 0;
    bool unique = false;
    key_position *pos = nullptr;
    /* When word_count >= 0 the key's values compare as word_count 32-bit
       numbers at word_off (unsigned where word_unsigned), in that order. */
    int word_count = -1;
    int16_t word_off[KEY_WORDS_MAX] = {};
    bool word_unsigned[KEY_WORDS_MAX] = {};
    /* The task whose dictionary made the plan above (for `field`); nullptr:
       no plan. */
    const void *plan_task = nullptr;
};
extern key_working key_work;

/* Makes a field the working key: -17 for a field that is not a key. */
int key_select(int field);

/* Positions on value (and, with dba != 0, on that exact entry). 0 found (then
   *found_dba gets the address when it is not null), 2 not found. */
int key_locate(const void *value, DB_ADDR dba, DB_ADDR *found_dba);
/* One entry forward (next) or back; 0, or 2 at the end of the field's entries. */
int key_step(bool next);
enum { KEY_EDGE_NONE = 0, KEY_EDGE_FIRST = 1, KEY_EDGE_LAST = 2 };
int key_edge(int which);

/* Insert (an identical entry: -901) and delete (2 when missing). */
int key_add(int field, const void *value, DB_ADDR dba);
int key_remove(int field, const void *value, DB_ADDR dba);

/* Compound-key value of a record image (slot image from its start) into buf
   (key length bytes), with the 'd' transform when index_order. */
int key_build(int field, const char *record, char *buf, bool index_order);
/* Applies the 'd' transform to a compound value in place (its own inverse). */
void key_transform(int field, char *value);

/* Key positions for the key fields of the newly opened databases, and their
   release when a database closes (dbn -1: all of them) (-904). Both forget
   the working key. */
int key_tables_init(void);
void key_tables_free(int dbn);
/* Sets every position on the key file in state 1 or 2 to state 3. */
void key_positions_invalidate(int keyfile);

/* Copy of the value and address of the working position. */
const char *key_pos_value(void);
DB_ADDR key_pos_dba(void);

#endif
