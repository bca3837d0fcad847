// The view's config spec on the agent's side: the element
// rules cached in the view storage (".config_spec", ".config_spec_zpm") and
// the load rules kept as load-rule scopes in the view database. Built on the
// stack for one view (or one storage path outside any view); its error text
// collects catalogue messages for the caller's reply.
#ifndef ODFS_TARN_AGENT_TNAGENT_CONFIGSPEC_H
#define ODFS_TARN_AGENT_TNAGENT_CONFIGSPEC_H

#include <string>
#include <vector>

#include "odfs/xdr/tarn_xdr.h"

struct tna_db_removed_name;

class TNAgent_View;

class TNAgent_ConfigSpec {
public:
    // The rules files of the view's storage, reached through the storage
    // directory the view holds.
    explicit TNAgent_ConfigSpec(TNAgent_View *view);
    // The rules files of a storage outside the view, by its name.
    explicit TNAgent_ConfigSpec(const std::string &storage);
    virtual ~TNAgent_ConfigSpec();

    // Appended to text (callers pass an empty one): 0, 20002 (no file or no
    // non-empty line), 20001 (read error).
    int get_cached_elem_rules(std::string &text);
    int get_cached_zpm_elem_rules(std::string &text);
    // 0, or 20008 with row 46 as the error text and the old file whole.
    int save_elem_rules(const std::string &text);
    int save_zpm_elem_rules(const std::string &text);
    int get_rules(const std::string &file_name, std::string &text);
    int save_rules(const std::string &file_name, const std::string &text);

    int get_cached_load_scopes(std::vector<tarn_scope_t> &scopes);
    int add_load_rules(const std::vector<std::string> &rules);
    int add_load_scopes(std::vector<tarn_scope_t> &scopes);
    int delete_load_scopes(const std::vector<tarn_scope_t> &scopes, bool invalidate);
    int reload_load_scopes(std::vector<tarn_scope_t> &scopes);
    int delete_load_rules(const std::vector<std::string> &names, bool mark_only, bool invalidate);
    // oid and replica null: resolved from the scope's path when invalidating.
    // With damaged, an entry whose records are damaged loses its name and
    // the deletion goes on; it is reported there (tarn_db_delete_lr_scope).
    int delete_one_load_scope(const tarn_scope_t &scope, bool invalidate, const tbs_oid_t *oid,
                              const tbs_uuid_t *replica, std::vector<tna_db_removed_name> *damaged = nullptr);

    std::string get_error_message() const { return error_; }

private:
    std::string path_of(const std::string &file_name) const;
    // The storage directory: the view's held one, or the storage as named.
    // An O_PATH descriptor, or -1 with errno set.
    int open_storage() const;

    TNAgent_View *view_ = nullptr;
    std::string storage_;
    std::string error_;
};

#endif
