/* Engine statuses, error texts and the error line. */
#ifndef DBENGINE_ENG_ERROR_H
#define DBENGINE_ENG_ERROR_H

#include <cstdarg>

/* Outcomes (never printed). */
enum {
    S_OKAY = 0,
    S_EOS = 1,        /* end of set */
    S_NOTFOUND = 2,
    S_DUPLICATE = 3,
    S_KEYSEQ = 4,     /* no key position */
    S_UNAVAIL = 5,    /* lock request not granted */
    S_DELETED = 6,
    S_LOCKED = 8,
    S_UNLOCKED = 9
};

/* Errors of use. */
enum {
    S_DBOPEN = -1, S_INVSET = -2, S_INVREC = -3, S_INVDB = -4, S_INVFLD = -5,
    S_INVADDR = -6, S_NOCR = -7, S_NOCO = -8, S_NOCM = -9, S_KEYREQD = -10,
    S_BADTYPE = -11, S_HASMEM = -12, S_ISMEM = -13, S_ISOWNED = -14, S_ISCOMKEY = -15,
    S_NOTCON = -16, S_NOTKEY = -17, S_INVOWN = -18, S_INVMEM = -19, S_SETPAGES = -20,
    S_INCOMPAT = -21, S_DELSYS = -22, S_NOTFREE = -23, S_NOTLOCKED = -24, S_TRANSID = -25,
    S_TRACTIVE = -26, S_TRNOTACT = -27, S_TRLOCKS = -28, S_TRFREE = -29, S_TRCHANGES = -30,
    S_NOTRANS = -31, S_EXCLUSIVE = -32, S_STATIC = -33, S_USERID = -34, S_NAMELEN = -35,
    S_RENAME = -36, S_NOTOPTKEY = -37, S_BADFIELD = -38, S_COMKEY = -39, S_INVNUM = -40,
    S_TIMESTAMP = -41, S_BADUSERID = -42, S_NONETBIOS = -43, S_BADDBDPATH = -44,
    S_BADDBFPATH = -45, S_NOCRTYPE = -46, S_CTBSORT = -47, S_DBNOTCLOSED = -48,
    S_INVPTR = -49, S_INVID = -50
};

/* System errors. */
enum {
    S_NOSPACE = -900, S_SYSERR = -901, S_FAULT = -902, S_NOWORK = -903, S_NOMEMORY = -904,
    S_NOFILE = -905, S_DBLACCESS = -906, S_DBLERR = -907, S_BADLOCKS = -908,
    S_RECLIMIT = -909, S_KEYERR = -910, S_USERLIMIT = -911, S_BADSEEK = -912,
    S_INVFILE = -913, S_BADREAD = -914, S_NETSYNC = -915, S_DEBUG = -916, S_NETERR = -917,
    S_RECOVERY = -918, S_BADWRITE = -919, S_NOLOCKMGR = -920, S_DUPUSERID = -921,
    S_LMBUSY = -922, S_DISCARDED = -923, S_SEMERR = -924, S_TJFERR = -925, S_SHMERR = -926,
    /* Refusal of a change by a read-only task. */
    S_READONLY = -939,
    /* A data or key page read from its file (or from the transaction log)
       whose check value does not hold: the file is damaged. */
    S_BADPAGE = -940,
    /* An activity file whose bytes do not read as one (too short, an unknown
       magic): it is damaged, unlike one out of reach or full (-907). */
    S_BADTAF = -941,
    /* A transaction log the activity file names whose records do not add
       up, or that is gone, or that names a database file that is gone: the
       recovery cannot complete the commit it stands for, and the database
       is damaged. These four are the only codes outside the two tables. */
    S_BADLOG = -942
};

/* Error hook of a task: receives the code and its text; nothing is printed then. */
typedef void (*ENGINE_ERR_HOOK)(int code, const char *text);

/* Status of the last engine call (shared by all tasks). */
extern int engine_status;

/* Text of a negative code, or nullptr for a code without one. */
const char *engine_error_text(int code);

/* Reports an error: sets and returns the status (0 for -916); prints the
   "CRRDM" line unless the running task has an error hook. Positive codes only
   set the status. detail may be nullptr or "" for no detail. errno is kept. */
int engine_error(int code, int site, const char *detail, ...)
    __attribute__((format(printf, 3, 4)));
int engine_verror(int code, int site, const char *detail, va_list ap);

/* Same without a site: "\n*** db_ORLA database error %d - %s\n" on stdout. */
int engine_error_plain(int code);

/* "CRRDM%04d%c " + text + "\n" on stdout; kind 1 'W', 2 'I', other 'E'.
   Goes to the message hook when one is installed (see engine_set_message_hook). */
enum { ENGINE_MSG_WARNING = 1, ENGINE_MSG_INFO = 2, ENGINE_MSG_ERROR = 3 };
void engine_message(int site, int kind, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

/* Redirect of engine_message lines (whole line without the newline).
   nullptr restores standard output. Process-wide. */
typedef void (*ENGINE_MSG_HOOK)(const char *line);
void engine_set_message_hook(ENGINE_MSG_HOOK hook);
ENGINE_MSG_HOOK engine_get_message_hook(void);

#endif
