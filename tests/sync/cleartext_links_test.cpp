// A cleartext cache entry is never a symbolic link: adopting a view file
// that is a link (to a file anywhere) is refused, the link's target keeps
// its mode and nothing is left in the cache.
#include <sys/stat.h>
#include <unistd.h>

#include "cleartext_fixture.h"

namespace cleartext_test
{
namespace
{

TEST_F(CleartextTest, AdoptOfALinkLeavesNoCacheEntryAndItsTargetAlone)
{
    const std::string target = path("elsewhere");
    write_file(target, "not the view's\n", 0644);
    const std::string link = path("private");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

    TNAgent_Cleartext a(vob_, oid_of("c0000002.00000000.0000.00:00:00:00:00:01"), cache_dir(), nullptr);
    EXPECT_EQ(adopt_file(a, link), 20001);
    EXPECT_NE(a.get_error_message().find("symbolic links"), std::string::npos) << a.get_error_message();
    struct stat st;
    ASSERT_EQ(lstat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(lstat(a.get_cache_path().c_str(), &st), -1);
    EXPECT_TRUE(cache_files().empty());
}

} // namespace
} // namespace cleartext_test
