// The view protocol's wire forms from the driver's side: see view_wire.h.
#include "sim/view_wire.h"

#include <cctype>
#include <cstring>

namespace korvid_sim {
namespace view_wire {

namespace {

// Stands in the length word of a path that is absent. It cannot be mistaken for a real length,
// since Reader::path accepts at most 1023.
constexpr uint32_t kNoPath = 0xFFFFFFFFu;
// The one failure status whose Getattr reply still carries a word; getattr_reply and
// decode_getattr_reply must both treat it so.
constexpr int32_t kNoAccess = 1063;
// Counts 2 for the kind, so the data is at most 32 bytes.
constexpr uint32_t kSidMax = 34;

} // namespace

// Length 2 covers the kind alone, so no data follows: 8 bytes on the wire. set_attr sends it for
// an owner or group that is not being set.
Sid sid_dontcare()
{
    Sid s;
    s.length = 2;
    s.kind = 1;
    return s;
}

// Length 7 is 2 for the kind plus five data bytes: the id, high byte first, then 1 for a user or 2
// for a group. User 1000 gives 00 00 03 e8 01.
Sid sid_unix(uint32_t id, bool group)
{
    Sid s;
    s.length = 7;
    s.kind = 2;
    s.data = {static_cast<char>(id >> 24), static_cast<char>(id >> 16), static_cast<char>(id >> 8),
              static_cast<char>(id), static_cast<char>(group ? 2 : 1)};
    return s;
}

// --- Writer ---------------------------------------------------------------

Writer &Writer::u32(uint32_t v)
{
    // High byte first whatever the host's order: 0x01020304 becomes 01 02 03 04.
    for (int shift = 24; shift >= 0; shift -= 8)
        b_.push_back(static_cast<char>((v >> shift) & 0xff));
    return *this;
}

Writer &Writer::i32(int32_t v)
{
    return u32(static_cast<uint32_t>(v));
}

Writer &Writer::boolean(bool v)
{
    return u32(v ? 1 : 0);
}

// Writes no length; a caller whose reader needs one writes it first. Zero bytes fill up to a
// multiple of four, so 5 bytes take 8 and 8 bytes take 8. Every other item is a multiple of four
// as well, which keeps the stream aligned.
Writer &Writer::opaque(const std::string &bytes)
{
    b_ += bytes;
    b_.append((4 - bytes.size() % 4) % 4, '\0');
    return *this;
}

// The length is that of the text without padding: "src" becomes 00 00 00 03, then 73 72 63 00.
Writer &Writer::string(const std::string &s)
{
    u32(static_cast<uint32_t>(s.size()));
    return opaque(s);
}

// An absent path is the marker word alone, while an empty one is a length of 0, so the reader can
// tell them apart.
Writer &Writer::path(const Path &p)
{
    return p ? string(*p) : u32(kNoPath);
}

Writer &Writer::uuid(const Uuid &u)
{
    u32(u.time_low);
    // The high field goes in the upper half, ahead of time_mid: mid 0x1234 and high 0x5678 make
    // the word 0x56781234. Reader::uuid splits it the same way.
    u32(static_cast<uint32_t>(u.time_hi_and_version) << 16 | u.time_mid);
    // The last eight fields are single bytes written without padding; together they fill two
    // words, for 16 bytes in all.
    b_.push_back(static_cast<char>(u.clock_seq_hi_and_reserved));
    b_.push_back(static_cast<char>(u.clock_seq_low));
    for (uint8_t n : u.node)
        b_.push_back(static_cast<char>(n));
    return *this;
}

Writer &Writer::time(const Time &t)
{
    return i32(t.sec).i32(t.usec);
}

// The kind takes a full word on the wire although it counts as only 2 in the length. Length 7
// therefore takes 16 bytes: length, kind, five data bytes and three of padding.
Writer &Writer::sid(const Sid &s)
{
    u32(s.length);
    // A zero length stands alone, with no kind after it; Reader::sid stops at the same place.
    if (s.length == 0)
        return *this;
    i32(s.kind);
    std::string data = s.data;
    // Cuts or zero-fills the data to what the length announces, since a mismatch would shift
    // everything after it. The test keeps a length of 1 from wrapping round in the subtraction.
    data.resize(s.length >= 2 ? s.length - 2 : 0, '\0');
    return opaque(data);
}

Writer &Writer::fstat(const Fstat &f)
{
    u32(f.type).u32(f.mode).u32(f.nlink).u32(f.spare).sid(f.usid).sid(f.gsid);
    uint64_t size = static_cast<uint64_t>(f.size);
    // The low word of the size goes first, unlike the byte order inside a word: 0x100000002 is
    // sent as 2, then 1.
    u32(static_cast<uint32_t>(size)).u32(static_cast<uint32_t>(size >> 32));
    return u32(f.ino).time(f.xtime).time(f.atime).time(f.mtime).time(f.ctime);
}

Writer &Writer::vstat(const Vstat &v)
{
    // The two times are not neighbours, as the third uuid sits between them. Reader::vstat must
    // keep the same order.
    return fstat(v.fstat).i32(v.mtype).uuid(v.elem).uuid(v.obj).time(v.time1).uuid(v.third).time(v.time2);
}

// Always 36 bytes: a uuid and five words.
Writer &Writer::fhandle(const Fhandle &f)
{
    return uuid(f.vob).u32(f.dbid).u32(f.elem_dbid).u32(f.gen).u32(f.flags).u32(f.reserved);
}

// Every field is sent whatever the mask says, so the layout does not depend on which attributes
// are being set.
Writer &Writer::set_attr(const SetAttr &a)
{
    u32(a.mask).u32(a.type).u32(a.mode);
    // Bit 0x4 covers the owner and 0x8 the group. With the bit clear, the caller's value is
    // replaced by the don't-care sid.
    sid((a.mask & 0x4) ? a.usid : sid_dontcare());
    sid((a.mask & 0x8) ? a.gsid : sid_dontcare());
    u32(static_cast<uint32_t>(a.size)).u32(static_cast<uint32_t>(a.size >> 32));
    return time(a.time1).time(a.time2);
}

// 32 bytes, and the start of every request built below.
Writer &Writer::req_header(const ReqHeader &h)
{
    return i32(h.value).u32(h.xid).uuid(h.view).u32(h.build_session).u32(h.build_gen);
}

Writer &Writer::reply_header(uint32_t xid, int32_t status)
{
    return u32(xid).i32(status);
}

Writer &Writer::dir_mod(const DirMod &d)
{
    return vstat(d.vstat).boolean(d.current);
}

// --- Requests -------------------------------------------------------------

std::string null_req(const ReqHeader &h)
{
    // The chained calls work on one temporary Writer, which lives until the end of the statement,
    // after the result has been made.
    return Writer().req_header(h).bytes();
}

std::string dir_req(const ReqHeader &h, const Fhandle &dir, const std::string &name, const Time &t)
{
    return Writer().req_header(h).fhandle(dir).string(name).time(t).bytes();
}

std::string replica_root_req(const ReqHeader &h, const Uuid &vob, const Uuid &replica, const std::string &name,
                             const std::string &path, int32_t opt, const Path &pname)
{
    return Writer().req_header(h).uuid(vob).uuid(replica).string(name).string(path).i32(opt).path(pname).bytes();
}

std::string lookup_req(const ReqHeader &h, const Fhandle &dir, const std::string &name, int32_t opt,
                       const Path &pname)
{
    return Writer().req_header(h).fhandle(dir).string(name).i32(opt).path(pname).bytes();
}

std::string getattr_req(const ReqHeader &h, const Fhandle &f)
{
    return Writer().req_header(h).fhandle(f).bytes();
}

std::string setattr_req(const ReqHeader &h, const Fhandle &f, const SetAttr &a)
{
    return Writer().req_header(h).fhandle(f).set_attr(a).bytes();
}

// Walk::cleartext sends this same body under the Getcleartext number, so a change of layout here
// affects both requests.
std::string readlink_req(const ReqHeader &h, const Fhandle &f, uint32_t room)
{
    return Writer().req_header(h).fhandle(f).u32(room).bytes();
}

std::string create_req(const ReqHeader &h, const Fhandle &dir, const std::string &name, const SetAttr &a,
                       uint32_t room, const Time &t)
{
    return Writer().req_header(h).fhandle(dir).string(name).set_attr(a).u32(room).time(t).bytes();
}

std::string link_req(const ReqHeader &h, const Fhandle &f, const Fhandle &dir, const std::string &name,
                     const Time &t)
{
    return Writer().req_header(h).fhandle(f).fhandle(dir).string(name).time(t).bytes();
}

// Each handle is followed by its own name: source directory and name, then target directory and
// name.
std::string rename_req(const ReqHeader &h, const Fhandle &from, const std::string &from_name, const Fhandle &to,
                       const std::string &to_name, const Time &t)
{
    return Writer().req_header(h).fhandle(from).string(from_name).fhandle(to).string(to_name).time(t).bytes();
}

// The link text comes before the attributes. It is a Path, so it can also be sent as absent.
std::string symlink_req(const ReqHeader &h, const Fhandle &dir, const std::string &name, const Path &text,
                        const SetAttr &a, const Time &t)
{
    return Writer().req_header(h).fhandle(dir).string(name).path(text).set_attr(a).time(t).bytes();
}

std::string mkdir_req(const ReqHeader &h, const Fhandle &dir, const std::string &name, const SetAttr &a,
                      const Time &t)
{
    return Writer().req_header(h).fhandle(dir).string(name).set_attr(a).time(t).bytes();
}

// The cookie is that of the last entry already received, or 0 at the start. A fixed zero word
// stands between it and the size limit.
std::string readdir_req(const ReqHeader &h, const Fhandle &dir, uint32_t cookie, uint32_t max_size)
{
    return Writer().req_header(h).fhandle(dir).u32(cookie).i32(0).u32(max_size).bytes();
}

// Differs from readdir_req after the zero word: a name and two words take the place of the size
// limit.
std::string readdir_ext_req(const ReqHeader &h, const Fhandle &dir, uint32_t cookie, const std::string &name,
                            uint32_t w1, uint32_t w2)
{
    return Writer().req_header(h).fhandle(dir).u32(cookie).i32(0).string(name).u32(w1).u32(w2).bytes();
}

std::string invalidate_req(const ReqHeader &h, int32_t kind, const Uuid &u1, const Uuid &u2,
                           const std::string &name)
{
    return Writer().req_header(h).i32(kind).uuid(u1).uuid(u2).string(name).bytes();
}

std::string change_mtype_req(const ReqHeader &h, const Fhandle &f, int32_t mtype)
{
    return Writer().req_header(h).fhandle(f).i32(mtype).bytes();
}

// Shares the layout of change_mtype_req, a handle and one signed word, so a change there changes
// this request too.
std::string change_oid_req(const ReqHeader &h, const Fhandle &f, int32_t value)
{
    return change_mtype_req(h, f, value);
}

std::string gpath_req(const ReqHeader &h, const Fhandle &f, int32_t v, uint32_t room1, uint32_t room2)
{
    return Writer().req_header(h).fhandle(f).i32(v).u32(room1).u32(room2).bytes();
}

std::string getprop_req(const ReqHeader &h, int32_t prop)
{
    return Writer().req_header(h).i32(prop).bytes();
}

std::string eacl_rolemap_req(const ReqHeader &h, const Uuid &u1, const Uuid &u2, const Time &t, uint32_t v)
{
    return Writer().req_header(h).uuid(u1).uuid(u2).time(t).u32(v).bytes();
}

// --- Replies --------------------------------------------------------------

std::string null_reply(uint32_t xid, int32_t status)
{
    return Writer().reply_header(xid, status).bytes();
}

// The attributes follow only a zero status; a failure is the 8-byte header alone. Most replies
// below keep this rule, and their decoders choose what to read by the same test.
std::string dir_reply(uint32_t xid, int32_t status, const Vstat &v)
{
    Writer w;
    w.reply_header(xid, status);
    if (status == 0)
        w.vstat(v);
    return w.bytes();
}

// Adds the boolean that decode_dir_reply reads when has_current is set. The bytes do not say which
// form they are, so the decoder's caller has to know.
std::string dir_mod_reply(uint32_t xid, int32_t status, const Vstat &v, bool current)
{
    Writer w;
    w.reply_header(xid, status);
    if (status == 0)
        w.vstat(v).boolean(current);
    return w.bytes();
}

// Attributes come before the handle here, the reverse of lookup_reply.
std::string root_reply(uint32_t xid, int32_t status, const Vstat &v, const Fhandle &f, bool b)
{
    Writer w;
    w.reply_header(xid, status);
    if (status == 0)
        w.vstat(v).fhandle(f).boolean(b);
    return w.bytes();
}

// name_state is written before the status test, so a failed Lookup carries it too, making 12
// bytes.
std::string lookup_reply(uint32_t xid, int32_t status, uint32_t name_state, const Fhandle &f, const Vstat &v,
                         uint32_t word, bool b, const Time &t)
{
    Writer w;
    w.reply_header(xid, status).u32(name_state);
    if (status == 0)
        w.fhandle(f).vstat(v).u32(word).boolean(b).time(t);
    return w.bytes();
}

// Has three shapes: the full body for status 0, one extra word for kNoAccess, and the header alone
// for any other status.
std::string getattr_reply(uint32_t xid, int32_t status, const Vstat &v, uint32_t word, const Fhandle &f,
                          const Time &t, bool b)
{
    Writer w;
    w.reply_header(xid, status);
    if (status == 0)
        w.vstat(v).u32(word).fhandle(f).time(t).boolean(b);
    else if (status == kNoAccess)
        w.u32(word);
    return w.bytes();
}

std::string readlink_reply(uint32_t xid, int32_t status, uint32_t word, const Path &text)
{
    Writer w;
    w.reply_header(xid, status);
    if (status == 0)
        w.u32(word).path(text);
    return w.bytes();
}

// The new object's handle and attributes come first, then the changed directory's, then a word and
// a path.
std::string create_reply(uint32_t xid, int32_t status, const Fhandle &f, const Vstat &v, const DirMod &d,
                         uint32_t word, const Path &text)
{
    Writer w;
    w.reply_header(xid, status);
    if (status == 0)
        w.fhandle(f).vstat(v).dir_mod(d).u32(word).path(text);
    return w.bytes();
}

std::string symlink_reply(uint32_t xid, int32_t status, const Fhandle &f, const Vstat &v, const DirMod &d)
{
    Writer w;
    w.reply_header(xid, status);
    if (status == 0)
        w.fhandle(f).vstat(v).dir_mod(d);
    return w.bytes();
}

// No entry count is sent. Each entry starts with the length of its name and a zero length ends the
// list, so an entry's name must not be empty.
std::string readdir_reply(uint32_t xid, int32_t status, const std::vector<DirEntry> &entries, bool eof)
{
    Writer w;
    w.reply_header(xid, status);
    if (status != 0)
        return w.bytes();
    // An entry named "a" takes 20 bytes: length, padded name, fileid, cookie and a zero word.
    for (const auto &e : entries)
        w.string(e.name).u32(e.fileid).i32(e.cookie).i32(0);
    return w.u32(0).boolean(eof).bytes();
}

// The list ends as in readdir_reply, but each entry goes on after its zero word with two words and
// two pairs of uuid and signed word.
std::string readdir_ext_reply(uint32_t xid, int32_t status, const std::vector<DirEntryExt> &entries, bool eof)
{
    Writer w;
    w.reply_header(xid, status);
    if (status != 0)
        return w.bytes();
    for (const auto &e : entries)
        w.string(e.name).u32(e.fileid).i32(e.cookie).i32(0).u32(e.w1).u32(e.w2).uuid(e.u1).i32(e.e1).uuid(e.u2).i32(
            e.e2);
    return w.u32(0).boolean(eof).bytes();
}

// Walk::cleartext takes this body apart by hand, so the order of word, path and flag must match
// there.
std::string cltxt_reply(uint32_t xid, int32_t status, uint32_t word, const Path &text, bool b)
{
    Writer w;
    w.reply_header(xid, status);
    if (status == 0)
        w.u32(word).path(text).boolean(b);
    return w.bytes();
}

std::string gpath_reply(uint32_t xid, int32_t status, uint32_t w1, const Path &p1, uint32_t w2, const Path &p2)
{
    Writer w;
    w.reply_header(xid, status);
    if (status == 0)
        w.u32(w1).path(p1).u32(w2).path(p2);
    return w.bytes();
}

// The word is sent for every status, unlike the bodies that follow only a zero one.
std::string getprop_reply(uint32_t xid, int32_t status, uint32_t word)
{
    return Writer().reply_header(xid, status).u32(word).bytes();
}

std::string eacl_rolemap_reply(uint32_t xid, int32_t status, const std::vector<AclEntry> *acl, uint32_t total,
                               const Time &t1, uint32_t word, const Time &t2, const Uuid &u)
{
    Writer w;
    w.reply_header(xid, status);
    if (status != 0)
        return w.bytes();
    // The flag says "no list", the reverse of a presence flag.
    w.boolean(acl == nullptr);
    // A null acl and an empty one differ: null sends flag 1 and no counts, while an empty list
    // sends flag 0, a size of 0 and total. total is the caller's figure and is not checked against
    // the size.
    if (acl) {
        w.u32(static_cast<uint32_t>(acl->size())).u32(total);
        for (const auto &e : *acl) {
            w.i32(e.kind);
            const std::optional<std::string> none;
            // Both path slots are always present so that entries keep one layout. Kind 3 fills the
            // first, kind 7 the second, and a slot not in use carries the absent marker.
            w.path(e.kind == 3 ? e.s1 : none);
            w.path(e.kind == 7 ? e.s2 : none);
            w.sid(e.sid).u32(e.perms);
        }
    }
    return w.time(t1).u32(word).time(t2).uuid(u).bytes();
}

// --- Reader ---------------------------------------------------------------

bool Reader::take(size_t n, const char **p)
{
    // pos_ never passes the end, so the subtraction cannot wrap, whereas pos_ + n could. A failure
    // clears ok_ for good: later reads fail too, which lets callers chain reads and test once.
    if (!ok_ || n > b_.size() - pos_)
        return ok_ = false;
    *p = b_.data() + pos_;
    pos_ += n;
    return true;
}

bool Reader::u32(uint32_t *v)
{
    const char *p;
    if (!take(4, &p))
        return false;
    // Read as unsigned so that a byte of 0x80 or more is not sign-extended into the higher bits.
    const auto *u = reinterpret_cast<const unsigned char *>(p);
    *v = static_cast<uint32_t>(u[0]) << 24 | static_cast<uint32_t>(u[1]) << 16 | static_cast<uint32_t>(u[2]) << 8 |
         u[3];
    return true;
}

bool Reader::i32(int32_t *v)
{
    uint32_t u;
    if (!u32(&u))
        return false;
    *v = static_cast<int32_t>(u);
    return true;
}

bool Reader::boolean(bool *v)
{
    uint32_t u;
    if (!u32(&u))
        return false;
    // Only 0 and 1 are valid. Any other word fails the whole reader, as it suggests that reader
    // and data are out of step.
    if (u > 1)
        return ok_ = false;
    *v = u == 1;
    return true;
}

bool Reader::opaque(size_t n, std::string *out)
{
    const char *p;
    // Consumes the padding but returns only n bytes: n = 5 moves on by 8. The padding's content is
    // not checked.
    size_t padded = n + (4 - n % 4) % 4;
    // Comparing n itself comes first because rounding up can wrap. With a 32-bit size_t, n =
    // 0xFFFFFFFF gives padded = 0, which take would accept.
    if (n > b_.size() || !take(padded, &p))
        return ok_ = false;
    out->assign(p, n);
    return true;
}

bool Reader::string(std::string *s, uint32_t max)
{
    uint32_t n;
    if (!u32(&n))
        return false;
    // The limit is the caller's and is applied before any bytes are copied.
    if (n > max)
        return ok_ = false;
    return opaque(n, s);
}

bool Reader::path(Path *p)
{
    uint32_t n;
    if (!u32(&n))
        return false;
    // Must precede the length limit, which would reject the marker as too long.
    if (n == kNoPath) {
        p->reset();
        return true;
    }
    if (n > 1023)
        return ok_ = false;
    std::string s;
    if (!opaque(n, &s))
        return false;
    *p = s;
    return true;
}

bool Reader::uuid(Uuid *u)
{
    uint32_t w0, w1;
    const char *p;
    if (!u32(&w0) || !u32(&w1) || !take(8, &p))
        return false;
    u->time_low = w0;
    u->time_hi_and_version = static_cast<uint16_t>(w1 >> 16);
    u->time_mid = static_cast<uint16_t>(w1 & 0xffff);
    u->clock_seq_hi_and_reserved = static_cast<uint8_t>(p[0]);
    u->clock_seq_low = static_cast<uint8_t>(p[1]);
    for (int i = 0; i < 6; ++i)
        u->node[i] = static_cast<uint8_t>(p[2 + i]);
    return true;
}

bool Reader::time(Time *t)
{
    return i32(&t->sec) && i32(&t->usec);
}

bool Reader::sid(Sid *s)
{
    *s = Sid();
    // *s has just been reset, so a sid reused by the caller keeps no data from an earlier read.
    if (!u32(&s->length))
        return false;
    if (s->length == 0) {
        s->kind = 0;
        return true;
    }
    // A length of 1 cannot cover the kind and would make length - 2 wrap. The upper limit bounds
    // the data before it is copied.
    if (s->length < 2 || s->length > kSidMax)
        return ok_ = false;
    return i32(&s->kind) && opaque(s->length - 2, &s->data);
}

bool Reader::fstat(Fstat *f)
{
    uint32_t lo, hi;
    if (!u32(&f->type) || !u32(&f->mode) || !u32(&f->nlink) || !u32(&f->spare) || !sid(&f->usid) ||
        !sid(&f->gsid) || !u32(&lo) || !u32(&hi))
        return false;
    // Widened before the shift, because shifting a 32-bit value by 32 is undefined.
    f->size = static_cast<int64_t>(static_cast<uint64_t>(hi) << 32 | lo);
    return u32(&f->ino) && time(&f->xtime) && time(&f->atime) && time(&f->mtime) && time(&f->ctime);
}

bool Reader::vstat(Vstat *v)
{
    return fstat(&v->fstat) && i32(&v->mtype) && uuid(&v->elem) && uuid(&v->obj) && time(&v->time1) &&
           uuid(&v->third) && time(&v->time2);
}

bool Reader::fhandle(Fhandle *f)
{
    return uuid(&f->vob) && u32(&f->dbid) && u32(&f->elem_dbid) && u32(&f->gen) && u32(&f->flags) &&
           u32(&f->reserved);
}

// Reads every field whatever the mask holds, as Writer::set_attr writes them all. It is for the
// caller to look at the mask before using a value.
bool Reader::set_attr(SetAttr *a)
{
    uint32_t lo, hi;
    if (!u32(&a->mask) || !u32(&a->type) || !u32(&a->mode) || !sid(&a->usid) || !sid(&a->gsid) || !u32(&lo) ||
        !u32(&hi))
        return false;
    a->size = static_cast<uint64_t>(hi) << 32 | lo;
    return time(&a->time1) && time(&a->time2);
}

bool Reader::req_header(ReqHeader *h)
{
    return i32(&h->value) && u32(&h->xid) && uuid(&h->view) && u32(&h->build_session) && u32(&h->build_gen);
}

bool Reader::reply_header(uint32_t *xid, int32_t *status)
{
    return u32(xid) && i32(status);
}

bool Reader::dir_mod(DirMod *d)
{
    return vstat(&d->vstat) && boolean(&d->current);
}

// --- Reply decoders -------------------------------------------------------

bool decode_getattr_reply(const std::string &bytes, GetattrReply *r)
{
    Reader rd(bytes);
    if (!rd.reply_header(&r->xid, &r->status))
        return false;
    // Mirrors the three shapes of getattr_reply. The chain stops at the first failed read and its
    // result is dropped, as at_end() gives the verdict. Walk::resolve uses this decoder for Root
    // as well.
    if (r->status == 0)
        (void)(rd.vstat(&r->vstat) && rd.u32(&r->w) && rd.fhandle(&r->fh) && rd.time(&r->t) && rd.boolean(&r->b));
    else if (r->status == kNoAccess)
        (void)(rd.u32(&r->w));
    return rd.at_end();
}

bool decode_lookup_reply(const std::string &bytes, LookupReply *r)
{
    Reader rd(bytes);
    // name_state is read along with the header because a failed Lookup carries it too.
    if (!rd.reply_header(&r->xid, &r->status) || !rd.u32(&r->name_state))
        return false;
    if (r->status == 0)
        (void)(rd.fhandle(&r->fh) && rd.vstat(&r->vstat) && rd.u32(&r->w) && rd.boolean(&r->b) && rd.time(&r->t));
    return rd.at_end();
}

bool decode_root_reply(const std::string &bytes, RootReply *r)
{
    Reader rd(bytes);
    if (!rd.reply_header(&r->xid, &r->status))
        return false;
    if (r->status == 0)
        (void)(rd.vstat(&r->vstat) && rd.fhandle(&r->fh) && rd.boolean(&r->b));
    return rd.at_end();
}

bool decode_dir_reply(const std::string &bytes, bool has_current, DirReply *r)
{
    Reader rd(bytes);
    if (!rd.reply_header(&r->xid, &r->status))
        return false;
    // The condition itself reads the attributes. The boolean is tried only if they were read and
    // the caller expects it.
    if (r->status == 0 && rd.vstat(&r->vstat) && has_current)
        (void)(rd.boolean(&r->current));
    return rd.at_end();
}

bool decode_readdir_reply(const std::string &bytes, ReaddirReply *r)
{
    Reader rd(bytes);
    // Cleared first so that a reply object used again does not keep the entries of an earlier
    // batch.
    r->entries.clear();
    if (!rd.reply_header(&r->xid, &r->status))
        return false;
    if (r->status != 0)
        return rd.at_end();
    for (;;) {
        uint32_t n;
        if (!rd.u32(&n))
            return false;
        // A zero name length is the end mark; only the eof flag may follow.
        if (n == 0)
            break;
        DirEntry e;
        int32_t zero;
        // The length is already consumed by the end test, so the name is read with opaque and not
        // string. Names over 255 bytes are refused, and the value of the trailing word is read but
        // not checked.
        if (n > 255 || !rd.opaque(n, &e.name) || !rd.u32(&e.fileid) || !rd.i32(&e.cookie) || !rd.i32(&zero))
            return false;
        r->entries.push_back(e);
    }
    return rd.boolean(&r->eof) && rd.at_end();
}

// --- Hex ------------------------------------------------------------------

std::string hex(const std::string &bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    // Unsigned, so that c >> 4 stays within 0 to 15 as an index: 0xaf gives "a" and "f".
    for (unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 0xf]);
    }
    return out;
}

// Takes digits in either case and skips white space, even inside a pair. The text must otherwise
// hold only hex digits, two for each byte.
std::string unhex(const std::string &text)
{
    std::string out;
    // Holds the first digit of a pair, or -1 when none is waiting. For "4 1", hi becomes 4, the
    // space is skipped, and 4 << 4 | 1 gives 0x41.
    int hi = -1;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c)))
            continue;
        int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<char>(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

} // namespace view_wire
} // namespace korvid_sim
