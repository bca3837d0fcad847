// Walks every data and key file of the open database and compares what it
// finds with what the dictionary and the headers claim.
#include "support/engine_check.h"

#include <cstdio>
#include <map>
#include <set>
#include <vector>

#include "dbengine/eng_core.h"
#include "dbengine/eng_dict.h"
#include "dbengine/eng_dio.h"
#include "dbengine/eng_io.h"
#include "dbengine/eng_key.h"
#include "dbengine/eng_util.h"

namespace korvid_test {

namespace {

// The prefix, eight digits and the terminator take 11 bytes, so any 32-bit value fits the buffer.
std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

// The passes share live: data_files() fills it with each valid record, and sets() and keys() look
// records up there instead of reading the files again, so data_files() has to finish first.
struct Walker {
    engine_task *t;
    db_entry *db;
    std::string problem;
    std::map<DB_ADDR, int> live;  // dba -> merged record index

    // Returns false so that a check can report and leave in one statement. Only the first text is
    // kept, so a later failure cannot hide the one that stopped the walk.
    bool fail(const std::string &p) {
        if (problem.empty()) problem = p;
        return false;
    }

    // Copies the slot, so that a caller can hold it across further fetches. The file number inside
    // an address counts from the database's first file; file_off turns it into an index of
    // t->files.
    bool slot(DB_ADDR dba, std::vector<char> *out) {
        char *p = nullptr;
        if (dio_fetch(dba, &p, false) != S_OKAY) return fail("fetch " + hex(dba));
        int file = db->file_off + ENGINE_ADDR_FILE(dba);
        out->assign(p, p + t->files[static_cast<size_t>(file)].slot_size);
        return true;
    }

    bool data_files() {
        for (int f = db->file_off; f < db->file_off + db->file_count; ++f) {
            const file_entry &fe = t->files[static_cast<size_t>(f)];
            if (fe.type != 'd') continue;
            page_zero *z = nullptr;
            if (dio_zero_get(f, &z) != S_OKAY) return fail(std::string("header of ") + fe.name);
            if (z->next < 1 || z->next > 0xFFFFFF) return fail("next number of " + std::string(fe.name));
            std::set<int32_t> deleted;
            // next is one past the last slot walked, so a file whose next is 1 is empty and the
            // loop does nothing.
            for (int32_t s = 1; s < z->next; ++s) {
                DB_ADDR dba = ENGINE_ADDR(f - db->file_off, s);
                std::vector<char> b;
                if (!slot(dba, &b)) return false;
                int16_t id = get_le16(b.data());
                // A negative id marks a deleted slot. Its SLOT_DBA field holds the link of the
                // free chain, not the slot's own address, so the checks below apply to live slots
                // only.
                if (id < 0) {
                    deleted.insert(s);
                    continue;
                }
                id = static_cast<int16_t>(id & ~RLBMASK);
                if (id >= db->rec_count) return fail("record id of " + hex(dba));
                if (get_le32u(b.data() + SLOT_DBA) != dba) return fail("own address of " + hex(dba));
                int rec = db->rec_off + id;
                if (t->records[static_cast<size_t>(rec)].file != f) return fail("record in wrong file " + hex(dba));
                live[dba] = rec;
            }
            // The free chain: deleted slots only, no loop, every deleted slot on it
            // unless the file was extended by an aborted transaction.
            std::set<int32_t> seen;
            // Slot 0 ends the chain. The range is checked before the slot is fetched, and a
            // repeated number stops the walk, so a damaged link cannot keep it running.
            for (int32_t at = z->free_head; at != 0;) {
                if (at < 1 || at >= z->next) return fail("free chain leaves " + std::string(fe.name));
                if (!seen.insert(at).second) return fail("free chain loops in " + std::string(fe.name));
                if (!deleted.count(at)) return fail("live slot on the free chain of " + std::string(fe.name));
                std::vector<char> b;
                if (!slot(ENGINE_ADDR(f - db->file_off, at), &b)) return false;
                at = get_le32(b.data() + SLOT_DBA);
            }
            // Each number in seen was found in deleted, so equal sizes mean equal sets.
            if (seen.size() != deleted.size()) return fail("deleted slots off the free chain in " + std::string(fe.name));
        }
        return true;
    }

    // Free-node chains of the key files: inside the file, no loop.
    bool key_files() {
        for (int f = db->file_off; f < db->file_off + db->file_count; ++f) {
            const file_entry &fe = t->files[static_cast<size_t>(f)];
            if (fe.type != 'k') continue;
            page_zero *z = nullptr;
            if (dio_zero_get(f, &z) != S_OKAY) return fail(std::string("header of ") + fe.name);
            if (z->next < 2) return fail("next node of " + std::string(fe.name));
            std::set<int32_t> seen;
            // dio_node_get() is given a node number but no file, so the file must be selected here
            // before the chain is followed.
            key_file_working = f;
            // This chain ends at -1, not at 0 as in the data files, and nodes below 2 are never
            // valid links.
            for (int32_t at = z->free_head; at != -1;) {
                if (at < 2 || at >= z->next) return fail("free-node chain leaves " + std::string(fe.name));
                if (!seen.insert(at).second) return fail("free-node chain loops in " + std::string(fe.name));
                char *node = nullptr;
                if (dio_node_get(at, &node, false) != S_OKAY) return fail("free node of " + std::string(fe.name));
                at = get_le32(node + NODE_SLOTS_OFFSET);
            }
        }
        return true;
    }

