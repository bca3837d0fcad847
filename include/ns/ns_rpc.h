/* Entry points of the name-space service: those the driver operations call,
 * and those of the client operations and the view synchronisation.
 * Each takes the name-space mutex for the whole call and returns a tbs
 * status (0 on success). Output parameters point straight into the XDR reply
 * records of the driver operations; an entry point may write them also when
 * it fails, and the reply codec decides what is sent. Input strings are the
 * decoded request strings, valid for the duration of the call.
 *
 * A program links exactly one provider of the driver's entry points: the
 * name-space service, or the recording fake of the driver operations' tests
 * (ns_rpc_fake). */
#ifndef NS_NS_RPC_H
#define NS_NS_RPC_H

#include <stdint.h>

#include <string>
#include <vector>

#include "odfs/xdr/view_xdr.h"

/* History-mode option of ns_root and ns_lookup: 0 normal, 1 the VOB's own
   root object, 2 history mode through the root's name entry. */
typedef enum_t view_hm_warp_opt;
/* What locate_invalidate drops: 1 view, 2 VOB, 3 object, 4 name. */
typedef enum_t view_invalidate_type;
/* ns_change_oid: 0 keep the mode, 1 set its top bit, 2 reset it. */
typedef enum_t view_change_oid_option;

/* Lookups and attributes. */
int ns_lookup(const view_fhandle_t *dir, const char *name, view_hm_warp_opt warp, const char *resid_pname,
              view_fhandle_t *out_file, view_fhandle_t *out_last_dir, view_vstat_t *out_vstat,
              uint32_t *out_resid_used, bool_t *out_fresh, view_name_state_t *out_name_state,
              ks_timeval_t *out_lvut);
/* vob_oid is not used; co_bit and co_ver_oid may be null. */
int ns_root(const tbs_oid_t *vob_oid, const tbs_uuid_t *replica_uuid, const char *pname, view_hm_warp_opt warp,
            view_fhandle_t *out_file, view_vstat_t *out_vstat, view_name_state_t *out_name_state,
            bool_t *out_fresh, ks_timeval_t *out_lvut, bool_t *out_co_bit, tbs_oid_t *out_co_ver_oid);
int ns_getattr(const view_fhandle_t *file, view_fhandle_t *out_file, view_vstat_t *out_vstat,
               ks_timeval_t *out_lvut);
int ns_revalidate(const view_fhandle_t *file, view_fhandle_t *out_file, view_vstat_t *out_vstat);
/* Writes at most room - 1 characters and a NUL into text (room bytes);
   out_len is the string length. */
int ns_readlink(const view_fhandle_t *file, uint32_t room, uint32_t *out_len, char *text);
/* path has room bytes, ext_path ext_room bytes; both are NUL-terminated. */
int ns_gpath(const view_fhandle_t *file, int flag, uint32_t room, char *path, uint32_t ext_room, char *ext_path);

/* Changes. Each directory change returns the directory's attributes and
   whether req_time equalled its modification time before the change. */
int ns_mkdir(const view_fhandle_t *dir, const char *name, const view_set_attr_t *sattr, const ks_timeval_t *req_time,
             view_fhandle_t *out_file, view_vstat_t *out_vstat, view_vstat_t *out_dir_vstat,
             bool_t *out_dir_current);
/* path has room bytes for the container path; out_len is its length. */
int ns_create(const view_fhandle_t *dir, const char *name, const view_set_attr_t *sattr, uint32_t room,
              const ks_timeval_t *req_time, view_fhandle_t *out_file, view_vstat_t *out_vstat, char *path,
              uint32_t *out_len, view_vstat_t *out_dir_vstat, bool_t *out_dir_current);
int ns_symlink(const view_fhandle_t *dir, const char *name, const view_set_attr_t *sattr, const char *text,
               const ks_timeval_t *req_time, view_fhandle_t *out_file, view_vstat_t *out_vstat,
               view_vstat_t *out_dir_vstat, bool_t *out_dir_current);
int ns_link(const view_fhandle_t *file, const view_fhandle_t *dir, const char *name, const ks_timeval_t *req_time,
            view_vstat_t *out_dir_vstat, bool_t *out_dir_current);
int ns_remove(const view_fhandle_t *dir, const char *name, const ks_timeval_t *req_time,
              view_vstat_t *out_dir_vstat, bool_t *out_dir_current);
int ns_rmdir(const view_fhandle_t *dir, const char *name, const ks_timeval_t *req_time,
             view_vstat_t *out_dir_vstat, bool_t *out_dir_current);
int ns_rename(const view_fhandle_t *from_dir, const char *from_name, const view_fhandle_t *to_dir,
              const char *to_name, const ks_timeval_t *req_time, view_vstat_t *out_to_dir_vstat,
              bool_t *out_dir_current);
int ns_setattr(const view_fhandle_t *file, const view_set_attr_t *sattr, view_vstat_t *out_vstat);
/* out_vstat may be null. */
int ns_change_mtype(const view_fhandle_t *file, vob_mtype_t mtype, view_vstat_t *out_vstat);
int ns_change_oid(const view_fhandle_t *file, view_change_oid_option option, view_vstat_t *out_vstat);

/* File contents: the path (at most room characters and a NUL: path has
   room + 1 bytes) and its length, and whether it is relative to the
   cleartext cache; out_second may be null. */
