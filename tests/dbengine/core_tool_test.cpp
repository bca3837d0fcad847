// The dictionary-writer program writes the same bytes as the builder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "dbtest_core.h"

namespace {

// Makes one dictionary twice, by running dbdwrite on a schema text and by calling dict_builder,
// and compares the results byte for byte. The two descriptions must stay in step: a changed schema
// line needs the same change in its builder call.
class DictToolTest : public korvid_test::SandboxTest {};

TEST_F(DictToolTest, SchemaTextGivesTheBuilderBytes) {
    korvid_test::write_file(path("s.txt"),
                            "page 512\n"
                            "datafile small.dat 10\n"
                            "keyfile small.key 5\n"
                            "system 0            # 10000\n"
                            "record 0 ts         # 10001\n"
                            "field 10001 i 4 key=u keyfile=1\n"
                            "field 10001 c 12 key=d keyfile=1 dims=12\n"
                            "field 10001 i 4 key=d keyfile=1 optional=3\n"
                            "set l 10000\n"
                            "member 20000 10001\n");
    std::string tool = korvid_test::build_dir() + "/bin/dbdwrite";
    // The tool's stderr goes to a file, so a failed run can show its message in the assertion.
    std::string cmd = tool + " " + path("s.txt") + " " + path("s.dbd") + " 2>" + path("err.txt");
    ASSERT_EQ(std::system(cmd.c_str()), 0) << korvid_test::read_file(path("err.txt"));

    dict_builder b(512);
    // File numbers follow the order of declaration from 0: small.dat is 0 and small.key is 1, the
    // file that keyfile=1 in the text refers to.
    int dat = b.data_file("small.dat", 10);
    int key = b.key_file("small.key", 5);
    int sys = b.system_record(dat);
    int rec = b.record(dat, true);
    b.field(rec, 'i', 4, 'u', key);
    b.field(rec, 'c', 12, 'd', key, 0, 12);
    // optional=3 in the text corresponds to 4 * FLD_OPTKEY_DIV here, one more than the number
    // written.
    b.field(rec, 'i', 4, 'd', key, 4 * FLD_OPTKEY_DIV);
    b.member(b.set('l', sys), rec);
    dict_image img;
    ASSERT_EQ(b.build(&img), S_OKAY);
    std::vector<unsigned char> want;
    ASSERT_EQ(dict_write_image(img, &want), S_OKAY);
    EXPECT_EQ(korvid_test::read_file(path("s.dbd")), std::string(want.begin(), want.end()));

    // A schema that cannot make a valid dictionary is refused.
    korvid_test::write_file(path("bad.txt"), "page 512\ndatafile a.dat 10\nrecord 0\nfield 10000 i 4 key=u keyfile=0\n");
    // File 0 is a.dat, a data file, so keyfile=0 gives the key no key file.
    cmd = tool + " " + path("bad.txt") + " " + path("bad.dbd") + " 2>" + path("err.txt");
    EXPECT_NE(std::system(cmd.c_str()), 0);
    EXPECT_NE(korvid_test::read_file(path("err.txt")).find("dbdwrite:"), std::string::npos);
}

}  // namespace
