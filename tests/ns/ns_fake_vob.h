// A fake VOB behind the view-synchronisation table (ns/ns_sync.h): objects
// with attributes, elements and versions, directory listings with cookies,
// link texts, a root, scripted failures and call counts. One VOB per fake;
// install() makes it answer every ns_sync call (calls for another VOB
// answer 20002). Not thread-safe beyond the name-space mutex its callers
// hold.
#ifndef NS_FAKE_VOB_H
#define NS_FAKE_VOB_H

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "ns/ns_sync.h"
#include "ns/tnagent_ns.h"

namespace nstest {

// Distinct non-null oids: n in the first word and a fixed node byte.
tbs_oid_t test_oid(uint32_t n);
// Attributes of a file type (1 file, 2 directory, 5 link) and mode.
tbs_fstat_db_t test_attrs(uint32_t type, uint32_t mode = 0644);

struct FakeObj {
    uint32_t dbid = 0;
    tbs_oid_t oid{};
    vob_mtype_t mtype = 0;
    uint32_t elem_dbid = 0; // its element (its own dbid for an element)
    tbs_fstat_db_t fstat{};
    bool checked_out = false;
    std::string link_text;
};

struct FakeName {
    std::string name;
    uint32_t dbid = 0;   // the version (or link) the name selects
    uint32_t cookie = 0; // 3 .. 0x3FFFFFFF (0 to 2 are ".", ".." and the start)
};

class FakeVob {
public:
    explicit FakeVob(uint32_t uuid_word = 0xB0B);
    ~FakeVob(); // uninstalls when installed

    const tbs_uuid_t &uuid() const { return uuid_; }
    // Answers as view synchronisation does: metadata fills the record
    // (elem_oid null for an element or a link, fstat.ino = dbid, the link
    // text) and *elem_dbid (an element's own dbid, 0 for a link);
    // elem_oid_to_dbid takes an element's oid (the null oid gives id 0, the
    // oid of anything else 20002); absent objects and names answer 20002.
    void install();
    void uninstall();

    // Objects; dbids count up from 0x100, oids from 0x1000. An element is
    // mtype 2 (directory) or 5 (file); a version 3 (directory), 6 (file) or
    // 8; a symbolic link 7; a bound object 11.
    uint32_t add_elem(vob_mtype_t mtype);
    uint32_t add_version(uint32_t elem, vob_mtype_t mtype);
    uint32_t add_link(const char *text);
    FakeObj &obj(uint32_t dbid); // found through the oid it was made with
    bool has(uint32_t dbid) const;
    void remove_obj(uint32_t dbid); // the object leaves the VOB

    // The root: a directory element and the version selected for it.
    void set_root(uint32_t elem, uint32_t ver);
    uint32_t root_elem() const { return root_elem_; }
    uint32_t root_ver() const { return root_ver_; }
    // A directory element with one version, named in parent (0: the root
    // itself); returns the version.
    uint32_t make_dir(uint32_t parent, const char *name);
    // A file element with one version named in dir; returns the version.
    uint32_t make_file(uint32_t dir, const char *name);

    // Names of a directory version: cookies count up from 3 unless given.
    void add_name(uint32_t dir, const char *name, uint32_t dbid, uint32_t cookie = 0);
    void remove_name(uint32_t dir, const char *name);
    const std::vector<FakeName> &names(uint32_t dir);

    // Scripted failures by call name ("metadata", "lookup_obj", "bindroot",
    // "readdir_obj", "invalidate_name", "obj_oid_to_dbid",
    // "elem_oid_to_dbid", "version_lookup", "version_vstat",
    // "elem_co_ver_oid", "obj_oid_to_dbid_mtype", "view_inval_obj",
    // "view_inval_name", "getcleartext"): the next count calls answer status.
    void fail(const std::string &call, int status, int count = 1);
    // Calls made, by call name (invalidate_obj counted too).
    int calls(const std::string &call) const;
    void clear_calls(); // also forgets the recorded invalidations and fetches

    // The checked-out version oid elem_co_ver_oid gives for an element (an
    // element without one answers 20002).
    void set_co_ver_oid(uint32_t elem, const tbs_oid_t &oid);

    // What view_inval_obj and view_inval_name were asked, in call order
    // (view_inval_obj records oid and kind, view_inval_name the directory's
    // oid in oid and the name; kind is -1 for a name).
    struct Inval {
        bool is_name = false;
        tbs_uuid_t vob{};
        tbs_oid_t oid{};
        std::string name;
        int kind = -1;
        bool caches = false, driver = false, database = false;
        bool has_ioctl = false;
    };
    const std::vector<Inval> &invals() const { return invals_; }

    // getcleartext's answer for a version: by default "c/<dbid in hex>-lf"
    // (any dbid the fake holds; others 20002); a set path may be any length.
    void set_cleartext(uint32_t ver_dbid, const std::string &rel_path);
    struct Fetch {
        uint32_t ver_dbid = 0;
        std::string cache_dir;
    };
    const std::vector<Fetch> &fetches() const { return fetches_; }

private:
    tbs_uuid_t uuid_{};
    uint32_t next_dbid_ = 0x100, next_oid_ = 0x1000;
    uint32_t root_elem_ = 0, root_ver_ = 0;
    std::map<uint32_t, FakeObj> objs_;
    std::map<std::string, uint32_t> oid_index_; // oid bytes -> dbid
    std::map<uint32_t, std::vector<FakeName>> dirs_;
    std::map<uint32_t, std::map<std::string, uint32_t>> name_index_; // dir -> name -> dbid
    std::map<std::string, std::pair<int, int>> fails_; // status, count
    std::map<std::string, int> calls_;
    std::map<uint32_t, tbs_oid_t> co_ver_oids_;     // element -> checked-out version
    std::map<uint32_t, std::string> cleartexts_;    // version -> relative path
    std::vector<Inval> invals_;
    std::vector<Fetch> fetches_;
    friend struct FakeVobAccess;
};

} // namespace nstest

#endif
