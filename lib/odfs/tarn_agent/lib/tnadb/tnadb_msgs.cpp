// The two message catalogues of the view database (library "tnadb_lib").
#include "ks/imsg.h"
#include "odfs/tnadb/tnagent_orla_utls.h"

namespace {

// Rows are found by position: the number after each one is its index from 0, and callers such as
// the storage code keep that index in an enum of their own. M_UNEXPECTED_FTYPE is 2 there,
// matching row 2, "Unexpected file type". Inserting, removing or reordering rows would therefore
// give existing callers another text, so new rows belong at the end. The conversions are a
// contract as well: row 2 takes a long and then a string, which is why the caller casts the type
// to long before printing. Each text carries its own newline.
const char *const kUtlsFormats[] = {
    "Unable to malloc storage.\n", // 0
    "Unexpected mtype(%ld) for object %s\n", // 1
    "Unexpected file type(%ld) on %s\n", // 2
    "Bad host:pathname '%s'\n", // 3
    "View_db_cover_obj of %s: %s\n", // 4
    "View_db_lookup of %s in %s: %s\n", // 5
    "View_db_dbid2oid of dbid 0x%lx, failed: %s\n", // 6
    "View_db_oid2dbid of %s, failed: %s\n", // 7
    "View_db_link of %s in %s to %s: %s\n", // 8
    "View_db_valid_set %s in %s: %s\n", // 9
    "View_db_unlink of %s in %s: %s\n", // 10
    "View_db_cltxt of %s: %s\n", // 11
    "View_db_readlink of %s: %s\n", // 12
    "View_db_setattr of %s: %s\n", // 13
    "View_db_set_oid of %s: %s\n", // 14
    "View_db_create of %s in %s: %s\n", // 15
    "View_db_state_set %s in %s: %s\n", // 16
    "View_db_delete of %s: %s\n", // 17
    "View_db_recover_object of %s->%s: %s\n", // 18
    "View_db_vob_create of %s:%s: %s\n", // 19
    "View_db_vob_delete of %s: %s\n", // 20
    "View_db_vob_update of %s:%s: %s\n", // 21
    "View_db_vob_read of %s: %s\n", // 22
    "View_db_vob_set_setwork failed of %s:%s: %s\n", // 23
    "View_db_vob_set_hlink failed of %s:%s: %s\n", // 24
    "view_db_dos_to_unshareable failed for dbid=0x%x: %s.\n", // 25
    "view_db_get_dos failed for replica_uuid=%s at the 0x%x offset.\n", // 26
    "view_db_inventory failed: %s\n", // 27
    "view_db_readdir of %s failed: %s\n", // 28
    "Unexpected DB state '%c'\n", // 29
    "Recovery needed for DB %s, auto recovery in progress\n", // 30
    "Recovery failed for DB %s\n", // 31
    "Recovery succeeded for DB %s\n", // 32
    "Db initialized\n", // 33
    "Db closed\n", // 34
    "view_db_cr_rm_build_session of %x failed: %s\n", // 35
    "Reformatting view DB %s to current version\n", // 36
    "Reformat failed for view DB %s\n", // 37
    "Stranded container lookup failed.\n", // 38
    "Dumping DB %s\n", // 39
    "Dump succeeded for DB %s, DB renamed to %s\n", // 40
    "Loading DB %s\n", // 41
    "Load succeeded for DB %s\n", // 42
    "Missing cltxt '%s' for %s\n", // 43
    "%s moved to %s\n", // 44
    "CLTXT %s used in multiple inodes, 0x%lx and 0x%lx\n", // 45
    "Inode %s removed\n", // 46
    "view_cr_save of %s failed: %s\n", // 47
    "view_cr_get of %s failed: %s\n", // 48
    "view_cr_rm_vob_ref of %s failed: %s\n", // 49
    "view_cr_add_vob_ref of %s failed: %s\n", // 50
    "usage:%s <view directory>\n", // 51
    "View_db_adopt of %s:%s: %s\n", // 52
    "View_db_hijack of %s in %s: %s\n", // 53
    "View_db_get_hijack of %s in %s: %s\n", // 54
    "View_db_unhijack of %s in %s: %s\n", // 55
    "View_db_rmhijack of %s in %s: %s\n", // 56
    "View_db_find_hijacks: %s\n", // 57
    "View_db_find_checkouts: %s\n", // 58
    "View_db_find_privates: %s\n", // 59
    ("\"%s\" has a second name (a hard link): the view storage must not share its files with a copy, such as one "
     "made by \"cp -al\" or a snapshot tool. Remove the copy (or make it with \"cp -a\") and try again.\n"), // 60
    "Rebuilding DB %s: the old database did not close: %s\n", // 61
    ("\"%s\" lost its name while the view held it open: the name was replaced or removed, so what the view "
     "would write into the file is lost, and the view database writes nothing more. Stop and start the view to use "
     "the file now at that name; without one, a Restore of the view rebuilds the database.\n"), // 62
    ("The recovery of DB %s could not be written (%s): the database is read as it was and takes no changes "
     "until the view starts again with writes working\n"), // 63
};
// Parallel to kUtlsFormats: element i is the number of row i. Here it is simply the row plus one,
// so row 2 has id 3 and the last row, 63, has id 64. Index and id are thus easily confused;
// passing 3 where a row is wanted selects the "Bad host:pathname" text. A new row needs its id
// added at the same position.
const uint16_t kUtlsIds[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64};
// Ties the texts to their ids under a library and a catalogue name. The table holds pointers to
// both arrays, not copies of the rows, so they have to be declared above it and live as long as it
// does; being static, they last for the whole run. The 64 is written by hand and has to change
// together with the two checks below.
const imsg_msg_table kUtls = {"tnadb_lib", "tnagent_db_utls", IMSG_COUNT_SET(64, 5), kUtlsFormats, kUtlsIds};
// The array has no written bound, so its size comes from the initialisers and this check really
// counts them. With a bound of 64, a forgotten row would become a null pointer at the end and
// still pass. It also catches a lost comma: adjacent string literals join, two rows become one,
// and the count drops to 63. The long rows 60, 62 and 63 use that joining on purpose, with
// parentheses marking each as a single row.
static_assert(sizeof kUtlsFormats / sizeof kUtlsFormats[0] == 64, "rows");
// Keeps the id list as long as the text list. Only the length is checked: two swapped ids would
// still compile and number the wrong messages.
static_assert(sizeof kUtlsIds / sizeof kUtlsIds[0] == 64, "ids");

// The same rules hold here: position selects the row, and arguments must match the conversions in
// number, order and type. Row 26, for instance, takes two strings, an int and a further string for
// the errno text. Texts need not be unique: rows 35 and 39 both read "Invalid mode %ld", and only
// their position and id tell them apart, so they can't be merged without shifting all the rows
// after them.
const char *const kOrlaFormats[] = {
    "Link of %s in dbid 0x%lx failed: %s\n", // 0
    "Returning ESTALE for VIEW dbid 0x%lx\n", // 1
    "db_vob_delete of %s, failed: %s\n", // 2
    "db_vob_create of %s at %s, failed: %s\n", // 3
    "db_vob_read of %s, failed: %s\n", // 4
    "db_vob_update of dbid 0x%lx with %s, failed: %s\n", // 5
    "Inode_write_text of 0x%lx failed: %s\n", // 6
    "Dir_create of dbid 0x%lx failed: %s\n", // 7
    "Dir_delete dbid 0x%lx failed: %s\n", // 8
    "Wrong DB schema version %d, should be %d\n", // 9
    "Dir_entry_valid_set of %s from dbid 0x%lx failed: %s\n", // 10
    "Dir_entry_state_set of %s from dbid 0x%lx failed: %s\n", // 11
    "Inode_set_oid of dbid 0x%lx failed: %s\n", // 12
    "Inode_find_parent of dbid 0x%lx failed: %s\n", // 13
    "Dir_lookup of dbid 0x%lx failed: %s\n", // 14
    "Dir_entry_lookup of %s in dbid 0x%lx failed: %s\n", // 15
    "Readdir from dbid 0x%lx failed: %s\n", // 16
    "Dir empty check of dbid 0x%lx failed: %s\n", // 17
    "Find parent from dbid 0x%lx failed: %s\n", // 18
    "Dir_entry_create of %s in dbid 0x%lx failed: %s\n", // 19
    "Dir_entry_delete failed: %s\n", // 20
    "Inode_lookup_oid of %s failed: %s\n", // 21
    "Inode_read_text of 0x%lx failed: %s\n", // 22
    "Inode_delete of dbid 0x%lx failed: %s\n", // 23
    "Inode_rewrite of dbid 0x%lx failed: %s\n", // 24
    "Inode_create of %s failed: %s\n", // 25
    "Internal VIEW DB error, operation '%s' on object '%s' failed: %d (errno=%s)\n", // 26
    "Unable to load cr %s\n", // 27
    "db_cr_get read from %s at 0x%lx for %ld failed:%s\n", // 28
    "db_cr_create write into %s at 0x%lx for %ld failed:%s\n", // 29
    "String too large '%s'\n", // 30
    "Invalid string format '%s'\n", // 31
    "Unknown field '%s'\n", // 32
    "Unable to decode record at line %d\n", // 33
    "Unable to load vob record %s:%s\n", // 34
    "Invalid mode %ld\n", // 35
    "No rights to import %s, setuid stripped\n", // 36
    "No rights to import %s, setgid stripped\n", // 37
    "Invalid ftype %d\n", // 38
    "Invalid mode %ld\n", // 39
    "Invalid mtype %ld\n", // 40
    "Unable to find vob %s\n", // 41
    "Unable to load inode %s\n", // 42
    "Dir not found %s\n", // 43
    "Object not found %s\n", // 44
    "Unable to load name %s->%s\n", // 45
    "%s exited\n", // 46
    "%s exited due to signal %d\n", // 47
    "%s exited with status %d\n", // 48
    "Not enough space %ld for cr %ld\n", // 49
    "Duplicate DB_DO for %s\n", // 50
    "db_cr_create of %s failed: %s\n", // 51
    "db_bytes_read failed: %s\n", // 52
    "db_bytes_cmp failed: %s\n", // 53
    "db_bytes_delete failed: %s\n", // 54
    "db_bytes_create failed: %s\n", // 55
    "db dir_string_read failed: %s\n", // 56
    "db DB_DIR not found for %s\n", // 57
    "Duplicate DB_DIR for %s\n", // 58
    "Duplicate DB_INODE for %s\n", // 59
    "Unexpected record type(%d) for view dbid 0x%lx\n", // 60
    "db_inventory at offset 0x%lx failed: %s\n", // 61
    "db_cr_get of %s failed: %s\n", // 62
    "db_cr_rm_vob_ref from %s failed: %s\n", // 63
    "db_cr_discon of dba 0x%lx failed: %s\n", // 64
    "db_bytes came up short for dba 0x%lx\n", // 65
    "db_bytes came up with extra for dba 0x%lx\n", // 66
    "db_bytes_inconsistent_owner (0x%lx) for dba 0x%lx\n", // 67
    "db_cr_add_ref to %s failed: %s\n", // 68
    "db_vob_add_ref to vob_dba 0x%lx, failed: %s\n", // 69
    "db_vob_rm_ref to vob_dba 0x%lx, failed: %s\n", // 70
    "db_vob_get_uuid to vob_dba 0x%lx, failed: %s\n", // 71
    "db_vob_find of %s, failed: %s\n", // 72
    "db_cr_add_vob_ref to %s failed: %s\n", // 73
    "db_cr_rm_ref from %s failed: %s\n", // 74
    "db_cr_get of dba 0x%lx failed: CRC error 0x%lx was 0x%lx\n", // 75
    "db_cr_read of dba 0x%lx failed: %s\n", // 76
    "db_fsck_crs failed: %s\n", // 77
    "db_change_vob_oid failed: %s\n", // 78
    "db_vob_set_setwork_flags failed: %s\n", // 79
    "Unable to load setwork\n", // 80
    "db_cr_rm_build_session of %x failed: %s\n", // 81
    "db_vob_set_hlink_flags failed: %s\n", // 82
    "Unable to load ws frz state\n", // 83
    "Unable to load ws frz record for \"%s\":\"%s\"\n", // 84
    "could not locate view database component (op '%s')\n", // 85
    "could not locate view database component '%s' (op '%s')\n", // 86
    "Load file number mismatch, expecting %d:%xl, got %d:%xl\n", // 87
    "db_get_stranded_inodes scan failure.\n", // 88
    "db_mark_inode_stranded marking failed.\n", // 89
    "db_get_dos at offset 0x%lx failed: %s.\n", // 90
    "db_dos_found failed for do with OID = %s: %s.\n", // 91
    "Dir_entry_hijack of %s from dbid 0x%lx failed: %s\n", // 92
    "Dir_entry_hijack_get of %s from dbid 0x%lx failed: %s\n", // 93
    "db_find_checkouts failed: %s\n", // 94
};
// Unlike the other catalogue, ids can't be computed from the row. They start at 12 and rise with
// gaps: row 6 is 18 but row 7 is 22, row 20 is 35 but row 21 is 37, and the last row, 94, is 125.
// Closing a gap would renumber every later message. To find the id of a row, count to the same
// position in this list.
const uint16_t kOrlaIds[] = {12, 13, 14, 15, 16, 17, 18, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 37, 38, 39, 40, 41, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79, 80, 81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 91, 92, 93, 94, 95, 96, 97, 100, 101, 102, 108, 109, 110, 111, 118, 119, 120, 121, 122, 123, 124, 125};
// The count is the number of rows, 95, not the highest id, 125; using the latter would reach past
// the end of both arrays.
const imsg_msg_table kOrla = {"tnadb_lib", "tnagent_orla_db", IMSG_COUNT_SET(95, 4), kOrlaFormats, kOrlaIds};
// Adding a message means changing this number, the one in kOrla and the one in the next check
// together.
static_assert(sizeof kOrlaFormats / sizeof kOrlaFormats[0] == 95, "rows");
// Dividing by the element size turns bytes into entries: 95 two-byte ids take 190 bytes, and 190 /
// 2 is 95.
static_assert(sizeof kOrlaIds / sizeof kOrlaIds[0] == 95, "ids");

} // namespace

// The tables have internal linkage, so these accessors are the way to them from other source
// files. C linkage keeps the symbol name free of C++ mangling; a rename must be matched wherever
// the name is declared or used. The pointer refers to a static constant: callers neither free nor
// modify it, and each call gives the same address.
extern "C" const imsg_msg_table *_tnagent_db_utls_tnadb_msg_table_adr(void) { return &kUtls; }
// Row numbers mean something only together with their table: row 2 here is "db_vob_delete", while
// in the other catalogue it is the file type message. A caller has to pair its row constant with
// the right accessor, as the compiler can't notice a mix-up.
extern "C" const imsg_msg_table *_tnagent_orla_db_tnadb_msg_table_adr(void) { return &kOrla; }
