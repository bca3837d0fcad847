// Constant table of the log module: event-log categories of the product's
// programs, matched as case-insensitive prefixes of the application name in
// this order; any other application gets category 8.
#include "imsg_log_private.h"

extern const imsg_log_category imsg_log_categories[] = {
    {"tarn_agent", 1},     {"tarn_dumper", 2},    {"lyra_agent", 3},     {"korvid_admin", 4},
    {"korvid_lock", 5},    {"korvid_vob", 6},     {"korvid_view", 7},    {"korvid_export", 9},
    {"korvid_import", 10}, {"korvid_sync", 11},   {"korvid_scrub", 12},  {"korvid_backup", 13},
    {"korvid_restore", 14}, {"korvid_check", 15}, {"korvid_credmap", 16}, {"korvid_rgy", 17},
    {"korvid_cache", 18},  {"korvid_web", 19},    {"korvid_mail", 20},   {"korvid_notify", 21},
    {"korvid_build", 22},  {"korvid_monitor", 23}, {"korvid_shell", 24}, {"korvid_install", 25},
    {"korvid_update", 26}, {"korvid_report", 27}, {"access", 29},
};
extern const int imsg_log_category_count = sizeof imsg_log_categories / sizeof imsg_log_categories[0];
static_assert(sizeof imsg_log_categories / sizeof imsg_log_categories[0] == 27, "27 categories");
