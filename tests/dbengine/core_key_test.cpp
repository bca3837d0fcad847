// Key files: a randomised model check with a tree checker, the documented
// shapes, and refusal of damaged nodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <sys/stat.h>
#include <vector>

#include "dbtest_core.h"

namespace {

using dbtest::EngineTest;

// Drives the key file code directly and compares it with an independent picture of the tree. Tests
// build a dictionary, then add and remove values with made-up record addresses. check_tree reads
// the raw nodes and checks their shape, while scan reads entries through the stepping calls, so
// errors in the stored tree and in the positions both show. Other tests pin the split, the bytes
// on disk, the compound order and the answer to damaged nodes. The helpers share the engine's
// global working file, which has to be set before a node is fetched.
struct Entry {
    int keyno;
    std::string value;
    DB_ADDR dba;
};

// open_keys has to run before the other helpers: the field indices and keyfile_ are -1 until it
// fills them, and they are used as array indices without a check.
class KeyTest : public EngineTest {
protected:
    // One key file of N keys per node holding three key fields of record
    // 10001: A int (duplicates), B char[8] (duplicates), C int (unique), and a
    // compound key K = (A ascending, C descending).
    void open_keys(int N) {
        dict_builder b(512);
        int dat = b.data_file("k.dat", 10);
        int key = b.key_file("k.key", N);
        b.system_record(dat);
        int rec = b.record(dat);
        int a = b.field(rec, 'i', 4, 'd', key);
        b.field(rec, 'c', 8, 'd', key, 0, 8);
        int c = b.field(rec, 'i', 4, 'u', key);
        b.compound(rec, 'd', key, {{a, 'a'}, {c, 'd'}});
        dbtest::write_dictionary(b, dir_, "keys");
        ASSERT_EQ(dbtest::core_open(&task_, {"keys"}), S_OKAY);
        ASSERT_EQ(d_init(&task_, CURR_DB), S_OKAY);
        // Fields are numbered from 1000 in the order they were added, with the compound key last,
        // and check_field turns a number into the index used for eng_task->fields.
        ASSERT_EQ(check_field(1000, &fa_), S_OKAY);
        ASSERT_EQ(check_field(1001, &fb_), S_OKAY);
        ASSERT_EQ(check_field(1002, &fc_), S_OKAY);
        ASSERT_EQ(check_field(1003, &fk_), S_OKAY);
        keyfile_ = eng_task->fields[static_cast<size_t>(fa_)].keyfile;
    }
    // Gives the four little-endian bytes that a key holds. These do not sort as text in number
    // order: -1 is FF FF FF FF and would follow 39, which is 27 00 00 00. That is why
    // want_a_sorted sorts the model's entries anew.
    static std::string int_value(int32_t v) {
        std::string s(4, '\0');
        put_le32(&s[0], static_cast<uint32_t>(v));
        return s;
    }
    // Fills the whole eight bytes, with zeros after the text, because scan returns full-length
    // values and they are compared byte for byte; -3 becomes k-0003 and two zeros.
    static std::string str_value(int v) {
        char b[8] = {0};
        std::snprintf(b, sizeof b, "k%05d", v);
        return std::string(b, 8);
    }
    int field_of(int keyno) {
        for (int f : {fa_, fb_, fc_, fk_})
            if (eng_task->fields[static_cast<size_t>(f)].keyno == keyno) return f;
        return -1;
    }

