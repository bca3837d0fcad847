// Constant tables of the product module.
#ifndef TBS_PRODUCT_MSGS_H
#define TBS_PRODUCT_MSGS_H

struct tbs_comp_files {
    unsigned bit;
    int in_tool_dir;   // 0: the server directory
    bool needs_broker; // the location broker's executable too
    const char *files[4];
};

extern const char tbs_comp_broker_exe[];
extern const tbs_comp_files tbs_comp_table[];
extern const int tbs_comp_table_count;
extern const char tbs_monitor_agent_dir[];
extern const char tbs_monitor_info_file[];
extern const char tbs_copyright_format[];
extern const char tbs_supplemental_text[];

#endif
