// Hash tables, lists and intrusive lists.
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "ks/hash.h"
#include "ks/list.h"
#include "ks/llist.h"
#include "ks/stg.h"
#include "ks/base_capture.h"
#include "support/test_support.h"

namespace {

// Each byte c turns the running value h into h + ((h << 7) ^ c), starting from 0. For "ab", 'a'
// gives 97; then 97 << 7 is 12416, which xor 98 makes 12514, and adding 97 gives 12611.
TEST(KsHash, StringHashValues)
{
    EXPECT_EQ(hash_str_hash(""), 0u);
    EXPECT_EQ(hash_str_hash("a"), 97u);
    EXPECT_EQ(hash_str_hash("ab"), 97u + ((97u << 7) ^ 98u));
    // Bytes above 0x7f count as signed values.
    EXPECT_EQ(hash_str_hash("\xff"), (uint32_t)(0 ^ -1));
}

TEST(KsHash, BucketCountsFromPrimes)
{
    // The count is a prime no smaller than the request while the primes last: 100 gives 127, an
    // exact 127 stays 127, and 128 moves on to 257. A request of 2000000 gets 1048573, so a table
    // may have fewer buckets than were asked for.
    struct Case {
        size_t size;
        unsigned long buckets;
    } cases[] = {{0, 1}, {4, 7}, {100, 127}, {127, 127}, {128, 257}, {2000000, 1048573}};
    for (const Case &c : cases)
        EXPECT_EQ(hash_bucket_count(c.size), c.buckets) << c.size;
}

TEST(KsHash, EnterLookupFree)
{
    hash_table_t *t = hash_str_create(10, sizeof(int), 1);
    ASSERT_NE(t, nullptr);
    const char *key = nullptr;
    void *data = nullptr;
    char name[] = "alpha";
    // Entering returns 0 when the key is new and 1 when it was there already. In both cases data
    // points at the cell's own storage, which is how the 7 written below is read back through
    // data2.
    EXPECT_EQ(hash_str_enter(t, name, &key, &data), 0);
    ASSERT_NE(data, nullptr);
    EXPECT_NE(key, name); // copied into the table's area
    *(int *)data = 7;
    name[0] = 'X'; // the caller's text may change afterwards
    void *data2 = nullptr;
    EXPECT_EQ(hash_str_enter(t, "alpha", &key, &data2), 1);
    EXPECT_EQ(data2, data);
    EXPECT_EQ(*(int *)data2, 7);
    EXPECT_EQ(hash_str_lookup(t, "alpha", &key, &data), 1);
    EXPECT_STREQ(key, "alpha");
    EXPECT_EQ(hash_str_lookup(t, "beta", &key, &data), 0);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(data, nullptr);
    {
        // The capture has to be open before hash_str_free runs, as the warning is printed during
        // that call. The inner block closes it before the remaining checks.
        ks_base_test::Capture cap;
        EXPECT_EQ(hash_str_free(t, "alpha", &key, &data), 1);
        EXPECT_NE(cap.text().find("Warning: hash_str_free on a hash table with copied keys. "
                                  "Memory leak.\n"),
                  std::string::npos)
            << cap.text();
    }
    EXPECT_EQ(hash_str_lookup(t, "alpha", nullptr, nullptr), 0);
    EXPECT_EQ(t->ncells, 0u);
    // The list holds just the one cell freed above, so entering "gamma" must empty it again.
    ASSERT_NE(t->free_list, nullptr);
    // The freed cell is reused.
    EXPECT_EQ(hash_str_enter(t, "gamma", nullptr, &data2), 0);
    EXPECT_EQ(t->free_list, nullptr);
    // Deletion takes the address of the handle and nulls it, so the second call meets a null table
    // and returns 0.
    EXPECT_EQ(hash_delete_ht(&t), 1);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(hash_delete_ht(&t), 0);
}

TEST(KsHash, NullKeysAreReportedNotFatal)
{
    hash_table_t *t = hash_str_create(10, 0, 0);
    // Both outputs start non-null, so finding them null later proves that the failed call cleared
    // them.
    const char *key = "x";
    void *data = &key;
    ks_base_test::Capture cap;
    EXPECT_EQ(hash_str_enter(t, nullptr, &key, &data), 0);
    EXPECT_NE(cap.text().find("Error: Unexpected error in hash package.\n"), std::string::npos)
        << cap.text();
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(hash_str_lookup(t, nullptr, &key, &data), 0);
    EXPECT_EQ(hash_str_free(t, nullptr, &key, &data), 0);
    EXPECT_EQ(hash_str_lookup(nullptr, "a", &key, &data), 0);
    EXPECT_EQ(t->ncells, 0u);
    hash_delete_ht(&t);
}

TEST(KsHash, GrowthAtThresholdKeepsInsertionOrder)
{
    hash_table_t *t = hash_str_create(100, sizeof(int), 1);
    // The request for 100 gives 127 buckets, and with 100 cells allowed per bucket the limit is
    // 127 * 100 = 12700. Growth comes when a cell is added beyond that limit, not when it is
    // reached: cell 12700 still fits, cell 12701 moves the table to 257 buckets and the limit to
    // 25700.
    ASSERT_EQ(t->nbkts, 127u);
    hash_set_order(t);
    hash_set_dynamic(t, 100);
    EXPECT_EQ(t->climit, 12700u);
    std::vector<std::string> keys;
    for (int i = 0; i < 12701; i++)
        keys.push_back("key" + std::to_string(i));
    for (int i = 0; i < 12700; i++) {
        void *d;
        ASSERT_EQ(hash_str_enter(t, keys[i].c_str(), nullptr, &d), 0);
        *(int *)d = i;
    }
    EXPECT_EQ(t->nbkts, 127u);

    // An in-order scan that is under way when the table grows goes on.
    hash_cursor_t *cur = nullptr;
    const char *k;
    void *d;
    // The scan has to start before the last key goes in, so that the cursor is live while the
    // table grows.
    ASSERT_EQ(hash_str_next_in_order(t, &cur, &k, &d), 1);
    EXPECT_STREQ(k, "key0");
    ASSERT_EQ(hash_str_enter(t, keys[12700].c_str(), nullptr, &d), 0); // the 12,701st cell
    *(int *)d = 12700;
    EXPECT_EQ(t->nbkts, 257u);
    EXPECT_EQ(t->climit, 25700u);
    // Counting starts at 1 because key0 was already taken from the cursor. The scan then yields 1
    // to 12700, including the cell added after it began, and leaves expect at 12701.
    int expect = 1;
    while (hash_str_next_in_order(t, &cur, &k, &d)) {
        ASSERT_EQ(*(int *)d, expect) << k;
        expect++;
    }
    EXPECT_EQ(expect, 12701);
    EXPECT_EQ(cur, nullptr); // a finished scan frees its cursor
    // These are the first key, one from the middle and the one that caused the growth; all must be
    // found by hash in the enlarged table.
    for (int i : {0, 5000, 12700}) {
        ASSERT_EQ(hash_str_lookup(t, keys[i].c_str(), nullptr, &d), 1);
        EXPECT_EQ(*(int *)d, i);
    }
    hash_delete_ht(&t);
}

TEST(KsHash, BucketScanVisitsEveryCellOnce)
{
    hash_table_t *t = hash_str_create(5, 0, 1);
    std::set<std::string> want;
    for (int i = 0; i < 40; i++) {
        std::string s = "k" + std::to_string(i);
        hash_str_enter(t, s.c_str(), nullptr, nullptr);
        want.insert(s);
    }
    // A multiset keeps repeats. The set comparison shows that no key was missed, and the size
    // comparison that none came up twice.
    std::multiset<std::string> seen;
    hash_cursor_t *cur = nullptr;
    const char *k;
    while (hash_str_next(t, &cur, &k, nullptr))
        seen.insert(k);
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), want);
    EXPECT_EQ(seen.size(), want.size());
    // An abandoned scan is ended with hash_term_scan.
    ASSERT_EQ(hash_str_next(t, &cur, &k, nullptr), 1);
    hash_term_scan(&cur);
    EXPECT_EQ(cur, nullptr);
    hash_delete_ht(&t);
}

