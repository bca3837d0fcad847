// Feeds arbitrary text to the command-line splitter and to a parsing handle
// over it. A split that succeeds must survive a join and a second split
// whenever no argument holds a quote or caret character.
#include <cstdint>
#include <cstring>
#include <string>

#include "ks/clp.h"
#include "ks/imsg.h"
#include "ks/stg.h"

namespace {

const clp_flag_desc_t kFlags[] = {
    {"-rec[urse]", 1, 0},
    {"-r", 1, CLP_ALIAS_FLAG},
    CLP_START_MUTUAL_EXCLUSION,
    {"-a", 2, 0},
    {"-b", 3, CLP_REPEATABLE_FLAG},
    CLP_END_MUTUAL_EXCLUSION,
    {"-o[ld]", 4, CLP_OBSOLETE_FLAG},
    {nullptr, 0, 0},
};

void quiet()
{
    imsg_append_proc_t procs[IMSG_NKINDS];
    for (auto &p : procs)
        p = imsg_append_proc_suppress;
    imsg_set_redirect_procs(procs, IMSG_NKINDS, nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = (quiet(), true);
    (void)once;
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str(); // up to the first NUL, as a C caller passes it
    stg_area_t area = stg_create_area(1000);
    int count = 0;
    char **v = nullptr;
    if (clp_parse_string(text.c_str(), area, &count, &v) == 0) {
        if (v == nullptr || v[count] != nullptr)
            __builtin_trap();
        bool plain = true;
        for (int i = 0; i < count; i++)
            if (strpbrk(v[i], "\"'^") != nullptr)
                plain = false;
        char *joined = nullptr;
        if (plain && clp_argv_to_string(count, v, area, 1, &joined) == 0) {
            int again = 0;
            char **w = nullptr;
            if (clp_parse_string(joined, area, &again, &w) != 0 || again != count)
                __builtin_trap();
            for (int i = 0; i < count; i++)
                if (strcmp(v[i], w[i]) != 0)
                    __builtin_trap();
        }
        clp_hdl_t *h = clp_create_hdl_using_argv(count, v, kFlags, area);
        if (h != nullptr) {
            for (int steps = 0; steps < 4 * count + 4; steps++) {
                int value;
                char *arg;
                int rc = clp_get_next_flag_value(h, 1, &value);
                if (rc == 1 || rc == 2) {
                    if (clp_get_next_subarg(h, &arg) == 2 && clp_get_next_arg(h, &arg) == 2)
                        break;
                }
            }
        }
    }
    stg_delete_area(&area);
    return 0;
}
