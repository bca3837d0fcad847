// The fake VOB: one installed at a time, reached through a static table of
// ns_sync entries that forward to it.
#include "ns_fake_vob.h"

#include <cstdio>
#include <cstring>

#include <algorithm>

#include <gtest/gtest.h>

#include "ks/credutl.h"
#include "tbs/tbs_fstat.h"

namespace nstest {

namespace {

// Returned both when no installed fake matches the VOB and when an id, oid or name is not found,
// so the status alone does not tell a caller which happened.
const int kAbsent = 20002;

// Not an owning pointer. The destructor runs uninstall(), so it does not outlive the fake it
// points to.
FakeVob *g_installed = nullptr;

// Types 2 and 3 are what make_dir gives a directory's element and version. Types 5 and 6, used by
// make_file, fall to the default and become regular files.
uint32_t ftype_of(vob_mtype_t m)
{
    switch (m) {
    case 2:
    case 3:
        return TBS_FTYPE_DIR;
    case 7:
        return TBS_FTYPE_LNK;
    default:
        return TBS_FTYPE_REG;
    }
}

// The length is passed explicitly because an oid may hold zero bytes, which would cut a C string
// short. Two keys are equal exactly when all the oid's bytes are equal.
std::string oid_key(const tbs_oid_t *oid) { return std::string(reinterpret_cast<const char *>(oid), sizeof *oid); }

} // namespace

tbs_oid_t test_oid(uint32_t n)
{
    tbs_oid_t o;
    // Every byte is cleared first, since oids are compared and indexed here by their raw bytes.
    std::memset(&o, 0, sizeof o);
    o.time_low = n;
    // The fixed nonzero byte keeps even test_oid(0) from being all zero bytes.
    o.node[0] = 0x6B;
    return o;
}

// Size and times are fixed, so tests can compare against known values. The inode number stays 0
// until the caller sets it, as the add_ methods do with the object's id.
tbs_fstat_db_t test_attrs(uint32_t type, uint32_t mode)
{
    tbs_fstat_db_t f{};
    f.type = type;
    f.mode = mode;
    f.nlink = 1;
    f.usid = CREDUTL_SID_DONTCARE;
    f.gsid = CREDUTL_SID_DONTCARE;
    f.size = 100;
    f.mtime = {2000, 0};
    f.ctime = {2000, 0};
    f.atime = {2000, 0};
    return f;
}

// The ns_sync entries, with access to the installed fake's state.
struct FakeVobAccess {
    // Each table entry starts here. A call for any VOB other than the installed one gets null, so
    // code under test that passes the wrong uuid sees a failure and leaves the counters untouched.
    static FakeVob *fake_for(const tbs_uuid_t *vob)
    {
        FakeVob *f = g_installed;
        if (f == nullptr || vob == nullptr || std::memcmp(vob, &f->uuid_, sizeof *vob) != 0) return nullptr;
        return f;
    }
    // Counts the call; a scripted failure's status, else 0.
    static int enter(FakeVob *f, const char *call)
    {
        // Counted before the script is consulted, so calls that are made to fail are included in
        // calls().
        f->calls_[call]++;
        auto it = f->fails_.find(call);
        if (it == f->fails_.end() || it->second.second <= 0) return 0;
        int status = it->second.first;
        // After fail("metadata", 5, 2), the first call returns 5 and leaves a count of 1, the
        // second returns 5 and erases the entry, and the third returns 0. The status is read
        // beforehand because erasing invalidates the iterator.
        if (--it->second.second == 0) f->fails_.erase(it);
        return status;
    }
    static const FakeObj *find(FakeVob *f, uint32_t dbid)
    {
        auto it = f->objs_.find(dbid);
        return it == f->objs_.end() ? nullptr : &it->second;
    }
    static const FakeObj *find_oid(FakeVob *f, const tbs_oid_t *oid)
    {
        if (oid == nullptr) return nullptr;
        auto it = f->oid_index_.find(oid_key(oid));
        if (it == f->oid_index_.end()) return nullptr;
        const FakeObj *o = find(f, it->second);
        // A test may have given the object another oid through obj().
        return o != nullptr && std::memcmp(&o->oid, oid, sizeof *oid) == 0 ? o : nullptr;
    }
    // A null out is accepted, so the entries can pass on their caller's optional pointer
    // unchecked.
    static void fill(FakeVob *f, const FakeObj &o, tarn_vstat_t *out)
    {
        if (out == nullptr) return;
        std::memset(out, 0, sizeof *out);
        out->vstat.fstat = o.fstat;
        out->vstat.mtype = o.mtype;
        // Only a version has a separate element to report. An element carries its own id here and
        // a link carries 0, so for both the element oid keeps the zero bytes from the memset.
        const FakeObj *e = o.elem_dbid != 0 && o.elem_dbid != o.dbid ? find(f, o.elem_dbid) : nullptr;
        if (e != nullptr) out->vstat.elem_oid = e->oid;
        out->vstat.obj_oid = o.oid;
        out->checked_out = o.checked_out ? 1 : 0;
        // Copies at most one byte less than the buffer, so the memset above supplies the
        // terminator. Longer link text is cut.
        std::strncpy(out->text, o.link_text.c_str(), sizeof out->text - 1);
    }

