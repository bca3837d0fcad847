// Entry of the effective-list tests: POSIX-style lists become descriptors
// that name the product group, so a private registry names an existing
// system group as that group before anything asks for it.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "nt/nt_acct.h"
#include "nt/ntregy.h"
#include "support/test_support.h"

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string root = korvid_test::make_temp_dir("acl_eff");
    setenv("KORVID_REGISTRY_DIR", (root + "/registry").c_str(), 1);
    if (ntregy_set_param(NTREGY_QuorvelGroupName, "adm", nullptr) != 0 || !nt_get_qvgroup_sid()) {
        std::fprintf(stderr, "cannot name the product group \"adm\"\n");
        return 1;
    }
    int rc = RUN_ALL_TESTS();
    korvid_test::remove_tree(root);
    return rc;
}
