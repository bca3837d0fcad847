// Shared pieces of the access-control list modules: catalogue rows, the
// growable arrays, identity copies, matching and validation.
#ifndef TBS_ACL_PRIVATE_H
#define TBS_ACL_PRIVATE_H

#include <stdint.h>

#include "ks/imsg.h"
#include "ks/strutl.h"
#include "tbs/tbs_acl.h"
#include "tbs/tbs_sid_acl.h"
#include "tbs_msgs.h"

extern "C" KORVID_EXPORT const imsg_msg_table *_tbs_acl_tbs_msg_table_adr(void);

// Rows of the module's catalogue.
enum {
    ACL_ROW_BAD_KIND = 0,
    ACL_ROW_BAD_KIND_TEXT = 1,
    ACL_ROW_BAD_PERM = 2,
    ACL_ROW_EMPTY_DOMAIN = 3,
    ACL_ROW_EMPTY_NAME = 4,
    ACL_ROW_DECODE = 5,
    ACL_ROW_SYNTAX = 7,
    ACL_ROW_PARSE_ID = 8,
    ACL_ROW_PARSE_PERMS = 9,
    ACL_ROW_SET_ENTRY = 10,
    ACL_ROW_EMPTY_SET = 11,
    ACL_ROW_ENTRY_FORM = 12,
    ACL_ROW_NOT_ROLE = 13,
    ACL_ROW_CIRCULAR = 14,
    ACL_ROW_BINDING_LINE = 15,
    ACL_ROW_ROLE_UNDEFINED = 16,
    ACL_ROW_EMPTY_ACL = 17,
    ACL_ROW_EMPTY_ROLEMAP = 18,
    ACL_ROW_ENTRY_LINE = 19,
    ACL_ROW_ROLE_LINE = 20,
    ACL_ROW_MEMBER_LINE = 21,
    ACL_ROW_EMPTY_ROLE = 22,
    ACL_ROW_UNKNOWN_ID = 23,
    ACL_ROW_NO_ACCOUNT = 24,
    ACL_ROW_ROLEMAP_FORM = 25,
    ACL_ROW_SID_LINE = 26,
    ACL_ROW_INDENT = 27,
    ACL_ROW_EMPTY_SID_ACL = 28,
    ACL_ROW_BAD_ROLE_NAME = 29,
};

// Rows of the tbs catalogue used by these modules.
enum {
    TBS_ROW_NEWLINE = 1,
    TBS_ROW_OPEN_FILE = 18,
    TBS_ROW_READ_FILE = 20,
};

#define acl_print(kind, row, ...) imsg_print((kind), _tbs_acl_tbs_msg_table_adr(), (row), ##__VA_ARGS__)

#define TBS_ACL_STANDARD_PERM_COUNT 11
extern const char *const tbs_acl_kind_names[8];
extern const strutl_flag_item_t tbs_acl_standard_perms[TBS_ACL_STANDARD_PERM_COUNT];
extern const char tbs_acl_trace_subsys[];
extern const char tbs_acl_trace_no_usid[];
extern const char tbs_acl_trace_no_gsid[];
extern const char tbs_acl_trace_granted[];
extern const char tbs_acl_trace_missing[];
extern const char tbs_acl_trace_requested[];
extern const char tbs_acl_trace_allowed[];
extern const char tbs_acl_trace_client[];
extern const char tbs_acl_trace_group[];
extern const char tbs_acl_no_domain[];

// Growable arrays of any element type, with the header layout of the SID
// entry arrays. Null when out of memory; grow keeps the old array then.
void *tbs_acl_array_alloc(uint32_t capacity, uint32_t element_size);
void *tbs_acl_array_grow(void *array, uint32_t count, uint32_t element_size);
void tbs_acl_array_free(void *array);

// Out-of-memory: tbs row 46 with the operation name; returns 1062.
tbs_status_t tbs_acl_no_memory(const char *operation = "tbs_acl");

// A ks heap copy of text; an absent text stays absent. False when out of
// memory.
bool tbs_acl_dup(const char *text, char **out);
// Case-insensitive comparison where two absent strings are equal and absent
// versus present is unequal.
bool tbs_acl_str_match(const char *a, const char *b);

bool tbs_acl_id_match(const tbs_acl_id_t *a, const tbs_acl_id_t *b);
bool tbs_sid_acl_id_match(const tbs_sid_acl_id_t *a, const tbs_sid_acl_id_t *b);
// Deep copies; on failure nothing is left allocated.
tbs_status_t tbs_acl_id_copy(const tbs_acl_id_t *src, tbs_acl_id_t *out);
tbs_status_t tbs_sid_acl_id_copy(const tbs_sid_acl_id_t *src, tbs_sid_acl_id_t *out);

// Appends a copy of an identity without validation or matching (the
// resolved view of a plain list keeps one entry per plain entry).
tbs_status_t tbs_sid_acl_append(tbs_sid_acl_t *acl, const tbs_sid_acl_id_t *id, tbs_acl_permission_set_t permissions);

enum { ACL_MODE_PLAIN = 0, ACL_MODE_SID = 1 };
// Validates and normalises an identity copy in place (strings owned by the
// copy): the unused fields become empty strings. require_role refuses other
// kinds with row 13.
tbs_status_t tbs_acl_validate_id(tbs_acl_id_kind_t kind, char **domain, char **name, int mode, bool require_role);

#endif
