// Fuzz target: key operations over a damaged key file. The input becomes the
// key file of a small database (one int key and one string key, 4 keys per
// node, 512-byte pages); locating, stepping, inserting and deleting must end
// with a status and never grow the file past the nodes its header names.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "dbengine/dbengine.h"
#include "dbengine/eng_core.h"
#include "dbengine/eng_dict.h"
#include "dbengine/eng_dio.h"
#include "dbengine/eng_key.h"
#include "dbengine/eng_util.h"
#include "fuzz/fuzz_scratch.h"

namespace {

std::string g_dir;
DB_TASK_S g_task{nullptr};

void quiet(int, const char *) {}

bool setup() {
    g_dir = fuzz_scratch::dir("keyfile");
    dict_builder b(512);
    int dat = b.data_file("f.dat", 10);
    int key = b.key_file("f.key", 4);
    b.system_record(dat);
    int rec = b.record(dat);
    b.field(rec, 'i', 4, 'd', key);
    b.field(rec, 'c', 8, 'u', key, 0, 8);
    dict_image img;
    if (b.build(&img) != S_OKAY) return false;
    if (dict_write_file(img, (g_dir + "/f.dbd").c_str()) != S_OKAY) return false;
    if (d_opentask(&g_task) != S_OKAY) return false;
    d_dbwdir(g_dir.c_str(), &g_task);
    d_seterrhook(quiet, &g_task);
    return true;
}

int open_db() {
    task_enter(TASK_NODB, &g_task);
    db_entry db;
    std::memset(&db, 0, sizeof db);
    std::snprintf(db.name, sizeof db.name, "%s", "f");
    eng_task->dbs.push_back(db);
    eng_task->db_count = 1;
    eng_task->open_state = 2;
    return dictionary_load(0);
}

void close_db() {
    dio_close_all();
    dio_drop_task();
    task_reset_tables(eng_task);
    dio_free();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = setup();
    if (!ready || size > 128 * 512) return 0;
    std::string key = g_dir + "/f.key";
    FILE *f = std::fopen(key.c_str(), "wb");
    if (f == nullptr) return 0;
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
    if (open_db() != S_OKAY) {
        close_db();
        return 0;
    }
    int fa = -1, fb = -1;
    check_field(1000, &fa);
    check_field(1001, &fb);
    page_zero *z = nullptr;
    key_file_working = eng_task->fields[static_cast<size_t>(fa)].keyfile;
    int64_t limit = static_cast<int64_t>(size);
    if (dio_zero_get(key_file_working, &z) == S_OKAY) {
        // Up to every node below next, plus the few a split may add.
        int64_t named = (static_cast<int64_t>(z->next) + 8) * 512;
        if (named > limit) limit = named;
        for (int field : {fa, fb}) {
            if (key_select(field) != S_OKAY) continue;
            for (int i = 0; i < 200 && key_step(true) == S_OKAY; ++i) {
            }
            key_edge(KEY_EDGE_NONE);
            for (int i = 0; i < 200 && key_step(false) == S_OKAY; ++i) {
            }
            char v[8] = {'k', 'e', 'y', 0, 0, 0, 0, 0};
            put_le32(v, 7);
            key_locate(v, 0, nullptr);
            key_add(field, v, ENGINE_ADDR(0, 3));
            key_remove(field, v, ENGINE_ADDR(0, 3));
        }
        dio_flush();
    }
    close_db();
    struct stat st;
    if (::stat(key.c_str(), &st) == 0 && st.st_size > limit + 512) std::abort();
    return 0;
}
