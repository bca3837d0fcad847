/* Core engine structures: merged dictionary tables, database entries and the
   task state block, with the task calls. Internal to the engine. */
#ifndef DBENGINE_ENG_CORE_H
#define DBENGINE_ENG_CORE_H

#include <cstdint>
#include <string>
#include <vector>

#include "dbengine/dbengine.h"
#include "dbengine/eng_io.h"
#include "dbengine/eng_lmc.h"
#include "dbengine/eng_lock.h"
#include "dbengine/eng_tjf.h"
#include "dbengine/eng_txn.h"

/* Limits of names and paths. */
enum {
    ENGINE_FILENMLEN = 1026, /* file-name field of a file entry (with NUL) */
    ENGINE_PATHLEN = 1024,   /* any built path, characters */
    ENGINE_DBNMLEN = 12,     /* database name (with NUL) */
    ENGINE_DBPATHLEN = 1012, /* database path (with NUL) */
    ENGINE_MAXKEYLEN = 256,  /* promoted-entry buffer of the key files */
    ENGINE_IDLEN = 20,       /* transaction id characters kept */
    ENGINE_USERIDLEN = 80
};

/* Dictionary file layout sizes. */
enum {
    DBD_HEADER = 22, DBD_FILE = 1038, DBD_RECORD = 12, DBD_FIELD = 20, DBD_SET = 12,
    DBD_MEMBER = 8, DBD_SORT = 4, DBD_KEY = 8
};

/* File entry (run-time copy of a dictionary file entry). */
struct file_entry {
    char name[ENGINE_FILENMLEN];
    int desc;          /* operating-system descriptor; -1 closed */
    char status;       /* 'o' open, 'c' closed */
    char type;         /* 'd' data, 'k' key, 'o' transaction log */
    int16_t slots;     /* slots per page (data) or max keys per node (key) */
    int16_t slot_size; /* slot length L */
    int16_t page_size; /* P */
    uint16_t flags;    /* FILE_CHANGED, FILE_STATIC, FILE_JOURNAL */
};
enum { FILE_CHANGED = 0x1, FILE_STATIC = 0x2, FILE_JOURNAL = 0x8 };

struct record_entry {
    int16_t file;       /* merged file index */
    int16_t slot_len;
    int16_t data;       /* start of the caller-visible data */
    int16_t first_fld;  /* merged field index */
    int16_t field_count; /* -1: system record */
    int16_t flags;      /* REC_TIMESTAMP, REC_STATIC, REC_COMKEY */
};
enum { REC_TIMESTAMP = 0x1, REC_STATIC = 0x2, REC_COMKEY = 0x10 };

struct field_entry {
    char key;          /* 'n', 'd', 'u' */
    char type;         /* c s i l f F d g k */
    int16_t len;
    int16_t dim[3];
    int16_t keyfile;   /* merged file index */
    int16_t keyno;     /* merged key number */
    int16_t ptr;       /* offset in the slot; compound key: merged first key entry */
    int16_t rec;       /* merged record index */
    uint16_t flags;    /* FLD_* ; flags / 1024 = optional key number + 1 */
};
enum { FLD_SORT = 0x1, FLD_STRUCT = 0x2, FLD_UNSIGNED = 0x4, FLD_COMKEY = 0x10, FLD_OPTKEY_DIV = 1024 };

struct set_entry {
    char order;          /* 'f' 'l' 'n' 'a' 'd' */
    int16_t own_rt;      /* merged record index */
    int16_t own_ptr;     /* offset of the set pointer in the owner slot */
    int16_t first_mem;   /* merged member index */
    int16_t mem_count;
    int16_t flags;       /* SET_TIMESTAMP */
};
enum { SET_TIMESTAMP = 0x1 };

struct member_entry {
    int16_t rec;         /* merged record index */
    int16_t mem_ptr;     /* offset of the member pointer in the member slot */
    int16_t first_sort;  /* merged sort index */
    int16_t sort_count;
};

struct sort_entry {
    int16_t field;       /* merged field index */
    int16_t set;         /* merged set index */
};

struct key_entry {      /* compound-key component */
    int16_t key;         /* merged field index of the compound key */
    int16_t field;       /* merged field index of the component */
    int16_t ptr;         /* offset of the component in the key value */
    char order;          /* 'a' or 'd' */
};

