// The served view's database as the view starts it: started and closed for
// the storage directory, and the view's name-space entry with its
// generation number. The view-database layer installs its own hooks; until
// then starting changes to the storage directory and the rest answers 0.
#ifndef ODFS_TARN_AGENT_TNAGENT_VIEW_DB_H
#define ODFS_TARN_AGENT_TNAGENT_VIEW_DB_H

#include <string>

#include "tbs/tbs_uuid.h"

class TNAgent_View_db;

struct TNAgent_View_db_Hooks {
    int (*start_db)(TNAgent_View_db *db);
    int (*close_db)(TNAgent_View_db *db);
    // The view's name-space entry with its first generation number.
    int (*create_vns_view)(TNAgent_View_db *db, const tbs_uuid_t *uuid, unsigned gn);
    // The stored generation number.
    int (*get_vns_view_gn)(TNAgent_View_db *db, unsigned *gn);
};

// Installs the hooks (null: the stand-ins). Called at start-up, before the
// view starts.
void tna_set_view_db_hooks(const TNAgent_View_db_Hooks *hooks);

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
    const std::string &uuid_text() const { return uuid_text_; }

private:
    std::string storage_;
    std::string uuid_text_;
};

#endif
