// The served view's database as the view starts it: started and closed for
// the storage directory, and the view's name-space entry with its
// generation number. The view-database layer installs its own hooks; until
// then starting changes to the storage directory and the rest answers 0.
#ifndef ODFS_TARN_AGENT_TNAGENT_VIEW_DB_H
#define ODFS_TARN_AGENT_TNAGENT_VIEW_DB_H

#include <cstdint>
#include <string>
#include <vector>

#include "odfs/tarn_agent/TNAgent_View_Path.h"
#include "tbs/tbs_uuid.h"
#include "tbs/tbs_xdr.h" // vob_mtype_t

class TNAgent_View_db;
class TNAgent_View_db_object;
struct tarn_vstat;
struct tarn_scope;
struct tna_db_removed_name;
struct tna_db_asked;

struct TNAgent_View_db_Hooks {
    int (*start_db)(TNAgent_View_db *db);
    int (*close_db)(TNAgent_View_db *db);
    // The view's name-space entry with its first generation number.
    int (*create_vns_view)(TNAgent_View_db *db, const tbs_uuid_t *uuid, unsigned gn);
    // The stored generation number.
    int (*get_vns_view_gn)(TNAgent_View_db *db, unsigned *gn);
    // Why the database refuses writes now (the file and the reason), or ""
    // (null: never).
    std::string (*write_refusal)() = nullptr;
};

// Installs the hooks (null: the stand-ins). Called at start-up, before the
// view starts.
void tna_set_view_db_hooks(const TNAgent_View_db_Hooks *hooks);
// The installed database's write_refusal: "" when it writes.
std::string tna_view_db_write_refusal();
// Installs the real view database's hooks (library tnasync).
void tna_view_db_install_hooks(void);

class TNAgent_View_db {
public:
    TNAgent_View_db(const std::string &storage, const std::string &uuid_text);
    virtual ~TNAgent_View_db();
    TNAgent_View_db(const TNAgent_View_db &) = delete;
    TNAgent_View_db &operator=(const TNAgent_View_db &) = delete;

    // Each 0 or a status.
    int start_db();
    int close_db();
    int create_vns_view(const tbs_uuid_t &uuid, unsigned gn);
    int get_vns_view_gn(unsigned *gn);

    const std::string &storage() const { return storage_; }
    // The storage directory as the view holds it (taken over): the start
    // enters it, never the storage's name. A database given none enters
    // the storage by its name (one outside any view).
    void set_storage_dir(TNAgent_View_Path::Fd dir)
    {
        storage_dir_ = std::move(dir);
        storage_held_ = true;
    }
    // Makes the storage directory the process's current one: 0, or -1 with
    // errno set.
    int enter_storage() const;
    const std::string &uuid_text() const { return uuid_text_; }

    // Set by a successful start, cleared by a close.
    bool is_opened() const { return opened_ != 0; }
    void set_opened(bool opened) { opened_ = opened ? 1 : 0; }
    // Why a start failed, for the user (the file refused and the reason);
    // empty when nothing more is known than the status.
    const std::string &message() const { return message_; }
    void set_message(const std::string &text) { message_ = text; }
    // Set by a start that found the database damaged: the view is served
    // from what of it reads and takes no writes; message() names the file
    // and advises the Restore.
    bool found_damaged() const { return damaged_; }
    void set_damaged(bool damaged) { damaged_ = damaged; }
    // Set by a start whose recovery could not be written (a disk that
    // refuses writes): the database is sound and served from what it
    // holds, takes no writes until a start with writes working, and
    // message() says so, advising nothing.
    bool found_unwritten() const { return unwritten_; }
    void set_unwritten(bool unwritten) { unwritten_ = unwritten; }
    // Either: the view is served and the database takes no writes.
    bool takes_no_writes() const { return damaged_ || unwritten_; }

    // The entry points below live with the view-database handles (library
    // tnasync); the frame itself never calls them.

    // Resets the database; a failure clears the opened flag.
    void reset_db();

