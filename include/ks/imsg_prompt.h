/* Prompts of the message layer: free text, a password, a file name, a
 * choice from a list, proceed-or-abort and yes-or-no. Each prompt is
 * answered by the installed prompt procedures (when output is redirected),
 * by the external prompt program "pellprompt" of the product's tool
 * directory (KORVID_FORCE_GUI), or on the console. A daemon never prompts.
 *
 * Every prompt returns an answer code; heap results are released with
 * stg_free. */
#ifndef KS_IMSG_PROMPT_H
#define KS_IMSG_PROMPT_H

#include "korvid_export.h"

KORVID_EXTERN_C_BEGIN

/* Answer codes (and the bits of answer masks). */
#define IMSG_ANSWER_FAILED 1 /* failed, cancelled */
#define IMSG_ANSWER_ABORT 1
#define IMSG_ANSWER_OK 2     /* answered */
#define IMSG_ANSWER_PROCEED 2
#define IMSG_ANSWER_YES 4
#define IMSG_ANSWER_NO 8

/* The chosen item numbers of a list prompt: at most this many, then a 0. */
#define IMSG_PROMPT_MAX_CHOICES 128

/* Procedures of a program with its own user interface; each gets the
 * installed argument word last. */
typedef struct imsg_prompt_procs {
    int (*text)(const char *prompt, const char *dflt, int multi_line, char **answer, void *arg);
    int (*file)(const char *prompt, const char *dflt, const char *directory, const char *pattern,
                char **answer, void *arg);
    int (*list)(const char *prompt, const char *const *items, int option, int multiple,
                int **choices, void *arg);
    int (*proceed)(int kind, const char *prompt, int mask, int dflt, void *arg);
    int (*yes_no)(int kind, const char *prompt, int mask, int dflt, void *arg);
    int (*password)(const char *prompt, char **answer, void *arg);
} imsg_prompt_procs;

KORVID_EXPORT int imsg_prompt_text(const char *prompt, const char *dflt, int multi_line,
                                   char **answer);
KORVID_EXPORT int imsg_prompt_password(const char *prompt, char **answer);
KORVID_EXPORT int imsg_prompt_file(const char *prompt, const char *dflt, const char *directory,
                                   const char *pattern, char **answer);
/* items: a null-terminated list; choices: 1-based numbers ending with 0. */
KORVID_EXPORT int imsg_prompt_list(const char *prompt, const char *const *items, int option,
                                   int multiple, int **choices);
KORVID_EXPORT int imsg_prompt_txt_list(const char *prompt, const char *item_file, int multiple,
                                       int **choices);
KORVID_EXPORT int imsg_prompt_proceed(int kind, const char *prompt, int mask, int dflt);
KORVID_EXPORT int imsg_prompt_yes_no(int kind, const char *prompt, int mask, int dflt);
/* Installs the record when both are given, else removes it. */
KORVID_EXPORT void imsg_use_prompt_procs(const imsg_prompt_procs *procs, void *argument);
/* The whole content of a file, or null when it cannot be opened. */
KORVID_EXPORT char *imsg_read_outfile(const char *path);

KORVID_EXTERN_C_END

#endif
