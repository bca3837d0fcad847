// Handles on single objects of the served view's database: VOB root
// directories, versions and directory versions, elements and symbolic links,
// each named by the VOB's replica uuid, the VOB's database id and the
// object's database id. Handles are short-lived values owned by their users;
// every call runs one or more view-database operations, each in its own
// transaction. Also the VOB record and the attribute block that every
// creation stores.
#ifndef ODFS_TARN_AGENT_TNAGENT_VIEW_DB_OBJECT_H
#define ODFS_TARN_AGENT_TNAGENT_VIEW_DB_OBJECT_H

#include <cstdint>
#include <string>
#include <vector>

#include "odfs/tnadb/tarn_db_vns.h" // view_db_sub_ver_entry
#include "odfs/xdr/tarn_xdr.h"      // tarn_vstat_t
#include "tbs/tbs_fstat.h"
#include "tbs/tbs_uuid.h"
#include "tbs/tbs_xdr.h" // vob_mtype_t

// The attributes a creation stores: a copy of the record whose mtime is the
// agent's unique time stamp, unless the served view keeps the VOB's times.
class ptime_fstat : public tbs_fstat_db_t {
public:
    explicit ptime_fstat(const tbs_fstat_db_t &fstat);
    virtual ~ptime_fstat();
};

// A VOB record of the view database.
class TNAgent_View_db_vob {
public:
    explicit TNAgent_View_db_vob(const tbs_uuid_t &uuid);

    // 0 with the VOB's id, or 20001 (out 0) when the database has no such VOB.
    int lookup_vob(uint32_t *dbid);
    // A new VOB record with the two texts: 0 with its id, or 20001.
    int create_vob(const char *text, const char *text2, uint32_t *dbid);

    bool found() const { return found_ != 0; }
    uint32_t dbid() const { return vob_dbid_; }

private:
    int found_ = 0;
    tbs_uuid_t uuid_;
    uint32_t vob_dbid_ = 0;
};

// Any object: the keys and what every kind answers. Every operation but
// load_data needs both ids non-zero (else 20001).
class TNAgent_View_db_object {
public:
    explicit TNAgent_View_db_object(const tbs_uuid_t &uuid);
    TNAgent_View_db_object(const tbs_uuid_t &uuid, uint32_t vob_dbid, uint32_t dbid);
    virtual ~TNAgent_View_db_object();

    // The server-form attribute record: 0 or 20001.
    virtual int get_tnstat(tarn_vstat_t *out) = 0;
    // 0 with the object's id, or 20001 (nothing written) while it is 0.
    virtual int get_dbid(uint32_t *out);
    // Marks the object not validated: 0, the database's status (kept for
    // the refusal's text), or 20001 while the object is not loaded.
    virtual int invalidate_obj();
    // Resolves the VOB id when it is 0: 0, or the database's status with
    // the VOB id left 0.
    virtual int load_data();

    const tbs_uuid_t &vob_uuid() const { return vob_uuid_; }
    uint32_t vob_dbid() const { return vob_dbid_; }
    uint32_t dbid() const { return dbid_; }

protected:
    // Both ids known; otherwise traced under the method and false.
    bool is_loaded(const char *method) const;

    tbs_uuid_t vob_uuid_;
    uint32_t vob_dbid_ = 0;
    uint32_t dbid_ = 0;
};

// Versions, directory versions and root directories.
class TNAgent_View_db_abstract_ver : public TNAgent_View_db_object {
public:
    explicit TNAgent_View_db_abstract_ver(const tbs_uuid_t &uuid);
    TNAgent_View_db_abstract_ver(const tbs_uuid_t &uuid, uint32_t vob_dbid, uint32_t dbid);
    ~TNAgent_View_db_abstract_ver() override;

    int get_tnstat(tarn_vstat_t *out) override;
    int load_data() override = 0;
    // The load-rule scope the object was entered under: 0 or 20001.
    virtual int get_scope(tbs_oid_t *scope, uint32_t *gn);
    // Marks the name's entry in this directory version not validated: as
    // invalidate_obj.
    virtual int invalidate_name(const char *name);

    uint32_t elem_dbid() const { return elem_dbid_; }

protected:
    // The element step of a creation: finds or creates the element and
    // records its checked-out state. 0 or 20001.
    int enter_element(tarn_vstat_t *element, int checked_out, uint32_t *elem_id);

    uint32_t elem_dbid_ = 0;
};

class TNAgent_View_db_root_dir : public TNAgent_View_db_abstract_ver {
public:
    explicit TNAgent_View_db_root_dir(const tbs_uuid_t &uuid);
    TNAgent_View_db_root_dir(const tbs_uuid_t &uuid, uint32_t vob_dbid, uint32_t dbid);
    ~TNAgent_View_db_root_dir() override;

    // As the base, but a VOB the database does not know is created.
    int load_data() override;

    bool has_root_dir();
    // 0 with the root's id; 1033 when its generation is stale (the id is
    // still written); another failure: its status with out 0.
    int get_root_dir(uint32_t *dbid);
    int get_info_dbid(uint32_t root_dbid, uint32_t *elem_dbid, tarn_vstat_t *root, tarn_vstat_t *element);
    int get_info_oid(const tbs_oid_t *root_oid, uint32_t *elem_dbid, tarn_vstat_t *root, tarn_vstat_t *element);

