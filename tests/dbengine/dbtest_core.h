// Test helpers of the engine core: a sandboxed task with a database opened
// directly over the dictionary loader (no activity file, no log), and small
// dictionaries made with the dictionary builder.
#ifndef DBTEST_CORE_H
#define DBTEST_CORE_H

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dbengine/dbengine.h"
#include "dbengine/eng_core.h"
#include "dbengine/eng_dict.h"
#include "dbengine/eng_dio.h"
#include "dbengine/eng_io.h"
#include "dbengine/eng_key.h"
#include "dbengine/eng_util.h"
#include "support/test_support.h"

namespace dbtest {

// Writes a built dictionary as dir/name.dbd.
inline void write_dictionary(dict_builder &b, const std::string &dir, const std::string &name) {
    dict_image img;
    ASSERT_EQ(b.build(&img), S_OKAY);
    ASSERT_EQ(dict_write_file(img, (dir + "/" + name + ".dbd").c_str()), S_OKAY);
}

// Opens databases by loading their dictionaries straight into the running task
// (what the open call does before the transaction layer's part).
inline int core_open(DB_TASK_S *task, const std::vector<std::string> &names) {
    int rc = task_enter(TASK_NODB, task);
    if (rc != S_OKAY) return rc;
    engine_task *t = eng_task;
    int first = t->db_count;
    for (const std::string &n : names) {
        db_entry db;
        std::memset(&db, 0, sizeof db);
        std::snprintf(db.name, sizeof db.name, "%s", n.c_str());
        t->dbs.push_back(db);
        ++t->db_count;
    }
    t->open_state = 2;
    t->open_mode = 'o';
    rc = dictionary_load(first);
    if (rc != S_OKAY) {
        t->dbs.resize(static_cast<size_t>(first));
        t->db_count = first;
        if (first == 0) t->open_state = 0;
    }
    return rc;
}

inline void core_close(DB_TASK_S *task) {
    if (task->state == nullptr) return;
    task_enter(TASK_NODB, task);
    dio_flush();
    dio_close_all();
    dio_drop_task();
    task_reset_tables(eng_task);
    if (!engine_any_open()) dio_free();
}

// A sandbox with one task whose working directory is the sandbox.
class EngineTest : public korvid_test::SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        eio_fault_reset();
        ASSERT_EQ(d_opentask(&task_), S_OKAY);
        ASSERT_EQ(d_dbwdir(dir_.c_str(), &task_), S_OKAY);
    }
    void TearDown() override {
        eio_fault_reset();
        core_close(&task_);
        d_closetask(&task_);
        SandboxTest::TearDown();
    }
    std::string read_bytes(const std::string &rel) { return korvid_test::read_file(path(rel)); }
    DB_TASK_S task_{nullptr};
};

}  // namespace dbtest

#endif
