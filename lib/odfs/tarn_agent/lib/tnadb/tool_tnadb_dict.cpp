// tnadb_dict: writes the view database's dictionary "tarn_db.dbd" and its
// schema-version file "tarn_db_schema_version" into a directory.
//
//   tnadb_dict DIRECTORY
#include <cstdio>
#include <string>

#include "dbengine/eng_dict.h"
#include "odfs/tnadb/tnadb_schema.h"

// Exit status is 2 for a wrong argument count, 1 when the schema does not build or a file cannot
// be written, and 0 once both files are written.
int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: tnadb_dict DIRECTORY\n");
        return 2;
    }
    dict_image img;
    int rc = tna_db_schema_build(&img);
    if (rc != 0) {
        std::fprintf(stderr, "tnadb_dict: the schema table does not build (%d)\n", rc);
        return 1;
    }
    std::string dir = argv[1];
    // The dictionary goes first, so a failed write here leaves any existing version file
    // untouched.
    if (dict_write_file(img, (dir + "/tarn_db.dbd").c_str()) != 0) {
        std::fprintf(stderr, "tnadb_dict: cannot write %s/tarn_db.dbd\n", argv[1]);
        return 1;
    }
    std::FILE *f = std::fopen((dir + "/tarn_db_schema_version").c_str(), "w");
    // The close is checked too, because buffered output may reach the disk only then.
    if (f == nullptr || std::fprintf(f, "%d\n", TNA_DB_SCHEMA_VERSION) < 0 || std::fclose(f) != 0) {
        std::fprintf(stderr, "tnadb_dict: cannot write %s/tarn_db_schema_version\n", argv[1]);
        return 1;
    }
    return 0;
}
