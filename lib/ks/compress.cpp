// LZ77 coder with hash chains and a bit-level token stream.
#include "ks/compress.h"
#include "ks/pfm.h"

#include <setjmp.h>

#include "ks/imsg.h"
#include "ks/stg.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr unsigned kMethod = 1;
// One method byte and the uncompressed length as four big-endian bytes.
constexpr size_t kHeader = 5;
constexpr uint32_t kHashSize = 8091;
// Distances 1 to 4096 are stored less one, which just fits the 12-bit field.
constexpr uint32_t kWindow = 4096;  // farthest copy distance
constexpr uint32_t kMinMatch = 3;
// The 5-bit length field holds 0 to 31, and adding the minimum of 3 gives 3 to 34.
constexpr uint32_t kMaxMatch = 34;
// Bounds the work on long chains, at the price of perhaps missing a longer match.
constexpr int kMaxCandidates = 11;
constexpr size_t kNodeUnit = 32000; // allocation unit of the chain-node area
constexpr int kRowBadFormat = 13;   // ks catalogue: "Bad format number for "%s""
constexpr int kRowNoStorage = 15;   // ks catalogue: "Unable to allocate storage."

struct Node {
    uint32_t pos;
    Node *next;
};

// Chain nodes are carved from blocks of the storage area.
struct NodePool {
    stg_area_t area;
    // Next unused node. Nodes are not returned one by one; they go when the area is deleted.
    Node *block = nullptr;
    size_t left = 0;
    Node *get()
    {
        if (left == 0) {
            block = static_cast<Node *>(stg_alloc(area, kNodeUnit));
            if (!block)
                return nullptr;
            left = kNodeUnit / sizeof(Node);
        }
        --left;
        return block++;
    }
};

class BitWriter {
public:
    explicit BitWriter(unsigned char *out) : out_(out) {}
    // Bits leave most significant first. Fewer than 8 stay pending between calls, so at most 39
    // are live and the 64-bit accumulator is wide enough. The mask treats 32 apart because
    // shifting a 32-bit value by 32 is undefined.
    void put(uint32_t bits, int n) // n <= 32
    {
        acc_ = (acc_ << n) | (bits & ((n == 32) ? 0xFFFFFFFFu : ((1u << n) - 1)));
        fill_ += n;
        while (fill_ >= 8) {
            fill_ -= 8;
            out_[len_++] = static_cast<unsigned char>(acc_ >> fill_);
        }
    }
    size_t finish()
    {
        // The last bits are moved to the top of the byte and padded with zeros.
        if (fill_ > 0)
            out_[len_++] = static_cast<unsigned char>(acc_ << (8 - fill_));
        fill_ = 0;
        return len_;
    }

private:
    unsigned char *out_;
    uint64_t acc_ = 0;
    int fill_ = 0;
    size_t len_ = 0;
};

// A token's first bits tell its kind: 0 starts a 7-bit character, 11 a byte from 0x80 up, and 10 a
// copy. The second 1 is the top bit of the byte itself.
inline void put_literal(BitWriter &w, unsigned char c)
{
    if (c < 0x80)
        w.put(c, 8);
    else
        w.put(0x100u | c, 9); // a 1 bit, then the byte itself
}

void bad_data()
{
    imsg_print(IMSG_KIND_ERROR, _ks_ks_msg_table_adr(), kRowBadFormat, "compressed data");
}

} // namespace

