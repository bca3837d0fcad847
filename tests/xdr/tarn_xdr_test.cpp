// Exchange records: golden forms written by hand, the encoders' and
// decoders' statuses, and the dirent's name bound.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "ks/stg.h"
#include "odfs/xdr/tarn_xdr.h"
#include "xdr/xdr_fixtures.h"

using namespace xdr_golden;
using namespace xdr_fixtures;

namespace {

// The whole object is set to zero, padding and unused array tails included. check_record compares
// whole records with memcmp, so both the sample and the decode target must start from the same
// bytes.
template <typename T> T zeroed()
{
    T v;
    std::memset(&v, 0, sizeof v);
    return v;
}

tarn_vstat_t sample_tarn_vstat()
{
    // Text shorter than its array relies on the zeroed tail: decoding must reproduce those bytes
    // for the whole-record comparison to hold.
    tarn_vstat_t v = zeroed<tarn_vstat_t>();
    v.vstat = sample_vstat();
    v.checked_out = TRUE;
    std::strcpy(v.text, "lnk");
    return v;
}
// The text goes out as its length without the NUL, then the bytes padded to a multiple of four:
// "lnk" is 3 and then four bytes.
Bytes tarn_vstat_bytes() { return cat({sample_vstat_bytes(), be32(1), be32(3), {'l', 'n', 'k', 0}}); }

tarn_dirent_t sample_dirent()
{
    tarn_dirent_t d = zeroed<tarn_dirent_t>();
    d.fileid = 0x21;
    d.cookie = 0x22;
    d.name_state = 0x1800;
    d.rule = 5;
    d.elem_oid = oid_b();
    d.elem_mtype = 2;
    d.ver_oid = oid_a();
    d.ver_mtype = 3;
    d.namlen = 5;
    // The copy brings no NUL. The length lives in namlen, and the zero after the name comes from
    // zeroed().
    std::memcpy(d.name, "hello", 5);
    d.flag = TRUE;
    return d;
}
// The 5-byte name takes 8 bytes.
Bytes dirent_bytes()
{
    // The name comes first on the wire, ahead of the fields set before it in sample_dirent. After
    // the name the rest is fixed at 60 bytes: four words, 16 + 4, 16 + 4 and the flag word.
    return cat({be32(5), {'h', 'e', 'l', 'l', 'o', 0, 0, 0}, be32(0x21), be32(0x22), be32(0x1800), be32(5),
                oid_b_bytes(), be32(2), uuid_a_bytes(), be32(3), be32(1)});
}

tarn_scope_t sample_scope()
{
    tarn_scope_t s = zeroed<tarn_scope_t>();
    s.scope_oid = oid_b();
    s.root_oid = oid_a();
    std::strcpy(s.name, "/vobs/src");
    s.gn = 42;
    return s;
}
Bytes scope_bytes()
{
    // The 9-byte name is padded to 12, so the whole form is 16 + 16 + 4 + 12 + 4 = 52 bytes. The
    // buffer sizes 40 and 64 used further down lie on either side of that.
    return cat({oid_b_bytes(), uuid_a_bytes(), be32(9), {'/', 'v', 'o', 'b', 's', '/', 's', 'r', 'c', 0, 0, 0},
                be32(42)});
}

tarn_synceleminfo_t sample_sync()
{
    tarn_synceleminfo_t s = zeroed<tarn_synceleminfo_t>();
    std::strcpy(s.object_path, "a/b");
    s.parent_oid = oid_b();
    s.replica_uuid = uuid_a();
    s.object_oid = oid_b();
    std::strcpy(s.prev_version_str, "/main/1");
    std::strcpy(s.curr_version_str, "/main/12");
    return s;
}
Bytes sync_bytes()
{
    // "/main/1" has 7 bytes and gets one byte of padding; "/main/12" has exactly 8 and gets none,
    // which shows that no NUL is sent.
    return cat({be32(3), {'a', '/', 'b', 0}, oid_b_bytes(), uuid_a_bytes(), oid_b_bytes(), be32(7),
                {'/', 'm', 'a', 'i', 'n', '/', '1', 0}, be32(8), {'/', 'm', 'a', 'i', 'n', '/', '1', '2'}});
}

// Encodes with an encoder; checks the status and hands out the bytes.
template <typename T, typename Enc> Bytes encoded(Enc enc, const T &rec)
{
    u_int len = 0;
    char *buf = nullptr;
    EXPECT_EQ(enc(&rec, &len, &buf), 0);
    // A failed encode yields no bytes, so the caller's comparison reports it instead of reading
    // through a null pointer.
    if (buf == nullptr)
        return {};
    Bytes out(buf, buf + len);
    // The encoder hands its buffer to the caller, who must release it with stg_free. The bytes are
    // copied out first.
    stg_free(buf);
    return out;
}

template <typename T, typename Dec> tbs_status_t decoded(Dec dec, const Bytes &bytes, T *rec)
{
    // std::string gives a non-null pointer even for zero bytes, so the empty prefix is judged by
    // its length and not as a missing argument.
    std::string copy(bytes.begin(), bytes.end());
    return dec(u_int(bytes.size()), copy.data(), rec);
}

// Golden form, decode back, and every strict prefix refused with 1001.
template <typename T, typename Enc, typename Dec>
void check_record(const char *what, const T &sample, const Bytes &golden, Enc enc, Dec dec)
{
    EXPECT_EQ(encoded(enc, sample), golden) << what;
    T back = zeroed<T>();
    // ASSERT leaves this function alone, not the calling test, so the remaining record types are
    // still checked after a failure here.
    ASSERT_EQ(decoded(dec, golden, &back), 0) << what;
    EXPECT_EQ(std::memcmp(&back, &sample, sizeof back), 0) << what;
    // Cuts are made at every byte, not just at word borders. For the 52-byte scope record that
    // means lengths 0 to 51.
    for (size_t n = 0; n < golden.size(); n++) {
        T part = zeroed<T>();
        EXPECT_EQ(decoded(dec, Bytes(golden.begin(), golden.begin() + long(n)), &part), TBS_ST_ERROR)
            << what << " prefix " << n;
    }
}

TEST(TarnXdr, RecordsGoldenAndTruncation)
{
    check_record("vstat", sample_tarn_vstat(), tarn_vstat_bytes(), tarn_vstat_encode, tarn_vstat_decode);
    check_record("dirent", sample_dirent(), dirent_bytes(), tarn_dirent_encode, tarn_dirent_decode);
    check_record("scope", sample_scope(), scope_bytes(), tarn_scope_encode, tarn_scope_decode);
    check_record("synceleminfo", sample_sync(), sync_bytes(), tarn_synceleminfo_encode, tarn_synceleminfo_decode);
}

// Records at their largest still fit their fixed encode buffers.
TEST(TarnXdr, LargestRecordsFitTheirBuffers)
{
    tarn_vstat_t v = sample_tarn_vstat();
    // Both SIDs get the same raised length; the 208 bytes expected below for the attributes depend
    // on it.
    v.vstat.fstat.usid.length = 34;
    v.vstat.fstat.gsid = v.vstat.fstat.usid;
    // The last byte of the array is left alone. It is still zero from the sample and ends the
    // string; the loop over the pathnames and the scope name below rely on the same thing.
    std::memset(v.text, 't', sizeof v.text - 1);
    tarn_synceleminfo_t s = sample_sync();
    for (char *p : {s.object_path, s.prev_version_str, s.curr_version_str})
        std::memset(p, 'p', sizeof(tbs_pname_t) - 1);
    tarn_scope_t sc = sample_scope();
    std::memset(sc.name, 'n', sizeof sc.name - 1);
    tarn_dirent_t d = sample_dirent();
    d.namlen = 255;
    std::memset(d.name, 'd', 255);
    EXPECT_EQ(encoded(tarn_vstat_encode, v).size(), 208u + 4 + 4 + 1024);
    // Three pathnames of 1023 bytes take 4 + 1024 each, and the three 16-byte identifiers add 48.
    EXPECT_EQ(encoded(tarn_synceleminfo_encode, s).size(), 3u * 1028 + 48);
    EXPECT_EQ(encoded(tarn_scope_encode, sc).size(), 32u + 1028 + 4);
    Bytes dirent = encoded(tarn_dirent_encode, d);
    // 255 name bytes are padded to 256, between the length word and the 60 fixed bytes.
    EXPECT_EQ(dirent.size(), 4u + 256 + 60);
    tarn_dirent_t back = zeroed<tarn_dirent_t>();
    ASSERT_EQ(decoded(tarn_dirent_decode, dirent, &back), 0);
    EXPECT_EQ(back.namlen, 255);
    EXPECT_EQ(std::strlen(back.name), 255u) << "a zeroed record keeps the name terminated";
}

TEST(TarnXdr, DirentNameBoundAndNoTerminatorAdded)
{
    tarn_dirent_t back;
    // The fill makes visible which bytes the decoder leaves alone. With a zeroed record a missing
    // terminator could not be told from a written one.
    std::memset(&back, 'x', sizeof back);
    ASSERT_EQ(decoded(tarn_dirent_decode, dirent_bytes(), &back), 0);
    EXPECT_EQ(back.namlen, 5);
    EXPECT_EQ(std::memcmp(back.name, "hello", 5), 0);
    // The wire has zero padding right after "hello", and that must not reach the record either.
    // Callers that want a C string have to zero the record before decoding.
    EXPECT_EQ(back.name[5], 'x') << "the codec adds no NUL";

    // A name that would fill the whole field is refused both ways.
    tarn_dirent_t d = sample_dirent();
    d.namlen = 256;
    std::memset(d.name, 'd', 256);
    u_int len = 0;
    // Any non-null address would do as a marker. It must not be freed, since it points at a local
    // variable.
    char *buf = reinterpret_cast<char *>(&len); // must stay untouched
    char *const before = buf;
    EXPECT_EQ(tarn_dirent_encode(&d, &len, &buf), TBS_ST_ENOMEM);
    EXPECT_EQ(buf, before);
    // 256 is the first length refused. 0x10000 would become 0 if cut to 16 bits, and 0xFFFFFFFF
    // would wrap to 0 if rounded up to a multiple of four in 32 bits. The 400 bytes that follow
    // cover a 256-byte name plus the 60 fixed bytes, so that case cannot fail for lack of input.
    for (uint32_t n : {256u, 0x10000u, 0xFFFFFFFFu}) {
        Bytes wire = cat({be32(n), Bytes(400, 'd')});
        tarn_dirent_t part = zeroed<tarn_dirent_t>();
        EXPECT_EQ(decoded(tarn_dirent_decode, wire, &part), TBS_ST_ERROR) << n;
    }
    // A pathname over 1023 bytes does not decode.
    Bytes long_scope = cat({oid_b_bytes(), uuid_a_bytes(), be32(1024), Bytes(1024, 'n'), be32(1)});
    // The input is complete up to its last word, so the length of 1024 is the sole reason for
    // refusal.
    tarn_scope_t sc = zeroed<tarn_scope_t>();
    EXPECT_EQ(decoded(tarn_scope_decode, long_scope, &sc), TBS_ST_ERROR);
}

// A missing argument is 1072, and a decode without a record reads nothing
// (the data pointer here would fault if it were read).
TEST(TarnXdr, StatusesOfMissingArgumentsAndFailedEncodes)
{
    const char *bad = reinterpret_cast<const char *>(16);
    u_int len = 0;
    char *buf = nullptr;
    EXPECT_EQ(tarn_vstat_decode(100, bad, nullptr), TBS_ST_EINVAL);
    EXPECT_EQ(tarn_dirent_decode(100, bad, nullptr), TBS_ST_EINVAL);
    EXPECT_EQ(tarn_scope_decode(100, bad, nullptr), TBS_ST_EINVAL);
    EXPECT_EQ(tarn_synceleminfo_decode(100, bad, nullptr), TBS_ST_EINVAL);
    // The encoders check the record before they set the output pointer, so buf is still null after
    // these calls.
    EXPECT_EQ(tarn_vstat_encode(nullptr, &len, &buf), TBS_ST_EINVAL);
    EXPECT_EQ(tarn_dirent_encode(nullptr, &len, &buf), TBS_ST_EINVAL);
    EXPECT_EQ(tarn_scope_encode(nullptr, &len, &buf), TBS_ST_EINVAL);
    EXPECT_EQ(tarn_synceleminfo_encode(nullptr, &len, &buf), TBS_ST_EINVAL);
    EXPECT_EQ(buf, nullptr);

    // The record is valid, so each call below lacks exactly one thing and the status can be tied
    // to it.
    tarn_scope_t sc = sample_scope();
    xdrproc_t scope_codec = reinterpret_cast<xdrproc_t>(do_xdr_tarn_scope_t);
    // A buffer size of 0 counts as a missing argument, not as a buffer that is too small.
    EXPECT_EQ(tarn_xdr_encode(0, scope_codec, &sc, &len, &buf), TBS_ST_EINVAL);
    EXPECT_EQ(tarn_xdr_encode(64, nullptr, &sc, &len, &buf), TBS_ST_EINVAL);
    EXPECT_EQ(tarn_xdr_encode(64, scope_codec, nullptr, &len, &buf), TBS_ST_EINVAL);
    EXPECT_EQ(tarn_xdr_decode(nullptr, &sc, 4, "abcd"), TBS_ST_EINVAL);
    EXPECT_EQ(tarn_xdr_decode(scope_codec, nullptr, 4, "abcd"), TBS_ST_EINVAL);
    // A record that does not fit the buffer given is a failed encode.
    EXPECT_EQ(tarn_xdr_encode(40, scope_codec, &sc, &len, &buf), TBS_ST_ENOMEM);
    // A failed encode leaves no buffer behind, so there is nothing to release before the next call
    // reuses buf.
    EXPECT_EQ(buf, nullptr);
    ASSERT_EQ(tarn_xdr_encode(64, scope_codec, &sc, &len, &buf), 0);
    // len is the encoded length, 52, not the 64 bytes asked for.
    EXPECT_EQ(Bytes(buf, buf + len), scope_bytes());
    tarn_scope_t back = zeroed<tarn_scope_t>();
    EXPECT_EQ(tarn_xdr_decode(scope_codec, &back, len, buf), 0);
    EXPECT_STREQ(back.name, "/vobs/src");
    stg_free(buf);
}

// The canonical pathname codec that the view replies use: at most 1023
// bytes, allocated on decode and released in the free direction.
TEST(TarnXdr, CanonicalPathnameCodec)
{
    std::string ok(1023, 'c'), too_long(1024, 'c');
    char *p = &ok[0];
    bool encoded_ok = false;
    // 2048 bytes leave ample room for 4 + 1024, so the refusal of the longer string below comes
    // from its length and not from a full buffer.
    Bytes wire = encode([&](XDR *x) { return xdr_ks_canon_pname_p_t(x, &p); }, &encoded_ok, 2048);
    ASSERT_TRUE(encoded_ok);
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 4), be32(1023));
    char *back = nullptr;
    ASSERT_TRUE(decode(wire, [&](XDR *x) { return xdr_ks_canon_pname_p_t(x, &back); }));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::string(back), ok);
    // The free direction touches no stream, so setting x_op is enough and no create call is
    // needed.
    XDR f;
    f.x_op = XDR_FREE;
    EXPECT_TRUE(xdr_ks_canon_pname_p_t(&f, &back));
    EXPECT_EQ(back, nullptr);

    p = &too_long[0];
    encode([&](XDR *x) { return xdr_ks_canon_pname_p_t(x, &p); }, &encoded_ok, 2048);
    EXPECT_FALSE(encoded_ok);
    Bytes long_wire = cat({be32(1024), Bytes(1024, 'c')});
    EXPECT_FALSE(decode(long_wire, [&](XDR *x) { return xdr_ks_canon_pname_p_t(x, &back); }));
    // back was null before the failed decode, so the free direction is valid whether or not the
    // decode allocated anything.
    EXPECT_TRUE(xdr_ks_canon_pname_p_t(&f, &back));
}

} // namespace
