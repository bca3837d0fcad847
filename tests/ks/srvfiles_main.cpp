// Entry point of the server file-object tests: a private registry naming an
// existing system group as the product group, and a private sidecar store,
// both set before anything asks for them.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "ks/srvfiles_support.h"
#include "nt/nt_acct.h"
#include "nt/ntregy.h"
#include "support/test_support.h"

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    // A death test's child runs this again: it takes its parent's directory,
    // which the parent removes (the child ends without coming back here).
    const char *inherited = std::getenv("KORVID_SRVFILES_ROOT");
    bool owned = !(inherited && *inherited);
    std::string root = owned ? korvid_test::make_temp_dir("srvfiles") : std::string(inherited);
    if (owned)
        setenv("KORVID_SRVFILES_ROOT", root.c_str(), 1);
    std::string registry = root + "/registry";
    std::string sidecar = root + "/sidecar";
    setenv("KORVID_REGISTRY_DIR", registry.c_str(), 1);
    setenv("KORVID_SD_SIDECAR_DIR", sidecar.c_str(), 1);
    if (ntregy_set_param(NTREGY_QuorvelGroupName, srvfiles_test::kProductGroupName, nullptr) != 0 ||
        !nt_get_qvgroup_sid()) {
        fprintf(stderr, "cannot name the product group \"%s\"\n", srvfiles_test::kProductGroupName);
        return 1;
    }
    int rc = RUN_ALL_TESTS();
    if (owned)
        korvid_test::remove_tree(root);
    return rc;
}