TEST(KsHash, IgnoreSpacesAndEnterList)
{
    hash_table_t *t = hash_str_create(10, 0, 0);
    // A run of blanks counts as one, and blanks at either end do not count, so " a b " finds "a
    // b". A blank between letters still matters, which keeps "ab" a different key.
    hash_str_ignore_spaces(t);
    EXPECT_EQ(hash_str_enter(t, "a  b", nullptr, nullptr), 0);
    EXPECT_EQ(hash_str_lookup(t, " a b ", nullptr, nullptr), 1);
    EXPECT_EQ(hash_str_lookup(t, "ab", nullptr, nullptr), 0);

    list_t *l = list_create(STG_AREA_HEAP, 0);
    list_append(l, (void *)"x");
    list_append(l, (void *)"y");
    // The first call finds both strings new and returns 1; the second finds both present and
    // returns 0.
    EXPECT_EQ(hash_str_enter_list(t, l), 1);
    EXPECT_EQ(hash_str_enter_list(t, l), 0);
    list_destroy(l);
    hash_delete_ht(&t);
}

TEST(KsList, AppendInsertRemoveConcat)
{
    stg_area_t area = stg_create_area(512);
    list_t *l = list_create(area, sizeof(int));
    EXPECT_TRUE(list_is_empty(l));
    int a = 1, b = 2, c = 3;
    list_elem_t *ea = list_append(l, &a);
    list_elem_t *ec = list_append(l, &c);
    // The new element goes after the given one, and a null position means the front. The values
    // run 1,3 then 1,2,3 then 3,1,2,3; removing front and ec leaves 1,2.
    list_insert(l, ea, &b);
    list_elem_t *front = list_insert(l, nullptr, &c);
    EXPECT_EQ(list_length(l), 4);
    list_remove(l, front);
    list_remove(l, ec); // the tail: the last element moves back
    void *d = nullptr;
    // The list keeps the caller's pointers, not copies of the ints, so a, b and c must outlive it.
    EXPECT_EQ(list_final(l, &d), &b);
    std::vector<int> got;
    for (list_elem_t *e = list_next(l, nullptr, &d); e; e = list_next(l, e, &d))
        got.push_back(*(int *)d);
    EXPECT_EQ(got, (std::vector<int>{1, 2}));

    int attr = 42;
    list_set_attrs(l, ea, sizeof attr, &attr);
    list_t *copy = list_create(STG_AREA_HEAP, sizeof(int));
    // The source lies in a storage area and the target on the heap. Attributes travel with their
    // elements.
    list_concat(copy, l);
    size_t sz = 0;
    EXPECT_EQ(*(int *)list_get_attrs(copy, copy->first, &sz), 42);
    EXPECT_EQ(sz, sizeof(int));
    EXPECT_EQ(list_length(copy), 2);
    list_concat(copy, copy); // a list appended to itself is doubled, once
    EXPECT_EQ(list_length(copy), 4);
    std::vector<int> doubled;
    for (list_elem_t *e = list_next(copy, nullptr, &d); e; e = list_next(copy, e, &d))
        doubled.push_back(*(int *)d);
    EXPECT_EQ(doubled, (std::vector<int>{1, 2, 1, 2}));
    // This steps from element 0 to 1 to 2, the first of the appended half, which must carry its
    // own 42.
    EXPECT_EQ(*(int *)list_get_attrs(copy, list_next(copy, copy->first, nullptr)->next, &sz), 42);
    list_destroy(copy);
    EXPECT_EQ(list_length(nullptr), 0);
    EXPECT_TRUE(list_is_empty(nullptr));
    stg_delete_area(&area);
}

