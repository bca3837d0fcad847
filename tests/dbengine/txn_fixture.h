// Test fixture of the engine's upper half: a small database shaped like the
// view database's (objects with two unique compound keys, names with a
// duplicate compound key in two sets), opened through d_open, plus a
// consistency checker and a canonical dump of the contents.
#ifndef TXN_FIXTURE_H
#define TXN_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dbengine/d_api.h"
#include "dbengine/eng_core.h"
#include "dbengine/eng_dict.h"
#include "dbengine/eng_io.h"
#include "support/engine_check.h"
#include "support/test_support.h"

namespace txntest {

// Record and set numbers of the "vw" schema.
struct Schema {
    int sys = 0, obj = 0, ent = 0, dir = 0;
    int obj_vob = 0, obj_node = 0, obj_oid0 = 0, obj_mtype = 0, obj_key_node = 0, obj_key_oid = 0;
    int ent_vob = 0, ent_parent = 0, ent_hash = 0, ent_node = 0, ent_rank = 0, ent_name = 0, ent_key = 0;
    int dir_vob = 0, dir_node = 0, dir_key = 0;
    int set_dir = 0, set_rank = 0, set_all = 0;
};

#pragma pack(push, 1)
struct ObjRec {  // 72 bytes
    int32_t vob, node, oid[4], mtype;
    char pad[44];
};
struct EntRec {  // 200 bytes
    int32_t vob, parent, hash, node, rank;
    char name[180];
};
struct DirRec {
    int32_t vob, node, count;
};
#pragma pack(pop)
static_assert(sizeof(ObjRec) == 72, "object record");
static_assert(sizeof(EntRec) == 200, "entry record");

// Writes dir/vw.dbd and returns its numbers. Key nodes hold few keys so that
// trees split early.
Schema write_schema(const std::string &dir, int page_size = 1024, int max_keys = 12);

// The engine's consistency checker (support/engine_check.h): empty when
// consistent, else the first problem found.
inline std::string check(DB_TASK_S *task) { return korvid_test::engine_check(task); }

// Canonical text of the contents: every live record's data by type in key-free
// order, and the members of each set of each owner.
std::string dump(DB_TASK_S *task, const Schema &s);

ObjRec make_obj(int vob, int node);
EntRec make_ent(int vob, int parent, int node, int rank);

class TxnTest : public korvid_test::SandboxTest {
protected:
    void SetUp() override;
    void TearDown() override;
    // Opens "vw" in mode "o" (creating the files on the first open).
    int open(int pages = 64, const char *mode = "o");
    int close();
    std::string dbdir() const { return dir_ + "/"; }
    Schema s_;
    DB_TASK_S task_{nullptr};
    bool created_ = false;
};

}  // namespace txntest

#endif
