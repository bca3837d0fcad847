/* Dictionary files: reading (with validation) into the merged tables, and
   writing a dictionary from a schema table. */
#ifndef DBENGINE_ENG_DICT_H
#define DBENGINE_ENG_DICT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dbengine/eng_core.h"

/* Loads the dictionaries of dbs[first .. db_count-1] of the running task
   (entries with name and path already filled) and merges them. */
int dictionary_load(int first);

/* Parses one dictionary image (from memory) into unmerged tables and checks
   every count, index and size. -21 on any bad content. */
struct dict_image {
    int16_t page_size = 0;
    std::vector<file_entry> files;
    std::vector<record_entry> records;
    std::vector<field_entry> fields;
    std::vector<set_entry> sets;
    std::vector<member_entry> members;
    std::vector<sort_entry> sorts;
    std::vector<key_entry> keys;
};
int dict_parse(const unsigned char *data, size_t len, dict_image *out);
int dict_validate(const dict_image &d);

/* Writer: the schema is the same tables, indexes relative to the dictionary. */
int dict_write_image(const dict_image &d, std::vector<unsigned char> *out);
int dict_write_file(const dict_image &d, const char *path);

#endif