TEST(KsListDeathTest, TooManyAttributeBytesIsFatal)
{
    list_t *l = list_create(STG_AREA_HEAP, 2);
    list_elem_t *e = list_append(l, nullptr);
    int v = 0;
    // The fatal call runs in a child process, so the parent's list is unharmed and can be
    // destroyed afterwards. The list offers 2 bytes and an int needs 4.
    EXPECT_DEATH(list_set_attrs(l, e, sizeof v, &v),
                 "Attempt to store 4 attribute bytes in list providing 2 bytes");
    list_destroy(l);
}

// The link sits inside the item, and its data pointer leads back to the item, so the list
// allocates nothing of its own here.
struct item {
    int value;
    llist_d_t link;
};

int by_value(void *a, void *b)
{
    return static_cast<item *>(a)->value - static_cast<item *>(b)->value;
}

// Walks until it comes back to the head, which carries no item. The ring must be closed, so call
// it only after a first insertion: a head that is still all zero would lead to a null element.
std::vector<int> values(llist_d_t *head)
{
    std::vector<int> r;
    for (llist_d_t *e = head->next; e != head; e = e->next)
        r.push_back(static_cast<item *>(e->data)->value);
    return r;
}

TEST(KsLlist, ZeroHeadBecomesCircular)
{
    llist_d_t head = {nullptr, nullptr, nullptr};
    item one{1, {}};
    llist_d_insert(&head, &one, &one.link, nullptr);
    EXPECT_EQ(head.next, &one.link);
    EXPECT_EQ(head.prev, &one.link);
    EXPECT_EQ(one.link.next, &head);
    EXPECT_EQ(one.link.prev, &head);
    // Removal returns the item and clears its link. The head then points to itself, not back to
    // null as it began.
    EXPECT_EQ(llist_d_remove(&one.link), &one);
    EXPECT_EQ(head.next, &head);
    EXPECT_EQ(head.prev, &head);
    EXPECT_EQ(one.link.next, nullptr);
    EXPECT_EQ(one.link.data, nullptr);
}

