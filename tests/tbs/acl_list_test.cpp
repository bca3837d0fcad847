// Plain access-control lists: validation, set/find/remove/compare and the
// two XDR forms (golden bytes written from the layout).
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "acl_support.h"
#include "ks/stg.h"

using namespace tbs_acl_test;

namespace {

// Owns one list for the length of a scope. The constructor uses EXPECT because ASSERT returns from
// its function, which a constructor does not allow. An AclPtr must not be copied, since both
// copies would free the same list; p is public so that calls can take the handle or its address.
struct AclPtr {
    tbs_acl_h_t p = nullptr;
    AclPtr() { EXPECT_EQ(0, tbs_acl_create(&p)); }
    ~AclPtr() { tbs_acl_free(&p); }
    tbs_acl_t *operator->() const { return p; }
};

std::string entry_text(const tbs_acl_entry_t *e)
{
    // The identity is shown in its text form with the rights in decimal, so tests also see the
    // spelling and letter case that the list has kept.
    char buf[1024];
    EXPECT_EQ(0, tbs_acl_utl_id_to_str(&e->id, sizeof buf, buf));
    return std::string(buf) + "=" + std::to_string(e->permissions);
}

std::vector<std::string> entries(const tbs_acl_t *acl)
{
    std::vector<std::string> out;
    uint32_t cursor = 0;
    while (const tbs_acl_entry_t *e = tbs_acl_next_entry(acl, &cursor))
        out.push_back(entry_text(e));
    return out;
}

class AclList : public AclTest {};

TEST_F(AclList, ValidationAndMasking)
{
    struct {
        tbs_acl_id_kind_t kind;
        const char *domain, *name;
        uint32_t perms;
        tbs_status_t status;
        // An empty message is found in any text, so rows that expect success pass the search
        // without a special case.
        const char *message;
    } cases[] = {
        {TBS_ACL_ID_KIND_USER, "CORP", "alice", 0x1, 0, ""},
        {TBS_ACL_ID_KIND_DOMAIN, "CORP", nullptr, 0x1, 0, ""},
        {TBS_ACL_ID_KIND_ROLE, nullptr, "builders", 0x1, 0, ""},
        {TBS_ACL_ID_KIND_EVERYONE, nullptr, nullptr, 0x1, 0, ""},
        {9, "CORP", "alice", 0x1, 1072, "Unrecognized ACL identity type (9)."},
        {TBS_ACL_ID_KIND_NONE, "CORP", "alice", 0x1, 1072, "Unrecognized ACL identity type (0)."},
        {TBS_ACL_ID_KIND_USER, "", "alice", 0x1, 1001, "ACL identity's domain must not be empty."},
        {TBS_ACL_ID_KIND_GROUP, "alice", "", 0x1, 1001, "ACL identity's name must not be empty."},
        {TBS_ACL_ID_KIND_DOMAIN, nullptr, "x", 0x1, 1001, "ACL identity's domain must not be empty."},
        {TBS_ACL_ID_KIND_ROLE, "CORP", nullptr, 0x1, 1001, "ACL identity's name must not be empty."},
        // Generic rights and Reserved never survive storing.
        {TBS_ACL_ID_KIND_EVERYONE, nullptr, nullptr, 0xF0000000, 1072, "Empty permission set."},
        {TBS_ACL_ID_KIND_EVERYONE, nullptr, nullptr, 0x08000000, 1072, "Empty permission set."},
    };
    for (auto &c : cases) {
        // A new list per row lets the count show that a refused entry has left nothing behind.
        AclPtr acl;
        Id id(c.kind, c.domain, c.name);
        capture_.clear();
        EXPECT_EQ(c.status, tbs_acl_set_entry(acl.p, &id, c.perms)) << c.kind;
        EXPECT_NE(std::string::npos, capture_.text().find(c.message)) << capture_.text();
        EXPECT_EQ(c.status == 0 ? 1u : 0u, tbs_acl_num_entries(acl.p));
    }
    AclPtr acl;
    Id everyone(TBS_ACL_ID_KIND_EVERYONE, "junk", "junk");
    // 0xF8000003 is the generic bits 0xF0000000, the reserved bit 0x08000000 and 0x3. Only the 3
    // is stored, and the call succeeds because something is left after masking.
    ASSERT_EQ(0, tbs_acl_set_entry(acl.p, &everyone, 0xF8000003));
    EXPECT_EQ(std::vector<std::string>{"Everyone:=3"}, entries(acl.p)); // unused fields emptied, bits masked
}

TEST_F(AclList, SetFindRemoveKeepOneEntryPerIdentity)
{
    AclPtr acl;
    // The two spellings differ only in letter case, in the domain as well as in the name.
    Id a1(TBS_ACL_ID_KIND_USER, "DOMAIN", "alice"), a2(TBS_ACL_ID_KIND_USER, "domain", "ALICE");
    Id bob(TBS_ACL_ID_KIND_USER, "CORP", "bob"), dom(TBS_ACL_ID_KIND_DOMAIN, "CORP", nullptr);
    Id grp(TBS_ACL_ID_KIND_GROUP, "DOMAIN", "alice"), none(TBS_ACL_ID_KIND_USER, "CORP", "nobody");
    ASSERT_EQ(0, tbs_acl_set_entry(acl.p, &a1, 0x1));
    ASSERT_EQ(0, tbs_acl_set_entry(acl.p, &a2, 0x2)); // the same identity ignoring case
    ASSERT_EQ(0, tbs_acl_set_entry(acl.p, &grp, 0x4)); // another kind is another identity
    ASSERT_EQ(0, tbs_acl_set_entry(acl.p, &bob, 0x8));
    // The second set has replaced the first in its slot: the rights are 2, not 1 and 2 joined, and
    // the spelling is the later one.
    EXPECT_EQ((std::vector<std::string>{"User:domain\\ALICE=2", "Group:DOMAIN\\alice=4", "User:CORP\\bob=8"}),
              entries(acl.p));
    // The lookup uses the first spelling although the entry now holds the second.
    ASSERT_NE(nullptr, tbs_acl_find_entry(acl.p, &a1));
    EXPECT_EQ(nullptr, tbs_acl_find_entry(acl.p, &dom));

    // Removal moves the last entry into the freed slot.
    EXPECT_EQ(0, tbs_acl_remove_entry(acl.p, &a1));
    EXPECT_EQ((std::vector<std::string>{"User:CORP\\bob=8", "Group:DOMAIN\\alice=4"}), entries(acl.p));
    // Removing an identity that is not there gives 1002 and leaves both entries in place.
    EXPECT_EQ(1002, tbs_acl_remove_entry(acl.p, &none));
    EXPECT_EQ(2u, tbs_acl_num_entries(acl.p));
}

TEST_F(AclList, CompareIsOneSidedOnBits)
{
    AclPtr a, b, c;
    // The comparison returns 1 for a match, not 0 as strcmp does, and takes the address of each
    // handle.
    EXPECT_EQ(1, tbs_acl_cmp_acl(&a.p, &b.p));
    tbs_acl_h_t null_acl = nullptr;
    // Null matches null, but an empty list does not match null.
    EXPECT_EQ(1, tbs_acl_cmp_acl(&null_acl, &null_acl));
    EXPECT_EQ(0, tbs_acl_cmp_acl(&a.p, &null_acl));
    Id e(TBS_ACL_ID_KIND_EVERYONE, nullptr, nullptr), u(TBS_ACL_ID_KIND_USER, "CORP", "alice");
    ASSERT_EQ(0, tbs_acl_set_entry(a.p, &e, 0x1));
    ASSERT_EQ(0, tbs_acl_set_entry(b.p, &e, 0x3));
    // The bits of the first list must all be in the second: 0x1 lies within 0x3, so this matches.
    // The other way round 0x2 has no counterpart, so swapping the arguments changes the answer.
    EXPECT_EQ(1, tbs_acl_cmp_acl(&a.p, &b.p));
    EXPECT_EQ(0, tbs_acl_cmp_acl(&b.p, &a.p));
    ASSERT_EQ(0, tbs_acl_set_entry(c.p, &u, 0x3));
    EXPECT_EQ(0, tbs_acl_cmp_acl(&a.p, &c.p)); // same count, other identity
    ASSERT_EQ(0, tbs_acl_set_entry(c.p, &e, 0x3));
    EXPECT_EQ(0, tbs_acl_cmp_acl(&a.p, &c.p)); // counts differ
}

TEST_F(AclList, CopyAndRecordsAreDeep)
{
    AclPtr acl;
    Id u(TBS_ACL_ID_KIND_USER, "CORP", "alice"), r(TBS_ACL_ID_KIND_ROLE, nullptr, "dev");
    ASSERT_EQ(0, tbs_acl_set_entry(acl.p, &u, 0x3));
    ASSERT_EQ(0, tbs_acl_set_entry(acl.p, &r, 0x4));
    tbs_acl_list_t *rec = nullptr;
    ASSERT_EQ(0, tbs_acl_get_acl(acl.p, &rec));
    ASSERT_EQ(2u, rec->count);
    // The record must have strings of its own, so the pointers differ even though the text is
    // equal.
    EXPECT_NE(acl->entries[0].id.name, rec->entries[0].id.name);
    tbs_acl_h_t back = nullptr, copy = nullptr;
    ASSERT_EQ(0, tbs_acl_set_acl(&back, rec));
    // The record is released before back is copied and read, so a list that still shared its
    // strings would be caught using freed memory. The call takes the address of the pointer in
    // order to clear it.
    tbs_acl_free_acl(&rec);
    EXPECT_EQ(nullptr, rec);
    ASSERT_EQ(0, tbs_acl_copy(back, &copy));
    EXPECT_EQ(entries(acl.p), entries(back));
    EXPECT_EQ(entries(acl.p), entries(copy));
    tbs_acl_free(&back);
    tbs_acl_free(&copy);
    EXPECT_EQ(nullptr, copy);
}

TEST_F(AclList, EncodeGoldenBytesAndRoundTrip)
{
    AclPtr acl;
    Id u(TBS_ACL_ID_KIND_USER, "CORP", "al"), d(TBS_ACL_ID_KIND_DOMAIN, "EU", nullptr);
    ASSERT_EQ(0, tbs_acl_set_entry(acl.p, &u, 0x3));
    ASSERT_EQ(0, tbs_acl_set_entry(acl.p, &d, 0x10));
    uint32_t len = 0;
    char *buf = nullptr;
    ASSERT_EQ(0, tbs_acl_encode(acl.p, &len, &buf));
    // version, count, array count; per entry kind, domain, name, set.
    std::vector<uint8_t> want = words({1, 2, 2, 1, 4, 0x434F5250 /* CORP */, 2, 0x616C0000 /* al */, 3,
                                       3, 2, 0x45550000 /* EU */, 0 /* empty name */, 0x10});
    // Comparing the whole buffer also pins its length: 14 words of 4 bytes, 56 in all. Numbers are
    // big-endian, and each string is its length followed by its bytes, padded with zeros to a full
    // word.
    EXPECT_EQ(want, std::vector<uint8_t>(buf, buf + len));
    tbs_acl_h_t back = nullptr;
    ASSERT_EQ(0, tbs_acl_decode(len, buf, &back));
    EXPECT_EQ(entries(acl.p), entries(back));
    tbs_acl_free(&back);
    // The encoded buffer belongs to the caller and comes from the stg allocator, so it goes back
    // there and not to free().
    stg_free(buf);
}

TEST_F(AclList, DecodeRefusesBadInput)
{
    // One Everyone entry (kind 4) with rights 0x5. Its two strings have the length 0xFFFFFFFF with
    // no bytes after it, which the decoder accepts, while the length 0x7FFFFFFF in a row below is
    // refused.
    std::vector<uint8_t> one = words({1, 1, 1, 4, 0xFFFFFFFF, 0xFFFFFFFF, 0x5});
    struct {
        const char *what;
        // Most rows change one part of the good record, so the status can be traced to that part.
        // "cut short" drops 2 bytes and so ends inside the last word.
        std::vector<uint8_t> bytes;
        tbs_status_t status;
    } cases[] = {
        {"good", one, 0},
        {"version 2", words({2, 1, 1, 4, 0xFFFFFFFF, 0xFFFFFFFF, 0x5}), 1001},
        {"array count above the count", words({1, 0, 1, 4, 0xFFFFFFFF, 0xFFFFFFFF, 0x5}), 1001},
        {"count beyond the input", words({1, 0xFFFFFFFF, 0xFFFFFFFF, 4}), 1001},
        // 0x20000000 entries of 16 bytes would wrap a 32-bit byte count to 0.
        {"count whose size wraps", words({1, 0x20000000, 0x20000000, 4}), 1001},
        {"cut short", std::vector<uint8_t>(one.begin(), one.end() - 2), 1001},
        {"string length beyond the input", words({1, 1, 1, 1, 0x7FFFFFFF}), 1001},
        {"entry fails validation", words({1, 1, 1, 4, 0xFFFFFFFF, 0xFFFFFFFF, 0x08000000}), 1072},
    };
    for (auto &c : cases) {
        capture_.clear();
        tbs_acl_h_t out = nullptr;
        EXPECT_EQ(c.status, tbs_acl_decode(uint32_t(c.bytes.size()), reinterpret_cast<const char *>(c.bytes.data()),
                                           &out))
            << c.what;
        // A list comes back exactly when decoding succeeds; an entry refused halfway must not
        // leave a partial one.
        EXPECT_EQ(c.status == 0, out != nullptr) << c.what;
        // Only damaged input reports the place in the data. An entry that decodes well but fails
        // validation keeps the status of the validation, 1072.
        if (c.status == 1001) {
            EXPECT_NE(std::string::npos,
                      capture_.text().find("tbs_acl_decode: Problem decoding (possibly corrupt) ACL at or around"))
                << c.what;
        }
        tbs_acl_free(&out);
    }
}

TEST_F(AclList, PointerFormSkipsTheTrailingByte)
{
    AclPtr acl;
    Id e(TBS_ACL_ID_KIND_EVERYONE, nullptr, nullptr);
    ASSERT_EQ(0, tbs_acl_set_entry(acl.p, &e, 0x7));
    char buf[256];
    XDR x;
    xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    // The routine takes the address of a handle, so it is given a copy and the one owned by acl
    // stays untouched.
    tbs_acl_h_t h = acl.p;
    ASSERT_TRUE(xdr_tbs_acl_h_t(&x, &h));
    // The position after encoding is the number of bytes written, 32 here for 8 words.
    u_int len = xdr_getpos(&x);
    xdr_destroy(&x);
    // present, count, array count, entry (kind, "", "", set), absent byte
    EXPECT_EQ(words({1, 1, 1, 4, 0, 0, 7, 0}), std::vector<uint8_t>(buf, buf + len));

    // A peer may send the byte: it is read and thrown away.
    std::vector<uint8_t> with = words({1, 1, 1, 4, 0, 0, 7, 1, 0x41000000, 0xABCD});
    xdrmem_create(&x, reinterpret_cast<char *>(with.data()), u_int(with.size()), XDR_DECODE);
    tbs_acl_h_t out = nullptr;
    ASSERT_TRUE(xdr_tbs_acl_h_t(&x, &out));
    // The last word, 0xABCD, stands for whatever follows in a message. The position must be 36 of
    // 40 bytes: stopping sooner or later would make the reader of the next field start at the
    // wrong place.
    EXPECT_EQ(with.size() - 4, xdr_getpos(&x));
    xdr_destroy(&x);
    EXPECT_EQ(std::vector<std::string>{"Everyone:=7"}, entries(out));
    // xdr_free runs the same routine in its freeing mode, which has to release the decoded list
    // and clear the handle.
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_tbs_acl_h_t), reinterpret_cast<char *>(&out));
    EXPECT_EQ(nullptr, out);
}

} // namespace
