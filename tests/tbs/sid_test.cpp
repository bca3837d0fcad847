// SID records: text and raw forms, NT packing, hash and compare, credential
// forms, membership and the text of credentials.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "ks/credutl.h"

namespace {

// The record is filled with 0xCC first, so bytes the parser leaves unwritten show up when whole
// records are compared with memcmp. A refused text is reported but does not stop the test.
credutl_sid_t parse(const char *text)
{
    credutl_sid_t s;
    std::memset(&s, 0xCC, sizeof s);
    EXPECT_EQ(credutl_str_to_sid(text, &s), 0) << text;
    return s;
}

// Returns a copy, because the buffer the library writes into ends with this function.
std::string text(const credutl_sid_t &s)
{
    char buf[CREDUTL_SID_STR_SIZE];
    return credutl_sid_to_str(&s, buf);
}

// The raw form is "SID:", the type in decimal, a dot and the data bytes in hex, whatever the type
// means.
std::string raw(const credutl_sid_t &s)
{
    char buf[CREDUTL_SID_STR_SIZE];
    return credutl_sid_to_str_raw(&s, buf);
}

credutl_sid_t nt(const char *text_form)
{
    return parse((std::string("NT:") + text_form).c_str());
}

// Covers accepted spellings first, then texts that must be refused with 1.
TEST(CredutlSid, ParseTable)
{
    // The 24 hex digits are 12 data bytes: revision 1, one sub-authority, six authority bytes
    // ending in 05, then 0x00000015, which is 21. The length of 14 adds the two header bytes for
    // length and type.
    credutl_sid_t s = parse("SID:3.010100000000000500000015");
    EXPECT_EQ(s.type, CREDUTL_SID_TYPE_NT);
    EXPECT_EQ(s.length, 14);
    EXPECT_EQ(text(s), "NT:S-1-5-21");
    credutl_sid_t again = parse(text(s).c_str());
    EXPECT_EQ(std::memcmp(&again, &s, sizeof s), 0);

    // A UNIX record has four bytes of number and one kind byte, so its length is 2 + 5 = 7. The
    // first six bytes, header and number, agree for both; only data[4] tells a user from a group.
    credutl_sid_t u = parse("UNIX:UID-7"), g = parse("UNIX:GID-7");
    EXPECT_EQ(u.length, 7);
    EXPECT_EQ(std::memcmp(&u, &g, 6), 0);
    EXPECT_EQ(u.data[4], CREDUTL_SID_UNIX_UID);
    EXPECT_EQ(g.data[4], CREDUTL_SID_UNIX_GID);
    EXPECT_EQ(std::memcmp(u.data + 5, g.data + 5, sizeof u.data - 5), 0);

    EXPECT_EQ(parse("NOBODY").type, CREDUTL_SID_TYPE_NOBODY);
    EXPECT_EQ(parse("DONTCARE").type, CREDUTL_SID_TYPE_DONTCARE);
    // The first dash is the separator and the second is the sign, so negative ids survive the
    // round trip.
    EXPECT_EQ(text(parse("UNIX:UID--2")), "UNIX:UID--2");
    // No data at all is still a valid record, with only the two header bytes counted.
    EXPECT_EQ(parse("SID:2.").length, 2);
    EXPECT_EQ(parse(("SID:2." + std::string(64, 'a')).c_str()).length, 34) << "32 data bytes fit";

    // Several entries sit just past a limit: authority 256 and type 300 exceed a byte, and
    // 4294967296 is one more than a 32-bit sub-authority holds. The words are case-sensitive, so
    // "nobody" is refused although "NOBODY" is accepted.
    const char *refused[] = {
        "UNIX:XID-7", "NT:", "NT:S-1-x", "NT:S-2-5", "NT:S-1-256-1", "NT:S-1-5-4294967296",
        "SID:300.00", "SID:2", "SID:x.00", "nobody", "Nobody", "",
        "UNIX:UID-x",   // would read as uid 0, which is root here
        "UNIX:UID-", "UNIX:UID-7x", "UNIX:GID-99999999999",
        ("SID:2." + std::string(66, '0')).c_str(), // 33 data bytes do not fit the record
    };
    // keep owns the text of the last entry for the whole loop. The temporary string that first
    // supplied that slot is gone by now, so the slot is pointed at keep before anything reads it.
    std::string keep = "SID:2." + std::string(66, '0');
    refused[sizeof refused / sizeof refused[0] - 1] = keep.c_str();
    for (const char *t : refused) {
        credutl_sid_t out;
        EXPECT_EQ(credutl_str_to_sid(t, &out), 1) << t;
    }
}

TEST(CredutlSid, TextFormsRoundTrip)
{
    credutl_sid_t uid;
    credutl_unix_uid_to_sid(1003, &uid);
    // 1003 is 0x3eb, stored most significant byte first as 000003eb, and the closing 01 is the
    // kind byte for a user.
    EXPECT_EQ(raw(uid), "SID:2.000003eb01");
    EXPECT_EQ(text(uid), "UNIX:UID-1003");
    EXPECT_EQ(raw(CREDUTL_SID_NOBODY), "SID:0.");

    credutl_sid_t odd;
    std::memset(&odd, 0, sizeof odd);
    // Length 5 means three data bytes. data[1] keeps the zero from memset, which gives ab, 00, 01.
    odd.length = 5;
    odd.type = 9;
    odd.data[0] = 0xAB;
    odd.data[2] = 0x01;
    EXPECT_EQ(text(odd), "SID:9.ab0001") << "unknown kinds print raw";

    // Malformed records from the wire or from storage print raw instead of
    // ending the process.
    credutl_sid_t bad_unix = uid;
    // 3 is not a kind the text form can name, so "UNIX:" cannot be printed.
    bad_unix.data[4] = 3;
    EXPECT_EQ(text(bad_unix), "SID:2.000003eb03");
    credutl_sid_t bad_nt = parse("SID:3.0201000000000005");
    EXPECT_EQ(text(bad_nt), "SID:3.0201000000000005") << "two sub-authorities announced, none present";
    // The first authority byte is 01 here, so the authority no longer fits in one byte. The "S-1-"
    // form handles only small authorities, as the refusal of 256 in ParseTable also shows.
    credutl_sid_t big_authority = parse("SID:3.010101000000000500000015");
    EXPECT_EQ(text(big_authority), "SID:3.010101000000000500000015");

    // Both forms must lead back to the same record. For the malformed and unknown ones, text()
    // already gives the raw form, so they pass through the same parser twice.
    for (const credutl_sid_t &s : {uid, odd, bad_unix, bad_nt, CREDUTL_SID_NOBODY, CREDUTL_SID_DONTCARE,
                                   nt("S-1-5-21-1000-2000-3000-1001"), nt("S-1-0-0")}) {
        // back is left uninitialised, and the whole record is compared. The parser therefore has
        // to write the unused tail as well as the bytes within the length.
        credutl_sid_t back;
        ASSERT_EQ(credutl_str_to_sid(raw(s).c_str(), &back), 0) << raw(s);
        EXPECT_EQ(std::memcmp(&back, &s, sizeof s), 0) << raw(s);
        ASSERT_EQ(credutl_str_to_sid(text(s).c_str(), &back), 0) << text(s);
        EXPECT_EQ(std::memcmp(&back, &s, sizeof s), 0) << text(s);
    }
}

// Checks the conversion between the platform's binary SID and the packed record in both
// directions, and then the size limits.
TEST(CredutlSid, NtPacking)
{
    // S-1-5-21-1-2 in the platform's layout: host-order sub-authorities.
    uint8_t in[16] = {1, 2, 0, 0, 0, 0, 0, 5};
    // The second value has four different bytes, so a wrong byte order cannot go unnoticed.
    uint32_t subs[2] = {21, 0x01020304};
    std::memcpy(in + 8, subs, 8);
    credutl_sid_t s;
    credutl_nt_sid_to_sid(in, &s);
    // Eight bytes of revision, count and authority plus two sub-authorities of four bytes make 16,
    // and the header adds 2.
    EXPECT_EQ(s.length, 2 + 16);
    const uint8_t packed[16] = {1, 2, 0, 0, 0, 0, 0, 5, 0, 0, 0, 21, 1, 2, 3, 4};
    EXPECT_EQ(std::memcmp(s.data, packed, 16), 0) << "sub-authorities most significant byte first";
    uint8_t out[CREDUTL_NT_SID_BUF_SIZE];
    credutl_sid_to_nt_sid(&s, sizeof out, out);
    EXPECT_EQ(std::memcmp(out, in, 16), 0);

    // Six sub-authorities fit the record; seven do not and give NOBODY.
    EXPECT_EQ(nt("S-1-5-1-2-3-4-5-6").length, 34);
    // Seven sub-authorities would need 8 + 28 = 36 data bytes, and the record has 32. Parsing
    // still returns 0 here, so a caller has to look at the type to notice that the SID was not
    // kept.
    EXPECT_EQ(nt("S-1-5-1-2-3-4-5-6-7").type, CREDUTL_SID_TYPE_NOBODY);

    // A record that is not an NT SID has no platform form; the null SID is written in its place.
    credutl_sid_to_nt_sid(&CREDUTL_SID_DONTCARE, sizeof out, out);
    const uint8_t null_sid[12] = {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(out, null_sid, 12), 0) << "S-1-0-0";
}

// Records that compare equal must be usable as one hash key, so both the hash values and the
// comparison rules are pinned here.
TEST(CredutlSid, HashAndCompare)
{
    credutl_sid_t uid;
    credutl_unix_uid_to_sid(1003, &uid);
    // The literal values fix the hash function itself; changing the algorithm breaks these checks
    // even if it still spreads keys well.
    EXPECT_EQ(credutl_sid_hash_fn(&uid), 0x9f803871u);
    EXPECT_EQ(credutl_sid_hash_fn(&CREDUTL_SID_DONTCARE), 1u);
    credutl_sid_t s = parse("SID:3.010100000000000500000015");
    EXPECT_EQ(credutl_sid_hash_fn(&s), 0x58f2269fu);

    credutl_sid_t n1 = CREDUTL_SID_NOBODY, n2 = CREDUTL_SID_NOBODY;
    n2.data[5] = 0x44;
    EXPECT_TRUE(credutl_sid_keycmp_fn(&n1, &n2)) << "two NOBODY records are equal whatever follows";
    credutl_sid_t u2 = uid;
    // The length of 7 covers data[0] to data[4], so a byte at index 20 must not influence the
    // comparison.
    u2.data[20] = 1; // past the length
    EXPECT_TRUE(credutl_sid_eq(&uid, &u2));
    EXPECT_TRUE(credutl_sid_keycmp_fn(&uid, &u2));
    credutl_sid_t gid;
    // Same number as uid; the two records differ only in the kind byte.
    credutl_unix_gid_to_sid(1003, &gid);
    EXPECT_FALSE(credutl_sid_eq(&uid, &gid));
    EXPECT_FALSE(credutl_sid_keycmp_fn(&uid, &CREDUTL_SID_NOBODY));
}

// The primary group and the two special SIDs are skipped before the limit applies. Of 40 entries
// 37 remain, and 32 of them are kept.
TEST(CredutlCredentials, InitKeepsAtMost32WithoutPrimaryOrSpecials)
{
    credutl_sid_t user, primary;
    credutl_unix_uid_to_sid(1, &user);
    credutl_unix_gid_to_sid(10, &primary);
    credutl_sid_t list[40];
    for (int i = 0; i < 40; i++)
        credutl_unix_gid_to_sid(100 + i, &list[i]);
    // The three entries to be dropped come first, so the first group kept must be list[3].
    list[0] = primary;
    list[1] = CREDUTL_SID_NOBODY;
    list[2] = CREDUTL_SID_DONTCARE;
    credutl_sid_credentials_t cred;
    ASSERT_EQ(credutl_init_sid_credentials(&user, &primary, 40, list, &cred), 0);
    EXPECT_EQ(cred.ngroups, 32);
    for (int i = 0; i < cred.ngroups; i++) {
        EXPECT_FALSE(credutl_sid_eq(&cred.groups[i], &primary));
        EXPECT_EQ(cred.groups[i].type, CREDUTL_SID_TYPE_UNIX);
    }
    EXPECT_TRUE(credutl_sid_eq(&cred.groups[0], &list[3]));

    credutl_sid_t a, b;
    credutl_unix_gid_to_sid(1, &a);
    credutl_unix_gid_to_sid(2, &b);
    // a, a, b, a becomes a, b, a: an entry is compared with its neighbour and not with the whole
    // list.
    credutl_sid_t dup[4] = {a, a, b, a};
    ASSERT_EQ(credutl_init_sid_credentials(&user, &primary, 4, dup, &cred), 0);
    ASSERT_EQ(cred.ngroups, 3) << "only adjacent duplicates go";
    EXPECT_TRUE(credutl_sid_eq(&cred.groups[0], &a));
    EXPECT_TRUE(credutl_sid_eq(&cred.groups[1], &b));
    EXPECT_TRUE(credutl_sid_eq(&cred.groups[2], &a));
    // cred is reused from the call that filled all 32 slots, so a zero length here shows that old
    // entries were cleared.
    EXPECT_EQ(cred.groups[3].length, 0) << "unused slots are zero";
}

// One group more than the fixed record holds. The second argument decides the outcome: 0 refuses
// with 1, and 1 cuts the list to 32.
TEST(CredutlCredentials, WholeToSidTruncation)
{
    credutl_sid_t list[33];
    for (int i = 0; i < 33; i++)
        credutl_unix_gid_to_sid(i, &list[i]);
    // w only borrows list, which lives on the stack. The copy made below has its own groups, and
    // it alone is freed.
    credutl_whole_credentials_t w = {CREDUTL_SID_NOBODY, CREDUTL_SID_NOBODY, 33, list};
    credutl_sid_credentials_t out;
    EXPECT_EQ(credutl_whole_credentials_to_sid(&w, 0, &out), 1);
    ASSERT_EQ(credutl_whole_credentials_to_sid(&w, 1, &out), 0);
    EXPECT_EQ(out.ngroups, 32);

    credutl_whole_credentials_t copy;
    ASSERT_EQ(credutl_copy_whole_credentials(&w, &copy), 0);
    EXPECT_EQ(credutl_compare_whole_credentials(&w, &copy), 1);
    // Changes the 33rd group, beyond the 32 of the fixed form, so the comparison has to cover the
    // whole list.
    copy.groups[32].data[3] ^= 1;
    EXPECT_EQ(credutl_compare_whole_credentials(&w, &copy), 0);
    credutl_free_whole_credentials(&copy);
    EXPECT_EQ(copy.groups, nullptr);
    EXPECT_EQ(copy.ngroups, 0);
}

// Starts with one NT group, then adds, removes and fills entries, so each step depends on the list
// the previous one left.
TEST(CredutlCredentials, Membership)
{
    credutl_sid_credentials_t cred;
    std::memset(&cred, 0, sizeof cred);
    cred.user = nt("S-1-5-21-9-9-9-1000");
    cred.group = nt("S-1-5-21-9-9-9-1001");
    cred.ngroups = 1;
    cred.groups[0] = nt("S-1-5-32-544");
    credutl_sid_t unix_group;
    credutl_unix_gid_to_sid(5, &unix_group);

    EXPECT_EQ(credutl_has_user_sid(&cred.user, &cred), 1);
    EXPECT_EQ(credutl_has_user_sid(&cred.groups[0], &cred), 1) << "an NT SID of one of the groups";
    EXPECT_EQ(credutl_has_user_sid(&CREDUTL_SID_NOBODY, &cred), 0);
    EXPECT_EQ(credutl_has_group_sid(&cred.group, &cred), 1);
    EXPECT_EQ(credutl_has_group_sid(&cred.groups[0], &cred), 1);
    EXPECT_EQ(credutl_has_group_sid(&unix_group, &cred), 0);
    ASSERT_EQ(credutl_add_group_sid_to_group_list(&cred, &unix_group), 0);
    EXPECT_EQ(credutl_has_user_sid(&unix_group, &cred), 0) << "a UNIX group SID is not the user";
    EXPECT_EQ(credutl_has_group_sid(&unix_group, &cred), 1);
    // The SID to remove is passed as a pointer into the list that the call changes. unix_group
    // then moves from slot 1 to slot 0 and the count falls from 2 to 1.
    ASSERT_EQ(credutl_remove_group_sid_from_group_list(&cred, &cred.groups[0]), 0);
    EXPECT_EQ(cred.ngroups, 1);
    EXPECT_TRUE(credutl_sid_eq(&cred.groups[0], &unix_group)) << "the last entry moves into the slot";
    // The same SID is added repeatedly, so adding does not filter duplicates. Once all 32 slots
    // are taken, the next call must return 1.
    while (cred.ngroups < 32)
        credutl_add_group_sid_to_group_list(&cred, &unix_group);
    EXPECT_EQ(credutl_add_group_sid_to_group_list(&cred, &unix_group), 1);

    credutl_credentials_t num;
    // Both 4s equal the primary gid and go, leaving only 5. Gid 4 is still found below, because
    // the primary counts as membership.
    int gids[3] = {4, 5, 4};
    ASSERT_EQ(credutl_init_credentials(10, 4, 3, gids, &num), 0);
    EXPECT_EQ(num.ngroups, 1) << "the primary gid leaves the list";
    EXPECT_EQ(credutl_has_group(4, &num), 1);
    EXPECT_EQ(credutl_has_group(5, &num), 1);
    EXPECT_EQ(credutl_has_group(6, &num), 0);
}

// A text that does not fit is cut and marked with a plus sign, and it stays terminated within the
// given size.
TEST(CredutlCredentials, TextOverflowEndsInPlus)
{
    credutl_sid_t list[40];
    // Each SID prints as 49 characters, so 40 of them run to about 2000 and cannot fit in 300
    // bytes.
    for (int i = 0; i < 40; i++)
        list[i] = nt(("S-1-5-21-1111111111-2222222222-3333333333-" + std::to_string(1000 + i)).c_str());
    credutl_whole_credentials_t w = {list[0], list[1], 40, list};
    char buf[300];
    credutl_whole_credentials_to_str(&w, sizeof buf, buf);
    std::string s = buf;
    EXPECT_LT(s.size(), sizeof buf);
    EXPECT_EQ(s.substr(0, 5), "UID: ");
    // The cut can fall so that a blank follows the plus, and both endings are accepted.
    EXPECT_EQ(s.back() == '+' || s.substr(s.size() - 2) == "+ ", true) << s;

    // Only 19 characters fit, so the cut falls inside the first SID. The plus takes the last place
    // before the terminator.
    char tiny[20];
    credutl_whole_credentials_to_str(&w, sizeof tiny, tiny);
    EXPECT_EQ(std::strlen(tiny), 19u);
    EXPECT_EQ(tiny[18], '+');

    credutl_sid_credentials_t sc;
    std::memset(&sc, 0, sizeof sc);
    credutl_unix_uid_to_sid(3, &sc.user);
    credutl_unix_gid_to_sid(4, &sc.group);
    sc.ngroups = 1;
    credutl_unix_gid_to_sid(5, &sc.groups[0]);
    char big[1024];
    // Every entry is followed by a blank, including the last, so the expected text ends in one.
    EXPECT_STREQ(credutl_sid_credentials_to_str(&sc, big), "UID: UNIX:UID-3 GID: UNIX:GID-4 Groups: UNIX:GID-5 ");
    credutl_credentials_t num = {3, 4, 2, {5, 6}};
    EXPECT_STREQ(credutl_credentials_to_str(&num, big), "UID: 3 GID: 4 Groups: 5 6 ");
}

TEST(CredutlCredentials, StringFormsCopyCompareAndNames)
{
    char g1[] = "staff", g2[] = "wheel";
    char *groups[2] = {g1, g2};
    // The null second name has to survive copying, and two nulls have to compare as equal.
    credutl_whole_string_credentials_t w = {const_cast<char *>("alice"), nullptr, 2, groups};
    credutl_whole_string_credentials_t copy;
    ASSERT_EQ(credutl_copy_whole_string_credentials(&w, &copy), 0);
    EXPECT_EQ(credutl_compare_whole_string_credentials(&w, &copy), 1);
    EXPECT_NE(copy.groups[1], g2) << "a deep copy";
    // Changes only the case of one letter. This is enough to make the records differ, and it
    // touches the copy alone.
    copy.groups[1][0] = 'W';
    EXPECT_EQ(credutl_compare_whole_string_credentials(&w, &copy), 0) << "exact strings";
    credutl_free_whole_string_credentials(&copy);
    EXPECT_EQ(copy.groups, nullptr);

    // Either slash separates the domain. Without one the domain is "<unknown>", while a leading
    // backslash gives an empty domain, so the two cases stay distinct.
    struct Case {
        const char *name, *domain, *user;
    } cases[] = {
        {"CORP\\alice", "CORP", "alice"},
        {"CORP/alice", "CORP", "alice"},
        {"alice", "<unknown>", "alice"},
        {"\\bob", "", "bob"},
        {"CORP\\", "CORP", ""},
        {"averyveryverylongdomain\\u", "averyvery", "u"},
    };
    for (const Case &c : cases) {
        // Ten bytes hold nine characters and the terminator. "<unknown>" just fits, and the long
        // domain is cut to "averyvery" without harming the user part.
        char domain[10], user[16];
        credutl_crack_fq_name(c.name, domain, sizeof domain, user, sizeof user);
        EXPECT_STREQ(domain, c.domain) << c.name;
        EXPECT_STREQ(user, c.user) << c.name;
    }
}

} // namespace