/* Set pointer and member pointer sizes in slots. */
enum { SETPSIZE = 12, SETPSIZE_TS = 16, MEMPSIZE = 12 };
/* Record slot header. */
enum { SLOT_RID = 0, SLOT_DBA = 2, SLOT_CRTS = 6, SLOT_UPTS = 10, RLBMASK = 0x4000 };

/* Database entry: the slice of the merged tables of one open database. */
struct db_entry {
    char name[ENGINE_DBNMLEN];
    char path[ENGINE_DBPATHLEN];
    DB_ADDR sysdba;        /* address of the system record */
    DB_ADDR curr_rec;      /* saved current record while another database is in use */
    int16_t page_size;
    int16_t file_count, file_off;
    int16_t rec_count, rec_off;
    int16_t fld_count, fld_off;
    int16_t set_count, set_off;
    int16_t mem_count, mem_off;
    int16_t sort_count, sort_off;
    int16_t key_count, key_off;  /* compound-key entries */
    int16_t keyno_off;           /* key fields of the databases before it */
};

/* Sequential-scan position per database. */
struct scan_pos {
    int16_t rec = -1;
    DB_ADDR dba = 0;
};

/* Open-file table entry: one per operating-system descriptor. */
struct open_file_slot {
    int file = -1;      /* merged file index or -1 */
    bool used = false;  /* recently used */
};

/* Page-zero header of a file and its changed flag. */
struct page_zero {
    int32_t free_head;  /* data: first free slot (0 none); key: first free node (-1 none) */
    int32_t next;       /* next slot or node never used; 0 = not read yet */
    int32_t ts;         /* timestamp counter */
    int32_t id_high;    /* creation time until an identity is made */
    int32_t id_low;
    bool changed;
    /* The file's pages carry check values that reads verify (the mark below
       in page zero); files made before the checks were kept read unchecked. */
    bool checked = false;
    /* Every page the file's header counts in use was written when it was
       allocated (the second mark below): a page of zeros among them is a
       write that was lost, not a page never written. */
    bool written = false;
    /* `next` as the file held it when the header was read: pages past it
       hold nothing committed (a write that failed may have left junk there)
       and are not verified. */
    int32_t next_read = 0;
};
enum { PGZEROSZ = 20 };
/* Mark of a file whose pages carry check values: 4 bytes in page zero after
   the version text, written when the file is made and never after. */
enum { PGZERO_MARK_AT = 44 };
enum : uint32_t { PGZERO_MARK = 0x4B434850u };
/* Mark of a file whose allocated pages are always written (made by a version
   that writes each page it allocates): 4 bytes after the first mark. Files
   without it may hold pages in use that were never written. */
enum { PGZERO_WRITTEN_AT = 48 };
enum : uint32_t { PGZERO_WRITTEN = 0x4E545257u };

/* Key position of one key field (the key-file layer's working state). */
struct key_position {
    std::vector<int32_t> path_node;  /* node per level */
    std::vector<int16_t> path_slot;  /* slot index per level */
    int level = 0;
    int capacity = 0;
    int state = 0;        /* KEYPOS_* */
    int field = -1;       /* merged field index */
    int keyfile = -1;     /* merged file index */
    std::vector<char> value; /* saved key value (slot-size buffer) */
    DB_ADDR dba = 0;      /* saved record address */
};
enum { KEYPOS_NONE = 0, KEYPOS_END = -1, KEYPOS_ON = 1, KEYPOS_BETWEEN = 2, KEYPOS_RELOCATE = 3 };

/* Country-table entry, 4 bytes per character code: byte 0 the replacement
   character as read (not used by compares), byte 1 sort character (0: the
   character itself), byte 2 second character of a character that sorts as two
   (0: none), byte 3 secondary weight. */
struct country_entry {
    unsigned char replace;
    unsigned char sort_as;
    unsigned char sub_sort;
    unsigned char weight;
};

/* The task state block. Fields the transaction layer needs beyond these live
   in `txn` (eng_txn.h, owned by that layer). */
struct engine_task {
    /* open state */
    int open_state = 0;          /* 0 none, 1 shared, 2 exclusive */
    char open_mode = 0;          /* mode letter */
    bool lock_mgr = false;       /* lock manager in use (shared modes) */
    char user_id[ENGINE_USERIDLEN] = {0};

