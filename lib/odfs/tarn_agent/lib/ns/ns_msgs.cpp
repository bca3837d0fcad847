// The name-space service's message catalogue ("ns_lib", printed under the
// "view" facility) and the service's error, warning and trace printers.
#include "ns_msgs.h"

#include <stdarg.h>

namespace {

// Keeps the message texts in one constant table and gives callers three variadic printers that
// pick a text by its row number. A printer gathers its arguments into a va_list and hands that,
// with the table and the row, to the shared message printer, so the printers differ just in the
// kind they pass and in the trace's level test. A row number is the index of a string here: 42
// picks the VOB error that also names an object. Inserting or moving a string therefore shifts the
// rows after it, and the numbers in ns_msg_row must follow.
const char *const kFormats[] = {
    "Unexpected mtype(%ld) for object %s\n", // 0
    "Unexpected vob event on %s, vob op %ld, mtype %ld, evkind %ld\n", // 1
    "Unexpected refkind(%ld) on %s-'%s/%s' rule(%ld)\n", // 2
    "Cover object %s for 0x%lx not found in VOB: %s\n", // 3
    "Trouble fetching cover object for %s name %s: %s\n", // 4
    "Opening VOB %s:%s %s\n", // 5
    "Directory %s has no parents\n", // 6
    "Lookup of %s in %s': %s\n", // 7
    "Cm %s->%s rule %ld, from view\n", // 8
    "Cm %s->%s rule %ld, from vob to ver 0x%lx\n", // 9
    "Cm %s->%s rule %ld, return name not found\n", // 10
    "Cm %s->%s rule %ld, return error\n", // 11
    "Lookup %s->%s rule %ld, from view to ver 0x%lx\n", // 12
    "Lookup %s->%s rule %ld, not found\n", // 13
    "change event op(%ld) on obj(0x%lx) mtype(%ld) elem(0x%lx) aux(0x%lx) evkind %ld\n", // 14
    "Flushing directory %s\n", // 15
    "Flushing names to elem %s\n", // 16
    "cached %s->%s state %lx rule %ld session %lx to 0x%lx\n", // 17
    "cached %s->%s, state %lx rule %ld, session %lx to not found\n", // 18
    "Lookup parent of %s not found\n", // 19
    "Flushing obj %s\n", // 20
    "Flushing obj by oid %s\n", // 21
    "VIEW_ABO %s became VIEW_DO\n", // 22
    "view_invalidate vob '%s'\n", // 23
    "view_invalidate view\n", // 24
    "view_invalidate vob '%s' dir '%s' leaf '%s'\n", // 25
    "view_invalidate vob '%s' object '%s'\n", // 26
    "view_invalidate vob '%s' rolemap '%s'\n", // 27
    "view_invalidate vob '%s' policy '%s'\n", // 28
    "Returning ESTALE for object %s\n", // 29
    "view_cm_gpath of %s: %s\n", // 30
    "Unable to open vob '%s': %s\n", // 31
    "Uncheckout of %s->%s\n", // 32
    "Checkout of %s->%s\n", // 33
    "Vob stale 0x%lx: Purging %s in %s!\n", // 34
    "Vob stale %s: Flushing\n", // 35
    "Vob stale 0x%lx: Creating white-out record of %s in %s\n", // 36
    "VOB %s moved from %s:%s\n", // 37
    "Reloading view cache; expect temporary delays accessing objects in VOB \"%s\".\n", // 38
    "vob %s time is skewed by %ld seconds\n", // 39
    "VOB \"%s\" has been reformatted; please exit and re-enter\nany views that reference it.  (Generation number changed from %ld to %ld.)\n", // 40
    "Unexpected error in VOB \"%s\" op %s:%s\nSee %s on host %s\n", // 41
    "Unexpected error in VOB \"%s\" op %s (%s):%s\nSee %s on host %s\n", // 42
    "Unable to construct cleartext for object in VOB \"%s\": %s\n", // 43
    "Unable to get cleartext name for object \"%s\" in VOB \"%s\": %s\n", // 44
    "Unable to construct cleartext for object \"%s\" in VOB \"%s\": %s\n", // 45
    "Unable to malloc storage.\n", // 46
    "this eval took      : %10d us \n", // 47
    "total lookup took   : %10d us \n", // 48
    "updated LVUT mtype: %d  otype: %d  vob: %s from %d\n", // 49
    "updated LVUT vob %s from %d\n", // 50
    "Failure freeing entry in hash table.\n", // 51
    "Failure adding entry to hash table.\n", // 52
    "Unable to locate object from fhandle (elem %d obj %d vob %s)\n", // 53
    "Unable to copy version cltxt \"%s\" to view-private file \"%s\": %s\n", // 54
    "Unable to create view private file \"%s\": %s\n", // 55
    "Can't get cltxt path for ver oid %s in vob %s: %s\n", // 56
    "Can't lookup checkout ver oid %s in vob %s\n", // 57
    "Stale or invalid VOB UUID found in local database object entry: Unable to find registered VOB with UUID %s: %s\n", // 58
    "Stale or invalid element OID found in local database object entry: Unable to lookup/find element with OID %s in VOB %s\n", // 59
    "Unable to find any loaded version of element oid %s in VOB %s: %s\n", // 60
    "Unable to find cache object for loaded version of element oid %s in VOB %s: %s\n", // 61
    "Unable to construct full path for loaded version of element oid %s in VOB %s: %s\n", // 62
};
// Parallel to kFormats: entry n belongs to row n and holds n + 1, so row 0 has id 1 and row 62 has
// id 63.
const uint16_t kIds[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63};
// The 63 is written out, not derived from the arrays, and the asserts below do not look at it. A
// new row needs it raised here as well as in both asserts.
const imsg_msg_table kTable = {"ns_lib", "view", IMSG_COUNT_SET(63, 48), kFormats, kIds};
// The array takes its size from its initialiser, so this catches a lost comma too: two adjacent
// literals would merge into one and leave 62 rows.
static_assert(sizeof kFormats / sizeof kFormats[0] == 63, "rows");
static_assert(sizeof kIds / sizeof kIds[0] == 63, "ids");

} // namespace

// kTable is local to this file, so other code reaches it through this address. It points to static
// storage, which the caller must not free.
extern "C" const imsg_msg_table *_ns_ns_msg_table_adr(void) { return &kTable; }

// The arguments must match the row's conversions in number and type, as the compiler cannot check
// them against a format chosen at run time. Row 39, for example, takes a string and then a long,
// while row 50 takes a string and then an int.
void ns_error(int row, ...)
{
    va_list ap;
    va_start(ap, row);
    // A variadic function cannot pass its "..." on, hence the call that takes a va_list.
    // Afterwards ap is fit only for va_end.
    imsg_print_sharedv(IMSG_KIND_ERROR, nullptr, &kTable, row, ap);
    va_end(ap);
}

void ns_warning(int row, ...)
{
    va_list ap;
    va_start(ap, row);
    imsg_print_sharedv(IMSG_KIND_WARNING, nullptr, &kTable, row, ap);
    va_end(ap);
}

// The caller's arguments are evaluated even when tracing is off, so costly ones need a test of
// their own before the call.
void ns_trace(int level, int row, ...)
{
    // Returning before va_start leaves no va_list open that would need a va_end.
    if (!IMSG_TRACING("view", level)) return;
    va_list ap;
    va_start(ap, row);
    imsg_print_sharedv(IMSG_KIND_TRACE, nullptr, &kTable, row, ap);
    va_end(ap);
}
