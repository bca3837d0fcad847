// Constant tables of the product module: the executables each component
// bit of tbs_product_comp_test looks for, and the informational texts.
#include "tbs_product_msgs.h"

// The location broker's executable, in the server directory.
extern const char tbs_comp_broker_exe[] = "korvid_locbrokerd";

// Per component bit: directory (0 server, 1 tool) and up to four files.
extern const tbs_comp_files tbs_comp_table[] = {
    {0x02, 0, true, {"korvid_viewd", nullptr, nullptr, nullptr}},
    {0x04, 0, true, {"korvid_vobd", nullptr, nullptr, nullptr}},
    {0x08, 0, true, {"korvid_lockd", nullptr, nullptr, nullptr}},
    {0x10, 0, true, {"korvid_admind", nullptr, nullptr, nullptr}},
    {0x20, 0, true, {"korvid_webd", "korvid_webcfg", "korvid_webcgi", "korvid_webhelp"}},
    {0x80, 0, false, {"tarn_agent", nullptr, nullptr, nullptr}},
    {0x100, 1, false, {"korvid_tool", nullptr, nullptr, nullptr}},
    {0x200, 0, false, {"tarn_dumper_1", nullptr, nullptr, nullptr}},
    {0x400, 1, false, {"lyra_agent", nullptr, nullptr, nullptr}},
};
extern const int tbs_comp_table_count = sizeof tbs_comp_table / sizeof tbs_comp_table[0];

// The monitoring product's information file, under its agent directory.
extern const char tbs_monitor_agent_dir[] = "agent";
extern const char tbs_monitor_info_file[] = "version_info.txt";

extern const char tbs_copyright_format[] = "Copyright (C) %s Korvid. All rights reserved.";
extern const char tbs_supplemental_text[] =
    "This product includes software licensed under its own terms; see the product documentation.";