    // The database's handle of the VOB, or 0 when it does not know it.
    static uint32_t vob_handle(const tbs_uuid_t &vob_uuid);
    // Oids and database ids of the VOB with that replica uuid. The null oid
    // gives true with id 0 (and type 0); a failure gives false with id 0.
    static bool obj_oid_to_dbid_mtype(const tbs_oid_t *oid, const tbs_uuid_t &vob_uuid, uint32_t *dbid,
                                      vob_mtype_t *mtype);
    static bool obj_oid_to_dbid(const tbs_oid_t *oid, const tbs_uuid_t &vob_uuid, uint32_t *dbid);
    // As obj_oid_to_dbid, and false when the object found is no element.
    static bool elem_oid_to_dbid(const tbs_oid_t *oid, const tbs_uuid_t &vob_uuid, uint32_t *dbid);
    static bool elem_dbid_to_oid(uint32_t elem_dbid, const tbs_uuid_t &vob_uuid, tbs_oid_t *oid,
                                 int *db_status = nullptr);
    // Id 1 stands for the VOB's root directory, stale or not. With ver_size,
    // also the size stored for a version (-1 for any other kind). With
    // db_status, why it failed as the view database said it (1008 for a
    // kind no oid is read for), 0 on success.
    static bool obj_dbid_to_oid(uint32_t dbid, const tbs_uuid_t &vob_uuid, tbs_oid_t *oid,
                                int64_t *ver_size = nullptr, int *db_status = nullptr);

    // The size stored for the version oid names; -1 when the view database
    // holds no such version.
    static int64_t version_size(const tbs_uuid_t &vob_uuid, const tbs_oid_t &oid);

    // A new handle of the object's kind (the caller deletes it), or null.
    static TNAgent_View_db_object *get_object(const tbs_uuid_t &vob_uuid, uint32_t dbid, vob_mtype_t *mtype);
    static TNAgent_View_db_object *get_object_oid(const tbs_uuid_t &vob_uuid, const tbs_oid_t *oid,
                                                  vob_mtype_t *mtype);

    // Enters one directory entry from a server record, by its meta-type
    // (versions and directory versions, symbolic links); 20001 for any other.
    // operation: the scope operation handed to the database (0 a root bound
    // on demand, 1 a scope's first load, 2 its update, 3 a lookup or
    // directory read). other_scope may be null. asked: what a lookup's or
    // a listing's answer was asked at (TNAgent_View_db_version::create).
    static int add_db_entry(const tbs_uuid_t &vob_uuid, vob_mtype_t mtype, const char *name, uint32_t dir_dbid,
                            const tbs_oid_t *scope, uint32_t gn, int operation, bool flush_parent,
                            struct tarn_vstat *object, struct tarn_vstat *element, uint32_t *dbid,
                            uint32_t *elem_dbid, tbs_oid_t *other_scope, const tna_db_asked *asked = nullptr);

    // How a reply gives the status of a failed add_db_entry: a write the
    // system refused by its errno's text, any other by its number.
    static std::string status_text(int status);

    // Load-rule scopes; statuses as agent statuses.
    static int add_lr_scope(const std::string &path);
    static int add_lr_scope(struct tarn_scope &scope);
    // damaged: see tarn_db_delete_lr_scope.
    static int delete_lr_scope(const tbs_oid_t *scope, std::vector<tna_db_removed_name> *damaged = nullptr);
    // List types: 0 every scope, 1 the same without the database's first
    // one, 2 the default scope alone, 3 the removed ones; any other 20031.
    // *db_status, when given, gets the database's own status (which tells
    // damage from other failures) before it is mapped.
    static int get_scopes(int list_type, std::vector<struct tarn_scope> &scopes, int *db_status = nullptr);
    // The default scope's fixed oid.
    static const tbs_oid_t &default_scope_oid();

    // The view's stored generation number: the database's status.
    static int get_view_gn(uint32_t *gn);

private:
    std::string storage_;
    TNAgent_View_Path::Fd storage_dir_;
    bool storage_held_ = false;
    std::string uuid_text_;
    int opened_ = 0;
    std::string message_;
    bool damaged_ = false;
    bool unwritten_ = false;
};

#endif