    // Walks the whole tree: node counts, child bounds, equal leaf depth,
    // order of all entries, and a free chain that with the tree covers every
    // node below next exactly once. Returns the entries in tree order.
    std::vector<Entry> check_tree() {
        std::vector<Entry> out;
        // dio_node_get takes a node number alone and works on the file named by this global, so it
        // must be set before the walk.
        key_file_working = keyfile_;
        page_zero *z = nullptr;
        EXPECT_EQ(dio_zero_get(keyfile_, &z), S_OKAY);
        const file_entry &kf = eng_task->files[static_cast<size_t>(keyfile_)];
        std::vector<int> seen(static_cast<size_t>(z->next), 0);
        int leaf_depth = -1;
        walk(1, 0, z->next, kf, seen, leaf_depth, out);
        // The chain ends at -1. A free node below 2 would be the root or the header, and a chain
        // as long as next must have come back to an earlier node, so the steps are bounded to keep
        // a loop from running for ever.
        for (int32_t n = z->free_head, steps = 0; n != -1; ++steps) {
            EXPECT_LT(steps, z->next) << "free chain loops";
            if (steps >= z->next || n < 2 || n >= z->next) {
                ADD_FAILURE() << "free node " << n;
                break;
            }
            // The counter was raised by walk for nodes in the tree, so this catches a node that is
            // both in use and free as well as one met twice in the chain.
            EXPECT_EQ(seen[static_cast<size_t>(n)]++, 0) << "node " << n << " twice";
            char *p = nullptr;
            EXPECT_EQ(dio_node_get(n, &p, false), S_OKAY);
            // A free node keeps the link to the next one at offset 6, where a node in use has its
            // first child.
            n = get_le32(p + 6);
        }
        for (int32_t n = 1; n < z->next; ++n) EXPECT_EQ(seen[static_cast<size_t>(n)], 1) << "node " << n;
        // Strictly less, so two entries with the same key, value and address fail as well.
        for (size_t i = 1; i < out.size(); ++i) EXPECT_LT(order(out[i - 1], out[i]), 0) << "order at " << i;
        return out;
    }
    // The key number comes first because all fields share one tree: each field's entries then form
    // one unbroken run. Within a run the value decides, and equal values follow their addresses.
    int order(const Entry &x, const Entry &y) {
        if (x.keyno != y.keyno) return x.keyno < y.keyno ? -1 : 1;
        int c = field_compare(field_of(x.keyno), x.value.data(), y.value.data());
        if (c != 0) return c;
        return dba_compare(x.dba, y.dba);
    }
    // Visits the tree in order: child i, then entry i, and after entry c - 1 the final child. For
    // a node with 2 entries that is child 0, entry 0, child 1, entry 1, child 2, which gives out
    // its sorted order.
    void walk(int32_t num, int depth, int32_t next, const file_entry &kf, std::vector<int> &seen, int &leaf_depth,
              std::vector<Entry> &out) {
        ASSERT_GE(num, 1);
        ASSERT_LT(num, next);
        ASSERT_EQ(seen[static_cast<size_t>(num)]++, 0) << "node " << num << " reached twice";
        char *p = nullptr;
        ASSERT_EQ(dio_node_get(num, &p, false), S_OKAY);
        // Works on a copy, so that the slots still to come do not depend on p staying valid while
        // the recursion fetches other nodes.
        std::vector<char> b(p, p + kf.page_size);
        int c = get_le16(&b[4]);
        ASSERT_LT(c, kf.slots) << "node " << num;
        if (num != 1) {
            ASSERT_GE(c, 1) << "node " << num;
        }
        const char *s0 = &b[6];
        bool leaf = get_le32(s0) == -1;
        for (int i = 0; i <= c; ++i) {
            // Also right for i == c: the final child pointer lies where slot c would begin. Either
            // all pointers of a node are -1 or none is.
            int32_t child = get_le32(s0 + i * kf.slot_size);
            ASSERT_EQ(child == -1, leaf) << "node " << num << " child " << i;
            if (!leaf) {
                walk(child, depth + 1, next, kf, seen, leaf_depth, out);
                // A failed ASSERT leaves just the call it is in, so each level has to look for it
                // and return.
                if (HasFatalFailure()) return;
            }
            if (i == c) break;
            const char *s = s0 + i * kf.slot_size;
            Entry e;
            e.keyno = get_le16(s + 4);
            int f = field_of(e.keyno);
            ASSERT_GE(f, 0) << "key number " << e.keyno;
            // The address follows the value at once, so its place depends on the field: 6 + 4 = 10
            // for A, 6 + 8 = 14 for B, though slots have one size throughout the file.
            int len = eng_task->fields[static_cast<size_t>(f)].len;
            e.value.assign(s + 6, static_cast<size_t>(len));
            e.dba = get_le32u(s + 6 + len);
            out.push_back(e);
        }
        if (leaf) {
            if (leaf_depth < 0) leaf_depth = depth;
            ASSERT_EQ(depth, leaf_depth) << "leaves at different depths";
        }
    }
    // Every entry of one field by stepping forward, then backward.
    std::vector<std::pair<std::string, DB_ADDR>> scan(int field, bool forward) {
        std::vector<std::pair<std::string, DB_ADDR>> out;
        EXPECT_EQ(key_select(field), S_OKAY);
        // No position counts as before the first entry when stepping forward and after the last
        // when stepping back, so one loop serves both directions.
        key_edge(KEY_EDGE_NONE);
        int len = eng_task->fields[static_cast<size_t>(field)].len;
        int rc;
        for (rc = key_step(forward); rc == S_OKAY; rc = key_step(forward)) {
            out.emplace_back(std::string(key_pos_value(), static_cast<size_t>(len)), key_pos_dba());
            // Ends a step that circles; rc is then still S_OKAY and the check below fails.
            if (out.size() > 100000) break;
        }
        EXPECT_EQ(rc, S_NOTFOUND);
        return out;
    }
    void read_node(int32_t num, int *count, int32_t *first_child) {
        key_file_working = keyfile_;
        char *p = nullptr;
        ASSERT_EQ(dio_node_get(num, &p, false), S_OKAY);
        *count = get_le16(p + 4);
        *first_child = get_le32(p + 6);
    }