    // Enters the VOB's root directory with its element (operation: the
    // scope operation handed to the database). 0 or 20001.
    int create(const tbs_oid_t *scope, uint32_t gn, int operation, tarn_vstat_t *root, tarn_vstat_t *element,
               uint32_t *root_dbid, uint32_t *elem_dbid);
};

class TNAgent_View_db_version : public TNAgent_View_db_abstract_ver {
public:
    explicit TNAgent_View_db_version(const tbs_uuid_t &uuid);
    TNAgent_View_db_version(const tbs_uuid_t &uuid, uint32_t vob_dbid, uint32_t dbid);
    // VOB id 0, loaded at once.
    TNAgent_View_db_version(const tbs_uuid_t &uuid, uint32_t dbid);
    ~TNAgent_View_db_version() override;

    int load_data() override;

    // The name's entry in this directory: 0; the database's status (1002:
    // no such name); 1033 when the entry is older than the view's
    // generation; 1001 without a VOB.
    int lookup(const char *name, uint32_t *dbid, vob_mtype_t *mtype);
    // Whether name, looked up as dbid of kind mtype, names another object
    // now or none: a listing or an update replaced it in between (the
    // server's version changed), so a read of dbid that failed is done
    // again on what the name names now rather than failed (at most
    // NS_SYNC_LOOKUPS_OF_A_CHANGING_NAME times).
    bool names_another(const char *name, uint32_t dbid, vob_mtype_t mtype);
    bool is_readdir_done();
    // Records the directory's read state and tells the driver: a flush of
    // the directory, or every cache of the view when entries were removed.
    // With removed given, that view-wide drop is left to the caller (which
    // must not hold a lock a name-space entry point may wait for) and
    // *removed tells whether it is due.
    int set_readdir_done(bool done, bool *removed = nullptr);
    // The end of a read whose listing named the objects in listed: drops
    // the unconfirmed names it did not list and marks the directory
    // complete, unless a listed name was made unconfirmed while the read ran
    // (*complete false: the name stays and the next read confirms it). The
    // driver is told as by set_readdir_done. asked: see create.
    int set_readdir_listed(const std::vector<uint32_t> &listed, bool *removed, bool *complete,
                           const tna_db_asked *asked = nullptr);
    int readdir(std::vector<view_db_sub_ver_entry> &entries);
    int set_load_done(bool done);
    bool is_stale();
    int set_stale(bool stale);
    int get_info_dbid(uint32_t ver_dbid, uint32_t size, uint32_t *elem_dbid, char *text, tarn_vstat_t *version,
                      tarn_vstat_t *element);
    int get_info_oid(const tbs_oid_t *ver_oid, uint32_t size, uint32_t *elem_dbid, char *text,
                     tarn_vstat_t *version, tarn_vstat_t *element);

    // Enters a version named name in directory dir_dbid. 0 or 20001; a
    // lookup's or a listing's answer asked at what has moved since (the
    // default scope's number, or the path moves) is not entered:
    // TNA_DB_ST_ASKED_BEFORE (tarn_db_create_version).
    int create(uint32_t dir_dbid, const tbs_oid_t *scope, uint32_t gn, int operation, bool flush_parent,
               tarn_vstat_t *version, tarn_vstat_t *element, const char *name, uint32_t *ver_dbid,
               uint32_t *elem_dbid, tbs_oid_t *other_scope, const tna_db_asked *asked = nullptr);
};

class TNAgent_View_db_element : public TNAgent_View_db_object {
public:
    explicit TNAgent_View_db_element(const tbs_uuid_t &uuid);
    TNAgent_View_db_element(const tbs_uuid_t &uuid, uint32_t vob_dbid, uint32_t dbid);
    ~TNAgent_View_db_element() override;

    int get_tnstat(tarn_vstat_t *out) override;

    int get_co_ver_oid(tbs_oid_t *out);
    int set_co_ver_oid(const tbs_oid_t *ver_oid);
    int get_info_oid(const tbs_oid_t *elem_oid, uint32_t *elem_dbid, tarn_vstat_t *out);
    int get_any_version(uint32_t *ver_dbid, tarn_vstat_t *out);

    // Records the element's checked-out version; 20001 with a catalogue
    // message appended to error on failure.
    static int set_elem_co_ver_oid(const tbs_uuid_t &uuid, const tbs_oid_t *elem_oid, const tbs_oid_t *ver_oid,
                                   std::string &error);
};

class TNAgent_View_db_symlink : public TNAgent_View_db_object {
public:
    explicit TNAgent_View_db_symlink(const tbs_uuid_t &uuid);
    TNAgent_View_db_symlink(const tbs_uuid_t &uuid, uint32_t vob_dbid, uint32_t dbid);
    ~TNAgent_View_db_symlink() override;

    int get_tnstat(tarn_vstat_t *out) override;

    // Enters a symbolic link (its target in link->text). 0 or 20001;
    // asked as the version's.
    int create(uint32_t dir_dbid, const tbs_oid_t *scope, uint32_t gn, tarn_vstat_t *link, const char *name,
               bool flush_parent, uint32_t *dbid, const tna_db_asked *asked = nullptr);
};

#endif