TEST(KsLlist, OrderedFrontAndTailInsertion)
{
    llist_d_t head = {nullptr, nullptr, nullptr};
    item a{5, {}}, b{1, {}}, c{3, {}}, d{3, {}}, e{9, {}}, f{0, {}};
    llist_d_insert(&head, &a, &a.link, by_value);
    llist_d_insert(&head, &b, &b.link, by_value);
    llist_d_insert(&head, &c, &c.link, by_value);
    llist_d_insert(&head, &d, &d.link, by_value); // equal: newest first
    EXPECT_EQ(values(&head), (std::vector<int>{1, 3, 3, 5}));
    // The first element is b with value 1. Next comes d, inserted after c with the same value 3
    // and so placed ahead of it.
    EXPECT_EQ(head.next->next, &d.link);
    // LLIST_D_FRONT stands in for the comparison function and a null one appends, so 9 and 0 land
    // at the ends whatever their values.
    llist_d_insert(&head, &e, &e.link, LLIST_D_FRONT);
    llist_d_insert(&head, &f, &f.link, nullptr);
    EXPECT_EQ(values(&head), (std::vector<int>{9, 1, 3, 3, 5, 0}));
    item g{7, {}};
    // The last argument is the link to insert ahead of: 7 goes directly before the 5 held by a,
    // with no comparison made.
    llist_d_insert_before(&head, &g, &g.link, &a.link);
    EXPECT_EQ(values(&head), (std::vector<int>{9, 1, 3, 3, 7, 5, 0}));
    llist_d_remove_list(&head);
    EXPECT_EQ(head.next, &head);
    EXPECT_EQ(a.link.next, nullptr);
}

TEST(KsLlistDeathTest, RemovingAnUnlinkedElementIsFatal)
{
    item x{1, {nullptr, nullptr, nullptr}};
    EXPECT_DEATH(llist_d_remove(&x.link), "elem->next != NULL && elem->prev != NULL");
}

} // namespace
