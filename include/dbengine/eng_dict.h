/* Dictionary files: reading (with validation) into the merged tables, and
   writing a dictionary from a schema table. */
#ifndef DBENGINE_ENG_DICT_H
#define DBENGINE_ENG_DICT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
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

/* Writer: the schema is the same tables, indexes relative to the dictionary.
   The image is validated first (-21). */
int dict_write_image(const dict_image &d, std::vector<unsigned char> *out);
int dict_write_file(const dict_image &d, const char *path);

/* Validation and parse of a page-zero header (20 bytes) of a file of the given
   kind ('d' or 'k') and page size: -910 for a key file, -901 for a data file
   whose header cannot be right. */
int dict_zero_check(const unsigned char *bytes, size_t len, char type, int page_size, int slots, page_zero *out);

/* Builds a dictionary from a declarative schema: lays out slots (header,
   timestamps, set pointers, member pointers, then the fields in order), sizes
   data and key slots, numbers the keys. Calls return the numbers callers use:
   files 0.., records 10000 + n, fields rec * 1000 + index, sets 20000 + n;
   a negative return is an error of the declaration. */
class dict_builder {
public:
    explicit dict_builder(int page_size);
    /* slots_per_page 0: as many as fit the page. */
    int data_file(const char *name, int slots_per_page = 0);
    /* Key file with at most max_keys keys per node; its slot size follows the
       longest key assigned to it (key length + 10). */
    int key_file(const char *name, int max_keys);
    int record(int file, bool timestamps = false);
    int system_record(int file, bool timestamps = false);
    /* A field of record rec (10000 + n); key 'n', 'd' or 'u' with its key file. */
    int field(int rec, char type, int len, char key = 'n', int keyfile = -1, uint16_t flags = 0,
              int dim0 = 0, int dim1 = 0, int dim2 = 0);
    /* Compound key over fields (numbers rec * 1000 + i) of the same record, each with 'a' or 'd'. */
    int compound(int rec, char key, int keyfile, const std::vector<std::pair<int, char>> &components);
    int set(char order, int owner_rec, bool timestamps = false);
    /* rec joins set; sort_fields (field numbers of rec) for sorted sets. */
    int member(int set, int rec, const std::vector<int> &sort_fields = {});
    /* Lays out everything and fills the image (validated). */
    int build(dict_image *out);

private:
    struct bfield {
        char type, key;
        int len, keyfile;
        uint16_t flags;
        int dim[3];
        std::vector<std::pair<int, char>> comps;
    };
    struct brec {
        int file;
        bool ts, sys;
        std::vector<bfield> fields;
    };
    struct bfile {
        std::string name;
        char type;
        int slots;
    };
    struct bset {
        char order;
        int owner;
        bool ts;
        struct mem {
            int rec;
            std::vector<int> sorts;
        };
        std::vector<mem> members;
    };
    int page_size_;
    std::vector<bfile> files_;
    std::vector<brec> recs_;
    std::vector<bset> sets_;
};

#endif