    // dbid is only read, although it is passed by pointer; a null one is answered like an unknown
    // id. For a link, elem_dbid comes back as 0.
    static int metadata(const tbs_uuid_t *vob, uint32_t *dbid, uint32_t *elem_dbid, tarn_vstat_t *out)
    {
        FakeVob *f = fake_for(vob);
        if (f == nullptr) return kAbsent;
        if (int s = enter(f, "metadata")) return s;
        const FakeObj *o = dbid != nullptr ? find(f, *dbid) : nullptr;
        if (o == nullptr) return kAbsent;
        if (elem_dbid != nullptr) *elem_dbid = o->elem_dbid;
        fill(f, *o, out);
        return 0;
    }
    static int lookup_obj(const tbs_uuid_t *vob, uint32_t *dir_dbid, uint32_t * /*dir_elem_dbid*/, const char *name,
                          uint32_t *elem_dbid, uint32_t *obj_dbid, tarn_vstat_t *out)
    {
        FakeVob *f = fake_for(vob);
        if (f == nullptr) return kAbsent;
        if (int s = enter(f, "lookup_obj")) return s;
        if (dir_dbid == nullptr || name == nullptr) return kAbsent;
        auto d = f->name_index_.find(*dir_dbid);
        if (d == f->name_index_.end()) return kAbsent;
        auto n = d->second.find(name);
        if (n == d->second.end()) return kAbsent;
        // The index can still hold a name whose object is gone, because remove_obj leaves the
        // names that point at it. Such a name is answered as absent.
        const FakeObj *o = find(f, n->second);
        if (o == nullptr) return kAbsent;
        if (elem_dbid != nullptr) *elem_dbid = o->elem_dbid;
        if (obj_dbid != nullptr) *obj_dbid = o->dbid;
        fill(f, *o, out);
        return 0;
    }
    // The attributes filled in are those of the root's version, not of its element. Fails until a
    // root has been set, by set_root or by make_dir with parent 0.
    static int bindroot(const tbs_uuid_t *vob, uint32_t *elem_dbid, uint32_t *root_dbid, tarn_vstat_t *out)
    {
        FakeVob *f = fake_for(vob);
        if (f == nullptr) return kAbsent;
        if (int s = enter(f, "bindroot")) return s;
        const FakeObj *o = find(f, f->root_ver_);
        if (o == nullptr) return kAbsent;
        if (elem_dbid != nullptr) *elem_dbid = f->root_elem_;
        if (root_dbid != nullptr) *root_dbid = f->root_ver_;
        fill(f, *o, out);
        return 0;
    }
    static int readdir_obj(const tbs_uuid_t *vob, uint32_t *dir_dbid, std::vector<ns_sync_dirent> *out)
    {
        FakeVob *f = fake_for(vob);
        if (f == nullptr) return kAbsent;
        if (int s = enter(f, "readdir_obj")) return s;
        if (dir_dbid == nullptr || find(f, *dir_dbid) == nullptr) return kAbsent;
        if (out == nullptr) return 0;
        // Cleared only after the checks, so a failed call leaves the caller's vector as it was.
        out->clear();
        auto d = f->dirs_.find(*dir_dbid);
        // An existing object without a listing, such as a file, gives an empty result and success
        // rather than an error.
        if (d == f->dirs_.end()) return 0;
        // add_name keeps the listing sorted, so entries come out in ascending cookie order.
        for (const FakeName &n : d->second) out->push_back(ns_sync_dirent{n.dbid, n.cookie, n.name});
        return 0;
    }
    // Returns nothing, so it has no status to script. It bumps the counter directly instead of
    // going through enter(), and a failure set for this name has no effect.
    static void invalidate_obj(const tbs_uuid_t *vob, const tbs_oid_t * /*oid*/)
    {
        FakeVob *f = fake_for(vob);
        if (f != nullptr) f->calls_["invalidate_obj"]++;
    }
    static int invalidate_name(const tbs_uuid_t *vob, const tbs_oid_t * /*dir_oid*/, const char * /*name*/)
    {
        FakeVob *f = fake_for(vob);
        if (f == nullptr) return kAbsent;
        return enter(f, "invalidate_name");
    }
    static int obj_oid_to_dbid(const tbs_uuid_t *vob, const tbs_oid_t *oid, uint32_t *dbid)
    {
        FakeVob *f = fake_for(vob);
        if (f == nullptr) return kAbsent;
        if (int s = enter(f, "obj_oid_to_dbid")) return s;
        const FakeObj *o = find_oid(f, oid);
        if (o == nullptr) return kAbsent;
        if (dbid != nullptr) *dbid = o->dbid;
        return 0;
    }
    static int elem_oid_to_dbid(const tbs_uuid_t *vob, const tbs_oid_t *oid, uint32_t *dbid)
    {
        FakeVob *f = fake_for(vob);
        if (f == nullptr) return kAbsent;
        if (int s = enter(f, "elem_oid_to_dbid")) return s;
        // As the view database answers: the null oid is no element (id 0);
        // an oid of anything but an element is refused.
        if (oid != nullptr && tbs_oid_eq(oid, &TBS_OID_NULL)) {
            if (dbid != nullptr) *dbid = 0;
            return 0;
        }
        const FakeObj *o = find_oid(f, oid);
        // An element is recognised by holding its own id in elem_dbid. If add_elem returns 7 and
        // add_version(7, ...) returns 8, object 7 passes, while object 8, whose elem_dbid is 7, is
        // refused. Links, with 0, are refused too.
        if (o == nullptr || o->elem_dbid != o->dbid) return kAbsent;
        if (dbid != nullptr) *dbid = o->dbid;
        return 0;
    }

