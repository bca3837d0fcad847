/* Text forms of access-control lists: identities and permission sets both
 * ways, printing of lists and role maps, and the list and role-map files. */
#ifndef TBS_TBS_ACL_TEXT_H
#define TBS_TBS_ACL_TEXT_H

#include <stddef.h>
#include <stdio.h>

#include "korvid_export.h"
#include "ks/imsg_fmt.h"
#include "ks/strutl.h"
#include "tbs/tbs_acl.h"
#include "tbs/tbs_sid_acl.h"

/* Declares the conversions between text and access-control lists in two parallel families, one for
   lists of named identities and one for lists of SIDs. A list is read line by line into an
   identity and a permission set, and printing turns those same two parts back into text. Functions
   that handle permission bits take the caller's name table and generic mapping as arguments, so
   text written with one pair has to be read with the same pair to give the same bits. Role maps
   hold identities without permissions and need neither. */
KORVID_EXTERN_C_BEGIN

/* Object-specific permission names: rows looked up before the standard
 * ones. names may be null when name_count is 0; mapping may be null (no
 * generic right stands for anything). */
typedef strutl_flag_item_t tbs_acl_perm_name_t;

KORVID_EXPORT const char *tbs_acl_utl_id_kind_to_str(tbs_acl_id_kind_t kind);
/* The size comes before the buffer, the reverse of the snprintf order; this holds for all four
   identity formatters here. */
KORVID_EXPORT tbs_status_t tbs_acl_utl_id_qual_to_str(const tbs_acl_id_t *id, size_t size, char *buffer);
KORVID_EXPORT tbs_status_t tbs_sid_acl_utl_id_qual_to_str(const tbs_sid_acl_id_t *id, size_t size, char *buffer);
KORVID_EXPORT tbs_status_t tbs_acl_utl_id_to_str(const tbs_acl_id_t *id, size_t size, char *buffer);
KORVID_EXPORT tbs_status_t tbs_sid_acl_utl_id_to_str(const tbs_sid_acl_id_t *id, size_t size, char *buffer);
/* The caller frees the strings with tbs_acl_free_id / tbs_sid_acl_free_id. */
KORVID_EXPORT tbs_status_t tbs_acl_utl_id_from_str(const char *text, tbs_acl_id_t *id_out);
KORVID_EXPORT tbs_status_t tbs_sid_acl_utl_id_from_str(const char *text, tbs_sid_acl_id_t *id_out);
/* Domain and name are both plain strings, so the compiler does not catch a swap. Users and groups
   are separate name spaces, so the caller has to know which kind it holds before choosing between
   this and the group form. */
KORVID_EXPORT tbs_status_t tbs_acl_user_to_usid(const char *domain, const char *name, credutl_sid_t *sid_out);
KORVID_EXPORT tbs_status_t tbs_acl_group_to_gsid(const char *domain, const char *name, credutl_sid_t *sid_out);

/* The text lives in a per-thread buffer until the thread's next call. */
KORVID_EXPORT const char *tbs_acl_utl_perm_set_to_str(tbs_acl_permission_set_t set, const tbs_acl_perm_name_t *names,
                                                      int name_count, const tbs_acl_generic_mapping_t *mapping);
/* Generic rights in the text become the bits the mapping gives them, since stored sets never hold
   the generic bits. With a mapping whose read is 0x5, the generic read right adds 0x5 and not
   0x80000000. */
KORVID_EXPORT tbs_status_t tbs_acl_utl_perm_set_from_str(const char *text, const tbs_acl_perm_name_t *names,
                                                         int name_count, const tbs_acl_generic_mapping_t *mapping,
                                                         tbs_acl_permission_set_t *set_out);
/* Both texts are read against the same names and mapping, and a single set comes back. */
KORVID_EXPORT tbs_status_t tbs_acl_utl_perm_set_from_combined_strings(
    const char *include_text, const char *exclude_text, const tbs_acl_perm_name_t *names, int name_count,
    const tbs_acl_generic_mapping_t *mapping, tbs_acl_permission_set_t *set_out);

/* The lines go into a list the caller supplies, which leaves the choice of where they are shown to
   the caller. */
KORVID_EXPORT tbs_status_t tbs_acl_to_imsg_list(const tbs_acl_t *acl, const tbs_acl_perm_name_t *names,
                                                int name_count, const tbs_acl_generic_mapping_t *mapping,
                                                imsg_list *list);
KORVID_EXPORT tbs_status_t tbs_sid_acl_to_imsg_list(const tbs_sid_acl_t *acl, const tbs_acl_perm_name_t *names,
                                                    int name_count, const tbs_acl_generic_mapping_t *mapping,
                                                    imsg_list *list);
/* Takes no stream; a caller that must choose the destination of a SID list uses
   tbs_sid_acl_utl_output. */
KORVID_EXPORT tbs_status_t tbs_acl_utl_print(const tbs_acl_t *acl, const tbs_acl_perm_name_t *names, int name_count,
                                             const tbs_acl_generic_mapping_t *mapping);
KORVID_EXPORT tbs_status_t tbs_sid_acl_utl_print(const tbs_sid_acl_t *acl, const tbs_acl_perm_name_t *names,
                                                 int name_count, const tbs_acl_generic_mapping_t *mapping);
KORVID_EXPORT tbs_status_t tbs_sid_acl_utl_print_indent(const tbs_sid_acl_t *acl, const tbs_acl_perm_name_t *names,
                                                        int name_count, const tbs_acl_generic_mapping_t *mapping,
                                                        int indent);
KORVID_EXPORT tbs_status_t tbs_sid_acl_utl_output(FILE *file, const tbs_sid_acl_t *acl,
                                                  const tbs_acl_perm_name_t *names, int name_count,
                                                  const tbs_acl_generic_mapping_t *mapping);

/* List files: one "identity permissions" entry a line. A line longer than
 * the 1024-byte line buffer is a syntax error. */
KORVID_EXPORT tbs_status_t tbs_acl_utl_parse(const char *path, const tbs_acl_perm_name_t *names, int name_count,
                                             const tbs_acl_generic_mapping_t *mapping, tbs_acl_h_t *acl_out);
KORVID_EXPORT tbs_status_t tbs_sid_acl_utl_parse(const char *path, const tbs_acl_perm_name_t *names,
                                                 int name_count, const tbs_acl_generic_mapping_t *mapping,
                                                 tbs_sid_acl_h_t *sid_acl_out);
/* Handles one line that the caller has already read, working on an existing list instead of
   returning a new one. The line number is passed by value, so the caller keeps the count across
   calls. */
KORVID_EXPORT tbs_status_t tbs_sid_acl_utl_parse_str(const char *line, int line_number,
                                                     const tbs_acl_perm_name_t *names, int name_count,
                                                     const tbs_acl_generic_mapping_t *mapping,
                                                     tbs_sid_acl_t *sid_acl);

/* Role maps: "Role:identity --> identity_type:identity" a line. */
KORVID_EXPORT tbs_status_t tbs_rolemap_acl_utl_print(const tbs_rolemap_acl_t *map);
/* No names or mapping are needed, because a role-map line pairs identities and carries no
   permission set. */
KORVID_EXPORT tbs_status_t tbs_rolemap_acl_utl_output(FILE *file, const tbs_rolemap_acl_t *map);
KORVID_EXPORT tbs_status_t tbs_rolemap_acl_utl_parse(const char *path, tbs_rolemap_acl_h_t *map_out);

KORVID_EXTERN_C_END

#endif