    int fa_ = -1, fb_ = -1, fc_ = -1, fk_ = -1;
    int keyfile_ = -1;
};

using Model = std::multiset<std::pair<std::string, DB_ADDR>>;

// Entries of the int field in key order (signed value, then address).
std::vector<std::pair<std::string, DB_ADDR>> want_a_sorted(const Model &m) {
    std::vector<std::pair<std::string, DB_ADDR>> v(m.begin(), m.end());
    std::sort(v.begin(), v.end(), [](const auto &x, const auto &y) {
        int32_t a = get_le32(x.first.data()), b = get_le32(y.first.data());
        return a != b ? a < b : dba_compare(x.second, y.second) < 0;
    });
    return v;
}

TEST_F(KeyTest, RandomInsertsAndDeletesMatchAModel) {
    for (int N = 3; N <= 6; ++N) {
        SCOPED_TRACE("N = " + std::to_string(N));
        dbtest::core_close(&task_);
        open_keys(N);
        std::mt19937 rng(1000u + static_cast<unsigned>(N));
        std::map<int, Model> model;  // by field
        const int fields[2] = {fa_, fb_};
        for (int batch = 0; batch < 40; ++batch) {
            for (int op = 0; op < 100; ++op) {
                int field = fields[rng() % 2];
                Model &m = model[field];
                // The first 20 batches insert about 70 times in 100 and the tree grows; the other
                // 20 insert about 35 times and it shrinks. An empty model has nothing to remove,
                // so it forces an insert.
                bool insert = m.empty() || (rng() % 100) < (batch < 20 ? 70u : 35u);
                std::string value;
                DB_ADDR dba;
                if (insert) {
                    // 60 values from -20 to 39 and, below, 40 addresses from slot 2 to 41 make
                    // equal values common and let the same pair come up again.
                    int v = static_cast<int>(rng() % 60) - 20;
                    value = field == fa_ ? int_value(v) : str_value(v);
                    dba = ENGINE_ADDR(0, 2 + rng() % 40);
                    bool exists = m.count({value, dba}) > 0;
                    testing::internal::CaptureStderr();
                    int rc = key_add(field, value.data(), dba);
                    testing::internal::GetCapturedStderr();
                    // The same value at the same address is refused and must leave the tree as it
                    // was; the same value at another address is a normal duplicate.
                    if (exists) {
                        ASSERT_EQ(rc, S_SYSERR);
                    } else {
                        ASSERT_EQ(rc, S_OKAY);
                        m.insert({value, dba});
                    }
                } else {
                    auto it = m.begin();
                    std::advance(it, static_cast<long>(rng() % m.size()));
                    value = it->first;
                    dba = it->second;
                    ASSERT_EQ(key_remove(field, value.data(), dba), S_OKAY);
                    m.erase(it);
                    // Removing the pair once more must find nothing, even when the same value is
                    // still there at other addresses.
                    ASSERT_EQ(key_remove(field, value.data(), dba), S_NOTFOUND);
                }
            }
            std::vector<Entry> all = check_tree();
            if (HasFailure()) return;
            size_t total = model[fa_].size() + model[fb_].size();
            ASSERT_EQ(all.size(), total) << "batch " << batch;
            for (int field : fields) {
                // Duplicates of one value follow address order, which the
                // multiset of (value, address) has too for these types.
                std::vector<std::pair<std::string, DB_ADDR>> want =
                    field == fa_ ? want_a_sorted(model[field])
                                 : std::vector<std::pair<std::string, DB_ADDR>>(model[field].begin(), model[field].end());
                ASSERT_EQ(scan(field, true), want) << "batch " << batch;
                std::reverse(want.begin(), want.end());
                ASSERT_EQ(scan(field, false), want) << "batch " << batch;
            }
            // A located position survives changes to its file.
            if (!model[fa_].empty()) {
                ASSERT_EQ(key_select(fa_), S_OKAY);
                std::string v = int_value(5);
                key_locate(v.data(), 0, nullptr);
                std::string other = str_value(static_cast<int>(rng() % 60));
                // Slots from 100 up lie outside the 2 to 41 of the model, so this pair cannot
                // clash with an entry of it.
                DB_ADDR od = ENGINE_ADDR(0, 100 + batch);
                ASSERT_EQ(key_add(fb_, other.data(), od), S_OKAY);
                ASSERT_EQ(key_remove(fb_, other.data(), od), S_OKAY);
                ASSERT_EQ(key_select(fa_), S_OKAY);
                // Next continues from the located point: after the first entry
                // of 5 when there is one, else at the first entry above 5.
                int rc = key_step(true);
                auto sorted = want_a_sorted(model[fa_]);
                auto nx = std::find_if(sorted.begin(), sorted.end(),
                                       [](const auto &e) { return get_le32(e.first.data()) >= 5; });
                // With entries 5 at slot 2, 5 at slot 9 and 8, the locate rests on the first, so
                // the step gives slot 9. With no 5 at all it rests before 8 and the step gives 8,
                // so nx stays.
                if (nx != sorted.end() && get_le32(nx->first.data()) == 5) ++nx;
                if (nx == sorted.end()) {
                    EXPECT_EQ(rc, S_NOTFOUND);
                } else {
                    ASSERT_EQ(rc, S_OKAY);
                    EXPECT_EQ(std::string(key_pos_value(), 4), nx->first);
                    EXPECT_EQ(key_pos_dba(), nx->second);
                }
            }
        }
        // Empty the tree completely: the root is left empty.
        for (int field : fields) {
            for (const auto &e : model[field]) {
                ASSERT_EQ(key_remove(field, e.first.data(), e.second), S_OKAY);
            }
        }
        int count = -1;
        int32_t child = 0;
        read_node(1, &count, &child);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(child, -1);
        check_tree();
    }
}

// With 5 slots a node keeps 4 entries. The fifth leaves 1 and 2 in node 2, 3 in the root and 4 and
// 5 in node 3. The root stays node 1: its entries move out to two new nodes.
TEST_F(KeyTest, RootSplitsIntoTwoPlusOnePlusTwo) {
    open_keys(5);
    for (int v = 1; v <= 4; ++v) ASSERT_EQ(key_add(fa_, int_value(v).data(), ENGINE_ADDR(0, 2)), S_OKAY);
    int count;
    int32_t child;
    read_node(1, &count, &child);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(child, -1);
    ASSERT_EQ(key_add(fa_, int_value(5).data(), ENGINE_ADDR(0, 2)), S_OKAY);
    read_node(1, &count, &child);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(child, 2);
    int lc, rc;
    int32_t lchild, rchild;
    read_node(2, &lc, &lchild);
    read_node(3, &rc, &rchild);
    EXPECT_EQ(lc, 2);
    EXPECT_EQ(rc, 2);
    EXPECT_EQ(lchild, -1);
    check_tree();
    // Deleting back down to one key merges the tree into its root.
    for (int v = 1; v <= 4; ++v) ASSERT_EQ(key_remove(fa_, int_value(v).data(), ENGINE_ADDR(0, 2)), S_OKAY);
    read_node(1, &count, &child);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(child, -1);
    check_tree();
    ASSERT_EQ(key_remove(fa_, int_value(5).data(), ENGINE_ADDR(0, 2)), S_OKAY);
    read_node(1, &count, &child);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(child, -1);
}

// A node on disk, byte by byte: write time, count, then slots of child
// pointer, key number, value (a character key up to its NUL, zero after it)
// and address, then the final child pointer; nothing else in the page.
TEST_F(KeyTest, NodeBytesOnDisk) {
    open_keys(4);
    // The bytes after the NUL are there to prove that they do not reach the file.
    const char value[8] = {'a', 'b', '\0', 'X', 'Y', 'Z', 'W', 'V'};
    ASSERT_EQ(key_add(fb_, value, ENGINE_ADDR(0, 0x123456)), S_OKAY);
    ASSERT_EQ(dio_flush(), S_OKAY);
    const std::string b = read_bytes("k.key");
    ASSERT_EQ(b.size(), 1024u);
    const int L = eng_task->files[static_cast<size_t>(keyfile_)].slot_size;
    ASSERT_EQ(L, 8 + 10);
    const unsigned char want[] = {
        0x01, 0x00,                                      // count
        0xFF, 0xFF, 0xFF, 0xFF,                          // child: leaf
        0x01, 0x00,                                      // key number of B
        'a', 'b', 0, 0, 0, 0, 0, 0,                      // value
        0x56, 0x34, 0x12, 0x00,                          // address
        0xFF, 0xFF, 0xFF, 0xFF,                          // final child
    };
    EXPECT_NE(get_le32(&b[512]), 0);  // write time
    // Starts at 516, past the four bytes of the write time, and covers 24 bytes; the next check
    // wants zeros from 540 to the end.
    EXPECT_EQ(b.substr(516, sizeof want), std::string(reinterpret_cast<const char *>(want), sizeof want));
    EXPECT_EQ(b.find_first_not_of('\0', 516 + sizeof want), std::string::npos);
}

TEST_F(KeyTest, PositionsStepsAndFieldIsolation) {
    open_keys(4);
    for (int v = 10; v <= 50; v += 10) {
        ASSERT_EQ(key_add(fa_, int_value(v).data(), ENGINE_ADDR(0, v)), S_OKAY);
        ASSERT_EQ(key_add(fb_, str_value(v).data(), ENGINE_ADDR(0, v)), S_OKAY);
        ASSERT_EQ(key_add(fc_, int_value(v).data(), ENGINE_ADDR(0, v)), S_OKAY);
    }
    // Added last but with the lower slot, so it must come before the entry 30 at slot 30.
    ASSERT_EQ(key_add(fa_, int_value(30).data(), ENGINE_ADDR(0, 7)), S_OKAY);
    // Previous from no position is the last key of the field, not of the file.
    ASSERT_EQ(key_select(fb_), S_OKAY);
    key_edge(KEY_EDGE_NONE);
    ASSERT_EQ(key_step(false), S_OKAY);
    EXPECT_EQ(std::string(key_pos_value(), 8), str_value(50));
    ASSERT_EQ(key_select(fa_), S_OKAY);
    key_edge(KEY_EDGE_NONE);
    ASSERT_EQ(key_step(false), S_OKAY);
    EXPECT_EQ(get_le32(key_pos_value()), 50);
    // A value below every key: not found, then next gives the first key.
    ASSERT_EQ(key_locate(int_value(1).data(), 0, nullptr), S_NOTFOUND);
    // The position is a gap and not an entry, which is why the next step gives 10 itself rather
    // than what follows it.
    EXPECT_EQ(key_work.pos->state, KEYPOS_BETWEEN);
    ASSERT_EQ(key_step(true), S_OKAY);
    EXPECT_EQ(get_le32(key_pos_value()), 10);
    // A duplicate value finds its first entry by address; next is the second.
    DB_ADDR found = 0;
    ASSERT_EQ(key_locate(int_value(30).data(), 0, &found), S_OKAY);
    EXPECT_EQ(found, ENGINE_ADDR(0, 7));
    ASSERT_EQ(key_step(true), S_OKAY);
    EXPECT_EQ(key_pos_dba(), ENGINE_ADDR(0, 30));
    // Stepping past the last entry of A meets B's entries and stops.
    ASSERT_EQ(key_locate(int_value(50).data(), 0, nullptr), S_OKAY);
    EXPECT_EQ(key_step(true), S_NOTFOUND);
    // The unique key stops at its one entry.
    ASSERT_EQ(key_select(fc_), S_OKAY);
    EXPECT_EQ(key_locate(int_value(40).data(), 0, &found), S_OKAY);
    EXPECT_EQ(found, ENGINE_ADDR(0, 40));
    testing::internal::CaptureStderr();
    EXPECT_EQ(key_select(fk_ + 100), S_INVFLD);
    testing::internal::GetCapturedStderr();
    // Re-creating the key file drops the positions into its old tree.
    ASSERT_EQ(key_locate(int_value(40).data(), 0, nullptr), S_OKAY);
    // File 1 is k.key, the second file added. With the old position kept, the step in C would go
    // on from 40 to 50.
    ASSERT_EQ(d_initfile(1, &task_, CURR_DB), S_OKAY);
    ASSERT_EQ(key_select(fc_), S_OKAY);
    EXPECT_EQ(key_step(true), S_NOTFOUND);
    ASSERT_EQ(key_select(fa_), S_OKAY);
    EXPECT_EQ(key_step(false), S_NOTFOUND);
}

TEST_F(KeyTest, CompoundKeyOrdersByItsComponents) {
    open_keys(4);
    const file_entry &df = eng_task->files[0];
    std::vector<char> rec(static_cast<size_t>(df.slot_size), 0);
    const field_entry &a = eng_task->fields[static_cast<size_t>(fa_)];
    const field_entry &c = eng_task->fields[static_cast<size_t>(fc_)];
    const int pairs[][2] = {{1, 5}, {1, 9}, {0, 3}, {1, 7}, {2, 1}};
    int slot = 2;
    for (const auto &p : pairs) {
        put_le32(&rec[static_cast<size_t>(a.ptr)], static_cast<uint32_t>(p[0]));
        put_le32(&rec[static_cast<size_t>(c.ptr)], static_cast<uint32_t>(p[1]));
        char k[8];
        ASSERT_EQ(key_build(fk_, rec.data(), k, true), S_OKAY);
        ASSERT_EQ(key_add(fk_, k, ENGINE_ADDR(0, slot++)), S_OKAY);
    }
    std::vector<std::pair<int, int>> got;
    for (const auto &e : scan(fk_, true)) {
        std::string v = e.first;
        // scan returns the stored form of the key; key_transform turns it back in place, on a
        // copy, so that both components read as plain numbers.
        key_transform(fk_, &v[0]);
        got.emplace_back(get_le32(v.data()), get_le32(v.data() + 4));
    }
    const std::vector<std::pair<int, int>> want = {{0, 3}, {1, 9}, {1, 7}, {1, 5}, {2, 1}};
    EXPECT_EQ(got, want);
}

// Compound keys of 32-bit numbers: unsigned components order above 0x7FFFFFFF,
// signed ones below 0, and every element of an array component counts.
TEST_F(KeyTest, CompoundKeyOfNumbersOrdersUnsignedSignedAndArrays) {
    dict_builder b(512);
    int dat = b.data_file("n.dat", 10);
    int key = b.key_file("n.key", 4);
    b.system_record(dat);
    int rec = b.record(dat);
    // Neither component is a key by itself, so the compound key is the one thing stored in the
    // file.
    int u = b.field(rec, 'i', 4, 'n', -1, FLD_UNSIGNED);
    int s = b.field(rec, 'l', 8, 'n', -1, 0, 2);
    b.compound(rec, 'u', key, {{u, 'a'}, {s, 'a'}});
    dbtest::write_dictionary(b, dir_, "nums");
    ASSERT_EQ(dbtest::core_open(&task_, {"nums"}), S_OKAY);
    ASSERT_EQ(d_init(&task_, CURR_DB), S_OKAY);
    int fu = -1, fs = -1, fk = -1;
    ASSERT_EQ(check_field(1000, &fu), S_OKAY);
    ASSERT_EQ(check_field(1001, &fs), S_OKAY);
    ASSERT_EQ(check_field(1002, &fk), S_OKAY);
    const field_entry &fue = eng_task->fields[static_cast<size_t>(fu)];
    const field_entry &fse = eng_task->fields[static_cast<size_t>(fs)];
    const int klen = eng_task->fields[static_cast<size_t>(fk)].len;
    ASSERT_EQ(klen, 12);
    using Value = std::tuple<uint32_t, int32_t, int32_t>;
    std::vector<Value> values;
    // 5 * 4 * 3 = 60 keys on both sides of the sign bit: a signed compare would put 0x80000000
    // before 0, an unsigned one -1 after 5.
    for (uint32_t a : {0u, 1u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu})
        for (int32_t x : {INT32_MIN, -1, 0, 5})
            for (int32_t y : {-7, 0, INT32_MAX}) values.emplace_back(a, x, y);
    std::vector<Value> shuffled = values;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(5));
    std::vector<char> slot(static_cast<size_t>(eng_task->files[0].slot_size), 0);
    std::vector<char> k(static_cast<size_t>(klen));
    int n = 2;
    for (const Value &v : shuffled) {
        put_le32(&slot[static_cast<size_t>(fue.ptr)], std::get<0>(v));
        put_le32(&slot[static_cast<size_t>(fse.ptr)], static_cast<uint32_t>(std::get<1>(v)));
        put_le32(&slot[static_cast<size_t>(fse.ptr) + 4], static_cast<uint32_t>(std::get<2>(v)));
        ASSERT_EQ(key_build(fk, slot.data(), k.data(), true), S_OKAY);
        ASSERT_EQ(key_add(fk, k.data(), ENGINE_ADDR(0, n++)), S_OKAY);
    }
    std::vector<Value> got;
    for (const auto &e : scan(fk, true)) {
        std::string v = e.first;
        key_transform(fk, &v[0]);
        got.emplace_back(get_le32u(v.data()), get_le32(v.data() + 4), get_le32(v.data() + 8));
        // Each stored value is found again, on its own entry.
        DB_ADDR found = 0;
        EXPECT_EQ(key_locate(e.first.data(), 0, &found), S_OKAY);
        EXPECT_EQ(found, e.second);
    }
    // The tuple compares an unsigned and then two signed numbers, which is the order the key must
    // give.
    std::sort(values.begin(), values.end());
    EXPECT_EQ(got, values);
}