    // Takes the directory id by value and does not check that the object exists: an unknown
    // directory gives the same 1002 as an unknown name. A VOB that is not installed still gives
    // kAbsent.
    static int version_lookup(const tbs_uuid_t *vob, uint32_t dir_dbid, const char *name, uint32_t *dbid,
                              vob_mtype_t *mtype)
    {
        FakeVob *f = fake_for(vob);
        if (f == nullptr) return kAbsent;
        if (int s = enter(f, "version_lookup")) return s;
        // The view database's answers: 1002 for a name it does not hold.
        if (name == nullptr) return 1002;
        auto d = f->name_index_.find(dir_dbid);
        if (d == f->name_index_.end()) return 1002;
        auto n = d->second.find(name);
        if (n == d->second.end()) return 1002;
        const FakeObj *o = find(f, n->second);
        if (o == nullptr) return 1002;
        if (dbid != nullptr) *dbid = o->dbid;
        if (mtype != nullptr) *mtype = o->mtype;
        return 0;
    }
    static int version_vstat(const tbs_uuid_t *vob, uint32_t dbid, tarn_vstat_t *out)
    {
        FakeVob *f = fake_for(vob);
        if (f == nullptr) return kAbsent;
        if (int s = enter(f, "version_vstat")) return s;
        const FakeObj *o = find(f, dbid);
        if (o == nullptr) return kAbsent;
        fill(f, *o, out);
        return 0;
    }
    static int elem_co_ver_oid(const tbs_uuid_t *vob, uint32_t elem_dbid, tbs_oid_t *out)
    {
        FakeVob *f = fake_for(vob);
        if (f == nullptr) return kAbsent;
        if (int s = enter(f, "elem_co_ver_oid")) return s;
        // Answers only from what set_co_ver_oid stored. An object's checked_out flag plays no
        // part, and the element itself need not exist.
        auto it = f->co_ver_oids_.find(elem_dbid);
        if (it == f->co_ver_oids_.end()) return kAbsent;
        if (out != nullptr) *out = it->second;
        return 0;
    }
    static int obj_oid_to_dbid_mtype(const tbs_uuid_t *vob, const tbs_oid_t *oid, uint32_t *dbid, vob_mtype_t *mtype)
    {
        FakeVob *f = fake_for(vob);
        if (f == nullptr) return kAbsent;
        if (int s = enter(f, "obj_oid_to_dbid_mtype")) return s;
        // The null oid succeeds with id 0 and type 0, so a caller has to look at the id as well as
        // the status.
        if (oid != nullptr && tbs_oid_eq(oid, &TBS_OID_NULL)) {
            if (dbid != nullptr) *dbid = 0;
            if (mtype != nullptr) *mtype = 0;
            return 0;
        }
        const FakeObj *o = find_oid(f, oid);
        if (o == nullptr) return kAbsent;
        if (dbid != nullptr) *dbid = o->dbid;
        if (mtype != nullptr) *mtype = o->mtype;
        return 0;
    }
    // Records the arguments before enter() runs, so a request that is scripted to fail still
    // appears in invals_.
    static int view_inval_obj(TNAgent_LYRA_Ioctl *ioctl, const tbs_uuid_t *vob, const tbs_oid_t *oid, int kind,
                              bool caches, bool driver, bool database)
    {
        FakeVob *f = fake_for(vob);
        if (f == nullptr) return kAbsent;
        FakeVob::Inval r;
        r.vob = *vob;
        if (oid != nullptr) r.oid = *oid;
        r.kind = kind;
        r.caches = caches;
        r.driver = driver;
        r.database = database;
        // Only the presence of the ioctl object is noted; the fake makes no call on it.
        r.has_ioctl = ioctl != nullptr;
        f->invals_.push_back(r);
        return enter(f, "view_inval_obj");
    }
    // Shares invals_ with view_inval_obj, so the list shows the order of both sorts of request;
    // is_name tells them apart. Here oid holds the directory's oid.
    static int view_inval_name(TNAgent_LYRA_Ioctl *ioctl, const tbs_uuid_t *vob, const tbs_oid_t *dir_oid,
                               const char *name, bool caches, bool driver, bool database)
    {
        FakeVob *f = fake_for(vob);
        if (f == nullptr) return kAbsent;
        FakeVob::Inval r;
        r.is_name = true;
        r.vob = *vob;
        if (dir_oid != nullptr) r.oid = *dir_oid;
        if (name != nullptr) r.name = name;
        r.caches = caches;
        r.driver = driver;
        r.database = database;
        r.has_ioctl = ioctl != nullptr;
        f->invals_.push_back(r);
        return enter(f, "view_inval_name");
    }
    static int getcleartext(const tbs_uuid_t *vob, uint32_t ver_dbid, const char *cache_dir, std::string *rel_path)
    {
        FakeVob *f = fake_for(vob);
        if (f == nullptr) return kAbsent;
        FakeVob::Fetch r;
        r.ver_dbid = ver_dbid;
        if (cache_dir != nullptr) r.cache_dir = cache_dir;
        // Recorded ahead of the scripted failure and the existence check, so failed fetches are
        // listed too.
        f->fetches_.push_back(r);
        if (int s = enter(f, "getcleartext")) return s;
        std::string path;
        auto it = f->cleartexts_.find(ver_dbid);
        // A path set by set_cleartext wins, even for a version id that has no object.
        if (it != f->cleartexts_.end()) {
            path = it->second;
        } else {
            if (find(f, ver_dbid) == nullptr) return kAbsent;
            char buf[32];
            // The id is written in hex: version 26 gives "c/1a-lf". No file is created, only the
            // relative path is produced. The longest result, with eight hex digits, is 13
            // characters and fits the buffer.
            std::snprintf(buf, sizeof buf, "c/%x-lf", static_cast<unsigned>(ver_dbid));
            path = buf;
        }
        if (rel_path != nullptr) *rel_path = path;
        return 0;
    }