    // Index in t->members of the set's entry for this record type, or -1 when such a record cannot
    // be a member of the set.
    int member_entry(int set, int rec) {
        const set_entry &se = t->sets[static_cast<size_t>(set)];
        for (int m = se.first_mem; m < se.first_mem + se.mem_count; ++m)
            if (t->members[static_cast<size_t>(m)].rec == rec) return m;
        return -1;
    }

    // Works in two passes for each set: first it counts the members that name each owner, then it
    // follows the chain from each live owner. Since the stored count, the claims and the chain
    // length must agree, a member that names a live owner but is missing from its chain is found
    // too.
    bool sets() {
        for (int s = db->set_off; s < db->set_off + db->set_count; ++s) {
            const set_entry &se = t->sets[static_cast<size_t>(s)];
            std::map<DB_ADDR, long> owned;  // owner -> members claiming it
            for (auto &kv : live) {
                int m = member_entry(s, kv.second);
                if (m < 0) continue;
                std::vector<char> b;
                if (!slot(kv.first, &b)) return false;
                DB_ADDR owner = get_le32u(b.data() + t->members[static_cast<size_t>(m)].mem_ptr);
                if (owner != 0) ++owned[owner];
            }
            for (auto &kv : live) {
                if (kv.second != se.own_rt) continue;
                std::vector<char> ob;
                if (!slot(kv.first, &ob)) return false;
                // The owner holds count, first and last at offsets 0, 4 and 8; a member holds
                // owner, previous and next at the same offsets.
                const char *sp = ob.data() + se.own_ptr;
                int32_t count = get_le32(sp);
                DB_ADDR first = get_le32u(sp + 4), last = get_le32u(sp + 8);
                // An owner that no member names gets 0 from the map, so its stored count must be
                // 0. This also rules out a negative count before it serves as the limit below.
                if (count != owned[kv.first]) return fail("set count of owner " + hex(kv.first));
                DB_ADDR prev = 0, at = first;
                long n = 0;
                while (at != 0) {
                    // The count bounds the walk even when the links loop: with a count of 2, the
                    // third step fails.
                    if (++n > count) return fail("set chain too long under " + hex(kv.first));
                    auto it = live.find(at);
                    if (it == live.end()) return fail("dead member " + hex(at));
                    int m = member_entry(s, it->second);
                    if (m < 0) return fail("illegal member " + hex(at));
                    std::vector<char> mb;
                    if (!slot(at, &mb)) return false;
                    const char *mp = mb.data() + t->members[static_cast<size_t>(m)].mem_ptr;
                    if (get_le32u(mp) != kv.first) return fail("member's owner " + hex(at));
                    if (get_le32u(mp + 4) != prev) return fail("member's previous " + hex(at));
                    prev = at;
                    at = get_le32u(mp + 8);
                }
                // For an empty set n and prev are still 0, so last must be 0 as well.
                if (n != count || prev != last) return fail("set last of owner " + hex(kv.first));
            }
        }
        return true;
    }

    // Builds the expected pairs of key value and address from the records, then scans the key file
    // and compares. Multisets keep repeats, so an entry stored twice counts as a difference.
    bool keys() {
        for (int fld = 0; fld < static_cast<int>(t->fields.size()); ++fld) {
            const field_entry &f = t->fields[static_cast<size_t>(fld)];
            if (f.key == 'n') continue;
            // Records to their key values.
            std::multiset<std::pair<std::string, DB_ADDR>> want;
            for (auto &kv : live) {
                if (kv.second != f.rec) continue;
                std::vector<char> b;
                if (!slot(kv.first, &b)) return false;
                // The quotient is the optional key's number plus one, and 0 means the key is not
                // optional. A quotient of 10 gives opt 9: byte base + 1, shift 6, so mask 0x40. A
                // clear bit means that no entry is expected for this record.
                int opt = f.flags / FLD_OPTKEY_DIV - 1;
                if (opt >= 0) {
                    int base = (t->records[static_cast<size_t>(f.rec)].flags & REC_TIMESTAMP) ? 14 : 6;
                    if (!((static_cast<unsigned char>(b[static_cast<size_t>(base + opt / 8)]) >> (7 - opt % 8)) & 1)) continue;
                }
                std::vector<char> v(static_cast<size_t>(f.len));
                key_build(fld, b.data(), v.data(), true);
                want.insert({std::string(v.begin(), v.end()), kv.first});
            }
            // The key file's entries of the field.
            std::multiset<std::pair<std::string, DB_ADDR>> have;
            if (key_select(fld) != S_OKAY) return fail("key select");
            int rc = key_edge(KEY_EDGE_NONE);
            for (rc = key_step(true); rc == S_OKAY; rc = key_step(true)) {
                have.insert({std::string(key_pos_value(), key_pos_value() + f.len), key_pos_dba()});
                // Two entries too many already prove a difference, and stopping here ends a scan
                // that would run in circles. With 3 expected, it stops at the fifth; rc is still
                // S_OKAY, so the comparison below reports it.
                if (have.size() > want.size() + 1) break;
            }
            if (rc != S_OKAY && rc != S_NOTFOUND) return fail("key scan of field " + std::to_string(fld));
            if (have != want) return fail("keys of field " + std::to_string(fld) + " differ from the records");
        }
        return true;
    }
};

}  // namespace

std::string engine_check(DB_TASK_S *task) {
    if (task_enter(CURR_DB, task) != S_OKAY) return "not open";
    Walker w{eng_task, task_db(), "", {}};
    // Each pass runs only if the one before succeeded, because the later ones rely on live being
    // complete. The result of keys() can be dropped, since its failure is already in problem.
    if (w.data_files() && w.key_files() && w.sets()) w.keys();
    return w.problem;
}

}  // namespace korvid_test