TEST_F(KeyTest, DamagedNodesAreKeyFileInconsistencies) {
    open_keys(4);
    for (int v = 1; v <= 12; ++v) ASSERT_EQ(key_add(fa_, int_value(v).data(), ENGINE_ADDR(0, 2)), S_OKAY);
    ASSERT_EQ(dio_flush(), S_OKAY);
    const std::string good = read_bytes("k.key");
    const int P = 512;
    // One change to the file: offset counts from its start, and word chooses four bytes over two.
    // Node n is at n * P, so P + 6 is the root's first child pointer and 2 * P + 4 the count of
    // node 2.
    struct Damage {
        const char *what;
        size_t offset;
        int32_t value;
        bool word;
    };
    const Damage cases[] = {
        {"root child beyond next", static_cast<size_t>(P) + 6, 0x00FFFFF0, true},
        {"root child zero", static_cast<size_t>(P) + 6, 0, true},
        {"root child negative", static_cast<size_t>(P) + 6, -7, true},
        {"count above N", static_cast<size_t>(2 * P) + 4, 9, false},
        {"inner node empty", static_cast<size_t>(2 * P) + 4, 0, false},
    };
    for (const Damage &d : cases) {
        std::string b = good;
        if (d.word)
            put_le32(&b[d.offset], static_cast<uint32_t>(d.value));
        else
            put_le16(&b[d.offset], d.value);
        // Written with a check value that holds, as by a fault of the engine
        // itself: the checks of the tree's shape still catch it.
        size_t at = d.offset / static_cast<size_t>(P) * static_cast<size_t>(P);
        // The seal comes after the damage, for the page that holds it: offset 1028 gives at = 1024
        // and page 2.
        dio_page_seal(&b[at], P, static_cast<int32_t>(d.offset / static_cast<size_t>(P)));
        // Cached pages and open files go first, so that the next access reads the damaged bytes
        // from the disk.
        dio_drop_task();
        dio_close_all();
        korvid_test::write_file(path("k.key"), b);
        ASSERT_EQ(key_select(fa_), S_OKAY);
        testing::internal::CaptureStderr();
        int rc = key_locate(int_value(1).data(), 0, nullptr);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, S_KEYERR) << d.what;
        EXPECT_NE(err.find("key file inconsistency"), std::string::npos) << d.what;
        testing::internal::CaptureStderr();
        // 0 sorts before the keys 1 to 12 and takes the same way down as the search for 1; it must
        // be refused before a new node is added to the file.
        EXPECT_EQ(key_add(fa_, int_value(0).data(), ENGINE_ADDR(0, 3)), S_KEYERR) << d.what;
        testing::internal::GetCapturedStderr();
        struct stat st;
        ASSERT_EQ(::stat(path("k.key").c_str(), &st), 0);
        EXPECT_EQ(st.st_size, static_cast<off_t>(good.size())) << d.what << ": the file must not grow";
    }
}

}  // namespace
