// Entry point of the ks file tests. "--print-tmpdir" prints the temporary
// directory that a fresh process chooses (tests of that choice run it).
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include "ks/fileutl.h"

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "--print-tmpdir") == 0) {
        char dir[FILEUTL_MAX_PNAME] = "";
        if (fileutl_get_tmpdir(nullptr, dir, sizeof dir, nullptr) != 0)
            return 1;
        fputs(dir, stdout);
        return 0;
    }
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    return RUN_ALL_TESTS();
}