int ns_get_cltxt(const view_fhandle_t *file, uint32_t room, uint32_t *out_len, char *path, bool_t *out_in_cache,
                 bool_t *out_second);

/* Directory reads into buf (size bytes): packed view_dirent (or
   view_dirent_ext) records, the cookie to go on with, the bytes used and
   whether the directory ended. */
int ns_readdir(const view_fhandle_t *dir, uint32_t cookie, uint32_t size, uint32_t *out_cookie,
               uint32_t *out_nbytes, bool_t *out_eof, char *buf);
int ns_readdir_ext(const view_fhandle_t *dir, uint32_t cookie, const char *pattern, uint32_t want, uint32_t size,
                   uint32_t *out_cookie, uint32_t *out_nbytes, bool_t *out_eof, char *buf);

/* Drops cached state; vob carries the VOB's replica uuid in an oid-sized
   value. vob, oid and leaf may be null. */
int locate_invalidate(view_invalidate_type type, const tbs_oid_t *vob, const tbs_oid_t *oid, const char *leaf,
                      bool also_metadata);

/* Holds the name-space mutex until ns_release (recursively): no entry point
   runs in between. A view-database write that makes cached answers wrong,
   and the drop of those answers after it, are then one step to every
   reader. Never taken inside a view-database transaction. */
void ns_hold(void);
void ns_release(void);

/* Entry points of the client operations and the view synchronisation; each
   takes the name-space mutex for the whole call. */

/* ns_lookup with five more outputs, each of which may be null: the
   checked-out bit, the private bit, the hijacked bit, the checked-out
   version oid, and whether the residual walk stopped at a ".." (then
   counted). */
int ns_lookup_flags(const view_fhandle_t *dir, const char *name, view_hm_warp_opt warp, const char *resid_pname,
                    view_fhandle_t *out_file, view_fhandle_t *out_last_dir, view_vstat_t *out_vstat,
                    uint32_t *out_resid_used, bool_t *out_fresh, view_name_state_t *out_name_state,
                    ks_timeval_t *out_lvut, bool_t *out_co_bit, bool_t *out_private, bool_t *out_hijacked,
                    tbs_oid_t *out_co_ver_oid, bool_t *out_dotdot);
int ns_find_oid(const tbs_uuid_t *vob, const tbs_oid_t *oid, view_fhandle_t *out_file, view_vstat_t *out_vstat);
/* 0 when name is a white-out (*out_hijacked: whether it is hijacked), 1067
   when it is not. */
int ns_lookup_white_out(const view_fhandle_t *dir, const char *name, bool_t *out_hijacked);
int ns_adopt_cover_dir(const tbs_uuid_t *vob, uint32_t dir_dbid, const char *name, const tbs_oid_t *oid);

/* File contents of the version ver_dbid of the handle's VOB: its path
   relative to the cleartext cache. Runs under the caller's lock. A fetch
   that fails gives 1015 (a damaged record of the version is said in the
   log, with the advice to Restore). */
int ns_get_vob_cltxt(const view_fhandle_t *file, uint32_t ver_dbid, std::string *path);

/* Hijacks and white-outs. */
int ns_hijack_by_fh(const view_fhandle_t *dir, const char *name, const view_vstat_t *vstat);
int ns_hijack_by_dbid(const tbs_uuid_t *vob, uint32_t dir_dbid, const char *name, const view_vstat_t *vstat);
int ns_unhijack_by_fh(const view_fhandle_t *dir, const char *name);
int ns_unhijack_by_dbid(const tbs_uuid_t *vob, uint32_t dir_dbid, const char *name);
int ns_unwhite_out_by_fh(const view_fhandle_t *dir, const char *name, int hijack_only);
int ns_unmark_hijack(const view_fhandle_t *dir, const char *name);
/* 0 when name has a hijack record, 1002 when not. */
int ns_lookup_hijack(const tbs_uuid_t *vob, uint32_t dir_dbid, const char *name);
int ns_remove_hijack(const tbs_uuid_t *vob, uint32_t dir_dbid, const char *name);
/* new_name has 256 bytes. */
int ns_rename_hijack(const tbs_uuid_t *vob, uint32_t dir_dbid, const char *name, char *new_name);
int ns_view_has_hijacks(bool *out);
int ns_view_has_checkouts(bool *out);

/* The update log a hijack sweep writes to. */
class ns_update_log {
public:
    virtual ~ns_update_log() = default;
    /* One line of the given line type. */
    virtual void write_log(int type, const char *text) = 0;
    /* One handled hijacked file: mode 1 removed, 2 renamed to new_name. */
    virtual void log_hijacked(int mode, const char *path, const char *new_name) = 0;
};

/* Removes (mode 1) or renames (mode 2) every hijacked file of the view. */
int ns_view_sweep_hijacks(int mode, ns_update_log *log);
/* Paths ("tag/dir/name", forward slashes) of the view's hijacked,
   checked-out and (for one VOB) view-private files. */
int ns_view_get_hijacks(std::vector<std::string> *out);
int ns_view_get_checkouts(std::vector<std::string> *out);
int ns_view_get_privates(const tbs_uuid_t *vob, std::vector<std::string> *out);
/* The path ("tag/dir/name", forward slashes) of a file a find of the view
   database gave, as the view holds its directory now; 1002 when the VOB is
   not mounted. */
struct tnagent_hijack_co_info;
int ns_view_found_path(const tnagent_hijack_co_info &found, std::string *path);

#endif
