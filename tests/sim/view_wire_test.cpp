// The driver-side wire forms, pinned by hand-written bytes.
#include "sim/view_wire.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vw = korvid_sim::view_wire;

namespace {

// Hand-written pieces of the expected bytes.
const char kUuid[] = "01020304 07080506 090a0b0c 0d0e0f10";
// The vob uuid fills the first four words. The five that follow all differ, so two fields written
// in the wrong order change the bytes and fail the comparison. Keep in step with fhandle().
const char kFhandle[] = "01020304 07080506 090a0b0c 0d0e0f10 00000011 00000012 00000013 00000014 00000015";
// A value of -1 goes as ffffffff and xid 42 as 2a; then come the view uuid, the build session and
// the build generation. The request cases start with these eight words, so a change in header()
// has to be made here too.
const char kHeader[] = "ffffffff 0000002a 01020304 07080506 090a0b0c 0d0e0f10 00000001 00000002";
const char kNobody[] = "00000002 00000000";
const char kDontcare[] = "00000002 00000001";
// Length 7 is the two header bytes plus five data bytes: 1003 as big-endian 000003eb, then 01 for
// a user. Three zero bytes pad the data to eight and are not counted in the length. A group id
// ends in 02 instead, as the mask 0xc case below spells out.
const char kUid1003[] = "00000007 00000002 000003eb 01000000";
// Default attributes (all zero, nobody owner and group), then the rest of a vstat.
const char kVstat[] = "00000000 00000000 00000000 00000000 00000002 00000000 00000002 00000000"
                      " 00000000 00000000 00000000"
                      " 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000"
                      " 00000004 01020304 07080506 090a0b0c 0d0e0f10 01020304 07080506 090a0b0c 0d0e0f10"
                      " 00000001 00000002 01020304 07080506 090a0b0c 0d0e0f10 00000003 00000004";

// The byte values rise from 01 to 10 in field order, so a misplaced byte is easy to spot. On the
// wire 0506 and 0708 change places, because time_hi_and_version takes the upper half of the second
// word: 0x0708 << 16 | 0x0506 is 07080506.
vw::Uuid uuid()
{
    vw::Uuid u;
    u.time_low = 0x01020304;
    u.time_mid = 0x0506;
    u.time_hi_and_version = 0x0708;
    u.clock_seq_hi_and_reserved = 0x09;
    u.clock_seq_low = 0x0a;
    // Gives 0x0b to 0x10: node[0] and node[1] complete the third word, and the other four bytes
    // make up the fourth.
    for (int i = 0; i < 6; ++i)
        u.node[i] = static_cast<uint8_t>(0x0b + i);
    return u;
}

vw::Fhandle fhandle()
{
    vw::Fhandle f;
    f.vob = uuid();
    f.dbid = 0x11;
    f.elem_dbid = 0x12;
    f.gen = 0x13;
    f.flags = 0x14;
    f.reserved = 0x15;
    return f;
}

vw::ReqHeader header()
{
    vw::ReqHeader h;
    h.value = -1;
    h.xid = 42;
    h.view = uuid();
    h.build_session = 1;
    h.build_gen = 2;
    return h;
}

// The fstat keeps its defaults, which are not all zero on the wire: a default Sid has length 2 and
// kind 0, so owner and group each go as 00000002 00000000 at the fifth to eighth words of kVstat.
vw::Vstat vstat()
{
    vw::Vstat v;
    v.mtype = 4;
    v.elem = v.obj = v.third = uuid();
    // Four different numbers across time1 and time2 make a swap of the two times, or of seconds
    // and microseconds, visible.
    v.time1 = {1, 2};
    v.time2 = {3, 4};
    return v;
}

// Blanks are ignored in the text, so the expected pieces can be joined with or without a space
// between them.
std::string h(const std::string &text)
{
    return vw::unhex(text);
}

// The two sides are in different forms: got holds raw wire bytes, want holds hex text that check()
// still has to convert.
struct Case {
    const char *what;
    std::string got;
    std::string want; // hex
};

// Want goes to bytes and back to hex, which evens out its spacing, and a mismatch then prints as
// readable hex. EXPECT_EQ rather than ASSERT_EQ lets the remaining cases run after a failure, with
// the label telling which one broke.
void check(const std::vector<Case> &cases)
{
    for (const auto &c : cases)
        EXPECT_EQ(vw::hex(c.got), vw::hex(h(c.want))) << c.what;
}

TEST(ViewWire, RecordsAndPrimitives)
{
    vw::Fstat f;
    f.type = 1;
    f.mode = 2;
    f.nlink = 3;
    f.usid = vw::sid_unix(1003, false);
    f.gsid = vw::sid_dontcare();
    // The two halves differ to pin the word order: the low word 00000002 goes first, then the high
    // word 00000001.
    f.size = 0x100000002LL;
    f.ino = 9;
    f.xtime = {1, 2};
    f.atime = {3, 4};
    f.mtime = {5, 6};
    // A negative microsecond count checks that the field is sent as a signed word, ffffffff.
    f.ctime = {7, -1};
    vw::Sid none;
    // With length 0 the length word is the whole identity; even the kind is left out, unlike
    // nobody, which takes two words.
    none.length = 0;
    // Writer's methods return the writer itself, so a temporary can be chained up to bytes(). That
    // returns a reference into the temporary, which is fine here because Case copies the string
    // before the expression ends.
    check({
        {"uuid", vw::Writer().uuid(uuid()).bytes(), kUuid},
        {"fhandle", vw::Writer().fhandle(fhandle()).bytes(), kFhandle},
        {"request header, value -1", vw::Writer().req_header(header()).bytes(), kHeader},
        {"reply header", vw::Writer().reply_header(7, -2).bytes(), "00000007 fffffffe"},
        {"nobody", vw::Writer().sid(vw::Sid()).bytes(), kNobody},
        {"no identity", vw::Writer().sid(none).bytes(), "00000000"},
        {"uid 1003", vw::Writer().sid(vw::sid_unix(1003, false)).bytes(), kUid1003},
        {"string padded", vw::Writer().string("abcde").bytes(), "00000005 61626364 65000000"},
        {"empty string", vw::Writer().string("").bytes(), "00000000"},
        {"no path", vw::Writer().path(std::nullopt).bytes(), "ffffffff"},
        {"path", vw::Writer().path(std::string("/a")).bytes(), "00000002 2f610000"},
        // The size goes low word first.
        {"fstat", vw::Writer().fstat(f).bytes(),
         std::string("00000001 00000002 00000003 00000000 ") + kUid1003 + kDontcare +
             " 00000002 00000001 00000009 00000001 00000002 00000003 00000004 00000005 00000006"
             " 00000007 ffffffff"},
        {"vstat", vw::Writer().vstat(vstat()).bytes(), kVstat},
    });
}

// Both identities are set to real ids in all three cases, so a don't-care on the wire can only
// come from the mask. The other fields are sent whatever the mask: with mask 0 the type, mode,
// size and times still appear.
TEST(ViewWire, SetAttrSendsDontCareForUnmaskedIdentities)
{
    vw::SetAttr a;
    a.type = 1;
    a.mode = 0x1ed;
    a.usid = vw::sid_unix(1003, false);
    a.gsid = vw::sid_unix(5, true);
    a.size = 0x100000002ULL; // 4 GiB + 2
    a.time1 = {3, 4};
    a.time2 = {5, 6};
    const std::string tail = " 00000002 00000001 00000003 00000004 00000005 00000006";
    vw::SetAttr owner = a;
    owner.mask = 0x4;
    vw::SetAttr both = a;
    // 0xc is 0x4 | 0x8, so owner and group are both sent as given.
    both.mask = 0xc;
    check({
        {"mask 0", vw::Writer().set_attr(a).bytes(),
         std::string("00000000 00000001 000001ed ") + kDontcare + kDontcare + tail},
        {"mask 0x4", vw::Writer().set_attr(owner).bytes(),
         std::string("00000004 00000001 000001ed ") + kUid1003 + kDontcare + tail},
        {"mask 0xc", vw::Writer().set_attr(both).bytes(),
         std::string("0000000c 00000001 000001ed ") + kUid1003 + "00000007 00000002 00000005 02000000" + tail},
    });
}

TEST(ViewWire, Requests)
{
    const vw::ReqHeader hd = header();
    const vw::Fhandle fh = fhandle();
    const std::string H = kHeader, F = kFhandle, U = kUuid;
    // The default Sid is nobody, yet A expects don't-care twice, since mask 0 replaces both. The
    // six zero words after them are the size and the two times.
    vw::SetAttr a; // mask 0: two don't-care identities
    const std::string A = std::string("00000000 00000000 00000000 ") + kDontcare + kDontcare +
                          " 00000000 00000000 00000000 00000000 00000000 00000000";
    const vw::Time t{0x10, 0x20};
    const std::string T = " 00000010 00000020";
    // Field order differs between similar requests and is what these cases pin: create puts its
    // room word between the attributes and the time, symlink puts its text before the attributes,
    // and rename sends each directory followed by its own name. Numbers appear in hex, so a room
    // of 5000 is 00001388.
    check({
        {"null", vw::null_req(hd), H},
        {"dir", vw::dir_req(hd, fh, "ab", t), H + F + " 00000002 61620000" + T},
        {"replica root",
         vw::replica_root_req(hd, uuid(), uuid(), "n", "/p", 3, std::string("cp")),
         H + U + U + " 00000001 6e000000 00000002 2f700000 00000003 00000002 63700000"},
        {"lookup, no pathname", vw::lookup_req(hd, fh, "abcde", 3, std::nullopt),
         H + F + " 00000005 61626364 65000000 00000003 ffffffff"},
        {"getattr", vw::getattr_req(hd, fh), H + F},
        {"setattr", vw::setattr_req(hd, fh, a), H + F + A},
        {"readlink", vw::readlink_req(hd, fh, 5000), H + F + " 00001388"},
        {"create", vw::create_req(hd, fh, "c", a, 7, t), H + F + " 00000001 63000000" + A + " 00000007" + T},
        {"link", vw::link_req(hd, fh, fh, "l", t), H + F + F + " 00000001 6c000000" + T},
        {"rename", vw::rename_req(hd, fh, "a", fh, "b", t),
         H + F + " 00000001 61000000" + F + " 00000001 62000000" + T},
        {"symlink", vw::symlink_req(hd, fh, "s", std::string("/t"), a, t),
         H + F + " 00000001 73000000 00000002 2f740000" + A + T},
        {"mkdir", vw::mkdir_req(hd, fh, "d", a, t), H + F + " 00000001 64000000" + A + T},
        {"readdir: the int after the cookie is 0", vw::readdir_req(hd, fh, 9, 100),
         H + F + " 00000009 00000000 00000064"},
        {"readdir ext", vw::readdir_ext_req(hd, fh, 9, "n", 5, 6),
         H + F + " 00000009 00000000 00000001 6e000000 00000005 00000006"},
        {"invalidate", vw::invalidate_req(hd, 2, uuid(), uuid(), "v"), H + " 00000002" + U + U + " 00000001 76000000"},
        {"change mtype", vw::change_mtype_req(hd, fh, 3), H + F + " 00000003"},
        {"change oid", vw::change_oid_req(hd, fh, -1), H + F + " ffffffff"},
        {"gpath", vw::gpath_req(hd, fh, -2, 1024, 2048), H + F + " fffffffe 00000400 00000800"},
        {"getprop", vw::getprop_req(hd, 6), H + " 00000006"},
        {"eacl rolemap", vw::eacl_rolemap_req(hd, uuid(), uuid(), t, 8), H + U + U + T + " 00000008"},
    });
}

TEST(ViewWire, RepliesCarryTheBodyOnlyOnSuccessExceptTheirAlwaysWords)
{
    const vw::Vstat v = vstat();
    const vw::Fhandle fh = fhandle();
    const std::string V = kVstat, F = kFhandle, U = kUuid;
    vw::DirMod dm;
    dm.vstat = v;
    dm.current = true;
    const vw::Time t{0x10, 0x20};
    const std::string T = " 00000010 00000020";
    // Xid 7 and status 0, the prefix of the successful replies. Failed ones are written out in
    // full, because what follows their status is the point of the case.
    const std::string ok = "00000007 00000000 ";
    // The identity stays at its default, so the expected entry holds kNobody. The unsent s2 still
    // takes up a word, ffffffff, the form of an absent string.
    vw::AclEntry e;
    e.kind = 3;
    e.s1 = "u";
    e.s2 = "g"; // not sent for kind 3
    e.perms = 0xf;
    std::vector<vw::AclEntry> acl{e};
    // Directory listings carry no entry count. After the cookie comes a zero word, then either the
    // next name or a zero word in the place of its length, which ends the list, and last the
    // end-of-directory flag. For the access list the count (1) and the total (5) are separate
    // words, and a leading 0 means that a list follows.
    check({
        {"null", vw::null_reply(7, 0), "00000007 00000000"},
        {"dir", vw::dir_reply(7, 0, v), ok + V},
        {"dir failed", vw::dir_reply(7, 2, v), "00000007 00000002"},
        {"dir mod", vw::dir_mod_reply(7, 0, v, true), ok + V + " 00000001"},
        {"root", vw::root_reply(7, 0, v, fh, false), ok + V + F + " 00000000"},
        {"lookup", vw::lookup_reply(7, 0, 0x99, fh, v, 5, true, t), ok + "00000099" + F + V + " 00000005 00000001" + T},
        {"lookup failed keeps its name state", vw::lookup_reply(7, 2, 0x99, fh, v, 5, true, t),
         "00000007 00000002 00000099"},
        {"getattr", vw::getattr_reply(7, 0, v, 0x55, fh, t, true), ok + V + " 00000055" + F + T + " 00000001"},
        {"getattr 1063 keeps its word", vw::getattr_reply(7, 1063, v, 0x55, fh, t, true), "00000007 00000427 00000055"},
        {"getattr failed", vw::getattr_reply(7, 5, v, 0x55, fh, t, true), "00000007 00000005"},
        {"readlink", vw::readlink_reply(7, 0, 3, std::string("x")), ok + "00000003 00000001 78000000"},
        {"create", vw::create_reply(7, 0, fh, v, dm, 4, std::nullopt),
         ok + F + V + V + " 00000001 00000004 ffffffff"},
        {"symlink", vw::symlink_reply(7, 0, fh, v, dm), ok + F + V + V + " 00000001"},
        {"empty directory", vw::readdir_reply(7, 0, {}, true), ok + "00000000 00000001"},
        {"directory", vw::readdir_reply(7, 0, {{"ab", 5, 6}}, false),
         ok + "00000002 61620000 00000005 00000006 00000000 00000000 00000000"},
        {"readdir failed", vw::readdir_reply(7, 9, {{"ab", 5, 6}}, false), "00000007 00000009"},
        {"readdir ext", vw::readdir_ext_reply(7, 0, {{"ab", 5, 6, 7, 8, uuid(), 9, uuid(), 10}}, true),
         ok + "00000002 61620000 00000005 00000006 00000000 00000007 00000008" + U + " 00000009" + U +
             " 0000000a 00000000 00000001"},
        {"cltxt", vw::cltxt_reply(7, 0, 1, std::string("c"), true), ok + "00000001 00000001 63000000 00000001"},
        {"gpath", vw::gpath_reply(7, 0, 1, std::string("a"), 2, std::nullopt),
         ok + "00000001 00000001 61000000 00000002 ffffffff"},
        {"getprop failed keeps its word", vw::getprop_reply(7, 3, 0x44), "00000007 00000003 00000044"},
        // The list's flag says "no list".
        {"eacl rolemap, no list", vw::eacl_rolemap_reply(7, 0, nullptr, 0, t, 8, t, uuid()),
         ok + "00000001" + T + " 00000008" + T + U},
        {"eacl rolemap, one entry", vw::eacl_rolemap_reply(7, 0, &acl, 5, t, 8, t, uuid()),
         ok + "00000000 00000001 00000005 00000003 00000001 75000000 ffffffff " + kNobody + " 0000000f" + T +
             " 00000008" + T + U},
    });
}

TEST(ViewWire, ReplyDecodersTakeExactlyOneReply)
{
    vw::Vstat v = vstat();
    v.fstat.usid = vw::sid_unix(1003, false);
    // A negative size has to survive being split into two words, fffffffe then ffffffff, and
    // joined again with its sign.
    v.fstat.size = -2;
    const vw::Fhandle fh = fhandle();
    const vw::Time t{7, 8};

    const std::string ga = vw::getattr_reply(9, 0, v, 0x55, fh, t, true);
    vw::GetattrReply g;
    ASSERT_TRUE(vw::decode_getattr_reply(ga, &g));
    // Encoding the decoded fields again and comparing whole strings covers every field of the
    // reply at once. It relies on the encoder, which the tests above pin by hand-written bytes.
    EXPECT_EQ(vw::getattr_reply(g.xid, g.status, g.vstat, g.w, g.fh, g.t, g.b), ga);
    EXPECT_EQ(g.vstat.fstat.size, -2);
    EXPECT_EQ(g.vstat.fstat.usid.data, vw::sid_unix(1003, false).data);
    // With status 1063 three words are a complete reply, so the decoder must not ask for the rest
    // of the body.
    ASSERT_TRUE(vw::decode_getattr_reply(vw::getattr_reply(9, 1063, v, 0x55, fh, t, true), &g));
    EXPECT_EQ(g.w, 0x55u);

    const std::string lk = vw::lookup_reply(9, 0, 3, fh, v, 4, true, t);
    vw::LookupReply l;
    ASSERT_TRUE(vw::decode_lookup_reply(lk, &l));
    EXPECT_EQ(vw::lookup_reply(l.xid, l.status, l.name_state, l.fh, l.vstat, l.w, l.b, l.t), lk);

    const std::string rt = vw::root_reply(9, 0, v, fh, true);
    vw::RootReply r;
    ASSERT_TRUE(vw::decode_root_reply(rt, &r));
    EXPECT_EQ(vw::root_reply(r.xid, r.status, r.vstat, r.fh, r.b), rt);

    const std::string dm = vw::dir_mod_reply(9, 0, v, true);
    vw::DirReply d;
    // The caller has to say which shape it expects, as the two replies differ only by the trailing
    // flag word.
    ASSERT_TRUE(vw::decode_dir_reply(dm, true, &d));
    EXPECT_TRUE(d.current);
    EXPECT_FALSE(vw::decode_dir_reply(dm, false, &d)); // one unit left over

    // Names of one and five bytes need three bytes of padding each, so the second entry reads
    // correctly only if the decoder skips the padding of the first.
    const std::string rd = vw::readdir_reply(9, 0, {{"a", 1, 2}, {"bcdef", 3, -1}}, true);
    vw::ReaddirReply rr;
    ASSERT_TRUE(vw::decode_readdir_reply(rd, &rr));
    // ASSERT stops the test here on a wrong count, before entries[1] is indexed.
    ASSERT_EQ(rr.entries.size(), 2u);
    EXPECT_EQ(rr.entries[1].name, "bcdef");
    EXPECT_EQ(rr.entries[1].cookie, -1);
    EXPECT_TRUE(rr.eof);

    // One byte short or one unit long: refused.
    const std::vector<std::pair<std::string, std::function<bool(const std::string &)>>> decoders = {
        {ga, [](const std::string &b) { vw::GetattrReply x; return vw::decode_getattr_reply(b, &x); }},
        {lk, [](const std::string &b) { vw::LookupReply x; return vw::decode_lookup_reply(b, &x); }},
        {rt, [](const std::string &b) { vw::RootReply x; return vw::decode_root_reply(b, &x); }},
        {rd, [](const std::string &b) { vw::ReaddirReply x; return vw::decode_readdir_reply(b, &x); }},
    };
    for (const auto &d2 : decoders) {
        // The intact reply must pass first; otherwise the two refusals below would prove nothing
        // about length.
        EXPECT_TRUE(d2.second(d2.first));
        EXPECT_FALSE(d2.second(d2.first.substr(0, d2.first.size() - 1)));
        // The count and character form is needed for four real zero bytes; a literal of zeros
        // would be taken as an empty string.
        EXPECT_FALSE(d2.second(d2.first + std::string(4, '\0')));
    }
    // Identity lengths outside 2..34 (0 aside) are refused.
    for (const char *bad : {"00000023 00000002", "00000001 00000002"}) {
        // 0x23 is 35, one above the limit, and 1 is too short for the two header bytes. Length 35
        // would need 33 data bytes, 36 with padding, so the 40 zeros ensure that the refusal comes
        // from the bound and not from running out of bytes.
        vw::Reader rdr(h(bad) + std::string(40, '\0'));
        vw::Sid s;
        EXPECT_FALSE(rdr.sid(&s)) << bad;
        uint32_t w;
        // Unread bytes remain at this point, so this read can fail only because the earlier
        // failure is remembered.
        EXPECT_FALSE(rdr.u32(&w)) << "a failed read stops the reader";
    }
}

} // namespace