    /* directories set through the API or the environment */
    std::string dbdpath;         /* dictionary path list */
    std::string dbfpath;         /* data-file path list */
    std::string dbwdir;          /* working directory, ends with '/' when set */
    std::string ctbpath;         /* country-table directory */
    bool dbdpath_set = false, dbfpath_set = false, dbwdir_set = false, ctbpath_set = false;

    /* page cache and transaction bookkeeping used by the page layer */
    bool overflow = false;       /* pool in overflow mode: changed pages go to the log */
    std::vector<page_zero> pgzero; /* header per merged file (+ the log) */
    char trans_id[ENGINE_IDLEN + 1] = {0}; /* non-empty while a transaction runs */
    bool committing = false;     /* inside the commit's copy window */
    bool log_has_pages = false;  /* the log holds page images of this transaction */
    int log_file = -1;           /* index of the transaction log in `files` (-1 none) */
    std::vector<int> dirty;      /* page-cache entries this task changed since its last flush */

    /* key fields */
    int key_fields = 0;
    std::vector<key_position> keypos; /* per merged key number */

    /* options */
    int options = OPT_DCHAINUSE | OPT_TRLOGGING;
    int options2 = 0;

    int16_t page_size = 0;       /* largest page size of the open databases */

    /* currency */
    DB_ADDR curr_rec = 0;
    std::vector<DB_ADDR> curr_own;  /* per merged set */
    std::vector<DB_ADDR> curr_mem;  /* per merged set */
    uint32_t cr_time = 0;
    std::vector<uint32_t> co_time, cm_time, cs_time;
    bool rec_timestamps = false, set_timestamps = false;

    /* merged tables */
    std::vector<file_entry> files;      /* size = file total (+1 once the log is entered) */
    std::vector<eio_map> maps;          /* read mappings of open data and key files, by file */
    int file_total = 0;                 /* database files, without the log */
    std::vector<uint32_t> file_seq;     /* change sequence per file (shared mode) */
    std::vector<record_entry> records;
    std::vector<set_entry> sets;
    std::vector<member_entry> members;
    std::vector<sort_entry> sorts;
    std::vector<field_entry> fields;
    std::vector<key_entry> keys;

    /* errors and compares */
    ENGINE_ERR_HOOK err_hook = nullptr;
    std::vector<country_entry> ctbl;    /* 256 entries when loaded */
    bool ctb_active = false;

    /* databases */
    int curr_db = -1;
    int default_db = -1;
    int db_count = 0;
    std::vector<db_entry> dbs;
    std::vector<scan_pos> scans;        /* per database */

    /* lock-manager settings (shared modes) */
    int lock_pause = 1;
    int lock_timeout = 10;
    int lock_mgr_default = 1;
    lock_task_state lk;                 /* lock tables (eng_lock.h) */

    /* open files */
    std::vector<open_file_slot> open_files = std::vector<open_file_slot>(20);
    int max_open = 8;
    int open_count = 0;
    int clock_hand = 0;
    int last_slot_index = 19;
    int taf_pause_ms = 10;
    int taf_attempts = 50;

    /* transaction layer state */
    engine_txn_state txn;
    /* redo journal */
    tjf_task_state tjf;
    /* lock-manager client */
    lm_task_state lm;

    /* The last open of one of the task's files that failed: the path as
       opened and its errno (0: none since the task's last d_open). */
    std::string failed_open;
    int failed_open_err = 0;
    /* The file of the last page that failed its check since the task's
       d_open (empty: none). */
    std::string bad_page;

    /* link of the engine's task list */
    engine_task *next_task = nullptr;
    bool is_default = false;
};

/* The running task's block (never null once any call has entered). */
extern engine_task *eng_task;
/* Pointer to the record slot last fetched. */
extern char *eng_last_slot;

/* Runs at the start of every API call. dbn -2: no database needed. */
enum { TASK_NODB = -2 };
int task_enter(int dbn, DB_TASK_S *task);
int task_switch(DB_TASK_S *task);
/* Makes a task block the running one (the page cache writes another task's page with it). */
void task_make_running(engine_task *t);

/* The database entry now in use (nullptr when none). */
db_entry *task_db(void);

/* Head of the engine's list of tasks made by d_opentask (follow next_task);
   the default block is not in the list. */
engine_task *task_first(void);

/* Engine-wide: true while any task of the process has a database open. */
bool engine_any_open(void);

/* Reset of the per-database tables after the last close: empties merged tables,
   key positions, currency and databases, state 0. Does not touch files. */
void task_reset_tables(engine_task *t);

#endif
