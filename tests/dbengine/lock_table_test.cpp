// Lock letters and the merging of lock-request entries.
#include <gtest/gtest.h>

#include "dbengine/eng_error.h"
#include "dbengine/eng_lock.h"

namespace {

TEST(LockLetters, TableOfRequestedAgainstCurrent) {
    // Requested letter, then the outcome on 'f', 'r', 'i', 'w', 'x' inside a
    // transaction; a result letter means applied with that letter.
    struct Row {
        char req;
        int out[5];
        char letter[5];
    } rows[] = {
        {'r', {0, S_NOTFREE, S_NOTFREE, S_NOTFREE, S_NOTFREE}, {'r', 0, 0, 0, 0}},
        {'w', {0, 0, 0, S_NOTFREE, S_NOTFREE}, {'w', 'w', 'w', 0, 0}},
        {'i', {0, 0, S_NOTFREE, S_NOTFREE, S_NOTFREE}, {'i', 'i', 0, 0, 0}},
        {'x', {0, 0, S_NOTFREE, S_NOTFREE, S_NOTFREE}, {'x', 'x', 0, 0, 0}},
        {'k', {S_NOTLOCKED, LOCK_KEEP, LOCK_KEEP, LOCK_KEEP, LOCK_UNCHANGED}, {0, 0, 0, 0, 0}},
        {'q', {S_BADTYPE, S_BADTYPE, S_BADTYPE, S_BADTYPE, S_BADTYPE}, {0, 0, 0, 0, 0}},
    };
    const char current[5] = {'f', 'r', 'i', 'w', 'x'};
    for (const Row &r : rows) {
        for (int c = 0; c < 5; ++c) {
            lock_descriptor d;
            d.letter = current[c];
            int rc = lock_letter_apply(&d, r.req, true);
            EXPECT_EQ(rc, r.out[c]) << r.req << " on " << current[c];
            if (rc == LOCK_APPLIED) {
                EXPECT_EQ(d.letter, r.letter[c]);
                EXPECT_EQ(d.previous, current[c]);
            } else if (rc < 0 || rc == LOCK_UNCHANGED) {
                EXPECT_EQ(d.letter, current[c]);  // 'k' on 'x' is a no-op
                EXPECT_FALSE(d.kept);
            } else {
                EXPECT_TRUE(d.kept);
                EXPECT_EQ(d.letter, current[c]);
            }
        }
    }
    // Outside a transaction only 'r' and 'x' may be asked for.
    for (char req : {'w', 'i', 'k'}) {
        lock_descriptor d;
        d.letter = req == 'k' ? 'r' : 'f';
        EXPECT_EQ(lock_letter_apply(&d, req, false), S_NOTRANS) << req;
    }
    lock_descriptor d;
    EXPECT_EQ(lock_letter_apply(&d, 'x', false), LOCK_APPLIED);
}

TEST(LockLetters, RequestEntriesMergeToTheStrongerLetter) {
    lock_file_state none, read1, intent, excl;
    read1.lock_count = 1;
    intent.lock_count = -2;
    excl.excl_count = 1;
    lock_request req;
    // A record type and a set sharing file 3: one entry, the stronger letter.
    lock_request_add(&req, 3, 'r', none);
    lock_request_add(&req, 3, 'w', none);
    lock_request_add(&req, 3, 'r', none);  // does not weaken it
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].second, 'w');
    lock_request_add(&req, 4, 'i', none);
    lock_request_add(&req, 4, 'w', none);
    EXPECT_EQ(req[1].second, 'w');
    lock_request_add(&req, 4, 'x', none);
    EXPECT_EQ(req[1].second, 'x');
    // Files whose lock already covers the letter need no entry.
    lock_request_add(&req, 5, 'r', read1);
    lock_request_add(&req, 6, 'i', intent);
    lock_request_add(&req, 7, 'w', excl);
    EXPECT_EQ(req.size(), 2u);
    lock_request_add(&req, 5, 'w', read1);
    lock_request_add(&req, 6, 'w', intent);
    lock_request_add(&req, 8, 'x', read1);
    ASSERT_EQ(req.size(), 5u);
    EXPECT_EQ(req[4], (std::pair<int16_t, char>(8, 'x')));
}

}  // namespace