    static const ns_sync_ops table;
};

// The initialisers are positional and must follow the member order of ns_sync_ops. Some entries
// share a signature, such as obj_oid_to_dbid and elem_oid_to_dbid, so swapping them would compile
// without complaint. The table is static and so does not depend on the lifetime of any one fake.
const ns_sync_ops FakeVobAccess::table = {
    &FakeVobAccess::metadata,        &FakeVobAccess::lookup_obj,      &FakeVobAccess::bindroot,
    &FakeVobAccess::readdir_obj,     &FakeVobAccess::invalidate_obj,  &FakeVobAccess::invalidate_name,
    &FakeVobAccess::obj_oid_to_dbid, &FakeVobAccess::elem_oid_to_dbid, &FakeVobAccess::version_lookup,
    &FakeVobAccess::version_vstat,   &FakeVobAccess::elem_co_ver_oid, &FakeVobAccess::obj_oid_to_dbid_mtype,
    &FakeVobAccess::view_inval_obj,  &FakeVobAccess::view_inval_name, &FakeVobAccess::getcleartext,
};

FakeVob::FakeVob(uint32_t uuid_word)
{
    // fake_for compares the whole uuid, so the bytes outside time_low need a known value as well.
    std::memset(&uuid_, 0, sizeof uuid_);
    uuid_.time_low = uuid_word;
}

FakeVob::~FakeVob() { uninstall(); }

// Replaces any fake installed earlier without telling it; the earlier one's uninstall() then does
// nothing.
void FakeVob::install()
{
    g_installed = this;
    ns_sync_install(&FakeVobAccess::table);
}

void FakeVob::uninstall()
{
    // Lets fakes overlap: if A is installed, then B, destroying A leaves B in service.
    if (g_installed != this) return;
    ns_sync_install(nullptr);
    g_installed = nullptr;
}

uint32_t FakeVob::add_elem(vob_mtype_t mtype)
{
    FakeObj o;
    o.dbid = next_dbid_++;
    o.oid = test_oid(next_oid_++);
    o.mtype = mtype;
    // Pointing at itself is what marks the object as an element for elem_oid_to_dbid and fill.
    o.elem_dbid = o.dbid;
    o.fstat = test_attrs(ftype_of(mtype), ftype_of(mtype) == TBS_FTYPE_DIR ? 0755 : 0644);
    o.fstat.ino = o.dbid;
    oid_index_[oid_key(&o.oid)] = o.dbid;
    objs_[o.dbid] = o;
    return o.dbid;
}

// Creates the object only; it cannot be found by name until add_name is called. The element id is
// not checked, and if no such object exists, fill leaves the element oid zeroed.
uint32_t FakeVob::add_version(uint32_t elem, vob_mtype_t mtype)
{
    FakeObj o;
    o.dbid = next_dbid_++;
    o.oid = test_oid(next_oid_++);
    o.mtype = mtype;
    o.elem_dbid = elem;
    o.fstat = test_attrs(ftype_of(mtype), ftype_of(mtype) == TBS_FTYPE_DIR ? 0755 : 0644);
    o.fstat.ino = o.dbid;
    oid_index_[oid_key(&o.oid)] = o.dbid;
    objs_[o.dbid] = o;
    return o.dbid;
}

uint32_t FakeVob::add_link(const char *text)
{
    FakeObj o;
    o.dbid = next_dbid_++;
    o.oid = test_oid(next_oid_++);
    o.mtype = 7;
    // A link has no element, and 0 says so to fill and elem_oid_to_dbid.
    o.elem_dbid = 0;
    o.fstat = test_attrs(TBS_FTYPE_LNK, 0777);
    o.fstat.ino = o.dbid;
    // The size is the length of the text without its terminator, so "../a" gives 4.
    o.fstat.size = static_cast<int64_t>(std::strlen(text));
    o.link_text = text;
    oid_index_[oid_key(&o.oid)] = o.dbid;
    objs_[o.dbid] = o;
    return o.dbid;
}

// Returns the stored object itself, so tests can change its fields in place.
FakeObj &FakeVob::obj(uint32_t dbid)
{
    auto it = objs_.find(dbid);
    if (it == objs_.end()) {
        ADD_FAILURE() << "fake VOB has no object " << dbid;
        static FakeObj none;
        // ADD_FAILURE does not stop the test, so a reference must still be returned. The shared
        // dummy is reset on each miss so that writes through an earlier one do not show up later.
        none = FakeObj();
        return none;
    }
    return it->second;
}

bool FakeVob::has(uint32_t dbid) const { return objs_.count(dbid) != 0; }

void FakeVob::remove_obj(uint32_t dbid)
{
    auto it = objs_.find(dbid);
    // Has to come before the erase below, because the key is built from the object's own oid.
    if (it != objs_.end()) oid_index_.erase(oid_key(&it->second.oid));
    objs_.erase(dbid);
    // Drops the object's own listing. Entries for it in other directories stay, so readdir_obj
    // still lists them while lookup_obj reports them absent.
    dirs_.erase(dbid);
    name_index_.erase(dbid);
    if (root_ver_ == dbid) root_ver_ = 0;
    if (root_elem_ == dbid) root_elem_ = 0;
}

void FakeVob::set_root(uint32_t elem, uint32_t ver)
{
    root_elem_ = elem;
    root_ver_ = ver;
}

// Returns the version's id, not the element's, and listings are keyed by that id. With parent 0
// the new directory becomes the root and name is not used.
uint32_t FakeVob::make_dir(uint32_t parent, const char *name)
{
    uint32_t e = add_elem(2);
    uint32_t v = add_version(e, 3);
    dirs_[v]; // an empty listing
    if (parent == 0)
        set_root(e, v);
    else
        add_name(parent, name, v);
    return v;
}

uint32_t FakeVob::make_file(uint32_t dir, const char *name)
{
    // The element is created first because the version needs its id. Only the version is entered
    // in the directory.
    uint32_t e = add_elem(5);
    uint32_t v = add_version(e, 6);
    add_name(dir, name, v);
    return v;
}

void FakeVob::add_name(uint32_t dir, const char *name, uint32_t dbid, uint32_t cookie)
{
    std::vector<FakeName> &d = dirs_[dir];
    // Cookie 0 asks for the next free one. The first two names get 3 and 4; after an explicit 10,
    // the next gets 11. The list is sorted, so the last entry holds the highest cookie.
    if (cookie == 0) cookie = d.empty() ? 3 : d.back().cookie + 1;
    FakeName n;
    n.name = name;
    n.dbid = dbid;
    n.cookie = cookie;
    // upper_bound keeps the order ascending and puts an entry with an equal cookie after those
    // already there.
    auto at = std::upper_bound(d.begin(), d.end(), cookie,
                               [](uint32_t c, const FakeName &x) { return c < x.cookie; });
    d.insert(at, n);
    // Adding a name twice leaves both entries in the listing, while lookups by name find the
    // latest.
    name_index_[dir][name] = dbid;
}

void FakeVob::remove_name(uint32_t dir, const char *name)
{
    auto it = dirs_.find(dir);
    if (it == dirs_.end()) return;
    name_index_[dir].erase(name);
    std::vector<FakeName> &d = it->second;
    // Removes every entry with this name, duplicates included. The object it named stays.
    d.erase(std::remove_if(d.begin(), d.end(), [name](const FakeName &n) { return n.name == name; }), d.end());
}

// Asking for an unknown directory creates an empty listing for it, which is why the method is not
// const.
const std::vector<FakeName> &FakeVob::names(uint32_t dir) { return dirs_[dir]; }

// The call name must match the string its entry passes to enter(), such as "readdir_obj". A new
// script replaces the old one for that call, and a count of 0 or less disables it.
void FakeVob::fail(const std::string &call, int status, int count) { fails_[call] = {status, count}; }

int FakeVob::calls(const std::string &call) const
{
    auto it = calls_.find(call);
    return it == calls_.end() ? 0 : it->second;
}

// Resets only what was recorded. Objects, names and failures still waiting to fire are kept.
void FakeVob::clear_calls()
{
    calls_.clear();
    invals_.clear();
    fetches_.clear();
}

void FakeVob::set_co_ver_oid(uint32_t elem, const tbs_oid_t &oid) { co_ver_oids_[elem] = oid; }

void FakeVob::set_cleartext(uint32_t ver_dbid, const std::string &rel_path) { cleartexts_[ver_dbid] = rel_path; }

} // namespace nstest
