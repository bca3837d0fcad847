// The VOB cache: one view_vob per VOB the view has touched, from the view
// database's record of the VOB; VOB error messages. Every function requires
// the name-space mutex.
#ifndef NS_NS_VOB_H
#define NS_NS_VOB_H

#include <stdint.h>
#include <stdio.h>

#include "ns/tnagent_ns.h"

view_vob *vob_find_cached(const tbs_uuid_t *uuid);
view_vob *vob_find(const tbs_uuid_t *uuid, int *status);
view_vob *vob_create(const tbs_uuid_t *uuid, int *status);
int vob_find_oid(const tbs_oid_t *vob_oid, tbs_uuid_t *uuid);
void vob_flush_vob_uuid(const tbs_uuid_t *uuid);
void vob_cache_flush(void);
// Destroys every record (flushing its objects first) but those that entries
// a caller still holds point at: they stay cached, unread, until a later
// destroy finds them free.
void vob_cache_destroy_all(void);
// Each prints the VOB error message for the operation and returns the
// status to report: 1001 becomes 1009; 1019, 1020 and 1078 print nothing.
int vob_print_error(view_vob *vob, const char *op, const char *object, int status);
int vob_print_error_dbid(view_vob *vob, const char *op, uint32_t dbid, int status);
int vob_print_error_dirname(view_vob *vob, const char *op, uint32_t dbid, const char *leaf, int status);
int vob_print_error_oid(view_vob *vob, const char *op, const tbs_oid_t *oid, int status);
void print_vob_enoents(FILE *out);
// Calls fn for every cached VOB, newest first.
void vob_for_each(void (*fn)(view_vob *vob, void *arg), void *arg);

#endif
