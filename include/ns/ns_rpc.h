/* Entry points of the name-space service that the driver operations call.
 * Each takes the name-space mutex for the whole call and returns a tbs
 * status (0 on success). Output parameters point straight into the XDR reply
 * records of the driver operations; an entry point may write them also when
 * it fails, and the reply codec decides what is sent. Input strings are the
 * decoded request strings, valid for the duration of the call.
 *
 * A program links exactly one provider: the name-space service, the
 * placeholder that answers every call with 1001 (ns_placeholder), or the
 * recording fake of the tests (ns_rpc_fake). */
#ifndef NS_NS_RPC_H
#define NS_NS_RPC_H

#include <stdint.h>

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

/* File contents: the path (room bytes, NUL-terminated) and its length, and
   whether it is relative to the cleartext cache; out_second may be null. */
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

#endif
