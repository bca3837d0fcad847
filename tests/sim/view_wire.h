// The driver's side of the view protocol's wire forms, written from the wire
// rules alone so that tests can check the agent's codecs against it: an
// encoder for every request and reply shape, and decoders for replies.
//
// XDR: big-endian 4-byte units; strings and opaque data padded to 4 bytes.
// A uuid goes as four words (time_low; time_hi_and_version << 16 | time_mid;
// clock_seq_hi, clock_seq_low, node 0, node 1; node 2-5). A time is seconds,
// then microseconds. A pathname (Path) is a string of at most 1023 bytes, or
// the length word 0xFFFFFFFF for none. An identity (Sid) is its length word,
// then (unless the length is 0) its kind and length - 2 data bytes, padded.
#ifndef KORVID_SIM_VIEW_WIRE_H
#define KORVID_SIM_VIEW_WIRE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvid_sim {
namespace view_wire {

struct Uuid {
    uint32_t time_low = 0;
    uint16_t time_mid = 0;
    uint16_t time_hi_and_version = 0;
    uint8_t clock_seq_hi_and_reserved = 0;
    uint8_t clock_seq_low = 0;
    uint8_t node[6] = {0, 0, 0, 0, 0, 0};
};

struct Time {
    int32_t sec = 0;
    int32_t usec = 0;
};

struct Sid {
    uint32_t length = 2; // bytes in use with the two header bytes; 0: none
    int32_t kind = 0;    // 0 nobody, 1 don't care, 2 UNIX, 3 NT
    std::string data;    // length - 2 bytes (shorter: zero-filled)
};
Sid sid_dontcare();
Sid sid_unix(uint32_t id, bool group);

// Stored attributes; the size goes low word first.
struct Fstat {
    uint32_t type = 0, mode = 0, nlink = 0, spare = 0;
    Sid usid, gsid;
    int64_t size = 0;
    uint32_t ino = 0;
    Time xtime, atime, mtime, ctime;
};

struct Vstat {
    Fstat fstat;
    int32_t mtype = 0;
    Uuid elem, obj;
    Time time1;
    Uuid third;
    Time time2;
};

struct Fhandle {
    Uuid vob;
    uint32_t dbid = 0, elem_dbid = 0, gen = 0, flags = 0, reserved = 0;
};

// Encoded with the don't-care identity in place of the owner unless mask
// has 0x4, and of the group unless it has 0x8.
struct SetAttr {
    uint32_t mask = 0, type = 0, mode = 0;
    Sid usid, gsid;
    uint64_t size = 0; // low word first
    Time time1, time2;
};

struct ReqHeader {
    int32_t value = 0;
    uint32_t xid = 0;
    Uuid view;
    uint32_t build_session = 0, build_gen = 0;
};

struct DirMod {
    Vstat vstat;
    bool current = false;
};

using Path = std::optional<std::string>;

struct DirEntry {
    std::string name;
    uint32_t fileid = 0;
    int32_t cookie = 0;
};

struct DirEntryExt {
    std::string name;
    uint32_t fileid = 0;
    int32_t cookie = 0;
    uint32_t w1 = 0, w2 = 0;
    Uuid u1;
    int32_t e1 = 0;
    Uuid u2;
    int32_t e2 = 0;
};

// An entry of an access-control list fragment: kind, two optional strings
// (the first sent only for kind 3, the second only for kind 7), identity,
// permission set.
struct AclEntry {
    int32_t kind = 0;
    std::optional<std::string> s1, s2;
    Sid sid;
    uint32_t perms = 0;
};

// Builds a byte string unit by unit.
class Writer {
public:
    Writer &u32(uint32_t v);
    Writer &i32(int32_t v);
    Writer &boolean(bool v);
    Writer &opaque(const std::string &bytes); // padded, no length word
    Writer &string(const std::string &s);     // length word, bytes, padding
    Writer &path(const Path &p);
    Writer &uuid(const Uuid &u);
    Writer &time(const Time &t);
    Writer &sid(const Sid &s);
    Writer &fstat(const Fstat &f);
    Writer &vstat(const Vstat &v);
    Writer &fhandle(const Fhandle &f);
    Writer &set_attr(const SetAttr &a);
    Writer &req_header(const ReqHeader &h);
    Writer &reply_header(uint32_t xid, int32_t status);
    Writer &dir_mod(const DirMod &d);
    const std::string &bytes() const { return b_; }

private:
    std::string b_;
};

// Requests: the request header, then the body.
std::string null_req(const ReqHeader &h);
std::string dir_req(const ReqHeader &h, const Fhandle &dir, const std::string &name, const Time &t);
std::string replica_root_req(const ReqHeader &h, const Uuid &vob, const Uuid &replica, const std::string &name,
                             const std::string &path, int32_t opt, const Path &pname);
std::string lookup_req(const ReqHeader &h, const Fhandle &dir, const std::string &name, int32_t opt,
                       const Path &pname);
std::string getattr_req(const ReqHeader &h, const Fhandle &f);
std::string setattr_req(const ReqHeader &h, const Fhandle &f, const SetAttr &a);
std::string readlink_req(const ReqHeader &h, const Fhandle &f, uint32_t room);
std::string create_req(const ReqHeader &h, const Fhandle &dir, const std::string &name, const SetAttr &a,
                       uint32_t room, const Time &t);
std::string link_req(const ReqHeader &h, const Fhandle &f, const Fhandle &dir, const std::string &name,
                     const Time &t);
std::string rename_req(const ReqHeader &h, const Fhandle &from, const std::string &from_name, const Fhandle &to,
                       const std::string &to_name, const Time &t);
std::string symlink_req(const ReqHeader &h, const Fhandle &dir, const std::string &name, const Path &text,
                        const SetAttr &a, const Time &t);
std::string mkdir_req(const ReqHeader &h, const Fhandle &dir, const std::string &name, const SetAttr &a,
                      const Time &t);
std::string readdir_req(const ReqHeader &h, const Fhandle &dir, uint32_t cookie, uint32_t max_size);
std::string readdir_ext_req(const ReqHeader &h, const Fhandle &dir, uint32_t cookie, const std::string &name,
                            uint32_t w1, uint32_t w2);
std::string invalidate_req(const ReqHeader &h, int32_t kind, const Uuid &u1, const Uuid &u2,
                           const std::string &name);
std::string change_mtype_req(const ReqHeader &h, const Fhandle &f, int32_t mtype);
std::string change_oid_req(const ReqHeader &h, const Fhandle &f, int32_t value);
std::string gpath_req(const ReqHeader &h, const Fhandle &f, int32_t v, uint32_t room1, uint32_t room2);
std::string getprop_req(const ReqHeader &h, int32_t prop);
std::string eacl_rolemap_req(const ReqHeader &h, const Uuid &u1, const Uuid &u2, const Time &t, uint32_t v);

// Replies: the reply header, then the body (fields "on success" only with
// status 0).
std::string null_reply(uint32_t xid, int32_t status);
std::string dir_reply(uint32_t xid, int32_t status, const Vstat &v);
std::string dir_mod_reply(uint32_t xid, int32_t status, const Vstat &v, bool current);
std::string root_reply(uint32_t xid, int32_t status, const Vstat &v, const Fhandle &f, bool b);
// The name-state word goes whatever the status.
std::string lookup_reply(uint32_t xid, int32_t status, uint32_t name_state, const Fhandle &f, const Vstat &v,
                         uint32_t w, bool b, const Time &t);
// Status 1063 carries w alone.
std::string getattr_reply(uint32_t xid, int32_t status, const Vstat &v, uint32_t w, const Fhandle &f,
                          const Time &t, bool b);
std::string readlink_reply(uint32_t xid, int32_t status, uint32_t w, const Path &text);
std::string create_reply(uint32_t xid, int32_t status, const Fhandle &f, const Vstat &v, const DirMod &d,
                         uint32_t w, const Path &text);
std::string symlink_reply(uint32_t xid, int32_t status, const Fhandle &f, const Vstat &v, const DirMod &d);
std::string readdir_reply(uint32_t xid, int32_t status, const std::vector<DirEntry> &entries, bool eof);
std::string readdir_ext_reply(uint32_t xid, int32_t status, const std::vector<DirEntryExt> &entries, bool eof);
std::string cltxt_reply(uint32_t xid, int32_t status, uint32_t w, const Path &text, bool b);
std::string gpath_reply(uint32_t xid, int32_t status, uint32_t w1, const Path &p1, uint32_t w2, const Path &p2);
// The word goes whatever the status.
std::string getprop_reply(uint32_t xid, int32_t status, uint32_t w);
// acl null: the fragment is the "no list" flag alone; otherwise count, total
// and the entries.
std::string eacl_rolemap_reply(uint32_t xid, int32_t status, const std::vector<AclEntry> *acl, uint32_t total,
                               const Time &t1, uint32_t w, const Time &t2, const Uuid &u);

// Reads units from a byte string; every read fails (returns false, and
// so does every later one) once the bytes run out or a bound is broken.
class Reader {
public:
    explicit Reader(const std::string &bytes) : b_(bytes) {}
    bool u32(uint32_t *v);
    bool i32(int32_t *v);
    bool boolean(bool *v);
    bool opaque(size_t n, std::string *out);
    bool string(std::string *s, uint32_t max = 0xFFFFFFFFu);
    bool path(Path *p);
    bool uuid(Uuid *u);
    bool time(Time *t);
    bool sid(Sid *s); // length above 34 or 1: fails
    bool fstat(Fstat *f);
    bool vstat(Vstat *v);
    bool fhandle(Fhandle *f);
    bool set_attr(SetAttr *a);
    bool req_header(ReqHeader *h);
    bool reply_header(uint32_t *xid, int32_t *status);
    bool dir_mod(DirMod *d);
    bool ok() const { return ok_; }
    bool at_end() const { return ok_ && pos_ == b_.size(); }
    size_t pos() const { return pos_; }

private:
    bool take(size_t n, const char **p);
    std::string b_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// Reply decoders: true when the bytes are exactly one reply of the shape.
struct GetattrReply {
    uint32_t xid = 0;
    int32_t status = 0;
    Vstat vstat;
    uint32_t w = 0;
    Fhandle fh;
    Time t;
    bool b = false;
};
bool decode_getattr_reply(const std::string &bytes, GetattrReply *r);

struct LookupReply {
    uint32_t xid = 0;
    int32_t status = 0;
    uint32_t name_state = 0;
    Fhandle fh;
    Vstat vstat;
    uint32_t w = 0;
    bool b = false;
    Time t;
};
bool decode_lookup_reply(const std::string &bytes, LookupReply *r);

struct RootReply {
    uint32_t xid = 0;
    int32_t status = 0;
    Vstat vstat;
    Fhandle fh;
    bool b = false;
};
bool decode_root_reply(const std::string &bytes, RootReply *r);

// dir_reply (has_current false) and dir_mod_reply (true).
struct DirReply {
    uint32_t xid = 0;
    int32_t status = 0;
    Vstat vstat;
    bool current = false;
};
bool decode_dir_reply(const std::string &bytes, bool has_current, DirReply *r);

struct ReaddirReply {
    uint32_t xid = 0;
    int32_t status = 0;
    std::vector<DirEntry> entries;
    bool eof = false;
};
bool decode_readdir_reply(const std::string &bytes, ReaddirReply *r);

// Hex of bytes ("00ff..") and back (blanks ignored), for golden strings.
std::string hex(const std::string &bytes);
std::string unhex(const std::string &text);

} // namespace view_wire
} // namespace korvid_sim

#endif