// Returns a buffer from stg_malloc, or null on failure. An input of length 0 gives just the 5-byte
// header.
extern "C" void *compress_compress(size_t length, const void *data, size_t *compressed_length)
{
    *compressed_length = 0;
    if (length > 0xFFFFFFFFu)
        return nullptr;
    // The writer does not check bounds, so this must cover the worst case: 9 bits per input byte,
    // or 1.125 times the length, plus the header and a padded last byte.
    size_t cap = static_cast<size_t>(1.25 * static_cast<double>(length) + 32.0);
    unsigned char *out = static_cast<unsigned char *>(stg_malloc(cap));
    if (!out)
        return nullptr;
    const unsigned char *in = static_cast<const unsigned char *>(data);
    BitWriter w(out);
    w.put(kMethod, 8);
    w.put(static_cast<uint32_t>(length), 32);

    Node *heads[kHashSize];
    std::memset(heads, 0, sizeof heads);
    NodePool pool{stg_create_area(kNodeUnit)};
    if (!pool.area) {
        stg_free(out);
        return nullptr;
    }
    // A failure raised inside the encoder (an asynchronous raise delivered
    // in the area's allocator) deletes the node area and the output, then is
    // raised again. Nothing below owns a destructor, so the jump is safe;
    // pool.area and out are not changed between here and the release.
    cl_rec_t frame;
    frame.status = setjmp(frame.jmpbuf);
    if (pfm_cleanup_start(&frame, 0) != 0) {
        stg_delete_area(&pool.area);
        stg_free(out);
        pfm_raise(frame.status);
    }
    uint32_t cur = 0;
    uint32_t remaining = static_cast<uint32_t>(length);
    while (remaining >= kMinMatch) {
        uint32_t maxlen = remaining < kMaxMatch ? remaining : kMaxMatch;
        uint32_t b0 = in[cur], b1 = in[cur + 1], b2 = in[cur + 2];
        // The hash only selects a chain; unequal strings may share one, and the comparison below
        // sorts them out.
        uint32_t h = (b0 * (b0 + 8 * b1 + 64 * b2)) % kHashSize;
        uint32_t best = 0, best_pos = 0;
        int seen = 0;
        for (Node *n = heads[h]; n && seen < kMaxCandidates; n = n->next, ++seen) {
            // Chains run from newest to oldest, so the remaining nodes are out of reach as well.
            if (cur - n->pos > kWindow)
                break;
            const unsigned char *a = in + n->pos, *b = in + cur;
            // A candidate can beat the best match only if it agrees at this index. The index stays
            // inside the input because the loop stops once best reaches maxlen.
            if (a[best] != b[best])
                continue;
            uint32_t k = 0;
            // The match may run past cur into itself. For "aaaaaaa" a literal is followed by a
            // copy of length 6 at distance 1.
            while (k < maxlen && a[k] == b[k])
                ++k;
            if (k > best) {
                best = k;
                best_pos = n->pos;
                if (best == maxlen)
                    break;
            }
        }
        Node *head = heads[h];
        // If the newest node is out of reach, so is the rest of its chain, and the order still
        // holds with the new position.
        if (head && cur - head->pos > kWindow) {
            head->pos = cur; // reuse the stale head; its links stay
        } else {
            Node *n = pool.get();
            if (!n) {
                pfm_cleanup_rls(&frame);
                stg_delete_area(&pool.area);
                stg_free(out);
                return nullptr;
            }
            n->pos = cur;
            n->next = head;
            heads[h] = n;
        }
        // Only positions where a token starts enter the chains; those inside a copy are skipped.
        if (best < kMinMatch) {
            put_literal(w, in[cur]);
            ++cur;
            --remaining;
        } else {
            uint32_t dist = cur - best_pos;
            w.put(2u, 2);
            w.put(dist - 1, 12);
            w.put(best - kMinMatch, 5);
            cur += best;
            remaining -= best;
        }
    }
    while (remaining > 0) {
        put_literal(w, in[cur++]);
        --remaining;
    }
    // The cleanup frame must go before the area is deleted normally, or a later raise would
    // release the same storage again.
    pfm_cleanup_rls(&frame);
    stg_delete_area(&pool.area);
    *compressed_length = w.finish();
    return out;
}

extern "C" void *compress_uncompress(size_t compressed_length, const void *compressed, size_t *length)
{
    *length = 0;
    const unsigned char *in = static_cast<const unsigned char *>(compressed);
    if (!in || compressed_length < kHeader || in[0] != kMethod) {
        bad_data();
        return nullptr;
    }
    uint64_t declared = stg_get_be32(in + 1);
    uint64_t bits = (static_cast<uint64_t>(compressed_length) - kHeader) * 8;
    // No token yields more than 34 bytes for its 19 bits: a longer declared
    // length is refused before anything is allocated.
    if (declared > (bits / 19 + 1) * kMaxMatch) {
        bad_data();
        return nullptr;
    }
    // One byte is requested for a declared length of 0, so an empty result does not depend on a
    // zero-size allocation.
    unsigned char *out = static_cast<unsigned char *>(stg_malloc(declared ? static_cast<size_t>(declared) : 1));
    if (!out) {
        imsg_print(IMSG_KIND_ERROR, _ks_ks_msg_table_adr(), kRowNoStorage);
        return nullptr;
    }
    const unsigned char *p = in + kHeader;
    uint64_t bitpos = 0;
    // Reads the top bit of a byte first, matching the order of BitWriter.
    auto bit_at = [&](uint64_t i) -> uint32_t { return (p[i >> 3] >> (7 - (i & 7))) & 1u; };
    auto take = [&](int n) -> uint32_t {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i)
            v = (v << 1) | bit_at(bitpos++);
        return v;
    };
    uint64_t produced = 0;
    while (produced < declared) {
        uint64_t left = bits - bitpos;
        // The shortest token has 8 bits. Stopping early leaves produced short of declared, which
        // the test after the loop reports.
        if (left < 8)
            break;
        if (bit_at(bitpos) == 0) {
            out[produced++] = static_cast<unsigned char>(take(8));
        } else if (bit_at(bitpos + 1) == 1) {
            if (left < 9)
                break;
            // Skips only the marker bit; the next 8 bits are the byte itself.
            bitpos += 1;
            out[produced++] = static_cast<unsigned char>(take(8));
        } else {
            if (left < 19)
                break;
            bitpos += 2;
            uint64_t dist = take(12) + 1u;
            uint64_t n = take(5) + kMinMatch;
            // Both tests must precede the copy: the source has to lie in output already written,
            // and the copy must end within the declared length.
            if (dist > produced || n > declared - produced)
                break;
            unsigned char *d = out + produced;
            const unsigned char *s = d - dist;
            // Must go byte by byte in ascending order, since source and target may overlap. At
            // distance 1 each step reads the byte just written.
            for (uint64_t k = 0; k < n; ++k)
                d[k] = s[k];
            produced += n;
        }
    }
    // The common exit for truncated and inconsistent data; no partial output is returned.
    if (produced != declared) {
        stg_free(out);
        bad_data();
        return nullptr;
    }
    *length = static_cast<size_t>(declared);
    return out;
}
