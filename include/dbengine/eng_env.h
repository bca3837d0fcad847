/* The engine's environment (paths, user id, log and activity-file names), the
   country table file and the engine's note lines. Internal to the engine. */
#ifndef DBENGINE_ENG_ENV_H
#define DBENGINE_ENG_ENV_H

#include <string>

/* A line the engine writes verbatim to standard error (recovery and activity
   file notes); it goes to the message hook instead when one is installed. */
void eng_note(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* Checks a user id: ASCII letters, digits and '_' only (else -42). */
int env_check_userid(const char *id);

/* Reads the environment into the running task (a value set through the API
   wins), sets the user id and the names of the log and of the activity file.
   -35, -42, or -35 with an error line for a DBTAF without a trailing separator. */
int env_read(void);

/* Loads "orla.ctb" from the country-table directory into the running task:
   no file leaves the table inactive; -47 for a sort string over two characters. */
int ctb_load(void);
/* Parses the country-table text into the task's table. */
int ctb_parse(const char *text, size_t len);
/* Applies option 0x8 (case-insensitive compares) to the table. */
void ctb_ignorecase(bool on);

#endif
