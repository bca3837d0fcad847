/* Host name comparison: whether two host names name the same machine, and
 * whether a name names this machine, also through the further names listed
 * in the host configuration file "alternate_hostnames". */
#ifndef KS_HOSTUTL_H
#define KS_HOSTUTL_H

#include <stddef.h>
#include <stdio.h>

#include "korvid_export.h"

KORVID_EXTERN_C_BEGIN

/* Names count up to this many bytes, compared after lower-casing. */
#define FILEUTL_HOSTNAME_MAX 63

/* 1 when the names are the same text, or the same after lower-casing;
 * no name resolution. */
KORVID_EXPORT int fileutl_hostnames_equal(const char *a, const char *b);
/* 1 when the names are equal as texts, or when they resolve to a common
 * address of one family; 0 otherwise (also when either cannot be
 * resolved). */
KORVID_EXPORT int fileutl_hosts_equal(const char *a, const char *b);
/* 1 when the name is this host's name or one of its alternate names. */
KORVID_EXPORT int fileutl_is_localhost(const char *name);

/* Reading the alternate names piecewise: null when the file cannot be
 * opened (after which it is not looked for again in this process). Lines
 * come back without their line end; null at the end. */
KORVID_EXPORT FILE *fileutl_set_alt_hostname(void);
KORVID_EXPORT char *fileutl_get_alt_hostname(FILE *stream, char *buffer, size_t capacity);
KORVID_EXPORT void fileutl_end_alt_hostname(FILE *stream);

KORVID_EXTERN_C_END

#endif
